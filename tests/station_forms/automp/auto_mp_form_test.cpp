// The AutoMP station window: its port displays, its settings in the settings file, closing, and
// a whole unattended run opened from the main window on the simulated board.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/device.h"
#include "platform/hid.h"
#include "platform/named_lock.h"
#include "simdrive/backend/sim_backend.h"
#include "simdrive/backend/usb_sim.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/usb_records.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/config/ini_engine.h"
#include "qxlib/config/profile_ini.h"
#include "station/core/error_codes.h"
#include "station/core/run/discovery.h"
#include "station/core/run/run_state.h"
#include "station/core/settings/station_settings.h"
#include "station/core/station_state.h"
#include "station/forms/automp/auto_mp_form.h"
#include "station/forms/clock_timer.h"
#include "station/forms/device_panel.h"
#include "station/forms/main_window/main_form.h"
#include "station/sim/station_sim.h"
#include "station/forms/vcl_widgets.h"
#include "station/sim/power_board_rig.h"
#include "station/sim/sim_usb_station.h"
#include "tests/support/layout_checks.h"
#include "tests/support/qt_app.h"
#include "tests/support/station_tool_folder.h"
#include "tests/support/trace_capture.h"
#include "tests/support/wait_until.h"
#include "tests/support/window_pump.h"
#include "ui/dialogs.h"

namespace {

QLabel* Panel(QWidget& form, int p) { return form.findChild<QLabel*>(QString("DevPanel%1").arg(p + 1)); }
QString PortText(QWidget& form, int p) {
  return form.findChild<TLabeledEdit*>(QString("DevPort%1").arg(p + 1))->text();
}
std::vector<std::string> MemoLines(QWidget& form) {
  std::vector<std::string> lines;
  for (const QString& line : form.findChild<QPlainTextEdit*>("ReadStatusMemo")->toPlainText().split('\n')) {
    lines.push_back(line.toStdString());
  }
  return lines;
}
bool MemoHas(QWidget& form, const std::string& line) {
  for (const auto& l : MemoLines(form)) {
    if (l == line) return true;
  }
  return false;
}

// The window alone, over a copy of the demo tool folder.
class AutoMpWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsRecords();
    qx::ResetIniEngine();
    ASSERT_EQ(LoadIniToBuffer(Ini()), 1);
  }
  void TearDown() override { qx::ResetIniEngine(); }
  std::string Ini() const { return tool_.Path("DORORU.ini"); }

  StationToolFolder tool_;
  qxui::ScopedScriptedDialogs dialogs_;
};

