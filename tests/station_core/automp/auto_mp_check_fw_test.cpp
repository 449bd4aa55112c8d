// The firmware check by formatting: the script and batch texts, the guard, and the check after a
// production run on the simulated board, where the simulated runner writes the partition table
// and the file system into the drives' own sectors and the simulated volume system reads them.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "station/core/automp/auto_mp_check_fw.h"
#include "station/sim/sim_format_runner.h"
#include "tests/station_core/automp/auto_mp_line.h"
#include "tests/support/trace_capture.h"

namespace auto_mp_test {
namespace {

using namespace station;
using station_sim::SimFormatRunner;

TEST(CheckFwTexts, ScriptBatchAndParametersForDiskThree) {
  EXPECT_EQ(DiskPartScript(3, false),
            "select disk 3\r\nclean\r\nconvert gpt\r\ncreate partition primary\r\nformat fs=ntfs quick\r\nassign\r\n"
            "exit\r\n");
  EXPECT_EQ(DiskPartScript(3, true), "exit\r\n");
  EXPECT_EQ(FormatBatch(3), "@echo off\r\ndiskpart /s diskpart3.txt \r\ndel diskpart3.txt\r\ndel format3.bat\r\n");
  EXPECT_EQ(FormatParameters(3), "/c format3.bat\r\n");
  EXPECT_EQ(DiskPartFileName("/tool/", 3), "/tool/diskpart3.txt");
  EXPECT_EQ(FormatBatFileName("/tool/", 3), "/tool/format3.bat");
  // Full numbers: disk 259 is not disk 3.
  EXPECT_EQ(DiskPartScript(259, false).substr(0, 17), "select disk 259\r\n");
}

class CheckFw : public AutoMpLine {
 protected:
  void SetUp() override {
    AutoMpLine::SetUp();
    tool_ = folder_.path().string() + "/";
    AP_OtSet.sToolPath = tool_;
    previous_runner_ = SetFormatRunner(&runner_);
    runner_.SetDuration(3000);
  }
  void TearDown() override {
    AutoMpLine::TearDown();
    SetFormatRunner(previous_runner_);
  }
  void BuildLine(const std::vector<int>& ssds, StationOptions drives = {}) {
    station_sim::PowerBoardOptions options;
    options.volumes = &volumes_;
    Build(ssds, drives, options);
  }
  static std::uint32_t DiskOf(int p) { return station_sim::kFirstDiskNumber + p; }
  AutoMpControls CheckControls() {
    AutoMpControls c = Controls(0, 0, "8");
    c.check_fw = true;
    return c;
  }
  bool Finished() { return (host_.MemoHas("done ...\r\n") || !host_.station_locked) && Idle() && Powered().empty(); }
  bool FilesLeft() {
    for (const auto& entry : std::filesystem::directory_iterator(tool_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("diskpart", 0) == 0 || name.rfind("format", 0) == 0) return true;
    }
    return false;
  }

