// A drive on the steps fixture's port whose sorting firmware left results in its result blocks:
// two channels, two banks, two planes, 16 KiB pages, every die fitted. The station records,
// fault layer and temporary tool folder come from the steps fixture.
#pragma once

#include <ctime>
#include <vector>

#include "simdrive/firmware/drive_history.h"
#include "station/core/sorting/results/sort_result.h"
#include "tests/steps/steps_fixture.h"

namespace sort_test {

using steps_test::kPage;
using steps_test::kPort;

// The pattern page as the download writes it: "SORT", the settings, the serial at 19, and the
// version block at 3072.
inline std::vector<std::uint8_t> PatternPage(const std::string& serial) {
  std::vector<std::uint8_t> p(4096, 0);
  std::memcpy(p.data(), "SORT", 4);
  const auto put16 = [&](std::size_t at, unsigned v) {
    p[at] = static_cast<std::uint8_t>(v);
    p[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  put16(8, 40);     // bad blocks per plane
  put16(10, 80);    // bad blocks per die
  p[13] = 1;        // scan factory bad (setting offset 9)
  p[14] = 70;       // LDPC threshold
  std::memcpy(p.data() + 19, serial.data(), std::min<std::size_t>(serial.size(), 48));
  put16(67, 12);    // read-fail blocks
  p[69] = 1;        // erase all
  p[70] = 1;        // set NAND test loop
  put16(73, 70005); // total loops, low half (offset 69 of the block)
  p[75] = 70005 >> 16;
  put16(91, 13);    // program-fail blocks
  put16(93, 14);    // erase-fail blocks
  put16(114, 5);    // SLC test loops (offset 110)
  p[142] = 60;      // SLC LDPC threshold
  std::memcpy(p.data() + 3072, "AUTOGETNANDINFO", 15);
  std::memcpy(p.data() + 3072 + 48, "MPT1.23.45", 10);
  std::memcpy(p.data() + 3072 + 64, "GDP9.87", 7);
  std::memcpy(p.data() + 3072 + 80, "2026-12-12 08:00", 16);
  std::memcpy(p.data() + 3072 + 96, "RDT4.56", 7);
  return p;
}

inline std::tm FixedTime() {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 2;  // March
  t.tm_mday = 4;
  t.tm_hour = 5;
  t.tm_min = 6;
  t.tm_sec = 7;
  return t;
}

class SortTest : public steps_test::StepsTest {
 protected:
  void SetUp() override {
    StepsTest::SetUp();
    AP_OtSet.sToolPath = folder_.path().string() + "/";
    ResetSortResultStore();
    SetSortClock(FixedTime);
    info_.pattern = PatternPage("SN-ABC/01");
    info_.run_seconds = 3 * 3600 + 25 * 60 + 9;
    info_.thermal = 55;
    info_.thermal_sensor = 61;
  }
  void TearDown() override {
    SetSortClock(nullptr);
    ResetSortResultStore();
    StepsTest::TearDown();
  }
  // One result per fitted die (channel, bank), blocks 20 + 2 x channel + bank.
  std::vector<simdrive::SortingResult> AllDies() {
    std::vector<simdrive::SortingResult> dies;
    for (std::uint8_t c = 0; c < 2; ++c) {
      for (std::uint8_t b = 0; b < 2; ++b) dies.emplace_back(c, b, static_cast<std::uint16_t>(20 + 2 * c + b));
    }
    return dies;
  }
  void Write(const std::vector<simdrive::SortingResult>& dies) { simdrive::WriteSortingRun(*firmware_, dies, info_, 4); }

  simdrive::SortingRunInfo info_;
};

}  // namespace sort_test
