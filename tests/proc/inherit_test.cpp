// Inheritance of bad blocks from a drive's loader-block tables and from its sorting results,
// the bank conversion of the inherited list, and the loader-block validity test.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "qxlib/config/image_io.h"
#include "qxlib/proc/inherit.h"
#include "qxlib/tables/table_pages.h"
#include "qxlib/transport/vendor_commands.h"
#include "simdrive/firmware/drive_history.h"
#include "tests/proc/loader_fixture.h"
#include "tests/support/trace_capture.h"

namespace {

using loader_test::kPage;
using loader_test::kLoaderPort;
using Page = std::vector<std::uint8_t>;

Page Zero() { return Page(kPage, 0); }
void Put16(Page& page, std::size_t at, WORD value) { qx::PutLe16(page.data() + at, value); }
Page WithSignature(const BYTE* signature) {
  Page page = Zero();
  std::memcpy(page.data(), signature, 16);
  return page;
}

// Words of the inherited list in controller RAM, up to its zero entry.
std::vector<DWORD> InheritedList(simdrive::Firmware& firmware) {
  // Reads the simulated RAM directly, not through a vendor command. A list with no zero entry
  // comes back in full, kInheritListWords long.
  std::vector<std::uint8_t> bytes(kInheritListBytes);
  firmware.Ram().Read(kInheritListAddress, bytes);
  std::vector<DWORD> list;
  for (std::size_t i = 0; i < kInheritListWords; ++i) {
    const DWORD word = qx::GetLe32(bytes.data() + 4 * i);
    if (word == 0) break;
    list.push_back(word);
  }
  return list;
}

class Inherit : public loader_test::LoaderDrive {
 protected:
  // A drive used in the field: early bad block unit 5 (plane 1) on channel 0, a remap entry
  // whose defect unit 0x21 is not in the defect set, and a later-bad unit 0x12 on channel 1.
  std::map<std::uint16_t, Page> FieldTables() {
    // The keys are page numbers in the loader block. Each table takes two pages: remap 25 and 26,
    // virtual 33 and 34, defect 9 and 10, later 44 and 45. The map is returned by value, so a test
    // can alter its copy before placing it.
    std::map<std::uint16_t, Page> pages;
    Page remap = WithSignature(kRemapSignature);
    Put16(remap, 16, 0xEBA0);
    Put16(remap, 18, 0);
    Put16(remap, 20, 0xEAE0);
    Put16(remap, 22, 0);
    Put16(remap, 24, 0x0021);  // defect unit
    Put16(remap, 26, 0x0018);  // good unit
    Put16(remap, 28, 0xEED1);
    pages[25] = remap;
    Page remap1 = WithSignature(kRemapSignature);
    // The word 0xEED1 follows the one entry of page 25 and stands first on page 26, which adds no
    // entry of its own. 0xD1FE is placed the same way in the defect pages.
    Put16(remap1, 16, 0xEED1);
    pages[26] = remap1;
    Page virt = Zero();
    qx::WriteTableSignature(virt.data(), kTableKindVirtual, false);
    Put16(virt, 16, 0xDCBA);
    pages[33] = virt;
    pages[34] = virt;
    Page defect = WithSignature(kDefectSignature);
    Put16(defect, 16, 0xA0FB);
    defect[18] = 0;
    Put16(defect, 20, 0x0005);
    defect[22] = 0x02;  // plane code
    Put16(defect, 24, 0xD1FE);
    pages[9] = defect;
    Page defect1 = WithSignature(kDefectSignature);
    Put16(defect1, 16, 0xD1FE);
    pages[10] = defect1;
    Page later = WithSignature(kLaterSignature);
    Put16(later, 16, 1);
    Put16(later, 32, 0x0012);  // block unit
    Put16(later, 34, 0x0040);  // page
    later[37] = 1;             // plane
    later[39] = 1 << 5;        // channel position 1, CE position 0
    pages[44] = later;
    pages[45] = WithSignature(kLaterSignature);
    return pages;
  }
  void Place(const std::map<std::uint16_t, Page>& pages) {
    simdrive::WriteLoaderBlockPages(firmware_->Flash(), 0, pages);
  }
};

TEST(InheritBanks, CombinedBankBecomesDieAndBank) {
  // Bits 29 to 31 are the channel and bits 24 to 28 the bank. With two banks to a die, bank 3 is
  // die 1, bank 1; the die goes to bit 27, giving 0x08 + 0x01 = 0x09, and channel 1 adds 0x20.
  // With four banks to a die, bank 3 lies in die 0 and the entry does not change.
  EXPECT_EQ(qx::ConvertBadEntryBank(0x23ABCDEF, 2), 0x29ABCDEFu);
  EXPECT_EQ(qx::ConvertBadEntryBank(0x23ABCDEF, 4), 0x23ABCDEFu);
  EXPECT_EQ(qx::ConvertBadEntryBank(0x05001234, 4), 0x09001234u);  // bank 5 = die 1, bank 1
  // This test has no fixture, so it resets the global records itself, before and after, to keep
  // MaxPhyBank = 2 out of other tests.
  ResetSettingsRecords();
  AP_INIState.MaxPhyBank = 2;
  DWORD list[4] = {0x23ABCDEF, 0x03000001, 0, 0x23ABCDEF};
  VP_ConvertBadEntryBanks(list, 4);
  EXPECT_EQ(list[0], 0x29ABCDEFu);
  EXPECT_EQ(list[1], 0x09000001u);
  EXPECT_EQ(list[3], 0x23ABCDEFu) << "entries after the zero entry stay";
  ResetSettingsRecords();
}

TEST_F(Inherit, FieldTablesBecomeTheInheritedList) {
  Place(FieldTables());
  ASSERT_TRUE(VP_InheritLatterBB(kLoaderPort));
  const auto list = InheritedList(*firmware_);
  ASSERT_EQ(list.size(), 3u);
  // Early bad: channel 0, unit 5; remap bad: channel 0, unit 0x21, plane 0 gone; later bad:
  // channel 1, unit 0x12, plane 1 gone.
  EXPECT_EQ(list[0] & 0xE000FFFF, 0x00000005u);
  // Bit 21 marks an entry that comes from the early table.
  EXPECT_EQ(list[0] & 0x00200000, 0x00200000u);
  // The upper half 0x0042 is bit 22, for a later defect, plus mask 0x2, so plane 1 alone is good.
  // In the next entry 0x2041 is channel 1, bit 22 and mask 0x1.
  EXPECT_EQ(list[1], 0x00420021u);
  EXPECT_EQ(list[2], 0x20410012u);
}

TEST_F(Inherit, ATableWithoutItsSignatureStopsBeforeAnyEntry) {
  struct Case {
    std::uint16_t page;
    const char* what;
  } const cases[] = {{25, "remap"}, {33, "virtual"}, {9, "defect"}, {44, "later"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a new flash, or the valid table pages of the case before could still be
    // found.
    firmware_ = InstallFirmware(*drive_, loader_test::TestGeometry());
    auto pages = FieldTables();
    pages[c.page] = Zero();
    Place(pages);
    EXPECT_FALSE(VP_InheritLatterBB(kLoaderPort));
    EXPECT_TRUE(InheritedList(*firmware_).empty()) << "nothing handed to the firmware";
  }
}

TEST_F(Inherit, MoreBadBlocksThanTheListHoldsFail) {
  auto pages = FieldTables();
  for (std::uint16_t page : {9, 10}) {
    Page defect = WithSignature(kDefectSignature);
    // Fills both pages to the end with entries for unit 6 and puts no 0xD1FE among them. An entry
    // takes four bytes, so the loop stops where a whole one no longer fits.
    for (std::size_t at = 16; at + 4 <= kPage; at += 4) {
      Put16(defect, at, 0x0006);
      defect[at + 2] = 0x01;
    }
    pages[page] = defect;
  }
  Place(pages);
  EXPECT_FALSE(VP_InheritLatterBB(kLoaderPort));
  EXPECT_TRUE(InheritedList(*firmware_).empty());
}

TEST_F(Inherit, SortingResultsBecomeTheInheritedList) {
  // A unit comes with the mask of its bad planes: 0x11 with mask 0x1 keeps plane 1 and becomes
  // 0x00220011. The result blocks are listed as well: block 40 is plane 0 of unit 20 (0x14),
  // giving 0x00220014, and block 41 on channel 1 is plane 1, giving 0x20210014.
  simdrive::WriteSortingRun(*firmware_, {{0, 0, 40, {{0x11, 0x1}, {0x13, 0x3}}, 0}, {1, 0, 41, {{0x07, 0x2}}, 0}});
  ASSERT_TRUE(VP_InheritRDT(kLoaderPort));
  EXPECT_EQ(AP_Instance[kLoaderPort].bInherited, 0);
  // The page's bad units (good-plane mask, sorting flag 0x20) and each die's result block.
  EXPECT_EQ(InheritedList(*firmware_),
            (std::vector<DWORD>{0x00220011, 0x00200013, 0x00220014, 0x20210007, 0x20210014}));

  // A die of the settings without a result block fails the inheritance; an absent die is
  // neither required nor read.
  firmware_ = InstallFirmware(*drive_, loader_test::TestGeometry());
  simdrive::WriteSortingRun(*firmware_, {{0, 0, 40, {{0x11, 0x1}}, 0}});
  EXPECT_FALSE(VP_InheritRDT(kLoaderPort));
  // Marks the die on channel 1 as absent. The flash stays the same, so this setting alone turns
  // the failure into a success.
  AP_INIState.bOriDieMap[1][0] = 0xFF;
  EXPECT_TRUE(VP_InheritRDT(kLoaderPort));
  EXPECT_EQ(InheritedList(*firmware_), (std::vector<DWORD>{0x00220011, 0x00220014}));
}

TEST_F(Inherit, AListTheFirmwareDidNotTakeFailsTheInheritance) {
  Place(FieldTables());
  simdrive::WriteSortingRun(*firmware_, {{0, 0, 40, {{0x11, 0x1}}, 0}, {1, 0, 41, {{0x07, 0x2}}, 0}});
  // Both routes hand their list over with RAM write 0x87, so a fault in its data phase has to fail
  // both.
  firmware_->Faults().phase_faults.push_back({0x87, simdrive::FirmwareFaults::Phase::Data, 0});
  EXPECT_FALSE(VP_InheritLatterBB(kLoaderPort));
  EXPECT_FALSE(VP_InheritRDT(kLoaderPort));
  EXPECT_TRUE(InheritedList(*firmware_).empty());
}

TEST_F(Inherit, ALogThatCannotBeCreatedFailsWithItsReason) {
  Place(FieldTables());
  AP_OtSet.DumpPftFile = 1;
  AP_OtSet.sToolPath = "/nonexistent-tool-folder/";
  TraceCapture trace;
  EXPECT_FALSE(VP_InheritLatterBB(kLoaderPort));
  EXPECT_FALSE(VP_InheritRDT(kLoaderPort));
  // Error 2 is ENOENT, from the folder that does not exist. The numbers 4 and 3 keep the messages
  // of the two calls apart.
  EXPECT_TRUE(trace.Contains("4. Create File Fail. errno=2\n"));
  EXPECT_TRUE(trace.Contains("3. Create File Fail. errno=2\n"));
  EXPECT_TRUE(InheritedList(*firmware_).empty());
}

TEST_F(Inherit, ASerialWithSlashesStillGetsItsLog) {
  Place(FieldTables());
  simdrive::WriteSortingRun(*firmware_, {{0, 0, 40, {{0x11, 0x1}}, 0}, {1, 0, 41, {{0x07, 0x2}}, 0}});
  AP_OtSet.DumpPftFile = 1;
  std::filesystem::create_directories(folder_.path() / "log");
  // The slash and the colon must both become underscores. A slash left in the name would act as a
  // folder separator and point the log into a folder that does not exist.
  std::strcpy(AP_Instance[kLoaderPort].sSerialNum, "SN/01:7");
  EXPECT_TRUE(VP_InheritLatterBB(kLoaderPort));
  EXPECT_TRUE(VP_InheritRDT(kLoaderPort));
  int logs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path() / "log")) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.rfind("PFT_" + std::to_string(kLoaderPort) + "_SN_01_7_", 0), 0u) << name;
    ++logs;
  }
  EXPECT_GE(logs, 1);
  AP_OtSet.DumpPftFile = 0;
}

