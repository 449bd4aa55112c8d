/*
 * Tests the flash list loader with small INI texts written to a temporary folder, then its token
 * reader, its power-of-two helper and the demo list. A load follows the [Vendor] names to one
 * section per vendor and appends the entries to the global FlashList, with VendorBounds marking
 * where each vendor starts. Most cases vary one good line, so that a refusal has one cause. As the
 * tables are global, the tests that load a list reset them before and after.
 */
#include "qxlib/config/flash_list.h"

#include <gtest/gtest.h>

#include <string>

#include "config_test_folder.h"
#include "tests/support/trace_capture.h"

namespace {

// The 25 tokens of an entry. Tokens 11 to 16 are the flash ID bytes, token 21 the planes and token
// 25 the timing class; the tests below cut and splice this text by searching for parts of it, so a
// changed value can break them.
const char* kGoodLine =
    "B47R4T1 QLN47R4T1e 0 2 1 2960 2112 16 1 2 0x9B 0xC3 0x48 0x25 0x10 0x00 0 0 6 1 4 0x80000011 12 2208 110";

class FlashListTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetFlashList(); }
  void TearDown() override { ResetFlashList(); }

  // Each call overwrites the same file but does not reset the tables, so a test can load twice and
  // see what the second load leaves of the first.
  bool Load(const std::string& text) {
    path_ = folder_.Write("Flash.ini", text);
    return LoadFlashList(path_, vendors_, entries_);
  }

  ConfigTestFolder folder_{"qx_flash_"};
  std::string path_;
  // Start at -1 so that a count of 0 after a load shows that the loader wrote it.
  int vendors_ = -1;
  int entries_ = -1;
};

TEST_F(FlashListTest, ReadsEveryTokenAtItsWidthAndTheVendorBounds) {
  ASSERT_TRUE(Load("[Version]\nFlashIniVer=T-3\n[Vendor]\nName00=Alpha\nName01=Beta\nName02=No\nName03=Gamma\n"
                   "[Alpha]\nName000=" + std::string(kGoodLine) +
                   "\nName001=X2 Y2 1 0 1 2048 256 8 1 1 1 2 3 4 5 6 0 0 2 7 2 0 3 1024 100\n"
                   "[Beta]\nName000=Z3 W3 2 1 0x1FF 300 64 4 2 1 0 0 0 0 0 0 0 0 0 0 1 0 0 0 0\n"));
  EXPECT_EQ(vendors_, 2);  // the list ends at the first "No"
  EXPECT_EQ(entries_, 3);
  EXPECT_EQ(sFlashIniVer, "T-3");
  EXPECT_EQ(FlashVendorName[1], "Beta");
  // Bounds are running totals: Alpha holds entries 0 and 1, Beta entry 2, and the bound after the
  // last vendor equals the entry count.
  EXPECT_EQ(VendorBounds[0], 0);
  EXPECT_EQ(VendorBounds[1], 2);
  EXPECT_EQ(VendorBounds[2], 3);

  const FlashListEntry& e = FlashList[0];
  EXPECT_TRUE(e.HeadText.empty());
  EXPECT_EQ(e.FlashUniName, "B47R4T1");
  EXPECT_EQ(e.sFlashFullName, "QLN47R4T1e");
  EXPECT_EQ(e.ucFlashType, 2);
  EXPECT_EQ(e.wBlocks, 2960);
  EXPECT_EQ(e.wPages, 2112);
  EXPECT_EQ(e.abFlashId[0], 0x9B);
  EXPECT_EQ(e.abFlashId[4], 0x10);
  EXPECT_EQ(e.ucTableType, 6);
  EXPECT_EQ(e.ucInterfaceType, 1);
  EXPECT_EQ(e.ucPlanes, 4);
  EXPECT_EQ(e.dwFlashAttr, 0x80000011u);
  EXPECT_EQ(e.ucNandMemCode, 12);
  EXPECT_EQ(e.wSpareByte, 2208);
  EXPECT_EQ(e.wTimingClass, 110);
  // 0x1FF is 511, which a byte field would cut to 255.
  EXPECT_EQ(FlashList[2].ucCE, 0x1FF);  // a word field
  EXPECT_EQ(FlashList[2].ucFlashType, 1);
}

