#include <gtest/gtest.h>

#include <cstring>

#include "qxlib/tables/table_parse.h"
#include "tests/support/trace_capture.h"
#include "tests/tables/table_support.h"

using namespace tabletest;

namespace {

const BYTE kLaterBadSig[16] = {0xE8, 0xDC, 0x55, 0xAA, 'K', 'V', 'S', '7', '7', 'A', '0', 'V', '0', '0', '0', 0};

class TableParseTest : public TablesTest {
 protected:
  // A page set of `channels` pages of the current page length.
  void NewPages(unsigned count) {
    page_length = AP_FlashSet.bPageSector * 512u;
    pages.assign(count * page_length, 0);
  }
  BYTE* Page(unsigned i) { return pages.data() + i * page_length; }
  // Writes words from byte 16 (or `offset`) of page i.
  void Words(unsigned i, std::initializer_list<WORD> words, std::size_t offset = 16) {
    for (WORD w : words) {
      qx::PutWord(Page(i) + offset, w);
      offset += 2;
    }
  }
  std::vector<BYTE> pages;
  std::size_t page_length = 0;
  std::vector<DWORD> list = std::vector<DWORD>(64, 0);
};

TEST_F(TableParseTest, DefectPagesBecomeEarlyRecordsAndDefectRecords) {
  SetGeometry({.channels = 2, .banks = 2, .dies = 1, .planes = 2, .die_units = 64});
  NewPages(2);
  // Page 0 carries entries but the wrong signature; page 1 is a proper defect page.
  qx::WriteTableSignature(Page(0), kTableKindEarly, false);
  Words(0, {0xA0FB, 0, 5, 0x0000, 0xD1FE});
  qx::WriteTableSignature(Page(1), kTableKindDefect, false);
  Words(1, {0xA0FB, 0x0100, 5, 0x0100, 0xA0FB, 0x0101, 7, 0x0102, 8, 0x0101, 0xD1FE});
  _VectorInfo store;
  EXPECT_EQ(ParseEarlyBadTable(0, pages.data(), list.data(), store, list.size()), 3);
  EXPECT_EQ(list[0], 0x20210005u);  // code 0: plane 1 bad; bit 21 marks the table origin
  EXPECT_EQ(list[1], 0x21200007u);  // code 2: both planes bad
  EXPECT_EQ(list[2], 0x21220008u);  // code 1: plane 0 bad
  ASSERT_EQ(store.aDefect[1][0].size(), 1u);
  ASSERT_EQ(store.aDefect[1][1].size(), 2u);
  EXPECT_EQ(store.aDefect[1][1][1].bGid, 2);
  EXPECT_EQ(store.aDefect[1][1][1].bChCe, 1 << 5 | 1);
  EXPECT_TRUE(store.aDefect[0][0].empty());
}

TEST_F(TableParseTest, CorruptedDefectPagesAreReadOnlyAsFarAsTheyMakeSense) {
  SetGeometry({.channels = 1, .banks = 2, .dies = 1, .planes = 2, .die_units = 64, .page_sectors = 1});
  NewPages(1);
  qx::WriteTableSignature(Page(0), kTableKindDefect, false);
  // A CE position beyond the geometry, a block unit beyond the die, then entries up to the
  // page end without an end tag.
  Words(0, {0xA0FB, 0x0007, 3, 0, 0xA0FB, 0x0001, 0x5000, 0});
  for (std::size_t off = 32; off + 4 <= page_length; off += 4) Words(0, {static_cast<WORD>(off / 4 % 60), 0x0001}, off);
  _VectorInfo store;
  TraceCapture trace;
  EXPECT_EQ(ParseEarlyBadTable(0, pages.data(), list.data(), store, list.size()), 63);
  EXPECT_TRUE(trace.Contains("Defect entry outside the geometry skipped: C:0 B:255 P:0 BU:0003"));
  EXPECT_TRUE(trace.Contains("BU:5000"));
  EXPECT_TRUE(trace.Contains("Record list full at 63 records"));
  EXPECT_EQ(store.aDefect[0][1].size(), 63u);

  std::vector<DWORD> big(kScanListWords, 0);
  _VectorInfo all;
  EXPECT_EQ(ParseEarlyBadTable(0, pages.data(), big.data(), all), (page_length - 32) / 4);
}

TEST_F(TableParseTest, RemapPagesFillTheStoreAndRetiredEntriesBecomeLaterBad) {
  SetGeometry({.channels = 1, .banks = 2, .dies = 1, .planes = 2, .die_units = 64});
  NewPages(1);
  qx::WriteTableSignature(Page(0), kTableKindRemap, false);
  Words(0, {0xEBA0, 0, 0xEDE0, 0, 0xEAE0, 1, 9, 20, 0xFFFF, 40, 0xEAE0, 0, 12, 21,  //
            0xEBA0, 1, 0xEDE0, 0, 0xEAE0, 0, 0xDDDD, 33, 0xEAE0, 9, 4, 5, 0xEED1, 2, 1, 1});
  _VectorInfo store;
  TraceCapture trace;
  ParseExistRemapTable(0, pages.data(), store);
  ASSERT_EQ(store.aRemap[0][0][1].size(), 1u);
  EXPECT_EQ(store.aRemap[0][0][1][0].wGoodBlock, 20);
  EXPECT_EQ(store.aRemap[0][0][1][0].wDefectBlock, 9);
  ASSERT_EQ(store.aRemap[0][0][0].size(), 1u);
  ASSERT_EQ(store.aRemap[0][1][0].size(), 1u);
  EXPECT_TRUE(trace.Contains("BU:0004"));  // plane 9 does not exist
  EXPECT_TRUE(trace.Contains("\nC:0 B:1 D:0 P:0\n"));

  // Unit 12 of plane 0 stays a known defect, unit 9 of plane 1 does not.
  store.aDefect[0][0].push_back(MptDefRecord{12, 0b10, 0, 0, 0});
  std::fill(list.begin(), list.end(), 0u);
  EXPECT_EQ(MergeLaterBadInRemapTable(0, store, list.data(), list.size()), 2);
  EXPECT_EQ(list[0], 0x00410009u);  // unit 9, plane 1 bad, later-bad flag
  EXPECT_EQ(list[1], 0x01420021u);  // the retired entry's good unit 33 on CE 1
  EXPECT_EQ(list[2], 0u);
}

TEST_F(TableParseTest, RetiredRemapsListEveryNormalRemapBeforeTheVirtualOnes) {
  SetGeometry({.channels = 2, .banks = 1, .dies = 1, .planes = 2, .die_units = 64});
  _VectorInfo store;
  store.aVirtRemap[0][0].push_back(RmpRecord{31, 18, 0, 0});     // channel 0: unit 9, plane 0
  store.aRemap[1][0][1].push_back(RmpRecord{20, 9, 1 << 5, 1});  // channel 1: unit 9, plane 1
  TraceCapture trace;
  EXPECT_EQ(MergeLaterBadInRemapTable(0, store, list.data(), list.size()), 2);
  const std::string text = trace.All();
  const auto normal = text.find("2.  RMP LB C:1 B:0 P:1 BU:0x0009");
  const auto virt = text.find("2. VRMP LB C:0 B:0 P:0 BU:0x0009");
  ASSERT_NE(normal, std::string::npos);
  ASSERT_NE(virt, std::string::npos);
  EXPECT_LT(normal, virt);
  EXPECT_EQ(list[0], 0x20410009u);
  EXPECT_EQ(list[1], 0x00420009u);
}

TEST_F(TableParseTest, LaterBadEntriesMoveToTheReplacementBlock) {
  SetGeometry({.channels = 1, .banks = 1, .dies = 1, .planes = 2, .die_units = 64});
  NewPages(1);
  std::memcpy(Page(0), kLaterBadSig, 16);
  Words(0, {3});
  Words(0, {9, 3, 0x0100, 0x0000}, 32);   // unit 9 plane 1: normally remapped to 20
  Words(0, {9, 4, 0x0000, 0x0000}, 40);   // unit 9 plane 0: virtually remapped to unit 15 plane 1
  Words(0, {11, 5, 0x0000, 0x0000}, 48);  // unit 11 plane 0: not remapped
  _VectorInfo store;
  store.aRemap[0][0][1].push_back(RmpRecord{20, 9, 0, 1});
  store.aVirtRemap[0][0].push_back(RmpRecord{31, 18, 0, 0});
  EXPECT_EQ(ParseLaterBadTable(0, pages.data(), list.data(), store, list.size()), 3);
  EXPECT_EQ(list[0], 0x00410014u);
  EXPECT_EQ(list[1], 0x0041000Fu);
  EXPECT_EQ(list[2], 0x0042000Bu);

  // A count far beyond the page is read only up to the page end.
  std::fill(list.begin(), list.end(), 0u);
  Words(0, {0xFFFF});
  TraceCapture trace;
  EXPECT_EQ(ParseLaterBadTable(0, pages.data(), list.data(), store, list.size()), 4);  // the zero entries merge
  EXPECT_TRUE(trace.Contains("counts 65535 entries, the page holds 2044"));
}

TEST_F(TableParseTest, RdtPagesAddTheirOwnBlockAndTheResultBlock) {
  SetGeometry({.channels = 2, .banks = 1, .dies = 1, .planes = 2, .die_units = 64, .page_sectors = 1});
  std::vector<BYTE> page(512, 0);
  page[0] = 'B';
  page[1] = 'B';
  _VectorInfo store;
  WORD count = 99;
  // Count 0: the page's own block 21 (unit 10, plane 1) is bad.
  EXPECT_TRUE(ParseRdtBadBlockPage(0, 1, 0, 21, page.data(), list.data(), count, store, list.size()));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(list[0], 0x2021000Au);
  EXPECT_EQ(list[1], 0u);

  // Entries: unit 10 plane 0 bad merges with the own block; unit 0 on the loader planes is left out.
  AP_Instance[0].ucLoaderBlockNum = 1;
  AP_Instance[0].aLoaderBlockNo[0][0][0] = 1;  // plane 1 of unit 0
  qx::PutWord(page.data() + 2, 2);
  qx::PutWord(page.data() + 4, 10);
  qx::PutWord(page.data() + 6, 0b01);
  qx::PutWord(page.data() + 8, 0);
  qx::PutWord(page.data() + 10, 0b01);
  AP_Instance[0].bRsltBlkFound = 1;
  AP_Instance[0].wRdtRsltBlk = 7;  // unit 3, plane 1
  EXPECT_TRUE(ParseRdtBadBlockPage(0, 0, 0, 21, page.data(), list.data(), count, store, list.size()));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(list[0], 0x0020000Au);
  EXPECT_EQ(list[1], 0x00210003u);  // the result block, channel 0 bank 0
  EXPECT_EQ(list[2], 0u);

  // Not an RDT page; a count past the page end.
  page[0] = 'X';
  EXPECT_FALSE(ParseRdtBadBlockPage(0, 0, 0, 21, page.data(), list.data(), count, store, list.size()));
  EXPECT_EQ(count, 0);
  page[0] = 'B';
  qx::PutWord(page.data() + 2, 0xFFFF);
  AP_Instance[0].bRsltBlkFound = 0;
  std::vector<DWORD> big(1024, 0);
  TraceCapture trace;
  EXPECT_TRUE(ParseRdtBadBlockPage(0, 1, 0, 21, page.data(), big.data(), count, store, big.size()));
  EXPECT_TRUE(trace.Contains("RDT page counts 65535 entries, the page holds 127"));
  EXPECT_EQ(count, 127);  // two entries, 124 unit-0 entries, the own block
}

TEST_F(TableParseTest, VirtualRemapPagesKeepTheirPlaneBlocks) {
  SetGeometry({.channels = 1, .banks = 2, .dies = 1, .planes = 2, .die_units = 64});
  NewPages(1);
  qx::WriteTableSignature(Page(0), kTableKindVirtual, false);
  Words(0, {0xABCD, 1, 19, 30, 0xFFFF, 40, 0xABCD, 9, 5, 6});  // no end tag; CE 9 is outside
  _VectorInfo store;
  ParseExistVirtRemapTable(0, pages.data(), store);
  ASSERT_EQ(store.aVirtRemap[0][1].size(), 1u);
  EXPECT_EQ(store.aVirtRemap[0][1][0].wDefectBlock, 19);
  EXPECT_EQ(store.aVirtRemap[0][1][0].bPlane, 1);
  for (const auto& row : store.aVirtRemap)
    for (unsigned e = 2; e < 8; ++e) EXPECT_TRUE(row[e].empty());
}

}  // namespace
