// The station half of the main window: the sixteen device panels, discovery after device events,
// the run started by START with its refresh of the panels, Stop, the yield and the elapsed time.
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMoveEvent>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QStatusBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/named_lock.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/base/usb_records.h"
#include "qxlib/config/image_files.h"
#include "qxlib/proc/mode_control.h"
#include "qxlib/proc/sys_reads.h"
#include "station/core/run/discovery.h"
#include "station/core/error_codes.h"
#include "station/core/run/panel_view.h"
#include "station/core/run/run_engine.h"
#include "station/core/run/serial_plan.h"
#include "station/core/run/run_files.h"
#include "station/core/run/run_state.h"
#include "station/core/settings/serial_check.h"
#include "station/forms/automp/auto_mp_form.h"
#include "station/forms/device_panel.h"
#include "station/forms/main_window/main_form.h"
#include "station/forms/vcl_widgets.h"
#include "ui/dialogs.h"
#include "ui_main_form.h"

namespace {

constexpr int kPageMainDetail = 0;
constexpr int kPageMain = 1;
constexpr int kScanDelayStartMs = 3000;
constexpr int kRefreshMs = 10;
constexpr int kSortStatusMs = 5000;
constexpr int kAutoTestMs = 1000;
// Discovery after a device event: an arrival waits for the drive to settle, a removal does not.
constexpr std::uint32_t kArrivalRescanMs = 3000;
constexpr std::uint32_t kRemovalRescanMs = 200;

// Panel grid: four columns of four slots.
constexpr int kPanelWidth = 238;
constexpr int kPanelHeight = 100;
constexpr int kPanelGap = 4;

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

QString Name(const char* base, int slot) { return QString("%1%2").arg(base).arg(slot + 1); }

}  // namespace

// What the run and discovery need of the window.
class TMainForm::StationHost : public RunHost, public DiscoveryHost {
 public:
  explicit StationHost(TMainForm& form) : form_(form) {}

  // RunHost
  std::vector<CheckItem> TestItems() override {
    std::vector<CheckItem> items;
    QListWidget* list = form_.ui->FunCheckListBox;
    for (int row = 0; row < list->count(); ++row) {
      items.push_back({S(list->item(row)->text()), list->item(row)->checkState() == Qt::Checked});
    }
    return items;
  }
  int EnHMUI() override { return form_.files_.EnHMUI; }
  void Message(const std::string& text, bool error) override { ShowMessage(text, error); }
  bool Confirm(const std::string& text) override {
    return qxui::MessageBox(&form_, text, "Warning", qxui::Icon::Warning, qxui::Buttons::YesNo, qxui::IdNo) ==
           qxui::IdYes;
  }
  void SetRunning(bool running) override { form_.SetRunControls(running); }
  void RunStarted() override {
    form_.run_start_ms_ = platform::NowMs();
    form_.ElapsedTimeLabeledEdit->setText("");
    form_.refreshing_ = true;
    form_.ForgetShownPanels();
  }
  bool CheckEmptyFields() override { return form_.CheckEmptyFields(); }
  bool CheckSerialNumberSetting() override {
    form_.SerialNum_StringEditChange(&form_);
    if (g_SNCheckFail == 0) return true;
    g_SNCheckFail = 0;
    return false;
  }
  bool CheckDeviceNumbering() override {
    if (g_EnCustomizePortMap == 0) return true;
    DeviceNumberEdits edits;
    for (int s = 0; s < kSlotCount; ++s) {
      edits[s] = {form_.DeviceNumberEditEnabled(s), S(form_.DeviceSequenceEdit[s]->text())};
    }
    const auto problem = CheckDeviceNumbers(edits);
    if (!problem) return true;
    ShowMessage(problem->message, false);
    // Save Port is enabled again with the window once the refused START gives it back.
    return false;
  }
  bool UpdateUI2Struct() override { return form_.UpdateUI2Struct(); }
  bool ChangeGlobalParameter() override {
    if (!form_.ChangeGlobalParameter()) return false;
    // A clock without the chosen profile would give the drives a timing of frequency 0.
    const std::string refusal = station::BestTimingRefusal(form_.files_);
    if (refusal.empty()) return true;
    ShowMessage(refusal, true);
    return false;
  }
  bool CheckBinBeforeExecute() override { return form_.CheckBinBeforeExecute(); }
  void ShowSettingPage(int page) override { form_.ui->SettingPageControl->setCurrentIndex(page); }
  void ShowSerialNum() override {
    form_.ui->SerialNumberLabeledEdit->setText(Q(AP_INIState.SerialNum.str()));
    form_.ShowTargetSerialNumber();  // the serial the next drive gets
  }
  void ShowYieldCount() override { form_.ShowYieldCount(); }
  bool SaveRunCounters() override { return form_.SaveRunCounters(); }
  void ReportUnsavedRunCounters() override { form_.ShowError(form_.UnsavedCounterText()); }
  bool RunCountersSaved() override { return form_.RunCountersSaved(); }
  bool ReserveSerialNumbers(const std::string& next_counter, std::string& why) override {
    return form_.ReserveSerialNumbers(next_counter, why);
  }
  bool CanReserveSerialNumbers(std::string& why) override { return form_.CanReserveSerialNumbers(why); }
  std::string SerialCounterFile() override { return form_.WritableSettingsFile(); }
  std::string SerialRecordPath() override { return station::SerialRecordPath(qx::ToolFolder()); }
  void UpdateElapsedTime(std::chrono::system_clock::time_point) override { form_.UpdateElapsedTime(); }
  // A redraw in mid-run (a slot that timed out) leaves the refresh running for the other slots.
  void UpdateDrawPanel() override { form_.UpdateDrawPanel(); }
  void EndRefresh() override {
    // The end of a run: the refresh copies the last run status before the records are drawn.
    if (form_.refreshing_) {
      form_.refreshing_ = false;
      form_.refresh_timer_->stop();
      form_.RefreshDevicePanels();
    }
  }
  void WaitForWake(std::chrono::microseconds limit) override {
    if (woken_.exchange(false)) return;
    QEventLoop loop;
    loop_ = &loop;
    QTimer::singleShot(std::max<int>(1, static_cast<int>(limit.count() / 1000)), &loop, &QEventLoop::quit);
    loop.exec();
    loop_ = nullptr;
    woken_ = false;
  }
  void Wake() override {
    woken_ = true;
    QMetaObject::invokeMethod(
        &form_, [this] {
          if (loop_ != nullptr) loop_->quit();
          // Runs in whichever loop is running, a box's above the run's wait included. A copy:
          // the check clears itself when the run ends.
          if (const std::function<void()> check = wake_check_) check();
        },
        Qt::QueuedConnection);
  }
  void SetWakeCheck(std::function<void()> check) override { wake_check_ = std::move(check); }

