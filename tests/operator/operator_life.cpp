#include "tests/operator/operator_life.h"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QDialog>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/device.h"
#include "platform/hid.h"
#include "platform/named_lock.h"
#include "platform/trace_sink.h"
#include "qxlib/config/settings_file.h"
#include "simdrive/backend/sim_backend.h"
#include "simdrive/backend/usb_sim.h"
#include "simdrive/identity_log.h"
#include "simdrive/run_record.h"
#include "station/core/automp/auto_mp.h"
#include "station/core/run/run_engine.h"
#include "station/core/run/run_state.h"
#include "station/core/station_state.h"
#include "station/forms/automp/auto_mp_form.h"
#include "station/forms/main_window/main_form.h"
#include "station/forms/vcl_widgets.h"
#include "station/sim/power_board_rig.h"
#include "station/sim/sim_format_runner.h"
#include "station/sim/sim_usb_station.h"
#include "station/sim/station_sim.h"
#include "tests/operator/second_station.h"
#include "ui/dialogs.h"

namespace rop {

namespace {

// Station time runs a thousand times faster than real time at most; the stepped clock slows it
// down with the machine (a deadline passes only while the station's threads wait). Faster, a
// thread the machine starves for the clock's idle cap meets seconds of station time, which the
// actions' bounds (a few seconds of their own work) do not allow.
constexpr double kSpeed = 1000.0;
// Hub drive ports the operator plugs drives into directly (the board's SSDs arrive on 0 to 7),
// and the port a device that is no drive comes and goes on.
constexpr std::array<int, kDirectPorts> kDirectHub = {8, 9, 10, 11, 13, 14};
constexpr int kMouseHub = 15;
// How long an action may take, in station time, is derived from what it waits for: a few seconds
// of the station's own work, the time each box it shows stays shown, the drive commands it may
// wait on (a command to a drive that stopped answering fails after the host's command time-out,
// and a stalled drive answers again when its stall ends), and for an action that waits for a run
// (START, a panel's double-click) the run's time-out from the settings.
constexpr std::uint64_t kOwnWorkMs = 5000;
constexpr std::uint64_t kCommandTimeoutMs = 10'000;
// A box stays shown this long of station time (about what the real-time default of the test
// dialogs gives at the operator's clock speed).
constexpr std::uint64_t kBoxShownMs = 5000;
// A crash at the next serial number's download waits this long for one, then crashes idle.
constexpr std::uint64_t kCrashWaitMs = 30'000;
// An AutoMP STOP pressed at a moment of the station's work waits this long for it.
constexpr std::uint64_t kStopWaitMs = 60'000;
// A port button pressed between an SSD's reads waits this long for them to come now and then; a
// read comes after a pause this long, and the button is pressed this long after one (the sorting
// status poll reads every five seconds); the SSD then stalls this long; and a slow board answers
// a loader command after this long (within the host's reply time-out).
constexpr std::uint64_t kPortWaitMs = 180'000;
constexpr std::uint64_t kReadPauseMs = 3000;
constexpr std::uint64_t kPortStallMs = 60'000;
constexpr std::uint32_t kSlowLoaderMs = 2500;
// A board SSD on a poor link answers each request this late (Kind::kSsdSlow): well within the
// host's command time-out, and a linking discovery of it ends within the AutoMP watchdog's 20 s.
constexpr std::uint32_t kSlowAnswerMs = 400;
// A drive's sort after a run of tool type SORT (its preparation and test, as the simulated drives
// sort), the poll's period and a read's time-out: how long the poll may hold the station after it.
constexpr std::uint64_t kSortingMs = 2000 + 60'000 + 5000 + kCommandTimeoutMs;
// Device events that came while the station was busy are discovered this long after it is idle.
constexpr std::uint64_t kEventsRescanMs = 3000;
// The last resort when station time stands still (a thread that spins instead of waiting).
constexpr auto kRealBound = std::chrono::seconds(240);
// How long the operator holds the clock at a moment it must see (an action due, the end of a
// loop) when the window's thread does not come to it: it is held up in a loop of its own.
constexpr auto kHoldRealBound = std::chrono::milliseconds(50);
// Idle this long, the station has settled: an auto test armed by the last discovery has started,
// and the slots show what they will show.
constexpr std::uint64_t kSettledMs = 5000;

// START and a panel's double-click wait for the run they start; the AutoMP START only starts
// its cycle, which runs on the station's timers.
bool WaitsForRun(Kind kind) { return kind == Kind::kStart || kind == Kind::kDoubleClick; }

int StationPortOfDirect(int i) { return kDirectHub[i] + 1; }
int StationPortOfBoard(int p) { return station_sim::PowerBoardRig::HubIndexOf(p) + 1; }

class Life {
 public:
  explicit Life(const LifeStart& start) : start_(start), plan_(*start.plan) {}

  [[noreturn]] void Run();

 private:
  struct InFlight {
    int index;
    Kind kind;
    std::uint64_t started_ms;
    std::chrono::steady_clock::time_point started_real;
    int boxes_before;              // boxes shown in the life before the action
    std::uint64_t run_timeout_ms;  // the settings' run time-out as the action began
    // Station time spent in actions the operator fired while this one had not returned (the
    // window's loop it runs took them): each has a bound of its own.
    std::uint64_t nested_ms = 0;
    // A run began while the action had not returned (the auto test, the AutoMP cycle's run on the
    // window's loop the action ran): the action may wait for it, within the run's time-out.
    bool run_inside = false;
    // A STOP the operator clicked after a wait of its own for the moment (an AutoMP STOP at a
    // moment of the station's work): from the click on it has a STOP's bound, and started_ms,
    // boxes_before and nested_ms count from the click.
    bool stop_clicked = false;
  };
  // Clicks a STOP button under way as action `index` (see InFlight::stop_clicked).
  void ClickStop(QObject* parent, int index);
  // The station time the action may take (mutex_ held).
  std::uint64_t BoundOf(const InFlight& action) const;
  // The station time the action at `at` of in_flight_ took so far, without the actions nested in
  // it (mutex_ held).
  std::uint64_t OwnTimeOf(std::size_t at, std::uint64_t now) const;
  void Report(const std::string& line);
  [[noreturn]] void Violation(const std::string& invariant, int index, const std::string& text);
  bool On(const std::string& invariant) const { return start_.off.count(invariant) == 0; }

  void SetUp();
  void RestoreModel();
  void OnTick();
  void Schedule();
  void TakeAction(int index);
  void Fire(int index);
  void Do(int index, const Action& action);
  void Finish();
  // The operator closed the main window and it is gone: the program ends after action `last`
  // (the settings saved on the way out), and the next life starts after it.
  [[noreturn]] void EndClosed(int last);
  // Ends the life as EndClosed does when the main window has closed since the last look.
  void EndIfClosed(int last);
  void CheckSlotViews();
  void CheckSlotResults();
  void Watchdog();
  void OnTrace(std::string_view line);
  // A kept replay's window: the expect texts `line` holds, each told once.
  void ReachExpects(const std::string& line);
  // The operator starts a second station on the tool folder (action `index`): it must be refused
  // and run nothing, whatever the first one does meanwhile.
  void StartSecondStation(int index);
  bool SecondStationOpen() const;
  void OnSupply(int p, bool live, bool command_open);
  // I2: a drive says a production run reached it.
  void OnRun(const std::string& drive_key);
  // The drives a START or a double-click means, as the operator sees the slots at the click.
  std::set<std::string> MeantBy(const Action& action);
  // Opens the tool window of the action; the window itself is played by PlayTool when the
  // dialog layer would show it.
  void OpenTool(const Action& action);
  void EditSerialLength(int index);
  // The moment an AutoMP STOP waits for has come (see Kind::kAmpStop).
  bool StopMoment(int moment);
  // The AutoMP STOP within a request of a board SSD on a slow link (Kind::kAmpStop, arg 4),
  // within kStopWaitMs, else at its end.
  void StopWithinSlowRequest(int index);
  // The moment a port button waits for (see Kind::kAmpPort): the SSD in board port p is read
  // now and then (twice after a pause of kReadPauseMs) and has no command open.
  struct PortReads {
    std::optional<int> commands;  // the SSD's command count at the last change seen
    std::uint64_t since = 0;      // station time of that change (or of the first look)
    int after_pause = 0;          // changes seen after a pause
  };
  bool ReadNowAndThen(int p, PortReads& reads);
  int PlayTool(QDialog* window);

  std::string IdentityAt(int station_port);
  void KnowDrive(const std::string& drive, const std::string& key);
  // A new drive into direct port i; its bridge reports the USB serial of drive `usb_of` (0: its
  // own), as bridges of one batch often do.
  void PlugDirect(int i, int id, int usb_of = 0);
  void UnplugDirect(int i);
  void InsertSsd(int p, int id);
  station_sim::StationDrive* DirectDrive(int i) { return direct_[i] ? &*direct_[i] : nullptr; }
  TAutoMPForm* Amp() {
    TAutoMPForm* form = window_ ? window_->AutoMPForm() : nullptr;
    return form != nullptr && form->isVisible() ? form : nullptr;
  }
  template <typename T>
  T* Find(QObject* parent, const QString& name) {
    return parent != nullptr ? parent->findChild<T*>(name) : nullptr;
  }
  void Click(QObject* parent, const QString& name) {
    if (auto* button = Find<QPushButton>(parent, name)) button->click();
  }
  // Runs the window's events until done() or until the station clock passes `station_ms` from
  // now. The end is a deadline of the clock, passed only while the station's threads wait, so
  // that it falls at the same point of their work on every play.
  void LoopFor(std::uint64_t station_ms, const std::function<bool()>& done = {});
  // A box stays shown for the same station time on every play (not for a while of real time).
  void PaceBoxes(qxui::ScriptedDialogs& dialogs);
  void OnAnswered(const qxui::ScriptedDialogs::Asked& asked, int answer);
  void CheckIdentities(int index);
  // The run's time-out the station works with now (its settings record).
  static std::uint64_t RunTimeoutMs() { return AP_INIState.TimeOut; }
  void StallsUntil(std::uint64_t end) {
    for (std::uint64_t was = stalls_end_.load(); was < end && !stalls_end_.compare_exchange_weak(was, end);) {
    }
  }
  // I6 at an idle moment: the settings file against the operator's model, with the actions before
  // `fired` done (-1: all), and the yield against the run log.
  void CheckFiles(int fired);
  // After the operator cleared the yield: it counts again from the files as they are now.
  void TakeYieldBase();
  // I6 row by row: each run-log row written since the last look, judged against the operator's
  // record of the run it belongs to (the run under way, or the last one). UI thread.
  void JudgeRows(int index);
  // A STOP, or an action that ends the station's work, came: the drives still running end stopped.
  void StopCame(int index);
  // The drive an action's hands make misbehave (a stall, a hang, a failed step, pulled or swapped
  // out, a tool's command on it, its board port switched or muted).
  void MarkTroubled(const Action& action);
  // The serial-number settings were never spoilt (an invalid counter, mask, mode or maximum) nor
  // loaded from a damaged file before action `end`.
  bool SettingsWholeBefore(int end) const;
  // The innermost action under way, else the last one fired (mutex_ held).
  int CurrentActionLocked() const;

  LifeStart start_;
  const Plan& plan_;
  std::mutex report_mutex_;

