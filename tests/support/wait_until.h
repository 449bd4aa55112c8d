// Waits on a condition, not on a time that must be "long enough" (test helper).
#pragma once

#include <chrono>
#include <thread>

// Looks at done() until it holds or the real-time cap has passed; returns done()'s last answer.
// The cap is generous: it only bounds a test that would otherwise hang, so the caller fails
// with a message of its own when this returns false.
template <typename Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds cap = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + cap;
  auto pause = std::chrono::microseconds(100);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
  return true;
}
