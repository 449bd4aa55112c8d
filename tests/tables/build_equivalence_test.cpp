// The fast build must give exactly what the straightforward build gives: pages, failure area,
// ratio buffer, summary, instance fields and every trace line.
#include <gtest/gtest.h>

#include <random>

#include "tests/support/trace_capture.h"
#include "tests/tables/table_support.h"

using namespace tabletest;

namespace {

// Runs the table build twice per round on the same random settings and records, once in each build
// mode, and demands identical results. RandomSettings() must come before RandomList(), which draws
// its records from the geometry. Both builds work on the same fixture buffers and AP_Instance[0],
// so each result is copied into an Outcome before the next build starts.
class BuildEquivalenceTest : public TablesTest {};

struct Outcome {
  bool result = false;
  std::vector<DWORD> scan;
  std::vector<BYTE> image, ratio, summary;
  WORD fields[6] = {};
  std::string trace;
};

// The geometry is drawn first because later ranges depend on it: with 32 die units wExtraBlockUnit
// stays within 0 to 15, and EnSuperDie is set just when there are two dies.
void RandomSettings(std::mt19937& rng, Geometry& g) {
  const unsigned planes[] = {1, 2, 4};
  const unsigned units[] = {32, 64, 200, 512};
  g.channels = 1 + rng() % 4;
  g.banks = 1 + rng() % 2;
  g.dies = 1 + rng() % 2;
  g.planes = planes[rng() % 3];
  g.die_units = units[rng() % 4];
  SetGeometry(g);
  if (rng() % 3 == 0) std::swap(AP_INIState.MPFwChannelSet[0], AP_INIState.MPFwChannelSet[g.channels - 1]);
  SetRemap(rng() % 5 != 0);
  AP_INIState.MptFunBitMap = rng() % 2;
  AP_Instance[0].wExtraBlockUnit = static_cast<WORD>(rng() % 3 == 0 ? rng() % (g.die_units / 2) : 0);
  AP_INIState.RemapFilter = static_cast<WORD>(rng() % 3 == 0 ? rng() % 4 : 0);
  AP_INIState.RemapThreshold = static_cast<WORD>(rng() % 4 == 0 ? rng() % 20 : 0);
  AP_INIState.VirtRemapThreshold = static_cast<WORD>(rng() % 4 == 0 ? rng() % 20 : 0);
  AP_INIState.PerPlaneBad = static_cast<WORD>(rng() % 4 == 0 ? 1 + rng() % 3 : 0);
  AP_INIState.FWRemapTest = rng() % 6 == 0;
  AP_RDT_Param.SortMaxBadBlockPerPlane = static_cast<WORD>(rng() % 40);
  AP_INIState.FixSLC_BU = static_cast<WORD>(rng() % 10);
  AP_INIState.FWBlkQnty = static_cast<WORD>(rng() % 10);
  AP_INIState.DMT_Qnty = static_cast<BYTE>(rng() % 3);
  AP_INIState.QBT_Qnty = static_cast<BYTE>(rng() % 3);
  if (g.dies > 1 && rng() % 3 == 0) {
    AP_INIState.EnSuperDie = 1;
    AP_FlashSet.wBlockUnitBase = static_cast<WORD>(rng() % 2 ? g.die_units : 0);
  }
  if (rng() % 3 == 0) {
    AP_INIState.EnPartialTbl = 1;
    AP_INIState.PartialRemapPolicy = static_cast<BYTE>(rng() % 3);
    AP_INIState.RmpPartialTHR = static_cast<WORD>(1 + rng() % 4);
  }
  AP_Instance[0].ucLoaderBlockNum = rng() % 2;
  AP_Instance[0].aLoaderBlockNo[0][0][0] = static_cast<WORD>(rng() % 4);
  AP_Instance[0].aLoaderBlockNo[0][0][1] = static_cast<WORD>(rng() % 4);
}

std::vector<DWORD> RandomList(std::mt19937& rng, const Geometry& g) {
  std::vector<DWORD> list;
  const unsigned n = 20 + rng() % 600;
  std::vector<unsigned> hot;
  for (int i = 0; i < 12; ++i) hot.push_back(rng() % g.die_units);
  for (unsigned i = 0; i < n; ++i) {
    // About half the records hit one of 12 drawn units, so that several pile up on the same unit;
    // the others may lie up to four past the last, 32 to 35 with 32 die units.
    const unsigned bu = rng() % 2 ? hot[rng() % hot.size()] : rng() % (g.die_units + 4);
    // About one record in fifty names channel 7, outside the range 0 to 3 that the largest
    // geometry uses.
    const unsigned channel = rng() % 50 == 0 ? 7 : rng() % g.channels;
    DWORD r = Rec(channel, rng() % g.banks, rng() % g.dies, bu, rng() % (1u << g.planes));
    if (r == 0) r = Rec(0, 0, 0, 1, 0);
    list.push_back(r);
  }
  return list;
}

TEST_F(BuildEquivalenceTest, FastBuildEqualsStraightforwardBuildOnRandomLists) {
  std::mt19937 rng(20261212);
  int passed = 0;
  for (int round = 0; round < 150; ++round) {
    // RandomSettings() leaves fields such as EnSuperDie and EnPartialTbl untouched when their draw
    // misses, so the fixture is set up anew each round.
    SetUp();
    Geometry g;
    RandomSettings(rng, g);
    const std::vector<DWORD> list = RandomList(rng, g);
    Outcome out[2];
    for (int mode = 0; mode < 2; ++mode) {
      qx::SetStraightforwardTables(mode == 1);
      SetList(list);
      // Both builds start from the same fill, so a byte that neither writes compares equal, and
      // leftovers of the first build cannot hide one that the second fails to write.
      std::fill(image.begin(), image.end(), BYTE{0x5A});
      std::fill(ratio.begin(), ratio.end(), BYTE{0});
      TraceCapture trace;
      out[mode].result = Build();
      out[mode].trace = trace.All();
      out[mode].scan = scan;
      out[mode].image = image;
      out[mode].ratio = ratio;
      out[mode].summary = summary;
      const auto& inst = AP_Instance[0];
      const WORD fields[6] = {inst.wScanBlockUnit, inst.wScanBlockUnit2, inst.wTotalGoodBU, inst.wBadCount,
                              inst.wHSPD_BLK_Qnty_Count, 0};
      std::copy(std::begin(fields), std::end(fields), out[mode].fields);
    }
    passed += out[0].result;
    ASSERT_EQ(out[0].result, out[1].result) << "round " << round;
    ASSERT_TRUE(out[0].image == out[1].image) << "round " << round;
    ASSERT_TRUE(out[0].scan == out[1].scan) << "round " << round;
    ASSERT_TRUE(out[0].ratio == out[1].ratio) << "round " << round;
    ASSERT_TRUE(out[0].summary == out[1].summary) << "round " << round;
    ASSERT_TRUE(std::equal(std::begin(out[0].fields), std::end(out[0].fields), out[1].fields)) << "round " << round;
    ASSERT_EQ(out[0].trace, out[1].trace) << "round " << round;
  }
  // Two builds that fail alike also compare equal, so at least 51 of the 150 rounds must succeed
  // for the comparison to mean something.
  EXPECT_GT(passed, 50);  // most random drives get complete tables
}

}  // namespace
