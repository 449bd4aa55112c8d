#include "station/core/run/run_files.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qxlib/base/instance.h"
#include "qxlib/config/profile_ini.h"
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
      // The worker was ended inside this step: the step counts as the drive's failure.
      rec.aStepState[code] = 0;
      rec.dwFailCode = code;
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
}

std::string YieldFileName() { return g_RunLog.sLogPath + "QXSSD.log"; }

void ReadYield() {
  qx::ProfileIni ini(YieldFileName());
  const int total = ini.ReadInteger("TestRecord", "TotalTestCount", 0);
  const int pass = ini.ReadInteger("TestRecord", "NumberOfPass", 0);
  AP_INIState.TotalTestCount = static_cast<DWORD>(total < 0 ? 0 : total);
  AP_INIState.NumberOfPass = static_cast<DWORD>(pass < 0 ? 0 : pass);
}

bool SaveYield() {
  qx::ProfileIni ini(YieldFileName());
  // Both counters in one replacement of the file: a crash leaves the old pair or the new one.
  ini.SetInteger("TestRecord", "TotalTestCount", static_cast<int>(AP_INIState.TotalTestCount));
  ini.SetInteger("TestRecord", "NumberOfPass", static_cast<int>(AP_INIState.NumberOfPass));
  return ini.Save();
}

void ResetYieldButtonClick(RunHost& host) {
  AP_INIState.TotalTestCount = 0;
  AP_INIState.NumberOfPass = 0;
  host.ShowYieldCount();
  SaveYield();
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
    rec.dwFailCode = code;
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
  const std::string header = RunLogHeader(items);
  std::string text;
  if (!ReadWholeFile(g_RunLog.sLogFileName, text)) {
    text = header;
    if (!qx::ReplaceFileContent(g_RunLog.sLogFileName, text)) return "[0]Fail to open/create log file!";
  }
  int which = 0;
  if (text.size() >= g_RunLog.dwLogMaxSize) {
    // The next free index: a file of the day that is already there (an earlier roll-over, a
    // file another start of the program wrote) is never written over.
    std::error_code ec;
    do {
      ++g_RunLog.dwLogIndex;
      g_RunLog.sLogFileName = RunLogFileName(g_RunLog, g_RunLog.dwLogIndex);
    } while (g_RunLog.dwLogIndex < 100'000 && std::filesystem::exists(g_RunLog.sLogFileName, ec));
    text = header;
    which = 1;
  }
  int k = 0;
  for (const RunLogRow& row : rows) text += RowText(items, row, row_base + ++k, start_text, end_text);
  if (!qx::ReplaceFileContent(g_RunLog.sLogFileName, text)) {
    return which == 0 ? "[0]Fail to open/create log file!" : "[1]Fail to open/create log file!";
  }
  return {};
}
