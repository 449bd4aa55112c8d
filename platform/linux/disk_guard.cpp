#include "platform/linux/disk_guard.h"

#include "platform/linux/linux_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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
  std::vector<std::string> members;  // the disk and its partitions
  std::vector<std::string> holders;  // what is stacked on them
};

void AddWithHolders(const fs::path& dir, Stack& stack, int depth, bool member) {
  if (depth > 16) return;  // a loop in the holders would be a broken sysfs; stop anyway
  stack.names.insert(dir.filename().string());
  (member ? stack.members : stack.holders).push_back(dir.filename().string());
  const std::string number = ReadFirstLine(dir / "dev");
  if (!number.empty()) stack.numbers.insert(number);
  std::error_code error;
  for (fs::directory_iterator it(dir / "holders", error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    const fs::path holder = fs::canonical(it->path(), ignored);
    if (!ignored) AddWithHolders(holder, stack, depth + 1, false);
  }
}

Stack StackOf(const fs::path& disk) {
  Stack stack;
  AddWithHolders(disk, stack, 0, true);
  std::error_code error;
  for (fs::directory_iterator it(disk, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && fs::exists(it->path() / "partition", ignored)) AddWithHolders(it->path(), stack, 1, true);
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

// The block devices (their sysfs folders) a mount or swap source names; none for a source that
// is no "/dev/" node or that sysfs does not know.
std::vector<fs::path> SourceDevices(const std::string& source, const std::string& type, const fs::path& sys,
                                    const std::string& dev_root) {
  std::vector<fs::path> devices;
  if (source.rfind("/dev/", 0) != 0 || source.size() == 5) return devices;
  const std::string relative = source.substr(5);
  const fs::path block = sys / "class" / "block";
  std::error_code error;
  auto add = [&](const std::string& name) {
    std::error_code ignored;
    if (name.empty() || name == "." || name == ".." || !fs::exists(block / name, ignored)) return false;
    const fs::path dir = fs::canonical(block / name, ignored);
    if (ignored) return false;
    devices.push_back(dir);
    return true;
  };
  // The node in /dev, its links followed.
  const fs::path dev = fs::weakly_canonical(dev_root, error);
  const fs::path node = dev / relative;
  std::error_code ignored;
  if (!error && fs::exists(fs::symlink_status(node, ignored))) {
    add(SysfsBlockName(node.string(), sys.string()));
  }
  // A device-mapper name, through dm/name.
  if (devices.empty() && relative.rfind("mapper/", 0) == 0) {
    const std::string name = relative.substr(7);
    for (fs::directory_iterator it(block, ignored), end; !ignored && it != end; it.increment(ignored)) {
      if (!name.empty() && ReadFirstLine(it->path() / "dm" / "name") == name) add(it->path().filename().string());
    }
  }
  // A node that /dev does not hold (another mount namespace): its name among the block devices.
  if (devices.empty() && relative.find('/') == std::string::npos) add(relative);
  // Every device of a btrfs file system that holds one of these.
  if (type == "btrfs" && !devices.empty()) {
    const std::vector<fs::path> named = devices;
    for (fs::directory_iterator fsid(sys / "fs" / "btrfs", ignored), end; !ignored && fsid != end; fsid.increment(ignored)) {
      std::vector<fs::path> members;
      std::error_code listed;
      for (fs::directory_iterator it(fsid->path() / "devices", listed), last; !listed && it != last; it.increment(listed)) {
        std::error_code one;
        const fs::path dir = fs::canonical(it->path(), one);
        if (!one) members.push_back(dir);
      }
      bool holds = false;
      for (const fs::path& member : members) holds = holds || std::find(named.begin(), named.end(), member) != named.end();
      if (!holds) continue;
      for (const fs::path& member : members) {
        if (std::find(devices.begin(), devices.end(), member) == devices.end()) devices.push_back(member);
      }
    }
  }
  return devices;
}

// The "major:minor" numbers of every block device sysfs knows.
std::set<std::string> BlockNumbers(const fs::path& sys) {
  std::set<std::string> numbers;
  std::error_code error;
  for (fs::directory_iterator it(sys / "class" / "block", error), end; !error && it != end; it.increment(error)) {
    const std::string number = ReadFirstLine(it->path() / "dev");
    if (!number.empty()) numbers.insert(number);
  }
  return numbers;
}

bool AnyNamed(const std::vector<fs::path>& devices, const std::set<std::string>& names) {
  for (const fs::path& device : devices) {
    if (names.count(device.filename().string()) != 0) return true;
  }
  return false;
}

// One entry of the mount table: "id parent major:minor root mount-point options [tags] - type
// source options".
struct Mount {
  std::string number;
  std::string point;
  std::string type;
  std::string source;
};

std::optional<Mount> ParseMount(const std::string& line) {
  const std::vector<std::string> f = Fields(line);
  if (f.size() < 5) return std::nullopt;
  std::size_t dash = 5;
  while (dash < f.size() && f[dash] != "-") ++dash;
  Mount mount;
  mount.number = f[2];
  mount.point = Unescape(f[4]);
  mount.type = dash + 1 < f.size() ? f[dash + 1] : std::string();
  mount.source = dash + 2 < f.size() ? Unescape(f[dash + 2]) : std::string();
  return mount;
}

// A mount whose device has gone: its source has no node in /dev, and its number is a real
// device's (not an anonymous "0:N", which btrfs and others show for any source) that sysfs no
// longer knows. The kernel keeps such a mount until someone unmounts it.
bool Left(const Mount& mount, const std::string& dev_root) {
  if (mount.number.rfind("0:", 0) == 0) return false;
  std::error_code ignored;
  return !fs::exists(fs::symlink_status(fs::path(dev_root) / mount.source.substr(5), ignored));
}

// An exclusive open of a block device fails with EBUSY while a file system, a mapping, an array
// or a pool holds it. Read-only and without waiting; a node that cannot be opened otherwise is
// not taken as claimed.
bool Claimed(const std::string& node) {
  const int fd = ::open(node.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EBUSY;
}

}  // namespace

std::optional<std::string> DiskGuard::Refusal(const std::string& device_path, bool claims) const {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(device_path, error);
  if (error) resolved = device_path;
  const std::string name = resolved.filename().string();
  const fs::path sys = fs::weakly_canonical(files_.sys_root, error);
  const fs::path block = sys / "class" / "block";

  // The sysfs folders of the disks behind the path, and of the device to test for USB parents.
  std::vector<fs::path> disks;
  fs::path device;
  if (const std::string block_name = SysfsBlockName(device_path, sys.string()); !block_name.empty()) {
    fs::path dir = fs::canonical(block / block_name, error);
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
    // A controller's namespaces lie in its folder, or with the kernel's native multipath in the
    // folder of its subsystem (named after the subsystem's first controller, whichever this is).
    std::vector<fs::path> homes = {device};
    for (fs::directory_iterator it(sys / "class" / "nvme-subsystem", error), end; !error && it != end; it.increment(error)) {
      std::error_code ignored;
      if (fs::exists(it->path() / name, ignored)) homes.push_back(fs::canonical(it->path(), ignored));
    }
    error.clear();
    for (fs::directory_iterator it(block, error), end; !error && it != end; it.increment(error)) {
      std::error_code ignored;
      const fs::path dir = fs::canonical(it->path(), ignored);
      if (ignored || fs::exists(dir / "partition", ignored)) continue;
      if (std::find(homes.begin(), homes.end(), dir.parent_path()) != homes.end()) disks.push_back(dir);
    }
    error.clear();
  }
  if (device.empty()) return "is not a disk known to sysfs";

  Stack stack;
  for (const fs::path& disk : disks) {
    Stack one = StackOf(disk);
    stack.names.insert(one.names.begin(), one.names.end());
    stack.numbers.insert(one.numbers.begin(), one.numbers.end());
    stack.members.insert(stack.members.end(), one.members.begin(), one.members.end());
    stack.holders.insert(stack.holders.end(), one.holders.begin(), one.holders.end());
  }

  // Every block device's number, read only when a mount's source cannot be tied by name.
  std::optional<std::set<std::string>> known_numbers;
  std::ifstream mounts(files_.mountinfo);
  std::string mounted;
  std::string untied;
  for (std::string line; std::getline(mounts, line);) {
    const auto mount = ParseMount(line);
    if (!mount) continue;
    const std::vector<fs::path> sources = SourceDevices(mount->source, mount->type, sys, files_.dev_root);
    const bool ours = stack.numbers.count(mount->number) != 0 || AnyNamed(sources, stack.names);
    if (!ours) {
      // A FUSE file system (not fuseblk) lies on no block device, whatever it names its source.
      const bool on_block = mount->type != "fuse" && mount->type.rfind("fuse.", 0) != 0;
      if (untied.empty() && on_block && mount->source.rfind("/dev/", 0) == 0 && sources.empty()) {
        if (!known_numbers) known_numbers = BlockNumbers(sys);
        if (known_numbers->count(mount->number) == 0 && !Left(*mount, files_.dev_root)) {
          untied = mount->source + " on " + mount->point;
        }
      }
      continue;
    }
    if (mount->point == "/") return "holds the root file system";
    if (mounted.empty()) mounted = (mount->source.empty() ? mount->number : mount->source) + " on " + mount->point;
  }
  if (!mounted.empty()) return "holds a mounted file system (" + mounted + ")";

  // Swap list: a header line, then "file type size used priority". A swap file lies on a mounted
  // file system, which the mount table ties to its disk.
  std::ifstream swaps(files_.swaps);
  std::string line;
  std::getline(swaps, line);
  std::string untied_swap;
  while (std::getline(swaps, line)) {
    const std::vector<std::string> f = Fields(line);
    if (f.empty()) continue;
    const std::string file = Unescape(f[0]);
    const std::vector<fs::path> sources = SourceDevices(file, "", sys, files_.dev_root);
    if (AnyNamed(sources, stack.names)) return "holds active swap (" + file + ")";
    if (untied_swap.empty() && file.rfind("/dev/", 0) == 0 && sources.empty()) untied_swap = file;
  }
  if (!untied.empty()) return "may hold a mounted file system that sysfs does not tie to a disk (" + untied + ")";
  if (!untied_swap.empty()) return "may hold active swap that sysfs does not tie to a disk (" + untied_swap + ")";

  if (!stack.holders.empty()) return "holds a device stacked on it (" + stack.holders.front() + ")";
  // Before the claim probe, which opens the disk's nodes: a disk the program does not reach is
  // not opened at all.
  if (usb_only_ && !BehindUsb(device, sys)) return "is not behind a USB bridge";
  if (claims) return ClaimedMember(stack.members);
  return std::nullopt;
}

std::optional<std::string> DiskGuard::ClaimRefusal(const std::string& disk_folder) const {
  return ClaimedMember(StackOf(disk_folder).members);
}

std::optional<std::string> DiskGuard::ClaimedMember(const std::vector<std::string>& members) const {
  for (const std::string& member : members) {
    std::string file = member;  // the kernel writes a '/' of the node's path as '!'
    std::replace(file.begin(), file.end(), '!', '/');
    const std::string node = (fs::path(files_.dev_root) / file).string();
    if (claimed_ ? claimed_(node) : Claimed(node)) return "is held by another user of the machine (" + member + ")";
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> DiskGuard::RootDisks() const {
  // The root's entry of the mount table: its "major:minor" and its source.
  std::ifstream mounts(files_.mountinfo);
  std::optional<Mount> root;
  for (std::string line; std::getline(mounts, line);) {
    const auto mount = ParseMount(line);
    if (mount && mount->point == "/") root = mount;
  }
  if (!root) return std::nullopt;

  std::error_code error;
  const fs::path sys = fs::weakly_canonical(files_.sys_root, error);
  const fs::path block = sys / "class" / "block";
  const std::vector<fs::path> sources = SourceDevices(root->source, root->type, sys, files_.dev_root);
  std::vector<std::string> disks;
  for (fs::directory_iterator it(block, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    const fs::path dir = fs::canonical(it->path(), ignored);
    if (ignored || fs::exists(dir / "partition", ignored)) continue;
    const Stack stack = StackOf(dir);
    if (stack.numbers.count(root->number) == 0 && !AnyNamed(sources, stack.names)) continue;
    // A disk under the root whose number cannot be read leaves the system disks unknown.
    const std::string dev = ReadFirstLine(dir / "dev");
    if (dev.empty()) return std::nullopt;
    disks.push_back(dev);
  }
  if (disks.empty()) return std::nullopt;
  return disks;
}

}  // namespace platform::linux_backend
