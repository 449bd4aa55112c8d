// Handlers of the settings pages on the demo tool folder: the settings lock with its password,
// the serial-number check and mode switch, the clock and the TMC folder chooser.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/config/profile_ini.h"
#include "station/core/settings/serial_check.h"
#include "station/core/settings/station_settings.h"
#include "station/forms/main_window/main_form.h"
#include "station/forms/vcl_widgets.h"
#include "tests/support/qt_app.h"
#include "tests/support/station_tool_folder.h"
#include "ui/dialogs.h"

namespace {

class SettingsHandlers : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override {
    form_.reset();
    Reset();
  }
  static void Reset() {
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetFlashList();
    station::ResetStationSettings();
    g_SNCheckFail = 0;
  }
  TMainForm& Open() {
    form_ = std::make_unique<TMainForm>(tool_.Folder());
    form_->show();
    // No drive is attached: the first discovery, a few seconds of station time after the window
    // opens, would find none and turn START off under a test that a slow machine has not ended
    // by then. These tests are of the settings pages, so the window stays before its discovery.
    form_->ScanTimer()->stop();
    QApplication::processEvents();
    dialogs_->Clear();
    return *form_;
  }
  template <typename T>
  T* Find(const char* name) {
    T* control = form_->findChild<T*>(name);
    EXPECT_NE(control, nullptr) << name;
    return control;
  }
  QTabWidget* Pages() { return Find<QTabWidget>("SettingPageControl"); }
  // Pages, menus and Auto Detect as the lock leaves them: true when all are enabled, false when
  // all are disabled (the other tool type's firmware page aside). The main page itself stays
  // enabled for its device panels, which a lock leaves usable; its settings follow the lock.
  bool SettingsEnabled() {
    bool enabled = Find<QPushButton>("AutoDetectButton")->isEnabled();
    for (QAction* item : Find<QMenuBar>("MainMenu")->actions()) EXPECT_EQ(item->isEnabled(), enabled) << item->text().toStdString();
    for (int page = 0; page < Pages()->count(); ++page) {
      if (page == 5) continue;
      if (page == 1) {
        EXPECT_TRUE(Pages()->widget(page)->isEnabled());
        EXPECT_TRUE(Find<QWidget>("StyleScrollBox")->isEnabled()) << "device panels";
        EXPECT_EQ(Find<QWidget>("FlashTypeComboBox")->isEnabled(), enabled);
        continue;
      }
      EXPECT_EQ(Pages()->widget(page)->isEnabled(), enabled) << page;
    }
    return enabled;
  }
  void ClickLock() { QTest::mouseClick(Find<QPushButton>("LockSpeedButton"), Qt::LeftButton); }

  StationToolFolder tool_;
  qxui::ScopedScriptedDialogs dialogs_;
  std::unique_ptr<TMainForm> form_;
};

TEST_F(SettingsHandlers, TheLockNeedsThePasswordToBeLifted) {
  Open();
  ASSERT_EQ(AP_INIState.MPVersion, 0);
  ASSERT_TRUE(SettingsEnabled());

  ClickLock();  // unlocked: locks at once
  EXPECT_TRUE(dialogs_->Log().empty()) << "no prompt";
  EXPECT_EQ(AP_INIState.MPVersion, 1);
  EXPECT_FALSE(SettingsEnabled());
  EXPECT_TRUE(Find<QPushButton>("LockSpeedButton")->isChecked());
  EXPECT_TRUE(Find<QPushButton>("ExecuteButton")->isEnabled());
  Pages()->setCurrentIndex(1);
  QApplication::processEvents();
  EXPECT_FALSE(qttest::SaveScreenshot(*form_, "station-settings-locked").empty());

  for (const char* wrong : {"Fendu", "fendu ", ""}) {
    dialogs_->AnswerText(std::string(wrong));
    ClickLock();
    EXPECT_EQ(AP_INIState.MPVersion, 1) << wrong;
    EXPECT_TRUE(Find<QPushButton>("LockSpeedButton")->isChecked()) << wrong;
  }
  ClickLock();  // cancelled
  EXPECT_EQ(AP_INIState.MPVersion, 1);
  const auto log = dialogs_->Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().caption, "Please Input the Password");
  EXPECT_EQ(log.back().text, "Password");

  dialogs_->AnswerText(std::string("fendu"));
  ClickLock();
  EXPECT_EQ(AP_INIState.MPVersion, 0);
  EXPECT_TRUE(SettingsEnabled());
  EXPECT_FALSE(Pages()->widget(5)->isEnabled()) << "the SORT firmware page stays off in MP mode";
  EXPECT_FALSE(Find<QPushButton>("LockSpeedButton")->isChecked());
}

