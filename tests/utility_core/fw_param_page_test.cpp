// The firmware parameter lines from controller RAM and log C1h bytes, and the hex dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "qxlib/config/image_io.h"
#include "utility/core/fw_param_page.h"

namespace {

// Feeds hand-built RAM and log bytes to the line builders and compares the text they return, with
// no drive involved. Each test starts from zeroed arrays, places single values at fixed offsets
// and looks for the resulting lines. The lookup here needs the whole line to match, leading spaces
// included, but ignores its position; where position matters, the tests index the list directly.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(HexDump, RowsOfEight) {
  std::vector<BYTE> bytes(64);
  for (int i = 0; i < 64; ++i) bytes[i] = static_cast<BYTE>(i);
  const std::string full = ellisk::HexDumpText(bytes.data(), 64, 8);
  EXPECT_EQ(full.substr(0, 27), "\r\n\t00 01 02 03 04 05 06 07 ");
  // A row is a 3-character break plus 8 bytes of 3 characters, 27 in all. Eight rows give 216, and
  // the break that follows each full row, the last one too, adds 3 for 219.
  EXPECT_EQ(full.size(), 8u * 27 + 3);
  EXPECT_EQ(full.substr(full.size() - 30), "\r\n\t38 39 3a 3b 3c 3d 3e 3f \r\n\t");
  EXPECT_EQ(ellisk::HexDumpText(bytes.data(), 10, 8), "\r\n\t00 01 02 03 04 05 06 07 \r\n\t08 09 ");
  // A row width of zero gives an empty text and must not be used as a divisor.
  EXPECT_EQ(ellisk::HexDumpText(bytes.data(), 10, 0), "");
}

TEST(FwParams, ParameterBlockLines) {
  std::array<BYTE, 512> ram{};
  // The parameter block starts 256 bytes into the RAM piece; the offsets below count from there.
  BYTE* d = ram.data() + 256;
  d[0x04] = 0x12;
  d[0x05] = 0x12;
  d[0x0C + 7] = 0xAB;
  // All bits set reads back as -1, so this field is printed as a signed number.
  qx::PutLe32(d + 0x8C, 0xFFFFFFFF);
  d[0xEB] = 0x2A;
  const auto lines = ellisk::ParamSysLines(ram.data());
  EXPECT_TRUE(Has(lines, "  DieQnty : 0x18  LunQnty : 0x12"));
  EXPECT_TRUE(Has(lines, "  Bank Remap[8] : 0x0 0x0 0x0 0x0 0x0 0x0 0x0 0xab"));
  EXPECT_TRUE(Has(lines, "  Capacity Sector High : -1"));
  EXPECT_TRUE(Has(lines, " Cur Thermal : 0x2a"));
  EXPECT_EQ(lines[0], "g_flash_timing:");

  const struct {
    // Bits 12 and 11 choose the ASPM text: 0x1800 has both and gives "L0s & L1", 0x0021 has
    // neither and gives "Disable".
    DWORD feature;
    // The low two bits choose the security text: 3, 2, 1, and 0 for the 0x3C row.
    DWORD security;
    std::vector<std::string> shown;
  } cases[] = {
      {0x1800, 0x03, {"  ASPM Support : L0s & L1", "  This Type Is Not Exsit", "  Uart Output : Enable"}},
      {0x1000, 0x02, {"  ASPM Support : L0s", "  TCG OPAL Enable"}},
      {0x0800, 0x01, {"  ASPM Support : L1", "  ATA Security Enable"}},
      {0x0021, 0x3C, {"  ASPM Support : Disable", "  Disable Security Function", "  Pure SLC : Enable",
                      "  Uart Output : Disable", "  AES : Enable", "  SM4 : Enable", "  PLD : Disable"}},
      // Bits 4-5 are the stored encryption type (setting + 1): AES-ECB and AES-XTS are not SM4.
      {0x0000, 0x10, {"  SM4 : Disable", "  AES : Disable"}},
      {0x0000, 0x20, {"  SM4 : Disable"}},
      {0x0000, 0x00, {"  SM4 : Disable"}},
  };
  // Both words are overwritten on each pass while the rest of the block stays as set above. Only
  // the listed lines are checked, so a row can leave out those it does not concern.
  for (const auto& c : cases) {
    qx::PutLe32(d + 0x98, c.feature);
    qx::PutLe32(d + 0x9C, c.security);
    const auto shown = ellisk::ParamSysLines(ram.data());
    for (const std::string& line : c.shown) EXPECT_TRUE(Has(shown, line)) << c.feature << ": " << line;
  }
}

TEST(FwParams, IdentityAndTables) {
  std::array<BYTE, 512> ram{};
  qx::PutLe32(ram.data() + 0x60, 0x400);
  std::memset(ram.data() + 0x1C0, 'V', 64);  // no terminating zero
  const auto ident = ellisk::FactoryIdentifyLines(ram.data());
  EXPECT_EQ(ident[1], "  DramSize : 0x400");
  // The text field runs from 0x1C0 to the last byte of the 512, so the builder has to stop at 64
  // characters; searching for a zero would leave the array.
  EXPECT_EQ(ident[3], "  Bin_File_Version : " + std::string(64, 'V'));
  std::array<BYTE, 4096> c1{};
  qx::PutLe16(c1.data() + 0x80, 0x1E4B);
  qx::PutLe16(c1.data() + 0x8A, 0x1E4C);
  const auto pci = ellisk::PciIdentityLines(c1.data());
  EXPECT_EQ(pci.front(), "  PCI-VID : 0x1e4b");
  EXPECT_EQ(pci.back(), "  NVMe-SSVID : 0x1e4c");
  const auto tab = ellisk::ParamTabLines(ram.data());
  EXPECT_EQ(tab[0], "param_tab:");
  // Searching backwards from position 0 makes this a prefix test, leaving the dumped bytes
  // unchecked.
  EXPECT_EQ(tab[3].rfind("  g_dpd_param_com Table:\r\n\t", 0), 0u);
}

}  // namespace
