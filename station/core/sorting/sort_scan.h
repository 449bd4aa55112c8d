// The sorting line on the main window, without the window: what the sorting status poll does
// with each state the sorting firmware reports, the result scan that reads every selected drive
// on its own worker, the one-drive read after a pass, and how the verdicts, summaries, per-die
// records and error entries are shown (result boxes, memos, HM result view, the two lists).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qxlib/base/settings_records.h"
#include "station/core/run/run_engine.h"
#include "station/core/sorting/results/sort_result.h"

// Class-library colours (0x00BBGGRR) the sorting views use.
inline constexpr std::uint32_t kClSilver = 0xC0C0C0;
inline constexpr std::uint32_t kClGreen = 0x008000;
inline constexpr std::uint32_t kClLime = 0x00FF00;
inline constexpr std::uint32_t kClRed = 0x0000FF;
inline constexpr std::uint32_t kClYellow = 0x00FFFF;
inline constexpr std::uint32_t kClMenuHighlight = 0xFF00001D;  // system colour: menu highlight

// ---- Sorting status poll ----

enum class SortTimerAction { kUnchanged, kDisable };
enum class SortWindowState { kUnchanged, kBusy, kIdle };

// What the poll does for one drive whose status page carries "SORT" and state byte `state`.
struct SortStatusAction {
  int report_code = 0;        // to the AutoMP station: 14 running, 15 passed, 16 failed
  const char* trace = nullptr;  // null: no trace
  int dev_status = 0;         // PortDevInfo status: 3 sorting, 1 ended
  BYTE rdt_state = 0;         // AP_RDT_Param.RdtState
  SortTimerAction timer = SortTimerAction::kUnchanged;
  SortWindowState window = SortWindowState::kUnchanged;
  const char* label = "";     // the device label's caption
  std::uint32_t colour = 0;   // device panel (and HM view) colour
  bool read_result = false;   // passed: with the HM view on, the result is read at once
};
SortStatusAction SortStatusRow(BYTE state);

// What the poll needs of the main window (and of the AutoMP station).
class SortPollHost {
 public:
  virtual ~SortPollHost() = default;
  virtual void SetBusy(bool busy) = 0;
  virtual void EnableTimer(bool on) = 0;
  // Label text and panel colour of a slot (the HM view follows the panel when it is on).
  virtual void ShowSlot(int slot, const std::string& label, std::uint32_t colour) = 0;
  // The drive's state for the AutoMP station (14 running, 15 passed, 16 failed).
  virtual void ReportRdtState(int port, int code) { (void)port, (void)code; }
  // A passed drive with the HM view on: its result is read at once, then the main page shown.
  virtual bool HmViewOn() { return false; }
  // After that read: the settings the sort ran with (only when the drive could be read) and the
  // slot's HM result view (whether the drive could be read or not).
  virtual void ShowRdtSetting(const std::vector<std::string>& lines) { (void)lines; }
  virtual void ShowHmResult(int port, int slot) { (void)port, (void)slot; }
  virtual void ShowMainDetailPage() {}
  virtual void PumpMessages() {}
  // Runs the drive commands of one drive's poll; a window runs them off its own thread so that a
  // drive that stops answering costs its time-outs, not the window's loop.
  virtual void RunDriveWork(const std::function<void()>& work) { work(); }
};

// One poll of every mapped drive's sorting status (SORTStatusClick), then the second pass that
// keeps the timer and the busy state while any drive still sorts (PortDevInfo iStatus 3) and
// ends both when none does. A poll that starts while another runs (a tick during its message
// pumping) is skipped: false.
bool SortStatusPoll(SortPollHost& host);
// A timer tick: polls only in the SORT tool mode.
void SortStatusTick(SortPollHost& host);
// Polling RDT from the menu: traces each connected drive's pattern state; false with no drive.
bool PollingRDT(SortPollHost& host);

// ---- Result scan ----

// How a slot's result box shows its verdict.
struct SortVerdictView {
  bool finished = true;       // false: the worker did not finish; panel and box stay as they are
  bool panel_enabled = false;
  std::uint32_t panel_colour = kClSilver;
  std::string caption;        // group box caption
  bool group_enabled = false;
  std::uint32_t memo_colour = kClSilver;
  bool summary_lines = true;  // the memo gets the summary lines
  std::string note;           // the memo's text in place of the summary lines (when not empty)
  bool detail_enabled = false;  // the box's Detail button (inside the group box)
};
// `read`: part of the drive's result was read. A drive whose result could not be read whole
// (verdict 4) keeps what was read reachable: its panel, summary and Detail stay usable. A drive
// without any sorting result (verdict 0: never sorted, or its sort left no result block) says so
// in a box that reads, with nothing to show in detail.
SortVerdictView SortVerdictDisplay(int verdict, int port, bool read = false);
inline constexpr const char* kNoSortResultNote = "This drive holds no sorting result.";

// The memo lines of a slot's summary.
std::vector<std::string> SortSummaryLines(const SortSummary& s);

// The HM result view of a slot: highlighted when a counter reached its non-zero threshold;
// lines marked red are written in red, size 10.
struct HmResultLine {
  std::string text;
  bool red = false;
};
struct HmResultView {
  bool highlight = false;
  std::vector<HmResultLine> lines;
};
HmResultView HmResultInfo(WORD later_bad, const SortSummary& s);

// The column of a die row that holds its "Pass/Fail" (the die's result code, or "Unread" when its
// result could not be read).
inline constexpr std::size_t kSortDieRowResultColumn = 13;

// The rows of Main_BB_ListView (every die the die map selects, read or not) and of
// Main_RDTBad_ListView (the used error entries) for a slot. Each row: caption first.
std::vector<std::vector<std::string>> SortDieRows(int slot);
std::vector<std::vector<std::string>> SortErrorRows(int slot);

// One drive's read on a scan worker: brings the drive to a mode whose result pages can be read
// (the diagnostic firmware, or the running sorting firmware when [RDT] GDPGetResult is 0), reads
// its result into the slot and sets the slot's device panel. The slot's SortStatus is 0xFF
// while it runs, then the verdict (4 when the drive could not be prepared). Returns 729.
int GetSORTResultThread(BYTE port, BYTE slot);

// The result scan: clears the stores, reads every selected, mapped and connected drive on its
// own worker (watchdog TimeOut, Stop honoured), waits and traces how they ended. Returns 1.
int MultiGetSORTResult(RunHost& host);

// One drive read on the caller's thread after its sort passed (no init, no legacy switch). False
// when the drive could not be prepared; otherwise setting_lines (when given) receives the settings
// the sort ran with.
bool GetRDTResult(BYTE port, BYTE slot, std::vector<std::string>* setting_lines = nullptr);
