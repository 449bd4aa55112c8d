/*
 * Checks loading, choosing and saving of the station settings against a real tool folder on disk.
 * ReadSettingsFile fills the global records, the port map and a StationFiles value;
 * WriteSettingsFile and SaveRunCounters take the globals back to the ini file. A failed load has
 * to leave this state as it was, and a save has to replace the file in one step. The tool folder
 * path is kept in the global AP_OtSet, so it must be set after the resets and before a load. Tests
 * change the files on disk first, then load, then compare records, paths or the lines of the saved
 * file.
 */
#include "station/core/settings/station_settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/usb_records.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/config/ini_engine.h"
#include "qxlib/config/profile_ini.h"
#include "qxlib/config/safe_file.h"
#include "tests/support/station_tool_folder.h"

using namespace station;
namespace fs = std::filesystem;

namespace {

class StationSettings : public ::testing::Test {
 public:
  // Also called by hand at the start of a case in the failed-load test, so it must work more than
  // once on the same fixture. The tool path comes last because the records are reset first.
  void SetUp() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetFlashList();
    ResetStationSettings();
    AP_OtSet.sToolPath = tool.Folder();
  }
  // The port map a test loaded or set does not stay for the tests after it.
  void TearDown() override { ResetStationSettings(); }
  std::string Ini() const { return tool.Path("DORORU.ini"); }
  std::string Other() const { return tool.Path("other.ini"); }
  // A failed ASSERT leaves only this helper, not the calling test; the failure is still recorded.
  void SetOtherKey(const char* section, const char* key, const std::string& value) {
    qx::ProfileIni ini(Other());
    ASSERT_TRUE(ini.WriteString(section, key, value));
  }
  void SetKey(const char* section, const char* key, const std::string& value) {
    qx::ProfileIni ini(Ini());
    ASSERT_TRUE(ini.WriteString(section, key, value));
  }
  // Sub-folders of TMC/ holding the five profile files.
  void MakeTmcFolders(const std::vector<std::string>& names) {
    // The demo's own sub-folder goes too, so an empty list of names leaves no profile folder at
    // all.
    fs::remove_all(tool.Path("TMC"));
    for (const std::string& name : names) {
      for (const char* file : {"TMC_L2T2.ini", "TMC_LGC.ini", "TMC_ONFI3.ini", "TMC_ONFI4.ini", "TMC_TGL2.ini"})
        tool.Write("TMC/" + name + "/" + file, std::string("[x]\r\n"));
    }
  }

  StationToolFolder tool;
  StationFiles files;
};

// Splits at LF only, so each line of a CR LF file keeps its CR. That is why expected lines below
// end in \r, and why a lost CR would show as a changed line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST_F(StationSettings, LoadOfTheDemoFolderSetsRecordsWindowValuesAndProfiles) {
  const SettingsLoad load = ReadSettingsFile(Ini(), files);
  EXPECT_TRUE(load.ok);
  EXPECT_TRUE(load.messages.empty());
  EXPECT_EQ(AP_INIState.FlashUniName.str(), "B47R4T1");
  EXPECT_EQ(files.FlashIniPath, tool.Folder() + "Flash.ini");
  EXPECT_GT(files.FlashVendorCount, 0);
  EXPECT_EQ(files.TmcFolders, std::vector<std::string>{"Default"});
  EXPECT_EQ(files.TmcFolderIndex, 0);
  EXPECT_EQ(files.sLogPath, tool.Folder() + "log/");
  // 0xFFFF is what an entry of the port map holds when no port has been given for it.
  for (WORD port : g_CustomizePortMap) EXPECT_EQ(port, 0xFFFF);
}

