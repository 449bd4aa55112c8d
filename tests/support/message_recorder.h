// Records the operator messages shown for the life of the object (test helper).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "qxlib/config/notifier.h"

// Swaps in a message handler that copies each text and caption into a list under a mutex, and puts
// the former handler back on destruction, so nested recorders must end in reverse order of
// creation.
class MessageRecorder {
 public:
  struct Message {
    std::string text;
    std::string caption;
  };

  MessageRecorder() {
    previous_ = qx::SetMessageHandler([this](std::string_view text, std::string_view caption) {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back({std::string(text), std::string(caption)});
    });
  }
  ~MessageRecorder() { qx::SetMessageHandler(std::move(previous_)); }

  std::vector<Message> Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // The texts alone, in order.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    // Messages() returns a copy made under the lock, so this loop runs without holding it.
    for (const auto& message : Messages()) texts.push_back(message.text);
    return texts;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
  qx::MessageHandler previous_;
};
