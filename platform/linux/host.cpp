#include "platform/linux/usb_linux.h"
#include "platform/linux/volumes_linux.h"
#include "platform/volumes.h"

namespace platform::linux_backend {

void UseLinuxHost() {
  static LinuxUsb usb;
  static LinuxHidBus hid;
  static LinuxDeviceEvents events;
  static LinuxVolumes volumes;
  SetUsbTopology(&usb);
  SetStorageEnumeration(&usb);
  SetHidBus(&hid);
  SetDeviceEvents(&events);
  SetVolumeSystem(&volumes);
}

}  // namespace platform::linux_backend
