// Ellisk's window offscreen on simulated drives: the list, a selection's refresh with its
// worker, Save into report folders and the end of a worker when another drive is selected.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <sstream>

#include "platform/clock.h"
#include "simdrive/backend/sim_backend.h"
#include "simdrive/backend/usb_sim.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/config/sys_param.h"
#include "tests/support/fast_clock.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_tool_folder.h"
#include "tests/support/wait_until.h"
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

// Runs the event loop until done() holds or ten minutes of system time have passed.
template <typename Done>
bool Until(Done done) {
  return WaitUntilSystem(done, [] { QTest::qWait(1); }, 600'000);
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
                               std::vector<std::string> log = {"boot\n"},
                               simdrive::Program program = simdrive::Program::System, bool usb_path = false) {
    simdrive::DriveConfig config;
    config.attachment = attachment;
    config.device_number = number;
    config.controller.program = program;
    config.controller.serial = "SN" + std::to_string(number);
    config.controller.model = "QX NVMe 100%s SSD";
    auto drive = ellisk_sim::MakeUtilityDrive(config);
    std::vector<std::vector<std::uint8_t>> chunks;
    for (const std::string& text : log) chunks.push_back(simdrive::Firmware::UartTextChunk(text));
    drive.firmware->SetUartLog(chunks);
    const std::string path = attachment == simdrive::Attachment::Direct
                                 ? ellisk_sim::DirectDiskPath(static_cast<int>(number))
                             : usb_path ? ellisk_sim::UsbDiskPath("U" + std::to_string(number))
                                        : ellisk_sim::UasDiskPath("U" + std::to_string(number));
    ellisk_sim::AddLooseDrive(*usb_, platform::SimBackend(), path, drive.drive);
    drives_.push_back(drive);
    return drive;
  }
  TMainForm& Open() {
    window_ = std::make_unique<TMainForm>();
    window_->SetListingWait(0);
    window_->show();
    // The window is shown first and lists the drives from its event loop.
    EXPECT_TRUE(Until([&] { return window_->Busy() == ellisk::Activity::kIdle; }));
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

// The files of one drive's report folder, by the end of their names.
std::map<std::string, std::string> ReportFiles(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::size_t cut = name.rfind('_');
    files[name.substr(cut == std::string::npos ? 0 : cut + 1)] = Read(entry.path());
  }
  return files;
}

// The section frames of a report in order: each "\r\n" (CR CR LF in the file), dashes, the title
// line and the dashes again, and the first line of the section's text.
std::vector<std::string> SectionHeads(const std::string& report) {
  const std::string dashes(90, '-');
  const std::string open = "\r\r\n" + dashes + "\r\n";
  std::vector<std::string> heads;
  for (std::size_t at = report.find(open); at != std::string::npos; at = report.find(open, at + 1)) {
    const std::size_t title = at + open.size();
    const std::size_t title_end = report.find("\r\n", title);
    const std::size_t close = title_end + 2;
    if (report.compare(close, dashes.size() + 2, dashes + "\r\n") != 0) {
      heads.push_back("malformed after " + report.substr(title, title_end - title));
      continue;
    }
    const std::size_t body = close + dashes.size() + 2;
    const std::size_t body_end = report.find('\n', body);
    heads.push_back(report.substr(title, title_end - title) + " | " + report.substr(body, std::min<std::size_t>(body_end - body, 14)));
  }
  return heads;
}

TEST_F(ElliskWindow, SaveWritesAFolderPerDriveAndSaysWhere) {
  for (std::uint32_t n = 1; n <= 3; ++n) Add(n == 2 ? simdrive::Attachment::JMicron : simdrive::Attachment::Direct, n,
                                             {"log of " + std::to_string(n) + "\n"});
  // Only the first drive has bad-block tables: the others' walks fail and save no section.
  ellisk_sim::WriteLoaderBlock(*drives_[0].firmware, ellisk_sim::UtilityGeometry(), "QX FLASH");
  TMainForm& window = Open();
  TempToolFolder folder;
  const std::string save = folder.Path("save");
  fs::create_directories(save);
  dialogs_->AnswerFolder(save);
  window.SaveUartLogButtonClick();
  EXPECT_EQ(window.Busy(), ellisk::Activity::kSaving);
  EXPECT_FALSE(window.Save1->isEnabled());
  ASSERT_TRUE(Until([&] { return window.Busy() == ellisk::Activity::kIdle; }));
  EXPECT_EQ(ellisk::g_DeviceListInfo[1].dwInterfaceType, ellisk::kInterfaceUsb);
  // The run ends when its last worker has: the gauge ends and the message says where.
  EXPECT_EQ(window.CGauge1->Progress(), 100);
  EXPECT_FALSE(window.CGauge1->isVisible());
  EXPECT_EQ(ellisk::g_SaveMode, 0);
  EXPECT_TRUE(window.Save1->isEnabled());
  std::string said = "Save is finished.\n\nSaved:";
  for (std::uint32_t n = 1; n <= 3; ++n) {
    const std::string name = std::to_string(n) + "_SN" + std::to_string(n) + "(0)";
    said += "\n" + std::to_string(n) + " SN" + std::to_string(n) + ": " + (fs::path(save) / name).string();
  }
  EXPECT_EQ(dialogs_->MessageTexts(), std::vector<std::string>{said});
  for (std::uint32_t n = 1; n <= 3; ++n) {
    const fs::path dir = fs::path(save) / (std::to_string(n) + "_SN" + std::to_string(n) + "(0)");
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    auto files = ReportFiles(dir);
    EXPECT_EQ(files["UARTLogInfo.txt"], "log of " + std::to_string(n) + "\r\n");
    const std::string& report = files["SystemInfo.txt"];
    // The section lines in the order the refresh and its worker write them; the SMART titles
    // are followed directly by their dashes and grid rows.
    std::vector<std::string> heads{"Device Info | PCI Vendor ID ", "SMART / Health Information | ID\tS.M.A.R.T. ",
                                   "Vendor SMART Information | ID\tS.M.A.R.T. ", "SSD Info | Channel number",
                                   "Flash Info | Flash model : ", "EraseCount | CH/CE\t[0]/[0]\t",
                                   "FW Param Info | Flash_ID : 0x5"};
    if (n == 1) heads.push_back("Bad Block Info | --------------");
    EXPECT_EQ(SectionHeads(report), heads) << n;
    EXPECT_NE(report.find("Model Name : QX NVMe 100%s SSD "), std::string::npos) << "the percent sign arrives unchanged";
  }
  EXPECT_TRUE(window.DeviceInfoMemo->toPlainText().isEmpty()) << "no row is chosen: the pages show no drive";
}

// After a Save the pages show the chosen row's drive again on every tab, whichever drive the run
// read last and whichever of its workers ended last.
TEST_F(ElliskWindow, AfterASaveEveryTabShowsTheChosenDrive) {
  auto slow = Add(simdrive::Attachment::Direct, 1, {"first, part one\n", "first, part two\n"});
  Add(simdrive::Attachment::Direct, 2, {"second\n"});
  Add(simdrive::Attachment::Direct, 3, {"third\n"});
  TMainForm& window = Open();
  Select(1);
  ASSERT_TRUE(Until([&] { return WorkerDone(1); }));
  // The first drive's second chunk answers only long after the other drives' refreshes.
  slow.faults->StallOn(simdrive::Opcode(0x21, {{3, 1}}), platform::NowMs() + 86'400'000);
  TempToolFolder folder;
  dialogs_->AnswerFolder(folder.path().string());
  window.SaveUartLogButtonClick();
  ASSERT_TRUE(Until([&] { return window.Busy() == ellisk::Activity::kIdle && WorkerDone(1); }));
  EXPECT_EQ(window.DeviceListView->indexOfTopLevelItem(window.DeviceListView->currentItem()), 1);
  EXPECT_TRUE(window.DeviceInfoMemo->toPlainText().contains("Serial Number : SN2"));
  EXPECT_EQ(window.UartLogMemo->toPlainText(), "second\n");
  EXPECT_FALSE(window.BadBlockSummaryMemo->toPlainText().startsWith("Loading"));
  EXPECT_FALSE(window.DetailedBadBlockInfoMemo->toPlainText().startsWith("Loading"));
  // The first drive's worker wrote its own file, and its failure went into the end message
  // instead of a box in the middle of the run.
  auto files = ReportFiles(folder.path() / "1_SN1(0)");
  EXPECT_EQ(files["UARTLogInfo.txt"], "first, part one\r\n");
  const auto texts = dialogs_->MessageTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("1 SN1: " + (folder.path() / "1_SN1(0)").string() + "\n    FAIL!!! VC_SYS_GetUartLog Fail!."),
            std::string::npos)
      << texts[0];
}

