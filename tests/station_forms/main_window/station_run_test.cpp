// The station window on a simulated station: drives arrive, discovery maps them, START runs them
// and the panels show what happened.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QComboBox>
#include <QTabWidget>
#include <QAction>
#include <filesystem>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QImage>
#include <QTest>
#include <QTextEdit>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/device.h"
#include "platform/named_lock.h"
#include "platform/hid.h"
#include "platform/linux/usb_linux.h"
#include "simdrive/backend/sim_backend.h"
#include "platform/volumes.h"
#include "simdrive/backend/usb_sim.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/usb_records.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/config/profile_ini.h"
#include "qxlib/config/settings_file.h"
#include "station/core/error_codes.h"
#include "station/core/run/discovery.h"
#include "station/core/run/run_engine.h"
#include "station/core/run/run_files.h"
#include "station/core/run/run_state.h"
#include "station/core/station_state.h"
#include "station/forms/device_panel.h"
#include "station/forms/tools/barcode_input_box.h"
#include "station/forms/main_window/main_form.h"
#include "station/forms/clock_timer.h"
#include "station/sim/station_sim.h"
#include "station/forms/shell.h"
#include "station/forms/vcl_widgets.h"
#include "station/sim/sim_usb_station.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/ntfs_layout.h"
#include "tests/support/qt_app.h"
#include "tests/support/station_tool_folder.h"
#include "tests/support/trace_capture.h"
#include "tests/support/replace_fault.h"
#include "tests/support/wait_until.h"
#include "tests/support/window_pump.h"
#include "station/core/settings/station_settings.h"
#include "ui/dialogs.h"

// Readable QStrings in failure messages.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

constexpr double kSpeed = 1000.0;

class StationWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClockSpeed(kSpeed);
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetFlashList();
    ResetInstanceTables();
    ResetUsbRecords();
    ResetRunState();
    ResetDiscoveryState();
    station::ResetStationSettings();
    previous_backend_ = platform::CurrentDeviceBackend();
    platform::UseSimBackend();
    platform::SetUsbTopology(&usb_);
    platform::SetStorageEnumeration(&usb_);
    platform::SetDeviceEvents(&usb_);
    platform::SetNamedLockFolder(tool_.Folder());
    ports_ = station_sim::BuildHubTree(usb_);
    auto dialogs = std::make_unique<qxui::ScriptedDialogs>();
    dialogs_ = dialogs.get();
    qxui::SetProvider(std::move(dialogs));
    // Ten hours of station time: no drive of a test times out because a sanitizer build or a
    // loaded machine runs slowly; a test of a time-out sets its own.
    SetSetting("TimeOut", "600");
  }
  void TearDown() override {
    window_.reset();
    drives_.clear();
    for (int p = 0; p < static_cast<int>(ports_.size()); ++p) usb_.Unplug(ports_[p].hub, ports_[p].port);
    qxui::SetProvider(nullptr);
    platform::SetDeviceEvents(nullptr);
    platform::SetUsbTopology(nullptr);
    platform::SetStorageEnumeration(nullptr);
    platform::SetDeviceBackend(previous_backend_);
    platform::SetNamedLockFolder("");
    ResetRunState();
    ResetDiscoveryState();
    platform::SetClockSpeed(1.0);
  }

  void SetSetting(const std::string& key, const std::string& value) {
    qx::ProfileIni ini(tool_.Path("DORORU.ini"));
    ASSERT_TRUE(ini.WriteString("Setting", key, value));
  }
  void Open() {
    window_ = std::make_unique<TMainForm>(tool_.Folder());
    window_->show();
    station_sim::UseWholeDieMap();  // every channel and CE of the demo settings, LUN 0
  }
  // Plugs drives into the first ports, one every `gap_ms` of system time. The later plugs are
  // deadlines of the station clock, as the window's own timers are: pumping for a span instead
  // would let the clock run on while the pump sleeps, so a gap could last up to the window's next
  // deadline on a slow machine.
  void Plug(const StationOptions& options, std::uint32_t gap_ms = 0) {
    const auto plug_next = [&] {
      const int i = static_cast<int>(drives_.size());
      drives_.push_back(station_sim::MakeSlotDrive(i, options));
      usb_.Plug(ports_[i].hub, ports_[i].port, station_sim::StationUsbDevice(i, drives_.back().drive));
    };
    if (static_cast<int>(drives_.size()) >= options.drives) return;
    plug_next();
    if (gap_ms == 0) {
      while (static_cast<int>(drives_.size()) < options.drives) plug_next();
      return;
    }
    ClockTimer gap;
    QObject::connect(&gap, &ClockTimer::timeout, [&] {
      if (static_cast<int>(drives_.size()) < options.drives) plug_next();
    });
    gap.start(static_cast<int>(gap_ms));
    ASSERT_TRUE(PumpUntil([&] { return static_cast<int>(drives_.size()) >= options.drives; }));
    gap.stop();
  }
  void WaitForDiscovery(int drives) {
    ASSERT_TRUE(PumpUntil([&] { return g_nPortConnectedNum == drives && !window_->ScanTimer()->isActive(); }));
  }
  template <typename T>
  T* Find(const QString& name) {
    T* widget = window_->findChild<T*>(name);
    EXPECT_NE(widget, nullptr) << name.toStdString();
    return widget;
  }
  QString Text(int slot) { return Find<QLabel>(QString("DeviceLabel%1").arg(slot + 1))->text(); }
  std::uint32_t Color(int slot) { return BackgroundOf(Find<QWidget>(QString("DevicePanel%1").arg(slot + 1))); }
  QPushButton* Start() { return Find<QPushButton>("ExecuteButton"); }
  int LogRows() {
    std::ifstream in(g_RunLog.sLogFileName);
    int rows = 0;
    for (std::string line; std::getline(in, line);) rows += line.rfind("0", 0) == 0 ? 1 : 0;
    return rows;
  }

  StationToolFolder tool_;
  TraceCapture trace_;
  platform::sim::SimUsb usb_;
  std::vector<station_sim::DrivePort> ports_;
  std::vector<station_sim::StationDrive> drives_;
  std::unique_ptr<TMainForm> window_;
  qxui::ScriptedDialogs* dialogs_ = nullptr;
  platform::DeviceBackend* previous_backend_ = nullptr;
};

int Count(const std::string& all, const std::string& text) {
  int count = 0;
  for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
  return count;
}

TEST_F(StationWindow, DrivesPluggedWithinThreeSecondsAreDiscoveredOnceAndShownInPortOrder) {
  Open();
  WaitForDiscovery(0);  // the start-up discovery on an empty station
  trace_.Clear();
  StationOptions options;
  options.drives = 4;
  Plug(options, 700);
  WaitForDiscovery(4);
  PumpSystemMs(5000);
  EXPECT_EQ(Count(trace_.All(), "######### - EnumUSBDevice\r\n"), 1);
  for (int s = 0; s < 4; ++s) {
    SCOPED_TRACE(s);
    const WORD port = g_DeviceToPortMap[s];
    EXPECT_EQ(port, s + 1);
    EXPECT_EQ(Color(s), kColorRunning);
    EXPECT_EQ(Find<TLabeledEdit>(QString("SNLabeledEdit%1").arg(s + 1))->caption(), QString("Port %1: SN").arg(port));
    EXPECT_EQ(Text(s), QString("%1 MB").arg(PortDevInfo[port].dwCapacityMB));
    EXPECT_TRUE(Find<QPushButton>(QString("CFTButton%1").arg(s + 1))->isEnabled());
  }
  EXPECT_EQ(Text(4), "Device 5");
  EXPECT_EQ(Color(4), clBtnFace);
  EXPECT_TRUE(Start()->isEnabled());
}

TEST_F(StationWindow, StartRunsTheDrivesAndShowsEachResult) {
  // Two hours of system time: every drive ends well before it on a loaded machine.
  SetSetting("TimeOut", "120");
  Open();
  StationOptions options;
  options.drives = 4;
  options.faults = {{2, SimFaultKind::kFlashInterface}, {3, SimFaultKind::kGpio}, {4, SimFaultKind::kStall}};
  Plug(options);
  // A device that is not a drive, unplugged during the run.
  platform::sim::SimUsbDevice mouse;
  mouse.instance_id = "USB\\VID_046D&PID_C077\\7";
  usb_.Plug(ports_[15].hub, ports_[15].port, mouse);
  WaitForDiscovery(4);

  std::vector<std::set<int>> gauge_values(4);
  for (int s = 0; s < 4; ++s) {
    QObject::connect(Find<TCGauge>(QString("DeviceCGauge%1").arg(s + 1)), &QProgressBar::valueChanged,
                     [&gauge_values, s](int value) { gauge_values[s].insert(value); });
  }
  bool unplugged = false;
  bool start_off_during_run = false;
  ClockTimer during;
  QObject::connect(&during, &ClockTimer::timeout, [&] {
    if (!window_->Running()) return;
    start_off_during_run = !Start()->isEnabled();
    if (!unplugged) {
      trace_.Clear();
      usb_.Unplug(ports_[15].hub, ports_[15].port);
      unplugged = true;
    }
  });
  during.start(100);
  const int rows_before = LogRows();
  ASSERT_TRUE(Start()->isEnabled());
  trace_.Clear();
  Start()->click();
  during.stop();

  EXPECT_TRUE(unplugged);
  EXPECT_TRUE(start_off_during_run);
  EXPECT_EQ(Count(trace_.All(), "EnumUSBDevice"), 0);  // no discovery under the run
  EXPECT_EQ(Text(0), "Pass");
  EXPECT_EQ(Color(0), kColorPass);
  EXPECT_EQ(Text(1), "(B00) Flash Interface Fail");
  EXPECT_EQ(Color(1), kColorFail);
  EXPECT_EQ(Text(2), "(P34) Check GPIO Fail");
  EXPECT_EQ(Color(2), kColorFail);
  // The drive that stops answering fails the step it stopped in once the transport's time-out passed.
  EXPECT_EQ(Text(3), "(C00) Preformat Fail");
  EXPECT_EQ(Color(3), kColorFail);
  for (int s = 0; s < 4; ++s) {
    const bool intermediate = std::any_of(gauge_values[s].begin(), gauge_values[s].end(), [](int v) { return v > 0 && v < 100; });
    EXPECT_TRUE(intermediate) << "gauge " << s + 1;
  }
  EXPECT_EQ(Find<TLabeledEdit>("YieldLabeledEdit")->text(), "1 / 4");
  EXPECT_FALSE(Find<TLabeledEdit>("ElapsedTimeLabeledEdit")->text().isEmpty());
  EXPECT_EQ(LogRows(), rows_before + 4);
  EXPECT_FALSE(window_->Running());
  EXPECT_FALSE(qttest::SaveScreenshot(*window_, "station-run").empty());
  // The removal during the run was remembered: one discovery once the run ended, then START.
  EXPECT_FALSE(Start()->isEnabled());
  ASSERT_TRUE(PumpUntil([&] { return Count(trace_.All(), "EnumUSBDevice") == 1 && !window_->ScanTimer()->isActive(); }));
  EXPECT_TRUE(Start()->isEnabled());
  EXPECT_EQ(g_nPortConnectedNum, 4);
}

