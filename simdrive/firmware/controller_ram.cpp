/*
 * Serves reads and writes of any length by splitting them at 4 KiB boundaries and handling one
 * chunk per pass.
 */
#include "simdrive/firmware/controller_ram.h"

#include <algorithm>
#include <cstring>

namespace simdrive {

void ControllerRam::Write(std::uint32_t address, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);  // wraps at 32 bits
    // The mask works because kChunk is a power of two. Four bytes at 0x1FFE become two at offset
    // 0xFFE of chunk 0x1000 and two at offset 0 of chunk 0x2000.
    const std::uint32_t base = at & ~(kChunk - 1);
    const std::uint32_t offset = at - base;
    const std::size_t count = std::min<std::size_t>(kChunk - offset, data.size() - done);
    auto& chunk = chunks_[base];
    if (!chunk) chunk = std::make_unique<Chunk>(Chunk{});
    std::memcpy(chunk->data() + offset, data.data() + done, count);
    done += count;
  }
}

void ControllerRam::Read(std::uint32_t address, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    const std::uint32_t base = at & ~(kChunk - 1);
    const std::uint32_t offset = at - base;
    const std::size_t count = std::min<std::size_t>(kChunk - offset, out.size() - done);
    const auto found = chunks_.find(base);
    // Reading a missing chunk does not create it, so ChunkCount grows by writes alone.
    if (found == chunks_.end()) {
      std::memset(out.data() + done, 0, count);
    } else {
      std::memcpy(out.data() + done, found->second->data() + offset, count);
    }
    done += count;
  }
}

}  // namespace simdrive
