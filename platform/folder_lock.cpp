/*
 * Take looks for a live lock of the path in a process-wide map and shares it; otherwise it opens
 * the file, tries the lock without waiting and records the new object. The map holds weak
 * pointers, so the lock ends with its last user's shared pointer, not with the map entry.
 */
#include "platform/folder_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

namespace platform {

FolderLock::~FolderLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

namespace {
std::mutex g_held_mutex;
std::map<std::string, std::weak_ptr<FolderLock>> g_held;  // by the path as given, made absolute
}  // namespace

std::shared_ptr<FolderLock> FolderLock::Take(const std::string& path, const std::string& holder, std::string& held_by,
                                             std::string& why) {
  held_by.clear();
  why.clear();
  std::error_code ec;
  const std::string key = std::filesystem::weakly_canonical(path, ec).string();
  // Held to the end of Take: two descriptors of one process conflict under flock, so a second
  // thread that also missed the map would be refused by its own program.
  std::lock_guard<std::mutex> lock(g_held_mutex);
  if (auto held = g_held[key].lock()) return held;
  // Read and write for this user, read for the others: another user's program opens it read-only
  // (a lock on a read-only file is a lock all the same) and can read the holder's name.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644 & ~mask);
  const bool writable = fd >= 0;
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // Saved at once, since the calls below can change errno.
    const int error = errno;
    if (error == EWOULDBLOCK) {
      char text[512];
      const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
      held_by.assign(text, n > 0 ? static_cast<std::size_t>(n) : 0);
      while (!held_by.empty() && (held_by.back() == '\n' || held_by.back() == '\r')) held_by.pop_back();
      if (held_by.empty()) held_by = "another program";
    } else {
      why = std::strerror(error);
    }
    ::close(fd);
    return nullptr;
  }
  // A descriptor opened read-only holds the lock just as well but cannot record the holder, so the
  // file keeps its earlier text.
  if (writable) {
    const std::string text = holder + "\n";
    // Emptied first, so that a shorter name does not keep the tail of a longer one.
    if (::ftruncate(fd, 0) == 0) {
      [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
    }
  }
  std::shared_ptr<FolderLock> taken(new FolderLock(fd));
  g_held[key] = taken;
  return taken;
}

std::string ThisProgramHolder() {
  std::string user;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_name != nullptr) {
    user = entry->pw_name;
  } else {
    user = "uid " + std::to_string(::getuid());
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return "user " + user + ", process " + std::to_string(::getpid()) + (host[0] != '\0' ? " on " + std::string(host) : "");
}

}  // namespace platform
