/*
 * Keeps the run's status in process-wide arrays indexed by slot, without one lock over them all:
 * each value is whole by itself, but two read in turn may come from different moments. A plain
 * store into an array reports nothing; the redraw follows only from NotifySlotChanged. Slot
 * selection and port limit are separate filters, and both let everything through until set.
 */
#include "station/core/run/run_state.h"

#include <memory>

#include "station/core/error_codes.h"
#include "station/core/run/run_engine.h"
#include "station/core/sorting/results/sort_result.h"

// The swap leaves the old text in the parameter, so it is freed after the lock is released.
void SlotText::Set(std::string text) {
  std::lock_guard lock(mutex_);
  text_.swap(text);
}

std::string SlotText::Get() const {
  std::lock_guard lock(mutex_);
  return text_;
}

SlotText g_DeviceStatusText[kSlotCount];
std::atomic<std::uint32_t> g_DevicePanelColor[kSlotCount];
std::atomic<int> g_DevicePercent[kSlotCount];
SlotText g_DeviceSerialText[kSlotCount];
std::atomic<std::uint16_t> g_DeviceSysBadCount[kSlotCount];
// Spelled out because an entry left out would be zero, which reads as port 0.
std::atomic<WORD> g_DeviceToPortMap[kSlotCount] = {
    kUnmappedSlot, kUnmappedSlot, kUnmappedSlot, kUnmappedSlot, kUnmappedSlot, kUnmappedSlot,
    kUnmappedSlot, kUnmappedSlot, kUnmappedSlot, kUnmappedSlot, kUnmappedSlot, kUnmappedSlot,
    kUnmappedSlot, kUnmappedSlot, kUnmappedSlot, kUnmappedSlot};
std::atomic<std::uint16_t> g_SelectedDevice{0};
std::atomic<int> g_nPortConnectedNum{0};
std::atomic<int> g_PortCount{0};

namespace {
std::mutex g_sink_mutex;
std::shared_ptr<const RunStateSink> g_sink;
std::atomic<std::uint32_t> g_slot_view_generation[kSlotCount];
}  // namespace

void ClearSlotViews(int slot) {
  if (slot < 0 || slot >= kSlotCount) return;
  ClearSortResultsOf(slot);
  g_DeviceSysBadCount[slot] = 0;
  // Moved on after the clearing and before the report, so a sink that sees the new number finds
  // the old results gone.
  ++g_slot_view_generation[slot];
  NotifySlotChanged(slot);
}

std::uint32_t SlotViewGeneration(int slot) {
  if (slot < 0 || slot >= kSlotCount) return 0;
  return g_slot_view_generation[slot].load();
}

void SetRunStateSink(RunStateSink sink) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = sink ? std::make_shared<const RunStateSink>(std::move(sink)) : nullptr;
}

void NotifySlotChanged(int slot) {
  // Called through a copy outside the lock: the sink may itself replace the sink, and a replaced
  // one may still be finishing its call.
  std::shared_ptr<const RunStateSink> sink;
  {
    std::lock_guard lock(g_sink_mutex);
    sink = g_sink;
  }
  if (sink) (*sink)(slot);
}

bool SlotSelected(int slot) {
  const std::uint16_t mask = g_SelectedDevice.load();
  // Mask 0x0005 selects slots 0 and 2.
  return mask == 0 || (mask & (1u << slot)) != 0;
}

namespace {
std::atomic<bool> g_run_port_limit{false};
std::atomic<bool> g_run_port_allowed[kPortCount];
}  // namespace

void LimitRunToPorts(const std::vector<int>& ports) {
  for (auto& allowed : g_run_port_allowed) allowed = false;
  for (const int port : ports) {
    if (port >= 0 && port < kPortCount) g_run_port_allowed[port] = true;
  }
  // Switched on last, once the flags are filled; an empty list then allows no port.
  g_run_port_limit = true;
}

void EndRunPortLimit() { g_run_port_limit = false; }

bool PortInRunLimit(int port) {
  if (!g_run_port_limit.load()) return true;
  return port >= 0 && port < kPortCount && g_run_port_allowed[port].load();
}

// The view generations are not reset.
void ResetRunState() {
  for (int s = 0; s < kSlotCount; ++s) {
    g_DeviceStatusText[s].Set({});
    g_DevicePanelColor[s] = 0;
    g_DevicePercent[s] = 0;
    g_DeviceSerialText[s].Set({});
    g_DeviceSysBadCount[s] = 0;
    g_DeviceToPortMap[s] = kUnmappedSlot;
  }
  for (auto& state : g_PortRdtState) state = 0;
  for (auto& reason : g_PortPrepareFailure) reason.store(nullptr);
  for (int port = 0; port < kPortCount; ++port) SetPortHeldBy(port, {});
  g_SelectedDevice = 0;
  EndRunPortLimit();
  g_nPortConnectedNum = 0;
  g_PortCount = 0;
  SetRunStateSink(nullptr);
}
