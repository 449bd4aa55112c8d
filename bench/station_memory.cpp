// Memory of the station over a shift. Corvath's main window (offscreen) on the default simulated
// station: the hub tree with sixteen drives plugged, discovered by the window's own timer, and
// START pressed again and again, as an operator does all day. Reports the process's resident
// memory (VmRSS) as counters: once idle with the sixteen drives discovered, and after runs 1,
// 10, 100 and 200 of a series. Run each benchmark in its own process for figures that do not
// carry over from the one before (see the README).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "platform/clock.h"
#include "simdrive/backend/sim_backend.h"
#include "simdrive/backend/usb_sim.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/usb_records.h"
#include "station/core/command_line.h"
#include "station/core/run/run_state.h"
#include "station/forms/main_window/main_form.h"
#include "station/sim/sim_usb_station.h"
#include "tests/support/mp_run.h"
#include "ui/dialogs.h"

namespace {

constexpr double kClockSpeed = 1000.0;
constexpr int kDrives = 16;

// Resident memory of the process in MiB, from /proc/self/status.
double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// What the program's allocations hold (glibc's count over all arenas): resident memory also
// keeps pages the allocator has been given back but not returned, this does not.
double HeapInUseMiB() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

void EnsureApplication() {
  if (QApplication::instance() != nullptr) return;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static char name[] = "bench_station_memory";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);  // lives until the process ends
}

bool PumpUntil(const std::function<bool()>& done, int limit_ms = 60'000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// The program's simulated start-up (as main() does it) in a private copy of the demo tool folder.
class Station {
 public:
  Station() {
    folder_ = std::filesystem::temp_directory_path() / ("qx_bench_station_memory_" + std::to_string(getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::copy(mp_run::DemoFolder(), folder_, std::filesystem::copy_options::recursive);
    EnsureApplication();
    platform::SetClockSpeed(kClockSpeed);
    platform::sim::UseSimUsbHost();
    platform::UseSimBackend();
    auto dialogs = std::make_unique<qxui::ScriptedDialogs>();
    dialogs_ = dialogs.get();
    qxui::SetProvider(std::move(dialogs));
    ports_ = station_sim::BuildHubTree(platform::sim::SimUsbHost());
    window_ = std::make_unique<TMainForm>(folder_.string() + "/");
    if (window_->StartupLoadFailed()) return;
    StationOptions options;
    options.drives = kDrives;
    drives_ = station_sim::PlugStationDrives(platform::sim::SimUsbHost(), ports_, options);
    window_->show();
    discovered_ = PumpUntil([&] { return g_nPortConnectedNum == kDrives && !window_->ScanTimer()->isActive(); });
  }
  ~Station() {
    window_.reset();
    for (const station_sim::DrivePort& p : ports_) platform::sim::SimUsbHost().Unplug(p.hub, p.port);
    drives_.clear();
    qxui::SetProvider(nullptr);
    ResetRunState();
    platform::SetClockSpeed(1.0);
    std::filesystem::remove_all(folder_);
  }

  bool Ready() const { return discovered_; }
  // Presses START; returns once the run has ended, with the number of drives that passed.
  int Run() {
    dialogs_->Clear();
    window_->findChild<QPushButton*>("ExecuteButton")->click();
    PumpUntil([&] { return !window_->Running(); });
    int passed = 0;
    for (int slot = 0; slot < kDrives; ++slot) passed += PortDevInfo[g_DeviceToPortMap[slot]].iStatus == 1;
    // START is enabled again once the window's post-run work is done.
    PumpUntil([&] { return window_->findChild<QPushButton*>("ExecuteButton")->isEnabled(); }, 10'000);
    return passed;
  }
  // Lets the idle window run its timers for a while of wall time.
  void Idle(int ms) {
    PumpUntil([] { return false; }, ms);
  }

 private:
  std::filesystem::path folder_;
  qxui::ScriptedDialogs* dialogs_ = nullptr;
  std::vector<station_sim::DrivePort> ports_;
  std::unique_ptr<TMainForm> window_;
  std::vector<station_sim::StationDrive> drives_;
  bool discovered_ = false;
};

// The window with sixteen drives discovered and waiting: what the station holds before its
// first run.
void BM_StationIdleRss(benchmark::State& state) {
  for (auto _ : state) {
    Station station;
    if (!station.Ready()) {
      state.SkipWithError("the sixteen drives were not discovered");
      return;
    }
    station.Idle(1000);
    state.counters["idle_rss_mib"] = ResidentMiB();
  }
}

// range(0) sixteen-drive runs in a row; RSS (and the heap in use) after runs 1, 10, 100 and 200,
// those reached.
void BM_StationRunsRss(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Station station;
    if (!station.Ready()) {
      state.SkipWithError("the sixteen drives were not discovered");
      return;
    }
    state.counters["rss_mib_before_runs"] = ResidentMiB();
    int passed = 0;
    for (int run = 1; run <= runs; ++run) {
      passed += station.Run();
      if (run == 1 || run == 10 || run == 100 || run == 200) {
        state.counters["rss_mib_after_run_" + std::to_string(run)] = ResidentMiB();
        state.counters["heap_in_use_mib_after_run_" + std::to_string(run)] = HeapInUseMiB();
      }
    }
    state.counters["rss_mib_after_last_run"] = ResidentMiB();
    if (passed != runs * kDrives) state.SkipWithError("a drive failed a run");
  }
}

}  // namespace

BENCHMARK(BM_StationIdleRss)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StationRunsRss)->Arg(10)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
