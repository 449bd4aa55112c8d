#include "utility/forms/main_form.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <array>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "platform/device.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"
#include "qxlib/proc/mode_control.h"
#include "platform/thread_control.h"
#include "qxlib/proc/sys_reads.h"
#include "ui/dialogs.h"
#include "utility/core/device_buffers.h"
#include "utility/core/device_info.h"
#include "utility/forms/my_thread.h"

namespace {

constexpr char kVersion[] = "0.02";
constexpr std::size_t kPageBytes = 262'144;

QFont Arial(int pixel_height) {
  QFont font("Arial");
  font.setPixelSize(pixel_height);
  return font;
}

QFont Courier() {
  QFont font("Courier New");
  font.setStyleHint(QFont::Monospace);
  font.setPixelSize(12);
  return font;
}

QColor VclColor(std::uint32_t color) { return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF); }

QString Latin1(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// A memo shows a written "\r\n" as one line break.
QString MemoDisplay(QString text) {
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return text;
}

QPlainTextEdit* Memo(const QString& name, QWidget* parent, bool read_only, bool courier, bool wrap) {
  auto* memo = new QPlainTextEdit(parent);
  memo->setObjectName(name);
  memo->setReadOnly(read_only);
  if (courier) memo->setFont(Courier());
  memo->setLineWrapMode(wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
  return memo;
}

QGroupBox* Group(const QString& name, const QString& caption, QWidget* parent, QWidget* content) {
  auto* box = new QGroupBox(caption, parent);
  box->setObjectName(name);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(4, 4, 4, 4);
  content->setParent(box);
  layout->addWidget(content);
  return box;
}

QTableWidget* Grid(const QString& name, int columns, int rows) {
  auto* grid = new QTableWidget(rows, columns);
  grid->setObjectName(name);
  grid->verticalHeader()->setVisible(false);
  grid->horizontalHeader()->setVisible(false);
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid->verticalHeader()->setDefaultSectionSize(18);
  return grid;
}

}  // namespace

TCGauge::TCGauge(QWidget* parent) : QProgressBar(parent) {
  setRange(0, 100);
  setValue(0);
  setTextVisible(true);
  SetForeColor(kGaugeYellow);
}

void TCGauge::SetProgress(int percent) { setValue(std::clamp(percent, 0, 100)); }

void TCGauge::SetForeColor(std::uint32_t color) {
  fore_color_ = color;
  QPalette palette = this->palette();
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::Highlight, VclColor(color));
    palette.setColor(group, QPalette::HighlightedText, Qt::black);
  }
  setPalette(palette);
}

TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent), paths_(std::make_unique<ellisk::DevicePathStore>()) {
  setObjectName("MainForm");
  setFont(Arial(11));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);

  File = menuBar()->addMenu("File");
  File->setObjectName("File");
  ScanDisk1 = File->addAction("ScanDisk");
  ScanDisk1->setObjectName("ScanDisk1");
  Save1 = File->addAction("Save Log");
  Save1->setObjectName("Save1");
  connect(ScanDisk1, &QAction::triggered, this, [this] { ScanDisk1Click(); });
  connect(Save1, &QAction::triggered, this, [this] { Save1Click(); });

  auto* client = new QWidget(this);
  setCentralWidget(client);
  auto* outer = new QVBoxLayout(client);
  outer->setContentsMargins(4, 4, 4, 4);

  TopPanel = new QWidget(client);
  TopPanel->setObjectName("TopPanel");
  auto* top = new QVBoxLayout(TopPanel);
  top->setContentsMargins(0, 0, 0, 0);
  DeviceListView = new QTreeWidget(TopPanel);
  DeviceListView->setObjectName("DeviceListView");
  DeviceListView->setRootIsDecorated(false);
  DeviceListView->setSelectionBehavior(QAbstractItemView::SelectRows);
  DeviceListView->setSelectionMode(QAbstractItemView::SingleSelection);
  DeviceListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  DeviceListView->setHeaderLabels({"PhyN", "Model Name", "Serial Number", "FW Revision", "Capacity(GB)", "Interface"});
  const int widths[] = {40, 220, 150, 100, 100, 100};
  for (int c = 0; c < 6; ++c) DeviceListView->setColumnWidth(c, widths[c]);
  DeviceListView->setFixedHeight(130);
  top->addWidget(DeviceListView);
  outer->addWidget(TopPanel);
  connect(DeviceListView, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current, QTreeWidgetItem*) {
    if (current == nullptr) return;
    // A click makes the row current before it selects it; the row is chosen before its refresh
    // starts, so a box the refresh shows stands over the row it is about.
    DeviceListView->selectionModel()->select(DeviceListView->indexFromItem(current),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    DeviceListViewSelectItem(DeviceListView->indexOfTopLevelItem(current), true);
  });

  BottomPanel = new QWidget(client);
  BottomPanel->setObjectName("BottomPanel");
  auto* bottom = new QVBoxLayout(BottomPanel);
  bottom->setContentsMargins(0, 0, 0, 0);
  PageControl1 = new QTabWidget(BottomPanel);
  PageControl1->setObjectName("PageControl1");
  bottom->addWidget(PageControl1);
  outer->addWidget(BottomPanel, 1);

  auto sheet = [this](const char* name, const char* caption) {
    auto* tab = new QWidget(PageControl1);
    tab->setObjectName(name);
    PageControl1->addTab(tab, caption);
    return tab;
  };
  TabSheet1 = sheet("TabSheet1", "SSD Info");
  TabSheet2 = sheet("TabSheet2", "Erase Count");
  TabSheet3 = sheet("TabSheet3", "Bad Block Info");
  TabSheet4 = sheet("TabSheet4", "SMART Info");
  TabSheet5 = sheet("TabSheet5", "Device Info");
  TabSheet6 = sheet("TabSheet6", "UART Log");

  // SSD Info: setting and flash memos side by side, the firmware memo below.
  SSDSettingMemo = Memo("SSDSettingMemo", nullptr, true, false, true);
  SSDSettingMemo->setPlainText(
      "Channel number:\nTotal bank:\nCapacity:\nLDPC mode:\nIO drive current:\nDefect block percentage:\n"
      "Reserved block percentage:\nChannel map:\nBank map:\nFW version:\nSupport:\nCustomer ID:");
  SSDSettingGroupBox = Group("SSDSettingGroupBox", "SSD Setting", TabSheet1, SSDSettingMemo);
  FlashInfoMemo = Memo("FlashInfoMemo", nullptr, true, false, true);
  FlashInfoMemo->setPlainText(
      "Flash model:\nFlash type:\nBlocks/CE:\nBlocks/Flash:\nPages/Block:\nPage size:\nExtend blocks:\nPlane:\nCE:\n"
      "Die/CE:");
  FlashInfoGroupBox = Group("FlashInfoGroupBox", "Flash Info", TabSheet1, FlashInfoMemo);
  FwInfoMemo = Memo("FwInfoMemo", nullptr, true, false, false);
  FwInfoMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  FwInfoGroupBox = Group("FwInfoGroupBox", "FW Info", TabSheet1, FwInfoMemo);
  auto* ssd = new QVBoxLayout(TabSheet1);
  auto* ssd_top = new QHBoxLayout;
  ssd_top->addWidget(SSDSettingGroupBox);
  ssd_top->addWidget(FlashInfoGroupBox);
  ssd->addLayout(ssd_top, 3);
  ssd->addWidget(FwInfoGroupBox, 2);

  EraseCountMemo = Memo("EraseCountMemo", nullptr, false, true, false);
  EraseCountListGroupBox = Group("EraseCountListGroupBox", "Erase Count List(BlockU)", TabSheet2, EraseCountMemo);
  (new QVBoxLayout(TabSheet2))->addWidget(EraseCountListGroupBox);

  BadBlockSummaryMemo = Memo("BadBlockSummaryMemo", nullptr, false, true, false);
  BadBlockSummaryGroupBox = Group("BadBlockSummaryGroupBox", "Bad Block Summary", TabSheet3, BadBlockSummaryMemo);
  DetailedBadBlockInfoMemo = Memo("DetailedBadBlockInfoMemo", nullptr, false, true, false);
  DetailedBadBlockInfoGroupBox =
      Group("DetailedBadBlockInfoGroupBox", "Detailed Bad Block Info", TabSheet3, DetailedBadBlockInfoMemo);
  auto* bad = new QVBoxLayout(TabSheet3);
  bad->addWidget(BadBlockSummaryGroupBox, 1);
  bad->addWidget(DetailedBadBlockInfoGroupBox, 1);

  StandardSmartInfoStringGrid = Grid("StandardSmartInfoStringGrid", 3, 25);
  SmartInfoGroupbox = Group("SmartInfoGroupbox", "SMART / Health Information", TabSheet4, StandardSmartInfoStringGrid);
  SmartStringGrid = Grid("SmartStringGrid", 5, 18);
  VendorSMARTInfo = Group("VendorSMARTInfo", "Vendor SMART Info", TabSheet4, SmartStringGrid);
  VendorSMARTInfo->setVisible(false);
  auto* smart = new QHBoxLayout(TabSheet4);
  smart->addWidget(SmartInfoGroupbox, 1);
  smart->addWidget(VendorSMARTInfo, 1);

  DeviceInfoMemo = Memo("DeviceInfoMemo", nullptr, false, false, false);
  DeviceInfoGroupBox = Group("DeviceInfoGroupBox", "", TabSheet5, DeviceInfoMemo);
  (new QVBoxLayout(TabSheet5))->addWidget(DeviceInfoGroupBox);

  UartLogMemo = Memo("UartLogMemo", nullptr, true, false, false);
  UARTLogGroupBox = Group("UARTLogGroupBox", "UART Log", TabSheet6, UartLogMemo);
  (new QVBoxLayout(TabSheet6))->addWidget(UARTLogGroupBox);

  auto* buttons = new QHBoxLayout;
  CGauge1 = new TCGauge(client);
  CGauge1->setObjectName("CGauge1");
  CGauge1->setFixedSize(282, 30);
  CGauge1->setVisible(false);
  buttons->addWidget(CGauge1);
  buttons->addStretch(1);
  Button2 = new QPushButton("ScanDisk", client);
  Button2->setObjectName("Button2");
  Button3 = new QPushButton("Save", client);
  Button3->setObjectName("Button3");
  for (QPushButton* button : {Button2, Button3}) {
    button->setFont(Arial(13));
    button->setFixedSize(100, 30);
    buttons->addWidget(button);
  }
  outer->addLayout(buttons);
  connect(Button2, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(Button3, &QPushButton::clicked, this, [this] { SaveUartLogButtonClick(); });

  resize(900, 660 - 30);
  setFixedSize(900, 660 - 30);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    move((area.width() - 900) / 2, (area.height() - 660) / 2);
  }
  const QString caption = QStringLiteral("QX Tamrik Test Utility Tool V%1").arg(kVersion);
  setWindowTitle(caption);
  QApplication::setApplicationDisplayName(QString());
  QCoreApplication::setApplicationName(caption);
  ellisk::AllocDeviceBuffers();
}

