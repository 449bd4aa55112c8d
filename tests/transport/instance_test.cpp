/*
 * Checks the buffers that AllocInstanceBuffers hands to the ports: their sizes, their zeroed
 * start, their separation from each other and their guarded ends. The buffers are reached through
 * the global AP_Instance, ErrorDetailBuf and ErrorDetailBuf2 tables, which the whole process
 * shares. The tests that use them therefore reset the tables first, then allocate, and reset again
 * when done.
 */
#include "qxlib/base/instance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

namespace {

bool Zero(const BYTE* buffer, std::size_t bytes) {
  return std::all_of(buffer, buffer + bytes, [](BYTE b) { return b == 0; });
}

TEST(InstanceBuffers, EveryPortOwnsZeroedBuffersOfItsSizes) {
  ResetInstanceTables();
  ASSERT_TRUE(AllocInstanceBuffers());
  // The first port, one in the middle and the last stand for the whole table.
  for (int port : {0, 77, kPortCount - 1}) {
    const InstanceRecord& record = AP_Instance[port];
    ASSERT_NE(record.pEarlyPageBuf, nullptr);
    EXPECT_TRUE(Zero(record.pDefectPageBuf, kPageBufBytes));
    EXPECT_TRUE(Zero(record.pEraseCountBuf, kPageBufBytes));
    EXPECT_TRUE(Zero(record.pSmartLogBuf, kSmartLogBufBytes));
    EXPECT_TRUE(Zero(record.pTableImage, kTableImageBytes));
    EXPECT_TRUE(Zero(record.pRatioBuf, kRatioBufBytes));
    EXPECT_TRUE(Zero(record.pTableSummary, kTableSummaryBytes));
    // The last step code here and the first one below cover both ends of the error detail arrays.
    EXPECT_TRUE(Zero(ErrorDetailBuf[port][kStepCodeCount - 1], kErrorDetailBytes));
    EXPECT_TRUE(Zero(ErrorDetailBuf2[port][0], kErrorDetailBytes));
  }
  BYTE* kept = AP_Instance[5].pTableImage;
  kept[kTableImageBytes - 1] = 9;
  EXPECT_TRUE(AllocInstanceBuffers());
  EXPECT_EQ(AP_Instance[5].pTableImage, kept) << "a second call keeps the pool and its contents";
  // Freeing also clears the published pointers, so a later user finds null instead of released
  // memory.
  FreeInstanceBuffers();
  EXPECT_EQ(AP_Instance[5].pTableImage, nullptr);
  EXPECT_EQ(ErrorDetailBuf[5][3], nullptr);
  ResetInstanceTables();
}

// Sixteen workers fill every buffer of their own port at once; each finds only its own bytes,
// and the ports beside them stay zero.
TEST(InstanceBuffers, PortsUseTheirOwnBuffersAtOnce) {
  ResetInstanceTables();
  ASSERT_TRUE(AllocInstanceBuffers());
  constexpr int kFirst = 40;
  constexpr int kWorkers = 16;
  // Lists a port's buffers with their sizes. Filling and checking both go through this list, so
  // they cover the same bytes.
  auto buffers = [](int port) {
    const InstanceRecord& r = AP_Instance[port];
    std::vector<std::pair<BYTE*, std::size_t>> all = {
        {r.pEarlyPageBuf, kPageBufBytes}, {r.pDefectPageBuf, kPageBufBytes}, {r.pEraseCountBuf, kPageBufBytes},
        {r.pSmartLogBuf, kSmartLogBufBytes}, {r.pTableImage, kTableImageBytes}, {r.pRatioBuf, kRatioBufBytes},
        {r.pTableSummary, kTableSummaryBytes}};
    for (int code = 0; code < kStepCodeCount; ++code) {
      all.emplace_back(ErrorDetailBuf[port][code], kErrorDetailBytes);
      all.emplace_back(ErrorDetailBuf2[port][code], kErrorDetailBytes);
    }
    return all;
  };
  {
    // The vector lives in an inner block because a jthread joins when destroyed: all workers have
    // finished before the checks below read the buffers.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      // The port is copied into the closure. Read through a reference to w, it could change while
      // the loop starts further workers.
      workers.emplace_back([&, port = kFirst + w] {
        // The fill byte is the port number, 40 to 55, so it is never zero and differs for each
        // worker; a stray write shows whose it was.
        for (auto [buffer, bytes] : buffers(port)) std::fill_n(buffer, bytes, static_cast<BYTE>(port));
      });
    }
  }
  // The range runs from 39 to 56, one unused port on either side of the workers.
  for (int port = kFirst - 1; port <= kFirst + kWorkers; ++port) {
    const bool used = port >= kFirst && port < kFirst + kWorkers;
    for (auto [buffer, bytes] : buffers(port)) {
      ASSERT_TRUE(std::all_of(buffer, buffer + bytes, [&](BYTE b) { return b == (used ? port : 0); })) << port;
    }
  }
  FreeInstanceBuffers();
  ASSERT_TRUE(AllocInstanceBuffers());
  EXPECT_TRUE(Zero(AP_Instance[kFirst].pTableImage, kTableImageBytes)) << "a new pool starts zeroed";
  ResetInstanceTables();
}

// A procedure that runs past the end of a buffer stops there instead of writing into the next
// buffer of its port.
TEST(InstanceBuffersDeathTest, WritingPastABufferEndsTheProgram) {
  // In this style the child process runs the test again from its start instead of continuing from
  // a bare fork, which suits a program that has started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ResetInstanceTables();
  ASSERT_TRUE(AllocInstanceBuffers());
  // The index equals the buffer size, so this is the first byte past the end.
  EXPECT_DEATH(AP_Instance[7].pRatioBuf[kRatioBufBytes] = 1, "");
  EXPECT_DEATH(AP_Instance[7].pTableImage[kTableImageBytes] = 1, "");
  EXPECT_DEATH(ErrorDetailBuf2[7][kStepCodeCount - 1][kErrorDetailBytes] = 1, "");
  ResetInstanceTables();
}

TEST(InstanceBuffers, Sizes) {
  // 0x168000 is 1,474,560 bytes, or 90 * 16384. The proper part below takes 40 * 16384 = 655,360
  // of them.
  EXPECT_EQ(kTableImageBytes, 0x168000u);
  EXPECT_EQ(kTableImageProperBytes, 40u * 16384);
  // 2,664,960 bytes a port in all.
  EXPECT_EQ(3 * kPageBufBytes + kSmartLogBufBytes + 2 * kStepCodeCount * kErrorDetailBytes + kTableImageBytes +
                kRatioBufBytes + kTableSummaryBytes,
            2'664'960u);
}

}  // namespace
