// Timing profiles: the NAND interface timing files ("TMC_*.ini") of one sub-folder of "TMC/".
// Sections are named "TIMING_SETTING_TYPE_%02d%03d%02d" (type code, clock in MHz, profile
// number). The initial timing is read into AP_FwSet.init_timing_setting, the best timing into
// AP_FwSet.timing_setting_after_setfeature (with the matrix ODT table); a profile table
// ("TMC_SELECT_<dies per CE>LUN", key "CH_NUM_<channels>") names the profile of each CE count.
#pragma once

#include <cstddef>
#include <string>

#include "qxlib/base/parameter_records.h"

// The values computed from wFreqVal: the clock words and figures, the two ones and the masks.
void ComputeTimingClockFields(TimingSetting& timing);

// Fills AP_FwSet.init_timing_setting from the section chosen by [FlashSetting] DefaultTiming at
// 33 MHz. False for an empty path (nothing read) or a file that cannot be loaded (the record
// then holds the defaults).
bool ReadInitTMCIni(const std::string& path);

// Fills AP_FwSet.timing_setting_after_setfeature and, when Matrix_Odt_En is set, the matrix ODT
// table from the section of the flash's interface type, [FlashSetting] Clock and
// SetFeatureSettingProfile. False for an empty path, a file that cannot be loaded, or a section
// without a usable Clock (the timing type is then left as it was).
bool ReadBestTMCIni(const std::string& path);

// Copies the profile name for the current CE count ([FlashSetting] Bank) into `output` (a text
// of output_size bytes). A Bank of 0 or above the number of names leaves the output as it was;
// a name that does not fit the output gives "0000000", the name of no profile. False for an
// empty path or a file that cannot be loaded.
bool ReadBestTMCProfileIni(const std::string& path, char* output, std::size_t output_size);
