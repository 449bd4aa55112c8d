/*
 * Checks the text the table code writes: log file names, the dump of a scan list, the state maps
 * and the log of a whole build. The dump and build tests work in a temporary tool folder and find
 * their file by its name prefix, while the state maps go to a temporary stream held in the store.
 * The maps are compared character by character, so a change of spacing in the printing code shows
 * up here. The last test also covers a build that cannot create its log.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qxlib/tables/remap_select.h"
#include "qxlib/tables/table_logs.h"
#include "tests/support/temp_tool_folder.h"
#include "tests/support/trace_capture.h"
#include "tests/tables/table_support.h"

using namespace tabletest;

namespace {

class TableLogsTest : public TablesTest {};

// Binary mode keeps line ends as they were written. A file that cannot be opened also yields an
// empty string, so check the path first where an empty result would be ambiguous.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The one file in the folder's log/ whose name starts with the prefix.
std::filesystem::path FindLog(const TempToolFolder& folder, const std::string& prefix) {
  // The iterator has no fixed order and throws if log/ does not exist. Callers therefore create
  // the folder first and pass a prefix that fits one file. The prefix stops before the date, which
  // a test cannot know in advance.
  for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "log"))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) return entry.path();
  return {};
}

TEST_F(TableLogsTest, LogNamesCarryPortSerialAndDate) {
  std::tm when{};
  when.tm_mon = 2;
  when.tm_mday = 5;
  when.tm_hour = 14;
  when.tm_min = 7;
  // tm_mon counts from 0, so month 2 is written as 03.
  EXPECT_EQ(qx::TableLogName("PFT", 3, "ABC", when), "log/PFT_3_ABC_03051407.log");
  // Characters that do not suit a file name each become an underscore. The three in a row stand
  // for the asterisk, the control character and the separator before the date.
  EXPECT_EQ(qx::TableLogName("ERA", 12, "A/B:C*\x01", when), "log/ERA_12_A_B_C___03051407.log");
}

TEST_F(TableLogsTest, ScanListLogIsNamedByModeAndListsRecordsInUnitChannelCeOrder) {
  SetGeometry({.channels = 2, .banks = 2, .dies = 4, .planes = 2, .die_units = 64});
  TempToolFolder folder;
  std::filesystem::create_directories(folder.path() / "log");
  std::strcpy(AP_Instance[2].sSerialNum, "SN1");
  AP_OtSet.DumpPftFile = 1;
  const std::vector<DWORD> list = {
      Rec(1, 0, 0, 9, 0b01), Rec(0, 1, 0, 9, 0b10), Rec(0, 0, 0, 9, 0b00),
      Rec(0, 0, 2, 3, 0b00),  // CE index 4: not listed
      Rec(0, 1, 1, 3, 0b01),  // CE index 3
  };
  SetList(list);
  DumpGdpList(2, scan.data(), 0x21);  // bit 0 wins over bit 5
  const auto path = FindLog(folder, "ERA_2_SN1_");
  ASSERT_FALSE(path.empty());
  std::ostringstream expected;
  // Unit 3 comes first, then unit 9 on channel 0 with CE 0 before CE 1, then unit 9 on channel 1.
  for (DWORD r : {list[4], list[2], list[1], list[0]}) {
    char line[16];
    std::snprintf(line, sizeof(line), "%08X\n", r);
    expected << line;
  }
  // Four, not five: the count covers the lines written, without the record of the absent CE.
  expected << "\nCOUNT=4\n";
  EXPECT_EQ(ReadAll(path), expected.str());

  SetList({});
  // An empty list still produces a file with its count line.
  DumpGdpList(2, scan.data(), 0x04);
  EXPECT_EQ(ReadAll(FindLog(folder, "L2E_2_SN1_")), "\nCOUNT=0\n");
  DumpGdpList(2, scan.data(), 0x20);
  EXPECT_FALSE(FindLog(folder, "RDT_2_SN1_").empty());
}

TEST_F(TableLogsTest, StateMapsGolden) {
  SetGeometry({.channels = 1, .banks = 2, .dies = 1, .planes = 2, .die_units = 64});
  AP_OtSet.DumpPftFile = 1;
  _VectorInfo store;
  store.pLog = std::tmpfile();
  ASSERT_NE(store.pLog, nullptr);
  SetList({Rec(0, 0, 0, 5, 0b10), Rec(0, 1, 0, 9, 0b00)});
  BuildDefectRecords(0, scan.data(), store);
  BuildSuperBlockBadInfo(store);
  PrintStateMap(store);
  // Block unit 9 lends plane 0 of CE 0 to unit 5 and keeps plane 1 of CE 0 as a reserve.
  store.aRemap[0][0][0].push_back(RmpRecord{9, 5, 0, 0});
  // The slot states choose the letters in the maps, but they do not say which unit stepped in. The
  // 0009 in the detail map can only come from the remap record stored above, so both have to be
  // set.
  qx::SetSlotState(store, store.vSuperBlock[0], 0, 0, 0, kSlotRemapped);
  qx::SetSlotState(store, store.vSuperBlock[1], 0, 0, 0, kSlotRemapDonor);
  qx::SetSlotState(store, store.vSuperBlock[1], 0, 0, 1, kSlotReserve);
  // Brings the counts in parentheses up to date after the state changes: unit 5 falls from 1 to 0
  // and unit 9 rises from 2 to 3.
  RecountSuperBlocks(store);
  PrintRemapStateMap(store);
  PrintDetailStateMap(store);
  // Switching a stream from writing to reading needs a repositioning call, and the text has to be
  // read from its start.
  std::rewind(store.pLog);
  std::string text;
  // c is an int so that EOF stays distinct from every byte value.
  for (int c; (c = std::fgetc(store.pLog)) != EOF;) text += static_cast<char>(c);
  std::fclose(store.pLog);
  const std::string header =
      "Channel        0     \n"
      "Bank           0  1\n";
  // In the maps x is a bad plane, a dash a good one, m a remapped one, M the donor and F the
  // reserve.
  EXPECT_EQ(text, header +
                      "U#0005 (  1)|  x- --\n"
                      "U#0009 (  2)|  -- xx\n" +
                      header +
                      "U#0005 (  0)|  m- --\n"
                      "U#0009 (  3)|  MF xx\n"
                      "\n================Detail===============\n"
                      "\nC:0 B:0\n"
                      "U#0005 | 0009     ----     \n"
                      "U#0009 | mmmm     \n"
                      "\nC:0 B:1\n"
                      "U#0005 | ----     ----     \n"
                      "U#0009 | xxxx     xxxx     \n");
}

TEST_F(TableLogsTest, BuildWritesItsPftLogOrFailsAtOnceWithoutOne) {
  SetGeometry({.channels = 1, .planes = 2, .die_units = 64});
  AP_OtSet.DumpPftFile = 1;
  std::strcpy(AP_Instance[0].sSerialNum, "X1");
  {
    TempToolFolder folder;
    std::filesystem::create_directories(folder.path() / "log");
    SetList({Rec(0, 0, 0, 7, 0b01)});
    ASSERT_TRUE(Build());
    const std::string log = ReadAll(FindLog(folder, "PFT_0_X1_"));
    for (const char* line : {"\n==[0]Original Defect Block State Map (Physical)==\n", "[INFO] EARLY RATIO IS PASS.\n",
                             "\n===[0] REMAP PROCESS IS DONE===\n", "U#0007 (  1)|  -x\n"})
      EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("######### - "), std::string::npos);
  }
  // A folder that does not exist makes creating the log fail, and the build must then stop before
  // it writes any table.
  AP_OtSet.sToolPath = "/nonexistent/qx/";
  // The list is set again because a build also puts its result into this buffer.
  SetList({Rec(0, 0, 0, 7, 0b01)});
  std::memset(image.data(), 0xAB, 16);
  TraceCapture trace;
  EXPECT_FALSE(Build());
  EXPECT_TRUE(trace.Contains("2. Create File Fail. errno="));
  EXPECT_FALSE(trace.Contains("REMAP PROCESS IS DONE"));
  EXPECT_EQ(scan[0], Rec(0, 0, 0, 7, 0b01) & 0xFFFFFF00);  // byte 0: no failure records
  EXPECT_EQ(image[0], 0xAB);
}

}  // namespace
