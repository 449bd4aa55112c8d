// The barcode input box: asks for one drive's serial number or PSID (g_BarcodeBoxMode 1 or 4),
// usually typed by a scanner that ends with Enter, and stores it for the drive's port.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;
class TLabeledEdit;

class TBarcodeInputBoxForm : public QDialog {
  Q_OBJECT

 public:
  explicit TBarcodeInputBoxForm(QWidget* parent = nullptr);

  void FormShow();
  void OKButtonClick();
  // Enter (character 13) stores the entry as OK does; every other key goes to the edit.
  void BarcodeInputBoxLabeledEdit1KeyPress(char& key);

  int m_nPort = 0;
  int m_nDeviceNum = 255;  // 255: no device slot
  int m_nSNLength = 0;

  QLabel* DeviceLabel;
  TLabeledEdit* BarcodeInputBoxLabeledEdit1;
  QLabel* SN_LengthLabel;
  QPushButton* OKButton;

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
};
