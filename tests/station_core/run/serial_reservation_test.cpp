// The serial numbers of a run are reserved in the settings file and in the station's record of
// serial numbers given before any drive is touched: the plan of a run, the record, the refusals,
// and the run log row of each drive written when that drive ends.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "station/core/run/discovery.h"
#include "station/core/run/serial_plan.h"
#include "tests/station_core/engine_fixture.h"
#include "tests/support/wait_until.h"
#include "tests/support/replace_fault.h"

namespace engine_test {
namespace {

using station::PlanSerialNumbers;

INIStateRecord CountingSettings(int mode, const char* start) {
  INIStateRecord s;
  s.TestItemFlags[kCodeDownload] = 1;
  s.SNInputMode = static_cast<BYTE>(mode);
  s.SerialNum.assign(start);
  s.SerialNumString.assign("ZT######");
  s.SNLength = 8;
  return s;
}

// A record of what was given, read from the lines of its file.
station::SerialRecord Record(const std::string& lines) {
  TempToolFolder folder;
  const std::string path = station::SerialRecordPath(folder.Path(""));
  std::ofstream(path, std::ios::binary) << lines;
  station::SerialRecord record;
  std::string why;
  EXPECT_TRUE(station::ReadSerialRecord(path, record, why)) << why;
  return record;
}

// The serial number the settings `s` build for the counter `counter`.
std::string Serial(const INIStateRecord& s, const std::string& counter) {
  return BuildSerialNumber(s.SerialNumString.str(), counter, s.SNTimeString.str(), s.SNLength);
}

TEST(SerialPlan, CountsPastEveryDriveOrRefusesWithTheReason) {
  struct Case {
    const char* name;
    std::function<void(INIStateRecord&)> arrange;
    int drives;
    const char* next;     // the counter reserved ("" none)
    const char* refusal;  // a piece of the refusal ("" none)
  } const cases[] = {
      {"decimal", [](INIStateRecord&) {}, 3, "000004", ""},
      {"hexadecimal", [](INIStateRecord& s) { s.SNInputMode = 2; s.SerialNum.assign("0000FE"); }, 3, "000101", ""},
      {"no download counts nothing", [](INIStateRecord& s) { s.TestItemFlags[kCodeDownload] = 0; }, 3, "", ""},
      {"barcodes count nothing", [](INIStateRecord& s) { s.SNInputMode = 3; }, 3, "", ""},
      {"end serial reached exactly", [](INIStateRecord& s) { s.EnMaxSN = 1; s.MaxSerialNum.assign("000003"); }, 3,
       "000004", ""},
      {"end serial equal to the start, two drives",
       [](INIStateRecord& s) { s.EnMaxSN = 1; s.MaxSerialNum.assign("000001"); }, 2, "",
       "this run needs 2 serial numbers, and 1 remain up to the end serial number 000001"},
      {"end serial typed in lower case",
       [](INIStateRecord& s) { s.SNInputMode = 2; s.SerialNum.assign("0000FE"); s.EnMaxSN = 1; s.MaxSerialNum.assign("0000ff"); },
       3, "", "2 remain up to the end serial number 0000ff"},
      {"a counter that wraps", [](INIStateRecord& s) { s.SerialNum.assign("999998"); }, 3, "",
       "cannot go on from 999999: it would start again at 000000"},
      {"a counter whose carry reaches a letter", [](INIStateRecord& s) { s.SerialNum.assign("A99999"); }, 1, "",
       "it would start again at 000000"},
      {"a counter whose carry reaches a blank", [](INIStateRecord& s) { s.SerialNum.assign("0 9999"); }, 1, "",
       "cannot go on from 0 9999: it would start again at 000000"},
      {"a counter whose carry reaches a character below 0", [](INIStateRecord& s) { s.SerialNum.assign("0/9999"); },
       1, "", "cannot go on from 0/9999: it would start again at 000000"},
      {"mode None with an empty mask", [](INIStateRecord& s) { s.SNInputMode = 0; s.SerialNumString.assign(""); }, 2,
       "", "would give every drive an empty serial number"},
      {"an unknown mode", [](INIStateRecord& s) { s.SNInputMode = 7; }, 1, "", "The serial number mode (7)"},
      {"inherited serial in the sorting tool", [](INIStateRecord& s) { s.SNInputMode = 4; s.ToolMode = 1; }, 1, "",
       "\"Inherit SN\" cannot give the drives a serial number in the SORT tool type"},
  };
  for (const Case& c : cases) {
    INIStateRecord s = CountingSettings(1, "000001");
    c.arrange(s);
    const station::SerialPlan plan = PlanSerialNumbers(s, c.drives);
    EXPECT_EQ(plan.next_counter, c.next) << c.name;
    if (c.refusal[0] == '\0') {
      EXPECT_EQ(plan.refusal, "") << c.name;
    } else {
      EXPECT_NE(plan.refusal.find(c.refusal), std::string::npos) << c.name << ": " << plan.refusal;
    }
    EXPECT_EQ(plan.shared_serial, "") << c.name;
  }
}

TEST(SerialPlan, OneBarcodeForTwoDrivesIsRefused) {
  INIStateRecord s = CountingSettings(3, "000001");
  EXPECT_EQ(PlanSerialNumbers(s, 3, {"SN-A", "", "SN-B"}).refusal, "");
  EXPECT_EQ(PlanSerialNumbers(s, 3, {"", "", ""}).refusal, "") << "drives without a barcode fail on their own";
  EXPECT_EQ(PlanSerialNumbers(s, 3, {"SN-A", "SN-B", "SN-A"}).refusal,
            "The barcode serial number SN-A was entered for two drives of this run!\n");
}

// A serial number is judged as the drive keeps it (20 characters, no trailing blanks): two texts
// the drive keeps alike are one serial number, one it keeps empty or the record cannot hold is
// refused before any drive is touched.
TEST(SerialPlan, SerialNumbersAreJudgedAsTheDriveKeepsThem) {
  struct Case {
    const char* name;
    int mode;
    const char* mask;
    const char* counter;
    std::vector<std::string> barcodes;
    int eui;              // EnZezavaSNtoEUI64
    const char* refusal;  // a piece of the refusal
  } const cases[] = {
      {"a label with and without a trailing blank", 3, "", "", {"SN000417", "SN000417 "}, 0,
       "The barcode serial number SN000417 was entered for two drives of this run!"},
      {"labels alike in their first 20 characters", 3, "", "", {"ABCDEFGHIJKLMNOPQRST1", "ABCDEFGHIJKLMNOPQRST2"}, 0,
       "ABCDEFGHIJKLMNOPQRST was entered for two drives"},
      {"a label of blanks", 3, "", "", {"SN1", "   "}, 0, "\"   \" holds nothing but blanks"},
      {"a label with its start and stop characters", 3, "", "", {"*AB12*"}, 0,
       "The serial number *AB12* holds a character ('#', '*', a tab or a line end) that cannot be recorded"},
      {"a label with a tab", 3, "", "", {"AB\t12"}, 0, "cannot be recorded"},
      {"labels that read as one number", 3, "", "", {"0017", "17"}, 1,
       "would go to two drives of this run: it is built from the serial numbers 0017 and 17 alike"},
      {"mode None with a pattern character", 0, "SN##", "0#", {}, 0,
       "The serial number SN0# holds a character ('#', '*', a tab or a line end)"},
      {"mode None of blanks", 0, "##", "  ", {}, 0, "would give every drive an empty serial number"},
      {"a counter beyond the drive's 20 characters", 1, "ABCDEFGHIJKLMNOPQRST######", "000001", {}, 0,
       "would go to two drives of this run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    INIStateRecord s = CountingSettings(c.mode, c.counter);
    s.SerialNumString.assign(c.mask);
    s.SNLength = 40;
    s.EnZezavaSNtoEUI64 = static_cast<BYTE>(c.eui);
    const station::SerialPlan plan = PlanSerialNumbers(s, c.barcodes.empty() ? 2 : static_cast<int>(c.barcodes.size()),
                                                       c.barcodes);
    EXPECT_NE(plan.refusal.find(c.refusal), std::string::npos) << plan.refusal;
    EXPECT_EQ(plan.record, station::SerialRecord{}) << "a refused plan notes nothing";
  }

  // Recorded and looked up as the drive keeps it: the label scanned once with a trailing blank is
  // the one scanned without it in the next run.
  INIStateRecord s = CountingSettings(3, "");
  station::SerialPlan first = PlanSerialNumbers(s, 1, {"SN000417 "}, {}, "in run 1");
  ASSERT_EQ(first.refusal, "");
  ASSERT_EQ(first.record.serials.size(), 1u);
  EXPECT_EQ(first.record.serials[0].pattern, "SN000417");
  const station::SerialPlan next = PlanSerialNumbers(s, 1, {"SN000417"}, first.record, "in run 2");
  EXPECT_TRUE(next.given_before);
  EXPECT_EQ(DriveSerialText("SN000417    "), "SN000417");
  EXPECT_EQ(DriveSerialText(" ABCDEFGHIJKLMNOPQRS TUV"), " ABCDEFGHIJKLMNOPQRS");
}

// Every serial number and EUI-64 of the run given before is named, with its drives: a Yes covers
// what the box named, nothing else.
TEST(SerialPlan, EveryIdentityGivenBeforeIsNamed) {
  INIStateRecord s = CountingSettings(3, "");
  s.EnZezavaSNtoEUI64 = 1;
  s.OUI.assign("0C1A2B");
  const station::SerialPlan earlier = PlanSerialNumbers(s, 3, {"101", "", "102"}, {}, "in run 1");
  ASSERT_EQ(earlier.refusal, "");
  const station::SerialPlan plan = PlanSerialNumbers(s, 3, {"101", "103", "102"}, earlier.record, "in run 2");
  ASSERT_EQ(plan.refusal, "");
  const std::vector<std::string> questions = station::PlanQuestions(plan);
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0],
            "The serial numbers below may have been given to drives already:\n"
            "  101: for one drive of this run, given in run 1\n"
            "  102: for one drive of this run, given in run 1\n"
            "Give each of these 2 serial numbers to its drives again?");
  for (const char* eui : {"0C1A2B0000000065", "0C1A2B0000000066"})
    EXPECT_NE(questions[1].find(std::string("  ") + eui + ": for one drive"), std::string::npos) << questions[1];
  EXPECT_EQ(questions[1].find("0C1A2B0000000067"), std::string::npos) << "103 was not given before";

