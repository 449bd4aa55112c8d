// Test helper: small, well-formed defect, early and remap table pages of one channel, as a
// download places them in a drive's loader blocks (one CE position each).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "qxlib/tables/table_pages.h"

namespace table_fixture {

using Page = std::vector<std::uint8_t>;

// Defect page: CE 0 with block units and their table plane codes (two planes: 0 = plane 1 bad,
// 1 = plane 0 bad, 2 = both).
inline Page DefectPage(std::size_t size, BYTE channel, const std::vector<std::pair<WORD, BYTE>>& units) {
  Page page(size, 0);
  qx::WriteTableSignature(page.data(), kTableKindDefect, false);
  std::size_t at = 16;
  qx::PutWord(page.data() + at, kTagDefectCe);
  page[at + 3] = channel;
  at += 4;
  for (const auto& [unit, code] : units) {
    qx::PutWord(page.data() + at, unit);
    page[at + 2] = code;
    page[at + 3] = channel;
    at += 4;
  }
  qx::PutWord(page.data() + at, kTagDefectEnd);
  return page;
}

// Early page: CE 0 with the given block units.
inline Page EarlyPage(std::size_t size, const std::vector<WORD>& units) {
  Page page(size, 0);
  qx::WriteTableSignature(page.data(), kTableKindEarly, false);
  std::size_t at = 16;
  qx::PutWord(page.data() + at, kTagEarlyCe);
  at += 2;
  for (const WORD unit : units) {
    qx::PutWord(page.data() + at, unit);
    at += 2;
  }
  qx::PutWord(page.data() + at, kTagEarlyEnd + 1);
  return page;
}

// Remap page: CE 0 with two planes and the {defect, good} pairs of each plane.
inline Page RemapPage(std::size_t size, const std::vector<std::pair<WORD, WORD>>& plane0 = {},
                      const std::vector<std::pair<WORD, WORD>>& plane1 = {}) {
  Page page(size, 0);
  qx::WriteTableSignature(page.data(), kTableKindRemap, false);
  std::size_t at = 16;
  const auto pair = [&](WORD first, WORD second) {
    qx::PutWord(page.data() + at, first);
    qx::PutWord(page.data() + at + 2, second);
    at += 4;
  };
  pair(kTagRemapCe, 0);
  pair(kTagRemapDie, 0);
  const std::vector<std::pair<WORD, WORD>>* planes[2] = {&plane0, &plane1};
  for (WORD p = 0; p < 2; ++p) {
    pair(kTagRemapPlane, p);
    for (const auto& [defect, good] : *planes[p]) pair(defect, good);
    pair(0xFFFF, 0xFFFF);
  }
  pair(kTagRemapEnd, 1);
  return page;
}

}  // namespace table_fixture
