// The run around the workers: START's checks and preparations, the start of one worker per
// drive, the wait, Stop and the per-slot time-out, the yield and the run log.
#include <algorithm>
#include <memory>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/clock.h"
#include "platform/durable_file.h"
#include "platform/thread_control.h"
#include "platform/volumes.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/base/usb_records.h"
#include "qxlib/proc/gdp_load.h"
#include "qxlib/proc/host_io.h"
#include "qxlib/proc/mode_control.h"
#include "qxlib/proc/sys_reads.h"
#include "qxlib/transport/volume_removal.h"
#include "station/core/error_codes.h"
#include "station/core/run/discovery.h"
#include "station/core/run/run_engine.h"
#include "station/core/run/run_files.h"
#include "station/core/run/serial_plan.h"
#include "station/core/settings/station_settings.h"

SlotRun g_SlotRun[kSlotCount];
std::atomic<BYTE> g_PortRdtState[kPortCount];

namespace {

std::mutex g_time_mutex;
std::function<std::tm()> g_time_source;

bool SlotReady(int slot, int& port) {
  const WORD mapped = g_DeviceToPortMap[slot];
  if (mapped == kUnmappedSlot || mapped >= kPortCount) return false;
  port = mapped;
  return PortDevInfo[port].dwDeviceReady != 0;
}

std::string TimeText(const std::tm& t) {
  char text[40];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d\t", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

void JoinSlot(int slot) {
  if (g_SlotRun[slot].thread.joinable()) g_SlotRun[slot].thread.join();
}

// The per-slot watchdogs: one thread that sleeps until the earliest armed deadline (on the
// platform clock, which may run faster than real time) and marks every slot whose deadline has
// passed while its worker still runs. It does not depend on the window's event loop, so a modal
// window or a nested wait cannot hold a time-out back.
class Watchdog {
 public:
  static Watchdog& Instance() {
    static Watchdog watchdog;
    return watchdog;
  }
  void Poke() {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
    }
    wake_.Request();
  }
  ~Watchdog() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    wake_.Request();
    thread_.join();
  }

 private:
  void Loop(std::stop_token stop) {
    // A poke ends the watchdog's sleep as a stop request ends a worker's: the sleep is on the
    // platform clock, so with a test's stepped clock a deadline passes only while the workers
    // wait (a worker the machine holds back is not timed out before it has done its work).
    platform::ScopedStopSignal bound(wake_);
    while (!stop.stop_requested()) {
      // Cleared before the look: a poke that comes after it ends the sleep below at once.
      wake_.Reset();
      std::uint64_t next = 0;
      for (int s = 0; s < kSlotCount; ++s) {
        std::uint64_t deadline = 0;
        {
          std::lock_guard lock(g_SlotRun[s].mutex);
          if (g_SlotRun[s].exit_code == kThreadStillActive) deadline = g_SlotRun[s].deadline_ms;
        }
        if (deadline == 0) continue;
        if (platform::NowMs() >= deadline) {
          DebugPrint("######### - OnTimer - nTimerID is %d\n", s + 1);
          MarkSlot(s, kCodeTimeout);
          continue;
        }
        if (next == 0 || deadline < next) next = deadline;
      }
      if (stop.stop_requested()) break;
      if (next != 0) {
        platform::SleepUntilMs(next);
      } else {
        // Nothing armed: asleep until the next poke.
        wake_.WaitFor(std::chrono::hours(1));
      }
    }
  }

  std::mutex mutex_;
  platform::StopSignal wake_;
  std::jthread thread_;
};

}  // namespace

void ArmSlotWatchdog(int slot, std::uint64_t deadline_ms) {
  if (slot < 0 || slot >= kSlotCount) return;
  {
    std::lock_guard lock(g_SlotRun[slot].mutex);
    if (g_SlotRun[slot].marked) return;
    g_SlotRun[slot].deadline_ms = deadline_ms;
  }
  if (deadline_ms != 0) Watchdog::Instance().Poke();
}

