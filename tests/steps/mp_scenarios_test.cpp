// The production steps end to end on simulated drives configured from the demo tool folder, in
// sped-up time: a fresh drive passes, a second run inherits, sorting results are judged, and
// each injected fault ends the run with its step's code and record.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qxlib/proc/inherit.h"
#include "qxlib/proc/loader_layout.h"
#include "qxlib/proc/steps_checks.h"
#include "qxlib/proc/steps_results.h"
#include "qxlib/transport/std_commands.h"
#include "qxlib/transport/vendor_commands.h"
#include "qxlib/transport/vendor_exchange.h"
#include "simdrive/firmware/drive_history.h"
#include "tests/support/fast_clock.h"
#include "tests/support/mp_run.h"
#include "tests/support/sim_ports.h"
#include "tests/support/trace_capture.h"

namespace {

using mp_run::Result;
using simdrive::Opcode;

// Index into AP_Instance and PortDevInfo as well as the port number handed to the steps, so the
// drive, its buffers and the station's records all have to be set up under this one number.
constexpr BYTE kScenarioPort = 9;
constexpr char kSerial[] = "ZT2412A000001";
constexpr char kEui64[] = "0C1A2B0000000001";
constexpr char kPsid[] = "PSID0123456789";

// Fixture for a run against one simulated drive. The settings live in globals that the tests edit
// between SetUp and Run, while properties of the drive itself go in a DriveConfig and need a new
// Attach. Fault rules belong to the current drive, so they are set after the last Attach.
class MpScenario : public ::testing::Test {
 protected:
  // The settings are loaded before the drive is made. If loading fails, the fatal assertion ends
  // SetUp before Attach and gtest does not run the test body.
  void SetUp() override {
    ASSERT_TRUE(mp_run::LoadDemoStation());
    Attach();
  }
  // The station's records are globals and outlive the fixture. The buffer pointers are cleared
  // here, before the member buffers_ is destroyed, and the settings are reset so that one test's
  // edits do not reach the next.
  void TearDown() override {
    InstanceRecord& record = AP_Instance[kScenarioPort];
    record.pEarlyPageBuf = record.pDefectPageBuf = record.pEraseCountBuf = record.pSmartLogBuf = nullptr;
    record.pTableImage = record.pRatioBuf = record.pTableSummary = nullptr;
    ResetSettingsRecords();
    ResetParameterRecords();
    qx::ResetDriveParameterSets();
  }
  // May be called again within a test to put a new drive on the same port. It replaces station_,
  // so faults and blocks prepared on the earlier drive no longer apply.
  void Attach(simdrive::DriveConfig config = {}) {
    station_ = mp_run::MakeStationDrive(config);
    ports_.Attach(kScenarioPort, config.attachment, config);  // registers the path
    platform::SimBackend().Add(PortDevInfo[kScenarioPort].sDevicePath, station_.drive);
    buffers_.Give(kScenarioPort);
  }
  Result Run() { return mp_run::RunMpSequence(kScenarioPort, kSerial, kEui64, kPsid); }
  // Asks the simulated controller directly instead of sending a command through the port, so the
  // answer does not depend on what the station believes about the drive.
  simdrive::Program Running() {
    return station_.drive->WithController([](simdrive::NvmeController& c) { return c.RunningProgram(); });
  }
  // The bad-unit lists of the running system firmware, as the station reads them: per CE position
  // the entries {block unit, type, channel mask}.
  struct Listed {
    BYTE position;
    WORD unit;
    BYTE type;
    DWORD mask;
  };
  // Needs the system firmware to be running. The expectations in here do not stop the function: a
  // failed read marks the test as failed and the loop goes on with whatever the reply buffer
  // holds.
  std::vector<Listed> SystemBadUnits() {
    std::vector<Listed> listed;
    EXPECT_EQ(VC_EnableVendorCmd(kScenarioPort), 1);
    std::vector<BYTE> reply(64 * 512);
    // One list per die position. A die count of 0 is taken as 1, since otherwise no list would be
    // read and the count would come out as zero.
    const int positions = AP_INIState.MaxPhyBank * std::max<int>(1, AP_FlashSet.ucDiePerCE);
    for (int position = 0; position < positions; ++position) {
      EXPECT_EQ(VC_SYS_GetBadUnit(kScenarioPort, reply.data(), 64, 0, static_cast<BYTE>(position)), 1);
      const int count = reply[0] | reply[1] << 8;
      // Entry k occupies bytes 4 + 8k to 11 + 8k, so the bound keeps a wrong count from reading
      // past the reply. With 32,768 bytes the last entry that fits is k = 4094.
      for (int k = 0; k < count && 12 + 8 * k <= static_cast<int>(reply.size()); ++k) {
        const BYTE* e = reply.data() + 4 + 8 * k;
        // The unit and the mask are stored low byte first; byte 3 of the entry is not used here.
        listed.push_back({static_cast<BYTE>(position), static_cast<WORD>(e[0] | e[1] << 8), e[2],
                          DWORD{e[4]} | DWORD{e[5]} << 8 | DWORD{e[6]} << 16 | DWORD{e[7]} << 24});
      }
    }
    return listed;
  }
  // Bad units (a unit once per channel and CE position), replaced or not.
  int SystemBadUnitCount() {
    int count = 0;
    // Each set mask bit is one channel, so an entry with mask 0x5 counts as two bad units, on
    // channels 0 and 2.
    for (const Listed& l : SystemBadUnits()) count += __builtin_popcount(l.mask);
    return count;
  }

