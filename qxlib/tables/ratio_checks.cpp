/*
 * Judges the bad-block state collected in the store against limits from the settings, and verifies
 * finished remap pages. CalcDefectRatio must run before CheckEarlyRatio, which takes the bad super
 * block count from the ratio buffer. The scan buffer collects the failure records, whose number is
 * kept in the store and mirrored into byte 0. The remap size check works on the record lists and
 * the builders' count block, while the page verification reads the built pages themselves.
 */
#include "qxlib/tables/ratio_checks.h"

#include <algorithm>
#include <cstring>

#include "qxlib/tables/remap_select.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"

using qx::TableGeometry;

namespace {

// Slot states counted as bad for the per-die totals. PrintDefectPerDie tests the other way round,
// naming the states that do not count, so a state such as 3 or 9 is counted there but not here.
bool CountsAsBad(BYTE state) { return state == 0 || state == 5 || state == 6 || state == 7; }

void SetRatioWord(BYTE* buf, std::size_t index, WORD value) { qx::PutWord(buf + 2 * index, value); }

// With partial tables off, one bad plane is enough to make a super block bad. With them on, counts
// up to and including RmpPartialTHR are tolerated, because callers compare with "greater than".
WORD BadThreshold() { return AP_INIState.EnPartialTbl ? AP_INIState.RmpPartialTHR : 0; }

}  // namespace

namespace qx {

WORD RatioWord(const BYTE* ratio_buf, std::size_t index) { return GetWord(ratio_buf + 2 * index); }

// The count in the store decides where the next record goes, so setting it to 0 makes the next
// record replace the first. When the buffer is full the new record is dropped and the earlier ones
// stay.
void AppendFailureRecord(BYTE* scan_buf, _VectorInfo& store, const BYTE (&record)[kFailureRecordBytes]) {
  BYTE& n = store.index.failure_records;
  // 2,048 bytes reach the error detail: room for 63 records behind the count byte.
  if (n >= 63) return;
  // With two records already present the third starts at byte 1 + 32 x 2 = 65.
  std::memcpy(scan_buf + 1 + kFailureRecordBytes * n, record, kFailureRecordBytes);
  ++n;
  scan_buf[0] = n;
}

}  // namespace qx

// Fills the ratio buffer from the two super block lists. The extended list adds to the 32-bit
// total only; it changes neither the bad super block count nor the logged ratio.
void CalcDefectRatio(BYTE port, BYTE* ratio_buf, _VectorInfo& store) {
  (void)port;
  const TableGeometry g = qx::CurrentTableGeometry();
  const WORD threshold = BadThreshold();
  DWORD sbu_bad = 0, total_bad = 0, ext_bad = 0;
  for (const auto& e : store.vSuperBlock)
    if (e.wBadCount > threshold) {
      ++sbu_bad;
      total_bad += e.wBadCount;
    }
  for (const auto& e : store.vSuperBlockExt)
    if (e.wBadCount > threshold) ext_bad += e.wBadCount;
  for (unsigned ch = 0; ch < g.channels; ++ch)
    for (unsigned ce = 0; ce < g.ce_count; ++ce) {
      // Counting continues from the value already in the buffer, so the caller must have set these
      // words beforehand, and a second run would add the same slots again.
      unsigned count = qx::RatioWord(ratio_buf, ch * 8 + ce);
      // Planes are counted one by one here: two bad planes of one die in the same super block add
      // 2.
      for (const auto& e : store.vSuperBlock)
        for (unsigned p = 0; p < g.planes; ++p)
          if (CountsAsBad(e.aState[ch][ce][p])) ++count;
      SetRatioWord(ratio_buf, ch * 8 + ce, static_cast<WORD>(count));
    }
  // Serves the log only. With 12 bad super blocks out of 1000 die units it prints 1.20%; without
  // die units it stays 0.
  const double ratio = g.die_units == 0 ? 0.0 : static_cast<double>(sbu_bad) / g.die_units;
  DebugPrintToLog(store.pLog, "[INFO] Total Bad : %u\n", total_bad);
  DebugPrintToLog(store.pLog, "[INFO] Total Ext Bad : %u\n", ext_bad);
  DebugPrintToLog(store.pLog, "[INFO] SBU Bad Count : %u\n", sbu_bad);
  DebugPrintToLog(store.pLog, "[INFO] AP_INIState.RmpPartialTHR : %d, wBadCountTHRD : %d\n", AP_INIState.RmpPartialTHR,
                  threshold);
  DebugPrintToLog(store.pLog, "[INFO] Defect Ratio : %.2f%%\n", ratio * 100);
  SetRatioWord(ratio_buf, kRatioSbuWord, static_cast<WORD>(sbu_bad));
  const DWORD total = total_bad + ext_bad;
  // Stored lowest byte first: a total of 0x00012345 becomes 45 23 01 00.
  for (int i = 0; i < 4; ++i) ratio_buf[kRatioTotalOffset + i] = static_cast<BYTE>(total >> (8 * i));
}

