#include <algorithm>
#include <random>

#include "tests/station_core/engine_fixture.h"
#include "tests/support/trace_capture.h"
#include "tests/support/wait_until.h"

namespace engine_test {
namespace {

TEST_F(EngineTest, OneDrivePasses) {
  Drive& d = Attach(0, 5);
  ASSERT_EQ(MultiExecuteDevice(host_), 1);
  const PortDevInfoRecord& rec = PortDevInfo[d.port];
  EXPECT_EQ(rec.iStatus, 1);
  EXPECT_EQ(g_DeviceStatusText[0].Get(), "Pass");
  EXPECT_EQ(g_DevicePanelColor[0], kColorPass);
  EXPECT_EQ(g_DevicePercent[0], 100);
  EXPECT_EQ(AP_INIState.TotalTestCount, 1u);
  EXPECT_EQ(AP_INIState.NumberOfPass, 1u);
}

// The end of the wait traces how the workers ended: all drives (way 1) or the one chosen (way 2).
TEST_F(EngineTest, TheWaitTracesHowItsWorkersEnded) {
  Attach(0, 5);
  Attach(1, 6);
  {
    TraceCapture trace;
    MultiExecuteDevice(host_);
    EXPECT_NE(trace.All().find("######### - 1 - nExitThread is 2\n######### - 1 - nStopThread is 0\n"), std::string::npos);
  }
  TraceCapture trace;
  g_SelectedDevice = 1u << 1;
  MultiExecuteDevice(host_);
  g_SelectedDevice = 0;
  EXPECT_NE(trace.All().find("######### - 2 - nExitThread is 1\n######### - 2 - nStopThread is 0\n"), std::string::npos);
}

// A worker asked to stop without a mark (as the workers are joined when the station closes)
// leaves its steps undone: its drive ends stopped, never passed.
TEST_F(EngineTest, AnUnmarkedStopIsNeverAPass) {
  Drive& d = Attach(0, 5);
  // The stop arrives while the drive takes the switch to legacy mode: the command itself is
  // answered, the worker notices the stop in the wait after it.
  const simdrive::BlockMatch legacy = simdrive::Opcode(0x49);
  d.sim.faults->StallOn(
      [legacy](const simdrive::CommandBlock& block) {
        if (legacy(block)) g_SlotRun[0].stop.Request();
        return false;
      },
      platform::NowMs() + 3'600'000);
  MultiExecuteDevice(host_);
  const PortDevInfoRecord& rec = PortDevInfo[5];
  EXPECT_EQ(rec.iStatus, -1);
  EXPECT_NE(g_DeviceStatusText[0].Get(), "Pass");
  EXPECT_EQ(AP_INIState.NumberOfPass, 0u);
}

// A drive's serial number and EUI-64 are this run's or none: a run that reads the drive's own
// serial number (and here does not need it) leaves nothing of the counting run before it.
TEST_F(EngineTest, AnInheritingRunAfterACountingRunCarriesNoEarlierSerialOrEui64) {
  Drive& d = Attach(0, 5);
  AP_INIState.SNInputMode = 1;
  AP_INIState.SerialNumString.assign("#########");
  AP_INIState.SerialNum.assign("240000001");
  AP_INIState.SNLength = 20;
  AP_INIState.EnZezavaSNtoEUI64 = 1;
  ASSERT_EQ(MultiExecuteDevice(host_), 1);
  ASSERT_STREQ(PortDevInfo[d.port].sBurnedSerialNum, "240000001");
  ASSERT_STRNE(PortDevInfo[d.port].sEUI64, "");

  AP_INIState.SNInputMode = 4;
  for (int code : {kCodeDownload, kCodeRwTest, kCodeCheckTables}) AP_INIState.TestItemFlags[code] = 0;
  host_.items = MpCheckList();
  ASSERT_EQ(MultiExecuteDevice(host_), 1);
  EXPECT_EQ(PortDevInfo[d.port].iStatus, 1) << PortDevInfo[d.port].dwFailCode;
  EXPECT_STREQ(PortDevInfo[d.port].sBurnedSerialNum, "");
  EXPECT_STREQ(PortDevInfo[d.port].sEUI64, "");
}

}  // namespace
}  // namespace engine_test

namespace engine_test {
namespace {

// Stop pressed while drives end on their own: each slot has exactly one winner, and the record,
// the status text and the exit code all tell the same story.
TEST_F(EngineTest, StopRacingTheEndLeavesOneWinnerPerSlot) {
  std::vector<std::shared_ptr<simdrive::SimDrive>> drives;
  for (int s = 0; s < 4; ++s) {
    Drive& d = Attach(s, 30 + s);
    station_sim::SetGpioCode(*d.sim.firmware, 101);  // each ends after a few commands
    drives.push_back(d.sim.drive);
  }
  std::mt19937 random(7);
  for (int round = 0; round < 30; ++round) {
    // A drive stopped inside a jump is off the bus for a while of system time; the next START
    // comes once every drive is back, as an operator's would.
    ASSERT_TRUE(WaitUntilSystem([&] { return std::all_of(drives.begin(), drives.end(), [](const auto& d) { return d->Present(); }); },
                                600'000))
        << "a drive stayed off the bus before round " << round;
    const auto delay = std::chrono::microseconds(random() % 20'000);
    beside = std::jthread([this, delay] {
      std::this_thread::sleep_for(delay);
      StopSpeedButtonClick(host_);
    });
    MultiExecuteDevice(host_);
    beside.join();
    for (int s = 0; s < 4; ++s) {
      const PortDevInfoRecord& rec = PortDevInfo[30 + s];
      const std::string text = g_DeviceStatusText[s].Get();
      EXPECT_EQ(rec.iStatus, -1);
      if (g_SlotRun[s].exit_code == kWorkerTerminated) {
        EXPECT_EQ(rec.dwErrorCode, kCodeStop);
        EXPECT_EQ(text, "(S00) Stop");
      } else {
        EXPECT_EQ(g_SlotRun[s].exit_code, kWorkerEnded);
        EXPECT_EQ(rec.dwErrorCode, kCodeGpio);
        EXPECT_EQ(text, "(P34) Check GPIO Fail");
        EXPECT_EQ(g_DevicePercent[s], 100);
      }
      EXPECT_EQ(g_DevicePanelColor[s], kColorFail);
    }
  }
  EXPECT_EQ(AP_INIState.TotalTestCount, 120u) << "a stopped drive counts as failed";
  EXPECT_EQ(AP_INIState.NumberOfPass, 0u);
}

TEST_F(EngineTest, StopWithoutConnectedDrivesOnlyTellsSo) {
  StopSpeedButtonClick(host_);
  ASSERT_EQ(host_.messages.size(), 1u);
  EXPECT_EQ(host_.messages[0], "No connected device!!");
}

}  // namespace
}  // namespace engine_test
