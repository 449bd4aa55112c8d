/*
 * Tests how a row of the flash list, the tool settings and the parameter values become the global
 * flash, firmware and feature records. The fixture loads the demo flash list and fills AP_INIState
 * and AP_ParaSet; a test changes single fields, then Derive looks up a row by name and runs
 * QX_UpdateGlobalParameter on it. BuildFwBinName is checked on the records that run leaves, or on
 * records changed by hand afterwards. These records are shared globals, so what one run leaves is
 * still there for the next run in the same test. Two short tests at the end cover ReadFileBytes
 * and CeilLog2.
 */
#include "qxlib/config/settings_file.h"
#include "qxlib/config/ini_engine.h"
#include "qxlib/config/global_parameters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

#include "config_test_folder.h"
#include "qxlib/config/flash_list.h"
#include "tests/support/message_recorder.h"
#include "tests/support/trace_capture.h"

namespace {

// The records under test are globals, so they are reset on both sides of a test; otherwise a value
// set by one test could decide the result of the next.
class GlobalParametersTest : public ::testing::Test {
 protected:
  // The resets come first because the loads and assignments after them write into the same
  // records. A fatal failure here keeps the test body from running, so no test starts without a
  // loaded flash list.
  void SetUp() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetFlashList();
    int vendors = 0;
    int entries = 0;
    ASSERT_TRUE(LoadFlashList(ConfigTestFolder::DemoFolder() + "Flash.ini", vendors, entries));
    LoadSettings();
    AP_ParaSet.DMT_BU = 3;
    AP_ParaSet.TABLE_BU = 2;
    AP_ParaSet.CHKPTR = 1;
    AP_ParaSet.RMP_PARTIAL_THR = 40;
    AP_ParaSet.ROLL_RATE = 10;
    AP_ParaSet.PAGE_RAID_RATE = 64;
  }
  void TearDown() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetFlashList();
  }

  // Settings as a settings file with the demo parameter INI leaves them.
  static void LoadSettings() {
    // Matches the D in seventh place of the golden image names: with one bank the letters run from
    // A for one channel to H for eight.
    AP_INIState.MPChannel = 4;
    AP_INIState.MPBank = 1;
    AP_INIState.QBT_Qnty = 3;
    // The capacity test changes this from 4 to 8 to stand for another parameter section.
    AP_INIState.bDieNumCount = 4;
  }

  // Runs the derivation for a row by name instead of by a fixed index, so the tests don't depend
  // on the order of Flash.ini. The name is compared again after the search, which makes a failed
  // lookup show up here and not as odd derived values.
  void Derive(const char* name) {
    const int index = FindFlashByUniName(FlashList, kMaxFlashEntries, name);
    ASSERT_EQ(FlashList[index].FlashUniName, name);
    ASSERT_TRUE(QX_UpdateGlobalParameter(WORD(index), &AP_INIState));
  }
};

TEST_F(GlobalParametersTest, GoldenValuesOfTheDemoFlashTypes) {
  struct Golden {
    const char* name;
    WORD clock;
    BYTE luns;
    BYTE row_block, row_page, row_plane, row_lun, page, block, stpu;
    BYTE default_timing, best_timing;
    WORD fw_blocks, rmp_partial;
    const char* image;
  };
  // The 77 in the N18A2N row is not a computed shift: it is the marker written before each run,
  // and finding it again proves that this row's flash type leaves the field alone.
  const Golden goldens[] = {
      {"B47R4T1", 400, 1, 10, 12, 2, 1, 12, 10, 7, 3, 3, 12, 6, "TCZRCADI.bin"},
      {"BIC31M4", 33, 2, 9, 9, 2, 1, 10, 12, 7, 0, 0, 12, 6, "AFJOCBDJ.bin"},
      {"SSV6Q2", 266, 1, 10, 9, 1, 1, 12, 10, 6, 0, 3, 13, 3, "VHNKCADH.bin"},
      {"N18A2N", 200, 2, 9, 77, 2, 3, 12, 10, 7, 0, 2, 11, 6, "DO#HCBDB.bin"},
      {"B27B2Q2", 400, 2, 10, 11, 1, 2, 12, 9, 6, 2, 2, 12, 3, "JBBPCBDC.bin"},
  };
  for (const Golden& g : goldens) {
    SCOPED_TRACE(g.name);
    AP_INIState.Clock = g.clock;
    AP_INIState.bLunCount = g.luns;
    // Set again on each pass because a run may overwrite it: the N18A2N row leaves 2 here, which
    // the B27B2Q2 pass would otherwise start from.
    AP_INIState.QBT_Qnty = 3;
    AP_FlashSet.bRowPageShift = 77;  // kept by flash types 0, 1, 4 and 5
    Derive(g.name);
    const FlashSetRecord& f = AP_FlashSet;
    EXPECT_EQ(f.bRowBlockShift, g.row_block);
    EXPECT_EQ(f.bRowPageShift, g.row_page);
    EXPECT_EQ(f.bRowPlaneShift, g.row_plane);
    EXPECT_EQ(f.bRowLunShift, g.row_lun);
    EXPECT_EQ(f.bPageShift, g.page);
    EXPECT_EQ(f.bBlockShift, g.block);
    EXPECT_EQ(f.bStpuShift, g.stpu);
    EXPECT_EQ(AP_INIState.DefaultTiming, g.default_timing);
    EXPECT_EQ(AP_INIState.BestTiming, g.best_timing);
    EXPECT_EQ(AP_INIState.FWBlkQnty, g.fw_blocks);
    EXPECT_EQ(AP_INIState.RmpPartialTHR, g.rmp_partial);
    EXPECT_EQ(BuildFwBinName(), g.image);
    EXPECT_EQ(AP_INIState.FlashUniName, g.name);
    EXPECT_EQ(AP_FwSet.ucInterfaceType, f.ucInterfaceType);
    EXPECT_EQ(f.bPageSector, 2 * f.wPageSize);
    // Blocks per plane and die, in integer division: 4096 blocks with 2 planes and 4 dies would
    // give 512.
    EXPECT_EQ(f.wDieUnit, f.wBlocks / f.ucPlanes / f.ucDiePerCE);
    EXPECT_EQ(f.wPageNoTable[383], 383);
  }
}

