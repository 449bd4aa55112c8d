// The sorting line on the station window, offscreen: sorted drives are discovered, "Scan Device"
// reads each on its own worker into the result boxes, the first result panel lists the slot's
// dies and error records, and the status timer only polls in the SORT tool mode.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QComboBox>
#include <QListWidget>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QTreeWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/named_lock.h"
#include "simdrive/backend/sim_backend.h"
#include "simdrive/backend/usb_sim.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/usb_records.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/config/profile_ini.h"
#include "qxlib/proc/sort_pages.h"
#include "simdrive/firmware/drive_history.h"
#include "station/core/run/discovery.h"
#include "station/core/error_codes.h"
#include "station/core/run/run_engine.h"
#include "station/core/station_state.h"
#include "station/core/run/run_state.h"
#include "station/core/sorting/results/sort_result.h"
#include "station/core/sorting/sort_scan.h"
#include "station/core/settings/station_settings.h"
#include "station/forms/clock_timer.h"
#include "station/forms/device_panel.h"
#include "station/forms/main_window/main_form.h"
#include "station/forms/sorting/sort_main_form.h"
#include "station/forms/vcl_widgets.h"
#include "station/sim/sim_usb_station.h"
#include "station/sim/station_sim.h"
#include "tests/support/layout_checks.h"
#include "tests/support/qt_app.h"
#include "tests/support/station_tool_folder.h"
#include "tests/support/wait_until.h"
#include "tests/support/workbook_readback.h"
#include "tests/support/window_pump.h"
#include "ui/dialogs.h"

namespace {

class SortingLineWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClockSpeed(1000.0);
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetFlashList();
    ResetInstanceTables();
    ResetUsbRecords();
    ResetRunState();
    ResetDiscoveryState();
    ResetSortResultStore();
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
  }
  void TearDown() override {
    window_.reset();
    drives_.clear();
    for (const auto& p : ports_) usb_.Unplug(p.hub, p.port);
    qxui::SetProvider(nullptr);
    platform::SetDeviceEvents(nullptr);
    platform::SetUsbTopology(nullptr);
    platform::SetStorageEnumeration(nullptr);
    platform::SetDeviceBackend(previous_backend_);
    platform::SetNamedLockFolder("");
    ResetRunState();
    ResetDiscoveryState();
    ResetSortResultStore();
    platform::SetClockSpeed(1.0);
  }
  // Opens the window and plugs `count` drives that a sort left with results; drive 1 failed.
  // The drives of `unsorted` were never sorted (a production run left them): they hold no result.
  void OpenWithSortedDrives(int count, const std::vector<int>& unsorted = {}) {
    window_ = std::make_unique<TMainForm>(tool_.Folder());
    window_->show();
    // Ten hours of station time: a sanitizer build or a loaded machine times no drive out.
    AP_INIState.TimeOut = 36'000'000;
    for (int c = 0; c < kMaxChannels; ++c) {
      for (int e = 0; e < kMaxCEs; ++e) {
        AP_INIState.bOriDieMap[c][e] = c < AP_INIState.MPChannel && e < AP_INIState.MPBank ? 1 : 0xFF;
      }
    }
    AP_INIState.MaxPhyChannel = AP_INIState.MPChannel;
    AP_INIState.MaxPhyBank = AP_INIState.MPBank;
    StationOptions options;
    options.drives = count;
    for (int i = 0; i < count; ++i) {
      drives_.push_back(station_sim::MakeSlotDrive(i, options));
      std::vector<simdrive::SortingResult> dies;
      for (std::uint8_t c = 0; c < AP_INIState.MaxPhyChannel; ++c) {
        dies.emplace_back(c, 0, 200 + c, std::vector<std::pair<std::uint16_t, std::uint16_t>>{{7, 0x1}});
      }
      simdrive::SortingRunInfo info;
      info.thermal = 48;
      if (i == 1) {
        dies[2].die_result = 0x04;
        dies[2].program_fail = 3;
        dies[2].errors = {{0x5, 2, 0x30, 7, 0, 1, false, 0, 0x20, 4, 400 * 12}};
        info.fail = true;
      }
      if (std::find(unsorted.begin(), unsorted.end(), i) == unsorted.end()) {
        simdrive::WriteSortingRun(*drives_.back().firmware, dies, info, i == 1 ? 2 : 4);
      }
      usb_.Plug(ports_[i].hub, ports_[i].port, station_sim::StationUsbDevice(i, drives_.back().drive));
    }
    ASSERT_TRUE(PumpUntil([&] { return g_nPortConnectedNum == count && !window_->ScanTimer()->isActive(); }));
  }
  template <typename T>
  T* Find(const QString& name) {
    T* widget = window_->findChild<T*>(name);
    EXPECT_NE(widget, nullptr) << name.toStdString();
    return widget;
  }
  void ShowPage(int page) {
    auto* pages = Find<QTabWidget>("SettingPageControl");
    pages->setTabVisible(page, true);
    pages->setCurrentIndex(page);
    QApplication::processEvents();
  }

  StationToolFolder tool_;
  platform::sim::SimUsb usb_;
  std::vector<station_sim::DrivePort> ports_;
  std::vector<station_sim::StationDrive> drives_;
  std::unique_ptr<TMainForm> window_;
  qxui::ScriptedDialogs* dialogs_ = nullptr;
  platform::DeviceBackend* previous_backend_ = nullptr;
};

