#include "station/core/settings/station_settings.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/base/usb_records.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/config/ini_engine.h"
#include "qxlib/config/global_parameters.h"
#include "qxlib/config/profile_ini.h"
#include "qxlib/config/safe_file.h"
#include "qxlib/config/settings_file.h"
#include "qxlib/config/timing_profiles.h"

BYTE g_EnCustomizePortMap = 0;
WORD g_CustomizePortMap[kSlotCount] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
                                       0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};

namespace station {

namespace {

namespace fs = std::filesystem;

std::string Format(const char* format, const std::string& value) {
  const int size = std::snprintf(nullptr, 0, format, value.c_str());
  std::string text(static_cast<std::size_t>(size), '\0');
  std::snprintf(text.data(), text.size() + 1, format, value.c_str());
  return text;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

const char* const kTmcFiles[] = {"TMC_L2T2.ini", "TMC_LGC.ini", "TMC_ONFI3.ini", "TMC_ONFI4.ini", "TMC_TGL2.ini"};

std::string TmcFolderPath() { return qx::ToolPath("TMC/") + AP_INIState.TMCFolder.str() + "/"; }

// Everything a settings load replaces, kept aside so that a load that fails part-way can put it
// back: the settings records, the engine's main text, the port map and the flash list.
class LoadSnapshot {
 public:
  explicit LoadSnapshot(const StationFiles& files)
      : state_(AP_INIState),
        other_(AP_OtSet),
        rdt_(AP_RDT_Param),
        fw_(AP_FwSet),
        text_(qx::GetIniText(IniText::Main)),
        port_map_enabled_(g_EnCustomizePortMap),
        flash_(std::make_unique<FlashListEntry[]>(kMaxFlashEntries)),
        flash_version_(sFlashIniVer),
        files_(files) {
    std::copy(std::begin(g_CustomizePortMap), std::end(g_CustomizePortMap), port_map_.begin());
    std::copy(std::begin(FlashList), std::end(FlashList), flash_.get());
    std::copy(std::begin(FlashVendorName), std::end(FlashVendorName), vendors_.begin());
    std::copy(std::begin(VendorBounds), std::end(VendorBounds), bounds_.begin());
  }

  void Restore(StationFiles& files) const {
    AP_INIState = state_;
    AP_OtSet = other_;
    AP_RDT_Param = rdt_;
    AP_FwSet = fw_;
    qx::SetIniText(IniText::Main, text_);
    g_EnCustomizePortMap = port_map_enabled_;
    std::copy(port_map_.begin(), port_map_.end(), std::begin(g_CustomizePortMap));
    std::copy(flash_.get(), flash_.get() + kMaxFlashEntries, std::begin(FlashList));
    std::copy(vendors_.begin(), vendors_.end(), std::begin(FlashVendorName));
    std::copy(bounds_.begin(), bounds_.end(), std::begin(VendorBounds));
    sFlashIniVer = flash_version_;
    files = files_;
  }

 private:
  INIStateRecord state_;
  OtSetRecord other_;
  RDTParamRecord rdt_;
  FwSetRecord fw_;
  std::string text_;
  BYTE port_map_enabled_;
  std::array<WORD, kSlotCount> port_map_{};
  std::unique_ptr<FlashListEntry[]> flash_;
  std::array<TextField<20>, kMaxFlashVendors> vendors_;
  std::array<int, kMaxFlashVendors> bounds_{};
  std::string flash_version_;
  StationFiles files_;
};

}  // namespace

std::optional<TmcFilePair> TmcFilesOfInterface(int interface_type) {
  switch (interface_type) {
    case 1:
    case 6:
    case 7:
      return TmcFilePair{"TMC_TGL2.ini", "TMC_TGL2.ini"};
    case 2:
      return std::nullopt;
    case 3:
    case 5:
    case 9:
      return TmcFilePair{"TMC_LGC.ini", "TMC_L2T2.ini"};
    case 8:
      return TmcFilePair{"TMC_LGC.ini", "TMC_ONFI3.ini"};
    case 10:
      return TmcFilePair{"TMC_ONFI4.ini", "TMC_ONFI4.ini"};
    default:
      return TmcFilePair{"TMC_LGC.ini", "TMC_LGC.ini"};
  }
}

void ChooseTmcPaths(StationFiles& files) {
  const auto pair = TmcFilesOfInterface(AP_FlashSet.ucInterfaceType);
  if (!pair) return;
  files.InitTMCIniPath = TmcFolderPath() + pair->init;
  files.TMCIniPath = TmcFolderPath() + pair->best;
}

std::string LogPathOf(const std::string& value) {
  if (value.empty() || value == "log") return qx::ToolPath("log/");
  if (value.back() == '/' || value.back() == '\\') return value;
  return value + "/";
}

std::vector<std::string> ListTmcFolders() {
  std::vector<std::string> folders;
  std::error_code ec;
  fs::directory_iterator it(qx::ToolPath("TMC"), ec);
  if (ec) {
    DebugPrint("######### - Error 1 - FindFirstFile\n");
    return folders;
  }
  for (const fs::directory_entry& entry : it) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) folders.push_back(entry.path().filename().string());
  }
  std::sort(folders.begin(), folders.end());
  if (folders.size() > static_cast<std::size_t>(kMaxTmcFolders)) {
    folders.resize(kMaxTmcFolders);
    for (const std::string& name : folders) DebugPrint("######### - %s <DIR>\n", name.c_str());
    DebugPrint("######### - Number of TMC folder is meet 99(Maximun)!\n");
    return folders;
  }
  for (const std::string& name : folders) DebugPrint("######### - %s <DIR>\n", name.c_str());
  return folders;
}

