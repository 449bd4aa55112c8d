/*
 * Checks how control texts and list choices become record values, and how records become the texts
 * the window shows. A control text goes through StoreRowText into a FieldWrites queue, and only
 * Commit moves the queue into the global records; FormatRow leads back from record to text. Other
 * tests fill AP_INIState, AP_FlashSet or FlashList directly and compare the text or list built
 * from them. These records are shared by the whole process, so the fixture resets them before each
 * test, and a test that loops over cases has to reset or overwrite them itself.
 */
#include "station/core/settings/settings_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/config/flash_list.h"
#include "tests/support/station_tool_folder.h"

using namespace station;

namespace {

class SettingsModel : public ::testing::Test {
 protected:
  // The records are globals, so without these resets a value committed by one test would still be
  // there in the next, and checks such as VendorID being 0 before a commit would depend on the
  // test order.
  void SetUp() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetFlashList();
  }
};

}  // namespace

// The parser never fails; text without leading hex digits gives 0. In "0x12" the digits end at the
// x, because the caller's text is taken to stand behind a 0x already, so only the leading 0
// counts.
TEST_F(SettingsModel, HexIdsReadLikeA32BitStrtoulOfTheTextBehind0x) {
  const struct {
    const char* text;
    std::uint16_t value;
  } cases[] = {
      {"1b4b", 0x1B4B}, {"1B4B", 0x1B4B}, {"0x12", 0},      {"xyz", 0},     {"", 0},
      {"123456789", 0xFFFF},  // beyond 32 bits: all ones
      {"12345678", 0x5678},   // fits 32 bits: the low 16 bits stay
      {"12zz", 0x12},         // digits up to the first that is none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHexId(c.text), c.value);
  }
}

