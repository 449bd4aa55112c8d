/*
 * Tests the checks that look for the tool's image files, validate them and copy their headers into
 * the global records. MakeImage builds a synthetic firmware image in memory, a test may damage it,
 * and the fixture's temporary tool folder holds it on disk while a check runs. Results are read
 * from three places: the return value, the ImageCheckReport, and records such as AP_Bins,
 * AP_GDPBins and AP_Param. MessageRecorder holds the message texts, so tests with several checks
 * clear it before a step that compares them.
 */
#include "qxlib/config/image_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "tests/support/message_recorder.h"
#include "tests/support/temp_tool_folder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low 16 bits with the low byte first, whatever the byte order of the host: 0x1234 is
// stored as 34 12.
void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = (v >> 8) & 0xFF;
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}

// Length and address go into the header table of the image, while enable and checksum go into the
// last four bytes of the part itself.
struct TestPart {
  std::uint32_t length;
  std::uint32_t address;
  std::uint16_t enable;
  std::uint16_t checksum;
};

// A firmware code image with parts from 0x3000 on, each part's bytes = its index + 1.
Bytes MakeImage(const std::vector<TestPart>& parts, const std::string& version = "ZTSYS_A01003004000050607") {
  // Parts lie one after another from 0x3000, so lengths of 0x1000 and 0x800 give offsets 0x3000
  // and 0x4000 and an image of 0x4800 bytes.
  std::size_t at = 0x3000;
  std::vector<std::size_t> offsets;
  for (const auto& p : parts) {
    offsets.push_back(at);
    at += p.length;
  }
  Bytes image(at, 0);
  std::memcpy(image.data(), "KVS77_FWTAG_V001", 16);
  Put16(image, 0x12, static_cast<std::uint32_t>(parts.size()));
  image[0x20] = 0xA0;
  Put32(image, 0x28, 0x12345678);
  // The ramps here and below make each byte show its own position, so a copy that starts or ends
  // at the wrong place is noticed.
  for (int i = 0; i < 256; ++i) image[0x170 + i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 32; ++i) image[0x270 + i] = static_cast<std::uint8_t>(0x40 + i);
  for (int i = 0; i < 3072; ++i) image[0x400 + i] = static_cast<std::uint8_t>(i * 3);
  // At most 64 bytes are copied; a shorter text is ended by the zeros the image was filled with.
  std::memcpy(image.data() + 0x11C0, version.data(), std::min<std::size_t>(version.size(), 64));
  // Ten pairs of offset and length, used only by the sort mode test; no two pairs are alike, so a
  // mixed-up pair shows.
  for (int p = 0; p < 10; ++p) Put32(image, 0x2000 + 8 * p, 0x100 * (p + 1)), Put32(image, 0x2004 + 8 * p, p + 7);
  for (std::size_t j = 0; j < parts.size(); ++j) {
    // The fill has to come before the two words, which overwrite the end of the part. A part
    // therefore needs at least 4 bytes.
    std::memset(image.data() + offsets[j], static_cast<int>(j + 1), parts[j].length);
    Put16(image, offsets[j] + parts[j].length - 4, parts[j].enable);
    Put16(image, offsets[j] + parts[j].length - 2, parts[j].checksum);
    // Table rows are 16 bytes apart, with length at 0x74, address at 0x78 and file offset at 0x7C.
    // Row 15 ends at 0x170, just where the 256-byte ramp starts; a 17th row runs into it, which
    // only the refused 17-part image does.
    Put32(image, 0x74 + 16 * j, parts[j].length);
    Put32(image, 0x78 + 16 * j, parts[j].address);
    Put32(image, 0x7C + 16 * j, static_cast<std::uint32_t>(offsets[j]));
  }
  return image;
}

// Gives each test its own tool folder and freshly reset records, so files and paths from one test
// can't satisfy a check in another.
class ImageFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    folder_ = std::make_unique<TempToolFolder>();
  }
  void TearDown() override {
    folder_.reset();
    ResetSettingsRecords();
    ResetParameterRecords();
  }
  TempToolFolder& folder() { return *folder_; }

  MessageRecorder messages_;
  std::unique_ptr<TempToolFolder> folder_;
};

