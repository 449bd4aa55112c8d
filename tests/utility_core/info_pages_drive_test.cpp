// The information pages on a simulated drive that booted its system firmware from the loader
// blocks, read the way Ellisk reads (no settings: MaxPhyChannel 0).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qxlib/config/image_io.h"
#include "qxlib/proc/loader_download.h"
#include "qxlib/proc/sys_reads.h"
#include "qxlib/tables/table_pages.h"
#include "qxlib/transport/std_commands.h"
#include "qxlib/transport/vendor_commands.h"
#include "tests/proc/loader_fixture.h"
#include "tests/support/drive_table_pages.h"
#include "utility/core/bad_block_pages.h"
#include "utility/core/fw_param_page.h"
#include "utility/core/smart_pages.h"
#include "utility/core/ssd_pages.h"

namespace {

using loader_test::kPage;
using loader_test::kLoaderPort;

// Prepares a drive from end to end before each test: SetUp builds an image and a set of defect,
// early and remap pages, downloads them to the loader blocks, restarts the drive from there, waits
// until it identifies itself and reads its information page. The tests then alter the simulated
// firmware, RAM or flash and check what the page builders return. The page buffer, the four table
// buffers and the bad-block map are members shared by successive calls within a test, so results
// from an earlier call remain in them until overwritten or cleared.
class InfoPagesDrive : public loader_test::LoaderDrive {
 protected:
  void SetUp() override {
    LoaderDrive::SetUp();
    loader_test::MakeImage(folder_, "QXSSD", {{40000, 0x100000, true}, {20000, 0x200000, false},
                                              {16384, 0x300000, false}, {30000, 0x400000, true}});
    std::vector<BYTE> list(kLdrTableListPages * kPage);
    // Every page first gets its own fill value, so pages not replaced below stay distinguishable
    // from one another.
    for (int k = 0; k < kLdrTableListPages; ++k) std::memset(list.data() + k * kPage, 0x30 + k, kPage);
    // Tables of channels 0 and 1: plane 0 of unit 0x20 + channel bad and remapped; on channel 0
    // also unit 10, both planes bad and not remapped.
    const auto place = [&](int index, const table_fixture::Page& page) {
      // The index counts from the start of the loader block's tables, while the list begins at
      // kLdrTableFirstIndex, hence the subtraction. An index below that would write before the
      // buffer.
      std::copy(page.begin(), page.end(), list.begin() + (index - kLdrTableFirstIndex) * kPage);
    };
    place(kLdrDefectFirstIndex, table_fixture::DefectPage(kPage, 0, {{0x20, 1}, {0x0A, 2}}));
    place(kLdrDefectFirstIndex + 1, table_fixture::DefectPage(kPage, 1, {{0x21, 1}}));
    place(kLdrEarlyFirstIndex, table_fixture::EarlyPage(kPage, {0x0A, 0x20}));
    place(kLdrEarlyFirstIndex + 1, table_fixture::EarlyPage(kPage, {0x21}));
    place(kLdrRemapFirstIndex, table_fixture::RemapPage(kPage, {{0x20, 0x30}}));
    place(kLdrRemapFirstIndex + 1, table_fixture::RemapPage(kPage, {{0x21, 0x31}}));
    std::vector<BYTE> response(256 * 1024);
    ASSERT_TRUE(VP_DownloadToLoaderBlock(kLoaderPort, response.data(), response.size(), list.data(), list.size(),
                                         "SN0123456789", "00A0B10000001234", ""));
    // The restart has to follow the download, since the drive boots from the blocks just written.
    ASSERT_EQ(VC_LDR_CmdJumpToROM(kLoaderPort, 0), 1);
    BYTE identify[4096];
    bool answered = false;
    // Up to 50 attempts with 100 ms after each failed one, so the wait is at most about 5 seconds
    // of sleeping. The vendor commands below are sent only once the drive answers.
    for (int poll = 0; poll < 50 && !answered; ++poll) {
      answered = VC_STD_Identify(kLoaderPort, identify, 1) == 1;
      if (!answered) platform::SleepMs(100);
    }
    ASSERT_TRUE(answered);
    ASSERT_EQ(VC_EnableVendorCmd(kLoaderPort), 1);
    AP_INIState.MaxPhyChannel = 0;  // the utility reads no settings
    ASSERT_TRUE(VP_ReadInfoPage(kLoaderPort, page_.data(), page_.size()));
  }
  // Hands out bare pointers into the member vectors, so these must not be resized while a parse
  // uses them.
  ellisk::SystemTableBuffers Tables() { return {defect_.data(), early_.data(), remap_.data(), vremap_.data()}; }

