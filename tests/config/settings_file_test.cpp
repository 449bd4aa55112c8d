/*
 * Drives the reader, writer, check and repair of the main settings file through files in a
 * temporary folder, and compares the global records, the saved text or the problem lines with what
 * is expected. The usual path is to write a text, load it, save it, reset the records and read the
 * saved file, so that a value can come from the file alone. Expectations come from the key table,
 * hand-written cases, a golden file, a demo file and seeded damage to that demo file. Records and
 * loaded text are process-wide, so the fixture resets them around each test.
 */
#include "qxlib/config/settings_file.h"
#include "qxlib/config/profile_ini.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unistd.h>

#include "qxlib/config/ini_engine.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "tests/support/trace_capture.h"

namespace fs = std::filesystem;
using qx::IniGroup;
using qx::IniKind;
using qx::IniRule;
using qx::SettingsKey;

namespace {

// Binary mode keeps CR and NUL characters, which the byte comparisons depend on. A file that
// cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Drops each CR, wherever it stands, so expected texts can be written with LF alone.
std::string WithoutCr(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out.push_back(c);
  return out;
}

// The lines of one section (header excluded) of an LF text.
std::string SectionBody(const std::string& text, const std::string& section) {
  const std::string header = "[" + section + "]\n";
  std::size_t start = text.find(header);
  if (start == std::string::npos) return "<missing>";
  start += header.size();
  // The body runs through the LF in front of the next header, so a blank line before that header
  // belongs to it: "[A]\nx=1\n\n[B]" gives "x=1\n\n". The last section runs to the end of the
  // text.
  std::size_t end = text.find("\n[", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

// The bits a numeric field can hold. A default is cut to this width before it is compared with the
// field: -1 for a 16-bit field is expected as 0xFFFF.
std::uint32_t WidthMask(const qx::FieldRef& field) {
  switch (field.type()) {
    case qx::FieldRef::Type::U8:
      return 0xFF;
    case qx::FieldRef::Type::U16:
      return 0xFFFF;
    default:
      return 0xFFFFFFFF;
  }
}

// Gives each test reset records, a reset ini engine and an empty folder. The folder name holds the
// process id and the test name, so tests run in parallel processes do not share files.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    qx::ResetIniEngine();
    root_ = fs::temp_directory_path() / ("qx_settings_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left behind by an earlier run under the same process id would otherwise bring old
    // files into the test.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    qx::ResetIniEngine();
    fs::remove_all(root_);
  }
  std::string Path(const std::string& name) const { return (root_ / name).string(); }
  // Writes `text` as the settings file and reads it into the records.
  void Load(const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reader opens it.
    std::ofstream(Path("DORORU.ini"), std::ios::binary) << text;
    // ASSERT leaves Load, not the calling test: a failed read is reported and the test goes on
    // with the records as they are.
    ASSERT_TRUE(ReadMainIni(Path("DORORU.ini")));
  }
  // Runs the writers, saves, and returns the saved file with LF line ends.
  std::string Save() {
    // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failed
    // write the caller still gets whatever saved.ini holds.
    EXPECT_TRUE(WriteMainIni(Path("saved.ini")));
    return WithoutCr(ReadFile(Path("saved.ini")));
  }

  fs::path root_;
};

// Checks the key table that the other tests loop over: how many keys each group reads and writes,
// that the write order has no gaps, and that fields fit the kind of their key.
TEST_F(SettingsFileTest, KeyTableCountsAndOrders) {
  struct Counts {
    int read = 0;
    int written = 0;
    std::set<int> ranks;
  };
  std::map<IniGroup, Counts> groups;
  std::set<std::string> keys;
  for (const auto& row : qx::SettingsKeyTable()) {
    auto& counts = groups[row.group];
    counts.read += row.read;
    // Rank 0 marks a key that is not written. Ranks must be distinct within a group; together with
    // the first and last rank checked below, n distinct ranks leave no gap in 1..n.
    if (row.write_rank > 0) {
      ++counts.written;
      EXPECT_TRUE(counts.ranks.insert(row.write_rank).second) << row.key;
    }
    // The section is part of a key's identity: RDTSearchRange stands in two sections and fills two
    // different fields.
    EXPECT_TRUE(keys.insert(std::string(row.section) + "/" + row.key).second) << "duplicate " << row.key;
    // The die map fills arrays instead of one field, so the field checks do not apply to it.
    if (row.rule != IniRule::DieReMap) {
      EXPECT_NE(row.field.type(), qx::FieldRef::Type::None) << row.key;
      EXPECT_EQ(row.field.is_text(), row.kind == IniKind::Text) << row.key;
    }
    // A hex key saved in decimal would read back as 0, since the hex reader takes no number
    // without its 0x.
    if (row.kind == IniKind::Hex && row.write_rank > 0) {
      EXPECT_NE(row.format, qx::IniFormat::Dec) << row.key;
    }
  }
  // Each pair holds the keys read and the keys written; a key may count in both. A key added to
  // the table needs its count raised here. RDSetting has no written keys and so no ranks to check.
  const std::map<IniGroup, std::pair<int, int>> expected = {
      {IniGroup::Setting, {21, 9}},        {IniGroup::TestItems, {37, 27}}, {IniGroup::DeviceSetting, {23, 21}},
      {IniGroup::FlashSetting, {22, 20}},  {IniGroup::FwSetting, {164, 116}}, {IniGroup::RDSetting, {13, 0}},
      {IniGroup::RDT, {157, 116}},
  };
  for (const auto& [group, counts] : expected) {
    EXPECT_EQ(groups[group].read, counts.first) << int(group);
    EXPECT_EQ(groups[group].written, counts.second) << int(group);
    if (counts.second > 0) {  // ranks are 1..n
      EXPECT_EQ(*groups[group].ranks.begin(), 1);
      EXPECT_EQ(*groups[group].ranks.rbegin(), counts.second);
    }
  }
}

TEST_F(SettingsFileTest, EmptyFileGivesEveryDefault) {
  Load("");
  for (const auto& row : qx::SettingsKeyTable()) {
    // Rules that change the number on its way into the field are skipped, since the field then
    // need not hold the table default. The capacity rules stay in: their field keeps the raw
    // number and the divided one goes to a second variable.
    if (!row.read || (row.rule != IniRule::None && row.rule != IniRule::WriteIfNotEmpty &&
                      row.rule != IniRule::CapacityTenths && row.rule != IniRule::SortCapacityTenths &&
                      row.rule != IniRule::SortFullCapacityTenths))
      continue;
    // One character of the field is taken by the terminating NUL, so a longer default is expected
    // cut to text_size() - 1 characters.
    if (row.kind == IniKind::Text)
      EXPECT_EQ(row.field.GetText(), std::string(row.def_text).substr(0, row.field.text_size() - 1)) << row.key;
    else
      EXPECT_EQ(row.field.Get(), static_cast<std::uint32_t>(row.def) & WidthMask(row.field)) << row.key;
  }
  // Defaults after conversion: 200 minutes times 60000 are 12000000 ms. A raw capacity of 32 gives
  // 3 in the integer field but 3.2 in the float one.
  EXPECT_EQ(AP_INIState.TimeOut, 12000000u);
  EXPECT_EQ(AP_INIState.ToolMode, 0);
  EXPECT_EQ(AP_INIState.Channel, 8);
  EXPECT_EQ(AP_INIState.Bank, 2);
  EXPECT_EQ(AP_INIState.SNLength, 13);
  EXPECT_EQ(AP_INIState.Clock, 33);
  EXPECT_EQ(AP_INIState.CheckSnLengthValue, 12);
  EXPECT_EQ(AP_INIState.IdleFlushTime, 0xFFFF);
  EXPECT_EQ(AP_INIState.fIDEMACapacity, 3);
  EXPECT_FLOAT_EQ(AP_RDT_Param.fSortCapacity, 3.2f);
  EXPECT_EQ(AP_FwSet.IdleHandleTime, 30);
  EXPECT_EQ(AP_INIState.bVirCntPerDie, 1);
  EXPECT_EQ(AP_INIState.TestItemFlags[1], 1u);  // EnFlashModule
  EXPECT_EQ(AP_INIState.FwChannelSet[7], 7);
  EXPECT_EQ(AP_INIState.SerialNumString, "%%%%%%%#############");
  EXPECT_EQ(AP_INIState.bDieStatus[7][3], 1);  // "00": the default map marks every position
}

TEST_F(SettingsFileTest, EveryWrittenKeyRoundTrips) {
  // An empty text has no lines of its own, so each line in the saved file comes from the writers.
  Load("");
  std::map<const SettingsKey*, std::uint32_t> numbers;
  std::map<const SettingsKey*, std::string> texts;
  std::uint32_t n = 0;
  for (const auto& row : qx::SettingsKeyTable()) {
    // The die map has no single field to set, and the capacity is written from fIDEMACapacity,
    // which is set by hand below.
    if (row.write_rank == 0 || row.rule == IniRule::DieReMap || row.rule == IniRule::CapacityTenths) continue;
    ++n;
    if (row.field.is_text()) {
      // Numbered texts differ from each other, so a value that lands in another key's field shows.
      texts[&row] = std::string("t") + std::to_string(n);
      row.field.SetText(texts[&row]);
    } else {
      // Full-width values: a dword above 2^31 goes through "%d" as a negative number.
      const std::uint32_t value = (row.field.type() == qx::FieldRef::Type::U32 ? 0x80000000u : 0xA0u) + n;
      row.field.Set(value);
      // The expected value is taken back from the field, because a narrow field cannot hold each
      // value asked for: 0xA0 + 96 is 0x100, which needs nine bits.
      numbers[&row] = row.field.Get();
    }
  }
  AP_INIState.EnKeepPFormatSetting = 0;  // a choice would override the inherit switches
  // The loop noted a value for this key that the record no longer holds, so the key leaves the
  // comparison.
  numbers.erase(&*std::find_if(qx::SettingsKeyTable().begin(), qx::SettingsKeyTable().end(),
                               [](const SettingsKey& r) { return std::string(r.key) == "EnKeepPFormatSetting"; }));
  // The save multiplies this by ten: 51 is written as 510, which reads back as 510 in one field
  // and 51 in the other.
  AP_INIState.fIDEMACapacity = 51;
  ASSERT_TRUE(WriteMainIni(Path("saved.ini")));

  // Without the reset, a key the reader skipped would still hold the value set by the loop and
  // pass.
  ResetSettingsRecords();
  ResetParameterRecords();
  ASSERT_TRUE(ReadMainIni(Path("saved.ini")));
  for (const auto& [row, value] : numbers) {
    // A key that is written but not read is looked up in the loaded text instead. The default -1
    // equals none of the values set above, so a missing line fails.
    if (row->read)
      EXPECT_EQ(row->field.Get(), value) << row->section << "/" << row->key;
    else  // written for other readers of the file, never read back into the record
      EXPECT_EQ(static_cast<std::uint32_t>(IniReadInt(row->section, row->key, -1)), value) << row->key;
  }
  for (const auto& [row, text] : texts) EXPECT_EQ(row->field.GetText(), text) << row->section << "/" << row->key;
  EXPECT_EQ(AP_INIState.IDEMACapacity, 510);
  EXPECT_EQ(AP_INIState.fIDEMACapacity, 51);
}

TEST_F(SettingsFileTest, SaveKeepsEveryLineNoWriterOwns) {
  // Every key that is not written, with a value other than its default, plus lines of our own.
  std::map<std::string, std::string> sections;
  for (const auto& row : qx::SettingsKeyTable()) {
    if (!row.read || row.write_rank > 0) continue;
    // The leading zeros reveal a rewrite: 0007 saved as a number would come out as 7.
    const std::string value = row.kind == IniKind::Text ? "kept text" : row.kind == IniKind::Hex ? "0x0013" : "0007";
    sections[row.section] += std::string(row.key) + "=" + value + "\n";
  }
  sections["Setting"] += "LogPath=D:\\log\nDevicePortMap_1=3\n; a comment\n";
  sections["RDSetting"] += "Unknown=x\nDumpDebugFile=1\n";  // a duplicate stays too
  std::string text;
  for (const auto& [section, body] : sections) text += "[" + section + "]\n" + body + "\n";
  Load(text);
  // Of the two DumpDebugFile lines the first one counts, so the record holds 7 and not 1.
  // TimeOut=0007 is taken as 7 minutes.
  EXPECT_EQ(AP_OtSet.DumpDebugFile, 7);
  EXPECT_EQ(AP_INIState.TimeOut, 7u * 60000u);

  const std::string saved = Save();
  // These two sections must come back whole, with nothing added, dropped or moved. The extra LF is
  // the blank line put between sections when the text was built.
  EXPECT_EQ(SectionBody(saved, "RDSetting"), sections["RDSetting"] + "\n");
  EXPECT_EQ(SectionBody(saved, "Sorting"), sections["Sorting"] + "\n");
  for (const auto& [section, body] : sections) {
    const std::string kept = SectionBody(saved, section);
    std::size_t start = 0;
    while (start < body.size()) {  // every original line is still in its section
      const std::size_t end = body.find('\n', start);
      // Added lines and their order are left free here. The LF is part of the searched text, so a
      // line with something appended to it does not pass.
      EXPECT_NE(kept.find(body.substr(start, end - start + 1)), std::string::npos)
          << section << ": " << body.substr(start, end - start);
      start = end + 1;
    }
  }
}

// One conversion rule: a settings text and a check that runs on the global records once the text
// is loaded. The name appears in the failure trace.
struct RuleCase {
  const char* name;
  std::string text;
  std::function<void()> check;
};

TEST_F(SettingsFileTest, ConversionRulesTable) {
  // TimeOut is given in minutes and held as 32-bit milliseconds. 71582 minutes are 4294920000 ms,
  // still below 4294967296; 71583 would be 4294980000, so the default of 200 minutes is taken, as
  // for a negative number, while 0 means five minutes. A serial length of 281 leaves 25 in a byte,
  // which is still above the cap of 20.
  const RuleCase cases[] = {
      {"TimeOut 0 is five minutes", "[Setting]\nTimeOut=0\n", [] { EXPECT_EQ(AP_INIState.TimeOut, 300000u); }},
      {"TimeOut in minutes", "[Setting]\nTimeOut=5\n", [] { EXPECT_EQ(AP_INIState.TimeOut, 300000u); }},
      {"TimeOut at the 32-bit limit", "[Setting]\nTimeOut=71582\n",
       [] { EXPECT_EQ(AP_INIState.TimeOut, 71582u * 60000u); }},
      {"TimeOut that would wrap", "[Setting]\nTimeOut=71583\n", [] { EXPECT_EQ(AP_INIState.TimeOut, 12000000u); }},
      {"negative TimeOut", "[Setting]\nTimeOut=-3\n", [] { EXPECT_EQ(AP_INIState.TimeOut, 12000000u); }},
      {"serial length capped", "[TestItems]\nCheckSnLengthValue=25\n",
       [] { EXPECT_EQ(AP_INIState.CheckSnLengthValue, 20); }},
      {"serial length kept", "[TestItems]\nCheckSnLengthValue=15\n",
       [] { EXPECT_EQ(AP_INIState.CheckSnLengthValue, 15); }},
      {"serial length capped as a byte", "[TestItems]\nCheckSnLengthValue=281\n",
       [] { EXPECT_EQ(AP_INIState.CheckSnLengthValue, 20); }},
      {"idle handle time raised", "[FwSetting]\nIdleHandleTime=2\n", [] { EXPECT_EQ(AP_FwSet.IdleHandleTime, 5); }},
      {"idle handle time kept", "[FwSetting]\nIdleHandleTime=30\n", [] { EXPECT_EQ(AP_FwSet.IdleHandleTime, 30); }},
      {"virtual count never 0", "[FwSetting]\nbVirCntPerDie=0\n", [] { EXPECT_EQ(AP_INIState.bVirCntPerDie, 1); }},
      {"capacity in tenths", "[FwSetting]\nIDEMACapacity=5125\n",
       [] {
         // The raw number is kept as given, while the divided one is cut, not rounded: 5125 gives
         // 512.
         EXPECT_EQ(AP_INIState.IDEMACapacity, 5125);
         EXPECT_EQ(AP_INIState.fIDEMACapacity, 512);
       }},
      {"capacity beyond 16 bits", "[FwSetting]\nIDEMACapacity=80005\n",
       [] {
         // 80005 leaves 14469 in 16 bits. The divided value comes from the full number, so it is
         // 8000 and not 1446.
         EXPECT_EQ(AP_INIState.IDEMACapacity, 80005 & 0xFFFF);
         EXPECT_EQ(AP_INIState.fIDEMACapacity, 8000);
       }},
      {"sort capacity in tenths", "[RDT]\nSortCapacity=5\nSortFullCapacity=25\n",
       [] {
         // The sorting capacities are floats and keep the fraction that the integer capacity
         // drops.
         EXPECT_FLOAT_EQ(AP_RDT_Param.fSortCapacity, 0.5f);
         EXPECT_FLOAT_EQ(AP_RDT_Param.fSortFullCapacity, 2.5f);
       }},
      {"inherit choice 3", "[Setting]\nEnKeepPFormatSetting=3\n[FwSetting]\nEnFactoryBad=1\nEnInheritFW=1\nEnInheritSorting=1\n",
       [] {
         // Choice 3 wins over the lines of the file: EnFactoryBad and EnInheritFW are cleared
         // although the file sets them, and EnEraseSearch is set. EnInheritSorting is not touched
         // by it and keeps its 1.
         EXPECT_EQ(AP_INIState.EnFactoryBad, 0);
         EXPECT_EQ(AP_INIState.EnInheritFW, 0);
         EXPECT_EQ(AP_INIState.EnEraseSearch, 1);
         EXPECT_EQ(AP_INIState.EnInheritRDT, 0);
         EXPECT_EQ(AP_INIState.EnAutoInherit, 0);
         EXPECT_EQ(AP_INIState.EnInheritSorting, 1);
       }},
      {"no inherit choice keeps the file", "[FwSetting]\nEnFactoryBad=1\nEnInheritFW=1\nEnEraseSearch=0\n",
       [] {
         // With no EnKeepPFormatSetting line, the switches stand as the file gives them,
         // EnEraseSearch at 0 included.
         EXPECT_EQ(AP_INIState.EnFactoryBad, 1);
         EXPECT_EQ(AP_INIState.EnInheritFW, 1);
         EXPECT_EQ(AP_INIState.EnEraseSearch, 0);
       }},
      {"hex ids", "[DeviceSetting]\nVendorID=0x1e4c\nDeviceID=1001\nSubSysID=0X1001\n",
       [] {
         // A hex value needs a lower-case 0x in front. 1001 and 0X1001 both give 0, not the
         // default; SubSysVendorID has no line and so takes its default.
         EXPECT_EQ(AP_INIState.VendorID, 0x1E4C);
         EXPECT_EQ(AP_INIState.DeviceID, 0);
         EXPECT_EQ(AP_INIState.SubSysID, 0);
         EXPECT_EQ(AP_INIState.SubSysVendorID, 0x1E4B);
       }},
      {"hex dwords and patterns", "[FwSetting]\nG1_Emphasis=0x000FF000\nG2_Emphasis=FF000\n[RDT]\nTest_Pattern_Value2=0xAA55\nTest_Pattern_Value3=55AA\n",
       [] {
         // The prefix rule holds for 32-bit values and test patterns too: FF000 and 55AA give 0.
         EXPECT_EQ(AP_INIState.G1_Emphasis, 0xFF000u);
         EXPECT_EQ(AP_INIState.G2_Emphasis, 0u);
         EXPECT_EQ(AP_RDT_Param.Test_Pattern_Value2, 0xAA55);
         EXPECT_EQ(AP_RDT_Param.Test_Pattern_Value3, 0);
       }},
      {"keys in two sections", "[TestItems]\nRDTSearchRange=5\n[FwSetting]\nEnSuperDie=1\n[RDT]\nRDTSearchRange=7\n",
       [] {
         // The section decides which record a shared key name fills. EnSuperDie given under
         // FwSetting leaves its namesake of the RDT section at 0.
         EXPECT_EQ(AP_INIState.RDTSearchRange, 5);
         EXPECT_EQ(AP_RDT_Param.RDTSearchRange, 7);
         EXPECT_EQ(AP_INIState.EnSuperDie, 1);
         EXPECT_EQ(AP_RDT_Param.EnSuperDie, 0);
       }},
      {"mask line above the serial number", "[DeviceSetting]\nSerialNumString=##\nSerialNum=42\n",
       [] {
         // A key has to match up to its equals sign. A search by prefix alone would find the
         // SerialNumString line first and return the mask.
         EXPECT_EQ(AP_INIState.SerialNum, "42");
         EXPECT_EQ(AP_INIState.SerialNumString, "##");
       }},
      {"log path only in RDT", "[RDT]\nRdtLogPath=x\n", [] { EXPECT_EQ(AP_RDT_Param.RdtLogPath, ""); }},
      {"log path in Sorting", "[Sorting]\nRdtLogPath=D:\\sort\n", [] { EXPECT_EQ(AP_RDT_Param.RdtLogPath, "D:\\sort"); }},
      {"keys stored in other records", "[Setting]\nEnNoCheckBridge=1\n[FwSetting]\nEnPSID=1\nLDPCRate3ReadEmptyThreshold=9\n[RDSetting]\nDumpPftFile=1\n",
       [] {
         // Section and record are not tied to each other: EnPSID and LDPCRate3ReadEmptyThreshold
         // share a section but land in different records.
         EXPECT_EQ(AP_OtSet.EnNoCheckBridge, 1);
         EXPECT_EQ(AP_INIState.EnPSID, 1);
         EXPECT_EQ(AP_FwSet.LDPCRate3ReadEmptyThreshold, 9);
         EXPECT_EQ(AP_OtSet.DumpPftFile, 1);
       }},
      {"overlong text and wide number", "[DeviceSetting]\nSerialNum=0123456789abcdefghijklmnop\n[FlashSetting]\nChannel=260\n",
       [] {
         // The 26 characters are cut to the 21 that fit. A number too wide for its byte is not
         // clamped: 260 - 256 leaves 4.
         EXPECT_EQ(AP_INIState.SerialNum, "0123456789abcdefghijk");
         EXPECT_EQ(AP_INIState.Channel, 4);
       }},
      {"wrong kinds", "[FlashSetting]\nChannel=four\nClock=\n[DeviceSetting]\nSNLength=+13\n",
       [] {
         // A value that is no number reads as 0, while an empty one takes the default. A leading
         // plus sign is not accepted, so +13 gives 0.
         EXPECT_EQ(AP_INIState.Channel, 0);
         EXPECT_EQ(AP_INIState.Clock, 33);
         EXPECT_EQ(AP_INIState.SNLength, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The texts hold just the keys they test, so each case starts from reset records and cannot
    // pass on values of the one before.
    ResetSettingsRecords();
    ResetParameterRecords();
    Load(c.text);
    c.check();
  }
}

TEST_F(SettingsFileTest, WriteFormats) {
  Load("[DeviceSetting]\nVendorID=0x1e4c\n[FlashSetting]\nExtFlashFile=\n[FwSetting]\nIDEMACapacity=5125\nG1_Emphasis=0xff000\n");
  const std::string saved = Save();
  // Ids are saved with four upper-case hex digits and 32-bit values with eight, whatever spelling
  // the file had. DeviceID and G1_Amplitude have no line in the text and are added with their
  // defaults.
  EXPECT_NE(saved.find("VendorID=0x1E4C\n"), std::string::npos);
  EXPECT_NE(saved.find("DeviceID=0x1001\n"), std::string::npos);
  EXPECT_NE(saved.find("G1_Emphasis=0x000FF000\n"), std::string::npos);
  EXPECT_NE(saved.find("G1_Amplitude=0x00536006\n"), std::string::npos);
  // Loading cut 5125 to 512, so the save can only give 5120 back.
  EXPECT_NE(saved.find("IDEMACapacity=5120\n"), std::string::npos);
  EXPECT_NE(saved.find("ExtFlashFile=\n"), std::string::npos);  // an empty name is left as it stood
  EXPECT_EQ(saved.find("ExtFlashFile=Flash"), std::string::npos);
  EXPECT_NE(saved.find("Clock=33\n"), std::string::npos);
}

TEST_F(SettingsFileTest, CapacityBeyondSixteenBitsSurvivesASave) {
  Load("[FwSetting]\nIDEMACapacity=80005\n");
  // The save has to work from the divided value, 8000. The 16-bit field holds 14469 and has
  // already lost the size.
  EXPECT_NE(Save().find("IDEMACapacity=80000\n"), std::string::npos);
  ResetSettingsRecords();
  ASSERT_TRUE(ReadMainIni(Path("saved.ini")));
  EXPECT_EQ(AP_INIState.fIDEMACapacity, 8000);
}

TEST_F(SettingsFileTest, DieReMapRoundTripsForOneAndTwoLuns) {
  Load("");
  // One die per CE on channels 0-3, CE 0-1.
  AP_FlashSet.ucDiePerCE = 1;
  for (int ch = 0; ch < 8; ++ch)
    for (int ce = 0; ce < 4; ++ce) AP_INIState.bDieStatus[ch][ce] = (ch < 4 && ce < 2);
  std::string expected;
  // The map has one piece for each CE, channel by channel, 8 times 4 in all. 01 stands for a die
  // at LUN 0 and FF for no die; a comma follows each piece, the last one included.
  for (int ch = 0; ch < 8; ++ch) expected += ch < 4 ? "01,01,FF,FF," : "FF,FF,FF,FF,";
  EXPECT_NE(Save().find("DieReMap=" + expected + "\n"), std::string::npos);
  ResetSettingsRecords();
  ASSERT_TRUE(ReadMainIni(Path("saved.ini")));
  for (int ch = 0; ch < 8; ++ch)
    for (int ce = 0; ce < 4; ++ce) {
      // The status is derived from the piece: FF marks the position as absent, 01 as present.
      EXPECT_EQ(AP_INIState.bDieStatus[ch][ce], (ch < 4 && ce < 2) ? 1 : 0) << ch << "/" << ce;
      EXPECT_EQ(AP_INIState.bChBankUI[ch][ce], (ch < 4 && ce < 2) ? 0x01 : 0xFF);
    }

  // Two LUNs per CE: both LUNs of channel 0 CE 0, LUN 1 only of channel 1 CE 0.
  AP_FlashSet.ucDiePerCE = 2;
  // LUNs marked by the earlier load could otherwise join the map that is written next.
  std::memset(AP_INIState.bDieStatusMultiLun, 0, sizeof AP_INIState.bDieStatusMultiLun);
  AP_INIState.bDieStatusMultiLun[0][0][0] = AP_INIState.bDieStatusMultiLun[0][0][1] = 1;
  AP_INIState.bDieStatusMultiLun[1][0][1] = 1;
  AP_INIState.bDieStatusMultiLun[1][0][2] = 1;  // beyond the dies per CE: not written
  Save();
  ResetSettingsRecords();
  ASSERT_TRUE(ReadMainIni(Path("saved.ini")));
  // A piece is a bit mask in which bit n stands for LUN n: LUNs 0 and 1 give 01 + 02 = 03.
  EXPECT_EQ(AP_INIState.bChBankUI[0][0], 0x03);
  EXPECT_EQ(AP_INIState.bDieStatus[0][0], 1);
  EXPECT_EQ(AP_INIState.bDieStatusMultiLun[0][0][0], 1);
  EXPECT_EQ(AP_INIState.bDieStatusMultiLun[0][0][1], 1);
  EXPECT_EQ(AP_INIState.bDieStatusMultiLun[0][0][2], 0);
  // LUN 1 alone gives 02. Had the mark at LUN 2 been written as well, the piece would be 06.
  EXPECT_EQ(AP_INIState.bChBankUI[1][0], 0x02);
  EXPECT_EQ(AP_INIState.bDieStatus[0][1], 0);
}

TEST_F(SettingsFileTest, ShortOrMalformedDieReMapResetsTheRest) {
  // 32 pieces of FF mark each position as absent. This gives the second load an earlier state that
  // it has to undo for the positions its shorter map does not name.
  std::string all_absent = "[FlashSetting]\nDieReMap=";
  for (int i = 0; i < 32; ++i) all_absent += "FF,";
  Load(all_absent + "\n");
  EXPECT_EQ(AP_INIState.bDieStatus[7][3], 0);

  TraceCapture trace;
  // A piece is two hex digits in either case. Z and the single 1 fail and are taken as 00, which
  // still counts as present because it is not FF. The trace names the bad pieces by their index,
  // counted from 0.
  Load("[FlashSetting]\nDieReMap=03,Z,ff,1\n");
  EXPECT_EQ(AP_INIState.bChBankUI[0][0], 0x03);
  EXPECT_EQ(AP_INIState.bDieStatusMultiLun[0][0][1], 1);
  EXPECT_EQ(AP_INIState.bChBankUI[0][1], 0x00);  // malformed piece
  EXPECT_EQ(AP_INIState.bDieStatus[0][1], 1);
  EXPECT_EQ(AP_INIState.bDieStatus[0][2], 0);  // lower-case hex
  EXPECT_EQ(AP_INIState.bChBankUI[0][3], 0x00);  // one digit only
  EXPECT_EQ(AP_INIState.bChBankUI[7][3], 0x00);  // not given: reset, not left at FF
  EXPECT_EQ(AP_INIState.bDieStatus[7][3], 1);
  EXPECT_TRUE(trace.Contains("DieReMap entry 1 \"Z\""));
  EXPECT_TRUE(trace.Contains("DieReMap entry 3 \"1\""));
  // The dump shows the bytes after conversion: ff has become FF and the malformed pieces 00.
  EXPECT_TRUE(trace.Contains("######### - AP_INIState.bChBankUI Status\n 03 00 FF 00\n"));
}

TEST_F(SettingsFileTest, MissingSectionIsAppendedInWriterOrder) {
  Load("[Setting]\nToolMode=1\n\n[FwSetting]\nMPChannel=2\n\n[RDT]\nFastRDTSort=1\n");
  const std::string saved = Save();
  // The search text includes the blank line, so the appended section must be set off from what
  // stands before it.
  const std::size_t at = saved.find("\n\n[FlashSetting]\n");
  ASSERT_NE(at, std::string::npos);
  // A missing section goes behind the last one of the file; it is not slotted in between those
  // already there.
  EXPECT_GT(at, saved.find("[RDT]"));
  std::string keys;
  // These are the 20 keys the group writes, in rank order. A change of ranks in the key table has
  // to be repeated here.
  for (const char* key : {"ExtFlashFile", "FlashUniName", "Channel", "Bank", "FwBankSet0", "FwBankSet1", "FwBankSet2",
                          "FwBankSet3", "FwChannelSet0", "FwChannelSet1", "FwChannelSet2", "FwChannelSet3",
                          "FwChannelSet4", "FwChannelSet5", "FwChannelSet6", "FwChannelSet7", "DefaultTiming",
                          "BestTiming", "Clock", "DieReMap"})
    keys += std::string(key) + ",";
  std::string written;
  const std::string body = SectionBody(saved, "FlashSetting");
  for (std::size_t start = 0; start < body.size();) {
    const std::size_t end = body.find('\n', start);
    const std::string line = body.substr(start, end - start);
    // Each line is reduced to its key. Blank lines, such as the one before a following header, do
    // not count.
    if (!line.empty()) written += line.substr(0, line.find('=')) + ",";
    start = end + 1;
  }
  EXPECT_EQ(written, keys);
  // A section that is already there stays where it is and gets the keys it lacks.
  EXPECT_NE(SectionBody(saved, "Setting").find("EnKeepSmartInfo=0\n"), std::string::npos);
}

TEST_F(SettingsFileTest, WritersFromAnEmptyTextMatchTheGoldenFile) {
  Load("");  // defaults only: no flash type applied, so nothing derived overwrites a key
  const std::string saved = Save();
  const std::string golden = ReadFile(std::string(QX_TEST_DATA_DIR) + "/DORORU_from_empty.ini");
  // ReadFile gives an empty string for a missing file, so this tells a golden file that was not
  // found from a save that differs.
  ASSERT_FALSE(golden.empty());
  // Save() strips each CR but the golden file is compared as read, so it has to be stored with LF
  // line ends. A changed default, format or write order needs a new golden file.
  EXPECT_EQ(saved, golden);
}

TEST_F(SettingsFileTest, UnreadableFileLeavesRecordsAndTextAlone) {
  Load("[FlashSetting]\nChannel=3\n");
  // Neither a missing file nor a folder may pass for an empty file, since an empty file loads well
  // and sets keys to their defaults. Channel would then no longer be 3, and the loaded text would
  // be gone.
  EXPECT_FALSE(ReadMainIni(Path("missing.ini")));
  EXPECT_FALSE(ReadMainIni(root_.string()));
  EXPECT_EQ(AP_INIState.Channel, 3);
  EXPECT_EQ(AP_INIState.Bank, 2);
  EXPECT_EQ(qx::GetIniText(IniText::Main), "[FlashSetting]\nChannel=3\n");
  // Folders on the way that do not exist make the write fail, and the caller learns it from the
  // result.
  EXPECT_FALSE(WriteMainIni(Path("no/such/folder/DORORU.ini")));
}

TEST_F(SettingsFileTest, DemoFileLoadsAndSavesUnchanged) {
  const std::string demo = std::string(QX_TEST_DATA_DIR) + "/../../../tools/demo/DORORU.ini";
  ASSERT_TRUE(ReadMainIni(demo));
  EXPECT_EQ(AP_INIState.Channel, 4);
  EXPECT_EQ(AP_INIState.FlashUniName, "B47R4T1");
  EXPECT_EQ(AP_INIState.bDieStatus[3][0], 1);
  EXPECT_EQ(AP_INIState.bDieStatus[3][1], 0);
  EXPECT_EQ(AP_INIState.bDieStatus[4][0], 0);
  ASSERT_TRUE(WriteMainIni(Path("demo.ini")));
  // Both files are read as raw bytes, so line ends count too: saving values that were just loaded
  // may not change the file at all.
  EXPECT_EQ(ReadFile(Path("demo.ini")), ReadFile(demo));
  EXPECT_EQ(CheckMainIniText(), std::vector<std::string>{});
}

TEST_F(SettingsFileTest, ADamagedFileNamesWhatIsMissingOrUnreadable) {
  const std::string demo = ReadFile(std::string(QX_TEST_DATA_DIR) + "/../../../tools/demo/DORORU.ini");
  // Cut in the middle of [FwSetting]: its later keys and every later section are gone.
  std::string cut = demo.substr(0, demo.find("MaxThermal="));
  Load(cut);
  auto problems = CheckMainIniText();
  // Missing sections are reported first. Keys missing from a section that still exists are
  // gathered in a single line behind them, so the cut file gives four lines and not one for each
  // key.
  ASSERT_EQ(problems.size(), 4u) << ::testing::PrintToString(problems);
  EXPECT_EQ(problems[0], "section [RDSetting] is missing");
  EXPECT_EQ(problems[1], "section [RDT] is missing");
  EXPECT_EQ(problems[2], "section [Sorting] is missing");
  // rfind with position 0 is a test for a prefix; the list of keys behind it is left open.
  EXPECT_EQ(problems[3].rfind("[FwSetting] missing: ", 0), 0u) << problems[3];
  EXPECT_NE(problems[3].find("keys)"), std::string::npos) << problems[3];

  // Garbage in [DeviceSetting] in place of two key lines, and a number that is none.
  std::string garbage = demo;
  const std::size_t serial = garbage.find("SerialNum=");
  // Each replacement stops before the LF, so the neighbouring lines and the number of lines stay
  // as they were.
  garbage.replace(serial, garbage.find('\n', serial) - serial, "\x01\x7f#garbage");
  const std::size_t model = garbage.find("ModelNum=");
  garbage.replace(model, garbage.find('\n', model) - model, "ModelNum");
  const std::size_t length = garbage.find("SNLength=");
  garbage.replace(length, garbage.find('\n', length) - length, "SNLength=x20");
  Load(garbage);
  problems = CheckMainIniText();
  // A key line turned to garbage is named twice, as an unreadable line and as a missing key.
  // Unreadable lines come first, then missing keys, then values that are no number. The last line
  // also gives what was read and what the default would be.
  EXPECT_EQ(problems, (std::vector<std::string>{"[DeviceSetting] unreadable line: \x01\x7f#garbage",
                                                "[DeviceSetting] unreadable line: ModelNum",
                                                "[DeviceSetting] missing: SerialNum, ModelNum",
                                                "[DeviceSetting] SNLength=\"x20\": no number; read as 0, default 13"}));
}

}  // namespace

namespace {

// The demo file with LF line ends, and edits of it.
std::string DemoText() {
  return WithoutCr(ReadFile(std::string(QX_TEST_DATA_DIR) + "/../../../tools/demo/DORORU.ini"));
}
// Replaces the whole line that begins with `start` (the first one) by `line`.
std::string ReplaceLine(std::string text, const std::string& start, const std::string& line) {
  // rfind searches from the end, so of several matching lines the last one is replaced. The LF in
  // the search text ties the match to a line start. With no match, npos + 1 is 0 and the first
  // line of the text is replaced, which is also how a start on the very first line is reached.
  const std::size_t at = text.rfind("\n" + start) + 1;
  text.replace(at, text.find('\n', at) - at, line);
  return text;
}

}  // namespace

// Every form a hand-edited file may take is either named by the check or read as the file says,
// and a file repaired after the check holds only what the readers take: its next check is empty.
TEST_F(SettingsFileTest, TheCheckNamesWhatTheReadersDoNotTakeAsItStands) {
  // With n line ends in this text, a header appended to it is line n + 1 and the key below it line
  // n + 2, which is how the Timeouts case works out its line number.
  const std::string demo = DemoText();
  // The messages give what the readers make of a value. 319 is 0x13F and leaves 0x3F, or 63, in a
  // byte; -129 leaves 0x7F, or 127. 3O stops at the letter and gives 3, and 07=65535 is split at
  // its first equals sign and gives 7. 2565 becomes 2560 because the last digit is dropped. The
  // word ten gives 0, which for TimeOut means five minutes.
  const struct {
    const char* what;
    std::string text;
    std::vector<std::string> named;  // parts of problem lines, in order; none: a whole file
    std::function<void()> read;      // what the records hold when the file is whole
  } cases[] = {
      {"comments, blank lines and a line of blanks",
       ReplaceLine(demo, "EnBusTest=", "; a comment\n# another\n   \n\t\nEnBusTest=1"), {},
       [] { EXPECT_EQ(AP_INIState.TestItemFlags[3], 1); }},
      {"blanks around the equals sign",
       ReplaceLine(demo, "CheckFlashMask=", "CheckFlashMask = 5 "), {}, [] { EXPECT_EQ(AP_INIState.CheckFlashMask, 5); }},
      {"a header with a blank behind it",
       ReplaceLine(demo, "[DeviceSetting]", "[DeviceSetting] "),
       {"line 83 is no section header, the lines under it are not read: [DeviceSetting] ",
        "section [DeviceSetting] is missing"}, nullptr},
      {"a header without its closing bracket", ReplaceLine(demo, "[TestItems]", "[TestItems"),
       {"is no section header", "section [TestItems] is missing"}, nullptr},
      {"a key only in a second block of its section",
       ReplaceLine(demo, "CheckFlashMask=", "") + "\n[TestItems]\nCheckFlashMask=5\n",
       {"[TestItems] repeated at line", "[TestItems] missing: CheckFlashMask"}, nullptr},
      {"a key given twice, under a comment", ReplaceLine(demo, "EnBusTest=", "; a comment\nEnBusTest=0\nEnBusTest=1"),
       {"[TestItems] EnBusTest repeated at line"}, nullptr},
      {"a line without equals sign", ReplaceLine(demo, "EnBusTest=", "EnBusTest=0\nEnBusTest"),
       {"[TestItems] unreadable line: EnBusTest"}, nullptr},
      {"a line without a key", ReplaceLine(demo, "EnBusTest=", "EnBusTest=0\n=1"),
       {"[TestItems] unreadable line: =1"}, nullptr},
      {"a key line before any section", "Orphan=1\n" + demo, {"line 1 stands outside any section: Orphan=1"}, nullptr},
      {"a hexadecimal decimal", ReplaceLine(demo, "CheckFlashMask=", "CheckFlashMask=0x3F"),
       {"[TestItems] CheckFlashMask=\"0x3F\": no number; read as 0, default 63"}, nullptr},
      {"an empty number", ReplaceLine(demo, "CheckFlashMask=", "CheckFlashMask="), {"CheckFlashMask=\"\": no number; read as 63"}, nullptr},
      {"a number followed by more", ReplaceLine(demo, "SandiskBic4ChangeID=", "SandiskBic4ChangeID=07=65535"),
       {"SandiskBic4ChangeID=\"07=65535\": no number; read as 7, default 0"}, nullptr},
      {"a number beyond its byte", ReplaceLine(demo, "CheckFlashMask=", "CheckFlashMask=319"),
       {"CheckFlashMask=\"319\": out of range; read as 63"}, nullptr},
      {"a negative number beyond its byte", ReplaceLine(demo, "CheckFlashMask=", "CheckFlashMask=-129"), {"CheckFlashMask=\"-129\": out of range; read as 127"}, nullptr},
      {"a text wider than its field", ReplaceLine(demo, "FirmwareVer=", "FirmwareVer=ZV10R01A2B"),
       {"FirmwareVer=\"ZV10R01A2B\": longer than 9 characters; read as \"ZV10R01A2\", default \"12345678\""}, nullptr},
      {"a short die map", ReplaceLine(demo, "DieReMap=", "DieReMap=01,FF"), {"DieReMap=\"01,FF\": no die map"}, nullptr},
      {"a NUL inside a text", ReplaceLine(demo, "ModelNum=", std::string("ModelNum=KQ NVMe SSD") + '\0' + "512GB"),
       {"ModelNum=\"KQ NVMe SSD\\x00512GB\": holds a control character; read as \"KQ NVMe SSD\""}, nullptr},
      {"a NUL run behind a text", ReplaceLine(demo, "MSID=", "MSID=ZENTRAVA" + std::string(3, '\0')),
       {"MSID=\"ZENTRAVA\\x00\\x00\\x00\": holds a control character; read as \"ZENTRAVA\""}, nullptr},
      {"a letter O for a zero in the port map", ReplaceLine(demo, "DevicePortMap_1=", "DevicePortMap_1=3O"),
       {"[Setting] DevicePortMap_1=\"3O\": no number; read as 3, default 65535"}, nullptr},
      {"a known key under a section no reader reads", demo + "[Timeouts]\nTimeOut=5\nOwnNote=kept\n",
       {"[Timeouts] TimeOut at line " + std::to_string(std::count(demo.begin(), demo.end(), '\n') + 2) +
        ": no section [Timeouts] is read, not read"},
       nullptr},
      {"a known key behind blanks", ReplaceLine(demo, "TimeOut=", "  TimeOut=5"),
       {"[Setting] \"  TimeOut\" at line", "[Setting] missing: TimeOut"}, nullptr},
      {"a negative capacity", ReplaceLine(demo, "IDEMACapacity=", "IDEMACapacity=-10"),
       {"IDEMACapacity=\"-10\": out of range; read as -10, default 32"}, nullptr},
      {"a capacity in tenths", ReplaceLine(demo, "IDEMACapacity=", "IDEMACapacity=2565"),
       {"IDEMACapacity=\"2565\": not whole units; read as 2560, default 32"}, nullptr},
      {"a read-only key that is no number", ReplaceLine(demo, "TimeOut=", "TimeOut=ten"),
       {"[Setting] TimeOut=\"ten\": no number; read as 5 minutes, default 200 minutes"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetSettingsRecords();
    Load(c.text);
    const auto problems = CheckMainIniText();
    // One line too many fails just like one too few. The loop below relies on the sizes being
    // equal, since it uses one index for both lists.
    ASSERT_EQ(problems.size(), c.named.size()) << ::testing::PrintToString(problems);
    for (std::size_t i = 0; i < c.named.size(); ++i)
      EXPECT_NE(problems[i].find(c.named[i]), std::string::npos) << problems[i];
    // Damaged cases carry nullptr here, which makes an empty function that must not be called.
    if (c.read) c.read();
    if (c.named.empty()) continue;

    // Repaired and saved, the file is whole, keeps its comments and reads as the records did (a
    // named value that would not read back is replaced by its default).
    auto values = [] {
      std::vector<std::string> held;
      for (const SettingsKey& key : qx::SettingsKeyTable())
        held.push_back(std::string(key.key) + "=" + (key.field.is_text() ? key.field.GetText() : std::to_string(key.field.Get())));
      return held;
    };
    // Taken before the repair, so these are the values the damaged file gave.
    const auto loaded = values();
    RepairMainIniText();
    ASSERT_TRUE(WriteMainIni(Path("DORORU.ini")));
    ResetSettingsRecords();
    ASSERT_TRUE(ReadMainIni(Path("DORORU.ini")));
    EXPECT_EQ(CheckMainIniText(), std::vector<std::string>{});
    const auto reread = values();
    std::vector<std::string> changed;
    for (std::size_t i = 0; i < loaded.size(); ++i) {
      const std::string key = qx::SettingsKeyTable()[i].key;
      // A key is excused if a problem line quotes it with its value, as key=. A key reported just
      // as missing or repeated is not: it has to keep what was loaded, its default or the value of
      // its first line.
      const bool named = std::any_of(problems.begin(), problems.end(),
                                     [&](const std::string& line) { return line.find(key + "=") != std::string::npos; });
      if (reread[i] != loaded[i] && !named) changed.push_back(loaded[i] + " -> " + reread[i]);
    }
    // Comparing lists instead of a flag prints each changed key with its old and new value.
    EXPECT_EQ(changed, std::vector<std::string>{});
    const bool commented = c.text.find("; a comment") != std::string::npos;
    // The comment must be in the saved text exactly when the case put one into the file.
    EXPECT_EQ(qx::GetIniText(IniText::Main).find("; a comment") != std::string::npos, commented);
  }
}

// The watermark window reads its keys with the profile reader, which takes a header with blanks
// around its name: the repair of such a file keeps the watermark it showed.
TEST_F(SettingsFileTest, TheRepairKeepsTheWatermarkTheWatermarkWindowRead) {
  // The blank behind the header hides the section from the main reader. A repair that filled in
  // defaults alone would therefore lose the watermark lines below it.
  std::string text = ReplaceLine(DemoText(), "[Setting]", "[Setting] ");
  text = ReplaceLine(text, "EnWatermark=", "EnWatermark=1");
  text = ReplaceLine(text, "WatermarkLocation=", "WatermarkLocation=1");
  text = ReplaceLine(text, "WatermarkString=", "WatermarkString=LINE 3 ONLY");
  Load(text);
  // Makes sure the damage is seen at all; otherwise the test would show nothing about the repair.
  ASSERT_FALSE(CheckMainIniText().empty());
  RepairMainIniText();
  ASSERT_TRUE(WriteMainIni(Path("DORORU.ini")));
  const qx::ProfileIni shown(Path("DORORU.ini"));
  // The fallbacks, 0 and an empty text, differ from the values set above, so a lost key cannot
  // pass.
  EXPECT_EQ(shown.ReadInteger("Setting", "EnWatermark", 0), 1);
  EXPECT_EQ(shown.ReadInteger("Setting", "WatermarkLocation", 0), 1);
  EXPECT_EQ(shown.ReadString("Setting", "WatermarkString", ""), "LINE 3 ONLY");
  // The repaired file must satisfy the main reader as well, which is stricter about headers than
  // the profile reader.
  ResetSettingsRecords();
  ASSERT_TRUE(ReadMainIni(Path("DORORU.ini")));
  EXPECT_EQ(CheckMainIniText(), std::vector<std::string>{});
}

namespace {

// What the readers took: every key of the table as its record holds it, and the die map by the
// dies it gives (the form the save writes it in).
std::map<std::string, std::string> ReadersRecords() {
  std::map<std::string, std::string> held;
  for (const SettingsKey& key : qx::SettingsKeyTable()) {
    if (key.rule == IniRule::DieReMap) {
      // The die map is compared by the raw bytes of its status array. The length is passed because
      // the array may hold zeros, where a plain C string would end.
      held[std::string(key.section) + "." + key.key] =
          std::string(reinterpret_cast<const char*>(AP_INIState.bDieStatus), sizeof AP_INIState.bDieStatus);
      continue;
    }
    // The section in the name keeps keys that occur in two sections apart.
    held[std::string(key.section) + "." + key.key] =
        key.field.is_text() ? key.field.GetText() : std::to_string(key.field.Get());
  }
  return held;
}

// A settings text as a power loss, an editor or a hand leaves it: the demo file with a few
// changes drawn from `seed`.
std::string SpoiledText(const std::string& demo, unsigned seed) {
  // The generator gives the same sequence for a seed everywhere, but how a distribution uses it is
  // up to the standard library. A failing seed therefore repeats with the same build, not surely
  // with another.
  std::mt19937 random(seed);
  // Draws an index from 0 to count - 1. The count must not be 0, since count - 1 would wrap round;
  // callers test for emptiness, add 1 or draw from a list that has entries.
  auto pick = [&](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); };
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < demo.size();) {
    const std::size_t end = demo.find('\n', start);
    lines.push_back(demo.substr(start, end - start));
    start = end == std::string::npos ? demo.size() : end + 1;
  }
  // Number forms at the edges of what the readers take: empty, signed, too wide for a byte, 16 or
  // 32 bits, a bare or overlong hex prefix, blanks around the digits and letters behind them.
  static const std::string kNumbers[] = {"",   "0x3F", "-10", "3O",  "99999999999", "65536", "-1",  "256", " 7 ",
                                         "abc", "12x",  "2005", "0x", "0xFFFFFFFFF", "1e3",   "+5",  "0x1f"};
  // The lengths are given because a string built from a plain literal would end at its first NUL:
  // 11 characters, the NUL and 6 more make 18.
  static const std::string kTexts[] = {"", std::string("KQ NVMe SSD\0 512GB", 18), std::string("ZENTRAVA\0\0\0", 11),
                                       "tab\there", "KQ NVMe SSD 512GB with a very long name indeed", " spaced "};
  // One to five changes are made, and a later one may hit a line that an earlier one has already
  // spoiled.
  const std::size_t changes = 1 + pick(5);
  for (std::size_t n = 0; n < changes && !lines.empty(); ++n) {
    // The reference points into the vector and may dangle after an insert or a resize. The cases
    // that do either one leave the switch without using it again.
    std::string& line = lines[pick(lines.size())];
    const std::size_t what = pick(12);
    // Twelve draws go to nine cases. 0 to 3 all select case 0, so a third of the changes replace a
    // value; 4 selects case 1 and 11 selects case 8.
    switch (what < 4 ? 0 : what - 3) {
      case 0: {  // the value of a key of the table replaced
        const SettingsKey& key = qx::SettingsKeyTable()[pick(qx::SettingsKeyTable().size())];
        const std::string value = key.field.is_text() ? kTexts[pick(std::size(kTexts))] : kNumbers[pick(std::size(kNumbers))];
        // The value is replaced wherever a line begins with this key, in whatever section. A key
        // without a line in the file changes nothing.
        for (std::string& held : lines)
          if (held.rfind(std::string(key.key) + "=", 0) == 0) held = std::string(key.key) + "=" + value;
        break;
      }
      case 1:  // a NUL run inside the line
        line.insert(pick(line.size() + 1), std::string(1 + pick(4), '\0'));
        break;
      case 2:  // the line indented
        line = "  " + line;
        break;
      case 3:  // the line given twice
        // The copy may land in another section. It is made from an element of the same vector,
        // which vector::insert allows.
        lines.insert(lines.begin() + std::ptrdiff_t(pick(lines.size())), line);
        break;
      case 4:  // the line lost
        // The line is left blank instead of being removed, so those below it keep their numbers.
        line.clear();
        break;
      case 5:  // a blank behind the line (a header is then no header)
        line += " ";
        break;
      case 6:  // the file cut short
        // At least one line stays, and that last one is then cut to any length from nothing to all
        // of it.
        lines.resize(pick(lines.size()) + 1);
        lines.back() = lines.back().substr(0, pick(lines.back().size() + 1));
        break;
      case 7:  // a stray header
        // The lines below the new header now belong to another section: one the key table does not
        // know, or a repeated Setting.
        lines.insert(lines.begin() + std::ptrdiff_t(pick(lines.size())), pick(2) ? "[Stray]" : "[Setting]");
        break;
      case 8:  // a character of the line changed
        // There are eight candidates, so the index does not reach the closing NUL of the literal.
        // Among them are the signs that carry meaning in the file, such as the equals sign, the
        // bracket and the comment signs.
        if (!line.empty()) line[pick(line.size())] = "O0 =#;[\x01"[pick(8)];
        break;
    }
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace

// For spoiled settings texts, what the check names plus what the readers take is the file: a
// value the check does not name reads back unchanged after a save, and the repair, a save and a
// reload give the readers' records and a file without damage.
TEST_F(SettingsFileTest, TheCheckAndTheReadersAgreeOnSpoiledTexts) {
  const std::string demo = DemoText();
  for (unsigned seed = 1; seed <= 80; ++seed) {
    // The seed is all that is needed to build a failing text again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string text = SpoiledText(demo, seed);
    ResetSettingsRecords();
    Load(text);
    const auto problems = CheckMainIniText();
    // Problem lines, damaged keys and records are all taken before the save, because reading
    // saved.ini further down replaces the loaded text and the records.
    const auto damaged = qx::DamagedKeys();
    const auto loaded = ReadersRecords();
    // Rows are matched by address, so the damage entries must point at the very rows of the key
    // table that the loops below walk through.
    auto named = [&](const SettingsKey& key) {
      return std::any_of(damaged.begin(), damaged.end(), [&](const qx::DamagedKey& d) { return d.row == &key; });
    };
    // Every damaged key shows in the check's lines, and a check without lines finds no damaged key.
    EXPECT_EQ(problems.empty(), damaged.empty() && qx::IniUnreadLines().empty()) << ::testing::PrintToString(problems);
    // A text not named is held as the file gives it, to the last character.
    for (const SettingsKey& key : qx::SettingsKeyTable()) {
      // Numbers are left out, since the spelling in the file may differ from the value held: 0x1f
      // is held as 31.
      if (!key.read || !key.field.is_text() || named(key)) continue;
      // A key with no line in the file turns into <missing> and fails, unless the check has named
      // it.
      EXPECT_EQ(key.field.GetText(), qx::IniFindValue(key.section, key.key).value_or("<missing>")) << key.key;
    }

    // A save without the repair: every value not named reads back as the readers took it.
    ASSERT_TRUE(WriteMainIni(Path("saved.ini")));
    ResetSettingsRecords();
    ASSERT_TRUE(ReadMainIni(Path("saved.ini")));
    const auto reread = ReadersRecords();
    for (const SettingsKey& key : qx::SettingsKeyTable()) {
      const std::string name = std::string(key.section) + "." + key.key;
      // A named value may change in the save. The others have to survive it even though the text
      // around them is still damaged.
      if (!named(key)) {
        EXPECT_EQ(reread.at(name), loaded.at(name)) << name;
      }
    }

    // The repair, a save and a reload: no damage, and the records the repair left.
    ResetSettingsRecords();
    // The spoiled text is loaded afresh, because the engine now holds the text of saved.ini and
    // the repair works on what is loaded.
    Load(text);
    RepairMainIniText();
    ASSERT_TRUE(WriteMainIni(Path("repaired.ini")));
    // The later comparison uses the records as they stand after the repair, not those of the first
    // load, since the repair may have put defaults in place of damaged values.
    const auto repaired = ReadersRecords();
    ResetSettingsRecords();
    ASSERT_TRUE(ReadMainIni(Path("repaired.ini")));
    EXPECT_EQ(CheckMainIniText(), std::vector<std::string>{});
    std::vector<std::string> changed;
    // The names are collected first, so that a failure lists all keys that differ for this seed at
    // once.
    for (const auto& [name, value] : ReadersRecords())
      if (repaired.at(name) != value) changed.push_back(name);
    EXPECT_EQ(changed, std::vector<std::string>{});
  }
}
