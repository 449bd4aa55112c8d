#include "station/core/run/serial_plan.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <unordered_map>
#include <sstream>
#include <vector>

#include "qxlib/base/trace.h"
#include "qxlib/config/safe_file.h"
#include "qxlib/config/serial_number.h"
#include "station/core/error_codes.h"
#include "station/core/run/run_engine.h"

namespace station {
namespace {

constexpr int kModeNone = 0;
constexpr int kModeDecimal = 1;
constexpr int kModeHex = 2;
constexpr int kModeBarcode = 3;
constexpr int kModeInheritSn = 4;
constexpr int kModeLast = 4;

const char* const kModeNames[] = {"None", "Auto Increase in Dec", "Auto Increase in Hex", "Barcode", "Inherit SN"};

// Where the operator sets what a refusal is about.
constexpr const char* kCounterField = "the Serial Number on the Device Setting page";
constexpr const char* kModeField = "SN Input on the Device Setting page";

// Texts of one mask compare as their upper-cased texts (the hexadecimal steps write upper case;
// an end number may have been typed in lower case).
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool NotAbove(const std::string& serial, const std::string& end) {
  return serial.size() != end.size() ? serial.size() < end.size() : Upper(serial) <= Upper(end);
}

bool DigitOf(char c, int base) {
  const auto u = static_cast<unsigned char>(c);
  return base == 16 ? std::isxdigit(u) != 0 : std::isdigit(u) != 0;
}

bool AllDigitsOf(const std::string& text, int base) {
  return std::all_of(text.begin(), text.end(), [base](char c) { return DigitOf(c, base); });
}

// The characters of `text` at the '#' positions of `pattern`, upper-cased; false when `text` is
// not of the pattern (another length, another fixed character, a '#' position that holds no
// digit of `base`).
bool DigitsOf(std::string pattern, int base, std::string text, std::string& digits) {
  digits.clear();
  // A leading '*' takes any beginning: the rest of the pattern is the end of the text.
  if (!pattern.empty() && pattern[0] == '*') {
    pattern.erase(0, 1);
    if (text.size() < pattern.size()) return false;
    text.erase(0, text.size() - pattern.size());
  }
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char p = pattern[i];
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    if (p == '#') {
      if (!DigitOf(c, base)) return false;
      digits += c;
    } else if (p != c) {
      return false;
    }
  }
  return true;
}

bool Holds(const GivenStretch& stretch, const std::string& text) {
  std::string digits;
  if (!DigitsOf(stretch.pattern, stretch.base, text, digits)) return false;
  return digits.size() == stretch.first.size() && stretch.first <= digits && digits <= stretch.last;
}

const GivenStretch* Find(const std::vector<GivenStretch>& stretches, const std::string& text) {
  for (const GivenStretch& s : stretches)
    if (Holds(s, text)) return &s;
  return nullptr;
}

// The digits one step of `base` past `digits` (same length); empty when they wrap.
// (Digits of a record are upper case.)
std::string StepPast(std::string digits, int base) {
  for (std::size_t i = digits.size(); i-- > 0;) {
    char& c = digits[i];
    if (c == (base == 16 ? 'F' : '9')) {
      c = '0';
      continue;
    }
    c = c == '9' ? 'A' : static_cast<char>(c + 1);
    return digits;
  }
  return {};
}

// A record's stretches, looked up in time that grows with the logarithm of the record, not with
// the record: texts given as they stand by their text, the stretches of each pattern and base in
// order, those that overlap or continue one another taken as one. Built over stretches that do
// not change while it is used.
class StretchIndex {
 public:
  explicit StretchIndex(const std::vector<GivenStretch>& stretches) {
    std::map<std::pair<std::string, int>, std::vector<const GivenStretch*>> groups;
    for (const GivenStretch& s : stretches) {
      if (s.pattern.find('#') == std::string::npos && s.pattern[0] != '*') {
        texts_.emplace(s.pattern, &s);
      } else {
        groups[{s.pattern, s.base}].push_back(&s);
      }
    }
    for (auto& [key, members] : groups) {
      std::sort(members.begin(), members.end(),
                [](const GivenStretch* a, const GivenStretch* b) { return a->first < b->first; });
      Group group{key.first, key.second, std::move(members), {}};
      group.runs.reserve(group.members.size());
      for (std::size_t i = 0; i < group.members.size(); ++i) {
        const GivenStretch* m = group.members[i];
        if (!group.runs.empty()) {
          Run& run = group.runs.back();
          if (m->first <= run.last || m->first == StepPast(run.last, key.second)) {
            if (m->last > run.last) {
              run.last = m->last;
              run.ending = m;
            }
            continue;
          }
        }
        group.runs.push_back({m->first, m->last, i, m});
      }
      groups_.push_back(std::move(group));
    }
  }

