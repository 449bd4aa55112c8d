/*
 * Sends vendor, log page and identify commands to a simulated NVMe drive and compares the drive's
 * wire log with the exact command dwords and data expected. The vendor data commands need vendor
 * mode switched on first; without it the controller refuses them, which one test uses on purpose.
 * The last two tests install the Linux backend over a temporary device tree and show that a path
 * which is no NVMe disk is turned down before a drive is opened. The current backend is a global,
 * so they put the previous one back.
 */
#include "qxlib/transport/nvme_direct.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <unistd.h>

#include "platform/linux/linux_device.h"

#include "tests/support/fake_sysfs.h"
#include "tests/support/sim_ports.h"
#include "tests/support/stand_in_firmware.h"
#include "tests/support/temp_tool_folder.h"
#include "tests/support/trace_capture.h"

namespace {

using simdrive::Attachment;
using simdrive::WireEntry;

// The drive sits on port 50 but reports device number 150, so the tests below also reach it as
// PhysicalDrive150.
constexpr const char* kPath = "/sim/port50/disk";

class DirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_ = ports_.Attach(50, Attachment::Direct);
    // Logging starts before the first command, so the log sizes in the tests count everything that
    // was sent.
    drive_->SetWireLogEnabled(true);
    firmware_ = std::make_shared<StandInFirmware>(&drive_->Services());
    drive_->SetFirmware(firmware_);
  }
  SimPorts ports_;
  std::shared_ptr<simdrive::SimDrive> drive_;
  std::shared_ptr<StandInFirmware> firmware_;
};

TEST_F(DirectTest, VendorModeOnCarries4096ZeroBytes) {
  ASSERT_TRUE(NVMeEnableVendorCmd(kPath));
  const auto log = drive_->WireLog();
  ASSERT_EQ(log.size(), 1u);
  // The low two bits of an NVMe opcode give the data direction: 0xC1 ends in 01, host to drive,
  // and 0xC2, used for reads, ends in 10, drive to host.
  EXPECT_EQ(log[0].command[0], 0xC1);
  EXPECT_EQ(platform::CommandDword(log[0].command, 14), 0x5C1D7B92u);
  EXPECT_EQ(platform::CommandDword(log[0].command, 15), 1u);
  // Dword 10 stays 0 here although 4096 bytes travel; the reads and writes below put their length
  // in it.
  EXPECT_EQ(platform::CommandDword(log[0].command, 10), 0u);
  EXPECT_EQ(log[0].data, std::vector<std::uint8_t>(4096, 0));
  // Asks the simulated controller itself, so a success return without any effect would not pass.
  EXPECT_TRUE(drive_->WithController([](auto& c) { return c.VendorMode(); }));
  ASSERT_TRUE(NVMeDisableVendorCmd(kPath));
  EXPECT_FALSE(drive_->WithController([](auto& c) { return c.VendorMode(); }));
}

TEST_F(DirectTest, CommandPhaseIsOneSectorWithTheBlock) {
  ASSERT_TRUE(NVMeEnableVendorCmd(kPath));
  // Drops the command that switched vendor mode on, leaving the write as the single log entry.
  drive_->ClearWireLog();
  TraceCapture trace;
  const BYTE block[12] = {0xFF, 0xE5, 0x83, 0x01};
  ASSERT_TRUE(NVMeVendorCmdWrite(kPath, block, 12, nullptr, 1, 0xFF));
  const auto log = drive_->WireLog();
  ASSERT_EQ(log.size(), 1u);
  // The length is counted in dwords: 128 * 4 = 512 bytes, one sector.
  EXPECT_EQ(platform::CommandDword(log[0].command, 10), 128u);
  // The last argument of the call, 0xFF, ends up in the low byte of dword 14. The read test below
  // shows the same with 0x31.
  EXPECT_EQ(platform::CommandDword(log[0].command, 14), 0x001234FFu);
  EXPECT_EQ(platform::CommandDword(log[0].command, 15), 1u);
  // The 12 command bytes lead the sector and the other 500 must be zero.
  std::vector<std::uint8_t> expected(512, 0);
  std::memcpy(expected.data(), block, 12);
  EXPECT_EQ(log[0].data, expected);
  EXPECT_TRUE(trace.Contains("######### - diskNumber.DeviceNumber is 150\n"));
  EXPECT_TRUE(trace.Contains("######### - First write\n"));
  EXPECT_TRUE(trace.Contains("opc:c1\n"));
}

