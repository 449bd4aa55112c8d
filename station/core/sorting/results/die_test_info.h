// The per-die sorting result record: 80 bytes, packed, little-endian. It is kept per die in the
// station's result stores and is, byte for byte, the content of a per-die result file. The struct
// holds the fields; WriteDieTestInfo and ReadDieTestInfo convert explicitly, so the file format
// does not depend on the compiler's layout or the machine's byte order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::size_t kDieTestInfoBytes = 80;
inline constexpr std::size_t kDieTestInfoSerialBytes = 48;  // at most 47 characters and a zero

struct DieTestInfo {
  std::uint8_t channel = 0;
  std::uint8_t bank = 0;
  std::uint8_t lun = 0;
  std::uint16_t TotalBadNum = 0;
  std::uint16_t EraseFailNum = 0;
  std::uint16_t ProgramFailNum = 0;
  std::uint16_t ECCFailNum = 0;
  std::uint16_t FactoryBadNum = 0;
  std::uint16_t Plane0Num = 0;
  std::uint16_t Plane1Num = 0;
  std::uint16_t Plane2Num = 0;
  std::uint16_t Plane3Num = 0;
  std::uint8_t TestResult = 0;
  std::uint8_t tErase_SLC = 0;
  std::uint8_t tErase = 0;
  std::uint16_t tProg_SLC = 0;
  std::uint16_t tRead_SLC = 0;
  std::uint16_t tProg = 0;
  std::uint16_t tRead = 0;
  // Zero-terminated; the writer keeps at most 47 characters and always ends with a zero.
  std::array<char, kDieTestInfoSerialBytes> serial{};

  // The serial text up to its zero (at most 48 characters when a read record has none).
  std::string SerialText() const;
  // Stores the first 47 characters of text and zero-fills the rest.
  void SetSerial(const std::string& text);

  bool operator==(const DieTestInfo&) const = default;
};

// The record's 80 bytes. The serial field is written as stored, with byte 79 always zero.
std::array<std::uint8_t, kDieTestInfoBytes> WriteDieTestInfo(const DieTestInfo& info);

// Decodes a record from length bytes; bytes past length count as zero (a short file gives a
// record whose missing fields are zero). Returns false only for a null buffer with a non-zero
// length; info is then all zeros.
bool ReadDieTestInfo(const std::uint8_t* bytes, std::size_t length, DieTestInfo& info);
