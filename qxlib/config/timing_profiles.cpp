/*
 * Turns sections of a timing INI file into the TimingSetting records of AP_FwSet. The initial and
 * the best reader follow the same path: load the file, set the flags, build a section name, read
 * the keys, then derive the clock fields. The profile reader only looks up a name and hands it to
 * the caller as text. All lookups go to the IniText::Timing text, so each reader loads its own
 * path first.
 */
#include "qxlib/config/timing_profiles.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "qxlib/config/ini_engine.h"
#include "qxlib/base/trace.h"

namespace {

std::uint32_t Hex(const char* section, const char* key) { return IniReadHex(section, key, 0, IniText::Timing); }
int Int(const char* section, const char* key, int def) { return IniReadInt(section, key, def, IniText::Timing); }

// Classes 100 and 110 give TimingClass 0 and all others 1. Only BestTiming values 1 to 3 raise the
// flag.
void SetFlags(TimingSetting& timing) {
  const WORD timing_class = AP_FlashSet.wTimingClass;
  timing.TimingClass = (timing_class == 100 || timing_class == 110) ? 0 : 1;
  const BYTE best = AP_INIState.BestTiming;
  timing.BestTimingFlag = (best == 1 || best == 2 || best == 3) ? 1 : 0;
}

void FormatSection(char (&section)[64], int type, int clock, int profile) {
  // Type 1, clock 33, profile 0 gives "TIMING_SETTING_TYPE_0103300". The widths are minimums, so a
  // clock of 1200 takes four digits and lengthens the name.
  std::snprintf(section, sizeof section, "TIMING_SETTING_TYPE_%02d%03d%02d", type, clock, profile);
}

// Timing_Mode .. Output_Drive_Strength, the two controller keys, Nifc_Wpn_Odt .. Matrix_Odt_En.
void ReadModeKeys(const char* section, TimingSetting& timing, const char* odt_key) {
  timing.Timing_Mode = BYTE(Hex(section, "Timing_Mode"));
  timing.High_Speed_Setting = BYTE(Hex(section, "High_Speed_Setting"));
  timing.Output_Drive_Strength = BYTE(Hex(section, "Output_Drive_Strength"));
  timing.Controller_Driving = WORD(Int(section, "Controller_Driving", 0));
  // The key comes from the caller because the two readers spell it differently: "Controller_ODT"
  // for the initial timing, "Controller_Odt" for the best.
  timing.Controller_Odt = WORD(Int(section, odt_key, 0));
  timing.Nifc_Wpn_Odt = BYTE(Hex(section, "Nifc_Wpn_Odt"));
  timing.Nifc_Nand_Odt_Pol = BYTE(Hex(section, "Nifc_Nand_Odt_Pol"));
  timing.ZqCalibration = BYTE(Hex(section, "ZqCalibration"));
  timing.Nand_Dcc = BYTE(Hex(section, "Nand_Dcc"));
  timing.Nphy_Bdl_En = BYTE(Hex(section, "Nphy_Bdl_En"));
  timing.Nphy_Io_Odt_En = BYTE(Hex(section, "Nphy_Io_Odt_En"));
  timing.Matrix_Odt_En = BYTE(Hex(section, "Matrix_Odt_En"));
}

void ReadChannelKeys(const char* section, TimingSetting& timing) {
  struct Group {
    const char* base;
    DWORD* values;
  };
  // Each base name is read for channels 0-7, as in "Lcdl_Auto_Update_Ch0". The small c in
  // "Io_Slew_Rate_control1" is part of the key text.
  const Group groups[] = {
      {"Lcdl_Auto_Update", timing.Lcdl_Auto_Update},
      {"Io_Slew_Rate_Control0", timing.Io_Slew_Rate_Control0},
      {"Io_Slew_Rate_control1", timing.Io_Slew_Rate_control1},
      {"Dq_Electronic_Mirroring", timing.Dq_Electronic_Mirroring},
  };
  for (const Group& group : groups) {
    for (int channel = 0; channel < 8; ++channel) {
      char key[64];
      std::snprintf(key, sizeof key, "%s_Ch%d", group.base, channel);
      group.values[channel] = Hex(section, key);
    }
  }
}

}  // namespace

void ComputeTimingClockFields(TimingSetting& timing) {
  const DWORD clock = timing.wFreqVal;
  // Rounds up to whole thousands: a clock of 33 gives (1716 + 999) / 1000 = 2, so the word is
  // 0x0F000200.
  const DWORD word = (((2 * clock * 26 + 999) / 1000) << 8) | 0x0F000000u;
  for (DWORD& value : timing.ClockWord) value = word;
  // The product fits 16 bits for clocks up to 1310.
  timing.ClockTimes50 = WORD(clock * 50);
  timing.ClockTimes5 = WORD(clock * 2 * 5 / 2);
  // Adding the divisor less one makes the division round up. A clock of 800 gives exactly 8 here,
  // then 10 and 2 in the two fields below; a clock of 33 gives 1 in each.
  timing.ClockPer100Up = WORD((2 * clock + 199) / 200);
  timing.ZeroWord = 0;
  timing.ClockPer80Up = BYTE((2 * clock + 159) / 160);
  timing.ClockPer400Up = BYTE((2 * clock + 799) / 800);
  timing.FixedOne[0] = 1;
  timing.FixedOne[1] = 1;
  for (WORD& mask : timing.Mask) mask = 0x0FFF;
}