  std::string tool_;
  SimFormatRunner runner_{volumes_};
  FormatRunner* previous_runner_ = nullptr;
};

TEST_F(CheckFw, PassedDrivesAreFormattedAndJudgedByTheirNewVolume) {
  StationOptions drives;
  drives.faults.push_back({3, SimFaultKind::kFlashInterface});  // board port 2 fails the run
  BuildLine({0, 2, 5}, drives);
  ASSERT_TRUE(station_.STARTClick(CheckControls()));
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.MemoHas("done ...\r\n") && Idle() && Powered().empty(); }));

  const auto& info = station_.Info();
  const std::vector<std::string> all = {"select disk " + std::to_string(DiskOf(0)), "clean", "convert gpt",
                                        "create partition primary", "format fs=ntfs quick", "assign", "exit"};
  std::set<char> letters;
  for (int p : {0, 5}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(info.PortInfo[p].ucFwTestSts, kAutoMpFwOk);
    EXPECT_EQ(host_.Sts(p), kShowFwOk);
    EXPECT_EQ(info.PortInfo[p].ucLock, 1);
    const char letter = static_cast<char>(info.PortInfo[p].cDriveLetter);
    EXPECT_TRUE(host_.MemoHas("disk" + std::to_string(DiskOf(p)) + ": " + letter));
    letters.insert(letter);
    auto commands = runner_.Commands(DiskOf(p));
    ASSERT_EQ(commands.size(), all.size());
    EXPECT_EQ(commands[0], "select disk " + std::to_string(DiskOf(p)));
    EXPECT_TRUE(std::equal(all.begin() + 1, all.end(), commands.begin() + 1));
    // The file system is in the drive's own sectors.
    EXPECT_TRUE(station_sim::HoldsNtfsVolume(*platform::sim::DriveSectorStore(rig_->DriveAt(p))));
  }
  EXPECT_EQ(letters.size(), 2u) << "each its own letter";
  EXPECT_EQ(info.PortInfo[2].ucMpSts, kAutoMpMpFail);
  EXPECT_EQ(info.PortInfo[2].ucFwTestSts, kAutoMpFwNone) << "not checked: no firmware verdict";
  EXPECT_TRUE(runner_.Commands(DiskOf(2)).empty()) << "the failed drive is not formatted";
  EXPECT_FALSE(station_sim::HoldsNtfsVolume(*platform::sim::DriveSectorStore(rig_->DriveAt(2))));
  EXPECT_FALSE(FilesLeft());
  // The next board refresh shows what the memo says of each port: the failed run's MP-FAIL.
  EXPECT_TRUE(host_.MemoHas("SSD 3 (port " + std::to_string(DrivePortOf(2)) + "): MP-FAIL"));
  ASSERT_TRUE(station_.Refresh_Dev_Hid_Info());
  EXPECT_EQ(host_.Sts(2), kShowMpFail);
  EXPECT_EQ(host_.Sts(0), kShowFwOk);
}

TEST_F(CheckFw, ARunnerThatNeverFinishesTimesOutAfterSixtyPasses) {
  BuildLine({1});
  runner_.SetFault(DiskOf(1), SimFormatRunner::Fault::kNeverFinish);
  const std::uint64_t start = platform::NowMs();
  ASSERT_TRUE(station_.STARTClick(CheckControls()));
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.MemoHas("Check Format Time out..."); }));
  const std::uint64_t timed_out = platform::NowMs();
  ASSERT_TRUE(host_.PumpUntil([&] { return !host_.station_locked && Idle(); }));
  EXPECT_TRUE(host_.MemoHas("[err info]PW:0/Loader:0/line:2427"));
  EXPECT_GE(timed_out - start, 60000u);
  EXPECT_TRUE(FilesLeft()) << "an unfinished format keeps its files";
  EXPECT_TRUE(host_.Boxes().empty()) << "no watchdog during the passes";
}

