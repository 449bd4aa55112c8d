/*
 * Puts questions to the operator through one replaceable provider: the free functions look up the
 * installed DialogProvider and forward the call to it. Without an installed one, a provider built
 * on Qt's own dialogs is created at first use. The scripted provider instead logs each request,
 * runs an event loop for a while as if a box were open, and then takes the next queued answer of
 * that kind. Its queues, log and callbacks share one mutex, which is released while event loops
 * and callbacks run. A separate route object sends the library's messages through the same path,
 * moving them to the UI thread where needed.
 */
#include "ui/dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include "qxlib/config/notifier.h"

namespace qxui {
namespace {

// Text is UTF-8 on the std::string side. The size is passed along, so the conversion does not stop
// at an embedded NUL.
QString Q(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string S(const QString& text) { return text.toUtf8().toStdString(); }

// The answer when no button was chosen: RealDialogs uses it when exec() names none of the offered
// buttons, ScriptedDialogs when no message answer is queued. OkCancel, YesNoCancel and RetryCancel
// share the default branch.
int DefaultAnswer(Buttons buttons) {
  switch (buttons) {
    case Buttons::Ok: return IdOk;
    case Buttons::YesNo: return IdNo;
    case Buttons::AbortRetryIgnore: return IdAbort;
    default: return IdCancel;
  }
}

}  // namespace

QString ShownTitle(const std::string& caption) {
  // A box without a caption of its own shows the application's title, whole; a caption's line
  // ends and tabs are no part of a title bar (they would show as glyphs).
  const QString title = caption.empty() ? QGuiApplication::applicationDisplayName() : Q(caption);
  // Besides line ends and tabs, simplified() trims both ends and collapses inner runs of blanks,
  // so "Copy\r\n  failed " becomes "Copy failed".
  return title.simplified();
}

// Measures with the application font, so a QApplication must exist. A title 200 pixels wide in
// bold gives 200 + 140 = 340.
int TitleWidth(const QString& title) {
  // Window managers draw titles in a bold face of about the application's size, beside the
  // window's icon and its buttons.
  QFont font = QApplication::font();
  font.setBold(true);
  constexpr int kIconAndButtons = 140;
  return QFontMetrics(font).horizontalAdvance(title) + kIconAndButtons;
}

namespace {

class RealDialogs : public DialogProvider {
 public:
  int Message(QWidget* parent, const std::string& text, const std::string& caption, Icon icon,
              Buttons buttons, int default_answer) override {
    QMessageBox box(parent);
    const QString title = ShownTitle(caption);
    box.setWindowTitle(title);
    box.setText(Q(text));
    // The box sizes itself to its text and fixes that size; a spacer across its grid keeps it
    // as wide as its title needs.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
      // The item goes into a new row after the last one and spans every column. Its height is 0,
      // so it widens the box without adding visible space. The layout takes ownership of it.
      grid->addItem(new QSpacerItem(TitleWidth(title), 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                    grid->rowCount(), 0, 1, grid->columnCount());
    }
    switch (icon) {
      case Icon::Information: box.setIcon(QMessageBox::Information); break;
      case Icon::Warning: box.setIcon(QMessageBox::Warning); break;
      case Icon::Error: box.setIcon(QMessageBox::Critical); break;
      case Icon::Question: box.setIcon(QMessageBox::Question); break;
      case Icon::None: break;
    }
    struct Pair {
      QMessageBox::StandardButton button;
      int answer;
    };
    // This one table drives the buttons shown, the default button and the translation back to an
    // Answer. Its first entry matters: it is the default when the caller names none.
    std::vector<Pair> pairs;
    switch (buttons) {
      case Buttons::Ok: pairs = {{QMessageBox::Ok, IdOk}}; break;
      case Buttons::OkCancel: pairs = {{QMessageBox::Ok, IdOk}, {QMessageBox::Cancel, IdCancel}}; break;
      case Buttons::YesNo: pairs = {{QMessageBox::Yes, IdYes}, {QMessageBox::No, IdNo}}; break;
      case Buttons::YesNoCancel:
        pairs = {{QMessageBox::Yes, IdYes}, {QMessageBox::No, IdNo}, {QMessageBox::Cancel, IdCancel}};
        break;
      case Buttons::RetryCancel: pairs = {{QMessageBox::Retry, IdRetry}, {QMessageBox::Cancel, IdCancel}}; break;
      case Buttons::AbortRetryIgnore:
        pairs = {{QMessageBox::Abort, IdAbort}, {QMessageBox::Retry, IdRetry}, {QMessageBox::Ignore, IdIgnore}};
        break;
    }
    QMessageBox::StandardButtons set;
    for (const auto& pair : pairs) set |= pair.button;
    box.setStandardButtons(set);
    // A default_answer of 0, or one that is not among the pairs, leaves the first button as
    // default. For YesNo, IdNo selects No, while IdCancel matches nothing and leaves Yes.
    QMessageBox::StandardButton default_button = pairs.front().button;
    for (const auto& pair : pairs)
      if (pair.answer == default_answer) default_button = pair.button;
    box.setDefaultButton(default_button);
    const int clicked = box.exec();
    for (const auto& pair : pairs) {
      // exec() reports Qt's StandardButton value, not an Answer, so it has to be mapped back
      // before callers can compare it.
      if (clicked == pair.button) return pair.answer;
    }
    return DefaultAnswer(buttons);
  }

