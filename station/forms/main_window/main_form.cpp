#include "station/forms/main_window/main_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <unistd.h>

#include <filesystem>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/base/usb_records.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/config/image_files.h"
#include "qxlib/config/para_ini.h"
#include "station/core/settings/fw_pages.h"
#include "station/forms/tools/about.h"
#include "station/forms/vcl_widgets.h"
#include "ui/dialogs.h"
#include "ui_main_form.h"

using station::FieldWrites;
using station::RowGroup;

namespace {

constexpr const char* kToolTitle = "Qelvo KVR7692 MP/Sorting Tool";
constexpr const char* kToolVersion = "C.0.01.003";
constexpr int kPageMainDetail = 0;
constexpr int kPageMain = 1;
constexpr int kPageSysFw = 4;
constexpr int kPageSortFw = 5;
constexpr int kPageSortResult = 7;

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toLocal8Bit().toStdString(); }

std::string ProgramFolder() {
  std::string folder = S(QCoreApplication::applicationDirPath());
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

TMainForm::TMainForm(const std::string& tool_folder, QWidget* parent) : QMainWindow(parent), ui(new Ui::TMainForm) {
  // The window and its wiring.
  ui->setupUi(this);
  setWindowTitle(QString("%1 %2 - USB").arg(kToolTitle, kToolVersion));
  // The application's title is the window's caption: a box without a caption of its own shows it.
  QApplication::setApplicationDisplayName(QString());
  QCoreApplication::setApplicationName(windowTitle());
  BuildAnalysisPages();
  ConnectEvents();

  // Tool path and empty settings records.
  std::string folder = tool_folder.empty() ? ProgramFolder() : tool_folder;
  if (folder.back() != '/') folder += '/';
  AP_OtSet.sToolPath = folder;
  DebugPrint("######### - AP_OtSet.sToolPath is %s\n", folder.c_str());
  static const INIStateRecord kEmptyState;
  AP_INIState = kEmptyState;

  // One station per tool folder: a second one would hand out serial numbers from the same
  // counter and record and write the same files.
  sIniFile = folder + "DORORU.ini";
  std::string held_by, why;
  folder_lock_ = platform::FolderLock::Take(station::ToolFolderLockPath(folder), platform::ThisProgramHolder(), held_by, why);
  if (!folder_lock_) {
    folder_refused_ = true;
    startup_load_failed_ = true;
    ShowError(held_by.empty()
                  ? "The tool folder " + folder + " cannot be locked for this station (" + why +
                        ").\nThe program ends: it cannot know that no other station works on the folder.\n"
                  : "Another station works on the tool folder " + folder + ": " + held_by +
                        ".\nOnly one station may work on a tool folder at a time. The program ends.\n");
  } else {
    // The settings file. A file that is missing is created from the pages at exit; one that was
    // found but failed later in the load is left alone. A file loaded or saved through the menu
    // stays the one in use at the next start: its counter is where the last runs reserved their
    // serial numbers; when it is gone the operator chooses.
    bool chosen_default = true;
    if (const auto in_use = station::SettingsFileInUse(folder)) {
      if (std::filesystem::exists(*in_use)) {
        sIniFile = *in_use;
      } else if (qxui::MessageBox(this,
                                  "The settings file in use, " + *in_use +
                                      ", cannot be found.\nYes: read " + sIniFile +
                                      " instead (its serial number counter may lie behind the serial numbers "
                                      "given).\nNo: quit the program.",
                                  "Error", qxui::Icon::Error, qxui::Buttons::YesNo, qxui::IdNo) != qxui::IdYes) {
        chosen_default = false;
        startup_load_failed_ = true;
      } else {
        UseSettingsFile(sIniFile);
      }
    }
    if (chosen_default) {
      const bool file_existed = std::filesystem::exists(sIniFile);
      startup_load_failed_ = !ReadINI(sIniFile);
      save_at_exit_ = (!startup_load_failed_ && !keep_loaded_file_) || !file_existed;
    }
  }

  ApplyStationLayout();
  // The serial-number settings are checked once the window shows them.
  if (!startup_load_failed_ && AP_INIState.SNInputMode <= 2) SerialNum_StringEditChange(this);

  // Pages shown at start.
  ui->SettingPageControl->setTabVisible(kPageSortResult, false);
  ui->SettingPageControl->setTabVisible(kPageMainDetail, files_.EnHMUI == 1);
  ui->SettingPageControl->setCurrentIndex(kPageMain);
  FunCheckListBoxClick(this);

  BuildStation();
  BuildMainMenu();
  BuildSortingLine();
  FormCreate();
  BuildToolWindows();
}

TMainForm::~TMainForm() {
  DestroyToolWindows();
  FormDestroy();
  DebugPrint("######### - ~TMainForm\n");
  // A field that holds no number keeps its saved value; every other page edit is saved. Without a
  // save at exit (a station refused the tool folder, a settings file that did not load or that the
  // operator keeps as it is) the pages are not read: a refused station's were never filled, and
  // their checks would only ask about empty fields as it ends.
  const std::vector<std::string> kept = save_at_exit_ ? PagesToRecordsAtExit() : std::vector<std::string>();
  if (!kept.empty()) {
    std::string text = "These fields hold no number; their saved values are kept:\n";
    for (const std::string& label : kept) text += "\"" + label + "\"\n";
    ShowError(text);
  }
  if (save_at_exit_) {
    if (!WriteINI(sIniFile)) {
      DebugPrint("######### - ~TMainForm - the settings could not be saved to %s\n", sIniFile.c_str());
      ShowError("Cannot save the settings to " + sIniFile + "!\n");
    }
  } else {
    DebugPrint("######### - ~TMainForm - the settings file failed to load; it is not overwritten\n");
  }
  // The pages going with the window change the page shown: nothing of the window follows them.
  ui->SettingPageControl->disconnect(this);
  delete ui;
}

void TMainForm::ApplyStationLayout() {
  BuildFirmwarePages();
  auto widget = [this](const char* name) { return findChild<QWidget*>(name); };
  if (QWidget* group = widget("OtherSettingGroupBox")) group->hide();
  if (auto* box = findChild<QCheckBox*>("DRAMlessCheckBox")) {
    box->setChecked(true);
    box->setEnabled(false);
  }
  for (const char* name : {"CheckNANDResetCheckBox", "DQSCheckBox", "CheckNANDTimeCheckBox"}) {
    if (auto* box = findChild<QCheckBox*>(name)) {
      box->hide();
      box->setChecked(false);
    }
  }
  ui->CheckNANDResetCheckBox->setEnabled(false);
  // God Mode off: the LDPC thresholds and the block thresholds stay hidden.
  ApplyGodModeLayout(this, false);
  station::ApplyStationFixedSettings();
  for (const std::string& line : station::ApplySwitchRules()) DebugPrint("######### - TMainForm - %s\n", line.c_str());
  SysFwSettingsToPage();
  DramSettingsToPage();
}

void TMainForm::ConnectEvents() {
  // Combo boxes react only to the operator (activated); check boxes and radio groups also to
  // changes made by code (toggled).
  connect(ui->FlashVendorComboBox, &QComboBox::activated, this, [this] { UpdateFlashList(ui->FlashVendorComboBox); });
  connect(ui->FlashTypeComboBox, &QComboBox::activated, this, [this] { FlashInfoChange(ui->FlashTypeComboBox); });
  connect(ui->TMCComboBox, &QComboBox::activated, this, [this] { TMCComboBoxChange(ui->TMCComboBox); });
  connect(ui->ClockComboBox, &QComboBox::activated, this, [this] { ClockComboBoxChange(ui->ClockComboBox); });
  connect(ui->SNInputComboBox, &QComboBox::activated, this, [this] { SNInputComboBoxChange(ui->SNInputComboBox); });
  connect(ui->ToolTypeRadioGroup, &TRadioGroup::Click, this, [this] { ToolTypeRadioGroupClick(ui->ToolTypeRadioGroup); });
  connect(ui->FunCheckListBox, &QListWidget::itemChanged, this,
          [this] { FunCheckListBoxClickCheck(ui->FunCheckListBox); });
  connect(ui->CalcIDEMAtoRatioButton, &QPushButton::clicked, this,
          [this] { CalcIDEMAtoRatioButtonClick(ui->CalcIDEMAtoRatioButton); });
  connect(ui->RestoreDefaultRatioButton, &QPushButton::clicked, this,
          [this] { RestoreDefaultRatioButtonClick(ui->RestoreDefaultRatioButton); });
  connect(ui->IDEMACapacityLabeledEdit->edit(), &QLineEdit::returnPressed, this,
          [this] { IDEMACapacityLabeledEditKeyPress(ui->IDEMACapacityLabeledEdit, 13); });
  connect(ui->LoadINIButton, &QPushButton::clicked, this, [this] { LoadINIButtonClick(ui->LoadINIButton); });
  connect(ui->FunCheckListBox, &QListWidget::itemSelectionChanged, this,
          [this] { FunCheckListBoxClick(ui->FunCheckListBox); });
  connect(ui->LockSpeedButton, &QPushButton::clicked, this, [this] { LockSpeedButtonClick(ui->LockSpeedButton); });
  connect(ui->RefreshSNButton, &QPushButton::clicked, this, [this] { RefreshSNButtonClick(ui->RefreshSNButton); });
  connect(ui->SNLengthSpinEdit, &QSpinBox::valueChanged, this, [this] { SNLengthSpinEditChange(ui->SNLengthSpinEdit); });
  connect(ui->EraseAllRadioGroup, &TRadioGroup::Click, this, [this] { EraseAllRadioGroupClick(ui->EraseAllRadioGroup); });
  connect(ui->LoadParaIniButton, &QPushButton::clicked, this, [this] { LoadParaIniButtonClick(ui->LoadParaIniButton); });
  connect(ui->AutoDetectButton, &QPushButton::clicked, this, [this] { AutoDetectButtonClick(ui->AutoDetectButton); });
  connect(ui->SaveINI, &QAction::triggered, this, [this] { SaveINIClick(ui->SaveINI); });
  connect(ui->MPT, &QAction::triggered, this, [this] { MPTClick(ui->MPT); });
  connect(ui->SORT, &QAction::triggered, this, [this] { SORTClick(ui->SORT); });
  connect(ui->ListLayout, &QAction::triggered, this, [this] { ListLayoutClick(ui->ListLayout); });
  connect(ui->BlockLayout, &QAction::triggered, this, [this] { BlockLayoutClick(ui->BlockLayout); });
  connect(ui->Full, &QAction::triggered, this, [this] { FullClick(ui->Full); });
  connect(ui->Partial, &QAction::triggered, this, [this] { PartialClick(ui->Partial); });
}

void TMainForm::ShowError(const std::string& text) {
  qxui::MessageBox(this, text, "Error", qxui::Icon::Error);
}

void TMainForm::ShowImageStatus(int panel, const qx::ImageCheckReport& report) {
  // The version texts live for the whole process: START stamps them into the drives.
  if (report.version_read) (panel == 0 ? gJMGlobal.sGDPBinVer : gJMGlobal.sFWBinVer) = report.version;
  if (!report.show_status) return;
  // Panel 0 names the diagnostic image, panel 1 the firmware image, side by side.
  const QString name = QString("ImageStatusPanel%1").arg(panel);
  auto* label = statusBar()->findChild<QLabel*>(name);
  if (label == nullptr) {
    label = new QLabel(statusBar());
    label->setObjectName(name);
    if (panel == 0) {
      statusBar()->insertPermanentWidget(0, label);
    } else {
      statusBar()->addPermanentWidget(label);
    }
  }
  label->setText(Q(report.status_text));
}

// ---------------------------------------------------------------------------------------------
// Settings file.

bool TMainForm::ReadINI(const std::string& path, bool chosen) {
  const QString shown_name = ui->INIFileLabeledEdit->text();
  const QString shown_path = ui->INIFileLabeledEdit->toolTip();
  ui->INIFileLabeledEdit->setText(Q(std::filesystem::path(path).filename().string()));
  ui->INIFileLabeledEdit->setToolTip(Q(path));

  // A failed or refused load changes nothing: the records are as they were, and so is the page.
  bool keep = false;
  const station::SettingsLoad load =
      station::ReadSettingsFile(
          path, files_,
          [&](const std::vector<std::string>& damage, const std::vector<std::string>& unshowable) {
            const station::DamagedFileAnswer answer = AskAboutDamagedFile(path, damage, unshowable, chosen);
            keep = answer == station::DamagedFileAnswer::Keep && !damage.empty();
            return answer;
          },
          [this] { return station::UnshowableValues([this](const char* name) { return ItemCountOf(name); }); });
  for (const std::string& message : load.messages) ShowError(message);
  if (!load.ok) {
    ui->INIFileLabeledEdit->setText(shown_name);
    ui->INIFileLabeledEdit->setToolTip(shown_path);
    return false;
  }

  BuildTmcFolderForm();
  ChangeGlobalParameter();
  UpdateStruct2UI();
  CalcIDEMAtoRatioButtonClick(this);
  keep_loaded_file_ = keep;
  // "Yes" to a damaged file: the repair goes into the file now, so that a crash before the exit
  // does not bring the question back.
  if (load.repaired && !WriteINI(path)) ShowError("The repaired settings cannot be written to " + path + "!\n");
  return true;
}

int TMainForm::ItemCountOf(const char* name) const {
  if (auto* combo = findChild<QComboBox*>(name)) return combo->count();
  if (auto* radio = findChild<TRadioGroup*>(name)) return static_cast<int>(radio->items().size());
  return -1;
}

station::DamagedFileAnswer TMainForm::AskAboutDamagedFile(const std::string& path,
                                                          const std::vector<std::string>& damage,
                                                          const std::vector<std::string>& unshowable, bool chosen) {
  using station::DamagedFileAnswer;
  const std::string name = std::filesystem::path(path).filename().string();
  std::string shown;
  if (!unshowable.empty()) {
    shown = "Values the pages cannot show:\n";
    for (const std::string& line : unshowable) shown += line + "\n";
  }
  if (damage.empty()) {
    qxui::MessageBox(this, "The settings file " + path + " holds values the pages cannot show.\n" + shown, "Warning",
                     qxui::Icon::Warning);
    return DamagedFileAnswer::Keep;
  }
  // Each line names what the station reads: a missing key its default, any other its value in use.
  std::string text = "The settings file " + path +
                     " is damaged. Missing keys take their defaults; the other lines name the value in use:\n";
  for (const std::string& problem : damage) text += problem + "\n";
  text += shown;
  text += "Until a whole settings file is loaded or the pages are confirmed, START asks before these values reach a "
          "drive.\n";
  if (!chosen) {
    // The station's own file: a copy is kept beside it whatever the answer.
    const std::string kept = station::KeepDamagedCopy(path);
    text += kept.empty() ? "The damaged file could not be copied.\n" : "The damaged file is kept as " + kept + ".\n";
    text += "Yes: use it and write " + name + " repaired now: the defaults above are written into the file (only "
            "what the station reads stays).\nNo: use it and leave the file as it is.\nCancel: quit the program; the "
            "file stays as it is.";
    switch (qxui::MessageBox(this, text, "Warning", qxui::Icon::Warning, qxui::Buttons::YesNoCancel, qxui::IdNo)) {
      case qxui::IdYes:
        return DamagedFileAnswer::Replace;
      case qxui::IdNo:
        return DamagedFileAnswer::Keep;
      default:
        return DamagedFileAnswer::Refuse;
    }
  }
  // A file the operator picked: nothing is written into its folder before the answer.
  text += "Yes: use it and write " + name + " repaired now: the defaults above are written into the file (a copy "
          "of it is kept beside it first).\nNo: use it and leave the file as it is.\nCancel: do not load it; the "
          "settings in use stay.";
  switch (qxui::MessageBox(this, text, "Warning", qxui::Icon::Warning, qxui::Buttons::YesNoCancel, qxui::IdNo)) {
    case qxui::IdYes:
      if (station::KeepDamagedCopy(path).empty()) {
        ShowError("The damaged file " + path + " could not be copied; it is not loaded.\n");
        return DamagedFileAnswer::Refuse;
      }
      return DamagedFileAnswer::Replace;
    case qxui::IdNo:
      return DamagedFileAnswer::Keep;
    default:
      return DamagedFileAnswer::Refuse;
  }
}

bool TMainForm::WriteINI(const std::string& path) { return station::WriteSettingsFile(path); }

std::string TMainForm::WritableSettingsFile() const {
  return !save_at_exit_ && !keep_loaded_file_ ? std::string() : sIniFile;
}

bool TMainForm::SaveRunCounters() {
  bool saved = true;
  if (WritableSettingsFile().empty()) {
    // The file did not load: the counter in memory is not the one it holds, and stays out of it.
    DebugPrint("######### - SaveRunCounters - %s did not load; its serial number is left alone\n", sIniFile.c_str());
  } else if (!std::filesystem::exists(sIniFile)) {
    saved = WriteINI(sIniFile);  // no file yet: the whole settings, as the exit would write them
  } else {
    saved = station::SaveRunCounters(sIniFile);
  }
  counters_unsaved_ = !saved;
  return saved;
}

bool TMainForm::CanReserveSerialNumbers(std::string& why) const {
  if (WritableSettingsFile().empty()) {
    // The file did not load: the counter in memory is not the one it holds, and writing it there
    // would give the next start a counter of these settings under the file's others.
    why = sIniFile + " did not load: the serial number counter cannot be kept in it.\n";
    return false;
  }
  // The file is replaced through a new file in its folder.
  const std::filesystem::path file(sIniFile);
  std::error_code ec;
  const std::string folder = file.has_parent_path() ? file.parent_path().string() : std::string(".");
  if (::access(folder.c_str(), W_OK) != 0 || (std::filesystem::exists(file, ec) && ::access(sIniFile.c_str(), W_OK) != 0)) {
    why = UnsavedCounterText() + "The file or its folder is write-protected.\n";
    return false;
  }
  return true;
}

bool TMainForm::ReserveSerialNumbers(const std::string& next_counter, std::string& why) {
  if (!CanReserveSerialNumbers(why)) return false;
  bool saved = false;
  if (!std::filesystem::exists(sIniFile)) {
    // No file yet: the whole settings, with the counter the run leaves.
    const auto counter = AP_INIState.SerialNum;
    AP_INIState.SerialNum.assign(next_counter);
    saved = WriteINI(sIniFile);
    AP_INIState.SerialNum = counter;
  } else {
    saved = station::SaveSerialCounter(sIniFile, next_counter);
  }
  if (!saved) why = UnsavedCounterText();
  return saved;
}

std::string TMainForm::UnsavedCounterText() const {
  return "Cannot save the serial number counter to " + sIniFile + "!\n";
}

bool TMainForm::RunCountersSaved() {
  if (!counters_unsaved_ || SaveRunCounters()) return true;
  if (AP_INIState.SNInputMode != 1 && AP_INIState.SNInputMode != 2) return true;
  ShowError(UnsavedCounterText() +
            "The next drives would get serial numbers already burned: START waits until the counter can be "
            "saved (is the disk full, or the file or its folder write-protected?).\n");
  return false;
}

void TMainForm::SaveINIClick(QObject*) {
  const auto hold = EnterOrRefuse(station::Activity::kServiceCommand);
  if (!hold) return;
  if (!UpdateUI2Struct()) return;
  qxui::FileRequest request;
  request.caption = "Save INI";
  request.folder = qx::ToolFolder();
  request.filter = "INI file(*.ini)|*.ini";
  request.default_ext = ".ini";
  request.save = true;
  const auto path = qxui::ChooseFile(this, request);
  if (!path) return;
  // The settings path follows the chosen file only when it was written.
  if (!WriteINI(*path)) {
    ShowError("Cannot save the settings to " + *path + "!\n");
    return;
  }
  // The operator saved the settings the pages show: they are the operator's, not a damaged file's.
  station::ForgetDamagedSettings(*path);
  UseSettingsFile(*path);
}

void TMainForm::UseSettingsFile(const std::string& path) {
  sIniFile = path;
  if (!station::NoteSettingsFileInUse(qx::ToolFolder(), path)) {
    ShowError("Cannot note in the program's folder that the settings file in use is " + path +
              "!\nThe next start of the program reads DORORU.ini and its serial number counter.\n");
  }
}

void TMainForm::BuildTmcFolderForm() {
  delete tmc_folder_form_;
  tmc_folder_form_ = new QDialog(this);
  tmc_folder_form_->setObjectName("TMCFolderForm");
  tmc_folder_form_->setWindowTitle("Select TMC folder");
  OnShow(tmc_folder_form_, [this](QObject* form) { GeneralFormShow(form); });
  const int count = static_cast<int>(files_.TmcFolders.size());
  tmc_folder_form_->setFixedSize(400, count * 20 + 50);
  for (int k = 0; k < count; ++k) {
    auto* button = new QRadioButton(Q(files_.TmcFolders[k]), tmc_folder_form_);
    button->setObjectName(QString("TMCFolderRadioButton%1").arg(k));
    button->setGeometry(10, k * 20 + 10, 320, 20);
    button->setChecked(k == files_.TmcFolderIndex);
    connect(button, &QRadioButton::clicked, this, [this, button] { TMCFolderRadioButtonClick(button); });
  }
}

// ---------------------------------------------------------------------------------------------
// Flash type.

bool TMainForm::ChangeGlobalParameter() { return station::ChangeGlobalParameter(files_); }

void TMainForm::FlashInfoChange(QObject* sender) {
  DebugPrint("######### - FlashInfoChange\n");
  if (!UpdateUI2Struct()) {
    UpdateStruct2UI();  // the choice did not take: show the records as they are
    return;
  }
  ChangeGlobalParameter();
  UpdateStruct2UI();
  if (AP_INIState.EnSelectTMCParam == 0) RestoreDefaultRatioButtonClick(this);
  qx::ImageCheckReport report;
  qx::CheckFWBin(0, report);
  ShowImageStatus(1, report);
  if (sender == ui->FlashTypeComboBox || sender == ui->FlashVendorComboBox) ui->TMCComboBox->setCurrentIndex(0);
}

void TMainForm::UpdateFlashList(QObject* sender) {
  DebugPrint("######### - UpdateFlashList\n");
  const int remembered = station::g_FlashTypeIndex;
  ui->FlashTypeComboBox->clear();
  const int vendor = ui->FlashVendorComboBox->currentIndex();
  if (vendor < 0 || vendor >= files_.FlashVendorCount) {
    qxui::MessageBox(this, "Please select a valid Flash Vendor!", "");
  } else {
    const int end = vendor + 1 < files_.FlashVendorCount ? VendorBounds[vendor + 1] : files_.FlashTypeCount;
    for (int record = VendorBounds[vendor]; record < end; ++record)
      ui->FlashTypeComboBox->addItem(Q(station::FlashTypeItemText(FlashList[record])));
    ui->FlashTypeComboBox->setCurrentIndex(sender != nullptr ? 0 : remembered);
  }
  if (sender == ui->FlashVendorComboBox) FlashInfoChange(ui->FlashVendorComboBox);
}

bool TMainForm::CheckBinBeforeExecute() {
  qx::ImageCheckReport report;
  const bool ok = station::CheckBinBeforeExecute(report);
  ShowImageStatus(1, report);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Pages and records.

bool TMainForm::CollectRows(RowGroup group, FieldWrites& writes, std::string& bad_label) {
  for (const station::ControlFieldRow& row : station::SettingsControlTable()) {
    if (row.group != group || row.direction == station::Direction::RecordToUi) continue;
    QWidget* control = findChild<QWidget*>(row.name);
    if (control == nullptr) continue;
    // A list showing no item (a loaded index beyond its items) leaves the record as loaded.
    if (auto* radio = qobject_cast<TRadioGroup*>(control)) {
      if (radio->ItemIndex() >= 0) writes.Set(row.field, static_cast<std::uint32_t>(radio->ItemIndex()));
    } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
      if (combo->currentIndex() >= 0) writes.Set(row.field, static_cast<std::uint32_t>(combo->currentIndex()));
    } else if (auto* check = qobject_cast<QCheckBox*>(control)) {
      writes.Set(row.field, check->isChecked() ? 1 : 0);
    } else {
      QString text, label = control->objectName();
      if (auto* labeled = qobject_cast<TLabeledEdit*>(control)) {
        text = labeled->text();
        label = labeled->caption();
      } else if (auto* spin = qobject_cast<QSpinBox*>(control)) {
        text = spin->text();
      } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        text = edit->text();
      }
      if (!station::StoreRowText(row, S(text), writes)) {
        bad_label = station::RowRefusal(row, S(label), S(text));
        bad_control_ = row.name;
        return false;
      }
    }
  }
  return true;
}

