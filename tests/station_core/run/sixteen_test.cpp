// Sixteen drives in one run: every slot ends as its drive dictates, serial numbers and EUI-64s are
// burned in slot order, the yield and the run log count every drive, and a hung drive hears
// nothing more once its time is up.
#include <algorithm>
#include <cstdio>

#include "qxlib/proc/steps_checks.h"
#include "tests/station_core/engine_fixture.h"

namespace engine_test {
namespace {

using simdrive::Opcode;
using Block = simdrive::CommandBlock;
using Span = std::span<std::uint8_t>;

// Far beyond what a drive needs on a loaded machine; once the other drives have ended, the
// clock is sped up further so that the hung drive's time runs out at once.
constexpr DWORD kTimeOutMs = 10u * 3600 * 1000;

constexpr int kBusSlot = 4, kFlashSlot = 7, kPreformatSlot = 10, kTablesSlot = 12, kGpioSlot = 14, kStallSlot = 15;

std::string RamText(Drive& d, std::uint32_t at, std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  d.sim.drive->WithController([&](simdrive::NvmeController&) {
    d.sim.firmware->Ram().Read(at, out);
    return 0;
  });
  return std::string(out.begin(), out.end());
}

TEST_F(EngineTest, SixteenDrivesEachEndAsTheirDriveDictates) {
  AP_INIState.TimeOut = kTimeOutMs;
  AP_INIState.SNInputMode = 1;
  AP_INIState.SerialNumString.assign("#########");
  AP_INIState.SerialNum.assign("240000001");
  AP_INIState.SNLength = 20;
  AP_INIState.EnZezavaSNtoEUI64 = 1;
  AP_INIState.TotalTestCount = 0;
  for (int s = 0; s < kSlotCount; ++s) Attach(s, 40 + s);
  host_.items = MpCheckList();

  Drive* slot[kSlotCount];
  for (auto& d : drives_) slot[d.slot] = &d;
  slot[kBusSlot]->sim.faults->RewriteReply(Opcode(0x86, {{4, 0xCC}, {5, 0xCC}}),
                                           [](const Block&, Span data) { data[9000] ^= 4; });
  slot[kFlashSlot]->sim.faults->RewriteReply(Opcode(0x21, {{3, 3}}), [](const Block&, Span data) { data[0] = 0; });
  slot[kPreformatSlot]->sim.faults->FailCommand(Opcode(0x02));
  slot[kTablesSlot]->sim.faults->FailCommand(Opcode(0x04, {{7, 0}, {8, 10}}));
  station_sim::SetGpioCode(*slot[kGpioSlot]->sim.firmware, 101);
  // The hung drive's defect scan never ends: its worker polls it until the watchdog ends it.
  auto& stalled = *slot[kStallSlot]->sim.faults;
  stalled.NeverFinish(Opcode(0x02));
  int commands_when_stalled = -1;
  beside = std::jthread([&] {
    while (stalled.Matches(Opcode(0x02)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int s = 0; s < kSlotCount; ++s) {
      while (s != kStallSlot && g_SlotRun[s].exit_code == kThreadStillActive) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    platform::SetClockSpeed(1e6);
    host_.Wake();
    while (g_SlotRun[kStallSlot].exit_code == kThreadStillActive) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    commands_when_stalled = stalled.Commands();
  });

  ASSERT_EQ(MultiExecuteDevice(host_), 1);
  beside.join();

  const std::map<int, int> failed = {{kBusSlot, 3},        {kFlashSlot, 4}, {kPreformatSlot, 7},
                                     {kTablesSlot, 11},    {kGpioSlot, 95}, {kStallSlot, kCodeTimeout}};
  for (int s = 0; s < kSlotCount; ++s) {
    const PortDevInfoRecord& rec = PortDevInfo[40 + s];
    char serial[16];
    std::snprintf(serial, sizeof serial, "%d", 240000001 + s);
    EXPECT_STREQ(rec.sBurnedSerialNum, serial) << "slot " << s;
    const auto f = failed.find(s);
    if (f == failed.end()) {
      EXPECT_EQ(g_DeviceStatusText[s].Get(), "Pass") << "slot " << s;
      EXPECT_EQ(rec.iStatus, 1);
      // Read back from the parameter page the drive booted with.
      EXPECT_EQ(RamText(*slot[s], 104, 9), serial);
      char eui[8];
      const unsigned long long value = 240000001ull + s;
      const std::uint8_t expected[8] = {0x0C, 0x1A, 0x2B, static_cast<std::uint8_t>(value >> 32),
                                        static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                        static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
      std::memcpy(eui, expected, 8);
      EXPECT_EQ(RamText(*slot[s], 228, 8), std::string(eui, 8)) << "slot " << s;
    } else {
      EXPECT_EQ(g_DeviceStatusText[s].Get(), ErrorDisplayText(f->second)) << "slot " << s;
      EXPECT_EQ(rec.dwErrorCode, f->second) << "slot " << s;
      EXPECT_EQ(rec.iStatus, -1);
    }
  }
  EXPECT_EQ(g_SlotRun[kStallSlot].exit_code, kWorkerTerminated);
  // At most the poll that was already on its way when the mark came.
  EXPECT_LE(stalled.Commands(), commands_when_stalled + 1) << "nothing reaches the hung drive after its mark";
  EXPECT_EQ(AP_INIState.NumberOfPass, 10u);
  // The drive its time-out ended was tested and failed: the yield counts all sixteen.
  EXPECT_EQ(AP_INIState.TotalTestCount, 16u);
  EXPECT_STREQ(AP_INIState.SerialNum.c_str(), "240000017");

  std::string golden = "   No.\t  Port\t\t  StartTime\t\t    EndTime\t SerialNumber\t"
                       "Module\tBus\tFlash\tDram\tPF\tDL\tR/W\tTable\tResult\t\r\n";
  const std::map<int, const char*> words = {
      {kBusSlot, "Pass\tFail\tFail\t----\t----\t----\t----\t----\tA00"},
      {kFlashSlot, "Pass\tPass\tFail\t----\t----\t----\t----\t----\tB00"},
      {kPreformatSlot, "Pass\tPass\tPass\t----\tFail\tFail\tFail\tFail\tC00"},
      {kTablesSlot, "Pass\tPass\tPass\t----\tPass\tPass\tPass\tFail\tJ00"},
      {kGpioSlot, "Pass\t----\t----\t----\t----\t----\t----\t----\tP34"},
      {kStallSlot, "Pass\tPass\tPass\t----\t----\t----\t----\t----\tT00"},  // hung inside the preformat
  };
  for (int s = 0; s < kSlotCount; ++s) {
    char head[96];
    std::snprintf(head, sizeof head, "%06d\t2026/12/12 09:30:05\t2026/12/12 09:30:05\t%d\t", 40 + s, 240000001 + s);
    const auto w = words.find(s);
    golden += head;
    golden += w == words.end() ? "Pass\tPass\tPass\t----\tPass\tPass\tPass\tPass\tPass" : w->second;
    golden += "\t\r\n";
  }
  // Each row is written when its drive ends, numbered on from the rows before it: the file holds
  // them in the order the drives ended, numbered 1 to 16 in that order.
  std::string log = ReadLog();
  const std::size_t header_end = log.find("\r\n") + 2;
  std::vector<std::string> rows;
  int number = 0;
  for (std::size_t at = header_end; at < log.size();) {
    const std::size_t end = log.find("\r\n", at);
    char expected[16];
    std::snprintf(expected, sizeof expected, "%06d\t", ++number);
    EXPECT_EQ(log.substr(at, 7), expected);
    rows.push_back(log.substr(at + 7, end + 2 - at - 7));
    at = end + 2;
  }
  std::sort(rows.begin(), rows.end());
  std::string sorted = log.substr(0, header_end);
  for (const std::string& row : rows) sorted += row;
  EXPECT_EQ(sorted, golden);
}

}  // namespace
}  // namespace engine_test
