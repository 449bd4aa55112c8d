// The system firmware's parameter page: the five writers that fill it in the code-page buffer of
// a download, and the readers that take the loader blocks, the flash description and the
// firmware identity back out of a page image read from a drive. Offsets are inside the page;
// integers are little-endian; bytes no writer owns keep the page's content.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/instance.h"

inline constexpr std::size_t kSysParamPageBytes = 4096;  // the part of the page the writers use
inline constexpr std::size_t kSysIdentityAt = 96;
inline constexpr std::size_t kSysFwIdentAt = 448;
inline constexpr std::size_t kSysControllerTagAt = 494;
inline constexpr std::size_t kSysTimingAt = 512;
inline constexpr std::size_t kSysParamBlockAt = 768;
inline constexpr std::size_t kSysDieListAt = 1024;
inline constexpr std::size_t kSysReverseDieMapAt = 1088;
inline constexpr std::size_t kSysFlashInfoAt = 1216;

// Identity block (96-267). The serial number is cut at 20 characters and the model at 40, both
// blank-padded; the OUI must be 6 hexadecimal digits and the EUI-64 text at least 16 (the first
// 16 are used). False, with a trace and nothing written, when either is empty or malformed.
bool Write_SYS_Identity(std::uint8_t port, std::uint8_t* page, const char* serial_number, const char* eui64);
// Timing part of the best timing at 512 (byte 13 is 0 unless matrix ODT is on).
void Write_SYS_TMC_Param(std::uint8_t port, std::uint8_t* page);
// SYS parameter block (768-1023).
void Write_SYS_Param(std::uint8_t port, std::uint8_t* page);
// Die list at 1024, repeated to fill its 64 entries, and reverse map at 1088. False, with
// nothing written, when the map holds no die or the list cannot be built.
bool Write_SYS_DieMap(std::uint8_t port, std::uint8_t* page);
// Flash description (1216-1235).
void Write_SYS_FlashInfo(std::uint8_t port, std::uint8_t* page);

// Loader blocks of channel 0 / CE 0 from the loader-block byte of the SYS block: the first two
// set bits among bits 0-3. No set bit leaves the instance unchanged.
void SetLoaderBlockFromInfoPage(InstanceRecord* instance, const std::uint8_t* page);

// Result of ParseInfoPageFlashSet for a page whose geometry cannot be right (a zero or
// out-of-range count); nothing is changed then.
inline constexpr int kInfoPageBadGeometry = 0x7F00;

// Fills the given records from a page image: the flash description, ratios, the LDPC read-empty
// threshold, the drive's bank and channel sets and the firmware identity, for any controller
// tag; the two loader-block stamps only for the tags "PINDLE" and "KVR750". Returns 0, the
// (non-zero) tag comparison result for another tag, or kInfoPageBadGeometry.
int ParseInfoPageFlashSet(InstanceRecord* instance, FlashSetRecord& flash, FwSetRecord& fw, FeatureSetRecord& feature,
                          const std::uint8_t* page);

namespace qx {

// A drive's own view of the flash, firmware and feature records, one per port. Reading a drive's
// parameter page fills its port's copy and never the station's records, which other drives'
// workers read at the same time; everything that works on that drive afterwards reads the copy.
struct DriveParameterSet {
  bool bFromDrive = false;  // true once a page of this drive was parsed
  FlashSetRecord FlashSet;
  FwSetRecord FwSet;
  FeatureSetRecord FeatureSet;
};

extern DriveParameterSet g_DriveParamSet[kPortCount];

// Starts the port's copy from the station's records, then parses the page into it. Returns
// what ParseInfoPageFlashSet returns; on kInfoPageBadGeometry the copy is not marked as read.
int ReadDriveParameterPage(std::uint8_t port, const std::uint8_t* page);
// The records that describe the drive on the port: its own copy once its page was read, else
// the station's.
const FlashSetRecord& DriveFlashSet(std::uint8_t port);
const FwSetRecord& DriveFwSet(std::uint8_t port);
const FeatureSetRecord& DriveFeatureSet(std::uint8_t port);
// Forgets every port's copy (start of a run, tests).
void ResetDriveParameterSets();

}  // namespace qx
