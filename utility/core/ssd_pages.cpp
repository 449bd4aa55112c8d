/*
 * Turns a drive's settings records and raw replies into the text lines of the settings, flash and
 * erase-count pages. The functions send no commands: callers pass in the records and replies, and
 * get back strings or lists of lines. Number codes become names through NameOf, and formatted
 * values go through Format. EraseCountLines also depends on the global AP_INIState, which decides
 * how many columns the table has, and on the bad-block map for its brackets.
 */
#include "utility/core/ssd_pages.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qxlib/base/trace.h"
#include "qxlib/config/image_io.h"
#include "qxlib/base/settings_records.h"
#include "utility/core/bad_block_pages.h"

namespace ellisk {
namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 511 characters, so text of unknown length is better joined with + than
// passed through here.
std::string Format(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return line;
}

// count must equal the size of the table, as it is the only bound. With three cell types, 2 gives
// "TLC" and 3 gives "Unknown(3)".
std::string NameOf(const char* const* names, int count, int value) {
  if (value >= 0 && value < count) return names[value];
  return Format("Unknown(%d)", value);
}

}  // namespace

std::string FlashVendorName(int vendor) {
  static const char* const kNames[] = {"Micron", "Samsung", "Toshiba", "Hynix", "Intel", "SanDisk"};
  return NameOf(kNames, 6, vendor);
}

std::string FlashTypeName(int type) {
  static const char* const kNames[] = {"SLC", "MLC", "TLC"};
  return NameOf(kNames, 3, type);
}

std::string LdpcModeName(int mode) {
  static const char* const kNames[] = {"N/A", "LDPC Rate 1", "LDPC Rate 2", "LDPC Rate 3", "LDPC Rate 4"};
  return NameOf(kNames, 5, mode);
}

std::string CapacityText(const BYTE* identify_namespace) {
  const std::uint64_t nsze = std::uint64_t{qx::GetLe32(identify_namespace)} |
                             std::uint64_t{qx::GetLe32(identify_namespace + 4)} << 32;
  // The trace shows just the low 32 bits of the block count; the returned text uses all 64.
  DebugPrint("######### - pNVMeIdentify->NSZE is %d\n", static_cast<int>(static_cast<std::uint32_t>(nsze)));
  // Dividing by 1024 three times gives binary gigabytes: 2,097,152 blocks of 512 bytes read
  // "1.00".
  return Format("%.2f", static_cast<double>(nsze) * 512 / 1024 / 1024 / 1024);
}

std::vector<std::string> SSDSettingLines(const FlashSetRecord& flash, const FwSetRecord& fw,
                                         const VariableRecord& versions, const std::string& capacity,
                                         const std::optional<std::string>& psid) {
  std::vector<std::string> lines;
  lines.push_back(Format("Channel number : %d", flash.ucChannel));
  lines.push_back(Format("Total bank : %d", flash.ucBankNum));
  lines.push_back("Capacity : " + capacity + " GBytes");
  lines.push_back("LDPC mode : " + LdpcModeName(flash.ucLdpcMode));
  // Both ratios are held in tenths of a percent, so 125 prints as 12.5%.
  lines.push_back(Format("Defect block percentage : %4.1f%%", fw.wDefRatio / 10.0));
  lines.push_back(Format("Reserved block percentage : %4.1f%%", fw.wResRatio / 10.0));
  std::string line = "Channel map : ";
  // At most 8 channels, and below at most 4 banks, are listed even when the record's count is
  // higher.
  for (int i = 0; i < std::min<int>(flash.ucChannel, 8); ++i) line += Format("%02d ", flash.DriveChannelSet[i]);
  lines.push_back(line);
  line = "Bank map : ";
  for (int i = 0; i < std::min<int>(flash.ucBankNum, 4); ++i) line += Format("%02d ", flash.DriveBankSet[i]);
  lines.push_back(line);
  const char* ident = reinterpret_cast<const char*>(fw.abFwIdent);
  // The identifier is measured within its field, as it may have no terminating zero.
  lines.push_back("F/W version : " + std::string(ident, BoundedStrLen(ident, sizeof fw.abFwIdent)));
  lines.push_back(std::string("Customer ID : ") + versions.SyS_FM_CUSTOMIZE_Ver.c_str());
  lines.push_back(std::string("Customer Feature ID : ") + versions.SyS_FM_CUSTOMIZE_FEATURE_Ver.c_str());
  // An absent PSID drops the whole line, whereas an empty one still prints its label.
  if (psid) lines.push_back("PSID : " + *psid);
  return lines;
}

