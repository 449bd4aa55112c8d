// The SMART Info tab: the drive's health log (02h) and its vendor SMART log (C0h) as grids of
// raw hexadecimal text, and the grid form in which both are saved into the report.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qxlib/base/settings_records.h"

namespace ellisk {

// A string grid as the window shows it: column count, row count, column widths in pixels and
// the cell texts [row][column].
struct GridText {
  int columns = 0;
  int rows = 0;
  std::vector<int> widths;
  std::vector<std::vector<std::string>> cells;

  void Reset(int column_count, int row_count, std::vector<int> column_widths);
  std::string& Cell(int column, int row) { return cells.at(row).at(column); }
  const std::string& Cell(int column, int row) const { return cells.at(row).at(column); }
  // Rows 0 .. n-1 where n is one past the last row holding any text.
  int FilledRows() const;
};

inline constexpr int kHealthGridRows = 25;
inline constexpr int kVendor0003Rows = 19;
inline constexpr int kVendorAttributeRows = 20;  // the header and all 19 known attributes
inline constexpr int kHealthSectionRows = 23;    // the header and the 22 health fields
inline constexpr int kSmartLogBytes = 4096;

// True when the customisation version selects the fixed vendor layout "0003" (its first four
// characters, compared as bytes).
bool IsVendorLayout0003(const std::string& customize_version);
// The health grid from a log 02h page (at least 512 bytes).
void FillHealthGrid(const BYTE* page, GridText& grid);
// The vendor grid from a log C0h page (at least 512 bytes) in the layout the version selects.
void FillVendorGrid(const BYTE* page, const std::string& customize_version, GridText& grid);
// Body of a grid's report section: rows 0 .. rows-1, every cell followed by a tab, column 1
// padded with blanks to 28 characters, each row ended by "\r\n".
std::string GridSectionText(const GridText& grid, int rows);

struct SmartPages {
  GridText health;  // empty when log 02h could not be read
  GridText vendor;  // empty when either log could not be read
  bool health_read = false;
  bool vendor_read = false;
  // Report section bodies of what was read.
  std::string HealthSection() const { return GridSectionText(health, kHealthSectionRows); }
  std::string VendorSection() const { return GridSectionText(vendor, vendor.FilledRows()); }
};

// Reads log 02h, then log C0h into the buffer (at least 4,096 bytes) and builds both grids. The
// vendor layout follows the customisation version the port's drive reported last.
SmartPages ShowSMARTInfo(BYTE port, BYTE* buffer);

}  // namespace ellisk
