// The die map: which dies (channel, CE, LUN) the firmware uses, and the remap that turns the
// selection into the compacted die maps, the channel/CE sets and the logical die count.
#pragma once

#include "qxlib/base/settings_records.h"

namespace station {

// The check boxes of the die-map group as plain state: one die box per channel c 0..7 and CE
// e 0..7 and four LUN boxes under each. The boxes of CE 4..7 are disabled and never read or
// written.
struct DieBoxGrid {
  struct Box {
    bool checked = false;
    bool enabled = true;
  };
  Box die[kMaxChannels][8];
  Box lun[kMaxChannels][8][kMaxLuns];
  bool group_enabled = false;

  DieBoxGrid();
};

// Boxes to records: die status tables, LUN count, CE and channel sets.
void DieRemapUI2Struct(const DieBoxGrid& boxes);
// Records to boxes.
void DieRemapStruct2UI(DieBoxGrid& boxes);

}  // namespace station

// The remaps of the single-LUN and the multi-LUN die status into the die maps and bDieNumCount.
void fn_ProcessDieRemap();
void fn_ProcessMultiLunDieRemap();
