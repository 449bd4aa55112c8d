// Ellisk's window offscreen on simulated drives: the list, a selection's refresh with its
// worker, Save into report folders and the end of a worker when another drive is selected.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/sim/sim_backend.h"
#include "platform/sim/usb_sim.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/config/sys_param.h"
#include "tests/support/fast_clock.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_tool_folder.h"
#include "ui/dialogs.h"
#include "utility/core/device_buffers.h"
#include "utility/core/drive_list.h"
#include "utility/forms/main_form.h"
#include "utility/forms/my_thread.h"
#include "utility/sim/ellisk_sim.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the event loop until done() holds (or a generous real-time limit passes).
template <typename Done>
bool Until(Done done) {
  for (int i = 0; i < 3000 && !done(); ++i) QTest::qWait(5);
  return done();
}

class ElliskWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::UseSimBackend();
    platform::SimBackend().Clear();
    platform::SetStorageEnumeration(usb_.get());
    ResetInstanceTables();
    ResetSettingsRecords();
    ResetParameterRecords();
    qx::ResetDriveParameterSets();
  }
  void TearDown() override {
    window_.reset();
    platform::SetStorageEnumeration(nullptr);
    platform::SimBackend().Clear();
  }
  ellisk_sim::UtilityDrive Add(simdrive::Attachment attachment, std::uint32_t number,
                               std::vector<std::string> log = {"boot\n"}) {
    simdrive::DriveConfig config;
    config.attachment = attachment;
    config.device_number = number;
    config.controller.program = simdrive::Program::System;
    config.controller.serial = "SN" + std::to_string(number);
    config.controller.model = "QX NVMe 100%s SSD";
    auto drive = ellisk_sim::MakeUtilityDrive(config);
    std::vector<std::vector<std::uint8_t>> chunks;
    for (const std::string& text : log) chunks.push_back(simdrive::Firmware::UartTextChunk(text));
    drive.firmware->SetUartLog(chunks);
    const std::string path = attachment == simdrive::Attachment::Direct
                                 ? ellisk_sim::DirectDiskPath(static_cast<int>(number))
                                 : ellisk_sim::UasDiskPath("U" + std::to_string(number));
    ellisk_sim::AddLooseDrive(*usb_, platform::SimBackend(), path, drive.drive);
    drives_.push_back(drive);
    return drive;
  }
  TMainForm& Open() {
    window_ = std::make_unique<TMainForm>();
    window_->SetListingWait(0);
    window_->show();
    return *window_;
  }
  void Select(int row) {
    window_->DeviceListView->setCurrentItem(window_->DeviceListView->topLevelItem(row));
  }
  bool WorkerDone(int k) {
    TMyThread* worker = window_->Worker(k);
    return worker != nullptr && worker->isFinished() && window_->UartLogMemo->toPlainText() != "Loading......";
  }

  FastClock clock_{1000.0};
  qxui::ScopedScriptedDialogs dialogs_;
  std::unique_ptr<platform::sim::SimUsb> usb_ = std::make_unique<platform::sim::SimUsb>();
  std::vector<ellisk_sim::UtilityDrive> drives_;
  std::unique_ptr<TMainForm> window_;
};

TEST_F(ElliskWindow, SelectionFillsDeviceInfoAndTheUartLog) {
  Add(simdrive::Attachment::Direct, 1, {"[0.000] boot\n", "[0.010] ready\n"});
  Add(simdrive::Attachment::JMicron, 2);
  TMainForm& window = Open();
  EXPECT_EQ(window.windowTitle(), "QX Tamrik Test Utility Tool V0.02");
  EXPECT_EQ(window.frameGeometry().height() >= 630, true);
  ASSERT_EQ(window.DeviceListView->topLevelItemCount(), 2);
  EXPECT_EQ(window.DeviceListView->topLevelItem(0)->text(5), " NVMe ");
  EXPECT_EQ(window.DeviceListView->topLevelItem(1)->text(5), " USB ");
  EXPECT_FALSE(window.CGauge1->isVisible());
  qttest::SaveScreenshot(window, "ellisk_main_form_list");

  Select(0);
  EXPECT_TRUE(window.DeviceInfoMemo->toPlainText().startsWith("PCI Vendor ID : 0x1e4b\nPCI Subsystem Vendor ID"));
  EXPECT_TRUE(window.DeviceInfoMemo->toPlainText().contains("Model Name : QX NVMe 100%s SSD"));
  ASSERT_TRUE(Until([&] { return WorkerDone(0); }));
  ASSERT_TRUE(Until([&] { return !window.CGauge1->isVisible(); }));
  EXPECT_EQ(window.UartLogMemo->toPlainText(), "[0.000] boot\n[0.010] ready\n");
  EXPECT_EQ(window.CGauge1->Progress(), 100);
  EXPECT_EQ(window.CGauge1->ForeColor(), kGaugeLime);
  EXPECT_TRUE(window.Button2->isEnabled());
  EXPECT_TRUE(window.SSDSettingMemo->toPlainText().contains("PSID : "));
  EXPECT_TRUE(window.FwInfoMemo->toPlainText().startsWith("Flash_ID : 0x5a 0xc3"));
  EXPECT_TRUE(window.EraseCountMemo->toPlainText().startsWith("CH/CE\t[0]/[0]\t[1]/[0]\t"));
  EXPECT_EQ(window.StandardSmartInfoStringGrid->item(0, 1)->text(), "S.M.A.R.T.");
  EXPECT_FALSE(window.BadBlockSummaryMemo->toPlainText().startsWith("Loading"));
  const char* tabs[] = {"ssd_info", "erase_count", "bad_block_info", "smart_info", "device_info", "uart_log"};
  for (int tab = 0; tab < 6; ++tab) {
    window.PageControl1->setCurrentIndex(tab);
    qttest::SaveScreenshot(window, std::string("ellisk_main_form_") + tabs[tab]);
  }
  qttest::SaveScreenshot(window, "ellisk_main_form");
  EXPECT_TRUE(dialogs_->Log().empty());
}

