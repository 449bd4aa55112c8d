// The settings pages give the drive what they show: numbers the field cannot hold are refused by
// name, the timing profile is the chosen section's number, the switch rules hold after a load,
// and the station's fixed settings and the panels' commands behave as the window promises.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/config/image_files.h"
#include "qxlib/config/profile_ini.h"
#include "qxlib/config/settings_file.h"
#include "station/core/error_codes.h"
#include "station/core/settings/serial_check.h"
#include "station/core/settings/station_settings.h"
#include "station/forms/main_window/main_form.h"
#include "station/forms/vcl_widgets.h"
#include "tests/support/qt_app.h"
#include "tests/support/main_form_fixture.h"
#include "tests/support/station_tool_folder.h"
#include "ui/dialogs.h"

namespace fs = std::filesystem;

namespace {

// The route is a member of the derived fixture, so it is set up after MainFormFixture is
// constructed and taken down before that base goes. It therefore spans the whole test body,
// including the switch-rule test, which calls SetUp again in its loop.
class SettingsPages : public MainFormFixture {
 protected:
  qxui::LibraryMessageRoute library_messages;  // the drive library's boxes, as the program routes them
};

}  // namespace

// Drives the page-to-record copy directly, without START. For a refused text the copy must return
// false, leave the whole snapshot equal and show one message. An accepted text must show none and
// survive the trip into the record and back.
TEST_F(SettingsPages, ANumberTheFieldCannotHoldIsRefusedByName) {
  auto form = Open();
  ASSERT_FALSE(form->StartupLoadFailed());
  struct Case {
    const char* edit;
    const char* text;
    bool refused;
    const char* range;  // the range the refusal names; nullptr: it asks for a number
  };
  // The limits are probed from both sides: 255 is held and 300 refused, -128 is held and -130
  // refused. TempDiff is symmetric and starts at -127, one above MinThermal's lower limit. The
  // padded " 255 " shows that surrounding blanks are dropped before the number is read.
  const Case cases[] = {
      {"DataPathLoopLabeledEdit", "abc", true, nullptr},
      {"DataPathLoopLabeledEdit", "", true, nullptr},
      {"DQSValidRangeLabeledEdit", "300", true, "0 to 255"},
      {"DQSValidRangeLabeledEdit", "255", false, nullptr},
      {"DQSValidRangeLabeledEdit", "-1", true, "0 to 255"},
      {"TempDiffLabeledEdit", "200", true, "-127 to 127"},
      {"TempDiffLabeledEdit", "-127", false, nullptr},
      {"MinThermalLabeledEdit", "-130", true, "-128 to 127"},
      {"MinThermalLabeledEdit", "-128", false, nullptr},
      {"MaxThermalLabeledEdit", "300", true, "0 to 255"},
      {"MaxThermalLabeledEdit", " 255 ", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.edit) + " = \"" + c.text + "\"");
    // Fills the edits from the records again, which wipes the text a refused case left behind.
    // Without it the "abc" of the first case would still stand in its edit and could be the one
    // refused when the DQS range is tried.
    form->UpdateStruct2UI();
    dialogs->Clear();
    const auto before = SettingsSnapshot();
    auto* edit = Find<TLabeledEdit>(*form, c.edit);
    edit->setText(c.text);
    EXPECT_EQ(form->UpdateUI2Struct(), !c.refused);
    if (!c.refused) {
      EXPECT_TRUE(dialogs->Log().empty());
      // What the drive gets reads back as what was typed.
      form->UpdateStruct2UI();
      EXPECT_EQ(edit->text().toStdString(), QString(c.text).trimmed().toStdString());
      continue;
    }
    EXPECT_TRUE(before == SettingsSnapshot()) << "no record changed";
    const std::vector<std::string> texts = dialogs->MessageTexts();
    // An ASSERT, because the lines below index texts[0]. It also demands a single message, so one
    // bad field must not bring up a row of boxes.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("\"" + edit->caption().toStdString() + "\""), std::string::npos) << texts[0];
    if (c.range != nullptr) {
      EXPECT_NE(texts[0].find(c.range), std::string::npos) << texts[0];
    }
  }
}

