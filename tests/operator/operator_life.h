// One life of the station under the random operator: the real windows offscreen over the shift's
// tool folder, simulated drives on simulated bridge ports, the power board and the stepped
// clock. The life plays the plan's actions from `first` on and reports, one line each, to
// `report_fd`:
//   FIRED <i>                         action i was carried out (its handler entered)
//   DRIVE <drive> <key>               the drive plugged in this life has the simulation's key
//                                     (the key of its lines in the identity record)
//   SERIAL <drive> <serial>           a serial number reached a drive (by its simulation identity)
//   VIOLATION <invariant> <i> <text>  an invariant broke at or after action i; the life ends
//   CRASH <i> / CLOSED <i>            action i ended the station; the next life starts after it
//   END                               every action played, the final checks held
// It never returns: the process ends with the life.
#pragma once

#include <set>
#include <string>

#include "tests/operator/operator_plan.h"

namespace rop {

// The identity record of the shift's drives, in its tool folder.
inline constexpr const char* kIdentityLogName = "identities.log";

struct LifeStart {
  const Plan* plan = nullptr;
  int first = 0;           // the first action of this life
  int life = 0;            // 0 for the first life of the shift
  std::string folder;      // the shift's tool folder, ending in '/'
  std::set<std::string> off;  // invariants ("I1" ... "I6") and action kinds switched off
  int report_fd = -1;
};

[[noreturn]] void RunLife(const LifeStart& start);

}  // namespace rop
