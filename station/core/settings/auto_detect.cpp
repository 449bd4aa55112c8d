/*
 * Takes a connected drive from its current firmware to a checked FlashModule, then finds the flash
 * list records that fit it. ReadDriveFlashModule does the drive traffic, where the order of steps
 * matters, and passes the raw reply to ParseFlashModule. MatchFlashList compares the module and
 * GPIO code with the list and leaves its candidates in the shared DetectCandidate arrays. The
 * settings records and die boxes are filled from the module alone, so they need no match.
 */
#include "station/core/settings/auto_detect.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/proc/gdp_load.h"
#include "qxlib/proc/mode_control.h"
#include "qxlib/proc/steps_checks.h"
#include "qxlib/proc/sys_reads.h"

namespace station {
namespace {

// Offsets in the auto-detect reply.
constexpr std::size_t kIdOffset = 0;
constexpr std::size_t kChannelsOffset = 7;
constexpr std::size_t kBanksOffset = 8;
constexpr std::size_t kBankSetOffset = 10;
constexpr std::size_t kChannelSetOffset = 14;
// One byte per die, four CEs for each channel in turn, so the block ends well inside the
// kFlashModuleBytes the parser demands.
constexpr std::size_t kDieStatusOffset = 131;
// A set entry names a physical position, or 0xFF for none.
constexpr BYTE kNoPosition = 0xFF;

}  // namespace

int GpioCode(std::span<const BYTE, 16> gpio) {
  // Byte 0 = 0x40 with byte 2 = 0x01 gives 101; byte 0 = 0x80 alone gives 10, shown as 010.
  return 100 * ((gpio[0] >> 6) & 1) + 10 * ((gpio[0] >> 7) & 1) + (gpio[2] & 1);
}

std::optional<FlashModule> ParseFlashModule(std::span<const BYTE> reply) {
  // This one size test covers all the fixed offsets read below, so none of the copies checks
  // again.
  if (reply.size() < kFlashModuleBytes) return std::nullopt;
  FlashModule m;
  std::memcpy(m.id.data(), reply.data() + kIdOffset, m.id.size());
  m.channels = reply[kChannelsOffset];
  m.banks = reply[kBanksOffset];
  if (m.channels == 0 || m.channels > kMaxChannels || m.banks == 0 || m.banks > kMaxCEs) {
    DebugPrint("######### - Auto Detect - the flash module names %d channels and %d banks\n", m.channels, m.banks);
    return std::nullopt;
  }
  std::memcpy(m.fw_bank_set.data(), reply.data() + kBankSetOffset, m.fw_bank_set.size());
  std::memcpy(m.fw_channel_set.data(), reply.data() + kChannelSetOffset, m.fw_channel_set.size());
  // 0xFF has to be let through before the range test, which it would otherwise fail.
  for (BYTE bank : m.fw_bank_set) {
    if (bank != kNoPosition && bank >= kMaxCEs) {
      DebugPrint("######### - Auto Detect - FW bank set entry %d is out of range\n", bank);
      return std::nullopt;
    }
  }
  for (BYTE channel : m.fw_channel_set) {
    if (channel != kNoPosition && channel >= kMaxChannels) {
      DebugPrint("######### - Auto Detect - FW channel set entry %d is out of range\n", channel);
      return std::nullopt;
    }
  }
  // Channel 2, CE 1 is read from byte 131 + 2 * 4 + 1 = 140. Storing strictly 0 or 1 lets later
  // code compare with 1.
  for (int c = 0; c < kMaxChannels; ++c)
    for (int e = 0; e < 4; ++e) m.die_status[c][e] = reply[kDieStatusOffset + c * 4 + e] == 1 ? 1 : 0;
  return m;
}

std::string FlashIdDetail(const FlashModule& m, int gpio_code) {
  char text[128];
  std::snprintf(text, sizeof text, "\nFlash ID: 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X\nGPIO: %03d", m.id[0],
                m.id[1], m.id[2], m.id[3], m.id[4], m.id[5], gpio_code);
  return text;
}

FlashMatch MatchFlashList(const FlashModule& m, int gpio_code, int vendor_count, int entry_count, bool select_onfi4) {
  FlashMatch match;
  match.detail = FlashIdDetail(m, gpio_code);
  // Resetting the count is what empties the candidate list. Old array entries stay behind it, so
  // readers must stop at the count.
  DetectCandidateCount = 0;
  for (int record = 0; record < entry_count && record < kMaxFlashEntries; ++record) {
    const FlashListEntry& entry = FlashList[record];
    if (std::memcmp(entry.abFlashId, m.id.data(), 6) != 0) continue;
    if ((entry.ucFlashVendor == 0 || entry.ucFlashVendor == 4) && select_onfi4 && entry.ucInterfaceType != 10) continue;
    // Tested last, so the GPIO hint appears just for records that fit in ID and interface. A full
    // match elsewhere in the list does not bring the Flash ID text back.
    if (entry.wTimingClass != gpio_code) {
      char text[64];
      std::snprintf(text, sizeof text, "\nCheck GPIO setting->[%03d]!", entry.wTimingClass);
      match.detail = text;
      continue;
    }
    // The vendor whose range of records holds this one.
    int vendor = 0;
    while (vendor + 1 < vendor_count && vendor + 1 < kMaxFlashVendors && VendorBounds[vendor + 1] <= record) ++vendor;
    const int type = record - VendorBounds[vendor];
    // Overwritten on each match, so after several matches the dies per CE come from the last one.
    // The capacity calculation reads this field.
    AP_FlashSet.ucDiePerCE = entry.ucDiePerCE;
    match.last_record = record;
    ++match.count;
    if (DetectCandidateCount < kMaxDetectCandidates) {
      DetectCandidateVendor[DetectCandidateCount] = vendor;
      DetectCandidateType[DetectCandidateCount] = type;
      ++DetectCandidateCount;
    } else {
      DebugPrint("######### - Auto Detect - flash record %d (%s) matches too; only the first %d are offered\n", record,
                 entry.FlashUniName.c_str(), kMaxDetectCandidates);
    }
  }
  return match;
}

void WriteModuleSettings(const FlashModule& m) {
  INIStateRecord& s = AP_INIState;
  s.Channel = s.MPChannel = m.channels;
  AP_FlashSet.ucChannel = m.channels;
  s.Bank = s.MPBank = m.banks;
  AP_FlashSet.ucBankNum = m.banks;
  // The lengths come from the record fields, which must therefore be no larger than the module's 4
  // and 8 byte arrays.
  std::memcpy(s.FwBankSet, m.fw_bank_set.data(), sizeof s.FwBankSet);
  std::memcpy(s.FwChannelSet, m.fw_channel_set.data(), sizeof s.FwChannelSet);
  // The loop below only sets ones, so LUN marks of an earlier detection would survive without this
  // clearing.
  std::memset(s.bDieStatusMultiLun, 0, sizeof s.bDieStatusMultiLun);
  for (int c = 0; c < kMaxChannels; ++c) {
    for (int e = 0; e < kMaxCEs; ++e) {
      s.bDieStatus[c][e] = m.die_status[c][e];
      if (m.die_status[c][e] == 1)
        for (int lun = 0; lun < kMaxLuns; ++lun) s.bDieStatusMultiLun[c][e][lun] = 1;
    }
  }
}

void DieBoxesOfModule(const FlashModule& m, DieBoxGrid& boxes) {
  for (int c = 0; c < kMaxChannels; ++c) {
    for (int e = 0; e < 8; ++e) {
      // The grid has eight CE columns but the module only four; testing e first keeps the read
      // inside die_status.
      const bool die = e < 4 && m.die_status[c][e] == 1;
      boxes.die[c][e].enabled = die;
      boxes.die[c][e].checked = die;
    }
  }
}

std::optional<TmcChoice> TmcChoiceOfToken(const std::string& token) {
  if (token.size() != 7 || token == "0000000") return std::nullopt;
  int value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // The two leading digits are dropped: "1266712" becomes 12667 after the division, then clock
  // 667, with profile 12.
  return TmcChoice{static_cast<WORD>((value / 100) % 1000), static_cast<BYTE>(value % 100)};
}

DriveRead ReadDriveFlashModule(BYTE port, const DriveReadOptions& options) {
  DriveRead result;
  // An NTFS data partition of a drive in its system firmware would be lost to the diagnostic
  // firmware: the operator removes it first.
  if (!VP_IsLoaderMode(port) && !VP_IsGDPMode(port) && !options.no_check_partition &&
      VP_FindNtfsPartition(port) != 0) {
    result.status = DriveReadStatus::NtfsPartition;
    return result;
  }
  if (!VP_EnableVendorCmd(port, 1)) {
    DebugPrint("######### - Auto Detect - 1 - Enable Vendor Cmd fail!\n");
    return result;
  }
  // The callbacks run in this order, preparation before the image check, and an empty one is
  // skipped. Early returns from here keep the default status Failed.
  if (options.force_load) {
    if (options.prepare_force_load) options.prepare_force_load();
    if (options.check_nand_mem && options.check_nand_mem() != 1) {
      DebugPrint("######### - Auto Detect - CheckNandMemBin fail!\n");
      return result;
    }
    if (!VP_ReadGDPtoBuffer()) {
      DebugPrint("######### - Auto Detect - Read GDP to buffer fail!\n");
      return result;
    }
    if (!VP_LoadGDPFromBuffer(port)) {
      DebugPrint("######### - Auto Detect - Load GDP fail!\n");
      return result;
    }
  } else if (VP_LoadGDP(port, 0, 0) != 1) {
    DebugPrint("######### - Auto Detect - Load GDP fail!\n");
    return result;
  }
  DelayMs(1500);
  // Vendor commands are enabled a second time because the firmware load lies between the first
  // enable and the reads below.
  if (!VP_EnableVendorCmd(port, 1)) {
    DebugPrint("######### - Auto Detect - 2 - Enable Vendor Cmd fail!\n");
    return result;
  }

  std::array<BYTE, 16> gpio{};
  VP_GetGPIOValue(port, gpio);
  DebugPrint("######### - GPIO is %x%x%x%x\n", gpio[0], gpio[1], gpio[2], gpio[3]);
  DebugPrint("######### - GPIO is %d%d%d\n", (gpio[0] >> 6) & 1, (gpio[0] >> 7) & 1, gpio[2] & 1);
  // Stored before the module read, so the caller has the code even when the status is
  // ModuleReadFailed.
  result.gpio_code = GpioCode(gpio);

  std::vector<BYTE> reply(512, 0);
  if (!VP_PROC_ReadFlashModule(port, reply.data(), reply.size())) {
    result.status = DriveReadStatus::ModuleReadFailed;
    return result;
  }
  // Dumped before parsing, so a reply that the parser refuses can still be examined.
  DumpToRawFolder("flashModule.raw", reply.data(), 512);
  const std::optional<FlashModule> module = ParseFlashModule(std::span<const BYTE>(reply.data(), kFlashModuleBytes));
  if (!module) {
    result.status = DriveReadStatus::ModuleReadFailed;
    return result;
  }
  result.module = *module;
  result.status = DriveReadStatus::Ok;
  return result;
}

}  // namespace station
