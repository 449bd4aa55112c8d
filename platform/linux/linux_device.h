// The device backend of a real Linux station: SCSI command blocks through SG_IO on /dev/sg* (or
// a read-only /dev/sd* where a disk has no generic node), NVMe admin and I/O commands through
// the NVMe driver's pass-through on /dev/nvme*, and device numbers from sysfs. The request
// builders are exposed so that they can be checked without hardware.
#pragma once

#include <linux/nvme_ioctl.h>
#include <scsi/sg.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/device.h"

namespace platform {
namespace linux_backend {
class DiskGuard;
}

// What discovery saw of a disk: enough to tell it from any disk that later takes its kernel name
// (the kernel gives a freed name to the next disk that arrives). A bridge that leaves the bus and
// comes back gets a new address on its bus and its disk a new sequence number, so a drive that
// left is not taken for itself either until discovery lists it again.
struct DiskTie {
  std::string disk;         // the whole disk's sysfs folder, its links followed
  std::string number;       // its "major:minor"
  std::string sequence;     // its "diskseq" ("" where the kernel keeps none)
  std::string usb;          // the sysfs folder of the USB device above it ("" for none)
  std::string usb_address;  // that device's "busnum:devnum"
  bool operator==(const DiskTie&) const = default;
};
// The tie of the disk a disk path, a partition of it or its generic node names, as sysfs shows
// it now; none when sysfs does not know the disk (or it vanished while it was read).
std::optional<DiskTie> DiskTieOf(const std::string& device_path, const std::string& sysfs_root);

// The disks discovery listed, by the path it handed out. Safe from many threads.
class DiskTies {
 public:
  void Tie(const std::string& device_path, DiskTie tie);
  // A disk discovery no longer lists: its path gets the guard's whole look again.
  void Untie(const std::string& device_path);
  std::optional<DiskTie> Find(const std::string& device_path) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, DiskTie> ties_;
};

// Whether a path still leads to the disk discovery tied it to, and with fd >= 0 (a node opened
// for the path) whether that node belongs to the disk too. A path discovery did not tie (or no
// ties at all) passes: the guard alone judges it.
bool LeadsToTiedDisk(const DiskTies* ties, const std::string& path, const std::string& sysfs_root, int fd = -1);

class LinuxDeviceBackend : public DeviceBackend {
 public:
  // sysfs_root is where device numbers are looked up ("/sys" on a real system).
  explicit LinuxDeviceBackend(std::string sysfs_root = "/sys") : sysfs_root_(std::move(sysfs_root)) {}
  // Opens the node PassThroughNodeOf names for path; null with the host error when it cannot be
  // opened. A path that discovery tied (SetTies) opens only while it still leads to the disk
  // discovery found, and the opened node is checked to belong to that disk: null with ENODEV
  // otherwise, so a name that moved to another disk is refused, never followed.
  std::unique_ptr<Device> Open(const std::string& path, int* error) override;
  // "/dev/nvme<n>": the controller whose instance number is n.
  std::string PhysicalDrivePath(std::uint32_t number) override;
  // Holds a tied path's node for a run (DriveHold): the node is opened as Open opens it, once,
  // and kept; from then on Open of the path hands back the held node without a look at sysfs,
  // unless a change of the machine's devices was reported since the tie was last checked
  // (DevicesChanged), and fails with ENODEV once the node's disk left. When another process has
  // the drive's disk node, a partition's node or its bsg node open as the hold begins, the drive
  // is refused for the hold (kErrorBusy, the process named in the trace) and every open of the
  // path fails as busy until it ends. During the hold another program's open of those nodes is
  // heard without a system call per request: the kernel signals the thread that sends the
  // drive's commands within that open (the process's SIGRTMIN+5 and SIGIO get the backend's
  // handler; where either has another handler, the watch is read after each request). A path
  // discovery did not tie is not held (null, no error).
  // The whole disk's node is locked (flock LOCK_EX) for the hold, so udev's daemon leaves it
  // alone; a drive whose disk another program has locked (another station, the utility) is
  // refused for the hold without a node of it opened, naming the program (udev's daemon, which
  // locks a disk while it handles an event, is waited for).
  // Every Open of a tied path outside a hold holds the drive for the life of the device opened.
  std::shared_ptr<void> Hold(const std::string& path, int* error) override;
  std::string HoldRefusal(const std::string& path) override;
  // A change of block, generic or USB devices: each held drive's tie is checked again at its
  // next open. The backend on /sys hears them itself from udev (or the kernel) while it holds
  // drives.
  void DevicesChanged() { generation_.fetch_add(1); }
  // Nodes opened so far (held or not).
  std::uint64_t NodeOpens() const { return node_opens_.load(); }
  ~LinuxDeviceBackend() override;
  // With a guard (not owned), a disk it refuses is not opened: null with EACCES.
  void SetGuard(const linux_backend::DiskGuard* guard) { guard_ = guard; }
  // The disks discovery listed (not owned).
  void SetTies(const DiskTies* ties) { ties_ = ties; }

