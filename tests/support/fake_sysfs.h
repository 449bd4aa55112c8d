// A fake sysfs tree (with /dev and a mount table) in a temporary folder, shaped like the kernel's:
// devices live under devices/..., bus/usb/devices and class/{block,hidraw} link to them.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

class FakeSysfs {
 public:
  FakeSysfs() {
    static int counter = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("qx_sysfs_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(Sys() / "bus/usb/devices");
    std::filesystem::create_directories(Sys() / "class/block");
    std::filesystem::create_directories(Sys() / "class/hidraw");
    std::filesystem::create_directories(Dev());
  }
  ~FakeSysfs() { std::filesystem::remove_all(root_); }
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  std::filesystem::path Sys() const { return root_ / "sys"; }
  std::filesystem::path Dev() const { return root_ / "dev"; }
  std::filesystem::path MountInfo() const { return root_ / "mountinfo"; }

  // Root hub "usb<bus>"; returns its name.
  std::string AddRootHub(int bus, int ports) {
    const std::string name = "usb" + std::to_string(bus);
    const auto dir = Sys() / "devices/pci0000:00/0000:00:14.0" / name;
    MakeUsbDevice(name, dir, "09", ports, bus);
    return name;
  }
  // A device (or, with ports > 0, a hub) on a port of a hub; returns its name ("1-2", "1-2.3").
  std::string AddUsb(const std::string& hub, int port, int ports = 0) {
    const std::string name = (hub.rfind("usb", 0) == 0 ? hub.substr(3) + "-" : hub + ".") + std::to_string(port);
    MakeUsbDevice(name, dirs_.at(hub) / name, ports > 0 ? "09" : "00", ports, bus_.at(hub));
    return name;
  }
  // A SCSI disk below a USB device (usb non-empty) or below a plain SCSI host; returns its folder.
  std::filesystem::path AddDisk(const std::string& usb, const std::string& block, const std::string& dev,
                                bool removable = true) {
    static int host = 10;
    const int h = host++;
    const std::string hctl = std::to_string(h) + ":0:0:0";
    const auto base = usb.empty() ? Sys() / "devices/pci0000:00/0000:00:17.0/ata1" : dirs_.at(usb) / (usb + ":1.0");
    const auto dir = base / ("host" + std::to_string(h)) / ("target" + std::to_string(h) + ":0:0") / hctl / "block" / block;
    std::filesystem::create_directories(dir);
    Write(dir / "dev", dev);
    Write(dir / "removable", removable ? "1" : "0");
    std::filesystem::create_directory_symlink(dir, Sys() / "class/block" / block);
    return dir;
  }
  // The SCSI generic node of a disk made by AddDisk: class/scsi_generic/<name> and the SCSI
  // device's scsi_generic/<name>, linked both ways as the kernel does; its /dev node a plain file.
  void AddGeneric(const std::filesystem::path& disk, const std::string& name, const std::string& dev) {
    const auto scsi_device = disk.parent_path().parent_path();
    const auto dir = scsi_device / "scsi_generic" / name;
    std::filesystem::create_directories(dir);
    Write(dir / "dev", dev);
    std::filesystem::create_directory_symlink(scsi_device, dir / "device");
    if (!std::filesystem::exists(disk / "device")) std::filesystem::create_directory_symlink(scsi_device, disk / "device");
    std::filesystem::create_directories(Sys() / "class/scsi_generic");
    std::filesystem::create_directory_symlink(dir, Sys() / "class/scsi_generic" / name);
    Write(Dev() / name, "");
  }
  // A block device that lies on no SCSI device (for example an NVMe namespace).
  void AddOtherBlock(const std::string& block, const std::string& dev) {
    const auto dir = Sys() / "devices/pci0000:00/0000:00:1d.0/nvme/nvme0" / block;
    std::filesystem::create_directories(dir);
    Write(dir / "dev", dev);
    std::filesystem::create_directory_symlink(dir, Sys() / "class/block" / block);
  }
  // An NVMe controller nvme<n> on the PCIe bus (class/nvme links to it); returns its folder.
  std::filesystem::path AddNvmeController(int n) {
    const auto dir = Sys() / ("devices/pci0000:00/0000:00:0" + std::to_string(n % 10) + ".0/nvme") /
                     ("nvme" + std::to_string(n));
    std::filesystem::create_directories(dir);
    Write(dir / "dev", "241:" + std::to_string(n));
    std::filesystem::create_directories(Sys() / "class/nvme");
    std::filesystem::create_directory_symlink(dir, Sys() / "class/nvme" / dir.filename());
    return dir;
  }
  // A namespace block device whose "device" is the given controller or subsystem folder (the
  // namespace then lies in that folder, as the kernel lays it out); returns its folder.
  std::filesystem::path AddNvmeNamespace(const std::filesystem::path& device, const std::string& block,
                                         const std::string& dev) {
    const auto dir = device / block;
    std::filesystem::create_directories(dir);
    Write(dir / "dev", dev);
    std::filesystem::create_directory_symlink(std::filesystem::path("..") / device.filename(), dir / "device");
    std::filesystem::create_directory_symlink(dir, Sys() / "class/block" / block);
    return dir;
  }
  // The kernel's native multipath: subsystem nvme-subsys<k> listing its controllers; returns its
  // folder.
  std::filesystem::path AddNvmeSubsystem(int k, const std::vector<std::filesystem::path>& controllers) {
    const auto dir = Sys() / "devices/virtual/nvme-subsystem" / ("nvme-subsys" + std::to_string(k));
    std::filesystem::create_directories(dir);
    for (const auto& controller : controllers) {
      std::filesystem::create_directory_symlink(controller, dir / controller.filename());
    }
    std::filesystem::create_directories(Sys() / "class/nvme-subsystem");
    std::filesystem::create_directory_symlink(dir, Sys() / "class/nvme-subsystem" / dir.filename());
    return dir;
  }
  void AddPartition(const std::filesystem::path& disk, const std::string& block, const std::string& dev, int number) {
    const auto dir = disk / block;
    std::filesystem::create_directories(dir);
    Write(dir / "dev", dev);
    Write(dir / "partition", std::to_string(number));
    std::filesystem::create_directory_symlink(dir, Sys() / "class/block" / block);
  }
  // A block device stacked on a disk or partition (device-mapper, RAID): listed in its
  // "holders" folder; returns the holder's folder.
  std::filesystem::path AddHolder(const std::filesystem::path& under, const std::string& block, const std::string& dev) {
    const auto dir = Sys() / "devices/virtual/block" / block;
    std::filesystem::create_directories(dir);
    Write(dir / "dev", dev);
    std::filesystem::create_directories(under / "holders");
    std::filesystem::create_directory_symlink(dir, under / "holders" / block);
    if (!std::filesystem::exists(Sys() / "class/block" / block)) {
      std::filesystem::create_directory_symlink(dir, Sys() / "class/block" / block);
    }
    return dir;
  }
  // A hidraw node with its uevent; the /dev node is a plain file.
  void AddHidraw(const std::string& name, unsigned vendor, unsigned product) {
    const auto dir = Sys() / "devices/virtual/hid" / name;
    std::filesystem::create_directories(dir / "device");
    char id[64];
    std::snprintf(id, sizeof(id), "HID_ID=0003:%08X:%08X\n", vendor, product);
    Write(dir / "device/uevent", std::string("DRIVER=hid-generic\n") + id);
    std::filesystem::create_directory_symlink(dir, Sys() / "class/hidraw" / name);
    Write(Dev() / name, "");
  }
  void SetMountInfo(const std::string& text) { Write(MountInfo(), text); }
  std::filesystem::path Swaps() const { return root_ / "swaps"; }
  void SetSwaps(const std::string& text) { Write(Swaps(), text); }

  static void Write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

 private:
  void MakeUsbDevice(const std::string& name, const std::filesystem::path& dir, const std::string& device_class,
                     int ports, int bus) {
    std::filesystem::create_directories(dir);
    Write(dir / "bDeviceClass", device_class + "\n");
    Write(dir / "maxchild", std::to_string(ports) + "\n");
    Write(dir / "busnum", std::to_string(bus) + "\n");
    Write(dir / "devnum", std::to_string(++devnum_) + "\n");
    std::filesystem::create_directory_symlink(dir, Sys() / "bus/usb/devices" / name);
    dirs_[name] = dir;
    bus_[name] = bus;
  }

  std::filesystem::path root_;
  std::map<std::string, std::filesystem::path> dirs_;
  std::map<std::string, int> bus_;
  int devnum_ = 0;
};
