#include "station/forms/clock_timer.h"

#include <QAbstractEventDispatcher>
#include <QMetaObject>
#include <QPointer>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/thread_control.h"

class ClockTimerScheduler;

namespace {
// Set when the scheduler has ended with the program's statics: a window a static object destroys
// after it finds no timer armed.
std::atomic<bool> g_scheduler_gone{false};
}  // namespace

// The one thread that sleeps on the clock for every armed window timer of the process.
class ClockTimerScheduler {
 public:
  static ClockTimerScheduler& Get() {
    static ClockTimerScheduler scheduler;
    return scheduler;
  }

  ClockTimerScheduler() : thread_([this] { Run(); }) {}

  ~ClockTimerScheduler() {
    g_scheduler_gone.store(true, std::memory_order_release);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
      wake_.Request();
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Arms the timer for the system time given; its thread gets the timeout. The clock is held
  // from here until this thread sleeps for the new deadline: system time cannot pass it before
  // the clock knows it, however late the machine runs this thread.
  void Arm(ClockTimer* timer, std::uint64_t deadline_ms, std::uint64_t generation) {
    const platform::ClockHold hold = platform::SleepUntilMsAndHold(0, false);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      armed_[timer] = Entry{deadline_ms, generation, platform::ClockThreadId(), false};
      arm_holds_.push_back(hold);
      wake_.Request();  // the sleep looks at the earliest deadline again
    }
    changed_.notify_all();
  }

  // After this returns the scheduler posts nothing more to the timer.
  void Disarm(ClockTimer* timer) {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_.erase(timer);
  }

  // The calling thread takes a posted timeout (or drops it with its timer) or is about to wait
  // in an event loop, which takes posted timeouts first: the clock held for what was posted to
  // it goes on once the thread waits again.
  void ReleaseHoldsOfThisThread() {
    std::vector<platform::ClockHold> holds;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pending_holds_.find(platform::ClockThreadId());
      if (it == pending_holds_.end()) return;
      holds.swap(it->second);
      pending_holds_.erase(it);
    }
    for (const platform::ClockHold hold : holds) platform::ReleaseClockHold(hold);
  }

 private:
  struct Entry {
    std::uint64_t deadline_ms;
    std::uint64_t generation;
    long thread_id;  // the thread the timeout is posted to
    bool posted;     // the timeout is on its way; the timer re-arms or ends when it is taken
  };

  void Run() {
    platform::ScopedStopSignal scoped(wake_);
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<platform::ClockHold> arming;  // holds of arms this sleep covers
    const auto release_arming = [&arming] {
      for (const platform::ClockHold hold : arming) platform::ReleaseClockHold(hold);
      arming.clear();
    };
    for (;;) {
      wake_.Reset();
      if (quit_) {
        arming.insert(arming.end(), arm_holds_.begin(), arm_holds_.end());
        arm_holds_.clear();
        release_arming();
        return;
      }
      // The holds of the arms seen here end as this thread's sleep begins (the clock then knows
      // the deadline).
      arming.insert(arming.end(), arm_holds_.begin(), arm_holds_.end());
      arm_holds_.clear();
      std::uint64_t next = UINT64_MAX;
      for (const auto& [timer, entry] : armed_) {
        if (!entry.posted) next = std::min(next, entry.deadline_ms);
      }
      if (next == UINT64_MAX) {
        release_arming();
        changed_.wait(lock, [this] { return quit_ || wake_.Requested(); });
        continue;
      }
      lock.unlock();
      // A change of the armed timers ends the sleep early (a stop request of this thread's own).
      const platform::ClockHold hold = platform::SleepUntilMsAndHold(next, true, arming);
      arming.clear();
      lock.lock();
      if (hold == 0) continue;
      // The clock stays here until the timers' thread has taken its timeouts (the window's
      // thread; it releases the hold, see ReleaseHoldsOfThisThread).
      const std::uint64_t now = platform::NowMs();
      long holder = 0;
      for (auto& [timer, entry] : armed_) {
        if (entry.posted || entry.deadline_ms > now) continue;
        if (holder == 0) {
          holder = entry.thread_id;
          platform::PassClockHold(hold, holder);
          pending_holds_[holder].push_back(hold);
        }
        entry.posted = true;
        ClockTimer* const target = timer;
        const std::uint64_t generation = entry.generation;
        QMetaObject::invokeMethod(target, [target, generation] { target->Fire(generation); }, Qt::QueuedConnection);
      }
      if (holder == 0) platform::ReleaseClockHold(hold);  // stopped meanwhile: nothing was due
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<ClockTimer*, Entry> armed_;  // under mutex_
  std::map<long, std::vector<platform::ClockHold>> pending_holds_;  // under mutex_: by the thread that releases them
  std::vector<platform::ClockHold> arm_holds_;  // under mutex_: arms this thread has not slept for yet
  bool quit_ = false;                   // under mutex_
  platform::StopSignal wake_;
  std::thread thread_;  // last: starts once the rest is built
};

namespace {

ClockTimerScheduler* Scheduler() {
  return g_scheduler_gone.load(std::memory_order_acquire) ? nullptr : &ClockTimerScheduler::Get();
}

// The event loop of the calling thread releases the clock held for it before it waits.
void WatchThisThreadsLoop() {
  thread_local QPointer<QAbstractEventDispatcher> watched;
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  if (dispatcher == nullptr || watched == dispatcher) return;
  watched = dispatcher;
  QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher,
                   [] {
                     if (ClockTimerScheduler* scheduler = Scheduler()) scheduler->ReleaseHoldsOfThisThread();
                   });
}

}  // namespace

ClockTimer::ClockTimer(QObject* parent) : QObject(parent) {}

// A timeout already posted goes with the object (Qt drops the events of a destroyed receiver).
ClockTimer::~ClockTimer() {
  if (ClockTimerScheduler* scheduler = Scheduler()) {
    scheduler->Disarm(this);
    scheduler->ReleaseHoldsOfThisThread();
  }
}

void ClockTimer::start() {
  WatchThisThreadsLoop();
  ++generation_;
  active_ = true;
  if (ClockTimerScheduler* scheduler = Scheduler()) {
    scheduler->Arm(this, platform::NowMs() + static_cast<std::uint64_t>(interval_ms_), generation_);
  }
}

void ClockTimer::start(int system_ms) {
  setInterval(system_ms);
  start();
}

void ClockTimer::stop() {
  ++generation_;
  active_ = false;
  if (ClockTimerScheduler* scheduler = Scheduler()) scheduler->Disarm(this);
}

void ClockTimer::Fire(std::uint64_t generation) {
  ClockTimerScheduler* scheduler = Scheduler();
  if (scheduler == nullptr) return;
  scheduler->ReleaseHoldsOfThisThread();
  if (!active_ || generation != generation_) return;  // stopped or started again since it was posted
  if (single_shot_) {
    active_ = false;
    scheduler->Disarm(this);
  } else {
    scheduler->Arm(this, platform::NowMs() + static_cast<std::uint64_t>(interval_ms_), generation_);
  }
  emit timeout();
}
