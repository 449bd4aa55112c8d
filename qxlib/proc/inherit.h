// Bad-block knowledge already on a drive, collected before its defect scan: the tables of its
// loader blocks or the sorting firmware's result blocks become a list of scan records that is
// handed to the diagnostic firmware in controller RAM. Also the test whether a block holds a
// firmware image, and the polls of the result-block map and the sorting status.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxlib/base/settings_records.h"

// Controller RAM address where the diagnostic firmware takes the inherited list.
inline constexpr DWORD kInheritListAddress = 0xBBBBBBBB;
inline constexpr std::size_t kInheritListBytes = 16384;
inline constexpr std::size_t kInheritListWords = kInheritListBytes / 4;

// Kind of firmware found by VP_IsValidLoaderBlock.
inline constexpr BYTE kFoundSortingFirmware = 1;
inline constexpr BYTE kFoundSystemFirmware = 2;

bool VP_InheritLatterBB(BYTE port);
bool VP_InheritRDT(BYTE port);
// Rewrites the combined bank field of every entry up to the zero entry (at most words entries).
void VP_ConvertBadEntryBanks(DWORD* list, std::size_t words = kInheritListWords);
// Reads the first code page of the block into page (size bytes, at least one flash page).
bool VP_IsValidLoaderBlock(BYTE port, BYTE* page, std::size_t size, BYTE channel, BYTE bank, WORD block,
                           bool only_system_firmware);
bool VP_ScanResultBlock(BYTE port, BYTE* reply, BYTE& status);
bool VP_ScanRDTStatus(BYTE port, BYTE* reply, BYTE& status);

namespace qx {

// The kind of firmware the last VP_IsValidLoaderBlock of a port accepted (1 sorting, 2 system).
extern BYTE g_FoundFirmwareKind[kPortCount];

// One entry with its bank field rewritten from die x MaxPhyBank + bank to die x 8 + bank.
DWORD ConvertBadEntryBank(DWORD entry, BYTE max_phy_bank);

}  // namespace qx
