/*
 * Picks good blocks to stand in for bad ones and keeps the resulting pairs in the store. Each
 * picking pass walks the super block list, filters the bad slots, looks for a donor on the same
 * channel and CE, and claims a place in the hash counters before recording the pair. Slot states
 * are the shared memory between passes: a donor leaves the good state, which keeps it from being
 * handed out again. The undo pass releases donors of super blocks that stayed bad, and the reserve
 * pass takes the good slots still left in such super blocks.
 */
#include "qxlib/tables/remap_select.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"

using qx::TableGeometry;

namespace {

bool Good(const SuperBlockBadInfo& e, unsigned ch, unsigned ce, unsigned p) { return e.aState[ch][ce][p] == kSlotGood; }

// Normal-remap donor search of one pass. Slots only leave the good state while a pass runs, so
// for each slot the highest good position is found once and then only moves down.
class RemapDonorSearch {
 public:
  // One cursor for each of 8 channels x 8 CEs x 4 planes x 3 sides. INT_MIN marks a cursor not yet
  // started, which differs from -1 for a search that is exhausted.
  explicit RemapDonorSearch(_VectorInfo& store) : store_(store), top_(256 * 3, INT_MIN) {}

  // side: 0 any, 1 donors above the boundary, 2 donors below it.
  WORD Find(unsigned ch, unsigned ce, unsigned p, WORD defect_bu, int side) {
    const auto& list = store_.vSuperBlock;
    const int own = qx::SuperBlockPosition(store_, defect_bu);
    int& top = top_[((ch * 8 + ce) * 4 + p) * 3 + side];
    if (top == INT_MIN) top = static_cast<int>(list.size()) - 1;
    while (top >= 0 && !Valid(list[top], ch, ce, p, side)) --top;
    // A donor must stand later in the list than its defect. The cursor stays on the returned
    // entry: once the caller marks it as donor the next call moves past it, and if the hash
    // refused the pair it is offered again.
    if (top >= 0 && top > own) return list[top].wBlockUnit;
    return 0;
  }

 private:
  // Block units 0 and 1 are excluded, which also frees 0 to mean "no donor". The boundary unit
  // itself belongs to neither side.
  bool Valid(const SuperBlockBadInfo& e, unsigned ch, unsigned ce, unsigned p, int side) const {
    if (!Good(e, ch, ce, p) || e.wBlockUnit <= 1) return false;
    if (side == 1) return e.wBlockUnit > store_.wBoundaryBU;
    if (side == 2) return e.wBlockUnit < store_.wBoundaryBU;
    return true;
  }
  _VectorInfo& store_;
  std::vector<int> top_;
};

// Donor search of the partial pass: the first good slot below the boundary whose super block
// stays under the threshold. Positions only become unusable while the pass runs, unless a
// recount lowers a count there; then the search starts over.
class PartialDonorSearch {
 public:
  // Registers the positions below the boundary with the store's index, so that changes there show
  // up in watch_hits. A negative boundary position watches nothing.
  PartialDonorSearch(_VectorInfo& store, int bound_pos) : store_(store), bound_pos_(bound_pos), next_(256, 0) {
    store_.index.watch_below = bound_pos < 0 ? 0 : static_cast<std::size_t>(bound_pos);
    hits_ = store_.index.watch_hits;
  }
  // Ends the watch, so recounts of later passes are not tracked on behalf of this search.
  ~PartialDonorSearch() { store_.index.watch_below = 0; }

  WORD Find(unsigned ch, unsigned ce, unsigned p) {
    // A changed hit counter means that an entry already passed over may qualify again, so the
    // cursors of all slots return to the start.
    if (store_.index.watch_hits != hits_) {
      std::fill(next_.begin(), next_.end(), 0);
      hits_ = store_.index.watch_hits;
    }
    const auto& list = store_.vSuperBlock;
    const int end = bound_pos_ < 0 ? static_cast<int>(list.size()) : bound_pos_;
    const WORD threshold = AP_INIState.RmpPartialTHR;
    int& pos = next_[(ch * 8 + ce) * 4 + p];
    while (pos < end) {
      const auto& e = list[pos];
      // The comparison is strict so that a donor can lose one more plane without exceeding the
      // threshold: with a threshold of 4, a super block with 3 bad planes is accepted and one with
      // 4 is not.
      if (Good(e, ch, ce, p) && e.wBadCount < threshold && e.wBlockUnit > 1) return e.wBlockUnit;
      ++pos;
    }
    return 0;
  }

