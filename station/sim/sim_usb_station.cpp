/*
 * Builds the simulated hub tree and fills it with drives. BuildHubTree fixes the order of the
 * ports, and PlugStationDrives pairs drive index n with entry n of that list. The same index picks
 * the bridge, both serial numbers and the faults, whose slots count from 1. Plugging hands the
 * device a shared pointer to the drive, so the returned StationDrive objects still reach the
 * firmware and fault layer of a plugged drive.
 */
#include "station/sim/sim_usb_station.h"

#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "simdrive/fault_layer.h"

namespace station_sim {

std::vector<DrivePort> BuildHubTree(platform::sim::SimUsb& usb) {
  const int root = usb.AddRootHub(4);
  std::vector<DrivePort> ports;
  for (int branch = 1; branch <= 4; ++branch) {
    const int hub = usb.AddHub(root, branch, 4);
    // The push order is the port numbering: index 5 is port 2 of the second hub, drive port 6.
    for (int port = 1; port <= 4; ++port) ports.push_back({hub, port});
  }
  return ports;
}

platform::sim::SimUsbDevice StationUsbDevice(int index, std::shared_ptr<simdrive::SimDrive> drive) {
  const bool asmedia = drive->GetAttachment() == simdrive::Attachment::ASMedia;
  char serial[24];
  std::snprintf(serial, sizeof serial, "QXSIM%04d", index + 1);
  platform::sim::SimUsbDevice device;
  device.instance_id = std::string(asmedia ? "USB\\VID_174C&PID_2362\\" : "USB\\VID_152D&PID_0583\\") + serial;
  device.disk_device_id = std::string("USBSTOR\\DISK&VEN_QX&PROD_NVME_SSD\\") + serial + "&0";
  std::string lower = serial;
  // Lowers A to Z alone, without the locale; digits stay as they are.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  device.disk_path = "usbstor#disk&ven_qx&prod_nvme_ssd#" + lower + "&0#";
  device.drive = std::move(drive);
  return device;
}

StationDrive MakeSlotDrive(int index, const StationOptions& options) {
  simdrive::DriveConfig config;
  // A mixed station alternates from JMicron: index 0 (slot 1) gets JMicron, index 1 (slot 2)
  // ASMedia.
  const bool asmedia = options.bridges == SimBridges::kASMedia || (options.bridges == SimBridges::kMixed && index % 2 == 1);
  config.attachment = asmedia ? simdrive::Attachment::ASMedia : simdrive::Attachment::JMicron;
  config.controller.program = simdrive::Program::System;
  char serial[24];
  // Five letters and fifteen digits make 20 characters, the width of the NVMe serial number field.
  std::snprintf(serial, sizeof serial, "SIMQX%015d", index + 1);
  config.controller.serial = serial;
  StationDrive drive = MakeStationDrive(config);
  for (const SimFault& fault : options.faults) {
    // No break after a match: several faults given for one slot are all applied, in their listed
    // order.
    if (fault.slot != index + 1) continue;
    switch (fault.kind) {
      case SimFaultKind::kFlashInterface:
        // The data-path check of the flash interface test reads back a failed result.
        drive.faults->RewriteReply(simdrive::Opcode(0x21, {{3, 3}}),
                                   [](const simdrive::CommandBlock&, std::span<std::uint8_t> data) { data[0] = 0; });
        break;
      case SimFaultKind::kGpio:
        // Replaces the code MakeStationDrive derived from the flash's timing class.
        SetGpioCode(*drive.firmware, 101);
        break;
      case SimFaultKind::kStall:
        // The drive stops answering once the preformat begins, for a day of system time.
        drive.faults->StallOn(simdrive::Opcode(0x02), platform::NowMs() + 24ull * 3600 * 1000);
        break;
      case SimFaultKind::kHang:
        // The preformat begins and never ends: every status read reports it busy.
        drive.faults->NeverFinish(simdrive::Opcode(0x02));
        break;
    }
  }
  return drive;
}

std::vector<StationDrive> PlugStationDrives(platform::sim::SimUsb& usb, const std::vector<DrivePort>& ports,
                                            const StationOptions& options) {
  std::vector<StationDrive> drives;
  // Drives beyond the last port are dropped; a count of zero or less plugs none.
  for (int index = 0; index < options.drives && index < static_cast<int>(ports.size()); ++index) {
    drives.push_back(MakeSlotDrive(index, options));
    usb.Plug(ports[index].hub, ports[index].port, StationUsbDevice(index, drives.back().drive));
  }
  return drives;
}

}  // namespace station_sim
