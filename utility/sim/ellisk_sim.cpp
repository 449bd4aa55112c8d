/*
 * Builds simulated drives that the utility can list and read. MakeUtilityDrive joins a drive, its
 * firmware and a fault layer; WriteParameterHeader fills the start of RAM, and WriteLoaderBlock
 * adds the table pages in flash. AddLooseDrive or a hub port then makes the drive reachable under
 * a path. BuildDemoLayout runs these steps for the whole demonstration set. Copies of a
 * UtilityDrive share the same objects, so a change made through one copy reaches the drive held in
 * the layout.
 */
#include "utility/sim/ellisk_sim.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>

#include "qxlib/base/parameter_records.h"
#include "qxlib/proc/loader_layout.h"
#include "qxlib/tables/table_pages.h"

namespace ellisk_sim {
namespace {

// Stores the low byte first: 0x1234 becomes 34 12. The caller must leave room for two bytes at the
// offset.
void PutLe16(std::vector<std::uint8_t>& page, std::size_t at, std::uint16_t value) {
  page[at] = static_cast<std::uint8_t>(value);
  page[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Changes ASCII letters only, so the paths built from it do not depend on the locale.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

}  // namespace

// This works out to 2 channels x 2 planes x 256 blocks x 384 pages x 16 KiB = 6 GiB. The size a
// drive reports is set separately, from its model name, and does not follow from this geometry.
simdrive::NandGeometry UtilityGeometry() {
  simdrive::NandGeometry g;
  g.channels = 2;
  g.banks = 1;
  g.luns = 1;
  g.planes = 2;
  g.blocks = 256;
  g.pages = 384;
  g.page_size = 16384;
  return g;
}

// Replaces the first 4096 bytes of RAM, zeros included. It must therefore run before
// WriteLoaderBlock, whose mask at byte 796 it would otherwise erase.
void WriteParameterHeader(simdrive::Firmware& firmware, const simdrive::NandGeometry& g) {
  std::vector<std::uint8_t> page(4096, 0);
  std::copy_n("QXSSD", 5, page.begin() + 448);
  std::copy_n("KVR750", 6, page.begin() + 494);
  PutLe16(page, 0x3A8, 0x0002);  // customisation version
  // Start of the flash description; the offsets added below are relative to it.
  const std::size_t info = 1216;
  page[info + 0] = 1;  // flash vendor
  page[info + 1] = 1;  // cell type
  PutLe16(page, info + 2, g.blocks);
  PutLe16(page, info + 4, g.pages);
  // Stored in KiB, so 16384 bytes become 16.
  PutLe16(page, info + 6, static_cast<std::uint16_t>(g.page_size / 1024));
  page[info + 8] = g.luns;
  page[info + 9] = g.planes;
  page[info + 11] = 1;  // LDPC mode
  page[info + 13] = g.channels;
  page[info + 14] = g.banks;
  page[info + 15] = g.banks;
  PutLe16(page, info + 16, 20);  // defect ratio
  firmware.Ram().Write(0, page);
}

// Returns handles to all three layers, so a caller can still set up the firmware or the faults
// after the drive is built.
UtilityDrive MakeUtilityDrive(simdrive::DriveConfig config) {
  config.controller.off_bus_ms = 800;
  UtilityDrive u;
  u.drive = std::make_shared<simdrive::SimDrive>(config);
  // The controller talks to the fault layer, which wraps the firmware. u.firmware still points at
  // the inner object, so setup calls made on it do not pass through the faults.
  u.drive->WithController([&](simdrive::NvmeController& controller) {
    u.firmware = std::make_shared<simdrive::Firmware>(controller, UtilityGeometry());
    u.faults = std::make_shared<simdrive::FaultLayer>(u.firmware);
    controller.SetFirmware(u.faults);
    return 0;
  });
  u.firmware->OnProgramChanged(config.controller.program);
  // Only a drive in its system firmware gets the parameter page; a loader-mode drive is left
  // without one.
  if (config.controller.program == simdrive::Program::System) WriteParameterHeader(*u.firmware, UtilityGeometry());
  return u;
}

// Expects the parameter header to be in RAM already. A single page buffer is reused for every
// page, so it is zeroed before each table; otherwise entries of a longer table would remain behind
// the end tag of a shorter one.
void WriteLoaderBlock(simdrive::Firmware& firmware, const simdrive::NandGeometry& g, const std::string& flash_name) {
  const simdrive::NandBlock loader{0, 0, 0};
  std::vector<std::uint8_t> page(g.page_size, 0);
  std::memcpy(page.data(), kInfoPageStamp, sizeof kInfoPageStamp);
  // Copies at most 31 bytes and no terminator, since the page starts out zeroed.
  std::memcpy(page.data() + kInfoFlashNameAt, flash_name.data(), std::min<std::size_t>(flash_name.size(), 31));
  // Entry i holds i, so the table maps each index to itself. This agrees with the code below,
  // which uses the kLdr indexes directly as page numbers.
  for (int i = 0; i < kPageNoTableSize; ++i) PutLe16(page, kInfoPageNoTableAt + 2 * std::size_t(i), static_cast<std::uint16_t>(i));
  firmware.Flash().Program(loader, 0, page);
  // Whole tables of every channel, as the drive's system firmware reads them: plane 0 of unit
  // 0x20 bad and remapped to unit 0x30; on channel 0 also unit 20, plane 0 bad, not remapped.
  for (int c = 0; c < g.channels; ++c) {
    const auto channel = static_cast<std::uint8_t>(c);
    std::fill(page.begin(), page.end(), std::uint8_t{0});
    qx::WriteTableSignature(page.data(), kTableKindDefect, false);
    // Entries start at byte 16, behind the signature. Each takes four bytes: a word, a byte and
    // the channel. Channel 0 has its CE tag at 16, unit 0x20 at 20, unit 20 at 24 and the end tag
    // at 28; channel 1 lacks unit 20, so its end tag is at 24.
    std::size_t at = 16;
    const auto defect = [&](std::uint16_t word, std::uint8_t byte) {
      PutLe16(page, at, word);
      page[at + 2] = byte;
      page[at + 3] = channel;
      at += 4;
    };
    defect(kTagDefectCe, 0);
    defect(0x20, 1);  // plane 0 of the unit
    // Decimal 20 is 0x14, a different unit from 0x20, which is 32.
    if (c == 0) defect(20, 1);
    PutLe16(page, at, kTagDefectEnd);
    firmware.Flash().Program(loader, static_cast<std::uint16_t>(kLdrDefectFirstIndex + c), page);

    std::fill(page.begin(), page.end(), std::uint8_t{0});
    qx::WriteTableSignature(page.data(), kTableKindEarly, false);
    at = 16;
    // The early table is a plain list of words, two bytes each. Channel 0 has its tag at 16, the
    // units at 18 and 20, and the end word at 22. Channel 1 skips unit 20, so its end word is at
    // 20.
    for (const std::uint16_t word : {kTagEarlyCe, std::uint16_t{20}, std::uint16_t{0x20}}) {
      if (word == 20 && c != 0) continue;
      PutLe16(page, at, word);
      at += 2;
    }
    PutLe16(page, at, kTagEarlyEnd + 1);
    firmware.Flash().Program(loader, static_cast<std::uint16_t>(kLdrEarlyFirstIndex + c), page);

    std::fill(page.begin(), page.end(), std::uint8_t{0});
    qx::WriteTableSignature(page.data(), kTableKindRemap, false);
    at = 16;
    // Remap entries are pairs of words, either a tag with its value or a bad unit with its
    // replacement.
    const auto pair = [&](std::uint16_t first, std::uint16_t second) {
      PutLe16(page, at, first);
      PutLe16(page, at + 2, second);
      at += 4;
    };
    pair(kTagRemapCe, 0);
    pair(kTagRemapDie, 0);
    // Every plane gets its tag, even when nothing in it is remapped. With two planes the tags are
    // at 24 and 32, the pair 0x20 to 0x30 is at 28 between them, and the end pair is at 36.
    for (std::uint16_t plane = 0; plane < g.planes; ++plane) {
      pair(kTagRemapPlane, plane);
      if (plane == 0) pair(0x20, 0x30);
    }
    pair(kTagRemapEnd, 1);
    firmware.Flash().Program(loader, static_cast<std::uint16_t>(kLdrRemapFirstIndex + c), page);

    // This page carries no signature or entries, just one repeated byte that is one higher for
    // each following channel.
    std::fill(page.begin(), page.end(), static_cast<std::uint8_t>(0x30 + kLdrVirtualFirstIndex + c));
    firmware.Flash().Program(loader, static_cast<std::uint16_t>(kLdrVirtualFirstIndex + c), page);
  }
  // Bit 0 marks block 0, the block programmed above. Only this one byte at 796 is written, so the
  // rest of the parameter header stays intact.
  const std::array<std::uint8_t, 1> mask{0x01};
  firmware.Ram().Write(768 + 28, mask);
}

// Hands the admin command straight to the controller, without a path or a bridge, so it works
// before the drive is plugged in. The command carries no data, hence the empty buffer, and its
// status is not passed on to the caller.
void EnableVendorMode(simdrive::SimDrive& drive) {
  drive.WithController([](simdrive::NvmeController& controller) {
    std::array<std::uint8_t, 64> command{};
    command[0] = 0xC1;
    platform::SetCommandDword(command, 14, simdrive::kVendorModeOnWord);
    platform::SetCommandDword(command, 15, 1);
    return controller.Execute(platform::NvmeQueue::Admin, command, platform::DataDirection::None, {}).status;
  });
}

// The number appears as four hex digits, 1 as 0001, and is the only part that differs, so each
// direct drive needs its own number. The GUID at the end is the Windows interface class for disks.
std::string DirectDiskPath(int number) {
  char text[160];
  std::snprintf(text, sizeof text,
                "scsi#disk&ven_nvme&prod_qx_nvme_ssd#5&%04x&0&000000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
                static_cast<unsigned>(number));
  return text;
}

// The serial is lowered to match the rest of the path: QXJ0002 appears as qxj0002.
std::string UsbDiskPath(const std::string& serial) {
  return "usbstor#disk&ven_qx&prod_nvme_ssd#" + Lower(serial) + "&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
}

// Starts with "scsi" although the drive sits behind a USB bridge, so the prefix alone does not
// tell it from a direct drive.
std::string UasDiskPath(const std::string& serial) {
  return "scsi#disk&ven_qx&prod_uas_ssd#" + Lower(serial) + "&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
}

// The first number directly followed by GB or TB decides. "QX NVMe SSD 512GB" gives 512, and a
// model without such a number falls back to the default.
std::uint64_t SectorsForModel(const std::string& model) {
  constexpr std::uint64_t kDefaultGb = 512;
  std::uint64_t gb = 0;
  for (std::size_t at = 0; at < model.size() && gb == 0; ++at) {
    // A number is tried only from its first digit, so the tail of a longer number is never taken
    // for a capacity.
    if (!std::isdigit(static_cast<unsigned char>(model[at])) || (at > 0 && std::isdigit(static_cast<unsigned char>(model[at - 1])))) {
      continue;
    }
    std::size_t end = at;
    std::uint64_t number = 0;
    // The limit keeps the value from overflowing. Reading stops once it reaches 100,000, so in
    // 1234567GB it ends before the 7, no unit follows there, and the number is passed over.
    while (end < model.size() && std::isdigit(static_cast<unsigned char>(model[end])) && number < 100'000) {
      number = number * 10 + static_cast<std::uint64_t>(model[end++] - '0');
    }
    // end may equal the model's length; compare accepts that position and simply finds no match.
    if (model.compare(end, 2, "GB") == 0) gb = number;
    if (model.compare(end, 2, "TB") == 0) gb = number * 1000;
  }
  if (gb == 0) gb = kDefaultGb;
  // The IDEMA count of a drive of that many decimal gigabytes (512-byte sectors).
  if (gb < 50) return gb * 1'000'000'000ull / 512;
  // For 512 this gives 97,696,368 + 1,953,504 x 462 = 1,000,215,216 sectors. Sizes below 50 have
  // returned already, as the unsigned subtraction would wrap around.
  return 97'696'368ull + 1'953'504ull * (gb - 50);
}

// The same path serves as the listed name and as the backend key, which is how a listed disk leads
// to its drive. With a null drive the disk is listed but nothing is registered behind it.
void AddLooseDrive(platform::sim::SimUsb& usb, platform::SimDeviceBackend& backend, const std::string& path,
                   std::shared_ptr<simdrive::SimDrive> drive) {
  platform::DiskDriveDevice device;
  device.device_id = path;
  usb.AddLooseDisk(device, {true, path, path, 0});
  if (drive) backend.Add(path, std::move(drive));
}

DemoLayout BuildDemoLayout(platform::sim::SimUsb& usb, platform::SimDeviceBackend& backend) {
  DemoLayout layout;
  const int root = usb.AddRootHub(4);

  // Stores the drive in the layout and returns a copy that shares it, so later setup through the
  // copy applies to the stored drive. The returned value also stays valid when the vector grows.
  auto make = [&](simdrive::Attachment attachment, simdrive::Program program, std::uint32_t number,
                  const std::string& serial, const std::string& model) {
    simdrive::DriveConfig config;
    config.attachment = attachment;
    config.device_number = number;
    config.controller.program = program;
    config.controller.serial = serial;
    config.controller.model = model;
    config.controller.namespace_sectors = SectorsForModel(model);
    layout.drives.push_back(MakeUtilityDrive(config));
    return layout.drives.back();
  };

  // Direct, system firmware, a UART log of several chunks; chunk 1 is asked for twice.
  UtilityDrive direct = make(simdrive::Attachment::Direct, simdrive::Program::System, 1, "QXD0000000000000001",
                             "QX NVMe SSD 512GB");
  std::vector<std::vector<std::uint8_t>> chunks;
  chunks.push_back(simdrive::Firmware::UartTextChunk("[0000.000] ROM boot, loader blocks 0 1\n"
                                                     "[0000.012] system firmware QXSSD start\n"));
  chunks.push_back(simdrive::Firmware::UartTextChunk("[0000.020] flash 2 CH 1 CE, 2 planes, 16 KB pages\n"
                                                     "[0000.031] tables loaded, 0 grown defects\n"));
  chunks.push_back(simdrive::Firmware::UartTextChunk("[0000.044] host link up: PCIe Gen3 x4\n"
                                                     "[0000.058] namespace 1 ready\n"));
  direct.firmware->SetUartLog(chunks);
  direct.firmware->SetUartRetries(1, 1);
  direct.firmware->SetPsid("QXPSID00000000000000000000000001");
  // Works on this drive because make has already written its parameter header for the system
  // firmware.
  WriteLoaderBlock(*direct.firmware, UtilityGeometry(), "QX DEMO FLASH 512GB");
  // The last value is a channel mask: 0x2 selects channel 1, and 0x1 in the next call selects
  // channel 0.
  direct.firmware->AddBadUnit(0, {0x05, 3, 0x2});  // ECC over on channel 1
  direct.firmware->AddBadUnit(0, {0x11, 5, 0x1});  // program fail on channel 0
  AddLooseDrive(usb, backend, DirectDiskPath(1), direct.drive);

  // JMicron bridge on a hub port ("usb" path).
  UtilityDrive jmicron = make(simdrive::Attachment::JMicron, simdrive::Program::System, 2, "QXJ0000000000000002",
                              "QX NVMe SSD 512GB");
  jmicron.firmware->SetUartLog({simdrive::Firmware::UartTextChunk("[0000.000] bridged drive boot\n")});
  platform::sim::SimUsbDevice device;
  // The instance ID, the disk ID and the path all carry the same short serial, which differs from
  // the longer one the controller reports.
  device.instance_id = "USB\\VID_152D&PID_0583\\QXJ0002";
  device.disk_device_id = "USBSTOR\\DISK&VEN_QX&PROD_NVME_SSD\\QXJ0002&0";
  device.disk_path = UsbDiskPath("QXJ0002");
  device.drive = jmicron.drive;
  EnableVendorMode(*jmicron.drive);
  usb.Plug(root, 1, device);

  // ASMedia bridge behind a "scsi" path: the direct attempt fails, the bridged one lists it.
  UtilityDrive asmedia = make(simdrive::Attachment::ASMedia, simdrive::Program::System, 3, "QXA0000000000000003",
                              "QX NVMe SSD 256GB");
  AddLooseDrive(usb, backend, UasDiskPath("QXA0003"), asmedia.drive);

  // Loader mode: left out when attached directly, listed on its identify data behind a bridge.
  UtilityDrive loader_direct = make(simdrive::Attachment::Direct, simdrive::Program::Loader, 4,
                                    "QXL0000000000000004", "QX NVMe SSD");
  AddLooseDrive(usb, backend, DirectDiskPath(4), loader_direct.drive);
  UtilityDrive loader_usb = make(simdrive::Attachment::JMicron, simdrive::Program::Loader, 5,
                                 "QXL0000000000000005", "QX NVMe SSD");
  platform::sim::SimUsbDevice loader_device;
  // Has a serial of its own, so none of its identifiers collide with those of the bridged drive on
  // port 1.
  loader_device.instance_id = "USB\\VID_152D&PID_0583\\QXL0005";
  loader_device.disk_device_id = "USBSTOR\\DISK&VEN_QX&PROD_NVME_SSD\\QXL0005&0";
  loader_device.disk_path = UsbDiskPath("QXL0005");
  loader_device.drive = loader_usb.drive;
  usb.Plug(root, 2, loader_device);

  // Another maker's NVMe drive: no vendor commands.
  simdrive::DriveConfig other;
  // Built without make because vendor_commands has to be set in the configuration before the drive
  // is created.
  other.attachment = simdrive::Attachment::Direct;
  other.device_number = 6;
  other.controller.program = simdrive::Program::System;
  other.controller.model = "Other Maker NVMe 1TB";
  // 1TB counts as 1000 GB, which gives 1,953,525,168 sectors.
  other.controller.namespace_sectors = SectorsForModel(other.controller.model);
  other.controller.vendor_commands = false;
  layout.drives.push_back(MakeUtilityDrive(other));
  AddLooseDrive(usb, backend, DirectDiskPath(6), layout.drives.back().drive);

  // A virtual disk: neither "scsi" nor "usb" in its path.
  AddLooseDrive(usb, backend, "swd#msft_virtual_disk#1&2c3d&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", nullptr);
  return layout;
}

}  // namespace ellisk_sim
