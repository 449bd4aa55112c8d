// The AutoMP line for tests: simulated drives in the power board's ports on a simulated USB host,
// the real discovery and run engine, and a host that stands in for the two windows. The test's
// thread is the UI thread: it runs the buttons, the timers, the device events and the discovery
// the cycle thread asks for, whenever it pumps.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/named_lock.h"
#include "simdrive/backend/sim_backend.h"
#include "simdrive/backend/usb_sim.h"
#include "simdrive/backend/volumes_sim.h"
#include "platform/thread_control.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/usb_records.h"
#include "qxlib/transport/usb_enum.h"
#include "station/core/automp/auto_mp_station.h"
#include "station/core/run/discovery.h"
#include "station/core/run/run_engine.h"
#include "station/core/run/run_files.h"
#include "station/core/run/run_state.h"
#include "station/core/settings/station_settings.h"
#include "station/sim/power_board_rig.h"
#include "tests/station_core/engine_fixture.h"
#include "tests/support/temp_tool_folder.h"
#include "tests/support/trace_capture.h"
#include "tests/support/wait_until.h"

namespace auto_mp_test {

using station::AutoMpControls;
using station::AutoMpStation;

class LineHost : public station::AutoMpHost, public RunHost, public DiscoveryHost {
 public:
  LineHost() : ui_thread_(std::this_thread::get_id()) {}
  void Attach(AutoMpStation* station) { station_ = station; }