TEST_F(AutoMpWindow, PortDisplaysShowEachStateInItsCaptionAndColour) {
  TAutoMPForm form(nullptr, [this] { return Ini(); });
  struct Case {
    int before, code;
    const char* caption;
    std::uint32_t color;
  };
  const Case cases[] = {
      {0, 2, "LINK-ERR", 0x0000FF}, {0, 3, "MP-FAIL", 0x0000FF}, {0, 4, "MP-OK", 0x00FF00},
      {0, 6, "ON-LINE", 0x00FFFF},  {6, 7, "RUNNING", 0x00FFFF}, {2, 8, "ON-LINE", 0x0000FF},
      {0, 10, "FW-RUN", 0x00FFFF},  {0, 11, "FW-FAIL", 0x0000FF}, {0, 12, "FW-OK", 0x00FF00},
      {4, 0, "OFF-LINE", 0xC0C0C0}, {4, 5, "OFF-LINE", 0xC0C0C0}, {6, 9, "OFF-LINE", 0xC0C0C0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    form.TAutoMPShowDevSts(c.before, 3);
    form.TAutoMPShowDevSts(c.code, 3);
    EXPECT_EQ(Panel(form, 3)->text(), c.caption);
    EXPECT_EQ(BackgroundOf(Panel(form, 3)), c.color);
  }
  form.TAutoMPShowDevPort(6, 42, 1);
  EXPECT_EQ(PortText(form, 6), "42");
  form.TAutoMPShowDevPort(6, 42, 0);
  EXPECT_EQ(PortText(form, 6), "");
  auto* button = form.findChild<QPushButton*>("Dev_BT8");
  form.TAutoMPShowBTSts(7, 1);
  EXPECT_EQ(button->font().pointSize(), 25);
  form.TAutoMPShowBTSts(7, 0);
  EXPECT_EQ(button->font().pointSize(), 15);
}

// A display the cycle posted just before STOP reaches the window first; the stopped station
// then shows every port reset, none "RUNNING".
TEST_F(AutoMpWindow, NoTileReadsRunningAfterStop) {
  TAutoMPForm form(nullptr, [this] { return Ini(); });
  form.TAutoMPShowDevSts(6, 2);
  QMetaObject::invokeMethod(&form, [&form] { form.TAutoMPShowDevSts(7, 2); }, Qt::QueuedConnection);
  form.STOPClick();
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  for (int p = 0; p < 8; ++p) EXPECT_EQ(Panel(form, p)->text(), "OFF-LINE") << p;
  ASSERT_TRUE(PumpUntil([&] { return !form.Station().ResetRunning(); })) << "the reset thread ended";
}

// The demo station's board has eight ports: its settings ask for eight SSDs a cycle.
TEST_F(AutoMpWindow, TheDemoFolderAsksForTheBoardsEightPorts) {
  TAutoMPForm form(nullptr, [this] { return Ini(); });
  EXPECT_EQ(form.findChild<TLabeledEdit*>("AutoMPDeviceQuantity")->text(), "8");
}

TEST_F(AutoMpWindow, AFileWithoutTheKeysReadsSevensAndIsWrittenBackOnClose) {
  {
    std::string text = tool_.Read("DORORU.ini");
    const std::size_t key = text.find("AutoMpDeviceQuantity=");
    if (key != std::string::npos) text.erase(key, text.find('\n', key) + 1 - key);
    std::ofstream(Ini(), std::ios::binary | std::ios::trunc) << text;
    qx::ResetIniEngine();
    ASSERT_EQ(LoadIniToBuffer(Ini()), 1);
  }
  ASSERT_EQ(tool_.Read("DORORU.ini").find("AutoMp"), std::string::npos);
  TAutoMPForm form(nullptr, [this] { return Ini(); });
  form.show();
  EXPECT_EQ(form.findChild<TRadioGroup*>("AutoMPFunctionGroup")->ItemIndex(), 1);
  EXPECT_EQ(form.findChild<TRadioGroup*>("AutoMPLoaderModeGroup")->ItemIndex(), 1);
  EXPECT_EQ(form.findChild<TRadioGroup*>("AutoMpModeGroup")->ItemIndex(), 1);
  for (const char* box : {"AutoMPElecDetectBox", "AutoMPPcieLoopBackBox", "CheckFWBox"}) {
    EXPECT_TRUE(form.findChild<QCheckBox*>(box)->isChecked()) << box;
  }
  auto* quantity = form.findChild<TLabeledEdit*>("AutoMPDeviceQuantity");
  auto* threshold = form.findChild<TLabeledEdit*>("ElectricValueThreshold");
  EXPECT_EQ(quantity->text(), "7");
  EXPECT_EQ(threshold->text(), "7");

  // An empty threshold: the conversion error, nothing written, the window stays.
  threshold->setText("");
  EXPECT_FALSE(form.close());
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(tool_.Read("DORORU.ini").find("AutoMp"), std::string::npos);
  EXPECT_EQ(dialogs_->MessageTexts(), std::vector<std::string>{"'' is not a valid floating point value"});

  // A quantity typed without START is not written; "Exit Auto MP ?" answered No keeps the window.
  dialogs_->Clear();
  threshold->setText("12");
  quantity->setText("3");
  form.findChild<TRadioGroup*>("AutoMpModeGroup")->SetItemIndex(0);
  dialogs_->AnswerMessage(qxui::IdNo);
  EXPECT_FALSE(form.close());
  EXPECT_TRUE(form.isVisible());
  ASSERT_EQ(dialogs_->Log().size(), 1u);
  EXPECT_EQ(dialogs_->Log()[0].text, "Exit Auto MP ?");
  EXPECT_EQ(dialogs_->Log()[0].caption, "YES/NO");
  qx::ProfileIni written(Ini());
  EXPECT_EQ(written.ReadInteger("Setting", "AutoMpFunc", -1), 1);
  EXPECT_EQ(written.ReadInteger("Setting", "AutoMpMode", -1), 0);
  EXPECT_EQ(written.ReadInteger("Setting", "AutoMpDeviceQuantity", -1), 7);
  EXPECT_EQ(written.ReadInteger("Setting", "AutoMpCheckFW", -1), 1);
  EXPECT_EQ(written.ReadInteger("Setting", "AutoMpBootLoader", -1), 1);
  EXPECT_EQ(written.ReadInteger("Setting", "AutoMpElecThold", -1), 12);

  // Read back: the threshold as the float 12.
  TAutoMPForm again(nullptr, [this] { return Ini(); });
  EXPECT_EQ(again.Info().AutoMpElecThold, 12.0f);
  EXPECT_EQ(again.findChild<TRadioGroup*>("AutoMpModeGroup")->ItemIndex(), 0);

  dialogs_->AnswerMessage(qxui::IdYes);
  form.close();  // the window goes once the board is reset
  EXPECT_TRUE(PumpUntil([&] { return !form.isVisible() && !form.Station().Busy(); }));
}

// A settings file that cannot be written is told with a box, never passed over as written; the
// window may still go.
TEST_F(AutoMpWindow, ASettingsFileThatCannotBeWrittenIsToldAtTheClose) {
  const std::string unwritable = tool_.Path("folder.ini");
  std::filesystem::create_directory(unwritable);
  TAutoMPForm form(nullptr, [&] { return unwritable; });
  form.show();
  dialogs_->AnswerMessage(qxui::IdOk);
  dialogs_->AnswerMessage(qxui::IdYes);  // "Exit Auto MP ?"
  form.close();
  ASSERT_EQ(dialogs_->MessageTexts(),
            (std::vector<std::string>{"The Auto MP settings cannot be written to " + unwritable + "!", "Exit Auto MP ?"}));
  EXPECT_TRUE(PumpUntil([&] { return !form.isVisible() && !form.Station().Busy(); }));
}

// The file keeps the threshold as a whole number: one it cannot hold is refused at the close with
// a box, nothing written. A reload of the file (Load INI) sets the controls and the quantity the
// close writes, never the record a started station runs its cycles by.
TEST_F(AutoMpWindow, AThresholdTheFileCannotHoldIsRefusedAndAReloadSetsOnlyTheControls) {
  TAutoMPForm form(nullptr, [this] { return Ini(); });
  form.show();
  const std::string before = tool_.Read("DORORU.ini");
  auto* threshold = form.findChild<TLabeledEdit*>("ElectricValueThreshold");
  threshold->setText("3000000000");
  EXPECT_FALSE(form.close());
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(dialogs_->MessageTexts(), std::vector<std::string>{"Elec Threshold must be 0 to 2147483520."});
  EXPECT_TRUE(tool_.Read("DORORU.ini") == before) << "nothing written";

  form.Info().AutoMpMode = 1;  // as START of a Multiple shift with three SSDs set it
  form.Info().AutoMpDeviceQuantity = 3;
  ASSERT_TRUE(qx::ProfileIni(Ini()).WriteString("Setting", "AutoMpMode", "0"));
  ASSERT_TRUE(qx::ProfileIni(Ini()).WriteString("Setting", "AutoMpDeviceQuantity", "5"));
  ASSERT_TRUE(qx::ProfileIni(Ini()).WriteString("Setting", "AutoMpElecThold", "2000000000"));
  ASSERT_EQ(LoadIniToBuffer(Ini()), 1);
  form.Read_AutoMP_Setting_From_Ini(Ini());
  EXPECT_EQ(form.findChild<TRadioGroup*>("AutoMpModeGroup")->ItemIndex(), 0);
  EXPECT_EQ(form.findChild<TLabeledEdit*>("AutoMPDeviceQuantity")->text(), "5");
  EXPECT_EQ(threshold->text(), "2000000000");
  EXPECT_EQ(form.Info().AutoMpMode, 1) << "the shift's settings stay";
  EXPECT_EQ(form.Info().AutoMpDeviceQuantity, 3);

  dialogs_->Clear();
  dialogs_->AnswerMessage(qxui::IdYes);
  form.close();
  EXPECT_TRUE(PumpUntil([&] { return !form.isVisible() && !form.Station().Busy(); }));
  const qx::ProfileIni written(Ini());
  EXPECT_EQ(written.ReadInteger("Setting", "AutoMpDeviceQuantity", -1), 5);
  EXPECT_EQ(written.ReadInteger("Setting", "AutoMpElecThold", -1), 2000000000);
}

// The main window and the station window on the simulated board.
class AutoMpStationWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cycle's watchdog (20 s of system time) runs while the window waits on drive work off its
    // thread: 200 ms of real time leave a loaded machine room for it.
    platform::SetClockSpeed(100.0);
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
    platform::SetHidBus(&usb_);
    platform::SetDeviceEvents(&usb_);
    platform::SetNamedLockFolder(tool_.Folder());
    ports_ = station_sim::BuildHubTree(usb_);
    qx::ProfileIni ini(tool_.Path("DORORU.ini"));
    ASSERT_TRUE(ini.WriteString("Setting", "TimeOut", "120"));
  }
  void TearDown() override {
    window_.reset();
    rig_.reset();
    platform::SetDeviceEvents(nullptr);
    platform::SetHidBus(nullptr);
    platform::SetUsbTopology(nullptr);
    platform::SetStorageEnumeration(nullptr);
    platform::SetDeviceBackend(previous_backend_);
    platform::SetNamedLockFolder("");
    ResetRunState();
    ResetDiscoveryState();
    platform::SetClockSpeed(1.0);
  }
  void Open() {
    window_ = std::make_unique<TMainForm>(tool_.Folder());
    window_->show();
    station_sim::UseWholeDieMap();  // every channel and CE of the demo settings, LUN 0
  }
  // Opens the station window from the menu set to a production run (MP, loader mode off, Once),
  // with Check Fw as asked; null when the menu opened none.
  // Tool type SORT: the sorting firmware downloaded and checked, the sorting line run.
  void UseSortingLine() {
    window_->SORTClick(nullptr);
    AP_INIState.TestItemFlags[kCodeEraseBlocks] = 0;
    AP_INIState.TestItemFlags[kCodeDownload] = 1;
    AP_INIState.TestItemFlags[kCodeCheckRdtFw] = 1;
    AP_INIState.TestItemFlags[kCodeSortingLine] = 1;
    AP_RDT_Param.RunSortingMode = 1;
    window_->UpdateStruct2UI();
  }

  TAutoMPForm* OpenStationForMp(bool check_fw) {
    window_->findChild<QAction*>("AutoMP1")->trigger();
    TAutoMPForm* form = window_->AutoMPForm();
    if (form == nullptr) return nullptr;
    form->findChild<TRadioGroup*>("AutoMPFunctionGroup")->SetItemIndex(0);
    form->findChild<TRadioGroup*>("AutoMPLoaderModeGroup")->SetItemIndex(0);
    form->findChild<TRadioGroup*>("AutoMpModeGroup")->SetItemIndex(0);
    form->findChild<QCheckBox*>("CheckFWBox")->setChecked(check_fw);
    return form;
  }

  // The board's SSD on port 1, whose sorting lasts a minute, run by a Check Fw cycle of tool type
  // SORT (Once) up to its "MP END!!!": the sorting verdict is still to come. Null (with a failure)
  // when the station window did not open or the cycle did not end.
  TAutoMPForm* StartSlowSortingCycle(station_sim::StationDrive*& drive, std::uint32_t sort_ms = 60000) {
    rig_ = std::make_unique<station_sim::PowerBoardRig>(usb_, ports_, StationOptions{});
    rig_->InsertSsd(1);
    drive = rig_->StationDriveAt(1);
    if (drive == nullptr) {
      ADD_FAILURE() << "no SSD on port 1";
      return nullptr;
    }
    simdrive::SortingPlan& plan = drive->firmware->Sorting();
    plan.preparation_ms = 0;
    plan.duration_ms = sort_ms;
    UseSortingLine();
    TAutoMPForm* form = OpenStationForMp(true);
    if (form == nullptr) {
      ADD_FAILURE() << "the station window did not open";
      return nullptr;
    }
    form->findChild<QPushButton*>("START")->click();
    if (!PumpUntil([&] { return MemoHas(*form, "MP END!!!"); })) {
      ADD_FAILURE() << "the cycle did not end";
      return nullptr;
    }
    return form;
  }

  StationToolFolder tool_;
  TraceCapture trace_;
  qxui::ScopedScriptedDialogs dialogs_;
  platform::sim::SimUsb usb_;
  std::vector<station_sim::DrivePort> ports_;
  std::unique_ptr<station_sim::PowerBoardRig> rig_;
  std::unique_ptr<TMainForm> window_;
  platform::DeviceBackend* previous_backend_ = nullptr;
};

