/*
 * Opens the real main window on a temporary demo tool folder and checks it against the
 * process-wide records and the settings file. Values travel from the file into the records while
 * the window is built, from there to the pages with UpdateStruct2UI, back with UpdateUI2Struct,
 * and into the file when the window is destroyed. Because of that path, keys are written and files
 * removed before the window is opened, and dialog answers are queued before the action that asks
 * for them. Snapshots of the records, taken as maps from "section/key" to text, show what a step
 * has changed.
 */
#include "station/forms/main_window/main_form.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScreen>
#include <QTabWidget>
#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/config/global_parameters.h"
#include "qxlib/config/para_ini.h"
#include "qxlib/config/profile_ini.h"
#include "qxlib/config/settings_file.h"
#include "station/core/settings/die_map.h"
#include "station/forms/vcl_widgets.h"
#include "tests/support/qt_app.h"
#include "tests/support/main_form_fixture.h"
#include "tests/support/station_tool_folder.h"
#include "ui/dialogs.h"

namespace fs = std::filesystem;

namespace {

// Keys whose values differ between two snapshots.
std::vector<std::string> ChangedKeys(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& after) {
  std::vector<std::string> changed;
  // Walks the keys of the first snapshot only. A key missing from the second throws, and a key
  // found only in the second goes unreported, so both must come from the same set of fields.
  for (const auto& [key, value] : before) {
    if (after.at(key) != value) changed.push_back(key + ": " + value + " -> " + after.at(key));
  }
  return changed;
}

// The snapshot after the die remap, the parameter INI of its die count and the derivation ran
// over the loaded records: what the pages may change beyond it is only what they derive themselves.
std::map<std::string, std::string> DerivedSnapshot() {
  // The order matters: the remap settles the die count, the parameter INI is then loaded for that
  // count, and the derivation uses both. All three write to the shared records, so calling this
  // changes the state the test continues with. Flashes with two or more dies per CE take the
  // multi-LUN remap.
  AP_FlashSet.ucDiePerCE < 2 ? fn_ProcessDieRemap() : fn_ProcessMultiLunDieRemap();
  LoadParaIni();
  QX_UpdateGlobalParameter(
      static_cast<WORD>(FindFlashByUniName(FlashList, kMaxFlashEntries, AP_INIState.FlashUniName.c_str())),
      &AP_INIState);
  return SettingsSnapshot();
}

// Adds nothing to the shared fixture; it gives these tests their own suite name.
class MainForm : public MainFormFixture {};

}  // namespace

