// One life of the station under the random operator: the real windows offscreen over the shift's
// tool folder, simulated drives on simulated bridge ports, the power board and the stepped
// clock. The life plays the plan's actions from `first` on and reports, one line each, to
// `report_fd`:
//   FIRED <i>                         action i was carried out (its handler entered)
//   DRIVE <drive> <key>               the drive plugged in this life has the simulation's key
//                                     (the key of its lines in the identity record)
//   SHARED <serial>                   the operator agreed in a box to give the serial number to
//                                     more than one drive
//   CUT <section/key>                 a settings file the operator loads leaves the key out or
//                                     holds it wrong (a damaged file)
//   DERIVED <section/key> <value>     the first value of a derived key the station saved
//   SET <section/key> <value>         the operator set the value in the window and the station
//                                     saved its settings whole (its exit): the file holds it
//   UNCONFIRMED <section/key> ...     the settings in use a damaged load the operator made left to a
//                                     default or cut, that reach a drive and that the operator has
//                                     not confirmed (none: the list is empty)
//   YIELDBASE <total> <pass> <rows> <pass rows>
//                                     the operator cleared the yield: the counters and the run
//                                     log's rows from which on the yield counts again
//   REACHED <n>                       the n-th expect text of a kept replay was in a trace line
//   VIOLATION <invariant> <i> <text>  an invariant broke at or after action i; the life ends
//   CRASH <i> / CLOSED <i>            action i ended the station; the next life starts after it
//   END                               every action played, the final checks held
// It never returns: the process ends with the life.
#pragma once

#include <map>
#include <set>
#include <string>

#include "tests/operator/files_check.h"
#include "tests/operator/identity_check.h"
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
  // What the lives before this one learnt: the drive behind each simulation key, the serial
  // numbers and EUI-64s the operator chose to share, and the identity rules of the shift's settings.
  std::map<std::string, std::string> drive_of_key;
  std::set<std::string> shared_by_choice;
  IdentityRules identity;
  // The settings file's model and the yield as it was last cleared (see files_check.h).
  SettingsModel settings;
  YieldState yield_base;
  bool yield_base_due = false;  // the yield was cleared and its base is still to be taken
  // The settings a damaged load left to a default or cut that reach a drive, not confirmed by the
  // operator's Yes to START's question (the serial-number ones stay after it): a run on them is a
  // violation of I7.
  std::set<std::string> unconfirmed;
};

[[noreturn]] void RunLife(const LifeStart& start);

}  // namespace rop