TEST_F(SortingLineWindow, ScanDeviceFillsTheResultBoxesAndThePanelListsTheSlot) {
  OpenWithSortedDrives(3);
  ShowPage(6);
  Find<QPushButton>("ScanSortResult_btn")->click();
  ASSERT_TRUE(PumpUntil([&] { return !Find<QGroupBox>("EasyResult_GB_00")->title().isEmpty(); }));
  const WORD port0 = g_DeviceToPortMap[0], port1 = g_DeviceToPortMap[1];
  EXPECT_EQ(Find<QGroupBox>("EasyResult_GB_00")->title(), QString("Port:%1 - Pass!").arg(port0));
  EXPECT_EQ(Find<QGroupBox>("EasyResult_GB_01")->title(), QString("Port:%1 - Fail!").arg(port1));
  EXPECT_TRUE(Find<QGroupBox>("EasyResult_GB_01")->isEnabled());
  EXPECT_EQ(BackgroundOf(Find<QTextEdit>("EasyResult_Memo_01")), kClRed);
  EXPECT_EQ(BackgroundOf(Find<QTextEdit>("EasyResult_Memo_00")), kClGreen);
  const QString memo = Find<QTextEdit>("EasyResult_Memo_01")->toPlainText();
  EXPECT_TRUE(memo.startsWith("TBB: " + QString::number(AP_INIState.MaxPhyChannel))) << memo.toStdString();
  EXPECT_TRUE(memo.contains("PF: 3"));
  EXPECT_TRUE(memo.contains("MaxTemp: 48 'C"));
  EXPECT_TRUE(Find<QGroupBox>("EasyResult_GB_03")->title().isEmpty()) << "no drive in slot 4";
  EXPECT_FALSE(Find<QPlainTextEdit>("Main_RDTSettingMemo")->toPlainText().isEmpty());
  EXPECT_FALSE(qttest::SaveScreenshot(*window_, "sorting-scan").empty());

  // The first result panel lists its slot: every die, then the error records.
  ShowPage(7);
  QWidget* panel = Find<QWidget>("ResultPanel1");
  EXPECT_TRUE(panel->isEnabled());
  QTest::mouseClick(panel, Qt::LeftButton);
  auto* dies = Find<QTreeWidget>("Main_BB_ListView");
  EXPECT_EQ(dies->topLevelItemCount(), AP_INIState.MaxPhyChannel * AP_INIState.MaxPhyBank);
  EXPECT_EQ(dies->topLevelItem(0)->text(8), "1") << "Total B.B.";
  EXPECT_EQ(Find<QTreeWidget>("Main_RDTBad_ListView")->topLevelItemCount(), 0) << "slot 1 has no error record";
  window_->ResultPanel1Click(1);
  auto* errors = Find<QTreeWidget>("Main_RDTBad_ListView");
  ASSERT_EQ(errors->topLevelItemCount(), 1);
  EXPECT_EQ(errors->topLevelItem(0)->text(1), "2");
  EXPECT_EQ(errors->topLevelItem(0)->text(5), "0x" + QString::number(7 * AP_FlashSet.ucPlanes, 16).toUpper()) << "P0";
  EXPECT_EQ(errors->topLevelItem(0)->text(6), "") << "P1 not in the plane mask 0x5";
  EXPECT_EQ(errors->topLevelItem(0)->text(13), " 00:00:12");
  EXPECT_FALSE(qttest::SaveScreenshot(*window_, "sorting-result-page").empty());
}

// A drive without a sorting result (a production run, not a sort, was its last run) is scanned
// like any other: its box says it has none, in text that reads, and its Detail stays off.
TEST_F(SortingLineWindow, ScanDeviceSaysWhichDrivesHoldNoSortingResult) {
  OpenWithSortedDrives(2, {1});
  ShowPage(6);
  Find<QPushButton>("ScanSortResult_btn")->click();
  ASSERT_TRUE(window_->State().Idle());
  const WORD port0 = g_DeviceToPortMap[0], port1 = g_DeviceToPortMap[1];
  EXPECT_EQ(Find<QGroupBox>("EasyResult_GB_00")->title(), QString("Port:%1 - Pass!").arg(port0));
  EXPECT_TRUE(Find<QPushButton>("EasyResult_btn_00")->isEnabled());
  auto* none = Find<QGroupBox>("EasyResult_GB_01");
  EXPECT_EQ(none->title(), QString("Port:%1 - No Sorting Result").arg(port1));
  EXPECT_TRUE(none->isEnabled()) << "its texts are not greyed out";
  EXPECT_EQ(Find<QTextEdit>("EasyResult_Memo_01")->toPlainText(), "This drive holds no sorting result.");
  EXPECT_EQ(BackgroundOf(Find<QTextEdit>("EasyResult_Memo_01")), kClSilver);
  EXPECT_FALSE(Find<QPushButton>("EasyResult_btn_01")->isEnabled()) << "nothing to show in detail";
  EXPECT_FALSE(qttest::SaveScreenshot(*window_, "sorting-scan-no-result").empty());
  // The next scan finds a result there: Detail is usable again.
  std::vector<simdrive::SortingResult> dies;
  for (std::uint8_t c = 0; c < AP_INIState.MaxPhyChannel; ++c) dies.emplace_back(c, 0, 200 + c);
  simdrive::WriteSortingRun(*drives_[1].firmware, dies, simdrive::SortingRunInfo{}, 4);
  window_->ScanSortResult_btnClick();
  EXPECT_EQ(none->title(), QString("Port:%1 - Pass!").arg(port1));
  EXPECT_TRUE(Find<QPushButton>("EasyResult_btn_01")->isEnabled());
}