TEST_F(MainForm, PagesAndControlsCarryTheirNamesAndKinds) {
  auto form = Open();
  ASSERT_FALSE(form->StartupLoadFailed());
  // A good start must not raise a single dialog.
  EXPECT_TRUE(dialogs->Log().empty());

  auto* pages = Find<QTabWidget>(*form, "SettingPageControl");
  const std::pair<const char*, const char*> expected_pages[] = {
      {"TabSheet11", "Main Detail"},     {"TabSheet1", "Main Page"},        {"TabSheet2", "Test Items"},
      {"TabSheet3", "Device Setting"},   {"TabSheet4", "SYS FW Setting"},   {"TabSheet5", "SORT FW Setting"},
      {"TabSheet10", "Detail SORT Result"}, {"TabSheet6", "SORT Result"}, {"AnalysisDataSheet", "Analysis Data"},
      {"DebugMsgSheet", "DebugMsg"},
  };
  // Fatal, because the loop below dereferences the widget at each of the ten positions.
  ASSERT_EQ(pages->count(), 10);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(pages->widget(i)->objectName(), expected_pages[i].first);
    EXPECT_EQ(pages->tabText(i), expected_pages[i].second);
  }
  EXPECT_FALSE(pages->isTabVisible(7));
  EXPECT_FALSE(pages->isTabVisible(0));  // EnHMUI is 0 in the demo
  // The first tab is hidden in the demo, so the window opens on the second one.
  EXPECT_EQ(pages->currentIndex(), 1);

  // Grouped by the exact class name that Qt's meta-object reports. A control replaced by a
  // subclass with its own meta-object would fail even though a cast to the listed class still
  // works.
  const std::map<std::string, std::vector<const char*>> by_class = {
      {"TLabeledEdit",
       {"ChannelLabeledEdit", "BankLabeledEdit", "PlaneLabeledEdit", "DQSValidRangeLabeledEdit", "DQSTestLoopLabeledEdit",
        "DataPathLoopLabeledEdit", "DataPathThresholdLabeledEdit", "FirmwareVerLabeledEdit", "ModelNumLabeledEdit",
        "SerialNumberLabeledEdit", "TargetSN_LabE", "SerialNumMaskStringEdit", "OUILabeledEdit", "EUI64LabeledEdit",
        "SNTimeStringLabeledEdit", "PciVidLabeledEdit", "PciDidLabeledEdit", "PciSsvidLabeledEdit",
        "PciSsidLabeledEdit", "NVMeVidLabeledEdit", "NVMeSsvidLabeledEdit", "ParaIniFileLabeledEdit",
        "ReservedRatioLabeledEdit", "DefectRatioLabeledEdit", "IDEMACapacityLabeledEdit", "INIFileLabeledEdit",
        "HM_FWVersionLabeledEdit", "HM_ModelNumberLabeledEdit", "HM_SerialNumberLabeledEdit",
        "HM_FlashVendorLabeledEdit", "HM_FlashTypeLabeledEdit", "HM_IDEMACapacityLabeledEdit",
        "HM_LBBThresholdLabeledEdit", "HM_PFThresholdLabeledEdit", "HM_EFThresholdLabeledEdit",
        "HM_ECCThresholdLabeledEdit", "HM_PreformatLabeledEdit", "HM_CENumberLabeledEdit", "HM_RDTVersionLabeledEdit",
        "HM_FlashIDLabeledEdit"}},
      {"QComboBox", {"FlashVendorComboBox", "FlashTypeComboBox", "TMCComboBox", "ClockComboBox", "SNInputComboBox"}},
      {"QCheckBox",
       {"CheckFlashIDCheckBox", "CheckModuleCHCECheckBox", "CheckSRAMCheckBox", "CheckNANDResetCheckBox",
        "CheckLDPCCheckBox", "CalibrationCheckBox", "CheckDataPathCheckBox", "DQSCheckBox", "CheckNANDTimeCheckBox",
        "CheckEraseAllBBNumCheckBox", "InheritSort_CB", "MaxSNCheckBox", "MountTimeCheckBox",
        "EnSelectTMCParamCheckBox"}},
      {"TRadioGroup", {"PFormatRadioGroup", "EraseAllRadioGroup", "ToolTypeRadioGroup"}},
      {"QLineEdit", {"MaxSNEdit", "TMCProfileEdit"}},
      {"QSpinBox", {"SNLengthSpinEdit"}},
      {"QPlainTextEdit", {"FlashInfoMemo"}},
      {"QListWidget", {"FunCheckListBox"}},
      {"QLabel", {"ToolModeLabel"}},
      {"QGroupBox", {"ModuleInfoGroupBox", "EraseAllBlocksGroupBox", "DieMapGroupBox"}},
      {"QFrame", {"BottomPanel"}},
      {"QAction", {"MPT", "SORT", "ListLayout", "BlockLayout", "Full", "Partial"}},
      {"QMenu", {"Windows"}},
  };
  for (const auto& [class_name, names] : by_class) {
    for (const char* name : names) {
      // Searched as a plain object, since the list mixes widgets with actions, and so that a
      // control of the wrong kind is reported by its class and not as missing.
      const QObject* control = form->findChild<QObject*>(name);
      ASSERT_NE(control, nullptr) << name;
      EXPECT_EQ(control->metaObject()->className(), class_name) << name;
    }
  }
  // Every control of the model table is on the window.
  for (const station::ControlFieldRow& row : station::SettingsControlTable())
    EXPECT_NE(form->findChild<QWidget*>(row.name), nullptr) << row.name;

  form->show();
  pages->setCurrentIndex(1);
  // Without this the screenshot could show the page before it has been laid out.
  QApplication::processEvents();
  EXPECT_FALSE(qttest::SaveScreenshot(*form, "station-settings").empty());
  pages->setCurrentIndex(2);
  QApplication::processEvents();
  EXPECT_FALSE(qttest::SaveScreenshot(*form, "station-settings-test-items").empty());
  pages->setCurrentIndex(3);
  QApplication::processEvents();
  EXPECT_FALSE(qttest::SaveScreenshot(*form, "station-settings-device").empty());
}

