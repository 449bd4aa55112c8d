// The main window's side of the tool windows: creating them at start-up, the per-slot "CFT" and
// "?" buttons, the About box of the Help menu, the barcode prompts of discovery and START, the watermark
// that follows the window and the God Mode layout at start.
#include <QPushButton>

#include "qxlib/base/instance.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/trace.h"
#include "station/core/run/run_engine.h"
#include "station/core/run/run_state.h"
#include "station/core/tools/service_commands.h"
#include "station/forms/tools/about.h"
#include "station/forms/tools/access_nand.h"
#include "station/forms/tools/barcode_input_box.h"
#include "station/forms/main_window/check_flash_tool.h"
#include "station/forms/tools/device_info.h"
#include "station/forms/tools/error_log.h"
#include "station/forms/main_window/flash_detect_info.h"
#include "station/forms/tools/lun_select.h"
#include "station/forms/main_window/main_form.h"
#include "station/forms/sorting/sort_main_form.h"
#include "station/forms/tools/tool_windows.h"
#include "station/forms/tools/watermark.h"
#include "ui/dialogs.h"

namespace {

// The device number 1-16 at the end of a slot control's name ("CFTButton12" -> 12), 0 when none.
int DeviceNumberOf(const QObject* sender, const char* prefix) {
  if (sender == nullptr) return 0;
  const QString name = sender->objectName();
  if (!name.startsWith(prefix)) return 0;
  bool ok = false;
  const int number = name.mid(static_cast<int>(qstrlen(prefix))).toInt(&ok);
  return ok && number >= 1 && number <= kSlotCount ? number : 0;
}

}  // namespace

// The windows beside the main one, in the order of the program's start-up: flash detection
// result, barcode input, LUN selection, device information, sorting result, NAND access,
// watermark, check-flash tool, error log, AutoMP station, about box.
void TMainForm::BuildToolWindows() {
  tool_windows_ = std::make_unique<StationToolWindows>();
  StationToolWindows& w = *tool_windows_;
  // Windows of their own, not children of this one: their controls share names with the
  // settings pages ("SerialNumberLabeledEdit"), which the pages find by name. The watermark (one
  // label) is this window's tool window, so that it stays with it.
  w.FlashDetectInfoForm = new TFlashDetectInfoForm(this);
  w.BarcodeInputBoxForm = new TBarcodeInputBoxForm;
  w.LunSelectForm = new TLunSelectForm;
  w.DeviceInfoForm = new TDeviceInfoForm;
  // A window of its own, not a child: the main window's pages look at their own controls only.
  sort_main_form_ = new TSortMainForm(nullptr);
  connect(this, &QObject::destroyed, [form = sort_main_form_] { delete form; });
  w.AccessNandForm = new TAccessNandForm;
  w.WatermarkForm = new TWatermarkForm(sIniFile, frameGeometry().topLeft(), this);
  // A window without a watermark shows nothing; without a compositor its translucent background
  // would paint a dark box over the pages.
  if (w.WatermarkForm->m_bEnWatermark != 0) w.WatermarkForm->show();
  w.CheckFlashToolForm = new TCheckFlashToolForm(this);
  // The tool windows talk to drives off the window's thread, as service commands do, and hold
  // their drive for each action as a service command holds its drives (the sorting window's
  // scans hold theirs).
  const auto drive_work = [this](const std::function<void()>& work) { RunOffWindow(StationRunHost(), work); };
  const auto held_work = [this](const int* port) {
    return [this, port](const std::function<void()>& work) {
      RunOffWindow(StationRunHost(), [&] {
        const station::HeldDrives held({static_cast<BYTE>(*port)});
        work();
      });
    };
  };
  w.CheckFlashToolForm->RunDriveWork = held_work(&w.CheckFlashToolForm->m_nPort);
  w.DeviceInfoForm->RunDriveWork = held_work(&w.DeviceInfoForm->m_nPort);
  sort_main_form_->RunDriveWork = drive_work;
  w.ErrorLogForm = new TErrorLogForm;
  BuildAutoMP();
  w.AboutForm = new TAboutForm(this);

  connect(this, &TMainForm::WMMoving, this, [this](QPoint top_left) {
    if (tool_windows_ && AP_INIState.WatermarkLocation == 0) tool_windows_->WatermarkForm->FollowMainWindow(top_left);
  });
  for (int s = 0; s < kSlotCount; ++s) {
    connect(CFTButton[s], &QPushButton::clicked, this, [this, s] { CFTButtonClick(CFTButton[s]); });
    connect(DeviceInfoBitBtn[s], &QPushButton::clicked, this, [this, s] { DeviceInfoBitBtnClick(DeviceInfoBitBtn[s]); });
  }
  ShowAboutBox = [this] { qxui::ShowModal(tool_windows_->AboutForm); };
  Hooks().ShowBarcodeBox = [this](int port, int device) { ShowBarcodeBox(port, device); };
  ApplyGodModeLayout(this, false);
}

