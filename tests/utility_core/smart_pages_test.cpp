// The SMART Info grids from log-page bytes, and their report section text.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "utility/core/smart_pages.h"

namespace {

using ellisk::GridText;

// Cells are addressed as column, then row, with the header in row 0. Values are stored low byte
// first, so 3F 01 at offset 1 reads as 13F.
TEST(SmartHealth, RawValuesAreTheStoredBytesInHex) {
  std::array<BYTE, 512> page{};
  page[1] = 0x3F;
  page[2] = 0x01;
  page[5] = 0x03;
  page[48 + 1] = 0x10;  // Data Units Written: 1000h
  page[112 + 1] = 0x10;  // Power Cycles: 2^64 + 1000h
  // Byte 8 of the 16-byte counter is worth 2^64. The cell therefore needs 17 digits, so 16 is the
  // least width and not a limit at which digits are cut.
  page[112 + 8] = 0x01;
  page[200] = 0x2C;
  page[201] = 0x01;
  GridText grid;
  ellisk::FillHealthGrid(page.data(), grid);
  EXPECT_EQ(grid.rows, 25);
  EXPECT_EQ(grid.Cell(2, 2), "000000000000013F");
  EXPECT_EQ(grid.Cell(2, 5), "0000000000000003");
  EXPECT_EQ(grid.Cell(2, 7), "0000000000001000");
  EXPECT_EQ(grid.Cell(2, 11), "10000000000001000");
  // The ID column of this grid is hexadecimal, so the tenth field is 0A. The 0003 vendor layout
  // below counts in decimal instead.
  EXPECT_EQ(grid.Cell(0, 10), "0A");
  EXPECT_EQ(grid.Cell(2, 18), "000000000000012C");
  EXPECT_EQ(grid.Cell(1, 22), "Thermal Manage Temperature2 Total Time");
  EXPECT_EQ(grid.Cell(0, 23), "");

  // In the file: the header row and row 5, column 1 padded to 28 characters; the 22 fields and
  // the header, no more.
  const std::string section = ellisk::GridSectionText(grid, ellisk::kHealthSectionRows);
  // The 10 characters of the heading take 18 blanks to reach 28; the 15 of Percentage Used take
  // 13.
  EXPECT_EQ(section.substr(0, section.find("\r\n") + 2), "ID\tS.M.A.R.T." + std::string(18, ' ') + "\tRaw Value\t\r\n");
  EXPECT_NE(section.find("\r\n05\tPercentage Used" + std::string(13, ' ') + "\t0000000000000003\t\r\n"), std::string::npos);
  EXPECT_NE(section.find("\tMedia And Data Intergrity Errors\t"), std::string::npos) << "28+ characters stay as they are";
  std::size_t rows = 0;
  // Stepping by 2 moves past the pair just found; without it the search would find the same line
  // end forever.
  for (std::size_t at = 0; (at = section.find("\r\n", at)) != std::string::npos; at += 2) ++rows;
  EXPECT_EQ(rows, 23u);
}

// The first four characters decide: 00030 still matches 0003, while 0030 and the shorter 003 do
// not.
TEST(SmartVendor, LayoutFollowsTheCustomisationVersion) {
  const struct {
    const char* version;
    bool layout0003;
  } cases[] = {{"0003", true}, {"00030", true}, {"0002", false}, {"0030", false}, {"", false}, {"003", false}};
  for (const auto& c : cases) EXPECT_EQ(ellisk::IsVendorLayout0003(c.version), c.layout0003) << c.version;
}

// The field widths differ: two bytes give 1234, four give 00000001. The field in row 15 takes the
// eight bytes 294 to 301, so its last byte, AB, comes first in the text.
TEST(SmartVendor, Layout0003ShowsAndSavesAllEighteenFields) {
  std::array<BYTE, 512> page{};
  page[0] = 0x34;
  page[1] = 0x12;
  page[4] = 0x01;
  page[294] = 0x01;
  page[301] = 0xAB;
  page[310] = 0x07;
  GridText grid;
  ellisk::FillVendorGrid(page.data(), "0003", grid);
  ASSERT_EQ(grid.columns, 3);
  ASSERT_EQ(grid.rows, 19);
  EXPECT_EQ(grid.Cell(2, 1), "1234");
  EXPECT_EQ(grid.Cell(2, 3), "00000001");
  EXPECT_EQ(grid.Cell(0, 10), "10");
  EXPECT_EQ(grid.Cell(2, 15), "AB00000000000001");
  EXPECT_EQ(grid.Cell(2, 18), "00000007");
  // FilledRows counts the header too, so its result can be passed on as the number of rows to
  // save.
  const std::string section = ellisk::GridSectionText(grid, grid.FilledRows());
  EXPECT_NE(section.find("17\tCurrent Spare Block"), std::string::npos);
  EXPECT_NE(section.find("18\tRead Retry Count" + std::string(12, ' ') + "\t00000007\t\r\n"), std::string::npos);
  EXPECT_NE(section.find("Total Early Bad Block Count \t"), std::string::npos) << "27 characters get one blank";
}

// Entries are 12 bytes long and start at offset 2, with the identifier first. The entries 00 and
// 55 get no row and leave no gap, so 0C moves up to row 2 and C2 to row 3.
TEST(SmartVendor, AttributeTableKeepsKnownIdentifiersPacked) {
  std::array<BYTE, 512> page{};
  const BYTE ids[] = {0x09, 0x00, 0x0C, 0x55, 0xC2};
  for (int n = 0; n < 5; ++n) page[2 + 12 * n] = ids[n];
  BYTE* first = page.data() + 2;
  // Bytes 3 and 4 of an entry fill the two columns after the name. The raw value starts at byte 5,
  // low byte first, so 10 27 shows as 2710 in twelve digits.
  first[3] = 0x64;
  first[4] = 0x64;
  first[5] = 0x10;
  first[6] = 0x27;
  GridText grid;
  ellisk::FillVendorGrid(page.data(), "0002", grid);
  ASSERT_EQ(grid.columns, 5);
  EXPECT_EQ(grid.Cell(0, 1), "09");
  EXPECT_EQ(grid.Cell(0, 2), "0C");
  EXPECT_EQ(grid.Cell(0, 3), "C2");
  EXPECT_EQ(grid.Cell(0, 4), "");
  const std::string row1[] = {"09", "Power on hours count", "64", "64", "000000002710"};
  for (int c = 0; c < 5; ++c) EXPECT_EQ(grid.Cell(c, 1), row1[c]);
  // A saved row starts with its ID, so a tab directly after a line end would mean a row without
  // one.
  EXPECT_EQ(ellisk::GridSectionText(grid, grid.FilledRows()).find("\r\n\t"), std::string::npos)
      << "no empty rows are saved";

  // All nineteen known attributes have a row, whatever layout an earlier drive had, and all
  // of them are saved.
  const BYTE known[] = {0x09, 0x0C, 0xA7, 0xA8, 0xA9, 0xAB, 0xAC, 0xAD, 0xAF, 0xBB,
                        0xC0, 0xC2, 0xCE, 0xCF, 0xD0, 0xE7, 0xF1, 0xF2, 0xF3};
  // The last entry starts at 2 + 12 * 18 = 218, well inside the 512-byte page.
  for (int n = 0; n < 19; ++n) page[2 + 12 * n] = known[n];
  // Filling the same grid twice shows that the three columns and 19 rows of layout 0003 do not
  // survive into the attribute table.
  ellisk::FillVendorGrid(page.data(), "0003", grid);
  ellisk::FillVendorGrid(page.data(), "", grid);
  EXPECT_EQ(grid.rows, 20);
  EXPECT_EQ(grid.Cell(1, 19), "NAND temperature");
  EXPECT_EQ(grid.FilledRows(), 20);
  EXPECT_NE(ellisk::GridSectionText(grid, grid.FilledRows()).find("F3\tNAND temperature"), std::string::npos);
}

}  // namespace
