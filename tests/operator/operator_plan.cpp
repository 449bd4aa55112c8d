#include "tests/operator/operator_plan.h"

#include <algorithm>
#include <array>
#include <random>
#include <sstream>
#include <string>

namespace rop {

namespace {

struct KindRow {
  Kind kind;
  const char* name;
  int weight;  // how often the generator draws it, against the others
};

// The operator's habits: runs and their buttons often, drives come and go, the AutoMP station
// now and then, a crash rarely.
constexpr std::array<KindRow, 39> kKinds = {{
    {Kind::kStart, "start", 12},         {Kind::kStop, "stop", 6},
    {Kind::kDoubleClick, "dblclick", 3}, {Kind::kSavePort, "saveport", 4},
    {Kind::kRefresh, "refresh", 4},      {Kind::kMapping, "mapping", 2},
    {Kind::kResetYield, "resetyield", 1}, {Kind::kClearLog, "clearlog", 1},
    {Kind::kLock, "lock", 1},            {Kind::kLoadIni, "loadini", 2},
    {Kind::kEditSerial, "editsn", 2},    {Kind::kPlug, "plug", 8},
    {Kind::kUnplug, "unplug", 3},        {Kind::kSwap, "swap", 4},
    {Kind::kStall, "stall", 2},          {Kind::kHang, "hang", 1},
    {Kind::kFailStep, "failstep", 1},    {Kind::kNotADrive, "notadrive", 1},
    {Kind::kAnswer, "answer", 4},        {Kind::kWait, "wait", 6},
    {Kind::kCrash, "crash", 3},          {Kind::kClose, "close", 1},
    {Kind::kAmpOpen, "amp-open", 3},     {Kind::kAmpStart, "amp-start", 4},
    {Kind::kAmpStop, "amp-stop", 4},     {Kind::kAmpPort, "amp-port", 2},
    {Kind::kAmpFunction, "amp-function", 1}, {Kind::kAmpClose, "amp-close", 2},
    {Kind::kSsdInsert, "ssd-insert", 4}, {Kind::kSsdRemove, "ssd-remove", 2},
    {Kind::kSsdStall, "ssd-stall", 2},   {Kind::kBoardMute, "board-mute", 1},
    {Kind::kCft, "tool-cft", 2},         {Kind::kDeviceInfo, "tool-info", 2},
    {Kind::kSortResult, "tool-sort", 2}, {Kind::kLunSelect, "tool-lun", 1},
    {Kind::kAbout, "tool-about", 1},
    // Also drawn after the other actions (see Generate), in place of a wait or a stall now and then.
    {Kind::kSecondStation, "second-station", 1},
    {Kind::kSsdSlow, "ssd-slow", 1},
}};

// Draws from the generator's raw output, so that a seed means the same shift with any library.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : engine_(seed) {}
  int Below(int n) { return static_cast<int>(engine_() % static_cast<std::uint64_t>(n)); }
  int Between(int low, int high) { return low + Below(high - low + 1); }

 private:
  std::mt19937_64 engine_;
};

}  // namespace

int ToolCommands(Kind kind) {
  switch (kind) {
    case Kind::kCft: return 5;         // none, Read Page, Write Page, Erase Block, a bad number
    case Kind::kDeviceInfo: return 3;  // none, the second page, the controller RAM page
    case Kind::kSortResult: return 6;  // none, ECC info, ECC refresh, lights, a count, Save Log
    case Kind::kLunSelect: return 2;   // none, a LUN switched
    case Kind::kAbout: return 1;
    default: return 0;
  }
}

const char* KindName(Kind kind) {
  for (const KindRow& row : kKinds) {
    if (row.kind == kind) return row.name;
  }
  return "?";
}

std::optional<Kind> KindOfName(const std::string& name) {
  for (const KindRow& row : kKinds) {
    if (name == row.name) return row.kind;
  }
  return std::nullopt;
}

