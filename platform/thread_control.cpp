/*
 * Gives each thread a stop signal in force and an optional pump function. ScopedStopSignal puts a
 * signal in force and its destructor restores the previous one, so scopes must end in reverse
 * order on the thread that began them. StopRequested and WaitForStop use that signal, and Request,
 * called from another thread, wakes its waiters.
 */
#include "platform/thread_control.h"

#include <thread>

namespace platform {
namespace {
thread_local StopSignal* t_stop_signal = nullptr;
thread_local std::function<void()> t_pump;
thread_local StopSignal t_own_signal;
}  // namespace

void StopSignal::Request() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requested_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

void StopSignal::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  requested_.store(false, std::memory_order_release);
}

bool StopSignal::WaitFor(std::chrono::microseconds real_time) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, real_time, [this] { return requested_.load(std::memory_order_acquire); });
}

// done runs with the mutex held, so it must not call this signal's locking methods. False covers
// both a timeout and done.
bool StopSignal::WaitFor(std::chrono::microseconds real_time, const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, real_time, [&] { return requested_.load(std::memory_order_acquire) || done(); });
  return requested_.load(std::memory_order_acquire);
}

// Passing through the mutex keeps a waiter from missing the wake-up between its test of done and
// its sleep.
void StopSignal::Notify() {
  { std::lock_guard<std::mutex> lock(mutex_); }
  cv_.notify_all();
}

ScopedStopSignal::ScopedStopSignal(StopSignal& signal) : previous_(t_stop_signal) { t_stop_signal = &signal; }
ScopedStopSignal::~ScopedStopSignal() { t_stop_signal = previous_; }

StopSignal* CurrentStopSignal() { return t_stop_signal; }
StopSignal& ThreadOwnSignal() { return t_own_signal; }

bool StopRequested() { return t_stop_signal != nullptr && t_stop_signal->Requested(); }

bool WaitForStop(std::chrono::microseconds real_time) {
  if (t_stop_signal != nullptr) return t_stop_signal->WaitFor(real_time);
  std::this_thread::sleep_for(real_time);
  return false;
}

void SetThreadPumpHook(std::function<void()> pump) { t_pump = std::move(pump); }
bool HasThreadPumpHook() { return static_cast<bool>(t_pump); }
void PumpMessages() {
  if (t_pump) t_pump();
}

}  // namespace platform
