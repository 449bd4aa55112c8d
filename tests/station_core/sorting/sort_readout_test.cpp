// The sorting result window's read-out without its window, on a simulated drive: the buffers,
// list rows, counters and texts it leaves, the dies it hands to its sink, read failures, and the
// logs and dumps it writes.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <utility>

#include <gtest/gtest.h>

#include "simdrive/fault_layer.h"
#include "station/core/sorting/sort_readout.h"
#include "tests/station_core/sorting/sort_fixture.h"
#include "tests/support/message_recorder.h"
#include "tests/support/trace_capture.h"

namespace sort_test {
namespace {

namespace fs = std::filesystem;

// Picks out the read of one page of one die, so that a fault hits that page and leaves the other
// reads alone. The page is matched in byte 8 only, which is enough for the page numbers used here,
// up to 17.
simdrive::BlockMatch ReadoutPageRead(BYTE channel, BYTE bank, BYTE page) {
  return simdrive::Opcode(0x89, {{3, channel}, {4, bank}, {8, page}});
}

// Binary mode keeps the CR LF pairs that the expected log texts contain. A file that cannot be
// opened gives an empty string, so the comparisons on it fail.
std::string ReadoutFileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Drawn {
  int channel, tag_die, lun, bank;
  bool operator==(const Drawn&) const = default;
};

// Keeps the dies in the order they were handed over, which the tests compare. It does not empty
// itself between read-outs; a test that reads more than once has to clear the list.
class Recorder : public SortReadOutSink {
 public:
  void DieRead(const SortReadOut&, int channel, BYTE tag_die, int lun, int bank) override {
    dies.push_back({channel, tag_die, lun, bank});
  }
  std::vector<Drawn> dies;
};

// Runs the read-out on a written run and keeps its result and sink for the checks. The read-out
// does not look for result blocks itself but takes them from AP_RDT_Param, so WriteRun has to come
// before Read.
class SortReadOutTest : public SortTest {
 protected:
  // Writes the run and gives the station its result blocks, as the main window's scan leaves them.
  void WriteRun(const std::vector<simdrive::SortingResult>& dies) {
    Write(dies);
    for (const auto& d : dies) AP_RDT_Param.RsltBlk[kPort][d.channel][d.die_position] = d.block;
  }
  void Read() { ParseSortingResult(kPort, "SN-ABC/01", out_, &sink_); }

