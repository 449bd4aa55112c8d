/*
 * Turns raw lists of packed scan records into the per-block-unit tables used for super blocks, and
 * keeps those tables consistent while slots are edited. Scan words are first merged by location
 * and optionally padded to a minimum bad count per plane. They are then split into defect records
 * per channel and CE, and folded into one super block entry per block unit. Later slot changes
 * mark an entry stale, and RecountSuperBlocks brings its counts up to date. Position and stale
 * indexes in the store speed this up, so code that reorders or rebuilds the super block vector has
 * to invalidate them.
 */
#include "qxlib/tables/scan_records.h"

#include <algorithm>
#include <atomic>
#include <numeric>

#include "qxlib/base/trace.h"

namespace qx {

namespace {
// Selects the plain loops over the sorted or indexed paths in lookup, merge, fill, build and
// recount. It is atomic because it is process-wide and may be read while another thread sets it.
std::atomic<bool> g_straightforward{false};
}  // namespace

void SetStraightforwardTables(bool on) { g_straightforward = on; }
bool StraightforwardTables() { return g_straightforward; }

// Derives the sizes used by the table code from the global settings on each call, so nothing is
// cached when the settings change. The usable flag tests the raw values, while the clamps below
// keep divisors nonzero and indexes inside the 8 x 8 x 4 tables even when the flag is false.
TableGeometry CurrentTableGeometry() {
  TableGeometry g;
  const unsigned planes = AP_FlashSet.ucPlanes;
  const unsigned dies = AP_FlashSet.ucDiePerCE;
  const unsigned banks = AP_INIState.MaxPhyBank;
  g.usable = planes >= 1 && planes <= 4 && dies >= 1 && banks >= 1 && AP_INIState.MaxPhyChannel >= 1 &&
             AP_FlashSet.bPageSector >= 1 && AP_FlashSet.bPageSector <= 32 && AP_FlashSet.wDieUnit >= 1;
  g.planes = std::max(1u, std::min(planes, 4u));
  g.dies = std::max(1u, dies);
  g.banks = std::max(1u, banks);
  g.channels = std::min<unsigned>(AP_INIState.MaxPhyChannel, 8);
  g.ce_count = std::min(g.banks * g.dies, 8u);
  g.bank_num = AP_FlashSet.ucBankNum;
  g.die_units = AP_FlashSet.wDieUnit;
  g.ext_units = AP_FlashSet.wExtendBlockUnit;
  g.l1_offset = AP_FlashSet.wBlockUnitBase;
  g.blocks = AP_FlashSet.wBlocks;
  // Block units per CE index: with 2048 blocks, 2 dies, no extension and 4 planes this is (2048 /
  // 2 + 0) / 4 = 256. Both divisions drop remainders.
  g.scan_range = (g.blocks / g.dies + g.ext_units) / g.planes;
  // One bit per plane, for example 15 for four planes and 3 for two.
  g.all_plane_mask = (1u << g.planes) - 1;
  g.first_data_bu = 4 / g.planes;
  g.page_length = AP_FlashSet.bPageSector * 512u;
  g.super_die = AP_INIState.EnSuperDie == 1 && dies > 1;
  return g;
}

// The single-die map has four CE entries per channel and the multi-die map eight. An index outside
// the map in use yields 0xFF instead of reading past the array.
BYTE DieMapByte(unsigned channel, unsigned ce_index) {
  if (channel >= 8) return 0xFF;
  if (AP_FlashSet.ucDiePerCE <= 1) return ce_index < 4 ? AP_INIState.bOriDieMap[channel][ce_index] : 0xFF;
  return ce_index < 8 ? AP_INIState.bOriDieMapMultiLun[channel][ce_index] : 0xFF;
}

// Counts words before the first zero but stops at capacity - 1, because the last word is kept for
// the terminator. A completely filled list therefore reports one less than its capacity, and
// capacity 0 gives 0.
std::size_t ScanListLength(const DWORD* list, std::size_t capacity) {
  const std::size_t limit = capacity == 0 ? 0 : capacity - 1;
  std::size_t n = 0;
  while (n < limit && list[n] != 0) ++n;
  return n;
}

// Guarantees a zero word at the end of a reply. When all kScanReplyWords are used, the terminator
// goes one word beyond them, so the buffer must hold kScanReplyWords + 1 words.
std::size_t TerminateScanReply(DWORD* list) {
  for (std::size_t i = 0; i < kScanReplyWords; ++i)
    if (list[i] == 0) return i;
  list[kScanReplyWords] = 0;
  DebugPrint("######### - Defect list fills its reply, ended after %u records\n",
             static_cast<unsigned>(kScanReplyWords));
  return kScanReplyWords;
}

namespace {

void RebuildPositions(_VectorInfo& store) {
  auto& idx = store.index;
  idx.position.assign(65536, -1);
  // Walking backwards lets the lowest index win when a block unit occurs twice, which matches the
  // first hit of the linear search in SuperBlockPosition.
  for (std::size_t i = store.vSuperBlock.size(); i-- > 0;)
    idx.position[store.vSuperBlock[i].wBlockUnit] = static_cast<std::int32_t>(i);
  // The data pointer and size serve as a fingerprint of the vector: growth or reallocation is
  // noticed by comparing them, but an in-place reorder is not and needs SuperBlocksReordered.
  idx.indexed_data = store.vSuperBlock.data();
  idx.indexed_size = store.vSuperBlock.size();
  idx.valid = true;
}

void RebuildStaleList(_VectorInfo& store) {
  auto& idx = store.index;
  idx.stale.clear();
  for (std::size_t i = 0; i < store.vSuperBlock.size(); ++i)
    if (store.vSuperBlock[i].bStale) idx.stale.push_back(static_cast<std::uint32_t>(i));
  idx.stale_data = store.vSuperBlock.data();
  idx.stale_size = store.vSuperBlock.size();
  idx.stale_valid = true;
}

bool StaleListCurrent(const _VectorInfo& store) {
  const auto& idx = store.index;
  return idx.stale_valid && idx.stale_data == store.vSuperBlock.data() && idx.stale_size == store.vSuperBlock.size();
}

}  // namespace

// Returns the index of a block unit in the super block vector, or -1 when it has no entry. The
// index goes out of date with the next sort or insertion, so callers should not keep it across
// those.
int SuperBlockPosition(_VectorInfo& store, unsigned block_unit) {
  // The position table has one cell per 16-bit value, so larger numbers have to be turned away
  // before the lookup.
  if (block_unit > 0xFFFF) return -1;
  if (g_straightforward) {
    for (std::size_t i = 0; i < store.vSuperBlock.size(); ++i)
      if (store.vSuperBlock[i].wBlockUnit == block_unit) return static_cast<int>(i);
    return -1;
  }
  auto& idx = store.index;
  if (!idx.valid || idx.indexed_data != store.vSuperBlock.data() || idx.indexed_size != store.vSuperBlock.size())
    RebuildPositions(store);
  return idx.position[block_unit];
}

// Writes one slot and marks its entry for recounting; the bad counts keep their old values until
// RecountSuperBlocks runs. Writing aState directly would bypass the stale mark and leave the
// counts wrong on the indexed path.
void SetSlotState(_VectorInfo& store, SuperBlockBadInfo& entry, unsigned channel, unsigned ce, unsigned plane,
                  BYTE state) {
  if (channel >= 8 || ce >= 8 || plane >= 4) return;
  entry.aState[channel][ce][plane] = state;
  // An entry that is already stale needs no second listing: it is either in the list or will be
  // found when the list is rebuilt from the flags.
  if (entry.bStale) return;
  entry.bStale = true;
  const auto* data = store.vSuperBlock.data();
  // The position can be taken from the address only if the entry lies inside the super block
  // vector. Otherwise, or when the list is out of date, the list is dropped and later rebuilt from
  // the bStale flags.
  if (StaleListCurrent(store) && &entry >= data && &entry < data + store.vSuperBlock.size())
    store.index.stale.push_back(static_cast<std::uint32_t>(&entry - data));
  else
    store.index.stale_valid = false;
}

// Must follow any in-place reorder or rebuild of the super block vector. Sorting keeps the address
// and size, so the old positions would otherwise still pass as current.
void SuperBlocksReordered(_VectorInfo& store) {
  store.index.valid = false;
  store.index.stale_valid = false;
}

}  // namespace qx

