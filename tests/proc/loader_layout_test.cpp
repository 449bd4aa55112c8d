// Loader-block layout: slot arithmetic, the info page and its code map, the slot page.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qxlib/config/image_io.h"
#include "qxlib/proc/loader_layout.h"
#include "tests/proc/loader_fixture.h"

namespace {

using loader_test::kLoaderPort;
using qx::GetLe16;
using qx::GetLe32;

// One 16-byte placement record as it lies in the page. EntryAt fills it field by field from
// little-endian bytes instead of copying memory over it, so struct padding and host byte order
// play no part.
struct Entry {
  WORD first, last;
  DWORD length, offset;
  WORD enable, checksum;
};
Entry EntryAt(const BYTE* at) {
  return {GetLe16(at), GetLe16(at + 2), GetLe32(at + 4), GetLe32(at + 8), GetLe16(at + 12), GetLe16(at + 14)};
}

// The image has two parts in each slot row, 100000 and 16384 bytes. At 16384 bytes a page they
// take 7 pages and 1 page, and two parameter pages bring a slot to 10; most page numbers expected
// below follow from that.
class LoaderLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    loader_test::SetStationRecords();
    AP_FlashSet.wPages = 1536;
    AP_FlashSet.ucFlashType = 1;
    AP_FlashSet.wBlocks = 1024;
    for (int s = 0; s < kBinRows; ++s) {
      AP_Bins.ucPartCnt[s] = 2;
      AP_Bins.dwLength[s][0] = 100000;
      AP_Bins.dwLength[s][1] = 16384;
      AP_Bins.dwOffset[s][0] = 0x100000;
      AP_Bins.dwOffset[s][1] = 0x200000;
      AP_Bins.dwBinOffset[s][0] = 0x1000;
      AP_Bins.dwBinOffset[s][1] = 0x20000;
      // Index 3 is set although the image has just parts 0 and 1: the layout appends two parts,
      // and the one at index 3 keeps this value. Index 2 is not set here because the layout gives
      // it part 0's value, 0x1000.
      AP_Bins.dwBinOffset[s][3] = 0x30000;
    }
    for (int i = 0; i < 32; ++i) AP_Bins.bSlotInfo[i] = static_cast<BYTE>(i + 1);
  }
  void TearDown() override {
    ResetParameterRecords();
    ResetSettingsRecords();
  }
  // Filled with 0xEE, so a byte that BuildInfoPage leaves unwritten cannot pass for the zero
  // expected in unused fields.
  std::vector<BYTE> page_ = std::vector<BYTE>(4096, 0xEE);
};

TEST(LoaderLayoutArithmetic, GroupEndAndUsablePages) {
  // An index is raised to the last one of its group of 16: 140 gives 143, 144 gives 159, and 143
  // is already an end and stays.
  EXPECT_EQ(qx::GroupEndIndex(143), 143);
  EXPECT_EQ(qx::GroupEndIndex(144), 159);
  EXPECT_EQ(qx::GroupEndIndex(140), 143);
  // The flash type picks the divisor of the page count, and 93 pages are then taken off: type 1
  // gives 1536 / 2 - 93 = 675, while type 5 divides by nothing.
  EXPECT_EQ(qx::UsableCodePages(1536, 1), 675);
  EXPECT_EQ(qx::UsableCodePages(1536, 2), 1536 / 3 - 93);
  EXPECT_EQ(qx::UsableCodePages(1536, 3), 1536 / 4 - 93);
  EXPECT_EQ(qx::UsableCodePages(1536, 5), 1536 - 93);
}

