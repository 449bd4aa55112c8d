// Test helper: a simulated drive running the diagnostic firmware on one port, with the
// station's records set for its geometry (two channels, one bank, 16 KiB pages, an identity
// page-number table) and loader blocks 0 and 1 on every die; plus a small firmware image.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/config/sys_param.h"
#include "qxlib/proc/loader_layout.h"
#include "qxlib/base/instance.h"
#include "qxlib/transport/std_commands.h"
#include "qxlib/transport/vendor_exchange.h"
#include "simdrive/firmware/firmware.h"
#include "tests/support/fast_clock.h"
#include "tests/support/sim_firmware.h"
#include "tests/support/sim_ports.h"
#include "tests/support/temp_tool_folder.h"

namespace loader_test {

// The port number also shows up in the names of dump files, as "[5]".
inline constexpr BYTE kLoaderPort = 5;
// This must agree with AP_FlashSet in SetStationRecords, where the same size is 16 KiB and 32
// sectors of 512 bytes.
inline constexpr std::uint32_t kPage = 16384;

// One part of a test image: its length and whether its first page carries the signature.
struct TestPart {
  // The length in bytes before rounding up to 4 KiB. A part with a signature needs at least 516
  // bytes: the signature area ends at 512 and the last four bytes hold the enable word and
  // checksum.
  DWORD length;
  // Goes into dwOffset of the record; the position in the file is kept apart in dwBinOffset.
  DWORD load_address;
  bool signature;
};

// Writes a code image (parts from 0x1000, 4 KiB aligned, bytes by position) and fills AP_Bins
// for it, every image row alike.
inline void MakeImage(const TempToolFolder& folder, const std::string& signature, const std::vector<TestPart>& parts) {
  std::vector<std::uint8_t> image(0x1000, 0);
  std::vector<DWORD> offsets;
  for (const TestPart& part : parts) {
    offsets.push_back(static_cast<DWORD>(image.size()));
    const std::size_t at = image.size();
    // 40000 bytes round up to 40960, and the added bytes are zero, so the next part starts on a 4
    // KiB boundary.
    image.resize(at + ((part.length + 0xFFF) & ~std::size_t{0xFFF}), 0);
    // The start of the part enters the pattern, so parts differ: the first, at 0x1000, adds 1.
    for (DWORD i = 0; i < part.length; ++i) image[at + i] = static_cast<std::uint8_t>((i * 13 + at / 4096) & 0xFF);
    if (part.signature) {
      // The 64 bytes are cleared first, so that zeros and not pattern bytes follow the signature
      // text.
      std::memset(image.data() + at + 448, 0, 64);
      std::memcpy(image.data() + at + 448, signature.data(), signature.size());
      std::memcpy(image.data() + at + 448 + 46, "KVR7500", 7);
    }
    // The part ends in its enable word and its checksum (the 16-bit sum of the bytes before).
    const WORD enable = &part == &parts.back() ? 0xA3 : 0xA1;
    std::uint32_t sum = 0;
    // The sum is taken after the signature is in place, because it covers those bytes too. It
    // leaves out the last four bytes, and its low 16 bits are stored.
    for (DWORD i = 0; i + 4 < part.length; ++i) sum += image[at + i];
    image[at + part.length - 4] = static_cast<std::uint8_t>(enable);
    image[at + part.length - 3] = static_cast<std::uint8_t>(enable >> 8);
    image[at + part.length - 2] = static_cast<std::uint8_t>(sum);
    image[at + part.length - 1] = static_cast<std::uint8_t>(sum >> 8);
  }
  folder.Write("SYS/TEST.bin", image);
  AP_Bins.sBinFile = folder.Path("SYS/TEST.bin");
  // More slots than fit: the full download test finds five in the port's own record.
  AP_Bins.ucCodeCnt = 7;
  for (int s = 0; s < kBinRows; ++s) {
    AP_Bins.ucPartCnt[s] = static_cast<BYTE>(parts.size());
    for (std::size_t j = 0; j < parts.size(); ++j) {
      AP_Bins.dwLength[s][j] = parts[j].length;
      AP_Bins.dwOffset[s][j] = parts[j].load_address;
      AP_Bins.dwBinOffset[s][j] = offsets[j];
      AP_Bins.wEnable[s][j] = j + 1 == parts.size() ? 0xA3 : 0xA1;
      // The checksum is read back from the image, so the record and the file cannot disagree.
      const std::uint8_t* tail = image.data() + offsets[j] + parts[j].length - 2;
      AP_Bins.wCheckSum[s][j] = static_cast<WORD>(tail[0] | tail[1] << 8);
    }
  }
  for (int i = 0; i < 32; ++i) AP_Bins.bSlotInfo[i] = static_cast<BYTE>(0xC0 + i);
  AP_Bins.wCertLength = 100;
  for (int i = 0; i < 100; ++i) AP_Bins.bCertData[i] = static_cast<BYTE>(i + 1);
}

// The station's records for the simulated geometry.
inline void SetStationRecords() {
  // The records are global, so values left by another test are cleared before the new ones are
  // set.
  ResetSettingsRecords();
  ResetParameterRecords();
  qx::ResetDriveParameterSets();
  AP_FlashSet.ucFlashVendor = 1;
  AP_FlashSet.ucFlashType = 0;
  AP_FlashSet.wBlocks = 64;
  AP_FlashSet.wPages = 384;
  AP_FlashSet.wPageSize = 16;
  AP_FlashSet.bPageSector = 32;
  AP_FlashSet.ucDiePerCE = 1;
  AP_FlashSet.ucCE = 1;
  AP_FlashSet.ucPlanes = 2;
  AP_FlashSet.ucLdpcMode = 1;
  AP_FlashSet.ucChannel = 2;
  AP_FlashSet.ucBankNum = 1;
  AP_FlashSet.wSpareByte = 2048;
  AP_FlashSet.sFlashFullName = "TEST FLASH 256GB";
  for (int i = 0; i < kPageNoTableSize; ++i) AP_FlashSet.wPageNoTable[i] = static_cast<WORD>(i);
  AP_INIState.MaxPhyChannel = 2;
  AP_INIState.MaxPhyBank = 1;
  for (auto& row : AP_INIState.bOriDieMap) {
    // 0xFF marks the places without a die; the two dies of this geometry are entered below.
    for (auto& die : row) die = 0xFF;
  }
  AP_INIState.bOriDieMap[0][0] = 1;
  AP_INIState.bOriDieMap[1][0] = 1;
  for (auto& row : AP_INIState.bRemapDieMap) {
    for (auto& die : row) die = 0xFF;
  }
  AP_INIState.bRemapDieMap[0][0] = 0x00;
  AP_INIState.bRemapDieMap[1][0] = 0x01;
  AP_INIState.bVirCntPerDie = 1;
  // Identity channel and CE orders for the table code.
  AP_FlashSet.wDieUnit = 32;
  for (int i = 0; i < 8; ++i) AP_INIState.MPFwChannelSet[i] = static_cast<BYTE>(i);
  for (int i = 0; i < 4; ++i) {
    AP_INIState.MPFwBankSet[i] = static_cast<BYTE>(i);
    AP_INIState.FwBankSet[i] = static_cast<BYTE>(i);
  }
  for (auto& row : AP_INIState.bOriDieMapMultiLun) {
    for (auto& die : row) die = 0xFF;
  }
  AP_INIState.bDieNumCount = 2;
  AP_OtSet.OUI = "00A0B1";
}

// These numbers must match those of SetStationRecords, or the station would address pages that the
// drive places elsewhere.
inline simdrive::NandGeometry TestGeometry() {
  simdrive::NandGeometry geometry;
  geometry.channels = 2;
  geometry.banks = 1;
  geometry.planes = 2;
  geometry.blocks = 64;
  geometry.pages = 384;
  geometry.page_size = kPage;
  return geometry;
}

// Base fixture that joins the station's global records to one simulated drive. SetUp fills the
// records, attaches the drive, allocates the buffers and names the loader blocks. TearDown resets
// the global state, while the drive and folder go with the fixture's members.
class LoaderDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    SetStationRecords();
    // The tool path has to follow SetStationRecords, which resets the settings.
    AP_OtSet.sToolPath = folder_.path().string() + "/";
    simdrive::DriveConfig config;
    config.controller.program = simdrive::Program::Diagnostic;
    config.controller.off_bus_ms = 500;
    drive_ = ports_.Attach(kLoaderPort, simdrive::Attachment::JMicron, config);
    firmware_ = InstallFirmware(*drive_, TestGeometry());
    ASSERT_TRUE(AllocInstanceBuffers());
    ASSERT_EQ(VC_EnableVendorCmd(kLoaderPort), 1);
    qx::ClearLoaderBlocks(kLoaderPort);
    // The mask has one bit per block, so 0x03 stands for blocks 0 and 1.
    qx::SetDieLoaderBlocks(kLoaderPort, 0, 0, 0x03);
    qx::SetDieLoaderBlocks(kLoaderPort, 1, 0, 0x03);
  }
  void TearDown() override {
    FreeInstanceBuffers();
    ResetSettingsRecords();
    ResetParameterRecords();
    qx::ResetDriveParameterSets();
  }

  // The result of Read is not passed on, so use Programmed to tell whether a page was written.
  std::vector<std::uint8_t> PageAt(std::uint8_t channel, std::uint16_t block, std::uint16_t page) {
    std::vector<std::uint8_t> bytes(kPage);
    firmware_->Flash().Read({channel, 0, block}, page, bytes);
    return bytes;
  }
  bool Programmed(std::uint8_t channel, std::uint16_t block, std::uint16_t page) {
    return firmware_->Flash().IsProgrammed({channel, 0, block}, page);
  }

  // Members are destroyed in reverse order, so the clock outlives the ports, the drive and its
  // firmware.
  FastClock clock_{1000};
  TempToolFolder folder_;
  SimPorts ports_;
  std::shared_ptr<simdrive::SimDrive> drive_;
  std::shared_ptr<simdrive::Firmware> firmware_;
};

}  // namespace loader_test