// While Save's end message is up the pages show no drive (not the last one saved under the
// chosen row), and the message names the drive whose UART log was empty.
TEST_F(ElliskWindow, SavesEndMessageComesOverEmptyPagesAndNamesADriveWithoutUartLog) {
  Add(simdrive::Attachment::Direct, 1, {});
  Add(simdrive::Attachment::Direct, 2, {"second\n"});
  TMainForm& window = Open();
  Select(0);
  ASSERT_TRUE(Until([&] { return WorkerDone(0); }));
  TempToolFolder folder;
  dialogs_->AnswerFolder(folder.path().string());
  QString pages_under_box = "not shown";
  dialogs_->WhileEveryShown([&](const qxui::ScriptedDialogs::Asked& asked) {
    if (asked.kind == qxui::ScriptedDialogs::Asked::kMessage) {
      pages_under_box = window.DeviceInfoMemo->toPlainText() + window.UartLogMemo->toPlainText();
    }
  });
  window.SaveUartLogButtonClick();
  ASSERT_TRUE(Until([&] { return window.Busy() == ellisk::Activity::kIdle; }));
  EXPECT_EQ(pages_under_box, "");
  const auto texts = dialogs_->MessageTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("1 SN1: " + (folder.path() / "1_SN1(0)").string() +
                          "\n    No UART log: the drive's log was empty."),
            std::string::npos)
      << texts[0];
  EXPECT_EQ(texts[0].find("2 SN2: " + (folder.path() / "2_SN2(0)").string() + "\n    No UART"), std::string::npos);
  EXPECT_TRUE(window.DeviceInfoMemo->toPlainText().contains("Serial Number : SN1")) << "the chosen drive after it";
}

