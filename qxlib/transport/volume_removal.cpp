/*
 * Finds, opens and dismounts the volume of a disk and deletes the disk's layout, all through
 * platform::CurrentVolumeSystem(). The letter from GetDriveLetterOfDisk is what OpenVolume takes,
 * and its handle is what DismountVolume takes; DeleteDriveLayout needs only the disk path. No
 * state is kept between calls, so their order is up to the caller.
 */
#include "qxlib/transport/volume_removal.h"

#include "qxlib/base/trace.h"

namespace {

std::string VolumePath(char letter) { return std::string("\\\\.\\") + letter + ":"; }

}  // namespace

bool GetDeviceNumberOf(const std::string& path, platform::StorageDeviceNumber& number) {
  int error = 0;
  const auto answer = platform::CurrentVolumeSystem().DeviceNumberOf(path, error);
  // The system error is dropped, and number keeps its old value.
  if (!answer) return false;
  number = *answer;
  return true;
}

int GetDriveLetterOfDisk(const std::string& disk_path, char& letter) {
  platform::VolumeSystem& volumes = platform::CurrentVolumeSystem();
  const std::uint32_t mask = volumes.LogicalDriveMask();
  platform::StorageDeviceNumber disk;
  if (!GetDeviceNumberOf(disk_path, disk)) return 0;
  for (int index = 0; index < 26; ++index) {
    // Bit 0 stands for A, so a mask of 0x0C checks only C and D.
    if ((mask & (1u << index)) == 0) continue;
    const char candidate = static_cast<char>('A' + index);
    platform::StorageDeviceNumber volume;
    // A volume that gives no number is passed over, so one unreadable drive does not end the
    // search.
    if (!GetDeviceNumberOf(VolumePath(candidate), volume)) continue;
    // Device numbers are unique only within a device type, so both must match. The partition is
    // not compared: the first letter on the disk wins.
    if (volume.device_type == disk.device_type && volume.device_number == disk.device_number) {
      letter = candidate;
      return 1;
    }
  }
  return 0;
}

VolumeHandle OpenVolume(char letter) {
  VolumeHandle handle;
  platform::VolumeSystem& volumes = platform::CurrentVolumeSystem();
  bool read_write;
  switch (volumes.DriveType(letter)) {
    case platform::VolumeDriveType::kRemovable:
    case platform::VolumeDriveType::kFixed:
      read_write = true;
      break;
    case platform::VolumeDriveType::kCdRom:
      read_write = false;
      break;
    default:
      handle.unsupported_type = true;
      return handle;
  }
  handle.volume = volumes.OpenVolume(letter, read_write, handle.error);
  return handle;
}

int DismountVolume(VolumeHandle& volume, int& error) {
  if (!volume.IsOpen()) {
    // The error of the failed open comes first; a handle refused for its drive type has none and
    // gets 6.
    error = volume.error != 0 ? volume.error : 6;  // not an open handle
    return 0;
  }
  error = 0;
  return volume.volume->Dismount(error) ? 1 : 0;
}

bool DeleteDriveLayout(const std::string& disk_path) {
  int error = 0;
  std::unique_ptr<platform::DiskLayout> disk = platform::CurrentVolumeSystem().OpenDiskLayout(disk_path, error);
  if (!disk) {
    DebugPrint("CreateFile Error: %ld\n", static_cast<long>(error));
    return false;
  }
  if (!disk->DeleteLayout(error)) {
    DebugPrint("IOCTL_DISK_DELETE_DRIVE_LAYOUT Error: %ld\n", static_cast<long>(error));
    return false;
  }
  // Runs after the delete. When this step fails the result is false although the layout is already
  // gone.
  if (!disk->UpdateProperties(error)) {
    DebugPrint("IOCTL_DISK_UPDATE_PROPERTIES Error: %ld\n", static_cast<long>(error));
    return false;
  }
  return true;
}
