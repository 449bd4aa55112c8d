// Replacing a file's content so that a power loss at any moment leaves either the old or the new
// content on disk, never an empty or partly written file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform {

enum class ReplaceResult {
  Done,
  CannotCreate,   // the temporary file cannot be created
  CannotWrite,    // writing or flushing the temporary file failed
  CannotReplace,  // the rename over the target failed
};

// Writes `content` to a temporary file of this call's own beside `path`
// ("<path>.<process id>.<number>.saving", created new, so two writers of one file, in this process
// or another, never share one), flushes it to the disk, renames it over `path` and flushes the
// folder that holds both, so the rename itself is on the disk. On failure the temporary file is
// removed and `path` is as it was; `temp`, when given, receives the temporary file's name. A
// temporary file a crash leaves behind is never read.
ReplaceResult ReplaceFileDurably(const std::string& path, std::string_view content, std::string* temp = nullptr);

// The fault point of the replacements, for tests that need a file that cannot be replaced: while
// set, each replacement asks `fault` with the target's path, and a result other than Done fails
// that replacement at that step as the file system would (the temporary file is made and removed
// again for CannotWrite and CannotReplace; `path` stays as it was). An empty function clears it.
using ReplaceFault = std::function<ReplaceResult(const std::string& path)>;
void SetReplaceFault(ReplaceFault fault);

}  // namespace platform