 private:
  std::string sysfs_root_;
  // The guard's verdict on the node a path opens. For a tied disk it is kept, and asked again
  // only when the mount table, the swap list or the disk's partitions and holders change; its
  // claims are probed at every open (for a disk of fixed media), since they change none of these.
  std::optional<std::string> Refusal(const std::string& path, const std::string& node, const DiskTie* tie);

  // Open's whole look and open of a path; tie receives the path's tie when discovery made one.
  std::unique_ptr<Device> OpenNode(const std::string& path, int* error, std::optional<DiskTie>* tie);
  struct HeldNode;
  std::shared_ptr<HeldNode> FindHeld(const std::string& path);
  // Starts hearing device changes from udev (only for the real /sys).
  void HearDeviceChanges();

  const linux_backend::DiskGuard* guard_ = nullptr;
  const DiskTies* ties_ = nullptr;
  std::mutex holds_mutex_;
  std::map<std::string, std::weak_ptr<HeldNode>> holds_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> node_opens_{0};
  std::atomic<bool> hearing_stop_{false};
  std::thread hearing_;
  struct Verdict {
    std::string grounds;  // what the verdict was given on
    std::optional<std::string> refusal;
  };
  std::mutex verdicts_mutex_;
  std::map<std::string, Verdict> verdicts_;
};

// The process-wide Linux backend (sysfs at /sys).
LinuxDeviceBackend& LinuxBackend();
// Chooses the Linux backend for the process.
void UseLinuxDeviceBackend();

// SG_IO header for a request; sense receives up to 32 bytes of sense data.
sg_io_hdr_t BuildSgIo(const ScsiRequest& request, std::uint8_t* sense);
// Result of a completed SG_IO call (ioctl_result and errno_value as the call left them).
ScsiResult SgIoResult(const sg_io_hdr_t& header, int ioctl_result, int errno_value, const std::uint8_t* sense);
// Pass-through command for an NVMe request: the submission entry's fields, the data pointer in
// place of the entry's data pointers, the time-out in milliseconds.
nvme_passthru_cmd BuildNvmePassthru(const NvmeRequest& request);
// The host error of a failed NVMe pass-through call (errno as the call left it). The driver
// cancels a command whose time-out passed (it aborts it and resets the controller) and the call
// then fails with EINTR: that is the command's time-out, as DID_TIME_OUT is for SG_IO.
int NvmeIoctlError(int errno_value);
// The admin command the storage stack would build for a query: Identify (CNS, namespace) or Get
// Log Page of QueryLogPageBytes with the standard's 0-based dword count.
nvme_passthru_cmd BuildQueryPassthru(const StorageQuery& query);
// Device number of a device file by its name under sysfs_root: the controller nvme<N> gives N,
// a namespace (or a partition of one) the number of the controller it belongs to; a namespace of
// a multipath subsystem gives its first controller. Anything else (a SCSI disk, an unknown name)
// has none, so that no other disk is ever taken for an NVMe drive.
std::optional<std::uint32_t> DeviceNumberFromSysfs(const std::string& device_path, const std::string& sysfs_root);
// The kernel name of the block device a device path names, as sysfs lists it under class/block:
// a block device node by its device number (/sys/dev/block/<major>:<minor>), whatever its file
// is called; any other path (a link followed) by its file name under /dev, a '/' in it written
// '!' as the kernel does ("/dev/cciss/c0d0" is "cciss!c0d0"). Empty when sysfs lists none.
std::string SysfsBlockName(const std::string& device_path, const std::string& sysfs_root);

// A whole unsigned decimal number as sysfs writes it (digits and at most one newline after
// them); none for anything else ("120 KiB", "-1", "", a value beyond 64 bits).
std::optional<std::uint64_t> SysfsNumber(const std::string& text);
// A block device's "major:minor" as sysfs writes it in "dev", packed as major << 20 | minor; none
// unless both are whole numbers within the kernel's ranges (12 and 20 bits).
std::optional<std::uint32_t> SysfsDeviceNode(const std::string& text);
// Where pass-through requests for a device path go. A disk or a partition (/dev/sdX, its links)
// is reached through its SCSI device's generic node beside it (/dev/sgN), which udev does not
// watch: closing a disk node that was opened for writing makes udev re-read the partition table
// and probe the disk with commands of its own. A disk without a generic node is opened
// read-only (as root the kernel passes any command block), and so is any other block device
// node; other nodes (sg, NVMe controllers) read-write.
struct PassThroughNode {
  std::string path;
  bool writable = true;
};
PassThroughNode PassThroughNodeOf(const std::string& device_path, const std::string& sysfs_root);
// The largest SCSI transfer the kernel takes for a disk (/dev/sdX or a partition of it) or an sg
// node, from its queue's max_hw_sectors_kb (a USB-storage bridge: 1 MiB at SuperSpeed, 120 KiB at
// high speed); none when sysfs does not say it as a whole number.
std::optional<std::uint64_t> MaxTransferBytesFromSysfs(const std::string& device_path, const std::string& sysfs_root);
// Raises that limit to take a transfer of at most 1 MiB where the disk's driver lets it be
// raised (usb-storage's device/max_sectors, root only); true when the limit now takes it.
bool RaiseMaxTransferInSysfs(const std::string& device_path, const std::string& sysfs_root, std::uint64_t bytes);

}  // namespace platform
