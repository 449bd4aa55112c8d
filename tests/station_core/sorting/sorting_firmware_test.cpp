// The simulated sorting firmware's own run, booted from a loader block: its pattern page, its
// status on the clock, where its results go and how the station reads them back while it still
// runs (with two LUNs per CE and the result pages moved), and a result block erased later.
#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "qxlib/proc/mode_control.h"
#include "qxlib/proc/steps_results.h"
#include "station/core/sorting/sort_readout.h"
#include "station/core/sorting/sort_window_rules.h"
#include "tests/station_core/sorting/sort_fixture.h"

namespace sort_test {
namespace {

constexpr BYTE kFirmwareSlot = 5;

class SortingFirmware : public SortTest {
 protected:
  // Loader block 0 of die (0, 0) as a sorting download leaves it: the info page (identity page
  // table, one code part from page 92), the certificate and LDPC pages, the code page with the
  // sorting signature and its checksum, and the pattern page at index 8 unless `pattern` is empty.
  void WriteLoaderBlock(const std::vector<std::uint8_t>& pattern) {
    simdrive::Nand& nand = firmware_->Flash();
    std::vector<std::uint8_t> info(kPage, 0);
    std::memcpy(info.data(), "LDBK BLOCKS V00", 16);
    std::memcpy(info.data() + 0x200, "LDBK CONFIG V00", 16);
    info[0x40] = 1;
    // Code entry 0: page 92 alone, a whole page long, closed by its enable word and checksum.
    const auto put16 = [&](std::size_t at, unsigned value) {
      info[at] = static_cast<std::uint8_t>(value);
      info[at + 1] = static_cast<std::uint8_t>(value >> 8);
    };
    put16(0x220, 92);
    put16(0x222, 92);
    put16(0x224, kPage & 0xFFFF);
    put16(0x226, kPage >> 16);
    put16(0x22C, 0xA3);
    put16(0x22E, 0xFFFF);
    for (int i = 0; i < 384; ++i) put16(0x320 + 2 * static_cast<std::size_t>(i), static_cast<unsigned>(i));
    std::vector<std::uint8_t> code(kPage, 0x5A);
    std::memcpy(code.data() + 448, "QXRDT", 5);
    unsigned sum = 0;
    for (std::size_t i = 0; i + 4 < code.size(); ++i) sum += code[i];
    code[kPage - 4] = 0xA3;
    code[kPage - 3] = 0;
    code[kPage - 2] = static_cast<std::uint8_t>(sum);
    code[kPage - 1] = static_cast<std::uint8_t>(sum >> 8);
    nand.Program({0, 0, 0}, 0, info);
    for (std::uint16_t page = 1; page <= 7; ++page) nand.Program({0, 0, 0}, page, std::vector<std::uint8_t>(kPage, 0));
    nand.Program({0, 0, 0}, 92, code);
    if (!pattern.empty()) {
      std::vector<std::uint8_t> page(kPage, 0xAA);
      std::copy(pattern.begin(), pattern.end(), page.begin());
      nand.Program({0, 0, 0}, 8, page);
    }
  }
  void Boot() {
    std::array<BYTE, kIdentifyBytes> identify{};
    ASSERT_TRUE(VP_JumpToSorting(kPort, identify));
  }
  int Status() {
    std::vector<BYTE> reply(512, 0);
    if (!VP_PROC_GetRDTStatus(kPort, reply.data(), reply.size())) return -1;
    return reply[4];
  }
  WORD ScannedBlock(int channel, int position) {
    WORD blocks[kMaxChannels][kMaxBanks] = {};
    EXPECT_TRUE(VP_PROC_GetSortingResultBlock(kPort, blocks));
    return blocks[channel][position];
  }
};

TEST_F(SortingFirmware, StatusGoesFromPreparationToSortingToPassedAndResultsComeFirst) {
  WriteLoaderBlock(PatternPage("SN-LINE"));
  simdrive::SortingPlan& plan = firmware_->Sorting();
  plan.preparation_ms = 60'000;
  plan.duration_ms = 120'000;
  Boot();
  EXPECT_EQ(Status(), 0);
  EXPECT_EQ(ScannedBlock(0, 0), 0) << "nothing written while preparing";
  platform::SleepMs(60'000);
  EXPECT_EQ(Status(), 1);
  EXPECT_EQ(ScannedBlock(1, 1), 0);
  platform::SleepMs(120'000);
  EXPECT_EQ(Status(), 4);
  // The last good block of each die, outside the loader blocks.
  EXPECT_EQ(ScannedBlock(0, 0), 63);
  EXPECT_EQ(ScannedBlock(1, 1), 63);
  EXPECT_EQ(GetDeviceSortResult(kPort, kFirmwareSlot), kSortVerdictPass);
  EXPECT_EQ(g_SortResults.m_aDevDieTestInfo[kFirmwareSlot][1][1][0].SerialText(), "SN-LINE");
}

TEST_F(SortingFirmware, DiesReportTimesInsideThePatternsLimitsAndASlowDieAbove) {
  auto pattern = PatternPage("SN-TIMES");
  const auto put16 = [&](std::size_t setting_at, unsigned v) {
    pattern[setting_at + 4] = static_cast<std::uint8_t>(v);
    pattern[setting_at + 5] = static_cast<std::uint8_t>(v >> 8);
  };
  // The demo limits: tPROG SLC 200-300, TLC 800-1500; tREAD SLC 50-70, TLC 100-130.
  put16(191, 200), put16(115, 300), put16(195, 800), put16(119, 1500);
  put16(189, 50), put16(185, 70), put16(193, 100), put16(187, 130);
  WriteLoaderBlock(pattern);
  firmware_->Sorting().dies[{1, 0}].slow_program = true;
  Boot();
  firmware_->FinishSortingNow();
  EXPECT_EQ(Status(), 4) << "times alone fail no die";
  ASSERT_EQ(GetDeviceSortResult(kPort, kFirmwareSlot), kSortVerdictPass);
  for (int c = 0; c < 2; ++c) {
    for (int b = 0; b < 2; ++b) {
      SCOPED_TRACE(testing::Message() << "CH" << c << " BK" << b);
      const DieTestInfo& die = g_SortResults.m_aDevDieTestInfo[kFirmwareSlot][c][b][0];
      EXPECT_NE(die.tErase, 0);
      const auto row = SortTprogramRow(1, c, b, 0, die, g_SortResults.m_aDevRdtSetting[kFirmwareSlot]);
      EXPECT_EQ(row.back(), c == 1 && b == 0 ? "Fail" : "Pass");
    }
  }
  EXPECT_GT(g_SortResults.m_aDevDieTestInfo[kFirmwareSlot][1][0][0].tProg, 1500);
}

TEST_F(SortingFirmware, WithoutAPatternPageItReportsSevenAndWritesNothing) {
  WriteLoaderBlock({});
  Boot();
  EXPECT_EQ(Status(), 7);
  firmware_->FinishSortingNow();
  EXPECT_EQ(Status(), 7);
  EXPECT_EQ(ScannedBlock(0, 0), 0);
}

TEST_F(SortingFirmware, LimitsFailADieAndAnErasedResultBlockIsLost) {
  WriteLoaderBlock(PatternPage("SN-LINE"));  // erase-fail limit 14, bad blocks per plane 40
  for (std::uint16_t b = 10; b < 40; b += 2) firmware_->MarkWeak({1, 0, b});  // 15 grown on plane 0
  firmware_->Flash().MarkBad({0, 1, 7});
  Boot();
  firmware_->FinishSortingNow();
  EXPECT_EQ(Status(), 2);
  EXPECT_EQ(GetDeviceSortResult(kPort, kFirmwareSlot), kSortVerdictFail);
  const DieTestInfo& weak = g_SortResults.m_aDevDieTestInfo[kFirmwareSlot][1][0][0];
  EXPECT_EQ(weak.EraseFailNum, 15);
  EXPECT_EQ(weak.Plane0Num, 15);
  EXPECT_EQ(weak.TestResult, 0x08);
  const DieTestInfo& factory = g_SortResults.m_aDevDieTestInfo[kFirmwareSlot][0][1][0];
  EXPECT_EQ(factory.FactoryBadNum, 1);
  EXPECT_EQ(factory.Plane1Num, 1);
  EXPECT_EQ(factory.TestResult, 0);

  // The station erases one result block: the search no longer reports it, the die is lost.
  firmware_->Flash().Erase({0, 1, ScannedBlock(0, 1)});
  EXPECT_EQ(ScannedBlock(0, 1), 0);
  EXPECT_EQ(GetDeviceSortResult(kPort, kFirmwareSlot), kSortVerdictLost);
}

TEST_F(SortingFirmware, TwoLunsPerCeAndMovedResultPagesReadBack) {
  simdrive::NandGeometry g = steps_test::Geometry();
  g.luns = 2;
  firmware_->Flash().SetGeometry(g);
  AP_FlashSet.ucDiePerCE = 2;
  AP_FlashSet.wBlocks = 128;
  for (int c = 0; c < 2; ++c) {
    for (int fw_bank = 0; fw_bank < 4; ++fw_bank) AP_INIState.bOriDieMapMultiLun[c][fw_bank] = 1;
  }
  // The result pages lie at 2 x index + 1, on the drive and in the station's page table.
  simdrive::SortingPlan& plan = firmware_->Sorting();
  plan.page_map_set = true;
  for (int i = 0; i < 18; ++i) {
    plan.page_map[i] = static_cast<std::uint16_t>(2 * i + 1);
    AP_FlashSet.wPageNoTable[i] = static_cast<WORD>(2 * i + 1);
  }
  simdrive::SortingDieKnobs& knobs = plan.dies[{1, 3}];  // channel 1, LUN 1, bank 1
  knobs.errors = {{0x3, 0, 0x20, 6, 90, 0, false, 1, 0x22, 2, 400 * 7}};
  knobs.result_bits = 0x01;
  knobs.ecc_bits.assign(64, 4);
  firmware_->Flash().MarkBad({0, 0x10, 9});  // factory bad on channel 0, LUN 1, bank 0
  WriteLoaderBlock(PatternPage("SN-2LUN"));
  Boot();
  firmware_->FinishSortingNow();
  EXPECT_EQ(Status(), 2);

  EXPECT_EQ(GetDeviceSortResult(kPort, kFirmwareSlot), kSortVerdictFail);
  for (int c = 0; c < 2; ++c) {
    for (int fw_bank = 0; fw_bank < 4; ++fw_bank) EXPECT_EQ(AP_RDT_Param.RsltBlk[kPort][c][fw_bank], 63);
  }
  const DieTestInfo& lun1 = g_SortResults.m_aDevDieTestInfo[kFirmwareSlot][0][0][1];
  EXPECT_EQ(lun1.lun, 1);
  EXPECT_EQ(lun1.FactoryBadNum, 1);
  EXPECT_EQ(g_SortResults.m_aDevDieTestInfo[kFirmwareSlot][1][1][1].TestResult, 0x01);
  const SortErrorEntry& e = g_SortResults.m_aSortErrList[kFirmwareSlot][0];
  EXPECT_EQ(e.ucFwBank, 3);
  EXPECT_EQ(e.ucBank, 1);
  EXPECT_EQ(e.ucLun, 1);

  AP_RDT_Param.EnECCInfo = 1;
  struct Recorder : SortReadOutSink {
    std::vector<std::array<int, 3>> dies;  // channel, bank, LUN
    void DieRead(const SortReadOut&, int channel, BYTE, int lun, int bank) override {
      dies.push_back({channel, bank, lun});
    }
  } sink;
  SortReadOut out;
  ParseSortingResult(kPort, "SN-2LUN", out, &sink);
  EXPECT_EQ(sink.dies, (std::vector<std::array<int, 3>>{
                           {0, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 1, 1}, {1, 0, 0}, {1, 1, 0}, {1, 0, 1}, {1, 1, 1}}));
  ASSERT_EQ(out.FactoryBad_ListView.size(), 1u);
  EXPECT_EQ(out.FactoryBad_ListView[0][3], "1(2)") << "LUN 1, tag 2";
  ASSERT_EQ(out.RDTBad_ListView.size(), 1u);
  EXPECT_EQ(out.RDTBad_ListView[0][2], "1");
  EXPECT_EQ(out.RDTBad_ListView[0][3], "1");
  EXPECT_EQ(out.result_text, "[R01]");
  EXPECT_EQ(out.EccHistogram(3 * 2 + 1, 4), 64) << "row FW bank 3 x 2 channels + channel 1";
  EXPECT_EQ(out.m_aDieTestInfo[1][1][1].TestResult, 0x01);
}

}  // namespace
}  // namespace sort_test
