// Ellisk's saved reports: per drive a folder named from its disk number and serial number,
// holding "<base>_SystemInfo.txt" (the pages as sections) and "<base>_UARTLogInfo.txt" (the UART
// log). Files are text written the system's way: every line feed becomes CR LF in the file (so
// a written "\r\n" arrives as CR CR LF). Texts are written as they are, never as format strings.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "qxlib/base/settings_records.h"

namespace ellisk {

// text with every line feed written as CR LF.
std::string ToTextMode(std::string_view text);
// Appends text (text mode) to the file; false when it cannot be opened or written.
bool AppendText(const std::string& path, std::string_view text);
// Creates the file empty (replacing it); false when it cannot.
bool CreateEmptyFile(const std::string& path);

// One section: "\r\n", 90 dashes, "\n", the title, "\n", 90 dashes, "\n", then the body.
std::string SectionText(const std::string& title, const std::string& body);
bool AppendSection(const std::string& path, const std::string& title, const std::string& body);

// The serial part of a folder name: the 20 serial bytes up to the first zero byte, trimmed of
// blanks, with characters a folder name cannot hold ('/' '\' ':' '*' '?' '"' '<' '>' '|',
// control and non-ASCII characters) made '_'; "." and ".." become "_".
std::string SerialFolderPart(const char (&serial)[20]);
// yyyy_MM_dd_HH_mm_ss of a local time.
std::string ReportBaseName(const std::tm& local);

struct ReportPaths {
  std::string folder;
  std::string system_info;  // "<folder>/<base>_SystemInfo.txt"
  std::string uart_log;     // "<folder>/<base>_UARTLogInfo.txt"
  bool created = false;     // folder and report file exist
};
// Finds the first free "<save>/<d>_<s>(n)" (n = 0, 1, ...), creates it and the report file
// empty. The UART-log file is made by the first chunk written to it, so a log that could not be
// read leaves no empty file.
ReportPaths CreateReportFiles(const std::string& save_folder, DWORD disk_number, const char (&serial)[20],
                              const std::tm& local);

}  // namespace ellisk
