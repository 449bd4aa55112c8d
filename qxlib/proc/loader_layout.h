// Layout of a loader block: the page indexes of its contents, the info page with its code map,
// the firmware slot page and the per-die loader-block copies of a port. Building the info page
// also places the firmware image's parts and slots in the port's copy of the image record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"

// Page indexes inside a loader block (the page-number table turns them into page numbers).
inline constexpr int kLdrInfoPageIndex = 0;
inline constexpr int kLdrCertPageIndex = 1;
inline constexpr int kLdrLdpcFirstIndex = 2;       // 2-7
inline constexpr int kLdrSlotPageIndex = 8;
inline constexpr int kLdrPatternLastIndex = 12;    // sorting: pattern copies 8-12
inline constexpr int kLdrTableFirstIndex = 9;      // defect 9-16, early 17-24, remap 25-32, virtual 33-40
inline constexpr int kLdrDefectFirstIndex = 9;
inline constexpr int kLdrEarlyFirstIndex = 17;
inline constexpr int kLdrRemapFirstIndex = 25;
inline constexpr int kLdrVirtualFirstIndex = 33;
inline constexpr int kLdrVersionPageIndex = 41;
inline constexpr int kLdrEraseCountFirstIndex = 42;  // 42-43
inline constexpr int kLdrLaterBadFirstIndex = 44;    // 44-51
inline constexpr int kLdrTableLastIndex = 51;
inline constexpr int kLdrOpalFirstIndex = 52;        // 52-67
inline constexpr int kLdrOpalLastIndex = 67;
inline constexpr int kLdrNandMemIndex = 68;
inline constexpr int kLdrUefiFirstIndex = 69;        // 69-90
inline constexpr int kLdrUefiLastIndex = 90;
inline constexpr int kLdrTmcPageIndex = 91;
inline constexpr int kLdrCodeFirstIndex = 92;
// Pages of the table list: indexes 9 to 67.
inline constexpr int kLdrTableListPages = kLdrOpalLastIndex - kLdrTableFirstIndex + 1;

inline constexpr std::size_t kInfoPageBytes = 4096;
inline constexpr std::size_t kSlotPageBytes = 16384;
inline constexpr std::size_t kInfoCodeMapAt = 0x220;
inline constexpr std::size_t kInfoPageNoTableAt = 0x320;
inline constexpr std::size_t kInfoFlashNameAt = 0x1E0;
inline constexpr std::size_t kInfoCodeNumAt = 0x40;
inline constexpr std::size_t kCodeEntryBytes = 16;
inline constexpr int kMaxCodeEntries = 16;
inline constexpr int kMaxSlots = 7;

// Download step codes (byte 1 of the response buffer when a page group fails).
inline constexpr BYTE kDownloadStepInfoPage = 160;
inline constexpr BYTE kDownloadStepLdpc = 161;
inline constexpr BYTE kDownloadStepTables = 162;
inline constexpr BYTE kDownloadStepOpal = 163;
inline constexpr BYTE kDownloadStepNandMem = 164;
inline constexpr BYTE kDownloadStepUefi = 165;
inline constexpr BYTE kDownloadStepCode = 166;

// The info page stamp and the table page signatures (16 bytes each).
extern const BYTE kInfoPageStamp[16];     // "LDBK BLOCKS V00" and a zero byte
extern const BYTE kDefectSignature[16];   // E9 86 AA 55 "KVS77A0V000" 0
extern const BYTE kEarlySignature[16];    // 45 79 AA 55 ...
extern const BYTE kRemapSignature[16];    // 9E 68 55 AA ...
extern const BYTE kLaterSignature[16];    // E8 DC 55 AA ...

namespace qx {

// The next page index of the form 16n + 15 at or after index.
std::uint16_t GroupEndIndex(std::uint16_t index);

// Pages the loader keeps free for code after the layout's fixed pages: wPages / d - 93, with d
// 2, 3, 4 for flash types 1, 2, 3 (their single-level page count) and 1 otherwise; negative
// when the block is too small.
int UsableCodePages(WORD pages, BYTE flash_type);

// Builds the 4,096-byte info page into page (size bytes, at least 4,096) and the placement of
// the firmware image's parts in AP_Bins_Instance[port] (copied from AP_Bins first): image 0
// with its parameter parts, and in production the further slots. The slot count that fits is
// stored in AP_Bins_Instance[port].ucCodeCnt. False, with a trace and nothing placed, when the
// layout cannot be written: a buffer too small, an image with more parts than the code map
// holds, fewer than three slots, or pages beyond the block or the page-number table.
bool BuildInfoPage(BYTE port, BYTE* page, std::size_t size, bool production);

// Fills the 16,384-byte firmware slot page from the port's image placement.
void BuildSlotPage(BYTE port, BYTE* page);

// Loader-block copies found on each die of a port's drive (0, 1 or 2); the block numbers of
// the copies are in aLoaderBlockNo of the port's instance record.
extern BYTE g_LoaderBlockCopies[kPortCount][8][4];
// Forgets the loader blocks of a port (block numbers, counts), before a drive is read.
void ClearLoaderBlocks(BYTE port);
// Sets the copies of one die from a map byte: the first two set bits among bits 0-3. Returns
// the number of copies.
BYTE SetDieLoaderBlocks(BYTE port, BYTE channel, BYTE bank, BYTE map_bits);

// True when the die (channel, CE index) exists by the settings' die maps.
bool DieExists(unsigned channel, unsigned bank);

}  // namespace qx
