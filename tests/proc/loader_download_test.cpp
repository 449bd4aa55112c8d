// The download into the loader blocks of a simulated drive: page order and placement, step
// codes, the table list, the data-image pages, the code pages and the boot that follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <cstring>
#include <string>
#include <vector>

#include "qxlib/config/image_io.h"
#include "qxlib/proc/inherit.h"
#include "qxlib/proc/loader_download.h"
#include "qxlib/transport/vendor_commands.h"
#include "simdrive/identity_log.h"
#include "tests/proc/loader_fixture.h"

namespace {

using loader_test::kPage;
using loader_test::kLoaderPort;
using loader_test::LoaderDrive;
using loader_test::TestPart;

constexpr char kSerial[] = "SN0123456789";
constexpr char kEui64[] = "00A0B10000001234";
constexpr std::size_t kResponseBytes = 256 * 1024;

std::vector<std::uint8_t> Filled(std::size_t size, std::uint8_t value) { return std::vector<std::uint8_t>(size, value); }

// The station side of each test: a four-part image plus a table list with a known pattern, on top
// of the simulated drive of the base class. Tests either call Run for the whole download or call
// one VP_ function with buffers of their own, then read the flash back through PageAt and
// Programmed.
class Download : public LoaderDrive {
 protected:
  void SetUp() override {
    // The base SetUp must come first: it resets the global records, and MakeImage below fills
    // AP_Bins, which a later reset would lose.
    LoaderDrive::SetUp();
    // In 16 KiB pages the parts take 3, 2, 1 and 2: 40000 bytes need three pages, 16384 exactly
    // one.
    loader_test::MakeImage(folder_, "QXSSD", {{40000, 0x100000, true}, {20000, 0x200000, false},
                                              {16384, 0x300000, false}, {30000, 0x400000, true}});
    // Table list: page k of the list carries its index in every byte after a signature slot.
    for (int k = 0; k < kLdrTableListPages; ++k) std::memset(list_.data() + k * kPage, 0x30 + k, kPage);
  }

  bool Run() {
    // Clearing the buffer on each run means that a step code or page content found in it
    // afterwards was put there by this run. It also gives response_ its size, so a test that
    // passes response_ itself has to call Run first.
    response_.assign(kResponseBytes, 0);
    return VP_DownloadToLoaderBlock(kLoaderPort, response_.data(), response_.size(), list_.data(), list_.size(), kSerial,
                                    kEui64, "PSID-TEXT");
  }