TEST_F(AutoMpStationWindow, TheMenuOpensTheStationAndStartRunsTheBoardUnattended) {
  Open();
  StationOptions drives;
  drives.faults.push_back({5, SimFaultKind::kFlashInterface});  // board port 4
  rig_ = std::make_unique<station_sim::PowerBoardRig>(usb_, ports_, drives);
  for (int p : {1, 4, 6}) rig_->InsertSsd(p);

  TAutoMPForm* form = OpenStationForMp(false);
  ASSERT_NE(form, nullptr);
  ASSERT_TRUE(form->isVisible());
  auto* start = form->findChild<QPushButton*>("START");
  auto* stop = form->findChild<QPushButton*>("STOP");
  start->click();
  EXPECT_FALSE(start->isEnabled());
  EXPECT_TRUE(stop->isEnabled());
  EXPECT_FALSE(window_->findChild<QPushButton*>("RefreshButton")->isEnabled()) << "the main window locked";
  ASSERT_TRUE(PumpUntil([&] { return MemoHas(*form, "MP END!!!") && !form->Station().CycleRunning(); }));
  ASSERT_TRUE(PumpUntil([&] { return !form->Station().ResetRunning() && !rig_->Board().Port(1).powered; }));

  for (int p : {1, 4, 6}) {
    SCOPED_TRACE(p);
    const int drive = station_sim::PowerBoardRig::HubIndexOf(p) + 1;
    EXPECT_EQ(PortText(*form, p), QString::number(drive));
    EXPECT_EQ(Panel(*form, p)->text(), p == 4 ? "MP-FAIL" : "MP-OK");
    EXPECT_EQ(BackgroundOf(Panel(*form, p)), p == 4 ? 0x0000FFu : 0x00FF00u);
  }
  EXPECT_EQ(Panel(*form, 0)->text(), "OFF-LINE");
  EXPECT_TRUE(dialogs_->MessageTexts().empty());
  EXPECT_FALSE(start->isEnabled()) << "Once: locked until STOP";
  const std::string shot = qttest::SaveScreenshot(*form, "AutoMPForm");
  EXPECT_FALSE(shot.empty());
  EXPECT_EQ(qttest::LayoutFaults(*form), std::vector<std::string>{}) << "each port's caption right above its number";

  stop->click();
  ASSERT_TRUE(PumpUntil([&] { return !form->Station().ResetRunning(); }));
  EXPECT_TRUE(start->isEnabled());
  EXPECT_TRUE(window_->findChild<QPushButton*>("RefreshButton")->isEnabled()) << "the main window unlocked";
  for (int p = 0; p < 8; ++p) EXPECT_EQ(Panel(*form, p)->text(), "OFF-LINE") << p;
  EXPECT_TRUE(MemoHas(*form, "Stop Auto MP Tool."));
}

