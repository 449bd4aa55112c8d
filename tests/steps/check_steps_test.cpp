// The hardware-check steps against the simulated drive: code-block erase, loader-block search,
// flash ID and module checks, the bus test, the flash interface diagnostics and the DRAM tests.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qxlib/proc/steps_checks.h"
#include "tests/steps/steps_fixture.h"
#include "tests/support/trace_capture.h"

namespace {

using simdrive::Opcode;
using steps_test::kPage;
using steps_test::kPort;
using steps_test::StepsTest;

using Bytes = std::vector<std::uint8_t>;

// Stores the low byte first, so 120 becomes 0x78, 0x00. It writes byte by byte, so p needs no
// alignment, but two bytes must be free there.
void PutLe16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}

class CheckSteps : public StepsTest {
 protected:
  // One buffer serves every step. googletest builds a new fixture per test, so it starts zeroed in
  // each test but keeps its content between calls within one.
  Bytes buffer_ = Bytes(256 * 1024, 0);
};

// The block count is four divided by the planes: 4 planes need block 0 alone, 2 need blocks 0 and
// 1, 1 needs blocks 0 to 3.
TEST_F(CheckSteps, ClearCodeBlockErasesTheBlocksThatHoldCodeForThePlaneCount) {
  const struct {
    BYTE planes;
    std::vector<int> blocks;
  } cases[] = {{4, {0}}, {2, {0, 1}}, {1, {0, 1, 2, 3}}};
  for (const auto& c : cases) {
    faults_->Clear();
    AP_FlashSet.ucPlanes = c.planes;
    EXPECT_TRUE(VP_PROC_ClearCodeBlock(kPort, buffer_.data(), buffer_.size()));
    // The total is checked along with one match per listed block below; together they prove that
    // no other block was erased and none twice.
    EXPECT_EQ(faults_->Matches(Opcode(0x8B)), static_cast<int>(c.blocks.size())) << int(c.planes);
    for (int block : c.blocks) {
      EXPECT_EQ(faults_->Matches(Opcode(0x8B, {{3, 255}, {4, 255}, {5, 0}, {6, BYTE(block)}})), 1) << block;
    }
  }
  // With one plane, block 1 is the second of four erases, so this covers a failure after an erase
  // that succeeded.
  faults_->FailCommand(Opcode(0x8B, {{6, 1}}));
  AP_FlashSet.ucPlanes = 1;
  EXPECT_FALSE(VP_PROC_ClearCodeBlock(kPort, buffer_.data(), buffer_.size()));
}

TEST_F(CheckSteps, LoaderBlockSearchTakesTheFirstTwoGoodBlocksOfEachDie) {
  // Die (0,1): blocks 0 and 2 bad -> 1 and 3. Die (1,0): blocks 0-3 good -> 0 and 1.
  firmware_->Flash().MarkBad({0, 1, 0});
  firmware_->Flash().MarkBad({0, 1, 2});
  ASSERT_TRUE(VP_PROC_GetLoaderBlock(kPort, buffer_.data(), buffer_.size(), 0));
  EXPECT_EQ(AP_Instance[kPort].aLoaderBlockNo[0][1][0], 1);
  EXPECT_EQ(AP_Instance[kPort].aLoaderBlockNo[0][1][1], 3);
  EXPECT_EQ(AP_Instance[kPort].aLoaderBlockNo[1][0][0], 0);
  EXPECT_EQ(AP_Instance[kPort].aLoaderBlockNo[1][0][1], 1);
  // Die (1,1) has no bad block and gets both copies. The indices run channel, bank, then copy.
  EXPECT_EQ(qx::g_LoaderBlockCopies[kPort][1][1], 2);
  // One search command covers all the dies; the step does not send one per die.
  EXPECT_EQ(faults_->Matches(Opcode(0x3A, {{3, 0}})), 1);
}

