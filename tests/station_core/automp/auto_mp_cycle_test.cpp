// The AutoMP cycle on the simulated board with simulated drives and the real discovery and run
// engine: power one port at a time, bind each arriving drive to its board port, run production,
// record each verdict on its port; Multiple mode, link failures, stray drives, the watchdog,
// STOP, the board's failing steps and the current and loop-back tests.
#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/device.h"
#include "simdrive/sim_drive.h"
#include "tests/station_core/automp/auto_mp_line.h"

namespace auto_mp_test {
namespace {

using namespace station;
using simdrive::SimPowerBoard;

std::vector<std::string> LinkLines(const std::vector<std::string>& memo) {
  std::vector<std::string> lines;
  for (const auto& line : memo) {
    if (line.find("Dev Link OK") != std::string::npos || (line.size() > 2 && line[0] == ' ' && std::isdigit(static_cast<unsigned char>(line[1])))) lines.push_back(line);
  }
  return lines;
}

// Another thread's TEST UNIT READY on the drive at path (whoever sends it), answered when the
// drive answers; `answered` is set once it has come back.
std::jthread SendTestUnitReady(const std::string& path, std::atomic<bool>* answered = nullptr) {
  return std::jthread([path, answered] {
    auto device = platform::OpenDevice(path, nullptr);
    platform::ScsiRequest request;
    request.cdb_length = 6;  // TEST UNIT READY
    request.timeout_s = 120;
    if (device) device->Scsi(request);
    if (answered != nullptr) *answered = true;
  });
}

// A port map that an earlier load of other settings left in the station is no part of the demo
// station: loaded again, the line runs and passes each SSD it links.
TEST_F(AutoMpLine, TheDemoStationLoadsWithoutAPortMapLeftFromBefore) {
  g_EnCustomizePortMap = 1;
  g_CustomizePortMap[4] = 3;
  ASSERT_TRUE(mp_run::LoadDemoStation());
  Build({0, 5});
  ASSERT_TRUE(station_.STARTClick(Controls(0, 0, "8")));
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.MemoHas("MP END!!!") && Idle() && Powered().empty(); }));
  for (int p : {0, 5}) EXPECT_EQ(station_.Info().PortInfo[p].ucMpSts, kAutoMpMpOk) << p;
}

TEST_F(AutoMpLine, OnceLinksEachSsdOnItsOwnPortRunsThemAndResetsTheBoard) {
  StationOptions drives;
  drives.faults.push_back({3, SimFaultKind::kFlashInterface});  // the first SSD of board port 2
  Build({0, 2, 5, 7}, drives);
  ASSERT_TRUE(station_.STARTClick(Controls(0, 0, "8")));
  EXPECT_TRUE(host_.main_locked);
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.MemoHas("MP END!!!") && Idle() && Powered().empty(); }));

  const auto& info = station_.Info();
  EXPECT_EQ(LinkLines(host_.MemoLines()),
            (std::vector<std::string>{"*****1 Dev Link OK*****", "*****3 Dev Link OK*****", "*****6 Dev Link OK*****",
                                      "*****8 Dev Link OK*****"}));
  for (int p : {0, 2, 5, 7}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(info.PortInfo[p].ucDevNum, DrivePortOf(p)) << "bound to its own drive";
    EXPECT_EQ(host_.DevPort(p), std::to_string(DrivePortOf(p)));
    EXPECT_EQ(info.PortInfo[p].ucMpSts, p == 2 ? kAutoMpMpFail : kAutoMpMpOk);
    EXPECT_EQ(host_.Sts(p), p == 2 ? kShowMpFail : kShowMpOk);
    EXPECT_TRUE(host_.MemoHas("SSD " + std::to_string(p + 1) + " (port " + std::to_string(DrivePortOf(p)) +
                              "): " + (p == 2 ? "MP-FAIL" : "MP-OK")));
    EXPECT_EQ(info.PortInfo[p].ucLock, 1);
  }
  for (int p : {1, 3, 4, 6}) EXPECT_EQ(host_.Sts(p), kShowOffLine);
  EXPECT_EQ(results_.size(), 4u);
  for (const auto& r : results_) EXPECT_EQ(r.board_port, BoardPortOf(r.port));
  EXPECT_EQ(host_.runs, 1);
  // Once: the board is off and the station stays locked until STOP.
  host_.PumpSystemMs(5000);
  EXPECT_TRUE(host_.main_locked);
  EXPECT_TRUE(host_.station_locked);
  station_.STOPClick();
  ASSERT_TRUE(host_.PumpUntil([&] { return !station_.Busy(); }));
  EXPECT_FALSE(host_.main_locked);
  EXPECT_FALSE(host_.station_locked);
}

TEST_F(AutoMpLine, MultipleLinksOnlyTheQuantityAndStopEndsTheWaitForFreshSsds) {
  Build({0, 2, 5, 7});
  ASSERT_TRUE(station_.STARTClick(Controls(0, 1, "2")));
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.MemoHas("Please replace SSD..."); }));
  EXPECT_EQ(LinkLines(host_.MemoLines()),
            (std::vector<std::string>{"*****1 Dev Link OK*****", "*****3 Dev Link OK*****"}));
  EXPECT_EQ(host_.runs, 1);
  EXPECT_EQ(results_.size(), 2u);
  const auto& info = station_.Info();
  EXPECT_EQ(info.PortInfo[0].ucMpSts, kAutoMpMpOk);
  EXPECT_EQ(info.PortInfo[2].ucMpSts, kAutoMpMpOk);
  // The next cycle waits for fresh SSDs: ports 5 and 7 are still unlocked, the quantity is 2.
  host_.PumpSystemMs(3000);
  EXPECT_TRUE(station_.CycleRunning());
  EXPECT_EQ(host_.MemoCount("MP END!!!"), 1);
}

