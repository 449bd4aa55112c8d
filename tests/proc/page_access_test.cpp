/*
 * Checks page reads, writes and erases on simulated flash, by their results and by the vendor
 * blocks on the wire. A call makes sure that the transfer fits its buffer, sends the page command,
 * reads the status with a second command and succeeds when both went well. A channel number equal
 * to the channel count stands for all channels in turn, and banks past the bank count are folded
 * onto further dies. A page can be programmed once until its block is erased, which several tests
 * use to provoke a failure.
 */
#include <gtest/gtest.h>

#include <vector>

#include "qxlib/proc/page_access.h"
#include "qxlib/proc/steps_checks.h"
#include "tests/proc/proc_fixture.h"
#include "tests/support/trace_capture.h"

using namespace proc_test;
using simdrive::NandBlock;
using simdrive::Program;

namespace {

constexpr std::size_t kPageBytes = 4096;

class PageAccess : public ProcTest {
 protected:
  // The simulated flash and the parameter records must describe the same channels, banks and page
  // size. With bPageSector at 8, a sector count of 8 in the calls below is one page.
  void SetUp() override {
    ProcTest::SetUp();
    simdrive::NandGeometry g;
    g.channels = 4;
    g.banks = 4;
    g.luns = 2;
    g.blocks = 32;
    g.pages = 16;
    g.page_size = kPageBytes;
    Attach(Program::Diagnostic, g);
    AP_INIState.MaxPhyChannel = 4;
    AP_INIState.MaxPhyBank = 4;
    AP_FlashSet.bPageSector = kPageBytes / 512;
  }
  // The page commands sent, without the status reads.
  std::vector<std::vector<std::uint8_t>> PageBlocks() const {
    std::vector<std::vector<std::uint8_t>> blocks;
    for (auto& block : VendorBlocks(*drive_)) {
      if (block[2] != 0x00) blocks.push_back(block);
    }
    return blocks;
  }
  static std::vector<BYTE> Pattern(BYTE seed, std::size_t bytes = kPageBytes) {
    std::vector<BYTE> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<BYTE>(seed + i * 3);
    return data;
  }
};

TEST_F(PageAccess, BanksBeyondTheCeCountAddressTheFurtherDies) {
  EXPECT_EQ(qx::FoldBank(3), 3);
  // With four banks to a die, bank 5 is 1 x 4 + 1: the die goes into the high four bits and the
  // bank within it into the low four, giving 0x11.
  EXPECT_EQ(qx::FoldBank(5), 0x11);
  EXPECT_EQ(qx::FoldBank(7), 0x13);

  auto data = Pattern(1);
  ASSERT_EQ(VP_WritePage(kPort, 2, 5, 7, 3, 0, 1, 0, data.data(), 8, 0, data.size()), 1);
  EXPECT_TRUE(firmware_->Flash().IsProgrammed({2, 0x11, 7}, 3));
  std::vector<BYTE> back(kPageBytes);
  ASSERT_EQ(VP_ReadPage(kPort, 2, 5, 7, 3, 0, 1, 0, back.data(), 8, back.size()), 1);
  EXPECT_EQ(back, data);
  // Corrupted data on demand.
  firmware_->Faults().corrupt_opcode = 0x89;
  // The read still returns 1 although byte 0 comes back inverted: the status tells whether the
  // command worked, not whether the data is right, so a caller has to compare.
  ASSERT_EQ(VP_ReadPage(kPort, 2, 5, 7, 3, 0, 1, 0, back.data(), 8, back.size()), 1);
  EXPECT_EQ(back[0], static_cast<BYTE>(~data[0]));
  firmware_->Faults().corrupt_opcode.reset();
  // Erase all dies keeps 255 as it is (option byte 8 = 1: the one block).
  BYTE status[2] = {};
  ASSERT_TRUE(VP_EraseBlock(kPort, 255, 255, 7, 0, 1, status, sizeof status));
  EXPECT_FALSE(firmware_->Flash().IsProgrammed({2, 0x11, 7}, 3));
  const auto blocks = PageBlocks();
  // One write, two reads and the erase. The channel is in byte 3, the folded bank in byte 4, the
  // block in byte 6 and the page in byte 8, where the erase has its option instead.
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0], Hex("FF E5 8A 02 11 00 07 00 03 00 01 00"));
  EXPECT_EQ(blocks[1], Hex("FF E5 89 02 11 00 07 00 03 00 01 00"));
  EXPECT_EQ(blocks[3], Hex("FF E5 8B FF FF 00 07 00 01 00 00 00"));
}

