#include "platform/clock.h"

#include <atomic>
#include <chrono>

#include "platform/thread_control.h"

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

const SteadyClock::time_point g_start = SteadyClock::now();

// System time = base_system_ns + (real_ns - base_real_ns) * speed. The three values change
// together only in SetClockSpeed, which runs while no drive is driven.
std::atomic<double> g_speed{1.0};
std::atomic<std::int64_t> g_base_real_ns{0};
std::atomic<std::int64_t> g_base_system_ns{0};
std::atomic<std::uint32_t> g_tick_offset{0};

std::int64_t RealNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - g_start).count();
}

std::int64_t SystemNsAt(std::int64_t real_ns) {
  const double speed = g_speed.load(std::memory_order_acquire);
  const std::int64_t base_real = g_base_real_ns.load(std::memory_order_acquire);
  const std::int64_t base_system = g_base_system_ns.load(std::memory_order_acquire);
  return base_system + static_cast<std::int64_t>(static_cast<double>(real_ns - base_real) * speed);
}

}  // namespace

std::uint64_t NowMs() { return static_cast<std::uint64_t>(SystemNsAt(RealNs()) / 1'000'000); }

std::uint32_t TickMs() {
  return static_cast<std::uint32_t>(NowMs()) + g_tick_offset.load(std::memory_order_relaxed);
}

// ThreadSanitizer runs every thread several times slower. A sped-up clock slows down with it, so
// that the waits counted in system time (watchdogs, link and arrival waits) keep the margin over
// the threads' real work that they have in a normal build.
#if defined(__SANITIZE_THREAD__)
constexpr double kInstrumentedSlowdown = 10.0;
#else
constexpr double kInstrumentedSlowdown = 1.0;
#endif

void SetClockSpeed(double factor) {
  factor /= kInstrumentedSlowdown;
  if (!(factor >= 1.0)) factor = 1.0;
  const std::int64_t real_now = RealNs();
  const std::int64_t system_now = SystemNsAt(real_now);
  g_base_real_ns.store(real_now, std::memory_order_release);
  g_base_system_ns.store(system_now, std::memory_order_release);
  g_speed.store(factor, std::memory_order_release);
}

double ClockSpeed() { return g_speed.load(std::memory_order_acquire); }

void SetTickOffsetForTest(std::uint32_t offset) { g_tick_offset.store(offset, std::memory_order_relaxed); }

std::uint64_t RealMicrosFor(std::uint32_t system_ms) {
  return static_cast<std::uint64_t>(static_cast<double>(system_ms) * 1000.0 / ClockSpeed());
}

bool SleepMs(std::uint32_t ms) {
  // Wait for the system time to advance by ms; the speed may not change meanwhile, but the
  // deadline is re-read from system time so that a rounding of the real wait never cuts it short.
  const std::uint64_t deadline = NowMs() + ms;
  for (;;) {
    if (StopRequested()) return false;
    const std::uint64_t now = NowMs();
    if (now >= deadline) return true;
    const auto remaining = static_cast<std::uint32_t>(deadline - now);
    if (!WaitForStop(std::chrono::microseconds(RealMicrosFor(remaining) + 1))) continue;
    return false;
  }
}

}  // namespace platform
