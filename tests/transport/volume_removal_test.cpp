/*
 * Exercises the removal of a drive's volumes and partition layout against simulated disks. Helpers
 * write small MBR or GPT layouts into memory stores, and a simulated volume system assigns letters
 * to the partitions and records each operation it carries out. The functions under test reach that
 * system through a global pointer set with platform::SetVolumeSystem, so it must be installed
 * before a call and replaced before it is destroyed. Results are judged by return values, recorded
 * operations, trace text and the sectors left on the disk.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "simdrive/backend/volumes_sim.h"
#include "simdrive/sim_drive.h"
#include "qxlib/transport/volume_removal.h"
#include "tests/support/trace_capture.h"

using platform::VolumeDriveType;
using platform::sim::MemorySectorStore;
using platform::sim::SimVolumes;

namespace {

// Writes the value byte by byte, low byte first, so the result does not depend on the host's byte
// order or on the alignment of p. 2048 (0x800) becomes 00 08 00 00.
void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutLe64(std::uint8_t* p, std::uint64_t v) {
  // The low half goes first, which keeps all eight bytes in little-endian order.
  PutLe32(p, static_cast<std::uint32_t>(v));
  PutLe32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// 1,048,576 sectors. GptDisk puts its second header in the last one, at kDiskSectors - 1.
constexpr std::uint64_t kDiskSectors = 1 << 20;

// A disk with `count` MBR partitions.
std::shared_ptr<MemorySectorStore> MbrDisk(int count) {
  auto store = std::make_shared<MemorySectorStore>(kDiskSectors);
  std::uint8_t mbr[512] = {};
  // Entries are 16 bytes each from offset 446, so count may be at most 4: 446 + 4 * 16 = 510,
  // where the signature begins.
  for (int i = 0; i < count; ++i) {
    std::uint8_t* e = mbr + 446 + 16 * i;
    // The partition type; zero would mark the entry as unused.
    e[4] = 0x07;
    // Partitions lie back to back, 4096 sectors each: the first starts at 2048, the second at
    // 6144.
    PutLe32(e + 8, 2048 + 4096 * i);
    PutLe32(e + 12, 4096);
  }
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  store->WriteSector(0, mbr);
  return store;
}

// A disk with a protective MBR, GPT headers and `count` GPT entries.
std::shared_ptr<MemorySectorStore> GptDisk(int count) {
  auto store = std::make_shared<MemorySectorStore>(kDiskSectors);
  std::uint8_t mbr[512] = {};
  // Type 0xEE marks the MBR as protective, which tells a reader to look for the GPT in sector 1.
  mbr[446 + 4] = 0xEE;
  PutLe32(mbr + 446 + 8, 1);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  store->WriteSector(0, mbr);
  std::uint8_t header[512] = {};
  // Exactly eight characters, without the terminator. Apart from this signature, only the
  // location, number and size of the entries are filled in below.
  std::memcpy(header, "EFI PART", 8);
  // The entry array begins at sector 2, where the entries are written further down.
  PutLe64(header + 72, 2);
  PutLe32(header + 80, 128);
  PutLe32(header + 84, 128);
  store->WriteSector(1, header);
  // The backup header sits in the last sector, so a test can tell whether deleting the layout
  // clears both copies.
  store->WriteSector(kDiskSectors - 1, header);
  // One sector holds 512 / 128 = 4 entries, so count must not exceed 4 here either.
  std::uint8_t entries[512] = {};
  for (int i = 0; i < count; ++i) {
    std::uint8_t* e = entries + 128 * i;
    e[0] = 0xA2;  // any non-zero type
    PutLe64(e + 32, 2048 + 4096 * i);
    // The last sector is inclusive: the first partition runs from 2048 to 6143, which is 4096
    // sectors.
    PutLe64(e + 40, 2048 + 4096 * i + 4095);
  }
  store->WriteSector(2, entries);
  return store;
}

bool SectorIsZero(const MemorySectorStore& store, std::uint64_t lba) {
  std::uint8_t sector[512];
  store.ReadSector(lba, sector);
  for (std::uint8_t b : sector) {
    if (b != 0) return false;
  }
  return true;
}

// Installs its own simulated volume system for the length of each test and captures the trace
// output. Tests that need a fresh system per case install a local one and put volumes_ back
// afterwards.
class VolumeRemoval : public ::testing::Test {
 protected:
  VolumeRemoval() { platform::SetVolumeSystem(&volumes_); }
  // Runs before the members are destroyed, so the global pointer never refers to a dead volumes_.
  ~VolumeRemoval() override { platform::SetVolumeSystem(nullptr); }

  // What the station does before a run for one drive: dismount its volume, if it has one, then
  // delete the layout.
  bool RemoveVolumeOf(const std::string& disk) {
    char letter = 0;
    // A result of 1 means a letter was found. On 0 there is nothing to dismount, and the layout is
    // deleted straight away.
    if (GetDriveLetterOfDisk(disk, letter) == 1) {
      VolumeHandle volume = OpenVolume(letter);
      int error = 0;
      // DismountVolume returns 0 on failure. The layout is then left alone, so a volume that could
      // not be dismounted keeps its partition table.
      if (DismountVolume(volume, error) == 0) return false;
    }
    return DeleteDriveLayout(disk);
  }

  TraceCapture trace_;
  SimVolumes volumes_;
};

// The first volume is the one with the lowest letter, not the lowest partition. Disk 2 has G on
// partition 1 and E on partition 2, and the answer is E.
TEST_F(VolumeRemoval, LetterIsTheFirstVolumeOfTheDisk) {
  volumes_.AddDisk("sim/disk1", MbrDisk(1), {1, VolumeDriveType::kFixed, "D"});
  volumes_.AddDisk("sim/disk2", MbrDisk(2), {2, VolumeDriveType::kRemovable, "GE"});
  // The letter H is offered, but with no partition there is no volume to carry it, so the lookup
  // returns 0.
  volumes_.AddDisk("sim/disk3", MbrDisk(0), {3, VolumeDriveType::kRemovable, "H"});
  volumes_.AddOtherLetter('C', VolumeDriveType::kRemote);

  char letter = 0;
  EXPECT_EQ(GetDriveLetterOfDisk("sim/disk2", letter), 1);
  EXPECT_EQ(letter, 'E');
  EXPECT_EQ(GetDriveLetterOfDisk("sim/disk1", letter), 1);
  EXPECT_EQ(letter, 'D');
  EXPECT_EQ(GetDriveLetterOfDisk("sim/disk3", letter), 0);
  EXPECT_EQ(GetDriveLetterOfDisk("sim/none", letter), 0);

  platform::StorageDeviceNumber number;
  ASSERT_TRUE(GetDeviceNumberOf("\\\\.\\G:", number));
  EXPECT_EQ(number.device_number, 2u);
  EXPECT_EQ(number.partition_number, 1u);
}

TEST_F(VolumeRemoval, OnlyDiskVolumesAndCdRomsAreOpened) {
  volumes_.AddDisk("sim/disk1", MbrDisk(1), {1, VolumeDriveType::kRemovable, "E"});
  volumes_.AddOtherLetter('Z', VolumeDriveType::kRemote);
  volumes_.AddOtherLetter('R', VolumeDriveType::kRamDisk);

  // Z is a remote drive, R a RAM disk, and Q was never added; all three are refused in the same
  // way.
  for (char letter : {'Z', 'R', 'Q'}) {
    VolumeHandle handle = OpenVolume(letter);
    EXPECT_TRUE(handle.unsupported_type) << letter;
    EXPECT_FALSE(handle.IsOpen());
    int error = 0;
    // Dismounting a handle that never opened must fail and set an error code.
    EXPECT_EQ(DismountVolume(handle, error), 0);
    EXPECT_NE(error, 0);
  }
  VolumeHandle handle = OpenVolume('E');
  ASSERT_TRUE(handle.IsOpen());
  int error = 0;
  EXPECT_NE(DismountVolume(handle, error), 0);
  EXPECT_TRUE(volumes_.IsDismounted('E'));
}

// Runs the same checks on both partition styles, each with a volume system of its own so that the
// recorded operations start empty.
TEST_F(VolumeRemoval, LayoutIsDeletedThenReadAgain) {
  struct Case {
    const char* name;
    std::shared_ptr<MemorySectorStore> store;
  };
  for (const Case& c : {Case{"mbr", MbrDisk(2)}, Case{"gpt", GptDisk(2)}}) {
    SCOPED_TRACE(c.name);
    SimVolumes volumes;
    platform::SetVolumeSystem(&volumes);
    volumes.AddDisk("sim/disk", c.store, {4, VolumeDriveType::kRemovable, "FG"});

    ASSERT_TRUE(DeleteDriveLayout("sim/disk"));
    // The properties update has to follow the deletion, since that is what makes the system read
    // the disk again and drop its volumes.
    EXPECT_EQ(volumes.Operations(), (std::vector<std::string>{"delete-layout sim/disk", "update-properties sim/disk"}));
    EXPECT_TRUE(SectorIsZero(*c.store, 0));
    // This and the last sector matter for the GPT case, where they hold the headers; on the MBR
    // disk they were zero from the start.
    EXPECT_TRUE(SectorIsZero(*c.store, 1));
    EXPECT_TRUE(SectorIsZero(*c.store, kDiskSectors - 1));
    char letter = 0;
    EXPECT_EQ(GetDriveLetterOfDisk("sim/disk", letter), 0);  // no volume left after the re-read
    // The local system dies at the end of this pass, so the fixture's one goes back in first.
    platform::SetVolumeSystem(&volumes_);
  }
}

// Places the store over a simulated drive's sectors, so the layout and its removal can be seen
// from the controller's side too.
TEST_F(VolumeRemoval, SimulatedDriveKeepsItsLayoutInItsOwnSectors) {
  auto drive = std::make_shared<simdrive::SimDrive>();
  auto sectors = platform::sim::DriveSectorStore(drive);
  auto image = MbrDisk(1);
  std::uint8_t sector[512];
  image->ReadSector(0, sector);
  sectors->WriteSector(0, sector);
  // Offset 510 holds the first signature byte, which shows that the write through the store
  // reached the controller.
  ASSERT_EQ(drive->WithController([](simdrive::NvmeController& c) { return c.SectorAt(0)[510]; }), 0x55);

  volumes_.AddDisk("sim/bridge", sectors, {5, VolumeDriveType::kRemovable, "K"});
  char letter = 0;
  ASSERT_EQ(GetDriveLetterOfDisk("sim/bridge", letter), 1);
  EXPECT_EQ(letter, 'K');
  EXPECT_TRUE(RemoveVolumeOf("sim/bridge"));
  EXPECT_EQ(drive->WithController([](simdrive::NvmeController& c) { return c.SectorAt(0)[510]; }), 0);
  EXPECT_EQ(GetDriveLetterOfDisk("sim/bridge", letter), 0);
}

// The letter F on the second disk has no partition behind it, so no dismount is recorded for that
// disk.
TEST_F(VolumeRemoval, DismountComesBeforeTheLayoutAndIsSkippedWithoutVolume) {
  volumes_.AddDisk("sim/with", GptDisk(1), {1, VolumeDriveType::kRemovable, "E"});
  volumes_.AddDisk("sim/without", MbrDisk(0), {2, VolumeDriveType::kRemovable, "F"});
  EXPECT_TRUE(RemoveVolumeOf("sim/with"));
  EXPECT_TRUE(RemoveVolumeOf("sim/without"));
  EXPECT_EQ(volumes_.Operations(),
            (std::vector<std::string>{"dismount E", "delete-layout sim/with", "update-properties sim/with",
                                      "delete-layout sim/without", "update-properties sim/without"}));
}

TEST_F(VolumeRemoval, EachFailureIsTracedAndStopsTheRest) {
  struct Case {
    SimVolumes::Fault fault;
    const char* trace;
    // What must have been completed before the fault; the failing step itself is not recorded.
    std::vector<std::string> operations;
  };
  const Case cases[] = {
      {SimVolumes::Fault::kOpenDisk, "CreateFile Error: 13\n", {}},
      {SimVolumes::Fault::kDeleteLayout, "IOCTL_DISK_DELETE_DRIVE_LAYOUT Error: 5\n", {}},
      {SimVolumes::Fault::kUpdateProperties, "IOCTL_DISK_UPDATE_PROPERTIES Error: 16\n", {"delete-layout sim/disk"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    SimVolumes volumes;
    platform::SetVolumeSystem(&volumes);
    volumes.AddDisk("sim/disk", MbrDisk(1), {1, VolumeDriveType::kRemovable, "E"});
    volumes.SetFault(c.fault, true);
    // The captured trace is compared as a whole, so lines from earlier steps must be gone.
    trace_.Clear();
    EXPECT_FALSE(DeleteDriveLayout("sim/disk"));
    EXPECT_EQ(trace_.All(), c.trace);
    EXPECT_EQ(volumes.Operations(), c.operations);
    platform::SetVolumeSystem(&volumes_);
  }
  trace_.Clear();
  // An unknown disk fails at the same open step as the first case, but with error 2 in place of
  // 13.
  EXPECT_FALSE(DeleteDriveLayout("sim/missing"));
  EXPECT_EQ(trace_.All(), "CreateFile Error: 2\n");
}

}  // namespace
