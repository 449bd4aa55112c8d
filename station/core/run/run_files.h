// The files a run leaves: the yield counters in "QXSSD.log" and the day's run log, both written
// so that a crash leaves the old or the new content.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "qxlib/base/settings_records.h"
#include "station/core/run/run_engine.h"

// The day's run log: the folder (ending in '/'), the name prefix of the day, the current file.
struct RunLogState {
  std::string sLogPath;
  std::string sLogNamePrefix;  // sLogPath + the date "%04d%02d%02d"; the file adds "_%03d.txt"
  std::string sLogFileName;
  DWORD dwLogMaxSize = 83'000;
  DWORD dwLogIndex = 0;
};
extern RunLogState g_RunLog;

std::string RunLogFileName(const RunLogState& log, DWORD index);
// Names the day's run log: the last existing file of the day, or the next one when it is full.
// The name is kept for the life of the program, also past midnight.
void InitRunLogName(const std::string& log_path, const std::tm& today);

// The yield file in the log folder.
std::string YieldFileName();
// Reads TotalTestCount and NumberOfPass; a missing or malformed file reads 0 / 0.
void ReadYield();
// Writes both counters; false when the file cannot be written.
bool SaveYield();
// "Reset": both counters 0, shown and saved.
void ResetYieldButtonClick(RunHost& host);

// The header line of the run log for a test-item list (ends in CR LF).
std::string RunLogHeader(const std::vector<CheckItem>& items);

// One finished slot for the run log.
struct RunLogRow {
  int port = 0;
  bool started = true;  // false: its worker could not be created; the row reads "----"
};
// Appends one line per row (rows numbered from row_base + 1) to the day's run log, beginning a
// new file at the size limit. Shows "[0]Fail to open/create log file!" (or "[1]..." for a new
// file at the limit) when the log cannot be written.
bool AppendRunLog(RunHost& host, const std::vector<CheckItem>& items, const std::vector<RunLogRow>& rows,
                  int row_base, const std::string& start_text, const std::string& end_text);
// A worker ended inside a step (state 2): that step becomes the drive's failure (dwFailCode) and
// its state 0, as its run-log row shows it.
void MarkInterruptedSteps(const std::vector<CheckItem>& items, const RunLogRow& row);
// The rows alone, without a message and without MarkInterruptedSteps: the text the message would
// show, empty when the rows were written.
std::string WriteRunLog(const std::vector<CheckItem>& items, const std::vector<RunLogRow>& rows, int row_base,
                        const std::string& start_text, const std::string& end_text);
