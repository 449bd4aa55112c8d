// The per-drive sorting result on a simulated drive: verdicts, the slot's store, die files and
// the settings lines.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "qxlib/proc/sort_pages.h"
#include "simdrive/fault_layer.h"
#include "station/core/sorting/sort_scan.h"
#include "tests/station_core/sorting/sort_fixture.h"
#include "tests/support/message_recorder.h"
#include "tests/support/trace_capture.h"

namespace sort_test {
namespace {

// The slot indexes the stores in g_SortResults and appears in die file names as DeviceNum03.
constexpr BYTE kSlot = 3;

// A page read of one die's logical page (command bytes 3 channel, 4 bank, 7-8 page).
simdrive::BlockMatch PageRead(BYTE channel, BYTE bank, BYTE page) {
  return simdrive::Opcode(0x89, {{3, channel}, {4, bank}, {8, page}});
}

std::vector<std::uint8_t> FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Forms the verdict of one drive in a fixed slot. Here the station scans for the result blocks
// itself, so a test has to write a run but does not have to hand over its blocks.
class SortResult : public SortTest {
 protected:
  BYTE Get() { return GetDeviceSortResult(kPort, kSlot); }
  std::filesystem::path Analysis() const { return folder_.path() / "Sorting_Log" / "AnalysisData"; }
  // A folder that does not exist counts as no files. The list is sorted because a directory
  // iterator gives its entries in no fixed order.
  std::vector<std::filesystem::path> DieFiles() const {
    std::vector<std::filesystem::path> files;
    if (!std::filesystem::is_directory(Analysis())) return files;
    for (const auto& entry : std::filesystem::directory_iterator(Analysis())) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  }
};

// Several cases combine two causes to fix which one wins: a lost die beats the fail flag, and the
// fail flag beats an unreadable page. The threshold cases stand on both sides of their limits.
TEST_F(SortResult, VerdictsFollowLostFailUnreadableWarningPass) {
  // Byte 6 of the mark page is the fail flag. Setting it in the reply to a single die shows that
  // one die's flag is enough to fail the drive.
  const auto mark_fail = [](const simdrive::CommandBlock&, std::span<std::uint8_t> data) { data[6] = 1; };
  const struct {
    const char* name;
    std::function<void(std::vector<simdrive::SortingResult>&)> prepare;
    BYTE verdict;
  } cases[] = {
      {"all pass", [&](std::vector<simdrive::SortingResult>&) {}, kSortVerdictPass},
      {"no result block", [&](std::vector<simdrive::SortingResult>& dies) { dies.clear(); }, kSortVerdictNone},
      {"one die lost, drive failed",
       [&](std::vector<simdrive::SortingResult>& dies) {
         // The last die's result block is missing and the drive has failed as well; the missing
         // die decides.
         dies.pop_back();
         info_.fail = true;
       },
       kSortVerdictLost},
      {"fail flag", [&](std::vector<simdrive::SortingResult>&) { info_.fail = true; }, kSortVerdictFail},
      {"fail flag of an earlier die only",
       [&](std::vector<simdrive::SortingResult>&) { faults_->RewriteReply(PageRead(0, 0, kSortMarkPageIndex), mark_fail); },
       kSortVerdictFail},
      {"unreadable mark page",
       [&](std::vector<simdrive::SortingResult>&) { faults_->FailCommand(PageRead(1, 1, kSortMarkPageIndex)); },
       kSortVerdictCommandFail},
      {"mark page without SORT",
       [&](std::vector<simdrive::SortingResult>&) {
         // The read itself succeeds here. Without its SORT mark the page counts as unreadable, the
         // same as a failed command.
         faults_->RewriteReply(PageRead(0, 1, kSortMarkPageIndex),
                                 [](const auto&, std::span<std::uint8_t> d) { d[0] = 'X'; });
       },
       kSortVerdictCommandFail},
      {"unreadable die-info page",
       [&](std::vector<simdrive::SortingResult>&) { faults_->FailCommand(PageRead(1, 0, kSortDieInfoPageIndex)); },
       kSortVerdictCommandFail},
      {"unreadable whole-info page",
       [&](std::vector<simdrive::SortingResult>&) { faults_->FailCommand(PageRead(0, 0, SORTING_WHOLE_INFO_PAGE_NO)); },
       kSortVerdictCommandFail},
      {"unreadable mark, drive failed",
       [&](std::vector<simdrive::SortingResult>&) {
         faults_->FailCommand(PageRead(1, 1, kSortMarkPageIndex));
         info_.fail = true;
       },
       kSortVerdictFail},
      {"program fails at the limit",
       [&](std::vector<simdrive::SortingResult>& dies) {
         // A count equal to the limit already warns: 10 fails at a limit of 10.
         AP_RDT_Param.Advance_TH = 1;
         AP_RDT_Param.Advance_PF = 10;
         dies[0].program_fail = 10;
       },
       kSortVerdictWarning},
      {"program-fail limit off",
       [&](std::vector<simdrive::SortingResult>& dies) {
         // The limit stays at 0, which switches this check off, so 10 fails pass.
         AP_RDT_Param.Advance_TH = 1;
         dies[0].program_fail = 10;
       },
       kSortVerdictPass},
      {"thermal 55 below 60",
       [&](std::vector<simdrive::SortingResult>&) {
         AP_RDT_Param.Advance_TH = 1;
         AP_RDT_Param.Advance_Thremal = 60;
       },
       kSortVerdictWarning},
      {"thermal 60 at 60",
       [&](std::vector<simdrive::SortingResult>&) {
         // The warning is for a value below the limit, so 60 at a limit of 60 passes where 55 did
         // not.
         AP_RDT_Param.Advance_TH = 1;
         AP_RDT_Param.Advance_Thremal = 60;
         info_.thermal = 60;
       },
       kSortVerdictPass},
      {"thresholds without the switch",
       [&](std::vector<simdrive::SortingResult>& dies) {
         // The limit is exceeded, 10 against 1, but Advance_TH is off and the limits are not
         // looked at.
         AP_RDT_Param.Advance_PF = 1;
         dies[0].program_fail = 10;
       },
       kSortVerdictPass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AP_RDT_Param.Advance_TH = 0;
    AP_RDT_Param.Advance_PF = 0;
    AP_RDT_Param.Advance_Thremal = 0;
    // info_ belongs to the fixture and cases change it, so it is put back along with the limits
    // and faults; otherwise one case's fail flag would decide the next.
    info_.fail = false;
    info_.thermal = 55;
    faults_->Clear();
    auto dies = AllDies();
    c.prepare(dies);
    // The write comes after the case is prepared because info_ and the dies take effect on the
    // drive here.
    Write(dies);
    EXPECT_EQ(Get(), c.verdict);
  }
}

TEST_F(SortResult, AnUnreadDieIsMarkedInItsRowAndTraced) {
  auto dies = AllDies();
  dies[1].die_info_valid = false;  // channel 0, bank 1: the firmware's record is invalid
  dies.pop_back();                 // channel 1, bank 1: no result block
  Write(dies);
  faults_->FailCommand(PageRead(1, 0, kSortDieInfoPageIndex));
  TraceCapture trace;
  // The drive has a lost die, an unreadable die and one without a valid record; the lost one sets
  // the verdict.
  EXPECT_EQ(Get(), kSortVerdictLost);
  EXPECT_TRUE(trace.Contains("Ch 1, Bank 0, LUN 0: die-info page read failed, the die's result is unread"));
  EXPECT_TRUE(trace.Contains("Ch 0, Bank 1, LUN 0: no valid die-info record (die 1), no die file"));
  EXPECT_EQ(g_SortResults.m_aDevResultRead[kSlot], 1) << "what was read stays reachable";

  // Every die's row names its place; the unread and the lost die say they are unread, the die
  // without a valid record that it has none.
  const auto rows = SortDieRows(kSlot);
  ASSERT_EQ(rows.size(), 4u);
  const struct {
    const char* place[3];
    const char* result;
  } expected[] = {{{"0", "0", "0"}, "0"}, {{"0", "1", "0"}, "No record"}, {{"1", "0", "0"}, "Unread"}, {{"1", "1", "0"}, "Unread"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i][1], expected[i].place[0]);
    EXPECT_EQ(rows[i][2], expected[i].place[1]);
    EXPECT_EQ(rows[i][3], expected[i].place[2]);
    EXPECT_EQ(rows[i][kSortDieRowResultColumn], expected[i].result);
  }

  // Read again without the fault: the die's row is a result again.
  faults_->Clear();
  // Written in full again, as clearing the fault would not bring back the missing result block or
  // the valid record.
  Write(AllDies());
  EXPECT_EQ(Get(), kSortVerdictPass);
  EXPECT_EQ(SortDieRows(kSlot)[1][kSortDieRowResultColumn], "0");
  EXPECT_EQ(SortDieRows(kSlot)[2][kSortDieRowResultColumn], "0");
}

// Two channels with two banks of four LUNs make 16 dies. Position 7 on channel 1 is bank 1, LUN 3,
// the die whose file, row and stored result are checked.
TEST_F(SortResult, FourLunsPerCeGiveEveryDieItsFileAndRow) {
  simdrive::NandGeometry g = steps_test::Geometry();
  g.luns = 4;
  firmware_->Flash().SetGeometry(g);
  AP_FlashSet.ucDiePerCE = 4;
  for (int c = 0; c < 2; ++c) {
    for (int fw_bank = 0; fw_bank < 8; ++fw_bank) AP_INIState.bOriDieMapMultiLun[c][fw_bank] = 1;
  }
  AP_RDT_Param.DumpRAWFile = 1;
  std::vector<simdrive::SortingResult> dies;
  for (std::uint8_t c = 0; c < 2; ++c) {
    // Blocks run from 20 to 35, a different one for each die, so a result taken from another die's
    // block would not go unnoticed.
    for (std::uint8_t position = 0; position < 8; ++position) dies.emplace_back(c, position, 20 + 8 * c + position);
  }
  dies.back().die_result = 0x02;
  Write(dies);
  // The 0x02 of the last die does not change the verdict; it shows in that die's row.
  EXPECT_EQ(Get(), kSortVerdictPass);
  const auto files = DieFiles();
  ASSERT_EQ(files.size(), 16u);
  EXPECT_TRUE(std::filesystem::exists(Analysis() / "DieTestInfo_CH1_BK1(L3)_0304_050607_Port06_DeviceNum03_SN-ABC_01.bin"));
  const auto rows = SortDieRows(kSlot);
  ASSERT_EQ(rows.size(), 16u);
  EXPECT_EQ(rows[15][3], "3");
  EXPECT_EQ(rows[15][kSortDieRowResultColumn], "2");
  EXPECT_EQ(g_SortResults.m_aDevDieTestInfo[kSlot][1][1][3].TestResult, 0x02);
}

TEST_F(SortResult, NoResultBlockReadsNoPage) {
  Write({});
  faults_->Clear();
  EXPECT_EQ(Get(), kSortVerdictNone);
  EXPECT_EQ(faults_->Matches(simdrive::Opcode(0x89)), 0);
}

TEST_F(SortResult, AFailedScanLeavesTheResultBlocksAsTheyWere) {
  Write(AllDies());
  // A value the scan would not produce for this die, so that any write to the entry shows. The
  // entry of die (1, bank 1) is checked to be still 0 for the same reason.
  AP_RDT_Param.RsltBlk[kPort][0][0] = 0x1234;
  faults_->FailCommand(simdrive::Opcode(0x48));
  TraceCapture trace;
  EXPECT_EQ(Get(), kSortVerdictCommandFail);
  EXPECT_TRUE(trace.Contains("Port[6] - Get sorting result fail!"));
  EXPECT_EQ(g_SortResults.m_aDevResultRead[kSlot], 0) << "nothing of the drive was read";
  EXPECT_EQ(AP_RDT_Param.RsltBlk[kPort][0][0], 0x1234);
  EXPECT_EQ(AP_RDT_Param.RsltBlk[kPort][1][1], 0);
}

// Die 2 has the bad blocks and one error record, die 3 a second error record, and die 1 an invalid
// die-info record, so the store has to keep three kinds of die apart.
TEST_F(SortResult, FillsTheSlotsStoreAndWritesOneFilePerDie) {
  AP_RDT_Param.DumpRAWFile = 1;
  auto dies = AllDies();
  dies[2].bad_units = {{3, 0x1}, {9, 0x3}};
  dies[2].die_result = 0x04;
  dies[2].program_fail = 5;
  dies[2].times = {7, 8, 9, 10, 11, 12};
  dies[2].errors = {{0x3, 1, 0x123, 9, 77, 2, true, 3, 0x45, 12, 4000}};
  dies[3].errors = {{0x1, 0, 0x10, 3, 33, 1, false, 0, 0x99, 1, 400}};
  dies[1].die_info_valid = false;
  Write(dies);
  EXPECT_EQ(Get(), kSortVerdictPass);

  EXPECT_EQ(AP_RDT_Param.RsltBlk[kPort][1][0], 22);
  const SortSummary& s = g_SortResults.m_aSortSummary[kSlot];
  EXPECT_EQ(s.wTotalBad, 3);
  EXPECT_EQ(s.wProgramFail, 5);
  EXPECT_EQ(s.wSlcLoop, 5);
  // The loops other than SLC are 70005 - 5 = 70000, which a WORD holds as 70000 - 65536 = 4464.
  // The settings line further down shows the full 70000.
  EXPECT_EQ(s.wNonSlcLoop, static_cast<WORD>(70000));
  EXPECT_EQ(s.bSlcErrBitTh, 60);
  EXPECT_EQ(s.bNonSlcErrBitTh, 70);
  EXPECT_EQ(s.wMaxTemp, 55);

  const DieTestInfo& die = g_SortResults.m_aDevDieTestInfo[kSlot][1][0][0];
  EXPECT_EQ(die.channel, 1);
  EXPECT_EQ(die.TotalBadNum, 3);
  EXPECT_EQ(die.Plane1Num, 1);
  EXPECT_EQ(die.TestResult, 0x04);
  EXPECT_EQ(die.tRead, 12);
  EXPECT_EQ(die.SerialText(), "SN-ABC/01");
  // The entry equals a fresh DieTestInfo, so nothing of the invalid record was copied into it.
  EXPECT_EQ(g_SortResults.m_aDevDieTestInfo[kSlot][0][1][0], DieTestInfo{}) << "record without its valid bit";

  // The error records fill the entries at their positions; the other die's record its own.
  const SortErrorEntry& e = g_SortResults.m_aSortErrList[kSlot][0];
  EXPECT_EQ(e.dwUsed, 0xFFu);
  EXPECT_EQ(e.ucChannel, 1);
  EXPECT_EQ(e.ucFwBank, 0);
  EXPECT_EQ(e.wBlockUnit, 9);
  // Unit 9 on two planes gives blocks 18 and 19; planes the flash does not have read 0xFFFF.
  EXPECT_EQ(e.wPlaneBlock[0], 18);
  EXPECT_EQ(e.wPlaneBlock[1], 19);
  EXPECT_EQ(e.wPlaneBlock[2], 0xFFFF);
  EXPECT_EQ(e.ucMaxErrBits, 238);
  EXPECT_STREQ(e.sTime, " 00:00:10");
  EXPECT_EQ(e.wTsad, 2 * 256 + 0x45);
  // The entries are shared by the dies of the slot: the next die's record follows directly, and
  // its channel and bank tell whose it is.
  const SortErrorEntry& other = g_SortResults.m_aSortErrList[kSlot][1];
  EXPECT_EQ(other.ucChannel, 1);
  EXPECT_EQ(other.ucBank, 1);
  EXPECT_EQ(other.ucLun, 0);
  EXPECT_EQ(g_SortResults.m_aSortErrList[kSlot][2].dwUsed, 0u);

  // One file per die with a valid record, named at the fixed clock.
  const auto files = DieFiles();
  ASSERT_EQ(files.size(), 3u);
  const auto golden = Analysis() / "DieTestInfo_CH1_BK0(L0)_0304_050607_Port06_DeviceNum03_SN-ABC_01.bin";
  ASSERT_TRUE(std::filesystem::exists(golden));
  const auto bytes = FileBytes(golden);
  // The expected bytes come from the stored entry itself, so this checks that the file matches the
  // store; the field checks above cover the store.
  const auto expected = WriteDieTestInfo(die);
  EXPECT_EQ(bytes, std::vector<std::uint8_t>(expected.begin(), expected.end()));

  const auto lines = UpdaterRDTSetting(kSlot);
  ASSERT_EQ(lines.size(), 35u);
  // Five characters of the version text are shown, so MPT1.23.45 appears as MPT1. with its dot.
  EXPECT_EQ(lines[0], "=== MPT: MPT1. ===");
  EXPECT_EQ(lines[3], "=2026-12-12 08:00=");
  EXPECT_EQ(lines[4], "En Srt NAND Test Loop : O");
  EXPECT_EQ(lines[6], "Non-SLC Test Loop : = 70000");
  EXPECT_EQ(lines[9], "TLC/QLC LDPC Threshold = 70");
  EXPECT_EQ(lines[12], "Max BB Th = 80");
  EXPECT_EQ(lines[18], "OpenCard thermal = 61'C,TSAD = 55");

  // A version text shorter than its field carries no zero characters into the memo.
  auto& version = g_SortResults.m_aDevRdtVersion[kSlot];
  // The 16 bytes are cleared and two characters set, which leaves zeros inside the five that are
  // shown.
  std::fill(version.begin() + 48, version.begin() + 64, BYTE{0});
  version[48] = 'M', version[49] = '1';
  EXPECT_EQ(UpdaterRDTSetting(kSlot)[0], "=== MPT: M1 ===");
}

TEST_F(SortResult, DieFilesFollowTheRawDumpSwitchAndBoundTheSerial) {
  // The serial is 60 characters long; the store and the file name both have to hold the first 47.
  info_.pattern = PatternPage(std::string(60, 'Q'));
  Write(AllDies());
  EXPECT_EQ(Get(), kSortVerdictPass);
  EXPECT_TRUE(DieFiles().empty());
  EXPECT_EQ(g_SortResults.m_aDevDieTestInfo[kSlot][0][0][0].SerialText(), std::string(47, 'Q'));

  AP_RDT_Param.DumpRAWFile = 1;
  // The run is still on the drive, so switching the dump on and reading again is enough to get the
  // files.
  EXPECT_EQ(Get(), kSortVerdictPass);
  const auto files = DieFiles();
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].filename().string(),
            "DieTestInfo_CH0_BK0(L0)_0304_050607_Port06_DeviceNum03_" + std::string(47, 'Q') + ".bin");
}