TEST_F(GlobalParametersTest, SettingsAndParameterValuesFlowIntoTheRecords) {
  AP_INIState.FirmwareVer = "FW01";
  AP_INIState.ModelNum = "Model";
  AP_INIState.OUI = "ABCDEF";
  AP_INIState.MSID = "MS";
  AP_INIState.DefPercentage = 30;
  AP_INIState.ResPercentage = 68;
  AP_INIState.RemapEnable = 1;
  AP_INIState.EnIEEE = 1;
  AP_INIState.EnExtendBlock = 1;
  AP_INIState.EnDRAMless = 1;
  AP_INIState.TestMode = 1;
  AP_ParaSet.DMT_BU = 0x105;  // low byte
  AP_ParaSet.CAPACITY = 512;
  AP_ParaSet.EN_MATRIX_ODT = 1;
  AP_ParaSet.READ_DISTURB_HEAD = 9;
  // The assignments above are inputs and must be in place before this call, since the records
  // checked below are filled during it.
  Derive("N18A2N");
  EXPECT_EQ(AP_OtSet.FirmwareVer, "FW01");
  EXPECT_EQ(AP_OtSet.ModelNum, "Model");
  EXPECT_EQ(AP_OtSet.OUI, "ABCDEF");
  EXPECT_EQ(AP_OtSet.MSID, "MS");
  EXPECT_EQ(AP_FwSet.wDefRatio, 30);
  EXPECT_EQ(AP_FwSet.wResRatio, 68);
  EXPECT_EQ(AP_FeatureSet.Switches[kFeatureRemapEnable], 1);
  EXPECT_EQ(AP_FeatureSet.Switches[kFeatureEnIEEE], 1);
  EXPECT_EQ(AP_FlashSet.wExtendBlockUnit, 4);
  EXPECT_EQ(AP_FlashSet.wBlockUnitBase, 100);
  EXPECT_EQ(AP_INIState.VirtRemapThreshold, 8192);
  EXPECT_EQ(AP_FlashSet.ucBankNum, 1);
  EXPECT_EQ(AP_INIState.DMT_Qnty, 5);
  EXPECT_EQ(AP_INIState.QBT_Qnty, 2);  // from the N18A row
  EXPECT_EQ(AP_INIState.fIDEMACapacity, 512);
  EXPECT_EQ(AP_INIState.EnMatrixOdt, 1);
  EXPECT_EQ(AP_INIState.Read_Disturb_Head, 9u);
  EXPECT_EQ(AP_INIState.RollRate, 10);
  EXPECT_EQ(AP_INIState.PageRaidRate, 64);

  // Second run with the switch off: the 4 left by the first run has to be replaced by 0, not just
  // left unset.
  AP_INIState.EnExtendBlock = 0;
  Derive("N18A2N");
  EXPECT_EQ(AP_FlashSet.wExtendBlockUnit, 0);
}