  platform::sim::SimUsb usb_;
  platform::sim::SimVolumes volumes_;
  std::unique_ptr<station_sim::SimFormatRunner> format_runner_;
  std::vector<station_sim::DrivePort> ports_;
  std::unique_ptr<qxui::ScopedScriptedDialogs> dialogs_;
  std::unique_ptr<TMainForm> window_;
  std::unique_ptr<station_sim::PowerBoardRig> rig_;
  std::array<std::optional<station_sim::StationDrive>, kDirectPorts> direct_;
  std::array<int, kDirectPorts> direct_id_{};  // 0: empty
  std::array<int, kBoardPorts> board_id_{};    // the SSD put into each board port (0: none)
  std::array<std::uint64_t, kBoardPorts> ssd_stalled_until_{};  // the operator's stall of each board port's SSD
  std::array<std::uint64_t, kBoardPorts> ssd_slow_until_{};     // the end of each board port's slow link
  // A board SSD's command count while a command was seen open, and since when (StopMoment).
  std::array<std::optional<std::pair<int, std::uint64_t>>, kBoardPorts> held_since_{};
  std::uint64_t stall_ends_ = 0;  // the stall's end a STOP waits for (StopMoment 3)
  bool mouse_in_ = false;
  std::atomic<int> pulling_{-1};  // the board port whose SSD the operator is pulling out
  std::thread::id ui_thread_;
  long ui_clock_thread_ = 0;  // the window's thread as the clock knows it
  int first_ = 0;  // the first action the operator's schedule fires in this life

  // The operator's schedule.
  std::atomic<int> next_{0};  // read by the trace and the board under mutex_
  std::uint64_t due_ms_ = 0;  // the schedule's thread only
  std::mutex taken_mutex_;
  std::condition_variable taken_changed_;
  int taken_ = 0;               // under taken_mutex_: actions before this one were taken by the window's thread
  std::uint64_t taken_at_ = 0;  // under taken_mutex_: the station time the last one was taken at
  int final_stage_ = 0;
  std::optional<InFlight> final_stop_;  // the final STOP (UI thread; read under mutex_)
  std::uint64_t last_return_ms_ = 0;     // station time the last action returned (under mutex_)
  bool final_poll_seen_ = false;  // the sorting poll held the station after the final STOP
  std::uint64_t idle_since_ = 0;
  std::optional<std::uint64_t> settled_since_;  // station time since the station is idle (UI thread)

  // Shared with the watchdog, the trace and the board's thread.
  std::mutex mutex_;
  // The main window is going (the program's exit path runs): nothing may look at it any more,
  // neither the watchdog (set under mutex_, which it holds while it looks) nor the operator's
  // looks and actions that an event loop of the exit path (a box it shows) would run.
  std::atomic<bool> window_going_{false};
  std::vector<InFlight> in_flight_;
  std::set<std::size_t> expects_reached_;  // of the plan's expect lines, in this life
  std::map<int, std::string> started_for_;  // by station port: the drive there as the last run began
  // The operator's record of the run whose rows the run log gets now (UI thread).
  struct RunSeen {
    std::map<int, std::string> drives;  // by station port, as the run began
    std::set<std::string> failing;      // of them, drives made to fail their check before it began
    bool stopped = false;
    bool settings_whole = false;
  };
  std::optional<RunSeen> run_seen_;
  std::set<std::string> rows_judged_;  // run-log rows judged (UI thread)
  std::set<std::string> troubled_;     // drives the operator made misbehave in this life (mutex_)
  std::set<std::string> failing_;      // of them, drives made to fail their flash interface check (mutex_)
  bool board_muted_ = false;           // the board went quiet in this life: its SSDs misbehave (mutex_)
  // I7: the settings a damaged load left to a default that reach a drive, not confirmed (mutex_),
  // and those a damaged file the operator is loading now would leave (UI thread).
  std::set<std::string> unconfirmed_;
  std::optional<std::set<std::string>> loading_damaged_;
  void SetUnconfirmed(std::set<std::string> keys);
  // I2: the drives each action under way means to run, not yet run by it (by action index).
  std::map<int, std::set<std::string>> meant_;
  std::set<std::string> ran_since_arrival_;  // run since the operator plugged them in
  bool amp_started_ = false;                 // the AutoMP START was pressed in this life
  // Board ports powered on since their SSD last ran (or went in), under powered_mutex_ alone.
  std::mutex powered_mutex_;
  std::set<int> powered_ports_;
  // Drives a run or a sorting-result scan has reached in this life: only they have results.
  std::set<std::string> reached_;
  std::map<std::string, std::string> serial_owner_;  // serial number -> drive
  // Serial numbers the operator chose to give to more than one drive, when the station asked.
  std::set<std::string> shared_by_choice_;
  std::map<std::string, std::string> drive_of_key_;  // simulation key -> drive, of every life
  // The serial numbers runs meant for each drive (a run may give all its drives one serial).
  std::set<std::pair<std::string, std::string>> serial_meant_;  // (drive, serial number)
  std::vector<std::shared_ptr<simdrive::SimDrive>> gone_;  // unplugged, perhaps still held by a worker
  std::atomic<int> crash_at_download_{-1};  // a crash action that ends the life at the next download
  std::atomic<int> crash_at_identity_{-1};  // a crash action that ends the life when a drive next takes its identity
  std::atomic<int> boxes_shown_{0};  // boxes shown in this life
  // The station time at which the last stall the operator caused ends (0: none).
  std::atomic<std::uint64_t> stalls_end_{0};  // a crash action that ends the life at the next download
  // The tool window the operator is opening (UI thread only).
  struct ToolPlay {
    Kind kind;
    int command;
    int answer;  // 0: each box its default
  };
  std::optional<ToolPlay> tool_;
  SettingsModel settings_;  // UI thread only
  // Values the operator set in the window this life, not saved yet (UI thread only).
  std::map<std::string, std::string> unsaved_;
  YieldState yield_base_;   // UI thread only
  bool yield_base_due_ = false;  // a clear of the yield whose base is still to be taken
  // The second stations the operator started (UI thread only; each reports on a thread of its own).
  std::vector<std::unique_ptr<SecondStation>> second_stations_;
  std::chrono::steady_clock::time_point second_wait_since_{};  // the final wait for them
};

void Life::Report(const std::string& line) {
  std::lock_guard<std::mutex> lock(report_mutex_);
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(start_.report_fd, text.data() + done, text.size() - done);
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
}

void Life::Violation(const std::string& invariant, int index, const std::string& text) {
  std::string flat = text;
  for (char& c : flat) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  Report("VIOLATION " + invariant + " " + std::to_string(index) + " " + flat);
  ::_exit(1);
}

int Life::CurrentActionLocked() const {
  return in_flight_.empty() ? std::max(0, next_ - 1) : in_flight_.back().index;
}

void Life::LoopFor(std::uint64_t station_ms, const std::function<bool()>& done) {
  struct Alarm {
    std::atomic<bool> rung{false};
    std::mutex mutex;
    std::condition_variable seen;
    bool over = false;             // under mutex
    platform::ClockHold hold = 0;  // under mutex: the clock held at the deadline
  };
  auto alarm = std::make_shared<Alarm>();
  const std::uint64_t deadline = platform::NowMs() + station_ms;
  const long looper = platform::ClockThreadId();
  std::thread([alarm, deadline, looper] {
    // The clock stays at the deadline until the looping thread has seen it (while that thread
    // sleeps on the clock itself, in a delay of the station's that pumps the events, the hold
    // holds nothing), at most a while of real time: a loop nested in this one (a box shown
    // meanwhile) sees it only when it ends.
    const platform::ClockHold hold = platform::SleepUntilMsAndHold(deadline, false);
    platform::PassClockHold(hold, looper);
    std::unique_lock<std::mutex> lock(alarm->mutex);
    if (!alarm->over) {
      alarm->hold = hold;
      alarm->rung = true;
      alarm->seen.wait_for(lock, kHoldRealBound, [&] { return alarm->over; });
      if (alarm->hold == 0) return;
      alarm->hold = 0;
    }
    platform::ReleaseClockHold(hold);
  }).detach();
  const auto real_end = std::chrono::steady_clock::now() + kRealBound;
  while (!alarm->rung && !(done && done()) && std::chrono::steady_clock::now() < real_end) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    QTest::qWait(1);
  }
  {
    std::lock_guard<std::mutex> lock(alarm->mutex);
    alarm->over = true;
    if (alarm->hold != 0) platform::ReleaseClockHold(alarm->hold);
    alarm->hold = 0;
  }
  alarm->seen.notify_all();
}

void Life::PaceBoxes(qxui::ScriptedDialogs& dialogs) {
  dialogs.SetShownFor(std::chrono::milliseconds(0));
  dialogs.WhileEveryShown([this](const qxui::ScriptedDialogs::Asked&) {
    ++boxes_shown_;
    LoopFor(kBoxShownMs);
  });
  dialogs.WhenEveryAnswered([this](const qxui::ScriptedDialogs::Asked& asked, int answer) { OnAnswered(asked, answer); });
}

// The operator's own record of what it agreed to: a Yes to the box that offers to give one serial
// number to more than one drive (serial number mode "None"), or a serial number that may be on a
// drive already again, makes that number the operator's choice, and a Yes to the box that offers
// the fixed EUI-64 to more than one drive, or again, that EUI-64.
void Life::OnAnswered(const qxui::ScriptedDialogs::Asked& asked, int answer) {
  static const bool echo = std::getenv("RANDOM_OPERATOR_TRACE") != nullptr;
  if (echo) std::fprintf(stderr, "box answered %d: %s\n", answer, asked.text.c_str());
  // A damaged file the operator loads: Yes or No use it (Cancel keeps the settings in use), and
  // what it cut is in use from then on. START's question about them: Yes confirms them, but for
  // the serial-number settings, which START must refuse to run on.
  if (asked.text.find(" is damaged. Missing keys take their defaults") != std::string::npos) {
    if (loading_damaged_ && (answer == qxui::IdYes || answer == qxui::IdNo)) SetUnconfirmed(*loading_damaged_);
  }
  if (asked.text.find("may the run start with them?") != std::string::npos && answer == qxui::IdYes) {
    std::set<std::string> serial;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& key : unconfirmed_) {
      for (const qx::SettingsKey& row : qx::SettingsKeyTable()) {
        if (key == std::string(row.section) + "/" + row.key && row.use == qx::IniUse::Serial) serial.insert(key);
      }
    }
    if (serial != unconfirmed_) {
      unconfirmed_ = serial;
      std::string line = "UNCONFIRMED";
      for (const std::string& key : serial) line += " " + key;
      Report(line);
    }
  }
  static const std::string kMode = "(serial number mode \"None\")";
  static const std::string kNumber = "serial number ";
  static const std::string kAgain = " may have been given to a drive already";
  static const std::string kFixed = "(EUI64 (16) on the Device Setting page";
  static const std::string kEui = "EUI-64 ";
  if (answer != qxui::IdYes) return;
  // A box that names several: each on a line of its own, after two blanks, up to its colon.
  if (asked.text.rfind("The serial numbers below ", 0) == 0 || asked.text.rfind("The EUI-64s below ", 0) == 0) {
    std::istringstream lines(asked.text);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("  ", 0) != 0 || line.find(':') == std::string::npos) continue;
      const std::string identity = line.substr(2, line.find(':') - 2);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!shared_by_choice_.insert(identity).second) continue;
      }
      Report("SHARED " + identity);
    }
    return;
  }
  std::string after;
  if (asked.text.find(kMode) != std::string::npos ||
      (asked.text.rfind("The " + kNumber, 0) == 0 && asked.text.find(kAgain) != std::string::npos)) {
    after = kNumber;
  } else if (asked.text.find(kFixed) != std::string::npos || asked.text.rfind("The " + kEui, 0) == 0) {
    after = kEui;
  } else {
    return;
  }
  const auto at = asked.text.find(after);
  if (at == std::string::npos) return;
  const auto begin = at + after.size();
  const std::string identity = asked.text.substr(begin, asked.text.find_first_of(" \n", begin) - begin);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!shared_by_choice_.insert(identity).second) return;
  }
  Report("SHARED " + identity);
}

// I1 after each action, by what the drives hold (see identity_check.h).
void Life::CheckFiles(int fired) {
  if (!On("I6")) return;
  const int index = std::max(0, next_ - 1);
  const auto now = IniValues(start_.folder + "DORORU.ini");
  std::set<std::string> learnt;
  if (const auto unstable = UnstableDerived(settings_, now, &learnt)) Violation("I6", index, *unstable);
  for (const std::string& key : learnt) Report("DERIVED " + key + " " + settings_.derived[key]);
  if (const auto lost = LostSetting(settings_, now, plan_, fired)) Violation("I6", index, *lost);
  if (yield_base_due_) TakeYieldBase();
  if (const auto counted = YieldMismatch(yield_base_, ReadYieldState(start_.folder + "log/"))) {
    Violation("I6", index, *counted);
  }
  JudgeRows(index);
}

