/*
 * Sends one page read or write to a single die, or an interleaved write, and then asks the
 * firmware how it went. Each call folds the bank number, issues its command and fetches the status
 * reply only if the command itself was accepted. No buffer size is passed in, so the caller must
 * provide room for sectors x 512 bytes.
 */
#include "qxlib/proc/loader_page_io.h"

#include <cstring>

#include "qxlib/transport/trace.h"
#include "qxlib/transport/vendor_commands.h"

namespace qx {
namespace {

// With MaxPhyBank 4, bank 5 becomes 1 | 1 << 4 = 0x11; a MaxPhyBank of 0 leaves the number alone
// and avoids dividing by zero.
BYTE FoldBank(BYTE bank) {
  const BYTE banks = AP_INIState.MaxPhyBank;
  if (banks == 0 || bank < banks) return bank;
  return static_cast<BYTE>((bank % banks) | ((bank / banks) << 4));
}

// Reads the status reply; on a failed status its first two bytes go to the start of buffer.
bool StatusPassed(BYTE port, BYTE* buffer) {
  BYTE status = 0;
  BYTE reply[512] = {};
  // Clearing the reply turns a failed status command into a failed status, because byte 1 is then
  // not 1.
  if (VC_GDP_CmdGetReturn(port, &status, reply) != 1) std::memset(reply, 0, sizeof reply);
  if (reply[1] == 1) return true;
  DebugPrint("######### - [%d]Page status fail! - (%d)\n", port, reply[1]);
  // This overwrites page data even after a write, so refill the buffer before trying again.
  if (buffer != nullptr) std::memcpy(buffer, reply, 2);
  return false;
}

}  // namespace

int LdrReadPage(BYTE port, BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode1, BYTE mode2, BYTE mode3,
                BYTE* buffer, int sectors) {
  if (VC_GDP_CmdPageRead(port, channel, FoldBank(bank), block, page, mode1, mode2, mode3, buffer, sectors) != 1) {
    return 0;
  }
  return StatusPassed(port, buffer) ? 1 : 0;
}

int LdrWritePage(BYTE port, BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode1, BYTE mode2, BYTE mode3,
                 BYTE* buffer, int sectors, BYTE option) {
  if (VC_GDP_CmdPageWrite(port, channel, FoldBank(bank), block, page, mode1, mode2, mode3, buffer, sectors, option) !=
      1) {
    return 0;
  }
  return StatusPassed(port, buffer) ? 1 : 0;
}

bool LdrWritePageInterleave(BYTE port, BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode1, BYTE mode2,
                            BYTE mode3, BYTE* buffer, int sectors) {
  if (VC_GDP_CmdPageWriteInterleave(port, channel, FoldBank(bank), block, page, mode1, mode2, mode3, buffer,
                                    sectors) != 1) {
    return false;
  }
  return StatusPassed(port, buffer);
}

}  // namespace qx
