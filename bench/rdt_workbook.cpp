// The analysis workbook over a large folder of generated die files: listing the folder, reading
// every file and writing the workbook, as the station does in one run. Reports files per second
// and the process's peak memory during the run (VmHWM, reset before it).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "station/core/sorting/results/die_test_info.h"
#include "station/core/sorting/rdt_analysis.h"

namespace {

namespace fs = std::filesystem;

// Each block of 64 consecutive files shares one serial and covers every channel, bank and lun
// combination once (8 x 4 x 2). File 100, for example, gets channel 4, bank 0, lun 1 and serial
// SN100000001.
fs::path MakeDieFolder(int count) {
  const fs::path folder =
      fs::temp_directory_path() / ("qx_rdt_bench_" + std::to_string(std::random_device{}()) + "_" + std::to_string(count));
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    DieTestInfo info;
    info.channel = static_cast<std::uint8_t>(i % 8);
    info.bank = static_cast<std::uint8_t>(i / 8 % 4);
    info.lun = static_cast<std::uint8_t>(i / 32 % 2);
    info.TotalBadNum = static_cast<std::uint16_t>(i % 900);
    info.Plane0Num = static_cast<std::uint16_t>(i % 200);
    info.Plane3Num = static_cast<std::uint16_t>(i % 300);
    info.TestResult = static_cast<std::uint8_t>(i % 10 == 0 ? 0x14 : 0);
    // Wraps past 65535, so in the 100000-file folder file 65536 holds 0 again.
    info.tProg_SLC = static_cast<std::uint16_t>(i);
    info.SetSerial("SN" + std::to_string(100000000 + i / 64));
    char name[96];
    // The trailing index keeps names unique: files 0 and 8192 agree in every other field.
    std::snprintf(name, sizeof name, "DieTestInfo_CH%d_BK%d(L%d)_1212_140000_Port%02d_DeviceNum%02d_%07d.bin",
                  info.channel, info.bank, info.lun, i / 64 % 128, i / 64 % 16, i);
    const auto bytes = WriteDieTestInfo(info);
    // The temporary stream closes at the end of the statement, so files do not stay open as the
    // folder grows.
    std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return folder;
}

// Peak resident memory of the process in kB (VmHWM); ResetPeakMemory starts a new peak.
long PeakMemoryKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Matches only at the start of the line; stol then skips the blanks and stops before the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
// The peak drops to what is resident now, not to zero, so memory already held still counts.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

void RdtAnalysisWorkbook(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const fs::path folder = MakeDieFolder(count);
  const std::string folder_text = folder.string() + "/";
  // A fixed time, with months counted from 0 (11 is December), makes the workbook's name
  // predictable: 1212_140000 is the prefix looked up for its size below.
  const auto clock = [] {
    std::tm t{};
    t.tm_mon = 11;
    t.tm_mday = 12;
    t.tm_hour = 14;
    return t;
  };
  // Comes after the folder is generated, so a peak reached while making the files is not reported.
  ResetPeakMemory();
  for (auto _ : state) {
    const AnalysisListing listing = ListAnalysisFiles(folder_text);
    const AnalysisWorkbook book = BuildRdtAnalysisWorkbook(folder_text, listing.paths, clock);
    if (!book.error.empty() || book.rows.rows != count) state.SkipWithError(("workbook failed: " + book.error).c_str());
  }
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * count),
                                                     benchmark::Counter::kIsRate);
  state.counters["peak_MB"] = static_cast<double>(PeakMemoryKb()) / 1024.0;
  state.counters["xlsx_MB"] = static_cast<double>(fs::file_size(folder / "1212_140000_RDTAnalysis.xlsx")) / 1e6;
  std::error_code ec;
  // With an error code, a failed removal does not throw and leaves the measured result standing.
  fs::remove_all(folder, ec);
}
BENCHMARK(RdtAnalysisWorkbook)->Arg(10000)->Arg(100000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
