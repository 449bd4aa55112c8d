// The tool windows' logic without a display: number conversion, hex grid, error log lines, flash
// detection candidates, LUN bounds, barcodes, watermark settings, and the device information and
// check-flash operations on a simulated drive.
#include "station/core/tools/tool_windows.h"

#include "station/core/settings/detect_candidates.h"
#include "station/core/run/discovery.h"
#include "station/core/error_codes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "qxlib/base/instance.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/usb_records.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/transport/vendor_exchange.h"
#include "simdrive/firmware/firmware.h"
#include "simdrive/sim_drive.h"
#include "tests/support/fast_clock.h"
#include "tests/support/sim_firmware.h"
#include "tests/support/sim_ports.h"
#include "tests/support/temp_tool_folder.h"
#include "tests/support/trace_capture.h"

using namespace station;

namespace {

// StrToInt takes leading spaces, a minus sign and the hex prefixes 0x, 0X, $ and x, but refuses
// trailing spaces, fractions and a prefix without digits. Hex may fill all 32 bits, so 0xFFFFFFFF
// wraps to -1, while the decimal 2147483648 is refused as too large.
TEST(ToolNumbers, ConvertAsTheClassLibraryDoes) {
  const struct {
    const char* text;
    // An empty optional, written {} in the table, means that the text must be refused; it differs
    // from a valid 0.
    std::optional<int> value;
  } cases[] = {{"12", 12},         {"  7", 7},           {"-3", -3},         {"0x55", 0x55},     {"0XA5", 0xA5},
               {"$ff", 255},       {"x10", 16},          {"0xFFFFFFFF", -1}, {"2147483647", INT32_MAX},
               {"2147483648", {}}, {"", {}},             {"abc", {}},        {"12 ", {}},        {"0x", {}},
               {"1.5", {}},        {"0x123456789", {}}};
  for (const auto& c : cases) EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
  EXPECT_EQ(ConversionErrorText("abc"), "'abc' is not a valid integer value");
}

// Row 0 is the header, so data row r shows offset (r - 1) * 16. Column 0 holds the offset, 1 to 16
// the hex bytes, 17 stays blank as a divider, and 18 to 33 hold the characters.
TEST(ToolHexGrid, HeaderOffsetsBytesAndCharacters) {
  std::vector<BYTE> data(4096);
  // The cast repeats 00 to FF every 256 bytes, so the byte at offset 0x40 is 0x40, the character
  // "@" expected in row 5.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i);
  const auto rows = HexGridRows(data.data(), data.size());
  // 4096 / 16 = 256 data rows plus the header. The check must be fatal, because rows[256] is
  // indexed below.
  ASSERT_EQ(rows.size(), 257u);
  EXPECT_EQ(rows[0][0], "Offset (Hex)");
  EXPECT_EQ(rows[0][1], "0");
  EXPECT_EQ(rows[0][16], "F");
  EXPECT_EQ(rows[0][17], "");
  EXPECT_EQ(rows[0][33], "F");
  EXPECT_EQ(rows[256][0], "0x00000FF0");
  EXPECT_EQ(rows[5][1], "40");
  EXPECT_EQ(rows[5][18], "@");
  EXPECT_EQ(rows[5][17], "");
  EXPECT_EQ(HexGridRows(data.data(), 15).size(), 1u);  // a part row is not shown
}

// ---- Error log ---------------------------------------------------------------------------------

class ErrorLog : public ::testing::Test {
 protected:
  // The port number shows up in expected text as well, as in "BadInfo[5]" of the erase test.
  static constexpr int kPort = 5;
  // The log is built from global records, so each test starts by clearing them and by pointing the
  // port's detail buffers at this fixture's own zero-filled memory.
  void SetUp() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetInstanceTables();
    g_PortPrepareFailure[kPort].store(nullptr);
    for (int c = 0; c < kStepCodeCount; ++c) ErrorDetailBuf[kPort][c] = buffers_[c].data();
    // Sets the length of the download dump: 8 sectors of 512 bytes at 16 bytes a line ask for 256
    // lines, more than a buffer holds.
    AP_FlashSet.bPageSector = 8;
  }
  // The buffers die with the fixture, so the global pointers are cleared first; otherwise they
  // would dangle into the next test.
  void TearDown() override {
    for (int c = 0; c < kStepCodeCount; ++c) ErrorDetailBuf[kPort][c] = nullptr;
  }
  // Puts the code and its detail into the port's record, where ErrorLogLines finds them, and
  // returns the fresh log. Leaving out sub sets the detail back to 0, so no value carries over
  // from an earlier call.
  std::vector<std::string> Lines(int code, int sub = 0) {
    PortDevInfo[kPort].dwErrorCode = code;
    PortDevInfo[kPort].dwStepDetail = sub;
    return ErrorLogLines(kPort);
  }
  // The index is not checked: code must lie below kStepCodeCount. Lines, in contrast, is also
  // called with codes outside that range.
  BYTE* Buf(int code) { return buffers_[code].data(); }
  std::vector<std::vector<BYTE>> buffers_ = std::vector<std::vector<BYTE>>(kStepCodeCount, std::vector<BYTE>(kErrorDetailBytes));
};

