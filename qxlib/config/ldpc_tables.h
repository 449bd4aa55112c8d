// The built-in LDPC decoder and encoder tables that the station writes into the diagnostic and
// sorting firmware, one of each per LDPC mode group (mode 2; modes 3 and 4; every other mode).
//
// PLACEHOLDER CONTENTS: the controller family's real table bytes are not available to this
// project. These tables have exactly the sizes the firmware expects, and a fill that names the
// table (each byte = its index mixed with a per-table seed), so a dump shows which table went
// where. Replace the generator in ldpc_tables.cpp with the real bytes when they are supplied.
#pragma once

#include <cstdint>
#include <span>

namespace qx {

// Sizes by LDPC mode: mode 2 -> 5,276 / 2,928; modes 3 and 4 -> 5,240 / 2,916; other -> 5,312 / 2,940.
std::uint32_t LdpcDecoderTableSize(std::uint8_t ldpc_mode);
std::uint32_t LdpcEncoderTableSize(std::uint8_t ldpc_mode);

// The encoder parity length and decoder maximum that the flash description carries: mode 1 ->
// 2,940 / 5,312; mode 2 -> 2,928 / 5,276; modes 3 and 4 -> 2,916 / 5,240; other modes 0.
std::uint16_t LdpcParLen(std::uint8_t ldpc_mode);
std::uint16_t LdpcDecMax(std::uint8_t ldpc_mode);

std::span<const std::uint8_t> PlaceholderLdpcDecoderTable(std::uint8_t ldpc_mode);
std::span<const std::uint8_t> PlaceholderLdpcEncoderTable(std::uint8_t ldpc_mode);

}  // namespace qx