TEST_F(SettingsHandlers, ALockedSettingsFileOpensLockedAndStaysSoInSortMode) {
  qx::ProfileIni ini(tool_.Path("DORORU.ini"));
  ASSERT_TRUE(ini.WriteString("Setting", "MPVersion", "1"));
  ASSERT_TRUE(ini.WriteString("Setting", "ToolMode", "1"));
  Open();
  EXPECT_FALSE(SettingsEnabled());
  EXPECT_TRUE(Find<QPushButton>("LockSpeedButton")->isChecked());
  dialogs_->AnswerText(std::string("fendu"));
  ClickLock();
  EXPECT_TRUE(Find<QPushButton>("AutoDetectButton")->isEnabled());
  EXPECT_TRUE(Pages()->widget(5)->isEnabled());
  EXPECT_FALSE(Pages()->widget(4)->isEnabled()) << "the SYS firmware page stays off in SORT mode";
}

TEST_F(SettingsHandlers, TheSerialNumberCheckShowsCountsTargetAndEachMessage) {
  Open();
  Pages()->setCurrentIndex(3);
  Find<QSpinBox>("SNLengthSpinEdit")->setValue(20);
  EXPECT_EQ(AP_INIState.SNLength, 20);
  Find<TLabeledEdit>("SerialNumMaskStringEdit")->setText("%%%%%%%#############");
  Find<TLabeledEdit>("SerialNumberLabeledEdit")->setText("0000000000002");
  Find<QLineEdit>("MaxSNEdit")->setText("0000000000001");
  const std::string time = AP_INIState.SNTimeString.str();
  QTest::mouseClick(Find<QPushButton>("RefreshSNButton"), Qt::LeftButton);
  EXPECT_TRUE(dialogs_->MessageTexts().empty()) << "Max SN is off: the end is not compared";
  EXPECT_EQ(g_SNCheckFail, 0);
  EXPECT_EQ(Find<TLabeledEdit>("TargetSN_LabE")->text().toStdString(), time + "0000000000002");
  EXPECT_EQ(AP_INIState.TargetSerialNum.str(), time + "0000000000002");
  EXPECT_EQ(Find<QLabel>("mask_count_lab")->text(), "(20)");
  EXPECT_EQ(Find<QLabel>("startSN_count_lab")->text(), "(13)");
  EXPECT_EQ(Find<QLabel>("MaxSN_count_lab")->text(), "(13)");

  // Auto increase with an end below the start and a mask of the wrong length.
  Find<QComboBox>("SNInputComboBox")->setCurrentIndex(1);
  form_->SNInputComboBoxChange(Find<QComboBox>("SNInputComboBox"));
  ASSERT_TRUE(Find<QCheckBox>("MaxSNCheckBox")->isEnabled());
  Find<QCheckBox>("MaxSNCheckBox")->setChecked(true);
  Find<QCheckBox>("MountTimeCheckBox")->setChecked(true);
  Find<QSpinBox>("SNLengthSpinEdit")->setValue(19);
  QTest::mouseClick(Find<QPushButton>("RefreshSNButton"), Qt::LeftButton);
  EXPECT_EQ(dialogs_->MessageTexts(), (std::vector<std::string>{"Mask length(20) != SNLength19",
                                                                "End SN(0000000000001) < Start SN(0000000000002)"}));
  EXPECT_EQ(g_SNCheckFail, 1);
  EXPECT_FALSE(qttest::SaveScreenshot(*form_, "station-serial-number").empty());

  // Barcode mode unticks and disables the end and the mount time.
  Find<QComboBox>("SNInputComboBox")->setCurrentIndex(3);
  form_->SNInputComboBoxChange(Find<QComboBox>("SNInputComboBox"));
  EXPECT_EQ(AP_INIState.SNInputMode, 3);
  for (const char* name : {"MaxSNCheckBox", "MountTimeCheckBox"}) {
    EXPECT_FALSE(Find<QCheckBox>(name)->isChecked()) << name;
    EXPECT_FALSE(Find<QCheckBox>(name)->isEnabled()) << name;
  }
  EXPECT_FALSE(Find<QLineEdit>("MaxSNEdit")->isEnabled());
}