TEST_F(MainForm, DemoSettingsShowOnThePages) {
  auto form = Open();
  EXPECT_EQ(Find<QComboBox>(*form, "FlashVendorComboBox")->currentText(), "Quillon");
  // The entry joins the short name, which the settings store, with the full flash name and the CE
  // count.
  EXPECT_EQ(Find<QComboBox>(*form, "FlashTypeComboBox")->currentText(), "B47R4T1  /  QLN47R4T1e (1CE)");
  EXPECT_EQ(Find<QComboBox>(*form, "ClockComboBox")->currentText(), "400");
  EXPECT_EQ(Find<TLabeledEdit>(*form, "ModelNumLabeledEdit")->text(), "KQ NVMe SSD 512GB");
  // PCI ids are shown in hex without a prefix, and they are read back the same way.
  EXPECT_EQ(Find<TLabeledEdit>(*form, "PciVidLabeledEdit")->text(), "1E4B");
  EXPECT_EQ(Find<TLabeledEdit>(*form, "INIFileLabeledEdit")->text(), "DORORU.ini");
  EXPECT_EQ(Find<QLabel>(*form, "ToolModeLabel")->text(), "MP");
  EXPECT_TRUE(Find<QAction>(*form, "MPT")->isChecked());
  EXPECT_TRUE(Find<QPlainTextEdit>(*form, "FlashInfoMemo")->toPlainText().startsWith("Type: "));
  auto* folders = form->TmcFolderForm();
  ASSERT_NE(folders, nullptr);
  EXPECT_EQ(folders->windowTitle(), "Select TMC folder");
  // One button is made for each TMC folder, and the demo tool folder has only "Default".
  const auto buttons = folders->findChildren<QRadioButton*>();
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons[0]->text(), "Default");
  EXPECT_TRUE(buttons[0]->isChecked());
}

TEST_F(MainForm, ShowingThenReadingThePagesChangesOnlyDerivedFields) {
  auto form = Open();
  // Taken after the derivations have run, so that their results do not count as changes made by
  // the pages.
  const auto before = DerivedSnapshot();
  form->UpdateStruct2UI();
  ASSERT_TRUE(form->UpdateUI2Struct());
  auto after = SettingsSnapshot();
  EXPECT_EQ(after.at("Setting/FWOneBinName"), "B47R.bin");
  // The image name is the one field the pages derive themselves. Its value has been checked on its
  // own, so it is put back here to leave the comparison with an empty list.
  after["Setting/FWOneBinName"] = before.at("Setting/FWOneBinName");
  EXPECT_EQ(ChangedKeys(before, after), std::vector<std::string>{});
}

