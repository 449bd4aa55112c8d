// START: the checks of a run, the removal of data partitions, the barcodes, the derivation and
// the image checks, then the run itself.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/device.h"
#include "platform/thread_control.h"
#include "platform/volumes.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/base/usb_records.h"
#include "qxlib/proc/gdp_load.h"
#include "qxlib/proc/host_io.h"
#include "qxlib/proc/mode_control.h"
#include "qxlib/proc/sys_reads.h"
#include "qxlib/transport/volume_removal.h"
#include "station/core/run/discovery.h"
#include "station/core/error_codes.h"
#include "station/core/run/run_engine.h"
#include "station/core/settings/settings_model.h"
#include "station/core/settings/station_settings.h"

namespace qx {
void CapBlockUnitStageWR();  // the sorting parameters' block-unit stages, before any worker
}

namespace {

constexpr int kMaxLayoutDeletes = 3;

// Characters first..last (1-based) of a version text, as far as it reaches.
std::string Piece(const std::string& text, std::size_t first, std::size_t last) {
  if (text.size() < first) return {};
  return text.substr(first - 1, last - first + 1);
}

void StampVersions() {
  AP_OtSet.sMPTVer.assign("C.0.01.003");
  const std::string& gdp = gJMGlobal.sGDPBinVer;
  AP_OtSet.sGDPVer.assign(Piece(gdp, 7, 7) + "." + Piece(gdp, 10, 12));
  const std::string& fw = gJMGlobal.sFWBinVer;
  AP_OtSet.sRDTVer.assign(Piece(fw, 7, 7) + "." + Piece(fw, 10, 12));
  const std::tm t = RunLocalTime();
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min);
  AP_OtSet.sMPTime.assign(text);
}

// Removes the data partition of one drive in the system firmware (the settings allow it); false
// when a partition stays after the layout was deleted three times. Talks to the drive.
bool RemovePartition(int port) {
  PortDevInfoRecord& rec = PortDevInfo[port];
  if (AP_INIState.DelVolumeMode == 1) {
    DebugPrint("DelVolumeMode = 1 \n");
    char letter = 0;
    if (GetDriveLetterOfDisk(rec.sDevicePath, letter) == 1) {
      DebugPrint("######### - Target Device is %c\n", letter);
      VolumeHandle volume = OpenVolume(letter);
      int error = 0;
      if (DismountVolume(volume, error) == 0) DebugPrint("DismountVolume Error: %ld\n", static_cast<long>(error));
    }
    int deletes = 0;
    while (VP_FindNtfsPartition(static_cast<BYTE>(port)) != 0) {
      if (deletes == kMaxLayoutDeletes || platform::StopRequested()) return false;
      DeleteDriveLayout(rec.sDevicePath);
      ++deletes;
      DelayMs(1500);
    }
    return true;
  }
  DebugPrint("DelVolumeMode = 0 \n");
  std::vector<BYTE> zero(4096, 0);
  if (VA_W_Zero(static_cast<BYTE>(port), zero.data(), zero.size(), 8, 0) != 1) {
    DebugPrint("######### - VA_W_Zero fail! Port(%d)\n", port + 1);
  }
  // The system reads the cleared layout of this drive again.
  int error = 0;
  auto disk = platform::CurrentVolumeSystem().OpenDiskLayout(rec.sDevicePath, error);
  if (disk) disk->UpdateProperties(error);
  return true;
}

