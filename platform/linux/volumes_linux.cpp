/*
 * Builds lettered volumes from the mount table and sysfs, and opens disks so that their partition
 * layout can be cleared. Volumes() reads both sources afresh on each call and VolumeOf looks a
 * letter up in its result, so a letter can pass to another volume when the mount table changes
 * between two calls. Disk layouts go by device path instead: OpenDiskLayout checks the path and
 * hands over a read-only descriptor, which DeleteLayout later compares with what the path opens by
 * then.
 */
#include "platform/linux/volumes_linux.h"

#include "platform/linux/disk_guard.h"
#include "platform/linux/linux_device.h"
#include "platform/trace_sink.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace platform::linux_backend {
namespace {

// File systems that get a letter without a local block device; a mount such as tmpfs, which has
// neither, is left out.
const std::set<std::string> kRemoteTypes = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "fuse.sshfs"};

// Mount table fields escape blanks and backslashes as \ooo.
std::string Unescape(const std::string& text) {
  // "\040" gives 0 << 6 | 4 << 3 | 0 = 32, a blank. A backslash with fewer than three digits after
  // it is copied as it stands.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::isdigit(static_cast<unsigned char>(text[i + 1])) && std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
      out += static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// None means the file could not be opened; an empty file gives an empty string. Trailing blanks go
// so that callers can compare values exactly.
std::optional<std::string> ReadLine(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

class LinuxVolume final : public Volume {
 public:
  explicit LinuxVolume(std::vector<std::string> mount_points) : mount_points_(std::move(mount_points)) {}
  bool Dismount(int& error) override {
    // Innermost mounts first.
    for (auto it = mount_points_.rbegin(); it != mount_points_.rend(); ++it) {
      // With no flags given, a mount in use fails with EBUSY. The first failure ends the loop, and
      // mounts already taken off stay off.
      if (::umount2(it->c_str(), 0) != 0) {
        error = errno;
        return false;
      }
    }
    return true;
  }

 private:
  std::vector<std::string> mount_points_;
};

// The disk is held read-only: the partition re-read needs no write access, and a disk node closed
// after it was opened for writing makes udev probe the disk with commands of its own. Only the
// layout wipe opens it for writing (exclusively), and only the node that is still the disk first
// opened.
class LinuxDiskLayout final : public DiskLayout {
 public:
  LinuxDiskLayout(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LinuxDiskLayout() override { ::close(fd_); }

  bool DeleteLayout(int& error) override {
    struct stat held {};
    if (::fstat(fd_, &held) != 0) return Fail(error);
    // Exclusive: a file system mounted (or anything else that claimed the disk) since the guard
    // looked makes the open fail rather than have its blocks written over.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_EXCL);
    if (fd < 0) {
      // errno is read here and by Fail before the trace, whose own calls could change it.
      const bool claimed = errno == EBUSY;
      Fail(error);
      if (claimed) TraceOutput("######### - " + path_ + " layout not wiped: something took the disk since it was checked\n");
      return false;
    }
    struct stat info {};
    // The path may lead to another disk than the held descriptor: st_rdev tells block devices
    // apart, and the inode does so for plain files, whose st_rdev says nothing.
    if (::fstat(fd, &info) != 0 || info.st_mode != held.st_mode || info.st_rdev != held.st_rdev ||
        info.st_ino != held.st_ino) {
      ::close(fd);
      error = ENODEV;  // the path leads elsewhere now
      return false;
    }
    const bool wiped = Wipe(fd, info, error);
    ::close(fd);
    return wiped;
  }

  bool UpdateProperties(int& error) override {
    // The kernel keeps its old partitions after a wipe until this call; it refuses with EBUSY
    // while one of them is in use.
    if (::ioctl(fd_, BLKRRPART) != 0) return Fail(error);
    return true;
  }

 private:
  static bool Wipe(int fd, const struct stat& info, int& error) {
    std::uint64_t size = 0;
    int sector = 512;
    if (S_ISBLK(info.st_mode)) {
      if (::ioctl(fd, BLKGETSIZE64, &size) != 0) return Fail(error);
      // The sector size decides where the GPT header in sector 1 lies: at byte 512 or, with
      // 4096-byte sectors, at byte 4096. A failed query falls back to 512.
      if (::ioctl(fd, BLKSSZGET, &sector) != 0 || sector < 512) sector = 512;
    } else if (S_ISREG(info.st_mode)) {
      size = static_cast<std::uint64_t>(info.st_size);
    } else {
      error = ENOTBLK;
      return false;
    }
    const std::uint64_t sectors = size / static_cast<std::uint64_t>(sector);
    // A disk that shows no sector (a bridge whose drive gives no capacity) has no layout to
    // clear, and nothing of it was cleared: that is no success.
    if (sectors == 0) {
      error = ENOSPC;
      return false;
    }
    const std::vector<char> zero(static_cast<std::size_t>(sector), 0);
    std::vector<std::uint64_t> targets = {0, 1};
    // 1000 sectors give the targets 0, 1 and 999. With 2 the last sector is already target 1, and
    // with 1 the loop skips target 1.
    if (sectors > 2) targets.push_back(sectors - 1);
    for (std::uint64_t lba : targets) {
      if (lba >= sectors) continue;
      const off_t offset = static_cast<off_t>(lba * static_cast<std::uint64_t>(sector));
      if (::pwrite(fd, zero.data(), zero.size(), offset) != static_cast<ssize_t>(zero.size())) return Fail(error);
    }
    // pwrite may leave the zeros in the page cache; success is reported only after they have been
    // flushed to the device.
    if (::fsync(fd) != 0) return Fail(error);
    return true;
  }
  static bool Fail(int& error) {
    error = errno != 0 ? errno : EIO;
    return false;
  }
  int fd_;
  std::string path_;
};

}  // namespace

LinuxVolumes::LinuxVolumes(std::string mountinfo, std::string sys_root)
    : mountinfo_(std::move(mountinfo)), sys_root_(std::move(sys_root)) {}

// Joins the mount table to block device names by "major:minor": a line with 8:17 and source
// /dev/sdb1 finds the class/block entry whose dev file reads 8:17. Sources that cannot be read
// give a shorter or empty list, not an error.
std::vector<LinuxVolumes::MountedVolume> LinuxVolumes::Volumes() const {
  // Block device names by "major:minor".
  std::map<std::string, std::string> blocks;
  std::error_code error;
  const fs::path class_block = fs::path(sys_root_) / "class" / "block";
  for (fs::directory_iterator it(class_block, error), end; !error && it != end; it.increment(error)) {
    if (const auto dev = ReadLine(it->path() / "dev")) blocks[*dev] = it->path().filename().string();
  }

  std::vector<MountedVolume> volumes;
  std::ifstream in(mountinfo_);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, mount_point, word;
    if (!(fields >> id >> parent >> dev >> root >> mount_point)) continue;
    // The optional fields vary in number and end at "-"; type and source follow it. A line without
    // "-" runs dry here and is skipped below.
    while (fields >> word && word != "-") {
    }
    std::string type, source;
    if (!(fields >> type >> source)) continue;
    MountedVolume found;
    const auto block = blocks.find(dev);
    if (block != blocks.end() && source.rfind("/dev/", 0) == 0) {
      found.block = block->second;
    } else if (kRemoteTypes.count(type) != 0) {
      found.remote = true;
    } else {
      continue;
    }
    found.source = Unescape(source);
    const std::string point = Unescape(mount_point);
    bool merged = false;
    for (MountedVolume& volume : volumes) {
      // The same device mounted at a second place adds a mount point to its volume, not a letter.
      if (volume.source == found.source && volume.block == found.block) {
        volume.mount_points.push_back(point);
        merged = true;
      }
    }
    if (merged) continue;
    // Tested after merging, so once all 24 letters are given, further mount points of the volumes
    // already listed are still collected.
    if (volumes.size() >= 24) continue;  // letters C..Z
    found.letter = static_cast<char>('C' + volumes.size());
    found.mount_points.push_back(point);
    volumes.push_back(std::move(found));
  }
  return volumes;
}

std::optional<LinuxVolumes::MountedVolume> LinuxVolumes::VolumeOf(char letter) const {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (MountedVolume& volume : Volumes()) {
    if (volume.letter == letter) return volume;
  }
  return std::nullopt;
}

std::uint32_t LinuxVolumes::LogicalDriveMask() {
  std::uint32_t mask = 0;
  for (const MountedVolume& volume : Volumes()) mask |= 1u << (volume.letter - 'A');
  return mask;
}

VolumeDriveType LinuxVolumes::DriveType(char letter) {
  const auto volume = VolumeOf(letter);
  if (!volume) return VolumeDriveType::kNoRootDir;
  if (volume->remote) return VolumeDriveType::kRemote;
  if (volume->block.rfind("sr", 0) == 0) return VolumeDriveType::kCdRom;
  std::error_code error;
  const fs::path device = fs::canonical(fs::path(sys_root_) / "class" / "block" / volume->block, error);
  if (error) return VolumeDriveType::kUnknown;
  // A partition's folder lies within its disk's (.../sdb/sdb1), and "removable" is read from the
  // disk. Where that file is missing the drive counts as fixed.
  const fs::path disk = fs::exists(device / "partition") ? device.parent_path() : device;
  const auto removable = ReadLine(disk / "removable");
  return removable && *removable == "1" ? VolumeDriveType::kRemovable : VolumeDriveType::kFixed;
}

std::optional<StorageDeviceNumber> LinuxVolumes::DeviceNumberOf(const std::string& path, int& error) {
  std::string block;
  // Matches "\\.\C:", six characters with the letter at index 4; other paths are taken as device
  // nodes.
  if (path.size() == 6 && path.compare(0, 4, "\\\\.\\") == 0 && path[5] == ':') {
    const auto volume = VolumeOf(path[4]);
    if (!volume) {
      error = ENOENT;
      return std::nullopt;
    }
    if (volume->remote) {
      error = ENOTSUP;
      return std::nullopt;
    }
    block = volume->block;
  } else {
    std::error_code ignored;
    // Follows links such as those under /dev/disk/by-id to the node, whose last part is the name
    // looked up in sysfs.
    fs::path resolved = fs::weakly_canonical(fs::path(path), ignored);
    block = (ignored ? fs::path(path) : resolved).filename().string();
  }
  std::error_code fs_error;
  const fs::path device = fs::canonical(fs::path(sys_root_) / "class" / "block" / block, fs_error);
  // An empty name would resolve to the class/block folder itself without an error, so it is
  // refused by its own test.
  if (block.empty() || fs_error) {
    error = ENOENT;
    return std::nullopt;
  }
  StorageDeviceNumber number;
  number.device_type = kFileDeviceDisk;
  fs::path disk = device;
  if (const auto partition = ReadLine(device / "partition")) {
    const auto partition_number = SysfsNumber(*partition);
    if (!partition_number || *partition_number > 0xFFFFFFFFu) {
      error = EIO;
      return std::nullopt;
    }
    number.partition_number = static_cast<std::uint32_t>(*partition_number);
    disk = device.parent_path();
  }
  // The number comes from the disk even for a partition: sdb1 reports that of sdb, where 8:16
  // gives 8 << 20 | 16 = 8388624. Partitions of one disk thus differ only in partition_number.
  const auto dev = ReadLine(disk / "dev");
  const auto node = dev ? SysfsDeviceNode(*dev) : std::nullopt;
  if (!node) {
    error = EIO;
    return std::nullopt;
  }
  number.device_number = *node;
  return number;
}

std::optional<std::vector<std::uint32_t>> LinuxVolumes::SystemDiskNumbers(int& error) {
  const DiskGuard guard({sys_root_, mountinfo_}, false);
  const auto disks = guard.RootDisks();
  if (!disks) {
    error = ENODEV;
    return std::nullopt;
  }
  std::vector<std::uint32_t> numbers;
  for (const std::string& dev : *disks) {
    // A system disk that cannot be named leaves the system disks unknown, not fewer.
    const auto node = SysfsDeviceNode(dev);
    if (!node) {
      error = EIO;
      return std::nullopt;
    }
    numbers.push_back(*node);
  }
  // An empty list could be read as "no system disk", so it is reported as an error.
  if (numbers.empty()) {
    error = EIO;
    return std::nullopt;
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// Opens no device and ignores the access flag: the volume holds a copy of the mount points as they
// are now, and Dismount does not take off mounts added later.
std::unique_ptr<Volume> LinuxVolumes::OpenVolume(char letter, bool, int& error) {
  const auto volume = VolumeOf(letter);
  if (!volume) {
    error = ENOENT;
    return nullptr;
  }
  return std::make_unique<LinuxVolume>(volume->mount_points);
}

std::unique_ptr<DiskLayout> LinuxVolumes::OpenDiskLayout(const std::string& disk_path, int& error) {
  // The wipe writes to what the path opens: a name another drive took is refused, never followed.
  auto refuse_moved = [&] {
    TraceOutput("######### - " + disk_path + " layout not opened: it no longer leads to the disk discovery found\n");
    error = ENODEV;
    return nullptr;
  };
  if (!LeadsToTiedDisk(ties_, disk_path, sys_root_)) return refuse_moved();
  if (guard_ != nullptr) {
    if (const auto refusal = guard_->Refusal(disk_path)) {
      TraceOutput("######### - " + disk_path + " layout not opened: it " + *refusal + "\n");
      error = EACCES;
      return nullptr;
    }
  }
  const int fd = ::open(disk_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  // The name may have changed hands between the first check and the open, so the opened descriptor
  // is checked as well.
  if (!LeadsToTiedDisk(ties_, disk_path, sys_root_, fd)) {
    ::close(fd);
    return refuse_moved();
  }
  return std::make_unique<LinuxDiskLayout>(fd, disk_path);
}

}  // namespace platform::linux_backend
