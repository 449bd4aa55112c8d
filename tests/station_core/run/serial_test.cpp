#include <gtest/gtest.h>

#include "station/core/run/run_engine.h"

namespace {

TEST(SerialNumber, MaskTakesDigitsAndTimeInTurn) {
  const struct {
    const char* mask;
    const char* serial;
    const char* time;
    int length;
    const char* expected;
  } cases[] = {
      {"ZT24#####", "00017", "332DB5E", 20, "ZT2400017"},
      {"PLAIN", "123", "", 20, "PLAIN"},
      {"A%%-##", "45", "0420000", 20, "A04-45"},
      {"##-##", "123", "", 20, "12-3"},        // a '#' with no digit left ends the text
      {"ZT24#####", "00017", "", 6, "ZT2400"},  // cut to the length
      {"#%#", "12", "", 20, "1"},               // a '%' with no time character left ends it too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildSerialNumber(c.mask, c.serial, c.time, c.length), c.expected) << c.mask;
  }
}

TEST(SerialNumber, Eui64OnlyFromADecimalSerialBelowTwoToTheForty) {
  EXPECT_EQ(MakeEui64("0C1A2B", "1"), "0C1A2B0000000001");
  EXPECT_EQ(MakeEui64("0C1A2B", "1099511627775"), "0C1A2BFFFFFFFFFF");  // 2^40 - 1
  EXPECT_EQ(MakeEui64("0C1A2B", "1099511627776"), "");                  // 2^40 would not fit
  EXPECT_EQ(MakeEui64("0C1A2B", "99999999999999999999999"), "");
  EXPECT_EQ(MakeEui64("0C1A2B", "ZT001"), "");
  EXPECT_EQ(MakeEui64("0C1A2B", ""), "");
  EXPECT_EQ(MakeEui64("0C1A2B", "12 3"), "");
}

}  // namespace
