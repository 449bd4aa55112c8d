// A lock shared by name between the threads of this program and between programs on this
// machine: an in-process mutex per name plus an exclusive lock on the file "<name>.lock" in the
// lock folder. Unless set, that is a folder no other user can create: "/run/corvath" for root,
// "corvath" in the user's runtime folder ($XDG_RUNTIME_DIR) otherwise. Where it cannot be used
// (no runtime folder, or the folder is someone else's or open to others) no file lock is taken,
// and that is traced. The thread that holds a lock may take it again; it is released when every
// hold has ended.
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
// The default folder for a user: "<run_root>/corvath" for root (uid 0), "<runtime_dir>/corvath"
// otherwise; empty when a user has no runtime folder.
std::string DefaultNamedLockFolder(unsigned uid, const std::string& runtime_dir, const std::string& run_root = "/run");
// Makes folder (mode 0700) where missing; true when it is a folder of uid's own that no other user
// may write to, inside a folder no other user may write to either (so no other user can have made
// it or can replace it).
bool PrepareNamedLockFolder(const std::string& folder, unsigned uid);

}  // namespace platform