TEST_F(DirectTest, DataInOf64Sectors) {
  ASSERT_TRUE(NVMeEnableVendorCmd(kPath));
  drive_->ClearWireLog();
  // The fill value differs from what the drive delivers at the byte checked below, so an untouched
  // buffer would fail the test.
  std::vector<BYTE> buffer(64 * 512, 0xEE);
  ASSERT_TRUE(NVMeVendorCmdRead(kPath, nullptr, 0, buffer.data(), 64, 0x31));
  const auto log = drive_->WireLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].command[0], 0xC2);
  // 64 sectors * 512 / 4 = 8192 dwords.
  EXPECT_EQ(platform::CommandDword(log[0].command, 10), 8192u);
  EXPECT_EQ(platform::CommandDword(log[0].command, 14), 0x00123431u);
  EXPECT_EQ(platform::CommandDword(log[0].command, 15), 64u);
  EXPECT_EQ(log[0].data.size(), 32768u);
  EXPECT_EQ(buffer[1000], static_cast<BYTE>(1000));
}

TEST_F(DirectTest, ARefusedCommandFailsAndTracesBothStatuses) {
  std::vector<BYTE> buffer(512);
  {
    TraceCapture trace;
    // Vendor mode is off: the controller completes the command with a sequence error.
    EXPECT_FALSE(NVMeVendorCmdRead(kPath, nullptr, 0, buffer.data(), 1, 0x00));
    // Code 12 is 0x0C, the Command Sequence Error of the NVMe generic status codes.
    EXPECT_TRUE(trace.Contains("return status:2\nreturn error code:12\n"));
  }
  {
    TraceCapture trace;
    ASSERT_TRUE(NVMeEnableVendorCmd(kPath));
    EXPECT_TRUE(trace.Contains("return status:1\nreturn error code:0\n"));
  }
  // A jump's completion is no verdict: sent and answered is enough, whatever the status.
  NVMeDisableVendorCmd(kPath);
  const BYTE jump[12] = {0xFF, 0xE5, 0x83, 0x01};
  // With vendor mode off the ordinary write reports the refusal; the same block sent as a jump on
  // the next line counts as a success.
  EXPECT_FALSE(NVMeVendorCmdWrite(kPath, jump, 12, nullptr, 1, 0xFF));
  EXPECT_TRUE(qx::DirectJumpCommand(kPath, jump, 12));
  // Here the path leads to no device, so nothing was sent and the jump does fail.
  EXPECT_FALSE(qx::DirectJumpCommand("/sim/absent", jump, 12));
}

TEST_F(DirectTest, TheHealthPageDumpHoldsThePagesOwnLength) {
  TempToolFolder folder;
  std::filesystem::create_directories(folder.path() / "raw");
  AP_OtSet.DumpDebugFile = 1;
  // The 0xEE fill shows how far the call writes: byte 600 lies past the 512-byte page, and finding
  // 0 there means the caller's buffer was written beyond it.
  std::vector<BYTE> log(4096, 0xEE);
  // Log page 0x02 is the NVMe SMART / Health Information page, which is 512 bytes long; the dump
  // must have that size, not the 4096 of the buffer.
  ASSERT_TRUE(Windows10NVMeGetLog("\\\\.\\PhysicalDrive150", log.data(), 0x02));
  AP_OtSet.DumpDebugFile = 0;
  EXPECT_EQ(std::filesystem::file_size(folder.path() / "raw" / "Windows10NVMeGetLog.raw"), 512u);
  EXPECT_EQ(log[600], 0) << "the caller still gets the whole buffer";
}

