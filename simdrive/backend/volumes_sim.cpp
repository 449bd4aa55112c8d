/*
 * Simulates the system's view of disks: sector stores, the partitions found in their raw sectors,
 * and the drive letters that lead to them. Each disk caches its partition count, taken at AddDisk
 * and again at UpdateProperties, so changed sectors do not alter the visible volumes until that
 * update. A letter's position in the disk's letters selects its partition, and the volume queries
 * resolve letters through VolumeOf. Volume and layout handles work on their owner's state under
 * its mutex_, so the owner must outlive them.
 */
#include "simdrive/backend/volumes_sim.h"

#include <cctype>
#include <cerrno>
#include <array>
#include <cstring>
#include <span>

#include "simdrive/sim_drive.h"

namespace platform::sim {
namespace {

// Lowest byte first: 00 08 00 00 gives 2048. The top byte is widened to unsigned before the shift
// so that it cannot run into the sign bit of an int.
std::uint32_t Le32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint64_t Le64(const std::uint8_t* p) { return Le32(p) | (std::uint64_t(Le32(p + 4)) << 32); }

// Bounds the walk over the table, whatever count the header gives.
constexpr std::uint32_t kMaxGptEntries = 128;

// The letter of a volume path "\\.\X:".
std::optional<char> LetterOfVolumePath(const std::string& path) {
  // Four prefix characters, the letter and the colon make six. "\\.\c:" gives 'C'; a longer path
  // gives nothing, and DeviceNumberOf then looks it up as a disk path.
  if (path.size() != 6 || path.compare(0, 4, "\\\\.\\") != 0 || path[5] != ':') return std::nullopt;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[4])));
  if (letter < 'A' || letter > 'Z') return std::nullopt;
  return letter;
}

}  // namespace

void MemorySectorStore::ReadSector(std::uint64_t lba, std::uint8_t* sector) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = sectors_.find(lba);
  if (found == sectors_.end()) {
    // Only written sectors are stored; the others read as zeros, like a blank disk.
    std::memset(sector, 0, kSectorBytes);
  } else {
    std::memcpy(sector, found->second.data(), kSectorBytes);
  }
}

