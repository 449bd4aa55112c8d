// The sorting firmware's parameter page: the flash description, four command segments from the
// microcode file, the LDPC tables, the read-retry table with the RDT and MPT setting blocks, and
// the drive's timing page, each at the position the image's parameter map gives. Every position
// of the map is checked against the page buffer before anything is written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxlib/base/settings_records.h"

inline constexpr std::size_t kRetryTableBytes = 2048;
inline constexpr std::size_t kRdtSettingBytes = 202;
inline constexpr std::size_t kMptSettingBytes = 112;
inline constexpr std::size_t kRetryTableAt = 1024;  // from the retry offset
inline constexpr std::size_t kMptSettingAt = 3072;  // from the retry offset
inline constexpr std::size_t kTmcPageBytes = 16384;
inline constexpr std::size_t kTmcMatrixOdtAt = 12848;  // inside the timing page

// Fills the parameter page for a port (serial number text for the RDT block). False, with a
// trace, when the map does not fit the buffer (nothing written) or a block cannot be built.
bool Write_SORT_FW_PARAM(std::uint8_t port, const char* serial_number, std::uint8_t* page, std::size_t size);

// The single writers; each expects a map already checked against the buffer.
bool Write_SORT_FW_DPD_Param(std::uint8_t port, std::uint8_t* page);
void Write_Tamrik_GDP_FW_CMD_BIN(std::uint8_t* page);
void Write_SORT_FW_LDPC_Table(std::uint8_t port, std::uint8_t* page);
bool Write_SORT_FW_RetryTable(std::uint8_t port, const char* serial_number, std::uint8_t* page, std::size_t size);
void Write_Tamrik_GDP_FW_TMC_Table_Param(std::uint8_t port, std::uint8_t* page);

// The read-retry table of the port's flash (2,048 bytes, 0xAA where nothing else goes) and the
// port's shift-read counts. False when its BIN type and retry type need the retry file and the
// file, or the record naming the flash in it, is missing.
bool GetRetry(std::uint8_t port, std::uint8_t* table);
// Reads the retry file into the table and sets the port's TLC shift-read count from the
// position of the record that names the flash. 1 when read, 0 when the file or the record is
// missing.
int ReadRetryFile(std::uint8_t port, std::uint8_t* table, std::uint8_t retry_type);
// The 202-byte RDT setting block of a port.
void SetRDT(std::uint8_t* block, std::uint8_t port, const char* text);
// The 112-byte MPT setting block.
void GetMPTSet(std::uint8_t* block);
// Zeroes the destination and reads size bytes of the file at offset into it; a short file leaves
// the missing tail zero (with an "Over Space" trace).
void ReadFileSegment(std::uint8_t* destination, const char* path, std::uint32_t size, std::uint32_t offset);

namespace qx {

// Shift-read counts of the RDT block, per port: GetRetry sets them, SetRDT reads them, so
// workers of several drives never share one value.
struct ShiftReadCounts {
  BYTE TLCShiftReadCnt = 0;
  BYTE SLCShiftReadCnt = 0;
};
extern ShiftReadCounts g_ShiftReadCnt[kPortCount];

// BlockUnitStageWR, capped at the block units per die of the chosen flash.
WORD CappedBlockUnitStageWR();
// Lowers the BlockUnitStageWR setting to its cap. The run calls this once, before its workers
// start; SetRDT itself only writes the capped value into the block.
void CapBlockUnitStageWR();

}  // namespace qx