  mp_run::PortBuffers buffers_;
  FastClock clock_{1000};
  SimPorts ports_;
  mp_run::StationDrive station_;
};

using Bytes = std::vector<std::uint8_t>;

TEST_F(MpScenario, AFreshDrivePassesTheWholeSequence) {
  const Result r = Run();
  ASSERT_EQ(r.code, mp_run::kPass);
  // The pass code is the station's own verdict; this second check takes the drive's side.
  EXPECT_EQ(Running(), simdrive::Program::System);
}

}  // namespace

namespace {

// Blocks that fail their erase: the first run's erase search finds them, later runs only by
// inheriting the tables that carry them.
void GrowDefects(simdrive::Firmware& firmware) {
  // Two blocks on channel 1 and one on channel 0, all on bank 0. These three are the least the
  // first run has to list.
  for (const std::uint16_t block : {41, 82}) firmware.MarkWeak({1, 0, block});
  firmware.MarkWeak({0, 0, 123});
}

TEST_F(MpScenario, ASecondRunInheritsFromTheFirst) {
  GrowDefects(*station_.firmware);
  ASSERT_EQ(Run().code, mp_run::kPass);
  const int first = SystemBadUnitCount();
  EXPECT_GE(first, 3) << "the grown defects are in the tables the system firmware serves";
  AP_INIState.EnEraseSearch = 0;  // the demo settings search by erasing; inheritance comes next in line
  AP_INIState.EnInheritFW = 1;
  // The check on opcode 0x3A below is about the second run, so what the first run left in the
  // fault layer is dropped.
  station_.faults->Clear();
  TraceCapture trace;
  const Result r = Run();
  EXPECT_EQ(r.code, mp_run::kPass);
  EXPECT_TRUE(trace.Contains("VP_PROC_Preformat - Mode 4"));
  EXPECT_TRUE(trace.Contains("[INFO] Load Later Table Success."));
  EXPECT_EQ(station_.faults->Matches(Opcode(0x3A)), 0) << "loader blocks from the system firmware's parameters";
  EXPECT_EQ(AP_Instance[kScenarioPort].aLoaderBlockNo[0][0][1], 1);
  // Equality matters in both directions: a lower count means a lost defect, a higher one means the
  // inheritance marked good units as bad.
  EXPECT_EQ(SystemBadUnitCount(), first) << "the inherited list carried every bad unit into the new tables";
}

// Counterpart of the test above: it shows that the inherited list is what carries the defects,
// because losing that one transfer lowers the count.
TEST_F(MpScenario, AnInheritedListLostOnItsWayToTheDriveLosesBadUnits) {
  GrowDefects(*station_.firmware);
  ASSERT_EQ(Run().code, mp_run::kPass);
  const int first = SystemBadUnitCount();
  // With the erase search left on, the second run could find the weak blocks again by erasing
  // them, and the lost list would not show.
  AP_INIState.EnEraseSearch = 0;
  AP_INIState.EnInheritFW = 1;
  station_.faults->Clear();
  // The list's write to controller RAM is acknowledged but its data never arrives.
  station_.faults->DropData(Opcode(0x87, {{3, 0}, {4, 0xBB}, {5, 0xBB}, {6, 0xBB}, {7, 0xBB}}));
  // The run still passes: the write is acknowledged, so the station gets no sign that its list
  // went missing.
  EXPECT_EQ(Run().code, mp_run::kPass);
  // Proves that the rule met exactly one transfer, so the lower count below can be put down to
  // that loss.
  EXPECT_EQ(station_.faults->Matches(Opcode(0x87, {{4, 0xBB}, {5, 0xBB}})), 1);
  EXPECT_LT(SystemBadUnitCount(), first) << "the grown defects are lost with the list";
}

TEST_F(MpScenario, ADownloadWithOneByteChangedInTheLastCodePageDoesNotBoot) {
  // The last page of the firmware's code parts (image 0, from page index 92).
  const std::uint32_t page_bytes = AP_FlashSet.bPageSector * 512u;
  int index = 92;
  for (int part = 0; part < AP_Bins.ucPartCnt[0]; ++part) {
    // Each part starts on a new page, so its length is rounded up to whole pages. With 16,384-byte
    // pages a part of 40,000 bytes takes 3 pages and moves the index from 92 to 95.
    index += static_cast<int>((AP_Bins.dwLength[0][part] + page_bytes - 1) / page_bytes);
  }
  // After the loop index is one past the last code page, hence the - 1. The table turns the index
  // into the page number that the write command carries in bytes 7 and 8, high byte first.
  const WORD last_code = AP_FlashSet.wPageNoTable[index - 1];
  station_.faults->RewriteData(
      Opcode(0x8A, {{7, static_cast<BYTE>(last_code >> 8)}, {8, static_cast<BYTE>(last_code)}}),
      [](const simdrive::CommandBlock&, std::span<std::uint8_t> page) { page[100] ^= 0x01; });
  const Result r = Run();
  // The altered page is written without an error, so the download step does not notice it. The
  // damage shows up later, when the drive has to start the new firmware.
  EXPECT_EQ(r.code, mp_run::kRwTest);
  EXPECT_EQ(r.step_byte, 4) << "the jump into the system firmware failed";
  EXPECT_EQ(Running(), simdrive::Program::Loader);
  BYTE identify[4096] = {};
  ASSERT_EQ(VC_STD_Identify(kScenarioPort, identify, 1), 1);
  // The string is built with an explicit length, so zero bytes in the reply do not cut the search
  // short. It covers bytes 32 to 71 of the Identify data.
  EXPECT_NE(std::string(reinterpret_cast<char*>(identify) + 32, 40).find("Loader Boot Fail"), std::string::npos);
}

TEST_F(MpScenario, ARemapLeftOutOfTheTablesIsServedLeftOut) {
  // Units with one bad plane each: the table build replaces those planes.
  for (const std::uint16_t block : {41, 82, 123}) station_.firmware->Flash().MarkBad({0, 0, block});
  // The remap page of channel 0 loses its first remap pair on its way to the drive.
  const WORD remap_page = AP_FlashSet.wPageNoTable[kLdrRemapFirstIndex];
  // 0xFFFF stands for nothing dropped. It cannot be mistaken for a real pair, because the scan
  // below skips entries that begin with this value.
  WORD dropped = 0xFFFF;
  station_.faults->RewriteData(
      Opcode(0x8A, {{3, 0}, {7, static_cast<BYTE>(remap_page >> 8)}, {8, static_cast<BYTE>(remap_page)}}),
      [&](const simdrive::CommandBlock&, std::span<std::uint8_t> page) {
        // The walk starts behind the 16 bytes at the head of the page and goes in steps of 4. It
        // stops at 0xEED1, passes over the other marker words and empty entries, and takes the
        // first entry left as the pair to remove.
        for (std::size_t at = 16; at + 4 <= page.size(); at += 4) {
          const WORD first = static_cast<WORD>(page[at] | page[at + 1] << 8);
          if (first == 0xEED1) break;
          if (first == 0xEBA0 || first == 0xEDE0 || first == 0xEAE0 || first == 0xFFFF) continue;
          dropped = first;
          // The later entries move up by one so that no gap is left, and the freed last 4 bytes
          // are zeroed. For at = 20 in a 16,384-byte page, 16,360 bytes move from 24 to 20. The
          // ranges overlap, which memmove allows and memcpy does not.
          std::memmove(page.data() + at, page.data() + at + 4, page.size() - at - 4);
          std::memset(page.data() + page.size() - 4, 0, 4);
          break;
        }
      });
  ASSERT_EQ(Run().code, mp_run::kPass);
  // If no pair was found, the page went out unchanged and the checks below would prove nothing.
  ASSERT_NE(dropped, 0xFFFF) << "the build remapped a plane";
  int remapped = 0;
  bool dropped_unreplaced = false;
  for (const Listed& l : SystemBadUnits()) {
    if (l.position != 0 || !(l.mask & 1)) continue;  // channel 0, CE 0
    EXPECT_FALSE(l.unit == dropped && l.type == 1) << "the left-out remap is not served";
    // The unit whose pair was removed must still be listed as bad, now with type 7 instead of type
    // 1. Losing the remap must not make the unit look good.
    dropped_unreplaced |= l.unit == dropped && l.type == 7;
    remapped += l.type == 1;
  }
  EXPECT_TRUE(dropped_unreplaced);
  EXPECT_GE(remapped, 1) << "the other remaps are served as written";
}

}  // namespace