void Life::JudgeRows(int index) {
  if (!On("I6")) return;
  std::optional<std::vector<simdrive::IdentityRecord>> identities;
  for (const LogRow& row : ReadLogRows(start_.folder + "log/")) {
    if (!rows_judged_.insert(row.line).second || !run_seen_) continue;
    RowWitness witness;
    const auto drive = run_seen_->drives.find(row.port);
    if (drive == run_seen_->drives.end() || drive->second.empty()) continue;
    witness.drive = drive->second;
    witness.stopped = run_seen_->stopped;
    witness.settings_whole = run_seen_->settings_whole;
    std::map<std::string, std::string> drives;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      witness.troubled = troubled_.count(witness.drive) != 0 || (board_muted_ && witness.drive[0] == 's');
      witness.made_to_fail = run_seen_->failing.count(witness.drive) != 0;
      drives = drive_of_key_;
    }
    // In tool type SORT a run loads the sorting firmware, which leaves the drive sorting on its
    // own: its identity is no part of that run's pass.
    witness.holds_serial = plan_.config.sort_tool;
    if (row.result == "Pass" && row.serial != "N/A" && !plan_.config.sort_tool) {
      if (!identities) identities = simdrive::ReadIdentityLog(start_.folder + kIdentityLogName);
      for (const simdrive::IdentityRecord& record : *identities) {
        const auto known = drives.find(record.drive);
        if (known == drives.end() || known->second != witness.drive) continue;
        witness.holds_serial = witness.holds_serial || record.serial == row.serial;
        witness.held += " " + record.serial;
      }
    }
    if (const auto wrong = RowMisjudged(row, witness)) Violation("I6", index, *wrong);
  }
}

void Life::StopCame(int index) {
  JudgeRows(index);
  if (run_seen_) run_seen_->stopped = true;
}

void Life::MarkTroubled(const Action& a) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto direct = [&](int i) {
    if (i >= 0 && i < kDirectPorts && direct_id_[i] != 0) troubled_.insert("d" + std::to_string(direct_id_[i]));
  };
  auto board = [&](int p) {
    if (p >= 0 && p < kBoardPorts && board_id_[p] != 0) troubled_.insert("s" + std::to_string(board_id_[p]));
  };
  switch (a.kind) {
    case Kind::kFailStep:
      if (a.arg >= 0 && a.arg < kDirectPorts && direct_id_[a.arg] != 0) failing_.insert("d" + std::to_string(direct_id_[a.arg]));
      direct(a.arg);
      break;
    case Kind::kStall:
    case Kind::kHang:
    case Kind::kUnplug:
    case Kind::kSwap: direct(a.arg); break;
    case Kind::kSsdStall:
    case Kind::kSsdSlow:
    case Kind::kSsdRemove:
    case Kind::kAmpPort: board(a.arg); break;
    case Kind::kBoardMute: board_muted_ = true; break;
    case Kind::kCft:
    case Kind::kDeviceInfo:
    case Kind::kSortResult:
    case Kind::kLunSelect:
    case Kind::kAbout:
      if (a.arg >= 0 && a.arg < kSlotCount && g_DeviceToPortMap[a.arg] < kPortCount) {
        if (const std::string drive = IdentityAt(g_DeviceToPortMap[a.arg]); !drive.empty()) troubled_.insert(drive);
      }
      break;
    default: break;
  }
}

bool Life::SettingsWholeBefore(int end) const {
  for (int i = 0; i < end && i < static_cast<int>(plan_.actions.size()); ++i) {
    const Action& a = plan_.actions[i];
    if (a.kind == Kind::kLoadIni && a.arg != 0) return false;
    if (a.kind == Kind::kEditSerial && a.arg != 0 && a.arg != kEditSerialLength) return false;
  }
  return true;
}

void Life::TakeYieldBase() {
  // The clear may leave the station busy for a while (in AutoMP mode it stops the station's
  // cycle): the base is then taken at the next idle moment, before the files are checked.
  if (!window_->State().Idle()) return;
  const bool due = std::exchange(yield_base_due_, false);
  const YieldState now = ReadYieldState(start_.folder + "log/");
  if (now.total != 0 || now.pass != 0) {  // not cleared: the station refused
    if (due) Report("YIELDKEPT");
    return;
  }
  yield_base_ = now;
  Report("YIELDBASE 0 0 " + std::to_string(now.rows) + " " + std::to_string(now.pass_rows));
}

void Life::SetUnconfirmed(std::set<std::string> keys) {
  std::string line = "UNCONFIRMED";
  for (const std::string& key : keys) line += " " + key;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unconfirmed_ = std::move(keys);
  }
  Report(line);
}

void Life::CheckIdentities(int index) {
  if (!On("I1")) return;
  std::map<std::string, std::string> drives;
  std::set<std::string> shared;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    drives = drive_of_key_;
    shared = shared_by_choice_;
  }
  if (const auto broken = IdentityViolation(start_.folder + kIdentityLogName, start_.identity, drives, shared)) {
    Violation("I1", index, *broken);
  }
}

// The drive in a station port, by an identity that nothing the station writes changes. Called
// with mutex_ held.
std::string Life::IdentityAt(int station_port) {
  for (int i = 0; i < kDirectPorts; ++i) {
    if (StationPortOfDirect(i) == station_port) return direct_id_[i] != 0 ? "d" + std::to_string(direct_id_[i]) : "";
  }
  for (int p = 0; p < kBoardPorts; ++p) {
    if (StationPortOfBoard(p) != station_port || !rig_) continue;
    return rig_->DriveAt(p) && board_id_[p] != 0 ? "s" + std::to_string(board_id_[p]) : "";
  }
  return "port" + std::to_string(station_port);
}

void Life::KnowDrive(const std::string& drive, const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    drive_of_key_[key] = drive;
  }
  Report("DRIVE " + drive + " " + key);
}

void Life::PlugDirect(int i, int id, int usb_of) {
  const int index = 1000 + id;  // apart from the numbers the board's SSDs take
  direct_[i] = station_sim::MakeSlotDrive(index, StationOptions{});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    direct_id_[i] = id;
    ran_since_arrival_.erase("d" + std::to_string(id));
  }
  const auto& port = ports_[kDirectHub[i]];
  usb_.Plug(port.hub, port.port, station_sim::StationUsbDevice(usb_of != 0 ? 1000 + usb_of : index, direct_[i]->drive));
  KnowDrive("d" + std::to_string(id), direct_[i]->firmware->DriveKey());
}

void Life::InsertSsd(int p, int id) {
  {
    std::lock_guard<std::mutex> power(powered_mutex_);
    powered_ports_.erase(p);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    board_id_[p] = id;
    ran_since_arrival_.erase("s" + std::to_string(id));
  }
  ssd_stalled_until_[p] = 0;
  ssd_slow_until_[p] = 0;
  rig_->InsertSsd(p);
  if (auto* drive = rig_->StationDriveAt(p)) KnowDrive("s" + std::to_string(id), drive->firmware->DriveKey());
}

void Life::UnplugDirect(int i) {
  if (!direct_[i]) return;
  const auto& port = ports_[kDirectHub[i]];
  usb_.Unplug(port.hub, port.port);
  std::lock_guard<std::mutex> lock(mutex_);
  direct_id_[i] = 0;
  gone_.push_back(direct_[i]->drive);
  direct_[i].reset();
}

// What the operator's hands did before this life: the drives plugged stay where they were.
void Life::RestoreModel() {
  std::array<int, kDirectPorts> ids{};
  std::array<int, kBoardPorts> ssd{};
  for (int i = 0; i < start_.first && i < static_cast<int>(plan_.actions.size()); ++i) {
    const Action& a = plan_.actions[i];
    switch (a.kind) {
      case Kind::kPlug:
        if (ids[a.arg] == 0) ids[a.arg] = i + 1;
        break;
      case Kind::kSwap:
        if (ids[a.arg] != 0) ids[a.arg] = i + 1;
        break;
      case Kind::kUnplug: ids[a.arg] = 0; break;
      case Kind::kSsdInsert:
        if (ssd[a.arg] == 0) ssd[a.arg] = i + 1;
        break;
      case Kind::kSsdRemove: ssd[a.arg] = 0; break;
      default: break;
    }
  }
  for (int i = 0; i < kDirectPorts; ++i) {
    if (ids[i] != 0) PlugDirect(i, ids[i]);
  }
  for (int p = 0; p < kBoardPorts; ++p) {
    if (ssd[p] != 0) InsertSsd(p, ssd[p]);
  }
}

void Life::SetUp() {
  ui_thread_ = std::this_thread::get_id();
  ui_clock_thread_ = platform::ClockThreadId();
  drive_of_key_ = start_.drive_of_key;
  shared_by_choice_ = start_.shared_by_choice;
  settings_ = start_.settings;
  yield_base_ = start_.yield_base;
  yield_base_due_ = start_.yield_base_due;
  unconfirmed_ = start_.unconfirmed;
  platform::SetClockSpeed(kSpeed);
  // The station's threads compute in no station time: a replay meets them where it met them before.
  platform::SetStepsWaitForThreads(true);
  platform::SetTraceSink([this](std::string_view line) { OnTrace(line); });
  dialogs_ = std::make_unique<qxui::ScopedScriptedDialogs>();
  platform::UseSimBackend();
  platform::SetUsbTopology(&usb_);
  platform::SetStorageEnumeration(&usb_);
  platform::SetHidBus(&usb_);
  platform::SetDeviceEvents(&usb_);
  platform::SetNamedLockFolder(start_.folder);
  // Every identity a drive's flash takes is recorded outside the process, crash or not.
  simdrive::SetIdentityLogPath(start_.folder + kIdentityLogName);
  simdrive::SetRunListener([this](const std::string& key) { OnRun(key); });
  // A crash the operator set for the moment a drive took its identity ends the life right there.
  simdrive::SetIdentityListener([this](std::string_view key) {
    // I7 as soon as the settings reach a drive: its identity is the first of them it takes.
    std::string unconfirmed;
    int index = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const std::string& setting : unconfirmed_) unconfirmed += (unconfirmed.empty() ? "" : ", ") + setting;
      index = CurrentActionLocked();
    }
    if (!unconfirmed.empty() && On("I7")) {
      Violation("I7", index, "drive key " + std::string(key) + " took an identity on settings a damaged file left to a default (" +
                                 unconfirmed + ")");
    }
    if (const int crash = crash_at_identity_.load(); crash >= 0) {
      Report("CRASH " + std::to_string(std::max(crash, next_.load() - 1)));
      ::_exit(3);
    }
  });
  ports_ = station_sim::BuildHubTree(usb_);
  // An answer that comes first in a life is the operator's answer to what the start-up asks (the
  // box about a damaged settings file in use); without one the operator takes the box's default,
  // No. An answer the start-up did not take answers the next box.
  first_ = start_.first;
  bool answered = false;
  int startup_answer = qxui::IdNo;
  if (first_ < static_cast<int>(plan_.actions.size()) && plan_.actions[first_].kind == Kind::kAnswer) {
    answered = true;
    startup_answer = plan_.actions[first_].arg;
    // The start-up's box offers Yes, No and Cancel: an answer it does not offer (Ok, Retry ...)
    // cannot be given to it, and the operator takes its default instead.
    if (startup_answer != qxui::IdYes && startup_answer != qxui::IdNo && startup_answer != qxui::IdCancel) {
      startup_answer = qxui::IdNo;
    }
    Report("FIRED " + std::to_string(first_));
    ++first_;
  }
  (*dialogs_)->AnswerMessage(startup_answer);
  window_ = std::make_unique<TMainForm>(start_.folder);
  bool asked = false;
  bool damaged_box = false;
  std::string said;  // what the start-up's boxes said, for a violation
  for (const qxui::ScriptedDialogs::Asked& box : (*dialogs_)->Log()) {
    if (box.kind != qxui::ScriptedDialogs::Asked::kMessage) continue;
    asked = true;
    damaged_box = damaged_box || box.buttons == qxui::Buttons::YesNoCancel;
    said += (said.empty() ? "" : " | ") + box.text;
  }
  dialogs_.reset();
  dialogs_ = std::make_unique<qxui::ScopedScriptedDialogs>();
  PaceBoxes(**dialogs_);
  if (answered && !asked) (*dialogs_)->AnswerMessage(startup_answer);
  if (window_->StartupLoadFailed()) {
    if (answered && damaged_box && startup_answer == qxui::IdCancel) {
      // Cancel on the damaged-file box quits the program; the operator starts it again.
      window_.reset();
      Report("CLOSED " + std::to_string(first_ - 1));
      ::_exit(4);
    }
    if (On("I6")) {
      Violation("I6", start_.first,
                "the settings file did not load at start-up" + (said.empty() ? std::string() : " (it said: " + said + ")"));
    }
  }
  window_->show();
  station_sim::UseWholeDieMap();
  // The board's drives are disks of the volume system, which the firmware check formats.
  platform::SetVolumeSystem(&volumes_);
  // Rows of the lives before were judged there (a crash may have cut the last look short).
  for (const LogRow& row : ReadLogRows(start_.folder + "log/")) rows_judged_.insert(row.line);
  format_runner_ = std::make_unique<station_sim::SimFormatRunner>(volumes_);
  // A format that takes a while, as on a large disk: the operator's hands often come during one.
  format_runner_->SetDuration(20000);
  platform::SetFormatRunner(format_runner_.get());
  station_sim::PowerBoardOptions board;
  board.volumes = &volumes_;
  rig_ = std::make_unique<station_sim::PowerBoardRig>(usb_, ports_, StationOptions{}, board);
  rig_->SetSupplyObserver([this](int p, bool live, bool open) { OnSupply(p, live, open); });
  RestoreModel();
}

