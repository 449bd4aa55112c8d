// The station's service commands on simulated drives: SPI programming, code-block erase, chip
// IDs, the DRAM tool test, partition wiping; and the file commands of the menus.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "simdrive/backend/volumes_sim.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/transport/vendor_exchange.h"
#include "station/core/tools/service_commands.h"
#include "tests/station_core/engine_fixture.h"

namespace engine_test {
namespace {

namespace fs = std::filesystem;
using simdrive::Opcode;
using simdrive::Program;
using station::ServiceMessage;

// Success is compared as a whole message, so a changed second field or icon breaks a test too; the
// failure is compared by its text alone.
const ServiceMessage kSpiPass{"Download BIN to SPI pass\n", "", ServiceMessage::Icon::Information};
const ServiceMessage kSpiFail{"Download BIN to SPI failed!\n", "", ServiceMessage::Icon::Information};

// Keeps the order of the messages, since a refusal can give its reason first and the general
// failure after it.
std::vector<std::string> Texts(const station::ServiceMessages& messages) {
  std::vector<std::string> texts;
  for (const auto& m : messages) texts.push_back(m.text);
  return texts;
}

// The service commands run here on simulated drives and simulated volumes, so a partition wipe
// changes sectors that a test can read back.
class ServiceTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The volume system is registered by address, so TearDown has to take it out again before this
    // fixture and its member go away.
    platform::SetVolumeSystem(&volumes_);
    // The partition test attaches a drive on port 16 to check that the highest port is included.
    g_PortCount = 16;
    drives_.reserve(kSlotCount);  // the tests hold references to earlier drives
  }
  void TearDown() override {
    platform::SetVolumeSystem(nullptr);
    EngineTest::TearDown();
  }