void MemorySectorStore::WriteSector(std::uint64_t lba, const std::uint8_t* sector) {
  // Writes past the end are dropped, so they cannot add sectors beyond the store's size.
  if (lba >= count_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  sectors_[lba].assign(sector, sector + kSectorBytes);
}

namespace {

// Makes a simulated NVMe drive usable as a sector store. Reads fetch the sector from the
// controller directly, while writes are sent as an NVMe command through Execute.
class DriveSectors final : public SectorStore {
 public:
  explicit DriveSectors(std::shared_ptr<simdrive::SimDrive> drive) : drive_(std::move(drive)) {}

  std::uint64_t SectorCount() const override {
    return drive_->WithController([](simdrive::NvmeController& c) { return c.Config().namespace_sectors; });
  }
  void ReadSector(std::uint64_t lba, std::uint8_t* sector) const override {
    const auto data = drive_->WithController([&](simdrive::NvmeController& c) { return c.SectorAt(lba); });
    std::memcpy(sector, data.data(), kSectorBytes);
  }
  void WriteSector(std::uint64_t lba, const std::uint8_t* sector) override {
    std::array<std::uint8_t, 64> command{};
    command[0] = 0x01;  // Write
    command[4] = 1;     // namespace 1
    // The sector address goes in lowest byte first: 0x1234 puts 0x34 in byte 40 and 0x12 in byte
    // 41. The block count in dword 12 stays zero, which in NVMe means one block.
    for (int i = 0; i < 8; ++i) command[40 + i] = static_cast<std::uint8_t>(lba >> (8 * i));  // dwords 10-11
    // Execute gets a span over writable bytes, so the caller's const sector is copied first.
    std::array<std::uint8_t, kSectorBytes> data;
    std::memcpy(data.data(), sector, kSectorBytes);
    drive_->WithController([&](simdrive::NvmeController& c) {
      return c.Execute(platform::NvmeQueue::Io, command, platform::DataDirection::ToDevice, std::span(data));
    });
  }
  void BeginJob() override { drive_->BeginHostJob(); }
  void EndJob() override { drive_->EndHostJob(); }

 private:
  std::shared_ptr<simdrive::SimDrive> drive_;
};

}  // namespace

std::shared_ptr<SectorStore> DriveSectorStore(std::shared_ptr<simdrive::SimDrive> drive) {
  return std::make_shared<DriveSectors>(std::move(drive));
}

// Reads the MBR in sector 0 and, if it holds a protective entry, the GPT instead. A missing
// signature or an unusable table gives an empty list, not an error.
std::vector<SimPartition> ReadPartitionLayout(const SectorStore& store) {
  std::vector<SimPartition> partitions;
  if (store.SectorCount() < 2) return partitions;
  std::uint8_t mbr[kSectorBytes];
  store.ReadSector(0, mbr);
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return partitions;
  bool protective = false;
  for (int entry = 0; entry < 4; ++entry) {
    // The four entries of 16 bytes start at byte 446, so entry 2 is at 478. Byte 4 is the type,
    // where zero marks an unused slot.
    const std::uint8_t* e = mbr + 446 + 16 * entry;
    if (e[4] == 0) continue;
    if (e[4] == 0xEE) {
      protective = true;
      continue;
    }
    partitions.push_back({Le32(e + 8), Le32(e + 12)});
  }
  if (!protective) return partitions;

  // One protective entry is enough for the GPT to decide alone; ordinary MBR entries found beside
  // it are discarded.
  partitions.clear();
  std::uint8_t header[kSectorBytes];
  store.ReadSector(1, header);
  if (std::memcmp(header, "EFI PART", 8) != 0) return partitions;
  const std::uint64_t entries_lba = Le64(header + 72);
  const std::uint32_t entry_count = std::min(Le32(header + 80), kMaxGptEntries);
  const std::uint32_t entry_size = Le32(header + 84);
  // The size must divide the sector so that no entry crosses into the next one. The lower bound
  // also rules out zero before the division.
  if (entry_size < 128 || entry_size > kSectorBytes || kSectorBytes % entry_size != 0) return partitions;
  const std::uint32_t per_sector = kSectorBytes / entry_size;
  std::uint8_t sector[kSectorBytes];
  for (std::uint32_t index = 0; index < entry_count; ++index) {
    // With four entries to a sector, index 5 is in the second sector of the table, at slot 1.
    const std::uint64_t lba = entries_lba + index / per_sector;
    if (lba >= store.SectorCount()) break;
    // A sector is read when its first entry is reached and then serves the rest of its entries.
    if (index % per_sector == 0) store.ReadSector(lba, sector);
    const std::uint8_t* e = sector + (index % per_sector) * entry_size;
    bool used = false;
    // The first 16 bytes are the partition type; all zeros means the entry is unused.
    for (int b = 0; b < 16; ++b) used = used || e[b] != 0;
    if (!used) continue;
    const std::uint64_t first = Le64(e + 32);
    const std::uint64_t last = Le64(e + 40);
    // The last sector is inclusive: 2048 to 4095 is 2048 sectors. If last lies before first, the
    // length is 0 instead of wrapping round, and the entry still counts as a partition.
    partitions.push_back({first, last >= first ? last - first + 1 : 0});
  }
  return partitions;
}

// ---- Volume and layout handles -------------------------------------------------------------

class SimVolumes::SimVolume final : public Volume {
 public:
  SimVolume(SimVolumes& owner, char letter) : owner_(owner), letter_(letter) {}
  bool Dismount(int& error) override {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    // A refused dismount leaves no trace in the operations or the dismounted marks.
    if (owner_.faults_[Fault::kDismount]) {
      error = EBUSY;
      return false;
    }
    owner_.operations_.push_back(std::string("dismount ") + letter_);
    // The mark belongs to the letter, not the disk, so RemoveDisk does not clear it.
    owner_.dismounted_[letter_] = true;
    return true;
  }

 private:
  SimVolumes& owner_;
  char letter_;
};

class SimVolumes::SimLayout final : public DiskLayout {
 public:
  // Keeps the path, not the disk, since the disk may be removed while the handle is open; both
  // methods look it up again and report ENODEV if it is gone.
  SimLayout(SimVolumes& owner, std::string path) : owner_(owner), path_(std::move(path)) {}

  bool DeleteLayout(int& error) override {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    auto found = owner_.disks_.find(path_);
    if (found == owner_.disks_.end()) {
      error = ENODEV;
      return false;
    }
    if (owner_.faults_[Fault::kDeleteLayout]) {
      error = EIO;
      return false;
    }
    SectorStore& store = *found->second.store;
    const std::uint8_t zero[kSectorBytes] = {};
    const std::uint64_t count = store.SectorCount();
    // Clears the MBR, the GPT header and the backup header in the last sector. The entries in
    // between stay, but without the signatures ReadPartitionLayout finds nothing. The size checks
    // keep count - 1 from underflowing or hitting a sector already cleared.
    if (count > 0) store.WriteSector(0, zero);
    if (count > 1) store.WriteSector(1, zero);
    if (count > 2) store.WriteSector(count - 1, zero);
    // The cached partition count is left as it was, so the volumes remain visible until
    // UpdateProperties.
    owner_.operations_.push_back("delete-layout " + path_);
    return true;
  }

  bool UpdateProperties(int& error) override {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    auto found = owner_.disks_.find(path_);
    if (found == owner_.disks_.end()) {
      error = ENODEV;
      return false;
    }
    if (owner_.faults_[Fault::kUpdateProperties]) {
      error = EBUSY;
      return false;
    }
    // Here the cached count catches up with the sectors, and letters gain or lose their volumes
    // accordingly.
    found->second.partitions = ReadPartitionLayout(*found->second.store).size();
    owner_.operations_.push_back("update-properties " + path_);
    return true;
  }

 private:
  SimVolumes& owner_;
  std::string path_;
};

// ---- The volume system ---------------------------------------------------------------------

void SimVolumes::AddDisk(const std::string& path, std::shared_ptr<SectorStore> store, DiskOptions options) {
  std::lock_guard<std::mutex> lock(mutex_);
  Disk disk;
  // Must come before the store is moved into the disk on the next line.
  disk.partitions = ReadPartitionLayout(*store).size();
  disk.store = std::move(store);
  disk.options = std::move(options);
  // Lookups compare with capital letters, so the letters are stored that way.
  for (char& letter : disk.options.letters) letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  // A disk already known under this path is replaced.
  disks_[path] = std::move(disk);
}

void SimVolumes::RemoveDisk(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  disks_.erase(path);
}

void SimVolumes::AddOtherLetter(char letter, VolumeDriveType type) {
  std::lock_guard<std::mutex> lock(mutex_);
  other_letters_[static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))] = type;
}

