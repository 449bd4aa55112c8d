/*
 * Decides at which page index each firmware part lies in a loader block, builds the info and slot
 * pages that describe this, and keeps the loader blocks known for each die. BuildInfoPage works on
 * a copy of AP_Bins and stores it in AP_Bins_Instance[port] only on success; BuildSlotPage reads
 * that record, so it must run afterwards for the same port. ClearLoaderBlocks and
 * SetDieLoaderBlocks change the block numbers together with g_LoaderBlockCopies, which tells how
 * many of them count. DieExists answers from the die maps whether a channel and bank are present.
 */
#include "qxlib/proc/loader_layout.h"

#include <algorithm>
#include <cstring>

#include "qxlib/config/image_io.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"

const BYTE kInfoPageStamp[16] = {'L', 'D', 'B', 'K', ' ', 'B', 'L', 'O', 'C', 'K', 'S', ' ', 'V', '0', '0', 0};
// The four table signatures differ only in their first four bytes; from byte 4 on they are alike,
// so a comparison must include the start.
const BYTE kDefectSignature[16] = {0xE9, 0x86, 0xAA, 0x55, 'K', 'V', 'S', '7', '7', 'A', '0', 'V', '0', '0', '0', 0};
const BYTE kEarlySignature[16] = {0x45, 0x79, 0xAA, 0x55, 'K', 'V', 'S', '7', '7', 'A', '0', 'V', '0', '0', '0', 0};
const BYTE kRemapSignature[16] = {0x9E, 0x68, 0x55, 0xAA, 'K', 'V', 'S', '7', '7', 'A', '0', 'V', '0', '0', '0', 0};
const BYTE kLaterSignature[16] = {0xE8, 0xDC, 0x55, 0xAA, 'K', 'V', 'S', '7', '7', 'A', '0', 'V', '0', '0', '0', 0};