TEST_F(CheckFw, ARefusedStartFailsOnlyItsPortAndAFailedFormatIsNotJudgedByAnOldVolume) {
  BuildLine({3, 4, 6});
  runner_.SetFault(DiskOf(3), SimFormatRunner::Fault::kRefuseStart);
  runner_.SetFault(DiskOf(6), SimFormatRunner::Fault::kFailAt, "clean");
  // Port 6's SSD already holds a volume, which the system gives a letter when the drive arrives.
  station_sim::WriteGptNtfs(*platform::sim::DriveSectorStore(rig_->DriveAt(6)));
  AP_INIState.EnNoCheckPartition = 1;
  ASSERT_TRUE(station_.STARTClick(CheckControls()));
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.MemoHas("done ...\r\n") && Idle() && Powered().empty(); }));
  const auto& info = station_.Info();
  EXPECT_EQ(info.PortInfo[3].ucFwTestSts, kAutoMpFwFail);
  EXPECT_EQ(host_.Sts(3), kShowFwFail);
  EXPECT_TRUE(host_.MemoHas("disk" + std::to_string(DiskOf(3)) + ":format not started: the start was refused"));
  EXPECT_EQ(info.PortInfo[4].ucFwTestSts, kAutoMpFwOk);
  EXPECT_EQ(info.PortInfo[6].ucFwTestSts, kAutoMpFwFail);
  EXPECT_TRUE(host_.MemoHas("disk" + std::to_string(DiskOf(6)) + ":format fail"));
  EXPECT_EQ(host_.Sts(6), kShowFwFail);
  EXPECT_EQ(runner_.Starts(), 2);
  // The refused start takes its batch back; its script stays, as nothing ran to delete it.
  EXPECT_FALSE(Check_Format_Bat_Exist(tool_, DiskOf(3)));
  EXPECT_TRUE(std::filesystem::exists(DiskPartFileName(tool_, DiskOf(3))));
  std::filesystem::remove(DiskPartFileName(tool_, DiskOf(3)));
  EXPECT_FALSE(FilesLeft());
}

// Multiple with seven SSDs a cycle on the eight-port board: a passed SSD behind the seventh
// unlocked port is still linked for the check and judged, never failed on no port.
TEST_F(CheckFw, APassedSsdBeyondTheQuantityIsLinkedForTheCheck) {
  BuildLine({0, 1, 2, 3, 4, 5, 6, 7});
  auto& info = station_.Info();
  ASSERT_EQ(GetHidDevicePath(info.sHidPath), 1);
  ASSERT_TRUE(station_.Refresh_Dev_Hid_Info());  // takes the plug flags of the first insert
  info.AutoMpMode = 1;
  info.AutoMpDeviceQuantity = 7;
  info.AutoMpCheckFW = 1;
  StoreFlag(info.bRun, 1);
  // SSD 8 passed the last run; the other seven came in since and wait for theirs.
  info.PortInfo[7].ucMpSts = kAutoMpMpOk;
  info.PortInfo[7].ucFwTestSel = kAutoMpFwSelected;
  StoreFlag(info.bCheckFwPending, 1);
  station_.WMTimer(kAutoMpRunTimer);
  const auto verdict = [&] {
    for (const auto& line : host_.MemoLines()) {
      if (line.rfind("SSD 8 (", 0) == 0) return line;
    }
    return std::string();
  };
  ASSERT_TRUE(host_.PumpUntil([&] { return !verdict().empty(); }));
  EXPECT_EQ(verdict(), "SSD 8 (port " + std::to_string(DrivePortOf(7)) + "): FW-OK");
  EXPECT_EQ(host_.Sts(7), kShowFwOk);
  for (const auto& line : host_.MemoLines()) EXPECT_EQ(line.find("FW-FAIL"), std::string::npos) << line;
}

TEST_F(CheckFw, ADriveWhoseDeviceNumberCannotBeReadEndsTheCheck) {
  Build({2, 6});  // the drives are no disks of the volume system
  ASSERT_TRUE(station_.STARTClick(CheckControls()));
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.MemoHas("*****Check Fw Test*****") && !host_.station_locked && Idle(); }));
  EXPECT_EQ(host_.MemoCount("Get fail"), 1) << "the first selected port ends the check";
  EXPECT_TRUE(host_.MemoHas("[err info]PW:0/Loader:0/line:2427"));
  EXPECT_EQ(station_.Info().PortInfo[2].ucFwTestSts, kAutoMpFwFail);
  EXPECT_EQ(station_.Info().PortInfo[2].DiskNumber[0], 0xFF);
  EXPECT_EQ(runner_.Starts(), 0);
}