// A UART log that cannot be read leaves no empty file: the end message names the failed read.
TEST_F(ElliskWindow, SaveOfAnUnreadableUartLogLeavesNoEmptyFile) {
  auto drive = Add(simdrive::Attachment::Direct, 1, {"never read\n"});
  drive.faults->FailCommand(simdrive::Opcode(0x21, {{3, 0}}));
  TMainForm& window = Open();
  TempToolFolder folder;
  dialogs_->AnswerFolder(folder.path().string());
  window.SaveUartLogButtonClick();
  ASSERT_TRUE(Until([&] { return window.Busy() == ellisk::Activity::kIdle; }));
  const auto texts = dialogs_->MessageTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("1 SN1: " + (folder.path() / "1_SN1(0)").string() + "\n    FAIL!!! VC_SYS_GetUartLog Fail!."),
            std::string::npos)
      << texts[0];
  const auto files = ReportFiles(folder.path() / "1_SN1(0)");
  EXPECT_EQ(files.count("UARTLogInfo.txt"), 0u);
  for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
    if (entry.is_regular_file()) {
      EXPECT_GT(entry.file_size(), 0u) << entry.path();
    }
  }
}

// A bridged drive's refresh waits for the worker of the drive before it, and the window goes on
// answering meanwhile.
TEST_F(ElliskWindow, ABridgedDriveWaitsForThePreviousWorkerWithoutHoldingTheWindow) {
  auto slow = Add(simdrive::Attachment::Direct, 1, {"first, part one\n", "first, part two\n"});
  Add(simdrive::Attachment::JMicron, 2, {"second\n"});
  slow.faults->StallOn(simdrive::Opcode(0x21, {{3, 1}}), platform::NowMs() + 300'000);
  TMainForm& window = Open();
  TempToolFolder folder;
  dialogs_->AnswerFolder(folder.path().string());
  window.SaveUartLogButtonClick();
  // Back from the click while the first worker still reads: the second drive is not refreshed.
  ASSERT_NE(window.Worker(0), nullptr);
  EXPECT_FALSE(window.Worker(0)->isFinished());
  EXPECT_EQ(window.Worker(1), nullptr);
  EXPECT_EQ(window.Busy(), ellisk::Activity::kSaving);
  bool answered = false;
  QTimer::singleShot(0, &window, [&] { answered = window.Worker(1) == nullptr; });
  ASSERT_TRUE(Until([&] { return window.Busy() == ellisk::Activity::kIdle; }));
  EXPECT_TRUE(answered);
  EXPECT_EQ(ReportFiles(folder.path() / "2_SN2(0)")["UARTLogInfo.txt"], "second\r\n");
}

// A drive in loader mode does not stop a Save: its report says why, no empty file is left, the
// gauge ends and the end message names it.
TEST_F(ElliskWindow, SaveGoesPastADriveInLoaderMode) {
  // In loader mode: listed on its identify data behind a bridge on a "usb" path.
  Add(simdrive::Attachment::JMicron, 1, {}, simdrive::Program::Loader, true);
  Add(simdrive::Attachment::Direct, 2, {"second\n"});
  TMainForm& window = Open();
  ASSERT_EQ(window.DeviceListView->topLevelItemCount(), 2);
  TempToolFolder folder;
  dialogs_->AnswerFolder(folder.path().string());
  window.SaveUartLogButtonClick();
  ASSERT_TRUE(Until([&] { return window.Busy() == ellisk::Activity::kIdle; }));
  const auto texts = dialogs_->MessageTexts();
  ASSERT_EQ(texts.size(), 1u) << ::testing::PrintToString(texts);
  const std::string loader_dir = (folder.path() / "1_SN1(0)").string();
  EXPECT_EQ(texts[0], "Save is finished.\n\nSaved:\n2 SN2: " + (folder.path() / "2_SN2(0)").string() +
                          "\n\nNot read:\n1 SN1: FAIL!!! The SSD doesn't run on system mode now. (said in " + loader_dir +
                          ")");
  const auto files = ReportFiles(loader_dir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->second, "FAIL!!! The SSD doesn't run on system mode now.\r\n");
  for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
    if (entry.is_regular_file()) {
      EXPECT_GT(entry.file_size(), 0u) << entry.path();
    }
  }
  EXPECT_EQ(window.CGauge1->Progress(), 100);
  EXPECT_FALSE(window.CGauge1->isVisible());
}