TEST_F(StationWindow, StopEndsOnlyTheDrivesStillRunning) {
  SetSetting("TimeOut", "600");
  Open();
  StationOptions options;
  options.drives = 2;
  options.faults = {{1, SimFaultKind::kGpio}, {2, SimFaultKind::kStall}};
  Plug(options);
  WaitForDiscovery(2);
  // The operator presses Stop once the first drive has ended while the second hangs.
  std::jthread operator_thread([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (window_->Running() && g_SlotRun[0].exit_code == kWorkerEnded && g_DevicePercent[0] == 100 &&
          g_SlotRun[1].exit_code == kThreadStillActive) {
        QMetaObject::invokeMethod(window_.get(), [&] { Find<QPushButton>("StopSpeedButton")->click(); },
                                  Qt::QueuedConnection);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Start()->click();
  EXPECT_EQ(Text(0), "(P34) Check GPIO Fail");
  EXPECT_EQ(Text(1), "(S00) Stop");
  EXPECT_EQ(Color(1), kColorFail);
  EXPECT_EQ(Find<TLabeledEdit>("YieldLabeledEdit")->text(), "0 / 2");
  EXPECT_TRUE(Start()->isEnabled());
}

// During a run the operator (or a timer) reaches for everything the window has: every button,
// every menu item, the handlers behind the disabled ones, timer 129, the auto test, a drive
// plugged in. The run stays the only run, nothing is discovered under it, START stays off; the
// plugged drive is discovered once the run has ended.
TEST_F(StationWindow, EveryControlDuringARunLeavesOneRunAndNoDiscovery) {
  SetSetting("TimeOut", "600");
  Open();
  StationOptions options;
  options.drives = 2;
  options.faults = {{2, SimFaultKind::kHang}};
  Plug(options);
  WaitForDiscovery(2);
  // Device Mapping on, so Save Port has a map to save; a rediscovery would arm the auto test.
  Find<QPushButton>("SequenceSpeedButton")->click();
  WaitForDiscovery(2);
  ASSERT_TRUE(Find<QPushButton>("SavePortButton")->isEnabled());

  bool battery_done = false;
  std::vector<std::string> start_on;  // controls after which START was enabled during the run
  ClockTimer during;
  QObject::connect(&during, &ClockTimer::timeout, [&] {
    if (battery_done || !window_->Running() || g_SlotRun[1].exit_code != kThreadStillActive) return;
    battery_done = true;
    during.stop();
    AP_INIState.ConnectDevNum = 2;
    gJMGlobal.bAutoTestReady = 1;
    auto check = [&](const std::string& what) {
      if (Start()->isEnabled()) start_on.push_back(what);
    };
    QPushButton* stop = Find<QPushButton>("StopSpeedButton");
    for (QPushButton* button : window_->findChildren<QPushButton*>()) {
      if (button == stop || !button->isVisible()) continue;
      button->click();
      check(button->objectName().toStdString());
    }
    // Menu items fire even under a disabled menu; Exit asks to stop first (answered No).
    for (QAction* action : window_->findChildren<QAction*>()) {
      if (action->menu() != nullptr || action->isSeparator()) continue;
      action->trigger();
      check(action->objectName().toStdString());
    }
    // The handlers behind the disabled controls, as a stray signal or a timer would call them.
    window_->ExecuteButtonClick(nullptr);
    window_->RefreshButtonClick(nullptr);
    window_->SavePortButtonClick(nullptr);
    window_->SequenceSpeedButtonClick(nullptr);
    window_->ResetYieldButtonClick(nullptr);
    window_->Test1SpeedButtonClick(nullptr);
    window_->Test2SpeedButtonClick(nullptr);
    window_->ReadChipIDButtonClick(nullptr);
    window_->AutoDetectButtonClick(nullptr);
    window_->ScanSortResult_btnClick(nullptr);
    window_->EasyResult_btn_00Click(0);
    window_->DevicePanelDblClick(0);
    window_->CFTButtonClick(Find<QPushButton>("CFTButton1"));
    window_->DeviceInfoBitBtnClick(Find<QPushButton>("DeviceInfoBitBtn1"));
    window_->AutoTestTimerTimer(nullptr);
    window_->ScanTimer()->start(0);  // timer 129
    check("handlers");
    usb_.Plug(ports_[2].hub, ports_[2].port, station_sim::StationUsbDevice(2, station_sim::MakeSlotDrive(2, options).drive));
    PumpSystemMs(4000);  // the arrival's discovery would be due by now
    check("device arrival and timer 129");
    stop->click();
  });
  during.start(100);
  const int rows_before = LogRows();
  const std::uint32_t yield_before = AP_INIState.TotalTestCount;
  trace_.Clear();
  Start()->click();
  during.stop();

  ASSERT_TRUE(battery_done);
  EXPECT_EQ(start_on, std::vector<std::string>{});
  EXPECT_EQ(LogRows(), rows_before + 2) << "one run, one row per drive";
  EXPECT_EQ(AP_INIState.TotalTestCount, yield_before + 2);
  EXPECT_EQ(Count(trace_.All(), "EnumUSBDevice"), 0);
  EXPECT_EQ(Count(trace_.All(), "Start to auto test"), 0);
  EXPECT_EQ(Count(trace_.All(), "Execute selected MP flow"), 0);
  EXPECT_EQ(g_nPortConnectedNum, 2);
  EXPECT_EQ(Text(1), "(S00) Stop");
  const auto messages = dialogs_->MessageTexts();
  EXPECT_NE(std::find(messages.begin(), messages.end(), station::BusyMessage(station::Activity::kRunning)),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "The devices are still being tested.\nStop them and close the window?"),
            messages.end());
  EXPECT_TRUE(window_->isVisible()) << "closing was answered No";

  // The drive plugged during the run: one discovery once the run has ended.
  ASSERT_TRUE(PumpUntil([&] { return g_nPortConnectedNum == 3 && !window_->ScanTimer()->isActive(); }));
  EXPECT_EQ(Count(trace_.All(), "######### - EnumUSBDevice\r\n"), 1);
  EXPECT_TRUE(Start()->isEnabled());
  EXPECT_TRUE(Find<QMenu>("Tool")->menuAction()->isEnabled());
}

// A START refused by its checks leaves the panels and the records as they were, however long its
// box stays open: a fresh drive in a slot that passed before is not painted with that "Pass".
TEST_F(StationWindow, ARefusedStartTouchesNothing) {
  Open();
  StationOptions options;
  options.drives = 2;
  Plug(options);
  WaitForDiscovery(2);
  Start()->click();
  ASSERT_EQ(Text(0), "Pass");
  // A fresh drive in the first slot.
  usb_.Unplug(ports_[0].hub, ports_[0].port);
  ASSERT_TRUE(PumpUntil([&] { return g_nPortConnectedNum == 1 && !window_->ScanTimer()->isActive(); }));
  drives_[0] = station_sim::MakeSlotDrive(0, options);
  usb_.Plug(ports_[0].hub, ports_[0].port, station_sim::StationUsbDevice(0, drives_[0].drive));
  WaitForDiscovery(2);
  ASSERT_NE(Text(0), "Pass");
  const int rows = LogRows();
  dialogs_->SetShownFor(std::chrono::milliseconds(100));  // many refresh periods

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The pages are disabled while START checks: the emptied edit is refused all the same.
      {"emptied device number",
       [&] {
         Find<QPushButton>("SequenceSpeedButton")->click();
         WaitForDiscovery(2);
         Find<QLineEdit>("DeviceSequenceEdit1")->setText("");
       },
       "Device number can't be empty!"},
      {"data partition",
       [&] {
         Find<QPushButton>("SequenceSpeedButton")->click();  // mapping off again
         WaitForDiscovery(2);
         AP_INIState.EnDeleteVolumeBeforeMP = 0;
         qx_test::LayOutNtfsPartition(drives_[0].drive);
       },
       "Please remove the #2 SSD's disk partition (NTFS) before initialize the SSD."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const QString texts[] = {Text(0), Text(1)};
    const std::uint32_t colours[] = {Color(0), Color(1)};
    const int status[] = {PortDevInfo[g_DeviceToPortMap[0]].iStatus, PortDevInfo[g_DeviceToPortMap[1]].iStatus};
    const QString elapsed = Find<TLabeledEdit>("ElapsedTimeLabeledEdit")->text();
    dialogs_->Clear();
    Start()->click();
    EXPECT_EQ(dialogs_->MessageTexts(), std::vector<std::string>{c.message});
    for (int s = 0; s < 2; ++s) {
      EXPECT_EQ(Text(s), texts[s]) << s;
      EXPECT_EQ(Color(s), colours[s]) << s;
      EXPECT_EQ(PortDevInfo[g_DeviceToPortMap[s]].iStatus, status[s]) << s;
    }
    EXPECT_EQ(Find<TLabeledEdit>("ElapsedTimeLabeledEdit")->text(), elapsed);
    EXPECT_EQ(LogRows(), rows);
    EXPECT_TRUE(Start()->isEnabled());
    EXPECT_FALSE(window_->Running());
  }
}

// Closing the window during a run asks first; Yes stops the drives and the window goes once the
// run has ended, never before.
TEST_F(StationWindow, ClosingDuringARunStopsItFirst) {
  SetSetting("TimeOut", "600");
  Open();
  StationOptions options;
  options.drives = 2;
  options.faults = {{2, SimFaultKind::kHang}};
  Plug(options);
  WaitForDiscovery(2);
  bool asked = false;
  bool visible_after_yes = false;
  ClockTimer during;
  QObject::connect(&during, &ClockTimer::timeout, [&] {
    // Once the drives are under test (not while START's checks run).
    if (asked || !window_->Running() || g_SlotRun[1].exit_code != kThreadStillActive) return;
    asked = true;
    during.stop();
    dialogs_->AnswerMessage(qxui::IdNo);
    window_->close();
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(window_->Running()) << "No: the run goes on";
    dialogs_->AnswerMessage(qxui::IdYes);
    window_->close();
    visible_after_yes = window_->isVisible();
  });
  during.start(100);
  const int rows_before = LogRows();
  Start()->click();
  during.stop();
  ASSERT_TRUE(asked);
  EXPECT_TRUE(visible_after_yes) << "the window stays until the run has ended";
  EXPECT_EQ(Text(1), "(S00) Stop");
  EXPECT_EQ(LogRows(), rows_before + 2);
  EXPECT_EQ(dialogs_->MessageTexts(),
            (std::vector<std::string>(2, "The devices are still being tested.\nStop them and close the window?")));
  ASSERT_TRUE(PumpUntil([&] { return !window_->isVisible(); }));
}

TEST_F(StationWindow, DoubleClickRunsThatSlotAlone) {
  Open();
  StationOptions options;
  options.drives = 2;
  Plug(options);
  WaitForDiscovery(2);
  dialogs_->AnswerMessage(qxui::IdYes);
  const int rows_before = LogRows();
  QWidget* panel = Find<QWidget>("DevicePanel2");
  QTest::mouseDClick(panel, Qt::LeftButton);
  const auto log = dialogs_->Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].text, "Are you sure to execute selected MP flow with Device 2!\n");
  EXPECT_EQ(Text(1), "Pass");
  EXPECT_EQ(Text(0), QString("%1 MB").arg(PortDevInfo[g_DeviceToPortMap[0]].dwCapacityMB));
  EXPECT_EQ(LogRows(), rows_before + 1);
  EXPECT_EQ(g_SelectedDevice, 0);
}

