/*
 * Checks the pure text and color rules of the panel against tables of inputs and expected results.
 * Each row of the drawing table is turned into a drive record, which goes through PanelView
 * together with the row's settings, mode and partition flag; the returned look is then compared
 * field by field. Extra calls cover the silent-drive argument and the serial text, which no row
 * turns on. The second test gives fixed values to the elapsed time, yield and serial time
 * formatters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "station/core/run/panel_view.h"
#include "station/core/run/run_state.h"

namespace {

struct Case {
  const char* name;
  std::int32_t status;
  std::int32_t fail_code;
  std::int32_t error_code;
  std::int32_t fail_count;
  BYTE mode;
  bool ntfs;
  PanelSettings settings;
  std::string text;
  // An empty optional expects a look that carries no color at all, as for a pass on the sorting
  // line.
  std::optional<std::uint32_t> color;
  HmBox hm;
};

PortDevInfoRecord Record(const Case& c) {
  PortDevInfoRecord record{};
  record.iStatus = c.status;
  record.dwFailCode = c.fail_code;
  record.dwErrorCode = c.error_code;
  record.dwFailCount = c.fail_count;
  // The same index is in every record, so the failure count alone decides its display: a count of
  // 1 shows "(07)", a count of 3 shows "(- -)".
  record.dwFailIndex = 7;
  record.dwCapacityMB = 61035;
  record.cTemperature = 91;
  if (c.fail_code == 17) record.aStepState[17] = -1;
  std::strcpy(record.sBurnedSerialNum, "SN0001");
  return record;
}

TEST(PanelView, EveryBranchOfTheDrawing) {
  const PanelSettings plain{};
  PanelSettings hm{};
  hm.en_hmui = true;
  PanelSettings sorting_line{};
  sorting_line.sort_tool = true;
  sorting_line.run_sorting_mode = 1;
  sorting_line.en_sorting_line = true;
  sorting_line.en_hmui = true;
  // Differs from sorting_line in one flag only, which shows that this flag is what blanks the text
  // and color of a pass.
  PanelSettings link_only = sorting_line;
  link_only.en_sorting_line = false;

  // The checks after the loop pick rows 0, 7 and 9 by position, so a new row belongs at the end.
  const std::vector<Case> cases = {
      {"pass", 1, 0, 0, 0, 0, false, plain, "Pass", kColorPass, HmBox::kKeep},
      {"pass with result box", 1, 0, 0, 0, 0, false, hm, "Pass", kColorPass, HmBox::kResult},
      {"pass on the sorting line", 1, 0, 0, 0, 0, false, sorting_line, "", std::nullopt, HmBox::kKeep},
      {"pass in link mode off the line", 1, 0, 0, 0, 0, false, link_only, "Pass", kColorPass, HmBox::kKeep},
      {"several failures", -1, 4, 4, 3, 0, false, plain, "Fail (B00)(- -)", kColorFail, HmBox::kKeep},
      {"one failure with index", -1, 4, 4, 1, 0, false, plain, "Fail (B00)(07)", kColorFail, HmBox::kKeep},
      {"temperature", -1, 17, 17, 0, 0, false, plain, "Fail (Q09), Temperature:91", kColorFail, HmBox::kKeep},
      {"stop", -1, 97, 97, 0, 0, false, hm, "(S00) Stop", kColorFail, HmBox::kFail},
      {"time-out", -1, 38, 38, 0, 0, false, plain, "(T00)  Fail", kColorFail, HmBox::kKeep},
      {"step failure", -1, 4, 4, 0, 0, false, plain, "(B00) Flash Interface Fail", kColorFail, HmBox::kKeep},
      {"code beyond the table", -1, 500, 500, 0, 0, false, plain, "()  Fail", kColorFail, HmBox::kKeep},
      {"idle in the loader", 0, 0, 0, 0, 1, false, hm, "Loader", kColorRunning, HmBox::kIdle},
      {"idle in GDP", 0, 0, 0, 0, 2, false, plain, "GDP", kColorRunning, HmBox::kKeep},
      {"idle in RDT", 0, 0, 0, 0, 3, false, plain, "RDT", kColorRunning, HmBox::kKeep},
      {"idle in system firmware", 0, 0, 0, 0, 4, false, plain, "61035 MB", kColorRunning, HmBox::kKeep},
      {"system firmware with a partition", 0, 0, 0, 0, 4, true, plain, "61035 MB, Find NTFS partition!", kColorSilver,
       HmBox::kKeep},
      {"silent drive", 0, 0, 0, 0, 0, false, plain, "No answer", kColorRunning, HmBox::kKeep},
      {"mode not asked", 0, 0, 0, 0, kModeNotAsked, false, plain, "", kColorRunning, HmBox::kKeep},
      {"running", 2, 0, 0, 0, 0, false, plain, "", kColorRunning, HmBox::kKeep},
      {"on the sorting line", 3, 0, 0, 0, 0, false, plain, "(RDT-Running)", kColorRunning, HmBox::kKeep},
      {"sorting done", 4, 0, 0, 0, 0, false, plain, "", kColorRunning, HmBox::kKeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PortDevInfoRecord record = Record(c);
    EXPECT_EQ(PanelNeedsMode(record), c.status == 0);
    const PanelLook look = PanelView(record, c.settings, c.mode, c.ntfs);
    EXPECT_EQ(look.status_text, c.text);
    EXPECT_EQ(look.panel_color, c.color);
    // Rows without en_hmui still fill in a box value, but it is not compared.
    if (c.settings.en_hmui) {
      EXPECT_EQ(look.hm, c.hm);
    }
    EXPECT_EQ(look.sort_done, c.status == 4);
    // No row sets en_download, so the serial stays out although every record holds one.
    EXPECT_FALSE(look.serial_text.has_value());
  }
  // A drive that did not answer before its first step: that step's code, and no step failure.
  PanelSettings with_hm{};
  with_hm.en_hmui = true;
  // Row 9 gives "(B00) Flash Interface Fail" in the loop; the last argument replaces the step's
  // failure text and keeps its code.
  const PanelLook silent = PanelView(Record(cases[9]), with_hm, 0, false, true);
  EXPECT_EQ(silent.status_text, "(B00) No answer");
  EXPECT_EQ(silent.hm, HmBox::kFail);
  // A stop keeps its own text even with the silent-drive argument set.
  EXPECT_EQ(PanelView(Record(cases[7]), plain, 0, false, true).status_text, "(S00) Stop");
  PanelSettings download{};
  download.en_download = true;
  EXPECT_EQ(PanelView(Record(cases[0]), download, 0, false).serial_text, "SN0001");
}

TEST(PanelTexts, ElapsedTimeYieldAndSerialTimeText) {
  // Zero and negative times give no text, units that are zero are left out, and hours do not roll
  // into days: 90000 / 3600 is 25.
  const std::vector<std::pair<std::int64_t, std::string>> elapsed = {
      {0, ""}, {-5, ""}, {5, "5 Sec"}, {65, "1 Min 5 Sec"}, {3600, "1 Hour "}, {3661, "1 Hour 1 Min 1 Sec"},
      {90000, "25 Hour "}};
  for (const auto& [seconds, text] : elapsed) EXPECT_EQ(ElapsedTimeText(seconds), text) << seconds;

  EXPECT_EQ(YieldText(10, 16), "10 / 16");

  std::tm christmas{};
  christmas.tm_mon = 11;
  christmas.tm_mday = 25;
  christmas.tm_hour = 13;
  christmas.tm_min = 45;
  christmas.tm_sec = 30;
  // The fields are packed into bits and printed as seven hex digits: month 12 << 22, day 25 << 17,
  // hour 13 << 12, minute 45 << 6, plus second 30, make 0x332DB5E.
  EXPECT_EQ(SNTimeString(christmas), "332DB5E");
  std::tm new_year{};
  new_year.tm_mday = 1;
  // tm_mon 0 counts as month 1, so 1 << 22 plus 1 << 17 is 0x420000, padded with a leading zero to
  // seven digits.
  EXPECT_EQ(SNTimeString(new_year), "0420000");
}

}  // namespace
