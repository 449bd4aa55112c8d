// Sorting logs: the texts byte for byte, the folders of a run, and the saved-log run on a
// simulated drive.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "qxlib/proc/steps_results.h"
#include "station/core/sorting/sort_logs.h"
#include "tests/station_core/sorting/sort_fixture.h"
#include "tests/support/message_recorder.h"
#include "tests/support/trace_capture.h"

namespace sort_test {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the \r\n pairs as written. A file that cannot be opened gives an empty string.
std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SortLogTexts, BadBlockListsAreByteExact) {
  // With two planes a unit covers blocks 2 * unit and 2 * unit + 1, and the mask picks among them:
  // unit 9 with mask 3 gives 0x12 and 0x13. Four columns are printed in any case, blank where no
  // block is meant.
  const std::vector<qx::SortBbEntry> bb = {{3, 0x1}, {9, 0x3}};
  EXPECT_EQ(SortAllBbText(1, 0, 1, bb, 2),
            "CH: 1, BK: 0, Lun: 1\r\n"
            "====================All Bad====================\r\n"
            "Ch:1 Bank:0 LUN:1\tunit:0x0003  block:0x0006,      ,      ,      \r\n"
            "Ch:1 Bank:0 LUN:1\tunit:0x0009  block:0x0012,0x0013,      ,      \r\n");
  // Four planes: unit 2 covers blocks 8 to 11, and mask 0xA has bits 1 and 3 set, leaving 9 and
  // 0xb.
  const std::vector<qx::SortFactoryRecord> factory = {{2, 0xA, 1}};
  EXPECT_EQ(SortFactoryBbText(0, 1, 0, factory, 4),
            "CH: 0, BK: 1, Lun: 0\r\n"
            "====================Factory Bad====================\r\n"
            "Ch:0 Bank:1 LUN:0\tunit:0x0002  block:      ,0x0009,      ,0x000b\r\n");
  EXPECT_EQ(SortFactoryBbText(0, 1, 0, {}, 4),
            "CH: 0, BK: 1, Lun: 0\r\n====================Factory Bad====================\r\n");
}

TEST(SortLogTexts, ErrorRecordLinesOfBothRuns) {
  qx::SortErrorRecord r;
  r.fw_bank = 1;
  r.channel = 1;
  r.plane_mask = 0x2;
  r.error_type = 0;
  r.page = 0x123;
  r.unit = 9;
  r.max_error_bits = 77;
  r.action = 6;
  r.slc = true;
  r.read_loop = 3;
  // 512 + 69 = 581, the decimal number expected in the line.
  r.tsad = 2 * 256 + 0x45;
  r.fail_loop = 12;
  // The record's time runs at 400 counts per second, so this is 3661 seconds, shown as 01:01:01.
  r.time = 400u * 3661u;
  EXPECT_EQ(SortSavedRdtBadText(1, 1, 0, {r}, 2),
            "CH: 1, BK: 1, Lun: 0\r\n"
            "====================RDT Bad====================\r\n"
            "Ch:1 Bank:1 LUN:0\tunit:0x0009  block:      ,0x0013,      ,        Page:0x0123  MaxErrBit: 77  "
            "ErrorType:0  Action:6  FailLoop:12(1:1-SLC,0-TLC)   ReadLoop:3   TSAD:581  Time: 01:01:01\r\n");
  // The same record now goes through the read-out's line, which uses tabs in places and shows 238
  // as its error bits although the record still holds 77.
  r.error_type = 3;
  r.slc = false;
  EXPECT_EQ(SortReadOutRdtBadLine(1, 0, r, 2),
            "Ch:1 Bank:1 LUN:0\tunit:0x0009  block:      ,0x0013,      ,      \tPage:0x0123  MaxErrBit:238\t"
            "ErrorType:3  Action:6  FailLoop:12(0:1-SLC,0-TLC)   ReadLoop:3\t TSAD:581  Time: 01:01:01\r\n");
  // 300 hours leave 300 - 256 = 44, and the remaining 61 seconds give 01:01.
  EXPECT_EQ(SortRunTimeText(300 * 3600 + 61), "44:01:01\r\n") << "hours kept in 8 bits";
}

