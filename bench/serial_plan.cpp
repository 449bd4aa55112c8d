// Planning a run's serial numbers against a year's record of serial numbers given (100 runs a day
// of eight drives, each run a line of its own as earlier records kept them), with the counter of
// the settings behind all of it: the plan goes on past what was given. Runs that followed one
// another without a gap, and runs with a gap between each two (every one a jump of the plan).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "qxlib/base/settings_records.h"
#include "station/core/error_codes.h"
#include "station/core/run/serial_plan.h"

namespace {

constexpr int kRuns = 36'500;
constexpr int kDrives = 8;

std::string Digits(long long value, int width) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*lld", width, value);
  return text;
}

std::string Hex10(long long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%010llX", value);
  return text;
}

station::SerialRecord YearOfRuns(int gap) {
  station::SerialRecord record;
  long long next = 1;
  for (int run = 0; run < kRuns; ++run) {
    const long long last = next + kDrives - 1;
    const std::string where = "in the run " + std::to_string(run);
    record.serials.push_back({"#########", 10, Digits(next, 9), Digits(last, 9), where});
    record.euis.push_back({"0C1A2B##########", 16, Hex10(next), Hex10(last), where});
    next = last + 1 + gap;
  }
  return record;
}

INIStateRecord CountingSettings() {
  INIStateRecord s;
  s.TestItemFlags[kCodeDownload] = 1;
  s.SNInputMode = 1;
  s.SerialNumString.assign("#########");
  s.SNLength = 9;
  s.SerialNum.assign("000000001");
  s.EnZezavaSNtoEUI64 = 1;
  s.OUI.assign("0C1A2B");
  return s;
}

void PlanBehindAYearOfRuns(benchmark::State& state) {
  const station::SerialRecord given = YearOfRuns(static_cast<int>(state.range(0)));
  const INIStateRecord s = CountingSettings();
  for (auto _ : state) {
    const station::SerialPlan plan = station::PlanSerialNumbers(s, 16, {}, given, "in this run");
    if (!plan.refusal.empty() || plan.first_counter.empty()) state.SkipWithError("the plan did not go on past the record");
    benchmark::DoNotOptimize(plan);
  }
}
// 0: runs one after another; 1: a number left out between each two runs.
BENCHMARK(PlanBehindAYearOfRuns)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
