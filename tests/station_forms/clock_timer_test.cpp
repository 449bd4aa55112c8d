// The window timers on system time: each timeout comes at its system time exactly, however long
// the window's thread works, a timeout posted before a stop, a new start or the timer's end is
// dropped, and a handler that waits in a loop of its own lets time go on.
#include "station/forms/clock_timer.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "tests/support/fast_clock.h"
#include "tests/support/qt_app.h"
#include "tests/support/wait_until.h"
#include "tests/support/window_pump.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Keeps the window's thread busy for real time that would be many seconds of system time.
void Work(std::chrono::milliseconds real) {
  const auto until = SteadyClock::now() + real;
  while (SteadyClock::now() < until) {
  }
}

// Blocks the window's thread outside any event loop until system time has passed the given one.
void BlockUntilPast(std::uint64_t system_ms) {
  std::promise<void> passed;
  std::jthread watcher([&] {
    platform::SleepUntilMs(system_ms + 1, false);
    passed.set_value();
  });
  passed.get_future().wait();
}

class ClockTimerTest : public ::testing::Test {
 protected:
  FastClock fast_{1000.0};
};

// Single shots and a periodic timer, with handlers that work 30 ms of real time each (30 s of
// system time at this speed): every timeout comes at its deadline, not a step later.
TEST_F(ClockTimerTest, TimeoutsComeAtTheirSystemTimeWhileHandlersWork) {
  struct Case {
    int interval_ms;
    bool single_shot;
    int timeouts;  // how many to wait for
  };
  const std::vector<Case> cases{{200, true, 1}, {3'000, true, 1}, {1'000, false, 4}, {5'000, false, 2}};
  std::vector<std::unique_ptr<ClockTimer>> timers;
  std::vector<std::vector<std::uint64_t>> fired(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& timer = timers.emplace_back(std::make_unique<ClockTimer>());
    timer->setSingleShot(cases[i].single_shot);
    QObject::connect(timer.get(), &ClockTimer::timeout, [&, i] {
      fired[i].push_back(platform::NowMs());
      Work(std::chrono::milliseconds(30));
      if (static_cast<int>(fired[i].size()) == cases[i].timeouts) timers[i]->stop();
    });
  }
  // Armed from a timeout of their own, where system time waits for the window's thread: each
  // counts from the same moment.
  std::uint64_t start = 0;
  ClockTimer arm;
  arm.setSingleShot(true);
  QObject::connect(&arm, &ClockTimer::timeout, [&] {
    start = platform::NowMs();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      timers[i]->start(cases[i].interval_ms);
      EXPECT_TRUE(timers[i]->isActive());
    }
  });
  arm.start(0);
  ASSERT_TRUE(PumpUntil([&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (static_cast<int>(fired[i].size()) < cases[i].timeouts) return false;
    }
    return true;
  }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].interval_ms);
    EXPECT_FALSE(timers[i]->isActive());
    ASSERT_EQ(fired[i].size(), static_cast<std::size_t>(cases[i].timeouts));
    for (std::size_t n = 0; n < fired[i].size(); ++n) {
      EXPECT_EQ(fired[i][n], start + (n + 1) * static_cast<std::uint64_t>(cases[i].interval_ms)) << "timeout " << n;
    }
  }
}

// The window's thread is blocked (not in an event loop) while its timer is due: time goes on
// (no deadlock) and the timeout waits for it. What it then does to the timer before its loop
// runs again decides: a stop or the timer's end drops it, a new start counts from the start.
TEST_F(ClockTimerTest, ATimeoutPostedBeforeAStopARestartOrTheEndIsDropped) {
  enum class Action { kStop, kRestart, kDestroy, kNothing };
  for (const Action action : {Action::kStop, Action::kRestart, Action::kDestroy, Action::kNothing}) {
    SCOPED_TRACE(static_cast<int>(action));
    auto timer = std::make_unique<ClockTimer>();
    timer->setSingleShot(true);
    std::vector<std::uint64_t> fired;
    QObject::connect(timer.get(), &ClockTimer::timeout, [&] { fired.push_back(platform::NowMs()); });
    timer->start(500);
    const std::uint64_t due = platform::NowMs() + 500;
    BlockUntilPast(due);
    EXPECT_TRUE(timer->isActive()) << "posted, not taken yet";
    std::uint64_t restarted = 0;
    switch (action) {
      case Action::kStop: timer->stop(); break;
      case Action::kRestart:
        restarted = platform::NowMs();
        timer->start();
        break;
      case Action::kDestroy: timer.reset(); break;
      case Action::kNothing: break;
    }
    ASSERT_TRUE(PumpSystemMs(2'000));
    switch (action) {
      case Action::kStop:
      case Action::kDestroy: EXPECT_TRUE(fired.empty()); break;
      case Action::kRestart:
        ASSERT_EQ(fired.size(), 1u);
        EXPECT_GE(fired[0], restarted + 500) << "counted from the new start";
        break;
      case Action::kNothing: EXPECT_EQ(fired.size(), 1u) << "taken late, once"; break;
    }
    if (timer) {
      EXPECT_FALSE(timer->isActive());
    }
  }
}

// A handler that waits in a loop of its own (a box) for another timer and for a thread asleep on
// the clock: both come, at their system times, inside the nested loop. (The steps wait for the
// threads, so that the sleeper is asleep before time goes on, at any load.)
TEST_F(ClockTimerTest, AHandlerWaitingInANestedLoopLetsTimeGoOn) {
  ClockTimer outer;
  ClockTimer inner;
  outer.setSingleShot(true);
  inner.setSingleShot(true);
  std::uint64_t inner_due = 0;
  std::uint64_t inner_fired = 0;
  std::uint64_t sleeper_woke = 0;
  bool returned = false;
  QObject::connect(&inner, &ClockTimer::timeout, [&] { inner_fired = platform::NowMs(); });
  QObject::connect(&outer, &ClockTimer::timeout, [&] {
    const std::uint64_t now = platform::NowMs();
    inner_due = now + 4'000;
    inner.start(4'000);
    std::jthread sleeper([&, now] {
      platform::SleepUntilMs(now + 2'000);
      sleeper_woke = platform::NowMs();
    });
    QEventLoop box;
    QObject::connect(&inner, &ClockTimer::timeout, &box, &QEventLoop::quit);
    box.exec();
    returned = true;
  });
  outer.start(100);
  const std::uint64_t outer_due = platform::NowMs() + 100;
  ASSERT_TRUE(PumpUntil([&] { return returned; }));
  EXPECT_EQ(inner_due, outer_due + 4'000);
  EXPECT_EQ(inner_fired, inner_due);
  EXPECT_EQ(sleeper_woke, outer_due + 2'000);
}

}  // namespace
