/*
 * Answers questions about USB hubs, disks and hidraw devices from sysfs, under root folders given
 * at construction. Kernel names are the common key: a hub's port yields a name such as "2-1",
 * DeviceIdByDriverKey accepts it back, and a USB storage disk carries the same name as its parent
 * id, which places a disk on a port. ListDisks does the work for both DiskDrives and
 * DiskInterfaces, applying the guard and recording ties as it goes. HID reports go through the
 * opened hidraw node, with sysfs used for its IDs.
 */
#include "platform/linux/usb_linux.h"

#include <cstdio>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/clock.h"
#include "platform/linux/disk_guard.h"
#include "platform/linux/linux_device.h"
#include "platform/trace_sink.h"
#include "platform/thread_control.h"

namespace fs = std::filesystem;

namespace platform::linux_backend {
namespace {

// First line without trailing white space, so "09\n" gives "09". A file that cannot be opened
// gives none, while an empty one gives "".
std::optional<std::string> ReadLine(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

// A whole decimal number of sysfs; none for anything else.
std::optional<long> ReadNumber(const fs::path& path) {
  const auto line = ReadLine(path);
  const auto value = line ? SysfsNumber(*line) : std::nullopt;
  // SysfsNumber accepts the full unsigned 64 bits, so a value the signed result cannot hold is
  // refused before the cast.
  if (!value || *value > static_cast<std::uint64_t>(LONG_MAX)) return std::nullopt;
  return static_cast<long>(*value);
}

// Interfaces share the folder with devices and differ by their colon: "2-1" and "usb2" are
// devices, "2-1:1.0" is an interface.
bool IsUsbDeviceName(const std::string& name) { return !name.empty() && name.find(':') == std::string::npos; }

bool IsHub(const fs::path& device) {
  const auto device_class = ReadLine(device / "bDeviceClass");
  // 09 is the USB class code for hubs, compared as the two-digit text sysfs writes.
  return device_class && *device_class == "09";
}

// Bus number of a root hub "usbN"; 0 when the name is not one.
int RootBusNumber(const std::string& name) {
  if (name.size() <= 3 || name.compare(0, 3, "usb") != 0) return 0;
  // At most nine characters leaves six digits after "usb", so stoi cannot overflow.
  if (name.find_first_not_of("0123456789", 3) != std::string::npos || name.size() > 9) return 0;
  return std::stoi(name.substr(3));
}

// "H:C:T:L" of a SCSI device.
bool IsScsiDeviceName(const std::string& name) {
  int parts = 0;
  std::size_t at = 0;
  while (at <= name.size()) {
    // Each part must be a non-empty run of digits. "6:0:0:0" passes with four; "2-1:1.0" fails at
    // the '-', and a trailing colon fails because the part after it is empty.
    const std::size_t end = std::min(name.find(':', at), name.size());
    if (end == at || name.find_first_not_of("0123456789", at) < end) return false;
    ++parts;
    at = end + 1;
  }
  return parts == 4;
}

std::string Upper(std::string text) {
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The packed device number, or 0 when "dev" is missing or malformed: "8:16" gives 8 << 20 | 16 =
// 8388624.
std::uint32_t NodeOfDev(const fs::path& device) {
  const auto dev = ReadLine(device / "dev");
  const auto node = dev ? SysfsDeviceNode(*dev) : std::nullopt;
  return node.value_or(0);
}

class LinuxUsbHub final : public UsbHub {
 public:
  LinuxUsbHub(fs::path devices, std::string name, int handle)
      : devices_(std::move(devices)), name_(std::move(name)), handle_(handle) {
    const int bus = RootBusNumber(name_);
    // The kernel names a child after its hub and port: port 1 of root hub "usb2" is "2-1", and
    // port 4 of hub "2-1" is "2-1.4".
    child_prefix_ = bus > 0 ? std::to_string(bus) + "-" : name_ + ".";
  }

  int Handle() const override { return handle_; }

  std::optional<int> NumberOfPorts() override {
    const auto ports = ReadNumber(devices_ / name_ / "maxchild");
    if (!ports || *ports < 0 || *ports > 255) return std::nullopt;
    return static_cast<int>(*ports);
  }

  // None means the hub has left; an empty port still gives an info, with its status as
  // constructed. Callers can thus tell a missing hub from a free port.
  std::optional<UsbConnectionInfo> ConnectionInformation(int index) override {
    if (!fs::is_directory(devices_ / name_)) return std::nullopt;  // the hub itself is gone
    UsbConnectionInfo info;
    const fs::path child = devices_ / Child(index);
    if (fs::is_directory(child)) {
      info.status = UsbConnectionStatus::kDeviceConnected;
      info.device_is_hub = IsHub(child);
    }
    return info;
  }

  std::optional<std::string> ConnectionName(int index) override {
    const fs::path child = devices_ / Child(index);
    if (!fs::is_directory(child)) return std::nullopt;
    // A hub is named by its full sysfs path, which OpenHub accepts, so a caller can descend the
    // tree. Any other device gets its bare kernel name.
    return IsHub(child) ? child.string() : Child(index);
  }

  std::optional<std::string> DriverKeyName(int index) override {
    if (!fs::is_directory(devices_ / Child(index))) return std::nullopt;
    // The kernel name serves as the driver key; DeviceIdByDriverKey looks it up again.
    return Child(index);
  }

 private:
  std::string Child(int index) const { return child_prefix_ + std::to_string(index); }

  fs::path devices_;
  std::string name_;
  std::string child_prefix_;
  int handle_;
};

class LinuxHidDevice final : public HidDevice {
 public:
  // Takes ownership of fd, which the destructor closes.
  LinuxHidDevice(int fd, fs::path sysfs) : fd_(fd), sysfs_(std::move(sysfs)) {}
  ~LinuxHidDevice() override { ::close(fd_); }

  std::optional<HidAttributes> Attributes() override {
    std::ifstream in(sysfs_ / "device" / "uevent");
    std::string line;
    while (std::getline(in, line)) {
      unsigned bus = 0, vendor = 0, product = 0;
      // The fields are bus, vendor and product in hex: "HID_ID=0003:00001234:0000ABCD" gives
      // vendor 0x1234 and product 0xABCD.
      if (std::sscanf(line.c_str(), "HID_ID=%x:%x:%x", &bus, &vendor, &product) == 3) {
        return HidAttributes{static_cast<std::uint16_t>(vendor), static_cast<std::uint16_t>(product)};
      }
    }
    // Without a usable HID_ID line the open node is asked instead. Its IDs are signed 16-bit
    // fields, so the casts restore values from 0x8000 up.
    hidraw_devinfo info{};
    if (::ioctl(fd_, HIDIOCGRAWINFO, &info) == 0) {
      return HidAttributes{static_cast<std::uint16_t>(info.vendor), static_cast<std::uint16_t>(info.product)};
    }
    return std::nullopt;
  }

  bool WriteReport(const std::uint8_t* report, std::size_t length) override {
    ssize_t written;
    do {
      written = ::write(fd_, report, length);
    } while (written < 0 && errno == EINTR);
    // A report must go out whole: a short write counts as failure, as does any error but an
    // interruption.
    return written == static_cast<ssize_t>(length);
  }

  bool ReadReport(std::uint8_t* report, std::size_t length, std::uint32_t wait_ms) override {
    // length counts the report number byte, so less than 2 leaves no room for data.
    if (length < 2) return false;
    const std::uint64_t deadline = platform::NowMs() + wait_ms;
    // Reads land here first, so the caller's report stays untouched when the call fails.
    std::vector<std::uint8_t> buffer(length);
    for (;;) {
      if (platform::StopRequested()) return false;
      const std::uint64_t now = platform::NowMs();
      if (now >= deadline) return false;
      // Poll in short real-time steps so a stop request is seen.
      const std::uint64_t real_ms = platform::RealMicrosFor(static_cast<std::uint32_t>(deadline - now)) / 1000;
      pollfd fd{fd_, POLLIN, 0};
      // At least 1 ms, so that a remainder rounded down to 0 does not turn the loop into a busy
      // spin.
      const int ready = ::poll(&fd, 1, static_cast<int>(std::clamp<std::uint64_t>(real_ms, 1, 100)));
      if (ready < 0 && errno != EINTR) return false;
      // A slice that ran out or was interrupted goes round again, where the stop request and the
      // deadline are checked.
      if (ready <= 0) continue;
      const ssize_t got = ::read(fd_, buffer.data(), length);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got == static_cast<ssize_t>(length)) {
        std::memcpy(report, buffer.data(), length);
        return true;
      }
      // With length 65, a read of 64 bytes is shifted up by one behind a zero, so callers find the
      // data at report[1] in both cases. Other lengths fail.
      if (got == static_cast<ssize_t>(length - 1)) {  // the kernel leaves out report number 0
        report[0] = 0;
        std::memcpy(report + 1, buffer.data(), length - 1);
        return true;
      }
      return false;
    }
  }

 private:
  int fd_;
  fs::path sysfs_;
};

// Directory order is arbitrary, so names are sorted to keep listings stable. An unreadable folder
// gives an empty list, and an error midway keeps the names read so far.
std::vector<std::string> SortedNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end(), NaturalLess);
  return names;
}

}  // namespace

