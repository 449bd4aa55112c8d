// I1 judged by the drives alone: the identity record the simulated drives append to whenever a
// serial number and EUI-64 are programmed into their flash, read against the operator's own model
// (which drive a simulation key belongs to, which serial numbers the operator agreed in a box to
// give to several drives, and the settings it set up). Nothing the station prints is believed.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

namespace rop {

struct IdentityRules {
  // The settings build each drive's EUI-64 from its serial number (with `oui`); otherwise every
  // drive gets the one EUI-64 the settings fix (`fixed_eui`), on several drives only by the
  // operator's choice in a box, unless it is zeros (no EUI-64).
  bool eui_from_serial = false;
  std::string oui;
  std::string fixed_eui;
};

// The EUI-64 the settings build from `serial` with `oui`, or "" when the serial number is no
// number of at most thirteen digits that fits forty bits.
std::string EuiOfSerial(const std::string& oui, const std::string& serial);

// The first identity of the record at `log` that breaks I1, in words, or nullopt:
// - a serial number on two drives, unless the operator chose to share it;
// - an EUI-64 on two drives, unless the operator chose to share it (the settings' fixed EUI-64,
//   not built from serial numbers), it comes with a serial number the operator chose to share,
//   or it is zeros (no EUI-64: the drive reports none);
// - where the EUI-64 is built from the serial number: an EUI-64 that is not the drive's own
//   serial number's.
// `drive_of_key` names the drive behind each simulation key (a drive put back in a new life of
// the station is one drive under several keys); an unknown key is a drive of its own.
std::optional<std::string> IdentityViolation(const std::string& log, const IdentityRules& rules,
                                             const std::map<std::string, std::string>& drive_of_key,
                                             const std::set<std::string>& shared_by_choice);
// `shared_by_choice` holds the serial numbers and the EUI-64s the operator chose to share.

}  // namespace rop
