// The checks that decide whether a drive's tables may be built and written: defect and early
// ratios, capacity and SLC requirement, remap table sizes and the remap page verification.
#pragma once

#include "qxlib/tables/scan_records.h"
#include "qxlib/tables/table_pages.h"

// Ratio buffer (512 bytes): word [channel x 8 + CE index] per die, word [128] the bad super
// blocks, and the 32-bit total bad count at byte 260 (a field of its own, clear of the per-die
// words).
inline constexpr std::size_t kRatioSbuWord = 128;
inline constexpr std::size_t kRatioTotalOffset = 260;

// Failure records in the scan buffer: byte 0 the count, record i at byte 1 + 32 x i.
inline constexpr std::size_t kFailureRecordBytes = 32;
inline constexpr BYTE kFailRatioOrCapacity = 3;
inline constexpr BYTE kFailSlc = 4;
inline constexpr BYTE kFailTableSize = 9;

// Remap count block (20 words) filled by the remap and virtual-remap page builders.
inline constexpr std::size_t kRemapCountWords = 20;

namespace qx {
WORD RatioWord(const BYTE* ratio_buf, std::size_t index);
// Appends one failure record (the count kept in the store) and writes the count into byte 0.
void AppendFailureRecord(BYTE* scan_buf, _VectorInfo& store, const BYTE (&record)[kFailureRecordBytes]);
}  // namespace qx

void CalcDefectRatio(BYTE port, BYTE* ratio_buf, _VectorInfo& store);
void PrintDefectPerDie(BYTE port, BYTE* ratio_buf, _VectorInfo& store);
bool CheckEarlyRatio(BYTE port, BYTE* ratio_buf, BYTE* scan_buf, _VectorInfo& store);
bool CheckCapacityAfterRemap(BYTE port, BYTE* scan_buf, _VectorInfo& store);
void PrintVirtualRemapRatio(BYTE port, _VectorInfo& store);
WORD CountRemapPerChannel(BYTE channel, const _VectorInfo& store, const WORD* count_block);
WORD CountVirtRemapPerChannel(BYTE channel, const _VectorInfo& store, const WORD* count_block);
bool CheckRemapTableSize(BYTE* scan_buf, const WORD* count_block, _VectorInfo& store);
bool VerifyRemapTable(BYTE port, BYTE logical_channel, const TablePagePointers& pages, _VectorInfo& store);
bool VerifyVirtualRemapTable(BYTE port, BYTE logical_channel, const TablePagePointers& pages, _VectorInfo& store);