using qx::TableGeometry;

// Replaces a channel number by its position in the configured order. With the order 2, 0, 1, 3
// channel 0 becomes 1. On false the argument is left unchanged.
bool GetLogicalChannel(BYTE& channel) {
  const unsigned channels = std::min<unsigned>(AP_INIState.MaxPhyChannel, 8);
  for (unsigned i = 0; i < channels; ++i) {
    if (AP_INIState.MPFwChannelSet[i] == channel) {
      channel = static_cast<BYTE>(i);
      return true;
    }
  }
  return false;
}

// The CE order names four positions. Configurations with more CE indexes (several dies behind
// a CE) continue it in groups of four: position j >= 4 holds entry j % 4 plus 4 x (j / 4), so the
// dies beyond the first four CE indexes keep the order of the first group.
bool GetLogicalCE(BYTE& ce) {
  // Up to eight positions are searched, for example 4 banks x 2 dies. If the order starts with 1,
  // 0, then position 5 stands for entry 0 + 4, so CE 4 becomes 5.
  const unsigned positions = std::min(std::max(1u, unsigned{AP_INIState.MaxPhyBank}) *
                                          std::max(1u, unsigned{AP_FlashSet.ucDiePerCE}),
                                      8u);
  for (unsigned j = 0; j < positions; ++j) {
    const unsigned entry = j < 4 ? AP_INIState.MPFwBankSet[j] : AP_INIState.MPFwBankSet[j % 4] + 4u * (j / 4);
    if (entry == ce) {
      ce = static_cast<BYTE>(j);
      return true;
    }
  }
  return false;
}