TEST_F(StationWindow, SixteenDrivesPassInOneRun) {
  SetSetting("TimeOut", "600");  // sixteen simulated drives at once take more real time per system second
  Open();
  StationOptions options;
  options.drives = 16;
  options.bridges = SimBridges::kMixed;
  Plug(options);
  WaitForDiscovery(16);
  Start()->click();
  for (int s = 0; s < 16; ++s) {
    EXPECT_EQ(Text(s).toStdString(), "Pass") << s;
    EXPECT_EQ(Color(s), kColorPass) << s;
  }
  EXPECT_EQ(Find<TLabeledEdit>("YieldLabeledEdit")->text(), "16 / 16");
}

// A panel's control drawn as the operator sees it.
QImage Picture(QWidget* widget) { return widget->grab().toImage(); }

// True when the edit shows its text from the first character to the last.
bool ShowsWholeText(QLineEdit* edit) {
  const QPoint first(edit->contentsRect().left() + 3, edit->height() / 2);
  const QPoint last(edit->contentsRect().right() - 3, edit->height() / 2);
  return edit->cursorPositionAt(first) == 0 && edit->cursorPositionAt(last) == edit->text().size();
}

// Sixteen drives under a run: the panels refuse input, yet the status text, the gauge and the
// serial number are drawn as on an enabled panel; the window keeps START and Stop on screen at
// 1024 x 700 and the panels reachable; screenshots at three sizes.
TEST_F(StationWindow, PanelsUnderARunStayReadableAtEveryWindowSize) {
  Open();
  StationOptions options;
  options.drives = 16;
  options.bridges = SimBridges::kMixed;
  Plug(options);
  WaitForDiscovery(16);
  platform::SetClockSpeed(40.0);  // a run long enough to look at
  const QSize default_size = window_->size();

  bool looked = false;
  ClockTimer during;
  QObject::connect(&during, &ClockTimer::timeout, [&] {
    if (looked || !window_->Running()) return;
    for (int s = 0; s < 16; ++s) {
      if (g_DevicePercent[s] <= 0 || g_DevicePercent[s] >= 100) return;
    }
    looked = true;
    during.stop();
    auto settle = [] { QApplication::processEvents(); };
    settle();

    // Drawn disabled as enabled: the same pixels either way.
    QWidget* page = Find<QTabWidget>("SettingPageControl")->currentWidget();
    QWidget* box = Find<QWidget>("StyleScrollBox");
    for (const char* name : {"DeviceLabel3", "DeviceCGauge3", "SNLabeledEdit3"}) {
      SCOPED_TRACE(name);
      QWidget* widget = Find<QWidget>(name);
      EXPECT_FALSE(widget->isEnabled()) << "the panels refuse input during a run";
      const QImage disabled = Picture(widget);
      page->setEnabled(true);
      box->setEnabled(true);
      ASSERT_TRUE(widget->isEnabled());
      const QImage enabled = Picture(widget);
      box->setEnabled(false);
      page->setEnabled(false);
      EXPECT_TRUE(disabled == enabled);
    }
    QLabel* status = Find<QLabel>("DeviceLabel3");
    EXPECT_EQ(status->palette().color(QPalette::Disabled, QPalette::WindowText),
              status->palette().color(QPalette::Active, QPalette::WindowText));
    EXPECT_FALSE(qttest::SaveScreenshot(*window_, "station-run-sixteen").empty());

    // A small screen: START and Stop inside the window and shown; the pages scroll to the last
    // row of panels, also while the run disables the pages.
    window_->resize(1024, 700);
    settle();
    for (const char* name : {"ExecuteButton", "StopSpeedButton"}) {
      SCOPED_TRACE(name);
      QWidget* button = Find<QWidget>(name);
      const QRect at(button->mapTo(window_.get(), QPoint(0, 0)), button->size());
      EXPECT_TRUE(window_->rect().contains(at)) << at.x() << "," << at.y();
      EXPECT_TRUE(button->isVisible());
    }
    EXPECT_TRUE(Find<QPushButton>("StopSpeedButton")->isEnabled());
    auto* pages = Find<QScrollArea>("PageScrollBox");
    QWidget* last = Find<QWidget>("DevicePanel16");
    const int last_bottom = last->mapTo(pages->widget(), QPoint(0, last->height())).y();
    EXPECT_LE(last_bottom, pages->verticalScrollBar()->maximum() + pages->viewport()->height());
    EXPECT_TRUE(pages->verticalScrollBar()->isEnabled());
    EXPECT_FALSE(qttest::SaveScreenshot(*window_, "station-run-1024x700").empty());

    // A large screen: the panels take the room.
    window_->resize(1600, 1000);
    settle();
    EXPECT_GT(Find<QWidget>("DevicePanel1")->width(), 247 + 100);
    EXPECT_GT(Find<QWidget>("DevicePanel1")->height(), 104 + 20);
    EXPECT_FALSE(qttest::SaveScreenshot(*window_, "station-run-1600x1000").empty());
    window_->resize(default_size);
    settle();
  });
  during.start(100);
  Start()->click();
  during.stop();
  platform::SetClockSpeed(kSpeed);
  EXPECT_TRUE(looked);
  for (int s = 0; s < 16; ++s) EXPECT_EQ(Text(s).toStdString(), "Pass") << s;
}

// A serial number of twenty places is shown whole in both layouts, at any window size.
TEST_F(StationWindow, ATwentyPlaceSerialNumberIsShownWhole) {
  Open();
  WaitForDiscovery(0);  // the first discovery redraws the panels: it comes before the texts are set
  auto* serial = Find<TLabeledEdit>("SNLabeledEdit6");
  for (const char* layout : {"BlockLayout", "ListLayout"}) {
    Find<QAction>(layout)->trigger();
    for (const QSize size : {QSize(1024, 700), QSize(1000, 790), QSize(1600, 1000)}) {
      for (const char* text : {"3192D51ZT2412A000001", "WMWMWMWMWMWMWMWMWMWM"}) {
        SCOPED_TRACE(std::string(layout) + " " + text + " " + std::to_string(size.width()));
        window_->resize(size);
        QApplication::processEvents();
        serial->setText(text);
        QApplication::processEvents();
        EXPECT_EQ(serial->text(), text);
        EXPECT_TRUE(ShowsWholeText(serial->edit()));
      }
    }
  }
  Find<QAction>("BlockLayout")->trigger();
  EXPECT_FALSE(qttest::SaveScreenshot(*window_, "station-serial-whole").empty());
}

// ---- Menus, service commands and window commands ----

// Records what the window asks of the desktop.
class RecordingShell : public station_shell::Shell {
 public:
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, std::string>> started;
  bool Open(const std::string& path) override {
    opened.push_back(path);
    return true;
  }
  bool Start(const std::string& program, const std::string& folder) override {
    started.emplace_back(program, folder);
    return true;
  }
};

std::vector<std::string> MenuNames(QMenu* menu) {
  std::vector<std::string> names;
  for (QAction* action : menu->actions()) {
    if (action->isSeparator()) {
      names.push_back("-");
    } else if (action->menu() != nullptr) {
      names.push_back(action->menu()->objectName().toStdString());
    } else {
      names.push_back(action->objectName().toStdString());
    }
  }
  return names;
}

TEST_F(StationWindow, MainMenuHoldsEveryCommandInItsPlace) {
  Open();
  auto menu = [&](const char* name) { return Find<QMenu>(name); };
  EXPECT_EQ(MenuNames(menu("File")),
            (std::vector<std::string>{"OpenDORORUini", "LoadINI", "SaveINI", "-", "OpenFlashini", "LoadFlashini", "-",
                                      "OpenFolder", "ClearLogFiles", "-", "Exit"}));
  EXPECT_EQ(MenuNames(menu("Tool")),
            (std::vector<std::string>{"EraseCodeBlock", "-", "JumpToLoader", "JumpToSystem", "ProgramSPI", "-",
                                      "DumpDPD", "SelectTMCfolder", "-", "CreateRDTAnalysisFile", "PollingRDT", "-",
                                      "AutoMP1", "-", "DramTool1", "DelPartition"}));
  EXPECT_EQ(MenuNames(menu("Windows")),
            (std::vector<std::string>{"MPT", "SORT", "-", "Layout", "WindowSize", "-", "PortMapping1"}));
  EXPECT_EQ(MenuNames(menu("PortMapping1")), (std::vector<std::string>{"Auto", "Manual"}));
  EXPECT_EQ(MenuNames(menu("Help")), std::vector<std::string>{"About"});
  EXPECT_EQ(Find<QMenuBar>("MainMenu")->actions().size(), 4);
}

TEST_F(StationWindow, LockedCommandsGiveTheWindowBackOnEveryExit) {
  Open();
  auto idle = [&] {
    return Start()->isEnabled() && Find<QPushButton>("RefreshButton")->isEnabled() &&
           Find<QMenu>("Tool")->menuAction()->isEnabled() && Find<QTabWidget>("SettingPageControl")->widget(2)->isEnabled();
  };
  // No drive: told so, nothing locked.
  Find<QPushButton>("ReadChipIDButton")->click();
  EXPECT_EQ(dialogs_->MessageTexts(), std::vector<std::string>{"No connected device!!"});
  EXPECT_TRUE(idle());

  StationOptions options;
  options.drives = 1;
  Plug(options);
  WaitForDiscovery(1);
  dialogs_->Clear();
  dialogs_->AnswerMessage(qxui::IdNo);  // Erase Code Block? No
  Find<QAction>("EraseCodeBlock")->trigger();
  EXPECT_TRUE(idle());
  dialogs_->AnswerFile(std::nullopt);  // no SPI file chosen
  Find<QAction>("ProgramSPI")->trigger();
  EXPECT_TRUE(idle());
  Find<QPushButton>("ReadChipIDButton")->click();
  EXPECT_TRUE(idle());
  EXPECT_EQ(Find<TLabeledEdit>("ChipIDLabeledEdit")->text(), "00000000  00000000  00000000");
  Find<QAction>("JumpToLoader")->trigger();
  EXPECT_TRUE(idle());
  EXPECT_EQ(dialogs_->MessageTexts(),
            (std::vector<std::string>{"Are you sure to Erase Code Block?", "NO SPI BIN SELECT\n"}));
}

