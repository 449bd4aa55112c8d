// Trace lines of the sorting-result code: [RDT] DisDBG_SORT set silences them.
#pragma once

#include "qxlib/base/settings_records.h"
#include "qxlib/base/trace.h"

inline bool SortTraceQuiet() { return AP_RDT_Param.DisDBG_SORT != 0; }

#define QUIET_TRACE(...)                             \
  do {                                               \
    if (!SortTraceQuiet()) DebugPrint(__VA_ARGS__);  \
  } while (0)
