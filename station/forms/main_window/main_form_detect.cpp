// Auto Detect: the first connected drive's flash module read through the diagnostic firmware,
// matched against the flash list, its channel, CE and die settings written, the operator's
// choice among the candidates taken in the detection result window, then clock, timing
// profile, die remap and the default capacity. The window stays locked while it runs.
#include <QApplication>
#include <QThread>
#include <QComboBox>
#include <QPushButton>
#include <QTimer>
#include <cstring>

#include "qxlib/base/instance.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/config/image_files.h"
#include "qxlib/config/timing_profiles.h"
#include "station/core/settings/auto_detect.h"
#include "station/core/run/run_state.h"
#include "station/core/settings/station_settings.h"
#include "station/forms/main_window/flash_detect_info.h"
#include "station/forms/main_window/main_form.h"
#include "ui/dialogs.h"
#include "ui_main_form.h"

namespace {

constexpr int kDefaultClockItem = 2;  // "200"
constexpr WORD kDefaultClock = 200;

void TraceModule(const station::FlashModule& m) {
  DebugPrint("=====================================================\n");
  static const char* const kIdNames[] = {"MarkCode", "DeviceCode", "ID3rd", "ID4th", "ID5th", "ID6th", "ID7th"};
  for (int k = 0; k < 7; ++k) DebugPrint("flashModule.sNandId.%s = 0x%02X\n", kIdNames[k], m.id[k]);
  DebugPrint("AP_INIState.Channel = %d\n", AP_INIState.Channel);
  DebugPrint("AP_INIState.Bank = %d\n", AP_INIState.Bank);
  for (int k = 0; k < 4; ++k) DebugPrint("AP_INIState.FwBankSet[%d] = %d\n", k, AP_INIState.FwBankSet[k]);
  for (int k = 0; k < 8; ++k) DebugPrint("AP_INIState.FwChannelSet[%d] = %d\n", k, AP_INIState.FwChannelSet[k]);
  DebugPrint("=====================================================\n");
  for (int c = 0; c < kMaxChannels; ++c)
    for (int e = 0; e < kMaxCEs; ++e) DebugPrint("AP_INIState.bDieStatus[%d][%d] is %d\n", c, e, AP_INIState.bDieStatus[c][e]);
}

}  // namespace

