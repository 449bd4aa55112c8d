#include "station/core/run/run_files.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <algorithm>

#include "qxlib/base/instance.h"
#include "qxlib/config/profile_ini.h"
#include "platform/durable_file.h"
#include "qxlib/base/trace.h"
#include "qxlib/config/safe_file.h"
#include "station/core/error_codes.h"

RunLogState g_RunLog;

namespace {

bool ReadWholeFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

// The drive was ended by Stop or by its time-out: its record keeps that code as its failure.
bool EndedByMark(const PortDevInfoRecord& rec) {
  return rec.dwFailCode == static_cast<DWORD>(kCodeStop) || rec.dwFailCode == static_cast<DWORD>(kCodeTimeout);
}

// The result column of a run-log row (its last field); empty for a line that is no row.
std::string RowResult(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == '\t')) line.remove_suffix(1);
  const std::size_t tab = line.rfind('\t');
  return std::string(tab == std::string_view::npos ? line : line.substr(tab + 1));
}

// The row number a run-log line begins with; 0 for the header or any other line.
int RowNumberOf(std::string_view line) {
  if (line.size() < 7 || line[6] != '\t') return 0;
  int number = 0;
  for (int i = 0; i < 6; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    number = number * 10 + (line[i] - '0');
  }
  return number;
}

template <typename F>
void ForEachLine(const std::string& text, F&& f) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    f(std::string_view(text).substr(begin, end - begin));
    begin = end + 1;
  }
}

// The yield file's own keys beside the counters: the last run-log row counted, and its file.
constexpr const char* kYieldSection = "TestRecord";
constexpr const char* kLastRowKey = "LastLogRow";
constexpr const char* kLastFileKey = "LastLogFile";

std::string RowText(const std::vector<CheckItem>& items, const RunLogRow& row, int number,
                    const std::string& start_text, const std::string& end_text) {
  // A copy: the row shows the interrupted step as the failure; the records take it at the run's
  // end (MarkInterruptedSteps), after the panels showed the mark.
  PortDevInfoRecord rec = PortDevInfo[row.port];
  char head[64];
  std::snprintf(head, sizeof head, "%06d\t%06d\t", number, row.port);
  std::string line = head;
  line += start_text;
  line += end_text;
  if (AP_INIState.TestItemFlags[kCodeDownload] != 0) {
    line += rec.sBurnedSerialNum;
    line += '\t';
  } else {
    line += "N/A\t";
  }
  for (const CheckItem& item : items) {
    const int code = ErrorCodeOfStepName(item.text);
    if (code < 0) continue;
    if (row.started && rec.aStepState[code] == 2) {
      // The worker was ended inside this step: the step counts as the drive's failure, unless
      // Stop or the time-out ended it (its code is the drive's result, as on its panel).
      rec.aStepState[code] = 0;
      if (!EndedByMark(rec)) rec.dwFailCode = code;
    }
    if (ErrorCodeTable[code].sLogLabel[0] == '\0') continue;
    line += row.started ? StepStateWord(rec.aStepState[code]) : "----";
    line += '\t';
  }
  if (!row.started) {
    line += "----\t";
  } else if (rec.iStatus == -1) {
    const DWORD code = static_cast<DWORD>(rec.dwFailCode) < kErrorCodeRows ? rec.dwFailCode : 0;
    line += ErrorCodeTable[code].sShortCode;
    line += '\t';
  } else if (rec.iStatus == 1) {
    line += "Pass\t";
  } else {
    line += "----\t";
  }
  line += "\r\n";
  return line;
}

// The log folder's lock: stations whose log folder is one folder append their rows and change the
// yield file one at a time, each from what the files hold under it. Taken once a call (never by
// a function that runs under it).
class LogFolderLock {
 public:
  LogFolderLock() : lock_(g_RunLog.sLogPath + "QXSSD.lock") {
    if (!lock_.Held()) {
      DebugPrint("######### - The log folder %s cannot be locked: %s; its files are written without the lock\n",
                 g_RunLog.sLogPath.c_str(), lock_.Why().c_str());
    }
  }

 private:
  platform::FileLock lock_;
};

// Under the lock: the day's file another station began since (a roll-over) is the file in use.
void CatchUpDayFile() {
  std::error_code ec;
  while (g_RunLog.dwLogIndex < 100'000 && std::filesystem::exists(RunLogFileName(g_RunLog, g_RunLog.dwLogIndex + 1), ec)) {
    ++g_RunLog.dwLogIndex;
    g_RunLog.sLogFileName = RunLogFileName(g_RunLog, g_RunLog.dwLogIndex);
  }
}