// Unlike the hex parser, this one refuses the whole text when a part of it is no number. A leading
// blank or sign is accepted, and the limits are those of a signed 32-bit value: 2147483647 is
// taken, 2147483648 is not.
TEST_F(SettingsModel, DecimalTextsParseOrAreRefused) {
  EXPECT_EQ(ParseDecimal("42"), 42);
  EXPECT_EQ(ParseDecimal(" -7"), -7);
  EXPECT_EQ(ParseDecimal("+2147483647"), 2147483647);
  EXPECT_EQ(ParseDecimal("-2147483648"), INT32_MIN);
  for (const char* bad : {"", " ", "-", "12a", "0x10", "2147483648", "1 2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDecimal(bad).has_value());
  }
}

TEST_F(SettingsModel, RowsConvertBothWaysAtTheFieldsWidth) {
  FieldWrites writes;
  const ControlFieldRow* model = FindControlRow("ModelNumLabeledEdit");
  const ControlFieldRow* vid = FindControlRow("PciVidLabeledEdit");
  const ControlFieldRow* range = FindControlRow("DQSValidRangeLabeledEdit");  // 8-bit
  ASSERT_TRUE(model && vid && range);
  // Text is the exception to refusal: 45 characters are accepted and cut to the 41 that the field
  // holds.
  ASSERT_TRUE(StoreRowText(*model, std::string(45, 'M'), writes));
  ASSERT_TRUE(StoreRowText(*vid, "1b4b", writes));
  ASSERT_TRUE(StoreRowText(*range, "255", writes));
  EXPECT_EQ(AP_INIState.VendorID, 0);  // nothing is written before the commit
  writes.Commit();
  EXPECT_EQ(AP_INIState.ModelNum.str(), std::string(41, 'M'));
  EXPECT_EQ(AP_INIState.VendorID, 0x1B4B);
  EXPECT_EQ(AP_INIState.FlashTestDQSValidRange, 255);
  EXPECT_EQ(FormatRow(*vid), "1B4B");
  EXPECT_EQ(FormatRow(*range), "255");

  // Nothing wraps: a number beyond the field's width is refused like a text that is no number.
  FieldWrites refused;
  EXPECT_FALSE(StoreRowText(*range, "", refused));
  EXPECT_FALSE(StoreRowText(*range, "256", refused));
  EXPECT_FALSE(StoreRowText(*range, "-1", refused));
  // An ID is hexadecimal of its width; the OUI and the EUI-64 exactly their digits.
  const ControlFieldRow* oui = FindControlRow("OUILabeledEdit");
  const ControlFieldRow* eui = FindControlRow("EUI64LabeledEdit");
  ASSERT_TRUE(oui && eui);
  // The ID field has 16 bits, so "12345" is one hex digit too long, and a 0x prefix is refused
  // here although ParseHexId would read it as 0.
  for (const char* bad : {"GGGG", "12345", "", "0x1B", "1 2"}) EXPECT_FALSE(StoreRowText(*vid, bad, refused)) << bad;
  for (const char* bad : {"XYZ", "0C1A2", "0C1A2B3", "0C1A2G"}) EXPECT_FALSE(StoreRowText(*oui, bad, refused)) << bad;
  // Fourteen digits, two short of the sixteen an EUI-64 needs.
  EXPECT_FALSE(StoreRowText(*eui, "0C1A2B00000000", refused));
  // A refused text queues no write, so a later Commit of the same queue could not store part of a
  // bad input.
  EXPECT_EQ(refused.size(), 0u);
  EXPECT_NE(RowRefusal(*vid, "PCI-VID (4)", "GGGG").find("\"PCI-VID (4)\" on the Device Setting page"), std::string::npos);
  FieldWrites taken;
  // An ID may have fewer digits than its width and blanks around it: " 1b " is stored as 0x1B.
  EXPECT_TRUE(StoreRowText(*vid, " 1b ", taken));
  EXPECT_TRUE(StoreRowText(*oui, "0c1a2B", taken));
  EXPECT_TRUE(StoreRowText(*eui, "0C1A2B0000000001", taken));
  taken.Commit();
  EXPECT_EQ(AP_INIState.VendorID, 0x1B);
}

// The limits are checked before the value is narrowed to 32 bits. The result is the unsigned bit
// pattern, so -128 comes back as 0xFFFFFF80. The twenty-digit text does not even fit 64 bits and
// must be refused rather than wrap into the range.
TEST_F(SettingsModel, NumbersAreReadWithinTheFieldsWidthAndRefusedByName) {
  const NumberRange u32{0, 0xFFFFFFFFLL};
  EXPECT_EQ(ParseNumberIn("4294967295", u32), 0xFFFFFFFFu) << "a 32-bit field takes its whole range";
  EXPECT_FALSE(ParseNumberIn("4294967296", u32).has_value());
  EXPECT_FALSE(ParseNumberIn("99999999999999999999", u32).has_value());
  EXPECT_EQ(ParseNumberIn(" -128 ", {-128, 127}), 0xFFFFFF80u);
  // The refusal names the limits only when the text is a number outside them; for "hot" it just
  // asks for a number.
  EXPECT_EQ(NumberRefusal("Max", "300", {0, 255}), "Please enter a number from 0 to 255 for \"Max\"!");
  EXPECT_EQ(NumberRefusal("Max", "hot", {0, 255}), "Please enter a number for \"Max\"!");
}

// Rows are looked up by name, so a duplicate would hide one of the two. Each row also needs a
// bound field, and a text field must go with the text conversion and no other.
TEST_F(SettingsModel, EveryRowNamesADistinctControl) {
  std::set<std::string> names;
  for (const ControlFieldRow& row : SettingsControlTable()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_NE(row.field.type(), qx::FieldRef::Type::None) << row.name;
    EXPECT_EQ(row.field.is_text(), row.conversion == Conversion::Text) << row.name;
  }
}

TEST_F(SettingsModel, ClockItemsAndValues) {
  // The round trip shows that no two items share a clock. An item outside the list, such as -1,
  // falls back to clock 33, and a clock that no item has, such as 34, falls back to item 0.
  for (int item = 0; item < kClockItems; ++item) EXPECT_EQ(ItemOfClock(ClockOfItem(item)), item);
  EXPECT_EQ(ClockOfItem(9), 33);
  EXPECT_EQ(ClockOfItem(-1), 33);
  EXPECT_EQ(ItemOfClock(34), 0);
  EXPECT_EQ(ClockOfItem(8), 800);
}

TEST_F(SettingsModel, PreformatItemSetsOneFlagAndNoItemClearsAll) {
  // The order of this array is the item order: item n stands for flags[n].
  BYTE* flags[] = {&AP_INIState.EnFactoryBad, &AP_INIState.EnInheritFW, &AP_INIState.EnEraseSearch,
                   &AP_INIState.EnInheritRDT, &AP_INIState.EnAutoInherit};
  for (int item = -1; item < 5; ++item) {
    SCOPED_TRACE(item);
    // All flags start at 1, so the test also sees whether the store clears the ones that were not
    // chosen.
    for (BYTE* flag : flags) *flag = 1;
    FieldWrites writes;
    StorePreformat(item, writes);
    writes.Commit();
    for (int flag = 0; flag < 5; ++flag) EXPECT_EQ(*flags[flag], flag == item ? 1 : 0);
    if (item >= 0) {
      EXPECT_EQ(PreformatItem(), item);
    } else {
      EXPECT_FALSE(PreformatItem().has_value());
      EXPECT_FALSE(PreformatSummary().has_value());
    }
  }
  // Two flags set at once can't come from StorePreformat but can stand in the records; the summary
  // then goes by item order, and item 3 wins over item 4.
  AP_INIState.EnInheritRDT = 1;
  AP_INIState.EnAutoInherit = 1;
  EXPECT_EQ(PreformatSummary(), "Inherit RDT");  // the first flag that is set
}

TEST_F(SettingsModel, FlashTypeTextAndTheImageNameItGives) {
  FlashListEntry entry;
  entry.FlashUniName = "B47R4T1";
  entry.sFlashFullName = "QLN47R4T1e";
  entry.ucCE = 2;
  const std::string text = FlashTypeItemText(entry);
  EXPECT_EQ(text, "B47R4T1  /  QLN47R4T1e (2CE)");
  // The image name is the first four characters of the item text plus .bin; a shorter text is used
  // whole.
  EXPECT_EQ(FwOneBinNameOf(text), "B47R.bin");
  EXPECT_EQ(FwOneBinNameOf("AB"), "AB.bin");
}

TEST_F(SettingsModel, FlashChoiceMapsRecordsToVendorAndTypeItems) {
  // Each bound is the first record of a vendor: vendor 0 has records 0 to 2, vendor 1 has 3 and 4,
  // and vendor 2 runs from 5 to the entry count of 8. Record 4 is therefore vendor 1, type 4 - 3 =
  // 1.
  VendorBounds[0] = 0;
  VendorBounds[1] = 3;
  VendorBounds[2] = 5;
  const int vendors = 3, entries = 8;
  for (int record = 0; record < entries; ++record) {
    const FlashChoice choice = ChoiceOfRecord(record, vendors);
    EXPECT_EQ(RecordOfChoice(choice.vendor, choice.type, vendors, entries), record) << record;
  }
  EXPECT_EQ(ChoiceOfRecord(4, vendors).vendor, 1);
  EXPECT_EQ(ChoiceOfRecord(4, vendors).type, 1);
  EXPECT_FALSE(RecordOfChoice(-1, 0, vendors, entries).has_value());
  EXPECT_FALSE(RecordOfChoice(0, -1, vendors, entries).has_value());
  // Adding type 3 to vendor 0 would give record 3, which belongs to vendor 1, so the vendor's
  // upper bound has to be checked too.
  EXPECT_FALSE(RecordOfChoice(0, 3, vendors, entries).has_value());  // beyond the vendor's types
}

TEST_F(SettingsModel, FlashInfoNamesKnownValuesAndNumbersUnknownOnes) {
  AP_FlashSet.ucFlashType = 2;
  AP_FlashSet.ucDiePerCE = 2;
  AP_FlashSet.wBlocks = 2960;
  AP_FlashSet.wPages = 2112;
  // The field counts in units of 1024 bytes: 16 is shown as 16384.
  AP_FlashSet.wPageSize = 16;
  AP_FlashSet.ucLdpcMode = 4;
  AP_FlashSet.ucInterfaceType = 10;
  EXPECT_EQ(FlashInfoMemoText(),
            "Type: TLC, Die/CE: 2\nTotal Block: 2960, Block Page: 2112\nPage Size: 16384\nLDPC Mode: Rate 4\n"
            "Flash Interface: ONFI 4.0");
  AP_FlashSet.ucFlashType = 5;
  AP_FlashSet.ucLdpcMode = 7;
  AP_FlashSet.ucInterfaceType = 11;
  const std::string text = FlashInfoMemoText();
  EXPECT_NE(text.find("Type: 5,"), std::string::npos);
  EXPECT_NE(text.find("LDPC Mode: 7\n"), std::string::npos);
  EXPECT_NE(text.find("Flash Interface: 11"), std::string::npos);
}

// Building the list also writes to the records. In tool mode 1 it sets flags 12 and 13 from the
// sorting mode, whatever they held before: the last case starts with both set and ends with both
// 0. In tool mode 0 they stay as they are, and the set flags add the optional lines.
TEST_F(SettingsModel, TestItemListFollowsToolModeSortingModeAndFlags) {
  const struct {
    int tool_mode;
    int sorting_mode;
    std::vector<int> set_flags;
    std::vector<std::string> items;
    int flag12, flag13;  // -1: unchanged
  } cases[] = {
      {0, 0, {}, {"Flash Module", "Flash Interface", "Preformat", "Download", "R/W Test", "Check Tables"}, -1, -1},
      {0, 0, {9, 14, 15, 17},
       {"Flash Module", "Flash Interface", "Preformat", "Download", "Upload", "R/W Test", "Check Tables", "Write PPID",
        "Set Max LBA", "Check Temperature"},
       -1, -1},
      {1, 0, {}, {"Flash Module", "Flash Interface", "Erase Blocks", "Download", "Check RDT FW"}, 0, 1},
      {1, 1, {}, {"Flash Module", "Flash Interface", "Erase Blocks", "Download", "Sort Connection Mode"}, 1, 0},
      {1, 2, {12, 13}, {"Flash Module", "Flash Interface", "Erase Blocks", "Download"}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.tool_mode << " sorting " << c.sorting_mode);
    ResetSettingsRecords();
    AP_INIState.ToolMode = static_cast<BYTE>(c.tool_mode);
    AP_RDT_Param.RunSortingMode = static_cast<BYTE>(c.sorting_mode);
    for (int flag : c.set_flags) AP_INIState.TestItemFlags[flag] = 1;
    AP_INIState.TestItemFlags[1] = 1;  // Flash Module ticked, Download not
    std::vector<std::string> texts;
    for (const TestItemLine& line : BuildTestItemList()) {
      texts.push_back(line.text);
      // A line's tick follows its flag. "Check RDT FW" and "Sort Connection Mode" are ticked
      // although their cases set no flag, because the builder has just set it.
      const bool ticked = line.text == "Flash Module" || line.text == "Check RDT FW" ||
                          line.text == "Sort Connection Mode" || line.text == "Upload" || line.text == "Write PPID" ||
                          line.text == "Set Max LBA" || line.text == "Check Temperature";
      EXPECT_EQ(line.checked, ticked) << line.text;
    }
    EXPECT_EQ(texts, c.items);
    if (c.flag12 >= 0) {
      EXPECT_EQ(AP_INIState.TestItemFlags[12], static_cast<DWORD>(c.flag12));
      EXPECT_EQ(AP_INIState.TestItemFlags[13], static_cast<DWORD>(c.flag13));
    }
  }
}

TEST_F(SettingsModel, SortImageVersionAndFlashIdForTheMainDetailPage) {
  TempToolFolder tool;
  EXPECT_FALSE(SortImageVersionText().has_value());  // no SORT/SORT.bin
  // The version text sits at offset 4544, so the image must reach beyond it; while the bytes there
  // are zero, the file exists but has no version.
  std::vector<std::uint8_t> image(4544 + 64, 0);
  tool.Write("SORT/SORT.bin", image);
  EXPECT_FALSE(SortImageVersionText().has_value());  // an empty version text
  const char version[] = "ZTSYS_A01003004000050607";
  // The terminator is left out of the copy; the zeros already in the image end the text.
  std::memcpy(image.data() + 4544, version, sizeof version - 1);
  tool.Write("SORT/SORT.bin", image);
  EXPECT_EQ(SortImageVersionText(), "(A.01.003.004.00005.06.07)");

  FlashList[0].FlashUniName = "AAA1";
  FlashList[1].FlashUniName = "B47R4T1";
  const BYTE id[6] = {0x9b, 0xc3, 0x48, 0x25, 0x10, 0x00};
  std::memcpy(FlashList[1].abFlashId, id, 6);
  // The lookup uses the part of the item text before the slash. The second argument limits how
  // many list entries are searched: with 2 the match at index 1 is found, with 1 it is out of
  // reach.
  EXPECT_EQ(FlashIdText("B47R4T1  /  QLN47R4T1e (2CE)", 2), "9b c3 48 25 10 00");
  EXPECT_FALSE(FlashIdText("B47R4T1  /  QLN47R4T1e (2CE)", 1).has_value());
}
