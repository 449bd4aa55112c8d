// Which program a drive's controller runs (ROM loader, diagnostic, sorting or system firmware)
// and the switches between them, with the thin Identify and log-page wrappers the procedures
// use. Every operation takes the drive's port; the waits go through the platform clock and a
// stop request ends them (the operation then fails).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qxlib/base/settings_records.h"

inline constexpr std::size_t kIdentifyBytes = 4096;
// Where the running program's signature lies in controller RAM and in code images.
inline constexpr std::size_t kFwSignatureOffset = 448;

// Mode codes of VP_GetCurrentMode.
inline constexpr BYTE kModeUnknown = 0;  // the RAM read failed
inline constexpr BYTE kModeLoader = 1;
inline constexpr BYTE kModeGDP = 2;
inline constexpr BYTE kModeSorting = 3;
inline constexpr BYTE kModeSystem = 4;

// Identify (CNS 0 namespace, 1 controller) into the 4,096-byte buffer; true when it was read.
bool VP_Identify(BYTE port, std::span<BYTE, kIdentifyBytes> buffer, int cns);
// The 4,096-byte log page; true when it was read.
bool VP_GetLogPage(BYTE port, std::span<BYTE, kIdentifyBytes> buffer, BYTE log_id);
// Namespace size in MiB (512-byte sectors x 512 / 1 MiB, cut to 32 bits); 0 when Identify fails.
DWORD VP_GetCapacityMB(BYTE port);
// flag 1 switches vendor-command mode on, 0 off; true when the drive took it.
bool VP_EnableVendorCmd(BYTE port, BYTE flag);
// Sends the loader jump (event 1: stay in the loader; 0: boot the loader blocks).
bool VP_JumpToLoader(BYTE port, BYTE event);
// True when the model text of the drive's Identify (bytes 32-71) contains "Loader" / "GDP".
bool VP_IsLoaderMode(BYTE port);
bool VP_IsGDPMode(BYTE port);
// Mode code from the signature at byte 448 of controller RAM.
BYTE VP_GetCurrentMode(BYTE port);
// From the loader or the diagnostic firmware into the sorting / system firmware; the buffer
// receives the last Identify Controller data. A drive in neither mode is left alone (true).
bool VP_JumpToSorting(BYTE port, std::span<BYTE, kIdentifyBytes> identify);
bool VP_JumpToSystem(BYTE port, std::span<BYTE, kIdentifyBytes> identify);
// The sorting-firmware check of the worker: VP_JumpToSorting with a trace line.
bool CheckRDTFW(BYTE port, std::span<BYTE, kIdentifyBytes> identify);