 private:
  _VectorInfo& store_;
  int bound_pos_;
  std::vector<int> next_;
  unsigned hits_ = 0;
};

// Virtual-remap donor search: per channel and CE, the highest usable position. An entry that is
// unusable for a channel and CE (no bad count, a virtually remapped plane there, no good plane
// there, below the bound) stays so for the rest of the pass, so it is linked past for good.
class VirtualDonorSearch {
 public:
  // One link list for each of 8 channels x 8 CEs, filled on first use. An entry that points to
  // itself is still a possible donor; any other leads towards a lower position.
  VirtualDonorSearch(_VectorInfo& store, WORD lower_bound, unsigned planes)
      : store_(store), lower_bound_(lower_bound), planes_(planes), link_(64) {}

  WORD Find(unsigned ch, unsigned ce, BYTE& plane, WORD defect_bu) {
    const auto& list = store_.vSuperBlock;
    auto& link = link_[ch * 8 + ce];
    if (link.empty()) {
      link.resize(list.size());
      for (std::size_t i = 0; i < link.size(); ++i) link[i] = static_cast<int>(i);
    }
    int q = Root(link, static_cast<int>(list.size()) - 1);
    while (q >= 0) {
      const auto& e = list[q];
      // The defect's own super block is passed over for this call only. It is not unlinked,
      // because it may still serve a defect elsewhere.
      if (e.wBlockUnit == defect_bu) {
        q = Root(link, q - 1);
        continue;
      }
      int good = -1;
      // A super block without a bad count is not used as donor, so virtual remapping leaves
      // untouched super blocks whole.
      bool usable = e.wBadCount != 0 && e.wBlockUnit >= lower_bound_;
      for (unsigned p = 0; usable && p < planes_; ++p)
        if (e.aState[ch][ce][p] == kSlotVirtRemapped) usable = false;
      for (unsigned p = 0; usable && p < planes_ && good < 0; ++p)
        if (Good(e, ch, ce, p)) good = static_cast<int>(p);
      if (usable && good >= 0) {
        plane = static_cast<BYTE>(good);
        return e.wBlockUnit;
      }
      link[q] = q - 1;
      q = Root(link, q - 1);
    }
    return 0;
  }

 private:
  // Follows the links to the next possible position and then points each visited entry straight at
  // it, which keeps later walks short. With 7 -> 6 -> 5 and 5 pointing to itself, the result is 5
  // and both 7 and 6 then lead to 5. A result of -1 means that nothing is left.
  static int Root(std::vector<int>& link, int q) {
    if (q < 0) return -1;
    int r = q;
    while (r >= 0 && link[r] != r) r = link[r];
    while (q >= 0 && link[q] != q) {
      const int next = link[q];
      link[q] = r;
      q = next;
    }
    return r;
  }
  _VectorInfo& store_;
  WORD lower_bound_;
  unsigned planes_;
  std::vector<std::vector<int>> link_;
};

}  // namespace

// Finds the highest number of defects in any single plane of a channel and CE. PickRemapBlocks
// uses it to decide where to stop, and the capacity check uses it for the SLC area.
WORD GetMaxBadPerPlane(_VectorInfo& store) {
  const TableGeometry g = qx::CurrentTableGeometry();
  unsigned best = 0, bc = 0, bb = 0, bp = 0;
  for (unsigned ch = 0; ch < g.channels; ++ch)
    for (unsigned ce = 0; ce < g.ce_count; ++ce) {
      unsigned count[4] = {};
      for (const auto& r : store.aDefect[ch][ce])
        for (unsigned p = 0; p < g.planes; ++p)
          if ((r.bGid & (1u << p)) == 0) ++count[p];
      for (unsigned p = 0; p < g.planes; ++p)
        if (count[p] > best) {
          best = count[p];
          bc = ch;
          bb = ce;
          bp = p;
        }
    }
  DebugPrintToLog(store.pLog, "MAX Bad C:%d B:%d PL:%d Plane Count = %d\n", bc, bb, bp, best);
  return static_cast<WORD>(best);
}

// Like GetMaxBadPerPlane, but adds up the planes of a CE, since a virtual donor may come from
// another plane.
WORD GetMaxBadPerBank(_VectorInfo& store) {
  const TableGeometry g = qx::CurrentTableGeometry();
  unsigned best = 0, bc = 0, bb = 0;
  for (unsigned ch = 0; ch < g.channels; ++ch)
    for (unsigned ce = 0; ce < g.ce_count; ++ce) {
      unsigned count = 0;
      for (const auto& r : store.aDefect[ch][ce])
        for (unsigned p = 0; p < g.planes; ++p)
          if ((r.bGid & (1u << p)) == 0) ++count;
      if (count > best) {
        best = count;
        bc = ch;
        bb = ce;
      }
    }
  DebugPrintToLog(store.pLog, "MAX Bad C:%d B:%d Count = %d\n", bc, bb, best);
  return static_cast<WORD>(best);
}