std::tm RunLocalTime() {
  {
    std::lock_guard lock(g_time_mutex);
    if (g_time_source) return g_time_source();
  }
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

void SetRunLocalTimeSource(std::function<std::tm()> source) {
  std::lock_guard lock(g_time_mutex);
  g_time_source = std::move(source);
}

RunHooks& Hooks() {
  static RunHooks hooks;
  return hooks;
}

void RunHost::WaitForWake(std::chrono::microseconds limit) {
  std::unique_lock lock(wake_mutex_);
  wake_cv_.wait_for(lock, limit, [&] { return woken_; });
  woken_ = false;
}

void RunHost::Wake() {
  {
    std::lock_guard lock(wake_mutex_);
    woken_ = true;
  }
  wake_cv_.notify_all();
}

bool MarkSlot(int slot, int code) {
  if (slot < 0 || slot >= kSlotCount) return false;
  SlotRun& run = g_SlotRun[slot];
  {
    std::lock_guard lock(run.mutex);
    if (run.marked || run.exit_code != kThreadStillActive) return false;
    run.marked = true;
    run.mark_code = code;
    run.deadline_ms = 0;
    const WORD port = g_DeviceToPortMap[slot];
    if (port < kPortCount) {
      PortDevInfoRecord& rec = PortDevInfo[port];
      rec.dwErrorCode = code;
      rec.dwFailCode = code;
      rec.iStatus = -1;
      // A production drive ended by Stop or by its time-out was tested and failed: the yield
      // counts it so, as its run log row (S00, T00) reads. A sorting-result scan is no production
      // run and leaves the yield alone.
      if (run.production && (code == kCodeStop || code == kCodeTimeout)) rec.iResult = -1;
    }
    g_DeviceStatusText[slot].Set(ErrorDisplayText(code));
    g_DevicePanelColor[slot] = kColorFail;
    // Last: whoever sees the exit code sees the drive's texts and records already marked.
    run.exit_code = kWorkerTerminated;
    run.stop.Request();
  }
  NotifySlotChanged(slot);
  return true;
}

void JoinAllWorkers() {
  for (int s = 0; s < kSlotCount; ++s) {
    g_SlotRun[s].stop.Request();
    JoinSlot(s);
    std::lock_guard lock(g_SlotRun[s].mutex);
    g_SlotRun[s].marked = false;
    g_SlotRun[s].mark_code = 0;
    g_SlotRun[s].deadline_ms = 0;
    g_SlotRun[s].exit_code = kWorkerEnded;
    g_SlotRun[s].stop.Reset();
  }
}

namespace {
std::mutex g_off_window_mutex;
std::vector<platform::StopSignal*> g_off_window_stops;  // of the drive work now off the window
}  // namespace

bool RunOffWindow(RunHost& host, const std::function<void()>& work) {
  platform::StopSignal stop;
  {
    std::lock_guard lock(g_off_window_mutex);
    g_off_window_stops.push_back(&stop);
  }
  std::atomic<bool> done{false};
  auto body = [&] {
    platform::ScopedStopSignal bind(stop);
    work();
    done = true;
    host.Wake();
  };
  try {
    std::thread worker(body);
    // Short waits: a nested wait of the same window may take the wake meant for this one.
    while (!done) host.WaitForWake(std::chrono::milliseconds(20));
    worker.join();
  } catch (const std::system_error&) {
    if (!done) body();  // no thread to be had: the work runs here, bounded by the drives' time-outs
  }
  {
    std::lock_guard lock(g_off_window_mutex);
    std::erase(g_off_window_stops, &stop);
  }
  return !stop.Requested();
}

void StopOffWindowWork() {
  std::lock_guard lock(g_off_window_mutex);
  for (platform::StopSignal* stop : g_off_window_stops) stop->Request();
}

void StopSpeedButtonClick(RunHost& host) {
  if (g_nPortConnectedNum == 0) {
    host.Message("No connected device!!", false);
    return;
  }
  StopOffWindowWork();
  for (int s = 0; s < kSlotCount; ++s) {
    int port = 0;
    if (SlotReady(s, port)) MarkSlot(s, kCodeStop);
  }
  host.Wake();
}

namespace {

}  // namespace

// The drives a run starts now: selected, mapped and ready, within the ports the request means
// (LimitRunToPorts), and not taken out since the last discovery (another may be in its place,
// under its records).
int ChooseDrives(bool chosen[kSlotCount]) {
  int count = 0;
  for (int s = 0; s < kSlotCount; ++s) chosen[s] = false;
  for (int s = 0; s < kSlotCount && count < g_nPortConnectedNum; ++s) {
    int port = 0;
    if (!SlotSelected(s) || !SlotReady(s, port)) continue;
    if (!PortInRunLimit(port) || PortRemovedSinceDiscovery(port)) continue;
    chosen[s] = true;
    ++count;
  }
  return count;
}

namespace {

// The barcode entered for the drive of slot `s`.
std::string SlotBarcode(int s) {
  const char* barcode = gJMGlobal.sBurnedSerialNum[g_DeviceToPortMap[s]];
  return std::string(barcode, strnlen(barcode, sizeof gJMGlobal.sBurnedSerialNum[0]));
}

// How the record names this run: its time and serial number mode.
std::string RunWhere() {
  static const char* const kModes[] = {"None", "Auto Increase in Dec", "Auto Increase in Hex", "Barcode", "Inherit SN"};
  const std::tm t = RunLocalTime();
  char text[96];
  const int mode = AP_INIState.SNInputMode;
  std::snprintf(text, sizeof text, "in the run of %04d/%02d/%02d %02d:%02d:%02d (%s)", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, mode <= 4 ? kModes[mode] : "?");
  return text;
}

}  // namespace

bool DecideSerialPlan(RunHost& host, DecidedSerials& decided) {
  bool chosen[kSlotCount];
  decided = DecidedSerials{};
  decided.drives = ChooseDrives(chosen);
  std::vector<std::string> barcodes;
  decided.barcodes.assign(kSlotCount, std::string());
  for (int s = 0; s < kSlotCount; ++s) {
    if (!chosen[s]) continue;
    barcodes.push_back(SlotBarcode(s));
    decided.barcodes[s] = barcodes.back();
  }
  decided.record_path = host.SerialRecordPath();
  if (!decided.record_path.empty() && decided.drives > 0 && station::UsesSerialRecord(AP_INIState)) {
    std::string why;
    if (!station::ReadSerialRecord(decided.record_path, decided.given, why)) {
      host.Message(why + "No drive was started.\n", true);
      return false;
    }
  }
  decided.plan = station::PlanSerialNumbers(AP_INIState, decided.drives, barcodes, decided.given, RunWhere());
  if (!decided.plan.refusal.empty()) {
    host.Message(decided.plan.refusal + "No drive was started.\n", true);
    return false;
  }
  if (!decided.plan.next_counter.empty()) {
    std::string why;
    if (!host.CanReserveSerialNumbers(why)) {
      host.Message(why + "The serial numbers of this run could not be reserved: no drive was started.\n", true);
      return false;
    }
  }
  // The record is written with the counter, before the first worker: a record that cannot be
  // written refuses now, before anything reaches a drive.
  if (!decided.record_path.empty() && decided.plan.record != decided.given) {
    std::string why;
    if (!platform::CanReplaceFile(decided.record_path, why)) {
      host.Message("Cannot write the record of the serial numbers given to " + decided.record_path + " (" + why +
                       ")!\nThe serial numbers of this run could not be reserved: no drive was started.\n",
                   true);
      return false;
    }
  }
  for (const std::string& question : station::PlanQuestions(decided.plan)) {
    if (!host.Confirm(question)) return false;
    DebugPrint("######### - %s: the operator's choice\n", question.c_str());
  }
  return true;
}

int MultiExecuteDevice(RunHost& host, const std::function<void()>& after, const DecidedSerials* decided_before) {
  const std::string start_text = TimeText(RunLocalTime());
  const auto start_clock = std::chrono::system_clock::now();
  const std::vector<CheckItem> items = host.TestItems();
  const int checked = static_cast<int>(std::count_if(items.begin(), items.end(), [](const CheckItem& i) { return i.checked; }));
  const int hmui = host.EnHMUI();

  DebugPrint("######### - 1 - [%d]g_SelectedDevice is 0x%02X\n", 0, g_SelectedDevice.load());
  // The serial numbers and EUI-64s of the run, decided before any drive was touched.
  DecidedSerials decided_here;
  if (decided_before == nullptr && !DecideSerialPlan(host, decided_here)) return 0;
  const DecidedSerials& decided = decided_before != nullptr ? *decided_before : decided_here;
  // The plan as reserved: another station sharing the settings file may have moved its counter on.
  station::SerialPlan plan = decided.plan;

  // The drives of this run, fixed before anything is reserved or started: those the plan was
  // made for, less any taken out since.
  bool chosen[kSlotCount] = {};
  const int chosen_count = ChooseDrives(chosen);
  for (int s = 0; s < kSlotCount; ++s) {
    if (chosen[s]) DebugPrint("######### - g_DeviceToPortMap[%d] is %d\n", s, static_cast<int>(g_DeviceToPortMap[s]));
    int port = 0;
    if (!chosen[s] && SlotSelected(s) && SlotReady(s, port) && !PortInRunLimit(port)) {
      DebugPrint("######### - Port %d: not one of the drives this run was asked for; left untouched\n", port);
    }
  }
  if (chosen_count > decided.drives) {
    host.Message("More drives are ready than the serial numbers of this run were planned for: no drive was started.\n"
                 "Please press START again.\n",
                 true);
    return 0;
  }
  // Each drive's barcode is the one the plan judged (and the operator's answers named).
  if (AP_INIState.TestItemFlags[kCodeDownload] != 0 && AP_INIState.SNInputMode == 3 && decided_before != nullptr) {
    for (int s = 0; s < kSlotCount; ++s) {
      if (!chosen[s] || static_cast<std::size_t>(s) >= decided.barcodes.size() || SlotBarcode(s) == decided.barcodes[s]) continue;
      host.Message("The barcode serial number of the drive in slot " + std::to_string(s + 1) +
                       " changed while START checked the drives: no drive was started.\nPlease press START again.\n",
                   true);
      return 0;
    }
  }
  // The record may not have changed since the plan was made on it.
  if (!decided.record_path.empty() && decided.drives > 0 && station::UsesSerialRecord(AP_INIState)) {
    station::SerialRecord now;
    std::string why;
    if (!station::ReadSerialRecord(decided.record_path, now, why)) {
      host.Message(why + "No drive was started.\n", true);
      return 0;
    }
    if (now != decided.given) {
      host.Message("The record of the serial numbers given, " + decided.record_path +
                       ", changed while START checked the drives: no drive was started.\nPlease press START again.\n",
                   true);
      return 0;
    }
  }

  // The serial numbers the run may hand out are reserved before the first drive gets one: in the
  // settings file's counter, then in the station's record of serial numbers given (whatever
  // settings file is in use). A crash at any moment of the run leaves unused serial numbers, never
  // one given twice.
  // Stations that share the settings file reserve one at a time, each past the counter the file
  // holds: a counter another station moved on past this station's is where this run starts.
  std::shared_ptr<platform::FileLock> counter_lock;
  if (!plan.next_counter.empty()) {
    const std::string file = host.SerialCounterFile();
    std::string why;
    if (!file.empty()) {
      counter_lock = station::LockSerialCounter(file, why);
      if (!counter_lock) {
        host.Message(why + "The serial numbers of this run could not be reserved: no drive was started.\n", true);
        return 0;
      }
      const std::string start = plan.first_counter.empty() ? AP_INIState.SerialNum.str() : plan.first_counter;
      const std::string theirs = station::FileSerialCounter(file);
      if (station::CounterPast(theirs, start, AP_INIState.SNInputMode)) {
        DebugPrint("######### - The serial number counter of %s is %s, past this station's %s: the run starts there\n",
                   file.c_str(), theirs.c_str(), start.c_str());
        INIStateRecord from = AP_INIState;
        from.SerialNum.assign(theirs);
        station::SerialPlan moved = station::PlanSerialNumbers(from, decided.drives, {}, decided.given, RunWhere());
        if (!moved.refusal.empty()) {
          host.Message(moved.refusal + "No drive was started.\n", true);
          return 0;
        }
        if (moved.first_counter.empty()) moved.first_counter = theirs;
        plan = std::move(moved);
      }
    }
    if (!host.ReserveSerialNumbers(plan.next_counter, why)) {
      DebugPrint("######### - The serial numbers up to %s could not be reserved: no drive is run\n", plan.next_counter.c_str());
      host.Message(why + "The serial numbers of this run could not be reserved: no drive was started.\n", true);
      return 0;
    }
  }

  if (!decided.record_path.empty() && plan.record != decided.given &&
      !station::WriteSerialRecord(decided.record_path, plan.record)) {
    host.Message("Cannot write the record of the serial numbers given to " + decided.record_path +
                     "!\nThe serial numbers of this run could not be reserved: no drive was started.\n",
                 true);
    return 0;
  }
  counter_lock.reset();
  if (!plan.first_counter.empty()) {
    DebugPrint("######### - The serial number counter %s is not above the serial numbers given already: it goes on at %s\n",
               AP_INIState.SerialNum.c_str(), plan.first_counter.c_str());
    AP_INIState.SerialNum.assign(plan.first_counter);
    host.ShowSerialNum();
  }

  // Each chosen drive takes the counter's next step, as reserved.
  const auto advance_serial = [&host] {
    if (AP_INIState.TestItemFlags[kCodeDownload] == 0) return;
    if (AP_INIState.SNInputMode == 1 || AP_INIState.SNInputMode == 2) {
      AP_INIState.SerialNum.assign(station::NextSerialCounter(AP_INIState.SerialNum.str(), AP_INIState.SNInputMode));
    }
    host.ShowSerialNum();
  };
  bool started[kSlotCount] = {};
  int started_count = 0;
  for (int s = 0; s < kSlotCount; ++s) {
    if (!chosen[s]) continue;
    const int port = g_DeviceToPortMap[s];
    if (PortRemovedSinceDiscovery(port)) {
      // Taken out while a box of this run was open: its serial number stays unused.
      DebugPrint("######### - Port %d: its drive was removed since the last discovery; not run\n", port);
      chosen[s] = false;
      advance_serial();
      continue;
    }
    for (const CheckItem& item : items) {
      const int code = ErrorCodeOfStepName(item.text);
      if (code >= 0) PortDevInfo[port].aStepState[code] = 0;
    }
    threadParam param;
    param.port = port;
    param.slot = s;
    param.AP_INIState_Thread = AP_INIState;
    param.items = items;
    param.N = checked;
    param.EnHMUI = hmui;

    SlotRun& run = g_SlotRun[s];
    JoinSlot(s);  // a worker of an earlier run that still unwinds is done before its port is touched
    {
      std::lock_guard lock(run.mutex);
      run.marked = false;
      run.mark_code = 0;
      run.deadline_ms = 0;
      run.stop.Reset();
      run.exit_code = kThreadStillActive;
      run.production = true;
    }
    if (started_count == 0) host.RunStarted();
    MarkDriveRun(port);  // before the worker touches the drive: the auto test leaves it alone now
    run.worker_alive = true;
    try {
      run.thread = std::jthread([&host, &run, param = std::move(param)]() mutable {
        {
          platform::ScopedStopSignal bind(run.stop);
          ExecuteDeviceThread(std::move(param));
        }
        run.worker_alive = false;
        host.Wake();
      });
      started[s] = true;
      ++started_count;
    } catch (const std::system_error&) {
      run.worker_alive = false;
      run.exit_code = kWorkerEnded;
      char text[48];
      std::snprintf(text, sizeof text, "Create thread fail[%d]", s);
      host.Message(text, false);
    }
    advance_serial();
  }

  // The run log gets each drive's row as soon as its worker has ended, and the yield counts the
  // drive with it, so a crash loses only drives still running and leaves both files telling the
  // same story. A log that cannot be written is reported once, at the run's end. A new or empty
  // run log gets its header now, whether drives run or not.
  bool logged[kSlotCount] = {};
  std::string log_failure = BeginRunLog(items);
  // The yield file names the last row counted before this run's first row is written.
  bool yield_saved = SaveYield();
  const auto log_row = [&](int s) {
    logged[s] = true;
    const int port = g_DeviceToPortMap[s];
    std::string failure;
    int verdict = 0;
    yield_saved = RecordEndedDrive(items, {port, started[s]}, start_text, TimeText(RunLocalTime()), failure, verdict) &&
                  yield_saved;
    if (log_failure.empty()) log_failure = failure;
    if (verdict != 0 && Hooks().Refresh_Dev_MP_Sts) Hooks().Refresh_Dev_MP_Sts(static_cast<BYTE>(port), verdict);
    host.ShowYieldCount();
  };

  // Wait for every started worker. The watchdogs mark their slots from their own thread; the
  // panels are redrawn here once for each slot that timed out. A marked worker that is still
  // inside a drive command is waited for here too, so the window keeps running meanwhile.
  bool timeout_drawn[kSlotCount] = {};
  std::uint64_t next_deadline = 0;
  bool over = false;     // the run's end has begun: it runs once, wherever it began
  bool looking = false;  // a look is under way (a redraw in it may run the window's loop)
  const auto finish = [&] {
    // How the workers ended: on their own (729) or ended by Stop or their time-out (777); the
    // wait of a single chosen slot traces as its second way out.
    int ended = 0, stopped = 0;
    for (int s = 0; s < kSlotCount; ++s) {
      if (!started[s]) continue;
      if (g_SlotRun[s].exit_code == kWorkerEnded) ++ended;
      if (g_SlotRun[s].exit_code == kWorkerTerminated) ++stopped;
    }
    const char* way = g_SelectedDevice.load() != 0 ? "2" : "1";
    DebugPrint("######### - %s - nExitThread is %d\n", way, ended);
    DebugPrint("######### - %s - nStopThread is %d\n", way, stopped);
    for (int s = 0; s < kSlotCount; ++s) {
      if (!started[s]) continue;
      JoinSlot(s);
      DebugPrint("######### - Close thread %d\n", s);
    }
    host.EndRefresh();
    host.UpdateDrawPanel();
    host.ShowSerialNum();

    // The rows of drives not yet written (a worker that could not be created), then any other
    // mapped, ready drive a count waits for.
    for (int s = 0; s < kSlotCount; ++s) {
      if (!chosen[s]) continue;
      if (!logged[s]) log_row(s);
      MarkInterruptedSteps(items, {g_DeviceToPortMap[s], started[s]});
    }
    int tested = 0, passed = 0;
    for (int s = 0; s < kSlotCount; ++s) {
      int port = 0;
      if (!SlotReady(s, port)) continue;
      PortDevInfoRecord& rec = PortDevInfo[port];
      if (rec.iResult == 1 || rec.iResult == -1) {
        const bool pass = rec.iResult == 1;
        rec.iResult = 0;
        ++tested;
        if (pass) ++passed;
        if (Hooks().Refresh_Dev_MP_Sts) Hooks().Refresh_Dev_MP_Sts(static_cast<BYTE>(port), pass ? 8 : 9);
      }
    }
    yield_saved = CountIntoYield(tested, passed);
    host.ShowYieldCount();
    const bool counters_saved = host.SaveRunCounters();

    if (!log_failure.empty()) host.Message(log_failure, true);
    // Every file of the run is written before a box waits for the operator.
    if (!yield_saved) {
      DebugPrint("######### - The yield counters could not be saved to %s\n", YieldFileName().c_str());
      host.Message("Cannot save the yield counters to " + YieldFileName() + "!\n", true);
    }
    if (!counters_saved) host.ReportUnsavedRunCounters();
    if (after) after();
  };
  // One look at the workers; true once the run is over (its end run here or before).
  const auto look = [&] {
    if (over) return true;
    looking = true;
    bool running = false;
    next_deadline = 0;
    for (int s = 0; s < kSlotCount; ++s) {
      if (!started[s]) continue;
      std::uint64_t deadline = 0;
      int mark = 0;
      {
        std::lock_guard lock(g_SlotRun[s].mutex);
        deadline = g_SlotRun[s].deadline_ms;
        mark = g_SlotRun[s].mark_code;
      }
      if (mark == kCodeTimeout && !timeout_drawn[s]) {
        timeout_drawn[s] = true;
        host.UpdateDrawPanel();
      }
      if (g_SlotRun[s].exit_code != kThreadStillActive) {
        const bool alive = g_SlotRun[s].worker_alive;
        if (!alive && !logged[s]) log_row(s);
        running = running || alive;
        continue;
      }
      running = true;
      if (deadline != 0 && (next_deadline == 0 || deadline < next_deadline)) next_deadline = deadline;
    }
    looking = false;
    if (running) {
      host.UpdateElapsedTime(start_clock);
      return false;
    }
    over = true;
    host.SetWakeCheck(nullptr);
    finish();
    return true;
  };
  // A look after each wake, also from a box's loop nested under the wait below; not inside a
  // look under way, which ends the run itself.
  host.SetWakeCheck([&] {
    if (!looking) look();
  });
  while (!look()) {
    std::chrono::microseconds limit = std::chrono::seconds(1);
    if (next_deadline != 0) {
      const std::uint64_t now = platform::NowMs();
      const std::uint64_t left = next_deadline > now ? next_deadline - now : 0;
      const auto real = std::chrono::microseconds(platform::RealMicrosFor(static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 0xFFFFFFFFu))) + 1);
      limit = std::min(limit, real);
    }
    host.WaitForWake(limit);
  }
  return 1;
}