TEST_F(AutoMpLine, StopDuringALinkWaitLeavesEveryPortOffAndOffLine) {
  station_sim::PowerBoardOptions options;
  options.never_arrives = 2;
  Build({0, 2}, {}, options);
  ASSERT_TRUE(station_.STARTClick(Controls(0, 0, "8")));
  ASSERT_TRUE(host_.PumpUntil([&] { return station_.WaitsForLink() && rig_->Board().Port(2).powered; }));
  rig_->Board().ReplaceSsd(0);  // a plug flag for STOP's reset to clear
  station_.STOPClick();
  ASSERT_TRUE(host_.PumpUntil([&] { return Idle(); }));
  EXPECT_TRUE(Powered().empty());
  for (int p = 0; p < 8; ++p) {
    EXPECT_FALSE(rig_->Board().Port(p).plugged) << p;
    EXPECT_EQ(host_.Sts(p), kShowOffLine) << p;
  }
  EXPECT_FALSE(host_.main_locked);
  EXPECT_TRUE(host_.MemoHas("Stop Auto MP Tool."));
  host_.PumpSystemMs(25000);
  EXPECT_TRUE(host_.Boxes().empty()) << "no watchdog after STOP";
  EXPECT_EQ(host_.runs, 0);
}

// STOP during the station's own run stops the run as the main window's Stop does (each drive
// recorded as stopped: S00 in the run log, a failure in the yield, and so in the memo) and no
// port loses its power before the run has ended.
TEST_F(AutoMpLine, StopDuringTheStationsRunStopsItsDrivesBeforeThePowerGoes) {
  Build({1, 4});
  const DWORD tested_before = AP_INIState.TotalTestCount;
  const DWORD passed_before = AP_INIState.NumberOfPass;
  bool stopped = false;
  bool hung = false;
  std::vector<int> cut_under_run;
  std::map<int, DWORD> codes;  // each drive's code as its run ended
  host_.while_running = [&] {
    // The preformat of both drives never ends by itself; STOP comes once both are inside it.
    for (int p : {1, 4}) {
      if (!hung) rig_->StationDriveAt(p)->faults->NeverFinish(simdrive::Opcode(0x02));
    }
    hung = true;
    bool formatting = true;
    for (int p : {1, 4}) {
      station_sim::StationDrive* drive = rig_->StationDriveAt(p);
      formatting = formatting && drive != nullptr && drive->faults->Matches(simdrive::Opcode(0x02)) > 0;
    }
    if (!stopped && formatting) {
      station_.STOPClick();
      stopped = true;
    }
    for (int p : {1, 4}) {
      if (stopped && !rig_->Board().Port(p).powered) cut_under_run.push_back(p);
    }
  };
  host_.run_ended = [&] {
    for (int p : {1, 4}) codes[p] = PortDevInfo[DrivePortOf(p)].dwErrorCode;
  };
  ASSERT_TRUE(station_.STARTClick(Controls(0, 0, "8")));
  ASSERT_TRUE(host_.PumpUntil([&] { return stopped && !station_.Busy(); }));
  EXPECT_EQ(cut_under_run, std::vector<int>{});
  EXPECT_EQ(codes, (std::map<int, DWORD>{{1, kCodeStop}, {4, kCodeStop}}));
  std::ifstream in(g_RunLog.sLogFileName, std::ios::binary);
  std::string line;
  std::getline(in, line);  // the header
  std::vector<std::string> results;
  while (std::getline(in, line)) results.push_back(line.substr(line.rfind("\t", line.size() - 3) + 1));
  EXPECT_EQ(results, (std::vector<std::string>{"S00\t\r", "S00\t\r"}));
  EXPECT_EQ(rig_->CutsUnderCommand(), 0) << "the reset came after the stopped drives' last commands";
  EXPECT_EQ(AP_INIState.TotalTestCount - tested_before, 2u);
  EXPECT_EQ(AP_INIState.NumberOfPass - passed_before, 0u);
  for (int p : {1, 4}) {
    EXPECT_TRUE(host_.MemoHas("SSD " + std::to_string(p + 1) + " (port " + std::to_string(DrivePortOf(p)) +
                              "): MP-FAIL (S00) Stop"));
  }
  EXPECT_TRUE(Powered().empty()) << "the board reset after the run";
  EXPECT_FALSE(host_.main_locked);
  EXPECT_TRUE(host_.MemoHas("MP END!!!"));
}

