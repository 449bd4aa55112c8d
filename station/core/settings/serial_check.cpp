/*
 * Compares the serial-number settings with the mask and expands the mask into the target serial
 * number, working from its input alone. A failed test adds a message and the next test still runs,
 * so one call reports everything it found; the target is built even then. The global flag defined
 * here is not written by the check, which answers through its result.
 */
#include "station/core/settings/serial_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qxlib/base/trace.h"

BYTE g_SNCheckFail = 0;

namespace station {

SerialCheckResult CheckSerialNumberSettings(const SerialCheckInput& in) {
  SerialCheckResult r;
  char text[160];
  auto fail = [&r](const char* message) { r.messages.emplace_back(message); };

  DebugPrint("######### - SerialNum Mask = %s \n", in.mask.c_str());
  r.mask_count = static_cast<unsigned char>(in.mask.size());
  if (r.mask_count != in.sn_length) {
    std::snprintf(text, sizeof text, "Mask length(%d) != SNLength%d", r.mask_count, in.sn_length);
    fail(text);
  }
  DebugPrint("######### - SN_temp = %s \n", in.mask.c_str());
  const int serial_positions = static_cast<int>(std::count(in.mask.begin(), in.mask.end(), '#'));
  const int time_positions = static_cast<int>(std::count(in.mask.begin(), in.mask.end(), '%'));
  // The mount time is printed as at least seven hexadecimal digits, so an eighth "%" may find no
  // character to take.
  if (time_positions > 7) {
    std::snprintf(text, sizeof text, "Mount Time Mask (%d) > 7", time_positions);
    fail(text);
  }

  DebugPrint("######### - SerialNum = %s \n", in.start.c_str());
  r.start_count = static_cast<int>(in.start.size());
  if (r.start_count != serial_positions) {
    std::snprintf(text, sizeof text, "SN length(%d) != Mask(#) length(%d)", r.start_count, serial_positions);
    fail(text);
  }

  DebugPrint("######### - EndSerialNum = %s \n", in.end.c_str());
  r.end_count = static_cast<int>(in.end.size());
  if (in.max_sn) {
    if (r.end_count != serial_positions) {
      std::snprintf(text, sizeof text, "End SN length(%d) != Mask(#) length(%d)", r.end_count, serial_positions);
      fail(text);
    }
    // strcmp goes character by character, which orders numbers only at equal length: "0099" comes
    // before "0100", but "9" comes after "10". Equal numbers pass.
    if (std::strcmp(in.end.c_str(), in.start.c_str()) >= 0) {
      DebugPrint("######### - SN not get to End SN \n");
    } else {
      std::snprintf(text, sizeof text, "End SN(%s) < Start SN(%s)", in.end.c_str(), in.start.c_str());
      fail(text);
    }
  }

  // The target: a position with no character left to take ends the serial number there.
  std::size_t next_serial = 0;
  std::size_t next_time = 0;
  // With mask "AB##%", start "12" and time "0001A2B" the target is "AB120"; with start "1" it
  // stops at "AB1".
  for (char c : in.mask) {
    if (c == '#' || c == '%') {
      const std::string& source = c == '#' ? in.start : in.time_string;
      std::size_t& next = c == '#' ? next_serial : next_time;
      if (next >= source.size()) break;
      r.target += source[next++];
    } else {
      r.target += c;
    }
  }
  DebugPrint("######### - SN_temp = %s \n", r.target.c_str());
  return r;
}

}  // namespace station