// A drive clicked in the list that cannot be read (here in loader mode): its row is the chosen
// one while its box is shown, and the gauge does not stay behind at the step it reached.
TEST_F(ElliskWindow, AnUnreadableDriveClickedIsChosenAndLeavesNoGauge) {
  Add(simdrive::Attachment::Direct, 1, {"first\n"});
  Add(simdrive::Attachment::JMicron, 2, {}, simdrive::Program::Loader, true);
  TMainForm& window = Open();
  QTreeWidget* list = window.DeviceListView;
  const auto click = [&](int row) {
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->topLevelItem(row)).center());
  };
  click(0);
  ASSERT_TRUE(Until([&] { return WorkerDone(0) && !window.CGauge1->isVisible(); }));
  std::vector<int> chosen_while_shown;
  bool gauge_while_shown = true;
  dialogs_->WhileEveryShown([&](const qxui::ScriptedDialogs::Asked&) {
    for (QTreeWidgetItem* item : list->selectedItems()) chosen_while_shown.push_back(list->indexOfTopLevelItem(item));
    gauge_while_shown = window.CGauge1->isVisible();
  });
  click(1);
  dialogs_->WhileEveryShown(nullptr);
  EXPECT_EQ(dialogs_->MessageTexts(), std::vector<std::string>{"FAIL!!! The SSD doesn't run on system mode now."});
  EXPECT_EQ(chosen_while_shown, std::vector<int>{1});
  EXPECT_FALSE(gauge_while_shown);
  EXPECT_FALSE(window.CGauge1->isVisible());
  EXPECT_EQ(window.DeviceInfoMemo->toPlainText(), "") << "nothing of the first drive stays";
  EXPECT_TRUE(window.Button2->isEnabled());
}

