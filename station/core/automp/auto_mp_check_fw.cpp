#include "station/core/automp/auto_mp_check_fw.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "qxlib/base/trace.h"
#include "qxlib/transport/volume_removal.h"

namespace station {

namespace {

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << text;
  out.close();
  return !out.fail();
}

}  // namespace

std::string DiskPartScript(std::uint32_t n, bool system_disk) {
  if (system_disk) return "exit\r\n";
  return "select disk " + std::to_string(n) +
         "\r\n"
         "clean\r\n"
         "convert gpt\r\n"
         "create partition primary\r\n"
         "format fs=ntfs quick\r\n"
         "assign\r\n"
         "exit\r\n";
}

std::string FormatBatch(std::uint32_t n) {
  const std::string number = std::to_string(n);
  return "@echo off\r\n"
         "diskpart /s diskpart" + number + ".txt \r\n"
         "del diskpart" + number + ".txt\r\n"
         "del format" + number + ".bat\r\n";
}

std::string FormatParameters(std::uint32_t n) { return "/c format" + std::to_string(n) + ".bat\r\n"; }

std::string DiskPartFileName(const std::string& folder, std::uint32_t n) {
  return folder + "diskpart" + std::to_string(n) + ".txt";
}

std::string FormatBatFileName(const std::string& folder, std::uint32_t n) {
  return folder + "format" + std::to_string(n) + ".bat";
}

bool GetPhysicalDeviceNumber(const std::string& path, platform::StorageDeviceNumber& number) {
  int error = 0;
  const auto answer = platform::CurrentVolumeSystem().DeviceNumberOf(path, error);
  if (!answer) {
    // A path that names nothing cannot be opened; one that is there but gives no number failed
    // the query, with the system's error.
    if (error == ENOENT) {
      DebugPrint("######### - INVALID_HANDLE_VALUE!\n");
    } else {
      DebugPrint("DeviceIoControl %s failed:%d\n", path.c_str(), error);
    }
    return false;
  }
  number = *answer;
  DebugPrint("DeviceType:%d/DeviceNum: %d\n", number.device_type, number.device_number);
  return true;
}

bool Get_Dev_Drive_Letter(const platform::StorageDeviceNumber& number, char& letter) {
  const std::uint32_t mask = platform::CurrentVolumeSystem().LogicalDriveMask();
  for (int index = 0; index < 26; ++index) {
    if ((mask & (1u << index)) == 0) continue;
    const char candidate = static_cast<char>('A' + index);
    platform::StorageDeviceNumber volume;
    if (!GetPhysicalDeviceNumber(std::string("\\\\.\\") + candidate + ":", volume)) {
      DebugPrint("GetPhysicalDeviceNumber fail\r\n");
      continue;
    }
    if (volume.device_type == number.device_type && volume.device_number == number.device_number) {
      letter = candidate;
      return true;
    }
  }
  return false;
}

bool Is_System_Disk(std::uint32_t n) {
  int error = 0;
  const auto system = platform::CurrentVolumeSystem().SystemDiskNumbers(error);
  if (!system) {
    // Without an answer every disk may be the system disk: none is formatted.
    DebugPrint("system disk unknown (error %d): disk%u is not formatted\r\n", error, n);
    return true;
  }
  // The full numbers are compared: disk 256 + k is not disk k.
  return std::find(system->begin(), system->end(), n) != system->end();
}

DiskPartFile Gen_DiskPart_File(const std::string& folder, std::uint32_t n, const std::string& drive_path,
                               std::string* why) {
  platform::StorageDeviceNumber own;
  const bool own_disk = GetDeviceNumberOf(drive_path, own) && own.device_number == n;
  FormatRunner* runner = CurrentFormatRunner();
  std::optional<std::string> refusal;
  if (own_disk && runner != nullptr) refusal = runner->Refusal(n, drive_path);
  if (refusal) DebugPrint("disk%u is not formatted: it %s\r\n", n, refusal->c_str());
  const bool system = own_disk && !refusal && Is_System_Disk(n);
  const bool allowed = own_disk && !refusal && !system;
  if (why != nullptr) {
    *why = !own_disk ? "it is not the drive's own disk"
           : refusal ? "it " + *refusal
           : system  ? "it may hold the system"
                     : "";
  }
  if (!WriteFile(DiskPartFileName(folder, n), DiskPartScript(n, !allowed))) {
    if (why != nullptr) *why = "the script could not be written in " + folder;
    return DiskPartFile::kFailed;
  }
  return allowed ? DiskPartFile::kWritten : DiskPartFile::kExitOnly;
}

bool Execute_Format_Bat(const std::string& folder, std::uint32_t n, std::string* why, std::shared_ptr<void> job) {
  const std::string batch = FormatBatFileName(folder, n);
  if (!WriteFile(batch, FormatBatch(n))) {
    if (why != nullptr) *why = "the batch could not be written in " + folder;
    return false;
  }
  FormatRunner* runner = CurrentFormatRunner();
  if (runner == nullptr || !runner->Start(folder, n, std::move(job))) {
    std::error_code error;
    std::filesystem::remove(batch, error);
    DebugPrint("Shell excute fail.\r\n");
    if (why != nullptr) *why = runner != nullptr ? runner->WhyNotStarted(n) : "no format runner";
    return false;
  }
  return true;
}

bool Check_Format_Bat_Exist(const std::string& folder, std::uint32_t n) {
  std::error_code error;
  return std::filesystem::exists(FormatBatFileName(folder, n), error);
}

}  // namespace station
