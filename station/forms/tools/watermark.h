// The watermark: a borderless, see-through window with one line of large red text from the
// settings file, kept beside the main window (or at the screen's origin).
#pragma once

#include <QWidget>
#include <string>

#include "qxlib/base/settings_records.h"

class QLabel;

class TWatermarkForm : public QWidget {
  Q_OBJECT

 public:
  // Reads [Setting] EnWatermark, WatermarkString and WatermarkLocation of ini_path and places the
  // window beside main_top_left (location 0) or at the screen origin.
  TWatermarkForm(const std::string& ini_path, QPoint main_top_left, QWidget* parent = nullptr);

  void FormShow() {}
  // Puts the window 220 pixels right of the main window's left edge, at its top.
  void FollowMainWindow(QPoint main_top_left);

  BYTE m_bEnWatermark = 0;
  int m_nWatermarkLocation = 0;
  QLabel* WatermarkLabel;
};