Plan Generate(std::uint64_t seed, int count, const std::set<std::string>& off) {
  Draw draw(seed);
  Plan plan;
  plan.seed = seed;
  // Half the shifts test drives as they arrive (auto test on one or two drives).
  plan.config.connect_dev_num = draw.Below(2) == 0 ? 0 : draw.Between(1, 2);
  // A shift mostly at the main window's drives, or mostly at the AutoMP station's board.
  const bool board_shift = draw.Below(2) == 1;
  auto weight = [&](const KindRow& row) {
    if (off.count(row.name) != 0) return 0;
    const bool board = std::string(row.name).rfind("amp-", 0) == 0 || std::string(row.name).rfind("ssd-", 0) == 0 ||
                       row.kind == Kind::kBoardMute;
    // Every kind is drawn now and then in every shift: the board's rarest ones too in a shift at
    // the main window's drives.
    if (board) return board_shift ? row.weight * 3 : std::max(1, row.weight / 2);
    return row.weight;
  };
  int total = 0;
  for (const KindRow& row : kKinds) total += weight(row);
  if (total == 0) return plan;
  for (int i = 0; i < count; ++i) {
    int pick = draw.Below(total);
    Kind kind = Kind::kWait;
    for (const KindRow& row : kKinds) {
      if (pick < weight(row)) {
        kind = row.kind;
        break;
      }
      pick -= weight(row);
    }
    Action action;
    action.kind = kind;
    // Mostly quick hands, sometimes a pause of a minute of station time.
    action.gap_ms = static_cast<std::uint32_t>(draw.Below(4) == 0 ? draw.Between(5000, 60000) : draw.Between(0, 3000));
    switch (kind) {
      case Kind::kDoubleClick: action.arg = draw.Below(kDirectPorts); break;
      case Kind::kLoadIni: action.arg = draw.Below(3); break;
      case Kind::kEditSerial: action.arg = draw.Below(6); break;
      case Kind::kPlug:
      case Kind::kUnplug:
      case Kind::kSwap:
      case Kind::kHang:
      case Kind::kFailStep: action.arg = draw.Below(kDirectPorts); break;
      case Kind::kStall:
        action.arg = draw.Below(kDirectPorts);
        action.arg2 = draw.Between(5000, 120000);
        break;
      case Kind::kAnswer: {
        static constexpr int kAnswers[] = {1, 2, 6, 7};  // Ok, Cancel, Yes, No
        action.arg = kAnswers[draw.Below(4)];
        break;
      }
      case Kind::kAmpPort:
      case Kind::kSsdInsert:
      case Kind::kSsdRemove: action.arg = draw.Below(kBoardPorts); break;
      case Kind::kSsdStall:
      case Kind::kSsdSlow:
        action.arg = draw.Below(kBoardPorts);
        action.arg2 = draw.Between(5000, 120000);
        break;
      case Kind::kAmpFunction: action.arg = draw.Below(3); break;
      case Kind::kBoardMute: action.arg = draw.Below(2); break;
      case Kind::kCft:
      case Kind::kDeviceInfo:
      case Kind::kSortResult:
      case Kind::kLunSelect:
      case Kind::kAbout:
        action.arg = draw.Below(kDirectPorts);
        action.arg2 = draw.Below(ToolCommands(kind)) + 10 * draw.Below(5);
        break;
      default: break;
    }
    plan.actions.push_back(action);
  }
  // Drawn after the actions, so that a seed plays the same actions as before this draw was added.
  plan.config.sn_to_eui64 = draw.Below(3) == 0;
  // Likewise: half the openings of the AutoMP window set it to check the firmware after the run.
  for (Action& action : plan.actions) {
    if (action.kind == Kind::kAmpOpen) action.arg = draw.Below(2);
  }
  // Likewise: half the crashes fall at a moment of the station clock (up to a minute after the
  // action), wherever the station is then: inside a settings write, a run's end, Save Port, a
  // settings load, a repair or a step of the board.
  for (Action& action : plan.actions) {
    if (action.kind == Kind::kCrash && draw.Below(2) == 1) action.arg2 = draw.Between(1, 60000);
  }
  // Likewise: half the shifts whose EUI-64 is not built from the serial number give every drive
  // one fixed EUI-64 (the others none).
  plan.config.fixed_eui64 = draw.Below(2) == 0 && !plan.config.sn_to_eui64;
  // Likewise: half the crashes in the middle of the work fall as soon as a drive has taken its
  // identity, the moment after which its serial number must stay given whatever happens.
  for (Action& action : plan.actions) {
    if (action.kind == Kind::kCrash && action.arg2 == 0) action.arg = draw.Below(2);
  }
  // Likewise: half the swaps put in a drive whose bridge reports the USB serial of the one that
  // left (bridges of one batch often share it).
  for (Action& action : plan.actions) {
    if (action.kind == Kind::kSwap) action.arg2 = draw.Below(2);
  }
  // Likewise: one wait in three is a second station the operator starts on the tool folder
  // meanwhile (about one in every shift and a half of forty actions).
  for (Action& action : plan.actions) {
    if (action.kind == Kind::kWait && draw.Below(3) == 0 && off.count("second-station") == 0) {
      action.kind = Kind::kSecondStation;
    }
  }
  // Likewise: the AutoMP STOP falls inside the station's work as often as between its steps. A
  // third of the STOPs wait for the firmware check's format runs, a third for a stalled SSD's
  // command; a third of the AutoMP STARTs are followed by a STOP during the formats of its cycle,
  // and a third of the SSD stalls by a STOP while the stalled SSD holds a command, where the
  // power gate must wait for whoever sent it.
  for (Action& action : plan.actions) {
    if (action.kind == Kind::kAmpStop) action.arg = draw.Below(3);
  }
  for (std::size_t i = 0; i + 1 < plan.actions.size(); ++i) {
    const Kind kind = plan.actions[i].kind;
    if ((kind != Kind::kAmpStart && kind != Kind::kSsdStall) || draw.Below(3) != 0) continue;
    if (off.count("amp-stop") != 0) continue;
    Action& next = plan.actions[i + 1];
    next = Action{next.gap_ms, Kind::kAmpStop, kind == Kind::kAmpStart ? 1 : 2, 0};
  }
  // Likewise: a third of the serial-number edits change the number's length, a setting the
  // station keeps only in the settings file, and half of those are followed by the main window's
  // close, whose exit saves the settings.
  for (std::size_t i = 0; i < plan.actions.size(); ++i) {
    Action& action = plan.actions[i];
    if (action.kind != Kind::kEditSerial || draw.Below(3) != 0) continue;
    action.arg = kEditSerialLength;
    if (draw.Below(2) == 0 && i + 1 < plan.actions.size() && off.count("close") == 0) {
      plan.actions[i + 1] = Action{plan.actions[i + 1].gap_ms, Kind::kClose, 0, 0};
    }
  }
  // Likewise: half the crashes at a drive's identity wait for one while the operator's hands go
  // on, and half of those are followed by a new drive in the port last plugged before them: a
  // serial number the crash left unsaved must not reach the new drive.
  for (std::size_t i = 0; i < plan.actions.size(); ++i) {
    Action& action = plan.actions[i];
    if (action.kind != Kind::kCrash || action.arg != 1 || draw.Below(2) != 0) continue;
    action.arg = 2;
    if (draw.Below(2) != 0 || i + 1 >= plan.actions.size() || off.count("swap") != 0) continue;
    int port = -1;
    for (std::size_t j = 0; j < i; ++j) {
      if (plan.actions[j].kind == Kind::kPlug) port = plan.actions[j].arg;
    }
    if (port >= 0) plan.actions[i + 1] = Action{plan.actions[i + 1].gap_ms, Kind::kSwap, port, 0};
  }
  // Likewise: half the board shifts use tool type SORT, where the sorting status poll reads the
  // drives while they sort, beside the AutoMP station's board work. Half their AutoMP STARTs not
  // followed by a STOP power and link the SSDs only (Power Ctrl), and are followed by the main
  // window's START, which leaves them sorting, and by the port button of the SSD the operator
  // last put in, pressed between two of the poll's reads of it (see Kind::kAmpPort). The station
  // must refuse it while the poll holds the main window: taken, its power change could come while
  // a read that began after the click is open on the SSD, which the station's flags do not see.
  plan.config.sort_tool = board_shift && draw.Below(2) == 0;
  for (std::size_t i = 0; plan.config.sort_tool && i + 2 < plan.actions.size(); ++i) {
    if (plan.actions[i].kind != Kind::kAmpStart || plan.actions[i + 1].kind == Kind::kAmpStop || draw.Below(2) != 0) {
      continue;
    }
    if (off.count("amp-port") != 0 || off.count("start") != 0) continue;
    int port = -1;
    Action* opened = nullptr;
    for (std::size_t j = 0; j < i; ++j) {
      if (plan.actions[j].kind == Kind::kSsdInsert) port = plan.actions[j].arg;
      if (plan.actions[j].kind == Kind::kAmpOpen) opened = &plan.actions[j];
    }
    if (port < 0 || opened == nullptr) continue;
    opened->arg = 2;
    // The main window's START once the SSDs are linked (about ten seconds), then the button.
    plan.actions[i + 1] = Action{static_cast<std::uint32_t>(draw.Between(15000, 25000)), Kind::kStart, 0, 0};
    plan.actions[i + 2] = Action{plan.actions[i + 2].gap_ms % 3000, Kind::kAmpPort, port, 1};
    i += 2;
  }
  // Likewise: half the AutoMP STOPs that wait for a stalled SSD's command wait on until half a
  // second before the stall ends: the command then comes back just after STOP reached the thread
  // that sent it, which must still send the rest of a tunnelled command it has begun.
  for (Action& action : plan.actions) {
    if (action.kind == Kind::kAmpStop && action.arg == 2 && draw.Below(2) == 0) action.arg = 3;
  }
  // Likewise: a third of the SSD stalls are of an SSD whose link turns slow instead, for as long:
  // each request, every phase of a tunnelled command alike, is answered late. A STOP that follows
  // to come while it holds a command comes within one of its requests, often the first phase of a
  // tunnelled command, whose rest the thread that sent it must still send.
  for (std::size_t i = 0; i < plan.actions.size(); ++i) {
    Action& action = plan.actions[i];
    if (action.kind != Kind::kSsdStall || draw.Below(3) != 0 || off.count("ssd-slow") != 0) continue;
    action.kind = Kind::kSsdSlow;
    if (i + 1 < plan.actions.size() && plan.actions[i + 1].kind == Kind::kAmpStop && plan.actions[i + 1].arg == 2) {
      plan.actions[i + 1].arg = 4;
    }
  }
  // Likewise: a fifth of the AutoMP STARTs that neither a STOP nor the main window's START
  // follows are followed by the link of the SSD the operator last put in turning slow, for half a
  // minute to a minute and a half, and by a STOP while it holds a command: the cycle's linking
  // and run then have their commands on it, and STOP comes within one of its requests.
  for (std::size_t i = 0; i + 2 < plan.actions.size(); ++i) {
    const Kind next = plan.actions[i + 1].kind;
    if (plan.actions[i].kind != Kind::kAmpStart || next == Kind::kAmpStop || next == Kind::kStart ||
        draw.Below(5) != 0) {
      continue;
    }
    if (off.count("ssd-slow") != 0 || off.count("amp-stop") != 0) continue;
    int port = -1;
    for (std::size_t j = 0; j < i; ++j) {
      if (plan.actions[j].kind == Kind::kSsdInsert) port = plan.actions[j].arg;
    }
    if (port < 0) continue;
    plan.actions[i + 1] = Action{plan.actions[i + 1].gap_ms % 3000, Kind::kSsdSlow, port, draw.Between(30000, 90000)};
    plan.actions[i + 2] = Action{plan.actions[i + 2].gap_ms % 3000, Kind::kAmpStop, 4, 0};
    i += 2;
  }
  // Likewise: a quarter of the board shifts begin at the AutoMP station: its window opened (Once),
  // an SSD put in, START, the SSD's link turning slow as the cycle powers it, and STOP while it
  // holds a command.
  if (board_shift && draw.Below(4) == 0 && plan.actions.size() >= 5 && off.count("ssd-slow") == 0 &&
      off.count("amp-stop") == 0) {
    const int port = draw.Below(kBoardPorts);
    plan.actions[0] = Action{plan.actions[0].gap_ms, Kind::kAmpOpen, 0, 0};
    plan.actions[1] = Action{plan.actions[1].gap_ms % 3000, Kind::kSsdInsert, port, 0};
    plan.actions[2] = Action{plan.actions[2].gap_ms % 3000, Kind::kAmpStart, 0, 0};
    plan.actions[3] = Action{plan.actions[3].gap_ms % 1000, Kind::kSsdSlow, port, draw.Between(30000, 90000)};
    plan.actions[4] = Action{plan.actions[4].gap_ms % 3000, Kind::kAmpStop, 4, 0};
  }
  // Likewise: the serial-number counter and mask the operator spoils hold blanks and pattern
  // characters now and then (arg2: which text, see the life).
  for (Action& action : plan.actions) {
    if (action.kind == Kind::kEditSerial && (action.arg == 1 || action.arg == 2)) action.arg2 = draw.Below(4);
  }
  // Likewise: rare windows of two or three actions close together. A third of the double-clicks
  // are followed, under their box, by a swap of the drive in the port clicked; a third of the
  // counting-form switches by the counter set back; a fifth of the AutoMP STARTs by the pull of the
  // SSD last put in and a drive plugged into the station while the cycle links; and a third of
  // the direct drives' stalls by START and the main window's Stop inside the stall.
  for (std::size_t i = 0; i + 2 < plan.actions.size(); ++i) {
    Action& action = plan.actions[i];
    Action& next = plan.actions[i + 1];
    if (action.kind == Kind::kDoubleClick && draw.Below(3) == 0 && off.count("swap") == 0) {
      next = Action{next.gap_ms % 2000, Kind::kSwap, action.arg, draw.Below(2)};
      ++i;
    } else if (action.kind == Kind::kEditSerial && action.arg == 3 && draw.Below(3) == 0) {
      next = Action{next.gap_ms % 3000, Kind::kEditSerial, kEditSerialBack, draw.Below(5)};
      ++i;
    } else if (action.kind == Kind::kAmpStart && draw.Below(5) == 0 && off.count("ssd-remove") == 0 &&
               off.count("plug") == 0) {
      int port = -1;
      for (std::size_t j = 0; j < i; ++j) {
        if (plan.actions[j].kind == Kind::kSsdInsert) port = plan.actions[j].arg;
      }
      if (port < 0) continue;
      next = Action{next.gap_ms % 1500, Kind::kSsdRemove, port, 0};
      plan.actions[i + 2] = Action{plan.actions[i + 2].gap_ms % 1500, Kind::kPlug, draw.Below(kDirectPorts), 0};
      i += 2;
    } else if (action.kind == Kind::kStall && draw.Below(3) == 0 && off.count("start") == 0 && off.count("stop") == 0) {
      next = Action{next.gap_ms % 1000, Kind::kStart, 0, 0};
      plan.actions[i + 2] =
          Action{static_cast<std::uint32_t>(std::min<int>(action.arg2 / 2, 20000)), Kind::kStop, 0, 0};
      i += 2;
    }
  }
  // Likewise: half the hangs are of a drive just plugged in, and are followed by START and a wait
  // past the run's time-out (five minutes in the shift's settings): the watchdog, not a STOP, ends
  // the hung drive.
  for (std::size_t i = 1; i + 2 < plan.actions.size(); ++i) {
    if (plan.actions[i].kind != Kind::kHang || draw.Below(2) != 0 || off.count("start") != 0) continue;
    if (off.count("plug") == 0) {
      plan.actions[i - 1] = Action{plan.actions[i - 1].gap_ms, Kind::kPlug, plan.actions[i].arg, 0};
      plan.actions[i].gap_ms = std::max<std::uint32_t>(plan.actions[i].gap_ms, 8000);  // discovered first
    }
    plan.actions[i + 1] = Action{plan.actions[i + 1].gap_ms % 1000, Kind::kStart, 0, 0};
    plan.actions[i + 2] = Action{static_cast<std::uint32_t>(draw.Between(6, 8) * 60000), Kind::kWait, 0, 0};
    i += 2;
  }
  // Likewise: half the damaged settings files leave out the serial-number page's keys (START must
  // refuse to run on their defaults), and two thirds of the damaged loads are used with a Yes (the
  // file written repaired: only the station's note remembers its defaults), followed by a restart,
  // a drive plugged in and START with its question answered: the defaults stay unconfirmed across
  // the restart.
  if (plan.actions.size() > 8 && draw.Below(10) == 0 && off.count("loadini") == 0) {
    Action& action = plan.actions[1 + draw.Below(static_cast<int>(plan.actions.size()) - 6)];
    action = Action{action.gap_ms, Kind::kLoadIni, 3, 0};  // a tenth of the shifts load one more
  }
  for (Action& action : plan.actions) {
    if (action.kind == Kind::kLoadIni && action.arg == 1 && draw.Below(2) == 0) action.arg = 3;
  }
  for (std::size_t i = 1; i + 4 < plan.actions.size(); ++i) {
    const Action load = plan.actions[i];
    if (load.kind != Kind::kLoadIni || (load.arg != 1 && load.arg != 3) || draw.Below(3) == 0) continue;
    if (off.count("answer") != 0 || off.count("crash") != 0 || off.count("start") != 0) continue;
    static constexpr int kYesNo[] = {6, 7};
    plan.actions[i - 1] = Action{plan.actions[i - 1].gap_ms, Kind::kAnswer, 6, 0};
    // The restart once the load's box has been answered (a box stays shown five seconds).
    plan.actions[i + 1] = Action{10000 + plan.actions[i + 1].gap_ms % 3000, Kind::kCrash, 0, 0};
    // A drive for START to mean (in a port already taken, the one there stays).
    plan.actions[i + 2] = Action{plan.actions[i + 2].gap_ms % 3000, Kind::kPlug, draw.Below(kDirectPorts), 0};
    plan.actions[i + 3] = Action{plan.actions[i + 3].gap_ms % 1000, Kind::kAnswer, kYesNo[draw.Below(2)], 0};
    plan.actions[i + 4] = Action{static_cast<std::uint32_t>(draw.Between(5000, 8000)), Kind::kStart, 0, 0};
    i += 4;
  }
  return plan;
}

