#include "station/core/run/serial_plan.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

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

}  // namespace

std::string NextSerialCounter(const std::string& counter, int mode) {
  std::vector<char> text(counter.begin(), counter.end());
  text.push_back('\0');
  if (mode == kModeDecimal) IncrementDecimalString(text.data());
  if (mode == kModeHex) IncrementHexString(text.data());
  return text.data();
}

SerialPlan PlanSerialNumbers(const INIStateRecord& s, int drives, const std::vector<std::string>& barcodes) {
  SerialPlan plan;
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
    if (drives > 1) {
      plan.shared_serial = BuildSerialNumber(s.SerialNumString.str(), s.SerialNum.str(), s.SNTimeString.str(), s.SNLength);
    }
    return plan;
  }
  if (mode != kModeDecimal && mode != kModeHex) return plan;

  // Every serial number the run hands out, in order: each must be above the one before (a
  // counter that wraps or steps over a letter would start again below serials already given),
  // and with Max SN none may be above the end serial number.
  std::string serial = s.SerialNum.str();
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
    serial = next;
  }
  plan.next_counter = serial;
  return plan;
}

}  // namespace station
