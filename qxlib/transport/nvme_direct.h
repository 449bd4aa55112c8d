// A drive attached directly to the host's PCIe bus, reached through the host's NVMe driver:
// Identify and Get Log Page through the storage stack's query, the disk number of a device
// path, and the four admin commands of the vendor protocol. Every operation opens what it needs
// and closes it before it returns.
#pragma once

#include <cstdint>

#include "qxlib/base/instance.h"

// Identify into a 4,096-byte buffer: CNS 1 the controller, CNS 0 namespace 1. The buffer
// receives the answer whatever the outcome. true on success.
bool Windows10NVMeIdentify(const char* physical_path, BYTE* buffer, int cns);
// Get Log Page of 4,096 bytes. The buffer is left as it was on failure. true on success.
bool Windows10NVMeGetLog(const char* physical_path, BYTE* buffer, BYTE log_id);
// The disk number of a device path, or -1.
int GetDiskNumber(const char* device_path);
// Vendor mode on and off (admin 0xC1 with the switch word in dword 14, dword 15 = 1, 4,096
// zero bytes to the drive). true on success.
bool NVMeEnableVendorCmd(const char* device_path);
bool NVMeDisableVendorCmd(const char* device_path);
// Vendor data out (admin 0xC1) and in (0xC2), dword 14 = 0x00123400 | sub_code. With sub-code
// 0xFF the data out is one sector holding the block_length bytes of command_block followed by
// zeros. The read's buffer receives the transfer whatever the outcome; its block arguments are
// not used. Success needs the host's answer and a successful NVMe completion; the host's return
// status and the NVMe status are traced.
bool NVMeVendorCmdWrite(const char* device_path, const BYTE* command_block, BYTE block_length, BYTE* data, int sectors,
                        BYTE sub_code);
bool NVMeVendorCmdRead(const char* device_path, const BYTE* command_block, BYTE block_length, BYTE* data, int sectors,
                       BYTE sub_code);

namespace qx {

// The command phase of a mode jump (vendor data out, sub-code 0xFF): the drive leaves the bus as
// it jumps, so an error status of the completion is expected. true when the command was sent and
// answered, whatever its status.
bool DirectJumpCommand(const char* device_path, const BYTE* command_block, BYTE block_length);

}  // namespace qx
