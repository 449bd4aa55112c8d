// Simulated stations: the configuration of a tool folder loaded and derived as a run start does,
// and simulated drives that carry its flash. Used by the program's simulated backend, by tests
// and by benchmarks; the station's core never depends on it.
#pragma once

#include <memory>
#include <string>

#include "simdrive/fault_layer.h"
#include "simdrive/firmware/firmware.h"
#include "simdrive/sim_drive.h"

namespace station_sim {

// Loads the settings, flash list, parameter INI, timing profile and images of the tool folder
// (ending in '/') and derives the records as a run start does. False when any part of the
// configuration cannot be had.
bool LoadDemoStation(const std::string& folder);

// The NAND of a drive that carries the configured flash.
// The die maps of a station that uses every channel and CE of its settings, LUN 0: what the
// die-map group holds for the demo settings. Sets the logical die count.
void UseWholeDieMap();

simdrive::NandGeometry StationGeometry();

// One simulated drive for the station: its programs behind a fault layer, the flash ID of the
// configured flash, a GPIO code and thermal e-fuse that pass the worker's checks.
struct StationDrive {
  std::shared_ptr<simdrive::SimDrive> drive;
  std::shared_ptr<simdrive::Firmware> firmware;
  std::shared_ptr<simdrive::FaultLayer> faults;
};

StationDrive MakeStationDrive(simdrive::DriveConfig config = {});

// The board's GPIO strapping as the three-digit code the flash list gives (for example 110).
void SetGpioCode(simdrive::Firmware& firmware, int code);

}  // namespace station_sim
