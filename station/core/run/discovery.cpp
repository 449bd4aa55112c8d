#include "station/core/run/discovery.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/device.h"
#include "platform/named_lock.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/base/usb_records.h"
#include "qxlib/proc/mode_control.h"
#include "qxlib/proc/sys_reads.h"
#include "qxlib/transport/scsi_pass_through.h"
#include "qxlib/transport/usb_enum.h"
#include "station/core/run/run_state.h"

WORD g_ExtraPortList[kSlotCount] = {kUnmappedSlot, kUnmappedSlot, kUnmappedSlot, kUnmappedSlot,
                                    kUnmappedSlot, kUnmappedSlot, kUnmappedSlot, kUnmappedSlot,
                                    kUnmappedSlot, kUnmappedSlot, kUnmappedSlot, kUnmappedSlot,
                                    kUnmappedSlot, kUnmappedSlot, kUnmappedSlot, kUnmappedSlot};
BYTE b_AutoPortMapping = 0;
int g_BarcodeBoxMode = 0;

namespace {

// Instance identifiers are compared on what the port record keeps of them.
constexpr std::size_t kIdentifierCompared = sizeof(PortDevInfoRecord::deviceDesc) - 1;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void CopyText(char* target, std::size_t size, const std::string& text) {
  const std::size_t length = std::min(text.size(), size - 1);
  std::memcpy(target, text.data(), length);
  target[length] = '\0';
}

// The number in a device-number edit (at most two digits); 0 for anything else.
int EditNumber(const std::string& text) {
  if (text.empty() || text.size() > 2) return 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
  }
  return std::stoi(text);
}

int LastPort() { return std::clamp(g_PortCount.load(), 0, kPortCount - 1); }

// The devices removed since the last discovery took them (RememberRemoval), as compared.
std::mutex g_removed_mutex;
std::vector<std::string> g_removed;

std::vector<std::string> TakeRemovedDevices() {
  std::lock_guard lock(g_removed_mutex);
  return std::exchange(g_removed, {});
}

// The identifier of the USB device a port record names, as kept.
std::string DeviceOf(const PortDevInfoRecord& record) {
  return std::string(record.deviceDesc, strnlen(record.deviceDesc, sizeof record.deviceDesc));
}

// True when the device is one of the removed devices, or one of its interfaces
// ("<device>:<configuration>.<interface>").
bool DeviceRemoved(const std::string& device, const std::vector<std::string>& removed) {
  const std::string known = Lower(device).substr(0, kIdentifierCompared);
  if (known.empty()) return false;
  for (const std::string& id : removed) {
    if (id == known || id.rfind(known + ":", 0) == 0) return true;
  }
  return false;
}

bool RemovedSinceLastDiscovery(const PortDevInfoRecord& record, const std::vector<std::string>& removed) {
  return DeviceRemoved(DeviceOf(record), removed);
}

// Per port: the device whose drive a worker started on, while that drive has not left the port.
// Kept apart from the port records, which discovery, Save Port and START rewrite for their own
// reasons, and keyed by the device itself, so that a record emptied by a drive that did not
// answer at one discovery does not make the drive new at the next.
struct RunMark {
  bool ran = false;
  std::string device;
  int board_port = -1;     // the port of the power board the drive sits in, once known
  bool power_cut = false;  // the station cut the board port's power under the drive
};
std::mutex g_run_marks_mutex;
// Per port: how many times a discovery found there anything but the drive it knew (a drive that
// arrived, another drive, an empty port).
std::atomic<std::uint64_t> g_port_arrivals[kPortCount] = {};
// Per port: how many times a run started a worker there.
std::atomic<std::uint64_t> g_port_runs[kPortCount] = {};
// Per port: true when the last GetQXChipConnectedNum found there the drive it knew before (not
// another one, nor one removed and brought back meanwhile).
bool g_port_kept_drive[kPortCount] = {};
RunMark g_run_marks[kPortCount];
// Board ports whose power the station cut since the last discovery, under a drive it did not
// know the port of (the port's own power button: no link told it): the first run drive that
// discovery then finds gone is taken for the drive of the first of them.
std::vector<int> g_unplaced_cuts;