  // Mode "None": one number for every drive of the run, named with their count.
  INIStateRecord none = CountingSettings(0, "000001");
  const station::SerialPlan once = PlanSerialNumbers(none, 1, {}, {}, "in run 1");
  const std::vector<std::string> again = station::PlanQuestions(PlanSerialNumbers(none, 3, {}, once.record));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], "The serial number ZT000001 may have been given to a drive already (in run 1).\nGive it to every "
                      "one of the 3 drives of this run again?");
}

TEST(SerialPlan, OneSerialForSeveralDrivesIsNamed) {
  INIStateRecord s = CountingSettings(0, "000001");
  EXPECT_EQ(PlanSerialNumbers(s, 2).shared_serial, "ZT000001");
  EXPECT_EQ(PlanSerialNumbers(s, 1).shared_serial, "") << "one drive shares nothing";
  EXPECT_EQ(PlanSerialNumbers(s, 2).next_counter, "");
  // One drive is asked about too once its serial number may be on a drive already.
  const station::SerialRecord given_it = Record("ZT######\t000001\r\n");
  const station::SerialRecord given_less = Record("ZT######\t000000\r\n");
  EXPECT_EQ(PlanSerialNumbers(s, 1, {}, given_it).shared_serial, "ZT000001");
  EXPECT_TRUE(PlanSerialNumbers(s, 1, {}, given_it).given_before);
  EXPECT_EQ(PlanSerialNumbers(s, 1, {}, given_less).shared_serial, "");
  EXPECT_FALSE(PlanSerialNumbers(s, 2, {}, given_less).given_before);
}

