/*
 * Checks that the timing readers pick the right section of a TMC ini file and copy its values into
 * the global records. A test typically writes a small file into its own folder, sets the inputs in
 * AP_INIState and AP_FlashSet, calls ReadInitTMCIni, ReadBestTMCIni or ReadBestTMCProfileIni, and
 * compares AP_FwSet or the output buffer. Inputs and results are shared by the whole process, so
 * the fixture resets them around each test, while inside one test a value set for one case stays
 * until the next case overwrites it. The last test reads the demo files instead.
 */
#include "qxlib/config/timing_profiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

#include "config_test_folder.h"
#include "qxlib/config/ini_engine.h"
#include "tests/support/trace_capture.h"

namespace {

class TimingProfilesTest : public ::testing::Test {
 protected:
  // Runs before each test so that it does not depend on which tests ran earlier in the process;
  // TearDown repeats the resets so that nothing set here leaks into tests outside this fixture.
  void SetUp() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    qx::ResetIniEngine();
  }
  void TearDown() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    qx::ResetIniEngine();
  }

  // As a member it is built before SetUp and destroyed after TearDown, so the ini engine is reset
  // while the folder still exists.
  ConfigTestFolder folder_{"qx_tmc_"};
};

TEST_F(TimingProfilesTest, InitialSectionByDefaultTiming) {
  const std::string path = folder_.Write(
      "TMC/D/TMC_LGC.ini",
      "[TIMING_SETTING_TYPE_0003300]\nTiming_Mode=0x1\n[TIMING_SETTING_TYPE_0103300]\nTiming_Mode=0x2\n"
      "[TIMING_SETTING_TYPE_1003300]\nTiming_Mode=0x3\nController_Driving=40\nController_ODT=55\n"
      "Controller_Odt=66\nLcdl_Auto_Update_Ch7=0x12345678\nIo_Slew_Rate_control1_Ch0=0xAB\n"
      "Io_Slew_Rate_Control1_Ch0=0xCD\nMatrix_Odt_En=0x1FF\n");
  struct Case {
    BYTE default_timing;
    BYTE mode;
    DWORD type;
  };
  // DefaultTiming 1 and 3 share a section, and 9, a value with no section of its own, falls back
  // to the one for 0. TimingType is the section's digits read as a decimal number, so the leading
  // zero goes: 0103300 becomes 103300.
  for (const Case& c : {Case{0, 1, 3300}, Case{1, 2, 103300}, Case{3, 2, 103300}, Case{9, 1, 3300},
                        Case{2, 3, 1003300}}) {
    AP_INIState.DefaultTiming = c.default_timing;
    EXPECT_TRUE(ReadInitTMCIni(path));
    const TimingSetting& t = AP_FwSet.init_timing_setting;
    EXPECT_EQ(t.Timing_Mode, c.mode) << int(c.default_timing);
    EXPECT_EQ(t.TimingType, c.type) << int(c.default_timing);
    EXPECT_EQ(t.wFreqVal, 33);
  }
  const TimingSetting& t = AP_FwSet.init_timing_setting;  // of the last case, DefaultTiming 2
  EXPECT_EQ(t.Controller_Driving, 40);
  EXPECT_EQ(t.Controller_Odt, 55);  // the initial section spells it Controller_ODT
  EXPECT_EQ(t.Lcdl_Auto_Update[7], 0x12345678u);
  // The file holds two spellings that differ only in the case of one letter; the value comes from
  // control1 (0xAB), not from Control1 (0xCD).
  EXPECT_EQ(t.Io_Slew_Rate_control1[0], 0xABu);
  EXPECT_EQ(t.Matrix_Odt_En, 0xFF);  // low byte
}

