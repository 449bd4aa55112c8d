// The firmware setting pages on the real main window: the settings file's values shown, edited
// values copied back with their encodings, and a bad number that changes no record.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <memory>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/config/profile_ini.h"
#include "station/core/settings/fw_pages.h"
#include "station/core/settings/station_settings.h"
#include "station/core/tools/tool_windows.h"
#include "station/forms/device_panel.h"
#include "station/forms/tools/lun_select.h"
#include "station/forms/main_window/main_form.h"
#include "station/forms/vcl_widgets.h"
#include "tests/support/layout_checks.h"
#include "tests/support/qt_app.h"
#include "tests/support/station_tool_folder.h"
#include "ui/dialogs.h"

namespace {

// The window is a member declared last, so it is destroyed first, while its tool folder and the
// scripted dialogs are still alive. Tests create it themselves, after writing their keys, because
// it reads the settings file while it is being built. Whatever it leaves in the process-wide
// records is cleared by the next SetUp.
class FirmwarePagesForm : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetFlashList();
    station::ResetStationSettings();
  }
  // Call this before the window is made, otherwise the keys are not seen at load. A failed write
  // ends only this helper, not the test that called it.
  void SetKeys(const std::vector<std::array<std::string, 3>>& keys) {
    qx::ProfileIni ini(tool.Path("DORORU.ini"));
    for (const auto& [section, key, value] : keys) ASSERT_TRUE(ini.WriteString(section, key, value)) << key;
  }
  template <typename T>
  T* Find(const char* name) {
    // The expectation is not fatal, so a wrong name returns null to the caller after it has been
    // reported.
    T* control = form->findChild<T*>(name);
    EXPECT_NE(control, nullptr) << name;
    return control;
  }
  // Reads the record in memory through the section and key of the settings file; the file itself
  // is not opened. It therefore shows what the pages have copied back before anything is saved.
  std::uint32_t Field(const char* section, const char* key) { return station::FieldOfKey(section, key)->Get(); }

  StationToolFolder tool;
  qxui::ScopedScriptedDialogs dialogs;
  std::unique_ptr<TMainForm> form;
};

