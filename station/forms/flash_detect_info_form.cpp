/*
 * Lists what the last auto detection found and carries the operator's pick to the main form.
 * FormShow reads the DetectCandidate arrays and the flash list, so both have to be filled before
 * it runs. A click passes on the vendor alone, while FormClose passes on the vendor and the type
 * index. The arrays are shared with other code and are not changed here.
 */
#include "station/forms/flash_detect_info_form.h"

#include <QComboBox>
#include <QListWidget>
#include <QPushButton>

#include "qxlib/base/settings_records.h"
#include "qxlib/config/flash_list.h"
#include "station/core/auto_detect.h"
#include "station/core/station_settings.h"
#include "station/forms/main_form.h"
#include "station/forms/vcl_widgets.h"
#include "ui/dialogs.h"
#include "ui_main_form.h"

// The type is the position in the table, so the order of the names must stay: 7 gives "Toggle
// 1.0", 10 gives "ONFI 4.0" and 11 gives "". The texts are static, so the pointer stays valid.
const char* FlashInterfaceTypeName(int type) {
  static const char* const kNames[] = {"Legacy",
                                       "Toggle 2.0",
                                       "ONFI 2.X",
                                       "Legacy to Toggle 1.0",
                                       "Legacy (Dual)",
                                       "Legacy to Toggle 1.0 (Dual)",
                                       "Toggle 2.0 (Dual)",
                                       "Toggle 1.0",
                                       "ONFI 3.0",
                                       "Legacy to Toggle 2.0",
                                       "ONFI 4.0"};
  return type >= 0 && type < static_cast<int>(std::size(kNames)) ? kNames[type] : "";
}

namespace {

// The flash list record of candidate `n`: its vendor's first record plus its type index.
const FlashListEntry* CandidateRecord(int n) {
  // Null stands for an index outside its table; each index is checked before it is used. A vendor
  // whose records begin at 40 and a type index of 3 give record 43.
  if (n < 0 || n >= DetectCandidateCount) return nullptr;
  const int vendor = DetectCandidateVendor[n];
  if (vendor < 0 || vendor >= kMaxFlashVendors) return nullptr;
  const int record = VendorBounds[vendor] + DetectCandidateType[n];
  return record >= 0 && record < kMaxFlashEntries ? &FlashList[record] : nullptr;
}

}  // namespace

TFlashDetectInfoForm::TFlashDetectInfoForm(TMainForm& main_form, QWidget* parent)
    : QDialog(parent), main_form_(main_form) {
  setObjectName("FlashDetectInfoForm");
  setWindowTitle("Flash Auto Detect Result");
  setFixedSize(504, 292);
  QFont font("Arial");
  font.setPixelSize(11);
  setFont(font);

  VendorLabeledEdit = new TLabeledEdit(this);
  VendorLabeledEdit->setObjectName("VendorLabeledEdit");
  VendorLabeledEdit->setCaption("Vendor");
  VendorLabeledEdit->setReadOnly(true);
  VendorLabeledEdit->setGeometry(10, 6, 200, 40);
  ChannelBankLabeledEdit = new TLabeledEdit(this);
  ChannelBankLabeledEdit->setObjectName("ChannelBankLabeledEdit");
  ChannelBankLabeledEdit->setCaption("Channel / Bank");
  ChannelBankLabeledEdit->setReadOnly(true);
  ChannelBankLabeledEdit->setGeometry(230, 6, 120, 40);
  FlashTypeListBox = new QListWidget(this);
  FlashTypeListBox->setObjectName("FlashTypeListBox");
  FlashTypeListBox->setGeometry(10, 54, 484, 190);
  CloseButton = new QPushButton("Close", this);
  CloseButton->setObjectName("CloseButton");
  CloseButton->setGeometry(414, 254, 80, 28);

  // itemClicked comes from the mouse, not from setCurrentRow, so filling the list in FormShow
  // leaves the main form's vendor alone.
  connect(FlashTypeListBox, &QListWidget::itemClicked, this, [this] { FlashTypeListBoxClick(); });
  connect(CloseButton, &QPushButton::clicked, this, [this] { CloseButtonClick(); });
}

void TFlashDetectInfoForm::FormShow() {
  const int vendor = main_form_.ui->FlashVendorComboBox->currentIndex();
  // The combo box gives -1 when nothing is chosen, and the vendor edit is then empty.
  VendorLabeledEdit->setText(vendor >= 0 && vendor < kMaxFlashVendors ? QString::fromStdString(FlashVendorName[vendor].str())
                                                                      : QString());
  ChannelBankLabeledEdit->setText(QString("%1 / %2").arg(AP_INIState.Channel).arg(AP_INIState.Bank));
  FlashTypeListBox->clear();
  for (int n = 0; n < DetectCandidateCount; ++n) {
    const FlashListEntry* entry = CandidateRecord(n);
    if (entry == nullptr) continue;
    FlashTypeListBox->addItem(QString("%1  /  %2 (%3) (%4 Plane)")
                                  .arg(QString::fromStdString(entry->FlashUniName.str()),
                                       QString::fromStdString(entry->sFlashFullName.str()),
                                       FlashInterfaceTypeName(entry->ucInterfaceType))
                                  .arg(entry->ucPlanes));
  }
  // This row counts as the choice if the window closes without a click.
  if (FlashTypeListBox->count() > 0) FlashTypeListBox->setCurrentRow(0);
}

void TFlashDetectInfoForm::FlashTypeListBoxClick() {
  const int line = FlashTypeListBox->currentRow();
  if (line < 0 || line >= DetectCandidateCount) return;
  const int vendor = DetectCandidateVendor[line];
  // The type index is left to FormClose.
  main_form_.ui->FlashVendorComboBox->setCurrentIndex(vendor);
  VendorLabeledEdit->setText(QString::fromStdString(FlashVendorName[vendor].str()));
}

void TFlashDetectInfoForm::FormClose() {
  // Without candidates there is nothing to choose, so the main form keeps its flash and no message
  // appears.
  if (DetectCandidateCount == 0) return;
  const int line = FlashTypeListBox->currentRow();
  // A row can be current without being selected, so both are checked.
  if (line < 0 || line >= DetectCandidateCount || FlashTypeListBox->selectedItems().isEmpty()) {
    qxui::MessageBox(this, "Please choose one flash type", "");
    return;
  }
  main_form_.ui->FlashVendorComboBox->setCurrentIndex(DetectCandidateVendor[line]);
  station::g_FlashTypeIndex = DetectCandidateType[line];
  // Both calls come after the vendor and the type index are set, so they find the new choice in
  // place.
  main_form_.UpdateFlashList(nullptr);
  main_form_.FlashInfoChange(main_form_.ui->FlashVendorComboBox);
}

void TFlashDetectInfoForm::CloseButtonClick() { close(); }
