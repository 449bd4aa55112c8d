// What the controller's ROM loader starts when it boots from flash: the first loader block
// (blocks 0-3 of each die) whose page 0 is an info page, whose first code page carries the
// system or sorting firmware signature and whose image passes the loader's checks, else a
// sorting image in the SPI flash. The RAM image
// of the started firmware is the 4 KiB head of its parameter page.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simdrive/firmware/controller_ram.h"
#include "simdrive/firmware/nand.h"
#include "simdrive/vendor_interface.h"

namespace simdrive {

struct BootImage {
  Program program = Program::Loader;
  std::vector<std::uint8_t> ram;  // controller RAM from address 0 (4 KiB)
  std::string serial;             // serial number of the identity block (system firmware)
  std::string model;              // model number of the identity block (system firmware)
  NandBlock block;                // the loader block booted from
  std::vector<std::uint16_t> page_numbers;  // page number of each page index (info page table)
};

inline constexpr std::uint32_t kBootRamBytes = 4096;
inline constexpr std::uint16_t kFirstCodePageIndex = 92;

// The loader block found first, or nothing when no die holds a bootable one. A block whose
// info page names a firmware that fails the loader's checks (a page missing, a part whose
// length, enable word or checksum does not hold, a slot page or filler that is not whole) is
// not started; image_rejected tells whether any was found and refused.
std::optional<BootImage> FindLoaderBlockBoot(const Nand& nand, bool* image_rejected = nullptr);
// The first loader block whose page 0 is an info page (the block and its page numbers only),
// for a firmware that runs since power-on.
std::optional<BootImage> FindLoaderBlockInfo(const Nand& nand);
// A sorting image in the SPI flash (its header at 0x30 gives where the firmware starts).
std::optional<BootImage> FindSpiBoot(const ControllerRam& spi);

// The identity the system firmware's parameter page gives the drive.
struct DriveIdentity {
  std::string serial;  // blank padding dropped
  std::string eui64;   // 16 hexadecimal digits, upper case
  bool operator==(const DriveIdentity&) const = default;
};
// The identity of `page` when it is the system firmware's parameter page of its loader block:
// page 0 of the block is an info page that places that part at page_number, and the page carries
// the system firmware's signature. Nothing for any other page.
std::optional<DriveIdentity> ParameterPageIdentity(const Nand& nand, const NandBlock& block, std::uint16_t page_number,
                                                   std::span<const std::uint8_t> page);

// Loader-block map of the interleaved writes: byte channel x 4 + bank, bit k = block k holds a
// copy. The block of copy `copy` on a die, or -1.
int LoaderBlockOfCopy(std::uint8_t map_bits, int copy);
// The copy index that block is on a die, or -1.
int CopyOfLoaderBlock(std::uint8_t map_bits, std::uint16_t block);

}  // namespace simdrive
