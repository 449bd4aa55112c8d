// Replacing a file's content so that a power loss at any moment leaves either the old or the new
// content on disk, never an empty or partly written file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform {

enum class ReplaceResult {
  Done,
  CannotCreate,   // the temporary file cannot be created
  CannotWrite,    // writing or flushing the temporary file failed
  CannotReplace,  // the rename over the target failed
};

// Writes `content` to a temporary file of this call's own beside `path`
// ("<path>.<process id>.<number>.saving", created new, so two writers of one file, in this process
// or another, never share one), flushes it to the disk, renames it over `path` and flushes the
// folder that holds both, so the rename itself is on the disk. On failure the temporary file is
// removed and `path` is as it was; `temp`, when given, receives the temporary file's name. A
// temporary file a crash leaves behind is never read.
ReplaceResult ReplaceFileDurably(const std::string& path, std::string_view content, std::string* temp = nullptr);

// Whether ReplaceFileDurably could replace `path` now, asked before anything depends on it: its
// folder can be written (a new file made in it) and the file, where it exists, too; the fault
// point below answers as the replacement would. False with the reason in `why`.
bool CanReplaceFile(const std::string& path, std::string& why);

// Appends `content` to the file `path` (created when missing) in one write, flushed to the disk:
// rows that other writers append between two writes of this one are kept. A file whose last line
// was cut short (a power loss in an earlier append) gets a line end first, so the new text starts
// a line of its own. False when the file cannot be opened or written (the fault point below
// applies to it as to a replacement: CannotCreate fails the open, CannotWrite the write).
bool AppendDurably(const std::string& path, std::string_view content);

// An exclusive lock of the file `path` (created when missing, writable by every user) between
// the programs that use it, on this machine and on others where the folder's file system honours
// locks, held from construction until destruction; the constructor waits for it. Each object
// holds a lock of its own, so two threads of one program exclude each other too; one thread must
// not take a second lock of the same file while it holds one. The system releases it when the
// holder ends, also when it is killed.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // False when the lock could not be taken (the file cannot be opened, or the file system takes
  // no locks): the reason in Why().
  bool Held() const { return held_; }
  const std::string& Why() const { return why_; }

 private:
  int fd_ = -1;
  bool held_ = false;
  std::string why_;
};

// The fault point of the replacements, for tests that need a file that cannot be replaced: while
// set, each replacement asks `fault` with the target's path, and a result other than Done fails
// that replacement at that step as the file system would (the temporary file is made and removed
// again for CannotWrite and CannotReplace; `path` stays as it was). An empty function clears it.
using ReplaceFault = std::function<ReplaceResult(const std::string& path)>;
void SetReplaceFault(ReplaceFault fault);

}  // namespace platform
