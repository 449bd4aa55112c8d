// The one door through which the windows of both programs ask the operator something: message
// boxes, text and password boxes, file and folder choosers and modal windows. The windows never
// open a QMessageBox or QFileDialog themselves; they call these functions, and tests install a
// ScriptedDialogs provider that answers from a script and records what was asked.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QDialog;
class QString;
class QWidget;

namespace qxui {

enum class Icon { None, Information, Warning, Error, Question };
enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel, AbortRetryIgnore };

// Answers carry the numbers the windows compare against.
enum Answer : int { IdOk = 1, IdCancel = 2, IdAbort = 3, IdRetry = 4, IdIgnore = 5, IdYes = 6, IdNo = 7 };

struct FileRequest {
  std::string caption;
  std::string folder;       // where the chooser opens; empty: the current one
  std::string file_name;    // preset name
  std::string filter;       // "BIN file(*.bin)|*.bin|All(*.*)|*.*" (description|pattern pairs)
  std::string default_ext;  // ".bin": added to a typed name without extension
  bool save = false;        // a save chooser (may name a new file) instead of an open chooser
};

class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  // A message box; returns one of Answer. Closing the box counts as Cancel (No for YesNo).
  // `default_answer` is the answer of the button Enter presses; 0: the first button.
  virtual int Message(QWidget* parent, const std::string& text, const std::string& caption, Icon icon,
                      Buttons buttons, int default_answer) = 0;
  // A one-line text box; nullopt when cancelled. password hides the typed text.
  virtual std::optional<std::string> Text(QWidget* parent, const std::string& caption, const std::string& prompt,
                                          const std::string& value, bool password) = 0;
  // A file chooser; the chosen path, or nullopt when cancelled.
  virtual std::optional<std::string> File(QWidget* parent, const FileRequest& request) = 0;
  // A folder chooser; the chosen folder, or nullopt when cancelled.
  virtual std::optional<std::string> Folder(QWidget* parent, const std::string& caption,
                                            const std::string& folder) = 0;
  // Shows a window modally; returns QDialog::Accepted (1) or QDialog::Rejected (0).
  virtual int Modal(QDialog* dialog) = 0;
};

// Installs a provider; returns the previous one. nullptr restores the real dialogs.
std::unique_ptr<DialogProvider> SetProvider(std::unique_ptr<DialogProvider> provider);

// A box whose Yes deletes or overwrites something passes IdNo as `default_answer`, so that Enter
// alone never does it.
int MessageBox(QWidget* parent, const std::string& text, const std::string& caption,
               Icon icon = Icon::None, Buttons buttons = Buttons::Ok, int default_answer = 0);
std::optional<std::string> InputBox(QWidget* parent, const std::string& caption, const std::string& prompt,
                                    const std::string& value = {}, bool password = false);
std::optional<std::string> ChooseFile(QWidget* parent, const FileRequest& request);
std::optional<std::string> ChooseFolder(QWidget* parent, const std::string& caption, const std::string& folder);
int ShowModal(QDialog* dialog);

// The width a window needs so that a window manager's title bar shows `title` whole: message and
// text boxes are at least this wide.
int TitleWidth(const QString& title);

// Turns "BIN file(*.bin)|*.bin|..." into the chooser's "BIN file (*.bin);;..." form.
std::string QtFilter(const std::string& filter);