// Besides logging, this replaces the per-die words in the ratio buffer with fresh counts. Words of
// absent dies keep whatever they held.
void PrintDefectPerDie(BYTE port, BYTE* ratio_buf, _VectorInfo& store) {
  const TableGeometry g = qx::CurrentTableGeometry();
  DebugPrintToLog(store.pLog, "===[%d] Defect Per Die (Physical)===\n", port);
  for (unsigned ch = 0; ch < g.channels; ++ch)
    for (unsigned ce = 0; ce < g.ce_count; ++ce) {
      if (qx::DieMapByte(ch, ce) == 0xFF) continue;
      unsigned count = 0;
      for (const auto& e : store.vSuperBlock)
        for (unsigned p = 0; p < g.planes; ++p) {
          const BYTE s = e.aState[ch][ce][p];
          // One offending plane is enough, and the break keeps a super block from being counted
          // twice for the same die. Two bad planes in one super block therefore add 1 here but 2
          // in CalcDefectRatio.
          if (s != 1 && s != 2 && s != 4 && s != 8 && s != 12) {
            ++count;
            break;
          }
        }
      SetRatioWord(ratio_buf, ch * 8 + ce, static_cast<WORD>(count));
      DebugPrintToLog(store.pLog, "C:%d B:%d Bad:%d\n", ch, ce, count);
    }
}

bool CheckEarlyRatio(BYTE port, BYTE* ratio_buf, BYTE* scan_buf, _VectorInfo& store) {
  const TableGeometry g = qx::CurrentTableGeometry();
  // A non-zero manual setting takes precedence over the regular one.
  const unsigned percentage = AP_INIState.ManualDefPercentage != 0 ? AP_INIState.ManualDefPercentage
                                                                     : AP_INIState.DefPercentage;
  // The setting is in tenths of a percent and the result is rounded down: 2000 die units at 25
  // give a limit of 50. A count equal to the limit is still accepted.
  const WORD limit = static_cast<WORD>(g.die_units * percentage / 1000);
  // Must come before the per-die loop below, which judges the words this call writes.
  PrintDefectPerDie(port, ratio_buf, store);
  bool pass = true;
  const WORD sbu_bad = qx::RatioWord(ratio_buf, kRatioSbuWord);
  if (sbu_bad > limit) {
    // A drive-wide record carries the channel count and banks x dies where a per-die record
    // carries its channel and CE index. Bytes 4 and 6 start the measured count and the limit.
    BYTE record[kFailureRecordBytes] = {kFailRatioOrCapacity, static_cast<BYTE>(g.channels),
                                        static_cast<BYTE>(g.banks * g.dies)};
    qx::PutWord(record + 4, sbu_bad);
    qx::PutWord(record + 6, limit);
    qx::AppendFailureRecord(scan_buf, store, record);
    pass = false;
  }
  // Only dies that exist are judged: an absent die's word holds no count of its own.
  for (unsigned ch = 0; ch < g.channels; ++ch)
    for (unsigned ce = 0; ce < g.ce_count; ++ce) {
      if (qx::DieMapByte(ch, ce) == 0xFF) continue;
      const WORD count = qx::RatioWord(ratio_buf, ch * 8 + ce);
      if (count <= limit) continue;
      BYTE record[kFailureRecordBytes] = {kFailRatioOrCapacity, static_cast<BYTE>(ch), static_cast<BYTE>(ce)};
      qx::PutWord(record + 4, count);
      qx::PutWord(record + 6, limit);
      qx::AppendFailureRecord(scan_buf, store, record);
    }
  DebugPrintToLog(store.pLog, pass ? "[INFO] EARLY RATIO IS PASS.\n" : "[INFO] EARLY RATIO IS OVER!!\n");
  return pass;
}

