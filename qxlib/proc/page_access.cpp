/*
 * Runs page reads, page writes and block erases through the diagnostic firmware and reports
 * whether each one passed. A page call folds the bank, checks that the transfer fits the caller's
 * buffer, sends the command and then reads the status reply. For plain reads and writes, a channel
 * equal to MaxPhyChannel is spread over all channels, one command and one status per channel. The
 * settings in AP_INIState and the port's flash record steer this, so they must be loaded before
 * the first call.
 */
#include "qxlib/proc/page_access.h"

#include <cstring>

#include "qxlib/config/sys_param.h"
#include "qxlib/base/trace.h"
#include "qxlib/transport/vendor_commands.h"

namespace {

constexpr std::size_t kSector = 512;

enum class Op { Read, Write, Erase };

const char* OpName(Op op) {
  switch (op) {
    case Op::Read:
      return "Read";
    case Op::Write:
      return "Write";
    case Op::Erase:
      // Erase leaves the switch to share the final return, which gives the function a value on
      // every path.
      break;
  }
  return "Erase";
}

// Reads the firmware's status after a page command and traces its outcome. On failure the first
// two reply bytes go to out (when there is room for them).
bool StatusPassed(BYTE port, Op op, BYTE channel, BYTE bank, WORD block, WORD page, BYTE* out, std::size_t out_bytes) {
  BYTE reply[kSector] = {};
  // A reply that could not be fetched is cleared, so it counts as a failed status with code 0 in
  // the trace.
  if (VC_GDP_CmdGetReturn(port, nullptr, reply) != 1) std::memset(reply, 0, sizeof reply);
  if (reply[1] == 1) {
    if (op == Op::Erase) {
      DebugPrint("######### - [%d]Erase C:%d B:%d Block:%d Success!\n", port, channel, bank, block);
    } else {
      DebugPrint("######### - [%d]%s C:%d B:%d Block:%d Page:%d Success!\n", port, OpName(op), channel, bank, block,
                 page);
    }
    return true;
  }
  if (op == Op::Erase) {
    DebugPrint("######### - [%d]Erase C:%d B:%d Block:%d Status Fail! - (%d)\n", port, channel, bank, block, reply[1]);
  } else {
    DebugPrint("######### - [%d]%s C:%d B:%d Block:%d Page:%d Status Fail! - (%d)\n", port, OpName(op), channel, bank,
               block, page, reply[1]);
  }
  // The size test lets callers pass a null or tiny buffer and simply go without the two status
  // bytes.
  if (out != nullptr && out_bytes >= 2) std::memcpy(out, reply, 2);
  return false;
}

// The test for a nonzero MaxPhyChannel keeps channel 0 an ordinary channel when the setting is
// empty. With 4 channels, 0-3 address one channel and 4 means all of them.
bool AllChannels(BYTE channel) {
  return AP_INIState.EnUnbalance == 0 && AP_INIState.MaxPhyChannel != 0 && channel == AP_INIState.MaxPhyChannel;
}

std::size_t PageBytes(BYTE port) { return static_cast<std::size_t>(qx::DriveFlashSet(port).bPageSector) * kSector; }

// The transfer of one command fits the buffer; in all-channel mode every channel's slice does.
bool TransferFits(BYTE port, BYTE channel, const BYTE* buffer, int sectors, std::size_t buffer_bytes,
                  const char* name) {
  bool fits = buffer != nullptr && sectors > 0;
  if (fits) {
    // Holds the end of the last byte touched. For 4 channels, 16,384-byte pages and 8 sectors it
    // is 4,096 + 3 x 16,384 = 53,248, because slices are a full page apart even when less is
    // transferred.
    std::size_t last_end = static_cast<std::size_t>(sectors) * kSector;
    if (AllChannels(channel)) {
      const std::size_t page_bytes = PageBytes(port);
      // A transfer longer than a page would run into the next channel's slice, so it is refused
      // even if the whole buffer is large enough.
      fits = last_end <= page_bytes;
      last_end += (AP_INIState.MaxPhyChannel - 1u) * page_bytes;
    }
    fits = fits && last_end <= buffer_bytes;
  }
  if (!fits) {
    DebugPrint("######### - [%d]%s - %d sectors on channel %d do not fit a buffer of %zu bytes\n", port, name, sectors,
               channel, buffer_bytes);
  }
  return fits;
}

}  // namespace

namespace qx {

// The low four bits take the bank and the high four the further die: with MaxPhyBank 4, bank 6
// gives 2 | 1 << 4 = 0x12. Banks below MaxPhyBank pass unchanged.
BYTE FoldBank(BYTE bank) {
  const BYTE banks = AP_INIState.MaxPhyBank;
  if (banks == 0 || bank < banks) return bank;
  return static_cast<BYTE>((bank % banks) | ((bank / banks) << 4));
}

}  // namespace qx