TEST_F(PageAccess, FailedStatusLeavesTheReplyBytesInTheBuffer) {
  auto data = Pattern(2);
  ASSERT_EQ(VP_WritePage(kPort, 1, 0, 4, 0, 0, 1, 0, data.data(), 8, 0, data.size()), 1);
  TraceCapture trace;
  // A page is programmed once: the second write fails with status 2.
  EXPECT_EQ(VP_WritePage(kPort, 1, 0, 4, 0, 0, 1, 0, data.data(), 8, 0, data.size()), 0);
  // The status reply has overwritten the start of the caller's write data, with the status in byte
  // 1, so the buffer must be filled again before another try.
  EXPECT_EQ(data[0], 0x00);
  EXPECT_EQ(data[1], 0x02);
  EXPECT_TRUE(trace.Contains("######### - [3]Write C:1 B:0 Block:4 Page:0 Status Fail! - (2)\n"));

  firmware_->Flash().MarkBad({0, 1, 9});
  BYTE status[2] = {0x77, 0x77};
  EXPECT_FALSE(VP_EraseBlock(kPort, 0, 1, 9, 0, 1, status, sizeof status));
  EXPECT_EQ(status[1], 2);

  // A status read that fails counts as a failed status.
  firmware_->Faults().phase_faults = {{0x00, simdrive::FirmwareFaults::Phase::Command, 0}};
  std::vector<BYTE> back(kPageBytes);
  EXPECT_EQ(VP_ReadPage(kPort, 1, 0, 4, 0, 0, 1, 0, back.data(), 8, back.size()), 0);
  // The stored page has 5 at byte 1, so the 0 shows that the buffer was overwritten here too. A 0
  // in that byte does not mean success; the return value decides.
  EXPECT_EQ(back[1], 0);
  firmware_->Faults().phase_faults.clear();
  // A failed command fails at once.
  firmware_->Faults().phase_faults = {{0x89, simdrive::FirmwareFaults::Phase::Command, 0}};
  EXPECT_EQ(VP_ReadPage(kPort, 1, 0, 4, 0, 0, 1, 0, back.data(), 8, back.size()), 0);
}

TEST_F(PageAccess, AllChannelModeReadsEveryChannelIntoItsSliceAndChecksEachStatus) {
  std::vector<BYTE> pages(4 * kPageBytes);
  for (BYTE c = 0; c < 4; ++c) {
    const auto data = Pattern(static_cast<BYTE>(10 * c));
    std::copy(data.begin(), data.end(), pages.begin() + c * kPageBytes);
  }
  ASSERT_EQ(VP_WritePage(kPort, 4, 1, 6, 2, 0, 1, 0, pages.data(), 8, 0, pages.size()), 1);
  std::vector<BYTE> back(4 * kPageBytes);
  ASSERT_EQ(VP_ReadPage(kPort, 4, 1, 6, 2, 0, 1, 0, back.data(), 8, back.size()), 1);
  EXPECT_EQ(back, pages);

  // A channel whose page fails is seen.
  firmware_->Flash().MarkBad({2, 1, 8});
  EXPECT_EQ(VP_WritePage(kPort, 4, 1, 8, 0, 0, 1, 0, pages.data(), 8, 0, pages.size()), 0);
  // Channels are written in order and the first failure ends the run: channel 1 keeps its new
  // page, channel 3 is not reached, and nothing is undone.
  EXPECT_TRUE(firmware_->Flash().IsProgrammed({1, 1, 8}, 0));
  EXPECT_FALSE(firmware_->Flash().IsProgrammed({3, 1, 8}, 0));

  // With EnUnbalance on the channel number goes out as it is.
  AP_INIState.EnUnbalance = 1;
  drive_->ClearWireLog();
  // Channel 4 now means one channel, and the drive has just 0 to 3, so the read fails.
  EXPECT_EQ(VP_ReadPage(kPort, 4, 1, 6, 2, 0, 1, 0, back.data(), 8, back.size()), 0);
  const auto blocks = PageBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0][3], 4);
  EXPECT_EQ(VendorBlocks(*drive_).size(), 2u) << "its status is read";
}

