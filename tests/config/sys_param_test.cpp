/*
 * Checks how the drive's system information page is written block by block and read back. Writers
 * take the station's global records and per-port instance data and put identity, parameters, die
 * map and flash geometry at fixed page offsets. The reader turns such a page into a copy kept per
 * port, and must leave the station's records and the other ports alone. Tests fill the records
 * first, call a writer on the shared page_ buffer, then compare bytes or parse them back.
 */
#include "qxlib/config/sys_param.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/instance.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first; the vector must hold at least at + 2 bytes, since the index is not checked.
std::uint16_t SysLe16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
// The top byte is widened to unsigned before its shift: as a plain int, a value of 0x80 or more
// would be moved into the sign bit.
std::uint32_t Le32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// Takes exactly n bytes and does not stop at a zero, so padding and cut-off text are compared as
// well.
std::string Text(const Bytes& b, std::size_t at, std::size_t n) { return std::string(b.begin() + at, b.begin() + at + n); }

// Besides the global records, the per-port drive copies outlive a test, so they are cleared on
// both sides too.
class SysParamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetInstanceTables();
    qx::ResetDriveParameterSets();
    auto& f = AP_FlashSet;
    f.ucFlashVendor = 1;
    f.ucFlashType = 2;
    f.wBlocks = 2024;
    f.wPages = 1152;
    f.wPageSize = 16;
    f.ucDiePerCE = 1;
    f.ucPlanes = 2;
    f.ucLdpcMode = 3;
    f.ucBlockAttribute = 9;
    f.ucChannel = 4;
    f.ucBankNum = 2;
    f.ucCE = 2;
    f.dwFlashAttr = 0xA5A55A5A;
    auto& s = AP_INIState;
    s.bVirCntPerDie = 1;
    // The maps start out with 0xFF in every entry; a test that needs dies has to enter them
    // itself.
    std::memset(s.bRemapDieMap, 0xFF, sizeof s.bRemapDieMap);
    std::memset(s.bOriDieMap, 0xFF, sizeof s.bOriDieMap);
    std::memset(s.bOriDieMapMultiLun, 0xFF, sizeof s.bOriDieMapMultiLun);
    AP_OtSet.OUI = "a1B2c3";
    AP_OtSet.ModelNum = "MODEL";
    AP_OtSet.FirmwareVer = "FW012345678";
    // 0x3C marks bytes that no writer has touched.
    page_.assign(16384, 0x3C);
  }
  void TearDown() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetInstanceTables();
    qx::ResetDriveParameterSets();
  }
  Bytes page_;
};

