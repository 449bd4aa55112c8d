// The station's process-wide settings records. Byte layouts sent to a drive are written by
// explicit little-endian writers elsewhere; these structs are plain in-memory records.
#pragma once

#include <cstdint>

#include "qxlib/config/text_field.h"

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;

// Identity texts, versions, debug switches and the tool path.
struct OtSetRecord {
  TextField<10> FirmwareVer;
  TextField<42> ModelNum;
  TextField<8> OUI;
  TextField<34> MSID;
  BYTE DumpDebugFile = 0;
  BYTE EnNoCheckBridge = 0;
  BYTE NoCheckTablesBeforeDownloadCode = 0;
  BYTE bDumpSequence = 0;  // number of the next "11_WCM_%2.2d.raw" dump
  BYTE DumpPftFile = 0;
  TextField<16> sMPTVer;
  TextField<16> sGDPVer;
  TextField<16> sMPTime;
  TextField<20> sRDTVer;
  BYTE bAutoDetecting = 0;
  WORD wFwNeedBU = 0;
  DWORD dwNeedDataBU = 0;
  TextField<260> sToolPath;  // the program's folder, ending in '/'
  BYTE bUsbEnumFail = 0;     // set when a USB hub query failed during enumeration
};

// The sorting and RDT settings. (Completed with every field of the RDT section.)
struct RDTParamRecord {
  BYTE DumpRAWFile = 0;
};

extern OtSetRecord AP_OtSet;
extern RDTParamRecord AP_RDT_Param;

// Zeroes every settings record, as at process start.
void ResetSettingsRecords();
