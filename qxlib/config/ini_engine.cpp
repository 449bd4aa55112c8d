#include "qxlib/config/ini_engine.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <system_error>
#include <vector>

#include "qxlib/config/safe_file.h"
#include "qxlib/base/trace.h"

namespace {

struct Texts {
  std::string main;
  std::string timing;
  std::string parameter;
};

std::mutex g_mutex;
Texts g_texts;

std::string& TextOf(IniText which) {
  switch (which) {
    case IniText::Timing:
      return g_texts.timing;
    case IniText::Parameter:
      return g_texts.parameter;
    case IniText::Main:
      break;
  }
  return g_texts.main;
}

// A text as the engine keeps it: without CR characters and without a UTF-8 byte-order mark that
// an editor put at the start of the file.
std::string WithoutCr(std::string_view content) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (content.substr(0, kByteOrderMark.size()) == kByteOrderMark) content.remove_prefix(kByteOrderMark.size());
  std::string out;
  out.reserve(content.size());
  for (char c : content)
    if (c != '\r') out.push_back(c);
  return out;
}

std::string WithoutLineBreaks(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (char c : content)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

// Splits a text into its lines. A last line without LF is a line too; a text ending with LF has
// no empty line behind it.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string Header(std::string_view section) {
  std::string header;
  header.reserve(section.size() + 2);
  header += '[';
  header += section;
  header += ']';
  return header;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A line that is layout only: empty, blanks, or a comment (first non-blank character ";" or "#").
// No read or write takes it for a key line.
bool IsLayout(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  return pos == line.size() || line[pos] == ';' || line[pos] == '#';
}

// The value of a key line: the line is the key, optional blanks, "=" and the value. Blanks
// around the value belong to the layout of a hand-edited file, not to the value.
std::optional<std::string_view> KeyValue(std::string_view line, std::string_view key) {
  if (key.empty() || line.substr(0, key.size()) != key || IsLayout(line)) return std::nullopt;
  std::size_t pos = key.size();
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  if (pos >= line.size() || line[pos] != '=') return std::nullopt;
  std::string_view value = line.substr(pos + 1);
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
  return value;
}

bool IsSectionStart(std::string_view line) { return !line.empty() && line.front() == '['; }

// Calls `each` with the lines of a text, as SplitLines gives them, until it returns true; true when
// it did. The reads go through a text once per value without making its lines: a settings file is
// read a few hundred values at a time.
template <typename Each>
bool AnyLine(std::string_view text, Each&& each) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return each(text.substr(start));
    if (each(text.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

bool HasHeader(std::string_view text, std::string_view section) {
  const std::string header = Header(section);
  return AnyLine(text, [&](std::string_view line) { return line == header; });
}

// The value of the first line of `key` in the first `section` of a text.
std::optional<std::string> FindValue(std::string_view text, std::string_view section, std::string_view key) {
  const std::string header = Header(section);
  bool inside = false;
  std::optional<std::string> value;
  AnyLine(text, [&](std::string_view line) {
    if (!inside) {
      inside = line == header;
      return false;
    }
    if (IsSectionStart(line)) return true;
    if (const auto found = KeyValue(line, key)) {
      value.emplace(*found);
      return true;
    }
    return false;
  });
  return value;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int ParseDecimal(std::string_view value) {
  bool negative = false;
  std::size_t pos = 0;
  if (!value.empty() && value[0] == '-') {
    negative = true;
    pos = 1;
  }
  std::uint32_t number = 0;  // wraps: keeps the low 32 bits of a long run
  for (; pos < value.size() && IsDigit(value[pos]); ++pos) number = number * 10u + std::uint32_t(value[pos] - '0');
  if (negative) number = 0u - number;
  return static_cast<int>(number);
}

std::uint32_t ParseHex(std::string_view value) {
  if (value.size() < 3 || value[0] != '0' || value[1] != 'x') return 0;
  std::uint32_t number = 0;
  std::size_t pos = 2;
  for (; pos < value.size(); ++pos) {
    const char c = value[pos];
    std::uint32_t digit;
    if (IsDigit(c))
      digit = std::uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = std::uint32_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = std::uint32_t(c - 'A' + 10);
    else
      break;
    number = (number << 4) | digit;
  }
  return pos == 2 ? 0 : number;
}

// The section name of a header line "[name]": a name of at least one character without "]".
std::optional<std::string_view> HeaderName(std::string_view line) {
  if (line.size() < 3 || line.front() != '[' || line.back() != ']') return std::nullopt;
  const std::string_view name = line.substr(1, line.size() - 2);
  if (name.find(']') != std::string_view::npos) return std::nullopt;
  return name;
}

// What the reads make of each line of a text: layout, a header they find, a key line they may
// find, or a line they never see. The rules are the ones of FindValue, IsSectionStart and
// KeyValue above: the first "[name]" line of a name starts its section, any line beginning
// with "[" ends it, the first line of a key counts.
struct LineRole {
  enum class Kind : std::uint8_t { Layout, Header, Key, Unread } kind = Kind::Layout;
  qx::IniUnreadLine::Why why{};  // Unread only
  bool first_of_block = false;   // Unread only: the line that makes its block unread
  std::string section;
  std::string key;               // Key and RepeatedKey
};

std::vector<LineRole> LineRoles(const std::vector<std::string_view>& lines) {
  using Why = qx::IniUnreadLine::Why;
  enum class State { Outside, Read, Unread } state = State::Outside;
  std::vector<LineRole> roles;
  roles.reserve(lines.size());
  std::vector<std::string> seen_sections;
  std::vector<std::string> keys;
  std::string section;
  Why block_why = Why::NoHeader;
  for (std::string_view line : lines) {
    LineRole role;
    if (IsLayout(line)) {
      roles.push_back(std::move(role));
      continue;
    }
    if (IsSectionStart(line)) {
      keys.clear();
      const auto name = HeaderName(line);
      role.kind = LineRole::Kind::Unread;
      role.first_of_block = true;
      if (!name) {
        role.why = block_why = Why::NoHeader;
        section.clear();
        state = State::Unread;
      } else if (std::find(seen_sections.begin(), seen_sections.end(), *name) != seen_sections.end()) {
        role.why = block_why = Why::RepeatedSection;
        section = std::string(*name);
        state = State::Unread;
      } else {
        role.kind = LineRole::Kind::Header;
        section = std::string(*name);
        seen_sections.push_back(section);
        state = State::Read;
      }
      role.section = section;
      roles.push_back(std::move(role));
      continue;
    }
    role.section = section;
    role.kind = LineRole::Kind::Unread;
    if (state == State::Unread) {
      role.why = block_why;
    } else if (state == State::Outside) {
      role.why = Why::OutsideSection;
      role.first_of_block = true;
    } else if (const std::size_t equals = line.find('='); equals == std::string_view::npos) {
      role.why = Why::NoKeyLine;
      role.first_of_block = true;
    } else {
      std::string_view key = line.substr(0, equals);
      while (!key.empty() && IsBlank(key.back())) key.remove_suffix(1);
      role.key = std::string(key);
      if (key.empty()) {
        // "=value": no read asks for a key of no name.
        role.why = Why::NoKeyLine;
        role.first_of_block = true;
      } else if (IsBlank(line.front())) {
        // No read asks for a key that begins with a blank: an indented key line is never found.
        role.why = Why::IndentedKey;
        role.first_of_block = true;
      } else if (std::find(keys.begin(), keys.end(), role.key) != keys.end()) {
        role.why = Why::RepeatedKey;
        role.first_of_block = true;
      } else {
        keys.push_back(role.key);
        role.kind = LineRole::Kind::Key;
      }
    }
    roles.push_back(std::move(role));
  }
  return roles;
}

// Reads a whole file; nullopt when it cannot be opened or read.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::error_code ec;
  if (path.empty() || std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

bool LoadInto(IniText which, const std::string& path) {
  auto content = ReadWholeFile(path);
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string& text = TextOf(which);
  if (!content) {
    text.clear();
    DebugPrint("######### - INI file \"%s\" cannot be read\n", path.c_str());
    return false;
  }
  text = WithoutCr(*content);
  return true;
}

}  // namespace

int LoadIniToBuffer(const std::string& path) { return LoadInto(IniText::Main, path) ? 1 : 0; }
bool LoadTmcIniToBuffer(const std::string& path) { return LoadInto(IniText::Timing, path); }
bool LoadParaIniToBuffer(const std::string& path) { return LoadInto(IniText::Parameter, path); }

int SaveIniBuffer(const std::string& path) {
  std::string out;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (std::string_view line : SplitLines(g_texts.main)) {
      out += line;
      out += "\r\n";
    }
  }
  return qx::ReplaceFileContent(path, out) ? 1 : 0;
}

bool IniFindSection(std::string_view section, IniText text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return HasHeader(TextOf(text), section);
}

int IniReadInt(std::string_view section, std::string_view key, int def, IniText text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto value = FindValue(TextOf(text), section, key);
  if (!value || value->empty()) return def;
  return ParseDecimal(*value);
}

std::uint32_t IniReadHex(std::string_view section, std::string_view key, std::uint32_t def, IniText text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto value = FindValue(TextOf(text), section, key);
  if (!value) return def;
  return ParseHex(*value);
}

std::string IniReadString(std::string_view section, std::string_view key, std::string_view def, IniText text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto value = FindValue(TextOf(text), section, key);
  return value ? std::move(*value) : std::string(def);
}

int IniReadString(std::string_view section, std::string_view key, std::string_view def, char* buffer, int size,
                  IniText text) {
  if (buffer == nullptr || size <= 0) return 0;
  const std::string value = IniReadString(section, key, def, text);
  const std::size_t count = value.size() < std::size_t(size - 1) ? value.size() : std::size_t(size - 1);
  value.copy(buffer, count);
  std::fill(buffer + count, buffer + size, '\0');
  return static_cast<int>(count);
}

namespace {

// A write whose names could not be found again by a read is refused: an empty name, a key that
// holds "=" or begins with "[" (it would read as another key or end its section), a key that
// begins with a blank (an indented key line counts as unread), a key whose line would be layout
// (a first non-blank ";" or "#": a comment), a section name that holds "]".
bool AcceptableNames(const std::string& section, const std::string& key) {
  if (section.empty() || key.empty()) return false;
  if (key.find('=') != std::string::npos || key.front() == '[' || IsBlank(key.front()) || IsLayout(key)) return false;
  return section.find(']') == std::string::npos;
}

// The main text cut into blocks: the lines before the first section line, then one block per
// line beginning with "[" (that line first) up to the next one. A write changes one block only.
class BlockText {
 public:
  explicit BlockText(std::string_view text) {
    blocks_.emplace_back();
    for (std::string_view line : SplitLines(text)) {
      if (IsSectionStart(line)) {
        blocks_.emplace_back();
        headers_.emplace(std::string(line), blocks_.size() - 1);  // the first of equal headers counts
      }
      blocks_.back().emplace_back(line);
    }
  }

  // Replaces the key's first line in the first section of that name, else inserts the key behind
  // the section's last non-empty line, else appends the section (after an empty line) with it.
  void Write(const std::string& section, const std::string& key, const std::string& value) {
    std::string header = Header(section);
    std::string key_line = key + "=" + value;
    const auto found = headers_.find(header);
    if (found == headers_.end()) {
      std::vector<std::string>* last = nullptr;
      for (auto it = blocks_.rbegin(); it != blocks_.rend() && last == nullptr; ++it)
        if (!it->empty()) last = &*it;
      if (last != nullptr && !last->back().empty()) last->emplace_back();
      blocks_.push_back({header, std::move(key_line)});
      headers_.emplace(std::move(header), blocks_.size() - 1);
      return;
    }
    std::vector<std::string>& lines = blocks_[found->second];
    std::size_t last_filled = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (KeyValue(lines[i], key)) {
        lines[i] = std::move(key_line);
        return;
      }
      if (!lines[i].empty()) last_filled = i;
    }
    lines.insert(lines.begin() + std::ptrdiff_t(last_filled + 1), std::move(key_line));
  }

  std::string Text() const {
    std::size_t size = 0;
    for (const auto& block : blocks_)
      for (const auto& line : block) size += line.size() + 1;
    std::string text;
    text.reserve(size);
    for (const auto& block : blocks_)
      for (const auto& line : block) {
        text += line;
        text += '\n';
      }
    return text;
  }

 private:
  std::vector<std::vector<std::string>> blocks_;
  std::unordered_map<std::string, std::size_t> headers_;
};

}  // namespace

int IniWriteString(std::string_view section, std::string_view key, std::string_view value) {
  const qx::IniWrite write{std::string(section), std::string(key), std::string(value)};
  return qx::IniWriteStrings(std::span<const qx::IniWrite>(&write, 1));
}

int IniWriteInt(std::string_view section, std::string_view key, int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return IniWriteString(section, key, text);
}

namespace qx {

namespace {

// Applies the writes to `content` in one pass; false when a write was refused (and skipped).
bool ApplyWrites(std::string& content, std::span<const IniWrite> writes) {
  BlockText text(content);
  bool all = true;
  for (const IniWrite& write : writes) {
    const std::string section = WithoutLineBreaks(write.section);
    const std::string key = WithoutLineBreaks(write.key);
    if (!AcceptableNames(section, key)) {
      DebugPrint("######### - INI key \"%s\" of section \"%s\" is not written\n", key.c_str(), section.c_str());
      all = false;
      continue;
    }
    text.Write(section, key, WithoutLineBreaks(write.value));
  }
  content = text.Text();
  return all;
}

}  // namespace

int IniWriteStrings(std::span<const IniWrite> writes) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return ApplyWrites(g_texts.main, writes) ? 1 : 0;
}

int IniWriteStringsToFile(const std::string& path, std::span<const IniWrite> writes) {
  const auto content = ReadWholeFile(path);
  if (!content) {
    DebugPrint("######### - INI file \"%s\" cannot be read\n", path.c_str());
    return 0;
  }
  const std::string before = WithoutCr(*content);
  std::string text = before;
  const bool all = ApplyWrites(text, writes);
  if (text == before) return all ? 1 : 0;
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::string_view line : SplitLines(text)) {
    out += line;
    out += "\r\n";
  }
  if (!qx::ReplaceFileContent(path, out)) {
    DebugPrint("######### - INI file \"%s\" cannot be written\n", path.c_str());
    return 0;
  }
  return all ? 1 : 0;
}

std::optional<std::string> IniFindValue(std::string_view section, std::string_view key, IniText text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return FindValue(TextOf(text), section, key);
}

std::vector<IniUnreadLine> IniUnreadLines(IniText text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto lines = SplitLines(TextOf(text));
  const auto roles = LineRoles(lines);
  std::vector<IniUnreadLine> unread;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const LineRole& role = roles[i];
    if (role.kind != LineRole::Kind::Unread || !role.first_of_block) continue;
    unread.push_back({role.why, i + 1, role.section,
                      role.why == IniUnreadLine::Why::RepeatedKey || role.why == IniUnreadLine::Why::IndentedKey
                          ? role.key
                          : std::string(lines[i])});
  }
  return unread;
}

