/*
 * Sends the standard drive commands to a simulated drive and checks the return codes, 1 for
 * success and 2 for failure, together with the data that comes back. One fixture runs the same
 * bodies over two USB bridges and a direct attachment: Identify and log pages work on each, while
 * the data commands succeed over a bridge and are refused on a direct port. A drive is attached to
 * a port number first, and the commands then reach it by that number. The wire log shows whether a
 * refused command got as far as the drive.
 */
#include "qxlib/transport/std_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/sim_ports.h"
#include "tests/support/trace_capture.h"

namespace {

using simdrive::Attachment;

// Builds repeatable sector data, so that a read can be compared with what was written. Only the
// low byte of the sum is kept: for lba 4096, 4096 * 7 ends in a zero byte, so the data starts 1,
// 14, 27.
std::vector<std::uint8_t> Pattern(int sectors, std::uint32_t lba) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(sectors) * 512);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(lba * 7 + i * 13 + 1);
  return data;
}

// The trim list as the R/W test lays it out: header 00 16 00 10, then big-endian descriptors.
std::vector<std::uint8_t> TrimList(std::initializer_list<std::pair<std::uint64_t, std::uint32_t>> ranges) {
  // After the 8 header bytes there is room for 255 descriptors of 16 bytes; more ranges would
  // write past the end.
  std::vector<std::uint8_t> list(4096, 0);
  list[1] = 0x16;
  list[3] = 0x10;
  std::size_t at = 8;
  for (const auto& [lba, count] : ranges) {
    // For {4096, 4} the LBA 0x1000 puts 0x10 in byte 14 and the count puts 4 in byte 19. The last
    // four bytes of each descriptor stay zero.
    for (int i = 0; i < 8; ++i) list[at + i] = static_cast<std::uint8_t>(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) list[at + 8 + i] = static_cast<std::uint8_t>(count >> (24 - 8 * i));
    at += 16;
  }
  return list;
}

bool AllZero(const std::vector<std::uint8_t>& data) {
  return std::all_of(data.begin(), data.end(), [](auto b) { return b == 0; });
}

class StdCommandsTest : public ::testing::TestWithParam<Attachment> {
 protected:
  SimPorts ports_;
};

TEST_P(StdCommandsTest, IdentifyAndLogPagesRoundTrip) {
  simdrive::DriveConfig config;
  config.controller.model = "QXDRIVE7";
  config.controller.serial = "SN1234";
  config.controller.namespace_sectors = 1'000'000;
  auto drive = ports_.Attach(20, GetParam(), config);
  std::vector<std::uint8_t> id(4096);
  ASSERT_EQ(VC_STD_Identify(20, id.data(), 1), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&id[4]), 6), "SN1234");
  // In the NVMe layout the model name starts at byte 24, so the eight characters of QXDRIVE7 end
  // just before this window. Its 40 bytes take in the rest of the model field and the firmware
  // revision in bytes 64 to 71.
  const std::string window(reinterpret_cast<char*>(&id[32]), 40);
  EXPECT_NE(window.find("Loader"), std::string::npos);
  ASSERT_EQ(VC_STD_Identify(20, id.data(), 0), 1);
  std::uint64_t size = 0;
  std::memcpy(&size, id.data(), 8);
  EXPECT_EQ(size, 1'000'000u);

  std::vector<std::uint8_t> vendor_page(300, 0x77);
  drive->WithController([&](auto& c) { c.SetLogPage(0xC0, vendor_page); });
  std::vector<std::uint8_t> page(4096, 0xEE);
  ASSERT_EQ(VC_STD_GetLogPage4K(20, page.data(), 0xC0), 1);
  EXPECT_EQ(page[0], 0x77);
  EXPECT_EQ(page[299], 0x77);
  // The stored page has 300 bytes; a zero here instead of 0xEE shows that the rest of the 4 KiB is
  // cleared, not left as it was.
  EXPECT_EQ(page[300], 0x00);
  std::fill(page.begin(), page.end(), 0xEE);
  ASSERT_EQ(VC_STD_GetLogPage(20, page.data(), 0x02, 1024), 1);
  // The health page holds the temperature in kelvins, low byte first: 0x39 and 0x01 give 313.
  EXPECT_EQ(page[1] | page[2] << 8, 313);
}

