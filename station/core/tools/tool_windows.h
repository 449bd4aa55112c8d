// What the station's small tool windows show and store, without a widget: the number edits'
// integer conversion, the 34-column hex grid, the check-flash tool's page operations, the device
// information pages, the error log lines of a failed drive, the flash detection candidates, the
// LUN selection record, the barcode entries, the God Mode layout and the watermark settings.
// The windows in station/forms only read their controls, call these and show the result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qxlib/base/settings_records.h"

namespace station {

// ---- Number edits ------------------------------------------------------------------------------

// The class library's integer conversion: blanks before the number, an optional sign, then
// decimal digits, or hexadecimal digits after "$", "0x" or "x" (either case, at most eight, kept
// as the 32-bit pattern). Anything else, or a value beyond 32 bits, gives nullopt.
std::optional<int> StrToInt(const std::string& text);
// The message of a failed conversion: "'abc' is not a valid integer value".
std::string ConversionErrorText(const std::string& text);

// ---- Hex grid ----------------------------------------------------------------------------------

inline constexpr int kHexGridColumns = 34;
using HexGridRow = std::array<std::string, kHexGridColumns>;
// Row 0: "Offset (Hex)", the digits 0..F over columns 1-16 and 18-33, column 17 empty.
HexGridRow HexGridHeader();
// "0x%08X" of (row - 1) x 16 for data row `row` (1-based).
std::string HexGridOffset(int row);
// The header and bytes / 16 data rows: offset, 16 bytes as "%02X", an empty column, and the
// same bytes as one character each (the character of the byte's code, unfiltered).
std::vector<HexGridRow> HexGridRows(const BYTE* data, std::size_t bytes);

// ---- Check-flash tool --------------------------------------------------------------------------

inline constexpr std::size_t kCheckFlashBufferBytes = 65'536;
inline constexpr int kCheckFlashChannels = 8;  // one grid and one tab per channel 0..7

// Loads and starts the diagnostic firmware (forced), enables vendor commands, initialises the
// firmware and switches it to legacy mode. Returns the texts of the message boxes for the steps
// that failed (the window goes on after each).
std::vector<std::string> CheckFlashPrepare(int port);

struct PageRequest {
  BYTE channel = 0;
  BYTE bank = 0;
  WORD block = 0;
  WORD page = 0;
  int ldpc_item = 0;        // 0 "Loader" (rate 0, 8 sectors), 1 "Normal" (ucLdpcMode, bPageSector)
  int block_type_item = 0;  // 0 loader block, 2 TLC, any other SLC
  bool scramble = true;
};
struct PageResult {
  bool ok = false;
  int sectors = 0;
  std::vector<BYTE> buffer;  // at least 65,536 bytes, and always the whole page
  std::string memo;          // the failure text for the status memo; empty on success
};
// Reads one page; a failed read's memo names the status, with "Read Empty!" (28) or
// "Read UNC!" (29) after it.
PageResult CheckFlashReadPage(int port, const PageRequest& request);
// Fills the page with the pattern's low byte and writes it.
PageResult CheckFlashWritePage(int port, const PageRequest& request, int pattern);
// Erases a block (item 1 of each choice: "Non-SLC", "Non-Single Plane"); the memo on failure.
std::string CheckFlashEraseBlock(int port, BYTE channel, BYTE bank, WORD block, int block_type_item,
                                 int plane_type_item);

// ---- Device information ------------------------------------------------------------------------

struct DeviceIdentity {
  bool identified = false;  // false: the identify edits keep what they showed
  std::string model, serial, firmware;
  DWORD capacity_mb = 0;
  std::string gpio;  // "GPIO(16,7,6): b2.0,b0.7,b0.6"
};
DeviceIdentity ReadDeviceIdentity(int port);

struct FlashIdRow {
  std::string number, status, channel, ce;
  std::array<std::string, 6> id;
};
// The dies the settings' die map enables, with their flash IDs read in the drive's current
// program (a loader-mode drive is first given the diagnostic firmware) and a pass/fail mark from
// the flash module. Tables of 8 channels x 8 dies; MaxPhyBank 0 lists nothing.
std::vector<FlashIdRow> ReadFlashIdList(int port);

// The first 4 KiB of controller RAM; nullopt when the read fails.
std::optional<std::vector<BYTE>> ReadControllerSram(int port);

// ---- Error log ---------------------------------------------------------------------------------

// The memo entries that explain the port's failure (each entry exactly as added, line breaks
// included), from its error code, sub-code and detail buffer. Writes the traces and, for a
// Pre-Format failure, the raw dump "PF_ERR.raw". Every read stays within the 2,048-byte buffer
// and the bad-block table; a missing buffer reads as zeros.
std::vector<std::string> ErrorLogLines(int port);
// The entries joined as the memo shows them: each entry on its own line, "\r\n" and an inner "\n"
// as line breaks (a trailing "\r\n" leaves an empty line, a trailing "\n" alone none).
std::string ErrorLogText(const std::vector<std::string>& entries);

// ---- Flash detection result --------------------------------------------------------------------

// "Legacy", "Toggle 2.0" ... "ONFI 4.0" for 0..10, else "Unknown".
std::string InterfaceTypeName(int type);
// One line per candidate of DetectCandidate* (detect_candidates.h): unique name, "  /  ", full name, " (", interface, ")", " (", planes,
// " Plane)". A candidate outside the flash list gives an empty line.
std::vector<std::string> DetectCandidateLines();

// ---- LUN selection -----------------------------------------------------------------------------

struct LunStatusRecord {
  DWORD ChNum = 0;
  DWORD CeNum = 0;
  DWORD DiePerCe = 0;
  BYTE ChCeSelect[kMaxChannels][kMaxCEs] = {};
  BYTE LunSelect[kMaxChannels][kMaxCEs][kMaxLuns] = {};
};
extern LunStatusRecord gLunStatus;
struct LunBounds {
  int channels, ces, luns;  // ChNum, CeNum, DiePerCe clamped to 8, 4 and 4
};
LunBounds ClampedLunBounds(const LunStatusRecord& status);
// Width ChNum x 120 + 20 and height CeNum x 60 + 60, from the clamped counts.
std::pair<int, int> LunWindowSize(const LunStatusRecord& status);

// ---- Barcode input box -------------------------------------------------------------------------

// The edit's length limit in mode kBarcodeSerialNumber or kBarcodePsid (discovery.h): SNLength
// when it is 1..39, else 39, for serial numbers; 32 for a PSID.
int BarcodeLengthLimit(int mode, int sn_length);
// Stores the entry for the port in the port record and in gJMGlobal (serial number in mode 1,
// PSID in mode 4, nothing else), each copy cut to its field; with its trace line.
void StoreBarcode(int mode, int port, const std::string& text);

// ---- God Mode ----------------------------------------------------------------------------------

extern BYTE g_bGodMode;
struct GodModeLayout {
  bool thresholds_visible;  // LDPCReadEmptyThresholdGroupBox and the five threshold edits
  int other_setting_height;
  int dram_label_top;
  int dram_combo_top;
};
GodModeLayout GodModeLayoutFor(bool on);
inline constexpr const char* kGodModeThresholdEdits[] = {
    "CloseBlockRefreshThresholdLabeledEdit", "HeaderBlockRefreshThresholdLabeledEdit",
    "CodeBlockThresholdLabeledEdit", "SWLThresholdLabeledEdit", "SwitchECThresholdLabeledEdit"};

// ---- Watermark ---------------------------------------------------------------------------------

struct WatermarkSettings {
  bool enabled = false;
  std::string text = "Watermark String";
  int location = 0;  // 0 beside the main window, else the screen origin
};
// [Setting] EnWatermark, WatermarkString and WatermarkLocation of the settings file; defaults for
// a missing file or key.
WatermarkSettings ReadWatermarkSettings(const std::string& ini_path);

}  // namespace station
