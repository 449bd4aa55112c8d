/*
 * Reads two SMART logs of a drive and turns their raw bytes into grids of hexadecimal text, which
 * can also be flattened into a report section. ShowSMARTInfo drives the sequence: it reads a log
 * into the caller's buffer, copies the first 512 bytes and passes them to a fill function. Health
 * fields and the "0003" vendor layout come from offset tables, while the other vendor layout is a
 * list of entries looked up by id. The vendor log is read only after the health log succeeded.
 */
#include "utility/core/smart_pages.h"

#include <cstdio>
#include <cstring>

#include "qxlib/proc/sys_reads.h"
#include "qxlib/transport/std_commands.h"

namespace ellisk {
namespace {

// One table row of a fixed page layout; offset and width are in bytes from the start of the page.
struct Field {
  const char* id;
  const char* label;
  int offset;
  int width;
};

// Table order is row order. The 22 entries and the header make up kHealthSectionRows, so a new
// entry needs that constant raised as well, or the report drops the last row.
constexpr Field kHealthFields[] = {
    {"01", "Critical Waring", 0, 1},
    {"02", "Composite Temperature", 1, 2},
    {"03", "Available Spare", 3, 1},
    {"04", "Available Spare Threshould", 4, 1},
    {"05", "Percentage Used", 5, 1},
    {"06", "Data Units Read", 32, 16},
    {"07", "Data Units Written", 48, 16},
    {"08", "Host Read Commands ", 64, 16},
    {"09", "Host Write Commands", 80, 16},
    {"0A", "Controller Busy Time ", 96, 16},
    {"0B", "Power Cycles", 112, 16},
    {"0C", "Power On Hours ", 128, 16},
    {"0D", "Unsafe Shutdowns", 144, 16},
    {"0E", "Media And Data Intergrity Errors", 160, 16},
    {"0F", "Error Information Log Entries", 176, 16},
    {"10", "Warning Composite Temperature Time", 192, 4},
    {"11", "Critical Composite Temperature Time", 196, 4},
    {"12", "Temperature Sensor", 200, 2},
    {"13", "Thermal Manage Temperature1 Transition Count", 216, 4},
    {"14", "Thermal Manage Temperature2 Transition Count", 220, 4},
    {"15", "Thermal Manage Temperature1 Total Time", 224, 4},
    {"16", "Thermal Manage Temperature2 Total Time", 228, 4},
};

// The 18 entries and the header fill kVendor0003Rows exactly; one more entry would make Cell
// throw. The ids here count in decimal (09, then 10), unlike the health table's 09, 0A. Several
// fields start at offsets that are not multiples of their width, such as 4 bytes at 258, which is
// why they are read byte by byte.
constexpr Field kVendor0003Fields[] = {
    {"01", "Controller Model", 0, 2},
    {"02", "SMART Version", 2, 2},
    {"03", "P/E Cycle", 4, 4},
    {"04", "Flash Type", 8, 2},
    {"05", "SSD Protect Mode", 256, 2},
    {"06", "Host Read UNC Count", 258, 4},
    {"07", "PHY Error Count", 262, 4},
    {"08", "CRC ErrorCount", 266, 4},
    {"09", "Total Early Bad Block Count", 270, 4},
    {"10", "Total Later Bad Block Count", 274, 4},
    {"11", "Max Erase Count", 278, 4},
    {"12", "Average Erase Count", 282, 4},
    {"13", "Program Fail count", 286, 4},
    {"14", "Erase Fail Count", 290, 4},
    {"15", "Flash Write Sector", 294, 8},
    {"16", "Total Spare Block", 302, 4},
    {"17", "Current Spare Block", 306, 4},
    {"18", "Read Retry Count", 310, 4},
};

struct Attribute {
  BYTE id;
  const char* label;
};

constexpr Attribute kAttributes[] = {
    {0x09, "Power on hours count"},     {0x0C, "Power cycle count"},
    {0xA7, "SSD protect mode"},         {0xA8, "Physical error count"},
    {0xA9, "Bad block count"},          {0xAB, "Program fail count"},
    {0xAC, "Erase fail count"},         {0xAD, "Erase count"},
    {0xAF, "Bad cluster table count"},  {0xBB, "Reported uncorrect errors"},
    {0xC0, "Unexpected power loss count"}, {0xC2, "Controller temperature"},
    {0xCE, "Minimum erase count"},      {0xCF, "Maximum erase count"},
    {0xD0, "Average erase count"},      {0xE7, "SSD life left"},
    {0xF1, "Write sector count"},       {0xF2, "Read sector count"},
    {0xF3, "NAND temperature"},
};

// Entries of 12 bytes start at offset 2, so 19 of them end at byte 230, well inside the 512-byte
// record.
constexpr int kAttributeEntries = 19;

// A null result tells FillVendorGrid to skip the entry.
const char* AttributeLabel(BYTE id) {
  for (const Attribute& a : kAttributes) {
    if (a.id == id) return a.label;
  }
  return nullptr;
}

// Starts at the last byte so that the first one ends up lowest: the bytes 34 12 give 0x1234. The
// width may be at most 8, since with more the high bytes would be shifted out.
std::uint64_t LoadLe(const BYTE* p, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

// A 128-bit little-endian counter in upper-case hexadecimal, at least 16 digits.
std::string Counter128(const BYTE* p) {
  const std::uint64_t low = LoadLe(p, 8);
  const std::uint64_t high = LoadLe(p + 8, 8);
  char text[40];
  if (high != 0) {
    // The low half keeps its leading zeros, or the digits would run together wrongly: high 1 and
    // low 2 give "10000000000000002". The longest result is 32 digits.
    std::snprintf(text, sizeof text, "%llX%016llX", static_cast<unsigned long long>(high),
                  static_cast<unsigned long long>(low));
  } else {
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(low));
  }
  return text;
}

// The field's bytes from the last to the first, two digits each.
std::string BytesHighFirst(const BYTE* p, int width) {
  std::string text;
  char digits[4];
  for (int i = width - 1; i >= 0; --i) {
    std::snprintf(digits, sizeof digits, "%02X", p[i]);
    text += digits;
  }
  return text;
}

}  // namespace

void GridText::Reset(int column_count, int row_count, std::vector<int> column_widths) {
  columns = column_count;
  rows = row_count;
  widths = std::move(column_widths);
  // Replaces the old cells, so no text of an earlier page remains in rows that are not filled
  // again.
  cells.assign(row_count, std::vector<std::string>(column_count));
}

int GridText::FilledRows() const {
  // Searches from the bottom, so an empty row between filled ones still counts towards the result.
  for (int r = rows; r > 0; --r) {
    for (const std::string& cell : cells[r - 1]) {
      if (!cell.empty()) return r;
    }
  }
  return 0;
}

bool IsVendorLayout0003(const std::string& customize_version) {
  // A version shorter than four characters leaves zero bytes here and so cannot match.
  char first[4] = {};
  std::memcpy(first, customize_version.data(), std::min<std::size_t>(4, customize_version.size()));
  return std::memcmp(first, "0003", 4) == 0;
}

void FillHealthGrid(const BYTE* page, GridText& grid) {
  grid.Reset(3, kHealthGridRows, {64, 241, 160});
  grid.Cell(0, 0) = "ID";
  grid.Cell(1, 0) = "S.M.A.R.T.";
  grid.Cell(2, 0) = "Raw Value";
  int row = 1;
  for (const Field& f : kHealthFields) {
    grid.Cell(0, row) = f.id;
    grid.Cell(1, row) = f.label;
    char text[24];
    // Counters of 16 bytes do not fit the 64 bits of LoadLe and need their own formatting.
    if (f.width == 16) {
      grid.Cell(2, row) = Counter128(page + f.offset);
    } else if (f.offset == 1) {
      // The two temperature bytes, high one first, give 16 digits like the other short fields:
      // page[1] = 2C and page[2] = 01 become "000000000000012C", which is 300.
      std::snprintf(text, sizeof text, "%14.14X%2.2X", page[2], page[1]);
      grid.Cell(2, row) = text;
    } else {
      std::snprintf(text, sizeof text, "%16.16llX", static_cast<unsigned long long>(LoadLe(page + f.offset, f.width)));
      grid.Cell(2, row) = text;
    }
    ++row;
  }
}

void FillVendorGrid(const BYTE* page, const std::string& customize_version, GridText& grid) {
  if (IsVendorLayout0003(customize_version)) {
    grid.Reset(3, kVendor0003Rows, {64, 241, 160});
    grid.Cell(0, 0) = "ID";
    grid.Cell(1, 0) = "S.M.A.R.T. Attribute";
    grid.Cell(2, 0) = "Raw Value";
    int row = 1;
    for (const Field& f : kVendor0003Fields) {
      grid.Cell(0, row) = f.id;
      grid.Cell(1, row) = f.label;
      grid.Cell(2, row) = BytesHighFirst(page + f.offset, f.width);
      ++row;
    }
    return;
  }
  grid.Reset(5, kVendorAttributeRows, {64, 147, 40, 40, 336});
  grid.Cell(0, 0) = "ID";
  grid.Cell(1, 0) = "S.M.A.R.T. Attribute";
  grid.Cell(2, 0) = "Value";
  grid.Cell(3, 0) = "Worst";
  grid.Cell(4, 0) = "Raw Value";
  int row = 1;
  // row moves on only for a known id, so skipped entries leave no gaps and the filled rows stay
  // together below the header. An id that occurs twice gets two rows; even 19 known entries fit
  // under the header.
  for (int n = 0; n < kAttributeEntries; ++n) {
    // Within an entry the id is byte 0, the value byte 3, the worst value byte 4 and the raw value
    // bytes 5 to 10; bytes 1, 2 and 11 are not shown.
    const BYTE* entry = page + 2 + 12 * n;
    const char* label = AttributeLabel(entry[0]);
    if (label == nullptr) continue;
    char text[16];
    grid.Cell(1, row) = label;
    std::snprintf(text, sizeof text, "%2.2X", entry[0]);
    grid.Cell(0, row) = text;
    std::snprintf(text, sizeof text, "%2.2X", entry[3]);
    grid.Cell(2, row) = text;
    std::snprintf(text, sizeof text, "%2.2X", entry[4]);
    grid.Cell(3, row) = text;
    grid.Cell(4, row) = BytesHighFirst(entry + 5, 6);
    ++row;
  }
}

std::string GridSectionText(const GridText& grid, int rows) {
  std::string text;
  // The second test keeps an unread grid, which has no rows, from being indexed; its section body
  // is then empty.
  for (int r = 0; r < rows && r < grid.rows; ++r) {
    for (int c = 0; c < grid.columns; ++c) {
      std::string cell = grid.Cell(c, r);
      // Longer labels are kept whole rather than cut to 28 characters.
      if (c == 1 && cell.size() <= 27) cell.resize(28, ' ');
      text += cell;
      text += '\t';
    }
    text += "\r\n";
  }
  return text;
}

SmartPages ShowSMARTInfo(BYTE port, BYTE* buffer) {
  SmartPages pages;
  // The buffer is cleared before both reads, so a short reply cannot leave bytes of an earlier one
  // behind.
  std::memset(buffer, 0, kSmartLogBytes);
  // Any result but 1 counts as failure and returns what was built so far, with the read flags
  // telling the caller which grids hold data. The length is passed in units of four bytes, here
  // 1024.
  if (VC_STD_GetLogPage(port, buffer, 0x02, kSmartLogBytes / 4) != 1) return pages;
  BYTE record[512];
  // The copy lets the buffer be reused for the second log. Both fill functions stay within 512
  // bytes; the furthest field ends at byte 314.
  std::memcpy(record, buffer, sizeof record);
  FillHealthGrid(record, pages.health);
  pages.health_read = true;

  std::memset(buffer, 0, kSmartLogBytes);
  if (VC_STD_GetLogPage(port, buffer, 0xC0, kSmartLogBytes / 4) != 1) return pages;
  std::memcpy(record, buffer, sizeof record);
  FillVendorGrid(record, qx::g_DriveVariable[port].SyS_FM_CUSTOMIZE_Ver.c_str(), pages.vendor);
  pages.vendor_read = true;
  return pages;
}

}  // namespace ellisk
