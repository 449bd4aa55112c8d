// Test and benchmark helper: a station configured from the demo tool folder the build lays out
// (settings, flash list, parameter INI, timing profiles and generated images, derived as a run
// start does), simulated drives that match its flash, and the production steps of one drive run
// in the worker's order from the diagnostic-firmware load to the table check. The helper stands
// in for the per-drive worker of the station, which it does not replace: it records the error
// code of the first failing step (0 when the drive passed) and keeps the step's response.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/config/global_parameters.h"
#include "qxlib/config/image_files.h"
#include "qxlib/config/ini_engine.h"
#include "qxlib/config/para_ini.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/config/settings_file.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/config/sys_param.h"
#include "qxlib/config/timing_profiles.h"
#include "qxlib/proc/diag_programs.h"
#include "qxlib/proc/gdp_load.h"
#include "qxlib/proc/mode_control.h"
#include "qxlib/proc/steps_checks.h"
#include "qxlib/proc/steps_results.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"
#include "qxlib/transport/vendor_commands.h"
#include "simdrive/fault_layer.h"
#include "simdrive/firmware/firmware.h"
#include "simdrive/sim_drive.h"
#include "station/sim/station_sim.h"
#include "tests/support/port_buffers.h"

namespace mp_run {

using qx_test::PortBuffers;

// Step codes of the error code table that the sequence records.
enum Code : int {
  kPass = 0,
  kFlashModule = 1,
  kBusInterface = 3,
  kFlashInterface = 4,
  kDramTest = 5,
  kPreformat = 7,
  kDownload = 8,
  kRwTest = 10,
  kCheckTables = 11,
  kLoaderBlock = 37,
  kThermal = 71,
  kSortingBlocks = 89,
  kCalibration = 96,
  kNoErrorCode = -1,  // vendor mode, diagnostic-firmware load or init failed (no code recorded)
};

inline std::string DemoFolder() {
  return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "demo-tool").string() + "/";
}

// Loads the demo settings and derives the records as a run start does. False when any part of
// the configuration cannot be had.
inline bool LoadDemoStation() { return station_sim::LoadDemoStation(DemoFolder()); }

using station_sim::MakeStationDrive;
using station_sim::StationDrive;
using station_sim::StationGeometry;

// The work areas of one drive's run, each step's response buffer kept after it.
struct Result {
  int code = kPass;
  std::vector<BYTE> response = std::vector<BYTE>(256 * 1024, 0);
  DWORD step_detail = 0;
  BYTE step_byte = 0;
};

// The production steps of one drive in the worker's order (MP tool mode).
inline Result RunMpSequence(BYTE port, const char* serial, const char* eui64, const char* psid) {
  Result r;
  auto& res = r.response;
  const auto on = [](int code) { return AP_INIState.TestItemFlags[code] != 0; };
  const auto clear = [&] { std::fill(res.begin(), res.end(), BYTE{0}); };
  const auto fail = [&](int code) {
    r.code = code;
    return r;
  };
  std::array<BYTE, kInitBlockBytes> init{};
  if (!VP_EnableVendorCmd(port, 1) || VP_LoadGDP(port, 1, 1) != 1) return fail(kNoErrorCode);
  if (!VP_EnableVendorCmd(port, 1) || !VP_InitGDP(port, init)) return fail(kNoErrorCode);
  clear();
  if (on(kFlashModule) && !VP_PROC_CheckFlashModule(port, res.data(), res.size())) return fail(kFlashModule);
  if (VC_GDP_CmdSwitchToLegacy(port) != 1) return fail(kNoErrorCode);
  DelayMs(1500);

  // Sorting results on the drive, when the settings inherit them.
  if (on(kPreformat) && ((AP_INIState.EnInheritRDT != 0 && AP_INIState.EnInheritSorting == 0) ||
                         AP_INIState.EnAutoInherit != 0)) {
    WORD blocks[kMaxChannels][kMaxBanks] = {};
    if (!VP_PROC_GetSortingResultBlock(port, blocks)) return fail(kSortingBlocks);
    const int positions = AP_INIState.MaxPhyBank * (AP_FlashSet.ucDiePerCE == 0 ? 1 : AP_FlashSet.ucDiePerCE);
    std::vector<BYTE> pages(256 * 1024);
    for (int channel = 0; channel < AP_INIState.MaxPhyChannel; ++channel) {
      for (int bank = 0; bank < positions && bank < kMaxBanks; ++bank) {
        const bool absent = AP_FlashSet.ucDiePerCE > 1 ? AP_INIState.bOriDieMapMultiLun[channel][bank] == 0xFF
                                                       : bank >= kMaxCEs || AP_INIState.bOriDieMap[channel][bank] == 0xFF;
        if (absent) continue;
        clear();
        if (blocks[channel][bank] == 0) {
          res[0] = 0xE0, res[1] = static_cast<BYTE>(channel), res[2] = static_cast<BYTE>(bank);
          return fail(kSortingBlocks);
        }
        const int result = VP_PROC_CheckSortingResult(port, pages.data(), pages.size(), static_cast<BYTE>(channel),
                                                      static_cast<BYTE>(bank), blocks[channel][bank]);
        if (result == kSortResultPass) continue;
        if (AP_INIState.EnPartialTbl != 0 && result != kSortResultNoResult) continue;
        res[0] = 0xE1, res[1] = static_cast<BYTE>(channel), res[2] = static_cast<BYTE>(bank);
        return fail(result);
      }
    }
  }

  clear();
  if (on(kBusInterface) && !VP_PROC_BusInterfaceTest(port, res.data(), res.size())) return fail(kBusInterface);
  clear();
  if (on(kFlashInterface) && !VP_PROC_FlashInterfaceTest(port, res.data(), res.size(), r.step_byte)) {
    return fail(kFlashInterface);
  }
  if (AP_INIState.EnCalibration != 0 && !VP_Calibration(port)) return fail(kCalibration);
  clear();
  if (on(kDramTest) && !VP_PROC_DramTest(port, res.data(), res.size(), r.step_byte)) return fail(kDramTest);
  clear();
  if (!VP_PROC_GetLoaderBlock(port, res.data(), res.size(), 0)) return fail(kLoaderBlock);
  if (on(kPreformat)) {
    BYTE mode = AP_INIState.EnEraseSearch  ? kPreformatEraseSearch
                : AP_INIState.EnFactoryBad ? kPreformatFactoryBad
                : AP_INIState.EnInheritFW  ? kPreformatInheritLater
                : AP_INIState.EnInheritRDT ? kPreformatInheritRdt
                                           : 0;
    clear();
    std::snprintf(AP_Instance[port].sSerialNum, sizeof AP_Instance[port].sSerialNum, "%.20s", serial);
    if (!VP_PROC_Preformat(port, res.data(), res.size(), mode)) return fail(kPreformat);
  }
  if (on(kDownload)) {
    if (VP_check_efuse_temperature(port) != 1) return fail(kThermal);
    clear();
    if (!VP_PROC_DownloadProgram(port, res.data(), res.size(), serial, eui64, psid)) return fail(kDownload);
  }
  clear();
  if (on(kRwTest) && !VP_PROC_RWTest(port, res.data(), res.size(), r.step_byte)) return fail(kRwTest);
  clear();
  if (on(kCheckTables) && !VP_PROC_CheckTables(port, res.data(), res.size(), r.step_byte)) return fail(kCheckTables);
  return r;
}

}  // namespace mp_run
