// The main window's side of the AutoMP station: the station window, created with the main
// window, opened from Tools > "Auto MP"; discovery reports each placed drive to it, a run reports
// each verdict, and an arrival while it waits for a link is its.
#include "qxlib/base/trace.h"
#include "qxlib/config/image_files.h"
#include "station/core/run/run_engine.h"
#include "station/forms/automp/auto_mp_form.h"
#include "station/forms/main_window/main_form.h"

void TMainForm::BuildAutoMP() {
  AutoMpMainWindow main_window;
  main_window.EnumUSBDevice = [this] { EnumUSBDevice(); };
  main_window.ExecuteButtonClick = [this](std::function<void(bool)> then) {
    return StartRun(station::Holder::kAutoMp, std::move(then));
  };
  // The station's START holds the main window's state for its whole cycle, STOP gives it back.
  // A hold asked for while the window is busy with work of its own (a service command, a scan) is
  // taken as soon as that work ends (OnStateChanged), so the window starts nothing under the
  // station's board work that follows it (STOP's reset waits for that work, then begins).
  main_window.Lock = [this](bool lock) {
    automp_hold_wanted_ = false;
    if (!lock) {
      automp_hold_.Release();
      return;
    }
    if (automp_hold_) return;
    LockUntilIdle();
    automp_hold_ = station_state_.TryEnter(station::Activity::kAutoMpCycle, station::Holder::kAutoMp);
    if (!automp_hold_) {
      automp_hold_wanted_ = true;
      DebugPrint("######### - Auto MP lock refused: the station is %s\n", station::ActivityName(station_state_.Outer()));
    }
  };
  main_window.Busy = [this] {
    return automp_hold_ ? !station_state_.CanEnter(station::Activity::kRunning, station::Holder::kAutoMp)
                        : !station_state_.Idle();
  };
  main_window.BusyMessage = [this] { return station::BusyMessage(station_state_.Outer()); };
  main_window.DrivesBusy = [this] {
    // A pass of the sorting status poll reads drives until it returns, also after a verdict gave
    // its hold back (the HM view's read of the judged drive's result pages).
    if (poll_depth_ > 0) return true;
    switch (station_state_.Current()) {
      case station::Activity::kDiscovering:
      case station::Activity::kRunning:
      case station::Activity::kScanning:
      case station::Activity::kServiceCommand:
        return true;
      case station::Activity::kPolling:
        return poll_depth_ > 0;  // a poll that waits between its reads has no command on a drive
      default:
        return false;
    }
  };
  main_window.StopStationWork = [this] {
    if (!automp_hold_) return;
    if (Running()) StopSpeedButtonClick(this);
    if (automp_discovering_) {
      automp_discovery_stopped_ = true;
      StopOffWindowWork();
    }
  };
  main_window.PrepareParameters = [this] {
    if (!UpdateUI2Struct()) return false;
    ChangeGlobalParameter();
    qx::CheckNandMemBin();
    return true;
  };
  main_window.SettingsFileKeptDamaged = [this] { return keep_loaded_file_; };
  // A window of its own, not a child: the main window's checks of its own edits must not see the
  // station's controls.
  auto_mp_form_ = new TAutoMPForm(nullptr, [this] { return WritableSettingsFile(); }, std::move(main_window));
  TAutoMPForm* station = auto_mp_form_;
  AutoMpWaitsForLink = [station] { return station->Station().WaitsForLink(); };
  AutoMpLinkArrived = [station] { station->Station().LinkArrived(); };
  Hooks().Refresh_Dev_MP_Sts = [station](BYTE port, int result) { station->Refresh_Dev_MP_Sts(port, result); };
  PrepareAutoMP = [station] { station->PrepareFromMenu(); };
  ReloadAutoMPSettings = [this, station] { station->Read_AutoMP_Setting_From_Ini(WritableSettingsFile()); };
  ShowAutoMP = [this, station] {
    station->move(frameGeometry().center() - station->rect().center());
    station->show();
    station->raise();
  };
}

void TMainForm::DestroyAutoMP() {
  Hooks().Refresh_Dev_MP_Sts = nullptr;
  PrepareAutoMP = nullptr;
  ReloadAutoMPSettings = nullptr;
  ShowAutoMP = nullptr;
  AutoMpWaitsForLink = nullptr;
  AutoMpLinkArrived = nullptr;
  // The station's threads use this window: they end before it goes.
  delete auto_mp_form_;
  auto_mp_form_ = nullptr;
}