void SimVolumes::SetFault(Fault fault, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_[fault] = on;
}

std::shared_ptr<SectorStore> SimVolumes::StoreOf(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = disks_.find(path);
  // The shared pointer keeps the store usable after its disk is removed.
  return found == disks_.end() ? nullptr : found->second.store;
}

std::optional<std::string> SimVolumes::DiskPathOf(std::uint32_t device_number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [path, disk] : disks_) {
    if (disk.options.device_number == device_number) return path;
  }
  return std::nullopt;
}

// Returns 0 when the disk is unknown, has no partitions, or no letter from D to Z is free.
char SimVolumes::AssignNextLetter(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = disks_.find(path);
  if (found == disks_.end() || found->second.partitions == 0) return 0;
  for (char letter = 'D'; letter <= 'Z'; ++letter) {
    bool used = other_letters_.count(letter) != 0;
    // Letters without a matching partition count as used, and so do the disk's own. If another
    // disk has D and this one has E, it gets F.
    for (const auto& [other_path, disk] : disks_) used = used || disk.options.letters.find(letter) != std::string::npos;
    if (used) continue;
    // Replaces all of the disk's letters; the single new one stands at position 0 and so means
    // partition 1.
    found->second.options.letters = std::string(1, letter);
    operations_.push_back(std::string("assign ") + letter + " " + path);
    return letter;
  }
  return 0;
}

