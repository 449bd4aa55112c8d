/*
 * Follows die records from a folder of .bin files to a saved workbook: listing, file name, rows,
 * commit and the closing message. Each stage is first driven alone, then the last tests chain them
 * as a run does, passing the listed paths on to the builder. A recording sink takes the place of
 * the real one where cell contents matter, so rows can be compared without opening a workbook.
 * Folder contents are compared after saves and failures, since a leftover temporary file would
 * show only there.
 */
#include "station/core/sorting/rdt_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "station/core/sorting/results/die_test_info.h"
#include "station/core/sorting/xlsx_cell_sink.h"
#include "tests/support/temp_tool_folder.h"
#include "tests/support/trace_capture.h"

namespace fs = std::filesystem;

namespace {

// Keeps the order of the paths, so a comparison of names still checks how the listing sorted them.
std::vector<std::string> Names(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  for (const auto& path : paths) names.push_back(fs::path(path).filename().string());
  return names;
}

// Directory iteration has no defined order, hence the sort. Entries of every kind are taken, so a
// stray temporary file makes a comparison fail.
std::vector<std::string> FolderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// std::tm counts years from 1900 and months from 0: 126 is 2026, and March goes in as 3 and is
// stored as 2.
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
  // Three of these qualify, as the extension matches in any letter case. "bin" has no dot,
  // "f.bin.txt" ends in another extension, ".d.bin" is hidden and "c.txt" is no match.
  for (const char* name : {"b.bin", "A.BIN", "c.txt", ".d.bin", "e.Bin", "bin", "f.bin.txt"}) folder.Write(name, "x");
  fs::create_directory(folder.path() / "x.bin");
  // The name matches but the link leads nowhere, so there is no regular file behind it to read.
  fs::create_symlink(folder.path() / "missing", folder.path() / "y.bin");
  fs::create_symlink(folder.path() / "b.bin", folder.path() / "z.bin");  // a link to a file is that file
  TraceCapture trace;

  const AnalysisListing listing = ListAnalysisFiles(folder.path().string() + "/");

  EXPECT_EQ(listing.error, "");
  EXPECT_EQ(Names(listing.paths), (std::vector<std::string>{"A.BIN", "b.bin", "e.Bin", "z.bin"}));
  EXPECT_EQ(listing.paths[0], folder.Path("A.BIN"));
  // Only x.bin and y.bin count: they have a fitting name but are not regular files. The four
  // entries with unfitting names are not part of the number.
  EXPECT_EQ(listing.left_out, 2);
  EXPECT_TRUE(trace.Contains(folder.Path("x.bin") + " left out"));
  EXPECT_TRUE(trace.Contains(folder.Path("y.bin") + " left out"));
  // A folder given without its slash lists the same.
  EXPECT_EQ(ListAnalysisFiles(folder.path().string()).paths, listing.paths);
}

TEST(AnalysisListing, AFolderThatCannotBeListedGivesTheReason) {
  TempToolFolder folder;
  folder.Write("plain.bin", "x");
  // One path does not exist, the other names a regular file. Both end in a slash, and the message
  // must repeat the path exactly as given.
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
  // Every part is padded to two digits: 3 March 14:05:09 gives 0303_140509, and midnight on 1
  // January keeps all its zeros. The year is not in the name.
  const Case cases[] = {
      {LocalTime(3, 3, 14, 5, 9), "/data/AnalysisData/0303_140509_RDTAnalysis.xlsx"},
      {LocalTime(12, 31, 23, 59, 59), "/data/AnalysisData/1231_235959_RDTAnalysis.xlsx"},
      {LocalTime(1, 1, 0, 0, 0), "/data/AnalysisData/0101_000000_RDTAnalysis.xlsx"},
  };
  for (const Case& c : cases) EXPECT_EQ(RdtAnalysisWorkbookName("/data/AnalysisData/", c.when), c.name);
  // A folder without its closing slash gets one, so both spellings name the same file.
  EXPECT_EQ(RdtAnalysisWorkbookName("/data/AnalysisData", cases[0].when), cases[0].name);
}