  // DiscoveryHost
  void ShowMessage(const std::string& text, bool error) override {
    qxui::MessageBox(&form_, text, error ? "Error" : S(form_.windowTitle()),
                     error ? qxui::Icon::Error : qxui::Icon::None);
  }
  // Discovery runs under a hold: START and the rest follow the state once it is released (an
  // AutoMP cycle keeps them disabled through its own linking).
  void DisableStart() override {
    form_.start_ready_ = false;
    form_.discovery_start_ = false;
    form_.ApplyState();
  }
  // The sorting poll goes on for the drives that still sort (its next tick reads them again).
  void EnableAfterDiscovery() override {
    form_.start_ready_ = true;
    form_.discovery_start_ = true;
    form_.ApplyState();
  }
  void ShowBarcodeBox(int port, int slot_number) override {
    if (Hooks().ShowBarcodeBox) Hooks().ShowBarcodeBox(port, slot_number);
  }
  void ReportDevicePort(int port, int ready_drives) override {
    if (form_.auto_mp_form_ != nullptr) form_.auto_mp_form_->Get_Dev_port(port, ready_drives);
  }
  void SetAutoMappingPrompt(const std::string& text) override { form_.auto_port_mapping_label_->setText(Q(text)); }
  void RedrawPanels() override { form_.UpdateDrawPanel(); }
  void ArmAutoTest() override { form_.AutoTestTimer->start(); }
  // A discovery of the AutoMP station's that STOP ended sends its drives nothing more.
  void RunDriveWork(const std::function<void()>& work) override {
    if (!form_.automp_discovery_stopped_) RunOffWindow(*this, work);
  }

 private:
  TMainForm& form_;
  QEventLoop* loop_ = nullptr;
  std::atomic<bool> woken_{false};
  std::function<void()> wake_check_;  // set and called on the window's thread only
};

// ---------------------------------------------------------------------------------------------
// Building the station part of the window.

