#include "station/core/sorting/results/die_test_info.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

DieTestInfo Sample() {
  DieTestInfo info;
  info.channel = 3;
  info.bank = 1;
  info.lun = 1;
  info.TotalBadNum = 0x1234;
  info.EraseFailNum = 0x0102;
  info.ProgramFailNum = 0x0304;
  info.ECCFailNum = 0x0506;
  info.FactoryBadNum = 0x0708;
  info.Plane0Num = 0x090A;
  info.Plane1Num = 0x0B0C;
  info.Plane2Num = 0x0D0E;
  info.Plane3Num = 0xF00F;
  info.TestResult = 0x85;
  info.tErase_SLC = 0x21;
  info.tErase = 0x22;
  info.tProg_SLC = 0xA1A2;
  info.tRead_SLC = 0xB1B2;
  info.tProg = 0xC1C2;
  info.tRead = 0xD1D2;
  info.SetSerial("SN-0042");
  return info;
}

}  // namespace

// Every field lands at its byte position, low byte first; reading gives the record back.
TEST(DieTestInfoRecord, WritesEachFieldLittleEndianAndReadsItBack) {
  const DieTestInfo info = Sample();
  const auto bytes = WriteDieTestInfo(info);
  const std::uint8_t expected_head[32] = {
      3,    1,    1,    0x34, 0x12, 0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07, 0x0A, 0x09, 0x0C,
      0x0B, 0x0E, 0x0D, 0x0F, 0xF0, 0x85, 0x21, 0x22, 0xA2, 0xA1, 0xB2, 0xB1, 0xC2, 0xC1, 0xD2, 0xD1};
  EXPECT_EQ(0, std::memcmp(bytes.data(), expected_head, sizeof expected_head));
  EXPECT_EQ(0, std::memcmp(bytes.data() + 32, "SN-0042", 8));
  for (std::size_t i = 40; i < kDieTestInfoBytes; ++i) EXPECT_EQ(bytes[i], 0) << i;

  DieTestInfo back;
  ASSERT_TRUE(ReadDieTestInfo(bytes.data(), bytes.size(), back));
  EXPECT_EQ(back, info);
  EXPECT_EQ(back.SerialText(), "SN-0042");
}

// A serial longer than the field keeps its first 47 characters and its terminator; a short
// buffer reads as if the missing bytes were zero; a record without terminator still reads.
TEST(DieTestInfoRecord, BoundsTheSerialAndZeroFillsShortInput) {
  DieTestInfo info = Sample();
  info.SetSerial(std::string(60, 'X'));
  EXPECT_EQ(info.SerialText(), std::string(47, 'X'));
  const auto bytes = WriteDieTestInfo(info);
  EXPECT_EQ(bytes[79], 0);

  DieTestInfo part;
  ASSERT_TRUE(ReadDieTestInfo(bytes.data(), 12, part));  // up to the factory count's low byte
  EXPECT_EQ(part.TotalBadNum, 0x1234);
  EXPECT_EQ(part.ECCFailNum, 0x0506);
  EXPECT_EQ(part.FactoryBadNum, 0x0008);
  EXPECT_EQ(part.Plane0Num, 0);
  EXPECT_EQ(part.SerialText(), "");

  std::uint8_t unterminated[kDieTestInfoBytes];
  std::memset(unterminated, 'Y', sizeof unterminated);
  DieTestInfo full;
  ASSERT_TRUE(ReadDieTestInfo(unterminated, sizeof unterminated, full));
  EXPECT_EQ(full.SerialText(), std::string(48, 'Y'));
  // Writing it again yields a terminated record.
  EXPECT_EQ(WriteDieTestInfo(full)[79], 0);

  DieTestInfo none;
  EXPECT_TRUE(ReadDieTestInfo(nullptr, 0, none));
  EXPECT_EQ(none, DieTestInfo{});
  EXPECT_FALSE(ReadDieTestInfo(nullptr, 5, none));
}
