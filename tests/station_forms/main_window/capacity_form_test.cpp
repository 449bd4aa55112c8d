// The IDEMA group of the Device Setting page on the demo tool folder: "Set", Enter in the edit,
// "Restore", the refusals and what the settings file keeps.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <memory>
#include <string>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/config/profile_ini.h"
#include "station/core/settings/station_settings.h"
#include "station/forms/main_window/main_form.h"
#include "station/forms/vcl_widgets.h"
#include "tests/support/qt_app.h"
#include "tests/support/station_tool_folder.h"
#include "ui/dialogs.h"

namespace {

// The settings, parameter and flash list records are process-wide, so they are reset on both sides
// of a test and no accepted capacity leaks into the next one. The window is a local of the test
// body, which means it closes, and saves its settings, while the tool folder and the scripted
// dialogs still exist.
class CapacityGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetFlashList();
    station::ResetStationSettings();
  }
  void TearDown() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetFlashList();
    station::ResetStationSettings();
  }
  std::unique_ptr<TMainForm> Open() { return std::make_unique<TMainForm>(tool.Folder()); }
  // A missing control is reported but does not stop the test: the null pointer is returned and the
  // caller would dereference it, so the last message before a crash names the control.
  static TLabeledEdit* Edit(TMainForm& form, const char* name) {
    auto* edit = form.findChild<TLabeledEdit*>(name);
    EXPECT_NE(edit, nullptr) << name;
    return edit;
  }
  static QPushButton* Button(TMainForm& form, const char* name) {
    auto* button = form.findChild<QPushButton*>(name);
    EXPECT_NE(button, nullptr) << name;
    return button;
  }
  // Takes the texts and empties the log, so each check sees only the messages raised since the
  // previous call.
  std::vector<std::string> TakeMessages() {
    auto texts = dialogs->MessageTexts();
    dialogs->Clear();
    return texts;
  }

  StationToolFolder tool;
  qxui::ScopedScriptedDialogs dialogs;
};

