// A drive on the sorting line from start to end, without a window, on the demo station in
// sped-up time: the run downloads the sorting firmware with its pattern page and jumps to it;
// the drive prepares and sorts on its own (status 0, 1, then 4 or 2) and leaves results found
// on its NAND plus the plan's knobs; with the diagnostic firmware loaded again, the per-drive
// result and the read-out give the verdict, die files, lists and logs.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "qxlib/config/image_files.h"
#include "simdrive/firmware/drive_history.h"
#include "qxlib/proc/gdp_load.h"
#include "qxlib/proc/mode_control.h"
#include "qxlib/proc/steps_results.h"
#include "qxlib/transport/vendor_commands.h"
#include "station/core/sorting/sort_readout.h"
#include "station/core/sorting/results/sort_result.h"
#include "station/core/sorting/sort_scan.h"
#include "tests/support/trace_capture.h"
#include "tests/station_core/engine_fixture.h"

namespace engine_test {
namespace {

namespace fs = std::filesystem;

constexpr int kLineSlot = 2;
constexpr int kLinePort = 9;

class SortingLine : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    AP_OtSet.sToolPath = folder_.path().string() + "/";
    ResetSortResultStore();
    SetSortClock(Today);
  }
  void TearDown() override {
    SetSortClock(nullptr);
    ResetSortResultStore();
    EngineTest::TearDown();
  }

  // The SORT tool type: download, pattern check and the sorting line.
  void RunSortingLine(Drive& d) {
    AP_INIState.ToolMode = 1;
    AP_INIState.TestItemFlags[6] = 0;
    AP_INIState.TestItemFlags[8] = 1;
    AP_INIState.TestItemFlags[13] = 1;
    AP_INIState.TestItemFlags[12] = 1;
    host_.items = CheckList({1, 3, 4, 5, 6, 8, 13, 12});
    // The sorting line's images, as the settings page picks them when the tool type changes.
    const std::string tool_path = AP_OtSet.sToolPath.str();
    AP_OtSet.sToolPath = mp_run::DemoFolder();
    qx::ImageCheckReport report;
    const int images = qx::CheckFWBin(1, report);
    AP_OtSet.sToolPath = tool_path;
    ASSERT_EQ(images, 1);
    MultiExecuteDevice(host_);
    ASSERT_EQ(PortDevInfo[d.port].iStatus, 1) << "the run left the drive sorting; code " << PortDevInfo[d.port].dwErrorCode;
    ASSERT_EQ(PortDevInfo[d.port].aStepState[12], 3);
  }

  int Status(const Drive& d) {
    VP_EnableVendorCmd(static_cast<BYTE>(d.port), 1);
    std::vector<BYTE> reply(512, 0);
    if (!VP_PROC_GetRDTStatus(static_cast<BYTE>(d.port), reply.data(), reply.size())) return -1;
    if (std::string(reinterpret_cast<const char*>(reply.data()), 4) != "SORT") return -2;
    return reply[4];
  }

  static std::vector<fs::path> Files(const fs::path& folder) {
    std::vector<fs::path> files;
    if (!fs::is_directory(folder)) return files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path().filename());
    std::sort(files.begin(), files.end());
    return files;
  }
};