TMainForm::~TMainForm() {
  save_run_ = SaveRun{};  // no message while the window goes
  FreeWorkers();
  ellisk::FreeDeviceBuffers();
}

void TMainForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (shown_) return;
  shown_ = true;
  // The window is shown first; the drives are listed once it is on the screen (the listing
  // waits after every directly attached drive, running the message loop meanwhile).
  busy_.Enter(ellisk::Activity::kListing);
  UpdateCommands();
  QTimer::singleShot(0, this, [this] {
    FormShow();
    busy_.Leave(ellisk::Activity::kListing);
    UpdateCommands();
    RunRememberedSelection();
  });
}

void TMainForm::FormShow() {
  ellisk::g_SaveMode = 0;
  GetQXDevice();
  VendorSMARTInfo->setVisible(true);
}

void TMainForm::GetQXDevice() { ListDrives(); }

void TMainForm::ListDrives() {
  // The listing's waits pump this thread's messages (the window repaints and answers; its
  // commands are refused meanwhile by the busy state).
  const bool had_pump = platform::HasThreadPumpHook();
  if (!had_pump) platform::SetThreadPumpHook([] { QCoreApplication::processEvents(); });
  const std::vector<ellisk::DeviceListRow> rows = ellisk::GetQXDevice(*paths_, listing_wait_ms_);
  if (!had_pump) platform::SetThreadPumpHook({});
  const QSignalBlocker block(DeviceListView);
  DeviceListView->clear();
  for (const ellisk::DeviceListRow& row : rows) {
    auto* item = new QTreeWidgetItem(DeviceListView);
    const std::string cells[] = {row.disk_number, row.model,    row.serial,
                                 row.firmware,    row.capacity, row.interface_text};
    for (int c = 0; c < 6; ++c) item->setText(c, Latin1(cells[c]));
  }
  DeviceListView->setCurrentItem(nullptr);
  busy_.RememberSelection(-1);  // a row chosen in the old list names nothing now
  // A rebuilt list may put another drive at an index: it starts without the old drive's marks.
  for (int k = 0; k < ellisk::kMaxDrives; ++k) {
    if (WORD* map = ellisk::DriveBuffers(k).pBadBlockMap.get()) ellisk::ClearBadBlockMap(map);
  }
}