std::vector<int> TakeUnplacedCuts() {
  std::lock_guard lock(g_run_marks_mutex);
  return std::exchange(g_unplaced_cuts, {});
}

// A discovery's walk found `found` on the port: the mark goes when the marked drive is no longer
// there (the port empty, another device on it, or the marked device removed meanwhile), unless
// the station cut the power under it.
void ForgetRunOnArrival(int port, const PortDevInfoRecord& found, const std::vector<std::string>& removed,
                        std::vector<int>& unplaced_cuts) {
  std::lock_guard lock(g_run_marks_mutex);
  RunMark& mark = g_run_marks[port];
  if (!mark.ran) return;
  const std::string now = found.dwDevicePresent != 0 ? DeviceOf(found) : std::string();
  if (!mark.power_cut && (now != mark.device || DeviceRemoved(mark.device, removed)) && !unplaced_cuts.empty()) {
    mark.board_port = unplaced_cuts.front();
    mark.power_cut = true;
    unplaced_cuts.erase(unplaced_cuts.begin());
    DebugPrint("######### - [%d] the drive run there lost the power of board port %d\n", port, mark.board_port + 1);
  }
  if (mark.power_cut) {
    // The drive is without power (or not yet), or back under the device it now shows.
    if (now.empty() || (now == mark.device && !DeviceRemoved(mark.device, removed))) return;
    mark.device = now;
    mark.power_cut = false;
    return;
  }
  if (now == mark.device && !DeviceRemoved(mark.device, removed)) return;
  DebugPrint("######### - [%d] the drive run there has left the port\n", port);
  mark = RunMark{};
}

}  // namespace

void MarkDriveRun(int port) {
  if (port <= 0 || port >= kPortCount) return;
  g_port_runs[port].fetch_add(1);
  std::lock_guard lock(g_run_marks_mutex);
  g_run_marks[port] = RunMark{true, DeviceOf(PortDevInfo[port])};
}

void HoldDriveRunThroughPowerCut(int port, int board_port) {
  if (board_port < 0) return;
  std::lock_guard lock(g_run_marks_mutex);
  if (port > 0 && port < kPortCount && g_run_marks[port].ran) g_run_marks[port].board_port = board_port;
  bool placed = false;
  for (RunMark& mark : g_run_marks) {
    if (!mark.ran || mark.board_port != board_port) continue;
    mark.power_cut = true;
    placed = true;
  }
  if (!placed && std::find(g_unplaced_cuts.begin(), g_unplaced_cuts.end(), board_port) == g_unplaced_cuts.end()) {
    g_unplaced_cuts.push_back(board_port);
  }
}

void ForgetBoardPortDrive(int board_port) {
  std::lock_guard lock(g_run_marks_mutex);
  for (RunMark& mark : g_run_marks) {
    // While the port has power, the drive's own removal tells; the board's flags may be older
    // than the run.
    if (mark.ran && mark.power_cut && mark.board_port == board_port) mark = RunMark{};
  }
  std::erase(g_unplaced_cuts, board_port);
}

bool DriveRanSinceArrival(int port) {
  if (port <= 0 || port >= kPortCount) return false;
  std::lock_guard lock(g_run_marks_mutex);
  return g_run_marks[port].ran;
}

std::uint64_t PortRuns(int port) {
  if (port <= 0 || port >= kPortCount) return 0;
  return g_port_runs[port].load();
}

std::uint64_t PortArrivals(int port) {
  if (port <= 0 || port >= kPortCount) return 0;
  return g_port_arrivals[port].load();
}

bool PortKeptItsDrive(int port) { return port > 0 && port < kPortCount && g_port_kept_drive[port]; }

