/*
 * Carries SCSI command blocks to a device, addressed by path or by port, and recognises the bridge
 * chip behind a port. A per-port call looks up the path in AP_Instance and goes through the read
 * or write entry into Transfer, which opens the device, builds the request and folds the outcome
 * into 1 or 0. The layers above use other codes for failure (-1 and -2, then 2), so callers must
 * compare with 1 instead of testing for non-zero. The bridge recognition is built on the three
 * standard commands, which send nothing unless the port's record is already marked bridged.
 */
#include "qxlib/transport/scsi_pass_through.h"

#include <cstring>

#include "platform/device.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/trace.h"

namespace {

constexpr DWORD kTimeoutS = 10;

// Shared body of both directions. The early exits and a non-zero SCSI status leave
// *returned_length untouched, so a caller that reads it after a failure must set it first; a
// request that itself failed still stores the count it reported.
int Transfer(bool read, const char* device_path, const BYTE* cdb, BYTE cdb_length, BYTE* data,
             DWORD transfer_length, DWORD* returned_length, DWORD timeout_s) {
  const char* name = read ? "ReadSCSICommandWithTimeOutValue" : "WriteSCSICommandWithTimeOutValue";
  int error = platform::kErrorNone;
  std::unique_ptr<platform::Device> device;
  // A null path skips the open and falls into the same failure branch as a device that would not
  // open.
  if (device_path != nullptr) device = platform::OpenDevice(device_path, &error);
  if (device == nullptr) {
    DebugPrint("%s(INVALID_HANDLE_VALUE) = %s\r\n", name, device_path != nullptr ? device_path : "");
    return 0;
  }
  // Checked before the copy below, because cdb_length sets how many bytes are copied. A null data
  // pointer is accepted only together with a length of zero, as TEST UNIT READY may send.
  if (cdb == nullptr || cdb_length == 0 || cdb_length > 16 || (data == nullptr && transfer_length != 0)) {
    DebugPrint("LastError(%s)[1] = %d\r\n", name, platform::kErrorInvalid);
    return 0;
  }
  platform::ScsiRequest request;
  std::memcpy(request.cdb.data(), cdb, cdb_length);
  request.cdb_length = cdb_length;
  request.direction = read ? platform::DataDirection::FromDevice : platform::DataDirection::ToDevice;
  request.timeout_s = timeout_s;
  // A one-byte transfer goes as two bytes: bridges do not move odd single bytes.
  BYTE pair[2] = {0, 0};
  if (transfer_length == 1) {
    if (!read) pair[0] = data[0];
    request.data = std::span<std::uint8_t>(pair, 2);
  } else {
    // The span refers to the caller's memory without a copy, so data must hold transfer_length
    // bytes until the request returns.
    request.data = std::span<std::uint8_t>(data, transfer_length);
  }
  const platform::ScsiResult result = device->Scsi(request);
  // A status other than GOOD fails either way: a read answered with CHECK CONDITION brought no
  // data, whatever its buffer holds.
  if (result.ok && result.scsi_status != 0) {
    DebugPrint("SCSI Status Fail = %d\n", result.scsi_status);
    return 0;
  }
  // The caller's buffer has room for one byte only, so the second byte of the pair is dropped.
  // When nothing moved, the caller's byte keeps its old value.
  if (read && transfer_length == 1 && result.ok && result.bytes_moved > 0) data[0] = pair[0];
  // This is the count on the wire: a one-byte transfer that was padded can report 2.
  if (returned_length != nullptr) *returned_length = result.bytes_moved;
  // A failed request without an error code of its own becomes kErrorIo; otherwise its zero could
  // pass for success in the test below.
  const int last_error = result.ok ? platform::kErrorNone : (result.error != 0 ? result.error : platform::kErrorIo);
  if (last_error != platform::kErrorNone) {
    DebugPrint("LastError(%s)[1] = %d\r\n", name, last_error);
    return 0;
  }
  return 1;
}

// The range test comes first so that an out-of-range port never indexes AP_Instance.
bool Bridged(BYTE port) { return port < kPortCount && AP_Instance[port].bUsbBridge != 0; }

}  // namespace

int ReadSCSICommandWithTimeOutValue(const char* device_path, const BYTE* cdb, BYTE cdb_length, BYTE* data,
                                    DWORD transfer_length, DWORD* returned_length, DWORD timeout_s) {
  return Transfer(true, device_path, cdb, cdb_length, data, transfer_length, returned_length, timeout_s);
}

int WriteSCSICommandWithTimeOutValue(const char* device_path, const BYTE* cdb, BYTE cdb_length, const BYTE* data,
                                     DWORD transfer_length, DWORD* returned_length, DWORD timeout_s) {
  // The data is only read from; the request type carries one span for both directions.
  return Transfer(false, device_path, cdb, cdb_length, const_cast<BYTE*>(data), transfer_length, returned_length,
                  timeout_s);
}

int ScsiCdbPassThrough(BYTE port, BYTE direction, const BYTE* cdb, BYTE cdb_length, BYTE* data,
                       DWORD transfer_length) {
  // With no place for the count, a transfer that moved fewer bytes than asked still returns 1.
  // Callers that need the whole length use the Moved variant.
  return qx::ScsiCdbPassThroughMoved(port, direction, cdb, cdb_length, data, transfer_length, nullptr);
}

