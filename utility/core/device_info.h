// The Device Info tab: one line per field of the drive's Identify Controller data.
#pragma once

#include <string>
#include <vector>

#include "qxlib/base/settings_records.h"

namespace ellisk {

// The upper-case hexadecimal digit of the low four bits of value.
char NibbleToHexChar(BYTE value);
// The lines of DeviceInfoMemo from 4,096 bytes of Identify Controller data. The last three lines
// end in a line feed of their own.
std::vector<std::string> DeviceInfoLines(const BYTE* identify);
// A memo's text as the report takes it: every line followed by "\r\n".
std::string MemoText(const std::vector<std::string>& lines);

}  // namespace ellisk
