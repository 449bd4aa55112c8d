// The main window follows the station's one state: busy disables the controls that could start
// something, idle enables them again. Entry points ask the state before they act.
#include <QAction>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include "qxlib/base/settings_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/base/usb_records.h"
#include "station/forms/main_window/main_form.h"
#include "ui/dialogs.h"
#include "ui_main_form.h"

namespace {

constexpr int kPageSysFw = 4;
constexpr int kPageSortFw = 5;

}  // namespace

station::StationState::Hold TMainForm::EnterOrRefuse(station::Activity activity, bool quiet) {
  station::StationState::Hold hold = station_state_.TryEnter(activity);
  if (hold) return hold;
  const station::Activity busy = station_state_.Outer();
  DebugPrint("######### - Refused (%s): the station is %s\n", station::ActivityName(activity),
             station::ActivityName(busy));
  if (!quiet) qxui::MessageBox(this, station::BusyMessage(busy), windowTitle().toStdString());
  return hold;
}

void TMainForm::OnStateChanged() {
  // Holds change on the AutoMP station's threads too: the controls change on the window's.
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this] { OnStateChanged(); }, Qt::QueuedConnection);
    return;
  }
  // The AutoMP station's hold, refused while the window was busy, is taken as the window's own
  // work ends; that change runs this again.
  if (automp_hold_wanted_ && station_state_.Idle()) {
    automp_hold_wanted_ = false;
    automp_hold_ = station_state_.TryEnter(station::Activity::kAutoMpCycle, station::Holder::kAutoMp);
    if (automp_hold_) return;
  }
  const bool idle = station_state_.Idle();
  const bool given_back = idle && !was_idle_;
  was_idle_ = idle;
  // Giving the window back enables START again, unless a device event came meanwhile: then the
  // discovery that follows decides.
  if (given_back && unlock_on_idle_) {
    unlock_on_idle_ = false;
    if (!event_while_busy_) start_ready_ = true;
  }
  ApplyState();
  // A poll that only waits for drives sorting on their own gives way to discovery, also when it
  // is left over from an AutoMP cycle whose hold ended.
  if (!idle && !PollOnlyWaits()) return;
  // Device events that came while busy: one discovery now that the station is idle.
  if (const auto delay = station_state_.TakeRememberedEvents()) {
    DebugPrint("######### - Device events while busy: discovery in %u ms\n", *delay);
    ArmScanTimer(*delay);
  }
}

void TMainForm::ApplyState() {
  if (ExecuteButton == nullptr) return;  // the station part is not built yet
  const bool enabled = station_state_.Idle();
  // Controls that other parts of the window add are looked up by name; one not there yet is
  // simply skipped.
  auto set = [&](const char* name, bool on) {
    if (QWidget* control = findChild<QWidget*>(name)) control->setEnabled(on);
  };
  if (AP_INIState.MPVersion == 0) {
    for (QAction* item : ui->MainMenu->actions()) item->setEnabled(enabled);
    QTabWidget* pages = ui->SettingPageControl;
    for (int page = 1; page < pages->count(); ++page) pages->widget(page)->setEnabled(enabled);
    if (enabled && pages->count() > kPageSortFw) {
      // The firmware page of the tool type not in use stays disabled.
      pages->widget(AP_INIState.ToolMode == 0 ? kPageSortFw : kPageSysFw)->setEnabled(false);
    }
    for (const char* name : {"FlashVendorComboBox", "FlashTypeComboBox", "StyleScrollBox", "BottomPanel", "AutoDetectButton"})
      set(name, enabled);
  } else {
    // Locked settings: the lock keeps the menus, the pages and Auto Detect; the panels and the
    // bottom panel (with the lock's own button) stay usable, also when the lock came while busy.
    for (const char* name : {"StyleScrollBox", "BottomPanel"}) set(name, true);
  }
  ExecuteButton->setEnabled(enabled && start_ready_);
  RefreshButton->setEnabled(enabled);
  SequenceSpeedButton->setEnabled(enabled);
  SavePortButton->setEnabled(enabled && g_EnCustomizePortMap != 0);
  ResetYieldButton->setEnabled(enabled);
  for (const char* name : {"ScanSortResult_btn", "Test1SpeedButton", "Test2SpeedButton", "ReadChipIDButton"})
    set(name, enabled);
}
