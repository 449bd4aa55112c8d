// Remap selection: lending good plane slots of worse super blocks to bad slots of better ones
// (normal and virtual remaps), reserve planes, later-reserve block units and the SLC bounds.
#pragma once

#include "qxlib/tables/scan_records.h"

// Hash-slot counters of one build: a remap key falls into one of them, at most 4 per slot.
inline constexpr std::size_t kRemapHashSlots = 8192;

WORD GetMaxBadPerPlane(_VectorInfo& store);
WORD GetMaxBadPerBank(_VectorInfo& store);
bool IsPartialPolicyCandidate(WORD bad_count);
bool IsRemapCandidate(BYTE state, WORD block_unit, WORD bad_count, WORD threshold, _VectorInfo& store, BYTE plane);
bool IsVirtualRemapCandidate(BYTE state, WORD block_unit, WORD bad_count, WORD threshold, _VectorInfo& store,
                             BYTE plane);
WORD FindRemapDonor(BYTE channel, BYTE ce, BYTE plane, WORD defect_bu, _VectorInfo& store);
WORD FindRemapDonorBySide(BYTE channel, BYTE ce, BYTE plane, WORD defect_bu, _VectorInfo& store);
WORD FindRemapDonorPartial(BYTE channel, BYTE ce, BYTE plane, WORD defect_bu, WORD bound, _VectorInfo& store);
WORD FindVirtualRemapDonor(BYTE channel, BYTE ce, BYTE& plane, WORD defect_bu, _VectorInfo& store,
                           WORD lower_bound);
bool ReserveRemapHashSlot(BYTE channel, BYTE ce, BYTE plane, WORD block_unit, BYTE* counters);
void PickRemapBlocks(_VectorInfo& store, BYTE* counters);
void PickRemapBlocksPartial(_VectorInfo& store, BYTE* counters);
void PickVirtualRemapBlocks(_VectorInfo& store, BYTE* counters, WORD lower_bound);
void UndoRemapInBadSuperBlocks(_VectorInfo& store);
void ReserveGoodPlanesOfBadSuperBlocks(_VectorInfo& store);
void PickLaterReserveBlocks(_VectorInfo& store);
void BuildVirtualPlaneMap(_VectorInfo& store);
void vRM_GetBoundOfSLC(BYTE port, _VectorInfo& store);