// Policy 2 accepts a super block with at least one plane left: with 4 dies and 2 planes, 7 bad
// planes qualify and 8 do not. Policy 1 accepts only those above the partial threshold, and other
// values set no limit.
bool IsPartialPolicyCandidate(WORD bad_count) {
  switch (AP_INIState.PartialRemapPolicy) {
    case 2: return bad_count < unsigned{AP_INIState.bDieNumCount} * AP_FlashSet.ucPlanes;
    case 1: return bad_count > AP_INIState.RmpPartialTHR;
    default: return true;
  }
}

namespace {

// Block units 0 and 1 hold the loader blocks: remap there only above both of them.
bool LoaderAreaCandidate(BYTE state, WORD block_unit, _VectorInfo& store, BYTE plane) {
  // Compared as plane blocks: unit 1, plane 1 with two planes is block 3, which qualifies if the
  // loader blocks are 1 and 2 but not if one of them is 3.
  const unsigned plane_block = unsigned{block_unit} * AP_FlashSet.ucPlanes + plane;
  if (state != kSlotBad || plane_block <= store.bLdrBlockNo[0] || plane_block <= store.bLdrBlockNo[1]) return false;
  DebugPrint("Skip Ldr Block=%d,%d but remap block:%d\n", store.bLdrBlockNo[0], store.bLdrBlockNo[1], plane_block);
  return true;
}

}  // namespace

// Decides whether a bad slot may be remapped. The threshold is a block unit number, not a bad
// count: only units above it qualify where it applies.
bool IsRemapCandidate(BYTE state, WORD block_unit, WORD bad_count, WORD threshold, _VectorInfo& store, BYTE plane) {
  const WORD filter = AP_INIState.RemapFilter;
  // Must be tested first, because 3 also satisfies both single-bit tests below. With a threshold
  // of 0 this filter accepts nothing.
  if (filter == 3)
    return state == kSlotBad && block_unit > 0 && threshold > 0 && block_unit > threshold &&
           IsPartialPolicyCandidate(bad_count);
  if ((filter & 1) && bad_count > 0) return state == kSlotBad && IsPartialPolicyCandidate(bad_count);
  if ((filter & 2) && threshold > 0) return block_unit > 0 && state == kSlotBad && block_unit > threshold;
  if (filter & 2) return block_unit > 0 && state == kSlotBad && IsPartialPolicyCandidate(bad_count);
  // Reached when no filter rule applied: a bad slot qualifies from unit 2 upwards, while units 0
  // and 1 go through the loader block rule.
  if (block_unit >= 2) return state == kSlotBad;
  return LoaderAreaCandidate(state, block_unit, store, plane);
}

bool IsVirtualRemapCandidate(BYTE state, WORD block_unit, WORD bad_count, WORD threshold, _VectorInfo& store,
                             BYTE plane) {
  (void)bad_count;
  if ((AP_INIState.RemapFilter & 2) && threshold > 0)
    return block_unit > 0 && state == kSlotBad && block_unit > threshold;
  if (block_unit < 2) return LoaderAreaCandidate(state, block_unit, store, plane);
  // A slot that already serves as donor of a normal remap can be virtually remapped too. The
  // filter branch above accepts bad slots only.
  return state == kSlotBad || state == kSlotRemapDonor;
}

// Scans from the end and gives up on reaching the defect itself, so a donor has to stand behind it
// in the list. The range check guards the fixed state array.
WORD FindRemapDonor(BYTE channel, BYTE ce, BYTE plane, WORD defect_bu, _VectorInfo& store) {
  if (channel >= 8 || ce >= 8 || plane >= 4) return 0;
  const auto& list = store.vSuperBlock;
  for (std::size_t i = list.size(); i-- > 0;) {
    if (list[i].wBlockUnit == defect_bu) return 0;
    if (Good(list[i], channel, ce, plane) && list[i].wBlockUnit > 1) return list[i].wBlockUnit;
  }
  return 0;
}

WORD FindRemapDonorBySide(BYTE channel, BYTE ce, BYTE plane, WORD defect_bu, _VectorInfo& store) {
  if (channel >= 8 || ce >= 8 || plane >= 4) return 0;
  const auto& list = store.vSuperBlock;
  const WORD bound = store.wBoundaryBU;
  for (std::size_t i = list.size(); i-- > 0;) {
    const WORD bu = list[i].wBlockUnit;
    if (bu == defect_bu) return 0;
    // Keeps both blocks of a pair on the same side of the boundary. A defect on the boundary unit
    // counts as above it, but that unit is not taken as donor.
    const bool side = defect_bu >= bound ? bu > bound : bu < bound;
    if (Good(list[i], channel, ce, plane) && bu > 1 && side) return bu;
  }
  return 0;
}

