// Removal of a drive's volume before a run: the drive letter of a disk, opening and dismounting
// that volume, and deleting the disk's partition layout.
#pragma once

#include <memory>
#include <string>

#include "platform/volumes.h"

// An opened volume, or why none was opened.
struct VolumeHandle {
  std::unique_ptr<platform::Volume> volume;  // set when the volume is open
  bool unsupported_type = false;             // the drive type is neither removable, fixed nor CD-ROM
  int error = 0;                             // system error of a failed open

  bool IsOpen() const { return volume != nullptr; }
};

// Device number of a disk path or of a volume path "\\.\X:"; true when it could be read.
bool GetDeviceNumberOf(const std::string& path, platform::StorageDeviceNumber& number);
// 1 with the first letter 'A'..'Z' whose volume lies on the disk, else 0.
int GetDriveLetterOfDisk(const std::string& disk_path, char& letter);
// Opens the volume of a letter (removable and fixed: read and write; CD-ROM: read). Any other
// drive type opens nothing and reports unsupported_type. The handle closes when destroyed.
VolumeHandle OpenVolume(char letter);
// Dismounts an open volume: non-zero on success. On failure error gets the system error.
int DismountVolume(VolumeHandle& volume, int& error);
// Deletes the partition layout of the disk and makes the system read it again.
bool DeleteDriveLayout(const std::string& disk_path);
