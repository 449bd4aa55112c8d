#include "station/forms/automp/auto_mp_form.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <utility>

#include "platform/thread_control.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/trace.h"
#include "station/forms/clock_timer.h"
#include "station/forms/device_panel.h"
#include "station/forms/vcl_widgets.h"
#include "ui/dialogs.h"

namespace {

// The class library's standard colours (0x00BBGGRR).
constexpr std::uint32_t clRed = 0x0000FF;
constexpr std::uint32_t clLime = 0x00FF00;
constexpr std::uint32_t clYellow = 0x00FFFF;
constexpr std::uint32_t clSilver = 0xC0C0C0;
constexpr std::uint32_t clCream = 0xF0FBFF;
constexpr std::uint32_t clInfoBk = 0xE1FFFF;
constexpr std::uint32_t clWhite = 0xFFFFFF;
constexpr std::uint32_t clFuchsia = 0xFF00FF;

constexpr int kButtonOff = 15;
constexpr int kButtonOn = 25;
// Timer 132 asks again this often while the main window is busy.
constexpr std::uint32_t kRunWaitMs = 1000;

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

// The window's thread keeps its messages flowing while the station waits on it (DelayMs and the
// wait for a thread that may itself wait for the window).
class ScopedPump {
 public:
  ScopedPump() : installed_(!platform::HasThreadPumpHook()) {
    if (installed_) platform::SetThreadPumpHook([] { QApplication::processEvents(QEventLoop::AllEvents, 5); });
  }
  ~ScopedPump() {
    if (installed_) platform::SetThreadPumpHook({});
  }
  ScopedPump(const ScopedPump&) = delete;
  ScopedPump& operator=(const ScopedPump&) = delete;

 private:
  bool installed_;
};

}  // namespace

// What the station asks of the windows and the timers.
class TAutoMPForm::Host : public station::AutoMpHost {
 public:
  explicit Host(TAutoMPForm& form) : form_(form) {}

  // Called from the station's threads as well: the handed flag passes the call over in the C++
  // memory model too (Qt's queue does it under a lock that ThreadSanitizer cannot see).
  void Post(std::function<void()> f) override {
    auto handed = std::make_shared<std::atomic<bool>>(false);
    QPointer<TAutoMPForm> self(&form_);
    auto run = [self, f = std::move(f), handed] {
      handed->load(std::memory_order_acquire);
      if (self.isNull()) return;
      ScopedPump pump;
      f();
    };
    handed->store(true, std::memory_order_release);
    QMetaObject::invokeMethod(&form_, std::move(run), Qt::QueuedConnection);
  }
  bool DrivesBusy() override { return form_.main_window_.DrivesBusy && form_.main_window_.DrivesBusy(); }
  void StopStationWork() override {
    if (form_.main_window_.StopStationWork) form_.main_window_.StopStationWork();
  }

  void EnumUSBDevice() override {
    if (form_.main_window_.EnumUSBDevice) form_.RunOnUiThreadAndWait([this] { form_.main_window_.EnumUSBDevice(); });
  }
  void ExecuteButtonClick() override {
    ExecuteButtonClickThen([] {});
  }
  void ExecuteButtonClickThen(std::function<void()> then) override {
    if (!form_.main_window_.ExecuteButtonClick) {
      ran_ = false;
      then();
      return;
    }
    form_.main_window_.ExecuteButtonClick([this, then = std::move(then)](bool ran) {
      ran_ = ran;
      then();
    });
  }
  bool RunTookPlace() override { return ran_; }
  void LockMainWindow(bool lock) override {
    form_.OnUiThread([this, lock] {
      if (form_.main_window_.Lock) form_.main_window_.Lock(lock);
    });
  }
  int ToolMode() override { return AP_INIState.ToolMode; }
  bool PrepareParameters() override {
    if (!form_.main_window_.PrepareParameters) return true;
    bool ok = false;
    form_.RunOnUiThreadAndWait([this, &ok] { ok = form_.main_window_.PrepareParameters(); });
    return ok;
  }
  void ShowDevSts(int code, int p) override {
    form_.OnUiThread([this, code, p] { form_.TAutoMPShowDevSts(code, p); });
  }
  void ShowDevPort(int p, int dev_num, int show) override {
    form_.OnUiThread([this, p, dev_num, show] { form_.TAutoMPShowDevPort(p, dev_num, show); });
  }
  void ShowBTSts(int p, int on) override {
    form_.OnUiThread([this, p, on] { form_.TAutoMPShowBTSts(p, on); });
  }
  void LockStation(bool lock) override {
    form_.OnUiThread([this, lock] { form_.LockStation(lock); });
  }
  void Memo(const std::string& line) override {
    form_.OnUiThread([this, line] { form_.Memo(line); });
  }
  void MessageBox(const std::string& text) override {
    form_.OnUiThread([this, text] { qxui::MessageBox(&form_, text, S(form_.windowTitle())); });
  }
  void ArmTimer(int id, std::uint32_t system_ms) override {
    form_.OnUiThread([this, id, system_ms] { form_.ArmTimer(id, system_ms); });
  }
  void KillTimer(int id) override {
    form_.OnUiThread([this, id] { form_.KillTimer(id); });
  }

