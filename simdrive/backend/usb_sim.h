// The simulated USB host: root hubs, hubs and ports holding simulated devices (bridges with their
// drives, plain devices, HID devices such as the power board). It answers the hub walk, the disk
// lists, the HID bus and the arrival and removal events. Safe to use from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_events.h"
#include "platform/hid.h"
#include "platform/usb_topology.h"

namespace simdrive {
class SimDrive;
class SimHidDevice;
}

namespace platform::sim {

// What sits on a port (other than a hub).
struct SimUsbDevice {
  // Instance identifier of the USB device; empty: the device has no driver key.
  std::string instance_id;
  // A USB-storage disk behind the device: its identifier ("USBSTOR\DISK&VEN_..\SERIAL&0") and
  // the path that opens it (the simulated device registry's path; it names the interface).
  std::string disk_device_id;
  std::string disk_path;
  // The simulated bridge with its drive: reachable in the simulated device registry at
  // disk_path while the device is plugged in.
  std::shared_ptr<simdrive::SimDrive> drive;
  // A HID device behind the USB device.
  std::shared_ptr<simdrive::SimHidDevice> hid;
  // Port state the hub reports for it (kDeviceConnected: enumerated normally).
  UsbConnectionStatus status = UsbConnectionStatus::kDeviceConnected;
};

// Hub requests that a fault can make fail.
enum class SimHubRequest { kOpen, kNodeInformation, kConnectionInformation, kConnectionName };

class SimUsb final : public UsbTopology, public StorageEnumeration, public HidBus, public DeviceEvents {
 public:
  static constexpr int kAlways = -1;

  SimUsb() = default;
  // Takes the drives of the devices still plugged in out of the simulated device registry.
  ~SimUsb() override;

  // Topology. Hubs are numbered from 0 in the order they are added.
  int AddRootHub(int ports);
  int AddHub(int parent_hub, int port, int ports);
  // Plugs a device into a free port (raising an arrival) and unplugs it (raising a removal); its
  // drive joins and leaves the simulated device registry with it.
  void Plug(int hub, int port, SimUsbDevice device);
  void Unplug(int hub, int port);
  std::string HubPath(int hub) const;

  // Faults: the next `times` requests of that kind fail (kAlways: every one). port 0 means any
  // port (and is the only choice for kOpen and kNodeInformation).
  void FailRequests(int hub, SimHubRequest request, int times, int port = 0);
  int RequestCount(int hub, SimHubRequest request) const;
  // Disk lists: the interfaces cannot be listed at all, or the detail of the nth interface
  // (from 0) cannot be read.
  void SetDiskInterfacesUnlistable(bool unlistable);
  void SetUnreadableDiskDetail(std::optional<std::size_t> index);
  // The HID list cannot be made.
  void SetHidUnlistable(bool unlistable);
  // Extra disks that are not behind a hub port (for example SCSI disks), listed after the others.
  void AddLooseDisk(DiskDriveDevice drive, DiskInterface disk_interface);

  // UsbTopology
  std::vector<UsbHubInterface> HubInterfaces() override;
  std::unique_ptr<UsbHub> OpenHub(const std::string& path, int& error) override;
  std::optional<std::string> DeviceIdByDriverKey(const std::string& key) override;
  // StorageEnumeration
  std::vector<DiskDriveDevice> DiskDrives() override;
  std::optional<std::vector<DiskInterface>> DiskInterfaces() override;
  // HidBus
  std::optional<std::vector<std::string>> DevicePaths() override;
  std::unique_ptr<HidDevice> Open(const std::string& path) override;
  // DeviceEvents
  std::unique_ptr<DeviceEventSubscription> Subscribe(DeviceEventListener listener) override;

 private:
  friend class SimHubHandle;
  class Subscription;
  struct Port {
    int child_hub = -1;
    std::optional<SimUsbDevice> device;
    std::uint32_t plug_order = 0;
  };
  struct Fault {
    SimHubRequest request;
    int port;
    int remaining;
  };
  struct Hub {
    bool root = false;
    std::vector<Port> ports;
    std::vector<Fault> faults;
    std::map<SimHubRequest, int> counts;
  };
  struct Listener {
    std::uint64_t id;
    DeviceEventListener call;
  };
  struct Placed {
    int hub;
    int port;
    const SimUsbDevice* device;
  };

  // Counts the request and applies a fault; true when the request fails. Caller holds mutex_.
  bool Failing(int hub, SimHubRequest request, int port);
  const Port* PortAt(int hub, int port) const;
  // Devices in plug order with their hub and port. Caller holds mutex_.
  std::vector<Placed> PlacedDevices() const;
  void Raise(const DeviceEvent& event);
  void Unsubscribe(std::uint64_t id);

  mutable std::mutex mutex_;
  std::vector<Hub> hubs_;
  std::uint32_t next_plug_order_ = 1;
  int next_handle_ = 1;
  bool disks_unlistable_ = false;
  std::optional<std::size_t> unreadable_detail_;
  bool hid_unlistable_ = false;
  std::vector<std::pair<DiskDriveDevice, DiskInterface>> loose_disks_;

  std::recursive_mutex dispatch_mutex_;  // held while listeners run and while one is removed
  std::vector<Listener> listeners_;
  std::uint64_t next_listener_ = 1;
};

// The process-wide simulated USB host, and its installation (with the process-wide simulated
// volume system) as the USB, disk-list, HID, device-event and volume backends.
SimUsb& SimUsbHost();
void UseSimUsbHost();

}  // namespace platform::sim
