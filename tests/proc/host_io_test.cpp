/*
 * Tests host reads, writes, zeroing, trim and sanitize against a simulated drive. A failing
 * VP_WriteReadCompare leaves its evidence in the caller's data buffer: the kind of failure, the
 * low and high halves of the LBA, and for differing data the expected word, the word read and its
 * index. Stored data is checked in the controller's own sectors rather than through another host
 * read, so a read error cannot hide a write error.
 */
#include <gtest/gtest.h>

#include <vector>

#include "qxlib/proc/host_io.h"
#include "tests/proc/proc_fixture.h"

using namespace proc_test;
using simdrive::Program;

namespace {

DWORD HostLe32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24; }

class HostIo : public ProcTest {
 protected:
  void SetUp() override {
    ProcTest::SetUp();
    simdrive::DriveConfig config;
    config.controller.namespace_sectors = 1ull << 40;  // LBAs with a high word
    Attach(Program::System, {}, simdrive::Attachment::JMicron, config);
  }
  WORD StoredWord(std::uint64_t lba, std::size_t word) {
    const auto sector = drive_->WithController([&](simdrive::NvmeController& c) { return c.SectorAt(lba); });
    return static_cast<WORD>(sector[2 * word] | sector[2 * word + 1] << 8);
  }
  // Makes the n-th command from now (1: the next) fail as the given fault.
  void FailCommand(std::uint32_t from_now, simdrive::FaultAction action, std::uint32_t phase = 0,
                   std::uint32_t short_bytes = 0) {
    // Replaces the whole plan, so one fault is armed at a time and the count starts from the next
    // command.
    simdrive::FaultPlan plan;
    plan.phase_faults = {{from_now, phase, action, short_bytes}};
    drive_->SetFaultPlan(plan);
  }
};

TEST_F(HostIo, ThePatternRunsFromTheLbaTimes256) {
  std::vector<BYTE> buffer(128 * 512);
  // Words count up across the sectors, modulo 65,536. 2,097,152 * 256 is a multiple of 65,536, so
  // the pattern starts at 0 and the last word is 127 * 256 + 255 = 32,767.
  ASSERT_EQ(VP_WriteReadCompare(kPort, buffer.data(), buffer.size(), 128, 2'097'152, 0), 1);
  EXPECT_EQ(StoredWord(2'097'152, 0), 0);
  EXPECT_EQ(StoredWord(2'097'152, 1), 1);
  EXPECT_EQ(StoredWord(2'097'152 + 127, 255), 32'767);
  ASSERT_EQ(VP_WriteReadCompare(kPort, buffer.data(), buffer.size(), 1, 1, 0), 1);
  EXPECT_EQ(StoredWord(1, 0), 256);
  EXPECT_EQ(StoredWord(1, 255), 511);
}

TEST_F(HostIo, EachFailureLeavesItsMismatchRecord) {
  struct Case {
    const char* name;
    std::uint32_t command;  // write 1, flush 2, read 3
    simdrive::FaultAction action;
    std::uint32_t phase;
    DWORD kind;
  } cases[] = {
      {"write", 1, simdrive::FaultAction::TransportError, 0, kRwWriteFailed},
      {"flush", 2, simdrive::FaultAction::CheckCondition, 0, kRwFlushFailed},
      {"read", 3, simdrive::FaultAction::TransportError, 0, kRwReadFailed},
      {"short read", 3, simdrive::FaultAction::ShortTransfer, 1, kRwReadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BYTE> buffer(4 * 512);
    FailCommand(c.command, c.action, c.phase, 1000);
    EXPECT_EQ(VP_WriteReadCompare(kPort, buffer.data(), buffer.size(), 4, 0x0102, 7), 0);
    EXPECT_EQ(HostLe32(buffer.data()), c.kind);
    if (c.kind == kRwFlushFailed) continue;
    EXPECT_EQ(HostLe32(buffer.data() + 4), 0x0102u);
    EXPECT_EQ(HostLe32(buffer.data() + 8), 7u);
  }
  // The second sector reads back with its first byte inverted: word 256 is the first that differs.
  simdrive::DriveConfig config;
  config.controller.namespace_sectors = 1ull << 40;
  config.controller.corrupt_read_lba = (7ull << 32) + 0x0103;
  Attach(Program::System, {}, simdrive::Attachment::JMicron, config);
  std::vector<BYTE> buffer(4 * 512);
  EXPECT_EQ(VP_WriteReadCompare(kPort, buffer.data(), buffer.size(), 4, 0x0102, 7), 0);
  EXPECT_EQ(HostLe32(buffer.data()), kRwDataDiffer);
  // 0x0102 * 256 + 256 = 0x10300, which wraps to 0x0300. The inverted byte is the low one of the
  // word, so 0x03FF is read back.
  EXPECT_EQ(HostLe32(buffer.data() + 12), (0x0102u * 256 + 256) % 65536);
  EXPECT_EQ(HostLe32(buffer.data() + 16), ((0x0102u * 256 + 256) % 65536) ^ 0xFFu);
  EXPECT_EQ(HostLe32(buffer.data() + 20), 256u);
}

TEST_F(HostIo, ZerosTrimAndSanitize) {
  std::vector<BYTE> buffer(8 * 512);
  ASSERT_EQ(VP_WriteReadCompare(kPort, buffer.data(), buffer.size(), 8, 40, 0), 1);
  ASSERT_EQ(VA_W_Zero(kPort, buffer.data(), buffer.size(), 2, 41), 1);
  EXPECT_EQ(StoredWord(41, 3), 0);
  // Two sectors from 41 are cleared, so 43 is the first that still holds its pattern.
  EXPECT_EQ(StoredWord(43, 0), (43 * 256) % 65536);

  // Trim sectors 43-47: header, then a range of big-endian LBA and count.
  std::vector<BYTE> ranges(8 + 16);
  // This is the SCSI UNMAP layout: length 0x16 = 22 counts the bytes after itself, and 0x10 = 16
  // is the size of one range. The 8-byte LBA and the 4-byte count end at offsets 15 and 19, where
  // their low bytes go.
  ranges[1] = 0x16;
  ranges[3] = 0x10;
  ranges[8 + 7] = 43;
  ranges[8 + 11] = 5;
  ASSERT_TRUE(VP_DataSet_Management(kPort, ranges.data(), ranges.size(), 0x4, 1));
  EXPECT_EQ(StoredWord(43, 1), 0);
  EXPECT_EQ(StoredWord(40, 1), 40 * 256 + 1);
  // Two ranges need 8 + 2 * 16 = 40 bytes, and the buffer has 24.
  EXPECT_FALSE(VP_DataSet_Management(kPort, ranges.data(), ranges.size(), 0x4, 2)) << "list shorter than 2 ranges";

  ASSERT_TRUE(VP_Sanitize(kPort, 2));
  EXPECT_EQ(StoredWord(40, 1), 0);
  EXPECT_EQ(VP_WriteZero(kPort, buffer.data(), buffer.size(), 9, 0, 0), 0) << "9 sectors do not fit";
}

TEST_F(HostIo, DirectlyAttachedDriveFailsWithoutSending) {
  Attach(Program::System, {}, simdrive::Attachment::Direct);
  std::vector<BYTE> buffer(512);
  EXPECT_EQ(VP_WriteReadCompare(kPort, buffer.data(), buffer.size(), 1, 0, 0), 0);
  // The failure record is written even though no command went out.
  EXPECT_EQ(HostLe32(buffer.data()), kRwWriteFailed);
  EXPECT_FALSE(VP_Sanitize(kPort, 2));
  EXPECT_TRUE(drive_->WireLog().empty());
}

}  // namespace