// The renamed section leaves a list whose second entry, at index 1, carries profile number 2.
// Position and number now differ, so code that stored or looked up the list index instead of the
// number would fail here.
TEST_F(SettingsPages, TheTimingProfileIsTheChosenSectionsNumber) {
  // Profile 01 of Toggle 2.0 at 400 MHz is gone; 02 takes its place.
  {
    std::string ini = tool.Read("TMC/Default/TMC_TGL2.ini");
    const std::string from = "[TIMING_SETTING_TYPE_0140001]";
    // If the demo file lacks the section, find returns npos and replace throws std::out_of_range.
    // The test then fails at once instead of running on an unchanged file.
    ini.replace(ini.find(from), from.size(), "[TIMING_SETTING_TYPE_0140002]");
    // The unnamed stream is destroyed at the end of this statement, so the file is complete before
    // Open reads it. Binary mode keeps the line endings that Read returned.
    std::ofstream(tool.Path("TMC/Default/TMC_TGL2.ini"), std::ios::binary) << ini;
  }
  auto form = Open();
  ASSERT_FALSE(form->StartupLoadFailed());
  auto* tmc = Find<QComboBox>(*form, "TMCComboBox");
  ASSERT_EQ(tmc->count(), 2);
  ASSERT_EQ(tmc->itemText(1), "TIMING_SETTING_TYPE_0140002");
  tmc->setCurrentIndex(1);
  // QComboBox emits activated for a choice made by the user, not for setCurrentIndex. The test
  // emits it by hand so that the form's handler runs as it would for an operator.
  emit tmc->activated(1);
  ASSERT_TRUE(form->UpdateUI2Struct());
  EXPECT_EQ(AP_FwSet.SetFeatureSettingProfile, 2);
  // The type packs interface, clock and profile into one decimal number: 100000 + 40000 + 2 =
  // 140002, the digits at the end of the section name.
  EXPECT_EQ(AP_FwSet.timing_setting_after_setfeature.TimingType, 1u * 100000 + 400 * 100 + 2);

  // Shown by its number, wherever it stands in the list.
  tmc->setCurrentIndex(0);
  form->UpdateStruct2UI();
  EXPECT_EQ(tmc->currentIndex(), 1);
  // A profile number the list does not hold selects nothing and is kept.
  AP_FwSet.SetFeatureSettingProfile = 1;
  // Profile 1 was renamed away, so the combo box has nothing to select and stands at -1. Copying
  // the page back must then leave the record at 1, not store something derived from -1.
  form->UpdateStruct2UI();
  EXPECT_EQ(tmc->currentIndex(), -1);
  ASSERT_TRUE(form->UpdateUI2Struct());
  EXPECT_EQ(AP_FwSet.SetFeatureSettingProfile, 1);
}

// The refusal must name both the clock and the timing file, so the operator knows what does not
// fit. A timing frequency of 0 afterwards shows that no earlier clock's timing was left in the
// record.
TEST_F(SettingsPages, AClockWithoutTheTimingProfileRefusesStart) {
  auto form = Open();
  ASSERT_FALSE(form->StartupLoadFailed());
  auto* clock = Find<QComboBox>(*form, "ClockComboBox");
  clock->setCurrentIndex(8);  // 800 MHz: the demo's Toggle 2.0 file has no profile for it
  emit clock->activated(8);
  EXPECT_EQ(Find<QComboBox>(*form, "TMCComboBox")->count(), 0);
  dialogs->Clear();
  // Calling the handler directly runs START's checks within this call and does not depend on the
  // button being enabled, as click() would.
  form->ExecuteButtonClick(nullptr);
  const std::vector<std::string> texts = dialogs->MessageTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("800 MHz"), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("TMC_TGL2.ini"), std::string::npos) << texts[0];
  EXPECT_EQ(AP_FwSet.timing_setting_after_setfeature.wFreqVal, 0);
  EXPECT_FALSE(form->Running());
}

