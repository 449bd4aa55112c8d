/*
 * Moves the die selection between the check boxes and AP_INIState, then turns the stored selection
 * into compacted die maps and a die count. DieRemapUI2Struct fills the status tables, the channel
 * and CE sets and MaxPhyBank. Afterwards fn_ProcessDieRemap reads the per-die table, or
 * fn_ProcessMultiLunDieRemap the per-LUN table, whose columns also depend on MaxPhyBank. The two
 * directions and both remaps share the process-wide AP_INIState and AP_FlashSet, so the order of
 * calls matters.
 */
#include "station/core/settings/die_map.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/config/notifier.h"

namespace {

// Marks an empty map cell. Zero cannot serve, because channel 0 with CE 0 is stored as 0x00; the
// highest die code is 0x77.
constexpr BYTE kNone = 0xFF;
constexpr int kMaxLogicalDies = 64;

// LUN positions the flash type has, within the tables' four.
int LunsPerCe() { return std::min<int>(AP_FlashSet.ucDiePerCE, kMaxLuns); }

// Virtual dies per die; a settings file holding 0 counts as one (it divides the count).
int VirtualPerDie() { return AP_INIState.bVirCntPerDie == 0 ? 1 : AP_INIState.bVirCntPerDie; }

template <int Columns>
void TraceTable(const char* title, const BYTE (&table)[kMaxChannels][Columns]) {
  DebugPrint("%s", title);
  for (int c = 0; c < kMaxChannels; ++c) {
    std::string line = "######### -";
    for (int k = 0; k < Columns; ++k) {
      char entry[8];
      std::snprintf(entry, sizeof entry, " %02X", table[c][k]);
      line += entry;
    }
    DebugPrint("%s\n", line.c_str());
  }
}

// Moves every die to the front of its channel row, then to the top of its column, keeping order.
template <int Columns>
void Compact(BYTE (&table)[kMaxChannels][Columns]) {
  // Each hole takes the next die to its right: FF 01 FF 03 becomes 01 03 FF FF. The codes keep
  // their original channel and CE, so a die can still be decoded after it has moved.
  for (int c = 0; c < kMaxChannels; ++c) {
    for (int k = 0; k < Columns; ++k) {
      if (table[c][k] != kNone) continue;
      for (int later = k + 1; later < Columns; ++later) {
        if (table[c][later] == kNone) continue;
        table[c][k] = table[c][later];
        table[c][later] = kNone;
        break;
      }
    }
  }
  // Has to follow the row pass. With rows packed left, no column holds more dies than the one
  // before it, so lifting dies opens no gap in a row. Codes 00, 20 and 21 end as 00 21 in the
  // first row and 20 in the second.
  for (int k = 0; k < Columns; ++k) {
    for (int c = 0; c < kMaxChannels; ++c) {
      if (table[c][k] != kNone) continue;
      for (int later = c + 1; later < kMaxChannels; ++later) {
        if (table[later][k] == kNone) continue;
        table[c][k] = table[later][k];
        table[later][k] = kNone;
        break;
      }
    }
  }
}

void TraceOrder(const char* title, const BYTE* order, int entries) {
  DebugPrint("%s", title);
  std::string line;
  for (int i = 0; i < entries; ++i) {
    char entry[8];
    std::snprintf(entry, sizeof entry, " %02X", order[i]);
    line += entry;
    // Prints after eight entries and again at the last one, so a partial row is not lost; with no
    // entries only the title appears.
    if (i % 8 == 7 || i + 1 == entries) {
      DebugPrint("######### -%s\n", line.c_str());
      line.clear();
    }
  }
}

// Counts one logical die; past the 64th the operator is told for each.
void CountLogicalDie(int& count) {
  // The count keeps rising past the limit, so a caller that also indexes a 64-entry array must
  // check the bound itself.
  if (count >= kMaxLogicalDies) qx::ShowMessage("Logical die count is over 64!\nPlease adjust bVirCntPerDie.", "");
  ++count;
}

// The remaps count every die once per virtual pass, and this divides the passes out again: 8 dies
// with bVirCntPerDie 2 arrive as 16 and are stored as 8.
void StoreDieCount(int count) {
  const int virtual_per_die = VirtualPerDie();
  AP_INIState.bDieNumCount = static_cast<BYTE>(count / virtual_per_die);
  DebugPrint("######### - Count is %d\n", count);
  DebugPrint("######### - AP_INIState.bVirCntPerDie is %d\n", AP_INIState.bVirCntPerDie);
  DebugPrint("######### - AP_INIState.bDieNumCount is %d\n", AP_INIState.bDieNumCount);
}

}  // namespace

