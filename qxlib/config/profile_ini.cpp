/*
 * Keeps a profile-style INI file as a list of text lines and searches that list again for each key
 * asked for. The constructor or FromText fills lines_ through SplitLines; a read goes from
 * FindSection to FindKey to Unquote, and an integer read adds ParseInteger. The setters change
 * lines_ alone and Save writes the whole list out, so comments and unknown lines survive a
 * rewrite. The Write methods are a set followed by a Save.
 */
#include "qxlib/config/profile_ini.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "qxlib/config/safe_file.h"

namespace qx {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Folds A to Z without asking the locale, so letters outside ASCII have to match byte for byte.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// The section name of a header line, or nullopt for any other line.
std::optional<std::string_view> SectionName(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  line.remove_prefix(1);
  const std::size_t close = line.find(']');
  // A header without its closing bracket is accepted with the rest of the line as the name; text
  // behind the bracket is ignored, so "[Log] x" is section Log.
  if (close != std::string_view::npos) line = line.substr(0, close);
  return Trim(line);
}

// The key name and raw value of a key line, or nullopt for a line without "=".
std::optional<std::pair<std::string_view, std::string_view>> KeyLine(std::string_view line) {
  // The first "=" splits the line, so "a=b=c" gives key a and value b=c.
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::make_pair(Trim(line.substr(0, eq)), line.substr(eq + 1));
}

std::string_view Unquote(std::string_view value) {
  value = Trim(value);
  // The length test keeps a lone quote from counting as both ends; one pair is taken off, not
  // several.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return value;
}

struct Range {
  std::size_t header;  // index of the header line
  // Exclusive, so a section without lines has end equal to header + 1 and FindKey's loop does not
  // run.
  std::size_t end;     // index of the next header line, or the line count
};

std::optional<Range> FindSection(const std::vector<std::string>& lines, std::string_view section) {
  const std::string_view wanted = Trim(section);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto name = SectionName(lines[i]);
    if (!name || !SameName(*name, wanted)) continue;
    std::size_t end = i + 1;
    while (end < lines.size() && !SectionName(lines[end])) ++end;
    return Range{i, end};
  }
  return std::nullopt;
}

std::optional<std::size_t> FindKey(const std::vector<std::string>& lines, const Range& range, std::string_view key) {
  const std::string_view wanted = Trim(key);
  for (std::size_t i = range.header + 1; i < range.end; ++i) {
    const auto entry = KeyLine(lines[i]);
    if (entry && SameName(entry->first, wanted)) return i;
  }
  return std::nullopt;
}

std::optional<int> ParseInteger(std::string_view text) {
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  // "0x" needs a digit behind it to count as a prefix; alone it falls to the decimal branch and
  // fails on the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (!text.empty() && text.front() == '$') {
    base = 16;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned long long number = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = unsigned(c - '0');
    else if (base == 16 && Lower(c) >= 'a' && Lower(c) <= 'f')
      digit = unsigned(Lower(c) - 'a' + 10);
    else
      return std::nullopt;
    number = number * base + digit;
    // Tested after each digit, so the 64-bit number is at most 0xFFFFFFFF before the next step and
    // cannot overflow.
    if (number > 0xFFFFFFFFull) return std::nullopt;
  }
  if (base == 16) {
    // The bits are kept, not the magnitude: "$FFFFFFFF" gives -1, and "-0x1" is negated modulo
    // 2^32 and gives -1 too.
    const auto pattern = static_cast<std::uint32_t>(number);
    return static_cast<int>(negative ? 0u - pattern : pattern);
  }
  if (negative) {
    // The lowest int has no positive counterpart, so the limits differ by one and the negation is
    // made in 64 bits.
    if (number > 2147483648ull) return std::nullopt;
    return static_cast<int>(-static_cast<long long>(number));
  }
  if (number > 2147483647ull) return std::nullopt;
  return static_cast<int>(number);
}

std::string WithoutLineBreaks(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

}  // namespace

ProfileIni::ProfileIni(std::string path) : path_(std::move(path)) {
  std::error_code ec;
  // A directory is refused first, because some platforms let a stream open one.
  if (path_.empty() || std::filesystem::is_directory(path_, ec)) return;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return;
  file_read_ = true;
  SplitLines(content);
}

ProfileIni ProfileIni::FromText(std::string_view content) {
  ProfileIni ini("");
  ini.SplitLines(content);
  return ini;
}

void ProfileIni::SplitLines(std::string_view content) {
  std::string line;
  for (char c : content) {
    if (c == '\n') {
      lines_.push_back(std::move(line));
      line.clear();
    } else if (c != '\r') {
      line.push_back(c);
    }
  }
  // A last line without a line feed is kept, while a text that ends in one adds no empty line, so
  // repeated loading and saving does not make the file grow.
  if (!line.empty()) lines_.push_back(std::move(line));
}

bool ProfileIni::SectionExists(std::string_view section) const { return FindSection(lines_, section).has_value(); }

std::string ProfileIni::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
  const auto range = FindSection(lines_, section);
  if (!range) return std::string(def);
  const auto index = FindKey(lines_, *range, key);
  if (!index) return std::string(def);
  return std::string(Unquote(KeyLine(lines_[*index])->second));
}

int ProfileIni::ReadInteger(std::string_view section, std::string_view key, int def) const {
  // The empty default makes a missing key look like an empty value; neither parses, and both end
  // in def.
  const std::string text = ReadString(section, key, "");
  return ParseInteger(text).value_or(def);
}

bool ProfileIni::SetString(std::string_view section_in, std::string_view key_in, std::string_view value_in) {
  // A line break inside a name or value would split the key line at the next load, so breaks are
  // taken out first.
  const std::string section(Trim(WithoutLineBreaks(section_in)));
  const std::string key(Trim(WithoutLineBreaks(key_in)));
  if (section.empty() || key.empty()) return false;
  const std::string key_line = key + "=" + WithoutLineBreaks(value_in);

  if (const auto range = FindSection(lines_, section)) {
    if (const auto index = FindKey(lines_, *range, key)) {
      lines_[*index] = key_line;
    } else {
      // The new key goes behind the last line that is not blank, so the blank lines before the
      // next section stay below it; a section without lines gets it right under its header.
      std::size_t last = range->header;
      for (std::size_t i = range->header + 1; i < range->end; ++i)
        if (!Trim(lines_[i]).empty()) last = i;
      lines_.insert(lines_.begin() + std::ptrdiff_t(last + 1), key_line);
    }
  } else {
    // Sets one blank line between the old end of the text and the new section, unless one is there
    // already.
    if (!lines_.empty() && !Trim(lines_.back()).empty()) lines_.emplace_back();
    lines_.push_back("[" + section + "]");
    lines_.push_back(key_line);
  }
  return true;
}

bool ProfileIni::SetInteger(std::string_view section, std::string_view key, int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return SetString(section, key, text);
}

bool ProfileIni::Save() {
  std::string out;
  for (const auto& line : lines_) {
    out += line;
    out += "\r\n";
  }
  return ReplaceFileContent(path_, out);
}

bool ProfileIni::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  return SetString(section, key, value) && Save();
}

bool ProfileIni::WriteInteger(std::string_view section, std::string_view key, int value) {
  return SetInteger(section, key, value) && Save();
}

}  // namespace qx
