/*
 * Turns a filled working store into binary table pages held by TablePagePointers. For most tables
 * a builder walks the channels, gets a zeroed page from NewPage, signs its first 16 bytes and
 * appends tagged entries through a PageWriter, which marks the page cut when something does not
 * fit. The logical builders read the store by physical channel and CE but file pages under logical
 * channel; the super-die builders fold CEs a bank apart into one bank section. Partial-good pages
 * take another path: records and bitmaps at computed offsets in one shared buffer. The remap
 * builders share a reserve limit computed from the store.
 */
#include "qxlib/tables/table_pages.h"

#include <algorithm>
#include <cstring>

#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"

using qx::TableGeometry;

// Releases the buffers but leaves the cut flags, counts and page_length as they were. PartialPage
// returns null afterwards.
void TablePagePointers::FreeAll() {
  for (auto& group : page)
    for (auto& p : group) p.reset();
  partial.reset();
}

namespace {

// These four bytes open the signature of their kind, and kSigText follows them at byte 4.
const BYTE kDefectSig[4] = {0xE9, 0x86, 0xAA, 0x55};
const BYTE kEarlySig[4] = {0x45, 0x79, 0xAA, 0x55};
const BYTE kRemapSig[4] = {0x9E, 0x68, 0x55, 0xAA};
const BYTE kVirtualSig[4] = {0x41, 0x56, 0xAA, 0x55};
const char kSigText[] = "KVS77A0V000";  // 11 characters
const char kPartialSig[] = "KVS770X_PAR_V000";
const char kSystemSig[] = "SYSPKVS77A0V000";

}  // namespace

void qx::WriteTableSignature(BYTE* page, BYTE kind, bool partial_form) {
  // Clearing first matters because most forms fill 15 bytes: 4 + 11 for the tagged kinds, 15 for
  // the system kind. Byte 15 then stays zero. The partial-good form fills all 16, without a
  // terminator.
  std::memset(page, 0, 16);
  const BYTE* head = nullptr;
  switch (kind) {
    case kTableKindDefect: head = kDefectSig; break;
    case kTableKindEarly: head = kEarlySig; break;
    case kTableKindRemap: head = kRemapSig; break;
    case kTableKindVirtual:
      if (partial_form) {
        std::memcpy(page, kPartialSig, 16);
        return;
      }
      head = kVirtualSig;
      break;
    case kTableKindSystem: std::memcpy(page, kSystemSig, 15); return;
    default: return;
  }
  std::memcpy(page, head, 4);
  std::memcpy(page + 4, kSigText, 11);
}

namespace {

void WriteSignature(BYTE* page, BYTE kind, bool partial_form) { qx::WriteTableSignature(page, kind, partial_form); }

// Gates just the defect-to-good pairs of the remap pages. Reserve pairs and virtual remaps are
// written whatever the switch says.
bool RemapEnabled() { return AP_FeatureSet.Switches[kFeatureRemapEnable] != 0; }

// States 2 and 4, for which the detail map looks up a replacement block, do not count as bad here.
bool CountsAsBad(BYTE state) { return state == 0 || state == 5 || state == 6 || state == 7; }

// Writes items into one page and stops for good at the first item that does not fit.
class PageWriter {
 public:
  // The default offset of 16 starts writing right after the signature. The flag is held by
  // reference, so it must outlive the writer and be false at the start; NewPage clears it.
  PageWriter(BYTE* page, std::size_t length, bool& cut, std::size_t offset = 16)
      : page_(page), length_(length), cut_(cut), offset_(offset) {}
  void Word(WORD w) {
    if (!Room(2)) return;
    qx::PutWord(page_ + offset_, w);
    offset_ += 2;
  }
  // Returns a even when nothing was written, so the result does not tell whether the pair fitted.
  WORD Pair(WORD a, WORD b) {
    if (Room(4)) {
      qx::PutWord(page_ + offset_, a);
      qx::PutWord(page_ + offset_ + 2, b);
      offset_ += 4;
    }
    return a;
  }
  // Takes four bytes like Pair, but the second half is two separate bytes, the first of them at
  // the lower address.
  void Item(WORD w, BYTE b2, BYTE b3) {
    if (!Room(4)) return;
    qx::PutWord(page_ + offset_, w);
    page_[offset_ + 2] = b2;
    page_[offset_ + 3] = b3;
    offset_ += 4;
  }

