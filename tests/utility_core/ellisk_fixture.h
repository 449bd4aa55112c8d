// Test helper: simulated disks for Ellisk's drive list on a sped-up clock, with a disk list of
// its own and the drive tables reset.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "simdrive/backend/sim_backend.h"
#include "simdrive/backend/usb_sim.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/config/sys_param.h"
#include "tests/support/fast_clock.h"
#include "utility/core/drive_list.h"
#include "utility/sim/ellisk_sim.h"

// Gives each test a clean simulated bus: SetUp selects the simulated backend, registers the test's
// own disk list and resets the global drive tables. Direct and Usb build a drive through Make and
// attach it under a path of the matching kind, and List then runs the real enumeration over what
// was attached. Drives must be attached before List is called, and a test that replaces usb_ has
// to register the new object again.
class ElliskDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::UseSimBackend();
    platform::SimBackend().Clear();
    platform::SetStorageEnumeration(usb_.get());
    ResetInstanceTables();
    ResetSettingsRecords();
    ResetParameterRecords();
    qx::ResetDriveParameterSets();
    ellisk::g_DeviceCount = 0;
    ellisk::g_SaveMode = 0;
  }
  void TearDown() override {
    // The enumeration was given a raw pointer to usb_, so it is detached here, before the members
    // are destroyed.
    platform::SetStorageEnumeration(nullptr);
    platform::SimBackend().Clear();
    ResetInstanceTables();
  }

  ellisk_sim::UtilityDrive Make(simdrive::Attachment attachment, std::uint32_t number,
                                simdrive::Program program = simdrive::Program::System) {
    simdrive::DriveConfig config;
    config.attachment = attachment;
    config.device_number = number;
    config.controller.program = program;
    char serial[24];
    // Pads to four digits, so number 7 becomes SN0007; the largest 32-bit number needs 13 bytes
    // with its zero and fits.
    std::snprintf(serial, sizeof serial, "SN%04u", number);
    config.controller.serial = serial;
    config.controller.model = "QX NVMe SSD";
    // With 512-byte sectors this is 1,000,204,886,016 bytes, which the list shows as 931.51.
    config.controller.namespace_sectors = 1'953'525'168ull;
    drives_.push_back(ellisk_sim::MakeUtilityDrive(config));
    // Returned as a copy, because a later Make can move the vector's elements.
    return drives_.back();
  }
  // A drive attached directly ("scsi" path) or behind a JMicron bridge on a "usb" path.
  ellisk_sim::UtilityDrive Direct(std::uint32_t number, simdrive::Program program = simdrive::Program::System) {
    auto d = Make(simdrive::Attachment::Direct, number, program);
    ellisk_sim::AddLooseDrive(*usb_, platform::SimBackend(), ellisk_sim::DirectDiskPath(static_cast<int>(number)),
                              d.drive);
    return d;
  }
  ellisk_sim::UtilityDrive Usb(std::uint32_t number, simdrive::Program program = simdrive::Program::System) {
    auto d = Make(simdrive::Attachment::JMicron, number, program);
    ellisk_sim::AddLooseDrive(*usb_, platform::SimBackend(), ellisk_sim::UsbDiskPath("U" + std::to_string(number)),
                              d.drive);
    return d;
  }
  std::vector<ellisk::DeviceListRow> List() { return ellisk::GetQXDevice(*paths_); }

  FastClock clock_{1000.0};
  std::unique_ptr<platform::sim::SimUsb> usb_ = std::make_unique<platform::sim::SimUsb>();
  std::unique_ptr<ellisk::DevicePathStore> paths_ = std::make_unique<ellisk::DevicePathStore>();
  std::vector<ellisk_sim::UtilityDrive> drives_;
};
