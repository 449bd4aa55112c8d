// Production steps that change or verify what a drive stores: the preformat (defect scan and
// table build), the firmware download, the host read/write test with trim and sanitize, the
// table check in system firmware, the erase counts and an earlier serial number, the erase steps
// of the sorting line, and the reading and judging of the sorting results. Every buffer comes
// with its size; a buffer smaller than a step needs fails the step before anything is sent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxlib/base/settings_records.h"

// Preformat mode bits.
inline constexpr BYTE kPreformatEraseSearch = 0x01;
inline constexpr BYTE kPreformatInheritLater = 0x04;
inline constexpr BYTE kPreformatFactoryBad = 0x08;
inline constexpr BYTE kPreformatInheritRdt = 0x20;

inline constexpr std::size_t kPreformatWorkBytes = 262'144;
inline constexpr std::size_t kDefectListSectors = 32;

// Download failure marker at byte 0 of the response buffer.
inline constexpr BYTE kDownloadFailMarker = 0xD9;
inline constexpr int kDownloadPageBufferPages = 90;

// Read/write test.
inline constexpr std::size_t kRwTestWorkBytes = 65'536;
inline constexpr int kRwTestSectors = 128;
inline constexpr DWORD kSectorsPerGiB = 2'097'152;
inline constexpr BYTE kRwResultJumpFailed = 4;
inline constexpr int kSanitizeStatusReads = 62;

// Check tables.
inline constexpr BYTE kCheckTablesJumpFailed = 4;
inline constexpr BYTE kCheckTablesPageMismatch = 1;

// Results of the sorting-result check: 1 pass, else a row of the error code table.
inline constexpr int kSortResultPass = 1;
inline constexpr int kSortResultNoResult = 67;
inline constexpr int kSortResultBadBlock = 69;
inline constexpr int kSortResultEccFail = 70;
inline constexpr int kSortResultProgramFail = 83;
inline constexpr int kSortResultEraseFail = 84;
inline constexpr int kSortResultFactoryBad = 90;

// mode: the kPreformat... bits; work at least kPreformatWorkBytes. On a failed table build the
// head of work holds the build's failure records.
bool VP_PROC_Preformat(BYTE port, BYTE* work, std::size_t size, BYTE mode);
// response at least kDownloadBufferBytes (the download's page writers use it as their page
// buffer); on a failed page group it holds 0xD9, the group's step code and the page.
bool VP_PROC_DownloadProgram(BYTE port, BYTE* response, std::size_t size, const char* serial_number,
                             const char* eui64, const char* psid);
// work at least kRwTestWorkBytes; result_code receives 4 (no system firmware) or the kind of
// the read/write mismatch record left at the head of work.
bool VP_PROC_RWTest(BYTE port, BYTE* work, std::size_t size, BYTE& result_code);
// page at least two flash pages and 4,096 bytes; on a mismatch result_code 1 and byte 0 of page
// = the page number; result_code 4 when the system firmware could not be started.
bool VP_PROC_CheckTables(BYTE port, BYTE* page, std::size_t size, BYTE& result_code);
// 1 when the two erase-count pages are in the port's pEraseCountBuf, else 0.
int VP_PROC_GetEraseCount(BYTE port, BYTE* page, std::size_t size, bool system_firmware);
// True when a serial number was found; it is in the port's sDriveSerialNum.
bool VP_PROC_GetSerialNumber(BYTE port, BYTE* page, std::size_t size, bool system_firmware);
bool VP_PROC_EraseAllBlock(BYTE port);
bool VP_PROC_EraseValidLoaderBlock(BYTE port, BYTE* page, std::size_t size);
// The result-block map [channel][die position] (0 = none).
bool VP_PROC_GetSortingResultBlock(BYTE port, WORD (&blocks)[kMaxChannels][kMaxBanks]);
// The sorting status page into buffer (at least 512 bytes).
bool VP_PROC_GetRDTStatus(BYTE port, BYTE* buffer, std::size_t size);
// Judges one die's result block (bank = die position); buffer at least MaxPhyChannel pages.
int VP_PROC_CheckSortingResult(BYTE port, BYTE* buffer, std::size_t size, BYTE channel, BYTE bank, WORD block);

namespace qx {
// Places of the read/write test: GiB numbers 0, interval, 2 x interval ... below the capacity,
// with interval = capacity / 16 + 1.
WORD RwTestInterval(WORD capacity_gib);
}  // namespace qx
