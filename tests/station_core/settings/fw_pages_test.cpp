// The encodings of the firmware setting pages and the table that places their controls.
#include <gtest/gtest.h>

#include <set>

#include "station/core/settings/fw_pages.h"

namespace {

TEST(FirmwarePages, EveryControlNamesAKeyOfTheSettingsFile) {
  std::set<std::string> names;
  for (const station::FwPageControl& c : station::FirmwarePageControls()) {
    // A section or key misspelled in the table would leave its control without a field of the
    // settings; this finds it for all controls at once.
    EXPECT_TRUE(station::FieldOfKey(c.section, c.key).has_value()) << c.name << " [" << c.section << "] " << c.key;
    EXPECT_TRUE(names.insert(c.name).second) << "twice: " << c.name;
  }
}

TEST(FirmwarePages, DramSizeOfEachType) {
  const auto& items = station::DramTypeItems();
  ASSERT_EQ(items.size(), 50u);
  EXPECT_EQ(items[1], "64M16 (DDR3)");
  EXPECT_EQ(items[2], "64M16*2  (DDR3)");
  EXPECT_EQ(items[49], "FPGA_DEN4G");
  struct Case {
    const char* name;
    std::uint32_t mb;
  };
  // The size is depth times width in bytes times the number of chips: 256M16*2 is 256 * 2 * 2 =
  // 1024 MB. Names without such a size give 128, as does the index 77 beyond the list.
  for (const Case& c : {Case{"64M16 (DDR3)", 128}, Case{"256M16*2 (DDR4)", 1024}, Case{"512M32*2 (LP)", 4096},
                        Case{"128M32  (DDR4)", 512}, Case{"None", 128}, Case{"FPGA_DEN4G", 128}}) {
    const auto at = std::find(items.begin(), items.end(), c.name);
    ASSERT_NE(at, items.end()) << c.name;
    EXPECT_EQ(station::DramSizeOfProfile(static_cast<int>(at - items.begin())), c.mb) << c.name;
  }
  EXPECT_EQ(station::DramSizeOfProfile(77), 128u);
}

TEST(FirmwarePages, PackedAndSignedValues) {
  // The high digit is the generation and the low digit the lane count: 0x34 is Gen3 with 4 lanes.
  // Storing one must keep the other, so generation item 0 gives 0x14 and lane item 1 gives 0x32.
  EXPECT_EQ(station::PcieGenerationItem(0x34), 2);  // Gen3
  EXPECT_EQ(station::PcieLaneItem(0x34), 2);        // X4
  EXPECT_EQ(station::StorePcieGeneration(0x34, 0), 0x14);
  EXPECT_EQ(station::StorePcieGeneration(0x34, 9), 0x34) << "an unknown item is Gen3";
  EXPECT_EQ(station::StorePcieLanes(0x34, 1), 0x32);

  // The two temperatures encode a minus differently. This one sets bit 7 over the magnitude, so -5
  // is 0x85 and the range ends at -127; the minimum is two's complement, so -5 is 0xFB and -128
  // still fits.
  EXPECT_EQ(station::ParseTempDiff("-5"), 0x85);
  EXPECT_EQ(station::ShowTempDiff(0x85), "-5");
  EXPECT_EQ(station::ParseTempDiff("12"), 12);
  EXPECT_EQ(station::ParseMinThermal("-5"), 0xFB);
  EXPECT_EQ(station::ShowMinThermal(0xFB), "-5");
  EXPECT_EQ(station::ShowMinThermal(0x20), "32");
  EXPECT_FALSE(station::ParseMinThermal("cold").has_value());
  EXPECT_FALSE(station::ParseTempDiff("").has_value());
  // Beyond the byte: refused, not wrapped.
  EXPECT_EQ(station::ParseTempDiff("-127"), 0xFF);
  EXPECT_FALSE(station::ParseTempDiff("128").has_value());
  EXPECT_FALSE(station::ParseTempDiff("-200").has_value());
  EXPECT_EQ(station::ParseMinThermal("-128"), 0x80);
  EXPECT_FALSE(station::ParseMinThermal("-129").has_value());
  EXPECT_FALSE(station::ParseMinThermal("128").has_value());
}

TEST(FirmwarePages, LedPatternAndTimes) {
  station::LedChoice choice{0, 1, 2, true};
  const std::uint8_t led = station::BuildLedFeature(choice);
  // Each choice is stored plus one in its own pair of bits: 0 + 1 = 1, (1 + 1) * 4 = 8 and (2 + 1)
  // * 16 = 48, with 0x80 for enabled. A pair of 0 therefore means that nothing was chosen.
  EXPECT_EQ(led, 1 | 8 | 48 | 0x80);
  const station::LedChoice back = station::ShowLedFeature(led);
  EXPECT_EQ(back.running, 0);
  EXPECT_EQ(back.pass, 1);
  EXPECT_EQ(back.fail, 2);
  EXPECT_TRUE(back.enabled);
  EXPECT_EQ(station::ShowLedFeature(0).running, -1) << "a pair of zero bits leaves the buttons";

  // Times are stored in hundredths, so 9999 would need 999,900 and does not fit in 16 bits.
  EXPECT_EQ(station::ParseLightTime("0.305"), 30) << "truncated";
  EXPECT_EQ(station::ShowLightTime(30), "0.3");
  EXPECT_EQ(station::ShowLightTime(3000), "30");
  EXPECT_EQ(station::ShowLightTime(5), "0.05");
  EXPECT_EQ(station::ParseLightTime(""), 0);
  EXPECT_FALSE(station::ParseLightTime("soon").has_value());
  EXPECT_FALSE(station::ParseLightTime("9999").has_value()) << "beyond 16 bits";

  // The first argument adds 1 and the second 2, so both together give 3.
  EXPECT_EQ(station::SpecialTestCase(1, 1, 0), 3);
  EXPECT_EQ(station::SpecialTestCase(0, 1, 0), 2);
  EXPECT_EQ(station::SpecialTestCase(2, 0, 7), 7);
}

}  // namespace
