// Ellisk's drive list: the disk interfaces of the machine, classified by their path, tried as a
// directly attached drive or one behind a USB bridge, identified and listed one row per drive.
// A listed drive's position (0-15) is its drive index everywhere: its AP_Instance record, its
// DeviceListInfo record, its buffers and its worker.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "qxlib/base/settings_records.h"

namespace ellisk {

inline constexpr int kMaxDrives = 16;
inline constexpr int kMaxDiskPaths = 80;
inline constexpr std::size_t kMaxPathChars = 255;
inline constexpr std::size_t kUartLogBufBytes = 65'536;

// dwInterfaceType values.
inline constexpr DWORD kInterfaceUsb = 3;
inline constexpr DWORD kInterfaceNvme = 4;
inline constexpr DWORD kInterfaceScsi = 5;  // a "scsi" path whose kind is still being settled

struct DeviceListInfo {
  char sSerialNum[20];  // Identify Controller bytes 4-23 as read while listing, untrimmed
  DWORD dwInterfaceType;
  BYTE aUartLogBuf[kUartLogBufBytes];  // text of the drive's latest UART-log chunk (save mode)
};

extern int g_DeviceCount;
extern BYTE g_bInstance;
extern int g_SaveMode;
extern DeviceListInfo g_DeviceListInfo[kMaxDrives];

// One disk interface of an enumeration: the path that opens the disk, and the interface name
// that is classified (it contains "scsi" for disks of the SCSI class, which directly attached
// NVMe drives belong to, and "usb" for USB-storage disks). On the system the two are one text;
// the platform backends hand out both.
struct DevicePathEntry {
  char path[kMaxPathChars + 1];
  char name[kMaxPathChars + 1];
};
// The disk interfaces of one enumeration. AP_Instance[k].pDevicePath of every listed drive
// points into it, so it must live until the next enumeration replaces it.
using DevicePathStore = std::array<DevicePathEntry, kMaxDiskPaths>;

// Copies the device paths of the present disk interfaces into the store in the system's order
// and returns their count. Stops at the first interface whose details cannot be read; paths
// beyond kMaxDiskPaths, and paths longer than kMaxPathChars, are left out with a trace.
int GetDiskDevicePaths(DevicePathStore& paths);
// Asks the system to look for devices anew; 1 on success, 0 on failure.
int ReenumerateDevices();

// One row of DeviceListView: caption "PhyN" and the five sub-items in column order.
struct DeviceListRow {
  std::string disk_number;
  std::string model;
  std::string serial;
  std::string firmware;
  std::string capacity;
  std::string interface_text;
};

// The information-page read of a refresh (GetSSDInfo): clears the drive's customisation
// version record, then reads the RAM header and the information page into page.
bool ReadInfoPage(BYTE k, BYTE* page, std::size_t size);

// Rebuilds the list: enumerates into the store, sets g_DeviceCount, g_DeviceListInfo and the
// drives' AP_Instance records (and empties every index's customisation version record), and
// returns the rows in drive-index order. Direct drives wait wait_after_identify_ms after their
// identify (1,000 in the program) with DelayMs, which runs the calling thread's message pump.
std::vector<DeviceListRow> GetQXDevice(DevicePathStore& paths, std::uint32_t wait_after_identify_ms = 1000);

// What the drive at a listed position answers before a refresh or a Save reads it.
enum class ListedDrive {
  kSame,     // the serial it reports is the one listed there
  kChanged,  // another drive answers at the listed path (a re-plugged bridge, another disk)
  kSilent,   // it does not answer Identify Controller
};
// Reads Identify Controller of the drive at listed position k into identify (kIdentifyBytes) and
// compares the serial it reports (bytes 4-23) with the one listed at k: whatever else answers at
// the listed path (a bridge plugged in again often gets the same node) is neither shown nor
// saved under the listed drive's name.
ListedDrive CheckListedDrive(BYTE k, BYTE* identify);
inline constexpr const char* kDriveChangedText =
    "FAIL!!! The drive at this position changed. Please press ScanDisk to list the drives again.";
inline constexpr const char* kDriveSilentText = "FAIL!!! The drive does not answer.";

// Capacity cell of an Identify Namespace reply: NSZE x 512 bytes in GB, "%.2f".
std::string CapacityCell(const BYTE* identify_namespace);
// A text field of Identify data cut at its first zero byte (at most length bytes).
std::string IdentifyText(const BYTE* data, std::size_t length);
// The same trimmed of blanks at both ends.
std::string TrimmedText(const std::string& text);

}  // namespace ellisk