// The steps share one set of buffers and settings, so their order matters: bytes written for one
// expectation stay in place for the next.
TEST_F(ErrorLog, LinesPerCodeStayWithinTheRecords) {
  TraceCapture trace;
  // Flash module: heading only for count 1; count 255 shows only the records that fit.
  AP_FlashSet.ucChannel = 4;
  AP_FlashSet.ucBankNum = 2;
  const BYTE id[6] = {0x98, 0x3C, 0xA8, 0x93, 0x7A, 0xE4};
  std::memcpy(AP_FlashSet.abFlashId, id, 6);
  Buf(1)[0] = 1;
  EXPECT_EQ(Lines(1), (std::vector<std::string>{"Flash Module Test fail\r\n", "Target Module: 4 Ch, 2 Bank",
                                                "Target Flash ID: 98 3C A8 93 7A E4\r\n"}));
  // The count byte claims far more records than fit. Record k starts at byte 2 + 32 * k; k = 62
  // ends at 2018, while k = 63 would end at 2050, past the 2,048 bytes.
  Buf(1)[0] = 255;
  for (int k = 1; k < 64; ++k) {
    BYTE* r = Buf(1) + 2 + 32 * k;
    if (2 + 32 * k + 32 > 2048) break;
    // Bytes 1 and 2 are the channel and bank. Byte 9 alternates so that both wordings appear: odd
    // records read Setting(X), Target(O), even ones Setting(O), Target(X).
    r[0] = 0x81, r[1] = 1, r[2] = 2, r[8] = 1, r[9] = k % 2;
  }
  // Type 0x83 makes record 1 carry a flash ID from its byte 8 on, which the copy below puts over
  // the two flags set in the loop.
  Buf(1)[2 + 32 * 1] = 0x83;
  std::memcpy(Buf(1) + 2 + 32 + 8, id, 6);
  Buf(1)[2 + 32 * 2 + 8] = 0;  // a found-elsewhere record
  // After the three heading lines each record adds two, so record k has its scan result at index 2
  // + 2 * k: record 3 at 8, record 4 at 10.
  auto lines = Lines(1);
  EXPECT_EQ(lines[3], "Flash ID Result fail");
  EXPECT_EQ(lines[4], "Scan Result -  ID: 98 3C A8 93 7A E4 (Ch#01, Bank#02)\r\n");
  EXPECT_EQ(lines[6], "Scan Result -  Ch:01, Bank:02\r\n");
  EXPECT_EQ(lines[8], "Scan Result -  Ch:01, Bank:02, Setting(X), Target(O)\r\n");
  EXPECT_EQ(lines[10], "Scan Result -  Ch:01, Bank:02, Setting(O), Target(X)\r\n");
  EXPECT_EQ(lines.size(), 3u + 2 * 62);  // records 1..62 lie inside the 2,048 bytes

  EXPECT_EQ(Lines(3), std::vector<std::string>{"Bus Interface Test fail\r\n"});
  EXPECT_EQ(Lines(4, 64), std::vector<std::string>{"Flash Interface Test - Check control SRAM fail"});
  EXPECT_EQ(Lines(4, 70), std::vector<std::string>{"Flash Interface Test - Nand Sweep failOver range"});
  // A detail without a text, here 0 or 71, gives an empty list: even the heading is left out.
  EXPECT_TRUE(Lines(4, 0).empty());
  EXPECT_TRUE(Lines(4, 71).empty());

  // Download: an unknown byte 0 still dumps; the dump stops at the buffer's end.
  Buf(8)[0] = 0;
  // Bytes 0 and 1 are the failure codes, so the dump begins at byte 2 and AB is its first value,
  // at offset 0000.
  Buf(8)[2] = 0xAB;
  lines = Lines(8);
  // (2048 - 2) / 16 gives 127 whole lines. The last one starts at 126 * 16 = 2016, which is the
  // 07E0 checked below.
  ASSERT_EQ(lines.size(), 1u + 127);  // 8 sectors: 256 lines, 127 whole ones inside the buffer
  EXPECT_EQ(lines[0], "Download fail\r\n");
  EXPECT_EQ(lines[1], "0000 : AB, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00\n");
  EXPECT_EQ(lines.back().substr(0, 4), "07E0");
  // One sector gives 512 / 16 = 32 dump lines, which makes the full count easy to check behind the
  // three text lines.
  AP_FlashSet.bPageSector = 1;
  Buf(8)[0] = 0xD9;
  Buf(8)[1] = 0xA4;
  lines = Lines(8);
  EXPECT_EQ(lines[1], "Download To Loader Block fail\r\n");
  EXPECT_EQ(lines[2], "Write NAND MEM Page fail");
  EXPECT_EQ(lines.size(), 3u + 32);
  Buf(8)[0] = 0xD1;
  // With 0xD1 in byte 0, byte 1 is a channel number and not a second failure code.
  Buf(8)[1] = 3;
  EXPECT_EQ(Lines(8)[1], "ch 3 early table compare fail\r\n");

  // R/W test, data compare.
  const DWORD values[] = {0x100, 0x0, 0xA5A5A5A5, 0x5A5A5A5A, 0x20};
  // The values lie from byte 4 on as LBA low, LBA high, expected, received and offset. The log
  // prints the offset third, so the order in the buffer and in the text differs.
  std::memcpy(Buf(10) + 4, values, sizeof values);
  EXPECT_EQ(Lines(10, 3), (std::vector<std::string>{"RW Test - Data compare fail\n", "LBA low: 0x00000100",
                                                    "LBA high: 0x00000000", "LBA offset: 0x00000020",
                                                    "Expected Value: 0xA5A5A5A5", "Received Value: 0x5A5A5A5A"}));
  Buf(11)[0] = 0x1C;
  EXPECT_EQ(Lines(11, 1),
            (std::vector<std::string>{"Check Tables - Check tables fail\n", "Page 0x1C is incorrect!\n"}));
  // Sorting result: a cleared buffer names no die.
  EXPECT_EQ(Lines(89)[1], "Can't find sorting result!\n");
  // Byte 0 marks a result as present; bytes 1 and 2 are its channel and bank.
  Buf(89)[0] = 0xE0, Buf(89)[1] = 2, Buf(89)[2] = 1;
  EXPECT_EQ(Lines(89)[1], "Ch 2, Bank 1 Check sorting result fail!\n");
  // Stop, time-out and codes beyond the buffers show nothing.
  EXPECT_TRUE(Lines(97).empty());
  EXPECT_TRUE(Lines(38).empty());
  EXPECT_TRUE(Lines(1000).empty());
  EXPECT_TRUE(Lines(-1).empty());
  // A missing buffer reads as zeros.
  ErrorDetailBuf[kPort][89] = nullptr;
  // The fixture's buffer still holds the 0xE0 record from above, so this text proves that the null
  // pointer was honoured and no old data read.
  EXPECT_EQ(Lines(89)[1], "Can't find sorting result!\n");
}