 private:
  // An item ending exactly at length_ fits. Once one fails, smaller ones are refused too: with
  // length 18 and offset 16, a Pair fails and a later Word is dropped although two bytes remain. A
  // page therefore never has a gap, but its end tag can be missing when it is cut.
  bool Room(std::size_t n) {
    if (cut_ || offset_ + n > length_) {
      cut_ = true;
      return false;
    }
    return true;
  }
  BYTE* page_;
  std::size_t length_;
  bool& cut_;
  std::size_t offset_;
};

// Replaces and frees any page already in the slot, so older pointers to it become invalid.
// page_length is shared by the whole structure and also sets the stride of PartialPage, so one
// build must use a single length. Group and entry must both be below 8.
BYTE* NewPage(TablePagePointers& pages, unsigned group, unsigned entry, std::size_t length) {
  pages.page_length = length;
  pages.page[group][entry] = std::make_unique<BYTE[]>(length);  // zeroed
  pages.cut[group][entry] = false;
  return pages.page[group][entry].get();
}

// Physical channels that map to a logical channel, in ascending physical order.
template <typename F>
void ForEachMappedChannel(const TableGeometry& g, F f) {
  // The callback gets both numbers because the store is indexed by the physical channel and the
  // page slot by the logical one. Channels without a mapping get no page.
  for (unsigned c = 0; c < g.channels; ++c) {
    BYTE logical = static_cast<BYTE>(c);
    if (GetLogicalChannel(logical)) f(c, logical);
  }
}

// Present CE indexes of a channel with their logical CE.
template <typename F>
void ForEachPresentCe(const TableGeometry& g, unsigned c, F f) {
  for (unsigned e = 0; e < g.ce_count; ++e) {
    // A die map byte of 0xFF marks an absent CE, which gets no section at all, not even a tag.
    if (qx::DieMapByte(c, e) == 0xFF) continue;
    BYTE logical = static_cast<BYTE>(e);
    GetLogicalCE(logical);
    f(e, logical);
  }
}

// Both values go into end tags. With 2 banks and 2 dies, the first gives 4 and the second 2 * 3 -
// 1 = 5.
WORD CeBlockCount(const TableGeometry& g) { return static_cast<WORD>(g.banks * g.dies); }
WORD SuperDieEndCount(const TableGeometry& g) { return static_cast<WORD>(g.banks * (g.dies + 1) - 1); }

}  // namespace

void SetTablePageSignature(BYTE* page, BYTE kind) {
  // Unknown kinds are turned away here, because WriteTableSignature would still clear the first 16
  // bytes for them.
  if (kind != kTableKindDefect && kind != kTableKindEarly && kind != kTableKindRemap && kind != kTableKindVirtual &&
      kind != kTableKindSystem)
    return;
  WriteSignature(page, kind, AP_INIState.EnPartialTbl != 0);
}

// Shares out what is left of 7168 after the remap and virtual entries of the whole store. With 4
// channels, 2 banks, 1 die and 4 planes the divisor is 32; 100 remaps and 68 virtual remaps leave
// 7000 / 32 = 218 reserves per plane, rounded down. In super-die mode the dies are left out of the
// divisor, since a bank section there covers both layers under one limit. A zero divisor gives 0.
WORD GetMaxReservedRemapPerPlane(_VectorInfo& store) {
  const TableGeometry g = qx::CurrentTableGeometry();
  long remaps = 0, virt = 0;
  for (unsigned ch = 0; ch < g.channels; ++ch)
    for (unsigned ce = 0; ce < g.ce_count; ++ce) {
      for (unsigned p = 0; p < g.planes; ++p) remaps += static_cast<long>(store.aRemap[ch][ce][p].size());
      virt += static_cast<long>(store.aVirtRemap[ch][ce].size());
    }
  const long divisor = static_cast<long>(g.channels) * g.banks * (g.super_die ? 1 : g.dies) * g.planes;
  const WORD result = static_cast<WORD>(divisor == 0 ? 0 : (7168 - remaps - virt) / divisor);
  DebugPrintToLog(store.pLog, "Remap Cnt = %ld, VirtRemap Cnt = %ld\n", remaps, virt);
  DebugPrintToLog(store.pLog, "Max Reserved Remap Per Plane = %d\n", result);
  return result;
}