 private:
  TAutoMPForm& form_;
  bool ran_ = false;
};

TAutoMPForm::TAutoMPForm(QWidget* parent, std::function<std::string()> settings_file, AutoMpMainWindow main_window)
    : QDialog(parent), settings_file_(std::move(settings_file)), main_window_(std::move(main_window)) {
  if (!settings_file_) settings_file_ = [] { return std::string(); };
  host_ = std::make_unique<Host>(*this);
  station_ = std::make_unique<station::AutoMpStation>(*host_);
  Build();
  Read_AutoMP_Setting_From_Ini(settings_file_());
  // The station has not started yet: its record begins with the file's settings.
  station::Read_AutoMP_Setting_From_Ini(Info(), settings_file_());
}

TAutoMPForm::~TAutoMPForm() {
  ScopedPump pump;
  station_.reset();
}

void TAutoMPForm::OnUiThread(std::function<void()> f) {
  if (QThread::currentThread() == thread()) {
    f();
    return;
  }
  // The call and what it captured were built on this thread; Qt's queue hands them over under
  // its own lock, which the thread checker cannot see. The release store here and the acquire
  // load on the window's thread make that hand-over one it sees.
  struct Handed {
    std::function<void()> call;
    std::atomic<bool> ready{false};
  };
  auto handed = std::make_shared<Handed>();
  handed->call = std::move(f);
  handed->ready.store(true, std::memory_order_release);
  QPointer<TAutoMPForm> self(this);
  QMetaObject::invokeMethod(
      this, [self, handed] {
        if (handed->ready.load(std::memory_order_acquire) && !self.isNull()) handed->call();
      },
      Qt::QueuedConnection);
}

void TAutoMPForm::RunOnUiThreadAndWait(std::function<void()> f) {
  if (QThread::currentThread() == thread()) {
    f();
    return;
  }
  // The calling thread waits on a promise rather than on a blocking queued connection: the wait
  // and its wake-up are then ordinary C++ synchronisation (which ThreadSanitizer follows), and a
  // window gone before the call ran still wakes the caller (the dropped call breaks the promise).
  // The posted flag hands the call over in the C++ memory model as well: Qt's own queue does it
  // under a lock that ThreadSanitizer cannot see.
  struct Call {
    std::promise<void> done;
    std::atomic<bool> posted{false};
  };
  auto call = std::make_shared<Call>();
  std::future<void> finished = call->done.get_future();
  QPointer<TAutoMPForm> self(this);
  auto run = [self, f = std::move(f), call] {
    call->posted.load(std::memory_order_acquire);
    if (!self.isNull()) f();
    call->done.set_value();
  };
  call->posted.store(true, std::memory_order_release);
  QMetaObject::invokeMethod(this, std::move(run), Qt::QueuedConnection);
  finished.wait();
}

// ---------------------------------------------------------------------------------------------
// The window.

