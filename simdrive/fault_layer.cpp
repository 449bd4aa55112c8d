#include "simdrive/fault_layer.h"

#include <algorithm>

namespace simdrive {
namespace {

constexpr std::uint8_t kCommandPhase = 0xFF;
constexpr std::uint8_t kStatusOpcode = 0x00;
constexpr std::uint16_t kInternalError = 0x0006;

}  // namespace

BlockMatch Opcode(std::uint8_t opcode, std::vector<std::pair<std::size_t, std::uint8_t>> bytes) {
  return [opcode, bytes = std::move(bytes)](const CommandBlock& block) {
    if (block[2] != opcode) return false;
    return std::all_of(bytes.begin(), bytes.end(),
                       [&](const auto& b) { return b.first < block.size() && block[b.first] == b.second; });
  };
}

void FaultLayer::FailCommand(BlockMatch match) {
  std::lock_guard lock(mutex_);
  failing_.push_back(std::move(match));
}

void FaultLayer::RewriteReply(BlockMatch match, ReplyRewrite rewrite) {
  std::lock_guard lock(mutex_);
  replies_.push_back({std::move(match), std::move(rewrite)});
}

void FaultLayer::RewriteStatusAfter(BlockMatch match, ReplyRewrite rewrite) {
  std::lock_guard lock(mutex_);
  statuses_.push_back({std::move(match), std::move(rewrite)});
}

int FaultLayer::Matches(const BlockMatch& match) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(seen_.begin(), seen_.end(), match));
}

void FaultLayer::Clear() {
  std::lock_guard lock(mutex_);
  failing_.clear();
  replies_.clear();
  statuses_.clear();
  seen_.clear();
}

std::uint16_t FaultLayer::VendorWrite(std::uint8_t sub_code, std::span<const std::uint8_t> data) {
  if (sub_code == kCommandPhase && data.size() >= 16) {
    CommandBlock block{};
    std::copy_n(data.begin(), block.size(), block.begin());
    std::unique_lock lock(mutex_);
    seen_.push_back(block);
    current_ = block;
    if (block[2] != kStatusOpcode) operation_ = block;
    const bool fail = std::any_of(failing_.begin(), failing_.end(), [&](const BlockMatch& m) { return m(block); });
    lock.unlock();
    if (fail) {
      current_.reset();
      return kInternalError;
    }
  }
  return inner_->VendorWrite(sub_code, data);
}

std::uint16_t FaultLayer::VendorRead(std::uint8_t sub_code, std::span<std::uint8_t> data) {
  const std::uint16_t status = inner_->VendorRead(sub_code, data);
  std::lock_guard lock(mutex_);
  if (status != 0 || !current_ || (*current_)[2] != sub_code) return status;
  const CommandBlock block = *current_;
  for (const Rewrite& r : replies_) {
    if (r.match(block)) r.rewrite(block, data);
  }
  if (sub_code == kStatusOpcode && operation_) {
    for (const Rewrite& r : statuses_) {
      if (r.match(*operation_)) r.rewrite(*operation_, data);
    }
  }
  return status;
}

}  // namespace simdrive