TEST_F(SortingLineWindow, DetailOpensTheSortingResultWindowOfTheDrive) {
  OpenWithSortedDrives(2);
  AP_RDT_Param.SaveResultLog = 1;
  AP_RDT_Param.EnECCInfo = 1;
  window_->ScanSortResult_btnClick();
  bool shown = false;
  dialogs_->AnswerModal([&](QDialog* dialog) {
    shown = true;
    EXPECT_EQ(dialog->windowTitle(), QString("Sort Result. Port %1").arg(g_DeviceToPortMap[1]));
    const auto find = [&](const char* name) { return dialog->findChild<QWidget*>(name); };
    EXPECT_EQ(BackgroundOf(find("TotalResult_Panel")), kClRed);
    EXPECT_EQ(dialog->findChild<QTreeWidget*>("RDTBad_ListView")->topLevelItemCount(), 1);
    EXPECT_EQ(dialog->findChild<QTreeWidget*>("AllBad_ListView")->topLevelItemCount(), AP_INIState.MaxPhyChannel);
    EXPECT_EQ(dialog->findChild<QTreeWidget*>("RDTSetting_ListView")->topLevelItemCount(), 41);
    EXPECT_EQ(dialog->findChild<QTreeWidget*>("Tprogram_ListView")->topLevelItemCount(), AP_INIState.MaxPhyChannel)
        << "one row per die read";
    EXPECT_EQ(BackgroundOf(find("SR_Die_Shape_C2B0")), kClRed);
    EXPECT_EQ(BackgroundOf(find("SR_Die_Shape_C0B0")), kClGreen);
    EXPECT_FALSE(find("SR_Die_Panel_C0B0")->isHidden());
    EXPECT_TRUE(find("SR_Die_Panel_C0B1")->isHidden()) << "no die fitted there";
    EXPECT_EQ(dialog->findChild<QLabel*>("SR_Die_PF_Label_C2B0")->text(), "PF:3");
    // A serial number of twenty characters shows whole in its edit, clear of Save Log.
    auto* serial_edit = dialog->findChild<TLabeledEdit*>("RDTBad_SN_LE");
    QLineEdit* serial = serial_edit->edit();
    EXPECT_LE(serial->fontMetrics().horizontalAdvance("ZT2412A0007770001234") + 8, serial->width());
    EXPECT_LT(dialog->findChild<TLabeledEdit*>("RDTBad_Temp_LE")->geometry().right(),
              dialog->findChild<QPushButton*>("SaveLog_Btn")->geometry().left());
    // Each page whole: captions at their edits, no edit running into the next, nothing over a
    // group's title.
    auto* pages = dialog->findChild<QTabWidget*>("SortPageControl");
    for (const auto& [index, shot] : {std::pair{2, "sorting-result"}, std::pair{3, "sorting-result-ecc"},
                                      std::pair{4, "sorting-result-common"}, std::pair{0, "sorting-result-rdt-bad"}}) {
      pages->setCurrentIndex(index);
      QApplication::processEvents();
      EXPECT_FALSE(qttest::SaveScreenshot(*dialog, shot).empty());
      EXPECT_EQ(qttest::LayoutFaults(*dialog), std::vector<std::string>{}) << shot;
    }
    // The info button of a die shows its log from the read-out's run folder.
    dialog->findChild<QPushButton*>("SR_Die_info_btn_C2B0")->click();
    EXPECT_TRUE(dialog->findChild<QPlainTextEdit*>("DetailMemo")->toPlainText().startsWith("CH: 2, BK: 0, Lun: 0"));
    return 0;
  });
  Find<QPushButton>("EasyResult_btn_01")->click();
  EXPECT_TRUE(shown);
  EXPECT_EQ(window_->SortMainForm()->findChild<QWidget*>("SR_Die_Panel_C0B0"), nullptr) << "panels gone at close";
}

// The sorting line from the status poll on, on four drives whose sorting firmware runs: one
// passes, one fails a die, one lost a die's result and one hangs when its results are read. The
// poll shows them running and keeps the window busy with the timer on; when the sorts end a tick
// shows each verdict and stops the timer; the scan times the hanging drive out and reads the
// others; the first result panel lists its slot and Detail opens the failed drive's window.
TEST_F(SortingLineWindow, FourSortingDrivesArePolledScannedAndShownInDetail) {
  OpenWithSortedDrives(0);
  for (int i = 0; i < 4; ++i) {
    // A station drive as the sorting line left it: its sorting firmware running.
    simdrive::DriveConfig config;
    config.attachment = simdrive::Attachment::JMicron;
    config.controller.program = simdrive::Program::Sorting;
    char serial[24];
    std::snprintf(serial, sizeof serial, "SIMQX%015d", i + 1);
    config.controller.serial = serial;
    drives_.push_back(station_sim::MakeStationDrive(config));
    std::vector<simdrive::SortingResult> dies;
    for (std::uint8_t c = 0; c < AP_INIState.MaxPhyChannel; ++c) {
      if (i == 2 && c == 1) continue;  // no result block: a lost die
      dies.emplace_back(c, 0, 200 + c, std::vector<std::pair<std::uint16_t, std::uint16_t>>{{7, 0x1}});
    }
    simdrive::SortingRunInfo info;
    info.thermal = 50;
    if (i == 1) {
      dies[2].die_result = 0x04;
      dies[2].program_fail = 2;
      info.fail = true;
    }
    simdrive::WriteSortingRun(*drives_.back().firmware, dies, info, 1);  // still sorting
    usb_.Plug(ports_[i].hub, ports_[i].port, station_sim::StationUsbDevice(i, drives_.back().drive));
  }
  ASSERT_TRUE(PumpUntil([&] { return g_nPortConnectedNum == 4 && !window_->ScanTimer()->isActive(); }));
  window_->SORTClick(nullptr);
  ASSERT_EQ(AP_INIState.ToolMode, 1);
  ClockTimer* timer = window_->SortTimer();
  EXPECT_EQ(timer->interval(), 5000) << "5,000 ms of station time";
  const auto label = [&](int s) { return Find<QLabel>(QString("DeviceLabel%1").arg(s + 1))->text(); };
  const auto colour = [&](int s) { return BackgroundOf(Find<QWidget>(QString("DevicePanel%1").arg(s + 1))); };
  QWidget* settings_page = Find<QTabWidget>("SettingPageControl")->widget(1);

  window_->SORTStatusClick();
  for (int s = 0; s < 4; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(label(s), "(RDT-Running)");
    EXPECT_EQ(colour(s), kClYellow);
  }
  EXPECT_TRUE(timer->isActive());
  EXPECT_FALSE(settings_page->isEnabled()) << "window busy while the drives sort";

  // The sorts end; the next tick of the timer shows the verdicts and stops it.
  const BYTE end_state[] = {4, 2, 4, 4};
  for (int i = 0; i < 4; ++i) drives_[i].firmware->SetSortState(end_state[i]);
  ASSERT_TRUE(PumpUntil([&] { return !timer->isActive(); }));
  const std::uint32_t end_colour[] = {kClLime, kClRed, kClLime, kClLime};
  for (int s = 0; s < 4; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(label(s), end_state[s] == 4 ? "(RDT-Done)" : "(RDT-Fail)");
    EXPECT_EQ(colour(s), end_colour[s]);
  }
  EXPECT_TRUE(settings_page->isEnabled());

  // Scan Device: the fourth drive stops answering its result reads; the transport's time-out
  // fails the read and the drive shows a command failure (long before its watchdog).
  AP_INIState.TimeOut = 3'600'000;
  AP_RDT_Param.EnECCInfo = 1;
  drives_[3].faults->StallOn(simdrive::Opcode(0x48), platform::NowMs() + 3'600'000);
  ShowPage(6);
  Find<QPushButton>("ScanSortResult_btn")->click();
  ASSERT_TRUE(PumpUntil([&] { return Find<QPushButton>("ScanSortResult_btn")->isEnabled() &&
                                     !Find<QGroupBox>("EasyResult_GB_00")->title().isEmpty(); }))
      << ::testing::PrintToString(dialogs_->MessageTexts()) << " " << g_SlotRun[3].exit_code;
  const char* verdict[] = {"Pass!", "Fail!", "Lost!"};
  const std::uint32_t memo_colour[] = {kClGreen, kClRed, kClRed};
  for (int s = 0; s < 3; ++s) {
    SCOPED_TRACE(s);
    const QString index = QString("%1").arg(s, 2, 10, QChar('0'));
    EXPECT_EQ(Find<QGroupBox>("EasyResult_GB_" + index)->title(),
              QString("Port:%1 - %2").arg(g_DeviceToPortMap[s]).arg(verdict[s]));
    EXPECT_EQ(BackgroundOf(Find<QTextEdit>("EasyResult_Memo_" + index)), memo_colour[s]);
    EXPECT_TRUE(Find<QTextEdit>("EasyResult_Memo_" + index)->toPlainText().startsWith("TBB: "));
  }
  EXPECT_EQ(AP_RDT_Param.SortStatus[3], kSortVerdictCommandFail);
  EXPECT_EQ(g_SlotRun[3].exit_code, kWorkerEnded);
  EXPECT_EQ(Find<QGroupBox>("EasyResult_GB_03")->title(), QString("Port:%1 - CMD Fail!").arg(g_DeviceToPortMap[3]));
  drives_[3].faults->Clear();
  EXPECT_FALSE(qttest::SaveScreenshot(*window_, "sorting-line-scan").empty());

  // The first result panel lists slot 1's dies.
  ShowPage(7);
  QTest::mouseClick(Find<QWidget>("ResultPanel1"), Qt::LeftButton);
  EXPECT_EQ(Find<QTreeWidget>("Main_BB_ListView")->topLevelItemCount(),
            AP_INIState.MaxPhyChannel * AP_INIState.MaxPhyBank);

  // Detail of the failed drive: die panels, lists and the ECC grids.
  bool shown = false;
  dialogs_->AnswerModal([&](QDialog* dialog) {
    shown = true;
    const auto background = [&](const char* name) { return BackgroundOf(dialog->findChild<QWidget*>(name)); };
    EXPECT_EQ(background("TotalResult_Panel"), kClRed);
    EXPECT_EQ(background("SR_Die_Shape_C2B0"), kClRed);
    EXPECT_EQ(background("SR_Die_Shape_C0B0"), kClGreen);
    EXPECT_EQ(dialog->findChild<QLabel*>("SR_Die_PF_Label_C2B0")->text(), "PF:2");
    EXPECT_EQ(dialog->findChild<QTreeWidget*>("AllBad_ListView")->topLevelItemCount(), AP_INIState.MaxPhyChannel);
    EXPECT_EQ(dialog->findChild<QTreeWidget*>("RDTSetting_ListView")->topLevelItemCount(), 41);
    auto* ecc = dialog->findChild<QTableWidget*>("ECC_Grid");
    auto* total = dialog->findChild<QTableWidget*>("TotalECC_Grid");
    EXPECT_GT(ecc->rowCount(), 1);
    EXPECT_GT(total->rowCount(), 1);
    auto* pages = dialog->findChild<QTabWidget*>("SortPageControl");
    pages->setCurrentIndex(2);
    QApplication::processEvents();
    EXPECT_FALSE(qttest::SaveScreenshot(*dialog, "sorting-line-result").empty());
    pages->setCurrentIndex(3);
    QApplication::processEvents();
    EXPECT_FALSE(qttest::SaveScreenshot(*dialog, "sorting-line-result-ecc").empty());
    return 0;
  });
  ShowPage(6);
  Find<QPushButton>("EasyResult_btn_01")->click();
  EXPECT_TRUE(shown);
}