void TAutoMPForm::Build() {
  setObjectName("AutoMPForm");
  setWindowTitle("AutoMP Tool");
  setFixedSize(875, 525);
  SetBackground(this, clWhite);
  QFont tahoma("Tahoma");
  setFont(tahoma);

  // Device list: two rows of four ports.
  AutoMPDevListGroupBox = new QGroupBox("Device List", this);
  AutoMPDevListGroupBox->setObjectName("AutoMPDevListGroupBox");
  AutoMPDevListGroupBox->setGeometry(8, 4, 548, 292);
  AutoMPDevListGroupBox->setFont(QFont("Arial"));
  SetBackground(AutoMPDevListGroupBox, clInfoBk);
  for (int p = 0; p < station::kAutoMpPortCount; ++p) {
    const QString n = QString::number(p + 1);
    auto* box = new QGroupBox(AutoMPDevListGroupBox);
    box->setObjectName("DevGroupBox" + n);
    box->setGeometry(8 + (p % 4) * 134, 20 + (p / 4) * 134, 130, 130);
    auto* panel = new QLabel("OFF-LINE", box);
    panel->setObjectName("DevPanel" + n);
    panel->setGeometry(6, 8, 70, 70);
    panel->setAlignment(Qt::AlignCenter);
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Raised);
    QFont panel_font("Arial");
    panel_font.setPixelSize(12);
    panel_font.setBold(true);
    panel_font.setItalic(true);
    panel->setFont(panel_font);
    // The state stays readable while the station's lock disables the device list.
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Disabled, QPalette::WindowText, palette.color(QPalette::Active, QPalette::WindowText));
    panel->setPalette(palette);
    SetBackground(panel, clSilver);
    auto* button = new QPushButton(n, box);
    button->setObjectName("Dev_BT" + n);
    button->setGeometry(82, 22, 40, 40);
    QFont button_font("Arial");
    button_font.setPointSize(kButtonOff);
    button->setFont(button_font);
    connect(button, &QPushButton::clicked, this, [this, button] { Dev_BTClick(button); });
    auto* port = new TLabeledEdit(box);
    port->setObjectName("DevPort" + n);
    port->setCaption("Port");
    port->label()->setAlignment(Qt::AlignRight | Qt::AlignBottom);
    port->setReadOnly(true);
    port->setGeometry(6, 80, 116, 44);
  }

  // Settings.
  AutoMPSettingGroupBox = new QGroupBox("Setting", this);
  AutoMPSettingGroupBox->setObjectName("AutoMPSettingGroupBox");
  AutoMPSettingGroupBox->setGeometry(8, 298, 548, 166);
  SetBackground(AutoMPSettingGroupBox, clCream);
  auto radio = [](QWidget* parent, const char* name, const char* caption, QStringList items, int item) {
    auto* group = new TRadioGroup(parent);
    group->setObjectName(name);
    group->setCaption(caption);
    group->setItems(items);
    group->SetItemIndex(item);
    return group;
  };
  AutoMPFunctionGroup = radio(AutoMPSettingGroupBox, "AutoMPFunctionGroup", "Function", {"Auto MP", "Power Ctrl"}, 1);
  AutoMPFunctionGroup->setGeometry(8, 20, 120, 70);
  AutoMPLoaderModeGroup = radio(AutoMPSettingGroupBox, "AutoMPLoaderModeGroup", "Boot Loader", {"NO", "YES"}, 1);
  AutoMPLoaderModeGroup->setGeometry(8, 92, 120, 70);

  auto* tests = new QGroupBox("Power Ctrl Test Items", AutoMPSettingGroupBox);
  tests->setObjectName("AutoMPTestItemGroupBox");
  tests->setGeometry(134, 20, 180, 142);
  AutoMPElecDetectBox = new QCheckBox("Elec detect", tests);
  AutoMPElecDetectBox->setObjectName("AutoMPElecDetectBox");
  AutoMPElecDetectBox->setGeometry(8, 20, 110, 22);
  ElectricValueThreshold = new TLabeledEdit(tests);
  ElectricValueThreshold->setObjectName("ElectricValueThreshold");
  ElectricValueThreshold->setCaption("Elec Threshold");
  ElectricValueThreshold->setDigitsOnly(true);
  ElectricValueThreshold->setText("0");
  ElectricValueThreshold->setGeometry(8, 44, 110, 44);
  AutoMPPcieLoopBackBox = new QCheckBox("Pci-e LoopBack", tests);
  AutoMPPcieLoopBackBox->setObjectName("AutoMPPcieLoopBackBox");
  AutoMPPcieLoopBackBox->setGeometry(8, 94, 120, 22);
  AutoMPTestButton = new QPushButton("test", tests);
  AutoMPTestButton->setObjectName("AutoMPTestButton");
  AutoMPTestButton->setGeometry(122, 60, 52, 40);
  connect(AutoMPTestButton, &QPushButton::clicked, this, [this] { AutoMPTestButtonClick(); });

  auto* automp = new QGroupBox("AutoMP Setting", AutoMPSettingGroupBox);
  automp->setObjectName("AutoMP_SettingBox");
  automp->setGeometry(320, 20, 222, 142);
  AutoMpModeGroup = radio(automp, "AutoMpModeGroup", "Mode", {"Once", "Multiple"}, 0);
  AutoMpModeGroup->setGeometry(6, 18, 98, 70);
  auto* multiple = new QGroupBox("Multiple", automp);
  multiple->setObjectName("MultipleGroupBox");
  multiple->setGeometry(108, 18, 108, 70);
  AutoMPDeviceQuantity = new TLabeledEdit(multiple);
  AutoMPDeviceQuantity->setObjectName("AutoMPDeviceQuantity");
  AutoMPDeviceQuantity->setCaption("Device quantity");
  AutoMPDeviceQuantity->setDigitsOnly(true);
  AutoMPDeviceQuantity->setText("8");
  AutoMPDeviceQuantity->setGeometry(5, 20, 98, 44);
  CheckFWBox = new QCheckBox("Check Fw", automp);
  CheckFWBox->setObjectName("CheckFWBox");
  CheckFWBox->setGeometry(10, 100, 120, 22);

  // START and STOP at the bottom left.
  QFont big = font();
  big.setPointSize(16);
  big.setBold(true);
  START = new QPushButton("START", this);
  START->setObjectName("START");
  START->setGeometry(8, 467, 273, 50);
  START->setFont(big);
  connect(START, &QPushButton::clicked, this, [this] { STARTClick(); });
  STOP = new QPushButton("STOP", this);
  STOP->setObjectName("STOP");
  STOP->setGeometry(282, 467, 274, 50);
  STOP->setFont(big);
  connect(STOP, &QPushButton::clicked, this, [this] { STOPClick(); });

  // The operator log on the right.
  AutoMPInfoBox = new QGroupBox("Auto MP Info", this);
  AutoMPInfoBox->setObjectName("AutoMPInfoBox");
  AutoMPInfoBox->setGeometry(562, 4, 305, 513);
  SetBackground(AutoMPInfoBox, clCream);
  ReadStatusMemo = new QPlainTextEdit(AutoMPInfoBox);
  ReadStatusMemo->setObjectName("ReadStatusMemo");
  ReadStatusMemo->setReadOnly(true);
  ReadStatusMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  ReadStatusMemo->setGeometry(6, 20, 293, 487);
  // A shift is hours: the oldest lines go (the trace keeps them).
  ReadStatusMemo->setMaximumBlockCount(kMemoLines);
  QFont memo_font("Tahoma");
  memo_font.setPixelSize(16);
  ReadStatusMemo->setFont(memo_font);

  // The station's one-shot timers on system time.
  const int ids[] = {station::kAutoMpWatchdogTimer, station::kAutoMpRunTimer, station::kAutoMpSettleTimer};
  for (std::size_t i = 0; i < timers_.size(); ++i) {
    StationTimer& t = timers_[i];
    t.id = ids[i];
    t.timer = new ClockTimer(this);
    t.timer->setObjectName(QString("AutoMPTimer%1").arg(t.id));
    t.timer->setSingleShot(true);
    connect(t.timer, &ClockTimer::timeout, this, [this, &t] {
      // The run starts only when the main window is free for it; until then the request waits.
      if (t.id == station::kAutoMpRunTimer && station_->Info().ucMpReq == station::kAutoMpMpRequest &&
          main_window_.Busy && main_window_.Busy()) {
        if (!run_waits_) Memo("Main window busy, MP waits...");
        run_waits_ = true;
        t.timer->start(static_cast<int>(kRunWaitMs));
        return;
      }
      if (t.id == station::kAutoMpRunTimer) run_waits_ = false;
      ScopedPump pump;
      station_->WMTimer(t.id);
    });
  }
}

