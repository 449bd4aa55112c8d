/*
 * Picks the transport for standard NVMe commands by port and brings the answers to one code, 1 or
 * 2. A bridged port goes to the VC_Bridge functions; a direct port has its device path turned into
 * a physical-drive path first, then goes to the Windows NVMe calls. Only Identify and the log
 * pages have a direct route; the other commands return 2 unless the port is bridged. The choice
 * rests on the flags in AP_Instance, which must be set before these calls.
 */
#include "qxlib/transport/std_commands.h"

#include <string>

#include "platform/device.h"
#include "qxlib/transport/nvme_direct.h"
#include "qxlib/base/trace.h"
#include "qxlib/transport/usb_bridge.h"

namespace {

bool Bridged(BYTE port) { return port < kPortCount && AP_Instance[port].bUsbBridge != 0; }
bool Direct(BYTE port) { return port < kPortCount && AP_Instance[port].bWinNVMe != 0; }
// Takes the bridge functions' 1 or 2 and maps whatever is not 1 to failure.
int Judge(int bridge_result) { return bridge_result == 1 ? 1 : 2; }

// The physical-drive path of a direct drive, or "" when its disk number cannot be read.
std::string PhysicalPathOf(BYTE port) {
  // The port is not checked here: callers must have tested its range before this line indexes the
  // record.
  const int number = GetDiskNumber(AP_Instance[port].pDevicePath);
  if (number < 0) return {};
  return platform::PhysicalDrivePath(static_cast<std::uint32_t>(number));
}

// The length is fixed at 4,096 bytes, so the buffer must hold that much.
int DirectGetLog(BYTE port, BYTE* buffer, BYTE log_id) {
  const std::string path = PhysicalPathOf(port);
  DebugPrint("devPhyFileName %s\n", path.c_str());
  if (path.empty()) return 2;
  return Windows10NVMeGetLog(path.c_str(), buffer, log_id) ? 1 : 2;
}

}  // namespace

int VC_STD_Identify(BYTE port, BYTE* buffer, int cns) {
  if (Bridged(port)) return Judge(VC_Bridge_IdentifyCmd(port, buffer, cns));
  if (Direct(port)) return VC_STD_Win10_NVMe_Identify(port, buffer, cns);
  return 2;
}

int VC_STD_Win10_NVMe_Identify(BYTE port, BYTE* buffer, int cns) {
  // Only the range is checked here, not the direct flag, since this function can also be called
  // without going through VC_STD_Identify.
  if (port >= kPortCount) return 2;
  const std::string path = PhysicalPathOf(port);
  DebugPrint("######### - GetPhysicalDriver = %s\n", path.c_str());
  if (path.empty() || !Windows10NVMeIdentify(path.c_str(), buffer, cns)) {
    DebugPrint("######### - VC_STD_Win10_NVMe_Identify fail!\n");
    return 2;
  }
  return 1;
}

int VC_STD_GetLogPage(BYTE port, BYTE* buffer, BYTE log_id, int dword_count) {
  if (Bridged(port)) return Judge(VC_Bridge_GetLogPageCmd(port, buffer, log_id, dword_count));
  // dword_count does not reach the direct route: a request for 128 dwords still needs a 4,096-byte
  // buffer here.
  if (Direct(port)) return DirectGetLog(port, buffer, log_id);
  return 2;
}

int VC_STD_GetLogPage4K(BYTE port, BYTE* buffer, BYTE log_id) {
  if (Direct(port)) return DirectGetLog(port, buffer, log_id);
  // A port with no transport fails rather than passing with nothing read.
  if (!Bridged(port)) return 2;
  // 1,024 dwords of 4 bytes make the same 4,096 bytes as the direct route.
  return Judge(VC_Bridge_GetLogPageCmd(port, buffer, log_id, 1024));
}

int VC_STD_Flush(BYTE port) { return Bridged(port) ? Judge(VC_Bridge_FlushCmd(port)) : 2; }

int VC_STD_Write(BYTE port, BYTE* data, int count, DWORD lba_low, DWORD lba_high) {
  // The argument order changes: count comes before the LBA here and after it in the bridge call.
  // Both are integers, so a mix-up would compile.
  return Bridged(port) ? Judge(VC_Bridge_WriteCmd(port, data, lba_low, lba_high, count)) : 2;
}

int VC_STD_Read(BYTE port, BYTE* buffer, int count, DWORD lba_low, DWORD lba_high) {
  return Bridged(port) ? Judge(VC_Bridge_ReadCmd(port, buffer, lba_low, lba_high, count)) : 2;
}

int VC_STD_Sanitize(BYTE port, BYTE action) { return Bridged(port) ? Judge(VC_Bridge_SanitizeCmd(port, action)) : 2; }

int VC_STD_DataSet_Management(BYTE port, BYTE* range_list, DWORD attribute, int range_count) {
  return Bridged(port) ? Judge(VC_Bridge_DataSet_ManageMent(port, range_list, attribute, range_count)) : 2;
}
