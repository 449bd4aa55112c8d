// The pieces every parameter image shares: the flash description block that the diagnostic
// init block, the diagnostic image and the sorting parameter page carry, the 256-byte timing
// part, and the die list with its reverse map. All multi-byte values are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qxlib/base/parameter_records.h"

namespace qx {

// Writes little-endian values into a byte area, only where told: a patch through it leaves
// every other byte of the target as it was. A write that would pass the end of the area is
// dropped and remembered.
class FieldWriter {
 public:
  FieldWriter(std::uint8_t* base, std::size_t size) : base_(base), size_(size) {}
  void U8(std::size_t at, std::uint32_t value);
  void U16(std::size_t at, std::uint32_t value);
  void U32(std::size_t at, std::uint32_t value);
  void Bytes(std::size_t at, const void* bytes, std::size_t count);
  void Fill(std::size_t at, std::uint8_t value, std::size_t count);
  bool overflowed() const { return overflowed_; }

 private:
  bool Fits(std::size_t at, std::size_t count);
  std::uint8_t* base_;
  std::size_t size_;
  bool overflowed_ = false;
};

inline constexpr std::size_t kFlashDescriptionBytes = 917;  // offsets 0-916
inline constexpr std::size_t kTimingPartBytes = 256;
inline constexpr std::size_t kDieListEntries = 64;
inline constexpr std::size_t kReverseDieMapBytes = 128;
inline constexpr std::size_t kMatrixOdtAreaBytes = 256;

// The first four characters of the chosen flash's unique name.
std::string FlashBinType();
// Code of a BIN type in the flash description (byte 76); -1 for a type without a code.
int BinTypeCode(const std::string& bin_type);

// Timing part of a timing record at `at`: every defined byte (0-13 and 16-211); bytes 14-15 and
// 212-255 are not written. With keep_matrix_odt false, byte 13 is written as 0.
void WriteTimingPart(const TimingSetting& timing, FieldWriter& out, std::size_t at, bool keep_matrix_odt = true);
// The 256-byte matrix ODT area of the firmware settings: 32 values, then 128 zero bytes.
void WriteMatrixOdtArea(FieldWriter& out, std::size_t at);

// Die list (64 entries) and reverse die map (128 bytes), both first filled with 0xFF, from the
// firmware die map of the settings. False (with a trace) when the list would need more than 64
// entries or several LUNs per CE meet a MaxPhyBank of 0; reverse-map positions beyond its 128
// bytes are not written. entries receives the number of list entries written.
bool BuildDieList(std::uint8_t (&list)[kDieListEntries], std::uint8_t (&reverse)[kReverseDieMapBytes], int& entries);

// The flash description block of a port (offsets 0-916) through out. False when the die list
// cannot be built; its two areas are then not written, the other fields are.
bool WriteFlashDescription(std::uint8_t port, FieldWriter& out);
// The two LDPC size trace lines that the image patches add to the description's traces.
void TraceLdpcSizes();

}  // namespace qx