// Routes the drive library's operator messages (qx::ShowMessage) to MessageBox with an Ok
// button. A message raised off the UI thread is queued to the UI thread and does not block the
// caller. Call once the QApplication exists; the returned object restores the old handler.
class LibraryMessageRoute {
 public:
  LibraryMessageRoute();
  ~LibraryMessageRoute();
  LibraryMessageRoute(const LibraryMessageRoute&) = delete;
  LibraryMessageRoute& operator=(const LibraryMessageRoute&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A provider for tests: each request is recorded and answered from the queued answers of its
// kind; with none queued, messages answer their default (Ok, Cancel, No ...), boxes and choosers
// are cancelled and modal windows are rejected. Answers and records are safe across threads.
// Like a real box, a request asked on the UI thread stays "shown" for a while before it is
// answered, and the event loop runs meanwhile (timers fire, posted work runs, other buttons can be
// clicked): by default for ShownFor(), or until a hold set with HoldNextUntil ends.
class ScriptedDialogs : public DialogProvider {
 public:
  struct Asked {
    enum Kind { kMessage, kText, kFile, kFolder, kModal } kind;
    std::string text;     // message text, prompt, file caption, folder caption, window object name
    std::string caption;  // box caption or window title
    Icon icon = Icon::None;
    Buttons buttons = Buttons::Ok;
    FileRequest file;     // for kFile
    int default_answer = 0;  // for kMessage: the answer of the default button (0: the first)
  };

  void AnswerMessage(int answer);
  void AnswerText(std::optional<std::string> text);
  void AnswerFile(std::optional<std::string> path);
  void AnswerFolder(std::optional<std::string> folder);
  // The script gets the window before it would show (set fields, click) and returns the result.
  void AnswerModal(std::function<int(QDialog*)> script);

  // How long each box stays shown, running the event loop, before its answer (default 5 ms).
  void SetShownFor(std::chrono::milliseconds shown);
  // The next request of any kind stays shown until `until` returns true (asked as the loop runs)
  // or `limit` passes. `while_shown` runs once inside the loop, after the box is shown (a test
  // clicks other controls there).
  void HoldNextUntil(std::function<bool()> until, std::chrono::milliseconds limit,
                     std::function<void()> while_shown = {});
  // Every request from now on runs `while_shown` once inside its loop (nullptr: none).
  void WhileEveryShown(std::function<void(const Asked&)> while_shown);
  // Every message box from now on is told, with the answer it returns, once answered (on the
  // thread that asked; nullptr: none).
  void WhenEveryAnswered(std::function<void(const Asked&, int answer)> answered);

  std::vector<Asked> Log() const;
  std::vector<std::string> MessageTexts() const;
  void Clear();

  int Message(QWidget*, const std::string& text, const std::string& caption, Icon icon, Buttons buttons,
              int default_answer) override;
  std::optional<std::string> Text(QWidget*, const std::string& caption, const std::string& prompt,
                                  const std::string& value, bool password) override;
  std::optional<std::string> File(QWidget*, const FileRequest& request) override;
  std::optional<std::string> Folder(QWidget*, const std::string& caption, const std::string& folder) override;
  int Modal(QDialog* dialog) override;

 private:
  mutable std::mutex mutex_;
  std::vector<Asked> log_;
  std::deque<int> messages_;
  std::deque<std::optional<std::string>> texts_;
  std::deque<std::optional<std::string>> files_;
  std::deque<std::optional<std::string>> folders_;
  std::deque<std::function<int(QDialog*)>> modals_;
  std::chrono::milliseconds shown_for_{5};
  struct Hold {
    std::function<bool()> until;
    std::chrono::milliseconds limit{0};
    std::function<void()> while_shown;
  };
  std::deque<Hold> holds_;
  std::function<void(const Asked&)> every_shown_;
  std::function<void(const Asked&, int)> every_answered_;
  // Runs the event loop while the request `asked` is shown (UI thread only; elsewhere returns).
  void Show(const Asked& asked);
};

// Installs a ScriptedDialogs for the life of the object and gives access to it.
class ScopedScriptedDialogs {
 public:
  ScopedScriptedDialogs();
  ~ScopedScriptedDialogs();
  ScriptedDialogs& operator*() { return *dialogs_; }
  ScriptedDialogs* operator->() { return dialogs_; }

 private:
  ScriptedDialogs* dialogs_;
  std::unique_ptr<DialogProvider> previous_;
};

}  // namespace qxui