TEST_F(ImageFilesTest, DecoratesVersionTexts) {
  // The first six characters are dropped and the rest is cut into fields of 1, 2, 3, 3, 5, 2 and 2
  // characters. A text that ends early leaves the later fields short or empty, but the six dots
  // stay.
  EXPECT_EQ(qx::DecorateVersion("ZTSYS_A01003004000050607"), "(A.01.003.004.00005.06.07)");
  EXPECT_EQ(qx::DecorateVersion("ZTSYS_A0100"), "(A.01.00....)");
  EXPECT_EQ(qx::DecorateVersion("ZTS"), "(......)");
}

TEST_F(ImageFilesTest, HeaderTableOfFirmwareImages) {
  const std::vector<TestPart> good = {{0x1000, 0x100000, 0x00A1, 0x1234}, {0x800, 0x200000, 0x00A3, 0xBEEF}};
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
    int result;
  };
  // Each case changes a single thing in a valid image. Part 1 starts at 0x4000 and ends with the
  // file at 0x4800, so a length of 0x801 is one byte too long. Offset 0xFFFFFFF0 plus length
  // 0x1000 would be 0xFF0 in 32 bits and look as if it fitted. A length of 3 has no room for the
  // enable and checksum words.
  const Case cases[] = {
      {"valid", [](Bytes&) {}, 1},
      {"tag differs in its last byte", [](Bytes& b) { b[15] = '2'; }, 0},
      {"tag differs in its first byte", [](Bytes& b) { b[0] = 'k'; }, 0},
      {"17 parts", [](Bytes& b) { Put16(b, 0x12, 17); }, 0},
      {"part past the end", [](Bytes& b) { Put32(b, 0x74 + 16, 0x801); }, 0},
      {"length under 4", [](Bytes& b) { Put32(b, 0x74, 3); }, 0},
      {"offset wraps", [](Bytes& b) { Put32(b, 0x7C, 0xFFFFFFF0u); }, 0},
      {"truncated before the version text", [](Bytes& b) { b.resize(0x11C8); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetParameterRecords();
    messages_.Clear();
    // A marker no valid image leaves behind: finding 99 after a refusal shows that the header was
    // not copied.
    AP_Bins.ucCodeCnt = 99;
    Bytes image = MakeImage(good);
    c.mutate(image);
    folder().Write("SYS/ABCDEFGH.bin", image);
    qx::ImageCheckReport report;
    EXPECT_EQ(qx::CheckFWBinNamed(1, "ABCDEFGH.bin", report), c.result);
    // The path is recorded for refused images too; only the header content is held back.
    EXPECT_EQ(AP_Bins.sBinFile.str(), folder().Path("SYS/ABCDEFGH.bin"));
    if (c.result == 0) {
      EXPECT_EQ(messages_.Texts(),
                std::vector<std::string>{"Bin CheckSum file \"" + folder().Path("SYS/ABCDEFGH.bin") + "\"!"});
      EXPECT_EQ(messages_.Messages()[0].caption, "Error");
      EXPECT_FALSE(report.show_status);
      EXPECT_FALSE(report.version_read);
      EXPECT_EQ(AP_Bins.ucCodeCnt, 99);
      EXPECT_EQ(AP_Bins.ucPartCnt[0], 0);
    } else {
      EXPECT_TRUE(messages_.Texts().empty());
    }
  }
}

TEST_F(ImageFilesTest, ValidImageFillsEveryRowInMpMode) {
  folder().Write("SYS/ABCDEFGH.bin", MakeImage({{0x1000, 0x100000, 0x00A1, 0x1234},
                                                {0x800, 0x200000, 0x00A3, 0xBEEF},
                                                {0x400, 0x2000000, 0x0001, 0x0F0F}}));
  qx::ImageCheckReport report;
  ASSERT_EQ(qx::CheckFWBinNamed(0, "ABCDEFGH.bin", report), 1);
  EXPECT_TRUE(report.show_status);
  EXPECT_EQ(report.status_text, "ABCDEFGH.bin(A.01.003.004.00005.06.07)");
  EXPECT_EQ(report.version, "ZTSYS_A01003004000050607");
  EXPECT_EQ(AP_Bins.ucCodeCnt, 7);
  EXPECT_EQ(AP_Bins.sSpiBinFile.str(), "");
  // In this mode all seven rows are filled from the same image and must be alike.
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(AP_Bins.ucPartCnt[i], 3);
    EXPECT_EQ(AP_Bins.dwLength[i][0], 0x1000u);
    EXPECT_EQ(AP_Bins.dwOffset[i][1], 0x200000u);
    // The place in the file, 0x3000 plus the 0x1000 bytes of part 0, as opposed to the address
    // 0x200000 checked above.
    EXPECT_EQ(AP_Bins.dwBinOffset[i][1], 0x4000u);
    EXPECT_EQ(AP_Bins.wEnable[i][0], 0x00A1);
    EXPECT_EQ(AP_Bins.wCheckSum[i][1], 0xBEEF);
    EXPECT_EQ(AP_Bins.wEnable[i][2], 0x0001);
    EXPECT_EQ(AP_Bins.wCheckSum[i][2], 0x0F0F);
  }
  EXPECT_EQ(AP_Bins.wCertLength, 3072);
  // 9213 cut to a byte is 253; this is the last certificate byte, so it proves the full 3072 were
  // copied.
  EXPECT_EQ(AP_Bins.bCertData[3071], static_cast<std::uint8_t>(3071 * 3));
  EXPECT_EQ(AP_Bins.bSlotInfo[0], 0x40);
  EXPECT_EQ(AP_Bins.bSlotInfo[31], 0x5F);
  EXPECT_EQ(AP_Bins.bHeaderTable[255], 255);
  EXPECT_EQ(AP_Bins.HeaderByteA, 0xA0);
  EXPECT_EQ(AP_Bins.HeaderDwordF, 0x12345678u);
  EXPECT_EQ(AP_RDT_PARA_MAP.dwTMCOffset, 0u);  // MP mode leaves the sorting map alone
}