// START in the SORT tool type on the window: the drives take the sorting firmware and sort on
// their own; the window shows them running, busy, with the status timer on; when the sorts end a
// tick shows the verdicts and stops the timer; the scan reads the verdicts of their own runs.
TEST_F(SortingLineWindow, StartPutsTheDrivesOnTheSortingLineAndTheTimerFollowsThem) {
  OpenWithSortedDrives(0);
  StationOptions options;
  options.drives = 2;
  for (int i = 0; i < 2; ++i) {
    drives_.push_back(station_sim::MakeSlotDrive(i, options));
    simdrive::SortingPlan& plan = drives_.back().firmware->Sorting();
    plan.preparation_ms = 0;
    plan.duration_ms = 10u * 3600 * 1000;
    if (i == 1) plan.dies[{2, 0}].result_bits = 0x04;
    usb_.Plug(ports_[i].hub, ports_[i].port, station_sim::StationUsbDevice(i, drives_.back().drive));
  }
  ASSERT_TRUE(PumpUntil([&] { return g_nPortConnectedNum == 2 && !window_->ScanTimer()->isActive(); }));
  window_->SORTClick(nullptr);
  AP_INIState.TestItemFlags[kCodeEraseBlocks] = 0;
  AP_INIState.TestItemFlags[kCodeDownload] = 1;
  AP_INIState.TestItemFlags[kCodeCheckRdtFw] = 1;
  AP_INIState.TestItemFlags[kCodeSortingLine] = 1;
  AP_RDT_Param.RunSortingMode = 1;
  window_->UpdateStruct2UI();
  ClockTimer* timer = window_->SortTimer();
  const auto label = [&](int s) { return Find<QLabel>(QString("DeviceLabel%1").arg(s + 1))->text(); };
  const auto colour = [&](int s) { return BackgroundOf(Find<QWidget>(QString("DevicePanel%1").arg(s + 1))); };
  Find<QPushButton>("ExecuteButton")->click();
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(label(s), "(RDT-Running)");
    EXPECT_EQ(colour(s), kClYellow);
  }
  EXPECT_TRUE(timer->isActive());
  EXPECT_FALSE(Find<QTabWidget>("SettingPageControl")->widget(1)->isEnabled()) << "window busy";

  for (auto& d : drives_) d.firmware->FinishSortingNow();
  ASSERT_TRUE(PumpUntil([&] { return !timer->isActive(); }));
  EXPECT_EQ(label(0), "(RDT-Done)");
  EXPECT_EQ(colour(0), kClLime);
  EXPECT_EQ(label(1), "(RDT-Fail)");
  EXPECT_EQ(colour(1), kClRed);
  EXPECT_TRUE(Find<QTabWidget>("SettingPageControl")->widget(1)->isEnabled());

  // The scan reads what the sorting firmware found on its own run.
  ShowPage(6);
  Find<QPushButton>("ScanSortResult_btn")->click();
  ASSERT_TRUE(PumpUntil([&] { return !Find<QGroupBox>("EasyResult_GB_01")->title().isEmpty(); }));
  EXPECT_EQ(Find<QGroupBox>("EasyResult_GB_00")->title(), QString("Port:%1 - Pass!").arg(g_DeviceToPortMap[0]));
  EXPECT_EQ(Find<QGroupBox>("EasyResult_GB_01")->title(), QString("Port:%1 - Fail!").arg(g_DeviceToPortMap[1]));
}

