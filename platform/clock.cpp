#include "platform/clock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread_control.h"

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The process's start as the clock counts it; a function's static, so that a clock set from
// another file's static initialiser already counts from it.
SteadyClock::time_point Start() {
  static const SteadyClock::time_point start = SteadyClock::now();
  return start;
}
[[maybe_unused]] const SteadyClock::time_point g_started = Start();

constexpr std::int64_t kNsPerMs = 1'000'000;

// Scaled real time: system time = base_system_ns + (real_ns - base_real_ns) * speed. The values
// change together only in a change of speed or mode, which runs while no drive is driven.
std::atomic<double> g_speed{1.0};
std::atomic<std::int64_t> g_base_real_ns{0};
std::atomic<std::int64_t> g_base_system_ns{0};
std::atomic<std::uint32_t> g_tick_offset{0};

// Stepped: system time is what the ticker has advanced it to.
std::atomic<bool> g_stepped{false};
std::atomic<bool> g_steps_wait{false};  // time between deadlines waits for the threads too
std::atomic<std::int64_t> g_stepped_system_ns{0};
ClockMode g_mode = ClockMode::kScaledRealTime;  // under g_config_mutex
std::mutex g_config_mutex;                      // serialises changes of speed and mode

std::int64_t RealNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - Start()).count();
}

std::int64_t ScaledSystemNsAt(std::int64_t real_ns) {
  const double speed = g_speed.load(std::memory_order_acquire);
  const std::int64_t base_real = g_base_real_ns.load(std::memory_order_acquire);
  const std::int64_t base_system = g_base_system_ns.load(std::memory_order_acquire);
  return base_system + static_cast<std::int64_t>(static_cast<double>(real_ns - base_real) * speed);
}

std::int64_t SystemNs() {
  if (g_stepped.load(std::memory_order_acquire)) return g_stepped_system_ns.load(std::memory_order_acquire);
  return ScaledSystemNsAt(RealNs());
}

long ThreadId() {
  thread_local const long tid = static_cast<long>(::syscall(SYS_gettid));
  return tid;
}

// A thread asleep on the clock. Registered for the length of its sleep; `due` is set (and the
// thread's signal notified) when its deadline has come or the clock changed under it.
struct Waiter {
  long tid;
  std::int64_t deadline_ns;
  StopSignal* signal;
  std::atomic<bool> due{false};
  bool hold = false;        // reaching the deadline holds the clock (SleepUntilMsAndHold)
  std::uint64_t held = 0;  // the hold taken for it (under g_wait_mutex)
};

std::mutex g_wait_mutex;
std::condition_variable g_wait_changed;  // a waiter came or went, a hold ended (the ticker waits on it)
std::vector<Waiter*> g_waiters;          // under g_wait_mutex
std::map<std::uint64_t, long> g_holds;   // under g_wait_mutex: holds not yet released, by their owner (0: none)
std::uint64_t g_last_hold = 0;           // under g_wait_mutex
std::vector<long> g_handed;              // under g_wait_mutex: threads holds were passed to

std::uint64_t TakeHold() {
  const std::uint64_t hold = ++g_last_hold;
  g_holds.emplace(hold, 0);
  return hold;
}

// Wakes every waiter (a change of speed or mode): each one looks at the clock again.
void WakeAllWaiters() {
  std::lock_guard<std::mutex> lock(g_wait_mutex);
  for (Waiter* w : g_waiters) {
    w->due.store(true, std::memory_order_release);
    w->signal->Notify();
  }
}

// The threads of this process, as the kernel's scheduler sees them. A thread counts as busy
// while it runs, waits for a processor, or is in uninterruptible I/O; one that sleeps or blocks
// on anything (the clock, a lock, a condition, an event loop's poll) is waiting.
class ProcessThreads {
 public:
  ~ProcessThreads() {
    for (const auto& [tid, fd] : files_) ::close(fd);
    if (dir_ != nullptr) ::closedir(dir_);
  }