void TMainForm::ShowRows(RowGroup group) {
  for (const station::ControlFieldRow& row : station::SettingsControlTable()) {
    if (row.group != group || row.direction == station::Direction::UiToRecord) continue;
    QWidget* control = findChild<QWidget*>(row.name);
    if (control == nullptr) continue;
    if (auto* radio = qobject_cast<TRadioGroup*>(control)) {
      radio->SetItemIndex(static_cast<int>(row.field.Get()));
    } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
      const std::uint32_t item = row.field.Get();
      combo->setCurrentIndex(item < static_cast<std::uint32_t>(combo->count()) ? static_cast<int>(item) : -1);
    } else if (auto* check = qobject_cast<QCheckBox*>(control)) {
      check->setChecked(row.field.Get() != 0);
    } else if (auto* labeled = qobject_cast<TLabeledEdit*>(control)) {
      labeled->setText(Q(station::FormatRow(row)));
    } else if (auto* spin = qobject_cast<QSpinBox*>(control)) {
      ShowWholeValue(spin, static_cast<int>(row.field.Get()));
    } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
      ShowWholeText(edit, Q(station::FormatRow(row)));
    }
  }
}

bool TMainForm::UpdateUI2Struct(bool quiet) {
  DebugPrint("######### - UpdateUI2Struct\n");
  INIStateRecord& s = AP_INIState;
  FieldWrites writes;
  std::string bad_label;
  fw_bad_label_.clear();
  bad_control_.clear();
  auto rows = [&](RowGroup group) { return bad_label.empty() && CollectRows(group, writes, bad_label); };

  // Tool mode from the menu.
  const BYTE tool_mode = ui->MPT->isChecked() ? 0 : ui->SORT->isChecked() ? 1 : 0;
  writes.Set(qx::FieldRef(s.ToolMode), tool_mode);
  // Identity, serial number, ids, parameter INI.
  rows(RowGroup::DeviceTexts);
  rows(RowGroup::SerialNumber);
  rows(RowGroup::Ids);
  rows(RowGroup::ParaFile);
  DramSettingsToRecords(writes);
  // Flash choice: with nothing selected the flash type stays.
  if (const auto record = station::RecordOfChoice(ui->FlashVendorComboBox->currentIndex(),
                                                  ui->FlashTypeComboBox->currentIndex(), files_.FlashVendorCount,
                                                  files_.FlashTypeCount)) {
    writes.SetText(qx::FieldRef(s.FlashUniName), FlashList[*record].FlashUniName.str());
  }
  // The drive gets the number of the chosen profile section (the list may skip numbers). An empty
  // profile list selects nothing; the profile number stays as it was.
  if (const int profile = station::TmcProfileNumber(S(ui->TMCComboBox->currentText()));
      ui->TMCComboBox->currentIndex() >= 0 && profile >= 0)
    writes.Set(qx::FieldRef(AP_FwSet.SetFeatureSettingProfile), static_cast<std::uint32_t>(profile));
  writes.Set(qx::FieldRef(s.Clock), station::ClockOfItem(ui->ClockComboBox->currentIndex()));
  if (AP_OtSet.bAutoDetecting == 0) writes.Then([this] { fn_ProcessDieRemapUI2Struct(); });
  // Test items, Preformat and erase options.
  rows(RowGroup::TestOptions);
  station::StorePreformat(ui->PFormatRadioGroup->ItemIndex(), writes);
  rows(RowGroup::EraseOptions);
  SysFwFeaturesToRecords(writes);
  rows(RowGroup::Ratios);
  writes.Then([this] {
    if (AP_FlashSet.ucDiePerCE < 2) {
      fn_ProcessDieRemap();
    } else {
      fn_ProcessMultiLunDieRemap();
    }
  });
  SysFwLimitsAndSortPageToRecords(writes);
  SysFwThermalToRecords(writes);
  rows(RowGroup::TmcParam);
  if (files_.EnHMUI == 1) {
    writes.Then([this] { RefreshMainDetail(); });
    rows(RowGroup::HmThresholds);
  }
  if (ui->FlashTypeComboBox->currentIndex() >= 0)
    writes.SetText(qx::FieldRef(s.FWOneBinName), station::FwOneBinNameOf(S(ui->FlashTypeComboBox->currentText())));
  writes.Then([this] {
    LoadParaIni();
    ChangeGlobalParameter();
  });

  if (bad_label.empty()) bad_label = fw_bad_label_;
  // Loop counts whose total the drive cannot hold stop every copy the operator sees; at exit the
  // counts are kept as typed and the total stays at the largest count.
  if (bad_label.empty() && !quiet) {
    auto* slc = findChild<TLabeledEdit*>("SLCTestLoop_LE");
    auto* non_slc = findChild<TLabeledEdit*>("NonSLCTestLoop_LE");
    if (slc != nullptr && non_slc != nullptr) {
      if (auto refusal = station::TestLoopTotalRefusal(S(slc->text()), S(non_slc->caption()), S(non_slc->text())))
        bad_label = *refusal;
    }
  }
  last_bad_label_ = bad_label;
  if (!bad_label.empty()) {
    const std::string& text = bad_label;
    if (quiet) {
      DebugPrint("######### - UpdateUI2Struct - %s; the records are unchanged\n", text.c_str());
    } else {
      ShowError(text);
    }
    return false;
  }
  writes.Commit();
  // The derivation gave the quantities and switches the pages show read-only: show what the
  // drives get.
  FirmwarePageToControls(station::FwPage::kSys, {"SYS Block Setting", "Feature Setting"});
  return true;
}