  SortReadOut out_;
  Recorder sink_;
};

// Dies 0 and 3 carry the findings and the two between them pass, so the lists and counters have to
// join results from both channels.
TEST_F(SortReadOutTest, FillsBuffersListsCountersAndTextsOfEveryDie) {
  AP_RDT_Param.EnECCInfo = 1;
  auto dies = AllDies();
  // With two planes a unit's blocks are unit x 2 and the one after: unit 3 on plane 0 is block 6,
  // and unit 9 on both planes is 0x12 and 0x13. The factory mark below has plane 1 alone, hence
  // just 0x13.
  dies[0].bad_units = {{3, 0x1}, {9, 0x3}};
  dies[0].factory_units = {{9, 0x2}};
  dies[0].die_result = 0x01;
  dies[0].errors = {{0x3, 0, 0x123, 9, 77, 6, true, 3, 0x45, 12, 400u * 3661u},
                    {0x1, 6, 0x10, 4, 0, 0, false, 0, 0, 0, 0}};
  dies[0].ecc_bits.assign(64, 0);
  dies[0].ecc_bits[0] = dies[0].ecc_bits[1] = 5;
  // Two blocks with 5 bits and one with 7 leave 64 - 3 = 61 blocks with none, the numbers the
  // histogram is checked for.
  dies[0].ecc_bits[2] = 7;
  dies[3].die_result = 0x05;
  dies[3].errors = {{0x1, 2, 0x20, 5, 0, 1, false, 0, 0, 1, 0}};
  dies[3].ecc_bits.assign(64, 9);
  dies[3].times = {7, 8, 9, 10, 11, 12};
  WriteRun(dies);
  Read();

  // Channel is the outer order and bank the inner one, with tag dies counting up alongside.
  EXPECT_EQ(sink_.dies, (std::vector<Drawn>{{0, 0, 0, 0}, {0, 1, 0, 1}, {1, 2, 0, 0}, {1, 3, 0, 1}}));
  EXPECT_EQ(out_.AllBad_ListView, (std::vector<SortListRow>{{"1", "0", "0", "0", "0x0003", "0x0006", " "},
                                                            {"2", "0", "0", "0", "0x0009", "0x0012", "0x0013"}}));
  EXPECT_EQ(out_.FactoryBad_ListView,
            (std::vector<SortListRow>{{"1", "0", "0", "0(0)", "0x0009", "", "0x0013", "", ""}}));
  ASSERT_EQ(out_.RDTBad_ListView.size(), 3u);
  // Units and blocks are shown in hex but the page in decimal, 0x123 being 291. The last column is
  // 581 = 2 x 256 + 0x45, its upper part coming from the low two bits of action 6. The time of 400
  // x 3661 ticks is 3661 s, or 01:01:01.
  EXPECT_EQ(out_.RDTBad_ListView[0],
            (SortListRow{"01", "0", "0", "0", "0x0009", "0x0012", "0x0013", "", "", "291", "77", "ERR_BIT_OVER_F",
                         "Page Read", " 01:01:01", "12(SLC)", "3", "581"}));
  EXPECT_EQ(out_.RDTBad_ListView[1][11], "DATA_PATH");
  EXPECT_EQ(out_.RDTBad_ListView[2][0], "03");
  EXPECT_EQ(out_.RDTBad_ListView[2][1], "1");
  EXPECT_EQ(out_.RDTBad_ListView[2][2], "1") << "bank of the die the record matched";
  // The record stores 0 error bits; 238 is what a type 2 record shows in their place.
  EXPECT_EQ(out_.RDTBad_ListView[2][10], "238");

  // Type 0 with two planes adds 2, type 2 one plane adds 1, type 6 nothing.
  EXPECT_EQ(out_.Total_Fail_View, "3");
  EXPECT_EQ(out_.ECC_Fail_Thd_View, "2");
  EXPECT_EQ(out_.ECC_Fail_View, "0");
  EXPECT_EQ(out_.Pg_Fail_View, "1");
  EXPECT_EQ(out_.Erase_Fail_View, "0");
  EXPECT_EQ(out_.Empty_Page_Fail_View, "0");

  // Two failing dies collect their codes; the pass die after them leaves the panel red.
  EXPECT_EQ(out_.result_text, "[R01][R01][R03]");
  EXPECT_EQ(out_.RDTBad_Result_LE, "[R01][R01][R03]");
  EXPECT_EQ(out_.TotalResult_Panel, SortPanelColour::Red);
  EXPECT_EQ(out_.RDTBad_SN_LE, " SN-ABC/01");
  EXPECT_EQ(out_.RDTBad_Runtime_LE, " 03:25:09\r\n");
  // This is the thermal sensor value, not the thermal value of 55 from the same page.
  EXPECT_EQ(out_.RDTBad_Temp_LE, " 61");
  EXPECT_EQ(out_.SSD_Bad_LabE, "3");
  EXPECT_EQ(out_.SSD_Factory_LabE, "1");
  EXPECT_EQ(out_.selected_lun, 0);

  const DieTestInfo& first = out_.m_aDieTestInfo[0][0][0];
  EXPECT_EQ(first.TestResult, 0x01);
  EXPECT_EQ(first.TotalBadNum, 3);
  EXPECT_EQ(first.SerialText(), "SN-ABC/01");
  const DieTestInfo& last = out_.m_aDieTestInfo[1][1][0];
  EXPECT_EQ(last.channel, 1);
  EXPECT_EQ(last.bank, 1);
  EXPECT_EQ(last.TestResult, 0x05);
  EXPECT_EQ(last.tRead, 12);
  EXPECT_EQ(out_.m_aDieTestInfo[0][0][1].TestResult, 0) << "no LUN 1 on this flash";

  // ECC rows: FW bank x channels + channel.
  EXPECT_EQ(out_.EccMaxErrBit(0, 2), 7);
  EXPECT_EQ(out_.EccHistogram(0, 5), 2);
  EXPECT_EQ(out_.EccHistogram(0, 7), 1);
  EXPECT_EQ(out_.EccHistogram(0, 0), 61);
  // Row 3 is firmware bank 1 x 2 channels + channel 1, the last die, whose 64 blocks all have 9
  // bits.
  EXPECT_EQ(out_.EccHistogram(3, 9), 64);
  EXPECT_EQ(out_.EccHistogram(2, 0), 64) << "die (0, bank 1) without ECC bits";

  // The last die's copies.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out_.m_aRdtVersion.data()) + 48, 5), "MPT1.");
  EXPECT_EQ(out_.m_aRdtSetting[9], 1) << "scan-factory switch of the setting block";
  EXPECT_EQ(out_.m_aDieInfoRec[3][0] & 0x80, 0x80);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out_.RawSlot(kRawSlotMark)), 4), "SORT");
  EXPECT_TRUE(out_.ansiSortingMemoLogPath.empty()) << "no logs asked for";
}

