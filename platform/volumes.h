// Volumes of disks and the partition layout of a disk. Volumes are named by drive letters
// 'A'..'Z'; the path "\\.\X:" names the volume of letter X wherever a device path is taken.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Which disk (or volume of a disk) a path leads to. A volume lies on a disk when device_type and
// device_number are equal; partition_number is 0 for a whole disk.
struct StorageDeviceNumber {
  std::uint32_t device_type = 0;
  std::uint32_t device_number = 0;
  std::uint32_t partition_number = 0;
};

constexpr std::uint32_t kFileDeviceDisk = 7;

enum class VolumeDriveType { kUnknown, kNoRootDir, kRemovable, kFixed, kRemote, kCdRom, kRamDisk };

// An open volume; destroying it closes it.
class Volume {
 public:
  virtual ~Volume() = default;
  // Dismounts the file system of the volume; false with error set when that fails.
  virtual bool Dismount(int& error) = 0;
};

// An open disk for its layout controls; destroying it closes it.
class DiskLayout {
 public:
  virtual ~DiskLayout() = default;
  // Clears the partition layout (boot record and both partition-table headers).
  virtual bool DeleteLayout(int& error) = 0;
  // Makes the system read the (new) layout again.
  virtual bool UpdateProperties(int& error) = 0;
};

class VolumeSystem {
 public:
  virtual ~VolumeSystem() = default;
  // Bit n set: letter 'A' + n names a volume.
  virtual std::uint32_t LogicalDriveMask() = 0;
  virtual VolumeDriveType DriveType(char letter) = 0;
  // The device number behind a disk path or a volume path; std::nullopt with error set when the
  // path cannot be opened or asked.
  virtual std::optional<StorageDeviceNumber> DeviceNumberOf(const std::string& path, int& error) = 0;
  // The device numbers of the disks that hold the running system (its root file system, and
  // every disk it is stacked on); std::nullopt with error set when that cannot be told. Callers
  // treat an unknown answer as "every disk may be the system disk".
  virtual std::optional<std::vector<std::uint32_t>> SystemDiskNumbers(int& error) = 0;
  // Opens the volume of a letter; read_write false asks for read access only.
  virtual std::unique_ptr<Volume> OpenVolume(char letter, bool read_write, int& error) = 0;
  // Opens a disk by device path for its layout controls.
  virtual std::unique_ptr<DiskLayout> OpenDiskLayout(const std::string& disk_path, int& error) = 0;
};

// Installs the backend (not owned). nullptr restores the empty one; returns the previous one.
VolumeSystem* SetVolumeSystem(VolumeSystem* volumes);
VolumeSystem& CurrentVolumeSystem();

}  // namespace platform
