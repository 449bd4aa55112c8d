#include "qxlib/config/gdp_param.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qxlib/config/flash_description.h"
#include "qxlib/config/ldpc_tables.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/instance.h"
#include "tests/support/trace_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint16_t Le16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

// Eight dies on two channels and four CEs, one LUN per CE, loader blocks 1 and 3 everywhere.
void SmallDriveSettings() {
  ResetSettingsRecords();
  ResetParameterRecords();
  ResetInstanceTables();
  auto& f = AP_FlashSet;
  f.ucFlashVendor = 2;
  f.ucFlashType = 3;
  f.wBlocks = 0x0FA0;
  f.wPages = 0x0480;
  f.wPageSize = 16;
  f.ucDiePerCE = 1;
  f.ucPlanes = 4;
  f.ucLdpcMode = 2;
  f.ucInterfaceType = 9;
  f.ucChannel = 2;
  f.ucBankNum = 4;
  f.wSpareByte = 0x0830;
  f.bRowBlockShift = 10;
  f.bRowPageShift = 11;
  f.bRowLunShift = 1;
  f.bRowPlaneShift = 2;
  f.bPageShift = 12;
  f.bBlockShift = 10;
  f.bStpuShift = 7;
  auto& s = AP_INIState;
  s.FlashUniName = "B47R512";
  s.GDPFunBitMap = 0x5A;
  s.bVirCntPerDie = 1;
  s.MaxPhyBank = 4;
  s.DramProfile = 5;
  s.DramSize = 0x10400;  // only the low 16 bits travel
  s.SandiskBic4ChangeID = 1;
  for (int i = 0; i < 8; ++i) s.MPFwChannelSet[i] = static_cast<BYTE>(7 - i);
  for (int i = 0; i < 4; ++i) s.MPFwBankSet[i] = static_cast<BYTE>(i);
  std::memset(s.bRemapDieMap, 0xFF, sizeof s.bRemapDieMap);
  for (int ch = 0; ch < 2; ++ch)
    for (int ce = 0; ce < 4; ++ce) {
      s.bRemapDieMap[ch][ce] = static_cast<BYTE>((ch << 4) | ce);
      s.bDieStatus[ch][ce] = 1;
    }
  for (int ch = 0; ch < 8; ++ch)
    for (int ce = 0; ce < 4; ++ce) {
      AP_Instance[3].aLoaderBlockNo[ch][ce][0] = 1;
      AP_Instance[3].aLoaderBlockNo[ch][ce][1] = 3;
    }
  AP_RDT_Param.RunSortingMode = 2;
  auto& t = AP_FwSet.timing_setting_after_setfeature;
  t.TimingClass = 1;
  t.wFreqVal = 533;
  t.Matrix_Odt_En = 1;
  t.Lcdl_Auto_Update[7] = 0x11223344;
  t.ClockWord[0] = 0xCAFEBABE;
  t.Controller_Odt = 0x0102;
  AP_FwSet.init_timing_setting.wFreqVal = 166;
  AP_FwSet.init_timing_setting.Timing_Mode = 4;
  AP_FwSet.MatrixOdt[0][0] = 0xA1A2A3A4;
  AP_FwSet.MatrixOdt[3][7] = 0xB1B2B3B4;
}

class GdpParamTest : public ::testing::Test {
 protected:
  void SetUp() override { SmallDriveSettings(); }
  void TearDown() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetInstanceTables();
  }
  Bytes Init() {
    Bytes block(kGdpInitBlockBytes, 0xEE);
    EXPECT_TRUE(Write_GDP_Init_Param(3, block.data()));
    return block;
  }
};