  // Every byte of list page k is 0x30 + k, so a page read back from flash shows which list page it
  // came from.
  std::vector<std::uint8_t> list_ = std::vector<std::uint8_t>(kLdrTableListPages * kPage);
  std::vector<std::uint8_t> response_;
};

TEST_F(Download, EveryPageReachesBothCopiesOfEveryDie) {
  ASSERT_TRUE(Run());
  for (std::uint8_t channel = 0; channel < 2; ++channel) {
    for (std::uint16_t block = 0; block < 2; ++block) {
      const auto info = PageAt(channel, block, 0);
      EXPECT_EQ(std::memcmp(info.data(), "LDBK BLOCKS V00", 16), 0);
      // The certificate bytes are i + 1 for i from 0 to 99, so byte 99, the last one, is 100.
      EXPECT_EQ(PageAt(channel, block, 1)[99], 100) << "certificate";
      EXPECT_EQ(std::memcmp(PageAt(channel, block, 8).data(), "LDBK FWSLOT MARK", 16), 0);
      EXPECT_EQ(PageAt(channel, block, 9), Filled(kPage, 0x30)) << "defect table of channel 0";
      // List page k lands at page index 9 + k: index 40 holds list page 31 and index 44 holds list
      // page 35.
      EXPECT_EQ(PageAt(channel, block, 40), Filled(kPage, 0x30 + 31));
      EXPECT_EQ(PageAt(channel, block, 44), Filled(kPage, 0x30 + 35)) << "previous later-bad table kept";
      for (int page = 0; page <= 143; ++page) EXPECT_TRUE(Programmed(channel, block, page)) << page;
      EXPECT_FALSE(Programmed(channel, block, 144));
    }
    EXPECT_FALSE(Programmed(channel, 2, 0)) << "only the die's own copies are written";
  }
  // Erase-count pages: every count 1 without kept counts.
  EXPECT_EQ(qx::GetLe32(PageAt(0, 0, 42).data() + 1000), 1u);
  // Slots of 3 + 2 + 1 + 2 code pages and two parameter pages: five slots at 92-141.
  EXPECT_EQ(AP_Bins_Instance[kLoaderPort].ucCodeCnt, 5);
  // A slot takes 8 code pages and 2 parameter pages, so slot 4 starts at 92 + 4 * 10 = 132 and
  // ends at 141.
  EXPECT_EQ(AP_Bins_Instance[kLoaderPort].wStartPageNo[4][0], 132);
  // The parameter page carries the identity of this drive.
  const auto param = PageAt(1, 1, AP_Bins_Instance[kLoaderPort].wStartPageNo[0][4]);
  // Parts 0 to 3 of a slot are the image parts, so index 4 of wStartPageNo is the parameter page
  // behind them.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(param.data()) + 104, 12), kSerial);
  EXPECT_EQ(std::memcmp(param.data() + 448, "QXSSD", 5), 0);
  // Filler after the last slot up to index 143.
  EXPECT_EQ(PageAt(0, 0, 142), Filled(kPage, 0xAA));
  EXPECT_EQ(PageAt(1, 0, 143), Filled(kPage, 0xAA));
}

TEST_F(Download, TheDriveRecordsItsIdentityOnceWhenItsParameterPageIsWritten) {
  // The log lies in the temporary folder of this test, so it starts without records from other
  // tests.
  const std::string log = folder_.Path("identities.txt");
  simdrive::SetIdentityLogPath(log);
  const bool ran = Run();
  const auto first = simdrive::ReadIdentityLog(log);
  const auto erase_loader_blocks = [&] {
    // Each die is a copy, so its block field can serve as the loop counter. Flash pages have to be
    // erased before they can be programmed again, which is why this runs before each repeated
    // download.
    for (simdrive::NandBlock die : firmware_->Flash().Dies()) {
      for (die.block = 0; die.block < 2; ++die.block) firmware_->Flash().Erase(die);
    }
  };
  // A second download of the same identity adds nothing; a new serial is a new line.
  erase_loader_blocks();
  ASSERT_TRUE(ran && VP_DownloadToLoaderBlock(kLoaderPort, response_.data(), response_.size(), list_.data(), list_.size(),
                                              kSerial, kEui64, "PSID-TEXT"));
  // Each log state is read right after its download, so the three snapshots can be compared at the
  // end: one record, the same one record, then two.
  const auto again = simdrive::ReadIdentityLog(log);
  erase_loader_blocks();
  ASSERT_TRUE(VP_DownloadToLoaderBlock(kLoaderPort, response_.data(), response_.size(), list_.data(), list_.size(),
                                       "SN0123456790", "00A0B10000001235", "PSID-TEXT"));
  const auto renewed = simdrive::ReadIdentityLog(log);
  simdrive::SetIdentityLogPath("");
  // The parameter page goes to two dies with two copies each, four loader blocks in all, yet a
  // single record is expected.
  ASSERT_EQ(first.size(), 1u) << "written to every die, recorded once";
  EXPECT_EQ(first[0], (simdrive::IdentityRecord{firmware_->DriveKey(), kSerial, kEui64}));
  EXPECT_EQ(again, first);
  ASSERT_EQ(renewed.size(), 2u);
  EXPECT_EQ(renewed[1], (simdrive::IdentityRecord{firmware_->DriveKey(), "SN0123456790", "00A0B10000001235"}));
}

TEST_F(Download, ThenTheDriveBootsTheSystemFirmwareWithItsSerialAndModel) {
  const auto model_before = AP_OtSet.ModelNum;
  // The model number has to be in the record while Run builds the pages; putting the old value
  // back afterwards does not change what is already in flash.
  AP_OtSet.ModelNum = "QX STATION MODEL 512G";
  ASSERT_TRUE(Run());
  AP_OtSet.ModelNum = model_before;
  ASSERT_EQ(VC_LDR_CmdJumpToROM(kLoaderPort, 0), 1);
  BYTE identify[4096] = {};
  bool answered = false;
  // The jump takes the drive through a restart, so Identify may fail at first. Fifty polls with
  // 100 ms between them allow about 5 s, well above the 500 ms of off_bus_ms in the fixture.
  for (int poll = 0; poll < 50 && !answered; ++poll) {
    answered = VC_STD_Identify(kLoaderPort, identify, 1) == 1;
    if (!answered) platform::SleepMs(100);
  }
  ASSERT_TRUE(answered);
  // Identify Controller data keeps the serial number in the 20 bytes from offset 4 and the model
  // number in the 40 bytes from offset 24. The comparison covers the 12 characters of the serial
  // and leaves out the padding.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(identify) + 4, 12), kSerial);
  // The model number the station wrote, as a drive keeps it (blank-padded to 40 characters).
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(identify) + 24, 40), "QX STATION MODEL 512G" + std::string(19, ' '));
  // Another program is running after the boot, so the vendor commands are enabled again before the
  // RAM read.
  ASSERT_EQ(VC_EnableVendorCmd(kLoaderPort), 1);
  BYTE ram[4096] = {};
  ASSERT_EQ(VC_LDR_CmdReadRam(kLoaderPort, ram, 8, 0), 1);
  // Offsets 448 and 104 are those checked in the parameter page in flash, so the running firmware
  // shows the page that the download wrote.
  EXPECT_EQ(std::memcmp(ram + 448, "QXSSD", 5), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ram) + 104, 12), kSerial);
}