TEST_F(ImageFilesTest, SortModeReadsOneRowAndTheParameterMap) {
  AP_INIState.ToolMode = 1;
  folder().Write("SORT/SORT.bin", MakeImage({{0x1000, 0, 0x00A1, 1}}, ""));
  qx::ImageCheckReport report;
  // The name passed in is ignored in this mode: only SORT/SORT.bin exists, and the check still
  // succeeds.
  ASSERT_EQ(qx::CheckFWBinNamed(1, "IGNORED.bin", report), 1);
  EXPECT_EQ(report.status_text, "SORT.bin");  // empty version: bare name
  EXPECT_EQ(AP_Bins.sSpiBinFile.str(), folder().Path("SORT/sort_spi.bin"));
  EXPECT_EQ(AP_Bins.ucCodeCnt, 1);
  EXPECT_EQ(AP_Bins.ucPartCnt[0], 1);
  EXPECT_EQ(AP_Bins.ucPartCnt[1], 0);
  // Pairs at 0x2000: pair p = (0x100 (p + 1), p + 7); pair 6 is skipped.
  EXPECT_EQ(AP_RDT_PARA_MAP.dwDecodeLDPCOffset, 0x100u);
  EXPECT_EQ(AP_RDT_PARA_MAP.dwDecodeLDPCLength, 7u);
  // Pair 4 gives offset 0x500, pair 5 length 12, and after the gap pair 7 gives 0x800 and pair 9
  // gives 0xA00 with length 16.
  EXPECT_EQ(AP_RDT_PARA_MAP.dwCmdBinAOffset, 0x500u);
  EXPECT_EQ(AP_RDT_PARA_MAP.dwCmdBinBLength, 12u);
  EXPECT_EQ(AP_RDT_PARA_MAP.dwDPDOffset, 0x800u);
  EXPECT_EQ(AP_RDT_PARA_MAP.dwTMCOffset, 0xA00u);
  EXPECT_EQ(AP_RDT_PARA_MAP.dwTMCLength, 16u);
}