TEST_F(SortingLine, ADrivesSortIsReadBackIntoVerdictDieFilesListsAndLogs) {
  Drive& d = Attach(kLineSlot, kLinePort);
  simdrive::Firmware& fw = *d.sim.firmware;
  const simdrive::NandGeometry g = fw.Flash().Geometry();
  // A factory defect and a weak block (grown bad in the sort) on channel 0, bank 0.
  fw.Flash().MarkBad({0, 0, 20});
  fw.MarkWeak({0, 0, 33});
  simdrive::SortingPlan& plan = fw.Sorting();
  plan.preparation_ms = 3000;
  plan.duration_ms = 10u * 3600 * 1000;
  plan.run_seconds = 3 * 3600 + 25;
  plan.thermal = 58;
  plan.thermal_sensor = 61;
  simdrive::SortingDieKnobs& knobs = plan.dies[{1, 0}];
  knobs.errors = {{0x1, 2, 0x44, 12, 0, 1, false, 0, 0x10, 3, 400 * 65}};
  knobs.program_fail = 1;
  knobs.result_bits = 0x04;
  knobs.times = {1, 2, 3, 4, 5, 6};
  knobs.ecc_bits.assign(g.blocks, 3);

  // The serial comes from a barcode; its slash cannot go into a file name.
  AP_INIState.SNInputMode = 3;
  std::snprintf(gJMGlobal.sBurnedSerialNum[kLinePort], sizeof gJMGlobal.sBurnedSerialNum[kLinePort], "SN/LINE-07");
  RunSortingLine(d);
  EXPECT_EQ(Status(d), 1) << "preparation over, sorting";
  fw.FinishSortingNow();
  EXPECT_EQ(Status(d), 2) << "a die failed";

  AP_RDT_Param.DumpRAWFile = 1;
  AP_RDT_Param.SaveResultLog = 1;
  AP_RDT_Param.EnECCInfo = 1;
  AP_RDT_Param.GDPGetResult = 1;  // read through the diagnostic firmware
  EXPECT_EQ(GetSORTResultThread(kLinePort, kLineSlot), kWorkerEnded);
  EXPECT_EQ(AP_RDT_Param.SortStatus[kLineSlot], kSortVerdictFail);
  EXPECT_TRUE(VP_IsGDPMode(kLinePort));
  const SortSummary& s = g_SortResults.m_aSortSummary[kLineSlot];
  EXPECT_EQ(s.wTotalBad, 2);
  EXPECT_EQ(s.wProgramFail, 1);
  EXPECT_EQ(s.wEraseFail, 1);
  EXPECT_EQ(s.wFactoryBad, 1);
  EXPECT_EQ(s.wMaxTemp, 58);
  const DieTestInfo& first = g_SortResults.m_aDevDieTestInfo[kLineSlot][0][0][0];
  EXPECT_EQ(first.TotalBadNum, 2);
  EXPECT_EQ(first.FactoryBadNum, 1);
  EXPECT_EQ(first.EraseFailNum, 1);
  EXPECT_EQ(first.TestResult, 0);
  const DieTestInfo& failed = g_SortResults.m_aDevDieTestInfo[kLineSlot][1][0][0];
  EXPECT_EQ(failed.TestResult, 0x04);
  EXPECT_EQ(failed.tRead, 6);
  const std::string serial = failed.SerialText();
  EXPECT_EQ(serial, "SN/LINE-07") << "the serial of the pattern page";
  EXPECT_EQ(g_SortResults.m_aSortErrList[kLineSlot][0].ucChannel, 1);
  EXPECT_STREQ(g_SortResults.m_aSortErrList[kLineSlot][0].sTime, " 00:01:05");

  const fs::path base = folder_.path() / "Sorting_Log";
  const auto die_files = Files(base / "AnalysisData");
  ASSERT_EQ(die_files.size(), static_cast<std::size_t>(AP_INIState.MaxPhyChannel));
  EXPECT_EQ(die_files[0], "DieTestInfo_CH0_BK0(L0)_1212_093005_Port09_DeviceNum02_SN_LINE-07.bin");

  SortReadOut out;
  ParseSortingResult(kLinePort, serial, out, nullptr);
  EXPECT_EQ(out.AllBad_ListView.size(), 2u);
  EXPECT_EQ(out.FactoryBad_ListView.size(), 1u);
  ASSERT_EQ(out.RDTBad_ListView.size(), 1u);
  EXPECT_EQ(out.RDTBad_ListView[0][11], "PROGRAM");
  EXPECT_EQ(out.Pg_Fail_View, "1");
  EXPECT_EQ(out.result_text, "[R03]");
  EXPECT_EQ(out.TotalResult_Panel, SortPanelColour::Red);
  EXPECT_EQ(out.RDTBad_Runtime_LE, " 03:00:25\r\n");
  EXPECT_EQ(out.RDTBad_Temp_LE, " 61");
  EXPECT_EQ(out.EccHistogram(1, 3), g.blocks) << "channel 1, FW bank 0";
  const auto runs = Files(base);
  ASSERT_EQ(runs.size(), 2u);  // AnalysisData and the run folder
  const fs::path rdt_bad = base / runs[0] / "RDT_BadBlock";
  EXPECT_EQ(runs[0], "1212_093005_Port09_SN_LINE-07");
  EXPECT_EQ(Files(rdt_bad), (std::vector<fs::path>{"Fail_RDTBad_CH1_BK0(L0).ms0", "Pass_RDTBad_CH0_BK0(L0).ms0",
                                                   "Pass_RDTBad_CH2_BK0(L0).ms0", "Pass_RDTBad_CH3_BK0(L0).ms0"}));
}

