// The random operator's plan: a table of weighted actions, the seeded generator that draws a
// shift from it, and the text form of a shift that a reproducer is kept in and replayed from.
// No Qt here: the parent process reads and writes plans before it forks a station's life.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rop {

enum class Kind {
  kStart,        // main window START
  kStop,         // main window Stop
  kDoubleClick,  // double-click a device panel (arg: slot)
  kSavePort,
  kRefresh,
  kMapping,      // Device Mapping on / off
  kResetYield,
  kClearLog,     // File > Clear Log Files
  kLock,         // the settings lock button
  kLoadIni,      // Load INI (arg: 0 whole, 1 damaged: cut in a line, 2 missing, 3 damaged: the
                 // serial-number page's keys left out)
  kEditSerial,   // a serial-number field (arg: which edit, see the life)
  kPlug,         // a new drive into a station port (arg: port index)
  kUnplug,
  kSwap,         // the drive in the port replaced by a new one (arg2 1: its bridge has the USB
                 // serial of the one that left)
  kStall,        // the drive in the port stops answering for a while (arg2: station ms)
  kHang,         // a long operation of the drive never ends
  kFailStep,     // the drive's flash interface check fails
  kNotADrive,    // a device that is no drive arrives or leaves (a mouse)
  kAnswer,       // the next box is answered with arg (an answer number)
  kWait,         // time passes (the gap alone)
  kCrash,        // the station ends without its exit path (arg2: at that many ms of station time
                 // after the action, else at the next serial number's download, arg 1: as soon as
                 // a drive has taken its identity; at once idle; arg 2: as soon as a drive takes
                 // its identity, also in a run the actions fired meanwhile start)
  kClose,        // the main window's close (the program ends and is started again)
  kAmpOpen,      // Tools > Auto MP (arg: 1 with Check Fw, 2 Power Ctrl: the cycle only powers and
                 // links the SSDs and gives the main window back)
  kAmpStart,
  kAmpStop,      // the AutoMP STOP (arg 0: at once; 1: once the firmware check's format runs are
                 // under way, 2: once a board SSD the operator stalled has a command open; within a
                 // minute of station time, else at its end; 3: as 2, then half a second before
                 // the stall ends; 4: within a request of a board SSD on a slow link, once it
                 // takes vendor commands, as 2)
  kAmpPort,      // a port button of the AutoMP window (arg: board port; arg2 1: pressed once the
                 // SSD in the port is read now and then, as the sorting status poll reads it: it
                 // has answered a command that came after a pause and has none open; within three
                 // minutes of station time, else at their end. The SSD then stalls from its next
                 // command for a minute, and the board answers its loader commands slowly.)
  kAmpFunction,  // the mode group and Check Fw (arg: 0 Once, 1 Once with Check Fw, 2 Multiple)
  kAmpClose,
  kSsdInsert,    // an SSD into a board port
  kSsdRemove,
  kSsdStall,     // the SSD in a board port stops answering for a while
  kSsdSlow,      // the SSD in a board port answers each request late for a while (arg2: station
                 // ms), every phase of a tunnelled command alike: its link to the bridge is poor
  kBoardMute,    // the board stops answering (arg: 1) or answers again (0)
  // The tool windows the main window opens: each is opened, one of its commands pressed
  // (arg2 % 10, 0: none) with its boxes answered (arg2 / 10: 0 each box's default, else an
  // answer of kToolAnswers) and closed.
  kCft,          // a slot's CFT button: the check-flash tool (arg: slot)
  kDeviceInfo,   // a slot's "?" button: device information, or the error log of a failed drive
  kSortResult,   // a slot's result button: the sorting result window
  kLunSelect,    // the die map's LUN Select window
  kAbout,        // Help > About
  kSecondStation,  // a second station started on the shift's tool folder (see second_station.h)
};

// The serial-number edit that changes the number's length (mask, counter and SN length together).
inline constexpr int kEditSerialLength = 6;
// The serial-number edit that sets the counter back by one to five numbers.
inline constexpr int kEditSerialBack = 7;

// The answers a tool window's boxes get (arg2 / 10 - 1): Ok, Cancel, Yes, No.
inline constexpr int kToolAnswers[] = {1, 2, 6, 7};
// The commands each tool window has (arg2 % 10 below it), by kind; 0 for other kinds.
int ToolCommands(Kind kind);

struct Action {
  std::uint32_t gap_ms = 0;  // station time after the previous action was fired
  Kind kind = Kind::kWait;
  int arg = 0;
  int arg2 = 0;
};

// Settings of the shift written into the tool folder before its first life.
struct ShiftConfig {
  int connect_dev_num = 0;  // auto test when this many drives are found (0: off)
  bool sn_to_eui64 = false;  // each drive's EUI-64 built from its serial number
  bool fixed_eui64 = false;  // otherwise one EUI-64 for every drive (else none: an EUI-64 of zeros)
  // Tool type SORT with its sorting line: a run leaves its drives sorting on their own, and the
  // sorting status poll reads them until their verdicts (the firmware check of the AutoMP
  // station waits for those).
  bool sort_tool = false;
};

struct Plan {
  std::uint64_t seed = 0;
  ShiftConfig config;
  std::vector<Action> actions;
  // A kept replay's window: texts of trace lines the shift must reach, each at least once, or the
  // replay no longer plays what it was kept for (a later change moved its timing).
  std::vector<std::string> expects;
  // Invariants a kept replay leaves off, each with its reason in the file.
  std::set<std::string> off;
};

// Direct station ports the operator plugs drives into, and board ports.
inline constexpr int kDirectPorts = 6;
inline constexpr int kBoardPorts = 8;

const char* KindName(Kind kind);
std::optional<Kind> KindOfName(const std::string& name);

// Draws a shift of `count` actions from the seed. Kinds in `off` are never drawn.
Plan Generate(std::uint64_t seed, int count, const std::set<std::string>& off);

// One line per action: "<gap> <name> <arg> <arg2>", after "seed" and "config" lines; a kept
// replay may add "expect <text>" and "off <invariant>" lines.
std::string ToText(const Plan& plan);
// nullopt with `error` set when a line cannot be read.
std::optional<Plan> FromText(const std::string& text, std::string& error);
std::string ActionText(const Action& action);

}  // namespace rop