void TMainForm::BuildStation() {
  station_host_ = new StationHost(*this);
  statusBar()->setObjectName("StatusBar");

  // The sixteen panels under the flash settings; the run controls between the pages and the
  // bottom panel, outside the pages a run disables. The pages take what the window has left and
  // scroll when it is less than the page shown needs: the run controls and the bottom panel
  // stay on screen at any window size.
  auto* pages = new QScrollArea(ui->centralwidget);
  pages->setObjectName("PageScrollBox");
  pages->setFrameShape(QFrame::NoFrame);
  pages->setWidgetResizable(true);
  pages->setWidget(ui->SettingPageControl);
  auto* run_bar = new QFrame(ui->centralwidget);
  run_bar->setObjectName("RunControlPanel");
  run_bar->setFrameShape(QFrame::StyledPanel);
  run_bar->setFixedHeight(52);
  ui->BottomPanel->setFixedHeight(60);
  auto* column = new QVBoxLayout(ui->centralwidget);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addWidget(pages, 1);
  column->addWidget(run_bar);
  column->addWidget(ui->BottomPanel);
  ResizeWithinScreen(1000, 790);
  ui->StyleScrollBox->setGeometry(6, 160, 976, 4 * (kPanelHeight + kPanelGap) + 6);
  ui->StyleScrollBoxContents->resize(974, 4 * (kPanelHeight + kPanelGap) + 4);
  FollowPageSizes();

  auto button = [run_bar](const char* name, const char* text, int x, int width) {
    auto* b = new QPushButton(text, run_bar);
    b->setObjectName(name);
    b->setGeometry(x, 6, width, 38);
    return b;
  };
  ExecuteButton = button("ExecuteButton", "START", 4, 110);
  QFont bold = ExecuteButton->font();
  bold.setBold(true);
  bold.setPointSize(bold.pointSize() + 3);
  ExecuteButton->setFont(bold);
  StopSpeedButton = button("StopSpeedButton", "Stop", 120, 70);
  RefreshButton = button("RefreshButton", "Refresh", 196, 80);
  SequenceSpeedButton = button("SequenceSpeedButton", "Device Mapping", 282, 120);
  SequenceSpeedButton->setCheckable(true);
  SequenceSpeedButton->setToolTip("Enable/Disable Device Mapping");
  SavePortButton = button("SavePortButton", "Save Port", 408, 80);
  YieldLabeledEdit = new TLabeledEdit(run_bar);
  YieldLabeledEdit->setObjectName("YieldLabeledEdit");
  YieldLabeledEdit->setCaption("Yield (Pass / Total)");
  YieldLabeledEdit->setReadOnly(true);
  YieldLabeledEdit->setGeometry(500, 2, 150, 44);
  ResetYieldButton = button("ResetYieldButton", "Reset", 656, 60);
  ElapsedTimeLabeledEdit = new TLabeledEdit(run_bar);
  ElapsedTimeLabeledEdit->setObjectName("ElapsedTimeLabeledEdit");
  ElapsedTimeLabeledEdit->setCaption("Elapsed Time");
  ElapsedTimeLabeledEdit->setReadOnly(true);
  ElapsedTimeLabeledEdit->setGeometry(724, 2, 246, 44);

  connect(ExecuteButton, &QPushButton::clicked, this, [this] { ExecuteButtonClick(ExecuteButton); });
  connect(StopSpeedButton, &QPushButton::clicked, this, [this] { StopSpeedButtonClick(StopSpeedButton); });
  connect(RefreshButton, &QPushButton::clicked, this, [this] { RefreshButtonClick(RefreshButton); });
  connect(SequenceSpeedButton, &QPushButton::clicked, this, [this] { SequenceSpeedButtonClick(SequenceSpeedButton); });
  connect(SavePortButton, &QPushButton::clicked, this, [this] { SavePortButtonClick(SavePortButton); });
  connect(ResetYieldButton, &QPushButton::clicked, this, [this] { ResetYieldButtonClick(ResetYieldButton); });

  // "Port Mapping" > "Auto" / "Manual" under Tools.
  QMenu* mapping = ui->Tool->addMenu("Port Mapping");
  mapping->setObjectName("PortMapping");
  QAction* automatic = mapping->addAction("Auto");
  automatic->setObjectName("Auto");
  QAction* manual = mapping->addAction("Manual");
  manual->setObjectName("Manual");
  connect(automatic, &QAction::triggered, this, [this] { AutoClick(this); });
  connect(manual, &QAction::triggered, this, [this] { ManualClick(this); });

  BuildDevicePanels();
  BuildAutoPortMappingForm();

  // Timers, on system time. 129 is a restartable single shot; the others as the class library
  // keeps them.
  scan_timer_ = new ClockTimer(this);
  scan_timer_->setObjectName("ScanTimer129");
  scan_timer_->setSingleShot(true);
  connect(scan_timer_, &ClockTimer::timeout, this, [this] {
    DebugPrint("######### - OnTimer - nTimerID is %d\n", 129);
    // The wait of a sorting poll between its ticks gives way to this discovery and is taken up
    // again at once after it, with no moment of an idle station between.
    if (poll_hold_ && poll_depth_ > 0 && station_state_.Outer() == station::Activity::kPolling) {
      ArmScanTimer(kRemovalRescanMs);  // in the middle of a poll: just after it
      return;
    }
    const bool poll_waits = PollOnlyWaits();
    if (poll_waits) poll_hold_.Release();
    DiscoverAs(station::Holder::kWindow);
    if (!poll_waits || poll_hold_) return;
    // The poll ends itself when no drive is left sorting (they were all unplugged).
    SORTStatusClick(this);
  });
  // The refresh ticks 10 ms after a slot's run status changed (and after a redraw) and sleeps
  // while every drive waits: the changes of a tick are copied at the next one.
  refresh_timer_ = new ClockTimer(this);
  refresh_timer_->setObjectName("RefreshTimer");
  refresh_timer_->setInterval(kRefreshMs);
  refresh_timer_->setSingleShot(true);
  connect(refresh_timer_, &ClockTimer::timeout, this, [this] { RefreshDevicePanels(); });
  AutoTestTimer = new ClockTimer(this);
  AutoTestTimer->setObjectName("AutoTestTimer");
  AutoTestTimer->setInterval(kAutoTestMs);
  connect(AutoTestTimer, &ClockTimer::timeout, this, [this] { AutoTestTimerTimer(AutoTestTimer); });
  SortStatusTimer = new ClockTimer(this);
  SortStatusTimer->setObjectName("SortStatusTimer");
  SortStatusTimer->setInterval(kSortStatusMs);
  Hooks().StartSortStatusTimer = [this] { SortStatusTimer->start(); };

  // Fixed settings of this station and the mapping switch as loaded.
  SequenceSpeedButton->setChecked(g_EnCustomizePortMap != 0);
  SavePortButton->setEnabled(g_EnCustomizePortMap != 0);
  statusBar()->clearMessage();
  station_state_.SetChangeListener([this] { OnStateChanged(); });

  // Images, the first port scan and the first discovery three seconds later.
  qx::ImageCheckReport report;
  qx::CheckGDPBin(report);
  ShowImageStatus(0, report);
  report = {};
  qx::CheckFWBin(0, report);
  ShowImageStatus(1, report);
  for (auto& port : g_DeviceToPortMap) port = kUnmappedSlot;
  EnumUSBPorts(*station_host_);
  ArmScanTimer(kScanDelayStartMs);

  // Log folder, yield counters and the day's run log.
  std::error_code error;
  const std::string log_path = files_.sLogPath.empty() ? AP_OtSet.sToolPath.str() + "log/" : files_.sLogPath;
  if (!std::filesystem::is_directory(log_path, error) && !std::filesystem::create_directories(log_path, error)) {
    throw std::runtime_error("Cannot create log directory.");
  }
  InitRunLogName(log_path, RunLocalTime());
  // A station refused the tool folder leaves its yield to the station that holds it.
  if (!folder_refused_) ReadYield();
  ShowYieldCount();

  // Serial-number time text.
  const std::tm now = RunLocalTime();
  AP_INIState.SNTimeString.assign(SNTimeString(now));
  ui->SNTimeStringLabeledEdit->setText(Q(AP_INIState.SNTimeString.str()));
  DebugPrint("%02d %02d %02d %02d %02d\n", now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
  DebugPrint("AP_INIState.SNTimeString = %s \n", AP_INIState.SNTimeString.c_str());

  UpdateDrawPanel();
}

void TMainForm::BuildDevicePanels() {
  QWidget* box = ui->StyleScrollBoxContents;
  QWidget* hm_page = ui->SettingPageControl->widget(kPageMainDetail);
  for (int s = 0; s < kSlotCount; ++s) {
    auto* panel = new TDevicePanel(s, box);
    panel->setObjectName(Name("DevicePanel", s));
    panel->setGeometry(4 + (s % 4) * (kPanelWidth + kPanelGap), 4 + (s / 4) * (kPanelHeight + kPanelGap), kPanelWidth,
                       kPanelHeight);
    connect(panel, &TDevicePanel::DoubleClicked, this, [this](int slot) { DevicePanelDblClick(slot); });

    // The status text, the gauge and the serial number keep their colours while a run disables
    // the panel. ApplyPanelLayout places the controls.
    auto* label = new QLabel(panel);
    label->setObjectName(Name("DeviceLabel", s));
    label->setGeometry(6, 4, 226, 20);
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    KeepTextColourWhenDisabled(label);

    auto* gauge = new TCGauge(panel);
    gauge->setObjectName(Name("DeviceCGauge", s));
    gauge->setGeometry(6, 28, 226, 18);
    KeepTextColourWhenDisabled(gauge);

    auto* sn = new TLabeledEdit(panel);
    sn->setObjectName(Name("SNLabeledEdit", s));
    sn->setGeometry(6, 50, 138, 44);
    sn->setReadOnly(true);
    KeepTextColourWhenDisabled(sn);
    KeepTextWhole(sn->edit());

    auto* number = new QLineEdit(panel);
    number->setObjectName(Name("DeviceSequenceEdit", s));
    number->setGeometry(148, 68, 26, 24);
    number->setMaxLength(2);
    number->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,2}"), number));
    number->setToolTip("Device number");

    auto* info = new QPushButton("?", panel);
    info->setObjectName(Name("DeviceInfoBitBtn", s));
    info->setGeometry(178, 68, 22, 24);
    info->setEnabled(false);

    auto* cft = new QPushButton("CFT", panel);
    cft->setObjectName(Name("CFTButton", s));
    cft->setGeometry(202, 68, 32, 24);
    cft->setEnabled(false);

    auto* hm_button = new QPushButton(hm_page);
    hm_button->setObjectName(Name("HM_DeviceButton", s));
    hm_button->setGeometry(6 + (s % 4) * 244, 170 + (s / 4) * 122, 238, 22);
    auto* hm_text = new QTextEdit(hm_page);
    hm_text->setObjectName(Name("HM_DeviceRichEdit", s));
    hm_text->setGeometry(6 + (s % 4) * 244, 194 + (s / 4) * 122, 238, 94);
    hm_text->setReadOnly(true);

    DevicePanel[s] = panel;
    DeviceLabel[s] = label;
    DeviceCGauge[s] = gauge;
    SNLabeledEdit[s] = sn;
    DeviceSequenceEdit[s] = number;
    DeviceInfoBitBtn[s] = info;
    CFTButton[s] = cft;
    HM_DeviceButton[s] = hm_button;
    HM_DeviceRichEdit[s] = hm_text;
  }

  // The sorting result controls, filled by the sorting result display: empty and disabled.
  QWidget* detail = ui->SettingPageControl->widget(6);
  QWidget* result = ui->SettingPageControl->widget(7);
  for (int s = 0; s < kSlotCount; ++s) {
    auto* panel = new QFrame(result);
    panel->setObjectName(Name("ResultPanel", s));
    panel->setGeometry(6 + (s % 4) * 244, 6 + (s / 4) * 80, 238, 74);
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setEnabled(false);
    ResultPanel[s] = panel;
    const QString index = QString("%1").arg(s, 2, 10, QChar('0'));
    auto* group = new QGroupBox(detail);
    group->setObjectName("EasyResult_GB_" + index);
    group->setGeometry(6 + (s % 4) * 244, 6 + (s / 4) * 108, 238, 104);
    group->setEnabled(false);
    auto* memo = new QTextEdit(group);
    memo->setObjectName("EasyResult_Memo_" + index);
    memo->setGeometry(4, 18, 230, 58);
    SetBackground(memo, kColorSilver);
    auto* details = new QPushButton("Detail", group);
    details->setObjectName("EasyResult_btn_" + index);
    details->setGeometry(4, 78, 80, 22);
  }
}

