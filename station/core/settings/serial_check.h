// The consistency check of the serial-number settings of the Device Setting page: mask length,
// mount-time positions, start and end serial numbers against the mask, and the target serial
// number the mask gives for the start. START refuses the auto-increase modes while it fails.
#pragma once

#include <string>
#include <vector>

#include "qxlib/base/settings_records.h"

// 1 when the last check of the serial-number settings found an inconsistency, else 0.
extern BYTE g_SNCheckFail;

namespace station {

struct SerialCheckInput {
  std::string mask;         // "#": a start serial position, "%": a mount-time position
  std::string start;        // start serial number
  std::string end;          // end serial number
  std::string time_string;  // mount time ("%07X")
  int sn_length = 0;
  bool max_sn = false;  // the end serial number applies
};

struct SerialCheckResult {
  std::vector<std::string> messages;  // one per failed test, in order
  int mask_count = 0;
  int start_count = 0;
  int end_count = 0;
  std::string target;
  bool failed() const { return !messages.empty(); }
};

SerialCheckResult CheckSerialNumberSettings(const SerialCheckInput& in);

}  // namespace station
