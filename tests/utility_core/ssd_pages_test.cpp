// SSD Setting, Flash Info and Erase Count lines from the drive's records and replies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qxlib/config/image_io.h"
#include "utility/core/bad_block_pages.h"
#include "utility/core/ssd_pages.h"

namespace {

// A small geometry whose results can be worked out by hand. Tests change single fields of their
// own copy, since each call returns a new record.
FlashSetRecord Flash() {
  FlashSetRecord flash;
  flash.ucFlashVendor = 2;
  flash.ucFlashType = 2;
  flash.wBlocks = 16;
  flash.wPages = 64;
  flash.wPageSize = 16;
  flash.ucDiePerCE = 2;
  flash.ucPlanes = 2;
  flash.ucChannel = 2;
  flash.ucBankNum = 2;
  flash.ucCE = 4;
  flash.ucLdpcMode = 3;
  flash.sFlashFullName = "TEST FLASH";
  flash.DriveChannelSet[1] = 1;
  flash.DriveBankSet[1] = 1;
  return flash;
}

TEST(SsdInfo, SettingAndFlashLines) {
  FwSetRecord fw;
  // Both ratios are in tenths of a percent: 25 prints as 2.5% and 120 as 12.0%, with the shorter
  // number padded to the same width.
  fw.wDefRatio = 25;
  fw.wResRatio = 120;
  std::memcpy(fw.abFwIdent, "QXFW 1.0", 8);
  VariableRecord versions;
  versions.SyS_FM_CUSTOMIZE_Ver = "0003";
  versions.SyS_FM_CUSTOMIZE_FEATURE_Ver = "0005";
  const auto lines = ellisk::SSDSettingLines(Flash(), fw, versions, "", std::string("PSID-TEXT"));
  const std::vector<std::string> expected = {
      "Channel number : 2", "Total bank : 2", "Capacity :  GBytes", "LDPC mode : LDPC Rate 3",
      "Defect block percentage :  2.5%", "Reserved block percentage : 12.0%", "Channel map : 00 01 ",
      "Bank map : 00 01 ", "F/W version : QXFW 1.0", "Customer ID : 0003", "Customer Feature ID : 0005",
      "PSID : PSID-TEXT"};
  EXPECT_EQ(lines, expected);
  // Without a PSID its line is left out altogether, not printed empty, so 11 of the 12 lines
  // remain.
  EXPECT_EQ(ellisk::SSDSettingLines(Flash(), fw, versions, "931.51", std::nullopt).size(), 11u);

  const auto flash_lines = ellisk::FlashInfoLines(Flash());
  EXPECT_EQ(flash_lines[0], "Flash model : TEST FLASH (Toshiba)");
  // 16 blocks times 2 dies make 32 per CE, and 4 CEs make 128 per flash. With 64 pages of 16 KB,
  // 32 blocks hold 32 MB, shown as 0.03G. The planes do not enter into it.
  EXPECT_EQ(flash_lines[1], "Flash type : TLC");
  EXPECT_EQ(flash_lines[2], "Blocks/CE : 32(0.03G)");
  EXPECT_EQ(flash_lines[3], "Blocks/Flash : 128(0.12G)");
  EXPECT_EQ(flash_lines[4], "Pages/Block :  64");

  // Numbers outside the name tables.
  EXPECT_EQ(ellisk::FlashVendorName(6), "Unknown(6)");
  EXPECT_EQ(ellisk::FlashTypeName(3), "Unknown(3)");
  EXPECT_EQ(ellisk::LdpcModeName(200), "Unknown(200)");

  // Capacity of an Identify Namespace reply; a geometry whose product passes 32 bits.
  BYTE identify[8] = {};
  // The namespace size is a count of 512-byte sectors, low byte first. The upper four bytes stay
  // zero.
  qx::PutLe32(identify, 1'953'525'168u);
  EXPECT_EQ(ellisk::CapacityText(identify), "931.51");
  FlashSetRecord big = Flash();
  big.wBlocks = 65535;
  big.wPages = 4096;
  big.wPageSize = 32;
  big.ucDiePerCE = 4;
  // 65,535 blocks times 4 dies are 262,140, and times 4096 pages of 32 KB that is 34,359,214,080
  // KB, about eight times what 32 bits hold.
  EXPECT_EQ(ellisk::FlashInfoLines(big)[2], "Blocks/CE : 262140(32767.50G)");
}

TEST(SsdInfo, FlashIdAndPsidTexts) {
  // The line ends at the first zero byte, so the 0x11 behind it is not shown. An ID without a zero
  // byte ends after eight bytes, as the nine-byte case shows.
  const BYTE id[] = {0x2C, 0xA4, 0x64, 0x32, 0xAA, 0x04, 0x00, 0x11};
  EXPECT_EQ(ellisk::FlashIdLine(id), "Flash_ID : 0x2c 0xa4 0x64 0x32 0xaa 0x4 ");
  const BYTE full[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(ellisk::FlashIdLine(full), "Flash_ID : 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8 ");
  BYTE psid[512];
  // With no zero byte in the whole sector, the text has to stop at 32 characters by itself.
  std::memset(psid, 'P', sizeof psid);
  EXPECT_EQ(ellisk::PsidText(psid), std::string(32, 'P'));
}

TEST(EraseCount, ColumnsCountsAndBrackets) {
  FlashSetRecord flash = Flash();
  flash.ucDiePerCE = 1;  // 2 channels x 2 banks... made 4 CE positions below
  flash.ucBankNum = 4;
  flash.wBlocks = 16;  // 8 units of two planes
  // Each unit has one 32-bit count, low byte first, at four times its number. The count belongs to
  // the unit alone, so a row repeats it in all eight columns.
  std::vector<BYTE> counts(2 * 16 * 512, 0);
  qx::PutLe32(counts.data() + 4 * 3, 7);
  qx::PutLe32(counts.data() + 4 * 5, 0xFFFFFFFF);
  qx::PutLe32(counts.data() + 4 * 6, 0xFFFFFFFE);
  std::vector<WORD> map(ellisk::kBadBlockMapEntries, 0);
  // Channel 1, CE 2, unit 3: the sixth column, headed [1]/[2], of the row for unit 3. Only that
  // cell gets brackets.
  map[ellisk::BadBlockMapIndex(1, 2, 3)] = 1;
  const auto lines = ellisk::EraseCountLines(flash, counts.data(), counts.size(), map.data());
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "CH/CE\t[0]/[0]\t[1]/[0]\t[0]/[1]\t[1]/[1]\t[0]/[2]\t[1]/[2]\t[0]/[3]\t[1]/[3]\t");
  EXPECT_EQ(lines[4], "0003\t7\t7\t7\t7\t7\t[7]\t7\t7\t");
  // A count of FFFFFFFF shows as X, while one less is an ordinary number and must print unsigned,
  // as 4294967294.
  EXPECT_EQ(lines[6], "0005\tX\tX\tX\tX\tX\tX\tX\tX\t");
  EXPECT_EQ(lines[7].substr(0, 16), "0006\t4294967294\t");
  EXPECT_EQ(lines[1], "0000\t0\t0\t0\t0\t0\t0\t0\t0\t");

  // Units beyond the reply count 0; geometries without units give no table.
  EXPECT_EQ(ellisk::EraseCountLines(flash, counts.data(), 8, nullptr)[4], "0003\t0\t0\t0\t0\t0\t0\t0\t0\t");
  flash.ucDiePerCE = 0;
  EXPECT_TRUE(ellisk::EraseCountLines(flash, counts.data(), counts.size(), map.data()).empty());
  // The dies go back to 1 so that the zero planes alone account for the empty table.
  flash.ucDiePerCE = 1;
  flash.ucPlanes = 0;
  EXPECT_TRUE(ellisk::EraseCountLines(flash, counts.data(), counts.size(), map.data()).empty());
}

}  // namespace