TEST_F(SysParamTest, IdentityBlockGoldenBytes) {
  auto& s = AP_INIState;
  s.DramSize = 1024;
  s.DramProfile = 7;
  s.FWUpdate = 3;
  s.WarningTempThreshold = 0x0155;
  s.CriticalTempThreshold = 0x0160;
  s.MaxTimeFirmwareActivation = 0x0200;
  s.EnableHMB = 1;
  s.VendorID = 0x1E4B;
  s.NVMeSubSysVendorID = 0xABCD;
  // One character more than the 40-byte field holds; the firmware text right behind it at 164 must
  // survive.
  AP_OtSet.ModelNum = std::string(41, 'M') ;
  ASSERT_TRUE(Write_SYS_Identity(0, page_.data(), "SN123", "0011AaBbCcDdEeFf99"));
  // The size is scaled by 2^20 on its way to the page: 1024 is stored as 1073741824.
  EXPECT_EQ(Le32(page_, 96), 1024u << 20);
  EXPECT_EQ(Le32(page_, 100), 7u);
  // Short text is padded with spaces to the full 20 bytes, not ended with a zero.
  EXPECT_EQ(Text(page_, 104, 20), "SN123               ");
  EXPECT_EQ(Text(page_, 124, 40), std::string(40, 'M'));
  EXPECT_EQ(Text(page_, 164, 8), "FW012345");
  // The six OUI digits are stored as three bytes in reverse order, A1 B2 C3 becoming C3 B2 A1, and
  // the FWUpdate value 3 follows directly.
  EXPECT_EQ(Bytes(page_.begin() + 172, page_.begin() + 176), (Bytes{0xC3, 0xB2, 0xA1, 3}));
  EXPECT_EQ(SysLe16(page_, 176), 0x0155);
  EXPECT_EQ(SysLe16(page_, 180), 0x0200);
  EXPECT_EQ(page_[182], 0x3C);  // not owned
  EXPECT_EQ(Le32(page_, 184), 4096u);
  EXPECT_EQ(Le32(page_, 188), 4096u);
  EXPECT_EQ(SysLe16(page_, 208), 0x1E4B);
  EXPECT_EQ(SysLe16(page_, 218), 0xABCD);
  EXPECT_EQ(Text(page_, 220, 8), "        ");
  // Unlike the OUI, these bytes keep the order of the text. Sixteen digits of either case are
  // used, and the trailing 99 is ignored.
  EXPECT_EQ(Bytes(page_.begin() + 228, page_.begin() + 236), (Bytes{0x00, 0x11, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  EXPECT_EQ(page_[236], 0x3C);  // no ID code unless switched on

  s.EnZuzIDCode = 1;
  for (int i = 0; i < 32; ++i) s.IdCode[i] = static_cast<BYTE>(i);
  ASSERT_TRUE(Write_SYS_Identity(0, page_.data(), "S234567890123456789012345", "0011223344556677"));
  // The 25-character serial is cut to 20, so the model text starting at 124 is not overrun.
  EXPECT_EQ(Text(page_, 104, 20), "S2345678901234567890");
  EXPECT_EQ(page_[124 + 40], 'F');
  EXPECT_EQ(page_[236 + 31], 31);
}

TEST_F(SysParamTest, MalformedIdentityTextsWriteNothing) {
  struct Case {
    const char* oui;
    const char* eui;
  };
  // The OUI must be exactly six hex digits. The other text needs at least sixteen: fifteen are
  // refused here, while the eighteen in the test above are accepted.
  const Case cases[] = {{"", "0011223344556677"},          {"12345", "0011223344556677"},
                        {"12345G", "0011223344556677"},    {"1234567", "0011223344556677"},
                        {"123456", ""},                    {"123456", "001122334455667"},
                        {"123456", "00112233445566G7"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.oui) + " / " + c.eui);
    AP_OtSet.OUI = c.oui;
    Bytes page(4096, 0x3C);
    EXPECT_FALSE(Write_SYS_Identity(0, page.data(), "SN", c.eui));
    // Both texts have to be checked before the first write, because one bad digit near the end
    // must leave the whole page unchanged.
    EXPECT_EQ(page, Bytes(4096, 0x3C));
  }
  // A valid OUI again, so the null pointer is the sole reason for the refusal.
  AP_OtSet.OUI = "123456";
  Bytes page(4096, 0x3C);
  EXPECT_FALSE(Write_SYS_Identity(0, page.data(), "SN", nullptr));
}

TEST_F(SysParamTest, ParameterBlockFields) {
  auto& s = AP_INIState;
  s.IdleFlushTime = 300;  // does not fit its byte: the page keeps its own
  s.bDieNumCount = 8;
  s.RmpPartialTHR = 0x1234;
  s.FixSLC_BU = 10;
  s.FWBlkQnty = 20;
  s.EnPartialTbl = 1;
  // Only these two positions have a die, and the loader masks below are written for them alone.
  s.bOriDieMap[0][0] = 0;
  s.bOriDieMap[3][1] = 0x31;
  AP_Instance[5].aLoaderBlockNo[0][0][0] = 0;
  AP_Instance[5].aLoaderBlockNo[0][0][1] = 2;
  // Both copies name the same block, so they set one bit and not two.
  AP_Instance[5].aLoaderBlockNo[3][1][0] = 3;
  AP_Instance[5].aLoaderBlockNo[3][1][1] = 3;
  AP_Instance[5].aLoaderBlockNo[6][2][0] = 1;  // no die there
  AP_Instance[5].wTotalGoodBU = 25;            // 25 - 10 - 20 wraps in 16 bits
  AP_Instance[5].dwEfuseThermal = 0x01020304;
  AP_FwSet.wResRatio = 7;
  AP_FwSet.LDPCRate3ReadEmptyThreshold = 0x0333;
  auto* sw = AP_FeatureSet.Switches;
  sw[kFeaturePureSLC] = 1;
  sw[kFeatureEnableUartOutput] = 0;
  sw[kFeatureASPM_Mode] = 7;
  sw[kFeatureEnWriteProtectGPIO] = 1;
  sw[kFeatureSecurityMode] = 2;
  sw[kFeatureCurSecuritySetting] = 2;
  sw[kFeatureEnIEEE] = 1;
  Write_SYS_Param(5, page_.data());
  // Base of the parameter block; the offsets below are relative to it.
  const std::size_t p = 768;
  EXPECT_EQ(page_[p + 0], 0x3C);
  EXPECT_EQ(page_[p + 3], 1);
  EXPECT_EQ(page_[p + 4], 8);
  EXPECT_EQ(SysLe16(page_, p + 10), 0x1234);
  // Each loader block number sets its bit: blocks 0 and 2 give 0x05, and block 3 gives 0x08. The
  // masks lie four to a row, so [3][1] is found at 28 + 3 * 4 + 1.
  EXPECT_EQ(page_[p + 28], 0x05);
  EXPECT_EQ(page_[p + 28 + 3 * 4 + 1], 0x08);
  EXPECT_EQ(page_[p + 28 + 6 * 4 + 2], 0);
  EXPECT_EQ(page_[p + 91], 0);
  EXPECT_EQ(SysLe16(page_, p + 92), 7);
  EXPECT_EQ(SysLe16(page_, p + 112), 0x0333);
  // 25 - 10 - 20 is -5, stored as 0xFFFB.
  EXPECT_EQ(SysLe16(page_, p + 122), 0xFFFB);
  EXPECT_EQ(Le32(page_, p + 132), 0xA5A55A5Au);
  // Bit 5 works in reverse: it is set because UART output is 0, and the second call clears it with
  // a 1. The ASPM value 7 is reduced to its two low bits, 3, at bit 11.
  EXPECT_EQ(Le32(page_, p + 152), (1u << 0) | (1u << 5) | (3u << 11) | (1u << 15));
  // The current security setting is translated, not copied: 2 is stored as 3 from bit 4 up, while
  // 3 is stored as 0 in the second call.
  EXPECT_EQ(Le32(page_, p + 156), 2u | (1u << 3) | (3u << 4));
  EXPECT_EQ(Le32(page_, p + 244), 0x01020304u);

  // The largest value that fits the byte, so this time it is written.
  s.IdleFlushTime = 255;
  sw[kFeatureCurSecuritySetting] = 3;
  sw[kFeatureEnableUartOutput] = 1;
  Write_SYS_Param(5, page_.data());
  EXPECT_EQ(page_[p + 0], 255);
  EXPECT_EQ(Le32(page_, p + 156) >> 4, 0u);
  EXPECT_EQ(Le32(page_, p + 152) & (1u << 5), 0u);
}

TEST_F(SysParamTest, DieMapRepeatsWholeCopies) {
  auto& s = AP_INIState;
  for (int ch = 0; ch < 4; ++ch)
    for (int ce = 0; ce < 3; ++ce) s.bRemapDieMap[ch][ce] = static_cast<BYTE>((ch << 4) | ce);
  // Four channels with three entries each make 12 used positions. Five whole copies take 60 bytes;
  // a sixth would not fit into the 64, so the last four bytes are 0xFF.
  ASSERT_TRUE(Write_SYS_DieMap(0, page_.data()));
  for (int r = 1; r < 5; ++r)
    for (int i = 0; i < 12; ++i) ASSERT_EQ(page_[1024 + 12 * r + i], page_[1024 + i]) << r << "/" << i;
  // Entries run through the channels first and are coded as ce * 8 + channel. Entry 1 is channel 1
  // of the first ce, 0x01; entry 4 is channel 0 of the second, 0x08.
  EXPECT_EQ(page_[1024 + 1], 0x01);
  EXPECT_EQ(page_[1024 + 4], 0x08);
  EXPECT_EQ(Bytes(page_.begin() + 1084, page_.begin() + 1088), Bytes(4, 0xFF));
  // The table at 1088 goes the other way, from ce * 8 + channel to the entry index: ce 2 and
  // channel 3 give 2 * 4 + 3 = 11. Positions without a die hold 0xFF.
  EXPECT_EQ(page_[1088 + 2 * 8 + 3], 11);
  EXPECT_EQ(page_[1088 + 127], 0xFF);

  // With no die at all there is nothing to repeat, so the call must fail and leave the earlier map
  // in place.
  std::memset(s.bRemapDieMap, 0xFF, sizeof s.bRemapDieMap);
  Bytes before = page_;
  EXPECT_FALSE(Write_SYS_DieMap(0, page_.data()));
  EXPECT_EQ(page_, before);
}

TEST_F(SysParamTest, LoaderBlocksFromAPage) {
  struct Case {
    std::uint8_t mask;
    int count;
    WORD first;
    WORD second;
  };
  // Bits are taken from the lowest up and at most two are kept: 0x0A gives blocks 1 and 3, 0x0F
  // just 0 and 1. 0xF0 yields none because its bits lie above the four that count. A 77 is a slot
  // that was not written.
  for (const Case c : {Case{0x0A, 2, 1, 3}, Case{0x08, 1, 3, 77}, Case{0x0F, 2, 0, 1}, Case{0xF0, 0, 77, 77}}) {
    SCOPED_TRACE(int{c.mask});
    InstanceRecord instance{};
    instance.aLoaderBlockNo[0][0][0] = 77;
    instance.aLoaderBlockNo[0][0][1] = 77;
    // The same byte that Write_SYS_Param fills for position [0][0].
    page_[768 + 28] = c.mask;
    SetLoaderBlockFromInfoPage(&instance, page_.data());
    EXPECT_EQ(instance.ucLoaderBlockNum, c.count);
    EXPECT_EQ(instance.aLoaderBlockNo[0][0][0], c.first);
    EXPECT_EQ(instance.aLoaderBlockNo[0][0][1], c.second);
  }
}

TEST_F(SysParamTest, WrittenPageParsesBackIntoThePortsCopyOnly) {
  AP_INIState.ManualDefPercentage = 0;
  AP_FwSet.wDefRatio = 4;
  AP_FwSet.wResRatio = 6;
  AP_INIState.DramProfile = 5;
  AP_INIState.MPFwBankSet[1] = 9;
  AP_INIState.MPFwChannelSet[7] = 8;
  Write_SYS_Param(2, page_.data());
  Write_SYS_FlashInfo(2, page_.data());
  EXPECT_EQ(SysLe16(page_, 1216 + 18), 4);  // DRAM flag of profile 5
  // The test adds these tags itself after both writers have run; the second decides whether the
  // page is accepted, as the foreign one further down shows.
  std::memcpy(page_.data() + 448, "QXSSD", 5);
  std::memcpy(page_.data() + 494, "KVR750", 6);

  // A copy by value, taken before the station's record is changed, so it still holds what went
  // into the page.
  const FlashSetRecord station_flash = AP_FlashSet;
  AP_FlashSet.wBlocks = 1;  // the station's own values differ from the drive's now
  AP_FlashSet.ucChannel = 8;
  ASSERT_EQ(qx::ReadDriveParameterPage(2, page_.data()), 0);
  const FlashSetRecord& drive = qx::DriveFlashSet(2);
  EXPECT_EQ(drive.wBlocks, station_flash.wBlocks);
  EXPECT_EQ(drive.wPages, station_flash.wPages);
  EXPECT_EQ(drive.wPageSize, station_flash.wPageSize);
  EXPECT_EQ(drive.ucPlanes, station_flash.ucPlanes);
  EXPECT_EQ(drive.ucChannel, station_flash.ucChannel);
  EXPECT_EQ(drive.ucBankNum, station_flash.ucBankNum);
  EXPECT_EQ(drive.ucBlockAttribute, 9);
  EXPECT_EQ(drive.DriveBankSet[1], 9);
  EXPECT_EQ(drive.DriveChannelSet[7], 8);
  EXPECT_EQ(qx::DriveFwSet(2).wDefRatio, 4);
  EXPECT_EQ(qx::DriveFwSet(2).wResRatio, 6);
  EXPECT_EQ(qx::DriveFwSet(2).abFwIdent[0], 'Q');
  EXPECT_EQ(qx::DriveFeatureSet(2).BlocksStamp.str(), "LDBK BLOCKS V00");
  EXPECT_EQ(qx::DriveFeatureSet(2).ConfigStamp.str(), "LDBK CONFIG V00");
  // The station's records and other ports are untouched.
  EXPECT_EQ(AP_FlashSet.wBlocks, 1);
  EXPECT_EQ(AP_FlashSet.ucChannel, 8);
  EXPECT_TRUE(AP_FeatureSet.BlocksStamp.empty());
  // Port 3 has read no page, so it reports the station's current value.
  EXPECT_EQ(qx::DriveFlashSet(3).wBlocks, 1);

  // A foreign tag still fills the copy but sets no stamp.
  std::memcpy(page_.data() + 494, "OTHER1", 6);
  // Replaces just the low byte of the block count: 2024 is 0x07E8 and becomes 0x0755.
  page_[1216 + 2] = 0x55;
  EXPECT_NE(qx::ReadDriveParameterPage(4, page_.data()), 0);
  EXPECT_EQ(qx::DriveFlashSet(4).wBlocks & 0xFF, 0x55);
  EXPECT_TRUE(qx::DriveFeatureSet(4).BlocksStamp.empty());
  EXPECT_TRUE(AP_FeatureSet.BlocksStamp.empty());

  // Geometry that something would divide by is refused before anything changes.
  for (std::size_t at : {1216u + 8, 1216u + 9, 1216u + 13, 1216u + 14}) {
    // A fresh copy for each offset, so that one zero byte at a time is the cause.
    Bytes bad = page_;
    bad[at] = 0;
    EXPECT_EQ(qx::ReadDriveParameterPage(6, bad.data()), kInfoPageBadGeometry);
    EXPECT_FALSE(qx::g_DriveParamSet[6].bFromDrive);
  }
  Bytes bad = page_;
  // The block count has two bytes, and it becomes zero only when both are cleared.
  bad[1216 + 2] = bad[1216 + 3] = 0;
  FlashSetRecord untouched = AP_FlashSet;
  FwSetRecord fw = AP_FwSet;
  FeatureSetRecord feature = AP_FeatureSet;
  // Called directly on local copies; the block count of 1 afterwards shows that the geometry is
  // checked before it is stored.
  EXPECT_EQ(ParseInfoPageFlashSet(nullptr, untouched, fw, feature, bad.data()), kInfoPageBadGeometry);
  EXPECT_EQ(untouched.wBlocks, 1);
}

}  // namespace
