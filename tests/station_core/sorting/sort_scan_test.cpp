// The sorting line's rules without a window: the status poll's state table, the verdict boxes,
// memo and HM lines, the die and error lists of a slot, and one drive's read on a scan worker
// (how it is prepared, its verdict and its panel).
#include <gtest/gtest.h>

#include "simdrive/fault_layer.h"
#include "station/core/run/run_state.h"
#include "station/core/sorting/sort_scan.h"
#include "tests/station_core/sorting/sort_fixture.h"
#include "tests/support/trace_capture.h"

namespace sort_test {
namespace {

// Two kinds of check share this code. The table tests hand a state or verdict to a function that
// returns a plain struct, and compare it field by field with the expected row. The fixture tests
// work through process-wide records: die and error rows are formatted from g_SortResults by slot,
// and the worker leaves its verdict in AP_RDT_Param and its panel in two per-slot arrays. Because
// those records outlive a test, thresholds are reset around their use and panel entries are
// cleared before each worker run.
TEST(SortStatusPoll, EachStateHasItsRow) {
  using T = SortTimerAction;
  using W = SortWindowState;
  // States 3, 5 and 7 expect identical results, so a state without a meaning of its own ends the
  // poll as a failure. State 0 is the opposite case: it reports as running but leaves both timer
  // and window as they are. Traces are compared exactly, with their double spaces and trailing
  // newline.
  const struct {
    BYTE state;
    int report;
    std::string trace;
    int dev_status;
    BYTE rdt_state;
    T timer;
    W window;
    std::string label;
    std::uint32_t colour;
  } rows[] = {
      {1, 14, "", 3, 1, T::kUnchanged, W::kBusy, "(RDT-Running)", kClYellow},
      {4, 15, "SORT_RESULT_PASS \n", 1, 4, T::kDisable, W::kIdle, "(RDT-Done)", kClLime},
      {2, 16, "SORT_RESULT_FAIL \n", 1, 2, T::kDisable, W::kIdle, "(RDT-Fail)", kClRed},
      {0, 14, "PROC_SORT_STATUS SORT FW In Preparation \n", 3, 1, T::kUnchanged, W::kUnchanged,
       "(RDT-In Preparation)", kClYellow},
      {3, 16, "PROC_SORT_STATUS  not SORT ongoing string \n", 1, 2, T::kDisable, W::kIdle, "(RDT-Fail)", kClRed},
      {5, 16, "PROC_SORT_STATUS  not SORT ongoing string \n", 1, 2, T::kDisable, W::kIdle, "(RDT-Fail)", kClRed},
      {7, 16, "PROC_SORT_STATUS  not SORT ongoing string \n", 1, 2, T::kDisable, W::kIdle, "(RDT-Fail)", kClRed},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.state));
    const SortStatusAction a = SortStatusRow(r.state);
    EXPECT_EQ(a.report_code, r.report);
    // State 1 may carry a null trace, and a std::string must not be built from a null pointer, so
    // null is mapped to the empty text of the table first.
    EXPECT_EQ(a.trace == nullptr ? std::string() : std::string(a.trace), r.trace);
    EXPECT_EQ(a.dev_status, r.dev_status);
    EXPECT_EQ(a.rdt_state, r.rdt_state);
    EXPECT_EQ(a.timer, r.timer);
    EXPECT_EQ(a.window, r.window);
    EXPECT_EQ(a.label, r.label);
    EXPECT_EQ(a.colour, r.colour);
    // Both 2 and 4 stop the timer, but the result is fetched for 4 alone; a failed run must not
    // set the flag.
    EXPECT_EQ(a.read_result, r.state == 4);
  }
}

