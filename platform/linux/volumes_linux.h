// Volumes and partition layouts on Linux. Every mounted block device (and every network mount)
// is a volume; volumes take the letters 'C', 'D', ... in the order the mount table first names
// them. A disk's device number is its major and minor number (major << 20 | minor); a
// partition carries its disk's. Dismounting unmounts every mount point of the volume. Deleting
// the layout clears the first sector (boot record), the GPT header behind it and the backup GPT
// header in the last sector; the kernel is then asked to read the partition table again.
#pragma once

#include <string>
#include <vector>

#include "platform/volumes.h"

namespace platform {
class DiskTies;
}

namespace platform::linux_backend {

class DiskGuard;

class LinuxVolumes final : public VolumeSystem {
 public:
  explicit LinuxVolumes(std::string mountinfo = "/proc/self/mountinfo", std::string sys_root = "/sys");

  std::uint32_t LogicalDriveMask() override;
  VolumeDriveType DriveType(char letter) override;
  std::optional<StorageDeviceNumber> DeviceNumberOf(const std::string& path, int& error) override;
  // The disks the disk guard finds under the root file system.
  std::optional<std::vector<std::uint32_t>> SystemDiskNumbers(int& error) override;
  std::unique_ptr<Volume> OpenVolume(char letter, bool read_write, int& error) override;
  std::unique_ptr<DiskLayout> OpenDiskLayout(const std::string& disk_path, int& error) override;

  struct MountedVolume {
    char letter = 0;
    std::string block;   // block device name ("sdb1"); empty for a network mount
    std::string source;  // mount source
    bool remote = false;
    std::vector<std::string> mount_points;
  };
  std::vector<MountedVolume> Volumes() const;
  // With a guard (not owned), a disk it refuses is not opened for its layout (EACCES).
  void SetGuard(const DiskGuard* guard) { guard_ = guard; }
  // The disks discovery listed (not owned): a path tied to one opens its layout only while it
  // still leads to that disk (ENODEV otherwise).
  void SetTies(const DiskTies* ties) { ties_ = ties; }

 private:
  std::optional<MountedVolume> VolumeOf(char letter) const;

  std::string mountinfo_;
  std::string sys_root_;
  const DiskGuard* guard_ = nullptr;
  const DiskTies* ties_ = nullptr;
};

}  // namespace platform::linux_backend
