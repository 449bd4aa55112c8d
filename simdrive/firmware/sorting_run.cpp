// The simulated sorting firmware's own run: the pattern page it boots with, its status over
// time, and the results it leaves in one result block per die, found from the NAND (factory
// defects are the blocks bad at boot, grown ones the weak blocks that fail the run's erase) and
// judged against the limits of the pattern page, plus what the plan adds.
#include <algorithm>
#include <cstring>
#include <map>

#include "platform/clock.h"
#include "simdrive/firmware/drive_history.h"
#include "simdrive/firmware/firmware.h"

namespace simdrive {
namespace {

// The loader block's info page: its stamp and the page-number table of the logical indexes.
constexpr char kInfoStamp[16] = "LDBK BLOCKS V00";
constexpr std::size_t kPageNoTableAt = 0x320;
constexpr std::uint16_t kPatternPageIndex = 8;
constexpr std::uint16_t kLoaderBlocks = 4;

std::uint16_t Le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return at + 2 <= b.size() ? static_cast<std::uint16_t>(b[at] | b[at + 1] << 8) : 0;
}

// The time limits of the pattern page: its settings block begins at byte 4.
constexpr std::size_t kSettingAt = 4;
struct TimeLimits {
  std::size_t lower, upper;  // setting offsets of the lower and upper limit
  std::uint16_t fallback;    // a time to report when the pattern sets no usable range
};
constexpr TimeLimits kProgramSlc{191, 115, 250}, kProgram{195, 119, 1100}, kReadSlc{189, 185, 60}, kRead{193, 187, 115};

// A time strictly inside the pattern's range for it, a little apart from die to die; a slow die's
// lies above the upper limit.
std::uint16_t TimeWithin(const std::vector<std::uint8_t>& pattern, const TimeLimits& t, unsigned die, bool slow) {
  const std::uint16_t lower = Le16(pattern, kSettingAt + t.lower), upper = Le16(pattern, kSettingAt + t.upper);
  if (upper < lower + 8) return static_cast<std::uint16_t>(slow ? t.fallback * 2 : t.fallback);
  const unsigned span = upper - lower;
  if (slow) return static_cast<std::uint16_t>(std::min<unsigned>(0xFFFF, upper + span / 2));
  const int step = static_cast<int>(span / 8);
  return static_cast<std::uint16_t>(static_cast<int>(lower + span / 2) + (static_cast<int>(die % 3) - 1) * step);
}

// The times a die reports when the plan gives none: plausible erase times and program and read
// times inside the pattern's limits.
SortingTimes PlausibleTimes(const std::vector<std::uint8_t>& pattern, unsigned die, bool slow) {
  SortingTimes t;
  t.erase_slc = static_cast<std::uint8_t>(3 + die % 2);
  t.erase = static_cast<std::uint8_t>(5 + die % 3);
  t.program_slc = TimeWithin(pattern, kProgramSlc, die, slow);
  t.program = TimeWithin(pattern, kProgram, die, slow);
  t.read_slc = TimeWithin(pattern, kReadSlc, die, false);
  t.read = TimeWithin(pattern, kRead, die, false);
  return t;
}

bool NoTimes(const SortingTimes& t) {
  return t.erase_slc == 0 && t.erase == 0 && t.program_slc == 0 && t.read_slc == 0 && t.program == 0 && t.read == 0;
}

}  // namespace

void Firmware::SetResultBlocks(const std::array<std::array<std::uint16_t, 8>, 8>& blocks) {
  result_blocks_ = blocks;
  const std::uint8_t banks = std::max<std::uint8_t>(1, nand_.Geometry().banks);
  for (std::uint8_t channel = 0; channel < 8; ++channel) {
    for (std::uint8_t position = 0; position < 8; ++position) {
      const auto bank = static_cast<std::uint8_t>(position % banks | (position / banks) << 4);
      result_erase_counts_[channel][position] = nand_.EraseCount({channel, bank, blocks[channel][position]});
    }
  }
}

std::uint16_t Firmware::ResultBlockNow(std::uint8_t channel, std::uint8_t position) const {
  const std::uint16_t block = result_blocks_[channel][position];
  if (block == 0) return 0;
  const std::uint8_t banks = std::max<std::uint8_t>(1, nand_.Geometry().banks);
  const auto bank = static_cast<std::uint8_t>(position % banks | (position / banks) << 4);
  // Erased since the run wrote it: the results are gone.
  return nand_.EraseCount({channel, bank, block}) == result_erase_counts_[channel][position] ? block : 0;
}

void Firmware::StartSorting() {
  sorting_active_ = false;
  sorting_pattern_ = false;
  sorting_done_ = false;
  sorting_finish_now_ = false;
  sorting_pattern_page_.clear();
  // Only a boot from a loader block starts a run of its own; a sorting firmware set up otherwise
  // reports the state it was given.
  if (!boot_image_ || boot_image_->program != Program::Sorting) return;
  const std::uint32_t page_size = nand_.Geometry().page_size;
  std::vector<std::uint8_t> info(page_size);
  if (!nand_.IsProgrammed(boot_image_->block, 0)) return;
  nand_.Read(boot_image_->block, 0, info);
  if (std::memcmp(info.data(), kInfoStamp, sizeof kInfoStamp) != 0) return;
  sorting_active_ = true;
  sorting_started_ms_ = platform::NowMs();
  sorting_factory_bad_ = nand_.BadBlocks();
  const std::uint16_t page = Le16(info, kPageNoTableAt + 2u * kPatternPageIndex);
  std::vector<std::uint8_t> pattern(page_size);
  if (nand_.IsProgrammed(boot_image_->block, page) &&
      nand_.Read(boot_image_->block, page, pattern) == NandResult::Ok && std::memcmp(pattern.data(), "SORT", 4) == 0) {
    sorting_pattern_ = true;
    sorting_pattern_page_ = std::move(pattern);
  }
}

