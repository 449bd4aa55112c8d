#include "station/core/sorting/xlsx_cell_sink.h"

#include <fcntl.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A fresh hidden name beside path: ".<name>.<pid>-<n>.saving" in the same folder, created empty
// (so no other writer takes it) with the usual file modes.
std::string CreateTempBeside(const std::string& path, std::string& error) {
  static std::atomic<unsigned> counter{0};
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  int last_errno = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = folder + "." + name + "." + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1)) + ".saving";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return temp;
    }
    last_errno = errno;
    if (last_errno != EEXIST) break;
  }
  error = "cannot create a file in " + (folder.empty() ? std::string(".") : folder) + ": " + std::strerror(last_errno);
  return {};
}

// Flushes a written file to the disk so that the rename cannot publish a torn file after a crash.
bool SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

}  // namespace

XlsxCellSink::XlsxCellSink(std::string final_path) : final_path_(std::move(final_path)) {
  temp_path_ = CreateTempBeside(final_path_, error_);
  if (temp_path_.empty()) return;
  // Constant-memory mode streams each finished row to a temporary file, so a sheet of many rows
  // costs no more memory than one row; rows must then be written in order, as they are here.
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  workbook_ = workbook_new_opt(temp_path_.c_str(), &options);
  if (workbook_ == nullptr) {
    error_ = "cannot start the workbook";
    Abandon();
    return;
  }
  worksheet_ = workbook_add_worksheet(workbook_, nullptr);
  if (worksheet_ == nullptr) {
    error_ = "cannot add the worksheet";
    Abandon();
  }
}

XlsxCellSink::~XlsxCellSink() { Abandon(); }

void XlsxCellSink::Abandon() {
  if (workbook_ != nullptr) {
    workbook_close(workbook_);  // frees the workbook; what it writes goes to the temporary file
    workbook_ = nullptr;
    worksheet_ = nullptr;
  }
  if (!temp_path_.empty()) {
    std::remove(temp_path_.c_str());
    temp_path_.clear();
  }
}

bool XlsxCellSink::Check(int result, const char* what) {
  if (result == LXW_NO_ERROR) return true;
  if (error_.empty()) error_ = std::string(what) + ": " + lxw_strerror(static_cast<lxw_error>(result));
  return false;
}

bool XlsxCellSink::SetColumnWidth(int column, double width) {
  if (!Ok()) return false;
  const auto col = static_cast<lxw_col_t>(column - 1);
  return Check(worksheet_set_column(worksheet_, col, col, width, nullptr), "cannot set a column width");
}

bool XlsxCellSink::WriteText(int row, int column, const std::string& text) {
  if (!Ok()) return false;
  return Check(worksheet_write_string(worksheet_, static_cast<lxw_row_t>(row - 1),
                                      static_cast<lxw_col_t>(column - 1), text.c_str(), nullptr),
               "cannot write a cell");
}

bool XlsxCellSink::WriteNumber(int row, int column, double value) {
  if (!Ok()) return false;
  return Check(worksheet_write_number(worksheet_, static_cast<lxw_row_t>(row - 1),
                                      static_cast<lxw_col_t>(column - 1), value, nullptr),
               "cannot write a cell");
}

bool XlsxCellSink::Commit() {
  if (!Ok()) {
    Abandon();
    return false;
  }
  lxw_workbook* workbook = workbook_;
  workbook_ = nullptr;
  worksheet_ = nullptr;
  if (!Check(workbook_close(workbook), "cannot save the workbook")) {
    Abandon();
    return false;
  }
  if (!SyncFile(temp_path_)) {
    error_ = "cannot save the workbook: " + std::string(std::strerror(errno));
    Abandon();
    return false;
  }
  if (std::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
    error_ = "cannot save the workbook as " + final_path_ + ": " + std::strerror(errno);
    Abandon();
    return false;
  }
  temp_path_.clear();
  return true;
}