// Blocks 0 to 2 of die (1,1) are bad, which leaves it only block 3, one copy short of two. The
// other three dies are complete, so the count is 3. Threshold 3 accepts that and 4 does not.
// Threshold 0 does not mean "accept anything": a single incomplete die then fails the step.
TEST_F(CheckSteps, CodeBlockThreshold) {
  // Die (1,1) keeps one good block among 0-3.
  for (WORD block = 0; block < 3; ++block) firmware_->Flash().MarkBad({1, 1, block});
  const struct {
    BYTE threshold;
    bool passes;
  } cases[] = {{0, false}, {3, true}, {4, false}};
  for (const auto& c : cases) {
    TraceCapture trace;
    AP_INIState.MPTCodeBlkThreshold = c.threshold;
    EXPECT_EQ(VP_PROC_GetLoaderBlock(kPort, buffer_.data(), buffer_.size(), 0), c.passes) << int(c.threshold);
    if (c.threshold == 4) {
      EXPECT_TRUE(trace.Contains("Valid Code Block Die count(3) is under Code Block Die Threshold(4)!"));
    }
  }
}

// A drive carrying a system firmware in block 2 of die (0,0): its parameter block names the
// loader blocks of every die.
class InheritedLoaderBlocks : public CheckSteps {
 protected:
  void SetUp() override {
    CheckSteps::SetUp();
    Bytes code(kPage, 0x11);
    // The signature sits at byte 448 both in the first code page and in the parameter page. The
    // soundness test below leaves it out of the parameter page and expects a failure.
    std::memcpy(code.data() + 448, "QXSSD", 5);
    firmware_->Flash().Program({0, 0, 2}, 92, code);  // first code page
    Bytes info(kPage, 0);
    std::memcpy(info.data(), "LDBK BLOCKS V00", 16);
    // Three codes make entry 2 the last one. The parameter page is found through the end index of
    // that entry, which is why the page programmed below has to be 120.
    info[kInfoCodeNumAt] = 3;
    PutLe16(info.data() + kInfoCodeMapAt + 2 * kCodeEntryBytes + 2, 120);  // entry 2 ends at index 120
    firmware_->Flash().Program({0, 0, 2}, 0, info);
    Bytes param(kPage, 0);
    std::memcpy(param.data() + 448, "QXSSD", 5);
    // All offsets below count from byte 768 of the page, where the parameter block starts.
    BYTE* block = param.data() + 768;
    // Each die has one mask byte at 28 + channel * 4 + bank, and bit n stands for block n: 0x06
    // has bits 1 and 2 set. Where more than two bits are set, the lowest two are taken. Die (1,1)
    // keeps a zero mask, and the step still succeeds.
    block[28 + 0] = 0x06;  // channel 0, bank 0: blocks 1 and 2
    block[28 + 1] = 0x09;  // channel 0, bank 1: blocks 0 and 3
    block[28 + 4] = 0x0F;  // channel 1, bank 0: blocks 0 and 1 only
    // The word fields get different values, so a field read from a neighbour's offset shows up in
    // the test.
    PutLe16(block + 116, 40);
    PutLe16(block + 122, 700);
    PutLe16(block + 180, 5);
    PutLe16(block + 182, 6);
    PutLe16(block + 228, 7);
    firmware_->Flash().Program({0, 0, 2}, 120, param);
    AP_INIState.EnInheritFW = 1;
    AP_INIState.FixSLC_BU = 10;
    AP_INIState.FWBlkQnty = 3;
  }
};

TEST_F(InheritedLoaderBlocks, ComeFromTheParameterBlockOfTheSystemFirmware) {
  ASSERT_TRUE(VP_PROC_GetLoaderBlock(kPort, buffer_.data(), buffer_.size(), 0));
  const InstanceRecord& instance = AP_Instance[kPort];
  EXPECT_EQ(instance.aLoaderBlockNo[0][0][0], 1);
  EXPECT_EQ(instance.aLoaderBlockNo[0][0][1], 2);
  EXPECT_EQ(instance.aLoaderBlockNo[0][1][0], 0);
  EXPECT_EQ(instance.aLoaderBlockNo[0][1][1], 3);
  EXPECT_EQ(instance.aLoaderBlockNo[1][0][1], 1);
  EXPECT_EQ(qx::g_LoaderBlockCopies[kPort][1][0], 2);
  EXPECT_EQ(instance.wHSPD_BLK_Qnty_Count, 40);
  // The total is not a plain copy: 700 from the parameter block plus FixSLC_BU 10 and FWBlkQnty 3
  // gives 713.
  EXPECT_EQ(instance.wTotalGoodBU, 700 + 10 + 3);
  EXPECT_EQ(instance.wScanBlockUnit, 5);
  EXPECT_EQ(instance.wScanBlockUnit2, 6);
  EXPECT_EQ(instance.wInfoPageBlockUnit, 7);
  // The inherited result replaces the search command; it does not merely correct what a search
  // found.
  EXPECT_EQ(faults_->Matches(Opcode(0x3A)), 0) << "no search by the diagnostic firmware";
}