// While a refresh holds the window (here in its message box), the commands are refused and a
// selection waits; it runs once the refresh is over.
TEST_F(ElliskWindow, CommandsWaitForTheRefresh) {
  // In loader mode: listed on its identify data behind a bridge on a "usb" path.
  Add(simdrive::Attachment::JMicron, 1, {}, simdrive::Program::Loader, true);
  Add(simdrive::Attachment::Direct, 2, {"second\n"});
  TMainForm& window = Open();
  bool clicked = false;
  dialogs_->WhileEveryShown([&](const qxui::ScriptedDialogs::Asked& asked) {
    if (clicked || asked.text != "FAIL!!! The SSD doesn't run on system mode now.") return;
    clicked = true;
    EXPECT_EQ(window.Busy(), ellisk::Activity::kRefreshing);
    EXPECT_FALSE(window.Button2->isEnabled());
    EXPECT_FALSE(window.Save1->isEnabled());
    window.ScanDisk1->trigger();
    window.Save1->trigger();
    window.Button1Click();
    window.SaveUartLogButtonClick();
    Select(1);
  });
  Select(0);
  EXPECT_TRUE(clicked);
  dialogs_->WhileEveryShown(nullptr);
  ASSERT_TRUE(Until([&] { return WorkerDone(1); }));
  EXPECT_EQ(dialogs_->Log().size(), 1u) << "no scan and no folder dialog inside the refresh";
  EXPECT_EQ(window.DeviceListView->topLevelItemCount(), 2);
  EXPECT_TRUE(window.DeviceInfoMemo->toPlainText().contains("Serial Number : SN2"));
  EXPECT_EQ(window.UartLogMemo->toPlainText(), "second\n");
  EXPECT_TRUE(window.Button2->isEnabled());
}

// The window is on the screen before the drives are listed, and answers while the listing waits.
TEST_F(ElliskWindow, TheWindowShowsFirstAndAnswersWhileTheDrivesAreListed) {
  Add(simdrive::Attachment::Direct, 1);
  window_ = std::make_unique<TMainForm>();
  window_->SetListingWait(1000);
  window_->show();
  EXPECT_EQ(window_->Busy(), ellisk::Activity::kListing);
  EXPECT_EQ(window_->DeviceListView->topLevelItemCount(), 0);
  EXPECT_FALSE(window_->Button2->isEnabled());
  bool answered_while_listing = false;
  QTimer::singleShot(0, window_.get(), [&] {
    answered_while_listing = window_->Busy() == ellisk::Activity::kListing;
  });
  ASSERT_TRUE(Until([&] { return window_->Busy() == ellisk::Activity::kIdle; }));
  EXPECT_TRUE(answered_while_listing);
  EXPECT_EQ(window_->DeviceListView->topLevelItemCount(), 1);
  EXPECT_TRUE(window_->Button2->isEnabled());
}