// Looks for a process by its "comm" in the numeric folders of proc_root. The kernel cuts comm to
// 15 characters, so a longer name finds nothing. A process that ends during the scan simply does
// not match.
bool ProgramRuns(const std::string& proc_root, const std::string& name) {
  std::error_code error;
  for (fs::directory_iterator it(proc_root, error), end; !error && it != end; it.increment(error)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadLine(it->path() / "comm") == name) return true;
  }
  return false;
}

bool NaturalLess(const std::string& a, const std::string& b) {
  // Runs of digits compare as numbers, other runs shorter first and then by text.
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = digit(a[i]), db = digit(b[j]);
    // Digits sort before other text, so "2-1" comes before "usb1".
    if (da != db) return da;
    std::size_t ie = i, je = j;
    while (ie < a.size() && digit(a[ie]) == da) ++ie;
    while (je < b.size() && digit(b[je]) == db) ++je;
    std::string ra = a.substr(i, ie - i), rb = b.substr(j, je - j);
    if (da) {
      // Leading zeros go first, so that the longer run is the larger number: in "2-1.9" and
      // "2-1.10" the last runs have lengths 1 and 2, and 9 comes first. An all-zero run becomes
      // empty, hence the min against npos.
      ra.erase(0, std::min(ra.find_first_not_of('0'), ra.size()));
      rb.erase(0, std::min(rb.find_first_not_of('0'), rb.size()));
    }
    // For text, shorter first matches how the kernel continues its disk names: "sdz" comes before
    // "sdaa".
    if (ra.size() != rb.size()) return ra.size() < rb.size();
    if (ra != rb) return ra < rb;
    i = ie;
    j = je;
  }
  // One name is used up here, and the one with less left is smaller: "sda" comes before "sda1".
  return a.size() - i < b.size() - j;
}

