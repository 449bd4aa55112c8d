/*
 * Replays the identity log in the order it was written and reports the first record that breaks
 * the rules. Simulation keys are first mapped to drives, then each serial number and EUI-64 is
 * tied to the first drive that took it. Those ties are not released when a drive takes a new
 * identity, so an old number that turns up on another drive is still found.
 */
#include "tests/operator/identity_check.h"

#include <cstdio>

#include "simdrive/identity_log.h"

namespace rop {

std::string EuiOfSerial(const std::string& oui, const std::string& serial) {
  // Digits only and at most thirteen of them, so std::stoull below can neither throw nor overflow.
  if (serial.empty() || serial.size() > 13 || serial.find_first_not_of("0123456789") != std::string::npos) {
    return "";
  }
  const unsigned long long value = std::stoull(serial);
  // Thirteen digits can still exceed forty bits: 1099511627775 is the last number that fits, as
  // FFFFFFFFFF.
  if (value >= (1ull << 40)) return "";
  char text[40];
  // Pads to ten upper-case hex digits, so serial number 255 gives the OUI followed by 00000000FF.
  std::snprintf(text, sizeof text, "%s%010llX", oui.c_str(), value);
  return text;
}

std::optional<std::string> IdentityViolation(const std::string& log, const IdentityRules& rules,
                                             const std::map<std::string, std::string>& drive_of_key,
                                             const std::set<std::string>& shared_by_choice) {
  struct Holder {
    std::string drive;
    std::string serial;
  };
  std::map<std::string, std::string> serial_owner;  // serial number -> drive
  std::map<std::string, Holder> eui_owner;          // EUI-64 -> drive and the serial it came with
  for (const simdrive::IdentityRecord& record : simdrive::ReadIdentityLog(log)) {
    const auto known = drive_of_key.find(record.drive);
    const std::string drive = known != drive_of_key.end() ? known->second : "key " + record.drive;
    const bool chosen = shared_by_choice.count(record.serial) != 0;
    if (!record.serial.empty()) {
      const auto [it, added] = serial_owner.try_emplace(record.serial, drive);
      if (!added && it->second != drive && !chosen) {
        return "serial number " + record.serial + " is on drive " + drive + " and on drive " + it->second;
      }
    }
    if (record.eui64.empty()) continue;
    if (rules.eui_from_serial) {
      const std::string own = EuiOfSerial(rules.oui, record.serial);
      // The EUI-64 is not empty here, so a serial number that yields none is reported too, and
      // zeros get no exemption in this mode.
      if (record.eui64 != own) {
        return "drive " + drive + " holds EUI-64 " + record.eui64 + " with serial number " + record.serial +
               (own.empty() ? ", which gives no EUI-64" : ", whose EUI-64 is " + own);
      }
    } else if (record.eui64.find_first_not_of('0') == std::string::npos) {
      continue;  // no EUI-64: the drive reports none
    } else if (record.eui64 == rules.fixed_eui && shared_by_choice.count(record.eui64) != 0) {
      continue;  // the one EUI-64 the settings give every drive, shared by the operator's choice
    }
    const auto [it, added] = eui_owner.try_emplace(record.eui64, Holder{drive, record.serial});
    // The same drive may take its EUI-64 again, for instance under another key after a new life.
    if (added || it->second.drive == drive) continue;
    // Two drives of one serial number the operator chose to share share its EUI-64 too.
    if (chosen && it->second.serial == record.serial) continue;
    return "EUI-64 " + record.eui64 + " is on drive " + drive + " (serial number " + record.serial +
           ") and on drive " + it->second.drive + " (serial number " + it->second.serial + ")";
  }
  return std::nullopt;
}

}  // namespace rop