  // A drive running `program`, in vendor mode as discovery leaves it.
  Drive& AttachIn(int slot, int port, Program program) {
    simdrive::DriveConfig config;
    config.controller.program = program;
    Drive& d = Attach(slot, port, config);
    EXPECT_EQ(VC_EnableVendorCmd(static_cast<BYTE>(port)), 1);
    return d;
  }
  // The temporary stream closes at the end of its statement, so the bytes are on disk before a
  // command opens the returned path. An empty vector gives an existing file of zero bytes.
  std::string WriteFile(const std::string& name, const std::vector<BYTE>& bytes) {
    const std::string path = folder_.path().string() + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  // A drive whose first eight sectors hold an MBR with an NTFS partition, as a disk of the
  // simulated volume system.
  std::shared_ptr<platform::sim::SectorStore> GivePartition(Drive& d) {
    auto store = platform::sim::DriveSectorStore(d.sim.drive);
    std::uint8_t sector[512];
    std::memset(sector, 0x5A, sizeof sector);
    // Sectors 1 to 8 get a marker byte. Sector 8 starts at byte 8 * 512 = 4096, just past the
    // first 4 KiB, so it shows whether a wipe ran too far.
    for (int lba = 1; lba < 9; ++lba) store->WriteSector(lba, sector);
    std::memset(sector, 0, sizeof sector);
    // The MBR's partition table starts at byte 446 with 16-byte entries, and the type is byte 4 of
    // an entry. 450 + 32 is therefore the type of the third entry, and 7 stands for NTFS; the
    // first two entries stay empty.
    sector[450 + 32] = 7;
    // 0x55 0xAA is the boot signature that makes the sector a valid MBR. The tests look at byte
    // 510 to tell a kept sector (0x55) from a wiped one (0).
    sector[510] = 0x55;
    sector[511] = 0xAA;
    store->WriteSector(0, sector);
    // The disk shares the drive's device path and its sector store, so what a command wipes
    // through the volume system shows in the store returned here.
    volumes_.AddDisk(PortDevInfo[d.port].sDevicePath, store, {});
    return store;
  }
  static std::uint8_t SectorByte(const platform::sim::SectorStore& store, int lba, int offset) {
    std::uint8_t sector[512];
    store.ReadSector(lba, sector);
    return sector[offset];
  }

  platform::sim::SimVolumes volumes_;
};

TEST_F(ServiceTest, SpiProgrammingWritesWholePagesOfEightSectors) {
  Drive& d = AttachIn(0, 5, Program::Diagnostic);
  // One byte more than a 4,096-byte page, so the programming needs a second, nearly empty page.
  std::vector<BYTE> file(4097);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<BYTE>(i * 7 + 1);
  EXPECT_EQ(station::ProgramSpi(WriteFile("spi.bin", file), 0), station::ServiceMessages{kSpiPass});

  EXPECT_EQ(d.sim.faults->Matches(Opcode(0x0A)), 1) << "one erase";
  EXPECT_EQ(d.sim.faults->Matches(Opcode(0x0C)), 2);
  // Bytes 10 and 11 carry the length, high byte first: 4,096 is 0x1000, hence 0x10 and 0x00. Byte
  // 6 holds bits 8 to 15 of the address, so the second page at 0x1000 has 0x10 there. Its length
  // is the one byte left of the file, not the size of the padded transfer.
  EXPECT_EQ(d.sim.faults->Matches(Opcode(0x0C, {{6, 0x00}, {10, 0x10}, {11, 0x00}})), 1) << "4,096 bytes at 0";
  EXPECT_EQ(d.sim.faults->Matches(Opcode(0x0C, {{6, 0x10}, {10, 0x00}, {11, 0x01}})), 1) << "one byte at 0x1000";
  std::vector<std::uint8_t> image(8192);
  d.sim.firmware->Spi().Read(0, image);
  // The first 4,097 bytes must be the file and the other 4,095 must read 0xFF.
  std::vector<std::uint8_t> expected(8192, 0xFF);
  std::copy(file.begin(), file.end(), expected.begin());
  EXPECT_EQ(image, expected) << "the last page goes as eight sectors filled with 0xFF";
}

TEST_F(ServiceTest, SpiProgrammingRefusesBeforeItErases) {
  Drive& gdp = AttachIn(0, 5, Program::Diagnostic);
  const std::string good = WriteFile("spi.bin", std::vector<BYTE>(100, 0x11));
  EXPECT_EQ(Texts(station::ProgramSpi(WriteFile("empty.bin", {}), 0)), std::vector<std::string>{kSpiFail.text});
  EXPECT_EQ(Texts(station::ProgramSpi(folder_.path().string() + "/missing.bin", 0)),
            std::vector<std::string>{kSpiFail.text});
  EXPECT_EQ(Texts(station::ProgramSpi(good, 9)), std::vector<std::string>{kSpiFail.text}) << "no drive on port 9";
  // This count covers the three refusals above and must be taken before the next call, which
  // programs the same drive and so erases it.
  EXPECT_EQ(gdp.sim.faults->Matches(Opcode(0x0A)), 0) << "nothing erased";

  EXPECT_EQ(station::ProgramSpi(good, 5), station::ServiceMessages{kSpiPass}) << "the port the panel shows";

  // The system firmware cannot program the SPI: the operator gets the reason first, then the
  // general failure.
  AttachIn(1, 6, Program::System);
  EXPECT_EQ(Texts(station::ProgramSpi(good, 6)),
            (std::vector<std::string>{"Please load GDP first!!", kSpiFail.text}));
}

TEST_F(ServiceTest, EraseCodeBlockIsDoneOnlyWhenEveryDriveWasErased) {
  Drive& a = Attach(0, 5);
  Drive& b = Attach(1, 6);
  EXPECT_EQ(station::EraseCodeBlocks(), "Erase Code Block Done!");
  // The diagnostic firmware cannot be loaded on the first drive: the second still goes through.
  a.sim.faults->FailCommand(Opcode(0x87));
  // The pass above may already have loaded firmware on this drive, so only a rise over this count
  // proves that the second pass went on to it after the first drive failed.
  const int loads = b.sim.faults->Matches(Opcode(0x87));
  EXPECT_EQ(station::EraseCodeBlocks(), "Erase Code Block Fail!");
  EXPECT_GT(b.sim.faults->Matches(Opcode(0x87)), loads);
}

TEST_F(ServiceTest, ChipIdsNeverMixTwoDrives) {
  // With no drive attached, the three words still come back as zeros.
  EXPECT_EQ(station::ReadChipIds().text, "00000000  00000000  00000000");
  Drive& a = Attach(0, 5);
  // Words 152 to 154 are shown in this order, each as eight lower-case hex digits: 0xA becomes
  // 0000000a.
  a.sim.firmware->SetEfuse(152, 0x12345678);
  a.sim.firmware->SetEfuse(153, 0xA);
  a.sim.firmware->SetEfuse(154, 0xB);
  station::ChipIdResult one = station::ReadChipIds();
  EXPECT_EQ(one.text, "12345678  0000000a  0000000b");
  EXPECT_TRUE(one.messages.empty());

  Drive& b = Attach(1, 6);
  b.sim.firmware->SetEfuse(152, 0xC);
  b.sim.firmware->SetEfuse(154, 0xD);
  // Byte 3 of the command is the word number, so only the middle word of the second drive fails. A
  // value left over from the first drive would show as 0000000a; zero is expected instead.
  b.sim.faults->FailCommand(Opcode(0x4F, {{3, 153}}));
  EXPECT_EQ(station::ReadChipIds().text, "0000000c  00000000  0000000d") << "the failed word is not the first drive's";
}

TEST_F(ServiceTest, DelPartitionWipesOnlyWhatTheSettingsAllow) {
  Drive& low = AttachIn(0, 5, Program::System);
  Drive& high = AttachIn(1, 16, Program::System);
  // It gets the same partition as the others, so only the program it runs can explain why its disk
  // stays whole.
  Drive& loader = AttachIn(2, 7, Program::Loader);
  auto low_disk = GivePartition(low);
  auto high_disk = GivePartition(high);
  auto loader_disk = GivePartition(loader);

  AP_INIState.EnDeleteVolumeBeforeMP = 0;
  // Switch off: untouched, and the operator is told which drives kept their partition.
  EXPECT_EQ(Texts(station::DelPartitions(0)),
            (std::vector<std::string>{"Port 5: the NTFS partition was not removed (EnDeleteVolumeBeforeMP is 0)!",
                                      "Port 16: the NTFS partition was not removed (EnDeleteVolumeBeforeMP is 0)!"}));
  EXPECT_EQ(SectorByte(*low_disk, 0, 510), 0x55);

  AP_INIState.EnDeleteVolumeBeforeMP = 1;
  // A port number limits the command to that drive, while 0 takes them all. An empty list means
  // there was nothing to report.
  EXPECT_TRUE(station::DelPartitions(16).empty());
  EXPECT_EQ(SectorByte(*high_disk, 0, 510), 0) << "the highest port is treated";
  // Sector 7 is the last one inside the 4 KiB: it covers bytes 3,584 to 4,095.
  EXPECT_EQ(SectorByte(*high_disk, 7, 0), 0) << "the first 4 KiB";
  EXPECT_EQ(SectorByte(*high_disk, 8, 0), 0x5A);
  EXPECT_EQ(SectorByte(*low_disk, 0, 510), 0x55) << "not selected";

  EXPECT_TRUE(station::DelPartitions(0).empty());
  EXPECT_EQ(SectorByte(*low_disk, 0, 510), 0);
  EXPECT_EQ(SectorByte(*loader_disk, 0, 510), 0x55) << "a drive in its loader is never wiped";
  // Port 16 comes first because the call for that port alone ran earlier. The later call for all
  // ports adds only port 5: the disk on port 16 has no partition left and the loader drive is
  // passed over. The call with the switch off added nothing.
  EXPECT_EQ(volumes_.Operations(),
            (std::vector<std::string>{"update-properties " + std::string(PortDevInfo[16].sDevicePath),
                                      "update-properties " + std::string(PortDevInfo[5].sDevicePath)}))
      << "each wiped disk reads its layout once";
}

// A backend that notes at each open whether a hold of the path lived, and passes the open on.
class HoldWitness : public platform::DeviceBackend {
 public:
  // The inner backend is borrowed, not owned, and has to outlive this object.
  explicit HoldWitness(platform::DeviceBackend* inner) : inner_(inner) {}
  std::unique_ptr<platform::Device> Open(const std::string& path, int* error) override {
    {
      // The lock covers only the note and is released before the inner open, so a slow open holds
      // up no other caller. A path never held gets a new count of 0 and is noted as unheld.
      std::lock_guard lock(mutex_);
      (held_[path] > 0 ? held_opens_ : unheld_opens_).push_back(path);
    }
    return inner_->Open(path, error);
  }
  std::string PhysicalDrivePath(std::uint32_t number) override { return inner_->PhysicalDrivePath(number); }
  // The hold is kept here alone and not passed to the inner backend; it is granted even when the
  // path is already held, so a second hold shows up in the list instead of failing.
  std::shared_ptr<void> Hold(const std::string& path, int* error) override {
    if (error != nullptr) *error = platform::kErrorNone;
    std::lock_guard lock(mutex_);
    // A count rather than a flag: with two holds on one path, the path stays held until both are
    // gone.
    ++held_[path];
    holds_.push_back(path);
    // The pointer only has to be non-null, and its deleter frees nothing: it lowers the count when
    // the last copy goes. It uses this object, so the witness must outlive every hold it gave out.
    return std::shared_ptr<void>(this, [this, path](void*) {
      std::lock_guard lock(mutex_);
      --held_[path];
    });
  }
  // What was noted since the last call: the paths held, opened under a hold and opened without.
  struct Seen {
    std::vector<std::string> holds, held_opens, unheld_opens;
  };
  // The live counts in held_ are not cleared, because a hold that spans two calls must still count
  // for later opens.
  Seen Take() {
    std::lock_guard lock(mutex_);
    Seen seen{holds_, held_opens_, unheld_opens_};
    holds_.clear();
    held_opens_.clear();
    unheld_opens_.clear();
    return seen;
  }