TEST_F(SortingLine, TheScanReadsTheSelectedDrivesOnTheirOwnWorkers) {
  for (int slot = 0; slot < 4; ++slot) {
    Drive& d = Attach(slot, 20 + slot);
    std::vector<simdrive::SortingResult> dies;
    for (std::uint8_t c = 0; c < AP_INIState.MaxPhyChannel; ++c) dies.emplace_back(c, 0, 100 + c);
    dies.back().die_result = slot == 2 ? 0x02 : 0;
    simdrive::SortingRunInfo info;
    info.fail = slot == 2;
    simdrive::WriteSortingRun(*d.sim.firmware, dies, info, slot == 2 ? 2 : 4);
  }
  g_SelectedDevice = 0x0005;
  TraceCapture trace;
  EXPECT_EQ(MultiGetSORTResult(host_), 1);
  EXPECT_EQ(AP_RDT_Param.SortStatus[0], kSortVerdictPass);
  EXPECT_EQ(AP_RDT_Param.SortStatus[2], kSortVerdictFail);
  EXPECT_EQ(AP_RDT_Param.SortStatus[1], kSortStatusRunning) << "not selected: no worker";
  EXPECT_EQ(AP_RDT_Param.SortStatus[3], kSortStatusRunning);
  EXPECT_TRUE(trace.Contains("######### - 2 - nExitThread is 2\n"));
  EXPECT_TRUE(trace.Contains("######### - 2 - nStopThread is 0\n"));
  EXPECT_EQ(SortVerdictDisplay(AP_RDT_Param.SortStatus[2], 22).caption, "Port:22 - Fail!");
  EXPECT_EQ(g_DeviceStatusText[2].Get(), "Fail");
  EXPECT_EQ(g_SortResults.m_aDevDieTestInfo[0][3][0][0].channel, 3);

  // Every connected drive read: the first pair of lines.
  g_SelectedDevice = 0;
  trace.Clear();
  MultiGetSORTResult(host_);
  EXPECT_TRUE(trace.Contains("######### - 1 - nExitThread is 4\n"));
  EXPECT_EQ(AP_RDT_Param.SortStatus[3], kSortVerdictPass);
}

TEST_F(SortingLine, ADriveThatStopsAnsweringEndsItsReadWithACommandFailure) {
  Attach(0, 30);
  Attach(1, 31);
  Drive& d = drives_[0];
  AP_INIState.TimeOut = 3'600'000;
  d.sim.faults->StallOn(simdrive::Opcode(0x48), platform::NowMs() + 3'600'000);
  TraceCapture trace;
  MultiGetSORTResult(host_);
  // Its result read gets the transport's time-out and fails; the other drive is read as usual.
  EXPECT_EQ(g_SlotRun[0].exit_code, kWorkerEnded);
  EXPECT_EQ(AP_RDT_Param.SortStatus[0], kSortVerdictCommandFail);
  EXPECT_EQ(SortVerdictDisplay(AP_RDT_Param.SortStatus[0], 30).caption, "Port:30 - CMD Fail!");
  EXPECT_NE(AP_RDT_Param.SortStatus[1], kSortVerdictCommandFail);
  EXPECT_TRUE(trace.Contains("######### - 1 - nExitThread is 2\n"));
}

