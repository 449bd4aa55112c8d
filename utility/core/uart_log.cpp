/*
 * Reads a drive's UART log chunk by chunk until the drive marks its end, and returns the joined
 * text. Each accepted chunk also goes to the chunk hook at once, so a caller can save it before
 * the log is complete. A stop request, a failed read or a bad size ends the loop but keeps the
 * text gathered so far.
 */
#include "utility/core/uart_log.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "qxlib/base/trace.h"
#include "qxlib/transport/vendor_commands.h"

namespace ellisk {

// A page size of 16 with 4 planes gives 128 sectors, or 64 KB.
int UartChunkSectors(const FlashSetRecord& flash) { return int{flash.wPageSize} * flash.ucPlanes * 2; }

std::string ParseUartLogInfo(BYTE port, int sectors, const UartLogHooks& hooks) {
  DebugPrint("######### - ParseUartLogInfo\n");
  std::string log;
  if (sectors <= 0 || sectors > kUartChunkMaxSectors) {
    DebugPrint("######### - UART log chunk of %d sectors does not fit the %d-sector buffer, nothing read\n", sectors,
               kUartChunkMaxSectors);
    return kNoUartLogInfo;
  }
  const std::size_t bytes_read = std::size_t(sectors) * 512;
  std::vector<BYTE> chunk(kUartChunkBytes);
  std::vector<char> text(kUartChunkBytes);
  WORD index = 0;
  bool retrying = false;
  std::uint64_t retry_since = 0;
  for (;;) {
    std::fill(chunk.begin(), chunk.end(), BYTE{0});
    std::fill(text.begin(), text.end(), '\0');
    // Polled before re-reads too, so a chunk that stays marked does not hold up a stop.
    if (hooks.stop && hooks.stop()) break;
    if (VC_SYS_GetUartLog(port, chunk.data(), sectors, index) != 1) {
      if (hooks.message) hooks.message("FAIL!!! VC_SYS_GetUartLog Fail!.");
      break;
    }
    if (index > kUartLastChunk) {
      DebugPrint("ParseUARTLog Time Out!\n");
      break;
    }
    // A marked chunk carries no text: four zero bytes after the mark end the log, anything else
    // asks for the same index again after a pause.
    if (std::memcmp(chunk.data(), "eMVN", 4) == 0) {
      if (chunk[4] == 0 && chunk[5] == 0 && chunk[6] == 0 && chunk[7] == 0) {
        DebugPrint("End of ParseUARTLog!\n");
        break;
      }
      if (!retrying) {
        retrying = true;
        retry_since = platform::NowMs();
      } else if (platform::NowMs() - retry_since >= kUartRetryLimitMs) {
        DebugPrint("######### - UART log chunk %d still marked for re-reading after %u ms, log ended\n", index,
                   kUartRetryLimitMs);
        break;
      }
      platform::SleepMs(kUartPauseMs);
      continue;
    }
    // A good chunk resets the timer, so the retry limit applies to one chunk and not to the whole
    // log.
    retrying = false;
    const DWORD size = DWORD{chunk[0]} | DWORD{chunk[1]} << 8 | DWORD{chunk[2]} << 16 | DWORD{chunk[3]} << 24;
    DebugPrint("######### - ucIndex is %d, pUartLogData->dwSize is %d\n", index, static_cast<int>(size));
    if (size > kUartChunkBytes) {
      DebugPrint("pUartLogData->dwSize is incorrect!\n");
      if (hooks.message) hooks.message("UART log size is incorrect!");
      break;
    }
    // The text follows the 4-byte size. With 8 sectors read, a size of 5000 is cut to at most
    // 4092, the bytes that really arrived.
    const std::size_t length = std::min<std::size_t>({size, bytes_read - 4, kUartChunkBytes - 1});
    std::memcpy(text.data(), chunk.data() + 4, length);
    // Text ends at the first zero byte, so a piece may be shorter than its stated size or empty.
    const std::string piece(text.data(), strnlen(text.data(), length));
    log += piece;
    if (hooks.chunk) hooks.chunk(piece);
    platform::SleepMs(kUartPauseMs);
    ++index;
  }
  if (log.empty()) log = kNoUartLogInfo;
  return log;
}

}  // namespace ellisk
