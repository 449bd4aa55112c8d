// The vendor command block and the description of one vendor exchange: which block goes out,
// whether a data phase follows, in which direction and how long, and how a failure is traced.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;

// The 12- or 16-byte block of a vendor command: FF E5, the opcode, then parameters, every
// multi-byte parameter big-endian, every unused byte 0.
struct VendorCmdBlock {
  static constexpr std::size_t kMaxLength = 16;

  std::array<BYTE, kMaxLength> bytes{};
  BYTE length = 12;

  VendorCmdBlock() = default;
  explicit VendorCmdBlock(BYTE opcode, BYTE block_length = 12) : length(block_length) {
    bytes[0] = 0xFF;
    bytes[1] = 0xE5;
    bytes[2] = opcode;
  }

  BYTE opcode() const { return bytes[2]; }
  const BYTE* data() const { return bytes.data(); }
  BYTE* data() { return bytes.data(); }

  VendorCmdBlock& U8(std::size_t at, BYTE value) {
    bytes[at] = value;
    return *this;
  }
  VendorCmdBlock& Be16(std::size_t at, WORD value) {
    bytes[at] = static_cast<BYTE>(value >> 8);
    bytes[at + 1] = static_cast<BYTE>(value);
    return *this;
  }
  VendorCmdBlock& Be32(std::size_t at, DWORD value) {
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<BYTE>(value >> (24 - 8 * i));
    return *this;
  }
};

namespace qx {

// Direction of the data phase of a vendor exchange.
enum class VendorData : std::uint8_t { None, In, Out };

// How a command reports a failed exchange (and, for some, a successful one) in the trace.
enum class VendorTrace : std::uint8_t {
  FailLine,            // "######### - <name> fail!\n" on failure
  SuccessAndFailLine,  // "######### - <name> success!\n" or "... fail!\n"
  Silent,              // nothing of its own
};

// One vendor exchange as a command of the set describes it.
struct VendorRequest {
  const char* name = "";  // the name that its trace lines carry
  VendorCmdBlock block;
  VendorData data = VendorData::None;
  int sectors = 0;  // length of the data phase in 512-byte sectors (0 without data)
  VendorTrace trace = VendorTrace::FailLine;
};

}  // namespace qx