TEST_F(GdpParamTest, InitBlockGoldenBytes) {
  const Bytes b = Init();
  const Bytes head(b.begin(), b.begin() + 32);
  const Bytes expected_head = {0x02, 0x03, 0xA0, 0x0F, 0x80, 0x04, 0x10, 0x00, 0x01, 0x04, 0x02, 0x09, 0x02, 0x04, 0x30, 0x08,
                               0,    0,    0,    0,    0,    0,    0,    0x5A, 10,   11,   1,    2,    0,    12,   10,   7};
  EXPECT_EQ(head, expected_head);
  // Loader blocks 1 and 3 -> 0x0A where a die is, 0 elsewhere.
  for (int ch = 0; ch < 8; ++ch)
    for (int ce = 0; ce < 4; ++ce) EXPECT_EQ(b[32 + ch * 4 + ce], ch < 2 ? 0x0A : 0) << ch << "/" << ce;
  EXPECT_EQ(Bytes(b.begin() + 64, b.begin() + 76), (Bytes{7, 6, 5, 4, 3, 2, 1, 0, 0, 1, 2, 3}));
  EXPECT_EQ(b[76], 22);  // B47R
  EXPECT_EQ(b[77], 2);
  EXPECT_EQ(Le16(b, 80), 2928);
  EXPECT_EQ(Le16(b, 112), 5276);
  // Timing parts: data-rate codes (166 MHz has none), a few fields.
  EXPECT_EQ(Le16(b, 176 + 2), 0);
  EXPECT_EQ(b[176 + 4], 4);
  EXPECT_EQ(b[432], 1);
  EXPECT_EQ(Le16(b, 432 + 2), 1066);
  EXPECT_EQ(b[432 + 13], 1);
  EXPECT_EQ(Bytes(b.begin() + 432 + 48, b.begin() + 432 + 52), (Bytes{0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(Bytes(b.begin() + 432 + 148, b.begin() + 432 + 152), (Bytes{0xBE, 0xBA, 0xFE, 0xCA}));
  EXPECT_EQ(Le16(b, 432 + 210), 0x0102);
  // Die status, die list (CE-major: channel 0 and 1 of CE 0, then CE 1 ...) and reverse map.
  EXPECT_EQ(b[688], 1);
  EXPECT_EQ(b[688 + 8], 0);
  const Bytes list(b.begin() + 720, b.begin() + 728);
  EXPECT_EQ(list, (Bytes{0x00, 0x01, 0x08, 0x09, 0x10, 0x11, 0x18, 0x19}));
  EXPECT_EQ(b[728], 0xFF);
  EXPECT_EQ(b[784 + 0], 0);      // CE 0 channel 0
  EXPECT_EQ(b[784 + 1], 1);      // CE 0 channel 1
  EXPECT_EQ(b[784 + 3 * 8 + 1], 7);
  EXPECT_EQ(b[784 + 2], 0xFF);
  EXPECT_EQ(Le16(b, 912), 5);
  EXPECT_EQ(Le16(b, 914), 0x0400);
  EXPECT_EQ(b[916], 1);
  for (std::size_t i = 917; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST_F(GdpParamTest, LoaderBlockMaskAndBinTypeEdges) {
  auto& s = AP_INIState;
  AP_Instance[3].aLoaderBlockNo[0][0][0] = 2;
  AP_Instance[3].aLoaderBlockNo[0][0][1] = 2;    // same block twice: one bit
  AP_Instance[3].aLoaderBlockNo[1][1][1] = 200;  // no bit fits 8 bits
  AP_Instance[3].aLoaderBlockNo[5][0][0] = 1;    // no die there: 0
  s.FlashUniName = "ZZZZ1";
  AP_FlashSet.ucLdpcMode = 0;
  AP_RDT_Param.RunSortingMode = 3;
  const Bytes b = Init();
  EXPECT_EQ(b[32], 0x04);
  EXPECT_EQ(b[32 + 4 + 1], 0x02);
  EXPECT_EQ(b[32 + 20], 0);
  EXPECT_EQ(b[76], 0);
  EXPECT_EQ(b[77], 0);
  EXPECT_EQ(Le16(b, 80), 0);
  EXPECT_EQ(Le16(b, 112), 0);
}

TEST_F(GdpParamTest, DieListPassesLunsAndLimits) {
  auto& s = AP_INIState;
  std::uint8_t list[64];
  std::uint8_t reverse[128];
  int entries = 0;

  // Sixteen dies, two passes: 32 entries; the reverse map holds the first pass.
  for (int ch = 0; ch < 4; ++ch)
    for (int ce = 0; ce < 4; ++ce) s.bRemapDieMap[ch][ce] = static_cast<BYTE>((ch << 4) | ce);
  s.bVirCntPerDie = 2;
  ASSERT_TRUE(qx::BuildDieList(list, reverse, entries));
  EXPECT_EQ(entries, 32);
  EXPECT_EQ(list[16], list[0]);
  EXPECT_EQ(list[31], list[15]);
  EXPECT_EQ(reverse[3 * 8 + 3], 15);
  EXPECT_EQ(list[32], 0xFF);

  // Five passes of sixteen would pass 64 entries: refused.
  s.bVirCntPerDie = 5;
  EXPECT_FALSE(qx::BuildDieList(list, reverse, entries));
  Bytes block(kGdpInitBlockBytes);
  EXPECT_FALSE(Write_GDP_Init_Param(3, block.data()));

  // Two LUNs per CE over two CE positions: E = CE + 2 x LUN in its low nibble.
  s.bVirCntPerDie = 1;
  AP_FlashSet.ucDiePerCE = 2;
  s.MaxPhyBank = 2;
  std::memset(s.bRemapDieMapMultiLun, 0xFF, sizeof s.bRemapDieMapMultiLun);
  s.bRemapDieMapMultiLun[0][0] = 0x00;  // ch 0, CE 0, LUN 0
  s.bRemapDieMapMultiLun[1][0] = 0x13;  // ch 1, CE 1, LUN 1
  s.bRemapDieMapMultiLun[0][1] = 0x02;  // ch 0, CE 0, LUN 1
  ASSERT_TRUE(qx::BuildDieList(list, reverse, entries));
  EXPECT_EQ(entries, 3);
  EXPECT_EQ(list[0], 0x00);
  EXPECT_EQ(list[1], (1 << 6) | (1 << 3) | 1);
  EXPECT_EQ(list[2], 1 << 6);
  EXPECT_EQ(reverse[0], 0);
  EXPECT_EQ(reverse[64 + 8 + 1], 1);
  EXPECT_EQ(reverse[64], 2);

  // LUN 2 and 3 positions lie past the reverse map: the list still takes them, the map does not.
  AP_FlashSet.ucDiePerCE = 4;
  s.bRemapDieMapMultiLun[2][0] = 0x24;  // ch 2, LUN 2
  ASSERT_TRUE(qx::BuildDieList(list, reverse, entries));
  EXPECT_EQ(entries, 4);
  EXPECT_EQ(list[2], (2 << 6) | 2);  // (a, b) order: it comes before the die of column 1
  EXPECT_EQ(list[3], 1 << 6);
  EXPECT_EQ(reverse[64], 3);
  for (int i = 0; i < 128; ++i) EXPECT_NE(reverse[i], 2) << i;

  s.MaxPhyBank = 0;
  EXPECT_FALSE(qx::BuildDieList(list, reverse, entries));
}

TEST_F(GdpParamTest, ImagePatchesKeepTheImageBytesTheyDoNotOwn) {
  Bytes part(32768, 0x5C);
  TraceCapture trace;
  EXPECT_TRUE(Write_Tamrik_GDP_FW_DPD_Param(3, part.data(), part.size()));
  // Only the patch traces the LDPC sizes; the init block does not.
  EXPECT_TRUE(trace.Contains("pInitData->ldpc_encode.par_len = 2928\npInitData->ldpc_decode.dec_max = 5276\n"));
  trace.Clear();
  Bytes init = Init();
  EXPECT_TRUE(trace.Contains("######### - pInitData->bMaxBanks is 4\n"));
  EXPECT_FALSE(trace.Contains("par_len")) << trace.All();
  for (std::size_t i = 0; i < 917; ++i) {
    // Field bytes match the init block; bytes no field covers keep the image's 0x5C.
    const bool unowned = (i >= 16 && i <= 22) || i == 78 || i == 79 || (i >= 82 && i <= 111) ||
                         (i >= 114 && i <= 175) || (i >= 176 + 14 && i <= 176 + 15) ||
                         (i >= 176 + 212 && i <= 431) || (i >= 432 + 14 && i <= 432 + 15) ||
                         (i >= 432 + 212 && i <= 687);
    ASSERT_EQ(part[1248 + i], unowned ? 0x5C : init[i]) << i;
  }
  EXPECT_EQ(part[1247], 0x5C);
  EXPECT_EQ(part[1248 + 917], 0x5C);

  // An unknown BIN type leaves byte 76 as the image had it.
  AP_INIState.FlashUniName = "QQQQ";
  EXPECT_TRUE(Write_Tamrik_GDP_FW_DPD_Param(3, part.data(), part.size()));
  part[1248 + 76] = 0x5C;
  EXPECT_TRUE(Write_Tamrik_GDP_FW_DPD_Param(3, part.data(), part.size()));
  EXPECT_EQ(part[1248 + 76], 0x5C);

  // Timing: byte 13 is 0 unless matrix ODT is on; the ODT area follows only a non-zero byte 13.
  Bytes tmc(32768, 0x5C);
  EXPECT_TRUE(Write_Tamrik_GDP_FW_TMC_Param(0, tmc.data(), tmc.size()));
  EXPECT_EQ(Le16(tmc, 512 + 2), 1066);
  EXPECT_EQ(tmc[512 + 13], 0);
  EXPECT_EQ(tmc[512 + 14], 0x5C);
  EXPECT_EQ(tmc[512 + 212], 0x5C);
  EXPECT_EQ(tmc[768], 0x5C);
  AP_INIState.EnMatrixOdt = 1;
  EXPECT_TRUE(Write_Tamrik_GDP_FW_TMC_Param(0, tmc.data(), tmc.size()));
  EXPECT_EQ(tmc[512 + 13], 1);
  EXPECT_EQ(Bytes(tmc.begin() + 768, tmc.begin() + 772), (Bytes{0xA4, 0xA3, 0xA2, 0xA1}));
  EXPECT_EQ(Bytes(tmc.begin() + 768 + 124, tmc.begin() + 768 + 128), (Bytes{0xB4, 0xB3, 0xB2, 0xB1}));
  EXPECT_EQ(tmc[768 + 128], 0);
  EXPECT_EQ(tmc[768 + 255], 0);
  EXPECT_EQ(tmc[768 + 256], 0x5C);
}

TEST_F(GdpParamTest, LdpcTablesBySizeAndTooSmallParts) {
  struct Case {
    BYTE mode;
    std::size_t decoder;
    std::size_t encoder;
  };
  for (const Case c : {Case{0, 5312, 2940}, Case{1, 5312, 2940}, Case{2, 5276, 2928}, Case{3, 5240, 2916},
                       Case{4, 5240, 2916}, Case{7, 5312, 2940}}) {
    SCOPED_TRACE(int{c.mode});
    AP_FlashSet.ucLdpcMode = c.mode;
    Bytes part(17572, 0x5C);
    ASSERT_TRUE(Write_Tamrik_GDP_FW_LDPC_Table(0, part.data(), part.size()));
    const auto decoder = qx::PlaceholderLdpcDecoderTable(c.mode);
    const auto encoder = qx::PlaceholderLdpcEncoderTable(c.mode);
    ASSERT_EQ(decoder.size(), c.decoder);
    ASSERT_EQ(encoder.size(), c.encoder);
    EXPECT_TRUE(std::equal(decoder.begin(), decoder.end(), part.begin() + 4096));
    EXPECT_TRUE(std::equal(encoder.begin(), encoder.end(), part.begin() + 14632));
    EXPECT_EQ(part[4096 + c.decoder], 0x5C);
    EXPECT_EQ(part[4095], 0x5C);
  }
  Bytes small(17571, 0x5C);
  AP_FlashSet.ucLdpcMode = 1;
  EXPECT_FALSE(Write_Tamrik_GDP_FW_LDPC_Table(0, small.data(), small.size()));
  EXPECT_FALSE(Write_Tamrik_GDP_FW_DPD_Param(3, small.data(), 2164));
  EXPECT_FALSE(Write_Tamrik_GDP_FW_TMC_Param(0, small.data(), 1023));
  EXPECT_EQ(small, Bytes(17571, 0x5C));
}

}  // namespace
