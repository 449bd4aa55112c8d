/*
 * Checks reading and writing an INI file through a ProfileIni object bound to a path. Its rules
 * differ from those of the INI engine: names match without regard to case, quotes around a value
 * are removed, and a malformed number gives the default instead of its leading digits. A write
 * reaches the file at once, without a separate save, so the tests compare the bytes on disk. The
 * fixture supplies a folder for each test and one path in it, where no file exists until Write is
 * called.
 */
#include "qxlib/config/profile_ini.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "tests/support/replace_fault.h"

namespace fs = std::filesystem;

namespace {

class ProfileIniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qx_profile_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    path_ = (root_ / "test.ini").string();
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& content) const { std::ofstream(path_, std::ios::binary) << content; }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path root_;
  std::string path_;
};

// DevicePortMap_10 stands before DevicePortMap_1, so matching by the beginning of a key would
// return 10 for the shorter one. Blanks inside the brackets of "[ Other ]" are dropped, while
// blanks inside quotes are kept.
TEST_F(ProfileIniTest, ReadTable) {
  Write(
      "; comment\r\n"
      "[Setting]\r\n"
      "LogPath = D:\\logs \r\n"
      "DevicePortMap_10=10\r\n"
      "DevicePortMap_1=1\r\n"
      "Quoted=\"  spaced  \"\r\n"
      "Single='x'\r\n"
      "Empty=\r\n"
      "Hex=0x1F\r\n"
      "Dollar=$FFFFFFFF\r\n"
      "Neg=-12\r\n"
      "Bad=12abc\r\n"
      "Big=2147483648\r\n"
      "Dup=first\r\n"
      "Dup=second\r\n"
      "[ Other ]\r\n"
      "K=other\r\n"
      "[setting]\r\n"
      "Later=1\r\n");
  const qx::ProfileIni ini(path_);
  ASSERT_TRUE(ini.FileRead());
  struct StringCase {
    const char* section;
    const char* key;
    const char* expected;  // default "dflt"
  } strings[] = {
      {"Setting", "LogPath", "D:\\logs"},
      {"SETTING", "logpath", "D:\\logs"},
      {"Setting", "DevicePortMap_1", "1"},
      {"Setting", "DevicePortMap_10", "10"},
      {"Setting", "DevicePortMap_", "dflt"},
      {"Setting", "Quoted", "  spaced  "},
      {"Setting", "Single", "x"},
      {"Setting", "Empty", ""},
      {"Setting", "Dup", "first"},
      {"Other", "K", "other"},
      {"Setting", "K", "dflt"},
      {"Setting", "Later", "dflt"},  // only the first [Setting] counts
      {"Missing", "K", "dflt"},
  };
  for (const auto& c : strings)
    EXPECT_EQ(ini.ReadString(c.section, c.key, "dflt"), c.expected) << c.section << "/" << c.key;

  // 0x1F gives 31 and $FFFFFFFF fills 32 bits, which is -1 as an int. 2147483648 is one more than
  // the largest int, so it gives the default and does not wrap.
  struct IntCase {
    const char* key;
    int expected;  // default 7
  } ints[] = {
      {"DevicePortMap_1", 1}, {"Hex", 31},  {"Dollar", -1}, {"Neg", -12},   {"Bad", 7},
      {"Big", 7},             {"Empty", 7}, {"Quoted", 7},  {"Missing", 7},
  };
  for (const auto& c : ints) EXPECT_EQ(ini.ReadInteger("Setting", c.key, 7), c.expected) << c.key;
  EXPECT_TRUE(ini.SectionExists("other"));
  EXPECT_FALSE(ini.SectionExists("Nope"));
}

TEST_F(ProfileIniTest, MissingFileGivesDefaults) {
  const qx::ProfileIni ini((root_ / "none.ini").string());
  EXPECT_FALSE(ini.FileRead());
  EXPECT_EQ(ini.ReadString("A", "K", "d"), "d");
  EXPECT_EQ(ini.ReadInteger("A", "K", 0xFFFF), 0xFFFF);
}

TEST_F(ProfileIniTest, WritesReplaceInPlaceInsertInSectionAndAppend) {
  Write("[Setting]\nDevicePortMap_10=10\nDevicePortMap_1=1\n\n[FwSetting]\nX=1");
  qx::ProfileIni ini(path_);
  // The replaced line takes the caller's spelling of the key, while the header keeps the spelling
  // in the file.
  EXPECT_TRUE(ini.WriteInteger("setting", "devicePortMap_1", 5));  // existing line keeps its place
  // The new key goes before the empty line that divides the sections.
  EXPECT_TRUE(ini.WriteInteger("Setting", "EnCustomizePortMap", 1));  // inside its section
  EXPECT_TRUE(ini.WriteString("FwSetting", "Y", "a\nb"));  // last section without final LF
  EXPECT_TRUE(ini.WriteString("New", "K", "v"));
  // The file began with LF lines; a write turns the whole file to CR LF and drops the line break
  // inside the value, so "a\nb" becomes "ab".
  EXPECT_EQ(Read(),
            "[Setting]\r\nDevicePortMap_10=10\r\ndevicePortMap_1=5\r\nEnCustomizePortMap=1\r\n\r\n"
            "[FwSetting]\r\nX=1\r\nY=ab\r\n\r\n[New]\r\nK=v\r\n");
  // A new object has to get the values from the file, so this does not rely on anything the
  // writing object remembers.
  const qx::ProfileIni again(path_);
  EXPECT_EQ(again.ReadInteger("Setting", "DevicePortMap_1", 0), 5);
  EXPECT_EQ(again.ReadInteger("Setting", "DevicePortMap_10", 0), 10);
  EXPECT_EQ(TemporariesBeside(path_), std::vector<std::string>{});
}

TEST_F(ProfileIniTest, WriteToMissingFileCreatesItAndAFailedWriteKeepsTheOldFile) {
  qx::ProfileIni fresh((root_ / "fresh.ini").string());
  EXPECT_TRUE(fresh.WriteInteger("S", "K", 3));
  EXPECT_EQ(qx::ProfileIni((root_ / "fresh.ini").string()).ReadInteger("S", "K", 0), 3);

  Write("[S]\r\nK=1\r\n");
  qx::ProfileIni ini(path_);
  // Whichever step of the replacement fails, the result is the same: false, the old bytes and no
  // temporary file. The fault is created inside the loop so that it ends before the next step's
  // fault begins.
  for (const auto step : {platform::ReplaceResult::CannotCreate, platform::ReplaceResult::CannotWrite,
                          platform::ReplaceResult::CannotReplace}) {
    const ReplaceFaultOf fault(path_, step);
    EXPECT_FALSE(ini.WriteInteger("S", "K", 2));
    EXPECT_EQ(Read(), "[S]\r\nK=1\r\n");
    EXPECT_EQ(TemporariesBeside(path_), std::vector<std::string>{});
  }
  // A missing file is created, but a missing folder is not.
  EXPECT_FALSE(qx::ProfileIni((root_ / "no/dir/x.ini").string()).WriteInteger("S", "K", 1));
  EXPECT_FALSE(ini.WriteString("", "K", "v"));
}

}  // namespace