TEST_F(Download, AFailedPageGroupLeavesItsStepCodeAndPage) {
  // Two dies with two copies: page index i is the (4i + 1)-th page write.
  const struct {
    int index;
    // The codes follow the page ranges: 160 for the info page, 161 for LDPC, 162 for the tables,
    // 163 for OPAL, 165 for UEFI and 166 from index 91 on.
    int code;  // -1: a page that stores no code
  } cases[] = {{0, 160}, {1, -1}, {3, 161}, {8, -1}, {20, 162}, {41, 162}, {55, 163}, {68, 164},
               {80, 165}, {91, 166}, {93, 166}, {105, 166}};
  for (const auto& c : cases) {
    SCOPED_TRACE("page index " + std::to_string(c.index));
    for (std::uint8_t channel = 0; channel < 2; ++channel) {
      // The pages before the failing one were programmed by the previous case, so both copies on
      // both dies are erased first.
      for (std::uint16_t block = 0; block < 2; ++block) firmware_->Flash().Erase({channel, 0, block});
    }
    // The fault position below is counted from the first page write of a run. Installing the
    // firmware again starts each case with a new count and without the faults of the case before.
    firmware_ = InstallFirmware(*drive_, loader_test::TestGeometry());
    // Index 3 gives 4 * 3 + 1 = 13: twelve writes for indexes 0 to 2 succeed and the first copy of
    // index 3 fails.
    firmware_->Faults().phase_faults.push_back({0x8A, simdrive::FirmwareFaults::Phase::Command, 4 * c.index + 1});
    ASSERT_FALSE(Run());
    // The failing write is the first of the four copies, so the page is missing in block 0 of
    // channel 0.
    EXPECT_FALSE(Programmed(0, 0, c.index));
    if (c.code < 0) {
      // No step code: the buffer still holds the page as it was being written.
      if (c.index == 1) {
        // Index 1 is the certificate page, whose data starts 1, 2, 3.
        EXPECT_EQ(std::memcmp(response_.data(), "\x01\x02\x03", 3), 0);
      }
      if (c.index == 8) {
        EXPECT_EQ(std::memcmp(response_.data(), "LDBK FWSLOT MARK", 16), 0);
      }
      continue;
    }
    // With a step code stored, the code is in byte 1 and the content of the failed page starts at
    // byte 2. Without one, the page starts at byte 0.
    EXPECT_EQ(response_[1], c.code);
    if (c.index == 0) {
      EXPECT_EQ(std::memcmp(response_.data() + 2, "LDBK BLOCKS V00", 16), 0);
    }
    if (c.index == 20) {
      // Page index 20 holds list page 20 - 9 = 11, so its bytes are 0x3B.
      EXPECT_EQ(response_[2 + 100], 0x30 + 11);
    }
  }
}