TEST_F(MainForm, NonDefaultSettingsSurviveLoadPagesAndSave) {
  const std::vector<std::array<std::string, 3>> keys = {{"Setting", "ToolMode", "1"},           {"Setting", "EnSelectTMCParam", "1"},
           {"Setting", "EnHMUI", "1"},             {"DeviceSetting", "FirmwareVer", "FW123456"},
           {"DeviceSetting", "ModelNum", "Model X"}, {"DeviceSetting", "SerialNum", "0001"},
           {"DeviceSetting", "TargetSerialNum", "SN0099"}, {"DeviceSetting", "SerialNumString", "SN####"},
           {"DeviceSetting", "MaxSerialNum", "SN9999"}, {"DeviceSetting", "OUI", "ABCDEF"},
           {"DeviceSetting", "EUI64", "ABCDEF0000000042"}, {"DeviceSetting", "SNInputMode", "2"},
           {"DeviceSetting", "SNLength", "16"},     {"DeviceSetting", "EnMaxSN", "1"},
           {"DeviceSetting", "EnSNMountTime", "1"}, {"DeviceSetting", "VendorID", "0x1B4B"},
           {"DeviceSetting", "DeviceID", "0x5017"}, {"DeviceSetting", "SubSysVendorID", "0x1B4C"},
           {"DeviceSetting", "SubSysID", "0x0001"}, {"DeviceSetting", "NVMeVendorID", "0x1B4D"},
           {"DeviceSetting", "NVMeSubSysVendorID", "0x1B4E"}, {"DeviceSetting", "ExtParaFile", "Para_Marrowind31.ini"},
           {"FlashSetting", "FlashUniName", "N18A2N"}, {"FlashSetting", "Clock", "200"},
           {"TestItems", "EnCheckFlashID", "0"},    {"TestItems", "EnCheckModuleCHCE", "0"},
           {"TestItems", "EnCheckSRAM", "0"},       {"TestItems", "EnCheckNandReset", "1"},
           {"TestItems", "EnCheckLDPC", "0"},       {"TestItems", "EnCalibration", "1"},
           {"TestItems", "EnCheckDataPath", "1"},   {"TestItems", "EnCheckDQS", "1"},
           {"TestItems", "FlashTestDQSValidRange", "7"}, {"TestItems", "FlashTestDQSLoop", "33"},
           {"TestItems", "FlashTestDataPathLoop", "4321"}, {"TestItems", "FlashTestDataPathThreshold", "9"},
           {"TestItems", "EnCheckNandTime", "1"},   {"FwSetting", "EnInheritRDT", "1"}, {"FwSetting", "EnEraseSearch", "0"},
           {"FwSetting", "EraseAllType", "1"},      {"FwSetting", "CheckEraseAllBBNum", "1"},
           {"FwSetting", "EnInheritSorting", "1"},  {"FwSetting", "HM_LBBTh", "11"},
           {"FwSetting", "HM_PFTh", "12"},          {"FwSetting", "HM_EFTh", "13"},
           {"FwSetting", "HM_ECCTh", "14"}};
  // Written before the window opens, as the file is read while it is being built.
  SetKeys(keys);
  auto form = Open();
  ASSERT_FALSE(form->StartupLoadFailed());
  EXPECT_EQ(Find<TLabeledEdit>(*form, "HM_LBBThresholdLabeledEdit")->text(), "11");
  EXPECT_EQ(Find<TLabeledEdit>(*form, "HM_FlashTypeLabeledEdit")->text(), "N18A2N  /  MWN18A2 (2CE)");
  // The text comes from EnInheritRDT, set to 1 in the keys above.
  EXPECT_EQ(Find<TLabeledEdit>(*form, "HM_PreformatLabeledEdit")->text(), "Inherit RDT");
  // Two snapshots are compared with the keys: this one shows that loading was right, the later one
  // that saving was.
  const auto loaded = SettingsSnapshot();
  // Has to happen before the records are reset, since closing the window saves whatever the
  // records and pages hold at that moment.
  form.reset();  // pages into the records, records into the file

  // Emptied first, so that the values checked next can only have come from the file.
  ResetSettingsRecords();
  ASSERT_TRUE(ReadMainIni(tool.Path("DORORU.ini")));
  const auto saved = SettingsSnapshot();
  EXPECT_EQ(saved.at("Setting/FWOneBinName"), "N18A.bin");
  for (const auto& [section, key, value] : keys) {
    if (key == "EnHMUI") continue;  // a window value, not a record field
    const std::string name = section + "/" + key;
    // The station never runs the NAND reset, DQS and NAND time checks, whatever the file says.
    const bool fixed_off = key == "EnCheckNandReset" || key == "EnCheckDQS" || key == "EnCheckNandTime";
    // The target serial number is the one the serial-number check builds when the window opens.
    const bool target = key == "TargetSerialNum";
    // Four cases: a check that is always off gives "0"; the target number is the mask SN####
    // filled with serial number 0001; a hex id appears in the snapshot as decimal, so 0x1B4B is
    // expected as 6987; the rest come back as written.
    const std::string expected =
        fixed_off ? "0" : target ? "SN0001" : value.rfind("0x", 0) == 0 ? std::to_string(std::stoul(value, nullptr, 16)) : value;
    EXPECT_EQ(loaded.at(name), expected) << name;
    EXPECT_EQ(saved.at(name), expected) << name;
  }
  // A few fields are read directly as well, so the test does not depend on the snapshot's own
  // naming and formatting alone.
  EXPECT_EQ(AP_INIState.VendorID, 0x1B4B);
  EXPECT_EQ(AP_INIState.EnInheritRDT, 1);
  EXPECT_EQ(AP_INIState.FlashTestDataPathLoop, 4321u);
  EXPECT_EQ(AP_INIState.HM_ECCTh, 14);
  EXPECT_EQ(AP_INIState.ToolMode, 1);
}