TEST_F(StationWindow, LayoutsAndWindowSizesPlaceThePanels) {
  Open();
  auto at = [&](int device) { return Find<QWidget>(QString("DevicePanel%1").arg(device))->geometry(); };
  QWidget* area = Find<QWidget>("StyleScrollBoxContents");
  // The panels tile the whole panel area, each at least its own size (247 x 104 in the block
  // layout, 990 x 26 a row in the list): a window with more room stretches them.
  Find<QAction>("BlockLayout")->trigger();
  EXPECT_EQ(at(1).topLeft(), QPoint(0, 0));
  EXPECT_GE(at(1).width(), 247);
  EXPECT_GE(at(1).height(), 104);
  EXPECT_EQ(at(6).topLeft(), at(1).bottomRight() + QPoint(1, 1));
  EXPECT_EQ(at(16).bottomRight(), QPoint(area->width() - 1, area->height() - 1));
  EXPECT_TRUE(Find<QAction>("BlockLayout")->isChecked());
  EXPECT_FALSE(Find<QAction>("ListLayout")->isChecked());
  EXPECT_EQ(AP_INIState.DevicePanelStyle, 1);
  Find<QAction>("ListLayout")->trigger();
  EXPECT_EQ(at(1).topLeft(), QPoint(0, 0));
  EXPECT_GE(at(1).width(), 990);
  EXPECT_GE(at(1).height(), 26);
  EXPECT_EQ(at(6).top(), at(5).bottom() + 1);
  EXPECT_EQ(at(16).bottomRight(), QPoint(area->width() - 1, area->height() - 1));
  QApplication::processEvents();  // the window lays itself out again
  EXPECT_FALSE(qttest::SaveScreenshot(*window_, "station-list-layout").empty());

  const int full_height = window_->height();
  const int full_top = Find<QWidget>("StyleScrollBox")->y();
  Find<QAction>("Partial")->trigger();
  EXPECT_EQ(AP_INIState.WindowSizeMode, 1);
  EXPECT_EQ(Find<QWidget>("StyleScrollBox")->y(), 3);
  EXPECT_LT(window_->height(), full_height);
  QApplication::processEvents();
  EXPECT_FALSE(qttest::SaveScreenshot(*window_, "station-partial").empty());
  Find<QAction>("Full")->trigger();
  EXPECT_EQ(window_->height(), full_height);
  EXPECT_EQ(Find<QWidget>("StyleScrollBox")->y(), full_top);
  Find<QAction>("BlockLayout")->trigger();
}

TEST_F(StationWindow, FileCommandsKeepWhatTheyCannotReplace) {
  const std::string logs = tool_.Folder() + "my logs & more/";
  std::filesystem::create_directories(logs);
  SetSetting("LogPath", logs);
  Open();
  RecordingShell shell;
  station_shell::Shell* desktop = station_shell::SetShell(&shell);

  Find<QAction>("OpenFolder")->trigger();
  EXPECT_EQ(shell.opened, std::vector<std::string>{logs}) << "one argument, blanks and & included";

  // The flash list is no settings file, whatever its letter case.
  const std::string settings_before = window_->IniFile();
  dialogs_->AnswerFile(tool_.Folder() + "FLASH.INI");
  Find<QAction>("LoadINI")->trigger();
  EXPECT_EQ(dialogs_->MessageTexts(),
            std::vector<std::string>{"The file is a setting file for flash, please choose a correct setting file for MP tool!"});
  EXPECT_EQ(window_->IniFile(), settings_before);

  // A malformed flash list leaves the list and both choices as they were.
  auto* vendor = Find<QComboBox>("FlashVendorComboBox");
  auto* type = Find<QComboBox>("FlashTypeComboBox");
  const int vendors = vendor->count();
  const QString chosen = type->currentText();
  std::ofstream(tool_.Folder() + "bad.ini") << "[Vendor]\nName00=Other\n[Other]\nName000=short line\n";
  dialogs_->Clear();
  dialogs_->AnswerFile(tool_.Folder() + "bad.ini");
  Find<QAction>("LoadFlashini")->trigger();
  EXPECT_EQ(dialogs_->MessageTexts(), std::vector<std::string>{"Please make sure the flash file bad.ini format correct!\n"});
  EXPECT_EQ(vendor->count(), vendors);
  EXPECT_EQ(type->currentText(), chosen);

  // Clear Log Files: plain text files go, read-only and hidden ones stay, the yield is zero.
  std::ofstream(logs + "a.txt") << "x";
  std::ofstream(logs + ".b.txt") << "x";
  std::ofstream(logs + "c.txt") << "x";
  std::filesystem::permissions(logs + "c.txt", std::filesystem::perms::owner_write, std::filesystem::perm_options::remove);
  AP_INIState.TotalTestCount = 7;
  AP_INIState.NumberOfPass = 5;
  dialogs_->Clear();
  dialogs_->AnswerMessage(qxui::IdYes);
  Find<QAction>("ClearLogFiles")->trigger();
  ASSERT_EQ(dialogs_->Log().size(), 1u);
  EXPECT_EQ(dialogs_->Log()[0].default_answer, qxui::IdNo);  // one Enter deletes nothing
  EXPECT_FALSE(std::filesystem::exists(logs + "a.txt"));
  EXPECT_TRUE(std::filesystem::exists(logs + ".b.txt"));
  EXPECT_TRUE(std::filesystem::exists(logs + "c.txt"));
  EXPECT_EQ(AP_INIState.TotalTestCount, 0u);
  EXPECT_EQ(Find<TLabeledEdit>("YieldLabeledEdit")->text(), "0 / 0");
  station_shell::SetShell(desktop);
}

}  // namespace

namespace {

// The station on a Linux machine whose only disks hold its own file systems or sit on SATA: it
// starts and its first discovery leaves every slot empty.
TEST(StationOnLinux, AMachineWithoutCleanBridgedDrivesLeavesEverySlotEmpty) {
  ResetSettingsRecords();
  ResetParameterRecords();
  ResetFlashList();
  ResetInstanceTables();
  ResetUsbRecords();
  ResetRunState();
  ResetDiscoveryState();
  station::ResetStationSettings();
  platform::SetClockSpeed(kSpeed);
  StationToolFolder tool;
  FakeSysfs sysfs;
  const std::string root = sysfs.AddRootHub(1, 2);
  const auto sdb = sysfs.AddDisk(sysfs.AddUsb(root, 1), "sdb", "8:16");
  sysfs.AddPartition(sdb, "sdb1", "8:17", 1);
  sysfs.AddDisk("", "sda", "8:0", false);
  sysfs.SetMountInfo("22 1 8:17 / / rw shared:1 - ext4 /dev/sdb1 rw\n");
  sysfs.SetSwaps("Filename Type Size Used Priority\n");
  platform::DeviceBackend* previous = platform::CurrentDeviceBackend();
  platform::linux_backend::UseLinuxStation(
      {sysfs.Sys().string(), sysfs.Dev().string(), sysfs.MountInfo().string(), sysfs.Swaps().string()});
  platform::SetNamedLockFolder(tool.Folder());
  {
    TraceCapture trace;
    TMainForm window(tool.Folder());
    ASSERT_TRUE(PumpUntil([&] { return !window.ScanTimer()->isActive(); }));
    EXPECT_EQ(g_nPortConnectedNum, 0);
    for (const auto& port : g_DeviceToPortMap) EXPECT_EQ(port, kUnmappedSlot);
    EXPECT_FALSE(window.findChild<QPushButton*>("ExecuteButton")->isEnabled());
    EXPECT_TRUE(trace.Contains("disk sdb left out: it holds the root file system"));
    EXPECT_TRUE(trace.Contains("disk sda left out: it is not behind a USB bridge"));
  }
  platform::SetNamedLockFolder("");
  platform::SetUsbTopology(nullptr);
  platform::SetStorageEnumeration(nullptr);
  platform::SetHidBus(nullptr);
  platform::SetDeviceEvents(nullptr);
  platform::SetVolumeSystem(nullptr);
  platform::SetDeviceBackend(previous);
  platform::SetClockSpeed(1.0);
}

}  // namespace

TEST_F(StationWindow, ADriveThatStopsAnsweringNeverHoldsTheWindow) {
  SetSetting("TimeOut", "120");
  Open();
  StationOptions options;
  options.drives = 4;
  options.faults = {{3, SimFaultKind::kStall}};
  Plug(options);
  WaitForDiscovery(4);
  const int rows_before = LogRows();
  Start()->click();
  EXPECT_EQ(Text(2), "(C00) Preformat Fail");
  ASSERT_TRUE(Start()->isEnabled());

  // START again: its checks ask every drive for its mode, the hung one too. The window keeps
  // running its timers meanwhile, and the run ends with a failure for the hung drive.
  int ticks = 0;
  ClockTimer probe;
  QObject::connect(&probe, &ClockTimer::timeout, [&] { ++ticks; });
  probe.start(1000);
  Start()->click();
  probe.stop();
  EXPECT_GT(ticks, 0);
  EXPECT_FALSE(window_->Running());
  EXPECT_TRUE(Start()->isEnabled());
  for (int s : {0, 1, 3}) EXPECT_EQ(Text(s), "Pass") << s;
  // It did not answer before its first step: the panel says so, with that step's code.
  EXPECT_EQ(Text(2), "(M00) No answer");
  EXPECT_EQ(Color(2), kColorFail);
  EXPECT_EQ(LogRows(), rows_before + 8);
}

// A drive that stops answering under Refresh: discovery's vendor-mode switch runs off the window's
// thread, which keeps answering (a timer of the station clock fires while the drive is silent:
// the clock waits at its deadline for the window's thread, so only a held window misses it); the
// drive's commands end with the transport's time-out.
TEST_F(StationWindow, ADriveThatStopsAnsweringNeverHoldsDiscovery) {
  Open();
  StationOptions options;
  options.drives = 2;
  Plug(options);
  WaitForDiscovery(2);
  const std::thread::id window_thread = std::this_thread::get_id();
  std::atomic<int> commands{0};
  std::atomic<int> on_window{0};
  platform::SetClockSpeed(50.0);  // a command's time-out: 0.2 s of real time
  const std::uint64_t silent_until = platform::NowMs() + 120'000;
  drives_[1].faults->StallOn(
      [&](const simdrive::CommandBlock&) {
        ++commands;
        if (std::this_thread::get_id() == window_thread) ++on_window;
        return true;
      },
      silent_until);
  int ticks = 0;
  ClockTimer probe;
  QObject::connect(&probe, &ClockTimer::timeout, [&] {
    if (platform::NowMs() < silent_until) ++ticks;
  });
  probe.start(1000);
  Find<QPushButton>("RefreshButton")->click();
  probe.stop();
  platform::SetClockSpeed(kSpeed);
  EXPECT_GT(commands.load(), 0);
  EXPECT_EQ(on_window.load(), 0) << "a drive command ran on the window's thread";
  EXPECT_GT(ticks, 0) << "the window answered while the drive was silent";
  EXPECT_TRUE(window_->State().Idle());
}

