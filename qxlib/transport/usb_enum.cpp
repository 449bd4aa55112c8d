/*
 * Walks the USB hub tree to give every port a running number, ties disk interfaces to the USB
 * device behind them, and talks to the HID power-control board. SetupDi_DisplayUSB resets the
 * counter and failure flag, then hands each root hub to EnumerateRootHub, which starts the
 * recursive GetPortData. The hub functions share g_StartUSBPortIndex, which is also the index into
 * HubPortDevInfo. EnumUsbStorDevices works separately: it lists disk interfaces, gets the drives
 * from EnumUsbStorInstances and joins both by a key cut from the drive's identifier. Hub failures
 * and full tables both end up in AP_OtSet.bUsbEnumFail, so results should be read together with
 * that flag.
 */
#include "qxlib/transport/usb_enum.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/hid.h"
#include "platform/named_lock.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/trace.h"

int g_StartUSBPortIndex = 0;

namespace {

constexpr std::uint32_t kHubRetryDelayMs = 500;

// True once the walk ran out of port numbers: no further port is numbered.
bool g_port_numbers_exhausted = false;

const char* ConnectionStatusName(platform::UsbConnectionStatus status) {
  switch (status) {
    case platform::UsbConnectionStatus::kNoDeviceConnected: return "No device connected";
    case platform::UsbConnectionStatus::kDeviceConnected: return "Device connected";
    case platform::UsbConnectionStatus::kDeviceFailedEnumeration: return "Device FAILED enumeration";
    case platform::UsbConnectionStatus::kDeviceGeneralFailure: return "Device general FAILURE";
    case platform::UsbConnectionStatus::kDeviceCausedOvercurrent: return "Device caused overcurrent";
    case platform::UsbConnectionStatus::kDeviceNotEnoughPower: return "Not enough power for device";
  }
  // Reached only by a value outside the enumeration, since each case above returns.
  return "Unknown status";
}

// A hub request that failed is asked once more after 500 ms.
template <typename Request>
auto AskWithRetry(Request request) -> decltype(request()) {
  // The answer must convert to bool, with false meaning failure. The second answer is returned
  // unchecked, so callers still have to test it, and the calling thread sleeps between the two.
  auto answer = request();
  if (answer) return answer;
  platform::SleepMs(kHubRetryDelayMs);
  return request();
}

// Only sets the flag. It is cleared at the start of SetupDi_DisplayUSB, so a full disk table
// reported here stays visible until the next hub walk.
void MarkHubFailure() { AP_OtSet.bUsbEnumFail = 1; }

// Cuts the text to size - 1 characters and zeroes the rest, so the field is always terminated and
// keeps nothing of a longer earlier text. With size 8, a 10-character text leaves 7 characters and
// one zero. A size of 0 is not allowed, because size - 1 would wrap.
void CopyText(char* field, std::size_t size, const std::string& text) {
  const std::size_t count = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), count);
  std::memset(field + count, 0, size - count);
}

std::string Lower(std::string text) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 0x7F can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is
// never scanned.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

int SetupDi_DisplayUSB() {
  DebugPrint("######### - SetupDi_DisplayUSB\n");
  AP_OtSet.bUsbEnumFail = 0;
  g_StartUSBPortIndex = 0;
  g_port_numbers_exhausted = false;

  const std::vector<platform::UsbHubInterface> hubs = platform::CurrentUsbTopology().HubInterfaces();
  if (hubs.empty()) return 0;
  if (hubs.size() > static_cast<std::size_t>(kMaxUsbHubInterfaces)) {
    DebugPrint("######### - more than %d USB hubs, the rest are not walked\n", kMaxUsbHubInterfaces);
    MarkHubFailure();
  }
  const std::size_t walked = std::min(hubs.size(), static_cast<std::size_t>(kMaxUsbHubInterfaces));
  for (std::size_t index = 0; index < walked; ++index) {
    // Other hubs in the list are skipped because GetPortData reaches them through their parent's
    // port; opening them here too would number their ports twice. The return code is dropped,
    // since a failure is already in bUsbEnumFail.
    if (hubs[index].root) EnumerateRootHub(hubs[index].path);
  }
  return g_StartUSBPortIndex;
}

