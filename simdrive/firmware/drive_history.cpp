#include "simdrive/firmware/drive_history.h"

#include <cstring>

#include "simdrive/firmware/byte_fields.h"

namespace simdrive {
namespace {

// The bank byte of a die position: the logical unit goes into the high nibble.
std::uint8_t BankByte(const NandGeometry& geometry, std::uint8_t position) {
  const std::uint8_t banks = geometry.banks == 0 ? 1 : geometry.banks;
  return static_cast<std::uint8_t>((position % banks) | ((position / banks) << 4));
}

}  // namespace

void WriteSortingRun(Firmware& firmware, const std::vector<SortingResult>& results, std::uint8_t sort_state) {
  Nand& nand = firmware.Flash();
  const std::uint32_t page_size = nand.Geometry().page_size;
  std::array<std::array<std::uint16_t, 8>, 8> map{};
  for (const SortingResult& result : results) {
    const NandBlock block{result.channel, BankByte(nand.Geometry(), result.die_position), result.block};
    nand.Erase(block);
    std::vector<std::uint8_t> bad(page_size, 0);
    bad[0] = 'B';
    bad[1] = 'B';
    PutLe16(bad, 2, static_cast<std::uint16_t>(result.bad_units.size()));
    for (std::size_t k = 0; k < result.bad_units.size() && 8 + 4 * k <= page_size; ++k) {
      PutLe16(bad, 4 + 4 * k, result.bad_units[k].first);
      PutLe16(bad, 6 + 4 * k, result.bad_units[k].second);
    }
    nand.Program(block, kResultBadBlockPage, bad);
    std::vector<std::uint8_t> mark(page_size, 0);
    std::memcpy(mark.data(), "SORT", 4);
    nand.Program(block, kResultMarkPage, mark);
    std::vector<std::uint8_t> whole(page_size, 0);
    whole[6] = result.flags;
    nand.Program(block, kResultWholeInfoPage, whole);
    if (result.channel < 8 && result.die_position < 8) map[result.channel][result.die_position] = result.block;
  }
  firmware.SetResultBlocks(map);
  firmware.SetSortState(sort_state);
}

void WriteLoaderBlockPages(Nand& nand, std::uint16_t block,
                           const std::map<std::uint16_t, std::vector<std::uint8_t>>& pages) {
  for (NandBlock die : nand.Dies()) {
    die.block = block;
    for (const auto& [page, content] : pages) nand.Program(die, page, content);
  }
}

}  // namespace simdrive
