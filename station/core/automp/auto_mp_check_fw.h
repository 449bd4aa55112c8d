// The AutoMP firmware check by formatting: after a production run the drives that passed are
// partitioned and quick-formatted as one NTFS volume each, and a drive whose new volume appears
// (a drive letter on its disk) is FW OK. Per disk n (its device number) the station writes a
// partitioning script "diskpart<n>.txt" and a batch "format<n>.bat" into the tool folder and hands
// them to the format runner, which carries out the script's commands for that disk, deletes both
// files at its end and keeps the disk's outcome; the station watches the batch files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/format_runner.h"
#include "platform/volumes.h"

namespace station {

// The texts, each line ending in CR LF.
std::string DiskPartScript(std::uint32_t n, bool system_disk);
std::string FormatBatch(std::uint32_t n);
// The parameters the command processor is started with.
std::string FormatParameters(std::uint32_t n);
// folder ends with '/'.
std::string DiskPartFileName(const std::string& folder, std::uint32_t n);
std::string FormatBatFileName(const std::string& folder, std::uint32_t n);

using platform::CurrentFormatRunner;
using platform::FormatRunner;
using platform::SetFormatRunner;

// The device number behind a device path or volume path.
bool GetPhysicalDeviceNumber(const std::string& path, platform::StorageDeviceNumber& number);
// The first letter 'A'..'Z' whose volume lies on the disk of that number.
bool Get_Dev_Drive_Letter(const platform::StorageDeviceNumber& number, char& letter);
// True when disk n holds the running system, as the platform's volume system tells it; also true
// when the platform cannot tell (nothing is formatted then).
bool Is_System_Disk(std::uint32_t n);

// What Gen_DiskPart_File wrote.
enum class DiskPartFile {
  kFailed,    // the file could not be written
  kExitOnly,  // the guard refused the disk: the script only exits
  kWritten,   // the seven lines
};
// Writes the script for disk n. The guard: the disk must be the one behind the drive's own path,
// must not be the system disk and must not be refused by the runner (on Linux: a disk holding a
// mounted file system or swap, or not on a USB bridge or NVMe controller); otherwise the script
// holds only "exit".
// `why` (when given) says why a disk is not formatted.
DiskPartFile Gen_DiskPart_File(const std::string& folder, std::uint32_t n, const std::string& drive_path,
                               std::string* why = nullptr);
// Writes the batch and starts the runner; on failure the batch is deleted again and `why` (when
// given) says why the format did not start. The run keeps `job` (a DriveJob on the disk's drive)
// until it has ended.
bool Execute_Format_Bat(const std::string& folder, std::uint32_t n, std::string* why = nullptr,
                        std::shared_ptr<void> job = nullptr);
bool Check_Format_Bat_Exist(const std::string& folder, std::uint32_t n);

}  // namespace station
