/*
 * Hands a whole-file replacement to the platform layer, traces each kind of failure and counts the
 * successes in an atomic shared by the process.
 */
#include "qxlib/config/safe_file.h"

#include <atomic>

#include "platform/durable_file.h"
#include "qxlib/base/trace.h"

namespace qx {

namespace {
std::atomic<unsigned long> g_replacements{0};
}  // namespace

unsigned long FileReplacementCount() { return g_replacements.load(); }

bool ReplaceFileContent(const std::string& path, std::string_view content) {
  if (path.empty()) return false;
  std::string temp;
  switch (platform::ReplaceFileDurably(path, content, &temp)) {
    case platform::ReplaceResult::Done:
      // This branch alone counts, so failed writes and an empty path leave the total as it was.
      ++g_replacements;
      return true;
    case platform::ReplaceResult::CannotCreate:
      DebugPrint("######### - No temporary file beside \"%s\" can be created\n", path.c_str());
      return false;
    case platform::ReplaceResult::CannotWrite:
      // Names the temporary file, since that is the one that could not be written.
      DebugPrint("######### - File \"%s\" cannot be written\n", temp.c_str());
      return false;
    case platform::ReplaceResult::CannotReplace:
      DebugPrint("######### - File \"%s\" cannot be replaced\n", path.c_str());
      return false;
  }
  return false;
}

}  // namespace qx