namespace {

SettingsLoad ReadSettingsFileSteps(const std::string& path, StationFiles& files);

DamagedSettings g_damaged_settings;

// The settings page that shows a key of the file.
const char* PageOf(const qx::SettingsKey& row) {
  const std::string_view section = row.section;
  const std::string_view key = row.key;
  if (key == "IDEMACapacity" || key == "DieReMap" || section == "DeviceSetting") return "Device Setting";
  if (section == "TestItems") return "Test Items";
  if (section == "FwSetting" || section == "RDSetting") return "SYS FW Setting";
  if (section == "RDT" || section == "Sorting") return "SORT FW Setting";
  return "Main Page";
}

// The damaged keys of the text just loaded that reach a drive.
std::vector<std::string> DamagedNamesOfText() {
  std::vector<std::string> names;
  for (const qx::DamagedKey& key : qx::DamagedKeys()) {
    if (key.row->use == qx::IniUse::Window) continue;
    names.push_back("[" + std::string(key.row->section) + "] " + key.row->key);
  }
  return names;
}

std::string Listed(const std::vector<std::string>& names, std::size_t most) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < most; ++i) text += (i ? ", " : "") + names[i];
  if (names.size() > most) text += ", ...";
  return text;
}

}  // namespace

// The settings of a list of "[section] key" names, in the order of the key table.
static DamagedSettings DamagedSettingsOfNames(const std::vector<std::string>& names) {
  static const char* const kPageOrder[] = {"Main Page", "Test Items", "Device Setting", "SYS FW Setting",
                                           "SORT FW Setting"};
  DamagedSettings damaged;
  std::vector<std::string> pages;
  for (const qx::SettingsKey& row : qx::SettingsKeyTable()) {
    const std::string name = "[" + std::string(row.section) + "] " + row.key;
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    if (std::find(damaged.keys.begin(), damaged.keys.end(), name) != damaged.keys.end()) continue;
    damaged.keys.push_back(name);
    if (row.use == qx::IniUse::Serial) damaged.serial_keys.push_back(name);
    pages.push_back(PageOf(row));
  }
  for (const char* page : kPageOrder)
    if (std::find(pages.begin(), pages.end(), page) != pages.end()) damaged.pages.push_back(page);
  return damaged;
}