bool IsSuperDieMode() { return AP_INIState.EnSuperDie == 1 && AP_FlashSet.ucDiePerCE > 1; }

BYTE GetAllPlaneMask() { return static_cast<BYTE>(qx::CurrentTableGeometry().all_plane_mask); }

// Below four planes the low nibble is rotated, 0 to 2, 1 to 0 and 2 to 1, while the high nibble is
// kept: 0x31 becomes 0x30. With four or more planes the value passes through.
BYTE ToTablePlaneCode(BYTE gid) {
  if (AP_FlashSet.ucPlanes >= 4) return gid;
  BYTE low = 0;
  switch (gid & 0x0F) {
    case 0: low = 2; break;
    case 1: low = 0; break;
    case 2: low = 1; break;
    default: low = 0; break;
  }
  return static_cast<BYTE>((gid & 0xF0) | low);
}

// Undoes ToTablePlaneCode for the values 0 to 2. The whole byte is compared, so the high nibble
// has to be removed beforehand when there are fewer than four planes.
BYTE FromTablePlaneCode(BYTE code) {
  if (AP_FlashSet.ucPlanes >= 4) return code;
  switch (code) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 0;
    default: return 0;
  }
}

void SortWordsAscending(WORD* list, WORD count) { std::stable_sort(list, list + count); }

namespace {

// Compares each record with the later ones. In the plane field a set bit means good, so ANDing two
// records of one location joins their bad planes: 1110 and 1101 give 1100, planes 0 and 1 bad.
// Emptied records become 0 and are squeezed out by the caller.
void MergeScanRecordsPairwise(DWORD* list, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = j + 1; k < n; ++k) {
      if (list[j] == list[k]) {
        list[k] = 0;
      } else if (list[j] != 0 && list[k] != 0 && ((list[j] ^ list[k]) & kScanLocationMask) == 0) {
        list[j] &= list[k];
        list[k] = 0;
      }
    }
  }
}

