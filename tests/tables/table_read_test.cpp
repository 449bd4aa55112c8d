// Reading table pages back from a drive's loader blocks through the diagnostic firmware of a
// simulated drive.
#include <gtest/gtest.h>

#include <cstring>

#include "qxlib/proc/table_read.h"
#include "qxlib/tables/table_parse.h"
#include "qxlib/transport/vendor_exchange.h"
#include "simdrive/firmware/firmware.h"
#include "tests/support/sim_firmware.h"
#include "tests/support/sim_ports.h"
#include "tests/support/trace_capture.h"
#include "tests/tables/table_support.h"

using namespace tabletest;

namespace {

constexpr BYTE kPort = 9;

class TableReadTest : public TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    SetGeometry({.channels = 2, .banks = 1, .dies = 1, .planes = 2, .die_units = 32});
    for (int i = 0; i < kPageNoTableSize; ++i) AP_FlashSet.wPageNoTable[i] = static_cast<WORD>(i);
    simdrive::DriveConfig config;
    config.controller.program = simdrive::Program::Diagnostic;
    drive_ = ports_.Attach(kPort, simdrive::Attachment::JMicron, config);
    simdrive::NandGeometry geometry;
    geometry.channels = 2;
    geometry.banks = 1;
    geometry.blocks = 64;
    firmware_ = InstallFirmware(*drive_, geometry);
    ASSERT_EQ(VC_EnableVendorCmd(kPort), 1);
  }
  void ProgramPage(BYTE channel, WORD block, WORD page, BYTE fill) {
    std::vector<std::uint8_t> data(16384, fill);
    ASSERT_EQ(firmware_->Flash().Program({channel, 0, block}, page, data), simdrive::NandResult::Ok);
  }

  SimPorts ports_;
  std::shared_ptr<simdrive::SimDrive> drive_;
  std::shared_ptr<simdrive::Firmware> firmware_;
};

TEST_F(TableReadTest, PagesComeFromTheFirstLoaderBlockThatDeliversThemAll) {
  auto& inst = AP_Instance[kPort];
  inst.aLoaderBlockNo[0][0][0] = 900;  // beyond the die: every read fails
  inst.aLoaderBlockNo[1][0][0] = 7;    // channel 1's copy delivers both pages
  ProgramPage(1, 7, 10, 0x11);
  ProgramPage(1, 7, 11, 0x22);
  std::vector<BYTE> pages(2 * 16384, 0);
  TraceCapture trace;
  ASSERT_TRUE(ReadTablePageFromLoaderBlock(kPort, 10, pages.data()));
  EXPECT_TRUE(trace.Contains("Read C:0 B:0 Block:900 Page:10 Status Fail - (2)\n"));
  EXPECT_TRUE(trace.Contains("Read C:1 B:0 Block:7 Page:11 Success\n"));
  // The pages read on channel 1 are the ones handed back.
  EXPECT_EQ(pages[0], 0x11);
  EXPECT_EQ(pages[16383], 0x11);
  EXPECT_EQ(pages[16384], 0x22);

  inst.aLoaderBlockNo[1][0][0] = 901;
  for (int c = 0; c < 2; ++c) inst.aLoaderBlockNo[c][0][1] = 902;
  EXPECT_FALSE(ReadTablePageFromLoaderBlock(kPort, 10, pages.data()));
  // A die marked absent is not read at all.
  AP_INIState.bOriDieMap[0][0] = 0xFF;
  AP_INIState.bOriDieMap[1][0] = 0xFF;
  trace.Clear();
  EXPECT_FALSE(ReadTablePageFromLoaderBlock(kPort, 10, pages.data()));
  EXPECT_FALSE(trace.Contains("Read C:"));
}

}  // namespace
