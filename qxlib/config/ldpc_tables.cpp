/*
 * Turns an LDPC mode into a group index that picks both the size and the table, so the two agree.
 * Each set of tables is built on first use and kept in static storage, so returned spans need no
 * freeing.
 */
#include "qxlib/config/ldpc_tables.h"

#include <array>
#include <vector>

namespace qx {
namespace {

// Modes outside 2 to 4, such as 0 or 9, fall to index 0, which keeps lookups in range.
int Group(std::uint8_t mode) { return mode == 2 ? 1 : (mode == 3 || mode == 4) ? 2 : 0; }

constexpr std::uint32_t kDecoderSizes[3] = {5312, 5276, 5240};
constexpr std::uint32_t kEncoderSizes[3] = {2940, 2928, 2916};

std::vector<std::uint8_t> Placeholder(std::uint32_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> table(size);
  // The shifted index stops the fill repeating every 256 bytes: at i = 300 with seed 0xD0, 9508 ^
  // 1 = 9509, stored as 0x25.
  for (std::uint32_t i = 0; i < size; ++i) table[i] = static_cast<std::uint8_t>((i * 31u + seed) ^ (i >> 8));
  return table;
}

const std::array<std::vector<std::uint8_t>, 3>& DecoderTables() {
  static const std::array<std::vector<std::uint8_t>, 3> tables = {
      Placeholder(kDecoderSizes[0], 0xD0), Placeholder(kDecoderSizes[1], 0xD2), Placeholder(kDecoderSizes[2], 0xD3)};
  return tables;
}

const std::array<std::vector<std::uint8_t>, 3>& EncoderTables() {
  static const std::array<std::vector<std::uint8_t>, 3> tables = {
      Placeholder(kEncoderSizes[0], 0xE0), Placeholder(kEncoderSizes[1], 0xE2), Placeholder(kEncoderSizes[2], 0xE3)};
  return tables;
}

}  // namespace

std::uint32_t LdpcDecoderTableSize(std::uint8_t ldpc_mode) { return kDecoderSizes[Group(ldpc_mode)]; }
std::uint32_t LdpcEncoderTableSize(std::uint8_t ldpc_mode) { return kEncoderSizes[Group(ldpc_mode)]; }

std::uint16_t LdpcParLen(std::uint8_t ldpc_mode) {
  // Mode 0 gives 0 here, though LdpcEncoderTableSize(0) gives 2940.
  return ldpc_mode >= 1 && ldpc_mode <= 4 ? static_cast<std::uint16_t>(LdpcEncoderTableSize(ldpc_mode)) : 0;
}
std::uint16_t LdpcDecMax(std::uint8_t ldpc_mode) {
  return ldpc_mode >= 1 && ldpc_mode <= 4 ? static_cast<std::uint16_t>(LdpcDecoderTableSize(ldpc_mode)) : 0;
}

std::span<const std::uint8_t> PlaceholderLdpcDecoderTable(std::uint8_t ldpc_mode) {
  return DecoderTables()[Group(ldpc_mode)];
}
std::span<const std::uint8_t> PlaceholderLdpcEncoderTable(std::uint8_t ldpc_mode) {
  return EncoderTables()[Group(ldpc_mode)];
}

}  // namespace qx