TEST(SortLogTexts, ReadOutHeaderCarriesSettingsTimesCountsAndCodes) {
  const auto pattern = PatternPage("X");
  const auto whole = qx::DecodeWholeInfo(
      [&] {
        // Static, because the lambda hands out a pointer into the page that must stay valid after
        // it returns. The pattern starts at byte 1536 of it.
        static std::vector<std::uint8_t> page(kPage, 0);
        std::copy(pattern.begin(), pattern.end(), page.begin() + 1536);
        page[144] = 70;
        return page.data();
      }(),
      kPage);
  DieTestInfo info;
  info.TotalBadNum = 3;
  info.EraseFailNum = 1;
  info.Plane1Num = 2;
  // Bits 0 and 2 are set, which the header lists as R01 and R03.
  info.TestResult = 0x05;
  info.tProg = 0x1234;
  const std::string text = SortReadOutRdtBadHeader(1, 0, 1, whole, info, SortRunTimeText(3725));
  // Versions are cut to five characters, so "MPT1.23.45" shows as "MPT1.". The non-SLC loops are
  // the total less the SLC ones, 70005 - 5 = 70000, which also proves that the third byte of the
  // total is read.
  const struct {
    const char* line;
  } expected[] = {
      {"CH: 1, BK: 0, Lun: 1\r\n====RDT Setting===\r\nMPT version : MPT1.\r\nGDP version : GDP9.\r\n"
       "RDT version : RDT4.\r\nEnable FastSort : 0\r\n"},
      {"Enable EraseAll : 1\r\nEnable ScanFactory : 1\r\n"},
      {"SLC Test Loop : 5\r\nNon-SLC Test Loop : 70000\r\n"},
      {"TLC/QLC LDPC Threshold : 70\r\nOpenCard thermal : 0\r\nTSAD : 0\r\n"},
      {"Max BB Th Per Die : 80\r\nMax Bad Blocks Per Plane :40\r\nRead Fail Blocks Per Plane : 12\r\n"
       "Program Fail Blocks Per Plane :13\r\nErase Fail Blocks Per Plane : 14\r\n"},
      {"Prog:0x1234, Read:0x0000\r\n"},
      {"3 / 1 / 0 / 0 / 0 \r\n====Plane Bad Block Number(P0/P1/P2/P3)====\r\n0 / 2 / 0 / 0 \r\n"},
      {"====RDT Test Error Code====\r\n[R01] EccFail\r\n[R03] ProgramFail\r\n---"},
      {"TOTAL TIME : 01:02:05\r\n\r\n---"},
      {"0 : ECC Fail (Threshold: 70)\r\n1 : ECC FAIL\r\n"},
      {"A : 4P ERASE\r\n-------------------------------------------------------\r\n"
       "CH: 1, BK: 0, Lun: 1\r\n====================RDT Bad====================\r\n"},
  };
  for (const auto& e : expected) EXPECT_NE(text.find(e.line), std::string::npos) << e.line;
  // 49 is the length of this heading with its line end. The header must stop there, since the
  // record lines are appended right below it.
  EXPECT_EQ(text.substr(text.size() - 49), "====================RDT Bad====================\r\n");

  // A die without a valid record lists no codes (its record holds no result), and more SLC loops
  // than loops in all show as the negative count they are.
  info.TestResult = 0xFF;
  // A copy, so that the loop settings can be changed without touching the decoded original.
  auto odd = whole;
  odd.setting[110] = 10;  // SLC loops 10
  // The total is four bytes, low byte first, so all of them are set. 4 - 10 gives the -6 expected
  // below.
  odd.setting[69] = 4, odd.setting[70] = 0, odd.setting[71] = 0, odd.setting[72] = 0;  // 4 loops in all
  const std::string unread = SortReadOutRdtBadHeader(1, 0, 1, odd, info, SortRunTimeText(3725), false);
  EXPECT_NE(unread.find("====RDT Test Error Code====\r\nNo valid die-info record\r\n---"), std::string::npos);
  // The result 0xFF has all its bits set, so codes would appear here if the record were treated as
  // valid.
  EXPECT_EQ(unread.find("[R0"), std::string::npos);
  EXPECT_NE(unread.find("Non-SLC Test Loop : -6\r\n"), std::string::npos);
}