// The same result as the pairwise merge: records of one location fold, in list order, into the
// first of them; when a fold leaves that record 0 the next record of the location starts anew.
void MergeScanRecordsGrouped(DWORD* list, std::size_t n) {
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // Sorts indexes rather than records, and stably, so each location's records stay in list order
  // and the survivor keeps its original place in the list.
  std::stable_sort(order.begin(), order.end(), [list](std::uint32_t a, std::uint32_t b) {
    return (list[a] & kScanLocationMask) < (list[b] & kScanLocationMask);
  });
  std::size_t i = 0;
  while (i < n) {
    const DWORD key = list[order[i]] & kScanLocationMask;
    // The end of the group is found before any folding, since folding zeroes records and would
    // change the keys being compared.
    std::size_t end = i;
    while (end < n && (list[order[end]] & kScanLocationMask) == key) ++end;
    std::uint32_t acc = order[i];
    for (std::size_t g = i + 1; g < end; ++g) {
      const std::uint32_t k = order[g];
      if (list[acc] != 0) {
        list[acc] &= list[k];
        list[k] = 0;
      } else {
        acc = k;
      }
    }
    i = end;
  }
}

}  // namespace

// Reduces a zero-terminated list in place to one record per location. Survivors move down in
// order, and the freed tail is cleared so that the list still ends at its first zero.
void MergeScanRecords(DWORD* list) {
  const std::size_t n = qx::ScanListLength(list);
  if (qx::StraightforwardTables())
    MergeScanRecordsPairwise(list, n);
  else
    MergeScanRecordsGrouped(list, n);
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (list[i] != 0) list[out++] = list[i];
  std::fill(list + out, list + n, 0u);
  DelayMs(10);
}

// Adds one record to a terminated list and returns true only when it was appended. A false result
// means it was folded into a record of the same location, or that there was no room.
bool MergeScanRecord(DWORD record, DWORD* list, std::size_t capacity) {
  if (capacity < 2) return false;
  std::size_t i = 0;
  // The bound leaves one word free behind a new record for the terminator.
  for (; i + 1 < capacity && list[i] != 0; ++i) {
    if (((list[i] ^ record) & kScanLocationMask) == 0) {
      // Bad planes accumulate through the AND, but the flag bits are taken from the newer record,
      // so earlier flags are replaced rather than combined.
      list[i] = ((list[i] & record) & ~kScanFlagBits) | (record & kScanFlagBits);
      return false;
    }
  }
  if (i + 1 >= capacity) {
    DebugPrint("######### - Record list full, record %08X not added\n", record);
    return false;
  }
  list[i] = record;
  list[i + 1] = 0;
  return true;
}

namespace {

// CE index of a scan record as the per-plane fill counts it.
unsigned FillCeIndex(DWORD record) { return qx::ScanBank(record) + qx::ScanDie(record) * AP_FlashSet.ucBankNum; }

}  // namespace

