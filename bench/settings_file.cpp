// Reading every section of the demo settings file into the records, and running every section
// writer over it, in memory; every key written one rebuild at a time against one pass.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qxlib/base/settings_records.h"
#include "qxlib/config/ini_engine.h"
#include "qxlib/config/safe_file.h"
#include "qxlib/config/settings_file.h"
#include "station/core/settings/station_settings.h"

namespace {

std::string DemoText() {
  const auto path = std::filesystem::path(__FILE__).parent_path() / ".." / "tools" / "demo" / "DORORU.ini";
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void ReadAllSections(benchmark::State& state) {
  qx::SetIniText(IniText::Main, DemoText());
  for (auto _ : state) {
    ReadIniSetting();
    ReadIniTestItems();
    ReadIniDeviceSetting();
    ReadIniFlashSetting();
    ReadIniFwSetting();
    ReadIniRDSetting();
    ReadIniRDT();
  }
}
BENCHMARK(ReadAllSections);

void WriteAllSections(benchmark::State& state) {
  const std::string demo = DemoText();
  qx::SetIniText(IniText::Main, demo);
  ReadIniSetting();
  for (auto _ : state) {
    WriteIniSetting();
    WriteIniTestItems();
    WriteIniDeviceSetting();
    WriteIniFlashSetting();
    WriteIniFwSetting();
    WriteIniRDT();
  }
}
BENCHMARK(WriteAllSections);

// Every key of the table written into the demo text: one rebuild of the text per key, against
// all keys applied in one pass (what WriteMainIni does).
std::vector<qx::IniWrite> EveryKey() {
  std::vector<qx::IniWrite> writes;
  for (const auto& row : qx::SettingsKeyTable())
    if (row.write_rank > 0) writes.push_back({row.section, row.key, "1"});
  return writes;
}

void WriteKeyByKey(benchmark::State& state) {
  const std::string demo = DemoText();
  const auto writes = EveryKey();
  for (auto _ : state) {
    qx::SetIniText(IniText::Main, demo);
    for (const auto& w : writes) IniWriteString(w.section, w.key, w.value);
  }
}
BENCHMARK(WriteKeyByKey);

void WriteInOnePass(benchmark::State& state) {
  const std::string demo = DemoText();
  const auto writes = EveryKey();
  for (auto _ : state) {
    qx::SetIniText(IniText::Main, demo);
    qx::IniWriteStrings(writes);
  }
}
BENCHMARK(WriteInOnePass);

// The whole save of the settings file to disk: the records and the port map, replacing the file
// through a temporary file. "replacements_per_save" counts the files replaced by each save.
void SaveSettingsFile(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / "bench_settings_file";
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "DORORU.ini").string();
  qx::SetIniText(IniText::Main, DemoText());
  ReadIniSetting();
  ReadIniDeviceSetting();
  const unsigned long before = qx::FileReplacementCount();
  for (auto _ : state) station::WriteSettingsFile(path);
  state.counters["replacements_per_save"] =
      static_cast<double>(qx::FileReplacementCount() - before) / static_cast<double>(state.iterations());
  std::filesystem::remove_all(folder);
}
BENCHMARK(SaveSettingsFile);

}  // namespace