// ---- LinuxUsb -------------------------------------------------------------------------------

LinuxUsb::LinuxUsb(std::string sys_root, std::string dev_root)
    : sys_root_(std::move(sys_root)), dev_root_(std::move(dev_root)) {}

// Root hubs come first, by bus number and flagged true, then the other hubs in natural order. The
// name sort alone would put "2-1" ahead of "usb1".
std::vector<UsbHubInterface> LinuxUsb::HubInterfaces() {
  const fs::path devices = fs::path(sys_root_) / "bus" / "usb" / "devices";
  std::vector<std::pair<int, std::string>> roots;
  std::vector<std::string> others;
  for (const std::string& name : SortedNames(devices)) {
    if (!IsUsbDeviceName(name) || !IsHub(devices / name)) continue;
    const int bus = RootBusNumber(name);
    if (bus > 0) {
      roots.emplace_back(bus, name);
    } else {
      others.push_back(name);
    }
  }
  std::sort(roots.begin(), roots.end());
  std::vector<UsbHubInterface> list;
  for (const auto& root : roots) list.push_back({(devices / root.second).string(), true});
  for (const auto& name : others) list.push_back({(devices / name).string(), false});
  return list;
}

// Only the last component of path counts; it is looked up under this object's own sysfs root.
// error is ENOENT for an absent device and ENOTDIR for one that is not a hub, and is left alone on
// success.
std::unique_ptr<UsbHub> LinuxUsb::OpenHub(const std::string& path, int& error) {
  const fs::path hub(path);
  const std::string name = hub.filename().string();
  const fs::path devices = fs::path(sys_root_) / "bus" / "usb" / "devices";
  if (!IsUsbDeviceName(name) || !fs::is_directory(devices / name)) {
    error = ENOENT;
    return nullptr;
  }
  if (!IsHub(devices / name)) {
    error = ENOTDIR;
    return nullptr;
  }
  return std::make_unique<LinuxUsbHub>(devices, name, next_handle_++);
}

