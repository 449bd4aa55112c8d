/*
 * Checks the binary pages a build produces, word by word at fixed offsets. Most tests set the
 * geometry, load a scan list, run Build and read the finished pages from their slots; the partial
 * good split is tested directly on a hand-filled store. Build returns its failure count and codes
 * in the scan buffer, so the list has to be loaded again before another build. Filling the image
 * with 0xAB beforehand shows whether a build wrote to it or left it alone.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "qxlib/tables/ratio_checks.h"
#include "qxlib/tables/table_pages.h"
#include "tests/support/trace_capture.h"
#include "tests/tables/table_support.h"

using namespace tabletest;

namespace {

class TablePagesTest : public TablesTest {};

// The end is excluded, so 16384 checks up to the last byte of a 16 KB page.
bool AllZero(const BYTE* p, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST_F(TablePagesTest, DefectFreeDriveGivesPagesOfTagsOnly) {
  SetGeometry({.channels = 1, .banks = 1, .dies = 1, .planes = 2, .die_units = 64});
  std::memset(image.data(), 0xAB, image.size());
  SetList({});
  // Fatal on purpose: without a finished build the offsets below would be read from stale bytes.
  ASSERT_TRUE(Build());

  const BYTE defect_sig[16] = {0xE9, 0x86, 0xAA, 0x55, 'K', 'V', 'S', '7', '7', 'A', '0', 'V', '0', '0', '0', 0};
  const BYTE* defect = Slot(kTableKindDefect, 0);
  EXPECT_EQ(std::memcmp(defect, defect_sig, 16), 0);
  EXPECT_EQ(W(defect, 16), 0xA0FB);
  EXPECT_EQ(defect[18], 0);  // logical CE
  EXPECT_EQ(defect[19], 0);  // logical channel
  EXPECT_EQ(W(defect, 20), 0xD1FE);
  EXPECT_TRUE(AllZero(defect, 22, 16384));

  const BYTE* early = Slot(kTableKindEarly, 0);
  EXPECT_EQ(early[0], 0x45);
  EXPECT_EQ(W(early, 16), 0xFB00);
  // The low byte of this end tag is the number of CE sections before it, one here. The page with
  // two dies further down ends in 0xFE02.
  EXPECT_EQ(W(early, 18), 0xFE01);
  EXPECT_TRUE(AllZero(early, 20, 16384));

  // Remap page: tags, then per plane its tag and 20 free pairs; the end tag at 192.
  const BYTE* remap = Slot(kTableKindRemap, 0);
  EXPECT_EQ(W(remap, 16), 0xEBA0);
  EXPECT_EQ(W(remap, 20), 0xEDE0);
  EXPECT_EQ(W(remap, 24), 0xEAE0);
  EXPECT_EQ(W(remap, 26), 0);
  EXPECT_EQ(W(remap, 28), 0xFFFF);
  EXPECT_EQ(W(remap, 30), 0xFFFF);
  // The pairs of plane 0 start at 28, and 20 pairs of 4 bytes take 80 bytes, so the next plane's
  // tag is at 108. Its own pairs run from 112 to 192, where the end tag stands.
  EXPECT_EQ(W(remap, 108), 0xEAE0);
  EXPECT_EQ(W(remap, 110), 1);
  EXPECT_EQ(W(remap, 192), 0xEED1);
  EXPECT_EQ(W(remap, 194), 1);
  EXPECT_TRUE(AllZero(remap, 196, 16384));

  const BYTE* system = Slot(kTableKindSystem, 0);
  EXPECT_EQ(std::memcmp(system, "SYSPKVS77A0V000", 16), 0);
  EXPECT_EQ(W(system, 32), 0x5451);
  EXPECT_EQ(W(system, 34), 2);  // first data block unit with two planes
  // Units 2 to 63 are 62 words, so the end tag follows at word 62 of the list.
  EXPECT_EQ(W(system, 34 + 2 * 62), 0x5154);

  // Slots of logical channels this drive does not have are cleared.
  EXPECT_TRUE(AllZero(Slot(kTableKindDefect, 1), 0, 7 * kTableSlotBytes));
  EXPECT_TRUE(AllZero(Slot(kTableKindSystem, 1), 0, 7 * kTableSlotBytes));
  // The rest of a slot behind the page is not written.
  EXPECT_EQ(image[kTableKindSystem * kTableSlotBytes + 16383], 0);
}

TEST_F(TablePagesTest, RemapOnPicksOneLaterReserveUnitListedInEveryPage) {
  SetGeometry({.channels = 1, .banks = 1, .dies = 1, .planes = 2, .die_units = 64});
  SetRemap(true);
  // Asks for one reserve unit per plane, which is why each plane section below has a single extra
  // pair.
  AP_RDT_Param.SortMaxBadBlockPerPlane = 1;
  SetList({});
  ASSERT_TRUE(Build());
  const BYTE* remap = Slot(kTableKindRemap, 0);
  EXPECT_EQ(W(remap, 28), 0xFFFF);
  // A reserve has no bad unit yet, so the first half of its pair is 0xFFFF and the second names
  // the good unit. A free pair has 0xFFFF in both halves.
  EXPECT_EQ(W(remap, 30), 63);  // the reserve pair of plane 0 before its free pairs
  EXPECT_EQ(W(remap, 32), 0xFFFF);
  EXPECT_EQ(W(remap, 34), 0xFFFF);
  // The extra pair moves this tag from 108 to 112. Plane 1 has one as well, so the end tag moves
  // by 8, from 192 to 200.
  EXPECT_EQ(W(remap, 112), 0xEAE0);
  EXPECT_EQ(W(remap, 116), 0xFFFF);
  EXPECT_EQ(W(remap, 118), 63);
  EXPECT_EQ(W(remap, 200), 0xEED1);
  EXPECT_TRUE(AllZero(remap, 204, 16384));
  const BYTE* early = Slot(kTableKindEarly, 0);
  EXPECT_EQ(W(early, 18), 63);
  EXPECT_EQ(W(early, 20), 0xFE01);
  // The virtual remap page: its reserve pairs are plane blocks.
  const BYTE* virt = Slot(kTableKindVirtual, 0);
  EXPECT_EQ(virt[0], 0x41);
  EXPECT_EQ(W(virt, 16), 0xABCD);
  EXPECT_EQ(W(virt, 20), 0xFFFF);
  // A plane block is the unit times the plane count plus the plane: 63 x 2 + 0 = 126, and 127 for
  // plane 1.
  EXPECT_EQ(W(virt, 22), 126);
  EXPECT_EQ(W(virt, 26), 127);
}

TEST_F(TablePagesTest, SystemPageListsOnlyGoodUnits) {
  SetGeometry({.channels = 1, .banks = 1, .dies = 1, .planes = 2, .die_units = 1000});
  SetList({Rec(0, 0, 0, 500, 0b01)});
  AP_Instance[0].wHSPD_BLK_Qnty_Count = 0x1234;
  ASSERT_TRUE(Build());
  const BYTE* system = Slot(kTableKindSystem, 0);
  EXPECT_EQ(W(system, 28), 0x1234);
  EXPECT_EQ(W(system, 32), 0x5451);
  EXPECT_EQ(W(system, 34), 2);
  // Word k holds unit k + 2 up to unit 499 at k = 497. Unit 500 is bad on one plane, which is
  // enough to leave it out, so the next word is 501.
  EXPECT_EQ(W(system, 34 + 2 * 497), 499);
  EXPECT_EQ(W(system, 34 + 2 * 498), 501);
  // Units 2 to 999 are 998, less the bad one 997, so the end tag is word 997.
  EXPECT_EQ(W(system, 34 + 2 * 997), 0x5154);

  SetGeometry({.channels = 1, .banks = 1, .dies = 1, .planes = 1, .die_units = 8});
  std::vector<DWORD> all_bad;
  // The flag also keeps the record of unit 0 from being a zero word, which would end the list at
  // its first entry.
  for (unsigned bu = 0; bu < 8; ++bu) all_bad.push_back(Rec(0, 0, 0, bu, 0) | kScanAddedPerPlane);
  SetList(all_bad);
  ASSERT_TRUE(Build());
  EXPECT_EQ(W(system, 32), 0x5451);
  // With no good unit the end tag directly follows the start tag.
  EXPECT_EQ(W(system, 34), 0x5154);
}

TEST_F(TablePagesTest, PartialGoodPagesSplitAt440Records) {
  SetGeometry({.channels = 2, .banks = 1, .dies = 1, .planes = 2, .die_units = 1024});
  AP_INIState.EnPartialTbl = 1;
  AP_INIState.RmpPartialTHR = 1;
  _VectorInfo store;
  // One more than a page holds. The units run from 2 to 442, so the last one must open the second
  // page.
  for (unsigned i = 0; i < 441; ++i) {
    SuperBlockBadInfo e;
    e.wBlockUnit = static_cast<WORD>(i + 2);
    e.wBadCount = 1;
    std::fill(&e.aState[0][0][0], &e.aState[0][0][0] + 256, BYTE{kSlotGood});
    e.aState[1][0][1] = kSlotBad;  // channel 1 (die map byte 0x10), plane 1: bit 17
    store.vSuperBlock.push_back(e);
  }
  TablePagePointers pages;
  GenPartialGoodTable(0, store, pages);
  const BYTE* first = pages.PartialPage(0);
  const BYTE* second = pages.PartialPage(1);
  EXPECT_EQ(std::memcmp(first, "KVS770X_PAR_V000", 16), 0);
  EXPECT_EQ(W(first, 16), 440);
  // Each record is 4 bytes, the block unit and then its bad count. 440 of them fill 32 to 1792,
  // where the bitmaps begin.
  EXPECT_EQ(W(first, 32), 2);
  EXPECT_EQ(W(first, 34), 1);
  // Channel 1 contributes 16 and plane 1 adds 1, giving bit 17: byte 2, bit 1, hence 0x02.
  EXPECT_EQ(first[1792 + 2], 0x02);  // bit 17 of the first bitmap word
  EXPECT_TRUE(AllZero(first, 32 + 4 * 440, 1792));
  EXPECT_EQ(W(second, 16), 1);
  EXPECT_EQ(W(second, 32), 442);
  // The bitmaps start at an offset that depends on the number of records: 64 for a single one,
  // against 1792 on the full page.
  EXPECT_EQ(second[64 + 2], 0x02);
  EXPECT_EQ(W(pages.PartialPage(2), 16), 0);
  EXPECT_FALSE(pages.partial_overflow);
}

TEST_F(TablePagesTest, PartialGoodRecordsWithoutAStoredPageFailTheBuild) {
  SetGeometry({.channels = 1, .banks = 1, .dies = 1, .planes = 2, .die_units = 1024});
  AP_INIState.EnPartialTbl = 1;
  AP_INIState.RmpPartialTHR = 1;
  std::vector<DWORD> list;
  for (unsigned bu = 2; bu < 2 + 441; ++bu) list.push_back(Rec(0, 0, 0, bu, 0b01));
  SetList(list);
  std::memset(image.data(), 0xAB, 16);
  TraceCapture trace;
  EXPECT_FALSE(Build());  // the 441st record would need the page of logical channel 1
  EXPECT_TRUE(trace.Contains("[ERROR] CH:1 Partial Good Table Over Page Size!!"));
  // Byte 0 of the reply is the number of failure records, and the first record starts with its
  // code in byte 1.
  EXPECT_EQ(scan[0] & 0xFF, 1u);
  EXPECT_EQ(reinterpret_cast<BYTE*>(scan.data())[1], kFailTableSize);
  EXPECT_EQ(image[0], 0xAB);  // nothing copied

  // Without the last record 440 are left, which fit the page of the one channel present.
  list.pop_back();
  SetList(list);
  EXPECT_TRUE(Build());
  // In partial good mode the page is delivered in the virtual remap slot, with its record count at
  // offset 16.
  EXPECT_EQ(W(Slot(kTableKindVirtual, 0), 16), 440);
}

TEST_F(TablePagesTest, PageThatDoesNotFitFailsInsteadOfBeingCut) {
  // 512-byte pages: a defect page with more than 120 entries does not fit.
  SetGeometry({.channels = 1, .banks = 1, .dies = 1, .planes = 1, .die_units = 1024, .page_sectors = 1});
  std::vector<DWORD> list;
  // 130 entries of 4 bytes are 520 bytes, more than the page even before its signature and tags.
  for (unsigned bu = 4; bu < 4 + 130; ++bu) list.push_back(Rec(0, 0, 0, bu, 0) | kScanAddedPerPlane);
  SetList(list);
  TraceCapture trace;
  EXPECT_FALSE(Build());
  EXPECT_TRUE(trace.Contains("[ERROR] CH:0 Defect Table Over Page Size!!"));
  EXPECT_EQ(scan[0] & 0xFF, 1u);

  // A page length above one 16 KB slot is refused before anything is built.
  SetGeometry({.channels = 1, .page_sectors = 64});
  SetList({});
  EXPECT_FALSE(Build());
}

TEST_F(TablePagesTest, SuperDiePagesMergeTheSecondDieIntoItsBank) {
  SetGeometry({.channels = 1, .banks = 1, .dies = 2, .planes = 1, .die_units = 64});
  AP_INIState.EnSuperDie = 1;
  // The base is chosen to differ from the 64 units of a die, so the two ways of numbering the
  // second die can be told apart below.
  AP_FlashSet.wBlockUnitBase = 100;
  SetList({Rec(0, 0, 0, 5, 0), Rec(0, 0, 1, 6, 0)});
  ASSERT_TRUE(Build());
  const BYTE* defect = Slot(kTableKindDefect, 0);
  // Both dies share one section: unit 5 of the first die stays 5, and unit 6 of the second becomes
  // 100 + 6 = 106. The word after the end tag is 2 for the two entries; it is 0 on the defect-free
  // page.
  const BYTE expected_defect[] = {0xFB, 0xA0, 0, 0, 5, 0, 2, 0, 106, 0, 2, 0, 0xFE, 0xD1, 2, 0};
  EXPECT_EQ(std::memcmp(defect + 16, expected_defect, sizeof(expected_defect)), 0);
  const BYTE* early = Slot(kTableKindEarly, 0);
  EXPECT_EQ(W(early, 16), 0xFB00);
  EXPECT_EQ(W(early, 18), 5);
  EXPECT_EQ(W(early, 20), 0xFB01);
  // The early page keeps a section per die and offsets the second die by the units of a die, not
  // by the base: 6 + 64 = 70.
  EXPECT_EQ(W(early, 22), 6 + 64);
  EXPECT_EQ(W(early, 24), 0xFE02);
  const BYTE* remap = Slot(kTableKindRemap, 0);
  EXPECT_EQ(W(remap, 16), 0xEBA0);
  EXPECT_EQ(W(remap, 24), 0xEAE0);
  EXPECT_EQ(W(remap, 28), 0xEED1);  // no free pairs in this form
  EXPECT_EQ(W(remap, 30), 2);
}

TEST_F(TablePagesTest, ADefectReplyEndsWithinItsWords) {
  // Fills ten words past the limit with nonzero values, so that the reply has no terminator of its
  // own within its words.
  std::fill(scan.begin(), scan.begin() + kScanReplyWords + 10, 0x12345678u);
  EXPECT_EQ(qx::TerminateScanReply(scan.data()), kScanReplyWords);
  EXPECT_EQ(qx::ScanListLength(scan.data()), kScanReplyWords);
  scan[100] = 0;
  // A zero that is already there ends the reply sooner, and the shorter length is returned.
  EXPECT_EQ(qx::TerminateScanReply(scan.data()), 100u);
}

}  // namespace
