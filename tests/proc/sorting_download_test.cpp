// The sorting line's download: pattern pages and the sorting firmware with its parameter
// pages in the loader blocks, or the sorting firmware in the SPI flash; the drive then boots
// the sorting firmware and reports its status.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qxlib/config/image_io.h"
#include "qxlib/proc/inherit.h"
#include "qxlib/proc/loader_download.h"
#include "qxlib/transport/std_commands.h"
#include "qxlib/transport/vendor_commands.h"
#include "tests/proc/loader_fixture.h"
#include "tests/support/trace_capture.h"

namespace {

using loader_test::kPage;
using loader_test::kLoaderPort;

class SortingDownload : public loader_test::LoaderDrive {
 protected:
  void SetUp() override {
    LoaderDrive::SetUp();
    AP_INIState.ToolMode = 1;
    auto& m = AP_RDT_PARA_MAP;
    // These offsets count from the start of the parameter part, which is 0xC000 bytes or three 16
    // KB pages. 0x3A00 lies near the end of the first page, so the table there runs on into the
    // second, and 0x8000 is the first byte of the third.
    m.dwDPDOffset = 0x04E0;
    m.dwCmdBinAOffset = 0x0900, m.dwCmdBinALength = 256;
    m.dwCmdBinBOffset = 0x0A00, m.dwCmdBinBLength = 512;
    m.dwCmdBinCOffset = 0x0C00, m.dwCmdBinCLength = 1024;
    m.dwCmdBinDOffset = 0x3500, m.dwCmdBinDLength = 1024;
    m.dwDecodeLDPCOffset = 0x1400;
    m.dwEncodeLDPCOffset = 0x2900;
    m.dwRetryOffset = 0x3A00;
    m.dwTMCOffset = 0x8000;
    // Image part 0 is the three-page parameter part and carries the signature.
    loader_test::MakeImage(folder_, "QXRDT", {{0xC000, 0, true}, {0x6000, 0x100000, false}});
  }

  // Jumps to the ROM and waits for the drive to answer again, with up to 50 Identify tries 100 ms
  // apart, about 5 seconds. Vendor mode is turned on last, once the drive answers, for the RAM and
  // status reads that follow.
  bool Boot() {
    if (VC_LDR_CmdJumpToROM(kLoaderPort, 0) != 1) return false;
    BYTE identify[4096];
    for (int poll = 0; poll < 50; ++poll) {
      if (VC_STD_Identify(kLoaderPort, identify, 1) == 1) return VC_EnableVendorCmd(kLoaderPort) == 1;
      platform::SleepMs(100);
    }
    return false;
  }
  // Takes the five signature bytes at 448 out of the first 4096 bytes of RAM. A failed read
  // returns no signature, so the caller's comparison fails.
  std::string RamSignature() {
    BYTE ram[4096] = {};
    if (VC_LDR_CmdReadRam(kLoaderPort, ram, 8, 0) != 1) return "";
    return std::string(reinterpret_cast<const char*>(ram) + 448, 5);
  }
};

TEST_F(SortingDownload, PatternAndSortingFirmwareThenTheDriveBootsIt) {
  // Filled before the download, which places this page at 0x8000 of the parameter part. Byte 100
  // is 100 x 5 + 1 = 501, stored as 245.
  for (int i = 0; i < 16384; ++i) AP_Instance[kLoaderPort].aTmcParamPage[i] = static_cast<BYTE>(i * 5 + 1);
  std::vector<BYTE> response(256 * 1024);
  ASSERT_TRUE(VP_DownloadToLoaderBlock(kLoaderPort, response.data(), response.size(), nullptr, 0, "SORTSN01", "", ""));
  EXPECT_EQ(AP_Bins_Instance[kLoaderPort].ucCodeCnt, 1);
  for (int index = 8; index <= 12; ++index) {
    const auto pattern = PageAt(0, 1, index);
    EXPECT_EQ(std::string(pattern.begin() + 19, pattern.begin() + 27), "SORTSN01") << index;
    EXPECT_EQ(pattern[kPage - 1], 0xAA);
  }
  EXPECT_EQ(PageAt(1, 0, 13), std::vector<std::uint8_t>(kPage, 0x5A));
  EXPECT_EQ(PageAt(1, 0, 90), std::vector<std::uint8_t>(kPage, 0x5A));
  EXPECT_FALSE(Programmed(0, 0, 91)) << "no timing page on the sorting line";
  // Parts of 3 and 2 pages, then the three parameter pages at 97-99; no filler.
  EXPECT_TRUE(Programmed(0, 0, 99));
  EXPECT_FALSE(Programmed(0, 0, 100));
  const auto param0 = PageAt(0, 0, 97);
  const auto param1 = PageAt(0, 0, 98);
  const auto param2 = PageAt(0, 0, 99);
  EXPECT_EQ(std::memcmp(param0.data() + 448, "QXRDT", 5), 0);
  EXPECT_EQ(std::string(param0.begin() + 0x3A00 + 19, param0.begin() + 0x3A00 + 27), "SORTSN01")
      << "the first page carries the first 16 KB of the parameter block";
  // The second page is the image's own bytes; the third holds the timing page placed at 0x8000.
  EXPECT_EQ(param1[0x1000], static_cast<std::uint8_t>(0x5000 * 13 + 1));
  EXPECT_EQ(param1[0x200], 0xAA) << "the retry table reaches into the second page";
  EXPECT_EQ(param2[0], 1);
  EXPECT_EQ(param2[100], static_cast<std::uint8_t>(100 * 5 + 1));

  ASSERT_TRUE(Boot());
  EXPECT_EQ(RamSignature(), "QXRDT");
  BYTE reply[512] = {};
  BYTE status = 0xAA;
  ASSERT_TRUE(VP_ScanRDTStatus(kLoaderPort, reply, status));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply), 4), "SORT");
}

