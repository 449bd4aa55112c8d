// The table build: from one drive's defect scan to its verified table pages in the table image.
#pragma once

#include "qxlib/tables/scan_records.h"

// The three output buffers of a build, copied by the caller from the instance record.
struct TableBuildOutput {
  BYTE* pTableImage = nullptr;    // 40 slots of 16 KB
  BYTE* pRatioBuf = nullptr;      // 512 bytes
  BYTE* pTableSummary = nullptr;  // 2,048 bytes
};

// Builds the pages from the zero-terminated scan list in the 256 KB scan buffer. On false the
// buffer's byte 0 holds the number of failure records that follow it.
bool bRM_NewRemap(BYTE port, DWORD* scan_buffer, const TableBuildOutput& output);
