/*
 * Starts a diagnostic program by vendor command and polls for its end, reads the e-fuse thermal
 * word and triggers the PCIe loop-back. The result codes of the commands are reduced to success or
 * failure here; the thermal word is also kept in the port's AP_Instance entry.
 */
#include "qxlib/proc/diag_programs.h"

#include "platform/clock.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"
#include "qxlib/transport/vendor_commands.h"

namespace {

constexpr std::uint32_t kStartMs = 30;
constexpr std::uint32_t kPollGapMs = 3000;
constexpr BYTE kBusy = 0xAA;

}  // namespace

bool VP_GDP_ExecProg(BYTE port, BYTE program, BYTE mode, BYTE* status, BYTE wait) {
  DebugPrint("######### - [%d]VP_GDP_ExecProg - Prog %d, Mode %d\n", port, program, mode);
  int started = 2;
  if (program == kProgDefectScan) {
    started = VC_GDP_CmdScanDefectBad(port, mode);
  } else if (program == kProgPreCheckCode) {
    started = VC_GDP_CmdPreCheckCodeBlock(port, mode, 0);
  } else {
    return false;
  }
  if (started == 1 && platform::SleepMs(kStartMs)) {
    while (true) {
      BYTE current = 0;
      const int result = VC_GDP_CmdGetReturn(port, &current, nullptr);
      if (result == 2 || result == 3) {
        DebugPrint("FileName = %s, Function = %s, Line = %d, nRet = %d\r\n", "..\\QXLib\\V_Proc", "VP_GDP_ExecProg",
                   __LINE__, result);
        break;
      }
      // Passed on before the busy test, so a caller that does not wait finds 0xAA here when the
      // call fails because the program is still running.
      if (status != nullptr) *status = current;
      if (current != kBusy) return true;
      if (!platform::SleepMs(kPollGapMs) || wait == 0) break;
    }
  }
  DebugPrint("FAILED(VA_GDP_ExecProg)\r\n");
  return false;
}

int VP_check_efuse_temperature(BYTE port) {
  DebugPrint("######### - [%d]VP_check_efuse_temperature\n", port);
  BYTE reply[512] = {};
  if (VC_GDP_CmdReadEfuse(port, kEfuseThermalIndex, reply, 1) != 1) return 0;
  // Lowest byte first: 34 12 00 00 gives 0x1234. The cast keeps a top byte of 0x80 or more out of
  // an int's sign bit.
  const DWORD thermal = reply[0] | reply[1] << 8 | reply[2] << 16 | static_cast<DWORD>(reply[3]) << 24;
  AP_Instance[port].dwEfuseThermal = thermal;
  DebugPrint("efuse_thermal : 0x%x\n", thermal);
  if (thermal != 0) return 1;
  DebugPrint("Efuse_thermal Fail!!!\n");
  return 0;
}

bool VP_Pcie_LoopBack(BYTE port) {
  DebugPrint("######### - VP_Pcie_LoopBack\n");
  if (VC_GDP_CmdPcie_LoopBack(port) == 1) return true;
  DebugPrint("######### - VC_GDP_CmdPcie_LoopBack fail!\n");
  return false;
}
