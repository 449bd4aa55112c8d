// Page-level access to the NAND while the diagnostic firmware runs: read, write, interleaved
// write to every die, and block erase. Each sends one diagnostic command and then reads the
// firmware's status reply (byte 1 = 1: passed). Every data buffer comes with its size in bytes;
// a call whose transfer would not fit the buffer fails before anything is sent.
//
// A bank at or above MaxPhyBank addresses a further die of the same CE and is sent as
// (bank mod MaxPhyBank) | (bank / MaxPhyBank) << 4. A channel equal to MaxPhyChannel (with
// EnUnbalance off) means every channel for the read and the plain write: the buffer then holds
// one flash page per channel, channel c at c x page bytes, and every channel's status is read.
#pragma once

#include <cstddef>

#include "qxlib/base/settings_records.h"

// 1 when the page was read, else 0 (on a failed status the two reply bytes lead the buffer).
int VP_ReadPage(BYTE port, BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode1, BYTE mode2, BYTE mode3,
                BYTE* buffer, int sectors, std::size_t buffer_bytes);
// 1 when the page was written, else 0. option goes into the write command's byte 10.
int VP_WritePage(BYTE port, BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode1, BYTE mode2, BYTE mode3,
                 BYTE* buffer, int sectors, BYTE option, std::size_t buffer_bytes);
// Writes the page on every die at once.
bool VP_WritePageInterleave(BYTE port, BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode1, BYTE mode2,
                            BYTE mode3, BYTE* buffer, int sectors, std::size_t buffer_bytes);
// Erases the block; 255 as channel and bank erases it on every die. On a failed status the two
// reply bytes go to status (when given, status_bytes >= 2).
bool VP_EraseBlock(BYTE port, BYTE channel, BYTE bank, WORD block, BYTE option1, BYTE option2, BYTE* status,
                   std::size_t status_bytes);

namespace qx {
// The bank byte a page command carries for a bank number (see above).
BYTE FoldBank(BYTE bank);
}  // namespace qx