// SaveResultLog 2: the window shows "Save Log" and saves on a click; 3: no button, it saves when
// it closes; 1: neither. A save whose drive no longer answers says it failed.
TEST_F(SortingLineWindow, TheResultWindowSavesItsLogsByButtonOrWhenItCloses) {
  OpenWithSortedDrives(1);
  window_->ScanSortResult_btnClick();
  const auto saved = [&] {
    const auto texts = dialogs_->MessageTexts();
    return static_cast<int>(std::count(texts.begin(), texts.end(), "Save SortResult Done!"));
  };
  struct Case {
    BYTE mode;
    bool button;
    int saves_in_window;  // by the button, while the window is open
    int saves_at_close;
  };
  for (const Case& c : {Case{2, true, 1, 0}, Case{3, false, 0, 1}, Case{1, false, 0, 0}}) {
    SCOPED_TRACE(c.mode);
    AP_RDT_Param.SaveResultLog = c.mode;
    const int before = saved();
    int in_window = -1;
    dialogs_->AnswerModal([&](QDialog* dialog) {
      auto* button = dialog->findChild<QPushButton*>("SaveLog_Btn");
      EXPECT_EQ(!button->isHidden(), c.button);
      if (c.button) {
        if (c.mode == 2) {
          EXPECT_FALSE(qttest::SaveScreenshot(*dialog, "sorting-result-save-log").empty());
        }
        button->click();
      }
      in_window = saved() - before;
      return 0;
    });
    Find<QPushButton>("EasyResult_btn_00")->click();
    EXPECT_EQ(in_window, c.saves_in_window);
    EXPECT_EQ(saved() - before - in_window, c.saves_at_close);
  }

  // The drive stops answering while the window is open: the save at close reports a failure.
  AP_RDT_Param.SaveResultLog = 3;
  dialogs_->AnswerModal([&](QDialog*) {
    drives_[0].faults->FailCommand([](const simdrive::CommandBlock&) { return true; });
    return 0;
  });
  const int before = saved();
  Find<QPushButton>("EasyResult_btn_00")->click();
  drives_[0].faults->Clear();
  EXPECT_EQ(saved(), before);
  ASSERT_FALSE(dialogs_->MessageTexts().empty());
  EXPECT_EQ(dialogs_->MessageTexts().back(), "Save SortResult Fail!");
}

// The demo station as a user follows it: Scan Device writes every die's file (the demo settings
// ask for them), and Create RDT Analysis File gathers them into one workbook, one row per die of
// every drive, and says where it wrote it.
TEST_F(SortingLineWindow, ScanThenCreateRdtAnalysisFileGivesARowPerDieOfEveryDrive) {
  OpenWithSortedDrives(3);
  ASSERT_EQ(AP_RDT_Param.DumpRAWFile, 1) << "the demo settings write the die files";
  ShowPage(6);
  Find<QPushButton>("ScanSortResult_btn")->click();
  ASSERT_TRUE(PumpUntil([&] { return !Find<QGroupBox>("EasyResult_GB_02")->title().isEmpty(); }));
  const std::string analysis = tool_.Folder() + "Sorting_Log/AnalysisData/";
  std::vector<std::string> die_files;
  for (const auto& entry : std::filesystem::directory_iterator(analysis)) die_files.push_back(entry.path().string());
  ASSERT_EQ(die_files.size(), static_cast<std::size_t>(3 * AP_INIState.MaxPhyChannel * AP_INIState.MaxPhyBank));

  dialogs_->AnswerFile(die_files[0]);
  Find<QAction>("CreateRDTAnalysisFile")->trigger();
  ASSERT_FALSE(dialogs_->MessageTexts().empty());
  const std::string message = dialogs_->MessageTexts().back();
  const std::string suffix = "_RDTAnalysis.xlsx written with " + std::to_string(die_files.size()) + " file(s).";
  ASSERT_EQ(message.rfind(analysis, 0), 0u) << message;
  ASSERT_GT(message.size(), suffix.size());
  ASSERT_EQ(message.substr(message.size() - suffix.size()), suffix) << message;
  const std::string workbook = message.substr(0, message.size() - suffix.size() + std::string("_RDTAnalysis.xlsx").size());
  EXPECT_TRUE(std::filesystem::is_regular_file(workbook));
  EXPECT_EQ(ReadBack(workbook), "");
}

// The result window never turns an unread die green, however often it draws it, and shows the
// read-out's red of a die that failed by its whole-info result.
TEST_F(SortingLineWindow, TheResultWindowKeepsUnreadDiesRedAndTheReadersVerdict) {
  OpenWithSortedDrives(2);
  window_->ScanSortResult_btnClick();
  // Drive 0: the BB page of die (channel 1, bank 0) cannot be read.
  drives_[0].faults->FailCommand(simdrive::Opcode(0x89, {{3, 1}, {4, 0}, {8, 0}}));
  bool shown = false;
  dialogs_->AnswerModal([&](QDialog* dialog) {
    shown = true;
    const auto shape = [&] { return BackgroundOf(dialog->findChild<QWidget*>("SR_Die_Shape_C1B0")); };
    auto* lun = dialog->findChild<QLabel*>("SR_Die_Lun_Label_C1B0");
    EXPECT_EQ(shape(), kClRed);
    EXPECT_EQ(lun->text(), "X");
    window_->SortMainForm()->Lun0_RBClick();  // drawn again, as a LUN button does
    EXPECT_EQ(shape(), kClRed);
    EXPECT_EQ(lun->text(), "X");
    EXPECT_EQ(BackgroundOf(dialog->findChild<QWidget*>("TotalResult_Panel")), kClRed);
    return 0;
  });
  Find<QPushButton>("EasyResult_btn_00")->click();
  EXPECT_TRUE(shown);
  drives_[0].faults->Clear();

  // Drive 1: die (2, 0) failed by its byte of the whole-info page while its die-info record says 0.
  drives_[1].faults->RewriteReply(simdrive::Opcode(0x89, {{8, 16}}), [](const auto&, std::span<std::uint8_t> d) {
    for (std::size_t at = 26; at < d.size() && at < 128 * 48; at += 48) d[at] = 0;
  });
  shown = false;
  dialogs_->AnswerModal([&](QDialog* dialog) {
    shown = true;
    EXPECT_EQ(BackgroundOf(dialog->findChild<QWidget*>("SR_Die_Shape_C2B0")), kClGreen) << "its record says pass";
    EXPECT_EQ(BackgroundOf(dialog->findChild<QWidget*>("TotalResult_Panel")), kClRed);
    EXPECT_EQ(dialog->findChild<QLabel*>("TotalResult_Caption")->text(), "Fail");
    return 0;
  });
  Find<QPushButton>("EasyResult_btn_01")->click();
  EXPECT_TRUE(shown);
}

