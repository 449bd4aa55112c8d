// The NAND access window: created with the others at start-up, never shown.
#pragma once

#include <QDialog>

class QTabWidget;
class TLabeledEdit;

class TAccessNandForm : public QDialog {
  Q_OBJECT

 public:
  explicit TAccessNandForm(QWidget* parent = nullptr);

  QTabWidget* PageControl1;
  QWidget* ReadTabSheet;
  TLabeledEdit* LabeledEdit1;
};