TAutoMPForm::StationTimer* TAutoMPForm::TimerOf(int id) {
  for (StationTimer& t : timers_) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

void TAutoMPForm::ArmTimer(int id, std::uint32_t system_ms) {
  StationTimer* t = TimerOf(id);
  if (t == nullptr) return;
  t->timer->start(static_cast<int>(system_ms));
}

void TAutoMPForm::KillTimer(int id) {
  StationTimer* t = TimerOf(id);
  if (t == nullptr) return;
  t->timer->stop();
}

void TAutoMPForm::Memo(const std::string& line) { ReadStatusMemo->appendPlainText(Q(line)); }

void TAutoMPForm::LockStation(bool lock) {
  for (QWidget* control : {static_cast<QWidget*>(AutoMPDevListGroupBox), static_cast<QWidget*>(AutoMPSettingGroupBox),
                           static_cast<QWidget*>(START), static_cast<QWidget*>(STOP)}) {
    control->setEnabled(!lock);
  }
  if (lock) STOP->setEnabled(true);
}

void TAutoMPForm::TAutoMPShowDevSts(int code, int p) {
  auto* panel = findChild<QLabel*>(QString("DevPanel%1").arg(p + 1));
  if (panel == nullptr) return;
  const char* caption = "OFF-LINE";
  std::optional<std::uint32_t> color = clSilver;
  switch (code) {
    case station::kShowLinkErr: caption = "LINK-ERR"; color = clRed; break;
    case station::kShowMpFail: caption = "MP-FAIL"; color = clRed; break;
    case station::kShowMpOk: caption = "MP-OK"; color = clLime; break;
    case station::kShowOnLine: caption = "ON-LINE"; color = clYellow; break;
    case station::kShowRunning: caption = "RUNNING"; color.reset(); break;
    case station::kShowOnLineKeep: caption = "ON-LINE"; color.reset(); break;
    case station::kShowFwRun: caption = "FW-RUN"; color = clYellow; break;
    case station::kShowFwFail: caption = "FW-FAIL"; color = clRed; break;
    case station::kShowFwOk: caption = "FW-OK"; color = clLime; break;
    case station::kShowPowerUnknown: caption = "UNKNOWN"; color = clFuchsia; break;
    default: break;
  }
  panel->setText(caption);
  if (color) SetBackground(panel, *color);
}

void TAutoMPForm::TAutoMPShowDevPort(int p, int dev_num, int show) {
  auto* edit = findChild<TLabeledEdit*>(QString("DevPort%1").arg(p + 1));
  if (edit != nullptr) edit->setText(show == 1 ? QString::number(dev_num) : QString());
}

void TAutoMPForm::TAutoMPShowBTSts(int p, int on) {
  auto* button = findChild<QPushButton*>(QString("Dev_BT%1").arg(p + 1));
  if (button == nullptr) return;
  QFont font = button->font();
  font.setPointSize(on != 0 ? kButtonOn : kButtonOff);
  button->setFont(font);
}

// ---------------------------------------------------------------------------------------------
// Settings.

void TAutoMPForm::Read_AutoMP_Setting_From_Ini(const std::string& file) {
  // The file's settings go to the controls, which START and the test button read. The station's
  // record keeps what its START set: a reload during a Multiple shift changes no cycle under way.
  station::Auto_MP_Info info;
  station::Read_AutoMP_Setting_From_Ini(info, file);
  file_quantity_ = info.AutoMpDeviceQuantity;
  const auto show = [](TRadioGroup* group, int value) {
    group->SetItemIndex(std::min<int>(value, static_cast<int>(group->items().size()) - 1));
  };
  show(AutoMPFunctionGroup, info.AutoMpFunc);
  show(AutoMPLoaderModeGroup, info.AutoMpBootLoader);
  show(AutoMpModeGroup, info.AutoMpMode);
  AutoMPElecDetectBox->setChecked(info.AutoMpElecDetect != 0);
  AutoMPPcieLoopBackBox->setChecked(info.AutoMpPcieLoopBack != 0);
  CheckFWBox->setChecked(info.AutoMpCheckFW != 0);
  AutoMPDeviceQuantity->setText(QString::number(info.AutoMpDeviceQuantity));
  // Whole numbers as they are, never in exponent form.
  ElectricValueThreshold->setText(QString::number(info.AutoMpElecThold, 'g', 10));
  shown_as_read_ = ShownSettings(info.AutoMpElecThold);
}

station::Auto_MP_Info TAutoMPForm::ShownSettings(float threshold) const {
  station::Auto_MP_Info info;
  info.AutoMpDeviceQuantity = file_quantity_;
  info.AutoMpFunc = static_cast<std::uint8_t>(AutoMPFunctionGroup->ItemIndex());
  info.AutoMpBootLoader = static_cast<std::uint8_t>(AutoMPLoaderModeGroup->ItemIndex());
  info.AutoMpMode = static_cast<std::uint8_t>(AutoMpModeGroup->ItemIndex());
  info.AutoMpElecDetect = AutoMPElecDetectBox->isChecked() ? 1 : 0;
  info.AutoMpPcieLoopBack = AutoMPPcieLoopBackBox->isChecked() ? 1 : 0;
  info.AutoMpCheckFW = CheckFWBox->isChecked() ? 1 : 0;
  info.AutoMpElecThold = threshold;
  return info;
}

TAutoMPForm::WriteResult TAutoMPForm::Write_AutoMP_Setting_To_Ini(const std::string& file) {
  bool ok = false;
  const float threshold = ElectricValueThreshold->text().toFloat(&ok);
  if (!ok) {
    qxui::MessageBox(this, "'" + S(ElectricValueThreshold->text()) + "' is not a valid floating point value",
                     S(windowTitle()), qxui::Icon::Error);
    return WriteResult::Refused;
  }
  if (!station::ThresholdFitsFile(threshold)) {
    qxui::MessageBox(this, station::kAutoMpThresholdRange, S(windowTitle()), qxui::Icon::Error);
    return WriteResult::Refused;
  }
  // The controls go to the file through a record of their own: the station's record may be in use
  // by its cycle thread while the window closes.
  const station::Auto_MP_Info info = ShownSettings(threshold);
  // A damaged file the operator kept ("No" to its box) takes only what was changed here since
  // its read: a value read from a damaged line stays as the file has it.
  const bool kept_damaged = main_window_.SettingsFileKeptDamaged && main_window_.SettingsFileKeptDamaged();
  if (station::Write_AutoMP_Setting_To_Ini(info, file, kept_damaged ? &shown_as_read_ : nullptr) != 1) {
    qxui::MessageBox(this, "The Auto MP settings cannot be written to " + file + "!", S(windowTitle()),
                     qxui::Icon::Error);
    return WriteResult::Failed;
  }
  shown_as_read_ = info;
  return WriteResult::Written;
}

// ---------------------------------------------------------------------------------------------
// Buttons.

station::AutoMpControls TAutoMPForm::Controls() const {
  station::AutoMpControls c;
  c.function = AutoMPFunctionGroup->ItemIndex();
  c.boot_loader = AutoMPLoaderModeGroup->ItemIndex();
  c.mode = AutoMpModeGroup->ItemIndex();
  c.quantity = S(AutoMPDeviceQuantity->text());
  c.check_fw = CheckFWBox->isChecked();
  c.elec_detect = AutoMPElecDetectBox->isChecked();
  c.loop_back = AutoMPPcieLoopBackBox->isChecked();
  c.threshold = S(ElectricValueThreshold->text());
  return c;
}

bool TAutoMPForm::MainWindowBusy() {
  if (!main_window_.Busy || !main_window_.Busy()) return false;
  qxui::MessageBox(this, main_window_.BusyMessage ? main_window_.BusyMessage() : std::string(), S(windowTitle()));
  return true;
}

void TAutoMPForm::STARTClick() {
  if (MainWindowBusy()) return;
  ScopedPump pump;
  if (station_->STARTClick(Controls())) file_quantity_ = Info().AutoMpDeviceQuantity;
}

void TAutoMPForm::AutoMPTestButtonClick() {
  if (MainWindowBusy()) return;
  ScopedPump pump;
  station_->AutoMPTestButtonClick(Controls());
}

void TAutoMPForm::STOPClick() {
  run_waits_ = false;
  for (int p = 0; p < station::kAutoMpPortCount; ++p) {
    if (auto* button = findChild<QPushButton*>(QString("Dev_BT%1").arg(p + 1))) button->setEnabled(true);
  }
  station_->STOPClick();
}

void TAutoMPForm::Dev_BTClick(QObject* sender) {
  auto* button = qobject_cast<QPushButton*>(sender);
  if (button == nullptr) return;
  const int p = button->objectName().mid(QString("Dev_BT").size()).toInt() - 1;
  if (p < 0 || p >= station::kAutoMpPortCount) return;
  // The port's power is the supply of a drive the main window may be testing.
  if (MainWindowBusy()) return;
  ScopedPump pump;
  station_->Dev_BTClick(p, button->font().pointSize() != kButtonOff, AutoMPLoaderModeGroup->ItemIndex());
}

void TAutoMPForm::closeEvent(QCloseEvent* event) {
  if (closed_by_station_) {
    closed_by_station_ = false;
    event->accept();
    return;
  }
  event->ignore();
  if (closing_) return;
  // A threshold refused keeps the window for its mending; a file that cannot be written has said
  // so, and the window may still go.
  if (Write_AutoMP_Setting_To_Ini(settings_file_()) == WriteResult::Refused) return;
  if (qxui::MessageBox(this, "Exit Auto MP ?", "YES/NO", qxui::Icon::Question, qxui::Buttons::YesNo) != qxui::IdYes) {
    return;
  }
  BeginClose();
}

// Closing resets the board, which cuts every port's power: the station does it once its cycle
// has ended and no command is on a drive (a run, scan or poll of the main window's included),
// and the window goes after it.
void TAutoMPForm::BeginClose() {
  if (closing_) return;
  closing_ = true;
  if (main_window_.Busy && main_window_.Busy()) Memo("Auto MP exits when the main window is free...");
  START->setEnabled(true);
  for (int p = 0; p < station::kAutoMpPortCount; ++p) {
    if (auto* button = findChild<QPushButton*>(QString("Dev_BT%1").arg(p + 1))) button->setEnabled(true);
  }
  station_->CloseStation([this] {
    closing_ = false;
    if (isVisible()) {
      closed_by_station_ = true;
      close();
      closed_by_station_ = false;
    }
    for (auto& then : std::exchange(after_close_, {})) then();
  });
}

void TAutoMPForm::StopAndClose(std::function<void()> closed) {
  if (!Active() && !isVisible()) {
    if (closed) closed();
    return;
  }
  if (closed) after_close_.push_back(std::move(closed));
  // The settings go to the file as the window's own close writes them; a value that is no
  // number has said so and stays out of the file.
  if (!closing_) Write_AutoMP_Setting_To_Ini(settings_file_());
  BeginClose();
}

bool TAutoMPForm::Active() const { return isVisible() || closing_ || station_->Busy(); }

void TAutoMPForm::PrepareFromMenu() {
  ReadStatusMemo->clear();
  station_->ResetPortDisplays(false);
  START->setEnabled(true);
  station::Init_Auto_MP_Info(Info());
}
