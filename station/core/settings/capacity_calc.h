// The capacity group of the Device Setting page: a user capacity in decimal gigabytes turned into
// the LBA count, the reserved and defect ratios, the block-unit budget per die and the sorting
// thresholds. "Set" takes a typed capacity; "Restore" derives the default capacity from the flash
// geometry. Both work on an explicit input and an explicit state, without Qt and without the
// records, so the window only moves values between them.
#pragma once

#include <cstdint>
#include <string>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"

namespace station {

// What the calculation reads: the flash geometry, the logical die count and the budget settings.
struct CapacityInput {
  BYTE ucFlashType = 0;
  WORD wBlocks = 0;  // blocks per CE
  WORD wPages = 0;   // pages per block
  WORD wPageSize = 0;  // KiB
  BYTE bPageSector = 0;
  BYTE ucDiePerCE = 0;
  BYTE ucPlanes = 0;
  BYTE ucChannel = 0;
  BYTE ucBankNum = 0;
  BYTE bDieNumCount = 0;
  BYTE PureSLC = 0;
  WORD FWBlkQnty = 0;  // system block units (low byte used)
  WORD FixSLC_BU = 0;  // fixed-SLC block units (low byte used)
  BYTE MergeBUNUM = 0;
  BYTE LastBadRation = 0;  // per mille
  BYTE EnVD = 0;
  BYTE VDieRaidNum = 0;
  BYTE EnPageRaid = 0;
  WORD PageRaidRate = 0;
  BYTE EnPlaneRaid = 0;
  BYTE RollRate = 0;  // per mille
  BYTE CustomerID = 0;
  std::string ParaIniName;  // named by the RAID conflict message
};

// What the calculation writes. A stop leaves everything written before it.
struct CapacityState {
  std::int32_t fIDEMACapacity = 0;  // last accepted capacity (GB), the bound of the next "Set"
  WORD IDEMACapacity = 0;
  DWORD CapacitySectorLow = 0;
  DWORD CapacitySectorHigh = 0;
  WORD ResPercentage = 0;
  WORD wResRatio = 0;
  WORD DefPercentage = 0;
  BYTE DiffRatioRange = 0;
  WORD wFwNeedBU = 0;
  DWORD dwNeedDataBU = 0;

  // Sorting thresholds.
  WORD SortMaxReadFailBlock = 0;
  WORD SortPgFailPerPlane = 0;
  WORD SortEraseFailPerPlane = 0;
  WORD SortMaxBadBlockPerPlane = 0;
  WORD SortMaxBadBlockPerDie = 0;
  WORD SortAllBadBlockPerDrive = 0;
  WORD SortEraseFailPerDrive = 0;
  WORD SortProgFailPerDrive = 0;
  WORD DeBugBBPerPlane = 0;
  WORD DeBugBBPerDie = 0;
  WORD DeBugReadPerPlane = 0;
  WORD DeBugPgPerPlane = 0;
  WORD DeBugErasePerPlane = 0;

  // Texts of the group's edits.
  std::string CapacityText;  // IDEMACapacityLabeledEdit
  std::string Capacity1024Text;
  std::string Capacity1000Text;
  std::string ReservedRatioText;
  std::string DefectRatioText;
};

// "Set" with the capacity text of the edit. Returns "" when every check passed, else the message
// of the first failure (the caller shows it).
std::string CapacitySet(const CapacityInput& in, const std::string& capacity_text, CapacityState& state);

// "Restore": the default capacity from the geometry (into fIDEMACapacity, IDEMACapacity and the
// capacity text) and the default ratios. The caller then runs "Set" on the restored text, whose
// results replace the ratios unless it stops. Returns "" or the first failure's message.
std::string CapacityRestore(const CapacityInput& in, CapacityState& state);

// Between the calculation and the process-wide records.
CapacityInput CapacityInputFromRecords(const std::string& para_ini_name);
CapacityState CapacityStateFromRecords();
void ApplyCapacityState(const CapacityState& state);

}  // namespace station
