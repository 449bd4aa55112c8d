// Auto Detect on the station window with a simulated drive on the first slot: the detection
// result window answered through the dialog layer, and the refusals with their texts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "simdrive/backend/sim_backend.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/proc/mode_control.h"
#include "station/core/settings/auto_detect.h"
#include "station/core/run/run_state.h"
#include "station/core/settings/station_settings.h"
#include "station/forms/main_window/flash_detect_info.h"
#include "station/forms/main_window/main_form.h"
#include "station/forms/vcl_widgets.h"
#include "station/sim/station_sim.h"
#include "tests/support/fast_clock.h"
#include "tests/support/ntfs_layout.h"
#include "tests/support/qt_app.h"
#include "tests/support/sim_ports.h"
#include "tests/support/station_tool_folder.h"
#include "ui/dialogs.h"

namespace {

// Drives the station window's Auto Detect button against a simulated drive and checks the window,
// the dialogs and the global settings records afterwards. A test opens the window, plugs the drive
// into port 1, scripts an answer for the result window where one is needed, then clicks. The click
// runs the whole detection before it returns, so the results are read straight after it. The
// records are process-wide globals, which is why the fixture resets them on both sides of every
// test.
constexpr int kPort = 1;
// B27B2Q2 of the demo flash list: two dies per CE, ONFI 4.0, GPIO code 100.
constexpr std::array<std::uint8_t, 6> kB27Id = {0x9B, 0xD3, 0x59, 0x26, 0x20, 0x00};

class AutoDetect : public ::testing::Test {
 public:
  // The records are globals that outlive a test, so a flash type or port mapping left by an
  // earlier test would otherwise become this one's starting point.
  void SetUp() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetFlashList();
    ResetRunState();
    ResetDetectCandidates();
    station::ResetStationSettings();
  }
  void TearDown() override {
    // The window goes first, so that it is not alive while the records it works on are reset.
    form_.reset();
    ResetRunState();
    ResetDetectCandidates();
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetFlashList();
    station::ResetStationSettings();
  }

  // Needs the records reset beforehand. Messages raised while the window starts up are cleared at
  // the end, so a test later sees only those caused by its click.
  TMainForm& Open() {
    form_ = std::make_unique<TMainForm>(tool_.Folder());
    form_->show();
    QApplication::processEvents();
    dialogs_->Clear();
    return *form_;
  }
  // A drive of four channels, one CE and two dies per CE carrying B27B2Q2, mapped to slot 0.
  station_sim::StationDrive& Plug(simdrive::Program program = simdrive::Program::System,
                                  std::array<std::uint8_t, 6> id = kB27Id) {
    // The returned reference is to the fixture's own drive_, which the next call overwrites.
    simdrive::DriveConfig config;
    config.controller.program = program;
    drive_ = station_sim::MakeStationDrive(config);
    simdrive::NandGeometry geometry;
    geometry.channels = 4;
    geometry.banks = 1;
    geometry.luns = 2;
    geometry.planes = 2;
    geometry.blocks = 2048;
    geometry.pages = 1536;
    // Geometry and flash ID are set separately: the ID selects the flash list entry, while the
    // geometry gives the channels and CEs that detection finds.
    drive_.firmware->Flash().SetGeometry(geometry);
    drive_.firmware->SetFlashId(id);
    station_sim::SetGpioCode(*drive_.firmware, 100);
    ports_.Attach(kPort, config.attachment, config);
    platform::SimBackend().Add(PortDevInfo[kPort].sDevicePath, drive_.drive);
    // No port scan runs here, so the ready flag, the slot mapping and the connected count are
    // written by hand.
    PortDevInfo[kPort].dwDeviceReady = 1;
    g_DeviceToPortMap[0] = kPort;
    g_nPortConnectedNum = 1;
    return drive_;
  }
  // QTest delivers the press and release synchronously, so a result window opened by the click is
  // answered inside this call.
  void Click() { QTest::mouseClick(form_->findChild<QPushButton*>("AutoDetectButton"), Qt::LeftButton); }
  // START, Auto Detect and the flash choice enabled, no detection running.
  bool Unlocked(bool start_enabled = true) {
    // START is compared with the expected state, so passing false demands that it is disabled; the
    // other two controls must be enabled either way.
    return form_->findChild<QPushButton*>("ExecuteButton")->isEnabled() == start_enabled &&
           form_->findChild<QPushButton*>("AutoDetectButton")->isEnabled() &&
           form_->findChild<QComboBox*>("FlashVendorComboBox")->isEnabled() && AP_OtSet.bAutoDetecting == 0;
  }

