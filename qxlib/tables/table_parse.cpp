/*
 * Turns table pages read back from a drive into 32-bit block records and into the remap and defect
 * lists of a _VectorInfo. A page is accepted once its signature or marker matches, then its
 * fixed-size entries are walked; remap, virtual and defect pages also hold tag entries that set
 * the bank for the entries behind them. The remap parsers must fill the store before the later-bad
 * parsers and MergeLaterBadInRemapTable run, since those use the remaps in it. A record holds
 * channel << 5 | ce in its top byte, plane bits plus a kind bit below, and the block unit in its
 * low word.
 */
#include "qxlib/tables/table_parse.h"

#include <cstring>

#include "qxlib/tables/table_pages.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"

using qx::TableGeometry;

namespace {

// Compared over all 16 bytes, the closing zero included, before a later-bad page is read.
const BYTE kLaterBadSig[16] = {0xE8, 0xDC, 0x55, 0xAA, 'K', 'V', 'S', '7', '7', 'A', '0', 'V', '0', '0', '0', 0};

// Builds the signature expected for this kind and compares it with the first 16 bytes of the page,
// so the entries of such pages start at offset 16.
bool HasSignature(const BYTE* page, BYTE kind) {
  BYTE expected[16] = {};
  qx::WriteTableSignature(expected, kind, false);
  return std::memcmp(page, expected, 16) == 0;
}

// CE index at a position of the CE order (the inverse of GetLogicalCE).
bool CeAtPosition(unsigned position, unsigned& ce) {
  // Positions beyond the first four repeat the order of the first four in steps of 4: position 6
  // gives MPFwBankSet[2] + 4. On false, ce is left as it was, so callers set their own value for
  // "no CE".
  const TableGeometry g = qx::CurrentTableGeometry();
  if (position >= g.ce_count) return false;
  ce = position < 4 ? AP_INIState.MPFwBankSet[position] : AP_INIState.MPFwBankSet[position % 4] + 4u * (position / 4);
  return true;
}

// The channel counterpart of CeAtPosition: a position in the channel order becomes a channel
// index, and false leaves channel untouched.
bool ChannelAtPosition(unsigned position, unsigned& channel) {
  const TableGeometry g = qx::CurrentTableGeometry();
  if (position >= g.channels) return false;
  channel = AP_INIState.MPFwChannelSet[position];
  return true;
}

void SkipTrace(const char* what, unsigned channel, unsigned ce, unsigned plane, unsigned block_unit) {
  DebugPrint("######### - %s entry outside the geometry skipped: C:%u B:%u P:%u BU:%04X\n", what, channel, ce, plane,
             block_unit);
}

// Gates every index into the store's arrays. Callers pass 0xFF for a channel or CE they could not
// map, which fails here as long as the geometry counts no more than 255 of them.
bool InGeometry(const TableGeometry& g, unsigned channel, unsigned ce, unsigned plane) {
  return channel < g.channels && ce < g.ce_count && plane < g.planes;
}

// Calls f with a channel index and the page that belongs to it. The pages lie in logical channel
// order, so the channel is translated before the page address is formed; channels without a
// logical number are passed over. A return inside f ends the work on that channel alone.
template <typename F>
void ForEachMappedPage(const TableGeometry& g, const BYTE* pages, F f) {
  for (unsigned c = 0; c < g.channels; ++c) {
    BYTE logical = static_cast<BYTE>(c);
    if (!GetLogicalChannel(logical)) continue;
    f(c, pages + std::size_t{logical} * g.page_length);
  }
}

// Room for one more record and the terminator behind it.
bool Room(std::size_t used, std::size_t capacity) {
  // With capacity 4 the third record still fits (2 + 1 < 4) and the fourth does not, which leaves
  // the last word for the zero.
  if (used + 1 < capacity) return true;
  DebugPrint("######### - Record list full at %u records\n", static_cast<unsigned>(used));
  return false;
}

// Plane bits left set are good planes, the cleared one is the bad plane, and 0x40 tells the record
// from the 0x20 of early ones. Channel 1, CE 2, plane 1, unit 0x0123 with plane mask 0x0F gives
// 0x224D0123: 0x22 is 1 << 5 | 2, and 0x4D is 0x0D | 0x40.
DWORD LaterBadRecord(unsigned channel, unsigned ce, unsigned plane, unsigned block_unit, const TableGeometry& g) {
  const DWORD gid = (g.all_plane_mask & ~(1u << plane)) | 0x40;
  return DWORD((ce & 0x1F) | (channel & 7) << 5) << 24 | gid << 16 | (block_unit & 0xFFFF);
}

}  // namespace

