// START: the checks that refuse a run before any drive is touched, the removal of data
// partitions, the barcode boxes, the version stamps and the sorting poll after a SORT run.
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "simdrive/backend/volumes_sim.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/proc/mode_control.h"
#include "qxlib/transport/vendor_exchange.h"
#include "qxlib/proc/sys_reads.h"
#include "station/core/run/serial_plan.h"
#include "tests/station_core/engine_fixture.h"
#include "tests/support/replace_fault.h"

namespace engine_test {
namespace {

// The window as START sees it: each of its own checks can be made to refuse.
class StartHost : public FakeHost {
 public:
  bool fields = true;
  bool serial = true;
  bool pages = true;
  bool derive = true;
  bool images = true;
  std::vector<bool> running;
  int serial_checks = 0;
  std::string record_path;  // of the record of serial numbers given ("" none)
  bool counter_kept = true;  // the settings file can keep the serial number counter
  int runs_started = 0;  // the refresh begins here

  // Every check passes again; the check list, messages and controls' history start afresh.
  void Reset() {
    fields = serial = pages = derive = images = true;
    running.clear();
    runs_started = 0;
    messages.clear();
    items = MpCheckList();
  }

  std::string SerialRecordPath() override { return record_path; }
  bool CanReserveSerialNumbers(std::string& why) override {
    if (!counter_kept) why = "The counter cannot be kept.\n";
    return counter_kept;
  }
  void SetRunning(bool on) override { running.push_back(on); }
  void RunStarted() override { ++runs_started; }
  bool CheckEmptyFields() override { return fields; }
  bool CheckSerialNumberSetting() override {
    ++serial_checks;
    return serial;
  }
  bool UpdateUI2Struct() override { return pages; }
  bool ChangeGlobalParameter() override { return derive; }
  bool CheckBinBeforeExecute() override { return images; }
};

class StartTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    start_.items = MpCheckList();
    platform::SetVolumeSystem(&volumes_);
  }
  void TearDown() override {
    platform::SetVolumeSystem(nullptr);
    gJMGlobal.sFWBinVer.clear();
    gJMGlobal.sGDPBinVer.clear();
    for (auto& state : g_PortRdtState) state = 0;
    EngineTest::TearDown();
  }

  // A drive in its system firmware whose first sector holds an MBR with an NTFS partition.
  Drive& AttachWithPartition(int slot, int port) {
    simdrive::DriveConfig config;
    config.controller.program = simdrive::Program::System;
    Drive& d = Attach(slot, port, config);
    store_ = platform::sim::DriveSectorStore(d.sim.drive);
    std::uint8_t mbr[512] = {};
    mbr[450 + 32] = 7;
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    store_->WriteSector(0, mbr);
    volumes_.AddDisk(PortDevInfo[port].sDevicePath, store_, {});
    EXPECT_EQ(VC_EnableVendorCmd(static_cast<BYTE>(port)), 1) << "as discovery leaves a drive";
    g_PortCount = 16;  // the ports discovery enumerated
    return d;
  }
  std::uint8_t FirstSectorByte(int offset) const {
    std::uint8_t sector[512];
    store_->ReadSector(0, sector);
    return sector[offset];
  }

  StartHost start_;
  platform::sim::SimVolumes volumes_;
  std::shared_ptr<platform::sim::SectorStore> store_;
};

