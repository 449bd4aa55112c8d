// Ellisk's drive list on simulated disks: which disks get a row, what the row shows, and which
// route each listed drive's commands take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "qxlib/proc/mode_control.h"
#include "qxlib/proc/sys_reads.h"
#include "tests/support/temp_tool_folder.h"
#include "tests/support/trace_capture.h"
#include "tests/utility_core/ellisk_fixture.h"
#include "utility/core/bad_block_pages.h"
#include "utility/core/device_buffers.h"
#include "utility/core/refresh.h"
#include "utility/core/smart_pages.h"
#include "utility/core/ssd_pages.h"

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
  drives_.back().drive->SetWireLogEnabled(true);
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

// The simulated drives with one of them held by another program (a station's run), as the
// Linux backend's hold finds it: the hold is refused, naming the program.
class OneDriveHeldElsewhere : public platform::DeviceBackend {
 public:
  OneDriveHeldElsewhere(platform::DeviceBackend& inner, std::string held) : inner_(inner), held_(std::move(held)) {}
  std::unique_ptr<platform::Device> Open(const std::string& path, int* error) override {
    opened.push_back(path);
    return inner_.Open(path, error);
  }
  std::string PhysicalDrivePath(std::uint32_t number) override { return inner_.PhysicalDrivePath(number); }
  std::shared_ptr<void> Hold(const std::string& path, int* error) override {
    *error = path == held_ ? platform::kErrorBusy : platform::kErrorNone;
    return nullptr;
  }
  std::string HoldRefusal(const std::string& path) override {
    return path == held_ ? "corvath (pid 812)" : "";
  }
  std::string DriveKey(const std::string& path) override { return inner_.DriveKey(path); }
  std::vector<std::string> opened;

 private:
  platform::DeviceBackend& inner_;
  std::string held_;
};

// Ellisk started beside a station's run lists the station's drive as held by it, naming it, and
// sends it nothing; the other drives are listed as ever.
TEST_F(ElliskDrives, ADriveAnotherProgramHoldsIsListedAsHeldAndNotTouched) {
  Usb(1);
  Usb(2);
  const std::string held = ellisk_sim::UsbDiskPath("U2");
  OneDriveHeldElsewhere backend(platform::SimBackend(), held);
  platform::SetDeviceBackend(&backend);
  const auto rows = List();
  platform::UseSimBackend();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].serial, "SN0001");
  EXPECT_EQ(rows[1].model, "(held by corvath (pid 812))");
  EXPECT_EQ(rows[1].serial, "");
  EXPECT_EQ(std::count(backend.opened.begin(), backend.opened.end(), held), 0);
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
  bridged.drive->SetWireLogEnabled(true);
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

// The vendor SMART layout never comes from a version record that is not the drive's own: a
// failed RAM read and a rebuilt list both leave the record empty.
TEST_F(ElliskDrives, AStaleVersionRecordGivesNoVendorLayout) {
  auto drive = Direct(1);
  drive.firmware->Ram().Write(0x3A8, std::vector<std::uint8_t>{0x03, 0x00});
  ASSERT_EQ(List().size(), 1u);
  std::vector<BYTE> page(256 * 1024);
  ASSERT_TRUE(ellisk::ReadInfoPage(0, page.data(), page.size()));
  EXPECT_EQ(ellisk::ShowSMARTInfo(0, page.data()).vendor.columns, 3) << "the drive's own layout 0003";

  drive.faults->FailCommand(simdrive::Opcode(0x86));  // the RAM header read
  EXPECT_FALSE(ellisk::ReadInfoPage(0, page.data(), page.size()));
  EXPECT_STREQ(qx::g_DriveVariable[0].SyS_FM_CUSTOMIZE_Ver.c_str(), "");
  const ellisk::SmartPages pages = ellisk::ShowSMARTInfo(0, page.data());
  ASSERT_TRUE(pages.vendor_read);
  EXPECT_EQ(pages.vendor.columns, 5) << "no vendor layout from the stale record";

  drive.faults->Clear();
  ASSERT_TRUE(ellisk::ReadInfoPage(0, page.data(), page.size()));
  ASSERT_EQ(List().size(), 1u);
  EXPECT_STREQ(qx::g_DriveVariable[0].SyS_FM_CUSTOMIZE_Ver.c_str(), "") << "emptied when the list is rebuilt";
}

