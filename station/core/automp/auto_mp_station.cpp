#include "station/core/automp/auto_mp_station.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/clock.h"
#include "platform/device.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"
#include "qxlib/base/usb_records.h"
#include "qxlib/proc/diag_programs.h"
#include "qxlib/proc/gdp_load.h"
#include "qxlib/proc/mode_control.h"
#include "qxlib/transport/usb_enum.h"
#include "qxlib/base/settings_records.h"
#include "station/core/automp/auto_mp_check_fw.h"
#include "station/core/error_codes.h"
#include "station/core/run/discovery.h"
#include "station/core/run/run_state.h"
#include "station/core/settings/station_settings.h"

namespace station {

namespace {

constexpr std::uint8_t kLocked = 1;

// Tool type SORT's firmware check waits for the sorting verdict of each SSD that passed this
// cycle's run; an SSD that did not run (beyond the quantity, or inserted meanwhile) is not
// checked and stays unlocked for the next cycle.
bool AwaitsSortingVerdict(const Auto_MP_PortInfo& port) {
  return port.ucLock != kLocked && port.ucMpSts == kAutoMpMpOk;
}

std::string Format(const char* format, auto... values) {
  char text[512];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// The class library's conversions of an edit's text.
bool ToInt(const std::string& text, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text.c_str(), &end, 10);
  return errno == 0 && end != nullptr && *end == '\0';
}
bool ToFloat(const std::string& text, float& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtof(text.c_str(), &end);
  return errno == 0 && end != nullptr && *end == '\0' && std::isfinite(value);
}
// A verdict's memo line: the board port as its tile shows it (1 to 8) and the station's port, as
// the run log and the main window's panels name the drive.
std::string Verdict(int board_port, int port, const char* verdict) {
  return Format("SSD %d (port %d): %s", board_port + 1, port, verdict);
}

std::string NotInteger(const std::string& text) { return "'" + text + "' is not a valid integer value"; }
std::string NotFloat(const std::string& text) { return "'" + text + "' is not a valid floating point value"; }

// Sets `alive` for the life of a thread routine.
class AliveFlag {
 public:
  explicit AliveFlag(std::atomic<bool>& alive) : alive_(alive) {}
  ~AliveFlag() { alive_.store(false); }

