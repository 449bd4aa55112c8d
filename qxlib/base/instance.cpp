#include "qxlib/base/instance.h"

#include <cstdlib>
#include <cstring>

InstanceRecord AP_Instance[kPortCount];
PortDevInfoRecord PortDevInfo[kPortCount];
PortDevInfoRecord HubPortDevInfo[kPortCount];
BYTE* ErrorDetailBuf[kPortCount][kStepCodeCount];
BYTE* ErrorDetailBuf2[kPortCount][kStepCodeCount];

namespace {

// Zero-filled memory; calloc leaves untouched pages to the system until they are used.
BYTE* Zeroed(std::size_t bytes) { return static_cast<BYTE*>(std::calloc(bytes, 1)); }

void Release(BYTE*& buffer) {
  std::free(buffer);
  buffer = nullptr;
}

bool Allocated() { return AP_Instance[0].pEarlyPageBuf != nullptr; }

}  // namespace

bool AllocInstanceBuffers() {
  if (Allocated()) return true;
  bool ok = true;
  for (int port = 0; port < kPortCount && ok; ++port) {
    InstanceRecord& record = AP_Instance[port];
    record.pEarlyPageBuf = Zeroed(kPageBufBytes);
    record.pDefectPageBuf = Zeroed(kPageBufBytes);
    record.pEraseCountBuf = Zeroed(kPageBufBytes);
    record.pSmartLogBuf = Zeroed(kSmartLogBufBytes);
    for (int code = 0; code < kStepCodeCount; ++code) {
      ErrorDetailBuf[port][code] = Zeroed(kErrorDetailBytes);
      ErrorDetailBuf2[port][code] = Zeroed(kErrorDetailBytes);
      ok = ok && ErrorDetailBuf[port][code] != nullptr && ErrorDetailBuf2[port][code] != nullptr;
    }
    record.pTableImage = Zeroed(kTableImageBytes);
    record.pRatioBuf = Zeroed(kRatioBufBytes);
    record.pTableSummary = Zeroed(kTableSummaryBytes);
    ok = ok && record.pEarlyPageBuf && record.pDefectPageBuf && record.pEraseCountBuf && record.pSmartLogBuf &&
         record.pTableImage && record.pRatioBuf && record.pTableSummary;
  }
  if (!ok) {
    // Half a pool is worse than none: every procedure expects all of its port's buffers.
    FreeInstanceBuffers();
    return false;
  }
  return true;
}

void FreeInstanceBuffers() {
  for (int port = 0; port < kPortCount; ++port) {
    InstanceRecord& record = AP_Instance[port];
    Release(record.pEarlyPageBuf);
    Release(record.pDefectPageBuf);
    Release(record.pEraseCountBuf);
    Release(record.pSmartLogBuf);
    for (int code = 0; code < kStepCodeCount; ++code) {
      Release(ErrorDetailBuf[port][code]);
      Release(ErrorDetailBuf2[port][code]);
    }
    Release(record.pTableImage);
    Release(record.pRatioBuf);
    Release(record.pTableSummary);
  }
}

void ResetInstanceTables() {
  FreeInstanceBuffers();
  std::memset(static_cast<void*>(AP_Instance), 0, sizeof(AP_Instance));
  std::memset(static_cast<void*>(PortDevInfo), 0, sizeof(PortDevInfo));
  std::memset(static_cast<void*>(HubPortDevInfo), 0, sizeof(HubPortDevInfo));
}