int EnumerateRootHub(const std::string& hub_path) {
  int error = 0;
  std::unique_ptr<platform::UsbHub> hub = platform::CurrentUsbTopology().OpenHub(hub_path, error);
  if (!hub) {
    // A root hub that cannot be opened would shift the numbers of every port after it.
    DebugPrint(" *** ERROR *** Root hub %s not opened: %d\n", hub_path.c_str(), error);
    MarkHubFailure();
    // 0 means success to the caller, so a failed open that gave no error code is reported as 1.
    return error != 0 ? error : 1;
  }
  const std::optional<int> ports = hub->NumberOfPorts();
  DebugPrint("Root hub handle %d  have NumberOfPorts %d\n", hub->Handle(), ports.value_or(0));
  if (!ports) {
    DebugPrint(" *** ERROR *** Node information not returned\n");
    MarkHubFailure();
    return 1;
  }
  GetPortData(*hub, *ports, 0);
  return 0;
}

void GetPortData(platform::UsbHub& hub, int number_of_ports, int depth) {
  for (int index = 1; index <= number_of_ports; ++index) {
    // Stops the loops of the parent hubs and of later root hubs quietly once a nested call has run
    // out of numbers, so the error is traced once.
    if (g_port_numbers_exhausted) return;
    // Tested before the increment, so the highest number given is kMaxUsbPortNumber and the index
    // used on HubPortDevInfo never exceeds it.
    if (g_StartUSBPortIndex >= kMaxUsbPortNumber) {
      g_port_numbers_exhausted = true;
      DebugPrint(" *** ERROR *** USB port numbers exhausted at %d\n", g_StartUSBPortIndex);
      MarkHubFailure();
      return;
    }
    // The number is taken before the port is queried, so an empty or failed port uses one up as
    // well.
    ++g_StartUSBPortIndex;
    DebugPrint("Port[%d] = g_StartUSBPortIndex %d", index, g_StartUSBPortIndex);

    const auto connection = AskWithRetry([&] { return hub.ConnectionInformation(index); });
    if (!connection) {
      DebugPrint(" *** ERROR *** Node connection information not returned\n");
      MarkHubFailure();
      // Gives up the remaining ports of this hub only; the parent's loop goes on with its next
      // port, and the flag tells that the numbering has a gap.
      return;
    }
    if (connection->status != platform::UsbConnectionStatus::kDeviceConnected) {
      DebugPrint("Port %d : %s\n", index, ConnectionStatusName(connection->status));
      continue;
    }

    if (connection->device_is_hub) {
      const auto name = AskWithRetry([&] { return hub.ConnectionName(index); });
      if (!name) {
        DebugPrint(" *** ERROR *** HubHandle %d :  Node connection name not returned\n", hub.Handle());
        MarkHubFailure();
        return;
      }
      int error = 0;
      // The parent stays open while the child is walked, so the number of hubs open at once grows
      // with the nesting.
      std::unique_ptr<platform::UsbHub> child = platform::CurrentUsbTopology().OpenHub(*name, error);
      std::optional<int> child_ports;
      if (child) child_ports = AskWithRetry([&] { return child->NumberOfPorts(); });
      // Covers both a child that did not open and one that gave no port count, as child_ports is
      // empty in either case.
      if (!child_ports) {
        DebugPrint(" *** ERROR *** Node information not returned\n");
        MarkHubFailure();
        return;
      }
      // The hub's own number goes to its first port.
      --g_StartUSBPortIndex;
      // Example: a root hub has two ports and a 4-port hub on the first. Port 1 takes number 1 and
      // gives it back, the child's ports become 1 to 4, and the root's second port becomes 5.
      GetPortData(*child, *child_ports, depth + 1);
      continue;
    }

    const auto name = AskWithRetry([&] { return hub.ConnectionName(index); });
    if (!name) {
      DebugPrint("*** ERROR *** Node connection name not returned\n");
      MarkHubFailure();
      return;
    }
    DebugPrint("Node connection name is %s\n", name->c_str());
    PortDevInfoRecord& scratch = HubPortDevInfo[g_StartUSBPortIndex];
    const std::optional<std::string> key = GetDriverKeyName(hub, index);
    // A missing key or identifier is not a failure: deviceDesc is left as it was and the port is
    // still marked present below.
    if (key) {
      const std::optional<std::string> id = GetDeviceIdByDriverKey(*key);
      if (id) CopyText(scratch.deviceDesc, sizeof(scratch.deviceDesc), *id);
    }
    scratch.dwDevicePresent = 1;
    DebugPrint("*******************************  Port(%d) Connect is True  *******************************\n",
               g_StartUSBPortIndex);
  }
}