TEST_F(MainForm, TestItemListFollowsToolAndSortingMode) {
  auto form = Open();
  auto* list = Find<QListWidget>(*form, "FunCheckListBox");
  const struct {
    int tool_mode, sorting_mode;
    const char* mode_item;  // the item of the sorting mode, or none
    bool preformat_shown;
  } cases[] = {{0, 0, nullptr, true}, {1, 0, "Check RDT FW", false}, {1, 1, "Sort Connection Mode", false},
               {1, 2, nullptr, false}};
  // The cases share one window and run in order, so they also show that a list built for one mode
  // leaves nothing behind in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tool_mode << "/" << c.sorting_mode);
    AP_INIState.ToolMode = static_cast<BYTE>(c.tool_mode);
    AP_RDT_Param.RunSortingMode = static_cast<BYTE>(c.sorting_mode);
    // Set in each round so that the list has a known ticked item whatever the mode.
    AP_INIState.TestItemFlags[8] = 1;  // Download
    form->UpdateStruct2UI();
    std::vector<std::string> texts;
    for (int i = 0; i < list->count(); ++i) {
      texts.push_back(list->item(i)->text().toStdString());
      if (list->item(i)->text() == "Download" || (c.mode_item && list->item(i)->text() == c.mode_item)) {
        EXPECT_EQ(list->item(i)->checkState(), Qt::Checked) << texts.back();
      }
    }
    std::vector<std::string> expected;
    // Built after the pages were updated, because that update also sets the flags of the sorting
    // modes which the list is made from.
    for (const station::TestItemLine& line : station::BuildTestItemList()) expected.push_back(line.text);
    EXPECT_EQ(texts, expected);
    if (c.mode_item) {
      EXPECT_EQ(std::count(texts.begin(), texts.end(), c.mode_item), 1);
    }
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Preformat"), c.tool_mode == 0 ? 1 : 0);
    // The two flags exclude each other: 13 belongs to tool mode 1 with sorting mode 0, and 12 to
    // tool mode 1 with sorting mode 1. Outside these cases they must be cleared, not just left
    // alone.
    EXPECT_EQ(AP_INIState.TestItemFlags[13], c.tool_mode == 1 && c.sorting_mode == 0 ? 1u : 0u);
    EXPECT_EQ(AP_INIState.TestItemFlags[12], c.tool_mode == 1 && c.sorting_mode == 1 ? 1u : 0u);
    // The window is never shown here, so isVisible would be false for both groups; isHidden tells
    // whether the group itself was hidden. The two groups take turns: one is hidden whenever the
    // other is not.
    EXPECT_EQ(Find<TRadioGroup>(*form, "PFormatRadioGroup")->isHidden(), !c.preformat_shown);
    EXPECT_EQ(Find<TRadioGroup>(*form, "EraseAllRadioGroup")->isHidden(), c.preformat_shown);
    EXPECT_EQ(Find<QLabel>(*form, "ToolModeLabel")->text(), c.tool_mode == 0 ? "MP" : "SORT");
  }
}

TEST_F(MainForm, ChoosingAVendorTakesItsFirstTypeAndDerivesAgain) {
  auto form = Open();
  auto* vendor = Find<QComboBox>(*form, "FlashVendorComboBox");
  auto* type = Find<QComboBox>(*form, "FlashTypeComboBox");
  auto* tmc = Find<QComboBox>(*form, "TMCComboBox");
  // Two made-up profiles with the second chosen give the window an earlier choice to remember when
  // the list is emptied later.
  tmc->addItems({"first", "second"});
  tmc->setCurrentIndex(1);
  vendor->setCurrentIndex(1);
  // Changing the index from code does not emit this signal, which Qt keeps for a choice made by
  // the user, so the test sends it.
  emit vendor->activated(1);
  EXPECT_EQ(type->currentIndex(), 0);
  EXPECT_EQ(type->count(), 3);
  // The records follow at once, without reading the pages: short name, full name and image name
  // all belong to the first type of the new vendor.
  EXPECT_EQ(AP_INIState.FlashUniName.str(), "BIC31M4");
  EXPECT_EQ(AP_FlashSet.sFlashFullName.str(), "MWC31M4i");
  EXPECT_EQ(AP_INIState.FWOneBinName.str(), "BIC3.bin");
  // The new type has no timing profile at this clock: the profile number chosen before stays, it
  // does not become 255.
  EXPECT_EQ(tmc->count(), 0);
  // An empty combo box has index -1, which would be 255 in a byte; this read must not store it.
  ASSERT_TRUE(form->UpdateUI2Struct());
  EXPECT_EQ(AP_FwSet.SetFeatureSettingProfile, 1);

  type->setCurrentIndex(2);
  emit type->activated(2);
  EXPECT_EQ(AP_INIState.FlashUniName.str(), "N18A2N");
  EXPECT_EQ(AP_FlashSet.ucInterfaceType, 8);
  // The timing file depends on the type too, so the path is set again when the interface changes.
  EXPECT_EQ(form->Files().TMCIniPath, tool.Folder() + "TMC/Default/TMC_ONFI3.ini");
}

