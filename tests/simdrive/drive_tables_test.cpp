// The system firmware's own parsers of the table pages in its loader block: whole tables read
// back as written, anything else (a page cut short, an entry of another channel, a stray tag,
// noise) is no table at all, and the bad-unit lists follow the defects and remaps.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "simdrive/firmware/drive_tables.h"
#include "tests/support/drive_table_pages.h"

namespace {

using simdrive::BadUnit;
using simdrive::DriveTables;
using table_fixture::Page;

constexpr std::size_t kPage = 4096;

// The parsers get the expected channel and plane count from the caller. The plane code stored in a
// defect entry is not the mask that comes back: code 1 becomes 0x1 and code 2 becomes 0x3.
TEST(DriveTables, WellFormedPagesReadBackAsWritten) {
  const auto defects = simdrive::ParseDefectTable(table_fixture::DefectPage(kPage, 1, {{5, 1}, {9, 2}}), 1, 2);
  ASSERT_TRUE(defects);
  ASSERT_EQ(defects->size(), 2u);
  EXPECT_EQ((*defects)[0].unit, 5);
  EXPECT_EQ((*defects)[0].bad_planes, 0x1) << "code 1: plane 0 bad";
  EXPECT_EQ((*defects)[1].bad_planes, 0x3) << "code 2: both planes bad";
  const auto early = simdrive::ParseEarlyTable(table_fixture::EarlyPage(kPage, {5, 9}));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->at(0), (std::vector<std::uint16_t>{5, 9}));
  // The first list fills plane 0 and the second plane 1, so the results lie under the keys {CE 0,
  // plane 0} and {CE 0, plane 1}.
  const auto remaps = simdrive::ParseRemapTable(table_fixture::RemapPage(kPage, {{5, 40}}, {{9, 41}}), 2);
  ASSERT_TRUE(remaps);
  EXPECT_EQ(remaps->at({0, 0}).at(0).good, 40);
  EXPECT_EQ(remaps->at({0, 1}).at(0).defect, 9);
  // A remap page of a build with remapping off.
  const auto off = simdrive::ParseRemapTable(Page(kPage, 0x5A), 2);
  // A present but empty map is a valid answer here. An absent result would mean a rejected page,
  // and the dereference below needs a value.
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->empty());
}

TEST(DriveTables, APageThatIsNotAWholeTableIsNone) {
  const Page defect = table_fixture::DefectPage(kPage, 0, {{5, 1}});
  const Page early = table_fixture::EarlyPage(kPage, {5});
  const Page remap = table_fixture::RemapPage(kPage, {{5, 40}});
  // Each case overwrites a few bytes of a good page. Entries start at byte 16, behind the
  // signature: in the defect page the CE tag takes bytes 16-19, unit 5 bytes 20-21, its plane code
  // byte 22, its channel byte 23, and the end mark starts at 24.
  const struct {
    const char* what;
    const Page* page;
    std::size_t at;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"defect signature", &defect, 3, {0x00}},
      {"defect entry of another channel", &defect, 23, {1}},
      {"defect plane code unknown", &defect, 22, {7}},
      {"defect without end mark", &defect, 24, {0, 0}},
      {"defect entry before its CE", &defect, 16, {5, 0, 1, 0}},
      {"early without end mark", &early, 20, {0, 0}},
      {"early unit before its CE", &early, 16, {5, 0}},
      {"remap plane tag out of order", &remap, 16 + 4 * 2 + 2, {1, 0}},
      {"remap unit beyond the flash", &remap, 16 + 4 * 3, {0x00, 0x90}},
      {"remap without end mark", &remap, 16 + 4 * 7, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // Patch a copy, because several cases share one base page and each must differ from it in a
    // single place.
    Page page = *c.page;
    std::memcpy(page.data() + c.at, c.bytes.data(), c.bytes.size());
    // The address of the base page selects the parser, so a new case must point at one of the
    // three pages above.
    const bool parsed = c.page == &defect   ? simdrive::ParseDefectTable(page, 0, 2).has_value()
                        : c.page == &early ? simdrive::ParseEarlyTable(page).has_value()
                                           : simdrive::ParseRemapTable(page, 2).has_value();
    EXPECT_FALSE(parsed) << c.what;
  }
  // Noise behind a valid signature never reads past the page or crashes.
  std::mt19937 random(29);
  for (int round = 0; round < 300; ++round) {
    for (const Page* base : {&defect, &early, &remap}) {
      // With 64 to 127 bytes the page can end in the middle of an entry. The results are ignored
      // because noise may happen to form a valid table.
      Page page(64 + random() % 64);
      std::memcpy(page.data(), base->data(), 16);
      for (std::size_t i = 16; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(random());
      (void)simdrive::ParseDefectTable(page, 0, 2);
      (void)simdrive::ParseEarlyTable(page);
      (void)simdrive::ParseRemapTable(page, 4);
    }
  }
}

TEST(DriveTables, BadUnitsByCePositionFollowDefectsAndRemaps) {
  DriveTables tables;
  tables.channels.resize(2);
  tables.channels[0].defects = {{0, 5, 0x1}, {0, 9, 0x3}, {1, 7, 0x2}};
  tables.channels[0].remaps[{0, 0}] = {{5, 40}, {9, 41}};  // unit 9 keeps plane 1 unreplaced
  tables.channels[1].defects = {{0, 5, 0x2}};
  // Unit 5 is listed twice, once for each type, since channel 1 lacks a replacement and channel 0
  // has one. Unit 9 is listed once: a single plane without a replacement makes it unreplaced.
  const std::vector<BadUnit> position0 = simdrive::TableBadUnits(tables, 0, 2);
  ASSERT_EQ(position0.size(), 3u);
  EXPECT_EQ(position0[0].unit, 5);
  EXPECT_EQ(position0[0].type, simdrive::kBadUnitUnreplaced);
  EXPECT_EQ(position0[0].mask, 0x2u) << "channel 1 has no remap for unit 5";
  EXPECT_EQ(position0[1].unit, 5);
  EXPECT_EQ(position0[1].type, simdrive::kBadUnitRemapped);
  EXPECT_EQ(position0[1].mask, 0x1u);
  EXPECT_EQ(position0[2].unit, 9);
  EXPECT_EQ(position0[2].type, simdrive::kBadUnitUnreplaced);
  const std::vector<BadUnit> position1 = simdrive::TableBadUnits(tables, 1, 2);
  ASSERT_EQ(position1.size(), 1u);
  // The mask bit is the channel plus 2 times the CE position: 1 << 2 = 4.
  EXPECT_EQ(position1[0].mask, 1u << (0 + 2 * 1)) << "channel 0 of CE position 1";
}

}  // namespace
