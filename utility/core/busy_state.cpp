/*
 * Holds a single activity slot: Enter claims it only when idle, Leave frees it only for its
 * holder, and TakeSelection hands out the remembered row once the slot is free.
 */
#include "utility/core/busy_state.h"

namespace ellisk {

const char* ActivityName(Activity activity) {
  switch (activity) {
    case Activity::kIdle:
      return "idle";
    case Activity::kListing:
      return "listing the drives";
    case Activity::kRefreshing:
      return "refreshing a drive";
    case Activity::kSaving:
      return "saving";
    case Activity::kScanning:
      return "scanning for drives";
  }
  return "?";
}

bool BusyState::Enter(Activity activity) {
  // Asking for kIdle is refused, and so is a nested Enter of the same activity.
  if (activity == Activity::kIdle || current_ != Activity::kIdle) return false;
  current_ = activity;
  return true;
}

void BusyState::Leave(Activity activity) {
  if (current_ == activity) current_ = Activity::kIdle;
}

std::optional<int> BusyState::TakeSelection() {
  if (!Idle() || !pending_row_) return std::nullopt;
  const std::optional<int> row = pending_row_;
  pending_row_.reset();
  return row;
}

}  // namespace ellisk
