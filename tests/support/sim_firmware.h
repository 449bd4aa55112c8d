// Test helper: gives a simulated drive a fresh set of firmware programs and hands them back,
// so that a test can prepare its NAND, RAM, status and faults.
#pragma once

#include <memory>

#include "simdrive/firmware/firmware.h"
#include "simdrive/sim_drive.h"

inline std::shared_ptr<simdrive::Firmware> InstallFirmware(simdrive::SimDrive& drive,
                                                           simdrive::NandGeometry geometry = {}) {
  return drive.WithController([&](simdrive::NvmeController& controller) {
    auto firmware = std::make_shared<simdrive::Firmware>(controller, geometry);
    controller.SetFirmware(firmware);
    return firmware;
  });
}
