/*
 * Builds thirteen fixed tables of 16-bit entries and copies a chosen one out as little-endian
 * bytes. All tables start as zeros, so BuildTemplates sets only the entries that differ. It runs
 * once, on the first LoadDefaultTablePage call with a valid type, and later calls just read the
 * static result.
 */
#include "qxlib/config/table_templates.h"

#include <array>

namespace {

using Entries = std::array<std::uint16_t, kTableTemplatePageSize / 2>;

// For k from first_k to last_k: entry 4k + offset := base + 4k + value_offset and the entry
// behind it := 0x1000.
void FillPairs(Entries& t, int first_k, int last_k, int offset, std::uint16_t base, int value_offset) {
  // With offset 2, base 0x1000 and value_offset 3, k = 1 sets entry 6 to 0x1007 and entry 7 to
  // 0x1000. The largest index, 4 * last_k + offset + 1, must stay below 2,048.
  for (int k = first_k; k <= last_k; ++k) {
    t[4 * k + offset] = std::uint16_t(base + 4 * k + value_offset);
    t[4 * k + offset + 1] = 0x1000;
  }
}

std::array<Entries, kTableTemplateCount> BuildTemplates() {
  std::array<Entries, kTableTemplateCount> all{};
  {  // 0
    for (int i = 0; i < 128; ++i) all[0][i] = 0xFFFF;
  }
  {  // 1
    Entries& t = all[1];
    t[0] = 4;
    t[1] = 5;
    for (int k = 0; k <= 29; ++k) {
      t[4 * k + 2] = std::uint16_t(4 * k + 8);
      t[4 * k + 3] = std::uint16_t(4 * k + 9);
    }
    // Has to come after the loop, which put 68 and 69 into these two entries.
    t[62] = 67;
    t[63] = 68;
    t[122] = 126;
    t[123] = 127;
  }
  {  // 2
    for (int i = 2; i <= 126; i += 2) all[2][i] = 0x1000;
    all[2][127] = 0x1000;
  }
  {  // 3
    Entries& t = all[3];
    t[2] = 6;
    t[3] = 7;
    for (int k = 1; k <= 30; ++k) {
      t[4 * k] = std::uint16_t(4 * k + 6);
      t[4 * k + 1] = std::uint16_t(4 * k + 7);
    }
    // Replaces the 83 that the loop stored here for k = 19.
    t[77] = 84;
  }
  {  // 4
    for (int k = 1; k <= 63; ++k) all[4][4 * k] = all[4][4 * k + 1] = 0x1000;
    all[4][254] = all[4][255] = 0x1000;
  }
  {  // 5
    for (int i = 2; i <= 254; i += 2) all[5][i] = 0x1000;
    all[5][255] = 0x1000;
  }
  FillPairs(all[6], 1, 62, 2, 0x1000, 3);
  FillPairs(all[7], 1, 126, 2, 0x1000, 3);
  // Plain copies, so templates 6 and 7 must be complete before these two lines.
  all[8] = all[7];
  all[9] = all[6];
  {  // 10
    Entries& t = all[10];
    t[6] = t[9] = 0x1000;
    FillPairs(t, 3, 126, 0, 0x1000, 1);
    t[508] = t[511] = 0x1000;
  }
  FillPairs(all[11], 3, 126, 0, 0x1000, 1);
  {  // 12
    Entries& t = all[12];
    std::uint16_t value = 0x1020;
    for (int i = 64; i <= 126; i += 2) t[i] = value++;
    // The first run ends at 0x103F in entry 126. From entry 128 the value rises by two per step,
    // from 0x1041 up to 0x13BF in entry 1022.
    value = 0x1041;
    for (int i = 128; i <= 1022; i += 2, value += 2) t[i] = value;
  }
  return all;
}

}  // namespace

void LoadDefaultTablePage(std::uint8_t* destination, std::uint8_t table_type) {
  if (table_type >= kTableTemplateCount) return;
  static const std::array<Entries, kTableTemplateCount> templates = BuildTemplates();
  const Entries& entries = templates[table_type];
  for (std::size_t i = 0; i < entries.size(); ++i) {
    destination[2 * i] = std::uint8_t(entries[i] & 0xFF);
    destination[2 * i + 1] = std::uint8_t(entries[i] >> 8);
  }
}