// A port of the board loses its power: no command may be open on its drive, whoever sent it (a
// run's worker, discovery, the poll, a tool window, a format run of the firmware check), as the
// drive and its bridge count them. An SSD the operator pulls out leaves its port without power
// too; that is the operator's hand, not the station's.
void Life::OnSupply(int p, bool live, bool command_open) {
  if (live) {
    // Powered by the AutoMP station, the SSD in the port is one its cycle may run once. (The
    // rig's lock is held here: mutex_, under which the rig is asked, is not taken.)
    std::lock_guard<std::mutex> lock(powered_mutex_);
    powered_ports_.insert(p);
    return;
  }
  if (!On("I3") || pulling_ == p || !command_open) return;
  int index = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    index = CurrentActionLocked();
  }
  Violation("I3", index, "board port " + std::to_string(p + 1) + " lost its power while a command was open on its drive");
}

std::set<std::string> Life::MeantBy(const Action& action) {
  std::set<std::string> meant;
  auto slot_drive = [&](int s) {
    const WORD port = g_DeviceToPortMap[s];
    auto* panel = Find<QWidget>(window_.get(), QString("DevicePanel%1").arg(s + 1));
    if (port == kUnmappedSlot || port >= kPortCount || PortDevInfo[port].dwDeviceReady == 0 || panel == nullptr ||
        !panel->isVisible()) {
      return std::string();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return IdentityAt(port);
  };
  if (action.kind == Kind::kStart) {
    for (int s = 0; s < kSlotCount; ++s) {
      if (!SlotSelected(s)) continue;
      if (const std::string drive = slot_drive(s); !drive.empty()) meant.insert(drive);
    }
  } else if (action.kind == Kind::kDoubleClick) {
    // The drive confirmed in the box is the one the operator double-clicked.
    if (const std::string drive = slot_drive(action.arg); !drive.empty()) meant.insert(drive);
  }
  return meant;
}

// A run reached a drive: an action under way meant it and has not run it yet, or the auto test
// took it as a drive that arrived and has not run since, or the AutoMP station's cycle powered it
// on for a run. Anything else is a run no action asked for, or a second run of one request.
void Life::OnRun(const std::string& drive_key) {
  std::string violation;
  std::string unconfirmed_violation;
  int index = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    index = CurrentActionLocked();
    const auto known = drive_of_key_.find(drive_key);
    const std::string drive = known != drive_of_key_.end() ? known->second : "key " + drive_key;
    bool meant = false;
    for (auto it = meant_.rbegin(); it != meant_.rend() && !meant; ++it) meant = it->second.erase(drive) != 0;
    const bool fresh = ran_since_arrival_.count(drive) == 0;
    if (!meant && plan_.config.connect_dev_num > 0 && fresh) meant = true;
    int board_port = -1;
    for (int p = 0; p < kBoardPorts; ++p) {
      if (drive == "s" + std::to_string(board_id_[p])) board_port = p;
    }
    bool powered = false;
    if (board_port >= 0) {
      std::lock_guard<std::mutex> power(powered_mutex_);
      powered = powered_ports_.erase(board_port) != 0;
    }
    if (!meant && amp_started_ && powered) meant = true;
    if (!meant) {
      std::string under;
      for (const InFlight& action : in_flight_) under += " " + std::to_string(action.index) + " " + KindName(action.kind);
      violation = "drive " + drive + " was run by no action that means it" +
                  (fresh ? std::string() : " (it has run since it was plugged in)") +
                  (amp_started_ && board_port < 0 ? std::string(" (an AutoMP run means its linked SSDs)") : std::string()) +
                  (under.empty() ? std::string(", no action under way") : ", under action(s)" + under);
    }
    ran_since_arrival_.insert(drive);
    if (!unconfirmed_.empty() && On("I7")) {
      std::string keys;
      bool serial = false;
      for (const std::string& key : unconfirmed_) {
        keys += (keys.empty() ? "" : ", ") + key;
        for (const qx::SettingsKey& row : qx::SettingsKeyTable()) {
          serial = serial || (key == std::string(row.section) + "/" + row.key && row.use == qx::IniUse::Serial);
        }
      }
      unconfirmed_violation = "drive " + drive + " was run on settings a damaged file left to a default (" + keys +
                              ")" + (serial ? ", serial-number settings among them" : ", without the operator's Yes");
    }
  }
  if (!unconfirmed_violation.empty()) Violation("I7", index, unconfirmed_violation);
  if (!violation.empty() && On("I2")) Violation("I2", index, violation);
}

// The trace tells where a run begins, which drive each worker runs and which serial number it
// sends to the drive.
void Life::OnTrace(std::string_view view) {
  thread_local int worker_port = -1;
  const std::string line(view);
  static const bool echo = std::getenv("RANDOM_OPERATOR_TRACE") != nullptr;
  if (echo) std::fprintf(stderr, "%llu %s", static_cast<unsigned long long>(platform::NowMs()), line.c_str());
  ReachExpects(line);
  const bool ui = std::this_thread::get_id() == ui_thread_;
  // Which drive each worker works on, for the views' check (I5): a worker runs the drive its run
  // began for; one swapped in as the worker starts is not run (its commands go to the path of
  // the drive that left and fail).
  if (ui && line.find("g_SelectedDevice is") != std::string::npos && line.find("- 1 - [") != std::string::npos) {
    JudgeRows(std::max(0, next_.load() - 1));
    std::lock_guard<std::mutex> lock(mutex_);
    for (int p = 1; p < kPortCount; ++p) started_for_[p] = IdentityAt(p);
    run_seen_ = RunSeen{started_for_, failing_, false, SettingsWholeBefore(next_)};
    for (InFlight& action : in_flight_) action.run_inside = true;
    if (final_stop_) final_stop_->run_inside = true;
    return;
  }
  int port = 0;
  if (line.find("]AP_INIState_Thread.SerialNum is") != std::string::npos &&
      std::sscanf(line.c_str(), "######### - [%d]", &port) == 1) {
    worker_port = port;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto began = started_for_.find(port);
    reached_.insert(began != started_for_.end() && !began->second.empty() ? began->second : IdentityAt(port));
    return;
  }
  // A scan reads the sorting results the drive keeps: they are its own. A scan whose diagnostic
  // firmware does not load has reached the drive too (its slot shows the command failure).
  if (const auto at = line.find("Get Sort result , Port("); at != std::string::npos) {
    const int port = std::atoi(line.c_str() + at + std::strlen("Get Sort result , Port("));
    std::lock_guard<std::mutex> lock(mutex_);
    reached_.insert(IdentityAt(port));
    return;
  }
  if (line.find("]Load GDP fail!") != std::string::npos &&
      std::sscanf(line.c_str(), "######### - [%d]", &port) == 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    reached_.insert(IdentityAt(port));
    return;
  }
  static const std::string kMeant = "load SN = ";
  if (const auto at = line.find(kMeant); at != std::string::npos && worker_port > 0) {
    std::string serial = line.substr(at + kMeant.size());
    while (!serial.empty() && (serial.back() == '\n' || serial.back() == '\r' || serial.back() == ' ')) serial.pop_back();
    std::lock_guard<std::mutex> lock(mutex_);
    serial_meant_.insert({IdentityAt(worker_port), serial});
    return;
  }
  static const std::string kDownload = "VP_PROC_DownloadProgram - pPortDevInfo->sBurnedSerialNum is ";
  const auto at = line.find(kDownload);
  if (at != std::string::npos && worker_port > 0) {
    std::string serial = line.substr(at + kDownload.size());
    while (!serial.empty() && (serial.back() == '\n' || serial.back() == '\r' || serial.back() == ' ')) serial.pop_back();
    if (serial.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      serial_owner_[serial] = IdentityAt(worker_port);
    }
    if (const int crash = crash_at_download_.load(); crash >= 0) {
      Report("CRASH " + std::to_string(std::max(crash, next_.load() - 1)));
      ::_exit(3);
    }
  }
}

void Life::ReachExpects(const std::string& line) {
  for (std::size_t i = 0; i < plan_.expects.size(); ++i) {
    if (line.find(plan_.expects[i]) == std::string::npos) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!expects_reached_.insert(i).second) continue;
    }
    Report("REACHED " + std::to_string(i));
  }
}

void Life::StartSecondStation(int index) {
  // The action returns as the program is started: the second station meets this one wherever
  // its own start takes it, and its report comes on a thread of its own.
  SecondStation::Hooks hooks;
  // Its drives are the shift's drives too: their identities count against every other drive's.
  hooks.drive = [this](const std::string& drive, const std::string& key) { KnowDrive(drive, key); };
  // It works on the folder another station holds: no drive of it may run.
  hooks.run = [this, index](const std::string& key) {
    if (!On("I2")) return;
    std::string drive;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto known = drive_of_key_.find(key);
      drive = known != drive_of_key_.end() ? known->second : "key " + key;
    }
    Violation("I2", index,
              "drive " + drive + " was run by a second station started on the tool folder while this station works "
              "on it (action " + std::to_string(index) + ")");
  };
  hooks.said = [this](const std::string& text) {
    static const bool echo = std::getenv("RANDOM_OPERATOR_TRACE") != nullptr;
    if (echo) std::fprintf(stderr, "[second station] box: %s\n", text.c_str());
    ReachExpects(text);
  };
  hooks.failed = [this, index](const std::string& text) {
    if (On("I4")) Violation("I4", index, text + " (action " + std::to_string(index) + ")");
  };
  auto station = std::make_unique<SecondStation>();
  std::string why;
  if (!station->Start(start_.folder, "x" + std::to_string(index + 1), std::move(hooks), why)) {
    Violation("I4", index, "the second station cannot be started: " + why);
  }
  second_stations_.push_back(std::move(station));
}

bool Life::SecondStationOpen() const {
  for (const auto& station : second_stations_) {
    if (station->Open()) return true;
  }
  return false;
}

