// A layer between the controller front end and the running program that makes chosen vendor
// commands misbehave: a command that fails outright, data to or from the drive that arrives
// changed or never arrives, or a status reply that reports what a real drive with a fault would
// report after an operation (a failed DRAM test, a scan that fails, a time over its limit).
// Commands are chosen by their 16-byte command block, so a fault can aim at one die, block or
// page.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "simdrive/vendor_interface.h"

namespace simdrive {

using CommandBlock = std::array<std::uint8_t, 16>;
using BlockMatch = std::function<bool(const CommandBlock&)>;
using ReplyRewrite = std::function<void(const CommandBlock&, std::span<std::uint8_t>)>;

// A match on the opcode (byte 2) and, optionally, further bytes of the block.
BlockMatch Opcode(std::uint8_t opcode, std::vector<std::pair<std::size_t, std::uint8_t>> bytes = {});

class FaultLayer : public VendorFirmware {
 public:
  explicit FaultLayer(std::shared_ptr<VendorFirmware> inner) : inner_(std::move(inner)) {}

  // Every matching command phase fails with an NVMe internal error; the program never sees it.
  void FailCommand(BlockMatch match);
  // The data a matching command returns is rewritten before it leaves the drive.
  void RewriteReply(BlockMatch match, ReplyRewrite rewrite);
  // The data a matching command carries to the drive is rewritten on its way, before the
  // program takes it (a station that sent wrong bytes, a transfer that changed them).
  void RewriteData(BlockMatch match, ReplyRewrite rewrite);
  // The data a matching command carries to the drive is acknowledged but lost: the program
  // never takes it.
  void DropData(BlockMatch match);
  // The status reply (0x00) read after a matching command is rewritten.
  void RewriteStatusAfter(BlockMatch match, ReplyRewrite rewrite);
  // A hung drive: from the n-th command phase on (counted from 1 since the layer was made or
  // cleared), or from the first command that matches, no command phase is answered until the
  // system time until_ms; the host's time-out ends each one (a real drive that stopped answering
  // behind the kernel's pass-through). From until_ms on the drive answers again.
  void StallFrom(int nth_command, std::uint64_t until_ms);
  void StallOn(BlockMatch match, std::uint64_t until_ms);
  // A long operation that never ends: every status read after a matching command reports the
  // program busy (0xAA), so a caller that polls until it is done polls for ever.
  void NeverFinish(BlockMatch match);
  // Command phases that arrived since the layer was made or cleared.
  int Commands() const;
  // How many command phases matched since the layer was made or cleared.
  int Matches(const BlockMatch& match) const;
  void Clear();

  std::uint16_t VendorWrite(std::uint8_t sub_code, std::span<const std::uint8_t> data) override;
  std::uint16_t VendorRead(std::uint8_t sub_code, std::span<std::uint8_t> data) override;
  void OnProgramChanged(Program now_running) override { inner_->OnProgramChanged(now_running); }
  bool FillLogPage(std::uint8_t log_id, std::span<std::uint8_t> page) const override {
    return inner_->FillLogPage(log_id, page);
  }

 private:
  struct Rewrite {
    BlockMatch match;
    ReplyRewrite rewrite;
  };
  std::shared_ptr<VendorFirmware> inner_;
  mutable std::mutex mutex_;
  std::vector<BlockMatch> failing_;
  std::vector<Rewrite> replies_;
  std::vector<Rewrite> outgoing_;
  std::vector<BlockMatch> dropped_;
  std::vector<Rewrite> statuses_;
  // Every distinct command block seen, with how often it came: a drive repeats the same blocks
  // run after run, so this stays the size of one run's distinct blocks however long it runs.
  std::map<CommandBlock, std::int64_t> seen_;
  std::int64_t commands_ = 0;
  std::optional<CommandBlock> current_;    // the command whose data phase may follow
  std::optional<CommandBlock> operation_;  // the last command other than a status read
  int stall_from_ = 0;                     // 0: no stall by count
  BlockMatch stall_match_;
  bool stalled_ = false;
  std::uint64_t stall_until_ms_ = 0;
};

}  // namespace simdrive