// A refresh clears the heads of the table buffers but keeps every mark of the bad-block map,
// units 0 and 1 of CH0/CE0 included, so the erase-count page brackets them.
TEST_F(ElliskDrives, ARefreshKeepsTheBadBlockMarksOfTheFirstUnits) {
  ellisk::AllocDeviceBuffers();
  ellisk::DeviceBuffers& buffers = ellisk::DriveBuffers(0);
  buffers.pDefectTableBuf[0] = 0x55;
  buffers.pBadBlockMap[ellisk::BadBlockMapIndex(0, 0, 0)] = 1;
  buffers.pBadBlockMap[ellisk::BadBlockMapIndex(0, 0, 1)] = 1;
  ellisk::ClearDriveBuffers(0);
  EXPECT_EQ(buffers.pDefectTableBuf[0], 0);
  EXPECT_EQ(buffers.pBadBlockMap[ellisk::BadBlockMapIndex(0, 0, 0)], 1);
  EXPECT_EQ(buffers.pBadBlockMap[ellisk::BadBlockMapIndex(0, 0, 1)], 1);
  FlashSetRecord flash{};
  flash.ucChannel = 1;
  flash.ucBankNum = 1;
  flash.ucDiePerCE = 1;
  flash.ucPlanes = 1;
  flash.wBlocks = 4;
  std::vector<BYTE> counts(64, 0);
  const auto lines = ellisk::EraseCountLines(flash, counts.data(), counts.size(), buffers.pBadBlockMap.get());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "0000\t[0]\t");
  EXPECT_EQ(lines[2], "0001\t[0]\t");
  ellisk::FreeDeviceBuffers();
}

// In save mode the "Bad Block Info" section is written only when the walk succeeded.
TEST_F(ElliskDrives, AFailedBadBlockWalkSavesNoSection) {
  auto without_tables = Direct(1);
  auto with_tables = Direct(2);
  ellisk_sim::WriteLoaderBlock(*with_tables.firmware, ellisk_sim::UtilityGeometry(), "QX FLASH");
  ASSERT_EQ(List().size(), 2u);
  TempToolFolder folder;
  std::vector<BYTE> page(256 * 1024);
  std::vector<BYTE> tables(4 * ellisk::kSystemTableBytes);
  std::vector<WORD> map(ellisk::kBadBlockMapEntries);
  const ellisk::SystemTableBuffers buffers{tables.data(), tables.data() + ellisk::kSystemTableBytes,
                                           tables.data() + 2 * ellisk::kSystemTableBytes,
                                           tables.data() + 3 * ellisk::kSystemTableBytes};
  for (BYTE k = 0; k < 2; ++k) {
    ASSERT_TRUE(ellisk::ReadInfoPage(k, page.data(), page.size()));
    ellisk::DriveContext context;
    context.drive = k;
    context.save_mode = true;
    context.system_info_path = folder.Path("report" + std::to_string(k) + ".txt");
    const ellisk::BadBlockTexts texts = ellisk::MakeBadBlockStep(buffers, map.data())(context);
    std::ifstream in(context.system_info_path, std::ios::binary);
    const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (k == 0) {
      EXPECT_EQ(texts.detail, ellisk::kNoBadBlockInfoText) << "the page says it has nothing to show";
      EXPECT_EQ(std::count(texts.summary.begin(), texts.summary.end(), '\n'), 4) << "the heading lines alone";
      EXPECT_EQ(report, "") << "no section";
    } else {
      EXPECT_NE(report.find("\r\nBad Block Info\r\n"), std::string::npos) << report;
    }
  }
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
  // Each drive's capacity is the one its model names.
  std::vector<std::string> capacities;
  for (const auto& row : rows) capacities.push_back(row.model + " " + row.capacity);
  EXPECT_EQ(capacities, (std::vector<std::string>{"QX NVMe SSD 512GB 476.94", "QX NVMe Loader 476.94",
                                                  "QX NVMe SSD 512GB 476.94", "QX NVMe SSD 256GB 238.47"}));
  EXPECT_EQ(ellisk_sim::SectorsForModel("Other Maker NVMe 1TB"), 1'953'525'168ull);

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