void TMainForm::UpdateCommands() {
  const bool idle = busy_.Idle();
  for (QPushButton* button : {Button2, Button3}) button->setEnabled(idle);
  for (QAction* action : {ScanDisk1, Save1}) action->setEnabled(idle);
  // A selection during a refresh waits for it; during a Save, a scan or the listing the list
  // itself is not there to choose from.
  DeviceListView->setEnabled(idle || busy_.Current() == ellisk::Activity::kRefreshing);
}

void TMainForm::RunRememberedSelection() {
  const std::optional<int> row = busy_.TakeSelection();
  if (row && *row >= 0) DeviceListViewSelectItem(*row, true);
}

void TMainForm::FreeWorkers() {
  for (std::size_t k = 0; k < m_aThreads.size(); ++k) {
    if (!m_aThreads[k]) continue;
    refresh_of_[k] = 0;  // whatever it still had on its way is dropped
    m_aThreads[k].reset();
  }
}

void TMainForm::DeviceListViewSelectItem(int row, bool selected) {
  if (!busy_.Enter(ellisk::Activity::kRefreshing)) {
    // Made while the window is busy: it runs once the window is idle again.
    busy_.RememberSelection(row);
    return;
  }
  UpdateCommands();
  FreeWorkers();
  CGauge1->SetProgress(0);
  CGauge1->SetForeColor(kGaugeYellow);
  ellisk::g_bInstance = static_cast<BYTE>(row);
  DebugPrint("######### - g_bInstance is %d\n", row);
  {
    // The drive is held for its refresh: opened once, kept exclusively.
    const bool shown = selected && row >= 0 && row < ellisk::g_DeviceCount;
    std::optional<platform::DriveHold> hold;
    if (shown && AP_Instance[row].pDevicePath != nullptr) hold.emplace(AP_Instance[row].pDevicePath);
    UpdateInfo(shown, {});
  }
  busy_.Leave(ellisk::Activity::kRefreshing);
  UpdateCommands();
  if (const std::optional<int> next = busy_.TakeSelection(); next && *next >= 0 && *next != row) {
    DeviceListViewSelectItem(*next, true);
  }
}

void TMainForm::Button1Click() {
  if (!busy_.Enter(ellisk::Activity::kScanning)) return;
  UpdateCommands();
  // The drive chosen before the scan stays chosen when the new list holds it (by its serial,
  // wherever it is listed now).
  std::optional<std::array<char, 20>> chosen;
  const int row = DeviceListView->indexOfTopLevelItem(DeviceListView->currentItem());
  if (row >= 0 && row < ellisk::g_DeviceCount) {
    chosen.emplace();
    std::memcpy(chosen->data(), ellisk::g_DeviceListInfo[row].sSerialNum, chosen->size());
  }
  FreeWorkers();
  ClearPages();
  ellisk::ReenumerateDevices();
  qxui::MessageBox(this, "Device scan is finished", windowTitle().toStdString());
  FormShow();
  busy_.Leave(ellisk::Activity::kScanning);
  UpdateCommands();
  if (!chosen) return;
  for (int k = 0; k < ellisk::g_DeviceCount && k < DeviceListView->topLevelItemCount(); ++k) {
    if (std::memcmp(ellisk::g_DeviceListInfo[k].sSerialNum, chosen->data(), chosen->size()) != 0) continue;
    DeviceListView->setCurrentItem(DeviceListView->topLevelItem(k));  // refreshes the drive's pages
    break;
  }
}

void TMainForm::ClearPages() {
  for (QPlainTextEdit* memo : findChildren<QPlainTextEdit*>()) memo->clear();
  for (QTableWidget* grid : findChildren<QTableWidget*>()) grid->clearContents();
}

void TMainForm::ProcessMessages() { QCoreApplication::processEvents(); }

void TMainForm::Step(const ellisk::DriveContext& context, int step) {
  CGauge1->SetProgress(CGauge1->Progress() + ellisk::GaugeStep(step, context.save_mode, context.device_count));
}