// One fixed EUI-64 (not built from the serial number) for several drives is asked about as one
// serial number is, in every serial number mode, and so is one that may be on a drive already; an
// EUI-64 of zeros is none (the drive reports none), neither asked about nor noted as given.
TEST(SerialPlan, OneFixedEuiForSeveralDrivesIsAskedAbout) {
  struct Case {
    const char* name;
    int mode;
    const char* eui;
    int drives;
    const char* given;     // record lines
    const char* question;  // a piece of the question ("" none)
  } const cases[] = {
      {"decimal, two drives", 1, "0C1A2B0000000001", 2, "", "Every one of the 2 drives of this run would get the EUI-64 0C1A2B0000000001"},
      {"hexadecimal, sixteen drives, lower case", 2, "0c1a2b00000000ab", 16, "", "would get the EUI-64 0C1A2B00000000AB"},
      {"barcodes, two drives", 3, "0C1A2B0000000001", 2, "", "Every one of the 2 drives"},
      {"inherited serials, two drives", 4, "0C1A2B0000000001", 2, "", "Every one of the 2 drives"},
      {"one drive", 1, "0C1A2B0000000001", 1, "", ""},
      {"one drive, given already", 1, "0C1A2B0000000001", 1,
       "eui\t0C1A2B0000000001\tdec\t\t\tin the run of 2026/12/12 09:30:05 (Barcode)\r\n",
       "The EUI-64 0C1A2B0000000001 may have been given to a drive already (in the run of 2026/12/12 09:30:05 "
       "(Barcode)).\nGive it to this drive again?"},
      {"zeros, two drives", 1, "0000000000000000", 2, "", ""},
      {"zeros, given already", 1, "0000000000000000", 2,
       "eui\t0000000000000000\tdec\t\t\tin the run of 2026/12/12 09:30:05 (Barcode)\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    INIStateRecord s = CountingSettings(c.mode, "000001");
    s.EUI64.assign(c.eui);
    const station::SerialPlan plan =
        PlanSerialNumbers(s, c.drives, std::vector<std::string>(c.drives, ""), Record(c.given), "in this run");
    ASSERT_EQ(plan.refusal, "");
    const std::vector<std::string> questions = station::PlanQuestions(plan);
    if (c.question[0] == '\0') {
      EXPECT_EQ(questions, std::vector<std::string>{});
    } else {
      ASSERT_EQ(questions.size(), 1u);
      EXPECT_NE(questions[0].find(c.question), std::string::npos) << questions[0];
    }
    const bool zeros = std::string(c.eui).find_first_not_of('0') == std::string::npos;
    const station::GivenStretch* noted = plan.record.EuiGiven(c.eui);
    if (zeros) {
      EXPECT_EQ(plan.record.euis.size(), c.given[0] == '\0' ? 0u : 1u) << "an EUI-64 of zeros is not noted";
    } else {
      ASSERT_NE(noted, nullptr);
      EXPECT_EQ(noted->where, c.given[0] == '\0' ? "in this run" : "in the run of 2026/12/12 09:30:05 (Barcode)");
    }
  }
}

// The station's record of serial numbers given: a counting mode goes on past what any run of its
// range gave, whatever counter the settings hold; serial mode "None" notes what it gave.
TEST(SerialPlan, ACounterAtOrBelowASerialGivenGoesOnPastIt) {
  struct Case {
    const char* name;
    std::function<void(INIStateRecord&)> arrange;
    std::map<std::string, std::string> given;
    const char* first;    // the counter the run starts at ("" the settings' own)
    const char* last;     // the last counter of the run's two drives, in the record
    const char* next;     // the counter reserved in the settings
    const char* refusal;  // a piece of the refusal ("" none)
  } const cases[] = {
      {"nothing given", [](INIStateRecord&) {}, {}, "", "000002", "000003", ""},
      {"the counter was given", [](INIStateRecord&) {}, {{"ZT######", "000001"}}, "000002", "000003", "000004", ""},
      {"an older counter", [](INIStateRecord&) {}, {{"ZT######", "000007"}}, "000008", "000009", "000010", ""},
      {"the counter above what was given", [](INIStateRecord&) {}, {{"ZT######", "000000"}}, "", "000002", "000003", ""},
      {"another mask", [](INIStateRecord&) {}, {{"ZX######", "000007"}}, "", "000002", "000003", ""},
      {"another fixed part of the counter", [](INIStateRecord& s) { s.SerialNum.assign("A00001"); },
       {{"ZTB#####", "B00007"}}, "", "A00002", "A00003", ""},
      {"hexadecimal", [](INIStateRecord& s) { s.SNInputMode = 2; }, {{"ZT######", "00000F"}}, "000010", "000011",
       "000012", ""},
      {"the end serial counts from where the run starts",
       [](INIStateRecord& s) { s.EnMaxSN = 1; s.MaxSerialNum.assign("000008"); }, {{"ZT######", "000007"}}, "", "", "",
       "this run needs 2 serial numbers, and 1 remain up to the end serial number 000008"},
      {"nothing is left past what was given", [](INIStateRecord&) {}, {{"ZT######", "999999"}}, "", "", "",
       "The serial numbers up to ZT999999 were given already"},
  };
  for (const Case& c : cases) {
    INIStateRecord s = CountingSettings(1, "000001");
    c.arrange(s);
    std::string lines;
    for (const auto& [range, counter] : c.given) lines += range + "\t" + counter + "\r\n";
    const station::SerialRecord given = Record(lines);
    const station::SerialPlan plan = PlanSerialNumbers(s, 2, {}, given);
    if (c.refusal[0] != '\0') {
      EXPECT_NE(plan.refusal.find(c.refusal), std::string::npos) << c.name << ": " << plan.refusal;
      continue;
    }
    EXPECT_EQ(plan.refusal, "") << c.name;
    EXPECT_EQ(plan.first_counter, c.first) << c.name;
    EXPECT_EQ(plan.next_counter, c.next) << c.name;
    // The run's serial numbers are in the record it writes, and nothing past them; what was
    // given before stays (a stretch the run continues takes the run's numbers in).
    EXPECT_NE(plan.record.SerialGiven(Serial(s, c.last)), nullptr) << c.name;
    EXPECT_EQ(plan.record.SerialGiven(Serial(s, c.next)), nullptr) << c.name;
    for (const station::GivenStretch& before : given.serials) {
      for (const std::string& digits : {before.first, before.last}) {
        std::string text = before.pattern;
        for (std::size_t at = 0, k = 0; at < text.size(); ++at)
          if (text[at] == '#') text[at] = digits[k++];
        const station::GivenStretch* kept = plan.record.SerialGiven(text);
        ASSERT_NE(kept, nullptr) << c.name;
        EXPECT_EQ(kept->where.substr(0, before.where.size()), before.where) << c.name;
      }
    }
  }

  // Mode "None" gives the counter as it stands, run after run; a counting mode never gives it
  // again, and takes no counter from it (it is of no counting run's form): it is refused.
  INIStateRecord none = CountingSettings(0, "000005");
  station::SerialPlan plan = PlanSerialNumbers(none, 1, {}, Record("ZT######\t000002\r\n"), "in run N");
  EXPECT_EQ(plan.first_counter, "");
  EXPECT_NE(plan.record.SerialGiven("ZT000005"), nullptr);
  EXPECT_EQ(plan.record.SerialGiven("ZT000004"), nullptr);
  plan = PlanSerialNumbers(none, 1, {}, plan.record);
  EXPECT_EQ(plan.refusal, "");
  EXPECT_TRUE(plan.given_before);
  for (const int mode : {1, 2}) {
    INIStateRecord counting = CountingSettings(mode, "000005");
    const station::SerialPlan refused = PlanSerialNumbers(counting, 1, {}, plan.record);
    EXPECT_NE(refused.refusal.find("The serial number ZT000005 was given already, in run N!"), std::string::npos)
        << refused.refusal;
    counting.SerialNum.assign("000006");
    EXPECT_EQ(PlanSerialNumbers(counting, 1, {}, plan.record).refusal, "");
  }
}

// An EUI-64 built from the serial number reads it as a number: serial numbers of two ranges (here
// another length) may give one EUI-64, so the record keeps the highest number too.
TEST(SerialPlan, AnEuiGivenAlreadyIsNeverBuiltAgain) {
  const std::string eui = "EUI-64 from the serial number";
  struct Case {
    const char* name;
    const char* mask;
    const char* counter;
    int mode;
    std::map<std::string, std::string> given;
    const char* noted;    // the highest number in the record afterwards
    const char* refusal;  // a piece of the refusal ("" none)
  } const cases[] = {
      {"first run", "########", "00000003", 1, {}, "4", ""},
      {"its own range goes on past it", "########", "00000003", 1, {{"########", "00000005"}, {eui, "5"}}, "7", ""},
      {"another length reads as the same numbers", "#####", "00003", 1, {{"########", "00000005"}, {eui, "5"}}, "",
       "(of the serial number 00003) was given already"},
      {"mode None notes its number", "########", "00000009", 0, {{eui, "5"}}, "9", ""},
      // A serial number of letters gives no EUI-64: refused at START, not a failure of every drive.
      {"a counting run of letters", "ZT######", "000003", 1, {}, "", "ZT000003 gives no EUI-64"},
      {"mode None of letters", "ZT######", "000003", 0, {}, "", "ZT000003 gives no EUI-64"},
      {"beyond 40 bits", "#############", "1099511627776", 1, {}, "", "1099511627776 gives no EUI-64"},
  };
  for (const Case& c : cases) {
    INIStateRecord s = CountingSettings(c.mode, c.counter);
    s.SerialNumString.assign(c.mask);
    s.SNLength = static_cast<BYTE>(std::strlen(c.mask));
    s.EnZezavaSNtoEUI64 = 1;
    std::string lines;
    for (const auto& [range, counter] : c.given) lines += range + "\t" + counter + "\r\n";
    const station::SerialRecord given = Record(lines);
    const station::SerialPlan plan = PlanSerialNumbers(s, c.mode == 0 ? 1 : 2, {}, given);
    if (c.refusal[0] != '\0') {
      EXPECT_NE(plan.refusal.find(c.refusal), std::string::npos) << c.name << ": " << plan.refusal;
      EXPECT_EQ(plan.record, given) << c.name << ": a refused plan notes nothing";
      continue;
    }
    EXPECT_EQ(plan.refusal, "") << c.name;
    const unsigned long long noted = std::stoull(c.noted);
    EXPECT_NE(plan.record.EuiGiven(MakeEui64(s.OUI.str(), std::to_string(noted))), nullptr) << c.name;
    EXPECT_EQ(plan.record.EuiGiven(MakeEui64(s.OUI.str(), std::to_string(noted + 1))), nullptr) << c.name;
  }
}

// A run's stretch joins the stretch of the run it continues: a record of runs that follow one
// another stays one line, still naming where its first numbers were given; a stretch of the
// record's earlier form is never joined (it stands for a line kept as it was read).
TEST(SerialPlan, ARunsStretchJoinsTheStretchItContinues) {
  INIStateRecord s = CountingSettings(1, "000001");
  s.EnZezavaSNtoEUI64 = 1;
  s.SerialNumString.assign("######");
  s.SNLength = 6;
  station::SerialRecord record;
  for (int run = 1; run <= 3; ++run) {
    const station::SerialPlan plan = PlanSerialNumbers(s, 2, {}, record, "in run " + std::to_string(run));
    ASSERT_EQ(plan.refusal, "");
    record = plan.record;
    s.SerialNum.assign(plan.next_counter);
  }
  ASSERT_EQ(record.serials.size(), 1u);
  EXPECT_EQ(record.serials[0].first, "000001");
  EXPECT_EQ(record.serials[0].last, "000006");
  EXPECT_EQ(record.serials[0].where, "in run 1; and later, in run 3");
  ASSERT_EQ(record.euis.size(), 1u);
  EXPECT_EQ(record.euis[0].last, "0000000006");

  const station::SerialRecord earlier = Record("######\t000002\r\n");
  s.SerialNum.assign("000003");
  const station::SerialPlan plan = PlanSerialNumbers(s, 2, {}, earlier, "in run 4");
  ASSERT_EQ(plan.refusal, "");
  EXPECT_EQ(plan.record.serials.size(), earlier.serials.size() + 1);
}

// A stretch is written back whatever its "where" says, also where it reads like the text the
// record's earlier form stands for.
TEST(SerialRecord, EveryStretchIsWrittenBackWhateverItsWhere) {
  TempToolFolder folder;
  const std::string path = station::SerialRecordPath(folder.Path(""));
  const std::string line = "serial\tZT######\tdec\t000001\t000004\tby a run before this station recorded each run\r\n";
  std::ofstream(path, std::ios::binary) << line;
  station::SerialRecord record;
  std::string why;
  ASSERT_TRUE(station::ReadSerialRecord(path, record, why)) << why;
  ASSERT_TRUE(station::WriteSerialRecord(path, record));
  station::SerialRecord again;
  ASSERT_TRUE(station::ReadSerialRecord(path, again, why)) << why;
  EXPECT_EQ(again, record);
  EXPECT_NE(again.SerialGiven("ZT000004"), nullptr);
}

TEST(SerialRecord, WrittenAndReadBackAndADamagedOneIsRefusedAndKept) {
  TempToolFolder folder;
  const std::string path = station::SerialRecordPath(folder.Path(""));
  station::SerialRecord record;
  std::string why;
  ASSERT_TRUE(station::ReadSerialRecord(path, record, why)) << "no file yet: nothing given";
  EXPECT_EQ(record, station::SerialRecord{});

  // Lines of the record's earlier form are read as the bounds they were, and kept.
  std::ofstream(path, std::ios::binary) << "ZT######\t000007\r\n%%##=##\t0A0B\r\n";
  ASSERT_TRUE(station::ReadSerialRecord(path, record, why)) << why;
  EXPECT_NE(record.SerialGiven("ZT000007"), nullptr);
  EXPECT_NE(record.SerialGiven("ZT000000"), nullptr);
  EXPECT_EQ(record.SerialGiven("ZT000008"), nullptr);
  EXPECT_NE(record.SerialGiven("%%0A=0B"), nullptr);
  EXPECT_EQ(record.SerialGiven("%%0A=0C"), nullptr);
  record.serials.push_back({"ZX####", 16, "00FE", "0101", "in the run of today"});
  record.euis.push_back({"0C1A2B##########", 16, "0000000001", "0000000002", "in the run of today"});
  record.euis.push_back({"0C1A2B0000000001", 10, "", "", "in the run of today"});
  ASSERT_TRUE(station::WriteSerialRecord(path, record));
  station::SerialRecord read;
  ASSERT_TRUE(station::ReadSerialRecord(path, read, why)) << why;
  EXPECT_EQ(read, record);
  EXPECT_NE(read.SerialGiven("zx00ff"), nullptr);
  EXPECT_EQ(read.SerialGiven("ZX0102"), nullptr);
  EXPECT_NE(read.EuiGiven("0C1A2B0000000002"), nullptr);

  for (const char* text : {"ZT######\t000007\r\nZX######\r\n", "\t000007\r\n", "ZT######\t\r\n", "A\tB\tC\r\n"}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    why.clear();
    EXPECT_FALSE(station::ReadSerialRecord(path, read, why)) << text;
    EXPECT_NE(why.find("is damaged"), std::string::npos) << why;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), text);
  }
}