// A CE section opens with a tag item, followed by the records of aDefect and then those of
// aDefectExt. Sections have no length field, so the next tag or the end word closes them.
void GenDefectTableLogical(BYTE port, _VectorInfo& store, TablePagePointers& pages) {
  (void)port;
  const TableGeometry g = qx::CurrentTableGeometry();
  ForEachMappedChannel(g, [&](unsigned c, BYTE logical) {
    BYTE* page = NewPage(pages, kPageGroupDefect, logical, g.page_length);
    SetTablePageSignature(page, kTableKindDefect);
    PageWriter w(page, g.page_length, pages.cut[kPageGroupDefect][logical]);
    ForEachPresentCe(g, c, [&](unsigned e, BYTE lce) {
      DebugPrint("\nC:%X B:%X\n", c, e);
      w.Item(kTagDefectCe, lce, logical);
      for (const auto* set : {&store.aDefect[c][e], &store.aDefectExt[c][e]})
        for (const auto& r : *set) w.Item(r.wBlockUnit, ToTablePlaneCode(r.bGid), logical);
    });
    w.Word(kTagDefectEnd);
  });
}

namespace {

// Block units of a CE block of the early page: bad there and counted bad, in list order.
std::vector<WORD> EarlyUnits(const TableGeometry& g, const _VectorInfo& store, unsigned c, unsigned e) {
  std::vector<WORD> units;
  for (const auto& entry : store.vSuperBlock) {
    if (entry.wBadCount == 0) continue;
    for (unsigned p = 0; p < g.planes; ++p)
      if (CountsAsBad(entry.aState[c][e][p])) {
        units.push_back(entry.wBlockUnit);
        // One bad plane is enough; stopping here keeps a block unit with several bad planes from
        // being listed twice for the same CE.
        break;
      }
  }
  return units;
}

void AppendLaterReserve(const _VectorInfo& store, std::vector<WORD>& units) {
  // Zero marks an unused slot. Units are not checked against those already in the list, so one
  // present in both is written twice.
  for (WORD bu : store.aLaterReserveBU)
    if (bu != 0) units.push_back(bu);
}

}  // namespace

void GenEarlyTableLogical(BYTE port, _VectorInfo& store, TablePagePointers& pages) {
  (void)port;
  const TableGeometry g = qx::CurrentTableGeometry();
  ForEachMappedChannel(g, [&](unsigned c, BYTE logical) {
    BYTE* page = NewPage(pages, kPageGroupEarly, logical, g.page_length);
    SetTablePageSignature(page, kTableKindEarly);
    PageWriter w(page, g.page_length, pages.cut[kPageGroupEarly][logical]);
    ForEachPresentCe(g, c, [&](unsigned e, BYTE lce) {
      // The logical CE is added into the tag word itself: CE 2 gives 0xFB02. The end tag carries
      // the CE block count in the same way.
      w.Word(static_cast<WORD>(kTagEarlyCe + lce));
      std::vector<WORD> units = EarlyUnits(g, store, c, e);
      AppendLaterReserve(store, units);
      // Sorting has to follow the append, since the later-reserve units are added at the tail.
      SortWordsAscending(units.data(), static_cast<WORD>(units.size()));
      DebugPrint("\nC:%X B:%X\n", c, e);
      for (WORD bu : units) w.Word(bu);
      DebugPrint("CNT=%d\n", static_cast<int>(units.size()));
    });
    w.Word(static_cast<WORD>(kTagEarlyEnd + CeBlockCount(g)));
  });
}