TEST_F(TimingProfilesTest, FlagsAndClockFieldsFor33And400And800MHz) {
  struct Case {
    WORD clock;
    DWORD word;
    WORD x50, x5, per100;
    BYTE per80, per400;
  };
  // The products are plain multiples (33 * 50 = 1650, 33 * 5 = 165), and the quotients round up:
  // 33 / 100 gives 1, 400 / 80 gives 5, 800 / 400 gives 2. At 800 the largest product is 40000,
  // which still fits an unsigned WORD but would not fit a signed one.
  const Case cases[] = {
      {33, 0x0F000200, 1650, 165, 1, 1, 1},
      {400, 0x0F001500, 20000, 2000, 4, 5, 1},
      {800, 0x0F002A00, 40000, 4000, 8, 10, 2},
  };
  for (const Case& c : cases) {
    TimingSetting t;
    t.wFreqVal = c.clock;
    ComputeTimingClockFields(t);
    for (DWORD word : t.ClockWord) EXPECT_EQ(word, c.word) << c.clock;
    EXPECT_EQ(t.ClockTimes50, c.x50) << c.clock;
    EXPECT_EQ(t.ClockTimes5, c.x5) << c.clock;
    EXPECT_EQ(t.ClockPer100Up, c.per100) << c.clock;
    EXPECT_EQ(t.ZeroWord, 0) << c.clock;
    EXPECT_EQ(t.ClockPer80Up, c.per80) << c.clock;
    EXPECT_EQ(t.ClockPer400Up, c.per400) << c.clock;
    EXPECT_EQ(t.FixedOne[0], 1);
    EXPECT_EQ(t.FixedOne[1], 1);
    for (WORD mask : t.Mask) EXPECT_EQ(mask, 0x0FFF);
  }

  // The section is empty on purpose: the two flags checked below follow from wTimingClass and
  // BestTiming, not from a key of the file.
  const std::string path = folder_.Write("TMC_TGL2.ini", "[TIMING_SETTING_TYPE_0003300]\n");
  // Classes 100 and 110 clear the class flag, while 120 and 0 set it; BestTiming 1 and 3 set the
  // best flag, while 0 and 4 clear it. Only the first entry names std::tuple, which fixes the
  // element type for the bare braces after it.
  for (const auto& [timing_class, best, class_flag, best_flag] :
       {std::tuple{100, 0, 0, 0}, {110, 1, 0, 1}, {120, 3, 1, 1}, {0, 4, 1, 0}}) {
    AP_FlashSet.wTimingClass = WORD(timing_class);
    AP_INIState.BestTiming = BYTE(best);
    ReadInitTMCIni(path);
    EXPECT_EQ(AP_FwSet.init_timing_setting.TimingClass, class_flag) << timing_class;
    EXPECT_EQ(AP_FwSet.init_timing_setting.BestTimingFlag, best_flag) << best;
  }
}

TEST_F(TimingProfilesTest, BestSectionByInterfaceClockAndProfile) {
  std::string text = "[TIMING_SETTING_TYPE_0840001]\nClock=400\nController_Odt=66\nController_ODT=55\nMatrix_Odt_En=0x1\n";
  // The decimal number c * 10 + e is written behind 0x, so the channel becomes the high hex digit
  // and the CE the low one: channel 3, CE 7 is written as 0x37 and must come back as 0x37, not as
  // 37.
  for (int c = 0; c < 4; ++c)
    for (int e = 0; e < 8; ++e)
      text += "Matrix_Odt_Ch" + std::to_string(c) + "Ce" + std::to_string(e) + "=0x" + std::to_string(c * 10 + e) + "\n";
  const std::string path = folder_.Write("TMC_ONFI3.ini", text);
  // These three inputs select the section: type 8, clock 400 and profile 1 line up with the digits
  // 08, 400 and 01 of 0840001.
  AP_FlashSet.ucInterfaceType = 8;
  AP_INIState.Clock = 400;
  AP_FwSet.SetFeatureSettingProfile = 1;
  TraceCapture trace;
  EXPECT_TRUE(ReadBestTMCIni(path));
  EXPECT_TRUE(trace.Contains("Best timing is TIMING_SETTING_TYPE_0840001"));
  const TimingSetting& t = AP_FwSet.timing_setting_after_setfeature;
  EXPECT_EQ(t.TimingType, 840001u);
  EXPECT_EQ(t.wFreqVal, 400);
  // Here the Controller_Odt spelling wins, the opposite of the initial section, so the two readers
  // must not share one key name.
  EXPECT_EQ(t.Controller_Odt, 66);
  EXPECT_EQ(t.ClockTimes50, 20000);
  EXPECT_EQ(AP_FwSet.MatrixOdt[0][0], 0x0u);
  EXPECT_EQ(AP_FwSet.MatrixOdt[3][7], 0x37u);
  EXPECT_EQ(AP_FwSet.MatrixOdt[1][2], 0x12u);
}