RunHost& TMainForm::StationRunHost() { return *station_host_; }

void TMainForm::BuildAutoPortMappingForm() {
  auto_port_mapping_form_ = new QDialog(this);
  auto_port_mapping_form_->setObjectName("AutoPortMappingForm");
  auto_port_mapping_form_->setWindowTitle("Auto Port Mapping");
  OnShow(auto_port_mapping_form_, [this](QObject* form) { GeneralFormShow(form); });
  auto_port_mapping_form_->setFixedSize(250, 150);
  auto_port_mapping_label_ = new QLabel(AutoMappingPrompt(0).c_str(), auto_port_mapping_form_);
  auto_port_mapping_label_->setObjectName("AutoPortMappingLabel");
  auto_port_mapping_label_->move(20, 40);
  QFont font = auto_port_mapping_label_->font();
  font.setPointSize(11);
  auto_port_mapping_label_->setFont(font);
  auto_port_mapping_label_->resize(220, 24);
  auto* close = new QPushButton("Close", auto_port_mapping_form_);
  close->setObjectName("AutoPortMappingCloseButton");
  close->setGeometry(95, 90, 60, 26);
  connect(close, &QPushButton::clicked, this, [this] { AutoPortMappingCloseButtonClick(this); });
}

void TMainForm::FormCreate() {
  DebugPrint("######### - FormCreate\n");
  QPointer<TMainForm> self(this);
  device_events_ = platform::CurrentDeviceEvents().Subscribe([self](const platform::DeviceEvent& event) {
    if (self.isNull()) return;
    QMetaObject::invokeMethod(
        self.data(), [self, event] {
          if (!self.isNull()) self->WMDeviceChange(event);
        },
        Qt::QueuedConnection);
  });
  // Every progress step of a worker reaches its gauge, also those quicker than the 10 ms refresh.
  // The step is posted as plain arguments, which Qt copies into its queue; a window gone by then
  // drops the posted call.
  SetRunStateSink([this](int slot) {
    if (slot < 0 || slot >= kSlotCount) return;
    const int percent = g_DevicePercent[slot];
    QMetaObject::invokeMethod(this, "ShowSlotProgress", Qt::QueuedConnection, Q_ARG(int, slot), Q_ARG(int, percent));
  });
  if (!AllocInstanceBuffers()) {
    qxui::MessageBox(this, "Not enough memory for the drives' work buffers.", "Error", qxui::Icon::Error);
    std::exit(1);
  }
  buffers_allocated_ = true;
}

void TMainForm::ShowSlotProgress(int slot, int percent) {
  DropStaleSlotViews();
  if (slot >= 0 && slot < kSlotCount && Running() && SlotSelected(slot)) DeviceCGauge[slot]->SetProgress(percent);
  // The rest of the slot's status (text, colour, serial) follows with the next refresh.
  WakeRefresh();
}

