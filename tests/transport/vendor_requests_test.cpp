/*
 * Checks the request builders in qx::vc, which turn typed arguments into a command block plus its
 * data direction, sector count, name and trace style. One table pairs built requests with the
 * values expected of them, and a single test walks it, comparing blocks as hex text. The remaining
 * tests look at finer points that one row per command cannot show: how flag bits combine with
 * bytes from the caller, and which trace style a request carries. They examine returned values
 * alone, so neither a device nor any call order is involved.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qxlib/transport/vendor_requests.h"

using qx::VendorData;
using qx::VendorRequest;
using qx::VendorTrace;
namespace vc = qx::vc;

namespace {

// Formats only the first block.length bytes, in uppercase with single spaces between them and none
// at the ends, so the text also shows how long the block is. A zero length gives an empty string.
std::string Hex(const VendorCmdBlock& block) {
  std::string text;
  // Room for the longest piece: a space, two digits and the terminator.
  char two[4];
  for (int i = 0; i < block.length; ++i) {
    // The separator belongs to the byte after it, so byte 0 prints as "FF" and byte 1 as " E5".
    std::snprintf(two, sizeof two, i ? " %02X" : "%02X", block.bytes[i]);
    text += two;
  }
  return text;
}

// One row of the table: a request already built, then the values its fields must have. The name
// doubles as the label printed when a check on the row fails.
struct RequestCase {
  VendorRequest request;
  const char* block;  // the whole block as sent (12 or 16 bytes)
  // Rows with VendorData::None expect 0 sectors; rows with In or Out expect at least 1.
  VendorData data;
  int sectors;
  // Compared exactly, spelling and spaces included. It is not a unique key: GDP_LCDL_Test and
  // GDP_CmdGetLcdl carry the same name.
  const char* name;
};

// Every command of the set: arguments -> exact block, length, data phase and trace name.
const std::vector<RequestCase>& Cases() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid.
  // Multi-byte arguments mostly go high byte first, so 0x0600D104 becomes 06 00 D1 04. The sector
  // count comes from the arguments and is not in the block, except where it is derived:
  // GDP_CmdWriteSPI with 0x1000 bytes gives 0x1000 / 512 = 8 sectors, while the row with length 1
  // passes its 8 explicitly.
  static const std::vector<RequestCase> cases = {
      {vc::LDR_CmdJumpToPRAM(2), "FF E5 82 02 00 00 00 00 00 00 00 00", VendorData::None, 0, "VC_LDR_CmdJumpToPRAM"},
      {vc::LDR_CmdJumpToROM(1), "FF E5 83 01 00 00 00 00 00 00 00 00", VendorData::None, 0, "VC_LDR_CmdJumpToROM"},
      {vc::LDR_CmdGetReg(0x0600D104), "FF E5 84 06 00 D1 04 00 00 00 00 00", VendorData::In, 1, "VC_LDR_CmdGetReg"},
      {vc::LDR_CmdWriteRam(0xCCCCCCCC, 32), "FF E5 87 00 CC CC CC CC 00 00 00 00", VendorData::Out, 32,
       "VC_LDR_CmdWriteRam"},
      {vc::LDR_CmdWriteRamRsa(10, 1024, 6), "FF E5 87 0A 00 00 04 00 00 00 00 00 00 00 00 00", VendorData::Out, 6,
       "VC_LDR_CmdWriteRamRsa"},
      {vc::LDR_CmdReadRam(0x81F000, 8), "FF E5 86 00 00 81 F0 00 00 00 00 00", VendorData::In, 8, "VC_LDR_CmdReadRam"},
      {vc::GDP_CmdInitGDP(2), "FF E5 11 00 00 00 00 00 00 00 00 00", VendorData::Out, 2, "VC_GDP_CmdInitGDP"},
      {vc::GDP_CmdGetReturn(), "FF E5 00 00 00 00 00 00 00 00 00 00", VendorData::In, 1, "VC_GDP_CmdGetReturn"},
      {vc::GDP_CmdReadFlashID(3, 0x12, 1), "FF E5 88 03 12 00 00 00 00 00 00 00", VendorData::In, 1,
       "VC_GDP_CmdReadFlashID"},
      {vc::GDP_LCDL_Test(0, 1, 0x11223344, 0x00000050), "FF E5 54 00 01 11 22 33 44 00 00 00 50 00 00 00",
       VendorData::Out, 1, "VC_GDP_LCDL_Test"},
      {vc::GDP_CmdGetLcdl(1), "FF E5 56 01 00 00 00 00 00 00 00 00", VendorData::In, 1, "VC_GDP_LCDL_Test"},
      {vc::GDP_ZQ_Calibration(0), "FF E5 55 00 00 00 00 00 00 00 00 00", VendorData::In, 1, "VC_GDP_ZQ_Calibration"},
      {vc::GDP_CmdPageRead(1, 0x11, 0x0123, 0x0456, 2, 1, 0, 32, false), "FF E5 89 01 11 01 23 04 56 02 01 00",
       VendorData::In, 32, "VC_GDP_CmdPageRead"},
      {vc::GDP_CmdPageWrite(2, 3, 0x0A0B, 0x0C0D, 1, 0x01, 0x07, 3, 32), "FF E5 8A 02 03 0A 0B 0C 0D 01 0D 07",
       VendorData::Out, 32, "VC_GDP_CmdPageWrite"},
      {vc::GDP_CmdPageWriteInterleave(0, 0, 5, 92, 1, 1, 0, 32), "FF E5 4C 00 00 00 05 00 5C 01 01 00",
       VendorData::Out, 32, "VC_GDP_CmdPageWriteInterleave"},
      {vc::GDP_CmdEraseSPI(), "FF E5 0A 00 00 00 00 00 00 00 00 00", VendorData::None, 0, "VC_GDP_CmdEraseSPI"},
      {vc::GDP_CmdWriteSPI(0x10000, 0x1000), "FF E5 0C 00 00 01 00 00 00 00 10 00", VendorData::Out, 8,
       "VC_GDP_CmdWriteSPI"},
      {vc::GDP_CmdWriteSPI(0x1000, 1, 8), "FF E5 0C 00 00 00 10 00 00 00 00 01", VendorData::Out, 8,
       "VC_GDP_CmdWriteSPI"},
      {vc::GDP_CmdBlockErase(255, 255, 0x0102, 1, 0), "FF E5 8B FF FF 01 02 01 00 00 00 00", VendorData::None, 0,
       "VC_GDP_CmdBlockErase"},
      {vc::GDP_CmdScanDefectBad(1), "FF E5 02 01 00 00 00 00 00 00 00 00", VendorData::None, 0,
       "VC_GDP_CmdScanDefectBad"},
      {vc::GDP_CmdGetDefectBadTab(32), "FF E5 31 00 00 00 00 00 00 00 00 00", VendorData::In, 32,
       "VC_GDP_CmdGetDefectBadTab"},
      {vc::GDP_CmdGetFlashModule(1), "FF E5 05 00 00 00 00 00 00 00 00 00", VendorData::In, 1,
       "VC_GDP_CmdGetFlashModule"},
      {vc::GDP_CmdGetCodeBlock(1), "FF E5 07 00 00 00 00 00 00 00 00 00", VendorData::In, 1, "VC_GDP_CmdGetCodeBlock"},
      {vc::GDP_CmdPreCheckCodeBlock(5, 0), "FF E5 3A 07 00 00 00 00 00 00 00 00", VendorData::None, 0,
       "VC_GDP_CmdPreCheckCodeBlock"},
      {vc::GDP_CmdPreCheckCodeBlock(0, 9), "FF E5 3A 00 09 00 00 00 00 00 00 00", VendorData::None, 0,
       "VC_GDP_CmdPreCheckCodeBlock"},
      {vc::GDP_CmdAutoDetect(1), "FF E5 3B 00 00 00 00 00 00 00 00 00", VendorData::In, 1, "VC_GDP_CmdAutoDetect"},
      {vc::GDP_CmdFlashDiagnostic(3, 0x40), "FF E5 21 03 00 00 40 00 00 00 00 00", VendorData::In, 1,
       "VC_GDP_CmdFlashDiagnostic"},
      {vc::GDP_CmdScanResultBlk(10, 1), "FF E5 47 0A 01 00 00 00 00 00 00 00", VendorData::None, 0,
       "VC_GDP_CmdScanResultBlk"},
      {vc::GDP_CmdGetResultBlk(1), "FF E5 48 00 00 00 00 00 00 00 00 00", VendorData::In, 1, "VC_GDP_CmdGetResultBlk"},
      {vc::GDP_CmdSwitchToLegacy(), "FF E5 49 00 00 00 00 00 00 00 00 00", VendorData::None, 0,
       "VC_GDP_CmdSwitchToLegacy"},
      {vc::GDP_CmdDramTest(0x0102, 0x0400), "FF E5 4A 01 02 04 00 00 00 00 00 00", VendorData::None, 0,
       "VC_GDP_CmdDramTest"},
      {vc::GDP_CmdCheckNandTime(1, 2, 3, 0x0405), "FF E5 4B 01 02 03 04 05 00 00 00 00", VendorData::In, 1,
       "VC_GDP_CmdCheckNandTime"},
      {vc::GDP_CmdPcie_LoopBack(), "FF E5 4E 00 00 00 00 00 00 00 00 00", VendorData::None, 0,
       "VC_GDP_CmdPcie_LoopBack"},
      {vc::GDP_CmdSetLoaderBlockMap(1), "FF E5 4D 00 00 00 00 00 00 00 00 00", VendorData::Out, 1,
       "VC_GDP_CmdSetLoaderBlockMap"},
      {vc::GDP_CmdReadEfuse(156, 1), "FF E5 4F 9C 00 00 00 00 00 00 00 00", VendorData::In, 1, "VC_GDP_CmdReadEfuse"},
      {vc::RDT_CmdGetSORTStatus(true, 1), "FF E5 3C 00 01 00 00 00 00 00 00 00", VendorData::In, 1,
       "VC RDT_CmdGetSORTStatus"},
      {vc::RDT_CmdGetSORTStatus(false, 1), "FF E5 3C 00 00 00 00 00 00 00 00 00", VendorData::In, 1,
       "VC RDT_CmdGetSORTStatus"},
      {vc::SYS_ReadPage(1, 2, 0x0304, 0x0506, 3, 1, 0xA1B2C3D4, 32),
       "FF E5 04 01 02 03 04 05 06 03 01 00 A1 B2 C3 D4", VendorData::In, 32, "VC_SYS_ReadPage"},
      {vc::SYS_GetBadUnit(0, 2, 64), "FF E5 00 00 02 00 00 00 00 00 00 00 00 00 00 00", VendorData::In, 64,
       "VC_SYS_GetBadUnit"},
      {vc::SYS_GetFlashID(1, 3, 1), "FF E5 36 01 03 00 00 00 00 00 00 00 00 00 00 00", VendorData::In, 1,
       "VC_SYS_GetFlashID"},
      {vc::SYS_GetEraseCount(0, 0, 64), "FF E5 01 00 00 00 00 00 00 00 00 00 00 00 00 00", VendorData::In, 64,
       "VC_SYS_GetEraseCount"},
      // The chunk index goes low byte first.
      {vc::SYS_GetUartLog(256, 64), "FF E5 21 00 01 00 00 00 00 00 00 00 00 00 00 00", VendorData::In, 64,
       "VC_SYS_GetUartLog"},
      {vc::SYS_GetUartLog(0x1234, 8), "FF E5 21 34 12 00 00 00 00 00 00 00 00 00 00 00", VendorData::In, 8,
       "VC_SYS_GetUartLog"},
      {vc::SYS_GetPSID(), "FF E5 41 00 00 00 00 00 00 00 00 00 00 00 00 00", VendorData::In, 1, "VC_SYS_GetPSID"},
  };
  return cases;
}

// A new command needs only a new row in Cases() to be covered here.
TEST(VendorRequests, EveryCommandBuildsItsExactBlockAndDataPhase) {
  for (const RequestCase& c : Cases()) {
    // The rows share one loop, so without this label a failure would not tell which command it
    // belongs to.
    SCOPED_TRACE(c.name);
    // Covers the length as well as the content: a 12-byte command built with 16 bytes would give
    // four more groups of text and fail.
    EXPECT_EQ(Hex(c.request.block), c.block);
    EXPECT_EQ(c.request.data, c.data);
    EXPECT_EQ(c.request.sectors, c.sectors);
    // Both sides are C strings, so the characters have to be compared; EXPECT_EQ would compare
    // pointers.
    EXPECT_STREQ(c.request.name, c.name);
    // Bytes beyond the block length never carry anything.
    for (std::size_t i = c.request.block.length; i < VendorCmdBlock::kMaxLength; ++i) {
      // Hex stops at the block length, so stray values in the tail are caught only here. For a
      // 12-byte block the check begins at byte 12.
      EXPECT_EQ(c.request.block.bytes[i], 0) << "byte " << i;
    }
  }
}

// Byte 9 of the block is the mode byte and the last argument asks for inheriting: 0x03 with true
// becomes 0x03 | 0x80 = 0x83.
TEST(VendorRequests, PageReadInheritBitOnlyAddsBitSeven) {
  // The mode byte keeps what the caller set; inheriting only ever adds bit 7.
  EXPECT_EQ(vc::GDP_CmdPageRead(0, 0, 0, 0, 0x03, 0, 0, 1, true).block.bytes[9], 0x83);
  // Passing false must not clear a bit 7 that the caller set in the mode itself.
  EXPECT_EQ(vc::GDP_CmdPageRead(0, 0, 0, 0, 0x83, 0, 0, 1, false).block.bytes[9], 0x83);
  // With neither source setting bit 7, the mode passes through unchanged.
  EXPECT_EQ(vc::GDP_CmdPageRead(0, 0, 0, 0, 0x03, 0, 0, 1, false).block.bytes[9], 0x03);
}

// The extra argument is shifted left by two and joined to byte 10: 0x01 with extra 2 gives 0x01 |
// 0x08 = 0x09. Only its two low bits count, so extra 4 adds nothing.
TEST(VendorRequests, PageWriteFoldsTheExtraArgumentIntoBitsTwoAndThree) {
  struct {
    // The row with 0xF0 and 3 shows that the upper bits survive: 0xF0 | 0x0C = 0xFC.
    BYTE byte10, extra, expected;
  } const cases[] = {{0x00, 0, 0x00}, {0x00, 1, 0x04}, {0x01, 2, 0x09}, {0x00, 4, 0x00}, {0xF0, 3, 0xFC}};
  for (const auto& c : cases) {
    // The message casts both inputs to int so that they print as numbers and not as characters.
    EXPECT_EQ(vc::GDP_CmdPageWrite(0, 0, 0, 0, 0, c.byte10, 0, c.extra, 1).block.bytes[10], c.expected)
        << int(c.byte10) << " " << int(c.extra);
  }
}

// The trace style is part of the request, so a builder decides how its command is reported. Three
// calibration commands log success as well as failure, two write commands stay silent, and the
// page read stands for those that log failures alone.
TEST(VendorRequests, TraceStyles) {
  EXPECT_EQ(vc::GDP_LCDL_Test(0, 0, 0, 0).trace, VendorTrace::SuccessAndFailLine);
  EXPECT_EQ(vc::GDP_CmdGetLcdl(0).trace, VendorTrace::SuccessAndFailLine);
  EXPECT_EQ(vc::GDP_ZQ_Calibration(0).trace, VendorTrace::SuccessAndFailLine);
  EXPECT_EQ(vc::GDP_CmdWriteSPI(0, 512).trace, VendorTrace::Silent);
  EXPECT_EQ(vc::GDP_CmdSetLoaderBlockMap(1).trace, VendorTrace::Silent);
  EXPECT_EQ(vc::GDP_CmdPageRead(0, 0, 0, 0, 0, 0, 0, 1, false).trace, VendorTrace::FailLine);
}

}  // namespace