// A port button's power-off waits only for its own port's drive: a command that another port's
// drive holds for a long time (a slow drive, sent by whoever) neither delays it nor is cut by it.
TEST_F(AutoMpLine, APortButtonsPowerChangeWaitsOnlyForItsOwnDrive) {
  Build({0, 2});
  ASSERT_TRUE(station_.STARTClick(Controls(1, 0, "8")));  // Power Ctrl: link only
  ASSERT_TRUE(host_.PumpUntil([&] { return !host_.station_locked && Idle(); }));
  ASSERT_EQ(Powered(), (std::vector<int>{0, 2}));
  ASSERT_EQ(station_.Info().PortInfo[2].ucDevNum, DrivePortOf(2));

  // Another thread's command on port 2's drive, answered only after a minute.
  std::shared_ptr<simdrive::SimDrive> other = rig_->DriveAt(2);
  other->SetAnswerDelayMs(60000);
  const std::string path = AP_Instance[DrivePortOf(2)].pDevicePath;
  std::atomic<bool> answered{false};
  std::jthread sender = SendTestUnitReady(path, &answered);
  ASSERT_TRUE(host_.PumpUntil([&] { return other->CommandUnderWay(); }));

  std::atomic<std::uint64_t> cut_at{0};
  std::atomic<bool> other_open_at_cut{false};
  rig_->SetSupplyObserver([&](int port, bool live, bool) {
    if (port != 0 || live) return;
    other_open_at_cut = other->CommandUnderWay();
    other->SetAnswerDelayMs(0);  // the discovery that follows the removal reads it at once
    cut_at = platform::NowMs();
  });
  const std::uint64_t clicked = platform::NowMs();
  ASSERT_TRUE(station_.Dev_BTClick(0, true, 0));  // port 1 powered: the button turns it off
  ASSERT_TRUE(host_.PumpUntil([&] { return Idle() && cut_at.load() != 0; }));
  EXPECT_LT(cut_at.load() - clicked, 20000u) << "the change did not wait for the other drive";
  EXPECT_TRUE(other_open_at_cut.load()) << "the other drive's command was still under way";
  EXPECT_TRUE(host_.Boxes().empty());
  EXPECT_TRUE(rig_->Board().Port(2).powered);
  EXPECT_EQ(rig_->CutsUnderCommand(), 0);
  ASSERT_TRUE(host_.PumpUntil([&] { return answered.load(); }));
  sender.join();
}

TEST_F(AutoMpLine, ADriveThatNeverArrivesIsRelinkedOnceThenGivenUp) {
  station_sim::PowerBoardOptions options;
  options.never_arrives = 2;
  Build({0, 2}, {}, options);
  ASSERT_TRUE(station_.STARTClick(Controls(1, 0, "8")));  // Power Ctrl: link only
  ASSERT_TRUE(host_.PumpUntil([&] { return !host_.station_locked && Idle(); }));
  EXPECT_EQ(LinkLines(host_.MemoLines()),
            (std::vector<std::string>{"*****1 Dev Link OK*****", " 3 SSD Link TO !", " 3 SSD Link Err, Relink...",
                                      " 3 SSD Link TO !", " 3 SSD restart fail, link next..."}));
  const auto& info = station_.Info();
  EXPECT_EQ(info.ucLinkFailNum, 1);
  EXPECT_EQ(info.PortInfo[2].ucLinkSts, kAutoMpLinkError);
  EXPECT_EQ(info.PortInfo[2].ucLock, 1);
  EXPECT_EQ(host_.Sts(2), kShowLinkErr);
  EXPECT_EQ(Powered(), std::vector<int>{0});
  EXPECT_EQ(host_.runs, 0);
}

TEST_F(AutoMpLine, AnUnrelatedDriveThatArrivesIsNeverBound) {
  station_sim::PowerBoardOptions options;
  options.unrelated_with = 0;
  Build({0, 5}, {}, options);
  ASSERT_TRUE(station_.STARTClick(Controls(1, 0, "8")));
  ASSERT_TRUE(host_.PumpUntil([&] { return !host_.station_locked && Idle(); }));
  const auto& info = station_.Info();
  const int stray = station_sim::PowerBoardRig::kUnrelatedHubIndex + 1;
  for (int p = 0; p < 8; ++p) EXPECT_NE(info.PortInfo[p].ucDevNum, stray) << p;
  EXPECT_EQ(info.PortInfo[0].ucDevNum, DrivePortOf(0));
  EXPECT_EQ(info.PortInfo[5].ucDevNum, DrivePortOf(5));
  EXPECT_EQ(info.PortInfo[0].ucLinkSts, kAutoMpLinked);
  EXPECT_EQ(info.PortInfo[5].ucLinkSts, kAutoMpLinked);
  EXPECT_EQ(info.ucLinkFailNum, 0);
}

// A drive plugged into the station itself (not behind the board) is discovered beside the SSDs
// the cycle links, yet the station's run starts only on the linked SSDs: the other drive gets no
// worker and no verdict.
TEST_F(AutoMpLine, TheStationsRunStartsOnlyOnTheLinkedSsds) {
  station_sim::PowerBoardOptions options;
  options.unrelated_with = 0;
  Build({0, 5}, {}, options);
  ASSERT_TRUE(station_.STARTClick(Controls(0, 0, "8")));
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.MemoHas("MP END!!!") && Idle() && Powered().empty(); }));
  EXPECT_EQ(host_.runs, 1);
  ASSERT_EQ(results_.size(), 2u);
  for (const auto& r : results_) EXPECT_EQ(r.board_port, BoardPortOf(r.port)) << "port " << static_cast<int>(r.port);
  for (int p : {0, 5}) EXPECT_EQ(station_.Info().PortInfo[p].ucMpSts, kAutoMpMpOk) << p;
}

