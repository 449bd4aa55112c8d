// NVMe commands tunnelled through the JMicron and ASMedia USB bridges in vendor-specific SCSI
// command blocks. The bridge type of the port's instance record (1 JMicron, 2 ASMedia) picks
// the tunnel; every block goes out through ScsiCdbPassThrough with a 10-second time-out.
// Counts on the wire are the caller's numbers (not the standard's count minus one).
#pragma once

#include <cstdint>

#include "qxlib/base/instance.h"

// One JMicron command block each: the 512-byte payload sector (CDB A1 80 / A1 00), data to the
// drive (A1 83 / A1 03), data from the drive (A1 82 / A1 02). true on success.
bool VC_Bridge_JM_SetPayloadCmd(BYTE port, BYTE* payload, int sectors, bool admin);
bool VC_Bridge_JM_DataOutCmd(BYTE port, BYTE* data, int sectors, bool admin);
bool VC_Bridge_JM_DataInCmd(BYTE port, BYTE* buffer, int sectors, bool admin);
// One ASMedia command block each: EA (data to the drive) or EB (data from it, or no data), with
// the phase (0x80 command, 0x81 data) and the command's NVMe direction (0 none, 1 from the
// drive, 2 to the drive). true on success.
bool VC_Bridge_ASM_DataOutCmd(BYTE port, BYTE* data, DWORD byte_count, bool admin, BYTE phase, BYTE nvme_direction);
bool VC_Bridge_ASM_DataInCmd(BYTE port, BYTE* buffer, DWORD byte_count, bool admin, BYTE phase, BYTE nvme_direction);

// Vendor mode on and off: 1 done (also for a port with neither bridge type), 2 failed.
int VC_Bridge_EnableVendorCmd(BYTE port);
int VC_Bridge_DisableVendorCmd(BYTE port);
// Vendor data out (admin 0xC1) and in (0xC2) with dword 14 = 0x00123400 | sub_code. With
// sub-code 0xFF the data out is one sector holding the block_length bytes of command_block
// followed by zeros; otherwise sectors x 512 bytes of data. false on failure, a port without a
// supported bridge type, or a sector count the tunnel cannot carry.
bool VC_Bridge_VendorCmdWrite(BYTE port, BYTE* data, const BYTE* command_block, BYTE block_length, int sectors,
                              BYTE sub_code);
bool VC_Bridge_VendorCmdRead(BYTE port, BYTE* buffer, const BYTE* command_block, int sectors, BYTE sub_code);

namespace qx {

// The command phase of a mode jump (as VC_Bridge_VendorCmdWrite with sub-code 0xFF). The drive
// leaves the bus as it takes the block, so the bridge answers that transfer with an error: true
// unless the command itself (the JMicron payload, the ASMedia entry) did not go through.
bool BridgeJumpCommand(BYTE port, const BYTE* command_block, BYTE block_length);

}  // namespace qx

// Standard commands: 1 success, 2 failure (also for a port without a supported bridge type and
// for counts the tunnel cannot carry; nothing is sent then).
int VC_Bridge_GetLogPageCmd(BYTE port, BYTE* buffer, BYTE log_id, int dword_count);
int VC_Bridge_IdentifyCmd(BYTE port, BYTE* buffer, int cns);
int VC_Bridge_FlushCmd(BYTE port);
int VC_Bridge_WriteCmd(BYTE port, BYTE* data, DWORD lba_low, DWORD lba_high, int count);
int VC_Bridge_ReadCmd(BYTE port, BYTE* buffer, DWORD lba_low, DWORD lba_high, int count);
int VC_Bridge_DataSet_ManageMent(BYTE port, BYTE* range_list, DWORD attribute, int range_count);
int VC_Bridge_SanitizeCmd(BYTE port, BYTE action);
