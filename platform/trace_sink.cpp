#include "platform/trace_sink.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace platform {
namespace {

std::mutex g_sink_mutex;

TraceSink DefaultSink() {
  const char* target = std::getenv("QX_TRACE");
  if (target == nullptr || *target == '\0') return {};
  if (std::string_view(target) == "stderr") {
    return [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };
  }
  std::FILE* file = std::fopen(target, "ab");
  if (file == nullptr) return {};
  return [file](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
  };
}

TraceSink& Sink() {
  static TraceSink sink = DefaultSink();
  return sink;
}

}  // namespace

TraceSink SetTraceSink(TraceSink sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  TraceSink previous = std::move(Sink());
  Sink() = std::move(sink);
  return previous;
}

void TraceOutput(std::string_view text) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  if (Sink()) Sink()(text);
}

}  // namespace platform