TEST_F(SettingsPages, LoadFlashIniKeepsTheFlashTypeByItsName) {
  auto form = Open();
  ASSERT_EQ(AP_INIState.FlashUniName.str(), "B47R4T1");
  const std::string list = tool.Read("Flash.ini");
  // Cuts one vendor's section out of the list, from its header up to the line break before the
  // next "[" at a line start. The end + 1 keeps that line break; for the last section the rest of
  // the file is taken. An unknown vendor makes substr throw.
  auto vendor_block = [&](const std::string& vendor) {
    const std::size_t at = list.find("[" + vendor + "]");
    const std::size_t end = list.find("\n[", at + 1);
    return list.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  };
  // The same types with the vendors in the other order: the old items would pick BIC31M4.
  std::ofstream(tool.Path("swapped.ini"), std::ios::binary)
      << "[Version]\nFlashIniVer=DEMO-1.1\n\n[Vendor]\nName00=Marrowind\nName01=Quillon\n\n"
      << vendor_block("Marrowind") << "\n" << vendor_block("Quillon") << "\n";
  // The file answer is queued first because the trigger on the next line opens the file dialog and
  // consumes the answer before it returns.
  dialogs->AnswerFile(tool.Path("swapped.ini"));
  Find<QAction>(*form, "LoadFlashini")->trigger();
  EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{});
  EXPECT_EQ(AP_INIState.FlashUniName.str(), "B47R4T1");
  EXPECT_EQ(AP_FlashSet.sFlashFullName.str(), "QLN47R4T1e");
  EXPECT_EQ(Find<QComboBox>(*form, "FlashVendorComboBox")->currentText(), "Quillon");
  EXPECT_TRUE(Find<QComboBox>(*form, "FlashTypeComboBox")->currentText().startsWith("B47R4T1"));

  // A list without the type says so and takes its first type.
  std::ofstream(tool.Path("other.ini"), std::ios::binary)
      << "[Version]\nFlashIniVer=DEMO-1.2\n\n[Vendor]\nName00=Marrowind\n\n" << vendor_block("Marrowind") << "\n";
  dialogs->Clear();
  dialogs->AnswerFile(tool.Path("other.ini"));
  Find<QAction>(*form, "LoadFlashini")->trigger();
  const std::vector<std::string> texts = dialogs->MessageTexts();
  ASSERT_GE(texts.size(), 1u);  // the new type's capacity may have its own word after it
  EXPECT_NE(texts[0].find("B47R4T1"), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("other.ini"), std::string::npos) << texts[0];
  // With B47R4T1 gone, the choice falls to the first type of the only vendor left, Marrowind,
  // which is BIC31M4.
  EXPECT_EQ(AP_INIState.FlashUniName.str(), "BIC31M4");
}