TEST_F(FirmwarePagesForm, TheSettingsFileIsShownAndEditsGoBackEncoded) {
  SetKeys({{"FwSetting", "LimitNVMeSpeed", "52"},  // 0x34: Gen3, X4
           {"FwSetting", "TempDiff", "133"},       // 0x85
           {"FwSetting", "MinThermal", "251"},     // 0xFB
           {"FwSetting", "EnDRAMless", "0"},
           {"FwSetting", "ASPM_Mode", "1"},
           {"FwSetting", "SecurityMode", "0"},
           {"RDT", "LED_Feature", "185"},  // running light, pass dark, fail blinking, enabled
           {"RDT", "PassLightOn_10MilliSec", "3000"},
           {"RDT", "EntProgTh", "1"},
           {"RDT", "EnPagetProgTh", "1"}});
  form = std::make_unique<TMainForm>(tool.Folder());
  EXPECT_EQ(Find<QComboBox>("PCIeGenTypeComboBox")->currentText(), "Gen3");
  EXPECT_EQ(Find<QComboBox>("PCIeLaneTypeComboBox")->currentText(), "X4");
  // Two encodings of the same -5. 0x85 is a sign bit plus the magnitude 5, while 0xFB is the two's
  // complement byte, 251 - 256.
  EXPECT_EQ(Find<TLabeledEdit>("TempDiffLabeledEdit")->text(), "-5");
  EXPECT_EQ(Find<TLabeledEdit>("MinThermalLabeledEdit")->text(), "-5");
  // The station is DRAM-less whatever the file says, so HMB is possible.
  EXPECT_TRUE(Find<QCheckBox>("DRAMlessCheckBox")->isChecked());
  EXPECT_TRUE(Find<QCheckBox>("EnableHMBCheckBox")->isEnabled()) << "HMB only with DRAM-less";
  // Mode 1 is ASPM without L1, so the L1 substates cannot be chosen.
  EXPECT_FALSE(Find<QCheckBox>("ASPML1_1CheckBox")->isEnabled());
  EXPECT_EQ(Find<QComboBox>("TCGTypeComboBox")->count(), 4) << "\"None\" while TCG is off";
  EXPECT_TRUE(Find<QRadioButton>("Running_Light_RB")->isChecked());
  EXPECT_TRUE(Find<QRadioButton>("Pass_Dark_RB")->isChecked());
  EXPECT_TRUE(Find<QRadioButton>("Fail_Blinking_RB")->isChecked());
  // The file counts in steps of 10 ms and the page in seconds: 3000 * 0.01 = 30.
  EXPECT_EQ(Find<TLabeledEdit>("Pass_LightOn_LabE")->text(), "30");
  EXPECT_EQ(AP_RDT_Param.wSpecialTestCase, 3);

  // Both pages as the operator sees them at the window's opening size: every caption whole and
  // right at its edit.
  form->show();
  auto* tabs = Find<QTabWidget>("SettingPageControl");
  tabs->widget(4)->setEnabled(true);
  for (const auto& [index, shot] : {std::pair{4, "station-settings-sys-fw"}, std::pair{5, "station-settings-sort-fw"}}) {
    tabs->setCurrentIndex(index);
    // The page must be laid out before the layout check measures its captions and edits.
    QApplication::processEvents();
    EXPECT_FALSE(qttest::SaveScreenshot(*form, shot).empty());
    EXPECT_EQ(qttest::LayoutFaults(*form), std::vector<std::string>{}) << shot;
  }

  // The first generation replaces only the high digit of the speed byte. The lane digit is kept,
  // so 0x34 becomes 0x14.
  Find<QComboBox>("PCIeGenTypeComboBox")->setCurrentIndex(0);
  // The size follows from the chip name: 256M * 16 bits is 512 MB, and two chips make 1024.
  Find<QComboBox>("DramTypeComboBox")->setCurrentText("256M16*2 (DDR4)");
  // A negative limit is stored as a byte in two's complement: 256 - 10 = 246.
  Find<TLabeledEdit>("MinThermalLabeledEdit")->setText("-10");
  // 0.305 s is 30.5 steps of 10 ms; the record takes 30 whole steps, not 31.
  Find<TLabeledEdit>("Fail_LightOff_LabE")->setText("0.305");
  // The two loop counts have no total on the page. The record's total is their sum, 3 + 4 = 7.
  Find<TLabeledEdit>("SLCTestLoop_LE")->setText("3");
  Find<TLabeledEdit>("NonSLCTestLoop_LE")->setText("4");
  Find<QRadioButton>("Running_Dark_RB")->setChecked(true);
  ASSERT_TRUE(form->UpdateUI2Struct());
  EXPECT_EQ(Field("FwSetting", "LimitNVMeSpeed"), 0x14u);
  EXPECT_EQ(Field("FwSetting", "DramSize"), 1024u);
  EXPECT_EQ(Field("FwSetting", "MinThermal"), 246u);
  EXPECT_EQ(Field("RDT", "FailLightOff_10MilliSec"), 30u);
  EXPECT_EQ(AP_RDT_Param.NANDTotalTestLoops, 7u);
  // The loaded 185 is 1 + 8 + 48 + 128. Choosing the dark running light swaps the 1 for a 2 and
  // must leave the pass, fail and enable bits alone, which gives 186.
  EXPECT_EQ(Field("RDT", "LED_Feature"), 2u | 8u | 48u | 0x80u);
  // The sign and magnitude form has to survive the round trip; writing -5 in two's complement
  // would turn 0x85 into 0xFB.
  EXPECT_EQ(Field("FwSetting", "TempDiff"), 0x85u) << "shown and copied back unchanged";
}

