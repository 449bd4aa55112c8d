#include "utility/core/guarded_run.h"

#include <exception>

namespace ellisk {

int RunGuarded(const std::function<int()>& body, const std::function<void(const std::string&)>& show) {
  std::string text;
  try {
    return body();
  } catch (const std::exception& error) {
    text = error.what();
  } catch (...) {
    text.clear();
  }
  // Shown outside the handler: showing may itself run an event loop.
  try {
    if (show) show(text);
  } catch (...) {
  }
  return 0;
}

}  // namespace ellisk
