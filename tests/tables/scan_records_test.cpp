/*
 * Exercises the scan list, an array of packed words ended by a zero word, and the structures built
 * from it. Lists are merged in place, either whole or one record at a time, and plane, channel and
 * CE numbers are translated to their table forms. BuildDefectRecords then sorts the records into a
 * _VectorInfo, from which BuildSuperBlockBadInfo derives the super blocks, so the two run in that
 * order. FillBadPerPlane works on the list itself and adds bad units. Geometry and settings are
 * globals, so a test sets them before it calls the code.
 */
#include <gtest/gtest.h>

#include <random>

#include "qxlib/tables/scan_records.h"
#include "tests/support/trace_capture.h"
#include "tests/tables/table_support.h"

using namespace tabletest;

namespace {

class ScanRecordsTest : public TablesTest {};

// Pads the list with zeros to the full buffer size, because the merge works in place and finds the
// end by a zero word. Cutting the result at its first zero lets a test compare just the surviving
// records.
std::vector<DWORD> Merged(std::vector<DWORD> list) {
  list.resize(kScanListWords, 0);
  MergeScanRecords(list.data());
  list.resize(qx::ScanListLength(list.data()));
  return list;
}

TEST_F(ScanRecordsTest, MergeFoldsOneLocationAndKeepsOrder) {
  SetGeometry({});
  // In the plane mask a cleared bit marks a bad plane, so merging is an AND of the masks: 0b1110
  // and 0b1101 give 0b1100, planes 0 and 1 bad.
  const DWORD a = Rec(1, 0, 0, 7, 0b1110), b = Rec(1, 0, 0, 7, 0b1101), other = Rec(2, 0, 0, 3, 0b0001);
  struct Case {
    std::vector<DWORD> in, out;
  } cases[] = {
      {{a, other, b}, {Rec(1, 0, 0, 7, 0b1100), other}},             // a plane bad in either is bad
      {{a, a, other, a}, {a, other}},                                 // identical duplicates collapse
      {{a | kScanFromEarlyTable, b}, {Rec(1, 0, 0, 7, 0b1100)}},      // a flag survives only in both
      {{a | kScanFromEarlyTable, b | kScanFromEarlyTable}, {Rec(1, 0, 0, 7, 0b1100) | kScanFromEarlyTable}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Merged(c.in), c.out);
}

TEST_F(ScanRecordsTest, MergeMatchesThePairwiseMergeOnRandomLists) {
  SetGeometry({});
  // The fixed seed makes each run produce the same lists, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    std::vector<DWORD> list;
    const int n = 1 + static_cast<int>(rng() % 300);
    for (int i = 0; i < n; ++i) {
      // Few locations, many flag and mask variants; block unit 0 of channel 0 can fold to zero.
      DWORD r = Rec(rng() % 2, rng() % 2, 0, rng() % 6, rng() % 16) | (rng() % 16) << 20;
      // A zero word would end the list early and hide the records behind it.
      if (r == 0) r = 1;
      list.push_back(r);
    }
    // The switch is global. The straightforward merge supplies the expected result, and the switch
    // must be off again before the second call, or the merge would be compared with itself.
    qx::SetStraightforwardTables(true);
    const auto expected = Merged(list);
    qx::SetStraightforwardTables(false);
    EXPECT_EQ(Merged(list), expected) << "round " << round;
  }
}

TEST_F(ScanRecordsTest, MergeScanRecordAppendsOrMergesWithinCapacity) {
  SetGeometry({});
  // Three words: one record, one free place and the terminator.
  std::vector<DWORD> list = {Rec(0, 0, 0, 5, 0b11) | kScanFromEarlyTable, 0, 0};
  // False here means that the record was merged, not appended. The masks 0b11 and 0b01 give 0b01,
  // and the result carries the flag of the incoming record instead of the stored one.
  EXPECT_FALSE(MergeScanRecord(Rec(0, 0, 0, 5, 0b01) | kScanFromLaterBad, list.data(), list.size()));
  EXPECT_EQ(list[0], Rec(0, 0, 0, 5, 0b01) | kScanFromLaterBad);
  // A new location takes word 1, and word 2 has to remain zero as the end of the list.
  EXPECT_TRUE(MergeScanRecord(Rec(0, 0, 0, 6, 0b01), list.data(), list.size()));
  EXPECT_EQ(list[2], 0u);
  // No room left for a record and its terminator.
  EXPECT_FALSE(MergeScanRecord(Rec(0, 0, 0, 9, 0b01), list.data(), list.size()));
  EXPECT_EQ(list[2], 0u);
}

TEST_F(ScanRecordsTest, PlaneCodesAndLogicalMaps) {
  SetGeometry({.channels = 4, .banks = 2, .dies = 4, .planes = 2});
  // With two planes the low two bits are recoded (0 to 2, 1 to 0, 2 to 1, 3 to 0) and the higher
  // bits are kept, so 0x21 becomes 0x20. The reverse direction below gives 0 for 0x21. With four
  // planes both directions return the code unchanged.
  const BYTE to[][2] = {{0x00, 0x02}, {0x01, 0x00}, {0x02, 0x01}, {0x03, 0x00}, {0x21, 0x20}};
  for (const auto& t : to) EXPECT_EQ(ToTablePlaneCode(t[0]), t[1]);
  const BYTE from[][2] = {{0, 1}, {1, 2}, {2, 0}, {3, 0}, {0x21, 0}};
  for (const auto& f : from) EXPECT_EQ(FromTablePlaneCode(f[0]), f[1]);
  AP_FlashSet.ucPlanes = 4;
  EXPECT_EQ(ToTablePlaneCode(0x2D), 0x2D);
  EXPECT_EQ(FromTablePlaneCode(0x0D), 0x0D);

  AP_INIState.MPFwChannelSet[0] = 2;
  AP_INIState.MPFwChannelSet[2] = 0;
  BYTE ch = 2;
  EXPECT_TRUE(GetLogicalChannel(ch));
  EXPECT_EQ(ch, 0);
  // A failed lookup must leave the argument as it was, which the last check confirms.
  ch = 5;  // not among the first four positions
  EXPECT_FALSE(GetLogicalChannel(ch));
  EXPECT_EQ(ch, 5);

  // Eight CE indexes: positions 4..7 continue the order of the first four.
  AP_INIState.MPFwBankSet[0] = 1;
  AP_INIState.MPFwBankSet[1] = 0;
  // Positions 0 and 1 are swapped, and the same swap applies to the upper four: CE 5 is 4 + 1, 1
  // maps to 0, so the result is 4.
  const BYTE ce_to_logical[][2] = {{1, 0}, {0, 1}, {3, 3}, {5, 4}, {4, 5}, {7, 7}};
  for (const auto& m : ce_to_logical) {
    BYTE ce = m[0];
    EXPECT_TRUE(GetLogicalCE(ce));
    EXPECT_EQ(ce, m[1]);
  }
  BYTE ce = 9;
  EXPECT_FALSE(GetLogicalCE(ce));
}

TEST_F(ScanRecordsTest, DefectRecordsAndSuperBlocksSkipWhatLiesOutsideTheGeometry) {
  SetGeometry({.channels = 2, .banks = 2, .dies = 1, .planes = 2, .die_units = 64});
  AP_FlashSet.wExtendBlockUnit = 8;  // scan range 68 block units
  const std::vector<DWORD> list = {
      Rec(1, 1, 0, 9, 0b01),  Rec(0, 0, 0, 3, 0b10), Rec(0, 0, 0, 65, 0b00),  // 65: extended set
      Rec(5, 0, 0, 4, 0b00),                                                    // channel 5 absent
      Rec(0, 0, 2, 4, 0b00),                                                    // CE index 4 absent
      Rec(0, 1, 0, 70, 0b00),                                                   // beyond the scan range
      Rec(0, 1, 0, 3, 0b01),
  };
  SetList(list);
  TraceCapture trace;
  _VectorInfo store;
  BuildDefectRecords(0, scan.data(), store);
  BuildSuperBlockBadInfo(store);
  // One trace line for each of the three refused records: channel 5, CE index 4 and block unit 70.
  EXPECT_EQ(trace.Lines().size(), 3u);
  EXPECT_TRUE(trace.Contains("Scan record A0000004 outside the geometry"));
  ASSERT_EQ(store.aDefect[0][0].size(), 1u);
  EXPECT_EQ(store.aDefect[0][0][0].bChCe, 0);
  ASSERT_EQ(store.aDefectExt[0][0].size(), 1u);
  EXPECT_EQ(store.aDefectExt[0][0][0].wBlockUnit, 65);
  ASSERT_EQ(store.aDefect[1][1].size(), 1u);
  // The channel sits above the five CE bits: channel 1, CE 1 gives 33.
  EXPECT_EQ(store.aDefect[1][1][0].bChCe, 1 << 5 | 1);
  // Unit 65 went to the extended set and forms no super block. Units 3 and 9 remain in ascending
  // order, although 9 came first in the list.
  ASSERT_EQ(store.vSuperBlock.size(), 2u);
  const auto& bu3 = store.vSuperBlock[0];
  EXPECT_EQ(bu3.wBlockUnit, 3);
  // Two records of unit 3 add up here: plane 0 of CE 0 (mask 0b10) and plane 1 of CE 1 (mask
  // 0b01).
  EXPECT_EQ(bu3.wBadCount, 2);
  EXPECT_EQ(bu3.aState[0][0][0], kSlotBad);
  EXPECT_EQ(bu3.aState[0][0][1], kSlotGood);
  EXPECT_EQ(bu3.aState[0][1][1], kSlotBad);
  EXPECT_EQ(store.vSuperBlock[1].wBlockUnit, 9);

  _VectorInfo empty;
  SetList({});
  BuildDefectRecords(0, scan.data(), empty);
  BuildSuperBlockBadInfo(empty);
  EXPECT_TRUE(empty.vSuperBlock.empty());
}

TEST_F(ScanRecordsTest, PerPlaneFillGivesEveryPlaneItsBadUnitsAndRefusesToOverflow) {
  SetGeometry({.channels = 1, .banks = 2, .dies = 1, .planes = 2, .die_units = 16});
  AP_INIState.PerPlaneBad = 2;
  SetList({Rec(0, 0, 0, 15, 0b10), Rec(0, 0, 0, 9, 0b10)});  // plane 0 of CE 0 has its two
  ASSERT_TRUE(FillBadPerPlane(0, scan.data()));
  // Counted per CE and plane from the cleared mask bits, since one merged record can stand for a
  // bad unit on both planes.
  unsigned bad[2][2] = {};
  for (std::size_t i = 0; i < qx::ScanListLength(scan.data()); ++i)
    for (unsigned p = 0; p < 2; ++p)
      if (((scan[i] >> 16) & (1u << p)) == 0) ++bad[qx::ScanBank(scan[i])][p];
  EXPECT_EQ(bad[0][0], 2u);
  EXPECT_EQ(bad[0][1], 2u);
  EXPECT_EQ(bad[1][0], 2u);
  EXPECT_EQ(bad[1][1], 2u);
  // Block unit 15 of CE 0 now has both planes bad in one merged record that keeps no fill flag.
  EXPECT_EQ(scan[0], Rec(0, 0, 0, 15, 0b00));

  // A list that is already full is not written past.
  SetGeometry({.channels = 8, .banks = 8, .dies = 1, .planes = 4, .die_units = 16383});
  // Channel, bank and block unit are all derived from i, so the records name different locations
  // and merging cannot free a place. The mask 0b1111 marks no plane bad, which leaves the fill
  // with work to do.
  for (std::size_t i = 0; i + 1 < kScanListWords; ++i)
    scan[i] = Rec(i % 8, (i / 8) % 8, 0, static_cast<unsigned>(i / 64 + 100), 0b1111);
  scan[kScanListWords - 1] = 0;
  AP_INIState.PerPlaneBad = 1;
  EXPECT_FALSE(FillBadPerPlane(0, scan.data()));
  EXPECT_EQ(scan[kScanListWords - 1], 0u);
}

}  // namespace