TEST_F(SettingsPages, TheStationsFixedSettingsHoldWhateverTheFileSays) {
  // Each key is given the opposite of what the station fixes, so a right value later cannot come
  // from the file. They are written before Open because the form loads the file while it opens.
  SetKeys({{"FwSetting", "EnDRAMless", "0"},
           {"DeviceSetting", "DramProfile", "3"},
           {"TestItems", "EnCheckNandReset", "1"},
           {"TestItems", "EnCheckDQS", "1"},
           {"TestItems", "EnCheckNandTime", "1"}});
  auto form = Open();
  ASSERT_FALSE(form->StartupLoadFailed());
  auto* dramless = Find<QCheckBox>(*form, "DRAMlessCheckBox");
  EXPECT_TRUE(dramless->isChecked());
  EXPECT_FALSE(dramless->isEnabled());
  for (const char* name : {"CheckNANDResetCheckBox", "DQSCheckBox", "CheckNANDTimeCheckBox"}) {
    auto* box = Find<QCheckBox>(*form, name);
    // isHidden tells whether the widget itself was hidden. A test for not being visible would also
    // pass for a box on a tab page that is merely not in front, and would prove nothing.
    EXPECT_TRUE(box->isHidden()) << name;
    EXPECT_FALSE(box->isChecked()) << name;
  }
  EXPECT_FALSE(Find<QCheckBox>(*form, "CheckNANDResetCheckBox")->isEnabled());
  // God Mode off: the groups and the label it arranges are found by their names.
  EXPECT_TRUE(Find<QWidget>(*form, "OtherSettingGroupBox")->isHidden());
  EXPECT_TRUE(Find<QWidget>(*form, "LDPCReadEmptyThresholdGroupBox")->isHidden());
  EXPECT_NE(Find<QLabel>(*form, "DramTypeLabel"), nullptr);
  for (const char* name : {"CloseBlockRefreshThresholdLabeledEdit", "SWLThresholdLabeledEdit"})
    EXPECT_TRUE(Find<QWidget>(*form, name)->isHidden()) << name;

  // What the drives get, from the pages.
  ASSERT_TRUE(form->UpdateUI2Struct());
  // Shows the override reaching the records: the file's EnDRAMless 0 has become 1 and its
  // DramProfile 3 has become 0, while the three checks that were on are off.
  EXPECT_EQ(AP_INIState.EnDRAMless, 1);
  EXPECT_EQ(AP_INIState.DramProfile, 0);
  EXPECT_EQ(AP_INIState.EnCheckNandReset, 0);
  EXPECT_EQ(AP_INIState.EnCheckDQS, 0);
  EXPECT_EQ(AP_INIState.EnCheckNandTime, 0);
}

TEST_F(SettingsPages, SwitchRulesHoldForSwitchesLoadedFromAFile) {
  // Each key is a section, a name and a value. The check receives the opened form, so it can
  // compare the widgets with the global records the drive settings come from.
  struct Case {
    const char* name;
    std::vector<std::array<std::string, 3>> keys;
    std::function<void(TMainForm&)> check;
  };
  const Case cases[] = {
      {"Pure SLC and Pure TLC both on: Pure SLC stays",
       {{"FwSetting", "PureSLC", "1"}, {"FwSetting", "PureTLC", "1"}},
       [](TMainForm& form) {
         EXPECT_TRUE(form.findChild<QCheckBox*>("PureSLCCheckBox")->isChecked());
         EXPECT_FALSE(form.findChild<QCheckBox*>("PureTLCCheckBox")->isChecked());
         EXPECT_EQ(AP_INIState.PureTLC, 0);
       }},
      {"TCG on with type None",
       {{"FwSetting", "SecurityMode", "1"}, {"FwSetting", "CurSecuritySetting", "3"}},
       [](TMainForm& form) {
         // The file asks for type 3, but a list of three entries ends at index 2. Both the combo
         // box and the record must fall to 0, so the page and the drive agree.
         auto* types = form.findChild<QComboBox*>("TCGTypeComboBox");
         EXPECT_EQ(types->count(), 3);
         EXPECT_EQ(types->currentIndex(), 0);
         EXPECT_EQ(AP_INIState.CurSecuritySetting, 0);
       }},
      {"DRAM-less with the DRAM test",
       {{"FwSetting", "EnDRAMless", "1"}, {"DeviceSetting", "DramProfile", "5"}},
       [](TMainForm& form) {
         EXPECT_EQ(form.findChild<QComboBox*>("DramTypeComboBox")->currentIndex(), 0);
         // The loop below writes EnDramTest as 1 for every case, so a zero flag here comes from
         // the DRAM-less rule and not from the file.
         EXPECT_EQ(AP_INIState.TestItemFlags[5], 0u);
       }},
      {"Pure TLC shows the fixed SLC quantity the drive gets",
       {{"FwSetting", "PureSLC", "0"}, {"FwSetting", "PureTLC", "1"}},
       [](TMainForm& form) {
         auto* fix_slc = form.findChild<TLabeledEdit*>("FixSlcQntyLabeledEdit");
         EXPECT_FALSE(fix_slc->isEnabled());
         // Ticked by the operator: the edit shows the parameter INI's quantity the drive gets.
         auto* pure_tlc = form.findChild<QCheckBox*>("PureTLCCheckBox");
         // The box was loaded ticked, so the first click clears it and the second ticks it again.
         // This runs the click path as well as the load path and ends in the state it began with.
         pure_tlc->click();
         pure_tlc->click();
         EXPECT_FALSE(fix_slc->isEnabled());
         EXPECT_EQ(AP_INIState.FixSLC_BU, 6);  // FIX_SLC_BU of the demo's parameter INI
         EXPECT_EQ(fix_slc->text().toStdString(), "6");
       }},
  };
  // One settings file for all: each case sets the keys it is about.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest calls SetUp once per test, not per case, so the loop calls it again. The previous
    // case's form is already gone, as it is local to the loop body. The keys must be written after
    // this call and before Open.
    SetUp();
    SetKeys(c.keys);
    {
      qx::ProfileIni ini(tool.Path("DORORU.ini"));
      ASSERT_TRUE(ini.WriteString("TestItems", "EnDramTest", "1"));
    }
    auto form = Open();
    ASSERT_FALSE(form->StartupLoadFailed());
    c.check(*form);
  }
}

