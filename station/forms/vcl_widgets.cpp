/*
 * Wraps Qt widgets so that values set by the program are shown whole while typing stays limited.
 * Line edits and spin boxes keep their own limits in dynamic properties, and the real Qt limits
 * are widened only as far as the current value needs. The labelled edit routes its text and length
 * calls through these helpers. The radio group maps item positions to button ids, and a small
 * event filter lets outside code react when a window is shown.
 */
#include "station/forms/vcl_widgets.h"

#include <QRadioButton>
#include <QEvent>
#include <QVariant>
#include <algorithm>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

TLabeledEdit::TLabeledEdit(QWidget* parent) : QWidget(parent), label_(new QLabel(this)), edit_(new QLineEdit(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(1);
  layout->addWidget(label_);
  layout->addWidget(edit_);
  // A taller place than the pair needs (a grid row beside a radio group, a fixed geometry) gives
  // its room to the caption's line: the caption's text stays right above its edit.
  label_->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
  label_->setBuddy(edit_);
  connect(edit_, &QLineEdit::textChanged, this, &TLabeledEdit::textChanged);
}

void TLabeledEdit::setText(const QString& text) { ShowWholeText(edit_, text); }
int TLabeledEdit::maxLength() const { return TypingLimit(edit_); }
void TLabeledEdit::setMaxLength(int length) { SetTypingLimit(edit_, length); }

namespace {
constexpr const char* kTypingLimit = "typingLimit";
}  // namespace

// The property holds the intended limit once a helper here has stored it; before that, the edit's
// own maxLength still is that limit.
int TypingLimit(const QLineEdit* edit) {
  const QVariant limit = edit->property(kTypingLimit);
  return limit.isValid() ? limit.toInt() : edit->maxLength();
}

void SetTypingLimit(QLineEdit* edit, int length) {
  edit->setProperty(kTypingLimit, length);
  edit->setMaxLength(std::max(length, static_cast<int>(edit->text().size())));
}

void ShowWholeText(QLineEdit* edit, const QString& text) {
  const int limit = TypingLimit(edit);
  // Saved before maxLength is raised, or the intended limit would be lost. With a limit of 12, a
  // text of 20 raises maxLength to 20; a later text of 5 brings it back to 12.
  edit->setProperty(kTypingLimit, limit);
  edit->setMaxLength(std::max(limit, static_cast<int>(text.size())));
  edit->setText(text);
}

namespace {

class ShowFilter : public QObject {
 public:
  ShowFilter(QObject* parent, std::function<void(QObject*)> handler) : QObject(parent), handler_(std::move(handler)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched == parent()) handler_(watched);
    // Returning false lets the window go on to handle the event itself, after the handler has run.
    return false;
  }

 private:
  std::function<void(QObject*)> handler_;
};

}  // namespace

void OnShow(QWidget* window, std::function<void(QObject*)> handler) {
  // The window is the filter's parent, so the filter and its handler are deleted with it. Each
  // call adds another handler.
  window->installEventFilter(new ShowFilter(window, std::move(handler)));
}

void ShowWholeValue(QSpinBox* spin, int value) {
  constexpr const char* kOwnMinimum = "ownMinimum";
  constexpr const char* kOwnMaximum = "ownMaximum";
  // The original range is recorded on the first call only, because later the spin box may hold a
  // widened one. With 0 to 100, a value of 150 gives 0 to 150, and a following 50 restores 0 to
  // 100.
  if (!spin->property(kOwnMinimum).isValid()) {
    spin->setProperty(kOwnMinimum, spin->minimum());
    spin->setProperty(kOwnMaximum, spin->maximum());
  }
  // The new range holds the value before it is set, so the spin box never cuts it on the way.
  spin->setRange(std::min(spin->property(kOwnMinimum).toInt(), value),
                 std::max(spin->property(kOwnMaximum).toInt(), value));
  spin->setValue(value);
}

void TLabeledEdit::setDigitsOnly(bool digits_only) {
  digits_only_ = digits_only;
  // A validator restricts typing only; text set by the program is not checked against it.
  edit_->setValidator(digits_only ? new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit_) : nullptr);
}

TRadioGroup::TRadioGroup(QWidget* parent) : QGroupBox(parent), buttons_(new QButtonGroup(this)) {
  new QVBoxLayout(this);
  connect(buttons_, &QButtonGroup::idToggled, this, [this](int, bool checked) {
    // A change of choice toggles two buttons, one off and one on; testing for the checked one
    // gives a single Click. Choices made through SetItemIndex emit it too.
    if (checked) emit Click();
  });
}

void TRadioGroup::setItems(const QStringList& items) {
  for (QAbstractButton* button : buttons_->buttons()) {
    buttons_->removeButton(button);
    delete button;
  }
  items_ = items;
  for (int i = 0; i < items.size(); ++i) {
    auto* button = new QRadioButton(items[i], this);
    // The names derive from the group's own name, so that has to be set before the items.
    button->setObjectName(objectName() + QString::number(i));
    buttons_->addButton(button, i);
    layout()->addWidget(button);
  }
}

// Gives -1 when no button is checked.
int TRadioGroup::ItemIndex() const { return buttons_->checkedId(); }

void TRadioGroup::SetItemIndex(int index) {
  if (QAbstractButton* button = buttons_->button(index)) {
    button->setChecked(true);
    return;
  }
  if (QAbstractButton* checked = buttons_->checkedButton()) {
    // An exclusive group does not let its checked button be unchecked, so exclusivity is lifted
    // for a moment. An index without a button, such as -1, thus clears the choice.
    buttons_->setExclusive(false);
    checked->setChecked(false);
    buttons_->setExclusive(true);
  }
}
