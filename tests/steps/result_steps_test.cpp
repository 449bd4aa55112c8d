// The steps that verify what a drive stores, against the simulated drive: the sorting-result
// check, the host read/write test with trim and sanitize, the table check in system firmware,
// erase counts, serial numbers and the erase steps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qxlib/proc/inherit.h"
#include "qxlib/proc/sort_pages.h"
#include "qxlib/proc/steps_results.h"
#include "tests/proc/proc_fixture.h"
#include "tests/steps/steps_fixture.h"
#include "tests/support/trace_capture.h"

namespace {

using simdrive::Opcode;
using steps_test::kPage;
using steps_test::kPort;
using steps_test::StepsTest;

using Bytes = std::vector<std::uint8_t>;

// Copies the text without its terminating zero and leaves the rest at fill, so Page("SORT") is
// four letters followed by zero bytes. The text must not be longer than a page.
Bytes Page(const char* text, std::uint8_t fill = 0) {
  Bytes page(kPage, fill);
  std::memcpy(page.data(), text, std::strlen(text));
  return page;
}

// ---------------------------------------------------------------------------------------------
// Sorting-result check

class SortingResult : public StepsTest {
 protected:
  static constexpr WORD kBlock = 10;
  // Result pages of die (channel 1, bank 1): the mark page and the whole-info page.
  void Write(bool mark, BYTE flags) {
    // A flash page has to be erased before it is programmed again. The erase also removes the mark
    // of an earlier case, which the case without a mark depends on.
    firmware_->Flash().Erase({1, 1, kBlock});
    if (mark) firmware_->Flash().Program({1, 1, kBlock}, kSortMarkPageIndex, Page("SORT"));
    Bytes whole(kPage, 0);
    whole[kWholeInfoResultAt] = flags;
    firmware_->Flash().Program({1, 1, kBlock}, SORTING_WHOLE_INFO_PAGE_NO, whole);
  }
  // Gives 1 when the die may go on and otherwise the code the run would fail with. The die and
  // block match the ones Write prepares.
  int Check() { return VP_PROC_CheckSortingResult(kPort, buffer_.data(), buffer_.size(), 1, 1, kBlock); }
  // Filled with 0xEE rather than zeros, so a page that was never read cannot pass for one with no
  // flags set.
  Bytes buffer_ = Bytes(2 * kPage, 0xEE);
};

// Besides the single flags, the cases fix the precedence: 0x83 gives 70 although 0x80 alone gives
// 90, and 0x06 gives 69 although 0x04 alone gives 83.
TEST_F(SortingResult, FlagsGiveTheirCodes) {
  const struct {
    bool mark;
    BYTE flags;
    int result;
  } cases[] = {{false, 0, 67}, {true, 0x01, 70}, {true, 0x02, 69}, {true, 0x06, 69}, {true, 0x04, 83},
               {true, 0x08, 84}, {true, 0x80, 90}, {true, 0x83, 70}, {true, 0x70, 1},  {true, 0x00, 1}};
  for (const auto& c : cases) {
    // The records are cleared for each case, so a value left by an accepted die cannot hide a
    // missing or unwanted write in the next.
    AP_Instance[kPort].bRsltBlkFound = 0;
    AP_Instance[kPort].wRdtRsltBlk = 0;
    Write(c.mark, c.flags);
    EXPECT_EQ(Check(), c.result) << int(c.flags);
    // The block is recorded only for an accepted die; a refused one leaves both fields at zero.
    EXPECT_EQ(AP_Instance[kPort].bRsltBlkFound, c.result == 1 ? 1 : 0);
    EXPECT_EQ(AP_Instance[kPort].wRdtRsltBlk, c.result == 1 ? kBlock : 0);
  }
  // Both pages are read with the two mode bytes 1 and 1.
  EXPECT_GE(faults_->Matches(Opcode(0x89, {{3, 1}, {4, 1}, {6, kBlock}, {8, 15}, {10, 1}, {11, 1}})), 1);
}

TEST_F(SortingResult, ADieWithOnlyProgramTimeDataPathOrSlcResultsGoesOnTraced) {
  // Bits 4, 5 and 6 appear in the trace as R05, R06 and R07, so 0x60 names two results. None of
  // them stops the die.
  const struct {
    BYTE flags;
    const char* trace;  // null: no such line
  } cases[] = {{0x10, "CH1 BK1 goes on with sorting results [R05] only"},
               {0x60, "CH1 BK1 goes on with sorting results [R06][R07] only"},
               {0x00, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.flags));
    Write(true, c.flags);
    TraceCapture trace;
    EXPECT_EQ(Check(), 1);
    EXPECT_EQ(trace.Contains("goes on with sorting results"), c.trace != nullptr);
    if (c.trace != nullptr) {
      EXPECT_TRUE(trace.Contains(c.trace));
    }
  }
}

