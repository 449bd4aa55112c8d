// What the simulated sorting firmware finds on its own run besides what its NAND shows: the
// records and measurements a test or demonstration wants a die to report, the run's timing and
// the drive's thermal readings.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace simdrive {

// One error record the sorting firmware logs for a die.
struct SortingError {
  std::uint8_t plane_mask = 0x1;
  std::uint8_t type = 0;  // 0 error bits over the limit, 1 uncorrectable, 2 program, 3 erase, ...
  std::uint16_t page = 0;
  std::uint16_t unit = 0;
  std::uint8_t max_bits = 0;
  std::uint8_t action = 0;
  bool slc = false;
  std::uint8_t read_loop = 0;
  std::uint8_t tsad = 0;  // low byte of the thermal value; its bits 8-9 are the action's bits 0-1
  std::uint16_t fail_loop = 0;
  std::uint32_t time = 0;  // 1/400 s since the run began
};

// Times the sorting firmware measured on a die.
struct SortingTimes {
  std::uint8_t erase_slc = 0, erase = 0;
  std::uint16_t program_slc = 0, read_slc = 0, program = 0, read = 0;
};

// What one die reports beyond its bad blocks.
struct SortingDieKnobs {
  std::vector<SortingError> errors;
  std::vector<std::uint8_t> ecc_bits;  // maximum error bits of each block
  // All zero: the die reports plausible times inside the pattern page's limits.
  SortingTimes times;
  bool slow_program = false;  // with no times given: program times above the pattern's limits
  std::uint16_t ecc_fail = 0, program_fail = 0;
  std::uint8_t result_bits = 0;  // result codes added to those the limits give
};

// The sorting firmware's run: preparation, then the test itself, on the platform clock.
struct SortingPlan {
  std::uint32_t preparation_ms = 2000;
  std::uint32_t duration_ms = 60000;
  std::uint32_t run_seconds = 0;  // reported run time; 0: preparation and test together
  std::uint16_t thermal = 40;     // whole-info bytes 160-161
  std::uint8_t thermal_sensor = 45;
  // Knobs per die: (channel, die position = LUN x banks + bank).
  std::map<std::pair<std::uint8_t, std::uint8_t>, SortingDieKnobs> dies;
  std::array<std::uint16_t, 18> page_map{};  // physical page of each logical index of a result block
  bool page_map_set = false;                 // identity unless set
};

}  // namespace simdrive
