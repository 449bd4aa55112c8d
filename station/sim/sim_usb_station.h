// The simulated station the program runs on without hardware: one root hub with four four-port
// hubs (sixteen drive ports, numbered 1 to 16 by the hub walk), station drives behind JMicron or
// ASMedia bridges, and the faults the command line asks for.
#pragma once

#include <vector>

#include "simdrive/backend/usb_sim.h"
#include "station/core/command_line.h"
#include "station/sim/station_sim.h"

namespace station_sim {

// The hub tree of sixteen ports; returns the hub of each drive port (index 0 = port 1) and the
// port on it.
struct DrivePort {
  int hub = 0;
  int port = 0;
};
std::vector<DrivePort> BuildHubTree(platform::sim::SimUsb& usb);

// A station drive in its system firmware with the fault of its slot, if any. The flash of the
// loaded settings decides its NAND and flash ID, so the settings must be loaded first.
StationDrive MakeSlotDrive(int index, const StationOptions& options);

// Plugs options.drives drives into the first ports of the tree (raising an arrival each).
std::vector<StationDrive> PlugStationDrives(platform::sim::SimUsb& usb, const std::vector<DrivePort>& ports,
                                            const StationOptions& options);

// The USB device with its disk for a station drive (drive index from 0).
platform::sim::SimUsbDevice StationUsbDevice(int index, std::shared_ptr<simdrive::SimDrive> drive);

}  // namespace station_sim
