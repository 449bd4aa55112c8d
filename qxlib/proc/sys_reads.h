// Reads served by a drive's system firmware: raw flash pages, the info page and parameter page
// of the drive (into the port's own copy of the flash description), the defect and early tables
// of its loader block, its bad-unit lists, and the host-side check for a data partition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "qxlib/base/parameter_records.h"

inline constexpr int kBadUnitKinds = 7;
inline constexpr int kBadUnitListSectors = 64;
inline constexpr std::size_t kBadUnitListBytes = kBadUnitListSectors * 512;

// Bad-unit counters: [channel][bank position][kind]; bank positions reach banks x dies per CE.
using BadUnitCounters = DWORD[kMaxChannels][kMaxBanks][kBadUnitKinds];

bool VP_IsInfoPage(const BYTE* page, std::size_t size);
// Flash name (info page byte 0x1E0) and page-number table (0x320) into flash.
void VP_CopyInfoPageFields(FlashSetRecord& flash, const BYTE* page, std::size_t size);
// 1 when read. A channel map equal to MaxPhyChannel reads every used channel, channel c at
// c x page bytes; a read that does not fit the buffer (size bytes) fails before anything is sent.
int VA_SysReadPage(BYTE port, BYTE channel_map, BYTE bank, WORD block_unit, WORD block, WORD page, BYTE ldpc_mode,
                   BYTE scramble, BYTE* buffer, std::size_t size, int sectors);
// Reads controller RAM 0 (the parameter page the drive booted with) and its info page into the
// port's copy of the flash description. False when the RAM read fails, the page's geometry is
// refused or the plane count is 0.
bool VP_ReadInfoPage(BYTE port, BYTE* buffer, std::size_t size);
// Defect and early table pages of every channel into the port's pDefectPageBuf / pEarlyPageBuf
// from the first loader block with an info page.
bool VP_ReadDefectEarlyTables(BYTE port, BYTE* buffer, std::size_t size);
// Sums the firmware's bad-unit lists into counters and totals.
bool VP_GetSysBadUnits(BYTE port, BYTE* buffer, std::size_t size, BadUnitCounters& counters,
                       DWORD (&totals)[kBadUnitKinds]);
// 1 when the drive holds an NTFS data partition (MBR type 7 or a GPT basic-data partition among
// the first three entries whose first sector says "NTFS"), else 0.
int VP_FindNtfsPartition(BYTE port);

namespace qx {

inline constexpr int kBadUnitMaxBlockUnits = 4096;  // block units a bad-unit list can name

// One entry of a bad-unit list: CE (bank) position, block unit, type byte and channel mask.
using BadUnitHook = std::function<void(int position, WORD unit, BYTE type, DWORD mask)>;

// Number of CE positions the bad-unit lists of the port's drive cover: banks, times dies per CE
// unless EnSuperDie is on; at most kMaxBanks.
int BadUnitPositions(BYTE port);
// Hands every entry of one bad-unit reply (list bytes of the given size) to the hook. The
// entry count is clamped to what the bytes hold; units beyond the table are skipped with a
// trace. Returns the number of entries examined.
std::size_t ForEachBadUnitEntry(const BYTE* list, std::size_t size, int position, const BadUnitHook& hook);
// Reads the bad-unit list of every CE position of the port's drive into buffer (at least
// kBadUnitListBytes) and hands each entry to the hook. False when a list cannot be read.
bool WalkBadUnitLists(BYTE port, BYTE* buffer, std::size_t size, int positions, const BadUnitHook& hook);
// True when the drive's firmware keeps bad-unit lists (its controller tag is one that does).
bool KeepsBadUnitLists(const FwSetRecord& fw);

// Kind of a bad-unit type byte: 7 -> 1, 6 -> 2, 5 -> 3, 3 -> 4, else 0.
int BadUnitKind(BYTE type);
// The customisation versions last read from the port's drive (AP_Variable holds the last of
// any drive).
extern VariableRecord g_DriveVariable[kPortCount];

}  // namespace qx
