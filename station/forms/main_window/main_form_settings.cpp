// Handlers of the settings pages: the serial-number settings and their check, the settings lock,
// the clock and the TMC folder, the test items, tool and erase modes, the parameter INI.
#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QCheckBox>
#include <QListWidget>
#include <QPalette>
#include <QSignalBlocker>
#include <QTabWidget>
#include <filesystem>
#include <optional>

#include "qxlib/base/settings_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/config/image_files.h"
#include "qxlib/config/para_ini.h"
#include "station/core/error_codes.h"
#include "station/core/tools/service_commands.h"
#include "station/core/settings/serial_check.h"
#include "station/core/settings/settings_model.h"
#include "station/forms/main_window/main_form.h"
#include "station/forms/vcl_widgets.h"
#include "ui/dialogs.h"
#include "ui_main_form.h"

namespace {

// Both numbers are tab positions in SettingPageControl, and LockUI passes them to widget() as they
// are. Moving a tab in the form means changing them here too.
constexpr int kPageSysFw = 4;
constexpr int kPageSortFw = 5;
// The fixed password that lifts the settings lock.
constexpr const char* kUnlockPassword = "fendu";
// Step codes of the test items "Preformat" and "Download".
constexpr int kStepPreFormat = 7;
// The step codes index AP_INIState.TestItemFlags directly. FunCheckListBoxClickCheck uses one
// index for those flags and for ErrorCodeTable, so the codes have to match the row order of that
// table.
constexpr int kStepDownload = 8;

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toLocal8Bit().toStdString(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Serial-number settings.

void TMainForm::SNInputComboBoxChange(QObject*) {
  // With nothing selected the combo index is -1, which a BYTE keeps as 255; that counts as a mode
  // without increase.
  AP_INIState.SNInputMode = static_cast<BYTE>(ui->SNInputComboBox->currentIndex());
  const bool increase = AP_INIState.SNInputMode == 1 || AP_INIState.SNInputMode == 2;
  ui->MaxSNCheckBox->setEnabled(increase);
  ui->MaxSNEdit->setEnabled(increase);
  ui->MountTimeCheckBox->setEnabled(increase);
  ui->SNTimeStringLabeledEdit->setEnabled(increase);
  // Disabling a check box leaves its tick in place, and SerialNum_StringEditChange reads
  // MaxSNCheckBox without asking whether it is enabled. The ticks are therefore removed as well.
  if (!increase) {
    ui->MaxSNCheckBox->setChecked(false);
    ui->MountTimeCheckBox->setChecked(false);
  }
}

void TMainForm::SNLengthSpinEditChange(QObject*) {
  AP_INIState.SNLength = static_cast<BYTE>(ui->SNLengthSpinEdit->value());
}

namespace {

// The serial-number settings of the records, as the check takes them.
station::SerialCheckInput SerialCheckInputOf(const INIStateRecord& s) {
  // max_sn is not filled from the records: SerialNum_StringEditChange sets it from its check box,
  // ShowTargetSerialNumber leaves it at its default.
  station::SerialCheckInput in;
  in.mask = s.SerialNumString.str();
  in.start = s.SerialNum.str();
  in.end = s.MaxSerialNum.str();
  in.time_string = s.SNTimeString.str();
  in.sn_length = s.SNLength;
  return in;
}

}  // namespace

// Copies the page into the records, checks the records, then shows the counts, the messages and
// the target number. g_SNCheckFail holds the outcome of the latest check: it is cleared on entry
// and set again only when the result has failed.
void TMainForm::SerialNum_StringEditChange(QObject*) {
  g_SNCheckFail = 0;
  INIStateRecord& s = AP_INIState;
  // The texts go through their record fields, which keep what fits them.
  s.SerialNum = S(ui->SerialNumberLabeledEdit->text());
  s.SerialNumString = S(ui->SerialNumMaskStringEdit->text());
  s.MaxSerialNum = S(ui->MaxSNEdit->text());
  s.SNLength = static_cast<BYTE>(ui->SNLengthSpinEdit->value());

  // The input is built from the records and not from the edits, so the check judges the texts as
  // the fields kept them, after any cut.
  station::SerialCheckInput in = SerialCheckInputOf(s);
  in.max_sn = ui->MaxSNCheckBox->isChecked();
  const station::SerialCheckResult result = station::CheckSerialNumberSettings(in);

  ui->mask_count_lab->setText(QString("(%1)").arg(result.mask_count));
  ui->startSN_count_lab->setText(QString("(%1)").arg(result.start_count));
  ui->MaxSN_count_lab->setText(QString("(%1)").arg(result.end_count));
  for (const std::string& message : result.messages) qxui::MessageBox(this, message, "");
  if (result.failed()) g_SNCheckFail = 1;

  // The target is written even after a failed check, so the page, the record and the main page
  // show the same number; g_SNCheckFail alone carries the failure.
  ui->TargetSN_LabE->setText(Q(result.target));
  s.TargetSerialNum = S(ui->TargetSN_LabE->text());
  ui->HM_SerialNumberLabeledEdit->setText(Q(result.target));
}

void TMainForm::RefreshSNButtonClick(QObject* sender) { SerialNum_StringEditChange(sender); }

// Works out the target from the records alone, without reading the edits. Messages and counts of
// the check are dropped and g_SNCheckFail stays as it was, so this can refresh the display without
// a message box.
void TMainForm::ShowTargetSerialNumber() {
  const std::string target = station::CheckSerialNumberSettings(SerialCheckInputOf(AP_INIState)).target;
  ui->TargetSN_LabE->setText(Q(target));
  AP_INIState.TargetSerialNum = S(ui->TargetSN_LabE->text());
  ui->HM_SerialNumberLabeledEdit->setText(Q(target));
}

// ---------------------------------------------------------------------------------------------
// Settings lock.

void TMainForm::LockUI(int mode) {
  // Only mode 1 locks; any other value unlocks.
  const bool lock = mode == 1;
  for (QAction* item : ui->MainMenu->actions()) item->setEnabled(!lock);
  QTabWidget* pages = ui->SettingPageControl;
  for (int page = 0; page < pages->count(); ++page) {
    QWidget* sheet = pages->widget(page);
    if (sheet != ui->TabSheet1) {
      sheet->setEnabled(!lock);
      continue;
    }
    // The main page stays usable for its device panels ("?" and "CFT"); its settings are locked.
    sheet->setEnabled(true);
    // Only direct children are switched, because Qt disables everything inside a disabled widget.
    // For the same reason the scroll box has to stay enabled for the device panels in it to work.
    for (QWidget* child : sheet->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      child->setEnabled(!lock || child == ui->StyleScrollBox);
  }
  // This runs after the loop, which has just enabled all pages. The test against the higher of the
  // two positions covers both widget() calls.
  if (!lock && pages->count() > kPageSortFw) {
    // The firmware page of the tool type not in use stays disabled.
    if (AP_INIState.ToolMode == 0) pages->widget(kPageSortFw)->setEnabled(false);
    if (AP_INIState.ToolMode == 1) pages->widget(kPageSysFw)->setEnabled(false);
  }
  ui->AutoDetectButton->setEnabled(!lock);
  // setChecked() does not emit clicked(), so the button follows the lock state without counting as
  // a new click.
  ui->LockSpeedButton->setChecked(lock);
}

// The sender decides what happens. From the lock button a nonzero MPVersion, meaning locked, leads
// to the password question, and zero leads to locking. Any other sender locks without a question,
// whatever the state was.
void TMainForm::LockSpeedButtonClick(QObject* sender) {
  DebugPrint("######### - Execute Lock Button\n");
  // The password box runs the event loop: the station stays held while it is shown.
  const auto hold = station_state_.TryEnter(station::Activity::kServiceCommand);
  if (!hold) {
    // The click already toggled the button: put it back.
    ui->LockSpeedButton->setChecked(!ui->LockSpeedButton->isChecked());
    DebugPrint("######### - Execute Button is pressed\n");
    return;
  }
  if (AP_INIState.MPVersion != 0 && sender == ui->LockSpeedButton) {
    const std::optional<std::string> answer =
        qxui::InputBox(this, "Please Input the Password", "Password", "", /*password=*/true);
    if (answer && *answer == kUnlockPassword) {
      DebugPrint("######### - Unlock\n");
      AP_INIState.MPVersion = 0;
      LockUI(0);
    }
  } else {
    DebugPrint("######### - Lock\n");
    AP_INIState.MPVersion = 1;
    LockUI(1);
  }
  // A click toggles the button before this handler runs. After a cancelled box or a wrong password
  // MPVersion is still 1, and this line presses the button in again.
  ui->LockSpeedButton->setChecked(AP_INIState.MPVersion != 0);
}

void TMainForm::LoadINIButtonClick(QObject*) {
  // The inner block ends the hold before LockSpeedButtonClick asks the station state for one of
  // its own. The result is carried out of the block for that reason.
  bool loaded = false;
  {
    const auto hold = EnterOrRefuse(station::Activity::kServiceCommand);
    if (!hold) return;
    loaded = LoadChosenIni();
  }
  if (!loaded) return;
  LockSpeedButtonClick(this);  // not the button: always locks
  FunCheckListBoxClickCheck(this);
}

// ---------------------------------------------------------------------------------------------
// Clock and TMC folder.

void TMainForm::ClockComboBoxChange(QObject*) {
  AP_INIState.Clock = station::ClockOfItem(ui->ClockComboBox->currentIndex());
  // The TMC profiles are listed again after the clock is stored. The first one is chosen, or -1
  // for an empty list, and the change handler is called directly so that it also runs when the
  // index stays the same.
  FillTmcProfiles();
  ui->TMCComboBox->setCurrentIndex(ui->TMCComboBox->count() > 0 ? 0 : -1);
  TMCComboBoxChange(ui->TMCComboBox);
  ChangeGlobalParameter();
  qx::ImageCheckReport report;
  // The firmware image is checked last, after the clock, the TMC profile and the global parameters
  // have been brought up to date.
  qx::CheckFWBin(0, report);
  ShowImageStatus(1, report);
}

void TMainForm::TMCFolderRadioButtonClick(QObject* sender) {
  // A sender that is not a radio button is ignored, since the button's caption itself is the
  // folder name to store.
  auto* button = qobject_cast<QRadioButton*>(sender);
  if (button == nullptr) return;
  AP_INIState.TMCFolder = S(button->text());
  DebugPrint("######### - RadioButton->Caption is %s\n", S(button->text()).c_str());
  DebugPrint("######### - AP_INIState.TMCFolder is %s\n", AP_INIState.TMCFolder.c_str());
  ChangeGlobalParameter();
  UpdateStruct2UI();
}

// Shows the folder form with just the buttons whose caption contains the first four characters of
// the flash type. Hidden buttons are unticked, so a folder of another flash type cannot stay
// chosen out of sight.
void TMainForm::SelectTMCfolderClick(QObject* sender) {
  if (tmc_folder_form_ == nullptr) return;
  // From the menu it asks the state; Auto Detect calls it under its own hold.
  station::StationState::Hold hold;
  if (sender != this) {
    hold = EnterOrRefuse(station::Activity::kServiceCommand);
    if (!hold) return;
  }
  // A shorter name gives a shorter key. With no flash type chosen the key is empty, every caption
  // contains it, and all buttons are shown.
  const std::string key = S(ui->FlashTypeComboBox->currentText()).substr(0, 4);
  DebugPrint("flashTypeStr %s\n", key.c_str());
  int shown = 0;
  for (QRadioButton* button : tmc_folder_form_->findChildren<QRadioButton*>()) {
    if (S(button->text()).find(key) != std::string::npos) {
      button->setVisible(true);
      // Visible buttons close up without gaps: the first three stand at 10, 30 and 50, and the
      // form then gets a height of 3 * 20 + 50 = 110.
      button->move(button->x(), shown * 20 + 10);
      ++shown;
    } else {
      button->setVisible(false);
      // A button of an exclusive group unticks only outside the group's rule.
      button->setAutoExclusive(false);
      button->setChecked(false);
      button->setAutoExclusive(true);
    }
  }
  tmc_folder_form_->setFixedHeight(shown * 20 + 50);
  qxui::ShowModal(tmc_folder_form_);
}

// ---------------------------------------------------------------------------------------------
// Test items, tool mode and erase mode.

void TMainForm::FunCheckListBoxClickCheck(QObject*) {
  QListWidget* list = ui->FunCheckListBox;
  const QSignalBlocker block(list);  // ticks set here are no operator's
  for (int i = 0; i < list->count(); ++i) {
    QListWidgetItem* item = list->item(i);
    const std::string text = S(item->text());
    for (int j = 0; j < kTestItemCount; ++j) {
      const bool named = text == ErrorCodeTable[j].sStepName;
      if (named) AP_INIState.TestItemFlags[j] = item->checkState() == Qt::Checked ? 1 : 0;
      // Download cannot be switched off while Preformat is on.
      if (AP_INIState.ToolMode == 0 && text == "Download" &&
          (item->checkState() == Qt::Checked || AP_INIState.TestItemFlags[kStepPreFormat] == 1)) {
        // The rule is tested for every table row, not only the matching one. With Preformat on and
        // Download unticked, the first row (j = 0) already ticks the item again, so the later name
        // match stores 1 and not 0. In tool mode 1 the rule does not apply.
        AP_INIState.TestItemFlags[kStepDownload] = 1;
        item->setCheckState(Qt::Checked);
      }
      // These items start an image check whether they are ticked or not, once their own flag has
      // been stored.
      if (named && (text == "Download" || text == "Upload" || text == "Check Tables")) {
        qx::ImageCheckReport report;
        qx::CheckFWBin(0, report);
        ShowImageStatus(1, report);
      }
    }
  }
}

void TMainForm::MPTClick(QObject*) {
  const auto hold = EnterOrRefuse(station::Activity::kServiceCommand);
  if (!hold) return;
  // The mode is stored before UpdateStruct2UI, which fills the pages from the records; the image
  // check comes after both.
  AP_INIState.ToolMode = 0;
  UpdateStruct2UI();
  qx::ImageCheckReport report;
  qx::CheckFWBin(0, report);
  ShowImageStatus(1, report);
}

void TMainForm::SORTClick(QObject*) {
  const auto hold = EnterOrRefuse(station::Activity::kServiceCommand);
  if (!hold) return;
  AP_INIState.ToolMode = 1;
  UpdateStruct2UI();
  qx::ImageCheckReport report;
  qx::CheckFWBin(0, report);
  ShowImageStatus(1, report);
}

void TMainForm::ToolTypeRadioGroupClick(QObject*) {
  const int item = ui->ToolTypeRadioGroup->ItemIndex();
  if (item < 0) return;
  // The item index is stored as the mode itself, so the group's order has to stay 0 for MPT and 1
  // for SORT, as the two menu commands set it.
  AP_INIState.ToolMode = static_cast<BYTE>(item);
  UpdateStruct2UI();
  qx::ImageCheckReport report;
  qx::CheckFWBin(0, report);
  ShowImageStatus(1, report);
}

void TMainForm::FunCheckListBoxClick(QObject*) {
  // Pairs a list caption with the object name of the group box it highlights. Both texts have to
  // match the form exactly; a box that is not found is skipped.
  static const std::pair<const char*, const char*> kGroups[] = {{"Flash Module", "FlashModuleGroupBox"},
                                                                {"Flash Interface", "FlashInterfaceGroupBox"},
                                                                {"Preformat", "PFormatRadioGroup"},
                                                                {"Erase Blocks", "EraseAllRadioGroup"}};
  QListWidget* list = ui->FunCheckListBox;
  for (int i = 0; i < list->count(); ++i) {
    const QString text = list->item(i)->text();
    for (const auto& [item, group] : kGroups) {
      if (text != item) continue;
      auto* box = findChild<QWidget*>(group);
      if (box == nullptr) continue;
      const bool selected = list->item(i)->isSelected();
      QPalette palette = box->palette();
      palette.setColor(QPalette::Window, selected ? QColor(0xFF, 0xFF, 0xE1) : palette.color(QPalette::Base));
      // A child widget does not paint its Window colour by itself, so without the automatic fill
      // the new palette would not show.
      box->setAutoFillBackground(true);
      box->setPalette(palette);
      box->setProperty("highlighted", selected);
    }
  }
}

void TMainForm::DramTypeComboBoxChange(QObject* sender) {
  DebugPrint("######### - DramTypeComboBoxChange\n");
  // When the page cannot be taken over, the handler stops here, before UpdateStruct2UI would
  // overwrite what was typed with the old records.
  if (!UpdateUI2Struct()) return;
  ChangeGlobalParameter();
  UpdateStruct2UI();
  CalcIDEMAtoRatioButtonClick(sender);
}

void TMainForm::FWBBBCheckBoxClick(QObject*) {
  auto* box = findChild<QCheckBox*>("FWBBBCheckBox");
  if (box == nullptr) return;
  const bool on = box->isChecked();
  // Called with opposite flags for the two threshold groups, so exactly one of them is marked as
  // the one in use.
  auto colour = [this](const char* name, bool highlighted) {
    auto* group = findChild<QWidget*>(name);
    if (group == nullptr) return;
    QPalette palette = group->palette();
    // 0xC8FFFF in the class library's blue-green-red order; otherwise the button face.
    palette.setColor(QPalette::Window, highlighted ? QColor(0xFF, 0xFF, 0xC8) : palette.color(QPalette::Button));
    group->setAutoFillBackground(true);
    group->setPalette(palette);
  };
  colour("FWBBBBadBlockThresholdGroup", on);
  colour("FWBadBlockThresholdGroup", !on);
}

int TMainForm::RWTestPercentageWithProgress() {
  DebugPrint("######### - RWTestPercentageWithProgress\n");
  return 1;
}

void TMainForm::EraseAllRadioGroupClick(QObject*) {
  ui->CheckEraseAllBBNumCheckBox->setEnabled(ui->EraseAllRadioGroup->ItemIndex() == 0);
}

// ---------------------------------------------------------------------------------------------
// Parameter INI.

void TMainForm::LoadParaIniButtonClick(QObject* sender) {
  const std::string key = S(ui->FlashTypeComboBox->currentText()).substr(0, 4);
  DebugPrint("flashTypeStr %s\n", key.c_str());
  qxui::FileRequest request;
  request.default_ext = ".ini";
  // The part after the bar is the pattern: a key of ABCD offers *ABCD*.ini, so only parameter
  // files naming the current flash type are listed.
  request.filter = "INI file(*" + key + "*.ini)|*" + key + "*.ini";
  // The folder name is appended without a separator, so sToolPath has to end with one.
  request.folder = AP_OtSet.sToolPath.str() + "PARA/";
  const std::optional<std::string> file = qxui::ChooseFile(this, request);
  if (!file) return;
  if (station::IsFlashListFile(*file, AP_INIState.ExtFlashFile.str())) {
    qxui::MessageBox(this, "The file is a setting file for flash, please choose a correct setting file for MP tool!", "");
    return;
  }
  const std::string name = std::filesystem::path(*file).filename().string();
  // Only the file name is kept, without its folder. It has to be stored before LoadParaIni, which
  // is given no argument, and the global parameters and the ratio follow from what was loaded.
  AP_INIState.ExtParaFile = name;
  ui->ParaIniFileLabeledEdit->setText(Q(name));
  LoadParaIni();
  ChangeGlobalParameter();
  CalcIDEMAtoRatioButtonClick(sender);
}
