/*
 * Runs VP_Calibration and its helpers against a simulated drive with the diagnostic firmware. The
 * fixture prepares a tool folder, a die map with dies on two channels and a marked timing page; a
 * test then plants delay windows or faults in the firmware, makes the call and checks the port's
 * page, the saved file, the traces and the vendor blocks on the wire. Attaching again brings a new
 * wire log and firmware, so one test can run several cases in a row, while the global AP_ records
 * keep what SetUp stored in them.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "qxlib/proc/gdp_load.h"
#include "tests/proc/proc_fixture.h"
#include "tests/support/temp_tool_folder.h"
#include "tests/support/trace_capture.h"

using namespace proc_test;
using simdrive::Program;

namespace {

DWORD Le32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24; }

class Calibration : public ProcTest {
 protected:
  void SetUp() override {
    ProcTest::SetUp();
    AP_OtSet.sToolPath = folder_.path().string() + "/";
    std::filesystem::create_directories(folder_.path() / "DAT");
    Attach(Program::Diagnostic);
    // Dies on channels 0 and 1 only.
    AP_INIState.MaxPhyChannel = 4;
    // 0xFF means no die and other values mean a die, so 0x00 on channel 0 and 0x10 on channel 1
    // both count. The fill has to come first, since it would wipe those two entries.
    std::memset(AP_INIState.bOriDieMap, 0xFF, sizeof AP_INIState.bOriDieMap);
    AP_INIState.bOriDieMap[0][0] = 0x00;
    AP_INIState.bOriDieMap[1][1] = 0x10;
    AP_INIState.FlashTestDQSValidRange = 3;
    AP_INIState.FlashTestDQSLoop = 0x0102;
    AP_FlashSet.bPageSector = 32;
    AP_FlashSet.ucDiePerCE = 1;
    // A marker that a failed calibration must leave in place; a passing one replaces it with the
    // page header.
    AP_Instance[kPort].aTmcParamPage[0] = 0x77;
  }
  int StatusPolls() const {
    int polls = 0;
    for (const auto& block : VendorBlocks(*drive_)) polls += block[2] == 0x00;
    return polls;
  }
  TempToolFolder folder_;
};

TEST_F(Calibration, PassingScansBuildTheTimingPage) {
  firmware_->SetBusyPolls(5);
  firmware_->Faults().lcdl_windows[3] = {0x30, 0x30};      // an empty window is still valid
  firmware_->Faults().lcdl_windows[40] = {0xFFFF, 0xFFFF};  // channel 2 has no die
  ASSERT_TRUE(VP_Calibration(kPort));
  const BYTE* page = AP_Instance[kPort].aTmcParamPage;
  EXPECT_STREQ(reinterpret_cast<const char*>(page), "LDBK FWTMC MARK");
  for (int d = 0; d < 32; ++d) {
    // A 16-byte header comes first, then one 16-byte record per window, sixteen windows to a
    // channel. For d = 17 (channel 1, window 1) the record is at 288 and holds 0x43, then 0x41.
    const BYTE* record = page + 16 + 16 * d;
    const DWORD second = d == 3 ? 0x30 : 0x42 + d % 16;
    const DWORD first = d == 3 ? 0x30 : 0x40 + d % 16;
    EXPECT_EQ(Le32(record), second) << d;
    EXPECT_EQ(Le32(record + 4), first) << d;
  }
  for (int d = 32; d < 128; ++d) EXPECT_EQ(Le32(page + 16 + 16 * d), 0u) << "no die on channel " << d / 16;
  EXPECT_EQ(page[12'304], 0x40);
  EXPECT_EQ(page[12'304 + 31], 0x40 + 31);
  std::ifstream file(folder_.Path("DAT/tmc_para.bin"), std::ios::binary);
  const std::vector<char> written((std::istreambuf_iterator<char>(file)), {});
  // An ASSERT, because the next comparison takes its length from the file: an empty file would
  // compare equal and a longer one would read past the page.
  ASSERT_EQ(written.size(), 16'384u);
  EXPECT_EQ(std::memcmp(written.data(), page, written.size()), 0);

  // The scans' blocks: byte 4 the scan, then the valid range and the loop count.
  std::vector<std::vector<std::uint8_t>> scans;
  // Asks for 16 bytes in place of the default 12: the loop count 0x0102 goes high byte first into
  // bytes 11 and 12, and the shorter view would cut off the 02.
  for (const auto& block : VendorBlocks(*drive_, 16)) {
    if (block[2] == 0x54) scans.push_back(block);
  }
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_EQ(scans[1], Hex("FF E5 54 00 01 00 00 00 03 00 00 01 02 00 00 00"));
}

TEST_F(Calibration, FailuresLeaveThePortsTimingPageAlone) {
  struct Case {
    const char* name;
    void (*arrange)(simdrive::Firmware&);
    const char* trace;
  } cases[] = {
      {"ZQ all zero", [](simdrive::Firmware& f) { f.Faults().zq_all_zero = true; },
       "VC_GDP_Cmd_ZQ_Calibration_Test fail!"},
      {"no value in a used channel", [](simdrive::Firmware& f) { f.Faults().lcdl_windows[17] = {0xFFFF, 0xFFFF}; },
       "1 lcdl_rslt_analysis fail"},
      {"end before start", [](simdrive::Firmware& f) { f.Faults().lcdl_windows[5] = {0x50, 0x4F}; },
       "dly value error DieCount : 5\tStartValue : 80  EndValue : 79"},
      {"scan never ends", [](simdrive::Firmware& f) { f.SetBusyPolls(simdrive::Firmware::kBusyForever); },
       "Get lcdl0 fail"},
      {"window reading fails",
       [](simdrive::Firmware& f) { f.Faults().phase_faults = {{0x56, simdrive::FirmwareFaults::Phase::Command, 2}}; },
       "Get lcdl1 fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attach(Program::Diagnostic);
    c.arrange(*firmware_);
    TraceCapture trace;
    EXPECT_FALSE(VP_Calibration(kPort));
    EXPECT_TRUE(trace.Contains(c.trace));
    // SetUp wrote 0x77 once for all five cases, so a case that overwrote the page would fail the
    // later ones as well.
    EXPECT_EQ(AP_Instance[kPort].aTmcParamPage[0], 0x77);
  }
  // Eighty busy polls end the scan.
  Attach(Program::Diagnostic);
  firmware_->SetBusyPolls(simdrive::Firmware::kBusyForever);
  std::vector<BYTE> data(kTmcPageBytes);
  EXPECT_FALSE(VP_GetLcdlResult(kPort, std::span<BYTE, kTmcPageBytes>(data.data(), kTmcPageBytes), 0, 1, 1));
  EXPECT_EQ(StatusPolls(), 80);

  // A scan whose start command failed still has its windows read, without polling.
  Attach(Program::Diagnostic);
  firmware_->Faults().phase_faults = {{0x54, simdrive::FirmwareFaults::Phase::Command, 0}};
  EXPECT_TRUE(VP_GetLcdlResult(kPort, std::span<BYTE, kTmcPageBytes>(data.data(), kTmcPageBytes), 0, 1, 1));
  EXPECT_EQ(StatusPolls(), 0);
  EXPECT_EQ(data[0], 0x20);
}

TEST_F(Calibration, MultiLunDieMapDecidesWhichChannelsCount) {
  AP_FlashSet.ucDiePerCE = 2;
  // With two dies per CE this map counts instead of bOriDieMap, whose dies on channels 0 and 1
  // would bring in windows that are still 0xFF and fail the analysis.
  std::memset(AP_INIState.bOriDieMapMultiLun, 0xFF, sizeof AP_INIState.bOriDieMapMultiLun);
  AP_INIState.bOriDieMapMultiLun[2][7] = 0x01;
  std::array<BYTE, 512> result{};
  std::memset(result.data(), 0xFF, result.size());
  for (int n = 0; n < 16; ++n) {
    // Channel 2 owns windows 32 to 47. A window takes four bytes of input, its start at byte 0 and
    // its end at byte 2, and two bytes of output: for d = 32, input bytes 128 and 130 hold 10 and
    // 20, and output byte 64 gets the centre, (10 + 20) / 2 = 15.
    const int d = 32 + n;
    result[4 * d] = 10;
    result[4 * d + 2] = 20;
  }
  std::array<BYTE, 256> centres{};
  ASSERT_TRUE(lcdl_rslt_analysis(result, centres, {}, 0));
  EXPECT_EQ(centres[2 * 32], 15);
  EXPECT_EQ(centres[0], 0) << "channel 0 has no die";
  std::array<BYTE, 100> small{};
  EXPECT_FALSE(lcdl_rslt_analysis(result, small, {}, 0)) << "an output too small for the windows";
}

TEST_F(Calibration, InitBlockTellsTheFirmwareWhichDiesItDrives) {
  AP_FlashSet.ucChannel = 4;
  AP_INIState.bDieStatus[0][0] = 1;
  AP_INIState.bDieStatus[2][0] = 1;
  AP_INIState.bDieStatus[3][0] = 1;
  std::array<BYTE, kInitBlockBytes> init{};
  ASSERT_TRUE(VP_InitGDP(kPort, init));
  ASSERT_EQ(firmware_->InitParameters().size(), 1024u);
  EXPECT_EQ(firmware_->InitParameters()[12], 4);
  // Channel 1 is used by the station's map but the firmware drives no die there.
  TraceCapture trace;
  EXPECT_FALSE(VP_Calibration(kPort));
  EXPECT_TRUE(trace.Contains("1 lcdl_rslt_analysis fail"));

  // A block that cannot be built is not sent.
  AP_FlashSet.ucDiePerCE = 2;
  AP_INIState.MaxPhyBank = 0;
  // Drops the blocks of the earlier calls, so that an empty log speaks for the refused VP_InitGDP
  // alone.
  drive_->ClearWireLog();
  EXPECT_FALSE(VP_InitGDP(kPort, init));
  EXPECT_TRUE(VendorBlocks(*drive_).empty());
}

TEST_F(Calibration, GpioRegisterBlock) {
  firmware_->SetRegister(kGpioRegister, 0x44332211);
  std::array<BYTE, 16> value{};
  TraceCapture trace;
  ASSERT_TRUE(VP_GetGPIOValue(kPort, value));
  EXPECT_TRUE(trace.Contains("######### - VP_GetGPIOValue pass \n"));
  EXPECT_EQ(value[0], 0x11);
  EXPECT_EQ(value[3], 0x44);
  EXPECT_EQ(VendorBlocks(*drive_)[0], Hex("FF E5 84 06 00 D1 04 00 00 00 00 00"));
  firmware_->Faults().phase_faults = {{0x84, simdrive::FirmwareFaults::Phase::Command, 0}};
  EXPECT_FALSE(VP_GetGPIOValue(kPort, value));
  EXPECT_TRUE(trace.Contains("######### - VP_GetGPIOValue fail \n"));
  EXPECT_EQ(value[0], 0x11) << "a failed read leaves the buffer as it was";
}

}  // namespace
