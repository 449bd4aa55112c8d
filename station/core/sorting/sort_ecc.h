// The ECC views of the sorting result window without the window: which die row a channel, bank
// and LUN name, the die's largest and most frequent maximum error bits, the cells of the block
// grid and of the 16 x 16 count table with their colours, and the count buttons' lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qxlib/base/settings_records.h"
#include "station/core/sorting/sort_readout.h"

inline constexpr BYTE kEccFillValue = 250;  // cells past the die's blocks

// Row of a die in the ECC tables: FW bank x MaxPhyChannel + channel (FW bank = LUN x MaxPhyBank
// + bank). -1 when it lies outside the 64 rows.
int EccDieIndex(int channel, int fw_bank);

// Blocks per die (wBlocks / ucDiePerCE), at most 8,192.
int EccBlocksPerDie();

// What SetECCInfo2UI shows of a die.
struct EccDieView {
  int index = -1;           // its row; -1: outside the tables (nothing shown)
  BYTE max_error_bit = 0;   // largest value that is not 0xFF (0 when none)
  BYTE most_frequent = 0;   // value with the most blocks, the smaller on a tie (0 when none)
  std::string MaxErrorBit_LabE, MaxErrorBitCount_LabE;  // "0x%02X"
  // ECC_Grid's data rows: 16 values each, the die's blocks and then 1 to 16 cells of 250.
  std::vector<std::vector<BYTE>> grid;
  // TotalECC_Grid's 16 rows of 16 counts: count of blocks whose value is 16 x row + column.
  std::vector<std::vector<WORD>> totals;
};
EccDieView EccDie(const SortReadOut& readout, int channel, int fw_bank);

// "0x%06X" of the first block of a data row (0-based), and the column header of column c.
std::string EccRowHeader(int row);

// Colours of a data cell (0x00BBGGRR). brush empty: the grid's own.
struct EccCellLook {
  std::uint32_t font = 0;
  std::optional<std::uint32_t> brush;
};
// A block cell: over the threshold white on red; 250 black on yellow (also above the threshold).
EccCellLook EccGridCellLook(BYTE value, BYTE threshold);
// A count cell: a zero count is silver on silver (hidden).
EccCellLook EccTotalCellLook(unsigned count);

// The count buttons. Greater: values above t; Less: below t; Equal: t.
enum class EccCountKind { kGreater, kLess, kEqual };
WORD EccCount(const SortReadOut& readout, int die_index, EccCountKind kind, BYTE t);
// The memo line of a count: the share of the die's n blocks as a real number (k x 100 / n);
// without blocks (n = 0) the line gives no share.
std::string EccCountLine(EccCountKind kind, int channel, int bank, int lun, BYTE t, WORD k, int n);