std::uint8_t Firmware::SortingState() {
  if (!sorting_active_) return sort_state_;
  if (!sorting_pattern_) return 7;
  if (!sorting_done_) {
    const std::uint64_t elapsed = platform::NowMs() - sorting_started_ms_;
    const SortingPlan& plan = sorting_plan_;
    if (!sorting_finish_now_) {
      if (elapsed < plan.preparation_ms) return 0;
      if (elapsed < std::uint64_t{plan.preparation_ms} + plan.duration_ms) return 1;
    }
    RunSorting();
  }
  return sort_state_;
}

void Firmware::FinishSortingNow() {
  sorting_finish_now_ = true;
  if (sorting_active_ && sorting_pattern_ && !sorting_done_) RunSorting();
}

void Firmware::RunSorting() {
  sorting_done_ = true;
  const NandGeometry& g = nand_.Geometry();
  const std::uint8_t planes = std::max<std::uint8_t>(1, g.planes);
  const std::uint8_t banks = std::max<std::uint8_t>(1, g.banks);
  const std::vector<std::uint8_t>& p = sorting_pattern_page_;
  const std::uint16_t per_plane = Le16(p, 8), per_die = Le16(p, 10), read_fail = Le16(p, 67),
                      program_fail = Le16(p, 91), erase_fail = Le16(p, 93);
  const auto over = [](unsigned value, unsigned limit) { return limit != 0 && value > limit; };

  std::vector<SortingResult> results;
  std::uint8_t drive_bits = 0;
  for (const NandBlock& die : nand_.Dies()) {
    const auto position = static_cast<std::uint8_t>((die.bank >> 4) * banks + (die.bank & 0x0F));
    std::map<std::uint16_t, std::uint16_t> bad;
    std::map<std::uint16_t, std::uint8_t> factory;
    std::uint16_t grown = 0, die_bad = 0;
    std::uint16_t plane_bad[4] = {};
    for (std::uint16_t b = 0; b < g.blocks; ++b) {
      const NandBlock block{die.channel, die.bank, b};
      const bool factory_bad = sorting_factory_bad_.count(block) != 0;
      // The run erases every block outside the loader blocks; a weak one fails and turns bad.
      const bool grown_bad = !factory_bad && b >= kLoaderBlocks && weak_blocks_.count(block) != 0;
      if (grown_bad) {
        nand_.MarkBad(block);
        ++grown;
      }
      if (!factory_bad && !grown_bad) continue;
      const auto unit = static_cast<std::uint16_t>(b / planes);
      const auto bit = static_cast<std::uint8_t>(1u << (b % planes));
      bad[unit] = static_cast<std::uint16_t>(bad[unit] | bit);
      if (factory_bad) factory[unit] = static_cast<std::uint8_t>(factory[unit] | bit);
      ++die_bad;
      if (b % planes < 4) ++plane_bad[b % planes];
    }
    // The result block: the last good block of the die.
    std::uint16_t result_block = 0;
    for (std::uint16_t b = g.blocks; b-- > kLoaderBlocks;) {
      if (!nand_.IsBad({die.channel, die.bank, b})) {
        result_block = b;
        break;
      }
    }
    if (result_block == 0 || die.channel >= 8 || position >= 8) continue;  // no room: the die is lost
    SortingResult r(die.channel, position, result_block, {bad.begin(), bad.end()});
    r.factory_units.assign(factory.begin(), factory.end());
    r.erase_fail = grown;
    std::uint8_t bits = 0;
    const unsigned die_number = die.channel * 8u + position;
    r.times = PlausibleTimes(p, die_number, false);
    const auto knobs = sorting_plan_.dies.find({die.channel, position});
    if (knobs != sorting_plan_.dies.end()) {
      const SortingDieKnobs& k = knobs->second;
      r.errors = k.errors;
      r.ecc_bits = k.ecc_bits;
      if (!NoTimes(k.times)) {
        r.times = k.times;
      } else if (k.slow_program) {
        r.times = PlausibleTimes(p, die_number, true);
      }
      r.ecc_fail = k.ecc_fail;
      r.program_fail = k.program_fail;
      bits = k.result_bits;
    }
    if (over(die_bad, per_die) || std::any_of(plane_bad, plane_bad + 4, [&](unsigned n) { return over(n, per_plane); })) {
      bits |= 0x02;
    }
    if (over(r.ecc_fail, read_fail)) bits |= 0x01;
    if (over(r.program_fail, program_fail)) bits |= 0x04;
    if (over(r.erase_fail, erase_fail)) bits |= 0x08;
    r.die_result = bits;
    drive_bits |= bits;
    results.push_back(std::move(r));
  }
  for (SortingResult& r : results) r.flags = drive_bits;

  SortingRunInfo info;
  info.pattern = sorting_pattern_page_;
  const SortingPlan& plan = sorting_plan_;
  info.run_seconds = plan.run_seconds != 0 ? plan.run_seconds : (plan.preparation_ms + plan.duration_ms) / 1000;
  info.thermal = plan.thermal;
  info.thermal_sensor = plan.thermal_sensor;
  info.fail = drive_bits != 0;
  info.page_map = plan.page_map;
  info.page_map_set = plan.page_map_set;
  WriteSortingRun(*this, results, info, drive_bits != 0 ? 2 : 4);
}

}  // namespace simdrive