// Each case loads the good file, notes the state, then loads a second file that fails at a
// different stage. The stages run from opening the settings file over the flash list to the
// profile files, so values read in an early stage must not reach the globals when a later one
// fails.
TEST_F(StationSettings, AFailedLoadReportsItsMessageAndChangesNothing) {
  const struct {
    const char* name;
    std::function<void(StationSettings&)> spoil;
    std::string message;  // with %T for the tool folder
  } cases[] = {
      {"no settings file", [](StationSettings& t) { fs::remove(t.Other()); },
       "The %Tother.ini file cann't be found, and the application will create the default file!\n"},
      {"settings file unreadable", [](StationSettings& t) {
         // A folder with the file's name exists but cannot be read as a file, and must give the
         // same message as a missing file.
         fs::remove(t.Other());
         fs::create_directories(t.Other());
       },
       "The %Tother.ini file cann't be found, and the application will create the default file!\n"},
      {"flash list it names is not there", [](StationSettings& t) { t.SetOtherKey("FlashSetting", "ExtFlashFile", "Gone.ini"); },
       "Please make sure the flash file Gone.ini exist!\n"},
      {"malformed flash list",
       [](StationSettings& t) {
         t.SetOtherKey("FlashSetting", "ExtFlashFile", "Bad.ini");
         t.tool.Write("Bad.ini", std::string("[Vendor]\r\nName00=Quillon\r\n[Quillon]\r\nName000=B47 x\r\n"));
       },
       "Please make sure the flash file Bad.ini format correct!\n"},
      {"a profile file missing", [](StationSettings& t) { fs::remove(t.tool.Path("TMC/Default/TMC_ONFI3.ini")); },
       "Please make sure the file \"TMC\\Default\\TMC_ONFI3.ini\" exist!\n"},
      {"no TMC sub-folder", [](StationSettings& t) { t.MakeTmcFolders({}); },
       "Please make sure the file \"TMC\\Elsewhere\\TMC_L2T2.ini\" exist!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StationSettings::SetUp();
    ASSERT_TRUE(ReadSettingsFile(Ini(), files).ok);
    // The load left 0xFFFF here and the other file says 9, so a 7 at the end proves the live value
    // was kept, not read again from either file.
    g_CustomizePortMap[2] = 7;  // set in the program since the load
    const std::string text = qx::GetIniText(IniText::Main);
    const INIStateRecord state = AP_INIState;
    const FlashListEntry first_flash = FlashList[0];
    const StationFiles files_before = files;
    // Another settings file that differs everywhere that shows, then spoiled.
    fs::copy_file(Ini(), Other());
    // Without these differences a failed load that did write to the globals could go unnoticed,
    // since both files would hold the same values.
    SetOtherKey("FlashSetting", "FlashUniName", "OTHER");
    SetOtherKey("Setting", "EnCustomizePortMap", "1");
    SetOtherKey("Setting", "DevicePortMap_3", "9");
    // The demo has no such sub-folder. A load falls back to the first one it finds, which is why
    // the missing-profile message names Default; with no sub-folder to fall back on, the message
    // names Elsewhere.
    SetOtherKey("Setting", "TMCFolder", "Elsewhere");
    c.spoil(*this);

    const SettingsLoad load = ReadSettingsFile(Other(), files);
    EXPECT_FALSE(load.ok);
    EXPECT_FALSE(load.records_loaded);
    std::string message = c.message;
    // The tool folder is known only at run time, so the table holds a placeholder for it.
    if (auto at = message.find("%T"); at != std::string::npos) message.replace(at, 2, tool.Folder());
    EXPECT_EQ(load.messages, std::vector<std::string>{message});
    // Comparing the bytes covers each field of the record, including those not named in this test.
    EXPECT_EQ(std::memcmp(&AP_INIState, &state, sizeof state), 0);
    EXPECT_EQ(AP_INIState.FlashUniName.str(), "B47R4T1");
    // The ini text held in memory must stay that of the first file too, not only the records
    // parsed from it.
    EXPECT_EQ(qx::GetIniText(IniText::Main), text);
    EXPECT_EQ(g_EnCustomizePortMap, 0);
    EXPECT_EQ(g_CustomizePortMap[2], 7);
    EXPECT_EQ(std::memcmp(&FlashList[0], &first_flash, sizeof first_flash), 0);
    EXPECT_EQ(files.FlashIniPath, files_before.FlashIniPath);
    EXPECT_EQ(files.TmcFolders, files_before.TmcFolders);
    // Put the demo back for the next case.
    fs::remove_all(tool.path());
    fs::copy(QX_DEMO_TOOL_DIR, tool.path(), fs::copy_options::recursive);
  }
}

// The note of the settings file in use gives back the path as it was noted, blanks included; a
// note ended in CR LF (edited by hand) reads as the path alone.
TEST_F(StationSettings, TheSettingsFileInUseKeepsItsPathAsNoted) {
  for (const std::string& path : {tool.Path("line one.ini "), tool.Path(" lead.ini"), tool.Path("a.ini")}) {
    ASSERT_TRUE(NoteSettingsFileInUse(tool.Folder(), path));
    EXPECT_EQ(SettingsFileInUse(tool.Folder()), path);
  }
  tool.Write("IniInUse.txt", tool.Path("b.ini") + "\r\n");
  EXPECT_EQ(SettingsFileInUse(tool.Folder()), tool.Path("b.ini"));
}

// A relative value such as "log" is taken from the tool folder, while an absolute one is kept. The
// result ends in exactly one slash, so callers can append a file name directly.
TEST_F(StationSettings, LogPathValues) {
  EXPECT_EQ(LogPathOf(""), tool.Folder() + "log/");
  EXPECT_EQ(LogPathOf("log"), tool.Folder() + "log/");
  EXPECT_EQ(LogPathOf("/data/logs"), "/data/logs/");
  EXPECT_EQ(LogPathOf("/data/logs/"), "/data/logs/");
  SetKey("Setting", "LogPath", "/srv/station");
  ASSERT_TRUE(ReadSettingsFile(Ini(), files).ok);
  EXPECT_EQ(files.sLogPath, "/srv/station/");
}

// The sub-folders are created out of order to show that the list is sorted. An unknown name
// selects index 0 and also replaces the name in the record, so the record and the list agree after
// the load.
TEST_F(StationSettings, UnknownTmcFolderBecomesTheFirstExactly) {
  MakeTmcFolders({"C", "A", "B"});
  SetKey("Setting", "TMCFolder", "ZZZZ");
  ASSERT_TRUE(ReadSettingsFile(Ini(), files).ok);
  EXPECT_EQ(files.TmcFolders, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(files.TmcFolderIndex, 0);
  EXPECT_EQ(AP_INIState.TMCFolder.str(), "A");
  // The old name was four characters long; replacing it with "A" must clear the rest of the
  // buffer, or remains of "ZZZZ" would stay behind the terminator.
  for (std::size_t i = 1; i < sizeof AP_INIState.TMCFolder.data; ++i) ASSERT_EQ(AP_INIState.TMCFolder.data[i], 0);

  SetKey("Setting", "TMCFolder", "B");
  ASSERT_TRUE(ReadSettingsFile(Ini(), files).ok);
  EXPECT_EQ(files.TmcFolderIndex, 1);
  // rfind with position 0 is a prefix test: the profile path must lie in the chosen folder,
  // whichever file the interface type picks.
  EXPECT_EQ(files.TMCIniPath.rfind(tool.Folder() + "TMC/B/", 0), 0u);
}

// With Default there are 101 folders. The sorted list is cut at 99, so Default and F000 to F097
// remain, and the last two are dropped.
TEST_F(StationSettings, AtMost99TmcFoldersAreOffered) {
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "F%03d", i);
    fs::create_directories(tool.Path(std::string("TMC/") + name));
  }
  const auto folders = ListTmcFolders();
  ASSERT_EQ(folders.size(), 99u);
  EXPECT_EQ(folders.front(), "Default");
  EXPECT_EQ(folders.back(), "F097");
}