TEST_F(CapacityGroup, SetEnterAndRestoreOnTheDemoFlash) {
  auto form = Open();
  ASSERT_FALSE(form->StartupLoadFailed());
  // The load runs "Set" on the demo settings: 256 GB fits the demo flash (four dies of 95 GiB).
  EXPECT_TRUE(TakeMessages().empty());
  EXPECT_EQ(AP_INIState.fIDEMACapacity, 256);
  EXPECT_EQ(Edit(*form, "IDEMACapacityLabeledEdit")->text(), "256");
  EXPECT_EQ(Edit(*form, "Capacity1024LabeledEdit")->text(), "256");
  // 256 units of 2^30 bytes are 274.877906944 units of 10^9 bytes, shown with two decimals.
  EXPECT_EQ(Edit(*form, "Capacity1000LabeledEdit")->text(), "274.88");
  // A fixed number of sectors per GB plus a constant: 256 * 1953504 + 21168 = 500118192. That fits
  // in 32 bits, so the high word stays 0.
  EXPECT_EQ(AP_INIState.CapacitySectorLow, 256u * 1953504u + 21168u);
  EXPECT_EQ(AP_INIState.CapacitySectorHigh, 0u);
  // The ratio edits show what was stored.
  EXPECT_EQ(Edit(*form, "ReservedRatioLabeledEdit")->text(), QString::number(AP_INIState.ResPercentage));
  EXPECT_EQ(Edit(*form, "DefectRatioLabeledEdit")->text(), QString::number(AP_INIState.DefPercentage));
  EXPECT_GT(AP_INIState.ResPercentage, 0);
  EXPECT_GT(AP_RDT_Param.SortMaxBadBlockPerPlane, 0);
  // The limit per die follows from the limit per plane, so the two must be updated together.
  EXPECT_EQ(AP_RDT_Param.SortMaxBadBlockPerDie, AP_RDT_Param.SortMaxBadBlockPerPlane * AP_FlashSet.ucPlanes);
  // Kept for two later checks: a smaller capacity must reserve more than this, and "Restore" must
  // return to exactly this value.
  const WORD reserved_at_256 = AP_INIState.ResPercentage;

  // Enter in the edit takes a smaller capacity: more is reserved.
  TLabeledEdit* capacity = Edit(*form, "IDEMACapacityLabeledEdit");
  capacity->setText("200");
  // The labelled edit is a composite widget; the key has to go to the line edit inside it.
  QTest::keyClick(capacity->edit(), Qt::Key_Return);
  EXPECT_TRUE(TakeMessages().empty());
  EXPECT_EQ(AP_INIState.fIDEMACapacity, 200);
  EXPECT_EQ(Edit(*form, "Capacity1024LabeledEdit")->text(), "200");
  EXPECT_EQ(AP_INIState.CapacitySectorLow, 200u * 1953504u + 21168u);
  EXPECT_GT(AP_INIState.ResPercentage, reserved_at_256);
  EXPECT_EQ(Edit(*form, "ReservedRatioLabeledEdit")->text(), QString::number(AP_INIState.ResPercentage));

  // A larger capacity is refused until "Restore"; the refusal changes nothing.
  capacity->setText("256");
  QTest::mouseClick(Button(*form, "CalcIDEMAtoRatioButton"), Qt::LeftButton);
  // The bound in the message is the capacity accepted last, 200, and not the 256 that the flash
  // can hold. Each accepted value thus lowers the ceiling for the next one.
  EXPECT_EQ(TakeMessages(),
            std::vector<std::string>{"Please input a correct IDEMA capacity(less than or equal to 200.000000)"});
  EXPECT_EQ(AP_INIState.fIDEMACapacity, 200);
  EXPECT_EQ(AP_INIState.CapacitySectorLow, 200u * 1953504u + 21168u);
  // An empty edit and a zero are refused with different texts. Both clicks run before the messages
  // are taken, so their order is checked too.
  capacity->setText("");
  QTest::mouseClick(Button(*form, "CalcIDEMAtoRatioButton"), Qt::LeftButton);
  capacity->setText("0");
  QTest::mouseClick(Button(*form, "CalcIDEMAtoRatioButton"), Qt::LeftButton);
  EXPECT_EQ(TakeMessages(), (std::vector<std::string>{"Please input a IDEMA capacity",
                                                      "Please input a correct IDEMA capacity(not equal to 0)"}));
  EXPECT_EQ(AP_INIState.fIDEMACapacity, 200);

  QTest::mouseClick(Button(*form, "RestoreDefaultRatioButton"), Qt::LeftButton);
  EXPECT_TRUE(TakeMessages().empty());
  // The old ceiling of 200 no longer applies after "Restore", and the reserve is the one first
  // derived for 256.
  EXPECT_EQ(AP_INIState.fIDEMACapacity, 256);
  EXPECT_EQ(capacity->text(), "256");
  EXPECT_EQ(AP_INIState.ResPercentage, reserved_at_256);
  EXPECT_EQ(AP_INIState.DiffRatioRange, 38);

  form->show();
  form->findChild<QTabWidget*>("SettingPageControl")->setCurrentIndex(3);
  // Lets the page that was just selected lay itself out and paint before it is captured.
  QApplication::processEvents();
  EXPECT_FALSE(qttest::SaveScreenshot(*form, "station-capacity").empty());
}

TEST_F(CapacityGroup, TheAcceptedCapacityIsWhatTheSettingsFileKeeps) {
  {
    // The window lives in this inner block because closing it writes the file; the read below must
    // come after that.
    auto form = Open();
    TLabeledEdit* capacity = Edit(*form, "IDEMACapacityLabeledEdit");
    capacity->setText("240");
    QTest::mouseClick(Button(*form, "CalcIDEMAtoRatioButton"), Qt::LeftButton);
    EXPECT_TRUE(TakeMessages().empty());
    // Another handler's "Set" (the settings page read again) keeps the accepted capacity.
    ASSERT_TRUE(form->UpdateUI2Struct());
    EXPECT_EQ(AP_INIState.fIDEMACapacity, 240);
  }
  // The file holds tenths of a GB: 240 is written as 2400.
  EXPECT_EQ(qx::ProfileIni(tool.Path("DORORU.ini")).ReadString("FwSetting", "IDEMACapacity", ""), "2400");
}

}  // namespace