std::vector<std::string> TMainForm::PagesToRecordsAtExit() {
  std::vector<std::string> kept;
  // Each refusal names one field: show its saved value in it and copy the pages again.
  for (int tries = 0; tries < 200 && !UpdateUI2Struct(true); ++tries) {
    // The refusal names its field in quotes: "Please enter a number ... for "label"!".
    std::string label = last_bad_label_;
    const std::size_t open = label.find('"'), close = label.rfind('"');
    if (open != std::string::npos && close > open + 1) label = label.substr(open + 1, close - open - 1);
    // The refused control itself, by its name, whatever its kind (and whichever other control
    // shares its caption); its caption when the refusal did not name it.
    const bool shown = !bad_control_.empty() ? ShowRecordValueOfControl(bad_control_)
                                             : !label.empty() && ShowRecordValueOf(label);
    if (!shown) {
      DebugPrint("######### - ~TMainForm - \"%s\" holds no number; the page edits are not saved\n", label.c_str());
      kept.push_back(label);
      return kept;
    }
    kept.push_back(label);
  }
  return kept;
}

bool TMainForm::ShowRecordValueOfControl(const std::string& name) {
  QWidget* control = findChild<QWidget*>(Q(name));
  if (control == nullptr) return false;
  if (qobject_cast<TLabeledEdit*>(control) != nullptr) return ShowRecordValueOf(name);
  // Any other kind of control of the settings table shows its record as the pages do.
  const station::ControlFieldRow* row = station::FindControlRow(name);
  if (row == nullptr) return false;
  if (auto* radio = qobject_cast<TRadioGroup*>(control)) {
    radio->SetItemIndex(static_cast<int>(row->field.Get()));
  } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
    const std::uint32_t item = row->field.Get();
    combo->setCurrentIndex(item < static_cast<std::uint32_t>(combo->count()) ? static_cast<int>(item) : -1);
  } else if (auto* check = qobject_cast<QCheckBox*>(control)) {
    check->setChecked(row->field.Get() != 0);
  } else if (auto* spin = qobject_cast<QSpinBox*>(control)) {
    ShowWholeValue(spin, static_cast<int>(row->field.Get()));
  } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
    ShowWholeText(edit, Q(station::FormatRow(*row)));
  } else {
    return false;
  }
  return true;
}