// An interface type selects two profiles, one for the start and one for the best setting, which
// may differ: type 8 starts with the LGC file and ends with ONFI3. The folder part comes from the
// TMCFolder record, so that must be set before the call.
TEST_F(StationSettings, TmcFilesByInterfaceType) {
  const struct {
    int type;
    const char* init;
    const char* best;
  } cases[] = {
      {0, "TMC_LGC.ini", "TMC_LGC.ini"},    {1, "TMC_TGL2.ini", "TMC_TGL2.ini"},   {3, "TMC_LGC.ini", "TMC_L2T2.ini"},
      {4, "TMC_LGC.ini", "TMC_LGC.ini"},    {5, "TMC_LGC.ini", "TMC_L2T2.ini"},    {6, "TMC_TGL2.ini", "TMC_TGL2.ini"},
      {7, "TMC_TGL2.ini", "TMC_TGL2.ini"},  {8, "TMC_LGC.ini", "TMC_ONFI3.ini"},   {9, "TMC_LGC.ini", "TMC_L2T2.ini"},
      {10, "TMC_ONFI4.ini", "TMC_ONFI4.ini"}, {11, "TMC_LGC.ini", "TMC_LGC.ini"},
  };
  AP_INIState.TMCFolder = "Default";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    AP_FlashSet.ucInterfaceType = static_cast<BYTE>(c.type);
    ChooseTmcPaths(files);
    EXPECT_EQ(files.InitTMCIniPath, tool.Folder() + "TMC/Default/" + c.init);
    EXPECT_EQ(files.TMCIniPath, tool.Folder() + "TMC/Default/" + c.best);
  }
  // Type 2 keeps the pair it had.
  files.InitTMCIniPath = "init-before";
  files.TMCIniPath = "best-before";
  AP_FlashSet.ucInterfaceType = 2;
  ChooseTmcPaths(files);
  EXPECT_EQ(files.InitTMCIniPath, "init-before");
  EXPECT_EQ(files.TMCIniPath, "best-before");
  EXPECT_FALSE(TmcFilesOfInterface(2).has_value());
}

