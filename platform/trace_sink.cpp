#include "platform/trace_sink.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace platform {
namespace {

std::mutex g_sink_mutex;
// Whether a sink is installed, read without the lock so that threads that trace while nobody
// listens do not meet on it.
std::atomic<bool> g_has_sink{false};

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
  g_has_sink.store(static_cast<bool>(Sink()), std::memory_order_release);
  return previous;
}

void TraceOutput(std::string_view text) {
  if (!g_has_sink.load(std::memory_order_acquire)) {
    // The sink from QX_TRACE is made on first use.
    static const bool from_environment = [] {
      std::lock_guard<std::mutex> lock(g_sink_mutex);
      g_has_sink.store(static_cast<bool>(Sink()), std::memory_order_release);
      return true;
    }();
    (void)from_environment;
    if (!g_has_sink.load(std::memory_order_acquire)) return;
  }
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  if (Sink()) Sink()(text);
}

}  // namespace platform
