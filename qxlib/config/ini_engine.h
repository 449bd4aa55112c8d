// The station's own INI text engine. It keeps one text per kind of file (the main settings file,
// the last timing profile, the last parameter INI), finds a section line and a key line by plain
// text comparison, converts the value, and rebuilds the main text line by line when a key is set.
//
// Text format: lines end with LF (CR characters and a UTF-8 byte-order mark at the start are
// dropped on load); a section starts at the line that is exactly "[name]" and ends at the next
// line beginning with "["; a key line is the key, optional blanks, "=" and the value (everything
// behind the "=", without the blanks around it; writes put none there). Names and keys compare
// case-sensitively and a key matches only as a whole ("Channel" never matches "ChannelMode=").
// Only the first occurrence of a section or key counts. A line whose first non-blank character is
// ";" or "#" matches no key and no section: it is a comment, kept by every write.
//
// The engine is process-wide and serialised by one lock; callers are the settings readers and
// writers, the parameter INI and the timing-profile readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The text a read addresses. Each kind has its own loader; writes always act on the main text.
enum class IniText { Main, Timing, Parameter };

// Loads a file whole into the main text. Returns 1 on success; 0 when the file cannot be read,
// and the main text is then empty (every read gives its default).
int LoadIniToBuffer(const std::string& path);
// The same for the timing text and the parameter text; false when the file cannot be read.
bool LoadTmcIniToBuffer(const std::string& path);
bool LoadParaIniToBuffer(const std::string& path);

// Writes the main text to `path` with CR LF line ends. The text goes to a temporary file beside
// the target that then replaces it, so a failed save leaves the old file whole. Returns 1 on
// success, 0 on failure.
int SaveIniBuffer(const std::string& path);

// True when the chosen text holds the line "[section]".
bool IniFindSection(std::string_view section, IniText text = IniText::Main);

// Value of `key` in `section` as a 32-bit signed integer: the leading run of decimal digits,
// negated after a leading "-"; a run longer than 32 bits keeps its low 32 bits. A missing key or
// an empty value gives `def`; a value that does not start with a digit (or "-") gives 0.
int IniReadInt(std::string_view section, std::string_view key, int def, IniText text = IniText::Main);

// Value written "0x" followed by hexadecimal digits of either case. A missing key gives `def`;
// an empty value or any other form (no prefix, "0X") gives 0.
std::uint32_t IniReadHex(std::string_view section, std::string_view key, std::uint32_t def,
                         IniText text = IniText::Main);

// Copies the value (or `def` when the key is missing) into `buffer`, at most size-1 characters,
// zero-filling the rest of the buffer. Returns the length placed. An empty value gives "".
int IniReadString(std::string_view section, std::string_view key, std::string_view def, char* buffer, int size,
                  IniText text = IniText::Main);
// The same, whole, as a string.
std::string IniReadString(std::string_view section, std::string_view key, std::string_view def,
                          IniText text = IniText::Main);

// Sets `key` in `section` of the main text. An existing key line is replaced in place; a missing
// key is inserted behind the last non-empty line of its section; a missing section is appended
// (after an empty line) with the key. Every other line is kept. CR and LF in the arguments are
// dropped so that a value can never split into lines. Returns 1, or 0 (nothing written) for a
// name that would not read back: an empty section or key, a key holding "=" or beginning with
// "[" or a blank, a key whose first non-blank character is ";" or "#" (a comment), a section
// name holding "]".
int IniWriteString(std::string_view section, std::string_view key, std::string_view value);
// Formats the value with "%d" and writes it.
int IniWriteInt(std::string_view section, std::string_view key, int value);

namespace qx {

struct IniWrite {
  std::string section;
  std::string key;
  std::string value;
};
// Applies a list of writes to the main text in one pass, each exactly as IniWriteString would in
// turn. A refused write is skipped (and traced); returns 1 when every write was applied, else 0.
int IniWriteStrings(std::span<const IniWrite> writes);

// The value the reads find for `key` in `section` (the first line of the key in the first section
// of that name, without the blanks around the value); nullopt when they find none.
std::optional<std::string> IniFindValue(std::string_view section, std::string_view key,
                                        IniText text = IniText::Main);

// A line of a text that no read ever sees, and why. Blank lines, lines of blanks and comments are
// never listed: they are layout, not settings.
struct IniUnreadLine {
  enum class Why : std::uint8_t {
    OutsideSection,   // a line before the first section line
    NoHeader,         // a line beginning with "[" that is no "[name]" line; the lines under it go unread too
    RepeatedSection,  // the header of a section seen before; the lines under it go unread too
    NoKeyLine,        // a line without "=", or without a key before it, inside a section
    RepeatedKey,      // a second line of a key in the same section
    IndentedKey,      // a key line that begins with a blank: no read asks for such a key
  };
  Why why;
  std::size_t number;   // 1 for the first line of the text
  std::string section;  // the section the line stands in (the repeated one for RepeatedSection)
  std::string line;     // the line as it stands (for RepeatedKey and IndentedKey: the key)
};
// The unread lines of a text in their order: only the first line of each unread block is named.
std::vector<IniUnreadLine> IniUnreadLines(IniText text = IniText::Main);
// Removes from the main text every line that no read sees (the unread blocks of a repeated
// section or of a line that is no header, with their first lines), keeping blank lines and
// comments. What every read returns stays as it was.
void IniDropUnreadLines();

// A key line of the main text that a read finds when it asks for that section and key.
struct IniKeyLine {
  std::size_t number;  // 1 for the first line of the text
  std::string section;
  std::string key;
};
std::vector<IniKeyLine> IniKeyLines();
// Removes the lines of the given numbers (as IniKeyLines and IniUnreadLines count them) from the
// main text.
void IniDropLines(std::span<const std::size_t> numbers);

// The whole-value forms of the reads' numbers: a decimal value is an optional "-" and decimal
// digits, nothing else; a hexadecimal value is "0x" and one to eight hexadecimal digits. The
// value is the one IniReadInt / IniReadHex return for it. Empty values are no number.
std::optional<std::int64_t> IniWholeDecimal(std::string_view value);
std::optional<std::uint32_t> IniWholeHex(std::string_view value);

// Applies a list of writes, by the same rules as IniWriteStrings, to the text of the file at
// `path` (not to the main text), and replaces the file once (CR LF) when that changed its text;
// every other line of the file stays as it stands. Returns 1 when every write is in the file, 0
// when the file cannot be read or written (it is then left as it was) or a write was refused.
int IniWriteStringsToFile(const std::string& path, std::span<const IniWrite> writes);

// Empties every text, as at process start.
void ResetIniEngine();
// Replaces a text (CR characters are dropped, as on load) / returns its current content.
void SetIniText(IniText which, std::string_view content);
std::string GetIniText(IniText which);

}  // namespace qx
