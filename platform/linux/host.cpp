#include <atomic>
#include <memory>
#include <vector>

#include "platform/child_programs.h"
#include "platform/device.h"
#include "platform/linux/disk_guard.h"
#include "platform/linux/linux_device.h"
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

namespace {

std::atomic<const DiskTies*> g_ties{nullptr};

void UseLinuxDrives(const LinuxHostPaths& paths, bool usb_only) {
  // Before any drive is opened: the children the program starts from now on come from the
  // spawner, so none holds a copy of a drive's descriptor.
  StartChildSpawner();
  struct Station {
    Station(const LinuxHostPaths& p, bool usb_only)
        : guard({p.sys_root, p.mountinfo, p.swaps, p.dev_root}, usb_only),
          usb(p.sys_root, p.dev_root),
          hid(p.sys_root, p.dev_root),
          volumes(p.mountinfo, p.sys_root),
          devices(p.sys_root) {
      usb.SetGuard(&guard);
      volumes.SetGuard(&guard);
      devices.SetGuard(&guard);
      usb.SetTies(&ties);
      devices.SetTies(&ties);
      volumes.SetTies(&ties);
      usb.SetAllDiskKinds(!usb_only);
      usb.CheckRuleMarks(p.run_root);
    }
    DiskGuard guard;
    DiskTies ties;
    LinuxUsb usb;
    LinuxHidBus hid;
    LinuxDeviceEvents events;
    LinuxVolumes volumes;
    LinuxDeviceBackend devices;
  };
  // The previous set stays alive: a caller may still hold what it handed out.
  static std::vector<std::unique_ptr<Station>> stations;
  stations.push_back(std::make_unique<Station>(paths, usb_only));
  Station& station = *stations.back();
  SetUsbTopology(&station.usb);
  SetStorageEnumeration(&station.usb);
  SetHidBus(&station.hid);
  SetDeviceEvents(&station.events);
  SetVolumeSystem(&station.volumes);
  SetDeviceBackend(&station.devices);
  g_ties.store(&station.ties);
}

}  // namespace

void UseLinuxStation(const LinuxHostPaths& paths) { UseLinuxDrives(paths, true); }

void UseLinuxUtility(const LinuxHostPaths& paths) { UseLinuxDrives(paths, false); }

const DiskTies* CurrentDiskTies() { return g_ties.load(); }

}  // namespace platform::linux_backend
