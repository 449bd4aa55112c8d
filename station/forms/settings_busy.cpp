// The main window's settings-busy state: operations that talk to drives or take a while make the
// window busy first and idle afterwards, so the operator cannot change the settings meanwhile.
#include <QAction>
#include <QMenuBar>
#include <QTabWidget>
#include <QWidget>

#include "qxlib/base/settings_records.h"
#include "station/forms/main_form.h"
#include "ui_main_form.h"

namespace {

constexpr int kPageSysFw = 4;
constexpr int kPageSortFw = 5;

}  // namespace

void TMainForm::MakeSettingsBusy() { SetSettingsControlsEnabled(false); }
void TMainForm::MakeSettingsIdle() { SetSettingsControlsEnabled(true); }

void TMainForm::SetSettingsControlsEnabled(bool enabled) {
  // Controls that other parts of the window add are looked up by name; one not there yet is
  // simply skipped.
  auto set = [&](const char* name) {
    if (QWidget* control = findChild<QWidget*>(name)) control->setEnabled(enabled);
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
      set(name);
  }
  for (const char* name : {"ExecuteButton", "RefreshButton"}) set(name);
}