bool PortRemovedSinceDiscovery(int port) {
  if (port <= 0 || port >= kPortCount) return false;
  std::lock_guard lock(g_removed_mutex);
  return RemovedSinceLastDiscovery(PortDevInfo[port], g_removed);
}

namespace {

// The first empty slot, or -1.
int FreeSlot() {
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (g_DeviceToPortMap[slot] == kUnmappedSlot) return slot;
  }
  return -1;
}

bool PlaceInFreeSlot(int port, DiscoveryHost& host) {
  const int slot = FreeSlot();
  if (slot < 0) {
    DebugPrint("######### - Port %d gets no slot: all %d are taken\n", port, kSlotCount);
    return false;
  }
  g_DeviceToPortMap[slot] = static_cast<WORD>(port);
  host.ReportDevicePort(port, g_nPortConnectedNum);
  return true;
}

// Matches the port's USB device to a listed disk, recognises the bridge and switches the drive
// into vendor mode. The record was refreshed from the walk before.
void PreparePort(int port, int disk_count, int& ready, DiscoveryHost& host) {
  PortDevInfoRecord& record = PortDevInfo[port];
  record.dwBridgeInfo = 0;
  const bool had_device = record.dwDevicePresent != 0;
  // The drive is held for discovery's look at it, as for a run: opened once, its disk locked, and
  // a program that has it (another station, a tool) found before the first command and named.
  std::optional<platform::DriveHold> hold;
  if (record.dwDevicePresent == 1) {
    const std::string wanted = Lower(record.deviceDesc).substr(0, kIdentifierCompared);
    for (int index = 0; index < disk_count; ++index) {
      UsbStorDevInfo& disk = gJMGlobal.DevInfo[index];
      DebugPrint("######### - gJMGlobal.DevInfo[ii].deviceInstanceId is %s\n", disk.deviceInstanceId.c_str());
      DebugPrint("######### - pPortDevInfo->deviceDesc is %s\n", record.deviceDesc);
      // A device without an identifier would otherwise claim a disk that has none either.
      if (disk.bUsed != 0 || wanted.empty() || disk.deviceInstanceId.substr(0, kIdentifierCompared) != wanted) continue;
      const std::string& path = disk.deviceInterfaceDetailData.DevicePath;
      if (path.size() >= sizeof record.sDevicePath) {
        DebugPrint("######### - [%d] device path too long to keep: %s\n", port, path.c_str());
        break;
      }
      CopyText(record.sDevicePath, sizeof record.sDevicePath, path);
      InstanceRecord& instance = AP_Instance[port];
      instance.pDevicePath = record.sDevicePath;
      instance.bUsbBridge = 1;
      instance.bWinNVMe = 0;
      int bridge_info = 0;
      host.RunDriveWork([&] {
        hold.emplace(path);
        bridge_info = GetBridgeTransferSize(static_cast<BYTE>(port));
      });
      if (hold && hold->Error() == platform::kErrorBusy) {
        DebugPrint("######### - [%d] %s is left out: %s has the drive\n", port, path.c_str(), hold->Refusal().c_str());
      }
      record.dwBridgeInfo = bridge_info;
      record.dwBridgeType = (record.dwBridgeInfo >> 12) & 0xF;
      instance.ucBridgeType = static_cast<BYTE>(record.dwBridgeType);
      disk.bUsed = 1;
      break;
    }
  }
  if (record.dwBridgeInfo != 0) {
    DebugPrint("######### - AP_Instance[%d].pDevicePath is %s\n", port, AP_Instance[port].pDevicePath);
    bool vendor_mode = false;
    std::int32_t capacity_mb = 0;
    host.RunDriveWork([&] {
      vendor_mode = VP_EnableVendorCmd(static_cast<BYTE>(port), 1);
      if (vendor_mode) capacity_mb = static_cast<std::int32_t>(VP_GetCapacityMB(static_cast<BYTE>(port)));
    });
    if (vendor_mode) {
      record.dwDeviceReady = 1;
      ++ready;
      record.dwCapacityMB = capacity_mb;
    } else {
      record.dwDeviceReady = 0;
      record.dwDevicePresent = 0;
      DebugPrint("######### - [%d]VP_EnableVendorCmd fail!\n", port);
    }
  } else if (had_device) {
    record = PortDevInfoRecord{};
  }
}

}  // namespace

