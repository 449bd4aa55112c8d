/*
 * Checks the in-place serial number increments and the default table pages against fixed expected
 * results. Serial cases go through a small buffer that the increment rewrites. Template pages are
 * loaded over a known fill and decoded into 16-bit entries, which the second test compares by
 * single entries, by the number of non-zero entries and between types.
 */
#include "qxlib/config/serial_number.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qxlib/config/table_templates.h"

namespace {

TEST(SerialNumber, Increments) {
  // A carry past the first digit is dropped (FFFF gives 0000) and a newline ends the number. A
  // character that is no digit becomes 0 without a carry (1Z gives 10). A hex digit that changes
  // comes out in upper case, the others keep their case (ab9 gives abA).
  struct Case {
    bool hex;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {true, "00FF", "0100"},  {true, "0aF", "0B0"},   {true, "FFFF", "0000"}, {true, "ab9", "abA"},
      {true, "12E", "12F"},    {true, "1Z", "10"},     {true, "00FF\n", "0100\n"}, {true, "", ""},
      {false, "0999", "1000"}, {false, "12A", "120"},  {false, "999", "000"}, {false, "0129\nX", "0130\nX"},
  };
  for (const Case& c : cases) {
    char text[16];
    std::strcpy(text, c.before);
    if (c.hex) {
      IncrementHexString(text);
    } else {
      IncrementDecimalString(text);
    }
    EXPECT_STREQ(text, c.after) << c.before;
  }
  EXPECT_EQ(SerialTextLength("12\n34"), 2u);
}

std::vector<std::uint16_t> Template(int type) {
  std::uint8_t page[kTableTemplatePageSize];
  // Bytes the loader left alone would decode to 0xEEEE and upset the non-zero counts.
  std::memset(page, 0xEE, sizeof page);
  LoadDefaultTablePage(page, std::uint8_t(type));
  std::vector<std::uint16_t> entries(kTableTemplatePageSize / 2);
  // Entries are little-endian: the bytes 07 10 give 0x1007.
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = std::uint16_t(page[2 * i] | page[2 * i + 1] << 8);
  return entries;
}

int NonZero(const std::vector<std::uint16_t>& entries) {
  int count = 0;
  for (std::uint16_t entry : entries) count += entry != 0;
  return count;
}

TEST(TableTemplates, SpotValuesAndEntryCounts) {
  struct Spot {
    int type;
    int index;
    std::uint16_t value;
  };
  const Spot spots[] = {
      {0, 0, 0xFFFF},   {0, 127, 0xFFFF}, {0, 128, 0},       {1, 0, 4},         {1, 1, 5},        {1, 2, 8},
      {1, 59, 65},      {1, 62, 67},      {1, 63, 68},       {1, 118, 124},     {1, 122, 126},    {1, 123, 127},
      {2, 2, 0x1000},   {2, 3, 0},        {2, 127, 0x1000},  {3, 2, 6},         {3, 4, 10},       {3, 77, 84},
      {3, 121, 127},    {4, 4, 0x1000},   {4, 6, 0},         {4, 253, 0x1000},  {4, 255, 0x1000}, {5, 254, 0x1000},
      {6, 6, 0x1007},   {6, 7, 0x1000},   {6, 250, 0x10FB},  {6, 254, 0},       {7, 506, 0x11FB}, {7, 507, 0x1000},
      {10, 6, 0x1000},  {10, 9, 0x1000},  {10, 12, 0x100D},  {10, 504, 0x11F9}, {10, 508, 0x1000}, {10, 511, 0x1000},
      {11, 12, 0x100D}, {11, 505, 0x1000}, {11, 6, 0},       {12, 64, 0x1020},  {12, 66, 0x1021}, {12, 126, 0x103F},
      {12, 128, 0x1041}, {12, 130, 0x1043}, {12, 1022, 0x13BF}, {12, 1024, 0},
  };
  for (const Spot& s : spots) EXPECT_EQ(Template(s.type)[s.index], s.value) << s.type << ":" << s.index;

  const int counts[kTableTemplateCount] = {128, 64, 64, 62, 128, 128, 124, 252, 252, 124, 252, 248, 480};
  for (int type = 0; type < kTableTemplateCount; ++type) EXPECT_EQ(NonZero(Template(type)), counts[type]) << type;
  EXPECT_EQ(Template(8), Template(7));
  EXPECT_EQ(Template(9), Template(6));

  // 13 is no template type, so the load must leave the whole page as it was.
  std::uint8_t page[kTableTemplatePageSize];
  std::memset(page, 0xEE, sizeof page);
  LoadDefaultTablePage(page, 13);
  for (std::uint8_t byte : page) ASSERT_EQ(byte, 0xEE);
}

}  // namespace
