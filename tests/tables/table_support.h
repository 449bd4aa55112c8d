// Shared set-up of the table tests: a geometry in the global records, scan records, a build
// with its own buffers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/tables/scan_records.h"
#include "qxlib/tables/table_build.h"
#include "qxlib/tables/table_pages.h"
#include "qxlib/base/instance.h"
#include "tests/support/fast_clock.h"

namespace tabletest {

// Default-built it describes one channel, one bank and one die with two planes, so a test names
// just the fields it changes. die_units counts block units of one die; a unit holds one block on
// each plane.
struct Geometry {
  unsigned channels = 1;
  unsigned banks = 1;
  unsigned dies = 1;
  unsigned planes = 2;
  unsigned die_units = 64;
  unsigned page_sectors = 32;
};

// Identity channel and CE orders, every die present.
inline void SetGeometry(const Geometry& g) {
  // The casts keep the low byte or word, so a count above 255 (65535 for wDieUnit and wBlocks)
  // would wrap without notice.
  AP_FlashSet.ucPlanes = static_cast<BYTE>(g.planes);
  AP_FlashSet.ucDiePerCE = static_cast<BYTE>(g.dies);
  AP_FlashSet.wDieUnit = static_cast<WORD>(g.die_units);
  // Blocks are counted over the planes and dies together: the defaults give 64 * 2 * 1 = 128.
  AP_FlashSet.wBlocks = static_cast<WORD>(g.die_units * g.planes * g.dies);
  AP_FlashSet.bPageSector = static_cast<BYTE>(g.page_sectors);
  AP_FlashSet.ucBankNum = static_cast<BYTE>(g.banks);
  AP_INIState.MaxPhyChannel = static_cast<BYTE>(g.channels);
  AP_INIState.MaxPhyBank = static_cast<BYTE>(g.banks);
  for (int i = 0; i < 8; ++i) AP_INIState.MPFwChannelSet[i] = static_cast<BYTE>(i);
  for (int i = 0; i < 4; ++i) {
    AP_INIState.MPFwBankSet[i] = static_cast<BYTE>(i);
    AP_INIState.FwBankSet[i] = static_cast<BYTE>(i);
  }
  // A present position holds the channel in the high four bits and the position in the low four,
  // so channel 1, CE 0 is 0x10. Positions outside the geometry get 0xFF, which marks them absent.
  for (unsigned c = 0; c < 8; ++c) {
    for (unsigned e = 0; e < 4; ++e)
      AP_INIState.bOriDieMap[c][e] = (c < g.channels && e < g.banks) ? static_cast<BYTE>(c << 4 | e) : 0xFF;
    // This map counts dies across the banks: 2 banks of 2 dies fill k = 0 to 3.
    for (unsigned k = 0; k < 8; ++k)
      AP_INIState.bOriDieMapMultiLun[c][k] =
          (c < g.channels && k < g.banks * g.dies) ? static_cast<BYTE>(c << 4 | k) : 0xFF;
  }
  AP_INIState.DefPercentage = 1000;
  AP_INIState.bDieNumCount = static_cast<BYTE>(g.channels * g.banks * g.dies);
}

// A scan record: plane mask bit set = plane good.
inline DWORD Rec(unsigned channel, unsigned bank, unsigned die, unsigned block_unit, unsigned good_mask) {
  // Rec(1, 0, 0, 10, 0b01) gives 0x2001000A: channel 1, plane 0 good, plane 1 bad, unit 10.
  // Nothing is masked, so a block unit of 0x10000 or more would spill into the plane mask.
  return DWORD(channel) << 29 | DWORD(die) << 27 | DWORD(bank) << 24 | DWORD(good_mask) << 16 | block_unit;
}

inline void SetRemap(bool on) { AP_FeatureSet.Switches[kFeatureRemapEnable] = on ? 1 : 0; }

class TablesTest : public ::testing::Test {
 protected:
  // The records are globals that outlive a test, so a fixture with its own SetUp calls this one
  // first and sets its geometry afterwards.
  void SetUp() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetInstanceTables();
    qx::SetStraightforwardTables(false);
    scan.assign(kScanListWords, 0);
    image.assign(kTableImageBytes, 0);
    ratio.assign(512, 0);
    summary.assign(2048, 0);
  }
  // The switch belongs to the whole process; turning it off here keeps a test's choice from
  // reaching the next one.
  void TearDown() override { qx::SetStraightforwardTables(false); }

  bool Build(BYTE port = 0) {
    return bRM_NewRemap(port, scan.data(), TableBuildOutput{image.data(), ratio.data(), summary.data()});
  }
  // Zeroing the whole list first keeps records of an earlier, longer list from staying behind the
  // new ones. The copy has no bound, so records must hold at most kScanListWords entries.
  void SetList(const std::vector<DWORD>& records) {
    std::fill(scan.begin(), scan.end(), 0u);
    std::copy(records.begin(), records.end(), scan.begin());
  }
  // Kind and logical number are added to form the slot index: kind 4 with logical 2 is slot 6. The
  // index is not checked against the image size.
  const BYTE* Slot(unsigned kind, unsigned logical) const { return image.data() + (kind + logical) * kTableSlotBytes; }
  // Reads a low-byte-first word: the bytes FB A0 give 0xA0FB.
  static WORD W(const BYTE* p, std::size_t offset) { return static_cast<WORD>(p[offset] | p[offset + 1] << 8); }

  FastClock clock{100000.0};
  std::vector<DWORD> scan;
  std::vector<BYTE> image, ratio, summary;
};

}  // namespace tabletest
