// Writing a firmware download into a drive's loader blocks through the diagnostic firmware: one
// page to every loader block, the info page, the table pages of the download, the whole
// sequence with its step codes, the writers of the single page kinds, the sorting firmware in
// the SPI flash and the upload of the code pages for the debug dumps.
//
// The page buffer handed to these is the caller's response buffer (at least
// kDownloadBufferBytes); the writers overwrite it page after page. The table list holds the 59
// pages of indexes 9-67, one flash page each.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxlib/proc/loader_layout.h"

inline constexpr std::size_t kDownloadBufferBytes = 16384 + 2;
// Largest SPI image plus sorting firmware that the SPI writer takes.
inline constexpr std::size_t kSpiImageMaxBytes = 2u << 20;

// The download and its steps.

// Writes one page (sectors x 512 bytes of buffer, buffer holding size bytes) to every loader
// block of the port: each copy of each existing die, or with EnWritePageToAllDie once per copy
// through the interleaved write. True when every write passed.
bool VP_WriteDataToLoaderBlock(BYTE port, WORD page_no, BYTE mode, BYTE mode2, BYTE* buffer, std::size_t size,
                               int sectors, BYTE option);
// Builds the info page and the port's image placement in page and writes it at page 0.
bool VP_Tamrik_FillInfoPage(BYTE port, BYTE* page, std::size_t size);
// Fills the table list (list_bytes at least 59 flash pages): from the port's table image after
// a preformat, else from the drive's first valid system-firmware loader block. After a
// preformat the defect, early (and remap) pages are checked for their signatures; a mismatch
// leaves 0xD0/0xD1/0xD2, the channel and the page in the response buffer.
bool VP_GetTables(BYTE port, BYTE* response, std::size_t response_bytes, BYTE* page_list, std::size_t list_bytes);
// The whole download in its order; a failed page group leaves its step code in byte 1 of the
// response buffer and the page that was being written from byte 2. Inputs that cannot be
// written (a layout that does not fit, an OPAL or UEFI image larger than its pages) are refused
// before anything is written.
bool VP_DownloadToLoaderBlock(BYTE port, BYTE* response, std::size_t response_bytes, BYTE* page_list,
                              std::size_t list_bytes, const char* serial_number, const char* eui64, const char* psid);

// Writers of the single page kinds, the SPI flash and the upload.

bool VP_WriteCertPage(BYTE port, BYTE* buffer, std::size_t size);
bool VP_Tamrik_WriteLdpcPage(BYTE port, BYTE* buffer, std::size_t size);
bool VP_WriteSlotPage(BYTE port, BYTE* buffer, std::size_t size);
bool VP_WriteTablePage(BYTE port, BYTE* buffer, std::size_t size, const BYTE* page_list, std::size_t list_bytes);
bool VP_WriteOpalPage(BYTE port, BYTE* buffer, std::size_t size, const char* psid);
bool VP_WriteNandMemPage(BYTE port, BYTE* buffer, std::size_t size);
bool VP_WriteUefiPage(BYTE port, BYTE* buffer, std::size_t size);
bool VP_WriteTMCTablePage(BYTE port, BYTE* buffer, std::size_t size);
bool VP_WritePatternPage(BYTE port, BYTE* buffer, std::size_t size, const char* serial_number);
bool VP_WriteCodePage(BYTE port, BYTE* buffer, std::size_t size, const char* serial_number, const char* eui64);
bool VP_WriteSPICode(BYTE port, const char* serial_number);
// Reads the sorting firmware (from file offset 4096) into buffer (capacity bytes) and fills its
// parameter block; length receives the bytes read. False when the file cannot be read or does
// not fit.
bool VP_LoadSortBin(BYTE port, BYTE* buffer, std::size_t capacity, const char* serial_number, std::size_t& length);
bool VP_UploadCodeFromFlash(BYTE port, BYTE* buffer, std::size_t size);

namespace qx {

// The version page (index 41) of a port into page (page_bytes, at most 16 KB of content).
void BuildVersionPage(BYTE port, BYTE* page, std::size_t page_bytes);
// The erase-count page half (0 or 1) of a port into page.
void BuildEraseCountPage(BYTE port, int half, BYTE* page, std::size_t page_bytes);
// Patches the header of an SPI image (at least 0x40 bytes) with the sorting image's lengths.
void PatchSpiHeader(BYTE* image, DWORD part0_length, DWORD part1_length);
// Number of pages an OPAL or UEFI file of size bytes takes on page_bytes pages.
std::uint32_t ImagePages(std::uint64_t size, std::uint32_t page_bytes);

}  // namespace qx
