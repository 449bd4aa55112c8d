/*
 * Runs selections of flash dies through the global settings records and checks the counts, channel
 * and CE sets and die maps that come out. Select resets the records, stores a selection, passes it
 * through the window's box grid and back, and then calls the remap for one or for several LUNs per
 * CE. The results are read from AP_INIState, so each call to Select starts over and overwrites the
 * previous outcome. The last test leaves out the remap and checks only the trip through the boxes.
 */
#include "station/core/settings/die_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "tests/support/message_recorder.h"

namespace {

struct Die {
  int channel, ce, lun;
};

// Stores the selection as the settings file leaves it, then runs what the window runs when it
// shows the records and reads them back: records -> boxes -> records, then the remap.
void Select(int dies_per_ce, int virtual_per_die, const std::vector<Die>& dies) {
  ResetSettingsRecords();
  ResetParameterRecords();
  AP_FlashSet.ucDiePerCE = static_cast<BYTE>(dies_per_ce);
  AP_INIState.bVirCntPerDie = static_cast<BYTE>(virtual_per_die);
  for (const Die& d : dies) {
    // Both tables are filled, the one per CE and the one per LUN, so the selection is complete
    // whichever of them the number of dies per CE calls for.
    AP_INIState.bDieStatus[d.channel][d.ce] = 1;
    AP_INIState.bDieStatusMultiLun[d.channel][d.ce][d.lun] = 1;
  }
  station::DieBoxGrid boxes;
  station::DieRemapStruct2UI(boxes);
  station::DieRemapUI2Struct(boxes);
  // 0 dies per CE also takes the single-LUN path, which the "no LUN in the flash type" case relies
  // on.
  dies_per_ce < 2 ? fn_ProcessDieRemap() : fn_ProcessMultiLunDieRemap();
}

std::vector<int> Set(const BYTE* set, int size) {
  std::vector<int> out;
  // A set ends at 0xFF or at its full size; a full one, such as 8 channels, has no end mark.
  for (int i = 0; i < size && set[i] != 0xFF; ++i) out.push_back(set[i]);
  return out;
}

TEST(DieMap, ModuleShapesGiveTheirDieCountAndSets) {
  struct Case {
    const char* name;
    int dies_per_ce, virtual_per_die;
    std::vector<Die> dies;
    int die_count;
    // The channels and CEs that hold at least one die, in ascending order; their counts are
    // expected in MPChannel and MPBank.
    std::vector<int> channels, ces;
    // Highest used channel and CE plus one, gaps included: channels 1 and 5 with CE 2 give 6 and
    // 3, although only two channels and one CE are in use.
    int max_channel, max_bank, messages;
  };
  std::vector<Die> thirty_two;
  for (int c = 0; c < 8; ++c)
    for (int e = 0; e < 4; ++e) thirty_two.push_back({c, e, 0});
  // The die count is physical: two dies with 2 virtual dies each still count 2. 32 dies with 3
  // each make 96 logical dies, over the limit of 64, which is reported while the count stays 32.
  const std::vector<Case> cases = {
      {"balanced 4 ch x 1 CE", 1, 1, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, 4, {0, 1, 2, 3}, {0}, 4, 1, 0},
      {"unbalanced", 1, 1, {{0, 0, 0}, {2, 0, 0}, {1, 1, 0}}, 3, {0, 1, 2}, {0, 1}, 3, 2, 0},
      {"gap channel and CE", 1, 2, {{1, 2, 0}, {5, 2, 0}}, 2, {1, 5}, {2}, 6, 3, 0},
      {"32 dies x 3 virtual", 1, 3, thirty_two, 32, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3}, 8, 4, 32},
      {"no LUN in the flash type", 0, 1, {{0, 0, 0}, {1, 0, 0}}, 0, {0, 1}, {0}, 2, 1, 0},
      {"multi-LUN 2 ch x 2 CE x 2 LUN", 2, 1,
       {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}, {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}}, 8, {0, 1}, {0, 1}, 2, 2, 0},
      {"multi-LUN unbalanced", 2, 1, {{0, 0, 0}, {3, 1, 1}}, 2, {0, 3}, {0, 1}, 4, 2, 0},
      {"multi-LUN 4 CE x 4 LUN refused", 4, 1, {{0, 0, 0}, {0, 3, 3}}, 0, {0}, {0, 3}, 1, 4, 1},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    MessageRecorder messages;
    Select(t.dies_per_ce, t.virtual_per_die, t.dies);
    const INIStateRecord& s = AP_INIState;
    EXPECT_EQ(s.bDieNumCount, t.die_count);
    EXPECT_EQ(Set(s.MPFwChannelSet, 8), t.channels);
    EXPECT_EQ(Set(s.MPFwBankSet, 4), t.ces);
    EXPECT_EQ(s.MPChannel, t.channels.size());
    EXPECT_EQ(s.MPBank, t.ces.size());
    EXPECT_EQ(s.MaxPhyChannel, t.max_channel);
    EXPECT_EQ(s.MaxPhyBank, t.max_bank);
    EXPECT_EQ(messages.Texts().size(), static_cast<size_t>(t.messages));
    // The refused shape also gives a message, but with a die count of 0; its text is not compared
    // here.
    if (t.messages > 0 && t.die_count > 0) {
      EXPECT_EQ(messages.Texts().front(), "Logical die count is over 64!\nPlease adjust bVirCntPerDie.");
    }
  }
}

