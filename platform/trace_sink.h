// Where trace lines go: the station's debugger output. Tests install a sink to capture lines;
// the programs write them to standard error or a file when QX_TRACE says so
// (QX_TRACE=stderr, or QX_TRACE=/path/to/file). Without a sink and without QX_TRACE the lines
// are dropped, as debugger output with no debugger attached is.
#pragma once

#include <functional>
#include <string_view>

namespace platform {

using TraceSink = std::function<void(std::string_view line)>;

// Replaces the sink for every thread; returns the previous one. The sink is called under a
// lock, one line at a time, from whichever thread traces.
TraceSink SetTraceSink(TraceSink sink);

// Writes one trace text (as given, no newline added).
void TraceOutput(std::string_view text);

}  // namespace platform