TEST_F(LoaderLayout, TwoPartImageGivesCodeMapSlotsAndEndPage) {
  ASSERT_TRUE(qx::BuildInfoPage(kLoaderPort, page_.data(), page_.size(), true));
  const BYTE* map = page_.data() + kInfoCodeMapAt;
  const Entry e0 = EntryAt(map), e1 = EntryAt(map + 16), e2 = EntryAt(map + 32), e3 = EntryAt(map + 48);
  // 100000 bytes are a little over 6 pages, so part 0 takes 7, from 92 to 98 with the last page
  // included. Part 1 fills one page exactly and gets no spare page.
  EXPECT_EQ(e0.first, 92);
  EXPECT_EQ(e0.last, 98);
  EXPECT_EQ(e0.length, 100000u);
  EXPECT_EQ(e0.offset, 0x100000u);
  EXPECT_EQ(e0.enable, 0xA1);
  EXPECT_EQ(e0.checksum, 0xFFFF);
  EXPECT_EQ(e1.first, 99);
  EXPECT_EQ(e1.last, 99);
  EXPECT_EQ(e1.enable, 0xA3);
  // The system parameter page and the page of part 3.
  EXPECT_EQ(e2.first, 100);
  EXPECT_EQ(e2.last, 100);
  EXPECT_EQ(e2.length, 0x4000u);
  EXPECT_EQ(e2.offset, 0u);
  EXPECT_EQ(e2.enable, 1);
  EXPECT_EQ(e3.first, 101);
  EXPECT_EQ(e3.offset, 0x2000000u);
  EXPECT_EQ(EntryAt(map + 64).first, 0);  // nothing further
  EXPECT_EQ(page_[kInfoCodeNumAt], 4);

  // Usable 675 pages, 67 slots of 10 pages, five slots used.
  EXPECT_EQ(page_[0x92], 5);
  EXPECT_EQ(GetLe16(page_.data() + 0x90), 143);
  const BinsRecord& placed = AP_Bins_Instance[kLoaderPort];
  EXPECT_EQ(placed.ucCodeCnt, 5);
  EXPECT_EQ(AP_Bins.ucCodeCnt, 0) << "the station's image record is left alone";
  for (int s = 0; s < 5; ++s) {
    EXPECT_EQ(placed.wStartPageNo[s][0], 92 + 10 * s) << "slot " << s;
    EXPECT_EQ(placed.wPageLength[s][0], 7);
    EXPECT_EQ(placed.ucPartCnt[s], 4);
    EXPECT_EQ(placed.wStartPageNo[s][2], 100 + 10 * s);
    EXPECT_EQ(placed.dwBinOffset[s][2], 0x1000u);
    EXPECT_EQ(placed.dwBinOffset[s][3], 0x30000u);
    EXPECT_EQ(std::memcmp(page_.data() + 0x140 + 32 * s, AP_Bins.bSlotInfo, 32), 0);
  }
}

TEST_F(LoaderLayout, EndPageIsTheIndexAfterTheLastSlotRaisedToAGroupEnd) {
  // In the second case each part fits in one page, so a slot is 1 + 1 + 2 = 4 pages and the index
  // after five slots is 92 + 20 = 112. That index starts a group and is still raised by 15.
  const struct {
    DWORD part0, part1;
    WORD end_page;
  } cases[] = {
      {100000, 16384, 143},  // five slots of 10 pages: the index after them is 142
      {16384, 100, 127},     // five slots of 4 pages: the index after them is 112
  };
  for (const auto& c : cases) {
    for (int s = 0; s < kBinRows; ++s) {
      AP_Bins.dwLength[s][0] = c.part0;
      AP_Bins.dwLength[s][1] = c.part1;
    }
    ASSERT_TRUE(qx::BuildInfoPage(kLoaderPort, page_.data(), page_.size(), true));
    EXPECT_EQ(page_[0x92], 5);
    EXPECT_EQ(GetLe16(page_.data() + 0x90), c.end_page) << c.part0;
  }
}