void GenEarlyTablePartial(BYTE port, _VectorInfo& store, TablePagePointers& pages) {
  (void)port;
  const TableGeometry g = qx::CurrentTableGeometry();
  // Units with more bad slots than the threshold go here, while QualifyingPartialEntries takes
  // counts from 1 up to it. With a threshold of 8, a count of 8 can go to the partial-good table
  // and 9 goes here. With the partial setting at any value but 1, the threshold is 0 and every
  // unit with a bad slot is listed.
  const WORD threshold = AP_INIState.EnPartialTbl == 1 ? AP_INIState.RmpPartialTHR : 0;
  DebugPrint("wBadCountTHRD=%d\n", threshold);
  std::vector<WORD> base;
  for (const auto& entry : store.vSuperBlock)
    if (entry.wBadCount > threshold) base.push_back(entry.wBlockUnit);
  ForEachMappedChannel(g, [&](unsigned c, BYTE logical) {
    BYTE* page = NewPage(pages, kPageGroupEarly, logical, g.page_length);
    SetTablePageSignature(page, kTableKindEarly);
    PageWriter w(page, g.page_length, pages.cut[kPageGroupEarly][logical]);
    int last = -1;
    // A first pass finds the highest present CE, because the later-reserve units are written for
    // that one alone.
    ForEachPresentCe(g, c, [&](unsigned e, BYTE) { last = static_cast<int>(e); });
    ForEachPresentCe(g, c, [&](unsigned e, BYTE lce) {
      w.Word(static_cast<WORD>(kTagEarlyCe + lce));
      if (static_cast<int>(e) != last) {
        for (WORD bu : base) w.Word(bu);
        // Leaves the callback for this CE only; the walk goes on. These CEs get the shared list in
        // store order, unsorted.
        return;
      }
      std::vector<WORD> units = base;
      AppendLaterReserve(store, units);
      SortWordsAscending(units.data(), static_cast<WORD>(units.size()));
      for (WORD bu : units) w.Word(bu);
    });
    w.Word(static_cast<WORD>(kTagEarlyEnd + CeBlockCount(g)));
  });
}

// Adds to count_block without clearing it: [0] counts remaps, [1] reserves and [2 + c] reserves of
// physical channel c. The virtual builders use 10, 11 and 12 + c, so both kinds can share one
// array. The counters also advance for pairs that a cut page drops.
void GenRemapTableLogical(BYTE port, _VectorInfo& store, TablePagePointers& pages, WORD* count_block) {
  (void)port;
  const TableGeometry g = qx::CurrentTableGeometry();
  const WORD max_reserve = GetMaxReservedRemapPerPlane(store);
  const bool remap_on = RemapEnabled();
  ForEachMappedChannel(g, [&](unsigned c, BYTE logical) {
    BYTE* page = NewPage(pages, kPageGroupRemap, logical, g.page_length);
    SetTablePageSignature(page, kTableKindRemap);
    PageWriter w(page, g.page_length, pages.cut[kPageGroupRemap][logical]);
    ForEachPresentCe(g, c, [&](unsigned e, BYTE lce) {
      w.Pair(kTagRemapCe, lce);
      w.Pair(kTagRemapDie, 0);
      for (unsigned p = 0; p < g.planes; ++p) {
        DebugPrint("\nC:%X B:%X P:%X\n", c, e, p);
        w.Pair(kTagRemapPlane, static_cast<WORD>(p));
        if (remap_on)
          for (const auto& r : store.aRemap[c][e][p]) {
            w.Pair(r.wDefectBlock, r.wGoodBlock);
            ++count_block[0];
          }
        unsigned written = 0;
        for (const auto& r : store.aReserve[c][e][p]) {
          if (written >= max_reserve) break;
          // 0xFFFF in the defect position means that no defect block is assigned to this reserve
          // yet.
          w.Pair(0xFFFF, r.wGoodBlock);
          ++written;
          ++count_block[1];
          ++count_block[2 + c];
        }
        // The break above keeps written at or below max_reserve, so the subtraction cannot wrap.
        // With a limit of 218 and 205 reserves written, 13 empty pairs follow; with 100 written,
        // the cap of 20 applies.
        const unsigned free_pairs = std::min(static_cast<unsigned>(max_reserve) - written, 20u);
        for (unsigned i = 0; i < free_pairs; ++i) w.Pair(0xFFFF, 0xFFFF);
      }
    });
    w.Pair(kTagRemapEnd, CeBlockCount(g));
  });
}

