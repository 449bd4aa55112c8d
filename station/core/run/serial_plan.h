// The serial numbers and EUI-64s a run is about to hand out, worked out before any drive is
// touched: how far the counter moves, whether the settings allow the run at all, and what the
// operator is asked first (one serial number or one EUI-64 for several drives, or one given
// already). START decides the plan before its first drive command (start.cpp); the run reserves
// what the plan gives (run.cpp) before its first worker starts: in the settings file's counter,
// then in the station's record of what was given.
#pragma once

#include <string>
#include <vector>

#include "qxlib/base/settings_records.h"

namespace station {

// A stretch of identities given by one run: every text that `pattern` gives when its '#'
// characters, read in order, are the digits (of `base`) of a number from `first` to `last`. A
// pattern without '#' is one text (first and last empty). Texts compare without regard to case.
struct GivenStretch {
  std::string pattern;
  int base = 10;  // 10 or 16
  std::string first;
  std::string last;
  std::string where;  // when and how they were given, as the refusals name it
  // Stands for a line of the record's earlier form (kept as it was read, not written as a stretch).
  bool earlier = false;
  bool operator==(const GivenStretch&) const = default;
};

// What this station has given, by value, whatever mode, mask, settings file or session gave it:
// the serial numbers and the EUI-64s written to drives (or reserved for them).
struct SerialRecord {
  std::vector<GivenStretch> serials;
  std::vector<GivenStretch> euis;
  // Lines of the record's earlier form ("range<TAB>highest counter"), kept as they were read; the
  // stretches they stand for (everything up to that counter) are among `serials` and `euis` too.
  std::vector<std::string> earlier_lines;
  bool operator==(const SerialRecord&) const = default;

  // The stretch that gave `serial` (or `eui`), or nullptr when none did.
  const GivenStretch* SerialGiven(const std::string& serial) const;
  const GivenStretch* EuiGiven(const std::string& eui) const;
};

// The record's file in the tool folder `tool_folder` (with its trailing '/').
std::string SerialRecordPath(const std::string& tool_folder);
// Reads the record; a missing file is an empty record. False, with the reason in `why`, when the
// file is there but cannot be read or holds a line that is no stretch of identities (a counter
// that cannot be one of its range, say): the station then cannot know what it gave, and nothing
// replaces the file.
bool ReadSerialRecord(const std::string& path, SerialRecord& record, std::string& why);
// Replaces the file with `record`, flushed to the disk. False when it could not be written.
bool WriteSerialRecord(const std::string& path, const SerialRecord& record);

// Whether a run with the settings `s` gives its drives serial numbers or EUI-64s (Download on):
// only such a run reads and writes the record.
bool UsesSerialRecord(const INIStateRecord& s);

// The range `counter` steps in under the settings `s` and the serial mode `mode`: the serial
// number the settings build with the counter's stepping characters (its trailing decimal digits,
// hexadecimal digits in mode 2) written as '#'.
std::string SerialRange(const INIStateRecord& s, const std::string& counter, int mode);

// A serial number or EUI-64 of a run that may be on a drive already: the drives of the run that
// would get it, and where it was given.
struct GivenAgain {
  std::string text;
  int drives = 1;
  std::string where;
  bool operator==(const GivenAgain&) const = default;
};

struct SerialPlan {
  // The counter once every drive of the run has its serial number, to be written into the
  // settings file before the first drive gets one; empty when the run takes nothing from it.
  std::string next_counter;
  // Why the run may not start (the settings would hand out a serial number or EUI-64 again, give
  // an empty one, or charge a configuration error to every drive); empty when it may.
  std::string refusal;
  // Every drive of the run would be given this one serial number, or this serial number may have
  // gone to a drive already (`given_before`, with where in `given_where`): the operator is asked.
  std::string shared_serial;
  int serial_drives = 0;  // how many drives get it
  bool given_before = false;
  std::string given_where;
  // The same for an EUI-64 built from a serial number given as it stands (mode "None", barcodes).
  std::string shared_eui;
  int eui_drives = 0;
  bool eui_given_before = false;
  std::string eui_given_where;
  // Every serial number and EUI-64 given as it stands (mode "None", barcodes, the fixed EUI-64)
  // that may be on a drive already: the question names each; the fields above name the first.
  std::vector<GivenAgain> serials_again;
  std::vector<GivenAgain> euis_again;
  // The counter the run starts from when the settings' counter lies at or below serial numbers
  // already given in its own stepping; empty when the run starts at the settings' counter.
  // `first_reason` says which serial numbers it goes on past.
  std::string first_counter;
  std::string first_reason;
  // The record once this run's serial numbers are in it, to be written before any drive gets one.
  SerialRecord record;
};

// The plan for a run of `drives` drives with the settings `s`; `barcodes` are the serial numbers
// entered for the run's drives (barcode mode), an empty one for a drive without; `given` is the
// station's record of what was given; `where` names this run in the record (its time).
SerialPlan PlanSerialNumbers(const INIStateRecord& s, int drives, const std::vector<std::string>& barcodes = {},
                             const SerialRecord& given = {}, const std::string& where = {});

// The questions the operator answers before the run starts (each with No as its default), in
// order; empty when the plan asks nothing.
std::vector<std::string> PlanQuestions(const SerialPlan& plan);

// The counter stepped once as a run steps it between two drives (mode 1 decimal, 2 hexadecimal).
std::string NextSerialCounter(const std::string& counter, int mode);

// What a settings file just loaded means for its serial-number counter, given the record: empty
// when its next run starts at the counter; else from which counter the next run goes on and why
// (or why it would be refused).
std::string LoadedCounterNote(const INIStateRecord& s, const SerialRecord& given);

}  // namespace station