bool TMainForm::ShowRecordValueOf(const std::string& label) {
  for (TLabeledEdit* edit : findChildren<TLabeledEdit*>()) {
    if (S(edit->caption()) != label && S(edit->objectName()) != label) continue;
    const std::string name = S(edit->objectName());
    if (const station::ControlFieldRow* row = station::FindControlRow(name)) {
      edit->setText(Q(station::FormatRow(*row)));
      return true;
    }
    for (const station::FwPageControl& c : station::FirmwarePageControls()) {
      if (name != c.name) continue;
      const auto field = station::FieldOfKey(c.section, c.key);
      if (!field) return false;
      const std::uint32_t value = field->Get();
      if (name == "TempDiffLabeledEdit") {
        edit->setText(Q(station::ShowTempDiff(static_cast<std::uint8_t>(value))));
      } else if (name == "MinThermalLabeledEdit") {
        edit->setText(Q(station::ShowMinThermal(static_cast<std::uint8_t>(value))));
      } else if (name.size() > 5 && name.compare(name.size() - 5, 5, "_LabE") == 0) {
        edit->setText(Q(station::ShowLightTime(static_cast<std::uint16_t>(value))));
      } else {
        edit->setText(QString::number(value));
      }
      return true;
    }
  }
  return false;
}

void TMainForm::UpdateStruct2UI() {
  DebugPrint("######### - UpdateStruct2UI\n");
  INIStateRecord& s = AP_INIState;
  // The pages show what the drives get: the station's fixed settings and the switches' rules hold
  // for records from any file.
  station::ApplyStationFixedSettings();
  for (const std::string& line : station::ApplySwitchRules()) DebugPrint("######### - UpdateStruct2UI - %s\n", line.c_str());

  // Tool mode.
  if (s.ToolMode == 0 || s.ToolMode == 1) {
    const bool mp = s.ToolMode == 0;
    ui->MPT->setChecked(mp);
    ui->SORT->setChecked(!mp);
    ui->ToolTypeRadioGroup->SetItemIndex(mp ? 0 : 1);
    ui->ToolModeLabel->setText(mp ? "MP" : "SORT");
    ui->SettingPageControl->widget(kPageSysFw)->setEnabled(mp);
    ui->SettingPageControl->widget(kPageSortFw)->setEnabled(!mp);
  }
  if (s.MPVersion != 0) LockUI(1);
  // Layout and window size.
  if (s.DevicePanelStyle == 1 || s.DevicePanelStyle == 0) {
    const bool block = s.DevicePanelStyle == 1;
    ui->BlockLayout->setChecked(block);
    ui->ListLayout->setChecked(!block);
    block ? BlockLayoutClick(this) : ListLayoutClick(this);
  }
  if (s.WindowSizeMode == 0 || s.WindowSizeMode == 1) {
    const bool full = s.WindowSizeMode == 0;
    ui->Full->setChecked(full);
    ui->Partial->setChecked(!full);
    full ? FullClick(this) : PartialClick(this);
  }
  FillTestItemList();
  ShowRows(RowGroup::TestOptions);
  // Preformat and erase options.
  if (const auto item = station::PreformatItem()) ui->PFormatRadioGroup->SetItemIndex(*item);
  ShowRows(RowGroup::EraseOptions);
  ui->CheckEraseAllBBNumCheckBox->setEnabled(s.EraseAllType == 0);
  // Device setting.
  ShowRows(RowGroup::DeviceTexts);
  ShowRows(RowGroup::SerialNumber);
  ShowRows(RowGroup::Ids);
  if (s.SNInputMode == 1 || s.SNInputMode == 2) {
    for (QWidget* control : {static_cast<QWidget*>(ui->MaxSNCheckBox), static_cast<QWidget*>(ui->MaxSNEdit),
                             static_cast<QWidget*>(ui->MountTimeCheckBox),
                             static_cast<QWidget*>(ui->SNTimeStringLabeledEdit)})
      control->setEnabled(true);
  }
  DramSettingsToPage();
  ShowRows(RowGroup::ParaFile);
  if (auto* dpd_file = findChild<TLabeledEdit*>("DPDFileLabeledEdit")) dpd_file->setText(Q(s.DPDFile.str()));
  // Flash choice and its information.
  FillFlashChoice();
  ShowRows(RowGroup::FlashShape);
  ui->FlashInfoMemo->setPlainText(Q(station::FlashInfoMemoText()));
  ShowRows(RowGroup::Ratios);
  ui->IDEMACapacityLabeledEdit->setText(QString::number(s.fIDEMACapacity));
  // Clock and timing profile.
  ui->ClockComboBox->setCurrentIndex(station::ItemOfClock(s.Clock));
  FillTmcProfiles();
  ui->TMCComboBox->setCurrentIndex(TmcItemOfProfile(AP_FwSet.SetFeatureSettingProfile));
  TMCComboBoxChange(ui->TMCComboBox);
  // Die map: shown, then read back as shown.
  fn_ProcessDieRemapStruct2UI();
  fn_ProcessDieRemapUI2Struct();
  SysFwSettingsToPage();
  SortPageToControls();
  SysFwThermalToPage();
  ShowRows(RowGroup::TmcParam);
  if (files_.EnHMUI == 1) {
    ShowRows(RowGroup::HmThresholds);
    RefreshMainDetail();
  }
  NandTempBasicToPage();
}