TEST_F(SortingResult, AnUnreadablePageIsNoResult) {
  Write(true, 0);
  faults_->FailCommand(Opcode(0x89, {{8, SORTING_WHOLE_INFO_PAGE_NO}}));
  // A page that cannot be read gives the same code as a block without the mark, whichever of the
  // two pages fails.
  EXPECT_EQ(Check(), 67);
  faults_->Clear();
  faults_->FailCommand(Opcode(0x89, {{8, kSortMarkPageIndex}}));
  EXPECT_EQ(Check(), 67);
}

// ---------------------------------------------------------------------------------------------
// Read/write test

class RwTest : public StepsTest {
 protected:
  // The wire log is switched on because Sent reads the commands back from it; the trim and
  // sanitize checks rest on that record.
  void SetUp() override {
    steps_test::SetStationRecords();
    Attach(simdrive::Attachment::JMicron, simdrive::Program::System, Capacity(40));
    drive_->SetWireLogEnabled(true);
  }
  // The extra sectors allow a size that is not a whole number of GiB, or one below 1 GiB.
  static simdrive::ControllerConfig Capacity(std::uint64_t gib, std::uint64_t extra_sectors = 0) {
    simdrive::ControllerConfig config;
    config.namespace_sectors = gib * kSectorsPerGiB + extra_sectors;
    return config;
  }
  // The log setting belongs to the drive object, so it is switched on again for each new drive.
  void Reattach(simdrive::ControllerConfig config, simdrive::Attachment attachment = simdrive::Attachment::JMicron) {
    Attach(attachment, simdrive::Program::System, config);
    drive_->SetWireLogEnabled(true);
  }
  bool Run() {
    // A value the checks below do not expect, so a code left over from an earlier call cannot
    // satisfy them.
    code_ = 0xEE;
    return VP_PROC_RWTest(kPort, work_.data(), work_.size(), code_);
  }
  // Every NVMe command that crossed the bridge with the given opcode.
  std::vector<proc_test::Sent> Sent(std::uint8_t opcode) const {
    std::vector<proc_test::Sent> sent;
    for (const auto& s : proc_test::NvmeCommands(drive_->WireLog())) {
      if (s.opcode() == opcode) sent.push_back(s);
    }
    return sent;
  }
  Bytes work_ = Bytes(kRwTestWorkBytes);
  BYTE code_ = 0;
};

// The values here, and 3 for 40 GiB in the next test, all fit gib / 16 + 1 in whole numbers: 465 /
// 16 is 29, which gives 30. The step from 15 to 16 GiB is where the interval first grows.
TEST_F(RwTest, IntervalOfTheTestedPlaces) {
  EXPECT_EQ(qx::RwTestInterval(465), 30);  // 476,940 MiB: GiB 0, 30, ... 450
  EXPECT_EQ(qx::RwTestInterval(15), 1);
  EXPECT_EQ(qx::RwTestInterval(16), 2);
}

TEST_F(RwTest, TestsEveryThirdGibThenTrimsThem) {
  // 40 GiB: interval 3, places 0, 3, ..., 39 (14 places).
  ASSERT_TRUE(Run());
  const auto trims = Sent(0x09);
  ASSERT_EQ(trims.size(), 1u);
  EXPECT_EQ(trims[0].Dword(11) & 0x4, 0x4u) << "deallocate";
  const Bytes& list = trims[0].data;
  // Must be fatal, since the loop below reads through a raw pointer up to byte 232.
  ASSERT_GE(list.size(), 8u + 14 * 16);
  EXPECT_EQ(Bytes(list.begin(), list.begin() + 8), (Bytes{0x00, 0x16, 0x00, 0x10, 0, 0, 0, 0}));
  for (int i = 0; i < 14; ++i) {
    const std::uint8_t* d = list.data() + 8 + 16 * i;
    std::uint64_t lba = 0;
    // The start sector is stored high byte first. For i = 2 the place is 6 GiB, which is sector
    // 12,582,912 or 0xC00000.
    for (int k = 0; k < 8; ++k) lba = lba << 8 | d[k];
    EXPECT_EQ(lba, std::uint64_t(3 * i) * kSectorsPerGiB) << i;
    // The length is 128 sectors, also high byte first, followed by four zero bytes.
    EXPECT_EQ(Bytes(d + 8, d + 16), (Bytes{0, 0, 0, 128, 0, 0, 0, 0})) << i;
  }
  EXPECT_TRUE(Sent(0x84).empty()) << "no sanitize after a trim that worked";
  // What the test wrote has been deallocated again, so the drive is handed on without test data.
  EXPECT_EQ(Controller([](simdrive::NvmeController& c) { return c.WrittenSectorCount(); }), 0u);
}