void TMainForm::FormDestroy() {
  DestroyAutoMP();
  station_state_.SetChangeListener(nullptr);
  poll_hold_.Release();
  automp_hold_.Release();
  device_events_.reset();
  scan_timer_->stop();
  JoinAllWorkers();
  Hooks().StartSortStatusTimer = nullptr;
  Hooks().GetDeviceSortResult = nullptr;
  SetRunStateSink(nullptr);
  DebugPrint("######### - FormDestroy\n");
  if (buffers_allocated_) FreeInstanceBuffers();
  buffers_allocated_ = false;
  if (!folder_refused_) SaveYield();
  delete station_host_;
  station_host_ = nullptr;
}

void TMainForm::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  emit WMMoving(frameGeometry().topLeft());
}

void TMainForm::ArmScanTimer(std::uint32_t system_ms) {
  scan_timer_->start(static_cast<int>(system_ms));
}

// ---------------------------------------------------------------------------------------------
// Panels.

void TMainForm::ShowYieldCount() {
  YieldLabeledEdit->setText(Q(YieldText(AP_INIState.NumberOfPass, AP_INIState.TotalTestCount)));
}

void TMainForm::UpdateElapsedTime() {
  const std::uint64_t now = platform::NowMs();
  const std::int64_t seconds = static_cast<std::int64_t>((now - run_start_ms_) / 1000);
  ElapsedTimeLabeledEdit->setText(Q(ElapsedTimeText(seconds)));
}

void TMainForm::RefreshDevicePanels() {
  DropStaleSlotViews();
  const bool hm = files_.EnHMUI == 1;
  const bool download = AP_INIState.TestItemFlags[kCodeDownload] != 0;
  for (int s = 0; s < kSlotCount; ++s) {
    const WORD port = g_DeviceToPortMap[s];
    if (!SlotSelected(s) || port >= kPortCount || PortDevInfo[port].dwDeviceReady == 0) continue;
    // Only what changed since the last refresh reaches the widgets: a slot whose status stands
    // still costs a few comparisons, no text conversion, no palette, no repaint.
    ShownPanel& shown = shown_panels_[s];
    std::string text = g_DeviceStatusText[s].Get();
    if (!shown.known || text != shown.text) {
      const QString label = Q(text);
      if (DeviceLabel[s]->text() != label) DeviceLabel[s]->setText(label);
      shown.text = std::move(text);
    }
    const std::uint32_t color = g_DevicePanelColor[s];
    if (!shown.known || color != shown.color) {
      SetBackground(DevicePanel[s], color);
      if (hm) SetBackground(HM_DeviceRichEdit[s], color);
      shown.color = color;
    }
    // The gauge also takes the workers' posted steps; a value it already shows leaves it alone.
    DeviceCGauge[s]->SetProgress(g_DevicePercent[s]);
    if (download) {
      std::string serial = g_DeviceSerialText[s].Get();
      if (!shown.known || serial != shown.serial) {
        const QString edit = Q(serial);
        if (SNLabeledEdit[s]->text() != edit) SNLabeledEdit[s]->setText(edit);
        shown.serial = std::move(serial);
      }
    }
    shown.known = true;
  }
}

void TMainForm::WakeRefresh() {
  if (refreshing_ && !refresh_timer_->isActive()) refresh_timer_->start();
}

void TMainForm::ForgetShownPanels() {
  shown_panels_.fill(ShownPanel{});
  WakeRefresh();
}

void TMainForm::UpdateDrawPanel(QObject*) {
  DebugPrint("######### - UpdateDrawPanel\n");
  // The modes of the idle drives are read first, on a thread of their own while the window runs
  // its event loop (a drive that stops answering fails each read after the transport's time-out);
  // a slot mapped to another port meanwhile is drawn without them.
  struct ModeRead {
    WORD port = kUnmappedSlot;
    BYTE mode = 0;
    bool ntfs = false;
  };
  std::array<ModeRead, kSlotCount> reads{};
  bool any_read = false;
  for (int s = 0; s < kSlotCount; ++s) {
    const WORD port = g_DeviceToPortMap[s];
    if (port == kUnmappedSlot || port >= kPortCount || !PanelNeedsMode(PortDevInfo[port])) continue;
    reads[s].port = port;
    any_read = true;
  }
  if (any_read) {
    const bool no_partition_check = AP_INIState.EnNoCheckPartition != 0;
    RunOffWindow(StationRunHost(), [&reads, no_partition_check] {
      for (ModeRead& read : reads) {
        if (read.port == kUnmappedSlot) continue;
        const BYTE port = static_cast<BYTE>(read.port);
        read.mode = VP_GetCurrentMode(port);
        read.ntfs = read.mode == kModeSystem && VP_FindNtfsPartition(port) != 0 && !no_partition_check;
      }
    });
  }
  platform::NamedLock lock(kMPAccessLock);
  ForgetShownPanels();  // the next refresh compares the slots with what this draws
  DropStaleSlotViews();
  const bool hm = files_.EnHMUI == 1;
  const PanelSettings settings = CurrentPanelSettings(hm);
  for (int s = 0; s < kSlotCount; ++s) {
    const WORD port = g_DeviceToPortMap[s];
    if (port == kUnmappedSlot || port >= kPortCount) {
      SetBackground(DevicePanel[s], clBtnFace);
      DeviceLabel[s]->setText(QString("Device %1").arg(s + 1));
      DeviceCGauge[s]->SetProgress(0);
      SNLabeledEdit[s]->setCaption("Port ##: SN");
      SNLabeledEdit[s]->setText("");
      DeviceInfoBitBtn[s]->setEnabled(false);
      CFTButton[s]->setEnabled(false);
      if (hm) {
        HM_DeviceRichEdit[s]->clear();
        SetBackground(HM_DeviceRichEdit[s], clScrollBar);
        HM_DeviceButton[s]->setText(QString("Device%1 Port#").arg(s + 1));
      }
      continue;
    }
    DebugPrint("######### - g_DeviceToPortMap[%d] is %d\n", s, port);
    PortDevInfoRecord& record = PortDevInfo[port];
    SNLabeledEdit[s]->setCaption(QString("Port %1: SN").arg(port));
    DeviceInfoBitBtn[s]->setEnabled(true);
    CFTButton[s]->setEnabled(true);
    if (hm) HM_DeviceButton[s]->setText(QString("Device%1 Port %2").arg(s + 1).arg(port));
    BYTE mode = kModeNotAsked;
    bool ntfs = false;
    if (PanelNeedsMode(record) && reads[s].port == port) {
      mode = reads[s].mode;
      ntfs = reads[s].ntfs;
    }
    const PanelLook look =
        PanelView(record, settings, mode, ntfs, g_PortPrepareFailure[port].load() != nullptr, PortHeldBy(port));
    if (look.sort_done) DebugPrint("STATUS_SORT_DONE \n");
    if (look.serial_text) SNLabeledEdit[s]->setText(Q(*look.serial_text));
    if (look.panel_color) SetBackground(DevicePanel[s], *look.panel_color);
    if (hm) {
      switch (look.hm) {
        case HmBox::kResult:
          HM_DeviceRichEdit[s]->clear();
          SetBackground(HM_DeviceRichEdit[s], kColorPass);
          Updater_HMUIResultInfo(static_cast<BYTE>(port), static_cast<BYTE>(s));
          break;
        case HmBox::kFail:
          SetBackground(HM_DeviceRichEdit[s], kColorFail);
          HM_DeviceRichEdit[s]->setPlainText(Q(look.status_text));
          break;
        case HmBox::kIdle:
          SetBackground(HM_DeviceRichEdit[s], kColorRunning);
          break;
        case HmBox::kKeep:
          break;
      }
    }
    if (!look.status_text.empty()) DeviceLabel[s]->setText(Q(look.status_text));
  }
  // Device-number edits.
  for (int s = 0; s < kSlotCount; ++s) {
    const WORD port = g_DeviceToPortMap[s];
    QLineEdit* edit = DeviceSequenceEdit[s];
    const bool mapped = port != kUnmappedSlot && port < kPortCount;
    if (g_EnCustomizePortMap != 0 && mapped) {
      if (PortDevInfo[port].dwDeviceReady == 0) continue;
      edit->setText(Q(DeviceNumberEditText(s, port)));
      edit->setEnabled(true);
      SetBackground(edit, clWindow);
    } else {
      edit->clear();
      edit->setEnabled(false);
      SetBackground(edit, clBtnFace);
    }
  }
}

