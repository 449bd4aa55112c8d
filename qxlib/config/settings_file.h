// The main settings file "DORORU.ini": every section read into the settings records and written
// back. One key table drives the readers, the writers and their tests; a handful of keys carry a
// conversion rule of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "qxlib/base/text_field.h"
#include "qxlib/config/ini_engine.h"

namespace qx {

// A typed reference to one record field: an unsigned integer of 8, 16 or 32 bits, or a text[n].
class FieldRef {
 public:
  enum class Type : std::uint8_t { None, U8, U16, U32, Text };

  FieldRef() = default;
  explicit FieldRef(std::uint8_t& field) : ptr_(&field), type_(Type::U8) {}
  explicit FieldRef(std::uint16_t& field) : ptr_(&field), type_(Type::U16) {}
  explicit FieldRef(std::uint32_t& field) : ptr_(&field), type_(Type::U32) {}
  template <std::size_t N>
  explicit FieldRef(TextField<N>& field) : ptr_(field.data), type_(Type::Text), text_size_(N) {}

  Type type() const { return type_; }
  bool is_text() const { return type_ == Type::Text; }
  std::size_t text_size() const { return text_size_; }  // n of text[n]
  bool SameField(const FieldRef& other) const { return ptr_ == other.ptr_ && type_ == other.type_; }

  // Integer fields: the value, or stores the low bits of `value` that fit the field.
  std::uint32_t Get() const;
  void Set(std::uint32_t value) const;
  // Text fields: the text, or stores at most n-1 characters of `text`.
  std::string GetText() const;
  void SetText(std::string_view text) const;

 private:
  void* ptr_ = nullptr;
  Type type_ = Type::None;
  std::size_t text_size_ = 0;
};

// The reader and writer function that handles a key (not always the key's own section). Station:
// the keys the station's load reads beside the records (its log folder, the port map), read into
// StationIniKeys by ReadMainIni and written by the station.
enum class IniGroup : std::uint8_t { Setting, TestItems, DeviceSetting, FlashSetting, FwSetting, RDSetting, RDT, Station };
enum class IniKind : std::uint8_t { Int, Hex, Text };
// How a written key is formatted.
enum class IniFormat : std::uint8_t { Dec, Hex04, Hex08, Text };
// Conversions beyond storing the value at the field's width.
enum class IniRule : std::uint8_t {
  None,
  TimeOutMinutes,          // minutes in the file, milliseconds in the record; 0 means five minutes
  AtMost20,                // a byte above 20 becomes 20
  AtLeast5,                // a value below 5 becomes 5
  NotZero,                 // 0 becomes 1 (the value divides later)
  CapacityTenths,          // IDEMACapacity: also sets fIDEMACapacity; written from fIDEMACapacity
  SortCapacityTenths,      // also sets fSortCapacity
  SortFullCapacityTenths,  // also sets fSortFullCapacity
  WriteIfNotEmpty,         // an empty text is not written
  DieReMap,                // the die map of 32 hexadecimal entries
};

// What a key's value is for: the window and the station only, a setting that reaches a drive in
// a run, or one of the serial-number settings (a wrong one gives drives one serial number).
enum class IniUse : std::uint8_t { Drive, Window, Serial };

struct SettingsKey {
  IniGroup group;
  const char* section;
  const char* key;
  IniKind kind;
  std::int32_t def;      // Int and Hex keys
  const char* def_text;  // Text keys
  FieldRef field;        // no field for the die map
  int write_rank;        // position in its writer's order, from 1; 0 = never written
  IniFormat format;
  IniRule rule;
  bool read;             // false for a key that is written but never read
  IniUse use = IniUse::Drive;
};

// The keys the station's load reads beside the records, as the readers take them.
struct StationIniKeys {
  TextField<1024> LogPath;
  std::uint32_t EnHMUI = 0;  // a signed value, kept as its 32-bit pattern
  std::uint8_t EnCustomizePortMap = 0;
  std::uint16_t DevicePortMap[16] = {};
};
extern StationIniKeys g_StationIniKeys;

// A key of the table the loaded text does not give as its reader takes it: missing (or in a
// missing section), so its default is in use, or present in a form the reader changes.
struct DamagedKey {
  const SettingsKey* row;
  bool missing;
};
// The damaged keys of the main text as loaded, in table order (judged as CheckMainIniText does).
std::vector<DamagedKey> DamagedKeys();

// Every key of the file, each reader's keys in its reading order.
const std::vector<SettingsKey>& SettingsKeyTable();

}  // namespace qx

// Loads the file into the engine's main text and runs every section reader. Returns false, with
// the records left as they were, when the file cannot be read; a readable file with missing
// sections or keys gives their defaults.
bool ReadMainIni(const std::string& path);
// Runs every section writer over the main text, then applies `extra` (keys the caller keeps
// beside the records), and saves it to `path` in one replacement of the file (CR LF; a failure or
// a crash leaves the old file). Returns false when the save failed.
bool WriteMainIni(const std::string& path, std::span<const qx::IniWrite> extra = {});

// What the main text as loaded lacks or holds in a form the readers do not take as it stands, one
// line each for the operator, judged by the engine's own rules (IniUnreadLines, IniFindValue):
// a line no read sees (outside any section, under a line that is no "[name]" header or under a
// repeated section, without "=", a repeated key, a key behind blanks, a key of the table under a
// section no reader reads), a missing section, the keys missing from a section (their defaults
// are in use), and one line per key whose value is no whole number (or is empty), a number the
// field cannot hold, a capacity in tenths of a unit, a text longer than its field or holding a
// control character (a NUL cuts it), a die map that is not 32 pieces of two hexadecimal digits:
// each such line names the value in use and the default. Call it after the readers: the value in
// use is the one the records hold. Blank lines, lines of blanks and comments are no damage.
// Empty for a whole file.
std::vector<std::string> CheckMainIniText();
// Makes the main text hold only what the readers take: the lines no read sees are dropped, and
// every key that is missing or not whole is written from the records in the form its reader
// takes; a value the records hold that would not read back as it is (out of range) is replaced
// by the key's default, in the text and in the records alike. The check then finds nothing, also
// after the next WriteMainIni (a copy of the original is the caller's).
void RepairMainIniText();

// Section readers and writers over the engine's main text, in the order ReadMainIni and
// WriteMainIni call them. [RDSetting] is never written.
void ReadIniSetting();
void ReadIniTestItems();
void ReadIniDeviceSetting();
void ReadIniFlashSetting();
void ReadIniFwSetting();
void ReadIniRDSetting();
void ReadIniRDT();
void ReadIniStationKeys();
void WriteIniSetting();
void WriteIniTestItems();
void WriteIniDeviceSetting();
void WriteIniFlashSetting();
void WriteIniFwSetting();
void WriteIniRDT();
