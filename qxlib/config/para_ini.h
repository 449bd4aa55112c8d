// The parameter INI: per die count of the drive, the firmware's block budget and capacity
// figures of one flash configuration. The file lives in "PARA/" under the tool folder; its name
// is [DeviceSetting] ExtParaFile. Section "PARA_<die count>" (bDieNumCount) is read into
// AP_ParaSet.
#pragma once

#include <string>

#include "qxlib/base/settings_records.h"

// Result codes of ReadParaIni.
enum : BYTE {
  kParaIniRead = 1,
  kParaIniNoSection = 16,   // no section for this die count; every field holds its default
  kParaIniEmptyPath = 17,   // nothing read, the record unchanged
  kParaIniLoadFailed = 18,  // the file could not be loaded; every field holds its default
};

// Reads the section of the current die count of the file at `path` into `target`.
BYTE ReadParaIni(const std::string& path, ParaSetRecord& target);

// Locates the parameter INI of ExtParaFile (falling back to "Para_NULL.ini") under the tool
// folder, reads it into AP_ParaSet and tells the operator about a missing file, a die count the
// file has no section for (a plain message, captioned with the program's title: an empty
// caption), or a file that cannot be loaded. Returns the result code.
BYTE LoadParaIni();