TEST_F(PageAccess, TransfersThatDoNotFitTheBufferAreRefusedBeforeSending) {
  std::vector<BYTE> buffer(3 * kPageBytes);
  // The buffer holds 12288 bytes. Four channels of 8 x 512 bytes need 16384, and so does one
  // transfer of 32 sectors. In the write, a channel would move 8192 bytes while the slices start
  // 4096 apart.
  EXPECT_EQ(VP_ReadPage(kPort, 4, 0, 1, 0, 0, 1, 0, buffer.data(), 8, buffer.size()), 0);   // 4 pages needed
  EXPECT_EQ(VP_ReadPage(kPort, 0, 0, 1, 0, 0, 1, 0, buffer.data(), 32, buffer.size()), 0);  // 16 KiB
  EXPECT_EQ(VP_WritePage(kPort, 4, 0, 1, 0, 0, 1, 0, buffer.data(), 16, 0, 4 * kPageBytes), 0);  // slices overlap
  EXPECT_FALSE(VP_WritePageInterleave(kPort, 0, 0, 1, 0, 0, 1, 0, buffer.data(), 32, buffer.size()));
  EXPECT_TRUE(VendorBlocks(*drive_).empty());
}

TEST_F(PageAccess, InterleavedWriteReachesEveryDie) {
  auto data = Pattern(3);
  ASSERT_TRUE(VP_WritePageInterleave(kPort, 0, 0, 12, 5, 0, 1, 0, data.data(), 8, data.size()));
  for (const NandBlock& die : firmware_->Flash().Dies()) {
    EXPECT_TRUE(firmware_->Flash().IsProgrammed({die.channel, die.bank, 12}, 5));
  }
  EXPECT_FALSE(VP_WritePageInterleave(kPort, 0, 0, 12, 5, 0, 1, 0, data.data(), 8, data.size()));
}

}  // namespace

namespace {

// The erase's block field is a block unit (every plane's block of it) unless option byte 8 is 1,
// which names one block: clearing the code blocks erases blocks 0-3 whatever the plane count, and
// a loader block erased alone leaves its neighbours.
TEST_F(PageAccess, CodeBlocksClearOnEveryPlaneCount) {
  for (std::uint8_t planes : {1, 2, 4}) {
    SCOPED_TRACE(static_cast<int>(planes));
    simdrive::NandGeometry g;
    g.channels = 2;
    g.banks = 2;
    g.planes = planes;
    g.blocks = 32;
    g.pages = 4;
    g.page_size = kPageBytes;
    Attach(Program::Diagnostic, g);
    AP_FlashSet.ucPlanes = planes;
    const std::vector<std::uint8_t> page(kPageBytes, 0x3C);
    const std::vector<NandBlock> dies = {{0, 0, 0}, {1, 1, 0}};
    auto program_blocks = [&] {
      for (NandBlock die : dies) {
        for (std::uint16_t block = 0; block < 8; ++block) {
          die.block = block;
          // On the second call blocks 4 to 7 still hold their data, since the clearing spared
          // them, and are skipped because a page is programmed once.
          if (!firmware_->Flash().IsProgrammed(die, 0)) firmware_->Flash().Program(die, 0, page);
        }
      }
    };
    program_blocks();
    BYTE status[2] = {};
    // Blocks 0 to 3 are four block units with one plane, two with two planes and one with four, so
    // ucPlanes has to match the geometry.
    ASSERT_TRUE(VP_PROC_ClearCodeBlock(kPort, status, sizeof status));
    for (NandBlock die : dies) {
      for (std::uint16_t block = 0; block < 8; ++block) {
        die.block = block;
        EXPECT_EQ(firmware_->Flash().IsProgrammed(die, 0), block >= 4) << "block " << block;
      }
    }
    program_blocks();
    ASSERT_TRUE(VP_EraseBlock(kPort, 1, 1, 2, 0, 1, status, sizeof status));
    for (std::uint16_t block = 0; block < 8; ++block) {
      EXPECT_EQ(firmware_->Flash().IsProgrammed({1, 1, block}, 0), block != 2) << "block " << block;
    }
  }
}

}  // namespace