TEST_F(SortingLine, AScanTimeOutLeavesTheNextRunsYieldAlone) {
  // The read waits for the transport's 10 s time-out; the scan's watchdog fires first.
  Attach(0, 30).sim.faults->StallOn(simdrive::Opcode(0x48), platform::NowMs() + 3'600'000);
  Attach(1, 31);
  AP_INIState.TimeOut = 5'000;
  g_SelectedDevice = 0x0001;
  MultiGetSORTResult(host_);
  ASSERT_EQ(g_SlotRun[0].exit_code, kWorkerTerminated);

  AP_INIState.TimeOut = 12'000'000;  // the production run is not what times out here, however loaded the machine
  std::vector<int> reported;
  Hooks().Refresh_Dev_MP_Sts = [&](BYTE port, int) { reported.push_back(port); };
  g_SelectedDevice = 0x0002;
  MultiExecuteDevice(host_);
  Hooks().Refresh_Dev_MP_Sts = nullptr;
  EXPECT_EQ(AP_INIState.TotalTestCount, 1u) << "only the run's drive counts";
  EXPECT_EQ(AP_INIState.NumberOfPass, 1u);
  EXPECT_EQ(reported, std::vector<int>{31});
}

TEST_F(SortingLine, ARunClearsItsDrivesSortingLineState) {
  Drive& d = Attach(0, 33);
  g_PortRdtState[d.port] = 1;  // an earlier SORT run left the drive on the sorting line
  g_PortRdtState[34] = 1;      // a drive of another run stays as it was
  MultiExecuteDevice(host_);
  EXPECT_EQ(PortDevInfo[d.port].iStatus, 1);
  EXPECT_EQ(g_PortRdtState[d.port], 0) << "this run did not put the drive on the sorting line";
  EXPECT_EQ(g_PortRdtState[34], 1);
}

// The main window as the sorting status poll sees it.
class PollHost : public SortPollHost {
 public:
  void SetBusy(bool on) override { busy = on; }
  void EnableTimer(bool on) override { timer = on; }
  void ShowSlot(int slot, const std::string& text, std::uint32_t colour) override {
    label[slot] = text;
    panel[slot] = colour;
  }
  void ReportRdtState(int, int code) override { reports.push_back(code); }
  bool HmViewOn() override { return hm; }
  void ShowMainDetailPage() override { ++main_page; }
  void ShowRdtSetting(const std::vector<std::string>& lines) override { setting = lines; }
  void ShowHmResult(int, int slot) override { hm_slots.push_back(slot); }
  void PumpMessages() override {
    if (on_pump) on_pump();
  }
  bool busy = false, timer = false, hm = false;
  int main_page = 0;
  std::vector<std::string> setting;
  std::vector<int> hm_slots;
  std::map<int, std::string> label;
  std::map<int, std::uint32_t> panel;
  std::vector<int> reports;
  std::function<void()> on_pump;
};

class SortingPoll : public SortingLine {
 protected:
  // A drive in the sorting firmware whose status page reports `state`.
  Drive& Sorting(int slot, BYTE state) {
    simdrive::DriveConfig config;
    config.controller.program = simdrive::Program::Sorting;
    Drive& d = Attach(slot, 40 + slot, config);
    simdrive::WriteSortingRun(*d.sim.firmware, {}, state);
    PortDevInfo[d.port].iStatus = 3;
    return d;
  }
};