void TMainForm::DevicePanelDblClick(int slot) {
  DebugPrint("######### - DevicePanelDblClick %d\n", slot);
  const WORD port = g_DeviceToPortMap[slot];
  if (port == kUnmappedSlot || port >= kPortCount) return;
  DebugPrint("######### - g_DeviceToPortMap[%d] is %d\n", slot, port);
  if (!ExecuteButton->isEnabled() || PortDevInfo[port].dwDeviceReady == 0) return;
  const std::uint64_t arrivals = PortArrivals(port);
  const std::uint64_t runs = PortRuns(port);
  const QString text = QString("Are you sure to execute selected MP flow with Device %1!\n").arg(slot + 1);
  const QString caption = QString("Device %1 - Execute Selected MP Flow\n").arg(slot + 1);
  if (qxui::MessageBox(this, S(text), S(caption), qxui::Icon::Question, qxui::Buttons::YesNo, qxui::IdNo) == qxui::IdNo)
    return;
  // The box ran the event loop: START may be off now (a device event, a discovery, another run)
  // or the slot may hold another drive than the one confirmed. Only the confirmed drive runs.
  // A discovery inside the box may have found another drive of the same kind there, and a run
  // inside it (the auto test that discovery armed) may have run the drive already: one run a
  // confirmation.
  const bool same_drive = g_DeviceToPortMap[slot] == port && PortDevInfo[port].dwDeviceReady != 0 &&
                          PortArrivals(port) == arrivals && !PortRemovedSinceDiscovery(port);
  if (!ExecuteButton->isEnabled() || !same_drive) {
    DebugPrint("######### - DevicePanelDblClick %d: START is off or the drive changed under the box; no run\n", slot);
    return;
  }
  if (PortRuns(port) != runs) {
    DebugPrint("######### - DevicePanelDblClick %d: the drive was run while the box was open; no run\n", slot);
    return;
  }
  g_SelectedDevice = static_cast<std::uint16_t>(1u << slot);
  ExecuteButtonClick(this);
  g_SelectedDevice = 0;
}

// ---------------------------------------------------------------------------------------------
// Discovery.

// The AutoMP station's linking: its discovery, nested in its cycle.
void TMainForm::EnumUSBDevice() {
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this] { EnumUSBDevice(); }, Qt::BlockingQueuedConnection);
    return;
  }
  automp_discovering_ = true;
  automp_discovery_stopped_ = false;
  DiscoverAs(station::Holder::kAutoMp);
  automp_discovering_ = false;
  automp_discovery_stopped_ = false;
}

void TMainForm::Discover() {
  event_while_busy_ = false;
  ::EnumUSBDevice(*station_host_);
}

void TMainForm::EndDiscovery(station::StationState::Hold& hold) {
  hold.Release();
  // What discovery found decides START, not the window given back; a device event that came
  // during this discovery (its barcode box) keeps START off until its own discovery.
  start_ready_ = discovery_start_ && !event_while_busy_;
  ApplyState();
}

bool TMainForm::DiscoverAs(station::Holder who) {
  station::StationState::Hold hold = station_state_.TryEnter(station::Activity::kDiscovering, who);
  if (!hold) {
    // Discovery comes again once the station is idle.
    DebugPrint("######### - Discovery waits: the station is %s\n", station::ActivityName(station_state_.Outer()));
    station_state_.RememberDeviceEvent(kRemovalRescanMs);
    return false;
  }
  Discover();
  EndDiscovery(hold);
  return true;
}

bool TMainForm::PollOnlyWaits() const {
  return poll_hold_ && poll_depth_ == 0 && station_state_.Current() == station::Activity::kPolling &&
         station_state_.Outer() == station::Activity::kPolling;
}

void TMainForm::EndSortPoll() {
  SortStatusTimer->stop();
  poll_hold_.Release();
}