// Removes data partitions from the ready drives in the system firmware; false when the run must
// not start (a partition that may not be removed, one that stays, or Stop). The drives are asked
// off the window's thread, so a drive that stops answering costs its time-outs, not the window.
bool RemovePartitions(RunHost& host) {
  for (int port = 1; port <= g_PortCount && port < kPortCount; ++port) {
    PortDevInfoRecord& rec = PortDevInfo[port];
    if (rec.dwDeviceReady == 0 || !PortInRunLimit(port)) continue;
    rec.iStatus = 0;
    BYTE mode = 0;
    bool ntfs = false;
    const bool asked = RunOffWindow(host, [&] {
      // Held as for the run: a program that has the drive open is found before its first command.
      platform::DriveHold hold(rec.sDevicePath);
      mode = VP_GetCurrentMode(static_cast<BYTE>(port));
      ntfs = mode == kModeSystem && VP_FindNtfsPartition(static_cast<BYTE>(port)) != 0;
    });
    if (!asked) return false;
    if (mode != kModeSystem) {
      DebugPrint("#########Port(%d) - Not sys mode \n", port + 1);
      continue;
    }
    if (!ntfs || AP_INIState.EnNoCheckPartition != 0) continue;
    char message[160];
    std::snprintf(message, sizeof message,
                  "Please remove the #%d SSD's disk partition (NTFS) before initialize the SSD.", port + 1);
    if (AP_INIState.EnDeleteVolumeBeforeMP == 0) {
      host.Message(message, false);
      return false;
    }
    bool removed = false;
    if (!RunOffWindow(host, [&] { removed = RemovePartition(port); })) return false;
    if (!removed) {
      host.Message(message, false);
      return false;
    }
  }
  return true;
}

// Settings a damaged file left to defaults, or cut, reach no drive without the operator's word;
// while a serial-number setting is among them the run is refused: drives could get one serial.
bool DamagedSettingsAllowRun(RunHost& host) {
  const station::DamagedSettings& damaged = station::DamagedSettingsInUse();
  if (damaged.keys.empty()) return true;
  if (!damaged.serial_keys.empty()) {
    host.Message(station::DamagedSerialRefusal(), true);
    return false;
  }
  if (!host.Confirm(station::DamagedSettingsQuestion())) return false;
  station::ConfirmDamagedPages();
  return true;
}

bool Checks(RunHost& host, DecidedSerials& serials) {
  if (!DamagedSettingsAllowRun(host)) return false;
  if (!host.RunCountersSaved()) return false;
  if (!host.CheckEmptyFields() || !host.CheckDeviceNumbering()) return false;
  if ((AP_INIState.SNInputMode == 1 || AP_INIState.SNInputMode == 2) && !host.CheckSerialNumberSetting()) return false;
  if (AP_ParaSet.EN_MATRIX_ODT == 1 && AP_FwSet.timing_setting_after_setfeature.Matrix_Odt_En == 0) {
    DebugPrint("TMC.ini MartixODT is Disable! Para.ini Matrix ODT is Enable!\n");
    host.Message("Please Check TMC.ini and Para.ini! Matrix ODT Setting Fail!\n", false);
    return false;
  }
  const std::vector<CheckItem> items = host.TestItems();
  bool any = false;
  for (const CheckItem& item : items) any = any || item.checked;
  if (!items.empty() && !any) {
    host.Message("Please select test item!", false);
    return false;
  }
  // Everything about the drives' serial numbers and EUI-64s is decided before the first drive
  // command (the partition check below): the pages into the records, the IDs, the barcodes, the
  // plan and the operator's answers. A refusal here leaves every drive as it was.
  if (!host.UpdateUI2Struct()) return false;
  // The download gives the drives the OUI and EUI-64 the records hold, also one a file gave.
  if (AP_INIState.TestItemFlags[kCodeDownload] != 0) {
    if (const auto refusal = station::DeviceIdRecordRefusal()) {
      host.Message(*refusal, true);
      return false;
    }
  }
  if (AP_INIState.TestItemFlags[kCodeDownload] != 0 && AP_INIState.SNInputMode == 3 && AP_INIState.BarCodeInputMode == 2) {
    DebugPrint("######### - Start Barcode input, mode 2\n");
    for (int s = 0; s < kSlotCount; ++s) {
      const WORD port = g_DeviceToPortMap[s];
      if (port >= kPortCount || PortDevInfo[port].dwDeviceReady == 0 || !PortInRunLimit(port)) continue;
      g_BarcodeBoxMode = kBarcodeSerialNumber;
      if (Hooks().ShowBarcodeBox) Hooks().ShowBarcodeBox(port, s + 1);
    }
  }
  if (!DecideSerialPlan(host, serials)) return false;
  if (!RemovePartitions(host)) return false;
  if (!host.ChangeGlobalParameter()) return false;
  if (!host.CheckBinBeforeExecute()) return false;
  const int dies = AP_FlashSet.ucDiePerCE == 0 ? 1 : AP_FlashSet.ucDiePerCE;
  if (AP_INIState.MaxPhyBank * dies > kMaxBanks) {
    host.Message("CE and die count exceed the 8 bank positions of the tables!", true);
    return false;
  }
  if (AP_INIState.TestItemFlags[kCodeDramTest] != 0 && AP_INIState.DramProfile == 0) {
    host.Message("Please select a DRAM type!", true);
    return false;
  }
  if (AP_INIState.TestItemFlags[kCodeDownload] != 0) {
    const std::string chip = Piece(gJMGlobal.sFWBinVer, 47, 53);
    DebugPrint("######### - FW BIN chip version is %s\n", chip.c_str());
    char message[300];
    const std::string& image = AP_INIState.FWOneBinName.str();
    if (chip.compare(0, 7, "KVR7536") == 0 && AP_INIState.EnDRAMless == 1) {
      std::snprintf(message, sizeof message, "The \"%s\" is for KVR7536(DRAM)!\n", image.c_str());
      host.Message(message, true);
      return false;
    }
    if (chip.compare(0, 7, "KVR7548") == 0 && AP_INIState.EnDRAMless == 0) {
      std::snprintf(message, sizeof message, "The \"%s\" is for KVR7548(DRAMless)!\n", image.c_str());
      host.Message(message, true);
      return false;
    }
    if (static_cast<WORD>(AP_INIState.fIDEMACapacity / 3) < AP_INIState.wHSPDCapacity) {
      host.Message("Please adjust HSPD Capacity.\nIt's over (IDEMA/3) Capacity!", true);
      return false;
    }
    if (AP_INIState.wHSPDCapacity < static_cast<WORD>(AP_INIState.dwDynamicCacheOnce)) {
      host.Message("Please adjust Dynamic Cache Once.\nIt's over HSPD Capacity!", true);
      return false;
    }
  }
  if (!VP_ReadGDPtoBuffer()) {
    host.Message("Read GDP to buffer fail!", true);
    DebugPrint("######### - Read GDP to buffer fail!\n");
    return false;
  }
  qx::CapBlockUnitStageWR();
  return true;
}

}  // namespace

