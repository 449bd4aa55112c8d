// Captures trace lines for the life of the object (test helper).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/trace_sink.h"

// Installs a trace sink that appends a copy of each line under a mutex and restores the former
// sink on destruction, so nested captures must end in reverse order.
class TraceCapture {
 public:
  TraceCapture() {
    previous_ = platform::SetTraceSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~TraceCapture() { platform::SetTraceSink(std::move(previous_)); }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Joins the lines with nothing added between them, so Contains() can also match text that spans
  // two lines.
  std::string All() const {
    std::string all;
    for (const auto& line : Lines()) all += line;
    return all;
  }
  bool Contains(const std::string& text) const { return All().find(text) != std::string::npos; }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  platform::TraceSink previous_;
};