void TMainForm::WMDeviceChange(const platform::DeviceEvent& event) {
  const bool waits = AutoMpWaitsForLink && AutoMpWaitsForLink();
  const bool arrival = event.kind == platform::DeviceEventKind::kArrival;
  // Waiting for drives that sort on their own gives way to the discovery a device event brings
  // (timer 129 hands the station from the poll to it and back); the drives still sorting are
  // polled on. The link the AutoMP station waits for is its own, busy or not; anything else while
  // busy is remembered and discovered once the station is idle again.
  const bool busy = !station_state_.Idle() && !(waits && arrival) && !PollOnlyWaits();
  // A drive taken out may be back, or another in its place, before a discovery sees the port
  // empty (a run or a barcode box holds it off, or the arrival's delay outlasts the removal's):
  // its port counts as emptied.
  if (!arrival) RememberRemoval(event.instance_id);
  const DeviceChangeAction action = OnDeviceChange(event.kind, busy, waits);
  if (!action.act) {
    const std::uint32_t delay = arrival ? kArrivalRescanMs : kRemovalRescanMs;
    DebugPrint("######### - Device event while %s: remembered\n", station::ActivityName(station_state_.Outer()));
    station_state_.RememberDeviceEvent(delay);
    // START stays off until the discovery that follows, as after any device event.
    start_ready_ = false;
    event_while_busy_ = true;
    ApplyState();
    return;
  }
  start_ready_ = false;
  ExecuteButton->setEnabled(false);
  scan_timer_->stop();
  if (action.link_arrived) {
    if (AutoMpLinkArrived) AutoMpLinkArrived();
    return;
  }
  ArmScanTimer(action.delay_ms);
}

void TMainForm::RefreshButtonClick(QObject*) {
  DebugPrint("######### - RefreshButtonClick\n");
  station::StationState::Hold hold = EnterOrRefuse(station::Activity::kDiscovering);
  if (!hold) return;
  for (int s = 0; s < kSlotCount; ++s) {
    const WORD port = g_DeviceToPortMap[s];
    if (port < kPortCount && PortDevInfo[port].dwDeviceReady != 0) DeviceCGauge[s]->SetProgress(0);
  }
  Discover();
  EndDiscovery(hold);
}

bool TMainForm::DeviceNumberEditEnabled(int slot) const {
  QLineEdit* edit = DeviceSequenceEdit[slot];
  return edit->isEnabledTo(edit->parentWidget());
}

void TMainForm::SequenceSpeedButtonClick(QObject*) {
  DebugPrint("######### - Execute Device Sequence Button\n");
  if (!station_state_.Idle()) {
    SequenceSpeedButton->setChecked(g_EnCustomizePortMap != 0);
    DebugPrint("######### - Execute Button is pressed\n");
    return;
  }
  if (g_EnCustomizePortMap != 0) {
    DebugPrint("######### - Disable Device Mapping!\n");
    g_EnCustomizePortMap = 0;
    for (QLineEdit* edit : DeviceSequenceEdit) {
      edit->clear();
      edit->setEnabled(false);
      SetBackground(edit, clBtnFace);
    }
    SavePortButton->setEnabled(false);
  } else {
    DebugPrint("######### - Enable Device Mapping!\n");
    g_EnCustomizePortMap = 1;
    for (int s = 0; s < kSlotCount; ++s) {
      const WORD port = g_DeviceToPortMap[s];
      if (port >= kPortCount || PortDevInfo[port].dwDeviceReady == 0) continue;
      const int number = CustomizedSlotNumberOf(port);
      DeviceSequenceEdit[s]->setText(number != 0 ? QString::number(number) : QString());
      DeviceSequenceEdit[s]->setEnabled(true);
      SetBackground(DeviceSequenceEdit[s], clWindow);
    }
    SavePortButton->setEnabled(true);
  }
  RefreshButtonClick(this);
  SequenceSpeedButton->setChecked(g_EnCustomizePortMap != 0);
}

void TMainForm::SavePortButtonClick(QObject*) {
  // The port records are cleared and the drives found again: never under a run or a scan.
  station::StationState::Hold hold = EnterOrRefuse(station::Activity::kDiscovering);
  if (!hold) return;
  DeviceNumberEdits edits;
  for (int s = 0; s < kSlotCount; ++s) {
    const WORD port = g_DeviceToPortMap[s];
    if (port < kPortCount && PortDevInfo[port].dwDeviceReady != 0) DeviceCGauge[s]->SetProgress(0);
    edits[s] = {DeviceNumberEditEnabled(s), S(DeviceSequenceEdit[s]->text())};
  }
  if (SaveCustomizedPortMap(edits, *station_host_)) {
    ClearPortRecords();
    DebugPrint("######### - RefreshButtonClick\n");
    Discover();
    EndDiscovery(hold);
  }
}

void TMainForm::AutoClick(QObject*) {
  DebugPrint("######### - AutoClick\n");
  // Not held: the mapping window waits for the arrivals that discovery maps.
  if (!EnterOrRefuse(station::Activity::kDiscovering)) return;
  const int answer = qxui::MessageBox(this,
                                      "Please notice the followings before execute Auto Port Mapping flow!\n"
                                      "1. Remove all devices\n"
                                      "2. Disable barcode input function\n"
                                      "\nClick Yes(Y) to execute Auto Mapping flow.",
                                      "Auto Port Mapping", qxui::Icon::Question, qxui::Buttons::YesNo, qxui::IdNo);
  if (answer == qxui::IdNo) return;
  BeginAutoPortMapping();
  SequenceSpeedButton->setChecked(true);
  qxui::ShowModal(auto_port_mapping_form_);
}

void TMainForm::ManualClick(QObject*) { SequenceSpeedButtonClick(this); }

void TMainForm::AutoPortMappingCloseButtonClick(QObject*) {
  EndAutoPortMapping();
  auto_port_mapping_label_->setText(Q(AutoMappingPrompt(0)));
  auto_port_mapping_form_->close();
}

// ---------------------------------------------------------------------------------------------
// The run.

