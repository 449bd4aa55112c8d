// The serial numbers a run is about to hand out, worked out before any drive is touched: how far
// the counter moves, whether the settings allow the run at all, and whether every drive would get
// one and the same serial number. The run reserves what this plan gives (run.cpp) before its
// first worker starts: in the settings file's counter, then in the station's record of serial
// numbers given.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "qxlib/base/settings_records.h"

namespace station {

// The serial numbers the station has given or reserved, whatever settings file was in use: for
// each serial number range, the highest counter handed out in it. A counting mode never starts at
// or below it, so a settings file with an older counter (loaded, restored, or saved before a
// crash) and a counter the serial mode "None" used cannot make a serial number be given twice.
struct SerialRecord {
  std::map<std::string, std::string> highest;  // range (SerialRange) -> counter
  bool operator==(const SerialRecord&) const = default;
};

// The record's file in the tool folder `tool_folder` (with its trailing '/').
std::string SerialRecordPath(const std::string& tool_folder);
// Reads the record; a missing file is an empty record. False, with the reason in `why`, when the
// file is there but cannot be read or holds a line that is no range and counter: the station then
// cannot know what it gave, and nothing replaces the file.
bool ReadSerialRecord(const std::string& path, SerialRecord& record, std::string& why);
// Replaces the file with `record`, flushed to the disk. False when it could not be written.
bool WriteSerialRecord(const std::string& path, const SerialRecord& record);

// Whether a run with the settings `s` gives its drives serial numbers built from the counter
// (Download on, serial mode "None", decimal or hexadecimal): only such a run uses the record.
bool UsesSerialRecord(const INIStateRecord& s);

// The range `counter` steps in under the settings `s` and the serial mode `mode`: the serial
// number the settings build with the counter's stepping characters (its trailing decimal digits,
// hexadecimal digits in mode 2) written as '#'. Two counters of one range compare as their texts.
std::string SerialRange(const INIStateRecord& s, const std::string& counter, int mode);

struct SerialPlan {
  // The counter once every drive of the run has its serial number, to be written into the
  // settings file before the first drive gets one; empty when the run takes nothing from it.
  std::string next_counter;
  // Why the run may not start (the settings would hand out a serial number twice, or charge a
  // configuration error to every drive); empty when it may.
  std::string refusal;
  // Every drive of the run would be given this one serial number, or this serial number may have
  // gone to a drive already (`given_before`): the operator is asked first.
  std::string shared_serial;
  bool given_before = false;
  // The counter the run starts from when the settings' counter is at or below a serial number
  // already given in its range (the record); empty when the run starts at the settings' counter.
  std::string first_counter;
  // The record once this run's serial numbers are in it, to be written before any drive gets one.
  SerialRecord record;
};

// The plan for a run of `drives` drives with the settings `s`; `barcodes` are the serial numbers
// entered for the run's drives (barcode mode), an empty one for a drive without; `given` is the
// station's record of serial numbers given.
SerialPlan PlanSerialNumbers(const INIStateRecord& s, int drives, const std::vector<std::string>& barcodes = {},
                             const SerialRecord& given = {});

// The counter stepped once as a run steps it between two drives (mode 1 decimal, 2 hexadecimal).
std::string NextSerialCounter(const std::string& counter, int mode);

}  // namespace station