// Walks pairs of words: a tag in the first word changes the current bank, die or plane, while any
// other pair is a defect block and its replacement. Bank, die and plane start at zero on each
// page, so a tag does not carry over to the next channel.
void ParseExistRemapTable(BYTE port, const BYTE* pages, _VectorInfo& store) {
  (void)port;
  const TableGeometry g = qx::CurrentTableGeometry();
  if (!g.usable) return;
  DebugPrintToLog(store.pLog, "Parse Exist Remap Table\n");
  ForEachMappedPage(g, pages, [&](unsigned c, const BYTE* page) {
    DebugPrintToLog(store.pLog, "CH:%d\n", c);
    if (!HasSignature(page, kTableKindRemap)) return;
    unsigned bank = 0, die = 0, plane = 0;
    // The bound off + 4 keeps both words of an entry inside the page, even when the end tag is
    // absent.
    for (std::size_t off = 16; off + 4 <= g.page_length; off += 4) {
      const WORD a = qx::GetWord(page + off), b = qx::GetWord(page + off + 2);
      if (a == kTagRemapEnd) break;
      if (a == kTagRemapCe) {
        bank = b & 0xFF;
        continue;
      }
      if (a == kTagRemapDie) {
        die = b;
        continue;
      }
      if (a == kTagRemapPlane) {
        plane = b;
        DebugPrintToLog(store.pLog, "\nC:%d B:%d D:%d P:%d\n", c, bank, die, plane);
        continue;
      }
      // These two values hold no block number, so the slot is passed over and the walk goes on;
      // the end tag alone stops it.
      if (a == 0xFFFF || a == 0xEEEE) continue;
      DebugPrintToLog(store.pLog, "DB#%04X GB#%04X\n", a, b);
      unsigned ce = 0xFF;
      // The bank is a position in the CE order here, not a CE index. One that cannot be mapped
      // turns into 0xFF, so the entry is skipped with a trace instead of landing under a wrong CE.
      if (!CeAtPosition(bank, ce)) ce = 0xFF;
      if (!InGeometry(g, c, ce, plane)) {
        SkipTrace("Remap", c, ce, plane, a);
        continue;
      }
      // The good block comes first in the record, the reverse of the order on the page.
      store.aRemap[c][ce][plane].push_back(RmpRecord{b, a, static_cast<BYTE>(c << 5 | ce), static_cast<BYTE>(plane)});
    }
  });
}

// Differs from ParseExistRemapTable in its addressing: page c belongs to channel c directly, and
// the bank is used as the CE without going through the CE order. Entries above the scan range
// belong to a second level, stored bank_num CEs higher.
void ParseExistRemapTableSuperDie(BYTE port, const BYTE* pages, _VectorInfo& store) {
  const TableGeometry g = qx::CurrentTableGeometry();
  if (!g.usable) return;
  DebugPrintToLog(store.pLog, "[%d] Parse Exist Remap Table\n", port);
  for (unsigned c = 0; c < g.channels; ++c) {
    const BYTE* page = pages + std::size_t{c} * g.page_length;
    if (!HasSignature(page, kTableKindRemap)) continue;
    unsigned bank = 0, plane = 0;
    for (std::size_t off = 16; off + 4 <= g.page_length; off += 4) {
      WORD a = qx::GetWord(page + off), b = qx::GetWord(page + off + 2);
      if (a == kTagRemapEnd) break;
      if (a == kTagRemapCe) {
        bank = b & 0xFF;
        continue;
      }
      if (a == kTagRemapDie) continue;
      if (a == kTagRemapPlane) {
        plane = b;
        continue;
      }
      if (a == 0xFFFF || a == 0xEEEE) continue;
      const bool retired = (a & 0xFF00) == 0xDD00;
      // The first word normally decides the level. In a retired entry it holds the 0xDD marker,
      // not a block, so the replacement in the second word has to decide.
      const bool l1 = retired ? b > g.scan_range : a > g.scan_range;
      unsigned ce = bank;
      if (l1) {
        // The marker of a retired entry must stay unshifted, because MergeLaterBadInRemapTable
        // compares it with 0xDDDD. With scan_range 1000, l1_offset 1024 and bank_num 4, the pair
        // 1034, 1100 in bank 1 becomes 10, 76 on CE 5.
        if (!retired) a = static_cast<WORD>(a - g.l1_offset);
        b = static_cast<WORD>(b - g.l1_offset);
        ce = bank + g.bank_num;
        DebugPrintToLog(store.pLog, "(L1)DB#%04X GB#%04X\n", a, b);
      } else {
        DebugPrintToLog(store.pLog, "(L0)DB#%04X GB#%04X\n", a, b);
      }
      if (!InGeometry(g, c, ce, plane)) {
        SkipTrace("Remap", c, ce, plane, a);
        continue;
      }
      store.aRemap[c][ce][plane].push_back(RmpRecord{b, a, static_cast<BYTE>(c << 5 | ce), static_cast<BYTE>(plane)});
    }
  }
}

