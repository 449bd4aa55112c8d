/*
 * Builds a fixed-size dialog once and fills in its title and pictures again at each show. The
 * constructor lays a mouse-transparent panel over the client area and puts a small blank square
 * above it. A press on that square travels as a signal to the dialog, which flips a process-wide
 * flag, rearranges controls of the main window to match and closes. The main window is reached
 * only through the pointer given to the constructor, by looking up its child widgets by object
 * name.
 */
#include "station/forms/tools/about.h"

#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPlainTextEdit>

#include "qxlib/base/trace.h"
#include "station/core/tools/tool_windows.h"
#include "station/forms/tool_window_base.h"

// Q_INIT_RESOURCE declares a function, so it has to be used outside any namespace. Resources
// linked in from a static library are not registered without this call, and the ":/images" paths
// in FormShow would then give null pixmaps.
static void InitAboutResources() { Q_INIT_RESOURCE(about); }

TShape::TShape(QWidget* parent) : QWidget(parent) {}

void TShape::mousePressEvent(QMouseEvent* event) { emit MouseDown(event); }

// White on the white box, without an outline: nothing to draw.
void TShape::paintEvent(QPaintEvent*) {}

TAboutForm::TAboutForm(QWidget* main_window, QWidget* parent) : QDialog(parent), main_window_(main_window) {
  InitAboutResources();
  setObjectName("AboutForm");
  setWindowTitle("About");
  setFont(VclFont("Arial", -11));
  setFixedSize(454, 211);
  setAutoFillBackground(true);
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  setPalette(white);

  InfoPanel = new QWidget(this);
  InfoPanel->setObjectName("InfoPanel");
  InfoPanel->setGeometry(0, 0, 457, 211);
  // The panel takes no input; its pictures keep their colours.
  InfoPanel->setAttribute(Qt::WA_TransparentForMouseEvents);
  InfoPanel->setFocusPolicy(Qt::NoFocus);

  BottomImage = new QLabel(InfoPanel);
  BottomImage->setObjectName("BottomImage");
  BottomImage->setGeometry(0, 189, 457, 25);

  LogoImage = new QLabel(InfoPanel);
  LogoImage->setObjectName("LogoImage");
  LogoImage->setGeometry(36, 48, 79, 79);

  InfoMemo = new QPlainTextEdit(InfoPanel);
  InfoMemo->setObjectName("InfoMemo");
  InfoMemo->setGeometry(150, 48, 280, 135);
  InfoMemo->setFrameShape(QFrame::NoFrame);
  InfoMemo->setReadOnly(true);
  InfoMemo->setFont(VclFont("Arial", -13));
  QPalette memo = InfoMemo->palette();
  memo.setColor(QPalette::Base, Qt::white);
  InfoMemo->setPalette(memo);

  // Over the panel, so that it takes the clicks.
  GodModeShape = new TShape(this);
  GodModeShape->setObjectName("GodModeShape");
  // 194 + 17 = 211, so the square sits flush with the bottom edge of the fixed client area.
  GodModeShape->setGeometry(0, 194, 17, 17);
  GodModeShape->raise();
  // The event belongs to Qt and lives only while mousePressEvent runs. The direct call within one
  // thread keeps the pointer valid; a queued connection would hand over a dangling one.
  connect(GodModeShape, &TShape::MouseDown, this, [this](QMouseEvent* event) { GodModeShapeMouseDown(event); });
  CentreOnScreen(this);
}

void TAboutForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormShow();
}

void TAboutForm::FormShow() {
  InfoMemo->clear();
  QString caption = "About Zentrava Pindle MP/Sorting Tool";
  // Changes the first match only and leaves the caption alone when there is none. The caption is
  // captured by reference, so the second call works on the result of the first.
  const auto replace_first = [&caption](const QString& from, const QString& to) {
    const int at = caption.indexOf(from);
    if (at >= 0) caption.replace(at, from.size(), to);
  };
  replace_first("Zentrava", "Qelvo");
  replace_first("Pindle", "KVR750x");
  setWindowTitle(caption);
  LogoImage->setGeometry(22, LogoImage->y(), 110, 70);
  LogoImage->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  LogoImage->setPixmap(QPixmap(":/images/PngImage_1.png"));
  BottomImage->setPixmap(QPixmap(":/images/PngImage_2.png"));
}

void TAboutForm::GodModeShapeMouseDown(QMouseEvent* event) {
  const bool ctrl = event != nullptr && (event->modifiers() & Qt::ControlModifier);
  // Only a Ctrl press while the flag is 0 switches on. A second Ctrl press finds the flag at 1 and
  // switches off, just as a plain press or a null event does.
  if (ctrl && station::g_bGodMode == 0) {
    DebugPrint("######### - God Mode On!\n");
    station::g_bGodMode = 1;
    ApplyGodModeLayout(main_window_, true);
  } else {
    station::g_bGodMode = 0;
    ApplyGodModeLayout(main_window_, false);
    DebugPrint("######### - God Mode Off!\n");
  }
  close();
}

void ApplyGodModeLayout(QWidget* main_window, bool on) {
  if (main_window == nullptr) return;
  const station::GodModeLayout layout = station::GodModeLayoutFor(on);
  if (auto* group = main_window->findChild<QWidget*>("LDPCReadEmptyThresholdGroupBox")) group->setVisible(layout.thresholds_visible);
  if (auto* group = main_window->findChild<QWidget*>("OtherSettingGroupBox")) {
    // Equal minimum and maximum heights pin the box, because a layout could otherwise undo the
    // resize on its next pass.
    group->resize(group->width(), layout.other_setting_height);
    group->setMinimumHeight(layout.other_setting_height);
    group->setMaximumHeight(layout.other_setting_height);
  }
  if (auto* label = main_window->findChild<QWidget*>("DramTypeLabel")) label->move(label->x(), layout.dram_label_top);
  if (auto* combo = main_window->findChild<QWidget*>("DramTypeComboBox")) combo->move(combo->x(), layout.dram_combo_top);
  for (const char* name : station::kGodModeThresholdEdits) {
    if (auto* edit = main_window->findChild<QWidget*>(name)) edit->setVisible(layout.thresholds_visible);
  }
}
