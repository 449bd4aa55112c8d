/*
 * Puts the results of a sorting run into simulated flash, as if the run had taken place on the
 * drive. WriteSortingRun works in two passes: the first goes through all dies to build the
 * drive-wide totals, error records, factory bitmap and die records, and the second erases the
 * result block of each die and programs its pages. Two passes are needed because every die's block
 * carries the drive-wide data next to its own. The firmware is told the block positions and the
 * sort state last. WriteLoaderBlockPages is separate and copies given pages to one block number on
 * all dies.
 */
#include "simdrive/firmware/drive_history.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "simdrive/firmware/byte_fields.h"

namespace simdrive {
namespace {

// The bank byte of a die position: the logical unit goes into the high nibble.
std::uint8_t BankByte(const NandGeometry& geometry, std::uint8_t position) {
  // A bank count of 0 is taken as 1 to keep the division valid. With 4 banks, position 5 is bank 1
  // of logical unit 1 and gives 0x11.
  const std::uint8_t banks = geometry.banks == 0 ? 1 : geometry.banks;
  return static_cast<std::uint8_t>((position % banks) | ((position / banks) << 4));
}

}  // namespace

void WriteSortingRun(Firmware& firmware, const std::vector<SortingResult>& results, std::uint8_t sort_state) {
  WriteSortingRun(firmware, results, SortingRunInfo{}, sort_state);
}

void WriteSortingRun(Firmware& firmware, const std::vector<SortingResult>& results, const SortingRunInfo& info,
                     std::uint8_t sort_state) {
  Nand& nand = firmware.Flash();
  const NandGeometry& g = nand.Geometry();
  const std::uint32_t page_size = g.page_size;
  const std::uint8_t banks = g.banks == 0 ? 1 : g.banks;
  const std::uint8_t luns = g.luns == 0 ? 1 : g.luns;
  // Translates a page index of the result format to the page really programmed; an index beyond
  // the map is used unchanged.
  const auto page_of = [&](std::uint16_t index) {
    return info.page_map_set && index < info.page_map.size() ? info.page_map[index] : index;
  };
  // Numbers the dies across the drive, channel by channel: with 2 banks and 2 logical units,
  // position 3 on channel 1 is 1 * 4 + 3 = 7. The number is also the index of the die's record in
  // die_info.
  const auto tag_die = [&](const SortingResult& r) {
    return static_cast<std::uint8_t>(r.channel * banks * luns + r.die_position);
  };
  const auto bits = [](unsigned mask) { return static_cast<std::uint16_t>(__builtin_popcount(mask & 0x0F)); };

  // Drive-wide pages: totals, error records, factory bitmap, whole-info and die-info records.
  std::uint16_t total_bad = 0, ecc_fail = 0, program_fail = 0, erase_fail = 0, factory_bad = 0;
  std::vector<std::uint8_t> errors;
  // Room for 8 channels of 6000 bytes, each split into 8 die positions of 750 bytes.
  std::vector<std::uint8_t> factory(8 * 6000, 0);
  std::size_t factory_used = 0;
  std::vector<std::uint8_t> whole(std::max<std::size_t>(page_size, 1), 0);
  std::vector<std::uint8_t> die_info;
  std::uint8_t highest_tag = 0;
  for (const SortingResult& r : results) highest_tag = std::max(highest_tag, tag_die(r));
  // One 48-byte record for each tag from 0 to the highest, plus one for the end mark: a highest
  // tag of 7 gives 9 records. Tags without a result keep a zero record.
  die_info.assign((highest_tag + 2u) * 48u, 0);
  for (const SortingResult& r : results) {
    std::uint16_t die_bad = 0;
    std::uint16_t plane_bad[4] = {};
    for (const auto& [unit, mask] : r.bad_units) {
      die_bad = static_cast<std::uint16_t>(die_bad + bits(mask));
      for (int p = 0; p < 4; ++p) plane_bad[p] = static_cast<std::uint16_t>(plane_bad[p] + ((mask >> p) & 1));
    }
    std::uint16_t die_factory = 0;
    const std::uint8_t planes = g.planes == 0 ? 1 : g.planes;
    for (const auto& [unit, mask] : r.factory_units) {
      die_factory = static_cast<std::uint16_t>(die_factory + bits(mask));
      for (int p = 0; p < planes && p < 4; ++p) {
        if (!((mask >> p) & 1)) continue;
        // One bit per plane of a unit. Unit 10, plane 1 with 2 planes is bit 21, so bit 5 of byte
        // 2 in the die's area; for channel 1, position 2 that is byte 6000 + 1500 + 2 = 7502.
        const std::size_t bit = std::size_t{unit} * planes + static_cast<std::size_t>(p);
        const std::size_t at = std::size_t{r.channel} * 6000 + std::size_t{r.die_position} * 750 + bit / 8;
        // A bit past the die's 750 bytes is dropped, as it would otherwise land in the area of the
        // next die.
        if (bit / 8 < 750 && at < factory.size()) factory[at] |= static_cast<std::uint8_t>(1u << (bit % 8));
      }
    }
    // Counts up to the end of the die's area even if it has no factory marks, so the pages written
    // later cover its zeros too.
    factory_used = std::max(factory_used, std::size_t{r.channel} * 6000 + (std::size_t{r.die_position} + 1) * 750);
    total_bad = static_cast<std::uint16_t>(total_bad + die_bad);
    ecc_fail = static_cast<std::uint16_t>(ecc_fail + r.ecc_fail);
    program_fail = static_cast<std::uint16_t>(program_fail + r.program_fail);
    erase_fail = static_cast<std::uint16_t>(erase_fail + r.erase_fail);
    factory_bad = static_cast<std::uint16_t>(factory_bad + die_factory);
    for (const SortingError& e : r.errors) {
      std::uint8_t rec[16] = {};
      // Die position in the low nibble, channel above it: channel 2, position 3 gives 0x23.
      rec[0] = static_cast<std::uint8_t>((r.die_position & 0x0F) | (r.channel & 0x07) << 4);
      rec[1] = static_cast<std::uint8_t>((e.plane_mask & 0x0F) | e.type << 4);
      rec[2] = static_cast<std::uint8_t>(e.page);
      rec[3] = static_cast<std::uint8_t>(e.page >> 8);
      rec[4] = static_cast<std::uint8_t>(e.unit);
      rec[5] = static_cast<std::uint8_t>(e.unit >> 8);
      rec[6] = e.max_bits;
      // The action's two low bits double as bits 8-9 of the thermal value (the format shares them).
      rec[7] = static_cast<std::uint8_t>((e.action & 0x0F) | (e.slc ? 0x80 : 0));
      rec[8] = e.read_loop;
      rec[9] = static_cast<std::uint8_t>(e.tsad);
      rec[10] = static_cast<std::uint8_t>(e.fail_loop);
      rec[11] = static_cast<std::uint8_t>(e.fail_loop >> 8);
      for (int i = 0; i < 4; ++i) rec[12 + i] = static_cast<std::uint8_t>(e.time >> (8 * i));
      errors.insert(errors.end(), rec, rec + 16);
    }
    // The die's record in the die-info page and its result byte in the whole-info page.
    std::span<std::uint8_t> rec(die_info.data() + 48u * tag_die(r), 48);
    rec[0] = r.die_info_valid ? 0x80 : 0x00;
    PutLe16(rec, 8, die_bad);
    for (int p = 0; p < 4; ++p) PutLe16(rec, 12 + 2 * static_cast<std::size_t>(p), plane_bad[p]);
    PutLe16(rec, 20, r.ecc_fail);
    PutLe16(rec, 22, r.program_fail);
    PutLe16(rec, 24, r.erase_fail);
    rec[26] = r.die_result;
    PutLe16(rec, 27, die_factory);
    rec[32] = r.times.erase_slc;
    rec[33] = r.times.erase;
    PutLe16(rec, 34, r.times.program_slc);
    PutLe16(rec, 36, r.times.read_slc);
    PutLe16(rec, 38, r.times.program);
    PutLe16(rec, 40, r.times.read);
    if (80u + tag_die(r) < 1054) whole[80u + tag_die(r)] = r.die_result;
  }
  // The end marks: an error record of 0xAA, a die-info record of 0xEE.
  errors.insert(errors.end(), 16, 0xAA);
  // Fills the extra record reserved when die_info was sized, so no die's record is overwritten.
  std::fill(die_info.end() - 48, die_info.end(), std::uint8_t{0xEE});
  // The whole-info record echoes the settings it ran with: the pattern page from byte 1536.
  const std::vector<std::uint8_t>& pattern = info.pattern;
  // Little-endian read that gives 0 where the pattern is too short, so a missing or short pattern
  // leaves zeros in the echoed fields.
  const auto pattern16 = [&](std::size_t at) -> std::uint16_t {
    return at + 2 <= pattern.size() ? static_cast<std::uint16_t>(pattern[at] | pattern[at + 1] << 8) : 0;
  };
  const auto pattern8 = [&](std::size_t at) -> std::uint8_t { return at < pattern.size() ? pattern[at] : 0; };
  PutLe32(whole, 8, info.run_seconds);
  PutLe16(whole, 12, pattern16(8));
  PutLe16(whole, 14, pattern16(10));
  std::string serial = info.serial;
  // Without a serial from the caller, the one in the pattern is used: from byte 19 up to the first
  // zero, at most 48 bytes.
  if (serial.empty() && pattern.size() > 19) {
    const auto begin = pattern.begin() + 19;
    serial.assign(begin, std::find(begin, pattern.begin() + std::min<std::size_t>(pattern.size(), 19 + 48), 0));
  }
  // Stops before byte 74, where the next field starts; a serial longer than 58 characters is cut.
  for (std::size_t i = 0; i < serial.size() && 16 + i < 74; ++i) whole[16 + i] = static_cast<std::uint8_t>(serial[i]);
  PutLe16(whole, 74, pattern16(67));
  whole[144] = pattern8(14);
  PutLe16(whole, 150, pattern16(91));
  PutLe16(whole, 152, pattern16(93));
  PutLe16(whole, 160, info.thermal);
  whole[162] = info.thermal_sensor;
  whole[163] = pattern8(142);
  for (std::size_t i = 0; i < pattern.size() && kResultPatternEchoAt + i < whole.size(); ++i) {
    whole[kResultPatternEchoAt + i] = pattern[i];
  }
  const auto pages_for = [&](std::size_t bytes) {
    // Rounds up to whole pages and stops at 4. With 16384-byte pages, 48000 bytes need 3 pages;
    // data beyond the fourth page is not written.
    return static_cast<std::uint16_t>(std::min<std::size_t>(4, (bytes + page_size - 1) / page_size));
  };
  const std::uint16_t error_pages = pages_for(errors.size());
  const std::uint16_t factory_pages = results.empty() ? 0 : pages_for(factory_used);

  // Starts at 0, so a die without a result is reported with block 0.
  std::array<std::array<std::uint16_t, 8>, 8> map{};
  for (const SortingResult& result : results) {
    const NandBlock block{result.channel, BankByte(g, result.die_position), result.block};
    // Flash pages can be programmed only after an erase, and this also removes what an earlier run
    // left in the block.
    nand.Erase(block);
    const auto program = [&](std::uint16_t index, const std::vector<std::uint8_t>& page) {
      nand.Program(block, page_of(index), page);
    };
    std::vector<std::uint8_t> bad(page_size, 0);
    bad[0] = 'B';
    bad[1] = 'B';
    PutLe16(bad, 2, static_cast<std::uint16_t>(result.bad_units.size()));
    // Entry k takes bytes 4 + 4k to 7 + 4k, and the bound admits whole entries only. The count at
    // byte 2 is the full number even when the list is cut.
    for (std::size_t k = 0; k < result.bad_units.size() && 8 + 4 * k <= page_size; ++k) {
      PutLe16(bad, 4 + 4 * k, result.bad_units[k].first);
      PutLe16(bad, 6 + 4 * k, result.bad_units[k].second);
    }
    program(kResultBadBlockPage, bad);
    std::vector<std::uint8_t> mark(page_size, 0);
    std::memcpy(mark.data(), "SORT", 4);
    mark[6] = info.fail ? 1 : 0;
    PutLe16(mark, 8, total_bad);
    PutLe16(mark, 10, ecc_fail);
    PutLe16(mark, 12, program_fail);
    PutLe16(mark, 14, erase_fail);
    PutLe16(mark, 16, factory_bad);
    PutLe16(mark, 2580, error_pages);
    PutLe16(mark, 2584, factory_pages);
    // These bytes name the die that holds the page, while the totals above are the same on all
    // dies. PutLe16 checks its own bounds, but direct stores need this check.
    if (2620 < mark.size()) {
      mark[2618] = result.die_position;
      mark[2619] = result.channel;
      mark[2620] = tag_die(result);
    }
    program(kResultMarkPage, mark);
    for (std::uint16_t k = 0; k < error_pages; ++k) {
      std::vector<std::uint8_t> page(page_size, 0);
      const std::size_t from = std::size_t{k} * page_size;
      // The last page takes what is left of the records, and its remainder stays zero.
      std::copy_n(errors.begin() + static_cast<std::ptrdiff_t>(from), std::min<std::size_t>(page_size, errors.size() - from),
                  page.begin());
      program(static_cast<std::uint16_t>(kResultErrorPage + k), page);
    }
    for (std::uint16_t k = 0; k < factory_pages; ++k) {
      std::vector<std::uint8_t> page(page_size, 0);
      const std::size_t from = std::size_t{k} * page_size;
      if (from < factory.size()) {
        std::copy_n(factory.begin() + static_cast<std::ptrdiff_t>(from),
                    std::min<std::size_t>(page_size, factory.size() - from), page.begin());
      }
      program(static_cast<std::uint16_t>(kResultFactoryPage + k), page);
    }
    // The flags at byte 6 belong to one die, so they go into a copy and the shared record stays
    // unchanged for the next die.
    std::vector<std::uint8_t> own_whole = whole;
    own_whole[6] = result.flags;
    program(kResultWholeInfoPage, own_whole);
    std::vector<std::uint8_t> records(page_size, 0);
    // Die records get a single page; whatever does not fit is left out.
    std::copy_n(die_info.begin(), std::min<std::size_t>(page_size, die_info.size()), records.begin());
    program(kResultDieInfoPage, records);
    std::vector<std::uint8_t> ecc(page_size, 0);
    std::memcpy(ecc.data(), "SORT_ECC", 8);
    ecc[8] = result.die_position;
    ecc[9] = result.channel;
    for (std::size_t b = 0; b < result.ecc_bits.size() && 16 + b < ecc.size(); ++b) ecc[16 + b] = result.ecc_bits[b];
    program(kResultEccPage, ecc);
    // The map has room for 8 channels of 8 positions. A die outside it still gets its pages but is
    // not entered here.
    if (result.channel < 8 && result.die_position < 8) map[result.channel][result.die_position] = result.block;
  }
  // Comes after the loop so that the pages are in place before the firmware learns where they are.
  firmware.SetResultBlocks(map);
  firmware.SetSortState(sort_state);
}

// Does not erase, unlike WriteSortingRun, so the pages are programmed onto the block as the caller
// left it.
void WriteLoaderBlockPages(Nand& nand, std::uint16_t block,
                           const std::map<std::uint16_t, std::vector<std::uint8_t>>& pages) {
  for (NandBlock die : nand.Dies()) {
    die.block = block;
    // The map is sorted by page number, so pages are programmed in ascending order, as NAND flash
    // expects.
    for (const auto& [page, content] : pages) nand.Program(die, page, content);
  }
}

}  // namespace simdrive
