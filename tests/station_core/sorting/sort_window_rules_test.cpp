// The sorting result window's rules: drawing a die (also one without a result), the time row and
// its limits, the lights, the settings rows, the LUN buttons and the detail file.
#include <gtest/gtest.h>

#include "qxlib/base/parameter_records.h"
#include "station/core/sorting/sort_scan.h"
#include "station/core/sorting/sort_window_rules.h"
#include "tests/station_core/sorting/sort_fixture.h"
#include "tests/support/temp_tool_folder.h"

namespace {

// These tests feed hand-built read-outs, setting bytes and folders to the window's rules and
// compare the colours, labels and rows that come back. The die tests depend on the global geometry
// of 2 channels, 2 banks and 2 LUNs, which turns a die's position into a record number.
// SortDrawDie also writes to the read-out it is given, so the order of draws within a test
// matters. The time and settings tests work on raw setting bytes, where each value has a fixed
// offset and its low byte comes first.
class SortWindowRules : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsRecords();
    AP_INIState.MaxPhyChannel = 2;
    AP_INIState.MaxPhyBank = 2;
    AP_FlashSet.ucDiePerCE = 2;
  }
  void TearDown() override { ResetSettingsRecords(); }
  // A valid die-info record with the given total bad blocks and result.
  void Record(int index, WORD total_bad, BYTE result) {
    auto& r = out_.m_aDieInfoRec[static_cast<std::size_t>(index)];
    r.fill(0);
    r[0] = 0x80;
    // Just the low byte is stored and byte 9 stays 0 from the fill, so a total passed in here has
    // to be below 256.
    r[8] = static_cast<BYTE>(total_bad);
    r[26] = result;
    r[40] = 33;  // tRead
  }
  SortReadOut out_;
};

TEST_F(SortWindowRules, DiesAreDrawnByTheirResultAndUnreadDiesNeverGreen) {
  // The result byte decides the colour: with TestResult 0 the die is green even though it has 4
  // ECC fails.
  out_.m_aDieTestInfo[0][1][0].TestResult = 0;
  out_.m_aDieTestInfo[0][1][0].ECCFailNum = 4;
  const SortDieDraw pass = SortDrawDie(out_, 0, 1, 0, 1);
  EXPECT_EQ(pass.shape, kClGreen);
  EXPECT_TRUE(pass.pass);
  EXPECT_TRUE(pass.info_button);
  EXPECT_EQ(pass.labels[3], "EF:4") << "the ECC-fail count carries EF: too";
  out_.m_aDieTestInfo[1][0][0].TestResult = 0x04;
  EXPECT_EQ(SortDrawDie(out_, 1, 0, 0, 2).shape, kClRed);
  EXPECT_FALSE(SortDrawDie(out_, 1, 0, 0, 2).pass);

  // Channel 1, bank 0, LUN 1 without a result: its record is 1 x 2 x 2 + 1 x 2 + 0 = 6, not the
  // record of bank 1, LUN 0 (5).
  EXPECT_EQ(SortDieInfoIndex(1, 0, 1), 6);
  // Worked out the same way, bank 1 and LUN 0 give 1 x 2 x 2 + 0 x 2 + 1 = 5. Swapping bank and
  // LUN would mix up these two dies.
  EXPECT_EQ(SortDieInfoIndex(1, 1, 0), 5);
  out_.m_aDieTestInfo[1][0][1].TestResult = 0xFF;
  out_.m_aDieUnread[1][0][1] = true;
  Record(6, 7, 0);
  Record(5, 99, 2);
  // 255 stands for no number from the mark page, so the record is found by position. That is
  // record 6 with total 7; "TB:99" would mean record 5 was taken.
  const SortDieDraw first = SortDrawDie(out_, 1, 0, 1, 255);
  EXPECT_EQ(first.shape, kClRed);
  EXPECT_EQ(first.lun_label, "X");
  EXPECT_FALSE(first.info_button);
  EXPECT_FALSE(first.pass);
  EXPECT_EQ(first.labels[0], "TB:7");
  // Drawing copies the record into the die's test info: 33 is byte 40 of record 6. The draw
  // therefore changes its own input.
  EXPECT_EQ(out_.m_aDieTestInfo[1][0][1].tRead, 33);
  // Record 6 carries result 0, which would draw green if it were copied as well. The second draw
  // runs on the already changed data and must still see 0xFF.
  const SortDieDraw again = SortDrawDie(out_, 1, 0, 1, 255);
  EXPECT_EQ(again.shape, kClRed) << "a copied record never makes an unread die pass";
  EXPECT_EQ(again.lun_label, "X");
  EXPECT_EQ(out_.m_aDieTestInfo[1][0][1].TestResult, 0xFF);

  // A number from the mark page picks its record; an invalid record leaves the values.
  out_.m_aDieTestInfo[0][0][0] = DieTestInfo{};
  out_.m_aDieTestInfo[0][0][0].TestResult = 0xFF;
  out_.m_aDieUnread[0][0][0] = true;
  // By position die (0, 0, 0) would use record 0; the number 3 passed to the draw overrides that.
  Record(3, 12, 1);
  EXPECT_EQ(SortDrawDie(out_, 0, 0, 0, 3).labels[0], "TB:12");
  out_.m_aDieTestInfo[0][0][1].TestResult = 0xFF;
  out_.m_aDieUnread[0][0][1] = true;
  // Die (0, 0, 1) maps to 0 x 2 x 2 + 1 x 2 + 0 = 2. Clearing byte 0 removes the 0x80 that marks
  // record 2 as valid, so its values are not copied and the total stays 0.
  out_.m_aDieInfoRec[2][0] = 0;
  EXPECT_EQ(SortDrawDie(out_, 0, 0, 1, 255).labels[0], "TB:0");
  EXPECT_EQ(SortDrawDie(out_, 0, 0, 1, 200).lun_label, "X") << "a number beyond the records";
  AP_INIState.MaxPhyBank = 8;
  AP_INIState.MaxPhyChannel = 8;
  AP_FlashSet.ucDiePerCE = 4;
  // 7 x 8 x 4 + 3 x 8 + 3 = 251, which no longer fits, so the caller gets -1 and not an index
  // outside the array.
  EXPECT_EQ(SortDieInfoIndex(7, 3, 3), -1) << "beyond the 128 records";
}