// Byte 0 counts the 32-byte records, which start at bytes 1, 33 and 65. The first is the summary,
// with the failure kind at +0, the total at +4 and the maximum at +6; the die records hold
// channel, bank and bad blocks at +1, +2 and +4.
TEST_F(ErrorLog, PreformatDefectRatioAndPartialTables) {
  BYTE* b = Buf(7);
  b[0] = 3;  // summary and two dies
  b[1] = 3;
  b[1 + 4] = 40, b[1 + 6] = 12;
  b[33 + 1] = 0, b[33 + 2] = 1, b[33 + 4] = 7;
  b[65 + 1] = 6, b[65 + 2] = 0, b[65 + 4] = 9;
  EXPECT_EQ(Lines(7), (std::vector<std::string>{"Preformat fail\r\n",
                                                "Over Defect Ratio! Total Bad Block Unit = 40  Max Bad Block Unit = 12",
                                                "ch:0  band:1 bad block = 7", "ch:6  band:0 bad block = 9"}));
  AP_INIState.EnDRAMless = 1;
  // The stored record is unchanged; EnDRAMless alone turns its channel 6 into 2 in the text.
  EXPECT_EQ(Lines(7)[3], "ch:2  band:0 bad block = 9");
  // Partial tables: required 100 (big-endian), usable 120.
  AP_INIState.EnPartialTbl = 1;
  // Clears the total and the maximum of the ratio case, since this mode reads the same summary
  // bytes differently: +6 is now the usable count, and the required count ends at +11.
  std::memset(b + 1 + 4, 0, 8);
  b[1 + 6] = 120;
  b[1 + 11] = 100;
  EXPECT_EQ(Lines(7), (std::vector<std::string>{"Preformat fail\r\n", "Minimun require good block: 100",
                                                "Usable good block: 120(--20)"}));
  b[1] = 2;  // no defect-ratio failure
  EXPECT_TRUE(Lines(7).empty());
}

