/*
 * Exercises the builders of the sort parameter page: the retry table lookup, the run settings
 * block, the tool version block, and the full page that places them by an offset map. Inputs
 * travel through process-wide records such as AP_FlashSet, AP_INIState and AP_RDT_Param, which a
 * test fills before it calls a builder with a raw byte buffer. GetRetry also leaves shift counts
 * per port in g_ShiftReadCnt, and the settings block sends those on. Buffers are usually prefilled
 * with a marker byte, so the checks prove both what is written and what is left alone.
 */
#include "qxlib/config/sort_param.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qxlib/config/ldpc_tables.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/instance.h"
#include "tests/support/fast_clock.h"
#include "tests/support/message_recorder.h"
#include "tests/support/temp_tool_folder.h"
#include "tests/support/trace_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, so the bytes 02 01 read as 0x0102. Reading byte by byte also works at odd
// offsets such as 17 and 73, where a cast to a 16-bit pointer would be misaligned.
std::uint16_t Le16(const std::uint8_t* b) { return static_cast<std::uint16_t>(b[0] | (b[1] << 8)); }

// The state under test is global, so it is reset both before and after each test; a value left
// behind would otherwise change the next test's bytes.
class SortParamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resets have to precede the assignments below, which supply the baseline flash every test
    // starts from.
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetInstanceTables();
    folder_ = std::make_unique<TempToolFolder>();
    auto& f = AP_FlashSet;
    f.ucFlashVendor = 3;
    f.ucFlashType = 2;
    f.wBlocks = 4096;
    f.wPages = 1152;
    f.wPageSize = 16;
    f.bPageSector = 32;
    f.ucDiePerCE = 2;
    f.ucPlanes = 4;
    f.ucLdpcMode = 1;
    f.ucNandMemCode = 12;
    AP_INIState.FlashUniName = "BIC3512";
    AP_INIState.Clock = 400;
    AP_INIState.bVirCntPerDie = 1;
    AP_INIState.MaxPhyBank = 1;
    // After the 0xFF fill only entry [0][0] gets a value, so the map describes a single position.
    std::memset(AP_INIState.bRemapDieMapMultiLun, 0xFF, sizeof AP_INIState.bRemapDieMapMultiLun);
    AP_INIState.bRemapDieMapMultiLun[0][0] = 0x00;
  }
  void TearDown() override {
    folder_.reset();
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetInstanceTables();
  }
  // A retry file whose record naming the flash sits at record index `record` (none when < 0).
  void RetryFile(const std::string& name, int record) {
    // Six records of 7 bytes, 42 in total. Record 3, for example, takes bytes 21 to 27. The index
    // must stay below 6, because the copy has no bounds check. The folder name carries the
    // fixture's clock of 400, so changing AP_INIState.Clock would call for another path.
    Bytes file(7 * 6, 0x11);
    if (record >= 0) std::memcpy(file.data() + 7 * record, "BIC3012", 7);
    folder_->Write("DAT/BIC3/012_400/" + name, file);
  }

  MessageRecorder messages_;
  std::unique_ptr<TempToolFolder> folder_;
};

