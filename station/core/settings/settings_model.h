// The model between the settings pages and the records: which control shows which record field,
// how a control's text, index or tick converts to the field and back, and the rules of the few
// controls that are more than one field (clock, Preformat mode, flash choice, test-item list,
// flash information). The window only moves texts and indexes; everything that decides a value
// lives here, without Qt.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qxlib/config/flash_list.h"
#include "qxlib/config/settings_file.h"

namespace station {

enum class Conversion : std::uint8_t {
  Text,   // the control's text, cut to the field's capacity
  Dec,    // decimal with an optional sign; empty or not a number is refused
  Hex,    // hexadecimal digits, as "0x%s" read by a 32-bit strtoul; shown as "%04X"
  Index,  // item index of a combo box or radio group
  Check,  // tick state 0 or 1
};

enum class Direction : std::uint8_t { Both, UiToRecord, RecordToUi };

// Where a row is copied in the sequence of the two update methods.
enum class RowGroup : std::uint8_t {
  DeviceTexts,   // identity and serial-number texts
  SerialNumber,  // serial-number input mode, length and switches
  Ids,           // PCI and NVMe ids
  ParaFile,      // parameter INI name
  TestOptions,   // sub-options of the test items
  EraseOptions,  // erase mode, erase count check, inherit sorting
  Ratios,        // reserved and defect ratios
  FlashShape,    // channel, CE and plane counts
  TmcParam,      // "Select TMC Param.ini"
  HmThresholds,  // thresholds of the Main Detail page (only with the HM view)
};

struct ControlFieldRow {
  const char* name;  // object name of the control
  qx::FieldRef field;
  Conversion conversion;
  Direction direction;
  RowGroup group;
  int max_length;  // characters the edit takes; 0 for no limit or no edit
};

// Every one-field control of the settings pages, in the order the update methods copy them.
const std::vector<ControlFieldRow>& SettingsControlTable();
// The row of a control, or nullptr.
const ControlFieldRow* FindControlRow(std::string_view name);

// Record writes gathered while the pages are read and applied only when every control read
// well, so a bad number never leaves the records half changed.
class FieldWrites {
 public:
  void Set(const qx::FieldRef& field, std::uint32_t value);
  void SetText(const qx::FieldRef& field, std::string text);
  // Any other step, run in its place among the writes.
  void Then(std::function<void()> step);
  // Runs every write and step in the order they were added, once.
  void Commit();
  std::size_t size() const { return steps_.size(); }

 private:
  std::vector<std::function<void()>> steps_;
};

// Decimal text with optional blanks before it and an optional sign, as a 32-bit integer;
// nullopt for an empty text, any other character, or a value beyond 32 bits.
std::optional<std::int32_t> ParseDecimal(std::string_view text);
// The numbers a field takes: 0 up to the largest value of its width.
struct NumberRange {
  std::int64_t min = 0;
  std::int64_t max = 0;
};
NumberRange RangeOfField(const qx::FieldRef& field);
// A decimal text (blanks and a sign allowed) within `range`, as the field's bits (a negative
// value in two's complement); nullopt for no number or one outside the range.
std::optional<std::uint32_t> ParseNumberIn(std::string_view text, NumberRange range);
// The message that refuses `text` for the control captioned `label`: no number, or a number
// outside `range`.
std::string NumberRefusal(std::string_view label, std::string_view text, NumberRange range);

// A PCI or NVMe id: the text as hexadecimal digits read the way "0x%s" in a 16-byte buffer reads
// with a 32-bit strtoul of base 0 (a text that is no hexadecimal gives 0, one beyond 32 bits
// gives all ones), kept in 16 bits.
std::uint16_t ParseHexId(std::string_view text);

// The text a control shows for a Text, Dec or Hex row.
std::string FormatRow(const ControlFieldRow& row);
// Queues the field write for the text of a Text, Dec or Hex row; false (nothing is queued) when a
// Dec text is no number or lies outside the field's width, a Hex ID is not 1 up to its width in
// hexadecimal digits, or the OUI / EUI-64 text is not exactly its 6 / 16 hexadecimal digits.
bool StoreRowText(const ControlFieldRow& row, std::string_view text, FieldWrites& writes);
// The message that refuses a text StoreRowText does not take, for the control captioned `label`.
std::string RowRefusal(const ControlFieldRow& row, std::string_view label, std::string_view text);
// The refusal of an OUI or EUI-64 the records hold (a file's value the page took unchanged) that is
// not exactly its hexadecimal digits; nullopt when both are.
std::optional<std::string> DeviceIdRecordRefusal();

// Clock items 0..8 in MHz.
inline constexpr int kClockItems = 9;
extern const std::uint16_t kClockTable[kClockItems];
// Clock of an item; any index outside 0..8 gives 33.
std::uint16_t ClockOfItem(int item);
// Item of a clock; a clock not in the table shows item 0.
int ItemOfClock(std::uint32_t clock);

// The loaded values the pages cannot show, one line each for the operator: an item index beyond
// the items of its list or radio group (kept as loaded: the pages leave it and a save writes it
// back unchanged), a clock not in the clock list (the page shows 33 MHz, and a run and a save take
// it), a tool mode that is neither MP (0) nor SORT (1) (the mode the menu shows is used: MP
// at start-up). `items_of` gives the item
// count of a control of the main pages by object name (-1 when there is no such control); the
// lists of the firmware pages are known here.
std::vector<std::string> UnshowableValues(const std::function<int(const char* control)>& items_of);

// Preformat mode: items 0..4 of the radio group set one of EnFactoryBad, EnInheritFW,
// EnEraseSearch, EnInheritRDT, EnAutoInherit; no item (-1) clears all five.
void StorePreformat(int item, FieldWrites& writes);
// Item of the first flag that is set, nullopt when none is.
std::optional<int> PreformatItem();
// The Main Detail summary of the first flag that is set, nullopt when none is.
std::optional<std::string> PreformatSummary();

// "B47R4T1  /  QLN47R4T1e (2CE)": unique name, full name and CE count of a flash type.
std::string FlashTypeItemText(const FlashListEntry& entry);
// The firmware image name of a flash type item: its first four characters + ".bin".
std::string FwOneBinNameOf(std::string_view type_text);

struct FlashChoice {
  int vendor = 0;
  int type = 0;
};
// The vendor and type items that show FlashList[record].
FlashChoice ChoiceOfRecord(int record, int vendor_count);
// The record of a vendor and type item; nullopt when nothing is selected or the pair lies
// outside the list.
std::optional<int> RecordOfChoice(int vendor, int type, int vendor_count, int entry_count);

// The five lines of the flash information box for AP_FlashSet (CR-free, '\n' separated).
std::string FlashInfoMemoText();

// The test-item list of the current tool mode with the tick of each item. In SORT mode the
// sorting mode decides between "Check RDT FW" and "Sort Connection Mode" and sets flags 13
// and 12 to match.
struct TestItemLine {
  std::string text;
  bool checked = false;
};
std::vector<TestItemLine> BuildTestItemList();

// The sorting image's version for the Main Detail page: "(A.01.003...)" from 64 bytes at 4544 of
// SORT/SORT.bin under the tool folder; nullopt when the file cannot be read or the text is empty.
std::optional<std::string> SortImageVersionText();
// The flash ID of the first of the first `count` flash types whose unique name occurs in
// `type_text`, as six "%2.2x" bytes; nullopt when none does.
std::optional<std::string> FlashIdText(std::string_view type_text, int count);

}  // namespace station