TEST_F(SortingDownload, SpiImageCarriesTheSortingFirmwareAndBoots) {
  std::vector<std::uint8_t> spi(0x700, 0x3C);
  folder_.Write("SORT/sort_spi.bin", spi);
  AP_Bins.sSpiBinFile = folder_.Path("SORT/sort_spi.bin");
  ASSERT_TRUE(VP_WriteSPICode(kLoaderPort, "SORTSN02"));
  std::vector<std::uint8_t> written(0x700 + 0x12000);
  firmware_->Spi().Read(0, written);
  // Two pairs of length and position replace bytes 0x30 to 0x3F of the SPI file; byte 0x2F just
  // before them keeps its value. Part 0 goes right behind the 0x700 file bytes and part 1 behind
  // that, at 0x700 + 0xC000 = 0xC700.
  EXPECT_EQ(qx::GetLe32(written.data() + 0x30), 0xC000u);
  EXPECT_EQ(qx::GetLe32(written.data() + 0x34), 0x700u);
  EXPECT_EQ(qx::GetLe32(written.data() + 0x38), 0x6000u);
  EXPECT_EQ(qx::GetLe32(written.data() + 0x3C), 0xC700u);
  EXPECT_EQ(written[0x2F], 0x3C);
  EXPECT_EQ(std::memcmp(written.data() + 0x700 + 448, "QXRDT", 5), 0);
  EXPECT_EQ(std::string(written.begin() + 0x700 + 0x3A00 + 19, written.begin() + 0x700 + 0x3A00 + 27), "SORTSN02");
  // No flash page is programmed, so the sorting firmware that boots below comes from the SPI
  // flash.
  EXPECT_EQ(firmware_->Flash().ProgrammedPageCount(), 0u);

  ASSERT_TRUE(Boot());
  EXPECT_EQ(RamSignature(), "QXRDT");
}

TEST_F(SortingDownload, SpiImagesThatDoNotFitAreRefused) {
  folder_.Write("SORT/big_spi.bin", std::vector<std::uint8_t>(kSpiImageMaxBytes + 1, 1));
  AP_Bins.sSpiBinFile = folder_.Path("SORT/big_spi.bin");
  EXPECT_FALSE(VP_WriteSPICode(kLoaderPort, "SN"));
  // The two pairs end at byte 0x3F, so a file needs 0x40 bytes to hold them; this one is a byte
  // short.
  folder_.Write("SORT/short_spi.bin", std::vector<std::uint8_t>(0x3F, 1));
  AP_Bins.sSpiBinFile = folder_.Path("SORT/short_spi.bin");
  EXPECT_FALSE(VP_WriteSPICode(kLoaderPort, "SN"));
  AP_Bins.sSpiBinFile = folder_.Path("SORT/missing.bin");
  EXPECT_FALSE(VP_WriteSPICode(kLoaderPort, "SN"));
  std::vector<std::uint8_t> spi(64);
  firmware_->Spi().Read(0, spi);
  EXPECT_EQ(spi, std::vector<std::uint8_t>(64, 0)) << "nothing written";
}

}  // namespace

namespace {

TEST_F(SortingDownload, PatternPagesStoreNoStepCodeAndCodePagesStore166) {
  // Info page 4 writes, certificate 4, LDPC 24: the first pattern page is write 33, the first
  // code page (index 92) write 4 x 92 + 1 - 4 (no timing page on this line).
  const struct {
    // A page index takes four writes. With index 91 left out, 91 indices or 364 writes come before
    // index 92, whose first write is therefore 365. A code of -1 means that no step code is
    // expected.
    int write;
    int code;
  } cases[] = {{33, -1}, {4 * 91 + 1, 166}};
  for (const auto& c : cases) {
    // New firmware gives each case blank flash and a fresh write count; pages left from the first
    // run could not be programmed again.
    firmware_ = InstallFirmware(*drive_, loader_test::TestGeometry());
    firmware_->Faults().phase_faults.push_back({0x8A, simdrive::FirmwareFaults::Phase::Command, c.write});
    std::vector<BYTE> response(256 * 1024);
    TraceCapture trace;
    EXPECT_FALSE(VP_DownloadToLoaderBlock(kLoaderPort, response.data(), response.size(), nullptr, 0, "SORTSN01", "", ""));
    EXPECT_TRUE(trace.Contains("VP DownloadToLoaderBlock Fail - ")) << "write " << c.write;
    if (c.code < 0) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(response.data()), 4), "SORT") << "page left in place";
    } else {
      // The step code is in byte 1, and the page being written is kept behind it from byte 2.
      EXPECT_EQ(response[1], c.code);
      EXPECT_EQ(std::memcmp(response.data() + 2 + 448, "QXRDT", 5), 0) << "the first code page moved up by two";
    }
  }
}

}  // namespace