TEST_F(ImageFilesTest, MissingImageIsAnErrorOnlyWhenReportedForADownload) {
  qx::ImageCheckReport report;
  // Stays 5 through all four calls, as a missing file must not touch the record.
  AP_Bins.ucCodeCnt = 5;
  // The four calls go through the combinations of the first argument and test item flag 8. Only
  // when both are 1 does the missing file count as a failure; the other three return 1 without a
  // message.
  EXPECT_EQ(qx::CheckFWBinNamed(0, "NOPENOPE.bin", report), 1);
  AP_INIState.TestItemFlags[8] = 1;
  EXPECT_EQ(qx::CheckFWBinNamed(0, "NOPENOPE.bin", report), 1);
  AP_INIState.TestItemFlags[8] = 0;
  EXPECT_EQ(qx::CheckFWBinNamed(1, "NOPENOPE.bin", report), 1);
  EXPECT_TRUE(messages_.Texts().empty());
  AP_INIState.TestItemFlags[8] = 1;
  EXPECT_EQ(qx::CheckFWBinNamed(1, "NOPENOPE.bin", report), 0);
  EXPECT_EQ(messages_.Texts(),
            std::vector<std::string>{"The \"" + folder().Path("SYS/NOPENOPE.bin") + "\" file cann't be found!\n"});
  EXPECT_TRUE(report.show_status);
  EXPECT_EQ(report.status_text, "NOPENOPE.bin");
  EXPECT_FALSE(report.version_read);
  EXPECT_EQ(AP_Bins.ucCodeCnt, 5);
}

TEST_F(ImageFilesTest, IdCodeIsReadOrZeroedWithAMessage) {
  folder().Write("SYS/ABCDEFGH.bin", MakeImage({{0x1000, 0, 0x00A1, 1}}));
  AP_INIState.EnZuzIDCode = 1;
  // Filled with a non-zero value first, so that the zeros checked below must come from the call.
  std::memset(AP_INIState.IdCode, 0x77, sizeof AP_INIState.IdCode);
  qx::ImageCheckReport report;
  // The missing ID code file gives a message but doesn't fail the check.
  EXPECT_EQ(qx::CheckFWBinNamed(0, "ABCDEFGH.bin", report), 1);
  EXPECT_EQ(messages_.Texts(), std::vector<std::string>{"No Zuz ID code file!"});
  EXPECT_EQ(AP_INIState.IdCode[0], 0);
  EXPECT_EQ(AP_INIState.IdCode[31], 0);

  // Longer than the 32-byte field on purpose: the last byte stored has to be 32, and the other
  // eight are left out.
  Bytes id(40);
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
  folder().Write("ZUZ_ID_CODE.hex", id);
  EXPECT_EQ(qx::CheckFWBinNamed(0, "ABCDEFGH.bin", report), 1);
  EXPECT_EQ(AP_INIState.IdCode[0], 1);
  EXPECT_EQ(AP_INIState.IdCode[31], 32);
}