TEST_F(InheritedLoaderBlocks, AnOutOfRangeCodeMapIsNotFollowed) {
  Bytes info(kPage, 0);
  std::memcpy(info.data(), "LDBK BLOCKS V00", 16);
  // A code count of 17 is refused, so the map behind it, left at zero here, is not used to find a
  // parameter page.
  info[kInfoCodeNumAt] = 17;
  // SetUp has already programmed this block, and NAND pages need an erase before they are written
  // again. The erase also removes the parameter page, which is not put back.
  firmware_->Flash().Erase({0, 0, 2});
  Bytes code(kPage, 0x11);
  std::memcpy(code.data() + 448, "QXSSD", 5);
  firmware_->Flash().Program({0, 0, 2}, 92, code);
  firmware_->Flash().Program({0, 0, 2}, 0, info);
  EXPECT_FALSE(VP_PROC_GetLoaderBlock(kPort, buffer_.data(), buffer_.size(), 0));
  // With automatic inheritance the diagnostic firmware's search follows.
  AP_INIState.EnAutoInherit = 1;
  EXPECT_TRUE(VP_PROC_GetLoaderBlock(kPort, buffer_.data(), buffer_.size(), 0));
  EXPECT_EQ(faults_->Matches(Opcode(0x3A)), 1);
  // Block 0 shows where the result came from: the search takes the first good block, while the
  // mask 0x06 in SetUp would have given block 1.
  EXPECT_EQ(AP_Instance[kPort].aLoaderBlockNo[0][0][0], 0);
}

// The inherited parameter block is taken only from a firmware whose code map and parameter page
// are sound; dies the settings leave out are not read.
TEST_F(InheritedLoaderBlocks, OnlyASoundParameterPageOfAnExistingDieIsTaken) {
  // The first row is sound and each later row breaks one thing: no codes, an end index of 384, a
  // missing signature, a die left out. EnAutoInherit stays off, otherwise the fallback search
  // could turn these failures into passes.
  const struct {
    BYTE code_num;
    WORD last_index;
    bool signed_param;
    bool die_present;
    bool passes;
  } cases[] = {{3, 120, true, true, true},    {0, 120, true, true, false}, {3, 384, true, true, false},
               {3, 120, false, true, false}, {3, 120, true, false, false}};
  for (const auto& c : cases) {
    const simdrive::NandBlock at{0, 0, 2};
    firmware_->Flash().Erase(at);
    Bytes code(kPage, 0x11);
    std::memcpy(code.data() + 448, "QXSSD", 5);
    firmware_->Flash().Program(at, 92, code);
    Bytes info(kPage, 0);
    std::memcpy(info.data(), "LDBK BLOCKS V00", 16);
    info[kInfoCodeNumAt] = c.code_num;
    PutLe16(info.data() + kInfoCodeMapAt + 2 * kCodeEntryBytes + 2, c.last_index);
    firmware_->Flash().Program(at, 0, info);
    Bytes param(kPage, 0);
    if (c.signed_param) std::memcpy(param.data() + 448, "QXSSD", 5);
    param[768 + 28] = 0x06;
    firmware_->Flash().Program(at, 120, param);
    // 0xFF in the die map marks a die that the settings leave out. Die (0,0) holds the only
    // firmware here, so without it there is nothing to inherit.
    AP_INIState.bOriDieMap[0][0] = c.die_present ? 1 : 0xFF;
    faults_->Clear();
    EXPECT_EQ(VP_PROC_GetLoaderBlock(kPort, buffer_.data(), buffer_.size(), 0), c.passes)
        << int(c.code_num) << " " << c.last_index << " " << c.signed_param << " " << c.die_present;
    if (!c.die_present) {
      EXPECT_EQ(faults_->Matches(Opcode(0x89, {{3, 0}, {4, 0}})), 0) << "absent die read";
    }
  }
}

