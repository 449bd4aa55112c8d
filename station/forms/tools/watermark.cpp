/*
 * Shows one line of text in a frameless window that lets clicks through and takes no focus. The
 * settings are read once, in the constructor, so a later change to the file has no effect on an
 * existing window. When disabled, only the label is hidden.
 */
#include "station/forms/tools/watermark.h"

#include <QLabel>

#include "station/core/tools/tool_windows.h"
#include "station/forms/tool_window_base.h"

TWatermarkForm::TWatermarkForm(const std::string& ini_path, QPoint main_top_left, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus) {
  setObjectName("WatermarkForm");
  setWindowTitle("WatermarkForm");
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFixedSize(570, 60);
  WatermarkLabel = new QLabel("Watermark Label", this);
  WatermarkLabel->setObjectName("WatermarkLabel");
  WatermarkLabel->setFont(VclFont("Arial", -27, true));
  WatermarkLabel->setStyleSheet("color: red; background: transparent;");
  WatermarkLabel->move(0, 0);

  const station::WatermarkSettings settings = station::ReadWatermarkSettings(ini_path);
  m_bEnWatermark = settings.enabled ? 1 : 0;
  WatermarkLabel->setVisible(m_bEnWatermark != 0);
  WatermarkLabel->setText(QString::fromLocal8Bit(settings.text.c_str()));
  // Follows setText because the label has to grow to the text just set.
  WatermarkLabel->adjustSize();
  m_nWatermarkLocation = settings.location;
  if (m_nWatermarkLocation == 0) {
    move(main_top_left.x() + 220, main_top_left.y());
  } else {
    move(0, 0);
  }
}

// Moves the window whatever m_nWatermarkLocation says. A main window at (100, 50) puts it at (320,
// 50).
void TWatermarkForm::FollowMainWindow(QPoint main_top_left) { move(main_top_left.x() + 220, main_top_left.y()); }