  std::vector<BYTE> page_ = std::vector<BYTE>(256 * 1024);
  // Filled with a nonzero value, so a parse that counted on receiving a zeroed buffer would pick
  // up 0xEE bytes.
  std::vector<BYTE> defect_ = std::vector<BYTE>(ellisk::kSystemTableBytes, 0xEE);
  std::vector<BYTE> early_ = std::vector<BYTE>(ellisk::kSystemTableBytes);
  std::vector<BYTE> remap_ = std::vector<BYTE>(ellisk::kSystemTableBytes);
  std::vector<BYTE> vremap_ = std::vector<BYTE>(ellisk::kSystemTableBytes, 0xEE);
  std::vector<WORD> map_ = std::vector<WORD>(ellisk::kBadBlockMapEntries);
};

TEST_F(InfoPagesDrive, SmartPagesFollowTheDrivesVersion) {
  ellisk::SmartPages pages = ellisk::ShowSMARTInfo(kLoaderPort, page_.data());
  ASSERT_TRUE(pages.health_read);
  ASSERT_TRUE(pages.vendor_read);
  EXPECT_EQ(pages.health.Cell(2, 2), "0000000000000139");  // 313 K
  EXPECT_NE(pages.health.Cell(2, 11), "0000000000000000") << "power cycles of the drive";
  EXPECT_EQ(pages.vendor.columns, 5);
  EXPECT_EQ(pages.vendor.Cell(0, 1), "A9");

  firmware_->Ram().Write(0x3A8, std::vector<std::uint8_t>{0x03, 0x00});
  // Changing RAM alone does not switch the layout. The version is picked up when the information
  // page is read, so without this call the vendor page would keep its 5 columns.
  ASSERT_TRUE(VP_ReadInfoPage(kLoaderPort, page_.data(), page_.size()));
  pages = ellisk::ShowSMARTInfo(kLoaderPort, page_.data());
  ASSERT_TRUE(pages.vendor_read);
  EXPECT_EQ(pages.vendor.columns, 3);
  EXPECT_EQ(pages.vendor.Cell(2, 2), "0003");

  // A drive that answers no log: nothing is shown as data.
  drive_->WithController([](simdrive::NvmeController& controller) { controller.DropOffBus(); });
  // The buffer still holds the logs of the previous call, so zero rows show that old bytes are not
  // presented as this drive's data.
  pages = ellisk::ShowSMARTInfo(kLoaderPort, page_.data());
  EXPECT_FALSE(pages.health_read);
  EXPECT_EQ(pages.health.rows, 0);
  EXPECT_EQ(pages.vendor.rows, 0);
}

TEST_F(InfoPagesDrive, BadBlockReportMapAndErasedCountBrackets) {
  // The values are unit, error type and channel mask: mask 0x2 has bit 1 set, so unit 5 is
  // reported on channel 1 alone.
  firmware_->AddBadUnit(0, {0x05, 3, 0x2});  // ECC over on channel 1
  firmware_->AddBadUnit(0, {0x06, 1, 0x3});  // early bad: listed, not mapped
  // Unit 10 of channel 0 is bad by the drive's tables (type 7).
  ellisk::BadBlockReport report = ellisk::ParseBadBlockInfo(kLoaderPort, Tables(), map_.data());
  ASSERT_TRUE(report.walked);
  EXPECT_EQ(report.detail.rfind("ErrType 1 (Early Bad)\r\n", 0), 0u);
  EXPECT_NE(report.detail.find("CH=1  CE=0  BlockU=0x0005  ErrType=3\r\n"), std::string::npos);
  // With two planes per unit, block = unit * 2 + plane: unit 0x20, plane 0 gives block 0x40, and
  // unit 0x21 on channel 1 gives 0x42.
  EXPECT_NE(report.detail.find("CH=0  CE=0  Block=0x0040\r\n"), std::string::npos) << "defect page of channel 0";
  EXPECT_NE(report.detail.find("CH=1  CE=0  Block=0x0042\r\n"), std::string::npos) << "defect page of channel 1";
  EXPECT_NE(report.summary.find("01/00       1     1        3     2       1        0         1       0\n"),
            std::string::npos)
      << report.summary;
  EXPECT_EQ(map_[ellisk::BadBlockMapIndex(1, 0, 5)], 1);
  EXPECT_EQ(map_[ellisk::BadBlockMapIndex(0, 0, 10)], 1);
  // Unit 6 was reported as type 1 on both channels, and that type leaves no mark in the map.
  EXPECT_EQ(map_[ellisk::BadBlockMapIndex(0, 0, 6)], 0);
  EXPECT_EQ(early_[0], 0x45) << "early table page of channel 0";
  // The channels' pages lie one after another, so offset kPage is the first byte of channel 1's
  // page.
  EXPECT_EQ(remap_[kPage], 0x9E) << "remap table page of channel 1";

  // The next refresh's erase-count page brackets what the parse marked.
  ASSERT_EQ(VC_SYS_GetEraseCount(kLoaderPort, page_.data(), 64, 0, 0), 1);
  const auto lines = ellisk::EraseCountLines(qx::DriveFlashSet(kLoaderPort), page_.data(), 64 * 512, map_.data());
  EXPECT_EQ(lines[1 + 5], "0005\tX\tX\t");
  // Block 10 is plane 0 of unit 5 (10 / 2), erased first on channel 1 and then on channel 0.
  firmware_->Flash().Erase({1, 0, 10});
  ASSERT_EQ(VC_SYS_GetEraseCount(kLoaderPort, page_.data(), 64, 0, 0), 1);
  firmware_->Flash().Erase({0, 0, 10});
  ASSERT_EQ(VC_SYS_GetEraseCount(kLoaderPort, page_.data(), 64, 0, 0), 1);
  const auto after = ellisk::EraseCountLines(qx::DriveFlashSet(kLoaderPort), page_.data(), 64 * 512, map_.data());
  // Both channels now count 1, but only channel 1 was marked by the parse, so only its count is
  // bracketed.
  EXPECT_EQ(after[1 + 5], "0005\t1\t[1]\t");

  // Once the list is rebuilt, another drive at this index starts without brackets.
  ellisk::ClearBadBlockMap(map_.data());
  // The counts in the buffer are unchanged; clearing the map alone removes the brackets.
  EXPECT_EQ(ellisk::EraseCountLines(qx::DriveFlashSet(kLoaderPort), page_.data(), 64 * 512, map_.data())[1 + 5],
            "0005\t1\t1\t");
}

TEST_F(InfoPagesDrive, AnotherControllerGivesTheLegendAndZeros) {
  firmware_->Ram().Write(448 + 46, std::vector<std::uint8_t>{'X', 'X', 'X', 'X', 'X', 'X'});
  ASSERT_TRUE(VP_ReadInfoPage(kLoaderPort, page_.data(), page_.size()));
  // The same entry produced a CH=1 line in the test above. Here the walk still succeeds, but the
  // entry is neither listed nor counted, because the changed RAM text was read in just before.
  firmware_->AddBadUnit(0, {0x05, 3, 0x2});
  const ellisk::BadBlockReport report = ellisk::ParseBadBlockInfo(kLoaderPort, Tables(), map_.data());
  ASSERT_TRUE(report.walked);
  EXPECT_EQ(report.detail.find("CH="), std::string::npos);
  EXPECT_NE(report.detail.find("ErrType 6 (Erase Fail)\r\n"), std::string::npos);
  EXPECT_NE(report.summary.find("00/00       0     0        0     0       0        0         0       0\n"),
            std::string::npos);
  EXPECT_NE(report.summary.find("SUM         0     0"), std::string::npos);
}

TEST_F(InfoPagesDrive, HostileDriveDataStaysBounded) {
  // A list claiming 65,535 entries, units beyond the map, every mask bit set.
  std::vector<std::uint8_t> reply(kBadUnitListBytes);
  qx::PutLe16(reply.data(), 0xFFFF);
  // Entries of 8 bytes follow a 4-byte header: unit in 16 bits, a type byte, then a 32-bit channel
  // mask at offset 4. The bound keeps a partial entry at the end from being written.
  for (std::size_t at = 4; at + 8 <= reply.size(); at += 8) {
    // The header is smaller than an entry, so the division drops it: offsets 4, 12 and 20 give
    // entries 0, 1 and 2.
    const std::size_t n = at / 8;
    // Every third entry names a unit from 5000 upwards, past the 4096 units the others wrap around
    // in.
    qx::PutLe16(reply.data() + at, static_cast<WORD>(n % 3 ? n % 4096 : 5000 + n));
    reply[at + 2] = static_cast<BYTE>(n % 8);
    qx::PutLe32(reply.data() + at + 4, 0xFFFFFFFF);
  }
  firmware_->SetBadUnitReply(0, reply);
  const ellisk::BadBlockReport report = ellisk::ParseBadBlockInfo(kLoaderPort, Tables(), map_.data());
  ASSERT_TRUE(report.walked);
  // Traced from entry 4094: 4094 % 3 is 2, so its unit is 4094 = 0x0FFE, and 4094 % 8 gives type
  // 6. The last units of the table must still be accepted.
  EXPECT_NE(report.detail.find("CH=1  CE=0  BlockU=0x0FFE  ErrType=6\r\n"), std::string::npos);
  // Entry 0 carries unit 5000, which would print as 0x1388 and be caught by this prefix.
  EXPECT_EQ(report.detail.find("BlockU=0x1"), std::string::npos) << "no unit beyond the table";
  EXPECT_EQ(map_[ellisk::BadBlockMapIndex(1, 0, 0x0FFE)], 1);

  // A list that cannot be read ends the walk with the heading only.
  firmware_->Faults().phase_faults.push_back({0x00, simdrive::FirmwareFaults::Phase::Command, 0});
  // The table buffers and the map still hold the first walk's results, so the bare text below also
  // shows that nothing of them is carried over.
  const ellisk::BadBlockReport failed = ellisk::ParseBadBlockInfo(kLoaderPort, Tables(), map_.data());
  EXPECT_FALSE(failed.walked);
  EXPECT_EQ(failed.detail, ellisk::kNoBadBlockInfoText);
  EXPECT_EQ(failed.summary.find("SUM"), std::string::npos);
}

// Refuses the command of a RAM read at one address.
class FailingRamRead : public simdrive::VendorFirmware {
 public:
  // Shares ownership of the wrapped firmware, which the fixture keeps using as well.
  FailingRamRead(std::shared_ptr<simdrive::Firmware> inner, std::uint32_t address)
      : inner_(std::move(inner)), address_(address) {}
  std::uint16_t VendorWrite(std::uint8_t sub_code, std::span<const std::uint8_t> data) override {
    // The size test has to stand before the byte accesses. The address is stored high byte first,
    // so 512 arrives as 00 00 02 00 in bytes 4 to 7.
    if (sub_code == 0xFF && data.size() >= 8 && data[2] == 0x86 &&
        static_cast<std::uint32_t>(data[4] << 24 | data[5] << 16 | data[6] << 8 | data[7]) == address_) {
      // Refused before the wrapped firmware sees the command, so its state does not change.
      return simdrive::kNvmeInternalError;
    }
    return inner_->VendorWrite(sub_code, data);
  }
  std::uint16_t VendorRead(std::uint8_t sub_code, std::span<std::uint8_t> data) override {
    return inner_->VendorRead(sub_code, data);
  }
  // Passed on so that the wrapped firmware keeps up with program changes while the wrapper is
  // installed.
  void OnProgramChanged(simdrive::Program now_running) override { inner_->OnProgramChanged(now_running); }
  bool FillLogPage(std::uint8_t id, std::span<std::uint8_t> page) const override { return inner_->FillLogPage(id, page); }