int qx::ScsiCdbPassThroughMoved(BYTE port, BYTE direction, const BYTE* cdb, BYTE cdb_length, BYTE* data,
                                DWORD transfer_length, DWORD* moved) {
  // Cleared before the first exit, so that a failed call reports 0 and not a stale count.
  if (moved != nullptr) *moved = 0;
  const char* path = port < kPortCount ? AP_Instance[port].pDevicePath : nullptr;
  if (path == nullptr || path[0] == '\0') {
    DebugPrint("ScsiCdbPassThrough 0 \r\n");
    return -1;
  }
  DWORD returned = 0;
  const int result = direction != 0
                         ? ReadSCSICommandWithTimeOutValue(path, cdb, cdb_length, data, transfer_length, &returned, kTimeoutS)
                         : WriteSCSICommandWithTimeOutValue(path, cdb, cdb_length, data, transfer_length, &returned, kTimeoutS);
  if (result == 0) {
    DebugPrint("ScsiCdbPassThrough -2 \r\n");
    return -2;
  }
  if (moved != nullptr) *moved = returned;
  return result;
}

int VC_STD_Inquiry(BYTE port, BYTE* buffer) {
  if (!Bridged(port)) return 1;
  // Byte 4 is the allocation length and must stay equal to the 40 bytes requested below. The
  // buffer must hold 40 bytes.
  BYTE cdb[12] = {0x12, 0, 0, 0, 40};
  return ScsiCdbPassThrough(port, 1, cdb, 12, buffer, 40) == 1 ? 1 : 2;
}

int VC_STD_ReadCapacity(BYTE port, BYTE* buffer, int sectors) {
  if (!Bridged(port)) return 1;
  // The upper limit keeps the product small: 65,535 * 512 is 33,553,920 bytes. The block itself
  // carries no length, so sectors only sizes the transfer.
  if (sectors <= 0 || sectors > 0xFFFF || buffer == nullptr) return 2;
  BYTE cdb[12] = {0x25};
  return ScsiCdbPassThrough(port, 1, cdb, 12, buffer, static_cast<DWORD>(sectors) * 512) == 1 ? 1 : 2;
}

int VC_STD_TestUnitReady(BYTE port, BYTE* buffer) {
  if (!Bridged(port)) return 1;
  BYTE cdb[12] = {0x00};
  // Nothing is moved, so the buffer is neither read nor written.
  return ScsiCdbPassThrough(port, 0, cdb, 12, buffer, 0) == 1 ? 1 : 2;
}

namespace {

// TEST UNIT READY, then READ CAPACITY of one sector: the bridge answers when a block length of
// at least 256 bytes comes back (byte 6 non-zero).
bool BridgeReady(BYTE port) {
  BYTE unused[2] = {0, 0};
  if (VC_STD_TestUnitReady(port, unused) != 1) {
    DebugPrint("######### - [%d]VC_STD_TestUnitReady fail!\n", port);
    return false;
  }
  BYTE capacity[512] = {};
  if (VC_STD_ReadCapacity(port, capacity, 1) != 1) {
    DebugPrint("######### - [%d]VC_STD_ReadCapacity fail!\n", port);
    return false;
  }
  // READ CAPACITY (10) returns the block length big-endian in bytes 4 to 7: 512 is 00 00 02 00, so
  // byte 6 is 2.
  return capacity[6] != 0;
}

}  // namespace

int GetBridgeTransferSize(BYTE port) {
  int answer = kBridgeNone;
  BYTE inquiry[40] = {};  // zeroed: a short answer leaves no stale text to parse
  if (VC_STD_Inquiry(port, inquiry) != 1) {
    DebugPrint("######### - [%d]VC_STD_Inquiry fail!\n", port);
  } else {
    // Eight vendor characters and a terminator; the inquiry text has no terminator of its own. It
    // is lowered so that the comparison does not depend on case.
    char vendor[9] = {};
    std::memcpy(vendor, inquiry + 8, 8);
    StrLower(vendor);
    char chip[5] = {};
    if (ContainsString(vendor, "asmedia") == 1) {
      DebugPrint("######### - Bridge type of port %d is Asmedia\n", port);
      std::memcpy(chip, inquiry + 19, 4);
      DebugPrint("######### - [%d]chipString is %s\n", port, chip);
      if (std::strcmp(chip, "2362") == 0 && BridgeReady(port)) answer = kBridgeAsmedia;
    } else {
      DebugPrint("######### - Bridge type of port %d is JMicron\n", port);
      // Offsets 36 to 39 are the last four of the 40 bytes, so a shorter INQUIRY would lose this
      // chip number.
      std::memcpy(chip, inquiry + 36, 4);
      DebugPrint("######### - [%d]chipString is %s\n", port, chip);
      if ((std::strcmp(chip, "0583") == 0 || std::strcmp(chip, "0562") == 0) && BridgeReady(port)) {
        answer = kBridgeJMicron;
      }
    }
  }
  // Applied last, so it overrides every result above, a failed inquiry included; the probe
  // commands are still sent.
  if (AP_OtSet.EnNoCheckBridge != 0) answer = kBridgeJMicron;
  return answer;
}
