/*
 * Runs the bring-up and repair commands that the station window starts on its drives, and the
 * menu's file work that needs no window. A drive command first collects its ports, then keeps them
 * in a HeldDrives object while it sends vendor requests one drive at a time, so the holds last
 * until that object goes out of scope. Commands that need the diagnostic firmware go through
 * PrepareGdp, whose result tells them which step failed. Outcomes travel back as texts, message
 * lists or flags for the caller to show, while finer detail goes to the trace. The drive state
 * lives in the global port records and settings, which are read here without a lock.
 */
#include "station/core/tools/service_commands.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "platform/device.h"
#include "platform/volumes.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/config/image_files.h"
#include "qxlib/proc/gdp_load.h"
#include "qxlib/proc/host_io.h"
#include "qxlib/proc/mode_control.h"
#include "qxlib/proc/steps_checks.h"
#include "qxlib/proc/steps_results.h"
#include "qxlib/proc/sys_reads.h"
#include "qxlib/transport/vendor_commands.h"
#include "station/core/run/run_state.h"
#include "station/core/run/serial_plan.h"
#include "station/core/settings/station_settings.h"

namespace fs = std::filesystem;

namespace station {
namespace {

// One scratch buffer of this size serves a whole walk: its start is the init block of PrepareGdp,
// and later the same memory receives the answers of the erase or e-fuse requests.
constexpr std::size_t kServiceBufferBytes = 256 * 1024;
// Must stay equal to kSpiPageSectors sectors of 512 bytes (8 x 512 = 4096), since ProgramSpi steps
// through the file by this size and sends the sector count beside it.
constexpr std::size_t kSpiPageBytes = 4096;
constexpr int kSpiPageSectors = 8;
constexpr std::size_t kDramInfoBytes = 4096;
constexpr char kSpiFailed[] = "Download BIN to SPI failed!\n";
constexpr char kSpiPassed[] = "Download BIN to SPI pass\n";

// The range is tested before the record is read, so a port number taken from a map or a setting
// cannot index outside PortDevInfo.
bool Ready(int port) { return port >= 0 && port < kPortCount && PortDevInfo[port].dwDeviceReady != 0; }

// Load, start and leave the diagnostic firmware in its legacy command set; false (with the
// failing step's trace) when one of the steps fails.
enum class GdpStep { kLoaded, kLoadFailed, kInitFailed, kLegacyFailed };
// Leaves the drive ready for legacy diagnostic commands, in the fixed order load, init, switch;
// the first failing step ends it. The whole buffer is cleared first, so the init block starts from
// zeros and nothing of the previous drive's answers remains in it. The buffer must hold at least
// kInitBlockBytes.
GdpStep PrepareGdp(BYTE port, std::vector<BYTE>& buffer) {
  std::fill(buffer.begin(), buffer.end(), BYTE{0});
  VP_EnableVendorCmd(port, 1);
  if (VP_LoadGDP(port, 1, 1) != 1) {
    DebugPrint("######### - [%d]Load GDP fail!\n", port);
    return GdpStep::kLoadFailed;
  }
  VP_EnableVendorCmd(port, 1);
  if (!VP_InitGDP(port, std::span<BYTE, kInitBlockBytes>(buffer.data(), kInitBlockBytes))) {
    DebugPrint("######### - [%d]Initial GDP fail!\n", port);
    return GdpStep::kInitFailed;
  }
  // The answer 2 alone counts as a failure here; other values pass as loaded. This step writes no
  // trace of its own, so the callers report it.
  if (VC_GDP_CmdSwitchToLegacy(port) == 2) return GdpStep::kLegacyFailed;
  return GdpStep::kLoaded;
}

// The format must take exactly one int. Texts longer than 159 characters are cut, not overrun.
std::string Formatted(const char* format, int value) {
  char text[160];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

// The result follows slot order, not port order, and that order decides which drive DramToolTest
// takes and whose text ReadChipIds returns. It is a snapshot: a drive that arrives later is not in
// it.
std::vector<BYTE> ConnectedPorts() {
  std::vector<BYTE> ports;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    const WORD port = g_DeviceToPortMap[slot];
    if (port == kUnmappedSlot || !Ready(port)) continue;
    ports.push_back(static_cast<BYTE>(port));
  }
  return ports;
}

// Opens one hold per port in the order given and skips numbers beyond the port table. A refused
// hold is not reported here; it shows as failing requests later.
HeldDrives::HeldDrives(const std::vector<BYTE>& ports) {
  for (BYTE port : ports) {
    if (port < kPortCount) holds_.push_back(std::make_unique<platform::DriveHold>(PortDevInfo[port].sDevicePath));
  }
}

// Defined here because the header only declares DriveHold, and destroying the unique_ptr members
// needs the complete type.
HeldDrives::~HeldDrives() = default;

// The final wait runs while the drives are still held, as `held` is destroyed after it. The same
// holds for the system jump and the calibration below.
void JumpAllToLoader() {
  const std::vector<BYTE> ports = ConnectedPorts();
  HeldDrives held(ports);
  for (BYTE port : ports) {
    VP_EnableVendorCmd(port, 1);
    VP_JumpToLoader(port, 1);
  }
  DelayMs(1000);
}

// `pump` may be empty. It runs on the calling thread between two drives, so a long walk can let
// its caller work in the meantime; the holds stay in force during it.
void JumpAllToSystem(const std::function<void()>& pump) {
  std::vector<BYTE> buffer(kIdentifyBytes);
  const std::vector<BYTE> ports = ConnectedPorts();
  HeldDrives held(ports);
  for (BYTE port : ports) {
    VP_EnableVendorCmd(port, 1);
    // Cleared for each drive, so that identify data of the one before cannot be taken for this
    // one's.
    std::fill(buffer.begin(), buffer.end(), BYTE{0});
    VP_JumpToSystem(port, std::span<BYTE, kIdentifyBytes>(buffer.data(), kIdentifyBytes));
    if (pump) pump();
  }
  DelayMs(1000);
}

// Answers of the calibration are not looked at, so one failing drive does not stop the walk.
void CalibrateAll() {
  const std::vector<BYTE> ports = ConnectedPorts();
  HeldDrives held(ports);
  for (BYTE port : ports) {
    VP_EnableVendorCmd(port, 1);
    VP_Calibration(port);
  }
  DelayMs(1000);
}

// Two kinds of failure are treated differently: a drive that cannot be prepared is skipped and the
// walk goes on, while a failed erase returns at once. Either way the text is the failing one,
// since all_erased never goes back to true.
std::string EraseCodeBlocks() {
  bool all_erased = true;
  if (qx::CheckNandMemBin() != 1) {
    DebugPrint("######### - EraseCodeBlockClick fail! - CheckNandMemBin\n");
    all_erased = false;
  } else {
    std::vector<BYTE> buffer(kServiceBufferBytes);
    const std::vector<BYTE> ports = ConnectedPorts();
    HeldDrives held(ports);
    for (BYTE port : ports) {
      const GdpStep step = PrepareGdp(port, buffer);
      if (step != GdpStep::kLoaded) {
        // PrepareGdp has already traced a failed load or init; the failed switch is traced here,
        // so each failing drive leaves its reason before the "skipped" line.
        if (step == GdpStep::kLegacyFailed) DebugPrint("######### - [%d]Initial GDP fail!\n", port);
        DebugPrint("######### - [%d]Erase Code Block skipped\n", port);
        all_erased = false;
        continue;
      }
      DelayMs(1500);
      std::fill(buffer.begin(), buffer.end(), BYTE{0});
      if (!VP_PROC_EraseValidLoaderBlock(port, buffer.data(), buffer.size())) {
        DebugPrint("######### - [%d]VP_PROC_EraseValidLoaderBlock fail!\n", port);
        // Returning here leaves the later drives untouched and skips the closing wait; the holds
        // are released by the return.
        return "Erase Code Block Fail!";
      }
    }
  }
  DelayMs(1000);
  return all_erased ? "Erase Code Block Done!" : "Erase Code Block Fail!";
}

// Stops at the first failure, whichever drive it occurs on: drives done before it stay programmed,
// and the one at hand may be left erased or partly written. `finish` appends the closing message,
// so it has to be the last thing called on each way out.
ServiceMessages ProgramSpi(const std::string& file, int selection) {
  ServiceMessages messages;
  auto finish = [&](bool passed) {
    messages.push_back({passed ? kSpiPassed : kSpiFailed, "", ServiceMessage::Icon::Information});
    return messages;
  };
  DebugPrint("######### - asBinFileName is %s\n", file.c_str());
  std::vector<BYTE> image;
  {
    std::ifstream in(file, std::ios::binary);
    if (in) image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that did not open leaves the image empty and a stream error empties it, so both end
    // in the check below, before a drive is held or erased.
    if (!in.good() && !in.eof()) image.clear();
  }
  if (image.empty()) {
    DebugPrint("######### - Can't open spi.bin!\n");
    return finish(false);
  }
  // Rounded up, for the trace only: 10,000 bytes give (10,000 + 4,095) / 4,096 = 3 pages. The
  // write loop finds its own end from the image size.
  const std::size_t pages = (image.size() + kSpiPageBytes - 1) / kSpiPageBytes;
  DebugPrint("######### - RemainPage is %d\n", static_cast<int>(pages));

  int programmed = 0;
  std::vector<BYTE> page(kSpiPageBytes);
  std::vector<BYTE> ports = ConnectedPorts();
  // Selection 0 keeps the list as it is. A port that is not connected leaves it empty, and the
  // command then fails through `programmed` staying 0.
  std::erase_if(ports, [selection](BYTE port) { return selection != 0 && port != selection; });
  HeldDrives held(ports);
  for (BYTE port : ports) {
    VP_EnableVendorCmd(port, 1);
    // Checked before the erase, as this command does not load the diagnostic firmware itself; a
    // drive in another mode ends the whole command.
    if (VP_GetCurrentMode(port) != kModeGDP) {
      messages.push_back({"Please load GDP first!!", "", ServiceMessage::Icon::Information});
      return finish(false);
    }
    if (VC_GDP_CmdEraseSPI(port) != 1) {
      DebugPrint("######### - Error - Erase SPI!\n");
      return finish(false);
    }
    DelayMs(1000);
    for (std::size_t offset = 0; offset < image.size(); offset += kSpiPageBytes) {
      // For 10,000 bytes the offsets are 0, 4096 and 8192, and the last count is 1,808; the other
      // 2,288 bytes of that page stay 0xFF, which is what erased flash reads as.
      const std::size_t count = std::min(kSpiPageBytes, image.size() - offset);
      std::fill(page.begin(), page.end(), BYTE{0xFF});
      std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), count, page.begin());
      const int written = VC_GDP_CmdWriteSPI(port, static_cast<DWORD>(offset), static_cast<DWORD>(count), page.data(),
                                             kSpiPageSectors);
      DebugPrint("######### - SpiDstAddrOffset is 0x%04X, ReadCnt is %d\n", static_cast<unsigned>(offset),
                 static_cast<int>(count));
      DelayMs(500);
      // Tested after the trace and the wait, so that the page that failed is the last one in the
      // trace.
      if (written != 1) return finish(false);
    }
    ++programmed;
  }
  return finish(programmed > 0);
}

