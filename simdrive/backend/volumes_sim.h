// Simulated disks with volumes. A disk's partitions are read from its own sectors (MBR, or GPT
// behind a protective MBR) when it is added and whenever the system is asked to read the layout
// again; each partition that the disk was given a letter for is a volume. Deleting the layout
// clears the boot record and both GPT headers in the sectors themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/volumes.h"

namespace simdrive {
class SimDrive;
}

namespace platform::sim {

constexpr std::size_t kSectorBytes = 512;

// The LBA store of a simulated disk (512-byte sectors).
class SectorStore {
 public:
  virtual ~SectorStore() = default;
  virtual std::uint64_t SectorCount() const = 0;
  virtual void ReadSector(std::uint64_t lba, std::uint8_t* sector) const = 0;
  virtual void WriteSector(std::uint64_t lba, const std::uint8_t* sector) = 0;
  // A program's job of several commands on the disk begins or ends (the disk behind a drive counts
  // it as a command under way on the drive).
  virtual void BeginJob() {}
  virtual void EndJob() {}
};

// Sparse sectors in memory: unwritten sectors read as zeros.
class MemorySectorStore final : public SectorStore {
 public:
  explicit MemorySectorStore(std::uint64_t sector_count) : count_(sector_count) {}
  std::uint64_t SectorCount() const override { return count_; }
  void ReadSector(std::uint64_t lba, std::uint8_t* sector) const override;
  void WriteSector(std::uint64_t lba, const std::uint8_t* sector) override;

 private:
  mutable std::mutex mutex_;
  std::uint64_t count_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> sectors_;
};

// The namespace of a simulated drive as a sector store (written through NVMe Write commands,
// so the drive keeps every sector the host sees).
std::shared_ptr<SectorStore> DriveSectorStore(std::shared_ptr<simdrive::SimDrive> drive);

// One partition found in a layout: first sector and sector count.
struct SimPartition {
  std::uint64_t first_lba = 0;
  std::uint64_t sector_count = 0;
};

// Partitions of a layout: the four MBR entries, or the GPT entries behind a protective MBR.
std::vector<SimPartition> ReadPartitionLayout(const SectorStore& store);

class SimVolumes final : public VolumeSystem {
 public:
  struct DiskOptions {
    std::uint32_t device_number = 0;
    VolumeDriveType drive_type = VolumeDriveType::kRemovable;
    std::string letters;  // letter of the first, second, ... partition
  };
  enum class Fault { kOpenDisk, kDeleteLayout, kUpdateProperties, kDismount, kSystemDiskQuery };
  // The simulated machine's own disk, which no simulated drive is given: the system disk while
  // no simulated disk holds the volume 'C'.
  static constexpr std::uint32_t kHostSystemDisk = 0;

  void AddDisk(const std::string& path, std::shared_ptr<SectorStore> store, DiskOptions options);
  void RemoveDisk(const std::string& path);
  // A letter that is not a volume of a simulated disk (network drive, CD-ROM ...).
  void AddOtherLetter(char letter, VolumeDriveType type);
  void SetFault(Fault fault, bool on);
  // The sectors of a disk (null when the path names none).
  std::shared_ptr<SectorStore> StoreOf(const std::string& path) const;
  // The path of the disk with that device number, if one is present.
  std::optional<std::string> DiskPathOf(std::uint32_t device_number) const;
  // Gives the disk's first partition the first free letter from 'D' on (as the system mounts a
  // new volume): the letter, or 0 when the disk is unknown, has no partition or no letter is free.
  char AssignNextLetter(const std::string& path);

  // Every operation on volumes and layouts, in order: "dismount X", "delete-layout <path>",
  // "update-properties <path>".
  std::vector<std::string> Operations() const;
  bool IsDismounted(char letter) const;

  std::uint32_t LogicalDriveMask() override;
  VolumeDriveType DriveType(char letter) override;
  std::optional<StorageDeviceNumber> DeviceNumberOf(const std::string& path, int& error) override;
  // The disk of the volume 'C' when a simulated disk holds it, else kHostSystemDisk; fails with
  // the fault kSystemDiskQuery.
  std::optional<std::vector<std::uint32_t>> SystemDiskNumbers(int& error) override;
  std::unique_ptr<Volume> OpenVolume(char letter, bool read_write, int& error) override;
  std::unique_ptr<DiskLayout> OpenDiskLayout(const std::string& disk_path, int& error) override;

 private:
  class SimVolume;
  class SimLayout;
  struct Disk {
    std::shared_ptr<SectorStore> store;
    DiskOptions options;
    std::size_t partitions = 0;  // as last read by the system
  };
  struct Found {
    const Disk* disk = nullptr;
    std::uint32_t partition = 0;  // from 1
  };
  std::optional<Found> VolumeOf(char letter) const;  // caller holds mutex_

  mutable std::mutex mutex_;
  std::map<std::string, Disk> disks_;
  std::map<char, VolumeDriveType> other_letters_;
  std::map<Fault, bool> faults_;
  std::vector<std::string> operations_;
  std::map<char, bool> dismounted_;
};

// The process-wide simulated volume system.
SimVolumes& SimVolumeHost();

}  // namespace platform::sim