TEST_F(ElliskWindow, SaveIntoAFolderThatCannotBeWrittenSaysSoOnce) {
  Add(simdrive::Attachment::Direct, 1);
  TMainForm& window = Open();
  dialogs_->AnswerFolder(std::string("/proc/no-such-folder"));
  window.SaveUartLogButtonClick();
  ASSERT_TRUE(Until([&] { return window.Busy() == ellisk::Activity::kIdle; }));
  const auto texts = dialogs_->MessageTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("could not be written:\n1 SN1"), std::string::npos) << texts[0];

  // A cancelled folder dialog writes nothing and asks nothing more. It opens in the current
  // folder, named as a path of this system.
  dialogs_->Clear();
  window.SaveUartLogButtonClick();
  ASSERT_EQ(dialogs_->Log().size(), 1u);
  EXPECT_EQ(dialogs_->Log()[0].kind, qxui::ScriptedDialogs::Asked::kFolder);
  EXPECT_EQ(dialogs_->Log()[0].text, "Please Select Save Path");
  EXPECT_EQ(dialogs_->Log()[0].caption, fs::current_path().string());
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
  ASSERT_EQ(window.DeviceListView->topLevelItemCount(), 2);
  // The chosen drive is still listed: it stays chosen and its pages are read anew.
  QTreeWidgetItem* chosen = window.DeviceListView->currentItem();
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->text(2), "SN1");
  EXPECT_TRUE(window.DeviceInfoMemo->toPlainText().contains("Serial Number : SN1"));
  ASSERT_TRUE(Until([&] { return window.Busy() == ellisk::Activity::kIdle; }));

  // Once it is gone, nothing is chosen and the pages are empty.
  platform::SimBackend().Remove(ellisk_sim::DirectDiskPath(1));
  window.Button1Click();
  ASSERT_EQ(window.DeviceListView->topLevelItemCount(), 1);
  EXPECT_EQ(window.DeviceListView->currentItem(), nullptr);
  EXPECT_TRUE(window.DeviceInfoMemo->toPlainText().isEmpty());
}

// The drive at a listed path replaced by another (a bridge plugged in again that got the same
// node): a refresh shows nothing of it and says the drive changed; a Save puts none of its data
// in a folder named after the listed drive, and its end message says so.
TEST_F(ElliskWindow, AnotherDriveAtAListedPathIsNeitherShownNorSavedUnderTheListedName) {
  Add(simdrive::Attachment::Direct, 1, {"log of SN1\n"});
  Add(simdrive::Attachment::Direct, 2, {"log of SN2\n"});
  TMainForm& window = Open();
  ASSERT_EQ(window.DeviceListView->topLevelItemCount(), 2);
  // Drive SNB answers where SN1 was listed.
  simdrive::DriveConfig config;
  config.attachment = simdrive::Attachment::Direct;
  config.device_number = 1;
  config.controller.serial = "SNB";
  config.controller.model = "QX NVMe SSD";
  auto other = ellisk_sim::MakeUtilityDrive(config);
  other.firmware->SetUartLog({simdrive::Firmware::UartTextChunk("log of SNB\n")});
  platform::SimBackend().Add(ellisk_sim::DirectDiskPath(1), other.drive);
  drives_.push_back(other);

  Select(0);
  ASSERT_TRUE(Until([&] { return window.Busy() == ellisk::Activity::kIdle; }));
  EXPECT_EQ(dialogs_->MessageTexts(), std::vector<std::string>{ellisk::kDriveChangedText});
  EXPECT_FALSE(window.DeviceInfoMemo->toPlainText().contains("SNB"));
  EXPECT_EQ(window.Worker(0), nullptr);

  TempToolFolder folder;
  dialogs_->AnswerFolder(folder.path().string());
  window.SaveUartLogButtonClick();
  ASSERT_TRUE(Until([&] { return window.Busy() == ellisk::Activity::kIdle; }));
  const auto texts = dialogs_->MessageTexts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], "Save is finished.\n\nSaved:\n2 SN2: " + (folder.path() / "2_SN2(0)").string() +
                          "\n\nNot read:\n1 SN1: " + ellisk::kDriveChangedText);
  EXPECT_EQ(texts[2], ellisk::kDriveChangedText) << "the chosen row's drive, read again after the Save";
  for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
    EXPECT_EQ(entry.path().string().find("SN1"), std::string::npos) << entry.path();
    if (entry.is_regular_file()) {
      EXPECT_EQ(Read(entry.path()).find("SNB"), std::string::npos) << entry.path();
    }
  }
}


