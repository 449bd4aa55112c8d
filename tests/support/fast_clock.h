// Runs system time sped up for the life of the object (test helper).
#pragma once

#include "platform/clock.h"

class FastClock {
 public:
  explicit FastClock(double speed = 1000.0) : previous_(platform::ClockSpeed()) { platform::SetClockSpeed(speed); }
  ~FastClock() { platform::SetClockSpeed(previous_); }

 private:
  double previous_;
};
