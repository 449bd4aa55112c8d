#include "qxlib/base/instance.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/reserved_memory.h"

InstanceRecord AP_Instance[kPortCount];
PortDevInfoRecord PortDevInfo[kPortCount];
PortDevInfoRecord HubPortDevInfo[kPortCount];
BYTE* ErrorDetailBuf[kPortCount][kStepCodeCount];
BYTE* ErrorDetailBuf2[kPortCount][kStepCodeCount];

namespace {

// The pool: one reservation for the buffers of all ports, laid out port after port. Each buffer
// has pages of its own (the failure-detail buffers of a port lie side by side), so a port that
// is never used, and a buffer that is never written, take no memory. A guard page follows each
// buffer, which ends right before it: a procedure that writes past a buffer's end stops there
// instead of overwriting another buffer or another drive's.
struct PoolLayout {
  std::size_t early, defect, erase_counts, smart, details, details2, table_image, ratio, summary;
  std::vector<std::size_t> guards;  // offsets of the guard pages within a port
  std::size_t port_bytes;
};

std::size_t RoundUp(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

PoolLayout Layout() {
  const std::size_t page = platform::MemoryPageBytes();
  PoolLayout layout{};
  std::size_t at = 0;
  auto place = [&](std::size_t& offset, std::size_t bytes) {
    const std::size_t pages = RoundUp(bytes, page);
    offset = at + pages - bytes;
    layout.guards.push_back(at + pages);
    at += pages + page;
  };
  place(layout.early, kPageBufBytes);
  place(layout.defect, kPageBufBytes);
  place(layout.erase_counts, kPageBufBytes);
  place(layout.smart, kSmartLogBufBytes);
  place(layout.details, std::size_t{kStepCodeCount} * kErrorDetailBytes);
  place(layout.details2, std::size_t{kStepCodeCount} * kErrorDetailBytes);
  place(layout.table_image, kTableImageBytes);
  place(layout.ratio, kRatioBufBytes);
  place(layout.summary, kTableSummaryBytes);
  layout.port_bytes = at;
  return layout;
}

BYTE* g_pool = nullptr;
std::size_t g_pool_bytes = 0;

}  // namespace

bool AllocInstanceBuffers() {
  if (g_pool != nullptr) return true;
  const PoolLayout layout = Layout();
  const std::size_t bytes = layout.port_bytes * kPortCount;
  auto* pool = static_cast<BYTE*>(platform::ReserveZeroedMemory(bytes));
  if (pool == nullptr) return false;  // nothing handed out: every procedure expects all its buffers
  for (int port = 0; port < kPortCount; ++port) {
    BYTE* base = pool + layout.port_bytes * static_cast<std::size_t>(port);
    for (std::size_t guard : layout.guards) {
      if (!platform::GuardPages(base + guard, platform::MemoryPageBytes())) {
        platform::ReleaseReservedMemory(pool, bytes);
        return false;
      }
    }
  }
  g_pool = pool;
  g_pool_bytes = bytes;
  for (int port = 0; port < kPortCount; ++port) {
    BYTE* base = pool + layout.port_bytes * static_cast<std::size_t>(port);
    InstanceRecord& record = AP_Instance[port];
    record.pEarlyPageBuf = base + layout.early;
    record.pDefectPageBuf = base + layout.defect;
    record.pEraseCountBuf = base + layout.erase_counts;
    record.pSmartLogBuf = base + layout.smart;
    for (int code = 0; code < kStepCodeCount; ++code) {
      ErrorDetailBuf[port][code] = base + layout.details + std::size_t{kErrorDetailBytes} * static_cast<std::size_t>(code);
      ErrorDetailBuf2[port][code] = base + layout.details2 + std::size_t{kErrorDetailBytes} * static_cast<std::size_t>(code);
    }
    record.pTableImage = base + layout.table_image;
    record.pRatioBuf = base + layout.ratio;
    record.pTableSummary = base + layout.summary;
  }
  return true;
}

void FreeInstanceBuffers() {
  for (int port = 0; port < kPortCount; ++port) {
    InstanceRecord& record = AP_Instance[port];
    record.pEarlyPageBuf = record.pDefectPageBuf = record.pEraseCountBuf = record.pSmartLogBuf = nullptr;
    record.pTableImage = record.pRatioBuf = record.pTableSummary = nullptr;
    for (int code = 0; code < kStepCodeCount; ++code) ErrorDetailBuf[port][code] = ErrorDetailBuf2[port][code] = nullptr;
  }
  platform::ReleaseReservedMemory(g_pool, g_pool_bytes);
  g_pool = nullptr;
  g_pool_bytes = 0;
}

void ResetInstanceTables() {
  FreeInstanceBuffers();
  std::memset(static_cast<void*>(AP_Instance), 0, sizeof(AP_Instance));
  std::memset(static_cast<void*>(PortDevInfo), 0, sizeof(PortDevInfo));
  std::memset(static_cast<void*>(HubPortDevInfo), 0, sizeof(HubPortDevInfo));
}
