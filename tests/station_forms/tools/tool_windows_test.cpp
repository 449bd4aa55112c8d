// The station's tool windows driven offscreen: check-flash tool, device information, error log,
// flash detection result, LUN selection, barcode box, About box, watermark and NAND access, on
// simulated drives; each saves a screenshot for review.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QApplication>
#include <QTreeWidget>
#include <cstring>
#include <memory>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "simdrive/backend/sim_backend.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/usb_records.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/config/profile_ini.h"
#include "qxlib/transport/vendor_exchange.h"
#include "station/core/station_state.h"
#include "station/core/settings/detect_candidates.h"
#include "station/core/run/discovery.h"
#include "station/core/run/run_engine.h"
#include "station/core/run/run_state.h"
#include "station/core/settings/station_settings.h"
#include "station/core/tools/tool_windows.h"
#include "station/forms/clock_timer.h"
#include "station/forms/tools/about.h"
#include "station/forms/tools/access_nand.h"
#include "station/forms/tools/barcode_input_box.h"
#include "station/forms/main_window/check_flash_tool.h"
#include "station/forms/tools/device_info.h"
#include "station/forms/tools/error_log.h"
#include "station/forms/main_window/flash_detect_info.h"
#include "station/forms/tools/lun_select.h"
#include "station/forms/main_window/main_form.h"
#include "station/forms/vcl_widgets.h"
#include "station/forms/tools/watermark.h"
#include "station/sim/station_sim.h"
#include "tests/support/fast_clock.h"
#include "tests/support/qt_app.h"
#include "tests/support/station_tool_folder.h"
#include "tests/support/trace_capture.h"
#include "tests/support/wait_until.h"
#include "ui/dialogs.h"

namespace {

// Drives the tool windows without a screen, against a simulated drive on one port. The fixture
// clears the process-wide tables before a test. OpenMain then builds the main window, and
// PortDrive puts a drive behind kToolPort for as long as the object lives. Tests connect a slot to
// that port through g_DeviceToPortMap and press the slot's button. The modal window this opens is
// handed to a scripted handler, so most checks on such windows run inside the button call. Windows
// and tests share the global records, so a field must be set before the show or click that reads
// it.
constexpr int kToolPort = 3;

// A drive of the configured flash on kToolPort, reached through the simulated device backend.
class PortDrive {
 public:
  // The member initialiser runs before the body, so previous_ holds the backend in use before
  // UseSimBackend replaces it.
  explicit PortDrive(simdrive::Program program) : previous_(platform::CurrentDeviceBackend()) {
    platform::UseSimBackend();
    simdrive::DriveConfig config;
    config.attachment = simdrive::Attachment::JMicron;
    config.controller.program = program;
    station = station_sim::MakeStationDrive(config);
    // Commands() counts the entries of this log, so it is switched on before the drive is
    // reachable.
    station.drive->SetWireLogEnabled(true);
    platform::SimBackend().Add(kPath, station.drive);
    std::snprintf(PortDevInfo[kToolPort].sDevicePath, sizeof PortDevInfo[kToolPort].sDevicePath, "%s", kPath);
    // The instance keeps a pointer into PortDevInfo, not a copy of the path, so the path has to be
    // written to that table entry rather than to a local buffer.
    AP_Instance[kToolPort].pDevicePath = PortDevInfo[kToolPort].sDevicePath;
    AP_Instance[kToolPort].bUsbBridge = 1;
    AP_Instance[kToolPort].bWinNVMe = 0;
    AP_Instance[kToolPort].ucBridgeType = 1;
    // The call gets only the port number, so the path and bridge fields of that port are filled in
    // first.
    VC_EnableVendorCmd(kToolPort);
  }
  // The drive is taken out by the path it was added under, while the simulated backend is still
  // current; only then does the earlier backend return.
  ~PortDrive() {
    platform::SimBackend().Remove(kPath);
    platform::SetDeviceBackend(previous_);
  }
  // Asks the controller itself, through WithController, instead of sending a command, so the check
  // adds nothing to the exchange under test.
  simdrive::Program Running() {
    return station.drive->WithController([](simdrive::NvmeController& c) { return c.RunningProgram(); });
  }
  // Tests take this count before an action and compare it afterwards to prove that the action sent
  // nothing to the drive.
  std::size_t Commands() const { return station.drive->WireLog().size(); }

  static constexpr const char* kPath = "/sim/tools/port3";
  // Public because tests reach through it for the firmware's registers, RAM, flash and fault
  // switches.
  station_sim::StationDrive station;

 private:
  // Borrowed: it is handed back in the destructor and not deleted here.
  platform::DeviceBackend* previous_;
};

// Fixture shared by the tests here. gtest builds a new object for each test, but the station's
// records are globals that outlive it, hence the resets in SetUp.
class ToolWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetFlashList();
    ResetInstanceTables();
    ResetUsbRecords();
    ResetRunState();
    ResetDetectCandidates();
    station::ResetStationSettings();
    // The About box test toggles this global, so it is cleared here in case a test stops halfway
    // with it switched on.
    station::g_bGodMode = 0;
  }
  // The window goes first, while the run state it may still use is intact, and that state is reset
  // afterwards. The members it was built with, such as tool_ and dialogs_, are still alive at this
  // point.
  void TearDown() override {
    window_.reset();
    ResetRunState();
  }
  // Must return void because it uses ASSERT macros. A failed ASSERT leaves only this function; the
  // calling test continues.
  void OpenMain() {
    window_ = std::make_unique<TMainForm>(tool_.Folder());
    ASSERT_FALSE(window_->StartupLoadFailed());
    // With the timer stopped, no scan can fire from the event loop while a test fills the port and
    // slot tables by hand.
    window_->ScanTimer()->stop();
    // Comes before the tests touch AP_INIState and AP_FlashSet, so values a test sets itself are
    // not replaced by this load.
    ASSERT_TRUE(window_->ChangeGlobalParameter());
  }
  // Pending layout and paint events are run first so that the picture shows the current state. An
  // empty result means the picture was not saved, and the name tells which one.
  static void Shot(QWidget& window, const char* name) {
    QApplication::processEvents();
    EXPECT_FALSE(qttest::SaveScreenshot(window, name).empty()) << name;
  }

  // Station time runs 1000 times faster than real time, so waits of seconds cost milliseconds.
  FastClock clock_{1000};
  StationToolFolder tool_;
  TraceCapture trace_;
  qxui::ScopedScriptedDialogs dialogs_;
  // Declared last, so it would be destroyed before the folder, trace and dialogs even without the
  // reset in TearDown.
  std::unique_ptr<TMainForm> window_;
};

