// The pages the sorting firmware writes into each die's result block, as the station reads them
// back: where a die's pages lie, and decoders for every field the station uses. Every decoder
// takes the bytes actually read and their length, and bounds each count and index by both
// before anything is indexed with it, so a hostile or torn page gives a shorter result, never a
// read past the buffer. All values are unsigned and little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qxlib/base/settings_records.h"

// Logical page indexes of a result block (physical page = wPageNoTable[index]).
inline constexpr int kSortBbPageIndex = 0;
inline constexpr int kSortMarkPageIndex = 2;
inline constexpr int kSortErrorFirstPageIndex = 3;
inline constexpr int kSortFactoryFirstPageIndex = 7;
inline constexpr int SORTING_WHOLE_INFO_PAGE_NO = 15;
inline constexpr int kSortDieInfoPageIndex = 16;
inline constexpr int kSortEccPageIndex = 17;

inline constexpr std::size_t kRdtWholeInfoBytes = 1054;  // the RdtWholeInfo record at the page start
inline constexpr std::size_t kWholeInfoResultAt = 6;     // bResult

// Result code bits of a die or drive (bResult); none set means the die passed.
inline constexpr BYTE kRdtEccFail = 0x01;
inline constexpr BYTE kRdtBadBlock = 0x02;
inline constexpr BYTE kRdtProgramFail = 0x04;
inline constexpr BYTE kRdtEraseFail = 0x08;
inline constexpr BYTE kRdtNandCheckTime = 0x10;
inline constexpr BYTE kRdtDataPath = 0x20;
inline constexpr BYTE kRdtSlcToTlc = 0x40;
inline constexpr BYTE kRdtFactoryBad = 0x80;

inline constexpr int SORT_ERROR_PAGE_INDEX = 0;
inline constexpr int SORT_FACTORY_BB_PAGE_INDEX = 1;
inline constexpr int kSortMaxPagesPerKind = 4;          // page slots of each kind
inline constexpr std::size_t kSortAreaBytes = 65536;    // error and factory areas
inline constexpr std::size_t kSortPageBufferBytes = 262144;
inline constexpr std::size_t kSortErrorRecordBytes = 16;
inline constexpr std::size_t kSortDieInfoRecordBytes = 48;
inline constexpr int kSortDieInfoRecords = 128;
inline constexpr std::size_t kSortFactorySegmentBytes = 750;
inline constexpr std::size_t kSortSerialChars = 47;
inline constexpr std::size_t kRdtSettingAt = 1540;
inline constexpr std::size_t kRdtSettingBytes = 1020;
inline constexpr std::size_t kRdtVersionAt = 4608;
inline constexpr std::size_t kRdtVersionBytes = 112;
inline constexpr std::size_t kSortEccMaxBlocks = 8192;  // MAX_BLKNUM
// Tag limits: the tags index the record stores and the factory bitmap.
inline constexpr BYTE kSortMaxTagChannel = 8;
inline constexpr BYTE kSortMaxTagBank = 8;
inline constexpr BYTE kSortMaxTagDie = 64;