 private:
  platform::DeviceBackend* inner_;
  std::mutex mutex_;
  std::map<std::string, int> held_;
  std::vector<std::string> holds_, held_opens_, unheld_opens_;
};

// Each command on the drives holds every drive it walks for the whole command, once, as a run
// holds its drive: no request of the command reaches a drive that is not held.
TEST_F(ServiceTest, CommandsOnTheDrivesHoldEachDriveForTheCommand) {
  const std::string folder = folder_.path().string();
  fs::create_directories(fs::path(folder) / "DramTool");
  const fs::path tool = fs::path(folder) / "DramTool" / "QelvoDebugTool";
  // An empty script is enough: the command checks that the tool exists and may be executed, and
  // with both given it goes on to the drive.
  std::ofstream(tool) << "#!/bin/sh\n";
  fs::permissions(tool, fs::perms::owner_all);
  // 5,000 bytes make two pages (4,096 and 904), so the programming sends more than one write under
  // its hold.
  const std::string spi = WriteFile("spi.bin", std::vector<BYTE>(5000, 0x11));
  AP_INIState.EnDeleteVolumeBeforeMP = 1;
  const std::string a = PortDevInfo[AttachIn(0, 5, Program::Diagnostic).port].sDevicePath;
  const std::string b = PortDevInfo[AttachIn(1, 6, Program::System).port].sDevicePath;
  // The last drive attached is b, in the system firmware; with a partition on it the delete
  // command has something to wipe.
  GivePartition(drives_.back());

  platform::DeviceBackend* const sim = platform::CurrentDeviceBackend();
  HoldWitness witness(sim);
  // Installed only after both drives are attached, so the opens of the set-up are not noted.
  platform::SetDeviceBackend(&witness);
  // The cases share the two drives and run in this order. Programming the SPI and the DRAM tool
  // need drive a in the diagnostic firmware, so they stand ahead of the jumps that put other
  // programs on it.
  const struct {
    const char* what;
    std::function<void()> command;
    std::vector<std::string> drives;
  } cases[] = {
      {"program SPI of one drive", [&] { station::ProgramSpi(spi, 5); }, {a}},
      {"chip IDs", [] { station::ReadChipIds(); }, {a, b}},
      {"DRAM tool", [&] { station::DramToolTest(folder, true); }, {a}},
      {"GPIO", [] { station::ProbeGpio(); }, {a, b}},
      {"delete partitions", [] { station::DelPartitions(0); }, {a, b}},
      {"erase code blocks", [] { station::EraseCodeBlocks(); }, {a, b}},
      {"calibration", [] { station::CalibrateAll(); }, {a, b}},
      {"jump to system", [] { station::JumpAllToSystem({}); }, {a, b}},
      {"jump to loader", [] { station::JumpAllToLoader(); }, {a, b}},
  };
  for (const auto& c : cases) {
    witness.Take();
    c.command();
    const HoldWitness::Seen seen = witness.Take();
    // The exact list proves one hold for each drive and none for others: a second hold of a drive
    // would add an entry.
    EXPECT_EQ(seen.holds, c.drives) << c.what;
    // Without this check, a command that opened no drive at all would pass the next one.
    EXPECT_FALSE(seen.held_opens.empty()) << c.what;
    EXPECT_EQ(seen.unheld_opens, std::vector<std::string>{}) << c.what;
  }
  // The witness is a local object, so the simulated backend must be back in place before it goes
  // out of scope and the teardown runs.
  platform::SetDeviceBackend(sim);
}

TEST_F(ServiceTest, DramToolTestLeavesItsResultForTheTool) {
  const std::string folder = folder_.path().string();
  const fs::path info = fs::path(folder) / "Draminfo.bin";
  EXPECT_EQ(Texts(station::DramToolTest(folder, true).messages), std::vector<std::string>{"DramTool don't open!"});

  fs::create_directories(fs::path(folder) / "DramTool");
  const fs::path tool = fs::path(folder) / "DramTool" / "QelvoDebugTool";
  // A newly created file has no execute permission, so the tool exists but still counts as one
  // that cannot be opened.
  std::ofstream(tool) << "#!/bin/sh\n";
  EXPECT_EQ(Texts(station::DramToolTest(folder, true).messages), std::vector<std::string>{"DramTool don't open!"})
      << "not executable";
  fs::permissions(tool, fs::perms::owner_exec, fs::perm_options::add);

  std::ofstream(info) << "old";
  // No drive is attached yet: that is no error, but there is no result to write and no reason to
  // start the tool.
  station::DramToolResult none = station::DramToolTest(folder, true);
  EXPECT_TRUE(none.messages.empty());
  EXPECT_FALSE(none.start_tool);
  EXPECT_FALSE(fs::exists(info)) << "the old result is deleted silently";

  AttachIn(0, 5, Program::System);
  EXPECT_EQ(Texts(station::DramToolTest(folder, true).messages), std::vector<std::string>{"isn't GDP Mode!"});
  JoinAllWorkers();
}

TEST_F(ServiceTest, DramToolResultIsTheControllersResultArea) {
  const std::string folder = folder_.path().string();
  fs::create_directories(fs::path(folder) / "DramTool");
  const fs::path tool = fs::path(folder) / "DramTool" / "QelvoDebugTool";
  std::ofstream(tool) << "#!/bin/sh\n";
  fs::permissions(tool, fs::perms::owner_all);
  AttachIn(0, 5, Program::Diagnostic);
  // The second argument tells whether a DRAM type was chosen. Tool and drive are both ready here,
  // so the missing choice is the only reason left to refuse.
  EXPECT_EQ(Texts(station::DramToolTest(folder, false).messages), std::vector<std::string>{"select Dram Type!"});

  station::DramToolResult result = station::DramToolTest(folder, true);
  EXPECT_TRUE(result.start_tool);
  EXPECT_EQ(result.tool, tool.string());
  std::ifstream in(fs::path(folder) / "Draminfo.bin", std::ios::binary);
  // The extra parentheses around the first iterator keep this line from being parsed as a function
  // declaration.
  std::vector<char> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Must stop the test on a wrong size, because the comparison at the end reads 4,096 bytes from
  // this buffer.
  ASSERT_EQ(written.size(), 4096u);
  std::vector<BYTE> ram(4096);
  // Reads the same area again straight from the controller: 8 sectors of 512 bytes, as many as the
  // file holds.
  ASSERT_EQ(VC_LDR_CmdReadRam(5, ram.data(), 8, 0x81F000), 1);
  EXPECT_TRUE(std::equal(ram.begin(), ram.end(), reinterpret_cast<const BYTE*>(written.data())));
}

TEST_F(ServiceTest, MalformedFlashListKeepsTheListWhole) {
  int vendors = 0;
  int entries = 0;
  const std::string name = FlashList[0].FlashUniName.str();
  const std::string vendor = FlashVendorName[0].str();
  // With an empty list, the comparison after the failed reload would prove nothing.
  ASSERT_FALSE(name.empty());
  const std::string bad = WriteFile("bad.ini", {});
  // The vendor section is well formed and the error comes only in the flash entry, so the reload
  // has read a new vendor name by the time it fails. Neither the vendors nor the entries may have
  // changed then.
  std::ofstream(bad) << "[Vendor]\nName00=Other\n[Other]\nName000=too few tokens\n";
  EXPECT_FALSE(station::ReloadFlashList(bad, vendors, entries));
  EXPECT_EQ(FlashList[0].FlashUniName.str(), name);
  EXPECT_EQ(FlashVendorName[0].str(), vendor);

  EXPECT_TRUE(station::ReloadFlashList(std::string(QX_DEMO_TOOL_DIR) + "/Flash.ini", vendors, entries));
  EXPECT_GT(entries, 0);
}

TEST(ServiceFiles, ClearLogFilesDeletesOnlyPlainWritableTextFiles) {
  TempToolFolder folder;
  const fs::path dir = folder.path() / "log";
  fs::create_directories(dir);
  for (const char* name : {"a.txt", "readonly.txt", ".hidden.txt", "keep.log"}) std::ofstream(dir / name) << "x";
  // On POSIX systems deleting a file depends on the permissions of its folder, so a read-only file
  // stays only if the command looks at the file's own permission.
  fs::permissions(dir / "readonly.txt", fs::perms::owner_write, fs::perm_options::remove);
  std::ofstream(folder.path() / "outside.txt") << "x";
  fs::create_symlink(folder.path() / "outside.txt", dir / "link.txt");

  // The result is the number of files deleted: of the five entries in the folder, only a.txt
  // qualifies.
  EXPECT_EQ(station::ClearLogFiles(dir.string(), folder.path().string() + "/", folder.path().string() + "/DORORU.ini"), 1);
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
  // symlink_status looks at the link itself, so the check does not depend on the file it points
  // to.
  for (const char* name : {"readonly.txt", ".hidden.txt", "keep.log", "link.txt"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / name))) << name;
  EXPECT_TRUE(fs::exists(folder.path() / "outside.txt")) << "links are not followed";
}