// ---- Check-flash tool --------------------------------------------------------------------------

TEST_F(ToolWindows, CheckFlashToolReadsWritesAndRefuses) {
  OpenMain();
  PortDrive drive(simdrive::Program::Loader);
  // The map counts slots from 0 while button names count from 1: index 1 belongs to CFTButton2,
  // which therefore opens the tool for port 3.
  g_DeviceToPortMap[1] = kToolPort;
  qx::ProfileIni ini(tool_.Path("DORORU.ini"));
  // 0xFF marks an unused entry. Four entries are filled, so only the tabs of channels 0 to 3 are
  // expected to be visible.
  const BYTE channels[8] = {0, 1, 2, 3, 0xFF, 0xFF, 0xFF, 0xFF};
  std::memcpy(AP_INIState.MPFwChannelSet, channels, 8);

  bool ran = false;
  // The handler does not run here but inside CFTButtonClick below, when the window opens its
  // dialog. The ran flag is needed because, if no dialog opened, none of the checks in the handler
  // would run and the test would pass without them.
  dialogs_->AnswerModal([&](QDialog* dialog) {
    auto* form = dynamic_cast<TCheckFlashToolForm*>(dialog);
    // EXPECT with a manual return, because ASSERT macros need a void function and this handler
    // returns the dialog's result.
    EXPECT_NE(form, nullptr);
    if (form == nullptr) return 0;
    ran = true;
    // The slot's CFT button filled the window's fields; MPFwChannelSet stays as UpdateUI2Struct
    // leaves it, so set the map under test before the window shows.
    EXPECT_EQ(form->m_nPort, kToolPort);
    std::memcpy(form->m_ucChSet, channels, 8);
    form->show();
    EXPECT_EQ(form->windowTitle(), "Check Flash Tool Port 3");
    EXPECT_EQ(drive.Running(), simdrive::Program::Diagnostic);  // the diagnostic firmware was loaded
    for (int c = 0; c < 8; ++c) {
      EXPECT_EQ(form->ReadChannelPageControl->isTabVisible(c), c <= 3) << c;
      EXPECT_EQ(form->WriteChannelPageControl->isTabVisible(c), c <= 3) << c;
    }
    const int page_bytes = AP_FlashSet.bPageSector * 512;

    // A Loader-mode read moves 8 sectors: 256 data rows.
    form->ReadChannelLabeledEdit->setText("1");
    form->ReadBlockLabeledEdit->setText("9");
    form->ReadPageButtonClick();
    // 8 sectors of 512 bytes are 4096 bytes; at 16 bytes a row that is 256 rows, plus the header
    // row. The last row therefore starts at 255 * 16 = 0xFF0.
    EXPECT_EQ(form->ReadCHStringGrid[1]->rowCount(), 257);
    // The read brings the tab of the channel it used to the front.
    EXPECT_EQ(form->ReadChannelPageControl->currentIndex(), 1);
    EXPECT_EQ(form->ReadCHStringGrid[1]->item(256, 0)->text(), "0x00000FF0");

    // A Normal-mode write of 0xA5 puts a whole page of A5 on the NAND and into the grid.
    form->CFTPageControl->setCurrentIndex(1);
    form->WriteChannelLabeledEdit->setText("2");
    form->WriteBlockLabeledEdit->setText("9");
    // The fields take hexadecimal in both notations, with $ and with 0x. The direct flash read
    // below confirms that $3 was taken as page 3.
    form->WritePageLabeledEdit->setText("$3");
    form->WritePatternLabeledEdit->setText("0xA5");
    form->WriteLDPCModeRadioGroup->SetItemIndex(1);
    form->WriteBlockTypeRadioGroup->SetItemIndex(1);
    form->WritePageButtonClick();
    EXPECT_EQ(form->WriteStatusMemo->toPlainText(), "");
    EXPECT_EQ(form->WriteCHStringGrid[2]->rowCount(), page_bytes / 16 + 1);
    EXPECT_EQ(form->WriteCHStringGrid[2]->item(1, 1)->text(), "A5");
    // Column 0 is the offset, columns 1 to 16 are the bytes in hex, and the characters follow from
    // column 18. Column 33 (18 + 15) is thus the character of the last byte in the row.
    EXPECT_EQ(form->WriteCHStringGrid[2]->item(page_bytes / 16, 33)->text(), QString(QChar(0xA5)));
    std::vector<std::uint8_t> page(static_cast<std::size_t>(page_bytes));
    // Reads the simulated NAND directly at channel 2, bank 0, block 9, page 3, so the result does
    // not depend on what the window displays.
    EXPECT_EQ(drive.station.firmware->Flash().Read({2, 0, 9}, 3, page), simdrive::NandResult::Ok);
    EXPECT_EQ(page, std::vector<std::uint8_t>(page.size(), 0xA5));
    Shot(*form, "check_flash_tool_write");

    // Read statuses 28 and 29.
    form->CFTPageControl->setCurrentIndex(0);
    // The fault stays set until it is changed or reset, so every page read in between reports this
    // status. Channel 1 and block 9 are still in the fields from the first read.
    drive.station.firmware->Faults().read_result = 28;
    form->ReadPageButtonClick();
    EXPECT_EQ(form->ReadStatusMemo->toPlainText(),
              "Read Page Fail!\nChannel = 1, Bank = 0, Block = 9, Page = 0, \nLDPC Rate = 0, Error Code = 28\nRead Empty!");
    drive.station.firmware->Faults().read_result = 29;
    form->ReadPageButtonClick();
    EXPECT_TRUE(form->ReadStatusMemo->toPlainText().endsWith("Error Code = 29\nRead UNC!"));
    // Cleared so that the refusals below are not mixed up with a read failure.
    drive.station.firmware->Faults().read_result.reset();
    Shot(*form, "check_flash_tool");

    // All ticked only clears; channel 9 and a text that is no number are refused; nothing is sent.
    const std::size_t sent = drive.Commands();
    form->ReadAllCHCheckBox->setChecked(true);
    form->ReadPageButtonClick();
    EXPECT_EQ(form->ReadStatusMemo->toPlainText(), "");
    EXPECT_EQ(form->ReadCHStringGrid[1]->item(1, 1)->text(), "");
    // Clearing blanks the data cells but keeps the offset column, so the grid does not lose its
    // rows.
    EXPECT_EQ(form->ReadCHStringGrid[1]->item(1, 0)->text(), "0x00000000");
    form->ReadAllCHCheckBox->setChecked(false);
    form->ReadChannelLabeledEdit->setText("9");
    form->ReadPageButtonClick();
    // 9 is a valid number outside the range, so it is reported in the memo. Text that is no number
    // goes to a message box instead, as the next case shows.
    EXPECT_EQ(form->ReadStatusMemo->toPlainText(), "Channel 9 is out of range (0 - 7)!");
    form->ReadChannelLabeledEdit->setText("x");
    // Both fields are now invalid, yet the message names 'x': the channel is converted before the
    // block, and the first failure ends the attempt.
    form->ReadBlockLabeledEdit->setText("abc");
    form->ReadPageButtonClick();
    EXPECT_EQ(dialogs_->MessageTexts().back(), "'x' is not a valid integer value");
    EXPECT_EQ(drive.Commands(), sent);

    // Erase: success leaves the memo empty, a failure is reported in it.
    form->CFTPageControl->setCurrentIndex(2);
    form->EraseChannelLabeledEdit->setText("2");
    form->EraseBlockLabeledEdit->setText("9");
    form->EraseBlockButtonClick();
    EXPECT_EQ(form->EraseStatusMemo->toPlainText(), "");
    // Makes the same erase fail, so the memo text depends on the drive's status alone and not on
    // the input.
    drive.station.firmware->Faults().status_fails = true;
    form->EraseBlockButtonClick();
    EXPECT_EQ(form->EraseStatusMemo->toPlainText(), "Erase Block Fail!\nChannel = 2, Bank = 0, Block = 9\n");
    drive.station.firmware->Faults().status_fails = false;
    form->close();
    return 0;
  });
  auto* cft = window_->findChild<QPushButton*>("CFTButton2");
  ASSERT_NE(cft, nullptr);
  // Returns only after the handler has finished, so ran can be checked straight afterwards.
  window_->CFTButtonClick(cft);
  EXPECT_TRUE(ran);
}