std::optional<std::string> LinuxUsb::DeviceIdByDriverKey(const std::string& key) {
  std::string name;
  for (char c : key) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The key is matched in lower case, so "USB2" finds "usb2". A key holding a '/' or a ':' is
  // refused before the file system is asked.
  if (name.empty() || name.find_first_not_of("0123456789-.usb") != std::string::npos) return std::nullopt;
  if (!fs::is_directory(fs::path(sys_root_) / "bus" / "usb" / "devices" / name)) return std::nullopt;
  return name;
}

std::optional<std::vector<LinuxUsb::Disk>> LinuxUsb::ListDisks() {
  const fs::path block = fs::path(sys_root_) / "class" / "block";
  std::error_code error;
  // None says that sysfs has no block class at all, which differs from an empty list of disks.
  if (!fs::is_directory(block, error)) return std::nullopt;
  const fs::path root = fs::weakly_canonical(fs::path(sys_root_), error);
  std::vector<Disk> disks;
  std::optional<bool> smartd;  // whether the disk monitor runs, looked up once a listing
  bool rules_checked = false;   // a bridged disk's udev record was judged
  bool rules_missing = false;   // and one lacked the rules' marks
  for (const std::string& name : SortedNames(block)) {
    const fs::path entry = block / name;
    if (fs::exists(entry / "partition")) continue;
    // Entries of class/block are links into the device tree. The walk below needs the real path,
    // whose parent folders are the hardware above the disk; an entry that no longer resolves is
    // skipped.
    const fs::path device = fs::canonical(entry, error);
    if (error) {
      error.clear();
      continue;
    }
    std::string usb_name, scsi_name, usb_driver;
    long bus = 0, address = 0;
    bool nvme = false;
    // Climbs from the disk towards the root and stops at the nearest USB device. For
    // ".../usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb" it collects scsi_name "6:0:0:0",
    // the driver of "2-1:1.0" and usb_name "2-1", and never reaches "usb2".
    for (fs::path at = device.parent_path(); at.has_relative_path() && at != root; at = at.parent_path()) {
      const std::string part = at.filename().string();
      if (scsi_name.empty() && IsScsiDeviceName(part)) scsi_name = part;
      if (part.rfind("nvme", 0) == 0) nvme = true;
      // The USB interface the disk hangs off ("2-1:1.0") names its driver: uas or usb-storage.
      if (usb_driver.empty() && part.find(':') != std::string::npos && part.find('-') != std::string::npos &&
          fs::is_symlink(at / "driver", error)) {
        usb_driver = fs::read_symlink(at / "driver", error).filename().string();
      }
      if (IsUsbDeviceName(part) && fs::exists(at / "busnum") && fs::exists(at / "devnum")) {
        usb_name = part;
        bus = ReadNumber(at / "busnum").value_or(0);
        address = ReadNumber(at / "devnum").value_or(0);
        break;
      }
    }
    error.clear();
    // A namespace node "nvme<N>n<M>"; the per-path nodes "nvme<N>c<C>n<M>" of native multipath
    // are hidden and not disks of their own.
    const bool nvme_namespace = all_disk_kinds_ && nvme && scsi_name.empty() && name.rfind("nvme", 0) == 0 &&
                                name.find('c', 4) == std::string::npos && name.find('n', 4) != std::string::npos;
    if (scsi_name.empty() && !nvme_namespace) continue;  // not a disk of the SCSI layer (loop, ...)
    // The guard is asked before a tie is made, so a refused disk gets none, and one tied by an
    // earlier listing loses it.
    if (guard_ != nullptr) {
      if (const auto refusal = guard_->Refusal((fs::path(dev_root_) / name).string())) {
        TraceOutput("######### - disk " + name + " left out: it " + *refusal + "\n");
        if (ties_ != nullptr) ties_->Untie((fs::path(dev_root_) / name).string());
        continue;
      }
    }
    // The tie is stored before the disk enters the list, so a path the caller receives can already
    // be checked against it.
    if (ties_ != nullptr) {
      const std::string path = (fs::path(dev_root_) / name).string();
      const auto tie = DiskTieOf(path, sys_root_);
      if (!tie) {
        TraceOutput("######### - disk " + name + " left out: it left while it was listed\n");
        continue;
      }
      ties_->Tie(path, *tie);
    }
    Disk disk;
    const std::string instance = Upper(name) + "&0";
    // For sdb on usb-storage the ids are "USBSTOR\DISK\SDB&0" and "usbstor#disk#sdb&0#", with the
    // USB name as parent. An NVMe namespace gets no parent id. The rest, including uas disks when
    // all_disk_kinds_ is set, have their SCSI address as parent.
    if (nvme_namespace) {
      disk.drive.device_id = "SCSI\\DISK&VEN_NVME\\" + instance;
      disk.disk_interface.interface_name = "scsi#disk&ven_nvme#" + name + "&0#";
    } else if (!usb_name.empty() && !(all_disk_kinds_ && usb_driver == "uas")) {
      disk.drive.device_id = "USBSTOR\\DISK\\" + instance;
      disk.drive.parent_id = usb_name;
      // Bus and address packed into one number: bus 2, address 5 gives 2 << 8 | 5 = 517.
      disk.drive.parent_node = static_cast<std::uint32_t>((bus << 8) | (address & 0xFF));
      disk.disk_interface.interface_name = "usbstor#disk#" + name + "&0#";
    } else {
      disk.drive.device_id = "SCSI\\DISK\\" + instance;
      disk.drive.parent_id = scsi_name;
      disk.disk_interface.interface_name = "scsi#disk#" + name + "&0#";
    }
    if (ties_ != nullptr && !usb_name.empty() && !smartd_said_) {
      // The optional keeps this to one walk of /proc per listing, and once the warning was given
      // there is none.
      if (!smartd) smartd = ProgramRuns("/proc", "smartd");
    }
    if (smartd.value_or(false) && !smartd_said_) {
      // The disk monitor polls every disk it finds, and picks the vendor tunnels of these
      // bridges from their USB IDs: its commands would cross the station's.
      smartd_said_ = true;
      TraceOutput("######### - smartd is running and polls the bridged drives: their commands fail while it reaches "
                  "them. Stop it for the run (systemctl stop smartd) or leave these disks out of /etc/smartd.conf\n");
    }
    if (!run_root_.empty() && !usb_name.empty()) {
      // No verdict leaves both flags alone, so a disk that could not be judged neither raises the
      // warning nor rearms it.
      if (const auto in_force = CheckRecord(name, entry, usb_name)) {
        rules_checked = true;
        rules_missing = rules_missing || !*in_force;
      }
    }
    // Drive and interface carry the same device number, by which entries of the two lists can be
    // matched.
    disk.drive.node = NodeOfDev(entry);
    disk.disk_interface.node = disk.drive.node;
    disk.disk_interface.device_path = (fs::path(dev_root_) / name).string();
    disks.push_back(std::move(disk));
  }
  // Once every bridged disk has the marks again, their going missing later is said anew.
  if (rules_checked && !rules_missing) rules_said_ = false;
  return disks;
}

