/*
 * Sits in front of the inner firmware and alters chosen vendor commands on their way in or out. A
 * command arrives as a 16-byte block in a command phase; VendorWrite counts it, keeps it as the
 * current command and decides whether it stalls, fails or goes through. The data phase that
 * follows carries the command's opcode as its sub code, which is how VendorWrite and VendorRead
 * find the rules for it. One mutex guards the rules and counters, and it is not held while the
 * inner firmware runs.
 */
#include "simdrive/fault_layer.h"

#include <algorithm>

#include "platform/clock.h"

namespace simdrive {
namespace {

constexpr std::uint8_t kCommandPhase = 0xFF;
constexpr std::uint8_t kStatusOpcode = 0x00;
constexpr std::uint16_t kInternalError = 0x0006;
constexpr std::uint16_t kSuccess = 0x0000;

}  // namespace

BlockMatch Opcode(std::uint8_t opcode, std::vector<std::pair<std::size_t, std::uint8_t>> bytes) {
  return [opcode, bytes = std::move(bytes)](const CommandBlock& block) {
    if (block[2] != opcode) return false;
    // With no further bytes the opcode alone decides. A position past the 16 bytes makes the match
    // fail instead of reading outside the block.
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

void FaultLayer::RewriteData(BlockMatch match, ReplyRewrite rewrite) {
  std::lock_guard lock(mutex_);
  outgoing_.push_back({std::move(match), std::move(rewrite)});
}

void FaultLayer::DropData(BlockMatch match) {
  std::lock_guard lock(mutex_);
  dropped_.push_back(std::move(match));
}

void FaultLayer::RewriteStatusAfter(BlockMatch match, ReplyRewrite rewrite) {
  std::lock_guard lock(mutex_);
  statuses_.push_back({std::move(match), std::move(rewrite)});
}

void FaultLayer::StallFrom(int nth_command, std::uint64_t until_ms) {
  std::lock_guard lock(mutex_);
  stall_from_ = nth_command;
  stall_until_ms_ = until_ms;
}

void FaultLayer::StallOn(BlockMatch match, std::uint64_t until_ms) {
  std::lock_guard lock(mutex_);
  stall_match_ = std::move(match);
  // The end time is shared with StallFrom, so the later of the two calls sets it for both.
  stall_until_ms_ = until_ms;
}

void FaultLayer::NeverFinish(BlockMatch match) {
  RewriteStatusAfter(std::move(match), [](const CommandBlock&, std::span<std::uint8_t> status) {
    if (!status.empty()) status[0] = 0xAA;
  });
}

int FaultLayer::Commands() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(commands_);
}

int FaultLayer::Matches(const BlockMatch& match) const {
  std::lock_guard lock(mutex_);
  std::int64_t count = 0;
  for (const auto& [block, times] : seen_) {
    // The match runs with the mutex held, so it must not call back into this layer.
    if (match(block)) count += times;
  }
  return static_cast<int>(count);
}

void FaultLayer::Clear() {
  std::lock_guard lock(mutex_);
  failing_.clear();
  replies_.clear();
  outgoing_.clear();
  dropped_.clear();
  statuses_.clear();
  seen_.clear();
  commands_ = 0;
  stall_from_ = 0;
  stall_match_ = nullptr;
  // The end time can stay, since it is read only while stalled_ is set.
  stalled_ = false;
}

std::uint16_t FaultLayer::VendorWrite(std::uint8_t sub_code, std::span<const std::uint8_t> data) {
  if (sub_code == kCommandPhase && data.size() >= 16) {
    CommandBlock block{};
    std::copy_n(data.begin(), block.size(), block.begin());
    std::unique_lock lock(mutex_);
    ++seen_[block];
    ++commands_;
    current_ = block;
    // A status read leaves operation_ alone, so the status rules still see the command it asks
    // about.
    if (block[2] != kStatusOpcode) operation_ = block;
    bool fail = std::any_of(failing_.begin(), failing_.end(), [&](const BlockMatch& m) { return m(block); });
    // StallFrom(3, 5000) lets two commands through; a third at 4000 ms gets no answer, and the
    // first to arrive at 5000 ms or later ends the stall. A stall takes precedence over a failure.
    if ((stall_from_ > 0 && commands_ >= stall_from_) || (stall_match_ && stall_match_(block))) {
      stalled_ = true;
    }
    if (stalled_ && platform::NowMs() >= stall_until_ms_) {
      stalled_ = false;
      stall_from_ = 0;
      stall_match_ = nullptr;
    }
    if (stalled_) {
      current_.reset();
      return kNoAnswer;
    }
    lock.unlock();
    if (fail) {
      current_.reset();
      return kInternalError;
    }
  } else if (sub_code != kCommandPhase) {
    std::unique_lock lock(mutex_);
    if (current_ && (*current_)[2] == sub_code) {
      const CommandBlock block = *current_;
      if (std::any_of(dropped_.begin(), dropped_.end(), [&](const BlockMatch& m) { return m(block); })) {
        return kSuccess;
      }
      std::vector<std::uint8_t> changed;
      for (const Rewrite& r : outgoing_) {
        if (!r.match(block)) continue;
        // The caller's bytes are const, so the first matching rule makes a copy and later rules
        // work on the result of earlier ones.
        if (changed.empty()) changed.assign(data.begin(), data.end());
        r.rewrite(block, changed);
      }
      lock.unlock();
      if (!changed.empty()) return inner_->VendorWrite(sub_code, changed);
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
  // Reply rules matched the status read's own block; status rules match the operation before it
  // and run last, so they win on the same byte.
  if (sub_code == kStatusOpcode && operation_) {
    for (const Rewrite& r : statuses_) {
      if (r.match(*operation_)) r.rewrite(*operation_, data);
    }
  }
  return status;
}

}  // namespace simdrive
