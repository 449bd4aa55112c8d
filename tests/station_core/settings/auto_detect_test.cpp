// Auto detection without a window: the module reply, the flash-list matcher, the settings written
// from the module, the profile token, and the drive part on simulated drives.
#include "station/core/settings/auto_detect.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <vector>

#include "qxlib/config/flash_list.h"
#include "qxlib/proc/mode_control.h"
#include "tests/station_core/engine_fixture.h"
#include "tests/support/ntfs_layout.h"

namespace {

using station::FlashModule;

// A reply as the diagnostic firmware gives it: four channels, one bank, identity sets, a die at
// CE 0 of every channel.
std::vector<BYTE> Reply() {
  // Layout the tests below rely on: bytes 0-6 hold the flash ID, 7 the channel count, 8 the bank
  // count, 10-13 the bank set, 14-21 the channel set, and 131 + channel * 4 + CE the die status.
  // They patch single bytes of this valid reply by offset.
  std::vector<BYTE> reply(512, 0);
  const BYTE id[7] = {0x9B, 0xD3, 0x59, 0x26, 0x20, 0x00, 0x5C};
  std::memcpy(reply.data(), id, 7);
  reply[7] = 4;
  reply[8] = 1;
  for (BYTE k = 0; k < 4; ++k) reply[10 + k] = k;
  for (BYTE k = 0; k < 8; ++k) reply[14 + k] = k;
  for (int c = 0; c < 4; ++c) reply[131 + c * 4] = 1;
  return reply;
}

TEST(FlashModuleReply, FieldsAndRefusals) {
  const auto module = station::ParseFlashModule(Reply());
  ASSERT_TRUE(module);
  EXPECT_EQ(module->id[6], 0x5C);
  EXPECT_EQ(module->channels, 4);
  EXPECT_EQ(module->banks, 1);
  EXPECT_EQ(module->fw_channel_set[7], 7);
  EXPECT_EQ(module->die_status[3][0], 1);
  EXPECT_EQ(module->die_status[4][0], 0);
  // The text shows six of the seven ID bytes; the last one, 0x5C, is left out.
  EXPECT_EQ(station::FlashIdDetail(*module, 100), "\nFlash ID: 0x9B, 0xD3, 0x59, 0x26, 0x20, 0x00\nGPIO: 100");

  struct Case {
    std::size_t offset;
    BYTE value;
    const char* why;
  };
  // Each row puts one byte of a valid reply just outside its range: channels run from 1 to 8,
  // banks from 1 to 4, bank set entries from 0 to 3 and channel set entries from 0 to 7.
  const Case refused[] = {{7, 0, "no channel"},       {7, 9, "nine channels"},       {8, 0, "no bank"},
                          {8, 5, "five banks"},       {10, 4, "bank set entry 4"},   {21, 8, "channel set entry 8"}};
  for (const Case& c : refused) {
    std::vector<BYTE> reply = Reply();
    reply[c.offset] = c.value;
    EXPECT_FALSE(station::ParseFlashModule(reply)) << c.why;
  }
  // An odd die status does not refuse the reply: it still parses, and the die reads as absent.
  std::vector<BYTE> reply = Reply();
  reply[131 + 1 * 4] = 2;  // only status 1 is a die
  EXPECT_EQ(station::ParseFlashModule(reply)->die_status[1][0], 0);
  // 100 bytes end before the die table at offset 131.
  EXPECT_FALSE(station::ParseFlashModule(std::span<const BYTE>(reply.data(), 100))) << "a short reply";
}

TEST(GpioCodes, BitsMakeTheThreeDigits) {
  struct Case {
    BYTE byte0, byte2;
    int code;
  };
  // Bit 6 of byte 0 gives the hundreds, bit 7 the tens and bit 0 of byte 2 the ones, so 0xC0 with
  // 0x01 reads 111. The last row sets all the other bits of both bytes and must still read 0.
  for (const Case& c : {Case{0x00, 0x00, 0}, Case{0x40, 0x00, 100}, Case{0x80, 0x00, 10}, Case{0x00, 0x01, 1},
                        Case{0xC0, 0x01, 111}, Case{0x3F, 0xFE, 0}}) {
    std::array<BYTE, 16> gpio{};
    gpio[0] = c.byte0;
    gpio[2] = c.byte2;
    EXPECT_EQ(station::GpioCode(gpio), c.code) << int(c.byte0) << "/" << int(c.byte2);
  }
}

TEST(TmcTokens, OnlySevenDecimalDigitsNameAClockAndProfile) {
  // The token splits as 00533 and 03, leading zeros dropped.
  const auto choice = station::TmcChoiceOfToken("0053303");
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->clock, 533);
  EXPECT_EQ(choice->profile, 3);
  EXPECT_EQ(station::TmcChoiceOfToken("0040003")->clock, 400);
  // Refused here: all zeros, no text, six digits, eight digits, a letter, and a minus sign that
  // brings the length to seven.
  for (const char* token : {"0000000", "", "005330", "00533030", "00x3303", "-053303"})
    EXPECT_FALSE(station::TmcChoiceOfToken(token)) << token;
}

