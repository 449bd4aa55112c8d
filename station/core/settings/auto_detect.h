// Auto detection of the flash configuration from the first connected drive: the drive brought
// into the diagnostic firmware, its GPIO code and flash module read, the flash list searched for
// the records that match, and the channel, CE and die settings written from the module. The
// window locks itself, shows the candidates and applies the operator's choice; everything that
// decides a value lives here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "qxlib/base/settings_records.h"
#include "station/core/settings/detect_candidates.h"
#include "station/core/settings/die_map.h"


namespace station {

// The board's GPIO strapping as a three-digit code: bit 6 of byte 0 (hundreds), bit 7 of byte 0
// (tens), bit 0 of byte 2 (units). Flash list records carry the code they expect.
int GpioCode(std::span<const BYTE, 16> gpio);

// What the diagnostic firmware's auto-detect reply says about the flash module.
struct FlashModule {
  std::array<BYTE, 7> id{};  // NAND ID bytes 1-7 (the seventh is traced only)
  BYTE channels = 0;
  BYTE banks = 0;
  std::array<BYTE, 4> fw_bank_set{};     // physical CE of logical CE 0-3
  std::array<BYTE, 8> fw_channel_set{};  // physical channel of logical channel 0-7
  BYTE die_status[kMaxChannels][4] = {};  // 1 = a die answers at that channel and CE
};

inline constexpr std::size_t kFlashModuleBytes = 448;
// The module of a reply of at least kFlashModuleBytes; nullopt for a reply that cannot be a
// module: 0 or more than 8 channels, 0 or more than 4 banks, a set entry out of range. Die status
// bytes other than 1 are no die.
std::optional<FlashModule> ParseFlashModule(std::span<const BYTE> reply);

// "\nFlash ID: 0x.., ...\nGPIO: %03d"
std::string FlashIdDetail(const FlashModule& module, int gpio_code);

struct FlashMatch {
  int count = 0;          // records that matched (all of them, also beyond the stored 50)
  int last_record = -1;   // the last matching record
  std::string detail;     // the Flash ID text, or the GPIO text of the last ID-only match
};
// Searches the first `entry_count` flash list records for the module's six ID bytes and the
// drive's GPIO code and stores up to 50 candidates in DetectCandidate*. With select_onfi4 a
// record of vendor code 0 or 4 counts only when its interface type is 10 (ONFI 4.0). Vendors are
// looked up among the first `vendor_count`.
FlashMatch MatchFlashList(const FlashModule& module, int gpio_code, int vendor_count, int entry_count,
                          bool select_onfi4);

// Writes the module's channel and CE counts, channel and CE order, die status and LUN map into
// the settings records (whether or not a record matched).
void WriteModuleSettings(const FlashModule& module);

// The die boxes after a detection: CE 0-3 with a die enabled and ticked, every other disabled
// and cleared.
void DieBoxesOfModule(const FlashModule& module, DieBoxGrid& boxes);

// Clock and profile of a profile token ("0053303": clock 533, profile 3). Only a token of seven
// decimal digits that are not all zero names one.
struct TmcChoice {
  WORD clock = 0;
  BYTE profile = 0;
};
std::optional<TmcChoice> TmcChoiceOfToken(const std::string& token);

// The drive part of a detection on `port`: partition guard, vendor commands, diagnostic
// firmware, GPIO code and module read.
enum class DriveReadStatus {
  Ok,
  NtfsPartition,    // the drive in system firmware holds an NTFS data partition
  Failed,           // a vendor command, image check or firmware load failed (traced only)
  ModuleReadFailed  // the module could not be read or is no module
};
struct DriveRead {
  DriveReadStatus status = DriveReadStatus::Failed;
  int gpio_code = 0;
  FlashModule module;
};
struct DriveReadOptions {
  bool no_check_partition = false;  // [Setting] EnNoCheckPartition
  bool force_load = false;          // [RDSetting] AutoDetectForceLoadGDP
  // Run before a forced load: the pages copied into the records and the parameters derived.
  std::function<void()> prepare_force_load;
  // Checks the NAND memory image before a forced load; 1 is success.
  std::function<int()> check_nand_mem;
};
DriveRead ReadDriveFlashModule(BYTE port, const DriveReadOptions& options);

}  // namespace station