// ---- Device information ------------------------------------------------------------------------

TEST_F(ToolWindows, DeviceInformationPages) {
  OpenMain();
  PortDrive drive(simdrive::Program::System);
  // GPIO 16, 7 and 6 are those bits of this word. 0x00010040 has bits 16 and 6 set and bit 7
  // clear, which gives the expected "1,0,1".
  drive.station.firmware->SetRegister(0x0600D104, 0x00010040);  // b0 0x40, b2 0x01
  const std::string text = "Controller RAM of the simulated drive";
  // Offset 0x20 is the third line of a dump with 16 bytes a line, so the text starts in grid row
  // 3: 0x43 in column 1 and its character C in column 18.
  drive.station.firmware->Ram().Write(0x20, std::vector<std::uint8_t>(text.begin(), text.end()));
  // The demo's dies, one per CE.
  const int channels = AP_INIState.MaxPhyChannel, banks = AP_INIState.MaxPhyBank;
  // With at least two dies, the loop over the list also tests that the rows are numbered in
  // sequence.
  ASSERT_GE(channels * banks, 2);
  AP_FlashSet.ucDiePerCE = 1;
  for (int c = 0; c < kMaxChannels; ++c)
    for (int e = 0; e < kMaxCEs; ++e) AP_INIState.bOriDieMap[c][e] = c < channels && e < banks ? 1 : 0xFF;

  TDeviceInfoForm form;
  // The window is built directly instead of by a slot button, so the test supplies port and device
  // number itself. This has to come before show, because the caption contains both.
  form.m_nPort = kToolPort;
  form.m_nDeviceNum = 4;
  form.show();
  EXPECT_EQ(form.windowTitle(), "Device Info. Device 4, Port 3");
  EXPECT_EQ(form.GPIOSettingLabel->text(), "GPIO(16,7,6): 1,0,1");
  EXPECT_FALSE(form.ModelNumberLabeledEdit->text().isEmpty());
  EXPECT_NE(form.CapacityLabeledEdit->text(), "0");
  EXPECT_EQ(form.size(), QSize(500, 300));
  Shot(form, "device_info");

  form.DeviceInfoPageControl->setCurrentIndex(1);
  // One row for each die in the map: CEs marked 0xFF must not appear.
  ASSERT_EQ(form.FlashIDListView->topLevelItemCount(), channels * banks);
  for (int i = 0; i < channels * banks; ++i) {
    const QTreeWidgetItem* item = form.FlashIDListView->topLevelItem(i);
    EXPECT_EQ(item->text(0), QString::number(i + 1));
    EXPECT_EQ(item->text(1), "Pass");
    // Column 4 holds ID byte 0 and column 9 holds byte 5, so the ID fills columns 4 to 9 and the
    // next column stays empty.
    EXPECT_EQ(item->text(4), QString::asprintf("0x%02X", AP_FlashSet.abFlashId[0]));
    EXPECT_EQ(item->text(9), QString::asprintf("0x%02X", AP_FlashSet.abFlashId[5]));
    EXPECT_EQ(item->text(10), "");
  }
  Shot(form, "device_info_flash_id");

  form.DeviceInfoPageControl->setCurrentIndex(2);
  // The window size depends on the page: the RAM dump needs the larger one, and returning to the
  // first page restores 500 by 300.
  EXPECT_EQ(form.size(), QSize(897, 500));
  ASSERT_EQ(form.ReadSRAMStringGrid->rowCount(), 257);
  EXPECT_EQ(form.ReadSRAMStringGrid->item(256, 0)->text(), "0x00000FF0");
  EXPECT_EQ(form.ReadSRAMStringGrid->item(3, 1)->text(), "43");
  EXPECT_EQ(form.ReadSRAMStringGrid->item(3, 18)->text(), "C");
  Shot(form, "device_info_sram");

  // Back on the Info page only the size changes; nothing is read.
  const std::size_t sent = drive.Commands();
  form.DeviceInfoPageControl->setCurrentIndex(0);
  EXPECT_EQ(form.size(), QSize(500, 300));
  EXPECT_EQ(drive.Commands(), sent);
}

