// Replacing a file so that a failure or a crash leaves either the old or the new content.
#pragma once

#include <string>
#include <string_view>

namespace qx {

// Writes `content` to a temporary file of its own beside `path` (two writers of one file never
// share one), flushes it to the disk, renames it over `path` and flushes the folder. Returns
// false (and traces why) when the file cannot be written; `path` is then as it was and the
// temporary file is removed.
bool ReplaceFileContent(const std::string& path, std::string_view content);

// How many files ReplaceFileContent has replaced in this process (successful replacements only).
unsigned long FileReplacementCount();

}  // namespace qx