std::uint64_t Life::BoundOf(const InFlight& action) const {
  std::uint64_t bound = kOwnWorkMs + kCommandTimeoutMs;
  bound += static_cast<std::uint64_t>(std::max(0, boxes_shown_.load() - action.boxes_before)) * kBoxShownMs;
  // A STOP has its own work and one command's time-out, however long the drives stall: a drive
  // command that does not come back is given up after the time-out, never waited out.
  // (A run that began under it, as under any action, is waited for within its time-out.) The
  // final STOP is no action of the plan: its bound is the station's way back to idle, the drives'
  // stalls counted (a discovery waits for a stalled drive's answers).
  const bool planned = action.index < static_cast<int>(plan_.actions.size());
  if (planned && (action.kind == Kind::kStop || action.kind == Kind::kAmpStop)) {
    if (action.run_inside) bound += action.run_timeout_ms;
    if (action.stop_clicked || action.kind == Kind::kStop) return bound;
    // Before its click the operator waits for the moment, up to a minute, then (at a stall's end)
    // up to half a command time-out more.
    return bound + kStopWaitMs + kCommandTimeoutMs / 2;
  }
  const std::uint64_t stalls_end = stalls_end_.load();
  if (stalls_end > action.started_ms) bound += stalls_end - action.started_ms;
  if (WaitsForRun(action.kind) || action.run_inside) bound += action.run_timeout_ms;
  // A crash at the next serial number's download waits up to half a minute for it, an AutoMP
  // STOP for its moment up to a minute.
  if (action.kind == Kind::kCrash) bound += kCrashWaitMs;
  if (action.kind == Kind::kAmpPort && action.index < static_cast<int>(plan_.actions.size()) &&
      plan_.actions[action.index].arg2 == 1) {
    bound += kPortWaitMs + kReadPauseMs;
  }
  return bound;
}

std::uint64_t Life::OwnTimeOf(std::size_t at, std::uint64_t now) const {
  const InFlight& action = in_flight_[at];
  std::uint64_t own = now - action.started_ms;
  own -= std::min(own, action.nested_ms);
  if (at + 1 < in_flight_.size()) own -= std::min(own, now - in_flight_[at + 1].started_ms);
  return own;
}

// Always on, also with I4 switched off (that leaves out the final idle check only): an action
// that never returns would hang the program.
void Life::Watchdog() {
  // No action can be late sooner than this: an action's own time grows at most as fast as station
  // time, and an action fired later has a bound of at least its own work and a command's time-out.
  std::uint64_t next_look = platform::NowMs() + 2000;
  for (;;) {
    platform::SleepUntilMs(next_look, false);
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t now = platform::NowMs();
    const auto real_now = std::chrono::steady_clock::now();
    std::uint64_t first_late = kOwnWorkMs + kCommandTimeoutMs;
    for (std::size_t at = 0; at < in_flight_.size(); ++at) {
      const InFlight& action = in_flight_[at];
      const std::uint64_t bound = BoundOf(action);
      const std::uint64_t own = OwnTimeOf(at, now);
      if (own <= bound) first_late = std::min(first_late, bound - own);
      const bool late = own > bound;
      const bool stuck = real_now - action.started_real > kRealBound;
      if (!late && !stuck) continue;
      std::ostringstream text;
      text << "action " << action.index << " (" << KindName(action.kind) << ") did not return within "
           << (late ? std::to_string(bound / 1000) + " s of station time" : "the real-time bound")
           << (window_going_ ? std::string("; the station's window is closing (its exit path)")
                             : std::string("; the station is ") + station::ActivityName(window_->State().Outer()));
      // The report is all that is left to do: the station hangs.
      std::lock_guard<std::mutex> report(report_mutex_);
      const std::string line = "VIOLATION I4 " + std::to_string(action.index) + " " + text.str() + "\n";
      [[maybe_unused]] const ssize_t wrote = ::write(start_.report_fd, line.data(), line.size());
      ::_exit(1);
    }
    next_look = now + first_late + 1;
  }
}

// The operator's hands keep the station's time: the schedule sleeps on the station clock until
// the next action is due, and the clock passes that moment only while every other thread waits
// (the stepped clock's rule for deadlines). The schedule then holds the clock where it is until
// the window's thread has taken the action, so that the action always meets the
// station in the same settled state, however fast the machine ran the work before it.
void Life::Schedule() {
  const int end = static_cast<int>(plan_.actions.size());
  for (int index = first_; index < end; ++index) {
    // The clock stays at the moment the action is due until the window's thread has taken it
    // (while that thread sleeps on the clock itself, in a delay of the station's that pumps the
    // events, the hold holds nothing), at most a while of real time (the window's thread is held
    // up in a loop of its own).
    const platform::ClockHold hold = platform::SleepUntilMsAndHold(due_ms_, false);
    platform::PassClockHold(hold, ui_clock_thread_);
    // Posted to the application, which outlives the window (the window's thread deletes it at a
    // close meanwhile): the pointer is the window's thread's alone.
    QMetaObject::invokeMethod(qApp, [this, index] { TakeAction(index); }, Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(taken_mutex_);
    const auto taken = [&] { return taken_ > index; };
    const bool in_time = taken_changed_.wait_for(lock, kHoldRealBound, taken);
    platform::ReleaseClockHold(hold);
    if (!in_time) taken_changed_.wait(lock, taken);
    if (index + 1 < end) due_ms_ = taken_at_ + plan_.actions[index + 1].gap_ms;
  }
}

void Life::TakeAction(int index) {
  next_ = index + 1;
  {
    std::lock_guard<std::mutex> lock(taken_mutex_);
    taken_at_ = platform::NowMs();
    taken_ = index + 1;
  }
  taken_changed_.notify_all();
  // Due while the window's exit path runs an event loop: the action belongs to the next life.
  if (window_going_) return;
  Fire(index);
}

void Life::OnTick() {
  // The window's exit path may run an event loop (a box it shows): the looks end with the window.
  if (window_going_) return;
  // The next look is a timer of its own, so that it also fires in a loop an action runs.
  QTimer::singleShot(1, window_.get(), [this] { OnTick(); });
  if (next_ < static_cast<int>(plan_.actions.size())) {
    // How long the station has been idle with nothing left to do, for the views' check at the
    // next action.
    bool pending = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending = !in_flight_.empty();
    }
    if (pending || !window_->State().Idle() || window_->ScanTimer()->isActive()) {
      settled_since_.reset();
    } else if (!settled_since_) {
      settled_since_ = platform::NowMs();
    }
    return;
  }
  Finish();
}

void Life::EndClosed(int last) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    window_going_ = true;
  }
  window_.reset();  // the exit path: the settings are saved
  {
    // The close has returned: what is left is the program's own end, no time of the station's
    // (a sanitizer's exit sleeps a while, and the watchdog would find the close late).
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_.clear();
  }
  for (const auto& [key, value] : unsaved_) Report("SET " + key + " " + value);
  Report("CLOSED " + std::to_string(last));
  ::_exit(4);
}

void Life::EndIfClosed(int last) {
  if (window_->isVisible()) return;
  // The main window closed since the last look: a close the operator asked for was carried out
  // after the box's Yes, once the AutoMP station had stopped. The program ends with its window,
  // so nothing after it may be done in it: clicks on a window that is gone are no one's hands.
  // (A kept replay may name this moment as its window.)
  ReachExpects("the main window closed after its close action");
  EndClosed(last);
}

void Life::Fire(int index) {
  EndIfClosed(index - 1);
  const Action& action = plan_.actions[index];
  // I5 at every settled idle moment, as at the shift's end: the station idle for a while, its
  // discovery and panel refresh through.
  if (settled_since_ && platform::NowMs() - *settled_since_ >= kSettledMs) {
    if (On("I5")) {
      CheckSlotViews();
      CheckSlotResults();
    }
    CheckFiles(index);
  }
  // Settling starts again after this action: the looks between actions sample the station now and
  // then, and may miss a short discovery or the timer before it, so an idle moment seen before a
  // drive was plugged or swapped must not count as settled after it.
  settled_since_.reset();
  {
    const std::set<std::string> meant = MeantBy(action);
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_.push_back({index, action.kind, platform::NowMs(), std::chrono::steady_clock::now(), boxes_shown_.load(),
                          RunTimeoutMs()});
    if (action.kind == Kind::kStart || action.kind == Kind::kDoubleClick) meant_[index] = meant;
    if (action.kind == Kind::kAmpStart && Amp() != nullptr) amp_started_ = true;
  }
  Report("FIRED " + std::to_string(index));
  MarkTroubled(action);
  switch (action.kind) {
    // Actions that end the station's work, or may (a close; with the AutoMP window open its own
    // buttons and a clear of the files): a drive they end reads S00. (The AutoMP STOP comes at
    // its click.)
    case Kind::kStop:
    case Kind::kClose: StopCame(index); break;
    case Kind::kAmpClose:
    case Kind::kAmpFunction:
    case Kind::kAmpPort:
    case Kind::kClearLog:
    case Kind::kResetYield:
      if (Amp() != nullptr) StopCame(index);
      break;
    default: break;
  }
  Do(index, action);
  static const bool durations = std::getenv("RANDOM_OPERATOR_DURATIONS") != nullptr;
  if (durations) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t at = 0; at < in_flight_.size(); ++at) {
      if (in_flight_[at].index != index) continue;
      std::fprintf(stderr, "DUR %s %llu %llu\n", KindName(in_flight_[at].kind),
                   static_cast<unsigned long long>(OwnTimeOf(at, platform::NowMs())),
                   static_cast<unsigned long long>(BoundOf(in_flight_[at])));
    }
  }
  if (action.kind == Kind::kResetYield || action.kind == Kind::kClearLog) {
    yield_base_due_ = true;
    Report("YIELDDUE");
    TakeYieldBase();
  }
  CheckIdentities(index);
  std::lock_guard<std::mutex> lock(mutex_);
  meant_.erase(index);
  for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
    if (it->index != index) continue;
    // The actions it was fired inside spent that time on it.
    const std::uint64_t took = platform::NowMs() - it->started_ms;
    for (auto outer = in_flight_.begin(); outer != it; ++outer) outer->nested_ms += took;
    in_flight_.erase(it);
    last_return_ms_ = platform::NowMs();
    break;
  }
}

