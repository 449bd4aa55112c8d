// Table pages and the table image: page signatures, layouts and the builders that turn a filled
// working store into pages.
#pragma once

#include <memory>

#include "qxlib/tables/scan_records.h"

// The table image: 40 slots of 16 KB, slot = kind + logical channel.
inline constexpr std::size_t kTableSlotBytes = 0x4000;
inline constexpr std::size_t kTableImageSlots = 40;
inline constexpr BYTE kTableKindDefect = 0;
inline constexpr BYTE kTableKindEarly = 8;
inline constexpr BYTE kTableKindRemap = 16;
inline constexpr BYTE kTableKindVirtual = 24;  // or the partial-good table
inline constexpr BYTE kTableKindSystem = 32;
inline constexpr unsigned kPartialRecordsPerPage = 440;
inline constexpr unsigned kPartialPages = 8;

// Page tag words.
inline constexpr WORD kTagDefectCe = 0xA0FB;
inline constexpr WORD kTagDefectEnd = 0xD1FE;
inline constexpr WORD kTagEarlyCe = 0xFB00;
inline constexpr WORD kTagEarlyEnd = 0xFE00;
inline constexpr WORD kTagRemapCe = 0xEBA0;
inline constexpr WORD kTagRemapDie = 0xEDE0;
inline constexpr WORD kTagRemapPlane = 0xEAE0;
inline constexpr WORD kTagRemapEnd = 0xEED1;
inline constexpr WORD kTagVirtualCe = 0xABCD;
inline constexpr WORD kTagVirtualEnd = 0xDCBA;
inline constexpr WORD kTagSystemStart = 0x5451;
inline constexpr WORD kTagSystemEnd = 0x5154;

// Groups of the page-pointer table.
enum TablePageGroup : unsigned {
  kPageGroupDefect = 0,
  kPageGroupRemap = 1,
  kPageGroupEarly = 2,
  kPageGroupSystem = 3,
  kPageGroupVirtual = 4,
};

// The pages of one build: 8 groups of 8 pages, plus one buffer of the 8 partial-good pages.
// Every page is zeroed and one page length long. A page whose content did not fit is marked cut.
struct TablePagePointers {
  std::unique_ptr<BYTE[]> page[8][8];
  bool cut[8][8] = {};
  std::unique_ptr<BYTE[]> partial;
  WORD partial_count[kPartialPages] = {};
  bool partial_cut[kPartialPages] = {};
  bool partial_overflow = false;  // more qualifying records than the eight pages hold
  std::size_t page_length = 0;

  BYTE* Page(unsigned group, unsigned entry) const { return page[group][entry].get(); }
  BYTE* PartialPage(unsigned i) const { return partial ? partial.get() + i * page_length : nullptr; }
  void FreeAll();
};

namespace qx {
inline WORD GetWord(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }
inline void PutWord(BYTE* p, WORD w) {
  p[0] = static_cast<BYTE>(w);
  p[1] = static_cast<BYTE>(w >> 8);
}
// The 16-byte signature of a kind; partial_form chooses the partial-good form of kind 24.
void WriteTableSignature(BYTE* page, BYTE kind, bool partial_form);
}  // namespace qx

// Writes the 16-byte signature of kind 0, 8, 16, 24 (the partial-good form when [FwSetting]
// EnPartialTbl is on) or 32; any other kind writes nothing.
void SetTablePageSignature(BYTE* page, BYTE kind);
WORD GetMaxReservedRemapPerPlane(_VectorInfo& store);

void GenDefectTableLogical(BYTE port, _VectorInfo& store, TablePagePointers& pages);
void GenRemapTableLogical(BYTE port, _VectorInfo& store, TablePagePointers& pages, WORD* count_block);
void GenEarlyTableLogical(BYTE port, _VectorInfo& store, TablePagePointers& pages);
void GenEarlyTablePartial(BYTE port, _VectorInfo& store, TablePagePointers& pages);
void GenVirtualRemapTableLogical(BYTE port, _VectorInfo& store, TablePagePointers& pages, WORD* count_block);
WORD CalcPartialPageCount(_VectorInfo& store, WORD* left, WORD* total);
void GenPartialGoodTable(BYTE port, _VectorInfo& store, TablePagePointers& pages);
void GenDefectTableSuperDie(BYTE port, _VectorInfo& store, TablePagePointers& pages);
void GenRemapTableSuperDie(BYTE port, _VectorInfo& store, TablePagePointers& pages, WORD* count_block);
void GenEarlyTableSuperDie(BYTE port, _VectorInfo& store, TablePagePointers& pages);
void GenVirtualRemapTableSuperDie(BYTE port, _VectorInfo& store, TablePagePointers& pages, WORD* count_block);
void GenSystemTableLogical(BYTE port, _VectorInfo& store, TablePagePointers& pages);
