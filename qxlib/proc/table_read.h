// Reading table pages back from a drive's loader blocks through its diagnostic firmware.
#pragma once

#include "qxlib/base/settings_records.h"

// A page set is `channels` consecutive pages of one page length each.

// Reads the table pages of page indexes first_index .. first_index + channels - 1 from the
// loader blocks (copy 0, then copy 1) into the page set; true once one loader block delivered
// all of them.
bool ReadTablePageFromLoaderBlock(BYTE port, WORD first_index, BYTE* pages);
