/*
 * Creates the folder tree of a sorting run, formats the log texts and, in SaveSortingResult, reads
 * the selected dies of a port and writes their logs. For each die the pages are read in the order
 * BB, mark, whole-info, die-info, factory and error; the mark page has to come before the last two
 * because it supplies their page counts and the tags that pick out the die's records. A failing
 * die is left and the next one is tried, while one flag collects the failures for the return
 * value. The folder and text functions also serve the read-out, which adds its own header and
 * record lines.
 */
#include "station/core/sorting/sort_logs.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/config/notifier.h"
#include "qxlib/config/safe_file.h"
#include "station/core/sorting/results/sort_result.h"
#include "station/core/sorting/results/sort_trace.h"

namespace {

constexpr std::size_t kMaxRunPathLength = 200;

// Makes one folder; on failure shows `message` (when given), traces `trace` and gives "".
std::string Folder(const std::string& path, const char* message, const char* trace, bool& complete) {
  // The error_code overloads report through `error` instead of throwing. create_directory makes a
  // single level, so the parent must have been made by an earlier call. The second is_directory
  // test alone decides success, so a folder that already exists counts as made. An empty path, the
  // sign of a missing parent, goes straight to the failure branch and is reported like any other
  // failure.
  std::error_code error;
  if (!path.empty() && !std::filesystem::is_directory(path, error)) std::filesystem::create_directory(path, error);
  if (!path.empty() && std::filesystem::is_directory(path, error)) return path;
  if (message != nullptr) qx::ShowMessage(message, "");
  QUIET_TRACE("%s", trace);
  complete = false;
  return "";
}

// The four plane texts of a block unit: "0x%04x" of each bad plane's block, six spaces else.
std::string PlaneTexts(WORD unit, BYTE mask, BYTE planes) {
  // With 4 planes, unit 0x10 and mask 0101 give "0x0040", spaces, "0x0042", spaces: block = unit x
  // planes + plane. A bit at or above `planes` also gives spaces, which keeps the four columns
  // aligned. The product is an int, so a large unit may print more than four digits.
  std::string text;
  for (int p = 0; p < 4; ++p) {
    if (p > 0) text += ',';
    if (((mask >> p) & 1) && p < planes) {
      text += FormatText("0x%04x", static_cast<unsigned>(unit * planes + p));
    } else {
      text += "      ";
    }
  }
  return text;
}

std::string DieHeading(int channel, int bank, int lun) {
  return FormatText("CH: %d, BK: %d, Lun: %d\r\n", channel, bank, lun);
}

}  // namespace

// The calls run from the outside in: base, then run, then the folders below it. A failure at one
// level shows up again at each level under it, since they receive an empty path.
SortLogFolders MakeSortLogFolders(BYTE port, const std::tm& when, bool read_out, const std::string& serial) {
  SortLogFolders f;
  // An alias of the result's own flag. Folder can only clear it, so one failure anywhere leaves
  // complete false.
  bool& ok = f.complete;
  f.base = Folder(AP_OtSet.sToolPath.str() + "Sorting_Log/", "Cannot create root directory 0 .",
                  "[SORT]######## - create dir Fail(00) !!\n", ok);
  // tm_mon counts from 0, hence the + 1. 7 March, 14:05:09 on port 2 gives "0307_140509_Port02";
  // the year is not part of the name.
  std::string run_name = FormatText("%02d%02d_%02d%02d%02d_Port%02d", when.tm_mon + 1, when.tm_mday, when.tm_hour,
                                when.tm_min, when.tm_sec, port);
  if (read_out) run_name += "_" + qx::SortNameText(serial);
  // Without a base the path has to stay empty; the run name alone would be a relative path and
  // create the folder in the current directory.
  f.run = f.base.empty() ? "" : f.base + run_name + "/";
  f.run = Folder(f.run, "Cannot create openfile directory 1 .", "[SORT]######## - create dir Fail(01) !!\n", ok);
  if (!f.run.empty()) {
    QUIET_TRACE("[SORT]######## - Pathlength = %d \n", static_cast<int>(f.run.size()));
    // A long path is reported but kept: f.run and complete stay as they are, and the subfolders
    // are still attempted.
    if (f.run.size() > kMaxRunPathLength) {
      qx::ShowMessage("Path length too long!", "");
      QUIET_TRACE("[SORT]######## - create dir Fail(02) !!\n");
    }
  }
  // Gives an empty path rather than a bare relative name when the run folder is missing.
  const auto under_run = [&](const char* name) { return f.run.empty() ? std::string() : f.run + name; };
  f.all_bad = Folder(under_run("All_BadBlock/"), "Cannot create All_BadBlock directory.",
                     "[SORT]######## - create dir Fail(03) !!\n", ok);
  f.factory = Folder(under_run("Factory_BadBlock/"), "Cannot create Factory Bad directory.",
                     "[SORT]######## - create dir Fail(04) !!\n", ok);
  f.rdt_bad = Folder(under_run("RDT_BadBlock/"), "Cannot create RDT Bad directory.",
                     "[SORT]######## - create dir Fail(05) !!\n", ok);
  if (read_out) {
    // Lies beside the run folders and is shared by them. The null message means that a failure is
    // traced and clears complete but shows no message; the Die folder below is handled the same
    // way.
    f.analysis = Folder(f.base.empty() ? "" : f.base + "AnalysisData/", nullptr,
                        "[SORT]######## - create dir Fail(06) !!\n", ok);
    // With debug dumps off, raw stays empty without counting as a failure.
    if (AP_OtSet.DumpDebugFile != 0) {
      f.raw = Folder(under_run("RawData/"), "Cannot create Raw directory.", "[SORT]######## - create dir Fail(07) !!\n",
                     ok);
    }
    f.die = Folder(under_run("Die/"), nullptr, "[SORT]######## - create dir Fail(08) !!\n", ok);
    f.ecc = Folder(under_run("ECC_INFO/"), "Cannot create ECC_INFO directory.",
                   "[SORT]######## - create ECC_INFO dir Fail(09) !!\n", ok);
  }
  return f;
}

