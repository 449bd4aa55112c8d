/*
 * Turns the ECC tables of a SortReadOut into display data for one die: summary values, grid cells,
 * count table, cell colours and memo lines. EccDieIndex gives the row under which a die's data
 * lies; EccDie and EccCount use such a row to reach the block values and the histogram, and give
 * blank or zero results when it is out of range. The functions keep no state. Sizes come from the
 * global settings, so these must be the same as when the tables were filled.
 */
#include "station/core/sorting/sort_ecc.h"

#include <algorithm>
#include <cstdio>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/trace.h"

namespace {

// Red sits in the low byte, so 0x0000FF is red and 0x00FFFF, red plus green, is yellow.
constexpr std::uint32_t kClWhite = 0xFFFFFF;
constexpr std::uint32_t kClBlack = 0x000000;
constexpr std::uint32_t kClRedBrush = 0x0000FF;
constexpr std::uint32_t kClYellowBrush = 0x00FFFF;
constexpr std::uint32_t kClSilverCell = 0xC0C0C0;

std::string Hex2(BYTE value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

}  // namespace

int EccDieIndex(int channel, int fw_bank) {
  // With 4 channels, FW bank 2 and channel 1 give 2 x 4 + 1 = 9. A channel setting of 0 counts as
  // 1.
  const int index = fw_bank * std::max<int>(1, AP_INIState.MaxPhyChannel) + channel;
  return channel >= 0 && fw_bank >= 0 && index < kEccRows ? index : -1;
}

int EccBlocksPerDie() {
  const int dies = std::max<int>(1, AP_FlashSet.ucDiePerCE);
  return std::min<int>(AP_FlashSet.wBlocks / dies, static_cast<int>(kSortEccMaxBlocks));
}

EccDieView EccDie(const SortReadOut& readout, int channel, int fw_bank) {
  EccDieView v;
  const int n = EccBlocksPerDie();
  DebugPrint("ECCInfo2UI  ChNo %d ,BankNo %d, lun %d \n", channel, fw_bank,
             fw_bank / std::max<int>(1, AP_INIState.MaxPhyBank));
  v.index = EccDieIndex(channel, fw_bank);
  DebugPrint("ECCinfo index %d \n", v.index);
  if (v.index < 0) return v;
  for (int b = 0; b < n; ++b) {
    const BYTE value = readout.EccMaxErrBit(v.index, b);
    if (value != 0xFF) v.max_error_bit = std::max(v.max_error_bit, value);
  }
  WORD best = 0;
  for (int value = 0; value < kEccValues; ++value) {
    const WORD count = readout.EccHistogram(v.index, value);
    if (count > best) {
      best = count;
      v.most_frequent = static_cast<BYTE>(value);
    }
  }
  DebugPrint("MaxErrorBit = %d ,MaxErrorBitCount = %d \n", v.max_error_bit, v.most_frequent);
  v.MaxErrorBit_LabE = Hex2(v.max_error_bit);
  v.MaxErrorBitCount_LabE = Hex2(v.most_frequent);
  // The die's values, 16 to a row, then the fill up to the end of the row after the last block.
  const int rows = (n + 16) / 16;
  // 20 blocks give 2 rows, the second with 4 values and 12 fills; 32 blocks give 3 rows, the last
  // all fill.
  for (int r = 0; r < rows; ++r) {
    std::vector<BYTE> row(16, kEccFillValue);
    for (int c = 0; c < 16; ++c) {
      const int b = 16 * r + c;
      if (b < n) row[static_cast<std::size_t>(c)] = readout.EccMaxErrBit(v.index, b);
    }
    v.grid.push_back(std::move(row));
  }
  for (int r = 0; r < 16; ++r) {
    std::vector<WORD> row(16);
    for (int c = 0; c < 16; ++c) row[static_cast<std::size_t>(c)] = readout.EccHistogram(v.index, 16 * r + c);
    v.totals.push_back(std::move(row));
  }
  return v;
}

std::string EccRowHeader(int row) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%06X", row * 16);
  return text;
}

EccCellLook EccGridCellLook(BYTE value, BYTE threshold) {
  EccCellLook look;
  look.font = kClBlack;
  if (value > threshold) look = {kClWhite, kClRedBrush};
  // Tested last so that it overrides the threshold look set just above: with threshold 40, a 41 is
  // red and a 250 yellow.
  if (value == kEccFillValue) look = {kClBlack, kClYellowBrush};
  return look;
}

EccCellLook EccTotalCellLook(unsigned count) {
  if (count == 0) return {kClSilverCell, kClSilverCell};
  return {kClBlack, std::nullopt};
}

WORD EccCount(const SortReadOut& readout, int die_index, EccCountKind kind, BYTE t) {
  if (die_index < 0 || die_index >= kEccRows) return 0;
  unsigned k = 0;
  switch (kind) {
    case EccCountKind::kGreater:
      // t is widened to int before the 1 is added, so a threshold of 255 starts at 256 and does
      // not wrap to 0.
      for (int v = t + 1; v < kEccValues; ++v) k += readout.EccHistogram(die_index, v);
      break;
    case EccCountKind::kLess:
      for (int v = 0; v < t; ++v) k += readout.EccHistogram(die_index, v);
      break;
    case EccCountKind::kEqual:
      k = readout.EccHistogram(die_index, t);
      break;
  }
  return static_cast<WORD>(k);
}

std::string EccCountLine(EccCountKind kind, int channel, int bank, int lun, BYTE t, WORD k, int n) {
  const char* what = kind == EccCountKind::kGreater ? " Greater then Error Bit"
                     : kind == EccCountKind::kLess  ? "Less then Error Bit"
                                                    : "Equal to Error Bit";
  char text[200];
  if (n > 0) {
    // 3 of 2048 blocks print as 0.14648%. The n > 0 test keeps the division away from zero.
    std::snprintf(text, sizeof text, "ChNo %d ,BankNo %d, lun %d,%s(0x%02X) have %d block, %.5f%%  \n", channel, bank,
                  lun, what, t, k, static_cast<double>(k) * 100.0 / n);
  } else {
    std::snprintf(text, sizeof text, "ChNo %d ,BankNo %d, lun %d,%s(0x%02X) have %d block  \n", channel, bank, lun,
                  what, t, k);
  }
  return text;
}
