// Reads through the system firmware of a simulated drive that booted from its loader blocks:
// the info page into the port's own flash description, the defect and early tables, the
// bad-unit counters, raw page reads, and the host-side partition check.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "qxlib/config/image_io.h"
#include "qxlib/proc/loader_download.h"
#include "qxlib/proc/sys_reads.h"
#include "qxlib/transport/std_commands.h"
#include "qxlib/transport/vendor_commands.h"
#include "simdrive/nvme_controller.h"
#include "tests/proc/loader_fixture.h"
#include "tests/support/drive_table_pages.h"

namespace {

using loader_test::kPage;
using loader_test::kLoaderPort;

// Puts the drive into its system firmware before each test body: build an image, compose the table
// pages, download to the loader blocks, restart, wait for an answer, enable vendor commands. A
// failed ASSERT in SetUp ends it, and gtest then skips the test body.
class SystemFirmware : public loader_test::LoaderDrive {
 protected:
  void SetUp() override {
    LoaderDrive::SetUp();
    loader_test::MakeImage(folder_, "QXSSD", {{40000, 0x100000, true}, {20000, 0x200000, false},
                                              {16384, 0x300000, false}, {30000, 0x400000, true}});
    // Each page gets its own fill byte (0x30, 0x31 and so on), so a read that returns the wrong
    // page shows in its first byte. The table pages placed below overwrite some of these.
    for (int k = 0; k < kLdrTableListPages; ++k) std::memset(list_.data() + k * kPage, 0x30 + k, kPage);
    // The tables of both channels: block unit 5 bad on both (plane 0 on channel 0, plane 1 on
    // channel 1), unit 10 on channel 1 with both planes, unit 7 of channel 0 remapped.
    const auto place = [&](int index, const table_fixture::Page& page) {
      std::copy(page.begin(), page.end(), list_.begin() + (index - kLdrTableFirstIndex) * kPage);
    };
    place(kLdrDefectFirstIndex, table_fixture::DefectPage(kPage, 0, {{5, 1}, {7, 0}}));
    place(kLdrDefectFirstIndex + 1, table_fixture::DefectPage(kPage, 1, {{5, 0}, {10, 2}}));
    place(kLdrEarlyFirstIndex, table_fixture::EarlyPage(kPage, {5, 7}));
    place(kLdrEarlyFirstIndex + 1, table_fixture::EarlyPage(kPage, {5, 10}));
    // Unit 7 has to appear in three pages of channel 0: defect, early and remap. The remap page of
    // channel 1 has no entries.
    place(kLdrRemapFirstIndex, table_fixture::RemapPage(kPage, {}, {{7, 30}}));
    place(kLdrRemapFirstIndex + 1, table_fixture::RemapPage(kPage));
    // Must follow the place() calls, since copying the early page afterwards would restore the
    // mark, and must precede the download that sends list_ to the drive.
    if (cut_early_table_) qx::PutWord(list_.data() + (kLdrEarlyFirstIndex + 1 - kLdrTableFirstIndex) * kPage + 22, 0);
    std::vector<BYTE> response(256 * 1024);
    ASSERT_TRUE(VP_DownloadToLoaderBlock(kLoaderPort, response.data(), response.size(), list_.data(), list_.size(),
                                         "SN0123456789", "00A0B10000001234", ""));
    ASSERT_EQ(VC_LDR_CmdJumpToROM(kLoaderPort, 0), 1);
    BYTE identify[4096];
    bool answered = false;
    // The drive needs time to come up after the jump, so Identify is retried up to 50 times with
    // 100 ms between tries, about five seconds of sleep at most.
    for (int poll = 0; poll < 50 && !answered; ++poll) {
      answered = VC_STD_Identify(kLoaderPort, identify, 1) == 1;
      if (!answered) platform::SleepMs(100);
    }
    ASSERT_TRUE(answered);
    ASSERT_EQ(VC_EnableVendorCmd(kLoaderPort), 1);
  }
  // A default member initializer cannot use parentheses directly, and braces around the number
  // would risk an element list, hence the explicit vector of the wanted size.
  std::vector<BYTE> buffer_ = std::vector<BYTE>(256 * 1024);
  std::vector<BYTE> list_ = std::vector<BYTE>(kLdrTableListPages * kPage);
  bool cut_early_table_ = false;  // the early table of channel 1 loses its end mark
};

TEST_F(SystemFirmware, InfoPageFillsThePortsOwnFlashDescription) {
  // Both versions are stored low byte first: 2B 1A reads as 0x1A2B and gives "1A2B", and the 05 00
  // four bytes further on gives "0005".
  firmware_->Ram().Write(0x3A8, std::vector<std::uint8_t>{0x2B, 0x1A, 0, 0, 5, 0, 0, 0});
  // What the station holds for other drives must not change.
  AP_FlashSet.wPageNoTable[5] = 999;
  AP_FlashSet.sFlashFullName = "STATION FLASH";
  AP_Instance[kLoaderPort].aLoaderBlockNo[1][0][0] = 3;  // stale number of an earlier drive

  ASSERT_TRUE(VP_ReadInfoPage(kLoaderPort, buffer_.data(), buffer_.size()));
  EXPECT_STREQ(AP_Variable.SyS_FM_CUSTOMIZE_Ver.c_str(), "1A2B");
  EXPECT_STREQ(AP_Variable.SyS_FM_CUSTOMIZE_FEATURE_Ver.c_str(), "0005");
  EXPECT_STREQ(qx::g_DriveVariable[kLoaderPort].SyS_FM_CUSTOMIZE_Ver.c_str(), "1A2B");
  const FlashSetRecord& drive = qx::DriveFlashSet(kLoaderPort);
  EXPECT_EQ(drive.wPageNoTable[5], 5);
  EXPECT_STREQ(drive.sFlashFullName.c_str(), "TEST FLASH 256GB");
  EXPECT_EQ(drive.bPageSector, 32);
  EXPECT_EQ(drive.ucChannel, 2);
  EXPECT_EQ(AP_FlashSet.wPageNoTable[5], 999);
  EXPECT_STREQ(AP_FlashSet.sFlashFullName.c_str(), "STATION FLASH");
  EXPECT_EQ(AP_Instance[kLoaderPort].aLoaderBlockNo[0][0][1], 1);
  EXPECT_EQ(qx::g_LoaderBlockCopies[kLoaderPort][0][0], 2);
  // The copy count is what tells "no loader block" from "block 0", because 0 is also a valid block
  // number. The stale 3 set above must therefore be cleared and the count be zero.
  EXPECT_EQ(qx::g_LoaderBlockCopies[kLoaderPort][1][0], 0);
  EXPECT_EQ(AP_Instance[kLoaderPort].aLoaderBlockNo[1][0][0], 0);

  // A parameter page whose geometry cannot be right is refused.
  firmware_->Ram().Write(1216 + 9, std::vector<std::uint8_t>{0});  // no planes
  // The same call succeeded above and only this one byte has changed, so the refusal comes from
  // the geometry check.
  EXPECT_FALSE(VP_ReadInfoPage(kLoaderPort, buffer_.data(), buffer_.size()));
}

TEST_F(SystemFirmware, DefectAndEarlyTablesOfEveryChannel) {
  ASSERT_TRUE(VP_ReadInfoPage(kLoaderPort, buffer_.data(), buffer_.size()));
  ASSERT_TRUE(VP_ReadDefectEarlyTables(kLoaderPort, buffer_.data(), buffer_.size()));
  // A reference, so the comparisons after the second read see the refilled buffers.
  const InstanceRecord& instance = AP_Instance[kLoaderPort];
  for (int k = 0; k < 2; ++k) {
    // Both buffers hold one page per channel, back to back. Channel k's defect page is page k of
    // the downloaded list and its early page is page 8 + k.
    EXPECT_EQ(std::memcmp(instance.pDefectPageBuf + k * kPage, list_.data() + k * kPage, kPage), 0) << k;
    EXPECT_EQ(std::memcmp(instance.pEarlyPageBuf + k * kPage, list_.data() + (8 + k) * kPage, kPage), 0) << k;
  }
  // Die (0,0) without its loader blocks: the next die's copy serves.
  for (std::uint16_t block = 0; block < 2; ++block) firmware_->Flash().Erase({0, 0, block});
  // Without clearing, the pages left by the first read would satisfy the comparison even if the
  // second read delivered nothing.
  std::memset(instance.pDefectPageBuf, 0, 2 * kPage);
  ASSERT_TRUE(VP_ReadDefectEarlyTables(kLoaderPort, buffer_.data(), buffer_.size()));
  EXPECT_EQ(std::memcmp(instance.pDefectPageBuf + kPage, list_.data() + kPage, kPage), 0);
  // Without an info page in any loader block there is nothing to read.
  for (std::uint8_t channel = 0; channel < 2; ++channel) {
    for (std::uint16_t block = 0; block < 2; ++block) firmware_->Flash().Erase({channel, 0, block});
  }
  // The loop has now also erased blocks 0 and 1 of channel 1, the copy that served the previous
  // read.
  EXPECT_FALSE(VP_ReadDefectEarlyTables(kLoaderPort, buffer_.data(), buffer_.size()));
}

TEST_F(SystemFirmware, BadUnitsAreCountedByKindChannelAndBank) {
  ASSERT_TRUE(VP_ReadInfoPage(kLoaderPort, buffer_.data(), buffer_.size()));
  // Bad units of the tables: unit 5 on both channels and unit 10 on channel 1 unreplaced (type 7,
  // kind 1); unit 7 of channel 0 remapped (type 1, listed with kind 0). The NAND's own bad blocks
  // are not the system firmware's list.
  firmware_->Flash().MarkBad({0, 0, 40});
  BadUnitCounters counters;
  // Left uninitialized, so the zero totals expected in these tests depend on the call writing the
  // array itself.
  DWORD totals[kBadUnitKinds];
  ASSERT_TRUE(VP_GetSysBadUnits(kLoaderPort, buffer_.data(), buffer_.size(), counters, totals));
  // Index 6 counts a unit only on the channels where it is marked bad: unit 5 on channel 0, units
  // 5 and 10 on channel 1, which makes 1 and 2.
  EXPECT_EQ(counters[0][0][6], 1u);
  EXPECT_EQ(counters[1][0][6], 2u);
  // The index of a kind counts a listed unit on both channels, even if only one has the defect.
  // Units 5 and 10 therefore give 2 on each, although unit 10 is bad on channel 1 alone.
  EXPECT_EQ(counters[0][0][1], 2u);
  EXPECT_EQ(counters[1][0][1], 2u);
  // Of 4,096 units, 5 and 10 leave kind 0 and 4,094 remain. The remapped unit 7 still counts as
  // kind 0.
  EXPECT_EQ(counters[1][0][0], 4094u);
  EXPECT_EQ(counters[2][0][1], 0u) << "channels beyond the drive stay zero";
  // Totals add up both channels: 2 + 2 for kind 1, 1 + 2 for index 6.
  EXPECT_EQ(totals[1], 4u);
  EXPECT_EQ(totals[6], 3u);
  EXPECT_EQ(totals[0], 2u * 4094u);

  // The mapping is not a plain subtraction: 8 minus the type fits 7, 6 and 5, but type 3 gives
  // kind 4.
  EXPECT_EQ(qx::BadUnitKind(7), 1);
  EXPECT_EQ(qx::BadUnitKind(6), 2);
  EXPECT_EQ(qx::BadUnitKind(5), 3);
  EXPECT_EQ(qx::BadUnitKind(3), 4);
  EXPECT_EQ(qx::BadUnitKind(1), 0);
  // The size passed in decides, not the real size of buffer_: one byte less than a whole list is
  // refused.
  EXPECT_FALSE(VP_GetSysBadUnits(kLoaderPort, buffer_.data(), kBadUnitListBytes - 1, counters, totals));
}

// A fixture of its own is needed because SetUp has already downloaded the tables by the time a
// test body could set the flag.
class SystemFirmwareWithACutTable : public SystemFirmware {
 protected:
  void SetUp() override {
    cut_early_table_ = true;
    SystemFirmware::SetUp();
  }
};

TEST_F(SystemFirmwareWithACutTable, AnswersAsADriveWithoutTables) {
  ASSERT_TRUE(VP_ReadInfoPage(kLoaderPort, buffer_.data(), buffer_.size()));
  BadUnitCounters counters;
  DWORD totals[kBadUnitKinds];
  ASSERT_TRUE(VP_GetSysBadUnits(kLoaderPort, buffer_.data(), buffer_.size(), counters, totals));
  // Only channel 1's early table is cut, yet the intact entries of channel 0 are not counted
  // either. The call still succeeds, with all 2 * 4,096 units in kind 0.
  EXPECT_EQ(totals[1], 0u);
  EXPECT_EQ(totals[6], 0u);
  EXPECT_EQ(totals[0], 2u * 4096u);
}

// The drive's firmware with a bad-unit list that claims more entries than its reply holds and
// names block units beyond the table.
class OverfullBadUnits : public simdrive::VendorFirmware {
 public:
  explicit OverfullBadUnits(std::shared_ptr<simdrive::Firmware> inner) : inner_(std::move(inner)) {}
  std::uint16_t VendorWrite(std::uint8_t sub_code, std::span<const std::uint8_t> data) override {
    return inner_->VendorWrite(sub_code, data);
  }
  std::uint16_t VendorRead(std::uint8_t sub_code, std::span<std::uint8_t> data) override {
    // The wrapped firmware handles the read first, so its status is the one returned. Only a
    // sub-code 0 read of exactly the list size has its data replaced.
    const std::uint16_t status = inner_->VendorRead(sub_code, data);
    if (sub_code == 0x00 && data.size() == kBadUnitListBytes) {
      qx::PutLe16(data.data(), 0xFFFF);
      // Entries of 8 bytes follow a 4-byte head. The bound stops before a partial entry at the
      // end, so the loop stays inside the reply however large the claimed count of 65,535 is.
      for (std::size_t at = 4; at + 8 <= data.size(); at += 8) {
        // The first entry names unit 7; the rest name 5000, past the 4,096 units of the table.
        // Type 6 maps to kind 2, and mask 0x1 marks channel 0 only.
        qx::PutLe16(data.data() + at, at == 4 ? 7 : 5000);
        data[at + 2] = 6;
        qx::PutLe32(data.data() + at + 4, 0x1);
      }
    }
    return status;
  }
  // Passed on so that the wrapped firmware keeps following program changes while the wrapper
  // stands in front of it.
  void OnProgramChanged(simdrive::Program now_running) override { inner_->OnProgramChanged(now_running); }