void ResetDiscoveryState() {
  for (int slot = 0; slot < kSlotCount; ++slot) {
    g_CustomizePortMap[slot] = kUnmappedSlot;
    g_ExtraPortList[slot] = kUnmappedSlot;
    g_DeviceToPortMap[slot] = kUnmappedSlot;
  }
  g_EnCustomizePortMap = 0;
  b_AutoPortMapping = 0;
  g_BarcodeBoxMode = 0;
  g_nPortConnectedNum = 0;
  g_PortCount = 0;
  gJMGlobal.bAutoTestReady = 0;
  TakeRemovedDevices();
  std::lock_guard lock(g_run_marks_mutex);
  for (RunMark& mark : g_run_marks) mark = RunMark{};
  g_unplaced_cuts.clear();
}

void RememberRemoval(const std::string& instance_id) {
  if (instance_id.empty()) return;
  std::lock_guard lock(g_removed_mutex);
  g_removed.push_back(Lower(instance_id).substr(0, kIdentifierCompared));
}

int EnumUSBPorts(DiscoveryHost& host) {
  std::memset(static_cast<void*>(HubPortDevInfo), 0, sizeof HubPortDevInfo);
  g_PortCount = SetupDi_DisplayUSB();
  DebugPrint("TotalUSBPortCount = %d \n", g_PortCount.load());
  if (AP_OtSet.bUsbEnumFail != 0) {
    host.ShowMessage("Please Check PC Device I/O Control", false);
    g_PortCount = 100;
    return 0;
  }
  int count = kUsbStorDevInfoCount;
  if (EnumUsbStorDevices(gJMGlobal.DevInfo, count) == 0) return 0;
  // A disk list that overflowed is as untrustworthy as a hub that did not answer.
  if (AP_OtSet.bUsbEnumFail != 0) {
    host.ShowMessage("Please Check PC Device I/O Control", false);
    return 0;
  }
  return count;
}

int GetQXChipConnectedNum(DiscoveryHost& host) {
  const int count = EnumUSBPorts(host);
  DebugPrint("######### - deviceCount is %d\n", count);
  DebugPrint("######### - System disk is %c\n", 'C');
  int ready = 0;
  const std::vector<std::string> removed = TakeRemovedDevices();
  // A walk that failed saw no port: it tells nothing of which drives left.
  const bool walked = AP_OtSet.bUsbEnumFail == 0;
  std::vector<int> unplaced_cuts = walked ? TakeUnplacedCuts() : std::vector<int>{};
  for (int port = 1; port <= LastPort(); ++port) {
    PortDevInfoRecord& record = PortDevInfo[port];
    const PortDevInfoRecord& scratch = HubPortDevInfo[port];
    if (walked) ForgetRunOnArrival(port, scratch, removed, unplaced_cuts);
    // A serial entered by barcode belongs to the drive it was entered for: it goes when the
    // port is found empty or holding another drive, or its drive was removed meanwhile.
    const bool emptied = record.dwDevicePresent != 0 && RemovedSinceLastDiscovery(record, removed);
    if (emptied) DebugPrint("######### - [%d] its drive was removed since the last discovery: another drive\n", port);
    const bool other_drive = scratch.dwDevicePresent != 0 && record.dwDevicePresent != 0 &&
                             (emptied || std::strncmp(record.deviceDesc, scratch.deviceDesc, sizeof record.deviceDesc) != 0);
    if ((scratch.dwDevicePresent == 0 || other_drive) && gJMGlobal.sBurnedSerialNum[port][0] != '\0') {
      DebugPrint("######### - [%d] the barcode serial %.*s is cleared\n", port,
                 static_cast<int>(sizeof gJMGlobal.sBurnedSerialNum[port]), gJMGlobal.sBurnedSerialNum[port]);
      std::memset(gJMGlobal.sBurnedSerialNum[port], 0, sizeof gJMGlobal.sBurnedSerialNum[port]);
    }
    g_port_kept_drive[port] = scratch.dwDevicePresent != 0 && record.dwDevicePresent != 0 && !other_drive;
    if (!g_port_kept_drive[port]) g_port_arrivals[port].fetch_add(1);
    if (scratch.dwDevicePresent != 0) {
      if (other_drive) record = PortDevInfoRecord{};
      record.dwDevicePresent = scratch.dwDevicePresent;
      std::memcpy(record.deviceDesc, scratch.deviceDesc, sizeof record.deviceDesc);
      record.dwDeviceReady = 0;
    } else if (record.dwDevicePresent != 0) {
      // The port is empty now: what the record knew of its last drive must not match again.
      record = PortDevInfoRecord{};
    }
    PreparePort(port, count, ready, host);
  }
  return ready;
}

