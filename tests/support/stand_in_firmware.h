// Test helper: a minimal running program for the simulated controller. It keeps the last
// command block and data it was given, answers reads with a counting pattern (or a set reply),
// and starts another program when it receives a block whose opcode is the jump opcode.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "simdrive/vendor_interface.h"

class StandInFirmware : public simdrive::VendorFirmware {
 public:
  explicit StandInFirmware(simdrive::ControllerServices* services = nullptr) : services_(services) {}
  void SetServices(simdrive::ControllerServices* services) { services_ = services; }

  std::uint16_t VendorWrite(std::uint8_t sub_code, std::span<const std::uint8_t> data) override {
    if (sub_code == 0xFF) {
      last_block.assign(data.begin(), data.begin() + 16);
      if (services_ != nullptr && data[2] == jump_opcode) services_->SwitchProgram(jump_to);
    } else {
      last_data.assign(data.begin(), data.end());
    }
    sub_codes.push_back(sub_code);
    return write_status;
  }
  std::uint16_t VendorRead(std::uint8_t sub_code, std::span<std::uint8_t> data) override {
    sub_codes.push_back(sub_code);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = reply.empty() ? static_cast<std::uint8_t>(i) : reply[i % reply.size()];
    return simdrive::kNvmeSuccess;
  }
  void OnProgramChanged(simdrive::Program now_running) override { changes.push_back(now_running); }

  std::vector<std::uint8_t> last_block;
  std::vector<std::uint8_t> last_data;
  std::vector<std::uint8_t> sub_codes;
  std::vector<std::uint8_t> reply;
  std::vector<simdrive::Program> changes;
  std::uint16_t write_status = simdrive::kNvmeSuccess;
  std::uint8_t jump_opcode = 0x83;
  simdrive::Program jump_to = simdrive::Program::Diagnostic;

 private:
  simdrive::ControllerServices* services_;
};