TEST_F(SortParamTest, RetryTableByBinTypeAndRetryType) {
  // One table serves every call in this test, so each call has to overwrite what the previous one
  // left, including the 0xAA tail.
  Bytes table(2048);
  // BIC3, retry type 2: SLC 8 and TLC from the record position (first record -> 1).
  AP_RDT_Param.Retrytype = 2;
  RetryFile("BIC3_012_mem_2.bin", 0);
  ASSERT_TRUE(GetRetry(4, table.data()));
  EXPECT_EQ(qx::g_ShiftReadCnt[4].SLCShiftReadCnt, 8);
  EXPECT_EQ(qx::g_ShiftReadCnt[4].TLCShiftReadCnt, 1);
  // Seven zero bytes come first, then the 42-byte file, then 0xAA filler from byte 49 on. Record 0
  // of the file therefore lands at table byte 7.
  EXPECT_EQ(Bytes(table.begin(), table.begin() + 7), Bytes(7, 0));
  EXPECT_EQ(std::string(table.begin() + 7, table.begin() + 14), "BIC3012");
  EXPECT_EQ(table[7 + 42], 0xAA);
  EXPECT_EQ(AP_Param.sRetrytable.str(), folder_->Path("DAT/BIC3/012_400/BIC3_012_mem_2.bin"));
  // Same file name with the flash at record 3: the count is the record index plus one, hence 4.
  RetryFile("BIC3_012_mem_2.bin", 3);
  ASSERT_TRUE(GetRetry(4, table.data()));
  EXPECT_EQ(qx::g_ShiftReadCnt[4].TLCShiftReadCnt, 4);
  EXPECT_EQ(qx::g_ShiftReadCnt[5].TLCShiftReadCnt, 0);  // other ports keep theirs

  // The eTLC file is chosen when the flag is set; a missing file or record fails.
  AP_INIState.IsETLC = 1;
  // This file exists but holds no matching record, which is the first kind of failure; the iTLC
  // file further down is never created, which is the second.
  RetryFile("BIC3_012_mem_2_eTLC.bin", -1);
  EXPECT_FALSE(GetRetry(4, table.data()));
  AP_INIState.IsETLC = 0;
  AP_INIState.IsITLC = 1;
  // Emptied so that the exact comparison below sees just the message of the missing file.
  messages_.Clear();
  EXPECT_FALSE(GetRetry(4, table.data()));
  EXPECT_EQ(messages_.Texts(), std::vector<std::string>{"The \"" +
                                                        folder_->Path("DAT/BIC3/012_400/BIC3_012_mem_2_iTLC.bin") +
                                                        "\" file cann't be found!\n"});

  struct Case {
    const char* name;
    BYTE retry_type;
    BYTE tlc;
    BYTE slc;
    std::size_t sequence;  // bytes of built-in sequence at the table start
  };
  // Two unusual values, so a case that expects 21 and 22 can only have taken them from the
  // settings.
  AP_RDT_Param.TLCShiftReadCnt = 21;
  AP_RDT_Param.SLCShiftReadCnt = 22;
  // The same name can give different results by retry type: N28A512 yields count 2 and a 30-byte
  // sequence for type 1, but count 16 and no sequence for type 2. The last two rows show that a
  // bin without a table still succeeds, with both counts zero.
  const Case cases[] = {{"B37R512", 1, 21, 22, 0}, {"BIC5512", 2, 21, 22, 0}, {"N28A512", 1, 2, 0, 30},
                        {"N28A512", 2, 16, 0, 0},  {"JGS2512", 0, 2, 0, 14},  {"B16A512", 2, 16, 0, 0},
                        {"BIC4512", 1, 0, 0, 0},   {"XXXX512", 1, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.retry_type));
    AP_INIState.FlashUniName = c.name;
    AP_RDT_Param.Retrytype = c.retry_type;
    // No case expects 99, so a count of 0 must really have been stored and not merely skipped.
    qx::g_ShiftReadCnt[1] = {99, 99};
    ASSERT_TRUE(GetRetry(1, table.data()));
    EXPECT_EQ(qx::g_ShiftReadCnt[1].TLCShiftReadCnt, c.tlc);
    EXPECT_EQ(qx::g_ShiftReadCnt[1].SLCShiftReadCnt, c.slc);
    // Without this guard a length of 0 would make the index wrap around to a huge unsigned value.
    if (c.sequence) {
      EXPECT_EQ(table[c.sequence - 1], std::string(c.name) == "JGS2512" ? 0xF6 : 0xFF);
    }
    EXPECT_EQ(table[c.sequence], 0xAA);
    EXPECT_EQ(table[2047], 0xAA);
  }
  EXPECT_EQ(AP_RDT_Param.TLCShiftReadCnt, 21);  // the settings are not written
}

