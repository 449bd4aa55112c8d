// Host cost of one command round trip against the simulated drive, per transport, and sixteen
// drives driven from sixteen threads at once (each thread its own drive: throughput should grow
// with the threads, as nothing on the command path is shared).
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <vector>

#include "qxlib/transport/std_commands.h"
#include "tests/support/sim_ports.h"

namespace {

using simdrive::Attachment;

SimPorts& Ports() {
  static SimPorts* ports = [] {
    auto* p = new SimPorts;
    // Ports 0-15 JMicron and ASMedia alternately, 20 JMicron, 21 ASMedia, 22 direct.
    for (int port = 0; port < 16; ++port) p->Attach(port, port % 2 ? Attachment::ASMedia : Attachment::JMicron)->SetWireLogEnabled(false);
    p->Attach(20, Attachment::JMicron)->SetWireLogEnabled(false);
    p->Attach(21, Attachment::ASMedia)->SetWireLogEnabled(false);
    p->Attach(22, Attachment::Direct)->SetWireLogEnabled(false);
    return p;
  }();
  return *ports;
}

void BM_IdentifyRoundTrip(benchmark::State& state) {
  Ports();
  const auto port = static_cast<BYTE>(state.range(0));
  std::vector<BYTE> buffer(4096);
  for (auto _ : state) {
    if (VC_STD_Identify(port, buffer.data(), 1) != 1) state.SkipWithError("identify failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetLabel(port == 20 ? "JMicron" : port == 21 ? "ASMedia" : "direct");
}
BENCHMARK(BM_IdentifyRoundTrip)->Arg(20)->Arg(21)->Arg(22);

void BM_Read4KRoundTrip(benchmark::State& state) {
  Ports();
  const auto port = static_cast<BYTE>(state.range(0));
  std::vector<BYTE> buffer(4096);
  for (auto _ : state) {
    if (VC_STD_Read(port, buffer.data(), 8, 0, 0) != 1) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
  state.SetLabel(port == 20 ? "JMicron" : "ASMedia");
}
BENCHMARK(BM_Read4KRoundTrip)->Arg(20)->Arg(21);

// Each thread drives its own drive: write then read back 4 KiB.
void BM_SixteenDrivesInParallel(benchmark::State& state) {
  static std::once_flag once;
  std::call_once(once, [] { Ports(); });
  const auto port = static_cast<BYTE>(state.thread_index());
  std::vector<BYTE> out(4096, static_cast<BYTE>(port)), back(4096);
  for (auto _ : state) {
    if (VC_STD_Write(port, out.data(), 8, 64, 0) != 1 || VC_STD_Read(port, back.data(), 8, 64, 0) != 1) {
      state.SkipWithError("command failed");
    }
    benchmark::DoNotOptimize(back.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);
}
BENCHMARK(BM_SixteenDrivesInParallel)->ThreadRange(1, 16)->UseRealTime();

}  // namespace
