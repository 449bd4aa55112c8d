// Shared set-up of the device-procedure tests: one simulated drive on a port, reached through a
// bridge (or directly), running a chosen program with vendor mode on, on a sped-up clock; and
// decoders of what crossed the wire.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/device.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/config/sys_param.h"
#include "qxlib/base/instance.h"
#include "qxlib/transport/vendor_exchange.h"
#include "simdrive/firmware/firmware.h"
#include "simdrive/sim_drive.h"
#include "tests/support/fast_clock.h"
#include "tests/support/sim_firmware.h"
#include "tests/support/sim_ports.h"

namespace proc_test {

inline constexpr BYTE kPort = 3;

// One NVMe command as it reached the controller through the JMicron or ASMedia tunnel (or
// directly), with its data phase.
struct Sent {
  std::array<std::uint8_t, 64> entry{};
  std::vector<std::uint8_t> data;
  bool answered = true;
  std::uint8_t opcode() const { return entry[0]; }
  std::uint32_t Dword(int n) const { return platform::CommandDword(entry, n); }
  bool IsVendorPhase() const {
    return (opcode() == 0xC1 || opcode() == 0xC2) && (Dword(14) & 0xFFFFFF00u) == 0x00123400u;
  }
  // The vendor command block of a command phase.
  bool IsCommandPhase() const { return IsVendorPhase() && (Dword(14) & 0xFF) == 0xFF && data.size() >= 16; }
};

inline std::vector<Sent> NvmeCommands(const std::vector<simdrive::WireEntry>& log) {
  std::vector<Sent> sent;
  for (const auto& entry : log) {
    if (entry.kind == simdrive::WireEntry::Kind::Nvme) {
      sent.push_back({entry.command, entry.data, entry.answered});
      continue;
    }
    if (entry.kind != simdrive::WireEntry::Kind::Scsi || entry.cdb.size() < 3) continue;
    const auto& cdb = entry.cdb;
    if (cdb[0] == 0xA1) {
      if ((cdb[1] & 0x7F) == 0x00 && entry.data.size() >= 72) {
        Sent s;
        std::memcpy(s.entry.data(), entry.data.data() + 8, 64);
        s.answered = entry.answered;
        sent.push_back(s);
      } else if (!sent.empty() && ((cdb[1] & 0x7F) == 0x02 || (cdb[1] & 0x7F) == 0x03)) {
        sent.back().data = entry.data;
      }
    } else if ((cdb[0] == 0xEA || cdb[0] == 0xEB) && cdb[1] == 0x5A) {
      if (cdb[2] == 0x80 && entry.data.size() >= 64) {
        Sent s;
        std::memcpy(s.entry.data(), entry.data.data(), 64);
        s.answered = entry.answered;
        sent.push_back(s);
      } else if (cdb[2] == 0x81 && !sent.empty()) {
        sent.back().data = entry.data;
      }
    }
  }
  return sent;
}

// The vendor command blocks the drive was sent (the first block_length bytes of each).
inline std::vector<std::vector<std::uint8_t>> VendorBlocks(const simdrive::SimDrive& drive, std::size_t length = 12) {
  std::vector<std::vector<std::uint8_t>> blocks;
  for (const Sent& s : NvmeCommands(drive.WireLog())) {
    if (s.IsCommandPhase()) blocks.emplace_back(s.data.begin(), s.data.begin() + static_cast<std::ptrdiff_t>(length));
  }
  return blocks;
}

inline std::vector<std::uint8_t> Hex(const char* text) {
  std::vector<std::uint8_t> bytes;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return bytes;
}

// A drive on kPort running the given program, vendor mode on.
class ProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    qx::ResetDriveParameterSets();
  }
  void TearDown() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    qx::ResetDriveParameterSets();
  }

  void Attach(simdrive::Program program, simdrive::NandGeometry geometry = {},
              simdrive::Attachment attachment = simdrive::Attachment::JMicron, simdrive::DriveConfig config = {}) {
    config.controller.program = program;
    config.controller.off_bus_ms = 500;
    drive_ = ports_.Attach(kPort, attachment, config);
    drive_->SetWireLogEnabled(true);
    firmware_ = InstallFirmware(*drive_, geometry);
    firmware_->OnProgramChanged(program);
    ASSERT_EQ(VC_EnableVendorCmd(kPort), 1);
    drive_->ClearWireLog();
  }
  bool VendorMode() {
    return drive_->WithController([](simdrive::NvmeController& c) { return c.VendorMode(); });
  }
  simdrive::Program Running() {
    return drive_->WithController([](simdrive::NvmeController& c) { return c.RunningProgram(); });
  }
  // A code page in the loader blocks that makes the drive boot the program with this signature.
  void PrepareBootPage(const char* signature) {
    const auto& g = firmware_->Flash().Geometry();
    std::vector<std::uint8_t> page(g.page_size, 0x5A);
    std::memcpy(page.data() + 448, signature, 5);
    firmware_->Flash().Program({0, 0, 0}, firmware_->BootCodePage(), page);
  }
  std::vector<Sent> Commands() const { return NvmeCommands(drive_->WireLog()); }

  FastClock clock_{1000};
  SimPorts ports_;
  std::shared_ptr<simdrive::SimDrive> drive_;
  std::shared_ptr<simdrive::Firmware> firmware_;
};

}  // namespace proc_test