std::vector<std::string> FlashInfoLines(const FlashSetRecord& flash) {
  // One CE in MB; 64 bits so that large geometries do not wrap.
  const std::uint64_t n = std::uint64_t{flash.wBlocks} * flash.ucDiePerCE * flash.wPages * flash.wPageSize / 1024;
  const unsigned blocks_ce = unsigned{flash.wBlocks} * flash.ucDiePerCE;
  std::vector<std::string> lines;
  lines.push_back(Format("Flash model : %s (%s)", flash.sFlashFullName.c_str(), FlashVendorName(flash.ucFlashVendor).c_str()));
  lines.push_back("Flash type : " + FlashTypeName(flash.ucFlashType));
  // n is in MB, so dividing by 1024 gives the G figure. With 1024 blocks, 2 dies, 256 pages and a
  // page size of 16, n is 8192 and the line reads "2048(8.00G)".
  lines.push_back(Format("Blocks/CE : %u(%.2fG)", blocks_ce, static_cast<double>(n) / 1024));
  lines.push_back(Format("Blocks/Flash : %u(%.2fG)", blocks_ce * flash.ucCE, static_cast<double>(flash.ucCE * n) / 1024));
  lines.push_back(Format("Pages/Block : %3d", flash.wPages));
  lines.push_back(Format("Page size : %d", flash.wPageSize));
  lines.push_back("Extend blocks : 0");
  lines.push_back(Format("Plane : %d", flash.ucPlanes));
  lines.push_back(Format("CE : %d", flash.ucCE));
  lines.push_back(Format("Die/CE : %d", flash.ucDiePerCE));
  return lines;
}

std::string FlashIdLine(const BYTE* reply) {
  std::string line = "Flash_ID : ";
  // The index test comes first, so a reply without a zero byte is not read past its eighth byte.
  for (int i = 0; i < 8 && reply[i] != 0; ++i) line += Format("0x%x ", reply[i]);
  return line;
}

std::string PsidText(const BYTE* reply) {
  const char* text = reinterpret_cast<const char*>(reply);
  return std::string(text, BoundedStrLen(text, 32));
}

std::vector<std::string> EraseCountLines(const FlashSetRecord& flash, const BYTE* counts, std::size_t count_bytes,
                                         const WORD* map) {
  std::vector<std::string> lines;
  // Both values are divisors below, so a record that was not filled in yields an empty list
  // instead of a division by zero.
  if (flash.ucDiePerCE == 0 || flash.ucPlanes == 0) return lines;
  // Rows are units that span the planes of a die: 2048 blocks with 2 dies and 2 planes give 512
  // rows.
  const int rows = flash.wBlocks / flash.ucDiePerCE / flash.ucPlanes;
  int positions = flash.ucBankNum;
  // Without super-die mode the dies of a bank get columns of their own: 2 banks of 2 dies make 4
  // positions instead of 2.
  if (!AP_INIState.EnSuperDie) positions *= flash.ucDiePerCE;
  const int channels = flash.ucChannel;
  std::string header = "CH/CE\t";
  // Channels run fastest: 2 channels and 2 positions give [0]/[0], [1]/[0], [0]/[1], [1]/[1]. The
  // cell loops below must keep this order, or values land under the wrong heading.
  for (int e = 0; e < positions; ++e) {
    for (int c = 0; c < channels; ++c) header += Format("[%d]/[%d]\t", c, e);
  }
  lines.push_back(header);
  for (int r = 0; r < rows; ++r) {
    // The reply holds one count per unit, so the columns of a row share it and differ only in
    // their marks. A count must lie wholly inside the reply: 4096 bytes cover rows 0 to 1023, and
    // later rows show 0.
    const std::uint32_t count = std::size_t(r) * 4 + 4 <= count_bytes ? qx::GetLe32(counts + std::size_t(r) * 4) : 0;
    std::string line = Format("%04d\t", r);
    for (int e = 0; e < positions; ++e) {
      for (int c = 0; c < channels; ++c) {
        // All bits set means there is no count to show; the X takes precedence over a bad-block
        // mark.
        if (count == 0xFFFFFFFFu) {
          line += "X\t";
          continue;
        }
        // The range tests must stay ahead of the lookup, as they keep the index inside the map.
        // Cells outside it are printed without brackets.
        const bool marked = map != nullptr && c < kMapChannels && e < kMapPositions && r < kMapUnits &&
                            map[BadBlockMapIndex(c, e, r)] == 1;
        line += Format(marked ? "[%u]\t" : "%u\t", count);
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace ellisk