// The port map as the settings file in use gives it (read at its load, or written by a save):
// after a run only what the station changed since goes into the file, never a value it read
// from a damaged line the operator kept.
struct PortMapInFile {
  BYTE enabled = 0;
  std::array<WORD, kSlotCount> ports{};
};
static PortMapInFile g_port_map_in_file;

static void NotePortMapInFile() {
  g_port_map_in_file.enabled = g_EnCustomizePortMap;
  std::copy(std::begin(g_CustomizePortMap), std::end(g_CustomizePortMap), g_port_map_in_file.ports.begin());
}

// The note of the settings file the record belongs to: the record survives a restart and a
// crash in it, and START goes on asking until the operator confirms.
static std::string g_damaged_note;
// Whether the note is kept: a file repaired with "Yes" needs it (the file no longer shows what was
// defaulted), and a note once there is kept up to date. A damaged file left as it is shows its
// damage itself at every load.
static bool g_damaged_note_kept = false;

static std::vector<std::string> ReadDamagedNote(const std::string& note) {
  std::vector<std::string> names;
  std::ifstream in(note, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

// Replaces the note with the record (durably), or removes it when the record is empty.
static bool WriteDamagedNote() {
  if (g_damaged_note.empty() || !g_damaged_note_kept) return true;
  if (g_damaged_settings.keys.empty()) {
    std::error_code ec;
    fs::remove(g_damaged_note, ec);
    return !ec;
  }
  std::string text;
  for (const std::string& key : g_damaged_settings.keys) text += key + "\r\n";
  const bool ok = qx::ReplaceFileContent(g_damaged_note, text);
  if (!ok) DebugPrint("######### - The unconfirmed settings cannot be noted in %s\n", g_damaged_note.c_str());
  return ok;
}

const DamagedSettings& DamagedSettingsInUse() { return g_damaged_settings; }

void ConfirmDamagedPages() {
  DamagedSettings& damaged = g_damaged_settings;
  damaged.keys = damaged.serial_keys;
  damaged.pages.clear();
  if (!damaged.keys.empty()) damaged.pages.push_back("Device Setting");
  WriteDamagedNote();
}

void ForgetDamagedSettings(const std::string& saved_path) {
  g_damaged_settings = DamagedSettings{};
  // Saved into another file: the file that was in use keeps its note (its unconfirmed defaults
  // are still in it); the saved file is the one in use now.
  if (!saved_path.empty() && !g_damaged_note.empty() &&
      fs::path(g_damaged_note).lexically_normal() != fs::path(UnconfirmedNotePath(saved_path)).lexically_normal()) {
    g_damaged_note = UnconfirmedNotePath(saved_path);
  }
  WriteDamagedNote();
  // The file just saved holds the operator's settings: an older note beside it goes too.
  if (!saved_path.empty()) {
    std::error_code ec;
    fs::remove(UnconfirmedNotePath(saved_path), ec);
  }
}

std::string DamagedSettingsQuestion() {
  const DamagedSettings& damaged = g_damaged_settings;
  return std::to_string(damaged.keys.size()) +
         " settings in use were taken from a default or cut because the settings file was damaged (pages: " +
         Listed(damaged.pages, 5) + "):\n" + Listed(damaged.keys, 12) +
         "\n\nThe drives would be programmed with them. Have the pages been checked, and may the run start with "
         "them?";
}

std::string DamagedSerialRefusal() {
  return "The serial number settings " + Listed(g_damaged_settings.serial_keys, 8) +
         " were taken from a default because the settings file was damaged: drives could get one serial "
         "number or one EUI-64.\nCheck them on the Device Setting page (the serial numbers, OUI and EUI64) and "
         "save the settings (File > Save INI), or load a whole settings file.";
}

SettingsLoad ReadSettingsFile(const std::string& path, StationFiles& files, const DamagedFileQuestion& ask,
                              const std::function<std::vector<std::string>()>& unshowable) {
  // A load either completes or leaves everything as it was.
  const LoadSnapshot before(files);
  SettingsLoad load = ReadSettingsFileSteps(path, files);
  if (load.ok && unshowable) {
    load.unshowable = unshowable();
    for (const std::string& line : load.unshowable) DebugPrint("######### - ReadINI - %s: %s\n", path.c_str(), line.c_str());
  }
  // What reaches a drive from defaults or cut values, judged before the repair writes them in,
  // and what an earlier load of this file left unconfirmed (its note).
  std::vector<std::string> damaged_names;
  if (load.ok) {
    damaged_names = ReadDamagedNote(UnconfirmedNotePath(path));
    for (const std::string& name : DamagedNamesOfText()) damaged_names.push_back(name);
  }
  if (load.ok && (!load.damage.empty() || !load.unshowable.empty()) && ask) {
    switch (ask(load.damage, load.unshowable)) {
      case DamagedFileAnswer::Replace:
        RepairMainIniText();
        load.repaired = true;
        break;
      case DamagedFileAnswer::Keep:
        break;
      case DamagedFileAnswer::Refuse:
        load.ok = false;
        load.refused = true;
        break;
    }
  }
  if (!load.ok && load.records_loaded) {
    before.Restore(files);
    load.records_loaded = false;
    DebugPrint("######### - ReadINI - %s did not load; the settings are as they were\n", path.c_str());
  }
  if (load.ok) {
    NotePortMapInFile();
    g_damaged_settings = DamagedSettingsOfNames(damaged_names);
    g_damaged_note = UnconfirmedNotePath(path);
    std::error_code ec;
    g_damaged_note_kept = load.repaired || fs::exists(g_damaged_note, ec);
    if (!g_damaged_settings.keys.empty() && !WriteDamagedNote()) {
      load.messages.push_back("The settings taken from a default cannot be noted in " + g_damaged_note +
                              "!\nAfter a restart START would no longer ask about them.\n");
    }
  }
  return load;
}

namespace {

SettingsLoad ReadSettingsFileSteps(const std::string& path, StationFiles& files) {
  SettingsLoad load;
  if (!FileExists(path)) {
    load.file_missing = true;
    load.messages.push_back(
        Format("The %s file cann't be found, and the application will create the default file!\n", path));
    return load;
  }
  if (!ReadMainIni(path)) {
    load.messages.push_back(Format("The %s file cann't be read!\n", path));
    return load;
  }
  load.records_loaded = true;
  load.damage = CheckMainIniText();
  for (const std::string& problem : load.damage) DebugPrint("######### - ReadINI - %s: %s\n", path.c_str(), problem.c_str());

  // The window's own keys and the port map come from the key table's reads of the text just
  // loaded, so the check above judged them as every other key.
  const qx::StationIniKeys& keys = qx::g_StationIniKeys;
  files.sLogPath = LogPathOf(keys.LogPath.str());
  files.EnHMUI = static_cast<int>(keys.EnHMUI);
  g_EnCustomizePortMap = keys.EnCustomizePortMap;
  for (int i = 0; i < kSlotCount; ++i) g_CustomizePortMap[i] = keys.DevicePortMap[i];
  if (AP_OtSet.DumpDebugFile == 1) {
    std::error_code ec;
    const std::string raw = qx::ToolPath("raw");
    if (!fs::is_directory(raw, ec) && !fs::create_directories(raw, ec)) {
      load.messages.push_back("Cannot create raw directory!\n");
    }
  }

  const std::string flash_file = AP_INIState.ExtFlashFile.str();
  files.FlashIniPath = qx::ToolPath(flash_file);
  if (!FileExists(files.FlashIniPath)) {
    load.messages.push_back(Format("Please make sure the flash file %s exist!\n", flash_file));
    return load;
  }
  if (!LoadFlashList(files.FlashIniPath, files.FlashVendorCount, files.FlashTypeCount)) {
    load.messages.push_back(Format("Please make sure the flash file %s format correct!\n", flash_file));
    return load;
  }

  files.TmcFolders = ListTmcFolders();
  files.TmcFolderIndex = -1;
  for (std::size_t k = 0; k < files.TmcFolders.size(); ++k) {
    if (files.TmcFolders[k] == AP_INIState.TMCFolder.view()) {
      DebugPrint("isFind\n");
      files.TmcFolderIndex = static_cast<int>(k);
      break;
    }
  }
  if (files.TmcFolderIndex < 0 && !files.TmcFolders.empty()) {
    AP_INIState.TMCFolder = files.TmcFolders[0];
    DebugPrint("asTMCFolderName[0] %s \n", files.TmcFolders[0].c_str());
    files.TmcFolderIndex = 0;
  }
  DebugPrint("######### - TMC folder is %s\n", AP_INIState.TMCFolder.c_str());

  // Without any sub-folder there is no profile file either: the first file is reported missing.
  for (const char* name : kTmcFiles) {
    if (files.TmcFolders.empty() || !FileExists(TmcFolderPath() + name)) {
      load.messages.push_back(Format((std::string("Please make sure the file \"TMC\\%s\\") + name + "\" exist!\n").c_str(),
                                     AP_INIState.TMCFolder.str()));
      return load;
    }
  }

  ChooseTmcPaths(files);
  load.ok = true;
  return load;
}

}  // namespace

std::string KeepDamagedCopy(const std::string& path) {
  auto content_of = [](const std::string& file) -> std::optional<std::string> {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return content;
  };
  const auto damaged = content_of(path);
  for (int n = 1; n < 100; ++n) {
    const std::string copy = path + ".damaged" + (n == 1 ? std::string() : std::to_string(n));
    std::error_code ec;
    if (fs::exists(copy, ec)) {
      if (damaged && content_of(copy) == damaged) return copy;  // this content is kept already
      continue;
    }
    if (fs::copy_file(path, copy, ec)) return copy;
    DebugPrint("######### - ReadINI - %s cannot be copied to %s\n", path.c_str(), copy.c_str());
    return {};
  }
  return {};
}

// Every key of the port map, or only those whose value differs from the file's (`changed_only`).
static std::vector<qx::IniWrite> PortMapWrites(bool changed_only = false) {
  std::vector<qx::IniWrite> writes;
  if (!changed_only || g_EnCustomizePortMap != g_port_map_in_file.enabled)
    writes.push_back({"Setting", "EnCustomizePortMap", std::to_string(g_EnCustomizePortMap)});
  for (int i = 1; i <= kSlotCount; ++i) {
    if (changed_only && g_CustomizePortMap[i - 1] == g_port_map_in_file.ports[i - 1]) continue;
    writes.push_back({"Setting", "DevicePortMap_" + std::to_string(i), std::to_string(g_CustomizePortMap[i - 1])});
  }
  return writes;
}

namespace {

// Under the counter's lock: a counter that another station sharing the file moved past this
// station's is taken, so no write of this station sets it back.
void TakeHigherFileCounter(const std::string& path) {
  const std::string theirs = FileSerialCounter(path);
  if (!CounterPast(theirs, AP_INIState.SerialNum.str(), AP_INIState.SNInputMode)) return;
  DebugPrint("######### - The serial number counter of %s is %s, past this station's %s: it is taken\n", path.c_str(),
             theirs.c_str(), AP_INIState.SerialNum.c_str());
  AP_INIState.SerialNum.assign(theirs);
}

}  // namespace

bool WriteSettingsFile(const std::string& path) {
  // The records and the port map go into the file in one replacement.
  DebugPrint("######### - WriteINI - g_EnCustomizePortMap %d\n", g_EnCustomizePortMap);
  std::string why;
  const auto lock = LockSerialCounter(path, why);
  if (lock) TakeHigherFileCounter(path);
  const bool ok = WriteMainIni(path, PortMapWrites());
  if (!ok) DebugPrint("######### - WriteINI - the settings could not be saved to %s\n", path.c_str());
  if (ok) NotePortMapInFile();
  return ok;
}


bool SaveRunCounters(const std::string& path) {
  std::string why;
  const auto lock = LockSerialCounter(path, why);
  if (lock) TakeHigherFileCounter(path);
  // The counter and the port map replace only their own lines of the file as it stands, by the
  // rules the settings load reads them with.
  std::vector<qx::IniWrite> writes = PortMapWrites(true);
  writes.insert(writes.begin(), qx::IniWrite{"DeviceSetting", "SerialNum", AP_INIState.SerialNum.str()});
  const bool ok = qx::IniWriteStringsToFile(path, writes) == 1;
  if (!ok) DebugPrint("######### - SaveRunCounters - %s could not be saved; the serial number is not saved\n", path.c_str());
  if (ok) NotePortMapInFile();
  return ok;
}

namespace {
constexpr const char* kInUseNote = "IniInUse.txt";
}  // namespace

std::string SettingsInUseNotePath(const std::string& tool_folder) { return tool_folder + kInUseNote; }
std::string UnconfirmedNotePath(const std::string& settings_path) { return settings_path + ".unconfirmed"; }
std::string ToolFolderLockPath(const std::string& tool_folder) { return tool_folder + "station.lock"; }

std::optional<std::string> SettingsFileInUse(const std::string& tool_folder) {
  std::ifstream in(tool_folder + kInUseNote, std::ios::binary);
  std::string path;
  if (!in || !std::getline(in, path)) return std::nullopt;
  // The path as noted: a blank at its end is part of the file's name.
  if (!path.empty() && path.back() == '\r') path.pop_back();
  if (path.empty()) return std::nullopt;
  return path;
}

bool NoteSettingsFileInUse(const std::string& tool_folder, const std::string& path) {
  const std::string note = tool_folder + kInUseNote;
  if (fs::path(path).lexically_normal() == fs::path(tool_folder + "DORORU.ini").lexically_normal()) {
    std::error_code ec;
    fs::remove(note, ec);
    return !ec;
  }
  return qx::ReplaceFileContent(note, path + "\n");
}

std::shared_ptr<platform::FileLock> LockSerialCounter(const std::string& path, std::string& why) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<platform::FileLock>> held;
  const std::string name = fs::path(path + ".lock").lexically_normal().string();
  std::lock_guard guard(mutex);
  if (auto shared = held[name].lock()) return shared;
  auto lock = std::make_shared<platform::FileLock>(name);
  if (lock->Held()) {
    held[name] = lock;
    return lock;
  }
  why = "The serial number counter of " + path + " cannot be locked: " + lock->Why() +
        ".\nStations that share the settings file could give one serial number twice.\n";
  return nullptr;
}

std::string FileSerialCounter(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  return qx::ProfileIni(path).ReadString("DeviceSetting", "SerialNum", "");
}

bool CounterPast(const std::string& a, const std::string& b, int mode) {
  if (a.size() != b.size() || (mode != 1 && mode != 2)) return false;
  const auto digit = [mode](char c) {
    const auto u = static_cast<unsigned char>(c);
    return mode == 2 ? std::isxdigit(u) != 0 : std::isdigit(u) != 0;
  };
  const auto steps = [&digit](const std::string& text) {
    std::size_t n = 0;
    while (n < text.size() && digit(text[text.size() - 1 - n])) ++n;
    return n;
  };
  const std::size_t n = steps(a);
  if (n == 0 || n != steps(b)) return false;
  std::string upper_a = a, upper_b = b;
  for (char& c : upper_a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : upper_b) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper_a.compare(0, a.size() - n, upper_b, 0, b.size() - n) == 0 && upper_a > upper_b;
}

bool SaveSerialCounter(const std::string& path, const std::string& counter) {
  const qx::IniWrite write{"DeviceSetting", "SerialNum", counter};
  const bool ok = qx::IniWriteStringsToFile(path, std::span<const qx::IniWrite>(&write, 1)) == 1;
  if (!ok) DebugPrint("######### - SaveSerialCounter - the counter %s could not be saved to %s\n", counter.c_str(), path.c_str());
  return ok;
}

bool ChangeGlobalParameter(StationFiles& files) {
  DebugPrint("######### - ChangeGlobalParameter\n");
  const int index = FindFlashByUniName(FlashList, kMaxFlashEntries, AP_INIState.FlashUniName.c_str());
  const bool derived = QX_UpdateGlobalParameter(static_cast<WORD>(index), &AP_INIState);
  ChooseTmcPaths(files);
  ReadInitTMCIni(files.InitTMCIniPath);
  ReadBestTMCIni(files.TMCIniPath);
  return derived;
}

bool CheckBinBeforeExecute(qx::ImageCheckReport& report, const BinChecks& checks) {
  DebugPrint("######### - CheckBinBeforeExecute\n");
  if (checks.ldpc() != 1 || checks.opal() != 1 || checks.nand_mem() != 1 || checks.uefi() != 1) return false;
  report = qx::ImageCheckReport{};
  const int result = checks.firmware(report);
  if (report.version_read) gJMGlobal.sFWBinVer = report.version;
  return result == 1 && checks.gdp() == 1;
}

}  // namespace station