// From the station's START to its STOP the main window belongs to the cycle: its own linking
// (discovery) does not give START, Refresh or the menus back, and the run request of timer 132
// waits while the main window is busy with something that is not the cycle's run.
TEST_F(AutoMpStationWindow, TheCycleKeepsTheMainWindowAndItsRunWaitsUntilTheWindowIsFree) {
  Open();
  StationOptions drives;
  rig_ = std::make_unique<station_sim::PowerBoardRig>(usb_, ports_, drives);
  rig_->InsertSsd(1);
  ASSERT_TRUE(PumpUntil([&] { return !window_->ScanTimer()->isActive(); }));

  TAutoMPForm* form = OpenStationForMp(false);
  ASSERT_NE(form, nullptr);
  auto* main_start = window_->findChild<QPushButton*>("ExecuteButton");
  auto* refresh = window_->findChild<QPushButton*>("RefreshButton");
  QAction* tools = window_->findChild<QMenu*>("Tool")->menuAction();
  std::vector<std::string> given_back;
  ClockTimer watch;
  QObject::connect(&watch, &ClockTimer::timeout, [&] {
    if (!form->Station().CycleRunning() && !form->Station().ResetRunning()) return;
    if (main_start->isEnabled() || refresh->isEnabled() || tools->isEnabled()) {
      given_back.push_back(window_->State().Outer() == station::Activity::kAutoMpCycle ? "during the cycle" : "other");
    }
  });
  watch.start(100);
  trace_.Clear();
  form->findChild<QPushButton*>("START")->click();
  EXPECT_EQ(window_->State().Outer(), station::Activity::kAutoMpCycle);
  // Something else of the station's holds the run's place: the run request waits for it.
  station::StationState::Hold blocker =
      window_->State().TryEnter(station::Activity::kRunning, station::Holder::kAutoMp);
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(PumpUntil([&] { return MemoHas(*form, "Main window busy, MP waits..."); }));
  PumpSystemMs(20'000);
  EXPECT_FALSE(MemoHas(*form, "MP END!!!"));
  EXPECT_EQ(Panel(*form, 1)->text(), "RUNNING") << "no verdict before its run";
  EXPECT_TRUE(trace_.Contains("######### - EnumUSBDevice")) << "the cycle linked its SSD";
  blocker.Release();
  ASSERT_TRUE(PumpUntil([&] { return MemoHas(*form, "MP END!!!") && !form->Station().CycleRunning(); }));
  EXPECT_EQ(Panel(*form, 1)->text(), "MP-OK");
  ASSERT_TRUE(PumpUntil([&] { return !form->Station().ResetRunning(); }));
  watch.stop();
  EXPECT_EQ(given_back, std::vector<std::string>{});
  EXPECT_FALSE(main_start->isEnabled()) << "Once: the main window stays with the station until STOP";

  form->findChild<QPushButton*>("STOP")->click();
  ASSERT_TRUE(PumpUntil([&] { return !form->Station().ResetRunning(); }));
  EXPECT_TRUE(window_->State().Idle());
  EXPECT_TRUE(refresh->isEnabled());
  EXPECT_TRUE(tools->isEnabled());
}

// STOP clicked while the station's production run is on, with Check Fw: after the run nothing of
// the station links or powers a drive again.
TEST_F(AutoMpStationWindow, StopDuringTheRunWithCheckFwEndsTheStationsWork) {
  Open();
  rig_ = std::make_unique<station_sim::PowerBoardRig>(usb_, ports_, StationOptions{});
  for (int p : {2, 5}) rig_->InsertSsd(p);
  TAutoMPForm* form = OpenStationForMp(true);
  ASSERT_NE(form, nullptr);
  auto* stop = form->findChild<QPushButton*>("STOP");
  // The operator's click comes from the event loop that the run's wait pumps.
  ClockTimer watch;
  bool stopped = false;
  QObject::connect(&watch, &ClockTimer::timeout, [&] {
    if (stopped || !window_->Running()) return;
    stopped = true;
    stop->click();
  });
  watch.start(100);
  form->findChild<QPushButton*>("START")->click();
  // STOP during START's checks refuses the run; during the run it ends it.
  ASSERT_TRUE(PumpUntil([&] {
    return stopped && (MemoHas(*form, "MP END!!!") || MemoHas(*form, "MP refused: no run took place."));
  }));
  watch.stop();
  PumpSystemMs(300'000);
  EXPECT_FALSE(form->Station().CycleRunning());
  EXPECT_FALSE(form->Station().ResetRunning());
  for (int p = 0; p < 8; ++p) EXPECT_FALSE(rig_->Board().Port(p).powered) << p;
  const auto lines = MemoLines(*form);
  const auto at = std::find(lines.begin(), lines.end(), "Stop Auto MP Tool.");
  ASSERT_NE(at, lines.end());
  for (auto line = at; line != lines.end(); ++line) {
    EXPECT_EQ(line->find("Link"), std::string::npos) << *line;
    EXPECT_EQ(line->find("Online Device"), std::string::npos) << *line;
  }
  EXPECT_TRUE(form->findChild<QPushButton*>("START")->isEnabled());
  // No tile says a drive runs once the station stopped.
  for (int p = 0; p < 8; ++p) EXPECT_NE(Panel(*form, p)->text(), "RUNNING") << p;
}

// While the main window runs a drive of the board, the station window neither powers its port
// nor resets the board: the port button is refused with the busy message, and closing (Yes) waits
// until the run has ended, then resets the board and gives the main window back.
TEST_F(AutoMpStationWindow, APortButtonAndTheCloseWaitForAMainWindowRunOnTheBoard) {
  Open();
  rig_ = std::make_unique<station_sim::PowerBoardRig>(usb_, ports_, StationOptions{});
  rig_->InsertSsd(1);
  TAutoMPForm* form = OpenStationForMp(false);
  ASSERT_NE(form, nullptr);
  auto* button = form->findChild<QPushButton*>("Dev_BT2");
  button->click();  // the station idle: the port is powered and its drive found
  ASSERT_TRUE(PumpUntil([&] {
    return rig_->Board().Port(1).powered && g_nPortConnectedNum == 1 && !window_->ScanTimer()->isActive();
  }));
  station_sim::StationDrive* drive = rig_->StationDriveAt(1);
  ASSERT_NE(drive, nullptr);
  drive->faults->NeverFinish(simdrive::Opcode(0x02));  // the run waits on its defect scan until Stop

  bool tried = false;
  bool powered_during = false;
  bool open_during = false;
  ClockTimer during;
  QObject::connect(&during, &ClockTimer::timeout, [&] {
    if (tried || !window_->Running() || drive->faults->Matches(simdrive::Opcode(0x02)) == 0) return;
    tried = true;
    during.stop();
    button->click();
    dialogs_->AnswerMessage(qxui::IdYes);  // "Exit Auto MP ?"
    form->close();
    PumpSystemMs(30'000);  // the close's own wait keeps asking meanwhile
    powered_during = rig_->Board().Port(1).powered;
    open_during = form->isVisible();
    window_->findChild<QPushButton*>("StopSpeedButton")->click();
  });
  during.start(100);
  dialogs_->Clear();
  window_->findChild<QPushButton*>("ExecuteButton")->click();
  during.stop();
  ASSERT_TRUE(tried);
  EXPECT_TRUE(powered_during) << "the port under the run kept its power";
  EXPECT_TRUE(open_during) << "the close waited for the run";
  const auto texts = dialogs_->MessageTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), station::BusyMessage(station::Activity::kRunning)), texts.end());
  EXPECT_TRUE(MemoHas(*form, "Auto MP exits when the main window is free..."));
  ASSERT_TRUE(PumpUntil([&] { return !form->isVisible() && !form->Station().ResetRunning(); }));
  EXPECT_FALSE(rig_->Board().Port(1).powered) << "the board reset once the run had ended";
  EXPECT_TRUE(window_->State().Idle());
}

// The cycle's run ends when its drive ends: a box opened during the run stays open while the
// drive finishes, and the run returns to the cycle ("MP END!!!") before the box closes.
TEST_F(AutoMpStationWindow, ARunWhoseDriveEndsUnderAnOpenBoxReturnsBeforeTheBoxCloses) {
  Open();
  rig_ = std::make_unique<station_sim::PowerBoardRig>(usb_, ports_, StationOptions{});
  rig_->InsertSsd(1);
  station_sim::StationDrive* drive = rig_->StationDriveAt(1);
  ASSERT_NE(drive, nullptr);
  drive->faults->NeverFinish(simdrive::Opcode(0x02));  // the defect scan waits until the box is open
  TAutoMPForm* form = OpenStationForMp(false);
  ASSERT_NE(form, nullptr);
  bool ended_while_shown = false;
  dialogs_->HoldNextUntil(
      [&] {
        ended_while_shown = MemoHas(*form, "MP END!!!");
        return ended_while_shown;
      },
      std::chrono::seconds(60), [&] { drive->faults->Clear(); });
  ClockTimer opener;
  QObject::connect(&opener, &ClockTimer::timeout, [&] {
    if (!window_->Running() || drive->faults->Matches(simdrive::Opcode(0x02)) == 0) return;
    opener.stop();
    qxui::MessageBox(window_.get(), "Held open", "");
  });
  opener.start(100);
  dialogs_->Clear();
  form->findChild<QPushButton*>("START")->click();
  ASSERT_TRUE(PumpUntil([&] { return !opener.isActive() && MemoHas(*form, "MP END!!!") && !form->Station().CycleRunning(); }));
  opener.stop();
  EXPECT_TRUE(ended_while_shown) << "the run returned only when the box closed";
  EXPECT_EQ(dialogs_->MessageTexts(), std::vector<std::string>{"Held open"});
  ASSERT_TRUE(PumpUntil([&] { return !form->Station().ResetRunning(); }));
  form->findChild<QPushButton*>("STOP")->click();
  ASSERT_TRUE(PumpUntil([&] { return window_->State().Idle(); })) << station::ActivityName(window_->State().Outer());
}

