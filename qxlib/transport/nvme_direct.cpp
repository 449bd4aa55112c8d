/*
 * Sends NVMe admin commands to a drive and fetches its identify data and log pages through the
 * host's storage queries. Vendor commands all go through VendorCommand, which finds the disk
 * number behind a device path, opens that physical drive and sends one request; the public
 * functions choose the kind and reduce the outcome to a bool. A write with sub code 0xFF carries
 * the command block, other writes carry the caller's data. No device stays open from one call to
 * the next.
 */
#include "qxlib/transport/nvme_direct.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/device.h"
#include "qxlib/base/trace.h"

namespace {

// Identify and log queries both use this size, so a buffer given to them must hold 4096 bytes.
constexpr std::size_t kQueryData = 4096;
// Keeps the dword and byte counts derived from the sector count small: 65535 sectors are 8388480
// dwords, well within 32 bits.
constexpr int kMaxSectors = 0xFFFF;

// An absent path, an empty one and a failed open all come back as null, so callers need one check.
std::unique_ptr<platform::Device> OpenOrTrace(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    DebugPrint("######### - INVALID_HANDLE_VALUE!\n");
    return nullptr;
  }
  int error = 0;
  auto device = platform::OpenDevice(path, &error);
  if (device == nullptr) DebugPrint("######### - INVALID_HANDLE_VALUE!\n");
  return device;
}

// On and Off carry no caller data; Out and In transfer whole sectors.
enum class Vendor { On, Off, Out, In };

// How a vendor command ended: not sent or not answered, answered with an error status, done.
enum class Outcome { Failed, Refused, Done };

// The return status the host's storage stack gives a protocol command (1 success, 2 error).
constexpr int kProtocolStatusSuccess = 1;
constexpr int kProtocolStatusError = 2;

// Failed covers what went wrong before the drive answered, Refused an answer with a nonzero
// status. DirectJumpCommand depends on that difference.
Outcome VendorCommand(Vendor kind, const char* device_path, const BYTE* command_block, BYTE block_length,
                      BYTE* data, int sectors, BYTE sub_code) {
  // The disk number of the device path names the physical drive the command goes to.
  std::string physical;
  {
    // The inner scope releases this device before the physical drive is opened; the path string is
    // all that is kept.
    auto device = OpenOrTrace(device_path);
    if (device == nullptr) return Outcome::Failed;
    const platform::DeviceNumberResult number = device->DeviceNumber();
    if (!number.ok) {
      DebugPrint("DeviceIoControl %s failed:%d\n", device_path, number.error);
      return Outcome::Failed;
    }
    DebugPrint("######### - diskNumber.DeviceNumber is %d\n", static_cast<int>(number.number));
    physical = platform::PhysicalDrivePath(number.number);
  }
  const bool mode = kind == Vendor::On || kind == Vendor::Off;
  // On and Off pass no data and zero sectors, so they are exempt. A write with sub code 0xFF may
  // lack data but needs a command block of at most 16 bytes, which fits even the smallest buffer
  // of 512.
  if (!mode && (sectors <= 0 || sectors > kMaxSectors || (data == nullptr && !(kind == Vendor::Out && sub_code == 0xFF)) ||
                (kind == Vendor::Out && sub_code == 0xFF && (command_block == nullptr || block_length > 16)))) {
    return Outcome::Failed;
  }
  int error = 0;
  auto drive = platform::OpenDevice(physical, &error);
  if (drive == nullptr) {
    DebugPrint("nvme-cmd CreateFile %s failed:%d\n", physical.c_str(), error);
    return Outcome::Failed;
  }
  const std::size_t length = mode ? 4096 : static_cast<std::size_t>(sectors) * 512;
  // The trailing parentheses zero the buffer. On and Off thus send 4096 zero bytes, and a short
  // command block is followed by zeros up to the end of the sector.
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[length]());
  if (buffer == nullptr) {
    DebugPrint("nvme-cmd malloc %s failed:%d\n", physical.c_str(), platform::kErrorNoMemory);
    return Outcome::Failed;
  }
  platform::NvmeRequest request;
  request.queue = platform::NvmeQueue::Admin;
  request.timeout_s = 10;
  request.command[0] = kind == Vendor::In ? 0xC2 : 0xC1;
  if (mode) {
    platform::SetCommandDword(request.command, 14, kind == Vendor::On ? 0x5C1D7B92u : 0x7E2A91C6u);
    platform::SetCommandDword(request.command, 15, 1);
  } else {
    // Dword 10 is the transfer length in dwords, 128 to a 512-byte sector: 8 sectors give 1024
    // dwords, or 4096 bytes. It must agree with the buffer length set above.
    platform::SetCommandDword(request.command, 10, static_cast<std::uint32_t>(sectors) * 128);
    // The sub code fills the low byte, so 0x05 gives 0x00123405.
    platform::SetCommandDword(request.command, 14, 0x00123400u | sub_code);
    platform::SetCommandDword(request.command, 15, static_cast<std::uint32_t>(sectors));
  }
  request.direction = kind == Vendor::In ? platform::DataDirection::FromDevice : platform::DataDirection::ToDevice;
  request.data = std::span<std::uint8_t>(buffer.get(), length);
  if (kind == Vendor::Out) {
    if (sub_code == 0xFF) {
      DebugPrint("######### - First write\n");
      std::memcpy(buffer.get(), command_block, block_length);
    } else {
      DebugPrint("######### - Second write\n");
      std::memcpy(buffer.get(), data, length);
    }
  }
  DebugPrint("opc:%x\n", request.command[0]);
  const platform::NvmeResult result = drive->Nvme(request);
  // The copy comes before the result is looked at, so a read that fails here still overwrites the
  // caller's data, with zeros where nothing arrived.
  if (kind == Vendor::In) std::memcpy(data, buffer.get(), length);
  if (!result.ok) {
    DebugPrint("nvme-cmd DeviceIoControl %s failed:%d\n", physical.c_str(), result.error);
    return Outcome::Failed;
  }
  // The host's return status, and the drive's completion status in the error-code field.
  DebugPrint("return status:%d\n", result.status == 0 ? kProtocolStatusSuccess : kProtocolStatusError);
  DebugPrint("return error code:%d\n", static_cast<int>(result.status));
  return result.status == 0 ? Outcome::Done : Outcome::Refused;
}

}  // namespace