// Unlike the remap page, a CE section is not split by plane, so the plane is part of the block
// number. Stored virtual remaps already use that numbering and are written as they are.
void GenVirtualRemapTableLogical(BYTE port, _VectorInfo& store, TablePagePointers& pages, WORD* count_block) {
  (void)port;
  const TableGeometry g = qx::CurrentTableGeometry();
  const WORD max_reserve = GetMaxReservedRemapPerPlane(store);
  ForEachMappedChannel(g, [&](unsigned c, BYTE logical) {
    BYTE* page = NewPage(pages, kPageGroupVirtual, logical, g.page_length);
    SetTablePageSignature(page, kTableKindVirtual);
    PageWriter w(page, g.page_length, pages.cut[kPageGroupVirtual][logical]);
    ForEachPresentCe(g, c, [&](unsigned e, BYTE lce) {
      w.Pair(kTagVirtualCe, lce);
      for (const auto& r : store.aVirtRemap[c][e]) {
        w.Pair(r.wDefectBlock, r.wGoodBlock);
        ++count_block[10];
      }
      unsigned free_pairs = 0;
      for (unsigned p = 0; p < g.planes; ++p) {
        unsigned written = 0;
        for (const auto& r : store.aReserve[c][e][p]) {
          if (written >= max_reserve) break;
          // Reserves are kept per plane, so their block unit is converted here: with 4 planes,
          // unit 20 on plane 2 becomes 82.
          w.Pair(0xFFFF, static_cast<WORD>(r.wGoodBlock * g.planes + p));
          ++written;
          ++count_block[11];
          ++count_block[12 + c];
        }
        free_pairs += max_reserve - written;
      }
      // Unused room is summed over the planes and then capped for the CE as a whole, at 80 pairs
      // with 4 planes.
      free_pairs = std::min(free_pairs, g.planes * 20);
      for (unsigned i = 0; i < free_pairs; ++i) w.Pair(0xFFFF, 0xFFFF);
    });
    w.Pair(kTagVirtualEnd, CeBlockCount(g));
  });
}

// Lists the data block units without bad slots, meaning those absent from the store's super-block
// list or present with a zero count. The list is built once and written the same to each mapped
// channel.
void GenSystemTableLogical(BYTE port, _VectorInfo& store, TablePagePointers& pages) {
  const TableGeometry g = qx::CurrentTableGeometry();
  std::vector<WORD> good;
  for (unsigned bu = g.first_data_bu; bu < g.die_units; ++bu) {
    const int pos = qx::SuperBlockPosition(store, bu);
    if (pos < 0 || store.vSuperBlock[pos].wBadCount == 0) good.push_back(static_cast<WORD>(bu));
  }
  ForEachMappedChannel(g, [&](unsigned, BYTE logical) {
    BYTE* page = NewPage(pages, kPageGroupSystem, logical, g.page_length);
    SetTablePageSignature(page, kTableKindSystem);
    // Writing starts at byte 28, so the bytes between the signature and there stay zero. The block
    // unit list begins at byte 34, after three words.
    PageWriter w(page, g.page_length, pages.cut[kPageGroupSystem][logical], 28);
    w.Word(AP_Instance[port].wHSPD_BLK_Qnty_Count);
    w.Word(0);
    w.Word(kTagSystemStart);
    for (WORD bu : good) w.Word(bu);
    w.Word(kTagSystemEnd);
  });
}

