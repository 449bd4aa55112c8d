// The station program's command line:
//   corvath [--backend sim|linux] [--drives N] [--speed X] [--bridges jmicron|asmedia|mixed]
//           [--tool-folder DIR] [--sim-fault SLOT:KIND]... [--power-board [--operator-delay S]]
// The simulated backend (the default) puts N simulated drives (0..16, default 4) behind bridges
// of the given kind on a simulated hub, with system time running X times faster (default 1);
// --sim-fault makes the drive of a slot fail a step or hang. --power-board puts the drives (up to
// eight) into the ports of the simulated power board instead, unpowered, for the AutoMP station;
// --operator-delay S adds an operator who replaces each finished SSD S seconds (system time) after
// its port went off. The Linux backend works on the machine's bridged drives.
#pragma once

#include <optional>
#include <string>
#include <vector>

enum class StationBackend { kSim, kLinux };
enum class SimBridges { kJMicron, kASMedia, kMixed };
// What a simulated drive does wrong on purpose.
enum class SimFaultKind {
  kFlashInterface,  // the flash interface check fails
  kGpio,            // the GPIO check reads another code
  kStall,           // the drive stops answering in the middle of the run
  kHang,            // a long operation of the drive never ends (it answers, busy, for ever)
};

struct SimFault {
  int slot = 1;  // 1..16
  SimFaultKind kind = SimFaultKind::kStall;
};

struct StationOptions {
  StationBackend backend = StationBackend::kSim;
  int drives = 4;
  double speed = 1.0;
  SimBridges bridges = SimBridges::kJMicron;
  std::string tool_folder;  // empty: the program's folder
  std::vector<SimFault> faults;
  bool power_board = false;
  std::optional<double> operator_delay_s;  // with power_board: the simulated operator
};

struct StationCommandLine {
  std::optional<StationOptions> options;  // none: the line is wrong
  std::string error;                      // what is wrong with it
};

// Reads the arguments after the program name. A tool folder that does not exist is an error.
StationCommandLine ParseStationCommandLine(const std::vector<std::string>& arguments);

// The text shown for a wrong line (and for --help), ending in a newline.
std::string StationUsage();

// The fault kinds by their command-line names.
std::optional<SimFaultKind> SimFaultKindByName(const std::string& name);