// A drive with one page that cannot be read keeps its verdict 4 and everything that was read:
// its result box and panel stay usable, the panel names the unread die, Detail opens.
TEST_F(SortingLineWindow, OneUnreadPageKeepsTheRestOfTheDriveReachable) {
  OpenWithSortedDrives(1);
  drives_[0].faults->FailCommand(simdrive::Opcode(0x89, {{3, 1}, {4, 0}, {8, kSortDieInfoPageIndex}}));
  ShowPage(6);
  Find<QPushButton>("ScanSortResult_btn")->click();
  ASSERT_TRUE(PumpUntil([&] { return !Find<QGroupBox>("EasyResult_GB_00")->title().isEmpty(); }));
  EXPECT_EQ(AP_RDT_Param.SortStatus[0], kSortVerdictCommandFail);
  EXPECT_EQ(Find<QGroupBox>("EasyResult_GB_00")->title(), QString("Port:%1 - CMD Fail!").arg(g_DeviceToPortMap[0]));
  EXPECT_TRUE(Find<QGroupBox>("EasyResult_GB_00")->isEnabled());
  EXPECT_TRUE(Find<QTextEdit>("EasyResult_Memo_00")->toPlainText().startsWith("TBB: "));

  ShowPage(7);
  QWidget* panel = Find<QWidget>("ResultPanel1");
  ASSERT_TRUE(panel->isEnabled());
  QTest::mouseClick(panel, Qt::LeftButton);
  auto* dies = Find<QTreeWidget>("Main_BB_ListView");
  ASSERT_EQ(dies->topLevelItemCount(), AP_INIState.MaxPhyChannel * AP_INIState.MaxPhyBank);
  int unread = 0;
  for (int i = 0; i < dies->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = dies->topLevelItem(i);
    const bool the_die = row->text(1) == "1" && row->text(2) == "0";
    EXPECT_EQ(row->text(kSortDieRowResultColumn) == "Unread", the_die) << i;
    unread += the_die ? 1 : 0;
  }
  EXPECT_EQ(unread, 1);

  bool shown = false;
  dialogs_->AnswerModal([&](QDialog*) {
    shown = true;
    return 0;
  });
  Find<QPushButton>("EasyResult_btn_00")->click();
  EXPECT_TRUE(shown) << "Detail opens the drive's result window";
}

// Edits without a number are reported: a threshold edit stops the scan before it reads a drive,
// a light edit of the result window is not taken when the window closes.
TEST_F(SortingLineWindow, EditsWithoutANumberStopTheScanAndAreReportedAtClose) {
  OpenWithSortedDrives(1);
  window_->SORTClick(nullptr);
  Find<TLabeledEdit>("Advance_PG_TH")->setText("12x");
  const int before = drives_[0].faults->Commands();
  window_->ScanSortResult_btnClick();
  ASSERT_FALSE(dialogs_->MessageTexts().empty());
  EXPECT_EQ(dialogs_->MessageTexts().back(), "Please enter a number for \"Program Fail\"!");
  EXPECT_EQ(drives_[0].faults->Commands(), before) << "no drive read";
  EXPECT_TRUE(Find<QGroupBox>("EasyResult_GB_00")->title().isEmpty());

  Find<TLabeledEdit>("Advance_PG_TH")->setText("12");
  window_->ScanSortResult_btnClick();
  EXPECT_EQ(AP_RDT_Param.Advance_PF, 12);
  ASSERT_EQ(AP_RDT_Param.SortStatus[0], kSortVerdictPass);
  AP_RDT_Param.YellowUnderValue = 30;
  dialogs_->AnswerModal([&](QDialog* dialog) {
    dialog->findChild<TLabeledEdit*>("YellowUnder_LabE")->setText("lots");
    return 0;
  });
  dialogs_->Clear();
  Find<QPushButton>("EasyResult_btn_00")->click();
  EXPECT_EQ(AP_RDT_Param.YellowUnderValue, 30);
  EXPECT_EQ(dialogs_->MessageTexts(),
            std::vector<std::string>{"The light thresholds must be numbers from 0 to 65535; the old values are kept."});
}

// Choosing a sorting mode changes the SORT run's last test items and their flags at once.
TEST_F(SortingLineWindow, SortModeChoosesTheSortingStepsAtOnce) {
  OpenWithSortedDrives(0);
  window_->SORTClick(nullptr);
  auto* mode = Find<QComboBox>("SortMode_CB");
  auto* items = Find<QListWidget>("FunCheckListBox");
  const auto listed = [&](const char* text) { return !items->findItems(text, Qt::MatchExactly).isEmpty(); };
  const struct {
    int index;
    bool check_rdt_fw, sort_connection;
  } rows[] = {{1, false, true}, {2, false, false}, {0, true, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.index);
    mode->setCurrentIndex(r.index);
    emit mode->activated(r.index);
    EXPECT_EQ(AP_RDT_Param.RunSortingMode, r.index);
    EXPECT_EQ(listed("Check RDT FW"), r.check_rdt_fw);
    EXPECT_EQ(listed("Sort Connection Mode"), r.sort_connection);
    EXPECT_EQ(AP_INIState.TestItemFlags[kCodeCheckRdtFw] != 0, r.check_rdt_fw);
    EXPECT_EQ(AP_INIState.TestItemFlags[kCodeSortingLine] != 0, r.sort_connection);
  }
}