namespace {

// For 1, 2 and 4 planes, the result times the plane count is always 4.
unsigned PartialMinBlockUnit(unsigned planes) { return planes == 4 ? 1 : planes == 2 ? 2 : 4; }

// Returns positions in vSuperBlock, not copies, so the list is valid only while that vector keeps
// its order and size.
std::vector<std::size_t> QualifyingPartialEntries(const _VectorInfo& store, const TableGeometry& g) {
  std::vector<std::size_t> q;
  const unsigned min_bu = PartialMinBlockUnit(g.planes);
  for (std::size_t i = 0; i < store.vSuperBlock.size(); ++i) {
    const auto& e = store.vSuperBlock[i];
    if (e.wBlockUnit >= min_bu && e.wBadCount > 0 && e.wBadCount <= AP_INIState.RmpPartialTHR) q.push_back(i);
  }
  return q;
}

// One partial-good page: signature, count, records and their bad-slot bitmaps.
void FillPartialGoodPage(const TableGeometry& g, _VectorInfo& store, const std::vector<std::size_t>& entries,
                         std::size_t start, std::size_t count, BYTE* page, bool& cut, unsigned trace_start,
                         unsigned trace_end) {
  WriteSignature(page, kTableKindVirtual, true);
  qx::PutWord(page + 16, static_cast<WORD>(count));
  // Rounds the end of the records, 32 + 4 * count, up to a multiple of 64. Five records end at 52,
  // so the bitmaps start at 64; 440 records end exactly at 1792 and the bitmaps start there.
  const std::size_t bitmap_offset = ((4 * count + 95) / 64) * 64;
  DebugPrint("Total Partial Good Record = %d, wBitmapOffset=%d wStartIdx=%d wEndIdx=%d\n", static_cast<int>(count),
             static_cast<int>(bitmap_offset), trace_start, trace_end);
  if (count == 0) return;
  // Checked before any record is written, so a page that is too short is marked cut and holds just
  // its signature and count.
  if (bitmap_offset + 32 * count > g.page_length) {
    cut = true;
    return;
  }
  for (std::size_t k = 0; k < count; ++k) {
    const auto& e = store.vSuperBlock[entries[start + k]];
    qx::PutWord(page + 32 + 4 * k, e.wBlockUnit);
    qx::PutWord(page + 34 + 4 * k, e.wBadCount);
    std::uint64_t bits[4] = {};
    for (unsigned c = 0; c < g.channels; ++c)
      for (unsigned ce = 0; ce < g.ce_count; ++ce)
        for (unsigned p = 0; p < g.planes; ++p) {
          const BYTE state = e.aState[c][ce][p];
          if (!CountsAsBad(state)) continue;
          const BYTE d = qx::DieMapByte(c, ce);
          if (d == 0xFF) continue;
          DebugPrint("sbu CH:%X BANK:%X Plane%x type%x\n", c, ce, p, state);
          unsigned base = 0;
          if (g.dies <= 1)
            base = ((d >> 4) << 4) | ((d & 0x0F) << 2);
          else
            base = (((d & 0x0F) / g.banks) << 7) | ((d >> 4) << 4) | (((d & 0x0F) % g.banks) << 2);
          const unsigned bit = base + p;
          if (bit >= 256) {
            DebugPrint("######### - Die map byte %02X gives bitmap bit %u, outside the record\n", d, bit);
            continue;
          }
          bits[bit / 64] |= std::uint64_t{1} << (bit % 64);
        }
    BYTE* out = page + bitmap_offset + 32 * k;
    // Storing the words byte by byte, low byte first, makes the layout independent of the host:
    // bit 167 is always bit 7 of byte 20 in the bitmap.
    for (int w = 0; w < 4; ++w)
      for (int b = 0; b < 8; ++b) out[w * 8 + b] = static_cast<BYTE>(bits[w] >> (8 * b));
    DebugPrintToLog(store.pLog, "[%03d] U#%04X(%3d) = 0x%016llX 0x%016llX 0x%016llX 0x%016llX\n",
                    static_cast<int>(start + k), e.wBlockUnit, e.wBadCount, static_cast<unsigned long long>(bits[0]),
                    static_cast<unsigned long long>(bits[1]), static_cast<unsigned long long>(bits[2]),
                    static_cast<unsigned long long>(bits[3]));
  }
}

}  // namespace

// There is always at least one page, and an exact multiple adds an empty one: 439 records give 1
// page, 440 give 2 with 0 left. Either output pointer may be null. GenPartialGoodTable repeats
// this formula, so the two must change together.
WORD CalcPartialPageCount(_VectorInfo& store, WORD* left, WORD* total) {
  const TableGeometry g = qx::CurrentTableGeometry();
  const std::size_t n = QualifyingPartialEntries(store, g).size();
  const WORD pages = static_cast<WORD>(n / kPartialRecordsPerPage + 1);
  if (left) *left = static_cast<WORD>(n % kPartialRecordsPerPage);
  if (total) *total = static_cast<WORD>(n);
  DebugPrint("Total Need Partial Page Count = %d, Left Record Count=%d Total Count=%d\n", pages,
             static_cast<int>(n % kPartialRecordsPerPage), static_cast<int>(n));
  return pages;
}

