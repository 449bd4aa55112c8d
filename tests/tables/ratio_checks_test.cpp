#include <gtest/gtest.h>

#include <cstring>

#include "qxlib/tables/ratio_checks.h"
#include "qxlib/tables/remap_select.h"
#include "tests/support/trace_capture.h"
#include "tests/tables/table_support.h"

using namespace tabletest;

namespace {

class RatioChecksTest : public TablesTest {
 protected:
  const BYTE* Fail() const { return reinterpret_cast<const BYTE*>(scan.data()); }
};

std::vector<DWORD> BadUnits(unsigned count, unsigned first = 10) {
  std::vector<DWORD> list;
  for (unsigned i = 0; i < count; ++i) list.push_back(Rec(0, 0, 0, first + i, 0b10));
  return list;
}

TEST_F(RatioChecksTest, EarlyRatioLimitAtTheThresholdPassesAndOneAboveFails) {
  SetGeometry({.channels = 1, .banks = 1, .dies = 1, .planes = 2, .die_units = 1000});
  AP_INIState.DefPercentage = 20;  // 2.0 %: 20 block units of 1000
  SetList(BadUnits(20));
  EXPECT_TRUE(Build());
  EXPECT_EQ(qx::RatioWord(ratio.data(), kRatioSbuWord), 20);
  EXPECT_EQ(ratio[kRatioTotalOffset], 20);  // the total has its own field

  SetList(BadUnits(21));
  TraceCapture trace;
  EXPECT_FALSE(Build());
  EXPECT_TRUE(trace.Contains("[INFO] EARLY RATIO IS OVER!!"));
  // Whole drive, then the die over the limit.
  ASSERT_EQ(Fail()[0], 2);
  const BYTE whole[8] = {kFailRatioOrCapacity, 1, 1, 0, 21, 0, 20, 0};
  const BYTE die[8] = {kFailRatioOrCapacity, 0, 0, 0, 21, 0, 20, 0};
  EXPECT_EQ(std::memcmp(Fail() + 1, whole, 8), 0);
  EXPECT_EQ(std::memcmp(Fail() + 33, die, 8), 0);

  // A manual percentage overrides the default one.
  AP_INIState.ManualDefPercentage = 21;
  SetList(BadUnits(21));
  EXPECT_TRUE(Build());
}

TEST_F(RatioChecksTest, ADieOverTheLimitIsRecordedWithoutFailingAndAbsentDiesAreNotJudged) {
  SetGeometry({.channels = 2, .banks = 1, .dies = 1, .planes = 2, .die_units = 1000});
  AP_INIState.DefPercentage = 20;  // limit 20
  _VectorInfo store;
  qx::PutWord(ratio.data() + 2 * kRatioSbuWord, 20);  // the drive is within the limit
  qx::PutWord(ratio.data() + 2 * 8, 25);              // channel 1's die is not
  // PrintDefectPerDie recounts the dies from the store; give channel 1's die 25 bad units.
  for (unsigned bu = 0; bu < 25; ++bu) {
    SuperBlockBadInfo e;
    e.wBlockUnit = static_cast<WORD>(bu + 10);
    std::fill(&e.aState[0][0][0], &e.aState[0][0][0] + 256, BYTE{kSlotGood});
    e.aState[1][0][0] = kSlotBad;
    store.vSuperBlock.push_back(e);
  }
  EXPECT_TRUE(CheckEarlyRatio(0, ratio.data(), reinterpret_cast<BYTE*>(scan.data()), store));
  EXPECT_EQ(Fail()[0], 1);
  const BYTE die[8] = {kFailRatioOrCapacity, 1, 0, 0, 25, 0, 20, 0};
  EXPECT_EQ(std::memcmp(Fail() + 1, die, 8), 0);

  // The same die marked absent: its word is no die count and gives no record.
  AP_INIState.bOriDieMap[1][0] = 0xFF;
  store.index.failure_records = 0;
  scan[0] = 0;
  EXPECT_TRUE(CheckEarlyRatio(0, ratio.data(), reinterpret_cast<BYTE*>(scan.data()), store));
  EXPECT_EQ(Fail()[0], 0);
}

TEST_F(RatioChecksTest, CapacityEqualToTheNeedFailsAndOneMorePasses) {
  SetGeometry({.channels = 1, .banks = 1, .dies = 1, .planes = 2, .die_units = 100});
  AP_INIState.bDieNumCount = 1;
  AP_OtSet.wFwNeedBU = 10;
  _VectorInfo store;
  // usable = (100 - 0 - 10) x 1 x 2 = 180 blocks
  struct Case {
    DWORD need;
    bool pass;
  } cases[] = {{90, false}, {89, true}};
  for (const auto& c : cases) {
    AP_OtSet.dwNeedDataBU = c.need;
    scan[0] = 0xDEADBEEF;
    store.index.failure_records = 0;
    TraceCapture trace;
    EXPECT_EQ(CheckCapacityAfterRemap(0, reinterpret_cast<BYTE*>(scan.data()), store), c.pass);
    if (!c.pass) {
      EXPECT_TRUE(trace.Contains("[INFO] NOT MEET CAPACITY!! (Usable BLOCK:180 LACK 0 BLOCK)"));
      const BYTE record[12] = {3, 1, 1, 0, 0, 0, 180, 0, 0, 0, 0, 180};
      EXPECT_EQ(Fail()[0], 1);
      EXPECT_EQ(std::memcmp(Fail() + 1, record, 12), 0);
    } else {
      EXPECT_EQ(scan[0], 0xDEADBEEFu);  // a passing check writes nothing
    }
  }
  // Fewer usable blocks than nothing is a failure, not a large unsigned number.
  AP_OtSet.wFwNeedBU = 200;
  AP_OtSet.dwNeedDataBU = 0;
  EXPECT_FALSE(CheckCapacityAfterRemap(0, reinterpret_cast<BYTE*>(scan.data()), store));
}

TEST_F(RatioChecksTest, InPartialGoodModeTheCapacityCheckDecidesOverTheEarlyRatio) {
  SetGeometry({.channels = 1, .banks = 1, .dies = 1, .planes = 2, .die_units = 1000});
  AP_INIState.EnPartialTbl = 1;
  AP_INIState.RmpPartialTHR = 1;
  AP_INIState.DefPercentage = 1;  // limit 1: five bad super blocks are over it
  AP_INIState.bDieNumCount = 1;
  std::vector<DWORD> list;
  for (unsigned bu = 10; bu < 15; ++bu) list.push_back(Rec(0, 0, 0, bu, 0b00) | kScanAddedPerPlane);
  SetList(list);
  TraceCapture trace;
  EXPECT_TRUE(Build());
  EXPECT_TRUE(trace.Contains("[INFO] EARLY RATIO IS OVER!!"));
  EXPECT_TRUE(trace.Contains("[INFO] MEET CAPACITY!! (Usable BLOCK:1990 OVER 1990 BLOCK)"));

  AP_OtSet.dwNeedDataBU = 995;  // 1990 blocks needed: exactly what is usable
  SetList(list);
  EXPECT_FALSE(Build());
  EXPECT_EQ(Fail()[0], 1);
  EXPECT_EQ(Fail()[1], kFailRatioOrCapacity);
}

TEST_F(RatioChecksTest, RemapTableSizeAllows8192EntriesAndAppendsItsRecord) {
  SetGeometry({.channels = 1, .planes = 2, .die_units = 1000});
  _VectorInfo store;
  WORD counts[kRemapCountWords] = {};
  counts[0] = 8000;
  counts[10] = 192;
  EXPECT_TRUE(CheckRemapTableSize(reinterpret_cast<BYTE*>(scan.data()), counts, store));
  counts[10] = 193;
  store.index.failure_records = 1;  // one record of an earlier check of the same build
  TraceCapture trace;
  EXPECT_FALSE(CheckRemapTableSize(reinterpret_cast<BYTE*>(scan.data()), counts, store));
  EXPECT_TRUE(trace.Contains("[ERROR] Over 8192 Entry"));
  EXPECT_EQ(Fail()[0], 2);
  EXPECT_EQ(Fail()[33], kFailTableSize);

  counts[10] = 0;
  counts[1] = 193;  // reserve pairs push the total over
  trace.Clear();
  EXPECT_FALSE(CheckRemapTableSize(reinterpret_cast<BYTE*>(scan.data()), counts, store));
  EXPECT_TRUE(trace.Contains("[ERROR] Too many Reserve Remap 8193"));
}

TEST_F(RatioChecksTest, VerificationFindsCollisionsAndBlocksBeyondTheDie) {
  SetGeometry({.channels = 1, .planes = 2, .die_units = 64});
  _VectorInfo store;
  TablePagePointers pages;
  pages.page[kPageGroupRemap][0] = std::make_unique<BYTE[]>(16384);
  BYTE* page = pages.Page(kPageGroupRemap, 0);
  const WORD words[] = {0xEBA0, 0, 0xEDE0, 0, 0xEAE0, 0, 10, 40, 11, 41, 0xFFFF, 50, 0xEAE0, 1, 12, 40, 0xEED1, 1};
  for (std::size_t i = 0; i < std::size(words); ++i) qx::PutWord(page + 16 + 2 * i, words[i]);
  EXPECT_TRUE(VerifyRemapTable(0, 0, pages, store));  // 40 on plane 0 and plane 1 are two blocks

  qx::PutWord(page + 16 + 2 * 15, 41);  // plane 0's good unit 41 again on plane 0
  qx::PutWord(page + 16 + 2 * 13, 0);
  TraceCapture trace;
  EXPECT_FALSE(VerifyRemapTable(0, 0, pages, store));
  EXPECT_TRUE(trace.Contains("ReMap Collison! Ch 0, Bank 0, , Block 0x0052"));

  qx::PutWord(page + 16 + 2 * 15, 64);  // unit 64 is beyond the die
  trace.Clear();
  EXPECT_FALSE(VerifyRemapTable(0, 0, pages, store));
  EXPECT_TRUE(trace.Contains("RemapBlock over block unit number!! 0x0040 > 0x0080"));

  // A page without its end tag and a CE beyond every row stop cleanly.
  std::memset(page + 16, 0x11, 16384 - 16);
  qx::PutWord(page + 16, 0xEBA0);
  qx::PutWord(page + 18, 0x4444);
  EXPECT_FALSE(VerifyRemapTable(0, 0, pages, store));
}

TEST_F(RatioChecksTest, FailedVerificationLeavesThatChannelsSlotsAsTheyWere) {
  // Super-die mode with no block-unit base: the second die's remaps land in the first die's row,
  // so channel 1, whose two dies lend the same good unit, fails its verification.
  SetGeometry({.channels = 2, .banks = 1, .dies = 2, .planes = 1, .die_units = 16});
  AP_INIState.EnSuperDie = 1;
  SetRemap(true);
  SetList({Rec(1, 0, 0, 5, 0), Rec(1, 0, 1, 6, 0), Rec(0, 0, 0, 10, 0), Rec(0, 0, 1, 10, 0)});
  std::memset(image.data(), 0xAB, image.size());
  TraceCapture trace;
  EXPECT_FALSE(Build());
  EXPECT_TRUE(trace.Contains("ReMap Collison! Ch 1, Bank 0, , Block 0x000A"));
  EXPECT_TRUE(trace.Contains("\n===[0] Verify Normal Remap Table Fail CH[1]===\n"));
  EXPECT_EQ(Slot(kTableKindRemap, 0)[0], 0x9E);  // channel 0 verified and copied
  EXPECT_EQ(Slot(kTableKindDefect, 0)[0], 0xE9);
  for (BYTE kind : {kTableKindDefect, kTableKindEarly, kTableKindRemap, kTableKindVirtual, kTableKindSystem})
    EXPECT_EQ(Slot(kind, 1)[0], 0xAB) << int(kind);
  EXPECT_EQ(Fail()[0], 0);  // a valid count: no failure record for a verification
}

TEST_F(RatioChecksTest, HashSlotsTakeFourEntriesEachAndSaturate) {
  SetGeometry({.channels = 1, .planes = 1, .die_units = 4096});
  std::vector<BYTE> counters(kRemapHashSlots, 0);
  // Block 0x800: first probe slot 0x000, second probe slot 0x800.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(ReserveRemapHashSlot(0, 0, 0, 0x800, counters.data())) << i;
  EXPECT_EQ(counters[0], 4);
  EXPECT_EQ(counters[0x800], 4);
  TraceCapture trace;
  for (int i = 0; i < 300; ++i) EXPECT_FALSE(ReserveRemapHashSlot(0, 0, 0, 0x800, counters.data())) << i;
  EXPECT_EQ(counters[0x800], 255);
  EXPECT_TRUE(trace.Contains("Fail: CH=0, CE=0, DIE=0, BLK=800, Entry=2048 (5) \n"));
  EXPECT_TRUE(ReserveRemapHashSlot(0, 0, 0, 0xFFFF, counters.data()));
}

TEST_F(RatioChecksTest, SlcBoundsOfADefectFreeDrive) {
  SetGeometry({.channels = 1, .planes = 2, .die_units = 100});
  AP_INIState.DMT_Qnty = 3;
  AP_INIState.QBT_Qnty = 4;
  AP_INIState.FixSLC_BU = 6;
  AP_INIState.FWBlkQnty = 5;
  AP_Instance[0].wScanBlockUnit = 77;  // left from an earlier drive
  _VectorInfo store;
  vRM_GetBoundOfSLC(0, store);
  EXPECT_EQ(AP_Instance[0].wScanBlockUnit2, 2 + 3);
  EXPECT_EQ(AP_Instance[0].wScanBlockUnit, 2 + 3 + 4);
  EXPECT_EQ(AP_Instance[0].wHSPD_BLK_Qnty_Count, 11);
  EXPECT_EQ(AP_Instance[0].wTotalGoodBU, 100);

  AP_INIState.DMT_Qnty = 200;  // never reached: no bound, nothing left over
  vRM_GetBoundOfSLC(0, store);
  EXPECT_EQ(AP_Instance[0].wScanBlockUnit, 0);
}

}  // namespace