TEST_F(SettingsPages, ATruncatedDiagnosticImageRefusesStartByItsName) {
  auto form = Open();
  ASSERT_FALSE(form->StartupLoadFailed());
  // The image is read whole into memory before the stream below truncates the file. It is cut
  // after the window has opened, so the damage has to be noticed by START's own check.
  const std::string gdp = tool.Read("GDP.bin");
  std::ofstream(tool.Path("GDP.bin"), std::ios::binary) << gdp.substr(0, gdp.size() / 2);
  dialogs->Clear();
  form->ExecuteButtonClick(nullptr);
  const std::vector<std::string> texts = dialogs->MessageTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("GDP.bin"), std::string::npos) << texts[0];
  EXPECT_FALSE(form->Running());
}

TEST_F(SettingsPages, DeviceSettingIdsThatAreNoHexOfTheirWidthRefuseStartByName) {
  struct Case {
    const char* edit;
    const char* text;
    const char* caption;
  };
  // The number in a caption is the field's width in digits. "0C1A2" is valid hex but has five
  // digits where the OUI needs six, and the EUI64 text has sixteen characters of which the last is
  // no hex digit. PCI-VID is less strict: it refuses an empty text but takes fewer digits, as the
  // end of this test shows.
  const Case cases[] = {
      {"OUILabeledEdit", "XYZ", "OUI (6) 0x"},        {"OUILabeledEdit", "0C1A2", "OUI (6) 0x"},
      {"EUI64LabeledEdit", "0C1A2B000000000G", "EUI64 (16) 0x"},
      {"PciVidLabeledEdit", "GGGG", "PCI-VID (4)"},   {"PciVidLabeledEdit", "", "PCI-VID (4)"},
      {"NVMeSsvidLabeledEdit", "1E4X", "NVMe-SSVID (4)"},
      {"IDEMACapacityLabeledEdit", "", "IDEMA Capacity (GB)"},
  };
  auto form = Open();
  ASSERT_FALSE(form->StartupLoadFailed());
  // Read after the window has opened, so anything written at start-up is already in it. Comparing
  // against it later shows that a refused START writes nothing to the settings file.
  const std::string file = tool.Read("DORORU.ini");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.edit) + " = " + c.text);
    // The valid text is put back at the end of the pass. Otherwise the next case would have two
    // bad fields, and START might name the earlier one.
    const QString kept = Find<TLabeledEdit>(*form, c.edit)->text();
    Find<TLabeledEdit>(*form, c.edit)->setText(c.text);
    // The target serial number is the preview START's serial check draws from the counter
    // (the demo counts serial numbers); it is no setting the refusal could change.
    auto before = SettingsSnapshot();
    before.erase("DeviceSetting/TargetSerialNum");
    dialogs->Clear();
    form->ExecuteButtonClick(nullptr);
    const std::vector<std::string> texts = dialogs->MessageTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(std::string("\"") + c.caption + "\" on the Device Setting page"), std::string::npos)
        << texts[0];
    EXPECT_FALSE(form->Running());
    auto after = SettingsSnapshot();
    after.erase("DeviceSetting/TargetSerialNum");
    EXPECT_TRUE(before == after) << "no record changed";
    EXPECT_EQ(tool.Read("DORORU.ini"), file);
    Find<TLabeledEdit>(*form, c.edit)->setText(kept);
  }
  // An OUI a file gave that is no OUI stays as loaded on the page, and START with a download
  // refuses it by name.
  AP_INIState.OUI.assign("XYZ");
  // Download is switched on for this part, since the refusal of a loaded OUI is tied to a run that
  // downloads. The record is set directly and then shown, which imitates a load without going
  // through the page's own check.
  AP_INIState.TestItemFlags[kCodeDownload] = 1;
  form->UpdateStruct2UI();
  ASSERT_EQ(Find<TLabeledEdit>(*form, "OUILabeledEdit")->text(), "XYZ");
  dialogs->Clear();
  form->ExecuteButtonClick(nullptr);
  ASSERT_EQ(dialogs->MessageTexts().size(), 1u);
  EXPECT_NE(dialogs->MessageTexts()[0].find("\"OUI (6) 0x\" on the Device Setting page"), std::string::npos);
  EXPECT_FALSE(form->Running());
  EXPECT_EQ(AP_INIState.OUI.str(), "XYZ");
  Find<TLabeledEdit>(*form, "OUILabeledEdit")->setText("0C1A2B");

  // What the page shows again is taken, an ID of fewer digits included.
  Find<TLabeledEdit>(*form, "PciVidLabeledEdit")->setText("1b");
  ASSERT_TRUE(form->UpdateUI2Struct());
  // "1b" is read as hexadecimal whatever its letter case: 1 * 16 + 11 = 27.
  EXPECT_EQ(AP_INIState.VendorID, 0x1B);
}

