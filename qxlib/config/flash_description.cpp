/*
 * Serialises the flash geometry, timing, die map and LDPC settings of the global records into a
 * block of bytes at fixed offsets, low byte first. WriteFlashDescription drives this: it writes
 * the plain fields, calls WriteTimingPart for two timing sets and takes both die maps from
 * BuildDieList. Stores into the block go through FieldWriter, which drops a field that doesn't fit
 * and sets its overflow flag. The returned bool covers the die list alone, so an overflow shows
 * just in that flag. Offsets that are skipped keep whatever the block held before.
 */
#include "qxlib/config/flash_description.h"

#include <cstring>

#include "qxlib/config/image_files.h"
#include "qxlib/config/ldpc_tables.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"

// Set by the main window while its auto detection runs.
int IsAutoDetectRunning() { return AP_OtSet.bAutoDetecting != 0 ? 1 : 0; }

namespace qx {

bool FieldWriter::Fits(std::size_t at, std::size_t count) {
  // Comparing count with the space left avoids at + count, which could wrap. With size 16, a
  // 4-byte field at 14 is refused because 4 > 2.
  if (at > size_ || count > size_ - at) {
    overflowed_ = true;
    return false;
  }
  return true;
}
void FieldWriter::U8(std::size_t at, std::uint32_t value) {
  if (Fits(at, 1)) base_[at] = static_cast<std::uint8_t>(value);
}
void FieldWriter::U16(std::size_t at, std::uint32_t value) {
  if (!Fits(at, 2)) return;
  base_[at] = static_cast<std::uint8_t>(value);
  base_[at + 1] = static_cast<std::uint8_t>(value >> 8);
}
void FieldWriter::U32(std::size_t at, std::uint32_t value) {
  if (!Fits(at, 4)) return;
  // Shifting byte by byte fixes the order whatever the host's: 0x11223344 is stored as 44 33 22
  // 11.
  for (int i = 0; i < 4; ++i) base_[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void FieldWriter::Bytes(std::size_t at, const void* bytes, std::size_t count) {
  // A zero count is dropped before the range check, so an empty write neither sets the overflow
  // flag nor touches the pointer.
  if (count != 0 && Fits(at, count)) std::memcpy(base_ + at, bytes, count);
}
void FieldWriter::Fill(std::size_t at, std::uint8_t value, std::size_t count) {
  if (count != 0 && Fits(at, count)) std::memset(base_ + at, value, count);
}

// A name shorter than four characters comes back whole, and BinTypeCode then finds no match for
// it.
std::string FlashBinType() { return AP_INIState.FlashUniName.str().substr(0, 4); }

int BinTypeCode(const std::string& bin_type) {
  // Codes are stored explicitly because they are not row numbers: 13 is absent, so B27B in the row
  // after SSV4 has code 14. Matching is exact, including case.
  static const struct {
    const char* type;
    int code;
  } kCodes[] = {{"BIC2", 0},  {"BIC3", 1},  {"B16A", 2},  {"B17A", 3},  {"SKV4", 4},  {"B0KB", 5},  {"B27A", 6},
                {"N18A", 7},  {"A19N", 8},  {"15NM", 9},  {"19NM", 10}, {"L06B", 11}, {"SSV4", 12}, {"B27B", 14},
                {"BIC4", 15}, {"N28A", 16}, {"JGS2", 17}, {"B37R", 18}, {"N38A", 19}, {"SKV6", 20}, {"SKV5", 21},
                {"B47R", 22}, {"SSV5", 23}, {"SSV6", 24}, {"BIC5", 25}};
  for (const auto& entry : kCodes)
    if (bin_type == entry.type) return entry.code;
  return -1;
}

// Lays out one timing set in 212 bytes counted from at. Bytes 14 and 15 are not written, so the
// caller's buffer decides their content.
void WriteTimingPart(const TimingSetting& t, FieldWriter& out, std::size_t at, bool keep_matrix_odt) {
  out.U8(at + 0, t.TimingClass);
  out.U8(at + 1, t.BestTimingFlag);
  out.U16(at + 2, DataRateOfClock(t.wFreqVal));
  out.U8(at + 4, t.Timing_Mode);
  out.U8(at + 5, t.High_Speed_Setting);
  out.U8(at + 6, t.Output_Drive_Strength);
  out.U8(at + 7, t.Nifc_Wpn_Odt);
  out.U8(at + 8, t.Nifc_Nand_Odt_Pol);
  out.U8(at + 9, t.ZqCalibration);
  out.U8(at + 10, t.Nand_Dcc);
  out.U8(at + 11, t.Nphy_Bdl_En);
  out.U8(at + 12, t.Nphy_Io_Odt_En);
  // Without keep_matrix_odt the byte is written as 0, not skipped, so no older value survives.
  out.U8(at + 13, keep_matrix_odt ? t.Matrix_Odt_En : 0);
  out.U32(at + 16, t.TimingType);
  const DWORD* groups[5] = {t.Lcdl_Auto_Update, t.Io_Slew_Rate_Control0, t.Io_Slew_Rate_control1,
                            t.Dq_Electronic_Mirroring, t.ClockWord};
  // Five groups of eight 32-bit words fill offsets 20 to 179; group 2, channel 3 lands at 20 + 64
  // + 12 = 96.
  for (int g = 0; g < 5; ++g)
    for (int ch = 0; ch < 8; ++ch) out.U32(at + 20 + 32 * g + 4 * ch, groups[g][ch]);
  out.U16(at + 180, t.ClockTimes50);
  out.U16(at + 182, t.ClockTimes5);
  out.U16(at + 184, t.ClockPer100Up);
  out.U16(at + 186, t.ZeroWord);
  out.U8(at + 188, t.ClockPer80Up);
  out.U8(at + 189, t.ClockPer400Up);
  out.U8(at + 190, t.FixedOne[0]);
  out.U8(at + 191, t.FixedOne[1]);
  for (int i = 0; i < 8; ++i) out.U16(at + 192 + 2 * i, t.Mask[i]);
  out.U16(at + 208, t.Controller_Driving);
  out.U16(at + 210, t.Controller_Odt);
}

void WriteMatrixOdtArea(FieldWriter& out, std::size_t at) {
  const auto& odt = AP_FwSet.MatrixOdt;
  constexpr int kRows = sizeof odt / sizeof odt[0];
  constexpr int kColumns = sizeof odt[0] / sizeof odt[0][0];
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kColumns; ++c) out.U32(at + 4 * (r * kColumns + c), odt[r][c]);
  // The rest of the area is zeroed. Its size comes from a subtraction, so kMatrixOdtAreaBytes must
  // not be smaller than the table.
  out.Fill(at + 4 * kRows * kColumns, 0, kMatrixOdtAreaBytes - 4 * kRows * kColumns);
}

// Builds two opposite maps: list turns a die number into a packed location, reverse turns a
// location into its die number. In both, 0xFF marks an unused slot. A false return can leave them
// partly filled, so they must not be used then.
bool BuildDieList(std::uint8_t (&list)[kDieListEntries], std::uint8_t (&reverse)[kReverseDieMapBytes], int& entries) {
  std::memset(list, 0xFF, sizeof list);
  std::memset(reverse, 0xFF, sizeof reverse);
  entries = 0;
  const int passes = AP_INIState.bVirCntPerDie;
  const int luns = AP_FlashSet.ucDiePerCE;
  auto add = [&](int pass, std::uint8_t entry, unsigned reverse_index) {
    if (entries >= static_cast<int>(kDieListEntries)) {
      DebugPrint("######### - Die list is full: more than %d dies\n", static_cast<int>(kDieListEntries));
      return false;
    }
    list[entries] = entry;
    // Later passes repeat the same dies, so reverse keeps the first number: with 16 dies and two
    // passes, die 3 appears again as entry 19 but still maps to 3.
    if (pass == 0 && reverse_index < kReverseDieMapBytes) reverse[reverse_index] = static_cast<std::uint8_t>(entries);
    ++entries;
    return true;
  };
  if (luns <= 1) {
    for (int p = 0; p < passes; ++p)
      for (int l = 0; l < luns; ++l)
        for (int c = 0; c < 4; ++c)
          for (int h = 0; h < 8; ++h) {
            const unsigned e = AP_INIState.bRemapDieMap[h][c];
            if (e == 0xFF) continue;
            // The map byte's nibbles change places: 0x21 becomes (1 << 3) | 2 = 10.
            const auto entry = static_cast<std::uint8_t>((l << 6) | ((e & 0x0F) << 3) | (e >> 4));
            if (!add(p, entry, l * 32 + (e & 0x0F) * 8 + (e >> 4))) return false;
          }
    return true;
  }
  const unsigned banks = AP_INIState.MaxPhyBank;
  // The bank count is a divisor below, so zero has to be refused here.
  if (banks == 0) {
    DebugPrint("######### - MaxPhyBank is 0: no die list for %d LUNs per CE\n", luns);
    return false;
  }
  // The loop order defines the die numbers: b runs fastest, so neighbouring numbers come from
  // different first indexes of the map. Swapping the loops would renumber the dies.
  for (int p = 0; p < passes; ++p)
    for (int a = 0; a < 8; ++a)
      for (int b = 0; b < 8; ++b) {
        const unsigned e = AP_INIState.bRemapDieMapMultiLun[b][a];
        if (e == 0xFF) continue;
        // The low nibble counts CEs across LUNs. With 2 banks, 0x53 gives lun 1 and ce 1, so the
        // entry is 64 + 8 + 5 = 77.
        const unsigned lun = (e & 0x0F) / banks;
        const unsigned ce = (e & 0x0F) % banks;
        const auto entry = static_cast<std::uint8_t>((lun << 6) | (ce << 3) | (e >> 4));
        if (!add(p, entry, lun * 64 + ce * 8 + (e >> 4))) return false;
      }
  return true;
}

void TraceLdpcSizes() {
  const BYTE ldpc = AP_FlashSet.ucLdpcMode;
  DebugPrint("pInitData->ldpc_encode.par_len = %d\n", LdpcParLen(ldpc));
  DebugPrint("pInitData->ldpc_decode.dec_max = %d\n", LdpcDecMax(ldpc));
}

// The port selects just the loader blocks and must be a valid index into AP_Instance; the other
// fields come from records shared by the ports.
bool WriteFlashDescription(std::uint8_t port, FieldWriter& out) {
  const FlashSetRecord& f = AP_FlashSet;
  const INIStateRecord& s = AP_INIState;
  out.U8(0, f.ucFlashVendor);
  out.U8(1, f.ucFlashType);
  out.U16(2, f.wBlocks);
  out.U16(4, f.wPages);
  out.U16(6, f.wPageSize);
  out.U8(8, f.ucDiePerCE);
  out.U8(9, f.ucPlanes);
  out.U8(10, f.ucLdpcMode);
  out.U8(11, f.ucInterfaceType);
  out.U8(12, f.ucChannel);
  out.U8(13, f.ucBankNum);
  out.U16(14, f.wSpareByte);
  DebugPrint("######### - pInitData->bMode is %d\n", f.ucInterfaceType);
  DebugPrint("######### - pInitData->bMaxChans is %d\n", f.ucChannel);
  DebugPrint("######### - pInitData->bMaxBanks is %d\n", f.ucBankNum);
  out.U8(23, s.GDPFunBitMap);
  out.U8(24, f.bRowBlockShift);
  out.U8(25, f.bRowPageShift);
  out.U8(26, f.bRowLunShift);
  out.U8(27, f.bRowPlaneShift);
  out.U8(28, IsAutoDetectRunning());
  out.U8(29, f.bPageShift);
  out.U8(30, f.bBlockShift);
  out.U8(31, f.bStpuShift);

  // Loader blocks of every channel/CE that holds a die in the firmware die map, as a bit mask.
  const InstanceRecord& instance = AP_Instance[port];
  for (int ch = 0; ch < 8; ++ch)
    for (int ce = 0; ce < 4; ++ce) {
      unsigned mask = 0;
      if (s.bRemapDieMap[ch][ce] != 0xFF) {
        for (int copy = 0; copy < 2; ++copy) {
          const unsigned block = instance.aLoaderBlockNo[ch][ce][copy];
          // Blocks 0 to 7 have a bit in the one-byte mask, others are left out. Copies in blocks 1
          // and 4 give 0x12; a position without a die gives 0.
          if (block < 8) mask |= 1u << block;
        }
      }
      out.U8(32 + ch * 4 + ce, mask);
      DebugPrint("######### - pInitData->bLdrBlockSts[%d][%d] is %d\n", ch, ce, mask);
    }
  for (int i = 0; i < 8; ++i) {
    out.U8(64 + i, s.MPFwChannelSet[i]);
    DebugPrint("######### - pInitData->bFwCh[%d] is %d\n", i, s.MPFwChannelSet[i]);
  }
  for (int i = 0; i < 4; ++i) {
    out.U8(72 + i, s.MPFwBankSet[i]);
    DebugPrint("######### - pInitData->bFwBank[%d] is %d\n", i, s.MPFwBankSet[i]);
  }
  const std::string bin_type = FlashBinType();
  DebugPrint("FlashBINType = %s \n", bin_type.c_str());
  const int code = BinTypeCode(bin_type);
  // An unknown type leaves byte 76 as it was, since -1 would be stored as 255.
  if (code >= 0) out.U8(76, static_cast<std::uint32_t>(code));
  const BYTE sorting = AP_RDT_Param.RunSortingMode;
  out.U8(77, sorting <= 2 ? sorting : 0);

  const BYTE ldpc = f.ucLdpcMode;
  // Other modes leave offsets 80 and 112 untouched.
  if (ldpc >= 1 && ldpc <= 4) {
    out.U16(80, LdpcParLen(ldpc));
    out.U16(112, LdpcDecMax(ldpc));
  }

  WriteTimingPart(AP_FwSet.init_timing_setting, out, 176);
  WriteTimingPart(AP_FwSet.timing_setting_after_setfeature, out, 432);

  for (int ch = 0; ch < 8; ++ch)
    for (int ce = 0; ce < 4; ++ce) {
      // The byte's meaning depends on the die count: with one die per CE it is the stored status
      // itself, otherwise a mask with one bit per LUN of nonzero status. LUNs 0 and 2 nonzero give
      // 5.
      unsigned status = 0;
      if (f.ucDiePerCE <= 1) {
        status = s.bDieStatus[ch][ce];
      } else {
        for (int n = 0; n < f.ucDiePerCE && n < kMaxLuns; ++n)
          if (s.bDieStatusMultiLun[ch][ce][n] != 0) status |= 1u << n;
      }
      out.U8(688 + ch * 4 + ce, status);
    }

  std::uint8_t list[kDieListEntries];
  std::uint8_t reverse[kReverseDieMapBytes];
  int entries = 0;
  const bool die_list_ok = BuildDieList(list, reverse, entries);
  // Both maps are written or neither, so a partial list never reaches the block; the fields after
  // them are written in either case.
  if (die_list_ok) {
    out.Bytes(720, list, sizeof list);
    out.Bytes(784, reverse, sizeof reverse);
  }
  out.U16(912, s.DramProfile);
  out.U16(914, s.DramSize);
  out.U8(916, s.SandiskBic4ChangeID);
  return die_list_ok;
}

}  // namespace qx