// The same window on a drive that runs only its Loader: by the time the flash ID page is filled,
// the drive must have been moved to the diagnostic firmware.
TEST_F(ToolWindows, DeviceInformationOfALoaderDriveLoadsTheDiagnosticFirmware) {
  OpenMain();
  PortDrive drive(simdrive::Program::Loader);
  for (int c = 0; c < kMaxChannels; ++c)
    for (int e = 0; e < kMaxCEs; ++e) AP_INIState.bOriDieMap[c][e] = c < AP_INIState.MaxPhyChannel && e < AP_INIState.MaxPhyBank ? 1 : 0xFF;
  AP_FlashSet.ucDiePerCE = 1;
  // A status of 1 makes the slot button open the device information. With -1, as in the error log
  // tests, the same button opens the error log.
  PortDevInfo[kToolPort].iStatus = 1;
  g_DeviceToPortMap[0] = kToolPort;
  bool ran = false;
  dialogs_->AnswerModal([&](QDialog* dialog) {
    auto* form = dynamic_cast<TDeviceInfoForm*>(dialog);
    EXPECT_NE(form, nullptr);
    if (form == nullptr) return 0;
    ran = true;
    form->show();
    form->DeviceInfoPageControl->setCurrentIndex(1);
    EXPECT_EQ(drive.Running(), simdrive::Program::Diagnostic);
    EXPECT_GT(form->FlashIDListView->topLevelItemCount(), 0);
    form->close();
    return 0;
  });
  window_->DeviceInfoBitBtnClick(window_->findChild<QPushButton*>("DeviceInfoBitBtn1"));
  EXPECT_TRUE(ran);
}

// ---- Error log ---------------------------------------------------------------------------------

TEST_F(ToolWindows, ErrorLogOfAFailedDriveFromTheSlotButton) {
  OpenMain();
  // The window's own detail buffers, allocated when it was created.
  BYTE* detail = ErrorDetailBuf[kToolPort][8];
  // Row 8 of the port's buffers belongs to error code 8, which is set below; the window finds the
  // details through that code.
  ASSERT_NE(detail, nullptr);
  detail[0] = 0xD0;
  // The channel number that appears in "ch 2 defect table compare fail".
  detail[1] = 2;
  // The dumped data starts at byte 2, behind the two leading bytes. Counting values make the first
  // dump line read 00 to 0F, so a shifted start would show.
  for (int i = 0; i < 64; ++i) detail[2 + i] = static_cast<BYTE>(i);
  // One sector is 512 bytes, or 32 dump lines of 16 bytes. With the 4 lines of text above them
  // this gives the 36 lines expected below.
  AP_FlashSet.bPageSector = 1;
  PortDevInfo[kToolPort].dwErrorCode = 8;
  PortDevInfo[kToolPort].iStatus = -1;
  g_DeviceToPortMap[5] = kToolPort;
  bool ran = false;
  dialogs_->AnswerModal([&](QDialog* dialog) {
    auto* form = dynamic_cast<TErrorLogForm*>(dialog);
    EXPECT_NE(form, nullptr);
    if (form == nullptr) return 0;
    ran = true;
    form->show();
    EXPECT_EQ(form->windowTitle(), "Error Log Device 6, Port 3");
    const QStringList lines = form->ErrLogMemo->toPlainText().split('\n');
    EXPECT_EQ(lines.size(), 4 + 32);
    // Leaves before the indexing below would run past the end of a list that is too short.
    if (lines.size() < 6) return 0;
    EXPECT_EQ(lines[0], "Download fail");
    EXPECT_EQ(lines[2], "ch 2 defect table compare fail");
    EXPECT_EQ(lines[4], "0000 : 00, 01, 02, 03, 04, 05, 06, 07, 08, 09, 0A, 0B, 0C, 0D, 0E, 0F");
    EXPECT_EQ(lines[5].left(6), "0010 :");
    Shot(*form, "error_log");
    // Stop shows only the caption.
    PortDevInfo[kToolPort].dwErrorCode = 97;
    // Called directly to fill the open window again from the changed error code, without closing
    // it.
    form->FormShow();
    EXPECT_EQ(form->ErrLogMemo->toPlainText(), "");
    form->close();
    return 0;
  });
  window_->DeviceInfoBitBtnClick(window_->findChild<QPushButton*>("DeviceInfoBitBtn6"));
  EXPECT_TRUE(ran);
  // A slot without a drive opens nothing.
  dialogs_->Clear();
  // Slot 7 was given no port, so neither of its buttons may open a dialog or show a message; the
  // cleared log makes both visible.
  window_->DeviceInfoBitBtnClick(window_->findChild<QPushButton*>("DeviceInfoBitBtn7"));
  window_->CFTButtonClick(window_->findChild<QPushButton*>("CFTButton7"));
  EXPECT_TRUE(dialogs_->Log().empty());
}

