// A lock shared by name between the threads of this program and between programs on this
// machine: an in-process mutex per name plus an exclusive lock on the file "<name>.lock" in the
// lock folder (unless set, "qx-locks-<uid>" in the system's temporary folder, this user's own
// and closed to others; where that folder is someone else's or open to others, no file lock is
// taken). The thread that holds a lock may take
// it again; it is released when every hold has ended.
#pragma once

#include <string>

namespace platform {

class NamedLock {
 public:
  // Waits without time limit until the lock is held.
  explicit NamedLock(const std::string& name);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // False when the lock file could not be used; the in-process lock is held all the same.
  bool HoldsFileLock() const { return fd_ >= 0; }

 private:
  std::string name_;
  int fd_ = -1;
};

// Folder of the lock files (tests use a folder of their own); empty restores the default.
void SetNamedLockFolder(const std::string& folder);
// The folder in use; empty when the default one cannot be used safely.
std::string NamedLockFolder();

}  // namespace platform