TEST_F(StartTest, EachFailedCheckStopsStartWithItsMessageAndRunsNoDrive) {
  // The firmware image's version text: the chip name sits at characters 47 to 53.
  const std::string kChipAt47 = std::string(46, 'x');
  struct Case {
    const char* name;
    std::function<void(StartHost&)> set;
    const char* message;  // nullptr: the window's own check told the operator
  };
  const Case cases[] = {
      {"empty field", [](StartHost& h) { h.fields = false; }, nullptr},
      {"serial-number setting",
       [](StartHost& h) {
         AP_INIState.SNInputMode = 1;
         h.serial = false;
       },
       nullptr},
      {"matrix ODT",
       [](StartHost&) {
         AP_ParaSet.EN_MATRIX_ODT = 1;
         AP_FwSet.timing_setting_after_setfeature.Matrix_Odt_En = 0;
       },
       "Please Check TMC.ini and Para.ini! Matrix ODT Setting Fail!\n"},
      {"no test item",
       [](StartHost& h) {
         for (auto& item : h.items) item.checked = false;
       },
       "Please select test item!"},
      {"a page refused a value", [](StartHost& h) { h.pages = false; }, nullptr},
      {"flash type refused", [](StartHost& h) { h.derive = false; }, nullptr},
      {"images refused", [](StartHost& h) { h.images = false; }, nullptr},
      {"banks beyond the tables",
       [](StartHost&) {
         AP_INIState.MaxPhyBank = 8;
         AP_FlashSet.ucDiePerCE = 2;
       },
       "CE and die count exceed the 8 bank positions of the tables!"},
      {"DRAM test without a DRAM type",
       [](StartHost&) {
         AP_INIState.TestItemFlags[kCodeDramTest] = 1;
         AP_INIState.DramProfile = 0;
       },
       "Please select a DRAM type!"},
      {"DRAM image on a DRAM-less station",
       [&](StartHost&) {
         gJMGlobal.sFWBinVer = kChipAt47 + "KVR7536";
         AP_INIState.FWOneBinName = "A.bin";
         AP_INIState.EnDRAMless = 1;
       },
       "The \"A.bin\" is for KVR7536(DRAM)!\n"},
      {"DRAM-less image on a DRAM station",
       [&](StartHost&) {
         gJMGlobal.sFWBinVer = kChipAt47 + "KVR7548";
         AP_INIState.FWOneBinName = "B.bin";
         AP_INIState.EnDRAMless = 0;
       },
       "The \"B.bin\" is for KVR7548(DRAMless)!\n"},
      {"HSPD over a third of the capacity",
       [](StartHost&) {
         AP_INIState.fIDEMACapacity = 300;
         AP_INIState.wHSPDCapacity = 101;
       },
       "Please adjust HSPD Capacity.\nIt's over (IDEMA/3) Capacity!"},
      {"dynamic cache over HSPD",
       [](StartHost&) {
         AP_INIState.fIDEMACapacity = 300;
         AP_INIState.wHSPDCapacity = 50;
         AP_INIState.dwDynamicCacheOnce = 51;
       },
       "Please adjust Dynamic Cache Once.\nIt's over HSPD Capacity!"},
  };
  Attach(0, 5);
  AP_INIState.SNInputMode = 0;  // no serial-number check unless a case asks for one
  const INIStateRecord settings = AP_INIState;
  const auto para = AP_ParaSet;
  const auto fw = AP_FwSet;
  const auto flash = AP_FlashSet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_.Reset();
    AP_INIState.TestItemFlags[kCodeDownload] = 1;
    c.set(start_);
    EXPECT_FALSE(ExecuteButtonClick(start_));
    EXPECT_EQ(start_.messages, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    EXPECT_EQ(start_.running, (std::vector<bool>{true, false})) << "controls given back";
    EXPECT_EQ(AP_INIState.TotalTestCount, 0u);
    EXPECT_EQ(g_DeviceStatusText[0].Get(), "");
    AP_INIState = settings;
    AP_ParaSet = para;
    AP_FwSet = fw;
    AP_FlashSet = flash;
    gJMGlobal.sFWBinVer.clear();
  }
  EXPECT_EQ(start_.serial_checks, 1) << "the serial check runs only in the input modes that need it";
}

TEST_F(StartTest, ARunStampsTheVersionsAndCountsItsDrives) {
  Attach(0, 5);
  gJMGlobal.sGDPBinVer = "QXGDP_A01003004";
  gJMGlobal.sFWBinVer = "QXSYS_B02007001";
  g_DeviceSysBadCount[0] = 9;
  ASSERT_TRUE(ExecuteButtonClick(start_));
  EXPECT_EQ(AP_OtSet.sMPTVer, "C.0.01.003");
  EXPECT_EQ(AP_OtSet.sGDPVer, "A.003");
  EXPECT_EQ(AP_OtSet.sRDTVer, "B.007");
  EXPECT_EQ(AP_OtSet.sMPTime, "2026/12/12 09:30") << "the whole time text, minutes included";
  EXPECT_EQ(AP_INIState.TotalTestCount, 1u);
  EXPECT_EQ(g_DeviceStatusText[0].Get(), "Pass");
  EXPECT_EQ(start_.running, (std::vector<bool>{true, false}));
  EXPECT_EQ(start_.runs_started, 1);
}

