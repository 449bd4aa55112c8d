// What the station is doing now, and who does it. Every entry point of the main window (its
// buttons and menu items, the timers, device arrival and removal, the AutoMP station's calls, the
// barcode and settings-lock boxes, closing the window) asks this one state before it acts: while
// the station is busy a control is disabled or refused, a timer waits, and a device event is
// remembered until the station is idle again. The window enables its controls from the state.
//
// Thread-safe: the AutoMP station's threads ask it as well as the window's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace station {

enum class Activity {
  kIdle,
  kDiscovering,     // discovery (timer 129, Refresh, Save Port, the AutoMP station's linking)
  kRunning,         // START: its checks and the production run
  kScanning,        // Scan Device: the sorting result workers
  kPolling,         // the sorting status poll while drives sort on their own
  kServiceCommand,  // a command on the drives from a menu or a button, a modal window over a drive
  kAutoMpCycle,     // the AutoMP station's cycle, from its START to its STOP
};

// Who holds an activity: the main window itself, or the AutoMP station (whose cycle may nest its
// own discovery and run inside it).
enum class Holder { kWindow, kAutoMp };

const char* ActivityName(Activity activity);
// The message of a control refused while the station is busy with `activity`.
std::string BusyMessage(Activity activity);

class StationState {
 public:
  // One activity held; it ends when the hold is released or destroyed. An empty hold holds
  // nothing (TryEnter refused).
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { Release(); }

    explicit operator bool() const { return state_ != nullptr; }
    Activity activity() const { return activity_; }
    void Release();

   private:
    friend class StationState;
    Hold(StationState* state, std::uint64_t id, Activity activity) : state_(state), id_(id), activity_(activity) {}
    StationState* state_ = nullptr;
    std::uint64_t id_ = 0;
    Activity activity_ = Activity::kIdle;
  };

  StationState() = default;
  StationState(const StationState&) = delete;
  StationState& operator=(const StationState&) = delete;

  // Holds `activity` for `who` when the station is idle. Inside an AutoMP cycle only the AutoMP
  // station may nest an activity (its discovery, its run, the poll of its run), each at most once.
  Hold TryEnter(Activity activity, Holder who = Holder::kWindow);
  bool CanEnter(Activity activity, Holder who = Holder::kWindow) const;

  bool Idle() const;
  // The innermost activity (kIdle when nothing is held).
  Activity Current() const;
  // The outermost activity: what the station as a whole is busy with.
  Activity Outer() const;
  bool Holds(Activity activity) const;

  // A device arrival or removal that came while busy: one discovery, `delay_ms` after the station
  // is idle again, covers all of them (the longest delay asked wins).
  void RememberDeviceEvent(std::uint32_t delay_ms);
  bool EventsRemembered() const;
  // The remembered events, forgotten now; nullopt when there were none.
  std::optional<std::uint32_t> TakeRememberedEvents();

  // Called after every change of the held activities, on the thread that made it, without the
  // state's lock held. nullptr removes it.
  void SetChangeListener(std::function<void()> listener);

 private:
  struct Entry {
    std::uint64_t id;
    Activity activity;
    Holder holder;
  };
  bool CanEnterLocked(Activity activity, Holder who) const;
  void Leave(std::uint64_t id);
  void Notify();

  mutable std::mutex mutex_;
  std::vector<Entry> held_;  // outermost first
  std::uint64_t next_id_ = 1;
  bool events_remembered_ = false;
  std::uint32_t event_delay_ms_ = 0;
  std::mutex listener_mutex_;
  std::function<void()> listener_;
};

}  // namespace station
