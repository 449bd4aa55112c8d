// Derivation of the global parameters for a chosen flash type: geometry, row-address shifts,
// timing profile numbers, ratios, feature switches, the parameter INI values and the derived
// block counts; and the name of the firmware code image built from them.
#pragma once

#include <string>

#include "qxlib/base/parameter_records.h"

// Derives every record from FlashList[flash_index] and the settings in `state` (AP_INIState).
// An entry the derivation cannot use (see FlashEntryProblem) or an index outside the table is
// refused with a message to the operator, and nothing changes; the result is then false.
bool QX_UpdateGlobalParameter(WORD flash_index, INIStateRecord* state);

// Overwrites the eight '#' characters of "########.bin" in `name` (13 bytes) with the code of
// the derived geometry; a position whose rule finds no match stays '#'.
void BuildFwBinName(char* name);
// The same, returning "XXXXXXXX.bin".
std::string BuildFwBinName();

// Reads `count` bytes at `offset` of the file into `buffer` (count + 1 bytes) and writes a zero
// after them. False when the file cannot be opened or holds fewer bytes; the bytes not read
// are zero then.
bool ReadFileBytes(const std::string& path, int offset, int count, BYTE* buffer);

// ceil-log2: the halvings that bring value (at least 1) to 1, plus one when it is not a power
// of two.
BYTE CeilLog2(DWORD value);
