// Production steps that check the hardware before anything is written: the flash module and
// flash IDs, the loader-block search, the controller buffer (bus) test, the flash interface
// diagnostics with the NAND timing check, the DRAM tests, and the erase of the code blocks that
// precedes a download. Each takes the port and the caller's buffers with their sizes, returns
// true or false and leaves its result record or code where the worker shows or keeps it. A
// buffer smaller than a step needs fails the step before anything is sent; a stop request ends a
// step's waits with failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxlib/base/settings_records.h"

// Flash check result record: byte 0 = 1 + number of errors, byte 1 = the check running, one
// 32-byte error entry per error from byte 34.
inline constexpr std::size_t kFlashCheckRecordBytes = 2048;
inline constexpr std::size_t kFlashCheckEntryAt = 34;
inline constexpr std::size_t kFlashCheckEntryBytes = 32;
inline constexpr BYTE kFlashCheckId = 0x83;              // also: an ID differs
inline constexpr BYTE kFlashCheckIdReadFailed = 0x82;
inline constexpr BYTE kFlashCheckModuleMismatch = 0x81;
inline constexpr BYTE kFlashCheckModule = 0x80;          // also: the module read failed

// Flash module data (one sector): channel and bank counts and the die flags.
inline constexpr std::size_t kModuleChannelsAt = 7;
inline constexpr std::size_t kModuleBanksAt = 8;
inline constexpr std::size_t kModuleDieFlagsAt = 131;

// Flash interface result codes.
inline constexpr BYTE kFlashTestSram = 0x40;
inline constexpr BYTE kFlashTestNandReset = 0x41;
inline constexpr BYTE kFlashTestLdpc = 0x42;
inline constexpr BYTE kFlashTestDataPath = 0x43;
inline constexpr BYTE kFlashTestNandTimeRead = 0x44;
inline constexpr BYTE kFlashTestProgramTime = 0x45;

// The controller's test buffer of the bus test: 32 sectors at this RAM address.
inline constexpr DWORD kBusTestAddress = 0xCCCCCCCC;
inline constexpr int kBusTestSectors = 32;
inline constexpr std::size_t kBusTestBytes = kBusTestSectors * 512;
inline constexpr int kBusTestPasses = 10;

// Where the DRAM tool test finds its result in controller RAM (eight sectors).
inline constexpr DWORD kDramToolResultAddress = 0x81F000;
inline constexpr std::size_t kDramToolResultBytes = 4096;

// The auto-detected flash module data, one sector into buffer (at least 512 bytes).
bool VP_PROC_ReadFlashModule(BYTE port, BYTE* buffer, std::size_t size);
// Erases blocks 0 to 4 / ucPlanes - 1 on every die; on a failed erase the two status bytes go to
// status (when status_bytes >= 2).
bool VP_PROC_ClearCodeBlock(BYTE port, BYTE* status, std::size_t status_bytes);
// Finds the port's loader blocks: from the parameter block of a system firmware already on the
// drive when the settings ask to inherit, else through the diagnostic firmware's code-block
// search (mode is handed to it). page holds at least one flash page.
bool VP_PROC_GetLoaderBlock(BYTE port, BYTE* page, std::size_t size, BYTE mode);
// Flash IDs and the flash module against the settings; record at least kFlashCheckRecordBytes.
bool VP_PROC_CheckFlashModule(BYTE port, BYTE* record, std::size_t size);
// The bus test on the controller's test buffer; buffer at least kBusTestBytes.
bool VP_PROC_BusInterfaceTest(BYTE port, BYTE* buffer, std::size_t size);
bool VP_BufferTest(BYTE port, BYTE* buffer, std::size_t size);
// Word i of the 16 KB buffer = seed + i, written to the test buffer.
bool VP_FillBuffer(BYTE port, BYTE* buffer, WORD seed);
// Reads the test buffer back into the (cleared) buffer and compares it with seed + i.
bool VP_CompareBuffer(BYTE port, BYTE* buffer, WORD seed);
// The enabled diagnostics; result_code receives 0 or the code of the failed check. nand_time
// (at least 512 bytes) receives the last NAND time record: u32 program, read and erase time.
bool VP_PROC_FlashInterfaceTest(BYTE port, BYTE* nand_time, std::size_t size, BYTE& result_code);
// The firmware's DRAM test; on a failed test the first two reply bytes go to result (at least
// 2 bytes). status receives the last status byte.
bool VP_PROC_DramTest(BYTE port, BYTE* result, std::size_t result_bytes, BYTE& status);
// The DRAM tool command's test: pumps the caller's messages while it waits; on pass the eight
// result sectors from controller RAM go to buffer (at least kDramToolResultBytes).
bool VP_PROC_DramToolTest(BYTE port, BYTE* buffer, std::size_t size, BYTE& status);

namespace qx {
// The number of 3 s waits after which the DRAM test gives up: DramSize (MB) / 30, uncut, so a
// larger DRAM always gets a longer limit.
DWORD DramPollLimit(DWORD dram_size_mb);
}  // namespace qx
