// The flash detection result window: the candidates of the last auto detection, one line each;
// the operator picks one and closing the window applies it to the main window's flash choice.
#pragma once

#include <QDialog>

class QListWidget;
class QPushButton;
class TLabeledEdit;
class TMainForm;

class TFlashDetectInfoForm : public QDialog {
  Q_OBJECT

 public:
  explicit TFlashDetectInfoForm(TMainForm& main_form, QWidget* parent = nullptr);

  // Fills the vendor, channel / bank and candidate lines; the first line is selected.
  void FormShow();
  // A line clicked: its candidate's vendor becomes the main window's vendor.
  void FlashTypeListBoxClick();
  // Applies the chosen candidate (or says that none was chosen). Runs whenever the window closes.
  void FormClose();
  void CloseButtonClick();

  TLabeledEdit* VendorLabeledEdit = nullptr;
  TLabeledEdit* ChannelBankLabeledEdit = nullptr;
  QListWidget* FlashTypeListBox = nullptr;
  QPushButton* CloseButton = nullptr;

 private:
  TMainForm& main_form_;
};

// The text of a flash list record's interface type ("ONFI 4.0"); "" for an unknown type.
const char* FlashInterfaceTypeName(int type);
