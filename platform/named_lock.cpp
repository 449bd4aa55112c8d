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

std::mutex& ProcessMutex(const std::string& name) {
  static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  auto& slot = mutexes[name];
  if (!slot) slot = std::make_unique<std::mutex>();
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
  ProcessMutex(name_).lock();
  const std::string path = NamedLockFolder() + "/" + name_ + ".lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return;
  int result;
  do {
    result = ::flock(fd_, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

NamedLock::~NamedLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  ProcessMutex(name_).unlock();
}

}  // namespace platform
