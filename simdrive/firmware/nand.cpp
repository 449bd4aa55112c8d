#include "simdrive/firmware/nand.h"

#include <algorithm>
#include <cstring>

namespace simdrive {

void Nand::SetGeometry(const NandGeometry& geometry) {
  geometry_ = geometry;
  pages_.clear();
  bad_.clear();
  erase_counts_.clear();
}

bool Nand::Exists(const NandBlock& block) const {
  const std::uint8_t bank = block.bank & 0x0F;
  const std::uint8_t lun = block.bank >> 4;
  return block.channel < geometry_.channels && bank < geometry_.banks && lun < geometry_.luns &&
         block.block < geometry_.blocks;
}

NandResult Nand::Read(const NandBlock& block, std::uint16_t page, std::span<std::uint8_t> out) const {
  std::fill(out.begin(), out.end(), std::uint8_t{0xFF});
  if (!Exists(block) || page >= geometry_.pages) return NandResult::OutOfRange;
  const auto found = pages_.find({block.channel, block.bank, block.block, page});
  if (found != pages_.end()) {
    const std::size_t count = std::min(out.size(), found->second.size());
    std::memcpy(out.data(), found->second.data(), count);
  }
  return NandResult::Ok;
}

NandResult Nand::Program(const NandBlock& block, std::uint16_t page, std::span<const std::uint8_t> data) {
  if (!Exists(block) || page >= geometry_.pages) return NandResult::OutOfRange;
  if (IsBad(block)) return NandResult::BadBlock;
  auto [it, inserted] = pages_.try_emplace({block.channel, block.bank, block.block, page});
  if (!inserted) return NandResult::AlreadyProgrammed;
  it->second.assign(geometry_.page_size, 0xFF);
  std::memcpy(it->second.data(), data.data(), std::min<std::size_t>(data.size(), geometry_.page_size));
  return NandResult::Ok;
}

NandResult Nand::Erase(const NandBlock& block) {
  if (!Exists(block)) return NandResult::OutOfRange;
  if (IsBad(block)) return NandResult::BadBlock;
  const auto first = pages_.lower_bound({block.channel, block.bank, block.block, 0});
  const auto last = pages_.upper_bound({block.channel, block.bank, block.block, 0xFFFF});
  pages_.erase(first, last);
  auto& count = erase_counts_[block];
  ++count;
  return NandResult::Ok;
}

bool Nand::IsProgrammed(const NandBlock& block, std::uint16_t page) const {
  return pages_.count({block.channel, block.bank, block.block, page}) != 0;
}

std::int32_t Nand::EraseCount(const NandBlock& block) const {
  const auto found = erase_counts_.find(block);
  return found == erase_counts_.end() ? -1 : found->second;
}

std::vector<NandBlock> Nand::Dies() const {
  std::vector<NandBlock> dies;
  for (std::uint8_t lun = 0; lun < geometry_.luns; ++lun) {
    for (std::uint8_t channel = 0; channel < geometry_.channels; ++channel) {
      for (std::uint8_t bank = 0; bank < geometry_.banks; ++bank) {
        dies.push_back({channel, static_cast<std::uint8_t>(bank | (lun << 4)), 0});
      }
    }
  }
  return dies;
}

}  // namespace simdrive
