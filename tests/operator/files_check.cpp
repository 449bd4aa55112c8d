/*
 * Judges the station by the files it leaves behind. IniValues turns a settings file into a map,
 * which UnstableDerived and LostSetting compare with the operator's SettingsModel; UnstableDerived
 * has to run first, because it learns the derived values that LostSetting then accepts. The run
 * logs are read in two ways: ReadLogRows gives whole rows, each judged by RowMisjudged against
 * what the operator witnessed, and ReadYieldState counts rows and passes, which YieldMismatch
 * compares with the yield counters since a base state. The judging functions return a sentence
 * describing the first fault, or nullopt.
 */
#include "tests/operator/files_check.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace rop {

namespace {

// The keys whose values the station derives and writes back on its own: from the flash type
// (the timing profiles, the parameter file's block counts and limits, the firmware BIN name, the
// die map's channels and banks, the flash checks it offers) and from the capacity (the sector
// count, the ratios). A derived value may differ from the file the shift began with, but it is the
// same at every save of the shift.
const std::set<std::string> kDerivedKeys = {
    "FlashSetting/BestTiming", "FlashSetting/DefaultTiming", "FwSetting/CHK_PTR", "FwSetting/CapacitySectorLow",
    "FwSetting/DMT_Qnty", "FwSetting/DefPercentage", "FwSetting/DramSize", "FwSetting/EnVD", "FwSetting/FWBlkQnty",
    "FwSetting/FixSLC_BU", "FwSetting/LastBadRation", "FwSetting/MPFwBankSet1", "FwSetting/MPFwBankSet2",
    "FwSetting/MPFwBankSet3", "FwSetting/MPFwChannelSet4", "FwSetting/MPFwChannelSet5", "FwSetting/MPFwChannelSet6",
    "FwSetting/MPFwChannelSet7", "FwSetting/MergeBUNUM", "FwSetting/Read_Disturb", "FwSetting/ResPercentage",
    "FwSetting/RmpPartialTHR", "FwSetting/TBLBlkQnty", "FwSetting/throttle_max_dies", "RDT/DeBugBBPerDie",
    "RDT/DeBugBBPerPlane", "RDT/DeBugErasePerPlane", "RDT/DeBugPgPerPlane", "RDT/DeBugReadPerPlane",
    "RDT/SortAllBadBlockPerDrive", "RDT/SortEraseFailPerDrive", "RDT/SortEraseFailPerPlane",
    "RDT/SortMaxBadBlockPerDie", "RDT/SortMaxBadBlockPerPlane", "RDT/SortMaxReadFailBlock",
    "RDT/SortPgFailPerPlane", "RDT/SortProgFailPerDrive", "Setting/FWOneBinName", "TestItems/EnCheckDQS",
    "TestItems/EnCheckNandReset"};

// Expects a line that begins with '['. A header cut before its bracket gives the rest of the line,
// so "[Setting" and "[Setting]" both yield "Setting".
std::string SectionOf(const std::string& line) {
  const auto close = line.find(']');
  return line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
}

// The number a run-log row begins with (six digits and a tab); 0 for any other line.
int RowNumber(const std::string& line) {
  // The length test must come first, as it makes index 6 valid. For example "000123" and a tab
  // give 123; since 0 means "no row", a row numbered 000000 would be passed over as well.
  if (line.size() < 7 || line[6] != '\t') return 0;
  int number = 0;
  for (int i = 0; i < 6; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    number = number * 10 + (line[i] - '0');
  }
  return number;
}

}  // namespace