// Without the log folder no die file can be written. That is reported and traced, but the verdict
// rests on the pages read and stays a pass.
TEST_F(SortResult, AFolderInTheWayIsReportedAndTheVerdictStillFormed) {
  AP_RDT_Param.DumpRAWFile = 1;
  folder_.Write("Sorting_Log", std::string("not a folder"));
  Write(AllDies());
  MessageRecorder messages;
  TraceCapture trace;
  EXPECT_EQ(Get(), kSortVerdictPass);
  EXPECT_EQ(messages.Texts(), std::vector<std::string>{"Cannot create root directory 0 ."});
  EXPECT_TRUE(trace.Contains("[SORT]######## - create dir Fail(06) !!"));
  EXPECT_TRUE(trace.Contains("[SORT]######## - write die file Fail: "));
  EXPECT_NE(g_SortResults.m_aDevDieTestInfo[kSlot][0][0][0].channel + 1, 0);
}

// The recorder lives through all the reads, so its messages add up: one for the first two
// failures, and a second after a success in between has allowed a new report.
TEST_F(SortResult, ADieFileFolderThatCannotBeMadeIsReportedOnce) {
  AP_RDT_Param.DumpRAWFile = 1;
  std::filesystem::create_directories(folder_.path() / "Sorting_Log");
  folder_.Write("Sorting_Log/AnalysisData", std::string("not a folder"));
  Write(AllDies());
  MessageRecorder messages;
  EXPECT_EQ(Get(), kSortVerdictPass);
  EXPECT_EQ(Get(), kSortVerdictPass);  // a second read, as for the next drive
  EXPECT_EQ(messages.Texts(), std::vector<std::string>{"Cannot create AnalysisData directory."});

  // Once the folder can be made its die files are written, and a later failure is reported again.
  std::filesystem::remove(Analysis());
  EXPECT_EQ(Get(), kSortVerdictPass);
  EXPECT_EQ(DieFiles().size(), 4u);
  // The folder now holds four die files, so it is removed with its contents before a plain file
  // takes its place.
  std::filesystem::remove_all(Analysis());
  folder_.Write("Sorting_Log/AnalysisData", std::string("not a folder"));
  EXPECT_EQ(Get(), kSortVerdictPass);
  EXPECT_EQ(messages.Texts().size(), 2u);
}

}  // namespace
}  // namespace sort_test