// The matcher reads the global flash list and writes the global candidate arrays and settings, so
// both ends of a test reset them; otherwise records of one test would match in the next.
class Matcher : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFlashList();
    ResetDetectCandidates();
    ResetSettingsRecords();
  }
  void TearDown() override {
    ResetFlashList();
    ResetDetectCandidates();
    ResetSettingsRecords();
  }
  // Record `index` with the module's ID unless told otherwise.
  static void Record(int index, BYTE vendor_code, BYTE interface_type, WORD gpio, BYTE dies = 2, BYTE id0 = 0x9B) {
    FlashListEntry& e = FlashList[index];
    const BYTE id[6] = {id0, 0xD3, 0x59, 0x26, 0x20, 0x00};
    std::memcpy(e.abFlashId, id, 6);
    e.ucFlashVendor = vendor_code;
    e.ucInterfaceType = interface_type;
    e.wTimingClass = gpio;
    e.ucDiePerCE = dies;
  }
  FlashModule module_ = *station::ParseFlashModule(Reply());
};

TEST_F(Matcher, CandidatesInListOrderWithTheirVendorAndType) {
  // Vendor 0 holds records 0-2, vendor 1 records 3-4.
  VendorBounds[1] = 3;
  Record(0, 0, 10, 100, 1, 0x45);  // another ID
  Record(1, 0, 10, 100, 1);
  Record(2, 2, 8, 101);           // another GPIO code
  Record(3, 2, 8, 100, 4);
  Record(4, 3, 8, 100, 2, 0x45);
  // Records 1 and 3 match both ID and GPIO code. A candidate's vendor is the block of the list it
  // lies in, not its vendor code, and its type is the offset in that block: record 3 is vendor 1,
  // type 3 - 3 = 0. last_record, by contrast, is the index in the whole list.
  const station::FlashMatch match = station::MatchFlashList(module_, 100, 2, 5, false);
  EXPECT_EQ(match.count, 2);
  ASSERT_EQ(DetectCandidateCount, 2);
  EXPECT_EQ(DetectCandidateVendor[0], 0);
  EXPECT_EQ(DetectCandidateType[0], 1);
  EXPECT_EQ(DetectCandidateVendor[1], 1);
  EXPECT_EQ(DetectCandidateType[1], 0);
  EXPECT_EQ(match.last_record, 3);
  EXPECT_EQ(AP_FlashSet.ucDiePerCE, 4) << "dies per CE of the last match";
  // Record 2 matched the ID with another GPIO code: its text is the detail.
  EXPECT_EQ(match.detail, "\nCheck GPIO setting->[101]!");
}

TEST_F(Matcher, AGpioMismatchAloneTellsTheExpectedCode) {
  Record(0, 0, 10, 10);
  // The ID matches but the record expects code 10, so nothing is a candidate and the detail names
  // the expected code, padded to three digits.
  const station::FlashMatch match = station::MatchFlashList(module_, 100, 1, 1, false);
  EXPECT_EQ(match.count, 0);
  EXPECT_EQ(DetectCandidateCount, 0);
  EXPECT_EQ(match.detail, "\nCheck GPIO setting->[010]!");
  // With another ID no record comes close, so the detail falls back to the module's own ID and
  // GPIO code.
  Record(0, 0, 10, 100, 1, 0x11);
  EXPECT_EQ(station::MatchFlashList(module_, 100, 1, 1, false).detail,
            "\nFlash ID: 0x9B, 0xD3, 0x59, 0x26, 0x20, 0x00\nGPIO: 100");
}