TEST_F(GlobalParametersTest, TheCapacityOfTheSettingsFileStandsUntilTheParameterSectionChanges) {
  // LoadSettings follows the read so that the fixture's four dies are in place again, also on the
  // later pass that comes after ResetSettingsRecords.
  auto read_file = [](const char* text) {
    qx::SetIniText(IniText::Main, text);
    ReadIniFwSetting();
    LoadSettings();
  };
  AP_ParaSet.CAPACITY = 256;
  read_file("[FwSetting]\nIDEMACapacity=2000\n");
  // The file's 2000 arrives as 200, a tenth of the text value.
  ASSERT_EQ(AP_INIState.fIDEMACapacity, 200);
  Derive("N18A2N");  // the file's capacity counts as applied
  EXPECT_EQ(AP_INIState.fIDEMACapacity, 200);
  Derive("N18A2N");
  EXPECT_EQ(AP_INIState.fIDEMACapacity, 200);
  // Only the die count differs from the run before, and that is enough for the section's 256 to
  // replace the file's 200.
  AP_INIState.bDieNumCount = 8;  // another die count: its section's capacity
  Derive("N18A2N");
  EXPECT_EQ(AP_INIState.fIDEMACapacity, 256);
  // Flash type and die count stay as they were, so the next run must keep 480 and not bring 256
  // back.
  AP_INIState.fIDEMACapacity = 480;  // accepted since by the capacity calculation
  Derive("N18A2N");
  EXPECT_EQ(AP_INIState.fIDEMACapacity, 480);
  AP_ParaSet.CAPACITY = 0;  // a section without a capacity leaves it
  Derive("B47R4T1");
  EXPECT_EQ(AP_INIState.fIDEMACapacity, 480);
  AP_ParaSet.CAPACITY = 512;  // another flash type with a capacity
  Derive("N18A2N");
  EXPECT_EQ(AP_INIState.fIDEMACapacity, 512);

  // A settings file without a capacity takes the parameter INI's at once.
  ResetSettingsRecords();
  // With no capacity read from the file there is nothing to protect, so the very first run already
  // takes 256.
  read_file("[FwSetting]\nDefPercentage=30\n");
  AP_ParaSet.CAPACITY = 256;
  Derive("N18A2N");
  EXPECT_EQ(AP_INIState.fIDEMACapacity, 256);
}

TEST_F(GlobalParametersTest, StartSerialNumberTakesTheLengthOfTheMask) {
  struct Case {
    BYTE mode;
    const char* mask;
    const char* before;
    const char* after;
  };
  // The count of # signs gives the length. In modes 0 to 2 a shorter number is padded with zeros
  // on the left, a longer one keeps its last digits ("0123456789" becomes "23456789"), and a mask
  // without # empties it. Mode 3 leaves "123" as it is despite eight signs.
  const Case cases[] = {
      {0, "AB########", "123", "00000123"},  {1, "########", "0123456789", "23456789"},
      {2, "NO-DIGITS", "123", ""},           {3, "########", "123", "123"},
      {1, "###", "123", "123"},
  };
  for (const Case& c : cases) {
    AP_INIState.SNInputMode = c.mode;
    AP_INIState.SerialNumString = c.mask;
    AP_INIState.SerialNum = c.before;
    Derive("B47R4T1");
    EXPECT_EQ(AP_INIState.SerialNum, c.after) << c.mask << " " << c.before;
  }
}

TEST_F(GlobalParametersTest, TlcKindAndEighthLetter) {
  AP_INIState.Clock = 33;
  AP_INIState.bLunCount = 2;
  Derive("BIC31M4");  // full name ends in 'i'
  EXPECT_EQ(AP_INIState.IsITLC, 1);
  AP_INIState.Clock = 400;
  AP_INIState.bLunCount = 1;
  Derive("B47R4T1");  // ends in 'e'
  // Both flags are written anew by each run: this one has to set IsETLC and also clear the IsITLC
  // left by BIC31M4.
  EXPECT_EQ(AP_INIState.IsETLC, 1);
  EXPECT_EQ(AP_INIState.IsITLC, 0);
  Derive("B27B2Q2");  // neither
  EXPECT_EQ(AP_INIState.IsETLC, 0);
  EXPECT_EQ(AP_INIState.IsITLC, 0);

  // Goes back to a known row, because the letter checks below call BuildFwBinName on whatever
  // records the last run left.
  Derive("B47R4T1");
  struct Case {
    BYTE super_die, pure_slc, no_op;
    char letter;
  };
  for (const Case& c : {Case{1, 1, 1, 'F'}, Case{1, 0, 1, 'D'}, Case{2, 1, 1, 'E'}, Case{0, 0, 1, 'G'},
                        Case{0, 0, 0, 'I'}}) {
    AP_INIState.EnSuperDie = c.super_die;
    AP_INIState.PureSLC = c.pure_slc;
    AP_INIState.NoOpCode = c.no_op;
    EXPECT_EQ(BuildFwBinName()[7], c.letter) << int(c.super_die) << int(c.pure_slc) << int(c.no_op);
  }
  // Unbalance replaces the sixth and seventh letters together, so neither the die nor the channel
  // letter shows.
  AP_INIState.EnUnbalance = 1;
  EXPECT_EQ(BuildFwBinName().substr(5, 2), "__");
  AP_INIState.EnUnbalance = 0;
  AP_INIState.EnVD = 1;
  EXPECT_EQ(BuildFwBinName()[5], 'D');
  // EnVD is still on here: three dies have no letter even then.
  AP_INIState.bLunCount = 3;
  EXPECT_EQ(BuildFwBinName()[5], '#');
}