  // True when the given thread is busy (false once it has ended).
  bool ThreadBusy(long tid) {
    const int fd = FileOf(tid);
    return fd >= 0 && Busy(fd);
  }

  // True when any thread of the process other than the calling one is busy. The ticker asks
  // this every few hundred microseconds while threads work: the thread found busy last time is
  // looked at first, and while it is still busy nothing else is read. Only an answer of "none"
  // needs every thread's state (and notices the threads that have ended).
  bool AnyOtherBusy() {
    if (last_busy_ != 0) {
      const auto it = files_.find(last_busy_);
      if (it != files_.end() && Busy(it->second)) return true;
      last_busy_ = 0;
    }
    const long self = ThreadId();
    // The folder stays open and is read again from its start (procfs lists the threads as they
    // are at each read).
    if (dir_ == nullptr) dir_ = ::opendir("/proc/self/task");
    if (dir_ == nullptr) return false;
    ::rewinddir(dir_);
    ++generation_;
    bool busy = false;
    while (const dirent* entry = ::readdir(dir_)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      const long tid = std::strtol(entry->d_name, nullptr, 10);
      if (tid == self) continue;
      const int fd = FileOf(tid);
      if (fd < 0) continue;
      seen_[tid] = generation_;
      if (Busy(fd)) {
        busy = true;
        last_busy_ = tid;
        break;
      }
    }
    if (busy) return true;
    // Every thread was read: the ones that have ended are let go.
    for (auto it = files_.begin(); it != files_.end();) {
      if (seen_[it->first] != generation_) {
        ::close(it->second);
        seen_.erase(it->first);
        it = files_.erase(it);
      } else {
        ++it;
      }
    }
    return false;
  }

 private:
  static bool Busy(int fd) {
    char buffer[512];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0) return false;
    buffer[n] = '\0';
    // "tid (name) S ...": the name may hold spaces and parentheses; the state follows the last ')'.
    const char* close_paren = std::strrchr(buffer, ')');
    if (close_paren == nullptr || close_paren + 2 >= buffer + n) return false;
    const char state = close_paren[2];
    return state == 'R' || state == 'D';
  }

  // The thread's open stat file (-1 when the thread has ended).
  int FileOf(long tid) {
    auto it = files_.find(tid);
    if (it == files_.end()) {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) return -1;
      it = files_.emplace(tid, fd).first;
    }
    return it->second;
  }

  std::map<long, int> files_;
  std::map<long, std::uint64_t> seen_;
  std::uint64_t generation_ = 0;
  DIR* dir_ = nullptr;
  long last_busy_ = 0;  // the thread found busy by the last look (0: none)
};

std::int64_t NsOf(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// Processor time the process's threads other than the calling one have used so far.
std::int64_t OthersCpuNs() {
  timespec process{};
  timespec own{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &process);
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &own);
  return NsOf(process) - NsOf(own);
}

// How long the ticker waits for threads that do not wait, counted from the object's making. Busy
// threads are given kIdle of real time in which the other threads also ran for kIdle of
// processor time: a thread the machine's load keeps from a processor holds the clock until it has
// run (on a loaded machine the station's work takes as much system time as on a quiet one), and
// a thread that spins lets the clock go on after its share. A thread waited for that is not busy
// (it blocks on something else) is given kIdle of real time; one stuck in uninterruptible I/O
// at most kStuck.
class IdleCap {
 public:
  static constexpr std::int64_t kIdleNs = 250'000'000;
  static constexpr std::int64_t kStuckNs = 5'000'000'000;

  IdleCap() : real_start_(RealNs()), cpu_start_(OthersCpuNs()) {}

  // True when time goes on; `busy` says whether a thread waited for is busy now (asked only once
  // kIdle of real time has passed).
  template <typename Busy>
  bool Reached(Busy&& busy) const {
    const std::int64_t real = RealNs() - real_start_;
    if (real < kIdleNs) return false;
    if (real >= kStuckNs) return true;
    return OthersCpuNs() - cpu_start_ >= kIdleNs || !busy();
  }

