/*
 * Keeps flash contents as a map from channel, bank byte, block and page to immutable page buffers;
 * a missing key means an erased page. Program makes a full-size page, interns it in one
 * process-wide pool and stores the shared pointer, Read copies from it, and Erase drops the
 * block's keys. A buffer is freed with its last holder, since the pool has only weak references.
 * The pool's mutex guards the pool alone, so threads sharing one Nand must serialize their own
 * calls.
 */
#include "simdrive/firmware/nand.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace simdrive {
namespace {

using PageBytes = std::vector<std::uint8_t>;

// Every distinct page content once, by hash; entries expire with their last user.
class PagePool {
 public:
  // The hash only picks the bucket; the full byte comparison decides, so colliding pages stay
  // separate.
  std::shared_ptr<const PageBytes> Intern(PageBytes&& page) {
    const std::uint64_t hash = Hash(page);
    std::lock_guard<std::mutex> lock(mutex_);
    auto& bucket = pages_[hash];
    std::shared_ptr<const PageBytes> found;
    for (auto it = bucket.begin(); it != bucket.end();) {
      auto held = it->lock();
      if (!held) {
        it = bucket.erase(it);
        continue;
      }
      if (!found && *held == page) found = held;
      ++it;
    }
    if (found) return found;
    // Intern prunes only the bucket it visits, so every 4096th new page triggers a sweep for
    // expired entries whose hash never comes up again.
    if (++interned_ % 4096 == 0) Sweep();
    auto fresh = std::make_shared<const PageBytes>(std::move(page));
    // Looked up afresh because Sweep may have erased the empty bucket that the reference above
    // points to.
    pages_[hash].push_back(fresh);
    return fresh;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (auto& [hash, bucket] : pages_) {
      for (auto& entry : bucket) count += entry.expired() ? 0 : 1;
    }
    return count;
  }

 private:
  // The caller must hold mutex_.
  void Sweep() {
    for (auto it = pages_.begin(); it != pages_.end();) {
      auto& bucket = it->second;
      bucket.erase(std::remove_if(bucket.begin(), bucket.end(), [](const auto& entry) { return entry.expired(); }),
                   bucket.end());
      it = bucket.empty() ? pages_.erase(it) : std::next(it);
    }
  }
  // Takes whole 8-byte words, then the tail bytewise: 20 bytes make two words and four single
  // steps. Words are in host byte order, so values are meaningful only within the process.
  static std::uint64_t Hash(const PageBytes& page) {
    std::uint64_t hash = 1469598103934665603ull ^ page.size();
    std::size_t i = 0;
    for (; i + 8 <= page.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, page.data() + i, 8);
      hash = (hash ^ word) * 0x9E3779B97F4A7C15ull;
      hash ^= hash >> 29;
    }
    for (; i < page.size(); ++i) hash = (hash ^ page[i]) * 1099511628211ull;
    return hash;
  }
  std::mutex mutex_;
  std::uint64_t interned_ = 0;
  std::unordered_map<std::uint64_t, std::vector<std::weak_ptr<const PageBytes>>> pages_;
};

PagePool& Pool() {
  static PagePool pool;
  return pool;
}

}  // namespace

std::size_t Nand::SharedPageCount() { return Pool().Count(); }

void Nand::SetGeometry(const NandGeometry& geometry) {
  // Stored pages have the old page size and keys may fall outside the new ranges, so nothing
  // carries over.
  geometry_ = geometry;
  pages_.clear();
  bad_.clear();
  erase_counts_.clear();
}

bool Nand::Exists(const NandBlock& block) const {
  // Bank byte 0x11 is bank 1 of logical unit 1, which a geometry with luns = 1 refuses.
  const std::uint8_t bank = block.bank & 0x0F;
  const std::uint8_t lun = block.bank >> 4;
  return block.channel < geometry_.channels && bank < geometry_.banks && lun < geometry_.luns &&
         block.block < geometry_.blocks;
}

NandResult Nand::Read(const NandBlock& block, std::uint16_t page, std::span<std::uint8_t> out) const {
  // Filled before the range check, so out holds 0xFF even when OutOfRange is returned.
  std::fill(out.begin(), out.end(), std::uint8_t{0xFF});
  if (!Exists(block) || page >= geometry_.pages) return NandResult::OutOfRange;
  const auto found = pages_.find({block.channel, block.bank, block.block, page});
  if (found != pages_.end()) {
    const std::size_t count = std::min(out.size(), found->second->size());
    std::memcpy(out.data(), found->second->data(), count);
  }
  return NandResult::Ok;
}

NandResult Nand::Program(const NandBlock& block, std::uint16_t page, std::span<const std::uint8_t> data) {
  if (!Exists(block) || page >= geometry_.pages) return NandResult::OutOfRange;
  if (IsBad(block)) return NandResult::BadBlock;
  const PageKey key{block.channel, block.bank, block.block, page};
  if (pages_.count(key) != 0) return NandResult::AlreadyProgrammed;
  PageBytes content(geometry_.page_size, 0xFF);
  std::memcpy(content.data(), data.data(), std::min<std::size_t>(data.size(), geometry_.page_size));
  pages_.emplace(key, Pool().Intern(std::move(content)));
  return NandResult::Ok;
}

NandResult Nand::Erase(const NandBlock& block) {
  if (!Exists(block)) return NandResult::OutOfRange;
  if (IsBad(block)) return NandResult::BadBlock;
  // Page is the key's last part, so these bounds enclose exactly one block's pages.
  const auto first = pages_.lower_bound({block.channel, block.bank, block.block, 0});
  const auto last = pages_.upper_bound({block.channel, block.bank, block.block, 0xFFFF});
  pages_.erase(first, last);
  // A first erase creates the entry at 0 and leaves 1; refused erases are not counted.
  // Firmware::ResultBlockNow relies on this count changing to notice that results are gone.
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
  // Banks vary fastest, then channels, then logical units.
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