TEST_F(StationWindow, AHungDriveTimesOutWhileAModalBoxIsOpen) {
  SetSetting("TimeOut", "5");  // five minutes of system time
  Open();
  StationOptions options;
  options.drives = 1;
  Plug(options);
  WaitForDiscovery(1);
  // The drive's defect scan never ends.
  drives_[0].faults->NeverFinish(simdrive::Opcode(0x02));
  bool timed_out_while_shown = false;
  dialogs_->HoldNextUntil(
      [&] {
        timed_out_while_shown = Text(0) == "(T00)  Fail" && Color(0) == kColorFail;
        return timed_out_while_shown;
      },
      std::chrono::seconds(60));
  // A box opened inside the run's wait once the drive hangs; it stays open until the drive shows
  // its time-out.
  ClockTimer opener;
  QObject::connect(&opener, &ClockTimer::timeout, [&] {
    if (drives_[0].faults->Matches(simdrive::Opcode(0x02)) == 0) return;
    opener.stop();
    qxui::MessageBox(window_.get(), "Held open", "");
  });
  opener.start(100);
  Start()->click();
  opener.stop();
  EXPECT_TRUE(timed_out_while_shown);
  EXPECT_EQ(dialogs_->MessageTexts(), std::vector<std::string>{"Held open"});
  EXPECT_EQ(Text(0), "(T00)  Fail");
  EXPECT_EQ(PortDevInfo[g_DeviceToPortMap[0]].dwErrorCode, static_cast<DWORD>(38));
  EXPECT_TRUE(Start()->isEnabled());
}

// The run ends when its drives end: a box opened inside the run's wait stays open while the drive
// finishes, and the yield, the run log and START are given back before it closes.
TEST_F(StationWindow, ARunWhoseDrivesEndUnderAnOpenBoxEndsBeforeTheBoxCloses) {
  Open();
  StationOptions options;
  options.drives = 1;
  Plug(options);
  WaitForDiscovery(1);
  const int rows = LogRows();
  // The drive's defect scan waits until the box is open.
  drives_[0].faults->NeverFinish(simdrive::Opcode(0x02));
  bool ended_while_shown = false;
  dialogs_->HoldNextUntil(
      [&] {
        ended_while_shown = Start()->isEnabled() && window_->State().Idle() && LogRows() == rows + 1 &&
                            Find<TLabeledEdit>("YieldLabeledEdit")->text() == "1 / 1";
        return ended_while_shown;
      },
      std::chrono::seconds(60), [&] { drives_[0].faults->Clear(); });
  ClockTimer opener;
  QObject::connect(&opener, &ClockTimer::timeout, [&] {
    if (drives_[0].faults->Matches(simdrive::Opcode(0x02)) == 0) return;
    opener.stop();
    qxui::MessageBox(window_.get(), "Held open", "");
  });
  opener.start(100);
  Start()->click();
  opener.stop();
  EXPECT_TRUE(ended_while_shown) << "the run ended only when the box closed";
  EXPECT_EQ(dialogs_->MessageTexts(), std::vector<std::string>{"Held open"});
  EXPECT_EQ(Text(0), "Pass");
}

// Counts what reaches a slot's widgets: repaints and palette changes.
class TouchCounter : public QObject {
 public:
  void Watch(QWidget* widget) { widget->installEventFilter(this); }
  int touches = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint || event->type() == QEvent::PaletteChange) ++touches;
    return false;
  }
};

// While every drive waits in a long step the refresh sleeps; a slot whose run status changes
// wakes it and shows the change, and the slot that did not change is left untouched.
TEST_F(StationWindow, TheRefreshCopiesOnlyWhatChanged) {
  Open();
  StationOptions options;
  options.drives = 2;
  options.faults = {{1, SimFaultKind::kHang}, {2, SimFaultKind::kHang}};  // the preformat never ends
  Plug(options);
  WaitForDiscovery(2);
  TouchCounter changed;
  TouchCounter unchanged;
  for (const char* name : {"DeviceLabel%1", "DevicePanel%1", "DeviceCGauge%1", "SNLabeledEdit%1"}) {
    changed.Watch(Find<QWidget>(QString(name).arg(1)));
    unchanged.Watch(Find<QWidget>(QString(name).arg(2)));
  }
  auto* gauge = Find<TCGauge>("DeviceCGauge1");
  int stage = 0;
  QString unchanged_text;
  int unchanged_touches = -1;
  ClockTimer during;
  QObject::connect(&during, &ClockTimer::timeout, [&] {
    const bool asleep = !window_->RefreshTimer()->isActive();
    if (stage == 0) {
      for (const auto& drive : drives_) {
        if (drive.faults->Matches(simdrive::Opcode(0x02)) == 0) return;
      }
      if (!asleep || Text(0).isEmpty() || Text(1).isEmpty()) return;
      // A change of the first slot, as its worker makes one, once the last copies are painted.
      QCoreApplication::sendPostedEvents();
      unchanged_text = Text(1);
      changed.touches = unchanged.touches = 0;
      g_DeviceStatusText[0].Set("Changed");
      g_DevicePanelColor[0] = kColorPass;
      g_DevicePercent[0] = 77;
      NotifySlotChanged(0);
      stage = 1;
    } else if (stage == 1) {
      if (Text(0) != "Changed" || Color(0) != kColorPass || gauge->Progress() != 77 || !asleep) return;
      EXPECT_EQ(Text(1), unchanged_text);
      QCoreApplication::sendPostedEvents();  // the repaints the refresh asked for
      unchanged_touches = unchanged.touches;
      stage = 2;
      during.stop();
      Find<QPushButton>("StopSpeedButton")->click();
    }
  });
  during.start(100);
  // Should the stages never come, Stop ends the run (half an hour of system time: long past them).
  ClockTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &ClockTimer::timeout, [&] { Find<QPushButton>("StopSpeedButton")->click(); });
  guard.start(1'800'000);
  Start()->click();
  EXPECT_EQ(stage, 2);
  EXPECT_GT(changed.touches, 0);
  EXPECT_EQ(unchanged_touches, 0);
}

TEST_F(StationWindow, StopEndsAServiceCommandOnADriveThatStopsAnswering) {
  Open();
  StationOptions options;
  options.drives = 1;
  Plug(options);
  WaitForDiscovery(1);
  platform::SetClockSpeed(10);  // each unanswered command: a second of real time
  drives_[0].faults->StallOn([](const simdrive::CommandBlock&) { return true; }, platform::NowMs() + 3'600'000);
  // The operator presses Stop while Read Chip ID waits on the drive.
  int commands_at_stop = -1;
  ClockTimer operator_timer;
  QObject::connect(&operator_timer, &ClockTimer::timeout, [&] {
    if (drives_[0].faults->Commands() == 0) return;
    operator_timer.stop();
    commands_at_stop = drives_[0].faults->Commands();
    Find<QPushButton>("StopSpeedButton")->click();
  });
  operator_timer.start(100);
  Find<QPushButton>("ReadChipIDButton")->click();
  operator_timer.stop();
  platform::SetClockSpeed(kSpeed);
  ASSERT_GT(commands_at_stop, 0) << "the window answered while the command waited";
  EXPECT_LE(drives_[0].faults->Commands(), commands_at_stop + 1) << "nothing more reached the drive";
  EXPECT_EQ(Find<TLabeledEdit>("ChipIDLabeledEdit")->text(), "00000000  00000000  00000000");
  EXPECT_TRUE(Start()->isEnabled());
}

TEST_F(StationWindow, TheSerialNumberCounterIsSavedAfterEachRun) {
  {
    qx::ProfileIni ini(tool_.Path("DORORU.ini"));
    ASSERT_TRUE(ini.WriteString("DeviceSetting", "SNInputMode", "1"));
  }
  const std::string before = qx::ProfileIni(tool_.Path("DORORU.ini")).ReadString("DeviceSetting", "SerialNum", "");
  Open();
  StationOptions options;
  options.drives = 2;
  Plug(options);
  WaitForDiscovery(2);
  Start()->click();
  ASSERT_FALSE(window_->Running());
  // Without the window closing (a crash, a power loss), the file holds the next serial to burn.
  const std::string after = qx::ProfileIni(tool_.Path("DORORU.ini")).ReadString("DeviceSetting", "SerialNum", "");
  EXPECT_NE(after, before);
  EXPECT_EQ(after, AP_INIState.SerialNum.str());
  // The Target SN box shows the serial the next drive gets.
  auto* target = window_->findChild<TLabeledEdit*>("TargetSN_LabE");
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->text().toStdString(),
            BuildSerialNumber(AP_INIState.SerialNumString.str(), AP_INIState.SerialNum.str(),
                              AP_INIState.SNTimeString.str(), AP_INIState.SNLength));
  EXPECT_FALSE(target->text().isEmpty());
}

// ---- Every drive its own identity, once -------------------------------------------------------

namespace {

std::string FileSerial(const std::string& path) {
  return qx::ProfileIni(path).ReadString("DeviceSetting", "SerialNum", "");
}

}  // namespace

class StationIdentity : public StationWindow {
 protected:
  void SetDeviceSetting(const std::string& key, const std::string& value) {
    qx::ProfileIni ini(tool_.Path("DORORU.ini"));
    ASSERT_TRUE(ini.WriteString("DeviceSetting", key, value));
  }
  // Another drive takes the first one's place behind the same bridge.
  void ReplaceTheFirstDrive() {
    usb_.Unplug(ports_[0].hub, ports_[0].port);
    drives_[0] = station_sim::MakeSlotDrive(0, StationOptions{});
    usb_.Plug(ports_[0].hub, ports_[0].port, station_sim::StationUsbDevice(0, drives_[0].drive));
  }
  // During the run started next: once the first drive has passed, another drive takes its place
  // behind the same bridge and Stop ends the run.
  void SwapTheFirstDriveOnceItPassed(ClockTimer& during, bool& swapped) {
    QObject::connect(&during, &ClockTimer::timeout, [this, &swapped] {
      if (swapped || !window_->Running() || PortDevInfo[1].iStatus != 1) return;
      swapped = true;
      ReplaceTheFirstDrive();
      Find<QPushButton>("StopSpeedButton")->click();
    });
    during.start(100);
  }
  // Answers the next barcode box with "<prefix>-<port>", typed and confirmed.
  void AnswerBarcode(const std::string& prefix, std::function<void()> while_open = {}) {
    dialogs_->AnswerModal([prefix, while_open](QDialog* dialog) {
      auto* box = dynamic_cast<TBarcodeInputBoxForm*>(dialog);
      if (box == nullptr) return 0;
      box->show();
      if (while_open) while_open();
      box->BarcodeInputBoxLabeledEdit1->setText(QString::fromStdString(prefix + "-" + std::to_string(box->m_nPort)));
      box->OKButtonClick();
      return box->result();
    });
  }
  int BarcodeBoxes() const {
    int boxes = 0;
    for (const auto& asked : dialogs_->Log()) boxes += asked.kind == qxui::ScriptedDialogs::Asked::kModal ? 1 : 0;
    return boxes;
  }
  bool Said(const std::string& text) const {
    for (const std::string& message : dialogs_->MessageTexts())
      if (message.rfind(text, 0) == 0) return true;
    return false;
  }
};

