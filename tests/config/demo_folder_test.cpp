// The demo tool folder holds one coherent configuration: its settings file, flash list,
// parameter INI and timing profiles derive without a message to the operator.
#include <gtest/gtest.h>

#include "config_test_folder.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/config/global_parameters.h"
#include "qxlib/config/ini_engine.h"
#include "qxlib/config/para_ini.h"
#include "qxlib/config/settings_file.h"
#include "qxlib/config/timing_profiles.h"
#include "tests/support/message_recorder.h"

namespace {

TEST(DemoFolder, SettingsFlashListParameterIniAndTimingProfilesFitTogether) {
  ResetSettingsRecords();
  ResetParameterRecords();
  ResetFlashList();
  qx::ResetIniEngine();
  MessageRecorder messages;

  const std::string folder = ConfigTestFolder::DemoFolder();
  ASSERT_TRUE(ReadMainIni(folder + "DORORU.ini"));
  AP_OtSet.sToolPath = folder;
  int vendors = 0;
  int entries = 0;
  ASSERT_TRUE(LoadFlashList(folder + AP_INIState.ExtFlashFile.str(), vendors, entries));
  // What the die remap leaves for one die on each channel in use.
  AP_INIState.bDieNumCount = AP_INIState.MPChannel;
  AP_INIState.bLunCount = 1;
  EXPECT_EQ(LoadParaIni(), kParaIniRead);

  const int index = FindFlashByUniName(FlashList, entries, AP_INIState.FlashUniName.c_str());
  ASSERT_EQ(FlashList[index].FlashUniName, AP_INIState.FlashUniName.view());
  ASSERT_TRUE(QX_UpdateGlobalParameter(WORD(index), &AP_INIState));
  EXPECT_EQ(BuildFwBinName(), "TCZRCDDI.bin");  // virtual-die RAID on for four dies

  const std::string tmc = folder + "TMC/" + AP_INIState.TMCFolder.str() + "/";
  EXPECT_TRUE(ReadInitTMCIni(tmc + "TMC_TGL2.ini"));
  EXPECT_TRUE(ReadBestTMCIni(tmc + "TMC_TGL2.ini"));
  EXPECT_EQ(AP_FwSet.timing_setting_after_setfeature.wFreqVal, 400);
  EXPECT_TRUE(messages.Messages().empty());

  ResetSettingsRecords();
  ResetParameterRecords();
  ResetFlashList();
  qx::ResetIniEngine();
}

}  // namespace