bool TMainForm::CheckEmptyFields() {
  // Pages behind the current tab are hidden, so their edits do not count.
  for (TLabeledEdit* edit : findChildren<TLabeledEdit*>()) {
    const QString name = edit->objectName();
    if (name.contains("SNLabeledEdit") || name.contains("ElapsedTimeLabeledEdit")) continue;
    QWidget* parent = edit->parentWidget();
    QWidget* grandparent = parent != nullptr ? parent->parentWidget() : nullptr;
    if (parent == nullptr || parent->isHidden() || grandparent == nullptr || grandparent->isHidden()) continue;
    if (!edit->text().isEmpty()) continue;
    qxui::MessageBox(this, S(edit->caption()) + " is empty!", S(windowTitle()));
    return false;
  }
  // The capacity goes into the records only through "Set": an emptied edit, on whichever page is
  // in front, would leave the old capacity in use unseen.
  if (!station::ParseNumberIn(S(ui->IDEMACapacityLabeledEdit->text()), {0, 0x7FFFFFFF})) {
    qxui::MessageBox(this,
                     "Please enter a number for \"" + S(ui->IDEMACapacityLabeledEdit->caption()) +
                         "\" on the Device Setting page!",
                     S(windowTitle()));
    return false;
  }
  return true;
}

// START holds the station from its checks to the end of its run; the controls were disabled
// when the hold was taken, the refresh starts with the first worker (RunStarted).
void TMainForm::SetRunControls(bool running) {
  if (!running) {
    refreshing_ = false;
    refresh_timer_->stop();
    // The window is given back before the sorting poll of the drives left sorting begins.
    run_hold_.Release();
    return;
  }
  ui->SettingPageControl->setCurrentIndex(kPageMain);
}

void TMainForm::ExecuteButtonClick(QObject*) { StartRun(station::Holder::kWindow); }

bool TMainForm::StartRun(station::Holder who, std::function<void(bool ran)> then) {
  station::StationState::Hold hold = station_state_.TryEnter(station::Activity::kRunning, who);
  if (!hold) {
    const station::Activity busy = station_state_.Outer();
    DebugPrint("######### - START refused: the station is %s\n", station::ActivityName(busy));
    // The window's own START (its button reached anyway, a double-click, the auto test) says
    // what the station is busy with; the AutoMP station says it in its own memo.
    if (who == station::Holder::kWindow) qxui::MessageBox(this, station::BusyMessage(busy), S(windowTitle()));
    if (then) then(false);
    return false;
  }
  run_hold_ = std::move(hold);
  LockUntilIdle();
  const bool ran = ::ExecuteButtonClick(*station_host_, then);
  run_hold_.Release();
  // A last copy of the run status, then the records (the engine drew them already after a run).
  refreshing_ = false;
  refresh_timer_->stop();
  if (close_after_run_) {
    close_after_run_ = false;
    QTimer::singleShot(0, this, [this] { close(); });
  }
  return ran;
}

void TMainForm::StopSpeedButtonClick(QObject*) { ::StopSpeedButtonClick(*station_host_); }

void TMainForm::ResetYieldButtonClick(QObject*) {
  // The yield a run is counting is not cleared under it.
  const auto hold = EnterOrRefuse(station::Activity::kServiceCommand);
  if (!hold) return;
  ::ResetYieldButtonClick(*station_host_);
}

void TMainForm::closeEvent(QCloseEvent* event) {
  // Waiting for drives that sort on their own does not keep the window.
  if (poll_hold_ && poll_depth_ == 0 && station_state_.Outer() == station::Activity::kPolling) EndSortPoll();
  if (auto_mp_form_ != nullptr && (automp_hold_ || auto_mp_form_->Active())) {
    // The station window never stays behind with powered ports: it is stopped (its STOP button
    // may be out of sight) and closed, then this window closes. A run in progress is stopped;
    // the board is reset once it has ended.
    event->ignore();
    if (automp_closing_) return;
    const int answer = qxui::MessageBox(this, "The Auto MP station is running.\nStop it and close the window?",
                                        S(windowTitle()), qxui::Icon::Question, qxui::Buttons::YesNo,
                                        qxui::IdNo);
    // The box ran the event loop: whatever ended meanwhile, Yes stops and closes.
    if (answer != qxui::IdYes || automp_closing_ || auto_mp_form_ == nullptr) return;
    automp_closing_ = true;
    if (Running()) StopSpeedButtonClick(this);
    QPointer<TMainForm> self(this);
    auto_mp_form_->StopAndClose([self] {
      if (self.isNull()) return;
      self->automp_closing_ = false;
      QTimer::singleShot(0, self.data(), [self] {
        if (!self.isNull()) self->close();
      });
    });
    return;
  }
  if (station_state_.Idle()) {
    QMainWindow::closeEvent(event);
    return;
  }
  event->ignore();
  const station::Activity busy = station_state_.Outer();
  if (busy == station::Activity::kRunning || busy == station::Activity::kScanning) {
    // Stop first, then close: the window goes when the stopped run has ended.
    if (close_after_run_) return;
    const int answer = qxui::MessageBox(this, "The devices are still being tested.\nStop them and close the window?",
                                        S(windowTitle()), qxui::Icon::Question, qxui::Buttons::YesNo,
                                        qxui::IdNo);
    if (answer != qxui::IdYes) return;
    // The box ran the event loop: the run may have ended meanwhile.
    if (station_state_.Idle()) {
      QTimer::singleShot(0, this, [this] { close(); });
      return;
    }
    close_after_run_ = true;
    StopSpeedButtonClick(this);
    return;
  }
  qxui::MessageBox(this, station::BusyMessage(busy), S(windowTitle()));
}

void TMainForm::AutoTestTimerTimer(QObject*) {
  AutoTestTimer->stop();
  if (ExecuteButton->isEnabled() && gJMGlobal.bAutoTestReady != 0 && station_state_.Idle()) {
    DebugPrint("######### - Start to auto test\n");
    ExecuteButtonClick(this);
  }
  if (AP_INIState.SandiskBic4ChangeID != 0) {
    DebugPrint("######### - The second auto detect for Sandisk BIC4\n");
    AutoDetectButtonClick(AutoTestTimer);
    AP_INIState.AutoDetectForceLoadGDP = 0;
  }
}
