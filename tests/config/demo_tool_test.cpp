// The demo tool folder that the build lays out next to the programs passes every image check.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "qxlib/config/flash_list.h"
#include "qxlib/config/global_parameters.h"
#include "qxlib/config/para_ini.h"
#include "qxlib/config/image_files.h"
#include "qxlib/config/image_io.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/config/settings_file.h"
#include "qxlib/base/settings_records.h"
#include "tests/support/message_recorder.h"

namespace {

namespace fs = std::filesystem;

// Found from the running test program, not the working directory: a program at build/tests/x looks
// in build/demo-tool. Reading /proc/self/exe ties this to Linux, and canonical throws if the path
// does not exist.
fs::path DemoFolder() { return fs::canonical("/proc/self/exe").parent_path().parent_path() / "demo-tool"; }

// Directory order is unspecified, so with several .bin files this may return a different one of
// them elsewhere. An empty result means that there is none; the caller asserts on it.
std::string FirstSystemImage() {
  for (const auto& entry : fs::directory_iterator(DemoFolder() / "SYS"))
    if (entry.path().extension() == ".bin") return entry.path().filename().string();
  return {};
}

bool Signed(const std::vector<std::uint8_t>& file, std::uint32_t part_offset, const char* signature) {
  // The five signature bytes lie at 448 to 452 of a part, so the file must reach offset + 453. The
  // size test comes first to keep memcmp from reading past the end.
  return part_offset + 453 <= file.size() && std::memcmp(file.data() + part_offset + 448, signature, 5) == 0;
}

// The checks work on global records, so they are reset before and after each test. The tool path
// is set after the resets and ends in a slash, since file names are appended to it directly.
class DemoToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing demo folder is
    // reported once, with its path.
    ASSERT_TRUE(fs::is_directory(DemoFolder())) << DemoFolder();
    AP_OtSet.sToolPath = DemoFolder().string() + "/";
  }
  void TearDown() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetFlashList();
  }
  MessageRecorder messages_;
};

TEST_F(DemoToolTest, GeneratedImagesPassTheChecks) {
  qx::ImageCheckReport report;
  // Fatal, because the check fills the AP_GDPBins fields that the lines below use to open the file
  // and find its first part.
  ASSERT_EQ(qx::CheckGDPBin(report), 1);
  EXPECT_NE(report.status_text.find("GDP.bin("), std::string::npos);
  std::vector<std::uint8_t> gdp;
  ASSERT_TRUE(qx::ReadWholeFile(AP_GDPBins.sBinFile.str(), gdp));
  EXPECT_TRUE(Signed(gdp, AP_GDPBins.dwBinOffset[0][0], "QXGDP"));
  EXPECT_GE(AP_GDPBins.dwLength[0][0], qx::kGdpPatchedPartMinBytes);

  const std::string name = FirstSystemImage();
  ASSERT_FALSE(name.empty());
  AP_INIState.TestItemFlags[8] = 1;
  ASSERT_EQ(qx::CheckFWBinNamed(1, name, report), 1);
  // Part index 3 is looked at below, so there must be at least four parts.
  EXPECT_GE(AP_Bins.ucPartCnt[0], 4);
  std::vector<std::uint8_t> sys;
  ASSERT_TRUE(qx::ReadWholeFile(AP_Bins.sBinFile.str(), sys));
  EXPECT_TRUE(Signed(sys, AP_Bins.dwBinOffset[0][0], "QXSSD"));
  EXPECT_TRUE(Signed(sys, AP_Bins.dwBinOffset[0][3], "QXSSD"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sys.data()) + AP_Bins.dwBinOffset[0][0] + 494, 6), "KVR750");
  for (int j = 0; j < AP_Bins.ucPartCnt[0]; ++j) EXPECT_NE(AP_Bins.wEnable[0][j], 1) << j;  // 1 marks parameter parts

  // The same name in the other tool mode leads to another image: its first part is signed QXRDT
  // instead of QXSSD. AP_Bins now describes that image, so the file is read again from the new
  // path.
  AP_INIState.ToolMode = 1;
  ASSERT_EQ(qx::CheckFWBinNamed(1, name, report), 1);
  std::vector<std::uint8_t> sort;
  ASSERT_TRUE(qx::ReadWholeFile(AP_Bins.sBinFile.str(), sort));
  EXPECT_TRUE(Signed(sort, AP_Bins.dwBinOffset[0][0], "QXRDT"));
  // The part must hold at least 0xC000 bytes, the limit that the table ends below are measured
  // against.
  EXPECT_GE(AP_Bins.dwLength[0][0], 0xC000u);
  EXPECT_TRUE(fs::exists(AP_Bins.sSpiBinFile.str()));
  const auto& map = AP_RDT_PARA_MAP;
  // Each end is an offset plus the size of the data written there. 5312 and 2940 are the largest
  // LDPC decoder and encoder tables, so the shorter tables of other modes fit as well. The retry
  // area ends 3184 bytes after its offset.
  const std::uint32_t ends[] = {map.dwDPDOffset + 917,
                                map.dwCmdBinAOffset + map.dwCmdBinALength,
                                map.dwCmdBinBOffset + map.dwCmdBinBLength,
                                map.dwCmdBinCOffset + map.dwCmdBinCLength,
                                map.dwCmdBinDOffset + map.dwCmdBinDLength,
                                map.dwDecodeLDPCOffset + 5312,
                                map.dwEncodeLDPCOffset + 2940,
                                map.dwRetryOffset + 3072 + 112,
                                map.dwTMCOffset + 16384};
  for (std::uint32_t end : ends) EXPECT_LE(end, 0xC000u);

  EXPECT_EQ(qx::CheckLDPCBin(), 1);
  EXPECT_EQ(qx::CheckUEFIBin(), 1);
  EXPECT_EQ(qx::CheckOPALBin(), 1);
  EXPECT_TRUE(messages_.Texts().empty());
}