// The host of these runs: the reservation and the operator's answer as the test sets them.
class ReservingHost : public FakeHost {
 public:
  std::function<bool(const std::string&, std::string&)> reserve = [](const std::string&, std::string&) { return true; };
  std::string record_path;  // of the record of serial numbers given
  bool ReserveSerialNumbers(const std::string& next, std::string& why) override { return reserve(next, why); }
  std::string SerialRecordPath() override { return record_path; }
  std::function<void()> run_started = [] {};
  void RunStarted() override { run_started(); }
};

class Reservation : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    AP_INIState.SNInputMode = 1;
    AP_INIState.SerialNumString.assign("#########");
    AP_INIState.SerialNum.assign("240000001");
    AP_INIState.SNLength = 20;
    host.items = host_.items;
    host.record_path = station::SerialRecordPath(folder_.Path(""));
    for (int s = 0; s < 2; ++s) Attach(s, 40 + s);
  }
  int Commands() const {
    int total = 0;
    for (const Drive& d : drives_) total += d.sim.faults->Commands();
    return total;
  }

  ReservingHost host;
};

TEST_F(Reservation, TheCounterPastTheRunIsReservedBeforeAnyDriveHearsACommand) {
  std::vector<std::string> reserved;
  int commands_then = 99;
  host.reserve = [&](const std::string& next, std::string&) {
    reserved.push_back(next);
    commands_then = Commands();
    return true;
  };
  ASSERT_EQ(MultiExecuteDevice(host), 1);
  EXPECT_EQ(reserved, std::vector<std::string>{"240000003"});
  EXPECT_EQ(commands_then, 0);
  EXPECT_STREQ(PortDevInfo[40].sBurnedSerialNum, "240000001");
  EXPECT_STREQ(PortDevInfo[41].sBurnedSerialNum, "240000002");
  EXPECT_STREQ(AP_INIState.SerialNum.c_str(), "240000003");
}

