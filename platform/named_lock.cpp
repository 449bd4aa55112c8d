#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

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

std::string NamedLockFolder() {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  if (!g_folder.empty()) return g_folder;
  // A folder of this user's own in the temporary folder: in the shared, world-writable folder
  // itself another user's file of the same name would make the lock fail or wait for ever.
  std::error_code error;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  const std::string folder = (error ? std::string("/tmp") : temp.string()) + "/qx-locks-" + std::to_string(::getuid());
  ::mkdir(folder.c_str(), 0700);
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid() ||
      (status.st_mode & 077) != 0) {
    return {};  // someone else's, or open to others: no file lock rather than a shared one
  }
  return folder;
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
