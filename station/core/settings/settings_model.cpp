/*
 * Moves settings between the station's global records and the texts, indexes and ticks of its
 * controls, and builds the derived texts shown beside them. One table ties a control name to a
 * record field and a conversion; FormatRow reads through it, while StoreRowText checks an entry
 * and queues its write in a FieldWrites. Queued writes reach the records when Commit runs them, so
 * a caller can check a whole page first and drop everything on a refusal. The other functions map
 * list positions to stored values and back, or report on what the records hold.
 */
#include "station/core/settings/settings_model.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/config/global_parameters.h"
#include "qxlib/config/image_files.h"
#include "station/core/error_codes.h"
#include "station/core/settings/fw_pages.h"

namespace station {

namespace {

using qx::FieldRef;
using C = Conversion;
using D = Direction;
using G = RowGroup;

// Step codes of the test items listed only when their flag is set.
constexpr int kCodeUpload = 9;
constexpr int kCodeWritePpid = 14;
constexpr int kCodeSetMaxLba = 15;
constexpr int kCodeCheckTemperature = 17;

// The rows refer to the live global records, not to copies, so a row shows whatever the record
// holds at that moment. The field's type also sets the numbers a decimal row accepts
// (RangeOfField), and for a Hex row the last number is the most digits an ID may have.
std::vector<ControlFieldRow> BuildTable() {
  INIStateRecord& s = AP_INIState;
  return {
      // Device Setting page: identity and serial-number texts.
      {"FirmwareVerLabeledEdit", FieldRef(s.FirmwareVer), C::Text, D::Both, G::DeviceTexts, 8},
      {"ModelNumLabeledEdit", FieldRef(s.ModelNum), C::Text, D::Both, G::DeviceTexts, 40},
      {"SerialNumberLabeledEdit", FieldRef(s.SerialNum), C::Text, D::Both, G::DeviceTexts, 20},
      {"TargetSN_LabE", FieldRef(s.TargetSerialNum), C::Text, D::Both, G::DeviceTexts, 20},
      {"SerialNumMaskStringEdit", FieldRef(s.SerialNumString), C::Text, D::Both, G::DeviceTexts, 30},
      {"MaxSNEdit", FieldRef(s.MaxSerialNum), C::Text, D::Both, G::DeviceTexts, 20},
      {"OUILabeledEdit", FieldRef(s.OUI), C::Text, D::Both, G::DeviceTexts, 6},
      {"EUI64LabeledEdit", FieldRef(s.EUI64), C::Text, D::Both, G::DeviceTexts, 16},
      {"SNInputComboBox", FieldRef(s.SNInputMode), C::Index, D::Both, G::SerialNumber, 0},
      {"SNLengthSpinEdit", FieldRef(s.SNLength), C::Dec, D::Both, G::SerialNumber, 0},
      {"MaxSNCheckBox", FieldRef(s.EnMaxSN), C::Check, D::Both, G::SerialNumber, 0},
      {"MountTimeCheckBox", FieldRef(s.EnSNMountTime), C::Check, D::Both, G::SerialNumber, 0},
      {"PciVidLabeledEdit", FieldRef(s.VendorID), C::Hex, D::Both, G::Ids, 4},
      {"PciDidLabeledEdit", FieldRef(s.DeviceID), C::Hex, D::Both, G::Ids, 4},
      {"PciSsvidLabeledEdit", FieldRef(s.SubSysVendorID), C::Hex, D::Both, G::Ids, 4},
      {"PciSsidLabeledEdit", FieldRef(s.SubSysID), C::Hex, D::Both, G::Ids, 4},
      {"NVMeVidLabeledEdit", FieldRef(s.NVMeVendorID), C::Hex, D::Both, G::Ids, 4},
      {"NVMeSsvidLabeledEdit", FieldRef(s.NVMeSubSysVendorID), C::Hex, D::Both, G::Ids, 4},
      {"ParaIniFileLabeledEdit", FieldRef(s.ExtParaFile), C::Text, D::Both, G::ParaFile, 0},
      // Test Items page: sub-options of Flash Module and Flash Interface.
      {"CheckFlashIDCheckBox", FieldRef(s.EnCheckFlashID), C::Check, D::Both, G::TestOptions, 0},
      {"CheckModuleCHCECheckBox", FieldRef(s.EnCheckModuleCHCE), C::Check, D::Both, G::TestOptions, 0},
      {"CheckSRAMCheckBox", FieldRef(s.EnCheckSRAM), C::Check, D::Both, G::TestOptions, 0},
      {"CheckNANDResetCheckBox", FieldRef(s.EnCheckNandReset), C::Check, D::Both, G::TestOptions, 0},
      {"CheckLDPCCheckBox", FieldRef(s.EnCheckLDPC), C::Check, D::Both, G::TestOptions, 0},
      {"CalibrationCheckBox", FieldRef(s.EnCalibration), C::Check, D::Both, G::TestOptions, 0},
      {"CheckDataPathCheckBox", FieldRef(s.EnCheckDataPath), C::Check, D::Both, G::TestOptions, 0},
      {"DQSCheckBox", FieldRef(s.EnCheckDQS), C::Check, D::Both, G::TestOptions, 0},
      {"DQSValidRangeLabeledEdit", FieldRef(s.FlashTestDQSValidRange), C::Dec, D::Both, G::TestOptions, 3},
      {"DQSTestLoopLabeledEdit", FieldRef(s.FlashTestDQSLoop), C::Dec, D::Both, G::TestOptions, 3},
      {"DataPathLoopLabeledEdit", FieldRef(s.FlashTestDataPathLoop), C::Dec, D::Both, G::TestOptions, 5},
      {"DataPathThresholdLabeledEdit", FieldRef(s.FlashTestDataPathThreshold), C::Dec, D::Both, G::TestOptions,
       3},
      {"CheckNANDTimeCheckBox", FieldRef(s.EnCheckNandTime), C::Check, D::Both, G::TestOptions, 0},
      {"EraseAllRadioGroup", FieldRef(s.EraseAllType), C::Index, D::Both, G::EraseOptions, 0},
      {"CheckEraseAllBBNumCheckBox", FieldRef(s.CheckEraseAllBBNum), C::Check, D::Both, G::EraseOptions, 0},
      {"InheritSort_CB", FieldRef(s.EnInheritSorting), C::Check, D::Both, G::EraseOptions, 0},
      // Device Setting page: ratios (read-only edits, still copied back).
      {"ReservedRatioLabeledEdit", FieldRef(s.ResPercentage), C::Dec, D::Both, G::Ratios, 0},
      {"DefectRatioLabeledEdit", FieldRef(s.DefPercentage), C::Dec, D::Both, G::Ratios, 0},
      // Main Page: the shape of the chosen flash, shown only.
      {"ChannelLabeledEdit", FieldRef(s.Channel), C::Dec, D::RecordToUi, G::FlashShape, 0},
      {"BankLabeledEdit", FieldRef(s.Bank), C::Dec, D::RecordToUi, G::FlashShape, 0},
      {"PlaneLabeledEdit", FieldRef(AP_FlashSet.ucPlanes), C::Dec, D::RecordToUi, G::FlashShape, 0},
      // Bottom panel.
      {"EnSelectTMCParamCheckBox", FieldRef(s.EnSelectTMCParam), C::Check, D::Both, G::TmcParam, 0},
      // Main Detail page thresholds.
      {"HM_LBBThresholdLabeledEdit", FieldRef(s.HM_LBBTh), C::Dec, D::Both, G::HmThresholds, 0},
      {"HM_PFThresholdLabeledEdit", FieldRef(s.HM_PFTh), C::Dec, D::Both, G::HmThresholds, 0},
      {"HM_EFThresholdLabeledEdit", FieldRef(s.HM_EFTh), C::Dec, D::Both, G::HmThresholds, 0},
      {"HM_ECCThresholdLabeledEdit", FieldRef(s.HM_ECCTh), C::Dec, D::Both, G::HmThresholds, 0},
  };
}

// These three tables are indexed by the value in the flash record, so the order of the names is
// part of their meaning: an entry inserted in the middle would rename the values after it.
const char* const kCellNames[] = {"SLC", "MLC", "TLC", "QLC"};
const char* const kLdpcNames[] = {"N/A", "Rate 1", "Rate 2", "Rate 3", "Rate 4"};
const char* const kInterfaceNames[] = {"Legacy",
                                       "Toggle 2.0",
                                       "ONFI 2.X",
                                       "Legacy to Toggle 1.0",
                                       "Legacy (Dual)",
                                       "Legacy to Toggle 1.0 (Dual)",
                                       "Toggle 2.0 (Dual)",
                                       "Toggle 1.0",
                                       "ONFI 3.0",
                                       "Legacy to Toggle 2.0",
                                       "ONFI 4.0"};

// A name from a table, or the number itself for a value the table has no name for.
template <std::size_t N>
std::string NameOf(const char* const (&names)[N], unsigned value) {
  // For the cell names, 2 gives "TLC" and 7, past the four entries, gives "7".
  return value < N ? std::string(names[value]) : std::to_string(value);
}

// Maps a position in the Preformat choice to its flag in the record. The order must stay that of
// kPreformatSummaries, and item must be 0 to 4, since the array is indexed without a test.
BYTE* PreformatFlags(int item) {
  INIStateRecord& s = AP_INIState;
  BYTE* flags[] = {&s.EnFactoryBad, &s.EnInheritFW, &s.EnEraseSearch, &s.EnInheritRDT, &s.EnAutoInherit};
  return flags[item];
}

const char* const kPreformatSummaries[] = {"Inherit Factory BB", "Inherit FW BB", "Erase Search", "Inherit RDT",
                                           "Auto Inherit"};

}  // namespace

// Built at the first call and kept until the program ends, so the row pointers FindControlRow
// hands out stay valid.
const std::vector<ControlFieldRow>& SettingsControlTable() {
  static const std::vector<ControlFieldRow> table = BuildTable();
  return table;
}

// Names are compared exactly, case included; a name without a row gives nullptr, which the caller
// has to test.
const ControlFieldRow* FindControlRow(std::string_view name) {
  for (const ControlFieldRow& row : SettingsControlTable()) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

// The step holds its own copies of the field reference and the value, so it does not depend on the
// caller's variables when it runs later.
void FieldWrites::Set(const qx::FieldRef& field, std::uint32_t value) {
  steps_.push_back([field, value] { field.Set(value); });
}

// The text is moved into the step, which then owns it; a view into a control's text would not be
// enough here, as that text may be gone by the time of Commit.
void FieldWrites::SetText(const qx::FieldRef& field, std::string text) {
  steps_.push_back([field, text = std::move(text)] { field.SetText(text); });
}

// Queues an arbitrary action between the field writes. Whatever it captures must still be valid at
// Commit.
void FieldWrites::Then(std::function<void()> step) { steps_.push_back(std::move(step)); }

// Runs the steps in the order they were queued, so a later write to the same field wins. The list
// is taken out and cleared first: a second Commit repeats nothing, and a step that queues another
// one adds it for the next Commit instead of changing the list being walked.
void FieldWrites::Commit() {
  auto steps = std::move(steps_);
  steps_.clear();
  for (auto& step : steps) step();
}

// Reads a signed 32-bit number: leading spaces, one optional sign, then digits up to the end. An
// empty text, a lone sign and a trailing space give nullopt, unlike in ParseNumberIn, which trims
// blanks at both ends.
std::optional<std::int32_t> ParseDecimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // 2147483648 has to pass here because it is valid behind a minus sign; without one, the test
    // after the loop refuses it. Stopping at this point also keeps a long row of digits from
    // overflowing the 64-bit value.
    if (value > 0x80000000LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 0x7FFFFFFFLL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// The range is what the field's width can hold, so an accepted number is stored without losing
// bits. A field of another type gets 0 to 0, which lets nothing but zero through.
NumberRange RangeOfField(const qx::FieldRef& field) {
  switch (field.type()) {
    case qx::FieldRef::Type::U8:
      return {0, 0xFF};
    case qx::FieldRef::Type::U16:
      return {0, 0xFFFF};
    case qx::FieldRef::Type::U32:
      return {0, 0xFFFFFFFFLL};
    default:
      return {0, 0};
  }
}

// Reads a decimal number between optional blanks and accepts it only within the range, both ends
// included. A negative number from a range that allows it comes back as its 32-bit two's
// complement: -5 becomes 0xFFFFFFFB, for the caller to narrow or convert.
std::optional<std::uint32_t> ParseNumberIn(std::string_view text, NumberRange range) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  std::size_t end = text.size();
  while (end > i && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  text = text.substr(i, end - i);
  bool negative = false;
  std::size_t k = 0;
  if (k < text.size() && (text[k] == '+' || text[k] == '-')) negative = text[k++] == '-';
  if (k == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
    value = value * 10 + (text[k] - '0');
    if (value > 0x1FFFFFFFFLL) return std::nullopt;  // beyond any field: no need to read on
  }
  if (negative) value = -value;
  if (value < range.min || value > range.max) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Chooses the message for a text already refused. It is parsed again with a range far wider than a
// field's: for a 16-bit field "12a" fails that too and asks for a number, while "70000" passes it
// and gets the range 0 to 65535.
std::string NumberRefusal(std::string_view label, std::string_view text, NumberRange range) {
  if (!ParseNumberIn(text, {-0x1FFFFFFFFLL, 0x1FFFFFFFFLL}))
    return "Please enter a number for \"" + std::string(label) + "\"!";
  return "Please enter a number from " + std::to_string(range.min) + " to " + std::to_string(range.max) +
         " for \"" + std::string(label) + "\"!";
}

// Reads hexadecimal digits up to the first other character and keeps the low 16 bits: "1A2B" gives
// 0x1A2B, "12345" gives 0x2345, and a text without a leading digit gives 0. It refuses nothing
// itself, so StoreRowText checks the text with HexTextFits beforehand.
std::uint16_t ParseHexId(std::string_view text) {
  // "0x%s" into 16 bytes leaves room for 13 characters of the text.
  text = text.substr(0, 13);
  std::uint64_t value = 0;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) break;
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    value = value * 16 + static_cast<std::uint64_t>(digit);
    // The limit shows in the low 16 bits: "100000000" ends as 0xFFFF, where plain truncation would
    // give 0.
    if (value > 0xFFFFFFFFULL) {
      value = 0xFFFFFFFFULL;  // a 32-bit strtoul saturates
      break;
    }
  }
  return static_cast<std::uint16_t>(value);
}

namespace {

// The result is a view into the caller's text and lives no longer than that text. A text of blanks
// alone gives an empty view; it is handled first because there would be no start position to cut
// from.
std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// True for an empty text as well, so HexTextFits tests the length alongside it.
bool AllHex(std::string_view text) {
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The hexadecimal digits a text row must hold exactly (the OUI and the EUI-64 go to the drive as
// bytes); 0 for a free text.
std::size_t HexDigitsOf(const ControlFieldRow& row) {
  const std::string_view name = row.name;
  if (name == "OUILabeledEdit") return 6;
  if (name == "EUI64LabeledEdit") return 16;
  return 0;
}

// A hexadecimal text the row takes: an ID of 1 up to its width in digits, a hex text row of
// exactly its digits.
bool HexTextFits(const ControlFieldRow& row, std::string_view text) {
  if (row.conversion == Conversion::Hex)
    return !text.empty() && text.size() <= static_cast<std::size_t>(row.max_length) && AllHex(text);
  const std::size_t digits = HexDigitsOf(row);
  return digits == 0 || (text.size() == digits && AllHex(text));
}

}  // namespace

// Words the refusal without testing the text again, so it is meant for a text StoreRowText or
// HexTextFits has turned down. Its cases follow those of HexTextFits: ID rows, then rows with a
// fixed number of digits, then numbers with the range of their field.
std::string RowRefusal(const ControlFieldRow& row, std::string_view label, std::string_view text) {
  if (row.conversion == Conversion::Hex)
    return "Please enter a hexadecimal ID of 1 to " + std::to_string(row.max_length) + " digits for \"" +
           std::string(label) + "\" on the Device Setting page!";
  if (const std::size_t digits = HexDigitsOf(row); digits != 0)
    return "Please enter " + std::to_string(digits) + " hexadecimal digits for \"" + std::string(label) +
           "\" on the Device Setting page!";
  return NumberRefusal(label, text, RangeOfField(row.field));
}

// Looks at the records rather than the controls, since StoreRowText lets an ill-formed OUI or
// EUI-64 stay when it came from the file and was not edited. The first one that does not fit is
// reported; nullopt means both have their exact digits.
std::optional<std::string> DeviceIdRecordRefusal() {
  const struct {
    const char* name;
    const char* label;
  } rows[] = {{"OUILabeledEdit", "OUI (6) 0x"}, {"EUI64LabeledEdit", "EUI64 (16) 0x"}};
  for (const auto& r : rows) {
    const ControlFieldRow* row = FindControlRow(r.name);
    if (row == nullptr) continue;
    const std::string text = row->field.GetText();
    if (!HexTextFits(*row, text)) return RowRefusal(*row, r.label, text);
  }
  return std::nullopt;
}

// Gives the text StoreRowText can take back. IDs are padded to four digits, so 0x1B shows as
// "001B"; check and index rows come out as plain decimal numbers.
std::string FormatRow(const ControlFieldRow& row) {
  switch (row.conversion) {
    case Conversion::Text:
      return row.field.GetText();
    case Conversion::Hex: {
      char text[16];
      std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(row.field.Get()));
      return text;
    }
    default:
      return std::to_string(row.field.Get());
  }
}

// Checks one entry and queues its write; false means nothing was queued and RowRefusal can supply
// the message. The row's direction is not looked at here, so leaving out rows that are only shown
// is up to the caller.
bool StoreRowText(const ControlFieldRow& row, std::string_view text, FieldWrites& writes) {
  switch (row.conversion) {
    case Conversion::Text:
      // A value the file gave and the page shows unchanged stays as loaded; START checks the
      // records (DeviceIdRecordRefusal).
      if (!HexTextFits(row, text) && text != row.field.GetText()) return false;
      writes.SetText(row.field, std::string(text));
      return true;
    case Conversion::Hex:
      // Blanks around an ID are dropped before both the check and the conversion, because
      // ParseHexId would stop at a leading blank and return 0.
      if (!HexTextFits(row, Trimmed(text))) return false;
      writes.Set(row.field, ParseHexId(Trimmed(text)));
      return true;
    default: {
      // An entry too large for its field is refused instead of cut: 256 for a byte field would
      // otherwise be stored as 0.
      const auto value = ParseNumberIn(text, RangeOfField(row.field));
      if (!value) return false;
      writes.Set(row.field, *value);
      return true;
    }
  }
}

const std::uint16_t kClockTable[kClockItems] = {33, 100, 200, 266, 333, 400, 533, 600, 800};

// An index outside the list, such as -1 for no selection, gives 33, the same clock as item 0.
std::uint16_t ClockOfItem(int item) { return item >= 0 && item < kClockItems ? kClockTable[item] : 33; }

// Lists the loaded values that the controls cannot show, one line each, and changes none of them.
// items_of tells how many entries a combo box has; a negative answer skips that control.
std::vector<std::string> UnshowableValues(const std::function<int(const char* control)>& items_of) {
  std::vector<std::string> lines;
  auto kept = [&](const std::string& where, std::uint32_t value) {
    lines.push_back(where + " " + std::to_string(value) + " is beyond its list; it is kept as loaded");
  };
  // Finds the settings key by comparing field references, so the line names the place in the file
  // and not the control. A field without a key gives an empty text.
  auto key_of = [](const FieldRef& field) -> std::string {
    for (const qx::SettingsKey& key : qx::SettingsKeyTable())
      if (key.field.SameField(field)) return std::string("[") + key.section + "] " + key.key;
    return {};
  };
  for (const ControlFieldRow& row : SettingsControlTable()) {
    if (row.conversion != C::Index) continue;
    const int count = items_of(row.name);
    // Items count from 0, so with three entries the value 2 still fits and 3 is reported.
    if (count >= 0 && row.field.Get() >= static_cast<std::uint32_t>(count)) kept(key_of(row.field), row.field.Get());
  }
  for (const FwPageControl& c : FirmwarePageControls()) {
    std::size_t count = c.items.size();
    // The DRAM type takes its entries from DramTypeItems instead of the table's own list, so it is
    // let in by name, ahead of the test that drops other controls that are not plain index lists.
    if (std::string_view(c.name) == "DramTypeComboBox") count = DramTypeItems().size();
    else if (c.kind != FwKind::kIndex) continue;
    const auto field = FieldOfKey(c.section, c.key);
    // A key the settings file does not know has no value to test, and with an empty list even 0
    // would be reported.
    if (!field || count == 0) continue;
    if (field->Get() >= count) kept(std::string("[") + c.section + "] " + c.key, field->Get());
  }
  const std::uint32_t clock = AP_INIState.Clock;
  if (std::find(std::begin(kClockTable), std::end(kClockTable), clock) == std::end(kClockTable))
    lines.push_back("[FlashSetting] Clock " + std::to_string(clock) + " is not in the clock list; " +
                    std::to_string(kClockTable[0]) + " is used");
  if (AP_INIState.ToolMode > 1)
    lines.push_back("[Setting] ToolMode " + std::to_string(AP_INIState.ToolMode) + " is neither MP (0) nor SORT (1); the tool mode shown is used");
  return lines;
}

// The reverse of ClockOfItem. A clock that is not in the list falls back to item 0, so 300 is
// shown as 33; UnshowableValues reports that case.
int ItemOfClock(std::uint32_t clock) {
  for (int item = 0; item < kClockItems; ++item) {
    if (kClockTable[item] == clock) return item;
  }
  return 0;
}

// Queues all five flags, not just the chosen one, so that after Commit at most one of them is set.
// An item outside 0 to 4 clears them all.
void StorePreformat(int item, FieldWrites& writes) {
  for (int flag = 0; flag < 5; ++flag) {
    BYTE* field = PreformatFlags(flag);
    const BYTE value = item == flag ? 1 : 0;
    writes.Then([field, value] { *field = value; });
  }
}

// The first flag set wins when a file has set several: with the second and the fourth set the
// answer is 1. Without any flag there is no item, which differs from item 0.
std::optional<int> PreformatItem() {
  for (int flag = 0; flag < 5; ++flag) {
    if (*PreformatFlags(flag) != 0) return flag;
  }
  return std::nullopt;
}

std::optional<std::string> PreformatSummary() {
  const auto item = PreformatItem();
  if (!item) return std::nullopt;
  return std::string(kPreformatSummaries[*item]);
}

// FlashIdText searches for FlashUniName inside such a text, so the name has to stay in it
// unaltered.
std::string FlashTypeItemText(const FlashListEntry& entry) {
  return entry.FlashUniName.str() + "  /  " + entry.sFlashFullName.str() + " (" + std::to_string(entry.ucCE) +
         "CE)";
}

// Takes the first four characters, or fewer when the text is shorter; an empty text gives just
// ".bin".
std::string FwOneBinNameOf(std::string_view type_text) { return std::string(type_text.substr(0, 4)) + ".bin"; }

// VendorBounds holds each vendor's first record in rising order, and the last bound not above the
// record decides. With bounds 0, 10 and 25, record 12 is vendor 1, type 2. Where two bounds are
// equal the later vendor is taken, which passes over a vendor without records.
FlashChoice ChoiceOfRecord(int record, int vendor_count) {
  FlashChoice choice;
  for (int v = 0; v < vendor_count && v < kMaxFlashVendors; ++v) {
    if (VendorBounds[v] > record) break;
    choice.vendor = v;
  }
  choice.type = record - VendorBounds[choice.vendor];
  return choice;
}

// The reverse of ChoiceOfRecord, refusing a choice that would run into the next vendor. With
// bounds 0, 10 and 25, vendor 1 with type 14 is record 24, while type 15 would be 25 and gives
// nullopt. The last vendor has no next bound, so its records end at entry_count.
std::optional<int> RecordOfChoice(int vendor, int type, int vendor_count, int entry_count) {
  if (vendor < 0 || type < 0 || vendor >= vendor_count || vendor >= kMaxFlashVendors) return std::nullopt;
  const int record = VendorBounds[vendor] + type;
  const int end = vendor + 1 < vendor_count ? VendorBounds[vendor + 1] : entry_count;
  if (record >= end) return std::nullopt;
  return record;
}

std::string FlashInfoMemoText() {
  const FlashSetRecord& f = AP_FlashSet;
  std::string text;
  text += "Type: " + NameOf(kCellNames, f.ucFlashType) + ", Die/CE: " + std::to_string(f.ucDiePerCE) + "\n";
  text += "Total Block: " + std::to_string(f.wBlocks) + ", Block Page: " + std::to_string(f.wPages) + "\n";
  // The record counts the page size in units of 1024, so 16 is shown as 16384.
  text += "Page Size: " + std::to_string(static_cast<unsigned>(f.wPageSize) * 1024) + "\n";
  text += "LDPC Mode: " + NameOf(kLdpcNames, f.ucLdpcMode) + "\n";
  text += "Flash Interface: " + NameOf(kInterfaceNames, f.ucInterfaceType);
  return text;
}

// Builds the lines in running order for the tool mode: 0 adds Preformat, the R/W test and the
// table check, 1 adds Erase Blocks and the sorting line. Beyond listing, mode 1 also writes two
// step flags in the record, so a call is not free of side effects.
std::vector<TestItemLine> BuildTestItemList() {
  INIStateRecord& s = AP_INIState;
  DWORD* flags = s.TestItemFlags;
  const int mode = s.ToolMode;
  std::vector<std::string> items = {"Flash Module", "Flash Interface"};
  if (mode == 0) items.push_back("Preformat");
  if (mode == 1) items.push_back("Erase Blocks");
  items.push_back("Download");
  if (flags[kCodeUpload] != 0) items.push_back("Upload");
  if (mode == 0) {
    items.push_back("R/W Test");
    items.push_back("Check Tables");
  }
  if (mode == 1) {
    // The two flags are set as a pair so that a change of sorting mode leaves no stale step on.
    // Mode 2 clears both and adds no line; a value above 2 leaves the flags as they were.
    switch (AP_RDT_Param.RunSortingMode) {
      case 0:
        items.push_back("Check RDT FW");
        flags[kCodeCheckRdtFw] = 1;
        flags[kCodeSortingLine] = 0;
        break;
      case 1:
        items.push_back("Sort Connection Mode");
        flags[kCodeCheckRdtFw] = 0;
        flags[kCodeSortingLine] = 1;
        break;
      case 2:
        flags[kCodeCheckRdtFw] = 0;
        flags[kCodeSortingLine] = 0;
        break;
      default:
        break;
    }
  }
  if (flags[kCodeWritePpid] != 0) items.push_back("Write PPID");
  if (flags[kCodeSetMaxLba] != 0) items.push_back("Set Max LBA");
  if (flags[kCodeCheckTemperature] != 0) items.push_back("Check Temperature");

  std::vector<TestItemLine> lines;
  // The ticks are read only now, after the sorting mode has settled its flags; read earlier, they
  // could show the previous mode.
  for (std::string& text : items) {
    // A name without a step code gives a negative number, which must not index the flags; its line
    // is shown unticked. The lookup comes before the text is moved into the line.
    const int code = ErrorCodeOfStepName(text);
    lines.push_back({std::move(text), code >= 0 && flags[code] != 0});
  }
  return lines;
}

// Gives no text when the image cannot be read or its version field starts with a zero byte.
std::optional<std::string> SortImageVersionText() {
  BYTE buffer[65] = {};
  if (!ReadFileBytes(qx::ToolPath("SORT/SORT.bin"), 4544, 64, buffer)) return std::nullopt;
  // The field may fill all 64 bytes without a terminator, so the length is bounded instead of
  // relying on one.
  const std::string version(reinterpret_cast<const char*>(buffer), ::strnlen(reinterpret_cast<char*>(buffer), 64));
  if (version.empty()) return std::nullopt;
  return qx::DecorateVersion(version);
}

// Returns the six ID bytes of the first list entry whose name occurs anywhere in the text, as in
// "2c a4 64 32 aa 00". If one name is part of another, the order of the list decides.
std::optional<std::string> FlashIdText(std::string_view type_text, int count) {
  for (int i = 0; i < count && i < kMaxFlashEntries; ++i) {
    const FlashListEntry& entry = FlashList[i];
    // An empty name would be found in every text and end the search at an unnamed entry, so it is
    // skipped.
    if (entry.FlashUniName.empty() || type_text.find(entry.FlashUniName.view()) == std::string_view::npos) continue;
    char text[32];
    std::snprintf(text, sizeof text, "%2.2x %2.2x %2.2x %2.2x %2.2x %2.2x", entry.abFlashId[0], entry.abFlashId[1],
                  entry.abFlashId[2], entry.abFlashId[3], entry.abFlashId[4], entry.abFlashId[5]);
    return std::string(text);
  }
  return std::nullopt;
}

}  // namespace station