class FlashModule : public CheckSteps {
 protected:
  void SetUp() override {
    CheckSteps::SetUp();
    // Both checks are on by default in these tests. The ID check runs first and its errors end the
    // step, so tests of the module check switch it off.
    AP_INIState.EnCheckFlashID = 1;
    AP_INIState.EnCheckModuleCHCE = 1;
  }
  bool Run() { return VP_PROC_CheckFlashModule(kPort, buffer_.data(), kFlashCheckRecordBytes); }
  // Points into the record left by the last Run(). n is not checked against the entry count in
  // byte 0.
  const BYTE* Entry(int n) const { return buffer_.data() + kFlashCheckEntryAt + n * kFlashCheckEntryBytes; }
};

TEST_F(FlashModule, MatchingIdsAndModulePass) {
  EXPECT_TRUE(Run());
  // Byte 0 is one more than the number of error entries: 1 on success, 2 for one error, 5 when all
  // four dies fail. Byte 1 tells which check ran last.
  EXPECT_EQ(buffer_[0], 1);
  EXPECT_EQ(buffer_[1], kFlashCheckModule);
  EXPECT_EQ(faults_->Matches(Opcode(0x88)), 4);
}

TEST_F(FlashModule, IdBytesAreComparedUnderTheMask) {
  const BYTE other[6] = {0x5A, 0xC3, 0x48, 0x77, 0x26, 0x04};  // byte 3 differs
  firmware_->SetFlashId(other);
  // Mask bit n selects ID byte n. 63 compares all six bytes and sees the difference in byte 3;
  // 0x37 has bit 3 clear and passes; 0x08 compares byte 3 alone and fails; 0 compares nothing and
  // passes.
  const struct {
    BYTE mask;
    bool passes;
  } cases[] = {{63, false}, {0x37, true}, {0, true}, {0x08, false}};
  for (const auto& c : cases) {
    AP_INIState.CheckFlashMask = c.mask;
    EXPECT_EQ(Run(), c.passes) << int(c.mask);
  }
  AP_INIState.CheckFlashMask = 63;
  // The runs with masks 0x37 and 0 passed and went on to the module check. Their commands must be
  // forgotten before the count of 0x05 below can be zero.
  faults_->Clear();
  ASSERT_FALSE(Run());
  EXPECT_EQ(buffer_[0], 5) << "one entry per die";
  EXPECT_EQ(buffer_[1], kFlashCheckId);
  // Bank-major order: the second entry is channel 1, bank 0.
  EXPECT_EQ(Entry(1)[0], kFlashCheckId);
  EXPECT_EQ(Entry(1)[1], 1);
  EXPECT_EQ(Entry(1)[2], 0);
  EXPECT_EQ(std::memcmp(Entry(1) + 8, other, 6), 0);
  EXPECT_EQ(faults_->Matches(Opcode(0x05)), 0) << "no module check after an ID error";
}

TEST_F(FlashModule, AFailedIdReadIsAnError) {
  // Only die (1,1) fails, yet its error is entry 0: entries are appended as errors occur, not
  // placed by die number.
  faults_->FailCommand(Opcode(0x88, {{3, 1}, {4, 1}}));
  EXPECT_FALSE(Run());
  EXPECT_EQ(buffer_[0], 2);
  EXPECT_EQ(Entry(0)[0], kFlashCheckIdReadFailed);
}

TEST_F(FlashModule, ModuleCountsAndDiesMustMatchTheSettings) {
  AP_INIState.EnCheckFlashID = 0;
  AP_INIState.MPChannel = 4;
  ASSERT_FALSE(Run());
  EXPECT_EQ(Entry(0)[0], kFlashCheckModuleMismatch);
  // For a count mismatch, bytes 1 and 2 hold the module's counts, 2 and 2, rather than the 4
  // channels of the settings. For a die mismatch the same bytes hold channel and bank.
  EXPECT_EQ(Entry(0)[1], 2);
  EXPECT_EQ(Entry(0)[2], 2);
  EXPECT_EQ(buffer_[0], 2);

  // Unbalanced modules skip the counts; the settings leave out die (1,1), which the module has.
  AP_INIState.EnUnbalance = 1;
  AP_INIState.bOriDieMap[1][1] = 0xFF;
  ASSERT_FALSE(Run());
  EXPECT_EQ(buffer_[0], 2);
  EXPECT_EQ(Entry(0)[1], 1);
  EXPECT_EQ(Entry(0)[2], 1);
  EXPECT_EQ(Entry(0)[8], 1);
  EXPECT_EQ(Entry(0)[9], 1);

  // A module command that fails outright gets its own entry code, distinct from a module that
  // answers with the wrong layout.
  faults_->FailCommand(Opcode(0x05));
  ASSERT_FALSE(Run());
  EXPECT_EQ(Entry(0)[0], kFlashCheckModule);
}

