/*
 * Turns one drive's scan list into table pages and copies them, channel by channel, into the
 * caller's image. The scan list becomes a working store of defect records and super blocks, the
 * remap steps rewrite the slot states in it, and the page generators read the result. The pages
 * stay in separate buffers until the size checks pass, and with remapping on each channel is also
 * verified before it is copied. Once the main sequence has begun, success and failure leave
 * through one cleanup that frees the pages, empties the store and closes the log.
 */
#include "qxlib/tables/table_build.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "qxlib/tables/ratio_checks.h"
#include "qxlib/tables/remap_select.h"
#include "qxlib/tables/table_logs.h"
#include "qxlib/tables/table_pages.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"

using qx::TableGeometry;

namespace {

// Searches the physical channels for one that maps to the given logical number. GetLogicalChannel
// overwrites its argument with the logical number, so each try works on a copy and the loop
// counter stays intact.
bool LogicalChannelExists(const TableGeometry& g, unsigned logical) {
  for (unsigned c = 0; c < g.channels; ++c) {
    BYTE l = static_cast<BYTE>(c);
    if (GetLogicalChannel(l) && l == logical) return true;
  }
  return false;
}

// Pages that the builders had to cut at the page end, and partial-good records that no stored
// page holds, fail the build like an oversized remap table.
bool PagesComplete(const TableGeometry& g, const TablePagePointers& pages, _VectorInfo& store, BYTE* fail_area) {
  static const char* const kNames[5] = {"Defect", "Remap", "Early", "System", "Virtual Remap"};
  bool complete = true;
  // There is no early exit, so one run logs each page that was cut.
  for (unsigned group = 0; group < 5; ++group)
    for (unsigned entry = 0; entry < 8; ++entry)
      if (pages.cut[group][entry]) {
        DebugPrintToLog(store.pLog, "[ERROR] CH:%d %s Table Over Page Size!!\n", entry, kNames[group]);
        complete = false;
      }
  if (pages.partial) {
    for (unsigned i = 0; i < kPartialPages; ++i) {
      // Index i is a logical channel. Records counted for a channel the drive lacks would be lost,
      // because the copy loop visits only channels that exist.
      if (pages.partial_cut[i] || (pages.partial_count[i] > 0 && !LogicalChannelExists(g, i))) {
        DebugPrintToLog(store.pLog, "[ERROR] CH:%d Partial Good Table Over Page Size!!\n", i);
        complete = false;
      }
    }
    if (pages.partial_overflow) {
      DebugPrintToLog(store.pLog, "[ERROR] Partial Good Records Over %u Pages!!\n", kPartialPages);
      complete = false;
    }
  }
  if (!complete) {
    // One record covers all the cuts found above; the bytes behind the failure code are zero.
    const BYTE record[kFailureRecordBytes] = {kFailTableSize};
    qx::AppendFailureRecord(fail_area, store, record);
  }
  return complete;
}

// A null page leaves the slot as it was, and bytes of the slot beyond length are not touched
// either.
void CopyPage(BYTE* image, std::size_t offset, const BYTE* page, std::size_t length) {
  if (page != nullptr) std::memcpy(image + offset, page, length);
}

}  // namespace