  // Accepting an empty edit returns an empty string; only a cancelled box returns nullopt, so
  // callers can tell the two apart.
  std::optional<std::string> Text(QWidget* parent, const std::string& caption, const std::string& prompt,
                                  const std::string& value, bool password) override {
    QInputDialog box(parent);
    const QString title = ShownTitle(caption);
    box.setWindowTitle(title);
    box.setLabelText(Q(prompt));
    box.setTextEchoMode(password ? QLineEdit::Password : QLineEdit::Normal);
    box.setTextValue(Q(value));
    // The box keeps the size its layout asks for: its edit makes it as wide as the title needs.
    box.ensurePolished();
    if (auto* edit = box.findChild<QLineEdit*>()) {
      // The edit sits inside the layout's margins, so they are taken off the wanted width: a title
      // needing 400 with margins of 11 on each side gives an edit of at least 378.
      const QMargins margins = box.layout() != nullptr ? box.layout()->contentsMargins() : QMargins();
      edit->setMinimumWidth(TitleWidth(title) - margins.left() - margins.right());
    }
    if (box.exec() != QDialog::Accepted) return std::nullopt;
    return S(box.textValue());
  }

  std::optional<std::string> File(QWidget* parent, const FileRequest& request) override {
    QString start = Q(request.folder);
    // Folder and preset name are joined into one start path: "/data" and "a.bin" give
    // "/data/a.bin". Without a folder the bare name is passed.
    if (!request.file_name.empty()) start = start.isEmpty() ? Q(request.file_name) : start + "/" + Q(request.file_name);
    const QString filter = Q(QtFilter(request.filter));
    QString chosen = request.save ? QFileDialog::getSaveFileName(parent, Q(request.caption), start, filter)
                                  : QFileDialog::getOpenFileName(parent, Q(request.caption), start, filter);
    if (chosen.isEmpty()) return std::nullopt;
    // Only a save name without any suffix is extended: "dump" with ".bin" becomes "dump.bin", but
    // "dump.v2" already has the suffix "v2" and stays. The extension may be given with or without
    // its dot.
    if (request.save && !request.default_ext.empty() && QFileInfo(chosen).suffix().isEmpty()) {
      chosen += Q(request.default_ext.front() == '.' ? request.default_ext : "." + request.default_ext);
    }
    return S(chosen);
  }

  std::optional<std::string> Folder(QWidget* parent, const std::string& caption, const std::string& folder) override {
    const QString chosen = QFileDialog::getExistingDirectory(parent, Q(caption), Q(folder));
    if (chosen.isEmpty()) return std::nullopt;
    return S(chosen);
  }