// The entries are read by port, channel, die and plane. One bank with two dies per CE leaves dies
// 0 and 1 to check.
TEST_F(ErrorLog, EraseBlocksChecksPlanesAndTheWholeDrive) {
  AP_INIState.MaxPhyChannel = 2;
  AP_INIState.MaxPhyBank = 1;
  AP_FlashSet.ucDiePerCE = 2;
  AP_FlashSet.ucPlanes = 2;
  AP_RDT_Param.SortMaxBadBlockPerPlane = 30;
  // Equal to the limit on purpose: the check is >=, so 30 already fails and the 29 set further
  // down passes.
  AP_INIState.BadInfo[kPort][1][1][1] = 30;
  AP_INIState.BadInfo[kPort][1][2][0] = 99;  // beyond the dies of the drive
  EXPECT_EQ(Lines(6), (std::vector<std::string>{"#Erase All Check Bad fail",
                                                "#AP_INIState.BadInfo[5][1][1][1](30) >= PerPlaneBad (30)"}));
  AP_INIState.BadInfo[kPort][1][1][1] = 29;
  EXPECT_EQ(Lines(6), std::vector<std::string>{"#Erase All Check Bad fail"});
  // The per-drive sum does not wrap at 65,536.
  AP_INIState.EnPartialTbl = 1;
  AP_RDT_Param.SortAllBadBlockPerDrive = 100;
  AP_INIState.BadInfo[kPort][0][0][0] = 65535;
  AP_INIState.BadInfo[kPort][0][0][1] = 2;
  // 65535 + 2 + 29 = 65566. In 16 bits that would wrap to 30, below the limit of 100, and hide the
  // failure. The 99 of the die outside the drive is not in the sum.
  EXPECT_EQ(Lines(6)[1], "totalbad(65566) >= RDTBadperDrive(100)");
}