TEST_F(SortingPoll, TheSecondPassKeepsPollingWhileADriveStillSorts) {
  for (const bool done_first : {true, false}) {
    SCOPED_TRACE(done_first ? "passed drive first" : "running drive first");
    Sorting(0, done_first ? 4 : 1);
    Sorting(1, done_first ? 1 : 4);
    PollHost host;
    AP_INIState.ToolMode = 1;
    SortStatusTick(host);
    const int done = done_first ? 0 : 1, running = 1 - done;
    EXPECT_TRUE(host.timer);
    EXPECT_TRUE(host.busy);
    EXPECT_EQ(host.label[done], "(RDT-Done)");
    EXPECT_EQ(host.panel[done], kClLime);
    EXPECT_EQ(host.label[running], "(RDT-Running)");
    EXPECT_EQ(host.panel[running], kClYellow);
    EXPECT_EQ(AP_RDT_Param.RdtState, 1);
    EXPECT_EQ(PortDevInfo[40 + done].iStatus, 1);
    TearDown();
    SetUp();
  }
}

TEST_F(SortingPoll, EachStateEndsOrKeepsTheDrivesSort) {
  const struct {
    BYTE state;
    int dev_status;
    BYTE rdt_state;
    bool timer;
    std::string label;
    int report;
  } rows[] = {
      {4, 1, 4, false, "(RDT-Done)", 15}, {2, 1, 2, false, "(RDT-Fail)", 16}, {0, 3, 1, true, "(RDT-In Preparation)", 14},
      {3, 1, 2, false, "(RDT-Fail)", 16}, {5, 1, 2, false, "(RDT-Fail)", 16}, {7, 1, 2, false, "(RDT-Fail)", 16},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.state));
    Drive& d = Sorting(0, r.state);
    PollHost host;
    host.timer = true;
    host.busy = true;
    EXPECT_TRUE(SortStatusPoll(host));
    EXPECT_EQ(PortDevInfo[d.port].iStatus, r.dev_status);
    EXPECT_EQ(AP_RDT_Param.RdtState, r.rdt_state);
    EXPECT_EQ(host.timer, r.timer);
    EXPECT_EQ(host.busy, r.timer);
    EXPECT_EQ(host.label[0], r.label);
    EXPECT_EQ(host.reports, std::vector<int>{r.report});
    TearDown();
    SetUp();
  }
}

TEST_F(SortingPoll, MpTicksNestedPollsAndFailedReadsChangeNothing) {
  Drive& d = Sorting(0, 4);
  PollHost host;
  AP_INIState.ToolMode = 0;
  const int before = d.sim.faults->Commands();
  SortStatusTick(host);
  EXPECT_EQ(d.sim.faults->Commands(), before) << "an MP-mode tick";
  EXPECT_TRUE(host.label.empty());

  // A tick inside the poll's message pumping is skipped.
  bool nested = true;
  host.on_pump = [&] { nested = SortStatusPoll(host); };
  EXPECT_TRUE(SortStatusPoll(host));
  EXPECT_FALSE(nested);

  // A failed status read keeps the display; the sort still counts as running.
  host = PollHost{};
  PortDevInfo[d.port].iStatus = 3;
  d.sim.faults->FailCommand(simdrive::Opcode(0x3C));
  EXPECT_TRUE(SortStatusPoll(host));
  EXPECT_TRUE(host.label.empty());
  EXPECT_TRUE(host.timer);
}

