// Ellisk's one busy state: what the window is doing (listing the drives, refreshing a drive,
// saving, scanning) and who may start. Every command (ScanDisk and Save, from their buttons and
// the File menu) asks it first and is refused while another activity holds it, so nothing runs
// nested inside the message loop of a refresh, a Save or a message box. A selection made while
// busy is remembered (the latest one) and runs once the window is idle again.
#pragma once

#include <optional>

namespace ellisk {

enum class Activity { kIdle, kListing, kRefreshing, kSaving, kScanning };

const char* ActivityName(Activity activity);

class BusyState {
 public:
  Activity Current() const { return current_; }
  bool Idle() const { return current_ == Activity::kIdle; }
  // Takes the state for an activity; false, and nothing changes, while another one holds it.
  bool Enter(Activity activity);
  // Gives the state back; ignored when the activity does not hold it.
  void Leave(Activity activity);

  // A selection made while busy; a later one replaces it.
  void RememberSelection(int row) { pending_row_ = row; }
  // The remembered selection, once (nullopt when none or while busy).
  std::optional<int> TakeSelection();

 private:
  Activity current_ = Activity::kIdle;
  std::optional<int> pending_row_;
};

}  // namespace ellisk