std::optional<std::string> GetDriverKeyName(platform::UsbHub& hub, int connection_index) {
  std::optional<std::string> key = hub.DriverKeyName(connection_index);
  // An empty key counts as none, so callers have a single case to test.
  if (!key || key->empty()) return std::nullopt;
  return key;
}

std::optional<std::string> GetDeviceIdByDriverKey(const std::string& driver_key) {
  if (driver_key.empty()) return std::nullopt;
  return platform::CurrentUsbTopology().DeviceIdByDriverKey(driver_key);
}

int EnumUsbStorInstances(UsbStorInstanceItem* items, int& count) {
  count = 0;
  for (const platform::DiskDriveDevice& drive : platform::CurrentStorageEnumeration().DiskDrives()) {
    // Compared against the identifier as delivered, in upper case, so this has to come before the
    // lower-casing.
    if (!StartsWith(drive.device_id, "USBSTOR") && !StartsWith(drive.device_id, "SCSI")) continue;
    const std::string id = Lower(drive.device_id);
    // An identifier too short to carry a key would match every interface.
    if (id.size() <= 8) continue;
    if (count == kUsbStorInstanceCount) {
      DebugPrint("######### - more than %d USB storage instances, the rest are left out\n", kUsbStorInstanceCount);
      MarkHubFailure();
      break;
    }
    UsbStorInstanceItem& item = items[count++];
    // Drops the first 8 characters, the length of "usbstor\". So "usbstor\disk&ven_x\123" becomes
    // "disk&ven_x\123", and then "disk&ven_x#123", the form found inside an interface name. A
    // "scsi\disk&ven_x\5" loses the start of "disk" too, but "k&ven_x#5" still matches as a
    // substring.
    item.Key = id.substr(8);
    const std::size_t backslash = item.Key.find('\\');
    if (backslash != std::string::npos) item.Key[backslash] = '#';
    item.ParentId = Lower(drive.parent_id);
    item.DevInst = drive.node;
    item.ParentDevInst = drive.parent_node;
  }
  return 1;
}

