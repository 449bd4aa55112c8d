// The state a production run shares between its workers and the window: the per-slot status the
// panels show, the slot-to-port map, the selection of a single-slot run, and the counts of the
// last discovery. Numbers are atomic; texts are handed over whole under a small lock, so a reader
// never sees half of a text being replaced. Every change of a slot's status is also reported to
// one sink, which the window uses to post a redraw to its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qxlib/base/settings_records.h"  // WORD, kPortCount, kSlotCount

inline constexpr WORD kUnmappedSlot = 0xFFFF;

// Colours of a slot's panel (0x00BBGGRR).
inline constexpr std::uint32_t kColorRunning = 0xFFFF;  // yellow
inline constexpr std::uint32_t kColorPass = 0xFF00;     // green
inline constexpr std::uint32_t kColorFail = 0xFF;       // red

// A text that one thread replaces while another reads it.
class SlotText {
 public:
  void Set(std::string text);
  std::string Get() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// Run status of each slot, written by its worker (or by Stop and the time-out), read by the window.
extern SlotText g_DeviceStatusText[kSlotCount];
extern std::atomic<std::uint32_t> g_DevicePanelColor[kSlotCount];
extern std::atomic<int> g_DevicePercent[kSlotCount];
extern SlotText g_DeviceSerialText[kSlotCount];
// Bad units of the system area per slot, counted by the worker in HM mode.
extern std::atomic<std::uint16_t> g_DeviceSysBadCount[kSlotCount];

// Port of each slot (kUnmappedSlot when none); written by discovery between runs.
extern std::atomic<WORD> g_DeviceToPortMap[kSlotCount];
// Slots that take part in a run, one bit each; 0 means every slot.
extern std::atomic<std::uint16_t> g_SelectedDevice;
// Drives the last discovery made ready, and ports numbered by the last hub walk.
extern std::atomic<int> g_nPortConnectedNum;
extern std::atomic<int> g_PortCount;

// Receives the slot whose run status changed; called on the thread that changed it.
using RunStateSink = std::function<void(int slot)>;
void SetRunStateSink(RunStateSink sink);
void NotifySlotChanged(int slot);

// The slot's views start over with another drive: discovery put a drive other than the one
// before into the slot, or a worker of either tool type starts on it. Nothing the views show of
// the slot's earlier drive stays: its sorting results (summary, die records, unread marks, error
// entries, the settings the sort ran with) and its HM counters are cleared, and the slot's view
// generation moves on, so that the window empties what it drew of the earlier drive (the HM view,
// the result box, the lists). The one place that holds "a slot's views show only its drive".
void ClearSlotViews(int slot);
// Moves on each time ClearSlotViews clears the slot.
std::uint32_t SlotViewGeneration(int slot);

// True when the slot takes part in a run under the current selection.
bool SlotSelected(int slot);

// The ports a run may start on. By default every port; a request that means certain drives (the
// AutoMP station's run of the SSDs linked to its board) names their ports for its run, and the
// drives of other ports are left untouched (neither asked for partitions nor run) until it ends.
void LimitRunToPorts(const std::vector<int>& ports);
void EndRunPortLimit();
bool PortInRunLimit(int port);

// Every slot unmapped and idle, no port on the sorting line, no selection, no counts, no sink (as
// at process start).
void ResetRunState();
