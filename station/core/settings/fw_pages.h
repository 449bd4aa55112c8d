// The two firmware setting pages of the station window ("SYS FW Setting" and "SORT FW Setting"):
// which control shows which settings key, and the encodings particular to them (DRAM size of a
// DRAM type, the packed PCIe limit, signed temperatures, the LED pattern and light times, the
// special test case). No Qt: the window builds its controls from this table and moves texts,
// indexes and ticks; every value is decided here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qxlib/config/settings_file.h"

namespace station {

enum class FwPage : std::uint8_t { kSys, kSort };

// How a control converts; the special ones are handled by the window with the functions below.
enum class FwKind : std::uint8_t {
  kDec,       // TLabeledEdit, decimal
  kDecEmpty0, // TLabeledEdit, decimal, an empty text stores 0
  kCheck,     // QCheckBox
  kIndex,     // QComboBox (items given)
  kShownDec,  // TLabeledEdit shown from the record, never copied back
  kShownCheck,  // QCheckBox shown from the record (disabled), never copied back
  kSpecial,   // handled by name
};

struct FwPageControl {
  const char* name;     // object name
  const char* caption;  // label or check-box text
  FwPage page;
  const char* group;    // group box caption
  const char* section;  // settings section and key of the field
  const char* key;
  FwKind kind;
  std::vector<std::string> items;  // combo items
  bool hidden = false;
};

// Every control of the two pages, in the order the pages copy them.
const std::vector<FwPageControl>& FirmwarePageControls();
// The field behind a settings key; nullopt for a key the settings file does not know.
std::optional<qx::FieldRef> FieldOfKey(std::string_view section, std::string_view key);

// The 50 items of the DRAM type list and the DRAM size in MB of an item ("None", "FPGA_DEN4G"
// and anything beyond the list give 128).
const std::vector<std::string>& DramTypeItems();
std::uint32_t DramSizeOfProfile(int item);

// The settings this station fixes whatever a file says: it builds DRAM-less drives and runs
// neither the NAND reset, the DQS nor the NAND time check.
void ApplyStationFixedSettings();
// The rules the switches of the pages keep, applied to the records as a load leaves them, so that
// the pages show what the drives get: DRAM-less has no DRAM type and no DRAM test, and HMB only
// comes with DRAM-less; Pure SLC and Pure TLC exclude each other (Pure SLC stays); "None" is no
// TCG type while TCG is on. Returns one line for each value it changed.
std::vector<std::string> ApplySwitchRules();

// LimitNVMeSpeed: high nibble the PCIe generation, low nibble the lane count.
std::uint8_t StorePcieGeneration(std::uint8_t packed, int item);
std::uint8_t StorePcieLanes(std::uint8_t packed, int item);
int PcieGenerationItem(std::uint8_t packed);
int PcieLaneItem(std::uint8_t packed);

// TempDiff, sign and magnitude in 8 bits (-127..127); MinThermal, two's complement (-128..127).
// nullopt: no number, or one the byte cannot hold.
inline constexpr std::int64_t kTempDiffMin = -127, kTempDiffMax = 127;
inline constexpr std::int64_t kMinThermalMin = -128, kMinThermalMax = 127;
std::optional<std::uint8_t> ParseTempDiff(std::string_view text);
std::string ShowTempDiff(std::uint8_t value);
std::optional<std::uint8_t> ParseMinThermal(std::string_view text);
std::string ShowMinThermal(std::uint8_t value);

// The LED pattern: per group (running, pass, fail) 0 light, 1 dark, 2 blinking, -1 none ticked.
struct LedChoice {
  int running = -1;
  int pass = -1;
  int fail = -1;
  bool enabled = false;
};
std::uint8_t BuildLedFeature(const LedChoice& choice);
// The buttons to tick for a stored pattern; a group whose two bits are 0 is left as it is (-1).
LedChoice ShowLedFeature(std::uint8_t value);

// Light times in units of 10 ms, edited in seconds: empty stores 0, else seconds * 100 truncated.
std::optional<std::uint16_t> ParseLightTime(std::string_view text);
std::string ShowLightTime(std::uint16_t value);

// The SORT page's total loop count: the SLC and Non-SLC loop counts added, kept at the largest
// 32-bit count rather than wrapped.
std::uint32_t TestLoopTotal(std::uint32_t slc, std::uint32_t non_slc);
// The refusal of the Non-SLC loop count (captioned `non_slc_label`) when the two counts, as the
// page's texts hold them, add up beyond a 32-bit count; nullopt otherwise (a text that is no
// number is refused by its own field).
std::optional<std::string> TestLoopTotalRefusal(std::string_view slc_text, std::string_view non_slc_label,
                                                std::string_view non_slc_text);

// wSpecialTestCase from EntProgTh and EnPagetProgTh; other values leave `current`.
std::uint16_t SpecialTestCase(std::uint8_t ent_prog, std::uint8_t page_prog, std::uint16_t current);

}  // namespace station
