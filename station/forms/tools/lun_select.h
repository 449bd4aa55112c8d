// The LUN selection window: one panel per channel and CE of the die map, with a check box per
// LUN. It shows gLunStatus and writes the ticks back into it when it closes.
#pragma once

#include <QDialog>

#include "qxlib/base/settings_records.h"

class QCheckBox;
class QLabel;
class QWidget;

class TLunSelectForm : public QDialog {
  Q_OBJECT

 public:
  explicit TLunSelectForm(QWidget* parent = nullptr);

  void FormShow();
  void FormClose();

  QWidget* Panel[kMaxChannels][kMaxCEs] = {};
  QLabel* Label[kMaxChannels][kMaxCEs] = {};
  QCheckBox* CheckBox[kMaxChannels][kMaxCEs][kMaxLuns] = {};

  // Ends the window; every way of closing stores the boxes first.
  void done(int result) override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bool closing_ = false;
};