TEST_F(LoaderLayout, InfoPageFields) {
  AP_FlashSet.ucDiePerCE = 2;
  AP_FlashSet.ucLdpcMode = 2;
  AP_FlashSet.wSpareByte = 1872;
  AP_FlashSet.wPageNoTable[383] = 0x0BCD;
  ASSERT_TRUE(qx::BuildInfoPage(kLoaderPort, page_.data(), page_.size(), true));
  const BYTE* p = page_.data();
  EXPECT_EQ(std::memcmp(p, "LDBK BLOCKS V00\0", 16), 0);
  EXPECT_EQ(p[0x10], 9);   // log2(1024 / 2)
  EXPECT_EQ(p[0x11], 11);  // log2(1536) raised
  EXPECT_EQ(p[0x12], 5);
  EXPECT_EQ(GetLe16(p + 0x18), 500);
  EXPECT_EQ(GetLe16(p + 0x1E), 500);
  EXPECT_EQ(GetLe16(p + 0x20), 512);
  EXPECT_EQ(p[0x22], 8);
  EXPECT_EQ(p[0x28], 1);
  EXPECT_EQ(p[0x2A], 1);
  EXPECT_EQ(GetLe16(p + 0x36), 4095);
  EXPECT_EQ(GetLe16(p + 0x3E), 511);
  EXPECT_EQ(p[0x41], 4);
  EXPECT_EQ(p[0x42], 1);
  EXPECT_EQ(p[0x43], 2);
  EXPECT_EQ(p[0x49], 1);
  EXPECT_EQ(p[0x4A], 3);
  EXPECT_EQ(GetLe16(p + 0x50), 2);
  EXPECT_EQ(GetLe16(p + 0x52), 4);
  EXPECT_EQ(p[0x54], 2);
  EXPECT_EQ(GetLe16(p + 0x56), (16 * 1024 + 1872) / 4);
  EXPECT_EQ(GetLe32(p + 0x60), 16u);
  EXPECT_EQ(GetLe32(p + 0x64), 5276u);
  EXPECT_EQ(GetLe32(p + 0x68), 0x2010u);
  EXPECT_EQ(GetLe32(p + 0x6C), 2928u);
  EXPECT_EQ(std::memcmp(p + 0x70, AP_Bins.bSlotInfo, 32), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 0x1E0), "TEST FLASH 256GB");
  EXPECT_EQ(std::memcmp(p + 0x200, "LDBK CONFIG V00\0", 16), 0);
  EXPECT_EQ(GetLe32(p + 0x210), 0x220u);
  EXPECT_EQ(GetLe32(p + 0x214), 0x320u);
  EXPECT_EQ(GetLe32(p + 0x218), 0x620u);
  EXPECT_EQ(GetLe32(p + 0x21C), 0xA30u);
  EXPECT_EQ(GetLe16(p + 0x320 + 2 * 7), 7);
  // Entry 383 is the last of the page-number table: 384 two-byte entries from 0x320 end at 0x620,
  // where the next section starts.
  EXPECT_EQ(GetLe16(p + 0x320 + 2 * 383), 0x0BCD);
  EXPECT_EQ(GetLe32(p + 0x628), 0x01010101u);
  EXPECT_EQ(GetLe16(p + 0x62C), 50);
  EXPECT_EQ(p[0x62F], 15);
  // Everything not listed stays zero.
  EXPECT_EQ(p[0x13], 0);
  EXPECT_EQ(p[0x94], 0);
  EXPECT_EQ(p[0x630], 0);
  EXPECT_EQ(p[4095], 0);

  // Vendors 2, 3 and 5 count the single-level pages; other vendors give 0.
  const struct {
    BYTE vendor;
    BYTE expected;
  } vendors[] = {{0, 11}, {4, 11}, {6, 11}, {2, 9}, {3, 9}, {5, 9}, {7, 0}};
  for (const auto& c : vendors) {
    AP_FlashSet.ucFlashVendor = c.vendor;
    ASSERT_TRUE(qx::BuildInfoPage(kLoaderPort, page_.data(), page_.size(), true));
    EXPECT_EQ(page_[0x11], c.expected) << "vendor " << int(c.vendor);
  }
}

TEST_F(LoaderLayout, SortingLayoutHasOneThreePageParameterPart) {
  // With the last argument false there is one slot, and its parameter part is 0xC000 = 3 x 16384
  // bytes long, at 100 to 102. The page itself reports end page 0 and slot count 0, although the
  // placed record counts one slot.
  ASSERT_TRUE(qx::BuildInfoPage(kLoaderPort, page_.data(), page_.size(), false));
  EXPECT_EQ(page_[kInfoCodeNumAt], 3);
  const Entry e2 = EntryAt(page_.data() + kInfoCodeMapAt + 32);
  EXPECT_EQ(e2.first, 100);
  EXPECT_EQ(e2.last, 102);
  EXPECT_EQ(e2.length, 0xC000u);
  EXPECT_EQ(e2.enable, 1);
  EXPECT_EQ(GetLe16(page_.data() + 0x90), 0);
  EXPECT_EQ(page_[0x92], 0);
  EXPECT_EQ(AP_Bins_Instance[kLoaderPort].ucCodeCnt, 1);
  EXPECT_EQ(AP_Bins_Instance[kLoaderPort].dwBinOffset[0][2], 0x1000u);
}

