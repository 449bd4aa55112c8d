#include "simdrive/identity_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

namespace simdrive {
namespace {

std::mutex& PathLock() {
  static std::mutex lock;
  return lock;
}

std::string& ChosenPath() {
  static std::string path;
  return path;
}

// The last field of every line: a line that holds it was written whole.
constexpr const char* kLineEnd = "end";

std::mutex g_listener_mutex;
IdentityListener g_identity_listener;

// Fields never hold the separators, so a line always splits back into its three fields.
std::string Clean(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

void AddDrive(std::vector<std::string>& drives, const std::string& drive) {
  for (const std::string& known : drives) {
    if (known == drive) return;
  }
  drives.push_back(drive);
}

}  // namespace

void SetIdentityLogPath(std::string path) {
  std::lock_guard<std::mutex> lock(PathLock());
  ChosenPath() = std::move(path);
}

std::string IdentityLogPath() {
  {
    std::lock_guard<std::mutex> lock(PathLock());
    if (!ChosenPath().empty()) return ChosenPath();
  }
  const char* named = std::getenv(kIdentityLogVariable);
  return named != nullptr ? std::string(named) : std::string();
}

std::string NewDriveKey() {
  static std::atomic<unsigned> count{0};
  static const unsigned salt = [] {
    std::random_device device;
    return static_cast<unsigned>(device());
  }();
  char key[64];
  std::snprintf(key, sizeof key, "%ld-%08x-%u", static_cast<long>(::getpid()), salt, ++count);
  return key;
}

bool RecordIdentity(std::string_view drive_key, std::string_view serial, std::string_view eui64) {
  const std::string path = IdentityLogPath();
  if (path.empty()) return true;
  // The line starts on a line of its own even after a line a killed process left cut, and ends
  // in a field of its own that says it was written whole.
  const std::string line =
      '\n' + Clean(drive_key) + '\t' + Clean(serial) + '\t' + Clean(eui64) + '\t' + kLineEnd + '\n';
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // One write with O_APPEND: lines of several drives and processes never interleave.
  ssize_t written;
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  ::close(fd);
  const bool whole = written == static_cast<ssize_t>(line.size());
  if (whole) {
    IdentityListener listener;
    {
      std::lock_guard<std::mutex> lock(g_listener_mutex);
      listener = g_identity_listener;
    }
    if (listener) listener(drive_key);
  }
  return whole;
}

void SetIdentityListener(IdentityListener listener) {
  std::lock_guard<std::mutex> lock(g_listener_mutex);
  g_identity_listener = std::move(listener);
}

std::vector<IdentityRecord> ReadIdentityLog(const std::string& path) {
  std::vector<IdentityRecord> records;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // A line is whole when it has its three fields and the end field after them: a line cut by a
    // kill lacks the end field (the next line starts on a line of its own), and blank lines
    // separate the lines.
    const std::size_t first = line.find('\t');
    const std::size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    const std::size_t third = second == std::string::npos ? second : line.find('\t', second + 1);
    if (third == std::string::npos || line.compare(third + 1, std::string::npos, kLineEnd) != 0) continue;
    records.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1),
                       line.substr(second + 1, third - second - 1)});
  }
  return records;
}

std::vector<SharedIdentity> SharedIdentities(const std::vector<IdentityRecord>& records) {
  std::map<std::string, std::vector<std::string>> serials;
  std::map<std::string, std::vector<std::string>> euis;
  std::vector<std::pair<SharedIdentity::Kind, std::string>> order;
  for (const IdentityRecord& record : records) {
    if (!record.serial.empty()) {
      auto [it, added] = serials.try_emplace(record.serial);
      if (added) order.emplace_back(SharedIdentity::Kind::Serial, record.serial);
      AddDrive(it->second, record.drive);
    }
    if (!record.eui64.empty()) {
      auto [it, added] = euis.try_emplace(record.eui64);
      if (added) order.emplace_back(SharedIdentity::Kind::Eui64, record.eui64);
      AddDrive(it->second, record.drive);
    }
  }
  std::vector<SharedIdentity> shared;
  for (const auto& [kind, value] : order) {
    const auto& drives = kind == SharedIdentity::Kind::Serial ? serials[value] : euis[value];
    if (drives.size() > 1) shared.push_back({kind, value, drives});
  }
  return shared;
}

}  // namespace simdrive