// The last die has one factory page and two error pages, which leaves part of the raw buffer
// unused.
TEST_F(SortReadOutTest, RawSlotsKeepTheirPlacesAndTheErrorNumberHasTwoDigits) {
  auto dies = AllDies();
  dies[3].factory_units = {{1, 0x1}};
  // More records than one 16 KiB page holds: two error pages.
  dies[3].errors.assign(1100, {0x1, 6, 0x10, 4, 0, 0, false, 0, 0, 0, 0});
  WriteRun(dies);
  Read();

  // Records are 16 bytes, so a 16384-byte page holds at most 1024 of the 1100; the rest must come
  // from the second page.
  ASSERT_EQ(out_.RDTBad_ListView.size(), 1100u);
  EXPECT_EQ(out_.RDTBad_ListView[254][0], "255");
  // The number is kept in a byte: record 255 still shows as 255, and record 256 wraps to 0, padded
  // to two digits.
  EXPECT_EQ(out_.RDTBad_ListView[255][0], "00");
  const auto empty = [&](int slot) {
    const BYTE* p = out_.RawSlot(slot);
    return std::all_of(p, p + kPage, [](BYTE b) { return b == 0; });
  };
  for (int slot : {0, 1, 2, 3, 4, 8, 9}) EXPECT_FALSE(empty(slot)) << slot;
  // Unused slots lie between used ones and stay zero, so a page is found at its fixed slot however
  // many error or factory pages the die has.
  for (int slot : {5, 6, 7, 10, 11}) EXPECT_TRUE(empty(slot)) << slot;
  EXPECT_EQ(out_.m_aRawPages.size(), kRawPagesBytes);
}

TEST_F(SortReadOutTest, WithoutResultBlocksNoPageIsReadAndEveryDieIsUntested) {
  WriteRun({});
  faults_->Clear();
  Read();
  EXPECT_EQ(faults_->Matches(simdrive::Opcode(0x89)), 0);
  for (int c = 0; c < 2; ++c) {
    // 0xFF marks a die that was not read. It has to differ from 0, which is the result of a
    // passing die.
    for (int b = 0; b < 2; ++b) EXPECT_EQ(out_.m_aDieTestInfo[c][b][0].TestResult, 0xFF);
  }
  EXPECT_TRUE(sink_.dies.empty());
  EXPECT_TRUE(out_.AllBad_ListView.empty());
  EXPECT_EQ(out_.Total_Fail_View, "0");
  // With no die read the panel takes no colour; green would claim a pass.
  EXPECT_EQ(out_.TotalResult_Panel, SortPanelColour::None);
}

