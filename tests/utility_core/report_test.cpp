// Ellisk's report files byte for byte, the folder names and the Device Info lines.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_tool_folder.h"
#include "utility/core/device_info.h"
#include "utility/core/report.h"

namespace {

// Binary mode keeps every carriage return in the result, which the comparisons below depend on. A
// file that cannot be opened gives empty text, just as an empty file does.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// tm_year counts from 1900 and tm_mon from 0, so this is 12 January 2021, 14:05:33, the
// 2021_01_12_14_05_33 of the expected file names.
std::tm FixedClock() {
  std::tm t{};
  t.tm_year = 2021 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 12;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 33;
  return t;
}

// The rest of the array is zero-filled, but a text of 20 characters fills it completely and leaves
// no terminator. Longer text is cut at 20 bytes.
void SetSerial(char (&serial)[20], const std::string& text) {
  std::memset(serial, 0, sizeof serial);
  std::memcpy(serial, text.data(), std::min(text.size(), sizeof serial));
}

TEST(ElliskReport, SectionOfAMemoArrivesInTextMode) {
  TempToolFolder folder;
  const std::string path = folder.Path("report.txt");
  ASSERT_TRUE(ellisk::CreateEmptyFile(path));
  // The percent signs must reach the file unchanged, which they would not if the text were used as
  // a format string.
  ASSERT_TRUE(ellisk::AppendSection(path, "Device Info", ellisk::MemoText({"first 100%s %d", "second"})));
  const std::string dashes(90, '-');
  // A memo line already ends in a carriage return and line feed. Text mode puts another carriage
  // return before the line feed, hence the doubled one after each memo line, while the title and
  // dashes have a single one.
  EXPECT_EQ(Read(path), "\r\r\n" + dashes + "\r\n" + "Device Info\r\n" + dashes + "\r\n" +
                            "first 100%s %d\r\r\nsecond\r\r\n");
}

TEST(ElliskReport, FoldersCountUpAndFilesAreNamedByTheClock) {
  TempToolFolder folder;
  char serial[20];
  SetSerial(serial, "  SN 42  ");
  const std::string save = folder.Path("save");
  std::filesystem::create_directories(save);
  // Both calls get the same number, serial and time, so only the counter in brackets can keep the
  // folders apart. The outer blanks of the serial are dropped and the inner one stays.
  const ellisk::ReportPaths first = ellisk::CreateReportFiles(save, 3, serial, FixedClock());
  const ellisk::ReportPaths second = ellisk::CreateReportFiles(save, 3, serial, FixedClock());
  ASSERT_TRUE(first.created);
  ASSERT_TRUE(second.created);
  EXPECT_EQ(first.folder, save + "/3_SN 42(0)");
  EXPECT_EQ(second.folder, save + "/3_SN 42(1)");
  EXPECT_EQ(first.system_info, save + "/3_SN 42(0)/2021_01_12_14_05_33_SystemInfo.txt");
  EXPECT_EQ(first.uart_log, save + "/3_SN 42(0)/2021_01_12_14_05_33_UARTLogInfo.txt");
  EXPECT_EQ(Read(first.system_info), "");
  EXPECT_FALSE(std::filesystem::exists(second.uart_log)) << "made by the log's first chunk, never left empty";

  // An unwritable save folder: reported, nothing created.
  const ellisk::ReportPaths lost = ellisk::CreateReportFiles(folder.Path("missing/deeper"), 3, serial, FixedClock());
  EXPECT_FALSE(lost.created);
}

// Each character that a folder name cannot hold becomes one underscore, counted in bytes: the tab,
// 0x7F and the two bytes C3 A9 give four. A name of dots alone shrinks to a single underscore, so
// it can never mean the current or parent folder.
TEST(ElliskReport, SerialPartOfTheFolderName) {
  const struct {
    std::string serial;
    std::string part;
  } cases[] = {
      {"AB/C\\D:E*F?G\"H<I>J|", "AB_C_D_E_F_G_H_I_J_"},
      {"..", "_"},
      {" . ", "_"},
      {"A\tB\x7F\xC3\xA9", "A_B___"},
      {std::string(20, 'S'), std::string(20, 'S')},  // no zero byte: 20 characters
      {"", ""},
  };
  for (const auto& c : cases) {
    char serial[20];
    SetSerial(serial, c.serial);
    EXPECT_EQ(ellisk::SerialFolderPart(serial), c.part) << c.serial;
  }
}

TEST(ElliskDeviceInfo, LinesFromIdentifyData) {
  std::vector<BYTE> d(4096, 0);
  // Numbers are stored low byte first: 4B 1E prints as 0x1e4b and 34 12 as 0x1234.
  d[0] = 0x4B, d[1] = 0x1E, d[2] = 0x34, d[3] = 0x12;
  std::memcpy(&d[4], "SN01", 4);
  std::memset(&d[24], 'M', 40);  // no zero byte: cut at 40
  std::memcpy(&d[64], "FW1.0", 5);
  // The three OUI bytes B1 A0 0C are printed from the last to the first, as 0CA0B1.
  d[72] = 6, d[73] = 0xB1, d[74] = 0xA0, d[75] = 0x0C, d[76] = 1, d[77] = 5, d[78] = 0x21;
  d[80] = 0x00, d[81] = 0x03, d[82] = 0x01;
  // d[93] is the second byte of its field, so a 1 there prints as 0x100.
  d[93] = 1, d[96] = 0x10;
  // Unlike the OUI, these eight bytes are printed in stored order, 0F first and 7F last.
  for (int i = 0; i < 8; ++i) d[120 + i] = static_cast<BYTE>(0x0F + i * 0x10);
  // Two of these counts are stored one too low: 3 prints as 0x4, and 255 as 256, which no longer
  // fits a byte. The 63 is printed as stored, 0x3f.
  d[256] = 1, d[258] = 3, d[259] = 255, d[260] = 0, d[262] = 63, d[270] = 0x34, d[271] = 0x12;
  // This makes 1,000,204,886,016 bytes, and divided by 2^30 that is 931.51. The ull suffix keeps
  // the product in 64 bits.
  const std::uint64_t bytes = 512ull * 1'953'525'168;
  for (int i = 0; i < 8; ++i) d[280 + i] = static_cast<BYTE>(bytes >> (8 * i));
  const std::vector<std::string> lines = ellisk::DeviceInfoLines(d.data());
  const std::vector<std::string> expected = {
      "PCI Vendor ID : 0x1e4b",
      "PCI Subsystem Vendor ID : 0x1234",
      "Model Name : " + std::string(40, 'M'),
      "Serial Number : SN01",
      "FW Revision : FW1.0",
      "Recommended Arbitration Burst : 0x6",
      "IEEE OUI Identifier : 0CA0B1",
      "Controller Multi-Path I/O and Namespace Sharing Capabilities : 0x1",
      "Maximum Data Transfer Size: 0x5",
      "Controller ID: 0x21",
      "Version : 0x10300",
      "RTD3 Resume Latency: 0x0",
      "RTD3 Entry Latency: 0x0",
      "Optional Asynchronous Event Supported : 0x100",
      "EUI64 : 0F1F2F3F4F5F6F7F",
      "Controller Attributes : 0x10",
      "Abort Command Limit: 0x4",
      "Asynchronous Event Request Limit: 256",
      "Error Log Page Entries: 0x3f",
      "Maximum Time for FW Activation: 0x1234",
      "Total NVM Capacity: 931.51 GB",
      "Support Namespace Attribute Notice and change log page\n",
      "FW slot(slot1) is read/write\n",
      "Support Security Send and Security Receive commands\n",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