std::vector<std::string> SimVolumes::Operations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return operations_;
}

bool SimVolumes::IsDismounted(char letter) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The letter is compared as given, and OpenVolume stores marks under capitals, so pass a capital
  // letter.
  const auto found = dismounted_.find(letter);
  return found != dismounted_.end() && found->second;
}

// The caller holds mutex_, and the returned pointer into disks_ is good only while it does.
std::optional<SimVolumes::Found> SimVolumes::VolumeOf(char letter) const {
  for (const auto& [path, disk] : disks_) {
    const std::size_t at = disk.options.letters.find(letter);
    // Letters "EF" on a disk with one partition give E as partition 1, while F has no volume until
    // a second partition appears.
    if (at != std::string::npos && at < disk.partitions) return Found{&disk, static_cast<std::uint32_t>(at + 1)};
  }
  return std::nullopt;
}

std::uint32_t SimVolumes::LogicalDriveMask() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint32_t mask = 0;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    // Bit 0 is A, so a lone D gives the mask 8.
    if (VolumeOf(letter) || other_letters_.count(letter) != 0) mask |= 1u << (letter - 'A');
  }
  return mask;
}

VolumeDriveType SimVolumes::DriveType(char letter) {
  std::lock_guard<std::mutex> lock(mutex_);
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  // A volume on a simulated disk takes precedence over an other letter of the same name.
  if (const auto volume = VolumeOf(letter)) return volume->disk->options.drive_type;
  const auto other = other_letters_.find(letter);
  return other == other_letters_.end() ? VolumeDriveType::kNoRootDir : other->second;
}

std::optional<StorageDeviceNumber> SimVolumes::DeviceNumberOf(const std::string& path, int& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const auto letter = LetterOfVolumePath(path)) {
    if (const auto volume = VolumeOf(*letter)) {
      return StorageDeviceNumber{kFileDeviceDisk, volume->disk->options.device_number, volume->partition};
    }
    // ENOTSUP means the letter exists but has no simulated disk behind it; ENOENT means there is
    // no such letter.
    error = other_letters_.count(*letter) != 0 ? ENOTSUP : ENOENT;
    return std::nullopt;
  }
  const auto found = disks_.find(path);
  if (found == disks_.end()) {
    error = ENOENT;
    return std::nullopt;
  }
  // Partition 0 stands for the whole disk; volumes count their partitions from 1.
  return StorageDeviceNumber{kFileDeviceDisk, found->second.options.device_number, 0};
}

std::optional<std::vector<std::uint32_t>> SimVolumes::SystemDiskNumbers(int& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto fault = faults_.find(Fault::kSystemDiskQuery);
  if (fault != faults_.end() && fault->second) {
    error = EIO;
    return std::nullopt;
  }
  // Drive C on a simulated disk makes that disk the system disk; otherwise the fixed host number
  // is reported.
  if (const auto volume = VolumeOf('C')) return std::vector<std::uint32_t>{volume->disk->options.device_number};
  return std::vector<std::uint32_t>{kHostSystemDisk};
}

std::unique_ptr<Volume> SimVolumes::OpenVolume(char letter, bool, int& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  // The volume is checked only here, when it is opened; Dismount does not look it up again.
  if (!VolumeOf(letter)) {
    error = ENOENT;
    return nullptr;
  }
  return std::make_unique<SimVolume>(*this, letter);
}

std::unique_ptr<DiskLayout> SimVolumes::OpenDiskLayout(const std::string& disk_path, int& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Comes before the fault check, so an unknown disk reports ENOENT even while the open fault is
  // set.
  if (disks_.count(disk_path) == 0) {
    error = ENOENT;
    return nullptr;
  }
  if (faults_[Fault::kOpenDisk]) {
    error = EACCES;
    return nullptr;
  }
  return std::make_unique<SimLayout>(*this, disk_path);
}

SimVolumes& SimVolumeHost() {
  static SimVolumes host;
  return host;
}

}  // namespace platform::sim
