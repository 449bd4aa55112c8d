// Puts a simulated drive into the state an earlier life left it in: the result blocks of a
// sorting run (bad-block page, mark page, whole-info page, result-block map, status page), or
// pages in its loader blocks as a drive used in the field carries them (later-bad and remap
// tables). For tests and demonstrations.
#pragma once

#include <cstdint>
#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "simdrive/firmware/firmware.h"
#include "simdrive/firmware/sorting_plan.h"

namespace simdrive {

// One die's sorting result: where its result block lies and what the sorting firmware found.
struct SortingResult {
  SortingResult() = default;
  SortingResult(std::uint8_t channel_, std::uint8_t position, std::uint16_t block_,
                std::vector<std::pair<std::uint16_t, std::uint16_t>> bad = {}, std::uint8_t flags_ = 0)
      : channel(channel_), die_position(position), block(block_), bad_units(std::move(bad)), flags(flags_) {}

  std::uint8_t channel = 0;
  std::uint8_t die_position = 0;  // LUN x banks + bank, as the result-block map counts it
  std::uint16_t block = 0;
  // Bad block units with the mask of their bad planes (factory and grown together).
  std::vector<std::pair<std::uint16_t, std::uint16_t>> bad_units;
  std::uint8_t flags = 0;  // byte 6 of the whole-info page: 0 = passed
  // Result code bits of the die (its die-info record and its byte of the whole-info page).
  std::uint8_t die_result = 0;
  // Factory-marked bad units with the mask of their bad planes.
  std::vector<std::pair<std::uint16_t, std::uint8_t>> factory_units;
  std::vector<SortingError> errors;
  SortingTimes times;
  std::uint16_t ecc_fail = 0, program_fail = 0, erase_fail = 0;
  std::vector<std::uint8_t> ecc_bits;  // maximum error bits of each block
  bool die_info_valid = true;          // bit 7 of its die-info record
};

// What the whole drive reports: the echo of the pattern page, the serial number, run time and
// thermal readings, the fail flag and the pages' places in the block.
struct SortingRunInfo {
  std::vector<std::uint8_t> pattern;  // the pattern page ("SORT" + settings), echoed from 1536
  std::string serial;                 // empty: the serial of the pattern page (byte 19)
  std::uint32_t run_seconds = 0;
  std::uint16_t thermal = 0;          // whole-info bytes 160-161
  std::uint8_t thermal_sensor = 0;    // byte 162
  bool fail = false;                  // mark-page fail flag
  std::array<std::uint16_t, 18> page_map{};  // physical page of each logical index
  bool page_map_set = false;                 // identity unless set
};

// Page indexes of a result block.
inline constexpr std::uint16_t kResultBadBlockPage = 0;
inline constexpr std::uint16_t kResultMarkPage = 2;
inline constexpr std::uint16_t kResultErrorPage = 3;
inline constexpr std::uint16_t kResultFactoryPage = 7;
inline constexpr std::uint16_t kResultWholeInfoPage = 15;
inline constexpr std::uint16_t kResultDieInfoPage = 16;
inline constexpr std::uint16_t kResultEccPage = 17;
inline constexpr std::size_t kResultPatternEchoAt = 1536;

// Writes every die's result block and the result-block map, and sets the sorting state the
// status page reports.
void WriteSortingRun(Firmware& firmware, const std::vector<SortingResult>& results, std::uint8_t sort_state = 2);
void WriteSortingRun(Firmware& firmware, const std::vector<SortingResult>& results, const SortingRunInfo& info,
                     std::uint8_t sort_state);

// Programs the given pages (page number -> content) into block `block` of every die.
void WriteLoaderBlockPages(Nand& nand, std::uint16_t block, const std::map<std::uint16_t, std::vector<std::uint8_t>>& pages);

}  // namespace simdrive
