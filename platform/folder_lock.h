// A lock that one program holds on a folder for its life: an exclusive lock on a file in that
// folder, taken without waiting. The holder writes who it is into the file, so a program refused
// the lock can name the holder. The system releases the lock when the holder ends, also when it
// is killed; a file left behind by an ended holder takes nothing.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace platform {

class FolderLock {
 public:
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock of the file `path` (created when it is missing, readable by every user so
  // that another user's program can name the holder) and writes `holder` into it. nullptr when
  // another program holds it (its text in `held_by`) or the file cannot be opened (`held_by`
  // empty, the reason in `why`). Within this program the lock is one: a second Take of the same
  // path while the first is held shares it.
  static std::shared_ptr<FolderLock> Take(const std::string& path, const std::string& holder, std::string& held_by,
                                          std::string& why);

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Who this program is, for a lock's holder text: user name, process number, host name.
std::string ThisProgramHolder();

}  // namespace platform