 private:
  std::int64_t real_start_;
  std::int64_t cpu_start_;
};

// The ticker of the stepped mode. System time advances in rounds (at the latest every kTick of
// real time, earlier when a sleeper's deadline can be reached), each by the real time since the
// last round at the speed but by no more than kMaxStep of real time, so that a ticker the machine
// held back does not make up for it. Within a round it advances from
// one sleeper's deadline to the next, and it passes a deadline only while every other thread of
// the process waits: the sleepers woken before (and whatever they woke) have done their work and
// wait again. A thread that never waits only slows the clock down: the clock goes on regardless
// once it has had its share (see IdleCap).
class Ticker {
 public:
  static constexpr std::int64_t kTickNs = 1'000'000;
  static constexpr std::int64_t kMaxStepNs = 2'000'000;

  void Start(double speed) {
    speed_ = speed;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
  }

  void Stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(g_wait_mutex);
      stop_ = true;
    }
    g_wait_changed.notify_all();
    thread_.join();
  }

  ~Ticker() { Stop(); }

 private:
  void Run() {
    ProcessThreads threads;
    std::int64_t last_real = RealNs();
    std::unique_lock<std::mutex> lock(g_wait_mutex);
    while (!stop_) {
      // Until the next deadline can be reached at the speed (a new sleeper wakes the ticker to
      // look again), at most a tick.
      const std::int64_t system_now = g_stepped_system_ns.load(std::memory_order_relaxed);
      const std::int64_t next = NextDeadline(INT64_MAX);
      const double to_next = next == INT64_MAX ? static_cast<double>(kTickNs) : static_cast<double>(next - system_now) / speed_;
      const auto pause = static_cast<std::int64_t>(std::clamp(to_next, 0.0, static_cast<double>(kTickNs)));
      if (pause > 0) g_wait_changed.wait_for(lock, std::chrono::nanoseconds(pause));
      if (stop_) break;
      const std::int64_t now_real = RealNs();
      const std::int64_t step = std::min(now_real - last_real, kMaxStepNs);
      last_real = now_real;
      const std::int64_t target =
          g_stepped_system_ns.load(std::memory_order_relaxed) + static_cast<std::int64_t>(static_cast<double>(step) * speed_);
      const std::int64_t round_end = now_real + kTickNs;
      for (;;) {
        if (NextDeadline(target) >= target) {
          // No sleeper is due within this round: time goes on once the sleepers woken last (and
          // the threads a hold handed the deadline to) have run (each reads the time it woke at,
          // not a step later).
          do {
            WaitUntilWokenRan(lock, threads);
            if (!stop_ && g_steps_wait.load(std::memory_order_relaxed)) WaitUntilOthersWait(lock, threads);
          } while (!stop_ && SettleHolds(lock, threads));
          if (stop_) break;
          if (NextDeadline(target) < target) continue;
          g_stepped_system_ns.store(std::max(g_stepped_system_ns.load(std::memory_order_relaxed), target),
                                    std::memory_order_release);
          break;
        }
        // A deadline is to be passed: only while every other thread waits (and no hold is on).
        do {
          WaitUntilOthersWait(lock, threads);
        } while (!stop_ && SettleHolds(lock, threads));
        woken_.clear();
        if (stop_) break;
        const std::int64_t next = NextDeadline(target);
        const std::int64_t system = std::max(g_stepped_system_ns.load(std::memory_order_relaxed), next);
        g_stepped_system_ns.store(system, std::memory_order_release);
        if (next >= target) break;
        for (Waiter* w : g_waiters) {
          if (w->due.load(std::memory_order_relaxed) || w->deadline_ns > system) continue;
          if (w->hold && w->held == 0) w->held = TakeHold();
          w->due.store(true, std::memory_order_release);
          w->signal->Notify();
          woken_.push_back(w->tid);
        }
        // A round that took its whole tick of real time ends here: the next one starts with a
        // budget of its own, so that a burst of deadlines cannot outrun the threads either.
        if (RealNs() >= round_end) break;
      }
    }
  }

  // Waits until each thread woken by the last deadline sleeps on the clock again or is not busy.
  void WaitUntilWokenRan(std::unique_lock<std::mutex>& lock, ProcessThreads& threads) {
    const IdleCap cap;
    auto pause = std::chrono::microseconds(20);
    while (!stop_ && !woken_.empty()) {
      std::erase_if(woken_, [&](long tid) {
        for (const Waiter* w : g_waiters) {
          if (w->tid == tid && !w->due.load(std::memory_order_relaxed)) return true;
        }
        return false;
      });
      if (woken_.empty()) break;
      // Looked at without the lock: a woken thread that is about to take it (to sleep again, or
      // to take or release a hold) would otherwise seem to wait because of the ticker itself.
      const std::vector<long> looked = woken_;
      lock.unlock();
      std::vector<long> idle;
      for (const long tid : looked) {
        if (!threads.ThreadBusy(tid)) idle.push_back(tid);
      }
      lock.lock();
      std::erase_if(woken_, [&](long tid) { return std::find(idle.begin(), idle.end(), tid) != idle.end(); });
      // The threads still counted are busy.
      if (woken_.empty() || cap.Reached([] { return true; })) break;
      g_wait_changed.wait_for(lock, pause);
      pause = std::min(pause * 2, std::chrono::microseconds(500));
    }
    woken_.clear();
  }

  // Waits (called with the lock held) until no hold is on, at most until the idle cap, and
  // counts the threads holds were passed to as woken. True when it counted threads: the caller
  // waits for them before time goes on.
  bool SettleHolds(std::unique_lock<std::mutex>& lock, ProcessThreads& threads) {
    const IdleCap cap;
    const auto busy = [&] {
      lock.unlock();
      const bool any = threads.AnyOtherBusy();
      lock.lock();
      return any;
    };
    // A hold released, and a holder going to sleep on the clock, wake the ticker at once; the
    // pause only bounds how late the idle cap is looked at.
    while (!stop_ && AnyHoldOn() && !cap.Reached(busy)) g_wait_changed.wait_for(lock, std::chrono::milliseconds(5));
    if (g_handed.empty()) return false;
    woken_.insert(woken_.end(), g_handed.begin(), g_handed.end());
    g_handed.clear();
    return true;
  }

  // A hold holds the clock unless its owner sleeps on the clock.
  static bool AnyHoldOn() {
    for (const auto& entry : g_holds) {
      const auto owner = entry.second;
      if (owner == 0) return true;
      const bool asleep = std::any_of(g_waiters.begin(), g_waiters.end(), [owner](const Waiter* w) {
        return w->tid == owner && !w->due.load(std::memory_order_relaxed);
      });
      if (!asleep) return true;
    }
    return false;
  }

  // The earliest deadline of a sleeper not yet woken, or limit when none comes before it.
  static std::int64_t NextDeadline(std::int64_t limit) {
    std::int64_t next = limit;
    for (const Waiter* w : g_waiters) {
      if (!w->due.load(std::memory_order_relaxed)) next = std::min(next, w->deadline_ns);
    }
    return next;
  }

  void WaitUntilOthersWait(std::unique_lock<std::mutex>& lock, ProcessThreads& threads) {
    const IdleCap cap;
    auto pause = std::chrono::microseconds(50);
    while (!stop_) {
      lock.unlock();
      const bool busy = threads.AnyOtherBusy();
      lock.lock();
      if (!busy || cap.Reached([] { return true; })) return;
      // A sleeper coming or going wakes the ticker at once; a thread that goes to wait elsewhere
      // is seen by looking again, a little later each time.
      g_wait_changed.wait_for(lock, pause);
      pause = std::min(pause * 2, std::chrono::microseconds(500));
    }
  }

  double speed_ = 1.0;
  bool stop_ = false;         // under g_wait_mutex
  std::vector<long> woken_;   // threads the last deadline woke (the ticker's own)
  std::thread thread_;
};