  int Modal(QDialog* dialog) override { return dialog->exec(); }
};

// Guards the g_provider pointer, not the dialogs it opens. A null g_provider means that the real
// dialogs are to be created on the next request.
std::mutex g_provider_mutex;
std::unique_ptr<DialogProvider> g_provider;

// The lock ends before the dialog opens, because a dialog runs an event loop from which another
// request may come, and this mutex is not recursive. The reference is therefore used unlocked:
// replace a provider only while no call is running in it.
DialogProvider& Provider() {
  std::lock_guard<std::mutex> lock(g_provider_mutex);
  if (!g_provider) g_provider = std::make_unique<RealDialogs>();
  return *g_provider;
}

}  // namespace

// The previous provider is null if none was installed or created yet; passing that null back later
// is valid. A caller that drops the result destroys the previous provider.
std::unique_ptr<DialogProvider> SetProvider(std::unique_ptr<DialogProvider> provider) {
  std::lock_guard<std::mutex> lock(g_provider_mutex);
  std::unique_ptr<DialogProvider> previous = std::move(g_provider);
  g_provider = std::move(provider);
  return previous;
}

int MessageBox(QWidget* parent, const std::string& text, const std::string& caption, Icon icon, Buttons buttons,
               int default_answer) {
  return Provider().Message(parent, text, caption, icon, buttons, default_answer);
}

std::optional<std::string> InputBox(QWidget* parent, const std::string& caption, const std::string& prompt,
                                    const std::string& value, bool password) {
  return Provider().Text(parent, caption, prompt, value, password);
}

std::optional<std::string> ChooseFile(QWidget* parent, const FileRequest& request) {
  return Provider().File(parent, request);
}

std::optional<std::string> ChooseFolder(QWidget* parent, const std::string& caption, const std::string& folder) {
  return Provider().Folder(parent, caption, folder);
}

int ShowModal(QDialog* dialog) { return Provider().Modal(dialog); }

// Splits at each bar, then joins the pieces in pairs: "BIN file(*.bin)|*.bin|All(*.*)|*.*" becomes
// "BIN file (*.bin);;All (*.*)". A last piece without a partner is dropped, so an empty filter
// gives an empty result.
std::string QtFilter(const std::string& filter) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // The comparison includes equality so that a filter ending in a bar still yields its last, empty
  // piece; "All|" splits into "All" and "".
  while (start <= filter.size()) {
    const std::size_t bar = filter.find('|', start);
    pieces.push_back(filter.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  std::string out;
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    std::string description = pieces[i];
    const std::size_t paren = description.find('(');
    // The description is cut at its first parenthesis, since the patterns are appended in
    // parentheses below and would otherwise appear twice.
    if (paren != std::string::npos) description = description.substr(0, paren);
    while (!description.empty() && description.back() == ' ') description.pop_back();
    std::string patterns = pieces[i + 1];
    for (char& c : patterns) {
      // Qt separates the patterns of one filter by spaces: "*.bin;*.rom" becomes "*.bin *.rom".
      if (c == ';') c = ' ';
    }
    if (!out.empty()) out += ";;";
    out += description + " (" + patterns + ")";
  }
  return out;
}

// Defined here so that the header does not need the library's notifier header.
struct LibraryMessageRoute::State {
  qx::MessageHandler previous;
};

LibraryMessageRoute::LibraryMessageRoute() : state_(std::make_unique<State>()) {
  state_->previous = qx::SetMessageHandler([](std::string_view text, std::string_view caption) {
    // The views are copied because the queued call below runs after this handler has returned,
    // when the caller's text may be gone.
    std::string t(text);
    std::string c(caption);
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object there is nothing to show a box with, and the message is
    // dropped.
    if (app == nullptr) return;
    if (QThread::currentThread() == app->thread()) {
      MessageBox(QApplication::activeWindow(), t, c, Icon::None, Buttons::Ok);
    } else {
      // Using app as the context object makes the box open on the application's thread. The lambda
      // owns its strings and refers to nothing in the route object.
      QMetaObject::invokeMethod(
          app, [t, c] { MessageBox(QApplication::activeWindow(), t, c, Icon::None, Buttons::Ok); },
          Qt::QueuedConnection);
    }
  });
}

// Puts back the handler found at construction, so nested routes must be destroyed in reverse order
// of creation.
LibraryMessageRoute::~LibraryMessageRoute() { qx::SetMessageHandler(std::move(state_->previous)); }

// Answers are used first in, first out, and returned as given, without a check that the box offers
// such a button.
void ScriptedDialogs::AnswerMessage(int answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.push_back(answer);
}
// A queued nullopt scripts a cancel, which lets a test place one between two real answers.
void ScriptedDialogs::AnswerText(std::optional<std::string> text) {
  std::lock_guard<std::mutex> lock(mutex_);
  texts_.push_back(std::move(text));
}
void ScriptedDialogs::AnswerFile(std::optional<std::string> path) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_.push_back(std::move(path));
}
void ScriptedDialogs::AnswerFolder(std::optional<std::string> folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  folders_.push_back(std::move(folder));
}
void ScriptedDialogs::AnswerModal(std::function<int(QDialog*)> script) {
  std::lock_guard<std::mutex> lock(mutex_);
  modals_.push_back(std::move(script));
}

std::vector<ScriptedDialogs::Asked> ScriptedDialogs::Log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

std::vector<std::string> ScriptedDialogs::MessageTexts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> texts;
  for (const auto& asked : log_) {
    if (asked.kind == Asked::kMessage) texts.push_back(asked.text);
  }
  return texts;
}