void TMainForm::FillTestItemList() {
  QListWidget* list = ui->FunCheckListBox;
  {
    const QSignalBlocker block(list);  // the operator's ticks only reach the handler
    list->clear();
    for (const station::TestItemLine& line : station::BuildTestItemList()) {
      auto* item = new QListWidgetItem(Q(line.text), list);
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      item->setCheckState(line.checked ? Qt::Checked : Qt::Unchecked);
    }
  }
  const bool mp = AP_INIState.ToolMode == 0;
  if (mp || AP_INIState.ToolMode == 1) {
    ui->PFormatRadioGroup->setVisible(mp);
    ui->InheritSort_CB->setVisible(mp);
    ui->EraseAllRadioGroup->setVisible(!mp);
    ui->EraseAllBlocksGroupBox->setVisible(!mp);
    if (!mp) {
      const int left = ui->PFormatRadioGroup->x();
      ui->EraseAllRadioGroup->move(left, ui->EraseAllRadioGroup->y());
      ui->EraseAllBlocksGroupBox->move(left, ui->EraseAllBlocksGroupBox->y());
    }
  }
}

void TMainForm::FillFlashChoice() {
  ui->FlashVendorComboBox->clear();
  for (int v = 0; v < files_.FlashVendorCount && v < kMaxFlashVendors; ++v)
    ui->FlashVendorComboBox->addItem(Q(FlashVendorName[v].str()));
  const int record = FindFlashByUniName(FlashList, kMaxFlashEntries, AP_INIState.FlashUniName.c_str());
  const station::FlashChoice choice = station::ChoiceOfRecord(record, files_.FlashVendorCount);
  ui->FlashVendorComboBox->setCurrentIndex(choice.vendor);
  UpdateFlashList(nullptr);
  ui->FlashTypeComboBox->setCurrentIndex(choice.type);
}