void EnumUSBDevice(DiscoveryHost& host) {
  DebugPrint("######### - EnumUSBDevice\r\n");
  {
    platform::NamedLock lock(kMPAccessLock);
    std::fill(std::begin(g_port_kept_drive), std::end(g_port_kept_drive), false);
    g_nPortConnectedNum = GetQXChipConnectedNum(host);
    DebugPrint("================================= g_nPortConnectedNum = %d  \r\n", g_nPortConnectedNum.load());
    WORD before[kSlotCount];
    for (int slot = 0; slot < kSlotCount; ++slot) {
      before[slot] = g_DeviceToPortMap[slot];
      g_DeviceToPortMap[slot] = kUnmappedSlot;
      g_ExtraPortList[slot] = kUnmappedSlot;
    }

    // A port whose drive is not ready keeps nothing of the drive it held, whether or not other
    // drives were found: a drive that left while the walk switched it to vendor mode leaves a
    // record that is no longer present, and the next drive there must not inherit its result.
    for (int port = 1; port <= LastPort(); ++port) {
      if (PortDevInfo[port].dwDeviceReady == 0) PortDevInfo[port] = PortDevInfoRecord{};
    }
    if (g_nPortConnectedNum == 0) {
      host.DisableStart();
    } else {
      host.EnableAfterDiscovery();
      int extras = 0;
      for (int port = 1; port <= LastPort(); ++port) {
        PortDevInfoRecord& record = PortDevInfo[port];
        if (record.dwDeviceReady == 0) continue;
        DebugPrint("######### - Port %d is NVMe device!\n", port);
        if (AP_INIState.SNInputMode == 3 && record.sBurnedSerialNum[0] == '\0' && AP_INIState.BarCodeInputMode == 0) {
          DebugPrint("######### - Start SN Barcode input, mode 0\n");
          g_BarcodeBoxMode = kBarcodeSerialNumber;
          host.ShowBarcodeBox(port, kBarcodeNoSlot);
        }
        if (AP_INIState.EnPSID != 0 && record.sPSID[0] == '\0') {
          DebugPrint("######### - Start PSID Barcode input\n");
          g_BarcodeBoxMode = kBarcodePsid;
          host.ShowBarcodeBox(port, kBarcodeNoSlot);
        }
        if (b_AutoPortMapping != 0) {
          bool known = false;
          for (int slot = 0; slot < kSlotCount && !known; ++slot) known = g_CustomizePortMap[slot] == port;
          for (int slot = 0; slot < kSlotCount && !known; ++slot) {
            if (g_CustomizePortMap[slot] != kUnmappedSlot) continue;
            g_CustomizePortMap[slot] = static_cast<WORD>(port);
            DebugPrint("######### - g_CustomizePortMap[%d] is %d\n", slot, port);
            host.SetAutoMappingPrompt(AutoMappingPrompt(slot + 1));
            break;
          }
        }
        if (g_EnCustomizePortMap != 0) {
          bool placed = false;
          bool reported = false;
          for (int slot = 0; slot < kSlotCount; ++slot) {
            if (g_CustomizePortMap[slot] != port) continue;
            if (!placed && g_DeviceToPortMap[slot] == kUnmappedSlot) {
              g_DeviceToPortMap[slot] = static_cast<WORD>(port);
              host.ReportDevicePort(port, g_nPortConnectedNum);
              placed = true;
            } else if (!reported) {
              // The slot is taken, or the map names this port a second time.
              host.ShowMessage("Customized port mapping error!\nPlease check setting.", true);
              reported = true;
            }
          }
          if (!placed) {
            if (extras < kSlotCount) {
              g_ExtraPortList[extras++] = static_cast<WORD>(port);
            } else {
              DebugPrint("######### - Port %d gets no slot: the extra list is full\n", port);
            }
          }
        } else {
          PlaceInFreeSlot(port, host);
        }
      }
      if (g_EnCustomizePortMap != 0) {
        for (int index = 0; index < extras; ++index) PlaceInFreeSlot(g_ExtraPortList[index], host);
      }
    }

    if (AP_INIState.SNInputMode == 3 && AP_INIState.BarCodeInputMode == 1 &&
        AP_INIState.BarCodeInputMaxCnt == g_nPortConnectedNum) {
      DebugPrint("######### - Start Barcode input, mode 1\n");
      for (int slot = 0; slot < kSlotCount; ++slot) {
        const WORD port = g_DeviceToPortMap[slot];
        if (port == kUnmappedSlot || PortDevInfo[port].dwDeviceReady == 0) continue;
        g_BarcodeBoxMode = kBarcodeSerialNumber;
        host.ShowBarcodeBox(port, slot + 1);
      }
    }
    // A slot that now holds another drive (or none) shows nothing of the one it held.
    for (int slot = 0; slot < kSlotCount; ++slot) {
      const WORD port = g_DeviceToPortMap[slot];
      const bool same = port == before[slot] && (port == kUnmappedSlot || (port < kPortCount && g_port_kept_drive[port]));
      if (!same) ClearSlotViews(slot);
    }
    host.RedrawPanels();
  }
  // Armed only on a discovery that found exactly the configured number of drives; a later one
  // with another count disarms it, so a pending timer does not start a run on the wrong drives.
  // Nor on drives already run since they arrived (a device event during their run brings a
  // discovery after it): every serial number, yield count and log row once per drive.
  bool tested = false;
  for (int port = 1; port <= LastPort(); ++port) {
    if (PortDevInfo[port].dwDeviceReady != 0 && DriveRanSinceArrival(port)) {
      DebugPrint("######### - Port %d was run since it arrived: no auto test\n", port);
      tested = true;
    }
  }
  const bool armed = AP_INIState.ConnectDevNum != 0 && AP_INIState.ConnectDevNum == g_nPortConnectedNum && !tested;
  gJMGlobal.bAutoTestReady = armed ? 1 : 0;
  if (armed) host.ArmAutoTest();
}