TEST_F(FlashModule, OnlyADieFlagOfOneIsADieTheSettingsLackAndOnlyZeroOneTheyHave) {
  AP_INIState.EnCheckFlashID = 0;
  AP_INIState.bOriDieMap[1][1] = 0xFF;  // left out by the settings
  // The two directions are not symmetric. A die the settings leave out is an error only if its
  // flag is exactly 1, so 2 passes. A die they include is an error only if its flag is 0, so 2
  // passes there as well.
  const struct {
    BYTE absent_flag;   // module flag of die (1,1)
    BYTE present_flag;  // module flag of die (0,0)
    bool passes;
  } cases[] = {{0, 1, true}, {2, 1, true}, {1, 1, false}, {0, 2, true}, {0, 0, false}};
  for (const auto& c : cases) {
    faults_->Clear();
    faults_->RewriteReply(Opcode(0x05), [&](const simdrive::CommandBlock&, std::span<std::uint8_t> data) {
      // Flags are laid out as channel * 4 + bank, so die (1,1) is at offset 5 and die (0,0) at
      // offset 0.
      data[kModuleDieFlagsAt + 1 * 4 + 1] = c.absent_flag;
      data[kModuleDieFlagsAt + 0] = c.present_flag;
    });
    EXPECT_EQ(Run(), c.passes) << int(c.absent_flag) << " " << int(c.present_flag);
  }
}

class BusTest : public CheckSteps {};

TEST_F(BusTest, FillWritesSeedPlusIndexWrapping) {
  ASSERT_TRUE(VP_FillBuffer(kPort, buffer_.data(), 60000));
  Bytes ram(kBusTestBytes);
  firmware_->Ram().Read(kBusTestAddress, ram);
  // The shift binds tighter than the OR, so this joins low and high byte. The result is an int,
  // which keeps the comparison with 65535 free of sign trouble.
  auto word = [&](int i) { return ram[2 * i] | ram[2 * i + 1] << 8; };
  EXPECT_EQ(word(0), 60000);
  // 60000 + 5535 is 65535, the largest word, so the next index wraps to 0. Index 8191 gives 68191
  // - 65536 = 2655.
  EXPECT_EQ(word(5535), 65535);
  EXPECT_EQ(word(5536), 0);
  EXPECT_EQ(word(8191), (60000 + 8191) & 0xFFFF);
}

TEST_F(BusTest, TenPassesThenTheBufferIsCleared) {
  ASSERT_TRUE(VP_PROC_BusInterfaceTest(kPort, buffer_.data(), buffer_.size()));
  // Each of the ten passes writes once and reads once; the eleventh write clears the buffer.
  EXPECT_EQ(faults_->Matches(Opcode(0x87)), 11);
  EXPECT_EQ(faults_->Matches(Opcode(0x86)), 10);
  // Starting from 0xEE keeps a read that fills nothing from passing as a cleared buffer.
  Bytes ram(kBusTestBytes, 0xEE);
  firmware_->Ram().Read(kBusTestAddress, ram);
  EXPECT_EQ(ram, Bytes(kBusTestBytes, 0));
}

TEST_F(BusTest, ABitFlipFailsAndStillClearsTheBuffer) {
  int reads = 0;
  faults_->RewriteReply(Opcode(0x86), [&](const simdrive::CommandBlock&, std::span<std::uint8_t> data) {
    if (++reads == 4) data[200] ^= 0x10;  // word 100 of the pass with seed 4129
  });
  TraceCapture trace;
  EXPECT_FALSE(VP_PROC_BusInterfaceTest(kPort, buffer_.data(), buffer_.size()));
  // The word written was 4129 + 100 = 4229, or 0x1085. Byte 200 is its low byte, and flipping 0x10
  // turns 0x85 into 0x95, which reads back as 4245. The trace gives the read value before the
  // expected one.
  EXPECT_TRUE(trace.Contains("VP_CompareBuffer fail! - Index:100, 4245, 4229"));
  EXPECT_TRUE(trace.Contains("VP_PROC_BusInterfaceTest fail!"));
  EXPECT_EQ(faults_->Matches(Opcode(0x86)), 4);
  // Four pass writes plus the clearing write: the test stops at the first bad pass but does not
  // skip the cleanup.
  EXPECT_EQ(faults_->Matches(Opcode(0x87)), 5);
  Bytes ram(kBusTestBytes, 0xEE);
  firmware_->Ram().Read(kBusTestAddress, ram);
  EXPECT_EQ(ram, Bytes(kBusTestBytes, 0));
}

