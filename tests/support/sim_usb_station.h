// Test helper: a simulated USB host of one root hub with bridged drives on its ports, installed as
// the USB, disk-list and device backends for the life of the object. Each drive is a USB device
// ("USB\VID_152D&PID_0583\QX<tag>" for a JMicron bridge, "USB\VID_174C&PID_2362\QX<tag>" for
// ASMedia) with a USB-storage disk behind it.
#pragma once

#include <cctype>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/device.h"
#include "platform/named_lock.h"
#include "simdrive/backend/sim_backend.h"
#include "simdrive/backend/usb_sim.h"
#include "simdrive/sim_drive.h"

class SimUsbStation {
 public:
  explicit SimUsbStation(int ports = 16) : previous_backend_(platform::CurrentDeviceBackend()) {
    root_ = usb_.AddRootHub(ports);
    platform::SetUsbTopology(&usb_);
    platform::SetStorageEnumeration(&usb_);
    platform::UseSimBackend();
    lock_folder_ = std::filesystem::temp_directory_path() / ("qx_station_locks_" + std::to_string(::getpid()));
    std::filesystem::create_directories(lock_folder_);
    platform::SetNamedLockFolder(lock_folder_.string());
  }
  ~SimUsbStation() {
    platform::SetUsbTopology(nullptr);
    platform::SetStorageEnumeration(nullptr);
    platform::SetDeviceBackend(previous_backend_);
    platform::SetNamedLockFolder("");
    std::filesystem::remove_all(lock_folder_);
  }
  SimUsbStation(const SimUsbStation&) = delete;
  SimUsbStation& operator=(const SimUsbStation&) = delete;

  platform::sim::SimUsb& Usb() { return usb_; }
  int Root() const { return root_; }

  static platform::sim::SimUsbDevice Bridge(const std::string& tag, std::shared_ptr<simdrive::SimDrive> drive) {
    const bool asmedia = drive->GetAttachment() == simdrive::Attachment::ASMedia;
    platform::sim::SimUsbDevice device;
    device.instance_id = std::string(asmedia ? "USB\\VID_174C&PID_2362\\QX" : "USB\\VID_152D&PID_0583\\QX") + tag;
    device.disk_device_id = "USBSTOR\\DISK&VEN_QX&PROD_NVME\\" + tag + "&0";
    // Interface names are lower-case, as the system spells them.
    std::string lower = tag;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    device.disk_path = "usbstor#disk&ven_qx&prod_nvme#" + lower + "&0#";
    device.drive = std::move(drive);
    return device;
  }

  // Plugs a drive (a new one when none is given) into a port of the root hub.
  std::shared_ptr<simdrive::SimDrive> Plug(int port, const std::string& tag,
                                           std::shared_ptr<simdrive::SimDrive> drive = nullptr) {
    if (!drive) drive = std::make_shared<simdrive::SimDrive>();
    usb_.Plug(root_, port, Bridge(tag, drive));
    return drive;
  }
  void Unplug(int port) { usb_.Unplug(root_, port); }

 private:
  platform::DeviceBackend* previous_backend_;
  platform::sim::SimUsb usb_;
  int root_ = 0;
  std::filesystem::path lock_folder_;
};