TEST_F(RwTest, AMismatchAtATestedPlaceFailsWithItsKind) {
  auto config = Capacity(40);
  // With 40 GiB the interval is 3, so GiB 4 is passed over and its fault goes unseen. This is the
  // limit of a sampling test, not a failure of it.
  config.corrupt_read_lba = 4 * kSectorsPerGiB;  // not a tested place
  Reattach(config);
  EXPECT_TRUE(Run());
  // The sixth sector of the second tested place, GiB 3.
  config.corrupt_read_lba = 3 * kSectorsPerGiB + 5;
  Reattach(config);
  EXPECT_FALSE(Run());
  EXPECT_EQ(code_, 3);
  DWORD record[6];
  std::memcpy(record, work_.data(), sizeof record);
  EXPECT_EQ(record[0], 3u);
  // The record holds the start of the tested place, sector 6,291,456, and not the bad sector
  // itself; the offset inside the place is in record[5].
  EXPECT_EQ(record[1], 3 * kSectorsPerGiB);
  // Words are 16 bits wide, 256 to a sector, so sector 5 begins at word 1280.
  EXPECT_EQ(record[5], 5u * 256) << "index of the first differing word";
}

TEST_F(RwTest, RefusedTrimGoesThroughSanitize) {
  auto config = Capacity(40);
  config.refuse_dataset_management = true;
  config.sanitize_ms = 20'000;
  Reattach(config);
  TraceCapture trace;
  EXPECT_TRUE(Run());
  EXPECT_TRUE(trace.Contains("VP_DataSet_Management Fail"));
  EXPECT_TRUE(trace.Contains("Sanitize erase Pass"));
  const auto sanitize = Sent(0x84);
  ASSERT_EQ(sanitize.size(), 1u);
  // The low three bits of dword 10 select the sanitize action in NVMe, and 2 is block erase.
  EXPECT_EQ(sanitize[0].Dword(10) & 0x7, 2u) << "block erase";
}

TEST_F(RwTest, ASanitizeThatNeverEndsFails) {
  auto config = Capacity(2);
  config.refuse_dataset_management = true;
  config.sanitize_ms = 0xFFFFFFFF;
  Reattach(config);
  TraceCapture trace;
  EXPECT_FALSE(Run());
  EXPECT_TRUE(trace.Contains("Sanitize erase Over Time!"));
  int status_reads = 0;
  // NVMe uses opcode 0x02 for Read as well as for Get Log Page. The log identifier in the low byte
  // of dword 10 picks out the reads of the sanitize status, log 0x81.
  for (const auto& s : Sent(0x02)) status_reads += (s.Dword(10) & 0xFF) == 0x81;
  // The wait is bounded by a number of status reads, so a drive that never finishes cannot hold
  // the station for good.
  EXPECT_EQ(status_reads, kSanitizeStatusReads);
}

TEST_F(RwTest, NoCapacityOrNoBridgeIsAFailure) {
  Reattach(Capacity(0, 1'000'000));  // 488 MiB: 0 GiB by the step's count
  EXPECT_FALSE(Run());
  EXPECT_EQ(code_, 2);
  // Opcode 0x01 is the NVMe Write: a drive with no usable capacity is refused before any data goes
  // to it.
  EXPECT_TRUE(Sent(0x01).empty());

  // A directly attached drive carries no host data commands: the first write fails.
  Reattach(Capacity(8), simdrive::Attachment::Direct);
  EXPECT_FALSE(Run());
  EXPECT_EQ(code_, 1);
}

// ---------------------------------------------------------------------------------------------
// Check tables (system firmware)