  // A stretch that gave `text`, or nullptr.
  const GivenStretch* Find(const std::string& text) const {
    if (auto it = texts_.find(Upper(text)); it != texts_.end()) return it->second;
    for (const Group& group : groups_) {
      std::string digits;
      if (!DigitsOf(group.pattern, group.base, text, digits)) continue;
      const Run* run = RunHolding(group, digits);
      if (run == nullptr) continue;
      // The member that holds it: the last to begin at or below it, or one before.
      const auto end = std::upper_bound(group.members.begin() + static_cast<long>(run->member), group.members.end(), digits,
                                        [](const std::string& d, const GivenStretch* m) { return d < m->first; });
      for (auto it = end; it != group.members.begin() + static_cast<long>(run->member);) {
        --it;
        if (Holds(**it, text)) return *it;
      }
    }
    return nullptr;
  }

  // The stretch of `pattern` and `base` that ends the stretches given without a gap around
  // `text`: the run goes on past its last number. Gaps between later stretches with less than
  // `room` numbers are gone past too (a run of that many drives would only meet the next
  // stretch). nullptr when none holds `text`.
  const GivenStretch* EndOfRun(const std::string& pattern, int base, const std::string& text, int room) const {
    for (const Group& group : groups_) {
      if (group.pattern != pattern || group.base != base) continue;
      std::string digits;
      if (!DigitsOf(group.pattern, group.base, text, digits)) return nullptr;
      const Run* run = RunHolding(group, digits);
      if (run == nullptr) return nullptr;
      // Numbers of up to 15 digits compare by value.
      const auto value = [base](const std::string& d) { return std::stoull(d, nullptr, base); };
      while (run->last.size() <= 15 && run + 1 != group.runs.data() + group.runs.size() &&
             run[1].first.size() == run->last.size() &&
             value(run[1].first) - value(run->last) - 1 < static_cast<unsigned long long>(room)) {
        ++run;
      }
      return run->ending;
    }
    return nullptr;
  }

 private:
  struct Run {
    std::string first;
    std::string last;
    std::size_t member;         // its first member
    const GivenStretch* ending;  // its member with the highest last number
  };
  struct Group {
    std::string pattern;
    int base;
    std::vector<const GivenStretch*> members;  // by their first number
    std::vector<Run> runs;                     // by their first number, apart from one another
  };

  static const Run* RunHolding(const Group& group, const std::string& digits) {
    auto it = std::upper_bound(group.runs.begin(), group.runs.end(), digits,
                               [](const std::string& d, const Run& r) { return d < r.first; });
    if (it == group.runs.begin()) return nullptr;
    --it;
    return digits.size() == it->first.size() && digits <= it->last ? &*it : nullptr;
  }

  std::unordered_map<std::string, const GivenStretch*> texts_;
  std::vector<Group> groups_;
};

// The file: one stretch a line, its fields separated by tabs: "serial" or "eui", the pattern,
// "dec" or "hex", the first and last digits, where it was given. A line of two fields is of the
// record's earlier form: a range and the highest counter given in it, or the line of the highest
// serial number value whose EUI-64 was built.
// Not a ".txt" file: "Clear Log Files" empties those from the log folder, which may be this one.
constexpr const char* kRecordFile = "SerialNumbersGiven.rec";
constexpr const char* kEarlierEuiRange = "EUI-64 from the serial number";
constexpr const char* kEarlierWhere = "by a run before this station recorded each run";

// Notes a run's stretch in `stretches`: one that continues a stretch of its pattern and base
// joins it, so a record of runs that follow one another stays one line.
constexpr const char* kLater = "; and later, ";
void NoteStretch(std::vector<GivenStretch>& stretches, GivenStretch stretch) {
  for (GivenStretch& s : stretches) {
    if (s.pattern != stretch.pattern || s.base != stretch.base || s.first.size() != stretch.first.size()) continue;
    // A stretch of the record's earlier form stands for a line kept as it was read: not joined.
    if (s.first.empty() || s.earlier || StepPast(s.last, s.base) != stretch.first) continue;
    s.last = stretch.last;
    s.where = s.where.substr(0, s.where.find(kLater)) + kLater + stretch.where;
    return;
  }
  stretches.push_back(std::move(stretch));
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t from = 0;
  while (true) {
    const auto tab = line.find('\t', from);
    fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) return fields;
    from = tab + 1;
  }
}

