// One drive through the real worker for every way a drive can end: its code, status text, colour,
// step states, detail and exit code.
#include <functional>
#include <map>
#include <set>
#include <string>

#include "qxlib/proc/diag_programs.h"
#include "qxlib/proc/gdp_load.h"
#include "qxlib/proc/loader_layout.h"
#include "qxlib/proc/steps_checks.h"
#include "qxlib/proc/steps_results.h"
#include "simdrive/firmware/drive_history.h"
#include "station/core/sorting/results/sort_result.h"
#include "station/core/tools/tool_windows.h"
#include "tests/station_core/engine_fixture.h"

namespace engine_test {
namespace {

using simdrive::Opcode;
using Span = std::span<std::uint8_t>;
using Block = simdrive::CommandBlock;

constexpr int kSlot = 2;
constexpr int kPort = 7;

struct Scenario {
  const char* name;
  std::function<void(EngineTest&, Drive&)> arrange;  // after the drive is attached
  int code;                                          // dwFailCode; 0 with pass = the drive passed
  bool pass;
  std::map<int, int> states;                        // step code -> state
  std::function<void(const Drive&)> detail;          // checks of the detail buffers and step detail
  int exit_code = kWorkerEnded;
  std::function<void(simdrive::DriveConfig&)> configure = nullptr;
  int log_code = -1;  // dwFailCode after the run log, when a step was interrupted
  std::vector<int> items = {1, 3, 4, 5, 7, 8, 10, 11};
};

// A drive sorted on the line: one result block per channel (bank 0), the last die's flags given.
void Sort(Drive& d, BYTE flags_of_last_die, int channels = -1) {
  std::vector<simdrive::SortingResult> results;
  const int count = channels < 0 ? AP_INIState.MPChannel : channels;
  for (int channel = 0; channel < count; ++channel) {
    simdrive::SortingResult die;
    die.channel = static_cast<std::uint8_t>(channel);
    die.block = static_cast<std::uint16_t>(40 + channel);
    die.bad_units = {{7, 0x1}};
    die.flags = channel + 1 == AP_INIState.MPChannel ? flags_of_last_die : 0;
    results.push_back(die);
  }
  simdrive::WriteSortingRun(*d.sim.firmware, results);
  AP_INIState.EnEraseSearch = 0;
  AP_INIState.EnInheritRDT = 1;
}

// The SORT tool type: erase, download, pattern check and sorting line as the settings give.
void SortTool(int erase, int check_rdt, int line) {
  AP_INIState.ToolMode = 1;
  AP_INIState.TestItemFlags[6] = erase;
  AP_INIState.TestItemFlags[13] = check_rdt;
  AP_INIState.TestItemFlags[12] = line;
  AP_INIState.EraseAllType = 0;
}

// Bad block units (every plane bad) on channel 0, bank 0.
void BadBlocks(Drive& d, int count) {
  const int planes = AP_FlashSet.ucPlanes;
  for (int i = 0; i < count; ++i) {
    for (int p = 0; p < planes; ++p) {
      d.sim.firmware->Flash().MarkBad({0, 0, static_cast<std::uint16_t>((50 + i) * planes + p)});
    }
  }
}

// The drive already carries the sorting firmware in its boot page (no download in this run).
void SortingFirmwareOnDrive(Drive& d) {
  AP_INIState.TestItemFlags[8] = 0;
  const auto& g = d.sim.firmware->Flash().Geometry();
  std::vector<std::uint8_t> page(g.page_size, 0x5A);
  std::memcpy(page.data() + 448, "QXRDT", 5);
  d.sim.firmware->Flash().Program({0, 0, 0}, d.sim.firmware->BootCodePage(), page);
}

const std::vector<int> kSortItems = {1, 3, 4, 5, 6, 8, 13, 12};

// Every read of the page that should carry the sorting mark reads something else.
void NoSortMark(Drive& d) {
  const WORD page = AP_FlashSet.wPageNoTable[simdrive::kResultMarkPage];
  d.sim.faults->RewriteReply(
      Opcode(0x89, {{5, 0}, {6, 40}, {7, static_cast<std::uint8_t>(page >> 8)}, {8, static_cast<std::uint8_t>(page)}}),
      [](const Block&, Span data) { data[0] = 'X'; });
}

BYTE Detail(const Drive& d, int code, int at) { return d.details[code][at]; }

const Scenario kScenarios[] = {
    {"Passes", nullptr, 0, true, {{1, 1}, {3, 1}, {4, 1}, {5, 0}, {7, 1}, {8, 1}, {10, 1}, {11, 1}}, nullptr},
    // A drive that cannot be prepared fails in the step it was to take next, with its code.
    {"VendorModeRefused",
     [](EngineTest&, Drive& d) { platform::SimBackend().Remove(PortDevInfo[d.port].sDevicePath); }, 1, false,
     {{1, -1}, {3, 0}, {8, 0}}, nullptr},
    {"DiagnosticFirmwareLoadFails", [](EngineTest&, Drive& d) { d.sim.faults->FailCommand(Opcode(0x82)); }, 1, false,
     {{1, -1}}, nullptr},
    {"DiagnosticFirmwareInitFails", [](EngineTest&, Drive& d) { d.sim.faults->FailCommand(Opcode(0x11)); }, 1, false,
     {{1, -1}}, nullptr},
    {"LegacySwitchFails", [](EngineTest&, Drive& d) { d.sim.faults->FailCommand(Opcode(0x49)); }, 3, false,
     {{1, 1}, {3, -1}, {4, 0}}, nullptr},
    {"SmartDataNotInSystemFirmware", [](EngineTest&, Drive&) { AP_INIState.EnKeepSmartInfo = 1; }, kCodeSmartInfo, false,
     {{1, 0}}, nullptr},
    {"FlashModule", [](EngineTest&, Drive& d) { d.sim.faults->FailCommand(Opcode(0x88, {{3, 1}})); }, 1, false,
     {{1, -1}, {3, 0}},
     [](const Drive& d) {
       EXPECT_EQ(Detail(d, 1, 0), 2);
       EXPECT_EQ(Detail(d, 1, 1), kFlashCheckId);
     }},
    {"BusInterface",
     [](EngineTest&, Drive& d) {
       d.sim.faults->RewriteReply(Opcode(0x86, {{4, 0xCC}, {5, 0xCC}}), [](const Block&, Span data) { data[9000] ^= 4; });
     },
     3, false, {{1, 1}, {3, -1}, {4, -1}, {7, 0}, {8, 0}}, nullptr},
    {"BusInterfaceAndCalibration",
     [](EngineTest&, Drive& d) {
       d.sim.faults->RewriteReply(Opcode(0x86, {{4, 0xCC}, {5, 0xCC}}), [](const Block&, Span data) { data[9000] ^= 4; });
       d.sim.faults->FailCommand(Opcode(0x55));
     },
     kCodeCalibration, false, {{3, -1}, {4, -1}}, nullptr},
    {"FlashInterface",
     [](EngineTest&, Drive& d) {
       d.sim.faults->RewriteReply(Opcode(0x21, {{3, 3}}), [](const Block&, Span data) { data[0] = 0; });
     },
     4, false, {{3, 1}, {4, -1}, {7, 0}},
     [](const Drive& d) {
       EXPECT_EQ(PortDevInfo[d.port].ucStepDetail, kFlashTestDataPath);
       EXPECT_EQ(PortDevInfo[d.port].dwStepDetail, kFlashTestDataPath);
     }},
    {"DramTest",
     [](EngineTest&, Drive& d) {
       AP_INIState.TestItemFlags[5] = 1;
       AP_INIState.DramSize = 1024;
       d.sim.faults->RewriteStatusAfter(Opcode(0x4A), [](const Block&, Span data) {
         if (data[0] != 0xAA) data[1] = 2;
       });
     },
     5, false, {{4, 1}, {5, -1}}, [](const Drive& d) { EXPECT_EQ(Detail(d, 5, 1), 2); }},
    {"LoaderBlocks",
     [](EngineTest&, Drive& d) {
       for (std::uint16_t block = 0; block < 3; ++block) d.sim.firmware->Flash().MarkBad({2, 0, block});
     },
     kCodeLoaderBlock, false, {{4, 1}, {7, 0}, {8, 0}}, [](const Drive& d) { EXPECT_NE(Detail(d, 37, 0), 0xEE); }},
    {"Preformat", [](EngineTest&, Drive& d) { d.sim.faults->FailCommand(Opcode(0x02)); }, 7, false,
     {{7, -1}, {8, -1}, {10, -1}, {11, -1}},
     [](const Drive& d) { EXPECT_EQ(Detail(d, kStepCodeCount + 7, 0), 0) << "second detail cleared"; }},
    {"Download", [](EngineTest&, Drive& d) { d.sim.faults->FailCommand(Opcode(0x8A, {{7, 0}, {8, 0}})); }, 8, false,
     {{7, 1}, {8, -1}, {10, -1}, {11, -1}},
     [](const Drive& d) {
       EXPECT_EQ(Detail(d, 8, 0), kDownloadFailMarker);
       EXPECT_EQ(Detail(d, 8, 1), kDownloadStepInfoPage);
     }},
    {"ThermalBeforeDownload", [](EngineTest&, Drive& d) { d.sim.firmware->SetEfuse(kEfuseThermalIndex, 0); },
     kCodeThermal, false, {{7, 1}, {8, -1}, {10, -1}},
     // The run start cleared the stale bytes; the thermal check copies no detail.
     [](const Drive& d) { EXPECT_EQ(Detail(d, 8, 0), 0) << "no detail for the thermal check"; }},
    {"ReadWriteTest", nullptr, 10, false, {{8, 1}, {10, -1}, {11, -1}},
     [](const Drive& d) { EXPECT_EQ(PortDevInfo[d.port].dwStepDetail, 3); }, kWorkerEnded,
     [](simdrive::DriveConfig& c) { c.controller.corrupt_read_lba = 7; }},
    {"CheckTables", [](EngineTest&, Drive& d) { d.sim.faults->FailCommand(Opcode(0x04, {{7, 0}, {8, 10}})); }, 11,
     false, {{10, 1}, {11, -1}},
     [](const Drive& d) {
       EXPECT_EQ(PortDevInfo[d.port].dwStepDetail, kCheckTablesPageMismatch);
       EXPECT_EQ(Detail(d, 11, 0), 10);
     }},
    {"GpioCode", [](EngineTest&, Drive& d) { station_sim::SetGpioCode(*d.sim.firmware, 101); }, kCodeGpio, false,
     {{1, 1}, {3, 0}}, nullptr},
    {"EraseCountUnreadable",
     [](EngineTest&, Drive&) {
       AP_INIState.EnKeepEraseCount = 1;
       AP_INIState.EnInheritRDT = 0;
     },
     kCodeEraseCount, false, {{3, 0}}, nullptr},
    {"InheritedSerialUnreadable", [](EngineTest&, Drive&) { AP_INIState.SNInputMode = 4; }, kCodeInheritSn, false,
     {{3, 0}}, nullptr},
    {"SortingResultBlockMissing", [](EngineTest&, Drive& d) { Sort(d, 0, 1); }, kCodeSortingResult, false, {{3, 0}},
     [](const Drive& d) {
       EXPECT_EQ(Detail(d, 89, 0), 0xE0);
       EXPECT_EQ(Detail(d, 89, 1), 1);
       EXPECT_EQ(Detail(d, 89, 2), 0);
     }},
    {"SortingResultRejected", [](EngineTest&, Drive& d) { Sort(d, 0x06); }, 69, false, {{3, 0}},
     [](const Drive& d) {
       EXPECT_EQ(Detail(d, 89, 0), 0xE1);
       EXPECT_EQ(Detail(d, 89, 1), AP_INIState.MPChannel - 1);
     }},
    {"SortingResultAcceptedWithPartialTables",
     [](EngineTest&, Drive& d) {
       Sort(d, 0x06);
       AP_INIState.EnPartialTbl = 1;
     },
     0, true, {{3, 1}}, nullptr},
    {"NoSortingMarkFails", [](EngineTest&, Drive& d) { Sort(d, 0); NoSortMark(d); }, 67, false, {{3, 0}},
     [](const Drive& d) { EXPECT_EQ(Detail(d, 89, 0), 0xE1); }},
    {"NoSortingMarkFailsAlsoWithPartialTables",
     [](EngineTest&, Drive& d) {
       Sort(d, 0);
       NoSortMark(d);
       AP_INIState.EnPartialTbl = 1;
     },
     67, false, {{3, 0}}, nullptr},
    {"SortSpiEraseFails",
     [](EngineTest&, Drive& d) {
       SortTool(1, 0, 0);
       AP_RDT_Param.RunSortingMode = 2;
       d.sim.faults->FailCommand(Opcode(0x0A));
     },
     6, false, {{6, 1}, {8, -1}, {7, 0}, {10, 0}}, [](const Drive& d) { EXPECT_NE(Detail(d, 6, 0), 0xEE); },
     kWorkerEnded, nullptr, -1, kSortItems},
    {"SortPlaneLimitReached",
     [](EngineTest&, Drive& d) {
       SortTool(1, 0, 0);
       AP_INIState.CheckEraseAllBBNum = 1;
       AP_RDT_Param.SortMaxBadBlockPerPlane = 2;
       BadBlocks(d, 2);
     },
     6, false, {{6, -1}},
     [](const Drive& d) { EXPECT_EQ(AP_INIState.BadInfo[d.port][0][0][0], 2); }, kWorkerEnded, nullptr, -1, kSortItems},
    {"SortPlaneLimitNotReached",
     [](EngineTest&, Drive& d) {
       SortTool(1, 0, 0);
       AP_INIState.CheckEraseAllBBNum = 1;
       AP_RDT_Param.SortMaxBadBlockPerPlane = 3;
       BadBlocks(d, 2);
     },
     0, true, {{6, 1}, {7, 0}, {10, 0}, {11, 0}}, nullptr, kWorkerEnded, nullptr, -1, kSortItems},
    {"SortDriveLimitReached",
     [](EngineTest&, Drive& d) {
       SortTool(1, 0, 0);
       AP_INIState.CheckEraseAllBBNum = 1;
       AP_INIState.EnPartialTbl = 1;
       AP_RDT_Param.SortMaxBadBlockPerPlane = 1;  // not looked at with partial tables
       AP_RDT_Param.SortAllBadBlockPerDrive = 4;
       BadBlocks(d, 2);
     },
     6, false, {{6, -1}}, nullptr, kWorkerEnded, nullptr, -1, kSortItems},
    {"SortDriveLimitNotReached",
     [](EngineTest&, Drive& d) {
       SortTool(1, 0, 0);
       AP_INIState.CheckEraseAllBBNum = 1;
       AP_INIState.EnPartialTbl = 1;
       AP_RDT_Param.SortMaxBadBlockPerPlane = 1;
       AP_RDT_Param.SortAllBadBlockPerDrive = 100;
       BadBlocks(d, 2);
     },
     0, true, {{6, 1}}, nullptr, kWorkerEnded, nullptr, -1, kSortItems},
    {"SortConnectedToTheLine",
     [](EngineTest&, Drive& d) {
       SortTool(0, 0, 1);
       SortingFirmwareOnDrive(d);
     }, 0, true, {{6, 0}, {13, 0}, {12, 3}},
     [](const Drive& d) { EXPECT_EQ(g_PortRdtState[d.port], 1); }, kWorkerEnded, nullptr, -1, kSortItems},
    {"SortPatternLoaded",
     [](EngineTest&, Drive& d) {
       SortTool(0, 1, 0);
       SortingFirmwareOnDrive(d);
     }, 0, true, {{13, 1}, {12, 0}}, nullptr,
     kWorkerEnded, nullptr, -1, kSortItems},
    {"SortPatternNotLoadedLeavesTheDrivePassed",
     [](EngineTest&, Drive& d) {
       SortTool(0, 1, 1);
       SortingFirmwareOnDrive(d);
       d.sim.faults->RewriteReply(Opcode(0x3C), [](const Block&, Span data) { data[4] = 7; });
     },
     0, true, {{13, -1}, {12, 3}}, nullptr, kWorkerEnded, nullptr, -1, kSortItems},
    {"SortStatusWithoutLogLeavesTheDrivePassed",
     [](EngineTest&, Drive& d) {
       SortTool(0, 1, 0);
       SortingFirmwareOnDrive(d);
       d.sim.faults->RewriteReply(Opcode(0x3C), [](const Block&, Span data) { data[0] = 'X'; });
     },
     0, true, {{13, -1}}, nullptr, kWorkerEnded, nullptr, -1, kSortItems},
    {"StalledDriveTimesOut",
     [](EngineTest& t, Drive& d) {
       AP_INIState.TimeOut = 10u * 3600 * 1000;
       // The defect scan never ends: the worker polls a busy drive until its time runs out.
       d.sim.faults->NeverFinish(Opcode(0x02));
       // Once the drive hangs, its time runs out at once.
       t.beside = std::jthread([&t, &d] {
         while (d.sim.faults->Matches(Opcode(0x02)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
         platform::SetClockSpeed(1e6);
         t.host().Wake();
       });
     },
     kCodeTimeout, false, {{3, 1}, {7, 0}, {8, 0}}, nullptr, kWorkerTerminated, nullptr},
    {"UnansweredCommandFailsItsStep",
     [](EngineTest&, Drive& d) {
       // The drive stops answering: each command gets the transport's time-out, then fails.
       d.sim.faults->StallOn(Opcode(0x02), platform::NowMs() + 24ull * 3600 * 1000);
     },
     7, false, {{3, 1}, {7, -1}, {8, -1}, {10, -1}, {11, -1}}, nullptr},
    {"StopEndsAStalledDrive",
     [](EngineTest& t, Drive& d) {
       d.sim.faults->NeverFinish(Opcode(0x02));
       t.beside = std::jthread([&t, &d] {
         while (d.sim.faults->Matches(Opcode(0x02)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
         StopSpeedButtonClick(t.host());
       });
     },
     kCodeStop, false, {{3, 1}, {7, 0}}, nullptr, kWorkerTerminated, nullptr},
    {"BarcodeDriveWithoutASerialFailsBeforeAnyCommand",
     [](EngineTest&, Drive&) { AP_INIState.SNInputMode = 3; },  // the barcode box was dismissed
     kCodeSerialNumber, false, {{1, 0}}, [](const Drive& d) { EXPECT_EQ(d.sim.faults->Commands(), 0); }},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class Scenarios : public EngineTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(Scenarios, EndAsExpected) {
  const Scenario& s = GetParam();
  simdrive::DriveConfig config;
  if (s.configure) s.configure(config);
  Drive& d = Attach(kSlot, kPort, config);
  if (s.arrange) s.arrange(*this, d);
  host_.items = CheckList(s.items);
  PortDevInfo[kPort].dwFailCode = 55;  // from an earlier run
  MultiExecuteDevice(host_);
  const PortDevInfoRecord& rec = PortDevInfo[kPort];
  EXPECT_EQ(g_SlotRun[kSlot].exit_code, s.exit_code);
  if (s.pass) {
    EXPECT_EQ(rec.iStatus, 1);
    EXPECT_EQ(g_DeviceStatusText[kSlot].Get(), "Pass");
    EXPECT_EQ(g_DevicePanelColor[kSlot], kColorPass);
    EXPECT_EQ(AP_INIState.NumberOfPass, 1u);
  } else {
    EXPECT_EQ(rec.iStatus, -1);
    EXPECT_EQ(static_cast<int>(rec.dwErrorCode), s.code);
    EXPECT_EQ(static_cast<int>(rec.dwFailCode), s.log_code >= 0 ? s.log_code : s.code);
    // A drive that could not be prepared says that it did not answer, with the step's code.
    const std::set<std::string> unprepared = {"VendorModeRefused", "DiagnosticFirmwareLoadFails",
                                              "DiagnosticFirmwareInitFails", "LegacySwitchFails"};
    EXPECT_EQ(g_DeviceStatusText[kSlot].Get(),
              unprepared.count(s.name) != 0 ? NoAnswerDisplayText(s.code) : ErrorDisplayText(s.code));
    EXPECT_EQ(g_DevicePanelColor[kSlot], kColorFail);
    EXPECT_EQ(AP_INIState.NumberOfPass, 0u);
  }
  // Every drive is counted in the yield, one its time-out ended too (as a failure).
  EXPECT_EQ(AP_INIState.TotalTestCount, 1u);
  for (const auto& [code, state] : s.states) EXPECT_EQ(rec.aStepState[code], state) << "step " << code;
  if (s.detail) s.detail(d);
  if (beside.joinable()) beside.join();
}

// A drive that stopped answering and is started again fails in the step it was to take first:
// its code on the panel, the step and the code in the run log, the reason in the error log.
TEST_F(EngineTest, ASilentDriveFailsWithTheCodeOfItsFirstStep) {
  struct Case {
    int flash_module;  // the flash module check on or off
    int code;
    const char* log_tail;  // Module .. Table columns and the result
    const char* panel;     // the panel says it did not answer, not that the step failed
  };
  const Case cases[] = {
      {1, kCodeFlashModule, "Fail\t----\t----\t----\t----\t----\t----\t----\tM00\t\r\n", "(M00) No answer"},
      {0, kCodeBusInterface, "----\tFail\t----\t----\t----\t----\t----\t----\tA00\t\r\n", "(A00) No answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Drive& d = c.code == kCodeFlashModule ? Attach(kSlot, kPort) : drives_.back();
    d.sim.faults->StallFrom(1, platform::NowMs() + 24ull * 3600 * 1000);
    AP_INIState.TestItemFlags[kCodeFlashModule] = c.flash_module;
    host_.items = MpCheckList();
    MultiExecuteDevice(host_);
    const PortDevInfoRecord& rec = PortDevInfo[kPort];
    EXPECT_EQ(rec.iStatus, -1);
    EXPECT_EQ(static_cast<int>(rec.dwErrorCode), c.code);
    EXPECT_EQ(static_cast<int>(rec.dwFailCode), c.code);
    EXPECT_EQ(g_DeviceStatusText[kSlot].Get(), c.panel);
    const std::string log = ReadLog();
    ASSERT_GE(log.size(), std::strlen(c.log_tail));
    EXPECT_EQ(log.substr(log.size() - std::strlen(c.log_tail)), c.log_tail);
    const std::vector<std::string> lines = station::ErrorLogLines(kPort);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(std::string(ErrorCodeTable[c.code].sStepName) + " - ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("fail (the drive did not answer before the step)"), std::string::npos) << lines[0];
  }
}

// A drive another program had as its run began (a hold the backend refused) is sent nothing and
// fails before its first step with that step's code, the panel and the error log naming the
// program; the run log counts it with the code, as a drive that did not answer.
TEST_F(EngineTest, ADriveAnotherProgramHasFailsNamingItAndIsSentNothing) {
  class HeldElsewhere : public platform::DeviceBackend {
   public:
    explicit HeldElsewhere(platform::DeviceBackend& inner) : inner_(inner) {}
    std::unique_ptr<platform::Device> Open(const std::string& path, int* error) override {
      ++opens;
      return inner_.Open(path, error);
    }
    std::string PhysicalDrivePath(std::uint32_t number) override { return inner_.PhysicalDrivePath(number); }
    std::shared_ptr<void> Hold(const std::string&, int* error) override {
      *error = platform::kErrorBusy;
      return nullptr;
    }
    std::string HoldRefusal(const std::string&) override { return "smartctl (pid 812)"; }
    std::string DriveKey(const std::string& path) override { return inner_.DriveKey(path); }
    int opens = 0;

   private:
    platform::DeviceBackend& inner_;
  };
  Attach(kSlot, kPort);
  host_.items = MpCheckList();
  HeldElsewhere backend(*platform::CurrentDeviceBackend());
  platform::DeviceBackend* const previous = platform::CurrentDeviceBackend();
  platform::SetDeviceBackend(&backend);
  MultiExecuteDevice(host_);
  platform::SetDeviceBackend(previous);
  const PortDevInfoRecord& rec = PortDevInfo[kPort];
  EXPECT_EQ(rec.iStatus, -1);
  EXPECT_EQ(static_cast<int>(rec.dwFailCode), kCodeFlashModule);
  EXPECT_EQ(g_DeviceStatusText[kSlot].Get(), "(M00) Held by smartctl (pid 812)");
  EXPECT_EQ(backend.opens, 0) << "nothing is sent to the drive";
  const std::string tail = "Fail\t----\t----\t----\t----\t----\t----\t----\tM00\t\r\n";
  const std::string log = ReadLog();
  ASSERT_GE(log.size(), tail.size());
  EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
  const std::vector<std::string> lines = station::ErrorLogLines(kPort);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("smartctl (pid 812) had the drive as the run began"), std::string::npos) << lines[0];
}

// The sorting views of a slot show the drive in it: what the slot's earlier drive left there
// (summary, die records, unread marks, error entries, HM counters) is gone once a run of either
// tool type starts the next, whatever that run comes to.
TEST_F(EngineTest, ADriveStartsWithNothingOfTheSlotsEarlierDrive) {
  const auto leave = [](int slot) {
    g_SortResults.m_aSortSummary[slot].wTotalBad = 77;
    g_SortResults.m_aDevDieTestInfo[slot][0][0][0].TotalBadNum = 12;
    g_SortResults.m_aDevDieUnread[slot][0][0][0] = 1;
    g_SortResults.m_aSortErrList[slot][0].ucChannel = 3;
    g_SortResults.m_aSortErrList[slot][0].dwUsed = 0xFF;
    g_DeviceSysBadCount[slot] = 5;
  };
  constexpr int kOtherSlot = kSlot + 1;
  for (const BYTE tool_mode : {BYTE{0}, BYTE{1}}) {
    SCOPED_TRACE(tool_mode == 0 ? "MP" : "SORT");
    leave(kSlot);
    leave(kOtherSlot);
    const std::uint32_t generation = SlotViewGeneration(kSlot);
    Drive& d = Attach(kSlot, kPort);
    AP_INIState.ToolMode = tool_mode;
    // The SORT run fails at once (the drive stops answering); the MP run passes.
    if (tool_mode == 1) d.sim.faults->StallFrom(1, platform::NowMs() + 24ull * 3600 * 1000);
    MultiExecuteDevice(host_);
    ASSERT_EQ(PortDevInfo[kPort].iStatus, tool_mode == 0 ? 1 : -1);
    EXPECT_EQ(g_SortResults.m_aSortSummary[kSlot].wTotalBad, 0);
    EXPECT_EQ(g_SortResults.m_aDevDieTestInfo[kSlot][0][0][0].TotalBadNum, 0);
    EXPECT_EQ(g_SortResults.m_aDevDieUnread[kSlot][0][0][0], 0);
    EXPECT_EQ(g_SortResults.m_aSortErrList[kSlot][0].dwUsed, 0u);
    EXPECT_EQ(g_DeviceSysBadCount[kSlot], 0);
    EXPECT_NE(SlotViewGeneration(kSlot), generation) << "the window is told to drop what it drew";
    EXPECT_EQ(g_SortResults.m_aSortSummary[kOtherSlot].wTotalBad, 77) << "a slot without a drive keeps its view";
    EXPECT_EQ(g_DeviceSysBadCount[kOtherSlot], 5);
    TearDown();
    SetUp();
  }
  ResetSortResultStore();
}

INSTANTIATE_TEST_SUITE_P(OneDrive, Scenarios, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine_test
