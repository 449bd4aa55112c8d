#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/trace_sink.h"

namespace platform {
namespace {

std::mutex g_registry_mutex;
std::string g_folder;

// One per name. The thread that holds it may take it again; the lock file is taken by the
// outermost hold only (a second flock from this process would wait for itself).
struct Entry {
  std::recursive_mutex mutex;
  int depth = 0;  // holds of the current holder; guarded by mutex
  int fd = -1;
};

Entry& EntryOf(const std::string& name) {
  static std::map<std::string, std::unique_ptr<Entry>> entries;
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  auto& slot = entries[name];
  if (!slot) slot = std::make_unique<Entry>();
  return *slot;
}

}  // namespace

void SetNamedLockFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  g_folder = folder;
}

std::string DefaultNamedLockFolder(unsigned uid, const std::string& runtime_dir, const std::string& run_root) {
  if (uid == 0) return run_root + "/corvath";
  if (runtime_dir.empty() || runtime_dir.front() != '/') return {};
  return runtime_dir + "/corvath";
}

bool PrepareNamedLockFolder(const std::string& folder, unsigned uid) {
  if (folder.empty()) return false;
  const std::string parent = std::filesystem::path(folder).parent_path().string();
  struct stat above {};
  // The folder above belongs to this user or root and lets no other user add or replace entries.
  if (::stat(parent.c_str(), &above) != 0 || !S_ISDIR(above.st_mode) || (above.st_uid != uid && above.st_uid != 0) ||
      (above.st_mode & 022) != 0) {
    return false;
  }
  ::mkdir(folder.c_str(), 0700);
  struct stat status {};
  return ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == uid &&
         (status.st_mode & 022) == 0;
}

std::string NamedLockFolder() {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  if (!g_folder.empty()) return g_folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const unsigned uid = ::geteuid();
  const std::string folder = DefaultNamedLockFolder(uid, runtime != nullptr ? runtime : "");
  if (PrepareNamedLockFolder(folder, uid)) return folder;
  // Without the lock files two programs may discover the same drives at once: say so, once.
  static bool said = false;
  if (!said) {
    said = true;
    TraceOutput("######### - no lock folder" + (folder.empty() ? std::string(" (no runtime folder: XDG_RUNTIME_DIR is not set)")
                                                                : " (" + folder + " is not a folder of this user's own, closed to others)") +
                ": this program's discovery is not kept apart from other programs'\n");
  }
  return {};
}

NamedLock::NamedLock(const std::string& name) : name_(name) {
  Entry& entry = EntryOf(name_);
  entry.mutex.lock();
  if (entry.depth++ > 0) {
    fd_ = entry.fd;
    return;
  }
  const std::string folder = NamedLockFolder();
  int fd = -1;
  if (!folder.empty()) fd = ::open((folder + "/" + name_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    int result;
    do {
      result = ::flock(fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  entry.fd = fd;
  fd_ = fd;
}

NamedLock::~NamedLock() {
  Entry& entry = EntryOf(name_);
  if (--entry.depth == 0 && entry.fd >= 0) {
    ::flock(entry.fd, LOCK_UN);
    ::close(entry.fd);
    entry.fd = -1;
  }
  entry.mutex.unlock();
}

}  // namespace platform