// The stretches a line of the earlier form stands for: every counter of its range up to the one
// noted (a bound: its form, decimal or hexadecimal, was not noted, so both are taken while the
// counter reads as either). False when the line cannot be a counter of its range.
bool TakeEarlierLine(const std::string& range, const std::string& counter, SerialRecord& record) {
  if (range == kEarlierEuiRange) {
    if (counter.empty() || counter.size() > 13 || !AllDigitsOf(counter, 10)) return false;
    const unsigned long long value = std::stoull(counter);
    if (value >= (1ull << 40)) return false;
    char last[16];
    std::snprintf(last, sizeof last, "%010llX", value);
    record.euis.push_back({"*##########", 16, "0000000000", last,
                           std::string(kEarlierWhere) + " (EUI-64s up to that of the serial number value " + counter +
                               ")",
                           true});
    return true;
  }
  const std::size_t steps = static_cast<std::size_t>(std::count(range.begin(), range.end(), '#'));
  if (steps == 0 || counter.size() < steps) return false;
  const std::string digits = Upper(counter.substr(counter.size() - steps));
  if (!AllDigitsOf(digits, 16)) return false;
  const std::string where = std::string(kEarlierWhere) + " (counters up to " + counter + ")";
  const std::string zeros(steps, '0');
  record.serials.push_back({Upper(range), 16, zeros, digits, where, true});
  if (AllDigitsOf(digits, 10)) record.serials.push_back({Upper(range), 10, zeros, digits, where, true});
  return true;
}

bool TakeLine(const std::vector<std::string>& f, SerialRecord& record) {
  if (f.size() != 6 || (f[0] != "serial" && f[0] != "eui") || (f[2] != "dec" && f[2] != "hex")) return false;
  GivenStretch stretch{f[1], f[2] == "hex" ? 16 : 10, f[3], f[4], f[5]};
  const std::size_t steps = static_cast<std::size_t>(std::count(stretch.pattern.begin(), stretch.pattern.end(), '#'));
  if (stretch.pattern.empty() || stretch.pattern != Upper(stretch.pattern) || stretch.first.size() != steps ||
      stretch.last.size() != steps || stretch.first != Upper(stretch.first) || stretch.last != Upper(stretch.last) ||
      !AllDigitsOf(stretch.first, stretch.base) || !AllDigitsOf(stretch.last, stretch.base) ||
      stretch.last < stretch.first) {
    return false;
  }
  (f[0] == "serial" ? record.serials : record.euis).push_back(std::move(stretch));
  return true;
}

std::string Hex10(unsigned long long value) {
  char text[16];
  std::snprintf(text, sizeof text, "%010llX", value);
  return text;
}

// The counter `counter` with its last `digits.size()` characters replaced by `digits`.
std::string WithSteps(const std::string& counter, const std::string& digits) {
  return counter.substr(0, counter.size() - digits.size()) + digits;
}

// The number of trailing characters of `counter` that a step of `mode` counts with.
std::size_t StepsOf(const std::string& counter, int mode) {
  std::size_t steps = 0;
  while (steps < counter.size() && DigitOf(counter[counter.size() - 1 - steps], mode == kModeHex ? 16 : 10)) ++steps;
  return steps;
}

// Whether a step of `mode` from `counter` rises: its carry stays among the characters it counts
// with. A carry past them would write '0' over a blank, a letter or the first character and
// start again below numbers given already.
bool StepRises(const std::string& counter, int mode) {
  const char top = mode == kModeHex ? 'F' : '9';
  const std::size_t steps = StepsOf(counter, mode);
  for (std::size_t i = counter.size() - steps; i < counter.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(counter[i])) != top) return true;
  return false;
}

// The serial number the settings give for `counter`, as the drive keeps it.
std::string Built(const INIStateRecord& s, const std::string& counter) {
  return DriveSerialText(BuildSerialNumber(s.SerialNumString.str(), counter, s.SNTimeString.str(), s.SNLength));
}

