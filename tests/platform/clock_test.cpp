#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/thread_control.h"
#include "tests/support/fast_clock.h"
#include "tests/support/wait_until.h"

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

// Test programs run a raised speed stepped, and system time waits for the threads between
// deadlines too: 40 ms of a thread's real work at 1000x would otherwise be 40 s of system time,
// enough for every time-out of a station to meet a thread the machine is slow to run.
TEST(SteppedClock, TestProgramsRunItWaitingForTheThreads) {
  EXPECT_EQ(platform::CurrentClockMode(), platform::ClockMode::kStepped);
  FastClock fast(1000.0);
  std::uint64_t passed = 0;
  std::jthread worker([&] {
    const std::uint64_t start = platform::NowMs();
    const auto until = SteadyClock::now() + std::chrono::milliseconds(40);
    while (SteadyClock::now() < until) {
    }
    passed = platform::NowMs() - start;
  });
  worker.join();
  // A step already under way when the work began may still end: a few seconds at most.
  EXPECT_LT(passed, 5'000u);
}

// Each sleeper wakes at its deadline, not a step later, however many steps its wake-up takes.
// The sleeps are long against the time a thread takes to start (at least 100 ms of real time).
TEST(SteppedClock, EachSleeperWakesExactlyAtItsDeadline) {
  FastClock fast(1000.0);
  const std::vector<std::uint32_t> sleeps{200'000, 200'001, 200'001, 250'000, 400'000};
  std::vector<std::uint64_t> late(sleeps.size());
  {
    std::vector<std::jthread> sleepers;
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
      sleepers.emplace_back([&, i] {
        const std::uint64_t deadline = platform::NowMs() + sleeps[i];
        EXPECT_TRUE(platform::SleepUntilMs(deadline));
        late[i] = platform::NowMs() - deadline;
      });
    }
  }
  for (std::size_t i = 0; i < sleeps.size(); ++i) EXPECT_EQ(late[i], 0u) << "sleep of " << sleeps[i] << " ms";
}

// A thread at work holds back every deadline: at 1000x, 40 ms of its real time would otherwise be
// 40 s of system time, far past a watchdog of 10 s.
TEST(SteppedClock, NoDeadlinePassesWhileAThreadWorks) {
  FastClock fast(1000.0);
  std::atomic<bool> watchdog_fired{false};
  std::jthread watchdog([&] {
    platform::SleepMs(10'000);
    watchdog_fired = true;
  });
  bool fired_during_work = true;
  std::jthread worker([&] {
    platform::SleepMs(100);
    const auto until = SteadyClock::now() + std::chrono::milliseconds(40);
    while (SteadyClock::now() < until) {
    }
    fired_during_work = watchdog_fired;
  });
  worker.join();
  EXPECT_FALSE(fired_during_work);
}

// A deadline handed on: the sleeper that reached it passes its hold to a thread that another
// thread wakes only after 30 ms of real work (30 s of system time at this speed), then works as
// long with the hold and again after releasing it. Time stays at the deadline through all of it,
// and a sleeper due later wakes at its time.
TEST(SteppedClock, AHeldDeadlineStaysUntilTheThreadItWasPassedToHasRun) {
  FastClock fast(1000.0);
  const auto work = [] {
    const auto until = SteadyClock::now() + std::chrono::milliseconds(30);
    while (SteadyClock::now() < until) {
    }
  };
  const std::uint64_t deadline = platform::NowMs() + 200'000;
  std::uint64_t next_woke = 0;
  std::jthread next([&] {
    platform::SleepUntilMs(deadline + 100'000);
    next_woke = platform::NowMs();
  });
  std::promise<long> taker_id;
  std::promise<platform::ClockHold> passed;
  std::uint64_t taken_at = 0;
  std::uint64_t with_hold = 0;
  std::uint64_t after_release = 0;
  std::jthread taker([&] {
    taker_id.set_value(platform::ClockThreadId());
    const platform::ClockHold hold = passed.get_future().get();
    taken_at = platform::NowMs();
    work();
    with_hold = platform::NowMs();
    platform::ReleaseClockHold(hold);
    work();
    after_release = platform::NowMs();
  });
  const long taker_thread = taker_id.get_future().get();
  const platform::ClockHold hold = platform::SleepUntilMsAndHold(deadline);
  ASSERT_NE(hold, 0u);
  EXPECT_EQ(platform::NowMs(), deadline);
  platform::PassClockHold(hold, taker_thread);
  std::jthread waker([&] {
    work();
    passed.set_value(hold);
  });
  waker.join();
  taker.join();
  next.join();
  EXPECT_EQ(taken_at, deadline);
  EXPECT_EQ(with_hold, deadline);
  EXPECT_EQ(after_release, deadline);
  EXPECT_EQ(next_woke, deadline + 100'000);
}

TEST(Clock, SleepNobodyMayStopEndsOnlyAtItsDeadline) {
  FastClock fast(1000.0);
  platform::StopSignal signal;
  signal.Request();
  platform::ScopedStopSignal bind(signal);
  const std::uint64_t deadline = platform::NowMs() + 2'000;
  EXPECT_TRUE(platform::SleepUntilMs(deadline, /*stoppable=*/false));
  EXPECT_GE(platform::NowMs(), deadline);
}

TEST(Clock, ChangeOfSpeedWakesALongSleep) {
  for (const auto mode : {platform::ClockMode::kScaledRealTime, platform::ClockMode::kStepped}) {
    platform::SetClockMode(mode);
    platform::StopSignal signal;
    std::atomic<bool> done{false};
    std::jthread sleeper([&] {
      platform::ScopedStopSignal bind(signal);
      platform::SleepMs(600'000);  // ten minutes of real time at speed 1
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      FastClock fast(1e6);
      EXPECT_TRUE(WaitUntil([&] { return done.load(); }, std::chrono::seconds(30)))
          << "the sleeper did not see the new speed (mode " << static_cast<int>(mode) << ")";
    }
    signal.Request();
  }
  platform::SetClockMode(platform::ClockMode::kStepped);
}

}  // namespace
