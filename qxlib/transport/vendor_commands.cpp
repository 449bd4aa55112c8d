/*
 * Turns each command of the drive's vendor set into one exchange. A wrapper has a builder in
 * qx::vc make the VendorRequest, then passes it with the caller's buffer to Send, or to SendOut
 * for data going to the drive; Send runs VC_VendorCmd, traces the outcome and folds it to 1 or 2.
 * The jump into the ROM loader goes through SendJump instead, because its completion cannot be
 * judged. Nothing is retried or kept between calls here, but some commands also read the global
 * settings and instance records at the moment they are sent.
 */
#include "qxlib/transport/vendor_commands.h"

#include <cstring>

#include "qxlib/base/settings_records.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"
#include "qxlib/transport/vendor_exchange.h"
#include "qxlib/transport/vendor_requests.h"

namespace vc = qx::vc;
using qx::VendorData;
using qx::VendorRequest;
using qx::VendorTrace;

namespace {

constexpr int kSector = 512;
constexpr int kCheckRdtFwStep = 13;  // test-item flag of the sorting-firmware check

// The direction argument is 1 only for data coming from the drive; 0 covers both data out and no
// data, where sectors is 0 and the buffer may be null. The request's trace mode decides what is
// printed, never what is returned.
int Send(BYTE port, const VendorRequest& request, BYTE* buffer) {
  const bool passed = VC_VendorCmd(port, request.block.data(), request.block.length, buffer, request.sectors,
                                   request.data == VendorData::In ? 1 : 0);
  if (passed && request.trace == VendorTrace::SuccessAndFailLine) {
    DebugPrint("######### - %s success!\n", request.name);
  }
  if (!passed && request.trace != VendorTrace::Silent) DebugPrint("######### - %s fail!\n", request.name);
  return passed ? 1 : 2;
}

// The exchange only reads the buffer of a data phase to the drive.
int SendOut(BYTE port, const VendorRequest& request, const BYTE* data) {
  // Use this only with requests whose data phase goes to the drive. With an In request the
  // exchange would write through a pointer the caller declared const.
  return Send(port, request, const_cast<BYTE*>(data));
}

bool InheritBit(BYTE port) {
  // The range check comes first because port indexes AP_Instance. Both the drive's own record and
  // the global setting must be on; an out-of-range port simply gives false.
  return port < kPortCount && AP_Instance[port].bInherited != 0 && AP_INIState.InheritAnt != 0;
}

// A jump into the ROM loader resets the controller: the drive leaves the bus before the
// completion arrives, so that completion is no verdict. (The jump into a RAM image starts it
// without a reset, and its completion is judged as any other.)
int SendJump(BYTE port, const VendorRequest& request) {
  // A result of 1 says that the command was delivered, not that the loader is running. The
  // request's trace mode is not consulted, so a failure is always traced.
  if (qx::SendJumpCommand(port, request.block.data(), request.block.length)) return 1;
  DebugPrint("######### - %s fail!\n", request.name);
  return 2;
}

}  // namespace

int VC_LDR_CmdJumpToPRAM(BYTE port, BYTE image_count) {
  return Send(port, vc::LDR_CmdJumpToPRAM(image_count), nullptr);
}
int VC_LDR_CmdJumpToROM(BYTE port, BYTE event) { return SendJump(port, vc::LDR_CmdJumpToROM(event)); }