TEST_F(Inherit, ResultBlockScanGivesUpAfterTwentyBusyPolls) {
  firmware_->Faults().busy_forever = true;
  BYTE reply[512] = {};
  BYTE status = 0;
  {
    TraceCapture trace;
    EXPECT_FALSE(VP_ScanResultBlock(kLoaderPort, reply, status));
    EXPECT_TRUE(trace.Contains("Function = VP_ScanResultBlock, Line = "));
  }
  EXPECT_EQ(status, 0xAA);
  firmware_->Faults().busy_forever = false;
  simdrive::WriteSortingRun(*firmware_, {{1, 0, 0x33, {}, 0}});
  ASSERT_TRUE(VP_ScanResultBlock(kLoaderPort, reply, status));
  // The reply holds 16-bit block numbers, eight places to a channel, so channel 1 starts at byte 2
  // * 8 = 16.
  EXPECT_EQ(qx::GetLe16(reply + 2 * 8), 0x33);
}

TEST_F(Inherit, ValidLoaderBlockTellsTheFirmwareKind) {
  std::vector<BYTE> page(kPage);
  const struct {
    const char* signature;
    bool only_system;
    bool valid;
    BYTE kind;
  } cases[] = {{"QXSSD", true, true, kFoundSystemFirmware},
               {"QXRDT", false, true, kFoundSortingFirmware},
               {"QXRDT", true, false, 0},
               {"QXGDP", false, false, 0},
               {nullptr, false, false, 0}};
  for (const auto& c : cases) {
    firmware_ = InstallFirmware(*drive_, loader_test::TestGeometry());
    // The kind is a global kept per port. Clearing it keeps the result of an earlier case from
    // passing for this one, and shows that a refused block leaves it at 0.
    qx::g_FoundFirmwareKind[kLoaderPort] = 0;
    if (c.signature != nullptr) {
      Page code = Zero();
      std::memcpy(code.data() + 448, c.signature, 5);
      // The verdict rests on the five characters at byte 448 of page 92; QXRDT passes just while
      // sorting firmware is accepted too.
      firmware_->Flash().Program({1, 0, 2}, 92, code);
    }
    EXPECT_EQ(VP_IsValidLoaderBlock(kLoaderPort, page.data(), page.size(), 1, 0, 2, c.only_system), c.valid);
    EXPECT_EQ(qx::g_FoundFirmwareKind[kLoaderPort], c.kind);
  }
  EXPECT_FALSE(VP_IsValidLoaderBlock(kLoaderPort, page.data(), 1000, 1, 0, 2, false)) << "buffer smaller than a page";
}

}  // namespace
