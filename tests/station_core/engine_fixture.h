// Runs of the production engine on simulated drives configured from the demo tool folder, in
// sped-up time, with a host that stands in for the main window.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "simdrive/backend/sim_backend.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/usb_records.h"
#include "station/core/error_codes.h"
#include "station/core/run/run_engine.h"
#include "station/core/run/run_files.h"
#include "station/core/run/run_state.h"
#include "station/sim/station_sim.h"
#include "tests/support/fast_clock.h"
#include "tests/support/mp_run.h"
#include "tests/support/port_buffers.h"
#include "tests/support/sim_ports.h"
#include "tests/support/temp_tool_folder.h"

namespace engine_test {

// The main window as a run sees it: the check list from the settings' test items, messages kept.
class FakeHost : public RunHost {
 public:
  std::vector<CheckItem> items;
  std::vector<std::string> messages;
  std::function<void()> on_wait;  // runs on each pass of the wait (the caller's event loop)
  int draws = 0;

  // The operator's answer to START's questions, and the questions asked.
  bool answer = true;
  std::vector<std::string> questions;
  bool Confirm(const std::string& text) override {
    questions.push_back(text);
    return answer;
  }

  std::vector<CheckItem> TestItems() override { return items; }
  void Message(const std::string& text, bool) override {
    std::lock_guard lock(mutex_);
    messages.push_back(text);
  }
  void UpdateDrawPanel() override { ++draws; }
  void WaitForWake(std::chrono::microseconds limit) override {
    if (on_wait) on_wait();
    RunHost::WaitForWake(limit);
  }

 private:
  std::mutex mutex_;
};

// The check list of the window for the step codes of the demo settings: one entry per test item
// that the settings page lists, ticked when its flag is on.
inline std::vector<CheckItem> CheckList(const std::vector<int>& codes) {
  std::vector<CheckItem> items;
  for (int code : codes) items.push_back({ErrorCodeTable[code].sStepName, AP_INIState.TestItemFlags[code] != 0});
  return items;
}

inline std::vector<CheckItem> MpCheckList() { return CheckList({1, 3, 4, 5, 7, 8, 10, 11}); }

struct Drive {
  int slot = 0;
  int port = 0;
  station_sim::StationDrive sim;
  std::unique_ptr<qx_test::PortBuffers> buffers;
  std::vector<std::vector<BYTE>> details;
};

class EngineTest : public ::testing::Test {
 public:
  FakeHost& host() { return host_; }
  // Runs beside the run (for example an operator who presses Stop); joined before the checks.
  std::jthread beside;

 protected:
  void SetUp() override {
    ASSERT_TRUE(mp_run::LoadDemoStation());
    JoinAllWorkers();
    ResetRunState();
    std::memset(gJMGlobal.sBurnedSerialNum, 0, sizeof gJMGlobal.sBurnedSerialNum);
    log_dir_ = folder_.path().string() + "/log/";
    std::filesystem::create_directories(log_dir_);
    InitRunLogName(log_dir_, Today());
    SetRunLocalTimeSource([] { return Today(); });
    AP_INIState.TotalTestCount = 0;
    AP_INIState.NumberOfPass = 0;
    // No drive's watchdog may fire on a loaded machine unless a test means it to.
    AP_INIState.TimeOut = 10u * 3600 * 1000;
    host_.items = MpCheckList();
  }
  void TearDown() override {
    if (beside.joinable()) beside.join();
    JoinAllWorkers();
    SetRunLocalTimeSource(nullptr);
    for (auto& d : drives_) {
      qx_test::PortBuffers::Take(d.port);
      for (int c = 0; c < kStepCodeCount; ++c) ErrorDetailBuf[d.port][c] = ErrorDetailBuf2[d.port][c] = nullptr;
    }
    drives_.clear();
    ResetRunState();
    Hooks() = RunHooks{};
    ResetSettingsRecords();
    ResetParameterRecords();
  }

  static std::tm Today() {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 12;
    t.tm_hour = 9;
    t.tm_min = 30;
    t.tm_sec = 5;
    return t;
  }

  // A drive on a port, mapped to a slot and ready.
  Drive& Attach(int slot, int port, simdrive::DriveConfig config = {}) {
    Drive d;
    d.slot = slot;
    d.port = port;
    d.sim = station_sim::MakeStationDrive(config);
    ports_.Attach(port, config.attachment, config);
    platform::SimBackend().Add(PortDevInfo[port].sDevicePath, d.sim.drive);
    d.buffers = std::make_unique<qx_test::PortBuffers>();
    d.buffers->Give(port);
    d.details.assign(2 * kStepCodeCount, std::vector<BYTE>(kErrorDetailBytes, 0xEE));
    for (int c = 0; c < kStepCodeCount; ++c) {
      ErrorDetailBuf[port][c] = d.details[c].data();
      ErrorDetailBuf2[port][c] = d.details[kStepCodeCount + c].data();
    }
    PortDevInfo[port].dwDeviceReady = 1;
    g_DeviceToPortMap[slot] = static_cast<WORD>(port);
    g_nPortConnectedNum = g_nPortConnectedNum + 1;
    drives_.push_back(std::move(d));
    return drives_.back();
  }

  std::string ReadLog() const {
    std::ifstream in(g_RunLog.sLogFileName, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  FastClock clock_{1000};
  TempToolFolder folder_;
  SimPorts ports_;
  std::vector<Drive> drives_;
  FakeHost host_;
  std::string log_dir_;
};

}  // namespace engine_test