// A Once cycle keeps the main window until its station window goes: closed (Yes), the main
// window is idle again, closes, and Tools > Auto MP opens the station again. Before that, the
// main window's close offers to stop the station.
TEST_F(AutoMpStationWindow, ClosingTheStationAfterAOnceCycleGivesTheMainWindowBack) {
  Open();
  rig_ = std::make_unique<station_sim::PowerBoardRig>(usb_, ports_, StationOptions{});
  rig_->InsertSsd(3);
  TAutoMPForm* form = OpenStationForMp(false);
  ASSERT_NE(form, nullptr);
  form->findChild<QPushButton*>("START")->click();
  ASSERT_TRUE(PumpUntil([&] { return MemoHas(*form, "MP END!!!") && !form->Station().CycleRunning(); }));
  ASSERT_TRUE(PumpUntil([&] { return !form->Station().ResetRunning(); }));
  ASSERT_EQ(window_->State().Outer(), station::Activity::kAutoMpCycle);

  dialogs_->Clear();
  EXPECT_FALSE(window_->close()) << "answered No";
  EXPECT_EQ(dialogs_->MessageTexts(),
            std::vector<std::string>{"The Auto MP station is running.\nStop it and close the window?"});
  dialogs_->AnswerMessage(qxui::IdYes);
  form->close();  // the window goes once the board is reset
  ASSERT_TRUE(PumpUntil([&] { return window_->State().Idle() && !form->isVisible(); }))
      << station::ActivityName(window_->State().Outer());
  EXPECT_TRUE(window_->findChild<QPushButton*>("RefreshButton")->isEnabled());

  dialogs_->Clear();
  window_->findChild<QAction*>("AutoMP1")->trigger();
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(dialogs_->MessageTexts(), std::vector<std::string>{});
  // The station window open: closing the main window takes it along.
  dialogs_->AnswerMessage(qxui::IdYes);
  window_->close();
  ASSERT_TRUE(PumpUntil([&] { return !window_->isVisible() && !form->isVisible(); }));
}

// Tool type SORT, Once, no Check Fw: the run leaves its SSDs sorting and the poll follows them
// inside the cycle's hold; the Once reset takes them away. After STOP the removals are
// discovered, the poll ends with no drive left and the main window is idle.
TEST_F(AutoMpStationWindow, AfterASortOnceCycleStopLeavesTheMainWindowIdle) {
  Open();
  rig_ = std::make_unique<station_sim::PowerBoardRig>(usb_, ports_, StationOptions{});
  rig_->InsertSsd(1);
  station_sim::StationDrive* drive = rig_->StationDriveAt(1);
  ASSERT_NE(drive, nullptr);
  simdrive::SortingPlan& plan = drive->firmware->Sorting();
  plan.preparation_ms = 0;
  plan.duration_ms = 10u * 3600 * 1000;
  UseSortingLine();
  TAutoMPForm* form = OpenStationForMp(false);
  ASSERT_NE(form, nullptr);
  form->findChild<QPushButton*>("START")->click();
  ASSERT_TRUE(PumpUntil([&] { return MemoHas(*form, "MP END!!!") && !form->Station().Busy(); }));
  ASSERT_TRUE(window_->State().Holds(station::Activity::kPolling)) << "the drive sorts on its own";
  ASSERT_FALSE(rig_->Board().Port(1).powered) << "the Once reset";
  form->findChild<QPushButton*>("STOP")->click();
  ASSERT_TRUE(PumpUntil([&] { return window_->State().Idle(); })) << station::ActivityName(window_->State().Outer());
  EXPECT_FALSE(window_->SortTimer()->isActive());
  EXPECT_EQ(g_nPortConnectedNum, 0);
}

// STOP while the station's linking discovery waits on a drive that stopped answering: STOP
// returns at once, the discovery and the cycle end, and the main window is idle and closes.
TEST_F(AutoMpStationWindow, StopDuringTheLinkingDiscoveryOfAStalledDriveReturnsAndEndsTheCycle) {
  Open();
  rig_ = std::make_unique<station_sim::PowerBoardRig>(usb_, ports_, StationOptions{});
  rig_->InsertSsd(1);
  station_sim::StationDrive* drive = rig_->StationDriveAt(1);
  ASSERT_NE(drive, nullptr);
  drive->faults->StallFrom(1, platform::NowMs() + 24ull * 3600 * 1000);
  TAutoMPForm* form = OpenStationForMp(false);
  ASSERT_NE(form, nullptr);
  bool stopped = false;
  bool returned_under_discovery = false;
  ClockTimer watch;
  QObject::connect(&watch, &ClockTimer::timeout, [&] {
    if (stopped || !window_->State().Holds(station::Activity::kDiscovering) || drive->faults->Commands() == 0) return;
    stopped = true;
    form->findChild<QPushButton*>("STOP")->click();
    // STOP came back while the discovery it ends is still below it on this thread's stack.
    returned_under_discovery = window_->State().Holds(station::Activity::kDiscovering);
  });
  watch.start(100);
  form->findChild<QPushButton*>("START")->click();
  ASSERT_TRUE(PumpUntil([&] { return stopped; }));
  watch.stop();
  EXPECT_TRUE(returned_under_discovery) << "STOP returned at once";
  ASSERT_TRUE(PumpUntil([&] { return !form->Station().Busy() && window_->State().Idle(); }))
      << station::ActivityName(window_->State().Outer());
  EXPECT_FALSE(rig_->Board().Port(1).powered);
  dialogs_->AnswerMessage(qxui::IdYes);  // the station window is open: it closes along
  window_->close();
  ASSERT_TRUE(PumpUntil([&] { return !window_->isVisible() && !form->isVisible(); }));
}

// Power Ctrl: the cycle gives the main window back once its SSDs are linked and powered. Yes to
// the main window's close question, answered after that, still stops the station (every port
// off) and closes both windows.
TEST_F(AutoMpStationWindow, YesToTheMainWindowsCloseAfterThePowerCtrlHoldEndedClosesEverything) {
  Open();
  rig_ = std::make_unique<station_sim::PowerBoardRig>(usb_, ports_, StationOptions{});
  rig_->InsertSsd(2);
  TAutoMPForm* form = OpenStationForMp(false);
  ASSERT_NE(form, nullptr);
  form->findChild<TRadioGroup*>("AutoMPFunctionGroup")->SetItemIndex(1);
  form->findChild<QPushButton*>("START")->click();
  ASSERT_TRUE(PumpUntil([&] { return form->Station().CycleRunning(); }));
  ASSERT_EQ(window_->State().Outer(), station::Activity::kAutoMpCycle);
  dialogs_->Clear();
  dialogs_->AnswerMessage(qxui::IdYes);
  dialogs_->HoldNextUntil([&] { return window_->State().Idle() && !form->Station().Busy(); }, std::chrono::seconds(60));
  window_->close();
  ASSERT_TRUE(PumpUntil([&] { return !window_->isVisible() && !form->isVisible(); }));
  EXPECT_EQ(dialogs_->MessageTexts(),
            std::vector<std::string>{"The Auto MP station is running.\nStop it and close the window?"});
  EXPECT_TRUE(MemoHas(*form, "*****3 Dev Link OK*****")) << "the box closed after the link";
  for (int p = 0; p < 8; ++p) EXPECT_FALSE(rig_->Board().Port(p).powered) << p;
  EXPECT_FALSE(form->Station().Busy());
}

// A board that stops answering holds the board thread, never the window: a port button returns
// at once, the window goes on answering, and STOP ends the wait.
TEST_F(AutoMpStationWindow, APortButtonOnASilentBoardLeavesTheWindowAnswering) {
  Open();
  rig_ = std::make_unique<station_sim::PowerBoardRig>(usb_, ports_, StationOptions{});
  rig_->InsertSsd(1);
  TAutoMPForm* form = OpenStationForMp(false);
  ASSERT_NE(form, nullptr);
  rig_->Board().SetFault(station::kBoardPowerOn, simdrive::SimPowerBoard::Fault::kHang);
  form->findChild<QPushButton*>("Dev_BT2")->click();
  bool answered = false;
  QTimer::singleShot(0, form, [&] { answered = true; });
  ASSERT_TRUE(PumpUntil([&] { return answered; }));
  // (The hung board holds its own state until the wait ends: it is read after STOP.)
  EXPECT_TRUE(form->Station().ResetRunning()) << "the board thread still waits for the board";
  form->findChild<QPushButton*>("STOP")->click();
  ASSERT_TRUE(PumpUntil([&] { return !form->Station().Busy(); }));
  EXPECT_FALSE(rig_->Board().Port(1).powered);
  EXPECT_TRUE(window_->State().Idle());
}

