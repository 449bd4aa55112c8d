// Keeps the station's hands off the disks of the machine it runs on. Before a disk is listed for
// discovery, opened for commands or opened for its layout, the guard looks at it in sysfs, the
// mount table and the swap list, and refuses it when it
//   - holds the root file system,
//   - holds a mounted file system: on the disk itself, on one of its partitions, or on a device
//     stacked on it (device-mapper, RAID and the like, found through the "holders" folders),
//   - holds active swap (directly, on a partition or through a holder),
//   - or, when only bridged drives are wanted, has no USB device among its sysfs parents.
// Paths may name the disk ("/dev/sdb"), one of its partitions, its SCSI generic node ("/dev/sg2"),
// an NVMe namespace or controller ("/dev/nvme0n1", "/dev/nvme0"); anything the guard cannot tie
// to a disk in sysfs is refused too.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::linux_backend {

struct DiskGuardFiles {
  std::string sys_root = "/sys";
  std::string mountinfo = "/proc/self/mountinfo";
  std::string swaps = "/proc/swaps";
};

class DiskGuard {
 public:
  explicit DiskGuard(DiskGuardFiles files = {}, bool usb_only = true) : files_(std::move(files)), usb_only_(usb_only) {}

  // Why the disk behind device_path must not be touched ("holds the root file system", ...);
  // std::nullopt when it may be opened. Reads the files anew on every call.
  std::optional<std::string> Refusal(const std::string& device_path) const;

  // The block devices ("major:minor") that are no partition and whose own, partitions' or
  // stacked devices' numbers hold the root file system (the disk, and a device-mapper device
  // the root sits on); std::nullopt when the mount table names no root or no disk of sysfs holds it (a
  // root on an overlay or a network leaves the system disk unknown).
  std::optional<std::vector<std::string>> RootDisks() const;

  bool UsbOnly() const { return usb_only_; }
  const DiskGuardFiles& Files() const { return files_; }

 private:
  DiskGuardFiles files_;
  bool usb_only_;
};

}  // namespace platform::linux_backend
