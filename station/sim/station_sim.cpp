/*
 * Loads a tool folder into the global settings records and makes simulated drives from them.
 * LoadDemoStation fills AP_INIState and AP_FlashSet; StationGeometry and MakeStationDrive read
 * them, so a drive made before loading does not carry the configured flash. Each drive is a
 * controller whose commands go to a fault layer wrapped around the firmware.
 */
#include "station/sim/station_sim.h"

#include <span>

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
#include "station/core/run/panel_view.h"
#include "station/core/run/run_engine.h"
#include "station/core/settings/station_settings.h"

namespace station_sim {

bool LoadDemoStation(const std::string& folder) {
  // The station as its demo folder sets it up: no port map or flash choice of before stays.
  station::ResetStationSettings();
  ResetSettingsRecords();
  ResetParameterRecords();
  ResetFlashList();
  qx::ResetIniEngine();
  qx::ResetDriveParameterSets();
  // From here on each step returns false at its first failure and leaves the records as far as
  // they were filled; the next call starts with the resets above.
  if (!ReadMainIni(folder + "DORORU.ini")) return false;
  AP_OtSet.sToolPath = folder;
  // The mount time of the serial numbers, as the station's start sets it.
  AP_INIState.SNTimeString.assign(SNTimeString(RunLocalTime()));
  int vendors = 0;
  int entries = 0;
  if (!LoadFlashList(folder + AP_INIState.ExtFlashFile.str(), vendors, entries)) return false;
  // Needs MPChannel and MPBank from the settings, and must come before LoadParaIni, which depends
  // on the die count set here.
  UseWholeDieMap();
  // As the run start does: the die count of the remap selects the parameter INI section, then
  // the derivation.
  LoadParaIni();
  const int index = FindFlashByUniName(FlashList, entries, AP_INIState.FlashUniName.c_str());
  if (index < 0 || !QX_UpdateGlobalParameter(static_cast<WORD>(index), &AP_INIState)) return false;
  const std::string tmc = folder + "TMC/" + AP_INIState.TMCFolder.str() + "/TMC_TGL2.ini";
  if (!ReadInitTMCIni(tmc) || !ReadBestTMCIni(tmc)) return false;
  qx::ImageCheckReport report;
  // The chain stops at the first image that fails, so the GDP image is read into its buffer after
  // all checks have returned 1.
  return qx::CheckGDPBin(report) == 1 && qx::CheckFWBin(1, report) == 1 && qx::CheckLDPCBin() == 1 &&
         qx::CheckNandMemBin() == 1 && qx::CheckUEFIBin() == 1 && qx::CheckOPALBin() == 1 && VP_ReadGDPtoBuffer();
}

void UseWholeDieMap() {
  AP_INIState.bLunCount = 1;
  AP_INIState.MaxPhyChannel = AP_INIState.MPChannel;
  AP_INIState.MaxPhyBank = AP_INIState.MPBank;
  // Logical dies are numbered channel by channel: with 2 channels and 2 banks, channel 1 CE 0
  // becomes die 2. The counter ends as the die count, here 4.
  BYTE logical = 0;
  for (int c = 0; c < kMaxChannels; ++c) {
    for (int e = 0; e < kMaxCEs; ++e) {
      const bool used = c < AP_INIState.MPChannel && e < AP_INIState.MPBank;
      AP_INIState.bChBankUI[c][e] = used ? 1 : 0xFF;
      AP_INIState.bOriDieMap[c][e] = used ? 1 : 0xFF;
      AP_INIState.bRemapDieMap[c][e] = used ? logical++ : 0xFF;
    }
    // With one LUN in use the multi-LUN maps hold no die, so they are filled with 0xFF, the mark
    // for an unused position.
    for (int e = 0; e < 8; ++e) {
      AP_INIState.bOriDieMapMultiLun[c][e] = 0xFF;
      AP_INIState.bRemapDieMapMultiLun[c][e] = 0xFF;
    }
  }
  AP_INIState.bDieNumCount = logical;
}

simdrive::NandGeometry StationGeometry() {
  simdrive::NandGeometry g;
  g.channels = AP_INIState.MaxPhyChannel;
  g.banks = AP_INIState.MaxPhyBank;
  // A die count of 0 is taken as 1, which also keeps the division for the blocks below from
  // dividing by zero.
  g.luns = AP_FlashSet.ucDiePerCE == 0 ? 1 : AP_FlashSet.ucDiePerCE;
  g.planes = AP_FlashSet.ucPlanes;
  // The flash record counts the blocks of all LUNs together: 2960 blocks on 2 LUNs give 1480 each.
  g.blocks = static_cast<std::uint16_t>(AP_FlashSet.wBlocks / g.luns);
  g.pages = AP_FlashSet.wPages;
  // Converts from 512-byte sectors: 32 sectors make a 16384-byte page.
  g.page_size = AP_FlashSet.bPageSector * 512u;
  return g;
}

void SetGpioCode(simdrive::Firmware& firmware, int code) {
  // The code reads hundreds from bit 6 of byte 0, tens from bit 7 of byte 0, units from bit 0 of byte 2.
  std::uint32_t value = 0;
  // Each digit counts just as zero or non-zero. 110 sets bits 6 and 7 (0xC0), 101 sets bits 6 and
  // 16 (0x10040), and 210 gives the same value as 110.
  if (code / 100 % 10 != 0) value |= 1u << 6;
  if (code / 10 % 10 != 0) value |= 1u << 7;
  if (code % 10 != 0) value |= 1u << 16;
  firmware.SetRegister(kGpioRegister, value);
}

StationDrive MakeStationDrive(simdrive::DriveConfig config) {
  config.controller.off_bus_ms = 800;
  StationDrive s;
  s.drive = std::make_shared<simdrive::SimDrive>(config);
  // The firmware needs the controller to be built, so it is attached after the drive exists. The
  // controller is given the fault layer, not the firmware itself; otherwise the faults set on it
  // later would have no effect.
  s.drive->WithController([&](simdrive::NvmeController& controller) {
    s.firmware = std::make_shared<simdrive::Firmware>(controller, StationGeometry());
    s.faults = std::make_shared<simdrive::FaultLayer>(s.firmware);
    controller.SetFirmware(s.faults);
    return 0;
  });
  // The controller got its program from the config before this firmware was attached, so the
  // firmware is told of it here.
  s.firmware->OnProgramChanged(config.controller.program);
  s.firmware->SetFlashId(std::span<const std::uint8_t>(AP_FlashSet.abFlashId, 6));
  s.firmware->SetEfuse(kEfuseThermalIndex, 0x55);
  SetGpioCode(*s.firmware, AP_FlashSet.wTimingClass);
  return s;
}

}  // namespace station_sim