// Checks after remapping whether enough blocks remain for user data and for the SLC area. Both
// must hold, and each comparison is strict, so having exactly the needed number is a failure.
bool CheckCapacityAfterRemap(BYTE port, BYTE* scan_buf, _VectorInfo& store) {
  const TableGeometry g = qx::CurrentTableGeometry();
  const WORD threshold = BadThreshold();
  DWORD total_bad = 0, bad_sbu = 0, partial_bad = 0;
  for (const auto& e : store.vSuperBlock) {
    total_bad += e.wBadCount;
    if (e.wBlockUnit <= g.first_data_bu) continue;
    // A super block above the threshold is lost as a whole; at or below it only its bad planes are
    // lost. With a threshold of 4, a count of 3 costs 3 blocks, while a count of 5 costs dies x
    // planes blocks.
    if (e.wBadCount > threshold)
      ++bad_sbu;
    else
      partial_bad += e.wBadCount;
  }
  const long long dies = AP_INIState.bDieNumCount;
  const long long need_bu = AP_OtSet.wFwNeedBU;
  // Goes to the log only. 40 firmware units, 10 bad super blocks, 4 dies, 2 planes and 6 partial
  // losses give 50 x 8 + 6 = 406. With 1000 die units the usable figure below is then 950 x 8 - 6
  // = 7594.
  const DWORD unavailable = static_cast<DWORD>((need_bu + bad_sbu) * dies * g.planes + partial_bad);
  // Compared as signed values: a drive with fewer usable blocks than nothing does not pass.
  const long long usable = (static_cast<long long>(g.die_units) - bad_sbu - need_bu) * dies * g.planes - partial_bad;
  const long long needed = dies * static_cast<long long>(AP_OtSet.dwNeedDataBU) * g.planes;
  DebugPrintToLog(store.pLog, "[INFO] TotalBU=%d, MAX_PLANE=%d\n", g.die_units, g.planes);
  DebugPrintToLog(store.pLog, "[INFO] dwBadBUCount=%d, AP_OtSet.wFwNeedBU=%d AP_INIState.bDieNumCount=%d \n", bad_sbu,
                  AP_OtSet.wFwNeedBU, AP_INIState.bDieNumCount);
  const bool capacity_met = usable > needed;
  if (capacity_met)
    DebugPrintToLog(store.pLog, "[INFO] MEET CAPACITY!! (Usable BLOCK:%d OVER %d BLOCK)\n", static_cast<int>(usable),
                    static_cast<int>(usable - needed));
  else
    DebugPrintToLog(store.pLog, "[INFO] NOT MEET CAPACITY!! (Usable BLOCK:%d LACK %d BLOCK)\n",
                    static_cast<int>(usable), static_cast<int>(usable - needed));
  // The worst single plane limits the SLC area, so its bad count is taken off the blocks that one
  // plane of a die offers.
  const long long usable_slc = static_cast<long long>(g.blocks / g.dies / g.planes) - GetMaxBadPerPlane(store);
  // Integer division: the first term is 2 with two planes and 1 with four.
  const long long needed_slc = 4 / g.planes + AP_INIState.QBT_Qnty + need_bu + 5;
  const bool slc_met = usable_slc > needed_slc;
  DebugPrintToLog(store.pLog,
                  slc_met ? "[INFO] MEET SLC REQUIRE(USABLE:%d NEED:%d)\n" : "[INFO] NOT MEET SLC REQUIRE(USABLE:%d NEED:%d)\n",
                  static_cast<int>(usable_slc), static_cast<int>(needed_slc));
  const auto& inst = AP_Instance[port];
  DebugPrintToLog(store.pLog, "[INFO] wBadCountTHRD : %d\n", threshold);
  DebugPrintToLog(store.pLog, "[INFO] wHSPD_BLK_Qnty_Count : 0x%X\n", inst.wHSPD_BLK_Qnty_Count);
  DebugPrintToLog(store.pLog, "[INFO] wScanBlockUnit : 0x%X\n", inst.wScanBlockUnit);
  DebugPrintToLog(store.pLog, "[INFO] Total PhyBad : %d\n", total_bad);
  DebugPrintToLog(store.pLog, "[INFO] Bad SBU Count : %d\n", bad_sbu);
  DebugPrintToLog(store.pLog, "[INFO] FW Need BU (FIX SLC + SYS BU) : %d\n", AP_OtSet.wFwNeedBU);
  DebugPrintToLog(store.pLog, "[INFO] dwPartialBadCnt : %d\n", partial_bad);
  DebugPrintToLog(store.pLog, "[INFO] dwUserUnAvailBlk : %d\n", unavailable);
  DebugPrintToLog(store.pLog, "[INFO] Total Need Data BU : %d\n", AP_OtSet.dwNeedDataBU);
  // A capacity failure takes precedence, so the SLC record is written only when capacity is met.
  if (!capacity_met) {
    BYTE record[kFailureRecordBytes] = {kFailRatioOrCapacity, static_cast<BYTE>(g.channels),
                                        static_cast<BYTE>(g.banks * g.dies)};
    const DWORD u = static_cast<DWORD>(usable);
    const DWORD n = static_cast<DWORD>(needed);
    // Usable blocks are stored as a high word and then a low word, and the needed blocks follow as
    // four bytes with the highest first. A negative usable figure appears in two's complement.
    qx::PutWord(record + 4, static_cast<WORD>(u >> 16));
    qx::PutWord(record + 6, static_cast<WORD>(u));
    for (int i = 0; i < 4; ++i) record[8 + i] = static_cast<BYTE>(n >> (24 - 8 * i));
    // Earlier records are given up here: the next append lands in the first place and byte 0
    // becomes 1.
    store.index.failure_records = 0;
    qx::AppendFailureRecord(scan_buf, store, record);
  } else if (!slc_met) {
    BYTE record[kFailureRecordBytes] = {kFailSlc, static_cast<BYTE>(g.channels), static_cast<BYTE>(g.banks * g.dies)};
    qx::PutWord(record + 4, static_cast<WORD>(usable_slc));
    qx::PutWord(record + 6, static_cast<WORD>(needed_slc));
    store.index.failure_records = 0;
    qx::AppendFailureRecord(scan_buf, store, record);
  }
  return capacity_met && slc_met;
}