Ticker& TheTicker() {
  static Ticker ticker;
  return ticker;
}

// ThreadSanitizer runs every thread several times slower. A sped-up clock slows down with it, so
// that the waits counted in system time (watchdogs, link and arrival waits) keep the margin over
// the threads' real work that they have in a normal build.
#if defined(__SANITIZE_THREAD__)
constexpr double kInstrumentedSlowdown = 10.0;
#else
constexpr double kInstrumentedSlowdown = 1.0;
#endif

// Puts the clock into the given mode at the given speed, continuing from the present system time.
void Configure(ClockMode mode, double speed) {
  TheTicker().Stop();
  const std::int64_t real_now = RealNs();
  const std::int64_t system_now = SystemNs();
  const bool stepped = mode == ClockMode::kStepped && speed > 1.0;
  g_base_real_ns.store(real_now, std::memory_order_release);
  g_base_system_ns.store(system_now, std::memory_order_release);
  g_stepped_system_ns.store(system_now, std::memory_order_release);
  g_speed.store(speed, std::memory_order_release);
  g_stepped.store(stepped, std::memory_order_release);
  g_mode = mode;
  if (stepped) TheTicker().Start(speed);
  WakeAllWaiters();
}

}  // namespace

std::uint64_t NowMs() { return static_cast<std::uint64_t>(SystemNs() / kNsPerMs); }

