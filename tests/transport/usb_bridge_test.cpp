#include "qxlib/transport/usb_bridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "qxlib/transport/scsi_pass_through.h"
#include "qxlib/transport/vendor_exchange.h"
#include "tests/support/sim_ports.h"
#include "tests/support/stand_in_firmware.h"
#include "tests/support/trace_capture.h"

namespace {

using simdrive::Attachment;
using simdrive::FaultAction;
using simdrive::WireEntry;
using Bytes = std::vector<std::uint8_t>;

// Takes plain ints so that expected CDBs can be written as they read. The comparison covers the
// length too: 12 bytes for JMicron and 16 for ASMedia.
Bytes Cdb(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Reads the little-endian dword n of a command entry: bytes 92 7B 1D 5C give 0x5C1D7B92. The top
// byte is widened to unsigned before its shift, since a value of 0x80 or more shifted by 24 does
// not fit a signed int.
std::uint32_t Dword(const std::uint8_t* entry, int n) {
  return entry[4 * n] | entry[4 * n + 1] << 8 | entry[4 * n + 2] << 16 | static_cast<std::uint32_t>(entry[4 * n + 3]) << 24;
}

class BridgeTest : public ::testing::Test {
 protected:
  std::shared_ptr<simdrive::SimDrive> Attach(int port, Attachment attachment) {
    auto drive = ports_.Attach(port, attachment);
    drive->SetWireLogEnabled(true);
    firmware_ = std::make_shared<StandInFirmware>();
    // The firmware receives the drive's services before it is installed, so it has them by the
    // time the drive can call it. A second Attach in one test replaces firmware_, which then
    // belongs to the newest drive.
    firmware_->SetServices(&drive->Services());
    drive->SetFirmware(firmware_);
    return drive;
  }
  SimPorts ports_;
  std::shared_ptr<StandInFirmware> firmware_;
};

TEST_F(BridgeTest, JMicronVendorModeOnGoldenSequence) {
  auto drive = Attach(3, Attachment::JMicron);
  ASSERT_EQ(VC_Bridge_EnableVendorCmd(3), 1);
  const auto log = drive->WireLog();
  ASSERT_EQ(log.size(), 2u);
  // Bytes 3 to 5 are the transfer length, high byte first: 00 02 00 is 512. Byte 1 tells the steps
  // apart: 0x80 sends the command entry, 0x81 goes without data here and 0x82 reads in the log
  // page test.
  EXPECT_EQ(log[0].cdb, Cdb({0xA1, 0x80, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(log[0].data.size(), 512u);
  // The JMicron payload opens with an 8-byte signature, so the entry fills bytes 8 to 71 and zeros
  // pad the sector. memcmp is needed because the signature itself contains zero bytes.
  EXPECT_EQ(std::memcmp(log[0].data.data(), "NVME\0\0\0\0", 8), 0);
  const std::uint8_t* entry = log[0].data.data() + 8;
  EXPECT_EQ(entry[0], 0xC1);
  EXPECT_EQ(Dword(entry, 14), 0x5C1D7B92u);
  EXPECT_EQ(Dword(entry, 15), 1u);
  for (int d : {1, 10, 11, 12, 13}) EXPECT_EQ(Dword(entry, d), 0u) << d;
  EXPECT_TRUE(std::all_of(log[0].data.begin() + 72, log[0].data.end(), [](auto b) { return b == 0; }));
  EXPECT_EQ(log[1].cdb, Cdb({0xA1, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(log[1].data.empty());
  EXPECT_TRUE(drive->WithController([](auto& c) { return c.VendorMode(); }));
}

TEST_F(BridgeTest, AsmediaVendorReadOf32SectorsGoldenSequence) {
  auto drive = Attach(5, Attachment::ASMedia);
  ASSERT_EQ(VC_Bridge_EnableVendorCmd(5), 1);
  // Drops the two CDBs of the enable command, so that index 0 below is the first phase of the
  // read.
  drive->ClearWireLog();
  std::vector<std::uint8_t> buffer(32 * 512, 0xEE);
  const std::uint8_t block[12] = {0xFF, 0xE5, 0x89};
  ASSERT_TRUE(VC_Bridge_VendorCmdRead(5, buffer.data(), block, 32, 0x89));
  const auto log = drive->WireLog();
  ASSERT_EQ(log.size(), 2u);
  // The ASMedia CDB carries its length high byte first, ending at byte 13: 0x40 is the 64-byte
  // entry here, and 0x4000 in the second CDB is the 16,384 bytes of 32 sectors. There is no
  // signature, so the entry starts at byte 0.
  EXPECT_EQ(log[0].cdb, Cdb({0xEA, 0x5A, 0x80, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0}));
  ASSERT_EQ(log[0].data.size(), 64u);
  EXPECT_EQ(log[0].data[0], 0xC2);
  // Dword 10 counts the data in dwords, 128 to a sector: 32 sectors are 4,096 dwords.
  EXPECT_EQ(Dword(log[0].data.data(), 10), 32u * 128);
  // The low byte is the sub-code given as the last argument, 0x89 here and 0xFF in the write test
  // below.
  EXPECT_EQ(Dword(log[0].data.data(), 14), 0x00123489u);
  EXPECT_EQ(Dword(log[0].data.data(), 15), 32u);
  EXPECT_EQ(log[1].cdb, Cdb({0xEB, 0x5A, 0x81, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0}));
  EXPECT_EQ(log[1].data.size(), 16384u);
  for (std::size_t i = 0; i < buffer.size(); i += 777) EXPECT_EQ(buffer[i], static_cast<std::uint8_t>(i));
}

TEST_F(BridgeTest, GetLogPageOf1024DwordsMoves4096BytesOnBothBridges) {
  for (Attachment attachment : {Attachment::JMicron, Attachment::ASMedia}) {
    auto drive = Attach(7, attachment);
    std::vector<std::uint8_t> page(4096, 0xEE);
    ASSERT_EQ(VC_Bridge_GetLogPageCmd(7, page.data(), 0x02, 1024), 1);
    const auto log = drive->WireLog();
    ASSERT_EQ(log.size(), 2u);
    const std::uint8_t* entry = attachment == Attachment::JMicron ? log[0].data.data() + 8 : log[0].data.data();
    EXPECT_EQ(entry[0], 0x02);
    // The count sits in the upper half and the page number in the low byte: 1024 is 0x400, which
    // gives 0x0400 above 0x0002.
    EXPECT_EQ(Dword(entry, 10), 0x04000002u) << "the plain count, not count - 1";
    if (attachment == Attachment::JMicron) {
      EXPECT_EQ(log[1].cdb, Cdb({0xA1, 0x82, 0, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0}));
    } else {
      EXPECT_EQ(log[1].cdb, Cdb({0xEB, 0x5A, 0x81, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}));
    }
    EXPECT_EQ(log[1].data.size(), 4096u);
    EXPECT_EQ(page[1] | page[2] << 8, 313) << "temperature of the health page";
  }
}

TEST_F(BridgeTest, VendorCommandPhaseCarriesTheBlockInOneZeroPaddedSector) {
  for (Attachment attachment : {Attachment::JMicron, Attachment::ASMedia}) {
    auto drive = Attach(9, attachment);
    ASSERT_EQ(VC_Bridge_EnableVendorCmd(9), 1);
    drive->ClearWireLog();
    // The array is longer than the 12 bytes announced below. The 0xAB bytes after them must not
    // reach the wire, which the zero check from byte 12 on proves.
    std::uint8_t block[16] = {0xFF, 0xE5, 0x87, 0, 0xCC, 0xCC, 0xCC, 0xCC, 0, 0, 0, 0, 0xAB, 0xAB, 0xAB, 0xAB};
    ASSERT_TRUE(VC_Bridge_VendorCmdWrite(9, nullptr, block, 12, 1, 0xFF));
    const auto log = drive->WireLog();
    ASSERT_EQ(log.size(), 2u);
    const std::uint8_t* entry = attachment == Attachment::JMicron ? log[0].data.data() + 8 : log[0].data.data();
    EXPECT_EQ(Dword(entry, 10), 128u);
    EXPECT_EQ(Dword(entry, 14), 0x001234FFu);
    EXPECT_EQ(Dword(entry, 15), 1u);
    ASSERT_EQ(log[1].data.size(), 512u);
    EXPECT_EQ(std::memcmp(log[1].data.data(), block, 12), 0);
    EXPECT_TRUE(std::all_of(log[1].data.begin() + 12, log[1].data.end(), [](auto b) { return b == 0; }));
    EXPECT_EQ(firmware_->sub_codes.back(), 0xFF);
  }
}

TEST_F(BridgeTest, FailedCommandPhaseSendsNoDataPhaseAndTracesItsLine) {
  struct Case {
    Attachment attachment;
    const char* line;
  };
  for (const Case& c : {Case{Attachment::JMicron, "######### - VC_Bridge_ReadCmd fail[0]!\n"},
                        Case{Attachment::ASMedia, "######### - VC_Bridge_ReadCmd fail[0]!\n"}}) {
    auto drive = Attach(11, c.attachment);
    simdrive::FaultPlan plan;
    plan.phase_faults.push_back({1, 0, FaultAction::TransportError});
    drive->SetFaultPlan(plan);
    TraceCapture trace;
    std::vector<std::uint8_t> buffer(512);
    EXPECT_EQ(VC_Bridge_ReadCmd(11, buffer.data(), 0, 0, 1), 2);
    // One entry means that the failed command phase was logged and that no data phase followed it.
    EXPECT_EQ(drive->WireLog().size(), 1u);
    EXPECT_TRUE(trace.Contains(c.line));
    EXPECT_TRUE(trace.Contains("ScsiCdbPassThrough -2 \r\n"));
  }
}

TEST_F(BridgeTest, WriteAnsweredWithCheckConditionFails) {
  auto drive = Attach(12, Attachment::JMicron);
  simdrive::FaultPlan plan;
  // This time the data phase fails, and SCSI status 2 is CHECK CONDITION. The sector count below
  // shows that a write refused this way stores nothing.
  plan.phase_faults.push_back({1, 1, FaultAction::CheckCondition});
  drive->SetFaultPlan(plan);
  TraceCapture trace;
  std::vector<std::uint8_t> data(1024, 0x5A);
  EXPECT_EQ(VC_Bridge_WriteCmd(12, data.data(), 0, 0, 2), 2);
  EXPECT_TRUE(trace.Contains("SCSI Status Fail = 2\n"));
  EXPECT_TRUE(trace.Contains("######### - VC_Bridge_WriteCmd fail[1]!\n"));
  EXPECT_EQ(drive->WithController([](auto& c) { return c.WrittenSectorCount(); }), 0u);
}

TEST_F(BridgeTest, AFailedDataInPhaseFailsOnBothBridges) {
  struct Case {
    FaultAction action;
    const char* what;
  };
  for (Attachment attachment : {Attachment::JMicron, Attachment::ASMedia}) {
    for (const Case& c : {Case{FaultAction::CheckCondition, "CHECK CONDITION"},
                          Case{FaultAction::ShortTransfer, "short transfer"},
                          Case{FaultAction::TransportError, "no answer"}}) {
      SCOPED_TRACE(c.what);
      auto drive = Attach(16, attachment);
      simdrive::FaultPlan plan;
      plan.phase_faults.push_back({1, 1, c.action, 512});
      drive->SetFaultPlan(plan);
      TraceCapture trace;
      std::vector<std::uint8_t> buffer(4096);
      EXPECT_EQ(VC_Bridge_ReadCmd(16, buffer.data(), 0, 0, 8), 2);
      EXPECT_TRUE(trace.Contains("######### - VC_Bridge_ReadCmd fail[1]!\n"));
      // The plan is installed anew before each command, so that each one meets the fault in its
      // own data phase.
      drive->SetFaultPlan(plan);
      EXPECT_EQ(VC_Bridge_IdentifyCmd(16, buffer.data(), 1), 2);
      drive->SetFaultPlan(plan);
      EXPECT_FALSE(VC_Bridge_VendorCmdRead(16, buffer.data(), nullptr, 8, 0x89));
      drive->SetFaultPlan(plan);
      EXPECT_EQ(VC_Bridge_GetLogPageCmd(16, buffer.data(), 2, 1024), 2);
    }
  }
}

TEST_F(BridgeTest, PortWithoutSupportedBridgeFailsDataCommandsButKeepsVendorModeSuccess) {
  auto drive = Attach(13, Attachment::JMicron);
  // The bridge type is overwritten after Attach, so the port still has a drive but no bridge kind
  // that the commands know.
  AP_Instance[13].ucBridgeType = 0;
  std::vector<std::uint8_t> buffer(4096);
  // Switching vendor mode reports 1 here although nothing is sent, so a 1 from these two calls
  // does not prove that the drive changed mode. The data commands report failure.
  EXPECT_EQ(VC_Bridge_EnableVendorCmd(13), 1);
  EXPECT_EQ(VC_Bridge_DisableVendorCmd(13), 1);
  EXPECT_EQ(VC_Bridge_IdentifyCmd(13, buffer.data(), 1), 2);
  EXPECT_EQ(VC_Bridge_GetLogPageCmd(13, buffer.data(), 2, 1024), 2);
  EXPECT_EQ(VC_Bridge_FlushCmd(13), 2);
  EXPECT_EQ(VC_Bridge_ReadCmd(13, buffer.data(), 0, 0, 8), 2);
  EXPECT_EQ(VC_Bridge_WriteCmd(13, buffer.data(), 0, 0, 8), 2);
  EXPECT_EQ(VC_Bridge_DataSet_ManageMent(13, buffer.data(), 4, 1), 2);
  EXPECT_EQ(VC_Bridge_SanitizeCmd(13, 2), 2);
  EXPECT_FALSE(VC_Bridge_VendorCmdRead(13, buffer.data(), buffer.data(), 1, 0x86));
  EXPECT_FALSE(VC_Bridge_VendorCmdWrite(13, buffer.data(), buffer.data(), 12, 1, 0xFF));
  EXPECT_TRUE(drive->WireLog().empty());
}

TEST_F(BridgeTest, CountsTheTunnelCannotCarryAreRefusedBeforeSending) {
  auto jm = Attach(14, Attachment::JMicron);
  // One sector of room is enough, because each of these calls has to be refused before any data
  // moves.
  std::vector<std::uint8_t> buffer(512);
  EXPECT_EQ(VC_Bridge_ReadCmd(14, buffer.data(), 0, 0, -1), 2);
  EXPECT_EQ(VC_Bridge_WriteCmd(14, buffer.data(), 0, 0, 0), 2);
  // 32,768 sectors are 16 MiB: one byte more than the JMicron 24-bit length field holds.
  EXPECT_EQ(VC_Bridge_ReadCmd(14, buffer.data(), 0, 0, 32768), 2);
  EXPECT_FALSE(VC_Bridge_VendorCmdRead(14, buffer.data(), nullptr, 32768, 0x86));
  EXPECT_FALSE(VC_Bridge_VendorCmdRead(14, buffer.data(), nullptr, -4, 0x86));
  EXPECT_EQ(VC_Bridge_GetLogPageCmd(14, buffer.data(), 2, -1), 2);
  EXPECT_TRUE(jm->WireLog().empty());
}

TEST_F(BridgeTest, IdentifyArgumentsChooseNamespaceAndStructure) {
  struct Case {
    int cns;
    std::uint32_t nsid;
    std::uint32_t dword10;
  };
  auto drive = Attach(15, Attachment::JMicron);
  // The argument 0 asks for namespace 1, and 1 asks for the controller with namespace 0. Another
  // value, such as 7, is still sent, with both fields zero.
  for (const Case& c : {Case{0, 1, 0}, Case{1, 0, 1}, Case{7, 0, 0}}) {
    drive->ClearWireLog();
    std::vector<std::uint8_t> buffer(4096);
    VC_Bridge_IdentifyCmd(15, buffer.data(), c.cns);
    const auto log = drive->WireLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(Dword(log[0].data.data() + 8, 1), c.nsid) << c.cns;
    EXPECT_EQ(Dword(log[0].data.data() + 8, 10), c.dword10) << c.cns;
  }
}

}  // namespace

namespace {

// The simulated backend, counting the opens that reach it.
class CountingBackend : public platform::DeviceBackend {
 public:
  // The inner backend is borrowed, not owned, and must outlive this object.
  explicit CountingBackend(platform::DeviceBackend* inner) : inner_(inner) {}
  std::unique_ptr<platform::Device> Open(const std::string& path, int* error) override {
    // Counted before the call is passed on, so an open that fails counts as well.
    ++opens;
    return inner_->Open(path, error);
  }
  std::string PhysicalDrivePath(std::uint32_t number) override { return inner_->PhysicalDrivePath(number); }
  int opens = 0;

 private:
  platform::DeviceBackend* inner_;
};

// Each phase of a tunnelled command is two CDBs; an exchange (command phase and data phase) is
// four. All of one exchange travel on one open device, so no close and open between them lets
// another process's command in.
TEST_F(BridgeTest, OneVendorExchangeOpensItsDriveOnce) {
  for (Attachment attachment : {Attachment::JMicron, Attachment::ASMedia}) {
    SCOPED_TRACE(attachment == Attachment::JMicron ? "JMicron" : "ASMedia");
    auto drive = Attach(11, attachment);
    ASSERT_EQ(VC_Bridge_EnableVendorCmd(11), 1);
    drive->ClearWireLog();
    // Wrapped only after vendor mode is on, so the opens of that command are not counted.
    CountingBackend counting(platform::CurrentDeviceBackend());
    platform::SetDeviceBackend(&counting);
    std::vector<std::uint8_t> buffer(4096);  // room for the Identify data
    const std::uint8_t block[12] = {0xFF, 0xE5, 0x89};
    const bool read = VC_VendorCmd(11, block, 12, buffer.data(), 2, 1);
    const int after_exchange = counting.opens;
    const bool identify = VC_Bridge_IdentifyCmd(11, buffer.data(), 1) == 1;
    // The results wait in locals until the simulated backend is back, because the counting object
    // dies at the end of this loop pass and must not stay installed.
    platform::UseSimBackend();
    EXPECT_TRUE(read);
    // Four CDBs for the vendor exchange and two for the Identify.
    EXPECT_EQ(drive->WireLog().size(), 6u);
    EXPECT_EQ(after_exchange, 1);
    EXPECT_TRUE(identify);
    EXPECT_EQ(counting.opens, 2) << "one more for the Identify's two CDBs";
  }
}

}  // namespace