// Virtual entries number single blocks, unit * planes + plane, so there is no plane tag and the
// plane is the remainder of the division by planes. The lists are kept per channel and CE only.
// Unlike the bank in ParseExistRemapTable, the CE tag's value is used as it stands.
void ParseExistVirtRemapTable(BYTE port, const BYTE* pages, _VectorInfo& store) {
  (void)port;
  const TableGeometry g = qx::CurrentTableGeometry();
  if (!g.usable) return;
  DebugPrintToLog(store.pLog, "Parse Exist Virt Remap Table\n");
  ForEachMappedPage(g, pages, [&](unsigned c, const BYTE* page) {
    DebugPrintToLog(store.pLog, "\nCH:%d\n", c);
    if (!HasSignature(page, kTableKindVirtual)) return;
    unsigned ce = 0;
    for (std::size_t off = 16; off + 4 <= g.page_length; off += 4) {
      const WORD a = qx::GetWord(page + off), b = qx::GetWord(page + off + 2);
      if (a == kTagVirtualEnd) break;
      if (a == kTagVirtualCe) {
        ce = b;
        continue;
      }
      if (a == 0xFFFF || a == 0xEEEE) continue;
      DebugPrintToLog(store.pLog, "DB#%04X GB#%04X\n", a, b);
      if (!InGeometry(g, c, ce, a % g.planes)) {
        SkipTrace("Virtual remap", c, ce, a % g.planes, a);
        continue;
      }
      store.aVirtRemap[c][ce].push_back(RmpRecord{b, a, static_cast<BYTE>(c << 5 | ce), static_cast<BYTE>(a % g.planes)});
    }
  });
}

// Combines the block numbering of ParseExistVirtRemapTable with the two levels of
// ParseExistRemapTableSuperDie.
void ParseExistVirtRemapTableSuperDie(BYTE port, const BYTE* pages, _VectorInfo& store) {
  const TableGeometry g = qx::CurrentTableGeometry();
  if (!g.usable) return;
  DebugPrintToLog(store.pLog, "[%d] Parse Exist Virt Remap Table\n", port);
  // The level limit is counted in single blocks here, not in block units, to match the way virtual
  // entries are numbered.
  const unsigned limit = g.blocks / g.dies + g.ext_units;
  for (unsigned c = 0; c < g.channels; ++c) {
    const BYTE* page = pages + std::size_t{c} * g.page_length;
    if (!HasSignature(page, kTableKindVirtual)) continue;
    unsigned bank = 0;
    for (std::size_t off = 16; off + 4 <= g.page_length; off += 4) {
      WORD a = qx::GetWord(page + off), b = qx::GetWord(page + off + 2);
      if (a == kTagVirtualEnd) break;
      if (a == kTagVirtualCe) {
        bank = b;
        continue;
      }
      if (a == 0xFFFF || a == 0xEEEE) continue;
      const bool retired = (a & 0xFF00) == 0xDD00;
      const bool l1 = retired ? b > limit : a > limit;
      unsigned ce = bank;
      if (l1) {
        // l1_offset counts block units, so it is multiplied by planes before it is taken from a
        // block number. With 4 planes and l1_offset 1024, block 4106 becomes 10, and 10 % 4 still
        // gives plane 2, as 4106 % 4 did.
        if (!retired) a = static_cast<WORD>(a - g.l1_offset * g.planes);
        b = static_cast<WORD>(b - g.l1_offset * g.planes);
        ce = bank + g.bank_num;
        DebugPrintToLog(store.pLog, "(L1-B%d) DB#%04X GB#%04X\n", ce, a, b);
      } else {
        DebugPrintToLog(store.pLog, "(L0-B%d) DB#%04X GB#%04X\n", ce, a, b);
      }
      if (!InGeometry(g, c, ce, a % g.planes)) {
        SkipTrace("Virtual remap", c, ce, a % g.planes, a);
        continue;
      }
      store.aVirtRemap[c][ce].push_back(RmpRecord{b, a, static_cast<BYTE>(c << 5 | ce), static_cast<BYTE>(a % g.planes)});
    }
  }
}

