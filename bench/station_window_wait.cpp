// The station's main window, offscreen, while a run of sixteen simulated drives waits: every
// drive stops answering once its preformat begins, so the panels show a step and a progress
// that stand still while the window waits for the workers. Reports the CPU of the whole process
// (user and system time over wall time, in % of one core) over a few seconds of that wait;
// Stop then ends the run.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <QApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/device.h"
#include "platform/named_lock.h"
#include "simdrive/backend/sim_backend.h"
#include "simdrive/backend/usb_sim.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/usb_records.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/config/profile_ini.h"
#include "station/core/run/discovery.h"
#include "station/core/run/run_state.h"
#include "station/core/settings/station_settings.h"
#include "station/forms/main_window/main_form.h"
#include "station/sim/sim_usb_station.h"
#include "station/sim/station_sim.h"
#include "tests/support/station_tool_folder.h"
#include "ui/dialogs.h"

namespace {

const simdrive::BlockMatch kLongStep = simdrive::Opcode(0x02);  // the preformat's first command

constexpr int kDrives = 16;
constexpr auto kSettle = std::chrono::milliseconds(500);  // after the last drive hung, before measuring
constexpr auto kMeasure = std::chrono::seconds(4);  // measured span of the wait

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

QApplication& App() {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static char name[] = "bench";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A simulated station of sixteen drives behind the window, torn down in reverse.
struct Station {
  StationToolFolder tool;
  platform::sim::SimUsb usb;
  std::vector<station_sim::DrivePort> ports;
  std::vector<station_sim::StationDrive> drives;
  platform::DeviceBackend* previous_backend = nullptr;
  std::unique_ptr<TMainForm> window;

  Station() {
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetFlashList();
    ResetInstanceTables();
    ResetUsbRecords();
    ResetRunState();
    ResetDiscoveryState();
    station::ResetStationSettings();
    previous_backend = platform::CurrentDeviceBackend();
    platform::UseSimBackend();
    platform::SetUsbTopology(&usb);
    platform::SetStorageEnumeration(&usb);
    platform::SetDeviceEvents(&usb);
    platform::SetNamedLockFolder(tool.Folder());
    ports = station_sim::BuildHubTree(usb);
    qxui::SetProvider(std::make_unique<qxui::ScriptedDialogs>());
    qx::ProfileIni ini(tool.Path("DORORU.ini"));
    ini.WriteString("Setting", "TimeOut", "600");  // no watchdog fires while the drives hang
  }
  ~Station() {
    window.reset();
    drives.clear();
    for (const auto& port : ports) usb.Unplug(port.hub, port.port);
    qxui::SetProvider(nullptr);
    platform::SetDeviceEvents(nullptr);
    platform::SetUsbTopology(nullptr);
    platform::SetStorageEnumeration(nullptr);
    platform::SetDeviceBackend(previous_backend);
    platform::SetNamedLockFolder("");
    ResetRunState();
    ResetDiscoveryState();
  }

  bool OpenAndDiscover() {
    window = std::make_unique<TMainForm>(tool.Folder());
    window->show();
    station_sim::UseWholeDieMap();
    StationOptions options;
    options.drives = kDrives;
    for (int slot = 1; slot <= kDrives; ++slot) options.faults.push_back({slot, SimFaultKind::kStall});
    for (int i = 0; i < kDrives; ++i) {
      drives.push_back(station_sim::MakeSlotDrive(i, options));
      usb.Plug(ports[i].hub, ports[i].port, station_sim::StationUsbDevice(i, drives.back().drive));
    }
    return PumpUntil([&] { return g_nPortConnectedNum == kDrives && !window->ScanTimer()->isActive(); },
                     std::chrono::seconds(60));
  }
};

void BM_StationWindowWaiting(benchmark::State& state) {
  App();
  const double previous_speed = platform::ClockSpeed();
  // System time runs at real speed: the hung command's time-out (seconds of system time) must
  // outlast the measured span.
  platform::SetClockSpeed(1.0);
  double cpu_seconds = 0;
  double wall_seconds = 0;
  for (auto _ : state) {
    Station station;
    if (!station.OpenAndDiscover()) {
      state.SkipWithError("the sixteen drives were not discovered");
      break;
    }
    auto* start = station.window->findChild<QPushButton*>("ExecuteButton");
    auto* stop = station.window->findChild<QPushButton*>("StopSpeedButton");
    if (start == nullptr || stop == nullptr || !start->isEnabled()) {
      state.SkipWithError("START is not available");
      break;
    }
    double cpu_start = 0;
    std::chrono::steady_clock::time_point wall_start;
    bool measuring = false;
    // START runs the whole run inside its own event loop; the probe waits there until every
    // drive hangs, then measures.
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
      if (!measuring) {
        for (const auto& drive : station.drives) {
          if (drive.faults->Matches(kLongStep) == 0) return;
        }
        measuring = true;
        probe.stop();
        QTimer::singleShot(kSettle, &probe, [&] {
          cpu_start = CpuSeconds();
          wall_start = std::chrono::steady_clock::now();
        });
        QTimer::singleShot(kSettle + kMeasure, &probe, [&] {
          cpu_seconds += CpuSeconds() - cpu_start;
          wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
          stop->click();
        });
      }
    });
    probe.start(100);
    start->click();
    probe.stop();
    if (station.window->Running() || !measuring) state.SkipWithError("the run did not reach its long step");
  }
  state.counters["cpu_percent_of_a_core"] = wall_seconds == 0 ? 0 : 100.0 * cpu_seconds / wall_seconds;
  state.counters["measured_s"] = wall_seconds;
  platform::SetClockSpeed(previous_speed);
}

}  // namespace

BENCHMARK(BM_StationWindowWaiting)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