TEST_F(SortWindowRules, TimesPassOnlyStrictlyInsideTheirLimits) {
  std::array<BYTE, kRdtSettingBytes> s{};
  // Stores a 16-bit value low byte first: 300 is 0x012C, so 0x2C goes to `at` and 0x01 to the byte
  // after it.
  const auto put = [&](std::size_t at, WORD v) {
    s[at] = static_cast<BYTE>(v);
    s[at + 1] = static_cast<BYTE>(v >> 8);
  };
  // On each of these four lines the lower limit comes first and the upper one second. The pairs
  // are far apart in the block, so the offsets cannot be derived from each other.
  put(191, 100), put(115, 300);  // tProg SLC
  put(195, 1000), put(119, 3000);  // tProg
  put(193, 40), put(187, 90);  // tRead
  put(189, 20), put(185, 60);  // tRead SLC
  DieTestInfo d;
  d.tErase_SLC = 1;
  d.tErase = 2;
  d.tProg_SLC = 200;
  d.tProg = 2000;
  d.tRead = 50;
  d.tRead_SLC = 30;
  // The erase times 1 and 2 are shown but have no limit here. The read times print SLC first, 30
  // before 50.
  EXPECT_EQ(SortTprogramRow(4, 1, 0, 1, d, s),
            (std::vector<std::string>{"4", "1", "0", "1", "1", "2", "200", "2000", "30", "50", "Pass"}));
  d.tRead = 90;
  EXPECT_EQ(SortTprogramRow(4, 1, 0, 1, d, s).back(), "Fail") << "equal to the upper limit";
  // Back inside its limits, so the next failure is due to tProg_SLC alone.
  d.tRead = 50;
  d.tProg_SLC = 100;
  EXPECT_EQ(SortTprogramRow(4, 1, 0, 1, d, s).back(), "Fail") << "equal to the lower limit";
}

TEST_F(SortWindowRules, LightsLunButtonsAndDetailFile) {
  // A value at or above the second argument is red, otherwise one below the third is green, and
  // what remains is yellow. Red is tested first, which is why 8 with limits 5 and 10 is red
  // although it is below 10.
  EXPECT_EQ(SortLightColour(0, 0, 0), kClRed) << "both thresholds 0: all red";
  EXPECT_EQ(SortLightColour(10, 20, 5), kClYellow);
  EXPECT_EQ(SortLightColour(4, 20, 5), kClGreen);
  EXPECT_EQ(SortLightColour(20, 20, 5), kClRed);
  EXPECT_EQ(SortLightColour(8, 5, 10), kClRed) << "yellow below green: no yellow";
  EXPECT_EQ(SortLightColour(4, 5, 10), kClGreen);

  EXPECT_EQ(SortLunButtons(1), (std::array<bool, 4>{true, false, false, false}));
  EXPECT_EQ(SortLunButtons(2), (std::array<bool, 4>{true, true, false, false}));
  // Three dies per CE enable no button at all, not the first three.
  EXPECT_EQ(SortLunButtons(3), (std::array<bool, 4>{false, false, false, false}));
  EXPECT_EQ(SortLunButtons(4), (std::array<bool, 4>{true, true, true, true}));

  TempToolFolder folder;
  // The file name is appended directly to the path, so the separator must already be there.
  const std::string path = folder.path().string() + "/";
  // With an empty folder the Fail name is returned although no such file exists; the Pass name is
  // chosen once that file is present.
  EXPECT_EQ(SortDetailFile(path, 1, 0, 1), path + "Fail_RDTBad_CH1_BK0(L1).ms0");
  folder.Write("Pass_RDTBad_CH1_BK0(L1).ms0", std::string("x"));
  EXPECT_EQ(SortDetailFile(path, 1, 0, 1), path + "Pass_RDTBad_CH1_BK0(L1).ms0");
}