void TMainForm::AutoDetectButtonClick(QObject* sender) {
  DebugPrint("######### - AutoDetectButtonClick\n");
  // Detection talks to the first drive: never under a run, a scan or another command.
  const auto hold = EnterOrRefuse(station::Activity::kServiceCommand, sender == AutoTestTimer);
  if (!hold) return;
  if (g_nPortConnectedNum == 0) {
    qxui::MessageBox(this, "No connected device for detecting!!", "");
    return;
  }
  LockUntilIdle();
  AP_OtSet.bAutoDetecting = 1;
  // Every way out clears the detection flag; the hold gives the window back.
  auto abandon = [] { AP_OtSet.bAutoDetecting = 0; };
  if (!CheckEmptyFields()) return abandon();

  int port = -1;
  for (int slot = 0; slot < kSlotCount && port < 0; ++slot) {
    const WORD mapped = g_DeviceToPortMap[slot];
    if (mapped != kUnmappedSlot && mapped < kPortCount && PortDevInfo[mapped].dwDeviceReady != 0) port = mapped;
  }

  bool matched = false;
  std::string detail;
  if (port >= 0) {
    station::DriveReadOptions options;
    options.no_check_partition = AP_INIState.EnNoCheckPartition != 0;
    options.force_load = AP_INIState.AutoDetectForceLoadGDP != 0;
    // The drive is read off the window's thread (the window keeps answering while a drive that
    // stops answering costs its time-outs); the pages are read on the window's thread, which
    // runs its events meanwhile.
    options.prepare_force_load = [this] {
      auto prepare = [this] {
        UpdateUI2Struct(true);
        ChangeGlobalParameter();
      };
      if (QThread::currentThread() == thread()) {
        prepare();
      } else {
        QMetaObject::invokeMethod(this, prepare, Qt::BlockingQueuedConnection);
      }
    };
    options.check_nand_mem = [] { return qx::CheckNandMemBin(); };
    station::DriveRead read;
    RunOffWindow(StationRunHost(), [&] { read = station::ReadDriveFlashModule(static_cast<BYTE>(port), options); });
    if (read.status == station::DriveReadStatus::NtfsPartition) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "Please remove the #%d SSD's disk partition (NTFS) before auto detect the SSD.", port);
      qxui::MessageBox(this, text, "");
      return abandon();
    }
    if (read.status == station::DriveReadStatus::Failed) return abandon();
    if (read.status == station::DriveReadStatus::Ok) {
      const station::FlashMatch match =
          station::MatchFlashList(read.module, read.gpio_code, ui->FlashVendorComboBox->count(),
                                  files_.FlashTypeCount, AP_INIState.SelectOnfi4 != 0);
      detail = match.detail;
      matched = match.count > 0;
      if (matched) {
        // The combo boxes show the last candidate until the operator chooses.
        const int last = DetectCandidateCount - 1;
        ui->FlashVendorComboBox->setCurrentIndex(DetectCandidateVendor[last]);
        station::g_FlashTypeIndex = DetectCandidateType[last];
        UpdateFlashList(nullptr);
      }
      station::WriteModuleSettings(read.module);
      QApplication::processEvents();
      if (matched) {
        TraceModule(read.module);
        station::DieBoxesOfModule(read.module, die_boxes_);
        die_boxes_.group_enabled = true;
        ShowDieBoxes();

        // Clock and profile start from their defaults; the operator's choice of flash type
        // then applies its settings.
        AP_INIState.Clock = kDefaultClock;
        ui->ClockComboBox->setCurrentIndex(kDefaultClockItem);
        AP_FwSet.SetFeatureSettingProfile = 0;
        if (ui->TMCComboBox->count() > 0) ui->TMCComboBox->setCurrentIndex(0);
        // The window fills itself when shown and applies the choice when it closes.
        qxui::ShowModal(tool_windows_->FlashDetectInfoForm);
        if (AP_INIState.EnSelectTMCParam != 0) {
          SelectTMCfolderClick(this);
          LoadParaIniButtonClick(this);
        }

        char token[10] = {};
        ReadBestTMCProfileIni(files_.TMCIniPath, token, sizeof token);
        DebugPrint("######### - TMC setting is %s(%d)\n", token, static_cast<int>(std::strlen(token)));
        if (const auto choice = station::TmcChoiceOfToken(token)) {
          AP_INIState.Clock = choice->clock;
          AP_FwSet.SetFeatureSettingProfile = choice->profile;
          DebugPrint("######### - Clock is %d\n", choice->clock);
          DebugPrint("######### - Profile is %02d\n", choice->profile);
          UpdateStruct2UI();
          ReadBestTMCIni(files_.TMCIniPath);
          qx::ImageCheckReport report;
          qx::CheckFWBin(0, report);
        } else {
          UpdateStruct2UI();
          qxui::MessageBox(this, "No corresponding TMC value!", "");
        }
      }
    }
  }

  if (!matched) {
    qxui::MessageBox(this, "Not found, please check your flash list!" + detail, "");
  } else {
    AP_FlashSet.ucDiePerCE < 2 ? fn_ProcessDieRemap() : fn_ProcessMultiLunDieRemap();
    RestoreDefaultRatioButtonClick(sender);
    // The status bar names the image of the detected flash type.
    qx::ImageCheckReport report;
    qx::CheckFWBin(0, report);
    ShowImageStatus(1, report);
  }

  AP_OtSet.bAutoDetecting = 0;
  UpdateDrawPanel();
  if (AP_INIState.SandiskBic4ChangeID != 0 && sender != AutoTestTimer) {
    // A second pass from the auto-test timer, with a fresh load of the buffered image.
    DelayMs(500);
    AP_INIState.AutoDetectForceLoadGDP = 1;
    AutoTestTimer->start();
  }
}