// Scans forward from the start and stops at the boundary. The defect need not be compared, because
// the partial pass handles defects at or behind the boundary only.
WORD FindRemapDonorPartial(BYTE channel, BYTE ce, BYTE plane, WORD defect_bu, WORD bound, _VectorInfo& store) {
  (void)defect_bu;
  if (channel >= 8 || ce >= 8 || plane >= 4) return 0;
  for (const auto& e : store.vSuperBlock) {
    if (e.wBlockUnit == bound) break;
    if (Good(e, channel, ce, plane) && e.wBadCount < AP_INIState.RmpPartialTHR && e.wBlockUnit > 1)
      return e.wBlockUnit;
  }
  return 0;
}

// Unlike the normal search it steps over the defect's own super block and goes on, so a donor may
// lie on either side of it. The plane is an output and is written only when a donor is found.
WORD FindVirtualRemapDonor(BYTE channel, BYTE ce, BYTE& plane, WORD defect_bu, _VectorInfo& store,
                           WORD lower_bound) {
  if (channel >= 8 || ce >= 8) return 0;
  const unsigned planes = qx::CurrentTableGeometry().planes;
  const auto& list = store.vSuperBlock;
  for (std::size_t i = list.size(); i-- > 0;) {
    const auto& e = list[i];
    if (e.wBlockUnit == defect_bu || e.wBadCount == 0) continue;
    bool excluded = e.wBlockUnit < lower_bound;
    for (unsigned p = 0; p < planes; ++p)
      if (e.aState[channel][ce][p] == kSlotVirtRemapped) excluded = true;
    if (excluded) continue;
    for (unsigned p = 0; p < planes; ++p)
      if (Good(e, channel, ce, p)) {
        plane = static_cast<BYTE>(p);
        return e.wBlockUnit;
      }
  }
  return 0;
}

// Counts one entry into a hash table whose buckets hold four entries, and returns false when there
// is no room. The counter array needs 4096 bytes, as the second index uses 12 bits. Entries
// without a defect block take no place.
bool ReserveRemapHashSlot(BYTE channel, BYTE ce, BYTE plane, WORD block_unit, BYTE* counters) {
  if (block_unit == 0xFFFF) return true;
  const TableGeometry g = qx::CurrentTableGeometry();
  const unsigned bank_index = ce % g.banks;
  const DWORD chip = bank_index < 4 ? AP_INIState.FwBankSet[bank_index] : bank_index;
  DWORD block = DWORD{block_unit} * g.planes + plane;
  DWORD die = 0;
  // With super dies the second die is recognised by the unit number, so callers must have added
  // the offset. Otherwise the CE position tells the die and the offset is added here.
  if (g.super_die) {
    die = block_unit > g.l1_offset ? 1 : 0;
  } else if (g.l1_offset > 0 && ce >= g.banks) {
    block += g.l1_offset * g.planes;
    die = 1;
  }
  // The block fills the low 16 bits, followed by channel from bit 16, chip from bit 19 and die
  // from bit 23.
  const DWORD key = (block | DWORD{channel} << 16 | chip << 19 | die << 23) & 0x1FFFFFF;
  // Folds the upper 12 bits onto the lower 12: block 0x123 on channel 1, chip 0 and die 0 gives
  // key 0x10123 and 0x10 ^ 0x123 = 0x133.
  const DWORD x = ((key & 0xFFF000) >> 12) ^ (key & 0xFFF);
  BYTE& first = counters[x & 0x7FF];
  if (first < 4) {
    ++first;
    return true;
  }
  // The second bucket differs from the first only when bit 11 is set: 0x933 tries 0x133 and then
  // 0x933, while 0x133 meets the same full bucket again.
  BYTE& second = counters[x & 0xFFF];
  if (second < 4) {
    ++second;
    return true;
  }
  // Counting on past four shows in the log how far the bucket is overfilled.
  if (second < 0xFF) ++second;
  DebugPrint("=====================================================\n");
  DebugPrint("Fail: CH=%x, CE=%x, DIE=%x, BLK=%2x, Entry=%4d (%d) \n", channel, chip, die, block, x & 0xFFF, second);
  return false;
}