TEST_F(CheckFw, InToolModeSortTheSortingResultsDecideAndEndTheCycle) {
  BuildLine({0, 7});
  host_.tool_mode = 1;
  ASSERT_TRUE(station_.STARTClick(CheckControls()));
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.MemoHas("MP END!!!") && station_.Info().bCheckFwPending == 1; }));
  host_.PumpSystemMs(3000);
  const auto& info = station_.Info();
  EXPECT_EQ(runner_.Starts(), 0) << "no format in tool mode SORT";
  EXPECT_EQ(info.bCheckFwPending, 1);
  EXPECT_EQ(Powered(), (std::vector<int>{0, 7})) << "the drives keep sorting";
  EXPECT_TRUE(host_.station_locked);
  EXPECT_TRUE(host_.MemoHas("Check Fw: waiting for the sorting result of SSD 1, 8 from the sorting status poll..."));
  station_.Check_Dev_RDT_Rst(DrivePortOf(0), kAutoMpRdtOk);
  EXPECT_FALSE(host_.TimerArmed(kAutoMpRunTimer));
  station_.Check_Dev_RDT_Rst(DrivePortOf(7), kAutoMpRdtFail);
  EXPECT_EQ(host_.Sts(0), kShowFwOk);
  EXPECT_EQ(host_.Sts(7), kShowFwFail);
  // The verdicts name the board port of the tile and the station's port of the run log.
  EXPECT_TRUE(host_.MemoHas("SSD 1 (port " + std::to_string(DrivePortOf(0)) + "): FW-OK"));
  EXPECT_TRUE(host_.MemoHas("SSD 8 (port " + std::to_string(DrivePortOf(7)) + "): FW-FAIL"));
  EXPECT_FALSE(host_.station_locked);
  // Timer 132: mode Once ends with the board reset.
  ASSERT_TRUE(host_.PumpUntil([&] { return Idle() && Powered().empty(); }));
  EXPECT_EQ(host_.runs, 1);
}

// Multiple: the sorting results end the check, and the next cycle that timer 132 starts holds
// the main window and the station's controls as the first did.
TEST_F(CheckFw, InToolModeSortTheNextMultipleCycleRunsLocked) {
  BuildLine({0});
  host_.tool_mode = 1;
  AutoMpControls controls = CheckControls();
  controls.mode = 1;
  controls.quantity = "1";
  ASSERT_TRUE(station_.STARTClick(controls));
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.MemoHas("MP END!!!") && station_.Info().bCheckFwPending == 1; }));
  station_.Check_Dev_RDT_Rst(DrivePortOf(0), kAutoMpRdtOk);
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.MemoHas("Please replace SSD..."); }));
  EXPECT_TRUE(host_.main_locked);
  EXPECT_TRUE(host_.station_locked);
  station_.STOPClick();
  ASSERT_TRUE(host_.PumpUntil([&] { return !station_.Busy(); }));
  EXPECT_FALSE(host_.main_locked);
}

// Multiple with a quantity of one and two SSDs: the check waits only for the SSD that ran, the
// other is not checked, and the next cycle follows and runs it.
TEST_F(CheckFw, InToolModeSortAnSsdBeyondTheQuantityIsRunByTheNextCycle) {
  BuildLine({0, 3});
  host_.tool_mode = 1;
  AutoMpControls controls = CheckControls();
  controls.mode = 1;
  controls.quantity = "1";
  ASSERT_TRUE(station_.STARTClick(controls));
  ASSERT_TRUE(host_.PumpUntil([&] {
    return host_.MemoHas("Check Fw: waiting for the sorting result of SSD 1 from the sorting status poll...");
  }));
  EXPECT_TRUE(host_.MemoHas("SSD 4 (not run in this cycle): not checked"));
  EXPECT_EQ(host_.runs, 1);
  station_.Check_Dev_RDT_Rst(DrivePortOf(0), kAutoMpRdtOk);
  EXPECT_EQ(host_.Sts(0), kShowFwOk);
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.MemoCount("MP END!!!") == 2; }));
  EXPECT_TRUE(host_.MemoHas("*****4 Dev Link OK*****"));
  EXPECT_EQ(station_.Info().PortInfo[3].ucMpSts, kAutoMpMpOk);
}

