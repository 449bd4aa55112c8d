// Keeps the station's hands off the disks of the machine it runs on. Before a disk is listed for
// discovery, opened for commands or opened for its layout, the guard looks at it in sysfs, the
// mount table and the swap list, and refuses it when it
//   - holds the root file system,
//   - holds a mounted file system: on the disk itself, on one of its partitions, or on a device
//     stacked on it (device-mapper, RAID and the like, found through the "holders" folders),
//   - holds active swap (directly, on a partition or through a holder),
//   - or, when only bridged drives are wanted, has no USB device among its sysfs parents.
// A mount or swap source is tied to block devices through sysfs: its "/dev/" node with its links
// followed ("/dev/disk/by-uuid/...", "/dev/mapper/<name>"), a device-mapper name through each
// device's dm/name, and a btrfs file system (whose mount shows an anonymous "0:NN") through the
// devices listed under fs/btrfs/<fsid>/devices. A "/dev/" source that cannot be tied to any block
// device of sysfs, by name or by number, may lie on any disk: every disk is refused then (FUSE
// mounts other than fuseblk lie on no block device and are left out of that). A source whose
// device has left (no /dev node, no block device of its name, and a device number that sysfs no
// longer knows: a pulled stick that is still mounted) lies on no present disk and refuses none.
// A disk is refused as well when it or a partition of it has a holder (a device-mapper mapping,
// a RAID array: open or not, mounted or not), or is claimed: an exclusive open of it fails
// because something of the machine holds it (an imported ZFS pool, whose datasets mount with no
// /dev source at all, a file system, an array being assembled).
// Paths may name the disk ("/dev/sdb"), one of its partitions, its SCSI generic node ("/dev/sg2"),
// an NVMe namespace or controller ("/dev/nvme0n1", "/dev/nvme0"); anything the guard cannot tie
// to a disk in sysfs is refused too.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::linux_backend {

struct DiskGuardFiles {
  std::string sys_root = "/sys";
  std::string mountinfo = "/proc/self/mountinfo";
  std::string swaps = "/proc/swaps";
  // Where the "/dev/..." sources of mounts and swap are looked up (their links followed).
  std::string dev_root = "/dev";
};

class DiskGuard {
 public:
  explicit DiskGuard(DiskGuardFiles files = {}, bool usb_only = true) : files_(std::move(files)), usb_only_(usb_only) {}

  // Why the disk behind device_path must not be touched ("holds the root file system", ...);
  // std::nullopt when it may be opened. Reads the files anew on every call. Without claims, the
  // exclusive open that finds a claim is left out (the device backend probes a tied disk's
  // claims apart from the verdict it keeps).
  std::optional<std::string> Refusal(const std::string& device_path, bool claims = true) const;
  // The claim probe alone, for a disk by its sysfs folder: why it or one of its partitions is
  // held by another user of the machine; std::nullopt when none is.
  std::optional<std::string> ClaimRefusal(const std::string& disk_folder) const;

  // The block devices ("major:minor") that are no partition and whose own, partitions' or
  // stacked devices' numbers hold the root file system (the disk, and a device-mapper device
  // the root sits on); std::nullopt when the mount table names no root or no disk of sysfs holds it (a
  // root on an overlay or a network leaves the system disk unknown).
  std::optional<std::vector<std::string>> RootDisks() const;

  // How a block device node is found claimed by something else (tests give their own); by
  // default an exclusive read-only open of it fails with EBUSY.
  void SetClaimProbe(std::function<bool(const std::string& node)> probe) { claimed_ = std::move(probe); }

  bool UsbOnly() const { return usb_only_; }
  const DiskGuardFiles& Files() const { return files_; }

 private:
  DiskGuardFiles files_;
  bool usb_only_;
  std::optional<std::string> ClaimedMember(const std::vector<std::string>& members) const;

  std::function<bool(const std::string& node)> claimed_;
};

}  // namespace platform::linux_backend
