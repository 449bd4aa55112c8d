/*
 * Reads the sorting result a drive holds into one slot of the shared g_SortResults and reduces it
 * to a verdict. GetDeviceSortResult clears the slot, fetches the table of result blocks, then
 * walks the selected dies and decodes each one's mark, whole-info, die-info and error pages in
 * that order, writing a die file when raw dumps are on. A die that fails at one of the first three
 * pages is marked and skipped, and the walk goes on. UpdaterRDTSetting later turns the stored
 * settings into text without touching the drive, so it needs a completed read of the slot to show
 * real values. The clock behind the file names can be replaced and has its own mutex.
 */
#include "station/core/sorting/results/sort_result.h"
#include "station/core/sorting/results/sort_trace.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/config/notifier.h"
#include "qxlib/config/safe_file.h"
#include "qxlib/proc/sort_pages.h"
#include "qxlib/proc/steps_results.h"
#include "qxlib/tables/table_logs.h"

SortResultStore g_SortResults;

namespace {

// Guards g_clock, which SetSortClock may replace while a read on another thread asks for the time.
std::mutex g_clock_mutex;
// Whether the die-file folder that could not be made was reported (reset once it can be made).
std::atomic<bool> g_analysis_folder_reported{false};
SortClock g_clock;

WORD Setting16(const std::array<BYTE, 1020>& s, std::size_t at) { return qx::SortLe16(s.data(), s.size(), at); }
DWORD Setting32(const std::array<BYTE, 1020>& s, std::size_t at) { return qx::SortLe32(s.data(), s.size(), at); }

// Makes sure a folder exists; false when it neither exists nor can be made.
bool EnsureFolder(const std::string& path) {
  // The error_code overloads report failure without throwing. create_directory makes one level
  // only, so the parent must exist already. The closing check looks at the folder itself, so the
  // result is also true when a parallel call created it in between.
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return true;
  std::filesystem::create_directory(path, error);
  return std::filesystem::is_directory(path, error);
}

void FillDieTestInfo(DieTestInfo& out, const qx::SortDieInfo& d, int channel, int bank, int lun,
                     const std::string& serial) {
  // Starts from an empty record, since CopyDieCounters leaves the place and the serial as they
  // are.
  out = DieTestInfo{};
  out.channel = static_cast<std::uint8_t>(channel);
  out.bank = static_cast<std::uint8_t>(bank);
  out.lun = static_cast<std::uint8_t>(lun);
  CopyDieCounters(out, d);
  out.SetSerial(serial);
}

// Sets the mark (read, unread, no record) of a die the store holds.
void MarkDie(BYTE slot, int channel, int bank, int lun, BYTE mark) {
  // Only bank and LUN are checked here, and a die beyond the store is silently ignored. The slot
  // and channel must already be in range, which the caller's argument check and its clamped
  // channel count ensure.
  if (bank < kSortStoreBanks && lun < kSortStoreLuns) g_SortResults.m_aDevDieUnread[slot][channel][bank][lun] = mark;
}

// Channel and FW bank are taken from the record, while bank and LUN are those of the die being
// read.
void FillErrorEntry(SortErrorEntry& e, const qx::SortErrorRecord& r, int bank, int lun) {
  e = SortErrorEntry{};
  e.dwUsed = 0xFF;
  e.ucFwBank = r.fw_bank;
  e.ucBank = static_cast<BYTE>(bank);
  e.ucChannel = r.channel;
  e.ucLun = static_cast<BYTE>(lun);
  e.wBlockUnit = r.unit;
  e.ucPlaneMask = r.plane_mask;
  const WORD planes = AP_FlashSet.ucPlanes;
  for (int p = 0; p < 4; ++p) {
    // Each plane whose bit is set gets its own block number, the others 0xFFFF. With 4 planes,
    // unit 10 and mask 0b0101 the entries are 40, 0xFFFF, 42, 0xFFFF.
    e.wPlaneBlock[p] = (r.plane_mask >> p) & 1 ? static_cast<WORD>(r.unit * planes + p) : 0xFFFF;
  }
  e.ucErrorType = r.error_type;
  e.wPage = r.page;
  const std::string time = qx::SortErrorTimeText(r.time);
  // Cuts a longer text to 99 characters and always ends it with a zero.
  std::snprintf(e.sTime, sizeof e.sTime, "%s", time.c_str());
  e.ucAction = r.action;
  e.ucMaxErrBits = r.ShownMaxErrorBits();
  e.wFailLoop = r.fail_loop;
  e.ucReadLoop = r.read_loop;
  e.wTsad = r.tsad;
}

}  // namespace