// A failed preparation adds a message but does not skip the drive: the reads are still tried, and
// words that cannot be read stay zero. The text is overwritten by each drive, while the messages
// add up.
ChipIdResult ReadChipIds() {
  ChipIdResult result;
  std::vector<BYTE> buffer(kServiceBufferBytes);
  const std::vector<BYTE> ports = ConnectedPorts();
  HeldDrives held(ports);
  for (BYTE port : ports) {
    DWORD words[3] = {0, 0, 0};
    switch (PrepareGdp(port, buffer)) {
      case GdpStep::kLoadFailed:
        result.messages.push_back({Formatted("[%d]Load GDP fail!", port), "", ServiceMessage::Icon::Information});
        break;
      case GdpStep::kInitFailed:
        result.messages.push_back({Formatted("[%d]Initial GDP fail!", port), "", ServiceMessage::Icon::Information});
        break;
      case GdpStep::kLegacyFailed:
        result.messages.push_back(
            {Formatted("[%d]SwitchToLegacy GDP fail!", port), "", ServiceMessage::Icon::Information});
        break;
      case GdpStep::kLoaded:
        break;
    }
    DelayMs(1500);
    for (int i = 0; i < 3; ++i) {
      std::fill(buffer.begin(), buffer.begin() + 512, BYTE{0});
      // Word i comes from e-fuse index 152 + i. A failed read leaves that word at zero and goes on
      // to the next.
      if (VC_GDP_CmdReadEfuse(port, static_cast<BYTE>(152 + i), buffer.data(), 1) != 1) continue;
      // On a little-endian host the bytes 78 56 34 12 become the word 0x12345678 and print as
      // "12345678".
      std::memcpy(&words[i], buffer.data(), 4);  // the first four bytes in memory order
      DebugPrint(i == 0 ? "ucBuf0 %x %x %x %x\n" : i == 1 ? "ucBuf1 %x %x %x %x\n" : "ucBuf2 %x %x %x %x\n", buffer[0],
                 buffer[1], buffer[2], buffer[3]);
    }
    char text[40];
    std::snprintf(text, sizeof text, "%08x  %08x  %08x", static_cast<unsigned>(words[0]),
                  static_cast<unsigned>(words[1]), static_cast<unsigned>(words[2]));
    result.text = text;
  }
  return result;
}