// Reads the bitmap that BuildVirtualPlaneMap fills, so that must have run before. The number of
// set bits is the number of super blocks with at least one virtually remapped plane.
void PrintVirtualRemapRatio(BYTE port, _VectorInfo& store) {
  const TableGeometry g = qx::CurrentTableGeometry();
  DebugPrintToLog(store.pLog, "\n===[%d]Virtual Remap Ratio===\n", port);
  // Only whole map bytes are counted: 1003 die units give 125 bytes, which cover units 0 to 999.
  const unsigned bytes = std::min<unsigned>(g.die_units / 8, sizeof(store.aVirtualBuMap));
  unsigned count = 0;
  for (unsigned i = 0; i < bytes; ++i) count += static_cast<unsigned>(__builtin_popcount(store.aVirtualBuMap[i]));
  DebugPrintToLog(store.pLog, "[INFO] Virtual SBU Count : %d\n", count);
  DebugPrintToLog(store.pLog, "[INFO] Virtual Remap Ratio : %.2f%%\n",
                  g.die_units == 0 ? 0.0 : static_cast<double>(count) / g.die_units * 100);
}

// Counts from the record lists rather than from the count block. A channel of 8 or more would lie
// outside the array and gives 0.
WORD CountRemapPerChannel(BYTE channel, const _VectorInfo& store, const WORD* count_block) {
  (void)count_block;
  const TableGeometry g = qx::CurrentTableGeometry();
  unsigned count = 0;
  if (channel < 8)
    for (unsigned ce = 0; ce < g.ce_count; ++ce)
      for (unsigned p = 0; p < g.planes; ++p) count += static_cast<unsigned>(store.aRemap[channel][ce][p].size());
  return static_cast<WORD>(count);
}