// Empties the log only; queued answers, holds and callbacks stay in force.
void ScriptedDialogs::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
}

void ScriptedDialogs::SetShownFor(std::chrono::milliseconds shown) {
  std::lock_guard<std::mutex> lock(mutex_);
  shown_for_ = shown;
}

// Each hold serves one request, in the order queued. Requests off the UI thread skip the event
// loop and leave the holds queued.
void ScriptedDialogs::HoldNextUntil(std::function<bool()> until, std::chrono::milliseconds limit,
                                    std::function<void()> while_shown) {
  std::lock_guard<std::mutex> lock(mutex_);
  holds_.push_back({std::move(until), limit, std::move(while_shown)});
}

void ScriptedDialogs::WhileEveryShown(std::function<void(const Asked&)> while_shown) {
  std::lock_guard<std::mutex> lock(mutex_);
  every_shown_ = std::move(while_shown);
}

void ScriptedDialogs::WhenEveryAnswered(std::function<void(const Asked&, int answer)> answered) {
  std::lock_guard<std::mutex> lock(mutex_);
  every_answered_ = std::move(answered);
}

// Settings are taken under the lock, but the loop runs without it, so callbacks may queue answers,
// read the log or ask further questions without deadlock.
void ScriptedDialogs::Show(const Asked& asked) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() != app->thread()) return;
  Hold hold;
  std::function<void(const Asked&)> every;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!holds_.empty()) {
      hold = std::move(holds_.front());
      holds_.pop_front();
    } else {
      // Without a hold, `until` stays empty and the time limit alone ends the loop.
      hold.limit = shown_for_;
    }
    every = every_shown_;
  }
  QEventLoop loop;
  QElapsedTimer elapsed;
  elapsed.start();
  bool ran_while_shown = false;
  QTimer poll;
  poll.setInterval(1);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (!ran_while_shown) {
      // Set before the callbacks run, so that they cannot be started a second time for this
      // request.
      ran_while_shown = true;
      if (hold.while_shown) hold.while_shown();
      if (every) every(asked);
    }
    // The callbacks' own time counts towards the limit. Even a limit of 0 lets them run once,
    // since the check comes after them in the first tick.
    const bool limit_passed = elapsed.elapsed() >= hold.limit.count();
    if (limit_passed || (hold.until && hold.until())) loop.quit();
  });
  poll.start();
  loop.exec();
}