// Normal pass: pairs bad slots with good slots of the same channel, CE and plane. A slot without a
// donor stays bad and can be taken up by a later pass.
void PickRemapBlocks(_VectorInfo& store, BYTE* counters) {
  const TableGeometry g = qx::CurrentTableGeometry();
  store.wMaxBadPerPlane = GetMaxBadPerPlane(store);
  const bool by_side = (AP_INIState.MptFunBitMap & 1) != 0;
  const bool straightforward = qx::StraightforwardTables();
  RemapDonorSearch search(store);
  auto& list = store.vSuperBlock;
  // Leaves the tail of the list to supply donors: 50 super blocks with 12 defects in the worst
  // plane stop after 38. The limit applies only while partial tables are off.
  const long stop_after = static_cast<long>(list.size()) - store.wMaxBadPerPlane;
  long processed = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    SuperBlockBadInfo& e = list[i];
    for (unsigned ch = 0; ch < g.channels; ++ch)
      for (unsigned ce = 0; ce < g.ce_count; ++ce)
        for (unsigned p = 0; p < g.planes; ++p) {
          if (!IsRemapCandidate(e.aState[ch][ce][p], e.wBlockUnit, e.wBadCount, AP_INIState.RemapThreshold, store,
                                static_cast<BYTE>(p)))
            continue;
          WORD donor = 0;
          if (straightforward) {
            donor = by_side ? FindRemapDonorBySide(ch, ce, p, e.wBlockUnit, store)
                            : FindRemapDonor(ch, ce, p, e.wBlockUnit, store);
          } else {
            const int side = !by_side ? 0 : (e.wBlockUnit >= store.wBoundaryBU ? 1 : 2);
            donor = search.Find(ch, ce, p, e.wBlockUnit, side);
          }
          if (donor == 0) continue;
          // The offset goes into the hash key only; the record keeps the plain unit, with channel
          // and CE packed in one byte. Channel 2 and CE 3 give 0x43.
          WORD hash_bu = e.wBlockUnit;
          if (g.super_die && ce >= g.bank_num) hash_bu = static_cast<WORD>(hash_bu + g.l1_offset);
          if (ReserveRemapHashSlot(ch, ce, p, hash_bu, counters)) {
            store.aRemap[ch][ce][p].push_back(RmpRecord{donor, e.wBlockUnit, static_cast<BYTE>(ch << 5 | ce), static_cast<BYTE>(p)});
            // Both ends of the pair must change state together, or the donor would be found again
            // for the next defect.
            qx::SetSlotState(store, e, ch, ce, p, kSlotRemapped);
            SetPlaneState(ch, ce, p, donor, kSlotRemapDonor, store);
          } else {
            // The donor keeps its good state here and remains available to other defects.
            qx::SetSlotState(store, e, ch, ce, p, kSlotHashFull);
          }
        }
    ++processed;
    if (AP_INIState.EnPartialTbl == 0 && processed == stop_after) break;
  }
}

// Repairs super blocks above the partial threshold with good planes taken from those in front of
// the first such super block. These donors are already partly bad or can afford the loss, so no
// further whole super block has to be given up.
void PickRemapBlocksPartial(_VectorInfo& store, BYTE* counters) {
  const TableGeometry g = qx::CurrentTableGeometry();
  const WORD threshold = AP_INIState.RmpPartialTHR;
  auto& list = store.vSuperBlock;
  int bound_pos = -1;
  WORD boundary = 0;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].wBadCount > threshold) {
      bound_pos = static_cast<int>(i);
      boundary = list[i].wBlockUnit;
      break;
    }
  DebugPrint("Boundary BU:0x%04X\n", boundary);
  if (bound_pos < 0) return;  // no super block above the threshold: nothing to repair
  const bool straightforward = qx::StraightforwardTables();
  PartialDonorSearch search(store, bound_pos);
  for (std::size_t i = 0; i < list.size(); ++i) {
    SuperBlockBadInfo& e = list[i];
    // Tested once on entering a super block; the remaining slots are still tried after its count
    // has dropped to the threshold.
    if (e.wBadCount <= threshold) continue;
    for (unsigned ch = 0; ch < g.channels; ++ch)
      for (unsigned ce = 0; ce < g.ce_count; ++ce)
        for (unsigned p = 0; p < g.planes; ++p) {
          if (!IsRemapCandidate(e.aState[ch][ce][p], e.wBlockUnit, e.wBadCount, AP_INIState.RemapThreshold, store,
                                static_cast<BYTE>(p)))
            continue;
          const WORD donor = straightforward ? FindRemapDonorPartial(ch, ce, p, e.wBlockUnit, boundary, store)
                                             : search.Find(ch, ce, p);
          if (donor == 0) continue;
          if (ReserveRemapHashSlot(ch, ce, p, e.wBlockUnit, counters)) {
            store.aRemap[ch][ce][p].push_back(RmpRecord{donor, e.wBlockUnit, static_cast<BYTE>(ch << 5 | ce), static_cast<BYTE>(p)});
            qx::SetSlotState(store, e, ch, ce, p, kSlotRemapped);
            SetPlaneState(ch, ce, p, donor, kSlotRemapDonor, store);
          } else {
            qx::SetSlotState(store, e, ch, ce, p, kSlotHashFull);
          }
          // Donor choice and candidate policy both depend on the bad counts, so these must be
          // current before the next slot is looked at.
          RecountSuperBlocks(store);
        }
  }
}

