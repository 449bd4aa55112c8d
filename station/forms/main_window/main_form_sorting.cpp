// The sorting line on the main window: the status poll and its timer, Polling RDT, the result
// scan with its sixteen result boxes, and the die and error lists of a slot. The rules are in
// station/core (sort_scan); this file reads and writes the controls.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <utility>

#include "qxlib/base/instance.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/trace.h"
#include "station/core/run/run_state.h"
#include "station/core/sorting/sort_scan.h"
#include "station/forms/automp/auto_mp_form.h"
#include "station/forms/device_panel.h"
#include "station/forms/main_window/main_form.h"
#include "station/forms/sorting/sort_main_form.h"
#include "ui/dialogs.h"
#include "ui_main_form.h"

namespace {

constexpr int kPageMainDetail = 0;
constexpr int kPageDetailSortResult = 6;
constexpr int kPageSortResult = 7;

QString Q(const std::string& text) { return QString::fromStdString(text); }

QTreeWidget* MakeList(QWidget* parent, const char* name, const QStringList& columns, const QRect& geometry) {
  auto* list = new QTreeWidget(parent);
  list->setObjectName(name);
  list->setGeometry(geometry);
  list->setRootIsDecorated(false);
  list->setHeaderLabels(columns);
  list->header()->setDefaultSectionSize(44);
  // Each column as wide as its caption and its longest text (the list scrolls sideways).
  list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  return list;
}

void AddRow(QTreeWidget* list, const std::vector<std::string>& row) {
  QStringList texts;
  for (const auto& text : row) texts << Q(text);
  list->addTopLevelItem(new QTreeWidgetItem(texts));
}

// Clicks on the first result panel (a frame has no click signal of its own).
class PanelClick : public QObject {
 public:
  PanelClick(QObject* parent, std::function<void()> click) : QObject(parent), click_(std::move(click)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonRelease) click_();
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> click_;
};

}  // namespace

// The window as the status poll sees it.
class TMainForm::SortPoll : public SortPollHost {
 public:
  explicit SortPoll(TMainForm& form) : form_(form) {}
  // The window stays busy while drives sort: the poll holds the station until their verdicts.
  // A poll after an AutoMP cycle's run belongs to that cycle.
  void SetBusy(bool busy) override {
    if (!busy) {
      // A pass reads on after a verdict (the HM view's result pages of the judged drive): the
      // station stays held until the pass returns, so nothing else (a discovery, a run, the
      // AutoMP station's board) reaches its drives meanwhile.
      if (form_.poll_depth_ > 0) {
        form_.poll_release_due_ = true;
        return;
      }
      form_.poll_hold_.Release();
      return;
    }
    form_.poll_release_due_ = false;
    if (form_.poll_hold_) return;
    form_.LockUntilIdle();
    const station::Holder who =
        form_.automp_hold_ ? station::Holder::kAutoMp : station::Holder::kWindow;
    form_.poll_hold_ = form_.station_state_.TryEnter(station::Activity::kPolling, who);
  }
  // The hold goes with the timer when the poll under way ends.
  void EnableTimer(bool on) override {
    if (on && !form_.SortStatusTimer->isActive()) form_.SortStatusTimer->start();
    if (!on) form_.SortStatusTimer->stop();
  }
  void ShowSlot(int slot, const std::string& label, std::uint32_t colour) override {
    form_.DeviceLabel[slot]->setText(Q(label));
    SetBackground(form_.DevicePanel[slot], colour);
    if (form_.files_.EnHMUI == 1) SetBackground(form_.HM_DeviceRichEdit[slot], colour);
  }
  void ReportRdtState(int port, int code) override {
    if (form_.auto_mp_form_ != nullptr) form_.auto_mp_form_->Check_Dev_RDT_Rst(port, code);
  }
  bool HmViewOn() override { return form_.files_.EnHMUI == 1; }
  void ShowRdtSetting(const std::vector<std::string>& lines) override {
    form_.Main_RDTSettingMemo->clear();
    for (const auto& line : lines) form_.Main_RDTSettingMemo->appendPlainText(Q(line));
    form_.Main_RDTSettingMemo->moveCursor(QTextCursor::Start);
  }
  void ShowHmResult(int port, int slot) override {
    form_.Updater_HMUIResultInfo(static_cast<BYTE>(port), static_cast<BYTE>(slot));
  }
  void ShowMainDetailPage() override { form_.ui->SettingPageControl->setCurrentIndex(kPageMainDetail); }
  void PumpMessages() override { QApplication::processEvents(); }
  void RunDriveWork(const std::function<void()>& work) override { RunOffWindow(form_.StationRunHost(), work); }

