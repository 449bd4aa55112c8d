// The production run engine itself (START's run: one worker per drive, the wait, yield and run
// log) on one and on sixteen simulated drives, at a fixed clock speed at which one drive takes
// several seconds, so that the sixteen-to-one wall-time ratio shows how well the drives overlap.
// A second benchmark stalls all sixteen drives for 10 s of system time at speed 1 and reports
// the CPU the waiting costs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "station/core/error_codes.h"
#include "station/core/run/run_engine.h"
#include "station/core/run/run_files.h"
#include "station/core/run/run_state.h"
#include "tests/support/mp_run.h"
#include "tests/support/sim_ports.h"

namespace {

constexpr double kClockSpeed = 3.5;  // one drive's run takes more than 5 s of wall time
constexpr int kFirstPort = 40;

// Wall time of the one-drive run (measured first), for the sixteen-drive run's ratio.
double g_one_drive_seconds = 0;

class BenchHost : public RunHost {
 public:
  std::vector<CheckItem> TestItems() override {
    std::vector<CheckItem> items;
    for (int code : {1, 3, 4, 5, 7, 8, 10, 11}) {
      items.push_back({ErrorCodeTable[code].sStepName, AP_INIState.TestItemFlags[code] != 0});
    }
    return items;
  }
};

struct Station {
  std::unique_ptr<SimPorts> ports = std::make_unique<SimPorts>();
  std::vector<mp_run::StationDrive> drives;
  std::vector<mp_run::PortBuffers> buffers;
  std::vector<std::vector<BYTE>> details;

  explicit Station(int count) : drives(count), buffers(count), details(count) {
    ResetRunState();
    for (int i = 0; i < count; ++i) {
      const int port = kFirstPort + i;
      drives[i] = mp_run::MakeStationDrive();
      ports->Attach(port, simdrive::Attachment::JMicron);
      platform::SimBackend().Add(PortDevInfo[port].sDevicePath, drives[i].drive);
      buffers[i].Give(port);
      details[i].assign(2 * kStepCodeCount * kErrorDetailBytes, 0);
      for (int c = 0; c < kStepCodeCount; ++c) {
        ErrorDetailBuf[port][c] = details[i].data() + c * kErrorDetailBytes;
        ErrorDetailBuf2[port][c] = details[i].data() + (kStepCodeCount + c) * kErrorDetailBytes;
      }
      PortDevInfo[port].dwDeviceReady = 1;
      g_DeviceToPortMap[i] = static_cast<WORD>(port);
    }
    g_nPortConnectedNum = count;
  }
  ~Station() {
    JoinAllWorkers();
    for (std::size_t i = 0; i < drives.size(); ++i) {
      const int port = kFirstPort + static_cast<int>(i);
      mp_run::PortBuffers::Take(port);
      for (int c = 0; c < kStepCodeCount; ++c) ErrorDetailBuf[port][c] = ErrorDetailBuf2[port][c] = nullptr;
    }
    ResetRunState();
  }
};

bool Prepare(benchmark::State& state, double speed, std::string& log_dir) {
  platform::SetClockSpeed(speed);
  if (!mp_run::LoadDemoStation()) {
    state.SkipWithError("demo tool folder not usable");
    return false;
  }
  AP_INIState.TimeOut = 10u * 3600 * 1000;
  log_dir = (std::filesystem::temp_directory_path() / "qx_bench_run_engine/").string();
  std::filesystem::create_directories(log_dir);
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  InitRunLogName(log_dir, today);
  return true;
}

void BM_RunEngine(benchmark::State& state) {
  const int drives = static_cast<int>(state.range(0));
  const double previous_speed = platform::ClockSpeed();
  std::string log_dir;
  if (!Prepare(state, kClockSpeed, log_dir)) return;
  BenchHost host;
  int passed = 0;
  int runs = 0;
  double wall_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Station station(drives);
    state.ResumeTiming();
    const auto wall_start = std::chrono::steady_clock::now();
    MultiExecuteDevice(host);
    wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    state.PauseTiming();
    for (int i = 0; i < drives; ++i) passed += PortDevInfo[kFirstPort + i].iStatus == 1;
    runs += drives;
    state.ResumeTiming();
  }
  if (passed != runs) state.SkipWithError("a drive failed the run");
  const double per_run = wall_seconds / static_cast<double>(state.iterations());
  if (drives == 1) g_one_drive_seconds = per_run;
  if (drives > 1 && g_one_drive_seconds > 0) state.counters["ratio_to_one_drive"] = per_run / g_one_drive_seconds;
  state.counters["wall_s"] = per_run;
  state.counters["clock_speed"] = kClockSpeed;
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
  std::filesystem::remove_all(log_dir);
  platform::SetClockSpeed(previous_speed);
}

// All sixteen drives hang on their first command for 10 s of system time at speed 1: the run's
// wait and the hung workers should cost next to no CPU.
void BM_RunEngineStalled(benchmark::State& state) {
  const double previous_speed = platform::ClockSpeed();
  std::string log_dir;
  if (!Prepare(state, 1.0, log_dir)) return;
  BenchHost host;
  double cpu_seconds = 0;
  double wall_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Station station(16);
    for (auto& d : station.drives) d.faults->StallFrom(1, platform::NowMs() + 10'000);
    state.ResumeTiming();
    // Measured while every drive hangs: from 1 s after the start to 1 s before the release.
    std::jthread sampler([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const std::clock_t cpu_start = std::clock();
      const auto wall_start = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(8));
      cpu_seconds += static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
      wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    });
    MultiExecuteDevice(host);
    sampler.join();
  }
  state.counters["cpu_percent_of_a_core"] = wall_seconds == 0 ? 0 : 100.0 * cpu_seconds / wall_seconds;
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
  std::filesystem::remove_all(log_dir);
  platform::SetClockSpeed(previous_speed);
}

}  // namespace

BENCHMARK(BM_RunEngine)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunEngineStalled)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
