/*
 * Turns a drive's port record into the text, colour and result-box state of its panel, and formats
 * the small texts beside the panels. PanelView returns early for passed and failed drives; other
 * statuses start from the running colour, and the mode and partition arguments count for iStatus 0
 * alone. CurrentPanelSettings takes a copy of the global settings, so one look is judged on one
 * set of values.
 */
#include "station/core/run/panel_view.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "qxlib/base/settings_records.h"
#include "station/core/error_codes.h"
#include "station/core/run/run_state.h"

namespace {

constexpr int kCheckTemperature = 17;

// Texts longer than 159 characters are cut off. The values go through C varargs, so each must
// match its format specifier.
std::string Format(const char* format, auto... values) {
  char text[160];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// A code outside the table falls back to row 0, which keeps the index in bounds.
const ErrorCodeRow& RowOf(std::int32_t code) {
  return ErrorCodeTable[code >= 0 && code < kErrorCodeRows ? code : 0];
}

// The first matching case wins. With dwFailCount 1 and dwFailIndex 3 the text ends in "(03)"; a
// higher count shows "(- -)" instead of an index.
std::string FailText(const PortDevInfoRecord& record, bool no_answer, const std::string& held_by) {
  const ErrorCodeRow& row = RowOf(record.dwFailCode);
  if (record.dwFailCount > 1) return Format("Fail (%s)(- -)", row.sShortCode);
  if (record.dwFailCount == 1) return Format("Fail (%s)(%2.2d)", row.sShortCode, record.dwFailIndex);
  if (record.aStepState[kCheckTemperature] == -1 && row.wCode == kCheckTemperature) {
    return Format("Fail (%s), Temperature:%d", row.sShortCode, static_cast<int>(record.cTemperature));
  }
  // Tested before no_answer, so a stopped drive reads Stop even if it never answered.
  if (record.dwErrorCode == kCodeStop) return Format("(%s) Stop", row.sShortCode);
  if (no_answer && !held_by.empty()) return HeldDisplayText(record.dwFailCode, held_by);
  if (no_answer) return NoAnswerDisplayText(record.dwFailCode);
  return Format("(%s) %s Fail", row.sShortCode, row.sStepName);
}

}  // namespace

PanelSettings CurrentPanelSettings(bool en_hmui) {
  PanelSettings settings;
  settings.en_download = AP_INIState.TestItemFlags[kCodeDownload] != 0;
  settings.en_hmui = en_hmui;
  settings.sort_tool = AP_INIState.ToolMode == 1;
  settings.run_sorting_mode = AP_RDT_Param.RunSortingMode;
  settings.en_sorting_line = AP_INIState.TestItemFlags[kCodeSortingLine] != 0;
  return settings;
}

bool PanelNeedsMode(const PortDevInfoRecord& record) { return record.iStatus == 0; }

PanelLook PanelView(const PortDevInfoRecord& record, const PanelSettings& settings, BYTE mode, bool ntfs_partition,
                    bool no_answer, const std::string& held_by) {
  PanelLook look;
  // strnlen bounds the copy, since the field may be full with no terminating zero.
  if (settings.en_download) look.serial_text = std::string(record.sBurnedSerialNum, strnlen(record.sBurnedSerialNum, sizeof record.sBurnedSerialNum));
  const bool sorting_link = settings.sort_tool && settings.run_sorting_mode == 1;
  switch (record.iStatus) {
    case 1:
      // On the sorting line the sorting status poll paints passed drives.
      if (!(sorting_link && settings.en_sorting_line)) {
        look.status_text = "Pass";
        look.panel_color = kColorPass;
      }
      if (settings.en_hmui && !sorting_link) look.hm = HmBox::kResult;
      return look;
    case -1:
      look.panel_color = kColorFail;
      look.status_text = FailText(record, no_answer, held_by);
      if (settings.en_hmui) look.hm = HmBox::kFail;
      return look;
    default:
      break;
  }
  look.panel_color = kColorRunning;
  if (settings.en_hmui) look.hm = HmBox::kIdle;
  switch (record.iStatus) {
    case 0:
      // A drive that does not answer is not a ready slot: its label says so rather than keep
      // whatever it showed before.
      if (mode == 0) look.status_text = kNoAnswerText;
      // A mode that matches none of these tests, such as kModeNotAsked, leaves status_text empty,
      // and the label keeps its text.
      if (mode == 1) look.status_text = "Loader";
      if (mode == 2) look.status_text = "GDP";
      if (mode == 3) look.status_text = "RDT";
      if (mode == 4) {
        if (ntfs_partition) {
          look.panel_color = kColorSilver;
          look.status_text = Format("%d MB, Find NTFS partition!", record.dwCapacityMB);
        } else {
          look.status_text = Format("%d MB", record.dwCapacityMB);
        }
      }
      break;
    case 3:
      look.status_text = "(RDT-Running)";
      break;
    case 4:
      look.sort_done = true;
      break;
    default:
      break;
  }
  return look;
}

// Hours are not folded into days: 90000 gives "25 Hour ", with the trailing space kept because
// minutes and seconds are 0.
std::string ElapsedTimeText(std::int64_t seconds) {
  if (seconds <= 0) return "";
  const std::int64_t minutes = seconds / 60;
  const std::int64_t hours = minutes / 60;
  std::string text;
  if (hours != 0) text += std::to_string(hours) + " Hour ";
  if (minutes % 60 != 0) text += std::to_string(minutes % 60) + " Min ";
  if (seconds % 60 != 0) text += std::to_string(seconds % 60) + " Sec";
  return text;
}

std::string YieldText(std::uint32_t passes, std::uint32_t total) { return Format("%d / %d", passes, total); }

// The fields occupy separate bits, so later times within a year give larger values. 1 February
// 03:04:05 gives 0x800000 + 0x20000 + 0x3000 + 0x100 + 5, or "0823105". The year is left out, so
// values repeat yearly.
std::string SNTimeString(const std::tm& time) {
  const auto part = [](int value) { return static_cast<std::uint32_t>(value); };
  const std::uint32_t value = part(time.tm_mon + 1) << 22 | part(time.tm_mday) << 17 | part(time.tm_hour) << 12 |
                              part(time.tm_min) << 6 | part(time.tm_sec);
  return Format("%07X", value);
}