namespace {

// One defect-page entry turned into an early record and a defect record.
bool AddEarlyRecord(const TableGeometry& g, unsigned channel, unsigned ce, WORD block_unit, BYTE code, DWORD* list,
                    WORD& count, std::size_t capacity, _VectorInfo& store, const char* label) {
  // Plane 0 merely satisfies the check, as one entry covers several planes of a unit. A skipped
  // entry returns true so the caller's walk goes on; false is kept for a full list.
  if (!InGeometry(g, channel, ce, 0) || block_unit >= g.scan_range) {
    SkipTrace("Defect", channel, ce, 0, block_unit);
    return true;
  }
  if (!Room(count, capacity)) return false;
  // The low four bits of the table's code are translated into the plane bits of a record. A
  // translated value of 0x0D gives gid 0x2D, and on channel 1, CE 2, unit 0x0010 the record is
  // 0x222D0010.
  const BYTE plane_code = FromTablePlaneCode(code & 0x0F);
  const BYTE gid = static_cast<BYTE>(plane_code | 0x20);
  const DWORD record = block_unit | DWORD{gid} << 16 | DWORD((channel & 7) << 5 | (ce & 0x1F)) << 24;
  list[count++] = record;
  DebugPrintToLog(store.pLog, "%sEarly REC:%08X, bGid=0x%02X, wBlockUnit=0x%04X\n", label, record, gid, block_unit);
  // The same defect goes into the store without the 0x20 bit, so list and store stay in step: an
  // entry refused for lack of room is in neither.
  store.aDefect[channel][ce].push_back(MptDefRecord{block_unit, plane_code, static_cast<BYTE>(channel << 5 | ce), 0, 0});
  return true;
}

}  // namespace

// Entries are a block unit word and a plane code byte; a CE tag sets the position for those behind
// it. The returned count is the index at which the caller has to put the zero before this list is
// handed to the merging functions.
WORD ParseEarlyBadTable(BYTE port, const BYTE* pages, DWORD* list, _VectorInfo& store, std::size_t capacity) {
  (void)port;
  const TableGeometry g = qx::CurrentTableGeometry();
  if (!g.usable) return 0;
  DebugPrintToLog(store.pLog, "Parse Early Bad Table\n");
  WORD count = 0;
  // Shared by all channels: once the list is full, the inner walk ends and the remaining pages are
  // passed over.
  bool room = true;
  ForEachMappedPage(g, pages, [&](unsigned c, const BYTE* page) {
    if (!room || !HasSignature(page, kTableKindDefect)) return;
    DebugPrintToLog(store.pLog, "Process CH%d Def Tab\n", c);
    unsigned position = 0;
    for (std::size_t off = 16; off + 4 <= g.page_length && room; off += 4) {
      const WORD first = qx::GetWord(page + off);
      if (first == kTagDefectEnd) break;
      if (first == kTagDefectCe) {
        position = page[off + 2];
        continue;
      }
      unsigned ce = 0xFF;
      if (!CeAtPosition(position, ce)) ce = 0xFF;
      room = AddEarlyRecord(g, c, ce, first, page[off + 2], list, count, capacity, store, "");
    }
    DebugPrintToLog(store.pLog, "CH%d Toal Count=%d\n", c, count);
  });
  return count;
}