TEST_F(LoaderLayout, LayoutsThatCannotBeWrittenAreRefused) {
  struct Case {
    const char* what;
    void (*change)();
  } const cases[] = {
      {"fewer than three slots fit", [] { AP_FlashSet.wPages = 2 * (93 + 29); }},
      {"slot count would wrap", [] { AP_FlashSet.wPages = 100; }},
      {"more parts than the code map holds",
       [] {
         AP_Bins.ucPartCnt[0] = 15;
         for (int j = 0; j < 15; ++j) AP_Bins.dwLength[0][j] = 100;
       }},
      {"code beyond the page-number table",
       [] {
         // A slot is 60 + 1 + 2 = 63 pages here, so five of them would run from 92 to 406, past
         // table index 383.
         AP_FlashSet.wPages = 4096;
         for (int s = 0; s < kBinRows; ++s) AP_Bins.dwLength[s][0] = 60 * 16384;
       }},
      {"no page size", [] { AP_FlashSet.bPageSector = 0; }},
  };
  for (const Case& c : cases) {
    // The cases change shared records, so these are set up anew before each one. The placed record
    // is cleared too: a refused layout must not store its placement, and the part count has to be
    // still 0 afterwards.
    SetUp();
    AP_Bins_Instance[kLoaderPort] = BinsRecord{};
    c.change();
    EXPECT_FALSE(qx::BuildInfoPage(kLoaderPort, page_.data(), page_.size(), true)) << c.what;
    EXPECT_EQ(AP_Bins_Instance[kLoaderPort].ucPartCnt[0], 0) << c.what;
  }
  SetUp();
  EXPECT_FALSE(qx::BuildInfoPage(kLoaderPort, page_.data(), 4095, true)) << "buffer too small";
  // Three slots is the least that works.
  AP_FlashSet.wPages = 2 * (93 + 30);
  EXPECT_TRUE(qx::BuildInfoPage(kLoaderPort, page_.data(), page_.size(), true));
  EXPECT_EQ(page_[0x92], 1);
}

TEST_F(LoaderLayout, SlotPageHoldsEveryPlacedPart) {
  for (int s = 0; s < kBinRows; ++s) {
    AP_Bins.wEnable[s][0] = 0xA1;
    AP_Bins.wCheckSum[s][1] = 0x1234;
  }
  ASSERT_TRUE(qx::BuildInfoPage(kLoaderPort, page_.data(), page_.size(), true));
  std::vector<BYTE> slot(kSlotPageBytes);
  qx::BuildSlotPage(kLoaderPort, slot.data());
  EXPECT_EQ(std::memcmp(slot.data(), "LDBK FWSLOT MARK", 16), 0);
  // The eight offsets fill bytes 16 to 47, so slot 0 begins right behind them at 0x30. Slots lie
  // 256 bytes apart: entry n of slot s is at 0x30 + 256 s + 16 n.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(GetLe32(slot.data() + 16 + 4 * i), 0x30u + 0x200u * i);
  const Entry slot1_part0 = EntryAt(slot.data() + 0x30 + 256);
  EXPECT_EQ(slot1_part0.first, 102);
  EXPECT_EQ(slot1_part0.last, 108);
  EXPECT_EQ(slot1_part0.length, 100000u);
  EXPECT_EQ(slot1_part0.enable, 0xA1);
  const Entry slot4_part1 = EntryAt(slot.data() + 0x30 + 4 * 256 + 16);
  EXPECT_EQ(slot4_part1.first, 139);
  EXPECT_EQ(slot4_part1.checksum, 0x1234);
  const Entry slot4_param = EntryAt(slot.data() + 0x30 + 4 * 256 + 48);
  EXPECT_EQ(slot4_param.first, 141);
  EXPECT_EQ(slot4_param.offset, 0x2000000u);
  // Unused entries and the sixth slot stay 0xFF.
  EXPECT_EQ(GetLe32(slot.data() + 0x30 + 64), 0xFFFFFFFFu);
  EXPECT_EQ(GetLe32(slot.data() + 0x30 + 5 * 256), 0xFFFFFFFFu);
}

}  // namespace