TEST_P(StdCommandsTest, DataCommandsRoundTripThroughBridgesAndFailDirect) {
  auto drive = ports_.Attach(21, GetParam());
  drive->SetWireLogEnabled(true);
  const bool bridged = GetParam() != Attachment::Direct;
  // On a direct port each of the five data commands must return 2, and the empty wire log below
  // proves that they were refused before anything was sent.
  const auto expected = bridged ? 1 : 2;
  const auto written = Pattern(8, 4096);
  auto out = written;
  EXPECT_EQ(VC_STD_Write(21, out.data(), 8, 4096, 0), expected);
  EXPECT_EQ(VC_STD_Flush(21), expected);
  std::vector<std::uint8_t> back(8 * 512, 0xEE);
  EXPECT_EQ(VC_STD_Read(21, back.data(), 8, 4096, 0), expected);
  if (!bridged) {
    EXPECT_EQ(VC_STD_DataSet_Management(21, out.data(), 4, 1), 2);
    EXPECT_EQ(VC_STD_Sanitize(21, 2), 2);
    EXPECT_TRUE(drive->WireLog().empty());
    return;
  }
  EXPECT_EQ(back, written);
  // Unwritten sectors read as zeros, next to written ones.
  std::vector<std::uint8_t> before(512, 0xEE);
  ASSERT_EQ(VC_STD_Read(21, before.data(), 1, 4095, 0), 1);
  EXPECT_TRUE(AllZero(before));

  // Deallocate the first half: it reads zeros, the rest keeps its data.
  auto trim = TrimList({{4096, 4}});
  ASSERT_EQ(VC_STD_DataSet_Management(21, trim.data(), 4, 1), 1);
  ASSERT_EQ(VC_STD_Read(21, back.data(), 8, 4096, 0), 1);
  EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 2048, [](auto b) { return b == 0; }));
  EXPECT_TRUE(std::equal(back.begin() + 2048, back.end(), written.begin() + 2048));

  // Sanitize clears everything and reports done in log page 81h.
  ASSERT_EQ(VC_STD_Sanitize(21, 2), 1);
  ASSERT_EQ(VC_STD_Read(21, back.data(), 8, 4096, 0), 1);
  EXPECT_TRUE(AllZero(back));
  std::vector<std::uint8_t> status(4096);
  ASSERT_EQ(VC_STD_GetLogPage(21, status.data(), 0x81, 1024), 1);
  // Bytes 0 and 1 are the sanitize progress, which reads 0xFFFF when no sanitize is running.
  EXPECT_EQ(status[0], 0xFF);
  EXPECT_EQ(status[1], 0xFF);
}

INSTANTIATE_TEST_SUITE_P(AllTransports, StdCommandsTest,
                         ::testing::Values(Attachment::JMicron, Attachment::ASMedia, Attachment::Direct),
                         [](const auto& info) {
                           return info.param == Attachment::JMicron ? "JMicron"
                                  : info.param == Attachment::ASMedia ? "ASMedia"
                                                                      : "Direct";
                         });

TEST(StdCommands, PortWithNeitherTransportFailsEverything) {
  SimPorts ports;
  auto drive = ports.Attach(22, Attachment::JMicron);
  drive->SetWireLogEnabled(true);
  // Attach set the port up as a bridge; clearing the flag afterwards leaves it with neither route,
  // though the drive is still there to log any traffic.
  AP_Instance[22].bUsbBridge = 0;
  std::vector<std::uint8_t> buffer(4096);
  EXPECT_EQ(VC_STD_Identify(22, buffer.data(), 1), 2);
  EXPECT_EQ(VC_STD_GetLogPage(22, buffer.data(), 2, 1024), 2);
  EXPECT_EQ(VC_STD_GetLogPage4K(22, buffer.data(), 2), 2);
  EXPECT_EQ(VC_STD_Read(22, buffer.data(), 1, 0, 0), 2);
  EXPECT_TRUE(drive->WireLog().empty());
}

TEST(StdCommands, DirectGetLogPageFailsWhenTheQueryFailsAndKeepsTheBuffer) {
  SimPorts ports;
  auto drive = ports.Attach(23, Attachment::Direct);
  simdrive::FaultPlan plan;
  // The second field is the phase that fails, here the first one. The 0xAB fill then shows that a
  // failed query writes nothing into the caller's page.
  plan.phase_faults.push_back({1, 0, simdrive::FaultAction::TransportError});
  drive->SetFaultPlan(plan);
  TraceCapture trace;
  std::vector<std::uint8_t> page(4096, 0xAB);
  EXPECT_EQ(VC_STD_GetLogPage4K(23, page.data(), 0x02), 2);
  EXPECT_TRUE(std::all_of(page.begin(), page.end(), [](auto b) { return b == 0xAB; }));
  EXPECT_TRUE(trace.Contains("Windows10NVMeGetLog() fail = 0x5\r\n"));
  EXPECT_TRUE(trace.Contains("devPhyFileName \\\\.\\PhysicalDrive123\n"));
}

TEST(StdCommands, DirectIdentifyOfAnUnknownNamespaceFails) {
  SimPorts ports;
  ports.Attach(24, Attachment::Direct);
  TraceCapture trace;
  std::vector<std::uint8_t> id(4096);
  EXPECT_EQ(VC_STD_Identify(24, id.data(), 5), 2);
  EXPECT_TRUE(trace.Contains("######### - VC_STD_Win10_NVMe_Identify fail!\n"));
}

}  // namespace