// Pads the list until each channel, CE index and plane has at least PerPlaneBad bad planes, taking
// block units from the top down. With a target of 3, a plane that already has 1 gets 2 more. A
// target of 0 returns at once without even merging the list.
bool FillBadPerPlane(BYTE port, DWORD* list) {
  (void)port;
  const WORD per_plane = AP_INIState.PerPlaneBad;
  if (per_plane == 0) return true;
  const TableGeometry g = qx::CurrentTableGeometry();
  // Merging first matters for the counters: two records naming the same bad plane would otherwise
  // be counted twice, and the plane would receive too few additions.
  MergeScanRecords(list);

  static thread_local WORD counts[8][8][4];
  // The buffer is static per thread and keeps the counts of the previous call, so it has to be
  // cleared.
  std::fill(&counts[0][0][0], &counts[0][0][0] + 8 * 8 * 4, WORD{0});
  std::size_t n = qx::ScanListLength(list);
  // Bad planes already marked per channel, CE index and block unit (the fast lookup).
  std::vector<BYTE> marked;
  const bool fast = !qx::StraightforwardTables();
  if (fast) marked.assign(std::size_t{64} * g.scan_range, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const DWORD r = list[i];
    const unsigned ch = qx::ScanChannel(r), ce = FillCeIndex(r);
    if (ch >= g.channels || ce >= g.ce_count) continue;
    // Inverts the good-plane bits: with four planes a field of 1101 gives 0010, so plane 1 is bad.
    const unsigned bad = ~(r >> 16) & g.all_plane_mask;
    for (unsigned p = 0; p < g.planes; ++p)
      if (bad & (1u << p)) ++counts[ch][ce][p];
    if (fast && qx::ScanBlockUnit(r) < g.scan_range)
      marked[(std::size_t{ch} * 8 + ce) * g.scan_range + qx::ScanBlockUnit(r)] |= static_cast<BYTE>(bad);
  }
  for (unsigned ch = 0; ch < g.channels; ++ch)
    for (unsigned ce = 0; ce < g.ce_count; ++ce)
      for (unsigned p = 0; p < g.planes; ++p) DebugPrint("C:%d B:%d P:%d BB_CNT= %d\n", ch, ce, p, counts[ch][ce][p]);

  // Both branches answer the same question. The map is one lookup per plane, while the plain
  // branch searches the list up to the current n, which includes records appended during the fill.
  auto already_bad = [&](unsigned ch, unsigned ce, unsigned p, unsigned bu) {
    if (fast) return (marked[(std::size_t{ch} * 8 + ce) * g.scan_range + bu] & (1u << p)) != 0;
    for (std::size_t i = 0; i < n; ++i) {
      const DWORD r = list[i];
      if (qx::ScanChannel(r) == ch && FillCeIndex(r) == ce && qx::ScanBlockUnit(r) == bu &&
          ((r >> 16) & (1u << p)) == 0)
        return true;
    }
    return false;
  };

  // Block units 0 to 3 are never chosen for padding. If the range runs out before the target is
  // reached, the plane stays below it and the function still returns true.
  for (int bu = static_cast<int>(g.scan_range) - 1; bu >= 4; --bu) {
    for (unsigned ch = 0; ch < g.channels; ++ch) {
      for (unsigned ce = 0; ce < g.ce_count; ++ce) {
        for (unsigned p = 0; p < g.planes; ++p) {
          if (counts[ch][ce][p] >= per_plane || already_bad(ch, ce, p, bu)) continue;
          // Stops while there is still room for the terminator. The records added so far stay in
          // the list, but the final merge is not run.
          if (n + 1 >= kScanListWords) {
            DebugPrint("######### - Scan list full: per-plane fill stopped at %u records\n",
                       static_cast<unsigned>(n));
            return false;
          }
          // A new record marks exactly one plane bad: for plane 2 of four the mask is 1011.
          // Several planes of one location get separate records, which the closing merge joins.
          const DWORD mask = g.all_plane_mask & ~(1u << p);
          list[n++] = static_cast<DWORD>(bu) | mask << 16 | kScanAddedPerPlane | (ce & 7u) << 24 | ch << 29;
          list[n] = 0;
          if (fast) marked[(std::size_t{ch} * 8 + ce) * g.scan_range + bu] |= static_cast<BYTE>(1u << p);
          ++counts[ch][ce][p];
        }
      }
    }
  }
  MergeScanRecords(list);
  return true;
}

// Splits the scan list into defect vectors per channel and CE index, each in ascending block unit
// order. It appends, so the vectors must be empty beforehand; a second run would duplicate records
// and break the order needed by the walk in BuildSuperBlockBadInfo.
void BuildDefectRecords(BYTE port, const DWORD* list, _VectorInfo& store) {
  (void)port;
  const TableGeometry g = qx::CurrentTableGeometry();
  const std::size_t n = qx::ScanListLength(list);
  auto add = [&](DWORD r) {
    const unsigned ch = qx::ScanChannel(r);
    const unsigned ce = qx::ScanBank(r) + qx::ScanDie(r) * g.banks;
    // The last byte argument packs the channel into the top three bits and the CE index below:
    // channel 2, CE 3 gives 2 x 32 + 3 = 67.
    const MptDefRecord rec{qx::ScanBlockUnit(r), qx::ScanGid(r), static_cast<BYTE>(ch << 5 | ce), 0, 0};
    // Block units from die_units upwards go to the extension vectors, which BuildSuperBlockBadInfo
    // does not read.
    if (rec.wBlockUnit < g.die_units)
      store.aDefect[ch][ce].push_back(rec);
    else
      store.aDefectExt[ch][ce].push_back(rec);
  };
  // Records outside the geometry are left out before they index anything.
  std::vector<std::uint32_t> valid;
  valid.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const DWORD r = list[i];
    const unsigned ce = qx::ScanBank(r) + qx::ScanDie(r) * g.banks;
    if (qx::ScanChannel(r) >= g.channels || ce >= g.ce_count || qx::ScanBlockUnit(r) >= g.scan_range) {
      DebugPrint("######### - Scan record %08X outside the geometry, skipped\n", r);
      continue;
    }
    valid.push_back(static_cast<std::uint32_t>(i));
  }
  if (qx::StraightforwardTables()) {
    for (unsigned bu = 0; bu < g.scan_range; ++bu)
      for (std::uint32_t i : valid)
        if (qx::ScanBlockUnit(list[i]) == bu) add(list[i]);
    return;
  }
  // The stable sort keeps list order within a block unit, as the plain loop does.
  std::stable_sort(valid.begin(), valid.end(),
                   [list](std::uint32_t a, std::uint32_t b) { return qx::ScanBlockUnit(list[a]) < qx::ScanBlockUnit(list[b]); });
  for (std::uint32_t i : valid) add(list[i]);
}