namespace station {

DieBoxGrid::DieBoxGrid() {
  for (int c = 0; c < kMaxChannels; ++c) {
    for (int e = kMaxCEs; e < 8; ++e) {
      die[c][e].enabled = false;
      for (Box& box : lun[c][e]) box.enabled = false;
    }
  }
}

// Which table records a ticked die depends on ucDiePerCE: below 2 both the per-die and the per-LUN
// table are written, from 2 up only the per-LUN table is, and bDieStatus keeps its old content.
// The marks collected on the way then yield the LUN count and the CE and channel sets.
void DieRemapUI2Struct(const DieBoxGrid& boxes) {
  DebugPrint("######### - fn_ProcessDieRemapUI2Struct\n");
  INIStateRecord& s = AP_INIState;
  bool lun_mark[kMaxLuns] = {};
  bool ce_mark[kMaxCEs] = {};
  bool ch_mark[kMaxChannels] = {};
  const bool multi_lun = AP_FlashSet.ucDiePerCE >= 2;
  const int luns = LunsPerCe();
  for (int c = 0; c < kMaxChannels; ++c) {
    for (int e = 0; e < kMaxCEs; ++e) {
      const auto& lun = boxes.lun[c][e];
      if (!boxes.die[c][e].checked) {
        for (int l = 0; l < luns; ++l) s.bDieStatusMultiLun[c][e][l] = 0;
        if (!multi_lun) {
          s.bDieStatus[c][e] = 0;
          DebugPrint("######### - AP_INIState.bDieStatus[%d][%d] is false\n", c, e);
        }
      } else if (!multi_lun) {
        // Runs at most once here, and not at all when ucDiePerCE is 0; the die itself is still
        // recorded and marked below.
        for (int l = 0; l < luns; ++l) {
          s.bDieStatusMultiLun[c][e][l] = lun[l].checked ? 1 : 0;
          if (lun[l].checked) lun_mark[l] = true;
        }
        s.bDieStatus[c][e] = 1;
        ch_mark[c] = true;
        ce_mark[e] = true;
        DebugPrint("######### - AP_INIState.bDieStatus[%d][%d] is true\n", c, e);
      } else {
        for (int l = 0; l < luns; ++l) {
          s.bDieStatusMultiLun[c][e][l] = lun[l].checked ? 1 : 0;
          // A ticked die box alone marks nothing with several LUNs: its channel and CE count as
          // used only once one of its LUNs is ticked.
          if (lun[l].checked) lun_mark[l] = ch_mark[c] = ce_mark[e] = true;
          DebugPrint("######### - AP_INIState.bDieStatusMultiLun[%d][%d][%d] is %d\n", c, e, l,
                     s.bDieStatusMultiLun[c][e][l]);
        }
      }
    }
  }
  // Counts distinct LUN positions over the whole grid, not ticked boxes: LUN 0 ticked on five dies
  // gives 1.
  s.bLunCount = static_cast<BYTE>(std::count(lun_mark, lun_mark + luns, true));

  // The used CEs are listed without gaps and the tail stays 0xFF. CEs 0 and 2 give the set 0, 2
  // with MPBank 2, while MaxPhyBank is 3, the highest used CE plus one.
  std::memset(s.MPFwBankSet, kNone, sizeof s.MPFwBankSet);
  BYTE banks = 0;
  for (int e = 0; e < kMaxCEs; ++e) {
    if (!ce_mark[e]) continue;
    s.MPFwBankSet[banks++] = static_cast<BYTE>(e);
    s.MaxPhyBank = static_cast<BYTE>(e + 1);
  }
  s.MPBank = banks;
  DebugPrint("######### - AP_INIState.MPBank is %d\n", s.MPBank);

  std::memset(s.MPFwChannelSet, kNone, sizeof s.MPFwChannelSet);
  BYTE channels = 0;
  for (int c = 0; c < kMaxChannels; ++c) {
    if (!ch_mark[c]) continue;
    s.MPFwChannelSet[channels++] = static_cast<BYTE>(c);
    s.MaxPhyChannel = static_cast<BYTE>(c + 1);
  }
  s.MPChannel = channels;
  DebugPrint("######### - AP_INIState.MPChannel is %d\n", s.MPChannel);
}

void DieRemapStruct2UI(DieBoxGrid& boxes) {
  DebugPrint("######### - fn_ProcessDieRemapStruct2UI\n");
  const INIStateRecord& s = AP_INIState;
  for (int c = 0; c < kMaxChannels; ++c) {
    for (int e = 0; e < 8; ++e) {
      // Needed because the code below only ever ticks die boxes; a tick from the previous
      // selection would otherwise remain.
      boxes.die[c][e].checked = false;
      for (auto& box : boxes.lun[c][e]) box.checked = false;
    }
  }
  boxes.group_enabled = s.EnUnbalance != 0;
  const bool multi_lun = AP_FlashSet.ucDiePerCE >= 2;
  const int luns = LunsPerCe();
  for (int c = 0; c < kMaxChannels; ++c) {
    for (int e = 0; e < kMaxCEs; ++e) {
      auto& die = boxes.die[c][e];
      auto& lun = boxes.lun[c][e];
      if (!multi_lun) {
        // A selected die stays ticked even when the flash type names no LUN, so that reading
        // the boxes back keeps the stored selection.
        if (s.bDieStatus[c][e] == 1) die.enabled = die.checked = true;
        for (int l = 0; l < luns; ++l) {
          lun[l].enabled = true;
          lun[l].checked = s.bDieStatus[c][e] == 1;
        }
      } else {
        for (int l = 0; l < luns; ++l) {
          if (s.bDieStatusMultiLun[c][e][l] == 1) die.enabled = die.checked = true;
          lun[l].enabled = true;
          lun[l].checked = s.bDieStatusMultiLun[c][e][l] == 1;
          DebugPrint("######### - AP_INIState.bDieStatusMultiLun[%d][%d][%d] is %d\n", c, e, l,
                     s.bDieStatusMultiLun[c][e][l]);
        }
        // The LUN boxes were enabled in the loop above, before it was known whether the die has
        // any stored LUN; without one they are locked again.
        if (!die.checked)
          for (int l = 0; l < luns; ++l) lun[l].enabled = false;
      }
      for (int l = luns; l < kMaxLuns; ++l) lun[l].enabled = false;
    }
  }
}

}  // namespace station

