#include "platform/linux/disk_guard.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace platform::linux_backend {
namespace {

std::string ReadFirstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

// The mount table and the swap list write blanks and backslashes as \ooo.
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 2])) && std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
      out += static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

// The block devices that share a disk's fate: the disk, its partitions and everything stacked on
// any of them, by name and by "major:minor".
struct Stack {
  std::set<std::string> names;
  std::set<std::string> numbers;
};

void AddWithHolders(const fs::path& dir, Stack& stack, int depth) {
  if (depth > 16) return;  // a loop in the holders would be a broken sysfs; stop anyway
  stack.names.insert(dir.filename().string());
  const std::string number = ReadFirstLine(dir / "dev");
  if (!number.empty()) stack.numbers.insert(number);
  std::error_code error;
  for (fs::directory_iterator it(dir / "holders", error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    const fs::path holder = fs::canonical(it->path(), ignored);
    if (!ignored) AddWithHolders(holder, stack, depth + 1);
  }
}

Stack StackOf(const fs::path& disk) {
  Stack stack;
  AddWithHolders(disk, stack, 0);
  std::error_code error;
  for (fs::directory_iterator it(disk, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && fs::exists(it->path() / "partition", ignored)) AddWithHolders(it->path(), stack, 1);
  }
  return stack;
}

bool IsUsbDevice(const fs::path& dir) {
  const std::string name = dir.filename().string();
  std::error_code error;
  return !name.empty() && name.find(':') == std::string::npos && fs::exists(dir / "busnum", error) &&
         fs::exists(dir / "devnum", error);
}

bool BehindUsb(const fs::path& device, const fs::path& sys_root) {
  for (fs::path at = device.parent_path(); at.has_relative_path() && at != sys_root; at = at.parent_path()) {
    if (IsUsbDevice(at)) return true;
  }
  return false;
}

// NVMe namespace names of a controller ("nvme0" -> "nvme0n1", "nvme0n2"), without partitions.
bool IsNamespaceOf(const std::string& name, const std::string& controller) {
  if (name.rfind(controller + "n", 0) != 0 || name.size() == controller.size() + 1) return false;
  return name.find_first_not_of("0123456789", controller.size() + 1) == std::string::npos;
}

}  // namespace

std::optional<std::string> DiskGuard::Refusal(const std::string& device_path) const {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(device_path, error);
  if (error) resolved = device_path;
  const std::string name = resolved.filename().string();
  const fs::path sys = fs::weakly_canonical(files_.sys_root, error);
  const fs::path block = sys / "class" / "block";

  // The sysfs folders of the disks behind the path, and of the device to test for USB parents.
  std::vector<fs::path> disks;
  fs::path device;
  if (!name.empty() && fs::exists(block / name, error)) {
    fs::path dir = fs::canonical(block / name, error);
    if (!error && fs::exists(dir / "partition", error)) dir = dir.parent_path();
    if (!error) disks.push_back(dir);
    device = dir;
  } else if (!name.empty() && fs::exists(sys / "class" / "scsi_generic" / name / "device", error)) {
    device = fs::canonical(sys / "class" / "scsi_generic" / name / "device", error);
    for (fs::directory_iterator it(device / "block", error), end; !error && it != end; it.increment(error)) {
      std::error_code ignored;
      const fs::path dir = fs::canonical(it->path(), ignored);
      if (!ignored) disks.push_back(dir);
    }
    error.clear();
  } else if (!name.empty() && fs::exists(sys / "class" / "nvme" / name, error)) {
    device = fs::canonical(sys / "class" / "nvme" / name, error);
    for (fs::directory_iterator it(block, error), end; !error && it != end; it.increment(error)) {
      const std::string entry = it->path().filename().string();
      std::error_code ignored;
      const fs::path dir = fs::canonical(it->path(), ignored);
      if (!ignored && IsNamespaceOf(entry, name)) disks.push_back(dir);
    }
    error.clear();
  }
  if (device.empty()) return "is not a disk known to sysfs";

  Stack stack;
  for (const fs::path& disk : disks) {
    Stack one = StackOf(disk);
    stack.names.insert(one.names.begin(), one.names.end());
    stack.numbers.insert(one.numbers.begin(), one.numbers.end());
  }

  // Mount table: "id parent major:minor root mount-point options [tags] - type source options".
  std::ifstream mounts(files_.mountinfo);
  std::string mounted;
  for (std::string line; std::getline(mounts, line);) {
    const std::vector<std::string> f = Fields(line);
    if (f.size() < 5) continue;
    std::size_t dash = 5;
    while (dash < f.size() && f[dash] != "-") ++dash;
    const std::string source = dash + 2 < f.size() ? Unescape(f[dash + 2]) : std::string();
    const bool ours = stack.numbers.count(f[2]) != 0 ||
                      (source.rfind("/dev/", 0) == 0 && stack.names.count(fs::path(source).filename().string()) != 0);
    if (!ours) continue;
    const std::string point = Unescape(f[4]);
    if (point == "/") return "holds the root file system";
    if (mounted.empty()) mounted = (source.empty() ? f[2] : source) + " on " + point;
  }
  if (!mounted.empty()) return "holds a mounted file system (" + mounted + ")";

  // Swap list: a header line, then "file type size used priority".
  std::ifstream swaps(files_.swaps);
  std::string line;
  std::getline(swaps, line);
  while (std::getline(swaps, line)) {
    const std::vector<std::string> f = Fields(line);
    if (f.empty()) continue;
    const std::string file = Unescape(f[0]);
    if (stack.names.count(fs::path(file).filename().string()) != 0) return "holds active swap (" + file + ")";
  }

  if (usb_only_ && !BehindUsb(device, sys)) return "is not behind a USB bridge";
  return std::nullopt;
}

std::optional<std::vector<std::string>> DiskGuard::RootDisks() const {
  // The root's entry of the mount table: its "major:minor" and its source.
  std::ifstream mounts(files_.mountinfo);
  std::string number;
  std::string source;
  for (std::string line; std::getline(mounts, line);) {
    const std::vector<std::string> f = Fields(line);
    if (f.size() < 5 || Unescape(f[4]) != "/") continue;
    std::size_t dash = 5;
    while (dash < f.size() && f[dash] != "-") ++dash;
    number = f[2];
    source = dash + 2 < f.size() ? Unescape(f[dash + 2]) : std::string();
  }
  if (number.empty()) return std::nullopt;
  const std::string source_name = source.rfind("/dev/", 0) == 0 ? fs::path(source).filename().string() : "";

  std::error_code error;
  const fs::path block = fs::weakly_canonical(files_.sys_root, error) / "class" / "block";
  std::vector<std::string> disks;
  for (fs::directory_iterator it(block, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    const fs::path dir = fs::canonical(it->path(), ignored);
    if (ignored || fs::exists(dir / "partition", ignored)) continue;
    const Stack stack = StackOf(dir);
    if (stack.numbers.count(number) == 0 && (source_name.empty() || stack.names.count(source_name) == 0)) continue;
    const std::string dev = ReadFirstLine(dir / "dev");
    if (!dev.empty()) disks.push_back(dev);
  }
  if (disks.empty()) return std::nullopt;
  return disks;
}

}  // namespace platform::linux_backend
