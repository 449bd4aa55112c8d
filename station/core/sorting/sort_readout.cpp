/*
 * Reads the result blocks of one port and fills a SortReadOut with list rows, die records, ECC
 * tables, failure counters and summary texts, writing logs and dumps on the way when the settings
 * ask for them. ParseSortingResult blanks the output and runs a ReadOut object that lives for that
 * one call: Run prepares folders and tables and walks the dies, Die works through the pages of one
 * die, and End turns the counters into texts. Page order matters, since the mark page gives the
 * tags and page counts needed for the later ones. A die abandoned midway keeps the rows it has
 * already added.
 */
#include "station/core/sorting/sort_readout.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/config/notifier.h"
#include "qxlib/config/safe_file.h"
#include "station/core/sorting/sort_logs.h"
#include "station/core/sorting/results/sort_result.h"
#include "station/core/sorting/results/sort_trace.h"

namespace {

// "0x%04x" of a plane's block when its bit is set, else `absent`.
std::string PlaneBlock(WORD unit, BYTE mask, BYTE planes, int p, const char* absent) {
  // Unit 0x10 with 2 planes gives 0x0020 for plane 0 and 0x0021 for plane 1. `planes` serves as
  // the multiplier alone; p is not compared with it.
  if (((mask >> p) & 1) == 0) return absent;
  return FormatText("0x%04x", static_cast<unsigned>(unit * planes + p));
}

// The work of one call: the per-call state besides what the read-out hands back.
class ReadOut {
 public:
  // Sizes all buffers once for the whole call. The page length is capped to the page buffer and
  // the planes to the four that the lists can show.
  ReadOut(BYTE port, SortReadOut& out, SortReadOutSink* sink) : port_(port), out_(out), sink_(sink) {
    const qx::SortGeometry g = qx::CurrentSortGeometry();
    geometry_ = g;
    page_bytes_ = std::min(g.page_bytes, kSortPageBufferBytes);
    planes_ = std::min<BYTE>(g.planes, 4);
    page_.assign(kSortPageBufferBytes, 0);
    // The areas hold four pages and the raw image twelve, also of pages over 16 or 20 KB.
    area_bytes_ = std::max(kSortAreaBytes, kSortMaxPagesPerKind * page_bytes_);
    factory_.assign(area_bytes_, 0);
    errors_.assign(area_bytes_, 0);
    // Handed out with the image because slots are spaced by this length: slot k starts at k x
    // raw_slot_bytes.
    out_.raw_slot_bytes = page_bytes_;
    out_.m_aRawPages.assign(std::max(kRawPagesBytes, kRawPageSlots * page_bytes_), 0);
  }

  void Run(const std::string& serial);

 private:
  bool ReadPage(int channel, int fw_bank, WORD block, int index, const char* dump, const char* fail_trace);
  void Dump(const char* name, int channel, int fw_bank, WORD block, int index);
  // Does not check the slot; it must be below kRawPageSlots, for which the constructor reserves
  // room. It copies whatever ReadPage fetched last.
  void ToSlot(int slot) { std::memcpy(out_.m_aRawPages.data() + slot * page_bytes_, page_.data(), page_bytes_); }
  void SaveLog(const std::string& folder, const std::string& name, const std::string& text);
  // Reads `count` pages from logical index `first` into the area and raw slots from `slot`.
  std::size_t ReadArea(std::vector<BYTE>& area, int count, int channel, int fw_bank, WORD block, int first,
                       int slot, const char* dump, const char* fail_trace);
  void Die(int channel, int fw_bank, int bank, int lun, WORD block);
  void End();