TEST_F(Download, RefusedInputsWriteNothing) {
  struct Case {
    const char* what;
    void (*change)(const TempToolFolder&);
  } const cases[] = {
      {"OPAL image larger than its 16 pages",
       [](const TempToolFolder& folder) {
         // One byte over the limit is the smallest size that has to be refused: 16 * 16384 + 1 =
         // 262145.
         folder.Write("DAT/opal.bin", Filled(16 * kPage + 1, 1));
         AP_Param.sOPALBin = folder.Path("DAT/opal.bin");
       }},
      {"UEFI image larger than its 22 pages",
       [](const TempToolFolder& folder) {
         // The limit is 22 * 16384 = 360448 bytes, and this file has one more.
         folder.Write("DAT/uefi.bin", Filled(22 * kPage + 1, 1));
         AP_Param.sUEFIBin = folder.Path("DAT/uefi.bin");
       }},
      {"fewer than three slots", [](const TempToolFolder&) { AP_FlashSet.wPages = 100; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case changes a global record. Resetting both records here keeps the refusal of one case
    // from causing that of the next.
    AP_Param = ParamRecord{};
    // 384 is the page count of the fixture. With the 100 pages of the last case, indexes 92 to 99
    // leave eight pages, fewer than the ten that one slot takes.
    AP_FlashSet.wPages = 384;
    c.change(folder_);
    EXPECT_FALSE(Run());
    // The count covers the whole flash, so a refusal that came after the first page writes would
    // fail here. It also lets the cases follow each other without an erase.
    EXPECT_EQ(firmware_->Flash().ProgrammedPageCount(), 0u);
  }
}

TEST_F(Download, InterleavedWritesFollowTheLoaderBlockMap) {
  AP_INIState.EnWritePageToAllDie = 1;
  // The mask has one bit per block: 0x0A is bits 1 and 3, while the fixture had set 0x03, blocks 0
  // and 1. It has to be set before Run, which places the copies by it.
  qx::SetDieLoaderBlocks(kLoaderPort, 1, 0, 0x0A);  // die 1 keeps its copies in blocks 1 and 3
  ASSERT_TRUE(Run());
  EXPECT_EQ(firmware_->LoaderBlockMap()[0], 0x03);
  // Entry 4 of the map belongs to channel 1, entry 0 to channel 0.
  EXPECT_EQ(firmware_->LoaderBlockMap()[4], 0x0A);
  for (std::uint16_t block : {0, 1}) EXPECT_TRUE(Programmed(0, block, 143));
  for (std::uint16_t block : {1, 3}) EXPECT_TRUE(Programmed(1, block, 143));
  // Block 0 is a loader block on die 0 but not on die 1, so it must stay unwritten there.
  EXPECT_FALSE(Programmed(1, 0, 0));
}

TEST_F(Download, OpalPagesCarryTheIdentityTextsAndRepeatTheLastPage) {
  // 40000 bytes are two full pages of 16384 and 7232 bytes of a third, so the image ends inside
  // page index 54.
  std::vector<std::uint8_t> opal(40000);
  // The values run from 1 to 251 and are never zero, so a zero in a page read back is padding or a
  // replaced field. The period does not divide the page size, so the pages differ from each other.
  for (std::size_t i = 0; i < opal.size(); ++i) opal[i] = static_cast<std::uint8_t>(i % 251 + 1);
  folder_.Write("DAT/opal.bin", opal);
  AP_Param.sOPALBin = folder_.Path("DAT/opal.bin");
  AP_OtSet.MSID = "MSID-0123456789";
  AP_INIState.EnPSID = 1;
  std::vector<BYTE> buffer(kResponseBytes);
  ASSERT_TRUE(VP_WriteOpalPage(kLoaderPort, buffer.data(), buffer.size(), "PSID-TEXT"));

  const auto first = PageAt(0, 0, 52);
  EXPECT_EQ(first[0], opal[0]);
  // The MSID goes into two fields of the first page. The string comparison also needs a zero after
  // the text.
  EXPECT_STREQ(reinterpret_cast<const char*>(first.data()) + 8240, "MSID-0123456789");
  EXPECT_STREQ(reinterpret_cast<const char*>(first.data()) + 8384, "MSID-0123456789");
  // The field covers bytes 8240 to 8271. The text has 15 characters, so its last byte is zero
  // padding and byte 8272 is image data again.
  EXPECT_EQ(first[8240 + 31], 0);
  EXPECT_EQ(first[8272], opal[8272]) << "only 32 bytes are replaced";
  const auto last = PageAt(0, 0, 54);
  // Byte 7231 of the third page is byte 39999 of the image, its last one; zeros follow.
  EXPECT_EQ(last[7231], opal[2 * kPage + 7231]);
  EXPECT_EQ(last[7232], 0);
  // The image fills indexes 52 to 54, and the 13 indexes up to 67 repeat index 54 with its zero
  // padding.
  for (int index = 55; index <= 67; ++index) EXPECT_EQ(PageAt(1, 1, index), last) << index;
  // The PSID belongs at page 3, which this image does not reach.
  for (int index = 52; index <= 67; ++index) {
    // Index 55 is where page 3 of an image would stand. Here it repeats page 2, so it must not
    // receive the PSID either.
    const auto page = PageAt(0, 0, index);
    EXPECT_EQ(std::search(page.begin(), page.end(), std::begin("PSID-TEXT"), std::end("PSID-TEXT") - 1), page.end());
  }
}

TEST_F(Download, MissingDataFilesLeaveZeroPages) {
  std::vector<BYTE> buffer(kResponseBytes);
  ASSERT_TRUE(VP_WriteUefiPage(kLoaderPort, buffer.data(), buffer.size()));
  ASSERT_TRUE(VP_WriteNandMemPage(kLoaderPort, buffer.data(), buffer.size()));
  ASSERT_TRUE(VP_Tamrik_WriteLdpcPage(kLoaderPort, buffer.data(), buffer.size()));
  // Indexes 69 and 90 are the first and last of the 22 UEFI pages. Index 68 before them is written
  // by VP_WriteNandMemPage.
  EXPECT_EQ(PageAt(0, 0, 69), Filled(kPage, 0));
  EXPECT_EQ(PageAt(0, 0, 90), Filled(kPage, 0));
  EXPECT_EQ(PageAt(0, 0, 68), Filled(kPage, 0));
  // LDPC pages are 4 KiB pages: the rest of the flash page reads erased.
  EXPECT_EQ(PageAt(0, 0, 2)[100], 0);
}

TEST_F(Download, CodePagesEndWithFillerUpToTheGroupEnd) {
  const struct {
    WORD pages;
    // 49 pages from index 92 end at 140, which leaves 141 to 143 for filler. 52 pages end exactly
    // at 143, so no filler may follow.
    int last_filler;  // -1: none
  } cases[] = {{49, 143}, {52, -1}};
  for (const auto& c : cases) {
    for (std::uint8_t channel = 0; channel < 2; ++channel) {
      for (std::uint16_t block = 0; block < 2; ++block) firmware_->Flash().Erase({channel, 0, block});
    }
    BinsRecord& placed = AP_Bins_Instance[kLoaderPort];
    // VP_WriteCodePage is called without the rest of the download, so the test sets the placement
    // in the port's record itself: one slot with one part.
    placed = AP_Bins;
    placed.ucCodeCnt = 1;
    placed.ucPartCnt[0] = 1;
    placed.wStartPageNo[0][0] = 92;
    placed.wPageLength[0][0] = c.pages;
    placed.wEnable[0][0] = 0xA1;
    std::vector<BYTE> buffer(kResponseBytes);
    ASSERT_TRUE(VP_WriteCodePage(kLoaderPort, buffer.data(), buffer.size(), kSerial, kEui64));
    const int last_code = 92 + c.pages - 1;
    // The image file has 114688 bytes, seven pages' worth, so a part of 49 or 52 pages runs past
    // its end. Pages there are filled with 0x11, which differs from the 0xAA of the filler.
    EXPECT_EQ(PageAt(0, 0, last_code), Filled(kPage, 0x11)) << "past the end of the image file";
    if (c.last_filler < 0) {
      EXPECT_FALSE(Programmed(0, 0, last_code + 1));
    } else {
      for (int index = last_code + 1; index <= c.last_filler; ++index) EXPECT_EQ(PageAt(1, 1, index), Filled(kPage, 0xAA));
      EXPECT_FALSE(Programmed(0, 0, c.last_filler + 1));
    }
  }
}

TEST_F(Download, ErasePagesKeepCountsOnlyWhenAsked) {
  std::vector<BYTE> page(kPage);
  BYTE* counts = AP_Instance[kLoaderPort].pEraseCountBuf;
  // Even entries hold the count 7 and odd ones 0xFFFFFFFF, over the two pages of 4096 counts each.
  for (std::size_t i = 0; i < 2 * kPage / 4; ++i) qx::PutLe32(counts + 4 * i, i % 2 ? 0xFFFFFFFF : 7);
  // 64 blocks per die, two planes: 32 block units hold counts.
  AP_INIState.EnKeepEraseCount = 1;
  qx::BuildEraseCountPage(kLoaderPort, 0, page.data(), page.size());
  EXPECT_EQ(qx::GetLe32(page.data() + 4 * 30), 7u);
  // Entry 31 is the last of the 32 block units. Its 0xFFFFFFFF is replaced by 1, while entry 33
  // outside them stays as it was.
  EXPECT_EQ(qx::GetLe32(page.data() + 4 * 31), 1u);
  EXPECT_EQ(qx::GetLe32(page.data() + 4 * 33), 0xFFFFFFFFu) << "beyond the block units";
  qx::BuildEraseCountPage(kLoaderPort, 1, page.data(), page.size());
  EXPECT_EQ(qx::GetLe32(page.data() + 4), 0xFFFFFFFFu) << "the second page lies beyond the block units";

  AP_INIState.EnInheritRDT = 1;
  qx::BuildEraseCountPage(kLoaderPort, 0, page.data(), page.size());
  // With EnInheritRDT set the kept counts are ignored although EnKeepEraseCount is still 1: every
  // entry becomes 1, also those beyond the block units.
  for (std::size_t i = 0; i < kPage; i += 4) ASSERT_EQ(qx::GetLe32(page.data() + i), 1u) << i;
}

TEST_F(Download, TableListAfterPreformatIsCheckedForSignatures) {
  AP_INIState.TestItemFlags[7] = 1;
  BYTE* image = AP_Instance[kLoaderPort].pTableImage;
  for (int channel = 0; channel < 2; ++channel) {
    // The table image has eight 16 KiB places per kind: defect tables from 0, early tables from 8
    // and remap tables from 16, each indexed by channel.
    std::memcpy(image + channel * 16384, kDefectSignature, 16);
    std::memcpy(image + (8 + channel) * 16384, kEarlySignature, 16);
    std::memcpy(image + (16 + channel) * 16384, kRemapSignature, 16);
  }
  std::vector<BYTE> response(kResponseBytes);
  std::vector<BYTE> list(kLdrTableListPages * kPage);
  // Remap switch off: remap pages are 0x5A and not checked.
  std::memset(image + 17 * 16384, 0, 16);
  ASSERT_TRUE(VP_GetTables(kLoaderPort, response.data(), response.size(), list.data(), list.size()));
  EXPECT_EQ(std::vector<BYTE>(list.begin() + 16 * kPage, list.begin() + 17 * kPage), Filled(kPage, 0x5A));
  EXPECT_EQ(std::vector<BYTE>(list.begin() + 32 * kPage, list.begin() + 33 * kPage), Filled(kPage, 0xFF));
  EXPECT_EQ(std::memcmp(list.data() + 8 * kPage, kEarlySignature, 16), 0);

  // The same image now fails, because the remap table of channel 1 lost its signature above. Byte
  // 0 tells the kind of table and byte 1 the channel.
  AP_FeatureSet.Switches[kFeatureRemapEnable] = 1;
  EXPECT_FALSE(VP_GetTables(kLoaderPort, response.data(), response.size(), list.data(), list.size()));
  EXPECT_EQ(response[0], 0xD2);
  EXPECT_EQ(response[1], 1);

  // The remap table of channel 1 is still damaged, so the 0xD1 below shows that the early tables
  // are checked before the remap tables.
  image[(8 + 1) * 16384] = 0;
  EXPECT_FALSE(VP_GetTables(kLoaderPort, response.data(), response.size(), list.data(), list.size()));
  EXPECT_EQ(response[0], 0xD1);
  EXPECT_EQ(response[1], 1);
  // The signature as found starts at byte 2 of the response. Just its first byte was cleared, so
  // the second still matches.
  EXPECT_EQ(response[2 + 1], kEarlySignature[1]);

  AP_OtSet.NoCheckTablesBeforeDownloadCode = 1;
  // Both signatures are still wrong here, so success comes from the switch alone.
  EXPECT_TRUE(VP_GetTables(kLoaderPort, response.data(), response.size(), list.data(), list.size()));
}

TEST_F(Download, DownloadOnlyTakesTheTablesOfTheDrive) {
  ASSERT_TRUE(Run());
  std::vector<BYTE> response(kResponseBytes);
  // This list starts out zeroed and is separate from list_, so the patterns checked below can only
  // have come from the drive.
  std::vector<BYTE> list(kLdrTableListPages * kPage);
  ASSERT_TRUE(VP_GetTables(kLoaderPort, response.data(), response.size(), list.data(), list.size()));
  EXPECT_EQ(qx::g_FoundFirmwareKind[kLoaderPort], kFoundSystemFirmware);
  EXPECT_EQ(std::vector<BYTE>(list.begin(), list.begin() + kPage), Filled(kPage, 0x30));
  EXPECT_EQ(std::vector<BYTE>(list.begin() + 35 * kPage, list.begin() + 36 * kPage), Filled(kPage, 0x30 + 35));

  // A drive without a valid code block has no tables to give.
  for (std::uint8_t channel = 0; channel < 2; ++channel) {
    // Both copies on both dies have to go, so that no loader block is left to read the tables
    // from.
    for (std::uint16_t block = 0; block < 2; ++block) firmware_->Flash().Erase({channel, 0, block});
  }
  EXPECT_FALSE(VP_GetTables(kLoaderPort, response.data(), response.size(), list.data(), list.size()));
}

TEST(SpiImage, HeaderCarriesThePartLengths) {
  std::vector<BYTE> image(0x700, 0x77);
  // The image is filled with 0x77 beforehand, so each of the four words must have been written by
  // the call. The last is a sum: 0xC000 + 0x700 = 0xC700.
  qx::PatchSpiHeader(image.data(), 0xC000, 0x6000);
  EXPECT_EQ(qx::GetLe32(image.data() + 0x30), 0xC000u);
  EXPECT_EQ(qx::GetLe32(image.data() + 0x34), 0x700u);
  EXPECT_EQ(qx::GetLe32(image.data() + 0x38), 0x6000u);
  EXPECT_EQ(qx::GetLe32(image.data() + 0x3C), 0xC700u);
  // The bytes on either side of 0x30 to 0x3F keep their fill, so nothing outside the four words is
  // touched.
  EXPECT_EQ(image[0x2F], 0x77);
  EXPECT_EQ(image[0x40], 0x77);
}

}  // namespace

namespace {

TEST_F(Download, DebugDumpsReadEveryWrittenPageBackAndUploadTheCode) {
  AP_OtSet.DumpDebugFile = 1;
  std::filesystem::create_directories(folder_.path() / "raw");
  ASSERT_TRUE(Run());
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / "raw" / "[5]R_CP_1_0_1_0000.raw"));
  std::vector<BYTE> buffer(kResponseBytes);
  ASSERT_TRUE(VP_UploadCodeFromFlash(kLoaderPort, buffer.data(), buffer.size()));
  // Slot 0, part 0 of channel 1, bank 0, block 1: three pages of the image's first part.
  const auto uploaded = folder_.path() / "raw" / "[5]UP_1_0_1_0_0.raw";
  ASSERT_TRUE(std::filesystem::exists(uploaded));
  // The upload works in whole pages: the part has 40000 bytes, the file 3 * 16384 = 49152.
  EXPECT_EQ(std::filesystem::file_size(uploaded), 3u * kPage);
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(qx::ReadWholeFile(uploaded.string(), bytes));
  std::vector<std::uint8_t> image;
  ASSERT_TRUE(qx::ReadWholeFile(AP_Bins.sBinFile.str(), image));
  // Parts start at 0x1000 in the image file. The bytes after the end of the part match as well,
  // because code pages are filled from the file without a cut at the part length.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), image.begin() + 0x1000));
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / "raw" / "[5]UP_0_0_0_4_3.raw")) << "last slot, last part";

  // A page that cannot be read stops the upload.
  firmware_->Faults().phase_faults.push_back({0x89, simdrive::FirmwareFaults::Phase::Command, 0});
  EXPECT_FALSE(VP_UploadCodeFromFlash(kLoaderPort, buffer.data(), buffer.size()));
}

}  // namespace