class SortLogRun : public SortTest {
 protected:
  // The fixture's clock stands at 4 March, 05:06:07. A saved-log run has no serial in its folder
  // name, unlike a read-out.
  fs::path Run() const { return folder_.path() / "Sorting_Log" / "0304_050607_Port06"; }
};

TEST_F(SortLogRun, SavesTheLogsOfEveryDieIntoItsOwnRunFolder) {
  auto dies = AllDies();
  // AllDies goes through the banks within each channel, so index 2 is channel 1, bank 0.
  dies[2].bad_units = {{3, 0x1}, {9, 0x3}};
  dies[2].factory_units = {{9, 0x2}};
  dies[2].errors = {{0x2, 0, 0x10, 9, 33, 1, false, 0, 0x12, 1, 800}};
  Write(dies);
  WORD blocks[kMaxChannels][kMaxBanks] = {};
  ASSERT_TRUE(VP_PROC_GetSortingResultBlock(kPort, blocks));
  // SaveSortingResult is given only the port, so the result blocks found on the drive are placed
  // in the global record before the call.
  std::memcpy(AP_RDT_Param.RsltBlk[kPort], blocks, sizeof blocks);
  EXPECT_TRUE(SaveSortingResult(kPort));

  EXPECT_EQ(FileText(Run() / "All_BadBlock" / "AllBB_CH1_BK0(L0).ms0"),
            SortAllBbText(1, 0, 0, {{3, 0x1}, {9, 0x3}}, 2));
  EXPECT_EQ(FileText(Run() / "Factory_BadBlock" / "FactoryBB_CH1_BK0(L0).ms0"),
            "CH: 1, BK: 0, Lun: 0\r\n====================Factory Bad====================\r\n"
            "Ch:1 Bank:0 LUN:0\tunit:0x0009  block:      ,0x0013,      ,      \r\n");
  EXPECT_TRUE(fs::exists(Run() / "Factory_BadBlock" / "FactoryBB_CH0_BK0(L0).ms0")) << "also without records";
  // Every die gets an RDTBad log while the error pages hold any record; only its own lines.
  const std::string own = FileText(Run() / "RDT_BadBlock" / "RDTBad_CH1_BK0(L0).ms0");
  EXPECT_NE(own.find("unit:0x0009"), std::string::npos);
  EXPECT_EQ(FileText(Run() / "RDT_BadBlock" / "RDTBad_CH0_BK1(L0).ms0"),
            "CH: 0, BK: 1, Lun: 0\r\n====================RDT Bad====================\r\n");
  for (const char* absent : {"RawData", "Die", "ECC_INFO"}) EXPECT_FALSE(fs::exists(Run() / absent)) << absent;
  EXPECT_FALSE(fs::exists(folder_.path() / "Sorting_Log" / "AnalysisData"));
}

TEST_F(SortLogRun, AFailedPageReadIsShownAndTheOtherDiesGoOn) {
  Write(AllDies());
  WORD blocks[kMaxChannels][kMaxBanks] = {};
  ASSERT_TRUE(VP_PROC_GetSortingResultBlock(kPort, blocks));
  std::memcpy(AP_RDT_Param.RsltBlk[kPort], blocks, sizeof blocks);
  // Set only after the result blocks were looked up, so the lookup succeeds. It hits channel 0,
  // bank 1, whose results are in block 20 + 2 * 0 + 1 = 21, the number in the message.
  faults_->FailCommand(simdrive::Opcode(0x89, {{3, 0}, {4, 1}, {8, 0}}));
  MessageRecorder messages;
  EXPECT_FALSE(SaveSortingResult(kPort)) << "a die's logs are missing";
  EXPECT_EQ(messages.Texts(), std::vector<std::string>{"SORT Page read: fail. Block:21  Page: 0"});
  EXPECT_FALSE(fs::exists(Run() / "All_BadBlock" / "AllBB_CH0_BK1(L0).ms0"));
  // This die comes after the failed one, so its file shows that the loop went on.
  EXPECT_TRUE(fs::exists(Run() / "All_BadBlock" / "AllBB_CH1_BK1(L0).ms0"));
}