TEST_F(CheckFw, TheGuardLeavesTheSystemDiskAndAnotherDrivesDiskWithAnExitOnlyScript) {
  auto system = std::make_shared<platform::sim::MemorySectorStore>(1 << 20);
  station_sim::WriteGptNtfs(*system);
  volumes_.AddDisk("sysdisk", system, {7, platform::VolumeDriveType::kFixed, "C"});
  auto other = std::make_shared<platform::sim::MemorySectorStore>(1 << 20);
  volumes_.AddDisk("usbdisk", other, {9, platform::VolumeDriveType::kRemovable, ""});
  EXPECT_TRUE(Is_System_Disk(7));
  EXPECT_FALSE(Is_System_Disk(7 + 256));

  EXPECT_EQ(Gen_DiskPart_File(tool_, 7, "sysdisk"), DiskPartFile::kExitOnly);
  EXPECT_EQ(Gen_DiskPart_File(tool_, 7, "usbdisk"), DiskPartFile::kExitOnly) << "n is not the drive's own disk";
  std::ifstream in(DiskPartFileName(tool_, 7), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "exit\r\n");
  EXPECT_EQ(Gen_DiskPart_File(tool_, 9, "usbdisk"), DiskPartFile::kWritten);
  EXPECT_EQ(Gen_DiskPart_File("/nonexistent/qx/", 9, "usbdisk"), DiskPartFile::kFailed);
  // A system disk that cannot be told: any disk may be it, so none is formatted.
  volumes_.SetFault(platform::sim::SimVolumes::Fault::kSystemDiskQuery, true);
  EXPECT_TRUE(Is_System_Disk(9));
  std::string why;
  EXPECT_EQ(Gen_DiskPart_File(tool_, 9, "usbdisk", &why), DiskPartFile::kExitOnly);
  EXPECT_EQ(why, "it may hold the system");
  volumes_.SetFault(platform::sim::SimVolumes::Fault::kSystemDiskQuery, false);

  // A disk the runner refuses (on Linux: mounted, swap, not bridged) gets the exit-only script.
  class Refusing : public FormatRunner {
   public:
    std::optional<std::string> Refusal(std::uint32_t, const std::string&) override { return "holds swap"; }
    bool Start(const std::string&, std::uint32_t, std::shared_ptr<void>) override {
      ++starts;
      return true;
    }
    std::optional<bool> Outcome(std::uint32_t) override { return true; }
    int starts = 0;
  } refusing;
  SetFormatRunner(&refusing);
  EXPECT_EQ(Gen_DiskPart_File(tool_, 9, "usbdisk"), DiskPartFile::kExitOnly);
  SetFormatRunner(&runner_);
}

TEST_F(CheckFw, TheVolumeTableListsEveryLetterWithItsDisk) {
  auto system = std::make_shared<platform::sim::MemorySectorStore>(1 << 20);
  station_sim::WriteGptNtfs(*system);
  volumes_.AddDisk("sysdisk", system, {9, platform::VolumeDriveType::kFixed, "C"});
  volumes_.AddOtherLetter('Z', platform::VolumeDriveType::kRemote);
  station_.Get_ALL_Disk_Number_Info(true);
  const auto& info = station_.Info();
  ASSERT_EQ(info.ucDiskCnt, 2);
  EXPECT_EQ(info.DiskTbl[0].DeviceType, 7u);
  EXPECT_EQ(info.DiskTbl[0].DeviceNumber, 9u);
  EXPECT_EQ(info.DiskTbl[0].DriveLetter, static_cast<std::uint32_t>('C'));
  EXPECT_EQ(info.DiskTbl[1].DeviceNumber, 255u);
  EXPECT_EQ(info.DiskTbl[1].DriveLetter, static_cast<std::uint32_t>('Z'));
  EXPECT_EQ(info.DiskTbl[2].DriveLetter, 0xFFFFFFFFu);
  EXPECT_EQ(host_.MemoLines(), (std::vector<std::string>{"C:7/9/C", "Z:fail"}));

  // Without full: only letters not yet listed are added.
  auto usb = std::make_shared<platform::sim::MemorySectorStore>(1 << 20);
  station_sim::WriteGptNtfs(*usb);
  volumes_.AddDisk("usbdisk", usb, {4, platform::VolumeDriveType::kRemovable, "E"});
  host_.ClearMemo();
  station_.Get_ALL_Disk_Number_Info(false);
  ASSERT_EQ(info.ucDiskCnt, 3);
  EXPECT_EQ(info.DiskTbl[2].DeviceNumber, 4u);
  EXPECT_EQ(host_.MemoLines(), std::vector<std::string>{"E:7/4/E"});
  station_.Get_ALL_Disk_Number_Info(true);
  EXPECT_EQ(info.ucDiskCnt, 3);
}

