// Scan records of a drive's defect scan, the working store of one table build, and the small
// operations that fill, search, sort and recount it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"

// The caller's scan buffer: 256 KB, so at most 65,535 records and the zero word behind them.
inline constexpr std::size_t kScanBufferBytes = 256 * 1024;
inline constexpr std::size_t kScanListWords = kScanBufferBytes / 4;
// A defect-list reply of the diagnostic firmware is 32 sectors: 4,096 words.
inline constexpr std::size_t kScanReplyWords = 4096;

inline constexpr DWORD kScanLocationMask = 0xFF00FFFF;  // equal under this: same location
inline constexpr DWORD kScanFlagBits = 0x00F00000;      // bits 20-23
inline constexpr DWORD kScanFromEarlyTable = 1u << 21;
inline constexpr DWORD kScanFromLaterBad = 1u << 22;
inline constexpr DWORD kScanAddedPerPlane = 1u << 23;

// One defect record of a channel and CE index.
struct MptDefRecord {
  WORD wBlockUnit = 0;
  BYTE bGid = 0;   // plane mask (bit set = plane good) and flag bits
  BYTE bChCe = 0;  // channel << 5 | CE index
  BYTE bFlag = 0;
  BYTE bReserved = 0;
};

// One remap, virtual-remap or reserve entry.
struct RmpRecord {
  WORD wGoodBlock = 0;
  WORD wDefectBlock = 0;  // 0xFFFF in a reserve entry
  BYTE bChCe = 0;
  BYTE bPlane = 0;
};

// Plane slot states of a super block.
enum PlaneSlotState : BYTE {
  kSlotBad = 0,
  kSlotGood = 1,
  kSlotRemapped = 2,
  kSlotVirtRemapped = 4,
  kSlotRemapDonor = 5,
  kSlotVirtDonor = 6,
  kSlotHashFull = 7,
  kSlotDonorVirtRemapped = 8,
  kSlotReserve = 12,
};

// One block unit with at least one bad plane somewhere.
struct SuperBlockBadInfo {
  WORD wBlockUnit = 0;
  WORD wBadCount = 0;
  BYTE aState[8][8][4] = {};
  WORD wBadCountL0 = 0;
  WORD wBadCountL1 = 0;
  // Set whenever a slot state changes; a recount only has to look at entries that carry it.
  bool bStale = true;
};

// Derived lookups that keep a build fast; they never change what the build computes.
struct VectorInfoIndex {
  std::vector<std::int32_t> position;  // block unit -> position in vSuperBlock, -1 none
  const SuperBlockBadInfo* indexed_data = nullptr;
  std::size_t indexed_size = 0;
  bool valid = false;
  std::vector<std::uint32_t> stale;  // positions in vSuperBlock that carry bStale
  const SuperBlockBadInfo* stale_data = nullptr;
  std::size_t stale_size = 0;
  bool stale_valid = false;
  std::size_t watch_below = 0;  // a recount that lowers a count below this position
  unsigned watch_hits = 0;      // counts here
  BYTE failure_records = 0;     // failure records written by the checks of this build
};

// The working store of one table build or one inheritance parse.
struct _VectorInfo {
  std::vector<MptDefRecord> aDefect[8][8];
  std::vector<MptDefRecord> aDefectExt[8][8];
  std::vector<SuperBlockBadInfo> vSuperBlock;
  std::vector<SuperBlockBadInfo> vSuperBlockExt;
  std::vector<RmpRecord> aRemap[8][8][4];
  std::vector<RmpRecord> aVirtRemap[8][8];
  std::vector<RmpRecord> aReserve[8][8][4];
  BYTE aVirtualBuMap[2048] = {};
  std::FILE* pLog = nullptr;
  BYTE bLdrBlockNo[2] = {};
  WORD wBoundaryBU = 0;
  WORD wMaxBadPerPlane = 0;
  WORD aLaterReserveBU[64] = {};
  VectorInfoIndex index;
};