// The channel of a record is taken from the fourth byte of the entry, not from the index of the
// page it stands on. The list is left without a terminator, as in ParseEarlyBadTable.
WORD ParseEarlyBadTableSuperDie(BYTE port, const BYTE* pages, DWORD* list, _VectorInfo& store, std::size_t capacity) {
  (void)port;
  const TableGeometry g = qx::CurrentTableGeometry();
  if (!g.usable) return 0;
  DebugPrintToLog(store.pLog, "Parse Defect Bad Table\n");
  WORD count = 0;
  bool room = true;
  for (unsigned c = 0; c < g.channels && room; ++c) {
    const BYTE* page = pages + std::size_t{c} * g.page_length;
    if (!HasSignature(page, kTableKindDefect)) continue;
    unsigned bank = 0;
    for (std::size_t off = 16; off + 4 <= g.page_length && room; off += 4) {
      WORD bu = qx::GetWord(page + off);
      if (bu == kTagDefectEnd) break;
      if (bu == kTagDefectCe) {
        bank = page[off + 2];
        continue;
      }
      unsigned ce = bank;
      const char* label = "(L0)";
      // Units beyond the scan range are second-level ones: they are shifted down by l1_offset and
      // filed bank_num CEs higher, before AddEarlyRecord checks the result.
      if (bu > g.scan_range) {
        bu = static_cast<WORD>(bu - g.l1_offset);
        ce = bank + g.bank_num;
        label = "(L1)";
      }
      room = AddEarlyRecord(g, page[off + 3], ce, bu, page[off + 2], list, count, capacity, store, label);
    }
  }
  return count;
}

// Derives later-bad records from remaps already parsed into the store. A remap shows that some
// block failed; which one, and whether it is news, depends on the defect word of the entry.
WORD MergeLaterBadInRemapTable(BYTE port, _VectorInfo& store, DWORD* list, std::size_t capacity) {
  (void)port;
  const TableGeometry g = qx::CurrentTableGeometry();
  DebugPrintToLog(store.pLog, "Later Bad in remap table\n");
  WORD added = 0;
  auto retire = [&](unsigned c, unsigned e, unsigned p, unsigned bu) {
    if (MergeScanRecord(LaterBadRecord(c, e, p, bu, g), list, capacity)) ++added;
  };
  for (unsigned c = 0; c < g.channels; ++c)
    for (unsigned e = 0; e < g.ce_count; ++e)
      for (unsigned p = 0; p < g.planes; ++p)
        for (const auto& r : store.aRemap[c][e][p]) {
          const DWORD entry = DWORD{r.wGoodBlock} | DWORD{r.wDefectBlock} << 16;
          // 0xDDDD stands where the defect block would be when the replacement itself was retired,
          // so the good block is recorded. Otherwise the defect block is recorded, unless the
          // defect set already has that plane and the remap tells nothing new.
          if (r.wDefectBlock == 0xDDDD) {
            DebugPrintToLog(store.pLog, "1.  RMP LB C:%d B:%d P:%d BU:0x%04X | Entry:0x%08X\n", c, e, p, r.wGoodBlock, entry);
            retire(c, e, p, r.wGoodBlock);
          } else if (!IsPlaneInDefectSet(static_cast<BYTE>(c), static_cast<BYTE>(e), static_cast<BYTE>(p),
                                         r.wDefectBlock, store)) {
            DebugPrintToLog(store.pLog, "2.  RMP LB C:%d B:%d P:%d BU:0x%04X | Entry:0x%08X\n", c, e, p, r.wDefectBlock,
                            entry);
            retire(c, e, p, r.wDefectBlock);
          }
        }
  // The virtual remaps follow once every normal remap is done.
  for (unsigned c = 0; c < g.channels; ++c)
    for (unsigned e = 0; e < g.ce_count; ++e)
      for (const auto& r : store.aVirtRemap[c][e]) {
        const DWORD entry = DWORD{r.wGoodBlock} | DWORD{r.wDefectBlock} << 16;
        if (r.wDefectBlock == 0xDDDD) {
          // Splits the block number into unit and plane: with 4 planes, block 4103 is unit 1025,
          // plane 3.
          const unsigned bu = r.wGoodBlock / g.planes, p = r.wGoodBlock % g.planes;
          DebugPrintToLog(store.pLog, "1. VRMP LB C:%d B:%d P:%d BU:0x%04X | Entry:0x%08X\n", c, e, p, bu, entry);
          retire(c, e, p, bu);
        } else {
          const unsigned bu = r.wDefectBlock / g.planes, p = r.wDefectBlock % g.planes;
          if (IsPlaneInDefectSet(static_cast<BYTE>(c), static_cast<BYTE>(e), static_cast<BYTE>(p),
                                 static_cast<WORD>(bu), store))
            continue;
          DebugPrintToLog(store.pLog, "2. VRMP LB C:%d B:%d P:%d BU:0x%04X | Entry:0x%08X\n", c, e, p, bu, entry);
          retire(c, e, p, bu);
        }
      }
  return added;
}