// With the HM result view on, a passed MP run and a sort that a poll finds passed both fill the
// slot's view with the later-bad and sorting counters.
TEST_F(SortingLineWindow, TheHmViewIsFilledAfterAnMpRunAndAfterAPassedPoll) {
  {
    qx::ProfileIni ini(tool_.Path("DORORU.ini"));
    ASSERT_TRUE(ini.WriteString("Setting", "EnHMUI", "1"));
  }
  OpenWithSortedDrives(1);
  auto* view = Find<QTextEdit>("HM_DeviceRichEdit1");
  Find<QPushButton>("ExecuteButton")->click();
  ASSERT_TRUE(PumpUntil([&] { return Find<QPushButton>("ExecuteButton")->isEnabled(); }));
  ASSERT_EQ(PortDevInfo[g_DeviceToPortMap[0]].iStatus, 1) << "code " << PortDevInfo[g_DeviceToPortMap[0]].dwErrorCode;
  EXPECT_TRUE(view->toPlainText().startsWith("[FW]LBB:")) << view->toPlainText().toStdString();
  EXPECT_TRUE(view->toPlainText().contains("TBB: "));

  // A drive whose sorting firmware reports a pass (state 4) to the poll.
  simdrive::DriveConfig config;
  config.attachment = simdrive::Attachment::JMicron;
  config.controller.program = simdrive::Program::Sorting;
  config.controller.serial = "SIMQX000000000000002";
  drives_.push_back(station_sim::MakeStationDrive(config));
  std::vector<simdrive::SortingResult> dies;
  for (std::uint8_t c = 0; c < AP_INIState.MaxPhyChannel; ++c) {
    dies.emplace_back(c, 0, 200 + c, std::vector<std::pair<std::uint16_t, std::uint16_t>>{{7, 0x1}, {9, 0x1}});
  }
  simdrive::WriteSortingRun(*drives_.back().firmware, dies, 4);
  usb_.Plug(ports_[1].hub, ports_[1].port, station_sim::StationUsbDevice(1, drives_.back().drive));
  ASSERT_TRUE(PumpUntil([&] { return g_nPortConnectedNum == 2 && !window_->ScanTimer()->isActive(); }));
  auto* second = Find<QTextEdit>("HM_DeviceRichEdit2");
  second->clear();
  window_->SORTStatusClick();
  EXPECT_TRUE(second->toPlainText().startsWith("[FW]LBB:")) << second->toPlainText().toStdString();
  EXPECT_TRUE(second->toPlainText().contains(QString("TBB: %1").arg(2 * AP_INIState.MaxPhyChannel)));
  EXPECT_FALSE(Find<QPlainTextEdit>("Main_RDTSettingMemo")->toPlainText().isEmpty());
  // The highlight of a reached threshold is the system's highlight colour, not a near-black.
  EXPECT_EQ(VclColor(kClMenuHighlight), QApplication::palette().color(QPalette::Active, QPalette::Highlight));
}

// Station drives as the sorting line leaves them: their sorting firmware running (state 1).
void PlugSortingDrives(int count, platform::sim::SimUsb& usb, const std::vector<station_sim::DrivePort>& ports,
                       std::vector<station_sim::StationDrive>& drives) {
  for (int i = 0; i < count; ++i) {
    simdrive::DriveConfig config;
    config.attachment = simdrive::Attachment::JMicron;
    config.controller.program = simdrive::Program::Sorting;
    char serial[24];
    std::snprintf(serial, sizeof serial, "SIMQX%015d", i + 11);
    config.controller.serial = serial;
    drives.push_back(station_sim::MakeStationDrive(config));
    std::vector<simdrive::SortingResult> dies;
    for (std::uint8_t c = 0; c < AP_INIState.MaxPhyChannel; ++c) {
      dies.emplace_back(c, 0, 200 + c, std::vector<std::pair<std::uint16_t, std::uint16_t>>{{7, 0x1}});
    }
    simdrive::WriteSortingRun(*drives.back().firmware, dies, 1);
    usb.Plug(ports[i].hub, ports[i].port, station_sim::StationUsbDevice(i, drives.back().drive));
  }
}