  // Declared first and so destroyed last: the sped-up clock outlives the window and its timers.
  FastClock clock_{1000};
  SimPorts ports_;
  StationToolFolder tool_;
  qxui::ScopedScriptedDialogs dialogs_;
  std::unique_ptr<TMainForm> form_;
  station_sim::StationDrive drive_;
};

TEST_F(AutoDetect, TheChosenCandidateSetsFlashDiesClockProfileAndCapacity) {
  TMainForm& form = Open();
  Plug();
  std::vector<std::string> lines;
  std::string vendor, channel_bank;
  bool detecting_while_shown = false;
  // The handler stands in for the operator. It captures locals by reference, which holds because
  // the click that triggers it happens within this test.
  dialogs_->AnswerModal([&](QDialog* dialog) {
    auto* detect = qobject_cast<TFlashDetectInfoForm*>(dialog);
    EXPECT_NE(detect, nullptr);
    if (detect == nullptr) return 0;
    EXPECT_EQ(detect->windowTitle(), "Flash Auto Detect Result");
    detect->show();  // the window fills itself when shown
    QApplication::processEvents();
    // The texts are copied out here because the checks run after the window has been closed.
    for (int k = 0; k < detect->FlashTypeListBox->count(); ++k)
      lines.push_back(detect->FlashTypeListBox->item(k)->text().toStdString());
    vendor = detect->VendorLabeledEdit->text().toStdString();
    channel_bank = detect->ChannelBankLabeledEdit->text().toStdString();
    EXPECT_EQ(detect->FlashTypeListBox->currentRow(), 0) << "the first line is preselected";
    // Sampled while the result window is up, since the lock is released again by the time the
    // click returns.
    detecting_while_shown = AP_OtSet.bAutoDetecting == 1 && !form.findChild<QPushButton*>("ExecuteButton")->isEnabled();
    EXPECT_FALSE(qttest::SaveScreenshot(*detect, "flash-detect-result").empty());
    detect->CloseButton->click();
    return 0;
  });
  Click();

  EXPECT_TRUE(dialogs_->MessageTexts().empty()) << dialogs_->MessageTexts().front();
  EXPECT_EQ(lines, std::vector<std::string>{"B27B2Q2  /  QLN27B2Q2 (ONFI 4.0) (2 Plane)"});
  EXPECT_EQ(vendor, "Quillon");
  EXPECT_EQ(channel_bank, "4 / 1");
  EXPECT_TRUE(detecting_while_shown);

  EXPECT_EQ(AP_INIState.FlashUniName, "B27B2Q2");
  EXPECT_TRUE(form.findChild<QComboBox*>("FlashTypeComboBox")->currentText().startsWith("B27B2Q2"));
  EXPECT_EQ(AP_INIState.Clock, 533);
  EXPECT_EQ(form.findChild<QComboBox*>("ClockComboBox")->currentText(), "533");
  EXPECT_EQ(AP_FwSet.SetFeatureSettingProfile, 3);
  EXPECT_EQ(AP_INIState.MPChannel, 4);
  EXPECT_EQ(AP_INIState.MPBank, 1);
  // 4 channels x 1 CE x 2 dies per CE = 8.
  EXPECT_EQ(AP_INIState.bDieNumCount, 8);
  const station::DieBoxGrid& boxes = form.DieBoxes();
  for (int c = 0; c < kMaxChannels; ++c) {
    for (int e = 0; e < 8; ++e) {
      SCOPED_TRACE(testing::Message() << "channel " << c << " CE " << e);
      // The grid has eight CE columns but the status is read with an index of 0 to 3. For channel
      // 0, CE 4 reads entry 0, which is 1, and the e < 4 test turns that into false.
      EXPECT_EQ(AP_INIState.bDieStatus[c][e % 4] == 1 && e < 4, c < 4 && e == 0);
      EXPECT_EQ(boxes.die[c][e].checked, c < 4 && e == 0);
      if (e >= 4) {
        EXPECT_FALSE(boxes.die[c][e].enabled);
      }
    }
  }
  EXPECT_EQ(form.findChild<TLabeledEdit*>("IDEMACapacityLabeledEdit")->text(), "256");
  EXPECT_EQ(AP_INIState.fIDEMACapacity, 256);
  EXPECT_TRUE(Unlocked());
  // The drive was plugged in running the System program, so GDP mode here is the result of the
  // detection.
  EXPECT_TRUE(VP_IsGDPMode(kPort));

  form.findChild<QTabWidget*>("SettingPageControl")->setCurrentIndex(1);
  QApplication::processEvents();
  EXPECT_FALSE(qttest::SaveScreenshot(form, "station-auto-detect").empty());
}

