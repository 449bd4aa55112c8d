/*
 * Turns command parameters into VendorRequest values; nothing is sent and no state is kept. Each
 * builder writes its parameters at fixed offsets of a VendorCmdBlock, from byte 3 on because the
 * exchange reads the opcode from byte 2, then hands the block to Make, directly or through In and
 * Out, which set the direction of the data phase. Parameters are not range-checked here. An opcode
 * alone does not identify a command: some values are shared between builders and differ in block
 * length or in the program that answers.
 */
#include "qxlib/transport/vendor_requests.h"

namespace qx::vc {
namespace {

VendorRequest Make(const char* name, const VendorCmdBlock& block, VendorData data = VendorData::None, int sectors = 0,
                   VendorTrace trace = VendorTrace::FailLine) {
  VendorRequest request;
  request.name = name;
  request.block = block;
  request.data = data;
  // A request without data has 0 sectors whatever the caller passed, so its count cannot start a
  // data phase.
  request.sectors = data == VendorData::None ? 0 : sectors;
  request.trace = trace;
  return request;
}

VendorRequest In(const char* name, const VendorCmdBlock& block, int sectors) {
  return Make(name, block, VendorData::In, sectors);
}
VendorRequest Out(const char* name, const VendorCmdBlock& block, int sectors) {
  return Make(name, block, VendorData::Out, sectors);
}

// Channel, bank, block, page and the three mode bytes shared by the page commands (bytes 3-11).
VendorCmdBlock PageBlock(BYTE opcode, BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode, BYTE byte10,
                         BYTE byte11) {
  // The 16-bit fields take two bytes each: block fills 5-6 and page 7-8, which puts mode at 9.
  VendorCmdBlock b(opcode);
  b.U8(3, channel).U8(4, bank).Be16(5, block).Be16(7, page).U8(9, mode).U8(10, byte10).U8(11, byte11);
  return b;
}

}  // namespace

// Has no data phase, which fits qx::SendJumpCommand: it sends the command phase only.
VendorRequest LDR_CmdJumpToPRAM(BYTE image_count) {
  return Make("VC_LDR_CmdJumpToPRAM", VendorCmdBlock(0x82).U8(3, image_count));
}
VendorRequest LDR_CmdJumpToROM(BYTE event) { return Make("VC_LDR_CmdJumpToROM", VendorCmdBlock(0x83).U8(3, event)); }
// The address starts at byte 3 here, but at byte 4 in the RAM commands, where byte 3 is a field of
// its own.
VendorRequest LDR_CmdGetReg(DWORD address) {
  return In("VC_LDR_CmdGetReg", VendorCmdBlock(0x84).Be32(3, address), 1);
}
VendorRequest LDR_CmdWriteRam(DWORD address, int sectors) {
  return Out("VC_LDR_CmdWriteRam", VendorCmdBlock(0x87).U8(3, 0).Be32(4, address), sectors);
}
// Shares opcode 0x87 with LDR_CmdWriteRam. The 16-byte block and the kind in byte 3, which the
// plain write sets to 0, set the two apart.
VendorRequest LDR_CmdWriteRamRsa(BYTE kind, DWORD value, int sectors) {
  return Out("VC_LDR_CmdWriteRamRsa", VendorCmdBlock(0x87, 16).U8(3, kind).Be32(4, value), sectors);
}
// Same layout as LDR_CmdWriteRam; only the opcode and the data direction differ.
VendorRequest LDR_CmdReadRam(DWORD address, int sectors) {
  return In("VC_LDR_CmdReadRam", VendorCmdBlock(0x86).U8(3, 0).Be32(4, address), sectors);
}

VendorRequest GDP_CmdInitGDP(int sectors) { return Out("VC_GDP_CmdInitGDP", VendorCmdBlock(0x11), sectors); }
VendorRequest GDP_CmdGetReturn() { return In("VC_GDP_CmdGetReturn", VendorCmdBlock(0x00), 1); }
VendorRequest GDP_CmdReadFlashID(BYTE channel, BYTE bank, int sectors) {
  return In("VC_GDP_CmdReadFlashID", VendorCmdBlock(0x88).U8(3, channel).U8(4, bank), sectors);
}
// The second value fills bytes 9-12. Byte 12 lies past the end of a 12-byte block, so this command
// needs the 16-byte one.
VendorRequest GDP_LCDL_Test(BYTE first, BYTE second, DWORD value1, DWORD value2) {
  VendorRequest r = Out("VC_GDP_LCDL_Test",
                        VendorCmdBlock(0x54, 16).U8(3, first).U8(4, second).Be32(5, value1).Be32(9, value2), 1);
  r.trace = VendorTrace::SuccessAndFailLine;
  return r;
}
VendorRequest GDP_CmdGetLcdl(BYTE which) {
  // Reports under the name of the scan it belongs to.
  VendorRequest r = In("VC_GDP_LCDL_Test", VendorCmdBlock(0x56).U8(3, which), 1);
  r.trace = VendorTrace::SuccessAndFailLine;
  return r;
}
VendorRequest GDP_ZQ_Calibration(BYTE value) {
  VendorRequest r = In("VC_GDP_ZQ_Calibration", VendorCmdBlock(0x55).U8(3, value), 1);
  r.trace = VendorTrace::SuccessAndFailLine;
  return r;
}
VendorRequest GDP_CmdPageRead(BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode, BYTE byte10, BYTE byte11,
                              int sectors, bool inherit) {
  // Bit 7 is only ever added: mode 0x03 goes out as 0x83, and a mode that already has the bit
  // keeps it even when inherit is false.
  if (inherit) mode |= 0x80;
  return In("VC_GDP_CmdPageRead", PageBlock(0x89, channel, bank, block, page, mode, byte10, byte11), sectors);
}
VendorRequest GDP_CmdPageWrite(BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode, BYTE byte10, BYTE byte11,
                               BYTE extra, int sectors) {
  // The two low bits of extra move to bits 2-3 of byte10, and the mask drops the rest. With byte10
  // 0x01, an extra of 2 gives 0x08 and the byte goes out as 0x09. Bits already set in byte10 stay
  // set.
  byte10 = static_cast<BYTE>(byte10 | ((extra * 4) & 0x0C));
  return Out("VC_GDP_CmdPageWrite", PageBlock(0x8A, channel, bank, block, page, mode, byte10, byte11), sectors);
}
// Lays the block out like GDP_CmdPageWrite but has no extra parameter, so byte10 goes out exactly
// as given.
VendorRequest GDP_CmdPageWriteInterleave(BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode, BYTE byte10,
                                         BYTE byte11, int sectors) {
  return Out("VC_GDP_CmdPageWriteInterleave", PageBlock(0x4C, channel, bank, block, page, mode, byte10, byte11),
             sectors);
}
VendorRequest GDP_CmdEraseSPI() { return Make("VC_GDP_CmdEraseSPI", VendorCmdBlock(0x0A)); }
VendorRequest GDP_CmdWriteSPI(DWORD offset, DWORD length) {
  // Counts whole sectors: a length of 4096 gives 8. The division rounds down, so a length that is
  // not a multiple of 512 needs the overload that takes the count.
  return GDP_CmdWriteSPI(offset, length, static_cast<int>(length / 512));
}
VendorRequest GDP_CmdWriteSPI(DWORD offset, DWORD length, int sectors) {
  // The offset takes bytes 4-7 and the length bytes 8-11, so a 12-byte block is used to its last
  // byte.
  VendorRequest r = Out("VC_GDP_CmdWriteSPI", VendorCmdBlock(0x0C).U8(3, 0).Be32(4, offset).Be32(8, length), sectors);
  r.trace = VendorTrace::Silent;
  return r;
}
// Does not use PageBlock: bytes 7 and 8 are separate parameters here, where the page commands hold
// the page number.
VendorRequest GDP_CmdBlockErase(BYTE channel, BYTE bank, WORD block, BYTE byte7, BYTE byte8) {
  return Make("VC_GDP_CmdBlockErase",
              VendorCmdBlock(0x8B).U8(3, channel).U8(4, bank).Be16(5, block).U8(7, byte7).U8(8, byte8));
}
VendorRequest GDP_CmdScanDefectBad(BYTE scan_mode) {
  return Make("VC_GDP_CmdScanDefectBad", VendorCmdBlock(0x02).U8(3, scan_mode));
}
VendorRequest GDP_CmdGetDefectBadTab(int sectors) {
  return In("VC_GDP_CmdGetDefectBadTab", VendorCmdBlock(0x31), sectors);
}
VendorRequest GDP_CmdGetFlashModule(int sectors) {
  return In("VC_GDP_CmdGetFlashModule", VendorCmdBlock(0x05), sectors);
}
VendorRequest GDP_CmdGetCodeBlock(int sectors) { return In("VC_GDP_CmdGetCodeBlock", VendorCmdBlock(0x07), sectors); }
VendorRequest GDP_CmdPreCheckCodeBlock(BYTE mode, BYTE value) {
  // Every non-zero mode is sent as 7, so modes 1 and 2 build the same block.
  return Make("VC_GDP_CmdPreCheckCodeBlock", VendorCmdBlock(0x3A).U8(3, mode != 0 ? 7 : 0).U8(4, value));
}
VendorRequest GDP_CmdAutoDetect(int sectors) { return In("VC_GDP_CmdAutoDetect", VendorCmdBlock(0x3B), sectors); }
VendorRequest GDP_CmdFlashDiagnostic(BYTE item, BYTE value) {
  // The value goes to byte 6, not next to the item; bytes 4 and 5 are not set here.
  return In("VC_GDP_CmdFlashDiagnostic", VendorCmdBlock(0x21).U8(3, item).U8(6, value), 1);
}
VendorRequest GDP_CmdScanResultBlk(BYTE search_range, BYTE inherit_ant) {
  return Make("VC_GDP_CmdScanResultBlk", VendorCmdBlock(0x47).U8(3, search_range).U8(4, inherit_ant));
}
VendorRequest GDP_CmdGetResultBlk(int sectors) {
  return In("VC_GDP_CmdGetResultBlk", VendorCmdBlock(0x48), sectors);
}
VendorRequest GDP_CmdSwitchToLegacy() { return Make("VC_GDP_CmdSwitchToLegacy", VendorCmdBlock(0x49)); }
VendorRequest GDP_CmdDramTest(WORD test_type, WORD dram_size) {
  return Make("VC_GDP_CmdDramTest", VendorCmdBlock(0x4A).Be16(3, test_type).Be16(5, dram_size));
}
VendorRequest GDP_CmdCheckNandTime(BYTE channel, BYTE ce, BYTE lun, WORD block) {
  // The lun in byte 5 pushes the block number to bytes 6-7, one further than in the page and erase
  // commands.
  return In("VC_GDP_CmdCheckNandTime", VendorCmdBlock(0x4B).U8(3, channel).U8(4, ce).U8(5, lun).Be16(6, block), 1);
}
VendorRequest GDP_CmdPcie_LoopBack() { return Make("VC_GDP_CmdPcie_LoopBack", VendorCmdBlock(0x4E)); }
VendorRequest GDP_CmdSetLoaderBlockMap(int sectors) {
  VendorRequest r = Out("VC_GDP_CmdSetLoaderBlockMap", VendorCmdBlock(0x4D), sectors);
  r.trace = VendorTrace::Silent;
  return r;
}
VendorRequest GDP_CmdReadEfuse(BYTE index, int sectors) {
  return In("VC_GDP_CmdReadEfuse", VendorCmdBlock(0x4F).U8(3, index), sectors);
}

VendorRequest RDT_CmdGetSORTStatus(bool check_rdt_fw, int sectors) {
  // The flag travels in byte 4; byte 3 is not set here.
  return In("VC RDT_CmdGetSORTStatus", VendorCmdBlock(0x3C).U8(4, check_rdt_fw ? 1 : 0), sectors);
}

VendorRequest SYS_ReadPage(BYTE channel, BYTE bank, WORD block_unit, WORD page, BYTE ldpc_mode, BYTE scramble,
                           DWORD value, int sectors) {
  // Follows the page command layout up to byte 10, leaves byte 11 unset and puts the value in
  // bytes 12-15, which only a 16-byte block has.
  VendorCmdBlock b(0x04, 16);
  b.U8(3, channel).U8(4, bank).Be16(5, block_unit).Be16(7, page).U8(9, ldpc_mode).U8(10, scramble).Be32(12, value);
  return In("VC_SYS_ReadPage", b, sectors);
}
// Opcode 0x00 is also GDP_CmdGetReturn's, so the answer depends on which program the drive is
// running.
VendorRequest SYS_GetBadUnit(BYTE byte3, BYTE bank, int sectors) {
  return In("VC_SYS_GetBadUnit", VendorCmdBlock(0x00, 16).U8(3, byte3).U8(4, bank), sectors);
}
VendorRequest SYS_GetFlashID(BYTE byte3, BYTE byte4, int sectors) {
  return In("VC_SYS_GetFlashID", VendorCmdBlock(0x36, 16).U8(3, byte3).U8(4, byte4), sectors);
}
VendorRequest SYS_GetEraseCount(BYTE byte3, BYTE byte4, int sectors) {
  return In("VC_SYS_GetEraseCount", VendorCmdBlock(0x01, 16).U8(3, byte3).U8(4, byte4), sectors);
}
VendorRequest SYS_GetUartLog(WORD index, int sectors) {
  // Written as two single bytes to get the low byte first: index 0x0123 puts 0x23 in byte 3 and
  // 0x01 in byte 4. The opcode is shared with GDP_CmdFlashDiagnostic.
  return In("VC_SYS_GetUartLog",
            VendorCmdBlock(0x21, 16).U8(3, static_cast<BYTE>(index & 0xFF)).U8(4, static_cast<BYTE>(index >> 8)),
            sectors);
}
VendorRequest SYS_GetPSID() {
  // Calls Make directly because In has no parameter for the trace style.
  return Make("VC_SYS_GetPSID", VendorCmdBlock(0x41, 16), VendorData::In, 1, VendorTrace::Silent);
}

}  // namespace qx::vc
