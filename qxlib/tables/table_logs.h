// Table logs: the PFT log of a build, the scan-list log of a preformat, and the state maps.
#pragma once

#include <ctime>
#include <string>

#include "qxlib/tables/scan_records.h"

namespace qx {
// "log/<prefix>_<port>_<serial>_<MMDDhhmm>.log"; characters of the serial number that a file
// name cannot carry become '_'.
std::string TableLogName(const char* prefix, int port, const char* serial, const std::tm& when);
// The local time now.
std::tm LocalTimeNow();
// Full path of a table log of the port, named now, under the tool folder.
std::string TableLogPath(const char* prefix, BYTE port);
}  // namespace qx

void DumpGdpList(BYTE port, const DWORD* list, DWORD mode);
void PrintStateMapHeader(_VectorInfo& store);
void PrintStateMap(_VectorInfo& store);
void PrintRemapStateMap(_VectorInfo& store);
void PrintDetailStateMap(_VectorInfo& store);
