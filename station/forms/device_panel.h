// The widgets of a device slot: the panel (double click starts a run of that slot), the gauge
// (a progress bar that takes any value and shows 0..100), and the colour helper that paints a
// widget in every palette group, so a disabled panel keeps its colour.
#pragma once

#include <QFrame>
#include <QProgressBar>
#include <cstdint>

class QLineEdit;

// Colours as the class library writes them: 0x00BBGGRR, or one of the system colours below.
inline constexpr std::uint32_t clBtnFace = 0xFF00000F;
inline constexpr std::uint32_t clWindow = 0xFF000005;
inline constexpr std::uint32_t clScrollBar = 0xFF000000;
inline constexpr std::uint32_t clMenuHighlight = 0xFF00001D;

QColor VclColor(std::uint32_t color);
// Background of widget in the Active, Inactive and Disabled groups.
void SetBackground(QWidget* widget, std::uint32_t color);
// The colour last set with SetBackground (0x00BBGGRR or a system colour).
std::uint32_t BackgroundOf(const QWidget* widget);
// A disabled widget (and its children) draws its texts and its progress in the colours of the
// enabled one: the panels are disabled during a run, yet read from a step away. Set once; the
// background stays SetBackground's.
void KeepTextColourWhenDisabled(QWidget* widget);
// The edit shows its whole text: when the text is wider than the edit, its font shrinks until
// it fits (down to a floor; below it the edit shows the text's end, as an edit does). Follows
// every later text, size and font of the edit.
void KeepTextWhole(QLineEdit* edit);

class TDevicePanel : public QFrame {
  Q_OBJECT

 public:
  TDevicePanel(int slot, QWidget* parent);
  int Tag() const { return slot_; }

 signals:
  void DoubleClicked(int slot);

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  int slot_;
};

class TCGauge : public QProgressBar {
  Q_OBJECT

 public:
  explicit TCGauge(QWidget* parent);
  // Values above 100 show as 100, below 0 as 0.
  void SetProgress(int percent);
  int Progress() const { return value(); }
};