// Appends one entry for each block unit that has a defect record; a block unit without one gets no
// entry. Entries come out in ascending block unit order.
void BuildSuperBlockBadInfo(_VectorInfo& store) {
  const TableGeometry g = qx::CurrentTableGeometry();
  SuperBlockBadInfo entry;
  // The entry is reused between block units, so states and counts are reset each time. All 8 x 8 x
  // 4 = 256 slots start good, including those outside the current geometry.
  auto start = [&](unsigned bu) {
    entry = SuperBlockBadInfo{};
    entry.wBlockUnit = static_cast<WORD>(bu);
    std::fill(&entry.aState[0][0][0], &entry.aState[0][0][0] + 256, BYTE{kSlotGood});
  };
  // Counts one bad plane per clear bit without looking at the slot's previous state, so the
  // records must already be merged by location or a plane would be counted twice.
  auto apply = [&](unsigned ch, unsigned ce, const MptDefRecord& rec) {
    for (unsigned p = 0; p < g.planes; ++p) {
      if (rec.bGid & (1u << p)) continue;
      entry.aState[ch][ce][p] = kSlotBad;
      ++entry.wBadCount;
      // In super die mode the total is also split by die: CE indexes below the bank count belong
      // to the first die. In other modes both partial counts stay 0.
      if (g.super_die) {
        if (ce < g.banks)
          ++entry.wBadCountL0;
        else
          ++entry.wBadCountL1;
      }
    }
  };
  if (qx::StraightforwardTables()) {
    for (unsigned bu = 0; bu < g.scan_range; ++bu) {
      start(bu);
      bool found = false;
      for (unsigned ch = 0; ch < g.channels; ++ch)
        for (unsigned ce = 0; ce < g.ce_count; ++ce)
          for (const auto& rec : store.aDefect[ch][ce])
            if (rec.wBlockUnit == bu) {
              found = true;
              apply(ch, ce, rec);
            }
      if (found) store.vSuperBlock.push_back(entry);
    }
  } else {
    // The defect vectors are ordered by block unit: walk them side by side.
    std::size_t cursor[8][8] = {};
    // Each round takes the smallest block unit under any cursor and consumes all its records. With
    // cursors at 5, 9 and 5, the first and third advance for unit 5, then unit 9 follows.
    for (;;) {
      // One more than the largest 16-bit block unit, so it can only remain when all vectors are
      // used up.
      unsigned next = 0x10000;
      for (unsigned ch = 0; ch < g.channels; ++ch)
        for (unsigned ce = 0; ce < g.ce_count; ++ce)
          if (cursor[ch][ce] < store.aDefect[ch][ce].size())
            next = std::min<unsigned>(next, store.aDefect[ch][ce][cursor[ch][ce]].wBlockUnit);
      if (next == 0x10000 || next >= g.scan_range) break;
      start(next);
      for (unsigned ch = 0; ch < g.channels; ++ch)
        for (unsigned ce = 0; ce < g.ce_count; ++ce) {
          auto& v = store.aDefect[ch][ce];
          while (cursor[ch][ce] < v.size() && v[cursor[ch][ce]].wBlockUnit == next) apply(ch, ce, v[cursor[ch][ce]++]);
        }
      store.vSuperBlock.push_back(entry);
    }
  }
  qx::SuperBlocksReordered(store);
}

