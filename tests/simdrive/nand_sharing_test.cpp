// Pages of equal content are held once across every simulated drive, so that many drives with
// full loader blocks on every die stay small.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "simdrive/firmware/nand.h"

namespace {

using simdrive::Nand;
using simdrive::NandBlock;
using simdrive::NandGeometry;
using simdrive::NandResult;

std::vector<std::uint8_t> Content(std::uint16_t page, std::uint8_t drive_specific) {
  std::vector<std::uint8_t> bytes(16384);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + page);
  bytes[100] = drive_specific;
  return bytes;
}

TEST(NandSharing, SixteenDrivesOfThirtyTwoDiesHoldTheirLoaderBlocksOnce) {
  NandGeometry geometry;
  geometry.channels = 8;
  geometry.banks = 4;
  geometry.blocks = 8;
  geometry.pages = 384;
  const std::size_t before = Nand::SharedPageCount();
  constexpr int kDrives = 16;
  constexpr std::uint16_t kPages = 40;
  std::vector<std::unique_ptr<Nand>> drives;
  for (int d = 0; d < kDrives; ++d) {
    drives.push_back(std::make_unique<Nand>(geometry));
    for (NandBlock die : drives.back()->Dies()) {
      for (std::uint16_t block = 0; block < 2; ++block) {
        die.block = block;
        for (std::uint16_t page = 0; page < kPages; ++page) {
          // Page 0 differs from drive to drive (as a parameter page with its serial number).
          ASSERT_EQ(drives.back()->Program(die, page, Content(page, page == 0 ? static_cast<std::uint8_t>(d) : 0)),
                    NandResult::Ok);
        }
      }
    }
  }
  EXPECT_EQ(drives[3]->ProgrammedPageCount(), 32u * 2 * kPages);
  EXPECT_EQ(Nand::SharedPageCount() - before, (kPages - 1) + kDrives);

  // Contents read back as written, and a shared page stays intact when one holder erases it.
  std::vector<std::uint8_t> out(16384);
  drives[5]->Read({7, 3, 1}, 0, out);
  EXPECT_EQ(out, Content(0, 5));
  ASSERT_EQ(drives[6]->Erase({7, 3, 1}), NandResult::Ok);
  drives[5]->Read({7, 3, 1}, 9, out);
  EXPECT_EQ(out, Content(9, 0));
  drives[6]->Read({7, 3, 1}, 9, out);
  EXPECT_EQ(out, std::vector<std::uint8_t>(16384, 0xFF));

  drives.clear();
  EXPECT_EQ(Nand::SharedPageCount(), before) << "contents go with their last holder";
}

}  // namespace
