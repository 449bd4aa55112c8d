// SCSI command blocks to a drive behind a USB bridge: the two raw transfers, the per-port entry
// every bridged command goes through, the three standard commands sent to the bridge itself,
// and the recognition of the bridge chip.
#pragma once

#include <cstdint>

#include "qxlib/base/instance.h"

// Bridge answers of GetBridgeTransferSize; bits 12-15 are the bridge type (1 JMicron, 2 ASMedia).
inline constexpr int kBridgeNone = 0;
inline constexpr int kBridgeJMicron = 4096;
inline constexpr int kBridgeAsmedia = 8192;

// One command block with data from the device. A transfer length of 1 moves 2 bytes on the wire
// and delivers the first. *returned_length receives the bytes moved. Returns 1 on success, 0 on
// failure (traced): a request that does not come back or a non-zero SCSI status (CHECK
// CONDITION: the data did not come) fails.
int ReadSCSICommandWithTimeOutValue(const char* device_path, const BYTE* cdb, BYTE cdb_length, BYTE* data,
                                    DWORD transfer_length, DWORD* returned_length, DWORD timeout_s);
// The same with data to the device; a non-zero SCSI status also fails. A transfer length of 1
// sends the byte followed by a zero byte.
int WriteSCSICommandWithTimeOutValue(const char* device_path, const BYTE* cdb, BYTE cdb_length, const BYTE* data,
                                     DWORD transfer_length, DWORD* returned_length, DWORD timeout_s);

// The entry of every bridged command: direction non-zero = data from the device, 10-second
// time-out. Returns 1 on success, -1 when the port has no device path, -2 when the transfer
// failed.
int ScsiCdbPassThrough(BYTE port, BYTE direction, const BYTE* cdb, BYTE cdb_length, BYTE* data,
                       DWORD transfer_length);

namespace qx {

// ScsiCdbPassThrough that also hands back the bytes moved (0 when it failed).
int ScsiCdbPassThroughMoved(BYTE port, BYTE direction, const BYTE* cdb, BYTE cdb_length, BYTE* data,
                            DWORD transfer_length, DWORD* moved);

}  // namespace qx

// INQUIRY of 40 bytes, READ CAPACITY (10) of the given sectors, TEST UNIT READY. Each returns
// 1 on success (and without sending when the port is not bridged), 2 on failure.
int VC_STD_Inquiry(BYTE port, BYTE* buffer);
int VC_STD_ReadCapacity(BYTE port, BYTE* buffer, int sectors);
int VC_STD_TestUnitReady(BYTE port, BYTE* buffer);

// Recognises the bridge of a port whose record is already marked bridged: 8192 ASMedia "2362",
// 4096 JMicron "0583" / "0562", else 0; always 4096 with EnNoCheckBridge on.
int GetBridgeTransferSize(BYTE port);
