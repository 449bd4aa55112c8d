// Zero-filled memory reserved in one piece, which takes physical memory only page by page as it
// is first written: a pool of work buffers for every port costs nothing for the ports that are
// never used.
#pragma once

#include <cstddef>

namespace platform {

// Reserves `bytes` of address space that reads as zeros. Null when it cannot be had. Touching a
// page from any thread commits it; the pages stay committed until the reservation is released.
void* ReserveZeroedMemory(std::size_t bytes);
// Makes whole pages of a reservation unreachable: a read or write there ends the program at
// once instead of landing in a neighbour. False when the system refuses.
bool GuardPages(void* at, std::size_t bytes);
// Releases a reservation made by ReserveZeroedMemory with the same size (null: nothing).
void ReleaseReservedMemory(void* base, std::size_t bytes);
// The size of one page of memory, the unit in which a reservation is committed.
std::size_t MemoryPageBytes();

}  // namespace platform