TEST_F(Reservation, ARunWhoseSerialsCannotBeReservedOrAreNotAllowedTouchesNoDrive) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* message;
  } const cases[] = {
      {"the settings file cannot be replaced",
       [this] {
         host.reserve = [](const std::string&, std::string& why) {
           why = "Cannot save the serial number counter to DORORU.ini!\n";
           return false;
         };
       },
       "Cannot save the serial number counter to DORORU.ini!\nThe serial numbers of this run could not be reserved"},
      {"the end serial number leaves one of two",
       [] {
         AP_INIState.EnMaxSN = 1;
         AP_INIState.MaxSerialNum.assign("240000001");
       },
       "Check Max SN: this run needs 2 serial numbers, and 1 remain up to the end serial number 240000001"},
      {"mode None with an empty mask",
       [] {
         AP_INIState.SNInputMode = 0;
         AP_INIState.SerialNumString.assign("");
       },
       "would give every drive an empty serial number"},
      {"one serial for both drives, and the operator says No",
       [this] {
         AP_INIState.SNInputMode = 0;
         host.answer = false;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.reserve = [](const std::string&, std::string&) { return true; };
    host.answer = true;
    host.messages.clear();
    host.questions.clear();
    AP_INIState.SNInputMode = 1;
    AP_INIState.EnMaxSN = 0;
    AP_INIState.SerialNumString.assign("#########");
    c.arrange();
    EXPECT_EQ(MultiExecuteDevice(host), 0);
    EXPECT_EQ(Commands(), 0);
    EXPECT_STREQ(AP_INIState.SerialNum.c_str(), "240000001");
    EXPECT_STREQ(PortDevInfo[40].sBurnedSerialNum, "");
    EXPECT_EQ(AP_INIState.TotalTestCount, 0u);
    if (c.message != nullptr) {
      ASSERT_EQ(host.messages.size(), 1u);
      EXPECT_NE(host.messages[0].find(c.message), std::string::npos) << host.messages[0];
    } else {
      ASSERT_EQ(host.questions.size(), 1u);
      EXPECT_NE(host.questions[0].find("the serial number 240000001"), std::string::npos) << host.questions[0];
    }
  }
}

TEST_F(Reservation, ThroughStartARefusedReservationIsARefusedRun) {
  host.reserve = [](const std::string&, std::string& why) {
    why = "no room\n";
    return false;
  };
  bool reported = true;
  EXPECT_FALSE(ExecuteButtonClick(host, [&](bool ran) { reported = ran; }));
  EXPECT_FALSE(reported);
  ASSERT_FALSE(host.messages.empty());
  EXPECT_EQ(host.messages.back().rfind("no room\n", 0), 0u) << host.messages.back();
  // START's checks may ask the drives for their mode; no worker ran.
  EXPECT_EQ(AP_INIState.TotalTestCount, 0u);
  EXPECT_STREQ(PortDevInfo[40].sBurnedSerialNum, "");
  EXPECT_STREQ(AP_INIState.SerialNum.c_str(), "240000001");
}

TEST_F(Reservation, ASettingsCounterBelowTheSerialsGivenGoesOnPastThem) {
  const std::string record = host.SerialRecordPath();
  std::string record_at_start;
  int commands_then = 99;
  host.run_started = [&] {
    std::ifstream in(record, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    record_at_start = text.str();
    commands_then = Commands();
  };
  ASSERT_EQ(MultiExecuteDevice(host), 1);
  EXPECT_EQ(record_at_start,
            "serial\t#########\tdec\t240000001\t240000002\tin the run of 2026/12/12 09:30:05 (Auto Increase in Dec)\r\n");
  EXPECT_EQ(commands_then, 0);
  // An older settings file (loaded, or the one saved before a crash) holds the first counter again.
  AP_INIState.SerialNum.assign("240000001");
  std::vector<std::string> reserved;
  host.reserve = [&](const std::string& next, std::string&) {
    reserved.push_back(next);
    return true;
  };
  ASSERT_EQ(MultiExecuteDevice(host), 1);
  EXPECT_EQ(reserved, std::vector<std::string>{"240000005"});
  EXPECT_STREQ(PortDevInfo[40].sBurnedSerialNum, "240000003");
  EXPECT_STREQ(PortDevInfo[41].sBurnedSerialNum, "240000004");
  EXPECT_STREQ(AP_INIState.SerialNum.c_str(), "240000005");
}

TEST_F(Reservation, ARecordOfSerialsGivenThatCannotBeReadOrWrittenStartsNoDrive) {
  const std::string record = host.SerialRecordPath();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* message;
    bool unreplaceable = false;
  } const cases[] = {
      {"damaged", [&] { std::ofstream(record, std::ios::binary) << "#########\r\n"; },
       "is damaged (line 1: \"#########\")"},
      {"a counter that cannot be one of its range",
       [&] { std::ofstream(record, std::ios::binary) << "ZT######\t000007\r\n#########\t2400000p1\r\n"; },
       "is damaged (line 2: \"#########\t2400000p1\")"},
      {"cannot be replaced", [] {}, "Cannot write the record of the serial numbers given", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(record);
    host.messages.clear();
    c.arrange();
    std::optional<ReplaceFaultOf> fault;
    if (c.unreplaceable) fault.emplace(record, platform::ReplaceResult::CannotReplace);
    EXPECT_EQ(MultiExecuteDevice(host), 0);
    EXPECT_EQ(Commands(), 0);
    EXPECT_STREQ(AP_INIState.SerialNum.c_str(), "240000001");
    EXPECT_STREQ(PortDevInfo[40].sBurnedSerialNum, "");
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_NE(host.messages[0].find(c.message), std::string::npos) << host.messages[0];
  }
}

// Counting in decimal, then in hexadecimal, and back, with the counter typed back or carried on:
// no serial number is given twice, and none takes the other counting's characters.
TEST_F(Reservation, CountingModesNeverGiveASerialTwiceNorOneOfTheOtherForm) {
  struct Step {
    int mode;
    const char* mask;
    const char* counter;
    const char* first;    // the two drives' serial numbers
    const char* second;
    const char* refusal;  // a piece of the refusal ("" none)
  } const steps[] = {
      {1, "ZT###########", "2412A000001", "ZT2412A000001", "ZT2412A000002", ""},
      {2, "ZT###########", "2412A000001", "", "",
       "The serial number ZT2412A000001 was given already, in the run of 2026/12/12 09:30:05 (Auto Increase in Dec)!"},
      {2, "ZT###########", "2412A000009", "ZT2412A000009", "ZT2412A00000A", ""},
      {1, "ZT###########", "2412A000001", "ZT2412A000003", "ZT2412A000004", ""},
      {1, "ZT###########", "2412A000008", "", "", "The serial number ZT2412A000009 was given already"},
      {2, "ZT####", "009F", "ZT009F", "ZT00A0", ""},
      {1, "ZT####", "0001", "ZT0001", "ZT0002", ""},
      {2, "ZT####", "0001", "", "", "The serial number ZT0001 was given already"},
  };
  std::set<std::string> given;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.mask) + " " + step.counter + " mode " + std::to_string(step.mode));
    AP_INIState.SNInputMode = static_cast<BYTE>(step.mode);
    AP_INIState.SerialNumString.assign(step.mask);
    AP_INIState.SerialNum.assign(step.counter);
    for (int port : {40, 41}) PortDevInfo[port].sBurnedSerialNum[0] = '\0';
    host.messages.clear();
    const int commands = Commands();
    if (step.refusal[0] != '\0') {
      EXPECT_EQ(MultiExecuteDevice(host), 0);
      EXPECT_EQ(Commands(), commands);
      ASSERT_EQ(host.messages.size(), 1u);
      EXPECT_NE(host.messages[0].find(step.refusal), std::string::npos) << host.messages[0];
      continue;
    }
    ASSERT_EQ(MultiExecuteDevice(host), 1);
    EXPECT_STREQ(PortDevInfo[40].sBurnedSerialNum, step.first);
    EXPECT_STREQ(PortDevInfo[41].sBurnedSerialNum, step.second);
    for (int port : {40, 41}) EXPECT_TRUE(given.insert(PortDevInfo[port].sBurnedSerialNum).second);
  }
}