// The order of the checks decides what the operator sees: tool, drive, mode, DRAM type. With no
// drive connected the result is empty, without a message and with start_tool false.
DramToolResult DramToolTest(const std::string& folder, bool dram_type_chosen) {
  DramToolResult result;
  const fs::path tool = fs::path(folder) / "DramTool" / "QelvoDebugTool";
  std::error_code error;
  const auto status = fs::status(tool, error);
  // The status call uses the error code, so a missing tool gives a "not found" status and not an
  // exception. Links are followed here.
  const bool runnable = fs::is_regular_file(status) && (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
  if (!runnable) {
    result.messages.push_back({"DramTool don't open!", "Warning", ServiceMessage::Icon::Warning});
    return result;
  }
  const fs::path info = fs::path(folder) / "Draminfo.bin";
  // Removed before the drive checks, so that a command ended by one of them leaves no earlier
  // result to be taken for a new one.
  if (fs::exists(info, error)) {
    DebugPrint("Delete file : %s\n", info.string().c_str());
    fs::remove(info, error);
  }
  const std::vector<BYTE> ports = ConnectedPorts();
  if (ports.empty()) return result;
  const BYTE port = ports.front();
  HeldDrives held({port});
  if (!VP_IsGDPMode(port)) {
    result.messages.push_back({"isn't GDP Mode!", "Warning", ServiceMessage::Icon::Warning});
    return result;
  }
  if (!dram_type_chosen) {
    result.messages.push_back({"select Dram Type!", "Warning", ServiceMessage::Icon::Warning});
    return result;
  }
  std::vector<BYTE> buffer(kDramInfoBytes, 0);
  BYTE status_byte = 0;
  const bool passed = VP_PROC_DramToolTest(port, buffer.data(), buffer.size(), status_byte);
  // Stored for a pass as well as a failure, replacing the step detail that the error log reads for
  // this port.
  PortDevInfo[port].dwStepDetail = status_byte;
  // A failed test adds its message but does not return: the buffer is still written and the tool
  // is still started on it.
  if (!passed) {
    DebugPrint("VP_PROC_DramToolTest Fail!!!\n");
    result.messages.push_back({"DramTool Test Fail!", "Fail", ServiceMessage::Icon::Warning});
  }
  std::ofstream out(info, std::ios::binary | std::ios::trunc);
  if (out) {
    DebugPrint("write file : %s\n", info.string().c_str());
    out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
  }
  result.start_tool = true;
  result.tool = tool.string();
  return result;
}

// Works in two passes: wipe while the drives are held, then have the system read the layouts once
// the holds are gone. A port that fails or is skipped does not stop the others.
ServiceMessages DelPartitions(int selection) {
  ServiceMessages messages;
  std::vector<BYTE> zero(4096, 0);
  std::vector<int> wiped;
  // Port numbers start at 1 here, and the cap keeps a larger g_PortCount inside PortDevInfo.
  const int last = std::min(g_PortCount.load(), kPortCount - 1);
  std::vector<BYTE> ports;
  for (int port = 1; port <= last; ++port) {
    if ((selection == 0 || port == selection) && Ready(port)) ports.push_back(static_cast<BYTE>(port));
  }
  {
    // Held for the wipe only: the layout's read below opens each disk's own node.
    const HeldDrives held(ports);
    for (const BYTE p : ports) {
      const int port = p;
      if (VP_IsLoaderMode(p) || VP_IsGDPMode(p)) continue;
      // A nonzero EnNoCheckPartition passes over the drive without a message, even when it carries
      // an NTFS partition.
      if (VP_FindNtfsPartition(p) == 0 || AP_INIState.EnNoCheckPartition != 0) continue;
      if (AP_INIState.EnDeleteVolumeBeforeMP == 0) {
        // The settings do not allow removing partitions: the operator learns that nothing was done.
        messages.push_back(
            {Formatted("Port %d: the NTFS partition was not removed (EnDeleteVolumeBeforeMP is 0)!", port), "Warning",
             ServiceMessage::Icon::Warning});
        continue;
      }
      // 4,096 zero bytes as 8 sectors from address 0, which covers the partition table at the
      // disk's start.
      if (VA_W_Zero(p, zero.data(), zero.size(), 8, 0) != 1) {
        DebugPrint("######### - VA_W_Zero fail!\n");
        messages.push_back({Formatted("Port %d: the partition table could not be wiped!", port), "Error",
                            ServiceMessage::Icon::Error});
        continue;
      }
      wiped.push_back(port);
    }
  }
  if (AP_INIState.EnDeleteVolumeBeforeMP != 0) {
    // The system reads the layout of each wiped disk again.
    for (int port : wiped) {
      int error = 0;
      auto layout = platform::CurrentVolumeSystem().OpenDiskLayout(PortDevInfo[port].sDevicePath, error);
      if (!layout || !layout->UpdateProperties(error)) DebugPrint("######### - [%d]Rescan fail (%d)\n", port, error);
    }
  }
  return messages;
}

void ProbeGpio() {
  static constexpr const char* kLines[] = {"VP_GetGPIOValue - 21 is %d\n", "VP_GetGPIOValue - 16 is %d\n",
                                           "VP_GetGPIOValue - 15 is %d\n", "VP_GetGPIOValue - 7 is %d\n",
                                           "VP_GetGPIOValue - 6 is %d\n"};
  std::array<BYTE, 16> value{};
  const std::vector<BYTE> ports = ConnectedPorts();
  HeldDrives held(ports);
  for (BYTE port : ports) {
    for (const char* line : kLines) {
      // Cleared before each read, so that a value left by the previous one cannot be traced again.
      value.fill(0);
      VP_GetGPIOValue(port, value);
      DebugPrint(line, value[0]);
    }
  }
}

// The loader fills the global tables directly, hence the full copy beforehand. Both counts are
// written on success only, so after a failure the caller's values still match the restored list.
bool ReloadFlashList(const std::string& path, int& vendor_count, int& entry_count) {
  // The list as it stands is kept aside and put back whole when the new one does not load.
  auto entries = std::make_unique<FlashListEntry[]>(kMaxFlashEntries);
  std::copy(std::begin(FlashList), std::end(FlashList), entries.get());
  std::array<TextField<20>, kMaxFlashVendors> vendors;
  std::copy(std::begin(FlashVendorName), std::end(FlashVendorName), vendors.begin());
  std::array<int, kMaxFlashVendors> bounds;
  std::copy(std::begin(VendorBounds), std::end(VendorBounds), bounds.begin());
  const std::string version = sFlashIniVer;

  int vendors_read = 0;
  int entries_read = 0;
  if (LoadFlashList(path, vendors_read, entries_read)) {
    vendor_count = vendors_read;
    entry_count = entries_read;
    return true;
  }
  std::copy(entries.get(), entries.get() + kMaxFlashEntries, std::begin(FlashList));
  std::copy(vendors.begin(), vendors.end(), std::begin(FlashVendorName));
  std::copy(bounds.begin(), bounds.end(), std::begin(VendorBounds));
  sFlashIniVer = version;
  return false;
}

std::vector<std::string> StationOwnFiles(const std::string& tool_folder, const std::string& settings_path) {
  return {SettingsInUseNotePath(tool_folder), SerialRecordPath(tool_folder), settings_path,
          UnconfirmedNotePath(settings_path), ToolFolderLockPath(tool_folder)};
}

// Files are passed over in a fixed order of tests: name, own file, type, permission. An unreadable
// folder gives 0, and an error while walking ends the loop with the count so far.
int ClearLogFiles(const std::string& folder, const std::string& tool_folder, const std::string& settings_path) {
  // The station's own files are compared by the file they name, however the paths are written.
  auto same_file = [](const fs::path& path) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : canonical;
  };
  std::vector<fs::path> own;
  for (const std::string& path : StationOwnFiles(tool_folder, settings_path)) own.push_back(same_file(path));
  int deleted = 0;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    // The extension is compared exactly, so "RUN.TXT" stays where "run.txt" goes.
    if (name.empty() || name[0] == '.' || path.extension() != ".txt") continue;
    if (std::find(own.begin(), own.end(), same_file(path)) != own.end()) continue;
    std::error_code status_error;
    // Asks about the entry itself, not its target, so a link fails the regular-file test and is
    // kept.
    const fs::file_status status = fs::symlink_status(path, status_error);
    if (status_error || !fs::is_regular_file(status)) continue;
    if ((status.permissions() & fs::perms::owner_write) == fs::perms::none) continue;
    if (fs::remove(path, status_error)) ++deleted;
  }
  return deleted;
}

// Folders play no part: a file of the same name in another folder also counts as the flash list.
// The conversion to unsigned char is needed because tolower is undefined for negative values.
bool IsFlashListFile(const std::string& chosen, const std::string& flash_list_name) {
  auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  return lower(fs::path(chosen).filename().string()) == lower(fs::path(flash_list_name).filename().string());
}

// The values fill PanelGeometry in its declared order, so reordering those fields breaks both
// layouts. In the block layout slot 6 sits in column 2, row 1, at left 494 and top 104; in the
// list it is at top 156. The control positions are the same for every slot.
PanelGeometry DevicePanelGeometry(bool block, int slot) {
  PanelGeometry g;
  if (block) {
    g = {247 * (slot % 4), 104 * (slot / 4), 247, 104, 62, 50, 80, 81, 140, 78, 190, 78, 220, 78};
  } else {
    g = {0, 26 * slot, 990, 26, 380, 2, 820, 5, 880, 2, 930, 2, 960, 2};
  }
  return g;
}

}  // namespace station