// The type is looked up by the name in the record, and the flash data and profile paths are
// derived from the entry found. The step over N18A2N matters: without it, the last check could
// pass on values left from the first call.
TEST_F(StationSettings, ChangeGlobalParameterDerivesTheNamedTypeOrTheFirst) {
  ASSERT_TRUE(ReadSettingsFile(Ini(), files).ok);
  EXPECT_TRUE(ChangeGlobalParameter(files));
  EXPECT_EQ(AP_FlashSet.sFlashFullName.str(), "QLN47R4T1e");
  AP_INIState.FlashUniName = "N18A2N";
  EXPECT_TRUE(ChangeGlobalParameter(files));
  EXPECT_EQ(AP_FlashSet.sFlashFullName.str(), "MWN18A2");
  EXPECT_EQ(files.TMCIniPath, tool.Folder() + "TMC/Default/TMC_ONFI3.ini");
  AP_INIState.FlashUniName = "NOSUCH";
  ChangeGlobalParameter(files);
  EXPECT_EQ(AP_FlashSet.sFlashFullName.str(), "QLN47R4T1e");
}

// The number is the index of the check that fails; 6 matches none of the six, so that round runs
// them all and is the only one to succeed.
TEST_F(StationSettings, ImageChecksRunInOrderAndStopAtTheFirstFailure) {
  for (int failing = 0; failing <= 6; ++failing) {
    SCOPED_TRACE(failing);
    std::vector<int> calls;
    auto check = [&](int index) {
      calls.push_back(index);
      // An image check returns 0 for failure and 1 for success.
      return index == failing ? 0 : 1;
    };
    BinChecks checks;
    checks.ldpc = [&] { return check(0); };
    checks.opal = [&] { return check(1); };
    checks.nand_mem = [&] { return check(2); };
    checks.uefi = [&] { return check(3); };
    // The version is put in the report before the result is known, so a firmware check that fails
    // can still hand over the version it read.
    checks.firmware = [&](qx::ImageCheckReport& report) {
      report.version_read = true;
      report.version = "ZTSYS_A01";
      return check(4);
    };
    checks.gdp = [&] { return check(5); };
    gJMGlobal.sFWBinVer = "old";
    qx::ImageCheckReport report;
    EXPECT_EQ(CheckBinBeforeExecute(report, checks), failing == 6);
    std::vector<int> expected;
    // The failing check is itself called: failing 2 gives the calls 0, 1, 2. The round without a
    // failure ends at index 5.
    for (int i = 0; i <= std::min(failing, 5); ++i) expected.push_back(i);
    EXPECT_EQ(calls, expected);
    // The version is taken over once the firmware check, index 4, has run, even if that check
    // fails; when an earlier one stops the sequence, the old text stays.
    EXPECT_EQ(gJMGlobal.sFWBinVer, failing >= 4 ? "ZTSYS_A01" : "old");
  }
}

// Keys in the file count from 1 and the array from 0, so index 2 belongs to DevicePortMap_3. The
// other lines, with their order and line ends, must come back unchanged.
TEST_F(StationSettings, SavingAChangedPortMapRewritesOnlyItsLines) {
  ASSERT_TRUE(ReadSettingsFile(Ini(), files).ok);
  const std::string before = tool.Read("DORORU.ini");
  g_EnCustomizePortMap = 1;
  g_CustomizePortMap[2] = 7;
  ASSERT_TRUE(WriteSettingsFile(Ini()));
  const auto old_lines = Lines(before);
  const auto new_lines = Lines(tool.Read("DORORU.ini"));
  ASSERT_EQ(old_lines.size(), new_lines.size());
  for (std::size_t i = 0; i < old_lines.size(); ++i) {
    if (old_lines[i].rfind("DevicePortMap_3=", 0) == 0) {
      EXPECT_EQ(new_lines[i], "DevicePortMap_3=7\r");
    } else if (old_lines[i].rfind("EnCustomizePortMap=", 0) == 0) {
      EXPECT_EQ(new_lines[i], "EnCustomizePortMap=1\r");
    } else {
      EXPECT_EQ(new_lines[i], old_lines[i]) << "line " << i + 1;
    }
  }
}

