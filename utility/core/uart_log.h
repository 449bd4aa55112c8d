// The controller's UART log as the system firmware hands it out: numbered chunks of a 32-bit
// length and text, ended by the marker "eMVN" with four zero bytes; "eMVN" with anything else
// asks for the same chunk again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "qxlib/base/parameter_records.h"

namespace ellisk {

inline constexpr std::size_t kUartChunkBytes = 65'536;
inline constexpr int kUartChunkMaxSectors = 128;
inline constexpr int kUartLastChunk = 2048;              // chunks 0-2048 at most
inline constexpr std::uint32_t kUartPauseMs = 10;        // after each chunk and before a re-read
inline constexpr std::uint32_t kUartRetryLimitMs = 10'000;  // a chunk marked for re-reading
inline constexpr char kNoUartLogInfo[] = "NO UART LOG INFO!";

struct UartLogHooks {
  std::function<bool()> stop;                        // true once the worker is asked to stop
  std::function<void(const std::string&)> chunk;     // each chunk's text, as it is read
  std::function<void(const std::string&)> message;   // a message box for the operator
};

// One flash page of every plane: wPageSize (KB) x ucPlanes x 2 sectors.
int UartChunkSectors(const FlashSetRecord& flash);

// Reads the log chunk by chunk and returns its text, or "NO UART LOG INFO!" when no chunk held
// text. A chunk's text is at most min(dwSize, bytes read - 4, 65,535) bytes and ends at its
// first zero byte. A chunk size of 0 or beyond the 128-sector buffer reads nothing. A chunk
// still marked for re-reading after kUartRetryLimitMs of clock time ends the log with a trace.
std::string ParseUartLogInfo(BYTE port, int sectors, const UartLogHooks& hooks);

}  // namespace ellisk