TEST_F(SettingsPages, LoadIniByTheBottomButtonAlwaysEndsLocked) {
  auto form = Open();
  ASSERT_EQ(AP_INIState.MPVersion, 0);
  fs::copy_file(tool.Path("DORORU.ini"), tool.Path("other.ini"));
  {
    qx::ProfileIni ini(tool.Path("other.ini"));
    // The copy is otherwise the same as the file already loaded, so the changed model name is what
    // proves that the records came from other.ini.
    ASSERT_TRUE(ini.WriteString("DeviceSetting", "ModelNum", "Other model"));
  }
  dialogs->AnswerFile(tool.Path("other.ini"));
  Find<QPushButton>(*form, "LoadINIButton")->click();
  EXPECT_EQ(form->IniFile(), tool.Path("other.ini"));
  EXPECT_EQ(AP_INIState.ModelNum.str(), "Other model");
  // MPVersion was 0 before the load and the copied file was not changed in that respect, so the 1
  // comes from loading through this button.
  EXPECT_EQ(AP_INIState.MPVersion, 1) << "locked, though the file is not";
  EXPECT_FALSE(Find<QPushButton>(*form, "AutoDetectButton")->isEnabled());
  EXPECT_TRUE(Find<QWidget>(*form, "StyleScrollBox")->isEnabled()) << "the device panels stay usable";

  // The flash list is refused as a settings file.
  const std::string before = form->IniFile();
  dialogs->Clear();
  dialogs->AnswerFile(tool.Path("Flash.ini"));
  Find<QPushButton>(*form, "LoadINIButton")->click();
  EXPECT_EQ(dialogs->MessageTexts(),
            std::vector<std::string>{"The file is a setting file for flash, please choose a correct setting file for MP tool!"});
  EXPECT_EQ(form->IniFile(), before);
}

