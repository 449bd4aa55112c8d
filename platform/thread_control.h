// Per-thread services the station's waits rely on: a stop request that ends the thread's next
// wait early (a worker that is "terminated" notices it at its next command or sleep), and a
// message-pump hook that the windowed programs install on their UI thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace platform {

// A stop request shared between the thread that runs and whoever may stop it.
class StopSignal {
 public:
  void Request();
  void Reset();
  bool Requested() const { return requested_.load(std::memory_order_acquire); }
  // Waits up to the given real time; true when the stop was requested.
  bool WaitFor(std::chrono::microseconds real_time);
  // As WaitFor, but also ends as soon as done() holds. done() is read under the signal's lock,
  // so a waker that makes it true and then calls Notify() is never missed.
  bool WaitFor(std::chrono::microseconds real_time, const std::function<bool()>& done);
  // Wakes the threads waiting on this signal so that they look at their done() again.
  void Notify();

 private:
  std::atomic<bool> requested_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Binds a stop signal to the calling thread for the life of the object.
class ScopedStopSignal {
 public:
  explicit ScopedStopSignal(StopSignal& signal);
  ~ScopedStopSignal();
  ScopedStopSignal(const ScopedStopSignal&) = delete;
  ScopedStopSignal& operator=(const ScopedStopSignal&) = delete;

 private:
  StopSignal* previous_;
};

// The calling thread's stop signal, or nullptr when it has none.
StopSignal* CurrentStopSignal();
// A signal of the calling thread's own that is never requested: what a wait that no stop request
// may end sleeps on.
StopSignal& ThreadOwnSignal();

// True when the calling thread's stop signal (if any) was requested.
bool StopRequested();

// Waits up to the given real time on the calling thread's stop signal (a plain sleep when the
// thread has none). Returns true when a stop was requested.
bool WaitForStop(std::chrono::microseconds real_time);

// Installs (or, with an empty function, removes) the message pump of the calling thread.
void SetThreadPumpHook(std::function<void()> pump);
bool HasThreadPumpHook();
// Runs the calling thread's pump, if it has one. Never pumps another thread's queue.
void PumpMessages();

}  // namespace platform
