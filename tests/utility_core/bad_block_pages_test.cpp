// The bad-block walk on bytes: bad-unit entries into counts, map and detail lines; defect-table
// pages into the physical section; the summary table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxlib/config/image_io.h"
#include "qxlib/proc/sys_reads.h"
#include "qxlib/tables/table_pages.h"
#include "utility/core/bad_block_pages.h"

namespace {

using ellisk::BadBlockCounts;

// Builds a record with one die per CE. The BYTE casts limit each argument to 0 through 255.
FlashSetRecord Geometry(int channels, int banks, int planes) {
  FlashSetRecord flash;
  flash.ucChannel = static_cast<BYTE>(channels);
  flash.ucBankNum = static_cast<BYTE>(banks);
  flash.ucDiePerCE = 1;
  flash.ucPlanes = static_cast<BYTE>(planes);
  flash.bPageSector = 2;  // 1 KiB pages keep the fixtures small
  return flash;
}

// Bundles a tally with the buffers it works on. The tally is constructed from flash, map and text,
// so these must stay declared before it: members are initialised in declaration order, whatever
// the initialiser list says.
struct Walk {
  explicit Walk(const FlashSetRecord& f) : flash(f), map(ellisk::kBadBlockMapEntries), tally(flash, ellisk::BadBlockPositions(flash), map.data(), text) {}
  FlashSetRecord flash;
  std::vector<WORD> map;
  std::string text;
  ellisk::BadUnitTally tally;
  BadBlockCounts counts = {};
};

// Entry takes the CE, the unit, the error type and a mask of positions. A mask bit stands for
// channel + channels * CE, so with two channels 0x8 is bit 3 = 1 + 2 * 1, channel 1 of CE 1.
TEST(BadUnits, KindsCountsMapAndLines) {
  Walk w(Geometry(2, 2, 2));
  w.tally.Entry(0, 0x10, 3, 0);          // mask 0: ignored
  w.tally.Entry(0, 0x11, 1, 0x1);        // early kinds: System Early only
  w.tally.Entry(0, 0x12, 2, 0x2);
  w.tally.Entry(1, 0x13, 4, 0x4);
  w.tally.Entry(1, 0x20, 7, 0x8);        // erase fail on channel 1 of CE 1
  w.tally.Entry(0, 0x20, 7, 0x1);        // the same unit again: still one unit of its kind
  // Counts are read only after Finish, which receives the table to fill.
  w.tally.Finish(w.counts);
  EXPECT_EQ(w.text.find("0x0010"), std::string::npos);
  EXPECT_NE(w.text.find("CH=0  CE=0  BlockU=0x0011  ErrType=1\r\n"), std::string::npos);
  EXPECT_NE(w.text.find("CH=1  CE=1  BlockU=0x0020  ErrType=7\r\n"), std::string::npos);
  for (int c = 0; c < 2; ++c) {
    for (int e = 0; e < 2; ++e) {
      EXPECT_EQ(w.counts[c][e][0], 3) << "three units of the early kinds, in every cell";
      // Unit 0x20 was reported twice but counts once, and like the early units it appears in every
      // cell.
      EXPECT_EQ(w.counts[c][e][1], 1);
    }
  }
  // Error type 7 is counted at index 6, and only in the cells whose mask bit was set: channel 1 of
  // CE 1 and channel 0 of CE 0.
  EXPECT_EQ(w.counts[1][1][6], 1);
  EXPECT_EQ(w.counts[0][0][6], 1);
  EXPECT_EQ(w.counts[0][1][6], 0);
  EXPECT_EQ(w.map[ellisk::BadBlockMapIndex(1, 1, 0x20)], 1);
  EXPECT_EQ(w.map[ellisk::BadBlockMapIndex(0, 0, 0x20)], 1);
  for (WORD unit : {0x11, 0x12, 0x13}) {
    // Units of the early kinds leave the map at 0. The comparison yields the CE: 1 for unit 0x13,
    // 0 for the other two.
    for (int c = 0; c < 2; ++c) EXPECT_EQ(w.map[ellisk::BadBlockMapIndex(c, unit == 0x13, unit)], 0);
  }
}

TEST(BadUnits, OneEccOverUnitShowsInEveryRowOfTheSummary) {
  Walk w(Geometry(4, 2, 2));
  // With four channels the bit number is 2 + 4 * 1 = 6.
  w.tally.Entry(1, 0x30, 3, 1u << (2 + 4 * 1));  // channel 2 of CE position 1
  w.tally.Finish(w.counts);
  int totals[ellisk::kBadBlockKinds] = {};
  for (int c = 0; c < 4; ++c) {
    for (int e = 0; e < 2; ++e) {
      for (int k = 0; k < ellisk::kBadBlockKinds; ++k) totals[k] += w.counts[c][e][k];
    }
  }
  const std::string summary = ellisk::BadBlockSummaryText(w.flash, true, w.counts, totals);
  // The unit shows 1 in its own kind's column only in this row, but 1 in the system columns of
  // every row. Over 4 * 2 = 8 rows the sum line therefore reads 1 for the kind and 8 for the
  // system columns.
  EXPECT_NE(summary.find("02/01       0     1        0     1       1        0         0       0\n"), std::string::npos);
  EXPECT_NE(summary.find("00/00       0     0        0     1       1        0         0       0\n"), std::string::npos);
  EXPECT_NE(summary.find("SUM         0     1        0     8       8        0         0       0\n"), std::string::npos);
  EXPECT_NE(summary.find("[System](BlockU)"), std::string::npos);
  EXPECT_NE(summary.find("(One BlockU equal to two NAND flash blocks)\n"), std::string::npos);
  std::size_t rows = 0;
  // Counts lines that start with '0', as the channel/CE rows do; the sum line starts with 'S' and
  // is left out. Moving on by one after a hit keeps the same match from being found again.
  for (std::size_t at = 0; (at = summary.find("\n0", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, 8u);
  // Not walked: the heading alone.
  EXPECT_EQ(ellisk::BadBlockSummaryText(w.flash, false, w.counts, totals).find("SUM"), std::string::npos);
}

TEST(BadUnits, ListRepliesAreReadOnlyAsFarAsTheyHold) {
  std::vector<BYTE> list(kBadUnitListBytes);
  // The header claims 65535 entries, far more than the buffer holds, so the walk has to stop at
  // the buffer's size.
  qx::PutLe16(list.data(), 0xFFFF);
  for (std::size_t at = 4; at + 8 <= list.size(); at += 8) {
    // The first entry names unit 7 and the others unit 5000. The latter are examined but must not
    // reach the callback.
    qx::PutLe16(list.data() + at, at == 4 ? 7 : 5000);
    list[at + 2] = 6;
    qx::PutLe32(list.data() + at + 4, 1);
  }
  int seen = 0;
  const std::size_t examined = qx::ForEachBadUnitEntry(list.data(), list.size(), 0, [&](int, WORD unit, BYTE, DWORD) {
    EXPECT_EQ(unit, 7);
    ++seen;
  });
  // After the 4-byte header, 4095 entries of 8 bytes take 32760 bytes; an incomplete entry at the
  // end is not examined.
  EXPECT_EQ(examined, 4095u);
  EXPECT_EQ(seen, 1);
}

// A defect-table page: the signature, then 4-byte entries (word, plane code, unused).
std::vector<BYTE> DefectPage(std::size_t bytes, const std::vector<std::pair<WORD, BYTE>>& entries) {
  // The zero fill also covers each entry's unused fourth byte. Entries start at offset 16, so a
  // 1024-byte page takes (1024 - 16) / 4 = 252 of them; the caller must not pass more.
  std::vector<BYTE> page(bytes, 0);
  qx::WriteTableSignature(page.data(), kTableKindDefect, false);
  std::size_t at = 16;
  for (const auto& [word, code] : entries) {
    qx::PutWord(page.data() + at, word);
    page[at + 2] = code;
    at += 4;
  }
  return page;
}

// A block number is word * planes + plane, so word 0x10 with two planes covers 0x20 and 0x21. With
// four planes a clear bit in the code marks a bad plane: 0x0E reports plane 0 alone and 0x0F none.
// With two planes code 0 reports plane 1, code 1 reports plane 0, and the other codes used here, 2
// and 5, report both.
TEST(DefectPages, PlaneCodesAndCeSummaries) {
  const struct {
    int planes;
    std::vector<std::pair<WORD, BYTE>> entries;
    std::vector<std::string> lines;  // expected in the text
    // Expected count at kind index 5 for channel 0 and CE 0; it counts blocks, so one word can add
    // several.
    int kind5_ce0;
    int kind5_ce1;
  } cases[] = {
      {2, {{0x10, 5}, {kTagDefectEnd, 0}}, {"CH=0  CE=0  Block=0x0020\r\n", "CH=0  CE=0  Block=0x0021\r\n",
        "CH=0  CE=0  Bad Block number Plane 0=1, Plane 1=1\r\n"}, 2, 0},
      {2, {{0x10, 0}, {0x11, 1}, {kTagDefectEnd, 0}}, {"Block=0x0021\r\n", "Block=0x0022\r\n"}, 2, 0},
      {4, {{0x10, 0x0F}, {kTagDefectEnd, 0}}, {}, 0, 0},
      {4, {{0x10, 0}, {kTagDefectCe, 1}, {0x11, 0x0E}, {kTagDefectEnd, 0}},
       {"Block=0x0040\r\n", "Block=0x0043\r\n", "CH=0  CE=0  Bad Block number Plane 0=1, Plaen 1=1, Plaen 2=1, Plane 3=1\r\n",
        "CH=0  CE=1  Block=0x0044\r\n", "CH=0  CE=1  Bad Block number Plane 0=1, Plane 1=0, Plane 2=0, Plane 3=0\r\n"},
       4, 1},
      // A repeated CE header: one plane adds up.
      {1, {{0x10, 0}, {kTagDefectCe, 0}, {0x11, 0}, {kTagDefectEnd, 0}}, {"CH=0  CE=0  Block=0x0011\r\n"}, 2, 0},
      // No end word: the walk stops at the page's end (252 entries) and still closes the CE.
      {2, std::vector<std::pair<WORD, BYTE>>(252, {0x10, 2}), {"Plane 0=252, Plane 1=252\r\n"}, 504, 0},
      // A CE header beyond the CE count: lines, but no count outside the table.
      {2, {{kTagDefectCe, 9}, {0x10, 2}, {kTagDefectEnd, 0}}, {"CH=0  CE=9  Block=0x0020\r\n"}, 0, 0},
  };
  for (const auto& c : cases) {
    FlashSetRecord flash = Geometry(1, 2, c.planes);
    std::vector<BYTE> page = DefectPage(1024, c.entries);
    BadBlockCounts counts = {};
    std::string text;
    ellisk::ParseDefectPages(flash, page.data(), page.size(), counts, text);
    SCOPED_TRACE(text);
    // Searching backwards from position 0 can match only there, so this demands that the text
    // begins with the heading.
    EXPECT_EQ(text.rfind("----------------------------------------\r\nPhysical Bad Block\r\n", 0), 0u);
    for (const std::string& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line;
    // A case without expected lines requires that no block or summary line appears at all.
    if (c.lines.empty()) {
      EXPECT_EQ(text.find("CH="), std::string::npos);
    }
    EXPECT_EQ(counts[0][0][5], c.kind5_ce0);
    EXPECT_EQ(counts[0][1][5], c.kind5_ce1);
  }
  // A page without the signature gives nothing.
  FlashSetRecord flash = Geometry(1, 1, 1);
  std::vector<BYTE> page = DefectPage(1024, {{0x10, 0}, {kTagDefectEnd, 0}});
  // Changing one byte breaks the signature while the entries stay valid, so the missing lines can
  // only come from the signature check.
  page[0] ^= 0xFF;
  BadBlockCounts counts = {};
  std::string text;
  ellisk::ParseDefectPages(flash, page.data(), page.size(), counts, text);
  EXPECT_EQ(text.find("CH="), std::string::npos);
}

}  // namespace
