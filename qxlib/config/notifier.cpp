/*
 * Keeps one process-wide handler under a mutex and falls back to a trace line when none is set.
 */
#include "qxlib/config/notifier.h"

#include <mutex>
#include <string>
#include <utility>

#include "platform/trace_sink.h"

namespace qx {
namespace {

std::mutex g_handler_mutex;
MessageHandler g_handler;

}  // namespace

MessageHandler SetMessageHandler(MessageHandler handler) {
  std::lock_guard<std::mutex> lock(g_handler_mutex);
  return std::exchange(g_handler, std::move(handler));
}

void ShowMessage(std::string_view text, std::string_view caption) {
  std::lock_guard<std::mutex> lock(g_handler_mutex);
  if (g_handler) {
    // Runs with the mutex held, so a handler must not call ShowMessage or SetMessageHandler: the
    // mutex is not recursive.
    g_handler(text, caption);
    return;
  }
  std::string line = "[";
  line.append(caption).append("] ").append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  platform::TraceOutput(line);
}

}  // namespace qx