namespace qx {

// What the decoders need to know of the flash.
struct SortGeometry {
  std::size_t page_bytes = 0;  // bPageSector x 512
  WORD blocks_per_die = 0;     // wBlocks / ucDiePerCE
  BYTE planes = 0;
};
// The geometry of the chosen flash type.
SortGeometry CurrentSortGeometry();

// True when the die (channel, FW bank = LUN x MaxPhyBank + bank) is fitted by the die map.
bool SortDieSelected(int channel, int fw_bank);

// Reads logical page `index` of a die's result block into buffer (size bytes) with the given
// block-type byte (1 for reading, 3 when saving logs). 1 when read, else 0.
int SortReadPage(BYTE port, BYTE channel, BYTE fw_bank, WORD block, int index, BYTE block_type, BYTE* buffer,
                 std::size_t size);

// True when the page (size bytes) begins with the sorting mark "SORT".
bool HasSortMark(const BYTE* page, std::size_t size);
// bResult of a whole-info page; false when the page is too short to hold the record.
bool WholeInfoResult(const BYTE* page, std::size_t size, BYTE& result);

// BB page: bad block units with the mask of their bad planes.
struct SortBbEntry {
  WORD unit = 0;
  BYTE plane_mask = 0;
};
enum class SortBbStatus { Ok, NoSignature, CountOverflow };
struct SortBbPage {
  SortBbStatus status = SortBbStatus::NoSignature;
  WORD count = 0;  // as the page gives it
  std::vector<SortBbEntry> entries;  // the entries that lie inside the bytes read
};
SortBbPage DecodeBbPage(const BYTE* bytes, std::size_t length, const SortGeometry& geometry);

// Mark page.
struct SortMarkPage {
  bool valid = false;  // "SORT" present
  BYTE fail_flag = 0;
  WORD total_bad = 0, ecc_fail = 0, program_fail = 0, erase_fail = 0, factory_bad = 0;
  WORD error_pages_given = 0, factory_pages_given = 0;  // wPageCount as stored
  int error_pages = 0, factory_pages = 0;               // the same, at most four
  BYTE ucTagBK = 0, ucTagCH = 0, ucTagDie = 0;
  // The tags lie inside the stores they index.
  bool TagsValid() const {
    return ucTagBK < kSortMaxTagBank && ucTagCH < kSortMaxTagChannel && ucTagDie < kSortMaxTagDie;
  }
};
SortMarkPage DecodeMarkPage(const BYTE* bytes, std::size_t length);

// Whole-info page: the RdtWholeInfo fields and the two echoed setting blocks.
struct SortWholeInfo {
  std::array<BYTE, kRdtWholeInfoBytes> record{};  // bytes 0-1053
  std::array<BYTE, kRdtSettingBytes> setting{};   // bytes 1540-2559
  std::array<BYTE, kRdtVersionBytes> version{};   // bytes 4608-4719
  BYTE bResult = 0;
  DWORD run_seconds = 0;
  WORD max_bad_per_plane = 0, max_bad_per_die = 0, read_fail_th = 0, program_fail_th = 0, erase_fail_th = 0;
  std::string serial;  // at most 47 characters, up to the first zero
  BYTE ldpc_threshold = 0, slc_ldpc_threshold = 0, thermal_sensor = 0;
  WORD thermal = 0;
  // Result code bits of die `tag` (byte 80 + tag); 0 for a tag outside the record.
  BYTE DieResult(BYTE tag) const;
};
// Bytes past length read as zero.
SortWholeInfo DecodeWholeInfo(const BYTE* bytes, std::size_t length);

// One die-info record, as its fields.
struct SortDieInfo {
  bool valid = false;  // bit 7 of byte 0
  WORD TotalBadNum = 0, Plane[4] = {}, ECCFailNum = 0, ProgramFailNum = 0, EraseFailNum = 0, FactoryBadNum = 0;
  BYTE TestResult = 0, tErase_SLC = 0, tErase = 0;
  WORD tProg_SLC = 0, tRead_SLC = 0, tProg = 0, tRead = 0;
};
using SortDieInfoRaw = std::array<BYTE, kSortDieInfoRecordBytes>;
// The records up to the first whose byte 0, 1 or 2 is 0xEE, at most 128 and only whole records
// inside the bytes read.
std::vector<SortDieInfoRaw> DecodeDieInfoRecords(const BYTE* bytes, std::size_t length);
SortDieInfo DecodeDieInfo(const SortDieInfoRaw& record);

// One 16-byte error record.
struct SortErrorRecord {
  BYTE fw_bank = 0;      // byte 0 bits 0-3
  BYTE channel = 0;      // byte 0 bits 4-6
  BYTE plane_mask = 0;   // byte 1 bits 0-3
  BYTE error_type = 0;   // byte 1 bits 4-7
  WORD page = 0;
  WORD unit = 0;
  BYTE max_error_bits = 0;  // as stored (see ShownMaxErrorBits)
  BYTE action = 0;          // byte 7 bits 0-3
  bool slc = false;         // byte 7 bit 7
  BYTE read_loop = 0;
  WORD tsad = 0;            // 10 bits
  WORD fail_loop = 0;
  DWORD time = 0;           // bytes 12-15
  // 238 for error types other than 0.
  BYTE ShownMaxErrorBits() const { return error_type != 0 ? 238 : max_error_bits; }
  bool Matches(BYTE tag_bank, BYTE tag_channel) const { return fw_bank == tag_bank && channel == tag_channel; }
};
// The run of records from the start of the area up to the first whose byte 0 or byte 7 is 0xAA,
// or to the end of the bytes read; every record counts (no 8-bit wrap).
std::vector<SortErrorRecord> DecodeErrorRecords(const BYTE* area, std::size_t bytes_read);

// One factory bad-block record: a block unit with the planes whose bit is set.
struct SortFactoryRecord {
  WORD unit = 0;
  BYTE plane_mask = 0;
  DWORD location = 0;  // byte of the bitmap
};
// Decodes the die's 750-byte segment of the bitmap (at tag_channel x 6000 + tag_bank x 750) in
// ascending byte order. Only 1, 2 or 4 planes are decoded; a segment not wholly inside the
// bytes read gives what lies inside.
std::vector<SortFactoryRecord> DecodeFactorySegment(const BYTE* area, std::size_t bytes_read, BYTE tag_channel,
                                                    BYTE tag_bank, BYTE planes);

// ECC page: the maximum error bits of each block.
struct SortEccPage {
  bool marked = false;  // "SORT_ECC"
  BYTE bank = 0, channel = 0;
  std::vector<BYTE> max_bits;  // blocks below blocks_per_die, 8192 and the bytes read
  bool over_max_blocks = false;
};
SortEccPage DecodeEccPage(const BYTE* bytes, std::size_t length, WORD blocks_per_die);

// Names the logs and lists show.
const char* SortErrorTypeName(BYTE type);
const char* SortActionName(BYTE action);
// "[R01]" ... "[R08]" per set bit in bit order.
std::string SortResultCodes(BYTE bits);
// The RDTBad log lines: "[R00] Pass\r\n", or one "[R0n] Name\r\n" per set bit.
std::string SortResultCodeLines(BYTE bits);

// Little-endian field reads inside a block; 0 when the field does not fit.
WORD SortLe16(const BYTE* bytes, std::size_t length, std::size_t at);
DWORD SortLe32(const BYTE* bytes, std::size_t length, std::size_t at);

}  // namespace qx

namespace qx {
// " hh:mm:ss" of an error record's time (units of 1/400 s); the hours do not wrap.
std::string SortErrorTimeText(DWORD time);
// A serial number as a file or folder name can carry it: characters a name cannot hold become '_'.
std::string SortNameText(const std::string& serial);
}  // namespace qx
