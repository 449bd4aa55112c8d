// Files that cannot be replaced, through the fault point of the platform's durable replacement,
// for the life of the object; and the temporary files replacements leave beside a file (test
// helper).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/durable_file.h"

class ReplaceFaultOf {
 public:
  // Every replacement of `path` fails at `step` (by default: no temporary file can be created).
  explicit ReplaceFaultOf(const std::string& path,
                          platform::ReplaceResult step = platform::ReplaceResult::CannotCreate) {
    const std::filesystem::path target = std::filesystem::weakly_canonical(path);
    platform::SetReplaceFault([target, step](const std::string& replaced) {
      std::error_code ec;
      return std::filesystem::weakly_canonical(replaced, ec) == target ? step : platform::ReplaceResult::Done;
    });
  }
  ~ReplaceFaultOf() { platform::SetReplaceFault({}); }
  ReplaceFaultOf(const ReplaceFaultOf&) = delete;
  ReplaceFaultOf& operator=(const ReplaceFaultOf&) = delete;
};

// The temporary files of replacements of `path` lying beside it ("<name>.<...>.saving").
inline std::vector<std::string> TemporariesBeside(const std::string& path) {
  const std::filesystem::path file(path);
  const std::string prefix = file.filename().string() + ".";
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > prefix.size() + 7 && name.rfind(prefix, 0) == 0 && name.ends_with(".saving")) {
      found.push_back(name);
    }
  }
  return found;
}