// A tick of a running poll that finds no mapped drive still sorting gives the station back: the
// drives left the station (discovery unmapped them), or the one left answers no status while its
// sort already ended. Nothing later could end that poll.
TEST_F(SortingPoll, APollWithNoDriveLeftSortingEnds) {
  for (const bool drive_left : {true, false}) {
    SCOPED_TRACE(drive_left ? "no mapped drive" : "a drive whose sort ended answers no status");
    Drive& d = Sorting(0, 1);
    PortDevInfo[d.port].iStatus = 1;
    if (drive_left) {
      g_DeviceToPortMap[0] = kUnmappedSlot;
    } else {
      d.sim.faults->FailCommand(simdrive::Opcode(0x3C));
    }
    PollHost host;
    host.timer = true;
    host.busy = true;
    AP_INIState.ToolMode = 1;
    SortStatusTick(host);
    EXPECT_FALSE(host.timer);
    EXPECT_FALSE(host.busy);
    EXPECT_TRUE(host.label.empty());
    TearDown();
    SetUp();
  }
}

TEST_F(SortingPoll, APassedDriveIsReadAtOnceWithTheHmView) {
  Drive& d = Sorting(3, 4);
  std::vector<simdrive::SortingResult> dies;
  for (std::uint8_t c = 0; c < AP_INIState.MaxPhyChannel; ++c) dies.emplace_back(c, 0, 100 + c);
  simdrive::WriteSortingRun(*d.sim.firmware, dies, 4);
  PollHost host;
  host.hm = true;
  SortStatusPoll(host);
  EXPECT_EQ(host.main_page, 1);
  EXPECT_EQ(g_SortResults.m_aDevDieTestInfo[3][2][0][0].channel, 2) << "read through the running sorting firmware";
  EXPECT_EQ(host.hm_slots, std::vector<int>{3});
  ASSERT_FALSE(host.setting.empty()) << "the settings the sort ran with reach the memo";
  EXPECT_EQ(host.setting[0].rfind("=== MPT: ", 0), 0u);
  EXPECT_EQ(PollingRDT(host), true);
}

// The poll reads a passed drive into its slot: a drive sorted in the socket after another one
// shows only its own records, also where it has none.
TEST_F(SortingPoll, APassedDriveShowsNoneOfTheSocketsEarlierDrive) {
  AP_INIState.ToolMode = 1;
  const int slot = 3;
  Drive& a = Sorting(slot, 4);
  std::vector<simdrive::SortingResult> dies;
  for (std::uint8_t c = 0; c < AP_INIState.MaxPhyChannel; ++c) dies.emplace_back(c, 0, 100 + c);
  dies[0].errors = {{0x1, 2, 0x44, 12, 0, 1, false, 0, 0x10, 3, 400}, {0x1, 2, 0x45, 13, 0, 1, false, 0, 0x10, 3, 800},
                    {0x1, 3, 0x46, 14, 0, 1, false, 0, 0x10, 3, 1200}};
  simdrive::WriteSortingRun(*a.sim.firmware, dies, 4);
  PollHost host;
  host.hm = true;
  SortStatusPoll(host);
  ASSERT_EQ(SortErrorRows(slot).size(), 3u);

  // Drive B, sorted without an error record, answers in the same socket.
  simdrive::DriveConfig config;
  config.controller.program = simdrive::Program::Sorting;
  station_sim::StationDrive b = station_sim::MakeStationDrive(config);
  platform::SimBackend().Add(PortDevInfo[a.port].sDevicePath, b.drive);
  for (auto& die : dies) die.errors.clear();
  dies.pop_back();  // and without a result of its last channel
  simdrive::WriteSortingRun(*b.firmware, dies, 4);
  PortDevInfo[a.port].iStatus = 3;
  SortStatusPoll(host);
  EXPECT_EQ(host.hm_slots, (std::vector<int>{slot, slot}));
  EXPECT_TRUE(SortErrorRows(slot).empty());
  const int last = AP_INIState.MaxPhyChannel - 1;
  EXPECT_EQ(g_SortResults.m_aDevDieTestInfo[slot][last][0][0].channel, 0) << "no record of drive A's last die";
  EXPECT_EQ(g_SortResults.m_aDevDieUnread[slot][last][0][0], kDieUnread);
}

}  // namespace
}  // namespace engine_test
