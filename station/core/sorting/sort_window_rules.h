// The sorting result window's rules without the window: how a die is drawn (colour, labels,
// the unread "X"), the program/erase/read time row and its judgement, the lights by total bad
// blocks, the 41 rows of the settings list, the LUN buttons a flash shows and the detail file
// of a die.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qxlib/base/settings_records.h"
#include "station/core/sorting/sort_readout.h"

// How one die panel is drawn.
struct SortDieDraw {
  std::uint32_t shape = 0;     // clGreen pass, clRed fail or unread
  std::string lun_label;       // "X" when no result was read
  bool info_button = true;
  bool pass = false;           // a passing die turns the overall panel green unless it is red
  std::array<std::string, 9> labels;  // TB, EF, PF, ECCF ("EF:"), FB, P0..P3
};

// Draws die (channel, bank, lun) of the read-out: `number` is the die number from its mark
// page, 255 when the caller has none. An unread die (m_aDieUnread) takes its counters from its
// die-info record when that record is valid, is drawn red with "X" and keeps the copied counters
// in the read-out for its next drawing; it stays unread.
SortDieDraw SortDrawDie(SortReadOut& readout, int channel, int bank, int lun, int number);

// The die-info record of a die drawn without a number: channel x banks x LUNs + LUN x banks +
// bank; -1 beyond the 128 records.
int SortDieInfoIndex(int channel, int bank, int lun);

// Tprogram_ListView's row of a drawn die: number, channel, bank, LUN, the six times and
// "Pass" when every time lies strictly between its limits of the setting block, else "Fail".
std::vector<std::string> SortTprogramRow(int number, int channel, int bank, int lun, const DieTestInfo& info,
                                         const std::array<BYTE, kRdtSettingBytes>& setting);

// The light of a die by its total bad blocks: red at or above yellow_under, else yellow at or
// above green_under, else green.
std::uint32_t SortLightColour(WORD total_bad, WORD yellow_under, WORD green_under);

// The 41 (item, value) rows of RDTSetting_ListView.
std::vector<std::pair<std::string, std::string>> SortRdtSettingRows(const std::array<BYTE, kRdtSettingBytes>& setting,
                                                                    const std::array<BYTE, kRdtVersionBytes>& version);

// The LUN radio buttons a flash shows (Lun0_RB .. Lun3_RB): 1, 2 or 4 LUNs per CE, else none.
std::array<bool, 4> SortLunButtons(int dies_per_ce);

// The detail file of a die in the RDT_BadBlock folder: its "Pass_" file when it exists, else its
// "Fail_" file (which may not exist either).
std::string SortDetailFile(const std::string& folder, int channel, int bank, int lun);
