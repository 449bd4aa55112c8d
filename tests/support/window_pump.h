// Runs a test window's events while the stepped clock lets system time pass.
#pragma once

#include <QApplication>
#include <QTest>

#include <cstdint>
#include <functional>

#include "platform/clock.h"
#include "tests/support/wait_until.h"

// Pumps the window's events until done() or until the limit of system time has passed; returns
// done()'s last answer.
inline bool PumpUntil(const std::function<bool()>& done, std::uint64_t system_limit_ms = 1'800'000) {
  return WaitUntilSystem(done, [] {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    QTest::qWait(1);
  }, system_limit_ms);
}

// Pumps for a span of system time; false only when the wait was cut short (a hang).
inline bool PumpSystemMs(std::uint64_t ms) {
  const std::uint64_t end = platform::NowMs() + ms;
  return PumpUntil([&] { return platform::NowMs() >= end; });
}
