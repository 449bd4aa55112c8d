// The bad-block tables as the system firmware takes them from its own loader block at start:
// the defect, early and remap table page of every channel, parsed by the drive's own rules. A
// drive either has all of them, each page whole and well formed, or it runs as a drive without
// tables; a page it cannot parse never takes part in what it reports.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "simdrive/firmware/nand.h"

namespace simdrive {

// One entry of a defect table: a block unit of one CE position with its bad planes.
struct TableDefect {
  std::uint8_t ce = 0;
  std::uint16_t unit = 0;
  std::uint8_t bad_planes = 0;  // bit p set = plane p bad
};

// One remap pair of a plane: the defective block unit and the block unit that replaces it.
struct TableRemap {
  std::uint16_t defect = 0;
  std::uint16_t good = 0;
};

struct ChannelTables {
  std::vector<TableDefect> defects;
  std::map<std::uint8_t, std::vector<std::uint16_t>> early;  // CE position -> listed block units
  // (CE position, plane) -> remap pairs; empty when the table carries none.
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::vector<TableRemap>> remaps;
};

struct DriveTables {
  std::vector<ChannelTables> channels;  // by channel
};

// Loader-block page indexes of the first channel's table pages.
inline constexpr std::uint16_t kDefectTableIndex = 9;
inline constexpr std::uint16_t kEarlyTableIndex = 17;
inline constexpr std::uint16_t kRemapTableIndex = 25;

// The parsers of one page; nothing when the page is not a whole table of its kind. `channel` is
// the channel the page belongs to (its entries must name it), `planes` the flash's planes.
std::optional<std::vector<TableDefect>> ParseDefectTable(std::span<const std::uint8_t> page, std::uint8_t channel,
                                                         std::uint8_t planes);
std::optional<std::map<std::uint8_t, std::vector<std::uint16_t>>> ParseEarlyTable(std::span<const std::uint8_t> page);
// A page filled with 0x5A (the remap switch was off) is a table without remaps.
std::optional<std::map<std::pair<std::uint8_t, std::uint8_t>, std::vector<TableRemap>>> ParseRemapTable(
    std::span<const std::uint8_t> page, std::uint8_t planes);

// Reads and parses the table pages of every channel of the geometry from one loader block,
// with the page numbers of its info page; nothing when any of them is missing or malformed.
std::optional<DriveTables> ReadDriveTables(const Nand& nand, const NandBlock& loader_block,
                                           const std::vector<std::uint16_t>& page_numbers);

// One bad-unit entry of a CE position as the system firmware lists it.
struct BadUnit {
  std::uint16_t unit = 0;
  std::uint8_t type = 0;
  std::uint32_t mask = 0;  // bit c + channels x position for channel c
};
// Type of a block unit with a bad plane that no remap replaces, and of one whose every bad
// plane is replaced (listed, not counted as bad).
inline constexpr std::uint8_t kBadUnitUnreplaced = 7;
inline constexpr std::uint8_t kBadUnitRemapped = 1;

// The bad units of one CE position by the tables, in ascending block-unit order and, for a
// unit, unreplaced before remapped.
std::vector<BadUnit> TableBadUnits(const DriveTables& tables, std::uint8_t position, std::uint8_t channels);

}  // namespace simdrive