std::uint32_t TickMs() {
  return static_cast<std::uint32_t>(NowMs()) + g_tick_offset.load(std::memory_order_relaxed);
}

void SetClockSpeed(double factor) {
  factor /= kInstrumentedSlowdown;
  if (!(factor >= 1.0)) factor = 1.0;
  std::lock_guard<std::mutex> lock(g_config_mutex);
  Configure(g_mode, factor);
}

double ClockSpeed() { return g_speed.load(std::memory_order_acquire); }

void SetClockMode(ClockMode mode) {
  std::lock_guard<std::mutex> lock(g_config_mutex);
  if (mode != g_mode) Configure(mode, g_speed.load(std::memory_order_acquire));
}

ClockMode CurrentClockMode() {
  std::lock_guard<std::mutex> lock(g_config_mutex);
  return g_mode;
}

void SetStepsWaitForThreads(bool on) { g_steps_wait.store(on, std::memory_order_relaxed); }

void SetTickOffsetForTest(std::uint32_t offset) { g_tick_offset.store(offset, std::memory_order_relaxed); }

std::uint64_t RealMicrosFor(std::uint32_t system_ms) {
  return static_cast<std::uint64_t>(static_cast<double>(system_ms) * 1000.0 / ClockSpeed());
}

namespace {

// Releases the holds (called with g_wait_mutex held).
void ReleaseHolds(const std::vector<std::uint64_t>* holds) {
  if (holds == nullptr) return;
  for (const std::uint64_t hold : *holds) g_holds.erase(hold);
}

// How long a sleeper of the stepped mode waits for the ticker's wake-up before it looks at the
// clock on its own (real time).
constexpr std::uint64_t kSteppedSafetyUs = 100'000;

// Sleeps until the deadline; with hold, a hold is taken when it is reached (*held). The holds of
// release end when the clock knows the deadline (or when the call returns without sleeping).
bool SleepUntil(std::uint64_t deadline_ms, bool stoppable, bool hold, std::uint64_t* held,
                const std::vector<std::uint64_t>* release = nullptr) {
  StopSignal* stop = stoppable ? CurrentStopSignal() : nullptr;
  if (stop != nullptr && stop->Requested()) {
    if (release != nullptr && !release->empty()) {
      {
        std::lock_guard<std::mutex> lock(g_wait_mutex);
        ReleaseHolds(release);
      }
      g_wait_changed.notify_all();
    }
    return false;
  }
  const auto deadline_ns = static_cast<std::int64_t>(std::min<std::uint64_t>(deadline_ms, INT64_MAX / kNsPerMs) * kNsPerMs);
  if (SystemNs() >= deadline_ns) {
    if (hold || release != nullptr) {
      {
        std::lock_guard<std::mutex> lock(g_wait_mutex);
        if (hold) *held = TakeHold();
        ReleaseHolds(release);
      }
      g_wait_changed.notify_all();
    }
    return true;
  }
  Waiter waiter{ThreadId(), deadline_ns, stop != nullptr ? stop : &ThreadOwnSignal()};
  waiter.hold = hold;
  {
    std::lock_guard<std::mutex> lock(g_wait_mutex);
    g_waiters.push_back(&waiter);
    ReleaseHolds(release);
  }
  g_wait_changed.notify_all();
  bool reached = false;
  for (;;) {
    // Cleared before the clock is read: a wake-up that comes after this still ends the wait below.
    waiter.due.store(false, std::memory_order_release);
    if (stop != nullptr && stop->Requested()) break;
    const std::int64_t now = SystemNs();
    if (now >= deadline_ns) {
      reached = true;
      break;
    }
    // Scaled real time: the real time the rest takes at the speed. Stepped: the ticker wakes the
    // thread at its deadline (stepped time is only ever slower than the speed, so waking at the
    // speed's time would only look at the clock early, again and again, and each look is a thread
    // the ticker has to wait for); the long wait is a safety net. A change of speed or mode wakes
    // every sleeper.
    const auto remaining_ms = static_cast<std::uint32_t>(std::min<std::int64_t>((deadline_ns - now + kNsPerMs - 1) / kNsPerMs, 0xFFFFFFFF));
    const std::uint64_t real_us = g_stepped.load(std::memory_order_acquire)
                                      ? std::max<std::uint64_t>(RealMicrosFor(remaining_ms), kSteppedSafetyUs)
                                      : RealMicrosFor(remaining_ms) + 1;
    waiter.signal->WaitFor(std::chrono::microseconds(real_us), [&] { return waiter.due.load(std::memory_order_acquire); });
  }
  {
    std::lock_guard<std::mutex> lock(g_wait_mutex);
    std::erase(g_waiters, &waiter);
    // A deadline the thread found passed on its own holds the clock from here; a hold the clock
    // took as a stop request ended the sleep is given back.
    if (hold && reached && waiter.held == 0) waiter.held = TakeHold();
    if (hold && !reached && waiter.held != 0) g_holds.erase(waiter.held);
    if (hold && reached) *held = waiter.held;
  }
  g_wait_changed.notify_all();
  return reached;
}

}  // namespace

