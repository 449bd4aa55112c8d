/*
 * Lays out a drive's saved report on disk: a numbered folder, the names of its two files, and the
 * text added to them. CreateReportFiles has to run before anything is appended, because fopen does
 * not make a missing folder. AppendSection then frames a body with SectionText and hands it to
 * AppendText, which converts the line ends. Files are opened and closed within one call, so no
 * handle is shared between calls.
 */
#include "utility/core/report.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "utility/core/drive_list.h"

namespace ellisk {
namespace fs = std::filesystem;

std::string ToTextMode(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool AppendText(const std::string& path, std::string_view text) {
  if (path.empty()) return false;
  // Binary mode keeps the C library from translating the line feeds again after ToTextMode.
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return false;
  const std::string bytes = ToTextMode(text);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose stands first so that the file is closed after a short write too; its result counts
  // because buffered bytes may fail only when flushed.
  return std::fclose(file) == 0 && written;
}

bool CreateEmptyFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  return std::fclose(file) == 0;
}

std::string SectionText(const std::string& title, const std::string& body) {
  const std::string dashes(90, '-');
  return "\r\n" + dashes + "\n" + title + "\n" + dashes + "\n" + body;
}

bool AppendSection(const std::string& path, const std::string& title, const std::string& body) {
  return AppendText(path, SectionText(title, body));
}

std::string SerialFolderPart(const char (&serial)[20]) {
  // The serial may fill all 20 bytes without a terminating zero, so the length is bounded.
  std::string text = TrimmedText(std::string(serial, strnlen(serial, sizeof serial)));
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || std::strchr("/\\:*?\"<>|", c) != nullptr) c = '_';
  }
  if (text == "." || text == "..") text = "_";
  return text;
}

std::string ReportBaseName(const std::tm& local) {
  char text[96];
  std::snprintf(text, sizeof text, "%04d_%02d_%02d_%02d_%02d_%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

ReportPaths CreateReportFiles(const std::string& save_folder, DWORD disk_number, const char (&serial)[20],
                              const std::tm& local) {
  ReportPaths paths;
  const std::string stem = save_folder + "/" + std::to_string(disk_number) + "_" + SerialFolderPart(serial);
  std::error_code error;
  for (int n = 0; n < 100'000; ++n) {
    const std::string candidate = stem + "(" + std::to_string(n) + ")";
    // A failed lookup ends the search with no folder chosen; the name then falls back to "(0)".
    if (fs::exists(candidate, error) || error) {
      if (error) break;
      continue;
    }
    paths.folder = candidate;
    break;
  }
  if (paths.folder.empty()) paths.folder = stem + "(0)";
  const std::string base = paths.folder + "/" + ReportBaseName(local);
  paths.system_info = base + "_SystemInfo.txt";
  paths.uart_log = base + "_UARTLogInfo.txt";
  // create_directory returns false for a folder that already exists, so a report file in it is not
  // emptied.
  const bool folder_made = fs::create_directory(paths.folder, error) && !error;
  paths.created = folder_made && CreateEmptyFile(paths.system_info);
  return paths;
}

}  // namespace ellisk
