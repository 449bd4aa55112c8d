/*
 * Checks that the two reset functions zero the global records down to the last byte, and how
 * TextField cuts and clears its text. The first test puts a value into each record, resets them
 * and then looks at raw bytes, so fields added later are covered without being named here.
 */
#include <cstring>
#include <type_traits>

#include <gtest/gtest.h>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"

namespace {

// Padding between fields is inspected too. The assertion limits this to trivially copyable types,
// so a member that owns memory, such as std::string, stops the build.
template <typename T>
bool AllZero(const T& record) {
  static_assert(std::is_trivially_copyable_v<T>);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

TEST(RecordsTest, ResetZeroesEveryRecordCompletely) {
  // Touch the first and last fields and a far element of every per-port table.
  AP_INIState.TotalTestCount = 7;
  // These are high indexes, so a reset that cleared just the start of a table would fail.
  AP_INIState.BadInfo[127][7][7][3] = 9;
  AP_INIState.DelVolumeMode = 1;
  AP_INIState.SerialNum = "123";
  AP_OtSet.bUsbEnumFail = 1;
  AP_RDT_Param.RsltBlk[127][7][7] = 5;
  AP_RDT_Param.EnSaveDiskResult = 1;
  AP_ParaSet.READ_DISTURB_HEAD = 3;
  AP_FlashSet.wTimingClass = 110;
  AP_FwSet.MatrixOdt[3][7] = 1;
  AP_FwSet.init_timing_setting.Controller_Odt = 2;
  AP_FeatureSet.ConfigStamp = "LDBK CONFIG V00";
  AP_Param.sRetrytable = "/x";
  AP_Bins.HeaderBlock50[31] = 1;
  AP_GDPBins.ucCodeCnt = 1;
  AP_SortBins.sBinFile = "/s";
  AP_Bins_Instance[127].wCheckSum[6][15] = 4;
  AP_RDT_PARA_MAP.dwTMCLength = 8;
  AP_Variable.SyS_FM_CUSTOMIZE_FEATURE_Ver = "0003";

  ResetSettingsRecords();
  ResetParameterRecords();

  EXPECT_TRUE(AllZero(AP_INIState));
  EXPECT_TRUE(AllZero(AP_OtSet));
  EXPECT_TRUE(AllZero(AP_RDT_Param));
  EXPECT_TRUE(AllZero(AP_ParaSet));
  EXPECT_TRUE(AllZero(AP_FlashSet));
  EXPECT_TRUE(AllZero(AP_FwSet));
  EXPECT_TRUE(AllZero(AP_FeatureSet));
  EXPECT_TRUE(AllZero(AP_Param));
  EXPECT_TRUE(AllZero(AP_Bins));
  EXPECT_TRUE(AllZero(AP_GDPBins));
  EXPECT_TRUE(AllZero(AP_SortBins));
  // ASSERT stops at the first bad entry instead of reporting each one.
  for (const BinsRecord& entry : AP_Bins_Instance) ASSERT_TRUE(AllZero(entry));
  EXPECT_TRUE(AllZero(AP_RDT_PARA_MAP));
  EXPECT_TRUE(AllZero(AP_Variable));
}

TEST(RecordsTest, TextFieldKeepsAtMostOneLessThanItsSize) {
  TextField<10> field;  // like FlashUniName
  // Of the 12 letters 9 fit, as the tenth byte is kept for the terminator.
  field = "ABCDEFGHIJKL";
  EXPECT_EQ(field, "ABCDEFGHI");
  EXPECT_EQ(field.data[9], '\0');

  field = "AB";  // a shorter text clears the rest of the field
  EXPECT_EQ(field, "AB");
  for (int i = 2; i < 10; ++i) EXPECT_EQ(field.data[i], '\0') << i;

  field = "";
  EXPECT_TRUE(field.empty());
}

}  // namespace
