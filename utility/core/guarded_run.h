// The entry point's guard: an exception that escapes the program's steps is shown to the user
// as a message and the program ends cleanly with 0, whatever was thrown (an object that is no
// exception shows an empty message).
#pragma once

#include <functional>
#include <string>

namespace ellisk {

// Runs body and returns its result; when it throws, calls show with the exception's text (empty
// for anything that is not a std::exception) and returns 0.
int RunGuarded(const std::function<int()>& body, const std::function<void(const std::string&)>& show);

}  // namespace ellisk
