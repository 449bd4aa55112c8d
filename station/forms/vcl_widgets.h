// Small widgets in the shape the station's pages are built from: a labelled edit (a caption
// above a one-line edit) and a radio group (a framed list of exclusive choices with an item
// index, -1 for none). Both are found by class and by object name.
#pragma once

#include <QButtonGroup>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QStringList>
#include <QWidget>
#include <functional>

class TLabeledEdit : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString caption READ caption WRITE setCaption)
  Q_PROPERTY(QString text READ text WRITE setText)
  Q_PROPERTY(int maxLength READ maxLength WRITE setMaxLength)
  Q_PROPERTY(bool readOnly READ isReadOnly WRITE setReadOnly)
  Q_PROPERTY(bool digitsOnly READ digitsOnly WRITE setDigitsOnly)

 public:
  explicit TLabeledEdit(QWidget* parent = nullptr);

  QString caption() const { return label_->text(); }
  void setCaption(const QString& caption) { label_->setText(caption); }
  QString text() const { return edit_->text(); }
  // The text is always shown whole; maxLength limits typing only (see ShowWholeText).
  void setText(const QString& text);
  int maxLength() const;
  void setMaxLength(int length);
  bool isReadOnly() const { return edit_->isReadOnly(); }
  void setReadOnly(bool read_only) { edit_->setReadOnly(read_only); }
  // Only digits can be typed; an empty text stays possible.
  bool digitsOnly() const { return digits_only_; }
  void setDigitsOnly(bool digits_only);

  QLabel* label() const { return label_; }
  QLineEdit* edit() const { return edit_; }

 signals:
  void textChanged(const QString& text);

 private:
  QLabel* label_;
  QLineEdit* edit_;
  bool digits_only_ = false;
};

// Shows `text` whole in `edit`. The edit's length limit limits what the operator types, never
// what a value loaded from a file holds: a longer text widens the limit to its own length, a
// shorter one brings the edit's own limit back.
void ShowWholeText(QLineEdit* edit, const QString& text);
// The typing limit of an edit, whatever ShowWholeText widened it to.
int TypingLimit(const QLineEdit* edit);
void SetTypingLimit(QLineEdit* edit, int length);
// Shows `value` as it is in `spin`. The spin box's range limits what the operator spins or types,
// never a value loaded from a file: a value beyond it widens the range to take it, a value within
// it brings the spin box's own range back.
void ShowWholeValue(QSpinBox* spin, int value);
// The window's show event: `handler` runs with the window each time it is shown, before it is
// drawn (a window made at run time gets its placement this way).
void OnShow(QWidget* window, std::function<void(QObject*)> handler);

class TRadioGroup : public QGroupBox {
  Q_OBJECT
  Q_PROPERTY(QString caption READ title WRITE setTitle)
  Q_PROPERTY(QStringList items READ items WRITE setItems)

 public:
  explicit TRadioGroup(QWidget* parent = nullptr);

  void setCaption(const QString& caption) { setTitle(caption); }
  QStringList items() const { return items_; }
  void setItems(const QStringList& items);

  int ItemIndex() const;
  // Checks item `index`; -1 or an index without an item clears every item.
  void SetItemIndex(int index);

 signals:
  // An item became the checked one, by the operator or by code.
  void Click();

 private:
  QStringList items_;
  QButtonGroup* buttons_;
};
