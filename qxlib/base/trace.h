// Trace lines, dump files, the message-pumping delay and the small shared helpers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Formats into a 1,024-byte buffer (longer output is cut at 1,023 characters) and writes it to
// the trace output.
void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// As DebugPrint; with DumpPftFile on, the formatted line also goes unchanged into log_file.
void DebugPrintToLog(std::FILE* log_file, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Dump writers. Each writes the whole buffer to a file opened for replacing; a file that cannot
// be written is simply missing.
// With DumpDebugFile on: <tool path>./raw/<name>.
void DumpToRawFolder(const std::string& name, const void* buffer, std::uint32_t byte_count);
// Always: <tool path>./DAT/<name>.
void DumpToDatFolder(const std::string& name, const void* buffer, std::uint32_t byte_count);
// With DumpDebugFile on: the given path.
void DumpDebugToFile(const std::string& path, const void* buffer, std::uint32_t byte_count);
// With DumpRAWFile on: the given path.
void DumpRdtRawToFile(const std::string& path, const void* buffer, std::uint32_t byte_count);

// Waits the given milliseconds of system time without burning a core, running the calling
// thread's own message pump between short steps; returns early on a stop request.
void DelayMs(std::uint32_t ms);

// printf into a string of whatever length the text needs.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// 1 when pattern occurs in text, else 0.
int ContainsString(const char* text, const char* pattern);
// Lower-cases a single-byte text in place and returns it.
char* StrLower(char* text);
// Size of the file in bytes; 0 when it cannot be examined.
std::uint32_t GetFileLength(const std::string& path);
// The smaller of limit and the text's length.
std::size_t BoundedStrLen(const char* text, std::size_t limit);
// Integer base-2 logarithm into count; true when value is a power of two. Value 0 gives count 0
// and false.
bool Log2OfPowerOfTwo(std::uint32_t value, std::uint8_t& count);
// '0'-'9' -> 0-9, 'A'-'F'/'a'-'f' -> 10-15, else (code - 48) mod 256.
std::uint8_t HexCharToValue(char c);
// Zero bits below the lowest set bit; 0 for 0.
std::uint8_t CountTrailingZeros(std::uint32_t value);
// The table verifiers read every table word through this.
inline std::uint16_t TableWord(std::uint16_t value) { return value; }
