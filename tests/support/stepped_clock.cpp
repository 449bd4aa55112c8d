// Linked into every test program: a raised clock speed runs stepped, so that system time cannot
// run ahead of threads the machine starves (see platform/clock.h). A test that needs scaled real
// time sets platform::ClockMode::kScaledRealTime itself.
#include "platform/clock.h"

namespace {
const bool kSteppedClock = [] {
  platform::SetClockMode(platform::ClockMode::kStepped);
  return true;
}();
}  // namespace