// A drive plugged into the station itself, known to it before the cycle, is never bound to a
// board port: not even when the port's SSD, once it has arrived, is pulled out before the
// discovery that would bind it, so that the drive counts match. The port fails its link and
// nothing runs on the other drive.
TEST_F(AutoMpLine, ADriveKnownBeforeThePortsPowerIsNeverTakenForItsPulledSsd) {
  Build({0});
  const station_sim::DrivePort direct = hub_ports_[station_sim::PowerBoardRig::kUnrelatedHubIndex];
  const station_sim::StationDrive other = station_sim::MakeSlotDrive(40, {});
  usb_.Plug(direct.hub, direct.port, station_sim::StationUsbDevice(40, other.drive));
  host_.EnumUSBDevice();
  const int direct_port = station_sim::PowerBoardRig::kUnrelatedHubIndex + 1;
  ASSERT_NE(PortDevInfo[direct_port].dwDeviceReady, 0u);
  std::atomic<bool> pulled{false};
  host_.before_cycle_discovery = [&] {
    if (station_.WaitsForLink() && !pulled.exchange(true)) rig_->RemoveSsd(0);
  };
  ASSERT_TRUE(station_.STARTClick(Controls(0, 0, "8")));
  ASSERT_TRUE(host_.PumpUntil([&] {
    return (host_.MemoHas("No Unlock/Online Device.") || host_.MemoHas("MP END!!!")) && Idle() && Powered().empty();
  }));
  EXPECT_TRUE(pulled.load());
  const auto& info = station_.Info();
  EXPECT_NE(info.PortInfo[0].ucDevNum, direct_port);
  EXPECT_NE(info.PortInfo[0].ucLinkSts, kAutoMpLinked);
  EXPECT_TRUE(host_.MemoHas(" 1 SSD restart fail, link next..."));
  for (const auto& r : results_) EXPECT_NE(r.port, direct_port) << "the station's own drive was run";
}

// The same with a drive plugged into the station itself while the port's pulled SSD is awaited:
// new to the station, it makes the drive counts match, yet the board says the port holds no SSD,
// so the port fails its link and the drive is not run.
TEST_F(AutoMpLine, ADrivePluggedIntoTheStationDuringTheLinkIsNeverTakenForItsPulledSsd) {
  Build({0});
  const station_sim::DrivePort direct = hub_ports_[station_sim::PowerBoardRig::kUnrelatedHubIndex];
  const station_sim::StationDrive other = station_sim::MakeSlotDrive(40, {});
  const int direct_port = station_sim::PowerBoardRig::kUnrelatedHubIndex + 1;
  std::atomic<bool> swapped{false};
  host_.before_cycle_discovery = [&] {
    if (!station_.WaitsForLink() || swapped.exchange(true)) return;
    rig_->RemoveSsd(0);
    usb_.Plug(direct.hub, direct.port, station_sim::StationUsbDevice(40, other.drive));
  };
  ASSERT_TRUE(station_.STARTClick(Controls(0, 0, "8")));
  ASSERT_TRUE(host_.PumpUntil([&] {
    return (host_.MemoHas("No Unlock/Online Device.") || host_.MemoHas("MP END!!!")) && Idle() && Powered().empty();
  }));
  EXPECT_TRUE(swapped.load());
  const auto& info = station_.Info();
  EXPECT_NE(info.PortInfo[0].ucDevNum, direct_port);
  EXPECT_NE(info.PortInfo[0].ucLinkSts, kAutoMpLinked);
  EXPECT_TRUE(host_.MemoHas(" 1 SSD is no longer in its port"));
  EXPECT_TRUE(host_.MemoHas(" 1 SSD restart fail, link next..."));
  for (const auto& r : results_) EXPECT_NE(r.port, direct_port) << "the station's own drive was run";
}

// With the customized port map on, a port whose newly seen drive is none of the map's is powered
// off and skipped; the drive bound to it (here one plugged into the station itself, seen after
// the SSD) is not linked, and the station's run starts on no drive of a skipped port.
TEST_F(AutoMpLine, APortTheCustomizedMapSkipsRunsNoDrive) {
  station_sim::PowerBoardOptions options;
  options.unrelated_with = 0;
  Build({0}, {}, options);
  g_EnCustomizePortMap = 1;
  g_CustomizePortMap[0] = static_cast<WORD>(DrivePortOf(0));
  ASSERT_TRUE(station_.STARTClick(Controls(0, 0, "8")));
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.MemoHas("No SSD linked: no run.") && Idle() && Powered().empty(); }));
  EXPECT_FALSE(host_.MemoHas("MP END!!!")) << "no run of zero drives";
  EXPECT_EQ(host_.runs, 0);
  EXPECT_NE(station_.Info().PortInfo[0].ucLinkSts, kAutoMpLinked);
  EXPECT_TRUE(results_.empty()) << "a drive ran: port " << (results_.empty() ? 0 : static_cast<int>(results_[0].port));
  // The drive seen last may be run later by the main window's own START: its verdict does not
  // land on the skipped port.
  station_.Refresh_Dev_MP_Sts(station_sim::PowerBoardRig::kUnrelatedHubIndex + 1, kAutoMpMpOk);
  EXPECT_NE(station_.Info().PortInfo[0].ucMpSts, kAutoMpMpOk);
}