bool TMainForm::GetSSDInfo(BYTE k, BYTE* page) { return ellisk::ReadInfoPage(k, page, kPageBytes); }

void TMainForm::NotRead(const ellisk::DriveContext& context, const std::string& reason) {
  if (!context.save_mode) {
    CGauge1->setVisible(false);  // the refresh has ended here
    qxui::MessageBox(this, reason, windowTitle().toStdString());
    return;
  }
  // A Save run goes on to the next drive; its end message says which drive was not read.
  ellisk::RecordUnreadDrive(context, reason);
  if (save_run_.active && !save_run_.drives.empty()) save_run_.drives.back().not_read = reason;
}

void TMainForm::UpdateInfo(bool selected, const std::string& save_folder) {
  if (!selected) return;
  const BYTE k = ellisk::g_bInstance;
  const quint64 refresh = next_refresh_++;
  shown_refresh_ = refresh;  // the pages show this drive from now on
  CGauge1->setVisible(true);
  ellisk::g_SystemInfoPath.clear();
  ellisk::g_UartLogPath.clear();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const bool save = ellisk::g_SaveMode == 1;
  PageControl1->setCurrentIndex(0);
  ClearPages();
  ellisk::ClearDriveBuffers(k);
  // Only the drive listed at this position is read: another drive answering at its path (a
  // bridge plugged in again often gets the same node) is neither shown nor saved under the
  // listed drive's name, and no report folder is made for it.
  std::array<BYTE, kIdentifyBytes> identify{};
  const ellisk::ListedDrive listed = ellisk::CheckListedDrive(k, identify.data());
  if (listed != ellisk::ListedDrive::kSame) {
    ellisk::DriveContext unread;
    unread.drive = k;
    unread.save_mode = save;
    unread.device_count = ellisk::g_DeviceCount;
    const std::string reason = listed == ellisk::ListedDrive::kChanged ? ellisk::kDriveChangedText
                                                                       : ellisk::kDriveSilentText;
    if (save_run_.active) save_run_.drives.push_back({unread, reason, {}});
    if (!save) {
      CGauge1->setVisible(false);
      qxui::MessageBox(this, reason, windowTitle().toStdString());
    }
    return;
  }
  const ellisk::DriveContext context = ellisk::MakeDriveContext(k, save, ellisk::g_DeviceCount, save_folder, local);
  ellisk::g_SystemInfoPath = context.system_info_path;
  ellisk::g_UartLogPath = context.uart_log_path;
  if (save_run_.active) save_run_.drives.push_back({context, {}, {}});
  Step(context, 10);

  if (VP_IsLoaderMode(k)) {
    NotRead(context, "FAIL!!! The SSD doesn't run on system mode now.");
    return;
  }
  Step(context, 10);
  const std::vector<std::string> lines = ellisk::DeviceInfoLines(identify.data());
  for (const std::string& line : lines) DeviceInfoMemo->appendPlainText(Latin1(line));
  DeviceInfoMemo->moveCursor(QTextCursor::Start);
  context.Section("Device Info", ellisk::MemoText(lines));
  ProcessMessages();

  std::vector<BYTE> page(kPageBytes);
  const bool info_read = GetSSDInfo(k, page.data());
  std::vector<BYTE> work(kPageBytes);
  ShowSMARTInfo(context, work.data());
  ProcessMessages();
  if (!info_read) {
    NotRead(context, "FAIL!!! Can't find code block.");
    return;
  }
  Step(context, 10);
  ProcessMessages();
  ShowSSDInfo(context, page.data());
  Step(context, 10);
  ProcessMessages();
  ShowEraseCount(context, page.data());
  Step(context, 10);
  ProcessMessages();
  std::fill(page.begin(), page.end(), BYTE{0});
  ShowFWParamInfo(context, page.data());
  Step(context, 10);
  ProcessMessages();
  // The pages were read from whatever answered at the listed path: a drive swapped in meanwhile
  // is neither shown nor saved under the listed drive's name.
  if (ellisk::CheckListedDrive(k, identify.data()) == ellisk::ListedDrive::kChanged) {
    DriveChanged(k, true);
    return;
  }

  DebugPrint("Create Thread start\n");
  for (QPlainTextEdit* memo : {UartLogMemo, BadBlockSummaryMemo, DetailedBadBlockInfoMemo}) {
    memo->setPlainText("Loading......");
  }
  StartWorker(context, refresh);
  ProcessMessages();
}