TEST(ServiceFiles, FlashListNameAndPanelGeometry) {
  // Only the file name counts, whatever its folder, and upper and lower case are equal.
  EXPECT_TRUE(station::IsFlashListFile("/tools/FLASH.INI", "Flash.ini"));
  EXPECT_FALSE(station::IsFlashListFile("/tools/DORORU.ini", "Flash.ini"));
  // The block layout has four columns with a step of 247 across and 104 down. Index 5 is row 1,
  // column 1, giving (247, 104); index 15 is row 3, column 3, giving (741, 312).
  const station::PanelGeometry block = station::DevicePanelGeometry(true, 5);
  EXPECT_EQ(std::make_pair(block.left, block.top), std::make_pair(247, 104));
  const station::PanelGeometry last = station::DevicePanelGeometry(true, 15);
  EXPECT_EQ(std::make_pair(last.left, last.top), std::make_pair(741, 312));
  // The list layout puts one full-width row under another, 26 high: index 15 starts at 15 * 26 =
  // 390.
  const station::PanelGeometry row = station::DevicePanelGeometry(false, 15);
  EXPECT_EQ(std::make_tuple(row.left, row.top, row.width, row.height), std::make_tuple(0, 390, 990, 26));
}

}  // namespace
}  // namespace engine_test
