// The whole production sequence (diagnostic-firmware load to table check) on one and on sixteen
// simulated drives at once, one thread per drive, on a clock sped up 1000 times. Reports drives
// per second of wall time and CPU seconds per drive.
#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tests/support/mp_run.h"
#include "tests/support/sim_ports.h"

namespace {

// Run on the calls below through platform::SetClockSpeed, which is global to the process, so both
// ways out of the benchmark put the earlier speed back.
constexpr double kClockSpeed = 1000.0;
constexpr int kFirstPort = 20;

void BM_MpSequence(benchmark::State& state) {
  const int drives = static_cast<int>(state.range(0));
  const double previous_speed = platform::ClockSpeed();
  platform::SetClockSpeed(kClockSpeed);
  if (!mp_run::LoadDemoStation()) {
    state.SkipWithError("demo tool folder not usable");
    platform::SetClockSpeed(previous_speed);
    return;
  }
  std::vector<mp_run::PortBuffers> buffers(static_cast<std::size_t>(drives));
  double cpu_seconds = 0;
  int passed = 0;
  int runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto ports = std::make_unique<SimPorts>();
    std::vector<mp_run::StationDrive> station(static_cast<std::size_t>(drives));
    for (int i = 0; i < drives; ++i) {
      station[i] = mp_run::MakeStationDrive();
      ports->Attach(kFirstPort + i, simdrive::Attachment::JMicron);
      platform::SimBackend().Add(PortDevInfo[kFirstPort + i].sDevicePath, station[i].drive);
      buffers[i].Give(kFirstPort + i);
    }
    // Sized before the threads start and never resized, so each worker can write its own element
    // without a lock.
    std::vector<int> codes(static_cast<std::size_t>(drives), -2);
    state.ResumeTiming();

    // std::clock counts the CPU time of the whole process, so the workers' time is in it, along
    // with creating and joining the threads.
    const std::clock_t cpu_start = std::clock();
    std::vector<std::thread> workers;
    for (int i = 0; i < drives; ++i) {
      workers.emplace_back([i, &codes] {
        char serial[24];
        // Numbers start at 1: worker 0 gets ZT2412A000001 and worker 15 gets ZT2412A000016.
        std::snprintf(serial, sizeof serial, "ZT2412A%06d", i + 1);
        codes[i] = mp_run::RunMpSequence(static_cast<BYTE>(kFirstPort + i), serial, "0C1A2B0000000001", "").code;
      });
    }
    // All workers must have ended before the CPU time is read, the codes are counted and the
    // buffers are taken back.
    for (auto& worker : workers) worker.join();
    cpu_seconds += static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;

    state.PauseTiming();
    for (int code : codes) passed += code == mp_run::kPass;
    runs += drives;
    for (int i = 0; i < drives; ++i) mp_run::PortBuffers::Take(kFirstPort + i);
    ports.reset();
    state.ResumeTiming();
  }
  if (passed != runs) state.SkipWithError("a drive failed the sequence");
  // kIsRate divides by the timed span, which leaves out the paused set-up and teardown: 16 drives
  // in 2 s give 8.
  state.counters["drives_per_s"] = benchmark::Counter(static_cast<double>(runs), benchmark::Counter::kIsRate);
  state.counters["cpu_s_per_drive"] = runs == 0 ? 0 : cpu_seconds / runs;
  platform::SetClockSpeed(previous_speed);
}

// Real time is needed because the work runs on other threads, while the benchmark's own thread
// mostly waits in join.
BENCHMARK(BM_MpSequence)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
