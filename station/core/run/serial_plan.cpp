#include "station/core/run/serial_plan.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "qxlib/base/trace.h"
#include "qxlib/config/safe_file.h"
#include "qxlib/config/serial_number.h"
#include "station/core/error_codes.h"
#include "station/core/run/run_engine.h"

namespace station {
namespace {

constexpr int kModeNone = 0;
constexpr int kModeDecimal = 1;
constexpr int kModeHex = 2;
constexpr int kModeBarcode = 3;
constexpr int kModeInheritSn = 4;
constexpr int kModeLast = 4;

// Serial numbers of one mask compare as their upper-cased texts (the hexadecimal steps write
// upper case; an end number may have been typed in lower case).
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool NotAbove(const std::string& serial, const std::string& end) {
  return serial.size() != end.size() ? serial.size() < end.size() : Upper(serial) <= Upper(end);
}

// Notes `counter` as given in `range` unless a higher one is noted there already.
void NoteGiven(SerialRecord& record, const std::string& range, const std::string& counter) {
  auto [it, added] = record.highest.try_emplace(range, counter);
  if (!added && NotAbove(it->second, counter)) it->second = counter;
}

// Not a ".txt" file: "Clear Log Files" empties those from the log folder, which may be this one.
constexpr const char* kRecordFile = "SerialNumbersGiven.rec";
// The record's line of the EUI-64s built from serial numbers: the highest serial number value
// given. Serial numbers of two ranges (another mask or length) may read as one number.
constexpr const char* kEuiRange = "EUI-64 from the serial number";

// The number an EUI-64 is built from for `serial` (MakeEui64), as decimal text without leading
// zeros; empty when the serial gives no EUI-64.
std::string EuiNumber(const std::string& serial) {
  if (MakeEui64("", serial).empty()) return {};
  return std::to_string(std::stoull(serial));
}

}  // namespace

std::string SerialRecordPath(const std::string& tool_folder) { return tool_folder + kRecordFile; }

bool ReadSerialRecord(const std::string& path, SerialRecord& record, std::string& why) {
  record.highest.clear();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "The record of the serial numbers given, " + path + ", cannot be read!\n";
    return false;
  }
  // One line per range: the range, a tab, the highest counter given in it.
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto tab = line.find('\t');
    if (tab == 0 || tab == std::string::npos || tab + 1 == line.size() || line.find('\t', tab + 1) != std::string::npos) {
      why = "The record of the serial numbers given, " + path + ", is damaged (line " + std::to_string(number) +
            ")!\nIt is left as it is: please restore it, or remove it once no serial number it holds can be given "
            "again.\n";
      record.highest.clear();
      return false;
    }
    NoteGiven(record, line.substr(0, tab), line.substr(tab + 1));
  }
  if (in.bad()) {
    why = "The record of the serial numbers given, " + path + ", cannot be read!\n";
    record.highest.clear();
    return false;
  }
  return true;
}

bool WriteSerialRecord(const std::string& path, const SerialRecord& record) {
  std::string text;
  for (const auto& [range, counter] : record.highest) text += range + "\t" + counter + "\r\n";
  const bool ok = qx::ReplaceFileContent(path, text);
  if (!ok) DebugPrint("######### - The record of the serial numbers given could not be written to %s\n", path.c_str());
  return ok;
}

bool UsesSerialRecord(const INIStateRecord& s) {
  return s.TestItemFlags[kCodeDownload] != 0 && s.SNInputMode <= kModeHex;
}

std::string SerialRange(const INIStateRecord& s, const std::string& counter, int mode) {
  std::size_t steps = 0;
  while (steps < counter.size()) {
    const auto c = static_cast<unsigned char>(counter[counter.size() - 1 - steps]);
    if (!(mode == kModeHex ? std::isxdigit(c) : std::isdigit(c))) break;
    ++steps;
  }
  std::string pattern = counter;
  pattern.replace(counter.size() - steps, steps, steps, '#');
  return BuildSerialNumber(s.SerialNumString.str(), pattern, s.SNTimeString.str(), s.SNLength);
}

std::string NextSerialCounter(const std::string& counter, int mode) {
  std::vector<char> text(counter.begin(), counter.end());
  text.push_back('\0');
  if (mode == kModeDecimal) IncrementDecimalString(text.data());
  if (mode == kModeHex) IncrementHexString(text.data());
  return text.data();
}