void Life::Do(int index, const Action& a) {
  qxui::ScriptedDialogs& dialogs = **dialogs_;
  TMainForm* w = window_.get();
  switch (a.kind) {
    case Kind::kStart: Click(w, "ExecuteButton"); break;
    case Kind::kStop: Click(w, "StopSpeedButton"); break;
    case Kind::kDoubleClick:
      if (auto* panel = Find<QWidget>(w, QString("DevicePanel%1").arg(a.arg + 1))) {
        QTest::mouseDClick(panel, Qt::LeftButton);
      }
      break;
    case Kind::kSavePort: Click(w, "SavePortButton"); break;
    case Kind::kRefresh: Click(w, "RefreshButton"); break;
    case Kind::kMapping: Click(w, "SequenceSpeedButton"); break;
    case Kind::kResetYield: Click(w, "ResetYieldButton"); break;
    case Kind::kClearLog:
      if (auto* item = Find<QAction>(w, "ClearLogFiles")) item->trigger();
      break;
    case Kind::kLock: Click(w, "LockSpeedButton"); break;
    case Kind::kLoadIni: {
      const std::string whole = start_.folder + "DORORU.ini";
      std::string path = whole;
      if (a.arg == 1 || a.arg == 3) {
        std::ifstream in(whole, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        path = start_.folder + "damaged.ini";
        // Cut in the middle of a line, or (arg 3) whole but without the serial-number settings
        // (the serial numbers, their mask and length, the OUI and EUI-64): their defaults alone
        // would reach the drives.
        std::string kept = text.substr(0, text.size() / 2);
        if (a.arg == 3) {
          kept.clear();
          std::istringstream lines(text);
          std::string section;
          for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line[0] == '[') section = line.substr(1, line.find(']') - 1);
            const std::string key = section + "/" + line.substr(0, line.find('='));
            bool serial = false;
            for (const qx::SettingsKey& row : qx::SettingsKeyTable()) {
              serial = serial || (row.use == qx::IniUse::Serial && key == std::string(row.section) + "/" + row.key);
            }
            if (!serial) kept += line + "\n";
          }
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << kept << "\r\n[Setting\r\nTimeOut=abc\r\n";
        // What the operator knows of the file it loads: the keys it cut off or spoilt may take
        // other values from now on; every other keeps its value.
        std::set<std::string> whole_keys;
        std::set<std::string> kept_keys;
        auto keys_of = [](const std::string& ini, std::set<std::string>& keys, bool whole_lines) {
          std::istringstream in(ini);
          std::string section;
          for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (in.eof() && !whole_lines) break;  // the last line, cut in the middle
            if (!line.empty() && line[0] == '[') {
              section = line.substr(1, line.find(']') == std::string::npos ? std::string::npos : line.find(']') - 1);
            } else if (const auto equals = line.find('='); equals != std::string::npos && line[0] != ';') {
              keys.insert(section + "/" + line.substr(0, equals));
            }
          }
        };
        keys_of(text, whole_keys, true);
        keys_of(kept, kept_keys, a.arg == 3);
        for (const std::string& key : whole_keys) {
          if (kept_keys.count(key) == 0) {
            settings_.cut.insert(key);
            Report("CUT " + key);
          }
        }
        settings_.cut.insert("Setting/TimeOut");
        Report("CUT Setting/TimeOut");
        // Of them, the settings that reach a drive: in use once the load completes.
        std::set<std::string> unconfirmed;
        for (const qx::SettingsKey& row : qx::SettingsKeyTable()) {
          const std::string key = std::string(row.section) + "/" + row.key;
          if (row.read && row.use != qx::IniUse::Window && (whole_keys.count(key) != 0 || key == "Setting/TimeOut") &&
              kept_keys.count(key) == 0) {
            unconfirmed.insert(key);
          }
        }
        loading_damaged_ = unconfirmed;
      } else if (a.arg == 2) {
        path = start_.folder + "no_such_settings.ini";
      }
      dialogs.AnswerFile(path);
      Click(w, "LoadINIButton");
      loading_damaged_.reset();
      // A whole file loaded leaves no default in use. (Where the station refused the load, or
      // the file turned out damaged, the operator no longer knows: it expects nothing.)
      if (a.arg == 0) {
        bool any = false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          any = !unconfirmed_.empty();
        }
        if (any) SetUnconfirmed({});
      }
      // The window shows the file's settings again, and what the operator set and did not save
      // is dropped. But a load the station refuses (a damaged or missing file, or a busy
      // station) leaves it its own settings, the operator's unsaved edits among them, for its
      // next save: such a key holds either value from then on, so the operator no longer knows it.
      for (const auto& entry : unsaved_) {
        settings_.set.erase(entry.first);
        Report("UNSET " + entry.first);
      }
      unsaved_.clear();
      break;
    }
    case Kind::kEditSerial:
      switch (a.arg) {
        case 0:
          if (auto* edit = Find<TLabeledEdit>(w, "SerialNumberLabeledEdit")) {
            // Further on than any serial number given so far: a valid start.
            QString text = edit->text();
            int digits = 0;
            while (digits < text.size() && text[text.size() - 1 - digits].isDigit()) ++digits;
            if (digits > 0) {
              const qlonglong number = text.right(digits).toLongLong() + 500 + a.arg2 % 500;
              text = text.left(text.size() - digits) + QString::number(number).rightJustified(digits, '0').right(digits);
              edit->setText(text);
            }
          }
          break;
        case 1: {
          // A counter the mask does not fit, or one with blanks or the mask's own pattern characters.
          static const char* const kCounters[] = {"ZZ?", "ZT 2412A000001", "ZT%2412#00001", " 000000000001 "};
          if (auto* edit = Find<TLabeledEdit>(w, "SerialNumberLabeledEdit")) edit->setText(kCounters[a.arg2 % 4]);
          break;
        }
        case 2: {
          static const char* const kMasks[] = {"%%#", "%%%%%%% ############", "##%%%%% #####%######", "  ####"};
          if (auto* edit = Find<TLabeledEdit>(w, "SerialNumMaskStringEdit")) edit->setText(kMasks[a.arg2 % 4]);
          break;
        }
        case 3:
          if (auto* combo = Find<QComboBox>(w, "SNInputComboBox")) {
            if (combo->count() > 0) combo->setCurrentIndex(static_cast<int>(a.gap_ms) % combo->count());
          }
          break;
        case 4:
          if (auto* box = Find<QCheckBox>(w, "MaxSNCheckBox")) box->click();
          break;
        case kEditSerialLength: EditSerialLength(index); break;
        case kEditSerialBack:
          if (auto* edit = Find<TLabeledEdit>(w, "SerialNumberLabeledEdit")) {
            // Back behind serial numbers that may have been given already.
            QString text = edit->text();
            int digits = 0;
            while (digits < text.size() && text[text.size() - 1 - digits].isDigit()) ++digits;
            if (digits > 0) {
              const qlonglong number = std::max(0LL, text.right(digits).toLongLong() - 1 - a.arg2 % 5);
              text = text.left(text.size() - digits) + QString::number(number).rightJustified(digits, '0').right(digits);
              edit->setText(text);
            }
          }
          break;
        default:
          if (auto* edit = Find<QLineEdit>(w, "MaxSNEdit")) edit->setText("x9");
          break;
      }
      break;
    case Kind::kPlug:
      if (!direct_[a.arg]) PlugDirect(a.arg, index + 1);
      break;
    case Kind::kUnplug: UnplugDirect(a.arg); break;
    case Kind::kSwap:
      if (direct_[a.arg]) {
        // arg2 1: the new drive's bridge reports the same USB serial as the one that left, so only
        // the removal tells the station that another drive is there.
        const int left = direct_id_[a.arg];
        UnplugDirect(a.arg);
        PlugDirect(a.arg, index + 1, a.arg2 == 1 ? left : 0);
      }
      break;
    case Kind::kStall:
      if (auto* drive = DirectDrive(a.arg)) {
        drive->faults->StallFrom(drive->faults->Commands() + 1, platform::NowMs() + a.arg2);
        StallsUntil(platform::NowMs() + a.arg2);
      }
      break;
    case Kind::kHang:
      if (auto* drive = DirectDrive(a.arg)) drive->faults->NeverFinish(simdrive::Opcode(0x02));
      break;
    case Kind::kFailStep:
      if (auto* drive = DirectDrive(a.arg)) {
        drive->faults->RewriteReply(simdrive::Opcode(0x21, {{3, 3}}),
                                    [](const simdrive::CommandBlock&, std::span<std::uint8_t> data) { data[0] = 0; });
      }
      break;
    case Kind::kNotADrive: {
      const auto& port = ports_[kMouseHub];
      if (mouse_in_) {
        usb_.Unplug(port.hub, port.port);
      } else {
        platform::sim::SimUsbDevice mouse;
        mouse.instance_id = "USB\\VID_046D&PID_C077\\7";
        usb_.Plug(port.hub, port.port, mouse);
      }
      mouse_in_ = !mouse_in_;
      break;
    }
    case Kind::kAnswer: dialogs.AnswerMessage(a.arg); break;
    case Kind::kWait: break;
    case Kind::kCrash: {
      if (a.arg2 > 0) {
        // At a moment of the station clock: the actions fired meanwhile stay done, and the next
        // life starts after the last of them.
        const std::uint64_t deadline = platform::NowMs() + static_cast<std::uint64_t>(a.arg2);
        std::thread([this, deadline] {
          platform::SleepUntilMs(deadline, false);
          Report("CRASH " + std::to_string(std::max(0, next_.load() - 1)));
          ::_exit(3);
        }).detach();
        break;
      }
      // In the middle of the work: as soon as a serial number goes to a drive (arg 1: as soon as
      // a drive has taken its identity into its flash), within half a minute of station time;
      // at once when nothing runs.
      // The worker that sends the serial number ends the life right there (see OnTrace), at
      // the same point of its work on every play.
      (a.arg != 0 ? crash_at_identity_ : crash_at_download_) = index;
      // arg 2: the operator's hands go on meanwhile, and a run they start is caught at its first
      // identity; the actions fired meanwhile stay done (their clicks may have changed the
      // files), so the next life starts after the last of them.
      LoopFor(kCrashWaitMs, [&] { return a.arg != 2 && !w->Running(); });
      Report("CRASH " + std::to_string(std::max(index, next_.load() - 1)));
      ::_exit(3);
    }
    case Kind::kClose:
      w->close();
      // A close the station carries out later (once the AutoMP station has stopped) ends the
      // program then: the next action or the shift's end finds the window gone (EndIfClosed).
      if (!w->isVisible()) EndClosed(index);
      break;
    case Kind::kAmpOpen:
      if (auto* item = Find<QAction>(w, "AutoMP1")) item->trigger();
      if (TAutoMPForm* form = Amp()) {
        form->findChild<TRadioGroup*>("AutoMPFunctionGroup")->SetItemIndex(a.arg == 2 ? 1 : 0);
        form->findChild<TRadioGroup*>("AutoMPLoaderModeGroup")->SetItemIndex(0);
        form->findChild<TRadioGroup*>("AutoMpModeGroup")->SetItemIndex(0);
        form->findChild<QCheckBox*>("CheckFWBox")->setChecked(a.arg == 1);
      }
      break;
    case Kind::kAmpStart: Click(Amp(), "START"); break;
    case Kind::kAmpStop:
      // At a moment of the station's work, as the drives and the format runs tell it: STOP while
      // the firmware check formats, while a stalled SSD holds a command, or within a request of
      // an SSD on a slow link.
      // The final STOP, pressed in the wait once the shift's last action was fired, takes its place.
      if (a.arg == 4) {
        if (Amp() != nullptr && final_stage_ == 0) StopWithinSlowRequest(index);
        break;
      }
      if (a.arg != 0 && Amp() != nullptr) LoopFor(kStopWaitMs, [&] { return final_stage_ != 0 || StopMoment(a.arg); });
      if (a.arg == 3 && final_stage_ == 0 && stall_ends_ > platform::NowMs() + 500) {
        LoopFor(stall_ends_ - platform::NowMs() - 500);
      }
      if (final_stage_ == 0) ClickStop(Amp(), index);
      break;
    case Kind::kAmpPort:
      if (a.arg2 == 1 && Amp() != nullptr) {
        // A while after a read of the SSD by whoever reads it now and then (the sorting status
        // poll), shortly before its next read: that read stalls, and the board works slowly on
        // the loader command the button sends before the power change, so that the read is
        // under way when the power change comes.
        PortReads reads;
        LoopFor(kPortWaitMs, [&] { return final_stage_ != 0 || ReadNowAndThen(a.arg, reads); });
        if (final_stage_ == 0) LoopFor(kReadPauseMs);
        if (auto* drive = rig_->StationDriveAt(a.arg); drive != nullptr && final_stage_ == 0) {
          drive->faults->StallFrom(drive->faults->Commands() + 1, platform::NowMs() + kPortStallMs);
          StallsUntil(platform::NowMs() + kPortStallMs);
          ssd_stalled_until_[a.arg] = platform::NowMs() + kPortStallMs;
        }
        rig_->Board().SetDelay(station::kBoardCleanLoader, kSlowLoaderMs);
        rig_->Board().SetDelay(station::kBoardBootLoader, kSlowLoaderMs);
      }
      if (final_stage_ == 0) Click(Amp(), QString("Dev_BT%1").arg(a.arg + 1));
      break;
    case Kind::kAmpFunction:
      if (TAutoMPForm* form = Amp()) {
        form->findChild<TRadioGroup*>("AutoMpModeGroup")->SetItemIndex(a.arg == 2 ? 1 : 0);
        form->findChild<QCheckBox*>("CheckFWBox")->setChecked(a.arg == 1);
      }
      break;
    case Kind::kAmpClose:
      if (TAutoMPForm* form = Amp()) form->close();
      break;
    case Kind::kSsdInsert:
      if (!rig_->DriveAt(a.arg)) InsertSsd(a.arg, index + 1);
      break;
    case Kind::kSsdRemove:
      pulling_ = a.arg;
      rig_->RemoveSsd(a.arg);
      pulling_ = -1;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        board_id_[a.arg] = 0;
      }
      break;
    case Kind::kSsdStall:
      if (auto* drive = rig_->StationDriveAt(a.arg)) {
        drive->faults->StallFrom(drive->faults->Commands() + 1, platform::NowMs() + a.arg2);
        StallsUntil(platform::NowMs() + a.arg2);
        ssd_stalled_until_[a.arg] = platform::NowMs() + a.arg2;
      }
      break;
    case Kind::kSsdSlow:
      if (auto* drive = rig_->StationDriveAt(a.arg)) {
        const std::uint64_t end = platform::NowMs() + a.arg2;
        drive->drive->SetAnswerDelayMs(kSlowAnswerMs, end);
        StallsUntil(end + kSlowAnswerMs);
        ssd_stalled_until_[a.arg] = end;
        ssd_slow_until_[a.arg] = end;
      }
      break;
    case Kind::kBoardMute:
      for (int command = 1; command <= 10; ++command) {
        rig_->Board().SetFault(command, a.arg == 1 ? simdrive::SimPowerBoard::Fault::kNoReply
                                                   : simdrive::SimPowerBoard::Fault::kNone);
      }
      break;
    case Kind::kCft:
    case Kind::kDeviceInfo:
    case Kind::kSortResult:
    case Kind::kLunSelect:
    case Kind::kAbout: OpenTool(a); break;
    case Kind::kSecondStation: StartSecondStation(index); break;
  }
}