  // ---- The UI thread's queue ----
  void Post(std::function<void()> task) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    posted_.Request();
  }
  // Runs what is due: posted tasks, expired timers, the discovery timer.
  void Pump() {
    for (;;) {
      std::function<void()> task;
      int timer = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t now = platform::NowMs();
        if (!tasks_.empty()) {
          task = std::move(tasks_.front());
          tasks_.pop_front();
        } else {
          for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->second <= now) {
              timer = it->first;
              timers_.erase(it);
              break;
            }
          }
        }
      }
      if (task) {
        task();
      } else if (timer == 129) {
        ::EnumUSBDevice(*this);
      } else if (timer != 0) {
        station_->WMTimer(timer);
      } else {
        return;
      }
    }
  }
  // Between passes the UI thread sleeps on the clock until its next timer is due, a task is
  // posted, or a short span of system time has passed (for what other threads change), so that
  // no timer is overtaken by system time before the UI thread has run it. False once
  // `system_limit_ms` of system time have passed without done(): the limit is system time, as
  // every wait of the station is, so a machine that starves the threads slows it down with them.
  // (kHangCap of real time only turns a hang into a failure.)
  bool PumpUntil(const std::function<bool()>& done, std::uint64_t system_limit_ms = kPumpLimitMs) {
    const std::uint64_t end = platform::NowMs() + system_limit_ms;
    const auto hang = std::chrono::steady_clock::now() + kHangCap;
    for (;;) {
      posted_.Reset();
      Pump();
      if (done()) return true;
      if (platform::NowMs() >= end || std::chrono::steady_clock::now() >= hang) return false;
      std::uint64_t next = std::min(platform::NowMs() + kPumpGapMs, end);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!tasks_.empty()) continue;
        for (const auto& [id, due] : timers_) next = std::min(next, due);
      }
      // Bound for the sleep only: a task the UI thread runs sleeps as it would anyway.
      platform::ScopedStopSignal bind(posted_);
      platform::SleepUntilMs(next);
    }
  }
  void PumpSystemMs(std::uint32_t ms) {
    const std::uint64_t end = platform::NowMs() + ms;
    PumpUntil([&] { return platform::NowMs() >= end; });
  }
  // The main window's device-change handling (any thread).
  void OnDeviceEvent(platform::DeviceEventKind kind) {
    const DeviceChangeAction action = OnDeviceChange(kind, running_, station_->WaitsForLink());
    if (!action.act) return;
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.erase(129);
    if (action.link_arrived) {
      station_->LinkArrived();
      return;
    }
    timers_[129] = platform::NowMs() + action.delay_ms;
  }

  // ---- AutoMpHost ----
  void EnumUSBDevice() override {
    if (before_cycle_discovery && std::this_thread::get_id() != ui_thread_) before_cycle_discovery();
    if (std::this_thread::get_id() == ui_thread_) {
      ::EnumUSBDevice(*this);
      return;
    }
    std::promise<void> done;
    Post([&] {
      ::EnumUSBDevice(*this);
      done.set_value();
    });
    done.get_future().wait();
  }
  void ExecuteButtonClick() override {
    ++runs;
    if (refuse_runs) return;  // the main window busy: no run
    run_task_ = during_run;
    ::ExecuteButtonClick(*this);
  }
  bool RunTookPlace() override { return !refuse_runs; }
  // The run's wait: the test's click during the run comes here, as the window's would come from
  // the event loop the run's wait pumps.
  void WaitForWake(std::chrono::microseconds limit) override {
    if (run_task_) std::exchange(run_task_, nullptr)();
    if (while_running) while_running();
    RunHost::WaitForWake(limit);
  }
  // As the main window: its run or discovery has commands on the drives; STOP stops the run.
  bool DrivesBusy() override { return running_; }
  void StopStationWork() override {
    if (running_) ::StopSpeedButtonClick(*this);
  }
  void LockMainWindow(bool lock) override { main_locked = lock; }
  int ToolMode() override { return tool_mode; }
  bool PrepareParameters() override { return pages_accepted.load(); }
  void ShowDevSts(int code, int p) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sts_[p] = code;
  }
  void ShowDevPort(int p, int dev_num, int show) override {
    std::lock_guard<std::mutex> lock(mutex_);
    dev_port_[p] = show ? std::to_string(dev_num) : std::string();
  }
  void LockStation(bool lock) override { station_locked = lock; }
  void Memo(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    memo_.push_back(line);
  }
  void MessageBox(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    boxes_.push_back(text);
    box_times_.push_back(platform::NowMs());
  }
  void ArmTimer(int id, std::uint32_t system_ms) override {
    std::lock_guard<std::mutex> lock(mutex_);
    timers_[id] = platform::NowMs() + system_ms;
  }
  void KillTimer(int id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.erase(id);
  }

  // ---- RunHost ----
  std::vector<CheckItem> TestItems() override { return engine_test::MpCheckList(); }
  void SetRunning(bool running) override {
    if (!running && running_ && run_ended) run_ended();
    running_ = running;
  }

  // ---- DiscoveryHost ----
  void ReportDevicePort(int port, int ready) override { station_->Get_Dev_port(port, ready); }

  // ---- What the test reads ----
  std::vector<std::string> MemoLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return memo_;
  }
  bool MemoHas(const std::string& line) {
    for (const auto& l : MemoLines()) {
      if (l == line) return true;
    }
    return false;
  }
  int MemoCount(const std::string& line) {
    int n = 0;
    for (const auto& l : MemoLines()) n += l == line ? 1 : 0;
    return n;
  }
  std::vector<std::string> Boxes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
  }
  std::uint64_t FirstBoxTime() {
    std::lock_guard<std::mutex> lock(mutex_);
    return box_times_.empty() ? 0 : box_times_.front();
  }
  int Sts(int p) {
    std::lock_guard<std::mutex> lock(mutex_);
    return sts_[p];
  }
  std::string DevPort(int p) {
    std::lock_guard<std::mutex> lock(mutex_);
    return dev_port_[p];
  }
  bool TimerArmed(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return timers_.count(id) != 0;
  }
  void ClearMemo() {
    std::lock_guard<std::mutex> lock(mutex_);
    memo_.clear();
    boxes_.clear();
    box_times_.clear();
  }

  std::atomic<bool> main_locked{false};
  std::atomic<bool> station_locked{false};
  std::atomic<int> runs{0};
  bool refuse_runs = false;  // the main window refuses the station's runs
  int tool_mode = 0;
  std::atomic<bool> pages_accepted{true};  // false: a settings page refuses a value
  std::function<void()> during_run;
  std::function<void()> while_running;  // at each pass of the run's wait
  std::function<void()> run_ended;      // once the run's drives have all ended
  std::function<void()> before_cycle_discovery;  // the cycle thread is about to ask for a discovery

 private:
  std::thread::id ui_thread_;
  AutoMpStation* station_ = nullptr;
  std::function<void()> run_task_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::map<int, std::uint64_t> timers_;
  static constexpr std::uint32_t kPumpGapMs = 20;
  // Far beyond any wait of these tests (a few minutes of system time at most).
  static constexpr std::uint64_t kPumpLimitMs = 1'800'000;
  platform::StopSignal posted_;  // a task was posted: the UI thread's sleep ends
  std::vector<std::string> memo_;
  std::vector<std::string> boxes_;
  std::vector<std::uint64_t> box_times_;
  int sts_[8] = {};
  std::string dev_port_[8];
  std::atomic<bool> running_{false};
};

class AutoMpLine : public ::testing::Test {
 protected:
  static constexpr double kSpeed = 200.0;

