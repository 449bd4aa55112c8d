/*
 * Settles which files of a folder become rows and in what order, what the workbook is called, and
 * what the operator reads afterwards. The sorted paths of the listing go on to the row writer, so
 * their order is the row order. Failures travel as text in the result structs, and the final
 * message combines the listing with the workbook, so both must come from the same run.
 */
#include "station/core/sorting/rdt_analysis.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "qxlib/base/trace.h"

// Index k is sheet column k + 1. WriteAnalysisRows fills columns 3 to 21 by position, so moving an
// entry here means moving its value there too.
const std::array<RdtColumn, kRdtColumnCount> kRdtColumns = {{
    {"SN.", 20},           {"TestResult", 9},      {"Channel", 8},      {"Bank", 6},
    {"Lun", 6},            {"TotalBadNum", 13},    {"EraseFailNum", 13}, {"ProgramFailNum", 15},
    {"ECCFailNum", 12},    {"FactoryBadNum", 15},  {"Plane0Num", 10},   {"Plane1Num", 10},
    {"Plane2Num", 10},     {"Plane3Num", 10},      {"PlaneMaxBad", 12}, {"tErase_SLC", 10},
    {"tErase", 6},         {"tProg_SLC", 10},      {"tProg", 6},        {"tRead_SLC", 10},
    {"tRead", 6},
}};

namespace {

namespace fs = std::filesystem;

constexpr const char* kTracePrefix = "[SORT]######## - ";

// An empty folder stays empty: adding a slash would turn the current directory into the root.
std::string WithSlash(const std::string& folder) {
  if (folder.empty() || folder.back() == '/') return folder;
  return folder + "/";
}

bool IsBinName(const std::string& name) {
  std::string extension = fs::path(name).extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".bin";
}

}  // namespace

AnalysisListing ListAnalysisFiles(const std::string& folder_in) {
  AnalysisListing listing;
  const std::string folder = WithSlash(folder_in);
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : fs::path(folder), ec);
  if (ec) {
    listing.error = "cannot list " + folder + ": " + ec.message();
    return listing;
  }
  std::vector<std::string> names;
  // A failed increment also makes the iterator equal to end, so the check of ec after the loop is
  // what tells a broken listing from a finished one.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || !IsBinName(name)) continue;
    const std::string path = folder + name;
    std::error_code status_ec;
    const fs::file_status status = it->status(status_ec);  // follows links
    if (status_ec || !fs::is_regular_file(status)) {
      DebugPrint("%s%s left out: not a regular file\n", kTracePrefix, path.c_str());
      ++listing.left_out;
      continue;
    }
    // Opened only as a probe; the row writer opens the file again and copes with a failure then.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
      DebugPrint("%s%s left out: %s\n", kTracePrefix, path.c_str(), std::strerror(errno));
      ++listing.left_out;
      continue;
    }
    std::fclose(file);
    names.push_back(name);
  }
  if (ec) {
    listing.error = "cannot list " + folder + ": " + ec.message();
    listing.left_out = 0;
    return listing;
  }
  // Names compare character by character, so "10.bin" comes before "2.bin".
  std::sort(names.begin(), names.end());
  listing.paths.reserve(names.size());
  for (const std::string& name : names) listing.paths.push_back(folder + name);
  return listing;
}

std::string RdtAnalysisWorkbookName(const std::string& folder, const std::tm& local) {
  char name[64];
  // tm_mon counts from 0: month 2, day 5, 14:07:09 gives "0305_140709_RDTAnalysis.xlsx".
  std::snprintf(name, sizeof name, "%02d%02d_%02d%02d%02d_RDTAnalysis.xlsx", local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return WithSlash(folder) + name;
}

// A listing failure is reported ahead of a workbook failure. The file count includes zeroed rows:
// 5 listed files with 1 unreadable still read as 5 written.
std::string RdtAnalysisMessage(const AnalysisListing& listing, const AnalysisWorkbook& workbook) {
  if (!listing.error.empty()) return "Create RDT Analysis File failed: " + listing.error;
  if (!workbook.error.empty()) return "Create RDT Analysis File failed: " + workbook.path + ": " + workbook.error;
  const std::string written = workbook.path + " written with " + std::to_string(workbook.rows.rows) + " file(s)";
  if (listing.left_out == 0 && workbook.rows.zeroed == 0) return written + ".";
  return written + "; " +
         std::to_string(listing.left_out) + " file(s) left out, " + std::to_string(workbook.rows.zeroed) +
         " file(s) could not be read and gave rows of zeros.";
}
