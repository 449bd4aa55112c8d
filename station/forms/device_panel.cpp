#include "station/forms/device_panel.h"

#include <QApplication>
#include <QPalette>
#include <algorithm>

QColor VclColor(std::uint32_t color) {
  const QPalette palette = QApplication::palette();
  switch (color) {
    case clBtnFace:
      return palette.color(QPalette::Active, QPalette::Button);
    case clWindow:
      return palette.color(QPalette::Active, QPalette::Base);
    case clScrollBar:
      return palette.color(QPalette::Active, QPalette::Midlight);
    case clMenuHighlight:
      return palette.color(QPalette::Active, QPalette::Highlight);
    default:
      return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
  }
}

void SetBackground(QWidget* widget, std::uint32_t color) {
  const QVariant current = widget->property("vclColor");
  if (current.isValid() && current.toULongLong() == color) return;  // repainting the same colour costs a relayout
  const QColor qt = VclColor(color);
  QPalette palette = widget->palette();
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::Window, qt);
    palette.setColor(group, QPalette::Base, qt);
  }
  widget->setPalette(palette);
  widget->setAutoFillBackground(true);
  widget->setProperty("vclColor", static_cast<qulonglong>(color));
}

std::uint32_t BackgroundOf(const QWidget* widget) {
  const QVariant value = widget->property("vclColor");
  return value.isValid() ? static_cast<std::uint32_t>(value.toULongLong()) : clBtnFace;
}

TDevicePanel::TDevicePanel(int slot, QWidget* parent) : QFrame(parent), slot_(slot) {
  setFrameShape(QFrame::StyledPanel);
  setFrameShadow(QFrame::Raised);
}

void TDevicePanel::mouseDoubleClickEvent(QMouseEvent* event) {
  QFrame::mouseDoubleClickEvent(event);
  emit DoubleClicked(slot_);
}

TCGauge::TCGauge(QWidget* parent) : QProgressBar(parent) {
  setRange(0, 100);
  setValue(0);
  setTextVisible(true);
}

void TCGauge::SetProgress(int percent) { setValue(std::clamp(percent, 0, 100)); }
