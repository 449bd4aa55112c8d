/*
 * Keeps one process-wide listener behind a lock and calls it with the drive key of each recorded
 * run.
 */
#include "simdrive/run_record.h"

#include <memory>
#include <mutex>

namespace simdrive {
namespace {

std::mutex& ListenerLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<RunListener>& Listener() {
  static std::shared_ptr<RunListener> listener;
  return listener;
}

}  // namespace

void SetRunListener(RunListener listener) {
  std::lock_guard<std::mutex> lock(ListenerLock());
  Listener() = listener ? std::make_shared<RunListener>(std::move(listener)) : nullptr;
}

void RecordRun(const std::string& drive_key) {
  std::shared_ptr<RunListener> listener;
  {
    std::lock_guard<std::mutex> lock(ListenerLock());
    // Copying the pointer lets the call run outside the lock, and keeps a listener alive if it is
    // replaced meanwhile.
    listener = Listener();
  }
  if (listener) (*listener)(drive_key);
}

}  // namespace simdrive
