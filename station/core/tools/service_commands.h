// The bring-up and repair commands of the station window that act on the connected drives one by
// one (jumps, calibration, code-block erase, SPI programming, chip IDs, the DRAM tool test,
// partition wiping, the GPIO probe), and the file commands of its menus that need no window
// (flash list reload, log clean-up, the device-panel geometry).
// No window: messages come back as texts with their caption and icon; the window shows them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qxlib/base/settings_records.h"

namespace platform {
class DriveHold;
}

namespace station {

inline constexpr char kNoConnectedDevice[] = "No connected device!!";

// A message box the window shows for a command.
struct ServiceMessage {
  enum class Icon { Information, Warning, Error };
  std::string text;
  std::string caption;
  Icon icon = Icon::Information;
  bool operator==(const ServiceMessage&) const = default;
};
using ServiceMessages = std::vector<ServiceMessage>;

// The ports of the connected drives: device slots 0-15 in order, each through
// g_DeviceToPortMap, skipping unmapped slots and ports whose record is not ready.
std::vector<BYTE> ConnectedPorts();

// The drives of a command on the drives, each held for the whole command as a run holds its
// drive (platform::DriveHold): opened once and kept exclusively, so that no other program's
// command comes between the command's own; a drive another program has open is refused and the
// command's requests to it fail. Every command below holds the drives it walks; a tool window
// holds its drive for each of its actions.
class HeldDrives {
 public:
  explicit HeldDrives(const std::vector<BYTE>& ports);
  ~HeldDrives();
  HeldDrives(const HeldDrives&) = delete;
  HeldDrives& operator=(const HeldDrives&) = delete;

 private:
  std::vector<std::unique_ptr<platform::DriveHold>> holds_;
};

// Every connected drive into its ROM loader (vendor mode on, jump with event 1), into its system
// firmware (pump runs after each drive), or through the flash-interface calibration; then one
// second's wait. Results of single drives are trace lines only.
void JumpAllToLoader();
void JumpAllToSystem(const std::function<void()>& pump);
void CalibrateAll();

// The code blocks of every connected drive erased through its diagnostic firmware (after the
// window copied its pages and derived the parameters). "Erase Code Block Done!" only when every
// drive was erased; a failed image check or a failed diagnostic step gives
// "Erase Code Block Fail!". The first drive whose erase fails ends the walk.
std::string EraseCodeBlocks();

// The controller's SPI flash of the selected drives programmed from `file`: erased once, then
// written in pages of 4,096 bytes (the last page filled with 0xFF), each sent as 8 sectors.
// `selection` is a port number as the panels show it, 0 for every connected drive. The file is
// read before anything is erased; an empty or unreadable file, a drive not in its diagnostic
// firmware, a failed erase or write and a selection that names no connected drive fail.
// Returns the messages in order; the last is "Download BIN to SPI pass\n" or
// "Download BIN to SPI failed!\n".
ServiceMessages ProgramSpi(const std::string& file, int selection);

// The three chip ID e-fuse words (152, 153, 154) of every connected drive, read through its
// diagnostic firmware. Each drive starts from zero words, so no text mixes two drives; the text
// ("%08x  %08x  %08x") is the last drive's. Failed diagnostic steps add their message.
struct ChipIdResult {
  std::string text = "00000000  00000000  00000000";
  ServiceMessages messages;
};
ChipIdResult ReadChipIds();

// The DRAM tool test on the first connected drive: its 4,096-byte result written to
// "Draminfo.bin" in `folder` (an earlier file deleted first), and the DRAM debug tool
// "DramTool/QelvoDebugTool" of `folder` to be started there. `dram_type_chosen` is false while
// the window's DRAM type is "None".
struct DramToolResult {
  ServiceMessages messages;
  bool start_tool = false;
  std::string tool;  // the tool's path when it is to be started
};
DramToolResult DramToolTest(const std::string& folder, bool dram_type_chosen);

// Wipes the partition table (first 4 KiB) of the drives in their system firmware that carry an
// NTFS data partition, when the settings allow it: ports 1 to g_PortCount, `selection` a port
// number as the panels show it or 0 for all. Each wiped disk then reads its layout again. A port
// whose wipe the system refused is named in a message.
ServiceMessages DelPartitions(int selection);

// The GPIO state of every connected drive read five times, traced.
void ProbeGpio();

// Reloads the flash list from `path`. On failure the list as it was (entries, vendor names,
// bounds, version) stays whole and false is returned.
bool ReloadFlashList(const std::string& path, int& vendor_count, int& entry_count);

// Deletes the "*.txt" files of the log folder that are plain files writable by their owner and
// not hidden (no leading dot); links are not followed. The station's own files of the tool folder
// `tool_folder` and the settings file in use `settings_path` (StationOwnFiles) stay, wherever the
// log folder lies. Returns the number deleted.
int ClearLogFiles(const std::string& folder, const std::string& tool_folder, const std::string& settings_path);
// The station's own files: the note of the settings file in use, the record of serial numbers
// given, the settings file in use, its note of unconfirmed settings and the tool folder's lock.
std::vector<std::string> StationOwnFiles(const std::string& tool_folder, const std::string& settings_path);

// True when a settings file chosen for loading is the flash list (names compared without case).
bool IsFlashListFile(const std::string& chosen, const std::string& flash_list_name);

// Position and size of a device panel and of its controls in the list (one row per device) and
// block (four by four) layouts; slot 0-15.
struct PanelGeometry {
  int left = 0, top = 0, width = 0, height = 0;
  int sn_left = 0, sn_top = 0;
  int gauge_left = 0, gauge_top = 0;
  int cft_left = 0, cft_top = 0;
  int info_left = 0, info_top = 0;
  int sequence_left = 0, sequence_top = 0;
};
PanelGeometry DevicePanelGeometry(bool block, int slot);

}  // namespace station