// Under a run (the settings lock keeps the panels usable), "?" of a failed drive whose worker has
// ended opens its error log, which reads only what that worker left; "?" of another drive would
// open the device information, which talks to the drive, and is refused.
TEST_F(ToolWindows, TheErrorLogOfAnEndedWorkerOpensDuringARun) {
  OpenMain();
  PortDevInfo[kToolPort].dwErrorCode = 3;
  PortDevInfo[kToolPort].iStatus = -1;
  g_DeviceToPortMap[5] = kToolPort;
  PortDevInfo[kToolPort + 1].iStatus = 1;
  g_DeviceToPortMap[6] = kToolPort + 1;
  // Keeps the window in the running state for as long as the object lives. Being a local, it ends
  // before TearDown destroys the window whose state it holds.
  const station::StationState::Hold run = window_->State().TryEnter(station::Activity::kRunning);
  ASSERT_TRUE(run);
  std::vector<std::string> opened;
  // Records only which window was opened and ends it without showing it, so no window content is
  // read here.
  dialogs_->AnswerModal([&](QDialog* dialog) {
    opened.push_back(dialog->objectName().toStdString());
    return 0;
  });
  window_->DeviceInfoBitBtnClick(window_->findChild<QPushButton*>("DeviceInfoBitBtn6"));
  window_->DeviceInfoBitBtnClick(window_->findChild<QPushButton*>("DeviceInfoBitBtn7"));
  // Slot 6 has status -1 and opens its log; slot 7 has status 1 and yields only the busy message
  // checked next.
  EXPECT_EQ(opened, std::vector<std::string>{"ErrorLogForm"});
  EXPECT_EQ(dialogs_->MessageTexts(), std::vector<std::string>{station::BusyMessage(station::Activity::kRunning)});
  // A failed worker still winding down (marked, inside a command) is not read under it.
  g_SlotRun[5].worker_alive = true;
  window_->DeviceInfoBitBtnClick(window_->findChild<QPushButton*>("DeviceInfoBitBtn6"));
  g_SlotRun[5].worker_alive = false;
  EXPECT_EQ(opened.size(), 1u);
}

// A drive that stops answering under the panel redraw, the check-flash tool, the device
// information window or the sorting result window: its commands run off the window's thread,
// which keeps answering (a timer of the station clock fires while the drive is silent: the
// clock waits at its deadline for the window's thread, so only a held window misses it), and
// each command ends with the transport's time-out.
TEST_F(ToolWindows, ASilentDriveNeverHoldsTheWindow) {
  OpenMain();
  PortDrive drive(simdrive::Program::System);
  g_DeviceToPortMap[1] = kToolPort;
  // Installs the handler first and then runs the action, because the dialog opens and closes
  // inside that action.
  const auto in_window = [&](const std::function<void()>& action) {
    dialogs_->AnswerModal([&](QDialog* dialog) {
      dialog->show();  // reads the drive as the window opens
      dialog->close();
      return 0;
    });
    action();
  };
  const struct {
    const char* path;
    std::function<void()> action;
  } paths[] = {
      {"redraw", [&] { window_->UpdateDrawPanel(); }},
      {"check-flash tool", [&] { in_window([&] { window_->CFTButtonClick(window_->findChild<QPushButton*>("CFTButton2")); }); }},
      {"device information",
       [&] { in_window([&] { window_->DeviceInfoBitBtnClick(window_->findChild<QPushButton*>("DeviceInfoBitBtn2")); }); }},
      {"sorting result",
       [&] {
         // Set inside the action and not before the loop, so the earlier paths still run with the
         // channel and bank counts loaded from the settings.
         PortDevInfo[kToolPort].dwDeviceReady = 1;
         AP_INIState.MaxPhyChannel = 1;  // one die, with a result block to read
         AP_INIState.MaxPhyBank = 1;
         AP_INIState.bOriDieMap[0][0] = 0;
         AP_RDT_Param.RsltBlk[kToolPort][0][0] = 200;
         in_window([&] { window_->EasyResult_btn_00Click(1); });
       }},
  };
  const std::thread::id window_thread = std::this_thread::get_id();
  for (const auto& path : paths) {
    SCOPED_TRACE(path.path);
    PortDevInfo[kToolPort].iStatus = 0;  // an idle drive: the redraw asks its mode
    dialogs_->Clear();
    platform::SetClockSpeed(50.0);  // a command's time-out: 0.2 s of real time
    // Atomic because the stall callback runs on whichever thread sends the command, while the test
    // reads the counts on the window's thread.
    std::atomic<int> commands{0};
    std::atomic<int> on_window{0};
    // 20 s of station time is 0.4 s of real time at this speed. A time-out of 0.2 s real is 10 s
    // of station time, so a command sent at the start times out while the drive is still silent.
    const std::uint64_t silent_until = platform::NowMs() + 20'000;
    // Returning true stalls the command. The callback also notes whether the sender was the
    // window's thread, which must never be the case.
    drive.station.faults->StallOn(
        [&](const simdrive::CommandBlock&) {
          ++commands;
          if (std::this_thread::get_id() == window_thread) ++on_window;
          return true;
        },
        silent_until);
    int ticks = 0;
    bool said_waiting = false;  // the check-flash tool tells the operator what it waits for
    ClockTimer probe;
    QObject::connect(&probe, &ClockTimer::timeout, [&] {
      // Ticks after the silence has ended prove nothing about the window being held, so they are
      // not counted.
      if (platform::NowMs() < silent_until) ++ticks;
      for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* tool = dynamic_cast<TCheckFlashToolForm*>(top); tool != nullptr && tool->isVisible()) {
          // Sampled at each tick and kept once seen, because the text is there only while the tool
          // waits and is gone when the action returns.
          said_waiting = said_waiting || tool->ReadStatusMemo->toPlainText().startsWith("Waiting for the drive on port");
        }
      }
    });
    probe.start(1000);
    // Returns only when the redraw or the dialog has ended; the probe can fire meanwhile only if
    // the window's thread keeps handling events.
    path.action();
    probe.stop();
    // Back to the fixture's speed, so the rest of the silent period passes quickly.
    platform::SetClockSpeed(1000.0);
    EXPECT_GT(commands.load(), 0);
    EXPECT_EQ(on_window.load(), 0) << "a drive command ran on the window's thread";
    EXPECT_GT(ticks, 0) << "the window answered while the drive was silent";
    if (std::string(path.path) == "check-flash tool") {
      EXPECT_TRUE(said_waiting);
    }
    EXPECT_TRUE(window_->State().Idle());
    // The drive answers again before the next path.
    ASSERT_TRUE(WaitUntilSystem([&] { return platform::NowMs() >= silent_until; }, [] { QTest::qWait(1); }, 600'000));
    // The stall callback refers to counters that are local to this pass, so it has to be removed
    // before they go out of scope.
    drive.station.faults->Clear();
  }
}