SerialPlan PlanSerialNumbers(const INIStateRecord& s, int drives, const std::vector<std::string>& barcodes,
                             const SerialRecord& given) {
  SerialPlan plan;
  plan.record = given;
  if (drives <= 0 || s.TestItemFlags[kCodeDownload] == 0) return plan;
  const int mode = s.SNInputMode;
  char text[256];
  if (mode > kModeLast) {
    std::snprintf(text, sizeof text, "The serial number mode (%d) is not one of the modes 0 to %d!\n", mode, kModeLast);
    plan.refusal = text;
    return plan;
  }
  if (mode == kModeInheritSn && s.ToolMode == 1) {
    // The sorting firmware has no serial number of its own to hand down.
    plan.refusal = "\"Inherit SN\" cannot give the drives a serial number in the SORT tool type with Download!\n"
                   "Please choose another serial number mode, or leave Download out.\n";
    return plan;
  }
  if (mode == kModeBarcode) {
    for (std::size_t i = 0; i < barcodes.size(); ++i) {
      if (barcodes[i].empty()) continue;
      if (std::find(barcodes.begin() + static_cast<long>(i) + 1, barcodes.end(), barcodes[i]) != barcodes.end()) {
        std::snprintf(text, sizeof text, "The barcode serial number %s was entered for two drives of this run!\n",
                      barcodes[i].c_str());
        plan.refusal = text;
        return plan;
      }
    }
    return plan;
  }
  if (mode == kModeNone) {
    // A serial number at or below what its range has given may be on a drive already (the same
    // counter run after run, or one a counting mode gave): one drive is asked about as well.
    for (const int stepping : {kModeDecimal, kModeHex}) {
      const auto mark = given.highest.find(SerialRange(s, s.SerialNum.str(), stepping));
      if (mark != given.highest.end() && NotAbove(s.SerialNum.str(), mark->second)) plan.given_before = true;
    }
    if (drives > 1 || plan.given_before) {
      plan.shared_serial = BuildSerialNumber(s.SerialNumString.str(), s.SerialNum.str(), s.SNTimeString.str(), s.SNLength);
    }
    // The counter as it stands is given (the operator's choice, run after run too); a counting
    // mode later goes on past it, in whichever of the two ways it steps.
    NoteGiven(plan.record, SerialRange(s, s.SerialNum.str(), kModeDecimal), s.SerialNum.str());
    NoteGiven(plan.record, SerialRange(s, s.SerialNum.str(), kModeHex), s.SerialNum.str());
    if (s.EnZezavaSNtoEUI64 != 0) {
      const std::string number =
          EuiNumber(BuildSerialNumber(s.SerialNumString.str(), s.SerialNum.str(), s.SNTimeString.str(), s.SNLength));
      if (!number.empty()) NoteGiven(plan.record, kEuiRange, number);
    }
    return plan;
  }
  if (mode != kModeDecimal && mode != kModeHex) return plan;

  // A counter at or below a serial number already given in its range goes on past it.
  std::string serial = s.SerialNum.str();
  const std::string range = SerialRange(s, serial, mode);
  const auto mark = given.highest.find(range);
  if (mark != given.highest.end() && NotAbove(serial, mark->second)) {
    const std::string past = NextSerialCounter(mark->second, mode);
    if (NotAbove(past, mark->second)) {  // it would wrap: start again below them
      std::snprintf(text, sizeof text,
                    "The serial numbers up to %s were given already, and the counter cannot go on past it!\n"
                    "Please set a new start serial number.\n",
                    mark->second.c_str());
      plan.refusal = text;
      return plan;
    }
    plan.first_counter = past;
    serial = past;
  }

  // Every serial number the run hands out, in order: each must be above the one before (a
  // counter that wraps or steps over a letter would start again below serials already given),
  // and with Max SN none may be above the end serial number.
  const std::string end = s.MaxSerialNum.str();
  for (int k = 0; k < drives; ++k) {
    if (s.EnMaxSN != 0 && !NotAbove(serial, end)) {
      std::snprintf(text, sizeof text,
                    "Check Max SN: this run needs %d serial numbers, and %d remain up to the end serial number %s!\n",
                    drives, k, end.c_str());
      plan.refusal = text;
      return plan;
    }
    const std::string next = NextSerialCounter(serial, mode);
    if (Upper(next) <= Upper(serial)) {
      std::snprintf(text, sizeof text,
                    "The serial number counter cannot go on from %s: it would start again at %s!\n"
                    "Please set a new start serial number.\n",
                    serial.c_str(), next.c_str());
      plan.refusal = text;
      return plan;
    }
    NoteGiven(plan.record, range, serial);
    if (s.EnZezavaSNtoEUI64 != 0) {
      // Another range may have given this EUI-64 already: the counter cannot go past it in a
      // range it does not step in, so the operator chooses the new start.
      const std::string built = BuildSerialNumber(s.SerialNumString.str(), serial, s.SNTimeString.str(), s.SNLength);
      const std::string number = EuiNumber(built);
      const auto eui = given.highest.find(kEuiRange);
      if (!number.empty() && eui != given.highest.end() && NotAbove(number, eui->second)) {
        std::snprintf(text, sizeof text,
                      "The EUI-64 of the serial number %s was given already: the EUI-64s up to that of the serial "
                      "number value %s were given!\nPlease set a new start serial number.\n",
                      built.c_str(), eui->second.c_str());
        plan.refusal = text;
        return plan;
      }
      if (!number.empty()) NoteGiven(plan.record, kEuiRange, number);
    }
    serial = next;
  }
  plan.next_counter = serial;
  return plan;
}

}  // namespace station