// The listed drive swapped for another during the reads, the window's or its worker's: what was
// read is neither shown nor saved under the listed drive's name, and the window says why.
TEST_F(ElliskWindow, ADriveSwappedDuringTheReadsIsNeitherShownNorSaved) {
  auto listed = Add(simdrive::Attachment::Direct, 1, {"log of SN1\n", "more of SN1\n"});
  Add(simdrive::Attachment::Direct, 2, {"log of SN2\n"});
  TMainForm& window = Open();
  simdrive::DriveConfig config;
  config.attachment = simdrive::Attachment::Direct;
  config.device_number = 1;
  config.controller.serial = "SNB";
  config.controller.model = "QX NVMe SSD";
  auto other = ellisk_sim::MakeUtilityDrive(config);
  other.firmware->SetUartLog({simdrive::Firmware::UartTextChunk("log of SNB\n")});
  drives_.push_back(other);
  const std::string path = ellisk_sim::DirectDiskPath(1);
  // The read that brings the other drive in: the PSID (a page the window reads) or the first
  // UART-log chunk (read by the worker).
  std::atomic<int> swap_at{-1};
  const simdrive::BlockMatch reads[] = {simdrive::Opcode(0x41), simdrive::Opcode(0x21, {{3, 0}})};
  for (int r = 0; r < 2; ++r) {
    listed.faults->RewriteReply(reads[r], [&, r](const simdrive::CommandBlock&, std::span<std::uint8_t>) {
      int armed = r;
      if (swap_at.compare_exchange_strong(armed, -1)) platform::SimBackend().Add(path, other.drive);
    });
  }
  const char* names[] = {"the window's reads", "the worker's reads"};
  for (int r = 0; r < 2; ++r) {
    SCOPED_TRACE(names[r]);
    dialogs_->Clear();
    platform::SimBackend().Add(path, listed.drive);
    swap_at = r;
    window.DeviceListView->setCurrentItem(nullptr);
    Select(0);
    ASSERT_TRUE(Until([&] { return window.Busy() == ellisk::Activity::kIdle && !dialogs_->MessageTexts().empty(); }));
    EXPECT_EQ(swap_at.load(), -1);
    EXPECT_EQ(dialogs_->MessageTexts(), std::vector<std::string>{ellisk::kDriveChangedText});
    for (QPlainTextEdit* memo : window.findChildren<QPlainTextEdit*>()) {
      EXPECT_TRUE(memo->toPlainText().isEmpty()) << memo->objectName().toStdString();
    }

    dialogs_->Clear();
    platform::SimBackend().Add(path, listed.drive);
    swap_at = r;
    window.DeviceListView->setCurrentItem(nullptr);
    TempToolFolder folder;
    dialogs_->AnswerFolder(folder.path().string());
    window.SaveUartLogButtonClick();
    ASSERT_TRUE(Until([&] { return window.Busy() == ellisk::Activity::kIdle; }));
    EXPECT_EQ(dialogs_->MessageTexts(),
              std::vector<std::string>{"Save is finished.\n\nSaved:\n2 SN2: " + (folder.path() / "2_SN2(0)").string() +
                                       "\n\nNot read:\n1 SN1: " + ellisk::kDriveChangedText});
    for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
      EXPECT_EQ(entry.path().string().find("SN1"), std::string::npos) << entry.path();
    }
  }
}

}  // namespace
