#include "utility/core/drive_list.h"

#include "platform/device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "platform/clock.h"
#include "platform/usb_topology.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"
#include "qxlib/proc/mode_control.h"
#include "qxlib/proc/sys_reads.h"
#include "qxlib/transport/nvme_direct.h"
#include "qxlib/transport/scsi_pass_through.h"

namespace ellisk {

int g_DeviceCount = 0;
BYTE g_bInstance = 0;
int g_SaveMode = 0;
DeviceListInfo g_DeviceListInfo[kMaxDrives];

namespace {

bool CopyBounded(char (&to)[kMaxPathChars + 1], const std::string& from) {
  if (from.size() > kMaxPathChars) return false;
  std::memcpy(to, from.data(), from.size());
  to[from.size()] = '\0';
  return true;
}

bool IsMode(BYTE mode) { return mode == kModeSystem || mode == kModeSorting || mode == kModeGDP; }

DWORD DiskNumberOf(const char* path) { return static_cast<DWORD>(GetDiskNumber(path)); }

// Reads Identify Controller and adds the drive's row; true when it was listed.
bool ListDrive(int k, int attempts, std::vector<DeviceListRow>& rows) {
  std::array<BYTE, kIdentifyBytes> identify{};
  bool read = false;
  for (int attempt = 0; attempt < attempts && !read; ++attempt) {
    identify.fill(0);
    read = VP_Identify(static_cast<BYTE>(k), identify, 1);
  }
  if (!read) return false;
  DeviceListRow row;
  row.disk_number = std::to_string(AP_Instance[k].dwDiskNumber);
  row.model = TrimmedText(IdentifyText(identify.data() + 24, 40));
  row.serial = TrimmedText(IdentifyText(identify.data() + 4, 20));
  row.firmware = IdentifyText(identify.data() + 64, 8);
  rows.push_back(row);
  std::memcpy(g_DeviceListInfo[k].sSerialNum, identify.data() + 4, sizeof g_DeviceListInfo[k].sSerialNum);
  g_DeviceCount = k + 1;
  return true;
}

// Identify Namespace into the row's Capacity cell; true when it was read.
bool FillCapacity(int k, DeviceListRow& row) {
  std::array<BYTE, kIdentifyBytes> identify{};
  if (!VP_Identify(static_cast<BYTE>(k), identify, 0)) return false;
  DebugPrint("######### - pNVMeIdentify->NSZE is %d\n",
             static_cast<int>(identify[0] | identify[1] << 8 | identify[2] << 16 | std::uint32_t{identify[3]} << 24));
  row.capacity = CapacityCell(identify.data());
  return true;
}

void SetRoute(InstanceRecord& instance, char* path, bool bridged) {
  instance.pDevicePath = path;
  instance.bUsbBridge = bridged ? 1 : 0;
  instance.bWinNVMe = bridged ? 0 : 1;
}

// A "scsi" path: the direct attempt, then the bridged one.
void TryScsiPath(int k, char* path, std::vector<DeviceListRow>& rows, std::uint32_t wait_ms) {
  InstanceRecord& instance = AP_Instance[k];
  DeviceListInfo& info = g_DeviceListInfo[k];
  instance.pDevicePath = path;
  DebugPrint("DEVICE_UNKNOWN\n");

  info.dwInterfaceType = kInterfaceNvme;
  SetRoute(instance, path, false);
  if (VP_EnableVendorCmd(static_cast<BYTE>(k), 1)) {
    instance.dwDiskNumber = DiskNumberOf(path);
    if (IsMode(VP_GetCurrentMode(static_cast<BYTE>(k))) && ListDrive(k, 2, rows)) {
      DelayMs(wait_ms);  // runs the window's message pump, when the caller installed one
      FillCapacity(k, rows.back());
      rows.back().interface_text = " NVMe ";
      return;
    }
  }

  // The bridge is recognised before the first vendor command: the tunnel of the bridge type
  // carries that command, and a slot fresh from the direct attempt has none.
  info.dwInterfaceType = kInterfaceUsb;
  SetRoute(instance, path, true);
  instance.ucBridgeType = static_cast<BYTE>((GetBridgeTransferSize(static_cast<BYTE>(k)) >> 12) & 15);
  if (!VP_EnableVendorCmd(static_cast<BYTE>(k), 1)) return;
  instance.dwDiskNumber = DiskNumberOf(path);
  if (!IsMode(VP_GetCurrentMode(static_cast<BYTE>(k)))) return;
  if (ListDrive(k, 1, rows) && FillCapacity(k, rows.back())) rows.back().interface_text = " USB ";
}

// A "usb" path: listed on its identify data alone; the bridge is recognised by the slot of the
// enumeration position, which holds the same path.
void TryUsbPath(int k, int i, char* path, std::vector<DeviceListRow>& rows) {
  InstanceRecord& instance = AP_Instance[k];
  SetRoute(instance, path, true);
  DebugPrint("DEVICE_USB\n");
  const int size = GetBridgeTransferSize(static_cast<BYTE>(i));
  instance.ucBridgeType = static_cast<BYTE>((size >> 12) & 15);
  if (size == 0) return;
  instance.dwDiskNumber = DiskNumberOf(path);
  if (ListDrive(k, 1, rows) && FillCapacity(k, rows.back())) rows.back().interface_text = " USB ";
}

// A drive another program holds (a station's run, another tool): listed with who holds it, and
// nothing of it is touched.
void ListHeldDrive(int k, char* path, const std::string& holder, std::vector<DeviceListRow>& rows) {
  DebugPrint("######### - %s is held by %s\n", path, holder.c_str());
  SetRoute(AP_Instance[k], path, true);
  DeviceListRow row;
  row.model = "(held by " + (holder.empty() ? std::string("another program") : holder) + ")";
  rows.push_back(row);
  std::memset(g_DeviceListInfo[k].sSerialNum, 0, sizeof g_DeviceListInfo[k].sSerialNum);
  g_DeviceCount = k + 1;
}

}  // namespace

std::string IdentifyText(const BYTE* data, std::size_t length) {
  std::size_t end = 0;
  while (end < length && data[end] != 0) ++end;
  return std::string(reinterpret_cast<const char*>(data), end);
}

std::string TrimmedText(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string CapacityCell(const BYTE* identify_namespace) {
  std::uint64_t sectors = 0;
  for (int i = 7; i >= 0; --i) sectors = sectors << 8 | identify_namespace[i];
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(sectors) * 512 / 1024 / 1024 / 1024);
  return text;
}

int GetDiskDevicePaths(DevicePathStore& paths) {
  const auto interfaces = platform::CurrentStorageEnumeration().DiskInterfaces();
  if (!interfaces) return 0;
  int count = 0;
  for (const platform::DiskInterface& disk : *interfaces) {
    if (!disk.detail_readable) break;
    if (count == kMaxDiskPaths) {
      DebugPrint("######### - more than %d disk interfaces, the rest is left out\n", kMaxDiskPaths);
      break;
    }
    DevicePathEntry& entry = paths[static_cast<std::size_t>(count)];
    if (!CopyBounded(entry.path, disk.device_path) || !CopyBounded(entry.name, disk.interface_name)) {
      DebugPrint("######### - disk interface path longer than %zu characters left out\n", kMaxPathChars);
      continue;
    }
    ++count;
  }
  return count;
}

bool ReadInfoPage(BYTE k, BYTE* page, std::size_t size) {
  // The versions of an earlier read (or of another drive at this index) never outlive a read
  // that fails before the drive's own RAM header is in.
  qx::g_DriveVariable[k] = VariableRecord{};
  std::memset(page, 0, 4);
  return VP_ReadInfoPage(k, page, size);
}

int ReenumerateDevices() {
  if (!platform::CurrentStorageEnumeration().Rescan()) {
    std::printf("CM_Reenumerate_DevNode failed: %x\n", 1u);
    return 0;
  }
  return 1;
}

std::vector<DeviceListRow> GetQXDevice(DevicePathStore& paths, std::uint32_t wait_after_identify_ms) {
  for (DevicePathEntry& entry : paths) {
    entry.path[0] = '\0';
    entry.name[0] = '\0';
  }
  const int count = GetDiskDevicePaths(paths);
  DebugPrint("nDevice = %d\n", count);
  g_DeviceCount = 0;
  // A drive index may now name another drive: no customisation version of the old one stays.
  for (int k = 0; k < kMaxDrives; ++k) qx::g_DriveVariable[k] = VariableRecord{};
  std::vector<DeviceListRow> rows;
  for (int i = 0; i < count; ++i) {
    const int k = g_DeviceCount;
    if (k == kMaxDrives) {
      DebugPrint("######### - %d drives listed, disk interfaces from %d on are left out\n", kMaxDrives, i);
      break;
    }
    DevicePathEntry& entry = paths[static_cast<std::size_t>(i)];
    StrLower(entry.name);
    DeviceListInfo& info = g_DeviceListInfo[k];
    const bool scsi = std::strstr(entry.name, "scsi") != nullptr;
    const bool usb = !scsi && std::strstr(entry.name, "usb") != nullptr;
    if (scsi) info.dwInterfaceType = kInterfaceScsi;
    if (usb) info.dwInterfaceType = kInterfaceUsb;
    // The slot of the enumeration position, for bridge recognition by that position.
    AP_Instance[i].pDevicePath = entry.path;
    AP_Instance[i].bUsbBridge = 1;
    AP_Instance[i].bWinNVMe = 0;
    // The drive is held for its look, as for a refresh: opened once, its disk locked, and a
    // program that has it found before the first command.
    platform::DriveHold hold(entry.path);
    if (hold.Error() == platform::kErrorBusy) {
      ListHeldDrive(k, entry.path, hold.Refusal(), rows);
      continue;
    }
    if (usb) TryUsbPath(k, i, entry.path, rows);
    if (scsi) TryScsiPath(k, entry.path, rows, wait_after_identify_ms);
  }
  return rows;
}

ListedDrive CheckListedDrive(BYTE k, BYTE* identify) {
  if (k >= kMaxDrives || static_cast<int>(k) >= g_DeviceCount) return ListedDrive::kChanged;
  std::span<BYTE, kIdentifyBytes> buffer(identify, kIdentifyBytes);
  std::fill(buffer.begin(), buffer.end(), BYTE{0});
  if (!VP_Identify(k, buffer, 1)) {
    DebugPrint("######### - [%d] the listed drive does not answer Identify\n", k);
    return ListedDrive::kSilent;
  }
  const char* listed = g_DeviceListInfo[k].sSerialNum;
  if (std::memcmp(identify + 4, listed, sizeof g_DeviceListInfo[k].sSerialNum) != 0) {
    DebugPrint("######### - [%d] listed serial %.20s, the drive reports %.20s: another drive\n", k, listed,
               reinterpret_cast<const char*>(identify + 4));
    return ListedDrive::kChanged;
  }
  return ListedDrive::kSame;
}

}  // namespace ellisk