// True when the disk's udev record has the flag and no watch, false when either is wrong, none
// when there is nothing to judge: no daemon, another bridge, or no record yet.
std::optional<bool> LinuxUsb::CheckRecord(const std::string& name, const fs::path& entry, const std::string& usb_name) {
  std::error_code error;
  if (!fs::exists(fs::path(run_root_) / "udev" / "control", error)) return std::nullopt;  // no udev daemon: nothing probes
  const fs::path usb = fs::path(sys_root_) / "bus" / "usb" / "devices" / usb_name;
  const std::string id = ReadLine(usb / "idVendor").value_or("") + ":" + ReadLine(usb / "idProduct").value_or("");
  if (id != "152d:0583" && id != "174c:2362") return std::nullopt;
  const auto dev = ReadLine(entry / "dev");
  if (!dev) return std::nullopt;
  // udev writes the record once its rules ran for the disk, and then announces the disk: a disk
  // without one is judged at the listing that follows that announcement.
  std::ifstream record(fs::path(run_root_) / "udev" / "data" / ("b" + *dev));
  if (!record) return std::nullopt;
  bool flagged = false;
  bool watched = false;
  for (std::string line; std::getline(record, line);) {
    if (line == "E:UDEV_DISABLE_PERSISTENT_STORAGE_RULES_FLAG=1") flagged = true;
    if (line.rfind("W:", 0) == 0) watched = true;  // the watch as older daemons record it
  }
  // The daemon links each watched node's device id in its watch folder.
  if (fs::is_symlink(fs::path(run_root_) / "udev" / "watch" / ("b" + *dev), error)) watched = true;
  if (flagged && !watched) return true;
  // The message is given once, but the answer stays false, so ListDisks does not clear rules_said_
  // while a disk still lacks the marks.
  if (rules_said_) return false;
  rules_said_ = true;
  const std::string what = !flagged ? (watched ? "its probes are on and its node is watched" : "its probes are on")
                                    : "its node is watched";
  TraceOutput("######### - the station's udev rules are not in force for " + name + " (bridge " + id + ": " + what +
              "): udev probes these disks with commands of its own on every change, and a probe between the phases "
              "of a tunnelled command fails that command. Install them: copy tools/udev/60-bridged-qx-drives.rules "
              "to /etc/udev/rules.d/, run `udevadm control --reload` and plug the drives in again (scripts/run "
              "--backend linux does this)\n");
  return false;
}