TEST_F(MainForm, ABadNumberChangesNoRecordAndNamesItsLabel) {
  auto form = Open();
  const auto before = SettingsSnapshot();
  // Three valid edits, a text, a switch and a hex id, stand beside one empty number. None of them
  // may reach the records while the page as a whole is refused.
  Find<TLabeledEdit>(*form, "ModelNumLabeledEdit")->setText("Changed model");
  Find<QCheckBox>(*form, "CheckSRAMCheckBox")->setChecked(!AP_INIState.EnCheckSRAM);
  Find<TLabeledEdit>(*form, "PciVidLabeledEdit")->setText("abcd");
  Find<TLabeledEdit>(*form, "DataPathLoopLabeledEdit")->setText("");
  EXPECT_FALSE(form->UpdateUI2Struct());
  EXPECT_EQ(ChangedKeys(before, SettingsSnapshot()), std::vector<std::string>{});
  const auto log = dialogs->Log();
  // Exactly one message, naming the field by its label.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].caption, "Error");
  EXPECT_NE(log[0].text.find("Data Path Loop"), std::string::npos) << log[0].text;

  // Only the bad field is corrected. The earlier edits are still in their controls and are now
  // copied with it.
  Find<TLabeledEdit>(*form, "DataPathLoopLabeledEdit")->setText("12");
  EXPECT_TRUE(form->UpdateUI2Struct());
  EXPECT_EQ(AP_INIState.ModelNum.str(), "Changed model");
  // The lower-case text is read as hex, so "abcd" is 43981.
  EXPECT_EQ(AP_INIState.VendorID, 0xABCD);
  EXPECT_EQ(AP_INIState.FlashTestDataPathLoop, 12u);
}

TEST_F(MainForm, WithoutTheHmViewTheMainDetailPageIsNeverTouched) {
  auto form = Open();
  const char* names[] = {"HM_FWVersionLabeledEdit", "HM_SerialNumberLabeledEdit", "HM_FlashTypeLabeledEdit",
                         "HM_LBBThresholdLabeledEdit", "HM_PreformatLabeledEdit", "HM_FlashIDLabeledEdit"};
  // Marker texts: a later write to the page by the window would replace them.
  for (const char* name : names) Find<TLabeledEdit>(*form, name)->setText("untouched");
  Find<TLabeledEdit>(*form, "HM_LBBThresholdLabeledEdit")->setText("");  // no number, never read
  form->UpdateStruct2UI();
  // Succeeds although the threshold edit is empty, which shows that the hidden page takes no part
  // in the number check.
  EXPECT_TRUE(form->UpdateUI2Struct());
  Find<TLabeledEdit>(*form, "HM_LBBThresholdLabeledEdit")->setText("untouched");
  // Shown a second time, now that all the markers are in place, to cover the direction from the
  // records to the page.
  form->UpdateStruct2UI();
  for (const char* name : names) EXPECT_EQ(Find<TLabeledEdit>(*form, name)->text(), "untouched") << name;
}