// Virtual pass: the donor may lie in another plane of the same channel and CE, so both ends are
// recorded as plane blocks. It considers units above the lower bound only.
void PickVirtualRemapBlocks(_VectorInfo& store, BYTE* counters, WORD lower_bound) {
  const TableGeometry g = qx::CurrentTableGeometry();
  auto& list = store.vSuperBlock;
  const long total = static_cast<long>(list.size()) * g.planes;
  const WORD max_bad = GetMaxBadPerBank(store);
  // Super blocks worth processing, rounded up: 50 entries with four planes and 30 bad planes in
  // the worst CE give 170 / 4, so 43. Entries skipped by the lower bound do not use up this
  // number.
  const WORD limit = static_cast<WORD>(static_cast<long>(std::ceil(static_cast<double>(total - max_bad) / g.planes)));
  DebugPrint("VIR MAX BAD = %d, TOTAL BLK=%ld, MAX RMP=%d\r", max_bad, total, limit);
  const bool straightforward = qx::StraightforwardTables();
  VirtualDonorSearch search(store, lower_bound, g.planes);
  unsigned processed = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    SuperBlockBadInfo& e = list[i];
    if (e.wBlockUnit <= lower_bound) continue;
    for (unsigned ch = 0; ch < g.channels; ++ch)
      for (unsigned ce = 0; ce < g.ce_count; ++ce)
        for (unsigned p = 0; p < g.planes; ++p) {
          // Kept in a copy, because the new state chosen below depends on what the slot was
          // before.
          const BYTE state = e.aState[ch][ce][p];
          if (!IsVirtualRemapCandidate(state, e.wBlockUnit, e.wBadCount, AP_INIState.VirtRemapThreshold, store,
                                       static_cast<BYTE>(p)))
            continue;
          BYTE donor_plane = 0;
          const WORD donor = straightforward
                                 ? FindVirtualRemapDonor(ch, ce, donor_plane, e.wBlockUnit, store, lower_bound)
                                 : search.Find(ch, ce, donor_plane, e.wBlockUnit);
          if (donor == 0) continue;
          WORD hash_bu = e.wBlockUnit;
          if (g.super_die && ce >= g.banks) hash_bu = static_cast<WORD>(hash_bu + g.l1_offset);
          if (ReserveRemapHashSlot(ch, ce, p, hash_bu, counters)) {
            // With four planes, donor unit 20 and plane 1 are stored as 20 x 4 + 1 = 81.
            store.aVirtRemap[ch][ce].push_back(RmpRecord{static_cast<WORD>(donor * g.planes + donor_plane),
                                                         static_cast<WORD>(e.wBlockUnit * g.planes + p),
                                                         static_cast<BYTE>(ch << 5 | ce), static_cast<BYTE>(p)});
            qx::SetSlotState(store, e, ch, ce, p, state == kSlotRemapDonor ? kSlotDonorVirtRemapped : kSlotVirtRemapped);
            SetPlaneState(ch, ce, donor_plane, donor, kSlotVirtDonor, store);
            RecountSuperBlocks(store);
          } else {
            qx::SetSlotState(store, e, ch, ce, p, kSlotHashFull);
          }
        }
    ++processed;
    if (processed == limit) break;
  }
}

// Takes back the remaps of super blocks that are still above the threshold, where they did not
// help, and returns their donors to the good state.
void UndoRemapInBadSuperBlocks(_VectorInfo& store) {
  const TableGeometry g = qx::CurrentTableGeometry();
  const WORD threshold = AP_INIState.EnPartialTbl ? AP_INIState.RmpPartialTHR : 0;
  auto& list = store.vSuperBlock;
  for (std::size_t i = 0; i < list.size(); ++i) {
    SuperBlockBadInfo& e = list[i];
    if (e.wBadCount <= threshold) continue;
    for (unsigned ch = 0; ch < g.channels; ++ch)
      for (unsigned ce = 0; ce < g.ce_count; ++ce)
        for (unsigned p = 0; p < g.planes; ++p) {
          const BYTE state = e.aState[ch][ce][p];
          if (state == kSlotRemapped) {
            // The record is the link to the donor, so the donor must be looked up before the
            // record is removed. If none is found the slot is left as it is.
            const WORD good = FindRemapGoodBlock(ch, ce, p, e.wBlockUnit, store);
            if (good == 0) continue;
            RemoveRemapRecord(ch, ce, p, e.wBlockUnit, store);
            qx::SetSlotState(store, e, ch, ce, p, kSlotBad);
            SetPlaneState(ch, ce, p, good, kSlotGood, store);
            RecountSuperBlocks(store);
          } else if (state == kSlotVirtRemapped || state == kSlotDonorVirtRemapped) {
            const WORD good = FindVirtualRemapGoodBlock(ch, ce, static_cast<WORD>(e.wBlockUnit * g.planes + p), store);
            if (good == 0) continue;
            RemoveVirtualRemapRecord(ch, ce, p, e.wBlockUnit, store);
            qx::SetSlotState(store, e, ch, ce, p, kSlotBad);
            // Splits the plane block again: 81 with four planes is unit 20, plane 1.
            SetPlaneState(ch, ce, static_cast<BYTE>(good % g.planes), static_cast<WORD>(good / g.planes), kSlotGood, store);
            RecountSuperBlocks(store);
          }
        }
  }
}

