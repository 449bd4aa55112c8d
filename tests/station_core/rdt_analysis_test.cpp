/*
 * Covers the file side of the RDT analysis: which .bin files of a folder are taken, how the
 * workbook is named after the run's time, and how the workbook reaches the disk. The cell sink
 * collects cells and puts the file under its name only on a successful Commit. Each test works in
 * its own temporary folder and checks both the returned values and what is left on disk.
 */
#include "station/core/rdt_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "station/core/xlsx_cell_sink.h"
#include "tests/support/temp_tool_folder.h"
#include "tests/support/trace_capture.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Names(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  for (const auto& path : paths) names.push_back(fs::path(path).filename().string());
  return names;
}

// Directory iteration has no fixed order, so the names are sorted before they are compared.
std::vector<std::string> FolderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Takes the month as 1 to 12 and stores it from 0, as std::tm wants: March is passed as 3 and kept
// as 2. The year 126 means 2026 and does not appear in the workbook name.
std::tm LocalTime(int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

}  // namespace

TEST(AnalysisListing, TakesRegularBinFilesInNameOrderAndLeavesOutTheRestWithATrace) {
  TempToolFolder folder;
  for (const char* name : {"b.bin", "A.BIN", "c.txt", ".d.bin", "e.Bin", "bin", "f.bin.txt"}) folder.Write(name, "x");
  fs::create_directory(folder.path() / "x.bin");
  // The link's target does not exist, so y.bin has a fitting name but no file behind it.
  fs::create_symlink(folder.path() / "missing", folder.path() / "y.bin");
  fs::create_symlink(folder.path() / "b.bin", folder.path() / "z.bin");  // a link to a file is that file
  TraceCapture trace;

  const AnalysisListing listing = ListAnalysisFiles(folder.path().string() + "/");

  EXPECT_EQ(listing.error, "");
  EXPECT_EQ(Names(listing.paths), (std::vector<std::string>{"A.BIN", "b.bin", "e.Bin", "z.bin"}));
  EXPECT_EQ(listing.paths[0], folder.Path("A.BIN"));
  // Only entries with a fitting name that are no regular file count: x.bin and y.bin. Names such
  // as c.txt or .d.bin are passed over without being counted.
  EXPECT_EQ(listing.left_out, 2);
  EXPECT_TRUE(trace.Contains(folder.Path("x.bin") + " left out"));
  EXPECT_TRUE(trace.Contains(folder.Path("y.bin") + " left out"));
  // A folder given without its slash lists the same.
  EXPECT_EQ(ListAnalysisFiles(folder.path().string()).paths, listing.paths);
}

TEST(AnalysisListing, AFolderThatCannotBeListedGivesTheReason) {
  TempToolFolder folder;
  folder.Write("plain.bin", "x");
  // Two ways to fail: a folder that is absent, and a regular file used as a folder. The message
  // repeats the path as given, with its slash.
  for (const std::string& path : {folder.Path("absent/"), folder.Path("plain.bin/")}) {
    const AnalysisListing listing = ListAnalysisFiles(path);
    EXPECT_TRUE(listing.paths.empty());
    EXPECT_NE(listing.error.find("cannot list " + path + ": "), std::string::npos) << listing.error;
  }
}

TEST(AnalysisWorkbookName, FolderThenMonthDayAndTimeOfTheRun) {
  struct Case {
    std::tm when;
    const char* name;
  };
  const Case cases[] = {
      {LocalTime(3, 3, 14, 5, 9), "/data/AnalysisData/0303_140509_RDTAnalysis.xlsx"},
      {LocalTime(12, 31, 23, 59, 59), "/data/AnalysisData/1231_235959_RDTAnalysis.xlsx"},
      {LocalTime(1, 1, 0, 0, 0), "/data/AnalysisData/0101_000000_RDTAnalysis.xlsx"},
  };
  for (const Case& c : cases) EXPECT_EQ(RdtAnalysisWorkbookName("/data/AnalysisData/", c.when), c.name);
  // A missing slash is added, so the file lands inside the folder and not beside it under a joined
  // name.
  EXPECT_EQ(RdtAnalysisWorkbookName("/data/AnalysisData", cases[0].when), cases[0].name);
}

TEST(XlsxCellSink, ReplacesAFileOfTheNameWholeAndLeavesNoTemporaryFile) {
  TempToolFolder folder;
  const std::string path = folder.Path("book.xlsx");
  folder.Write("book.xlsx", "old content");
  {
    XlsxCellSink sink(path);
    ASSERT_TRUE(sink.Ok()) << sink.Error();
    EXPECT_TRUE(sink.SetColumnWidth(1, 20));
    EXPECT_TRUE(sink.WriteText(1, 1, "SN."));
    // The writes succeed while the old file still has its 11 bytes, the length of "old content".
    EXPECT_TRUE(sink.WriteNumber(2, 1, 7));
    // Until the workbook is committed, the old file is what the name holds.
    EXPECT_EQ(fs::file_size(path), 11u);
    ASSERT_TRUE(sink.Commit()) << sink.Error();
  }
  EXPECT_GT(fs::file_size(path), 11u);
  EXPECT_EQ(FolderEntries(folder.path()), std::vector<std::string>{"book.xlsx"});
}

TEST(XlsxCellSink, FailuresLeaveNothingUnderTheNameAndTellWhy) {
  TempToolFolder folder;
  // A directory in the way of the name: the workbook cannot take it.
  fs::create_directory(folder.path() / "taken.xlsx");
  {
    XlsxCellSink sink(folder.Path("taken.xlsx"));
    // The sink opens without trouble, because the clash with the directory only shows when Commit
    // tries to take the name. Callers must therefore check Commit even after Ok.
    ASSERT_TRUE(sink.Ok());
    EXPECT_TRUE(sink.WriteText(1, 1, "x"));
    EXPECT_FALSE(sink.Commit());
    EXPECT_NE(sink.Error().find("cannot save the workbook as " + folder.Path("taken.xlsx")), std::string::npos)
        << sink.Error();
  }
  EXPECT_TRUE(fs::is_directory(folder.path() / "taken.xlsx"));
  EXPECT_EQ(FolderEntries(folder.path()), std::vector<std::string>{"taken.xlsx"});

  // A folder that does not exist: nothing can be created.
  XlsxCellSink absent(folder.Path("absent/book.xlsx"));
  // Here the failure is known from construction on. Later writes and the commit just return false,
  // so a caller may check once at the end.
  EXPECT_FALSE(absent.Ok());
  EXPECT_NE(absent.Error().find("cannot create a file in"), std::string::npos) << absent.Error();
  EXPECT_FALSE(absent.WriteText(1, 1, "x"));
  EXPECT_FALSE(absent.Commit());

  // A cell beyond the sheet's last column is refused, and the workbook is then not saved.
  {
    XlsxCellSink sink(folder.Path("wide.xlsx"));
    // An xlsx sheet ends at column 16384. The refused cell also makes Commit fail, so a workbook
    // with a missing cell is never saved as if complete.
    EXPECT_FALSE(sink.WriteNumber(1, 20000, 1));
    EXPECT_NE(sink.Error().find("cannot write a cell"), std::string::npos) << sink.Error();
    EXPECT_FALSE(sink.Commit());
  }
  // Abandoned without a commit: no file at all.
  { XlsxCellSink sink(folder.Path("dropped.xlsx")); }
  // The inner blocks have destroyed their sinks by now, so this also shows that neither wide.xlsx
  // nor dropped.xlsx left a temporary file.
  EXPECT_EQ(FolderEntries(folder.path()), std::vector<std::string>{"taken.xlsx"});
}