bool Life::ReadNowAndThen(int p, PortReads& reads) {
  auto* station_drive = rig_->StationDriveAt(p);
  if (station_drive == nullptr) return false;
  const std::uint64_t now = platform::NowMs();
  const int commands = station_drive->faults->Commands();
  if (!reads.commands) {
    reads.commands = commands;
    reads.since = now;
    return false;
  }
  if (commands != *reads.commands) {
    if (now - reads.since >= kReadPauseMs) ++reads.after_pause;
    reads.commands = commands;
    reads.since = now;
  }
  return reads.after_pause >= 2 && !station_drive->drive->CommandUnderWay();
}

bool Life::StopMoment(int moment) {
  if (moment == 1) return format_runner_->RunsUnderWay();
  if (moment == 3) {
    // A stalled SSD has a command open: its stall's end is the moment, once the command comes
    // back by it rather than by the host's time-out.
    const std::uint64_t now = platform::NowMs();
    for (int p = 0; p < kBoardPorts; ++p) {
      auto* station_drive = rig_->StationDriveAt(p);
      if (ssd_stalled_until_[p] <= now || ssd_stalled_until_[p] > now + kCommandTimeoutMs / 2 ||
          station_drive == nullptr || !station_drive->drive->CommandUnderWay()) {
        continue;
      }
      stall_ends_ = ssd_stalled_until_[p];
      return true;
    }
    return false;
  }
  // A stalled SSD holds a command: one command open for a second of station time (a command the
  // drive answers at once takes none), whoever sent it.
  const std::uint64_t now = platform::NowMs();
  for (int p = 0; p < kBoardPorts; ++p) {
    auto* station_drive = rig_->StationDriveAt(p);
    if (ssd_stalled_until_[p] <= now || station_drive == nullptr || !station_drive->drive->CommandUnderWay()) {
      held_since_[p].reset();
      continue;
    }
    const int commands = station_drive->faults->Commands();
    if (!held_since_[p] || held_since_[p]->first != commands) held_since_[p] = std::make_pair(commands, now);
    if (now - held_since_[p]->second >= 1000) return true;
  }
  return false;
}

// The SSDs on a slow link are watched from a thread of their own on the station clock, not from
// the window's loop: the window's thread spends the linking and the run's start in loops of the
// station's own (a discovery it waits for while it pumps the events), where a look between its
// events would miss them all. The moment: a request has been open on the SSD for half the time the
// SSD takes to answer one, while the firmware's count of commands stands, once that count has
// moved since the watch began (the SSD takes vendor commands, each tunnelled in phases): the
// request after one comes in is the first phase of the next. The clock then stays there until the
// window's thread, in whatever loop it runs, has clicked STOP.
void Life::StopWithinSlowRequest(int index) {
  struct Watched {
    int port;
    std::shared_ptr<simdrive::SimDrive> drive;
    std::shared_ptr<simdrive::FaultLayer> faults;
    std::optional<int> first;                       // the firmware's count as the watch began
    std::optional<std::pair<int, std::uint64_t>> held;  // the count while a request was seen open, since when
  };
  struct Watch {
    std::mutex mutex;
    std::condition_variable taken_changed;
    bool taken = false;    // under mutex: the window's thread took the click
    bool clicked = false;  // window's thread only
    std::atomic<bool> over{false};
  };
  const std::uint64_t now = platform::NowMs();
  std::vector<Watched> watched;
  for (int p = 0; p < kBoardPorts; ++p) {
    if (ssd_slow_until_[p] <= now) continue;
    if (auto* drive = rig_->StationDriveAt(p)) watched.push_back({p, drive->drive, drive->faults, {}, {}});
  }
  auto watch = std::make_shared<Watch>();
  const std::uint64_t deadline = now + kStopWaitMs;
  if (!watched.empty()) {
    std::thread([this, watch, watched = std::move(watched), deadline, index]() mutable {
      constexpr std::uint64_t kLookMs = kSlowAnswerMs / 8;
      for (std::uint64_t look = platform::NowMs() + kLookMs; look < deadline && !watch->over; look += kLookMs) {
        const platform::ClockHold hold = platform::SleepUntilMsAndHold(look, false);
        bool moment = false;
        for (Watched& w : watched) {
          const int commands = w.faults->Commands();
          if (!w.first) w.first = commands;
          if (!w.drive->CommandUnderWay()) {
            w.held.reset();
            continue;
          }
          if (!w.held || w.held->first != commands) w.held = std::make_pair(commands, look);
          moment = moment || (commands != *w.first && look - w.held->second >= kSlowAnswerMs / 2);
        }
        if (!moment || watch->over) {
          platform::ReleaseClockHold(hold);
          continue;
        }
        platform::PassClockHold(hold, ui_clock_thread_);
        QMetaObject::invokeMethod(
            qApp,
            [this, watch, index] {
              if (!watch->over && !window_going_ && final_stage_ == 0) {
                watch->clicked = true;
                ClickStop(Amp(), index);
              }
              std::lock_guard<std::mutex> lock(watch->mutex);
              watch->taken = true;
              watch->taken_changed.notify_all();
            },
            Qt::QueuedConnection);
        std::unique_lock<std::mutex> lock(watch->mutex);
        watch->taken_changed.wait_for(lock, kHoldRealBound, [&] { return watch->taken; });
        platform::ReleaseClockHold(hold);
        return;
      }
    }).detach();
  }
  LoopFor(deadline - now, [&] {
    std::lock_guard<std::mutex> lock(watch->mutex);
    return watch->taken || final_stage_ != 0;
  });
  watch->over = true;
  if (!watch->clicked && final_stage_ == 0) ClickStop(Amp(), index);
}

void Life::ClickStop(QObject* parent, int index) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (InFlight& action : in_flight_) {
      if (action.index != index) continue;
      action.stop_clicked = true;
      action.started_ms = platform::NowMs();
      action.boxes_before = boxes_shown_.load();
      action.nested_ms = 0;
    }
  }
  StopCame(index);
  Click(parent, "STOP");
}

// The serial number one digit shorter (a leading zero dropped) or longer (one added), its mask and
// the SN length with it, from a counter further on than any serial number given so far: the
// settings stay consistent, so that START runs on them. The SN length is kept only in the settings
// file: the operator expects the station's exit to save it.
void Life::EditSerialLength(int index) {
  TMainForm* w = window_.get();
  auto* length = Find<QSpinBox>(w, "SNLengthSpinEdit");
  auto* mask = Find<TLabeledEdit>(w, "SerialNumMaskStringEdit");
  auto* counter = Find<TLabeledEdit>(w, "SerialNumberLabeledEdit");
  if (length == nullptr || mask == nullptr || counter == nullptr || !length->isEnabled() || !mask->isEnabled() ||
      !counter->isEnabled()) {
    return;
  }
  QString text = counter->text();
  int digits = 0;
  while (digits < text.size() && text[text.size() - 1 - digits].isDigit()) ++digits;
  if (digits == 0) return;
  const qlonglong number = text.right(digits).toLongLong() + 500 + plan_.actions[index].gap_ms % 500;
  text = text.left(text.size() - digits) + QString::number(number).rightJustified(digits, '0').right(digits);
  if (text.startsWith('0') && text.size() > length->minimum()) {
    text.remove(0, 1);
  } else if (text.size() < length->maximum()) {
    text.prepend('0');
  } else {
    return;
  }
  mask->setText(QString(text.size(), '#'));
  counter->setText(text);
  length->setValue(static_cast<int>(text.size()));
  if (length->value() != text.size()) return;
  // A settings file loaded damaged or missing may stay the one the station saves to: the length
  // the settings file holds from now on is then not the operator's to know, neither this one nor
  // one it set before.
  for (int i = 0; i < index; ++i) {
    if (plan_.actions[i].kind == Kind::kLoadIni && plan_.actions[i].arg != 0) {
      unsaved_.erase("DeviceSetting/SNLength");
      Report("UNSET DeviceSetting/SNLength");
      return;
    }
  }
  unsaved_["DeviceSetting/SNLength"] = std::to_string(text.size());
}

void Life::OpenTool(const Action& a) {
  TMainForm* w = window_.get();
  const int commands = std::max(1, ToolCommands(a.kind));
  const int answer_pick = a.arg2 / 10;
  tool_ = ToolPlay{a.kind, a.arg2 % commands,
                   answer_pick >= 1 && answer_pick <= 4 ? kToolAnswers[answer_pick - 1] : 0};
  // Any window the dialog layer shows next takes this script: one that is not the tool's (or a
  // script left over from a button the station refused) is rejected, as unscripted.
  (**dialogs_).AnswerModal([this](QDialog* window) { return PlayTool(window); });
  const QString slot = QString::number(a.arg + 1);
  switch (a.kind) {
    case Kind::kCft: Click(w, "CFTButton" + slot); break;
    case Kind::kDeviceInfo: Click(w, "DeviceInfoBitBtn" + slot); break;
    case Kind::kSortResult: {
      // The slot's result opens once a scan of the sorting results has read it: the operator
      // scans first when it has not.
      const QString index = QString("%1").arg(a.arg, 2, 10, QChar('0'));
      auto* group = Find<QWidget>(w, "EasyResult_GB_" + index);
      if (group != nullptr && !group->isEnabled()) Click(w, "ScanSortResult_btn");
      Click(w, "EasyResult_btn_" + index);
      break;
    }
    case Kind::kLunSelect: Click(w, "LunSelectButton"); break;
    default:
      if (auto* item = Find<QAction>(w, "About")) item->trigger();
      break;
  }
  tool_.reset();
}