void TMainForm::FillTmcProfiles() {
  ui->TMCComboBox->clear();
  if (files_.TMCIniPath.empty()) return;
  for (const std::string& section :
       station::TmcProfileSections(files_.TMCIniPath, AP_FlashSet.ucInterfaceType, AP_INIState.Clock))
    ui->TMCComboBox->addItem(Q(section));
}

int TMainForm::TmcItemOfProfile(int profile) const {
  std::vector<std::string> sections;
  for (int item = 0; item < ui->TMCComboBox->count(); ++item) sections.push_back(S(ui->TMCComboBox->itemText(item)));
  return station::TmcProfileItem(sections, profile);
}

void TMainForm::RefreshMainDetail() {
  ui->HM_FWVersionLabeledEdit->setText(Q(AP_INIState.FirmwareVer.str()));
  ui->HM_ModelNumberLabeledEdit->setText(Q(AP_INIState.ModelNum.str()));
  ui->HM_SerialNumberLabeledEdit->setText(ui->TargetSN_LabE->text());
  ui->HM_FlashVendorLabeledEdit->setText(ui->FlashVendorComboBox->currentText());
  ui->HM_FlashTypeLabeledEdit->setText(ui->FlashTypeComboBox->currentText());
  ui->HM_IDEMACapacityLabeledEdit->setText(ui->IDEMACapacityLabeledEdit->text());
  if (const auto summary = station::PreformatSummary()) ui->HM_PreformatLabeledEdit->setText(Q(*summary));
  ui->HM_CENumberLabeledEdit->setText(QString::number(AP_INIState.Bank));
  if (const auto version = station::SortImageVersionText()) ui->HM_RDTVersionLabeledEdit->setText(Q(*version));
  if (const auto id = station::FlashIdText(S(ui->HM_FlashTypeLabeledEdit->text()), files_.FlashTypeCount))
    ui->HM_FlashIDLabeledEdit->setText(Q(*id));
}

