// Loading the diagnostic firmware ("GDP.bin") into controller RAM through the ROM loader and
// starting it, handing it the init block, the GPIO register read, and the NAND interface
// calibration (a ZQ calibration and two delay-line scans) that yields the port's 16 KiB timing
// page. Waits go through the platform clock; a stop request ends them with failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "qxlib/base/settings_records.h"

inline constexpr std::size_t kGdpSlotBytes = 245'760;  // one load slot
inline constexpr int kGdpSlots = 16;
inline constexpr std::size_t kGdpCertBytes = 3072;
inline constexpr DWORD kGdpCertFileOffset = 1024;
inline constexpr std::size_t kInitBlockBytes = 1536;
inline constexpr std::size_t kTmcPageBytes = 16'384;
inline constexpr std::size_t kTmcZqAt = 12'304;
inline constexpr std::size_t kTmcWindowsAt = 16;
inline constexpr DWORD kGpioRegister = 0x0600D104;
inline constexpr std::size_t kLcdlDieIndexes = 128;  // 8 channels x 16 delay lines

// The buffered image: slot j holds code part j; the certificate data of the image file.
extern BYTE g_GdpImageBuf[kGdpSlots][kGdpSlotBytes];
extern BYTE g_GdpCertBuf[kGdpCertBytes];

// Reads every part of "GDP.bin" (AP_GDPBins) into its slot, and the certificate data. False when
// the file cannot be opened or read, or a part does not fit its slot (nothing is copied then).
bool VP_ReadGDPtoBuffer();
// Writes the buffered image to the drive's RAM and starts it.
bool VP_LoadGDPFromBuffer(BYTE port);
// Loads "GDP.bin" from its file and starts it: 1 when the diagnostic firmware runs, else 0.
// A drive already running it is left alone unless force is set; with parameters set the
// diagnostic code part is patched with the drive's parameters before it is sent.
int VP_LoadGDP(BYTE port, BYTE force, BYTE parameters);
// Sends length bytes read from the file's current position: to RAM at address, or (rsa set) as
// signature data of the given kind and value. Pieces of at most 128 sectors, the last one
// zero-padded to whole sectors.
bool VP_WriteCodeToMemNew2(BYTE port, std::FILE* file, DWORD address, DWORD length, BYTE rsa, BYTE rsa_kind,
                           BYTE parameters);
// Fills the init block for the port and sends its first two sectors. False when the block cannot
// be built (nothing is sent) or the drive refuses it.
bool VP_InitGDP(BYTE port, std::span<BYTE, kInitBlockBytes> init_block);
// The 16 bytes of the GPIO register block.
bool VP_GetGPIOValue(BYTE port, std::span<BYTE, 16> value);
// ZQ calibration and both delay-line scans; on success the port's timing page is replaced and
// written to "tmc_para.bin".
bool VP_Calibration(BYTE port);
// One delay-line scan (0 or 1) with the first sector of data as its settings; its result sector
// is read into the start of data.
bool VP_GetLcdlResult(BYTE port, std::span<BYTE, kTmcPageBytes> data, BYTE scan, DWORD valid_range, DWORD loop_count);
// Checks the windows of every channel that has a die and writes their centres: scan 0 as u16 at
// index d of output (256 bytes), scan 1 as 16-byte records (u32 centre, u32 first-scan centre of
// first_centres) at index d (2,048 bytes). False at the first absent or reversed window.
bool lcdl_rslt_analysis(std::span<const BYTE> result, std::span<BYTE> output, std::span<const BYTE> first_centres,
                        BYTE scan);
