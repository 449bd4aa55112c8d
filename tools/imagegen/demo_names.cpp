/*
 * Picks the demo image's name parts, memory code and clock from a settings folder by running the
 * parameter derivation twice over shared global records. The main INI names the flash and,
 * optionally, its list file; the list must be loaded before the flash can be looked up. The first
 * derivation supplies the dies per CE needed for counting, and the second uses the stored counts.
 * Each failure prints a message to stderr and returns false.
 */
#include "demo_names.h"

#include <iostream>

#include "qxlib/config/flash_list.h"
#include "qxlib/config/global_parameters.h"
#include "qxlib/config/para_ini.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/config/settings_file.h"
#include "qxlib/base/settings_records.h"

bool DeriveDemoSelection(const std::string& settings_dir, DemoSelection& selection) {
  const std::string folder = settings_dir + "/";
  AP_OtSet.sToolPath = folder;
  if (!ReadMainIni(folder + "DORORU.ini")) {
    std::cerr << "qx_imagegen: cannot read " << folder << "DORORU.ini\n";
    return false;
  }
  const std::string flash_list = folder + (AP_INIState.ExtFlashFile.empty() ? "Flash.ini" : AP_INIState.ExtFlashFile.str());
  int vendors = 0;
  int entries = 0;
  if (!LoadFlashList(flash_list, vendors, entries) || entries == 0) {
    std::cerr << "qx_imagegen: cannot read the flash list " << flash_list << "\n";
    return false;
  }
  const int index = FindFlashByUniName(FlashList, kMaxFlashEntries, AP_INIState.FlashUniName.c_str());
  if (!QX_UpdateGlobalParameter(static_cast<WORD>(index), &AP_INIState)) {
    std::cerr << "qx_imagegen: the derivation refused the demo flash\n";
    return false;
  }
  // The station derives again after its die remap has counted the logical dies and the parameter
  // INI section of that count has been read; the image name depends on both. Count the dies and
  // LUN positions the settings' die map selects the way the die remap does.
  const int dies_per_ce = AP_FlashSet.ucDiePerCE < 8 ? AP_FlashSet.ucDiePerCE : 8;
  // One bit per LUN position, so a position used on several CEs counts once, while dies counts
  // each occurrence. Two CEs with positions 0 and 1 both set give dies 4, luns 0b11 and a LUN
  // count of 2.
  unsigned luns = 0;
  int dies = 0;
  for (int c = 0; c < kMaxChannels; ++c) {
    for (int e = 0; e < kMaxCEs; ++e) {
      if (dies_per_ce < 2) {
        if (AP_INIState.bDieStatus[c][e] == 0) continue;
        dies += dies_per_ce;
        luns |= 1u;
        continue;
      }
      // Positions above 3 are not counted, even when dies_per_ce is as high as 8.
      for (int l = 0; l < dies_per_ce && l < 4; ++l) {
        if (AP_INIState.bDieStatusMultiLun[c][e][l] == 0) continue;
        ++dies;
        luns |= 1u << l;
      }
    }
  }
  int lun_count = 0;
  for (int l = 0; l < dies_per_ce; ++l)
    if (luns & (1u << l)) ++lun_count;
  AP_INIState.bLunCount = static_cast<BYTE>(lun_count);
  AP_INIState.bDieNumCount = static_cast<BYTE>(dies);
  LoadParaIni();
  if (!QX_UpdateGlobalParameter(static_cast<WORD>(index), &AP_INIState)) {
    std::cerr << "qx_imagegen: the derivation refused the demo flash\n";
    return false;
  }

  const std::string name = BuildFwBinName();
  selection.sys_name = name.substr(0, 8);
  selection.bin_type = AP_INIState.FlashUniName.str().substr(0, 4);
  selection.mem_code = AP_FlashSet.ucNandMemCode;
  selection.clock = AP_INIState.Clock;
  // Only the first eight characters are checked, and the selection is already filled when this
  // returns false.
  if (selection.sys_name.find('#') != std::string::npos) {
    std::cerr << "qx_imagegen: the demo flash derives an incomplete image name " << name << "\n";
    return false;
  }
  return true;
}