// The caller's buffer is filled even when the query fails, so the return value has to be checked
// before its content is used. A null buffer is allowed.
bool Windows10NVMeIdentify(const char* physical_path, BYTE* buffer, int cns) {
  auto device = OpenOrTrace(physical_path);
  if (device == nullptr) return false;
  BYTE data[kQueryData] = {};
  platform::StorageQuery query;
  query.kind = platform::StorageQueryKind::Identify;
  query.request_value = static_cast<std::uint32_t>(cns);
  // CNS 0 asks for a namespace and so needs an identifier, here namespace 1; other values are sent
  // with 0.
  query.request_sub_value = cns == 0 ? 1 : 0;
  query.data = data;
  const platform::StorageQueryResult result = device->QueryStorage(query);
  if (buffer != nullptr) std::memcpy(buffer, data, kQueryData);
  if (!result.ok) {
    DebugPrint("Windows10NVMeIdentify() fail = 0x%x\r\n", static_cast<unsigned>(result.error));
    return false;
  }
  return true;
}

// Unlike Windows10NVMeIdentify, it leaves the caller's buffer untouched on failure.
bool Windows10NVMeGetLog(const char* physical_path, BYTE* buffer, BYTE log_id) {
  auto device = OpenOrTrace(physical_path);
  if (device == nullptr) return false;
  std::unique_ptr<BYTE[]> data(new (std::nothrow) BYTE[kQueryData]());
  if (data == nullptr) {
    DebugPrint("DeviceNVMeQueryProtocolDataTest: allocate buffer failed, exit.\n");
    return false;
  }
  platform::StorageQuery query;
  query.kind = platform::StorageQueryKind::LogPage;
  query.request_value = log_id;
  query.data = std::span<std::uint8_t>(data.get(), kQueryData);
  const platform::StorageQueryResult result = device->QueryStorage(query);
  if (!result.ok) {
    DebugPrint("Windows10NVMeGetLog() fail = 0x%x\r\n", static_cast<unsigned>(result.error));
    return false;
  }
  DebugPrint("ProtocolDataOffset: %d\n", 8);
  DebugPrint("ProtocolDataOffset: %d\n", static_cast<int>(result.data_offset));
  // The dump is cut to the length the query reported, at most 4096 bytes, while the caller gets
  // the full 4096 with zeros where nothing was written.
  DumpToRawFolder("Windows10NVMeGetLog.raw", data.get(), std::min<std::uint32_t>(result.data_length, kQueryData));
  if (buffer != nullptr) std::memcpy(buffer, data.get(), kQueryData);
  return true;
}

// Failure is -1, because 0 is a valid disk number.
int GetDiskNumber(const char* device_path) {
  auto device = OpenOrTrace(device_path);
  if (device == nullptr) return -1;
  const platform::DeviceNumberResult result = device->DeviceNumber();
  if (!result.ok) {
    DebugPrint("DeviceIoControl %s failed:%d\n", device_path, result.error);
    return -1;
  }
  DebugPrint("######### - diskNumber.DeviceNumber is %d\n", static_cast<int>(result.number));
  return static_cast<int>(result.number);
}

// A drive that answers with an error status counts as failure here, the same as one that could not
// be reached.
bool NVMeEnableVendorCmd(const char* device_path) {
  return VendorCommand(Vendor::On, device_path, nullptr, 0, nullptr, 0, 0) == Outcome::Done;
}

bool NVMeDisableVendorCmd(const char* device_path) {
  return VendorCommand(Vendor::Off, device_path, nullptr, 0, nullptr, 0, 0) == Outcome::Done;
}

// With sub code 0xFF the command block is sent and data may be null; with any other value data
// must hold sectors * 512 bytes and the command block is not used.
bool NVMeVendorCmdWrite(const char* device_path, const BYTE* command_block, BYTE block_length, BYTE* data, int sectors,
                        BYTE sub_code) {
  return VendorCommand(Vendor::Out, device_path, command_block, block_length, data, sectors, sub_code) ==
         Outcome::Done;
}

// The command block and its length do not enter a read request; data must have room for sectors *
// 512 bytes.
bool NVMeVendorCmdRead(const char* device_path, const BYTE* command_block, BYTE block_length, BYTE* data, int sectors,
                       BYTE sub_code) {
  return VendorCommand(Vendor::In, device_path, command_block, block_length, data, sectors, sub_code) == Outcome::Done;
}

namespace qx {

// Sends the command block in a single zero-filled sector. An error status still returns true: it
// is enough that the drive answered, so true does not mean that the command was accepted.
bool DirectJumpCommand(const char* device_path, const BYTE* command_block, BYTE block_length) {
  return VendorCommand(Vendor::Out, device_path, command_block, block_length, nullptr, 1, 0xFF) != Outcome::Failed;
}

}  // namespace qx