TEST_F(GlobalParametersTest, NameLettersByChannelsBanksAndPages) {
  Derive("B47R4T1");
  struct Case {
    int channels, banks;
    char letter;
  };
  // The place in the row is (banks - 1) * 8 + channels: 8 channels with 3 banks is 24, an X. After
  // Z at 26 the digits go on, so 3 with 4 is 27, a 1, and 8 with 4 is 32, a 6. Nine channels or
  // five banks fall outside and give #.
  for (const Case& c : {Case{1, 1, 'A'}, Case{8, 1, 'H'}, Case{1, 2, 'I'}, Case{8, 3, 'X'}, Case{1, 4, 'Y'},
                        Case{2, 4, 'Z'}, Case{3, 4, '1'}, Case{8, 4, '6'}, Case{9, 1, '#'}, Case{1, 5, '#'}}) {
    AP_FlashSet.ucChannel = BYTE(c.channels);
    AP_FlashSet.ucBankNum = BYTE(c.banks);
    EXPECT_EQ(BuildFwBinName()[6], c.letter) << c.channels << "x" << c.banks;
  }
  for (const auto& [pages, letter] : {std::pair{1536, 'P'}, {64, 'A'}, {1344, 'T'}, {100, '#'}}) {
    AP_FlashSet.wPages = WORD(pages);
    EXPECT_EQ(BuildFwBinName()[3], letter) << pages;
  }
  // The first letter needs both values: type 10 gives D or M depending on the clock, and 400 has
  // no letter for type 8 although B47R4T1 gets its T at that clock.
  for (const auto& [type, clock, letter] :
       {std::tuple{10, 123, 'D'}, {10, 800, 'M'}, {8, 400, '#'}, {6, 600, 'U'}, {11, 200, '#'}}) {
    AP_FlashSet.ucInterfaceType = BYTE(type);
    AP_INIState.Clock = WORD(clock);
    EXPECT_EQ(BuildFwBinName()[0], letter) << type << "@" << clock;
  }
}

TEST_F(GlobalParametersTest, BinTypeRowsWithSpecialRules) {
  // Row 0 is reshaped in place and only its name changes per case, so differing results come from
  // the name alone. TearDown resets the list.
  FlashListEntry& e = FlashList[0];
  e.ucDiePerCE = 4;
  e.wBlocks = 4096;
  e.ucPlanes = 2;
  struct Case {
    const char* name;
    BYTE lun, page, block, stpu, row_block;
  };
  // 4096 blocks / 2 planes / 4 dies is 512, hence the row block shift of 9; JGS2X is the exception
  // with 11. The order matters: BIC2 has to come straight after BIC3x, whose values it keeps.
  for (const Case& c : {Case{"N28A1", 2, 13, 9, 6, 9}, Case{"JGS2X", 3, 11, 10, 6, 11}, Case{"BIC3x", 2, 10, 11, 6, 9},
                        Case{"BIC2", 2, 10, 11, 6, 9}}) {
    e.FlashUniName = c.name;
    ASSERT_TRUE(QX_UpdateGlobalParameter(0, &AP_INIState));
    EXPECT_EQ(AP_FlashSet.bRowLunShift, c.lun) << c.name;
    EXPECT_EQ(AP_FlashSet.bPageShift, c.page) << c.name;  // BIC2 keeps the previous row's values
    EXPECT_EQ(AP_FlashSet.bBlockShift, c.block) << c.name;
    EXPECT_EQ(AP_FlashSet.bStpuShift, c.stpu) << c.name;
    EXPECT_EQ(AP_FlashSet.bRowBlockShift, c.row_block) << c.name;
  }
}

