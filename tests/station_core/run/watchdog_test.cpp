// The per-slot watchdogs fire on their own thread: a drive whose time is up is marked while the
// window's thread is held elsewhere (a modal window inside the run's wait), a drive that stops
// answering fails its step after the transport's time-out instead of holding anyone, and a marked
// drive whose command the transport still holds is waited for in the window's loop.
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/station_core/engine_fixture.h"
#include "tests/support/wait_until.h"

namespace engine_test {
namespace {

using simdrive::Opcode;

TEST_F(EngineTest, AHungDriveTimesOutWhileTheWindowIsHeldElsewhere) {
  Attach(0, 12);
  Attach(1, 13);
  Drive& d = drives_[0];
  Drive& other = drives_[1];
  // The defect scan of the first drive never ends.
  d.sim.faults->NeverFinish(Opcode(0x02));
  bool held = false;
  bool marked_while_held = false;
  std::string text_while_held;
  host_.on_wait = [&] {
    if (held || d.sim.faults->Matches(Opcode(0x02)) == 0 || g_SlotRun[1].exit_code == kThreadStillActive) return;
    // A modal window opened inside the run's wait: nothing returns to the wait loop until the
    // hung drive is marked (or an hour of system time past the run's time-out, which fails the
    // test).
    held = true;
    platform::SetClockSpeed(1e6);
    WaitUntilSystem([] { return g_SlotRun[0].exit_code != kThreadStillActive; }, AP_INIState.TimeOut + 3'600'000ull);
    marked_while_held = g_SlotRun[0].exit_code == kWorkerTerminated;
    text_while_held = g_DeviceStatusText[0].Get();
  };
  const DWORD total = AP_INIState.TotalTestCount, passed = AP_INIState.NumberOfPass;
  ASSERT_EQ(MultiExecuteDevice(host_), 1);
  ASSERT_TRUE(held);
  // The drive its watchdog ended was tested and failed: the yield counts both drives, as the
  // run log has a row for each.
  EXPECT_EQ(AP_INIState.TotalTestCount, total + 2);
  EXPECT_EQ(AP_INIState.NumberOfPass, passed + 1);
  std::ifstream log(g_RunLog.sLogFileName, std::ios::binary);
  const std::string rows((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(LastRowNumber(rows), static_cast<int>(total) + 2);
  EXPECT_TRUE(marked_while_held);
  EXPECT_EQ(text_while_held, "(T00)  Fail");
  EXPECT_EQ(PortDevInfo[d.port].dwErrorCode, static_cast<DWORD>(kCodeTimeout));
  EXPECT_EQ(g_DevicePanelColor[0], kColorFail);
  EXPECT_EQ(g_DeviceStatusText[1].Get(), "Pass");
  EXPECT_GE(host_.draws, 2) << "a redraw for the time-out, then the last one";
  EXPECT_EQ(other.sim.faults->Matches(Opcode(0x02)), 1);
}

TEST_F(EngineTest, ATimedOutDriveStillInsideACommandIsWaitedForWhileTheWindowRuns) {
  // Slow enough that the hung command outlasts the watchdog by a fraction of a real second.
  platform::SetClockSpeed(50);
  Drive& d = Attach(0, 12);
  // The drive stops answering from the worker's first vendor command on: the command stays with
  // the transport until its 10 s time-out, whatever the worker is asked meanwhile.
  const int first = d.sim.faults->Commands() + 1;
  d.sim.faults->StallFrom(first, platform::NowMs() + 24ull * 3600 * 1000);
  // The run's own time-out is far away; the slot's time is up once the drive holds the command
  // (a worker the machine holds back must not be marked before it gets there).
  AP_INIState.TimeOut = 3'600'000;
  int passes_after_mark = 0;
  host_.on_wait = [&] {
    if (g_SlotRun[0].exit_code == kWorkerTerminated) ++passes_after_mark;
  };
  // Once the drive holds the command, the watchdog marks the slot; then something wakes the
  // window's loop (a message).
  beside = std::jthread([this, &d, first] {
    WaitUntilSystem([&] { return d.sim.faults->Commands() >= first; }, 600'000);
    ArmSlotWatchdog(0, platform::NowMs());
    WaitUntilSystem([] { return g_SlotRun[0].exit_code == kWorkerTerminated; }, 600'000);
    host().Wake();
  });
  const std::uint64_t start = platform::NowMs();
  ASSERT_EQ(MultiExecuteDevice(host_), 1);
  EXPECT_GE(platform::NowMs() - start, 10'000u) << "the run ended before the hung command did";
  EXPECT_GT(passes_after_mark, 0) << "the window was held outside its loop while the marked drive's command hung";
  EXPECT_EQ(PortDevInfo[d.port].dwErrorCode, static_cast<DWORD>(kCodeTimeout));
  EXPECT_EQ(g_DeviceStatusText[0].Get(), "(T00)  Fail");
}

TEST_F(EngineTest, AWatchdogArmedForAnEndedWorkerStaysQuiet) {
  Drive& d = Attach(0, 12);
  ASSERT_EQ(MultiExecuteDevice(host_), 1);
  ASSERT_EQ(g_DeviceStatusText[0].Get(), "Pass");
  // A deadline left behind after the worker ended marks nothing.
  ArmSlotWatchdog(0, platform::NowMs());
  platform::SleepMs(1000);  // the watchdog has looked by now
  EXPECT_EQ(g_DeviceStatusText[0].Get(), "Pass");
  EXPECT_EQ(PortDevInfo[d.port].dwErrorCode, 0u);
}

}  // namespace
}  // namespace engine_test