 private:
  TMainForm& form_;
};

void TMainForm::BuildSortingLine() {
  QWidget* detail = ui->SettingPageControl->widget(kPageDetailSortResult);
  QWidget* result = ui->SettingPageControl->widget(kPageSortResult);
  ScanSortResult_btn = new QPushButton("Scan Device", detail);
  ScanSortResult_btn->setObjectName("ScanSortResult_btn");
  ScanSortResult_btn->setGeometry(880, 440, 100, 24);
  connect(ScanSortResult_btn, &QPushButton::clicked, this, [this] { ScanSortResult_btnClick(ScanSortResult_btn); });

  Main_BB_ListView = MakeList(result, "Main_BB_ListView",
                              {"No.", "CH", "BK", "Lun", "P0", "P1", "P2", "P3", "Total B.B.", "Factory Fail",
                               "Erase Fail", "Program Fail", "ECC Fail", "Pass/Fail"},
                              QRect(6, 330, 420, 240));
  Main_RDTBad_ListView = MakeList(result, "Main_RDTBad_ListView",
                                  {"No.", "CH", "BK", "Lun", "BLK Unit", "P0", "P1", "P2", "P3", "Page", "MaxECC",
                                   "EorType", "Action", "Time", "Loop", "R-Loop", "Thermal"},
                                  QRect(430, 330, 380, 240));
  Main_RDTSettingMemo = new QPlainTextEdit(result);
  Main_RDTSettingMemo->setObjectName("Main_RDTSettingMemo");
  Main_RDTSettingMemo->setGeometry(814, 330, 176, 240);
  Main_RDTSettingMemo->setReadOnly(true);
  ResultPanel[0]->installEventFilter(new PanelClick(ResultPanel[0], [this] { ResultPanel1Click(0); }));
  for (int s = 0; s < kSlotCount; ++s) {
    const QString index = QString("%1").arg(s, 2, 10, QChar('0'));
    if (auto* details = findChild<QPushButton*>("EasyResult_btn_" + index)) {
      connect(details, &QPushButton::clicked, this, [this, s] { EasyResult_btn_00Click(s); });
    }
  }

  connect(SortStatusTimer, &ClockTimer::timeout, this, [this] { SortStatusTimerTimer(SortStatusTimer); });
  Hooks().SORTStatusClick = [this] { SORTStatusClick(); };
  // A production worker with the HM view on reads the drive's sorting result for the view.
  Hooks().GetDeviceSortResult = [](BYTE port, BYTE slot) { return int{GetDeviceSortResult(port, slot)}; };
  if (auto* polling = findChild<QAction*>("PollingRDT")) {
    connect(polling, &QAction::triggered, this, [this] { PollingRDTClick(this); });
  }
  if (auto* mode = findChild<QComboBox*>("SortMode_CB")) {
    // The operator's choice only: the settings pages set the combo from the records too.
    connect(mode, &QComboBox::activated, this, [this, mode] { SortMode_CBChange(mode); });
  }
}

void TMainForm::SortMode_CBChange(QObject* sender) {
  auto* mode = qobject_cast<QComboBox*>(sender);
  if (mode == nullptr || mode->currentIndex() < 0) return;
  // The sorting mode decides the last test items of a SORT run: "Check RDT FW" (normal),
  // "Sort Connection Mode" (PCIe link) or neither (SPI). The pages are rebuilt from the records,
  // so what the operator typed on them goes into the records first; a page the records cannot
  // take refuses the change with its message, as START does, and the mode in use stays.
  const int chosen = mode->currentIndex();
  if (!UpdateUI2Struct()) {
    const QSignalBlocker quiet(mode);
    mode->setCurrentIndex(AP_RDT_Param.RunSortingMode);
    return;
  }
  AP_RDT_Param.RunSortingMode = static_cast<BYTE>(chosen);
  UpdateStruct2UI();
}

// The poll starts when a run leaves drives sorting (the station idle again, or the AutoMP
// cycle that ran them), then on each tick of its timer while it holds the station.
bool TMainForm::SortPollMayRun() const {
  return poll_hold_ || station_state_.CanEnter(station::Activity::kPolling,
                                               automp_hold_ ? station::Holder::kAutoMp : station::Holder::kWindow);
}

void TMainForm::SORTStatusClick(QObject*) {
  if (!SortPollMayRun()) {
    DebugPrint("######### - Sorting status poll waits: the station is %s\n",
               station::ActivityName(station_state_.Outer()));
    return;
  }
  SortPoll host(*this);
  ++poll_depth_;
  SortStatusPoll(host);
  --poll_depth_;
  EndSortPollPass();
}