// STOP's board reset waits for a command an SSD does not end: the watchdog ends the station's work
// after twenty seconds, names the drive and not the board, and the port keeps its power under it.
TEST_F(AutoMpLine, AnSsdCommandThatHoldsStopsResetIsNamedByTheWatchdog) {
  Build({0});
  ASSERT_TRUE(station_.STARTClick(Controls(1, 0, "8")));  // Power Ctrl: link only
  ASSERT_TRUE(host_.PumpUntil([&] { return !host_.station_locked && Idle(); }));
  ASSERT_EQ(Powered(), std::vector<int>{0});
  std::shared_ptr<simdrive::SimDrive> ssd = rig_->DriveAt(0);
  ssd->SetAnswerDelayMs(300000);  // far past the watchdog, even on a busy machine
  const std::string path = AP_Instance[DrivePortOf(0)].pDevicePath;
  std::jthread sender = SendTestUnitReady(path);
  ASSERT_TRUE(host_.PumpUntil([&] { return ssd->CommandUnderWay(); }));
  host_.ClearMemo();
  station_.STOPClick();
  ASSERT_TRUE(host_.PumpUntil([&] { return !host_.Boxes().empty(); }));
  EXPECT_EQ(host_.Boxes()[0], "AutoMP.exe error !!!\nA drive's command did not end within 20 s (SSD 1 (port " +
                                   std::to_string(DrivePortOf(0)) + ")).\nCheck that drive before START.")
      << "the drive and its port are named; no port is said to be UNKNOWN while its power is known";
  EXPECT_TRUE(ssd->CommandUnderWay());
  EXPECT_EQ(Powered(), std::vector<int>{0});
  EXPECT_EQ(rig_->CutsUnderCommand(), 0);
  ssd->SetAnswerDelayMs(0);
  ASSERT_TRUE(host_.PumpUntil([&] { return !station_.Busy(); }));
}

// The board hangs in the cycle's power-on or in START's reset before the cycle: the watchdog ends
// the station's work after twenty seconds and nothing starts after it.
TEST_F(AutoMpLine, AHungBoardIsEndedByTheWatchdogAfterTwentySeconds) {
  Build({0});
  for (const int command : {kBoardPowerOn, kBoardPowerOff}) {
    SCOPED_TRACE(command);
    host_.ClearMemo();
    rig_->Board().SetFault(command, SimPowerBoard::Fault::kHang);
    const std::uint64_t start = platform::NowMs();
    ASSERT_TRUE(station_.STARTClick(Controls(0, 0, "8")));
    ASSERT_TRUE(host_.PumpUntil([&] { return !host_.Boxes().empty(); }));
    ASSERT_EQ(host_.Boxes().size(), 1u);
    EXPECT_EQ(host_.Boxes()[0].rfind("AutoMP.exe error !!!\nThe power board did not answer", 0), 0u);
    EXPECT_GE(host_.FirstBoxTime() - start, 20000u);
    EXPECT_LT(host_.FirstBoxTime() - start, 30000u);
    EXPECT_FALSE(host_.main_locked);
    EXPECT_FALSE(host_.station_locked);
    ASSERT_TRUE(host_.PumpUntil([&] { return !station_.Busy(); }));
    host_.PumpSystemMs(5000);
    EXPECT_FALSE(station_.CycleRunning());
    EXPECT_FALSE(host_.TimerArmed(kAutoMpRunTimer));
    EXPECT_EQ(host_.MemoHas("Online Device Running..."), command == kBoardPowerOn) << "a cycle only before the hang";
    rig_->Board().SetFault(command, SimPowerBoard::Fault::kNone);
  }
}

// While STOP's reset waits for a board that does not answer, the main window's calls into the
// station (a discovery's port report, a run's verdict) come back at once: the reset's exchanges run
// with the station's record let go.
TEST_F(AutoMpLine, TheMainWindowsCallsDoNotWaitForTheResetOfAMuteBoard) {
  Build({0});
  for (int command = 1; command <= 10; ++command) rig_->Board().SetFault(command, SimPowerBoard::Fault::kNoReply);
  station_.STOPClick();
  ASSERT_TRUE(host_.PumpUntil([&] { return trace_.Contains("#########Power_Off_All_HidDev"); }));
  host_.PumpSystemMs(500);  // the reset waits for the board's reply
  ASSERT_TRUE(station_.ResetRunning());
  const std::uint64_t before_report = platform::NowMs();
  station_.Get_Dev_port(DrivePortOf(0), 1);
  const std::uint64_t before_verdict = platform::NowMs();
  station_.Refresh_Dev_MP_Sts(DrivePortOf(0), kAutoMpMpOk);
  const std::uint64_t after = platform::NowMs();
  EXPECT_LT(before_verdict - before_report, 1000u) << "the port report waited for the board";
  EXPECT_LT(after - before_verdict, 1000u) << "the verdict waited for the board";
  EXPECT_TRUE(station_.ResetRunning());
  ASSERT_TRUE(host_.PumpUntil([&] { return !station_.Busy(); }));
}