  BYTE port_;
  // The output and the sink belong to the caller and must outlive the call; the sink may be null.
  SortReadOut& out_;
  SortReadOutSink* sink_;
  qx::SortGeometry geometry_;
  std::size_t page_bytes_ = 0;
  BYTE planes_ = 0;
  std::size_t area_bytes_ = 0;
  // page_ is overwritten by each ReadPage, so its content has to be decoded or copied before the
  // next read.
  std::vector<BYTE> page_, factory_, errors_;
  SortLogFolders folders_;
  // While this is false folders_ stays empty, which sends the dumps to the tool folder.
  bool save_logs_ = false;
  // Row numbers of the lists. They run on across dies and do not restart at each one.
  unsigned all_bad_number_ = 0, factory_number_ = 0;
  BYTE rdt_bad_number_ = 0;  // the list shows it in two digits: 256 shows as 00
};

void ReadOut::Run(const std::string& serial) {
  const std::tm when = SortClockNow();
  // The folders are made before the first page is read, because the dumps and logs of the first
  // die already need them.
  save_logs_ = AP_RDT_Param.SaveResultLog == 1;
  if (save_logs_) {
    folders_ = MakeSortLogFolders(port_, when, true, serial);
    if (!folders_.complete) out_.logs_complete = false;
    // Empty when the RDT_BadBlock folder could not be made.
    out_.ansiSortingMemoLogPath = folders_.rdt_bad;
  }
  const auto& rslt = AP_RDT_Param.RsltBlk[port_];
  for (int channel = 0; channel < kMaxChannels; ++channel) {
    for (int fw_bank = 0; fw_bank < kMaxBanks; ++fw_bank) {
      QUIET_TRACE("Port(%d)-Parse SortingResult RsltBlk[%d][%d] = 0x%X \n", port_, channel, fw_bank,
                  rslt[channel][fw_bank]);
    }
  }
  for (auto& c : out_.m_aDieTestInfo) {
    for (auto& b : c) {
      for (auto& d : b) d = DieTestInfo{};
    }
  }
  std::fill(out_.m_aECCMaxErrBit.begin(), out_.m_aECCMaxErrBit.end(), BYTE{0});
  std::fill(out_.m_aECCHistogram.begin(), out_.m_aECCHistogram.end(), WORD{0});
  for (auto& r : out_.m_aDieInfoRec) r.fill(0);
  QUIET_TRACE("[SORT]######## - Main Code Parse SortingResult Phy CH[%d]BK[%d]Die[%d]\n", AP_INIState.MaxPhyChannel,
              AP_INIState.MaxPhyBank, AP_FlashSet.ucDiePerCE);

  const int max_bank = std::max<int>(1, AP_INIState.MaxPhyBank);
  const int dies_per_ce = std::max<int>(1, AP_FlashSet.ucDiePerCE);
  const int channels = std::min<int>(AP_INIState.MaxPhyChannel, kMaxChannels);
  // Uses the setting as it is, so 0 banks visit no die, while max_bank is raised to 1 because the
  // loop divides by it.
  const int fw_banks = std::min(AP_INIState.MaxPhyBank * dies_per_ce, kMaxBanks);
  for (int channel = 0; channel < channels; ++channel) {
    for (int fw_bank = 0; fw_bank < fw_banks; ++fw_bank) {
      // Splits the FW bank: with 4 banks, FW bank 6 is bank 2 of LUN 1.
      const int bank = fw_bank % max_bank;
      const int lun = fw_bank / max_bank;
      const WORD block = rslt[channel][fw_bank];
      if (!qx::SortDieSelected(channel, fw_bank)) {
        if (dies_per_ce < 2) {
          QUIET_TRACE("[SORT]######## - Skip Ch %d, Bank %d, lun %d, Block %d\n", channel, bank, lun, block);
        }
        continue;
      }
      // The record store holds four banks and four LUNs; dies beyond it are left out.
      if (bank >= kReadOutBanks || lun >= kReadOutLuns) continue;
      // Untested (no result block) and unread dies show 0xFF until their die-info record is read.
      out_.m_aDieTestInfo[channel][bank][lun].TestResult = 0xFF;
      out_.m_aDieUnread[channel][bank][lun] = true;
      if (block == 0) continue;
      Die(channel, fw_bank, bank, lun, block);
    }
  }
  End();
}

// Leaves the page in page_, cleared beforehand so that nothing of the last page remains. On
// failure it shows and traces the error and leaves the decision to the caller: Die gives up on the
// die, ReadArea goes on with the next page.
bool ReadOut::ReadPage(int channel, int fw_bank, WORD block, int index, const char* dump, const char* fail_trace) {
  std::fill(page_.begin(), page_.end(), BYTE{0});
  if (qx::SortReadPage(port_, static_cast<BYTE>(channel), static_cast<BYTE>(fw_bank), block, index, 1, page_.data(),
                       page_.size()) != 1) {
    qx::ShowMessage(FormatText("SORT Page read: fail. Block:%u  Page: %u", static_cast<unsigned>(block),
                           static_cast<unsigned>(AP_FlashSet.wPageNoTable[index])),
                    "");
    QUIET_TRACE("%s", fail_trace);
    return false;
  }
  // Dumped before any decoding, so pages that later turn out to lack their mark are dumped as
  // well.
  Dump(dump, channel, fw_bank, block, index);
  return true;
}

void ReadOut::Dump(const char* name, int channel, int fw_bank, WORD block, int index) {
  // Without a RawData folder the dumps go under their bare names into the tool folder.
  const std::string prefix = folders_.raw.empty() ? AP_OtSet.sToolPath.str() : folders_.raw;
  DumpDebugToFile(prefix + FormatText("%s%d_%d_%d_%03d.raw", name, channel, fw_bank, block, index), page_.data(),
                  static_cast<std::uint32_t>(page_bytes_));
}

void ReadOut::SaveLog(const std::string& folder, const std::string& name, const std::string& text) {
  if (!save_logs_ || folder.empty()) return;  // a missing folder is already reported
  if (qx::ReplaceFileContent(folder + name, text)) return;
  // One message per read-out is enough: once logs_complete is false, be it from a folder or an
  // earlier log, further write errors stay silent.
  if (out_.logs_complete) {
    qx::ShowMessage("Cannot write the sorting log " + folder + name, "");
    DebugPrint("[SORT]######## - write log Fail: %s\n", (folder + name).c_str());
  }
  out_.logs_complete = false;
}

// Page m lands at m x page size in the area and in raw slot slot + m. A failed page leaves zeros
// there, yet the returned length includes it, so the pages after it are still decoded at their
// proper offsets.
std::size_t ReadOut::ReadArea(std::vector<BYTE>& area, int count, int channel, int fw_bank, WORD block, int first,
                              int slot, const char* dump, const char* fail_trace) {
  std::fill(area.begin(), area.end(), BYTE{0});
  if (page_bytes_ == 0) return 0;
  // The count comes from the mark page; the cap keeps both the area and the raw slots from
  // overflowing. A count of 6 reads four pages.
  const int pages = std::min<int>(count, kSortMaxPagesPerKind);
  for (int m = 0; m < pages; ++m) {
    if (!ReadPage(channel, fw_bank, block, first + m, dump, fail_trace)) continue;
    ToSlot(slot + m);
    std::memcpy(area.data() + m * page_bytes_, page_.data(), page_bytes_);
  }
  return static_cast<std::size_t>(pages) * page_bytes_;
}

// Each early return leaves the die with what it has so far: no summary boxes are set and the sink
// is not called. The die stays marked unread until its die-info record has been accepted.
void ReadOut::Die(int channel, int fw_bank, int bank, int lun, WORD block) {
  QUIET_TRACE("[SORT]######## - Result Read Satrt:  at Ch %d, Bank %d(FW%d), lun %d, Block 0x%x\n", channel, bank,
              fw_bank, lun, block);
  DieTestInfo& info = out_.m_aDieTestInfo[channel][bank][lun];

  // BB page: every bad block unit of the die.
  if (!ReadPage(channel, fw_bank, block, kSortBbPageIndex, "R_BB_", "[SORT]######## - Read command fail (00)\n")) return;
  // Emptied for each die, so slots whose pages are missing or fail read as zeros and not as pages
  // of the die before.
  std::fill(out_.m_aRawPages.begin(), out_.m_aRawPages.end(), BYTE{0});
  ToSlot(kRawSlotBb);
  const qx::SortBbPage bb = qx::DecodeBbPage(page_.data(), page_bytes_, geometry_);
  if (bb.status == qx::SortBbStatus::NoSignature) {
    QUIET_TRACE("[SORT]######## - This Die not find BB table \n");
    return;
  }
  if (bb.status == qx::SortBbStatus::CountOverflow) {
    QUIET_TRACE("[SORT]######## - ====== > BB num overflow break\n");
    return;
  }
  for (const auto& e : bb.entries) {
    SortListRow row = {std::to_string(++all_bad_number_), std::to_string(channel), std::to_string(bank),
                       std::to_string(lun), FormatText("0x%04x", e.unit)};
    // These rows have one cell for each plane of the geometry, seven cells in all with 2 planes;
    // the factory and error rows have four plane cells regardless.
    for (int p = 0; p < planes_; ++p) row.push_back(PlaneBlock(e.unit, e.plane_mask, planes_, p, " "));
    out_.AllBad_ListView.push_back(std::move(row));
  }
  SaveLog(folders_.all_bad, FormatText("AllBB_CH%01d_BK%01d(L%01d).ms0", channel, bank, lun),
          SortAllBbText(channel, bank, lun, bb.entries, planes_));

  // Mark page: the die's tags, its page counts and the drive's totals.
  if (!ReadPage(channel, fw_bank, block, kSortMarkPageIndex, "R_Mark_", "[SORT]######## - Read command fail (01)\n")) {
    return;
  }
  ToSlot(kRawSlotMark);
  const qx::SortMarkPage mark = qx::DecodeMarkPage(page_.data(), page_bytes_);
  if (!mark.valid) {
    QUIET_TRACE("[SORT]######## - This Die not find Mark page \n");
    return;
  }
  if (!mark.TagsValid()) {
    QUIET_TRACE("[SORT]######## - Mark page tags out of range: BK %d, CH %d, Die %d\n", mark.ucTagBK, mark.ucTagCH,
                mark.ucTagDie);
    return;
  }
  // Totals of the whole drive, repeated on each die's mark page; the last die with a usable mark
  // page decides what is shown.
  out_.SSD_Bad_LabE = std::to_string(mark.total_bad);
  out_.SSD_Factory_LabE = std::to_string(mark.factory_bad);

  // Whole-info page: the drive's record, run time, settings and versions.
  if (!ReadPage(channel, fw_bank, block, SORTING_WHOLE_INFO_PAGE_NO, "R_Whole_",
                "[SORT]######## - Read command fail (02)\n")) {
    return;
  }
  ToSlot(kRawSlotWhole);
  const qx::SortWholeInfo whole = qx::DecodeWholeInfo(page_.data(), page_bytes_);
  QUIET_TRACE("[SORT]######## - RdtWholeInfo   - TagDie = %d ,Result = %d \n", mark.ucTagDie,
              whole.DieResult(mark.ucTagDie));
  // Keeps the CR LF that SortRunTimeText appends, both in the log header and in the run-time box.
  const std::string run_time = SortRunTimeText(whole.run_seconds);
  out_.m_aRdtSetting = whole.setting;
  out_.m_aRdtVersion = whole.version;

  // Die-info page: the die's own record fills its DieTestInfo.
  if (!ReadPage(channel, fw_bank, block, kSortDieInfoPageIndex, "R_DieInfo_",
                "[SORT]######## - Read command fail (03)\n")) {
    return;
  }
  ToSlot(kRawSlotDieInfo);
  const auto records = qx::DecodeDieInfoRecords(page_.data(), page_bytes_);
  // Cleared again because the page may hold fewer records than the store; otherwise records of the
  // previous die's page would remain behind them.
  for (auto& r : out_.m_aDieInfoRec) r.fill(0);
  std::copy(records.begin(), records.end(), out_.m_aDieInfoRec.begin());
  // The page holds records of several dies, and the tag from the mark page selects this one. With
  // a tag beyond them or an invalid record, info keeps the 0xFF result set in Run and the die
  // stays unread.
  if (mark.ucTagDie < records.size()) {
    const qx::SortDieInfo d = qx::DecodeDieInfo(records[mark.ucTagDie]);
    if (d.valid) {
      // Starts from a blank record to drop the 0xFF placeholder before the counters are copied in.
      info = DieTestInfo{};
      info.channel = static_cast<std::uint8_t>(channel);
      info.bank = static_cast<std::uint8_t>(bank);
      info.lun = static_cast<std::uint8_t>(lun);
      CopyDieCounters(info, d);
      info.SetSerial(whole.serial);
      out_.m_aDieUnread[channel][bank][lun] = false;
    }
  }
  QUIET_TRACE("TestResult = %d \n", info.TestResult);
  QUIET_TRACE("[SORT]######## - Ch = %d, Bank = %d, LUN = %d\n", info.channel, info.bank, info.lun);
  QUIET_TRACE(
      "[SORT]######## - TotalBadNum = %d, EraseFailNum = %d, ProgramFailNum = %d, ECCFailNum = %d, FactoryBadNum = "
      "%d \n",
      info.TotalBadNum, info.EraseFailNum, info.ProgramFailNum, info.ECCFailNum, info.FactoryBadNum);
  QUIET_TRACE("[SORT]######## - Plane0Num = %d, Plane1Num = %d, Plane2Num = %d, Plane3Num = %d\n", info.Plane0Num,
              info.Plane1Num, info.Plane2Num, info.Plane3Num);

  // Factory bad-block pages and the die's segment of their bitmap.
  DebugPrint("[SORT]######## - SORTPageIndex[SORT_FACTORY_BB_PAGE_INDEX].wPageCount = %d\n", mark.factory_pages_given);
  std::size_t bytes = ReadArea(factory_, mark.factory_pages, channel, fw_bank, block, kSortFactoryFirstPageIndex,
                               kRawSlotFactory, "R_factory_", "[SORT]######## - Read command fail (04)\n");
  const auto factory = qx::DecodeFactorySegment(factory_.data(), bytes, mark.ucTagCH, mark.ucTagBK, planes_);
  for (const auto& r : factory) {
    QUIET_TRACE("[SORT]######## - FactoryBad location = 0x%x,wUnit = 0x%x\n", static_cast<unsigned>(r.location),
                r.unit);
    // Gives 0 for a plane whose bit is clear; block 0 itself, unit 0 on plane 0, prints the same.
    const auto block_of = [&](int p) {
      return ((r.plane_mask >> p) & 1) != 0 ? static_cast<unsigned>(r.unit * planes_ + p) : 0u;
    };
    QUIET_TRACE(
        "[SORT]######## - Bank %d , Channel %d , Die %d\t, BlockUnit 0x%x, Plane %d , FirstBlock 0x%x , SecondBlock "
        "0x%x, ThirdBlock 0x%x , FourthBlock 0x%x \n",
        mark.ucTagBK, mark.ucTagCH, mark.ucTagDie, r.unit, 1, block_of(0), block_of(1), block_of(2), block_of(3));
    // Channel and bank come from the tags, and the LUN cell shows both numberings: LUN 1 with die
    // tag 5 reads "1(5)".
    SortListRow row = {std::to_string(++factory_number_), std::to_string(mark.ucTagCH), std::to_string(mark.ucTagBK),
                       FormatText("%d(%d)", lun, mark.ucTagDie), FormatText("0x%04x", r.unit)};
    for (int p = 0; p < 4; ++p) row.push_back(PlaneBlock(r.unit, r.plane_mask, planes_, p, ""));
    out_.FactoryBad_ListView.push_back(std::move(row));
  }
  SaveLog(folders_.factory, FormatText("FactoryBB_CH%01d_BK%01d(L%01d).ms0", channel, bank, lun),
          SortFactoryBbText(channel, bank, lun, factory, planes_));

  // Error pages.
  DebugPrint("[SORT]######## - SORTPageIndex[SORT_ERROR_PAGE_INDEX].wPageCount = %d\n", mark.error_pages_given);
  bytes = ReadArea(errors_, mark.error_pages, channel, fw_bank, block, kSortErrorFirstPageIndex, kRawSlotError,
                   "R_Error_", "[SORT]######## - Read command fail (05)\n");
  const std::string die_prefix = folders_.die.empty() ? AP_OtSet.sToolPath.str() : folders_.die;
  // Written at this point because the error pages are the last to enter the image; the ECC page
  // read below is not part of it.
  DumpRdtRawToFile(die_prefix + FormatText("R_RawData_CH%d_Bank%d_Lun%d.raw", channel, bank, lun), out_.m_aRawPages.data(),
                   static_cast<std::uint32_t>(out_.m_aRawPages.size()));

  // The die's error records: list rows, counters and the RDTBad log.
  const auto errors = qx::DecodeErrorRecords(errors_.data(), bytes);
  QUIET_TRACE("[SORT]######## - ErrorRecNum = %d \n", static_cast<int>(errors.size()));
  const BYTE die_result = whole.DieResult(mark.ucTagDie);
  std::string rdt_bad;
  if (save_logs_) {
    // Built before the loop, which appends one line per matching record, and after the die-info
    // page, whose counts it prints.
    rdt_bad = SortReadOutRdtBadHeader(channel, bank, lun, whole, info, run_time, !out_.m_aDieUnread[channel][bank][lun]);
  }
  for (const auto& e : errors) {
    QUIET_TRACE("[SORT]######## - ucTagBK %d ,ucTagCH %d \n", mark.ucTagBK, mark.ucTagCH);
    // The error pages can carry records of other dies; those are neither listed nor counted here.
    if (!e.Matches(mark.ucTagBK, mark.ucTagCH)) continue;
    SortListRow row = {FormatText("%02d", ++rdt_bad_number_), std::to_string(e.channel), std::to_string(bank),
                       std::to_string(lun), FormatText("0x%04x", e.unit)};
    for (int p = 0; p < 4; ++p) row.push_back(p < planes_ ? PlaneBlock(e.unit, e.plane_mask, planes_, p, "") : "");
    row.push_back(std::to_string(e.page));
    row.push_back(std::to_string(e.ShownMaxErrorBits()));
    row.push_back(qx::SortErrorTypeName(e.error_type));
    row.push_back(qx::SortActionName(e.action));
    row.push_back(qx::SortErrorTimeText(e.time));
    row.push_back(std::to_string(e.fail_loop) + (e.slc ? "(SLC)" : "(TLC)"));
    row.push_back(std::to_string(e.read_loop));
    row.push_back(std::to_string(e.tsad));
    out_.RDTBad_ListView.push_back(std::move(row));
    // Types above kCountEmptyPage are listed but not counted. A record counts once per bad plane,
    // so mask 0101 adds 2 to the counter of its type.
    if (e.error_type <= kCountEmptyPage) {
      WORD& counter = out_.counters[e.error_type];
      counter = static_cast<WORD>(counter + __builtin_popcount(e.plane_mask & 0x0F));
    }
    if (save_logs_) rdt_bad += SortReadOutRdtBadLine(bank, lun, e, planes_);
  }
  // The prefix follows the die's result in the whole-info page, not the number of records. The
  // file is written even without a matching record and then holds just the header.
  SaveLog(folders_.rdt_bad,
          FormatText("%sRDTBad_CH%01d_BK%01d(L%01d).ms0", die_result != 0 ? "Fail_" : "Pass_", channel, bank, lun),
          rdt_bad);

  // ECC page: the maximum error bits of every block of the die.
  if (AP_RDT_Param.EnECCInfo != 0) {
    // A failed read here ends the die after its lists and logs are done but before the summary and
    // the sink call.
    if (!ReadPage(channel, fw_bank, block, kSortEccPageIndex, "R_EccInfo_",
                  "[SORT]######## - Read command fail (06)\n")) {
      return;
    }
    const qx::SortEccPage ecc = qx::DecodeEccPage(page_.data(), page_bytes_, geometry_.blocks_per_die);
    // The mark affects the trace alone; the values are stored below in either case.
    if (!ecc.marked) {
      DebugPrint("3.CH%d,FWBankNo%d, ECC info not find!\n", channel, fw_bank);
    } else {
      DebugPrint("4.CH%d,FWBankNo%d, ECC info find!\n", channel, fw_bank);
    }
    DebugPrint("Org_ECC info CH%d , BK%d\n", ecc.channel, ecc.bank);
    // Must stay the same formula as in EccDieIndex, by which the ECC views find the row again: FW
    // bank 2, channel 1 and 4 channels give row 9.
    const int row = fw_bank * std::max<int>(1, AP_INIState.MaxPhyChannel) + channel;
    DebugPrint("ECCinfo index %d \n", row);
    if (ecc.over_max_blocks) DebugPrint("Nand Block over MAX_BLKNUM(8192)\n");
    if (row < kEccRows) {
      BYTE* maxima = out_.m_aECCMaxErrBit.data() + static_cast<std::size_t>(row) * kSortEccMaxBlocks;
      WORD* histogram = out_.m_aECCHistogram.data() + static_cast<std::size_t>(row) * kEccValues;
      for (std::size_t b = 0; b < ecc.max_bits.size(); ++b) maxima[b] = ecc.max_bits[b];
      // Uses the byte value as index and counts the blocks that have it. The counts start from the
      // zeros written in Run, and each die has a row of its own.
      for (std::size_t b = 0; b < ecc.max_bits.size(); ++b) ++histogram[maxima[b]];
    } else {
      DebugPrint("[SORT]######## - ECC row %d beyond the %d rows, left out\n", row, kEccRows);
    }
    if (AP_RDT_Param.DumpRAWFile != 0) {
      const std::string prefix = folders_.ecc.empty() ? AP_OtSet.sToolPath.str() : folders_.ecc;
      // The dump starts 16 bytes into the page, so the length may not exceed the rest: 8192 blocks
      // in a page of 4096 bytes give 4080. A page of 16 bytes or less gives 0 instead of wrapping.
      const std::size_t length = std::min<std::size_t>(geometry_.blocks_per_die, page_bytes_ > 16 ? page_bytes_ - 16 : 0);
      DumpDebugToFile(prefix + FormatText("ECCInfo_CH%01d_BK%01d(L%d).raw", channel, fw_bank, block), page_.data() + 16,
                      static_cast<std::uint32_t>(length));
    }
  }

  // The die's summary boxes and the overall result.
  out_.RDTBad_SN_LE = " " + whole.serial;
  out_.RDTBad_Runtime_LE = " " + run_time;
  out_.RDTBad_Temp_LE = FormatText(" %d", whole.thermal_sensor);
  // Red is final: a passing die sets green just while no die has failed, and a failing one adds
  // its codes to result_text. Pass, fail, pass therefore ends red with the codes still shown.
  if (die_result == 0) {
    if (out_.TotalResult_Panel != SortPanelColour::Red) {
      out_.RDTBad_Result_LE = " R00 ";
      out_.TotalResult_Panel = SortPanelColour::Green;
    }
  } else {
    out_.result_text += qx::SortResultCodes(die_result);
    out_.RDTBad_Result_LE = out_.result_text;
    out_.TotalResult_Panel = SortPanelColour::Red;
  }
  // Called once the die's data is complete, with the output as filled so far. selected_lun still
  // has its earlier value then, so a sink has to take the LUN from the argument.
  if (sink_ != nullptr) sink_->DieRead(out_, channel, mark.ucTagDie, lun, bank);
  out_.selected_lun = lun;
}

void ReadOut::End() {
  out_.selected_lun = 0;
  const WORD* c = out_.counters;
  // The WORD counters are added as int, so the total can exceed 65535 without wrapping.
  out_.Total_Fail_View = std::to_string(c[0] + c[1] + c[2] + c[3] + c[4]);
  out_.ECC_Fail_Thd_View = std::to_string(c[kCountEccOverThreshold]);
  out_.ECC_Fail_View = std::to_string(c[kCountEccFail]);
  out_.Pg_Fail_View = std::to_string(c[kCountProgramFail]);
  out_.Erase_Fail_View = std::to_string(c[kCountEraseFail]);
  out_.Empty_Page_Fail_View = std::to_string(c[kCountEmptyPage]);
}

}  // namespace

// The output is blanked first, so nothing of an earlier read-out survives. An unknown port returns
// with just port and serial set, before it could index the result-block table. The serial is cut
// to kSortSerialChars, and that shortened form also goes into the name of the run folder.
void ParseSortingResult(BYTE port, const std::string& serial, SortReadOut& out, SortReadOutSink* sink) {
  out = SortReadOut{};
  out.m_ucPort = port;
  out.m_sSerialNum = serial.substr(0, kSortSerialChars);
  if (port >= kPortCount) return;
  ReadOut(port, out, sink).Run(out.m_sSerialNum);
}