void TMainForm::StartWorker(const ellisk::DriveContext& context, quint64 refresh) {
  const int k = context.drive;
  refresh_of_[static_cast<std::size_t>(k)] = refresh;
  auto worker = std::make_unique<TMyThread>(context, BadBlockStepFor(context), refresh);
  TMyThread* raw = worker.get();
  const bool save = context.save_mode;
  const int count = context.device_count;
  auto step = [this, save, count](int amount) {
    CGauge1->SetProgress(CGauge1->Progress() + ellisk::GaugeStep(amount, save, count));
  };
  // Every worker steps the gauge; only the worker of the drive the pages show writes to them.
  auto shown = [this](quint64 tag) { return tag == shown_refresh_; };
  connect(raw, &TMyThread::ShowBadBlockSummary, this, [this, k, step, shown](quint64 tag, QString text) {
    if (!Current(k, tag)) return;
    if (shown(tag)) BadBlockSummaryMemo->setPlainText(MemoDisplay(text));
    step(10);
  }, Qt::QueuedConnection);
  connect(raw, &TMyThread::ShowDetailedBadBlockInfo, this, [this, k, step, shown](quint64 tag, QString text) {
    if (!Current(k, tag)) return;
    if (shown(tag)) DetailedBadBlockInfoMemo->setPlainText(MemoDisplay(text));
    step(10);
  }, Qt::QueuedConnection);
  connect(raw, &TMyThread::ShowUartLog, this, [this, k, step, shown](quint64 tag, QString text) {
    if (!Current(k, tag)) return;
    if (shown(tag)) UartLogMemo->setPlainText(MemoDisplay(text));
    step(20);
    CGauge1->SetForeColor(kGaugeLime);
    if (CGauge1->Progress() == 100) CGauge1->setVisible(false);
  }, Qt::QueuedConnection);
  connect(raw, &TMyThread::ShowMessage, this, [this, k, save](quint64 tag, QString text) {
    if (!Current(k, tag)) return;
    if (save && save_run_.active) {
      // A Save run is not stopped by a box: the message goes into its end message.
      for (SaveDrive& drive : save_run_.drives) {
        if (drive.context.drive == k) drive.notes.push_back(text.toStdString());
      }
      return;
    }
    qxui::MessageBox(this, text.toStdString(), windowTitle().toStdString());
  }, Qt::QueuedConnection);
  connect(raw, &TMyThread::DriveChanged, this, [this, k, shown](quint64 tag, QString) {
    if (Current(k, tag)) DriveChanged(k, shown(tag));
  }, Qt::QueuedConnection);
  connect(raw, &QThread::finished, this, [this, k, refresh] { WorkerFinished(k, refresh); }, Qt::QueuedConnection);
  if (save && save_run_.active) ++save_run_.workers_running;
  m_aThreads[static_cast<std::size_t>(k)] = std::move(worker);
  raw->start();
}

void TMainForm::DriveChanged(int drive, bool shown) {
  if (shown) {
    ClearPages();
    CGauge1->setVisible(false);
  }
  if (save_run_.active) {
    // The drive's folder was made for the listed drive: it goes with what was written into it.
    for (SaveDrive& saved : save_run_.drives) {
      if (saved.context.drive != drive) continue;
      ellisk::DiscardReport(saved.context);
      saved.not_read = ellisk::kDriveChangedText;
      saved.notes.clear();
    }
    return;
  }
  qxui::MessageBox(this, ellisk::kDriveChangedText, windowTitle().toStdString());
}

bool TMainForm::Current(int drive, quint64 refresh) const {
  return refresh != 0 && refresh_of_[static_cast<std::size_t>(drive)] == refresh;
}

void TMainForm::WorkerFinished(int drive, quint64 refresh) {
  if (!Current(drive, refresh) || !save_run_.active) return;
  if (save_run_.workers_running > 0) --save_run_.workers_running;
  if (save_run_.waiting_for == drive) {
    save_run_.waiting_for = -1;
    SaveNext();
    return;
  }
  if (save_run_.loop_done && save_run_.workers_running == 0) EndSave();
}