class CheckTables : public StepsTest {
 protected:
  void SetUp() override {
    steps_test::SetStationRecords();
    Attach(simdrive::Attachment::JMicron, simdrive::Program::System);
    for (BYTE channel = 0; channel < 2; ++channel) {
      // All four dies get the same pages in block 0, so any of them can serve as a copy when
      // another fails.
      for (BYTE bank = 0; bank < 2; ++bank) Fill({channel, bank, 0});
    }
  }
  // Erases first, so a test can refill a die that SetUp has already written. The default of -1
  // matches no page index and leaves every signature intact.
  void Fill(simdrive::NandBlock block, int wrong_page = -1) {
    auto& nand = firmware_->Flash();
    nand.Erase(block);
    nand.Program(block, 0, Page("LDBK BLOCKS V00"));
    nand.Program(block, 2, Page("LDBK LDPC TABLE1"));
    nand.Program(block, 4, Page("LDBK LDPC TABLE2"));
    // Each kind of table has one page per channel, in a row from its first index: 9 and 10, 17 and
    // 18, 25 and 26.
    for (int c = 0; c < 2; ++c) {
      nand.Program(block, static_cast<WORD>(9 + c), Signed(kDefectSignature, 9 + c == wrong_page));
      nand.Program(block, static_cast<WORD>(17 + c), Signed(kEarlySignature, 17 + c == wrong_page));
      nand.Program(block, static_cast<WORD>(25 + c), Signed(kRemapSignature, 25 + c == wrong_page));
    }
  }
  static Bytes Signed(const BYTE* signature, bool wrong) {
    Bytes page(kPage, 0x33);
    std::memcpy(page.data(), signature, 16);
    // One flipped bit inside the 16-byte signature is enough to make the page wrong; the rest of
    // the page is filler.
    if (wrong) page[5] ^= 1;
    return page;
  }
  bool Run() {
    // Lets the tests see whether the step wrote a code at all, since one of its failures leaves
    // the code untouched.
    code_ = 0xEE;
    return VP_PROC_CheckTables(kPort, page_.data(), page_.size(), code_);
  }
  // Counts reads of a page by number on any die. The high byte is fixed at 0, so it serves pages
  // below 256.
  int Reads(int page) { return faults_->Matches(Opcode(0x04, {{7, 0}, {8, BYTE(page)}})); }
  Bytes page_ = Bytes(256 * 1024);
  BYTE code_ = 0;
};

TEST_F(CheckTables, SignedPagesPassAndRemapPagesOnlyWithRemapOn) {
  EXPECT_TRUE(Run());
  EXPECT_EQ(code_, 0xEE);
  EXPECT_EQ(Reads(18), 1);
  EXPECT_EQ(Reads(25), 0);
  AP_FeatureSet.Switches[kFeatureRemapEnable] = 1;
  EXPECT_TRUE(Run());
  EXPECT_EQ(Reads(26), 1);
  // Table pages are read with the flash's LDPC mode, one page; the LDPC pages with mode 0.
  EXPECT_EQ(faults_->Matches(Opcode(0x04, {{8, 17}, {9, 1}, {10, 1}})), 2);
  // Two runs have been made by now and the matches add up, so 2 means one read in each.
  EXPECT_EQ(faults_->Matches(Opcode(0x04, {{8, 2}, {9, 0}})), 2);
}

TEST_F(CheckTables, TheFirstWrongPageIsReported) {
  // Page 18 is the second channel's page, so the step must go on past the first channel's good
  // pages to find it.
  Fill({0, 0, 0}, 18);
  EXPECT_FALSE(Run());
  EXPECT_EQ(code_, kCheckTablesPageMismatch);
  EXPECT_EQ(page_[0], 18);
}

TEST_F(CheckTables, AnUnreadablePageIsReadFromTheOtherCopy) {
  // Page 10 fails on die (0,0), the examined block; die (0,1) holds the other copy.
  faults_->FailCommand(Opcode(0x04, {{3, 0}, {4, 0}, {8, 10}}));
  EXPECT_TRUE(Run());
  // Shows that the pass came from reading the second copy and not from skipping the page.
  EXPECT_EQ(faults_->Matches(Opcode(0x04, {{3, 0}, {4, 1}, {8, 10}})), 1);
  // When no copy reads, the tables cannot be vouched for.
  faults_->FailCommand(Opcode(0x04, {{8, 10}}));
  EXPECT_FALSE(Run());
  EXPECT_EQ(code_, kCheckTablesPageMismatch);
  EXPECT_EQ(page_[0], 10);
}