TEST_F(MainForm, AStartUpThatFailsAfterFindingTheFileLeavesItAsItWas) {
  // The settings file is still there; it is a timing file needed later in the start that is
  // missing.
  fs::remove(tool.Path("TMC/Default/TMC_ONFI3.ini"));
  const std::string before = tool.Read("DORORU.ini");
  auto form = Open();
  EXPECT_TRUE(form->StartupLoadFailed());
  EXPECT_EQ(dialogs->MessageTexts(),
            std::vector<std::string>{"Please make sure the file \"TMC\\Default\\TMC_ONFI3.ini\" exist!\n"});
  // Closing normally saves. After this failed start the records are only partly loaded, and saving
  // them would overwrite good settings, so the file must stay byte for byte the same.
  form.reset();
  EXPECT_EQ(tool.Read("DORORU.ini"), before);
}

TEST_F(MainForm, AMissingSettingsFileIsCreatedAtExit) {
  fs::remove(tool.Path("DORORU.ini"));
  auto form = Open();
  EXPECT_TRUE(form->StartupLoadFailed());
  // Unlike a start that fails after finding the file, there are no settings to protect here, so
  // closing writes a new file from the records.
  form.reset();
  EXPECT_TRUE(fs::exists(tool.Path("DORORU.ini")));
  qx::ProfileIni ini(tool.Path("DORORU.ini"));
  // The last port entry shows that the port map is written too, with its unset value of 65535.
  EXPECT_EQ(ini.ReadString("Setting", "DevicePortMap_16", ""), "65535");
}

TEST_F(MainForm, SavingAChangedPortMapKeepsTheOtherLines) {
  auto form = Open();
  form->UpdateUI2Struct();
  // The first save brings the file into the form WriteINI gives it, so the comparison below is
  // between two files written by the same code.
  ASSERT_TRUE(form->WriteINI(tool.Path("DORORU.ini")));
  const std::string first = tool.Read("DORORU.ini");
  // The array counts from 0 and the keys from 1, so element 15 is DevicePortMap_16.
  g_CustomizePortMap[15] = 42;
  ASSERT_TRUE(form->WriteINI(tool.Path("DORORU.ini")));
  std::string second = tool.Read("DORORU.ini");
  const std::string changed = "DevicePortMap_16=42\r\n";
  const auto at = second.find(changed);
  ASSERT_NE(at, std::string::npos);
  // With the one changed line put back, the rest must match exactly, including order, spacing and
  // line ends.
  second.replace(at, changed.size(), "DevicePortMap_16=65535\r\n");
  EXPECT_EQ(second, first);
}

TEST_F(MainForm, SaveIniWritesTheChosenFileAndShowsAFailure) {
  auto form = Open();
  auto* save = Find<QAction>(*form, "SaveINI");
  // Queued first, because triggering the action asks for the file name straight away.
  dialogs->AnswerFile(tool.Path("copy.ini"));
  save->trigger();
  // The chosen file also becomes the window's current settings file.
  EXPECT_EQ(form->IniFile(), tool.Path("copy.ini"));
  EXPECT_TRUE(fs::exists(tool.Path("copy.ini")));
  EXPECT_TRUE(dialogs->MessageTexts().empty());

  // The folder does not exist, so the file cannot be created and the failure has to be shown with
  // its path.
  dialogs->AnswerFile(tool.Path("no/such/folder/x.ini"));
  save->trigger();
  const auto log = dialogs->Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().caption, "Error");
  EXPECT_NE(log.back().text.find("no/such/folder/x.ini"), std::string::npos);
}

TEST_F(MainForm, WithNoVendorSelectedTheFlashTypeStays) {
  auto form = Open();
  auto* vendor = Find<QComboBox>(*form, "FlashVendorComboBox");
  // -1 is Qt's value for no selection.
  vendor->setCurrentIndex(-1);
  form->UpdateFlashList(nullptr);
  EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{"Please select a valid Flash Vendor!"});
  EXPECT_EQ(Find<QComboBox>(*form, "FlashTypeComboBox")->count(), 0);
  const std::string bin_name = AP_INIState.FWOneBinName.str();
  ASSERT_TRUE(form->UpdateUI2Struct());
  // The type list is now empty, so reading the pages has no flash to store. The previous flash and
  // its image name are kept rather than blanked.
  EXPECT_EQ(AP_INIState.FlashUniName.str(), "B47R4T1");
  EXPECT_EQ(AP_INIState.FWOneBinName.str(), bin_name);
}