TEST_F(FirmwarePagesForm, DerivedFieldsShowTheDerivedValueAndTakeNoTyping) {
  // The file says otherwise; the parameter INI gives 6, 3 and 2, and the RAID switch.
  SetKeys({{"FwSetting", "FixSLC_BU", "7"}, {"FwSetting", "DMT_Qnty", "4"}, {"FwSetting", "TBLBlkQnty", "5"},
           {"FwSetting", "EnVD", "2"}});
  form = std::make_unique<TMainForm>(tool.Folder());
  // A disabled page would swallow the keystrokes for every control on it and the check below would
  // prove nothing about the edits themselves.
  form->findChild<QTabWidget*>("SettingPageControl")->widget(4)->setEnabled(true);
  const struct {
    // The edit's object name, its key in the FwSetting section, and the text expected whatever the
    // file says.
    const char* edit;
    const char* key;
    const char* derived;
  } edits[] = {{"FixSlcQntyLabeledEdit", "FixSLC_BU", "6"},
               {"DMTQntyLabeledEdit", "DMT_Qnty", "3"},
               {"TBLQntyLabeledEdit", "TBLBlkQnty", "2"}};
  for (const auto& e : edits) {
    SCOPED_TRACE(e.edit);
    TLabeledEdit* edit = Find<TLabeledEdit>(e.edit);
    EXPECT_EQ(edit->text().toStdString(), e.derived);
    // Keys go to the inner line edit. If it accepted them, the text would gain a 9 and no longer
    // match.
    edit->edit()->setFocus();
    QTest::keyClicks(edit->edit(), "9");
    EXPECT_EQ(edit->text().toStdString(), e.derived) << "nothing can be typed";
  }
  auto* raid = Find<QCheckBox>("EnableRaidCheckBox");
  EXPECT_EQ(raid->text(), "Enable RAID");
  EXPECT_FALSE(raid->isEnabled());
  // The file asked for 2, but the box follows the parameter INI. The record is a number and the
  // box a yes or no, hence the comparison with 0.
  EXPECT_EQ(raid->isChecked(), AP_ParaSet.EN_VD != 0) << "the parameter INI's switch";
  EXPECT_EQ(Find<QCheckBox>("FWBBBCheckBox")->text(), "FWBBB");

  // What START sends is what the page shows, and the page still shows it after the derivation.
  ASSERT_TRUE(form->UpdateUI2Struct());
  // Both sides are checked, because reading the pages also derives again: the record must not fall
  // back to the file's 7, 4 and 5, and the edits must not be left with stale text.
  for (const auto& e : edits) {
    EXPECT_EQ(std::to_string(Field("FwSetting", e.key)), e.derived) << e.key;
    EXPECT_EQ(Find<TLabeledEdit>(e.edit)->text().toStdString(), e.derived);
  }
  EXPECT_EQ(Field("FwSetting", "EnVD"), AP_ParaSet.EN_VD);
  EXPECT_EQ(raid->isChecked(), AP_ParaSet.EN_VD != 0);
}

TEST_F(FirmwarePagesForm, ABadNumberNamesItsFieldAndChangesNoRecord) {
  form = std::make_unique<TMainForm>(tool.Folder());
  const std::uint32_t dmt = Field("FwSetting", "DMT_Qnty");
  // A valid change next to the bad one. If the values were copied one by one as they were parsed,
  // this one could reach its record before the bad number was met.
  Find<TLabeledEdit>("DMTQntyLabeledEdit")->setText(QString::number(dmt + 1));
  Find<TLabeledEdit>("Running_LightOn_LabE")->setText("soon");
  EXPECT_FALSE(form->UpdateUI2Struct());
  EXPECT_EQ(Field("FwSetting", "DMT_Qnty"), dmt);
  // The operator is shown the caption on the page rather than the control's object name, and only
  // one message appears.
  EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{"Please enter a number for \"Running On (s)\"!"});
}