// A drive that reports "pass" and then stops answering while its results are read: the reads run
// off the window's thread, which keeps answering (a 100 ms timer fires while the drive is silent).
TEST_F(SortingLineWindow, APassedDriveThatStopsAnsweringNeverHoldsThePoll) {
  {
    qx::ProfileIni ini(tool_.Path("DORORU.ini"));
    ASSERT_TRUE(ini.WriteString("Setting", "EnHMUI", "1"));
  }
  OpenWithSortedDrives(0);
  PlugSortingDrives(1, usb_, ports_, drives_);
  ASSERT_TRUE(PumpUntil([&] { return g_nPortConnectedNum == 1 && !window_->ScanTimer()->isActive(); }));
  window_->SORTClick(nullptr);
  drives_[0].firmware->SetSortState(4);

  // Every command the drive gets is noted with its thread; the first result page read and all
  // after it go unanswered for a minute of station time, each ended by the transport's time-out.
  const std::thread::id window_thread = std::this_thread::get_id();
  std::atomic<int> on_window{0};
  std::atomic<std::uint64_t> silent_until{0};
  platform::SetClockSpeed(50.0);  // a command's time-out: 0.2 s of real time
  drives_[0].faults->StallOn(
      [&](const simdrive::CommandBlock& block) {
        if (std::this_thread::get_id() == window_thread) ++on_window;
        if (block[2] != 0x48) return false;
        if (silent_until == 0) silent_until = platform::NowMs() + 60'000;
        return true;
      },
      platform::NowMs() + 60'000);
  int ticks_while_silent = 0;
  ClockTimer probe;
  QObject::connect(&probe, &ClockTimer::timeout, [&] {
    if (silent_until != 0 && platform::NowMs() < silent_until) ++ticks_while_silent;
  });
  probe.start(1000);
  window_->SORTStatusClick();
  probe.stop();
  platform::SetClockSpeed(1000.0);
  ASSERT_NE(silent_until.load(), 0u) << "the result pages were read";
  EXPECT_EQ(on_window.load(), 0) << "a drive command ran on the window's thread";
  EXPECT_GT(ticks_while_silent, 0) << "the window answered while the drive was silent";
  EXPECT_EQ(Find<QLabel>("DeviceLabel1")->text(), "(RDT-Done)");
  EXPECT_TRUE(window_->State().Idle());
}

// On a line the finished drives are unplugged while others sort: the discovery this brings does
// not end the poll, which shows the other drive's verdict when it comes, then gives the station
// back.
TEST_F(SortingLineWindow, ADriveUnpluggedWhileAnotherSortsLeavesThePollOn) {
  OpenWithSortedDrives(0);
  PlugSortingDrives(2, usb_, ports_, drives_);
  ASSERT_TRUE(PumpUntil([&] { return g_nPortConnectedNum == 2 && !window_->ScanTimer()->isActive(); }));
  window_->SORTClick(nullptr);
  const auto label = [&](int s) { return Find<QLabel>(QString("DeviceLabel%1").arg(s + 1))->text(); };
  window_->SORTStatusClick();
  ASSERT_EQ(label(1), "(RDT-Running)");
  ASSERT_TRUE(window_->SortTimer()->isActive());

  usb_.Unplug(ports_[0].hub, ports_[0].port);
  ASSERT_TRUE(PumpUntil([&] { return g_nPortConnectedNum == 1 && !window_->ScanTimer()->isActive(); }));
  EXPECT_TRUE(window_->SortTimer()->isActive()) << "the poll goes on after the discovery";
  EXPECT_TRUE(window_->State().Holds(station::Activity::kPolling));
  drives_[1].firmware->SetSortState(2);
  ASSERT_TRUE(PumpUntil([&] { return label(0) == "(RDT-Fail)" || label(1) == "(RDT-Fail)"; }));
  ASSERT_TRUE(PumpUntil([&] { return !window_->SortTimer()->isActive() && window_->State().Idle(); }));
}

// A sorting drive unplugged while a pass of the poll reads the other one: its removal, which
// came while the pass held the station, is discovered once the pass is through, and the poll
// goes on for the drive that stays.
TEST_F(SortingLineWindow, ADriveUnpluggedDuringAPollsReadIsDiscoveredAfterThePass) {
  OpenWithSortedDrives(0);
  PlugSortingDrives(2, usb_, ports_, drives_);
  ASSERT_TRUE(PumpUntil([&] { return g_nPortConnectedNum == 2 && !window_->ScanTimer()->isActive(); }));
  window_->SORTClick(nullptr);
  // The staying drive answers its status read three seconds late; a second into that read the
  // other drive is unplugged.
  drives_[1].faults->StallOn([](const simdrive::CommandBlock&) { return true; }, platform::NowMs() + 3000);
  ClockTimer unplug;
  unplug.setSingleShot(true);
  QObject::connect(&unplug, &ClockTimer::timeout, [&] { usb_.Unplug(ports_[0].hub, ports_[0].port); });
  unplug.start(1000);
  window_->SORTStatusClick();
  ASSERT_FALSE(unplug.isActive()) << "the drive was unplugged during the pass";
  ASSERT_EQ(g_nPortConnectedNum, 2) << "no discovery during the pass";
  ASSERT_TRUE(window_->SortTimer()->isActive());

  ASSERT_TRUE(PumpUntil([&] { return g_nPortConnectedNum == 1 && !window_->ScanTimer()->isActive(); }, 60'000))
      << "the removal was discovered after the pass";
  EXPECT_TRUE(window_->State().Holds(station::Activity::kPolling)) << "the poll goes on for the drive that stays";
  drives_[1].firmware->SetSortState(4);
  ASSERT_TRUE(PumpUntil([&] { return !window_->SortTimer()->isActive() && window_->State().Idle(); }, 60'000));
}

TEST_F(SortingLineWindow, StatusTicksPollOnlyOnTheSortingLine) {
  OpenWithSortedDrives(1);
  ClockTimer* timer = window_->SortTimer();
  EXPECT_FALSE(timer->isActive()) << "off at creation";
  AP_INIState.ToolMode = 0;
  const int before = drives_[0].faults->Commands();
  window_->SortStatusTimerTimer();
  EXPECT_EQ(drives_[0].faults->Commands(), before) << "an MP-mode tick does nothing";
  // Polling RDT without connected drives says so.
  g_nPortConnectedNum = 0;
  window_->PollingRDTClick();
  ASSERT_FALSE(dialogs_->MessageTexts().empty());
  EXPECT_EQ(dialogs_->MessageTexts().back(), "No connected device!!");
}

}  // namespace

namespace {

// While a result scan waits for its drives, a second Scan Device, START, Refresh and Detail are
// refused: nothing clears the stores the scan's workers write, and the scan shows what it read.
TEST_F(SortingLineWindow, WhileAScanWaitsNothingElseStarts) {
  OpenWithSortedDrives(2);
  drives_[1].faults->StallOn(simdrive::Opcode(0x48), platform::NowMs() + 5'000);  // a slow result read
  ShowPage(6);
  bool tried = false;
  ClockTimer during;
  QObject::connect(&during, &ClockTimer::timeout, [&] {
    if (tried || !window_->State().Holds(station::Activity::kScanning)) return;
    tried = true;
    during.stop();
    EXPECT_FALSE(Find<QPushButton>("ScanSortResult_btn")->isEnabled());
    EXPECT_FALSE(Find<QPushButton>("ExecuteButton")->isEnabled());
    EXPECT_FALSE(Find<QPushButton>("RefreshButton")->isEnabled());
    window_->ScanSortResult_btnClick();
    window_->ExecuteButtonClick(nullptr);
    window_->RefreshButtonClick(nullptr);
    window_->EasyResult_btn_00Click(0);
    window_->ResultPanel1Click(0);
  });
  during.start(100);
  Find<QPushButton>("ScanSortResult_btn")->click();
  during.stop();
  ASSERT_TRUE(tried);
  const std::string busy = station::BusyMessage(station::Activity::kScanning);
  EXPECT_EQ(dialogs_->MessageTexts(), std::vector<std::string>(4, busy)) << "Scan Device, START, Refresh, Detail";
  EXPECT_EQ(Find<QGroupBox>("EasyResult_GB_00")->title(), QString("Port:%1 - Pass!").arg(g_DeviceToPortMap[0]));
  EXPECT_TRUE(Find<QTextEdit>("EasyResult_Memo_00")->toPlainText().startsWith("TBB: "));
  EXPECT_FALSE(Find<QGroupBox>("EasyResult_GB_01")->title().isEmpty()) << "the slow drive ended its scan too";
  EXPECT_EQ(Find<QTreeWidget>("Main_BB_ListView")->topLevelItemCount(), 0) << "the lists were not read meanwhile";
  EXPECT_TRUE(window_->State().Idle());
  EXPECT_TRUE(Find<QPushButton>("ScanSortResult_btn")->isEnabled());
}

}  // namespace