TEST_F(CheckTables, NoLoaderBlockLeavesNoCode) {
  // SetUp filled every die, so all four blocks have to go before the search comes up empty.
  for (BYTE channel = 0; channel < 2; ++channel) {
    for (BYTE bank = 0; bank < 2; ++bank) firmware_->Flash().Erase({channel, bank, 0});
  }
  TraceCapture trace;
  EXPECT_FALSE(Run());
  // The step returns false without setting a code, so a caller cannot tell this case by the code
  // and has to rely on the return value.
  EXPECT_EQ(code_, 0xEE);
  EXPECT_TRUE(trace.Contains("Can't find valid loader block!"));
}

// ---------------------------------------------------------------------------------------------
// Erase counts, serial numbers and the erase steps

class StoredData : public StepsTest {
 protected:
  // A system firmware in block 1 of die (1,0): code page 92, an info page whose code map entry
  // bCodeNum - 2 starts at index 100 (the parameter page), and the two erase-count pages.
  void WriteSystemFirmware() {
    auto& nand = firmware_->Flash();
    const simdrive::NandBlock block{1, 0, 1};
    Bytes code(kPage, 0x11);
    // The text at byte 448 of the code page tells the kinds of firmware apart: QXSSD here, QXRDT
    // for the sorting firmware further down.
    std::memcpy(code.data() + 448, "QXSSD", 5);
    nand.Program(block, 92, code);
    Bytes info = Page("LDBK BLOCKS V00");
    info[kInfoCodeNumAt] = 4;
    // With 4 code entries, entry 4 - 2 = 2 is the parameter page, so the start index goes two
    // entries into the map. The serial number is found by following this map, not at a fixed page.
    info[kInfoCodeMapAt + 2 * kCodeEntryBytes] = 100;
    nand.Program(block, 0, info);
    Bytes param(kPage, 0);
    std::memcpy(param.data() + 104, "SERIAL-FROM-PARAM-01", 20);
    nand.Program(block, 100, param);
    // The two pages are filled with different values so that a swapped or repeated page shows in
    // the result.
    nand.Program(block, 42, Bytes(kPage, 0x42));
    nand.Program(block, 43, Bytes(kPage, 0x43));
  }
  Bytes page_ = Bytes(256 * 1024);
};

TEST_F(StoredData, EraseCountPagesComeFromAValidLoaderBlock) {
  // A drive without a loader block gives 0 rather than counts taken from empty flash.
  EXPECT_EQ(VP_PROC_GetEraseCount(kPort, page_.data(), page_.size(), false), 0);
  WriteSystemFirmware();
  ASSERT_EQ(VP_PROC_GetEraseCount(kPort, page_.data(), page_.size(), false), 1);
  EXPECT_EQ(buffers_.erase_counts[0], 0x42);
  // The second page follows directly behind the first, so the buffer must hold two whole pages.
  EXPECT_EQ(buffers_.erase_counts[kPage], 0x43);
  EXPECT_EQ(buffers_.erase_counts[2 * kPage - 1], 0x43);
}

TEST_F(StoredData, SerialNumberFromSystemOrSortingFirmware) {
  EXPECT_FALSE(VP_PROC_GetSerialNumber(kPort, page_.data(), page_.size(), false));
  WriteSystemFirmware();
  ASSERT_TRUE(VP_PROC_GetSerialNumber(kPort, page_.data(), page_.size(), false));
  EXPECT_STREQ(AP_Instance[kPort].sDriveSerialNum, "SERIAL-FROM-PARAM-01");

  // A sorting firmware found first: the serial sits at byte 19 of its pattern page (index 8).
  const simdrive::NandBlock block{0, 1, 3};
  Bytes code(kPage, 0x22);
  std::memcpy(code.data() + 448, "QXRDT", 5);
  firmware_->Flash().Program(block, 92, code);
  Bytes pattern(kPage, 0);
  std::memcpy(pattern.data() + 19, "SORTING-SERIAL-00002", 20);
  firmware_->Flash().Program(block, 8, pattern);
  // The system firmware is still present on die (1,0), so the new serial also shows that die (0,1)
  // was taken before it.
  ASSERT_TRUE(VP_PROC_GetSerialNumber(kPort, page_.data(), page_.size(), false));
  EXPECT_STREQ(AP_Instance[kPort].sDriveSerialNum, "SORTING-SERIAL-00002");
}

