#include "platform/reserved_memory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace platform {

void* ReserveZeroedMemory(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  // Private anonymous pages are zero on first touch; without a reservation of swap the pool's
  // size does not count against the system's commit limit until it is used.
  void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  // One byte written must cost one page, not a huge page of neighbouring buffers.
  madvise(base, bytes, MADV_NOHUGEPAGE);
  return base;
}

bool GuardPages(void* at, std::size_t bytes) { return mprotect(at, bytes, PROT_NONE) == 0; }

void ReleaseReservedMemory(void* base, std::size_t bytes) {
  if (base != nullptr && bytes != 0) munmap(base, bytes);
}

std::size_t MemoryPageBytes() {
  static const std::size_t page = [] {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
  }();
  return page;
}

}  // namespace platform