TEST_F(TimingProfilesTest, BestFailures) {
  AP_FlashSet.ucInterfaceType = 8;
  AP_INIState.Clock = 400;
  // A marker that no section in this test could produce, so that any write to the field by a
  // failed read shows.
  AP_FwSet.timing_setting_after_setfeature.TimingType = 4242;
  EXPECT_FALSE(ReadBestTMCIni(""));

  // A section without Clock: false, a trace line, the timing type unchanged.
  const std::string path = folder_.Write("TMC_ONFI3.ini", "[TIMING_SETTING_TYPE_0840000]\nTiming_Mode=0x1\n");
  TraceCapture trace;
  EXPECT_FALSE(ReadBestTMCIni(path));
  // The frequency comes from the section's own Clock key: it is 0 here although AP_INIState.Clock
  // is 400.
  EXPECT_TRUE(trace.Contains("timing_setting_after_setfeature.wFreqVal is 0!"));
  EXPECT_EQ(AP_FwSet.timing_setting_after_setfeature.TimingType, 4242u);

  // A missing file: false and the defaults; the initial record keeps 33 MHz.
  AP_FwSet.init_timing_setting.Timing_Mode = 5;
  EXPECT_FALSE(ReadInitTMCIni(folder_.Path("none.ini")));
  // The 5 planted above is gone, so a failed read still clears the record first.
  EXPECT_EQ(AP_FwSet.init_timing_setting.Timing_Mode, 0);
  EXPECT_EQ(AP_FwSet.init_timing_setting.wFreqVal, 33);
  EXPECT_FALSE(ReadInitTMCIni(""));
}

TEST_F(TimingProfilesTest, ProfileNameForTheCECount) {
  const std::string path = folder_.Write(
      "TMC_TGL2.ini", "[TMC_SELECT_2LUN]\nCH_NUM_4=0101010_0202020\nCH_NUM_8=0040003_0040003000\n");
  AP_FlashSet.ucDiePerCE = 2;
  AP_INIState.Channel = 4;
  struct Case {
    BYTE channel;
    BYTE bank;
    const char* expected;
  };
  // Bank counts from 1 into the list split at the underscores: for channel 4, bank 2 takes the
  // second entry. Banks 0 and 3 lie outside that list and leave the buffer untouched.
  for (const Case& c : {Case{4, 2, "0202020"}, Case{4, 1, "0101010"}, Case{4, 3, "keep"}, Case{4, 0, "keep"},
                        Case{8, 1, "0040003"}, Case{8, 2, "0000000"},  // does not fit 9 characters
                        Case{2, 1, "0000000"}}) {                       // no key: the default list
    AP_INIState.Channel = c.channel;
    AP_INIState.Bank = c.bank;
    // Filled afresh for each case, so that "keep" can only mean the call wrote nothing. Its ten
    // bytes hold nine characters and the terminator, which the ten-digit entry for channel 8
    // exceeds.
    char output[10] = "keep";
    // True even when the buffer was left alone; only an empty path or a missing file gives false,
    // so a caller cannot tell from the result whether a name was written.
    EXPECT_TRUE(ReadBestTMCProfileIni(path, output, sizeof output));
    EXPECT_STREQ(output, c.expected) << int(c.channel) << "/" << int(c.bank);
  }
  char output[10] = "keep";
  EXPECT_FALSE(ReadBestTMCProfileIni("", output, sizeof output));
  EXPECT_FALSE(ReadBestTMCProfileIni(folder_.Path("none.ini"), output, sizeof output));
}

TEST_F(TimingProfilesTest, DemoFilesHoldTheSectionsTheDemoFlashTypesNeed) {
  const std::string folder = ConfigTestFolder::DemoFolder() + "TMC/Default/";
  struct Case {
    const char* init_file;
    BYTE default_timing;
    const char* best_file;
    BYTE interface_type;
    WORD clock;
  };
  const Case cases[] = {
      {"TMC_TGL2.ini", 3, "TMC_TGL2.ini", 1, 400},   {"TMC_ONFI4.ini", 2, "TMC_ONFI4.ini", 10, 400},
      {"TMC_TGL2.ini", 1, "TMC_TGL2.ini", 7, 200},   {"TMC_LGC.ini", 0, "TMC_LGC.ini", 0, 33},
      {"TMC_LGC.ini", 0, "TMC_L2T2.ini", 9, 266},    {"TMC_LGC.ini", 0, "TMC_ONFI3.ini", 8, 200},
  };
  for (const Case& c : cases) {
    AP_INIState.DefaultTiming = c.default_timing;
    AP_FlashSet.ucInterfaceType = c.interface_type;
    AP_INIState.Clock = c.clock;
    TraceCapture trace;
    EXPECT_TRUE(ReadInitTMCIni(folder + c.init_file)) << c.init_file;
    EXPECT_TRUE(ReadBestTMCIni(folder + c.best_file)) << c.best_file << " " << int(c.interface_type);
    // Either field being nonzero is enough to show that a section with values was read, since a
    // record left at its defaults holds 0 in Timing_Mode.
    EXPECT_NE(AP_FwSet.init_timing_setting.Timing_Mode + AP_FwSet.init_timing_setting.Controller_Driving, 0);
  }
}

}  // namespace