int IsSysFwWithNtfsPartition(BYTE port) {
  if (VP_GetCurrentMode(port) != kModeSystem) return 0;
  return VP_FindNtfsPartition(port) != 0 && AP_INIState.EnNoCheckPartition == 0 ? 1 : 0;
}

DeviceChangeAction OnDeviceChange(platform::DeviceEventKind kind, bool running, bool automp_waits_for_link) {
  DebugPrint("\nDevice Change begin \r\n");
  DeviceChangeAction action;
  if (running) return action;
  action.act = true;
  if (kind == platform::DeviceEventKind::kArrival) {
    DebugPrint("1. Normal Plug-in event captured - in\r\n");
    if (automp_waits_for_link) {
      action.link_arrived = true;
      DebugPrint("Device Change end \r\n");
      return action;
    }
    action.delay_ms = 3000;
  } else {
    DebugPrint("2. Normal Unplug event captured - out\r\n");
    action.delay_ms = 200;
  }
  DebugPrint("Device Change end \r\n");
  return action;
}

void BeginAutoPortMapping() {
  g_EnCustomizePortMap = 1;
  b_AutoPortMapping = 1;
  DebugPrint("######### - b_AutoPortMapping is true\n");
  for (WORD& port : g_CustomizePortMap) port = kUnmappedSlot;
}

