// Linked into every test program: a raised clock speed runs stepped, and its steps wait for the
// threads between deadlines too, so that system time cannot run ahead of threads the machine
// starves (see platform/clock.h): the time a thread takes to compute is no system time, and a
// station's waits and time-outs meet the same work at any load. A test that needs scaled real
// time sets platform::ClockMode::kScaledRealTime itself.
#include "platform/clock.h"

namespace {
const bool kSteppedClock = [] {
  platform::SetClockMode(platform::ClockMode::kStepped);
  platform::SetStepsWaitForThreads(true);
  return true;
}();
}  // namespace