 private:
  std::shared_ptr<simdrive::Firmware> inner_;
};

TEST_F(SystemFirmware, BadUnitListsAreReadOnlyAsFarAsTheyHold) {
  ASSERT_TRUE(VP_ReadInfoPage(kLoaderPort, buffer_.data(), buffer_.size()));
  // Wraps the running firmware rather than a new one, so everything but the bad-unit list still
  // comes from the drive set up above.
  auto wrapper = std::make_shared<OverfullBadUnits>(firmware_);
  drive_->WithController([&](simdrive::NvmeController& controller) { controller.SetFirmware(wrapper); });
  BadUnitCounters counters;
  DWORD totals[kBadUnitKinds];
  ASSERT_TRUE(VP_GetSysBadUnits(kLoaderPort, buffer_.data(), buffer_.size(), counters, totals));
  // 4,095 entries fit the reply; only unit 7 lies inside the table, the others are ignored.
  EXPECT_EQ(counters[0][0][2], 1u);
  EXPECT_EQ(counters[1][0][2], 1u);
  // The kind is counted on both channels, but index 6 follows the mask 0x1, so channel 1 stays at
  // zero.
  EXPECT_EQ(counters[0][0][6], 1u);
  EXPECT_EQ(counters[1][0][6], 0u);
}

TEST_F(SystemFirmware, RawReadsStayInsideTheBuffer) {
  ASSERT_TRUE(VP_ReadInfoPage(kLoaderPort, buffer_.data(), buffer_.size()));
  // Every channel: two pages of 16 KiB.
  EXPECT_EQ(VA_SysReadPage(kLoaderPort, 2, 0, 0, 0, 9, 1, 1, buffer_.data(), 2 * kPage, 32), 1);
  EXPECT_EQ(buffer_[0], 0xE9) << "defect table of channel 0";
  EXPECT_EQ(buffer_[kPage], 0xE9);
  std::vector<BYTE> one(kPage, 0xEE);
  // The same two-channel read needs 2 * kPage bytes but is offered one page. It must fail before
  // touching the buffer, which the 0xEE fill shows.
  EXPECT_EQ(VA_SysReadPage(kLoaderPort, 2, 0, 0, 0, 9, 1, 1, one.data(), one.size(), 32), 0);
  EXPECT_EQ(one[0], 0xEE) << "nothing cleared or read";
  EXPECT_EQ(VA_SysReadPage(kLoaderPort, 1, 0, 0, 0, 34, 1, 1, one.data(), one.size(), 32), 1);
  // This page was not replaced by a table, so it still holds the fill byte of its place in the
  // list.
  EXPECT_EQ(one[0], 0x30 + 34 - kLdrTableFirstIndex);
}

class Partitions : public loader_test::LoaderDrive {
 protected:
  // Pads or cuts the data to one 512-byte sector. A failed ASSERT here leaves only this helper;
  // the calling test goes on.
  void WriteSector(DWORD lba, const std::vector<BYTE>& sector) {
    std::vector<BYTE> data = sector;
    data.resize(512, 0);
    ASSERT_EQ(VC_STD_Write(kLoaderPort, data.data(), 1, lba, 0), 1);
  }
  // Builds one sector of four 128-byte partition entries with a basic data entry at the zero-based
  // position given; 4 or more leaves the sector empty.
  std::vector<BYTE> Gpt(int basic_entry) {
    std::vector<BYTE> entries(512, 0);
    static const BYTE kBasic[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                    0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
    if (basic_entry < 4) {
      std::memcpy(entries.data() + 128 * basic_entry, kBasic, 16);
      // The first LBA is a 64-bit field at offset 32; writing its low half is enough because the
      // rest is already zero. Sector 2048 is where the test puts the boot sector.
      qx::PutLe32(entries.data() + 128 * basic_entry + 32, 2048);
    }
    return entries;
  }
};

TEST_F(Partitions, DataPartitionsAreFound) {
  std::vector<BYTE> boot(512, 0);
  std::memcpy(boot.data() + 3, "NTFS    ", 8);
  std::vector<BYTE> gpt_header(512, 0);
  std::memcpy(gpt_header.data(), "EFI PART", 8);
  std::vector<BYTE> mbr(512, 0);
  // The partition table starts at 446 with 16-byte entries whose type is at offset 4, so the third
  // entry's type is at 446 + 32 + 4 = 482.
  mbr[450 + 32] = 7;
  mbr[510] = 0x55;
  mbr[511] = 0xAA;

  // Sectors keep their contents from step to step, so each check builds on the writes before it
  // and the order matters.
  WriteSector(0, mbr);
  EXPECT_EQ(VP_FindNtfsPartition(kLoaderPort), 1) << "MBR type 7 in the third entry";
  mbr[511] = 0;
  WriteSector(0, mbr);
  EXPECT_EQ(VP_FindNtfsPartition(kLoaderPort), 0) << "no signature, no GPT";
  WriteSector(1, gpt_header);
  WriteSector(2, Gpt(1));
  WriteSector(2048, boot);
  EXPECT_EQ(VP_FindNtfsPartition(kLoaderPort), 1) << "GPT basic data in the second entry";
  // The NTFS boot sector is still at 2048, so the entry's position alone causes the different
  // result.
  WriteSector(2, Gpt(3));
  EXPECT_EQ(VP_FindNtfsPartition(kLoaderPort), 0) << "the fourth entry is not looked at";
  WriteSector(2, Gpt(0));
  // Entry 0 is within the range searched, so the wiped boot sector is what makes this one fail.
  WriteSector(2048, std::vector<BYTE>(512, 0));
  EXPECT_EQ(VP_FindNtfsPartition(kLoaderPort), 0) << "basic data without NTFS";
}

}  // namespace