// The operator keeps a damaged settings file ("No" to its replacement) and lets START use the
// default it gave: the counter still goes into it after each run, by its own line, and the exit
// leaves it there.
TEST_F(StationIdentity, TheCounterOfAKeptDamagedFileIsSavedAfterTheRunAndAtExit) {
  SetDeviceSetting("SNInputMode", "1");
  SetDeviceSetting("SerialNum", "ZT2412A000001");
  std::string text = tool_.Read("DORORU.ini");
  const std::size_t version = text.find("FirmwareVer=");
  text.replace(version, text.find('\r', version) - version, "FirmwareVer");
  tool_.Write("DORORU.ini", text);
  dialogs_->AnswerMessage(qxui::IdNo);
  Open();
  const auto asked = dialogs_->MessageTexts();
  ASSERT_TRUE(std::any_of(asked.begin(), asked.end(), [](const std::string& m) { return m.find("is damaged") != std::string::npos; }));
  StationOptions options;
  options.drives = 2;
  Plug(options);
  WaitForDiscovery(2);
  dialogs_->Clear();
  dialogs_->AnswerMessage(qxui::IdYes);  // START's question about the defaulted FirmwareVer
  Start()->click();
  ASSERT_FALSE(window_->Running());
  ASSERT_FALSE(dialogs_->MessageTexts().empty());
  EXPECT_EQ(dialogs_->MessageTexts()[0].rfind("1 settings in use were taken from a default", 0), 0u)
      << dialogs_->MessageTexts()[0];
  ASSERT_EQ(AP_INIState.SerialNum.str(), "ZT2412A000003");
  EXPECT_EQ(FileSerial(tool_.Path("DORORU.ini")), "ZT2412A000003");
  EXPECT_NE(tool_.Read("DORORU.ini").find("\r\nFirmwareVer\r\n"), std::string::npos) << "only the counter's lines change";
  window_.reset();
  EXPECT_EQ(FileSerial(tool_.Path("DORORU.ini")), "ZT2412A000003");
}

// A settings file cut short (kept with "No"): START names how many settings came from defaults and
// on which pages, and asks before any drive is touched; "Yes" confirms them for the next STARTs.
TEST_F(StationIdentity, ACutFileIsAskedAboutBeforeADriveIsTouched) {
  const std::string demo = tool_.Read("DORORU.ini");
  tool_.Write("DORORU.ini", demo.substr(0, demo.find("MaxThermal=")));
  dialogs_->AnswerMessage(qxui::IdNo);
  Open();
  StationOptions options;
  options.drives = 2;
  Plug(options);
  WaitForDiscovery(2);
  auto commands = [&] { return drives_[0].faults->Commands() + drives_[1].faults->Commands(); };
  const auto before = commands();
  const std::uint32_t yield = AP_INIState.TotalTestCount;
  const std::size_t defaulted = station::DamagedSettingsInUse().keys.size();
  ASSERT_GT(defaulted, 100u);

  dialogs_->Clear();  // the question's own default: No
  Start()->click();
  ASSERT_EQ(dialogs_->Log().size(), 1u) << ::testing::PrintToString(dialogs_->MessageTexts());
  const auto asked = dialogs_->Log()[0];
  EXPECT_EQ(asked.buttons, qxui::Buttons::YesNo);
  EXPECT_EQ(asked.default_answer, qxui::IdNo);
  EXPECT_EQ(asked.text.rfind(std::to_string(defaulted) + " settings in use were taken from a default", 0), 0u) << asked.text;
  EXPECT_NE(asked.text.find("pages: SYS FW Setting, SORT FW Setting"), std::string::npos) << asked.text;
  EXPECT_FALSE(window_->Running());
  EXPECT_EQ(commands(), before) << "no drive was touched";
  EXPECT_EQ(AP_INIState.TotalTestCount, yield);

  dialogs_->Clear();
  dialogs_->AnswerMessage(qxui::IdYes);
  Start()->click();
  ASSERT_FALSE(window_->Running());
  EXPECT_EQ(AP_INIState.TotalTestCount, yield + 2);
  dialogs_->Clear();
  Start()->click();
  ASSERT_FALSE(window_->Running());
  EXPECT_EQ(AP_INIState.TotalTestCount, yield + 4);
  for (const std::string& text : dialogs_->MessageTexts()) EXPECT_EQ(text.find("settings in use"), std::string::npos);
}

// "Yes" to a damaged file writes its defaults into the file, but they stay unconfirmed across a
// restart: START asks about them again, and refuses while a serial-number setting is among them
// (a cut Max SN switch does not let a run go past the end serial number).
TEST_F(StationIdentity, DefaultsWrittenWithYesAreStillAskedAboutAfterARestart) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
    const char* said;  // START's first words
  } cases[] = {
      {"cut short", [](std::string text) { return text.substr(0, text.find("MaxThermal=")); }, nullptr},
      {"Max SN cut",
       [](std::string text) {
         const std::size_t at = text.find("EnMaxSN=");
         return text.erase(at, text.find('\n', at) + 1 - at);
       },
       "The serial number settings [DeviceSetting] EnMaxSN were taken from a default"},
  };
  const std::string demo = tool_.Read("DORORU.ini");
  bool plugged = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window_.reset();
    std::filesystem::remove(tool_.Path("DORORU.ini.unconfirmed"));
    tool_.Write("DORORU.ini", demo);
    if (c.said != nullptr) {
      // The counter lies past the end serial number that Max SN set.
      SetDeviceSetting("SerialNum", "ZT2412A000004");
      SetDeviceSetting("MaxSerialNum", "ZT2412A000002");
      SetDeviceSetting("EnMaxSN", "1");
    }
    const std::string counter = FileSerial(tool_.Path("DORORU.ini"));
    tool_.Write("DORORU.ini", c.damage(tool_.Read("DORORU.ini")));
    dialogs_->Clear();
    dialogs_->AnswerMessage(qxui::IdYes);
    Open();
    const std::size_t defaulted = station::DamagedSettingsInUse().keys.size();
    ASSERT_GT(defaulted, 0u);
    EXPECT_NE(dialogs_->MessageTexts()[0].find("the defaults above are written into the file"), std::string::npos);
    // Restarted on the repaired file: nothing is questioned at the load.
    window_.reset();
    dialogs_->Clear();
    Open();
    EXPECT_TRUE(dialogs_->MessageTexts().empty()) << ::testing::PrintToString(dialogs_->MessageTexts());
    if (!plugged) {
      StationOptions options;
      options.drives = 2;
      Plug(options);
      plugged = true;
    }
    WaitForDiscovery(2);
    const auto before = drives_[0].faults->Commands() + drives_[1].faults->Commands();
    dialogs_->Clear();  // No to a question
    Start()->click();
    ASSERT_FALSE(window_->Running());
    ASSERT_FALSE(dialogs_->MessageTexts().empty());
    if (c.said == nullptr) {
      EXPECT_TRUE(Said(std::to_string(defaulted) + " settings in use were taken from a default"))
          << dialogs_->MessageTexts()[0];
    } else {
      EXPECT_TRUE(Said(c.said)) << dialogs_->MessageTexts()[0];
    }
    EXPECT_EQ(drives_[0].faults->Commands() + drives_[1].faults->Commands(), before) << "no drive was touched";
    EXPECT_EQ(FileSerial(tool_.Path("DORORU.ini")), counter);
  }
}

// The EUI-64 switch is an identity setting: a damaged one refuses START as a damaged serial
// setting does, rather than falling back to one fixed EUI-64 for every drive.
TEST_F(StationIdentity, ADamagedEuiSwitchRefusesStart) {
  SetSetting("EnZezavaSNtoEUI64", "x1");
  dialogs_->AnswerMessage(qxui::IdNo);
  Open();
  StationOptions options;
  options.drives = 2;
  Plug(options);
  WaitForDiscovery(2);
  const auto before = drives_[0].faults->Commands() + drives_[1].faults->Commands();
  dialogs_->Clear();
  dialogs_->AnswerMessage(qxui::IdYes);
  Start()->click();
  ASSERT_FALSE(window_->Running());
  EXPECT_TRUE(Said("The serial number settings [Setting] EnZezavaSNtoEUI64 were taken from a default")) << ::testing::PrintToString(dialogs_->MessageTexts());
  EXPECT_EQ(drives_[0].faults->Commands() + drives_[1].faults->Commands(), before);
}

// An emptied serial-number mode in a counting file: START refuses (it does not only ask), so no
// two drives get one serial number, until the settings shown are saved.
TEST_F(StationIdentity, AnEmptiedSerialModeRefusesStartUntilTheSettingsAreSaved) {
  SetDeviceSetting("SNInputMode", "1");
  SetDeviceSetting("SerialNum", "ZT2412A000001");
  SetDeviceSetting("SNInputMode", "");
  dialogs_->AnswerMessage(qxui::IdNo);
  Open();
  StationOptions options;
  options.drives = 2;
  Plug(options);
  WaitForDiscovery(2);
  const auto before = drives_[0].faults->Commands() + drives_[1].faults->Commands();
  const std::uint32_t yield = AP_INIState.TotalTestCount;
  for (int attempt = 0; attempt < 2; ++attempt) {
    dialogs_->Clear();
    dialogs_->AnswerMessage(qxui::IdYes);  // no question would let it through
    Start()->click();
    ASSERT_FALSE(window_->Running());
    EXPECT_TRUE(Said("The serial number settings [DeviceSetting] SNInputMode were taken from a default"))
        << ::testing::PrintToString(dialogs_->MessageTexts());
    EXPECT_EQ(drives_[0].faults->Commands() + drives_[1].faults->Commands(), before);
    EXPECT_EQ(AP_INIState.TotalTestCount, yield);
    EXPECT_EQ(FileSerial(tool_.Path("DORORU.ini")), "ZT2412A000001");
  }

  dialogs_->Clear();
  dialogs_->AnswerFile(tool_.Path("DORORU.ini"));
  Find<QAction>("SaveINI")->trigger();
  EXPECT_TRUE(station::DamagedSettingsInUse().keys.empty());
  // The saved mode is "None": START now asks, as for any mode that gives both drives one serial.
  dialogs_->AnswerMessage(qxui::IdYes);
  Start()->click();
  ASSERT_FALSE(window_->Running());
  EXPECT_TRUE(Said("Every one of the 2 drives of this run would get the serial number")) << ::testing::PrintToString(dialogs_->MessageTexts());
  EXPECT_EQ(AP_INIState.TotalTestCount, yield + 2);
}