int VP_ReadPage(BYTE port, BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode1, BYTE mode2, BYTE mode3,
                BYTE* buffer, int sectors, std::size_t buffer_bytes) {
  DebugPrint("######### - VP_ReadPage - AP_INIState.MaxPhyBank is %d\n", AP_INIState.MaxPhyBank);
  const BYTE sent_bank = qx::FoldBank(bank);
  if (sent_bank != bank) DebugPrint("######### - VP_ReadPage - ucBank is %d\n", sent_bank);
  if (!TransferFits(port, channel, buffer, sectors, buffer_bytes, "VP_ReadPage")) return 0;
  if (AllChannels(channel)) {
    const std::size_t page_bytes = PageBytes(port);
    // In this mode channel equals the channel count and serves as the loop bound. The first
    // failing channel ends the call, leaving later slices untouched.
    for (BYTE c = 0; c < channel; ++c) {
      BYTE* slice = buffer + c * page_bytes;
      if (VC_GDP_CmdPageRead(port, c, sent_bank, block, page, mode1, mode2, mode3, slice, sectors) != 1) return 0;
      // The status bytes go to the start of the whole buffer, not to the slice, so a failure on
      // channel 2 overwrites the first two bytes read from channel 0.
      if (!StatusPassed(port, Op::Read, c, sent_bank, block, page, buffer, buffer_bytes)) return 0;
    }
    return 1;
  }
  if (VC_GDP_CmdPageRead(port, channel, sent_bank, block, page, mode1, mode2, mode3, buffer, sectors) != 1) return 0;
  return StatusPassed(port, Op::Read, channel, sent_bank, block, page, buffer, buffer_bytes) ? 1 : 0;
}

int VP_WritePage(BYTE port, BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode1, BYTE mode2, BYTE mode3,
                 BYTE* buffer, int sectors, BYTE option, std::size_t buffer_bytes) {
  const BYTE sent_bank = qx::FoldBank(bank);
  if (!TransferFits(port, channel, buffer, sectors, buffer_bytes, "VP_WritePage")) return 0;
  if (AllChannels(channel)) {
    const std::size_t page_bytes = PageBytes(port);
    for (BYTE c = 0; c < channel; ++c) {
      const BYTE* slice = buffer + c * page_bytes;
      if (VC_GDP_CmdPageWrite(port, c, sent_bank, block, page, mode1, mode2, mode3, slice, sectors, option) != 1) {
        return 0;
      }
      // Channels before the failing one are already written at this point, and the first two bytes
      // of the caller's data are replaced by the status; rebuild the buffer before using it again.
      if (!StatusPassed(port, Op::Write, c, sent_bank, block, page, buffer, buffer_bytes)) return 0;
    }
    return 1;
  }
  if (VC_GDP_CmdPageWrite(port, channel, sent_bank, block, page, mode1, mode2, mode3, buffer, sectors, option) != 1) {
    return 0;
  }
  return StatusPassed(port, Op::Write, channel, sent_bank, block, page, buffer, buffer_bytes) ? 1 : 0;
}

bool VP_WritePageInterleave(BYTE port, BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode1, BYTE mode2,
                            BYTE mode3, BYTE* buffer, int sectors, std::size_t buffer_bytes) {
  const BYTE sent_bank = qx::FoldBank(bank);
  // Only one page of data is needed here, because the firmware spreads it over the dies, so the
  // per-channel check does not apply.
  if (buffer == nullptr || sectors <= 0 || static_cast<std::size_t>(sectors) * kSector > buffer_bytes) {
    DebugPrint("######### - [%d]VP_WritePageInterleave - %d sectors do not fit a buffer of %zu bytes\n", port,
               sectors, buffer_bytes);
    return false;
  }
  if (VC_GDP_CmdPageWriteInterleave(port, channel, sent_bank, block, page, mode1, mode2, mode3, buffer, sectors) !=
      1) {
    return false;
  }
  return StatusPassed(port, Op::Write, channel, sent_bank, block, page, buffer, buffer_bytes);
}

bool VP_EraseBlock(BYTE port, BYTE channel, BYTE bank, WORD block, BYTE option1, BYTE option2, BYTE* status,
                   std::size_t status_bytes) {
  // 0xFF must reach the firmware unchanged as the mark for every die. Folded with MaxPhyBank 4 it
  // would become 0xF3.
  const BYTE sent_bank = bank == 0xFF ? bank : qx::FoldBank(bank);
  if (VC_GDP_CmdBlockErase(port, channel, sent_bank, block, option1, option2) != 1) return false;
  // The page argument is a filler, since the erase traces do not print it. When the command itself
  // fails, this line is not reached and status keeps its old content.
  return StatusPassed(port, Op::Erase, channel, sent_bank, block, 0, status, status_bytes);
}
