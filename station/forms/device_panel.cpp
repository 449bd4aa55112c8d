/*
 * Paints device slot widgets from 0x00BBGGRR colour numbers, keeps an edit's text whole by
 * shrinking its font, and reports double clicks by slot. SetBackground converts a number with
 * VclColor, paints with it and leaves it in the widget's "vclColor" property, where BackgroundOf
 * finds it again, so the widget itself carries the state.
 */
#include "station/forms/device_panel.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPalette>
#include <QStyle>
#include <QStyleOptionFrame>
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
      // The low byte is red and the third is blue: 0x000080FF gives red 255, green 128, blue 0.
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

// A widget that SetBackground has not painted has no such property and counts as clBtnFace.
std::uint32_t BackgroundOf(const QWidget* widget) {
  const QVariant value = widget->property("vclColor");
  return value.isValid() ? static_cast<std::uint32_t>(value.toULongLong()) : clBtnFace;
}

void KeepTextColourWhenDisabled(QWidget* widget) {
  // Copies the Active colours as they are at this moment. Window and Base are left out because
  // SetBackground sets them for the disabled state too.
  QPalette palette = widget->palette();
  for (QPalette::ColorRole role :
       {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::Highlight, QPalette::HighlightedText})
    palette.setColor(QPalette::Disabled, role, palette.color(QPalette::Active, role));
  widget->setPalette(palette);
}

namespace {

// Shrinks an edit's font while its text is wider than the room the edit gives it.
class TextFit : public QObject {
 public:
  // The edit is the parent, so this object is deleted with it; font_ keeps the full-size font each
  // fit starts from.
  explicit TextFit(QLineEdit* edit) : QObject(edit), edit_(edit), font_(edit->font()) {
    edit->installEventFilter(this);
    connect(edit, &QLineEdit::textChanged, this, [this] { Fit(); });
    Fit();
  }

  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize) Fit();
    return false;
  }

 private:
  // Width of the edit's text area: its contents less the text margins and the edit's own
  // margin of two pixels on each side, and a pixel for the cursor.
  int Room() const {
    QStyleOptionFrame option;
    option.initFrom(edit_);
    option.rect = edit_->rect();
    option.lineWidth = edit_->hasFrame() ? edit_->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit_) : 0;
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    const QRect contents = edit_->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit_);
    const QMargins margins = edit_->textMargins();
    // With contents 100 pixels wide and no text margins, the text gets 100 - 4 - 1 = 95.
    return contents.width() - margins.left() - margins.right() - 2 * 2 - 1;
  }

  void Fit() {
    // Starting from font_ lets the text grow back when it gets shorter. A 9 point font has a floor
    // of 5.4 and stops at 5.5, as the next half step to 5.0 would pass it.
    QFont font = font_;
    const qreal floor = font_.pointSizeF() * 0.6;
    // A font sized in pixels reports a point size of -1 and is left as it is.
    if (font_.pointSizeF() > 0) {
      const int room = Room();
      const QString text = edit_->text();
      while (QFontMetrics(font).horizontalAdvance(text) > room && font.pointSizeF() - 0.5 >= floor)
        font.setPointSizeF(font.pointSizeF() - 0.5);
    }
    if (font != edit_->font()) edit_->setFont(font);
  }

  QLineEdit* edit_;
  QFont font_;
};

}  // namespace

void KeepTextWhole(QLineEdit* edit) { new TextFit(edit); }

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

// QProgressBar ignores a value outside its range, so without the clamp 130 would leave the old
// value standing.
void TCGauge::SetProgress(int percent) { setValue(std::clamp(percent, 0, 100)); }