TEST_F(Matcher, SelectOnfi4KeepsOnlyOnfi4RecordsOfVendorCodes0And4) {
  Record(0, 4, 8, 100);
  Record(1, 2, 8, 100);
  Record(2, 0, 10, 100);
  EXPECT_EQ(station::MatchFlashList(module_, 100, 1, 3, false).count, 3);
  // The filter drops records of vendor codes 0 and 4 whose interface type is not 10 and leaves
  // other vendors alone. Record 0 (code 4, type 8) goes, record 1 (code 2, type 8) stays, record 2
  // (code 0, type 10) passes, which the candidate types 1 and 2 confirm.
  const station::FlashMatch match = station::MatchFlashList(module_, 100, 1, 3, true);
  EXPECT_EQ(match.count, 2);
  EXPECT_EQ(DetectCandidateType[0], 1);
  EXPECT_EQ(DetectCandidateType[1], 2);
}

TEST_F(Matcher, MoreThanFiftyMatchesKeepTheFirstFifty) {
  for (int k = 0; k < 60; ++k) Record(k, 1, 8, 100);
  const station::FlashMatch match = station::MatchFlashList(module_, 100, 1, 60, false);
  // The result counts every match, while the candidate arrays stop at their capacity. A loop over
  // the candidates must therefore use DetectCandidateCount, not count.
  EXPECT_EQ(match.count, 60);
  EXPECT_EQ(DetectCandidateCount, kMaxDetectCandidates);
  EXPECT_EQ(DetectCandidateType[49], 49);
}

TEST_F(Matcher, TheModuleSettingsAndDieBoxes) {
  std::vector<BYTE> reply = Reply();
  reply[131 + 3 * 4 + 2] = 1;  // channel 3, CE 2
  reply[10] = 2;
  const FlashModule module = *station::ParseFlashModule(reply);
  // Starting from ones makes the clearing visible: a LUN of an absent die can only read 0 if the
  // call wrote it.
  std::memset(AP_INIState.bDieStatusMultiLun, 1, sizeof AP_INIState.bDieStatusMultiLun);
  station::WriteModuleSettings(module);
  EXPECT_EQ(AP_INIState.Channel, 4);
  EXPECT_EQ(AP_INIState.MPChannel, 4);
  EXPECT_EQ(AP_FlashSet.ucChannel, 4);
  EXPECT_EQ(AP_INIState.MPBank, 1);
  EXPECT_EQ(AP_FlashSet.ucBankNum, 1);
  EXPECT_EQ(AP_INIState.FwBankSet[0], 2);
  EXPECT_EQ(AP_INIState.bDieStatus[3][2], 1);
  EXPECT_EQ(AP_INIState.bDieStatus[4][0], 0);
  // The reply has one status per CE, so a present die sets all LUNs of its CE.
  for (int lun = 0; lun < kMaxLuns; ++lun) {
    EXPECT_EQ(AP_INIState.bDieStatusMultiLun[3][2][lun], 1);
    EXPECT_EQ(AP_INIState.bDieStatusMultiLun[3][1][lun], 0) << "cleared first";
  }
  station::DieBoxGrid boxes;
  // All boxes start checked and enabled, so one found off was turned off by the call.
  for (auto& channel : boxes.die)
    for (auto& box : channel) box = {true, true};
  station::DieBoxesOfModule(module, boxes);
  EXPECT_TRUE(boxes.die[3][2].checked && boxes.die[3][2].enabled);
  EXPECT_TRUE(boxes.die[0][0].checked && boxes.die[0][0].enabled);
  EXPECT_FALSE(boxes.die[3][1].checked || boxes.die[3][1].enabled);
  // The reply describes four CEs per channel; the boxes of CE 4 to 7 are turned off on every
  // channel.
  for (int c = 0; c < kMaxChannels; ++c)
    for (int e = 4; e < 8; ++e) EXPECT_FALSE(boxes.die[c][e].checked || boxes.die[c][e].enabled);
}