namespace {

// One later-bad entry: the block that is now bad is the replacement when the entry's block was
// remapped, else the entry's own block.
bool AddLaterBad(const TableGeometry& g, unsigned channel, unsigned ce, unsigned plane, unsigned bu, WORD page_no,
                 DWORD* list, std::size_t capacity, _VectorInfo& store, WORD& added) {
  DebugPrintToLog(store.pLog, "ORI LAT C:%d B:%d BU:%04X PG:%X PL:%X\n", channel, ce, bu, page_no, plane);
  if (!InGeometry(g, channel, ce, plane) || bu >= g.scan_range) {
    SkipTrace("Later-bad", channel, ce, plane, bu);
    return true;
  }
  const BYTE c8 = static_cast<BYTE>(channel), e8 = static_cast<BYTE>(ce), p8 = static_cast<BYTE>(plane);
  // Zero from either lookup means "not remapped". A normal remap changes the unit and keeps the
  // plane.
  if (const WORD good = FindRemapGoodBlock(c8, e8, p8, static_cast<WORD>(bu), store); good != 0) {
    bu = good;
  } else if (const WORD vgood = FindVirtualRemapGoodBlock(c8, e8, static_cast<WORD>(bu * g.planes + plane), store);
             vgood != 0) {
    // A virtual replacement may lie on another plane, so both parts are taken from it. With 4
    // planes, unit 10 plane 1 is looked up as 41; a replacement 54 becomes unit 13, plane 2.
    bu = vgood / g.planes;
    plane = vgood % g.planes;
  }
  const DWORD record = LaterBadRecord(channel, ce, plane, bu, g);
  if (MergeScanRecord(record, list, capacity)) ++added;
  DebugPrintToLog(store.pLog, "FIN LAT C:%d B:%d BU:%04X PG:%X PL:%X REC:%08X\n", channel, ce, bu, page_no, plane, record);
  return true;
}

// Walks later-bad pages for both addressing schemes; decode turns the packed channel and CE byte
// into indices and may adjust the block unit. A page has its entry count at offset 16 and 8-byte
// entries from offset 32: unit at 0, page number at 2, plane at 5, packed byte at 7.
template <typename Decode>
WORD ParseLaterBadPages(const TableGeometry& g, const BYTE* pages, unsigned page_count, DWORD* list,
                        std::size_t capacity, _VectorInfo& store, Decode decode) {
  WORD added = 0;
  // The subtraction is unsigned, so the page length must be at least 32. A page of 4096 bytes
  // holds 508 entries.
  const std::size_t max_entries = (g.page_length - 32) / 8;
  for (unsigned i = 0; i < page_count; ++i) {
    const BYTE* page = pages + std::size_t{i} * g.page_length;
    if (std::memcmp(page, kLaterBadSig, 16) != 0) continue;
    const WORD count = qx::GetWord(page + 16);
    DebugPrintToLog(store.pLog, "Page:%d CNT=%d\n", i, count);
    // The count comes from the page, so it is capped by what the page can hold before it is used
    // as a loop bound.
    const std::size_t entries = std::min<std::size_t>(count, max_entries);
    if (entries < count) DebugPrint("######### - Later-bad page %u counts %u entries, the page holds %u\n", i, count,
                                    static_cast<unsigned>(max_entries));
    for (std::size_t k = 0; k < entries; ++k) {
      const BYTE* e = page + 32 + 8 * k;
      unsigned channel = 0xFF, ce = 0xFF, bu = qx::GetWord(e);
      decode(e[7], channel, ce, bu);
      AddLaterBad(g, channel, ce, e[5], bu, qx::GetWord(e + 2), list, capacity, store, added);
    }
  }
  return added;
}

}  // namespace