int VC_LDR_CmdGetReg(BYTE port, DWORD address, BYTE* value) {
  BYTE reply[kSector] = {};
  // The reply goes to a local sector, so the caller needs room for only 16 bytes, and value stays
  // untouched when the exchange fails.
  const int result = Send(port, vc::LDR_CmdGetReg(address), reply);
  if (result != 1) return result;
  DebugPrint("######### - ucGpioValue is 0x%x 0x%x 0x%x 0x%x\n", reply[0], reply[1], reply[2], reply[3]);
  if (value != nullptr) std::memcpy(value, reply, 16);
  return 1;
}
int VC_LDR_CmdWriteRam(BYTE port, const BYTE* data, int sectors, DWORD address) {
  // The builder takes the address before the sector count, the reverse of this function. Both are
  // integers, so a swap would compile without an error.
  return SendOut(port, vc::LDR_CmdWriteRam(address, sectors), data);
}
int VC_LDR_CmdWriteRamRsa(BYTE port, const BYTE* data, int sectors, BYTE kind, DWORD value) {
  return SendOut(port, vc::LDR_CmdWriteRamRsa(kind, value, sectors), data);
}
int VC_LDR_CmdReadRam(BYTE port, BYTE* buffer, int sectors, DWORD address) {
  // The caller's buffer is passed straight to the exchange, so its content should not be used
  // after a result of 2.
  return Send(port, vc::LDR_CmdReadRam(address, sectors), buffer);
}