TEST_F(FlashListTest, LineTable) {
  const std::string good = kGoodLine;
  struct Case {
    const char* name;
    std::string line;
    bool loads;
  };
  // Each refused line breaks one rule. The spliced ones keep 25 tokens, so the token count cannot
  // be the reason. The last two pad the blanks after the first name: 7 + (255 - size) + (size - 7)
  // gives exactly 255 characters, and one more is refused.
  const Case cases[] = {
      {"25 tokens", good, true},
      {"25 tokens and trailing blanks", good + "   ", true},
      {"24 tokens", good.substr(0, good.rfind(' ')), false},
      {"underscore in the full name", "B47R QLN_47 " + good.substr(good.find(" 0 2 ") + 1), false},
      {"letters-only number", "B47R QLN47 zz " + good.substr(good.find(" 2 1 2960") + 1), false},
      {"number too wide for 32 bits", "B47R QLN47 0 2 1 99999999999 " + good.substr(good.find(" 2112") + 1), false},
      {"hex of nine digits", "B47R QLN47 0 2 1 0x123456789 " + good.substr(good.find(" 2112") + 1), false},
      {"name of 32 characters", std::string(32, 'N') + good.substr(good.find(' ')), false},
      {"line of 255 characters", "B47R4T1" + std::string(255 - good.size(), ' ') + good.substr(7), true},
      {"line of 256 characters", "B47R4T1" + std::string(256 - good.size(), ' ') + good.substr(7), false},
  };
  for (const Case& c : cases) {
    // Without this reset, an entry loaded by an earlier case would still be in the table.
    ResetFlashList();
    EXPECT_EQ(Load("[Vendor]\nName00=V\n[V]\nName000=" + c.line + "\n"), c.loads) << c.name;
    EXPECT_EQ(entries_, c.loads ? 1 : 0) << c.name;
  }
}

TEST_F(FlashListTest, FailuresKeepWhatWasReadAndNeverOverrun) {
  // No vendor: the table stays as it was.
  ASSERT_TRUE(Load("[Vendor]\nName00=V\n[V]\nName000=" + std::string(kGoodLine) + "\n"));
  EXPECT_FALSE(Load("[Vendor]\nName00=No\n"));
  EXPECT_EQ(FlashList[0].FlashUniName, "B47R4T1");

  // A bad line in the second vendor: the first vendor's entries stay, later bounds stay 0.
  EXPECT_FALSE(Load("[Vendor]\nName00=A\nName01=B\nName02=C\n[A]\nName000=" + std::string(kGoodLine) +
                    "\n[B]\nName000=short 1 2\n[C]\nName000=" + kGoodLine + "\n"));
  // The entry count is written even though the load fails: 1, for vendor A. Bound 1 is where B
  // starts; bound 2 was not reached, as B's line is too short.
  EXPECT_EQ(entries_, 1);
  EXPECT_EQ(VendorBounds[1], 1);
  EXPECT_EQ(VendorBounds[2], 0);

  // More than 50 vendors, or a vendor name of 20 characters, fails before the table changes.
  std::string many = "[Vendor]\n";
  // Counts to 50 inclusive, which makes 51 vendors, Name00 to Name50, one too many.
  for (int i = 0; i <= 50; ++i) many += "Name" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "=V\n";
  EXPECT_FALSE(Load(many));
  EXPECT_FALSE(Load("[Vendor]\nName00=" + std::string(20, 'v') + "\n"));

  // Fifty vendors fill the bounds table exactly.
  std::string fifty = "[Vendor]\n";
  // Gives each vendor its own name, V0 to V49, so that the single section below belongs to the
  // last one.
  for (int i = 0; i < 50; ++i)
    fifty += "Name" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "=V" + std::to_string(i) + "\n";
  fifty += "[V49]\nName000=" + std::string(kGoodLine) + "\n";
  EXPECT_TRUE(Load(fifty));
  EXPECT_EQ(vendors_, 50);
  // The 49 vendors before V49 have no section and add nothing, so the last vendor still starts at
  // entry 0.
  EXPECT_EQ(VendorBounds[49], 0);

  // Entry 501 fails the load; the first 500 stay.
  std::string full = "[Vendor]\nName00=V\n[V]\n";
  // Writes 501 lines, Name000 to Name500; the format pads each number with zeros to three digits,
  // as the keys need.
  for (int i = 0; i <= 500; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "Name%3.3d=", i);
    full += key + std::string(kGoodLine) + "\n";
  }
  EXPECT_FALSE(Load(full));
  EXPECT_EQ(entries_, 500);
}