TEST_F(AutoMpLine, EachFailingBoardStepGivesItsErrorLineAndUnlocks) {
  struct Case {
    int command;
    int boot_loader;
    bool test_button;
    std::uint32_t line;
  };
  const Case cases[] = {
      {kBoardGetSsdStatus, 0, false, kErrPolling},
      {kBoardBootLoader, 1, false, kErrBootLoader},
      {kBoardCleanLoader, 0, false, kErrCleanLoaderBefore},
      {kBoardPowerOn, 0, false, kErrLinking},
      {kBoardCleanLoader, 1, false, kErrCleanLoaderAfter},
      {kBoardElectric, 1, true, kErrElectric},
      {kBoardClearLoopBack, 1, true, kErrLoopBack},
  };
  Build({3});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    host_.ClearMemo();
    rig_->Board().SetFault(c.command, SimPowerBoard::Fault::kWrongEcho);
    AutoMpControls controls = Controls(1, 0, "8", c.boot_loader);
    if (c.test_button) {
      controls.elec_detect = c.command == kBoardElectric;
      controls.loop_back = c.command == kBoardClearLoopBack;
      ASSERT_TRUE(station_.AutoMPTestButtonClick(controls));
    } else {
      ASSERT_TRUE(station_.STARTClick(controls));
    }
    ASSERT_TRUE(host_.PumpUntil([&] { return !host_.station_locked && Idle(); }));
    const int loader = c.test_button ? 1 : c.boot_loader;
    EXPECT_TRUE(host_.MemoHas("[err info]PW:1/Loader:" + std::to_string(loader) + "/line:" + std::to_string(c.line)));
    EXPECT_EQ(station_.Info().dwErrLine, c.line);
    EXPECT_FALSE(host_.main_locked);
    rig_->Board().SetFault(c.command, SimPowerBoard::Fault::kNone);
  }
}

TEST_F(AutoMpLine, ABoardUnpluggedInMidCycleEndsTheCycleWithItsStep) {
  station_sim::PowerBoardOptions options;
  options.never_arrives = 3;
  Build({3}, {}, options);
  ASSERT_TRUE(station_.STARTClick(Controls(0, 0, "8")));
  ASSERT_TRUE(host_.PumpUntil([&] { return station_.WaitsForLink(); }));
  rig_->UnplugBoard();
  ASSERT_TRUE(host_.PumpUntil([&] { return !host_.station_locked && Idle(); }));
  EXPECT_TRUE(host_.MemoHas("[err info]PW:0/Loader:0/line:2304"));
  EXPECT_FALSE(host_.main_locked);
  EXPECT_EQ(host_.runs, 0);
}

TEST_F(AutoMpLine, VerdictsGoToTheBoundPortOnlyAndSortingResultsEndTheCheck) {
  auto& info = station_.Info();
  for (int p = 0; p < 8; ++p) {
    info.PortInfo[p].ucDevNum = static_cast<std::uint8_t>(20 + p);
    info.PortInfo[p].ucLock = 1;
  }
  info.PortInfo[2].ucLock = 0;
  info.PortInfo[5].ucLock = 0;
  station_.Refresh_Dev_MP_Sts(99, kAutoMpMpFail);  // a drive on no board port
  for (const auto& port : info.PortInfo) EXPECT_EQ(port.ucMpSts, kAutoMpNoResult);

  // Check Fw on: a pass is marked for the check (tool mode MP only) and stays unlocked.
  info.AutoMpCheckFW = 1;
  station_.Refresh_Dev_MP_Sts(22, kAutoMpMpOk);
  EXPECT_EQ(info.PortInfo[2].ucFwTestSel, kAutoMpFwSelected);
  EXPECT_EQ(info.PortInfo[2].ucLock, 0);
  host_.tool_mode = 1;
  station_.Refresh_Dev_MP_Sts(25, kAutoMpMpOk);
  EXPECT_EQ(info.PortInfo[5].ucFwTestSel, kAutoMpFwNotSelected);

  // Sorting results count only while the check is pending; 14 returns before the locks are seen.
  station_.Check_Dev_RDT_Rst(22, kAutoMpRdtOk);
  EXPECT_EQ(info.PortInfo[2].ucRdtSts, kAutoMpRdtNone);
  StoreFlag(info.bCheckFwPending, 1);
  info.PortInfo[5].ucLock = 1;
  station_.Check_Dev_RDT_Rst(22, kAutoMpRdtRunning);
  EXPECT_EQ(host_.Sts(2), kShowFwRun);
  EXPECT_FALSE(host_.TimerArmed(kAutoMpRunTimer));
  host_.station_locked = true;
  station_.Check_Dev_RDT_Rst(22, kAutoMpRdtFail);
  EXPECT_EQ(host_.Sts(2), kShowFwFail);
  EXPECT_EQ(info.PortInfo[2].ucLock, 1);
  EXPECT_TRUE(host_.TimerArmed(kAutoMpRunTimer)) << "every port locked: the next step";
  EXPECT_EQ(info.bCheckFwPending, 0);
  EXPECT_FALSE(host_.station_locked);
  host_.KillTimer(kAutoMpRunTimer);
}

// A sorting result counts only for the drive that ran on the board port: once the station port
// holds another drive (here: another serial number in its record) the poll's result is not taken.
TEST_F(AutoMpLine, ASortingResultCountsOnlyForTheDriveThatRanOnThePort) {
  auto& info = station_.Info();
  info.AutoMpCheckFW = 1;
  host_.tool_mode = 1;
  for (int p = 0; p < 8; ++p) {
    info.PortInfo[p].ucDevNum = static_cast<std::uint8_t>(20 + p);
    info.PortInfo[p].ucLock = p == 2 ? 0 : 1;
  }
  std::strcpy(PortDevInfo[22].sBurnedSerialNum, "ZT2412A000001");
  station_.Refresh_Dev_MP_Sts(22, kAutoMpMpOk);
  StoreFlag(info.bCheckFwPending, 1);
  std::strcpy(PortDevInfo[22].sBurnedSerialNum, "ZT2412A000002");
  station_.Check_Dev_RDT_Rst(22, kAutoMpRdtOk);
  EXPECT_EQ(info.PortInfo[2].ucRdtSts, kAutoMpRdtNone);
  EXPECT_EQ(info.PortInfo[2].ucLock, 0);
  EXPECT_FALSE(host_.TimerArmed(kAutoMpRunTimer));
  std::strcpy(PortDevInfo[22].sBurnedSerialNum, "ZT2412A000001");
  station_.Check_Dev_RDT_Rst(22, kAutoMpRdtOk);
  EXPECT_EQ(info.PortInfo[2].ucRdtSts, kAutoMpRdtOk);
  EXPECT_TRUE(host_.TimerArmed(kAutoMpRunTimer));
  host_.KillTimer(kAutoMpRunTimer);
}