TEST_F(FirmwarePagesForm, SwitchesKeepTheirDependentControlsInStep) {
  SetKeys({{"FwSetting", "EnDRAMless", "0"}, {"DeviceSetting", "DramProfile", "3"}, {"FwSetting", "ASPM_Mode", "3"},
           {"FwSetting", "EnASPM_L1_1", "1"}, {"FwSetting", "SecurityMode", "1"}, {"FwSetting", "CurSecuritySetting", "2"}});
  form = std::make_unique<TMainForm>(tool.Folder());
  // Qt reports a control as disabled while its parent is, so the page is enabled first and the
  // checks below tell about the controls themselves.
  form->findChild<QTabWidget*>("SettingPageControl")->widget(4)->setEnabled(true);

  // The station keeps DRAM-less on and its box disabled, whatever the file says; the box's rules
  // still hold when it is switched.
  auto* dramless = Find<QCheckBox>("DRAMlessCheckBox");
  EXPECT_TRUE(dramless->isChecked());
  EXPECT_FALSE(dramless->isEnabled());
  EXPECT_EQ(Field("FwSetting", "EnDRAMless"), 1u);
  // The file's profile 3 is dropped at load, not just hidden by the disabled box.
  EXPECT_EQ(Field("DeviceSetting", "DramProfile"), 0u) << "a DRAM-less drive has no DRAM type";
  EXPECT_FALSE(Find<QComboBox>("DramTypeComboBox")->isEnabled());
  // A click on a disabled button does nothing in Qt, so the box has to be enabled before its rules
  // can be exercised.
  dramless->setEnabled(true);
  // Off: HMB off.
  Find<QCheckBox>("EnableHMBCheckBox")->setChecked(true);
  // HMB was ticked just before so that there is something to undo. The handler writes the record
  // at once; no reading of the pages is needed for the check of EnableHMB.
  dramless->click();
  EXPECT_FALSE(Find<QCheckBox>("EnableHMBCheckBox")->isChecked());
  EXPECT_EQ(Field("FwSetting", "EnableHMB"), 0u);
  EXPECT_TRUE(Find<QComboBox>("DramTypeComboBox")->isEnabled());
  // On: no DRAM type, no DRAM test, HMB possible.
  Find<QComboBox>("DramTypeComboBox")->setCurrentIndex(3);
  // Set to 1 beforehand so that the clearing done by the next click can be seen.
  AP_INIState.TestItemFlags[5] = 1;
  dramless->click();
  EXPECT_EQ(Find<QComboBox>("DramTypeComboBox")->currentIndex(), 0);
  EXPECT_FALSE(Find<QComboBox>("DramTypeComboBox")->isEnabled());
  EXPECT_EQ(AP_INIState.TestItemFlags[5], 0);
  EXPECT_TRUE(Find<QCheckBox>("EnableHMBCheckBox")->isEnabled());

  // TCG off keeps the chosen type and offers "None"; on again takes "None" away.
  auto* types = Find<QComboBox>("TCGTypeComboBox");
  // With TCG on there are three types, and the stored setting 2 selects the third of them, SM4.
  EXPECT_EQ(types->count(), 3);
  Find<QCheckBox>("EnableTCGChk")->click();
  EXPECT_EQ(types->count(), 4);
  EXPECT_EQ(types->currentText(), "SM4");
  // "None" is the fourth entry. Removing it while it is selected would leave no valid choice, so
  // the selection falls back to the first type.
  types->setCurrentIndex(3);
  Find<QCheckBox>("EnableTCGChk")->click();
  EXPECT_EQ(types->count(), 3);
  EXPECT_EQ(types->currentIndex(), 0);

  // ASPM without L1 unticks and disables the L1 substates.
  EXPECT_TRUE(Find<QCheckBox>("ASPML1_1CheckBox")->isChecked());
  auto* aspm = Find<QComboBox>("ASPMSupportComboBox");
  aspm->setCurrentIndex(1);
  // Setting the index from code does not emit Qt's activated signal, so the handler is called
  // directly.
  form->ASPMSupportComboBoxChange(aspm);
  EXPECT_FALSE(Find<QCheckBox>("ASPML1_1CheckBox")->isChecked());
  EXPECT_FALSE(Find<QCheckBox>("ASPML1_1CheckBox")->isEnabled());
}