TEST_F(StationSettings, SaveReportsAFileThatCannotBeWritten) {
  ASSERT_TRUE(ReadSettingsFile(Ini(), files).ok);
  // The save does not create missing parent folders; it returns false.
  EXPECT_FALSE(WriteSettingsFile(tool.Path("no/such/folder/DORORU.ini")));
}

TEST_F(StationSettings, DebugDumpsGetTheirRawFolderAndAFailureDoesNotStopTheLoad) {
  SetKey("RDSetting", "DumpDebugFile", "1");
  SettingsLoad load = ReadSettingsFile(Ini(), files);
  EXPECT_TRUE(load.ok);
  EXPECT_TRUE(fs::is_directory(tool.Path("raw")));

  fs::remove_all(tool.Path("raw"));
  // A plain file with that name keeps the folder from being created. The load still succeeds, so
  // messages can be present even when ok is true.
  tool.Write("raw", std::string("a file where the folder belongs"));
  load = ReadSettingsFile(Ini(), files);
  EXPECT_TRUE(load.ok);
  EXPECT_EQ(load.messages, std::vector<std::string>{"Cannot create raw directory!\n"});
}

TEST_F(StationSettings, EachSaveIsOneReplacementAndAKillLeavesTheOldOrTheNewFile) {
  ASSERT_TRUE(ReadSettingsFile(Ini(), files).ok);
  g_EnCustomizePortMap = 1;
  // The starting file is version 0 in both places, serial and ports. If the child is killed before
  // its first save is done, the checks below then read a consistent version 0.
  AP_INIState.SerialNum = "0";
  for (WORD& port : g_CustomizePortMap) port = 0;
  const unsigned long before = qx::FileReplacementCount();
  ASSERT_TRUE(WriteSettingsFile(Ini()));
  EXPECT_EQ(qx::FileReplacementCount() - before, 1u);
  // Versions change the values but not the number of lines, so a different count later would mean
  // a truncated or mixed file.
  const std::size_t lines = Lines(tool.Read("DORORU.ini")).size();

  // A child saves versions 1, 2, 3 ... as fast as it can: the serial number and every port of the
  // map carry the version, so a file mixed from two saves shows two versions.
  std::mt19937 random(4321);
  for (int round = 0; round < 60; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no end: the child leaves it only by the kill, so it never returns into the
      // test framework. The start value differs per round, which keeps the versions of one round
      // apart from those of the rounds before.
      for (int version = round * 100000 + 1;; ++version) {
        AP_INIState.SerialNum = std::to_string(version);
        // The remainder keeps the value within 16 bits and below 0xFFFF. Version 100001, for
        // example, is stored as port 40001.
        for (WORD& port : g_CustomizePortMap) port = static_cast<WORD>(version % 60000);
        WriteSettingsFile(Ini());
      }
    }
    // Waits between 300 and 8299 microseconds, so that over the rounds the kill hits different
    // moments of a save. The fixed seed repeats the waits, not the exact moment of the kill.
    usleep(300 + random() % 8'000);
    kill(child, SIGKILL);
    int status = 0;
    // The child must be gone before the file is read, or it could still be writing; this also
    // keeps ended children from piling up over the rounds.
    waitpid(child, &status, 0);
    const qx::ProfileIni ini(Ini());
    ASSERT_TRUE(ini.FileRead());
    EXPECT_EQ(Lines(tool.Read("DORORU.ini")).size(), lines);
    const std::string serial = ini.ReadString("DeviceSetting", "SerialNum", "");
    // The serial number is the version in full, and every port must be the remainder of that same
    // version.
    const int version = serial.empty() ? -1 : std::stoi(serial);
    EXPECT_EQ(ini.ReadInteger("Setting", "EnCustomizePortMap", -1), 1);
    for (int i = 1; i <= kSlotCount; ++i)
      ASSERT_EQ(ini.ReadInteger("Setting", "DevicePortMap_" + std::to_string(i), -1), version % 60000)
          << "round " << round << ", port " << i;
  }
}

