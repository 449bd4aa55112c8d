/*
 * Carries vendor mode switches and vendor commands for a port over one of two transports, picked
 * from the port's instance record. bWinNVMe is tested before bUsbBridge, so a port with both flags
 * set takes the direct path. The direct calls go by the record's device path, the bridge calls by
 * the port number. VC_VendorCmd and qx::SendJumpCommand check and pad the block before they send
 * anything, and a failed phase ends the exchange at once.
 */
#include "qxlib/transport/vendor_exchange.h"

#include <cstring>

#include "platform/device.h"

#include "qxlib/base/instance.h"
#include "qxlib/transport/nvme_direct.h"
#include "qxlib/base/trace.h"
#include "qxlib/transport/usb_bridge.h"

namespace {

constexpr BYTE kCommandPhase = 0xFF;

// Ports beyond the instance table have no record and so no transport.
const InstanceRecord& RecordOf(BYTE port) {
  // Static, so the returned reference outlives this call; the callers keep it for their whole run.
  static const InstanceRecord kNone{};
  return port < kPortCount ? AP_Instance[port] : kNone;
}

}  // namespace

int VC_EnableVendorCmd(BYTE port) {
  const InstanceRecord& record = RecordOf(port);
  if (record.bWinNVMe != 0) {
    if (NVMeEnableVendorCmd(record.pDevicePath)) return 1;
    DebugPrint("######### - VC_EnableVendorCmd NVMe fail!\n");
    return 2;
  }
  if (record.bUsbBridge != 0) {
    // The bridge answers with a code, not a bool: 2 is failure, and any other value is reported as
    // 1.
    if (VC_Bridge_EnableVendorCmd(port) != 2) return 1;
    DebugPrint("######### - VC_EnableVendorCmd USB fail!\n");
    return 2;
  }
  return 3;
}

int VC_DisableVendorCmd(BYTE port) {
  const InstanceRecord& record = RecordOf(port);
  if (record.bWinNVMe != 0) {
    if (NVMeDisableVendorCmd(record.pDevicePath)) return 1;
    DebugPrint("######### - VC_DisableVendorCmd fail!\n");
    return 2;
  }
  if (record.bUsbBridge != 0) {
    if (VC_Bridge_DisableVendorCmd(port) != 2) return 1;
    DebugPrint("######### - VC_DisableVendorCmd fail!\n");
    return 2;
  }
  return 3;
}

bool VC_VendorCmd(BYTE port, const BYTE* block, int block_length, BYTE* data, int sectors, BYTE direction) {
  const InstanceRecord& record = RecordOf(port);
  if (record.bWinNVMe == 0 && record.bUsbBridge == 0) return false;
  // The two accepted lengths also bound the copy below, which must not exceed the 16 bytes of
  // padded.
  if (block == nullptr || (block_length != 12 && block_length != 16)) return false;
  if (sectors < 0 || (sectors > 0 && data == nullptr)) return false;

  // The block travels zero-padded to its full 16 bytes, so a 12-byte block never drags
  // whatever follows it in the caller's memory onto the wire.
  BYTE padded[VendorCmdBlock::kMaxLength] = {};
  std::memcpy(padded, block, static_cast<std::size_t>(block_length));
  const BYTE length = static_cast<BYTE>(block_length);
  const BYTE sub_code = padded[2];
  // The command phase and the data phase on one open device.
  platform::DeviceSequence sequence;

  if (record.bWinNVMe != 0) {
    const char* path = record.pDevicePath;
    // No data buffer goes with the sector count of 1: the sector of this phase carries the block
    // itself.
    if (!NVMeVendorCmdWrite(path, padded, length, nullptr, 1, kCommandPhase)) {
      DebugPrint("######### - NVMeVendorCmdWrite - first vendor write fail!\n");
      return false;
    }
    // Without sectors the command phase is the whole exchange, so direction is ignored and data
    // may be null.
    if (sectors == 0) return true;
    if (direction != 0) {
      if (!NVMeVendorCmdRead(path, padded, length, data, sectors, sub_code)) {
        DebugPrint("######### - NVMeVendorCmdRead - second vendor read fail!\n");
        return false;
      }
    } else if (!NVMeVendorCmdWrite(path, padded, length, data, sectors, sub_code)) {
      DebugPrint("######### - NVMeVendorCmdWrite - second vendor write fail!\n");
      return false;
    }
    return true;
  }

  // The bridge calls take data before the block, the reverse of the direct calls, and the bridge
  // read below takes no block length; arguments cannot be copied from one branch to the other.
  if (!VC_Bridge_VendorCmdWrite(port, nullptr, padded, length, 1, kCommandPhase)) {
    DebugPrint("######### - VC_Bridge_VendorCmdWrite - first vendor write fail!\n");
    return false;
  }
  if (sectors == 0) return true;
  if (direction != 0) {
    if (!VC_Bridge_VendorCmdRead(port, data, padded, sectors, sub_code)) {
      DebugPrint("######### - VC_Bridge_VendorCmdRead - second vendor read fail!\n");
      return false;
    }
  } else if (!VC_Bridge_VendorCmdWrite(port, data, padded, length, sectors, sub_code)) {
    DebugPrint("######### - VC_Bridge_VendorCmdWrite - second vendor write fail!\n");
    return false;
  }
  return true;
}

// One phase only, so no DeviceSequence is held here. The failure lines are worded like those of
// VC_VendorCmd's command phase, so the log alone does not tell the two apart.
bool qx::SendJumpCommand(BYTE port, const BYTE* block, int block_length) {
  const InstanceRecord& record = RecordOf(port);
  if (record.bWinNVMe == 0 && record.bUsbBridge == 0) return false;
  if (block == nullptr || (block_length != 12 && block_length != 16)) return false;
  BYTE padded[VendorCmdBlock::kMaxLength] = {};
  std::memcpy(padded, block, static_cast<std::size_t>(block_length));
  const BYTE length = static_cast<BYTE>(block_length);
  if (record.bWinNVMe != 0) {
    if (DirectJumpCommand(record.pDevicePath, padded, length)) return true;
    DebugPrint("######### - NVMeVendorCmdWrite - first vendor write fail!\n");
    return false;
  }
  if (BridgeJumpCommand(port, padded, length)) return true;
  DebugPrint("######### - VC_Bridge_VendorCmdWrite - first vendor write fail!\n");
  return false;
}
