// The dialog layer: filters, scripted answers, and library messages from worker threads.
#include <gtest/gtest.h>

#include <string>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QInputDialog>
#include <QMessageBox>
#include <QTimer>
#include <thread>

#include "qxlib/config/notifier.h"
#include "tests/support/qt_app.h"
#include "ui/dialogs.h"

namespace {

// The input alternates label and pattern, split by '|'. Pairs are joined with ";;", and patterns
// inside a pair are separated by spaces where the input had semicolons. A label that already shows
// its pattern gets only a space before the parenthesis; "Images" has none, so its patterns are
// added.
TEST(QtFilter, PairsBecomeChooserFilters) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"BIN file(*.bin)|*.bin", "BIN file (*.bin)"},
      {"INI file(*.ini)|*.ini|All(*.*)|*.*", "INI file (*.ini);;All (*.*)"},
      {"Images|*.bin;*.raw", "Images (*.bin *.raw)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qxui::QtFilter(c.in), c.out) << c.in;
}

// An answer is used up by the first dialog of its kind. After that the defaults apply: No for a
// Yes/No box, OK for a plain box, no value for input and file choice, and Rejected for a modal
// window.
TEST(ScriptedDialogs, AnswersInOrderThenDefaults) {
  qxui::ScopedScriptedDialogs dialogs;
  dialogs->AnswerMessage(qxui::IdYes);
  dialogs->AnswerText(std::string("1234"));
  EXPECT_EQ(qxui::MessageBox(nullptr, "Run?", "Ask", qxui::Icon::Question, qxui::Buttons::YesNo), qxui::IdYes);
  EXPECT_EQ(qxui::MessageBox(nullptr, "Again?", "Ask", qxui::Icon::Question, qxui::Buttons::YesNo), qxui::IdNo);
  EXPECT_EQ(qxui::MessageBox(nullptr, "Done", "Info"), qxui::IdOk);
  EXPECT_EQ(qxui::InputBox(nullptr, "Password", "Enter", "", true), std::optional<std::string>("1234"));
  EXPECT_EQ(qxui::InputBox(nullptr, "Password", "Enter"), std::nullopt);
  EXPECT_EQ(qxui::ChooseFile(nullptr, {"Open", "/tmp", "", "BIN file(*.bin)|*.bin", ".bin", false}), std::nullopt);
  QDialog window;
  // The log identifies a modal window by its object name, which is checked at the end.
  window.setObjectName("SomeWindow");
  EXPECT_EQ(qxui::ShowModal(&window), QDialog::Rejected);
  // A modal answer is a function that receives the dialog and returns its result code.
  dialogs->AnswerModal([](QDialog*) { return static_cast<int>(QDialog::Accepted); });
  EXPECT_EQ(qxui::ShowModal(&window), QDialog::Accepted);
  EXPECT_EQ(dialogs->MessageTexts(), (std::vector<std::string>{"Run?", "Again?", "Done"}));
  const auto log = dialogs->Log();
  // Three messages, two inputs, one file choice and two modal windows make eight records in call
  // order. The file choice is therefore at index 5 and the first modal window at 6.
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[5].file.filter, "BIN file(*.bin)|*.bin");
  EXPECT_EQ(log[6].text, "SomeWindow");
}

// A message from the UI thread is shown at once, while one from another thread is only posted.
TEST(LibraryMessageRoute, WorkerMessagesAreQueuedToTheUiThread) {
  qxui::ScopedScriptedDialogs dialogs;
  qxui::LibraryMessageRoute route;
  qx::ShowMessage("from the UI thread", "Error");
  std::thread worker([] { qx::ShowMessage("from a worker", "Error"); });
  // Joining first makes sure the message has been posted, so the next check proves that it waits
  // and is not merely late.
  worker.join();
  // The worker's message waits for the UI thread's event loop.
  EXPECT_EQ(dialogs->MessageTexts(), (std::vector<std::string>{"from the UI thread"}));
  QCoreApplication::processEvents();
  EXPECT_EQ(dialogs->MessageTexts(), (std::vector<std::string>{"from the UI thread", "from a worker"}));
}