TEST_F(StartTest, DataPartitionsStopStartOrAreRemoved) {
  AttachWithPartition(0, 5);
  ASSERT_EQ(VP_GetCurrentMode(5), kModeSystem);
  ASSERT_EQ(VP_FindNtfsPartition(5), 1);
  const char* kMessage = "Please remove the #6 SSD's disk partition (NTFS) before initialize the SSD.";

  // Removal not allowed: the operator is told, the partition stays, and the drive's record is
  // as the last run left it (the check clears the status of every ready drive before it refuses).
  PortDevInfo[5].iStatus = -1;
  EXPECT_FALSE(ExecuteButtonClick(start_));
  EXPECT_EQ(start_.messages, std::vector<std::string>{kMessage});
  EXPECT_EQ(FirstSectorByte(510), 0x55);
  EXPECT_EQ(PortDevInfo[5].iStatus, -1);
  EXPECT_EQ(start_.runs_started, 0) << "no refresh for a refused START";

  // Partitions not checked: START goes on to its later checks (the images stop it here).
  AP_INIState.EnNoCheckPartition = 1;
  start_.Reset();
  start_.images = false;
  EXPECT_FALSE(ExecuteButtonClick(start_));
  EXPECT_TRUE(start_.messages.empty());
  EXPECT_EQ(FirstSectorByte(510), 0x55);
  AP_INIState.EnNoCheckPartition = 0;

  // Layout deletion that keeps failing: three attempts, then the message.
  AP_INIState.EnDeleteVolumeBeforeMP = 1;
  AP_INIState.DelVolumeMode = 1;
  volumes_.SetFault(platform::sim::SimVolumes::Fault::kDeleteLayout, true);
  start_.messages.clear();
  EXPECT_FALSE(ExecuteButtonClick(start_));
  EXPECT_EQ(start_.messages, std::vector<std::string>{kMessage});

  // Layout deletion that works: the boot record is gone and START goes on.
  volumes_.SetFault(platform::sim::SimVolumes::Fault::kDeleteLayout, false);
  start_.messages.clear();
  EXPECT_FALSE(ExecuteButtonClick(start_));
  EXPECT_TRUE(start_.messages.empty());
  EXPECT_EQ(FirstSectorByte(510), 0);
}

// Every refusal of and question about the run's serial numbers and EUI-64s comes before the
// partition removal: a refused START leaves the drive's sectors as they were.
TEST_F(StartTest, ASerialRefusalOrAQuestionAnsweredNoLeavesAPartitionedDriveAsItWas) {
  const auto partitioned = AttachWithPartition(0, 5).sim.faults;
  Attach(1, 9);
  AP_INIState.EnDeleteVolumeBeforeMP = 1;
  AP_INIState.DelVolumeMode = 0;
  AP_INIState.TestItemFlags[kCodeDownload] = 1;
  AP_INIState.SNInputMode = 1;
  AP_INIState.SerialNumString.assign("#########");
  AP_INIState.SerialNum.assign("240000001");
  AP_INIState.SNLength = 9;
  const std::string record = station::SerialRecordPath(folder_.Path(""));
  std::optional<ReplaceFaultOf> fault;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* said;  // a piece of the refusal, or of the question answered No
  } const cases[] = {
      {"Max SN", [] { AP_INIState.EnMaxSN = 1; AP_INIState.MaxSerialNum.assign("240000001"); }, "Check Max SN"},
      {"a counter that cannot step", [] { AP_INIState.SerialNum.assign("999999999"); }, "cannot go on from 999999999"},
      {"a counter that cannot be kept", [this] { start_.counter_kept = false; }, "The counter cannot be kept."},
      {"Inherit SN in the SORT tool type", [] { AP_INIState.SNInputMode = 4; AP_INIState.ToolMode = 1; },
       "\"Inherit SN\" cannot give the drives a serial number"},
      {"a damaged record", [&] { std::ofstream(record, std::ios::binary) << "#########\r\n"; }, "is damaged (line 1"},
      {"mode None, answered No", [this] { AP_INIState.SNInputMode = 0; start_.answer = false; },
       "would get the serial number"},
      {"one EUI-64 for both drives, answered No",
       [this] {
         AP_INIState.EnZezavaSNtoEUI64 = 0;
         AP_INIState.EUI64.assign("0C1A2B0000000001");
         start_.answer = false;
       },
       "would get the EUI-64 0C1A2B0000000001"},
      {"a serial number that gives no EUI-64",
       [] {
         AP_INIState.EnZezavaSNtoEUI64 = 1;
         AP_INIState.SerialNumString.assign("ZT#########");
         AP_INIState.SNLength = 11;
       },
       "gives no EUI-64"},
      {"a record that cannot be written", [&] { fault.emplace(record, platform::ReplaceResult::CannotReplace); },
       "Cannot write the record of the serial numbers given"},
      {"a record whose folder is gone", [this] { start_.record_path = folder_.Path("gone/SerialNumbersGiven.rec"); },
       "Cannot write the record of the serial numbers given"},
  };
  const INIStateRecord settings = AP_INIState;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_.Reset();
    start_.record_path = record;
    start_.answer = true;
    start_.counter_kept = true;
    start_.questions.clear();
    std::filesystem::remove(record);
    AP_INIState = settings;
    c.arrange();
    const int commands = partitioned->Commands();
    EXPECT_FALSE(ExecuteButtonClick(start_));
    std::string said;
    for (const std::string& text : start_.messages) said += text;
    for (const std::string& text : start_.questions) said += text;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(FirstSectorByte(510), 0x55) << "the partition stays";
    EXPECT_EQ(partitioned->Commands(), commands) << "no command reached the drive";
    fault.reset();
  }
}

