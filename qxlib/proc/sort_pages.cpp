#include "qxlib/proc/sort_pages.h"

#include <cstring>

namespace qx {

bool HasSortMark(const BYTE* page, std::size_t size) {
  return page != nullptr && size >= 4 && std::memcmp(page, "SORT", 4) == 0;
}

bool WholeInfoResult(const BYTE* page, std::size_t size, BYTE& result) {
  if (page == nullptr || size < kRdtWholeInfoBytes) return false;
  result = page[kWholeInfoResultAt];
  return true;
}

}  // namespace qx