TEST(SortResultViews, VerdictBoxesMemoAndHmLines) {
  // Verdict 4 appears twice because the read flag decides whether panel and group stay usable,
  // while colour and caption stay the same. In 0xFF nothing is finished, yet the summary lines are
  // still wanted.
  const struct {
    int verdict;
    bool read;  // part of the result was read
    bool finished, panel_enabled;
    std::uint32_t panel;
    std::string caption;
    bool group_enabled;
    std::uint32_t memo;
    bool lines;
  } rows[] = {
      {0, false, true, false, kClSilver, "Port:12 - No Sorting Result", true, kClSilver, false},  // a note instead
      {1, true, true, true, kClGreen, "Port:12 - Pass!", true, kClGreen, true},
      {2, true, true, true, kClRed, "Port:12 - Lost!", true, kClRed, true},
      {3, true, true, true, kClRed, "Port:12 - Fail!", true, kClRed, true},
      {4, false, true, false, kClRed, "Port:12 - CMD Fail!", false, kClRed, false},  // nothing read
      {4, true, true, true, kClRed, "Port:12 - CMD Fail!", true, kClRed, true},      // one page unread
      {5, true, true, true, kClYellow, "Port:12 - Warning", true, kClYellow, true},
      {0xFF, false, false, false, kClSilver, "", false, kClSilver, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.verdict);
    const SortVerdictView v = SortVerdictDisplay(r.verdict, 12, r.read);
    EXPECT_EQ(v.finished, r.finished);
    EXPECT_EQ(v.panel_enabled, r.panel_enabled);
    EXPECT_EQ(v.panel_colour, r.panel);
    EXPECT_EQ(v.caption, r.caption);
    EXPECT_EQ(v.group_enabled, r.group_enabled);
    EXPECT_EQ(v.memo_colour, r.memo);
    EXPECT_EQ(v.summary_lines, r.lines);
  }

  // The loop and error-bit lines pair the SLC value with the non-SLC one, in that order: 5 / 7000
  // and 60 / 70. "EF: 0" is expected although no erase count is set here, so the summary has to
  // start out zeroed.
  SortSummary s;
  s.wTotalBad = 9;
  s.wFactoryBad = 3;
  s.wProgramFail = 5;
  s.wEccFail = 0;
  s.wMaxTemp = 61;
  s.wSlcLoop = 5;
  s.wNonSlcLoop = 7000;
  s.bSlcErrBitTh = 60;
  s.bNonSlcErrBitTh = 70;
  EXPECT_EQ(SortSummaryLines(s),
            (std::vector<std::string>{"TBB: 9", "FBB: 3", "PF: 5", "EF: 0", "ECC: 0", "MaxTemp: 61 'C",
                                      "==SLC / N-SLC==", "Test Loop: 5 / 7000", "ErrBit Th.: 60 / 70"}));

  // The thresholds live in a global record; one left by an earlier test would make the first check
  // highlight.
  ResetSettingsRecords();
  EXPECT_FALSE(HmResultInfo(4, s).highlight) << "no thresholds";
  // The limit is inclusive: 5 program fails at threshold 5 highlight, and at threshold 6 they do
  // not.
  AP_INIState.HM_PFTh = 5;
  const HmResultView hm = HmResultInfo(0, s);
  EXPECT_TRUE(hm.highlight) << "PF 5 at threshold 5";
  ASSERT_EQ(hm.lines.size(), 7u);
  EXPECT_EQ(hm.lines[0].text, "[FW]LBB:0");
  EXPECT_FALSE(hm.lines[0].red);
  EXPECT_EQ(hm.lines[3].text, "PF: 5");
  EXPECT_TRUE(hm.lines[3].red);
  EXPECT_FALSE(hm.lines[5].red) << "ECC 0";
  EXPECT_EQ(hm.lines[6].text, "HT: 61 'C");
  AP_INIState.HM_PFTh = 6;
  EXPECT_FALSE(HmResultInfo(0, s).highlight);
  // HM_PFTh is still 6 and PF is 5, so this highlight can come only from the first argument, 4,
  // reaching the LBB threshold of 4.
  AP_INIState.HM_LBBTh = 4;
  EXPECT_TRUE(HmResultInfo(4, s).highlight);
  ResetSettingsRecords();
}

class SortScan : public SortTest {};