namespace qx {
namespace {

constexpr char kConfigStamp[16] = "LDBK CONFIG V00";
// Fills all 16 bytes without a terminating zero; copy it by sizeof, never with string functions.
constexpr char kSlotMark[16] = {'L', 'D', 'B', 'K', ' ', 'F', 'W', 'S', 'L', 'O', 'T', ' ', 'M', 'A', 'R', 'K'};

// Smallest k with 2^k >= value (0 for 0 and 1).
BYTE CeilLog2(std::uint32_t value) {
  // 1024 gives 10 and 1152 gives 11. The 64-bit shift keeps the comparison right for values above
  // 2^31, where k reaches 32.
  BYTE k = 0;
  while (k < 32 && (std::uint64_t{1} << k) < value) ++k;
  return k;
}
// Rounds down: 1000 gives 9; 0 and 1 give 0.
BYTE FloorLog2(std::uint32_t value) {
  BYTE k = 0;
  while (value > 1) {
    value >>= 1;
    ++k;
  }
  return k;
}

// Rounds up: 20000 bytes on 16384-byte pages take 2 pages, and a length of 0 takes none.
// page_bytes must not be 0, which BuildInfoPage checks first.
std::uint32_t PagesOf(DWORD length, std::uint32_t page_bytes) { return (length + page_bytes - 1) / page_bytes; }

// One 16-byte entry, in the same form in the info page's code map and in the slot page; last is
// the inclusive last page index.
void PutCodeEntry(BYTE* at, WORD first, WORD last, DWORD length, DWORD offset, WORD enable, WORD checksum) {
  PutLe16(at, first);
  PutLe16(at + 2, last);
  PutLe32(at + 4, length);
  PutLe32(at + 8, offset);
  PutLe16(at + 12, enable);
  PutLe16(at + 14, checksum);
}

// Appends the parameter parts of a slot: production two one-page parts (the system parameter
// page and the page of part 3), sorting one three-page part.
void AddParameterParts(BinsRecord& bins, int row, std::uint32_t& current, bool production) {
  // A reference, so each add also raises the row's part count. Nothing here checks for room; the
  // caller has to do so first.
  BYTE& count = bins.ucPartCnt[row];
  auto add = [&](WORD pages, DWORD length, DWORD offset, DWORD bin_offset) {
    bins.wStartPageNo[row][count] = static_cast<WORD>(current);
    bins.wPageLength[row][count] = pages;
    bins.dwLength[row][count] = length;
    bins.dwOffset[row][count] = offset;
    bins.dwBinOffset[row][count] = bin_offset;
    bins.wEnable[row][count] = 1;
    bins.wCheckSum[row][count] = 0xFFFF;
    ++count;
    current += pages;
  };
  // Both offsets are read before the first add, which in a row of three parts would itself
  // overwrite entry 3.
  const DWORD part0 = bins.dwBinOffset[row][0];
  const DWORD part3 = bins.dwBinOffset[row][3];
  if (production) {
    add(1, 0x4000, 0, part0);
    add(1, 0x4000, 0x2000000, part3);
  } else {
    // 0xC000 is three times 0x4000, matching the three pages.
    add(3, 0xC000, 0, part0);
  }
}

}  // namespace

// Groups are 16 indexes long: 0x123 becomes 0x12F, and 0x12F stays as it is.
std::uint16_t GroupEndIndex(std::uint16_t index) { return static_cast<std::uint16_t>(index | 0x0F); }

// Type 2 with 1152 pages gives 1152 / 3 - 93 = 291. Small blocks give a negative result, so
// callers must test the sign.
int UsableCodePages(WORD pages, BYTE flash_type) {
  const int divider = flash_type == 1 ? 2 : flash_type == 2 ? 3 : flash_type == 3 ? 4 : 1;
  return pages / divider - 93;
}

// Works in three stages: check and place the parts, fill the page, store the record. Every refusal
// comes before the page is cleared, so on false neither page nor the port's record has changed.
bool BuildInfoPage(BYTE port, BYTE* page, std::size_t size, bool production) {
  const FlashSetRecord& flash = AP_FlashSet;
  const std::uint32_t page_bytes = std::uint32_t{flash.bPageSector} * 512;
  // Must match the number of parts AddParameterParts appends, since the room checks below rely on
  // it.
  const int parameter_parts = production ? 2 : 1;
  const int parts0 = AP_Bins.ucPartCnt[0];
  if (page == nullptr || size < kInfoPageBytes || page_bytes == 0) {
    DebugPrint("######### - [%d]VP_Tamrik_FillInfoPage - page buffer %zu bytes, page %u bytes refused\n", port, size,
               page_bytes);
    return false;
  }
  if (parts0 == 0 || parts0 + parameter_parts > kMaxCodeEntries) {
    DebugPrint("######### - [%d]VP_Tamrik_FillInfoPage - %d image parts do not fit the code map\n", port, parts0);
    return false;
  }

  // Place everything in a scratch copy first: nothing reaches the port's record on failure.
  BinsRecord bins = AP_Bins;
  BYTE code_map[kMaxCodeEntries * kCodeEntryBytes] = {};
  std::uint32_t current = kLdrCodeFirstIndex;
  // Parts are laid end to end: one starting at index 100 with 3 pages ends at 102 and the next
  // starts at 103. The last part of the image is enabled with 0xA3, the others with 0xA1.
  for (int j = 0; j < parts0; ++j) {
    const std::uint32_t pages = PagesOf(bins.dwLength[0][j], page_bytes);
    bins.wStartPageNo[0][j] = static_cast<WORD>(current);
    bins.wPageLength[0][j] = static_cast<WORD>(pages);
    PutCodeEntry(code_map + j * kCodeEntryBytes, static_cast<WORD>(current),
                 static_cast<WORD>(current + pages - 1), bins.dwLength[0][j], bins.dwOffset[0][j],
                 j == parts0 - 1 ? 0xA3 : 0xA1, 0xFFFF);
    current += pages;
  }
  // Raises ucPartCnt[0], so the next loop covers just the appended parts, from the old count to
  // the new one.
  AddParameterParts(bins, 0, current, production);
  for (int j = parts0; j < bins.ucPartCnt[0]; ++j) {
    PutCodeEntry(code_map + j * kCodeEntryBytes, bins.wStartPageNo[0][j],
                 static_cast<WORD>(bins.wStartPageNo[0][j] + bins.wPageLength[0][j] - 1), bins.dwLength[0][j],
                 bins.dwOffset[0][j], bins.wEnable[0][j], bins.wCheckSum[0][j]);
  }

  int slot_count = 1;
  // The info page's end page is the index after the last slot raised to a group end; the last
  // page the download writes is the last code page raised to a group end (its filler).
  std::uint32_t end_index = 0;
  std::uint32_t last_written = current - 1;
  if (production) {
    // Size of image 0 with its parameter parts. Those add at least one page, so the division below
    // cannot be by zero.
    const std::uint32_t slot_pages = current - kLdrCodeFirstIndex;
    const int usable = UsableCodePages(flash.wPages, flash.ucFlashType);
    const int slots = usable > 0 ? usable / static_cast<int>(slot_pages) : 0;
    // Two fewer than fit: 291 usable pages and slots of 40 pages give 7, hence 5 slots while
    // kMaxSlots is not below 7. Fewer than three fitting slots are refused.
    slot_count = std::min(slots, kMaxSlots) - 2;
    if (slot_count < 1) {
      DebugPrint("######### - [%d]VP_Tamrik_FillInfoPage - %d slots of %u pages fit, too few\n", port, slots,
                 slot_pages);
      return false;
    }
    // Slot 0 was placed above. The further slots go only into bins, not into code_map, so their
    // page ranges reach the drive through the slot page.
    for (int s = 1; s < slot_count; ++s) {
      const int parts = bins.ucPartCnt[s];
      if (parts + parameter_parts > kBinParts) {
        DebugPrint("######### - [%d]VP_Tamrik_FillInfoPage - %d parts of image %d do not fit\n", port, parts, s);
        return false;
      }
      for (int j = 0; j < parts; ++j) {
        const std::uint32_t pages = PagesOf(bins.dwLength[s][j], page_bytes);
        bins.wStartPageNo[s][j] = static_cast<WORD>(current);
        bins.wPageLength[s][j] = static_cast<WORD>(pages);
        current += pages;
      }
      AddParameterParts(bins, s, current, true);
    }
    // The two differ when the slots end exactly at a group end: with current at 0x130, end_index
    // is 0x13F but last_written is 0x12F.
    end_index = GroupEndIndex(static_cast<std::uint16_t>(current));
    last_written = GroupEndIndex(static_cast<std::uint16_t>(current - 1));
  }
  // The slot count was estimated from image 0 alone and other images may be larger, so the real
  // end is checked here. Each index also needs an entry in the page number table, hence the second
  // limit.
  const std::uint32_t block_limit = std::min<std::uint32_t>(flash.wPages, kPageNoTableSize);
  if (last_written >= block_limit) {
    DebugPrint("######### - [%d]VP_Tamrik_FillInfoPage - page index %u beyond the block (%u pages)\n", port,
               last_written, block_limit);
    return false;
  }

  std::memset(page, 0, kInfoPageBytes);
  std::memcpy(page, kInfoPageStamp, sizeof kInfoPageStamp);
  // A die count of 0 is taken as 1 to keep the division valid.
  const BYTE dies = std::max<BYTE>(1, flash.ucDiePerCE);
  page[0x10] = FloorLog2(flash.wBlocks / dies);
  switch (flash.ucFlashVendor) {
    case 0:
    case 1:
    case 4:
    case 6:
      page[0x11] = CeilLog2(flash.wPages);
      break;
    // These vendor codes count a third of the pages: 1152 / 3 = 384 gives 9. Codes outside both
    // groups leave the byte at 0.
    case 2:
    case 3:
    case 5:
      page[0x11] = CeilLog2(flash.wPages / 3u);
      break;
    default:
      break;
  }
  page[0x12] = 5;
  for (int i = 0; i < 4; ++i) PutLe16(page + 0x18 + 2 * i, 500);
  PutLe16(page + 0x20, 512);
  page[0x22] = 8;
  page[0x28] = 1;
  page[0x2A] = 1;
  for (int i = 0; i < 4; ++i) {
    PutLe16(page + 0x30 + 2 * i, 4095);
    PutLe16(page + 0x38 + 2 * i, 511);
  }
  page[kInfoCodeNumAt] = bins.ucPartCnt[0];  // parts of image 0 with the parameter parts
  // Page size in units of 4 KB: 32 sectors give 4.
  page[0x41] = static_cast<BYTE>(flash.bPageSector / 8);
  page[0x42] = 1;
  page[0x43] = 2;
  page[0x49] = 1;
  page[0x4A] = 3;
  PutLe16(page + 0x50, 2);
  PutLe16(page + 0x52, 4);
  const BYTE ldpc = flash.ucLdpcMode;
  // Any mode outside 1 to 3 is stored as 0. The stored byte then indexes the two length tables, so
  // this clamp also keeps those reads in range and gives lengths of 0.
  page[0x54] = ldpc >= 1 && ldpc <= 3 ? ldpc : 0;
  // Data and spare bytes in 4-byte units: 16 KB with 1952 spare bytes gives 18336 / 4 = 4584.
  PutLe16(page + 0x56, (std::uint32_t{flash.wPageSize} * 1024 + flash.wSpareByte) / 4);
  static constexpr DWORD kDecodeLength[4] = {0, 5312, 5276, 5240};
  static constexpr DWORD kEncodeLength[4] = {0, 2940, 2928, 2916};
  PutLe32(page + 0x60, 16);
  PutLe32(page + 0x64, kDecodeLength[page[0x54]]);
  PutLe32(page + 0x68, 0x2010);
  PutLe32(page + 0x6C, kEncodeLength[page[0x54]]);
  std::memcpy(page + 0x70, bins.bSlotInfo, 32);
  if (production) {
    PutLe16(page + 0x90, end_index);
    page[0x92] = static_cast<BYTE>(slot_count);
    // Every slot repeats the 32 bytes already placed at 0x70.
    for (int s = 0; s < slot_count; ++s) std::memcpy(page + 0x140 + 32 * s, bins.bSlotInfo, 32);
  }
  // Longer names are cut at 32 bytes and then carry no terminating zero.
  const std::size_t name_length = std::min<std::size_t>(std::strlen(flash.sFlashFullName.c_str()), 32);
  std::memcpy(page + kInfoFlashNameAt, flash.sFlashFullName.c_str(), name_length);
  std::memcpy(page + 0x200, kConfigStamp, sizeof kConfigStamp);
  PutLe32(page + 0x210, 0x220);
  PutLe32(page + 0x214, 0x320);
  PutLe32(page + 0x218, 0x620);
  PutLe32(page + 0x21C, 0xA30);
  std::memcpy(page + kInfoCodeMapAt, code_map, sizeof code_map);
  for (int i = 0; i < kPageNoTableSize; ++i) PutLe16(page + kInfoPageNoTableAt + 2 * i, flash.wPageNoTable[i]);
  std::memset(page + 0x628, 1, 4);
  PutLe16(page + 0x62C, 50);
  page[0x62F] = 15;

  // Tells BuildSlotPage how many rows to describe, so it is set before the record is stored.
  bins.ucCodeCnt = static_cast<BYTE>(slot_count);
  AP_Bins_Instance[port] = bins;
  return true;
}

// Entries without a part keep the 0xFF fill, which sets them apart from written ones.
void BuildSlotPage(BYTE port, BYTE* page) {
  const BinsRecord& bins = AP_Bins_Instance[port];
  std::memset(page, 0xFF, kSlotPageBytes);
  std::memcpy(page, kSlotMark, sizeof kSlotMark);
  // The offsets step by 0x200, two slots of 256 bytes: the second one is 0x230, where slot 2
  // begins.
  for (DWORD i = 0; i < 8; ++i) PutLe32(page + 16 + 4 * i, 0x30 + 0x200 * i);
  const int slots = std::min<int>(bins.ucCodeCnt, kBinRows);
  for (int s = 0; s < slots; ++s) {
    for (int p = 0; p < std::min<int>(bins.ucPartCnt[s], kBinParts); ++p) {
      // Part 2 of slot 1 lands at 0x30 + 0x100 + 0x20 = 0x150.
      PutCodeEntry(page + 0x30 + s * 256 + p * 16, bins.wStartPageNo[s][p],
                   static_cast<WORD>(bins.wStartPageNo[s][p] + bins.wPageLength[s][p] - 1), bins.dwLength[s][p],
                   bins.dwOffset[s][p], bins.wEnable[s][p], bins.wCheckSum[s][p]);
    }
  }
}

// Number of valid entries in aLoaderBlockNo for each die. Block 0 is a real loader block, so a
// zero there cannot mark an empty entry; loops must stop at this count.
BYTE g_LoaderBlockCopies[kPortCount][8][4] = {};

void ClearLoaderBlocks(BYTE port) {
  InstanceRecord& instance = AP_Instance[port];
  std::memset(instance.aLoaderBlockNo, 0, sizeof instance.aLoaderBlockNo);
  instance.ucLoaderBlockNum = 0;
  std::memset(g_LoaderBlockCopies[port], 0, sizeof g_LoaderBlockCopies[port]);
}

// Takes the two lowest set bits among bits 0 to 3 as block numbers: 0x0D gives blocks 0 and 2,
// ignores 3 and returns 2. With no bit set the count becomes 0, which hides any older numbers left
// in the array.
BYTE SetDieLoaderBlocks(BYTE port, BYTE channel, BYTE bank, BYTE map_bits) {
  if (channel >= 8 || bank >= 4) return 0;
  InstanceRecord& instance = AP_Instance[port];
  BYTE copies = 0;
  for (int bit = 0; bit < 4 && copies < 2; ++bit) {
    if (!(map_bits & (1u << bit))) continue;
    instance.aLoaderBlockNo[channel][bank][copies] = static_cast<WORD>(bit);
    ++copies;
  }
  g_LoaderBlockCopies[port][channel][bank] = copies;
  // Holds the count of the die set last, not a sum over dies.
  instance.ucLoaderBlockNum = copies;
  return copies;
}

bool DieExists(unsigned channel, unsigned bank) {
  if (channel >= kMaxChannels) return false;
  // Each case has its own map, and 0xFF marks a missing die in both. The range tests come first so
  // that the maps are not read out of bounds.
  if (AP_FlashSet.ucDiePerCE < 2) return bank < kMaxCEs && AP_INIState.bOriDieMap[channel][bank] != 0xFF;
  return bank < AP_INIState.MaxPhyBank && bank < 8 && AP_INIState.bOriDieMapMultiLun[channel][bank] != 0xFF;
}

}  // namespace qx
