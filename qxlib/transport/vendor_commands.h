// The vendor command set of the ROM loader, the diagnostic firmware, the sorting firmware and
// the system firmware. Each sends one vendor exchange and returns 1 (success) or 2 (failure);
// a failure is traced as "######### - <name> fail!" unless the command says otherwise. Buffers
// are at least the given sectors x 512 bytes; one-sector replies need 512 bytes.
#pragma once

#include "qxlib/transport/vendor_block.h"

// ROM loader; also answered by the other programs.
int VC_LDR_CmdJumpToPRAM(BYTE port, BYTE image_count);
// The jump into the ROM loader (event 1: stay in the loader; 0: boot the loader blocks). The
// drive resets and leaves the bus as it jumps: 1 once the command reached the drive, whatever
// its completion answered.
int VC_LDR_CmdJumpToROM(BYTE port, BYTE event);
// Reads the register block at address; traces its first four bytes and copies 16 to value.
int VC_LDR_CmdGetReg(BYTE port, DWORD address, BYTE* value);
int VC_LDR_CmdWriteRam(BYTE port, const BYTE* data, int sectors, DWORD address);
int VC_LDR_CmdWriteRamRsa(BYTE port, const BYTE* data, int sectors, BYTE kind, DWORD value);
int VC_LDR_CmdReadRam(BYTE port, BYTE* buffer, int sectors, DWORD address);

// Diagnostic firmware.
int VC_GDP_CmdInitGDP(BYTE port, const BYTE* data, int sectors);
// The firmware's status reply: byte 0 (0xAA while busy) into status, the whole 512-byte reply
// into reply when given.
int VC_GDP_CmdGetReturn(BYTE port, BYTE* status, BYTE* reply);
int VC_GDP_CmdReadFlashID(BYTE port, BYTE channel, BYTE bank, BYTE* buffer, int sectors);
int VC_GDP_LCDL_Test(BYTE port, BYTE first, BYTE second, DWORD value1, DWORD value2, const BYTE* settings);
int VC_GDP_CmdGetLcdl(BYTE port, BYTE which, BYTE* buffer);
int VC_GDP_ZQ_Calibration(BYTE port, BYTE value, BYTE* buffer);
// The bank byte carries the logical unit in its high nibble. Bit 7 of the mode byte is set when
// the drive's results were inherited and [RDSetting] InheritAnt is on.
int VC_GDP_CmdPageRead(BYTE port, BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode, BYTE byte10,
                       BYTE byte11, BYTE* buffer, int sectors);
// extra goes into bits 2-3 of byte 10.
int VC_GDP_CmdPageWrite(BYTE port, BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode, BYTE byte10,
                        BYTE byte11, const BYTE* data, int sectors, BYTE extra);
int VC_GDP_CmdPageWriteInterleave(BYTE port, BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode,
                                  BYTE byte10, BYTE byte11, const BYTE* data, int sectors);
int VC_GDP_CmdEraseSPI(BYTE port);
int VC_GDP_CmdWriteSPI(BYTE port, DWORD offset, DWORD length, const BYTE* data);  // length / 512 sectors
// `length` bytes of data in a data phase of `sectors` sectors (data holds sectors * 512 bytes).
int VC_GDP_CmdWriteSPI(BYTE port, DWORD offset, DWORD length, const BYTE* data, int sectors);
int VC_GDP_CmdBlockErase(BYTE port, BYTE channel, BYTE bank, WORD block, BYTE byte7, BYTE byte8);
int VC_GDP_CmdScanDefectBad(BYTE port, BYTE scan_mode);
int VC_GDP_CmdGetDefectBadTab(BYTE port, BYTE* buffer, int sectors);
int VC_GDP_CmdGetFlashModule(BYTE port, BYTE* buffer, int sectors);
int VC_GDP_CmdGetCodeBlock(BYTE port, BYTE* buffer, int sectors);
int VC_GDP_CmdPreCheckCodeBlock(BYTE port, BYTE mode, BYTE value);
int VC_GDP_CmdAutoDetect(BYTE port, BYTE* buffer, int sectors);
// Passes (1) when byte 0 of the reply is not 0; reply (512 bytes) receives it when given.
int VC_GDP_CmdFlashDiagnostic(BYTE port, BYTE item, BYTE value, BYTE* reply);
// Sends [RDT] RDTSearchRange and [RDSetting] InheritAnt.
int VC_GDP_CmdScanResultBlk(BYTE port);
int VC_GDP_CmdGetResultBlk(BYTE port, BYTE* buffer, int sectors);
int VC_GDP_CmdSwitchToLegacy(BYTE port);
int VC_GDP_CmdDramTest(BYTE port, WORD test_type, WORD dram_size);
int VC_GDP_CmdCheckNandTime(BYTE port, BYTE channel, BYTE ce, BYTE lun, WORD block, BYTE* buffer);
int VC_GDP_CmdPcie_LoopBack(BYTE port);
int VC_GDP_CmdSetLoaderBlockMap(BYTE port, const BYTE* data, int sectors);
int VC_GDP_CmdReadEfuse(BYTE port, BYTE index, BYTE* buffer, int sectors);

// Sorting firmware: the status page; block byte 4 tells whether the RDT check step is on.
int VC_RDT_CmdGetSORTStatus(BYTE port, BYTE* buffer, int sectors);

// System firmware.
int VC_SYS_ReadPage(BYTE port, BYTE channel, BYTE bank, WORD block_unit, WORD page, BYTE ldpc_mode, BYTE scramble,
                    DWORD value, BYTE* buffer, int sectors);
int VC_SYS_GetBadUnit(BYTE port, BYTE* buffer, int sectors, BYTE byte3, BYTE bank);
// On failure also traces the reply as text, bounded to the buffer.
int VC_SYS_GetFlashID(BYTE port, BYTE* buffer, int sectors, BYTE channel, BYTE bank);
int VC_SYS_GetEraseCount(BYTE port, BYTE* buffer, int sectors, BYTE byte3, BYTE byte4);
// One chunk of the controller's UART log (a 32-bit length, then text; "eMVN" marks the end or a
// chunk to read again) into buffer of the given sectors.
int VC_SYS_GetUartLog(BYTE port, BYTE* buffer, int sectors, WORD index);
// The drive's PSID, as text at the start of the 512-byte buffer. A failure is not traced.
int VC_SYS_GetPSID(BYTE port, BYTE* buffer);