 private:
  std::atomic<bool>& alive_;
};

}  // namespace

AutoMpStation::AutoMpStation(AutoMpHost& host) : host_(host) {
  Init_Auto_MP_Info(info_);
  for (auto& drive : linked_drive_) drive.store(-1);
  // The board's ports are off until the station powers them.
  for (int p = 0; p < kAutoMpPortCount; ++p) {
    power_[p].store(kAutoMpPowerOff);
    confirmed_[p].store(kAutoMpPowerOff);
  }
}

AutoMpStation::~AutoMpStation() {
  // Calls posted by the threads find the station gone.
  *self_ = nullptr;
  cycle_.stop.Request();
  board_.stop.Request();
  JoinPumping(cycle_, cycle_alive_);
  JoinPumping(board_, board_alive_);
}

// ---------------------------------------------------------------------------------------------
// Threads.

void AutoMpStation::JoinPumping(Worker& worker, std::atomic<bool>& alive) {
  // The thread may wait for the UI thread (discovery runs there), so the caller keeps its
  // messages flowing while it waits. Only the destructor and WaitForThreads wait like this.
  while (alive.load()) {
    platform::PumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (worker.thread.joinable()) worker.thread.join();
}

void AutoMpStation::SignalEnd() {
  host_.Post([self = std::weak_ptr<AutoMpStation*>(self_)] {
    const auto station = self.lock();
    if (station && *station != nullptr) (*station)->Proceed();
  });
}

// The two threads never run at once: each starts from Proceed only after both have ended, so the
// record has one user among the station's threads.
void AutoMpStation::StartBoardThread(std::function<void()> job, std::function<void()> then) {
  if (cycle_.thread.joinable()) cycle_.thread.join();
  if (board_.thread.joinable()) board_.thread.join();
  board_then_ = std::move(then);
  board_.stop.Reset();
  board_alive_.store(true);
  board_.thread = std::jthread([this, job = std::move(job)] {
    {
      AliveFlag alive(board_alive_);
      platform::ScopedStopSignal signal(board_.stop);
      HoldRecord record(record_mutex_);
      job();
    }
    SignalEnd();
  });
}

void AutoMpStation::StartResetThread(std::function<void()> then) {
  StartBoardThread([this] { AutoMP_Reset_Thread(); }, std::move(then));
}

void AutoMpStation::StartCycleThread(bool check_fw) {
  if (cycle_.thread.joinable()) cycle_.thread.join();
  if (board_.thread.joinable()) board_.thread.join();
  cycle_.stop.Reset();
  cycle_alive_.store(true);
  cycle_.thread = std::jthread([this, check_fw] {
    {
      AliveFlag alive(cycle_alive_);
      platform::ScopedStopSignal signal(cycle_.stop);
      HoldRecord record(record_mutex_);
      if (check_fw) {
        AutoMP_CheckFW_Thread();
      } else {
        AutoMP_Thread();
      }
    }
    SignalEnd();
  });
}

void AutoMpStation::StopCycleThread() { cycle_.stop.Request(); }

void AutoMpStation::RunClosedAfterWatchdog() {
  if (cycle_alive_.load() || board_alive_.load()) return;
  for (auto& closed : std::exchange(closed_after_watchdog_, {})) closed();
}

void AutoMpStation::Proceed() {
  // A thread still running calls again when it ends.
  if (cycle_alive_.load() || board_alive_.load()) return;
  RunClosedAfterWatchdog();
  if (board_then_) std::exchange(board_then_, nullptr)();
  // The follow-up may have started a thread (or run the station's run, which returns here).
  if (!next_ || cycle_alive_.load() || board_alive_.load()) return;
  // No port's power changes under a command on its drive: the work waits for the main window.
  if (CommandsOnBoardDrives()) {
    host_.ArmTimer(kAutoMpSettleTimer, kAutoMpSettleMs);
    return;
  }
  host_.KillTimer(kAutoMpSettleTimer);
  cycle_due_ = false;
  std::exchange(next_, nullptr)();
}

bool AutoMpStation::CommandsOnBoardDrives() {
  // A format run that goes on after the check that started it has ended (STOP, a close, the
  // check's time-out) is a job on its drive at the power gate: a power change of that port waits
  // there for its end, and the other ports' changes do not.
  return host_.DrivesBusy();
}

void AutoMpStation::ProceedWith(std::function<void()> work, bool cycle) {
  next_ = std::move(work);
  cycle_due_ = cycle;
  Proceed();
}

void AutoMpStation::WaitForThreads() {
  while (Busy()) {
    platform::PumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  JoinPumping(cycle_, cycle_alive_);
  JoinPumping(board_, board_alive_);
}

bool AutoMpStation::Wait(std::uint32_t ms) {
  {
    ReleaseRecord released;
    DelayMs(ms);
  }
  return !platform::StopRequested();
}

void AutoMpStation::EnumerateDrives() {
  ReleaseRecord released;
  discovering_.store(true);
  host_.EnumUSBDevice();
  discovering_.store(false);
}

void AutoMpStation::Memo(const std::string& line) {
  // The window keeps the last lines only; the trace keeps them all.
  DebugPrint("AutoMP: %s\n", line.c_str());
  host_.Memo(line);
}

void AutoMpStation::HoldMainWindow(bool hold) {
  main_window_held_.store(hold);
  host_.LockMainWindow(hold);
}

void AutoMpStation::Lock() {
  HoldMainWindow(true);
  host_.LockStation(true);
}

void AutoMpStation::Unlock() {
  HoldMainWindow(false);
  host_.LockStation(false);
}

void AutoMpStation::ResetPortDisplays(bool with_buttons) {
  for (int p = 0; p < kAutoMpPortCount; ++p) {
    // A button shows the power as the board last confirmed it, whatever the tiles say.
    if (with_buttons) host_.ShowBTSts(p, confirmed_[p].load() == kAutoMpPowerOn ? 1 : 0);
    // A reset forgets the port's drive and result, not its supply: a powered port never reads
    // OFF-LINE (an operator who trusts the tile would pull an SSD that is under power).
    ShowPower(p);
    host_.ShowDevPort(p, 0, 0);
  }
}

void AutoMpStation::ShowPower(int p) {
  const std::uint8_t power = power_[p].load();
  Show(power == 0 ? kShowPowerUnknown : power == kAutoMpPowerOn ? kShowOnLine : kShowOffLine, p);
}

void AutoMpStation::EndRunningTiles() {
  for (int p = 0; p < kAutoMpPortCount; ++p) {
    if (shown_[p].load() == kShowRunning) ShowPower(p);
  }
}

// ---------------------------------------------------------------------------------------------
// Buttons and the timer handler.

bool AutoMpStation::ReadSettings(const AutoMpControls& controls, bool test) {
  long quantity = info_.AutoMpDeviceQuantity;
  float threshold = info_.AutoMpElecThold;
  if (test) {
    if (!ToFloat(controls.threshold, threshold)) {
      host_.MessageBox(NotFloat(controls.threshold));
      return false;
    }
    if (!ThresholdFitsFile(threshold)) {
      host_.MessageBox(kAutoMpThresholdRange);
      return false;
    }
  } else {
    if (!ToInt(controls.quantity, quantity)) {
      host_.MessageBox(NotInteger(controls.quantity));
      return false;
    }
    // A quantity of 0 (or one whose low byte is 0) would end the wait for SSDs at once and
    // start runs without SSDs; more than 255 does not fit the record.
    if (controls.mode != 0 && (quantity < 1 || quantity > 255)) {
      host_.MessageBox("Device quantity must be 1 to 255.");
      return false;
    }
  }
  Init_Auto_MP_Info(info_);
  if (test) {
    info_.AutoMpFunc = 1;
    info_.AutoMpBootLoader = 1;
    info_.AutoMpElecDetect = controls.elec_detect ? 1 : 0;
    info_.AutoMpPcieLoopBack = controls.loop_back ? 1 : 0;
    info_.AutoMpElecThold = threshold;
  } else {
    info_.AutoMpFunc = static_cast<std::uint8_t>(controls.function);
    info_.AutoMpBootLoader = static_cast<std::uint8_t>(controls.boot_loader);
    info_.AutoMpMode = static_cast<std::uint8_t>(controls.mode);
    info_.AutoMpDeviceQuantity = static_cast<std::uint8_t>(quantity);
    info_.AutoMpCheckFW = controls.check_fw ? 1 : 0;
  }
  return true;
}

void AutoMpStation::SayBusy(const std::string& what) {
  Memo(what + ": not taken, the station is still at work on the board" +
       (stopping_ ? " (STOP: the board is being reset)." : "."));
}

bool AutoMpStation::STARTClick(const AutoMpControls& controls) {
  DebugPrint("#########STARTClick\r\n");
  // The reset of an earlier STOP or close finishes before the record is set up again.
  if (Busy()) {
    SayBusy("START");
    return false;
  }
  std::string path;
  if (GetHidDevicePath(path) == 0) {
    host_.MessageBox("Get HID PATH FAIL");
    return false;
  }
  if (!ReadSettings(controls, false)) return false;
  info_.sHidPath = path;
  Memo("/******Auto MP Setting******/");
  Memo(info_.AutoMpFunc != 0 ? "Power Control Mode." : "Auto MP Mode");
  Memo(Format("boot loader =%d\r\nMP mode =%d\r\nDevice quantity =%d\r\nCheck FW =%d", info_.AutoMpBootLoader,
              info_.AutoMpMode, info_.AutoMpDeviceQuantity, info_.AutoMpCheckFW));
  Memo("/***************************/");
  ResetPortDisplays(true);
  Lock();
  StoreFlag(info_.bRun, 1);
  ResetThenCycle();
  return true;
}

bool AutoMpStation::AutoMPTestButtonClick(const AutoMpControls& controls) {
  DebugPrint("#########AutoMPTestButtonClick\r\n");
  if (Busy()) {
    SayBusy("test");
    return false;
  }
  std::string path;
  if (GetHidDevicePath(path) == 0) {
    host_.MessageBox("Get HID PATH FAIL");
    return false;
  }
  if (!ReadSettings(controls, true)) return false;
  info_.sHidPath = path;
  if (info_.AutoMpElecDetect == 0 && info_.AutoMpPcieLoopBack == 0) {
    Memo("No test items,plesae select test items!!!.");
    return false;
  }
  Memo("Test mode.");
  Memo(Format("Elec detect=%d\r\nPci-e Loop Back=%d", info_.AutoMpElecDetect, info_.AutoMpPcieLoopBack));
  ResetPortDisplays(true);
  Lock();
  StoreFlag(info_.bRun, 1);
  ResetThenCycle();
  return true;
}

void AutoMpStation::ResetThenCycle() {
  // The cycle begins on a board that has been reset, a second after the reset began; START's
  // board work as a whole waits until no command is on a board drive.
  ProceedWith([this] {
    const std::uint64_t begun = platform::NowMs();
    StartBoardThread(
        [this, begun] {
          AutoMP_Reset_Thread();
          const std::uint64_t now = platform::NowMs();
          if (now < begun + 1000) Wait(static_cast<std::uint32_t>(begun + 1000 - now));
        },
        [this] { StartCycleThread(false); });
  }, false);
}

void AutoMpStation::RequestStop(std::function<void()> closed) {
  ++stops_;
  stopping_ = true;
  if (closed) closed_.push_back(std::move(closed));
  // Until the board is reset (which gives it back) the main window starts nothing on a drive.
  HoldMainWindow(true);
  // The watchdog, the run request and the wait for the main window go with the cycle.
  host_.KillTimer(kAutoMpRunTimer);
  host_.KillTimer(kAutoMpWatchdogTimer);
  host_.KillTimer(kAutoMpSettleTimer);
  StopCycleThread();
  board_.stop.Request();
  host_.StopStationWork();
  if (FormatRunner* runner = CurrentFormatRunner()) runner->CancelRuns();
  // What a board job or a due cycle would have gone on with is dropped: the reset comes instead.
  board_then_ = nullptr;
  // What the cycle showed before STOP (a port "RUNNING") reaches the window first; the stopped
  // station then shows every port reset, and again once the board is.
  host_.Post([self = std::weak_ptr<AutoMpStation*>(self_)] {
    const auto station = self.lock();
    if (station && *station != nullptr) (*station)->ResetPortDisplays(true);
  });
  ProceedWith([this] {
    Init_Auto_MP_Info(info_);
    StartResetThread([this] {
      stopping_ = false;
      ResetPortDisplays(true);
      Unlock();
      for (auto& closed : std::exchange(closed_, {})) closed();
    });
  }, false);
}

void AutoMpStation::STOPClick() {
  DebugPrint("#########STOPClick\r\n");
  Memo("Stop Auto MP Tool.");
  ResetPortDisplays(true);
  RequestStop({});
}

void AutoMpStation::CloseStation(std::function<void()> closed) {
  DebugPrint("#########FormCloseQuery\r\n");
  ResetPortDisplays(true);
  RequestStop(std::move(closed));
}

bool AutoMpStation::Dev_BTClick(int p, bool on, int boot_loader) {
  DebugPrint("#########Dev_BTClick\r\n");
  if (p < 0 || p >= kAutoMpPortCount) return false;
  if (Busy() || CommandsOnBoardDrives()) {
    SayBusy(Format("Port button %d", p + 1));
    return false;
  }
  // From the click until the board has answered, the main window starts nothing on a drive (its
  // START, discovery and auto test wait or refuse with the station's busy message).
  HoldMainWindow(true);
  // The board's exchanges (up to a reply time-out each) run on the board thread.
  ProceedWith([this, p, on, boot_loader] {
    StartBoardThread([this, p, on, boot_loader] {
      host_.ArmTimer(kAutoMpWatchdogTimer, kAutoMpWatchdogMs);
      std::string path;
      if (GetHidDevicePath(path) == 0) {
        host_.MessageBox("Get HID PATH FAIL");
        host_.KillTimer(kAutoMpWatchdogTimer);
        return;
      }
      info_.sHidPath = path;
      info_.AutoMpBootLoader = static_cast<std::uint8_t>(boot_loader);
      if (info_.AutoMpBootLoader != 0) {
        Boot_Into_Loader_Mode(info_);
      } else {
        Clean_Loader_Status(info_);
      }
      if (!on) {
        if (PowerOn(p)) {
          Show(kShowOnLine, p);
        } else {
          host_.MessageBox("Power on fail");
        }
      } else {
        if (PowerOff(p)) {
          Show(kShowOffLine, p);
        } else {
          host_.MessageBox("Power off fail");
        }
      }
      Wait(200);
      Clean_Loader_Status(info_);
      host_.KillTimer(kAutoMpWatchdogTimer);
    }, [this] { HoldMainWindow(false); });
  }, false);
  return true;
}

bool AutoMpStation::PowerOn(int p) {
  PowerAsked(p, kAutoMpPowerOn);
  const bool ok = Power_On_Single_Hid_Dev(info_, p);
  PowerAnswered();
  if (ok) PowerConfirmed(p, kAutoMpPowerOn);
  return ok;
}

bool AutoMpStation::PowerOff(int p) {
  PowerAsked(p, kAutoMpPowerOff);
  const bool ok = Power_Off_Single_Hid_Dev(info_, p);
  PowerAnswered();
  if (ok) PowerConfirmed(p, kAutoMpPowerOff);
  return ok;
}

bool AutoMpStation::PowerOffAll() {
  for (int p = 0; p < kAutoMpPortCount; ++p) PowerAsked(p, kAutoMpPowerOff);
  const bool ok = Power_Off_All_HidDev(info_);
  PowerAnswered();
  if (ok) {
    for (int p = 0; p < kAutoMpPortCount; ++p) PowerConfirmed(p, kAutoMpPowerOff);
  }
  return ok;
}

void AutoMpStation::PowerAsked(int p, std::uint8_t asked) {
  // Until the board confirms the change, the port's power is not known (a port already in the
  // asked state stays known: the command cannot change it). Its button keeps what the board
  // last reported.
  before_ask_[p].store(power_[p].load());
  asking_.fetch_or(static_cast<std::uint8_t>(1u << p));
  if (power_[p].load() != asked) power_[p].store(0);
}

void AutoMpStation::PowerAnswered() { asking_.store(0); }

void AutoMpStation::PowerConfirmed(int p, std::uint8_t power) {
  power_[p].store(power);
  confirmed_[p].store(power);
  host_.ShowBTSts(p, power == kAutoMpPowerOn ? 1 : 0);
}

std::string AutoMpStation::DrivesHeldNames() {
  std::string names;
  for (int port = 1; port < kPortCount; ++port) {
    const char* path = AP_Instance[port].pDevicePath;
    if (path == nullptr || *path == '\0' || platform::OpenDriveCommands(path) == 0) continue;
    int board = -1;
    for (int p = 0; p < kAutoMpPortCount; ++p) {
      if (linked_drive_[p].load() == port) board = p;
    }
    // A drive the linking discovery works on is not bound yet: it is the linked port's.
    if (board < 0 && discovering_.load()) board = linking_.load();
    names += (names.empty() ? "" : ", ") + (board >= 0 ? Format("SSD %d (port %d)", board + 1, port)
                                                       : Format("port %d", port));
  }
  return names;
}

std::string AutoMpStation::ShowWhatIsKnown() {
  std::string unknown;
  for (int p = 0; p < kAutoMpPortCount; ++p) {
    const std::uint8_t power = power_[p].load();
    if (power == 0) {
      unknown += (unknown.empty() ? "" : ", ") + std::to_string(p + 1);
      Show(kShowPowerUnknown, p);
      Memo(Format("SSD %d: power not known (the board did not confirm it)", p + 1));
    } else if (shown_[p].load() == kShowRunning) {
      // Linking ended with the watchdog: the port is powered, its drive not linked.
      ShowPower(p);
    }
  }
  return unknown;
}

void AutoMpStation::WMTimer(int id) {
  if (id == kAutoMpSettleTimer) {
    Proceed();
    return;
  }
  if (id == kAutoMpWatchdogTimer) {
    DebugPrint("#########WMTimer 131\r\n");
    // The cycle may be waiting for a drive, not the board: a power change held by a command open
    // on the port's drive, or a discovery's commands. Asked before the threads are stopped, which
    // ends the wait.
    const bool drive_held_it = platform::PowerChangeWaitsForCommands() || discovering_.load();
    Unlock();
    StopCycleThread();
    board_.stop.Request();
    // A power change that still waits at the gate for a drive's command is given up now that its
    // thread is stopped: it never reached the board, whose ports keep the power known before it.
    if (platform::PowerChangeWaitsForCommands()) {
      const std::uint8_t asked = asking_.load();
      for (int p = 0; p < kAutoMpPortCount; ++p) {
        if ((asked & (1u << p)) != 0) power_[p].store(before_ask_[p].load());
      }
    }
    // Nothing follows the thread it ended (a cycle after START's reset, the next cycle, a port
    // button's release of the main window: Unlock gave it back).
    board_then_ = nullptr;
    next_ = nullptr;
    cycle_due_ = false;
    host_.KillTimer(kAutoMpWatchdogTimer);
    host_.KillTimer(kAutoMpRunTimer);
    host_.KillTimer(kAutoMpSettleTimer);
    // The drive it waited for, by its board port as its tile shows it and its station port.
    const std::string held = drive_held_it ? DrivesHeldNames() : std::string();
    const std::string what = drive_held_it ? "A drive's command did not end within 20 s" + (held.empty() ? "" : " (" + held + ")")
                                           : std::string("The power board did not answer within 20 s");
    Memo(what + ": the station's work ends here.");
    const std::string unknown = ShowWhatIsKnown();
    const std::string check =
        (drive_held_it ? std::string(held.empty() ? "Check the drives before START." : "Check that drive before START.")
                       : std::string("Check the board's USB cable and supply before START.")) +
        (unknown.empty() ? "" : " SSD " + unknown + " may still be powered (shown UNKNOWN).");
    Memo(check);
    // A STOP or close whose board reset the board never finished ends here as well: the station
    // is idle, and a window waiting for it closes.
    if (std::exchange(stopping_, false)) {
      for (auto& closed : std::exchange(closed_, {})) closed_after_watchdog_.push_back(std::move(closed));
    }
    host_.MessageBox("AutoMP.exe error !!!\n" + what + ".\n" + check);
    // The threads it asked to stop end at their next step: a waiting close goes once they have.
    RunClosedAfterWatchdog();
    return;
  }
  if (id != kAutoMpRunTimer) return;
  DebugPrint("#########WMTimer 132\r\n");
  // A STOP or close ended the station's work: nothing more is run, linked or formatted.
  if (stopping_) return;
  // The cycle thread that asked for this has not ended yet, or the main window still has a
  // command on a drive (the poll that brought the last result): the request comes again.
  if (cycle_alive_.load() || board_alive_.load() || next_ || board_then_ || CommandsOnBoardDrives()) {
    host_.ArmTimer(kAutoMpRunTimer, kAutoMpRunTimerMs);
    return;
  }
  if (info_.ucMpReq != kAutoMpMpRequest) {
    NextCycle();
    return;
  }
  // STOP or closing while the loader is cleared or the run goes on ends the station's work: the
  // record was reset and the board is being reset, so nothing more follows here.
  const unsigned stops = stops_;
  ProceedWith([this, stops] {
    StartBoardThread([this] { loader_clean_ = Clean_Loader_Status(info_) && Wait(500); },
                     [this, stops] {
                       if (stops != stops_) return;
                       if (!loader_clean_) {
                         host_.MessageBox("Check hid Link!!!");
                         StoreFlag(info_.bRun, 0);
                         info_.ucMpReq = kAutoMpNoMpRequest;
                         if (info_.AutoMpCheckFW != 0) StoreFlag(info_.bCheckFwPending, 1);
                         NextCycle();
                         return;
                       }
                       // The run starts only on the SSDs linked to the board's ports for this
                       // cycle: drives plugged into the station itself stay untouched. The run's
                       // end may come inside a box opened meanwhile: the cycle goes on from there.
                       {
                         std::lock_guard<std::mutex> record(record_mutex_);
                         ran_.fill(RanDrive{});
                       }
                       const std::vector<int> linked = LinkedPorts();
                       if (linked.empty()) {
                         // Every SSD of the cycle failed to link or was skipped: there is nothing to
                         // run, log or check, and the cycle goes on as after a run.
                         Memo("No SSD linked: no run.");
                         info_.ucMpReq = kAutoMpNoMpRequest;
                         EndRunningTiles();
                         NextCycle();
                         return;
                       }
                       LimitRunToPorts(linked);
                       host_.ExecuteButtonClickThen([this, stops] {
                         EndRunPortLimit();
                         Memo(host_.RunTookPlace() ? "MP END!!!" : "MP refused: no run took place.");
                         // A drive the run gave no verdict leaves its tile RUNNING no longer.
                         EndRunningTiles();
                         if (stops != stops_) return;
                         info_.ucMpReq = kAutoMpNoMpRequest;
                         if (info_.AutoMpCheckFW != 0) StoreFlag(info_.bCheckFwPending, 1);
                         NextCycle();
                       });
                     });
  }, false);
}

void AutoMpStation::NextCycle() {
  // A cycle started here holds both windows as the first one did (the sorting results of a
  // Check Fw cycle gave them back).
  if (LoadFlag(info_.bCheckFwPending) == 1) {
    ProceedWith([this] {
      Lock();
      sorting_deadline_ms_ = platform::NowMs() + SortingVerdictBoundMs();
      StartCycleThread(true);
    }, true);
  } else if (info_.AutoMpMode != 0) {
    ProceedWith([this] {
      Lock();
      StartCycleThread(false);
    }, true);
  } else {
    // The Once reset cuts every port, also under drives whose main window the sorting verdicts
    // of a Check Fw cycle gave back: the main window is held until the reset is through (its
    // START, discovery and auto test refuse with the station's busy message meanwhile), and
    // given back only when the reset took it.
    ProceedWith([this] {
      const bool held = main_window_held_.load();
      HoldMainWindow(true);
      StartResetThread([this, held] {
        if (!held) HoldMainWindow(false);
      });
    }, false);
  }
}

// ---------------------------------------------------------------------------------------------
// The main window's calls.

std::vector<int> AutoMpStation::LinkedPorts() {
  std::lock_guard<std::mutex> record(record_mutex_);
  std::vector<int> ports;
  // Only a port the cycle linked: a port the customized map skipped is powered off yet keeps the
  // drive last bound to it, which may be a drive plugged into the station itself.
  for (const Auto_MP_PortInfo& board_port : info_.PortInfo) {
    if (board_port.ucLinkSts == kAutoMpLinked && board_port.ucDevNum != kAutoMpNoDevice) {
      ports.push_back(board_port.ucDevNum);
    }
  }
  return ports;
}

void AutoMpStation::Get_Dev_port(int port, int connect_num) {
  DebugPrint("#########Get_Dev_port\r\n");
  std::lock_guard<std::mutex> record(record_mutex_);
  info_.ucDevConnectNum = static_cast<std::uint8_t>(connect_num);
  if (LoadFlag(info_.bWaitLink) != 1) return;
  for (const Auto_MP_PortInfo& board_port : info_.PortInfo) {
    if (board_port.ucDevNum == port) return;
  }
  if (info_.bRelist == 1) {
    if (info_.ucRelistCnt < info_.ucRelistDev.size()) {
      info_.ucRelistDev[info_.ucRelistCnt++] = static_cast<std::uint8_t>(port);
    }
    return;
  }
  if (info_.ucRelistCnt != 0) {
    for (int i = 0; i < info_.ucRelistCnt; ++i) {
      if (info_.ucRelistDev[i] == port) return;
    }
  }
  // A drive the station already knew on its port was there before the board port's power came
  // on: it is not that port's SSD (a drive plugged into the station itself, seen here when the
  // port's own SSD was pulled out between its arrival and this discovery).
  if (PortKeptItsDrive(port)) return;
  if (info_.ucCurPort < kAutoMpPortCount) info_.PortInfo[info_.ucCurPort].ucDevNum = static_cast<std::uint8_t>(port);
}

void AutoMpStation::Refresh_Dev_MP_Sts(int port, int result) {
  DebugPrint("#########Refresh_Dev_MP_Sts\r\n");
  std::lock_guard<std::mutex> record(record_mutex_);
  for (int p = 0; p < kAutoMpPortCount; ++p) {
    Auto_MP_PortInfo& board_port = info_.PortInfo[p];
    if (board_port.ucDevNum != port) continue;
    board_port.ucMpSts = static_cast<std::uint8_t>(result);
    if (port > 0 && port < kPortCount) {
      const PortDevInfoRecord& record = PortDevInfo[port];
      ran_[p] = {true, port, PortArrivals(port),
                 std::string(record.sBurnedSerialNum, strnlen(record.sBurnedSerialNum, sizeof record.sBurnedSerialNum))};
    }
    if (result == kAutoMpMpOk) Memo(Verdict(p, port, "MP-OK"));
    if (result == kAutoMpMpFail) {
      // A drive Stop or its time-out ended says so, as its panel and its run-log row do.
      const DWORD code = port >= 0 && port < kPortCount ? PortDevInfo[port].dwFailCode : 0;
      const bool marked = code == static_cast<DWORD>(kCodeStop) || code == static_cast<DWORD>(kCodeTimeout);
      Memo(Verdict(p, port, marked ? ("MP-FAIL " + ErrorDisplayText(static_cast<int>(code))).c_str() : "MP-FAIL"));
    }
    if (result == kAutoMpMpOk) {
      // Power Ctrl runs no firmware check: the pass is the verdict.
      if (info_.AutoMpCheckFW == 0 || info_.AutoMpFunc != 0) {
        Show(kShowMpOk, p);
        board_port.ucLock = kLocked;
      } else {
        board_port.ucFwTestSel = host_.ToolMode() == 0 ? kAutoMpFwSelected : kAutoMpFwNotSelected;
      }
    } else if (result == kAutoMpMpFail) {
      Show(kShowMpFail, p);
      board_port.ucLock = kLocked;
    }
  }
}

void AutoMpStation::Check_Dev_RDT_Rst(int port, int result) {
  DebugPrint("#########Get_Dev_RDT_Rst\r\n");
  if (LoadFlag(info_.bCheckFwPending) != 1) return;
  std::unique_lock<std::mutex> record(record_mutex_);
  for (int p = 0; p < kAutoMpPortCount; ++p) {
    Auto_MP_PortInfo& board_port = info_.PortInfo[p];
    if (board_port.ucDevNum != port) continue;
    // Whatever answers at the station port now may be another drive than the one that ran there
    // (swapped in meanwhile): its sorting state is not this board port's verdict.
    if (!SameDriveAsRan(p)) {
      DebugPrint("AutoMP: sorting state %d of port %d is not taken: not the drive that ran on SSD %d\n", result, port,
                 p + 1);
      continue;
    }
    board_port.ucRdtSts = static_cast<std::uint8_t>(result);
    if (result == kAutoMpRdtRunning) {
      Show(kShowFwRun, p);
      return;
    }
    if (result == kAutoMpRdtOk || result == kAutoMpRdtFail) Memo(Verdict(p, port, result == kAutoMpRdtOk ? "FW-OK" : "FW-FAIL"));
    if (result == kAutoMpRdtOk) {
      Show(kShowFwOk, p);
      board_port.ucLock = kLocked;
    } else if (result == kAutoMpRdtFail) {
      Show(kShowFwFail, p);
      board_port.ucLock = kLocked;
    }
  }
  EndSortingCheckWhenJudged(record);
}

void AutoMpStation::EndSortingCheckWhenJudged(std::unique_lock<std::mutex>& record) {
  for (const Auto_MP_PortInfo& board_port : info_.PortInfo) {
    if (AwaitsSortingVerdict(board_port)) return;
  }
  if (LoadFlag(info_.bCheckFwPending) != 1) return;
  StoreFlag(info_.bCheckFwPending, 0);
  sorting_deadline_ms_ = 0;
  record.unlock();
  Unlock();
  host_.ArmTimer(kAutoMpRunTimer, kAutoMpRunTimerMs);
}

bool AutoMpStation::SameDriveAsRan(int p) const {
  const RanDrive& ran = ran_[p];
  const int port = info_.PortInfo[p].ucDevNum;
  if (!ran.valid || ran.port != port || port <= 0 || port >= kPortCount) return false;
  const PortDevInfoRecord& record = PortDevInfo[port];
  return PortArrivals(port) == ran.arrivals && !PortRemovedSinceDiscovery(port) &&
         std::string(record.sBurnedSerialNum, strnlen(record.sBurnedSerialNum, sizeof record.sBurnedSerialNum)) ==
             ran.serial;
}

std::uint64_t AutoMpStation::SortingVerdictBoundMs() {
  return std::uint64_t{kAutoMpSortingBoundRuns} * std::max<std::uint64_t>(AP_INIState.TimeOut, 60000);
}

void AutoMpStation::AwaitSortingVerdicts() {
  while (LoadFlag(info_.bCheckFwPending) == 1) {
    if (!Wait(1000)) return;
    // Which ports hold an SSD now, as the board says (its exchange lets the record go).
    host_.ArmTimer(kAutoMpWatchdogTimer, kAutoMpWatchdogMs);
    const bool read = Get_HidDev_SSD_status(info_);
    host_.KillTimer(kAutoMpWatchdogTimer);
    if (platform::StopRequested()) return;
    std::array<bool, kAutoMpPortCount> empty{};
    for (int p = 0; p < kAutoMpPortCount; ++p) empty[p] = read && info_.PortInfo[p].ucSsdSts != 1;
    // The drives' records belong to the UI thread (discovery and the poll write them there).
    host_.Post([self = std::weak_ptr<AutoMpStation*>(self_), empty] {
      const auto station = self.lock();
      if (station && *station != nullptr) (*station)->SettleSortingWaits(empty);
    });
  }
}

void AutoMpStation::SettleSortingWaits(const std::array<bool, kAutoMpPortCount>& empty) {
  std::unique_lock<std::mutex> record(record_mutex_);
  if (LoadFlag(info_.bCheckFwPending) != 1 || stopping_) return;
  const bool late = sorting_deadline_ms_ != 0 && platform::NowMs() >= sorting_deadline_ms_;
  for (int p = 0; p < kAutoMpPortCount; ++p) {
    Auto_MP_PortInfo& port = info_.PortInfo[p];
    if (!AwaitsSortingVerdict(port)) continue;
    const int drive = port.ucDevNum;
    bool mapped = false;
    for (int slot = 0; slot < kSlotCount; ++slot) mapped = mapped || g_DeviceToPortMap[slot] == drive;
    const bool left = !mapped || drive <= 0 || drive >= kPortCount || PortDevInfo[drive].dwDeviceReady == 0 ||
                      !SameDriveAsRan(p);
    if (empty[p]) {
      // Nothing is known of its firmware: the port is done with, and shows what it holds.
      Memo(Verdict(p, drive, "not checked, the SSD left its port before its sorting result"));
      Show(kShowOffLine, p);
    } else if (left || late) {
      Memo(Verdict(p, drive,
                   left ? "FW-FAIL, its drive left the station before its sorting result"
                        : Format("FW-FAIL, no sorting result within %u min",
                                 static_cast<unsigned>(SortingVerdictBoundMs() / 60000))
                              .c_str()));
      port.ucRdtSts = kAutoMpRdtFail;
      Show(kShowFwFail, p);
    } else {
      continue;
    }
    port.ucLock = kLocked;
    ran_[p] = RanDrive{};
  }
  EndSortingCheckWhenJudged(record);
}

bool AutoMpStation::WaitsForLink() { return LoadFlag(info_.bWaitLink) == 1; }

void AutoMpStation::LinkArrived() { StoreFlag(info_.ucArrivalSts, kAutoMpArrived); }

// ---------------------------------------------------------------------------------------------
// The threads.

void AutoMpStation::AutoMP_Thread() {
  DebugPrint("#########AutoMP_Thread\r\n");
  if (LoadFlag(info_.bRun) == 0) {
    Unlock();
    return;
  }
  host_.ArmTimer(kAutoMpWatchdogTimer, kAutoMpWatchdogMs);
  const auto fail = [this](std::uint32_t line) {
    if (platform::StopRequested()) return;
    info_.dwErrLine = line;
    info_.bErr = 1;
  };
  do {
    if (!AutoMP_Polling_Dev()) {
      fail(kErrPolling);
      break;
    }
    if (info_.AutoMpBootLoader != 0) {
      if (!Boot_Into_Loader_Mode(info_)) {
        fail(kErrBootLoader);
        break;
      }
    } else if (!Clean_Loader_Status(info_)) {
      fail(kErrCleanLoaderBefore);
      break;
    }
    if (!AutoMP_Running_Dev()) {
      fail(kErrLinking);
      break;
    }
    if (!Clean_Loader_Status(info_)) {
      fail(kErrCleanLoaderAfter);
      break;
    }
    if (info_.AutoMpElecDetect != 0) {
      host_.ArmTimer(kAutoMpWatchdogTimer, kAutoMpWatchdogMs);
      if (!Check_Electric_Detect()) {
        fail(kErrElectric);
        break;
      }
    }
    if (info_.AutoMpPcieLoopBack != 0 && !Check_Pcie_Loop_Back()) {
      fail(kErrLoopBack);
      break;
    }
    if (platform::StopRequested()) break;
    if (info_.AutoMpFunc != 0 || info_.AutoMpElecDetect != 0 || info_.AutoMpPcieLoopBack != 0) {
      info_.ucMpReq = kAutoMpNoMpRequest;
      Unlock();
      break;
    }
    if (info_.ucUnlockNum != 0) {
      info_.ucMpReq = kAutoMpMpRequest;
      Memo("Start To MP... ");
    } else {
      Memo("No Unlock/Online Device.");
      info_.ucMpReq = kAutoMpNoMpRequest;
    }
    host_.ArmTimer(kAutoMpRunTimer, kAutoMpRunTimerMs);
  } while (false);
  // A stopped cycle ends here, as a terminated thread would: no line, no unlock, no timer.
  if (platform::StopRequested()) return;
  // The linked ports stay powered; RUNNING lasts only while a run on them follows.
  if (info_.ucMpReq != kAutoMpMpRequest) EndRunningTiles();
  if (info_.bErr == 1) {
    Memo(Format("[err info]PW:%d/Loader:%d/line:%d", info_.AutoMpFunc, info_.AutoMpBootLoader, info_.dwErrLine));
    Unlock();
  }
  host_.KillTimer(kAutoMpWatchdogTimer);
}

void AutoMpStation::AutoMP_CheckFW_Thread() {
  DebugPrint("#########AutoMP_CheckFW_Thread\r\n");
  // Tool mode SORT: the sorting status poll brings the results (Check_Dev_RDT_Rst); the station
  // stays locked until every port has one.
  if (host_.ToolMode() != 0) {
    std::string waiting;
    for (int p = 0; p < kAutoMpPortCount; ++p) {
      if (AwaitsSortingVerdict(info_.PortInfo[p])) {
        waiting += (waiting.empty() ? "" : ", ") + std::to_string(p + 1);
      } else if (info_.PortInfo[p].ucLock != kLocked) {
        Memo(Format("SSD %d (not run in this cycle): not checked", p + 1));
      }
    }
    if (waiting.empty()) {
      // No SSD of this cycle sorts: nothing comes from the poll, the cycle goes on.
      Memo("Check Fw: no SSD of this cycle waits for a sorting result.");
      StoreFlag(info_.bCheckFwPending, 0);
      Unlock();
      host_.ArmTimer(kAutoMpRunTimer, kAutoMpRunTimerMs);
      return;
    }
    Memo("Check Fw: waiting for the sorting result of SSD " + waiting + " from the sorting status poll...");
    AwaitSortingVerdicts();
    return;
  }
  host_.ArmTimer(kAutoMpWatchdogTimer, kAutoMpWatchdogMs);
  const auto fail = [this](std::uint32_t line) {
    if (platform::StopRequested()) return;
    info_.dwErrLine = line;
    info_.bErr = 1;
  };
  checking_fw_ = true;
  struct EndCheck {
    bool& flag;
    ~EndCheck() { flag = false; }
  } end_check{checking_fw_};
  do {
    if (!Clean_Loader_Status(info_)) {
      fail(kErrCheckFwLoader);
      break;
    }
    if (FormatRunner* runner = CurrentFormatRunner()) runner->ReleaseVolumes();
    if (!PowerOffAll()) {
      fail(kErrCheckFwPowerOff);
      break;
    }
    if (!Wait(1000)) break;
    if (!AutoMP_Polling_Dev()) {
      fail(kErrCheckFwPolling);
      break;
    }
    if (!AutoMP_Running_Dev()) {
      fail(kErrCheckFwLinking);
      break;
    }
    host_.KillTimer(kAutoMpWatchdogTimer);
    if (AutoMP_Check_FW_Test()) {
      host_.ArmTimer(kAutoMpRunTimer, kAutoMpRunTimerMs);
    } else {
      fail(kErrCheckFw);
    }
  } while (false);
  if (platform::StopRequested()) return;
  // A port relinked for the check but not formatted (not chosen, or the check failed) is
  // powered and no longer linking.
  EndRunningTiles();
  if (info_.bErr == 1) {
    Memo(Format("[err info]PW:%d/Loader:%d/line:%d", info_.AutoMpFunc, info_.AutoMpBootLoader, info_.dwErrLine));
    Unlock();
    host_.KillTimer(kAutoMpWatchdogTimer);
  }
}

bool AutoMpStation::AutoMP_Check_FW_Test() {
  Memo("*****Check Fw Test*****");
  if (!AutoMP_Get_Dev_Drive_Info(false)) {
    DebugPrint("get dev drive info fail before format\r\n");
    return false;
  }
  if (!Format_Ssd_Device(AP_OtSet.sToolPath.str())) {
    DebugPrint("format fail\r\n");
    return false;
  }
  if (!AutoMP_Get_Dev_Drive_Info(true)) {
    DebugPrint("get dev drive info fail after format\r\n");
    return false;
  }
  return true;
}

namespace {

std::uint32_t DiskNumberOf(const Auto_MP_PortInfo& port) {
  std::uint32_t number = 0;
  std::memcpy(&number, port.DiskNumber.data() + 4, sizeof number);
  return number;
}

const char* DrivePathOf(const Auto_MP_PortInfo& port) {
  if (port.ucDevNum == kAutoMpNoDevice || port.ucDevNum >= kPortCount) return nullptr;
  const char* path = AP_Instance[port.ucDevNum].pDevicePath;
  return path != nullptr && *path != '\0' ? path : nullptr;
}

}  // namespace

bool AutoMpStation::AutoMP_Get_Dev_Drive_Info(bool letters) {
  for (int p = 0; p < kAutoMpPortCount; ++p) {
    Auto_MP_PortInfo& port = info_.PortInfo[p];
    const char* path = DrivePathOf(port);
    if (port.ucFwTestSel != kAutoMpFwSelected) {
      // Not in this check (no drive, never ran, failed before it, or already judged): no new
      // firmware verdict, so its tile keeps what its run or its check gave.
      port.ucFwTestSel = kAutoMpFwNotSelected;
      continue;
    }
    if (port.ucDevNum == kAutoMpNoDevice) {
      // Chosen for the check but not linked for it: nothing was judged, its tile keeps its pass.
      port.ucFwTestSel = kAutoMpFwNotSelected;
      port.ucLock = kLocked;
      if (port.ucLinkSts != kAutoMpLinkError) Show(kShowMpOk, p);
      Memo(Format("SSD %d (not linked): not checked", p + 1));
      continue;
    }
    if (path == nullptr) {
      // Chosen for the check, but its drive is gone: a failed check, said in the memo and the tile.
      port.ucFwTestSel = kAutoMpFwNotSelected;
      port.ucFwTestSts = kAutoMpFwFail;
      port.ucLock = kLocked;
      Show(kShowFwFail, p);
      Memo(Verdict(p, port.ucDevNum, "FW-FAIL"));
      continue;
    }
    platform::StorageDeviceNumber number;
    if (!GetPhysicalDeviceNumber(path, number)) {
      Memo("Get fail");
      port.DiskNumber.fill(0xFF);
      port.ucFwTestSel = kAutoMpFwNotSelected;
      port.ucFwTestSts = kAutoMpFwFail;
      return false;
    }
    std::memcpy(port.DiskNumber.data(), &number.device_type, 4);
    std::memcpy(port.DiskNumber.data() + 4, &number.device_number, 4);
    std::memcpy(port.DiskNumber.data() + 8, &number.partition_number, 4);
    Memo(Format("%d/%d/%d", number.device_type, number.device_number, number.partition_number));
    if (!letters) continue;
    // FW OK needs both: the format ran through, and the new volume has a letter. A failed format
    // over an old volume would otherwise still find the old letter.
    FormatRunner* runner = CurrentFormatRunner();
    const std::optional<bool> outcome = runner != nullptr ? runner->Outcome(number.device_number) : std::nullopt;
    char letter = 0;
    if (!outcome.value_or(false)) {
      Memo(Format("disk%d:format fail", number.device_number));
      port.ucFwTestSts = kAutoMpFwFail;
      Show(kShowFwFail, p);
    } else if (Get_Dev_Drive_Letter(number, letter)) {
      port.cDriveLetter = static_cast<std::uint8_t>(letter);
      Memo(Format("disk%d: %c", number.device_number, letter));
      port.ucFwTestSts = kAutoMpFwOk;
      Show(kShowFwOk, p);
    } else {
      Memo(Format("disk%d:get letter fail", number.device_number));
      port.ucFwTestSts = kAutoMpFwFail;
      Show(kShowFwFail, p);
    }
    Memo(Verdict(p, port.ucDevNum, port.ucFwTestSts == kAutoMpFwOk ? "FW-OK" : "FW-FAIL"));
    port.ucLock = kLocked;
  }
  return true;
}

bool AutoMpStation::Format_Ssd_Device(const std::string& folder) {
  if (folder.empty()) return false;
  // A selected port whose files or runner fail is finished: FW fail, locked and shown.
  const auto give_up = [this](int p) {
    Auto_MP_PortInfo& port = info_.PortInfo[p];
    port.ucFwTestSel = kAutoMpFwNotSelected;
    port.ucFwTestSts = kAutoMpFwFail;
    port.ucLock = kLocked;
    Show(kShowFwFail, p);
  };
  Memo("Generate Disk part file...\r\n");
  for (int p = 0; p < kAutoMpPortCount; ++p) {
    const Auto_MP_PortInfo& port = info_.PortInfo[p];
    if (port.ucFwTestSel == kAutoMpFwNotSelected) continue;
    const char* path = DrivePathOf(port);
    std::string why = "the drive has no device path";
    if (path == nullptr || Gen_DiskPart_File(folder, DiskNumberOf(port), path, &why) != DiskPartFile::kWritten) {
      Memo(Format("disk%d:not formatted: %s", DiskNumberOf(port), why.c_str()));
      give_up(p);
    }
  }
  Memo("Excute Format Cmd...\r\n");
  for (int p = 0; p < kAutoMpPortCount; ++p) {
    const Auto_MP_PortInfo& port = info_.PortInfo[p];
    if (port.ucFwTestSel == kAutoMpFwNotSelected) continue;
    // The run is a job on its drive at the power gate from its start to its end: that drive's
    // supply waits for it, the other ports' do not.
    std::shared_ptr<platform::DriveJob> job;
    {
      ReleaseRecord released;
      if (const char* path = DrivePathOf(port)) job = std::make_shared<platform::DriveJob>(path);
    }
    std::string why;
    if (!job || !*job) {
      Memo(Format("disk%d:format not started: a power change of its drive is under way", DiskNumberOf(port)));
      give_up(p);
    } else if (!Execute_Format_Bat(folder, DiskNumberOf(port), &why, std::move(job))) {
      Memo(Format("disk%d:format not started: %s", DiskNumberOf(port), why.c_str()));
      give_up(p);
    }
  }
  Memo("Check Format Result...\r\n");
  for (int pass = 1; pass <= 60; ++pass) {
    bool left = false;
    for (int p = 0; p < kAutoMpPortCount && !left; ++p) {
      const Auto_MP_PortInfo& port = info_.PortInfo[p];
      if (port.ucFwTestSel == kAutoMpFwNotSelected) continue;
      left = Check_Format_Bat_Exist(folder, DiskNumberOf(port));
    }
    if (!Wait(1000)) return false;
    if (pass == 60) {
      // The runs still under way end after their current command; their disks keep their power
      // until then.
      if (FormatRunner* runner = CurrentFormatRunner()) runner->CancelRuns();
      Memo("Check Format Time out...");
      return false;
    }
    if (!left) {
      Memo("done ...\r\n");
      return true;
    }
  }
  return false;
}

void AutoMpStation::Get_ALL_Disk_Number_Info(bool full) {
  if (full) {
    for (Auto_MP_DiskEntry& entry : info_.DiskTbl) entry = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    info_.ucDiskCnt = 0;
  }
  const std::uint32_t mask = platform::CurrentVolumeSystem().LogicalDriveMask();
  for (int index = 0; index < 26; ++index) {
    if ((mask & (1u << index)) == 0) continue;
    const char letter = static_cast<char>('A' + index);
    DebugPrint("%c", letter);
    bool listed = false;
    for (int i = 0; i < info_.ucDiskCnt; ++i) listed = listed || info_.DiskTbl[i].DriveLetter == static_cast<std::uint32_t>(letter);
    if (!full && listed) continue;
    // The table holds 50 entries; a further letter is not recorded.
    if (info_.ucDiskCnt >= kAutoMpDiskTableSize) break;
    Auto_MP_DiskEntry& entry = info_.DiskTbl[info_.ucDiskCnt];
    platform::StorageDeviceNumber number;
    if (GetPhysicalDeviceNumber(std::string("\\\\.\\") + letter + ":", number)) {
      entry = {number.device_type, number.device_number, static_cast<std::uint32_t>(letter)};
      Memo(Format("%c:%d/%d/%c", letter, number.device_type, number.device_number, letter));
    } else {
      entry = {255, 255, static_cast<std::uint32_t>(letter)};
      Memo(Format("%c:fail", letter));
    }
    ++info_.ucDiskCnt;
  }
}

void AutoMpStation::AutoMP_Reset_Thread() {
  DebugPrint("#########AutoMP_Reset_Thread\r\n");
  host_.ArmTimer(kAutoMpWatchdogTimer, kAutoMpWatchdogMs);
  std::string path;
  if (GetHidDevicePath(path) != 0) {
    info_.sHidPath = path;
    // The runner's own mounts go before the drives lose their power.
    if (FormatRunner* runner = CurrentFormatRunner()) runner->ReleaseVolumes();
    PowerOffAll();
    for (int p = 0; p < kAutoMpPortCount; ++p) {
      Clean_Dev_Plug_Num(info_, p);
      Single_Clear_Loop_Back_Mode(info_, p);
    }
    Clean_Loader_Status(info_);
  } else {
    host_.MessageBox("Get HID PATH FAIL");
  }
  EndRunningTiles();
  host_.KillTimer(kAutoMpWatchdogTimer);
}

// ---------------------------------------------------------------------------------------------
// Polling and linking.

bool AutoMpStation::Refresh_Dev_Hid_Info() {
  DebugPrint("#########Refresh_Dev_Hid_Info\r\n");
  info_.ucOnlineNum = 0;
  info_.ucEmptyNum = kAutoMpPortCount;
  info_.ucUnlockNum = 0;
  info_.ucLinkNum = 0;
  info_.ucDevConnectNum = 0;
  info_.ucUnlockList.fill(0xFF);
  if (!Get_HidDev_SSD_status(info_) || !Get_Plug_Num_HidDev(info_)) {
    Memo("");
    return false;
  }
  const bool check_fw = info_.AutoMpCheckFW != 0;
  const int tool_mode = host_.ToolMode();
  for (int p = 0; p < kAutoMpPortCount; ++p) {
    Auto_MP_PortInfo& port = info_.PortInfo[p];
    if (port.ucSsdSts == 1) {
      ++info_.ucOnlineNum;
      --info_.ucEmptyNum;
      Show(kShowOnLine, p);
      if (port.ucPlugNum == 1) {
        Clean_Dev_Info(info_, p);
        Clean_Dev_Plug_Num(info_, p);
        port.ucSsdSts = 1;
        Show(kShowOnLine, p);
        host_.ShowDevPort(p, 0, 0);
        Memo(Format("~.~ Found New %d Device!!!", p + 1));
      }
      if (port.ucPowerSts == kAutoMpPowerOff) {
        port.ucLinkSts = kAutoMpNotLinked;
        port.ucDevNum = kAutoMpNoDevice;
        Show(kShowOnLineKeep, p);
      }
      if (port.ucLinkSts == kAutoMpLinkError) Show(kShowLinkErr, p);
      if (port.ucMpSts == kAutoMpMpFail) Show(kShowMpFail, p);
      if (check_fw && tool_mode != 0) {
        if (port.ucRdtSts == kAutoMpRdtFail) Show(kShowFwFail, p);
        if (port.ucRdtSts == kAutoMpRdtOk) Show(kShowFwOk, p);
      } else if (check_fw) {
        if (port.ucFwTestSts == kAutoMpFwFail) Show(kShowFwFail, p);
        if (port.ucFwTestSts == kAutoMpFwOk) Show(kShowFwOk, p);
      } else {
        if (port.ucMpSts == kAutoMpMpFail) Show(kShowMpFail, p);
        if (port.ucMpSts == kAutoMpMpOk) Show(kShowMpOk, p);
      }
      if (port.ucLock == 0) info_.ucUnlockList[info_.ucUnlockNum++] = static_cast<std::uint8_t>(p);
    } else {
      Clean_Dev_Info(info_, p);
      Clean_Dev_Plug_Num(info_, p);
      Show(kShowOffLine, p);
      host_.ShowDevPort(p, 0, 0);
      port.ucLock = kLocked;
    }
  }
  return true;
}

bool AutoMpStation::AutoMP_Check_Dev_Status() {
  DebugPrint("######AutoMP_Check_Dev_Status######\r\n");
  if (!Refresh_Dev_Hid_Info()) return false;
  Memo(Format("Online Device = %d  !!!", info_.ucOnlineNum));
  Memo(Format("Unlock Device = %d  !!!", info_.ucUnlockNum));
  const auto& ports = info_.PortInfo;
  Memo(Format("Online Map = %x,%x,%x,%x,%x,%x,%x,%x  !!!", ports[0].ucSsdSts, ports[1].ucSsdSts, ports[2].ucSsdSts,
              ports[3].ucSsdSts, ports[4].ucSsdSts, ports[5].ucSsdSts, ports[6].ucSsdSts, ports[7].ucSsdSts));
  return true;
}

bool AutoMpStation::AutoMP_Polling_Dev() {
  DebugPrint("#########AutoMP_Polling_Dev\r\n");
  if (info_.AutoMpFunc != 0 || LoadFlag(info_.bCheckFwPending) != 0) {
    StoreFlag(info_.bCheckFwPending, 0);
    return AutoMP_Check_Dev_Status();
  }
  if (info_.bFirstPoll == 1) {
    const bool ok = AutoMP_Check_Dev_Status();
    if (ok) info_.bFirstPoll = 0;
    return ok;
  }
  if (!PowerOffAll()) return false;
  Memo("Please replace SSD...");
  if (!Refresh_Dev_Hid_Info()) return false;
  if (info_.ucUnlockNum == kAutoMpPortCount) {
    Memo("replaceable SSD quantity is 0");
  } else {
    Memo(Format("replaceable SSD quantity is %d\r\nCurrent replaceable SSD ID:", kAutoMpPortCount - info_.ucUnlockNum));
    for (int p = 0; p < kAutoMpPortCount; ++p) {
      if (info_.PortInfo[p].ucLock == kLocked || info_.PortInfo[p].ucSsdSts == 0) {
        Memo(Format("*****SSD %d*****", p + 1));
      }
    }
  }
  for (;;) {
    host_.ArmTimer(kAutoMpWatchdogTimer, kAutoMpWatchdogMs);
    if (!Refresh_Dev_Hid_Info()) return false;
    if (!Wait(1000)) return false;
    if (LoadFlag(info_.bRun) == 0) {
      host_.KillTimer(kAutoMpWatchdogTimer);
      return true;
    }
    if (info_.ucUnlockNum >= info_.AutoMpDeviceQuantity) return true;
  }
}

int AutoMpStation::Refresh_OneByone_Online_Dev(int p) {
  DebugPrint("#########Refresh_OneByone_Online_Dev\r\n");
  linking_.store(p);
  if (!PowerOff(p)) return 0;
  StoreFlag(info_.ucArrivalSts, kAutoMpWaitArrival);
  DebugPrint("Link %d SSD...", p + 1);
  ++info_.ucLinkNum;
  StoreFlag(info_.bWaitLink, 1);
  if (!PowerOn(p)) return 0;
  Show(kShowRunning, p);
  return 1;
}

bool AutoMpStation::AutoMP_Running_Dev() {
  DebugPrint("#########AutoMP_Running_Dev\r\n");
  Memo("Online Device Running...");
  struct EndLinking {
    std::atomic<int>& port;
    ~EndLinking() { port.store(-1); }
  } end_linking{linking_};
  info_.ucCurPort = 0;
  while (info_.ucCurPort < kAutoMpPortCount) {
    if (platform::StopRequested()) return false;
    // The quantity bounds a production cycle; the firmware check links every SSD it may judge.
    if (info_.AutoMpMode != 0 && info_.AutoMpFunc == 0 && !checking_fw_ && info_.ucLinkNum == info_.AutoMpDeviceQuantity) {
      return true;
    }
    const int p = info_.ucCurPort;
    Auto_MP_PortInfo& port = info_.PortInfo[p];
    host_.ArmTimer(kAutoMpWatchdogTimer, kAutoMpWatchdogMs);
    if (port.ucLock == kLocked) {
      ++info_.ucCurPort;
      continue;
    }
    if (Refresh_OneByone_Online_Dev(p) == 0) {
      info_.bErr = 1;
      return false;
    }
    bool arrived = true;
    for (int waits = 0; LoadFlag(info_.ucArrivalSts) == kAutoMpWaitArrival;) {
      if (!Wait(1000)) return false;
      if (++waits == 10 && LoadFlag(info_.ucArrivalSts) == kAutoMpWaitArrival) {
        Memo(Format(" %d SSD Link TO !", p + 1));
        StoreFlag(info_.bWaitLink, 0);
        arrived = false;
        break;
      }
    }
    if (arrived) {
      if (!Wait(2000)) return false;
      EnumerateDrives();
      StoreFlag(info_.bWaitLink, 0);
      if (platform::StopRequested()) return false;
      if (g_EnCustomizePortMap != 0) {
        bool mapped = false;
        for (WORD mapped_port : g_CustomizePortMap) mapped = mapped || mapped_port == port.ucDevNum;
        if (!mapped) {
          // The skipped port keeps no drive: a later run of the drive seen last (the main
          // window's own START) must not give its verdict to this port.
          port.ucDevNum = kAutoMpNoDevice;
          if (!PowerOff(p)) return false;
          ++info_.ucCurPort;
          --info_.ucLinkNum;
          continue;
        }
      }
      // The port's SSD is known only as the drive that arrived while the port was powered: one
      // pulled out meanwhile leaves that place to any drive plugged into the station itself. The
      // board says whether the port still holds an SSD; if not, whatever was bound is not it.
      if (port.ucDevNum != kAutoMpNoDevice) {
        if (!Get_HidDev_SSD_status(info_)) {
          info_.bErr = 1;
          return false;
        }
        if (port.ucSsdSts != 1) {
          Memo(Format(" %d SSD is no longer in its port", p + 1));
          port.ucDevNum = kAutoMpNoDevice;
        }
      }
      const int connected = info_.ucDevConnectNum;
      const int relisted = info_.ucRelistCnt;
      const int linking = info_.ucLinkNum;
      // Linked only with a drive bound to the port: its results must find their board port.
      if (connected - relisted == linking && port.ucDevNum != kAutoMpNoDevice) {
        Memo(Format("*****%d Dev Link OK*****", p + 1));
        port.ucLinkSts = kAutoMpLinked;
        linked_drive_[p].store(port.ucDevNum);
        host_.ShowDevPort(p, port.ucDevNum, 1);
        ++info_.ucCurPort;
        continue;
      }
      if (connected >= linking && connected - relisted > linking) {
        // More drives than linked ports: note the drives visible while the port is off and link
        // the port again. The port's own binding goes first: a drive wrongly bound to it would
        // otherwise never be noted and be bound again.
        if (!PowerOff(p)) {
          info_.bErr = 1;
          return false;
        }
        --info_.ucLinkNum;
        port.ucDevNum = kAutoMpNoDevice;
        if (!Wait(4000)) return false;
        info_.ucRelistDev.fill(0xFF);
        info_.ucRelistCnt = 0;
        StoreFlag(info_.bWaitLink, 1);
        info_.bRelist = 1;
        EnumerateDrives();
        info_.bRelist = 0;
        StoreFlag(info_.bWaitLink, 0);
        continue;
      }
    }
    // Retry or give up.
    if (port.ucRelinkCnt == port.ucRelinkMax) {
      ++info_.ucLinkFailNum;
      --info_.ucLinkNum;
      --info_.ucUnlockNum;
      port.ucLinkSts = kAutoMpLinkError;
      port.ucLock = kLocked;
      Memo(Format(" %d SSD restart fail, link next...", p + 1));
      Show(kShowLinkErr, p);
      host_.ShowDevPort(p, 0, 0);
      if (!PowerOff(p)) {
        info_.bErr = 1;
        return false;
      }
      if (!Wait(4000)) return false;
    } else {
      --info_.ucLinkNum;
      port.ucLinkSts = kAutoMpLinkError;
      ++port.ucRelinkCnt;
      port.ucDevNum = kAutoMpNoDevice;
      Memo(Format(" %d SSD Link Err, Relink...", p + 1));
      host_.ShowDevPort(p, 0, 0);
      if (!PowerOff(p)) {
        info_.bErr = 1;
        return false;
      }
      if (!Wait(4000)) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Current and loop-back tests.

bool AutoMpStation::Check_Electric_Detect() {
  Memo("*****Electric detect*****");
  if (!Electric_Detect_Status(info_)) return false;
  for (int p = 0; p < kAutoMpPortCount; ++p) {
    const Auto_MP_PortInfo& port = info_.PortInfo[p];
    if (port.ucLock == kLocked) continue;
    const float milliamps = port.wElectric / 100.0f;
    Memo(Format("%d-M.2 is %0.2f(mA)", p, milliamps));
    if (info_.AutoMpElecThold != 0.0f && milliamps > info_.AutoMpElecThold) {
      Memo(Format("%d-M.2 Electric test fail", p));
    }
  }
  return true;
}

bool AutoMpStation::Check_Pcie_Loop_Back() {
  Memo("*****PCIE LOOP BACK*****");
  bool accepted = false;
  {
    ReleaseRecord released;
    accepted = host_.PrepareParameters();
  }
  if (!accepted) {
    Memo("The settings pages hold a value that was refused.");
    return false;
  }
  for (int slot = 0; slot < kSlotCount; ++slot) {
    host_.ArmTimer(kAutoMpWatchdogTimer, kAutoMpLoopBackWatchdogMs);
    const WORD drive = g_DeviceToPortMap[slot];
    if (drive == kUnmappedSlot || drive >= kPortCount || PortDevInfo[drive].dwDeviceReady == 0) continue;
    int k = -1;
    for (int p = 0; p < kAutoMpPortCount; ++p) {
      if (info_.PortInfo[p].ucDevNum == drive) k = p;
    }
    // A drive that sits on no board port has no board port to switch: it is left out.
    if (k < 0) {
      Memo(Format("[%d]not on the power board", drive));
      continue;
    }
    const BYTE port = static_cast<BYTE>(drive);
    // The drive's commands take seconds and touch no station record.
    const bool drive_ok = [&] {
      ReleaseRecord released;
      if (VP_LoadGDP(port, 1, 1) == 0) {
        Memo(Format("######### - [%d]load GDP fail!\n", drive));
        return false;
      }
      if (!VP_EnableVendorCmd(port, 1)) {
        Memo(Format("######### - [%d]enable vendor cmd fail!\n", drive));
        return false;
      }
      return VP_Pcie_LoopBack(port);
    }();
    if (!drive_ok) return false;
    Memo(Format("[%d]start to loop back!\n", k));
    if (!Single_Boot_Loop_Back_Mode(info_, k)) return false;
  }
  for (int left : {20, 15, 10, 5}) {
    if (!Wait(5000)) return false;
    Memo(Format("Wait %d(s)... ", left));
  }
  Memo("Loop back test done. ");
  for (int k = 0; k < kAutoMpPortCount; ++k) {
    if (!Single_Clear_Loop_Back_Mode(info_, k)) return false;
  }
  return true;
}

void AutoMpStation::Statist_Dev_Err_Info(std::uint32_t statistics[5]) {
  ++statistics[0];
  for (const Auto_MP_PortInfo& port : info_.PortInfo) {
    if (port.ucMpSts == kAutoMpMpFail) ++statistics[4];
    if (port.ucLinkSts == kAutoMpLinkError) ++statistics[3];
  }
  Memo(Format("MP loop :%d/link Fail:%d/mp err:%d !!!", statistics[0], statistics[3], statistics[4]));
  for (int p = 0; p < kAutoMpPortCount; ++p) Clean_Dev_Info(info_, p);
}

}  // namespace station