TEST_F(FlashListTest, MissingVendorSectionContributesNothing) {
  ASSERT_TRUE(Load("[Vendor]\nName00=A\nName01=Gone\n[A]\nName000=" + std::string(kGoodLine) + "\n"));
  EXPECT_EQ(vendors_, 2);
  EXPECT_EQ(entries_, 1);
  // Gone starts where A ended, at 1; with no section of its own it leaves the entry count at 1.
  EXPECT_EQ(VendorBounds[1], 1);
}

TEST_F(FlashListTest, UnusableEntriesAreTracedButLoaded) {
  TraceCapture trace;
  ASSERT_TRUE(Load("[Vendor]\nName00=V\n[V]\n"
                   "Name000=NOPLANE F 0 2 1 2960 2112 16 1 2 0 0 0 0 0 0 0 0 6 1 0 0 12 2208 110\n"
                   "Name001=" + std::string(kGoodLine) + "\n"));
  EXPECT_EQ(entries_, 2);
  EXPECT_TRUE(trace.Contains("NOPLANE cannot be used: no planes"));
}

TEST_F(FlashListTest, FindSearchesOnlyNamedEntries) {
  ASSERT_TRUE(Load("[Vendor]\nName00=V\n[V]\nName000=" + std::string(kGoodLine) +
                   "\nName001=X2 Y2 1 0 1 2048 256 8 1 1 1 2 3 4 5 6 0 0 2 7 2 0 3 1024 100\n"));
  // X2 is put second on purpose: a miss returns 0, which is also the index of the first entry, so
  // a hit there would prove nothing. A caller that must tell them apart has to compare the name at
  // the returned index.
  EXPECT_EQ(FindFlashByUniName(FlashList, kMaxFlashEntries, "X2"), 1);
  EXPECT_EQ(FindFlashByUniName(FlashList, kMaxFlashEntries, "x2"), 0);  // exact case
  TraceCapture trace;
  EXPECT_EQ(FindFlashByUniName(FlashList, kMaxFlashEntries, ""), 0);  // never a zeroed slot
  EXPECT_EQ(FindFlashByUniName(FlashList, kMaxFlashEntries, "NONE"), 0);
  EXPECT_TRUE(trace.Contains("NONE"));
}

TEST(FlashListTokens, ReadNextTokenCountsBlanksAndStopsAtOtherCharacters) {
  // Eight bytes hold seven characters and the terminator, so the eight letters of abcdefgh are
  // refused.
  char token[8];
  int consumed = 0;
  EXPECT_TRUE(ReadNextToken("  ab12 x", token, sizeof token, consumed));
  EXPECT_STREQ(token, "ab12");
  // Two leading blanks and four characters; the blank that ends the token is not counted.
  EXPECT_EQ(consumed, 6);
  EXPECT_FALSE(ReadNextToken("  _ab", token, sizeof token, consumed));
  EXPECT_FALSE(ReadNextToken("abcdefgh", token, sizeof token, consumed));  // does not fit 7
  EXPECT_FALSE(ReadNextToken("   ", token, sizeof token, consumed));
}

TEST(FlashListTokens, FloorPowerOfTwoTable) {
  // Values below 1 give 1, and 5 gives 4. From 32768 on the input comes back unchanged, so 40000
  // stays 40000 although it is no power of two.
  const int cases[][2] = {{-5, 1},   {0, 1},       {1, 1},       {2, 2},         {5, 4},         {16, 16},
                          {1023, 512}, {1024, 1024}, {32767, 16384}, {32768, 32768}, {40000, 40000}};
  for (const auto& c : cases) EXPECT_EQ(FloorPowerOfTwo(c[0]), c[1]) << c[0];
}

// Runs without the fixture, so it resets the global list itself at both ends. An empty text from
// FlashEntryProblem means that the entry can be used.
TEST(FlashListDemo, DemoListLoadsAndEveryEntryIsUsable) {
  ResetFlashList();
  int vendors = 0;
  int entries = 0;
  ASSERT_TRUE(LoadFlashList(ConfigTestFolder::DemoFolder() + "Flash.ini", vendors, entries));
  EXPECT_EQ(vendors, 2);
  EXPECT_EQ(entries, 6);
  for (int i = 0; i < entries; ++i) EXPECT_EQ(FlashEntryProblem(FlashList[i]), "") << i;
  ResetFlashList();
}

}  // namespace
