/*
 * Turns the argument list into a set of options or one error text. A single pass walks the list,
 * taking a name and its value together except for the options that stand alone, and stops at the
 * first wrong argument. Conditions between options are tested after that pass, so the order on the
 * command line does not matter to them. The options reach the result as the very last step, so a
 * failure leaves them empty.
 */
#include "station/core/command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace {

// Only digits pass, so a sign, a space or a decimal point is refused and the result is never
// negative. The limit of six characters keeps the value at 999999 or less, which is why strtol
// needs no overflow check. Leading zeros count towards it: "000004" gives 4, "0000004" gives none.
std::optional<long> WholeNumber(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 6) return std::nullopt;
  return std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace

// The match is exact, including case. The same words stand in StationUsage, so a new kind has to
// be added in both places.
std::optional<SimFaultKind> SimFaultKindByName(const std::string& name) {
  if (name == "flash") return SimFaultKind::kFlashInterface;
  if (name == "gpio") return SimFaultKind::kGpio;
  if (name == "stall") return SimFaultKind::kStall;
  if (name == "hang") return SimFaultKind::kHang;
  return std::nullopt;
}

std::string StationUsage() {
  return "usage: corvath [--backend sim|linux] [--drives N] [--speed X] [--bridges jmicron|asmedia|mixed]\n"
         "               [--tool-folder DIR] [--sim-fault SLOT:KIND]... [--power-board [--operator-delay S]]\n"
         "  --backend      sim: simulated drives (default); linux: the drives behind this machine's USB bridges\n"
         "  --drives       simulated drives, 0 to 16 (default 4)\n"
         "  --speed        how much faster simulated time runs, at least 1 (default 1)\n"
         "  --bridges      bridge of the simulated drives (default jmicron; mixed alternates)\n"
         "  --tool-folder  folder with DORORU.ini and the images (default: the program's folder)\n"
         "  --sim-fault    the simulated drive of slot SLOT (1 to 16) fails on purpose;\n"
         "                 KIND: flash (flash interface check), gpio (GPIO check), stall (stops answering),\n"
         "                       hang (the preformat never ends)\n"
         "  --power-board  the simulated drives (at most 8) sit unpowered in the ports of the power board;\n"
         "                 slot n of --sim-fault is board port n\n"
         "  --operator-delay  with --power-board: an operator replaces each finished SSD S seconds after\n"
         "                 its port went off\n";
}

StationCommandLine ParseStationCommandLine(const std::vector<std::string>& arguments) {
  StationCommandLine result;
  StationOptions options;
  // Returns a copy of the result with its options still unset; that, not the error text, marks the
  // failure, since help fails with an empty text.
  auto fail = [&result](std::string error) {
    result.error = std::move(error);
    return result;
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    if (name == "--help" || name == "-h") return fail("");
    // Has to be handled before the value is fetched below, or it would swallow the argument after
    // it.
    if (name == "--power-board") {
      options.power_board = true;
      continue;
    }
    if (i + 1 >= arguments.size()) return fail(name.rfind("--", 0) == 0 ? name + " needs a value" : "unknown argument " + name);
    // Moves the index onto the value, so the loop's own step lands on the next name. Whatever
    // follows is taken as the value, even if it starts with dashes.
    const std::string& value = arguments[++i];
    if (name == "--backend") {
      if (value == "sim") {
        options.backend = StationBackend::kSim;
      } else if (value == "linux") {
        options.backend = StationBackend::kLinux;
      } else {
        return fail("unknown backend " + value);
      }
    } else if (name == "--drives") {
      const auto drives = WholeNumber(value);
      if (!drives || *drives > 16) return fail("--drives takes 0 to 16, not " + value);
      options.drives = static_cast<int>(*drives);
    } else if (name == "--speed") {
      char* end = nullptr;
      // strtod sets errno on a range error but does not clear it, so an older error would
      // otherwise refuse a good number.
      errno = 0;
      const double speed = std::strtod(value.c_str(), &end);
      // The end pointer catches trailing text such as "2x". The isfinite test is needed for "nan",
      // which strtod accepts and which would pass both range comparisons.
      if (value.empty() || *end != '\0' || errno != 0 || !std::isfinite(speed) || speed < 1.0 || speed > 100000.0) {
        return fail("--speed takes a number from 1 to 100000, not " + value);
      }
      options.speed = speed;
    } else if (name == "--bridges") {
      if (value == "jmicron") {
        options.bridges = SimBridges::kJMicron;
      } else if (value == "asmedia") {
        options.bridges = SimBridges::kASMedia;
      } else if (value == "mixed") {
        options.bridges = SimBridges::kMixed;
      } else {
        return fail("unknown bridges " + value);
      }
    } else if (name == "--tool-folder") {
      // The overload with an error code returns false for a path that cannot be examined instead
      // of throwing.
      std::error_code error;
      if (!std::filesystem::is_directory(value, error)) return fail("no tool folder " + value);
      options.tool_folder = value;
    } else if (name == "--sim-fault") {
      const std::size_t colon = value.find(':');
      const auto slot = WholeNumber(value.substr(0, colon));
      // Without a colon the position is npos, and adding 1 would wrap to 0, so that case is
      // settled first. "3:hang" gives slot 3 and kHang.
      const auto kind = colon == std::string::npos ? std::nullopt : SimFaultKindByName(value.substr(colon + 1));
      if (!slot || *slot < 1 || *slot > 16 || !kind) return fail("--sim-fault takes SLOT:KIND, not " + value);
      options.faults.push_back({static_cast<int>(*slot), *kind});
    } else if (name == "--operator-delay") {
      char* end = nullptr;
      errno = 0;
      const double delay = std::strtod(value.c_str(), &end);
      // The empty text needs its own test here: strtod reads it as 0, which is a valid delay.
      if (value.empty() || *end != '\0' || errno != 0 || !std::isfinite(delay) || delay < 0.0 || delay > 86400.0) {
        return fail("--operator-delay takes seconds from 0 to 86400, not " + value);
      }
      options.operator_delay_s = delay;
    } else {
      return fail("unknown argument " + name);
    }
  }
  if (options.operator_delay_s && !options.power_board) return fail("--operator-delay needs --power-board");
  if (options.power_board && options.drives > 8) {
    return fail("--power-board holds 8 drives, not " + std::to_string(options.drives));
  }
  // Waits for the final drive count: with the default of 4, slot 5 is refused unless --drives,
  // before or after it, raises the count.
  for (const SimFault& fault : options.faults) {
    if (fault.slot > options.drives) return fail("--sim-fault names slot " + std::to_string(fault.slot) + " without a drive");
  }
  result.options = options;
  return result;
}
