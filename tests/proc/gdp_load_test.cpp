/*
 * Covers both ways of starting the diagnostic image on a drive that runs its loader: VP_LoadGDP
 * straight from the file, and VP_ReadGDPtoBuffer followed by VP_LoadGDPFromBuffer. MakeImage
 * writes a file and fills the AP_GDPBins tables that describe it; a load then sends the parts, the
 * certificate data and a jump, in that order. Tests rebuild these exchanges from the wire log and
 * compare the simulated controller's RAM with the image. After a jump the drive needs time to come
 * back, which is what WaitUntilBack is for.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "qxlib/proc/gdp_load.h"
#include "qxlib/proc/mode_control.h"
#include "qxlib/transport/vendor_commands.h"
#include "tests/proc/proc_fixture.h"
#include "tests/support/temp_tool_folder.h"
#include "tests/support/trace_capture.h"

using namespace proc_test;
using simdrive::Program;

namespace {

constexpr DWORD kRamAt = 0x100000;
constexpr DWORD kPartAt = 8192;

// One vendor exchange as sent: its block and the sectors of its data phase.
struct Exchange {
  std::vector<std::uint8_t> block;
  std::uint32_t sectors = 0;
};

class GdpLoad : public ProcTest {
 protected:
  void SetUp() override {
    ProcTest::SetUp();
    Attach(Program::Loader);
  }
  // "GDP.bin" with one image of the given parts (the first carries "QXGDP" at byte 448), the
  // certificate data at 1024.
  void MakeImage(const std::vector<DWORD>& lengths) {
    std::vector<std::uint8_t> file(kPartAt);
    // 251 is prime, so neighbouring sectors differ: byte 1024 is 20 and byte 1536 is 30. A
    // certificate taken from the wrong sector would not match.
    for (std::size_t i = 1024; i < 4096; ++i) file[i] = static_cast<std::uint8_t>(i % 251);
    AP_GDPBins.ucCodeCnt = 1;
    AP_GDPBins.ucPartCnt[0] = static_cast<BYTE>(lengths.size());
    for (std::size_t j = 0; j < lengths.size(); ++j) {
      const std::size_t at = file.size();
      file.resize(at + lengths[j]);
      for (std::size_t i = 0; i < lengths[j]; ++i) file[at + i] = static_cast<std::uint8_t>(i * 7 + j);
      if (j == 0 && lengths[j] > 453) std::memcpy(file.data() + at + 448, "QXGDP", 5);
      // Parts from kBinParts on go into the file but not into the tables, so the writes stay
      // inside the rows; ucPartCnt still gives the full count, which is what the 17-part case
      // needs.
      if (j < static_cast<std::size_t>(kBinParts)) {
        AP_GDPBins.dwBinOffset[0][j] = static_cast<DWORD>(at);
        AP_GDPBins.dwOffset[0][j] = kRamAt + static_cast<DWORD>(0x100000 * j);
        AP_GDPBins.dwLength[0][j] = lengths[j];
      }
    }
    image_ = file;
    folder_.Write("GDP.bin", file);
    AP_GDPBins.sBinFile = folder_.Path("GDP.bin");
  }
  std::vector<Exchange> Exchanges() const {
    std::vector<Exchange> out;
    for (const Sent& s : Commands()) {
      // A command phase opens an exchange with its 16-byte block. The vendor phase after it
      // supplies the sector count in dword 15; an exchange without one keeps 0, and a vendor phase
      // with no block before it is ignored.
      if (s.IsCommandPhase()) {
        out.push_back({std::vector<std::uint8_t>(s.data.begin(), s.data.begin() + 16), 0});
      } else if (s.IsVendorPhase() && !out.empty()) {
        out.back().sectors = s.Dword(15);
      }
    }
    return out;
  }
  std::vector<Exchange> RamWrites() const {
    std::vector<Exchange> out;
    for (const auto& e : Exchanges()) {
      if (e.block[2] == 0x87 || e.block[2] == 0x82) out.push_back(e);
    }
    return out;
  }
  void WaitUntilBack() {
    std::array<BYTE, kIdentifyBytes> identify{};
    // Up to 50 tries with 100 ms between them, so about five seconds of waiting. A failed ASSERT
    // in a helper leaves just the helper, and the calling test goes on to its own checks.
    for (int i = 0; i < 50 && !VP_Identify(kPort, identify, 1); ++i) platform::SleepMs(100);
    ASSERT_TRUE(VP_EnableVendorCmd(kPort, 1));
  }

  TempToolFolder folder_;
  std::vector<std::uint8_t> image_;
};

TEST_F(GdpLoad, LoadSendsPiecesOfAtMost128SectorsThenTheCertificateAndStartsTheImage) {
  // 65,537 bytes are 128 full sectors and one byte, so a second piece of one sector goes to
  // 0x100000 + 65,536 = 0x110000 with 511 bytes of padding.
  MakeImage({65'537});
  ASSERT_EQ(VP_LoadGDP(kPort, 1, 0), 1);
  const auto writes = RamWrites();
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[0].block, Hex("FF E5 87 00 00 10 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(writes[0].sectors, 128u);
  EXPECT_EQ(writes[1].block, Hex("FF E5 87 00 00 11 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(writes[1].sectors, 1u);
  // Bytes 4 to 7 are the big-endian address of a plain RAM write; with kind 0x0A in byte 3 they
  // hold the signature value, 1024 here. Six sectors are the 3,072 bytes from file offset 1024 to
  // 4095.
  EXPECT_EQ(writes[2].block, Hex("FF E5 87 0A 00 00 04 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(writes[2].sectors, 6u);
  EXPECT_EQ(writes[3].block, Hex("FF E5 82 01 00 00 00 00 00 00 00 00 00 00 00 00"));
  WaitUntilBack();
  EXPECT_EQ(Running(), Program::Diagnostic);
  EXPECT_EQ(VP_GetCurrentMode(kPort), kModeGDP);
  std::vector<std::uint8_t> ram(65'537);
  firmware_->Ram().Read(kRamAt, ram);
  EXPECT_TRUE(std::equal(ram.begin(), ram.end(), image_.begin() + kPartAt));
  std::array<std::uint8_t, 512> tail{};
  firmware_->Ram().Read(kRamAt + 65'537, std::span(tail).first(511));
  EXPECT_EQ(tail, (std::array<std::uint8_t, 512>{})) << "the last sector is zero-padded";

  // Running the diagnostic firmware already: nothing is sent unless forced.
  drive_->ClearWireLog();
  EXPECT_EQ(VP_LoadGDP(kPort, 0, 0), 1);
  EXPECT_TRUE(RamWrites().empty());

  // A forced load asks the drive's mode first all the same.
  drive_->ClearWireLog();
  ASSERT_EQ(VP_LoadGDP(kPort, 1, 0), 1);
  const auto sent = Commands();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().opcode(), 0x06);
  EXPECT_EQ(sent.front().Dword(10), 1u);
}

TEST_F(GdpLoad, ParametersArePatchedIntoTheDiagnosticPart) {
  MakeImage({20'000, 1'000});
  AP_FlashSet.ucFlashVendor = 0x5C;
  ASSERT_EQ(VP_LoadGDP(kPort, 1, 1), 1);
  std::array<std::uint8_t, 1> vendor{};
  firmware_->Ram().Read(kRamAt + 1248, vendor);
  EXPECT_EQ(vendor[0], 0x5C);
  const auto writes = RamWrites();
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[1].sectors, 2u) << "1,000 bytes go as two sectors";

  // A patch that cannot be built stops the load before the part is sent.
  Attach(Program::Loader);
  AP_FlashSet.ucDiePerCE = 2;
  AP_INIState.MaxPhyBank = 0;
  EXPECT_EQ(VP_LoadGDP(kPort, 1, 1), 0);
  EXPECT_TRUE(RamWrites().empty());
}

TEST_F(GdpLoad, TablesThatDoNotFitTheLoadSlotsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::vector<DWORD> lengths;
  } cases[] = {{"part larger than a slot", {245'761}}, {"17 parts", std::vector<DWORD>(17, 512)}};
  // The first case exceeds 245,760 bytes, which is 480 sectors, by a single byte.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(c.lengths);
    std::memset(g_GdpImageBuf[0], 0x33, 16);
    drive_->ClearWireLog();
    EXPECT_EQ(VP_LoadGDP(kPort, 1, 0), 0);
    EXPECT_FALSE(VP_ReadGDPtoBuffer());
    EXPECT_FALSE(VP_LoadGDPFromBuffer(kPort));
    EXPECT_TRUE(RamWrites().empty());
    EXPECT_EQ(g_GdpImageBuf[0][0], 0x33) << "nothing copied";
  }
  AP_GDPBins.sBinFile = folder_.Path("missing.bin");
  // The 17-part case left its count behind, and that would be refused for its size instead of for
  // the missing file.
  AP_GDPBins.ucPartCnt[0] = 1;
  TraceCapture trace;
  EXPECT_EQ(VP_LoadGDP(kPort, 1, 0), 0);
  EXPECT_TRUE(trace.Contains("Open GDP bin file '" + folder_.Path("missing.bin") + "' fail"));
}

TEST_F(GdpLoad, BufferedLoadSendsTheSlotsAndOneCertificateSector) {
  MakeImage({1'000, 600});
  // The part fills its two sectors only up to byte 600, so 1,024 - 600 = 424 bytes of this filling
  // would go out with it if they were not cleared.
  std::memset(g_GdpImageBuf[1], 0xEE, 1024);  // left by an earlier, longer part
  ASSERT_TRUE(VP_ReadGDPtoBuffer());
  EXPECT_EQ(std::memcmp(g_GdpImageBuf[1], image_.data() + AP_GDPBins.dwBinOffset[0][1], 600), 0);
  EXPECT_EQ(std::memcmp(g_GdpCertBuf, image_.data() + 1024, kGdpCertBytes), 0);
  TraceCapture trace;
  ASSERT_TRUE(VP_LoadGDPFromBuffer(kPort));
  EXPECT_TRUE(trace.Contains("Write_Pindle_GDP_FW_LDPC_Table"));
  const auto writes = RamWrites();
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[0].sectors, 2u);
  EXPECT_EQ(writes[1].sectors, 2u);
  EXPECT_EQ(writes[2].block, Hex("FF E5 87 0A 00 00 00 10 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(writes[2].sectors, 1u);
  ASSERT_EQ(firmware_->SignatureData().size(), 1u);
  EXPECT_EQ(firmware_->SignatureData()[0].value, 16u);
  std::array<std::uint8_t, 424> tail{};
  firmware_->Ram().Read(AP_GDPBins.dwOffset[0][1] + 600, tail);
  EXPECT_EQ(tail, (std::array<std::uint8_t, 424>{})) << "the last sector carries nothing of an earlier part";
  WaitUntilBack();
  EXPECT_TRUE(VP_IsGDPMode(kPort));
}

TEST_F(GdpLoad, DriveThatDropsOffTheBusDuringTheJumpFailsTheNextStep) {
  MakeImage({4'096});
  ASSERT_EQ(VP_LoadGDP(kPort, 1, 0), 1);
  // The load has already returned 1, since the jump was accepted; the loss of the drive shows in
  // the calls that follow.
  drive_->DropOffBus();
  platform::SleepMs(1000);
  std::array<BYTE, kInitBlockBytes> init{};
  EXPECT_FALSE(VP_InitGDP(kPort, init));
  EXPECT_EQ(VP_LoadGDP(kPort, 1, 0), 0);
}

TEST_F(GdpLoad, LoaderTakesOnlyItsOwnSignatureKindAndAtLeastOneImage) {
  std::vector<BYTE> code(1024);
  std::memcpy(code.data() + 448, "QXGDP", 5);
  ASSERT_EQ(VC_LDR_CmdWriteRam(kPort, code.data(), 2, kRamAt), 1);
  EXPECT_EQ(VC_LDR_CmdWriteRamRsa(kPort, code.data(), 1, 3, 16), 2);
  // These calls return 1 for success and 2 where the drive refuses. A refused jump uses nothing
  // up: after the jump with no images fails, the same signature data still serves the last one.
  EXPECT_EQ(VC_LDR_CmdJumpToPRAM(kPort, 1), 2) << "no signature data arrived";
  ASSERT_EQ(VC_LDR_CmdWriteRamRsa(kPort, code.data(), 1, 10, 16), 1);
  EXPECT_EQ(VC_LDR_CmdJumpToPRAM(kPort, 0), 2);
  EXPECT_EQ(VC_LDR_CmdJumpToPRAM(kPort, 1), 1);
}

}  // namespace