TEST_F(FirmwarePagesForm, DieMapBoxesBecomeTheDieMap) {
  SetKeys({{"FwSetting", "EnUnbalance", "0"}});
  form = std::make_unique<TMainForm>(tool.Folder());
  // The die boxes and the expected map below assume a single LUN per CE, so a different demo flash
  // stops the test here.
  ASSERT_LT(AP_FlashSet.ucDiePerCE, 2) << "the demo flash has one die per CE";
  EXPECT_FALSE(Find<QGroupBox>("DieMapGroupBox")->isEnabled());
  Find<QCheckBox>("UnbalanceCheckBox")->click();
  EXPECT_TRUE(Find<QGroupBox>("DieMapGroupBox")->isEnabled());
  EXPECT_EQ(Field("FwSetting", "EnUnbalance"), 1u);

  // Only dies (0,0), (2,0) and (1,1).
  for (int e = 0; e < 4; ++e) Find<QPushButton>(QString("AllCE%1_UC").arg(e).toLatin1().constData())->click();
  for (const char* die : {"DieMapCheckBox00", "DieMapCheckBox20", "DieMapCheckBox11"}) {
    auto* box = Find<QCheckBox>(die);
    // Boxes may be disabled at this point, and a disabled box ignores clicks.
    box->setEnabled(true);
    box->click();
  }
  // The digits of the LUN box are the two die indices followed by the LUN: LUN 0 of die (1,1).
  EXPECT_TRUE(Find<QCheckBox>("Lun_CB_110")->isChecked()) << "a die box ticks its LUN";
  ASSERT_TRUE(form->UpdateUI2Struct());
  EXPECT_EQ(AP_INIState.bDieNumCount, 3);
  // An entry holds its own indices as two hex digits, so die (2,0) is 0x20. 0xFF marks a place
  // without a die.
  EXPECT_EQ(AP_INIState.bOriDieMap[0][0], 0x00);
  EXPECT_EQ(AP_INIState.bOriDieMap[1][1], 0x11);
  EXPECT_EQ(AP_INIState.bOriDieMap[2][0], 0x20);
  EXPECT_EQ(AP_INIState.bOriDieMap[1][0], 0xFF);

  // "V" brings back only the dies of the last map.
  Find<QPushButton>("AllCE0_C")->click();
  // The button acts on the dies whose second index is 0. Of these, (0,0) is in the last map and
  // comes back, while (1,0) is not and stays clear.
  EXPECT_TRUE(Find<QCheckBox>("DieMapCheckBox00")->isChecked());
  EXPECT_FALSE(Find<QCheckBox>("DieMapCheckBox10")->isChecked());

  // The LUN selection window edits the LUNs of the ticked dies; the shapes follow it.
  dialogs->AnswerModal([](QDialog* dialog) {
    auto* select = qobject_cast<TLunSelectForm*>(dialog);
    EXPECT_NE(select, nullptr);
    // The lambda returns a value, so a fatal assertion cannot be used here; the null case leaves
    // by hand.
    if (select == nullptr) return 0;
    select->FormShow();
    select->CheckBox[2][0][0]->setChecked(true);
    select->done(QDialog::Accepted);
    return 1;
  });
  Find<QPushButton>("LunSelectButton")->click();
  // The counts cover the highest index in use: first indices 0 to 2 give 3, second indices 0 and 1
  // give 2.
  EXPECT_EQ(station::gLunStatus.ChNum, 3u);
  EXPECT_EQ(station::gLunStatus.CeNum, 2u);
  EXPECT_EQ(BackgroundOf(Find<QWidget>("LunSelectShape200")), 0xC0DCC0u) << "money green";
  // Die (3,0) has no ticked LUN. The colour number has red in its lowest byte, so 0x000080 is a
  // dark red and not a dark blue.
  EXPECT_EQ(BackgroundOf(Find<QWidget>("LunSelectShape300")), 0x000080u) << "maroon";
  form->findChild<QTabWidget*>("SettingPageControl")->setCurrentIndex(3);
  EXPECT_FALSE(qttest::SaveScreenshot(*form, "station-settings-die-map").empty());
}

}  // namespace