// A run the main window refuses is named as such in the memo, never "MP END!!!".
TEST_F(AutoMpLine, ARefusedRunIsNotReportedAsEnded) {
  Build({2});
  host_.refuse_runs = true;
  ASSERT_TRUE(station_.STARTClick(Controls(0, 0, "8")));
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.runs == 1 && Idle(); }));
  EXPECT_TRUE(host_.MemoHas("MP refused: no run took place."));
  EXPECT_FALSE(host_.MemoHas("MP END!!!"));
}

TEST_F(AutoMpLine, NoBoardChangesNothing) {
  const Auto_MP_Info before = station_.Info();
  EXPECT_FALSE(station_.STARTClick(Controls(0, 0, "8")));
  EXPECT_FALSE(station_.AutoMPTestButtonClick(Controls(0, 0, "8")));
  EXPECT_EQ(host_.Boxes(), (std::vector<std::string>{"Get HID PATH FAIL", "Get HID PATH FAIL"}));
  EXPECT_FALSE(host_.main_locked);
  EXPECT_FALSE(station_.CycleRunning());
  EXPECT_EQ(station_.Info().sHidPath, before.sHidPath);
  EXPECT_EQ(station_.Info().bRun, 0);
}

TEST_F(AutoMpLine, BadSettingsStartNothing) {
  Build({0});
  struct Case {
    int mode;
    std::string quantity;
    std::string box;
  };
  const Case cases[] = {
      {0, "x7", "'x7' is not a valid integer value"},
      {0, "", "'' is not a valid integer value"},
      {1, "0", "Device quantity must be 1 to 255."},
      {1, "256", "Device quantity must be 1 to 255."},
  };
  for (const Case& c : cases) {
    host_.ClearMemo();
    station_.Info().AutoMpDeviceQuantity = 5;
    EXPECT_FALSE(station_.STARTClick(Controls(0, c.mode, c.quantity)));
    EXPECT_EQ(host_.Boxes(), std::vector<std::string>{c.box});
    EXPECT_EQ(station_.Info().AutoMpDeviceQuantity, 5) << "nothing changes";
    EXPECT_FALSE(station_.CycleRunning());
  }
  host_.ClearMemo();
  AutoMpControls test = Controls(0, 0, "8");
  test.elec_detect = true;
  test.threshold = "7,5";
  EXPECT_FALSE(station_.AutoMPTestButtonClick(test));
  EXPECT_EQ(host_.Boxes(), std::vector<std::string>{"'7,5' is not a valid floating point value"});
  // A threshold the settings file's whole number cannot hold.
  host_.ClearMemo();
  test.threshold = "3000000000";
  EXPECT_FALSE(station_.AutoMPTestButtonClick(test));
  EXPECT_EQ(host_.Boxes(), std::vector<std::string>{"Elec Threshold must be 0 to 2147483520."});
  EXPECT_FALSE(station_.CycleRunning());
  EXPECT_TRUE(Powered().empty());
}

TEST_F(AutoMpLine, AReinsertedSsdOnALockedPortIsUnlocked) {
  Build({2, 4});
  ASSERT_EQ(GetHidDevicePath(station_.Info().sHidPath), 1);
  ASSERT_TRUE(station_.Refresh_Dev_Hid_Info());  // takes the plug flags of the first insert
  host_.ClearMemo();
  auto& port = station_.Info().PortInfo[2];
  port.ucLock = 1;
  port.ucMpSts = kAutoMpMpOk;
  station_.Info().PortInfo[4].ucLock = 1;
  rig_->ReplaceSsd(2);
  ASSERT_TRUE(station_.Refresh_Dev_Hid_Info());
  EXPECT_EQ(host_.MemoLines(), std::vector<std::string>{"~.~ Found New 3 Device!!!"});
  EXPECT_EQ(port.ucLock, 0);
  EXPECT_EQ(port.ucMpSts, kAutoMpNoResult);
  EXPECT_EQ(station_.Info().ucUnlockNum, 1);
  EXPECT_EQ(station_.Info().ucUnlockList[0], 2);
  EXPECT_EQ(station_.Info().ucOnlineNum + station_.Info().ucEmptyNum, 8);
  EXPECT_FALSE(rig_->Board().Port(2).plugged);
}