// Whatever the headers look like, what the run saves is what the next load reads: the counter,
// the port map and the window's own keys follow the rules of every other key of the file.
TEST_F(StationSettings, RunCountersReadBackUnderHandEditedHeaders) {
  const std::string original = tool.Read("DORORU.ini");
  // Two sections are tried because the values are spread over both: the serial number is in
  // DeviceSetting, the port map in Setting. Each pass starts from the original text, so only one
  // header is edited at a time.
  for (const std::string header : {"[DeviceSetting]", "[Setting]"}) {
    SCOPED_TRACE(header);
    std::string text = original;
    const std::size_t at = text.find(header + "\r\n");
    ASSERT_NE(at, std::string::npos);
    text.insert(at + header.size(), " ");  // an everyday hand edit: a trailing blank
    tool.Write("DORORU.ini", text);
    ResetSettingsRecords();
    ResetStationSettings();
    // Set again after the resets, as in SetUp, because the load looks for its files in this
    // folder.
    AP_OtSet.sToolPath = tool.Folder();
    const SettingsLoad first = ReadSettingsFile(Ini(), files);
    ASSERT_TRUE(first.ok) << (first.messages.empty() ? "" : first.messages[0]);
    AP_INIState.SerialNum = "ZT2412A000042";
    g_EnCustomizePortMap = 1;
    g_CustomizePortMap[4] = 3;
    ASSERT_TRUE(SaveRunCounters(Ini()));

    // Without clearing the globals here, the checks below could pass on the values set in memory
    // before the save, even if nothing had reached the file.
    ResetSettingsRecords();
    ResetStationSettings();
    AP_OtSet.sToolPath = tool.Folder();
    ASSERT_TRUE(ReadSettingsFile(Ini(), files).ok);
    EXPECT_EQ(AP_INIState.SerialNum.str(), "ZT2412A000042");
    EXPECT_EQ(g_EnCustomizePortMap, 1);
    EXPECT_EQ(g_CustomizePortMap[4], 3);
    // A neighbour that was not set still reads as unset, so the saved port did not spill into the
    // next key.
    EXPECT_EQ(g_CustomizePortMap[5], 0xFFFF);
  }
}

TEST_F(StationSettings, RunCountersChangeOnlyTheirKeysInOneReplacement) {
  ASSERT_TRUE(ReadSettingsFile(Ini(), files).ok);
  const std::string old_text = tool.Read("DORORU.ini");
  // The records hold page edits that are not saved yet; only the counters go to the file.
  AP_INIState.FirmwareVer = "EDITED";
  const unsigned long before = qx::FileReplacementCount();
  EXPECT_TRUE(SaveRunCounters(Ini()));
  EXPECT_EQ(qx::FileReplacementCount(), before);  // nothing changed: the file is left alone
  EXPECT_EQ(tool.Read("DORORU.ini"), old_text);

  AP_INIState.SerialNum = "0000000042";
  g_CustomizePortMap[4] = 3;
  EXPECT_TRUE(SaveRunCounters(Ini()));
  // The serial number and the port are two changed keys but go out in one replacement, so a reader
  // cannot find one without the other.
  EXPECT_EQ(qx::FileReplacementCount() - before, 1u);
  const auto old_lines = Lines(old_text);
  const auto new_lines = Lines(tool.Read("DORORU.ini"));
  ASSERT_EQ(new_lines.size(), old_lines.size());
  for (std::size_t i = 0; i < old_lines.size(); ++i) {
    if (old_lines[i].rfind("SerialNum=", 0) == 0) {
      EXPECT_EQ(new_lines[i], "SerialNum=0000000042\r");
    } else if (old_lines[i].rfind("DevicePortMap_5=", 0) == 0) {
      EXPECT_EQ(new_lines[i], "DevicePortMap_5=3\r");
    } else {
      EXPECT_EQ(new_lines[i], old_lines[i]) << "line " << i + 1;
    }
  }
  // Counters are saved only into a settings file that exists; a new file holding nothing but
  // counters must not appear.
  EXPECT_FALSE(SaveRunCounters(tool.Path("missing.ini")));
  EXPECT_FALSE(fs::exists(tool.Path("missing.ini")));
}