TEST(XlsxCellSink, ReplacesAFileOfTheNameWholeAndLeavesNoTemporaryFile) {
  TempToolFolder folder;
  const std::string path = folder.Path("book.xlsx");
  // These are 11 bytes, the size by which the checks below tell the old file from the new
  // workbook.
  folder.Write("book.xlsx", "old content");
  {
    // The inner scope destroys the sink before the folder is examined, so anything it still held
    // on to would be seen as a leftover.
    XlsxCellSink sink(path);
    ASSERT_TRUE(sink.Ok()) << sink.Error();
    EXPECT_TRUE(sink.SetColumnWidth(1, 20));
    EXPECT_TRUE(sink.WriteText(1, 1, "SN."));
    EXPECT_TRUE(sink.WriteNumber(2, 1, 7));
    // Until the workbook is committed, the old file is what the name holds.
    EXPECT_EQ(fs::file_size(path), 11u);
    ASSERT_TRUE(sink.Commit()) << sink.Error();
  }
  // An xlsx file is a zip archive of several parts, so even three cells take far more than 11
  // bytes.
  EXPECT_GT(fs::file_size(path), 11u);
  EXPECT_EQ(FolderEntries(folder.path()), std::vector<std::string>{"book.xlsx"});
}

TEST(XlsxCellSink, FailuresLeaveNothingUnderTheNameAndTellWhy) {
  TempToolFolder folder;
  // A directory in the way of the name: the workbook cannot take it.
  fs::create_directory(folder.path() / "taken.xlsx");
  {
    XlsxCellSink sink(folder.Path("taken.xlsx"));
    // The sink opens well although the name is taken, because the name is claimed only by Commit.
    // That is where the clash must come out.
    ASSERT_TRUE(sink.Ok());
    EXPECT_TRUE(sink.WriteText(1, 1, "x"));
    EXPECT_FALSE(sink.Commit());
    EXPECT_NE(sink.Error().find("cannot save the workbook as " + folder.Path("taken.xlsx")), std::string::npos)
        << sink.Error();
  }
  // The directory in the way must survive the failed commit, and the sink's own working file must
  // be gone once the scope ends.
  EXPECT_TRUE(fs::is_directory(folder.path() / "taken.xlsx"));
  EXPECT_EQ(FolderEntries(folder.path()), std::vector<std::string>{"taken.xlsx"});

  // A folder that does not exist: nothing can be created.
  XlsxCellSink absent(folder.Path("absent/book.xlsx"));
  // Here the failure comes at construction, because the folder that should receive the file is
  // missing. Later calls on such a sink return false, so a caller that checks only Commit still
  // notices.
  EXPECT_FALSE(absent.Ok());
  EXPECT_NE(absent.Error().find("cannot create a file in"), std::string::npos) << absent.Error();
  EXPECT_FALSE(absent.WriteText(1, 1, "x"));
  EXPECT_FALSE(absent.Commit());

  // A cell beyond the sheet's last column is refused, and the workbook is then not saved.
  {
    XlsxCellSink sink(folder.Path("wide.xlsx"));
    // An xlsx sheet ends at column 16384, so 20000 is out of range.
    EXPECT_FALSE(sink.WriteNumber(1, 20000, 1));
    EXPECT_NE(sink.Error().find("cannot write a cell"), std::string::npos) << sink.Error();
    // The refusal sticks: after one failed cell Commit fails as well, so a workbook with a gap is
    // never saved as if complete.
    EXPECT_FALSE(sink.Commit());
  }
  // Abandoned without a commit: no file at all.
  { XlsxCellSink sink(folder.Path("dropped.xlsx")); }
  EXPECT_EQ(FolderEntries(folder.path()), std::vector<std::string>{"taken.xlsx"});
}

namespace {

// A sink that keeps what it is given; it can be told to fail from a given call on.
class RecordingSink : public CellSink {
 public:
  using Value = std::variant<std::string, double>;
  std::map<int, double> widths;
  // Keyed by row, then column, an order LastRow depends on. The variant keeps the text "7" apart
  // from the number 7.
  std::map<std::pair<int, int>, Value> cells;
  // A negative value means no failure; n lets n calls succeed and fails the one after. Widths,
  // texts and numbers share the one count.
  int calls_before_failure = -1;

  // Like the two writers below, it stores nothing when it fails, so the maps hold just the calls
  // that succeeded.
  bool SetColumnWidth(int column, double width) override {
    if (Fails()) return false;
    widths[column] = width;
    return true;
  }
  bool WriteText(int row, int column, const std::string& text) override {
    if (Fails()) return false;
    cells[{row, column}] = text;
    return true;
  }
  bool WriteNumber(int row, int column, double value) override {
    if (Fails()) return false;
    cells[{row, column}] = value;
    return true;
  }
  std::string Error() const override { return "disk full"; }