std::string ActionText(const Action& action) {
  std::ostringstream out;
  out << action.gap_ms << ' ' << KindName(action.kind) << ' ' << action.arg << ' ' << action.arg2;
  return out.str();
}

std::string ToText(const Plan& plan) {
  std::ostringstream out;
  out << "seed " << plan.seed << '\n';
  out << "config ConnectDevNum " << plan.config.connect_dev_num << '\n';
  if (plan.config.sn_to_eui64) out << "config EnZezavaSNtoEUI64 1\n";
  if (plan.config.fixed_eui64) out << "config FixedEUI64 1\n";
  if (plan.config.sort_tool) out << "config ToolMode 1\n";
  for (const std::string& name : plan.off) out << "off " << name << '\n';
  for (const std::string& text : plan.expects) out << "expect " << text << '\n';
  for (const Action& action : plan.actions) out << ActionText(action) << '\n';
  return out.str();
}

std::optional<Plan> FromText(const std::string& text, std::string& error) {
  Plan plan;
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first == "seed") {
      if (!(fields >> plan.seed)) {
        error = "line " + std::to_string(number) + ": no seed number";
        return std::nullopt;
      }
      continue;
    }
    if (first == "expect" || first == "off") {
      std::string rest;
      std::getline(fields, rest);
      const auto begin = rest.find_first_not_of(' ');
      rest = begin == std::string::npos ? std::string() : rest.substr(begin);
      if (rest.empty()) {
        error = "line " + std::to_string(number) + ": nothing after \"" + first + "\"";
        return std::nullopt;
      }
      if (first == "expect") {
        plan.expects.push_back(rest);
      } else {
        plan.off.insert(rest);
      }
      continue;
    }
    if (first == "config") {
      std::string key;
      int value = 0;
      const bool read = static_cast<bool>(fields >> key >> value);
      if (read && key == "ConnectDevNum" && value >= 0 && value <= 16) {
        plan.config.connect_dev_num = value;
      } else if (read && key == "EnZezavaSNtoEUI64" && (value == 0 || value == 1)) {
        plan.config.sn_to_eui64 = value == 1;
      } else if (read && key == "FixedEUI64" && (value == 0 || value == 1)) {
        plan.config.fixed_eui64 = value == 1;
      } else if (read && key == "ToolMode" && (value == 0 || value == 1)) {
        plan.config.sort_tool = value == 1;
      } else {
        error = "line " + std::to_string(number) + ": unknown config \"" + line + "\"";
        return std::nullopt;
      }
      continue;
    }
    Action action;
    std::string name;
    try {
      action.gap_ms = static_cast<std::uint32_t>(std::stoul(first));
    } catch (const std::exception&) {
      error = "line " + std::to_string(number) + ": no gap in \"" + line + "\"";
      return std::nullopt;
    }
    fields >> name >> action.arg >> action.arg2;
    const auto kind = KindOfName(name);
    if (!kind || fields.fail()) {
      error = "line " + std::to_string(number) + ": no action in \"" + line + "\"";
      return std::nullopt;
    }
    action.kind = *kind;
    plan.actions.push_back(action);
  }
  return plan;
}

}  // namespace rop
