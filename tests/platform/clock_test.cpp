#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/thread_control.h"
#include "tests/support/fast_clock.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

double RealMsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

TEST(Clock, SleepLastsItsTimeAtRealSpeed) {
  const auto start = SteadyClock::now();
  const std::uint64_t system_start = platform::NowMs();
  EXPECT_TRUE(platform::SleepMs(30));
  EXPECT_GE(platform::NowMs() - system_start, 30u);
  EXPECT_GE(RealMsSince(start), 29.0);
}

TEST(Clock, RaisedSpeedShortensRealTimeButNotSystemTime) {
  FastClock fast(1000.0);
  const auto start = SteadyClock::now();
  const std::uint64_t system_start = platform::NowMs();
  EXPECT_TRUE(platform::SleepMs(14'000));
  EXPECT_GE(platform::NowMs() - system_start, 14'000u);
  EXPECT_LT(RealMsSince(start), 2'000.0);
}

TEST(Clock, StopRequestEndsSleepEarly) {
  platform::StopSignal signal;
  bool completed = true;
  const auto start = SteadyClock::now();
  std::thread sleeper([&] {
    platform::ScopedStopSignal bind(signal);
    completed = platform::SleepMs(60'000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  signal.Request();
  sleeper.join();
  EXPECT_FALSE(completed);
  EXPECT_LT(RealMsSince(start), 5'000.0);
}

TEST(Clock, PendingStopMakesSleepReturnAtOnce) {
  platform::StopSignal signal;
  signal.Request();
  platform::ScopedStopSignal bind(signal);
  EXPECT_TRUE(platform::StopRequested());
  EXPECT_FALSE(platform::SleepMs(60'000));
}

TEST(Clock, PumpHookBelongsToTheThreadThatInstalledIt) {
  int pumped = 0;
  platform::SetThreadPumpHook([&] { ++pumped; });
  platform::PumpMessages();
  std::thread other([] {
    EXPECT_FALSE(platform::HasThreadPumpHook());
    platform::PumpMessages();
  });
  other.join();
  platform::SetThreadPumpHook({});
  platform::PumpMessages();
  EXPECT_EQ(pumped, 1);
}

TEST(Clock, TickWrapsAt32Bits) {
  platform::SetTickOffsetForTest(0xFFFFFFF0u - static_cast<std::uint32_t>(platform::NowMs()));
  const std::uint32_t before = platform::TickMs();
  EXPECT_GE(before, 0xFFFFFF00u);
  platform::SleepMs(40);
  EXPECT_LT(platform::TickMs(), 0x1000u);
  platform::SetTickOffsetForTest(0);
}

}  // namespace
