// Test and benchmark helper: a station configured from the demo tool folder the build lays out
// (settings, flash list, parameter INI, timing profiles and generated images, derived as a run
// start does), simulated drives that match its flash, and the production flow of one drive run
// by the station's worker: the drive's code (0 when it passed) and the failed step's detail.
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
#include "qxlib/base/usb_records.h"
#include "station/core/run/run_engine.h"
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

// The production flow of one drive through the station's worker, on the calling thread: the
// serial number, EUI-64 and PSID as given, every other setting from the records. Returns the
// drive's code (kNoErrorCode for a failure without one) and the failed step's detail.
inline Result RunMpSequence(BYTE port, const char* serial, const char* eui64, const char* psid) {
  // The failure-detail buffers of the port, kept for the life of the process.
  static std::array<std::vector<BYTE>, kPortCount> details;
  std::vector<BYTE>& detail = details[port];
  detail.assign(2 * kStepCodeCount * kErrorDetailBytes, 0);
  for (int c = 0; c < kStepCodeCount; ++c) {
    ErrorDetailBuf[port][c] = detail.data() + c * kErrorDetailBytes;
    ErrorDetailBuf2[port][c] = detail.data() + (kStepCodeCount + c) * kErrorDetailBytes;
  }
  INIStateRecord saved_serial_settings;
  saved_serial_settings.SNInputMode = AP_INIState.SNInputMode;
  saved_serial_settings.EnZezavaSNtoEUI64 = AP_INIState.EnZezavaSNtoEUI64;
  saved_serial_settings.EUI64 = AP_INIState.EUI64;
  AP_INIState.SNInputMode = 3;  // the serial number as a barcode gives it
  AP_INIState.EnZezavaSNtoEUI64 = 0;
  AP_INIState.EUI64.assign(eui64);
  std::snprintf(gJMGlobal.sBurnedSerialNum[port], sizeof gJMGlobal.sBurnedSerialNum[port], "%s", serial);
  std::snprintf(PortDevInfo[port].sPSID, sizeof PortDevInfo[port].sPSID, "%s", psid);

  threadParam param;
  param.port = port;
  param.slot = port % kSlotCount;
  param.AP_INIState_Thread = AP_INIState;
  for (int code = 1; code <= 35; ++code) param.N += AP_INIState.TestItemFlags[code] != 0;
  ExecuteDeviceThread(param);

  AP_INIState.SNInputMode = saved_serial_settings.SNInputMode;
  AP_INIState.EnZezavaSNtoEUI64 = saved_serial_settings.EnZezavaSNtoEUI64;
  AP_INIState.EUI64 = saved_serial_settings.EUI64;

  Result r;
  const PortDevInfoRecord& rec = PortDevInfo[port];
  if (rec.iResult == 1) {
    for (int c = 0; c < kStepCodeCount; ++c) ErrorDetailBuf[port][c] = ErrorDetailBuf2[port][c] = nullptr;
    return r;
  }
  r.code = rec.dwFailCode == 0 ? kNoErrorCode : static_cast<int>(rec.dwFailCode);
  const int detail_code = r.code == 67 || r.code == 69 || r.code == 70 || r.code == 83 || r.code == 84 || r.code == 90
                              ? kSortingBlocks
                              : r.code;
  if (detail_code > 0 && detail_code < kStepCodeCount) {
    std::copy_n(ErrorDetailBuf[port][detail_code], kErrorDetailBytes, r.response.begin());
  }
  // The port's tables hand the buffers back to nobody: they belong to this helper.
  const auto release = [port] {
    for (int c = 0; c < kStepCodeCount; ++c) ErrorDetailBuf[port][c] = ErrorDetailBuf2[port][c] = nullptr;
  };
  r.step_detail = static_cast<DWORD>(rec.dwStepDetail);
  r.step_byte = (r.code == kFlashInterface || r.code == kDramTest) ? rec.ucStepDetail : static_cast<BYTE>(rec.dwStepDetail);
  release();
  return r;
}

}  // namespace mp_run