TEST_F(SortLogRun, AnUnwritableBaseIsReportedAndFails) {
  Write(AllDies());
  // A plain file with the name of the base folder, so no directory can be made there or below it.
  folder_.Write("Sorting_Log", std::string("in the way"));
  MessageRecorder messages;
  TraceCapture trace;
  EXPECT_FALSE(SaveSortingResult(kPort));
  // One message per folder, in the order they are tried: a failure at the top does not cut the
  // sequence short.
  EXPECT_EQ(messages.Texts(), (std::vector<std::string>{"Cannot create root directory 0 .",
                                                        "Cannot create openfile directory 1 .",
                                                        "Cannot create All_BadBlock directory.",
                                                        "Cannot create Factory Bad directory.",
                                                        "Cannot create RDT Bad directory."}));
  EXPECT_TRUE(trace.Contains("[SORT]######## - create dir Fail(05) !!"));
}

// Which folders a run makes, by kind of run and debug dumps.
TEST_F(SortLogRun, FolderMatrix) {
  // Debug dumps matter for read-outs alone: a saved-log run makes no RawData folder even with them
  // switched on.
  const struct {
    bool read_out;
    BYTE debug;
    std::vector<std::string> present, absent;
  } cases[] = {
      {false, 0, {"All_BadBlock", "Factory_BadBlock", "RDT_BadBlock"}, {"RawData", "Die", "ECC_INFO"}},
      {false, 1, {"RDT_BadBlock"}, {"RawData", "Die", "ECC_INFO"}},
      {true, 0, {"All_BadBlock", "Die", "ECC_INFO"}, {"RawData"}},
      {true, 1, {"RawData", "Die", "ECC_INFO", "RDT_BadBlock"}, {}},
  };
  int second = 0;
  for (const auto& c : cases) {
    AP_OtSet.DumpDebugFile = c.debug;
    std::tm when = FixedTime();
    // A different second for each case gives each its own run folder; sharing one, the checks for
    // absent folders would see those of earlier cases.
    when.tm_sec = second++;
    // The slash in the serial would split the path, so it becomes an underscore. Only read-outs
    // carry the serial in the name.
    const SortLogFolders f = MakeSortLogFolders(kPort, when, c.read_out, "SN/1");
    EXPECT_TRUE(f.complete);
    const fs::path run = f.run;
    EXPECT_EQ(run.parent_path().filename().string(),
              c.read_out ? "0304_0506" + std::to_string(when.tm_sec / 10) + std::to_string(when.tm_sec % 10) +
                               "_Port06_SN_1"
                         : "0304_05060" + std::to_string(when.tm_sec) + "_Port06");
    for (const auto& name : c.present) EXPECT_TRUE(fs::is_directory(run / name)) << name;
    for (const auto& name : c.absent) EXPECT_FALSE(fs::exists(run / name)) << name;
    // The counter has already moved on, so it exceeds 2 from the third case, the first read-out.
    // The folder lies beside the runs and stays for the fourth.
    EXPECT_EQ(fs::exists(folder_.path() / "Sorting_Log" / "AnalysisData"), second > 2) << "made by the first read-out";
  }
}

TEST_F(SortLogRun, ALongRunPathIsReportedAndStillMade) {
  MessageRecorder messages;
  // The long serial goes into the folder name and draws the length message, but that is only a
  // warning and the folders are made all the same.
  const SortLogFolders f = MakeSortLogFolders(kPort, FixedTime(), true, std::string(190, 'L'));
  EXPECT_EQ(messages.Texts(), std::vector<std::string>{"Path length too long!"});
  EXPECT_TRUE(fs::is_directory(f.rdt_bad));
}

}  // namespace
}  // namespace sort_test
