// One complete table build on the largest geometry the tables take: 8 channels, 8 CE indexes
// (4 banks x 2 dies), 4 planes and 2,048 block units per die (8,192 blocks, the most the remap
// verification counts). Scan lists of 500 and 4,095 random records, and a worst case where every
// super block is bad in one die. The build's fixed waits (100 ms before remapping) are system
// time and are run sped up here: what is measured is the computation.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "platform/clock.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/tables/table_build.h"
#include "qxlib/base/instance.h"

namespace {

constexpr unsigned kChannels = 8, kBanks = 4, kDies = 2, kPlanes = 4, kDieUnits = 2048;

void SetLargestGeometry() {
  ResetSettingsRecords();
  ResetParameterRecords();
  ResetInstanceTables();
  AP_FlashSet.ucPlanes = kPlanes;
  AP_FlashSet.ucDiePerCE = kDies;
  AP_FlashSet.wDieUnit = kDieUnits;
  AP_FlashSet.wBlocks = kDieUnits * kPlanes * kDies;
  AP_FlashSet.bPageSector = 32;
  AP_FlashSet.ucBankNum = kBanks;
  AP_INIState.MaxPhyChannel = kChannels;
  AP_INIState.MaxPhyBank = kBanks;
  for (int i = 0; i < 8; ++i) AP_INIState.MPFwChannelSet[i] = static_cast<BYTE>(i);
  for (int i = 0; i < 4; ++i) AP_INIState.MPFwBankSet[i] = AP_INIState.FwBankSet[i] = static_cast<BYTE>(i);
  for (unsigned c = 0; c < 8; ++c)
    for (unsigned k = 0; k < 8; ++k) AP_INIState.bOriDieMapMultiLun[c][k] = static_cast<BYTE>(k << 4 | c % 4);
  AP_INIState.DefPercentage = 1000;
  AP_INIState.bDieNumCount = kChannels * kBanks * kDies;
  AP_FeatureSet.Switches[kFeatureRemapEnable] = 1;
  AP_RDT_Param.SortMaxBadBlockPerPlane = 1000;
}

DWORD Record(unsigned channel, unsigned bank, unsigned die, unsigned bu, unsigned good_mask) {
  return DWORD(channel) << 29 | DWORD(die) << 27 | DWORD(bank) << 24 | DWORD(good_mask) << 16 | bu;
}

std::vector<DWORD> RandomList(unsigned count) {
  std::mt19937 rng(count);
  std::vector<DWORD> list;
  for (unsigned i = 0; i < count; ++i) {
    const unsigned good = (rng() % 15) & 0xF;  // at least one bad plane
    list.push_back(Record(rng() % kChannels, rng() % kBanks, rng() % kDies, 2 + rng() % (kDieUnits - 2), good));
  }
  return list;
}

std::vector<DWORD> OneDieAllBad() {
  std::mt19937 rng(1);
  std::vector<DWORD> list;
  for (unsigned bu = 0; bu < kDieUnits; ++bu) list.push_back(Record(0, 0, 0, bu, 0xF & ~(1u << (rng() % kPlanes))));
  return list;
}

void RunBuild(benchmark::State& state, const std::vector<DWORD>& list, bool straightforward = false) {
  SetLargestGeometry();
  qx::SetStraightforwardTables(straightforward);
  const double speed = platform::ClockSpeed();
  platform::SetClockSpeed(1e6);
  std::vector<DWORD> scan(kScanListWords);
  std::vector<BYTE> image(kTableImageBytes), ratio(512), summary(2048);
  bool result = false;
  for (auto _ : state) {
    std::fill(scan.begin(), scan.end(), 0u);
    std::copy(list.begin(), list.end(), scan.begin());
    result = bRM_NewRemap(0, scan.data(), TableBuildOutput{image.data(), ratio.data(), summary.data()});
    benchmark::DoNotOptimize(image.data());
  }
  state.counters["pass"] = result ? 1 : 0;
  platform::SetClockSpeed(speed);
  qx::SetStraightforwardTables(false);
}

void Build500(benchmark::State& state) { RunBuild(state, RandomList(500)); }
void Build4095(benchmark::State& state) { RunBuild(state, RandomList(4095)); }
void BuildOneDieAllBad(benchmark::State& state) { RunBuild(state, OneDieAllBad()); }
// The same build with the straightforward scans and searches, for comparison.
void Build500Straightforward(benchmark::State& state) { RunBuild(state, RandomList(500), true); }

BENCHMARK(Build500)->Unit(benchmark::kMillisecond);
BENCHMARK(Build4095)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildOneDieAllBad)->Unit(benchmark::kMillisecond);
BENCHMARK(Build500Straightforward)->Unit(benchmark::kMillisecond);

}  // namespace
