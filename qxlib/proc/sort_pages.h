// What the station reads of the pages the sorting firmware writes into each die's result block:
// the mark page, which tells that the block holds results, and the result flags of the
// whole-info page. Pages are addressed by logical index through the page-number table.
#pragma once

#include <cstddef>

#include "qxlib/base/settings_records.h"

inline constexpr int kSortMarkPageIndex = 2;
inline constexpr int SORTING_WHOLE_INFO_PAGE_NO = 15;
inline constexpr std::size_t kRdtWholeInfoBytes = 1054;  // the RdtWholeInfo record at the page start
inline constexpr std::size_t kWholeInfoResultAt = 6;     // bResult

// Result code bits of a die or drive (bResult); none set means the die passed.
inline constexpr BYTE kRdtEccFail = 0x01;
inline constexpr BYTE kRdtBadBlock = 0x02;
inline constexpr BYTE kRdtProgramFail = 0x04;
inline constexpr BYTE kRdtEraseFail = 0x08;
inline constexpr BYTE kRdtNandCheckTime = 0x10;
inline constexpr BYTE kRdtDataPath = 0x20;
inline constexpr BYTE kRdtSlcToTlc = 0x40;
inline constexpr BYTE kRdtFactoryBad = 0x80;

namespace qx {

// True when the page (size bytes) begins with the sorting mark "SORT".
bool HasSortMark(const BYTE* page, std::size_t size);
// bResult of a whole-info page; false when the page is too short to hold the record.
bool WholeInfoResult(const BYTE* page, std::size_t size, BYTE& result);

}  // namespace qx
