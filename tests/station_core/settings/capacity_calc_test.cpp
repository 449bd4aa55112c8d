/*
 * Checks the capacity calculation on plain input and state structures, without globals or a
 * window. CapacityRestore proposes a default from the flash geometry and stores it as the upper
 * bound in fIDEMACapacity; CapacitySet takes a capacity as text, tests it against that bound and
 * the raw flash size, then stores the sector count, the reserve and the bad block budget. Both
 * return an empty string on success and a message on failure. Since a successful Set replaces the
 * bound with its own capacity, the order of the calls on one state matters.
 */
#include "station/core/settings/capacity_calc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

using namespace station;

namespace {

// 16 dies of 1008 blocks (one die per CE), 2304 pages of 16 KiB, two planes: 504 block units per
// die, 35 GiB per die.
CapacityInput Flash() {
  // 1008 blocks * 2304 pages * 16 KiB is 35.4375 GiB, so 16 dies hold 567 GiB, the raw limit that
  // shows up in the messages below. wBlocks counts the blocks of a CE, so a test that changes
  // ucDiePerCE also changes the size of a die.
  CapacityInput in;
  in.ucFlashType = 2;
  in.wBlocks = 1008;
  in.wPages = 2304;
  in.wPageSize = 16;
  in.bPageSector = 32;
  in.ucDiePerCE = 1;
  in.ucPlanes = 2;
  in.ucChannel = 4;
  in.ucBankNum = 4;
  in.bDieNumCount = 16;
  in.FWBlkQnty = 21;
  in.MergeBUNUM = 5;
  in.LastBadRation = 10;
  in.ParaIniName = "Para_X.ini";
  return in;
}

// Every output set to a value the calculation never produces, so a write shows.
CapacityState Marked(std::int32_t bound) {
  // The bound is the largest capacity CapacitySet accepts. The 7s and "x" let a test tell an
  // output that was left alone from one that was written.
  CapacityState s;
  s.fIDEMACapacity = bound;
  s.IDEMACapacity = 7;
  s.CapacitySectorLow = 7;
  s.CapacitySectorHigh = 7;
  s.ResPercentage = 7;
  s.wResRatio = 7;
  s.DefPercentage = 7;
  s.wFwNeedBU = 7;
  s.dwNeedDataBU = 7;
  s.SortMaxBadBlockPerPlane = 7;
  s.SortAllBadBlockPerDrive = 7;
  s.CapacityText = s.Capacity1024Text = s.ReservedRatioText = s.DefectRatioText = "x";
  return s;
}

TEST(CapacityCalc, RestoreThenSetGivesTheDefaultCapacityAndItsBudget) {
  const CapacityInput in = Flash();
  CapacityState s = Marked(0);
  ASSERT_EQ(CapacityRestore(in, s), "");
  EXPECT_EQ(s.IDEMACapacity, 512);  // 35 GiB per die brought down to 32, times 16 dies
  EXPECT_EQ(s.fIDEMACapacity, 512);
  EXPECT_EQ(s.CapacityText, "512");
  // The reserve is in tenths of a percent. 512 GiB is 549.76 GB and the sectors below hold 512.11
  // GB, which leaves 6.8 %, or 68.
  EXPECT_EQ(s.ResPercentage, 68);
  EXPECT_EQ(s.ReservedRatioText, "68");
  EXPECT_EQ(s.DiffRatioRange, 38);
  EXPECT_EQ(s.CapacitySectorLow, 1000215216u);

  ASSERT_EQ(CapacitySet(in, s.CapacityText, s), "");
  EXPECT_EQ(s.CapacitySectorLow, 0x3B9E12B0u);
  EXPECT_EQ(s.CapacitySectorHigh, 0u);
  EXPECT_EQ(s.Capacity1024Text, "512");
  EXPECT_EQ(s.Capacity1000Text, "549.76");
  // Set measures the reserve against the raw 567 GiB (608.81 GB) instead of the rounded 512 GiB:
  // 96.70 of 608.81 GB is 15.8 %, hence 158 and no longer 68.
  EXPECT_EQ(s.ResPercentage, 158);
  EXPECT_EQ(s.wResRatio, 158);
  EXPECT_EQ(s.ReservedRatioText, "158");
  // wDataBU 425, roll-rate 5, merge 5, system 21: 48 bad block units of 504 tolerated.
  EXPECT_EQ(s.wFwNeedBU, 21);
  // 425 data units plus 5 for the roll-rate and 5 for merging; the 21 system units are counted
  // apart. 504 - 435 - 21 leaves the 48 bad units, and 48 of 504 is 95 thousandths.
  EXPECT_EQ(s.dwNeedDataBU, 435u);
  EXPECT_EQ(s.DefPercentage, 95);
  EXPECT_EQ(s.DefectRatioText, "95");
  for (WORD per_plane : {s.SortMaxReadFailBlock, s.SortPgFailPerPlane, s.SortEraseFailPerPlane,
                         s.SortMaxBadBlockPerPlane, s.DeBugBBPerPlane, s.DeBugReadPerPlane, s.DeBugPgPerPlane,
                         s.DeBugErasePerPlane})
    EXPECT_EQ(per_plane, 48);
  // Two planes of 48 make 96 per die, and 16 such dies make the 1536 per drive. The fields named
  // PerDrive in this loop hold the per-die number.
  for (WORD per_die : {s.SortMaxBadBlockPerDie, s.SortEraseFailPerDrive, s.SortProgFailPerDrive, s.DeBugBBPerDie})
    EXPECT_EQ(per_die, 96);
  EXPECT_EQ(s.SortAllBadBlockPerDrive, 1536);
}

TEST(CapacityCalc, SetBudgetsOfTheRaidKinds) {
  struct Case {
    const char* name;
    std::function<void(CapacityInput&)> change;
    const char* capacity;
    DWORD need;
    WORD bad;
    WORD defect;
  };
  // In each row bad is 504 - 21 - need, and defect is bad in thousandths of 504. For page RAID
  // that is 504 - 21 - 274 = 209, then 209 * 1000 / 504 = 414.
  const Case cases[] = {
      {"plain", [](CapacityInput&) {}, "512", 435, 48, 95},
      {"page RAID 1 in 4", [](CapacityInput& in) { in.EnPageRaid = 1, in.PageRaidRate = 4; }, "256", 274, 209, 414},
      {"virtual-die RAID of 4", [](CapacityInput& in) { in.EnVD = 1, in.VDieRaidNum = 4; }, "256", 271, 212, 420},
      {"pure SLC thirds", [](CapacityInput& in) { in.PureSLC = 1; }, "150", 382, 101, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapacityInput in = Flash();
    c.change(in);
    // A bound of 1000 is above all the capacities in the table, so the bound check never decides a
    // row.
    CapacityState s = Marked(1000);
    ASSERT_EQ(CapacitySet(in, c.capacity, s), "");
    EXPECT_EQ(s.dwNeedDataBU, c.need);
    EXPECT_EQ(s.SortMaxBadBlockPerPlane, c.bad);
    EXPECT_EQ(s.DefPercentage, c.defect);
  }
}

TEST(CapacityCalc, SetStopsAtTheFirstFailureKeepingWhatItStoredBefore) {
  // How far Set got before it stopped: the first checks store nothing, then the sector count is
  // written, then the reserve. The RAID and budget checks come after both, so their failures leave
  // new values behind.
  enum Kept { Nothing, LbaOnly, LbaAndReserve };
  struct Case {
    const char* name;
    std::function<void(CapacityInput&)> change;
    std::int32_t bound;
    const char* capacity;
    const char* message;
    Kept stored;
  };
  // Two limits give similar messages: the bound is printed with six decimals, the raw size as a
  // whole number followed by a line break. The texts are compared exactly, so that difference also
  // tells which check refused.
  const Case cases[] = {
      {"no channel", [](CapacityInput& in) { in.ucChannel = 0; }, 512, "512", "Please Check CH/CE number", Nothing},
      {"no bank", [](CapacityInput& in) { in.ucBankNum = 0; }, 512, "512", "Please Check CH/CE number", Nothing},
      {"empty", [](CapacityInput&) {}, 512, "", "Please input a IDEMA capacity", Nothing},
      {"zero", [](CapacityInput&) {}, 512, "0", "Please input a correct IDEMA capacity(not equal to 0)", Nothing},
      {"above the last accepted", [](CapacityInput&) {}, 480, "512",
       "Please input a correct IDEMA capacity(less than or equal to 480.000000)", Nothing},
      {"above the raw size", [](CapacityInput&) {}, 1000, "568",
       "Please input a correct IDEMA capacity(less than or equal to 567\n)", Nothing},
      {"half pages for customer 2", [](CapacityInput& in) { in.CustomerID = 2; }, 512, "512",
       "Please input a correct IDEMA capacity(less than or equal to 283\n)", Nothing},
      {"both RAID kinds", [](CapacityInput& in) { in.EnVD = 1, in.VDieRaidNum = 4, in.EnPageRaid = 1, in.PageRaidRate = 4; },
       512, "512",
       "Please Check Param/Para_X.ini \nEN_VD(1) EN_PAGE_RAID(1)\nTwo Function cannot be turned on at the same time\n",
       LbaAndReserve},
      {"page RAID rate 0", [](CapacityInput& in) { in.EnPageRaid = 1; }, 512, "512",
       "Please Check PageRaidRate(0) \n", LbaAndReserve},
      {"virtual dies 0", [](CapacityInput& in) { in.EnVD = 1; }, 512, "512", "Please Check VD NUM(0) \n",
       LbaAndReserve},
      // 470 data + 5 merge + 5 roll-rate + 21 system + 10 fixed SLC = 511 block units of 504.
      {"budget above the die", [](CapacityInput& in) { in.FixSLC_BU = 10; }, 567, "567",
       "Please input a smaller IDEMA capacity(511 block units needed per die, 504 available)\n", LbaAndReserve},
      {"no dies per CE", [](CapacityInput& in) { in.ucDiePerCE = 0; }, 512, "512", "Please Check ucDiePerCE(0) \n",
       LbaOnly},
      // A die holds a CE's blocks divided by its dies: no blocks, no capacity.
      {"fewer blocks than dies per CE", [](CapacityInput& in) { in.ucDiePerCE = 255, in.wBlocks = 200; }, 512, "100",
       "Please input a correct IDEMA capacity(less than or equal to 0\n)", Nothing},
      // Two dies per CE halve the raw size: 283 GiB, not the 567 the CE's blocks would give.
      {"raw size counted per die", [](CapacityInput& in) { in.ucDiePerCE = 2; }, 512, "512",
       "Please input a correct IDEMA capacity(less than or equal to 283\n)", Nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapacityInput in = Flash();
    c.change(in);
    CapacityState s = Marked(c.bound);
    EXPECT_EQ(CapacitySet(in, c.capacity, s), c.message);
    EXPECT_EQ(s.CapacitySectorLow != 7, c.stored != Nothing);
    EXPECT_EQ(s.ResPercentage != 7, c.stored == LbaAndReserve);
    // The budget is written only once all checks have passed, so these keep their marks in every
    // row.
    EXPECT_EQ(s.wFwNeedBU, 7);
    EXPECT_EQ(s.DefPercentage, 7);
    EXPECT_EQ(s.SortMaxBadBlockPerPlane, 7);
    // A capacity refused by the first checks must not move the bound, or the next Set would be
    // judged against a value that was never accepted.
    if (c.stored == Nothing) {
      EXPECT_EQ(s.fIDEMACapacity, c.bound);
    }
  }
}

TEST(CapacityCalc, SetAcceptsWhatRestoreProposesOnLargeMultiDieFlash) {
  // 8 channels x 4 CE x 4 LUN of 1008 blocks per die and 9216 pages: 141 GiB per die, 18,144 GiB
  // raw, beyond 16 bits when counted per CE.
  CapacityInput in = Flash();
  in.ucDiePerCE = 4;
  // wBlocks is per CE, so four dies of 1008 blocks are entered as 4032.
  in.wBlocks = 4 * 1008;
  in.wPages = 9216;
  in.ucChannel = 8;
  in.ucBankNum = 4;
  in.bDieNumCount = 128;
  CapacityState s = Marked(0);
  ASSERT_EQ(CapacityRestore(in, s), "");
  // 141.75 GiB per die is brought down to 128, times 128 dies.
  EXPECT_EQ(s.CapacityText, "16384");
  EXPECT_EQ(CapacitySet(in, s.CapacityText, s), "");
  EXPECT_EQ(s.fIDEMACapacity, 16384);
  // The bound is the per-die raw size, 18,144 GiB; above it Set refuses.
  s.fIDEMACapacity = 20000;
  // With the bound lifted to 20000, 18145 passes that check and it is the raw size that refuses
  // it.
  EXPECT_EQ(CapacitySet(in, "18145", s), "Please input a correct IDEMA capacity(less than or equal to 18144\n)");
}

TEST(CapacityCalc, ASmallerCapacityBoundsTheNextSetUntilRestore) {
  const CapacityInput in = Flash();
  CapacityState s = Marked(0);
  ASSERT_EQ(CapacityRestore(in, s), "");
  ASSERT_EQ(CapacitySet(in, "480", s), "");
  EXPECT_EQ(s.fIDEMACapacity, 480);
  // 512 was fine after Restore, but the accepted 480 is now the bound. The refusal leaves the text
  // at 480, and only another Restore brings 512 back.
  EXPECT_EQ(CapacitySet(in, "512", s), "Please input a correct IDEMA capacity(less than or equal to 480.000000)");
  EXPECT_EQ(s.Capacity1024Text, "480");
  ASSERT_EQ(CapacityRestore(in, s), "");
  EXPECT_EQ(CapacitySet(in, "512", s), "");
  EXPECT_EQ(s.fIDEMACapacity, 512);
}

TEST(CapacityCalc, RestoreKeepsACapacityBeyondSixteenBits) {
  CapacityInput in = Flash();
  in.wBlocks = 8000;
  in.wPages = 4000;
  in.wPageSize = 32;
  in.bDieNumCount = 255;  // 976 GiB per die, 512 as a power of two
  CapacityState s = Marked(0);
  CapacityRestore(in, s);
  // The IDEMA count is 97,696,368 + 1,953,504 * (GB - 50), which is the same as 1,953,504 * GB +
  // 21,168. For 130,560 GB it needs more than 32 bits, so the high word is not 0.
  const std::uint64_t sectors = 130560ull * 1953504 + 21168;
  EXPECT_EQ(s.fIDEMACapacity, 130560);
  EXPECT_EQ(s.CapacityText, "130560");
  // This field is 16 bits wide and keeps only 65,024; fIDEMACapacity and the text carry the full
  // number.
  EXPECT_EQ(s.IDEMACapacity, 130560 & 0xFFFF);
  EXPECT_EQ(s.CapacitySectorHigh, sectors >> 32);
  EXPECT_EQ(s.CapacitySectorLow, static_cast<DWORD>(sectors));
}

TEST(CapacityCalc, RestoreStopsWithTheRaidChecksKeepingTheCapacity) {
  CapacityInput in = Flash();
  in.EnVD = 1;
  CapacityState s = Marked(0);
  EXPECT_EQ(CapacityRestore(in, s), "Please Check VD NUM(0) \n");
  EXPECT_EQ(s.fIDEMACapacity, 512);
  EXPECT_EQ(s.ResPercentage, 68);
  // The RAID check fails after the capacity and reserve are stored but before the defect budget,
  // which keeps its mark.
  EXPECT_EQ(s.DefPercentage, 7);
  in.ucBankNum = 0;
  // The virtual die number is still 0, yet the channel and bank check answers because it runs
  // first.
  EXPECT_EQ(CapacityRestore(in, s), "Please Check CH/CE number");
}

}  // namespace