// Characters a record line cannot hold, or that a pattern reads as its own.
bool Recordable(const std::string& text) {
  return text.find_first_of("#*\t\r\n") == std::string::npos;
}

// The refusal of a serial number the record could not hold as text; `fix` says where it is set.
std::string UnrecordableText(const std::string& serial, const std::string& fix) {
  return "The serial number " + serial + " holds a character ('#', '*', a tab or a line end) that cannot be recorded "
         "as given!\nPlease correct " + fix + ".\n";
}

// The refusal of an OUI the record could not hold as text.
std::string UnrecordableOuiText(const std::string& oui) {
  return "The OUI " + oui + " holds a character that cannot be recorded as given!\nPlease correct OUI (6) on the "
         "Device Setting page.\n";
}

// Notes `text` given as it stands unless it was given already.
void NoteText(std::vector<GivenStretch>& stretches, const std::string& text, const std::string& where) {
  if (Find(stretches, text) == nullptr) stretches.push_back({Upper(text), 10, "", "", where});
}

std::string GivenText(const char* what, const std::string& text, const GivenStretch& stretch) {
  return "The " + std::string(what) + " " + text + " was given already, " + stretch.where + "!\n";
}

}  // namespace

const GivenStretch* SerialRecord::SerialGiven(const std::string& serial) const { return Find(serials, serial); }
const GivenStretch* SerialRecord::EuiGiven(const std::string& eui) const { return Find(euis, eui); }

std::string SerialRecordPath(const std::string& tool_folder) { return tool_folder + kRecordFile; }

bool ReadSerialRecord(const std::string& path, SerialRecord& record, std::string& why) {
  record = SerialRecord{};
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "The record of the serial numbers given, " + path + ", cannot be read!\n";
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::vector<std::string> f = Fields(line);
    const bool taken = f.size() == 2 ? !f[0].empty() && TakeEarlierLine(f[0], f[1], record) : TakeLine(f, record);
    if (taken && f.size() == 2) record.earlier_lines.push_back(line);
    if (!taken) {
      why = "The record of the serial numbers given, " + path + ", is damaged (line " + std::to_string(number) +
            ": \"" + line +
            "\")!\nNo drive is started while the station cannot know what it gave. The file is left as it is: "
            "please restore it from a copy, or correct that line so that it covers at least every serial number "
            "given (remove it only once no serial number it holds can be given again).\n";
      record = SerialRecord{};
      return false;
    }
  }
  if (in.bad()) {
    why = "The record of the serial numbers given, " + path + ", cannot be read!\n";
    record = SerialRecord{};
    return false;
  }
  return true;
}

bool WriteSerialRecord(const std::string& path, const SerialRecord& record) {
  std::string text;
  for (const std::string& line : record.earlier_lines) text += line + "\r\n";
  const auto write = [&text](const char* kind, const GivenStretch& s) {
    if (s.earlier) return;  // stands for a line of the earlier form
    text += std::string(kind) + "\t" + s.pattern + "\t" + (s.base == 16 ? "hex" : "dec") + "\t" + s.first + "\t" +
            s.last + "\t" + s.where + "\r\n";
  };
  for (const GivenStretch& s : record.serials) write("serial", s);
  for (const GivenStretch& s : record.euis) write("eui", s);
  const bool ok = qx::ReplaceFileContent(path, text);
  if (!ok) DebugPrint("######### - The record of the serial numbers given could not be written to %s\n", path.c_str());
  return ok;
}

bool UsesSerialRecord(const INIStateRecord& s) { return s.TestItemFlags[kCodeDownload] != 0; }

std::string SerialRange(const INIStateRecord& s, const std::string& counter, int mode) {
  const std::size_t steps = StepsOf(counter, mode);
  std::string pattern = counter;
  pattern.replace(counter.size() - steps, steps, steps, '#');
  return Upper(DriveSerialText(BuildSerialNumber(s.SerialNumString.str(), pattern, s.SNTimeString.str(), s.SNLength)));
}

std::string NextSerialCounter(const std::string& counter, int mode) {
  std::vector<char> text(counter.begin(), counter.end());
  text.push_back('\0');
  if (mode == kModeDecimal) IncrementDecimalString(text.data());
  if (mode == kModeHex) IncrementHexString(text.data());
  return text.data();
}