TEST_F(ElliskWindow, SelectingAnotherDriveEndsAnEndlessUartRead) {
  auto stuck = Add(simdrive::Attachment::Direct, 1);
  stuck.firmware->SetUartRetries(0, -1);
  Add(simdrive::Attachment::Direct, 2, {"second\n"});
  TMainForm& window = Open();
  Select(0);
  ASSERT_NE(window.Worker(0), nullptr);
  EXPECT_FALSE(window.Worker(0)->isFinished());
  Select(1);
  EXPECT_EQ(window.Worker(0), nullptr) << "the first drive's worker was stopped and freed";
  ASSERT_TRUE(Until([&] { return WorkerDone(1); }));
  EXPECT_EQ(window.UartLogMemo->toPlainText(), "second\n");
}

TEST_F(ElliskWindow, SaveWritesAFolderPerDriveWithGaugeStepsOfThree) {
  for (std::uint32_t n = 1; n <= 3; ++n) Add(n == 2 ? simdrive::Attachment::JMicron : simdrive::Attachment::Direct, n,
                                             {"log of " + std::to_string(n) + "\n"});
  TMainForm& window = Open();
  TempToolFolder folder;
  const std::string save = folder.Path("save");
  fs::create_directories(save);
  dialogs_->AnswerFolder(save);
  window.SaveUartLogButtonClick();
  auto finished = [&](int k) { return window.Worker(k) != nullptr && window.Worker(k)->isFinished(); };
  ASSERT_TRUE(Until([&] { return finished(0) && finished(1) && finished(2); }))
      << ::testing::PrintToString(dialogs_->MessageTexts());
  EXPECT_EQ(ellisk::g_DeviceListInfo[1].dwInterfaceType, ellisk::kInterfaceUsb);
  QTest::qWait(50);  // their last reports are queued
  // Six refresh steps and the worker's 10, 10 and 20, each divided by three drives.
  EXPECT_EQ(window.CGauge1->Progress(), 3 * (6 * 3 + 3 + 3 + 6));
  EXPECT_TRUE(window.CGauge1->isVisible());
  EXPECT_EQ(ellisk::g_SaveMode, 0);
  for (std::uint32_t n = 1; n <= 3; ++n) {
    const fs::path dir = fs::path(save) / (std::to_string(n) + "_SN" + std::to_string(n) + "(0)");
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    std::string report, uart;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with("_SystemInfo.txt")) report = Read(entry.path());
      if (name.ends_with("_UARTLogInfo.txt")) uart = Read(entry.path());
    }
    EXPECT_EQ(uart, "log of " + std::to_string(n) + "\r\n");
    // The sections in the order the refresh and its worker write them.
    std::size_t at = 0;
    for (const char* title : {"Device Info\r\n", "SMART / Health Information\r\n\r\n", "Vendor SMART Information\r\n\r\n",
                              "SSD Info\r\n", "Flash Info\r\n", "EraseCount\r\n", "FW Param Info\r\n",
                              "Bad Block Info\r\n"}) {
      const std::size_t found = report.find(std::string(90, '-') + "\r\n" + title, at);
      EXPECT_NE(found, std::string::npos) << title;
      if (found != std::string::npos) at = found;
    }
    EXPECT_NE(report.find("Model Name : QX NVMe 100%s SSD "), std::string::npos) << "the percent sign arrives unchanged";
  }
  EXPECT_TRUE(dialogs_->MessageTexts().empty());
}

TEST_F(ElliskWindow, SaveIntoAFolderThatCannotBeWrittenSaysSoOnce) {
  Add(simdrive::Attachment::Direct, 1);
  TMainForm& window = Open();
  dialogs_->AnswerFolder(std::string("/proc/no-such-folder"));
  window.SaveUartLogButtonClick();
  ASSERT_TRUE(Until([&] { return !dialogs_->MessageTexts().empty(); }));
  const auto texts = dialogs_->MessageTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("could not be written:\n1 SN1"), std::string::npos) << texts[0];

  // A cancelled folder dialog writes nothing and asks nothing more.
  dialogs_->Clear();
  window.SaveUartLogButtonClick();
  EXPECT_EQ(dialogs_->Log().size(), 1u);
}

TEST_F(ElliskWindow, ScanDiskRebuildsTheList) {
  Add(simdrive::Attachment::Direct, 1);
  TMainForm& window = Open();
  Select(0);
  ASSERT_TRUE(Until([&] { return WorkerDone(0); }));
  Add(simdrive::Attachment::JMicron, 2);
  // A mark of the first drive's bad-block parse: gone once the list is rebuilt.
  ellisk::DriveBuffers(0).pBadBlockMap[ellisk::BadBlockMapIndex(1, 0, 5)] = 1;
  window.Button1Click();
  EXPECT_EQ(ellisk::DriveBuffers(0).pBadBlockMap[ellisk::BadBlockMapIndex(1, 0, 5)], 0);
  EXPECT_EQ(dialogs_->MessageTexts(), std::vector<std::string>{"Device scan is finished"});
  EXPECT_EQ(window.DeviceListView->topLevelItemCount(), 2);
  EXPECT_TRUE(window.DeviceInfoMemo->toPlainText().isEmpty());
  EXPECT_EQ(window.Worker(0), nullptr);
}

}  // namespace