void TMainForm::EndSortPollPass() {
  if (poll_depth_ != 0) return;
  // Busy with no timer left to end it (no drive answered), or its verdicts gave it back during
  // the pass: nothing more to wait for.
  if (std::exchange(poll_release_due_, false) || !SortStatusTimer->isActive()) {
    poll_hold_.Release();
    return;
  }
  // The poll waits for its next tick: a device event remembered while the pass read the drives
  // (a sorting drive pulled or swapped) goes to discovery now, which hands the station back to
  // the poll. Left for the station's idle moment, it would wait for verdicts that a drive no
  // longer there never gives, and the poll would read its port for good.
  if (!PollOnlyWaits()) return;
  if (const auto delay = station_state_.TakeRememberedEvents()) {
    DebugPrint("######### - Device events during the sorting poll: discovery in %u ms\n", *delay);
    ArmScanTimer(*delay);
  }
}

void TMainForm::SortStatusTimerTimer(QObject*) {
  // A tick while the station is busy with something else waits for the next one.
  if (!SortPollMayRun()) {
    DebugPrint("######### - SortStatusTimer tick skipped: the station is %s\n",
               station::ActivityName(station_state_.Outer()));
    return;
  }
  SortPoll host(*this);
  ++poll_depth_;
  SortStatusTick(host);
  --poll_depth_;
  EndSortPollPass();
}

void TMainForm::PollingRDTClick(QObject*) {
  station::StationState::Hold hold = EnterOrRefuse(station::Activity::kServiceCommand);
  if (!hold) return;
  SortPoll host(*this);
  if (!PollingRDT(host)) qxui::MessageBox(this, "No connected device!!", "");
}

void TMainForm::ScanSortResult_btnClick(QObject*) {
  DebugPrint("ScanSortResult Click !\n");
  // One scan at a time: a second one would clear the stores the first one's workers write.
  station::StationState::Hold hold = EnterOrRefuse(station::Activity::kScanning);
  if (!hold) return;
  Main_RDTSettingMemo->clear();
  if (g_nPortConnectedNum == 0) {
    qxui::MessageBox(this, "No connected device for scan sort result!!", "");
    return;
  }
  // The scan judges with the page's thresholds: an edit without a number stops it (the box names
  // the edit) instead of scanning with the old values.
  if (!UpdateUI2Struct()) return;
  for (int s = 0; s < kSlotCount; ++s) {
    const QString index = QString("%1").arg(s, 2, 10, QChar('0'));
    auto* group = findChild<QGroupBox*>("EasyResult_GB_" + index);
    auto* memo = findChild<QTextEdit*>("EasyResult_Memo_" + index);
    group->setEnabled(false);
    group->setTitle("");
    memo->clear();
    SetBackground(memo, kClSilver);
  }
  MultiGetSORTResult(StationRunHost());
  for (int s = 0; s < kSlotCount; ++s) {
    const WORD port = g_DeviceToPortMap[s];
    if (port == kUnmappedSlot || port >= kPortCount || PortDevInfo[port].dwDeviceReady == 0) continue;
    const QString index = QString("%1").arg(s, 2, 10, QChar('0'));
    auto* group = findChild<QGroupBox*>("EasyResult_GB_" + index);
    auto* memo = findChild<QTextEdit*>("EasyResult_Memo_" + index);
    const SortVerdictView v =
        SortVerdictDisplay(AP_RDT_Param.SortStatus[s], port, g_SortResults.m_aDevResultRead[s] != 0);
    if (v.finished) {
      ResultPanel[s]->setEnabled(v.panel_enabled);
      SetBackground(ResultPanel[s], v.panel_colour);
      group->setTitle(Q(v.caption));
      group->setEnabled(v.group_enabled);
      if (auto* details = findChild<QPushButton*>("EasyResult_btn_" + index)) details->setEnabled(v.detail_enabled);
    }
    SetBackground(memo, v.memo_colour);
    memo->clear();
    if (v.finished && !v.note.empty()) {
      memo->append(Q(v.note));
    } else if (v.finished && v.summary_lines) {
      for (const auto& line : SortSummaryLines(g_SortResults.m_aSortSummary[s])) memo->append(Q(line));
      memo->moveCursor(QTextCursor::Start);
    }
    if (files_.EnHMUI == 1) Updater_HMUIResultInfo(static_cast<BYTE>(port), static_cast<BYTE>(s));
  }
  // The settings the last drive's sort ran with.
  for (int s = kSlotCount - 1; s >= 0; --s) {
    const BYTE verdict = AP_RDT_Param.SortStatus[s];
    if (verdict == kSortStatusRunning || verdict == kSortVerdictNone || verdict == kSortVerdictCommandFail) continue;
    for (const auto& line : UpdaterRDTSetting(static_cast<BYTE>(s))) Main_RDTSettingMemo->appendPlainText(Q(line));
    Main_RDTSettingMemo->moveCursor(QTextCursor::Start);
    break;
  }
  hold.Release();
  if (close_after_run_) {
    close_after_run_ = false;
    QTimer::singleShot(0, this, [this] { close(); });
  }
}