// ---------------------------------------------------------------------------------------------
// Handlers completed elsewhere: each keeps its place in the sequences above.

void TMainForm::fn_ProcessDieRemapUI2Struct() {
  ReadDieBoxes();
  station::DieRemapUI2Struct(die_boxes_);
}

void TMainForm::fn_ProcessDieRemapStruct2UI() {
  station::DieRemapStruct2UI(die_boxes_);
  ShowDieBoxes();
}

void TMainForm::fn_ProcessDieRemap() { ::fn_ProcessDieRemap(); }
void TMainForm::fn_ProcessMultiLunDieRemap() { ::fn_ProcessMultiLunDieRemap(); }

void TMainForm::TMCComboBoxChange(QObject*) {
  const int index = ui->TMCComboBox->currentIndex();
  DebugPrint("######### - TMCComboBox->ItemIndex is %d\n", index);
  // The first profile of the list is taken at once, by its number.
  if (index == 0) {
    const int profile = station::TmcProfileNumber(S(ui->TMCComboBox->currentText()));
    AP_FwSet.SetFeatureSettingProfile = static_cast<BYTE>(profile < 0 ? 0 : profile);
  }
  const std::string note =
      index < 0 ? std::string() : station::TmcProfileNote(files_.TMCIniPath, S(ui->TMCComboBox->currentText()));
  ui->TMCProfileEdit->setText(Q(note));
  ui->TMCProfileEdit->setToolTip(Q(note));
}

