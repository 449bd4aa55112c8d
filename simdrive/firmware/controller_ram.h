// Controller RAM of the simulated drive: a sparse 32-bit address space, 4 KiB at a time. Bytes
// never written read as 0; an access that runs past 0xFFFFFFFF wraps to address 0.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>

namespace simdrive {

class ControllerRam {
 public:
  static constexpr std::uint32_t kChunk = 4096;

  void Write(std::uint32_t address, std::span<const std::uint8_t> data);
  void Read(std::uint32_t address, std::span<std::uint8_t> out) const;
  void Clear() { chunks_.clear(); }
  // Number of 4 KiB chunks that hold data (for tests of the sparse store).
  std::size_t ChunkCount() const { return chunks_.size(); }

 private:
  using Chunk = std::array<std::uint8_t, kChunk>;
  std::unordered_map<std::uint32_t, std::unique_ptr<Chunk>> chunks_;
};

}  // namespace simdrive