WORD CountVirtRemapPerChannel(BYTE channel, const _VectorInfo& store, const WORD* count_block) {
  (void)count_block;
  const TableGeometry g = qx::CurrentTableGeometry();
  unsigned count = 0;
  if (channel < 8)
    for (unsigned ce = 0; ce < g.ce_count; ++ce) count += static_cast<unsigned>(store.aVirtRemap[channel][ce].size());
  return static_cast<WORD>(count);
}

// Checks the tables against their page size and the drive-wide entry limit. Checking goes on after
// a failure so that the log shows each problem, yet only one failure record is appended for the
// call.
bool CheckRemapTableSize(BYTE* scan_buf, const WORD* count_block, _VectorInfo& store) {
  const TableGeometry g = qx::CurrentTableGeometry();
  bool pass = true;
  for (unsigned c = 0; c < g.channels; ++c) {
    unsigned r = CountRemapPerChannel(static_cast<BYTE>(c), store, count_block);
    DebugPrintToLog(store.pLog, "CH:%d Valid Remap = %d\n", c, r);
    // Words 2 onwards hold the reserved remap entries by channel, and words 12 onwards those of
    // the virtual remap.
    r += count_block[2 + c];
    DebugPrintToLog(store.pLog, "CH:%d Valid + Rsvd Remap = %d\n", c, r);
    // An entry takes 4 bytes, so a 16384-byte page accepts 4096 entries and refuses 4097.
    if (r * 4 > g.page_length) {
      DebugPrintToLog(store.pLog, "[ERROR] CH:%d Remap Table Over Page Size!!\n", c);
      pass = false;
    }
    unsigned v = CountVirtRemapPerChannel(static_cast<BYTE>(c), store, count_block);
    DebugPrintToLog(store.pLog, "CH:%d Valid V-Remap = %d\n", c, v);
    v += count_block[12 + c];
    DebugPrintToLog(store.pLog, "CH:%d Valid + Rsvd V-Remap = %d\n", c, v);
    if (v * 4 > g.page_length) {
      DebugPrintToLog(store.pLog, "[ERROR] CH:%d Virtual Remap Table Over Page Size!!\n", c);
      pass = false;
    }
  }
  // Remap and virtual-remap entries share one limit. It is tested twice, first without and then
  // with the reserved entries of word 1, and exactly 8192 still passes.
  WORD total = static_cast<WORD>(count_block[0] + count_block[10]);
  DebugPrintToLog(store.pLog, "[INFO] Total Valid Remap = %d\n", total);
  if (total > 8192) {
    DebugPrintToLog(store.pLog, "[ERROR] Over 8192 Entry\n");
    pass = false;
  }
  total = static_cast<WORD>(total + count_block[1]);
  DebugPrintToLog(store.pLog, "[INFO] Total Valid + Rsvd Remap = %d\n", total);
  if (total > 8192) {
    DebugPrintToLog(store.pLog, "[ERROR] Too many Reserve Remap %d\n", total);
    pass = false;
  }
  if (!pass) {
    const BYTE record[kFailureRecordBytes] = {kFailTableSize};
    qx::AppendFailureRecord(scan_buf, store, record);
  }
  return pass;
}