// A file that cannot be opened gives an empty map, which LostSetting then reports as a lost
// setting if it expects any. Names and values are not trimmed, and keys before the first header
// are filed under an empty section.
std::map<std::string, std::string> IniValues(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path, std::ios::binary);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    // The stream is binary, so a CR LF line end leaves the CR here; kept, it would become part of
    // the value and make equal settings differ.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      section = SectionOf(line);
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string::npos || line[0] == ';') continue;
    // Only the first equals sign splits, so a value may contain more of them. Of a key that occurs
    // twice, the last one counts.
    values[section + "/" + line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// The serial counter moves with every run; the serial-number fields change when the operator edits
// them and the port mapping when the operator switches it or saves the ports; a damaged file the
// operator loaded may leave any key it cut off or spoilt at another value.
std::set<std::string> ChangeableKeys(const Plan& plan, const std::set<std::string>& cut, int fired) {
  std::set<std::string> keys = {"DeviceSetting/SerialNum", "DeviceSetting/TargetSerialNum"};
  keys.insert(cut.begin(), cut.end());
  // The action `fired` itself is left out: with fired = 3 only actions 0, 1 and 2 count. A number
  // beyond the plan is clamped to its end.
  const std::size_t end = fired < 0 ? plan.actions.size() : std::min(plan.actions.size(), static_cast<std::size_t>(fired));
  for (std::size_t i = 0; i < end; ++i) {
    const Action& action = plan.actions[i];
    if (action.kind == Kind::kMapping || action.kind == Kind::kSavePort) {
      keys.insert("Setting/EnCustomizePortMap");
      // One action can touch any port's entry, so all sixteen are released together with the
      // switch.
      for (int port = 1; port <= 16; ++port) keys.insert("Setting/DevicePortMap_" + std::to_string(port));
    }
    if (action.kind == Kind::kEditSerial) {
      for (const char* key : {"TargetSerialNum", "SerialNumString", "SNInputMode", "EnMaxSN", "MaxSerialNum"}) {
        keys.insert(std::string("DeviceSetting/") + key);
      }
      // The other serial edits leave the length alone, so a changed length after them is still
      // reported.
      if (action.arg == kEditSerialLength) keys.insert("DeviceSetting/SNLength");
    }
  }
  return keys;
}

std::optional<std::string> UnstableDerived(SettingsModel& model, const std::map<std::string, std::string>& now,
                                           std::set<std::string>* learnt) {
  for (const std::string& key : kDerivedKeys) {
    const auto it = now.find(key);
    const auto was = model.before.find(key);
    // A key still at its value from the start of the shift is not learnt. Once learnt, this
    // shortcut no longer applies: begun at 5 and saved as 7, a later return to 5 is reported,
    // because 7 is the value on record.
    if (it == now.end() || (was != model.before.end() && was->second == it->second && model.derived.count(key) == 0)) {
      continue;
    }
    // Keeps the first value seen and never replaces it, so each later save is compared with the
    // same one.
    const auto [first, added] = model.derived.try_emplace(key, it->second);
    if (added && learnt != nullptr) learnt->insert(key);
    if (!added && first->second != it->second) {
      return "the setting " + key + " the station derives was saved as " + first->second + ", later as " + it->second;
    }
  }
  return std::nullopt;
}

std::optional<std::string> LostSetting(const SettingsModel& model, const std::map<std::string, std::string>& now,
                                       const Plan& plan, int fired) {
  const auto changeable = ChangeableKeys(plan, model.cut, fired);
  for (const auto& [key, value] : model.set) {
    // A key cut from a damaged file may hold its default now, even if the operator had set it
    // before.
    if (model.cut.count(key) != 0) continue;
    const auto it = now.find(key);
    if (it == now.end()) return "the setting " + key + " the operator set to " + value + " was lost";
    if (it->second != value) return "the setting " + key + " the operator set to " + value + " holds " + it->second;
  }
  for (const auto& [key, value] : model.before) {
    // Judged above against the value the operator set, which replaces the one the shift began
    // with.
    if (model.set.count(key) != 0) continue;
    if (changeable.count(key) != 0 || key.find("/AutoMp") != std::string::npos) continue;
    const auto it = now.find(key);
    // Reached by derived keys too: the station may change their value, but not drop them.
    if (it == now.end()) return "the setting " + key + " (" + value + ") was lost";
    if (it->second == value) continue;
    const auto seen = model.derived.find(key);
    // Accepts only the value recorded in model.derived. Without UnstableDerived called beforehand
    // on the same `now`, the first change of a derived key would be reported as a fault.
    if (kDerivedKeys.count(key) != 0 && seen != model.derived.end() && seen->second == it->second) continue;
    return "the setting " + key + " changed from " + value + " to " + it->second;
  }
  return std::nullopt;
}

namespace {

// The run logs of every day: "<date>_<index>.txt", oldest first.
std::vector<std::filesystem::path> RunLogs(const std::string& log_folder) {
  std::vector<std::filesystem::path> logs;
  std::error_code error;
  // The error code overloads do not throw: a folder that is missing or cannot be read ends the
  // loop, leaving the list empty or short.
  for (std::filesystem::directory_iterator it(log_folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Sixteen characters are eight for the date, the underscore, three for the index and four for
    // ".txt".
    if (name.size() == 16 && name.substr(8, 1) == "_" && it->path().extension() == ".txt") logs.push_back(it->path());
  }
  // Directory order is unspecified; with names of one width, sorting the text puts them in order
  // of date and index.
  std::sort(logs.begin(), logs.end());
  return logs;
}

}  // namespace

std::vector<LogRow> ReadLogRows(const std::string& log_folder) {
  std::vector<LogRow> rows;
  for (const auto& path : RunLogs(log_folder)) {
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      const int number = RowNumber(line);
      if (number == 0) continue;
      while (!line.empty() && (line.back() == '\r' || line.back() == '\t')) line.pop_back();
      std::vector<std::string> fields;
      // Splits at every tab and keeps empty fields, so that the fixed columns stay at their
      // positions. Tabs at the end were removed above, which makes the last field the result.
      for (std::size_t begin = 0;;) {
        const std::size_t tab = line.find('\t', begin);
        fields.push_back(line.substr(begin, tab == std::string::npos ? std::string::npos : tab - begin));
        if (tab == std::string::npos) break;
        begin = tab + 1;
      }
      if (fields.size() < 6) continue;  // cut short: a row the station was writing
      LogRow row;
      // Stored without its line end and trailing tabs. Life::JudgeRows uses this text to judge a
      // row only once, so changing how it is trimmed changes what counts as the same row.
      row.line = line;
      row.number = number;
      row.port = std::atoi(fields[1].c_str());
      row.serial = fields[4];
      while (!row.serial.empty() && row.serial.back() == ' ') row.serial.pop_back();
      row.result = fields.back();
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::optional<std::string> RowMisjudged(const LogRow& row, const RowWitness& witness) {
  // A row that never ran, or one for a port with no known drive, gives nothing to judge by.
  if (row.result == "----" || witness.drive.empty()) return std::nullopt;
  const std::string which = "the run-log row " + std::to_string(row.number) + " of drive " + witness.drive +
                            " (station port " + std::to_string(row.port) + ") reads " + row.result;
  // The order matters for the message: the rules about one particular result come first, and the
  // general rule for an untouched drive comes last.
  if (row.result == "S00" && !witness.stopped) return which + ", but no STOP came during its run";
  if (row.result == "T00" && !witness.troubled) return which + ", but the drive answered every command in time";
  if (row.result == "Pass" && row.serial != "N/A" && !witness.holds_serial) {
    return which + " with serial number " + row.serial + ", which the drive does not hold" +
           (witness.held.empty() ? std::string(" (it holds none)") : " (it holds" + witness.held + ")");
  }
  // A STOP excuses this, as it does S00 in the rule below.
  if (row.result == "Pass" && witness.made_to_fail && !witness.stopped) {
    return which + ", but its flash interface check was made to fail before its run";
  }
  // Any other failure code is accepted once the drive was troubled or the settings were spoilt,
  // because the operator can no longer say what the result should be.
  if (!witness.troubled && witness.settings_whole && row.result != "Pass" &&
      !(witness.stopped && row.result == "S00")) {
    return which + ", but the operator left the drive alone on whole settings: it reads Pass" +
           (witness.stopped ? ", or S00 after the STOP" : "");
  }
  return std::nullopt;
}

YieldState ReadYieldState(const std::string& log_folder) {
  YieldState state;
  const auto yield = IniValues(log_folder + "QXSSD.log");
  // A missing key or file reads as 0, the same as a cleared yield. Text that is no number gives
  // -1, which cannot match a row count when the base total is 0.
  auto number = [&](const char* key) -> long long {
    const auto it = yield.find(std::string("TestRecord/") + key);
    try {
      return it == yield.end() ? 0 : std::stoll(it->second);
    } catch (const std::exception&) {
      return -1;
    }
  };
  state.total = number("TotalTestCount");
  state.pass = number("NumberOfPass");
  std::set<int> numbers;
  for (const auto& path : RunLogs(log_folder)) {
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      const int row = RowNumber(line);
      if (row == 0) continue;
      // The insert stands first so that every number is recorded, also after a fault; only the
      // first duplicate is kept for the message. The set spans the logs of all days.
      if (!numbers.insert(row).second && !state.fault) {
        state.fault = "two rows of the run log are numbered " + std::to_string(row);
      }
      while (!line.empty() && (line.back() == '\r' || line.back() == '\t')) line.pop_back();
      const auto tab = line.rfind('\t');
      const std::string result = tab == std::string::npos ? line : line.substr(tab + 1);
      // A drive whose worker never started counts for nothing; one its time-out ended failed.
      if (result == "----") continue;
      ++state.rows;
      if (result == "Pass") ++state.pass_rows;
    }
  }
  return state;
}

// Compares growth, not totals, because clearing the yield need not empty the run log: with a base
// of 0 drives and 12 rows, 3 drives and 15 rows agree. A duplicate row number is reported first,
// even if it is older than the base.
std::optional<std::string> YieldMismatch(const YieldState& base, const YieldState& now) {
  if (now.fault) return now.fault;
  const long long rows = now.rows - base.rows;
  const long long passes = now.pass_rows - base.pass_rows;
  if (now.total - base.total == rows && now.pass - base.pass == passes) return std::nullopt;
  std::ostringstream text;
  text << "the yield counts " << now.total - base.total << " drives (" << now.pass - base.pass
       << " passed) since it was last cleared, the run log " << rows << " (" << passes << " passed)";
  return text.str();
}

}  // namespace rop