// Rebuilds both single-LUN maps from bDieStatus on each call, so the status table must be up to
// date first. The dies are then counted from the compacted map.
void fn_ProcessDieRemap() {
  DebugPrint("######### - fn_ProcessDieRemap\n");
  INIStateRecord& s = AP_INIState;
  std::memset(s.bOriDieMap, kNone, sizeof s.bOriDieMap);
  std::memset(s.bRemapDieMap, kNone, sizeof s.bRemapDieMap);
  // High nibble channel, low nibble CE: channel 2 with CE 1 becomes 0x21.
  for (int c = 0; c < kMaxChannels; ++c)
    for (int e = 0; e < kMaxCEs; ++e)
      if (s.bDieStatus[c][e] != 0) s.bOriDieMap[c][e] = static_cast<BYTE>(c * 16 + e);
  TraceTable("######### - Original Die Status\n", s.bDieStatus);
  TraceTable("######### - Original Die Map\n", s.bOriDieMap);
  std::memcpy(s.bRemapDieMap, s.bOriDieMap, sizeof s.bRemapDieMap);
  Compact(s.bRemapDieMap);
  TraceTable("######### - Remap Die Map\n", s.bRemapDieMap);

  // The firmware's die order (LUN x 64 + CE x 8 + channel), traced for the first 64 dies.
  BYTE order[kMaxLogicalDies] = {};
  int count = 0;
  // Channel varies fastest, then CE, LUN and virtual pass, so neighbouring entries fall on
  // different channels. Each virtual pass repeats the same codes and only raises the count.
  for (int v = 0; v < VirtualPerDie(); ++v) {
    for (int l = 0; l < LunsPerCe(); ++l) {
      for (int e = 0; e < kMaxCEs; ++e) {
        for (int c = 0; c < kMaxChannels; ++c) {
          const BYTE entry = s.bRemapDieMap[c][e];
          if (entry == kNone) continue;
          // Uses the die's original position, not its cell: 0x21 on LUN 1 gives 64 + 8 + 2 = 74,
          // or 0x4A.
          if (count < kMaxLogicalDies) order[count] = static_cast<BYTE>(l * 64 + (entry & 0x0F) * 8 + (entry >> 4));
          CountLogicalDie(count);
        }
      }
    }
  }
  TraceOrder("######### - FW Map\n", order, std::min(count, kMaxLogicalDies));
  StoreDieCount(count);
}

