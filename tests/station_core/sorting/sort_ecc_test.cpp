// The ECC views' rules: die rows, maxima, the block grid with its fill, cell colours and the
// count lines.
#include <gtest/gtest.h>

#include "qxlib/base/parameter_records.h"
#include "station/core/sorting/sort_ecc.h"

namespace {

// Describes a drive of 8 channels, 4 banks and 2 dies per CE, which makes 64 dies. The settings
// are global records, so they are reset before and after each test to keep values from leaking
// into others.
class SortEcc : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsRecords();
    AP_INIState.MaxPhyChannel = 8;
    AP_INIState.MaxPhyBank = 4;
    AP_FlashSet.ucDiePerCE = 2;
    Blocks(1000);
  }
  void TearDown() override { ResetSettingsRecords(); }
  // The views show half of wBlocks: 2000 here gives a grid of 1000 blocks.
  void Blocks(int n) { AP_FlashSet.wBlocks = static_cast<WORD>(2 * n); }
  // Stores a die's block values and their histogram as the read-out does.
  void Fill(int index, const std::vector<BYTE>& values) {
    // The block values are overwritten but the histogram is added to, so a second fill of the same
    // die would count twice.
    for (std::size_t b = 0; b < values.size(); ++b) {
      out_.m_aECCMaxErrBit[static_cast<std::size_t>(index) * kSortEccMaxBlocks + b] = values[b];
      ++out_.m_aECCHistogram[static_cast<std::size_t>(index) * kEccValues + values[b]];
    }
  }
  SortReadOut out_;
};

TEST_F(SortEcc, DieRowsStayInsideTheTables) {
  // The index is the row times 8 channels plus the channel: 4 * 8 + 3 = 35. Row 7 with channel 7
  // gives 63, the last die, and row 8 has no place in the tables.
  EXPECT_EQ(EccDieIndex(3, 1 * 4 + 0), 35) << "LUN 1, bank 0, channel 3";
  EXPECT_EQ(EccDieIndex(7, 7), 63);
  EXPECT_EQ(EccDieIndex(0, 8), -1);
  EXPECT_EQ(EccDie(out_, 0, 8).index, -1);
  EXPECT_TRUE(EccDie(out_, 0, 8).grid.empty());
}

TEST_F(SortEcc, GridRowsEndWithTheFillAndMaximaSkipUnmeasuredBlocks) {
  std::vector<BYTE> values(1000, 3);
  values[5] = 0xFF;  // not measured
  values[6] = 120;
  values[7] = values[8] = 7;
  values[9] = values[10] = 2;  // 3 has the most blocks anyway
  Fill(35, values);
  const EccDieView v = EccDie(out_, 3, 4);
  // 0xFF marks an unmeasured block and is passed over, so the maximum is 120, or 0x78.
  EXPECT_EQ(v.MaxErrorBit_LabE, "0x78");
  EXPECT_EQ(v.MaxErrorBitCount_LabE, "0x03");
  // Rows hold 16 blocks and their number is blocks / 16 + 1. Block 999 is at row 62, column 7, and
  // the fill follows it; 1024 blocks give 64 full rows and one of fill only.
  ASSERT_EQ(v.grid.size(), 63u);
  EXPECT_EQ(v.grid[0][6], 120);
  EXPECT_EQ(v.grid[62][7], 3) << "block 999";
  EXPECT_EQ(v.grid[62][8], kEccFillValue);
  EXPECT_EQ(v.grid[62][15], kEccFillValue);
  // Totals are laid out by value, 16 to a row. Six of the 1000 blocks were changed, leaving 994
  // threes.
  EXPECT_EQ(v.totals[0][3], 994);
  EXPECT_EQ(v.totals[15][15], 1) << "0xFF";
  EXPECT_EQ(EccRowHeader(62), "0x0003E0");

  Blocks(1024);
  const EccDieView full = EccDie(out_, 3, 4);
  ASSERT_EQ(full.grid.size(), 65u);
  EXPECT_EQ(full.grid[64], std::vector<BYTE>(16, kEccFillValue));

  // A tie goes to the smaller value; with nothing measured both show 0.
  SortReadOut tie;
  for (BYTE value : {9, 9, 4, 4}) ++tie.m_aECCHistogram[2 * kEccValues + value];
  EXPECT_EQ(EccDie(tie, 2, 0).most_frequent, 4);
  const EccDieView off = EccDie(SortReadOut{}, 0, 0);
  EXPECT_EQ(off.MaxErrorBit_LabE, "0x00");
  EXPECT_EQ(off.MaxErrorBitCount_LabE, "0x00");
  EXPECT_EQ(off.grid[0][0], 0);
}

TEST_F(SortEcc, CellColoursAndCountLines) {
  // The limit itself still looks normal: 100 against 100 has no brush, 101 has one.
  const struct {
    BYTE value;
    std::uint32_t font;
    std::optional<std::uint32_t> brush;
  } cells[] = {{100, 0x000000, std::nullopt}, {101, 0xFFFFFF, 0x0000FF}, {250, 0x000000, 0x00FFFF}, {0, 0, std::nullopt}};
  for (const auto& c : cells) {
    SCOPED_TRACE(static_cast<int>(c.value));
    const EccCellLook look = EccGridCellLook(c.value, 100);
    EXPECT_EQ(look.font, c.font);
    EXPECT_EQ(look.brush, c.brush);
  }
  EXPECT_EQ(EccTotalCellLook(0).brush, std::optional<std::uint32_t>(0xC0C0C0));
  EXPECT_EQ(EccTotalCellLook(0).font, 0xC0C0C0u);
  EXPECT_FALSE(EccTotalCellLook(256).brush.has_value());

  std::vector<BYTE> values(1000, 10);
  values[0] = 255;
  values[1] = 0;
  Fill(0, values);
  EXPECT_EQ(EccCount(out_, 0, EccCountKind::kGreater, 255), 0);
  // The block with 255 is counted here, unlike in the maximum, which skips that value.
  EXPECT_EQ(EccCount(out_, 0, EccCountKind::kGreater, 10), 1);
  EXPECT_EQ(EccCount(out_, 0, EccCountKind::kLess, 0), 0);
  EXPECT_EQ(EccCount(out_, 0, EccCountKind::kLess, 10), 1);
  EXPECT_EQ(EccCount(out_, 0, EccCountKind::kEqual, 10), 998);
  EXPECT_EQ(EccCount(out_, 64, EccCountKind::kEqual, 10), 0) << "outside the tables";
  // One block in 1000 is 0.10000%. Spacing differs between the three kinds of line and is compared
  // exactly.
  EXPECT_EQ(EccCountLine(EccCountKind::kGreater, 0, 1, 0, 0x0A, 1, 1000),
            "ChNo 0 ,BankNo 1, lun 0, Greater then Error Bit(0x0A) have 1 block, 0.10000%  \n");
  EXPECT_EQ(EccCountLine(EccCountKind::kLess, 0, 1, 0, 0x0A, 10, 1000),
            "ChNo 0 ,BankNo 1, lun 0,Less then Error Bit(0x0A) have 10 block, 1.00000%  \n");
  EXPECT_EQ(EccCountLine(EccCountKind::kEqual, 2, 0, 1, 0x0A, 3, 0),
            "ChNo 2 ,BankNo 0, lun 1,Equal to Error Bit(0x0A) have 3 block  \n")
      << "no blocks: no share";
}

}  // namespace