void EndAutoPortMapping() {
  DebugPrint("######### - b_AutoPortMapping is false\n");
  b_AutoPortMapping = 0;
}

std::string AutoMappingPrompt(int mapped) {
  if (mapped <= 0) return "Please insert the 1st device!";
  const char* suffix = mapped == 1 ? "nd" : mapped == 2 ? "rd" : "th";
  return "Please insert the " + std::to_string(mapped + 1) + suffix + " device!";
}

std::optional<DeviceNumberProblem> CheckDeviceNumbers(const DeviceNumberEdits& edits) {
  std::uint32_t seen = 0;
  for (const DeviceNumberEdit& edit : edits) {
    if (edit.text.empty()) {
      if (edit.enabled) return DeviceNumberProblem{"Device number can't be empty!", true};
      continue;
    }
    const int number = EditNumber(edit.text);
    if (number < 1 || number > kSlotCount) return DeviceNumberProblem{"Device number must be 1 to 16!", true};
    if ((seen & (1u << number)) != 0) return DeviceNumberProblem{"Device number is duplicated!", false};
    seen |= 1u << number;
  }
  return std::nullopt;
}

bool SaveCustomizedPortMap(const DeviceNumberEdits& edits, DiscoveryHost& host) {
  DebugPrint("######### - SavePortButtonClick\n");
  if (g_EnCustomizePortMap != 0) {
    if (const auto problem = CheckDeviceNumbers(edits)) {
      host.ShowMessage(problem->message, false);
      return false;
    }
  }
  for (WORD& port : g_CustomizePortMap) port = kUnmappedSlot;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    const WORD port = g_DeviceToPortMap[slot];
    if (port == kUnmappedSlot || PortDevInfo[port].dwDeviceReady == 0) continue;
    DebugPrint("######### - g_DeviceToPortMap %d\n", slot);
    DebugPrint("######### - bInstance %d\n", port);
    const int number = EditNumber(edits[slot].text);
    if (number < 1 || number > kSlotCount) continue;  // empty, or unchecked with the map off
    DebugPrint("######### - g_CustomizePortMap %d\n", number);
    g_CustomizePortMap[number - 1] = port;
  }
  return true;
}

int CustomizedSlotNumberOf(WORD port) {
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (g_CustomizePortMap[slot] == port) return slot + 1;
  }
  return 0;
}

std::string DeviceNumberEditText(int slot, WORD port) {
  const int number = CustomizedSlotNumberOf(port);
  return std::to_string(number != 0 ? number : slot + 1);
}

void ClearPortRecords() {
  std::memset(static_cast<void*>(HubPortDevInfo), 0, sizeof HubPortDevInfo);
  for (PortDevInfoRecord& record : PortDevInfo) {
    // Which drive the port held and what it knew of that drive's last run stay: the
    // rediscovery takes the same drive for the same drive (no second serial number, its last
    // result still shown) and another drive for a new one.
    PortDevInfoRecord kept{};
    kept.dwDevicePresent = record.dwDevicePresent;
    std::memcpy(kept.deviceDesc, record.deviceDesc, sizeof kept.deviceDesc);
    kept.iStatus = record.iStatus;
    kept.dwErrorCode = record.dwErrorCode;
    kept.dwFailCode = record.dwFailCode;
    std::memcpy(kept.sBurnedSerialNum, record.sBurnedSerialNum, sizeof kept.sBurnedSerialNum);
    std::memcpy(kept.sEUI64, record.sEUI64, sizeof kept.sEUI64);
    std::memcpy(kept.sPSID, record.sPSID, sizeof kept.sPSID);
    record = kept;
  }
}
