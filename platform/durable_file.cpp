/*
 * Files are replaced by writing a temporary beside the target, flushing it, renaming it over the
 * target and then flushing the folder, in that order. Appends write to the file itself and flush
 * the folder only for a file they created. Both, and the check made ahead of a replacement, first
 * ask the one process-wide fault function, which a mutex guards. The lock class stands apart from
 * these and ties its lock to an open descriptor.
 */
#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

namespace platform {
namespace {

std::mutex g_fault_mutex;
std::shared_ptr<const ReplaceFault> g_fault;

// Copies the shared pointer under the mutex and calls the function after releasing it, so the
// function may itself call SetReplaceFault without deadlock and stays alive if another thread
// replaces it meanwhile.
ReplaceResult FaultFor(const std::string& path) {
  std::shared_ptr<const ReplaceFault> fault;
  {
    std::lock_guard lock(g_fault_mutex);
    fault = g_fault;
  }
  return fault != nullptr && *fault ? (*fault)(path) : ReplaceResult::Done;
}

bool WriteAll(int fd, std::string_view content) {
  // write may take fewer bytes than asked: if 4 of 10 go out, the view shrinks to the last 6 and
  // the loop goes on. A signal before any byte was written only repeats the call.
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A temporary file of this writer's own beside `path`, created new; -1 when none can be made.
int CreateOwnTemp(const std::string& path, std::string& temp) {
  static std::atomic<unsigned long> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // For "a.csv" in process 812 the first name is "a.csv.812.0.saving". The atomic counter gives
    // each thread a different number, and O_EXCL refuses a name that already exists.
    temp = path + "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".saving";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // A name a crashed writer of an earlier process with this process id left is skipped.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Flushes the folder entry of a rename; a folder that cannot be opened or flushed (some file
// systems refuse it) leaves the rename as the file system keeps it.
void SyncFolderOf(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // A bare file name such as "a.csv" has an empty parent path, which open would refuse; its folder
  // is the current one.
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void SetReplaceFault(ReplaceFault fault) {
  auto held = fault ? std::make_shared<const ReplaceFault>(std::move(fault)) : nullptr;
  std::lock_guard lock(g_fault_mutex);
  g_fault = std::move(held);
}

ReplaceResult ReplaceFileDurably(const std::string& path, std::string_view content, std::string* temp_name) {
  const ReplaceResult fault = FaultFor(path);
  std::string temp;
  const int fd = fault == ReplaceResult::CannotCreate ? -1 : CreateOwnTemp(path, temp);
  if (temp_name != nullptr) *temp_name = temp;
  if (fd < 0) return ReplaceResult::CannotCreate;
  // The flush must come before the rename, otherwise a power loss could leave the new name on disk
  // without its content.
  const bool written = fault != ReplaceResult::CannotWrite && WriteAll(fd, content) && ::fsync(fd) == 0;
  // Closed in a statement of its own so that a failed write still releases the descriptor; a close
  // that reports an error counts as a failed write.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(temp.c_str());
    return ReplaceResult::CannotWrite;
  }
  if (fault == ReplaceResult::CannotReplace || std::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return ReplaceResult::CannotReplace;
  }
  SyncFolderOf(path);
  return ReplaceResult::Done;
}

bool CanReplaceFile(const std::string& path, std::string& why) {
  if (FaultFor(path) != ReplaceResult::Done) {
    why = "the file cannot be replaced";
    return false;
  }
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  if (::access(folder.c_str(), W_OK) != 0) {
    why = "its folder " + folder.string() + " cannot be written: " + std::strerror(errno);
    return false;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    why = "a folder has its name";
    return false;
  }
  if (std::filesystem::exists(path, ec) && ::access(path.c_str(), W_OK) != 0) {
    why = std::string("the file cannot be written: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool AppendDurably(const std::string& path, std::string_view content) {
  const ReplaceResult fault = FaultFor(path);
  if (fault == ReplaceResult::CannotCreate) return false;
  std::error_code ec;
  const bool existed = std::filesystem::exists(path, ec);
  // Reading is needed for the look at the last byte, and O_APPEND puts each write at the file's
  // current end, whatever other writers added since.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  std::string text;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  // Starts as a line end so that an empty file gets no extra one. A file holding "a,1" has size 3,
  // the byte at offset 2 is '1', and "\r\n" goes in front of the new text.
  char last = '\n';
  if (size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n') text = "\r\n";
  text += content;
  const bool written = fault != ReplaceResult::CannotWrite && WriteAll(fd, text) && ::fsync(fd) == 0;
  ::close(fd);
  if (written && !existed) SyncFolderOf(path);
  return written;
}

FileLock::FileLock(const std::string& path) {
  // Made open to every user (whatever the mask of the program that makes it): a station of
  // another user that shares the file takes the same lock.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd_ >= 0) {
    ::fchmod(fd_, 0666);
  } else if (errno == EEXIST) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd_ < 0) {
    why_ = std::string("the lock file cannot be opened (") + std::strerror(errno) + ")";
    return;
  }
  // Zeroed start and length cover the whole file however it grows, and open file description locks
  // require l_pid to be 0.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  while (::fcntl(fd_, F_OFD_SETLKW, &lock) != 0) {
    if (errno == EINTR) continue;
    why_ = std::string("the file system takes no lock of it (") + std::strerror(errno) + ")";
    return;
  }
  held_ = true;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

}  // namespace platform