TEST_F(AutoMpLine, MultipleWithTheOperatorRunsThreeUnattendedCycles) {
  station_sim::PowerBoardOptions options;
  options.operator_delay_s = 5;
  Build({1, 3, 4, 6}, {}, options);
  ASSERT_TRUE(station_.STARTClick(Controls(0, 1, "4")));
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.MemoCount("MP END!!!") == 3; }));
  station_.STOPClick();
  EXPECT_EQ(results_.size(), 12u);
  std::map<int, int> per_port;
  for (const auto& r : results_) {
    EXPECT_EQ(r.result, kAutoMpMpOk);
    ASSERT_NE(r.board_port, -1) << "each result on its board port";
    EXPECT_EQ(r.port, DrivePortOf(r.board_port));
    ++per_port[r.board_port];
  }
  EXPECT_EQ(per_port, (std::map<int, int>{{1, 3}, {3, 3}, {4, 3}, {6, 3}}));
  EXPECT_GE(rig_->Replacements(), 8);
  EXPECT_GE(host_.MemoCount("~.~ Found New 2 Device!!!"), 2) << "a replacement before each later cycle";
}

// ---- The current and loop-back tests ----

TEST_F(AutoMpLine, CurrentTestListsUnlockedPortsAndReportsThoseAboveTheThreshold) {
  Build({0, 1, 2, 3, 4, 5, 6, 7});
  auto& info = station_.Info();
  ASSERT_EQ(GetHidDevicePath(info.sHidPath), 1);
  ASSERT_TRUE(Power_On_All_HidDev(info));
  for (int p = 0; p < 8; ++p) rig_->Board().SetCurrent(p, 700);
  rig_->Board().SetCurrent(4, 701);
  info.PortInfo[1].ucLock = 1;
  info.PortInfo[3].ucLock = 1;
  info.AutoMpElecThold = 7;
  ASSERT_TRUE(station_.Check_Electric_Detect());
  EXPECT_EQ(host_.MemoLines(),
            (std::vector<std::string>{"*****Electric detect*****", "0-M.2 is 7.00(mA)", "2-M.2 is 7.00(mA)",
                                      "4-M.2 is 7.01(mA)", "4-M.2 Electric test fail", "5-M.2 is 7.00(mA)",
                                      "6-M.2 is 7.00(mA)", "7-M.2 is 7.00(mA)"}));
  host_.ClearMemo();
  info.AutoMpElecThold = 0;
  ASSERT_TRUE(station_.Check_Electric_Detect());
  EXPECT_EQ(host_.MemoLines().size(), 7u) << "no limit: listed, none failed";
  rig_->Board().SetFault(kBoardElectric, SimPowerBoard::Fault::kNoReply);
  EXPECT_FALSE(station_.Check_Electric_Detect());
  rig_->Board().SetFault(kBoardElectric, SimPowerBoard::Fault::kNone);
  Power_Off_All_HidDev(info);
}

TEST_F(AutoMpLine, TestButtonWithNoTestTickedAddsOneLineAndStartsNothing) {
  Build({0});
  EXPECT_FALSE(station_.AutoMPTestButtonClick(Controls(0, 0, "8")));
  EXPECT_EQ(host_.MemoLines(), std::vector<std::string>{"No test items,plesae select test items!!!."});
  EXPECT_FALSE(host_.station_locked);
  EXPECT_FALSE(station_.CycleRunning());
  EXPECT_FALSE(station_.ResetRunning());
}

TEST_F(AutoMpLine, LoopBackSwitchesEachLinkedDrivesBoardPortAndClearsIt) {
  station_sim::PowerBoardOptions options;
  options.unrelated_with = 5;  // connected, but on no board port
  Build({2, 5}, {}, options);
  std::vector<int> looped;
  AutoMpControls controls = Controls(0, 0, "8");
  controls.loop_back = true;
  ASSERT_TRUE(station_.AutoMPTestButtonClick(controls));
  ASSERT_TRUE(host_.PumpUntil([&] {
    for (int p = 0; p < 8; ++p) {
      if (rig_->Board().Port(p).loop_back && std::find(looped.begin(), looped.end(), p) == looped.end()) {
        looped.push_back(p);
      }
    }
    return !host_.station_locked && Idle();
  }));
  EXPECT_TRUE(host_.MemoHas("Loop back test done. "));
  std::sort(looped.begin(), looped.end());
  EXPECT_EQ(looped, (std::vector<int>{2, 5}));
  for (int p = 0; p < 8; ++p) EXPECT_FALSE(rig_->Board().Port(p).loop_back) << p;
  EXPECT_TRUE(host_.MemoHas("[2]start to loop back!\n"));
  EXPECT_TRUE(host_.MemoHas("[5]start to loop back!\n"));
  EXPECT_TRUE(host_.MemoHas("[13]not on the power board"));
  EXPECT_EQ(host_.runs, 0);
  EXPECT_FALSE(host_.MemoHas("[err info]PW:1/Loader:1/line:2335"));
}

TEST_F(AutoMpLine, LoopBackDoesNotRunOnOldRecordsWhenAPageRefusesAValue) {
  Build({2});
  host_.pages_accepted = false;
  AutoMpControls controls = Controls(0, 0, "8");
  controls.loop_back = true;
  ASSERT_TRUE(station_.AutoMPTestButtonClick(controls));
  ASSERT_TRUE(host_.PumpUntil([&] { return !host_.station_locked && Idle(); }));
  EXPECT_TRUE(host_.MemoHas("The settings pages hold a value that was refused."));
  EXPECT_FALSE(host_.MemoHas("[2]start to loop back!\n"));
  EXPECT_EQ(station_.Info().dwErrLine, kErrLoopBack);
  for (int p = 0; p < 8; ++p) EXPECT_FALSE(rig_->Board().Port(p).loop_back) << p;
}

}  // namespace
}  // namespace auto_mp_test