// Most inputs have unlike high and low bytes, so a swapped byte order or a mixed-up field shows in
// the result.
TEST_F(SortParamTest, RdtSettingBlockGoldenBytes) {
  auto& r = AP_RDT_Param;
  r.SortMaxBadBlockPerPlane = 0x0102;
  r.DeBugBBPerPlane = 0x0F0F;
  r.LDPCTLCThreshold = 0x0304;
  r.LDPCMLCThreshold = 0x0506;
  r.LDPCSLCThreshold = 0x0708;
  r.EnRDTSetRunTime = 1;
  r.NANDTestTime = 0x0A0B;
  r.NANDTotalTestLoops = 0x11223344;
  r.NAND_SLCTestLoops = 0x00055566;
  r.NonSLCReadLoop = 0x0C0D;
  r.SLCReadLoop = 0x0E0F;
  r.bPattern_Index4UI = 0x05;
  r.Test_Pattern_Value1 = 0xAAA1;
  r.Test_Pattern_Value2 = 0xAAA2;
  r.Test_Pattern_Value3 = 0xAAA3;
  r.Block_RW = 3;
  r.BlockUnitStageWR = 5000;  // over 4096 / 2 / 4 = 512 block units per die
  r.SortAllBadBlockPerDrive = 0x2222;
  r.TLCtProgThresholdLower = 0x1357;
  AP_INIState.CheckEraseAllBBNum = 0x42;
  AP_Instance[6].wInfoPageBlockUnit = 0x0BCD;
  qx::g_ShiftReadCnt[6] = {5, 6};
  // 0x99 marks bytes the call leaves alone. The size of 202 ends exactly at the last byte checked,
  // 201.
  Bytes block(202, 0x99);
  SetRDT(block.data(), 6, std::string(60, 'S').c_str());
  const std::uint8_t* b = block.data();
  EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "SORT");
  EXPECT_EQ(Bytes(block.begin() + 4, block.begin() + 8), Bytes(4, 0));
  EXPECT_EQ(Le16(b + 8), 0x0102);
  EXPECT_EQ(Le16(b + 14), 0x0304);  // flash type 2: TLC threshold
  EXPECT_EQ(b[16], 1);
  EXPECT_EQ(Le16(b + 17), 0x0A0B);
  // The 60-character serial is cut to 47 so that its 48-byte field, bytes 19 to 66, still ends in
  // a zero.
  EXPECT_EQ(std::string(block.begin() + 19, block.begin() + 66), std::string(47, 'S'));
  EXPECT_EQ(b[66], 0);
  // The 32-bit loop count is stored as two words, low word first: 0x11223344 becomes 0x3344 and
  // then 0x1122.
  EXPECT_EQ(Le16(b + 73), 0x3344);
  EXPECT_EQ(Le16(b + 75), 0x1122);
  // Index 0x05 has bits 0 and 2 set, which selects values 1 and 3. They are packed without a gap,
  // so value 3 follows directly at 97 and value 2 is dropped.
  EXPECT_EQ(Le16(b + 95), 0xAAA1);
  EXPECT_EQ(Le16(b + 97), 0xAAA3);
  EXPECT_EQ(b[99], 0x99);  // slots beyond the count keep their bytes
  EXPECT_EQ(Le16(b + 112), 0x0C0D);
  EXPECT_EQ(Le16(b + 114), 0x5566);
  EXPECT_EQ(b[121], 5);
  EXPECT_EQ(b[122], 6);
  // A single byte is kept of the threshold: 0x0708 arrives as 0x08, and 0x0177 further down as
  // 0x77.
  EXPECT_EQ(b[142], 0x08);
  EXPECT_EQ(Le16(b + 143), 0x0BCD);
  EXPECT_EQ(b[145], 0x99);  // Block_RW 3 is not sent
  EXPECT_EQ(b[146], 0x99);
  EXPECT_EQ(Le16(b + 165), 512);
  EXPECT_EQ(r.BlockUnitStageWR, 5000);  // lowered only once, before a run
  EXPECT_EQ(Le16(b + 183), 0);         // partial tables off
  EXPECT_EQ(Le16(b + 199), 0x1357);
  EXPECT_EQ(b[201], 0x42);

  // Flash type 0 sends the SLC loops; flash type 1 the MLC thresholds; debug mode its limits.
  AP_FlashSet.ucFlashType = 0;
  SetRDT(block.data(), 6, "");
  EXPECT_EQ(Le16(b + 73), 0x5566);
  EXPECT_EQ(Le16(b + 75), 0);
  EXPECT_EQ(Le16(b + 112), 0x0E0F);
  AP_FlashSet.ucFlashType = 1;
  r.DebugMode = 1;
  r.LDPCSLC_MThreshold = 0x0177;
  AP_INIState.EnPartialTbl = 1;
  SetRDT(block.data(), 6, "");
  EXPECT_EQ(Le16(b + 8), 0x0F0F);
  EXPECT_EQ(Le16(b + 14), 0x0506);
  EXPECT_EQ(b[142], 0x77);
  EXPECT_EQ(Le16(b + 183), 0x2222);
  // The flash type is still 1 here, yet the TLC threshold comes back in place of the MLC one, so
  // this name takes precedence over the type.
  AP_INIState.FlashUniName = "L06B1";
  SetRDT(block.data(), 6, "");
  EXPECT_EQ(Le16(b + 14), 0x0304);

  // SetRDT limits just the value it sends; this call lowers the stored setting itself.
  qx::CapBlockUnitStageWR();
  EXPECT_EQ(r.BlockUnitStageWR, 512);
}