// The memo ends each entry with one line break. An entry's own final "\n" is not doubled, but a
// final "\r\n" leaves a blank line after it, which sets headings apart.
TEST(ErrorLogText, EntriesBecomeMemoLines) {
  EXPECT_EQ(ErrorLogText({"Download fail\r\n", "a\nb", "0000 : 00\n", "c"}), "Download fail\n\na\nb\n0000 : 00\nc\n");
}

// ---- Flash detection, LUN, barcode, watermark --------------------------------------------------

TEST(DetectCandidates, LinesNameTheTypeInterfaceAndPlanes) {
  ResetFlashList();
  ResetDetectCandidates();
  // A candidate's type counts from its vendor's first list entry: vendor 1 starts at 3, so type 1
  // means FlashList[3 + 1], the entry filled in below.
  VendorBounds[1] = 3;
  FlashList[4].FlashUniName = "B47R";
  FlashList[4].sFlashFullName = "MT29F4T08";
  FlashList[4].ucInterfaceType = 10;
  FlashList[4].ucPlanes = 4;
  FlashList[0].FlashUniName = "X";
  FlashList[0].sFlashFullName = "Y";
  // One above the 10 that reads ONFI 4.0: a number without a name must give "Unknown" and not an
  // empty text.
  FlashList[0].ucInterfaceType = 11;
  FlashList[0].ucPlanes = 2;
  DetectCandidateCount = 2;
  DetectCandidateVendor[0] = 1, DetectCandidateType[0] = 1;
  DetectCandidateVendor[1] = 0, DetectCandidateType[1] = 0;
  EXPECT_EQ(DetectCandidateLines(),
            (std::vector<std::string>{"B47R  /  MT29F4T08 (ONFI 4.0) (4 Plane)", "X  /  Y (Unknown) (2 Plane)"}));
  EXPECT_EQ(InterfaceTypeName(3), "Legacy to Toggle 1.0");
  // The count alone decides what is listed; both vendor and type pairs are still in their arrays.
  DetectCandidateCount = 0;
  EXPECT_TRUE(DetectCandidateLines().empty());
  ResetFlashList();
}

// Both widths fit 20 + 120 per channel: 2 channels give 260, and 20 channels, clamped to 8, give
// 980. The height stays 300 in both cases.
TEST(LunSelect, WindowFromTheClampedCounts) {
  LunStatusRecord status;
  status.ChNum = 2, status.CeNum = 4, status.DiePerCe = 2;
  EXPECT_EQ(LunWindowSize(status), std::make_pair(260, 300));
  status.ChNum = 20, status.CeNum = 9, status.DiePerCe = 16;
  EXPECT_EQ(LunWindowSize(status), std::make_pair(980, 300));
  const LunBounds b = ClampedLunBounds(status);
  EXPECT_EQ(b.channels, 8);
  EXPECT_EQ(b.ces, 4);
  EXPECT_EQ(b.luns, 4);
}