 private:
  std::shared_ptr<simdrive::Firmware> inner_;
  std::uint32_t address_;
};

TEST_F(InfoPagesDrive, FirmwareParametersFromTheDownloadedPage) {
  // Wipes what SetUp read, so the lines below can only come from reads made by this call.
  std::fill(page_.begin(), page_.end(), BYTE{0});
  const auto lines = ellisk::ShowFWParamInfo(kLoaderPort, page_.data());
  auto has = [](const std::vector<std::string>& shown, const std::string& line) {
    return std::find(shown.begin(), shown.end(), line) != shown.end();
  };
  EXPECT_EQ(lines.front(), "g_factory_identify:");
  EXPECT_TRUE(has(lines, "  PCI-VID : 0x1e4b"));
  EXPECT_TRUE(has(lines, "g_dpd_param_sys:"));
  EXPECT_TRUE(has(lines, "param_tab:"));
  // The feature and security words as the download wrote them into the parameter page.
  std::array<BYTE, 512> ram{};
  ASSERT_EQ(VC_LDR_CmdReadRam(kLoaderPort, ram.data(), 1, 512), 1);
  // The parameter block lies 256 bytes into the piece, and bit 5 of the word at 0x98 turns the
  // UART output off. Taking the expected text from the drive's own value keeps the test
  // independent of the setting downloaded.
  const DWORD feature = qx::GetLe32(ram.data() + 256 + 0x98);
  EXPECT_TRUE(has(lines, std::string("  Uart Output : ") + ((feature & 0x20) ? "Disable" : "Enable")));

  // Address 512 is where the parameter block was read from above; reads at other addresses still
  // pass.
  auto wrapper = std::make_shared<FailingRamRead>(firmware_, 512);
  drive_->WithController([&](simdrive::NvmeController& controller) { controller.SetFirmware(wrapper); });
  const auto partial = ellisk::ShowFWParamInfo(kLoaderPort, page_.data());
  EXPECT_TRUE(has(partial, "  PCI-VID : 0x1e4b"));
  EXPECT_TRUE(has(partial, "param_tab:"));
  // Only the lines built from the refused read are missing. The identity lines and the table after
  // them are still shown, so one failed read does not end the page.
  EXPECT_FALSE(has(partial, "g_flash_timing:"));
}

}  // namespace
