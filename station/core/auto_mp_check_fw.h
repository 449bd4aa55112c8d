// The AutoMP firmware check by formatting: after a production run the drives that passed are
// partitioned and quick-formatted as one NTFS volume each, and a drive whose new volume appears
// (a drive letter on its disk) is FW OK. Per disk n (its device number) the station writes a
// partitioning script "diskpart<n>.txt" and a batch "format<n>.bat" into the tool folder and hands
// them to the format runner, which carries out the script's commands for that disk, deletes both
// files at its end and keeps the disk's outcome; the station watches the batch files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

// Carries out a disk's partitioning script: the station's stand-in for the elevated command
// processor that runs the batch.
class FormatRunner {
 public:
  virtual ~FormatRunner() = default;
  // Starts the commands of folder + "diskpart<n>.txt" for disk n and returns; false when it
  // cannot start (as when the operator declines elevation). Once done it deletes the script and
  // the batch. One runner may run for several disks at once.
  virtual bool Start(const std::string& folder, std::uint32_t n) = 0;
  // The outcome of the last run for disk n: true when every command succeeded, false when one
  // failed; none while it runs or when none ran.
  virtual std::optional<bool> Outcome(std::uint32_t n) = 0;
};
// Installs the runner (not owned); nullptr: none (every start fails). Returns the previous one.
FormatRunner* SetFormatRunner(FormatRunner* runner);
FormatRunner* CurrentFormatRunner();

// The device number behind a device path or volume path.
bool GetPhysicalDeviceNumber(const std::string& path, platform::StorageDeviceNumber& number);
// The first letter 'A'..'Z' whose volume lies on the disk of that number.
bool Get_Dev_Drive_Letter(const platform::StorageDeviceNumber& number, char& letter);
// True when disk n holds the system: the disk of the system volume "\\.\C:".
bool Is_System_Disk(std::uint32_t n);

// What Gen_DiskPart_File wrote.
enum class DiskPartFile {
  kFailed,    // the file could not be written
  kExitOnly,  // the guard refused the disk: the script only exits
  kWritten,   // the seven lines
};
// Writes the script for disk n. The guard: the disk must be the one behind the drive's own path
// and must not be the system disk; otherwise the script holds only "exit".
DiskPartFile Gen_DiskPart_File(const std::string& folder, std::uint32_t n, const std::string& drive_path);
// Writes the batch and starts the runner; on failure the batch is deleted again.
bool Execute_Format_Bat(const std::string& folder, std::uint32_t n);
bool Check_Format_Bat_Exist(const std::string& folder, std::uint32_t n);

}  // namespace station
