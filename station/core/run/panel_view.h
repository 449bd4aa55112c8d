// What the window shows of a drive between runs, and the small texts beside the panels: the
// elapsed time of a run, the yield and the serial-number time text. Pure functions: the window
// reads its controls and records, calls these and puts the results on screen.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "qxlib/base/instance.h"

inline constexpr std::uint32_t kColorSilver = 0xC0C0C0;  // drive holds a data partition

// The settings a panel's look depends on.
struct PanelSettings {
  bool en_download = false;      // test item Download (serial numbers are shown)
  bool en_hmui = false;          // the per-drive result boxes are shown
  bool sort_tool = false;        // ToolMode 1
  BYTE run_sorting_mode = 0;     // RunSortingMode
  bool en_sorting_line = false;  // test item Sort Connection Mode
};

// The settings of the records as they stand (AP_INIState, AP_RDT_Param) with the window's EnHMUI.
PanelSettings CurrentPanelSettings(bool en_hmui);

// How the per-drive result box of a slot is to look.
enum class HmBox {
  kResult,  // cleared, green, filled with the drive's result texts
  kFail,    // red, with the panel's status text
  kIdle,    // yellow, text kept
  kKeep,    // untouched
};

struct PanelLook {
  std::string status_text;                    // empty: the label keeps its text
  std::optional<std::uint32_t> panel_color;   // none: the panel keeps its colour
  std::optional<std::string> serial_text;     // the serial-number edit's text, when shown
  HmBox hm = HmBox::kKeep;                    // only meaningful with en_hmui
  bool sort_done = false;                     // iStatus 4: traced by the caller
};

// True when the look depends on what the drive runs (an idle drive): only then must the caller
// ask the drive for its mode and partition.
bool PanelNeedsMode(const PortDevInfoRecord& record);

// The mode of an idle drive that was not asked (its slot was mapped anew meanwhile): its label
// keeps its text.
inline constexpr BYTE kModeNotAsked = 0xFF;

// The look of a mapped slot whose port record is record. mode is VP_GetCurrentMode of the drive
// (0: it did not answer) and ntfs_partition IsSysFwWithNtfsPartition, both asked only when
// PanelNeedsMode. no_answer: the drive failed because it did not answer before its first step.
// held_by: the program that had the drive as its run began (PortHeldBy), shown in place of "No answer".
PanelLook PanelView(const PortDevInfoRecord& record, const PanelSettings& settings, BYTE mode, bool ntfs_partition,
                    bool no_answer = false, const std::string& held_by = {});

// "1 Hour 1 Min 1 Sec": each part with its word, left out when 0; "" for 0 or less.
std::string ElapsedTimeText(std::int64_t seconds);

// "%d / %d": passes and tested drives.
std::string YieldText(std::uint32_t passes, std::uint32_t total);

// month x 2^22 + day x 2^17 + hour x 2^12 + minute x 2^6 + second of a local time (the caller's
// clock), as seven upper-case hexadecimal digits.
std::string SNTimeString(const std::tm& time);