void GenPartialGoodTable(BYTE port, _VectorInfo& store, TablePagePointers& pages) {
  (void)port;
  const TableGeometry g = qx::CurrentTableGeometry();
  const std::vector<std::size_t> entries = QualifyingPartialEntries(store, g);
  const std::size_t n = entries.size();
  const std::size_t page_count = n / kPartialRecordsPerPage + 1;
  DebugPrint("Total Need Partial Page Count = %d, Left Record Count=%d Total Count=%d\n",
             static_cast<int>(page_count), static_cast<int>(n % kPartialRecordsPerPage), static_cast<int>(n));
  DebugPrintToLog(store.pLog, "====================Partial Good Tbl =====================\n");
  // Must be set before PartialPage is called, which uses it to find each page in the shared
  // buffer.
  pages.page_length = g.page_length;
  pages.partial = std::make_unique<BYTE[]>(kPartialPages * g.page_length);
  pages.partial_overflow = page_count > kPartialPages;
  if (pages.partial_overflow)
    DebugPrint("######### - %d partial-good records exceed the %u pages\n", static_cast<int>(n), kPartialPages);
  for (unsigned i = 0; i < kPartialPages; ++i) {
    // Pages past the last needed one are still signed and get a zero count. The start of 4096 is
    // then only traced, because FillPartialGoodPage returns before it indexes the entries.
    std::size_t start = 4096, count = 0;
    if (i < page_count) {
      start = std::size_t{i} * kPartialRecordsPerPage;
      count = std::min<std::size_t>(kPartialRecordsPerPage, n - start);
    }
    pages.partial_count[i] = static_cast<WORD>(count);
    pages.partial_cut[i] = false;
    const unsigned trace_start = static_cast<unsigned>(start);
    const unsigned trace_end = count == 0 ? trace_start : static_cast<unsigned>(start + count);
    FillPartialGoodPage(g, store, entries, start, count, pages.PartialPage(i), pages.partial_cut[i], trace_start,
                        trace_end);
  }
}

void GenDefectTableSuperDie(BYTE port, _VectorInfo& store, TablePagePointers& pages) {
  (void)port;
  const TableGeometry g = qx::CurrentTableGeometry();
  for (unsigned c = 0; c < g.channels; ++c) {
    BYTE* page = NewPage(pages, kPageGroupDefect, c, g.page_length);
    SetTablePageSignature(page, kTableKindDefect);
    PageWriter w(page, g.page_length, pages.cut[kPageGroupDefect][c]);
    for (unsigned b = 0; b < g.banks; ++b) {
      w.Item(kTagDefectCe, static_cast<BYTE>(b), static_cast<BYTE>(c));
      // Visits the CEs that share bank b: with 4 banks and 8 CEs, bank 1 covers CE 1 and CE 5. The
      // section carries one bank tag, so the offset added to block units from the second CE keeps
      // the layers apart.
      for (unsigned k = b; k < g.ce_count; k += g.banks) {
        const unsigned offset = k >= g.banks ? g.l1_offset : 0;
        for (const auto* set : {&store.aDefect[c][k], &store.aDefectExt[c][k]})
          for (const auto& r : *set)
            w.Item(static_cast<WORD>(r.wBlockUnit + offset), ToTablePlaneCode(r.bGid), static_cast<BYTE>(c));
      }
    }
    w.Item(kTagDefectEnd, static_cast<BYTE>(SuperDieEndCount(g)), static_cast<BYTE>(c));
  }
}

void GenRemapTableSuperDie(BYTE port, _VectorInfo& store, TablePagePointers& pages, WORD* count_block) {
  (void)port;
  const TableGeometry g = qx::CurrentTableGeometry();
  const WORD max_reserve = GetMaxReservedRemapPerPlane(store);
  const bool remap_on = RemapEnabled();
  for (unsigned c = 0; c < g.channels; ++c) {
    BYTE* page = NewPage(pages, kPageGroupRemap, c, g.page_length);
    SetTablePageSignature(page, kTableKindRemap);
    PageWriter w(page, g.page_length, pages.cut[kPageGroupRemap][c]);
    for (unsigned b = 0; b < g.banks; ++b) {
      w.Pair(kTagRemapCe, static_cast<WORD>(b));
      w.Pair(kTagRemapDie, 0);
      for (unsigned p = 0; p < g.planes; ++p) {
        w.Pair(kTagRemapPlane, static_cast<WORD>(p));
        if (remap_on)
          for (unsigned k = b; k < g.ce_count; k += g.banks) {
            const unsigned offset = k >= g.banks ? g.l1_offset : 0;
            for (const auto& r : store.aRemap[c][k][p]) {
              w.Pair(static_cast<WORD>(r.wDefectBlock + offset), static_cast<WORD>(r.wGoodBlock + offset));
              ++count_block[0];
            }
          }
        unsigned written = 0;
        for (unsigned k = b; k < g.ce_count; k += g.banks) {
          const unsigned offset = k >= g.banks ? g.l1_offset : 0;
          for (const auto& r : store.aReserve[c][k][p]) {
            // The count runs on across the CEs of the bank, so lower CEs use up the limit first.
            // The break leaves just the inner loop, but the next CE then stops at its first
            // reserve.
            if (written >= max_reserve) break;
            w.Pair(0xFFFF, static_cast<WORD>(r.wGoodBlock + offset));
            ++written;
            ++count_block[1];
            ++count_block[2 + c];
          }
        }
      }
    }
    w.Pair(kTagRemapEnd, SuperDieEndCount(g));
  }
}