// The request is logged before it is shown, so code running meanwhile can already see it. The
// answer is fetched only afterwards, so one queued during the loop still counts.
int ScriptedDialogs::Message(QWidget*, const std::string& text, const std::string& caption, Icon icon,
                             Buttons buttons, int default_answer) {
  const Asked asked{Asked::kMessage, text, caption, icon, buttons, {}, default_answer};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(asked);
  }
  Show(asked);
  int answer = 0;
  std::function<void(const Asked&, int)> answered;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (messages_.empty()) {
      answer = DefaultAnswer(buttons);
    } else {
      answer = messages_.front();
      messages_.pop_front();
    }
    answered = every_answered_;
  }
  // Called unlocked, so the callback may use this object, for example to queue the next answer.
  if (answered) answered(asked, answer);
  return answer;
}

// The prompt is recorded as the text; the preset value and the password flag are not recorded.
std::optional<std::string> ScriptedDialogs::Text(QWidget*, const std::string& caption, const std::string& prompt,
                                                 const std::string&, bool) {
  const Asked asked{Asked::kText, prompt, caption, Icon::None, Buttons::Ok, {}};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(asked);
  }
  Show(asked);
  std::lock_guard<std::mutex> lock(mutex_);
  if (texts_.empty()) return std::nullopt;
  auto answer = std::move(texts_.front());
  texts_.pop_front();
  return answer;
}

std::optional<std::string> ScriptedDialogs::File(QWidget*, const FileRequest& request) {
  const Asked asked{Asked::kFile, request.caption, request.caption, Icon::None, Buttons::Ok, request};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(asked);
  }
  Show(asked);
  std::lock_guard<std::mutex> lock(mutex_);
  if (files_.empty()) return std::nullopt;
  auto answer = std::move(files_.front());
  files_.pop_front();
  return answer;
}

// In this record `text` holds the chooser's caption and `caption` holds the starting folder.
std::optional<std::string> ScriptedDialogs::Folder(QWidget*, const std::string& caption, const std::string& folder) {
  const Asked asked{Asked::kFolder, caption, folder, Icon::None, Buttons::Ok, {}};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(asked);
  }
  Show(asked);
  std::lock_guard<std::mutex> lock(mutex_);
  if (folders_.empty()) return std::nullopt;
  auto answer = std::move(folders_.front());
  folders_.pop_front();
  return answer;
}

// The window itself is never shown here; it is logged by object name and title. With no script
// queued the result is Rejected.
int ScriptedDialogs::Modal(QDialog* dialog) {
  std::function<int(QDialog*)> script;
  const Asked asked{Asked::kModal, S(dialog->objectName()), S(dialog->windowTitle()), Icon::None, Buttons::Ok, {}};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(asked);
  }
  Show(asked);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!modals_.empty()) {
      script = std::move(modals_.front());
      modals_.pop_front();
    }
  }
  // The script runs unlocked: it may click buttons that ask further questions.
  const int result = script ? script(dialog) : QDialog::Rejected;
  // Keeps dialog->result() in step with the returned value; setResult() does not emit the finished
  // signal.
  dialog->setResult(result);
  return result;
}

ScopedScriptedDialogs::ScopedScriptedDialogs() {
  auto dialogs = std::make_unique<ScriptedDialogs>();
  // The plain pointer is taken before ownership moves to the global provider. It stays valid only
  // while this provider remains installed.
  dialogs_ = dialogs.get();
  previous_ = SetProvider(std::move(dialogs));
}

// The provider handed back by SetProvider is discarded, which destroys the ScriptedDialogs. Nested
// scopes must end in reverse order to restore the right one.
ScopedScriptedDialogs::~ScopedScriptedDialogs() { SetProvider(std::move(previous_)); }

}  // namespace qxui