// An absent block class and a machine without disks both give an empty list here; DiskInterfaces
// keeps them apart. Each call makes a fresh listing, with its guard checks and ties.
std::vector<DiskDriveDevice> LinuxUsb::DiskDrives() {
  std::vector<DiskDriveDevice> drives;
  if (const auto disks = ListDisks()) {
    for (const Disk& disk : *disks) drives.push_back(disk.drive);
  }
  return drives;
}

bool LinuxUsb::Rescan() {
  auto write = [](const fs::path& file, const char* text) {
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (out == nullptr) return false;
    const bool written = std::fputs(text, out) >= 0;
    // The text is buffered, so a refusal by the kernel may only show at fclose. It stands first in
    // the condition so that the file is closed even after a failed fputs.
    return std::fclose(out) == 0 && written;
  };
  const bool pci = write(fs::path(sys_root_) / "bus" / "pci" / "rescan", "1");
  std::error_code error;
  const fs::path hosts = fs::path(sys_root_) / "class" / "scsi_host";
  if (fs::is_directory(hosts, error)) {
    // "- - -" stands for every channel, target and LUN. The hosts are listed after the PCI rescan,
    // so those it has already brought up are scanned too. Their failures are ignored: the result
    // speaks for the PCI write alone.
    for (const std::string& host : SortedNames(hosts)) write(hosts / host / "scan", "- - -");
  }
  return pci;
}

std::optional<std::vector<DiskInterface>> LinuxUsb::DiskInterfaces() {
  const auto disks = ListDisks();
  if (!disks) return std::nullopt;
  std::vector<DiskInterface> list;
  for (const Disk& disk : *disks) list.push_back(disk.disk_interface);
  return list;
}

// ---- LinuxHidBus ----------------------------------------------------------------------------

LinuxHidBus::LinuxHidBus(std::string sys_root, std::string dev_root)
    : sys_root_(std::move(sys_root)), dev_root_(std::move(dev_root)) {}

// None when the kernel offers no hidraw class, an empty list when it has no devices.
std::optional<std::vector<std::string>> LinuxHidBus::DevicePaths() {
  const fs::path folder = fs::path(sys_root_) / "class" / "hidraw";
  std::error_code error;
  if (!fs::is_directory(folder, error)) return std::nullopt;
  std::vector<std::string> paths;
  for (const std::string& name : SortedNames(folder)) paths.push_back((fs::path(dev_root_) / name).string());
  return paths;
}

std::unique_ptr<HidDevice> LinuxHidBus::Open(const std::string& path) {
  // Non-blocking, so that a read with nothing to fetch returns EAGAIN to ReadReport's loop instead
  // of hanging past its deadline.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  // The sysfs folder is found by the path's file name, so path should end in the kernel's name,
  // such as "hidraw0". Under another name Attributes has only the ioctl to go by.
  const fs::path sysfs = fs::path(sys_root_) / "class" / "hidraw" / fs::path(path).filename();
  return std::make_unique<LinuxHidDevice>(fd, sysfs);
}

}  // namespace platform::linux_backend
