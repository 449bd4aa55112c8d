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
  // The number of the last row written into the day's run logs: a row is never numbered at or
  // below it, so rows that the yield does not count (a time-out, a worker never started) and a
  // reset yield do not make two rows of the day share a number.
  int dwLastRow = 0;
};
extern RunLogState g_RunLog;

std::string RunLogFileName(const RunLogState& log, DWORD index);
// Names the day's run log: the last existing file of the day, or the next one when it is full.
// The name is kept for the life of the program, also past midnight. The last row number of the
// day's files is taken from the last existing file.
void InitRunLogName(const std::string& log_path, const std::tm& today);
// The number of the last row of a run-log text; 0 when it holds none.
int LastRowNumber(const std::string& text);

// The yield file in the log folder.
std::string YieldFileName();
// Reads TotalTestCount and NumberOfPass; a missing or malformed file reads 0 / 0. The yield file
// also names the last run-log row counted into it: rows written after it (the program ended
// between a drive's row and its count) are counted now, as their result column reads, and the
// counters saved, so the run log and the yield count the same drives.
void ReadYield();
// Writes both counters and the last row counted; false when the file cannot be written. The
// yield file is shared with every station whose log folder is this one: under the folder's lock
// the counters are first taken as the file holds them (rows it has not counted yet counted).
bool SaveYield();
// Counts `tested` drives more, `passed` of them passed, into the yield file under the same lock
// (from what the file holds); false when the file cannot be written.
bool CountIntoYield(int tested, int passed);
// "Reset": both counters 0, shown and saved.
void ResetYieldButtonClick(RunHost& host);

// The header line of the run log for a test-item list (ends in CR LF).
std::string RunLogHeader(const std::vector<CheckItem>& items);
// A run's start: the day's run log gets its header when the file is new or empty (a run with no
// drive too). The text of "[0]Fail to open/create log file!" when it cannot be written.
std::string BeginRunLog(const std::vector<CheckItem>& items);

// One finished slot for the run log.
struct RunLogRow {
  int port = 0;
  bool started = true;  // false: its worker could not be created; the row reads "----"
};

// One drive of a run has ended: its row goes into the run log, numbered past the yield count and
// past every row of the day, then the drive is counted into the yield (a pass or a failure, a
// drive Stop or its time-out ended too; one whose worker never started is not counted) and the yield file
// saved. `log_failure` gets the run log's failure text (empty when the row was written);
// returns false when the yield could not be saved. `verdict` gets 8 for a pass counted, 9 for a
// failure counted, 0 otherwise.
bool RecordEndedDrive(const std::vector<CheckItem>& items, const RunLogRow& row, const std::string& start_text,
                      const std::string& end_text, std::string& log_failure, int& verdict);
// Appends one line per row (rows numbered from row_base + 1) to the day's run log, beginning a
// new file at the size limit. Shows "[0]Fail to open/create log file!" (or "[1]..." for a new
// file at the limit) when the log cannot be written.
bool AppendRunLog(RunHost& host, const std::vector<CheckItem>& items, const std::vector<RunLogRow>& rows,
                  int row_base, const std::string& start_text, const std::string& end_text);
// A worker ended inside a step (state 2): that step becomes the drive's failure (dwFailCode) and
// its state 0, as its run-log row shows it; a drive that Stop or its time-out ended keeps that
// code (S00, T00), as its panel shows it.
void MarkInterruptedSteps(const std::vector<CheckItem>& items, const RunLogRow& row);
// The rows alone, without a message and without MarkInterruptedSteps: the text the message would
// show, empty when the rows were written.
std::string WriteRunLog(const std::vector<CheckItem>& items, const std::vector<RunLogRow>& rows, int row_base,
                        const std::string& start_text, const std::string& end_text);