void IniDropUnreadLines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto lines = SplitLines(g_texts.main);
  const auto roles = LineRoles(lines);
  std::string kept;
  kept.reserve(g_texts.main.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (roles[i].kind == LineRole::Kind::Unread) continue;
    kept += lines[i];
    kept += '\n';
  }
  g_texts.main = std::move(kept);
}

std::vector<IniKeyLine> IniKeyLines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto lines = SplitLines(g_texts.main);
  const auto roles = LineRoles(lines);
  std::vector<IniKeyLine> keys;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (roles[i].kind == LineRole::Kind::Key) keys.push_back({i + 1, roles[i].section, roles[i].key});
  return keys;
}

void IniDropLines(std::span<const std::size_t> numbers) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto lines = SplitLines(g_texts.main);
  std::string kept;
  kept.reserve(g_texts.main.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (std::find(numbers.begin(), numbers.end(), i + 1) != numbers.end()) continue;
    kept += lines[i];
    kept += '\n';
  }
  g_texts.main = std::move(kept);
}

std::optional<std::int64_t> IniWholeDecimal(std::string_view value) {
  const bool negative = !value.empty() && value.front() == '-';
  if (negative) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::int64_t number = 0;
  for (char c : value) {
    if (!IsDigit(c)) return std::nullopt;
    // A run longer than any field holds stays out of every field's range.
    number = std::min<std::int64_t>(number * 10 + (c - '0'), std::int64_t(1) << 40);
  }
  return negative ? -number : number;
}

std::optional<std::uint32_t> IniWholeHex(std::string_view value) {
  if (value.size() < 3 || value.size() > 10 || value.substr(0, 2) != "0x") return std::nullopt;
  for (char c : value.substr(2))
    if (!IsDigit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F')) return std::nullopt;
  return ParseHex(value);
}

void ResetIniEngine() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_texts = Texts{};
}

void SetIniText(IniText which, std::string_view content) {
  std::lock_guard<std::mutex> lock(g_mutex);
  TextOf(which) = WithoutCr(content);
}

std::string GetIniText(IniText which) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return TextOf(which);
}

}  // namespace qx
