/*
 * Formats trace lines, writes buffers to dump files and supplies a message-pumping delay plus
 * small text, file and bit helpers. Both trace calls format on their own stack through FormatTrace
 * and pass on an explicit length, so they share no buffer. The dump writers differ in path and
 * gating setting and meet in WriteWholeFile. Settings are read from the global records at each
 * call, so a change takes effect with the next line or dump.
 */
#include "qxlib/base/trace.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <filesystem>

#include "platform/clock.h"
#include "platform/thread_control.h"
#include "platform/trace_sink.h"
#include "qxlib/base/settings_records.h"

namespace {

constexpr std::size_t kTraceBufferSize = 1024;

// Formats into the trace buffer; returns the length kept (at most 1,023).
std::size_t FormatTrace(char (&buffer)[kTraceBufferSize], const char* format, va_list args) {
  const int written = std::vsnprintf(buffer, kTraceBufferSize, format, args);
  if (written < 0) {
    buffer[0] = '\0';
    return 0;
  }
  // vsnprintf reports the length the full text would have had: a 3,000-character line returns
  // 3000, but just 1023 characters are in the buffer.
  return std::min<std::size_t>(static_cast<std::size_t>(written), kTraceBufferSize - 1);
}

// A null buffer or a zero count still leaves an empty file, replacing an older one. fopen creates
// no folders, so the target folder must exist.
void WriteWholeFile(const std::string& path, const void* buffer, std::uint32_t byte_count) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  if (byte_count != 0 && buffer != nullptr) std::fwrite(buffer, 1, byte_count, file);
  std::fclose(file);
}

}  // namespace

void DebugPrint(const char* format, ...) {
  char buffer[kTraceBufferSize];
  va_list args;
  va_start(args, format);
  const std::size_t length = FormatTrace(buffer, format, args);
  va_end(args);
  platform::TraceOutput(std::string_view(buffer, length));
}

void DebugPrintToLog(std::FILE* log_file, const char* format, ...) {
  char buffer[kTraceBufferSize];
  va_list args;
  va_start(args, format);
  const std::size_t length = FormatTrace(buffer, format, args);
  va_end(args);
  platform::TraceOutput(std::string_view(buffer, length));
  if (AP_OtSet.DumpPftFile != 0 && log_file != nullptr) std::fwrite(buffer, 1, length, log_file);
}

void DumpToRawFolder(const std::string& name, const void* buffer, std::uint32_t byte_count) {
  if (AP_OtSet.DumpDebugFile == 0) return;
  // The tool path is joined without adding a separator, so it has to end in one.
  WriteWholeFile(AP_OtSet.sToolPath.str() + "./raw/" + name, buffer, byte_count);
}

void DumpToDatFolder(const std::string& name, const void* buffer, std::uint32_t byte_count) {
  WriteWholeFile(AP_OtSet.sToolPath.str() + "./DAT/" + name, buffer, byte_count);
}

void DumpDebugToFile(const std::string& path, const void* buffer, std::uint32_t byte_count) {
  if (AP_OtSet.DumpDebugFile == 0) return;
  WriteWholeFile(path, buffer, byte_count);
}

void DumpRdtRawToFile(const std::string& path, const void* buffer, std::uint32_t byte_count) {
  if (AP_RDT_Param.DumpRAWFile == 0) return;
  WriteWholeFile(path, buffer, byte_count);
}

void DelayMs(std::uint32_t ms) {
  const std::uint32_t start = platform::TickMs();
  // A thread with a message pump wakes about every 10 ms of real time to pump; a worker
  // without one sleeps the whole remaining time in one interruptible wait.
  const bool pumps = platform::HasThreadPumpHook();
  // Ten real milliseconds in system time: at clock speed 5 a step is 50 ms. The floor of 1 keeps a
  // very slow clock from giving zero-length sleeps.
  const double step_limit = std::max(1.0, 10.0 * platform::ClockSpeed());
  // A wait of 0 returns before pumping anything.
  for (std::uint32_t elapsed = 0; elapsed < ms; elapsed = platform::TickMs() - start) {
    platform::PumpMessages();
    // Pumping may take time, so the clock is read again before the remainder is computed. From
    // start 0xFFFFFFF0 to tick 0x10 the difference is 32.
    elapsed = platform::TickMs() - start;  // unsigned: survives the wrap
    if (elapsed >= ms) return;
    std::uint32_t step = ms - elapsed;
    if (pumps) step = static_cast<std::uint32_t>(std::min<double>(step, step_limit));
    if (!platform::SleepMs(step)) return;  // stop requested
  }
}

int ContainsString(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return 0;
  return std::strstr(text, pattern) != nullptr ? 1 : 0;
}

char* StrLower(char* text) {
  if (text == nullptr) return text;
  // The unsigned char cast matters because tolower is undefined for negative values other than
  // EOF.
  for (char* p = text; *p != '\0'; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  return text;
}

std::uint32_t GetFileLength(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<std::uint32_t>(size);
}

std::size_t BoundedStrLen(const char* text, std::size_t limit) { return text == nullptr ? 0 : ::strnlen(text, limit); }

bool Log2OfPowerOfTwo(std::uint32_t value, std::uint8_t& count) {
  count = 0;
  if (value == 0) return false;
  bool exact = true;
  // A set bit shifted out means the value is no power of two: 12 goes 6, 3, 1, giving count 3 and
  // false.
  while (value > 1) {
    if ((value & 1u) != 0) exact = false;
    value >>= 1;
    ++count;
  }
  return exact;
}

std::uint8_t HexCharToValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return static_cast<std::uint8_t>(static_cast<unsigned char>(c) - 48);
}

std::uint8_t CountTrailingZeros(std::uint32_t value) {
  // __builtin_ctz is undefined for 0.
  if (value == 0) return 0;
  return static_cast<std::uint8_t>(__builtin_ctz(value));
}

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // This pass just measures and uses up its argument list, hence the copy; the second pass needs
  // args unread.
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}
