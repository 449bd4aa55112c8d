// NAND flash of the simulated drive: a sparse page store addressed by channel, bank (the
// logical unit in the bank byte's high nibble), block and page. Erased pages read 0xFF, a page
// is programmed once until its block is erased, and bad blocks fail program and erase. Pages of
// equal content share one copy (across all drives), so many dies holding the same loader-block
// pages take the memory of one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace simdrive {

struct NandGeometry {
  std::uint8_t channels = 4;
  std::uint8_t banks = 2;  // CE positions per channel
  std::uint8_t luns = 1;   // logical units (dies) per CE, at most 16
  std::uint8_t planes = 2;
  std::uint16_t blocks = 256;  // per die
  std::uint16_t pages = 384;   // per block
  std::uint32_t page_size = 16384;
};

// One block of one die. bank carries the logical unit in its high nibble.
struct NandBlock {
  std::uint8_t channel = 0;
  std::uint8_t bank = 0;
  std::uint16_t block = 0;
  auto operator<=>(const NandBlock&) const = default;
};

enum class NandResult : std::uint8_t { Ok, OutOfRange, BadBlock, AlreadyProgrammed };

class Nand {
 public:
  explicit Nand(NandGeometry geometry = {}) : geometry_(geometry) {}

  const NandGeometry& Geometry() const { return geometry_; }
  // Changes the geometry; the contents, bad blocks and erase counts are dropped.
  void SetGeometry(const NandGeometry& geometry);

  bool Exists(const NandBlock& block) const;
  // Reads up to one page into out; bytes past the page read 0xFF. An erased page reads 0xFF.
  NandResult Read(const NandBlock& block, std::uint16_t page, std::span<std::uint8_t> out) const;
  // Programs one page with data (shorter data is padded with 0xFF, longer is cut to the page).
  NandResult Program(const NandBlock& block, std::uint16_t page, std::span<const std::uint8_t> data);
  NandResult Erase(const NandBlock& block);
  bool IsProgrammed(const NandBlock& block, std::uint16_t page) const;

  void MarkBad(const NandBlock& block) { bad_.insert(block); }
  bool IsBad(const NandBlock& block) const { return bad_.count(block) != 0; }
  const std::set<NandBlock>& BadBlocks() const { return bad_; }
  // Erases done on the block since the geometry was set; -1 when it was never erased.
  std::int32_t EraseCount(const NandBlock& block) const;
  std::size_t ProgrammedPageCount() const { return pages_.size(); }
  // Distinct page contents held by every drive's NAND together (for tests of the sharing).
  static std::size_t SharedPageCount();

  // Every die of the geometry, as channel and bank byte (logical unit in the high nibble).
  std::vector<NandBlock> Dies() const;

 private:
  using PageKey = std::tuple<std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t>;
  NandGeometry geometry_;
  std::map<PageKey, std::shared_ptr<const std::vector<std::uint8_t>>> pages_;
  std::set<NandBlock> bad_;
  std::map<NandBlock, std::int32_t> erase_counts_;
};

}  // namespace simdrive
