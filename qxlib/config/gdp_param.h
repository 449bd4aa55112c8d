// Parameter images of the diagnostic firmware: the 1,536-byte init block sent with the init
// command, and the patches written into the diagnostic code part (the one carrying "QXGDP" at
// byte 448) before it goes to controller RAM.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kGdpInitBlockBytes = 1536;
// Image offsets of the patches.
inline constexpr std::size_t kGdpTimingPatchAt = 512;
inline constexpr std::size_t kGdpMatrixOdtPatchAt = 768;
inline constexpr std::size_t kGdpDescriptionPatchAt = 1248;
inline constexpr std::size_t kGdpDecoderTableAt = 4096;
inline constexpr std::size_t kGdpEncoderTableAt = 14632;

// 1 while the main window's auto detection runs, else 0.
int IsAutoDetectRunning();

// Clears the block and fills it for the port. False when the die list cannot be built (the
// block then holds the other fields and no die list); the block must not be sent then.
bool Write_GDP_Init_Param(std::uint8_t port, std::uint8_t* init_data);

// Patches of the diagnostic code part; each takes the part's buffer and its size and returns
// false, writing nothing, when the part is too small for it.
bool Write_Tamrik_GDP_FW_DPD_Param(std::uint8_t port, std::uint8_t* part, std::size_t size);
bool Write_Tamrik_GDP_FW_TMC_Param(int port, std::uint8_t* part, std::size_t size);
bool Write_Tamrik_GDP_FW_LDPC_Table(int port, std::uint8_t* part, std::size_t size);

// Steps of the buffered loader for the first controller family: each only traces its name.
void Write_Pindle_GDP_FW_DPD_Param();
void Write_Pindle_GDP_FW_TMC_Param();
void Write_Pindle_GDP_FW_CMD_BIN();
void Write_Pindle_GDP_FW_LDPC_Table();
void Write_Pindle_GDP_FW_OP_BIN();