namespace {

// The loader checks the whole image before it starts it: a wrong byte or a missing page
// anywhere it looks keeps the drive in its ROM loader, which says so in Identify.
TEST_F(Download, AWrongOrMissingPageOfTheImageKeepsTheDriveInItsLoader) {
  ASSERT_TRUE(Run());
  simdrive::Nand& nand = firmware_->Flash();
  // A snapshot of every programmed page of the four loader blocks, from which each case below
  // rebuilds the flash.
  std::map<std::pair<simdrive::NandBlock, std::uint16_t>, std::vector<std::uint8_t>> written;
  for (std::uint8_t channel = 0; channel < 2; ++channel) {
    for (std::uint16_t block = 0; block < 2; ++block) {
      for (std::uint16_t page = 0; page < 384; ++page) {
        if (Programmed(channel, block, page)) written[{{channel, 0, block}, page}] = PageAt(channel, block, page);
      }
    }
  }
  const BinsRecord& bins = AP_Bins_Instance[kLoaderPort];
  const struct {
    const char* what;
    // The -1 of the last case matches no page, so the image is restored unchanged. That control
    // must boot, which shows that the rebuilding itself does no damage.
    int page;
    std::size_t at;  // the byte changed, or kMissing
  } cases[] = {
      {"a code page of the second slot", bins.wStartPageNo[1][0], 10},
      {"the last part of the last slot", bins.wStartPageNo[4][3], 100},
      {"a checksum in the slot page", 8, 0x30 + 256 + 14},
      {"a filler page", 143, 5},
      {"the LDPC lengths of the info page", 0, 0x64},
      {"the parameter page", bins.wStartPageNo[0][4], SIZE_MAX},
      {"an LDPC page", 3, SIZE_MAX},
      {"an OPAL page", 60, SIZE_MAX},
      {"a UEFI page", 80, SIZE_MAX},
      {"nothing", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All blocks are erased in a loop of their own: the map has one entry per page, and an erase
    // between the writes would wipe pages of the same block already restored. The map is sorted by
    // block and then page, so each block is programmed in ascending page order.
    for (const auto& [where, content] : written) nand.Erase(where.first);
    for (const auto& [where, content] : written) {
      std::vector<std::uint8_t> page = content;
      // The page number alone is compared, so the change hits all four copies and leaves no good
      // one to boot from.
      if (where.second == c.page) {
        if (c.at == SIZE_MAX) continue;
        page[c.at] ^= 0x01;
      }
      ASSERT_EQ(nand.Program(where.first, where.second, page), simdrive::NandResult::Ok);
    }
    // The previous case left the drive in another program, so the vendor commands are enabled
    // again before the jump.
    ASSERT_EQ(VC_EnableVendorCmd(kLoaderPort), 1);
    ASSERT_EQ(VC_LDR_CmdJumpToROM(kLoaderPort, 0), 1);
    BYTE identify[4096] = {};
    bool answered = false;
    for (int poll = 0; poll < 50 && !answered; ++poll) {
      answered = VC_STD_Identify(kLoaderPort, identify, 1) == 1;
      if (!answered) platform::SleepMs(100);
    }
    ASSERT_TRUE(answered);
    // These 40 bytes start 8 bytes into the model number and run through the firmware revision,
    // which ends at offset 71.
    const std::string text(reinterpret_cast<const char*>(identify) + 32, 40);
    // The simulator is asked directly which program runs, so the result does not rest on the
    // Identify text alone.
    const auto running = drive_->WithController([](simdrive::NvmeController& c) { return c.RunningProgram(); });
    if (c.page < 0) {
      EXPECT_EQ(running, simdrive::Program::System);
      EXPECT_EQ(text.find("Boot Fail"), std::string::npos);
    } else {
      EXPECT_EQ(running, simdrive::Program::Loader);
      EXPECT_NE(text.find("Loader Boot Fail"), std::string::npos) << text;
    }
  }
}

}  // namespace