void CopyDieCounters(DieTestInfo& out, const qx::SortDieInfo& d) {
  out.TotalBadNum = d.TotalBadNum;
  out.EraseFailNum = d.EraseFailNum;
  out.ProgramFailNum = d.ProgramFailNum;
  out.ECCFailNum = d.ECCFailNum;
  out.FactoryBadNum = d.FactoryBadNum;
  out.Plane0Num = d.Plane[0];
  out.Plane1Num = d.Plane[1];
  out.Plane2Num = d.Plane[2];
  out.Plane3Num = d.Plane[3];
  out.TestResult = d.TestResult;
  out.tErase_SLC = d.tErase_SLC;
  out.tErase = d.tErase;
  out.tProg_SLC = d.tProg_SLC;
  out.tRead_SLC = d.tRead_SLC;
  out.tProg = d.tProg;
  out.tRead = d.tRead;
}

void ClearSortResultsOf(int slot) {
  // An index outside the slots is ignored, so nothing is written past the arrays.
  if (slot < 0 || slot >= kSlotCount) return;
  for (auto& channel : g_SortResults.m_aDevDieTestInfo[slot]) {
    for (auto& bank : channel) {
      for (auto& die : bank) die = DieTestInfo{};
    }
  }
  // Zero equals kDieRead, so a die that is never visited looks read, with an all-zero record.
  // m_aDevResultRead tells whether the slot holds anything from a drive.
  std::memset(g_SortResults.m_aDevDieUnread[slot], 0, sizeof g_SortResults.m_aDevDieUnread[slot]);
  g_SortResults.m_aSortSummary[slot] = SortSummary{};
  g_SortResults.m_aDevResultRead[slot] = 0;
  for (auto& entry : g_SortResults.m_aSortErrList[slot]) entry = SortErrorEntry{};
  g_SortResults.m_aDevRdtSetting[slot].fill(0);
  g_SortResults.m_aDevWholeInfo[slot].fill(0);
  g_SortResults.m_aDevRdtVersion[slot].fill(0);
}

void ClearSortResults() {
  for (int slot = 0; slot < kSlotCount; ++slot) ClearSortResultsOf(slot);
}

// Also re-arms the one-time folder message. A clock set with SetSortClock stays in place.
void ResetSortResultStore() {
  ClearSortResults();
  g_analysis_folder_reported = false;
}

void SetSortClock(SortClock clock) {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  // An empty function brings back the local time, because SortClockNow tests the clock before
  // calling it.
  g_clock = std::move(clock);
}

std::tm SortClockNow() {
  // The clock is copied under the lock and called after it is released, so a slow clock holds up
  // nobody and one that itself calls SetSortClock does not deadlock.
  SortClock clock;
  {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    clock = g_clock;
  }
  return clock ? clock() : qx::LocalTimeNow();
}

