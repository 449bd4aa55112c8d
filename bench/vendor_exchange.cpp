// Host cost of one vendor exchange (command phase and a 32-sector data phase from the drive)
// against the simulated drive, per transport.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "qxlib/transport/vendor_commands.h"
#include "qxlib/transport/vendor_exchange.h"
#include "tests/support/sim_firmware.h"
#include "tests/support/sim_ports.h"

namespace {

// Attaches a simulated drive to port 1 over the given transport, enables vendor mode and writes 32
// sectors to RAM, all untimed. The timed loop then reads them back from the same address into the
// same buffer. A failed setup step skips the run before the loop is entered.
void VendorExchange32Sectors(benchmark::State& state, simdrive::Attachment attachment) {
  constexpr BYTE kPort = 1;
  SimPorts ports;
  auto drive = ports.Attach(kPort, attachment);
  drive->SetWireLogEnabled(false);
  InstallFirmware(*drive);
  if (VC_EnableVendorCmd(kPort) != 1) {
    state.SkipWithError("vendor mode not enabled");
    return;
  }
  std::vector<BYTE> buffer(32 * 512, 0x5A);
  if (VC_LDR_CmdWriteRam(kPort, buffer.data(), 32, 0xCCCCCCCC) != 1) {
    state.SkipWithError("RAM write failed");
    return;
  }
  for (auto _ : state) {
    if (VC_LDR_CmdReadRam(kPort, buffer.data(), 32, 0xCCCCCCCC) != 1) {
      // SkipWithError does not leave the loop by itself, so the break must follow it.
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  // Counts data only: 32 * 512 = 16,384 bytes per iteration, without the command phase.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 32 * 512);
}

BENCHMARK_CAPTURE(VendorExchange32Sectors, JMicron, simdrive::Attachment::JMicron);
BENCHMARK_CAPTURE(VendorExchange32Sectors, ASMedia, simdrive::Attachment::ASMedia);
BENCHMARK_CAPTURE(VendorExchange32Sectors, Direct, simdrive::Attachment::Direct);

}  // namespace
