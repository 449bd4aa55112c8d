// Test helper: the per-port work buffers of one drive, handed to its instance record (the whole
// pool of 128 ports is not needed in a test).
#pragma once

#include <vector>

#include "qxlib/base/instance.h"

namespace qx_test {

// The per-port work buffers of one drive.
struct PortBuffers {
  std::vector<BYTE> early = std::vector<BYTE>(kPageBufBytes);
  std::vector<BYTE> defect = std::vector<BYTE>(kPageBufBytes);
  std::vector<BYTE> erase_counts = std::vector<BYTE>(kPageBufBytes);
  std::vector<BYTE> smart = std::vector<BYTE>(kSmartLogBufBytes);
  std::vector<BYTE> table_image = std::vector<BYTE>(kTableImageBytes);
  std::vector<BYTE> ratios = std::vector<BYTE>(kRatioBufBytes);
  std::vector<BYTE> summary = std::vector<BYTE>(kTableSummaryBytes);

  void Give(int port) {
    InstanceRecord& r = AP_Instance[port];
    r.pEarlyPageBuf = early.data();
    r.pDefectPageBuf = defect.data();
    r.pEraseCountBuf = erase_counts.data();
    r.pSmartLogBuf = smart.data();
    r.pTableImage = table_image.data();
    r.pRatioBuf = ratios.data();
    r.pTableSummary = summary.data();
  }
  static void Take(int port) {
    InstanceRecord& r = AP_Instance[port];
    r.pEarlyPageBuf = r.pDefectPageBuf = r.pEraseCountBuf = r.pSmartLogBuf = nullptr;
    r.pTableImage = r.pRatioBuf = r.pTableSummary = nullptr;
  }
};

}  // namespace qx_test
