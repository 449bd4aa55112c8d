// Puts a simulated drive into the state an earlier life left it in: the result blocks of a
// sorting run (bad-block page, mark page, whole-info page, result-block map, status page), or
// pages in its loader blocks as a drive used in the field carries them (later-bad and remap
// tables). For tests and demonstrations.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "simdrive/firmware/firmware.h"

namespace simdrive {

// One die's sorting result: where its result block lies and what the sorting firmware found.
struct SortingResult {
  std::uint8_t channel = 0;
  std::uint8_t die_position = 0;  // LUN x banks + bank, as the result-block map counts it
  std::uint16_t block = 0;
  // Bad block units with the mask of their bad planes.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> bad_units;
  std::uint8_t flags = 0;  // byte 6 of the whole-info page: 0 = passed
};

// Page indexes of a result block.
inline constexpr std::uint16_t kResultBadBlockPage = 0;
inline constexpr std::uint16_t kResultMarkPage = 2;
inline constexpr std::uint16_t kResultWholeInfoPage = 15;

// Writes every die's result block and the result-block map, and sets the sorting state the
// status page reports.
void WriteSortingRun(Firmware& firmware, const std::vector<SortingResult>& results, std::uint8_t sort_state = 2);

// Programs the given pages (page number -> content) into block `block` of every die.
void WriteLoaderBlockPages(Nand& nand, std::uint16_t block, const std::map<std::uint16_t, std::vector<std::uint8_t>>& pages);

}  // namespace simdrive