// Runs `ask` against the real dialogs; while its box is shown, records the box's width and the
// width of its title, then closes it. A title bar also holds the window's icon and buttons.
struct ShownWidth {
  int width = 0;
  int title = 0;
  std::string text;  // the title as shown
};
template <typename Ask>
ShownWidth WidthOfRealBox(Ask ask) {
  // Takes the scripted provider out so that real dialogs open. Ownership comes back to this
  // function, which has to reinstall it after the call.
  std::unique_ptr<qxui::DialogProvider> scripted = qxui::SetProvider(nullptr);
  ShownWidth shown;
  QTimer close;
  close.setInterval(1);
  // The call to ask blocks in the dialog's own event loop, so measuring and closing have to happen
  // from a timer that fires inside that loop.
  QObject::connect(&close, &QTimer::timeout, [&] {
    QWidget* box = QApplication::activeModalWidget();
    // The first ticks may come before the box is on screen, when its width is not yet final; those
    // are skipped.
    if (box == nullptr || !box->isVisible()) return;
    shown.width = box->width();
    QFont bold = QApplication::font();
    bold.setBold(true);
    // Measured in bold, the wider form, so the result is not too small where title bars use bold
    // text.
    shown.title = QFontMetrics(bold).horizontalAdvance(box->windowTitle());
    shown.text = box->windowTitle().toStdString();
    // Ends the modal loop; without it the call to ask would never return.
    if (auto* dialog = qobject_cast<QDialog*>(box)) dialog->reject();
  });
  close.start();
  ask();
  qxui::SetProvider(std::move(scripted));
  return shown;
}

TEST(RealDialogs, BoxesAreWideEnoughForTheirTitles) {
  const std::string title = "QX Tamrik Test Utility Tool V0.02 - a caption longer than its text";
  const ShownWidth message = WidthOfRealBox([&] { qxui::MessageBox(nullptr, "Done", title); });
  // A width of 0 would mean that no title was measured, and the comparison below would then prove
  // little.
  EXPECT_GT(message.title, 0);
  // The extra 100 pixels leave room for the icon and buttons beside the title.
  EXPECT_GE(message.width, message.title + 100) << "the title bar cuts the title";
  const ShownWidth text = WidthOfRealBox([&] { qxui::InputBox(nullptr, title, "Serial:"); });
  EXPECT_GT(text.title, 0);
  EXPECT_GE(text.width, text.title + 100) << "the title bar cuts the title";
}

// A box without a caption shows the program's title, whole; a caption's line end shows as no
// glyph in the title bar.
TEST(RealDialogs, AnEmptyCaptionShowsTheWholeProgramTitleAndNoLineEndReachesATitle) {
  // The application name is shared by the whole process, so it is saved here and restored at the
  // end for later tests.
  const QString before = QCoreApplication::applicationName();
  QCoreApplication::setApplicationName("Qelvo KVR7692 MP/Sorting Tool V1.00 - USB");
  const ShownWidth empty = WidthOfRealBox([] { qxui::MessageBox(nullptr, "Done", ""); });
  EXPECT_EQ(empty.text, "Qelvo KVR7692 MP/Sorting Tool V1.00 - USB");
  EXPECT_GE(empty.width, empty.title + 100) << "the title bar cuts the title";
  const ShownWidth newline = WidthOfRealBox([] { qxui::MessageBox(nullptr, "Run?", "Device 2 - Execute Selected MP Flow\n"); });
  // The final line feed of the caption is gone, and the rest is unchanged.
  EXPECT_EQ(newline.text, "Device 2 - Execute Selected MP Flow");
  QCoreApplication::setApplicationName(before);
}

}  // namespace