  // The marker for a cell never written differs from both empty text and zero, which are
  // legitimate values in these rows.
  Value At(int row, int column) const {
    const auto it = cells.find({row, column});
    return it == cells.end() ? Value(std::string("<none>")) : it->second;
  }
  // The map is sorted by row first, so its last key carries the highest row.
  int LastRow() const { return cells.empty() ? 0 : cells.rbegin()->first.first; }
  // The last key gives only the last column of the last row, so all cells are searched.
  int LastColumn() const {
    int last = 0;
    for (const auto& [at, value] : cells) last = std::max(last, at.second);
    return last;
  }

 private:
  // With 2 the calls see 2, 1, 0: the third one fails and leaves -1. The first condition then
  // stops the countdown, so exactly one call fails and later ones succeed again.
  bool Fails() { return calls_before_failure >= 0 && calls_before_failure-- == 0; }
};

std::vector<std::uint8_t> FileOf(const DieTestInfo& info) {
  const auto bytes = WriteDieTestInfo(info);
  return {bytes.begin(), bytes.end()};
}

// The counters sit at different values so that swapped columns show up, and 0xFF and 0xFFFF prove
// that full-range values arrive as 255 and 65535, not as -1. An empty planes argument gives four
// zeros.
DieTestInfo Record(std::uint8_t test_result, std::array<std::uint16_t, 4> planes, const std::string& serial) {
  DieTestInfo info;
  info.channel = 7;
  info.bank = 3;
  info.lun = 1;
  info.TotalBadNum = 0xFFFF;
  info.EraseFailNum = 2;
  info.ProgramFailNum = 3;
  info.ECCFailNum = 4;
  info.FactoryBadNum = 500;
  info.Plane0Num = planes[0];
  info.Plane1Num = planes[1];
  info.Plane2Num = planes[2];
  info.Plane3Num = planes[3];
  info.TestResult = test_result;
  info.tErase_SLC = 0xFF;
  info.tErase = 9;
  info.tProg_SLC = 1000;
  info.tRead_SLC = 40;
  info.tProg = 0xFFFF;
  info.tRead = 60;
  info.SetSerial(serial);
  return info;
}

}  // namespace

TEST(AnalysisRows, HeaderRowThenOneRowPerListedFileInNameOrder) {
  TempToolFolder folder;
  folder.Write("b.bin", FileOf(Record(0, {}, "SERIAL-B")));
  folder.Write("A.BIN", FileOf(Record(0, {}, "SERIAL-A")));
  // This file and the hidden one hold valid records, so only their names can keep them out of the
  // rows.
  folder.Write("c.txt", FileOf(Record(0, {}, "SERIAL-C")));
  folder.Write(".d.bin", FileOf(Record(0, {}, "SERIAL-D")));
  RecordingSink sink;

  const AnalysisRows rows = WriteAnalysisRows(ListAnalysisFiles(folder.path().string()).paths, sink);

  EXPECT_EQ(rows.rows, 2);
  EXPECT_EQ(rows.error, "");
  EXPECT_EQ(sink.At(1, 1), RecordingSink::Value("SN."));
  EXPECT_EQ(sink.At(1, 15), RecordingSink::Value("PlaneMaxBad"));
  EXPECT_EQ(sink.At(1, 21), RecordingSink::Value("tRead"));
  // The size is checked before the lookups below, because operator[] on the map would add a
  // missing column and change the count.
  EXPECT_EQ(sink.widths.size(), 21u);
  EXPECT_EQ(sink.widths[1], 20);
  EXPECT_EQ(sink.widths[8], 15);
  EXPECT_EQ(sink.At(2, 1), RecordingSink::Value("SERIAL-A"));
  EXPECT_EQ(sink.At(3, 1), RecordingSink::Value("SERIAL-B"));
  EXPECT_EQ(sink.LastRow(), 3);
  EXPECT_EQ(sink.LastColumn(), 21);
}

