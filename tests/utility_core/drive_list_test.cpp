// Ellisk's drive list on simulated disks: which disks get a row, what the row shows, and which
// route each listed drive's commands take.
#include <gtest/gtest.h>

#include <cstring>

#include "qxlib/proc/mode_control.h"
#include "qxlib/proc/sys_reads.h"
#include "utility/core/bad_block_pages.h"
#include "tests/support/trace_capture.h"
#include "tests/utility_core/ellisk_fixture.h"

namespace {

using simdrive::Attachment;
using simdrive::NvmeController;
using simdrive::Program;

TEST_F(ElliskDrives, OnlyFamilyDrivesThatAnswerGetARow) {
  // A bridge passes no NVMe status on: this drive leaves the bus before its namespace read.
  std::uint32_t commands_to_list = 0;
  {
    auto probe = Usb(6);
    ASSERT_EQ(List().size(), 1u);
    commands_to_list = probe.drive->CommandCount();
    platform::SimBackend().Clear();
    usb_ = std::make_unique<platform::sim::SimUsb>();
    platform::SetStorageEnumeration(usb_.get());
  }
  ellisk_sim::AddLooseDrive(*usb_, platform::SimBackend(), "swd#msft_virtual_disk#1&0#{53f56307}",
                            Make(Attachment::Direct, 90).drive);
  auto unknown_bridge = Make(Attachment::JMicron, 91);
  simdrive::FaultPlan plan;
  plan.inquiry_chip = "9999";
  unknown_bridge.drive->SetFaultPlan(plan);
  ellisk_sim::AddLooseDrive(*usb_, platform::SimBackend(), ellisk_sim::UsbDiskPath("UNKNOWN"), unknown_bridge.drive);
  Direct(1);
  Direct(2, Program::Loader);  // loader mode, attached directly: left out
  Usb(3, Program::Loader);     // loader mode behind a bridge: listed on its identify data
  auto first_identify_fails = Direct(4);
  first_identify_fails.drive->WithController([](NvmeController& c) { c.FailIdentify(1, 1); });
  auto no_namespace = Direct(5);
  no_namespace.drive->WithController([](NvmeController& c) { c.FailIdentify(0, -1); });
  auto bridged_no_namespace = Usb(6);
  simdrive::FaultPlan leaves;
  leaves.drop_off_bus_after = commands_to_list - 1;
  bridged_no_namespace.drive->SetFaultPlan(leaves);
  Usb(7);
  // A bridge on a "scsi" path (USB Attached SCSI): the direct attempt fails, the bridged one lists it.
  auto uas = Make(Attachment::ASMedia, 9);
  ellisk_sim::AddLooseDrive(*usb_, platform::SimBackend(), ellisk_sim::UasDiskPath("UAS9"), uas.drive);
  simdrive::DriveConfig foreign;
  foreign.attachment = Attachment::Direct;
  foreign.device_number = 8;
  foreign.controller.vendor_commands = false;
  drives_.push_back(ellisk_sim::MakeUtilityDrive(foreign));
  ellisk_sim::AddLooseDrive(*usb_, platform::SimBackend(), ellisk_sim::DirectDiskPath(8), drives_.back().drive);

  const auto rows = List();
  struct Expected {
    const char* number;
    const char* serial;
    const char* capacity;
    const char* interface_text;
    DWORD type;
  };
  const Expected expected[] = {
      {"1", "SN0001", "931.51", " NVMe ", ellisk::kInterfaceNvme},
      {"3", "SN0003", "931.51", " USB ", ellisk::kInterfaceUsb},
      {"4", "SN0004", "931.51", " NVMe ", ellisk::kInterfaceNvme},
      {"5", "SN0005", "", " NVMe ", ellisk::kInterfaceNvme},
      {"6", "SN0006", "", "", ellisk::kInterfaceUsb},
      {"7", "SN0007", "931.51", " USB ", ellisk::kInterfaceUsb},
      {"9", "SN0009", "931.51", " USB ", ellisk::kInterfaceUsb},
  };
  ASSERT_EQ(rows.size(), std::size(expected));
  ASSERT_EQ(ellisk::g_DeviceCount, 7);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(rows[k].disk_number, expected[k].number);
    EXPECT_EQ(rows[k].serial, expected[k].serial);
    EXPECT_EQ(rows[k].model, k == 1 ? "QX NVMe Loader" : "QX NVMe SSD");
    EXPECT_EQ(rows[k].capacity, expected[k].capacity);
    EXPECT_EQ(rows[k].interface_text, expected[k].interface_text);
    EXPECT_EQ(ellisk::g_DeviceListInfo[k].dwInterfaceType, expected[k].type);
    EXPECT_EQ(std::string(ellisk::g_DeviceListInfo[k].sSerialNum, 6), expected[k].serial);
    const bool usb = expected[k].type == ellisk::kInterfaceUsb;
    EXPECT_EQ(AP_Instance[k].bUsbBridge, usb ? 1 : 0);
    EXPECT_EQ(AP_Instance[k].bWinNVMe, usb ? 0 : 1);
    EXPECT_EQ(AP_Instance[k].ucBridgeType, !usb ? 0 : k == 6 ? 2 : 1);
  }
  // The foreign controller refused the vendor commands and saw no write.
  for (const simdrive::WireEntry& entry : drives_.back().drive->WireLog()) {
    EXPECT_NE(entry.queue, platform::NvmeQueue::Io);
    if (entry.command[0] == 0xC1 || entry.command[0] == 0xC2) {
      EXPECT_EQ(entry.nvme_status, 0x0001);
    }
  }
}