namespace qx {

// The geometry terms every table routine shares, taken from the global records.
struct TableGeometry {
  unsigned planes = 1;        // planes per die (1..4)
  unsigned dies = 1;          // dies behind one CE
  unsigned banks = 1;         // CEs per channel (MaxPhyBank)
  unsigned channels = 0;      // channels (MaxPhyChannel, at most 8)
  unsigned ce_count = 0;      // CE indexes: banks x dies, at most 8
  unsigned bank_num = 0;      // banks per channel used (ucBankNum)
  unsigned die_units = 0;     // block units of one die
  unsigned ext_units = 0;     // extended units
  unsigned l1_offset = 0;     // block-unit base of the second die of a super die
  unsigned blocks = 0;        // blocks per CE
  unsigned scan_range = 0;    // block units 0 .. scan_range - 1
  unsigned all_plane_mask = 1;
  unsigned first_data_bu = 4;
  unsigned page_length = 0;   // bytes of one table page
  bool super_die = false;
  bool usable = false;        // a geometry the table code can work with
};

TableGeometry CurrentTableGeometry();

// Channel and CE fields of a scan record.
inline WORD ScanBlockUnit(DWORD record) { return static_cast<WORD>(record & 0xFFFF); }
inline BYTE ScanGid(DWORD record) { return static_cast<BYTE>(record >> 16); }
inline unsigned ScanBank(DWORD record) { return (record >> 24) & 7; }
inline unsigned ScanDie(DWORD record) { return (record >> 27) & 3; }
inline unsigned ScanChannel(DWORD record) { return record >> 29; }

// Die map byte of a physical channel and CE index; 0xFF (absent) outside the maps.
BYTE DieMapByte(unsigned channel, unsigned ce_index);

// Number of records before the zero terminator, never more than the buffer holds.
std::size_t ScanListLength(const DWORD* list, std::size_t capacity = kScanListWords);

// Ends a drive's defect-list reply within its 4,096 words: when none of them is zero, the word
// behind them becomes the terminator. Returns the number of records.
std::size_t TerminateScanReply(DWORD* list);

// Position of the block unit's entry in vSuperBlock, -1 when it has none.
int SuperBlockPosition(_VectorInfo& store, unsigned block_unit);
// Sets a slot's state and marks the entry for the next recount.
void SetSlotState(_VectorInfo& store, SuperBlockBadInfo& entry, unsigned channel, unsigned ce, unsigned plane,
                  BYTE state);
// Forgets the derived lookups after vSuperBlock was reordered.
void SuperBlocksReordered(_VectorInfo& store);

// Chooses the straightforward forms of the accelerated steps (for the equivalence test).
void SetStraightforwardTables(bool on);
bool StraightforwardTables();

}  // namespace qx

bool GetLogicalChannel(BYTE& channel);
bool GetLogicalCE(BYTE& ce);
bool IsSuperDieMode();
BYTE GetAllPlaneMask();
BYTE ToTablePlaneCode(BYTE gid);
BYTE FromTablePlaneCode(BYTE code);
void SortWordsAscending(WORD* list, WORD count);
void MergeScanRecords(DWORD* list);
// Adds one record; capacity is the number of words the list may occupy with its terminator.
bool MergeScanRecord(DWORD record, DWORD* list, std::size_t capacity = kScanListWords);
// Fills planes up to [RDSetting] PerPlaneBad bad block units; false when the list is full.
bool FillBadPerPlane(BYTE port, DWORD* list);
void BuildDefectRecords(BYTE port, const DWORD* list, _VectorInfo& store);
void BuildSuperBlockBadInfo(_VectorInfo& store);
void RecountSuperBlocks(_VectorInfo& store);
void SetPlaneState(BYTE channel, BYTE ce, BYTE plane, WORD block_unit, BYTE state, _VectorInfo& store);
WORD FindRemapGoodBlock(BYTE channel, BYTE ce, BYTE plane, WORD block_unit, const _VectorInfo& store);
WORD FindVirtualRemapGoodBlock(BYTE channel, BYTE ce, WORD plane_block, const _VectorInfo& store);
bool IsPlaneInDefectSet(BYTE channel, BYTE ce, BYTE plane, WORD block_unit, const _VectorInfo& store);
bool RemoveRemapRecord(BYTE channel, BYTE ce, BYTE plane, WORD block_unit, _VectorInfo& store);
bool RemoveVirtualRemapRecord(BYTE channel, BYTE ce, BYTE plane, WORD block_unit, _VectorInfo& store);
void SortSuperBlocksByBadCount(_VectorInfo& store, BYTE ascending);
void SortSuperBlocksByBlockUnit(_VectorInfo& store);
void SortRemapRecords(_VectorInfo& store);
void SortVirtualRemapRecords(_VectorInfo& store);
void SortReserveRecords(_VectorInfo& store);
void ClearVectorInfo(_VectorInfo& store);