// The scan buffer has two roles: it is the input list until BuildDefectRecords has read it, then
// the area for failure records. Nothing may read the list after that point. It must be valid even
// for a refused build, since a refusal writes byte 0.
bool bRM_NewRemap(BYTE port, DWORD* scan_buffer, const TableBuildOutput& output) {
  BYTE* fail_area = reinterpret_cast<BYTE*>(scan_buffer);
  const TableGeometry g = qx::CurrentTableGeometry();
  if (!g.usable || port >= kPortCount || output.pTableImage == nullptr || output.pRatioBuf == nullptr ||
      output.pTableSummary == nullptr) {
    DebugPrint("######### - [%d] Table build refused: flash geometry or buffers not usable (page sectors %d)\n", port,
               AP_FlashSet.bPageSector);
    fail_area[0] = 0;
    return false;
  }
  auto& inst = AP_Instance[port];
  auto store = std::make_unique<_VectorInfo>();
  // The log is opened for appending, so later builds of a port add to the same file. When a dump
  // is requested but the file cannot be opened, the build stops here, before any output buffer is
  // changed.
  if (AP_OtSet.DumpPftFile != 0) {
    store->pLog = std::fopen(qx::TableLogPath("PFT", port).c_str(), "a");
    if (store->pLog == nullptr) {
      DebugPrint("2. Create File Fail. errno=%d\n", errno);
      fail_area[0] = 0;
      return false;
    }
  }
  std::FILE* log = store->pLog;
  const bool remap_on = AP_FeatureSet.Switches[kFeatureRemapEnable] != 0;
  const bool partial = AP_INIState.EnPartialTbl != 0;

  // Slots of logical channels this drive does not have hold nothing of an earlier drive.
  for (unsigned logical = 0; logical < 8; ++logical) {
    // This runs ahead of the steps that can fail, so these slots are cleared even when the build
    // later returns false. A kind is the number of its first slot: logical channel 3 uses slot
    // kind + 3.
    if (LogicalChannelExists(g, logical)) continue;
    for (BYTE kind : {kTableKindDefect, kTableKindEarly, kTableKindRemap, kTableKindVirtual, kTableKindSystem})
      std::memset(output.pTableImage + (kind + logical) * kTableSlotBytes, 0, kTableSlotBytes);
  }

  bool result = true;
  TablePagePointers pages;
  WORD count_block[kRemapCountWords] = {};
  // The loop runs once; it exists so that break can skip to the shared cleanup below. A plain
  // return in here would leave the log open.
  do {
    // This must come before BuildDefectRecords, because the added bad blocks go into the scan list
    // itself.
    if (AP_INIState.PerPlaneBad > 0 && !FillBadPerPlane(port, scan_buffer)) {
      result = false;
      break;
    }
    BuildDefectRecords(port, scan_buffer, *store);
    BuildSuperBlockBadInfo(*store);

    DebugPrintToLog(log, "\n==[%d]Original Defect Block State Map (Physical)==\n", port);
    PrintStateMap(*store);
    DebugPrintToLog(log, "\n===[%d] Original Defect Ratio===\n", port);
    std::memset(output.pRatioBuf, 0, 512);
    CalcDefectRatio(port, output.pRatioBuf, *store);

    if (remap_on) {
      // The normal and the virtual remap pickers share these counters, so the second continues
      // from what the first has counted.
      std::vector<BYTE> counters(kRemapHashSlots, 0);
      DelayMs(100);
      SortSuperBlocksByBadCount(*store, 1);
      store->wBoundaryBU = inst.wExtraBlockUnit;
      // Block units 0 and 1 are remapped only above the loader blocks of channel 0, bank 0.
      if (inst.ucLoaderBlockNum > 0)
        for (int copy = 0; copy < 2; ++copy)
          store->bLdrBlockNo[copy] = static_cast<BYTE>(std::min<WORD>(inst.aLoaderBlockNo[0][0][copy], 0xFF));
      DebugPrintToLog(log, "\n===[%d] Remap Begin State Map===\n", port);
      PrintRemapStateMap(*store);
      // Partial mode alone does not select the partial picker. With policy 1 and a threshold of 0,
      // for example, PickRemapBlocks runs.
      if (partial && (AP_INIState.PartialRemapPolicy == 1 || AP_INIState.PartialRemapPolicy == 2) &&
          AP_INIState.RmpPartialTHR > 0)
        PickRemapBlocksPartial(*store, counters.data());
      else
        PickRemapBlocks(*store, counters.data());
      // Picking changes slot states, which only marks entries as stale. The counts have to be
      // refreshed before the sort by bad count below can use them.
      RecountSuperBlocks(*store);
      vRM_GetBoundOfSLC(port, *store);
      if (partial && inst.wScanBlockUnit > 10) {
        DebugPrint("\n");
        result = false;
        break;
      }
      if (partial) {
        UndoRemapInBadSuperBlocks(*store);
        DebugPrintToLog(log, "\n===[%d] Remap Process State Map===\n", port);
        PrintRemapStateMap(*store);
      } else {
        SortSuperBlocksByBadCount(*store, 1);
        PickVirtualRemapBlocks(*store, counters.data(), inst.wExtraBlockUnit);
        UndoRemapInBadSuperBlocks(*store);
        DebugPrintToLog(log, "\n===[%d] Final Remap State Map===\n", port);
        PrintRemapStateMap(*store);
        SortVirtualRemapRecords(*store);
        BuildVirtualPlaneMap(*store);
      }
      SortRemapRecords(*store);
      if (AP_INIState.FWRemapTest == 0) ReserveGoodPlanesOfBadSuperBlocks(*store);
      SortReserveRecords(*store);
      // The pickers worked in bad-count order; from here on the entries are in block-unit order.
      SortSuperBlocksByBlockUnit(*store);
      std::fill(std::begin(store->aLaterReserveBU), std::end(store->aLaterReserveBU), WORD{0});
      if (store->wMaxBadPerPlane < AP_RDT_Param.SortMaxBadBlockPerPlane && AP_INIState.FWRemapTest == 0)
        PickLaterReserveBlocks(*store);
      DebugPrintToLog(log, "\n===[%d] Final Block State Map (Physical)===\n", port);
      PrintRemapStateMap(*store);
      if (!partial) PrintVirtualRemapRatio(port, *store);
    } else {
      // Without remapping, the summary copied out further down is all zeros.
      std::memset(store->aVirtualBuMap, 0, sizeof(store->aVirtualBuMap));
    }

    DebugPrintToLog(log, "\n===[%d] Early Defect Ratio===\n", port);
    // The buffer still holds the ratio taken before remapping, so it is cleared before the ratio
    // of the final state goes in for the check.
    std::memset(output.pRatioBuf, 0, 512);
    CalcDefectRatio(port, output.pRatioBuf, *store);
    result = CheckEarlyRatio(port, output.pRatioBuf, fail_area, *store);
    if (partial) {
      DebugPrintToLog(log, "\n===[%d] Bad Info After Remap===\n", port);
      result = CheckCapacityAfterRemap(port, fail_area, *store);
    }
    if (!result) break;
    if ((AP_INIState.DisableMptLog & 2) == 0) PrintDetailStateMap(*store);

    // The partial-good pages are generated only without super dies; a super-die build always makes
    // virtual remap pages, even in partial mode.
    if (g.super_die) {
      GenDefectTableSuperDie(port, *store, pages);
      GenRemapTableSuperDie(port, *store, pages, count_block);
      GenEarlyTableSuperDie(port, *store, pages);
      GenVirtualRemapTableSuperDie(port, *store, pages, count_block);
    } else {
      GenDefectTableLogical(port, *store, pages);
      GenRemapTableLogical(port, *store, pages, count_block);
      if (partial) {
        GenEarlyTablePartial(port, *store, pages);
        GenPartialGoodTable(port, *store, pages);
      } else {
        GenEarlyTableLogical(port, *store, pages);
        GenVirtualRemapTableLogical(port, *store, pages, count_block);
      }
    }
    GenSystemTableLogical(port, *store, pages);

    if (remap_on) {
      DebugPrintToLog(log, "\n===[%d] Check Remap Amount===\n", port);
      result = CheckRemapTableSize(fail_area, count_block, *store);
    }
    // This runs even when the remap amount check has failed, so both can leave a failure record.
    // It can only turn the result to false, never back to true.
    if (!PagesComplete(g, pages, *store, fail_area)) result = false;
    if (!result) break;

    // The summary goes out before the channels are verified, so it is already overwritten if one
    // of them fails.
    std::memcpy(output.pTableSummary, store->aVirtualBuMap, sizeof(store->aVirtualBuMap));
    const bool partial_pages = partial && !g.super_die;
    for (unsigned c = 0; c < g.channels; ++c) {
      BYTE logical = static_cast<BYTE>(c);
      if (!GetLogicalChannel(logical)) continue;
      DebugPrint("######### - Physical CH %d, Logical CH %d\n", c, logical);
      // A channel whose pages fail verification is not written into the image.
      if (remap_on) {
        // The break leaves the channel loop, but channels handled earlier stay in the image: if
        // channel 2 fails, the pages of 0 and 1 are already there. The caller must go by the
        // return value.
        if (!VerifyRemapTable(port, logical, pages, *store)) {
          DebugPrintToLog(log, "\n===[%d] Verify Normal Remap Table Fail CH[%d]===\n", port, logical);
          result = false;
          break;
        }
        if (!partial && !VerifyVirtualRemapTable(port, logical, pages, *store)) {
          DebugPrintToLog(log, "\n===[%d] Verify Virt Remap Table Fail CH[%d]===\n", port, logical);
          result = false;
          break;
        }
      }
      const std::size_t length = g.page_length;
      // Byte offset of the channel within the eight slots of a kind; with 16 KB slots, logical
      // channel 2 starts at 32,768.
      const std::size_t slot = logical * kTableSlotBytes;
      CopyPage(output.pTableImage, kTableKindDefect * kTableSlotBytes + slot, pages.Page(kPageGroupDefect, logical), length);
      CopyPage(output.pTableImage, kTableKindEarly * kTableSlotBytes + slot, pages.Page(kPageGroupEarly, logical), length);
      CopyPage(output.pTableImage, kTableKindRemap * kTableSlotBytes + slot, pages.Page(kPageGroupRemap, logical), length);
      CopyPage(output.pTableImage, kTableKindSystem * kTableSlotBytes + slot, pages.Page(kPageGroupSystem, logical), length);
      // Partial-good pages take the place of the virtual remap pages, so both share one kind of
      // slot.
      CopyPage(output.pTableImage, kTableKindVirtual * kTableSlotBytes + slot,
               partial_pages ? pages.PartialPage(logical) : pages.Page(kPageGroupVirtual, logical), length);
    }
  } while (false);
  pages.FreeAll();

  // Read before the store that holds the count is emptied.
  const BYTE failure_records = store->index.failure_records;
  ClearVectorInfo(*store);
  DebugPrintToLog(log, "\n===[%d] REMAP PROCESS IS DONE===\n", port);
  if (log != nullptr) std::fclose(log);
  // Byte 0 is set last and only on failure; after a successful build it must not be read as a
  // count.
  if (!result) fail_area[0] = failure_records;
  return result;
}