// A device number that cannot be read says why in the trace: a path that names nothing cannot be
// opened; a volume that is there but gives no number failed the query, with the system's error.
TEST_F(CheckFw, AnUnreadableDeviceNumberTracesWhy) {
  volumes_.AddOtherLetter('Z', platform::VolumeDriveType::kRemote);
  platform::StorageDeviceNumber number;
  TraceCapture trace;
  EXPECT_FALSE(GetPhysicalDeviceNumber("\\\\.\\Q:", number));
  EXPECT_NE(trace.All().find("######### - INVALID_HANDLE_VALUE!\n"), std::string::npos);
  EXPECT_EQ(trace.All().find("DeviceIoControl"), std::string::npos);
  EXPECT_FALSE(GetPhysicalDeviceNumber("\\\\.\\Z:", number));
  EXPECT_NE(trace.All().find("DeviceIoControl \\\\.\\Z: failed:" + std::to_string(ENOTSUP) + "\n"), std::string::npos)
      << trace.All();
}

// A format run is a job on its own drive at the power gate: while it runs, the port button of
// another port changes that port's power at once, and its own port's change waits for its end.
TEST_F(CheckFw, AFormatRunHoldsOnlyItsOwnPortsPowerChange) {
  BuildLine({1, 2});
  ASSERT_TRUE(station_.STARTClick(Controls(1, 0, "8")));  // Power Ctrl: both linked and left powered
  ASSERT_TRUE(host_.PumpUntil([&] { return Idle() && !host_.station_locked && Powered() == std::vector<int>{1, 2}; }));
  const int drive = station_.Info().PortInfo[1].ucDevNum;
  ASSERT_NE(drive, kAutoMpNoDevice);
  std::atomic<int> cut_under_run{0};
  rig_->SetSupplyObserver([&](int, bool live, bool job_on_drive) {
    if (!live && job_on_drive) ++cut_under_run;
  });
  runner_.SetDuration(10000);
  auto job = std::make_shared<platform::DriveJob>(AP_Instance[drive].pDevicePath);
  ASSERT_TRUE(*job);
  ASSERT_TRUE(runner_.Start(tool_, DiskOf(1), std::move(job)));

  ASSERT_TRUE(station_.Dev_BTClick(2, true, 0));
  ASSERT_TRUE(host_.PumpUntil([&] { return !station_.Busy(); }, 5000)) << "the other port's change did not wait";
  EXPECT_EQ(Powered(), std::vector<int>{1});
  ASSERT_TRUE(runner_.RunsUnderWay());
  ASSERT_TRUE(station_.Dev_BTClick(1, true, 0));
  host_.PumpSystemMs(2000);
  EXPECT_EQ(Powered(), std::vector<int>{1}) << "its own port's change waits for the run";
  ASSERT_TRUE(host_.PumpUntil([&] { return !station_.Busy(); }));
  EXPECT_TRUE(Powered().empty());
  EXPECT_FALSE(runner_.RunsUnderWay());
  EXPECT_EQ(cut_under_run.load(), 0);
  EXPECT_TRUE(host_.Boxes().empty());
}