// A port button's power-off on a slow board, then the main window's START: from the click until
// the board has answered, the main window starts nothing on a drive, so the supply never goes
// under a command.
TEST_F(AutoMpStationWindow, APortButtonsPowerOffOnASlowBoardIsNeverUnderAMainWindowRun) {
  Open();
  rig_ = std::make_unique<station_sim::PowerBoardRig>(usb_, ports_, StationOptions{});
  rig_->InsertSsd(1);
  TAutoMPForm* form = OpenStationForMp(false);
  ASSERT_NE(form, nullptr);
  auto* button = form->findChild<QPushButton*>("Dev_BT2");
  button->click();  // the port powered; the main window's own discovery finds its drive
  ASSERT_TRUE(PumpUntil([&] {
    return rig_->Board().Port(1).powered && g_nPortConnectedNum == 1 && !window_->ScanTimer()->isActive() &&
           !form->Station().Busy() && window_->State().Idle();
  }));
  rig_->DriveAt(1)->SetAnswerDelayMs(20);  // a run has a command on the drive nearly all the time
  rig_->Board().SetDelay(station::kBoardCleanLoader, 3000);  // the board's first answer comes late
  button->click();
  window_->ExecuteButtonClick(nullptr);
  button->click();  // again while the board works: refused with a word
  EXPECT_TRUE(MemoHas(*form, "Port button 2: not taken, the station is still at work on the board."));
  ASSERT_TRUE(PumpUntil([&] {
    return !rig_->Board().Port(1).powered && !form->Station().Busy() && window_->State().Idle();
  }));
  EXPECT_EQ(rig_->CutsUnderCommand(), 0);
}

// The board stops answering in the reset that STOP asked for: the watchdog ends the STOP there.
// The station is idle with the main window given back, the port the board never confirmed off
// reads UNKNOWN, START works again, and the main window's close takes both windows even when the
// board hangs again in the close's reset.
TEST_F(AutoMpStationWindow, ABoardThatHangsInStopsResetEndsTheStopAtTheWatchdog) {
  Open();
  rig_ = std::make_unique<station_sim::PowerBoardRig>(usb_, ports_, StationOptions{});
  rig_->InsertSsd(2);
  TAutoMPForm* form = OpenStationForMp(false);
  ASSERT_NE(form, nullptr);
  form->findChild<TRadioGroup*>("AutoMPFunctionGroup")->SetItemIndex(1);  // Power Ctrl
  const auto links = [&] {
    const auto lines = MemoLines(*form);
    return std::count(lines.begin(), lines.end(), "*****3 Dev Link OK*****");
  };
  form->findChild<QPushButton*>("START")->click();
  ASSERT_TRUE(PumpUntil([&] { return links() == 1 && !form->Station().Busy(); }));
  auto* button = form->findChild<QPushButton*>("Dev_BT3");
  EXPECT_EQ(button->font().pointSize(), 25) << "the linked port's button shows it powered";
  rig_->Board().SetFault(station::kBoardPowerOff, simdrive::SimPowerBoard::Fault::kHang);
  dialogs_->Clear();
  form->findChild<QPushButton*>("STOP")->click();
  ASSERT_TRUE(PumpUntil([&] { return !dialogs_->MessageTexts().empty() && !form->Station().Busy(); }));
  EXPECT_EQ(dialogs_->MessageTexts().front().rfind("AutoMP.exe error !!!", 0), 0u);
  EXPECT_TRUE(window_->State().Idle());
  EXPECT_EQ(Panel(*form, 2)->text(), "UNKNOWN");
  EXPECT_EQ(Panel(*form, 0)->text(), "OFF-LINE");
  EXPECT_EQ(button->font().pointSize(), 25) << "the power the board last confirmed";

  rig_->Board().SetFault(station::kBoardPowerOff, simdrive::SimPowerBoard::Fault::kNone);
  form->findChild<QPushButton*>("START")->click();
  ASSERT_TRUE(PumpUntil([&] { return links() == 2 && !form->Station().Busy(); }));
  rig_->Board().SetFault(station::kBoardPowerOff, simdrive::SimPowerBoard::Fault::kHang);
  dialogs_->AnswerMessage(qxui::IdYes);  // the main window's question
  window_->close();
  ASSERT_TRUE(PumpUntil([&] { return !window_->isVisible() && !form->isVisible(); }));
}

// The linking discovery waits for an SSD that answers every request 25 s late: the watchdog
// ends the station's work after twenty seconds and names the drive, not the board, which answered.
TEST_F(AutoMpStationWindow, ALinkingDiscoveryHeldByASlowSsdIsNamedByTheWatchdog) {
  Open();
  rig_ = std::make_unique<station_sim::PowerBoardRig>(usb_, ports_, StationOptions{});
  rig_->InsertSsd(2);
  TAutoMPForm* form = OpenStationForMp(false);
  ASSERT_NE(form, nullptr);
  form->findChild<TRadioGroup*>("AutoMPFunctionGroup")->SetItemIndex(1);  // Power Ctrl
  rig_->DriveAt(2)->SetAnswerDelayMs(25000);
  dialogs_->Clear();
  form->findChild<QPushButton*>("START")->click();
  ASSERT_TRUE(PumpUntil([&] { return !dialogs_->MessageTexts().empty(); }));
  const std::string box = dialogs_->MessageTexts().front();
  EXPECT_EQ(box.rfind("AutoMP.exe error !!!\nA drive's command did not end within 20 s (SSD 3 (port ", 0), 0u) << box;
  EXPECT_EQ(box.find("UNKNOWN"), std::string::npos) << box;
  rig_->DriveAt(2)->SetAnswerDelayMs(0);
  ASSERT_TRUE(PumpUntil([&] { return !form->Station().Busy() && window_->State().Idle(); }));
}

// Tool type SORT with Check Fw, Once and the HM view: after the drive's sorting verdict the poll
// reads its result pages for the view, slowly. The Once reset that the verdict lets through
// waits: no command is on the drive when its supply goes.
TEST_F(AutoMpStationWindow, TheOnceResetAfterTheLastSortingVerdictWaitsForThePollsReadOfTheDrive) {
  {
    qx::ProfileIni ini(tool_.Path("DORORU.ini"));
    ASSERT_TRUE(ini.WriteString("Setting", "EnHMUI", "1"));
  }
  Open();
  station_sim::StationDrive* drive = nullptr;
  TAutoMPForm* form = StartSlowSortingCycle(drive);
  ASSERT_NE(form, nullptr);
  drive->drive->SetAnswerDelayMs(300);  // every read of the poll is slow from here on
  ASSERT_TRUE(PumpUntil([&] {
    return Panel(*form, 1)->text().startsWith("FW-") && !form->Station().Busy() && !rig_->Board().Port(1).powered;
  }));
  EXPECT_EQ(rig_->CutsUnderCommand(), 0);
  form->findChild<QPushButton*>("STOP")->click();
  ASSERT_TRUE(PumpUntil([&] { return window_->State().Idle(); })) << station::ActivityName(window_->State().Outer());
}