namespace {

// Whether `eui` names no EUI-64 at all: a drive whose EUI-64 is zero reports none, so any number
// of drives may carry it.
bool NoEui(const std::string& eui) { return eui.find_first_not_of('0') == std::string::npos; }

// The fixed EUI-64 every drive of the run gets while the EUI-64 is not built from the serial
// number: several drives of one run, or one that may be on a drive already, are asked about as one
// serial number is. It is noted as given, so that no EUI-64 built from a serial number equals it
// unasked either.
void PlanFixedEui(const INIStateRecord& s, int drives, const std::string& where, SerialPlan& plan) {
  const std::string eui = Upper(s.EUI64.str());
  if (NoEui(eui)) return;
  if (!Recordable(eui)) {
    plan.refusal = "The EUI-64 " + eui + " holds a character that cannot be recorded as given!\nPlease correct EUI64 (16) "
                   "on the Device Setting page.\n";
    return;
  }
  if (const GivenStretch* hit = plan.record.EuiGiven(eui)) {
    plan.eui_given_before = true;
    plan.eui_given_where = hit->where;
  }
  if (drives > 1 || plan.eui_given_before) {
    plan.shared_eui = eui;
    plan.eui_drives = drives;
  }
  NoteText(plan.record.euis, eui, where);
}

// The refusal of a serial number no EUI-64 can be built from (it takes up to 13 decimal digits
// below 2^40): every such drive would fail the run for want of an EUI-64, after its partitions
// were removed.
std::string NoEuiText(const std::string& serial) {
  return "The serial number " + serial +
         " gives no EUI-64: the EUI-64 is built from the serial number, which takes a serial number of "
         "decimal digits only (below 1099511627776)!\nPlease set such a serial number on the Device Setting page "
         "(Serial Number, SN Mask), or an EUI-64 of its own (EnZezavaSNtoEUI64 off).\n";
}

// The EUI-64s built from the serial numbers `serials` of a counting run: refused when one was
// given already or one cannot be built, else noted in stretches of consecutive numbers.
bool PlanBuiltEuis(const INIStateRecord& s, const std::vector<std::string>& serials, const std::string& where,
                   SerialPlan& plan) {
  const std::string oui = Upper(s.OUI.str());
  std::vector<unsigned long long> values;
  const StretchIndex euis_given(plan.record.euis);
  for (const std::string& serial : serials) {
    const std::string eui = MakeEui64(oui, serial);
    if (eui.empty()) {
      plan.refusal = NoEuiText(serial);
      return false;
    }
    if (const GivenStretch* hit = euis_given.Find(eui)) {
      plan.refusal = GivenText("EUI-64", eui + " (of the serial number " + serial + ")", *hit) +
                     "Please set a new start serial number: " + kCounterField + ".\n";
      return false;
    }
    values.push_back(std::stoull(serial));
  }
  if (!Recordable(oui)) {
    plan.refusal = UnrecordableOuiText(oui);
    return false;
  }
  std::sort(values.begin(), values.end());
  for (std::size_t i = 0; i < values.size();) {
    std::size_t j = i;
    while (j + 1 < values.size() && values[j + 1] == values[j] + 1) ++j;
    NoteStretch(plan.record.euis, {oui + "##########", 16, Hex10(values[i]), Hex10(values[j]), where});
    i = j + 1;
  }
  return true;
}

void PlanCounting(const INIStateRecord& s, int drives, const std::string& where, SerialPlan& plan) {
  // Nothing is added to the record's serial numbers while the index over them is used.
  const SerialRecord& given = plan.record;
  const StretchIndex serials_given(given.serials);
  const int mode = s.SNInputMode;
  const int base = mode == kModeHex ? 16 : 10;
  std::string start = s.SerialNum.str();
  const std::string range = SerialRange(s, start, mode);
  const std::size_t steps = StepsOf(start, mode);
  const std::size_t shown = static_cast<std::size_t>(std::count(range.begin(), range.end(), '#'));
  const std::string end = s.MaxSerialNum.str();
  char text[400];
  std::vector<std::string> serials;
  // Each pass walks the run's serial numbers; one given already in the run's own stepping moves
  // the start past what that run gave, and the walk begins again (each stretch at most once).
  for (std::size_t pass = 0; pass <= given.serials.size(); ++pass) {
    serials.clear();
    std::string counter = start;
    const GivenStretch* own = nullptr;
    for (int k = 0; k < drives; ++k) {
      const std::string serial = Built(s, counter);
      if (serial.empty()) {
        plan.refusal = "The serial number mode \"" + std::string(kModeNames[mode]) +
                       "\" would give the drives an empty serial number!\nPlease set the SN Mask and " + kCounterField +
                       ".\n";
        return;
      }
      if (!Recordable(serial)) {
        plan.refusal = UnrecordableText(serial, std::string("the SN Mask and ") + kCounterField);
        return;
      }
      if (s.EnMaxSN != 0 && !NotAbove(counter, end)) {
        std::snprintf(text, sizeof text,
                      "Check Max SN: this run needs %d serial numbers, and %d remain up to the end serial number %s!\n"
                      "Please set Max SN on the Device Setting page, or a new start serial number.\n",
                      drives, k, end.c_str());
        plan.refusal = text;
        return;
      }
      if (std::find(serials.begin(), serials.end(), serial) != serials.end()) {
        plan.refusal = "The serial number " + serial + " would go to two drives of this run: the SN Mask (or SN " +
                       "Length) leaves out characters the counter steps in!\nPlease correct the SN Mask and " +
                       kCounterField + ".\n";
        return;
      }
      // A stretch of the run's own form (its range and stepping) is gone past; any other refuses.
      if (shown == steps) {
        own = serials_given.EndOfRun(range, base, serial, drives);
        if (own != nullptr) break;
      }
      if (const GivenStretch* hit = serials_given.Find(serial)) {
        plan.refusal = GivenText("serial number", serial, *hit) + "This run (" + kModeNames[mode] +
                       ") would give it again. Please set a new start serial number: " + kCounterField + ".\n";
        return;
      }
      if (!StepRises(counter, mode)) {
        const std::string next = NextSerialCounter(counter, mode);
        std::snprintf(text, sizeof text,
                      "The serial number counter cannot go on from %s: it would start again at %s (its carry "
                      "leaves the characters it counts with)!\nPlease set a new start serial number: %s.\n",
                      counter.c_str(), next.c_str(), kCounterField);
        plan.refusal = text;
        return;
      }
      serials.push_back(serial);
      counter = NextSerialCounter(counter, mode);
    }
    if (own == nullptr) {
      plan.next_counter = counter;
      break;
    }
    // Goes on past what that run gave, in its own stepping.
    const std::string last = WithSteps(start, own->last);
    if (!StepRises(last, mode)) {
      plan.refusal = "The serial numbers up to " + Built(s, last) + " were given already (" + own->where +
                     "), and the counter cannot go on past them!\nPlease set a new start serial number: " +
                     kCounterField + ".\n";
      return;
    }
    start = NextSerialCounter(last, mode);
    plan.first_counter = start;
    plan.first_reason = "the serial numbers up to " + Built(s, last) + " were given " + own->where;
  }
  if (plan.next_counter.empty()) {
    plan.refusal = "The serial numbers of this run were given already!\nPlease set a new start serial number: " +
                   std::string(kCounterField) + ".\n";
    return;
  }
  if (s.EnZezavaSNtoEUI64 != 0 && !PlanBuiltEuis(s, serials, where, plan)) return;
  std::string first, last;
  DigitsOf(range, base, Upper(serials.front()), first);
  DigitsOf(range, base, Upper(serials.back()), last);
  NoteStretch(plan.record.serials, {range, base, first, last, where});
  if (s.EnZezavaSNtoEUI64 == 0) PlanFixedEui(s, drives, where, plan);
}

// Serial numbers given as they stand (mode "None", barcodes), each to `each` drives, as the drive
// keeps them (none empty): one the record cannot hold is refused (`fix` says where it is set);
// every one given already, and every EUI-64 built from one, is asked about.
void PlanAsGiven(const INIStateRecord& s, const std::vector<std::string>& serials, int each, const std::string& fix,
                 const std::string& where, SerialPlan& plan) {
  const std::string oui = Upper(s.OUI.str());
  std::vector<std::pair<std::string, std::string>> built;  // EUI-64, its serial number
  for (const std::string& serial : serials) {
    if (serial.empty()) continue;
    if (!Recordable(serial)) {
      plan.refusal = UnrecordableText(serial, fix);
      return;
    }
    if (const GivenStretch* hit = plan.record.SerialGiven(serial)) plan.serials_again.push_back({serial, each, hit->where});
    if (s.EnZezavaSNtoEUI64 == 0) continue;
    if (!Recordable(oui)) {
      plan.refusal = UnrecordableOuiText(oui);
      return;
    }
    const std::string eui = MakeEui64(oui, serial);
    if (eui.empty()) {
      plan.refusal = NoEuiText(serial);
      return;
    }
    // Serial numbers that read as one number ("0017", "17") build one EUI-64.
    for (const auto& [other_eui, other] : built) {
      if (other_eui == eui) {
        plan.refusal = "The EUI-64 " + eui + " would go to two drives of this run: it is built from the serial numbers " +
                       other + " and " + serial + " alike!\n";
        return;
      }
    }
    built.emplace_back(eui, serial);
    if (const GivenStretch* hit = plan.record.EuiGiven(eui)) plan.euis_again.push_back({eui, each, hit->where});
  }
  if (!plan.serials_again.empty()) {
    plan.given_before = true;
    plan.given_where = plan.serials_again.front().where;
    plan.shared_serial = plan.serials_again.front().text;
    plan.serial_drives = plan.serials_again.front().drives;
  }
  if (!plan.euis_again.empty()) {
    plan.eui_given_before = true;
    plan.eui_given_where = plan.euis_again.front().where;
    plan.shared_eui = plan.euis_again.front().text;
    plan.eui_drives = plan.euis_again.front().drives;
  }
  for (const std::string& serial : serials) {
    if (serial.empty()) continue;
    NoteText(plan.record.serials, serial, where);
  }
  for (const auto& [eui, serial] : built) NoteText(plan.record.euis, eui, where);
}

}  // namespace