// Under the lock: appends `rows` (numbered from `first`) to the day's file in one write, its
// header first when the file is new or empty, beginning the next free file at the size limit.
std::string AppendRowsLocked(const std::vector<CheckItem>& items, const std::vector<RunLogRow>& rows, int first,
                             const std::string& start_text, const std::string& end_text) {
  CatchUpDayFile();
  std::error_code ec;
  const auto size = std::filesystem::file_size(g_RunLog.sLogFileName, ec);
  std::string text;
  int which = 0;
  if (ec || size == 0) {
    text = RunLogHeader(items);
  } else if (size >= g_RunLog.dwLogMaxSize) {
    // The next free index: a file of the day that is already there (an earlier roll-over, a
    // file another start of the program wrote) is never written over.
    do {
      ++g_RunLog.dwLogIndex;
      g_RunLog.sLogFileName = RunLogFileName(g_RunLog, g_RunLog.dwLogIndex);
    } while (g_RunLog.dwLogIndex < 100'000 && std::filesystem::exists(g_RunLog.sLogFileName, ec));
    text = RunLogHeader(items);
    which = 1;
  }
  int k = 0;
  for (const RunLogRow& row : rows) text += RowText(items, row, first + k++, start_text, end_text);
  if (!platform::AppendDurably(g_RunLog.sLogFileName, text)) {
    return which == 0 ? "[0]Fail to open/create log file!" : "[1]Fail to open/create log file!";
  }
  return {};
}

// Under the lock: the counters as the yield file holds them (another station sharing the folder
// may have changed them), and the rows of the run log written after its last count (a program
// that ended between a drive's row and its count) counted by their result. Without a yield file
// the counters stay as they are unless `from_file_only`. True when the file should be written.
bool TakeYieldLocked(bool from_file_only) {
  std::error_code ec;
  if (!from_file_only && !std::filesystem::exists(YieldFileName(), ec)) return false;
  qx::ProfileIni ini(YieldFileName());
  const int total = ini.ReadInteger(kYieldSection, "TotalTestCount", 0);
  const int pass = ini.ReadInteger(kYieldSection, "NumberOfPass", 0);
  AP_INIState.TotalTestCount = static_cast<DWORD>(total < 0 ? 0 : total);
  AP_INIState.NumberOfPass = static_cast<DWORD>(pass < 0 ? 0 : pass);

  const int counted_row = ini.ReadInteger(kYieldSection, kLastRowKey, -1);
  const std::string counted_file = ini.ReadString(kYieldSection, kLastFileKey, "");
  if (counted_row < 0 || counted_file.empty()) return false;
  g_RunLog.dwLastRow = std::max(g_RunLog.dwLastRow, counted_row);
  const std::string name = g_RunLog.sLogPath + counted_file;
  const std::size_t cut = name.rfind('_');
  unsigned index = 0;
  if (cut == std::string::npos || std::sscanf(name.c_str() + cut, "_%3u.txt", &index) != 1) return false;
  RunLogState files;
  files.sLogNamePrefix = name.substr(0, cut);
  bool recounted = false;
  for (std::string text; index < 100'000 && ReadWholeFile(RunLogFileName(files, index), text); ++index) {
    ForEachLine(text, [&](std::string_view line) {
      const int number = RowNumberOf(line);
      if (number <= counted_row) return;
      g_RunLog.dwLastRow = std::max(g_RunLog.dwLastRow, number);
      const std::string result = RowResult(line);
      if (result == "----") return;
      ++AP_INIState.TotalTestCount;
      if (result == "Pass") ++AP_INIState.NumberOfPass;
      recounted = true;
    });
  }
  return recounted || g_RunLog.dwLastRow != counted_row;
}

// Under the lock: both counters and the last row counted in one replacement of the file, so a
// crash leaves the old set or the new one.
bool WriteYieldLocked() {
  qx::ProfileIni ini(YieldFileName());
  ini.SetInteger(kYieldSection, "TotalTestCount", static_cast<int>(AP_INIState.TotalTestCount));
  ini.SetInteger(kYieldSection, "NumberOfPass", static_cast<int>(AP_INIState.NumberOfPass));
  // Every row up to this one is counted (or counts for nothing).
  ini.SetInteger(kYieldSection, kLastRowKey, g_RunLog.dwLastRow);
  ini.SetString(kYieldSection, kLastFileKey, std::filesystem::path(g_RunLog.sLogFileName).filename().string());
  return ini.Save();
}

}  // namespace

std::string RunLogFileName(const RunLogState& log, DWORD index) {
  char tail[32];
  std::snprintf(tail, sizeof tail, "_%03u.txt", index);
  return log.sLogNamePrefix + tail;
}

