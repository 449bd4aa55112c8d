// A profile-style INI file: the reader and writer for the few files and keys the station handles
// outside its own INI engine (the flash list, the log path, the port map, the watermark keys).
//
// Semantics of classic profile-style INI files:
// - section and key names compare without regard to case, and only as whole names
//   ("DevicePortMap_1" never matches "DevicePortMap_10");
// - blanks around section names, keys and values are ignored; a value enclosed in a matching
//   pair of double or single quotes loses them;
// - the first occurrence of a section, and of a key within it, counts;
// - a missing file, section or key gives the caller's default.
// Writes go straight to the file: the key line is replaced in place, or added behind the last
// line of its section, or the section is appended. The file is rewritten with CR LF line ends
// through a temporary file beside it, so a failed write leaves the old file whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qx {

class ProfileIni {
 public:
  // Reads the file (if it exists) into memory.
  explicit ProfileIni(std::string path);
  // Reads `content` as such a file would be read (no path: writes fail), for a text held in memory.
  static ProfileIni FromText(std::string_view content);

  const std::string& Path() const { return path_; }
  // True when the file existed and was read.
  bool FileRead() const { return file_read_; }

  bool SectionExists(std::string_view section) const;
  std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
  // Decimal with an optional sign, or hexadecimal after "0x", "0X" or "$" (eight digits at most,
  // kept as the 32-bit pattern). An empty, malformed or out-of-range value gives `def`.
  int ReadInteger(std::string_view section, std::string_view key, int def) const;

  // Set a key and rewrite the file; false when the file cannot be written (the key then stays
  // set in memory only).
  bool WriteString(std::string_view section, std::string_view key, std::string_view value);
  bool WriteInteger(std::string_view section, std::string_view key, int value);
  // Set a key in memory only (false for an empty section or key); Save then rewrites the file
  // once with every key set so far (false when it cannot be written).
  bool SetString(std::string_view section, std::string_view key, std::string_view value);
  bool SetInteger(std::string_view section, std::string_view key, int value);
  bool Save();

 private:
  void SplitLines(std::string_view content);

  std::string path_;
  std::vector<std::string> lines_;
  bool file_read_ = false;
};

}  // namespace qx
