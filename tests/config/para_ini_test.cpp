/*
 * Checks how a parameter file fills a ParaSetRecord and what happens when the file or its section
 * is missing. The die count in AP_INIState picks the section, so 8 reads [PARA_8], and each test
 * sets it before reading. ReadParaIni works on a given path and record; LoadParaIni takes the file
 * name from AP_INIState, fills AP_ParaSet and tells the operator about failures. These records and
 * the INI engine are global, so the fixture resets both around each test.
 */
#include "qxlib/config/para_ini.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config_test_folder.h"
#include "qxlib/config/ini_engine.h"
#include "tests/support/message_recorder.h"
#include "tests/support/trace_capture.h"

namespace {

class ParaIniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsRecords();
    qx::ResetIniEngine();
    // Set after the resets so that they cannot clear it again.
    AP_OtSet.sToolPath = folder_.Folder();
  }
  void TearDown() override {
    ResetSettingsRecords();
    qx::ResetIniEngine();
  }

  ConfigTestFolder folder_{"qx_para_"};
};

// [PARA_4] comes first with another EN_VD, so a read from the wrong section would give 9.
// READ_DISTURB is above 65535 and would be cut by any 16-bit step on its way.
TEST_F(ParaIniTest, ReadsTheSectionOfTheDieCount) {
  const std::string path = folder_.Write("PARA/Para_T.ini",
                                         "[PARA_4]\nEN_VD=9\n[PARA_8]\nEN_VD=1\nVD_NUM=8\nMERGE_BU=3\nROLL_RATE=12\n"
                                         "TABLE_BU=300\nREAD_DISTURB=70000\nREAD_DISTURB_HEAD=5\nCHKPTR=2\n"
                                         "RMP_PARTIAL_THR=99\nEN_MATRIX_ODT=1\n");
  AP_INIState.bDieNumCount = 8;
  ParaSetRecord p;
  EXPECT_EQ(ReadParaIni(path, p), kParaIniRead);
  EXPECT_EQ(p.EN_VD, 1);
  EXPECT_EQ(p.VD_NUM, 8);
  EXPECT_EQ(p.MERGE_BU, 3);
  EXPECT_EQ(p.ROLL_RATE, 12);
  EXPECT_EQ(p.TABLE_BU, 300);
  EXPECT_EQ(p.READ_DISTURB, 70000u);
  EXPECT_EQ(p.READ_DISTURB_HEAD, 5u);
  EXPECT_EQ(p.PAGE_RAID_RATE, 64);  // default
  EXPECT_EQ(p.CHKPTR, 2);
  EXPECT_EQ(p.RMP_PARTIAL_THR, 99);
  EXPECT_EQ(p.EN_MATRIX_ODT, 1);
}

TEST_F(ParaIniTest, ResultCodesAndDefaults) {
  const std::string path = folder_.Write("PARA/Para_T.ini", "[PARA_4]\nEN_VD=1\n[PARA_16]\nEN_VD=1\n");
  AP_INIState.bDieNumCount = 8;
  ParaSetRecord p;
  // The 7 marks the record: it survives an empty path, which returns before touching anything, but
  // is wiped by the two later failures.
  p.EN_VD = 7;
  EXPECT_EQ(ReadParaIni("", p), kParaIniEmptyPath);
  EXPECT_EQ(p.EN_VD, 7);  // unchanged

  EXPECT_EQ(ReadParaIni(path, p), kParaIniNoSection);
  // The expected defaults are zero apart from these two rates. Comparing bytes also covers fields
  // this test does not name.
  ParaSetRecord defaults;
  defaults.ROLL_RATE = 10;
  defaults.PAGE_RAID_RATE = 64;
  EXPECT_EQ(std::memcmp(&p, &defaults, sizeof p), 0);

  p.EN_VD = 7;
  EXPECT_EQ(ReadParaIni(folder_.Path("PARA/none.ini"), p), kParaIniLoadFailed);
  EXPECT_EQ(std::memcmp(&p, &defaults, sizeof p), 0);
}

// 99 is the largest value kept. A negative one counts as out of range too, and a replaced value
// leaves a failure line in the trace, while 99 leaves none.
TEST_F(ParaIniTest, ThresholdOfOneHundredOrMoreBecomesFifty) {
  AP_INIState.bDieNumCount = 2;
  for (const auto& [text, expected] : {std::pair{"150", 50}, {"100", 50}, {"99", 99}, {"-1", 50}}) {
    const std::string path = folder_.Write("PARA/Para_T.ini", std::string("[PARA_2]\nRMP_PARTIAL_THR=") + text + "\n");
    TraceCapture trace;
    ParaSetRecord p;
    ReadParaIni(path, p);
    EXPECT_EQ(p.RMP_PARTIAL_THR, expected) << text;
    EXPECT_EQ(trace.Contains("[Fail]!"), expected == 50) << text;
  }
}

TEST_F(ParaIniTest, LoadFallsBackAndTellsTheOperator) {
  MessageRecorder messages;
  AP_INIState.bDieNumCount = 4;

  // The named file.
  folder_.Write("PARA/Para_A.ini", "[PARA_4]\nMERGE_BU=6\n");
  AP_INIState.ExtParaFile = "Para_A.ini";
  EXPECT_EQ(LoadParaIni(), kParaIniRead);
  EXPECT_EQ(AP_ParaSet.MERGE_BU, 6);
  EXPECT_TRUE(messages.Messages().empty());

  // Missing file, no fallback either: the message, then code 18 and its message.
  AP_INIState.ExtParaFile = "Para_B.ini";
  EXPECT_EQ(LoadParaIni(), kParaIniLoadFailed);
  ASSERT_EQ(messages.Messages().size(), 2u);
  EXPECT_EQ(messages.Messages()[0].text, "Please make sure the file Para_B.ini exist!\n");
  EXPECT_EQ(messages.Messages()[0].caption, "Error");
  EXPECT_EQ(messages.Messages()[1].text, "Please check Para.ini(18)");
  // The 6 from the earlier good load must not survive a failed one.
  EXPECT_EQ(AP_ParaSet.MERGE_BU, 0);
  messages.Clear();

  // Missing file with the fallback present; an empty name falls back too. The fallback has no
  // section for this die count.
  folder_.Write("PARA/Para_NULL.ini", "[PARA_2]\nMERGE_BU=1\n");
  for (const char* name : {"Para_B.ini", ""}) {
    AP_INIState.ExtParaFile = name;
    EXPECT_EQ(LoadParaIni(), kParaIniNoSection) << name;
  }
  // One message for each name: when the fallback file exists, the missing named file is not
  // reported, just the die count that does not match.
  EXPECT_EQ(messages.Texts(), (std::vector<std::string>{"Please check Para.ini\nDie count is mismatch!",
                                                        "Please check Para.ini\nDie count is mismatch!"}));
}

// The files in the demo folder must offer [PARA_2], [PARA_4] and [PARA_8]; a renamed or dropped
// section fails here with the file name and die count.
TEST_F(ParaIniTest, DemoFilesHoldEverySectionTheyName) {
  for (const char* name : {"Para_NULL.ini", "Para_Quillon47.ini", "Para_Marrowind31.ini"}) {
    for (int dies : {2, 4, 8}) {
      AP_INIState.bDieNumCount = BYTE(dies);
      ParaSetRecord p;
      EXPECT_EQ(ReadParaIni(ConfigTestFolder::DemoFolder() + "PARA/" + name, p), kParaIniRead) << name << dies;
    }
  }
}

}  // namespace