// Each case spoils one page of die (0, bank 1), whose result block is 21. A failed command gives a
// message and a trace, bad content a trace alone. TestResult stays 0xFF until the die-info page
// has given a valid record; a later failure keeps the 0x02 read there.
TEST_F(SortReadOutTest, FailedAndInvalidPagesLeaveTheirDieUnreadWhileTheOthersGoOn) {
  const auto tags_200 = [](const simdrive::CommandBlock&, std::span<std::uint8_t> d) { d[2618] = 200; };
  const auto no_bb = [](const simdrive::CommandBlock&, std::span<std::uint8_t> d) { d[0] = 'X'; };
  const auto count_ffff = [](const simdrive::CommandBlock&, std::span<std::uint8_t> d) { d[2] = d[3] = 0xFF; };
  const struct {
    const char* name;
    std::function<void(std::vector<simdrive::SortingResult>&)> prepare;
    std::string message;  // empty: none
    std::string trace;
    bool drawn;           // die (0, bank 1) reaches the sink
    BYTE test_result;     // of die (0, bank 1)
  } cases[] = {
      {"BB page fails", [&](auto&) { faults_->FailCommand(ReadoutPageRead(0, 1, 0)); }, "SORT Page read: fail. Block:21  Page: 0",
       "[SORT]######## - Read command fail (00)", false, 0xFF},
      {"no BB mark", [&](auto&) { faults_->RewriteReply(ReadoutPageRead(0, 1, 0), no_bb); }, "",
       "[SORT]######## - This Die not find BB table", false, 0xFF},
      {"BB count 0xFFFF", [&](auto&) { faults_->RewriteReply(ReadoutPageRead(0, 1, 0), count_ffff); }, "",
       "[SORT]######## - ====== > BB num overflow break", false, 0xFF},
      {"mark page fails", [&](auto&) { faults_->FailCommand(ReadoutPageRead(0, 1, 2)); },
       "SORT Page read: fail. Block:21  Page: 2", "[SORT]######## - Read command fail (01)", false, 0xFF},
      {"mark tags 200", [&](auto&) { faults_->RewriteReply(ReadoutPageRead(0, 1, 2), tags_200); }, "",
       "Mark page tags out of range", false, 0xFF},
      {"whole-info fails", [&](auto&) { faults_->FailCommand(ReadoutPageRead(0, 1, 15)); },
       "SORT Page read: fail. Block:21  Page: 15", "[SORT]######## - Read command fail (02)", false, 0xFF},
      {"die-info fails", [&](auto&) { faults_->FailCommand(ReadoutPageRead(0, 1, 16)); },
       "SORT Page read: fail. Block:21  Page: 16", "[SORT]######## - Read command fail (03)", false, 0xFF},
      {"die-info record not valid", [&](auto& dies) { dies[1].die_info_valid = false; }, "", "TestResult = 255", true,
       0xFF},
      {"factory page fails", [&](auto&) { faults_->FailCommand(ReadoutPageRead(0, 1, 7)); },
       "SORT Page read: fail. Block:21  Page: 7", "[SORT]######## - Read command fail (04)", true, 0x02},
      {"error page fails", [&](auto&) { faults_->FailCommand(ReadoutPageRead(0, 1, 3)); },
       "SORT Page read: fail. Block:21  Page: 3", "[SORT]######## - Read command fail (05)", true, 0x02},
      {"ECC page fails",
       [&](auto&) {
         // The ECC page is wanted in this case alone; the loop switches it off again before the
         // next one.
         AP_RDT_Param.EnECCInfo = 1;
         faults_->FailCommand(ReadoutPageRead(0, 1, 17));
       },
       "SORT Page read: fail. Block:21  Page: 17", "[SORT]######## - Read command fail (06)", false, 0x02},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AP_RDT_Param.EnECCInfo = 0;
    faults_->Clear();
    // The sink collects across read-outs, so the dies of the previous case would otherwise be
    // counted here. The read-out's own result needs no such reset.
    sink_.dies.clear();
    auto dies = AllDies();
    dies[1].die_result = 0x02;
    dies[1].bad_units = {{4, 0x1}};
    // The case comes after the clearing, which would remove its fault, and before the write, so
    // that its changes to the dies reach the drive.
    c.prepare(dies);
    WriteRun(dies);
    // Both recorders start after the run is written and end with the case, so what they hold
    // belongs to this read-out.
    MessageRecorder messages;
    TraceCapture trace;
    Read();
    EXPECT_EQ(messages.Texts(), c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
    EXPECT_TRUE(trace.Contains(c.trace));
    const bool drawn = std::find(sink_.dies.begin(), sink_.dies.end(), Drawn{0, 1, 0, 1}) != sink_.dies.end();
    EXPECT_EQ(drawn, c.drawn);
    // A failed factory or error page still lets the die be drawn, giving four; a failure in the
    // other pages, the ECC page included, leaves three.
    EXPECT_EQ(sink_.dies.size(), c.drawn ? 4u : 3u) << "the other dies go on";
    EXPECT_EQ(out_.m_aDieTestInfo[0][1][0].TestResult, c.test_result);
    // A die that was not drawn adds no code to the result.
    EXPECT_EQ(out_.result_text, c.drawn ? "[R02]" : "");
  }
}

TEST_F(SortReadOutTest, WritesTheLogsAndDumpsOfARunFolder) {
  AP_RDT_Param.SaveResultLog = 1;
  AP_RDT_Param.DumpRAWFile = 1;
  AP_RDT_Param.EnECCInfo = 1;
  AP_OtSet.DumpDebugFile = 1;
  auto dies = AllDies();
  dies[0].bad_units = {{3, 0x1}};
  dies[0].die_result = 0x01;
  dies[0].errors = {{0x3, 0, 0x123, 9, 77, 6, true, 3, 0x45, 12, 400}};
  WriteRun(dies);
  Read();
  EXPECT_TRUE(out_.logs_complete);

  // The folder name is built from the fixed clock, the port and the serial, whose slash is
  // replaced so that it does not open a further folder level.
  const fs::path run = folder_.path() / "Sorting_Log" / "0304_050607_Port06_SN-ABC_01";
  EXPECT_EQ(out_.ansiSortingMemoLogPath, (run / "RDT_BadBlock").string() + "/");
  // The die's result chooses the prefix: die (0, bank 0) has 0x01 and gets Fail_, die (1, bank 0)
  // has 0 and gets Pass_.
  for (const char* name : {"All_BadBlock/AllBB_CH0_BK0(L0).ms0", "All_BadBlock/AllBB_CH1_BK1(L0).ms0",
                           "Factory_BadBlock/FactoryBB_CH0_BK1(L0).ms0", "RDT_BadBlock/Fail_RDTBad_CH0_BK0(L0).ms0",
                           "RDT_BadBlock/Pass_RDTBad_CH1_BK0(L0).ms0"}) {
    EXPECT_TRUE(fs::is_regular_file(run / name)) << name;
  }
  const std::string rdt_bad = ReadoutFileText(run / "RDT_BadBlock/Fail_RDTBad_CH0_BK0(L0).ms0");
  // A search that may match at position 0 alone, so the log has to begin with this text.
  EXPECT_EQ(rdt_bad.rfind("CH: 0, BK: 0, Lun: 0\r\n====RDT Setting===\r\n", 0), 0u);
  EXPECT_NE(rdt_bad.find("[R01] EccFail\r\n"), std::string::npos);
  EXPECT_TRUE(rdt_bad.ends_with(
      "====================RDT Bad====================\r\n"
      "Ch:0 Bank:0 LUN:0\tunit:0x0009  block:0x0012,0x0013,      ,      \tPage:0x0123  MaxErrBit: 77\tErrorType:0  "
      "Action:6  FailLoop:12(1:1-SLC,0-TLC)   ReadLoop:3\t TSAD:581  Time: 00:00:01\r\n"));
  const std::string pass = ReadoutFileText(run / "RDT_BadBlock/Pass_RDTBad_CH1_BK0(L0).ms0");
  EXPECT_TRUE(pass.ends_with("CH: 1, BK: 0, Lun: 0\r\n====================RDT Bad====================\r\n"))
      << "no record of its own";

  // The numbers in a page dump's name are channel, bank, result block and page: this is page 0 of
  // block 20, and the ECC dump below is page 17 of block 23.
  EXPECT_EQ(fs::file_size(run / "RawData/R_BB_0_0_20_000.raw"), kPage);
  EXPECT_EQ(fs::file_size(run / "RawData/R_EccInfo_1_1_23_017.raw"), kPage);
  // The raw dump is the whole slot buffer, unused slots included, so its size does not depend on
  // the die.
  EXPECT_EQ(fs::file_size(run / "Die/R_RawData_CH1_Bank1_Lun0.raw"), kRawPagesBytes);
  EXPECT_EQ(fs::file_size(run / "ECC_INFO/ECCInfo_CH1_BK1(L23).raw"), 64u) << "the result block in its (L) part";
  EXPECT_TRUE(fs::is_directory(folder_.path() / "Sorting_Log" / "AnalysisData"));
  // The folder is made but must stay empty: the iterator over it gives no entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path() / "Sorting_Log" / "AnalysisData"),
                          fs::directory_iterator()),
            0)
      << "the read-out writes no die file";
}