TEST(AnalysisRows, CellsFollowTheRecord) {
  using V = RecordingSink::Value;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> file;
    std::vector<std::pair<int, V>> cells;  // column, value
    bool plane_trace;
  };
  // Writes the text straight over the serial field at byte 32, past the limits that SetSerial
  // applies. Sixty characters make a file of 92 bytes, longer than a record.
  auto raw_serial = [](const std::string& text) {
    auto bytes = FileOf(Record(0, {}, ""));
    bytes.resize(std::max<std::size_t>(bytes.size(), 32 + text.size()));  // a longer file runs on past 80
    std::copy(text.begin(), text.end(), bytes.begin() + 32);
    return bytes;
  };
  const std::string sixty(60, 'S');
  // Result 0 becomes "Pass" while 0x14 and 0xFF stay the numbers 20 and 255. Column 15 is the
  // largest plane count, 9 for planes 3, 9, 9, 4. Columns 18 to 21 pair each SLC time with its
  // plain one, tProg_SLC, tProg, tRead_SLC, tRead, which is not the record's byte order. In the
  // serial, bytes 0x80, 0xFF, 0x07 and 0x7F each turn into "?"; the literal is split because a hex
  // escape would swallow the letters after it.
  const Case cases[] = {
      {"pass and every field", FileOf(Record(0, {3, 9, 9, 4}, "12345")),
       {{1, V("12345")}, {2, V("Pass")}, {3, V(7.0)}, {4, V(3.0)}, {5, V(1.0)}, {6, V(65535.0)}, {7, V(2.0)},
        {8, V(3.0)}, {9, V(4.0)}, {10, V(500.0)}, {11, V(3.0)}, {12, V(9.0)}, {13, V(9.0)}, {14, V(4.0)},
        {15, V(9.0)}, {16, V(255.0)}, {17, V(9.0)}, {18, V(1000.0)}, {19, V(65535.0)}, {20, V(40.0)},
        {21, V(60.0)}},
       true},
      {"failed die, last plane largest", FileOf(Record(0x14, {1, 2, 3, 7}, "SN")),
       {{2, V(20.0)}, {15, V(7.0)}}, false},
      {"untested die, planes even", FileOf(Record(0xFF, {5, 5, 5, 5}, "SN")), {{2, V(255.0)}, {15, V(5.0)}}, false},
      {"bytes a sheet cannot hold", raw_serial("\x80\xFF" "ab\x07" "c\x7F"), {{1, V("??ab?c?")}}, false},
      {"sixty characters and no zero", raw_serial(sixty), {{1, V(std::string(48, 'S'))}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempToolFolder folder;
    folder.Write("die.bin", c.file);
    // A new sink and capture per case keep one case's cells and traces from satisfying the next.
    RecordingSink sink;
    TraceCapture trace;
    ASSERT_EQ(WriteAnalysisRows({folder.Path("die.bin")}, sink).rows, 1);
    for (const auto& [column, value] : c.cells) EXPECT_EQ(sink.At(2, column), value) << "column " << column;
    EXPECT_EQ(trace.Contains("[SORT]######## - wPlaneMaxBad = "), c.plane_trace);
  }
}

TEST(AnalysisRows, EveryFileGetsItsRowAndShortOrUnreadableFilesAreZeroFilled) {
  TempToolFolder folder;
  // More than 256 files, so a row counter held in one byte would wrap. The result wraps on
  // purpose: die299.bin stores 299 - 256 = 43.
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "die%03d.bin", i);
    folder.Write(name, FileOf(Record(static_cast<std::uint8_t>(i % 256), {}, name)));
  }
  folder.Write("short0.bin", std::vector<std::uint8_t>{});
  folder.Write("short10.bin", std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  folder.Write("vanishing.bin", FileOf(Record(1, {}, "GONE")));
  const AnalysisListing listing = ListAnalysisFiles(folder.path().string());
  ASSERT_EQ(listing.paths.size(), 303u);
  // The order matters: removed before the listing, the file would merely be absent and not
  // exercise the failed read.
  fs::remove(folder.path() / "vanishing.bin");  // listed, then gone before its row is read
  RecordingSink sink;
  TraceCapture trace;

  const AnalysisRows rows = WriteAnalysisRows(listing.paths, sink);

  EXPECT_EQ(rows.rows, 303);
  // Only vanishing.bin counts. The short files were read, and their missing bytes are filled with
  // zeros without being reported as unreadable.
  EXPECT_EQ(rows.zeroed, 1);
  // One header row plus 303 files. File die000.bin is on row 2, so die299.bin is on 301, followed
  // by short0, short10 and vanishing.
  EXPECT_EQ(sink.LastRow(), 304);
  EXPECT_EQ(sink.At(301, 1), RecordingSink::Value("die299.bin"));
  EXPECT_EQ(sink.At(301, 2), RecordingSink::Value(299.0 - 256));
  // short10.bin is row 303: channel, bank, LUN and the counters its ten bytes reach; the rest zero.
  const double short10[] = {1, 2, 3, 0x0504, 0x0706, 0x0908, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(sink.At(303, 1), RecordingSink::Value(""));
  EXPECT_EQ(sink.At(303, 2), RecordingSink::Value("Pass"));
  // Index k belongs to column k + 3. Bytes 4 and 5 form 0x0504, low byte first, and the tenth byte
  // is the low half of a counter whose high half reads as zero.
  for (int k = 0; k < 19; ++k) EXPECT_EQ(sink.At(303, k + 3), RecordingSink::Value(short10[k])) << k;
  for (int row : {302, 304}) {  // short0.bin and vanishing.bin: all zero
    // A zero-filled record has result 0 and so shows "Pass"; the trace and the zeroed count are
    // what set an unreadable file apart.
    EXPECT_EQ(sink.At(row, 2), RecordingSink::Value("Pass"));
    for (int k = 3; k <= 21; ++k) EXPECT_EQ(sink.At(row, k), RecordingSink::Value(0.0)) << row << " " << k;
  }
  EXPECT_TRUE(trace.Contains(folder.Path("vanishing.bin") + " read as zeros: "));
}

TEST(AnalysisRows, ASinkFailureStopsTheRowsWithItsReason) {
  TempToolFolder folder;
  folder.Write("a.bin", FileOf(Record(0, {}, "A")));
  folder.Write("b.bin", FileOf(Record(0, {}, "B")));
  // 21 widths and 21 headers make 42 calls before the first data row, so 41 hits the last header.
  // Another 21 cells complete a.bin, so 63 hits the first cell of b.bin.
  for (int calls : {0, 41, 42 + 21}) {  // a width, the last header, b.bin's first cell
    RecordingSink sink;
    sink.calls_before_failure = calls;
    const AnalysisRows rows = WriteAnalysisRows({folder.Path("a.bin"), folder.Path("b.bin")}, sink);
    EXPECT_EQ(rows.error, "disk full");
    // A row counts once all its cells are written, so the run that stops at b.bin reports one.
    EXPECT_EQ(rows.rows, calls == 63 ? 1 : 0);
  }
}

TEST(AnalysisWorkbook, NamedByTheClockAndSavedWholeOrNotAtAll) {
  TempToolFolder folder;
  folder.Write("a.bin", FileOf(Record(0, {}, "A")));
  // The builder takes the time from this function, which fixes the file name in advance.
  const auto at_0303 = [] { return LocalTime(3, 3, 14, 5, 9); };
  const std::string folder_path = folder.path().string() + "/";
  TraceCapture trace;

  const AnalysisListing listing = ListAnalysisFiles(folder_path);
  const AnalysisWorkbook book = BuildRdtAnalysisWorkbook(folder_path, listing.paths, at_0303);

  EXPECT_EQ(book.error, "");
  EXPECT_EQ(book.path, folder_path + "0303_140509_RDTAnalysis.xlsx");
  EXPECT_EQ(FolderEntries(folder.path()), (std::vector<std::string>{"0303_140509_RDTAnalysis.xlsx", "a.bin"}));
  EXPECT_TRUE(trace.Contains("ucRawFileNum = 1 , Excelname = " + book.path + " \n"));
  EXPECT_EQ(RdtAnalysisMessage(listing, book), book.path + " written with 1 file(s).");

  // The same second again, with a directory now in the way of the name.
  fs::remove(book.path);
  // Same clock, same name: the directory forces the commit to fail after the rows have been
  // written.
  fs::create_directory(book.path);
  const AnalysisWorkbook blocked = BuildRdtAnalysisWorkbook(folder_path, listing.paths, at_0303);
  EXPECT_NE(blocked.error, "");
  EXPECT_TRUE(fs::is_directory(book.path));
  EXPECT_EQ(FolderEntries(folder.path()), (std::vector<std::string>{"0303_140509_RDTAnalysis.xlsx", "a.bin"}));
  EXPECT_EQ(RdtAnalysisMessage(listing, blocked),
            "Create RDT Analysis File failed: " + book.path + ": " + blocked.error);
}

TEST(AnalysisWorkbook, MessageNamesWhatWasLeftOutOrZeroed) {
  AnalysisListing listing;
  AnalysisWorkbook book;
  book.path = "/f/0303_140509_RDTAnalysis.xlsx";
  book.rows.rows = 5;
  // With nothing left out and nothing zeroed, the second half of the message is dropped.
  EXPECT_EQ(RdtAnalysisMessage(listing, book), "/f/0303_140509_RDTAnalysis.xlsx written with 5 file(s).");
  listing.left_out = 2;
  book.rows.zeroed = 1;
  EXPECT_EQ(RdtAnalysisMessage(listing, book),
            "/f/0303_140509_RDTAnalysis.xlsx written with 5 file(s); 2 file(s) left out, 1 file(s) could not be "
            "read and gave rows of zeros.");
  // A listing error takes precedence: the message reports it alone, although the workbook still
  // carries a path and row counts.
  listing.error = "cannot list /f/: No such file or directory";
  EXPECT_EQ(RdtAnalysisMessage(listing, book), "Create RDT Analysis File failed: cannot list /f/: No such file or directory");
}
