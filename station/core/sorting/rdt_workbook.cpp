/*
 * Turns each listed file into a sheet row: its leading bytes are read, decoded into a DieTestInfo
 * and sent cell by cell to a CellSink. BuildRdtAnalysisWorkbook supplies the sink that makes the
 * real workbook and commits it once the rows are complete. The two kinds of failure differ: an
 * unreadable file costs only its own values and the run goes on, while a failed cell or width ends
 * the run with the sink's reason.
 */
#include "station/core/sorting/rdt_analysis.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "qxlib/base/trace.h"
#include "station/core/sorting/results/die_test_info.h"
#include "station/core/sorting/xlsx_cell_sink.h"

namespace {

constexpr const char* kTracePrefix = "[SORT]######## - ";

// The serial number cell: the record's text up to its zero byte (at most the field), printable
// ASCII kept and every other byte shown as '?', so the sheet holds valid text.
std::string SerialCell(const char* field, std::size_t size) {
  // The size bound matters when the field is full and has no zero byte. Bytes 'A', 'B', 0x01, 0
  // give "AB?".
  std::string text;
  for (std::size_t i = 0; i < size && field[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  return text;
}

// Reads the first 80 bytes of the file (fewer when it is shorter) and returns how many it read. -1 when the file
// cannot be opened or the read fails; the row is then made of zeros.
int ReadRecordBytes(const std::string& path, std::uint8_t (&bytes)[kDieTestInfoBytes], std::string& reason) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    reason = std::strerror(errno);
    return -1;
  }
  // A short count alone is no failure; ferror tells a read error from the end of a short file. The
  // reason is taken before fclose, which may change errno. Bytes past the count stay unset, so
  // callers must pass the count on.
  const std::size_t count = std::fread(bytes, 1, sizeof bytes, file);
  const bool failed = std::ferror(file) != 0;
  if (failed) reason = std::strerror(errno);
  std::fclose(file);
  return failed ? -1 : static_cast<int>(count);
}

std::string StarLine() { return std::string(130, '*') + " \n"; }

}  // namespace

AnalysisRows WriteAnalysisRows(const std::vector<std::string>& paths, CellSink& sink) {
  AnalysisRows result;
  // Takes the sink's reason at once and returns the rows finished so far; the row that failed is
  // not among them.
  auto fail = [&] {
    result.error = sink.Error();
    return result;
  };
  for (int k = 0; k < kRdtColumnCount; ++k) {
    if (!sink.SetColumnWidth(k + 1, kRdtColumns[k].width)) return fail();
    if (!sink.WriteText(1, k + 1, kRdtColumns[k].header)) return fail();
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    const int row = static_cast<int>(i) + 2;
    std::uint8_t bytes[kDieTestInfoBytes];
    std::string reason;
    int count = ReadRecordBytes(path, bytes, reason);
    if (count < 0) {
      DebugPrint("%s%s read as zeros: %s\n", kTracePrefix, path.c_str(), reason.c_str());
      ++result.zeroed;
      // Drops whatever a failed read had delivered, so the row is zeros throughout and not a mix.
      // The file keeps its row, which leaves no gap in the sheet.
      count = 0;
    }
    DieTestInfo record;
    ReadDieTestInfo(bytes, static_cast<std::size_t>(count), record);  // a short file's missing bytes are zero

    DebugPrint("%s", StarLine().c_str());
    DebugPrint("Analysis_ListView->Items(%d) = %s \n", static_cast<int>(i), path.c_str());
    DebugPrint("TestResult = %d \n", record.TestResult);
    DebugPrint("[SORT]######## - Ch = %d, Bank = %d, LUN = %d\n", record.channel, record.bank, record.lun);
    DebugPrint("[SORT]######## - TotalBadNum = %d, EraseFailNum = %d, ProgramFailNum = %d, ECCFailNum = %d, "
               "FactoryBadNum = %d \n",
               record.TotalBadNum, record.EraseFailNum, record.ProgramFailNum, record.ECCFailNum,
               record.FactoryBadNum);
    DebugPrint("[SORT]######## - Plane0Num = %d, Plane1Num = %d, Plane2Num = %d, Plane3Num = %d\n",
               record.Plane0Num, record.Plane1Num, record.Plane2Num, record.Plane3Num);

    const std::uint16_t plane_max =
        std::max({record.Plane0Num, record.Plane1Num, record.Plane2Num, record.Plane3Num});
    // Only the trace depends on this test; the cell gets the maximum either way. Planes 3, 7, 2, 5
    // trace 7, while 3, 5, 2, 7 trace nothing.
    if (plane_max > record.Plane3Num) DebugPrint("[SORT]######## - wPlaneMaxBad = %d\n", plane_max);

    if (!sink.WriteText(row, 1, SerialCell(record.serial.data(), record.serial.size()))) return fail();
    // Result 0 is written as text and any other as its number, so this column can hold both kinds
    // of cell.
    const bool result_ok = record.TestResult == 0 ? sink.WriteText(row, 2, "Pass")
                                                  : sink.WriteNumber(row, 2, record.TestResult);
    if (!result_ok) return fail();
    // Must keep the order of kRdtColumns from its third entry on: these 19 values fill columns 3
    // to 21. For example, plane_max at index 12 lands in column 15, "PlaneMaxBad".
    const unsigned numbers[] = {
        record.channel,      record.bank,          record.lun,       record.TotalBadNum,
        record.EraseFailNum, record.ProgramFailNum, record.ECCFailNum, record.FactoryBadNum,
        record.Plane0Num,    record.Plane1Num,     record.Plane2Num, record.Plane3Num,
        plane_max,           record.tErase_SLC,    record.tErase,    record.tProg_SLC,
        record.tProg,        record.tRead_SLC,     record.tRead,
    };
    for (std::size_t n = 0; n < std::size(numbers); ++n) {
      if (!sink.WriteNumber(row, static_cast<int>(n) + 3, numbers[n])) return fail();
    }
    ++result.rows;
  }
  DebugPrint("%s", StarLine().c_str());
  return result;
}

AnalysisWorkbook BuildRdtAnalysisWorkbook(const std::string& folder, const std::vector<std::string>& paths,
                                          const LocalClock& clock) {
  AnalysisWorkbook workbook;
  // Set before anything can fail, so the failure message can name the workbook.
  workbook.path = RdtAnalysisWorkbookName(folder, clock());
  DebugPrint("ucRawFileNum = %d , Excelname = %s \n", static_cast<int>(paths.size()), workbook.path.c_str());
  XlsxCellSink sink(workbook.path);
  if (!sink.Ok()) {
    workbook.error = sink.Error();
    return workbook;
  }
  workbook.rows = WriteAnalysisRows(paths, sink);
  if (!workbook.rows.error.empty()) {
    // Copied up because RdtAnalysisMessage looks at the workbook's error and not at that of the
    // rows.
    workbook.error = workbook.rows.error;
    return workbook;
  }
  // Must come last, after every row is in. If it fails, the row counts stay set, but the error
  // takes precedence in the message.
  if (!sink.Commit()) workbook.error = sink.Error();
  return workbook;
}

