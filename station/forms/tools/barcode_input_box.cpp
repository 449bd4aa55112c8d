/*
 * Asks for one barcode and hands it, with the mode and port, to StoreBarcode. The caller sets the
 * port and device number before showing the window, since each show rebuilds the caption, labels
 * and length limit from them and from g_BarcodeBoxMode. The OK button and the Enter key both end
 * in OKButtonClick, which stores the text first and then accepts the dialog.
 */
#include "station/forms/tools/barcode_input_box.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "qxlib/base/settings_records.h"
#include "station/core/run/discovery.h"
#include "station/core/tools/tool_windows.h"
#include "station/forms/tool_window_base.h"
#include "station/forms/vcl_widgets.h"

TBarcodeInputBoxForm::TBarcodeInputBoxForm(QWidget* parent) : QDialog(parent) {
  setObjectName("BarcodeInputBoxForm");
  setWindowTitle("Barcode Input Box");
  setFont(VclFont("Arial", -11));
  setFixedSize(394, 222);

  DeviceLabel = new QLabel("DeviceLabel", this);
  DeviceLabel->setObjectName("DeviceLabel");
  DeviceLabel->setFont(VclFont("Arial", -16, true));
  DeviceLabel->move(32, 16);
  DeviceLabel->resize(300, 22);

  BarcodeInputBoxLabeledEdit1 = new TLabeledEdit(this);
  BarcodeInputBoxLabeledEdit1->setObjectName("BarcodeInputBoxLabeledEdit1");
  BarcodeInputBoxLabeledEdit1->setFont(VclFont("Arial", -13));
  // The label stands above the edit, whose top is at 64.
  BarcodeInputBoxLabeledEdit1->setGeometry(32, 64 - 18, 240, 24 + 18);
  // Key presses go to the inner line edit that has the focus, not to the dialog, so the filter has
  // to sit on that edit.
  BarcodeInputBoxLabeledEdit1->edit()->installEventFilter(this);

  SN_LengthLabel = new QLabel("SN Length(12)", this);
  SN_LengthLabel->setObjectName("SN_LengthLabel");
  SN_LengthLabel->setFont(VclFont("Arial", -13));
  SN_LengthLabel->move(32, 94);
  SN_LengthLabel->resize(200, 18);
  SN_LengthLabel->hide();

  OKButton = new QPushButton("OK", this);
  OKButton->setObjectName("OKButton");
  OKButton->setGeometry(162, 160, 75, 25);
  // Push buttons in a dialog are auto-default, which would let Enter press this one as well. Enter
  // is handled by the event filter alone.
  OKButton->setAutoDefault(false);
  connect(OKButton, &QPushButton::clicked, this, [this] { OKButtonClick(); });
  CentreOnScreen(this);
}

void TBarcodeInputBoxForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormShow();
}

void TBarcodeInputBoxForm::FormShow() {
  // Clearing comes before setMaxLength because that call never sets the edit's limit below the
  // length of the text present. With 20 old characters left in, a limit of 12 would still leave
  // room for 20.
  BarcodeInputBoxLabeledEdit1->setText("");
  BarcodeInputBoxLabeledEdit1->edit()->setFocus();
  if (m_nDeviceNum == 255) {
    DeviceLabel->hide();
  } else {
    DeviceLabel->setText(QString("Device %1").arg(m_nDeviceNum));
    DeviceLabel->show();
  }
  if (g_BarcodeBoxMode == kBarcodeSerialNumber) {
    setWindowTitle(QString("Please input the SN(Port%1)").arg(m_nPort));
    m_nSNLength = AP_INIState.SNLength;
    SN_LengthLabel->setText(QString("SN Length(%1)").arg(m_nSNLength));
    SN_LengthLabel->show();
    BarcodeInputBoxLabeledEdit1->setCaption("Serial Number");
    // An SNLength the settings page never offers (0, or more than the serial field holds)
    // limits the edit to the 39 characters every copy keeps.
    BarcodeInputBoxLabeledEdit1->setMaxLength(station::BarcodeLengthLimit(kBarcodeSerialNumber, m_nSNLength));
  } else if (g_BarcodeBoxMode == kBarcodePsid) {
    // The same window serves both modes, so the length line left by an earlier serial number show
    // has to be hidden again.
    SN_LengthLabel->hide();
    setWindowTitle(QString("Please Input the PSID(Port%1)").arg(m_nPort));
    BarcodeInputBoxLabeledEdit1->setCaption("PSID");
    BarcodeInputBoxLabeledEdit1->setMaxLength(station::BarcodeLengthLimit(kBarcodePsid, 0));
  }
}

void TBarcodeInputBoxForm::OKButtonClick() {
  station::StoreBarcode(g_BarcodeBoxMode, m_nPort, BarcodeInputBoxLabeledEdit1->text().toLocal8Bit().toStdString());
  accept();
}

void TBarcodeInputBoxForm::BarcodeInputBoxLabeledEdit1KeyPress(char& key) {
  if (key == 13) OKButtonClick();
}

bool TBarcodeInputBoxForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == BarcodeInputBoxLabeledEdit1->edit() && event->type() == QEvent::KeyPress) {
    const auto* key_event = static_cast<QKeyEvent*>(event);
    if (key_event->key() == Qt::Key_Return || key_event->key() == Qt::Key_Enter) {
      char key = 13;
      BarcodeInputBoxLabeledEdit1KeyPress(key);
      // Returning true consumes the key, so neither the edit nor the dialog acts on it and one
      // Enter stores the entry once.
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}