namespace {

// Decides which slot states add to the bad counts. Moving a slot into or out of these four changes
// the totals at the next recount, so a new state has to be considered here.
bool CountsAsBad(BYTE state) { return state == 0 || state == 5 || state == 6 || state == 7; }

// Recomputes the counts from the slot states instead of adjusting them, so several edits to one
// slot cannot make them drift. Clearing bStale lets the next SetSlotState list the entry again.
void RecountEntry(SuperBlockBadInfo& e, const TableGeometry& g) {
  unsigned count = 0, l0 = 0, l1 = 0;
  for (unsigned ch = 0; ch < g.channels; ++ch)
    for (unsigned ce = 0; ce < g.ce_count; ++ce)
      for (unsigned p = 0; p < g.planes; ++p)
        if (CountsAsBad(e.aState[ch][ce][p])) {
          ++count;
          if (ce < g.bank_num)
            ++l0;
          else
            ++l1;
        }
  e.wBadCount = static_cast<WORD>(count);
  if (g.super_die) {
    e.wBadCountL0 = static_cast<WORD>(l0);
    e.wBadCountL1 = static_cast<WORD>(l1);
  }
  e.bStale = false;
}

}  // namespace

// Has to run after slot edits and before anything relies on the bad counts, such as sorting by
// them. The indexed path visits just the stale entries, while extension entries are recounted in
// full on either path.
void RecountSuperBlocks(_VectorInfo& store) {
  const TableGeometry g = qx::CurrentTableGeometry();
  if (qx::StraightforwardTables()) {
    for (auto& e : store.vSuperBlock) RecountEntry(e, g);
  } else {
    if (!qx::StaleListCurrent(store)) qx::RebuildStaleList(store);
    for (std::uint32_t pos : store.index.stale) {
      // Skips positions beyond the vector and entries that have been recounted already.
      if (pos >= store.vSuperBlock.size() || !store.vSuperBlock[pos].bStale) continue;
      auto& e = store.vSuperBlock[pos];
      const WORD before = e.wBadCount;
      RecountEntry(e, g);
      // Notes entries in front of watch_below whose bad count fell. This happens on the indexed
      // path only; the plain path leaves watch_hits untouched.
      if (e.wBadCount < before && pos < store.index.watch_below) ++store.index.watch_hits;
    }
    store.index.stale.clear();
  }
  for (auto& e : store.vSuperBlockExt) RecountEntry(e, g);
}

// Changes a slot by block unit number. A block unit without a super block entry is silently
// ignored, and the counts wait for the next recount.
void SetPlaneState(BYTE channel, BYTE ce, BYTE plane, WORD block_unit, BYTE state, _VectorInfo& store) {
  const int pos = qx::SuperBlockPosition(store, block_unit);
  if (pos < 0) return;
  qx::SetSlotState(store, store.vSuperBlock[pos], channel, ce, plane, state);
}

// Returns the replacement recorded for a bad plane, or 0 when there is no record or an index is
// out of range.
WORD FindRemapGoodBlock(BYTE channel, BYTE ce, BYTE plane, WORD block_unit, const _VectorInfo& store) {
  if (channel >= 8 || ce >= 8 || plane >= 4) return 0;
  for (const auto& r : store.aRemap[channel][ce][plane])
    if (r.wDefectBlock == block_unit && r.bPlane == plane) return r.wGoodBlock;
  return 0;
}

WORD FindVirtualRemapGoodBlock(BYTE channel, BYTE ce, WORD plane_block, const _VectorInfo& store) {
  if (channel >= 8 || ce >= 8) return 0;
  for (const auto& r : store.aVirtRemap[channel][ce])
    if (r.wDefectBlock == plane_block) return r.wGoodBlock;
  return 0;
}

