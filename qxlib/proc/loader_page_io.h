// Page access used by the loader-block, system-firmware and inheritance procedures: one page
// read or written on one die through the diagnostic firmware, with the firmware's status reply.
#pragma once

#include "qxlib/config/settings_records.h"

namespace qx {

// 1 when the page was read (status byte 1 = 1), else 0.
int LdrReadPage(BYTE port, BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode1, BYTE mode2, BYTE mode3,
                BYTE* buffer, int sectors);
// 1 when the page was written, else 0.
int LdrWritePage(BYTE port, BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode1, BYTE mode2, BYTE mode3,
                 BYTE* buffer, int sectors, BYTE option);
// Writes the page to the given copy on every die (the firmware uses its loader-block map).
bool LdrWritePageInterleave(BYTE port, BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode1, BYTE mode2,
                            BYTE mode3, BYTE* buffer, int sectors);

}  // namespace qx
