// The flash detection result window: the flash types that matched the IDs read by Auto Detect.
// A click on a line selects that type's vendor in the main window; closing applies the chosen
// type to the main window's flash choice.
#pragma once

#include <QDialog>

class QListWidget;
class QPushButton;
class TLabeledEdit;
class TMainForm;

class TFlashDetectInfoForm : public QDialog {
  Q_OBJECT

 public:
  explicit TFlashDetectInfoForm(TMainForm* main_form, QWidget* parent = nullptr);

  void FormShow();
  void FlashTypeListBoxClick();
  void FormClose();
  void CloseButtonClick();

  TLabeledEdit* VendorLabeledEdit;
  TLabeledEdit* ChannelBankLabeledEdit;
  QListWidget* FlashTypeListBox;
  QPushButton* CloseButton;

  // Ends the window; every way of closing runs FormClose first.
  void done(int result) override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  TMainForm* main_form_;
  bool closing_ = false;
};
