// The vendor exchange: vendor mode on and off, and one vendor command as a command phase (the
// block in one zero-padded sector, sub-code 0xFF) and an optional data phase (sub-code = the
// block's opcode), over the direct NVMe path or the port's USB bridge.
#pragma once

#include "qxlib/transport/vendor_block.h"

// Vendor mode on / off: 1 done, 2 failed, 3 the port has neither transport (nothing sent).
int VC_EnableVendorCmd(BYTE port);
int VC_DisableVendorCmd(BYTE port);

// One exchange. direction non-zero: the data phase reads from the drive. sectors 0: command
// phase only. True when every phase went through. A port with neither transport, a negative
// sector count or a missing data buffer fails before anything is sent.
bool VC_VendorCmd(BYTE port, const BYTE* block, int block_length, BYTE* data, int sectors, BYTE direction);

namespace qx {

// A vendor command that makes the drive jump to another program (command phase only). The drive
// leaves the bus as it jumps, so the transport's completion may answer with an error that means
// nothing here: true once the command reached the drive.
bool SendJumpCommand(BYTE port, const BYTE* block, int block_length);

}  // namespace qx
