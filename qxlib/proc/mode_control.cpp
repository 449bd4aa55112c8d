/*
 * Finds out which program a controller runs and moves it from the loader or diagnostic firmware
 * into sorting or system firmware. Two sources tell the mode: the model text of Identify, and a
 * signature in controller RAM. A switch checks for a stop request, looks at the current mode,
 * sends the loader jump, waits for the drive to settle and then polls Identify. No state is kept
 * here between calls, so each question goes to the drive again.
 */
#include "qxlib/proc/mode_control.h"

#include <array>
#include <cstring>

#include "platform/clock.h"
#include "platform/thread_control.h"
#include "qxlib/transport/std_commands.h"
#include "qxlib/base/trace.h"
#include "qxlib/transport/vendor_commands.h"
#include "qxlib/transport/vendor_exchange.h"

namespace {

constexpr std::size_t kIdentifyTextAt = 32;
constexpr std::size_t kIdentifyTextBytes = 40;
constexpr int kJumpPolls = 11;
constexpr std::uint32_t kPollGapMs = 1000;
constexpr std::uint32_t kSortingSettleMs = 3000;
constexpr std::uint32_t kSystemSettleMs = 1500;

// The model window of Identify Controller data as a terminated text.
bool IdentifyTextHas(std::span<const BYTE, kIdentifyBytes> identify, const char* word) {
  // The extra zero byte ends the text, since the 40 bytes of the model field need not contain a
  // terminator.
  char text[kIdentifyTextBytes + 1] = {};
  std::memcpy(text, identify.data() + kIdentifyTextAt, kIdentifyTextBytes);
  return std::strstr(text, word) != nullptr;
}

bool IdentifyModeHas(BYTE port, const char* word) {
  std::array<BYTE, kIdentifyBytes> identify{};
  if (!VP_Identify(port, identify, 1)) {
    DebugPrint("######### - [%d]Read Identify fail!\n", port);
    return false;
  }
  return IdentifyTextHas(identify, word);
}

// Costs one Identify when the drive is in the loader and two otherwise, because the second test
// runs only after the first says no.
bool InLoaderOrGDP(BYTE port) { return VP_IsLoaderMode(port) || VP_IsGDPMode(port); }

}  // namespace

bool VP_Identify(BYTE port, std::span<BYTE, kIdentifyBytes> buffer, int cns) {
  return VC_STD_Identify(port, buffer.data(), cns) == 1;
}

bool VP_GetLogPage(BYTE port, std::span<BYTE, kIdentifyBytes> buffer, BYTE log_id) {
  return VC_STD_GetLogPage4K(port, buffer.data(), log_id) == 1;
}

DWORD VP_GetCapacityMB(BYTE port) {
  std::array<BYTE, kIdentifyBytes> identify{};
  if (!VP_Identify(port, identify, 0)) return 0;
  std::uint64_t sectors = 0;
  // The sector count is little-endian in bytes 0-7, so the loop starts at the highest byte. Bytes
  // 00 00 20 00 followed by zeros give 0x200000 = 2,097,152 sectors, which is 1,024 MiB.
  for (int i = 7; i >= 0; --i) sectors = sectors << 8 | identify[static_cast<std::size_t>(i)];
  // Sectors of 512 bytes: the MiB count is sectors / 2048 (no overflow for any 64-bit size).
  return static_cast<DWORD>(sectors / 2048);
}

bool VP_EnableVendorCmd(BYTE port, BYTE flag) {
  if (flag == 1) {
    DebugPrint("######### - Enable Vendor Cmd\n");
    return VC_EnableVendorCmd(port) == 1;
  }
  DebugPrint("######### - Disable Vendor Cmd\n");
  return VC_DisableVendorCmd(port) == 1;
}

bool VP_JumpToLoader(BYTE port, BYTE event) {
  DebugPrint("######### - [%d]VP_JumpToLoader - Event %d\n", port, event);
  if (VC_LDR_CmdJumpToROM(port, event) == 1) return true;
  DebugPrint("######### - [%d]VP_JumpToLoader fail!\n", port);
  return false;
}