TEST_F(MainForm, TimingProfilesOfTheFlashAndClockAreListedWithTheChosenOne) {
  {
    // The demo flash uses this timing file. The profiles are written in an inner block before the
    // window opens and reads them.
    qx::ProfileIni profiles(tool.Path("TMC/Default/TMC_TGL2.ini"));
    ASSERT_TRUE(profiles.WriteString("TIMING_SETTING_TYPE_0140000", "Note", "Base"));
    ASSERT_TRUE(profiles.WriteString("TIMING_SETTING_TYPE_0140001", "Note", "Fast"));
    ASSERT_TRUE(profiles.WriteString("TIMING_SETTING_TYPE_0140002", "Note", "N/A"));  // not a profile
    ASSERT_TRUE(profiles.WriteString("TIMING_SETTING_TYPE_0126600", "Note", "Other clock"));
  }
  // Selects the second of the profiles that fit.
  SetKeys({{"FwSetting", "SetFeatureSettingProfile", "1"}});
  auto form = Open();
  auto* tmc = Find<QComboBox>(*form, "TMCComboBox");
  // Of four entries two remain: the one noted "N/A" is left out, and so is the one whose name
  // carries 266 in place of the demo clock of 400.
  ASSERT_EQ(tmc->count(), 2);
  EXPECT_EQ(tmc->itemText(0), "TIMING_SETTING_TYPE_0140000");
  EXPECT_EQ(tmc->itemText(1), "TIMING_SETTING_TYPE_0140001");
  EXPECT_EQ(tmc->currentIndex(), 1);
  // The edit shows the note of the chosen profile, not its section name.
  EXPECT_EQ(Find<QLineEdit>(*form, "TMCProfileEdit")->text(), "Fast");
  tmc->setCurrentIndex(0);
  ASSERT_TRUE(form->UpdateUI2Struct());
  // The record stores the position in the list.
  EXPECT_EQ(AP_FwSet.SetFeatureSettingProfile, 0);
}

// The window derives the die count from the stored die map when it reads its pages, so the demo
// settings name the system image the demo tool folder holds; a smaller map changes the count.
TEST_F(MainForm, ReadingThePagesDerivesTheDieCountAndTheImageName) {
  auto form = Open();
  ASSERT_TRUE(form->UpdateUI2Struct());
  // Four dies come from four channels with one bank each, 4 * 1.
  EXPECT_EQ(AP_INIState.bDieNumCount, 4);
  EXPECT_EQ(AP_INIState.MPChannel, 4);
  EXPECT_EQ(AP_INIState.MPBank, 1);
  const std::string image = BuildFwBinName();
  EXPECT_EQ(image, "TCZRCDDI.bin");
  // The name is built from the records, so a change in the derivation would make it point to an
  // image the folder does not have.
  EXPECT_TRUE(fs::exists(tool.Folder() + "SYS/" + image)) << image;

  // Removes the dies of the third and fourth channel, leaving two.
  AP_INIState.bDieStatus[2][0] = AP_INIState.bDieStatus[3][0] = 0;
  // The smaller map is shown first and then read, so it passes through the pages in both
  // directions.
  form->UpdateStruct2UI();
  ASSERT_TRUE(form->UpdateUI2Struct());
  EXPECT_EQ(AP_INIState.bDieNumCount, 2);
  EXPECT_EQ(AP_INIState.MPChannel, 2);
  // The die count is part of what decides the image name, so a different count must ask for a
  // different image.
  EXPECT_NE(BuildFwBinName(), image);
}

TEST_F(MainForm, WindowsMadeAtRunTimeAreCentredWhenShown) {
  auto form = Open();
  for (const char* name : {"TMCFolderForm", "AutoPortMappingForm"}) {
    SCOPED_TRACE(name);
    auto* window = form->findChild<QDialog*>(name);
    ASSERT_NE(window, nullptr);
    // Starts from the corner, so a window that does not place itself when shown cannot pass by
    // chance.
    window->move(0, 0);
    window->show();
    const QSize area = window->screen()->size();
    // Centred on the whole screen, not on the area left free by task bars, with odd differences
    // rounded down by the integer division.
    EXPECT_EQ(window->pos(), QPoint((area.width() - window->width()) / 2, (area.height() - window->height()) / 2));
    window->hide();
  }
}