std::string DieTestInfoFileName(const DieTestInfo& info, const std::tm& when, BYTE port, BYTE slot) {
  char name[200];
  // For channel 0, bank 1, LUN 0 on 5 March at 14:07:09, port 2 and slot 3, the name starts with
  // DieTestInfo_CH0_BK1(L0)_0305_140709_Port02_DeviceNum03_. tm_mon counts from 0, hence the added
  // 1.
  std::snprintf(name, sizeof name, "DieTestInfo_CH%01d_BK%01d(L%01d)_%02d%02d_%02d%02d%02d_Port%02d_DeviceNum%02d_",
                info.channel, info.bank, info.lun, when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min,
                when.tm_sec, port, slot);
  return name + qx::SortNameText(info.SerialText()) + ".bin";
}

// Makes two passes over the dies. The first uses just the block table to count dies with and
// without a result, so a drive without any returns before a page is read; the second reads and
// decodes the pages. A port or slot out of range returns kSortVerdictCommandFail and leaves the
// store untouched.
BYTE GetDeviceSortResult(BYTE port, BYTE slot) {
  if (port >= kPortCount || slot >= kSlotCount) return kSortVerdictCommandFail;
  DebugPrint("Port(%d) is Device(%d)\n", port, slot);
  // The slot shows this read alone: a record the drive does not have (no error entries, a die
  // without a result) must not show what an earlier read of the slot left.
  ClearSortResultsOf(slot);
  // Taken once, so all die files of this read carry the same time stamp.
  const std::tm when = SortClockNow();
  const std::string root = AP_OtSet.sToolPath.str() + "Sorting_Log/";
  const bool root_made = EnsureFolder(root);
  if (!root_made) {
    qx::ShowMessage("Cannot create root directory 0 .", "");
    QUIET_TRACE("[SORT]######## - create dir Fail(00) !!\n");
  }
  const std::string analysis = root + "AnalysisData/";
  // A die-file folder that cannot be made is reported once (until it can be made again), unless
  // the root folder's message said it already; the die files then only trace.
  bool file_failure_shown = false;
  if (!EnsureFolder(analysis)) {
    QUIET_TRACE("[SORT]######## - create dir Fail(06) !!\n");
    file_failure_shown = true;
    // exchange sets the flag and returns its old value in one step, so of several parallel calls
    // just one shows the message. It stands last in the condition so that the flag is not used up
    // when no message is due.
    if (root_made && AP_RDT_Param.DumpRAWFile != 0 && !g_analysis_folder_reported.exchange(true))
      qx::ShowMessage("Cannot create AnalysisData directory.", "");
  } else {
    g_analysis_folder_reported = false;
  }

  // Zero means that a die has no result block. If the query fails, the port's RsltBlk row keeps
  // its former values, while the slot has already been cleared.
  WORD blocks[kMaxChannels][kMaxBanks] = {};
  if (!VP_PROC_GetSortingResultBlock(port, blocks)) {
    DebugPrint("Port[%d] - Get sorting result fail!\n", port);
    return kSortVerdictCommandFail;
  }
  auto& rslt = AP_RDT_Param.RsltBlk[port];
  for (int channel = 0; channel < kMaxChannels; ++channel) {
    for (int fw_bank = 0; fw_bank < kMaxBanks; ++fw_bank) {
      QUIET_TRACE("Port(%d)-Parse SortingResult RsltBlk[%d][%d] = 0x%X - (0x%X)\n", port, channel, fw_bank,
                  rslt[channel][fw_bank], blocks[channel][fw_bank]);
      rslt[channel][fw_bank] = blocks[channel][fw_bank];
    }
  }
  // At least 1, because both values enter the bank arithmetic and max_bank is a divisor below.
  const int max_bank = std::max<int>(1, AP_INIState.MaxPhyBank);
  const int dies_per_ce = std::max<int>(1, AP_FlashSet.ucDiePerCE);
  // The upper limits keep channel and fw_bank inside the block tables, whatever the drive's
  // settings say.
  const int channels = std::min<int>(AP_INIState.MaxPhyChannel, kMaxChannels);
  const int fw_banks = std::min(AP_INIState.MaxPhyBank * dies_per_ce, kMaxBanks);
  DebugPrint("Port[%d] - MAX_CHANNEL %d , MAX_BANK %d\n", port, AP_INIState.MaxPhyChannel,
             AP_INIState.MaxPhyBank * AP_FlashSet.ucDiePerCE);

  int with_result = 0;
  int lost = 0;
  for (int channel = 0; channel < channels; ++channel) {
    for (int fw_bank = 0; fw_bank < fw_banks; ++fw_bank) {
      // FW banks run through all banks of LUN 0 first, then those of LUN 1. With 4 banks, FW bank
      // 6 is bank 2 of LUN 1.
      const int bank = fw_bank % max_bank;
      const int lun = fw_bank / max_bank;
      const WORD block = rslt[channel][fw_bank];
      QUIET_TRACE("SortingResult RsltBlk ChNo %d, BankNo %d, lun %d, FWBankNo %d, wBlockNo = 0x%X\n", channel, bank,
                  lun, fw_bank, block);
      if (!qx::SortDieSelected(channel, fw_bank)) {
        if (dies_per_ce < 2) {
          QUIET_TRACE("[SORT]######## - Skip Ch %d, Bank %d, lun %d, Block %d\n", channel, bank, lun, block);
        }
        continue;
      }
      // A selected die without a block counts as lost. It is marked here because the second pass
      // skips it.
      if (block != 0) {
        ++with_result;
      } else {
        ++lost;
        MarkDie(slot, channel, bank, lun, kDieUnread);
      }
    }
  }
  // Comes before the verdict for lost dies: when every selected die lacks a block, the drive has
  // no result at all and is not reported as kSortVerdictLost.
  if (with_result == 0) return kSortVerdictNone;

  const qx::SortGeometry geometry = qx::CurrentSortGeometry();
  // Limits the page size to the buffer, since the decoders and the copy into the error area use it
  // as a length.
  const std::size_t page_bytes = std::min(geometry.page_bytes, kSortPageBufferBytes);
  // The buffers belong to this call, so reads of different slots running at once do not share
  // them.
  std::vector<BYTE> page(kSortPageBufferBytes);
  // Four error pages, as the read-out holds them, also of pages over 16 KB.
  std::vector<BYTE> area(std::max(kSortAreaBytes, kSortMaxPagesPerKind * page_bytes));
  SortSummary& summary = g_SortResults.m_aSortSummary[slot];
  bool fail = false;
  bool unreadable = false;
  bool store_limit_traced = false;
  int warnings = 0;
  const auto read = [&](int channel, int fw_bank, WORD block, int index) {
    // Zeroed before each read, so bytes of the previous page cannot be decoded as part of this
    // one.
    std::fill(page.begin(), page.end(), BYTE{0});
    return qx::SortReadPage(port, static_cast<BYTE>(channel), static_cast<BYTE>(fw_bank), block, index, 1,
                            page.data(), page.size()) == 1;
  };

  for (int channel = 0; channel < channels; ++channel) {
    for (int fw_bank = 0; fw_bank < fw_banks; ++fw_bank) {
      const int bank = fw_bank % max_bank;
      const int lun = fw_bank / max_bank;
      const WORD block = rslt[channel][fw_bank];
      if (!qx::SortDieSelected(channel, fw_bank)) {
        if (dies_per_ce < 2) {
          QUIET_TRACE("[SORT]######## - Skip Ch %d, Bank %d, lun %d, Block %d\n", channel, fw_bank, lun, block);
        }
        continue;
      }
      if (block == 0) continue;

      // Mark page: drive totals, the die's tags and the page counts.
      // A die whose result cannot be read is not a pass: the drive's verdict becomes
      // "unreadable" and the die's row says so.
      const auto unread = [&](const char* what) {
        DebugPrint("[SORT]######## - Port[%d] Ch %d, Bank %d, LUN %d: %s, the die's result is unread\n", port, channel,
                   bank, lun, what);
        unreadable = true;
        MarkDie(slot, channel, bank, lun, kDieUnread);
      };
      // The three checks build on each other: the page must arrive, then be a mark page, then
      // carry usable tags. The tags later choose the die's record and its error entries.
      if (!read(channel, fw_bank, block, kSortMarkPageIndex)) {
        QUIET_TRACE("[SORT]######## - Read command fail (01)\n");
        unread("mark page read failed");
        continue;
      }
      const qx::SortMarkPage mark = qx::DecodeMarkPage(page.data(), page_bytes);
      if (!mark.valid) {
        QUIET_TRACE("[SORT]######## - This Die not find Mark page \n");
        unread("no mark page");
        continue;
      }
      if (!mark.TagsValid()) {
        QUIET_TRACE("[SORT]######## - Mark page tags out of range: BK %d, CH %d, Die %d\n", mark.ucTagBK, mark.ucTagCH,
                    mark.ucTagDie);
        unread("mark page tags out of range");
        continue;
      }
      // Remembered for the whole drive and never taken back, so it counts even if a later page of
      // this die cannot be read.
      if (mark.fail_flag != 0) fail = true;
      // Set from the first usable mark page on, so it can be 1 although the die's later pages
      // fail.
      g_SortResults.m_aDevResultRead[slot] = 1;
      // Assigned, not added up: each mark page carries totals of the whole drive, so the last one
      // decoded stands.
      summary.wTotalBad = mark.total_bad;
      summary.wEccFail = mark.ecc_fail;
      summary.wProgramFail = mark.program_fail;
      summary.wEraseFail = mark.erase_fail;
      summary.wFactoryBad = mark.factory_bad;

      // Whole-info page: the drive's record, its settings and versions, and the thresholds.
      if (!read(channel, fw_bank, block, SORTING_WHOLE_INFO_PAGE_NO)) {
        QUIET_TRACE("[SORT]######## - Read command fail (02)\n");
        unread("whole-info page read failed");
        continue;
      }
      const qx::SortWholeInfo whole = qx::DecodeWholeInfo(page.data(), page_bytes);
      // The whole-info copies are kept per slot, not per die, so each die read replaces those of
      // the one before.
      g_SortResults.m_aDevWholeInfo[slot] = whole.record;
      QUIET_TRACE("[SORT]######## - RdtWholeInfo   - TagDie = %d ,Result = %d \n", mark.ucTagDie,
                  whole.DieResult(mark.ucTagDie));
      g_SortResults.m_aDevRdtSetting[slot] = whole.setting;
      g_SortResults.m_aDevRdtVersion[slot] = whole.version;
      DumpToRawFolder("WholeInfo.raw", page.data(), static_cast<std::uint32_t>(page_bytes));
      summary.wSlcLoop = Setting16(whole.setting, 110);
      // The setting at 69 counts all loops: 100 in all with 30 SLC loops gives 70. The difference
      // is cut to 16 bits here, while UpdaterRDTSetting computes it signed.
      summary.wNonSlcLoop = static_cast<WORD>(Setting32(whole.setting, 69) - summary.wSlcLoop);
      summary.bSlcErrBitTh = whole.slc_ldpc_threshold;
      summary.bNonSlcErrBitTh = whole.ldpc_threshold;
      summary.wMaxTemp = whole.thermal;
      // With Advance_TH at 0 no warning is counted. Otherwise the four counts hold at or above
      // their limit, so 10 program fails meet a limit of 10, while the thermal value holds below
      // its limit.
      if (AP_RDT_Param.Advance_TH != 0) {
        const RDTParamRecord& r = AP_RDT_Param;
        const struct {
          WORD limit;
          bool held;
          const char* trace;
        } tests[] = {
            {r.Advance_PF, summary.wProgramFail >= r.Advance_PF, "Advance_TH 1\n"},
            {r.Advance_ES, summary.wEraseFail >= r.Advance_ES, "Advance_TH 2\n"},
            {r.Advance_BBDr, summary.wTotalBad >= r.Advance_BBDr, "Advance_TH 5\n"},
            {r.Advance_Thremal, summary.wMaxTemp < r.Advance_Thremal, "Advance_TH 6\n"},
            {r.Advance_ECC, summary.wEccFail >= r.Advance_ECC, "Advance_TH 7\n"},
        };
        for (const auto& test : tests) {
          // A limit of 0 switches off that single test. The same drive totals may be counted again
          // for each die, which does no harm, as the verdict asks only whether there was a
          // warning.
          if (test.limit != 0 && test.held) {
            DebugPrint("%s", test.trace);
            ++warnings;
          }
        }
      }

      // Die-info page: the die's record fills its DieTestInfo and its file.
      if (!read(channel, fw_bank, block, kSortDieInfoPageIndex)) {
        QUIET_TRACE("[SORT]######## - Read command fail (03)\n");
        unread("die-info page read failed");
        continue;
      }
      // Preliminary: it is replaced by kDieNoRecord below when the record turns out to be invalid.
      MarkDie(slot, channel, bank, lun, kDieRead);
      const auto records = qx::DecodeDieInfoRecords(page.data(), page_bytes);
      // The die file is written from the die's own record; the store keeps the dies it has room for.
      const bool in_store = bank < kSortStoreBanks && lun < kSortStoreLuns;
      if (!in_store && !store_limit_traced) {
        DebugPrint("[SORT]######## - Port[%d] the result store holds %d banks and %d LUNs per CE; Bank %d, LUN %d and "
                   "beyond get their die file only\n",
                   port, kSortStoreBanks, kSortStoreLuns, bank, lun);
        store_limit_traced = true;
      }
      // Takes the record of a die the store has no room for, so that filling, file writing and
      // traces work the same for both. It is new for each die and holds nothing of the one before.
      DieTestInfo none;
      DieTestInfo& info = in_store ? g_SortResults.m_aDevDieTestInfo[slot][channel][bank][lun] : none;
      // The tag from the mark page picks the die's record. The size check keeps a tag beyond the
      // decoded records from reading outside the list.
      const qx::SortDieInfo die =
          mark.ucTagDie < records.size() ? qx::DecodeDieInfo(records[mark.ucTagDie]) : qx::SortDieInfo{};
      if (die.valid) {
        // The place comes from the loop position, not from the mark page's tags, so the record
        // matches its cell in the store.
        FillDieTestInfo(info, die, channel, bank, lun, whole.serial);
        if (AP_RDT_Param.DumpRAWFile != 0) {
          const auto bytes = WriteDieTestInfo(info);
          const std::string path = analysis + DieTestInfoFileName(info, when, port, slot);
          // The view is given its length explicitly, because the record contains zero bytes that
          // would end a C string.
          if (!qx::ReplaceFileContent(path,
                                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
            DebugPrint("[SORT]######## - write die file Fail: %s\n", path.c_str());
            // At most one message per drive read, also when many files fail; each failure is still
            // traced.
            if (!file_failure_shown) {
              qx::ShowMessage("Cannot write the die file " + path, "");
              file_failure_shown = true;
            }
          }
        }
      } else {
        // The firmware marked the record invalid (or wrote none): no record, no file, and the
        // die's row says so.
        MarkDie(slot, channel, bank, lun, kDieNoRecord);
        DebugPrint("[SORT]######## - Port[%d] Ch %d, Bank %d, LUN %d: no valid die-info record (die %d), no die file\n",
                   port, channel, bank, lun, mark.ucTagDie);
      }
      // Without a valid record, info is still all zeros here, as the slot was cleared at the
      // start.
      QUIET_TRACE("TestResult = %d \n", info.TestResult);
      QUIET_TRACE("[SORT]######## - Ch = %d, Bank = %d, LUN = %d\n", info.channel, info.bank, info.lun);
      QUIET_TRACE(
          "[SORT]######## - TotalBadNum = %d, EraseFailNum = %d, ProgramFailNum = %d, ECCFailNum = %d, FactoryBadNum "
          "= %d \n",
          info.TotalBadNum, info.EraseFailNum, info.ProgramFailNum, info.ECCFailNum, info.FactoryBadNum);
      QUIET_TRACE("[SORT]######## - Plane0Num = %d, Plane1Num = %d, Plane2Num = %d, Plane3Num = %d\n", info.Plane0Num,
                  info.Plane1Num, info.Plane2Num, info.Plane3Num);

      // Error pages, end to end in the error area; the die's records fill the slot's entries.
      std::fill(area.begin(), area.end(), BYTE{0});
      // The page count comes from the drive, so it is limited to what the area holds. The test for
      // 0 avoids a division by zero.
      const int error_pages = page_bytes == 0 ? 0 : std::min<int>(mark.error_pages, static_cast<int>(area.size() / page_bytes));
      for (int k = 0; k < error_pages; ++k) {
        if (read(channel, fw_bank, block, kSortErrorFirstPageIndex + k)) {
          // Each page keeps its own place even if an earlier one failed: with 16384-byte pages,
          // page 2 starts at 32768. A failed error page is only traced and changes neither the
          // die's mark nor the verdict.
          std::memcpy(area.data() + k * page_bytes, page.data(), page_bytes);
        } else {
          QUIET_TRACE("SORT Page read: fail. Block:%u  Page: %u", block,
                      AP_FlashSet.wPageNoTable[kSortErrorFirstPageIndex + k]);
        }
      }
      const auto errors = qx::DecodeErrorRecords(area.data(), static_cast<std::size_t>(error_pages) * page_bytes);
      for (std::size_t i = 0; i < errors.size(); ++i) {
        QUIET_TRACE("[SORT]######## - ucTagBK %d ,ucTagCH %d \n", mark.ucTagBK, mark.ucTagCH);
        // Entry i takes record i, so records with other tags leave gaps: if 0 and 3 match, entries
        // 0 and 3 are filled. Used entries need not be adjacent, and dwUsed tells them apart.
        if (!errors[i].Matches(mark.ucTagBK, mark.ucTagCH)) continue;
        // Goes on instead of stopping, so that every matching record that is left out gets its
        // trace.
        if (i >= static_cast<std::size_t>(kSortErrorEntries)) {
          DebugPrint("[SORT]######## - Error record %zu beyond the %d entries, left out\n", i, kSortErrorEntries);
          continue;
        }
        FillErrorEntry(g_SortResults.m_aSortErrList[slot][i], errors[i], bank, lun);
      }
      DebugPrint(errors.empty() ? "Free pSORT_error_record = NULL\n" : "Free pSORT_error_record\n");
    }
  }

  // The order ranks the findings. A missing block outweighs a fail flag, which outweighs an
  // unreadable die; a warning counts only when none of these occurred. A drive with one lost and
  // one failed die is therefore kSortVerdictLost.
  if (lost != 0) return kSortVerdictLost;
  if (fail) return kSortVerdictFail;
  if (unreadable) return kSortVerdictCommandFail;
  if (AP_RDT_Param.Advance_TH != 0 && warnings != 0) return kSortVerdictWarning;
  return kSortVerdictPass;
}

// Works from the slot's stored blocks: v holds the versions, s the settings and w the whole-info
// record. A slot out of range gives no lines, and a cleared slot gives the full list with zero
// values.
std::vector<std::string> UpdaterRDTSetting(BYTE slot) {
  std::vector<std::string> lines;
  if (slot >= kSlotCount) return lines;
  const auto& v = g_SortResults.m_aDevRdtVersion[slot];
  const auto& s = g_SortResults.m_aDevRdtSetting[slot];
  const auto& w = g_SortResults.m_aDevWholeInfo[slot];
  const auto w16 = [&](std::size_t at) { return static_cast<unsigned>(qx::SortLe16(w.data(), w.size(), at)); };
  const auto s16 = [&](std::size_t at) { return static_cast<unsigned>(Setting16(s, at)); };
  const auto chars = [&](std::size_t at, std::size_t n) {
    // A text shorter than its field ends at its first zero.
    std::string text;
    // The index is not checked, so at + n must stay within the 112 bytes; the furthest use below
    // ends at 101.
    for (std::size_t i = 0; i < n && v[at + i] != 0; ++i) text += static_cast<char>(v[at + i]);
    return text;
  };
  char line[200];
  const auto add = [&](const char* format, auto... values) {
    // Cuts a line at 199 characters. The values pass through variadic arguments, so each one's
    // type must fit its format, which is why single bytes are widened to unsigned.
    std::snprintf(line, sizeof line, format, values...);
    lines.emplace_back(line);
  };
  lines.push_back("=== MPT: " + chars(48, 5) + " ===");
  lines.push_back("= GDP: " + chars(64, 5) + "  =");
  lines.push_back("= RDT: " + chars(96, 5) + "  =");
  lines.push_back("=" + chars(80, 16) + "=");
  lines.emplace_back(s[66] != 0 ? "En Srt NAND Test Loop : O" : "En Srt NAND Test Loop : X");
  add("SLC Test Loop : = %u", s16(110));
  // Signed: more SLC loops than loops in all is a fault of the record and shows as negative.
  add("Non-SLC Test Loop : = %lld", static_cast<long long>(Setting32(s, 69)) - Setting16(s, 110));
  add("SLC R-Loop/W : = %u", s16(136));
  add("Non-SLC R-Loop/W : = %u", s16(108));
  // The flash type changes only the label; the value is byte 144 of the whole-info record in both
  // cases.
  add(AP_FlashSet.ucFlashType == 1 ? "MLC LDPC Threshold = %u" : "TLC/QLC LDPC Threshold = %u", unsigned{w[144]});
  add("SLC LDPC Threshold = %u", unsigned{w[163]});
  lines.emplace_back("# Bad Block(BB) Per Die:");
  // The threshold lines up to the thermal one read the whole-info record, and those from Fast Sort
  // on read the settings block. The same offset means different things in the two.
  add("Max BB Th = %u", w16(14));
  lines.emplace_back("# Bad Block Per Plane:");
  add("Max Bad Blocks Th = %u", w16(12));
  add("Read Fail Blocks Th = %u", w16(74));
  add("Program Fail Blocks Th = %u", w16(150));
  add("Erase Fail Th = %u", w16(152));
  add("OpenCard thermal = %u'C,TSAD = %u", unsigned{w[162]}, w16(160));
  add("Fast Sort = %u", unsigned{s[104]});
  add("Erase All = %u", unsigned{s[65]});
  add("Scan FactoryBad = %u", unsigned{s[9]});
  add("Skip ProgStatus = %u", unsigned{s[112]});
  add("Scan EraseStatus = %u", unsigned{s[113]});
  add("Block W/R = %u", unsigned{s[141]});
  add("Retrytype = %u(0:non,1:easy,2:full)", unsigned{s[144]});
  add("En tProgram Th = %u", s16(101));
  add("tProgram SLC Upper = %u", s16(115));
  add("tProgram Non-SLC Upper = %u", s16(119));
  add("tRead SLC Upper = %u", s16(185));
  add("tRead Non-SLC Upper = %u", s16(187));
  // The offsets do not rise with the lines here: tRead SLC Lower is at 189, before tProgram SLC
  // Lower at 191. Each label must keep its own offset when lines are moved.
  add("tProgram SLC Lower = %u", s16(191));
  add("tProgram Non-SLC Lower = %u", s16(195));
  add("tRead SLC Lower = %u", s16(189));
  add("tRead Non-SLC Lower = %u", s16(193));
  return lines;
}