int VC_GDP_CmdInitGDP(BYTE port, const BYTE* data, int sectors) {
  return SendOut(port, vc::GDP_CmdInitGDP(sectors), data);
}
int VC_GDP_CmdGetReturn(BYTE port, BYTE* status, BYTE* reply) {
  BYTE local[kSector] = {};
  // The return value tells only that the status was fetched. A busy firmware gives 1 with 0xAA in
  // status, so a caller waiting for the end of a job has to look at the status byte and ask again.
  // Either output pointer may be null.
  const int result = Send(port, vc::GDP_CmdGetReturn(), local);
  if (result != 1) return result;
  if (status != nullptr) *status = local[0];
  if (reply != nullptr) std::memcpy(reply, local, kSector);
  return 1;
}
int VC_GDP_CmdReadFlashID(BYTE port, BYTE channel, BYTE bank, BYTE* buffer, int sectors) {
  return Send(port, vc::GDP_CmdReadFlashID(channel, bank, sectors), buffer);
}
int VC_GDP_LCDL_Test(BYTE port, BYTE first, BYTE second, DWORD value1, DWORD value2, const BYTE* settings) {
  // No sector count is passed in: the builder fixes the length of the data phase, and settings
  // must hold that much.
  return SendOut(port, vc::GDP_LCDL_Test(first, second, value1, value2), settings);
}
int VC_GDP_CmdGetLcdl(BYTE port, BYTE which, BYTE* buffer) { return Send(port, vc::GDP_CmdGetLcdl(which), buffer); }
int VC_GDP_ZQ_Calibration(BYTE port, BYTE value, BYTE* buffer) {
  return Send(port, vc::GDP_ZQ_Calibration(value), buffer);
}
int VC_GDP_CmdPageRead(BYTE port, BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode, BYTE byte10,
                       BYTE byte11, BYTE* buffer, int sectors) {
  // The inherit bit is worked out anew for each read, so a changed setting applies from the next
  // call. The write commands below do not pass it. For the bank argument, logical unit 1 with bank
  // 2 is 0x12.
  return Send(port, vc::GDP_CmdPageRead(channel, bank, block, page, mode, byte10, byte11, sectors, InheritBit(port)),
              buffer);
}
int VC_GDP_CmdPageWrite(BYTE port, BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode, BYTE byte10,
                        BYTE byte11, const BYTE* data, int sectors, BYTE extra) {
  // extra is the last parameter here but comes before sectors in the builder; keep that order,
  // since both would convert silently. A value of 2 lands in byte 10 as 0x08.
  return SendOut(port, vc::GDP_CmdPageWrite(channel, bank, block, page, mode, byte10, byte11, extra, sectors), data);
}
int VC_GDP_CmdPageWriteInterleave(BYTE port, BYTE channel, BYTE bank, WORD block, WORD page, BYTE mode,
                                  BYTE byte10, BYTE byte11, const BYTE* data, int sectors) {
  return SendOut(port, vc::GDP_CmdPageWriteInterleave(channel, bank, block, page, mode, byte10, byte11, sectors),
                 data);
}
int VC_GDP_CmdEraseSPI(BYTE port) { return Send(port, vc::GDP_CmdEraseSPI(), nullptr); }
int VC_GDP_CmdWriteSPI(BYTE port, DWORD offset, DWORD length, const BYTE* data) {
  // The data phase follows from length, for example 4096 bytes give 8 sectors, so this form suits
  // whole sectors.
  return SendOut(port, vc::GDP_CmdWriteSPI(offset, length), data);
}
int VC_GDP_CmdWriteSPI(BYTE port, DWORD offset, DWORD length, const BYTE* data, int sectors) {
  // For a length that does not fill its last sector: 1000 bytes go out as 2 sectors, and data must
  // then hold 1024 readable bytes.
  return SendOut(port, vc::GDP_CmdWriteSPI(offset, length, sectors), data);
}
int VC_GDP_CmdBlockErase(BYTE port, BYTE channel, BYTE bank, WORD block, BYTE byte7, BYTE byte8) {
  return Send(port, vc::GDP_CmdBlockErase(channel, bank, block, byte7, byte8), nullptr);
}
int VC_GDP_CmdScanDefectBad(BYTE port, BYTE scan_mode) {
  return Send(port, vc::GDP_CmdScanDefectBad(scan_mode), nullptr);
}
int VC_GDP_CmdGetDefectBadTab(BYTE port, BYTE* buffer, int sectors) {
  // Here, as in the other reads that take a sector count, the same number sizes both the request
  // and the caller's buffer: 4 sectors need 2048 bytes.
  return Send(port, vc::GDP_CmdGetDefectBadTab(sectors), buffer);
}
int VC_GDP_CmdGetFlashModule(BYTE port, BYTE* buffer, int sectors) {
  return Send(port, vc::GDP_CmdGetFlashModule(sectors), buffer);
}
int VC_GDP_CmdGetCodeBlock(BYTE port, BYTE* buffer, int sectors) {
  return Send(port, vc::GDP_CmdGetCodeBlock(sectors), buffer);
}
int VC_GDP_CmdPreCheckCodeBlock(BYTE port, BYTE mode, BYTE value) {
  return Send(port, vc::GDP_CmdPreCheckCodeBlock(mode, value), nullptr);
}
int VC_GDP_CmdAutoDetect(BYTE port, BYTE* buffer, int sectors) {
  return Send(port, vc::GDP_CmdAutoDetect(sectors), buffer);
}
int VC_GDP_CmdFlashDiagnostic(BYTE port, BYTE item, BYTE value, BYTE* reply) {
  BYTE local[kSector] = {};
  // There are two ways to get 2. If the exchange fails, reply is left alone; if it passes but byte
  // 0 is 0, reply has been filled and can be examined. Send has traced by then, so the second case
  // adds no line of its own.
  if (Send(port, vc::GDP_CmdFlashDiagnostic(item, value), local) != 1) return 2;
  if (reply != nullptr) std::memcpy(reply, local, kSector);
  return local[0] != 0 ? 1 : 2;
}
int VC_GDP_CmdScanResultBlk(BYTE port) {
  // Both parameters come from the global settings rather than the caller, so these must be loaded
  // before the call.
  return Send(port, vc::GDP_CmdScanResultBlk(AP_RDT_Param.RDTSearchRange, AP_INIState.InheritAnt), nullptr);
}
int VC_GDP_CmdGetResultBlk(BYTE port, BYTE* buffer, int sectors) {
  return Send(port, vc::GDP_CmdGetResultBlk(sectors), buffer);
}
int VC_GDP_CmdSwitchToLegacy(BYTE port) { return Send(port, vc::GDP_CmdSwitchToLegacy(), nullptr); }
int VC_GDP_CmdDramTest(BYTE port, WORD test_type, WORD dram_size) {
  return Send(port, vc::GDP_CmdDramTest(test_type, dram_size), nullptr);
}
int VC_GDP_CmdCheckNandTime(BYTE port, BYTE channel, BYTE ce, BYTE lun, WORD block, BYTE* buffer) {
  return Send(port, vc::GDP_CmdCheckNandTime(channel, ce, lun, block), buffer);
}
int VC_GDP_CmdPcie_LoopBack(BYTE port) { return Send(port, vc::GDP_CmdPcie_LoopBack(), nullptr); }
int VC_GDP_CmdSetLoaderBlockMap(BYTE port, const BYTE* data, int sectors) {
  return SendOut(port, vc::GDP_CmdSetLoaderBlockMap(sectors), data);
}
int VC_GDP_CmdReadEfuse(BYTE port, BYTE index, BYTE* buffer, int sectors) {
  return Send(port, vc::GDP_CmdReadEfuse(index, sectors), buffer);
}