void InitRunLogName(const std::string& log_path, const std::tm& today) {
  g_RunLog.sLogPath = log_path;
  g_RunLog.dwLogMaxSize = 83'000;
  char date[48];
  std::snprintf(date, sizeof date, "%04d%02d%02d", today.tm_year + 1900, today.tm_mon + 1, today.tm_mday);
  g_RunLog.sLogNamePrefix = log_path + date;
  DWORD i = 0;
  std::error_code ec;
  while (i < 100'000 && std::filesystem::exists(RunLogFileName(g_RunLog, i), ec)) ++i;
  DWORD index = i == 0 ? 0 : i - 1;
  const auto size = std::filesystem::file_size(RunLogFileName(g_RunLog, index), ec);
  if (!ec && size >= g_RunLog.dwLogMaxSize) ++index;
  g_RunLog.dwLogIndex = index;
  g_RunLog.sLogFileName = RunLogFileName(g_RunLog, index);
  g_RunLog.dwLastRow = 0;
  std::string text;
  if (i > 0 && ReadWholeFile(RunLogFileName(g_RunLog, i - 1), text)) g_RunLog.dwLastRow = LastRowNumber(text);
}

int LastRowNumber(const std::string& text) {
  int last = 0;
  ForEachLine(text, [&last](std::string_view line) { last = std::max(last, RowNumberOf(line)); });
  return last;
}

std::string YieldFileName() { return g_RunLog.sLogPath + "QXSSD.log"; }

void ReadYield() {
  const LogFolderLock lock;
  if (TakeYieldLocked(true)) WriteYieldLocked();
}

bool SaveYield() {
  const LogFolderLock lock;
  TakeYieldLocked(false);
  return WriteYieldLocked();
}

bool CountIntoYield(int tested, int passed) {
  const LogFolderLock lock;
  TakeYieldLocked(false);
  AP_INIState.TotalTestCount += static_cast<DWORD>(tested);
  AP_INIState.NumberOfPass += static_cast<DWORD>(passed);
  return WriteYieldLocked();
}

std::string BeginRunLog(const std::vector<CheckItem>& items) {
  const LogFolderLock lock;
  CatchUpDayFile();
  std::error_code ec;
  if (std::filesystem::file_size(g_RunLog.sLogFileName, ec) > 0 && !ec) return {};
  if (platform::AppendDurably(g_RunLog.sLogFileName, RunLogHeader(items))) return {};
  return "[0]Fail to open/create log file!";
}

bool RecordEndedDrive(const std::vector<CheckItem>& items, const RunLogRow& row, const std::string& start_text,
                      const std::string& end_text, std::string& log_failure, int& verdict) {
  // Under the log folder's lock, from what its files hold: the row first, numbered past the
  // yield's count and every row of the day, then its count. A crash in between leaves a row that
  // the next count takes (ReadYield, or another station's next row), never a count without its
  // row.
  const LogFolderLock lock;
  TakeYieldLocked(false);
  CatchUpDayFile();
  std::string text;
  if (ReadWholeFile(g_RunLog.sLogFileName, text)) g_RunLog.dwLastRow = std::max(g_RunLog.dwLastRow, LastRowNumber(text));
  const int number = static_cast<int>(std::max<long long>(AP_INIState.TotalTestCount, g_RunLog.dwLastRow)) + 1;
  log_failure = AppendRowsLocked(items, {row}, number, start_text, end_text);
  g_RunLog.dwLastRow = number;
  verdict = 0;
  PortDevInfoRecord& rec = PortDevInfo[row.port];
  if (rec.iResult == 1 || rec.iResult == -1) {
    const bool pass = rec.iResult == 1;
    rec.iResult = 0;
    ++AP_INIState.TotalTestCount;
    if (pass) ++AP_INIState.NumberOfPass;
    verdict = pass ? 8 : 9;
  }
  return WriteYieldLocked();
}

void ResetYieldButtonClick(RunHost& host) {
  {
    const LogFolderLock lock;
    AP_INIState.TotalTestCount = 0;
    AP_INIState.NumberOfPass = 0;
    WriteYieldLocked();
  }
  host.ShowYieldCount();
}

std::string RunLogHeader(const std::vector<CheckItem>& items) {
  std::string header = "   No.\t  Port\t\t  StartTime\t\t    EndTime\t SerialNumber\t";
  for (const CheckItem& item : items) {
    const int code = ErrorCodeOfStepName(item.text);
    if (code >= 0) header += ErrorCodeTable[code].sLogLabel;
  }
  header += "Result\t\r\n";
  return header;
}

void MarkInterruptedSteps(const std::vector<CheckItem>& items, const RunLogRow& row) {
  if (!row.started) return;
  PortDevInfoRecord& rec = PortDevInfo[row.port];
  for (const CheckItem& item : items) {
    const int code = ErrorCodeOfStepName(item.text);
    if (code < 0 || rec.aStepState[code] != 2) continue;
    rec.aStepState[code] = 0;
    if (!EndedByMark(rec)) rec.dwFailCode = code;
  }
}

bool AppendRunLog(RunHost& host, const std::vector<CheckItem>& items, const std::vector<RunLogRow>& rows,
                  int row_base, const std::string& start_text, const std::string& end_text) {
  const std::string failure = WriteRunLog(items, rows, row_base, start_text, end_text);
  for (const RunLogRow& row : rows) MarkInterruptedSteps(items, row);
  if (!failure.empty()) host.Message(failure, true);
  return failure.empty();
}

std::string WriteRunLog(const std::vector<CheckItem>& items, const std::vector<RunLogRow>& rows, int row_base,
                        const std::string& start_text, const std::string& end_text) {
  const LogFolderLock lock;
  return AppendRowsLocked(items, rows, row_base + 1, start_text, end_text);
}
