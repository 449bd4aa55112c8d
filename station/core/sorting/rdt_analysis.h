// The RDT analysis workbook: the per-die result files of one folder gathered into one worksheet,
// a header row and then one row per file. The rows are written through a small cell sink, so the
// logic runs without a file; XlsxCellSink (xlsx_cell_sink.h) is the sink that writes the workbook.
#pragma once

#include <array>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

// One column of the worksheet: its header in row 1 and its width.
struct RdtColumn {
  const char* header;
  int width;
};
inline constexpr int kRdtColumnCount = 21;
extern const std::array<RdtColumn, kRdtColumnCount> kRdtColumns;

// Where cells go. Rows and columns count from 1, as the sheet shows them. Every call returns
// false when the cell or width could not be written; Error() then tells why.
class CellSink {
 public:
  virtual ~CellSink() = default;
  virtual bool SetColumnWidth(int column, double width) = 0;
  virtual bool WriteText(int row, int column, const std::string& text) = 0;
  virtual bool WriteNumber(int row, int column, double value) = 0;
  virtual std::string Error() const = 0;
};

// The die files of a folder: regular entries whose extension, lower-cased, is ".bin", hidden
// ones (a name beginning with '.') skipped, sorted by name. An entry that is not a regular file
// (a directory, a dangling link) or cannot be opened is left out with a trace.
struct AnalysisListing {
  std::vector<std::string> paths;  // folder + name
  int left_out = 0;                // .bin entries left out
  std::string error;               // set when the folder itself cannot be listed
};
// folder ends with '/' (one is added when it does not).
AnalysisListing ListAnalysisFiles(const std::string& folder);

// What writing the rows did.
struct AnalysisRows {
  int rows = 0;        // data rows written (one per path, also the zeroed ones)
  int zeroed = 0;      // files whose read failed: their row holds zeros
  std::string error;   // the sink's reason when a cell could not be written; rows stop there
};
// Sets the widths, writes the header row and one row per path (row i + 2 for path i): the first
// 80 bytes of the file as a die record, a shorter file padded with zeros. Traces every file.
AnalysisRows WriteAnalysisRows(const std::vector<std::string>& paths, CellSink& sink);

// The workbook's full name: folder + "MMDD_hhmmss_RDTAnalysis.xlsx" of the given local time.
std::string RdtAnalysisWorkbookName(const std::string& folder, const std::tm& local);

// Local time for naming the workbook; tests give a fixed one.
using LocalClock = std::function<std::tm()>;

// One workbook built from listed files.
struct AnalysisWorkbook {
  std::string path;   // the name it has (or would have had)
  AnalysisRows rows;
  std::string error;  // set when the workbook could not be created, written or saved
};
// Takes the local time once, names the workbook after folder and time, writes the rows into it
// and saves it. On failure no file is left under the name (an earlier file of that name is kept).
AnalysisWorkbook BuildRdtAnalysisWorkbook(const std::string& folder, const std::vector<std::string>& paths,
                                          const LocalClock& clock);

// The operator's message after a run: where the workbook was written and with how many files,
// and how many were left out or read as zeros; or the failure and its reason.
std::string RdtAnalysisMessage(const AnalysisListing& listing, const AnalysisWorkbook& workbook);