// A settings file that cannot be replaced: START is refused with the reason before any drive is
// written (the serial numbers of the run cannot be reserved), and runs once the file can be.
TEST_F(StationIdentity, ASettingsFileThatCannotBeReplacedRefusesStartBeforeAnyDriveIsWritten) {
  SetDeviceSetting("SNInputMode", "1");
  SetDeviceSetting("SerialNum", "ZT2412A000001");
  Open();
  StationOptions options;
  options.drives = 2;
  Plug(options);
  WaitForDiscovery(2);
  const std::string path = tool_.Path("DORORU.ini");
  std::optional<ReplaceFaultOf> fault(std::in_place, path, platform::ReplaceResult::CannotReplace);
  const std::string unsaved = "Cannot save the serial number counter to " + path + "!\n";
  const std::uint32_t yield = AP_INIState.TotalTestCount;
  Start()->click();
  ASSERT_FALSE(window_->Running());
  EXPECT_TRUE(Said(unsaved));
  EXPECT_EQ(FileSerial(path), "ZT2412A000001");
  EXPECT_EQ(AP_INIState.SerialNum.str(), "ZT2412A000001");
  EXPECT_EQ(AP_INIState.TotalTestCount, yield) << "no run";
  EXPECT_EQ(LogRows(), 0);
  EXPECT_STREQ(PortDevInfo[1].sBurnedSerialNum, "");
  EXPECT_STREQ(PortDevInfo[2].sBurnedSerialNum, "");
  EXPECT_TRUE(Start()->isEnabled());

  fault.reset();  // the file can be replaced again
  dialogs_->Clear();
  Start()->click();
  EXPECT_FALSE(Said(unsaved));
  EXPECT_EQ(AP_INIState.TotalTestCount, yield + 2);
  EXPECT_EQ(FileSerial(path), "ZT2412A000003");
}

// A drive swapped behind the same bridge while the station is busy is a new drive to the
// discovery after it: its own barcode is asked for, and the port's earlier serial and result go.
TEST_F(StationIdentity, ADriveSwappedDuringARunIsAskedForItsOwnBarcode) {
  SetDeviceSetting("SNInputMode", "3");
  SetDeviceSetting("BarCodeInputMode", "0");
  Open();
  WaitForDiscovery(0);
  StationOptions options;
  options.drives = 2;
  options.faults = {{2, SimFaultKind::kHang}};  // the run lasts until Stop
  AnswerBarcode("FIRST");
  AnswerBarcode("FIRST");
  Plug(options);
  WaitForDiscovery(2);
  ASSERT_STREQ(PortDevInfo[1].sBurnedSerialNum, "FIRST-1");

  bool swapped = false;
  ClockTimer during;
  SwapTheFirstDriveOnceItPassed(during, swapped);
  dialogs_->Clear();
  AnswerBarcode("SECOND");
  trace_.Clear();
  Start()->click();
  during.stop();
  ASSERT_TRUE(swapped);
  EXPECT_EQ(PortDevInfo[2].iStatus, -1) << "the drive still in its port ran";

  // The remembered events' discovery, once the run has ended.
  ASSERT_TRUE(PumpUntil([&] { return Count(trace_.All(), "EnumUSBDevice") == 1 && !window_->ScanTimer()->isActive(); }));
  EXPECT_EQ(BarcodeBoxes(), 1) << "only the swapped drive is asked";
  EXPECT_STREQ(gJMGlobal.sBurnedSerialNum[1], "SECOND-1");
  EXPECT_STREQ(PortDevInfo[1].sBurnedSerialNum, "SECOND-1");
  EXPECT_EQ(PortDevInfo[1].iStatus, 0);
  EXPECT_STREQ(PortDevInfo[2].sBurnedSerialNum, "FIRST-2");
  EXPECT_EQ(Text(0), QString("%1 MB").arg(PortDevInfo[1].dwCapacityMB)) << "the new drive shows no earlier result";
  EXPECT_TRUE(Text(1).endsWith(" Stop")) << Text(1).toStdString();
}

// After Load INI the counter lives in the loaded file: the next start of the program reads that
// file, and the serial numbers go on from where its runs left them.
TEST_F(StationIdentity, AfterLoadIniTheNextStartReadsTheLoadedFileAndItsCounter) {
  SetDeviceSetting("SNInputMode", "1");
  SetDeviceSetting("SerialNum", "ZT2412A000001");
  std::filesystem::copy_file(tool_.Path("DORORU.ini"), tool_.Path("line2.ini"));
  Open();
  dialogs_->AnswerFile(tool_.Path("line2.ini"));
  Find<QAction>("LoadINI")->trigger();
  ASSERT_EQ(window_->IniFile(), tool_.Path("line2.ini"));
  StationOptions options;
  options.drives = 2;
  Plug(options);
  WaitForDiscovery(2);
  Start()->click();
  ASSERT_FALSE(window_->Running());
  EXPECT_EQ(FileSerial(tool_.Path("line2.ini")), "ZT2412A000003");
  EXPECT_EQ(FileSerial(tool_.Path("DORORU.ini")), "ZT2412A000001");
  window_.reset();
  Open();
  EXPECT_EQ(window_->IniFile(), tool_.Path("line2.ini"));
  EXPECT_EQ(AP_INIState.SerialNum.str(), "ZT2412A000003");
}

// An older copy of the settings file, loaded after a run, holds a counter behind the serial
// numbers that run gave: the load says so and where the next run goes on, and that run goes on
// past them (the trace says why), so no serial number reaches a second drive.
TEST_F(StationIdentity, ACounterBehindTheSerialsGivenIsNamedAtLoadAndTheRunGoesOnPastThem) {
  SetDeviceSetting("SNInputMode", "1");
  SetDeviceSetting("SerialNumString", "#############");  // the counter alone, whatever the clock says
  SetDeviceSetting("SNLength", "13");
  SetDeviceSetting("SerialNum", "ZT2412A000001");
  std::filesystem::copy_file(tool_.Path("DORORU.ini"), tool_.Path("older.ini"));
  Open();
  StationOptions options;
  options.drives = 2;
  Plug(options);
  WaitForDiscovery(2);
  std::set<std::string> given;
  const auto run = [&] {
    Start()->click();
    ASSERT_FALSE(window_->Running());
    for (int port : {1, 2}) {
      const std::string serial = PortDevInfo[port].sBurnedSerialNum;
      EXPECT_TRUE(given.insert(serial).second) << serial << " given twice";
    }
  };
  run();
  ASSERT_EQ(given, (std::set<std::string>{"ZT2412A000001", "ZT2412A000002"}));

  dialogs_->Clear();
  dialogs_->AnswerFile(tool_.Path("older.ini"));
  Find<QAction>("LoadINI")->trigger();
  ASSERT_EQ(window_->IniFile(), tool_.Path("older.ini"));
  const std::vector<std::string> said = dialogs_->MessageTexts();
  ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
  EXPECT_EQ(said[0].rfind("The serial number counter ZT2412A000001 of this file lies behind what this station gave: "
                          "the serial numbers up to ZT2412A000002 were given in the run of ",
                          0),
            0u)
      << said[0];
  EXPECT_NE(said[0].find(".\nThe next run goes on from ZT2412A000003."), std::string::npos) << said[0];

  trace_.Clear();
  run();
  EXPECT_TRUE(trace_.Contains("The serial number counter ZT2412A000001 is not above the serial numbers given already: "
                              "it goes on at ZT2412A000003"));
  EXPECT_EQ(given, (std::set<std::string>{"ZT2412A000001", "ZT2412A000002", "ZT2412A000003", "ZT2412A000004"}));
  EXPECT_EQ(FileSerial(tool_.Path("older.ini")), "ZT2412A000005");
}

// Save Port rediscovers the drives of an auto-tested run: they are the same drives, already run
// since they arrived, and the auto test is not armed for them again.
TEST_F(StationIdentity, SavePortAfterAnAutoTestedRunDoesNotRunTheDrivesAgain) {
  SetSetting("ConnectDevNum", "2");
  Open();
  WaitForDiscovery(0);
  StationOptions options;
  options.drives = 2;
  Plug(options);
  ASSERT_TRUE(PumpUntil([&] { return AP_INIState.TotalTestCount == 2 && !window_->Running(); }));
  // Device Mapping on, so Save Port has a map to save.
  Find<QPushButton>("SequenceSpeedButton")->click();
  WaitForDiscovery(2);
  ASSERT_TRUE(Find<QPushButton>("SavePortButton")->isEnabled());
  Find<QPushButton>("SavePortButton")->click();
  WaitForDiscovery(2);
  EXPECT_EQ(gJMGlobal.bAutoTestReady, 0);
  EXPECT_FALSE(Find<ClockTimer>("AutoTestTimer")->isActive());
  EXPECT_FALSE(window_->Running());
  EXPECT_EQ(AP_INIState.TotalTestCount, 2u);
  EXPECT_EQ(LogRows(), 2);
  EXPECT_EQ(Text(0), "Pass") << "the panels still show the run of these drives";
}