TEST_F(SettingsHandlers, ClockAndTmcFolderChoice) {
  std::filesystem::create_directories(tool_.Path("TMC/B47R_fast"));
  std::filesystem::create_directories(tool_.Path("TMC/N18A_slow"));
  Open();
  auto* clock = Find<QComboBox>("ClockComboBox");
  clock->setCurrentIndex(5);
  form_->ClockComboBoxChange(clock);
  EXPECT_EQ(AP_INIState.Clock, 400);
  auto* profiles = Find<QComboBox>("TMCComboBox");
  ASSERT_GT(profiles->count(), 0) << "the demo flash has profiles at 400 MHz";
  EXPECT_EQ(profiles->currentIndex(), 0);
  EXPECT_EQ(AP_FwSet.SetFeatureSettingProfile, 0);
  EXPECT_FALSE(Find<QLineEdit>("TMCProfileEdit")->text().isEmpty());

  // The chooser offers only the folders named for the flash type (B47R4T1).
  std::vector<std::string> offered;
  int height = 0;
  dialogs_->AnswerModal([&](QDialog* chooser) {
    for (QRadioButton* button : chooser->findChildren<QRadioButton*>())
      if (!button->isHidden()) offered.push_back(button->text().toStdString());
    height = chooser->height();
    return 0;
  });
  form_->SelectTMCfolderClick(nullptr);
  EXPECT_EQ(offered, std::vector<std::string>{"B47R_fast"});
  EXPECT_EQ(height, 70);
  // Choosing a folder takes its name and derives the TMC paths again.
  QRadioButton* fast = form_->TmcFolderForm()->findChild<QRadioButton*>("TMCFolderRadioButton0");
  ASSERT_NE(fast, nullptr);
  ASSERT_EQ(fast->text(), "B47R_fast");
  form_->TMCFolderRadioButtonClick(fast);
  EXPECT_EQ(AP_INIState.TMCFolder.str(), "B47R_fast");
  EXPECT_NE(form_->Files().TMCIniPath.find("TMC/B47R_fast/"), std::string::npos);
}

TEST_F(SettingsHandlers, TestItemsToolTypeAndEraseMode) {
  Open();
  QListWidget* items = Find<QListWidget>("FunCheckListBox");
  auto item = [&](const char* text) {
    const auto found = items->findItems(text, Qt::MatchExactly);
    EXPECT_EQ(found.size(), 1) << text;
    return found.isEmpty() ? nullptr : found.front();
  };
  // MP mode: Download stays on while Preformat is on.
  ASSERT_NE(item("Preformat"), nullptr);
  item("Preformat")->setCheckState(Qt::Checked);
  EXPECT_EQ(AP_INIState.TestItemFlags[7], 1);
  item("Download")->setCheckState(Qt::Unchecked);
  EXPECT_EQ(item("Download")->checkState(), Qt::Checked);
  EXPECT_EQ(AP_INIState.TestItemFlags[8], 1);
  item("Preformat")->setCheckState(Qt::Unchecked);
  item("Download")->setCheckState(Qt::Unchecked);
  EXPECT_EQ(AP_INIState.TestItemFlags[8], 0);

  // The tool type radio group switches to SORT: menu, firmware pages and test items follow.
  Find<TRadioGroup>("ToolTypeRadioGroup")->SetItemIndex(1);
  EXPECT_EQ(AP_INIState.ToolMode, 1);
  EXPECT_TRUE(Find<QAction>("SORT")->isChecked());
  EXPECT_FALSE(Pages()->widget(4)->isEnabled());
  EXPECT_TRUE(Pages()->widget(5)->isEnabled());
  EXPECT_TRUE(items->findItems("Preformat", Qt::MatchExactly).isEmpty());
  form_->MPTClick(nullptr);
  EXPECT_EQ(AP_INIState.ToolMode, 0);
  EXPECT_EQ(Find<TRadioGroup>("ToolTypeRadioGroup")->ItemIndex(), 0);

  // The bad-block count check belongs to "Erase All Blocks".
  form_->SORTClick(nullptr);
  auto* erase = Find<TRadioGroup>("EraseAllRadioGroup");
  erase->SetItemIndex(1);
  EXPECT_FALSE(Find<QCheckBox>("CheckEraseAllBBNumCheckBox")->isEnabled());
  erase->SetItemIndex(0);
  EXPECT_TRUE(Find<QCheckBox>("CheckEraseAllBBNumCheckBox")->isEnabled());
}

TEST_F(SettingsHandlers, TheParameterIniIsChosenAmongTheFlashTypesFiles) {
  Open();
  dialogs_->AnswerFile(tool_.Path("Flash.ini"));
  QTest::mouseClick(Find<QPushButton>("LoadParaIniButton"), Qt::LeftButton);
  EXPECT_EQ(dialogs_->MessageTexts(), std::vector<std::string>{"The file is a setting file for flash, please choose a correct setting file for MP tool!"});
  EXPECT_EQ(AP_INIState.ExtParaFile.str(), "Para_Quillon47.ini");
  const auto log = dialogs_->Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().file.filter, "INI file(*B47R*.ini)|*B47R*.ini");
  EXPECT_EQ(log.front().file.folder, tool_.Folder() + "PARA/");

  dialogs_->Clear();
  dialogs_->AnswerFile(tool_.Path("PARA/Para_NULL.ini"));
  QTest::mouseClick(Find<QPushButton>("LoadParaIniButton"), Qt::LeftButton);
  EXPECT_EQ(AP_INIState.ExtParaFile.str(), "Para_NULL.ini");
  EXPECT_EQ(Find<TLabeledEdit>("ParaIniFileLabeledEdit")->text(), "Para_NULL.ini");
  // A file without a capacity keeps the one accepted, and "Set" runs on it without a message.
  EXPECT_EQ(AP_INIState.fIDEMACapacity, 256);
  EXPECT_TRUE(dialogs_->MessageTexts().empty());
}

}  // namespace