TEST_F(SortScan, DieAndErrorListsOfASlot) {
  constexpr int kSlot = 7;
  // The indexes are slot, channel, bank and LUN. The reference writes straight into the global
  // results that SortDieRows reads.
  DieTestInfo& d = g_SortResults.m_aDevDieTestInfo[kSlot][1][0][0];
  d.channel = 1;
  d.TotalBadNum = 4;
  d.TestResult = 2;
  d.tRead = 9;
  // Entry 3 is filled while 0 to 2 stay unused, so the single row expected below shows that gaps
  // in the list are skipped and do not end it.
  SortErrorEntry& e = g_SortResults.m_aSortErrList[kSlot][3];
  e.dwUsed = 0xFF;
  e.ucChannel = 1;
  e.ucFwBank = 1;
  e.wBlockUnit = 0x1A;
  // Mask 0x5 has bits 0 and 2 set, so the row shows 0x68 and 0x6A in those plane columns and
  // leaves planes 1 and 3 blank rather than 0.
  e.ucPlaneMask = 0x5;
  e.wPlaneBlock[0] = 0x68;
  e.wPlaneBlock[2] = 0x6A;
  e.wPage = 77;
  std::snprintf(e.sTime, sizeof e.sTime, " 00:00:10");
  AP_INIState.bOriDieMap[0][1] = 0xFF;  // die (0, 1) not fitted

  const auto dies = SortDieRows(kSlot);
  // ASSERT stops the test here, since the lines below index the vector. The die that is not fitted
  // gets no row, which puts the channel 1 record filled above at index 1.
  ASSERT_EQ(dies.size(), 3u) << "every fitted die, read or not";
  EXPECT_EQ(dies[0], (std::vector<std::string>{"1", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0",
                                               "0", "0", "0", "0", "0", "0"}));
  EXPECT_EQ(dies[1][1], "1");
  EXPECT_EQ(dies[1][8], "4");
  EXPECT_EQ(dies[1][13], "2");
  EXPECT_EQ(dies[1][19], "9");
  const auto errors = SortErrorRows(kSlot);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (std::vector<std::string>{"1", "1", "1", "0", "0x1A", "0x68", "", "0x6A", "", "77", "0", "0",
                                                 "0", " 00:00:10", "0", "0", "0"}));
}

TEST_F(SortScan, AWorkerPreparesTheDriveReadsItAndSetsItsPanel) {
  constexpr BYTE kSlot = 4;
  // The fail flag has to be set before Write, which lays down the results the worker will read.
  const auto sort = [&](bool fail) {
    info_.fail = fail;
    Write(AllDies());
  };
  // A passing drive is expected yellow with "GDP", not green. The last case writes passing results
  // too, so its command-fail verdict must come from the failed load and not from the data. The 6
  // in the traces is not the slot, which is 4.
  const struct {
    const char* name;
    simdrive::Program program;
    BYTE gdp_get_result;
    bool fail;
    const char* trace;
    BYTE verdict;
    std::uint32_t colour;
    std::string text;
  } cases[] = {
      {"sorting firmware read as it runs", simdrive::Program::Sorting, 0, false, "RDT mode Get Sort result , Port(6)",
       kSortVerdictPass, kClYellow, "GDP"},
      {"failed drive", simdrive::Program::Sorting, 0, true, "RDT mode Get Sort result , Port(6)", kSortVerdictFail,
       kClRed, "Fail"},
      {"diagnostic firmware cannot be loaded", simdrive::Program::Sorting, 1, false, "######### - [6]Load GDP fail!",
       kSortVerdictCommandFail, kClRed, "Fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attach(simdrive::Attachment::JMicron, c.program);
    AP_RDT_Param.GDPGetResult = c.gdp_get_result;
    sort(c.fail);
    // The last two cases both expect red and "Fail". Without clearing, the third would succeed on
    // what the second left behind, even if the worker set nothing.
    g_DevicePanelColor[kSlot] = 0;
    g_DeviceStatusText[kSlot].Set("");
    TraceCapture trace;
    EXPECT_EQ(GetSORTResultThread(kPort, kSlot), kWorkerEnded);
    EXPECT_TRUE(trace.Contains(c.trace));
    EXPECT_EQ(AP_RDT_Param.SortStatus[kSlot], c.verdict);
    EXPECT_EQ(g_DevicePanelColor[kSlot], c.colour);
    EXPECT_EQ(g_DeviceStatusText[kSlot].Get(), c.text);
    // Init and the switch to legacy mode go to the drive however it was prepared.
    EXPECT_EQ(faults_->Matches(simdrive::Opcode(0x11)), 1);
    // The expected count is 1 in every pass of the loop, so commands from an earlier case must not
    // be carried over into the next one.
    EXPECT_EQ(faults_->Matches(simdrive::Opcode(0x49)), 1);
  }
}

}  // namespace
}  // namespace sort_test