// The configured length counts for serial numbers alone, and 0 or a value above the field falls
// back to 39. A PSID keeps its 32 whatever is configured.
TEST(Barcode, LimitsAndStoringBoundedByEachField) {
  EXPECT_EQ(BarcodeLengthLimit(kBarcodeSerialNumber, 12), 12);
  EXPECT_EQ(BarcodeLengthLimit(kBarcodeSerialNumber, 0), 39);
  EXPECT_EQ(BarcodeLengthLimit(kBarcodeSerialNumber, 60), 39);
  EXPECT_EQ(BarcodeLengthLimit(kBarcodePsid, 12), 32);
  ResetInstanceTables();
  ResetUsbRecords();
  StoreBarcode(kBarcodeSerialNumber, 7, "SN0001");
  EXPECT_STREQ(PortDevInfo[7].sBurnedSerialNum, "SN0001");
  EXPECT_STREQ(gJMGlobal.sBurnedSerialNum[7], "SN0001");
  const std::string long_text(60, 'A');
  StoreBarcode(kBarcodeSerialNumber, 7, long_text);
  // Each copy is cut to its own field: the same 60 characters leave 39 in the global record and 49
  // in the port's.
  EXPECT_EQ(std::string(gJMGlobal.sBurnedSerialNum[7]), std::string(39, 'A'));
  EXPECT_EQ(std::string(PortDevInfo[7].sBurnedSerialNum), std::string(49, 'A'));
  StoreBarcode(kBarcodePsid, 7, long_text);
  EXPECT_EQ(std::string(gJMGlobal.sPSID[7]), std::string(32, 'A'));
  EXPECT_EQ(std::string(PortDevInfo[7].sPSID), std::string(32, 'A'));
  StoreBarcode(kBarcodeSerialNumber, 7, "");  // an empty entry is stored empty
  EXPECT_STREQ(PortDevInfo[7].sBurnedSerialNum, "");
  StoreBarcode(2, 7, "X");  // other modes store nothing
  EXPECT_STREQ(PortDevInfo[7].sBurnedSerialNum, "");
  EXPECT_EQ(std::string(PortDevInfo[7].sPSID), std::string(32, 'A'));
}

TEST(Watermark, SettingsWithDefaults) {
  TempToolFolder folder;
  const WatermarkSettings none = ReadWatermarkSettings(folder.Path("DORORU.ini"));
  EXPECT_FALSE(none.enabled);
  EXPECT_EQ(none.text, "Watermark String");
  EXPECT_EQ(none.location, 0);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before it is read. The 7 shows that a value other than 1 also enables the watermark.
  std::ofstream(folder.Path("DORORU.ini")) << "[Setting]\r\nEnWatermark=7\r\nWatermarkString=ENGINEERING\r\nWatermarkLocation=2\r\n";
  const WatermarkSettings set = ReadWatermarkSettings(folder.Path("DORORU.ini"));
  EXPECT_TRUE(set.enabled);
  EXPECT_EQ(set.text, "ENGINEERING");
  EXPECT_EQ(set.location, 2);
  EXPECT_TRUE(GodModeLayoutFor(true).thresholds_visible);
  EXPECT_EQ(GodModeLayoutFor(false).other_setting_height, 82);
}

// ---- On a simulated drive ----------------------------------------------------------------------

class ToolDrive : public ::testing::Test {
 protected:
  static constexpr BYTE kPort = 3;
  void SetUp() override {
    ResetSettingsRecords();
    ResetParameterRecords();
  }
  void TearDown() override {
    ResetSettingsRecords();
    ResetParameterRecords();
  }
  // Builds the simulated drive with the given firmware program and opens it for vendor commands. A
  // failed ASSERT here leaves just this helper, not the calling test.
  void Attach(simdrive::Program program, simdrive::NandGeometry geometry) {
    simdrive::DriveConfig config;
    config.controller.program = program;
    config.controller.off_bus_ms = 500;
    drive_ = ports_.Attach(kPort, simdrive::Attachment::JMicron, config);
    firmware_ = InstallFirmware(*drive_, geometry);
    // The program was set in the configuration before the firmware object existed, so the firmware
    // has to be told of it here.
    firmware_->OnProgramChanged(program);
    ASSERT_EQ(VC_EnableVendorCmd(kPort), 1);
  }
  // Fills both die maps, 1 for present and 0xFF for absent. The first map has an entry per CE, the
  // second one per die: DieMap(1, 2, 2) marks CEs 0 and 1 in the first and entries 0 to 3 in the
  // second.
  void DieMap(int channels, int banks, int dies_per_ce) {
    AP_INIState.MaxPhyChannel = static_cast<BYTE>(channels);
    AP_INIState.MaxPhyBank = static_cast<BYTE>(banks);
    AP_FlashSet.ucDiePerCE = static_cast<BYTE>(dies_per_ce);
    for (int c = 0; c < kMaxChannels; ++c) {
      for (int e = 0; e < kMaxCEs; ++e) AP_INIState.bOriDieMap[c][e] = c < channels && e < banks ? 1 : 0xFF;
      for (int e = 0; e < 8; ++e) AP_INIState.bOriDieMapMultiLun[c][e] = c < channels && e < banks * dies_per_ce ? 1 : 0xFF;
    }
  }