// Treats each LUN as a further group of banks, so one row per channel holds all its dies.
// MaxPhyBank must belong to the same selection as bDieStatusMultiLun, since it sets the distance
// between the groups.
void fn_ProcessMultiLunDieRemap() {
  DebugPrint("######### - fn_ProcessMultiLunDieRemap\n");
  INIStateRecord& s = AP_INIState;
  std::memset(s.bOriDieMapMultiLun, kNone, sizeof s.bOriDieMapMultiLun);
  std::memset(s.bRemapDieMapMultiLun, kNone, sizeof s.bRemapDieMapMultiLun);
  const int luns = LunsPerCe();
  DebugPrint("######### - AP_FlashSet.ucDiePerCE is %d\n", AP_FlashSet.ucDiePerCE);
  DebugPrint("######### - AP_INIState.MaxPhyBank is %d\n", s.MaxPhyBank);
  // The virtual banks (CE + MaxPhyBank x LUN) must fit the eight columns of the tables.
  if (s.MaxPhyBank * AP_FlashSet.ucDiePerCE > 8) {
    qx::ShowMessage("Too many CEs and LUNs for the die map (MaxPhyBank " + std::to_string(s.MaxPhyBank) +
                        " x " + std::to_string(AP_FlashSet.ucDiePerCE) + " dies per CE is over 8)!",
                    "");
    // The maps were already filled with 0xFF, so a refused geometry leaves empty maps and a die
    // count of 0 rather than the previous result.
    StoreDieCount(0);
    return;
  }
  for (int c = 0; c < kMaxChannels; ++c) {
    for (int e = 0; e < kMaxCEs; ++e) {
      for (int l = 0; l < luns; ++l) {
        if (s.bDieStatusMultiLun[c][e][l] == 0) continue;
        // With MaxPhyBank 2, CE 1 on LUN 1 lands in column 1 + 2 * 1 = 3, and on channel 2 its
        // code is 0x23.
        const int k = e + s.MaxPhyBank * l;
        if (k < 8) s.bOriDieMapMultiLun[c][k] = static_cast<BYTE>(k + c * 16);
      }
    }
  }
  TraceTable("######### - Original Die Map - MultiLun\n", s.bOriDieMapMultiLun);
  std::memcpy(s.bRemapDieMapMultiLun, s.bOriDieMapMultiLun, sizeof s.bRemapDieMapMultiLun);
  Compact(s.bRemapDieMapMultiLun);
  TraceTable("######### - Remap Die Map - MultiLun\n", s.bRemapDieMapMultiLun);

  int count = 0;
  // Avoids a division by zero when the trace splits a column back into CE and LUN: 3 % 2 = 1 and 3
  // / 2 = 1 for the code 0x23.
  const int banks = s.MaxPhyBank == 0 ? 1 : s.MaxPhyBank;
  for (int v = 0; v < VirtualPerDie(); ++v) {
    for (int k = 0; k < 8; ++k) {
      for (int c = 0; c < kMaxChannels; ++c) {
        const BYTE entry = s.bRemapDieMapMultiLun[c][k];
        if (entry == kNone) continue;
        // Later virtual passes would print the same lines, so only the first is traced, while
        // every pass is counted.
        if (v == 0)
          DebugPrint("######### - FW Map - MultiLun %02X(%d,%d,%d)\n", entry, entry >> 4, (entry & 0x0F) % banks,
                     (entry & 0x0F) / banks);
        CountLogicalDie(count);
      }
    }
  }
  StoreDieCount(count);
}