namespace {

// A drive that went through the sorting line: one result block per die, flags as given.
class SortedDrive : public MpScenario {
 protected:
  // Only the last channel gets the given flags and the others stay at 0, so a failing run has to
  // name that one die. Each die's result block sits at a different number: 40 on channel 0, 41 on
  // channel 1 and so on.
  void Sort(BYTE flags_of_last_die) {
    std::vector<simdrive::SortingResult> results;
    for (BYTE channel = 0; channel < AP_INIState.MPChannel; ++channel) {
      simdrive::SortingResult die;
      die.channel = channel;
      die.block = static_cast<std::uint16_t>(40 + channel);
      die.bad_units = {{7, 0x1}};
      die.flags = channel + 1 == AP_INIState.MPChannel ? flags_of_last_die : 0;
      results.push_back(die);
    }
    simdrive::WriteSortingRun(*station_.firmware, results);
    // The erase search comes before inheritance in the choice of mode, so it has to be off for the
    // sorting results to be used.
    AP_INIState.EnEraseSearch = 0;
    AP_INIState.EnInheritRDT = 1;
  }
};

TEST_F(SortedDrive, PassesWhenNoDieCarriesAJudgedFlag) {
  Sort(0x10);  // a program-time flag is not judged
  TraceCapture trace;
  EXPECT_EQ(Run().code, mp_run::kPass);
  EXPECT_TRUE(trace.Contains("VP_PROC_Preformat - Mode 32"));
  EXPECT_EQ(AP_Instance[kScenarioPort].bRsltBlkFound, 1);
}

TEST_F(SortedDrive, FailsWithTheCodeOfItsFlags) {
  const struct {
    BYTE flags;
    int code;
  } cases[] = {{0x01, 70}, {0x06, 69}, {0x04, 83}, {0x08, 84}, {0x80, 90}};
  for (const auto& c : cases) {
    // Every case starts on a new drive, so neither the previous result blocks nor what the
    // previous run wrote can affect the code.
    Attach();
    Sort(c.flags);
    const Result r = Run();
    // The case 0x06 also fixes the precedence: 0x04 alone gives 83, but together with 0x02 the
    // code is 69.
    EXPECT_EQ(r.code, c.code) << int(c.flags);
    EXPECT_EQ(r.response[0], 0xE1);
    // The response names the die by channel and bank; the flagged one is on the last channel, bank
    // 0.
    EXPECT_EQ(r.response[1], AP_INIState.MPChannel - 1);
    EXPECT_EQ(r.response[2], 0);
  }
  // With partial tables the flags are accepted.
  Attach();
  Sort(0x02);
  AP_INIState.EnPartialTbl = 1;
  // This rules out only the code for flag 0x02. How the run ends otherwise is left open.
  EXPECT_NE(Run().code, 69);
}

// ---------------------------------------------------------------------------------------------
// Injected faults: each ends the run at its step with the step's code and record.

TEST_F(MpScenario, FailedFlashIdRead) {
  station_.faults->FailCommand(Opcode(0x88, {{3, 1}}));
  const Result r = Run();
  EXPECT_EQ(r.code, mp_run::kFlashModule);
  EXPECT_EQ(r.response[0], 2);
  EXPECT_EQ(r.response[1], kFlashCheckId);
  EXPECT_EQ(r.response[kFlashCheckEntryAt], kFlashCheckIdReadFailed);
}

TEST_F(MpScenario, ModuleMismatch) {
  AP_INIState.MPBank = 2;  // the settings expect two CEs a channel; the module has one
  const Result r = Run();
  EXPECT_EQ(r.code, mp_run::kFlashModule);
  EXPECT_EQ(r.response[1], kFlashCheckModule);
  EXPECT_EQ(r.response[kFlashCheckEntryAt], kFlashCheckModuleMismatch);
  EXPECT_EQ(r.response[kFlashCheckEntryAt + 1], AP_INIState.MPChannel);
  // The entry reports what was found on the module, one CE a channel, not the two that the
  // settings ask for.
  EXPECT_EQ(r.response[kFlashCheckEntryAt + 2], 1);
}

TEST_F(MpScenario, BadCodeBlocks) {
  // Marks the first three blocks of one die bad, which is enough to end the run at the
  // loader-block step even though the other dies are untouched.
  for (std::uint16_t block = 0; block < 3; ++block) station_.firmware->Flash().MarkBad({2, 0, block});
  EXPECT_EQ(Run().code, mp_run::kLoaderBlock);
}

TEST_F(MpScenario, BufferTestBitFlip) {
  // Flips one bit of the data read back, at byte 9000. The transfer itself succeeds, so only a
  // comparison of the contents can find the error.
  station_.faults->RewriteReply(Opcode(0x86, {{4, 0xCC}, {5, 0xCC}}),
                                [](const simdrive::CommandBlock&, std::span<std::uint8_t> data) { data[9000] ^= 4; });
  EXPECT_EQ(Run().code, mp_run::kBusInterface);
}

TEST_F(MpScenario, DiagnosticItemFailure) {
  station_.faults->RewriteReply(Opcode(0x21, {{3, 3}}),
                                [](const simdrive::CommandBlock&, std::span<std::uint8_t> data) { data[0] = 0; });
  const Result r = Run();
  EXPECT_EQ(r.code, mp_run::kFlashInterface);
  EXPECT_EQ(r.step_byte, kFlashTestDataPath);
}

TEST_F(MpScenario, NandTimeOverItsLimitOnTheSortingLine) {
  AP_INIState.ToolMode = 1;
  AP_INIState.EnCheckNandTime = 1;
  // The reply below is 0x012D, low byte first, which is 301: the smallest value above this limit.
  AP_RDT_Param.tProgThreshold = 300;
  station_.faults->RewriteReply(Opcode(0x4B, {{3, 3}}), [](const simdrive::CommandBlock&, std::span<std::uint8_t> data) {
    data[0] = 0x2D, data[1] = 0x01;  // 301
  });
  const Result r = Run();
  EXPECT_EQ(r.code, mp_run::kFlashInterface);
  EXPECT_EQ(r.step_byte, kFlashTestProgramTime);
}

TEST_F(MpScenario, DramFailure) {
  AP_INIState.TestItemFlags[mp_run::kDramTest] = 1;
  AP_INIState.DramSize = 1024;
  station_.faults->RewriteStatusAfter(Opcode(0x4A), [](const simdrive::CommandBlock&, std::span<std::uint8_t> data) {
    // Replies that begin with 0xAA pass unchanged. In the others the second byte becomes 2, and
    // that value must come back in the response.
    if (data[0] != 0xAA) data[1] = 2;
  });
  const Result r = Run();
  EXPECT_EQ(r.code, mp_run::kDramTest);
  EXPECT_EQ(r.response[1], 2);
}

TEST_F(MpScenario, ScanThatFails) {
  station_.faults->FailCommand(Opcode(0x02));
  TraceCapture trace;
  EXPECT_EQ(Run().code, mp_run::kPreformat);
  EXPECT_TRUE(trace.Contains("GDP_PROG_GATHER fail!"));
}

TEST_F(MpScenario, TableBuildThatFailsItsChecks) {
  // Most of one die is bad: the build refuses the drive and leaves its failure records.
  const std::uint16_t blocks = station_.firmware->Flash().Geometry().blocks;
  // Blocks 0 to 3 stay good so that the run gets past the loader-block step, which BadCodeBlocks
  // shows to fail when the first blocks of a die are bad.
  for (std::uint16_t block = 4; block < blocks; ++block) station_.firmware->Flash().MarkBad({1, 0, block});
  TraceCapture trace;
  const Result r = Run();
  EXPECT_EQ(r.code, mp_run::kPreformat);
  EXPECT_TRUE(trace.Contains("bRM_NewRemap fail!"));
  EXPECT_GT(r.response[0], 0) << "failure records of the build lead the response";
}

TEST_F(MpScenario, DownloadWriteFailure) {
  station_.faults->FailCommand(Opcode(0x8A, {{7, 0}, {8, 0}}));  // the info page
  const Result r = Run();
  EXPECT_EQ(r.code, mp_run::kDownload);
  EXPECT_EQ(r.response[0], kDownloadFailMarker);
  EXPECT_EQ(r.response[1], kDownloadStepInfoPage);
}

TEST_F(MpScenario, ReadWriteMismatch) {
  simdrive::DriveConfig config;
  // The fault belongs to the controller, so the drive from SetUp is replaced. Sector 7 lies in the
  // first tested place, which starts at sector 0.
  config.controller.corrupt_read_lba = 7;
  Attach(config);
  const Result r = Run();
  EXPECT_EQ(r.code, mp_run::kRwTest);
  EXPECT_EQ(r.step_byte, 3);
  EXPECT_EQ(r.response[0], 3);
}

TEST_F(MpScenario, IgnoredTrimIsMadeUpBySanitize) {
  simdrive::DriveConfig config;
  config.controller.refuse_dataset_management = true;
  config.controller.sanitize_ms = 5000;
  Attach(config);
  TraceCapture trace;
  EXPECT_EQ(Run().code, mp_run::kPass);
  EXPECT_TRUE(trace.Contains("Sanitize erase Pass"));
}

TEST_F(MpScenario, SanitizeThatNeverEnds) {
  simdrive::DriveConfig config;
  config.controller.refuse_dataset_management = true;
  // About 49.7 days in milliseconds, far longer than the station keeps asking.
  config.controller.sanitize_ms = 0xFFFFFFFF;
  Attach(config);
  TraceCapture trace;
  EXPECT_EQ(Run().code, mp_run::kRwTest);
  EXPECT_TRUE(trace.Contains("Sanitize erase Over Time!"));
}

TEST_F(MpScenario, UnreadableTablePage) {
  station_.faults->FailCommand(Opcode(0x04, {{7, 0}, {8, 10}}));  // page 10 of every loader block
  const Result r = Run();
  EXPECT_EQ(r.code, mp_run::kCheckTables);
  EXPECT_EQ(r.step_byte, kCheckTablesPageMismatch);
  EXPECT_EQ(r.response[0], 10);
}

TEST_F(MpScenario, DirectlyAttachedDriveFailsTheReadWriteTest) {
  simdrive::DriveConfig config;
  config.attachment = simdrive::Attachment::Direct;
  config.device_number = 300;
  Attach(config);
  const Result r = Run();
  EXPECT_EQ(r.code, mp_run::kRwTest);
  // Code 1 is a failed write. The steps before it do pass on this attachment, as the run gets as
  // far as the read/write test.
  EXPECT_EQ(r.step_byte, 1);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Preformat: which bad-block knowledge is inherited before the scan, and the scan's mode.

class Preformat : public MpScenario {
 protected:
  // Replaces the base SetUp. These tests call the preformat step alone, so the state it relies on
  // is made here: the diagnostic program running and vendor commands enabled.
  void SetUp() override {
    ASSERT_TRUE(mp_run::LoadDemoStation());
    simdrive::DriveConfig config;
    config.controller.program = simdrive::Program::Diagnostic;
    Attach(config);
    ASSERT_EQ(VC_EnableVendorCmd(kScenarioPort), 1);
    faults_ = station_.faults;
    firmware_ = station_.firmware;
  }
  void SortingResults() {
    std::vector<simdrive::SortingResult> results;
    for (BYTE channel = 0; channel < AP_INIState.MPChannel; ++channel) {
      // Clean results: no bad units and no flags, so nothing in them gives the step a reason to
      // refuse the die.
      results.push_back({channel, 0, static_cast<std::uint16_t>(20 + channel), {}, 0});
    }
    simdrive::WriteSortingRun(*firmware_, results);
  }
  // Hides the base class's Run: within this fixture the name means the preformat step only, and
  // mode takes the kPreformat bits.
  bool Run(BYTE mode) { return VP_PROC_Preformat(kScenarioPort, work_.data(), work_.size(), mode); }
  int Scans(BYTE mode) { return faults_->Matches(Opcode(0x02, {{3, mode}})); }
  std::vector<BYTE> work_ = std::vector<BYTE>(kPreformatWorkBytes);
  std::shared_ptr<simdrive::FaultLayer> faults_;
  std::shared_ptr<simdrive::Firmware> firmware_;
};

TEST_F(Preformat, InheritanceComesBeforeTheScanInModeOrder) {
  TraceCapture trace;
  // Both sources are asked for, but the drive holds nothing to inherit. The first failure ends the
  // step, so neither the sorting results nor the scan is reached.
  EXPECT_FALSE(Run(kPreformatInheritLater | kPreformatInheritRdt));
  EXPECT_TRUE(trace.Contains("VP_InheritLatterBB fail!"));
  EXPECT_FALSE(trace.Contains("VP_InheritRDT"));
  EXPECT_EQ(faults_->Matches(Opcode(0x02)), 0);

  SortingResults();
  EXPECT_TRUE(Run(kPreformatInheritRdt));
  EXPECT_EQ(Scans(kPreformatInheritRdt), 1) << "the scan carries the mode";
  EXPECT_EQ(faults_->Matches(Opcode(0x31)), 1);
}

TEST_F(Preformat, AutomaticInheritanceFallsBackToSortingResults) {
  AP_INIState.EnAutoInherit = 1;
  TraceCapture trace;
  // Mode 0 asks for no inheritance; the setting alone makes the step try both sources. When both
  // fail it gives up instead of scanning without known bad blocks.
  EXPECT_FALSE(Run(0));
  EXPECT_TRUE(trace.Contains("Auto Inherit - VP_InheritLatterBB fail!"));
  EXPECT_TRUE(trace.Contains("Auto Inherit - VP_InheritRDT fail!"));
  EXPECT_EQ(faults_->Matches(Opcode(0x02)), 0);

  SortingResults();
  EXPECT_TRUE(Run(0));
  // The scan carries the mode of the source that worked, not the 0 passed in.
  EXPECT_EQ(Scans(kPreformatInheritRdt), 1);
}

TEST_F(Preformat, AFailedScanOrListReadFails) {
  faults_->FailCommand(Opcode(0x31));
  EXPECT_FALSE(Run(0));
  // Without this the failing list read would stay in force, and the second half could fail for the
  // wrong reason.
  faults_->Clear();
  faults_->FailCommand(Opcode(0x02));
  TraceCapture trace;
  EXPECT_FALSE(Run(0));
  EXPECT_TRUE(trace.Contains("GDP_PROG_GATHER fail!"));
}

}  // namespace