TEST_F(ImageFilesTest, GdpImageReadsEightEntriesAndRefusesOversizedParts) {
  std::vector<TestPart> parts;
  for (int j = 0; j < 10; ++j) parts.push_back({0x100, static_cast<std::uint32_t>(0x1000 * j), 0, 0});
  folder().Write("GDP.bin", MakeImage(parts, "QXGDP_B02004006000080910"));
  qx::ImageCheckReport report;
  ASSERT_EQ(qx::CheckGDPBin(report), 1);
  EXPECT_EQ(report.status_text, "GDP.bin(B.02.004.006.00008.09.10)");
  EXPECT_EQ(AP_GDPBins.sBinFile.str(), folder().Path("GDP.bin"));
  EXPECT_EQ(AP_GDPBins.ucCodeCnt, 1);
  // The count of 10 is kept as read, although only the first eight rows are filled.
  EXPECT_EQ(AP_GDPBins.ucPartCnt[0], 10);
  EXPECT_EQ(AP_GDPBins.dwOffset[0][7], 0x7000u);
  EXPECT_EQ(AP_GDPBins.dwLength[0][7], 0x100u);
  // 0x3000 plus seven parts of 0x100. Row 7 is the last one inside the 240 bytes: it ends exactly
  // at 240, and row 8 would start at 244.
  EXPECT_EQ(AP_GDPBins.dwBinOffset[0][7], 0x3700u);
  EXPECT_EQ(AP_GDPBins.dwLength[0][8], 0u);  // beyond the 240 header bytes that count
  EXPECT_EQ(AP_GDPBins.dwOffset[0][9], 0u);

  struct Case {
    const char* name;
    std::vector<TestPart> parts;
    bool signature;
  };
  // 245761 is one byte more than the 240 KB slot, and 17571 is one byte less than a signed part
  // needs. Each is a single step from a size accepted further down, so both limits are pinned
  // exactly.
  const Case refused[] = {
      {"part over one load slot", {{245761, 0, 0, 0}}, false},
      {"signed part too short for the patches", {{17571, 0, 0, 0}}, true},
      {"17 parts", std::vector<TestPart>(17, TestPart{0x100, 0, 0, 0}), false},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    messages_.Clear();
    Bytes image = MakeImage(c.parts);
    // The text at offset 448 of the first part marks it as signed, which brings in the minimum
    // length.
    if (c.signature) std::memcpy(image.data() + 0x3000 + 448, "QXGDP", 5);
    folder().Write("GDP.bin", image);
    EXPECT_EQ(qx::CheckGDPBin(report), 0);
    EXPECT_EQ(messages_.Texts(), std::vector<std::string>{"Bin CheckSum file \"" + folder().Path("GDP.bin") + "\"!"});
    EXPECT_EQ(AP_GDPBins.ucPartCnt[0], 10);  // the earlier content stays
  }
  // The smallest part the patches fit is accepted; so is the largest that fits a load slot.
  Bytes image = MakeImage({{17572, 0, 0, 0}, {245760, 0x40000, 0, 0}});
  std::memcpy(image.data() + 0x3000 + 448, "QXGDP", 5);
  folder().Write("GDP.bin", image);
  EXPECT_EQ(qx::CheckGDPBin(report), 1);

  std::filesystem::remove(folder().Path("GDP.bin"));
  messages_.Clear();
  EXPECT_EQ(qx::CheckGDPBin(report), 0);
  EXPECT_EQ(messages_.Texts(), std::vector<std::string>{"The \"" + folder().Path("GDP.bin") + "\" file cann't be found!\n"});
  EXPECT_EQ(report.status_text, "GDP.bin");
}

TEST_F(ImageFilesTest, LdpcPagesFollowTheModeAndStopAtTheFirstMissingFile) {
  struct Case {
    int mode;
    const char* rate;
  };
  // Modes 0 to 3 use the rate of the same number, while 4 and 9 fall back to rate 1.
  for (const Case c : {Case{0, "0"}, Case{1, "1"}, Case{2, "2"}, Case{3, "3"}, Case{4, "1"}, Case{9, "1"}}) {
    SCOPED_TRACE(c.mode);
    AP_FlashSet.ucLdpcMode = static_cast<BYTE>(c.mode);
    for (int page = 2; page <= 4; ++page)
      folder().Write(std::string("DAT/ldpc_rate") + c.rate + "_page" + std::to_string(page) + ".bin", "x");
    for (int page = 5; page <= 7; ++page) folder().Write("DAT/ldpc_matrix0_page" + std::to_string(page) + ".bin", "x");
    EXPECT_EQ(qx::CheckLDPCBin(), 1);
    // The field number is one below the page number in the file name here, whereas the matrix 0
    // field below carries the same number as its file.
    EXPECT_EQ(AP_Param.sLdpcPage3Bin.str(), folder().Path(std::string("DAT/ldpc_rate") + c.rate + "_page4.bin"));
    EXPECT_EQ(AP_Param.sLdpc0Page7Bin.str(), folder().Path("DAT/ldpc_matrix0_page7.bin"));
  }
  AP_FlashSet.ucLdpcMode = 2;
  std::filesystem::remove(folder().Path("DAT/ldpc_rate2_page3.bin"));
  // Two files are missing, but one message is expected: the check ends at the rate file and never
  // reaches the matrix files, so the "old" path set next survives.
  std::filesystem::remove(folder().Path("DAT/ldpc_matrix0_page5.bin"));
  AP_Param.sLdpc0Page5Bin = "old";
  EXPECT_EQ(qx::CheckLDPCBin(), 0);
  EXPECT_EQ(messages_.Texts(),
            std::vector<std::string>{"The \"" + folder().Path("DAT/ldpc_rate2_page3.bin") + "\" file cann't be found!\n"});
  EXPECT_EQ(AP_Param.sLdpc0Page5Bin.str(), "old");
}