// Looks at the original defect records, not the slot states, so the answer stays the same after a
// slot has been remapped or otherwise changed.
bool IsPlaneInDefectSet(BYTE channel, BYTE ce, BYTE plane, WORD block_unit, const _VectorInfo& store) {
  if (channel >= 8 || ce >= 8 || plane >= 4) return false;
  for (const auto& r : store.aDefect[channel][ce])
    if (r.wBlockUnit == block_unit && (r.bGid & (1u << plane)) == 0) return true;
  return false;
}

// Removes the first matching record and returns at once, as the erase invalidates the iterator.
// The slot state is not touched, so the caller has to set it separately.
bool RemoveRemapRecord(BYTE channel, BYTE ce, BYTE plane, WORD block_unit, _VectorInfo& store) {
  if (channel >= 8 || ce >= 8 || plane >= 4) return false;
  auto& v = store.aRemap[channel][ce][plane];
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it->wDefectBlock == block_unit && it->bPlane == plane) {
      v.erase(it);
      return true;
    }
  return false;
}

bool RemoveVirtualRemapRecord(BYTE channel, BYTE ce, BYTE plane, WORD block_unit, _VectorInfo& store) {
  if (channel >= 8 || ce >= 8) return false;
  const unsigned planes = qx::CurrentTableGeometry().planes;
  // Virtual remaps are keyed by plane block, not block unit: unit 10, plane 2 with four planes is
  // 10 x 4 + 2 = 42.
  const WORD plane_block = static_cast<WORD>(block_unit * planes + plane);
  auto& v = store.aVirtRemap[channel][ce];
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it->wDefectBlock == plane_block) {
      v.erase(it);
      return true;
    }
  return false;
}

// Only the value 1 sorts ascending; anything else puts the worst entries first. Entries with equal
// counts keep their order, so an earlier sort by block unit still decides ties. Stale counts would
// give a wrong order.
void SortSuperBlocksByBadCount(_VectorInfo& store, BYTE ascending) {
  auto& v = store.vSuperBlock;
  if (ascending == 1)
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.wBadCount < b.wBadCount; });
  else
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.wBadCount > b.wBadCount; });
  qx::SuperBlocksReordered(store);
}

void SortSuperBlocksByBlockUnit(_VectorInfo& store) {
  auto& v = store.vSuperBlock;
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.wBlockUnit < b.wBlockUnit; });
  qx::SuperBlocksReordered(store);
}

namespace {
void SortByDefectBlock(std::vector<RmpRecord>& v) {
  std::stable_sort(v.begin(), v.end(), [](const RmpRecord& a, const RmpRecord& b) { return a.wDefectBlock < b.wDefectBlock; });
}
}  // namespace

void SortRemapRecords(_VectorInfo& store) {
  for (auto& a : store.aRemap)
    for (auto& b : a)
      for (auto& v : b) SortByDefectBlock(v);
}

void SortVirtualRemapRecords(_VectorInfo& store) {
  for (auto& a : store.aVirtRemap)
    for (auto& v : a) SortByDefectBlock(v);
}

void SortReserveRecords(_VectorInfo& store) {
  for (auto& a : store.aReserve)
    for (auto& b : a)
      for (auto& v : b) SortByDefectBlock(v);
}

// Empties the store before a new build. Clearing a vector normally keeps its memory, so a refill
// could reach the same address and size; resetting the index prevents old positions from being
// accepted for the new entries.
void ClearVectorInfo(_VectorInfo& store) {
  for (auto& a : store.aDefect)
    for (auto& v : a) v.clear();
  for (auto& a : store.aDefectExt)
    for (auto& v : a) v.clear();
  store.vSuperBlock.clear();
  store.vSuperBlockExt.clear();
  for (auto& a : store.aRemap)
    for (auto& b : a)
      for (auto& v : b) v.clear();
  for (auto& a : store.aVirtRemap)
    for (auto& v : a) v.clear();
  for (auto& a : store.aReserve)
    for (auto& b : a)
      for (auto& v : b) v.clear();
  store.index = VectorInfoIndex{};
}
