// The error log window: why one drive failed its run, in plain lines built from its error code,
// the failing sub-step and the response the failing step left behind.
#pragma once

#include <QDialog>

class QPlainTextEdit;

class TErrorLogForm : public QDialog {
  Q_OBJECT

 public:
  explicit TErrorLogForm(QWidget* parent = nullptr);

  void FormShow();

  int m_nPort = 0;
  int m_nDeviceNum = 0;
  QPlainTextEdit* ErrLogMemo;

 protected:
  void showEvent(QShowEvent* event) override;
};