TEST_F(StoredData, SystemFirmwareHandsOverItsCountsAndSerial) {
  Attach(simdrive::Attachment::JMicron, simdrive::Program::System);
  // A block unit is two blocks here, so block 4 belongs to unit 2. Its count takes 4 bytes, which
  // puts it at byte 8 of the buffer.
  firmware_->Flash().Erase({0, 0, 4});  // block unit 2 has been erased once
  ASSERT_EQ(VP_PROC_GetEraseCount(kPort, page_.data(), page_.size(), true), 1);
  EXPECT_EQ(buffers_.erase_counts[8], 1);
  EXPECT_EQ(buffers_.erase_counts[4], 0xFF) << "never erased";
  // With the last argument true the counts come from the running firmware through a command, not
  // from pages in flash.
  EXPECT_EQ(faults_->Matches(Opcode(0x01)), 1);
  ASSERT_TRUE(VP_PROC_GetSerialNumber(kPort, page_.data(), page_.size(), true));
  EXPECT_EQ(std::string(AP_Instance[kPort].sDriveSerialNum), "SIM00000000000000001");
  faults_->FailCommand(Opcode(0x01));
  EXPECT_EQ(VP_PROC_GetEraseCount(kPort, page_.data(), page_.size(), true), 0);
}

TEST_F(StoredData, EraseStepsOfTheSortingLine) {
  WriteSystemFirmware();
  ASSERT_TRUE(VP_PROC_EraseValidLoaderBlock(kPort, page_.data(), page_.size()));
  EXPECT_FALSE(firmware_->Flash().IsProgrammed({1, 0, 1}, 92));
  // One erase in all: the other dies, which hold no valid loader block, are left alone.
  EXPECT_EQ(faults_->Matches(Opcode(0x8B)), 1);

  // Result blocks only, die position as bank; failures are not reported.
  AP_INIState.EraseAllType = 1;
  AP_RDT_Param.RsltBlk[kPort][1][1] = 30;
  AP_RDT_Param.RsltBlk[kPort][0][0] = 31;
  faults_->FailCommand(Opcode(0x8B, {{6, 31}}));
  // The erase of block 31 fails by the rule above, yet the step returns true and still erases the
  // block on the other die.
  EXPECT_TRUE(VP_PROC_EraseAllBlock(kPort));
  EXPECT_EQ(faults_->Matches(Opcode(0x8B, {{3, 1}, {4, 1}, {6, 30}, {8, 1}})), 1);
  // Every block unit of the configured channel and bank otherwise.
  AP_INIState.EraseAllType = 0;
  AP_INIState.Channel = 1;
  AP_INIState.Bank = 1;
  // Drops the failure rule, and keeps the erase of block 30 on this same die out of the count
  // below.
  faults_->Clear();
  EXPECT_TRUE(VP_PROC_EraseAllBlock(kPort));
  // One erase for each block unit of the die, 32 in this geometry.
  EXPECT_EQ(faults_->Matches(Opcode(0x8B, {{3, 1}, {4, 1}})), 32);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Download: the sorting firmware in SPI flash takes its own path.

TEST_F(StepsTest, DownloadOfTheSortingFirmwareToSpiWritesNoLoaderBlock) {
  AP_INIState.ToolMode = 1;
  // Together with ToolMode 1 this value selects the SPI path.
  AP_RDT_Param.RunSortingMode = 2;
  Bytes response(kPreformatWorkBytes);
  // No SPI image configured: the SPI writer refuses, nothing reaches the loader blocks.
  EXPECT_FALSE(VP_PROC_DownloadProgram(kPort, response.data(), response.size(), "SN", "0C1A2B0000000001", ""));
  // Opcode 0x8B erases and 0x8A writes a page. With neither sent, the loader blocks keep what they
  // held.
  EXPECT_EQ(faults_->Matches(Opcode(0x8B)), 0);
  EXPECT_EQ(faults_->Matches(Opcode(0x8A)), 0);
  // The marker belongs to the record of the page writers, so a refusal on the SPI path must not
  // look like one of theirs.
  EXPECT_NE(response[0], kDownloadFailMarker);
  // A buffer too small for the page writers is refused before anything is sent.
  AP_INIState.ToolMode = 0;
  // 2048 bytes do not hold a flash page. The size has to be checked before the first erase, or a
  // refused download would still cost the drive its old loader block.
  EXPECT_FALSE(VP_PROC_DownloadProgram(kPort, response.data(), 2048, "SN", "0C1A2B0000000001", ""));
  EXPECT_EQ(faults_->Matches(Opcode(0x8B)), 0);
}

}  // namespace