TEST_F(SettingsPages, CommandsWithoutEffectAreDisabledAndTheDpdFileIsChosen) {
  auto form = Open();
  EXPECT_FALSE(Find<QAction>(*form, "DumpDPD")->isEnabled());
  dialogs->AnswerFile(tool.Path("dpd.raw"));
  Find<QPushButton>(*form, "LoadDPDFileButton")->click();
  EXPECT_EQ(AP_INIState.DPDFile.str(), tool.Path("dpd.raw"));
  EXPECT_EQ(Find<TLabeledEdit>(*form, "DPDFileLabeledEdit")->text().toStdString(), tool.Path("dpd.raw"));

  // The selected test item highlights its option group.
  auto* list = Find<QListWidget>(*form, "FunCheckListBox");
  // An exact match keeps out items that merely contain these words. The size check below guards
  // the use of items[0].
  const auto items = list->findItems("Flash Interface", Qt::MatchExactly);
  ASSERT_EQ(items.size(), 1);
  list->setCurrentItem(items[0]);
  EXPECT_TRUE(Find<QWidget>(*form, "FlashInterfaceGroupBox")->property("highlighted").toBool());
  EXPECT_FALSE(Find<QWidget>(*form, "FlashModuleGroupBox")->property("highlighted").toBool());
  EXPECT_EQ(form->RWTestPercentageWithProgress(), 1);
}

TEST_F(SettingsPages, TheStatusBarNamesTheImageOfTheToolModeInUse) {
  auto form = Open();
  // Looks the label up on each call and returns an empty text when there is none, so a missing
  // panel fails a comparison instead of crashing the test.
  auto panel = [&]() -> std::string {
    auto* label = form->statusBar()->findChild<QLabel*>("ImageStatusPanel1");
    return label == nullptr ? std::string() : label->text().toStdString();
  };
  // Asks the library for the status text under the settings in force at the moment of the call. It
  // must therefore be called after the mode or clock has changed, as a text kept from before would
  // describe the earlier image.
  auto expected = [] {
    qx::ImageCheckReport report;
    qx::CheckFWBin(0, report);
    return report.status_text;
  };
  Find<QAction>(*form, "SORT")->trigger();
  // rfind with position 0 can match only at the start, so this tests for a prefix. SORT comes
  // first so that the later MPT has a different text to replace.
  EXPECT_EQ(panel().rfind("SORT.bin", 0), 0u) << panel();
  Find<QAction>(*form, "MPT")->trigger();
  EXPECT_EQ(panel(), expected());
  EXPECT_EQ(panel().find("SORT.bin"), std::string::npos);
  auto* clock = Find<QComboBox>(*form, "ClockComboBox");
  clock->setCurrentIndex(4);  // 333 MHz: another image name
  emit clock->activated(4);
  EXPECT_EQ(panel(), expected());
}

TEST_F(SettingsPages, TheSerialNumberSettingsAreCheckedWhenTheWindowOpens) {
  // An end serial number below the start.
  SetKeys({{"DeviceSetting", "SNInputMode", "1"},
           {"DeviceSetting", "EnMaxSN", "1"},
           {"DeviceSetting", "MaxSerialNum", "ZT2412A000000"}});
  auto form = Open();
  ASSERT_FALSE(form->StartupLoadFailed());
  const std::vector<std::string> texts = dialogs->MessageTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "End SN(ZT2412A000000) < Start SN(ZT2412A000001)");
  EXPECT_EQ(g_SNCheckFail, 1);
}
