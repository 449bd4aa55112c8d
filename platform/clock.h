// The system clock as the station sees it: a monotonic millisecond tick that wraps at 32 bits,
// and sleeps that a stop request can cut short. Its speed can be raised (tests and simulated
// drives run at, for example, 1000x, so a wait of 14 s costs 14 ms); at speed 1 it is real time.
//
// A raised speed runs in one of two modes:
// - scaled real time (the programs' --speed): system time is real time times the speed;
// - stepped (the test programs): a ticker thread advances system time in bounded steps, and
//   passes the deadline of a thread asleep on the clock only while every other thread of the
//   process waits (asleep, blocked on a lock or a condition, or in an event loop's poll). A
//   process the machine starves therefore sees its system time slow down with it instead of
//   jumping ahead of its threads, so a wait counted in system time means the same amount of the
//   threads' work at any load.
#pragma once

#include <cstdint>
#include <vector>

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

enum class ClockMode { kScaledRealTime, kStepped };
// Chooses how a speed above 1 runs (see above); the default is scaled real time. At speed 1 the
// clock is real time in either mode. Time stays continuous across a change.
void SetClockMode(ClockMode mode);
ClockMode CurrentClockMode();

// In the stepped mode, lets system time also go on between deadlines only while every other
// thread of the process waits (on by default only for deadlines). A program that replays a
// recorded sequence against its threads, or a test program, turns it on, so that the time its
// threads take to compute is no time of the system: their work meets the same system time on
// every play and at any load. A thread that never waits slows the clock down, as for deadlines.
void SetStepsWaitForThreads(bool on);

// Adds an offset to TickMs() so that tests can start just below the 32-bit wrap.
void SetTickOffsetForTest(std::uint32_t offset);

// Sleeps for the given milliseconds of system time. Returns false when a stop request for the
// calling thread ended the sleep early (or was already pending), true after the full time.
bool SleepMs(std::uint32_t ms);

// Sleeps until NowMs() reaches deadline_ms, without polling: the clock wakes the thread at its
// deadline (and when the speed or mode changes). With stoppable, a stop request for the calling
// thread ends the sleep early (returns false); without, only the deadline ends it.
bool SleepUntilMs(std::uint64_t deadline_ms, bool stoppable = true);

// Handing a deadline on to another thread (the station's window timers: a thread sleeps on the
// clock until a window timer is due and posts the timeout to the window's thread).
// SleepUntilMsAndHold sleeps as SleepUntilMs; when it reaches the deadline it returns a hold
// (0 when a stop request ended the sleep): in the stepped mode system time stays at the deadline
// (no time goes on, no other deadline passes) until the hold is released. PassClockHold gives the
// hold to another thread, which releases it when it has taken what it was handed; while that
// thread sleeps on the clock the hold holds nothing, and once released the thread counts as woken
// by the deadline: time goes on when it waits again. A hold nobody releases stops the clock only
// as long as a thread that never waits does. In the scaled real-time mode a hold holds nothing.
using ClockHold = std::uint64_t;
ClockHold SleepUntilMsAndHold(std::uint64_t deadline_ms, bool stoppable = true);
// As above, and releases the given holds as the sleep begins (when the clock knows its deadline),
// or as it returns without having slept.
ClockHold SleepUntilMsAndHold(std::uint64_t deadline_ms, bool stoppable, const std::vector<ClockHold>& release_once_asleep);
void PassClockHold(ClockHold hold, long thread_id);
void ReleaseClockHold(ClockHold hold);
// The calling thread's id as the clock knows it (the kernel's thread id).
long ClockThreadId();

// Real-time duration (in microseconds) of the given system milliseconds at the current speed.
// In the stepped mode this is the shortest real time the system time can take to pass.
std::uint64_t RealMicrosFor(std::uint32_t system_ms);

}  // namespace platform