TEST_F(ElliskDrives, IdentityTextsStopAtTheirFieldEnds) {
  auto d = Direct(1);
  d.drive->WithController([](NvmeController& c) {
    c.SetIdentifyBytes(4, std::vector<std::uint8_t>(68, 'Z'));  // serial, model and revision without zero bytes
  });
  const auto rows = List();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].serial, std::string(20, 'Z'));
  EXPECT_EQ(rows[0].model, std::string(40, 'Z'));
  EXPECT_EQ(rows[0].firmware, std::string(8, 'Z'));
}

TEST_F(ElliskDrives, SeventeenDrivesGiveSixteenRows) {
  for (std::uint32_t n = 1; n <= 17; ++n) Usb(n);
  TraceCapture trace;
  const auto rows = List();
  EXPECT_EQ(rows.size(), 16u);
  EXPECT_EQ(ellisk::g_DeviceCount, 16);
  EXPECT_EQ(rows.back().disk_number, "16");
  EXPECT_TRUE(trace.Contains("16 drives listed")) << trace.All();
}

TEST_F(ElliskDrives, ScanDiskRebuildsThePositions) {
  Direct(1);
  auto bridged = Usb(2);
  ASSERT_EQ(List().size(), 2u);
  EXPECT_EQ(AP_Instance[0].bWinNVMe, 1);

  // The direct drive goes: the bridged drive takes index 0 and is reached through its bridge.
  platform::SimBackend().Remove(ellisk_sim::DirectDiskPath(1));
  usb_ = std::make_unique<platform::sim::SimUsb>();
  platform::SetStorageEnumeration(usb_.get());
  ellisk_sim::AddLooseDrive(*usb_, platform::SimBackend(), ellisk_sim::UsbDiskPath("U2"), bridged.drive);
  const auto rows = List();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].disk_number, "2");
  EXPECT_EQ(ellisk::g_DeviceCount, 1);
  EXPECT_EQ(AP_Instance[0].bUsbBridge, 1);
  EXPECT_EQ(AP_Instance[0].bWinNVMe, 0);
  EXPECT_STREQ(AP_Instance[0].pDevicePath, ellisk_sim::UsbDiskPath("U2").c_str());
  bridged.drive->ClearWireLog();
  std::array<BYTE, kIdentifyBytes> identify{};
  ASSERT_TRUE(VP_Identify(0, identify, 1));
  ASSERT_FALSE(bridged.drive->WireLog().empty());
  EXPECT_EQ(bridged.drive->WireLog().front().kind, simdrive::WireEntry::Kind::Scsi);
}

TEST_F(ElliskDrives, NoDiskListLeavesTheListEmpty) {
  Direct(1);
  usb_->SetDiskInterfacesUnlistable(true);
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(ellisk::g_DeviceCount, 0);
}

}  // namespace

namespace {

// The layout the program shows on simulated drives.
TEST_F(ElliskDrives, DemoLayoutListsFourDrivesAndItsDirectDriveHasBadBlockTables) {
  const ellisk_sim::DemoLayout layout = ellisk_sim::BuildDemoLayout(*usb_, platform::SimBackend());
  const auto rows = List();
  std::vector<std::string> listed;
  for (const auto& row : rows) listed.push_back(row.disk_number + row.interface_text);
  EXPECT_EQ(listed, (std::vector<std::string>{"2 USB ", "5 USB ", "1 NVMe ", "3 USB "}));

  std::vector<BYTE> page(256 * 1024);
  ASSERT_TRUE(VP_ReadInfoPage(2, page.data(), page.size()));
  EXPECT_EQ(qx::DriveFlashSet(2).sFlashFullName, "QX DEMO FLASH 512GB");
  std::vector<BYTE> tables(4 * ellisk::kSystemTableBytes);
  std::vector<WORD> map(ellisk::kBadBlockMapEntries);
  const ellisk::SystemTableBuffers buffers{tables.data(), tables.data() + ellisk::kSystemTableBytes,
                                           tables.data() + 2 * ellisk::kSystemTableBytes,
                                           tables.data() + 3 * ellisk::kSystemTableBytes};
  const ellisk::BadBlockReport report = ellisk::ParseBadBlockInfo(2, buffers, map.data());
  EXPECT_TRUE(report.walked);
  EXPECT_NE(report.detail.find("CH=1  CE=0  BlockU=0x0005  ErrType=3"), std::string::npos) << report.detail;
  // The drive's own tables: unit 20 of channel 0 bad, unit 0x20 remapped on every channel.
  EXPECT_NE(report.detail.find("CH=0  CE=0  BlockU=0x0014  ErrType=7"), std::string::npos) << report.detail;
  EXPECT_NE(report.detail.find("CH=1  CE=0  BlockU=0x0020  ErrType=1"), std::string::npos);
}

}  // namespace
