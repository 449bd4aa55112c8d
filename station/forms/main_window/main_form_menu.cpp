// The main menu as a whole, the commands on the connected drives and the window commands:
// settings and flash-list files, the log folder, layouts and window sizes.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTabWidget>
#include <QWidget>
#include <QEvent>
#include <algorithm>
#include <filesystem>
#include <functional>

#include "qxlib/base/settings_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/base/usb_records.h"
#include "qxlib/config/image_files.h"
#include "qxlib/transport/usb_enum.h"
#include "station/core/run/run_files.h"
#include "station/core/run/run_state.h"
#include "station/core/run/serial_plan.h"
#include "station/core/tools/service_commands.h"
#include "station/forms/device_panel.h"
#include "station/forms/main_window/main_form.h"
#include "station/forms/shell.h"
#include "station/forms/vcl_widgets.h"
#include "ui/dialogs.h"
#include "ui_main_form.h"


namespace {

constexpr int kPageTestItems = 2;
constexpr int kSlots = 16;
// The two window sizes: the partial one lets the device panels cover the module information
// of the main page; everything below the pages moves up by the same amount.
constexpr int kFullScrollTop = 160;
constexpr int kPartialScrollTop = 3;

QString Q(const std::string& text) { return QString::fromStdString(text); }

qxui::Icon IconOf(station::ServiceMessage::Icon icon) {
  switch (icon) {
    case station::ServiceMessage::Icon::Warning: return qxui::Icon::Warning;
    case station::ServiceMessage::Icon::Error: return qxui::Icon::Error;
    default: return qxui::Icon::None;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The menu.

void TMainForm::BuildMainMenu() {
  // Items a menu made itself would go with its clear(): the window keeps them.
  for (QMenu* menu : {ui->File, ui->Tool, ui->Windows, ui->Help}) {
    for (QAction* action : menu->actions()) {
      if (action->parent() == menu) action->setParent(this);
    }
    for (QMenu* sub : menu->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) sub->setParent(this, sub->windowFlags());
  }
  // One entry per item in menu order; a null name is a separator. Items other parts of the window
  // made keep their object (and their handler); the rest are made here with theirs.
  struct Item {
    const char* name;
    const char* caption;
    void (TMainForm::*handler)(QObject*);
  };
  auto fill = [this](QMenu* menu, std::initializer_list<Item> items) {
    menu->clear();
    for (const Item& entry : items) {
      if (entry.name == nullptr) {
        menu->addSeparator();
        continue;
      }
      QAction* action = findChild<QAction*>(entry.name);
      if (action == nullptr) {
        action = new QAction(this);
        action->setObjectName(entry.name);
      }
      action->setText(entry.caption);
      if (entry.handler != nullptr) {
        connect(action, &QAction::triggered, this, [this, action, handler = entry.handler] { (this->*handler)(action); });
      }
      menu->addAction(action);
    }
  };
  constexpr Item kSeparator{nullptr, nullptr, nullptr};

  fill(ui->File, {{"OpenDORORUini", "Open DORoru.ini", &TMainForm::OpenDORORUiniClick},
                  {"LoadINI", "Load INI", &TMainForm::LoadINIClick},
                  {"SaveINI", "Save INI", nullptr},
                  kSeparator,
                  {"OpenFlashini", "Open Flash.ini", &TMainForm::OpenFlashiniClick},
                  {"LoadFlashini", "Load Flash.ini", &TMainForm::LoadFlashiniClick},
                  kSeparator,
                  {"OpenFolder", "Open Log Folder", &TMainForm::OpenFolderClick},
                  {"ClearLogFiles", "Clear Log Files", &TMainForm::ClearLogFilesClick},
                  kSeparator,
                  {"Exit", "Exit", &TMainForm::ExitClick}});

  QMenu* old_mapping = findChild<QMenu*>("PortMapping");
  fill(ui->Tool, {{"EraseCodeBlock", "Erase Code Block", &TMainForm::EraseCodeBlockClick},
                  kSeparator,
                  {"JumpToLoader", "Jump to Loader", &TMainForm::JumpToLoaderClick},
                  {"JumpToSystem", "Jump To System", &TMainForm::JumpToSystemClick},
                  {"ProgramSPI", "Program SPI", &TMainForm::ProgramSPIClick},
                  kSeparator,
                  {"DumpDPD", "Dump DPD", nullptr},  // does nothing: disabled below
                  {"SelectTMCfolder", "Select TMC folder", &TMainForm::SelectTMCfolderClick},
                  kSeparator,
                  {"CreateRDTAnalysisFile", "Create RDT Analysis File", nullptr},
                  {"PollingRDT", "Polling RDT", nullptr},
                  kSeparator,
                  {"AutoMP1", "Auto MP", &TMainForm::AutoMP1Click},
                  kSeparator,
                  {"DramTool1", "Dram Tool", &TMainForm::DramTool1Click},
                  {"DelPartition", "Del Partition", &TMainForm::DelPartitionClick}});

  QMenu* windows = ui->Windows;
  windows->clear();
  windows->addActions({ui->MPT, ui->SORT});
  windows->addSeparator();
  windows->addMenu(ui->Layout);
  windows->addMenu(ui->WindowSize);
  windows->addSeparator();
  QMenu* mapping = old_mapping != nullptr ? old_mapping : new QMenu(this);
  mapping->setObjectName("PortMapping1");
  mapping->setTitle("Port Mapping");
  windows->addMenu(mapping);
  ui->ListLayout->setCheckable(true);
  ui->BlockLayout->setCheckable(true);
  ui->Full->setCheckable(true);
  ui->Partial->setCheckable(true);

  fill(ui->Help, {{"About", "About", &TMainForm::AboutClick}});
  // "Dump DPD" has no command behind it.
  if (QAction* dump = findChild<QAction*>("DumpDPD")) dump->setEnabled(false);

  BuildServiceControls();
  ApplyPanelLayout();
  ApplyWindowSize();
}

void TMainForm::BuildServiceControls() {
  // "Read Chip ID" on the test-items page.
  QWidget* page = ui->SettingPageControl->widget(kPageTestItems);
  auto* group = new QGroupBox("Read Chip ID", page);
  group->setObjectName("ReadChipIDGroupBox");
  group->setGeometry(730, 52, 260, 110);
  auto* chip_id = new TLabeledEdit(group);
  chip_id->setObjectName("ChipIDLabeledEdit");
  chip_id->setCaption("Chip ID");
  chip_id->setReadOnly(true);
  chip_id->setGeometry(8, 20, 244, 44);
  auto* read = new QPushButton("Read Chip ID", group);
  read->setObjectName("ReadChipIDButton");
  read->setGeometry(8, 72, 120, 28);
  connect(read, &QPushButton::clicked, this, [this, read] { ReadChipIDButtonClick(read); });

  // The two probes beside the run controls; hidden on this station, so the elapsed time keeps
  // its whole width.
  if (auto* elapsed = findChild<QWidget*>("ElapsedTimeLabeledEdit")) {
    QWidget* bar = elapsed->parentWidget();
    const QRect at = elapsed->geometry();
    auto* t1 = new QPushButton("T1", bar);
    t1->setObjectName("Test1SpeedButton");
    t1->setGeometry(at.x() + at.width() - 62, at.y() + 18, 30, 26);
    auto* t2 = new QPushButton("T2", bar);
    t2->setObjectName("Test2SpeedButton");
    t2->setGeometry(at.x() + at.width() - 30, at.y() + 18, 30, 26);
    connect(t1, &QPushButton::clicked, this, [this, t1] { Test1SpeedButtonClick(t1); });
    connect(t2, &QPushButton::clicked, this, [this, t2] { Test2SpeedButtonClick(t2); });
    t1->hide();
    t2->hide();
  }
  if (auto* keep = findChild<QCheckBox*>("KeepEraseCountCheckBox")) {
    connect(keep, &QCheckBox::clicked, this, [this, keep] { KeepEraseCountCheckBoxClick(keep); });
  }
  // The DPD file of the "Check MP Setting" group: shown, and chosen with "Load".
  if (findChild<QPushButton*>("LoadDPDFileButton") == nullptr) {
    auto* check = new QGroupBox("Check MP Setting", page);
    check->setObjectName("CheckMPSettingGroupBox");
    check->setGeometry(730, 170, 260, 80);
    auto* dpd_file = new TLabeledEdit(check);
    dpd_file->setObjectName("DPDFileLabeledEdit");
    dpd_file->setCaption("DPD File");
    dpd_file->setReadOnly(true);
    dpd_file->setGeometry(8, 20, 180, 44);
    dpd_file->setText(Q(AP_INIState.DPDFile.str()));
    auto* load = new QPushButton("Load", check);
    load->setObjectName("LoadDPDFileButton");
    load->setGeometry(194, 36, 58, 28);
  }
  if (auto* dpd = findChild<QPushButton*>("LoadDPDFileButton")) {
    connect(dpd, &QPushButton::clicked, this, [this, dpd] { LoadDPDFileButtonClick(dpd); });
  }
}

// ---------------------------------------------------------------------------------------------
// Commands on the connected drives.

bool TMainForm::NoConnectedDevice() {
  if (!station::ConnectedPorts().empty()) return false;
  qxui::MessageBox(this, station::kNoConnectedDevice, "");
  return true;
}

std::optional<int> TMainForm::AskPortNumber(const std::string& caption, const std::string& prompt) {
  const auto typed = qxui::InputBox(this, caption, prompt, "0");
  if (!typed) return std::nullopt;
  bool number = false;
  const int port = QString::fromStdString(*typed).trimmed().toInt(&number);
  DebugPrint("######### - %d\n", port);
  return number && port >= 0 ? port : -1;  // -1 selects no drive
}

void TMainForm::ShowServiceMessages(const std::vector<station::ServiceMessage>& messages) {
  for (const auto& m : messages) qxui::MessageBox(this, m.text, m.caption, IconOf(m.icon));
}

void TMainForm::JumpToLoaderClick(QObject*) {
  const auto hold = EnterOrRefuse(station::Activity::kServiceCommand);
  if (!hold) return;
  if (NoConnectedDevice()) return;
  LockUntilIdle();
  RunOffWindow(StationRunHost(), [] { station::JumpAllToLoader(); });
}

void TMainForm::JumpToSystemClick(QObject*) {
  const auto hold = EnterOrRefuse(station::Activity::kServiceCommand);
  if (!hold) return;
  if (NoConnectedDevice()) return;
  LockUntilIdle();
  // The window's events run while the drives are switched, on its own thread.
  RunOffWindow(StationRunHost(), [] { station::JumpAllToSystem([] {}); });
}

void TMainForm::CalibrationButtonClick(QObject*) {
  const auto hold = EnterOrRefuse(station::Activity::kServiceCommand);
  if (!hold) return;
  if (NoConnectedDevice()) return;
  LockUntilIdle();
  RunOffWindow(StationRunHost(), [] { station::CalibrateAll(); });
}

void TMainForm::EraseCodeBlockClick(QObject*) {
  const auto hold = EnterOrRefuse(station::Activity::kServiceCommand);
  if (!hold) return;
  if (NoConnectedDevice()) return;
  if (qxui::MessageBox(this, "Are you sure to Erase Code Block?", "Erase Code Block", qxui::Icon::Question,
                       qxui::Buttons::YesNo, qxui::IdNo) != qxui::IdYes)
    return;
  LockUntilIdle();
  if (!UpdateUI2Struct()) return;
  ChangeGlobalParameter();
  std::string result;
  RunOffWindow(StationRunHost(), [&] { result = station::EraseCodeBlocks(); });
  qxui::MessageBox(this, result, "");
}

void TMainForm::ProgramSPIClick(QObject*) {
  const auto hold = EnterOrRefuse(station::Activity::kServiceCommand);
  if (!hold) return;
  if (NoConnectedDevice()) return;
  LockUntilIdle();
  qxui::FileRequest request;
  request.folder = AP_OtSet.sToolPath.str();
  request.filter = "BIN file(*.bin)|*.bin";
  request.default_ext = ".bin";
  const std::optional<std::string> file = qxui::ChooseFile(this, request);
  if (!file) {
    qxui::MessageBox(this, "NO SPI BIN SELECT\n", "");
    DelayMs(1000);
    return;
  }
  // The drives may have changed while the chooser was open.
  const std::size_t connected = station::ConnectedPorts().size();
  int selection = 0;
  if (connected == 0) {
    qxui::MessageBox(this, "Please Make sure the Connection devices Number!!", "");
    DelayMs(1000);
    return;
  }
  if (connected >= 2) {
    const auto typed = AskPortNumber("Select device to test", "Please input port number to write SPI(0 to all):");
    if (!typed) return;
    selection = *typed;
  }
  station::ServiceMessages messages;
  RunOffWindow(StationRunHost(), [&] { messages = station::ProgramSpi(*file, selection); });
  ShowServiceMessages(messages);
  DelayMs(1000);
}

void TMainForm::DramTool1Click(QObject*) {
  const auto hold = EnterOrRefuse(station::Activity::kServiceCommand);
  if (!hold) return;
  station::DramToolResult result;
  const std::string folder = AP_OtSet.sToolPath.str();
  const bool dram_type_chosen = AP_INIState.DramProfile != 0;
  RunOffWindow(StationRunHost(), [&] { result = station::DramToolTest(folder, dram_type_chosen); });
  ShowServiceMessages(result.messages);
  if (result.start_tool && !station_shell::CurrentShell().Start(result.tool, AP_OtSet.sToolPath.str())) {
    DebugPrint("Shell excute fail %d \r\n", 0);
  }
}

void TMainForm::DelPartitionClick(QObject*) {
  DebugPrint("Del Partition Click\n");
  {
    const auto hold = EnterOrRefuse(station::Activity::kServiceCommand);
    if (!hold) return;
    int selection = 0;
    const std::size_t connected = station::ConnectedPorts().size();
    if (connected >= 2) {
      const auto typed = AskPortNumber("Select device to Del Partition", "Please input port number to Del Partition(0 to all):");
      if (!typed) return;
      selection = *typed;
    } else if (connected == 0) {
      qxui::MessageBox(this, "Please Make sure the Connection devices Number!!", "");
    }
    if (selection >= 0) {
      station::ServiceMessages messages;
      RunOffWindow(StationRunHost(), [&] { messages = station::DelPartitions(selection); });
      ShowServiceMessages(messages);
    }
  }
  RefreshButtonClick(this);
}

void TMainForm::ReadChipIDButtonClick(QObject*) {
  const auto hold = EnterOrRefuse(station::Activity::kServiceCommand);
  if (!hold) return;
  if (NoConnectedDevice()) return;
  LockUntilIdle();
  station::ChipIdResult result;
  RunOffWindow(StationRunHost(), [&] { result = station::ReadChipIds(); });
  ShowServiceMessages(result.messages);
  if (auto* edit = findChild<TLabeledEdit*>("ChipIDLabeledEdit")) edit->setText(Q(result.text));
}

void TMainForm::Test1SpeedButtonClick(QObject*) {
  const auto hold = EnterOrRefuse(station::Activity::kServiceCommand);
  if (!hold) return;
  std::string path;
  if (GetHidDevicePath(path) == 1) {
    qxui::MessageBox(this, "Find HID device - " + path, "");
  } else {
    qxui::MessageBox(this, "Get HID PATH FAIL", "");
  }
}

void TMainForm::Test2SpeedButtonClick(QObject*) {
  // GPIO reads on the drives: never on drives that a run is testing.
  const auto hold = EnterOrRefuse(station::Activity::kServiceCommand);
  if (!hold) return;
  if (NoConnectedDevice()) return;
  RunOffWindow(StationRunHost(), [] { station::ProbeGpio(); });
}

void TMainForm::KeepEraseCountCheckBoxClick(QObject* sender) {
  if (auto* box = qobject_cast<QCheckBox*>(sender)) AP_INIState.EnKeepEraseCount = box->isChecked() ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// File and window commands.

void TMainForm::OpenDORORUiniClick(QObject*) { station_shell::CurrentShell().Open(sIniFile); }

void TMainForm::OpenFlashiniClick(QObject*) { station_shell::CurrentShell().Open(files_.FlashIniPath); }

void TMainForm::OpenFolderClick(QObject*) { station_shell::CurrentShell().Open(files_.sLogPath); }

bool TMainForm::LoadChosenIni() {
  qxui::FileRequest request;
  request.folder = AP_OtSet.sToolPath.str();
  request.filter = "INI file(*.ini)|*.ini";
  request.default_ext = ".ini";
  const std::optional<std::string> file = qxui::ChooseFile(this, request);
  if (!file) return false;
  if (station::IsFlashListFile(*file, AP_INIState.ExtFlashFile.str())) {
    qxui::MessageBox(this, "The file is a setting file for flash, please choose a correct setting file for MP tool!", "");
    return false;
  }
  // The settings path follows the chosen file only when it was read.
  if (!ReadINI(*file, true)) return false;
  UseSettingsFile(*file);
  save_at_exit_ = !keep_loaded_file_;
  // The station window read its settings from the file loaded before; it exists for the
  // program's life (open or not), and its close writes what it shows into this file.
  if (ReloadAutoMPSettings) ReloadAutoMPSettings();
  // A counter behind what this station gave (an older copy of the file): the operator learns
  // where the next run goes on, or that START refuses it, now rather than at START.
  station::SerialRecord given;
  std::string why;
  if (station::ReadSerialRecord(station::SerialRecordPath(qx::ToolFolder()), given, why)) {
    const std::string note = station::LoadedCounterNote(AP_INIState, given);
    if (!note.empty()) qxui::MessageBox(this, note, "Load INI");
  }
  return true;
}

void TMainForm::LoadINIClick(QObject*) {
  const auto hold = EnterOrRefuse(station::Activity::kServiceCommand);
  if (!hold) return;
  if (!LoadChosenIni()) return;
  if (AP_INIState.MPVersion != 0) LockUI(1);
  FunCheckListBoxClickCheck(this);
  FlashInfoChange(this);
}

void TMainForm::LoadFlashiniClick(QObject*) {
  const auto hold = EnterOrRefuse(station::Activity::kServiceCommand);
  if (!hold) return;
  qxui::FileRequest request;
  request.folder = AP_OtSet.sToolPath.str();
  request.filter = "INI file(*.ini)|*.ini";
  request.default_ext = ".ini";
  const std::optional<std::string> file = qxui::ChooseFile(this, request);
  if (!file) return;
  int vendors = 0;
  int entries = 0;
  if (!station::ReloadFlashList(*file, vendors, entries)) {
    char text[600];
    std::snprintf(text, sizeof text, "Please make sure the flash file %s format correct!\n",
                  std::filesystem::path(*file).filename().string().c_str());
    qxui::MessageBox(this, text, "Error", qxui::Icon::Error);
    return;
  }
  files_.FlashIniPath = *file;
  files_.FlashVendorCount = vendors;
  files_.FlashTypeCount = entries;
  // The flash type stays the one of its unique name, wherever the new list holds it; the vendor
  // and type items are chosen again from the records before the pages are read.
  const std::string name = AP_INIState.FlashUniName.str();
  bool kept = false;
  for (int record = 0; record < entries && record < kMaxFlashEntries; ++record)
    kept = kept || (!name.empty() && FlashList[record].FlashUniName.str() == name);
  if (!kept) {
    char text[600];
    std::snprintf(text, sizeof text, "The flash type %s is not in %s!\nThe first flash type of the list is chosen.",
                  name.c_str(), std::filesystem::path(*file).filename().string().c_str());
    qxui::MessageBox(this, text, "Warning", qxui::Icon::Warning);
  }
  FillFlashChoice();
  FlashInfoChange(this);
}

void TMainForm::ClearLogFilesClick(QObject*) {
  // Never under a run that appends its run log and counts its yield.
  const auto hold = EnterOrRefuse(station::Activity::kServiceCommand);
  if (!hold) return;
  if (qxui::MessageBox(this, "Are you sure you want to delete all log files?", "Warning", qxui::Icon::Warning,
                       qxui::Buttons::YesNo, qxui::IdNo) != qxui::IdYes)
    return;
  station::ClearLogFiles(files_.sLogPath, qx::ToolFolder(), sIniFile);
  ::ResetYieldButtonClick(StationRunHost());
}

void TMainForm::ExitClick(QObject*) { close(); }

void TMainForm::AboutClick(QObject*) {
  if (ShowAboutBox) ShowAboutBox();
}

void TMainForm::AutoMP1Click(QObject*) {
  DebugPrint("#########AutoMP1Click\r\n");
  // Preparing clears the record a running cycle uses.
  if (!station_state_.Idle()) {
    EnterOrRefuse(station::Activity::kAutoMpCycle);
    return;
  }
  if (PrepareAutoMP) PrepareAutoMP();
  // The main window stays usable until the station's START.
  ApplyState();
  if (ShowAutoMP) ShowAutoMP();
}

void TMainForm::LoadDPDFileButtonClick(QObject*) {
  qxui::FileRequest request;
  request.folder = AP_OtSet.sToolPath.str();
  request.filter = "RAW file(*.raw)|*.raw";
  request.default_ext = ".raw";
  const std::optional<std::string> file = qxui::ChooseFile(this, request);
  if (!file) return;
  AP_INIState.DPDFile = *file;
  if (auto* edit = findChild<TLabeledEdit*>("DPDFileLabeledEdit")) edit->setText(Q(AP_INIState.DPDFile.str()));
}

void TMainForm::ListLayoutClick(QObject*) {
  AP_INIState.DevicePanelStyle = 0;
  ApplyPanelLayout();
}

void TMainForm::BlockLayoutClick(QObject*) {
  AP_INIState.DevicePanelStyle = 1;
  ApplyPanelLayout();
}

void TMainForm::FullClick(QObject*) {
  DebugPrint("######### - FullClick\n");
  AP_INIState.WindowSizeMode = 0;
  ApplyWindowSize();
}

void TMainForm::PartialClick(QObject*) {
  DebugPrint("######### - PartialClick\n");
  AP_INIState.WindowSizeMode = 1;
  ApplyWindowSize();
}

void TMainForm::ApplyPanelLayout() {
  const bool block = AP_INIState.DevicePanelStyle == 1;
  ui->BlockLayout->setChecked(block);
  ui->ListLayout->setChecked(!block);
  if (DevicePanel[0] == nullptr) return;  // the panels are not built yet
  // The grid at the panels' own size; the panels stretch to fill the main page, and shrink a
  // little below their own size before the page has to scroll.
  const int grid_width = block ? 4 * 247 : 990;
  const int grid_height = block ? 4 * 104 : kSlots * 26;
  const QSize least = block ? QSize(4 * 240, 4 * 100) : QSize(960, kSlots * 25);
  QScrollArea* box = ui->StyleScrollBox;
  const int frame = 2 * box->frameWidth();
  const QWidget* page = box->parentWidget();
  const int width = std::max(least.width(), page->width() - 4 - frame);
  const int height = std::max(least.height(), page->height() - box->y() - 2 - frame);
  for (int s = 0; s < kSlots; ++s) {
    const station::PanelGeometry g = station::DevicePanelGeometry(block, s);
    // The panel's edges, scaled from the grid's own size to the area.
    const int left = g.left * width / grid_width;
    const int top = g.top * height / grid_height;
    const int w = (g.left + g.width) * width / grid_width - left;
    const int h = (g.top + g.height) * height / grid_height - top;
    DevicePanel[s]->setGeometry(left, top, w, h);
    if (block) {
      // The status line and the gauge (up to a height of 26) share the height beyond the panel's
      // own; the serial number takes the whole width at the bottom, its caption line shared with
      // the buttons at the right.
      const int extra = h - g.height;
      DeviceLabel[s]->setGeometry(6, 4, w - 12, 20 + extra / 2);
      DeviceCGauge[s]->setGeometry(6, 28 + extra / 2, w - 12, std::min(26, 18 + extra - extra / 2));
      SNLabeledEdit[s]->setGeometry(6, h - 54, w - 12, 50);
      SNLabeledEdit[s]->label()->show();
      CFTButton[s]->setGeometry(w - 40, h - 54, 34, 22);
      DeviceInfoBitBtn[s]->setGeometry(w - 64, h - 54, 22, 22);
      DeviceSequenceEdit[s]->setGeometry(w - 92, h - 54, 26, 22);
    } else {
      // One row: status, serial number, gauge and buttons at their columns; a wider row widens
      // the status and the gauge, a taller one centres the row.
      const int extra = w - g.width;
      const int down = (h - g.height) / 2;
      DeviceLabel[s]->setGeometry(6, 3 + down, 290 + extra / 2, 20);
      SNLabeledEdit[s]->label()->hide();
      SNLabeledEdit[s]->setGeometry(g.sn_left - 80 + extra / 2, g.sn_top + down, 200, 22);
      if (SNLabeledEdit[s]->layout() != nullptr) SNLabeledEdit[s]->layout()->activate();
      DeviceCGauge[s]->setGeometry(g.gauge_left - 312 + extra / 2, g.gauge_top + down, 366 + extra - extra / 2, 16);
      CFTButton[s]->setGeometry(g.cft_left + extra, g.cft_top + down, 44, 22);
      DeviceInfoBitBtn[s]->setGeometry(g.info_left - 4 + extra, g.info_top + down, 26, 22);
      DeviceSequenceEdit[s]->setGeometry(g.sequence_left - 2 + extra, g.sequence_top + down, 26, 22);
    }
  }
  ui->StyleScrollBoxContents->setMinimumSize(least);
  ui->StyleScrollBoxContents->resize(width, height);
  box->setGeometry(2, box->y(), width + frame, height + frame);
  FitPagesToCurrentPage();
}

void TMainForm::ApplyWindowSize() {
  const bool full = AP_INIState.WindowSizeMode == 0;
  ui->Full->setChecked(full);
  ui->Partial->setChecked(!full);
  QWidget* run_bar = findChild<QWidget*>("RunControlPanel");
  if (run_bar == nullptr) return;  // the station part is not built yet
  const int shift = full ? 0 : kFullScrollTop - kPartialScrollTop;
  ui->StyleScrollBox->move(ui->StyleScrollBox->x(), full ? kFullScrollTop : kPartialScrollTop);
  ui->StyleScrollBox->raise();
  ApplyPanelLayout();
  ResizeWithinScreen(width(), 790 - shift);
}

void TMainForm::ResizeWithinScreen(int width, int height) {
  if (const QScreen* screen = this->screen()) {
    // The window frame counts against the room too: at least a title bar (a window not shown
    // yet has no frame to measure).
    const int frame = std::max(frameGeometry().height() - geometry().height(),
                               style()->pixelMetric(QStyle::PM_TitleBarHeight));
    height = std::min(height, screen->availableGeometry().height() - frame);
  }
  resize(width, height);
}

namespace {

// Calls act whenever the widget it watches changes size.
class ResizeWatch : public QObject {
 public:
  ResizeWatch(QWidget* widget, std::function<void()> act) : QObject(widget), act_(std::move(act)) {
    widget->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize) act_();
    return false;
  }

 private:
  std::function<void()> act_;
};

}  // namespace

void TMainForm::FollowPageSizes() {
  new ResizeWatch(ui->StyleScrollBox->parentWidget(), [this] { ApplyPanelLayout(); });
  connect(ui->SettingPageControl, &QTabWidget::currentChanged, this, [this] { FitPagesToCurrentPage(); });
}

void TMainForm::FitPagesToCurrentPage() {
  // The page shown asks the room its controls take (the panel area at the grid's own size; a
  // page with a layout, what its layout needs); the others ask none (a pixel overrides what
  // their layouts would ask), so a short page does not scroll for a long one.
  QTabWidget* pages = ui->SettingPageControl;
  const QWidget* shown = pages->currentWidget();
  for (int index = 0; index < pages->count(); ++index) {
    QWidget* page = pages->widget(index);
    if (page != shown) {
      page->setMinimumSize(1, 1);
      continue;
    }
    if (page->layout() != nullptr) {
      page->setMinimumSize(0, 0);
      continue;
    }
    QRect taken;
    for (QWidget* child : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (!child->isVisibleTo(page)) continue;
      QRect at = child->geometry();
      if (child == ui->StyleScrollBox) {
        const int frame = 2 * ui->StyleScrollBox->frameWidth();
        at.setSize(ui->StyleScrollBoxContents->minimumSize() + QSize(frame, frame));
      }
      taken |= at;
    }
    page->setMinimumSize(taken.right() + 2, taken.bottom() + 2);
  }
}

void TMainForm::GeneralFormShow(QObject* sender) {
  auto* form = qobject_cast<QWidget*>(sender);
  if (form == nullptr) return;
  const QScreen* screen = form->screen() != nullptr ? form->screen() : QApplication::primaryScreen();
  if (screen == nullptr) return;
  const QSize area = screen->size();
  form->move((area.width() - form->width()) / 2, (area.height() - form->height()) / 2);
}