SerialPlan PlanSerialNumbers(const INIStateRecord& s, int drives, const std::vector<std::string>& barcodes,
                             const SerialRecord& given, const std::string& where_given) {
  SerialPlan plan;
  plan.record = given;
  if (drives <= 0 || s.TestItemFlags[kCodeDownload] == 0) return plan;
  const std::string where = where_given.empty() ? "in an earlier run" : where_given;
  const int mode = s.SNInputMode;
  char text[256];
  if (mode > kModeLast) {
    std::snprintf(text, sizeof text,
                  "The serial number mode (%d) is not one of the modes 0 to %d!\nPlease choose one in %s.\n", mode,
                  kModeLast, kModeField);
    plan.refusal = text;
    return plan;
  }
  if (mode == kModeInheritSn && s.ToolMode == 1) {
    // The sorting firmware has no serial number of its own to hand down.
    plan.refusal = "\"Inherit SN\" cannot give the drives a serial number in the SORT tool type with Download!\n"
                   "Please choose another serial number mode in " + std::string(kModeField) +
                   ", or leave Download out.\n";
    return plan;
  }
  if (mode == kModeBarcode) {
    // Each barcode as its drive will keep it; a drive without a barcode fails on its own.
    std::vector<std::string> serials;
    for (const std::string& barcode : barcodes) {
      serials.push_back(DriveSerialText(barcode));
      if (!barcode.empty() && serials.back().empty()) {
        plan.refusal = "The barcode serial number \"" + barcode + "\" holds nothing but blanks: the drive would keep "
                       "an empty serial number!\nPlease enter its barcode again.\n";
        return plan;
      }
    }
    for (std::size_t i = 0; i < serials.size(); ++i) {
      if (serials[i].empty()) continue;
      for (std::size_t j = i + 1; j < serials.size(); ++j) {
        if (Upper(serials[j]) != Upper(serials[i])) continue;
        plan.refusal = "The barcode serial number " + serials[i] + " was entered for two drives of this run!\n";
        if (barcodes[i] != barcodes[j]) {
          plan.refusal += "(\"" + barcodes[i] + "\" and \"" + barcodes[j] + "\" are one serial number on the drive, "
                          "which keeps " + std::to_string(kDriveSerialWidth) + " characters without trailing blanks.)\n";
        }
        return plan;
      }
    }
    PlanAsGiven(s, serials, 1, "the drive's barcode", where, plan);
    if (!plan.refusal.empty()) {
      plan.record = given;
      return plan;
    }
    if (s.EnZezavaSNtoEUI64 == 0) PlanFixedEui(s, drives, where, plan);
    return plan;
  }
  if (mode == kModeInheritSn) {
    if (s.EnZezavaSNtoEUI64 == 0) PlanFixedEui(s, drives, where, plan);
    return plan;
  }
  if (mode == kModeNone) {
    const std::string serial = Built(s, s.SerialNum.str());
    if (serial.empty()) {
      plan.refusal = "The serial number mode \"None\" would give every drive an empty serial number: the SN Mask "
                     "and the Serial Number give nothing the drive keeps (trailing blanks are none of it)!\nPlease set "
                     "them on the Device Setting page.\n";
      return plan;
    }
    // The counter as it stands is given (the operator's choice, run after run too); one drive is
    // asked about as well once it may be on a drive already.
    PlanAsGiven(s, {serial}, drives, std::string("the SN Mask and ") + kCounterField, where, plan);
    if (!plan.refusal.empty()) {
      plan.record = given;
      return plan;
    }
    if (drives > 1 || plan.given_before) {
      plan.shared_serial = serial;
      plan.serial_drives = drives;
    }
    if (s.EnZezavaSNtoEUI64 == 0) PlanFixedEui(s, drives, where, plan);
    return plan;
  }
  PlanCounting(s, drives, where, plan);
  if (!plan.refusal.empty()) plan.record = given;
  return plan;
}

