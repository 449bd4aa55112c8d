// Messages to the operator. The station shows each one in a message box with the given caption;
// library code only calls ShowMessage and never waits for an answer. Tests install a recorder
// (tests/support/message_recorder.h).
#pragma once

#include <functional>
#include <string_view>

namespace qx {

using MessageHandler = std::function<void(std::string_view text, std::string_view caption)>;

// Replaces the handler for every thread; returns the previous one. An empty handler restores
// the default, which writes the message to the trace output.
MessageHandler SetMessageHandler(MessageHandler handler);

// Shows one message. Callable from any thread; handlers are called one at a time.
void ShowMessage(std::string_view text, std::string_view caption);

}  // namespace qx
