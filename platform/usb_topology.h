// The USB host side as the station sees it: the hub tree (root hubs, their ports, child hubs
// and the devices on them) and the disks of the USB-storage and SCSI buses, each tied to the
// USB device behind it. A backend (simulated or Linux) implements both and is installed once at
// start-up; without one, the machine looks as if it had no USB hub and no disk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// State of one hub port, with the values hubs report.
enum class UsbConnectionStatus : int {
  kNoDeviceConnected = 0,
  kDeviceConnected = 1,
  kDeviceFailedEnumeration = 2,
  kDeviceGeneralFailure = 3,
  kDeviceCausedOvercurrent = 4,
  kDeviceNotEnoughPower = 5,
};

struct UsbConnectionInfo {
  UsbConnectionStatus status = UsbConnectionStatus::kNoDeviceConnected;
  bool device_is_hub = false;
};

// One opened hub. Every query answers std::nullopt when the hub does not answer it; a later
// repetition of the same query may succeed. Connection indexes count from 1.
class UsbHub {
 public:
  virtual ~UsbHub() = default;
  // Number that identifies this open hub in trace lines.
  virtual int Handle() const = 0;
  // The hub descriptor's number of ports.
  virtual std::optional<int> NumberOfPorts() = 0;
  virtual std::optional<UsbConnectionInfo> ConnectionInformation(int connection_index) = 0;
  // Name of what sits on the port; for a hub it is the path that OpenHub accepts.
  virtual std::optional<std::string> ConnectionName(int connection_index) = 0;
  // Driver key of the device on the port: empty when the device has none.
  virtual std::optional<std::string> DriverKeyName(int connection_index) = 0;
};

// One present USB hub interface; root hubs are the ones a walk starts from.
struct UsbHubInterface {
  std::string path;
  bool root = false;
};

class UsbTopology {
 public:
  virtual ~UsbTopology() = default;
  // Present hub interfaces, in the order the system lists them.
  virtual std::vector<UsbHubInterface> HubInterfaces() = 0;
  // Opens a hub by path. Returns nullptr and sets error (a system error code, not 0) when the
  // hub cannot be opened. The caller owns the hub; destroying it closes it.
  virtual std::unique_ptr<UsbHub> OpenHub(const std::string& path, int& error) = 0;
  // Instance identifier of the device whose driver key equals key (compared without regard to
  // case); std::nullopt when no device has that key.
  virtual std::optional<std::string> DeviceIdByDriverKey(const std::string& key) = 0;
};

// One present disk-drive device: its identifier ("USBSTOR\..." or "SCSI\..." for the buses the
// station uses) and the instance identifier of its parent device (for a USB disk the USB device
// on the hub port). Nodes are numbers that identify the two devices while they are present.
struct DiskDriveDevice {
  std::string device_id;
  std::uint32_t node = 0;
  std::string parent_id;
  std::uint32_t parent_node = 0;
};

// One present disk interface. device_path opens the disk. interface_name names the interface:
// it contains "usbstor" or "scsi" for disks of those buses, and the disk's identifier from its
// ninth character on, lower-cased, with each backslash as '#'. The simulated backend uses the
// device path itself as the interface name.
struct DiskInterface {
  bool detail_readable = true;  // false: the interface's details cannot be read
  std::string device_path;
  std::string interface_name;
  std::uint32_t node = 0;
};

class StorageEnumeration {
 public:
  virtual ~StorageEnumeration() = default;
  virtual std::vector<DiskDriveDevice> DiskDrives() = 0;
  // Present disk interfaces in the system's order; std::nullopt when they cannot be listed.
  virtual std::optional<std::vector<DiskInterface>> DiskInterfaces() = 0;
  // Asks the system to look for added and removed disks now; false when it could not be asked.
  virtual bool Rescan() { return true; }
};

// Installs the backends (not owned; they must outlive their use). nullptr restores the empty
// backend. Each returns the previous one (nullptr when the empty one was installed).
UsbTopology* SetUsbTopology(UsbTopology* topology);
UsbTopology& CurrentUsbTopology();
StorageEnumeration* SetStorageEnumeration(StorageEnumeration* storage);
StorageEnumeration& CurrentStorageEnumeration();

}  // namespace platform