// Tool type SORT with Check Fw, Once: the last sorting verdict gives the main window back and the
// Once reset follows. While the reset's power change waits for or works on the (slow) board, the
// main window is held: its START, discovery and auto test refuse with the busy message.
TEST_F(AutoMpStationWindow, TheOnceResetAfterTheLastSortingVerdictHoldsTheMainWindow) {
  Open();
  station_sim::StationDrive* drive = nullptr;
  TAutoMPForm* form = StartSlowSortingCycle(drive);
  ASSERT_NE(form, nullptr);
  rig_->Board().SetDelay(station::kBoardPowerOff, 3000);
  bool seen_change = false;
  bool idle_under_change = false;
  ClockTimer watch;
  QObject::connect(&watch, &ClockTimer::timeout, [&] {
    if (!platform::PowerChangePending()) return;
    seen_change = true;
    if (window_->State().Idle()) idle_under_change = true;
  });
  watch.start(100);
  ASSERT_TRUE(PumpUntil([&] {
    return Panel(*form, 1)->text().startsWith("FW-") && !form->Station().Busy() && !rig_->Board().Port(1).powered;
  }));
  watch.stop();
  EXPECT_TRUE(seen_change);
  EXPECT_FALSE(idle_under_change) << "the main window was free while the reset's power change was under way";
  form->findChild<QPushButton*>("STOP")->click();
  ASSERT_TRUE(PumpUntil([&] { return window_->State().Idle(); })) << station::ActivityName(window_->State().Outer());
}

// Tool type SORT with Check Fw, Once: an SSD pulled from its board port during its sort, or one
// whose sort never ends, gets no sorting result. The check records the port with a memo line
// (the first within a second, the second once the bound of a few run time-outs has passed), the
// Once reset follows and the station lets both windows go.
TEST_F(AutoMpStationWindow, TheSortingCheckGoesOnWithoutAResultThatNeverComes) {
  struct Case {
    bool pull;
    const char* timeout_minutes;
    const char* line_end;
    const char* tile;
  };
  const Case cases[] = {
      {true, "120", "not checked, the SSD left its port before its sorting result", "OFF-LINE"},
      {false, "2", "FW-FAIL, no sorting result within 6 min", "FW-FAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pull);
    ASSERT_TRUE(qx::ProfileIni(tool_.Path("DORORU.ini")).WriteString("Setting", "TimeOut", c.timeout_minutes));
    Open();
    station_sim::StationDrive* drive = nullptr;
    TAutoMPForm* form = StartSlowSortingCycle(drive, c.pull ? 60000 : 36'000'000);
    ASSERT_NE(form, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Panel(*form, 1)->text() == "FW-RUN"; }));
    const std::uint64_t sorting = platform::NowMs();
    if (c.pull) rig_->RemoveSsd(1);
    ASSERT_TRUE(PumpUntil([&] { return !form->Station().Busy() && window_->State().Idle(); }, 20 * 60000))
        << Panel(*form, 1)->text().toStdString();
    const auto lines = MemoLines(*form);
    const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind("SSD 2 (port ", 0) == 0 && l.size() > std::strlen(c.line_end) &&
             l.compare(l.size() - std::strlen(c.line_end), std::string::npos, c.line_end) == 0;
    });
    EXPECT_NE(line, lines.end()) << "the port is recorded";
    EXPECT_EQ(Panel(*form, 1)->text(), c.tile);
    if (c.pull) {
      EXPECT_LT(platform::NowMs() - sorting, 60000u) << "no wait for the bound";
    }
    EXPECT_FALSE(rig_->Board().Port(1).powered) << "the Once reset followed";
    EXPECT_EQ(rig_->CutsUnderCommand(), 0);
    rig_.reset();
    window_.reset();
  }
}

// Power Ctrl links ports 2 and 3 and leaves them powered: their tiles leave RUNNING when the
// cycle ends, and the Auto MP menu's reset (which forgets their drives) still shows them powered.
TEST_F(AutoMpStationWindow, TilesOfPoweredPortsReadOnLineAfterPowerCtrlAndTheMenu) {
  Open();
  rig_ = std::make_unique<station_sim::PowerBoardRig>(usb_, ports_, StationOptions{});
  for (int p : {1, 2}) rig_->InsertSsd(p);
  TAutoMPForm* form = OpenStationForMp(false);
  ASSERT_NE(form, nullptr);
  form->findChild<TRadioGroup*>("AutoMPFunctionGroup")->SetItemIndex(1);  // Power Ctrl
  form->findChild<QPushButton*>("START")->click();
  ASSERT_TRUE(PumpUntil([&] { return MemoHas(*form, "*****3 Dev Link OK*****") && !form->Station().Busy(); }));
  const auto tiles = [&] {
    std::vector<std::string> texts;
    for (int p = 0; p < 8; ++p) texts.push_back(Panel(*form, p)->text().toStdString());
    return texts;
  };
  const std::vector<std::string> expected = {"OFF-LINE", "ON-LINE",  "ON-LINE",  "OFF-LINE",
                                             "OFF-LINE", "OFF-LINE", "OFF-LINE", "OFF-LINE"};
  EXPECT_EQ(tiles(), expected) << "after the cycle";
  window_->findChild<QAction*>("AutoMP1")->trigger();
  ASSERT_EQ(window_->AutoMPForm(), form);
  EXPECT_EQ(tiles(), expected) << "after the menu's reset";
  EXPECT_TRUE(rig_->Board().Port(1).powered && rig_->Board().Port(2).powered);
  EXPECT_EQ(PortText(*form, 1), "");
  qttest::SaveScreenshot(*form, "AutoMPForm_PowerCtrlMenu");
  form->findChild<QPushButton*>("STOP")->click();
  ASSERT_TRUE(PumpUntil([&] { return !form->Station().Busy() && window_->State().Idle(); }));
  EXPECT_EQ(tiles()[1], "OFF-LINE");
}

// While the station's cycle holds the main window, the main window's START (reached anyway, as a
// stray signal or a timer would reach it) runs nothing and says why in a box.
TEST_F(AutoMpStationWindow, TheMainWindowsStartDuringACycleIsRefusedWithABox) {
  Open();
  rig_ = std::make_unique<station_sim::PowerBoardRig>(usb_, ports_, StationOptions{});
  rig_->InsertSsd(1);
  TAutoMPForm* form = OpenStationForMp(false);
  ASSERT_NE(form, nullptr);
  form->findChild<QPushButton*>("START")->click();
  ASSERT_TRUE(PumpUntil([&] { return form->Station().CycleRunning(); }));
  ASSERT_EQ(window_->State().Outer(), station::Activity::kAutoMpCycle);
  dialogs_->Clear();
  window_->ExecuteButtonClick(nullptr);
  EXPECT_EQ(dialogs_->MessageTexts(),
            std::vector<std::string>{station::BusyMessage(station::Activity::kAutoMpCycle)});
  EXPECT_FALSE(window_->Running());
  form->findChild<QPushButton*>("STOP")->click();
  ASSERT_TRUE(PumpUntil([&] { return window_->State().Idle() && !form->Station().Busy(); }))
      << station::ActivityName(window_->State().Outer());
}

// STOP while the main window runs a service command: the board's reset waits for the command's
// end, and so does the station's hold of the main window, which is taken then: the main window
// starts nothing while the reset (slow here) is under way, and is given back after it.
TEST_F(AutoMpStationWindow, StopDuringAServiceCommandHoldsTheMainWindowOnceTheCommandEnds) {
  Open();
  rig_ = std::make_unique<station_sim::PowerBoardRig>(usb_, ports_, StationOptions{});
  rig_->InsertSsd(1);
  TAutoMPForm* form = OpenStationForMp(false);
  ASSERT_NE(form, nullptr);
  rig_->Board().SetDelay(station::kBoardPowerOff, 3000);
  auto service = window_->State().TryEnter(station::Activity::kServiceCommand);
  ASSERT_TRUE(service);
  form->findChild<QPushButton*>("STOP")->click();
  PumpUntil([] { return false; }, 500);
  EXPECT_FALSE(platform::PowerChangePending()) << "the reset waits for the service command";
  service.Release();
  ASSERT_TRUE(PumpUntil([&] { return platform::PowerChangePending(); }));
  ASSERT_TRUE(form->Station().Busy());
  EXPECT_EQ(window_->State().Outer(), station::Activity::kAutoMpCycle);
  dialogs_->Clear();
  window_->ExecuteButtonClick(nullptr);
  EXPECT_EQ(dialogs_->MessageTexts(), std::vector<std::string>{station::BusyMessage(station::Activity::kAutoMpCycle)});
  EXPECT_FALSE(window_->Running());
  ASSERT_TRUE(PumpUntil([&] { return window_->State().Idle() && !form->Station().Busy(); }))
      << station::ActivityName(window_->State().Outer());
}

