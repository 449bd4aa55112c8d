// I6 judged by the files the station keeps: the settings file against the operator's own model of
// what it changed, and the yield counters against the run log's rows. No Qt: the parent process
// checks after each life, the life at each idle moment.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/operator/operator_plan.h"

namespace rop {

// The values of a settings file by "section/key" (the file as the station writes it).
std::map<std::string, std::string> IniValues(const std::string& path);

// What the operator knows of the shift's settings file.
struct SettingsModel {
  std::map<std::string, std::string> before;   // the file as the shift began
  std::set<std::string> cut;                    // keys a damaged file the operator loaded left out
  std::map<std::string, std::string> derived;  // a derived key's first value saved in the shift
  // Values the operator set in the window and the station then saved whole (its exit): the file
  // must hold them.
  std::map<std::string, std::string> set;
};

// Keys the actions before `fired` (every action when -1) may change.
std::set<std::string> ChangeableKeys(const Plan& plan, const std::set<std::string>& cut, int fired);

// A derived key the station wrote with another value than at an earlier save of the shift. Learns
// a derived key's first value into `model.derived`, naming each new one in `learnt`.
std::optional<std::string> UnstableDerived(SettingsModel& model, const std::map<std::string, std::string>& now,
                                           std::set<std::string>* learnt = nullptr);

// A value the operator set and the station saved that the file no longer holds, or a value of the
// file the shift began with that is lost or changed, unless an action before `fired` may change it
// or the station derives it (and then with its value of the shift).
std::optional<std::string> LostSetting(const SettingsModel& model, const std::map<std::string, std::string>& now,
                                       const Plan& plan, int fired);

// The yield counters and the run log's rows of the log folder.
struct YieldState {
  long long total = 0;      // TotalTestCount of the yield file
  long long pass = 0;       // NumberOfPass
  long long rows = 0;       // run-log rows with a verdict (the yield counts them)
  long long pass_rows = 0;  // of them, passes
  std::optional<std::string> fault;  // a row number two rows of the run log share
};
YieldState ReadYieldState(const std::string& log_folder);

// A row of the run log: "<number>\t<port>\t<start>\t<end>\t<serial number or N/A>\t<steps>...\t<result>".
struct LogRow {
  std::string line;  // the row as written (without its line end)
  int number = 0;
  int port = 0;       // the station port
  std::string serial;  // "N/A" when the run gives no serial number
  std::string result;  // "Pass", "----" (not run), or the failure's code (S00 stopped, T00 timed out ...)
};
// Every row of the run logs of the folder, file by file.
std::vector<LogRow> ReadLogRows(const std::string& log_folder);

// What the operator knows of the drive a row is for, from its own record of the run.
struct RowWitness {
  std::string drive;        // the drive in the row's port as the run began ("": none)
  bool stopped = false;     // a STOP (or an action that ends the station's work) came during the run
  bool troubled = false;    // the operator made the drive misbehave (stall, hang, failed step, pulled ...)
  bool made_to_fail = false;  // the operator made the drive's flash interface check fail before its run
  bool settings_whole = false;  // the serial-number settings were never spoilt nor loaded damaged
  bool holds_serial = false;    // the drive's own record holds the row's serial number
  std::string held;             // the serial numbers the drive's record holds, for the message
};
// The row's result judged against what happened: S00 only after a STOP, T00 only for a drive
// that stopped answering, Pass only for a drive that holds its serial number and was not made to
// fail its check, and a drive the operator left alone, on whole settings, passes (or reads S00
// after a STOP).
std::optional<std::string> RowMisjudged(const LogRow& row, const RowWitness& witness);

// The yield counts every run-log row with a verdict written since `base` once, the passes as
// passes: the counters moved as the rows did.
std::optional<std::string> YieldMismatch(const YieldState& base, const YieldState& now);

}  // namespace rop