// Sets aside the good planes of super blocks that remain bad, using records with 0xFFFF in place
// of a defect. It belongs after the picking passes, since a reserved slot is no longer good and
// cannot become a donor.
void ReserveGoodPlanesOfBadSuperBlocks(_VectorInfo& store) {
  const TableGeometry g = qx::CurrentTableGeometry();
  const WORD threshold = AP_INIState.EnPartialTbl == 1 ? AP_INIState.RmpPartialTHR : 0;
  auto& list = store.vSuperBlock;
  for (std::size_t i = 0; i < list.size(); ++i) {
    SuperBlockBadInfo& e = list[i];
    if (e.wBadCount <= threshold) continue;
    for (unsigned ch = 0; ch < g.channels; ++ch)
      for (unsigned ce = 0; ce < g.ce_count; ++ce)
        for (unsigned p = 0; p < g.planes; ++p) {
          if (!Good(e, ch, ce, p)) continue;
          store.aReserve[ch][ce][p].push_back(RmpRecord{e.wBlockUnit, 0xFFFF, static_cast<BYTE>(ch << 5 | ce), static_cast<BYTE>(p)});
          qx::SetSlotState(store, e, ch, ce, p, kSlotReserve);
          RecountSuperBlocks(store);
        }
  }
}

// Reserves a complete block unit, with each channel, CE and plane, for later use. The search runs
// downwards from the last unit to unit 3, and if none is free the stored unit number is not
// written.
void PickLaterReserveBlocks(_VectorInfo& store) {
  const TableGeometry g = qx::CurrentTableGeometry();
  const unsigned target = 1;
  // The pool ratio setting is shown as it stands; the build always picks one block unit.
  DebugPrint("fRmpPoolRatio=%f wTargetCnt=%d, wStartBU=%d\n", static_cast<double>(AP_INIState.RmpPoolRatio), target,
             static_cast<int>(g.die_units) - 1);
  unsigned count = 0;
  for (int bu = static_cast<int>(g.die_units) - 1; bu >= 3; --bu) {
    if (count == target) {
      DebugPrint("JUMP EXIT. wCount=%d, wTargetCnt=%d\n", count, target);
      break;
    }
    // A unit found in the super block list is passed over: with 1000 die units and 999 and 998
    // listed, unit 997 is taken.
    if (qx::SuperBlockPosition(store, static_cast<unsigned>(bu)) >= 0) continue;
    for (unsigned ch = 0; ch < g.channels; ++ch)
      for (unsigned ce = 0; ce < g.ce_count; ++ce)
        for (unsigned p = 0; p < g.planes; ++p)
          store.aReserve[ch][ce][p].push_back(RmpRecord{static_cast<WORD>(bu), 0xFFFF, static_cast<BYTE>(ch << 5 | ce), static_cast<BYTE>(p)});
    DebugPrint("Pick BU:0x%04X as Later Reserve BU\n", bu);
    store.aLaterReserveBU[count] = static_cast<WORD>(bu);
    ++count;
  }
}

// Marks each super block that has a virtually remapped plane with one bit, then logs the marked
// units and the raw map. Records added afterwards are not reflected until it runs again.
void BuildVirtualPlaneMap(_VectorInfo& store) {
  const TableGeometry g = qx::CurrentTableGeometry();
  std::fill(std::begin(store.aVirtualBuMap), std::end(store.aVirtualBuMap), BYTE{0});
  for (const auto& row : store.aVirtRemap)
    for (const auto& v : row)
      for (const auto& r : v) {
        // Dividing by the plane count turns a plane block into its unit: block 83 with four planes
        // is unit 20, which is bit 4 of byte 2.
        const unsigned bu = r.wDefectBlock / g.planes;
        if (bu / 8 < sizeof(store.aVirtualBuMap)) store.aVirtualBuMap[bu / 8] |= static_cast<BYTE>(1u << (bu % 8));
      }
  const unsigned map_bytes = std::min<unsigned>(g.die_units / 8, sizeof(store.aVirtualBuMap));
  DebugPrintToLog(store.pLog, "===Virtual Info===\n");
  for (unsigned bu = 0; bu < map_bytes * 8; ++bu)
    if (store.aVirtualBuMap[bu / 8] & (1u << (bu % 8))) DebugPrintToLog(store.pLog, "SBU#0x%04X is Virtual Plane\n", bu);
  DebugPrintToLog(store.pLog, "\n");
  DebugPrintToLog(store.pLog, "===Virtual Info RAW===\n");
  std::string line;
  char text[8];
  for (unsigned i = 0; i < map_bytes; ++i) {
    // Sixteen bytes fill a log line; the last line is written after the loop.
    if (i > 0 && i % 16 == 0) {
      DebugPrintToLog(store.pLog, "%s\n", line.c_str());
      line.clear();
    }
    std::snprintf(text, sizeof(text), " %02X", store.aVirtualBuMap[i]);
    line += text;
  }
  DebugPrintToLog(store.pLog, "%s\n", line.c_str());
}

