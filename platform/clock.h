// The system clock as the station sees it: a monotonic millisecond tick that wraps at 32 bits,
// and sleeps that a stop request can cut short. Its speed can be raised (tests and simulated
// drives run at, for example, 1000x, so a wait of 14 s costs 14 ms); at speed 1 it is real time.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds of system time since the process started, as an unsigned 32-bit count that
// wraps after about 49.7 days (plus the offset set for tests).
std::uint32_t TickMs();

// Milliseconds of system time since the process started, without wrap.
std::uint64_t NowMs();

// Raises (or restores) the speed of system time. factor >= 1; 1 is real time. Time stays
// continuous across a change. Meant to be set before drives are driven, not while they run.
// Under ThreadSanitizer the factor is divided by ten (never below 1).
void SetClockSpeed(double factor);
double ClockSpeed();

// Adds an offset to TickMs() so that tests can start just below the 32-bit wrap.
void SetTickOffsetForTest(std::uint32_t offset);

// Sleeps for the given milliseconds of system time. Returns false when a stop request for the
// calling thread ended the sleep early (or was already pending), true after the full time.
bool SleepMs(std::uint32_t ms);

// Real-time duration (in microseconds) of the given system milliseconds at the current speed.
std::uint64_t RealMicrosFor(std::uint32_t system_ms);

}  // namespace platform