// With no run folder to go to, the dumps land directly in the tool folder, under the same names
// but without the RawData and Die folders.
TEST_F(SortReadOutTest, WithoutLogsTheDumpsGoToTheToolFolder) {
  AP_OtSet.DumpDebugFile = 1;
  AP_RDT_Param.DumpRAWFile = 1;
  WriteRun(AllDies());
  Read();
  EXPECT_FALSE(fs::exists(folder_.path() / "Sorting_Log"));
  EXPECT_EQ(fs::file_size(folder_.path() / "R_Mark_1_0_22_002.raw"), kPage);
  EXPECT_EQ(fs::file_size(folder_.path() / "R_RawData_CH0_Bank1_Lun0.raw"), kRawPagesBytes);
}

TEST_F(SortReadOutTest, AnUnwritableLogFolderIsReportedAndTheResultsStillRead) {
  AP_RDT_Param.SaveResultLog = 1;
  // A plain file with the folder's name makes creating the folder fail.
  folder_.Write("Sorting_Log", std::string("not a folder"));
  WriteRun(AllDies());
  MessageRecorder messages;
  Read();
  EXPECT_FALSE(out_.logs_complete);
  ASSERT_FALSE(messages.Texts().empty());
  EXPECT_EQ(messages.Texts()[0], "Cannot create root directory 0 .");
  EXPECT_EQ(sink_.dies.size(), 4u);
  EXPECT_EQ(out_.TotalResult_Panel, SortPanelColour::Green);
  EXPECT_EQ(out_.RDTBad_Result_LE, " R00 ");
}

TEST_F(SortReadOutTest, LogsThatCannotBeWrittenAreReportedOnce) {
  AP_RDT_Param.SaveResultLog = 1;
  const fs::path all_bad = folder_.path() / "Sorting_Log" / "0304_050607_Port06_SN-ABC_01" / "All_BadBlock";
  // Folders where two of the logs should go.
  fs::create_directories(all_bad / "AllBB_CH0_BK0(L0).ms0");
  // A folder under a log's name makes opening that log fail. The two blocked logs are those of the
  // first and the last die, so the message expected below shows that the second failure stays
  // silent, and the log between them that writing went on.
  fs::create_directories(all_bad / "AllBB_CH1_BK1(L0).ms0");
  WriteRun(AllDies());
  MessageRecorder messages;
  Read();
  EXPECT_FALSE(out_.logs_complete);
  EXPECT_EQ(messages.Texts(),
            std::vector<std::string>{"Cannot write the sorting log " + (all_bad / "AllBB_CH0_BK0(L0).ms0").string()});
  EXPECT_TRUE(fs::is_regular_file(all_bad / "AllBB_CH0_BK1(L0).ms0"));
}

}  // namespace
}  // namespace sort_test
