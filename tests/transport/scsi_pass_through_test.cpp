/*
 * Tests how the USB bridge behind a port is recognised and how SCSI commands pass through it,
 * using simulated drives. Detection sends an inquiry, a test unit ready and a read capacity, and a
 * table of cases breaks one step or answer at a time. The pass-through tests compare return codes,
 * trace text and the bytes logged on the wire. Despite its name, GetBridgeTransferSize is checked
 * here for the kind of bridge it returns.
 */
#include "qxlib/transport/scsi_pass_through.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "qxlib/base/settings_records.h"
#include "tests/support/sim_ports.h"
#include "tests/support/trace_capture.h"

namespace {

using simdrive::Attachment;
using simdrive::FaultAction;

TEST(BridgeDetection, Answers) {
  // One simulated drive and the answer expected for it. An empty optional leaves that part of the
  // fault plan unset.
  struct Case {
    const char* name;
    Attachment attachment;
    std::optional<std::string> vendor;
    std::optional<std::string> chip;
    std::optional<simdrive::PhaseFault> fault;
    bool no_block_length;
    bool no_check;
    int expected;
  };
  // The first number of a PhaseFault picks the command: 1 inquiry, 2 test unit ready, 3 read
  // capacity. A read capacity cut to 6 bytes ends at byte 5, just before the byte 6 that detection
  // needs, and an inquiry cut to 36 bytes ends before the chip text. The last two rows turn the
  // check off and expect JMicron even though the drive is an ASMedia one.
  const std::vector<Case> cases = {
      {"asmedia 2362", Attachment::ASMedia, {}, {}, {}, false, false, kBridgeAsmedia},
      {"jmicron 0583", Attachment::JMicron, {}, "0583", {}, false, false, kBridgeJMicron},
      {"jmicron 0562", Attachment::JMicron, {}, "0562", {}, false, false, kBridgeJMicron},
      {"other vendor text, chip 0562", Attachment::JMicron, "Generic", "0562", {}, false, false, kBridgeJMicron},
      {"unknown jmicron chip", Attachment::JMicron, {}, "0999", {}, false, false, kBridgeNone},
      {"asmedia chip other than 2362", Attachment::ASMedia, {}, "2364", {}, false, false, kBridgeNone},
      {"failed inquiry", Attachment::JMicron, {}, {}, simdrive::PhaseFault{1, 0, FaultAction::TransportError}, false, false, kBridgeNone},
      {"failed test unit ready", Attachment::ASMedia, {}, {}, simdrive::PhaseFault{2, 0, FaultAction::CheckCondition}, false, false, kBridgeNone},
      {"failed read capacity", Attachment::JMicron, {}, {}, simdrive::PhaseFault{3, 0, FaultAction::TransportError}, false, false, kBridgeNone},
      {"read capacity byte 6 = 0", Attachment::ASMedia, {}, {}, {}, true, false, kBridgeNone},
      {"read capacity cut short", Attachment::JMicron, {}, {}, simdrive::PhaseFault{3, 0, FaultAction::ShortTransfer, 6}, false, false, kBridgeNone},
      {"inquiry cut before the chip text", Attachment::JMicron, {}, {}, simdrive::PhaseFault{1, 0, FaultAction::ShortTransfer, 36}, false, false, kBridgeNone},
      {"no check, failed inquiry", Attachment::ASMedia, {}, {}, simdrive::PhaseFault{1, 0, FaultAction::TransportError}, false, true, kBridgeJMicron},
      {"no check, unknown chip", Attachment::ASMedia, {}, "9999", {}, false, true, kBridgeJMicron},
  };
  for (const Case& c : cases) {
    // Fresh ports for each case keep the plan and command count of one row away from the next.
    SimPorts ports;
    auto drive = ports.Attach(30, c.attachment);
    simdrive::FaultPlan plan;
    plan.inquiry_vendor = c.vendor;
    plan.inquiry_chip = c.chip;
    if (c.fault) plan.phase_faults.push_back(*c.fault);
    plan.read_capacity_no_block_length = c.no_block_length;
    drive->SetFaultPlan(plan);
    // This option is global, so it is set for every row, off as well as on, and cleared after the
    // loop.
    AP_OtSet.EnNoCheckBridge = c.no_check ? 1 : 0;
    EXPECT_EQ(GetBridgeTransferSize(30), c.expected) << c.name;
  }
  AP_OtSet.EnNoCheckBridge = 0;
}

TEST(BridgeDetection, TracesTheBridgeAndChip) {
  SimPorts ports;
  ports.Attach(31, Attachment::ASMedia);
  TraceCapture trace;
  ASSERT_EQ(GetBridgeTransferSize(31), kBridgeAsmedia);
  // The whole trace is compared, so an extra or missing line fails as well as a wrong one.
  EXPECT_EQ(trace.All(),
            "######### - Bridge type of port 31 is Asmedia\n"
            "######### - [31]chipString is 2362\n");
}

TEST(ScsiPassThrough, OneByteTransfersMoveTwoBytes) {
  SimPorts ports;
  auto drive = ports.Attach(32, Attachment::JMicron);
  drive->SetWireLogEnabled(true);
  // Byte 4 is the inquiry's allocation length: the command asks for 2 bytes while the caller below
  // wants 1.
  const BYTE inquiry[12] = {0x12, 0, 0, 0, 2};
  // The second byte is a marker that would be overwritten if both transferred bytes reached the
  // caller.
  BYTE byte[2] = {0x00, 0x5A};
  DWORD moved = 0;
  ASSERT_EQ(ReadSCSICommandWithTimeOutValue("/sim/port32/disk", inquiry, 12, byte, 1, &moved, 10), 1);
  // The count reports what moved on the wire, not what the caller received.
  EXPECT_EQ(moved, 2u);
  EXPECT_EQ(byte[1], 0x5A) << "only one byte is delivered";
  ASSERT_EQ(drive->WireLog().size(), 1u);
  EXPECT_EQ(drive->WireLog()[0].data.size(), 2u);

  // Opcode 0x00 is Test Unit Ready, which takes no data. The result of the write is not checked;
  // what matters is the data phase in the log.
  const BYTE unit_ready[12] = {0x00};
  const BYTE out[1] = {0x77};
  drive->ClearWireLog();
  WriteSCSICommandWithTimeOutValue("/sim/port32/disk", unit_ready, 12, out, 1, &moved, 10);
  ASSERT_EQ(drive->WireLog().size(), 1u);
  // The caller's single byte goes first and a zero pads it to two.
  EXPECT_EQ(drive->WireLog()[0].data, (std::vector<std::uint8_t>{0x77, 0x00}));
}

TEST(ScsiPassThrough, PortWithoutPathAndMissingDevice) {
  SimPorts ports;
  TraceCapture trace;
  BYTE cdb[12] = {0x12};
  BYTE buffer[40];
  // No drive was attached to port 40, so it has no path: that gives -1, while a path that cannot
  // be opened gives -2 further down.
  EXPECT_EQ(ScsiCdbPassThrough(40, 1, cdb, 12, buffer, 40), -1);
  EXPECT_EQ(ScsiCdbPassThrough(200, 1, cdb, 12, buffer, 40), -1) << "a port beyond the table";
  EXPECT_TRUE(trace.Contains("ScsiCdbPassThrough 0 \r\n"));

  std::snprintf(PortDevInfo[41].sDevicePath, sizeof PortDevInfo[41].sDevicePath, "/sim/nothing-here");
  // The instance points at the text in PortDevInfo instead of holding its own, so the port now has
  // a path that leads to no device.
  AP_Instance[41].pDevicePath = PortDevInfo[41].sDevicePath;
  EXPECT_EQ(ScsiCdbPassThrough(41, 1, cdb, 12, buffer, 40), -2);
  EXPECT_TRUE(trace.Contains("ReadSCSICommandWithTimeOutValue(INVALID_HANDLE_VALUE) = /sim/nothing-here\r\n"));
  EXPECT_TRUE(trace.Contains("ScsiCdbPassThrough -2 \r\n"));
}

TEST(ScsiPassThrough, StandardCommandsPassWithoutSendingOnAPortThatIsNotBridged) {
  SimPorts ports;
  auto drive = ports.Attach(33, Attachment::JMicron);
  drive->SetWireLogEnabled(true);
  // Clearing the flag after attaching leaves a working drive behind the port, so a command sent by
  // mistake would show in the log.
  AP_Instance[33].bUsbBridge = 0;
  BYTE buffer[512];
  EXPECT_EQ(VC_STD_Inquiry(33, buffer), 1);
  EXPECT_EQ(VC_STD_TestUnitReady(33, buffer), 1);
  EXPECT_EQ(VC_STD_ReadCapacity(33, buffer, 1), 1);
  // The three successes above therefore came without a command on the wire, and say nothing about
  // the contents of the buffer.
  EXPECT_TRUE(drive->WireLog().empty());
}

}  // namespace
