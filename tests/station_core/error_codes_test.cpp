/*
 * Pins down the error code table and the functions that read it: lookup of a code by step name,
 * the display text of a code and the word for a step state. Codes double as row indexes, and codes
 * 1 to 35 are the test items, which are the only rows the name lookup considers.
 */
#include "station/core/error_codes.h"

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

// The table's shape: what the run log, the check list and the status texts rely on.
TEST(ErrorCodeTable, RowsAreIndexedByCodeAndCarryTheirFields) {
  std::set<std::string> step_names;
  for (int code = 0; code < kErrorCodeRows; ++code) {
    const ErrorCodeRow& row = ErrorCodeTable[code];
    SCOPED_TRACE(code);
    EXPECT_EQ(row.wCode, code);
    const bool no_short = code == 0 || code == 36;
    EXPECT_EQ(std::strlen(row.sShortCode), no_short ? 0u : 3u);
    // Codes 12 and 13 are test items without a log label. A label that exists ends in a tab, which
    // the log's columns depend on.
    const bool has_label = code >= 1 && code <= 35 && code != 12 && code != 13;
    const std::string label = row.sLogLabel;
    if (has_label) {
      ASSERT_FALSE(label.empty());
      EXPECT_EQ(label.back(), '\t');
    } else {
      EXPECT_TRUE(label.empty());
    }
    if (code >= 1 && code <= 35) {
      EXPECT_NE(row.sStepName[0], '\0');
      // insert reports false for a name already seen. Only codes 1 to 35 are collected, so row 88
      // may repeat the name of row 4.
      EXPECT_TRUE(step_names.insert(row.sStepName).second) << "test items are told apart by name";
    }
  }
}

TEST(ErrorCodeTable, SampledRowsHoldTheirTexts) {
  struct Row { int code; const char* shortc; const char* fail; const char* step; const char* label; };
  // Short codes are not unique: 11 and 30 both carry J00, so a short code cannot be turned back
  // into one row.
  const Row rows[] = {
      {0, "", "No Error", "", ""},
      {4, "B00", "Flash Interface Fail", "Flash Interface", "Flash\t"},
      {11, "J00", "Check Tables Fail", "Check Tables", "Table\t"},
      {12, "S01", "SortingSATALine Fail", "Sort Connection Mode", ""},
      {30, "J00", "QC Check Tables Fail", "QC Check Tables", "QC Check Table\t"},
      {37, "K00", "Get Loader Block Fail", "Get Loader Block", ""},
      {38, "T00", "Timeout", "", ""},
      {43, "C01", "", "", ""},
      {49, "C07", "Try Remap Fail", "", ""},
      {51, "B01", "", "", ""},
      {61, "B11", "", "", ""},
      {77, "P20", "RDT Get Defect Fail", "Read RDT Defect table", ""},
      {87, "M03", "Check Pair-Page fail", "Check Pair-Page", ""},
      {88, "B15", "Flash Interface Fail", "Flash Interface", ""},
      {91, "P30", "Don't ReInherit Sorting", "ReInherit Sorting", ""},
      {97, "S00", "Stop", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    const ErrorCodeRow& row = ErrorCodeTable[r.code];
    EXPECT_STREQ(row.sShortCode, r.shortc);
    EXPECT_STREQ(row.sFailText, r.fail);
    EXPECT_STREQ(row.sStepName, r.step);
    EXPECT_STREQ(row.sLogLabel, r.label);
  }
}

TEST(ErrorCodeTable, LookupByTestItemTextIsExactAndAmongTheTestItemsOnly) {
  EXPECT_EQ(ErrorCodeOfStepName("Flash Interface"), 4);  // never 88
  EXPECT_EQ(ErrorCodeOfStepName("Check MP Setting"), 35);
  EXPECT_EQ(ErrorCodeOfStepName("R/W Test (Partial)"), 25);
  EXPECT_EQ(ErrorCodeOfStepName("flash module"), -1);
  EXPECT_EQ(ErrorCodeOfStepName("Flash Module "), -1);
  EXPECT_EQ(ErrorCodeOfStepName("Get Loader Block"), -1);  // a code, but no test item
  // Many rows outside the test items have an empty step name, yet an empty text must match none of
  // them.
  EXPECT_EQ(ErrorCodeOfStepName(""), -1);
}

TEST(ErrorCodeTable, DisplayTextsAndStateWords) {
  // The text is built from short code and step name, not from sFailText: 38 has no step name, so
  // two spaces remain before Fail. Code 97 gets its own wording, and 500, beyond the table, reads
  // like code 0.
  EXPECT_EQ(ErrorDisplayText(0), "()  Fail");
  EXPECT_EQ(ErrorDisplayText(38), "(T00)  Fail");
  EXPECT_EQ(ErrorDisplayText(97), "(S00) Stop");
  EXPECT_EQ(ErrorDisplayText(4), "(B00) Flash Interface Fail");
  EXPECT_EQ(ErrorDisplayText(96), "(P35) Check Calibration Fail");
  EXPECT_EQ(ErrorDisplayText(500), "()  Fail");
  EXPECT_STREQ(StepStateWord(-1), "Fail");
  EXPECT_STREQ(StepStateWord(0), "----");
  EXPECT_STREQ(StepStateWord(1), "Pass");
  EXPECT_STREQ(StepStateWord(2), "----");
  EXPECT_STREQ(StepStateWord(3), "----");
}
