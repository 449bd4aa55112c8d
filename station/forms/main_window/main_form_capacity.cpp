// The IDEMA group of the Device Setting page: "Set" (also Enter in the capacity edit) and
// "Restore". The pages are copied into the records first; the calculation itself lives in
// station/core/settings/capacity_calc; the handlers show its texts and its first failure.
#include <QLineEdit>
#include <string>

#include "qxlib/base/settings_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/config/image_files.h"
#include "station/core/settings/capacity_calc.h"
#include "station/forms/main_window/main_form.h"
#include "station/forms/vcl_widgets.h"
#include "ui/dialogs.h"
#include "ui_main_form.h"

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toLocal8Bit().toStdString(); }

}  // namespace

void TMainForm::ShowCapacityTexts(const station::CapacityState& state) {
  // Only the texts the calculation reached are shown; the others keep what they showed.
  const std::pair<const std::string*, TLabeledEdit*> texts[] = {
      {&state.CapacityText, ui->IDEMACapacityLabeledEdit},
      {&state.Capacity1024Text, ui->Capacity1024LabeledEdit},
      {&state.Capacity1000Text, ui->Capacity1000LabeledEdit},
      {&state.ReservedRatioText, ui->ReservedRatioLabeledEdit},
      {&state.DefectRatioText, ui->DefectRatioLabeledEdit},
  };
  for (const auto& [text, edit] : texts)
    if (!text->empty()) edit->setText(Q(*text));
}

void TMainForm::CalcIDEMAtoRatioButtonClick(QObject* sender) {
  DebugPrint("######### - CalcIDEMAtoRatioButtonClick\n");
  DebugPrint("FlashBINType = %.4s \n", AP_INIState.FlashUniName.c_str());
  if (!UpdateUI2Struct()) return;
  // Called from another handler: the stored capacity is computed again.
  if (sender != ui->CalcIDEMAtoRatioButton && sender != ui->IDEMACapacityLabeledEdit)
    ui->IDEMACapacityLabeledEdit->setText(QString::number(AP_INIState.fIDEMACapacity));

  station::CapacityState state = station::CapacityStateFromRecords();
  const std::string failure =
      station::CapacitySet(station::CapacityInputFromRecords(S(ui->ParaIniFileLabeledEdit->text())),
                           S(ui->IDEMACapacityLabeledEdit->text()), state);
  // Values computed before a failure stay, as they are shown.
  station::ApplyCapacityState(state);
  ShowCapacityTexts(state);
  if (!failure.empty()) {
    qxui::MessageBox(this, failure, "");
    return;
  }
  UpdateStruct2UI();
}

void TMainForm::RestoreDefaultRatioButtonClick(QObject* sender) {
  DebugPrint("######### - RestoreDefaultRatioButtonClick\n");
  if (!UpdateUI2Struct()) return;
  station::CapacityState state = station::CapacityStateFromRecords();
  const std::string failure =
      station::CapacityRestore(station::CapacityInputFromRecords(S(ui->ParaIniFileLabeledEdit->text())), state);
  station::ApplyCapacityState(state);
  ShowCapacityTexts(state);
  if (!failure.empty()) {
    qxui::MessageBox(this, failure, "");
    return;
  }
  UpdateStruct2UI();
  CalcIDEMAtoRatioButtonClick(sender);
  qx::ImageCheckReport report;
  qx::CheckFWBin(0, report);  // a missing file is not reported here
}

void TMainForm::IDEMACapacityLabeledEditKeyPress(QObject*, int key) {
  if (key == 13) CalcIDEMAtoRatioButtonClick(ui->IDEMACapacityLabeledEdit);
}