bool VP_IsLoaderMode(BYTE port) {
  if (!IdentifyModeHas(port, "Loader")) return false;
  DebugPrint("######### - [%d]VP_IsLoaderMode is true\n", port);
  return true;
}

bool VP_IsGDPMode(BYTE port) { return IdentifyModeHas(port, "GDP"); }

// Loader is the answer for a signature that matches none of the known ones, so a failed RAM read
// has to return kModeUnknown before the comparison; otherwise the zeroed buffer would be reported
// as the loader.
BYTE VP_GetCurrentMode(BYTE port) {
  std::array<BYTE, 4096> ram{};
  if (VC_LDR_CmdReadRam(port, ram.data(), 8, 0) != 1) {
    DebugPrint("######### - [%d]VP_GetCurrentMode - VC_LDR_CmdReadRam fail!\n", port);
    return kModeUnknown;
  }
  const BYTE* signature = ram.data() + kFwSignatureOffset;
  struct Known {
    const char* signature;
    BYTE mode;
    const char* name;
  };
  static constexpr Known kKnown[] = {
      {"QXSSD", kModeSystem, "SYS FW"}, {"QXGDP", kModeGDP, "GDP FW"}, {"QXRDT", kModeSorting, "RDT FW"}};
  for (const Known& known : kKnown) {
    // Only the first five characters count; whatever follows them in RAM does not affect the
    // match.
    if (std::memcmp(signature, known.signature, 5) == 0) {
      DebugPrint("######### - [%d]VP_GetCurrentMode is %s\n", port, known.name);
      return known.mode;
    }
  }
  DebugPrint("######### - [%d]VP_GetCurrentMode is Loader\n", port);
  return kModeLoader;
}

bool VP_JumpToSorting(BYTE port, std::span<BYTE, kIdentifyBytes> identify) {
  // A stopped thread reaches no drive: its mode cannot be read and must not pass for "there".
  if (platform::StopRequested()) return false;
  if (!InLoaderOrGDP(port)) return true;
  if (!VP_JumpToLoader(port, 0)) return false;
  if (!platform::SleepMs(kSortingSettleMs)) return false;
  // An Identify that fails or lacks "RDT" just means another round. With the 3-second settle time
  // and a 1-second gap after each of 11 tries, the waits add up to at most 14 seconds, not
  // counting the commands themselves.
  for (int attempt = 0; attempt < kJumpPolls; ++attempt) {
    if (VP_Identify(port, identify, 1) && IdentifyTextHas(identify, "RDT")) {
      VP_EnableVendorCmd(port, 1);
      return true;
    }
    if (!platform::SleepMs(kPollGapMs)) return false;
  }
  return false;
}

bool VP_JumpToSystem(BYTE port, std::span<BYTE, kIdentifyBytes> identify) {
  if (platform::StopRequested()) return false;
  if (!InLoaderOrGDP(port)) return true;
  bool result = false;
  // A refused jump skips the settle wait, and a stop request during the wait skips the polling;
  // both end in the failure trace below.
  if (VP_JumpToLoader(port, 0) && platform::SleepMs(kSystemSettleMs)) {
    for (int attempt = 0; attempt < kJumpPolls; ++attempt) {
      if (VP_Identify(port, identify, 1)) {
        // Vendor commands are switched on before the RAM read in VP_GetCurrentMode that decides
        // the result.
        VP_EnableVendorCmd(port, 1);
        result = VP_GetCurrentMode(port) == kModeSystem;
        // The first answered Identify ends the polling whatever the mode turns out to be, unlike
        // the sorting jump, which keeps polling until the text matches.
        break;
      }
      if (!platform::SleepMs(kPollGapMs)) break;
    }
  }
  if (!result) DebugPrint("######### - [%d]VP_JumpToSystem fail!\n", port);
  return result;
}

bool CheckRDTFW(BYTE port, std::span<BYTE, kIdentifyBytes> identify) {
  DebugPrint("CheckRDTFW Port(%d)\n", port + 1);
  return VP_JumpToSorting(port, identify);
}