bool SleepUntilMs(std::uint64_t deadline_ms, bool stoppable) { return SleepUntil(deadline_ms, stoppable, false, nullptr); }

ClockHold SleepUntilMsAndHold(std::uint64_t deadline_ms, bool stoppable) {
  std::uint64_t held = 0;
  return SleepUntil(deadline_ms, stoppable, true, &held) ? held : 0;
}

ClockHold SleepUntilMsAndHold(std::uint64_t deadline_ms, bool stoppable, const std::vector<ClockHold>& release_once_asleep) {
  std::uint64_t held = 0;
  return SleepUntil(deadline_ms, stoppable, true, &held, &release_once_asleep) ? held : 0;
}

void PassClockHold(ClockHold hold, long thread_id) {
  {
    std::lock_guard<std::mutex> lock(g_wait_mutex);
    auto it = g_holds.find(hold);
    if (it != g_holds.end()) it->second = thread_id;
    if (g_stepped.load(std::memory_order_acquire)) g_handed.push_back(thread_id);
  }
  g_wait_changed.notify_all();
}

void ReleaseClockHold(ClockHold hold) {
  {
    std::lock_guard<std::mutex> lock(g_wait_mutex);
    g_holds.erase(hold);
  }
  g_wait_changed.notify_all();
}

long ClockThreadId() { return ThreadId(); }

bool SleepMs(std::uint32_t ms) {
  if (StopRequested()) return false;
  return SleepUntilMs(NowMs() + ms, true);
}

}  // namespace platform