  // Declared first and so destroyed last: the ports and the drive go while the fast clock is still
  // in force.
  FastClock clock_{1000};
  SimPorts ports_;
  std::shared_ptr<simdrive::SimDrive> drive_;
  std::shared_ptr<simdrive::Firmware> firmware_;
};

TEST_F(ToolDrive, SystemFirmwareListsItsDiesAllPass) {
  simdrive::NandGeometry g;
  g.channels = 2;
  g.banks = 2;
  Attach(simdrive::Program::System, g);
  DieMap(2, 2, 1);
  const auto rows = ReadFlashIdList(kPort);
  ASSERT_EQ(rows.size(), 4u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The list number counts from 1, whereas channel and CE count from 0: row 4 is channel 1, CE
    // 1.
    EXPECT_EQ(rows[i].number, std::to_string(i + 1));
    EXPECT_EQ(rows[i].status, "Pass");
    EXPECT_EQ(rows[i].id[0], "0x5A");
    EXPECT_EQ(rows[i].id[5], "0x04");
  }
  EXPECT_EQ(rows[3].channel, "1");
  EXPECT_EQ(rows[3].ce, "1");
  // MaxPhyBank 0 lists nothing.
  AP_INIState.MaxPhyBank = 0;
  EXPECT_TRUE(ReadFlashIdList(kPort).empty());
}

TEST_F(ToolDrive, TwoDiesPerCeListCeAndDieAndReadTheSecondDie) {
  simdrive::NandGeometry g;
  g.channels = 1;
  g.banks = 2;
  g.luns = 2;
  Attach(simdrive::Program::Diagnostic, g);
  DieMap(1, 2, 2);
  // The map runs through the CEs of one die before the next die, so with two banks entry 1 is CE
  // 1, die 0, and "1(0)" is the row missing below.
  AP_INIState.bOriDieMapMultiLun[0][1] = 0xFF;  // a disabled die is neither read nor listed
  const auto rows = ReadFlashIdList(kPort);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ce, "0(0)");
  EXPECT_EQ(rows[1].ce, "0(1)");
  // Rows are numbered as listed, without a gap for the disabled die: this one is map entry 2 and
  // still gets number 2.
  EXPECT_EQ(rows[1].number, "2");
  EXPECT_EQ(rows[2].ce, "1(1)");
  EXPECT_EQ(rows[1].id[0], "0x5A");  // die 2 answered at bank code 0x10
  EXPECT_EQ(rows[2].id[0], "0x5A");
}

TEST_F(ToolDrive, IdentityGpioAndSram) {
  Attach(simdrive::Program::Diagnostic, {});
  // Bit 16 is the low bit of byte 2, and bits 7 and 6 are the top of byte 0. 0x00010040 sets 16
  // and 6 but not 7, hence "1,0,1".
  firmware_->SetRegister(0x0600D104, 0x00010040);  // b0 0x40, b2 0x01
  firmware_->Ram().Write(0, std::vector<std::uint8_t>{0x41, 0x42});
  const DeviceIdentity id = ReadDeviceIdentity(kPort);
  EXPECT_TRUE(id.identified);
  EXPECT_EQ(id.gpio, "GPIO(16,7,6): 1,0,1");
  EXPECT_FALSE(id.model.empty());
  EXPECT_NE(id.model.back(), ' ');
  const auto sram = ReadControllerSram(kPort);
  ASSERT_TRUE(sram.has_value());
  ASSERT_EQ(sram->size(), 4096u);
  EXPECT_EQ((*sram)[1], 0x42);
}