void TMainForm::EasyResult_btn_00Click(int slot) {
  if (slot < 0 || slot >= kSlotCount) return;
  DebugPrint("Easy Result Click DeviceNum(%d)\n", slot);
  const WORD port = g_DeviceToPortMap[slot];
  if (port == kUnmappedSlot || port >= kPortCount || PortDevInfo[port].dwDeviceReady == 0) return;
  // The result window reads the stores a scan or a run writes.
  station::StationState::Hold hold = EnterOrRefuse(station::Activity::kServiceCommand);
  if (!hold) return;
  DebugPrint("PortChipConnect(Port%d)\n", port);
  sort_main_form_->m_ucPort = static_cast<BYTE>(port);
  sort_main_form_->m_sSerialNum = g_SortResults.m_aDevDieTestInfo[slot][0][0][0].SerialText();
  sort_main_form_->Execute();
}

void TMainForm::ResultPanel1Click(int slot) {
  if (!station_state_.Idle()) return;  // the lists are read while no scan writes them
  DropStaleSlotViews();
  listed_slot_ = slot;
  Main_BB_ListView->clear();
  for (const auto& row : SortDieRows(slot)) AddRow(Main_BB_ListView, row);
  Main_RDTBad_ListView->clear();
  for (const auto& row : SortErrorRows(slot)) AddRow(Main_RDTBad_ListView, row);
}

void TMainForm::Updater_HMUIResultInfo(BYTE, BYTE slot) {
  if (slot >= kSlotCount) return;
  DropStaleSlotViews();
  QTextEdit* view = HM_DeviceRichEdit[slot];
  view->clear();
  const HmResultView hm = HmResultInfo(g_DeviceSysBadCount[slot], g_SortResults.m_aSortSummary[slot]);
  if (hm.highlight) SetBackground(view, kClMenuHighlight);
  for (const auto& line : hm.lines) {
    QTextCharFormat format;
    if (line.red) {
      format.setForeground(QColor(Qt::red));
      format.setFontPointSize(10);
    }
    view->setCurrentCharFormat(format);
    view->append(Q(line.text));
  }
}

void TMainForm::DropStaleSlotViews() {
  for (int s = 0; s < kSlotCount; ++s) {
    const std::uint32_t generation = SlotViewGeneration(s);
    if (generation == drawn_view_generation_[s]) continue;
    drawn_view_generation_[s] = generation;
    // Another drive is in the slot (or its run began): what was drawn of the earlier one goes.
    // The panel starts over as an empty slot's; the next drawing or refresh paints the drive in it.
    if (DevicePanel[s] != nullptr) {
      SetBackground(DevicePanel[s], clBtnFace);
      DeviceLabel[s]->setText(QString("Device %1").arg(s + 1));
      DeviceCGauge[s]->SetProgress(0);
      SNLabeledEdit[s]->setText("");
    }
    shown_panels_[s] = ShownPanel{};
    if (HM_DeviceRichEdit[s] != nullptr) HM_DeviceRichEdit[s]->clear();
    if (ResultPanel[s] != nullptr) {
      ResultPanel[s]->setEnabled(false);
      SetBackground(ResultPanel[s], kClSilver);
    }
    const QString index = QString("%1").arg(s, 2, 10, QChar('0'));
    if (auto* group = findChild<QGroupBox*>("EasyResult_GB_" + index)) {
      group->setEnabled(false);
      group->setTitle("");
    }
    if (auto* memo = findChild<QTextEdit*>("EasyResult_Memo_" + index)) {
      memo->clear();
      SetBackground(memo, kClSilver);
    }
    if (listed_slot_ == s) {
      listed_slot_ = -1;
      if (Main_BB_ListView != nullptr) Main_BB_ListView->clear();
      if (Main_RDTBad_ListView != nullptr) Main_RDTBad_ListView->clear();
    }
  }
}
