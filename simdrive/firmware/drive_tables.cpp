/*
 * Turns the table pages of a loader block into per-channel defect, early and remap lists, then
 * into the bad-unit list of one CE position. Each parser checks the signature, then walks
 * fixed-size records in which tag words set the current position for the entries after them. An
 * entry without its tag, an out-of-range value or a missing end mark rejects the whole page.
 * ReadDriveTables runs the parsers channel by channel and gives up at the first failure, so
 * callers get a complete set or nothing. TableBadUnits then joins defects with remaps and keeps no
 * state.
 */
#include "simdrive/firmware/drive_tables.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace simdrive {
namespace {

// Four head bytes and the twelve of kTableText, its final zero included; records start right after
// them.
constexpr std::size_t kSignatureBytes = 16;
constexpr std::uint8_t kTableText[12] = {'K', 'V', 'S', '7', '7', 'A', '0', 'V', '0', '0', '0', 0};
constexpr std::uint8_t kDefectHead[4] = {0xE9, 0x86, 0xAA, 0x55};
constexpr std::uint8_t kEarlyHead[4] = {0x45, 0x79, 0xAA, 0x55};
constexpr std::uint8_t kRemapHead[4] = {0x9E, 0x68, 0x55, 0xAA};
constexpr std::uint16_t kDefectCe = 0xA0FB;
constexpr std::uint16_t kDefectEnd = 0xD1FE;
constexpr std::uint16_t kEarlyCe = 0xFB00;
constexpr std::uint16_t kEarlyEnd = 0xFE00;
constexpr std::uint16_t kRemapCe = 0xEBA0;
constexpr std::uint16_t kRemapDie = 0xEDE0;
constexpr std::uint16_t kRemapPlane = 0xEAE0;
constexpr std::uint16_t kRemapEnd = 0xEED1;
constexpr std::uint16_t kNoUnit = 0xFFFF;
constexpr std::uint8_t kRemapOffFill = 0x5A;
constexpr int kMaxPositions = 32;
// Exclusive limit for unit numbers. The tag and end words all lie above it, so a unit can't be
// mistaken for a tag.
constexpr std::uint16_t kMaxUnit = 0x1000;

bool HasSignature(std::span<const std::uint8_t> page, const std::uint8_t (&head)[4]) {
  return page.size() > kSignatureBytes && std::memcmp(page.data(), head, 4) == 0 &&
         std::memcmp(page.data() + 4, kTableText, sizeof kTableText) == 0;
}

// Little-endian: bytes 23 01 give 0x0123. There is no bounds check here; the callers' loop
// conditions keep at + 1 inside the page.
std::uint16_t Word(std::span<const std::uint8_t> page, std::size_t at) {
  return static_cast<std::uint16_t>(page[at] | page[at + 1] << 8);
}

// Bad planes of a table's plane code: below four planes the code names the bad plane set
// (0: plane 1, 1: plane 0, 2: both); from four planes on its low nibble is the good-plane mask.
std::optional<std::uint8_t> BadPlanes(std::uint8_t code, std::uint8_t planes) {
  // The mask covers at most four planes. With four planes, code 0x0E gives ~0x0E & 0x0F = 0x01, so
  // plane 0 is bad; code 0x0F gives 0, which ParseDefectTable rejects.
  const std::uint8_t all = static_cast<std::uint8_t>((1u << std::min<std::uint8_t>(planes, 4)) - 1);
  if (planes >= 4) return static_cast<std::uint8_t>(~code & all);
  switch (code & 0x0F) {
    case 0:
      return static_cast<std::uint8_t>(0x2 & all);
    case 1:
      return static_cast<std::uint8_t>(0x1 & all);
    case 2:
      return all;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::vector<TableDefect>> ParseDefectTable(std::span<const std::uint8_t> page, std::uint8_t channel,
                                                         std::uint8_t planes) {
  if (!HasSignature(page, kDefectHead)) return std::nullopt;
  std::vector<TableDefect> defects;
  int ce = -1;
  // Four-byte records: a word, then two single bytes. On a two-plane flash, 23 01 01 02 after a CE
  // tag is unit 0x0123 with plane 0 bad on channel 2. Bytes after the end mark are not looked at.
  for (std::size_t at = kSignatureBytes; at + 4 <= page.size(); at += 4) {
    const std::uint16_t word = Word(page, at);
    if (word == kDefectEnd) return defects;
    if (word == kDefectCe) {
      if (page[at + 2] >= kMaxPositions || page[at + 3] != channel) return std::nullopt;
      ce = page[at + 2];
      continue;
    }
    if (ce < 0 || word >= kMaxUnit || page[at + 3] != channel) return std::nullopt;
    const auto bad = BadPlanes(page[at + 2], planes);
    // An entry that names no bad plane is malformed, for example code 0 on a one-plane flash,
    // where 0x2 & 0x1 is 0.
    if (!bad || *bad == 0) return std::nullopt;
    defects.push_back({static_cast<std::uint8_t>(ce), word, *bad});
  }
  return std::nullopt;  // no end mark inside the page
}

std::optional<std::map<std::uint8_t, std::vector<std::uint16_t>>> ParseEarlyTable(std::span<const std::uint8_t> page) {
  if (!HasSignature(page, kEarlyHead)) return std::nullopt;
  std::map<std::uint8_t, std::vector<std::uint16_t>> early;
  int ce = -1;
  for (std::size_t at = kSignatureBytes; at + 2 <= page.size(); at += 2) {
    const std::uint16_t word = Word(page, at);
    // Only the high byte identifies the end and CE words here; the low byte of a CE word carries
    // the position, so 0xFB03 opens the list of position 3.
    if ((word & 0xFF00) == kEarlyEnd) {
      if (ce < 0) return std::nullopt;
      return early;
    }
    if ((word & 0xFF00) == kEarlyCe) {
      ce = word & 0xFF;
      // The insertion fails for a position already seen, so a repeated CE tag rejects the page. It
      // also leaves an empty list for a position that has no units.
      if (ce >= kMaxPositions || !early.try_emplace(static_cast<std::uint8_t>(ce)).second) return std::nullopt;
      continue;
    }
    if (ce < 0 || word >= kMaxUnit) return std::nullopt;
    early[static_cast<std::uint8_t>(ce)].push_back(word);
  }
  return std::nullopt;
}

std::optional<std::map<std::pair<std::uint8_t, std::uint8_t>, std::vector<TableRemap>>> ParseRemapTable(
    std::span<const std::uint8_t> page, std::uint8_t planes) {
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::vector<TableRemap>> remaps;
  // Tested before the signature, because a filled page has none. The empty check is needed since
  // all_of is true for an empty range.
  if (!page.empty() && std::all_of(page.begin(), page.end(), [](std::uint8_t b) { return b == kRemapOffFill; })) {
    return remaps;
  }
  if (!HasSignature(page, kRemapHead)) return std::nullopt;
  int ce = -1;
  int plane = -1;
  // Tags must come in the order CE, die, plane, with one die tag per CE. A new CE tag resets the
  // two lower levels, so pairs can't fall under the previous position's plane.
  bool die_tag = false;
  for (std::size_t at = kSignatureBytes; at + 4 <= page.size(); at += 4) {
    const std::uint16_t first = Word(page, at);
    const std::uint16_t second = Word(page, at + 2);
    if (first == kRemapEnd) return ce < 0 ? std::nullopt : std::optional(remaps);
    if (first == kRemapCe) {
      if (second >= kMaxPositions) return std::nullopt;
      ce = second;
      plane = -1;
      die_tag = false;
      continue;
    }
    if (first == kRemapDie) {
      if (ce < 0 || die_tag) return std::nullopt;
      die_tag = true;
      continue;
    }
    if (first == kRemapPlane) {
      // Planes must rise strictly within a CE, which also excludes duplicates; starting from -1
      // lets plane 0 come first. Skipped plane numbers are accepted.
      if (!die_tag || second >= planes || static_cast<int>(second) <= plane) return std::nullopt;
      plane = second;
      continue;
    }
    // A plane is set only after a CE and a die tag, so this one test covers all three and makes
    // the casts of ce and plane below valid.
    if (plane < 0) return std::nullopt;
    if (first == kNoUnit) {  // a reserve unit or a free pair: nothing replaced
      if (second != kNoUnit && second >= kMaxUnit) return std::nullopt;
      continue;
    }
    if (first >= kMaxUnit || second >= kMaxUnit) return std::nullopt;
    remaps[{static_cast<std::uint8_t>(ce), static_cast<std::uint8_t>(plane)}].push_back({first, second});
  }
  return std::nullopt;
}

std::optional<DriveTables> ReadDriveTables(const Nand& nand, const NandBlock& loader_block,
                                           const std::vector<std::uint16_t>& page_numbers) {
  const NandGeometry& g = nand.Geometry();
  const std::uint8_t planes = std::max<std::uint8_t>(1, g.planes);
  std::vector<std::uint8_t> page(g.page_size);
  // Reads into the shared page buffer, so each page has to be parsed before the next read
  // overwrites it. An index past the page-number list, an unprogrammed page and a failed read all
  // count as a missing table.
  const auto read = [&](std::uint16_t index) {
    if (index >= page_numbers.size() || !nand.IsProgrammed(loader_block, page_numbers[index])) return false;
    return nand.Read(loader_block, page_numbers[index], page) == NandResult::Ok;
  };
  DriveTables tables;
  for (std::uint8_t channel = 0; channel < g.channels; ++channel) {
    ChannelTables own;
    // Indexes are offset by channel: channel 2 uses entries 11, 19 and 27 of page_numbers.
    if (!read(static_cast<std::uint16_t>(kDefectTableIndex + channel))) return std::nullopt;
    auto defects = ParseDefectTable(page, channel, planes);
    if (!read(static_cast<std::uint16_t>(kEarlyTableIndex + channel))) return std::nullopt;
    auto early = ParseEarlyTable(page);
    if (!read(static_cast<std::uint16_t>(kRemapTableIndex + channel))) return std::nullopt;
    auto remaps = ParseRemapTable(page, planes);
    if (!defects || !early || !remaps) return std::nullopt;
    own.defects = std::move(*defects);
    own.early = std::move(*early);
    own.remaps = std::move(*remaps);
    tables.channels.push_back(std::move(own));
  }
  return tables;
}

std::vector<BadUnit> TableBadUnits(const DriveTables& tables, std::uint8_t position, std::uint8_t channels) {
  // Per block unit the mask of channels where it stays bad and where every bad plane is replaced.
  std::map<std::uint16_t, std::array<std::uint32_t, 2>> units;
  for (std::size_t c = 0; c < tables.channels.size(); ++c) {
    const unsigned bit = static_cast<unsigned>(c + std::size_t{channels} * position);
    // The mask has 32 bits, and a shift by 32 or more would be undefined, so channels beyond it
    // are left out. With 4 channels, channel 2 at position 1 gets bit 6.
    if (bit >= 32) continue;
    const ChannelTables& channel = tables.channels[c];
    // Merges repeated defect entries of a unit, so the replacement test sees all its bad planes at
    // once.
    std::map<std::uint16_t, std::uint8_t> bad_planes;
    for (const TableDefect& d : channel.defects) {
      if (d.ce == position) bad_planes[d.unit] |= d.bad_planes;
    }
    for (const auto& [unit, planes] : bad_planes) {
      bool replaced = true;
      // Stops at the first bad plane without a remap. A unit with planes 0 and 1 bad but only
      // plane 0 remapped therefore counts as unreplaced.
      for (std::uint8_t p = 0; p < 8 && replaced; ++p) {
        if (!(planes & (1u << p))) continue;
        const auto found = channel.remaps.find({position, p});
        replaced = found != channel.remaps.end() &&
                   std::any_of(found->second.begin(), found->second.end(),
                               [unit = unit](const TableRemap& r) { return r.defect == unit; });
      }
      // Slot 0 collects unreplaced channels and slot 1 replaced ones; a channel sets its bit in
      // just one of them for a given unit.
      units[unit][replaced ? 1 : 0] |= 1u << bit;
    }
  }
  std::vector<BadUnit> list;
  // The map's key order gives the ascending units. A unit yields two entries when it is replaced
  // on one channel and not on another.
  for (const auto& [unit, masks] : units) {
    if (masks[0] != 0) list.push_back({unit, kBadUnitUnreplaced, masks[0]});
    if (masks[1] != 0) list.push_back({unit, kBadUnitRemapped, masks[1]});
  }
  return list;
}

}  // namespace simdrive
