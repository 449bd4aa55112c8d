// Simulated drives for Ellisk: drives of the controller family in their system firmware (with
// the parameter page the firmware keeps at the start of its RAM), reached directly or through
// a USB bridge, beside disks Ellisk must leave alone. Used by the program's simulated backend
// and by the tests; the utility's core never depends on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "simdrive/backend/sim_backend.h"
#include "simdrive/backend/usb_sim.h"
#include "simdrive/fault_layer.h"
#include "simdrive/firmware/firmware.h"
#include "simdrive/sim_drive.h"

namespace ellisk_sim {

struct UtilityDrive {
  std::shared_ptr<simdrive::SimDrive> drive;
  std::shared_ptr<simdrive::Firmware> firmware;
  std::shared_ptr<simdrive::FaultLayer> faults;
};

// The flash every simulated drive carries: two channels, one CE, two planes, 16 KB pages.
simdrive::NandGeometry UtilityGeometry();

// A drive running config.controller.program. In the system firmware its RAM starts with the
// parameter page of UtilityGeometry (controller tag, flash description, customisation version).
UtilityDrive MakeUtilityDrive(simdrive::DriveConfig config);
// Writes that parameter page into the RAM of a drive running its system firmware.
void WriteParameterHeader(simdrive::Firmware& firmware, const simdrive::NandGeometry& geometry);

// Writes loader block 0 (channel 0, CE 0) of a drive in its system firmware: the information
// page with the flash name, and the defect (one bad plane of unit 0x20 per channel), early,
// remap and virtual-remap table pages; the RAM header then names block 0 as the loader block.
void WriteLoaderBlock(simdrive::Firmware& firmware, const simdrive::NandGeometry& geometry, const std::string& flash_name);

// Switches the drive's vendor-command mode on, as a production run leaves a drive (a drive on a
// "usb" path is listed and refreshed without the switch).
void EnableVendorMode(simdrive::SimDrive& drive);

// Interface paths as the system names them.
std::string DirectDiskPath(int number);             // "scsi#disk&ven_nvme&prod_..."
std::string UsbDiskPath(const std::string& serial);  // "usbstor#disk&ven_qx&prod_nvme_ssd#..."
std::string UasDiskPath(const std::string& serial);  // "scsi#disk&ven_qx&prod_uas_ssd#..."

// The namespace size of a drive whose model names its capacity ("... 256GB", "... 1TB"): the
// IDEMA sector count of that many decimal gigabytes; 512 GB when the model names none.
std::uint64_t SectorsForModel(const std::string& model);

// Makes a drive reachable at path in the backend and lists it as a disk interface that no hub
// port holds (directly attached drives, disks behind UAS bridges, virtual disks).
void AddLooseDrive(platform::sim::SimUsb& usb, platform::SimDeviceBackend& backend, const std::string& path,
                   std::shared_ptr<simdrive::SimDrive> drive);

// The layout `ellisk` shows on simulated drives: a direct drive with a long UART log (several
// chunks and a chunk the firmware asks to be read again), a JMicron-bridged drive on a hub port,
// an ASMedia-bridged drive behind a "scsi" path, a loader-mode drive attached directly (left
// out) and one behind a bridge (listed), another maker's NVMe drive and a virtual disk.
struct DemoLayout {
  std::vector<UtilityDrive> drives;
};
DemoLayout BuildDemoLayout(platform::sim::SimUsb& usb, platform::SimDeviceBackend& backend);

}  // namespace ellisk_sim
