// The vendor command set as data: one small builder per command gives the exact block (opcode,
// length, parameter bytes), the data phase (direction and sectors) and its trace style. The
// VC_ functions send what these return; nothing else knows a command's bytes.
#pragma once

#include "qxlib/transport/vendor_block.h"

namespace qx::vc {

// ROM loader (also answered by the other programs).
VendorRequest LDR_CmdJumpToPRAM(BYTE image_count);
VendorRequest LDR_CmdJumpToROM(BYTE event);
VendorRequest LDR_CmdGetReg(DWORD address);
VendorRequest LDR_CmdWriteRam(DWORD address, int sectors);
VendorRequest LDR_CmdWriteRamRsa(BYTE kind, DWORD value, int sectors);
VendorRequest LDR_CmdReadRam(DWORD address, int sectors);

// Diagnostic firmware.
VendorRequest GDP_CmdInitGDP(int sectors);
VendorRequest GDP_CmdGetReturn();
VendorRequest GDP_CmdReadFlashID(BYTE channel, BYTE bank, int sectors);
VendorRequest GDP_LCDL_Test(BYTE first, BYTE second, DWORD value1, DWORD value2);
VendorRequest GDP_CmdGetLcdl(BYTE which);
VendorRequest GDP_ZQ_Calibration(BYTE value);
// inherit sets bit 7 of the mode byte (the drive's results were inherited and the inherit
// switch is on); otherwise the mode byte goes out as given.
VendorRequest GDP_CmdPageRead(BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode, BYTE byte10, BYTE byte11,
                              int sectors, bool inherit);
VendorRequest GDP_CmdPageWrite(BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode, BYTE byte10, BYTE byte11,
                               BYTE extra, int sectors);
VendorRequest GDP_CmdPageWriteInterleave(BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode, BYTE byte10,
                                         BYTE byte11, int sectors);
VendorRequest GDP_CmdEraseSPI();
VendorRequest GDP_CmdWriteSPI(DWORD offset, DWORD length);
// The same command with its data phase of `sectors` sectors, whatever the length says.
VendorRequest GDP_CmdWriteSPI(DWORD offset, DWORD length, int sectors);
VendorRequest GDP_CmdBlockErase(BYTE channel, BYTE bank, WORD block, BYTE byte7, BYTE byte8);
VendorRequest GDP_CmdScanDefectBad(BYTE scan_mode);
VendorRequest GDP_CmdGetDefectBadTab(int sectors);
VendorRequest GDP_CmdGetFlashModule(int sectors);
VendorRequest GDP_CmdGetCodeBlock(int sectors);
VendorRequest GDP_CmdPreCheckCodeBlock(BYTE mode, BYTE value);
VendorRequest GDP_CmdAutoDetect(int sectors);
VendorRequest GDP_CmdFlashDiagnostic(BYTE item, BYTE value);
VendorRequest GDP_CmdScanResultBlk(BYTE search_range, BYTE inherit_ant);
VendorRequest GDP_CmdGetResultBlk(int sectors);
VendorRequest GDP_CmdSwitchToLegacy();
VendorRequest GDP_CmdDramTest(WORD test_type, WORD dram_size);
VendorRequest GDP_CmdCheckNandTime(BYTE channel, BYTE ce, BYTE lun, WORD block);
VendorRequest GDP_CmdPcie_LoopBack();
VendorRequest GDP_CmdSetLoaderBlockMap(int sectors);
VendorRequest GDP_CmdReadEfuse(BYTE index, int sectors);

// Sorting firmware.
VendorRequest RDT_CmdGetSORTStatus(bool check_rdt_fw, int sectors);

// System firmware (16-byte blocks).
VendorRequest SYS_ReadPage(BYTE channel, BYTE bank, WORD block_unit, WORD page, BYTE ldpc_mode, BYTE scramble,
                           DWORD value, int sectors);
VendorRequest SYS_GetBadUnit(BYTE byte3, BYTE bank, int sectors);
VendorRequest SYS_GetFlashID(BYTE byte3, BYTE byte4, int sectors);
VendorRequest SYS_GetEraseCount(BYTE byte3, BYTE byte4, int sectors);
// The chunk index goes low byte first (byte 3, then byte 4).
VendorRequest SYS_GetUartLog(WORD index, int sectors);
// One sector; a failure leaves no trace line.
VendorRequest SYS_GetPSID();

}  // namespace qx::vc