class FlashInterface : public CheckSteps {
 protected:
  bool Run() { return VP_PROC_FlashInterfaceTest(kPort, buffer_.data(), 512, code_); }
  // Starts at a value that is not a result, so the zero checked after a passing run must have been
  // written by the step.
  BYTE code_ = 0xEE;
};

TEST_F(FlashInterface, EachEnabledDiagnosticHasItsCode) {
  struct Case {
    BYTE INIStateRecord::*flag;
    BYTE item;
    BYTE code;
  };
  // Rows follow the order in which the step runs the diagnostics, not their item numbers: item 2,
  // the LDPC check, comes last. A failure of any other item must therefore leave it unsent.
  const Case cases[] = {{&INIStateRecord::EnCheckSRAM, 0, kFlashTestSram},
                        {&INIStateRecord::EnCheckNandReset, 1, kFlashTestNandReset},
                        {&INIStateRecord::EnCheckDataPath, 3, kFlashTestDataPath},
                        {&INIStateRecord::EnCheckLDPC, 2, kFlashTestLdpc}};
  for (const Case& c : cases) AP_INIState.*c.flag = 1;
  EXPECT_TRUE(Run());
  EXPECT_EQ(code_, 0);
  for (const Case& c : cases) {
    // Also drops the rewrite of the previous case; otherwise the earlier diagnostic would fail
    // first again and hide the code under test.
    faults_->Clear();
    faults_->RewriteReply(Opcode(0x21, {{3, c.item}}),
                          [](const simdrive::CommandBlock&, std::span<std::uint8_t> data) { data[0] = 0; });
    EXPECT_FALSE(Run()) << int(c.item);
    EXPECT_EQ(code_, c.code);
    EXPECT_EQ(faults_->Matches(Opcode(0x21, {{3, 2}})), c.item == 2 ? 1 : 0) << "the first failure ends the step";
  }
}

TEST_F(FlashInterface, DataPathLoopsAndHandsItsThresholdToTheLdpcCheck) {
  AP_INIState.EnCheckDataPath = 1;
  AP_INIState.EnCheckLDPC = 1;
  AP_INIState.FlashTestDataPathThreshold = 9;
  AP_INIState.FlashTestDataPathLoop = 3;
  EXPECT_TRUE(Run());
  EXPECT_EQ(faults_->Matches(Opcode(0x21, {{3, 3}, {6, 9}})), 3);
  EXPECT_EQ(faults_->Matches(Opcode(0x21, {{3, 2}, {6, 9}})), 1);
  AP_INIState.EnCheckDataPath = 0;
  EXPECT_TRUE(Run());
  // The threshold setting is still 9, but the LDPC check gets it only when the data path check is
  // enabled; otherwise byte 6 is 0.
  EXPECT_EQ(faults_->Matches(Opcode(0x21, {{3, 2}, {6, 0}})), 1);
}

TEST_F(FlashInterface, NandTimeIsCheckedOnTheSortingLineOnly) {
  AP_INIState.EnCheckNandTime = 1;
  EXPECT_TRUE(Run());
  EXPECT_EQ(faults_->Matches(Opcode(0x4B)), 0);
  AP_INIState.ToolMode = 1;
  EXPECT_TRUE(Run());
  EXPECT_EQ(faults_->Matches(Opcode(0x4B)), 4);
  // Each die's record overwrites the one before it in the buffer, so only the last is left. The
  // time is stored low byte first.
  EXPECT_EQ(buffer_[0] | buffer_[1] << 8, 200) << "the record of the last die";

  // 45 + 1 * 256 makes a time of 301 for die (1,1), which is over the threshold in force at this
  // point.
  faults_->RewriteReply(Opcode(0x4B, {{3, 1}, {4, 1}}),
                        [](const simdrive::CommandBlock&, std::span<std::uint8_t> data) { data[0] = 45, data[1] = 1; });
  EXPECT_FALSE(Run());
  EXPECT_EQ(code_, kFlashTestProgramTime);
  AP_RDT_Param.tProgThreshold = 301;
  EXPECT_TRUE(Run()) << "301 is not over 301";

  // A read that fails is reported with a code of its own, so it is not mistaken for a time over
  // the threshold.
  faults_->FailCommand(Opcode(0x4B, {{3, 0}, {4, 1}}));
  EXPECT_FALSE(Run());
  EXPECT_EQ(code_, kFlashTestNandTimeRead);
}