// Derives the block unit bounds and good-unit totals of the port's drive from the super block
// list. The results belong to the whole drive, so each channel with a logical counterpart computes
// the same values. Without such a channel only the two scan bounds are reset.
void vRM_GetBoundOfSLC(BYTE port, _VectorInfo& store) {
  const TableGeometry g = qx::CurrentTableGeometry();
  auto& inst = AP_Instance[port];
  DebugPrintToLog(store.pLog, "\n===[%d] vRM_GetBoundOfSLC===\n", port);
  // A bound that is not reached in this drive must not be left over from the previous one.
  inst.wScanBlockUnit = 0;
  inst.wScanBlockUnit2 = 0;
  // A unit missing from the list counts as good, and any bad count makes a listed one bad,
  // whatever the partial threshold says.
  auto bad = [&](unsigned bu) {
    const int pos = qx::SuperBlockPosition(store, bu);
    return pos >= 0 && store.vSuperBlock[pos].wBadCount != 0;
  };
  for (unsigned ch = 0; ch < g.channels; ++ch) {
    BYTE logical = static_cast<BYTE>(ch);
    if (!GetLogicalChannel(logical)) continue;
    unsigned count = 0;
    int phase = 1;
    for (unsigned bu = g.first_data_bu; bu < g.die_units; ++bu) {
      if (bad(bu)) continue;
      ++count;
      // The first good unit beyond DMT_Qnty good ones becomes the lower bound and is also the
      // first one counted for the second. Starting at unit 3 without defects, quantities 4 and 2
      // give bounds 7 and 9.
      if (phase == 1 && count > AP_INIState.DMT_Qnty) {
        inst.wScanBlockUnit2 = static_cast<WORD>(bu);
        phase = 2;
        count = 1;
      } else if (phase == 2 && count > AP_INIState.QBT_Qnty) {
        inst.wScanBlockUnit = static_cast<WORD>(bu);
        DebugPrint("######### - AP_Instance[bInstance].wScanBlockUnit is %d\n", inst.wScanBlockUnit);
        DebugPrint("######### - AP_Instance[bInstance].wScanBlockUnit2 is %d\n", inst.wScanBlockUnit2);
        break;
      }
    }
    const WORD threshold = AP_INIState.EnPartialTbl ? AP_INIState.RmpPartialTHR : 0;
    unsigned bad_count = 0;
    for (const auto& e : store.vSuperBlock)
      if (e.wBadCount > threshold) ++bad_count;
    inst.wBadCount = static_cast<WORD>(bad_count);
    inst.wTotalGoodBU = static_cast<WORD>(g.die_units - bad_count);
    const unsigned target = unsigned{AP_INIState.FixSLC_BU} + AP_INIState.FWBlkQnty;
    // Stays 0 when the drive runs out of units before the target is reached.
    inst.wHSPD_BLK_Qnty_Count = 0;
    // Units below the first data unit are counted in advance. With first unit 3 and target 6 the
    // result is 6, or 7 if unit 4 is bad, so it is one past the last unit needed.
    unsigned c = g.first_data_bu;
    for (unsigned bu = g.first_data_bu; bu < g.die_units; ++bu) {
      ++c;
      if (bad(bu)) --c;
      if (c == target) {
        inst.wHSPD_BLK_Qnty_Count = static_cast<WORD>(bu + 1);
        break;
      }
    }
    DebugPrintToLog(store.pLog, "ScanBlockUnit %d\n", inst.wScanBlockUnit);
    DebugPrintToLog(store.pLog, "ScanBlockUnit2 %d\n", inst.wScanBlockUnit2);
    DebugPrintToLog(store.pLog, "BadCount is %d\n", inst.wBadCount);
    DebugPrintToLog(store.pLog, "TotalGoodBU is %d\n", inst.wTotalGoodBU);
    DebugPrintToLog(store.pLog, "wHSPD_BLK_Qnty_Count is %d\n", inst.wHSPD_BLK_Qnty_Count);
  }
}
