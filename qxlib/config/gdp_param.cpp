/*
 * Fills the init block of the diagnostic firmware and patches its code part at fixed offsets,
 * taking the values from the global settings records, which must be derived beforehand. The init
 * block and the description patch both go through WriteFlashDescription, so they share one layout.
 * Each patch compares the part's size with the end of its areas before it writes. The Pindle steps
 * only trace.
 */
#include "qxlib/config/gdp_param.h"

#include <cstring>

#include "qxlib/config/flash_description.h"
#include "qxlib/config/ldpc_tables.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/trace.h"

using qx::FieldWriter;

bool Write_GDP_Init_Param(std::uint8_t port, std::uint8_t* init_data) {
  DebugPrint("######### - Write_GDP_Init_Param\n");
  // The writer touches only the bytes it is told to, so the clearing defines all the others.
  std::memset(init_data, 0, kGdpInitBlockBytes);
  FieldWriter out(init_data, kGdpInitBlockBytes);
  return qx::WriteFlashDescription(port, out);
}

bool Write_Tamrik_GDP_FW_DPD_Param(std::uint8_t port, std::uint8_t* part, std::size_t size) {
  DebugPrint("######### - Write_Tamrik_GDP_FW_DPD_Param\n");
  if (size < kGdpDescriptionPatchAt + qx::kFlashDescriptionBytes) {
    DebugPrint("######### - GDP part of %zu bytes is too small for its description\n", size);
    return false;
  }
  // Built aside first, so a die list that cannot be built leaves the part untouched.
  std::uint8_t staged[qx::kFlashDescriptionBytes];
  // Starting from the part's own bytes lets those that the description does not write survive the
  // copy back.
  std::memcpy(staged, part + kGdpDescriptionPatchAt, sizeof staged);
  FieldWriter out(staged, sizeof staged);
  const bool built = qx::WriteFlashDescription(port, out);
  qx::TraceLdpcSizes();
  if (!built) return false;
  std::memcpy(part + kGdpDescriptionPatchAt, staged, sizeof staged);
  return true;
}

bool Write_Tamrik_GDP_FW_TMC_Param(int /*port*/, std::uint8_t* part, std::size_t size) {
  DebugPrint("######### - Write_Tamrik_GDP_FW_TMC_Param\n");
  // The matrix ODT area ends at 1024, behind the timing part at 512 to 767, so this one test
  // covers both.
  if (size < kGdpMatrixOdtPatchAt + qx::kMatrixOdtAreaBytes) {
    DebugPrint("######### - GDP part of %zu bytes is too small for its timing\n", size);
    return false;
  }
  FieldWriter out(part, size);
  qx::WriteTimingPart(AP_FwSet.timing_setting_after_setfeature, out, kGdpTimingPatchAt, AP_INIState.EnMatrixOdt != 0);
  // Byte 13 is read back after the write, which has put 0 there when EnMatrixOdt is off; the ODT
  // area then keeps its old content.
  if (part[kGdpTimingPatchAt + 13] != 0) qx::WriteMatrixOdtArea(out, kGdpMatrixOdtPatchAt);
  return true;
}

bool Write_Tamrik_GDP_FW_LDPC_Table(int /*port*/, std::uint8_t* part, std::size_t size) {
  DebugPrint("######### - Write_Tamrik_GDP_FW_LDPC_Table\n");
  const BYTE mode = AP_FlashSet.ucLdpcMode;
  const auto decoder = qx::PlaceholderLdpcDecoderTable(mode);
  const auto encoder = qx::PlaceholderLdpcEncoderTable(mode);
  // Both ends are tested before either copy, so a part is never left with just one new table.
  if (size < kGdpEncoderTableAt + encoder.size() || size < kGdpDecoderTableAt + decoder.size()) {
    DebugPrint("######### - GDP part of %zu bytes is too small for the LDPC tables\n", size);
    return false;
  }
  // The decoder table has 10536 bytes up to the start of the encoder table; a longer one would be
  // partly overwritten by the second copy.
  std::memcpy(part + kGdpDecoderTableAt, decoder.data(), decoder.size());
  std::memcpy(part + kGdpEncoderTableAt, encoder.data(), encoder.size());
  return true;
}

void Write_Pindle_GDP_FW_DPD_Param() { DebugPrint("######### - Write_Pindle_GDP_FW_DPD_Param\n"); }
void Write_Pindle_GDP_FW_TMC_Param() { DebugPrint("######### - Write_Pindle_GDP_FW_TMC_Param\n"); }
void Write_Pindle_GDP_FW_CMD_BIN() { DebugPrint("######### - Write_Pindle_GDP_FW_CMD_BIN\n"); }
void Write_Pindle_GDP_FW_LDPC_Table() { DebugPrint("######### - Write_Pindle_GDP_FW_LDPC_Table\n"); }
void Write_Pindle_GDP_FW_OP_BIN() { DebugPrint("######### - Write_Pindle_GDP_FW_OP_BIN\n"); }