// The station window's settings go into the settings file in use, as their own lines: a serial
// counter the runs saved since the file was loaded stays, and after a Load INI of another file
// the program's DORORU.ini is left as it is (not overwritten with the loaded file's settings).
TEST_F(AutoMpStationWindow, ClosingWritesOnlyItsOwnKeysIntoTheSettingsFileInUse) {
  for (const bool load_other : {false, true}) {
    SCOPED_TRACE(load_other);
    Open();
    std::string in_use = tool_.Path("DORORU.ini");
    if (load_other) {
      in_use = tool_.Path("other.ini");
      std::ofstream(in_use, std::ios::binary) << tool_.Read("DORORU.ini");
      ASSERT_TRUE(qx::ProfileIni(in_use).WriteString("Setting", "TimeOut", "77"));
      dialogs_->AnswerFile(in_use);
      window_->findChild<QPushButton*>("LoadINIButton")->click();
      ASSERT_EQ(window_->findChild<TLabeledEdit*>("INIFileLabeledEdit")->text(), "other.ini");
    }
    const std::string program_file = tool_.Read("DORORU.ini");
    // A run reserved serial numbers after the load.
    ASSERT_TRUE(station::SaveSerialCounter(in_use, "ZT2412A000777"));

    TAutoMPForm* form = OpenStationForMp(false);
    ASSERT_NE(form, nullptr);
    dialogs_->AnswerMessage(qxui::IdYes);  // "Exit Auto MP ?"
    form->close();
    ASSERT_TRUE(PumpUntil([&] { return !form->isVisible() && !form->Station().Busy(); }));

    const qx::ProfileIni file(in_use);
    EXPECT_EQ(file.ReadString("Setting", "AutoMpMode", ""), "0");
    EXPECT_EQ(file.ReadString("DeviceSetting", "SerialNum", ""), "ZT2412A000777");
    if (load_other) {
      EXPECT_EQ(file.ReadString("Setting", "TimeOut", ""), "77");
      EXPECT_TRUE(tool_.Read("DORORU.ini") == program_file) << "DORORU.ini changed";
    }
    window_.reset();
  }
}

// "No" to the damaged-file box keeps the file as it stands: the station window's close writes
// into it only the setting changed in the window, never the values it read from damaged or
// missing lines.
TEST_F(AutoMpStationWindow, AfterNoToADamagedFileTheCloseWritesOnlyWhatTheWindowChanged) {
  std::string damaged = tool_.Read("DORORU.ini");
  const std::size_t timeout = damaged.find("TimeOut=");
  damaged.replace(timeout, damaged.find('\r', timeout) - timeout, "TimeOut");
  const std::size_t quantity = damaged.find("AutoMpDeviceQuantity=");
  damaged.insert(quantity, "AutoMpCheckFW=yes\r\n");
  std::ofstream(tool_.Path("DORORU.ini"), std::ios::binary | std::ios::trunc) << damaged;
  dialogs_->AnswerMessage(qxui::IdNo);  // the damaged-file box
  Open();
  ASSERT_EQ(tool_.Read("DORORU.ini"), damaged);

  window_->findChild<QAction*>("AutoMP1")->trigger();
  TAutoMPForm* form = window_->AutoMPForm();
  ASSERT_NE(form, nullptr);
  auto* mode = form->findChild<TRadioGroup*>("AutoMpModeGroup");
  const int changed = 1 - mode->ItemIndex();
  mode->SetItemIndex(changed);
  dialogs_->AnswerMessage(qxui::IdYes);  // "Exit Auto MP ?"
  form->close();
  ASSERT_TRUE(PumpUntil([&] { return !form->isVisible() && !form->Station().Busy(); }));

  std::string after = tool_.Read("DORORU.ini");
  const std::string line = "AutoMpMode=" + std::to_string(changed) + "\r\n";
  const std::size_t at = after.find(line);
  ASSERT_NE(at, std::string::npos) << after;
  after.erase(at, line.size());
  EXPECT_EQ(after, damaged);
}

// The station window exists for the program's life: after a Load INI of another file, open or
// opened later, it shows that file's AutoMP settings, and its close leaves them in the file as
// they were (not the settings of the file loaded before).
TEST_F(AutoMpStationWindow, AfterLoadIniTheWindowShowsAndKeepsTheLoadedFilesSettings) {
  const std::vector<std::pair<const char*, const char*>> own = {
      {"AutoMpFunc", "0"},      {"AutoMpMode", "0"},       {"AutoMpDeviceQuantity", "3"}, {"AutoMpCheckFW", "0"},
      {"AutoMpBootLoader", "0"}, {"AutoMpElecDetect", "0"}, {"AutoMpPcieLoopBack", "0"},  {"AutoMpElecThold", "250"}};
  for (const bool open_before_load : {true, false}) {
    SCOPED_TRACE(open_before_load);
    Open();
    const std::string other = tool_.Path("other.ini");
    std::ofstream(other, std::ios::binary | std::ios::trunc) << tool_.Read("DORORU.ini");
    for (const auto& [key, value] : own) ASSERT_TRUE(qx::ProfileIni(other).WriteString("Setting", key, value));

    TAutoMPForm* form = nullptr;
    if (open_before_load) {
      window_->findChild<QAction*>("AutoMP1")->trigger();
      form = window_->AutoMPForm();
      ASSERT_NE(form, nullptr);
      ASSERT_EQ(form->findChild<TLabeledEdit*>("AutoMPDeviceQuantity")->text(), "8");  // DORORU.ini's
    }
    dialogs_->AnswerFile(other);
    window_->findChild<QPushButton*>("LoadINIButton")->click();
    ASSERT_EQ(window_->findChild<TLabeledEdit*>("INIFileLabeledEdit")->text(), "other.ini");
    if (!open_before_load) {
      window_->findChild<QAction*>("AutoMP1")->trigger();
      form = window_->AutoMPForm();
      ASSERT_NE(form, nullptr);
    }

    for (const char* group : {"AutoMPFunctionGroup", "AutoMPLoaderModeGroup", "AutoMpModeGroup"}) {
      EXPECT_EQ(form->findChild<TRadioGroup*>(group)->ItemIndex(), 0) << group;
    }
    for (const char* box : {"AutoMPElecDetectBox", "AutoMPPcieLoopBackBox", "CheckFWBox"}) {
      EXPECT_FALSE(form->findChild<QCheckBox*>(box)->isChecked()) << box;
    }
    EXPECT_EQ(form->findChild<TLabeledEdit*>("AutoMPDeviceQuantity")->text(), "3");
    EXPECT_EQ(form->findChild<TLabeledEdit*>("ElectricValueThreshold")->text(), "250");

    dialogs_->AnswerMessage(qxui::IdYes);  // "Exit Auto MP ?"
    form->close();
    ASSERT_TRUE(PumpUntil([&] { return !form->isVisible() && !form->Station().Busy(); }));
    const qx::ProfileIni file(other);
    for (const auto& [key, value] : own) EXPECT_EQ(file.ReadString("Setting", key, ""), value) << key;
    window_.reset();
  }
}

}  // namespace