// The drive part on simulated drives of the demo flash.
class DriveRead : public engine_test::EngineTest {};

TEST_F(DriveRead, ALoaderDriveIsBroughtIntoTheDiagnosticFirmwareAndRead) {
  auto& d = Attach(0, 3);
  // The first six bytes come from the current flash settings so that the list lookup at the end
  // finds the drive's flash; 0x77 shows that the seventh is read from the drive too.
  const std::array<std::uint8_t, 7> id = {AP_FlashSet.abFlashId[0], AP_FlashSet.abFlashId[1], AP_FlashSet.abFlashId[2],
                                          AP_FlashSet.abFlashId[3], AP_FlashSet.abFlashId[4], AP_FlashSet.abFlashId[5],
                                          0x77};
  d.sim.firmware->SetFlashId(id);
  // Sets out of order cannot be mistaken for identity defaults.
  d.sim.firmware->SetFwSets({1, 0, 2, 3}, {3, 2, 1, 0, 4, 5, 6, 7});
  const station::DriveRead read = station::ReadDriveFlashModule(3, {});
  ASSERT_EQ(read.status, station::DriveReadStatus::Ok);
  EXPECT_EQ(read.gpio_code, AP_FlashSet.wTimingClass);
  EXPECT_TRUE(std::equal(id.begin(), id.end(), read.module.id.begin()));
  EXPECT_EQ(read.module.channels, AP_INIState.MaxPhyChannel);
  EXPECT_EQ(read.module.fw_bank_set[0], 1);
  EXPECT_EQ(read.module.fw_channel_set[0], 3);
  EXPECT_EQ(read.module.die_status[0][0], 1);
  EXPECT_TRUE(VP_IsGDPMode(3));

  // The demo list holds the drive's flash once.
  const station::FlashMatch match = station::MatchFlashList(read.module, read.gpio_code, 2, 6, false);
  EXPECT_EQ(match.count, 1);
  EXPECT_EQ(FlashList[match.last_record].FlashUniName, AP_INIState.FlashUniName.str());
}

TEST_F(DriveRead, AnNtfsPartitionOfASystemDriveStopsUnlessNotChecked) {
  simdrive::DriveConfig config;
  config.controller.program = simdrive::Program::System;
  auto& d = Attach(0, 3, config);
  qx_test::LayOutNtfsPartition(d.sim.drive, qx_test::NtfsLayout::Gpt);
  // The partition check comes before the drive is switched to the diagnostic firmware, so a
  // refusal leaves its mode unchanged.
  EXPECT_EQ(station::ReadDriveFlashModule(3, {}).status, station::DriveReadStatus::NtfsPartition);
  EXPECT_FALSE(VP_IsGDPMode(3)) << "the drive is left alone";
  station::DriveReadOptions options;
  options.no_check_partition = true;
  EXPECT_EQ(station::ReadDriveFlashModule(3, options).status, station::DriveReadStatus::Ok);
}

TEST_F(DriveRead, AForcedLoadPreparesChecksAndLoadsFromTheBuffer) {
  Attach(0, 3);
  station::DriveReadOptions options;
  options.force_load = true;
  int prepared = 0;
  options.prepare_force_load = [&] { ++prepared; };
  // A check result of 0 fails the read after the preparation has run but before the drive changes
  // mode; with 1 the same options load and read it.
  options.check_nand_mem = [] { return 0; };
  EXPECT_EQ(station::ReadDriveFlashModule(3, options).status, station::DriveReadStatus::Failed);
  EXPECT_EQ(prepared, 1);
  EXPECT_FALSE(VP_IsGDPMode(3));
  options.check_nand_mem = [] { return 1; };
  EXPECT_EQ(station::ReadDriveFlashModule(3, options).status, station::DriveReadStatus::Ok);
  EXPECT_TRUE(VP_IsGDPMode(3));
}

}  // namespace
