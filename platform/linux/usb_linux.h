// The Linux USB host: the hub tree and the disks from sysfs, HID devices through hidraw, and
// device arrival and removal through a udev monitor. The sysfs and /dev folders can be given
// (tests point them at a fake tree).
#pragma once

#include <filesystem>
#include <string>

#include "platform/device_events.h"
#include "platform/hid.h"
#include "platform/usb_topology.h"

namespace platform {
class DiskTies;
}

namespace platform::linux_backend {

class DiskGuard;

// Hubs are the USB devices of class 09 under <sys>/bus/usb/devices; root hubs ("usbN") come in
// bus order, and port j of a hub is the device named "<bus>-j" (root) or "<hub>.j". The instance
// identifier and the driver key of a USB device are its sysfs name ("2-1.3"). A disk of
// <sys>/class/block that lies on a SCSI device is listed; when a USB device lies above it, it is
// a USB-storage disk of that device. Disks open as <dev>/<name>.
class LinuxUsb final : public UsbTopology, public StorageEnumeration {
 public:
  explicit LinuxUsb(std::string sys_root = "/sys", std::string dev_root = "/dev");

  std::vector<UsbHubInterface> HubInterfaces() override;
  std::unique_ptr<UsbHub> OpenHub(const std::string& path, int& error) override;
  std::optional<std::string> DeviceIdByDriverKey(const std::string& key) override;
  std::vector<DiskDriveDevice> DiskDrives() override;
  std::optional<std::vector<DiskInterface>> DiskInterfaces() override;
  // With a guard (not owned), the disks it refuses are left out of both lists, each with a trace
  // line naming the reason.
  void SetGuard(const DiskGuard* guard) { guard_ = guard; }
  // With ties (not owned), every disk listed is tied to what sysfs shows of it now (the device
  // backend then opens its path only while it leads to that disk); a disk whose entries vanish
  // while it is read is left out.
  void SetTies(DiskTies* ties) { ties_ = ties; }
  // With the udev daemon's run folder given ("/run"), a listed disk of the station's bridges is
  // looked up in its udev record (<run>/udev/data/b<major>:<minor>) for the marks the station's
  // rules (tools/udev/) set, and in the daemon's watch folder (<run>/udev/watch) for a watch they
  // take off. A disk udev has not recorded yet is judged at a later listing. When marks are
  // missing, that is said once, by name, and said again if they go missing after a listing found
  // them on every bridged disk.
  void CheckRuleMarks(std::string run_root) { run_root_ = std::move(run_root); }
  // Names interfaces as the system does for every kind of disk the utility reaches: NVMe
  // namespaces are listed too ("scsi#disk&ven_nvme#nvme0n1&0#"), and a disk behind a USB Attached
  // SCSI bridge is a "scsi" interface; only usb-storage disks keep "usbstor".
  void SetAllDiskKinds(bool all) { all_disk_kinds_ = all; }
  // Asks the kernel to rescan the PCI bus and every SCSI host (root only).
  bool Rescan() override;

 private:
  struct Disk {
    DiskDriveDevice drive;
    DiskInterface disk_interface;
  };
  std::optional<std::vector<Disk>> ListDisks();
  // Whether the rules are in force for a bridged disk; none when it is not judged.
  std::optional<bool> CheckRecord(const std::string& name, const std::filesystem::path& entry, const std::string& usb_name);

  std::string sys_root_;
  std::string dev_root_;
  int next_handle_ = 1;
  const DiskGuard* guard_ = nullptr;
  DiskTies* ties_ = nullptr;
  bool smartd_said_ = false;
  std::string run_root_;
  bool rules_said_ = false;
  bool all_disk_kinds_ = false;
};

// HID devices of <sys>/class/hidraw, opened as <dev>/hidrawN; attributes from the device's
// uevent. Reports carry the report number in byte 0 both ways.
class LinuxHidBus final : public HidBus {
 public:
  explicit LinuxHidBus(std::string sys_root = "/sys", std::string dev_root = "/dev");
  std::optional<std::vector<std::string>> DevicePaths() override;
  std::unique_ptr<HidDevice> Open(const std::string& path) override;

 private:
  std::string sys_root_;
  std::string dev_root_;
};

// Arrivals and removals of USB devices ("usb_device") from the udev monitor, heard on a thread
// of its own per subscription. Where the udev daemon runs (its control socket
// <run>/udev/control exists) the monitor hears the daemon's events, sent once the daemon has
// handled a device; where none runs (a minimal system, an initramfs) it hears the kernel's own
// uevents, sent as the kernel adds or removes the device. Either way the event names the USB
// device by its sysfs name ("2-1.3").
class LinuxDeviceEvents final : public DeviceEvents {
 public:
  explicit LinuxDeviceEvents(std::string run_root = "/run") : run_root_(std::move(run_root)) {}
  std::unique_ptr<DeviceEventSubscription> Subscribe(DeviceEventListener listener) override;

 private:
  std::string run_root_;
};

// The netlink source a monitor listens to: "udev" when <run_root>/udev/control exists, else
// "kernel".
const char* UdevEventSource(const std::string& run_root);

// Installs the Linux USB, disk-list, HID, device-event and volume backends for the process.
void UseLinuxHost();

// Where a Linux station finds the kernel's view of its disks (tests point these at a fake tree).
struct LinuxHostPaths {
  std::string sys_root = "/sys";
  std::string dev_root = "/dev";
  std::string mountinfo = "/proc/self/mountinfo";
  std::string swaps = "/proc/swaps";
  std::string run_root = "/run";
};

// The production station on Linux: the backends of UseLinuxHost and a device backend, all behind
// one guard that lets only drives behind USB bridges through, and none that holds the root file
// system, a mounted file system or swap. Replaces what an earlier call installed.
void UseLinuxStation(const LinuxHostPaths& paths = {});

// The drive information utility on Linux: the same backends behind a guard that refuses only
// disks holding the root file system, a mounted file system or swap; the disk list also holds
// the NVMe namespaces. Replaces what an earlier call installed.
void UseLinuxUtility(const LinuxHostPaths& paths = {});

// The disks the discovery of the backends installed last tied (null before either call).
const DiskTies* CurrentDiskTies();

// True when a process of that name (its "comm") runs, as <proc_root>/<pid>/comm shows.
bool ProgramRuns(const std::string& proc_root, const std::string& name);

// Orders names as the kernel numbers them: "sdb" before "sdaa", "hidraw2" before "hidraw10".
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace platform::linux_backend