TEST_F(Reservation, ADriveTakenOutSinceTheDiscoveryIsNotRun) {
  std::snprintf(PortDevInfo[41].deviceDesc, sizeof PortDevInfo[41].deviceDesc, "usb\\vid_152d&pid_0583\\41");
  RememberRemoval("USB\\VID_152D&PID_0583\\41");
  ASSERT_EQ(MultiExecuteDevice(host), 1);
  ResetDiscoveryState();
  EXPECT_EQ(drives_[1].sim.faults->Commands(), 0);
  EXPECT_EQ(PortDevInfo[40].iStatus, 1);
  EXPECT_STREQ(PortDevInfo[41].sBurnedSerialNum, "");
  EXPECT_EQ(AP_INIState.TotalTestCount, 1u);
}

TEST_F(Reservation, AnEndedDrivesRowIsInTheRunLogWhileAnotherStillRuns) {
  drives_[1].sim.faults->NeverFinish(simdrive::Opcode(0x02));
  beside = std::jthread([this] {
    // The first drive's row, then Stop for the drive that never finishes.
    const bool logged = WaitUntilSystem([&] { return ReadLog().find("\t000040\t") != std::string::npos; }, 600'000);
    EXPECT_TRUE(logged);
    EXPECT_EQ(ReadLog().find("\t000041\t"), std::string::npos);
    StopSpeedButtonClick(host);
  });
  ASSERT_EQ(MultiExecuteDevice(host), 1);
  beside.join();
  const std::string log = ReadLog();
  EXPECT_NE(log.find("000001\t000040\t"), std::string::npos) << log;
  EXPECT_NE(log.find("000002\t000041\t"), std::string::npos) << log;
}

}  // namespace
}  // namespace engine_test
