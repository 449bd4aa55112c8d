// Host reads and writes through the standard NVMe commands (a bridged drive only: on a directly
// attached drive every one fails without sending anything). Every buffer comes with its size in
// bytes; a transfer that would not fit it fails before anything is sent.
#pragma once

#include <cstddef>

#include "qxlib/base/settings_records.h"

// Kinds of the mismatch record VP_WriteReadCompare leaves at the start of its buffer (u32
// fields: kind; for kinds 1-3 the LBA low and high words; for kind 3 the expected word, the
// word read and its index).
inline constexpr DWORD kRwWriteFailed = 1;
inline constexpr DWORD kRwReadFailed = 2;
inline constexpr DWORD kRwDataDiffer = 3;
inline constexpr DWORD kRwFlushFailed = 5;

// Writes the test pattern (16-bit word i = (LBA x 256 + i) mod 65,536) to sectors at the LBA,
// flushes, reads it back and compares: 1 when equal, else 0 with the mismatch record.
int VP_WriteReadCompare(BYTE port, BYTE* buffer, std::size_t buffer_bytes, int sectors, DWORD lba_low,
                        DWORD lba_high);
// Writes zero sectors at the LBA: 1 when written.
int VP_WriteZero(BYTE port, BYTE* buffer, std::size_t buffer_bytes, int sectors, DWORD lba_low, DWORD lba_high);
int VA_W_Zero(BYTE port, BYTE* buffer, std::size_t buffer_bytes, int sectors, DWORD lba);
bool VP_Sanitize(BYTE port, BYTE action);
// range_list holds an 8-byte header and 16 bytes per range; range_list_bytes is its size.
bool VP_DataSet_Management(BYTE port, BYTE* range_list, std::size_t range_list_bytes, DWORD attribute,
                           int range_count);
