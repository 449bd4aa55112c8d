/*
 * Decides which activity may occupy the station and keeps the list of those in progress, oldest
 * first. TryEnter adds an entry and hands back a Hold, whose release removes that entry by id.
 * Normally one entry blocks everything else; only an AutoMP cycle lets its own holder start
 * further activities inside it. The list and the remembered device events share one mutex, while
 * the listener has its own and is called with neither held.
 */
#include "station/core/station_state.h"

#include <algorithm>
#include <utility>

namespace station {

const char* ActivityName(Activity activity) {
  switch (activity) {
    case Activity::kIdle: return "idle";
    case Activity::kDiscovering: return "discovering";
    case Activity::kRunning: return "running";
    case Activity::kScanning: return "scanning";
    case Activity::kPolling: return "polling";
    case Activity::kServiceCommand: return "service command";
    case Activity::kAutoMpCycle: return "AutoMP cycle";
  }
  return "?";
}

std::string BusyMessage(Activity activity) {
  switch (activity) {
    case Activity::kRunning: return "A run is in progress. Please wait until it ends or press Stop.";
    case Activity::kScanning: return "A sorting result scan is in progress. Please wait until it ends.";
    case Activity::kPolling: return "The drives are still sorting. Please wait until they end.";
    case Activity::kAutoMpCycle: return "The Auto MP station is running. Please STOP it first.";
    case Activity::kDiscovering: return "The devices are being detected. Please wait.";
    case Activity::kServiceCommand: return "A command on the devices is in progress. Please wait.";
    case Activity::kIdle: break;
  }
  return {};
}

// The source loses its state pointer, so only one Hold ever releases the entry.
StationState::Hold::Hold(Hold&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), id_(other.id_), activity_(other.activity_) {}

StationState::Hold& StationState::Hold::operator=(Hold&& other) noexcept {
  // Without this test a self-assignment would release the very entry it should keep.
  if (this != &other) {
    Release();
    state_ = std::exchange(other.state_, nullptr);
    id_ = other.id_;
    activity_ = other.activity_;
  }
  return *this;
}

void StationState::Hold::Release() {
  // The pointer is cleared before Leave runs, so a second Release, even one made from the change
  // listener, does nothing.
  if (StationState* state = std::exchange(state_, nullptr)) state->Leave(id_);
}

// The caller must already hold mutex_.
bool StationState::CanEnterLocked(Activity activity, Holder who) const {
  if (activity == Activity::kIdle) return false;
  if (held_.empty()) return true;
  // If the cycle leaves before an activity nested in it, that activity becomes the front entry and
  // nothing new can enter until the list is empty.
  const Entry& outer = held_.front();
  if (outer.activity != Activity::kAutoMpCycle || outer.holder != Holder::kAutoMp || who != Holder::kAutoMp) {
    return false;
  }
  // Inside a cycle each activity may be held once, which also refuses a second cycle.
  return std::none_of(held_.begin(), held_.end(), [&](const Entry& e) { return e.activity == activity; });
}

// The answer can be outdated once the lock is gone; to claim the station, use the result of
// TryEnter.
bool StationState::CanEnter(Activity activity, Holder who) const {
  std::lock_guard lock(mutex_);
  return CanEnterLocked(activity, who);
}

StationState::Hold StationState::TryEnter(Activity activity, Holder who) {
  std::uint64_t id = 0;
  {
    // Check and insertion share one lock, so two threads cannot both find the station free.
    std::lock_guard lock(mutex_);
    if (!CanEnterLocked(activity, who)) return {};
    id = next_id_++;
    held_.push_back({id, activity, who});
  }
  // The listener already sees the new activity here, before the caller has its Hold.
  Notify();
  return Hold(this, id, activity);
}

void StationState::Leave(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    // Looked up by id because holds may end in any order; an unknown id changes nothing and
    // notifies nobody.
    auto it = std::find_if(held_.begin(), held_.end(), [&](const Entry& e) { return e.id == id; });
    if (it == held_.end()) return;
    held_.erase(it);
  }
  Notify();
}

bool StationState::Idle() const {
  std::lock_guard lock(mutex_);
  return held_.empty();
}

Activity StationState::Current() const {
  std::lock_guard lock(mutex_);
  // The newest entry: during a scan inside an AutoMP cycle this gives kScanning, while Outer gives
  // kAutoMpCycle.
  return held_.empty() ? Activity::kIdle : held_.back().activity;
}

Activity StationState::Outer() const {
  std::lock_guard lock(mutex_);
  return held_.empty() ? Activity::kIdle : held_.front().activity;
}

bool StationState::Holds(Activity activity) const {
  std::lock_guard lock(mutex_);
  return std::any_of(held_.begin(), held_.end(), [&](const Entry& e) { return e.activity == activity; });
}

void StationState::RememberDeviceEvent(std::uint32_t delay_ms) {
  std::lock_guard lock(mutex_);
  // Pending events keep the longest delay: 500 then 200 stays 500. After a take, the old delay is
  // ignored and 200 gives 200.
  event_delay_ms_ = events_remembered_ ? std::max(event_delay_ms_, delay_ms) : delay_ms;
  events_remembered_ = true;
}

bool StationState::EventsRemembered() const {
  std::lock_guard lock(mutex_);
  return events_remembered_;
}

std::optional<std::uint32_t> StationState::TakeRememberedEvents() {
  std::lock_guard lock(mutex_);
  // An empty result means no event was remembered, which differs from a remembered delay of 0.
  if (!events_remembered_) return std::nullopt;
  events_remembered_ = false;
  return event_delay_ms_;
}

void StationState::SetChangeListener(std::function<void()> listener) {
  std::lock_guard lock(listener_mutex_);
  listener_ = std::move(listener);
}

void StationState::Notify() {
  std::function<void()> listener;
  {
    std::lock_guard lock(listener_mutex_);
    // Calling a copy outside the lock lets the listener query the state or replace itself without
    // deadlock; a listener just replaced may still run once more.
    listener = listener_;
  }
  if (listener) listener();
}

}  // namespace station
