// What a user would see as a fault of a window's layout, read from the widgets' geometry (no
// pixels): a caption away from its edit, a text its control cuts, edits running into each other, a
// control over its group's title or out of its group. Each fault is one line naming the controls.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTextDocument>
#include <algorithm>
#include <string>
#include <vector>

namespace qttest {

namespace layout_detail {

inline QRect InWindow(const QWidget* widget, const QWidget& window) {
  return QRect(widget->mapTo(&window, QPoint(0, 0)), widget->size());
}

inline std::string Name(const QWidget* widget) {
  const QString name = widget->objectName();
  if (!name.isEmpty()) return name.toStdString();
  if (qobject_cast<const QLineEdit*>(widget) != nullptr && widget->parentWidget() != nullptr &&
      !widget->parentWidget()->objectName().isEmpty())
    return widget->parentWidget()->objectName().toStdString();  // the edit of a labelled edit
  if (const auto* label = qobject_cast<const QLabel*>(widget)) return "label \"" + label->text().toStdString() + "\"";
  if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
    return "button \"" + button->text().toStdString() + "\"";
  return widget->metaObject()->className();
}

inline int WidestLine(const QFontMetrics& metrics, const QString& text) {
  int widest = 0;
  for (const QString& line : text.split('\n')) widest = std::max(widest, metrics.horizontalAdvance(line));
  return widest;
}

// Where a label draws its (plain, one-line or multi-line) text, in window coordinates.
inline QRect TextInWindow(const QLabel* label, const QWidget& window) {
  const QFontMetrics metrics(label->font());
  const QSize text(WidestLine(metrics, label->text()),
                   metrics.height() * static_cast<int>(label->text().count('\n') + 1));
  const QRect drawn = QStyle::alignedRect(label->layoutDirection(), label->alignment(), text, label->contentsRect());
  return QRect(label->mapTo(&window, drawn.topLeft()), drawn.size());
}

}  // namespace layout_detail

// The faults of the window as it is laid out now (its layouts are brought up to date first).
inline std::vector<std::string> LayoutFaults(QWidget& window) {
  using namespace layout_detail;
  window.grab();  // lays out the window and the page it shows
  std::vector<std::string> faults;
  const auto shown = [&](const QWidget* w) { return w->isVisibleTo(&window) && w->width() > 0 && w->height() > 0; };

  // A caption stands right above its edit or on its left in the same row, and shows its text whole.
  std::vector<std::pair<const QLabel*, const QWidget*>> captions;
  for (const QLabel* label : window.findChildren<QLabel*>()) {
    if (!shown(label)) continue;
    const QString text = label->text();
    if (!text.isEmpty() && !label->wordWrap() && label->pixmap().isNull() && !Qt::mightBeRichText(text)) {
      const QRect room = label->contentsRect();
      const QFontMetrics metrics(label->font());
      if (room.width() < WidestLine(metrics, text) || room.height() < metrics.height())
        faults.push_back(Name(label) + " cuts its text \"" + text.toStdString() + "\"");
    }
    const QWidget* edit = label->buddy();
    if (edit == nullptr || !shown(edit)) continue;
    captions.emplace_back(label, edit);
    const QRect l = TextInWindow(label, window);
    const QRect e = InWindow(edit, window);
    const bool above = l.bottom() <= e.top() + 1 && e.top() - l.bottom() <= 6 && l.left() < e.right() &&
                       e.left() < l.right();
    const bool left = l.right() <= e.left() + 1 && e.left() - l.right() <= 12 &&
                      std::abs(l.center().y() - e.center().y()) <= 4;
    if (!above && !left) faults.push_back("caption of " + Name(edit) + " is not beside its edit");
  }

  // Buttons, check boxes and radio buttons show their texts whole.
  for (const QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
    if (!shown(button) || button->text().isEmpty()) continue;
    const QFontMetrics metrics(button->font());
    int needed = WidestLine(metrics, QString(button->text()).remove('&'));
    if (qobject_cast<const QCheckBox*>(button) != nullptr || qobject_cast<const QRadioButton*>(button) != nullptr) {
      needed += button->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, button) +
                button->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, button);
    } else if (qobject_cast<const QPushButton*>(button) != nullptr) {
      needed += 4;
    } else {
      continue;
    }
    if (button->width() < needed) faults.push_back(Name(button) + " cuts its text \"" + button->text().toStdString() + "\"");
  }

  // Edits and their captions do not run into each other.
  std::vector<const QLineEdit*> edits;
  for (const QLineEdit* edit : window.findChildren<QLineEdit*>()) {
    if (shown(edit) && qobject_cast<const QAbstractSpinBox*>(edit->parentWidget()) == nullptr &&
        edit->parentWidget()->inherits("QComboBox") == false)
      edits.push_back(edit);
  }
  for (std::size_t i = 0; i < edits.size(); ++i) {
    for (std::size_t j = i + 1; j < edits.size(); ++j) {
      if (InWindow(edits[i], window).intersects(InWindow(edits[j], window)))
        faults.push_back(Name(edits[i]) + " runs into " + Name(edits[j]));
    }
    for (const auto& [label, own] : captions) {
      if (own != edits[i] && TextInWindow(label, window).intersects(InWindow(edits[i], window)))
        faults.push_back("caption of " + Name(own) + " runs into " + Name(edits[i]));
    }
  }

  // A group's controls lie inside its frame and below its title.
  for (const QGroupBox* box : window.findChildren<QGroupBox*>()) {
    if (!shown(box)) continue;
    QStyleOptionGroupBox option;
    option.initFrom(box);
    option.text = box->title();
    option.subControls = QStyle::SC_GroupBoxFrame | (box->title().isEmpty() ? QStyle::SC_None : QStyle::SC_GroupBoxLabel);
    option.lineWidth = 1;
    option.features = box->isFlat() ? QStyleOptionFrame::Flat : QStyleOptionFrame::None;
    const QRect title = box->title().isEmpty()
                            ? QRect()
                            : box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
    for (const QWidget* child : box->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (!shown(child)) continue;
      const QRect r = child->geometry();
      if (!box->rect().contains(r)) faults.push_back(Name(child) + " lies outside its group " + Name(box));
      if (title.isValid() && r.intersects(title)) faults.push_back(Name(child) + " covers the title of " + Name(box));
    }
  }
  return faults;
}

}  // namespace qttest