TEST_F(SortWindowRules, SettingRowsAreTheFortyOneOfTheSettingBlock) {
  const auto pattern = sort_test::PatternPage("SN");
  std::array<BYTE, kRdtSettingBytes> setting{};
  // In the pattern page the setting block starts at byte 4 and the version block at byte 3072, so
  // offsets into `setting` are 4 lower than in the page.
  std::copy(pattern.begin() + 4, pattern.begin() + 4 + kRdtSettingBytes, setting.begin());
  // Low byte first, these give 0x1234 = 4660 for SpecialTestCase and 0x03FF = 1023 for TSAD.
  setting[101] = 0x34, setting[102] = 0x12;
  setting[139] = 0xFF, setting[140] = 0x03;
  std::array<BYTE, kRdtVersionBytes> version{};
  std::copy(pattern.begin() + 3072, pattern.begin() + 3072 + kRdtVersionBytes, version.begin());
  // The vectors are compared whole, so the order of the rows counts as well as their text.
  const std::vector<std::pair<std::string, std::string>> golden = {
      {"MPT version", "MPT1."},
      {"GDP version", std::string("GDP9.", 5)},
      {"RDT version", std::string("RDT4.", 5)},
      {"MPT Time", "2026-12-12 08:00"},
      {"Enable FastSort", "0"},
      {"SLC Custom Page Level", "0"},
      {"TLC Custom Page Level", "0"},
      {"Custom Full BU Star", "0"},
      {"Custom Full BU End", "0"},
      {"Block R/W", "0"},
      {"Enable EraseAll", "1"},
      {"Enable ScanFactory", "1"},
      {"Enable SkipProgStatus", "0"},
      {"Enable SkipEraseStatus", "0"},
      {"Enable Set NAND Test Loop", "1"},
      {"SLC Test Loop", "5"},
      {"Non-SLC Test Loop", "70000"},
      {"SLC R-Loop/W", "0"},
      {"Non-SLC R-Loop/W", "0"},
      {"Retrytype", "0"},
      {"SpecialTestCase", "4660"},
      {"tProgThreshold Upper", "0"},
      {"TLC tProgThreshold Upper", "0"},
      {"tReadThreshold Upper", "0"},
      {"TLC tReadThreshold Upper", "0"},
      {"tProgThreshold Lower", "0"},
      {"TLC tProgThreshold Lower", "0"},
      {"tReadThreshold Lower", "0"},
      {"TLC tReadThreshold Lower", "0"},
      {"tProg Start BU", "0"},
      {"tProg End BU", "0"},
      {"Running Delay", "0"},
      {"TLC/QLC LDPC Threshold", "70"},
      {"SLC LDPC Threshold", "60"},
      {"OpenCard thermal", "0"},
      {"TSAD", "1023"},
      {"Max BB Th Per Die", "80"},
      {"Max Bad Blocks Per Plane", "40"},
      {"Read Fail Blocks Per Plane", "12"},
      {"Program Fail Blocks Per Plane", "13"},
      {"Erase Fail Blocks Per Plane", "14"},
  };
  EXPECT_EQ(SortRdtSettingRows(setting, version), golden);
  AP_FlashSet.ucFlashType = 1;
  // Row 32 is the one listed as "TLC/QLC LDPC Threshold" above; the flash type changes its name
  // but not its place.
  EXPECT_EQ(SortRdtSettingRows(setting, version)[32].first, "MLC LDPC Threshold");
  // A total below the SLC loops shows as a negative number, not a wrapped one.
  setting[69] = 2, setting[70] = setting[71] = setting[72] = 0;
  EXPECT_EQ(SortRdtSettingRows(setting, version)[16].second, "-3");
}

}  // namespace
