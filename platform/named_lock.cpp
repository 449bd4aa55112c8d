#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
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
  std::error_code error;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  return error ? std::string("/tmp") : temp.string();
}

NamedLock::NamedLock(const std::string& name) : name_(name) {
  Entry& entry = EntryOf(name_);
  entry.mutex.lock();
  if (entry.depth++ > 0) {
    fd_ = entry.fd;
    return;
  }
  const std::string path = NamedLockFolder() + "/" + name_ + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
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