namespace {

std::string TheseDrives(int drives) {
  return drives > 1 ? "every one of the " + std::to_string(drives) + " drives of this run" : std::string("this drive");
}

// The question about identities that may be on drives already: it names every one of them, so a
// Yes gives again only what it named.
std::string AgainQuestion(const std::string& what, const std::vector<GivenAgain>& again) {
  if (again.size() == 1) {
    return "The " + what + " " + again[0].text + " may have been given to a drive already (" + again[0].where +
           ").\nGive it to " + TheseDrives(again[0].drives) + " again?";
  }
  std::string text = "The " + what + "s below may have been given to drives already:\n";
  for (const GivenAgain& a : again) {
    text += "  " + a.text + ": for " +
            (a.drives > 1 ? std::to_string(a.drives) + " drives" : std::string("one drive")) + " of this run, given " +
            a.where + "\n";
  }
  return text + "Give each of these " + std::to_string(again.size()) + " " + what + "s to its drives again?";
}

}  // namespace

std::vector<std::string> PlanQuestions(const SerialPlan& plan) {
  std::vector<std::string> questions;
  std::vector<GivenAgain> one(1);
  if (!plan.serials_again.empty()) {
    questions.push_back(AgainQuestion("serial number", plan.serials_again));
  } else if (!plan.shared_serial.empty()) {
    questions.push_back(
        plan.given_before
            ? (one[0] = {plan.shared_serial, plan.serial_drives, plan.given_where}, AgainQuestion("serial number", one))
            : "Every one of the " + std::to_string(plan.serial_drives) + " drives of this run would get the serial number " +
                  plan.shared_serial + " (serial number mode \"None\").\nRun them all with this one serial number?");
  }
  if (!plan.euis_again.empty()) {
    questions.push_back(AgainQuestion("EUI-64", plan.euis_again));
  } else if (!plan.shared_eui.empty()) {
    questions.push_back(
        plan.eui_given_before
            ? (one[0] = {plan.shared_eui, plan.eui_drives, plan.eui_given_where}, AgainQuestion("EUI-64", one))
            : "Every one of the " + std::to_string(plan.eui_drives) + " drives of this run would get the EUI-64 " +
                  plan.shared_eui +
                  " (EUI64 (16) on the Device Setting page: the EUI-64 is not built from the serial number).\nRun them "
                  "all with this one EUI-64?");
  }
  return questions;
}

std::string LoadedCounterNote(const INIStateRecord& s, const SerialRecord& given) {
  if (s.TestItemFlags[kCodeDownload] == 0 || (s.SNInputMode != kModeDecimal && s.SNInputMode != kModeHex)) return {};
  const SerialPlan plan = PlanSerialNumbers(s, 1, {}, given);
  if (!plan.first_counter.empty()) {
    return "The serial number counter " + s.SerialNum.str() + " of this file lies behind what this station gave: " +
           plan.first_reason + ".\nThe next run goes on from " + plan.first_counter + ".";
  }
  if (!plan.refusal.empty() && plan.refusal.find("was given already") != std::string::npos) {
    return "The serial number counter " + s.SerialNum.str() +
           " of this file lies behind what this station gave: START refuses it until a new start serial number is "
           "set.\n" + plan.refusal;
  }
  return {};
}

}  // namespace station