TEST_F(StartTest, ZeroingTheDriveRemovesItsPartitionAndTheSystemReadsTheLayoutAgain) {
  AttachWithPartition(0, 5);
  AP_INIState.EnDeleteVolumeBeforeMP = 1;
  AP_INIState.DelVolumeMode = 0;
  start_.images = false;
  EXPECT_FALSE(ExecuteButtonClick(start_));
  EXPECT_TRUE(start_.messages.empty());
  EXPECT_EQ(FirstSectorByte(510), 0);
  EXPECT_EQ(volumes_.Operations(), std::vector<std::string>{"update-properties " + std::string(PortDevInfo[5].sDevicePath)});
}

TEST_F(StartTest, AHungDriveIsAskedOffTheWindowAndStopEndsStart) {
  Drive& d = AttachWithPartition(0, 5);
  // The drive stops answering: the mode check of START waits for the transport's time-out (a
  // second of real time at this speed).
  platform::SetClockSpeed(10);
  d.sim.faults->StallOn([](const simdrive::CommandBlock&) { return true; }, platform::NowMs() + 3'600'000);
  // The window keeps waiting for events meanwhile; the operator presses Stop there.
  bool stopped = false;
  start_.on_wait = [&] {
    if (stopped || d.sim.faults->Commands() == 0) return;
    stopped = true;
    StopSpeedButtonClick(start_);
  };
  EXPECT_FALSE(ExecuteButtonClick(start_));
  platform::SetClockSpeed(1000);
  EXPECT_TRUE(stopped) << "the check waited on the drive without the window's loop";
  EXPECT_TRUE(start_.messages.empty());
  EXPECT_EQ(start_.running, (std::vector<bool>{true, false}));
  EXPECT_EQ(AP_INIState.TotalTestCount, 0u) << "no run after Stop";
  EXPECT_EQ(d.sim.faults->Commands(), 1) << "nothing more was sent to the drive";
}

TEST_F(StartTest, BarcodesAreAskedForEachReadySlotBeforeTheDerivation) {
  Attach(0, 5);
  Attach(2, 9);
  AP_INIState.TestItemFlags[kCodeDownload] = 1;
  AP_INIState.SNInputMode = 3;
  AP_INIState.BarCodeInputMode = 2;
  std::vector<std::pair<int, int>> asked;
  Hooks().ShowBarcodeBox = [&](int port, int device) { asked.emplace_back(port, device); };
  start_.derive = false;
  EXPECT_FALSE(ExecuteButtonClick(start_));
  EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{5, 1}, {9, 3}}));
}

TEST_F(StartTest, ASortRunThatLeftDrivesSortingStartsThePoll) {
  int polls = 0;
  int timers = 0;
  Hooks().SORTStatusClick = [&] { ++polls; };
  Hooks().StartSortStatusTimer = [&] { ++timers; };
  AP_INIState.ToolMode = 1;
  AP_INIState.TestItemFlags[kCodeSortingLine] = 1;
  ASSERT_TRUE(ExecuteButtonClick(start_));
  EXPECT_EQ(polls + timers, 0) << "no drive was left on the sorting line";
  g_PortRdtState[7] = 1;
  ASSERT_TRUE(ExecuteButtonClick(start_));
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(timers, 1);
}

}  // namespace
}  // namespace engine_test