// An empty entry list still gives the two heading lines, so a die without bad blocks gets a log
// too.
std::string SortAllBbText(int channel, int bank, int lun, const std::vector<qx::SortBbEntry>& entries, BYTE planes) {
  std::string text = DieHeading(channel, bank, lun) + "====================All Bad====================\r\n";
  for (const auto& e : entries) {
    text += FormatText("Ch:%d Bank:%d LUN:%d\tunit:0x%04x  block:%s\r\n", channel, bank, lun, e.unit,
                   PlaneTexts(e.unit, e.plane_mask, planes).c_str());
  }
  return text;
}

// Channel, bank and LUN come from the caller; the records add just the unit and its planes.
std::string SortFactoryBbText(int channel, int bank, int lun, const std::vector<qx::SortFactoryRecord>& records,
                              BYTE planes) {
  std::string text = DieHeading(channel, bank, lun) + "====================Factory Bad====================\r\n";
  for (const auto& r : records) {
    text += FormatText("Ch:%d Bank:%d LUN:%d\tunit:0x%04x  block:%s\r\n", channel, bank, lun, r.unit,
                   PlaneTexts(r.unit, r.plane_mask, planes).c_str());
  }
  return text;
}

// The channel is taken from each record, bank and LUN from the caller. The bracket after FailLoop
// holds the mode and its legend: loop 2 of an SLC record prints "FailLoop:2(1:1-SLC,0-TLC)".
std::string SortSavedRdtBadText(int channel, int bank, int lun, const std::vector<qx::SortErrorRecord>& records,
                                BYTE planes) {
  std::string text = DieHeading(channel, bank, lun) + "====================RDT Bad====================\r\n";
  for (const auto& r : records) {
    text += FormatText(
        "Ch:%d Bank:%d LUN:%d\tunit:0x%04x  block:%s  Page:0x%04x  MaxErrBit:%3d  ErrorType:%d  Action:%d  "
        "FailLoop:%d(%d:1-SLC,0-TLC)   ReadLoop:%d   TSAD:%d  Time:%s\r\n",
        r.channel, bank, lun, r.unit, PlaneTexts(r.unit, r.plane_mask, planes).c_str(), r.page, r.ShownMaxErrorBits(),
        r.error_type, r.action, r.fail_loop, r.slc ? 1 : 0, r.read_loop, r.tsad, qx::SortErrorTimeText(r.time).c_str());
  }
  return text;
}