// ---- Flash detection result --------------------------------------------------------------------

TEST_F(ToolWindows, FlashDetectionResultSelectsAndAppliesTheCandidate) {
  OpenMain();
  auto* vendors = window_->findChild<QComboBox*>("FlashVendorComboBox");
  auto* types = window_->findChild<QComboBox*>("FlashTypeComboBox");
  ASSERT_NE(vendors, nullptr);
  ASSERT_GE(vendors->count(), 1);
  const int last_vendor = vendors->count() - 1;
  // FlashList is one flat list and VendorBounds holds where each vendor starts in it. With 10
  // types and a last vendor starting at 7, the last type is 10 - 7 - 1 = 2, which is list entry 7
  // + 2 = 9.
  const int last_type = window_->Files().FlashTypeCount - VendorBounds[last_vendor] - 1;
  ASSERT_GE(last_type, 0);
  // Three candidates: two of vendor 0, the third of the last vendor.
  DetectCandidateCount = 3;
  // The candidate arrays run in parallel: the same index gives the vendor and the type within that
  // vendor.
  DetectCandidateVendor[0] = 0, DetectCandidateType[0] = 0;
  DetectCandidateVendor[1] = 0, DetectCandidateType[1] = 1;
  DetectCandidateVendor[2] = last_vendor, DetectCandidateType[2] = last_type;
  AP_INIState.Channel = 8;
  AP_INIState.Bank = 4;
  const StationToolWindows& tools = window_->ToolWindows();
  TFlashDetectInfoForm& form = *tools.FlashDetectInfoForm;
  // Starts from vendor 0 so that the later jump to the last vendor can only come from the click on
  // the third candidate.
  vendors->setCurrentIndex(0);
  form.show();
  EXPECT_EQ(form.windowTitle(), "Flash Auto Detect Result");
  EXPECT_EQ(form.ChannelBankLabeledEdit->text(), "8 / 4");
  ASSERT_EQ(form.FlashTypeListBox->count(), 3);
  EXPECT_EQ(form.FlashTypeListBox->currentRow(), 0);
  EXPECT_TRUE(form.FlashTypeListBox->item(0)->text().contains("  /  "));
  EXPECT_TRUE(form.FlashTypeListBox->item(0)->text().endsWith(" Plane)"));
  Shot(form, "flash_detect_info");

  QListWidgetItem* third = form.FlashTypeListBox->item(2);
  // The click goes to the viewport, because that is the child widget on which a list view receives
  // mouse events for its items.
  QTest::mouseClick(form.FlashTypeListBox->viewport(), Qt::LeftButton, {},
                    form.FlashTypeListBox->visualItemRect(third).center());
  EXPECT_EQ(vendors->currentIndex(), last_vendor);
  EXPECT_EQ(form.VendorLabeledEdit->text(), QString::fromLocal8Bit(FlashVendorName[last_vendor].c_str()));
  form.CloseButtonClick();
  EXPECT_FALSE(form.isVisible());
  // The click has already moved the vendor box; the type index, the type box and the flash name
  // are checked once the window has closed.
  EXPECT_EQ(station::g_FlashTypeIndex, last_type);
  EXPECT_EQ(types->currentIndex(), last_type);
  EXPECT_EQ(AP_INIState.FlashUniName, std::string(FlashList[VendorBounds[last_vendor] + last_type].FlashUniName.c_str()));

  // Without candidates closing changes nothing.
  const std::size_t messages = dialogs_->MessageTexts().size();
  // The arrays still hold the three candidates; the count alone makes the list empty.
  DetectCandidateCount = 0;
  vendors->setCurrentIndex(0);
  form.show();
  EXPECT_EQ(form.FlashTypeListBox->count(), 0);
  form.close();
  EXPECT_EQ(vendors->currentIndex(), 0);
  EXPECT_EQ(dialogs_->MessageTexts().size(), messages);
}

// ---- LUN selection -----------------------------------------------------------------------------

TEST_F(ToolWindows, LunSelectionShowsTheDieMapAndWritesTheBoxesBack) {
  // A reference to the global record, so the checks after close see what the window wrote back.
  station::LunStatusRecord& s = station::gLunStatus;
  s = {};
  s.ChNum = 2, s.CeNum = 4, s.DiePerCe = 2;
  // These flags decide which panels are visible: CE 0 and 1 of channel 0, and CE 0 and 3 of
  // channel 1.
  s.ChCeSelect[0][0] = s.ChCeSelect[0][1] = s.ChCeSelect[1][0] = s.ChCeSelect[1][3] = 1;
  s.LunSelect[0][0][0] = s.LunSelect[1][3][1] = 1;
  s.LunSelect[1][2][0] = 1;  // CE 2 of channel 1 is not in the die map: its panel stays hidden
  s.LunSelect[5][0][0] = 1;  // beyond ChNum: kept
  TLunSelectForm form;
  form.show();
  EXPECT_EQ(form.size(), QSize(260, 300));
  EXPECT_TRUE(form.Panel[1][3]->isVisible());
  EXPECT_FALSE(form.Panel[1][2]->isVisible());
  // Channel 2 lies beyond ChNum; its panel exists all the same and is only hidden.
  EXPECT_FALSE(form.Panel[2][0]->isVisible());
  EXPECT_TRUE(form.CheckBox[0][0][0]->isChecked());
  EXPECT_TRUE(form.CheckBox[1][3][1]->isChecked());
  EXPECT_TRUE(form.CheckBox[0][0][1]->isVisible());
  EXPECT_FALSE(form.CheckBox[0][0][2]->isVisible());
  EXPECT_EQ(form.Label[1][3]->text(), "Ch 1/Ce 3");
  Shot(form, "lun_select");

  // Goes from unticked to ticked, which is the 1 expected in LunSelect[0][0][1] after closing.
  QTest::mouseClick(form.CheckBox[0][0][1], Qt::LeftButton);
  form.CheckBox[1][2][0]->setChecked(false);  // hidden, still written back
  form.close();  // the title-bar button stores the boxes too
  EXPECT_EQ(s.LunSelect[0][0][1], 1);
  EXPECT_EQ(s.LunSelect[1][2][0], 0);
  EXPECT_EQ(s.LunSelect[1][3][1], 1);
  EXPECT_EQ(s.LunSelect[5][0][0], 1);
  // SetUp has no explicit call for this record, so the test leaves it cleared for the next one.
  s = {};
}

