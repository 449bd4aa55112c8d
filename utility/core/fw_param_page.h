// The firmware parameter lines of the FW Info memo: the records the system firmware keeps at
// the start of controller RAM (0, 512 and 1024) and the PCI identity words of log page C1h.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qxlib/base/settings_records.h"

namespace ellisk {

// Rows of row_width bytes as "%2.2x " each, every row led by "\r\n\t".
std::string HexDumpText(const BYTE* bytes, std::size_t length, std::size_t row_width);

// Lines of each group from its sector (512 bytes; null when its read failed).
std::vector<std::string> FactoryIdentifyLines(const BYTE* ram0);
std::vector<std::string> PciIdentityLines(const BYTE* log_c1);
// RAM 512: the flash timing, the parameter block and its feature and security words.
std::vector<std::string> ParamSysLines(const BYTE* ram512);
std::vector<std::string> ParamTabLines(const BYTE* ram1024);

// Reads the groups into the page buffer (at least 4,096 bytes) and returns the lines of those
// that could be read.
std::vector<std::string> ShowFWParamInfo(BYTE port, BYTE* page);

}  // namespace ellisk