int Life::PlayTool(QDialog* window) {
  if (!tool_) return QDialog::Rejected;
  static const std::map<Kind, std::set<QString>> kWindows = {
      {Kind::kCft, {"CheckFlashToolForm"}},
      {Kind::kDeviceInfo, {"DeviceInfoForm", "ErrorLogForm"}},
      {Kind::kSortResult, {"SortMainForm"}},
      {Kind::kLunSelect, {"LunSelectForm"}},
      {Kind::kAbout, {"AboutForm"}}};
  if (kWindows.at(tool_->kind).count(window->objectName()) == 0) return QDialog::Rejected;
  const ToolPlay play = *tool_;
  tool_.reset();
  // The window's own boxes get the operator's answer while it is open.
  qxui::ScopedScriptedDialogs boxes;
  PaceBoxes(*boxes);
  if (play.answer != 0) {
    for (int i = 0; i < 16; ++i) boxes->AnswerMessage(play.answer);
  }
  window->show();
  QApplication::processEvents();
  auto press = [&](const QString& name) {
    auto* button = window->findChild<QPushButton*>(name);
    if (button != nullptr && button->isVisibleTo(window) && button->isEnabled()) button->click();
  };
  switch (play.kind) {
    case Kind::kCft:
      if (play.command == 1) press("ReadPageButton");
      if (play.command == 2) press("WritePageButton");
      if (play.command == 3) press("EraseBlockButton");
      if (play.command == 4) {
        // A block number that is no number: the window says so and reads nothing.
        if (auto* edit = window->findChild<TLabeledEdit*>("ReadBlockLabeledEdit")) {
          const QString kept = edit->text();
          edit->setText("1x");
          press("ReadPageButton");
          edit->setText(kept);
        }
      }
      break;
    case Kind::kDeviceInfo:
      if (auto* pages = window->findChild<QTabWidget*>("DeviceInfoPageControl")) {
        if (play.command > 0 && play.command < pages->count()) pages->setCurrentIndex(play.command);
      }
      break;
    case Kind::kSortResult: {
      static const char* const kButtons[] = {"", "Get_ECCInfo_Btn", "ECC_Reflash_btn", "RefineLight_Btn", "Greater_Btn",
                                             "SaveLog_Btn"};
      if (play.command > 0) press(kButtons[play.command]);
      break;
    }
    case Kind::kLunSelect:
      if (play.command == 1) {
        for (QCheckBox* box : window->findChildren<QCheckBox*>()) {
          if (!box->isVisibleTo(window) || !box->isEnabled()) continue;
          box->click();
          break;
        }
      }
      break;
    default: break;
  }
  const int result = play.answer == qxui::IdCancel || play.answer == qxui::IdNo ? QDialog::Rejected : QDialog::Accepted;
  window->done(result);
  return result;
}

// I5 at idle: a slot's serial number belongs to the drive in that slot. A serial number the
// station gave to another drive must not show there (one the drive reports of its own may, and
// so may one a run meant for this drive too: a run may give all its drives one serial number).
void Life::CheckSlotViews() {
  for (int s = 0; s < kSlotCount; ++s) {
    const int port = g_DeviceToPortMap[s];
    auto* edit = Find<TLabeledEdit>(window_.get(), QString("SNLabeledEdit%1").arg(s + 1));
    if (edit == nullptr) continue;
    const std::string shown = edit->text().trimmed().toStdString();
    if (shown.empty()) continue;
    std::string violation;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto owner = serial_owner_.find(shown);
      if (owner == serial_owner_.end()) continue;
      const std::string drive = port == kUnmappedSlot ? std::string() : IdentityAt(port);
      if (owner->second != drive && serial_meant_.count({drive, shown}) == 0) {
        violation = "slot " + std::to_string(s + 1) + " shows serial number " + shown + " of drive " + owner->second +
                    (drive.empty() ? ", with no drive in it" : ", while it holds drive " + drive);
      }
    }
    if (!violation.empty()) Violation("I5", std::max(0, next_ - 1), violation);
  }
}

// I5 at idle, the results: a result (the panel's pass or fail, the result box, the sorting
// result) in a slot whose drive no run or scan has reached, or in a slot with no drive, is left
// over from an earlier drive.
void Life::CheckSlotResults() {
  for (int s = 0; s < kSlotCount; ++s) {
    const QString index = QString("%1").arg(s, 2, 10, QChar('0'));
    std::string shown;
    if (auto* panel = Find<QWidget>(window_.get(), QString("DevicePanel%1").arg(s + 1))) {
      const QVariant color = panel->property("vclColor");
      if (color.isValid() && color.toUInt() == kColorPass) shown = "its panel is green";
      if (color.isValid() && color.toUInt() == kColorFail) shown = "its panel is red";
    }
    if (auto* label = Find<QLabel>(window_.get(), QString("DeviceLabel%1").arg(s + 1)); label && label->text() == "Pass") {
      shown = "its panel says Pass";
    }
    if (auto* box = Find<QTextEdit>(window_.get(), QString("HM_DeviceRichEdit%1").arg(s + 1));
        box && !box->toPlainText().trimmed().isEmpty()) {
      shown = "its result box reads \"" + box->toPlainText().trimmed().left(40).toStdString() + "\"";
    }
    if (auto* memo = Find<QTextEdit>(window_.get(), "EasyResult_Memo_" + index);
        memo && !memo->toPlainText().trimmed().isEmpty()) {
      shown = "its sorting result reads \"" + memo->toPlainText().trimmed().left(40).toStdString() + "\"";
    }
    if (auto* group = Find<QGroupBox>(window_.get(), "EasyResult_GB_" + index); group && !group->title().isEmpty()) {
      shown = "its sorting result is titled \"" + group->title().toStdString() + "\"";
    }
    if (shown.empty()) continue;
    const int port = g_DeviceToPortMap[s];
    std::string violation;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::string drive = port == kUnmappedSlot ? std::string() : IdentityAt(port);
      if (drive.empty()) {
        violation = "slot " + std::to_string(s + 1) + " shows a result with no drive in it: " + shown;
      } else if (reached_.count(drive) == 0) {
        violation = "slot " + std::to_string(s + 1) + " shows a result while it holds drive " + drive +
                    ", which no run or scan has reached: " + shown;
      }
    }
    if (!violation.empty()) Violation("I5", std::max(0, next_ - 1), violation);
  }
}

// After the last action: a final STOP, then the station must come back to idle with its
// windows usable.
void Life::Finish() {
  const int end = static_cast<int>(plan_.actions.size());
  EndIfClosed(end - 1);
  TMainForm* w = window_.get();
  // A second station the operator started ends first (it bounds itself; it runs on a clock of
  // its own, so the wait for it is no time of this station's).
  if (final_stage_ == 0 && SecondStationOpen()) {
    if (second_wait_since_ == std::chrono::steady_clock::time_point{}) second_wait_since_ = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - second_wait_since_ > kRealBound + std::chrono::seconds(30)) {
      Violation("I4", end - 1, "a second station started on the tool folder did not end");
    }
    return;
  }
  if (final_stage_ == 0) {
    final_stage_ = 1;
    // The board answers again: the operator's STOP is not about a board that went quiet.
    for (int command = 1; command <= 10; ++command) rig_->Board().SetFault(command, simdrive::SimPowerBoard::Fault::kNone);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      in_flight_.push_back({end, Kind::kStop, platform::NowMs(), std::chrono::steady_clock::now(), boxes_shown_.load(),
                            RunTimeoutMs()});
      final_stop_ = in_flight_.back();
    }
    StopCame(end - 1);
    Click(w, "StopSpeedButton");
    // With the AutoMP STOP switched off, the station's cycle may keep the main window (its Once
    // mode holds it until STOP): then only its run must have ended.
    if (On("amp-stop")) Click(Amp(), "STOP");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      in_flight_.pop_back();
    }
    return;
  }
  if (final_stage_ != 1) return;
  bool pending = false;
  std::string waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending = !in_flight_.empty();
    for (const InFlight& action : in_flight_) waiting += " " + std::to_string(action.index) + " " + KindName(action.kind);
  }
  TAutoMPForm* form = w->AutoMPForm();
  const bool amp_stopped = On("amp-stop");
  const bool amp_busy =
      amp_stopped && form != nullptr && (form->Station().CycleRunning() || form->Station().ResetRunning());
  bool held = !w->State().Idle();
  if (!amp_stopped && held && !w->Running() && w->State().Outer() == station::Activity::kAutoMpCycle) held = false;
  const bool idle = !pending && !held && !amp_busy && !w->ScanTimer()->isActive();
  const std::uint64_t now = platform::NowMs();
  // The final STOP's own bound: the station is idle again within it, its boxes and the drives'
  // stalls counted, and no sooner than every action still under way may take by its own bound (a
  // crash waiting for a download the final STOP fired inside it).
  std::uint64_t final_deadline = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    final_deadline = final_stop_->started_ms + BoundOf(*final_stop_);
    for (const InFlight& action : in_flight_) final_deadline = std::max(final_deadline, action.started_ms + BoundOf(action));
    // An action that waits for its moment (in a loop of its own, fired inside whatever loop of the
    // station's was running) holds that loop: a discovery waiting for its drive's answer goes on
    // only once the operator's hands have left it. From the last return on, the station has the
    // final STOP's bound again.
    if (last_return_ms_ > final_stop_->started_ms) {
      InFlight after = *final_stop_;
      after.started_ms = last_return_ms_;
      final_deadline = std::max(final_deadline, last_return_ms_ + BoundOf(after));
    }
  }
  // In tool type SORT a run leaves its drives sorting on their own, and the sorting status poll
  // holds the station until their verdicts: within a sort's time, a poll period and a read's
  // time-out after the final STOP.
  // Once seen, that allowance stays: the poll's end may arm one discovery for the device events
  // that came while it held the station, which takes its delay and its own work after the poll.
  // (A fixed allowance: a poll that never ends still outlasts it.)
  if (plan_.config.sort_tool && w->State().Outer() == station::Activity::kPolling) final_poll_seen_ = true;
  if (final_poll_seen_) final_deadline += kSortingMs + kEventsRescanMs + kOwnWorkMs;
  if (!idle) {
    idle_since_ = 0;
    if (now > final_deadline && On("I4")) {
      Violation("I4", end - 1,
                std::string("after the final STOP the station is not idle: ") +
                    station::ActivityName(w->State().Outer()) + (amp_busy ? ", the AutoMP station still works" : "") +
                    (pending ? ", an action has not returned:" + waiting : ""));
    }
    if (now > final_deadline) final_stage_ = 2;
    if (final_stage_ != 2) return;
  } else {
    // Idle for a while: an auto test armed by the last discovery may still start a run.
    if (idle_since_ == 0) idle_since_ = now;
    if (now - idle_since_ < kSettledMs) return;
    if (w->State().Idle()) {
      if (On("I5")) {
        CheckSlotViews();
        CheckSlotResults();
      }
      CheckFiles(-1);
    }
    if (On("I4") && w->State().Idle()) {
      if (!w->isEnabled() || !Find<QPushButton>(w, "RefreshButton")->isEnabled()) {
        Violation("I4", end - 1, "the station is idle but its window is not usable (Refresh disabled)");
      }
    }
  }
  final_stage_ = 2;
  Report("END");
  ::_exit(0);
}

void Life::Run() {
  SetUp();
  next_ = first_;
  due_ms_ = platform::NowMs() + (next_ < static_cast<int>(plan_.actions.size()) ? plan_.actions[next_].gap_ms : 0);
  taken_ = first_;
  std::thread([this] { Watchdog(); }).detach();
  std::thread([this] { Schedule(); }).detach();
  QTimer::singleShot(1, window_.get(), [this] { OnTick(); });
  for (;;) QApplication::exec();
}

// Nobody looks at the windows of a life: their pixels are never drawn. Each window is shown with
// its updates off (its widgets' with it), so that neither its exposure nor a repaint draws it;
// everything else (layouts, texts, states, the events the operator sends) goes on as on a screen.
// The station's own code paints nothing (its one paint handler is empty): only Qt's drawing into
// an offscreen image is left out, which took about a seventh of a shift's processor time.
class NoPainting : public QObject {
 protected:
  bool eventFilter(QObject* target, QEvent* event) override {
    // A window's show event comes before the window is shown.
    if (event->type() == QEvent::Show && target->isWidgetType()) {
      auto* widget = static_cast<QWidget*>(target);
      if (widget->isWindow() && widget->updatesEnabled()) widget->setUpdatesEnabled(false);
    }
    return false;
  }
};

}  // namespace

void RunLife(const LifeStart& start) {
  static int argc = 1;
  static char name[] = "random_operator";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  auto* app = new QApplication(argc, argv);
  app->setQuitOnLastWindowClosed(false);
  app->installEventFilter(new NoPainting);
  // The drive library's messages go through the dialog layer, as in the program.
  new qxui::LibraryMessageRoute;
  auto* life = new Life(start);
  life->Run();
}

}  // namespace rop