TEST_F(DirectTest, IdentifyNamesNamespaceOneForCnsZero) {
  std::vector<BYTE> id(4096);
  // The upper-case spelling must find the same drive as the mixed-case one below.
  ASSERT_TRUE(Windows10NVMeIdentify("\\\\.\\PHYSICALDRIVE150", id.data(), 0));
  ASSERT_TRUE(Windows10NVMeIdentify("\\\\.\\PhysicalDrive150", id.data(), 1));
  const auto log = drive_->WireLog();
  ASSERT_EQ(log.size(), 2u);
  // Dword 1 is the namespace id and dword 10 carries the CNS value. CNS 0 asks about a namespace
  // and must name one; CNS 1 asks about the controller and leaves the id at 0.
  EXPECT_EQ(platform::CommandDword(log[0].command, 1), 1u);
  EXPECT_EQ(platform::CommandDword(log[0].command, 10), 0u);
  EXPECT_EQ(platform::CommandDword(log[1].command, 1), 0u);
  EXPECT_EQ(platform::CommandDword(log[1].command, 10), 1u);
}

TEST_F(DirectTest, UnknownPathsFailBeforeAnythingIsSent) {
  TraceCapture trace;
  std::vector<BYTE> buffer(512);
  EXPECT_EQ(GetDiskNumber("/sim/absent"), -1);
  EXPECT_FALSE(NVMeEnableVendorCmd("/sim/absent"));
  EXPECT_FALSE(NVMeVendorCmdRead(nullptr, nullptr, 0, buffer.data(), 1, 0x00));
  EXPECT_FALSE(NVMeVendorCmdRead(kPath, nullptr, 0, buffer.data(), -1, 0x00)) << "a negative count";
  EXPECT_TRUE(trace.Contains("######### - INVALID_HANDLE_VALUE!\n"));
  // The negative count went to a path that exists, so the empty log shows that call, too, stopped
  // before sending.
  EXPECT_TRUE(drive_->WireLog().empty());
}

}  // namespace

namespace {

// On the Linux backend, a file that the system does not know as a disk has no device number:
// the vendor command fails before any physical drive is opened. (The file is an ordinary
// temporary file; no device is touched.)
TEST(DirectOnLinux, PathWithoutDeviceNumberFailsBeforeThePhysicalDrive) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test runs at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("qx_direct_linux_" + std::to_string(::getpid()));
  // The sys tree stays empty, so the backend finds no disk that matches the file.
  fs::create_directories(dir / "sys");
  const fs::path file = dir / "disk";
  std::ofstream(file) << "not a disk";
  platform::LinuxDeviceBackend backend((dir / "sys").string());
  platform::DeviceBackend* previous = platform::CurrentDeviceBackend();
  platform::SetDeviceBackend(&backend);
  {
    TraceCapture trace;
    EXPECT_FALSE(NVMeEnableVendorCmd(file.c_str()));
    EXPECT_EQ(GetDiskNumber(file.c_str()), -1);
    EXPECT_TRUE(trace.Contains("DeviceIoControl " + file.string() + " failed:19\n"));
    // This trace line belongs to opening the physical drive; its absence shows that step was not
    // reached.
    EXPECT_FALSE(trace.Contains("nvme-cmd CreateFile"));
  }
  // The backend is a local object, so the global pointer must leave it before the function
  // returns.
  platform::SetDeviceBackend(previous);
  fs::remove_all(dir);
}

// A SCSI disk known to sysfs is no NVMe drive: its vendor commands never reach nvme0, which sits
// beside it. (The disk's device file is an ordinary file of the fake tree.)
TEST(DirectOnLinux, AScsiDiskIsNeverTakenForAnNvmeDrive) {
  FakeSysfs sys;
  sys.AddDisk("", "sda", "8:0", false);
  // The NVMe drive is there as the wrong answer: a lookup that settled for any disk could pick it.
  sys.AddNvmeNamespace(sys.AddNvmeController(0), "nvme0n1", "259:0");
  const std::string sda = (sys.Dev() / "sda").string();
  // The device file exists, so the refusal below cannot come from a missing path.
  FakeSysfs::Write(sys.Dev() / "sda", "");
  platform::LinuxDeviceBackend backend(sys.Sys().string());
  platform::DeviceBackend* previous = platform::CurrentDeviceBackend();
  platform::SetDeviceBackend(&backend);
  {
    TraceCapture trace;
    EXPECT_EQ(GetDiskNumber(sda.c_str()), -1);
    EXPECT_FALSE(NVMeEnableVendorCmd(sda.c_str()));
    EXPECT_FALSE(trace.Contains("nvme-cmd CreateFile"));
  }
  platform::SetDeviceBackend(previous);
}

}  // namespace
