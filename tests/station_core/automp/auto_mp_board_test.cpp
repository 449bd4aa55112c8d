/*
 * Runs the station's power board commands against a simulated HID device and compares the bytes
 * sent, the trace lines and the values stored in the station's record. A command goes out as a
 * 64-byte frame, the responder set by the test fills the reply, and a reply that passes the check
 * is stored port by port. The frame builder and checker are also called directly on local buffers.
 * The last tests cover the reset of the record and its settings, which pass through the ini
 * engine's process-wide state and a temporary file.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "simdrive/backend/usb_sim.h"
#include "qxlib/config/ini_engine.h"
#include "qxlib/transport/usb_enum.h"
#include "simdrive/power_board.h"
#include "station/core/automp/auto_mp.h"
#include "tests/support/fast_clock.h"
#include "tests/support/trace_capture.h"

using namespace station;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A board on a simulated USB host; the record holds its path.
class AutoMpBoard : public ::testing::Test {
 protected:
  // The bus must be installed and the board plugged before the path lookup, which searches the
  // simulated host. EXPECT is used because gtest's ASSERT macros cannot return from a constructor.
  AutoMpBoard() {
    platform::SetHidBus(&usb_);
    platform::sim::SimUsbDevice device;
    device.instance_id = "USB\\VID_0483&PID_5750\\BOARD";
    device.hid = board_;
    usb_.Plug(usb_.AddRootHub(1), 1, device);
    EXPECT_EQ(GetHidDevicePath(info_.sHidPath), 1);
  }
  // This body runs before the members are destroyed, so the global bus pointer is cleared while
  // usb_ still exists.
  ~AutoMpBoard() override { platform::SetHidBus(nullptr); }

  // The board answers every request with BB, the echoed code and the given data.
  void Answer(Bytes data) {
    // Index 0 is the report ID slot, so frame byte n sits at index n + 1: the magic at 1, the code
    // at 2, the data from 3. The data is captured by value because the responder runs long after
    // Answer has returned.
    board_->SetResponder([data](const std::uint8_t* request, std::uint8_t* reply) {
      reply[1] = 0xBB;
      reply[2] = request[2];
      for (std::size_t i = 0; i < data.size(); ++i) reply[3 + i] = data[i];
    });
  }
  // Bytes 0 to 10 of each frame sent; bytes 11 to 63 must be zero.
  std::vector<Bytes> SentHeaders() const {
    // Reports accumulate over the whole test, so callers compare counts or take the last header.
    std::vector<Bytes> headers;
    for (const auto& report : board_->WrittenReports()) {
      EXPECT_EQ(report[0], 0);
      for (std::size_t i = 12; i < report.size(); ++i) EXPECT_EQ(report[i], 0) << "byte " << i - 1;
      headers.emplace_back(report.begin() + 1, report.begin() + 12);
    }
    return headers;
  }

  TraceCapture trace_;
  platform::sim::SimUsb usb_;
  // The same object is held here and by the plugged device, so a responder set later takes effect
  // on the board already on the bus.
  std::shared_ptr<simdrive::SimHidDevice> board_ = std::make_shared<simdrive::SimHidDevice>(
      platform::HidAttributes{kPowerBoardVendorId, kPowerBoardProductId});
  Auto_MP_Info info_;
};

TEST_F(AutoMpBoard, EachOperationSendsItsFrame) {
  struct Case {
    const char* name;
    std::function<bool(Auto_MP_Info&)> send;
    Bytes header;
    const char* trace;
  };
  // A header is 0xAA, the command code, one byte per port and a zero. Port p is byte 2 + p: "on 5"
  // sets byte 7. Off and clear loop-back invert the mask, so "off 3" has 0 in byte 5 and 1 for the
  // other ports, though no earlier case turned most of them on: the mask is not taken from the
  // recorded power states. Queries fill the port bytes with 0xFF.
  const std::vector<Case> cases = {
      {"status", Get_HidDev_SSD_status, {0xAA, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0},
       "#########Get_HidDev_SSD_status\r\n"},
      {"on 5", [](Auto_MP_Info& i) { return Power_On_Single_Hid_Dev(i, 5); }, {0xAA, 2, 0, 0, 0, 0, 0, 1, 0, 0, 0},
       "#########Power_On_Single_Hid_Dev\r\n#########Power_On_HidDev\r\n"},
      {"off 3", [](Auto_MP_Info& i) { return Power_Off_Single_Hid_Dev(i, 3); }, {0xAA, 3, 1, 1, 1, 0, 1, 1, 1, 1, 0},
       "#########Power_Off_Single_Hid_Dev\r\n#########Power_Off_HidDev\r\n"},
      {"on all", Power_On_All_HidDev, {0xAA, 2, 1, 1, 1, 1, 1, 1, 1, 1, 0}, "#########Power_On_HidDev\r\n"},
      {"off all", Power_Off_All_HidDev, {0xAA, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "#########Power_Off_All_HidDev\r\n#########Power_Off_HidDev\r\n"},
      {"clean plug 0", [](Auto_MP_Info& i) { return Clean_Dev_Plug_Num(i, 0); }, {0xAA, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0},
       "#########Clean_Dev_Plug_Num\r\n#########Clean_Plug_Num_HidDev\r\n"},
      {"plug", Get_Plug_Num_HidDev, {0xAA, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0},
       "#########Check_Plug_HidDev\r\n"},
      {"loader", Boot_Into_Loader_Mode, {0xAA, 6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0},
       "#########Boot_Into_Loader_Mode\r\n"},
      {"clean loader", Clean_Loader_Status, {0xAA, 7, 1, 1, 1, 1, 1, 1, 1, 1, 0}, "#########Clean_Loader_Status\r\n"},
      {"current", Electric_Detect_Status, {0xAA, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0},
       "#########Electric_Detect_Status\r\n"},
      {"loop-back 7", [](Auto_MP_Info& i) { return Single_Boot_Loop_Back_Mode(i, 7); },
       {0xAA, 9, 0, 0, 0, 0, 0, 0, 0, 1, 0}, "#########Single_Boot_Loop_Back_Mode\r\n#########Set_Pcie_LB_Mode\r\n"},
      {"clear loop-back 1", [](Auto_MP_Info& i) { return Single_Clear_Loop_Back_Mode(i, 1); },
       {0xAA, 10, 1, 0, 1, 1, 1, 1, 1, 1, 0},
       "#########Single_Clear_Loop_Back_Mode\r\n#########Clear_Pcie_LB_Mode\r\n"},
  };
  // The magic and the echoed code are enough for every command in the table to succeed.
  Answer({});
  for (const Case& c : cases) {
    const std::size_t before = board_->WrittenReports().size();
    trace_.Clear();
    EXPECT_TRUE(c.send(info_)) << c.name;
    const auto headers = SentHeaders();
    // Exactly one new frame may appear for each call, so a repeated or extra request fails here.
    // ASSERT also keeps back() from being called on an empty vector.
    ASSERT_EQ(headers.size(), before + 1) << c.name;
    EXPECT_EQ(headers.back(), c.header) << c.name;
    // rfind from position 0 tests for a prefix; value lines may follow the expected text.
    EXPECT_EQ(trace_.All().rfind(c.trace, 0), 0u) << c.name << ": " << trace_.All();
  }
}

TEST_F(AutoMpBoard, PowerWrappersRecordTheRequestedStateEvenWhenTheBoardIsGone) {
  Answer({});
  ASSERT_TRUE(Power_On_Single_Hid_Dev(info_, 2));
  EXPECT_EQ(info_.PortInfo[2].ucPowerSts, kAutoMpPowerOn);
  EXPECT_EQ(info_.PortInfo[1].ucPowerSts, kAutoMpPowerOff);

  // This path names no device on the simulated host, so the exchange fails before any reply.
  info_.sHidPath = "sim/hid/none";
  EXPECT_FALSE(Power_Off_Single_Hid_Dev(info_, 2));
  // The record changes although the call returned false. ucPowerSts therefore holds the last state
  // requested, and only the return value tells whether the command went through.
  EXPECT_EQ(info_.PortInfo[2].ucPowerSts, kAutoMpPowerOff);
  EXPECT_TRUE(trace_.Contains("#########Excute_Stm32_CMD ERR\r\n"));
  EXPECT_FALSE(Power_On_All_HidDev(info_));
  for (const auto& port : info_.PortInfo) EXPECT_EQ(port.ucPowerSts, kAutoMpPowerOn);
}

TEST_F(AutoMpBoard, RepliesAreStoredPerPort) {
  Answer({1, 0, 1, 0, 0, 1, 0, 1});
  ASSERT_TRUE(Get_HidDev_SSD_status(info_));
  const Bytes ssd = {1, 0, 1, 0, 0, 1, 0, 1};
  for (int p = 0; p < 8; ++p) EXPECT_EQ(info_.PortInfo[p].ucSsdSts, ssd[p]) << p;
  EXPECT_TRUE(trace_.Contains("#########Refresh_Dev_Status\r\nCmd value :1,0,1,0,0,1,0,1\r\n"));

  // The new responder replaces the first one; ports 1 and 4 are the flagged ones.
  Answer({0, 1, 0, 0, 1, 0, 0, 0});
  ASSERT_TRUE(Get_Plug_Num_HidDev(info_));
  for (int p = 0; p < 8; ++p) EXPECT_EQ(info_.PortInfo[p].ucPlugNum, (p == 1 || p == 4) ? 1 : 0) << p;

  // Little-endian 16-bit values; 750 is 7.50 mA, 0xFFFF stays unsigned.
  Answer({0xEE, 0x02, 0, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF});
  // Port p takes data bytes 2p and 2p + 1. Port 2 reads 0x34 and 0x12, giving 0x1234, which the
  // trace prints as 4660.
  ASSERT_TRUE(Electric_Detect_Status(info_));
  EXPECT_EQ(info_.PortInfo[0].wElectric, 750);
  EXPECT_EQ(info_.PortInfo[2].wElectric, 0x1234);
  EXPECT_EQ(info_.PortInfo[7].wElectric, 0xFFFF);
  EXPECT_TRUE(trace_.Contains("Cmd value :750,0,4660,0,0,0,0,65535\r\n"));
}

TEST_F(AutoMpBoard, AReplyThatIsNotTheAnswerIsRejectedAndNothingStored) {
  struct Case {
    const char* name;
    std::uint8_t magic;
    std::uint8_t code;  // 0: echo the request's code
    // The trace prints the first eight frame bytes in decimal, header included: 187 is 0xBB, 186
    // is 0xBA, then come the code and six data bytes.
    const char* values;
  };
  const Case cases[] = {
      {"echo of another command", 0xBB, 5, "Cmd value :187,5,1,1,1,1,1,1\r\n"},
      {"wrong magic", 0xBA, 0, "Cmd value :186,1,1,1,1,1,1,1\r\n"},
  };
  for (const Case& c : cases) {
    trace_.Clear();
    board_->SetResponder([c](const std::uint8_t* request, std::uint8_t* reply) {
      reply[1] = c.magic;
      reply[2] = c.code != 0 ? c.code : request[2];
      // Ones in the data make a wrongly stored reply visible, since the ports start at 0.
      for (int i = 3; i < 11; ++i) reply[i] = 1;
    });
    EXPECT_FALSE(Get_HidDev_SSD_status(info_)) << c.name;
    for (const auto& port : info_.PortInfo) EXPECT_EQ(port.ucSsdSts, 0) << c.name;
    EXPECT_TRUE(trace_.Contains(std::string("Cmd frame error \r\n") + c.values + "#########Check_Stm32_CMD ERR\r\n"))
        << c.name << ": " << trace_.All();
    // The refresh trace belongs to the storing step, so its absence shows that the check stopped
    // the reply before it.
    EXPECT_FALSE(trace_.Contains("Refresh_Dev_Status")) << c.name;
  }

  FastClock fast;
  board_->SetNeverAnswers(true);
  // A silent board is reported with the same trace line as a path without a device.
  EXPECT_FALSE(Get_Plug_Num_HidDev(info_));
  EXPECT_TRUE(trace_.Contains("#########Excute_Stm32_CMD ERR\r\n"));
}

TEST(AutoMpFrame, BuildAndCheckRefuseWhatNoCommandSends) {
  TraceCapture trace;
  Auto_MP_Info info;
  std::array<std::uint8_t, 64> frame{};
  const AutoMpPortBytes ports{};
  // Code 1 is valid, so only the length can be refused: two header bytes and eight port bytes need
  // 10, and 9 is one short.
  EXPECT_FALSE(Consist_Stm32_CMD(frame.data(), 1, ports.data(), 9));
  EXPECT_TRUE(trace.Contains("CMD SZ ERR\r\n"));
  // These are the neighbours of the valid range; the commands in use run from 1 to 10.
  for (int code : {0, 11}) {
    trace.Clear();
    EXPECT_FALSE(Consist_Stm32_CMD(frame.data(), code, ports.data(), 64)) << code;
    EXPECT_EQ(trace.All(), "Cmd Type no Exist \r\n");
  }
  // A refused build leaves the buffer untouched. This has to be checked before the frame is filled
  // below.
  EXPECT_EQ(frame, (std::array<std::uint8_t, 64>{}));

  // The magic and the echo match the request, so the unknown code is the only ground for refusal.
  // Frames passed directly start at the magic, without a report ID.
  frame[0] = 0xBB;
  frame[1] = 11;
  trace.Clear();
  EXPECT_FALSE(Check_Stm32_CMD(info, frame.data(), 64, 11));
  EXPECT_EQ(trace.All(), "Cmd Type no Exist \r\n");
  EXPECT_FALSE(Check_Stm32_CMD(info, frame.data(), 9, 11));
}

TEST(AutoMpFrame, EachReplyIsCheckedForItsOwnLength) {
  TraceCapture trace;
  struct Case {
    int command;
    // One byte per port gives 2 + 8 = 10; the 16-bit currents of command 8 give 2 + 16 = 18.
    // Commands 2 and 7 are held to 10 as well.
    int needed;  // bytes the reply's data reaches
  };
  for (const Case c : {Case{1, 10}, Case{5, 10}, Case{8, 18}, Case{2, 10}, Case{7, 10}}) {
    SCOPED_TRACE(c.command);
    Auto_MP_Info info;
    std::array<std::uint8_t, 64> frame{};
    frame[0] = 0xBB;
    frame[1] = static_cast<std::uint8_t>(c.command);
    // The buffer holds ones beyond the length passed in, so a checker that read past that length
    // would leave non-zero values in port 7.
    for (int i = 2; i < 18; ++i) frame[i] = 1;
    trace.Clear();
    EXPECT_FALSE(Check_Stm32_CMD(info, frame.data(), c.needed - 1, c.command));
    EXPECT_EQ(trace.All(), "CMD SZ ERR\r\n");
    EXPECT_EQ(info.PortInfo[7].wElectric, 0) << "a short frame stores nothing";
    EXPECT_EQ(info.PortInfo[7].ucSsdSts, 0);
    // The exact length is accepted, which fixes the limit from both sides.
    EXPECT_TRUE(Check_Stm32_CMD(info, frame.data(), c.needed, c.command));
  }
}

TEST_F(AutoMpBoard, ReinsertedPortsAreResetClearedAndShownOffLine) {
  // Ports 1 and 4 will be flagged as reinserted. Port 2 is locked but not flagged, to show that
  // its state survives.
  info_.PortInfo[1].ucLock = 1;
  info_.PortInfo[1].ucMpSts = kAutoMpMpOk;
  info_.PortInfo[4].ucDevNum = 3;
  info_.PortInfo[2].ucLock = 1;
  Answer({0, 1, 0, 0, 1, 0, 0, 0});
  std::vector<std::pair<int, int>> shown;
  EXPECT_TRUE(Check_Ssd_plug_Status(info_, [&](int code, int p) { shown.emplace_back(code, p); }));
  const auto headers = SentHeaders();
  // One plug query, then one clean command for each flagged port.
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[1], (Bytes{0xAA, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  // The second clean frame still carries port 1 beside port 4, so the mask grows from one command
  // to the next.
  EXPECT_EQ(headers[2], (Bytes{0xAA, 4, 0, 1, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(shown, (std::vector<std::pair<int, int>>{{0, 1}, {0, 4}}));
  EXPECT_EQ(info_.PortInfo[1].ucLock, 0);
  EXPECT_EQ(info_.PortInfo[1].ucMpSts, kAutoMpNoResult);
  EXPECT_EQ(info_.PortInfo[4].ucDevNum, kAutoMpNoDevice);
  EXPECT_EQ(info_.PortInfo[2].ucLock, 1);

  info_.sHidPath = "sim/hid/none";
  // A failed plug query still returns true and shows up only in the trace, so the result does not
  // tell whether the board was reached.
  EXPECT_TRUE(Check_Ssd_plug_Status(info_, nullptr));
  EXPECT_TRUE(trace_.Contains("#########Get_Plug_Num_HidDev fail\r\n"));
}

TEST(AutoMpRecord, InitResetsTheCycleAndKeepsPathCurrentsAndSettings) {
  // The fields are first moved off their defaults, so that a value kept and a value reset can be
  // told apart.
  Auto_MP_Info info;
  info.sHidPath = "board";
  info.AutoMpMode = 1;
  info.AutoMpDeviceQuantity = 4;
  info.AutoMpCheckFW = 1;
  info.AutoMpElecThold = 7.5f;
  info.dwErrLine = 12;
  info.ucDiskCnt = 2;
  info.AutoMpFunc = 1;
  info.AutoMpBootLoader = 1;
  info.AutoMpElecDetect = 1;
  info.AutoMpPcieLoopBack = 1;
  info.ucLinkFailNum = 3;
  info.ucEmptyNum = 2;
  info.bFirstPoll = 0;
  info.ucRelistDev[12] = 5;
  info.ucUnlockList[0] = 0xFF;
  for (auto& port : info.PortInfo) {
    port.ucDevNum = 9;
    port.ucLock = 1;
    port.ucPowerSts = kAutoMpPowerOn;
    port.wElectric = 700;
    port.dwLinkTime[1] = 33;
    port.cDriveLetter = 'E';
    port.DiskNumber.fill(0);
    port.ucRdtSts = kAutoMpRdtOk;
  }
  Init_Auto_MP_Info(info);

  // Starts from a fresh record and sets only what must survive; any other port field compared
  // below has to be back at its default.
  Auto_MP_Info expected;
  expected.sHidPath = "board";
  expected.AutoMpMode = 1;
  expected.AutoMpDeviceQuantity = 4;
  expected.AutoMpCheckFW = 1;
  expected.AutoMpElecThold = 7.5f;
  expected.dwErrLine = 12;
  expected.ucDiskCnt = 2;
  // Of the port fields, the current and the link times outlive the reset.
  for (auto& port : expected.PortInfo) {
    port.wElectric = 700;
    port.dwLinkTime[1] = 33;
  }
  // Compares field by field, so a field added to the port record goes unchecked until it is added
  // here.
  auto same_port = [](const Auto_MP_PortInfo& a, const Auto_MP_PortInfo& b) {
    return a.ucDevNum == b.ucDevNum && a.ucRelinkMax == b.ucRelinkMax && a.ucRelinkCnt == b.ucRelinkCnt &&
           a.ucSsdSts == b.ucSsdSts && a.ucPowerSts == b.ucPowerSts && a.ucLinkSts == b.ucLinkSts &&
           a.ucMpSts == b.ucMpSts && a.ucPlugNum == b.ucPlugNum && a.ucLock == b.ucLock &&
           a.wElectric == b.wElectric && a.dwLinkTime == b.dwLinkTime && a.DiskNumber == b.DiskNumber &&
           a.cDriveLetter == b.cDriveLetter && a.ucFwTestSel == b.ucFwTestSel && a.ucFwTestSts == b.ucFwTestSts &&
           a.ucRdtSts == b.ucRdtSts;
  };
  for (int p = 0; p < kAutoMpPortCount; ++p) EXPECT_TRUE(same_port(info.PortInfo[p], expected.PortInfo[p])) << p;
  EXPECT_EQ(info.sHidPath, "board");
  EXPECT_EQ(info.AutoMpMode, 1);
  EXPECT_EQ(info.AutoMpDeviceQuantity, 4);
  EXPECT_EQ(info.AutoMpCheckFW, 1);
  EXPECT_EQ(info.AutoMpElecThold, 7.5f);
  EXPECT_EQ(info.dwErrLine, 12u);
  EXPECT_EQ(info.ucDiskCnt, 2);
  EXPECT_EQ(info.AutoMpFunc, 0);
  EXPECT_EQ(info.AutoMpBootLoader, 0);
  EXPECT_EQ(info.AutoMpElecDetect, 0);
  EXPECT_EQ(info.AutoMpPcieLoopBack, 0);
  EXPECT_EQ(info.ucLinkFailNum, 0);
  // The reset does not simply zero the record: all eight ports count as empty again and the
  // first-poll flag returns to 1.
  EXPECT_EQ(info.ucEmptyNum, 8);
  EXPECT_EQ(info.bFirstPoll, 1);
  EXPECT_EQ(info.ucRelistDev, expected.ucRelistDev);
  EXPECT_EQ(info.ucUnlockList, expected.ucUnlockList);
  EXPECT_EQ(info.ucArrivalSts, kAutoMpWaitArrival);
  EXPECT_EQ(info.ucMpReq, kAutoMpNoMpRequest);

  info.PortInfo[6].ucLock = 1;
  info.PortInfo[5].ucLock = 1;
  // Clears one port and leaves its neighbour's lock in place.
  Clean_Dev_Info(info, 6);
  EXPECT_EQ(info.PortInfo[6].ucLock, 0);
  EXPECT_EQ(info.PortInfo[5].ucLock, 1);
}

// The ini engine's text outlives a test, so it is reset on both sides of each one.
class AutoMpSettings : public ::testing::Test {
 protected:
  AutoMpSettings() { qx::ResetIniEngine(); }
  ~AutoMpSettings() override {
    qx::ResetIniEngine();
    // Removing a file that does not exist is no error, so tests that never create it can share
    // this teardown.
    std::filesystem::remove(file_);
  }
  // The process ID keeps test processes running at the same time apart; tests within one process
  // reuse the name and depend on the removal above.
  std::string file_ = (std::filesystem::temp_directory_path() / ("automp_" + std::to_string(::getpid()) + ".ini")).string();
};

TEST_F(AutoMpSettings, MissingKeysReadSevenAndAreWrittenBackInOrder) {
  qx::SetIniText(IniText::Main, "[Setting]\nLanguage=1\n");
  Auto_MP_Info info;
  // No file exists yet: the values come from the text given to the engine, and a missing key reads
  // as 7.
  Read_AutoMP_Setting_From_Ini(info, file_);
  for (std::uint8_t value : {info.AutoMpFunc, info.AutoMpMode, info.AutoMpDeviceQuantity, info.AutoMpCheckFW,
                             info.AutoMpBootLoader, info.AutoMpElecDetect, info.AutoMpPcieLoopBack}) {
    EXPECT_EQ(value, 7);
  }
  EXPECT_EQ(info.AutoMpElecThold, 7.0f);

  info.AutoMpFunc = 0;
  info.AutoMpMode = 1;
  info.AutoMpDeviceQuantity = 4;
  // The threshold is written as a whole number with the fraction cut, not rounded: 12.9 becomes
  // 12.
  info.AutoMpElecThold = 12.9f;
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // write reads it.
  std::ofstream(file_, std::ios::binary) << "[Setting]\r\nLanguage=1\r\n";
  ASSERT_EQ(Write_AutoMP_Setting_To_Ini(info, file_), 1);
  std::ifstream in(file_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "[Setting]\r\nLanguage=1\r\nAutoMpFunc=0\r\nAutoMpMode=1\r\nAutoMpDeviceQuantity=4\r\nAutoMpCheckFW=7\r\n"
            "AutoMpBootLoader=7\r\nAutoMpElecDetect=7\r\nAutoMpPcieLoopBack=7\r\nAutoMpElecThold=12\r\n");
}

// The station's keys replace only their own lines of the settings file: the file's other lines
// stay as they stand there (a serial counter a run saved since the load, the lines of another
// file than the one loaded last), and the main text takes the keys for the next whole save. No
// file, or none given: nothing is written to disk.
TEST_F(AutoMpSettings, WriteReplacesOnlyItsOwnLinesOfTheFile) {
  // The loaded text and the file differ in Language and SerialNum on purpose, so each value found
  // later shows which source it came from.
  qx::SetIniText(IniText::Main, "[Setting]\nLanguage=1\nAutoMpMode=7\n[DeviceSetting]\nSerialNum=000001\n");
  std::ofstream(file_, std::ios::binary) << "[Setting]\r\nLanguage=2\r\nAutoMpMode=7\r\n[DeviceSetting]\r\nSerialNum=000042\r\n";
  Auto_MP_Info info;
  Read_AutoMP_Setting_From_Ini(info, file_);
  info.AutoMpMode = 0;
  ASSERT_EQ(Write_AutoMP_Setting_To_Ini(info, file_), 1);
  const std::string file_text = [&] {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  // AutoMpMode is replaced where it stands. The seven missing keys are added at the end of
  // [Setting], ahead of the next section.
  EXPECT_EQ(file_text,
            "[Setting]\r\nLanguage=2\r\nAutoMpMode=0\r\nAutoMpFunc=7\r\nAutoMpDeviceQuantity=7\r\nAutoMpCheckFW=7\r\n"
            "AutoMpBootLoader=7\r\nAutoMpElecDetect=7\r\nAutoMpPcieLoopBack=7\r\nAutoMpElecThold=7\r\n"
            "[DeviceSetting]\r\nSerialNum=000042\r\n");
  // The main text gets the new mode but keeps its own Language and serial number: the write does
  // not load the file back.
  EXPECT_EQ(qx::IniFindValue("Setting", "AutoMpMode"), "0");
  EXPECT_EQ(qx::IniFindValue("Setting", "Language"), "1");
  EXPECT_EQ(qx::IniFindValue("DeviceSetting", "SerialNum"), "000001");

  std::filesystem::remove(file_);
  info.AutoMpMode = 1;
  for (const std::string& file : {file_, std::string()}) {
    // The result is 1 even though nothing reaches the disk, so it does not prove that a file was
    // saved.
    EXPECT_EQ(Write_AutoMP_Setting_To_Ini(info, file), 1);
    EXPECT_FALSE(std::filesystem::exists(file_));
    EXPECT_EQ(qx::IniFindValue("Setting", "AutoMpMode"), "1");
  }
}

TEST_F(AutoMpSettings, ReadKeepsTheLowByte) {
  qx::SetIniText(IniText::Main, "[Setting]\nAutoMpDeviceQuantity=300\nAutoMpMode=0\nAutoMpElecThold=700\n");
  Auto_MP_Info info;
  Read_AutoMP_Setting_From_Ini(info, file_);
  // 300 is 256 + 44, and the byte field keeps 44. The threshold is a float and is not narrowed, so
  // 700 stays whole.
  EXPECT_EQ(info.AutoMpDeviceQuantity, 44);
  EXPECT_EQ(info.AutoMpMode, 0);
  EXPECT_EQ(info.AutoMpElecThold, 700.0f);
}

}  // namespace
