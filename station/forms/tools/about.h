// The About box: the tool's title, its logo and bottom strip, and the God Mode switch behind an
// invisible square in the lower left corner (Ctrl+click shows the advanced firmware thresholds
// of the main window's settings page, any later click hides them again).
#pragma once

#include <QDialog>
#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QMouseEvent;

// A plain filled square that reports mouse presses (a shape without an outline).
class TShape : public QWidget {
  Q_OBJECT

 public:
  explicit TShape(QWidget* parent = nullptr);

 signals:
  void MouseDown(QMouseEvent* event);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};

class TAboutForm : public QDialog {
  Q_OBJECT

 public:
  // main_window receives the God Mode layout (may be null).
  explicit TAboutForm(QWidget* main_window = nullptr, QWidget* parent = nullptr);

  void FormShow();
  void GodModeShapeMouseDown(QMouseEvent* event);

  TShape* GodModeShape;
  QWidget* InfoPanel;
  QLabel* BottomImage;
  QLabel* LogoImage;
  QPlainTextEdit* InfoMemo;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* main_window_;
};

// Shows or hides the God Mode controls of the main window (its "on" or "off" layout); controls
// the window does not have are skipped.
void ApplyGodModeLayout(QWidget* main_window, bool on);