void TMainForm::DestroyToolWindows() {
  Hooks().ShowBarcodeBox = nullptr;
  ShowAboutBox = nullptr;
  if (!tool_windows_) return;
  StationToolWindows& w = *tool_windows_;
  delete w.AboutForm;
  delete w.ErrorLogForm;
  delete w.CheckFlashToolForm;
  delete w.AccessNandForm;
  delete w.DeviceInfoForm;
  delete w.LunSelectForm;
  delete w.BarcodeInputBoxForm;
  delete w.FlashDetectInfoForm;
  tool_windows_.reset();
}

void TMainForm::CFTButtonClick(QObject* sender) {
  const int device = DeviceNumberOf(sender, "CFTButton");
  if (device == 0) return;
  const WORD port = g_DeviceToPortMap[device - 1];
  DebugPrint("######### - CFTButtonClick %d\n", device);
  DebugPrint("######### - bInstance is %d\n", port);
  if (port >= kPortCount) return;  // a slot without a drive
  // The tool window talks to the drive: never to one a run or a scan is using.
  const auto hold = EnterOrRefuse(station::Activity::kServiceCommand);
  if (!hold) return;
  TCheckFlashToolForm* form = tool_windows_->CheckFlashToolForm;
  form->m_nPort = port;
  form->m_ucMPChannel = AP_INIState.MPChannel;
  form->m_ucMPBank = AP_INIState.MPBank;
  for (int i = 0; i < 8; ++i) form->m_ucChSet[i] = AP_INIState.MPFwChannelSet[i];
  for (int i = 0; i < 4; ++i) form->m_ucBankSet[i] = AP_INIState.MPFwBankSet[i];
  qxui::ShowModal(form);
}

void TMainForm::DeviceInfoBitBtnClick(QObject* sender) {
  const int device = DeviceNumberOf(sender, "DeviceInfoBitBtn");
  if (device == 0) return;
  DebugPrint("######### - DeviceInfoBitBtnClick %d\n", device);
  const WORD port = g_DeviceToPortMap[device - 1];
  if (port >= kPortCount) return;  // a slot without a drive
  // The error log of a failed drive reads only what its ended worker left: it opens whatever
  // the station does. A worker still winding down (marked, inside a command) is waited for.
  if (PortDevInfo[port].iStatus == -1 && !g_SlotRun[device - 1].worker_alive.load()) {
    tool_windows_->ErrorLogForm->m_nPort = port;
    tool_windows_->ErrorLogForm->m_nDeviceNum = device;
    qxui::ShowModal(tool_windows_->ErrorLogForm);
    return;
  }
  // The device-information window talks to the drive.
  const auto hold = EnterOrRefuse(station::Activity::kServiceCommand);
  if (!hold) return;
  if (PortDevInfo[port].iStatus == -1) {
    tool_windows_->ErrorLogForm->m_nPort = port;
    tool_windows_->ErrorLogForm->m_nDeviceNum = device;
    qxui::ShowModal(tool_windows_->ErrorLogForm);
  } else {
    tool_windows_->DeviceInfoForm->m_nPort = port;
    tool_windows_->DeviceInfoForm->m_nDeviceNum = device;
    qxui::ShowModal(tool_windows_->DeviceInfoForm);
  }
}

void TMainForm::ShowBarcodeBox(int port, int device) {
  // Asked by discovery or by START's checks, under their hold; asked on its own, the box holds
  // the station while it is shown; asked under anything else, it waits for the next discovery.
  station::StationState::Hold hold;
  const station::Activity now = station_state_.Current();
  if (now != station::Activity::kDiscovering && now != station::Activity::kRunning) {
    hold = station_state_.TryEnter(station::Activity::kServiceCommand);
    if (!hold) {
      DebugPrint("######### - Barcode box refused: the station is %s\n", station::ActivityName(station_state_.Outer()));
      return;
    }
  }
  TBarcodeInputBoxForm* box = tool_windows_->BarcodeInputBoxForm;
  box->m_nPort = port;
  box->m_nDeviceNum = device;
  qxui::ShowModal(box);
}