// The remaps must be in the store beforehand, or the original block is recorded in place of its
// replacement.
WORD ParseLaterBadTable(BYTE port, const BYTE* pages, DWORD* list, _VectorInfo& store, std::size_t capacity) {
  (void)port;
  const TableGeometry g = qx::CurrentTableGeometry();
  if (!g.usable) return 0;
  DebugPrintToLog(store.pLog, "Parse Later Bad Table\n");
  return ParseLaterBadPages(g, pages, std::min(8u, g.channels), list, capacity, store,
                            [](BYTE chce, unsigned& channel, unsigned& ce, unsigned&) {
                              // The upper three bits are a position in the channel order and the
                              // lower five a position in the CE order: 0x45 is channel position 2,
                              // CE position 5. What cannot be mapped becomes 0xFF and is skipped
                              // by AddLaterBad.
                              if (!ChannelAtPosition(chce >> 5, channel)) channel = 0xFF;
                              if (!CeAtPosition(chce & 0x1F, ce)) ce = 0xFF;
                            });
}

WORD ParseLaterBadTableSuperDie(BYTE port, const BYTE* pages, DWORD* list, _VectorInfo& store, std::size_t capacity) {
  (void)port;
  const TableGeometry g = qx::CurrentTableGeometry();
  if (!g.usable) return 0;
  DebugPrintToLog(store.pLog, "Parse Later Bad Table\n");
  return ParseLaterBadPages(g, pages, std::min(4u, g.channels), list, capacity, store,
                            [&g](BYTE chce, unsigned& channel, unsigned& ce, unsigned& bu) {
                              // Here the split is two bits of channel and six of CE, both used
                              // directly: 0x45 is channel 1, CE 5. A unit past the scan range then
                              // moves to the second level, as in the other SuperDie parsers.
                              channel = chce >> 6;
                              ce = chce & 0x3F;
                              if (bu > g.scan_range) {
                                bu -= g.l1_offset;
                                ce += g.bank_num;
                              }
                            });
}

namespace {

// Planes of block unit 0 that hold the drive's loader blocks on this channel and CE.
unsigned LoaderPlaneMask(BYTE port, unsigned channel, unsigned ce, const TableGeometry& g) {
  const auto& inst = AP_Instance[port];
  // The limits on channel and ce guard the index into aLoaderBlockNo; outside them no loader plane
  // is reported.
  if (inst.ucLoaderBlockNum == 0 || channel >= 8 || ce >= 4) return 0;
  unsigned mask = 0;
  for (int copy = 0; copy < 2; ++copy) {
    const unsigned block = inst.aLoaderBlockNo[channel][ce][copy];
    // Block numbers below planes lie in unit 0, where the number equals the plane. With 4 planes,
    // loader blocks 1 and 6 give mask 0x02, since 6 belongs to unit 1.
    if (block < g.planes) mask |= 1u << block;
  }
  return mask;
}

}  // namespace