TEST(DieMap, UnbalancedDiesAreCompactedByRowThenColumn) {
  Select(1, 1, {{0, 0, 0}, {2, 0, 0}, {1, 1, 0}});
  const INIStateRecord& s = AP_INIState;
  // A used cell holds the channel in its high digit and the CE in its low digit; 0xFF is empty.
  // The remap moves 0x11 to the front of its row but keeps its value, so a cell still names the
  // physical die.
  const BYTE original[3][4] = {{0x00, 0xFF, 0xFF, 0xFF}, {0xFF, 0x11, 0xFF, 0xFF}, {0x20, 0xFF, 0xFF, 0xFF}};
  const BYTE remapped[3][4] = {{0x00, 0xFF, 0xFF, 0xFF}, {0x11, 0xFF, 0xFF, 0xFF}, {0x20, 0xFF, 0xFF, 0xFF}};
  EXPECT_EQ(std::memcmp(s.bOriDieMap, original, sizeof original), 0);
  EXPECT_EQ(std::memcmp(s.bRemapDieMap, remapped, sizeof remapped), 0);
  for (int c = 3; c < kMaxChannels; ++c)
    for (int e = 0; e < kMaxCEs; ++e) EXPECT_EQ(s.bRemapDieMap[c][e], 0xFF) << c << "/" << e;
}

TEST(DieMap, MultiLunDiesTakeTheirVirtualBankColumn) {
  Select(2, 1, {{0, 0, 0}, {3, 1, 1}});  // MaxPhyBank 2: CE 1 LUN 1 is column 3
  const INIStateRecord& s = AP_INIState;
  EXPECT_EQ(s.bOriDieMapMultiLun[3][3], 0x33);
  EXPECT_EQ(s.bOriDieMapMultiLun[0][0], 0x00);
  EXPECT_EQ(s.bRemapDieMapMultiLun[0][0], 0x00);
  EXPECT_EQ(s.bRemapDieMapMultiLun[1][0], 0x33);  // moved to the front of its row, then up
  // The old place is emptied, so the die is listed only once.
  EXPECT_EQ(s.bRemapDieMapMultiLun[3][3], 0xFF);
}

TEST(DieMap, RefusedMultiLunShapeLeavesBothMapsEmpty) {
  MessageRecorder messages;
  Select(4, 1, {{0, 0, 0}, {7, 3, 3}});
  for (int c = 0; c < kMaxChannels; ++c) {
    // CE 3 LUN 3 with four CEs would be column 3 + 3 * 4 = 15, beyond the 8 columns looked at
    // here. Not even the die at channel 0 may be left in a map.
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(AP_INIState.bOriDieMapMultiLun[c][k], 0xFF);
      EXPECT_EQ(AP_INIState.bRemapDieMapMultiLun[c][k], 0xFF);
    }
  }
  EXPECT_EQ(AP_INIState.bDieNumCount, 0);
  ASSERT_EQ(messages.Texts().size(), 1u);
}

TEST(DieMap, RecordsToBoxesToRecordsKeepsTheSelection) {
  for (int dies_per_ce : {1, 3}) {
    SCOPED_TRACE(dies_per_ce);
    ResetSettingsRecords();
    AP_FlashSet.ucDiePerCE = static_cast<BYTE>(dies_per_ce);
    for (int c = 0; c < kMaxChannels; ++c) {
      for (int e = 0; e < kMaxCEs; ++e) {
        AP_INIState.bDieStatus[c][e] = (c + e) % 3 == 0;
        for (int l = 0; l < dies_per_ce; ++l) AP_INIState.bDieStatusMultiLun[c][e][l] = (c * 4 + e + l) % 3 == 0;
        if (dies_per_ce == 1) AP_INIState.bDieStatusMultiLun[c][e][0] = AP_INIState.bDieStatus[c][e];
      }
    }
    INIStateRecord before = AP_INIState;
    station::DieBoxGrid boxes;
    station::DieRemapStruct2UI(boxes);
    // Boxes of CE 4..7 are disabled and never reach the records.
    for (int c = 0; c < kMaxChannels; ++c) {
      EXPECT_FALSE(boxes.die[c][5].enabled);
      // Checking a disabled box gives the way back something to ignore; if it were stored, the
      // comparison below would fail.
      boxes.die[c][5].checked = boxes.lun[c][5][0].checked = true;
    }
    station::DieRemapUI2Struct(boxes);
    EXPECT_EQ(std::memcmp(AP_INIState.bDieStatusMultiLun, before.bDieStatusMultiLun, sizeof before.bDieStatusMultiLun), 0);
    // With three dies per CE only the per-LUN table is compared.
    if (dies_per_ce == 1) {
      EXPECT_EQ(std::memcmp(AP_INIState.bDieStatus, before.bDieStatus, sizeof before.bDieStatus), 0);
    }
  }
}

}  // namespace