namespace {

// Walks a remap or virtual-remap page and counts every good block per CE row; a block used twice
// in one row, or beyond the die, fails. The counters cover exactly the rows and blocks that the
// geometry allows.
bool VerifyPage(BYTE port, BYTE logical_channel, const BYTE* page, bool is_virtual, _VectorInfo& store) {
  const TableGeometry g = qx::CurrentTableGeometry();
  DebugPrintToLog(store.pLog, is_virtual ? "\n===[%d] Verify V-RMP TBL C%d ===\n" : "\n===[%d] Verify RMP TBL C%d===\n",
                  port, logical_channel);
  // The two wrappers below pass null for a logical channel of 8 or more, so such a channel fails
  // here.
  if (page == nullptr) return false;
  const WORD ce_tag = is_virtual ? kTagVirtualCe : kTagRemapCe;
  const WORD end_tag = is_virtual ? kTagVirtualEnd : kTagRemapEnd;
  const unsigned limit = g.blocks / g.dies + g.ext_units;
  // With super dies, entries of the second die move to row bank_num + CE, so rows beyond the first
  // eight are needed: two banks give 10 rows.
  const unsigned rows = 8 + std::min(g.bank_num, 8u);
  // Normal entries hold block units while virtual ones hold plane blocks, so the second-die
  // boundary and offset are scaled by the plane count for virtual pages.
  const unsigned high = (g.die_units + g.ext_units) * (is_virtual ? g.planes : 1);
  const unsigned l1 = g.l1_offset * (is_virtual ? g.planes : 1);
  std::vector<WORD> counters(std::size_t{rows} * limit, 0);
  bool pass = true;
  unsigned ce = 0, plane = 0;
  // Entries are word pairs that follow a 16-byte header.
  for (std::size_t off = 16; off + 4 <= g.page_length; off += 4) {
    const WORD a = TableWord(qx::GetWord(page + off));
    const WORD b = TableWord(qx::GetWord(page + off + 2));
    // A CE tag applies to the entries after it until the next one; the plane tag of a normal page
    // works in the same way.
    if (a == ce_tag) {
      ce = b;
      continue;
    }
    if (a == end_tag) break;
    if (!is_virtual && a == kTagRemapDie) continue;
    if (!is_virtual && a == kTagRemapPlane) {
      plane = b;
      continue;
    }
    // Without a defect block the entry is only a reserve, so its good block is not counted as
    // used.
    if (a == 0xFFFF) continue;
    unsigned db = a, gb = b, row = ce;
    // A number above the first die's range belongs to the second die. With a range of 1020 and an
    // offset of 1024, good block 1029 becomes block 5 in row bank_num + CE.
    if (g.super_die) {
      if (db > high) db -= l1;
      if (gb > high) {
        gb -= l1;
        row = g.bank_num + ce;
      }
    }
    (void)db;
    // A normal entry needs the current plane added: unit 10, plane 3 and four planes give block
    // 43. A virtual entry already includes its plane.
    const unsigned block = is_virtual ? gb : gb * g.planes + plane;
    // This test and the row test below must come before the counter is touched, since both values
    // are taken from the page and form the index. Walking on lets later errors be logged as well.
    if (block >= limit) {
      if (is_virtual)
        DebugPrint("######### - VRemapBlock over block number!!\n");
      else
        DebugPrintToLog(store.pLog, "RemapBlock over block unit number!! 0x%04X > 0x%04X\n", gb, limit);
      pass = false;
      continue;
    }
    if (row >= rows) {
      DebugPrint("######### - Remap page CE %u outside the geometry\n", row);
      pass = false;
      continue;
    }
    WORD& counter = counters[std::size_t{row} * limit + block];
    // Stopping at the highest value keeps a counter from wrapping to 0 and hiding a collision.
    if (counter < 0xFFFF) ++counter;
  }
  // A count above 1 means that several defects were given the same replacement block.
  for (unsigned row = 0; row < rows; ++row)
    for (unsigned block = 0; block < limit; ++block)
      if (counters[std::size_t{row} * limit + block] > 1) {
        if (is_virtual)
          DebugPrint("######### - VReMap Collison! Ch %d, Bank %d, Block 0x%.4X\n", logical_channel, row, block);
        else
          DebugPrintToLog(store.pLog, "ReMap Collison! Ch %d, Bank %d, , Block 0x%.4X\n", logical_channel, row, block);
        pass = false;
      }
  return pass;
}

}  // namespace

bool VerifyRemapTable(BYTE port, BYTE logical_channel, const TablePagePointers& pages, _VectorInfo& store) {
  return VerifyPage(port, logical_channel, logical_channel < 8 ? pages.Page(kPageGroupRemap, logical_channel) : nullptr,
                    false, store);
}

bool VerifyVirtualRemapTable(BYTE port, BYTE logical_channel, const TablePagePointers& pages, _VectorInfo& store) {
  return VerifyPage(port, logical_channel,
                    logical_channel < 8 ? pages.Page(kPageGroupVirtual, logical_channel) : nullptr, true, store);
}
