// Replacing a file's content so that a power loss at any moment leaves either the old or the new
// content on disk, never an empty or partly written file.
#pragma once

#include <string>
#include <string_view>

namespace platform {

enum class ReplaceResult {
  Done,
  CannotCreate,   // the temporary file cannot be created
  CannotWrite,    // writing or flushing the temporary file failed
  CannotReplace,  // the rename over the target failed
};

// Writes `content` to `temp`, flushes it to the disk, renames it over `path` and flushes the
// folder that holds both, so the rename itself is on the disk. On failure the temporary file is
// removed and `path` is as it was.
ReplaceResult ReplaceFileDurably(const std::string& path, const std::string& temp, std::string_view content);

}  // namespace platform