TEST_F(ToolDrive, PageReadWriteEraseAndTheirFailures) {
  simdrive::NandGeometry g;
  g.channels = 2;
  g.banks = 1;
  g.blocks = 16;
  g.pages = 8;
  g.page_size = 8192;
  Attach(simdrive::Program::Diagnostic, g);
  AP_INIState.MaxPhyChannel = 2;
  AP_INIState.MaxPhyBank = 1;
  // 16 sectors of 512 bytes match the 8192-byte page of the simulated flash.
  AP_FlashSet.bPageSector = 16;
  PageRequest request;
  request.channel = 1;
  request.block = 5;
  request.page = 2;
  request.ldpc_item = 1;
  request.block_type_item = 1;
  // Only the low byte of the pattern is written: 0x1A5 fills the page with 0xA5.
  const PageResult written = CheckFlashWritePage(kPort, request, 0x1A5);
  ASSERT_TRUE(written.ok) << written.memo;
  EXPECT_EQ(written.sectors, 16);
  std::vector<std::uint8_t> page(8192);
  // Reads the simulated flash directly, so a write and a read that are wrong in the same way
  // cannot cover for each other.
  ASSERT_EQ(firmware_->Flash().Read({1, 0, 5}, 2, page), simdrive::NandResult::Ok);
  EXPECT_EQ(page, std::vector<std::uint8_t>(8192, 0xA5));
  const PageResult read = CheckFlashReadPage(kPort, request);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.buffer[8191], 0xA5);
  // Loader mode moves 8 sectors.
  request.ldpc_item = 0;
  EXPECT_EQ(CheckFlashReadPage(kPort, request).sectors, 8);

  firmware_->Faults().read_result = 28;
  PageResult empty = CheckFlashReadPage(kPort, request);
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.memo,
            "Read Page Fail!\r\nChannel = 1, Bank = 0, Block = 5, Page = 2, \r\nLDPC Rate = 0, Error Code = 28\r\nRead Empty!");
  firmware_->Faults().read_result = 29;
  EXPECT_NE(CheckFlashReadPage(kPort, request).memo.find("Read UNC!"), std::string::npos);
  // Clears the fault, which would otherwise apply to the reads that follow.
  firmware_->Faults().read_result.reset();

  // A page of 256 sectors does not overrun the buffer.
  AP_FlashSet.bPageSector = 255;
  // Leaves loader mode, whose fixed 8 sectors would keep the large sector count from being used.
  request.ldpc_item = 1;
  EXPECT_GE(CheckFlashReadPage(kPort, request).buffer.size(), 255u * 512);

  // An empty string means that the erase succeeded; a failure returns the memo text.
  EXPECT_EQ(CheckFlashEraseBlock(kPort, 1, 0, 5, 0, 0), "");
  // An erased page may either refuse to be read or read as all FF, and both count as erased.
  EXPECT_TRUE(firmware_->Flash().Read({1, 0, 5}, 2, page) != simdrive::NandResult::Ok ||
              page == std::vector<std::uint8_t>(8192, 0xFF));
  // One fault serves both checks below: the erase and the write each report failure from it.
  firmware_->Faults().status_fails = true;
  EXPECT_EQ(CheckFlashEraseBlock(kPort, 1, 0, 5, 1, 1), "Erase Block Fail!\r\nChannel = 1, Bank = 0, Block = 5\r\n");
  const PageResult refused = CheckFlashWritePage(kPort, request, 0x55);
  EXPECT_FALSE(refused.ok);
  // "Write Page Fail!" has 16 characters and the line break two, so the first 18 are the whole
  // heading.
  EXPECT_EQ(refused.memo.substr(0, 18), "Write Page Fail!\r\n");
}

}  // namespace