TEST_F(AutoDetect, ClosingWithoutALineChangesNothing) {
  Open();
  Plug();
  dialogs_->AnswerModal([](QDialog* dialog) {
    auto* detect = qobject_cast<TFlashDetectInfoForm*>(dialog);
    detect->show();
    QApplication::processEvents();
    // The first line is preselected, and Qt keeps the current row apart from the selection, so
    // both have to be cleared.
    detect->FlashTypeListBox->clearSelection();
    detect->FlashTypeListBox->setCurrentRow(-1);
    detect->CloseButton->click();
    return 0;
  });
  Click();
  const auto messages = dialogs_->MessageTexts();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "Please choose one flash type");
  EXPECT_EQ(AP_INIState.FlashUniName, "B47R4T1") << "the flash type stays";
  EXPECT_TRUE(Unlocked());
}

TEST_F(AutoDetect, RefusalsAndFailuresTellTheOperatorAndUnlock) {
  struct Case {
    const char* what;
    std::function<void(AutoDetect&)> arrange;
    std::string message;  // "" for none
  };
  // The ID differs from kB27Id in its first byte only, 0x11 for 0x9B. The no-match case alone
  // expects this tail after the "Not found" text.
  const std::string flash_id = "\nFlash ID: 0x11, 0xD3, 0x59, 0x26, 0x20, 0x00\nGPIO: 100";
  const std::vector<Case> cases = {
      {"no device", [](AutoDetect&) {}, "No connected device for detecting!!"},
      {"NTFS partition",
       [](AutoDetect& t) { qx_test::LayOutNtfsPartition(t.Plug().drive); },
       "Please remove the #1 SSD's disk partition (NTFS) before auto detect the SSD."},
      {"empty edit",
       [](AutoDetect& t) {
         t.Plug();
         t.form_->findChild<QTabWidget*>("SettingPageControl")->setCurrentIndex(3);
         t.form_->findChild<TLabeledEdit*>("ModelNumLabeledEdit")->setText("");
       },
       "Model Number (40) is empty!"},
      {"no slot mapped",
       [](AutoDetect& t) {
         t.Plug();
         // Has to follow Plug, which maps slot 0. The connected count stays 1, so the refusal is
         // not the one for a missing device.
         g_DeviceToPortMap[0] = kUnmappedSlot;
       },
       "Not found, please check your flash list!"},
      {"module read fails",
       [](AutoDetect& t) { t.Plug().faults->FailCommand(simdrive::Opcode(0x3B)); },
       "Not found, please check your flash list!"},
      {"no match",
       [](AutoDetect& t) { t.Plug(simdrive::Program::System, {0x11, 0xD3, 0x59, 0x26, 0x20, 0x00}); },
       "Not found, please check your flash list!" + flash_id},
      // Last: the image stays removed from the tool folder.
      {"GDP load fails",
       [](AutoDetect& t) {
         t.Plug(simdrive::Program::Loader);
         std::filesystem::remove(t.tool_.Path("GDP.bin"));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once for the whole table, so each case resets the run state and opens a new
    // window itself.
    ResetRunState();
    Open();
    // Runs with the window already open, because the empty-edit case changes one of its fields.
    c.arrange(*this);
    const std::string model = AP_INIState.FlashUniName.str();
    // Without a device nothing is locked, so START stays as it was; every other way out
    // unlocks the window, START included.
    const bool start_enabled =
        g_nPortConnectedNum != 0 || form_->findChild<QPushButton*>("ExecuteButton")->isEnabled();
    Click();
    const auto messages = dialogs_->MessageTexts();
    if (c.message.empty()) {
      EXPECT_TRUE(messages.empty());
    } else {
      // Comparing the whole list also catches a second message.
      EXPECT_EQ(messages, std::vector<std::string>{c.message});
    }
    EXPECT_TRUE(Unlocked(start_enabled));
    EXPECT_EQ(AP_INIState.FlashUniName.str(), model) << "no flash type chosen";
    form_.reset();
  }
}

TEST_F(AutoDetect, ASecondPassFromTheTimerForcesTheLoadAndNeverArmsItAgain) {
  TMainForm& form = Open();
  Plug();
  // With this set, the first pass arms the timer and raises the force-load flag.
  AP_INIState.SandiskBic4ChangeID = 1;
  auto* timer = form.findChild<ClockTimer*>("AutoTestTimer");
  ASSERT_NE(timer, nullptr);
  Click();
  EXPECT_TRUE(timer->isActive());
  EXPECT_EQ(AP_INIState.AutoDetectForceLoadGDP, 1);
  // Stopped and then called by hand, so the second pass happens exactly once and an active timer
  // afterwards could only have been armed by that pass.
  timer->stop();
  form.AutoTestTimerTimer(timer);
  EXPECT_FALSE(timer->isActive());
  EXPECT_EQ(AP_INIState.AutoDetectForceLoadGDP, 0);
  EXPECT_TRUE(Unlocked());
}

}  // namespace