// Has the same fields as a line of SortSavedRdtBadText but puts tabs before Page, ErrorType and
// TSAD, so the two formats have to be kept apart.
std::string SortReadOutRdtBadLine(int bank, int lun, const qx::SortErrorRecord& r, BYTE planes) {
  return FormatText(
      "Ch:%d Bank:%d LUN:%d\tunit:0x%04x  block:%s\tPage:0x%04x  MaxErrBit:%3d\tErrorType:%d  Action:%d  "
      "FailLoop:%d(%d:1-SLC,0-TLC)   ReadLoop:%d\t TSAD:%d  Time:%s\r\n",
      r.channel, bank, lun, r.unit, PlaneTexts(r.unit, r.plane_mask, planes).c_str(), r.page, r.ShownMaxErrorBits(),
      r.error_type, r.action, r.fail_loop, r.slc ? 1 : 0, r.read_loop, r.tsad, qx::SortErrorTimeText(r.time).c_str());
}

// 3725 seconds give "01:02:05". The mask makes the hours wrap at 256, so 921600 seconds show as
// 00:00:00. The CR LF is part of the text, and callers get it wherever they insert the result.
std::string SortRunTimeText(DWORD seconds) {
  return FormatText("%2.2u:%2.2u:%2.2u\r\n", static_cast<unsigned>((seconds / 3600) & 0xFF),
                static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
}

// Settings are picked by byte offset out of the raw setting and version arrays, with s8 for one
// byte and s16 for a 16-bit value. The text ends with the record heading because ReadOut::Die
// appends the record lines directly behind it.
std::string SortReadOutRdtBadHeader(int channel, int bank, int lun, const qx::SortWholeInfo& whole,
                                    const DieTestInfo& info, const std::string& run_time_text, bool record_read) {
  const auto& s = whole.setting;
  const auto s8 = [&](std::size_t at) { return static_cast<unsigned>(s[at]); };
  const auto s16 = [&](std::size_t at) { return static_cast<unsigned>(qx::SortLe16(s.data(), s.size(), at)); };
  const auto version = [&](std::size_t at) {
    const char* text = reinterpret_cast<const char*>(whole.version.data()) + at;
    return std::string(text, std::find(text, text + 5, '\0'));  // a shorter text ends at its zero
  };
  std::string t = DieHeading(channel, bank, lun) + "====RDT Setting===\r\n";
  t += "MPT version : " + version(48) + "\r\n";
  t += "GDP version : " + version(64) + "\r\n";
  t += "RDT version : " + version(96) + "\r\n";
  // The values are long long so that the Non-SLC loop count, a difference, can go below zero: 10 -
  // 3 prints 7, and 2 - 3 prints -1 where unsigned arithmetic would wrap to a huge number. The
  // cast on the 32-bit operand has to stay in front of the subtraction for this.
  const struct {
    const char* label;
    long long value;  // signed: a count the firmware got wrong may be negative
  } settings[] = {
      {"Enable FastSort : %lld\r\n", s8(104)},
      {"SLC Custom Page Level : %lld\r\n", s16(150)},
      {"TLC Custom Page Level : %lld\r\n", s16(152)},
      {"Custom Full BU Star : %lld\r\n", s16(154)},
      {"Custom Full BU End : %lld\r\n", s16(156)},
      {"Block R/W : %lld\r\n", s8(141)},
      {"Enable EraseAll : %lld\r\n", s8(65)},
      {"Enable ScanFactory : %lld\r\n", s8(9)},
      {"Enable SkipProgStatus : %lld\r\n", s8(112)},
      {"Enable SkipEraseStatus : %lld\r\n", s8(113)},
      {"Enable Set NAND Test Loop : %lld\r\n", s8(66)},
      {"SLC Test Loop : %lld\r\n", s16(110)},
      {"Non-SLC Test Loop : %lld\r\n", static_cast<long long>(qx::SortLe32(s.data(), s.size(), 69)) - s16(110)},
      {"SLC R-Loop/W : %lld\r\n", s16(136)},
      {"Non-SLC R-Loop/W : %lld\r\n", s16(108)},
      {"Retrytype : %lld\r\n", s8(144)},
      {"SpecialTestCase : %lld\r\n", s16(101)},
      {"tProgThreshold Upper : %lld\r\n", s16(115)},
      {"TLC tProgThreshold Upper : %lld\r\n", s16(119)},
      {"tReadThreshold Upper : %lld\r\n", s16(185)},
      {"TLC tReadThreshold Upper : %lld\r\n", s16(187)},
      {"tProgThreshold Lower : %lld\r\n", s16(191)},
      {"TLC tProgThreshold Lower : %lld\r\n", s16(195)},
      {"tReadThreshold Lower : %lld\r\n", s16(189)},
      {"TLC tReadThreshold Lower : %lld\r\n", s16(193)},
      {"tProg Start BU : %lld\r\n", s16(175)},
      {"tProg End BU : %lld\r\n", s16(177)},
      {"Running Delay : %lld\r\n", s16(169)},
      {AP_FlashSet.ucFlashType == 1 ? "MLC LDPC Threshold : %lld\r\n" : "TLC/QLC LDPC Threshold : %lld\r\n", s16(10)},
      {"OpenCard thermal : %lld\r\n", s8(142)},
      {"TSAD : %lld\r\n", s16(139)},
      {"Max BB Th Per Die : %lld\r\n", s16(6)},
      {"Max Bad Blocks Per Plane :%lld\r\n", s16(4)},
      {"Read Fail Blocks Per Plane : %lld\r\n", s16(63)},
      {"Program Fail Blocks Per Plane :%lld\r\n", s16(87)},
      {"Erase Fail Blocks Per Plane : %lld\r\n", s16(89)},
  };
  // Each label is itself the format string, so it must hold exactly one %lld and no other
  // conversion.
  for (const auto& line : settings) t += FormatText(line.label, line.value);
  t += "====Tprogram Time===\r\n";
  // These times and the counts below are printed even when record_read is false; they then show
  // what the caller's DieTestInfo holds without a die record.
  t += FormatText("Ch:%d Bank:%d LUN:%d\tErase_SLC:0x%04x, Erase:0x%04x, Prog_SLC:0x%04x, Read_SLC:0x%04x, Prog:0x%04x, "
              "Read:0x%04x\r\n",
              channel, bank, lun, info.tErase_SLC, info.tErase, info.tProg_SLC, info.tRead_SLC, info.tProg, info.tRead);
  t += "===Total B.B. / Erase Fail / Program Fail / ECC Fail / Factory B.B.===\r\n";
  t += FormatText("%u / %u / %u / %u / %u \r\n", info.TotalBadNum, info.EraseFailNum, info.ProgramFailNum, info.ECCFailNum,
              info.FactoryBadNum);
  t += "====Plane Bad Block Number(P0/P1/P2/P3)====\r\n";
  t += FormatText("%u / %u / %u / %u \r\n", info.Plane0Num, info.Plane1Num, info.Plane2Num, info.Plane3Num);
  // A die without a valid die-info record has no result codes to list.
  t += "====RDT Test Error Code====\r\n" +
       (record_read ? qx::SortResultCodeLines(info.TestResult) : std::string("No valid die-info record\r\n"));
  const char* dashes = "-------------------------------------------------------\r\n";
  t += dashes;
  // SortRunTimeText has already closed its text with CR LF, so the one added here leaves an empty
  // line before the dashes.
  t += "TOTAL TIME : " + run_time_text + "\r\n";
  t += dashes;
  t += "====ERROR TYPE====\r\n";
  t += FormatText("0 : ECC Fail (Threshold: %u)\r\n", static_cast<unsigned>(whole.ldpc_threshold));
  t += "1 : ECC FAIL\r\n2 : PROGRAM FAIL\r\n3 : ERASE FAIL\r\n4 : EMPTY PAGE FAIL\r\n5 : NOT EMPTY PAGE FAIL\r\n"
       "6 : DATA PATH FAIL\r\n7 : PROGRAM DMA TIMEOUT\r\n8 : READ NAND TIMEOUT\r\n9 : READ DMA DATA TIMEOUT\r\n"
       "A : T program\r\n";
  t += dashes;
  t += "====ACTION====\r\n0 : POST READ\r\n1 : PROGRAM\r\n2 : ERASE\r\n3 : EMPTY READ\r\n4 : PARTIAL READ\r\n"
       "5 : DISTURB READ\r\n6 : PAGE READ\r\n7 : DATA PATH TEST\r\n8 : 4P PROGRAM\r\n9 : 4P READ\r\nA : 4P ERASE\r\n";
  t += dashes;
  t += DieHeading(channel, bank, lun) + "====================RDT Bad====================\r\n";
  return t;
}

bool SaveSortingResult(BYTE port) {
  // The port indexes RsltBlk further down, so an unknown one is refused before any folder is made.
  if (port >= kPortCount) return false;
  const std::tm when = SortClockNow();
  const SortLogFolders folders = MakeSortLogFolders(port, when, false, "");
  bool ok = folders.complete;
  QUIET_TRACE("[SORT]######## - Parse SortingResult Phy CH[%d]BK[%d]Die[%d]\n", AP_INIState.MaxPhyChannel,
              AP_INIState.MaxPhyBank, AP_FlashSet.ucDiePerCE);
  const qx::SortGeometry geometry = qx::CurrentSortGeometry();
  // Everything decoded, dumped or copied from `page` uses this length, so it may not exceed the
  // buffer.
  const std::size_t page_bytes = std::min(geometry.page_bytes, kSortPageBufferBytes);
  const BYTE planes = geometry.planes;
  // A setting of 0 banks or 0 dies is treated as 1, and the loops then still visit one position.
  const int max_bank = std::max<int>(1, AP_INIState.MaxPhyBank);
  const int dies_per_ce = std::max<int>(1, AP_FlashSet.ucDiePerCE);
  const int channels = std::min<int>(AP_INIState.MaxPhyChannel, kMaxChannels);
  std::vector<BYTE> page(kSortPageBufferBytes);
  // Four pages of each kind, as the read-out holds them, also of pages over 16 KB.
  std::vector<BYTE> area(std::max(kSortAreaBytes, kSortMaxPagesPerKind * page_bytes));
  const auto save = [&](const std::string& folder, const std::string& name, const std::string& text) {
    if (folder.empty()) return;  // its folder is missing, already reported
    if (!qx::ReplaceFileContent(folder + name, text)) ok = false;
  };

  for (int lun = 0; lun < dies_per_ce; ++lun) {
    for (int channel = 0; channel < channels; ++channel) {
      for (int bank = 0; bank < max_bank; ++bank) {
        // With 4 banks, LUN 1 and bank 2 give FW bank 1 x 4 + 2 = 6. The limit is tested before
        // the number is used as an index into RsltBlk.
        const int fw_bank = lun * max_bank + bank;
        if (fw_bank >= kMaxBanks) continue;
        const WORD block = AP_RDT_Param.RsltBlk[port][channel][fw_bank];
        if (!qx::SortDieSelected(channel, fw_bank)) {
          // The skip is traced just for single-LUN parts; with two or more LUNs it passes
          // silently.
          if (dies_per_ce < 2) {
            QUIET_TRACE("[SORT]######## - Skip Ch %d, Bank %d, lun %d, Block %d\n", channel, bank, lun, block);
          }
          continue;
        }
        // A different numbering from fw_bank, used in traces and dump names: LUN 1, bank 2 gives
        // 18 here, while the page reads are addressed with 6.
        const int bank_byte = lun * 16 + bank;
        QUIET_TRACE("[SORT]######## - Result Read  at Ch %d, Bank %d(%d), lun %d, Block %d\n", channel, bank,
                    bank_byte, lun, block);
        const auto read = [&](int index, const char* dump) {
          // The buffer is shared by all reads; clearing it keeps bytes of the previous page from
          // being decoded as part of this one.
          std::fill(page.begin(), page.end(), BYTE{0});
          if (qx::SortReadPage(port, static_cast<BYTE>(channel), static_cast<BYTE>(fw_bank), block, index, 3,
                               page.data(), page.size()) != 1) {
            qx::ShowMessage(FormatText("SORT Page read: fail. Block:%u  Page: %u", block, AP_FlashSet.wPageNoTable[index]),
                            "");
            QUIET_TRACE("[SORT]######## - Read command fail (00)\n");
            ok = false;  // the die's logs are missing: the save did not succeed
            return false;
          }
          DumpToRawFolder(FormatText("%s%d_%d_%d_%03d.raw", dump, channel, bank_byte, block, index), page.data(),
                          static_cast<std::uint32_t>(page_bytes));
          return true;
        };

        if (!read(kSortBbPageIndex, "R_BB_")) continue;
        QUIET_TRACE(
            "[SORT]######## - %08X - %02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X "
            "\n",
            0, page[0], page[1], page[2], page[3], page[4], page[5], page[6], page[7], page[8], page[9], page[10],
            page[11], page[12], page[13], page[14], page[15]);
        const qx::SortBbPage bb = qx::DecodeBbPage(page.data(), page_bytes, geometry);
        // A page that was read but holds no usable table ends this die without clearing ok;
        // folders, reads and writes that fail are what make the function return false.
        if (bb.status == qx::SortBbStatus::NoSignature) {
          QUIET_TRACE("[SORT]######## - This Die not find BB table \n");
          continue;
        }
        if (bb.status == qx::SortBbStatus::CountOverflow) {
          QUIET_TRACE("[SORT]######## - ====== > BB num overflow break\n");
          continue;
        }
        // Written before the next read, so this log exists even when a later page of the die
        // fails.
        save(folders.all_bad, FormatText("AllBB_CH%01d_BK%01d(L%01d).ms0", channel, bank, lun),
             SortAllBbText(channel, bank, lun, bb.entries, planes));

        if (!read(kSortMarkPageIndex, "R_Mark_")) continue;
        const qx::SortMarkPage mark = qx::DecodeMarkPage(page.data(), page_bytes);
        if (!mark.valid) {
          QUIET_TRACE("[SORT]######## - This Die not find Mark page \n");
          continue;
        }
        // The tags select the die's result, its factory segment and its error records below, so
        // they are checked before their first use.
        if (!mark.TagsValid()) {
          QUIET_TRACE("[SORT]######## - Mark page tags out of range: BK %d, CH %d, Die %d\n", mark.ucTagBK,
                      mark.ucTagCH, mark.ucTagDie);
          continue;
        }
        if (!read(SORTING_WHOLE_INFO_PAGE_NO, "R_Whole_")) continue;
        const qx::SortWholeInfo whole = qx::DecodeWholeInfo(page.data(), page_bytes);
        QUIET_TRACE("[SORT]######## - RdtWholeInfo   - ucTagDie = %d ,bResult = %d \n", mark.ucTagDie,
                    whole.DieResult(mark.ucTagDie));
        // The content is not decoded in this run, just dumped. A failed read still ends the die
        // before its factory and error logs.
        if (!read(kSortDieInfoPageIndex, "R_DieInfo_")) continue;

        // Pages of one kind end to end in a cleared area; a page that fails leaves its slot clear.
        const auto read_area = [&](int first, int count, const char* dump) {
          // One area serves the factory and the error pages of each die, so leftovers of the
          // previous use have to go first.
          std::fill(area.begin(), area.end(), BYTE{0});
          // The count comes from the mark page and is cut to what the area can hold. A page size
          // of 0 gives no pages and avoids the division.
          const int fitting = page_bytes == 0 ? 0 : std::min<int>(count, static_cast<int>(area.size() / page_bytes));
          for (int k = 0; k < fitting; ++k) {
            if (read(first + k, dump)) std::memcpy(area.data() + k * page_bytes, page.data(), page_bytes);
          }
          // Covers failed pages as well, so the pages behind a gap keep their offsets and are
          // still decoded.
          return static_cast<std::size_t>(fitting) * page_bytes;
        };
        std::size_t bytes = read_area(kSortFactoryFirstPageIndex, mark.factory_pages, "R_factory_");
        // The segment is chosen by the tags of the mark page, whereas the file name uses the
        // loop's channel, bank and LUN.
        const auto factory = qx::DecodeFactorySegment(area.data(), bytes, mark.ucTagCH, mark.ucTagBK, planes);
        save(folders.factory, FormatText("FactoryBB_CH%01d_BK%01d(L%01d).ms0", channel, bank, lun),
             SortFactoryBbText(channel, bank, lun, factory, planes));

        bytes = read_area(kSortErrorFirstPageIndex, mark.error_pages, "R_Error_");
        const auto errors = qx::DecodeErrorRecords(area.data(), bytes);
        // Without any decoded record no RDTBad file is written. If records exist but none carries
        // this die's tags, the file holds the heading alone.
        if (!errors.empty()) {
          std::vector<qx::SortErrorRecord> own;
          for (const auto& e : errors) {
            QUIET_TRACE("[SORT]######## - ucTagBK %d ,ucTagCH %d \n", mark.ucTagBK, mark.ucTagCH);
            if (e.Matches(mark.ucTagBK, mark.ucTagCH)) own.push_back(e);
          }
          save(folders.rdt_bad, FormatText("RDTBad_CH%01d_BK%01d(L%01d).ms0", channel, bank, lun),
               SortSavedRdtBadText(channel, bank, lun, own, planes));
        }
        DebugPrint(errors.empty() ? "Free pSORT_error_record = NULL\n" : "Free pSORT_error_record\n");
      }
    }
  }
  return ok;
}
