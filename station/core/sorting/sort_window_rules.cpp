/*
 * Turns data already read from a drive into what the sorting result window shows, as plain return
 * values. Drawing an unread die may ask SortDieInfoIndex which record holds its counters, and
 * writes those into the caller's read-out before the labels are built. Apart from that write and a
 * file existence check for the detail name, the functions compute from their arguments and the
 * global settings. The time row and the settings list read the same setting block by byte offset,
 * so a limit moved in one must move in the other.
 */
#include "station/core/sorting/sort_window_rules.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "qxlib/base/parameter_records.h"
#include "qxlib/proc/sort_pages.h"
#include "station/core/sorting/sort_scan.h"

namespace {

// The format must hold exactly one integer conversion; a result longer than the 32 bytes is cut,
// not written past the end.
std::string Text(const char* format, unsigned value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

int SortDieInfoIndex(int channel, int bank, int lun) {
  // A bank or LUN count of 0 is raised to 1, so an unset setting cannot fold every channel onto
  // the same records.
  const int banks = std::max<int>(1, AP_INIState.MaxPhyBank);
  const int luns = std::max<int>(1, AP_FlashSet.ucDiePerCE);
  // Banks run fastest, then LUNs, then channels: with 4 banks and 2 LUNs, channel 1, bank 3, LUN 1
  // gives 1*4*2 + 1*4 + 3 = 15.
  const int index = channel * banks * luns + lun * banks + bank;
  return index >= 0 && index < kSortDieInfoRecords ? index : -1;
}

SortDieDraw SortDrawDie(SortReadOut& readout, int channel, int bank, int lun, int number) {
  SortDieDraw draw;
  draw.shape = kClRed;
  if (channel < 0 || channel >= kMaxChannels || bank < 0 || bank >= kReadOutBanks || lun < 0 || lun >= kReadOutLuns) {
    return draw;  // outside the panel grid: nothing to draw
  }
  // A reference, so counters copied below land in the read-out itself and the labels built from it
  // show them.
  DieTestInfo& info = readout.m_aDieTestInfo[channel][bank][lun];
  // The unread mark is tested before TestResult, so an unread die stays red even when its stored
  // result is 0.
  if (readout.m_aDieUnread[channel][bank][lun]) {
    draw.lun_label.assign(1, 'X');  // a literal here trips a false -Wrestrict warning
    draw.info_button = false;
    // A given number is the record index itself; one past the last record gives -1 with no
    // fallback to the position formula, and the labels then show the counters already in the
    // read-out.
    const int index = number != 255 ? (number < kSortDieInfoRecords ? number : -1) : SortDieInfoIndex(channel, bank, lun);
    if (index >= 0) {
      const qx::SortDieInfo d = qx::DecodeDieInfo(readout.m_aDieInfoRec[static_cast<std::size_t>(index)]);
      if (d.valid) {
        // The counters only: the die stays unread, whatever result the copied record holds.
        const BYTE result = info.TestResult;
        CopyDieCounters(info, d);
        info.TestResult = result;
      }
    }
  } else if (info.TestResult == 0) {
    draw.shape = kClGreen;
    draw.pass = true;
  }
  draw.labels = {Text("TB:%d", info.TotalBadNum),  Text("EF:%d", info.EraseFailNum), Text("PF:%d", info.ProgramFailNum),
                 Text("EF:%d", info.ECCFailNum),   Text("FB:%d", info.FactoryBadNum), Text("P0:%d", info.Plane0Num),
                 Text("P1:%d", info.Plane1Num),    Text("P2:%d", info.Plane2Num),   Text("P3:%d", info.Plane3Num)};
  return draw;
}

std::vector<std::string> SortTprogramRow(int number, int channel, int bank, int lun, const DieTestInfo& info,
                                         const std::array<BYTE, kRdtSettingBytes>& setting) {
  const auto s16 = [&](std::size_t at) { return unsigned{qx::SortLe16(setting.data(), setting.size(), at)}; };
  // Both limits are excluded: with 100 and 200, times of 101 and 199 pass while 100 and 200 fail.
  // An upper limit of 0 fails every time.
  const auto between = [](unsigned value, unsigned lower, unsigned upper) { return value > lower && value < upper; };
  // Only the program and read times are judged; the two erase times appear in the row without
  // affecting the verdict.
  const bool pass = between(info.tProg_SLC, s16(191), s16(115)) && between(info.tProg, s16(195), s16(119)) &&
                    between(info.tRead, s16(193), s16(187)) && between(info.tRead_SLC, s16(189), s16(185));
  std::vector<std::string> row;
  for (unsigned value : {unsigned(number), unsigned(channel), unsigned(bank), unsigned(lun), unsigned{info.tErase_SLC},
                         unsigned{info.tErase}, unsigned{info.tProg_SLC}, unsigned{info.tProg},
                         unsigned{info.tRead_SLC}, unsigned{info.tRead}}) {
    row.push_back(std::to_string(value));
  }
  row.push_back(pass ? "Pass" : "Fail");
  return row;
}

std::uint32_t SortLightColour(WORD total_bad, WORD yellow_under, WORD green_under) {
  // Red is tested first: with yellow_under 20 and green_under 10, 9 is green, 10 to 19 yellow and
  // 20 red. Yellow never appears unless yellow_under is above green_under.
  if (total_bad >= yellow_under) return kClRed;
  if (total_bad >= green_under) return kClYellow;
  return kClGreen;
}

std::vector<std::pair<std::string, std::string>> SortRdtSettingRows(const std::array<BYTE, kRdtSettingBytes>& s,
                                                                    const std::array<BYTE, kRdtVersionBytes>& v) {
  const auto chars = [&](std::size_t at, std::size_t n) {
    // A text shorter than its field ends at its first zero.
    const auto first = v.begin() + static_cast<std::ptrdiff_t>(at);
    // The search is bounded by the field, so a text with no zero is taken whole and does not run
    // into the next field.
    return std::string(first, std::find(first, first + static_cast<std::ptrdiff_t>(n), BYTE{0}));
  };
  const auto u8 = [&](std::size_t at) { return std::to_string(s[at]); };
  const auto u16 = [&](std::size_t at) { return std::to_string(qx::SortLe16(s.data(), s.size(), at)); };
  // Derived as the 32-bit value at 69 less the SLC loop count at 110: 10 and 4 give 6. The signed
  // cast lets 3 and 5 show as -2 instead of a huge positive number.
  const auto non_slc = static_cast<std::int32_t>(qx::SortLe32(s.data(), s.size(), 69) -
                                                 qx::SortLe16(s.data(), s.size(), 110));
  return {
      {"MPT version", chars(48, 5)},
      {"GDP version", chars(64, 5)},
      {"RDT version", chars(96, 5)},
      {"MPT Time", chars(80, 16)},
      {"Enable FastSort", u8(104)},
      {"SLC Custom Page Level", u16(150)},
      {"TLC Custom Page Level", u16(152)},
      {"Custom Full BU Star", u16(154)},
      {"Custom Full BU End", u16(156)},
      {"Block R/W", u8(141)},
      {"Enable EraseAll", u8(65)},
      {"Enable ScanFactory", u8(9)},
      {"Enable SkipProgStatus", u8(112)},
      {"Enable SkipEraseStatus", u8(113)},
      {"Enable Set NAND Test Loop", u8(66)},
      {"SLC Test Loop", u16(110)},
      {"Non-SLC Test Loop", std::to_string(non_slc)},
      {"SLC R-Loop/W", u16(136)},
      {"Non-SLC R-Loop/W", u16(108)},
      {"Retrytype", u8(144)},
      {"SpecialTestCase", u16(101)},
      {"tProgThreshold Upper", u16(115)},
      {"TLC tProgThreshold Upper", u16(119)},
      {"tReadThreshold Upper", u16(185)},
      {"TLC tReadThreshold Upper", u16(187)},
      {"tProgThreshold Lower", u16(191)},
      {"TLC tProgThreshold Lower", u16(195)},
      {"tReadThreshold Lower", u16(189)},
      {"TLC tReadThreshold Lower", u16(193)},
      {"tProg Start BU", u16(175)},
      {"tProg End BU", u16(177)},
      {"Running Delay", u16(169)},
      {AP_FlashSet.ucFlashType == 1 ? "MLC LDPC Threshold" : "TLC/QLC LDPC Threshold", u16(10)},
      {"SLC LDPC Threshold", u8(138)},
      {"OpenCard thermal", u8(142)},
      {"TSAD", u16(139)},
      {"Max BB Th Per Die", u16(6)},
      {"Max Bad Blocks Per Plane", u16(4)},
      {"Read Fail Blocks Per Plane", u16(63)},
      {"Program Fail Blocks Per Plane", u16(87)},
      {"Erase Fail Blocks Per Plane", u16(89)},
  };
}

std::array<bool, 4> SortLunButtons(int dies_per_ce) {
  switch (dies_per_ce) {
    case 1:
      return {true, false, false, false};
    case 2:
      return {true, true, false, false};
    case 4:
      return {true, true, true, true};
    // A count of 3 lands here too and shows no button, not the first three.
    default:
      return {false, false, false, false};
  }
}

std::string SortDetailFile(const std::string& folder, int channel, int bank, int lun) {
  char name[64];
  // The name is appended to the folder as it stands, so the folder must end with a separator.
  // Channel 0, bank 1, LUN 0 gives Pass_RDTBad_CH0_BK1(L0).ms0.
  std::snprintf(name, sizeof name, "Pass_RDTBad_CH%01d_BK%01d(L%01d).ms0", channel, bank, lun);
  std::error_code error;
  // With the error code passed in, a failed lookup is reported as not existing instead of
  // throwing, and the Fail_ name is returned.
  if (std::filesystem::exists(folder + name, error)) return folder + name;
  std::snprintf(name, sizeof name, "Fail_RDTBad_CH%01d_BK%01d(L%01d).ms0", channel, bank, lun);
  return folder + name;
}
