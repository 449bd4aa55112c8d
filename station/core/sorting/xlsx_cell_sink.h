// A cell sink that writes an .xlsx workbook of one worksheet (under its default name). The cells
// go to a temporary file beside the final name; Commit() closes the workbook and renames it over
// the final name, so that name holds either the whole new workbook or what it held before.
#pragma once

#include <string>

#include "station/core/sorting/rdt_analysis.h"

struct lxw_workbook;
struct lxw_worksheet;

class XlsxCellSink : public CellSink {
 public:
  // Creates the temporary file and the workbook; check Ok() before writing.
  explicit XlsxCellSink(std::string final_path);
  // Without a successful Commit() the temporary file is removed and nothing else is touched.
  ~XlsxCellSink() override;
  XlsxCellSink(const XlsxCellSink&) = delete;
  XlsxCellSink& operator=(const XlsxCellSink&) = delete;

  bool Ok() const { return error_.empty(); }
  bool SetColumnWidth(int column, double width) override;
  // An empty text leaves the cell empty: a workbook holds no empty text cells.
  bool WriteText(int row, int column, const std::string& text) override;
  bool WriteNumber(int row, int column, double value) override;
  std::string Error() const override { return error_; }

  // Closes the workbook, writes it out and renames it to the final name. False (with Error())
  // when any step fails; the final name is then untouched.
  bool Commit();

 private:
  bool Check(int result, const char* what);
  void Abandon();

  std::string final_path_;
  std::string temp_path_;
  lxw_workbook* workbook_ = nullptr;
  lxw_worksheet* worksheet_ = nullptr;
  std::string error_;
};