class Dram : public CheckSteps {
 protected:
  BYTE result_[2] = {0xEE, 0xEE};
  BYTE status_ = 0;
};

TEST_F(Dram, PollLimitGrowsWithTheSize) {
  // The limits fit the size divided by 30, rounded down: 1024 / 30 is 34.1, 4096 / 30 is 136.5 and
  // 8192 / 30 is 273.07.
  EXPECT_EQ(qx::DramPollLimit(1024), 34u);
  EXPECT_EQ(qx::DramPollLimit(4096), 136u);
  EXPECT_EQ(qx::DramPollLimit(8192), 273u);
}

TEST_F(Dram, PassesWhenTheFirmwareReportsSo) {
  AP_INIState.DramSize = 1024;
  AP_INIState.DramProfile = 3;
  firmware_->SetBusyPolls(2);
  TraceCapture trace;
  EXPECT_TRUE(VP_PROC_DramTest(kPort, result_, 2, status_));
  // Byte 4 carries the profile, and bytes 5 and 6 the size with the high byte first: 1024 is
  // 0x0400. This is the reverse of the byte order used in the flash records.
  EXPECT_EQ(faults_->Matches(Opcode(0x4A, {{3, 0}, {4, 3}, {5, 0x04}, {6, 0x00}})), 1);
  EXPECT_TRUE(trace.Contains("DRAM Test Success!"));
}

TEST_F(Dram, AFailedTestLeavesTheTwoReplyBytes) {
  faults_->RewriteStatusAfter(Opcode(0x4A), [](const simdrive::CommandBlock&, std::span<std::uint8_t> data) {
    // Replies that start with 0xAA pass unchanged; only the others carry the error byte that the
    // test expects in result_[1].
    if (data[0] != 0xAA) data[1] = 0x07;
  });
  EXPECT_FALSE(VP_PROC_DramTest(kPort, result_, 2, status_));
  EXPECT_EQ(result_[0], 0);
  EXPECT_EQ(result_[1], 0x07);
}

TEST_F(Dram, BusyFirmwareEndsAfterTheLimit) {
  AP_INIState.DramSize = 1024;
  firmware_->SetBusyPolls(simdrive::Firmware::kBusyForever);
  faults_->Clear();
  EXPECT_FALSE(VP_PROC_DramTest(kPort, result_, 2, status_));
  // The poll limit for size 1024 is 34, and the step gives up only once the waits exceed it: 35
  // waits, then one last poll.
  EXPECT_EQ(faults_->Matches(Opcode(0x00)), 36) << "35 waits, given up on the 36th busy poll";
  faults_->Clear();
  EXPECT_FALSE(VP_PROC_DramToolTest(kPort, buffer_.data(), kDramToolResultBytes, status_));
  EXPECT_EQ(faults_->Matches(Opcode(0x00)), 106) << "105 waits of the tool test";
}

TEST_F(Dram, ToolTestReadsItsResultFromControllerRam) {
  Bytes result(kDramToolResultBytes);
  // The values wrap at 256, and since 7 is odd none repeats within 256 bytes, so a shifted or
  // shortened read would not compare equal.
  for (std::size_t i = 0; i < result.size(); ++i) result[i] = static_cast<std::uint8_t>(i * 7);
  firmware_->Ram().Write(kDramToolResultAddress, result);
  TraceCapture trace;
  ASSERT_TRUE(VP_PROC_DramToolTest(kPort, buffer_.data(), kDramToolResultBytes, status_));
  EXPECT_TRUE(trace.Contains("DRAM Test Success!"));
  EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + kDramToolResultBytes), result);
  // The DRAM test itself still passes here; failing to fetch its result from controller RAM is
  // enough to fail the step.
  faults_->FailCommand(Opcode(0x86));
  EXPECT_FALSE(VP_PROC_DramToolTest(kPort, buffer_.data(), kDramToolResultBytes, status_));
}

}  // namespace
