// Corvath: the production station. Reads its command line, picks the backend (simulated drives
// by default, or the machine's bridged drives), opens the main window over the tool folder and
// runs. A wrong command line is answered with the usage text before any window opens; a settings
// load that fails at start-up ends the program once the window has been built.
#include <QApplication>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/linux/format_runner_linux.h"
#include "platform/linux/usb_linux.h"
#include "simdrive/backend/sim_backend.h"
#include "simdrive/backend/usb_sim.h"
#include "station/core/command_line.h"
#include "station/forms/main_window/main_form.h"
#include "station/forms/automp/auto_mp_form.h"
#include "station/sim/power_board_rig.h"
#include "platform/format_runner.h"
#include "station/sim/sim_format_runner.h"
#include "station/sim/sim_usb_station.h"
#include "ui/dialogs.h"

int main(int argc, char* argv[]) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const StationCommandLine line = ParseStationCommandLine(arguments);
  if (!line.options) {
    if (!line.error.empty()) std::fprintf(stderr, "corvath: %s\n", line.error.c_str());
    std::fputs(StationUsage().c_str(), line.error.empty() ? stdout : stderr);
    return line.error.empty() ? 0 : 2;
  }
  const StationOptions& options = *line.options;

  std::vector<station_sim::DrivePort> ports;
  if (options.backend == StationBackend::kSim) {
    platform::SetClockSpeed(options.speed);
    platform::sim::UseSimUsbHost();
    platform::UseSimBackend();
    ports = station_sim::BuildHubTree(platform::sim::SimUsbHost());
  } else {
    platform::linux_backend::UseLinuxStation();
    // The AutoMP firmware check partitions and formats through argv programs (root only).
    platform::linux_backend::LinuxFormatSetup format;
    format.ties = platform::linux_backend::CurrentDiskTies();
    static platform::linux_backend::LinuxFormatRunner runner(format);
    platform::SetFormatRunner(&runner);
  }

  QApplication app(argc, argv);
  qxui::LibraryMessageRoute message_route;
  std::unique_ptr<TMainForm> window;
  try {
    window = std::make_unique<TMainForm>(options.tool_folder);
  } catch (const std::exception& error) {
    qxui::MessageBox(nullptr, error.what(), "Error", qxui::Icon::Error);
    return 1;
  }
  if (window->StartupLoadFailed()) return 1;

  // The simulated drives arrive once the settings are loaded: their flash is the configured one.
  std::vector<station_sim::StationDrive> drives;
  std::unique_ptr<station_sim::PowerBoardRig> board;
  if (options.backend == StationBackend::kSim && options.power_board) {
    // The drives wait unpowered in the board's ports; the AutoMP station powers them.
    station_sim::PowerBoardOptions board_options;
    board_options.operator_delay_s = options.operator_delay_s;
    // The drives are disks of the simulated volume system, which the firmware check formats.
    board_options.volumes = &platform::sim::SimVolumeHost();
    static station_sim::SimFormatRunner runner(platform::sim::SimVolumeHost());
    platform::SetFormatRunner(&runner);
    board = std::make_unique<station_sim::PowerBoardRig>(platform::sim::SimUsbHost(), ports, options, board_options);
    for (int p = 0; p < options.drives; ++p) board->InsertSsd(p);
  } else if (options.backend == StationBackend::kSim) {
    drives = station_sim::PlugStationDrives(platform::sim::SimUsbHost(), ports, options);
  }
  window->show();
  if (board && window->PrepareAutoMP && window->ShowAutoMP) {
    window->PrepareAutoMP();
    window->ShowAutoMP();
  }
  const int result = app.exec();
  window.reset();
  board.reset();
  return result;
}