bool ReadInitTMCIni(const std::string& path) {
  if (path.empty()) return false;
  DebugPrint("ReadInitTMCIni = %s \n", path.c_str());
  // A failed load does not end the function: the flags, timing type and clock fields are still
  // set, and the failure shows only in the return value.
  const bool loaded = LoadTmcIniToBuffer(path);

  TimingSetting& timing = AP_FwSet.init_timing_setting;
  SetFlags(timing);
  int type = 0;
  // The TimingType constants follow the formula at the end of ReadBestTMCIni, type * 100000 +
  // clock * 100 + profile, with clock 33 and profile 0: type 10 gives 1003300.
  switch (AP_INIState.DefaultTiming) {
    case 1:
    case 3:
      type = 1;
      timing.TimingType = 103300;
      break;
    case 2:
      type = 10;
      timing.TimingType = 1003300;
      break;
    default:
      type = 0;
      timing.TimingType = 3300;
      break;
  }
  char section[64];
  FormatSection(section, type, 33, 0);
  DebugPrint("######### - Initial timing is %s\n", section);
  timing.wFreqVal = 33;

  ReadModeKeys(section, timing, "Controller_ODT");
  ReadChannelKeys(section, timing);
  ComputeTimingClockFields(timing);
  if (timing.wFreqVal == 0) DebugPrint("######### - AP_FwSet.init_timing_setting.wFreqVal is 0!\n");
  return loaded;
}

bool ReadBestTMCIni(const std::string& path) {
  if (path.empty()) return false;
  DebugPrint("ReadBestTMCIni = %s \n", path.c_str());
  const bool loaded = LoadTmcIniToBuffer(path);

  TimingSetting& timing = AP_FwSet.timing_setting_after_setfeature;
  SetFlags(timing);
  const int interface_type = AP_FlashSet.ucInterfaceType;
  const int clock = AP_INIState.Clock;
  // The profile number is part of the section name, so SetFeatureSettingProfile must be set before
  // this call.
  const int profile = AP_FwSet.SetFeatureSettingProfile;
  char section[64];
  FormatSection(section, interface_type, clock, profile);
  DebugPrint("######### - Best timing is %s\n", section);

  // The section is chosen by the configured clock, but the frequency used is the section's own
  // Clock key. A missing key gives 0, which makes the function return false further down.
  timing.wFreqVal = WORD(Int(section, "Clock", 0));
  ReadModeKeys(section, timing, "Controller_Odt");
  // Depends on ReadModeKeys having just read the switch. When it is 0, MatrixOdt keeps its earlier
  // contents.
  if (timing.Matrix_Odt_En != 0) {
    for (int c = 0; c < 4; ++c) {
      for (int e = 0; e < 8; ++e) {
        char key[32];
        std::snprintf(key, sizeof key, "Matrix_Odt_Ch%dCe%d", c, e);
        AP_FwSet.MatrixOdt[c][e] = Hex(section, key);
        DebugPrint("Matrix_Odt_Ch%dCe%d = 0x%x\n", c, e, unsigned(AP_FwSet.MatrixOdt[c][e]));
      }
    }
  }
  ReadChannelKeys(section, timing);
  ComputeTimingClockFields(timing);
  // The mode, channel and clock fields are already overwritten at this point, so false does not
  // mean the record is unchanged.
  if (timing.wFreqVal == 0) {
    DebugPrint("######### - AP_FwSet.timing_setting_after_setfeature.wFreqVal is 0!\n");
    return false;
  }
  // Interface type 2, clock 600 and profile 5 give 260005.
  timing.TimingType = DWORD(interface_type) * 100000u + DWORD(clock) * 100u + DWORD(profile);
  return loaded;
}

bool ReadBestTMCProfileIni(const std::string& path, char* output, std::size_t output_size) {
  if (path.empty()) return false;
  DebugPrint("ReadBestTMCProfileIni = %s \n", path.c_str());
  const bool loaded = LoadTmcIniToBuffer(path);

  char key[32];
  char section[32];
  std::snprintf(key, sizeof key, "CH_NUM_%d", int(AP_INIState.Channel));
  std::snprintf(section, sizeof section, "TMC_SELECT_%dLUN", int(AP_FlashSet.ucDiePerCE));
  DebugPrint("######### - %s\n", key);
  DebugPrint("######### - %s\n", section);

  char value[200];
  IniReadString(section, key, "0000000_0000000_0000000_0000000", value, int(sizeof value), IniText::Timing);

  // Pieces between underscores, numbered from 1; empty pieces are skipped.
  std::string_view rest(value);
  int number = 0;
  while (!rest.empty()) {
    const std::size_t cut = rest.find('_');
    const std::string_view piece = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    // Skipping before the count goes up means a doubled underscore does not shift the numbering:
    // in "A__B", B is still number 2.
    if (piece.empty()) continue;
    ++number;
    const std::string text(piece);
    DebugPrint("######### - CE_NUM_%d is %s\n", number, text.c_str());
    // Bank 2 on "A_B_C" takes "B". If no number matches, the loop runs out of text and the output
    // is never touched.
    if (number != AP_INIState.Bank) continue;
    if (output_size == 0) break;
    // The strict comparison keeps one byte for the terminator: a 7-character name needs an
    // output_size of at least 8.
    if (piece.size() < output_size) {
      std::memcpy(output, piece.data(), piece.size());
      output[piece.size()] = '\0';
    } else {
      DebugPrint("######### - profile %s does not fit %d characters\n", text.c_str(), int(output_size) - 1);
      // The replacement is bounded too, so an output of 4 bytes receives "000".
      std::snprintf(output, output_size, "%s", "0000000");
    }
    break;
  }
  return loaded;
}
