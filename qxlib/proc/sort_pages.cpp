/*
 * Turns the pages of a die's sorting result block into plain structs and display text.
 * SortReadPage maps a logical page index to a physical page and fills the caller's buffer; the
 * decoders then work on that buffer alone and keep no state between calls. The flash globals
 * AP_FlashSet and AP_INIState are read just by CurrentSortGeometry, SortDieSelected and
 * SortReadPage, so they must describe the chosen flash before those are called. Decoders that need
 * geometry receive it as arguments. Short or absent input shows up as zero fields, fewer entries
 * or a cleared flag, not as an exception.
 */
#include "qxlib/proc/sort_pages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "qxlib/base/parameter_records.h"
#include "qxlib/proc/page_access.h"

namespace qx {
namespace {

constexpr std::size_t kMarkTotalsAt = 8;
// Start of a table of 4-byte entries, one per page kind, with the page count in the upper two
// bytes: kind 0 has its count at 2580, kind 1 at 2584.
constexpr std::size_t kMarkPageIndexAt = 2578;
constexpr std::size_t kMarkTagsAt = 2618;

// The byte at `at`, or 0 outside the bytes read.
BYTE ByteAt(const BYTE* bytes, std::size_t length, std::size_t at) {
  return bytes != nullptr && at < length ? bytes[at] : 0;
}

}  // namespace

WORD SortLe16(const BYTE* bytes, std::size_t length, std::size_t at) {
  if (bytes == nullptr || at + 2 > length) return 0;
  return static_cast<WORD>(bytes[at] | bytes[at + 1] << 8);
}

DWORD SortLe32(const BYTE* bytes, std::size_t length, std::size_t at) {
  if (bytes == nullptr || at + 4 > length) return 0;
  // Each byte is widened before shifting, because a byte of 0x80 or more shifted left by 24 as an
  // int would reach the sign bit.
  return DWORD{bytes[at]} | DWORD{bytes[at + 1]} << 8 | DWORD{bytes[at + 2]} << 16 | DWORD{bytes[at + 3]} << 24;
}

SortGeometry CurrentSortGeometry() {
  SortGeometry g;
  g.page_bytes = std::size_t{AP_FlashSet.bPageSector} * 512;
  // A die count of 0 is taken as 1 so the division below cannot fail. With 4096 blocks and 4 dies,
  // each die gets 1024.
  const BYTE dies = AP_FlashSet.ucDiePerCE == 0 ? 1 : AP_FlashSet.ucDiePerCE;
  g.blocks_per_die = static_cast<WORD>(AP_FlashSet.wBlocks / dies);
  g.planes = AP_FlashSet.ucPlanes;
  return g;
}

// Multi-die packages and single-die ones use separate maps with their own bank limits. The range
// tests must stay ahead of the lookups, since they keep the indexes inside the arrays. An entry of
// 0xFF means no die is there.
bool SortDieSelected(int channel, int fw_bank) {
  if (channel < 0 || channel >= kMaxChannels || fw_bank < 0) return false;
  if (AP_FlashSet.ucDiePerCE >= 2) {
    return fw_bank < 8 && AP_INIState.bOriDieMapMultiLun[channel][fw_bank] != 0xFF;
  }
  return fw_bank < kMaxCEs && AP_INIState.bOriDieMap[channel][fw_bank] != 0xFF;
}

int SortReadPage(BYTE port, BYTE channel, BYTE fw_bank, WORD block, int index, BYTE block_type, BYTE* buffer,
                 std::size_t size) {
  // An index outside the page table returns 0, the same as a failed read, before the table is
  // touched.
  if (index < 0 || index >= kPageNoTableSize) return 0;
  return VP_ReadPage(port, channel, fw_bank, block, AP_FlashSet.wPageNoTable[index], AP_FlashSet.ucLdpcMode, 1,
                     block_type, buffer, AP_FlashSet.bPageSector, size);
}

bool HasSortMark(const BYTE* page, std::size_t size) {
  return page != nullptr && size >= 4 && std::memcmp(page, "SORT", 4) == 0;
}

bool WholeInfoResult(const BYTE* page, std::size_t size, BYTE& result) {
  // The whole record must be present although one byte is used, and result keeps its old value on
  // failure.
  if (page == nullptr || size < kRdtWholeInfoBytes) return false;
  result = page[kWholeInfoResultAt];
  return true;
}

SortBbPage DecodeBbPage(const BYTE* bytes, std::size_t length, const SortGeometry& geometry) {
  SortBbPage page;
  if (bytes == nullptr || length < 4 || bytes[0] != 'B' || bytes[1] != 'B') return page;
  page.count = SortLe16(bytes, length, 2);
  // A count above the die's block total cannot be true, so no entries are decoded, but count still
  // holds the stored value for reporting.
  if (page.count > geometry.blocks_per_die) {
    page.status = SortBbStatus::CountOverflow;
    return page;
  }
  page.status = SortBbStatus::Ok;
  // Entry i sits at byte 4 * i, because the signature and count fill the first four bytes. With 12
  // bytes read and a count of 5, entries 1 and 2 fit and the loop ends; status stays Ok, so
  // compare entries.size() with count to detect a cut page.
  for (std::size_t i = 1; i <= page.count && 4 * i + 4 <= length; ++i) {
    page.entries.push_back({SortLe16(bytes, length, 4 * i), bytes[4 * i + 2]});
  }
  return page;
}

SortMarkPage DecodeMarkPage(const BYTE* bytes, std::size_t length) {
  SortMarkPage mark;
  if (!HasSortMark(bytes, length)) return mark;
  mark.valid = true;
  mark.fail_flag = ByteAt(bytes, length, 6);
  mark.total_bad = SortLe16(bytes, length, kMarkTotalsAt);
  mark.ecc_fail = SortLe16(bytes, length, kMarkTotalsAt + 2);
  mark.program_fail = SortLe16(bytes, length, kMarkTotalsAt + 4);
  mark.erase_fail = SortLe16(bytes, length, kMarkTotalsAt + 6);
  mark.factory_bad = SortLe16(bytes, length, kMarkTotalsAt + 8);
  mark.error_pages_given = SortLe16(bytes, length, kMarkPageIndexAt + 4 * SORT_ERROR_PAGE_INDEX + 2);
  mark.factory_pages_given = SortLe16(bytes, length, kMarkPageIndexAt + 4 * SORT_FACTORY_BB_PAGE_INDEX + 2);
  // The stored count is kept beside the clipped one: 6 pages given becomes 6 in error_pages_given
  // and 4 in error_pages. Loops over page slots need the clipped value.
  mark.error_pages = std::min<int>(mark.error_pages_given, kSortMaxPagesPerKind);
  mark.factory_pages = std::min<int>(mark.factory_pages_given, kSortMaxPagesPerKind);
  mark.ucTagBK = ByteAt(bytes, length, kMarkTagsAt);
  mark.ucTagCH = ByteAt(bytes, length, kMarkTagsAt + 1);
  mark.ucTagDie = ByteAt(bytes, length, kMarkTagsAt + 2);
  return mark;
}

BYTE SortWholeInfo::DieResult(BYTE tag) const {
  // Tags below kSortMaxTagDie use bytes 80 to 143. Tag 64 would land on byte 144, which
  // DecodeWholeInfo reads as ldpc_threshold, so check the tag first.
  const std::size_t at = 80u + tag;
  return at < record.size() ? record[at] : 0;
}

SortWholeInfo DecodeWholeInfo(const BYTE* bytes, std::size_t length) {
  SortWholeInfo info;
  if (bytes == nullptr) length = 0;
  const auto copy = [&](auto& out, std::size_t at) {
    // Copies what overlaps the bytes read and leaves the rest zero. With 1600 bytes read, setting
    // receives 60 bytes and version none.
    if (at < length) std::memcpy(out.data(), bytes + at, std::min(out.size(), length - at));
  };
  copy(info.record, 0);
  copy(info.setting, kRdtSettingAt);
  copy(info.version, kRdtVersionAt);
  // Fields come from the zero-filled copy, not from the input, so the fixed offsets below are
  // valid however short the page was.
  const BYTE* r = info.record.data();
  const std::size_t n = info.record.size();
  info.bResult = r[kWholeInfoResultAt];
  info.run_seconds = SortLe32(r, n, 8);
  info.max_bad_per_plane = SortLe16(r, n, 12);
  info.max_bad_per_die = SortLe16(r, n, 14);
  const char* serial = reinterpret_cast<const char*>(r + 16);
  // The search is bounded because a serial that fills all 47 characters has no terminating zero.
  info.serial.assign(serial, std::find(serial, serial + kSortSerialChars, '\0'));
  info.read_fail_th = SortLe16(r, n, 74);
  info.ldpc_threshold = r[144];
  info.program_fail_th = SortLe16(r, n, 150);
  info.erase_fail_th = SortLe16(r, n, 152);
  info.thermal = SortLe16(r, n, 160);
  info.thermal_sensor = r[162];
  info.slc_ldpc_threshold = r[163];
  return info;
}

std::vector<SortDieInfoRaw> DecodeDieInfoRecords(const BYTE* bytes, std::size_t length) {
  std::vector<SortDieInfoRaw> records;
  if (bytes == nullptr) return records;
  for (std::size_t i = 0; i < static_cast<std::size_t>(kSortDieInfoRecords); ++i) {
    const std::size_t at = i * kSortDieInfoRecordBytes;
    if (at + kSortDieInfoRecordBytes > length) break;
    const BYTE* r = bytes + at;
    // This test has to come before DecodeDieInfo: 0xEE has bit 7 set, so an end marker in byte 0
    // would pass there as a valid record. Records with bit 7 clear are kept, so a record's
    // position in the result equals its position on the page.
    if (r[0] == 0xEE || r[1] == 0xEE || r[2] == 0xEE) break;
    SortDieInfoRaw raw;
    std::memcpy(raw.data(), r, raw.size());
    records.push_back(raw);
  }
  return records;
}

SortDieInfo DecodeDieInfo(const SortDieInfoRaw& raw) {
  const BYTE* r = raw.data();
  const std::size_t n = raw.size();
  SortDieInfo d;
  d.valid = (r[0] & 0x80) != 0;
  d.TotalBadNum = SortLe16(r, n, 8);
  for (int p = 0; p < 4; ++p) d.Plane[p] = SortLe16(r, n, 12 + 2 * static_cast<std::size_t>(p));
  d.ECCFailNum = SortLe16(r, n, 20);
  d.ProgramFailNum = SortLe16(r, n, 22);
  d.EraseFailNum = SortLe16(r, n, 24);
  d.TestResult = r[26];
  // This field starts at an odd offset, which is fine because SortLe16 joins single bytes.
  d.FactoryBadNum = SortLe16(r, n, 27);
  d.tErase_SLC = r[32];
  d.tErase = r[33];
  d.tProg_SLC = SortLe16(r, n, 34);
  d.tRead_SLC = SortLe16(r, n, 36);
  d.tProg = SortLe16(r, n, 38);
  d.tRead = SortLe16(r, n, 40);
  return d;
}

std::vector<SortErrorRecord> DecodeErrorRecords(const BYTE* area, std::size_t bytes_read) {
  std::vector<SortErrorRecord> records;
  if (area == nullptr) return records;
  for (std::size_t at = 0; at + kSortErrorRecordBytes <= bytes_read; at += kSortErrorRecordBytes) {
    const BYTE* r = area + at;
    // The end marker is tested on the raw bytes before they are split; 0xAA in byte 0 would
    // otherwise decode as bank 10, channel 2.
    if (r[0] == 0xAA || r[7] == 0xAA) break;
    SortErrorRecord e;
    // Byte 0 of 0x35 gives bank 5 and channel 3; byte 1 of 0x23 gives planes 0 and 1 and error
    // type 2.
    e.fw_bank = r[0] & 0x0F;
    e.channel = (r[0] >> 4) & 0x07;
    e.plane_mask = r[1] & 0x0F;
    e.error_type = r[1] >> 4;
    e.page = static_cast<WORD>(r[2] | r[3] << 8);
    e.unit = static_cast<WORD>(r[4] | r[5] << 8);
    e.max_error_bits = r[6];
    e.action = r[7] & 0x0F;
    e.slc = (r[7] & 0x80) != 0;
    e.read_loop = r[8];
    e.tsad = static_cast<WORD>((r[7] & 0x03) << 8 | r[9]);
    e.fail_loop = static_cast<WORD>(r[10] | r[11] << 8);
    e.time = SortLe32(r, kSortErrorRecordBytes, 12);
    records.push_back(e);
  }
  return records;
}

std::vector<SortFactoryRecord> DecodeFactorySegment(const BYTE* area, std::size_t bytes_read, BYTE tag_channel,
                                                    BYTE tag_bank, BYTE planes) {
  std::vector<SortFactoryRecord> records;
  // These plane counts divide 8, so a unit's plane bits never straddle two bytes.
  if (area == nullptr || (planes != 1 && planes != 2 && planes != 4)) return records;
  // A channel's 6000 bytes hold eight bank segments of 750, so banks 0 to 7 do not run into the
  // next channel. A start beyond the bytes read gives an empty result.
  const std::size_t start = std::size_t{tag_channel} * 6000 + std::size_t{tag_bank} * kSortFactorySegmentBytes;
  const BYTE group_mask = static_cast<BYTE>((1u << planes) - 1);
  for (std::size_t o = 0; o < kSortFactorySegmentBytes && start + o < bytes_read; ++o) {
    const BYTE value = area[start + o];
    if (value == 0) continue;
    for (int first = 0; first < 8; first += planes) {
      const BYTE bits = static_cast<BYTE>((value >> first) & group_mask);
      if (bits == 0) continue;
      // With 4 planes, value 0x30 at offset 2 has its bits in the group starting at 4: block 20,
      // unit 5, plane mask 3.
      const std::size_t block = 8 * o + static_cast<std::size_t>(first);
      records.push_back({static_cast<WORD>(block / planes), bits, static_cast<DWORD>(start + o)});
    }
  }
  return records;
}

SortEccPage DecodeEccPage(const BYTE* bytes, std::size_t length, WORD blocks_per_die) {
  SortEccPage ecc;
  if (bytes == nullptr) return ecc;
  // A missing mark does not stop decoding, so callers must test marked before relying on the rest.
  ecc.marked = length >= 8 && std::memcmp(bytes, "SORT_ECC", 8) == 0;
  ecc.bank = ByteAt(bytes, length, 8);
  ecc.channel = ByteAt(bytes, length, 9);
  ecc.over_max_blocks = blocks_per_die > kSortEccMaxBlocks;
  const std::size_t blocks = std::min<std::size_t>(blocks_per_die, kSortEccMaxBlocks);
  // The position in max_bits is the block number. With 100 bytes read, at most 84 blocks are
  // returned.
  for (std::size_t b = 0; b < blocks && 16 + b < length; ++b) ecc.max_bits.push_back(bytes[16 + b]);
  return ecc;
}

const char* SortErrorTypeName(BYTE type) {
  static constexpr const char* kNames[] = {"ERR_BIT_OVER_F", "UNC_F",    "PROGRAM",     "ERASE",
                                           "EMPTY_PAGE",     "NOT_EMPTY_PAGE", "DATA_PATH", "PROGRAM_DMA",
                                           "READ_NAND",      "READ_DMA_DATA",  "T tPROGRAM"};
  // Error records carry a 4-bit type, so values 11 to 15 can occur and take the fallback text.
  return type < std::size(kNames) ? kNames[type] : "Undefine Type";
}

const char* SortActionName(BYTE action) {
  static constexpr const char* kNames[] = {"Post Read",   "Program",     "Erase",          "Empty Read",
                                           "Partial Read", "Disture Read", "Page Read",     "Data Path Test",
                                           "4P Program",  "4P Read",     "4P Erase"};
  // Codes past the table share their text with code 4, so the text cannot be turned back into a
  // code.
  return action < std::size(kNames) ? kNames[action] : "Partial Read";
}

// Bits 0x05 give "[R01][R03]"; no bits give an empty string, unlike SortResultCodeLines, which
// then writes a pass line.
std::string SortResultCodes(BYTE bits) {
  std::string text;
  for (int bit = 0; bit < 8; ++bit) {
    if ((bits >> bit) & 1) text += "[R0" + std::to_string(bit + 1) + "]";
  }
  return text;
}

std::string SortResultCodeLines(BYTE bits) {
  static constexpr const char* kNames[] = {"EccFail",     "BadBlock",     "ProgramFail", "EraseFail",
                                           "NandCheckTimeFail", "DataPathFail", "SLC2TLC", "FactoryBad"};
  if (bits == 0) return "[R00] Pass\r\n";
  std::string text;
  for (int bit = 0; bit < 8; ++bit) {
    if ((bits >> bit) & 1) text += "[R0" + std::to_string(bit + 1) + "] " + kNames[bit] + "\r\n";
  }
  return text;
}

}  // namespace qx

namespace qx {

std::string SortErrorTimeText(DWORD time) {
  // A time of 1500000 is 3750 seconds and prints as " 01:02:30". The largest DWORD gives four hour
  // digits, which the buffer holds.
  const DWORD seconds = time / 400;
  char text[40];
  std::snprintf(text, sizeof text, " %2.2u:%2.2u:%2.2u", static_cast<unsigned>(seconds / 3600),
                static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  return text;
}

std::string SortNameText(const std::string& serial) {
  std::string clean;
  for (const char ch : serial) {
    // The unsigned value keeps bytes of 0x80 and above from comparing as negative and being
    // replaced as control characters. Length is preserved, but different serials can yield the
    // same name: "A/1" and "A:1" both become "A_1".
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool bad = c < 0x20 || c == 0x7F || std::strchr("/\\:*?\"<>|", c) != nullptr;
    clean += bad ? '_' : ch;
  }
  return clean;
}

}  // namespace qx