// STOP while the format runs are on their disks (a run that takes long, one that never ends):
// STOP returns at once, the runs end after their current command, and only then is the board
// reset; no port loses its power while a run is on its drive.
class CheckFwStopDuringFormat : public CheckFw, public ::testing::WithParamInterface<SimFormatRunner::Fault> {};

TEST_P(CheckFwStopDuringFormat, TheBoardIsResetOnlyOnceTheRunsHaveEnded) {
  BuildLine({0, 5});
  runner_.SetDuration(40000);
  for (int p : {0, 5}) runner_.SetFault(DiskOf(p), GetParam());
  std::atomic<int> cut_under_run{0};
  rig_->SetSupplyObserver([&](int, bool live, bool job_on_drive) {
    if (!live && job_on_drive) ++cut_under_run;
  });
  ASSERT_TRUE(station_.STARTClick(CheckControls()));
  ASSERT_TRUE(host_.PumpUntil([&] { return runner_.Starts() == 2 && host_.MemoHas("Check Format Result...\r\n"); }));
  host_.PumpSystemMs(1000);
  ASSERT_TRUE(runner_.RunsUnderWay());
  station_.STOPClick();
  ASSERT_TRUE(host_.PumpUntil([&] { return Idle() && !host_.main_locked && Powered().empty(); }));
  EXPECT_FALSE(runner_.RunsUnderWay());
  EXPECT_EQ(cut_under_run.load(), 0);
  EXPECT_FALSE(host_.station_locked);
}

INSTANTIATE_TEST_SUITE_P(LongAndHung, CheckFwStopDuringFormat,
                         ::testing::Values(SimFormatRunner::Fault::kNone, SimFormatRunner::Fault::kNeverFinish));

// STOP inside the synchronous production run ends the station's work: once the run returns, no
// thread powers, links or formats anything, in mode Once and in mode Multiple.
class CheckFwStop : public CheckFw, public ::testing::WithParamInterface<int> {};

TEST_P(CheckFwStop, StopDuringTheRunLeavesNoPortPoweredAndNoLinkAfterIt) {
  BuildLine({0, 3, 6});
  bool stopped = false;
  host_.during_run = [&] {
    station_.STOPClick();
    stopped = true;
  };
  AutoMpControls controls = CheckControls();
  controls.mode = GetParam();
  controls.quantity = "3";
  ASSERT_TRUE(station_.STARTClick(controls));
  ASSERT_TRUE(host_.PumpUntil([&] { return stopped && host_.MemoHas("MP END!!!") && Idle(); }));
  host_.PumpSystemMs(30000);
  EXPECT_TRUE(Idle());
  EXPECT_TRUE(Powered().empty());
  const auto memo = host_.MemoLines();
  const auto stop = std::find(memo.begin(), memo.end(), "Stop Auto MP Tool.");
  ASSERT_NE(stop, memo.end());
  for (auto line = stop; line != memo.end(); ++line) {
    EXPECT_EQ(line->find("Link"), std::string::npos) << *line;
    EXPECT_EQ(line->find("Check Fw"), std::string::npos) << *line;
    EXPECT_EQ(line->find("Online Device"), std::string::npos) << *line;
  }
  EXPECT_EQ(runner_.Starts(), 0);
  EXPECT_EQ(host_.runs, 1);
  EXPECT_FALSE(host_.station_locked);
  EXPECT_FALSE(host_.main_locked);
  EXPECT_FALSE(host_.TimerArmed(kAutoMpRunTimer));
  EXPECT_FALSE(host_.TimerArmed(kAutoMpWatchdogTimer));
  EXPECT_TRUE(host_.Boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(OnceAndMultiple, CheckFwStop, ::testing::Values(0, 1));

}  // namespace
}  // namespace auto_mp_test