TEST_F(SortParamTest, MptSettingBlock) {
  AP_FlashSet.sFlashFullName = "ABCDEFGHIJKLMNOPQRST";
  AP_OtSet.sMPTVer = "C.0.01.003";
  AP_OtSet.sGDPVer = "A.002";
  AP_OtSet.sMPTime = "2026/12/12 04:50";
  AP_OtSet.sRDTVer = "B.12345678901234567";
  // Sized to end with the last 16-byte field, at 96 to 111, so a longer copy would leave the
  // buffer.
  Bytes block(112, 0x99);
  GetMPTSet(block.data());
  EXPECT_EQ(std::string(block.begin(), block.begin() + 15), "AUTOGETNANDINFO");
  // The name's length precedes its text: 20 characters fill bytes 16 to 35, and byte 36 keeps its
  // marker because no terminator is added.
  EXPECT_EQ(block[15], 20);
  EXPECT_EQ(std::string(block.begin() + 16, block.begin() + 36), "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(block[36], 0x99);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data() + 48)), "C.0.01.003");
  // Ten characters do not fill the 16-byte field; its last byte must be zero and not the marker.
  EXPECT_EQ(block[48 + 15], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data() + 64)), "A.002");
  // Nineteen characters are cut to 16 and fill the field completely, so a reader must go by the
  // field width and not look for a terminator.
  EXPECT_EQ(std::string(block.begin() + 96, block.begin() + 112), "B.12345678901234");
}