// ---- Barcode input box -------------------------------------------------------------------------

TEST_F(ToolWindows, BarcodeBoxStoresTheScannedSerialAndPsid) {
  OpenMain();
  AP_INIState.SNLength = 12;
  // START with barcodes for the download: the box of the third slot.
  bool ran = false;
  dialogs_->AnswerModal([&](QDialog* dialog) {
    auto* box = dynamic_cast<TBarcodeInputBoxForm*>(dialog);
    EXPECT_NE(box, nullptr);
    if (box == nullptr) return 0;
    ran = true;
    box->show();
    EXPECT_EQ(box->windowTitle(), "Please input the SN(Port5)");
    EXPECT_TRUE(box->DeviceLabel->isVisible());
    EXPECT_EQ(box->DeviceLabel->text(), "Device 3");
    EXPECT_EQ(box->SN_LengthLabel->text(), "SN Length(12)");
    EXPECT_EQ(box->BarcodeInputBoxLabeledEdit1->caption(), "Serial Number");
    // Typed key by key, so the edit's length limit applies: of these 14 characters the first 12
    // remain.
    QTest::keyClicks(box->BarcodeInputBoxLabeledEdit1->edit(), "SCAN0000012345");
    EXPECT_EQ(box->BarcodeInputBoxLabeledEdit1->text(), "SCAN00000123");
    Shot(*box, "barcode_input_box");
    QTest::keyClick(box->BarcodeInputBoxLabeledEdit1->edit(), Qt::Key_Return);
    EXPECT_FALSE(box->isVisible());
    // Passes on the result that Return gave the box, so the caller sees it as accepted.
    return box->result();
  });
  // The mode is read from a global and not passed to the hook, so it must be set before the box
  // opens.
  g_BarcodeBoxMode = kBarcodeSerialNumber;
  ASSERT_TRUE(Hooks().ShowBarcodeBox);
  // The first argument is the port and the second the device number, as the caption "Port5" and
  // the label "Device 3" confirm.
  Hooks().ShowBarcodeBox(5, 3);
  EXPECT_TRUE(ran);
  EXPECT_STREQ(PortDevInfo[5].sBurnedSerialNum, "SCAN00000123");
  // The serial goes to two records, the port's and the global one; both are checked because they
  // could drift apart.
  EXPECT_STREQ(gJMGlobal.sBurnedSerialNum[5], "SCAN00000123");

  TBarcodeInputBoxForm& box = *window_->ToolWindows().BarcodeInputBoxForm;
  // PSID at discovery, without a device number.
  g_BarcodeBoxMode = kBarcodePsid;
  box.m_nPort = 6;
  // 255 stands for no device number and hides the device label.
  box.m_nDeviceNum = 255;
  box.show();
  EXPECT_EQ(box.windowTitle(), "Please Input the PSID(Port6)");
  EXPECT_FALSE(box.DeviceLabel->isVisible());
  EXPECT_FALSE(box.SN_LengthLabel->isVisible());
  EXPECT_EQ(box.BarcodeInputBoxLabeledEdit1->maxLength(), 32);
  QTest::keyClicks(box.BarcodeInputBoxLabeledEdit1->edit(), "PSID-ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  box.OKButtonClick();
  // "PSID-" and the 26 letters are 31 characters, so exactly one digit still fits into the 32.
  EXPECT_STREQ(PortDevInfo[6].sPSID, "PSID-ABCDEFGHIJKLMNOPQRSTUVWXYZ0");
  EXPECT_STREQ(gJMGlobal.sPSID[6], "PSID-ABCDEFGHIJKLMNOPQRSTUVWXYZ0");

  // Lengths the settings page never offers give the 39 the serial field keeps; closing with the
  // title-bar button stores nothing.
  g_BarcodeBoxMode = kBarcodeSerialNumber;
  for (const int length : {0, 60}) {
    AP_INIState.SNLength = static_cast<BYTE>(length);
    box.m_nPort = 7;
    box.show();
    EXPECT_EQ(box.BarcodeInputBoxLabeledEdit1->maxLength(), 39) << length;
    // The same box object is shown twice, so an X left over from the first pass would show up
    // here.
    EXPECT_EQ(box.BarcodeInputBoxLabeledEdit1->text(), "");
    QTest::keyClicks(box.BarcodeInputBoxLabeledEdit1->edit(), "X");
    box.close();
    EXPECT_STREQ(PortDevInfo[7].sBurnedSerialNum, "");
  }
}

// ---- About box, watermark and NAND access ------------------------------------------------------

TEST_F(ToolWindows, AboutBoxGodModeSwitch) {
  // The layout function takes a plain widget, so four children with the right object names are
  // enough and no main window is needed.
  QWidget main_window;
  auto* thresholds = new QGroupBox(&main_window);
  thresholds->setObjectName("LDPCReadEmptyThresholdGroupBox");
  auto* other = new QGroupBox(&main_window);
  other->setObjectName("OtherSettingGroupBox");
  auto* dram = new QLabel(other);
  dram->setObjectName("DramTypeLabel");
  auto* swl = new TLabeledEdit(other);
  swl->setObjectName("SWLThresholdLabeledEdit");
  // A child reports itself visible only when its parent is shown, so the visibility checks below
  // depend on this call.
  main_window.show();
  ApplyGodModeLayout(&main_window, false);
  EXPECT_FALSE(thresholds->isVisible());
  EXPECT_EQ(other->height(), 82);

  TAboutForm about(&main_window);
  about.show();
  EXPECT_EQ(about.windowTitle(), "About Qelvo KVR750x MP/Sorting Tool");
  EXPECT_EQ(about.LogoImage->pixmap().size(), QSize(110, 36));
  EXPECT_EQ(about.BottomImage->pixmap().size(), QSize(457, 25));
  EXPECT_EQ(about.LogoImage->geometry(), QRect(22, 48, 110, 70));
  Shot(about, "about");

  // Ctrl and click on the shape switches the mode on, closes the box and lays out the main window
  // again, all before the call returns.
  QTest::mouseClick(about.GodModeShape, Qt::LeftButton, Qt::ControlModifier);
  EXPECT_EQ(station::g_bGodMode, 1);
  EXPECT_FALSE(about.isVisible());
  EXPECT_TRUE(thresholds->isVisible());
  EXPECT_TRUE(swl->isVisible());
  EXPECT_EQ(other->height(), 254);
  EXPECT_EQ(dram->y(), 177);
  // Any later click, with or without Ctrl, switches it off.
  about.show();
  QTest::mouseClick(about.GodModeShape, Qt::LeftButton, Qt::ControlModifier);
  EXPECT_EQ(station::g_bGodMode, 0);
  EXPECT_FALSE(thresholds->isVisible());
  EXPECT_EQ(dram->y(), 22);
  about.show();
  // The mode is already off here, so this shows that a click without Ctrl does not switch it on.
  QTest::mouseClick(about.GodModeShape, Qt::LeftButton);
  EXPECT_EQ(station::g_bGodMode, 0);
  EXPECT_NE(trace_.All().find("######### - God Mode Off!\n"), std::string::npos);
}

TEST_F(ToolWindows, AboutMenuAndWatermarkOfTheMainWindow) {
  {
    // The inner scope ends the ini object before the main window is built from the same folder;
    // the settings must be in place by then.
    qx::ProfileIni ini(tool_.Path("DORORU.ini"));
    ASSERT_TRUE(ini.WriteString("Setting", "EnWatermark", "7"));
    ASSERT_TRUE(ini.WriteString("Setting", "WatermarkString", "ENGINEERING SAMPLE"));
    ASSERT_TRUE(ini.WriteString("Setting", "WatermarkLocation", "0"));
  }
  OpenMain();
  window_->show();
  TWatermarkForm& mark = *window_->ToolWindows().WatermarkForm;
  EXPECT_TRUE(mark.isVisible());
  EXPECT_TRUE(mark.WatermarkLabel->isVisible());
  EXPECT_EQ(mark.WatermarkLabel->text(), "ENGINEERING SAMPLE");
  window_->move(150, 90);
  // Lets the move be handled, so the watermark window can follow before its position is compared.
  QApplication::processEvents();
  // Location 0 ties the mark to the main window, 220 pixels right of the frame's top left corner
  // and level with it.
  EXPECT_EQ(mark.pos(), window_->frameGeometry().topLeft() + QPoint(220, 0));
  Shot(mark, "watermark");

  auto* about = window_->findChild<QAction*>("About");
  ASSERT_NE(about, nullptr);
  // No handler is installed, so the scripted dialogs only log the box under its object name.
  about->trigger();
  ASSERT_FALSE(dialogs_->Log().empty());
  EXPECT_EQ(dialogs_->Log().back().text, "AboutForm");

  // The NAND access window exists and is never shown.
  TAccessNandForm& nand = *window_->ToolWindows().AccessNandForm;
  EXPECT_FALSE(nand.isVisible());
  EXPECT_EQ(nand.windowTitle(), "AccessNandForm");
  Shot(nand, "access_nand");
}

TEST_F(ToolWindows, NoWatermarkWindowWithoutAWatermark) {
  {
    qx::ProfileIni ini(tool_.Path("DORORU.ini"));
    ASSERT_TRUE(ini.WriteString("Setting", "EnWatermark", "0"));
  }
  OpenMain();
  window_->show();
  // The window object exists even with the watermark disabled, so the test can ask it; it just is
  // not shown.
  EXPECT_FALSE(window_->ToolWindows().WatermarkForm->isVisible());
}

TEST_F(ToolWindows, WatermarkAtTheScreenOriginStaysThere) {
  TempToolFolder folder;
  {
    qx::ProfileIni ini(folder.Path("DORORU.ini"));
    ASSERT_TRUE(ini.WriteString("Setting", "EnWatermark", "7"));
    ASSERT_TRUE(ini.WriteString("Setting", "WatermarkLocation", "2"));
  }
  // Built without a main window: the ini path and the main window's position are passed in
  // directly. Location 2 ignores that position and uses the screen origin.
  TWatermarkForm mark(folder.Path("DORORU.ini"), QPoint(300, 200));
  EXPECT_EQ(mark.pos(), QPoint(0, 0));
  EXPECT_EQ(mark.m_nWatermarkLocation, 2);
  // The mark itself is never shown here, so isVisible would be false in any case; isVisibleTo
  // tells whether the label would appear with it.
  EXPECT_TRUE(mark.WatermarkLabel->isVisibleTo(&mark));
  // No text was written to the ini, so the built-in default appears.
  EXPECT_EQ(mark.WatermarkLabel->text(), "Watermark String");
  TWatermarkForm none(folder.Path("missing.ini"), QPoint(300, 200));
  // Without an ini the location falls back to the one beside the main window: 300 + 220 = 520,
  // with y unchanged. The label stays hidden.
  EXPECT_EQ(none.pos(), QPoint(520, 200));
  EXPECT_FALSE(none.WatermarkLabel->isVisibleTo(&none));
}

}  // namespace
