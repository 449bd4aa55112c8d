/*
 * Shows the detection candidates and hands the operator's pick to the main window. FormShow fills
 * the list on showing, and a row number there doubles as the index into DetectCandidateVendor and
 * DetectCandidateType. A click only moves the vendor choice; the flash type is applied in
 * FormClose, which done runs before the dialog ends. The main window is reached through its vendor
 * combo box, looked up by object name, and through its two flash update methods.
 */
#include "station/forms/main_window/flash_detect_info.h"

#include <QComboBox>
#include <QListWidget>
#include <QPushButton>

#include "qxlib/base/settings_records.h"
#include "qxlib/config/flash_list.h"
#include "station/core/settings/detect_candidates.h"
#include "station/core/settings/station_settings.h"
#include "station/core/tools/tool_windows.h"
#include "station/forms/main_window/main_form.h"
#include "station/forms/tool_window_base.h"
#include "station/forms/vcl_widgets.h"
#include "ui/dialogs.h"

namespace {

QComboBox* VendorCombo(TMainForm* main_form) {
  return main_form != nullptr ? main_form->findChild<QComboBox*>("FlashVendorComboBox") : nullptr;
}

QString VendorName(int vendor) {
  // An index outside 0 to kMaxFlashVendors - 1, such as the -1 of a combo box with no choice,
  // gives an empty text instead of reading past the table.
  return vendor >= 0 && vendor < kMaxFlashVendors ? QString::fromLocal8Bit(FlashVendorName[vendor].c_str()) : QString();
}

// The selected line, or -1 when none is.
int SelectedLine(const QListWidget* list) {
  const QListWidgetItem* item = list->currentItem();
  // An item can be current without being selected, so both are checked.
  return item != nullptr && item->isSelected() ? list->row(item) : -1;
}

}  // namespace

TFlashDetectInfoForm::TFlashDetectInfoForm(TMainForm* main_form, QWidget* parent)
    : QDialog(parent), main_form_(main_form) {
  setObjectName("FlashDetectInfoForm");
  setWindowTitle("Flash Auto Detect Result");
  setFont(VclFont("Arial", -11));
  setFixedSize(504, 292);

  VendorLabeledEdit = new TLabeledEdit(this);
  VendorLabeledEdit->setObjectName("VendorLabeledEdit");
  VendorLabeledEdit->setCaption("Vendor");
  VendorLabeledEdit->setReadOnly(true);
  PutLabelOnLeft(VendorLabeledEdit);
  VendorLabeledEdit->setGeometry(16, 16, 220, 22);

  ChannelBankLabeledEdit = new TLabeledEdit(this);
  ChannelBankLabeledEdit->setObjectName("ChannelBankLabeledEdit");
  ChannelBankLabeledEdit->setCaption("Channel / Bank");
  ChannelBankLabeledEdit->setReadOnly(true);
  PutLabelOnLeft(ChannelBankLabeledEdit);
  ChannelBankLabeledEdit->setGeometry(260, 16, 228, 22);

  FlashTypeListBox = new QListWidget(this);
  FlashTypeListBox->setObjectName("FlashTypeListBox");
  FlashTypeListBox->setGeometry(16, 50, 472, 190);

  CloseButton = new QPushButton("Close", this);
  CloseButton->setObjectName("CloseButton");
  CloseButton->setGeometry(214, 252, 75, 25);

  // Moving through the list by keyboard raises no itemClicked; FormClose therefore sets the vendor
  // again itself.
  connect(FlashTypeListBox, &QListWidget::itemClicked, this, [this] { FlashTypeListBoxClick(); });
  connect(CloseButton, &QPushButton::clicked, this, [this] { CloseButtonClick(); });
  CentreOnScreen(this);
}

void TFlashDetectInfoForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormShow();
}

void TFlashDetectInfoForm::FormShow() {
  QComboBox* vendors = VendorCombo(main_form_);
  VendorLabeledEdit->setText(VendorName(vendors != nullptr ? vendors->currentIndex() : -1));
  ChannelBankLabeledEdit->setText(QString("%1 / %2").arg(AP_INIState.Channel).arg(AP_INIState.Bank));
  FlashTypeListBox->clear();
  for (const std::string& line : station::DetectCandidateLines()) FlashTypeListBox->addItem(QString::fromLocal8Bit(line.c_str()));
  // Preselects the first candidate, so closing without a click applies it.
  if (FlashTypeListBox->count() > 0) FlashTypeListBox->setCurrentRow(0);
}

void TFlashDetectInfoForm::FlashTypeListBoxClick() {
  const int line = SelectedLine(FlashTypeListBox);
  if (line < 0 || line >= DetectCandidateCount || line >= kMaxDetectCandidates) return;
  const int vendor = DetectCandidateVendor[line];
  if (QComboBox* vendors = VendorCombo(main_form_)) vendors->setCurrentIndex(vendor);
  VendorLabeledEdit->setText(VendorName(vendor));
}

void TFlashDetectInfoForm::FormClose() {
  if (DetectCandidateCount <= 0) return;
  const int line = SelectedLine(FlashTypeListBox);
  if (line < 0 || line >= DetectCandidateCount || line >= kMaxDetectCandidates) {
    qxui::MessageBox(this, "Please choose one flash type", "");
    return;
  }
  QComboBox* vendors = VendorCombo(main_form_);
  if (vendors != nullptr) vendors->setCurrentIndex(DetectCandidateVendor[line]);
  // Position within the vendor's own list, not a record number: 3 picks the fourth item. It must
  // be set before UpdateFlashList, which reads it.
  station::g_FlashTypeIndex = DetectCandidateType[line];
  if (main_form_ != nullptr) {
    // Setting the combo box by code does not raise activated, so the refresh is called by hand.
    // The null sender makes the refilled list take g_FlashTypeIndex instead of item 0.
    main_form_->UpdateFlashList(nullptr);
    // Comes last because it copies the pages, with both choices now in place, into the records.
    // Passing the vendor combo box also resets the timing profile to its first item.
    main_form_->FlashInfoChange(vendors);
  }
}

void TFlashDetectInfoForm::CloseButtonClick() { close(); }

void TFlashDetectInfoForm::done(int result) {
  // FormClose can open message boxes that run their own event loop; a done call arriving meanwhile
  // must not start it again.
  if (!closing_) {
    closing_ = true;
    FormClose();
    closing_ = false;
  }
  QDialog::done(result);
}