void TMainForm::SaveUartLogButtonClick() {
  if (!busy_.Enter(ellisk::Activity::kSaving)) return;
  UpdateCommands();
  FreeWorkers();
  CGauge1->SetProgress(0);
  CGauge1->SetForeColor(kGaugeYellow);
  DebugPrint("count = %d\n", ellisk::g_DeviceCount);
  std::optional<std::string> folder;
  // The chooser opens in the current folder.
  if (ellisk::g_DeviceCount > 0) folder = qxui::ChooseFolder(this, "Please Select Save Path", QDir::currentPath().toStdString());
  if (!folder) {
    busy_.Leave(ellisk::Activity::kSaving);
    UpdateCommands();
    return;
  }
  save_run_ = SaveRun{};
  save_run_.active = true;
  save_run_.folder = *folder;
  SaveNext();
}

void TMainForm::SaveNext() {
  while (save_run_.active && save_run_.next < ellisk::g_DeviceCount) {
    const int p = save_run_.next;
    const std::size_t before = static_cast<std::size_t>(p - 1);
    if (p > 0 && ellisk::g_DeviceListInfo[p].dwInterfaceType == ellisk::kInterfaceUsb && m_aThreads[before] &&
        !m_aThreads[before]->isFinished()) {
      // A bridged drive waits for the worker of the drive before it; the window stays live and
      // the run goes on when that worker has ended.
      save_run_.waiting_for = p - 1;
      return;
    }
    ++save_run_.next;
    ellisk::g_SaveMode = 1;
    ellisk::g_bInstance = static_cast<BYTE>(p);
    DebugPrint("######### - g_bInstance is %d\n", p);
    // Held for its reads, as for a refresh.
    std::optional<platform::DriveHold> hold;
    if (AP_Instance[p].pDevicePath != nullptr) hold.emplace(AP_Instance[p].pDevicePath);
    UpdateInfo(true, save_run_.folder);
  }
  ellisk::g_SaveMode = 0;
  save_run_.loop_done = true;
  if (save_run_.active && save_run_.workers_running == 0) EndSave();
}

void TMainForm::EndSave() {
  std::vector<ellisk::SaveOutcome> outcomes;
  bool trouble = false;
  for (const SaveDrive& drive : save_run_.drives) {
    ellisk::SaveOutcome outcome;
    const int k = drive.context.drive;
    outcome.disk_number = AP_Instance[k].dwDiskNumber;
    char serial[21] = {};
    std::memcpy(serial, ellisk::g_DeviceListInfo[k].sSerialNum, 20);
    outcome.serial = ellisk::TrimmedText(ellisk::IdentifyText(reinterpret_cast<const BYTE*>(serial), 20));
    outcome.folder = drive.context.folder;
    outcome.not_read = drive.not_read;
    outcome.notes = drive.notes;
    outcome.write_failed = drive.context.write_failed->load();
    // The UART-log file comes with the log's first chunk: without one (and without a failed read,
    // which its note names) the drive's log was empty.
    std::error_code error;
    outcome.no_uart_log = drive.not_read.empty() && drive.notes.empty() && !drive.context.uart_log_path.empty() &&
                          !std::filesystem::exists(drive.context.uart_log_path, error);
    trouble = trouble || outcome.write_failed || !outcome.not_read.empty() || !outcome.notes.empty();
    outcomes.push_back(std::move(outcome));
  }
  save_run_ = SaveRun{};
  ellisk::g_SaveMode = 0;
  CGauge1->SetProgress(100);
  CGauge1->SetForeColor(kGaugeLime);
  CGauge1->setVisible(false);
  // The pages hold the last drive the run read, not the chosen row's: they are empty while the
  // end message is up, and show the chosen drive after it.
  ClearPages();
  // The window stays busy while the end message is shown.
  qxui::MessageBox(this, ellisk::SaveEndText(outcomes), windowTitle().toStdString(),
                   trouble ? qxui::Icon::Warning : qxui::Icon::Information);
  busy_.Leave(ellisk::Activity::kSaving);
  UpdateCommands();
  ShowChosenDrive();
}

void TMainForm::ShowChosenDrive() {
  // Save read every drive into the pages: they show the chosen row's drive again (read anew), or
  // nothing while no row is chosen.
  const std::optional<int> remembered = busy_.TakeSelection();
  const int row = remembered && *remembered >= 0 ? *remembered
                                                 : DeviceListView->indexOfTopLevelItem(DeviceListView->currentItem());
  if (row >= 0 && row < ellisk::g_DeviceCount) {
    DeviceListViewSelectItem(row, true);
    return;
  }
  ClearPages();
}
