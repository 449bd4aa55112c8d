// Bounded little-endian stores into the replies the simulated firmware builds: a field that
// does not fit the reply is left out rather than written past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace simdrive {

inline void PutLe16(std::span<std::uint8_t> out, std::size_t at, std::uint16_t value) {
  if (at + 2 > out.size()) return;
  out[at] = static_cast<std::uint8_t>(value);
  out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

inline void PutLe32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t value) {
  if (at + 4 > out.size()) return;
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace simdrive
