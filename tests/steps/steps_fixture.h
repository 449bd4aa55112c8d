// Shared set-up of the production-step tests: one simulated drive on a port, behind a bridge,
// running the diagnostic firmware with vendor mode on, its programs behind a fault layer; the
// station's records set for its geometry (two channels, two banks, two planes, 16 KiB pages, an
// identity page-number table); a sped-up clock and a temporary tool folder.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/config/sys_param.h"
#include "qxlib/proc/loader_layout.h"
#include "qxlib/base/instance.h"
#include "qxlib/transport/vendor_exchange.h"
#include "simdrive/fault_layer.h"
#include "simdrive/firmware/firmware.h"
#include "simdrive/sim_drive.h"
#include "tests/support/fast_clock.h"
#include "tests/support/port_buffers.h"
#include "tests/support/sim_ports.h"
#include "tests/support/temp_tool_folder.h"

namespace steps_test {

inline constexpr BYTE kPort = 6;
inline constexpr std::uint32_t kPage = 16384;

inline simdrive::NandGeometry Geometry() {
  simdrive::NandGeometry g;
  g.channels = 2;
  g.banks = 2;
  g.planes = 2;
  g.blocks = 64;
  g.pages = 384;
  g.page_size = kPage;
  return g;
}

// The station's records for the simulated geometry: every die present, LUN 0 only.
inline void SetStationRecords() {
  ResetSettingsRecords();
  ResetParameterRecords();
  qx::ResetDriveParameterSets();
  AP_FlashSet.ucFlashVendor = 1;
  AP_FlashSet.wBlocks = 64;
  AP_FlashSet.wPages = 384;
  AP_FlashSet.wPageSize = 16;
  AP_FlashSet.bPageSector = 32;
  AP_FlashSet.ucDiePerCE = 1;
  AP_FlashSet.ucCE = 2;
  AP_FlashSet.ucPlanes = 2;
  AP_FlashSet.ucLdpcMode = 1;
  AP_FlashSet.ucChannel = 2;
  AP_FlashSet.ucBankNum = 2;
  const BYTE id[6] = {0x5A, 0xC3, 0x48, 0x91, 0x26, 0x04};
  std::memcpy(AP_FlashSet.abFlashId, id, 6);
  for (int i = 0; i < kPageNoTableSize; ++i) AP_FlashSet.wPageNoTable[i] = static_cast<WORD>(i);
  AP_INIState.MaxPhyChannel = 2;
  AP_INIState.MaxPhyBank = 2;
  AP_INIState.MPChannel = 2;
  AP_INIState.MPBank = 2;
  for (auto& row : AP_INIState.bOriDieMap) {
    for (auto& die : row) die = 0xFF;
  }
  for (int c = 0; c < 2; ++c) {
    for (int b = 0; b < 2; ++b) AP_INIState.bOriDieMap[c][b] = 1;
  }
  AP_INIState.CheckFlashMask = 63;
  AP_INIState.FlashTestDataPathLoop = 1;
  AP_RDT_Param.tProgThreshold = 300;
}

inline simdrive::ControllerConfig Controller8GiB() {
  simdrive::ControllerConfig config;
  config.namespace_sectors = 2'097'152ull * 8;
  return config;
}

class StepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetStationRecords();
    Attach(simdrive::Attachment::JMicron);
  }
  void TearDown() override {
    // The buffers belong to the fixture: the port record must not hand them to a release.
    InstanceRecord& record = AP_Instance[kPort];
    record.pEarlyPageBuf = record.pDefectPageBuf = record.pEraseCountBuf = record.pSmartLogBuf = nullptr;
    record.pTableImage = record.pRatioBuf = record.pTableSummary = nullptr;
    ResetSettingsRecords();
    ResetParameterRecords();
    qx::ResetDriveParameterSets();
  }

  void Attach(simdrive::Attachment attachment, simdrive::Program program = simdrive::Program::Diagnostic,
              simdrive::ControllerConfig controller = Controller8GiB()) {
    simdrive::DriveConfig config;
    config.controller = controller;
    config.controller.program = program;
    config.controller.off_bus_ms = 500;
    drive_ = ports_.Attach(kPort, attachment, config);
    drive_->WithController([&](simdrive::NvmeController& controller) {
      firmware_ = std::make_shared<simdrive::Firmware>(controller, Geometry());
      faults_ = std::make_shared<simdrive::FaultLayer>(firmware_);
      controller.SetFirmware(faults_);
      return 0;
    });
    firmware_->OnProgramChanged(program);
    GiveBuffers();
    ASSERT_EQ(VC_EnableVendorCmd(kPort), 1);
  }
  void GiveBuffers() { buffers_.Give(kPort); }

  template <typename F>
  auto Controller(F&& f) {
    return drive_->WithController(std::forward<F>(f));
  }

  qx_test::PortBuffers buffers_;
  FastClock clock_{1000};
  TempToolFolder folder_;
  SimPorts ports_;
  std::shared_ptr<simdrive::SimDrive> drive_;
  std::shared_ptr<simdrive::Firmware> firmware_;
  std::shared_ptr<simdrive::FaultLayer> faults_;
};

}  // namespace steps_test