// A drive swapped while the double-click box is open is not run, under the old drive's barcode or
// at all: the run starts only on the drive that was confirmed. The box is answered while the
// swap's discovery is still due (START off), and after that discovery has found the new drive of
// the same kind and START is on again.
TEST_F(StationIdentity, ADriveSwappedUnderTheDoubleClickBoxIsNotRun) {
  SetDeviceSetting("SNInputMode", "3");
  SetDeviceSetting("BarCodeInputMode", "0");
  Open();
  WaitForDiscovery(0);
  StationOptions options;
  options.drives = 2;
  AnswerBarcode("FIRST");
  AnswerBarcode("FIRST");
  Plug(options);
  WaitForDiscovery(2);
  ASSERT_EQ(g_DeviceToPortMap[0], 1);
  ASSERT_STREQ(gJMGlobal.sBurnedSerialNum[1], "FIRST-1");
  const std::uint32_t yield = AP_INIState.TotalTestCount;

  // Answered while the discovery is due.
  dialogs_->Clear();
  dialogs_->HoldNextUntil([&] { return !Start()->isEnabled(); }, std::chrono::seconds(60), [&] {
    ReplaceTheFirstDrive();
  });
  dialogs_->AnswerMessage(qxui::IdYes);
  window_->DevicePanelDblClick(0);
  ASSERT_EQ(dialogs_->MessageTexts().size(), 1u);
  EXPECT_EQ(AP_INIState.TotalTestCount, yield);
  EXPECT_EQ(LogRows(), 0);
  EXPECT_FALSE(window_->Running());
  EXPECT_EQ(g_SelectedDevice, 0);
  WaitForDiscovery(2);

  // Answered once the discovery inside the box has found the next drive and START is on.
  trace_.Clear();
  dialogs_->Clear();
  bool off = false;
  AnswerBarcode("SECOND");
  dialogs_->HoldNextUntil(
      [&] {
        off = off || !Start()->isEnabled();
        return off && Start()->isEnabled() && Count(trace_.All(), "EnumUSBDevice") == 1;
      },
      std::chrono::seconds(60), [&] { ReplaceTheFirstDrive(); });
  dialogs_->AnswerMessage(qxui::IdYes);
  window_->DevicePanelDblClick(0);
  ASSERT_TRUE(off && Start()->isEnabled());
  ASSERT_STREQ(gJMGlobal.sBurnedSerialNum[1], "SECOND-1") << "the discovery in the box found the next drive";
  EXPECT_EQ(AP_INIState.TotalTestCount, yield);
  EXPECT_EQ(LogRows(), 0);
  EXPECT_FALSE(window_->Running());
  EXPECT_EQ(g_SelectedDevice, 0);
}

// The double-click box stays open while a second drive arrives and the auto test runs both
// drives: the confirmed drive has run meanwhile, and "Yes" does not run it a second time.
TEST_F(StationIdentity, ADriveTheAutoTestRanUnderTheDoubleClickBoxIsNotRunAgain) {
  SetSetting("ConnectDevNum", "2");
  Open();
  WaitForDiscovery(0);
  StationOptions options;
  options.drives = 1;
  Plug(options);
  WaitForDiscovery(1);
  ASSERT_EQ(AP_INIState.TotalTestCount, 0u);
  dialogs_->Clear();
  options.drives = 2;
  dialogs_->HoldNextUntil([&] { return AP_INIState.TotalTestCount == 2 && !window_->Running(); },
                          std::chrono::seconds(120), [&] { Plug(options); });
  dialogs_->AnswerMessage(qxui::IdYes);
  window_->DevicePanelDblClick(0);
  ASSERT_EQ(AP_INIState.TotalTestCount, 2u) << "the auto test ran inside the box";
  EXPECT_FALSE(window_->Running());
  EXPECT_EQ(LogRows(), 2);
  EXPECT_EQ(g_SelectedDevice, 0);
}

// With ConnectDevNum 2, a device event during the auto-started run (a mouse unplugged) brings a
// discovery after it, which counts the two drives just tested: they are not started again.
// A drive swapped while the station is busy shows nothing of the drive it replaced: once the
// discovery after the run has found it, its HM view is empty, whatever the earlier drive's
// result filled it with.
TEST_F(StationIdentity, ADriveSwappedDuringARunShowsNoneOfTheEarlierDrivesHmView) {
  SetSetting("EnHMUI", "1");
  Open();
  WaitForDiscovery(0);
  StationOptions options;
  options.drives = 2;
  options.faults = {{2, SimFaultKind::kHang}};  // the run lasts until Stop
  Plug(options);
  WaitForDiscovery(2);
  auto* hm = window_->findChild<QTextEdit*>("HM_DeviceRichEdit1");
  ASSERT_NE(hm, nullptr);

  bool swapped = false;
  ClockTimer during;
  SwapTheFirstDriveOnceItPassed(during, swapped);
  trace_.Clear();
  Start()->click();
  during.stop();
  ASSERT_TRUE(swapped);
  // The run's end drew the passed drive's result into its HM view.
  ASSERT_TRUE(PumpUntil([&] { return Count(trace_.All(), "EnumUSBDevice") == 1 && !window_->ScanTimer()->isActive(); }));
  EXPECT_EQ(PortDevInfo[1].iStatus, 0);
  EXPECT_EQ(hm->toPlainText().toStdString(), "") << "the earlier drive's result stays in the new drive's HM view";
  EXPECT_EQ(g_DeviceSysBadCount[0], 0);
}

// Another drive in a slot after a run: its panel shows nothing of the earlier drive, also where
// drawing the new drive leaves a control alone (the gauge; the serial number without Download,
// as a settings file loaded after the run may have it).
TEST_F(StationIdentity, ANewDriveInASlotShowsNoneOfTheEarlierDrivesPanel) {
  SetDeviceSetting("SNInputMode", "1");
  Open();
  StationOptions options;
  options.drives = 1;
  Plug(options);
  WaitForDiscovery(1);
  Start()->click();
  ASSERT_FALSE(window_->Running());
  auto* serial = Find<TLabeledEdit>("SNLabeledEdit1");
  auto* gauge = Find<TCGauge>("DeviceCGauge1");
  ASSERT_FALSE(serial->text().isEmpty());
  ASSERT_EQ(gauge->value(), 100);

  AP_INIState.TestItemFlags[kCodeDownload] = 0;
  trace_.Clear();
  ReplaceTheFirstDrive();
  ASSERT_TRUE(PumpUntil([&] { return Count(trace_.All(), "EnumUSBDevice") == 1 && !window_->ScanTimer()->isActive(); }));
  EXPECT_EQ(serial->text().toStdString(), "") << "the earlier drive's serial number stays on the new drive's panel";
  EXPECT_EQ(gauge->value(), 0);
  EXPECT_NE(Find<QLabel>("DeviceLabel1")->text().toStdString(), "Pass");
}

TEST_F(StationIdentity, TheDiscoveryAfterAnAutoStartedRunDoesNotStartItAgain) {
  SetSetting("ConnectDevNum", "2");
  platform::sim::SimUsbDevice mouse;
  mouse.instance_id = "USB\\VID_046D&PID_C077\\7";
  usb_.Plug(ports_[15].hub, ports_[15].port, mouse);
  Open();
  WaitForDiscovery(0);
  bool unplugged = false;
  ClockTimer during;
  QObject::connect(&during, &ClockTimer::timeout, [&] {
    if (unplugged || !window_->Running()) return;
    unplugged = true;
    usb_.Unplug(ports_[15].hub, ports_[15].port);
  });
  during.start(100);
  trace_.Clear();
  StationOptions options;
  options.drives = 2;
  Plug(options);
  ASSERT_TRUE(PumpUntil([&] { return unplugged && !window_->Running(); }));
  during.stop();
  // The remembered removal's discovery, once the run has ended.
  ASSERT_TRUE(PumpUntil([&] { return Count(trace_.All(), "EnumUSBDevice") == 2 && !window_->ScanTimer()->isActive(); }));
  EXPECT_EQ(g_nPortConnectedNum, 2);
  EXPECT_EQ(gJMGlobal.bAutoTestReady, 0);
  EXPECT_FALSE(Find<ClockTimer>("AutoTestTimer")->isActive());
  EXPECT_FALSE(window_->Running());
  EXPECT_EQ(Count(trace_.All(), "Start to auto test"), 1);
  EXPECT_EQ(AP_INIState.TotalTestCount, 2u);
  EXPECT_EQ(LogRows(), 2);
  EXPECT_TRUE(Start()->isEnabled()) << "the operator's START may still run them";
}

// An everyday hand edit of the header (a trailing blank): the counter the run saved is the one
// the next start reads, also when the program never reached its exit.
TEST_F(StationIdentity, TheCounterUnderAHandEditedHeaderIsReadBackAfterACrash) {
  std::string text = tool_.Read("DORORU.ini");
  const std::size_t header = text.find("[DeviceSetting]\r\n");
  ASSERT_NE(header, std::string::npos);
  tool_.Write("as_set.ini", text);
  text.replace(header, 17, "[DeviceSetting] \r\n");
  tool_.Write("DORORU.ini", text);
  dialogs_->AnswerMessage(qxui::IdNo);  // the damaged file is kept as it is
  Open();
  // The device settings as the operator has them on the pages, whichever way the load took the
  // edited header.
  ASSERT_TRUE(ReadMainIni(tool_.Path("as_set.ini")));
  AP_INIState.SNInputMode = 1;
  AP_INIState.SNLength = 20;
  AP_INIState.SerialNumString.assign("%%%%%%%#############");
  AP_INIState.SerialNum.assign("ZT2412A000001");
  window_->UpdateStruct2UI();
  station::ForgetDamagedSettings();  // the operator confirmed the pages
  StationOptions options;
  options.drives = 2;
  Plug(options);
  WaitForDiscovery(2);
  Start()->click();
  ASSERT_FALSE(window_->Running());
  ASSERT_EQ(AP_INIState.SerialNum.str(), "ZT2412A000003");
  const std::string after_run = tool_.Read("DORORU.ini");
  window_.reset();
  tool_.Write("DORORU.ini", after_run);  // the crash: nothing written at exit
  ResetSettingsRecords();
  dialogs_->AnswerMessage(qxui::IdNo);
  Open();
  EXPECT_EQ(AP_INIState.SerialNum.str(), "ZT2412A000003");
}

// A device event during a discovery (here while its barcode box is open) keeps START off until
// the discovery it brings has run.
TEST_F(StationIdentity, StartStaysOffWhileADiscoveryIsDue) {
  SetDeviceSetting("SNInputMode", "3");
  SetDeviceSetting("BarCodeInputMode", "0");
  Open();
  WaitForDiscovery(0);
  StationOptions options;
  options.drives = 2;
  std::vector<int> enabled_with;  // drives discovered whenever START was enabled
  struct EnableWatch : QObject {
    std::function<void()> seen;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::EnabledChange) seen();
      return false;
    }
  } watch;
  watch.seen = [&] {
    if (Start()->isEnabled()) enabled_with.push_back(g_nPortConnectedNum);
  };
  Start()->installEventFilter(&watch);
  AnswerBarcode("BC", [&] {
    // The second drive arrives while the first one's box is open.
    drives_.push_back(station_sim::MakeSlotDrive(1, options));
    usb_.Plug(ports_[1].hub, ports_[1].port, station_sim::StationUsbDevice(1, drives_.back().drive));
    EXPECT_TRUE(PumpUntil([&] { return Count(trace_.All(), "Device event while") == 1; }));
  });
  AnswerBarcode("BC");
  drives_.push_back(station_sim::MakeSlotDrive(0, options));
  usb_.Plug(ports_[0].hub, ports_[0].port, station_sim::StationUsbDevice(0, drives_.back().drive));
  ASSERT_TRUE(PumpUntil([&] { return g_nPortConnectedNum == 2 && !window_->ScanTimer()->isActive(); }));
  Start()->removeEventFilter(&watch);
  EXPECT_EQ(enabled_with, std::vector<int>{2});
  EXPECT_TRUE(Start()->isEnabled());
  EXPECT_EQ(BarcodeBoxes(), 2);
}
