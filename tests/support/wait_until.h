// Waits on a condition, not on a time that must be "long enough" (test helpers).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "platform/clock.h"

// A last resort against a test that hangs: a wait also ends after this much real time.
// It decides nothing a test means to check (the stepped clock lets far more system time pass in it
// at any load the project runs under, and another process ends long before); it only turns a hang
// into a failure.
inline constexpr std::chrono::minutes kHangCap{10};

// Looks at done() until it holds or the real-time cap has passed; returns done()'s last answer.
// For what real time decides: another process, or the clock's own speed. What the program's
// threads do is waited for in system time (below).
template <typename Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds cap = kHangCap) {
  const auto end = std::chrono::steady_clock::now() + cap;
  auto pause = std::chrono::microseconds(100);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
  return true;
}

// Looks at done() until it holds or `system_cap_ms` of system time have passed, running step()
// between looks (the test's event loop, or a short pause); returns done()'s last answer. The cap
// is system time, as the program's own waits are: the stepped clock slows down with a machine
// that starves the threads, so the cap means the same amount of the threads' work at any load,
// and a program that stalls still reaches it. (A thread that never waits slows the clock down
// without end; kHangCap of real time ends such a wait.)
template <typename Done, typename Step>
bool WaitUntilSystem(Done&& done, Step&& step, std::uint64_t system_cap_ms) {
  const std::uint64_t end = platform::NowMs() + system_cap_ms;
  const auto hang = std::chrono::steady_clock::now() + kHangCap;
  while (!done()) {
    if (platform::NowMs() >= end || std::chrono::steady_clock::now() >= hang) return done();
    step();
  }
  return true;
}

// As above with a short real-time pause as the step.
template <typename Done>
bool WaitUntilSystem(Done&& done, std::uint64_t system_cap_ms) {
  auto pause = std::chrono::microseconds(100);
  return WaitUntilSystem(std::forward<Done>(done), [&] {
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }, system_cap_ms);
}