namespace station {

int g_FlashTypeIndex = 0;

std::vector<std::string> TmcProfileSections(const std::string& path, int interface_type, int clock) {
  std::vector<std::string> sections;
  const qx::ProfileIni ini(path);
  for (int profile = 0; profile < 100; ++profile) {
    char name[48];
    std::snprintf(name, sizeof name, "TIMING_SETTING_TYPE_%02d%03d%02d", interface_type, clock, profile);
    if (ini.ReadString(name, "Note", "N/A") != "N/A") sections.push_back(name);
  }
  return sections;
}

int TmcProfileNumber(const std::string& section) {
  static const std::string kPrefix = "TIMING_SETTING_TYPE_";
  if (section.size() != kPrefix.size() + 7 || section.compare(0, kPrefix.size(), kPrefix) != 0) return -1;
  for (std::size_t i = kPrefix.size(); i < section.size(); ++i) {
    if (section[i] < '0' || section[i] > '9') return -1;
  }
  return std::stoi(section.substr(section.size() - 2));
}

int TmcProfileItem(const std::vector<std::string>& sections, int profile) {
  for (std::size_t item = 0; item < sections.size(); ++item) {
    if (TmcProfileNumber(sections[item]) == profile) return static_cast<int>(item);
  }
  return -1;
}

std::string BestTimingRefusal(const StationFiles& files) {
  if (AP_FwSet.timing_setting_after_setfeature.wFreqVal != 0) return {};
  char text[512];
  std::snprintf(text, sizeof text,
                "No timing profile %02d for %d MHz in \"%s\"!\nPlease choose a clock and a timing profile that "
                "the TMC file holds.",
                static_cast<int>(AP_FwSet.SetFeatureSettingProfile), static_cast<int>(AP_INIState.Clock),
                files.TMCIniPath.c_str());
  return text;
}

std::string TmcProfileNote(const std::string& path, const std::string& section) {
  return qx::ProfileIni(path).ReadString(section, "Note", "N/A");
}

}  // namespace station

namespace station {

void ResetStationSettings() {
  g_EnCustomizePortMap = 0;
  for (WORD& port : g_CustomizePortMap) port = 0xFFFF;
  g_FlashTypeIndex = 0;
  // What a damaged file left to its defaults belongs to the file that was read: a process that
  // reads its settings anew starts without it (its note beside a file is read with that file).
  g_damaged_settings = DamagedSettings{};
  g_damaged_note.clear();
  g_damaged_note_kept = false;
}

}  // namespace station
