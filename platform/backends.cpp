// The installed USB, HID, volume and device-event backends, and the empty ones that stand in
// while none is installed.
#include <atomic>

#include "platform/device_events.h"
#include "platform/hid.h"
#include "platform/usb_topology.h"
#include "platform/volumes.h"

namespace platform {
namespace {

// Keeps one atomic pointer per backend interface. A setter swaps the pointer and a getter turns it
// into a reference, falling back to a static empty backend while the pointer is null. The slots
// own nothing, so an installed object must outlive every reference handed out for it.
class NoUsb final : public UsbTopology, public StorageEnumeration {
 public:
  std::vector<UsbHubInterface> HubInterfaces() override { return {}; }
  std::unique_ptr<UsbHub> OpenHub(const std::string&, int& error) override {
    error = 2;  // not found
    return nullptr;
  }
  std::optional<std::string> DeviceIdByDriverKey(const std::string&) override { return std::nullopt; }
  std::vector<DiskDriveDevice> DiskDrives() override { return {}; }
  // An engaged optional holding an empty list: the enumeration worked and found nothing, which a
  // caller can tell from nullopt.
  std::optional<std::vector<DiskInterface>> DiskInterfaces() override { return std::vector<DiskInterface>{}; }
};

class NoHid final : public HidBus {
 public:
  std::optional<std::vector<std::string>> DevicePaths() override { return std::vector<std::string>{}; }
  std::unique_ptr<HidDevice> Open(const std::string&) override { return nullptr; }
};

class NoEvents final : public DeviceEvents {
 public:
  // The listener is dropped and never called; the caller gets a null subscription.
  std::unique_ptr<DeviceEventSubscription> Subscribe(DeviceEventListener) override { return nullptr; }
};

class NoVolumes final : public VolumeSystem {
 public:
  std::uint32_t LogicalDriveMask() override { return 0; }
  VolumeDriveType DriveType(char) override { return VolumeDriveType::kNoRootDir; }
  std::optional<StorageDeviceNumber> DeviceNumberOf(const std::string&, int& error) override {
    error = 2;
    return std::nullopt;
  }
  // Unlike the empty disk lists above, this answers nullopt with an error, so it does not read as
  // a system without system disks.
  std::optional<std::vector<std::uint32_t>> SystemDiskNumbers(int& error) override {
    error = 2;
    return std::nullopt;
  }
  std::unique_ptr<Volume> OpenVolume(char, bool, int& error) override {
    error = 2;
    return nullptr;
  }
  std::unique_ptr<DiskLayout> OpenDiskLayout(const std::string&, int& error) override {
    error = 2;
    return nullptr;
  }
};

NoUsb g_no_usb;
NoHid g_no_hid;
NoEvents g_no_events;
NoVolumes g_no_volumes;

// Constant-initialised, so a setter called from another file's static initialiser is not
// overwritten later.
std::atomic<UsbTopology*> g_topology{nullptr};
std::atomic<StorageEnumeration*> g_storage{nullptr};
std::atomic<HidBus*> g_hid{nullptr};
std::atomic<DeviceEvents*> g_events{nullptr};
std::atomic<VolumeSystem*> g_volumes{nullptr};

// Loads the slot once, so the null test and the dereference see the same pointer even if a setter
// runs in between.
template <typename T>
T& CurrentOr(std::atomic<T*>& slot, T& fallback) {
  T* installed = slot.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : fallback;
}

}  // namespace

// Returns the previous pointer, null if the fallback was in use: setting A, then B, then null
// returns null, A, B and ends on the fallback.
UsbTopology* SetUsbTopology(UsbTopology* topology) { return g_topology.exchange(topology); }
// The template argument is spelled out because deduction would find two types, UsbTopology from
// the slot and NoUsb from the fallback.
UsbTopology& CurrentUsbTopology() { return CurrentOr<UsbTopology>(g_topology, g_no_usb); }
// Separate from the topology slot: installing one leaves the other on g_no_usb.
StorageEnumeration* SetStorageEnumeration(StorageEnumeration* storage) { return g_storage.exchange(storage); }
StorageEnumeration& CurrentStorageEnumeration() { return CurrentOr<StorageEnumeration>(g_storage, g_no_usb); }
HidBus* SetHidBus(HidBus* bus) { return g_hid.exchange(bus); }
HidBus& CurrentHidBus() { return CurrentOr<HidBus>(g_hid, g_no_hid); }
DeviceEvents* SetDeviceEvents(DeviceEvents* events) { return g_events.exchange(events); }
DeviceEvents& CurrentDeviceEvents() { return CurrentOr<DeviceEvents>(g_events, g_no_events); }
VolumeSystem* SetVolumeSystem(VolumeSystem* volumes) { return g_volumes.exchange(volumes); }
VolumeSystem& CurrentVolumeSystem() { return CurrentOr<VolumeSystem>(g_volumes, g_no_volumes); }

}  // namespace platform
