#include "simdrive/firmware/loader_boot.h"

#include <cstring>

namespace simdrive {
namespace {

constexpr char kInfoStamp[16] = "LDBK BLOCKS V00";
constexpr std::size_t kCodeNumAt = 0x40;
constexpr std::size_t kCodeMapAt = 0x220;
constexpr std::size_t kPageNoTableAt = 0x320;
constexpr std::size_t kSignatureAt = 448;
constexpr std::size_t kSerialAt = 104;
constexpr std::size_t kSerialBytes = 20;
constexpr std::size_t kSpiStartAt = 0x34;

std::uint16_t Le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

Program SignatureAt(const std::uint8_t* bytes) {
  if (std::memcmp(bytes, "QXSSD", 5) == 0) return Program::System;
  if (std::memcmp(bytes, "QXRDT", 5) == 0) return Program::Sorting;
  return Program::Loader;
}

std::optional<BootImage> BootFrom(const Nand& nand, const NandBlock& block) {
  const std::uint32_t page_size = nand.Geometry().page_size;
  if (page_size < kPageNoTableAt + 2 * 384 || nand.IsBad(block) || !nand.IsProgrammed(block, 0)) return std::nullopt;
  std::vector<std::uint8_t> info(page_size);
  nand.Read(block, 0, info);
  if (std::memcmp(info.data(), kInfoStamp, sizeof kInfoStamp) != 0) return std::nullopt;
  auto page_no = [&](std::uint16_t index) { return Le16(info, kPageNoTableAt + 2u * (index % 384)); };
  std::vector<std::uint8_t> page(page_size);
  nand.Read(block, page_no(kFirstCodePageIndex), page);
  const Program program = SignatureAt(page.data() + kSignatureAt);
  if (program == Program::Loader) return std::nullopt;
  // The parameter page: code-map entry bCodeNum - 2 for the system firmware, bCodeNum - 1 (the
  // sorting parameter part) for the sorting firmware.
  const int code_num = info[kCodeNumAt];
  const int entry = code_num - (program == Program::System ? 2 : 1);
  if (entry < 0 || entry >= 16) return std::nullopt;
  const std::uint16_t first = Le16(info, kCodeMapAt + 16u * entry);
  nand.Read(block, page_no(first), page);
  if (SignatureAt(page.data() + kSignatureAt) != program) return std::nullopt;
  BootImage image;
  image.program = program;
  image.ram.assign(page.begin(), page.begin() + kBootRamBytes);
  image.block = block;
  for (std::uint16_t index = 0; index < 384; ++index) image.page_numbers.push_back(page_no(index));
  if (program == Program::System) {
    std::string serial(reinterpret_cast<const char*>(page.data()) + kSerialAt, kSerialBytes);
    while (!serial.empty() && (serial.back() == ' ' || serial.back() == '\0')) serial.pop_back();
    image.serial = serial;
  }
  return image;
}

}  // namespace

std::optional<BootImage> FindLoaderBlockBoot(const Nand& nand) {
  for (NandBlock die : nand.Dies()) {
    for (std::uint16_t block = 0; block < 4; ++block) {
      die.block = block;
      if (auto image = BootFrom(nand, die)) return image;
    }
  }
  return std::nullopt;
}

std::optional<BootImage> FindSpiBoot(const ControllerRam& spi) {
  std::uint8_t header[4] = {};
  spi.Read(kSpiStartAt, header);
  const std::uint32_t start = Le32(header);
  if (start == 0) return std::nullopt;
  BootImage image;
  image.ram.resize(kBootRamBytes);
  spi.Read(start, image.ram);
  if (SignatureAt(image.ram.data() + kSignatureAt) != Program::Sorting) return std::nullopt;
  image.program = Program::Sorting;
  return image;
}

int LoaderBlockOfCopy(std::uint8_t map_bits, int copy) {
  int seen = 0;
  for (int bit = 0; bit < 4; ++bit) {
    if (!(map_bits & (1u << bit))) continue;
    if (seen == copy) return bit;
    ++seen;
  }
  return -1;
}

int CopyOfLoaderBlock(std::uint8_t map_bits, std::uint16_t block) {
  for (int copy = 0; copy < 2; ++copy) {
    if (LoaderBlockOfCopy(map_bits, copy) == block) return copy;
  }
  return -1;
}

}  // namespace simdrive
