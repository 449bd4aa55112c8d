#include "qxlib/base/instance.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

bool Zero(const BYTE* buffer, std::size_t bytes) {
  return std::all_of(buffer, buffer + bytes, [](BYTE b) { return b == 0; });
}

TEST(InstanceBuffers, EveryPortOwnsZeroedBuffersOfItsSizes) {
  ResetInstanceTables();
  ASSERT_TRUE(AllocInstanceBuffers());
  for (int port : {0, 77, kPortCount - 1}) {
    const InstanceRecord& record = AP_Instance[port];
    ASSERT_NE(record.pEarlyPageBuf, nullptr);
    EXPECT_TRUE(Zero(record.pDefectPageBuf, kPageBufBytes));
    EXPECT_TRUE(Zero(record.pEraseCountBuf, kPageBufBytes));
    EXPECT_TRUE(Zero(record.pSmartLogBuf, kSmartLogBufBytes));
    EXPECT_TRUE(Zero(record.pTableImage, kTableImageBytes));
    EXPECT_TRUE(Zero(record.pRatioBuf, kRatioBufBytes));
    EXPECT_TRUE(Zero(record.pTableSummary, kTableSummaryBytes));
    EXPECT_TRUE(Zero(ErrorDetailBuf[port][kStepCodeCount - 1], kErrorDetailBytes));
    EXPECT_TRUE(Zero(ErrorDetailBuf2[port][0], kErrorDetailBytes));
  }
  BYTE* kept = AP_Instance[5].pTableImage;
  kept[kTableImageBytes - 1] = 9;
  EXPECT_TRUE(AllocInstanceBuffers());
  EXPECT_EQ(AP_Instance[5].pTableImage, kept) << "a second call keeps the pool and its contents";
  FreeInstanceBuffers();
  EXPECT_EQ(AP_Instance[5].pTableImage, nullptr);
  EXPECT_EQ(ErrorDetailBuf[5][3], nullptr);
  ResetInstanceTables();
}

TEST(InstanceBuffers, Sizes) {
  EXPECT_EQ(kTableImageBytes, 0x168000u);
  EXPECT_EQ(kTableImageProperBytes, 40u * 16384);
  // 2,664,960 bytes a port in all.
  EXPECT_EQ(3 * kPageBufBytes + kSmartLogBufBytes + 2 * kStepCodeCount * kErrorDetailBytes + kTableImageBytes +
                kRatioBufBytes + kTableSummaryBytes,
            2'664'960u);
}

}  // namespace
