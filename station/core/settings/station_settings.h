// The station's settings file and what hangs on it: loading "DORORU.ini" with the flash list, the
// timing-profile folder and its five files; saving it with the port map; deriving the global
// parameters for the chosen flash type with its two timing profiles; and the image checks before
// a run. The window shows what these report; nothing here needs Qt.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/durable_file.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/usb_records.h"
#include "qxlib/config/image_files.h"

// Port mapping chosen by the operator ([Setting] EnCustomizePortMap and DevicePortMap_1..16):
// slot s takes the port g_CustomizePortMap[s] (0xFFFF = none) while g_EnCustomizePortMap is set.
extern BYTE g_EnCustomizePortMap;
extern WORD g_CustomizePortMap[kSlotCount];

namespace station {

// At most this many TMC sub-folders are offered.
inline constexpr int kMaxTmcFolders = 99;

// The window's values that the settings load sets beside the records.
struct StationFiles {
  std::string sLogPath;  // log folder, ending in a separator
  int EnHMUI = 0;
  std::string FlashIniPath;
  int FlashVendorCount = 0;
  int FlashTypeCount = 0;
  std::string InitTMCIniPath;
  std::string TMCIniPath;
  std::vector<std::string> TmcFolders;  // sub-folders of TMC/, sorted by name
  int TmcFolderIndex = -1;              // the one TMCFolder names
};

// The initial and best timing-profile file names of a flash interface type; nullopt for type 2,
// which keeps the paths it had.
struct TmcFilePair {
  const char* init;
  const char* best;
};
std::optional<TmcFilePair> TmcFilesOfInterface(int interface_type);
// Sets InitTMCIniPath and TMCIniPath for AP_FlashSet's interface type under TMC/<TMCFolder>/.
void ChooseTmcPaths(StationFiles& files);

// The log folder of a LogPath value: "log" (or nothing) is the tool folder's "log/"; any other
// value is kept, with a separator added when it has none at its end.
std::string LogPathOf(const std::string& value);

// The sub-folders of TMC/ under the tool folder, sorted by name, at most 99.
std::vector<std::string> ListTmcFolders();

// What a settings load reports. Each message goes to the operator in a box captioned "Error";
// a failed load returns at its first failure (the missing raw folder does not stop it).
struct SettingsLoad {
  bool ok = false;
  bool file_missing = false;    // the file did not exist: nothing was read
  bool records_loaded = false;  // the records hold the file's settings (only when ok)
  std::vector<std::string> messages;
  // What the file lacks or holds unreadably (defaults were used for it); empty for a whole file.
  std::vector<std::string> damage;
  // Loaded values the pages cannot show (kept as loaded, or the edge value the pages use).
  std::vector<std::string> unshowable;
  bool refused = false;  // the operator refused the damaged file: nothing was loaded
  // The text was repaired (DamagedFileAnswer::Replace): the caller writes it to the file at once,
  // once the flash type is applied (the die map is written by the flash's die count).
  bool repaired = false;
};

// What the operator makes of a damaged settings file at its load.
enum class DamagedFileAnswer {
  Replace,  // use it; the text is repaired (only what the readers take stays), for the file at once
  Keep,     // use it; the file stays as it is
  Refuse,   // do not use it: the load changes nothing
};
// Asked when a load finds damage or values the pages cannot show (either list may be empty).
using DamagedFileQuestion = std::function<DamagedFileAnswer(const std::vector<std::string>& damage,
                                                            const std::vector<std::string>& unshowable)>;

// Copies a damaged settings file beside itself as "<path>.damaged" (or "<path>.damaged2", ...
// when that exists) and returns the copy's path; empty when it could not be copied. A copy that
// already holds the same content is returned as it is: one copy per damaged content.
std::string KeepDamagedCopy(const std::string& path);

// The settings in use that the last completed load took from a default, or cut, because its file
// was damaged, and that reach a drive in a run. START consults it before any drive is touched:
// it asks about them, and refuses while a serial-number setting is among them (drives could get
// one serial number). The record is kept in a note beside the settings file (UnconfirmedNotePath,
// replaced durably), so a restart or a crash does not confirm them, also once "Yes" wrote the
// defaults into the file. A load of a whole file without a note empties it, and so do the
// operator's confirmation of the pages (START's question answered Yes, for all but the
// serial-number settings) and a save of the settings shown (Save INI).
struct DamagedSettings {
  std::vector<std::string> keys;         // "[section] key", in the order of the key table
  std::vector<std::string> pages;        // the settings pages that show them, in page order
  std::vector<std::string> serial_keys;  // the serial-number settings among them
};
const DamagedSettings& DamagedSettingsInUse();
// The pages confirmed: only the serial-number settings stay in the record.
void ConfirmDamagedPages();
// The settings shown were saved (into `saved_path`): the record is emptied, with its note and
// any note beside the file saved; the note of another file that was in use stays with it.
void ForgetDamagedSettings(const std::string& saved_path = {});
// START's texts: the question about the record, and the refusal while serial-number settings
// are in it.
std::string DamagedSettingsQuestion();
std::string DamagedSerialRefusal();

// Everything of the settings load up to the flash derivation: the records, the window values,
// the flash list, the TMC folder choice and the presence of its five files. The caller then
// applies the flash type and shows the records. A load that fails at any step leaves the
// records, the engine's main text, the port map, the flash list and `files` as they were. A file
// that loads but is damaged, or holds values that `unshowable` (run over the loaded records)
// names, is put to `ask` (no question: Keep) before the load completes.
SettingsLoad ReadSettingsFile(const std::string& path, StationFiles& files, const DamagedFileQuestion& ask = {},
                              const std::function<std::vector<std::string>()>& unshowable = {});

// Saves the records and the port map to `path` in one replacement of the file. True only when
// the file was written.
bool WriteSettingsFile(const std::string& path);

// After a run: writes SerialNum (the next serial number to burn) and the entries of the port map
// the station changed since the file was loaded or saved into the saved file `path`, in one
// replacement of the file; every other line stays as it stands there (also a damaged one the
// operator kept). False when the file cannot be read or written.
bool SaveRunCounters(const std::string& path);

// The settings file last in use, noted in the tool folder when it is another than "DORORU.ini"
// (a file loaded or saved through the menu): the next start of the program reads that file, whose
// counter the last runs reserved their serial numbers in. Nothing when none is noted.
std::optional<std::string> SettingsFileInUse(const std::string& tool_folder);
// Notes `path` as the settings file in use (for "DORORU.ini" of the folder: the note goes). False
// when the note could not be written or removed.
bool NoteSettingsFileInUse(const std::string& tool_folder, const std::string& path);

// The note of the settings file in use in the tool folder `tool_folder` (with its trailing '/').
std::string SettingsInUseNotePath(const std::string& tool_folder);
// The note beside the settings file `settings_path` of the settings a damaged file left to a
// default or cut and the operator has not confirmed yet.
std::string UnconfirmedNotePath(const std::string& settings_path);
// The file whose lock one station holds on the tool folder `tool_folder` for its life.
std::string ToolFolderLockPath(const std::string& tool_folder);

// The serial number counter of a settings file is shared by every station that uses the file (a
// line's file on a shared folder): it is read and written only under this lock of the file
// ("<path>.lock" beside it), held while the object lives. Within this program the lock is one: a
// second take of the same file while the first is held (the reservation's write of a new file
// saves the whole settings) shares it. nullptr, with the reason in `why`, when it cannot be taken
// (the folder cannot be written, or its file system takes no locks).
std::shared_ptr<platform::FileLock> LockSerialCounter(const std::string& path, std::string& why);
// The counter [DeviceSetting] SerialNum of the file `path` as it stands; empty without one.
std::string FileSerialCounter(const std::string& path);
// Whether the counter `a` lies past `b` in the stepping of the serial mode `mode` (1 decimal, 2
// hexadecimal): both of one length and one fixed beginning, `a`'s stepping characters higher.
// Counters of different forms compare as not past.
bool CounterPast(const std::string& a, const std::string& b, int mode);

// Writes SerialNum = counter into the saved file `path` in one replacement flushed to the disk;
// every other line stays as it stands there. False when the file cannot be read or written.
bool SaveSerialCounter(const std::string& path, const std::string& counter);

// Derives the global parameters for [FlashSetting] FlashUniName (the first flash type when the
// name is not in the list), chooses the two timing-profile files and reads both. Returns whether
// the derivation took.
bool ChangeGlobalParameter(StationFiles& files);

// The image checks before a run, in their order; the first that fails stops the rest.
struct BinChecks {
  std::function<int()> ldpc = [] { return qx::CheckLDPCBin(); };
  std::function<int()> opal = [] { return qx::CheckOPALBin(); };
  std::function<int()> nand_mem = [] { return qx::CheckNandMemBin(); };
  std::function<int()> uefi = [] { return qx::CheckUEFIBin(); };
  std::function<int(qx::ImageCheckReport&)> firmware = [](qx::ImageCheckReport& report) {
    return qx::CheckFWBin(1, report);
  };
  // The diagnostic image every drive is loaded with: a damaged or truncated one stops the run
  // before any drive is touched.
  std::function<int()> gdp = [] {
    qx::ImageCheckReport report;
    const int result = qx::CheckGDPBin(report);
    if (report.version_read) gJMGlobal.sGDPBinVer = report.version;
    return result;
  };
};
// True when every check passed (the firmware image, then the diagnostic image). The firmware
// check's version text goes into gJMGlobal and its report into `report` for the status bar.
bool CheckBinBeforeExecute(qx::ImageCheckReport& report, const BinChecks& checks = {});

}  // namespace station

namespace station {

// The flash-type item the flash-detect window leaves for the next refill of the type list
// without a sender.
extern int g_FlashTypeIndex;

// The timing profiles of `path` for an interface type and clock: the section names
// "TIMING_SETTING_TYPE_%02d%03d%02d" of profiles 0..99 whose "Note" is not "N/A".
std::vector<std::string> TmcProfileSections(const std::string& path, int interface_type, int clock);
// The profile number of such a section name: its last two digits; -1 for any other name.
int TmcProfileNumber(const std::string& section);
// The item of `sections` whose profile number is `profile`; -1 when none is.
int TmcProfileItem(const std::vector<std::string>& sections, int profile);
// The refusal of a run whose best timing has no clock (the chosen clock has no such profile in
// the TMC INI in use): the drive would get frequency 0. Empty when the timing is usable.
std::string BestTimingRefusal(const StationFiles& files);
// The "Note" of a profile section ("N/A" when it has none).
std::string TmcProfileNote(const std::string& path, const std::string& section);

// No port map chosen, every slot without a port, type index 0 and no damaged settings in use
// (as at process start).
void ResetStationSettings();

}  // namespace station