// The demo settings choose a flash whose system image, NAND memory page and microcode entry the
// build generated under the names the station derives.
TEST_F(DemoToolTest, DemoSettingsFindTheirImages) {
  // Copied before the settings are read, because the path is set again from this copy afterwards.
  const std::string folder = AP_OtSet.sToolPath.str();
  ASSERT_TRUE(ReadMainIni(folder + "DORORU.ini"));
  AP_OtSet.sToolPath = folder;
  int vendors = 0;
  int entries = 0;
  ASSERT_TRUE(LoadFlashList(folder + AP_INIState.ExtFlashFile.str(), vendors, entries));
  // What the die remap leaves for the demo die map (one die, LUN 0, on each channel in use), then
  // the parameter INI of that die count and the derivation, as a run start does.
  AP_INIState.bLunCount = 1;
  // One die per channel in use. LoadParaIni and the derivation depend on this count, so it is set
  // before both.
  AP_INIState.bDieNumCount = AP_INIState.MPChannel;
  EXPECT_EQ(LoadParaIni(), kParaIniRead);
  const int index = FindFlashByUniName(FlashList, kMaxFlashEntries, AP_INIState.FlashUniName.c_str());
  ASSERT_TRUE(QX_UpdateGlobalParameter(static_cast<WORD>(index), &AP_INIState));
  EXPECT_EQ(BuildFwBinName(), "TCZRCDDI.bin");

  qx::ImageCheckReport report;
  AP_INIState.ToolMode = 0;
  AP_INIState.TestItemFlags[8] = 1;
  ASSERT_EQ(qx::CheckFWBin(1, report), 1) << AP_Bins.sBinFile.str();
  // Twelve characters are the whole of TCZRCDDI.bin, so the status text must begin with the
  // derived file name.
  EXPECT_EQ(report.status_text.substr(0, 12), BuildFwBinName());
  EXPECT_EQ(qx::CheckNandMemBin(), 1);
  EXPECT_EQ(qx::CheckLDPCBin(), 1);
  // The NAND memory image is checked in both tool modes; in this one the microcode entry must also
  // start on a 16384-byte boundary.
  AP_INIState.ToolMode = 1;
  EXPECT_EQ(qx::CheckNandMemBin(), 1);
  EXPECT_EQ(AP_INIState.dwUcodeEntryOffset % 16384, 0u);
  EXPECT_TRUE(messages_.Texts().empty());
}

}  // namespace