// Sections here are per CE, not per bank. Which bad count decides whether an entry is considered
// depends on the layer of the CE, so a unit bad on one layer is not listed for the other. Units
// keep the store's order, and later-reserve units are not added.
void GenEarlyTableSuperDie(BYTE port, _VectorInfo& store, TablePagePointers& pages) {
  (void)port;
  const TableGeometry g = qx::CurrentTableGeometry();
  for (unsigned c = 0; c < g.channels; ++c) {
    BYTE* page = NewPage(pages, kPageGroupEarly, c, g.page_length);
    SetTablePageSignature(page, kTableKindEarly);
    PageWriter w(page, g.page_length, pages.cut[kPageGroupEarly][c]);
    for (unsigned k = 0; k < g.ce_count; ++k) {
      w.Word(static_cast<WORD>(kTagEarlyCe + k));
      const bool l1 = k >= g.banks;
      for (const auto& entry : store.vSuperBlock) {
        if ((l1 ? entry.wBadCountL1 : entry.wBadCountL0) == 0) continue;
        bool bad = false;
        for (unsigned p = 0; p < g.planes; ++p) bad = bad || CountsAsBad(entry.aState[c][k][p]);
        if (bad) w.Word(static_cast<WORD>(entry.wBlockUnit + (l1 ? g.die_units : 0)));
      }
    }
    w.Word(static_cast<WORD>(kTagEarlyEnd + CeBlockCount(g)));
  }
}

void GenVirtualRemapTableSuperDie(BYTE port, _VectorInfo& store, TablePagePointers& pages, WORD* count_block) {
  (void)port;
  const TableGeometry g = qx::CurrentTableGeometry();
  const WORD max_reserve = GetMaxReservedRemapPerPlane(store);
  for (unsigned c = 0; c < g.channels; ++c) {
    BYTE* page = NewPage(pages, kPageGroupVirtual, c, g.page_length);
    // Signs directly with the partial form off, so the EnPartialTbl setting does not affect this
    // page.
    WriteSignature(page, kTableKindVirtual, false);
    PageWriter w(page, g.page_length, pages.cut[kPageGroupVirtual][c]);
    for (unsigned b = 0; b < g.banks; ++b) {
      w.Pair(kTagVirtualCe, static_cast<WORD>(b));
      for (unsigned k = b; k < g.ce_count; k += g.banks) {
        // Numbers here count planes within block units, so the layer offset has to be multiplied
        // by the plane count as well.
        const unsigned offset = k >= g.banks ? g.l1_offset * g.planes : 0;
        for (const auto& r : store.aVirtRemap[c][k]) {
          w.Pair(static_cast<WORD>(r.wDefectBlock + offset), static_cast<WORD>(r.wGoodBlock + offset));
          ++count_block[10];
        }
      }
      for (unsigned p = 0; p < g.planes; ++p) {
        unsigned written = 0;
        for (unsigned k = b; k < g.ce_count; k += g.banks) {
          const unsigned offset = k >= g.banks ? g.l1_offset * g.planes : 0;
          for (const auto& r : store.aReserve[c][k][p]) {
            if (written >= max_reserve) break;
            w.Pair(0xFFFF, static_cast<WORD>(r.wGoodBlock * g.planes + p + offset));
            ++written;
            ++count_block[11];
            ++count_block[12 + c];
          }
        }
      }
    }
    w.Pair(kTagVirtualEnd, SuperDieEndCount(g));
  }
}