  void SetUp() override {
    // Sped up, yet slow enough that a busy machine's pauses (multiplied by the speed) stay well
    // inside the station's 20 s watchdog.
    platform::SetClockSpeed(kSpeed);
    ASSERT_TRUE(mp_run::LoadDemoStation());
    ResetInstanceTables();
    ResetUsbRecords();
    ResetRunState();
    ResetDiscoveryState();
    ASSERT_TRUE(AllocInstanceBuffers());
    log_dir_ = folder_.path().string() + "/log/";
    std::filesystem::create_directories(log_dir_);
    std::tm today{};
    today.tm_year = 2026 - 1900;
    today.tm_mon = 11;
    today.tm_mday = 12;
    InitRunLogName(log_dir_, today);
    AP_INIState.TimeOut = 10u * 3600 * 1000;
    AP_INIState.TotalTestCount = 0;
    AP_INIState.NumberOfPass = 0;
    std::memset(gJMGlobal.sBurnedSerialNum, 0, sizeof gJMGlobal.sBurnedSerialNum);

    previous_backend_ = platform::CurrentDeviceBackend();
    platform::UseSimBackend();
    platform::SetUsbTopology(&usb_);
    platform::SetStorageEnumeration(&usb_);
    platform::SetHidBus(&usb_);
    platform::SetDeviceEvents(&usb_);
    platform::SetVolumeSystem(&volumes_);
    platform::SetNamedLockFolder(folder_.path().string());
    hub_ports_ = station_sim::BuildHubTree(usb_);
    events_ = usb_.Subscribe([this](const platform::DeviceEvent& event) {
      // Handled at once: at a sped-up clock a busy UI thread would otherwise see an arrival
      // seconds of system time late.
      // As the main window: a removed device is remembered for the next discovery.
      if (event.kind != platform::DeviceEventKind::kArrival) RememberRemoval(event.instance_id);
      host_.OnDeviceEvent(event.kind);
    });
    platform::SetThreadPumpHook([this] { host_.Pump(); });
    host_.Attach(&station_);
    Hooks().Refresh_Dev_MP_Sts = [this](BYTE port, int result) {
      results_.push_back({port, result, BoardPortOf(port)});
      station_.Refresh_Dev_MP_Sts(port, result);
    };
  }
  void TearDown() override {
    station_.STOPClick();
    station_.WaitForThreads();
    rig_.reset();
    events_.reset();
    Hooks() = RunHooks{};
    platform::SetThreadPumpHook({});
    JoinAllWorkers();
    FreeInstanceBuffers();  // the detail buffers too
    platform::SetVolumeSystem(nullptr);
    platform::SetDeviceEvents(nullptr);
    platform::SetHidBus(nullptr);
    platform::SetUsbTopology(nullptr);
    platform::SetStorageEnumeration(nullptr);
    platform::SetDeviceBackend(previous_backend_);
    platform::SetNamedLockFolder("");
    ResetRunState();
    ResetDiscoveryState();
    station::ResetStationSettings();
    ResetSettingsRecords();
    ResetParameterRecords();
    platform::SetClockSpeed(1.0);
  }

  // The board with SSDs in the given ports (unpowered).
  void Build(const std::vector<int>& ssds, StationOptions drives = {}, station_sim::PowerBoardOptions options = {}) {
    rig_ = std::make_unique<station_sim::PowerBoardRig>(usb_, hub_ports_, drives, options);
    for (int p : ssds) rig_->InsertSsd(p);
  }
  // The discovery port number of board port p's drive.
  static int DrivePortOf(int p) { return station_sim::PowerBoardRig::HubIndexOf(p) + 1; }
  int BoardPortOf(int drive_port) {
    for (int p = 0; p < 8; ++p) {
      if (station_.Info().PortInfo[p].ucDevNum == drive_port) return p;
    }
    return -1;
  }
  std::vector<int> Powered() {
    std::vector<int> on;
    for (int p = 0; p < 8; ++p) {
      if (rig_->Board().Port(p).powered) on.push_back(p);
    }
    return on;
  }
  static AutoMpControls Controls(int function, int mode, const std::string& quantity, int boot_loader = 0) {
    AutoMpControls c;
    c.function = function;
    c.mode = mode;
    c.quantity = quantity;
    c.boot_loader = boot_loader;
    c.threshold = "0";
    return c;
  }
  bool Idle() { return !station_.CycleRunning() && !station_.ResetRunning(); }

  struct Result {
    int port, result, board_port;
  };

  TempToolFolder folder_;
  TraceCapture trace_;
  platform::sim::SimUsb usb_;
  platform::sim::SimVolumes volumes_;
  std::vector<station_sim::DrivePort> hub_ports_;
  LineHost host_;
  AutoMpStation station_{host_};
  std::unique_ptr<station_sim::PowerBoardRig> rig_;
  std::unique_ptr<platform::DeviceEventSubscription> events_;
  std::vector<Result> results_;
  std::string log_dir_;
  platform::DeviceBackend* previous_backend_ = nullptr;
};

}  // namespace auto_mp_test