// Reads one page of bad-block entries, a unit word and a mask of bad planes each, for a single
// channel and CE. The block holding the page is then marked as well, and for channel 0, CE 0 the
// result block too. When it returns false, count is 0 and records is untouched.
bool ParseRdtBadBlockPage(BYTE port, BYTE channel, BYTE ce, WORD block, const BYTE* page, DWORD* records,
                          WORD& count, _VectorInfo& store, std::size_t capacity) {
  const TableGeometry g = qx::CurrentTableGeometry();
  count = 0;
  if (!g.usable || page[0] != 'B' || page[1] != 'B') {
    DebugPrintToLog(store.pLog, "C:%d B:%d RDT Count:%d\n", channel, ce, count);
    return false;
  }
  const unsigned entries_said = page[2] | page[3] << 8;
  DebugPrintToLog(store.pLog, "Found RDT BB at C:%d B:%d BLK:%d Page:0, CNT:%02x\n", channel, ce, block, entries_said);
  const unsigned max_entries = static_cast<unsigned>((g.page_length - 4) / 4);
  const unsigned entries = std::min(entries_said, max_entries);
  if (entries < entries_said)
    DebugPrint("######### - RDT page counts %u entries, the page holds %u\n", entries_said, max_entries);
  if (channel >= g.channels || ce >= g.ce_count) {
    SkipTrace("RDT", channel, ce, 0, block);
    return false;
  }
  const unsigned ldr_mask = LoaderPlaneMask(port, channel, ce, g);
  const DWORD chce = DWORD{channel} << 29 | DWORD(ce & 0x1F) << 24;
  for (unsigned k = 0; k < entries; ++k) {
    const unsigned bu = qx::GetWord(page + 4 + 4 * k);
    const unsigned bad = qx::GetWord(page + 6 + 4 * k);
    if (bu >= g.scan_range) {
      SkipTrace("RDT", channel, ce, 0, bu);
      continue;
    }
    // Unit 0 gets no record when its bad planes and loader planes together cover all planes: with
    // mask 0x0F, bad 0x0C and loader 0x03 it is left out.
    if (bu == 0 && ((bad | ldr_mask) & g.all_plane_mask) == g.all_plane_mask) continue;
    if (!Room(count, capacity)) break;
    // The page lists bad planes while a record lists good ones, so the mask is inverted: bad 0x02
    // under plane mask 0x0F gives 0x2D. The 0x20 bit also keeps a record from being zero, which
    // would read as the end of the list.
    const DWORD gid = (g.all_plane_mask & ~bad) | 0x20;
    records[count] = chce | gid << 16 | bu;
    DebugPrintToLog(store.pLog, "C:%d B:%d BU:%04X GID:%02X wPos=%d\n", channel, ce, bu, gid, count);
    ++count;
  }
  // The block this page was read from is recorded like a bad plane. With 4 planes, block 9 is unit
  // 2, plane 1, so bit 17 is cleared in the records for that unit, or a new record is added if
  // there are none.
  const unsigned own_bu = block / g.planes, own_plane = block % g.planes;
  bool found = false;
  for (unsigned k = 0; k < count; ++k)
    if ((records[k] & 0xFFFF) == own_bu) {
      records[k] &= ~(DWORD{1} << (16 + own_plane));
      found = true;
    }
  if (!found && own_bu < g.scan_range && Room(count, capacity)) {
    const DWORD gid = (g.all_plane_mask & ~(1u << own_plane)) | 0x20;
    records[count] = chce | gid << 16 | own_bu;
    DebugPrintToLog(store.pLog, "RDT BB BLK C:%d B:%d BU:%04X GID:%02X REC:%08X wPos:%d\n", channel, ce, own_bu, gid,
                    records[count], count);
    ++count;
  }
  // The zero has to be in place before UpdateRdtResultRecord, which finds the end of the list by
  // it.
  if (count < capacity) records[count] = 0;
  const auto& inst = AP_Instance[port];
  // The count grows only when a record was appended, not when an existing one was changed.
  if (channel == 0 && ce == 0 && inst.bRsltBlkFound == 1 && inst.bInheritSortActive == 0 &&
      UpdateRdtResultRecord(port, records, capacity))
    ++count;
  DebugPrintToLog(store.pLog, "C:%d B:%d RDT Count:%d\n", channel, ce, count);
  return true;
}

// Returns true only for an appended record; both a change in place and a full list give false.
// Units are compared without channel and CE, and a new record has a zero top byte, so the list
// must hold records of channel 0, CE 0 alone.
bool UpdateRdtResultRecord(BYTE port, DWORD* list, std::size_t capacity) {
  const TableGeometry g = qx::CurrentTableGeometry();
  const unsigned block = AP_Instance[port].wRdtRsltBlk;
  const unsigned bu = block / g.planes, plane = block % g.planes;
  std::size_t i = 0;
  // Stopping one word before capacity leaves space for the new record and the zero written behind
  // it.
  for (; i + 1 < capacity && list[i] != 0; ++i) {
    if ((list[i] & 0xFFFF) == bu) {
      list[i] &= ~(DWORD{1} << (16 + plane));
      DebugPrint("RSLT Update C:%d B:%d REC:%08X\n", 0, 0, list[i]);
      return false;
    }
  }
  if (i + 1 >= capacity) {
    DebugPrint("######### - Record list full, result block not added\n");
    return false;
  }
  const DWORD gid = (g.all_plane_mask & ~(1u << plane)) | 0x20;
  list[i] = bu | gid << 16;
  list[i + 1] = 0;
  DebugPrint("RSLT C:%d B:%d BU:%04X GID:%02X\n", 0, 0, bu, gid);
  return true;
}