TEST_F(ImageFilesTest, NandMemoryPageAndMicrocodeEntry) {
  // The first four letters name the folder, and code 7 with clock 600 gives 007_600 below it.
  AP_INIState.FlashUniName = "B47R512G";
  AP_INIState.Clock = 600;
  AP_FlashSet.ucNandMemCode = 7;
  folder().Write("DAT/B47R/007_600/nandmem_B47R_page.bin", "page");
  EXPECT_EQ(qx::CheckNandMemBin(), 1);
  EXPECT_EQ(AP_Param.sNandMem.str(), folder().Path("DAT/B47R/007_600/nandmem_B47R_page.bin"));

  // Mode 1 also needs the microcode file; the call above passed without one.
  AP_INIState.ToolMode = 1;
  EXPECT_EQ(qx::CheckNandMemBin(), 0);  // no ucode.bin
  // Entries: a decoy at a non-multiple of 16 KB, the real one at the last multiple in the file.
  Bytes ucode(3 * 16384 + 16, 0);
  std::memcpy(ucode.data() + 100, "B47R_007_1200", 13);
  std::memcpy(ucode.data() + 3 * 16384, "B47R_007_1200", 13);
  folder().Write("DAT/ucode.bin", ucode);
  messages_.Clear();
  EXPECT_EQ(qx::CheckNandMemBin(), 1);
  EXPECT_EQ(AP_INIState.dwUcodeEntryOffset, 3u * 16384);
  EXPECT_TRUE(messages_.Texts().empty());

  // Wipes the real entry and leaves the decoy at offset 100, which must not be taken in its place.
  std::memset(ucode.data() + 3 * 16384, 0, 16);
  folder().Write("DAT/ucode.bin", ucode);
  EXPECT_EQ(qx::CheckNandMemBin(), 0);
  EXPECT_EQ(messages_.Texts(), std::vector<std::string>{"SORT Nandmem file \"" + folder().Path("DAT/ucode.bin") +
                                                        "\" can not find B47R_007_1200!\n"});
  // A clock without a data rate finds no entry.
  AP_INIState.Clock = 166;
  // The page file for this clock exists, so the failure has to come from the microcode search.
  folder().Write("DAT/B47R/007_166/nandmem_B47R_page.bin", "page");
  EXPECT_EQ(qx::CheckNandMemBin(), 0);
}

TEST_F(ImageFilesTest, UefiAndOpalFilesAndTheUnusedChecks) {
  EXPECT_EQ(qx::CheckUEFIBin(), 0);
  EXPECT_EQ(qx::CheckOPALBin(), 0);
  // One message from each of the two failed checks.
  EXPECT_EQ(messages_.Texts().size(), 2u);
  folder().Write("DAT/NvmExpressDxe.rom", "u");
  folder().Write("DAT/opal.bin", "o");
  EXPECT_EQ(qx::CheckUEFIBin(), 1);
  EXPECT_EQ(qx::CheckOPALBin(), 1);
  EXPECT_EQ(AP_Param.sUEFIBin.str(), folder().Path("DAT/NvmExpressDxe.rom"));
  EXPECT_EQ(AP_Param.sOPALBin.str(), folder().Path("DAT/opal.bin"));
  // No sort image was written in this test: the check only records the path and returns 1 without
  // looking for the file.
  EXPECT_EQ(qx::CheckSORTBin(), 1);
  EXPECT_EQ(AP_SortBins.sBinFile.str(), folder().Path("SORT/SORT.bin"));
  EXPECT_EQ(qx::CheckNandMenUpdateBin(), 1);
}

}  // namespace