TEST_F(SortParamTest, ParameterPageFollowsTheMapAndRefusesOneThatDoesNotFit) {
  FastClock fast;
  TraceCapture trace;
  auto& m = AP_RDT_PARA_MAP;
  // Segments A, B and C follow one another without gaps: 0x0900 + 256 = 0x0A00, and 0x0A00 + 512 =
  // 0x0C00. The TMC block's 16384 bytes from 0x8000 end exactly at the page size of 0xC000.
  m.dwDPDOffset = 0x04E0;
  m.dwCmdBinAOffset = 0x0900, m.dwCmdBinALength = 256;
  m.dwCmdBinBOffset = 0x0A00, m.dwCmdBinBLength = 512;
  m.dwCmdBinCOffset = 0x0C00, m.dwCmdBinCLength = 1024;
  m.dwCmdBinDOffset = 0x3500, m.dwCmdBinDLength = 1024;
  m.dwDecodeLDPCOffset = 0x1400;
  m.dwEncodeLDPCOffset = 0x2900;
  m.dwRetryOffset = 0x3A00;
  m.dwTMCOffset = 0x8000;
  AP_RDT_Param.Retrytype = 1;
  RetryFile("BIC3_012_mem_1.bin", 1);
  // A microcode file whose entry at 16 KB ends 100 bytes into segment D.
  Bytes ucode(16384 + 8192 + 100);
  for (std::size_t i = 0; i < ucode.size(); ++i) ucode[i] = static_cast<std::uint8_t>(i * 7);
  folder_->Write("DAT/ucode.bin", ucode);
  AP_Param.sUcodeBin = folder_->Path("DAT/ucode.bin");
  AP_INIState.dwUcodeEntryOffset = 16384;
  for (int i = 0; i < 16384; ++i) AP_Instance[2].aTmcParamPage[i] = static_cast<std::uint8_t>(i + 1);
  // This switch alone changes nothing: the first call leaves the TMC pattern in place until the
  // timing record's Matrix_Odt_En is set as well.
  AP_INIState.EnMatrixOdt = 1;
  AP_FwSet.MatrixOdt[0][0] = 0xCAFEF00D;

  Bytes page(0xC000, 0x5C);
  ASSERT_TRUE(Write_SORT_FW_PARAM(2, "SERIAL", page.data(), page.size()));
  EXPECT_EQ(page[0x04E0 + 8], 2);                      // dies per CE in the description
  EXPECT_EQ(page[0x04E0 + 16], 0x5C);                  // not owned by the description
  EXPECT_EQ(page[0x0900], ucode[16384 + 256]);
  EXPECT_EQ(page[0x0A00 + 511], ucode[16384 + 512 + 511]);
  EXPECT_EQ(page[0x3500 + 99], ucode[16384 + 8192 + 99]);
  EXPECT_EQ(page[0x3500 + 100], 0);                    // past the end of the file
  EXPECT_EQ(page[0x3500 + 1023], 0);
  EXPECT_TRUE(trace.Contains("######### Over Space - address : 0x6000"));
  const auto decoder = qx::PlaceholderLdpcDecoderTable(1);
  EXPECT_TRUE(std::equal(decoder.begin(), decoder.end(), page.begin() + 0x1400));
  // Three blocks share the retry offset: run settings at 0, retry table at 1024, version block at
  // 3072. With its 112 bytes the last one ends at 3184.
  EXPECT_EQ(std::string(page.begin() + 0x3A00, page.begin() + 0x3A04), "SORT");
  EXPECT_EQ(std::string(page.begin() + 0x3A00 + 19, page.begin() + 0x3A00 + 25), "SERIAL");
  EXPECT_EQ(page[0x3A00 + 121], 2);                    // TLC count from the second record
  EXPECT_EQ(page[0x3A00 + 1024 + 7], 0x11);
  EXPECT_EQ(std::string(page.begin() + 0x3A00 + 3072, page.begin() + 0x3A00 + 3087), "AUTOGETNANDINFO");
  EXPECT_EQ(page[0x8000], 1);
  EXPECT_EQ(page[0x8000 + 12847], static_cast<std::uint8_t>(12848));
  EXPECT_EQ(page[0x8000 + 12848], static_cast<std::uint8_t>(12849));  // matrix ODT of the timing off
  AP_FwSet.timing_setting_after_setfeature.Matrix_Odt_En = 1;
  ASSERT_TRUE(Write_SORT_FW_PARAM(2, "SERIAL", page.data(), page.size()));
  EXPECT_EQ(Le16(page.data() + 0x8000 + 12848), 0xF00D);
  // Before the switch this byte held 0x30 from the TMC pattern, so the zero shows that the matrix
  // block replaces the bytes behind its values too.
  EXPECT_EQ(page[0x8000 + 12848 + 255], 0);

  // A retry file without the record fails the page.
  RetryFile("BIC3_012_mem_1.bin", -1);
  EXPECT_FALSE(Write_SORT_FW_PARAM(2, "SERIAL", page.data(), page.size()));

  // Every block of the map must lie inside the buffer.
  struct Case {
    const char* name;
    DWORD* field;
    DWORD value;
  };
  // TMC and retry miss by one byte: 0x8001 + 16384 passes 0xC000, and 3183 bytes are one short of
  // 3184. The two huge values guard against wrapping: 0x3500 + 0xFFFFFFF0 is 0x34F0 in 32 bits and
  // would look as if it fitted.
  const Case cases[] = {{"TMC", &m.dwTMCOffset, 0x8001},
                        {"segment D length", &m.dwCmdBinDLength, 0xFFFFFFF0u},
                        {"DPD", &m.dwDPDOffset, 0xC000 - 916},
                        {"retry", &m.dwRetryOffset, 0xC000 - 3183},
                        {"decoder", &m.dwDecodeLDPCOffset, 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DWORD saved = *c.field;
    *c.field = c.value;
    Bytes untouched(0xC000, 0x5C);
    EXPECT_FALSE(Write_SORT_FW_PARAM(2, "SERIAL", untouched.data(), untouched.size()));
    // A refusal has to come before the first write, so the entire page must still hold the marker.
    EXPECT_EQ(untouched, Bytes(0xC000, 0x5C));
    *c.field = saved;
  }
}

}  // namespace
