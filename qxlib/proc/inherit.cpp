#include "qxlib/proc/inherit.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/thread_control.h"
#include "qxlib/config/parameter_records.h"
#include "qxlib/proc/loader_layout.h"
#include "qxlib/proc/page_access.h"
#include "qxlib/transport/trace.h"
#include "qxlib/transport/vendor_commands.h"

namespace {

constexpr int kScanTimeOutThreshold = 20;

// Polls the firmware's status until it is no longer busy, then reads the reply. wait_ms between
// busy polls; pump keeps the calling thread's messages running while it waits.
bool PollAndRead(BYTE port, BYTE* reply, BYTE& status, std::uint32_t wait_ms, bool pump, const char* fail_trace,
                 int (*read)(BYTE, BYTE*, int)) {
  int busy = 0;
  for (;;) {
    const int result = VC_GDP_CmdGetReturn(port, &status, nullptr);
    if (result == 2 || result == 3) {
      DebugPrint("FileName = %s, Function = %s, Line = %d, nRet = %d\r\n", "..\\QXLib\\V_Proc", "PollAndRead",
                 __LINE__, result);
      return false;
    }
    if (status != 0xAA) break;
    if (++busy > kScanTimeOutThreshold) {
      DebugPrint("FileName = %s, Function = %s, Line = %d, nRet = %d   Counter > wTimeOutThreshold \r\n",
                 "..\\QXLib\\V_Proc", "PollAndRead", __LINE__, busy);
      return false;
    }
    if (pump) {
      DelayMs(wait_ms);
    } else {
      platform::SleepMs(wait_ms);
    }
    if (platform::StopRequested()) return false;
  }
  if (read(port, reply, 1) != 1) {
    DebugPrint(fail_trace, port);
    return false;
  }
  return true;
}

int ReadSortStatus(BYTE port, BYTE* reply, int sectors) { return VC_RDT_CmdGetSORTStatus(port, reply, sectors); }

}  // namespace

namespace qx {

BYTE g_FoundFirmwareKind[kPortCount] = {};

DWORD ConvertBadEntryBank(DWORD entry, BYTE max_phy_bank) {
  if (max_phy_bank == 0) return entry;
  const DWORD combined = (entry >> 24) & 0x1F;
  const DWORD die = combined / max_phy_bank;
  const DWORD bank = combined % max_phy_bank;
  return (entry & 0xE0FFFFFFu) | ((die & 0x03) << 27) | ((bank & 0x07) << 24);
}

}  // namespace qx

void VP_ConvertBadEntryBanks(DWORD* list, std::size_t words) {
  if (list == nullptr) return;
  for (std::size_t i = 0; i < words && list[i] != 0; ++i) {
    DebugPrint("%08X --> ", list[i]);
    list[i] = qx::ConvertBadEntryBank(list[i], AP_INIState.MaxPhyBank);
    DebugPrint("%08X\n", list[i]);
  }
}

bool VP_IsValidLoaderBlock(BYTE port, BYTE* page, std::size_t size, BYTE channel, BYTE bank, WORD block,
                           bool only_system_firmware) {
  DebugPrint("######### - [%d]VP_IsValidLoaderBlock - bIsOnlySysFW is %d\n", port, only_system_firmware ? 1 : 0);
  const std::size_t page_bytes = std::size_t{AP_FlashSet.bPageSector} * 512;
  const bool read = page != nullptr && page_bytes >= 448 + 5 && size >= page_bytes &&
                    VP_ReadPage(port, channel, bank, block, AP_FlashSet.wPageNoTable[kLdrCodeFirstIndex],
                                AP_FlashSet.ucLdpcMode, 1, 0, page, AP_FlashSet.bPageSector, size) == 1;
  if (read && std::memcmp(page + 448, "QXSSD", 5) == 0) {
    qx::g_FoundFirmwareKind[port] = kFoundSystemFirmware;
    return true;
  }
  if (read && !only_system_firmware && std::memcmp(page + 448, "QXRDT", 5) == 0) {
    qx::g_FoundFirmwareKind[port] = kFoundSortingFirmware;
    return true;
  }
  DebugPrint("######### - [%d]Ch %d, Bank %d, Block %d is not a valid code block!\n", port, channel, bank, block);
  return false;
}

bool VP_ScanResultBlock(BYTE port, BYTE* reply, BYTE& status) {
  DebugPrint("######## - [%d]VP_ScanResultBlock\n", port);
  if (reply == nullptr || VC_GDP_CmdScanResultBlk(port) != 1) return false;
  platform::SleepMs(100);
  return PollAndRead(port, reply, status, 1000, false, "######## - [%d]VP_ScanResultBlock fail!\n",
                     VC_GDP_CmdGetResultBlk);
}

bool VP_ScanRDTStatus(BYTE port, BYTE* reply, BYTE& status) {
  DebugPrint("######## - [%d]VP ScanRDTStatus\n", port);
  if (reply == nullptr) return false;
  return PollAndRead(port, reply, status, 200, true, "######## - [%d]VP ScanRDTStatus fail!\n", ReadSortStatus);
}