bool ExecuteButtonClick(RunHost& host, const std::function<void(bool)>& then) {
  StampVersions();
  host.SetRunning(true);
  // A refused START leaves the drives' records as they were (the partition check clears iStatus
  // of every ready drive before it may refuse).
  int status[kPortCount];
  for (int port = 0; port < kPortCount; ++port) status[port] = PortDevInfo[port].iStatus;
  DecidedSerials serials;
  bool ok = Checks(host, serials);
  const auto restore_status = [&status] {
    for (int port = 0; port < kPortCount; ++port) PortDevInfo[port].iStatus = status[port];
  };
  if (!ok) restore_status();
  // What follows the run runs when its drives have ended, also inside a box opened meanwhile.
  const auto after_run = [&host, &then, &ok] {
    if (ok && host.EnHMUI() == 1 && AP_INIState.ToolMode == 0) host.ShowSettingPage(0);
    host.SetRunning(false);
    // Drives left sorting on their own: the status poll shows them and keeps the window busy
    // until their sorts end, so it comes after the run has given the window back.
    if (ok && AP_INIState.ToolMode == 1 && AP_INIState.TestItemFlags[kCodeSortingLine] != 0) {
      bool connected = false;
      for (const auto& state : g_PortRdtState) connected = connected || state == 1;
      if (connected) {
        if (Hooks().SORTStatusClick) Hooks().SORTStatusClick();
        if (Hooks().StartSortStatusTimer) Hooks().StartSortStatusTimer();
      }
    }
    if (then) then(ok);
  };
  if (ok) {
    for (auto& count : g_DeviceSysBadCount) count = 0;
    // The run may still refuse before its first worker (its serial numbers not reserved).
    ok = MultiExecuteDevice(host, after_run, &serials) != 0;
    if (!ok) {
      restore_status();
      after_run();
    }
  } else {
    after_run();
  }
  return ok;
}
