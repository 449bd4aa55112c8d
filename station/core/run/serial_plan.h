// The serial numbers a run is about to hand out, worked out before any drive is touched: how far
// the counter moves, whether the settings allow the run at all, and whether every drive would get
// one and the same serial number. The run reserves what this plan gives (run.cpp) before its
// first worker starts.
#pragma once

#include <string>
#include <vector>

#include "qxlib/base/settings_records.h"

namespace station {

struct SerialPlan {
  // The counter once every drive of the run has its serial number, to be written into the
  // settings file before the first drive gets one; empty when the run takes nothing from it.
  std::string next_counter;
  // Why the run may not start (the settings would hand out a serial number twice, or charge a
  // configuration error to every drive); empty when it may.
  std::string refusal;
  // Every drive of the run would be given this one serial number: the operator is asked first.
  std::string shared_serial;
};

// The plan for a run of `drives` drives with the settings `s`; `barcodes` are the serial numbers
// entered for the run's drives (barcode mode), an empty one for a drive without.
SerialPlan PlanSerialNumbers(const INIStateRecord& s, int drives, const std::vector<std::string>& barcodes = {});

// The counter stepped once as a run steps it between two drives (mode 1 decimal, 2 hexadecimal).
std::string NextSerialCounter(const std::string& counter, int mode);

}  // namespace station