int EnumUsbStorDevices(UsbStorDevInfo* records, int& count) {
  platform::NamedLock lock("DIZOVIvido");
  // On entry count is the capacity, and a negative one is treated as 0. The lock is held until the
  // function returns.
  const int capacity = std::max(count, 0);
  for (int index = 0; index < capacity; ++index) records[index] = UsbStorDevInfo{};

  const auto interfaces = platform::CurrentStorageEnumeration().DiskInterfaces();
  if (!interfaces) {
    count = 0;
    return 0;
  }
  std::vector<std::string> names;  // interface name of each record filled
  for (const platform::DiskInterface& disk : *interfaces) {
    // An interface without readable detail ends the listing; records filled before it are kept and
    // still joined.
    if (!disk.detail_readable) break;
    const bool storage =
        ContainsString(disk.interface_name.c_str(), "usbstor") || ContainsString(disk.interface_name.c_str(), "scsi");
    if (static_cast<int>(names.size()) == capacity) {
      // The table is full: only a further storage disk is one too many.
      if (!storage) continue;
      DebugPrint("######### - more than %d disk interfaces, the rest are left out\n", capacity);
      MarkHubFailure();
      break;
    }
    DebugPrint("######### - deviceInterfaceDetailData->DevicePath is %s\n", disk.device_path.c_str());
    if (!storage) continue;
    // names and records grow in step, so entry n of one belongs to entry n of the other. The join
    // below relies on it.
    records[names.size()].deviceInterfaceDetailData.DevicePath = disk.device_path;
    names.push_back(disk.interface_name);
  }

  if (!names.empty()) {
    std::vector<UsbStorInstanceItem> items(kUsbStorInstanceCount);
    int item_count = 0;
    EnumUsbStorInstances(items.data(), item_count);
    DebugPrint("######### - findCount is %d\n", static_cast<int>(names.size()));
    DebugPrint("######### - usbCount is %d\n", item_count);
    for (int item_index = 0; item_index < item_count; ++item_index) {
      std::replace(items[item_index].Key.begin(), items[item_index].Key.end(), '/', '#');
    }
    for (std::size_t record = 0; record < names.size(); ++record) {
      // The loop does not stop at a match, so if several keys occur in one interface name the last
      // item wins. A record without a match keeps the empty fields set at the start.
      for (int item_index = 0; item_index < item_count; ++item_index) {
        const UsbStorInstanceItem& item = items[item_index];
        if (!ContainsString(names[record].c_str(), item.Key.c_str())) continue;
        records[record].deviceInstanceId = item.ParentId;
        records[record].DevInst = item.DevInst;
        records[record].ParentDevInst = item.ParentDevInst;
      }
    }
  }
  count = static_cast<int>(names.size());
  return 1;
}

int GetHidDevicePath(std::string& path) {
  platform::HidBus& bus = platform::CurrentHidBus();
  const auto paths = bus.DevicePaths();
  if (!paths) {
    DebugPrint("SetupDiGetClassDevs fail\r\n");
    return 0;
  }
  for (const std::string& candidate : *paths) {
    std::unique_ptr<platform::HidDevice> device = bus.Open(candidate);
    // A device that cannot be opened or queried is passed over, and the first one with matching
    // identifiers wins. path is written only on success.
    if (!device) continue;
    const auto attributes = device->Attributes();
    if (!attributes) continue;
    if (attributes->vendor_id != kPowerBoardVendorId || attributes->product_id != kPowerBoardProductId) continue;
    path = candidate;
    DebugPrint("The VID: 0x%4X   PID: 0x%4X\r\n", attributes->vendor_id, attributes->product_id);
    DebugPrint("HID DEVICE PATH IS %s\r\n", candidate.c_str());
    return 1;
  }
  return 0;
}

bool HidWriteRead(const std::string& path, std::uint8_t* data, int length, bool read) {
  // The copies below always move kHidFrameLength bytes, so any other length would overrun data or
  // leave part of it unsent.
  if (length != kHidFrameLength || data == nullptr) {
    DebugPrint("######### - buff size err!\n");
    return false;
  }
  // One byte longer than the data: byte 0 is the HID report number, left at 0, and the 64 data
  // bytes occupy 1 to 64.
  std::uint8_t report[kHidFrameLength + 1] = {};
  std::memcpy(report + 1, data, kHidFrameLength);
  std::unique_ptr<platform::HidDevice> device = platform::CurrentHidBus().Open(path);
  if (!device) {
    DebugPrint("######### - INVALID_HANDLE_VALUE!\n");
    return false;
  }
  if (!device->WriteReport(report, sizeof(report))) {
    DebugPrint("######### - WriteFile fail!\n");
    return false;
  }
  if (!read) return true;
  DebugPrint("######### - read cmd!\n");
  std::uint8_t reply[kHidFrameLength + 1] = {};
  if (!device->ReadReport(reply, sizeof(reply), kHidReplyWaitMs)) {
    DebugPrint("######### - ReadFile fail!\n");
    return false;
  }
  // Skips the reply's report number. data is overwritten only here, so after a failed write or
  // read it still holds the bytes that were to be sent.
  std::memcpy(data, reply + 1, kHidFrameLength);
  return true;
}