int VC_RDT_CmdGetSORTStatus(BYTE port, BYTE* buffer, int sectors) {
  // The comparison reduces the stored flag to true or false before it reaches the builder.
  return Send(port, vc::RDT_CmdGetSORTStatus(AP_INIState.TestItemFlags[kCheckRdtFwStep] != 0, sectors), buffer);
}

int VC_SYS_ReadPage(BYTE port, BYTE channel, BYTE bank, WORD block_unit, WORD page, BYTE ldpc_mode, BYTE scramble,
                    DWORD value, BYTE* buffer, int sectors) {
  return Send(port, vc::SYS_ReadPage(channel, bank, block_unit, page, ldpc_mode, scramble, value, sectors), buffer);
}
int VC_SYS_GetBadUnit(BYTE port, BYTE* buffer, int sectors, BYTE byte3, BYTE bank) {
  // This function and the next ones take the buffer and sectors first, while their builders want
  // the block's parameter bytes first and sectors last.
  return Send(port, vc::SYS_GetBadUnit(byte3, bank, sectors), buffer);
}
int VC_SYS_GetFlashID(BYTE port, BYTE* buffer, int sectors, BYTE channel, BYTE bank) {
  VendorRequest request = vc::SYS_GetFlashID(channel, bank, sectors);
  request.trace = VendorTrace::Silent;  // its fail line follows the reply text
  if (Send(port, request, buffer) == 1) return 1;
  // The reply is not a terminated text: trace at most what the buffer holds.
  const std::size_t limit = buffer != nullptr && sectors > 0 ? static_cast<std::size_t>(sectors) * kSector : 0;
  // One sector gives a limit of 512. A null buffer or a sector count of 0 or less gives 0, and
  // then the buffer is not read and an empty text is traced. The result is cast to int because the
  // %.*s precision must be one.
  const int length = limit == 0 ? 0 : static_cast<int>(BoundedStrLen(reinterpret_cast<const char*>(buffer), limit));
  DebugPrint("######### -%.*s\n", length, limit == 0 ? "" : reinterpret_cast<const char*>(buffer));
  DebugPrint("######### - VC_SYS_GetFlashID fail!\n");
  return 2;
}
int VC_SYS_GetEraseCount(BYTE port, BYTE* buffer, int sectors, BYTE byte3, BYTE byte4) {
  return Send(port, vc::SYS_GetEraseCount(byte3, byte4, sectors), buffer);
}
int VC_SYS_GetUartLog(BYTE port, BYTE* buffer, int sectors, WORD index) {
  // A chunk carrying the "eMVN" mark also returns 1; recognising it is left to the caller.
  return Send(port, vc::SYS_GetUartLog(index, sectors), buffer);
}
// With no trace line, the returned 2 is the only sign of a failure.
int VC_SYS_GetPSID(BYTE port, BYTE* buffer) { return Send(port, vc::SYS_GetPSID(), buffer); }
