// Reading every section of the demo settings file into the records, and running every section
// writer over it (about three hundred key rewrites of the whole text), in memory.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "qxlib/config/ini_engine.h"
#include "qxlib/config/settings_file.h"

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

}  // namespace