TEST_F(GlobalParametersTest, UnusableEntriesAreRefusedAndNothingChanges) {
  MessageRecorder messages;
  Derive("B47R4T1");
  // A copy of the record from a good run, to compare with after each refusal.
  const FlashSetRecord before = AP_FlashSet;
  FlashListEntry& e = FlashList[1];
  const FlashListEntry good = e;
  struct Case {
    const char* what;
    void (*spoil)(FlashListEntry&);
  };
  // Each case breaks one condition of a valid row. The two page cases choose a vendor and type
  // whose pages are divided: 2 / 3 and 3 / 4 are both 0 in integers.
  const Case cases[] = {
      {"planes", [](FlashListEntry& x) { x.ucPlanes = 0; }},
      {"dies", [](FlashListEntry& x) { x.ucDiePerCE = 0; }},
      {"blocks", [](FlashListEntry& x) { x.wBlocks = 0; }},
      {"pages", [](FlashListEntry& x) { x.wPages = 0; }},
      {"blocks below dies", [](FlashListEntry& x) { x.wBlocks = 1; }},
      {"third of the pages", [](FlashListEntry& x) { x.ucFlashVendor = 2, x.ucFlashType = 2, x.wPages = 2; }},
      {"quarter of the pages", [](FlashListEntry& x) { x.ucFlashVendor = 5, x.ucFlashType = 3, x.wPages = 3; }},
      {"long name", [](FlashListEntry& x) { x.FlashUniName = "ABCDEFGHIJ"; }},
  };
  for (const Case& c : cases) {
    // Restored before every case, so that the damage of one case can't cause the refusal of the
    // next.
    e = good;
    c.spoil(e);
    messages.Clear();
    EXPECT_FALSE(QX_UpdateGlobalParameter(1, &AP_INIState)) << c.what;
    ASSERT_EQ(messages.Messages().size(), 1u) << c.what;
    EXPECT_EQ(messages.Messages()[0].caption, "Error");
    // Compares the whole record, so a run that wrote some fields before refusing would be caught.
    EXPECT_EQ(std::memcmp(&AP_FlashSet, &before, sizeof before), 0) << c.what;
    EXPECT_EQ(AP_INIState.FlashUniName, "B47R4T1") << c.what;
  }
  e = good;
  e.ucPlanes = 3;  // kept: halving count 1
  EXPECT_TRUE(QX_UpdateGlobalParameter(1, &AP_INIState));
  // Halving 3 once gives 1, so the shift is 1; CeilLog2 would give 2 for the same value.
  EXPECT_EQ(AP_FlashSet.bRowPlaneShift, 1);
  // The first index past the end of the list must be refused as well.
  EXPECT_FALSE(QX_UpdateGlobalParameter(kMaxFlashEntries, &AP_INIState));
}

TEST(ReadFileBytes, ReadsExactlyOrFails) {
  ConfigTestFolder folder("qx_bytes_");
  const std::string path = folder.Write("f.bin", "0123456789");
  BYTE buffer[8];
  // A filler that is neither text nor zero shows which bytes the call wrote.
  std::memset(buffer, 0xEE, sizeof buffer);
  // Four bytes from offset 2 plus a closing zero: the buffer needs room for count + 1 bytes.
  ASSERT_TRUE(ReadFileBytes(path, 2, 4, buffer));
  EXPECT_STREQ(reinterpret_cast<char*>(buffer), "2345");
  EXPECT_EQ(buffer[5], 0xEE);  // nothing beyond count + 1

  std::memset(buffer, 0xEE, sizeof buffer);
  // Only "89" is left from offset 8. The call fails, yet the bytes it got stay in the buffer with
  // zeros after them.
  EXPECT_FALSE(ReadFileBytes(path, 8, 4, buffer));  // two bytes short
  EXPECT_STREQ(reinterpret_cast<char*>(buffer), "89");
  EXPECT_EQ(buffer[4], 0);
  EXPECT_FALSE(ReadFileBytes(folder.Path("none"), 0, 4, buffer));
}

TEST(CeilLog2, Table) {
  // Exact powers and their neighbours: 1024 is 10 but 1025 already 11, and 384 lies between 256
  // and 512, so it is 9.
  const DWORD cases[][2] = {{1, 0}, {2, 1}, {3, 2}, {384, 9}, {1024, 10}, {1025, 11}, {2960, 12}};
  for (const auto& c : cases) EXPECT_EQ(CeilLog2(c[0]), c[1]) << c[0];
}

}  // namespace
