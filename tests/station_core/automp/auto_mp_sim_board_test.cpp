/*
 * Drives the station's board commands through a simulated USB host to a simulated eight-port power
 * board. Each command takes info_, whose sHidPath the fixture fills first, and reports success as
 * a bool; the status commands leave their readings in info_.PortInfo. The tests play the operator
 * directly on board_, then compare what the station recorded in info_ with what the board itself
 * holds.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "simdrive/backend/usb_sim.h"
#include "qxlib/transport/usb_enum.h"
#include "simdrive/power_board.h"
#include "station/core/automp/auto_mp.h"
#include "tests/support/fast_clock.h"
#include "tests/support/trace_capture.h"

using namespace station;
using simdrive::SimPowerBoard;

namespace {

// The station's board operations against the simulated board on a simulated USB host.
class AutoMpSimBoard : public ::testing::Test {
 protected:
  // The bus is installed and the board plugged in before the path lookup, which must find exactly
  // one device. The path it writes into info_ is what the later commands have to work with.
  AutoMpSimBoard() {
    platform::SetHidBus(&usb_);
    platform::sim::SimUsbDevice device;
    device.instance_id = "USB\\VID_0483&PID_5750\\BOARD";
    device.hid = board_;
    usb_.Plug(usb_.AddRootHub(2), 2, device);
    EXPECT_EQ(GetHidDevicePath(info_.sHidPath), 1);
  }
  // The installed bus points at the member usb_. This body runs before the members are destroyed,
  // so the pointer is cleared while usb_ still exists and cannot dangle into the next test.
  ~AutoMpSimBoard() override { platform::SetHidBus(nullptr); }

  // Asks the board and not info_, so a command that only updated the station's record would not
  // pass.
  std::vector<int> Powered() const {
    std::vector<int> ports;
    for (int p = 0; p < 8; ++p) {
      if (board_->Port(p).powered) ports.push_back(p);
    }
    return ports;
  }
  // The member pointer selects which per-port flag to collect. Only the value 1 counts, and the
  // ports come out in ascending order, ready to compare with a literal list.
  std::vector<int> Where(std::uint8_t Auto_MP_PortInfo::*field) const {
    std::vector<int> ports;
    for (int p = 0; p < 8; ++p) {
      if (info_.PortInfo[p].*field == 1) ports.push_back(p);
    }
    return ports;
  }

  TraceCapture trace_;
  platform::sim::SimUsb usb_;
  std::shared_ptr<SimPowerBoard> board_ = simdrive::MakeSimPowerBoard();
  Auto_MP_Info info_;
};

TEST_F(AutoMpSimBoard, PresenceAndPlugFlagsFollowTheOperator) {
  for (int p : {0, 2, 5, 7}) board_->InsertSsd(p);
  ASSERT_TRUE(Get_HidDev_SSD_status(info_));
  EXPECT_EQ(Where(&Auto_MP_PortInfo::ucSsdSts), (std::vector<int>{0, 2, 5, 7}));
  ASSERT_TRUE(Get_Plug_Num_HidDev(info_));
  EXPECT_EQ(Where(&Auto_MP_PortInfo::ucPlugNum), (std::vector<int>{0, 2, 5, 7}));

  // With the old plug flags cleared, the next reading holds new insertions only: 2 was replaced
  // and 3 inserted, while 0 and 7 stayed and 5 left.
  for (int p : {0, 2, 5, 7}) ASSERT_TRUE(Clean_Dev_Plug_Num(info_, p));
  board_->RemoveSsd(5);
  // A replaced drive is present both before and after, so ucSsdSts cannot tell the change; only
  // the plug flag shows it.
  board_->ReplaceSsd(2);
  board_->InsertSsd(3);
  ASSERT_TRUE(Get_HidDev_SSD_status(info_));
  EXPECT_EQ(Where(&Auto_MP_PortInfo::ucSsdSts), (std::vector<int>{0, 2, 3, 7}));
  ASSERT_TRUE(Get_Plug_Num_HidDev(info_));
  EXPECT_EQ(Where(&Auto_MP_PortInfo::ucPlugNum), (std::vector<int>{2, 3}));

  // Re-inserted ports are cleared one after the other.
  EXPECT_TRUE(Check_Ssd_plug_Status(info_, nullptr));
  // Reading the flags again proves that they were cleared on the board and not just in info_.
  ASSERT_TRUE(Get_Plug_Num_HidDev(info_));
  EXPECT_TRUE(Where(&Auto_MP_PortInfo::ucPlugNum).empty());
}

TEST_F(AutoMpSimBoard, SinglePortCommandsLeaveTheOtherPorts) {
  for (int p = 0; p < 8; ++p) board_->InsertSsd(p);
  ASSERT_TRUE(Power_On_Single_Hid_Dev(info_, 2));
  ASSERT_TRUE(Power_On_Single_Hid_Dev(info_, 6));
  EXPECT_EQ(Powered(), (std::vector<int>{2, 6}));
  ASSERT_TRUE(Power_Off_Single_Hid_Dev(info_, 2));
  EXPECT_EQ(Powered(), (std::vector<int>{6}));
  ASSERT_TRUE(Power_On_All_HidDev(info_));
  EXPECT_EQ(Powered().size(), 8u);
  ASSERT_TRUE(Power_Off_All_HidDev(info_));
  EXPECT_TRUE(Powered().empty());

  ASSERT_TRUE(Single_Boot_Loop_Back_Mode(info_, 3));
  ASSERT_TRUE(Single_Boot_Loop_Back_Mode(info_, 4));
  ASSERT_TRUE(Single_Clear_Loop_Back_Mode(info_, 3));
  // Every port is compared, so a command that also reached a neighbour would fail here: 3 and 4
  // were set, 3 was cleared, and only 4 may remain.
  for (int p = 0; p < 8; ++p) EXPECT_EQ(board_->Port(p).loop_back, p == 4) << p;

  ASSERT_TRUE(Boot_Into_Loader_Mode(info_));
  EXPECT_TRUE(board_->LoaderPin());
  ASSERT_TRUE(Clean_Loader_Status(info_));
  EXPECT_FALSE(board_->LoaderPin());
}

TEST_F(AutoMpSimBoard, CurrentIsDrawnOnlyByAPoweredSsd) {
  board_->InsertSsd(0);
  board_->InsertSsd(1);
  board_->SetCurrent(0, 750);
  board_->SetCurrent(1, 701);
  board_->SetCurrent(4, 900);  // empty port
  // Both drives have a current set but no power yet, so port 0 must read 0, not 750.
  ASSERT_TRUE(Electric_Detect_Status(info_));
  EXPECT_EQ(info_.PortInfo[0].wElectric, 0);

  ASSERT_TRUE(Power_On_All_HidDev(info_));
  ASSERT_TRUE(Electric_Detect_Status(info_));
  EXPECT_EQ(info_.PortInfo[0].wElectric, 750);
  EXPECT_EQ(info_.PortInfo[1].wElectric, 701);
  EXPECT_EQ(info_.PortInfo[4].wElectric, 0);

  board_->RemoveSsd(1);
  // Port 1 last read 701, and that value stays in info_ until a new detection replaces it, here
  // with 0.
  ASSERT_TRUE(Electric_Detect_Status(info_));
  EXPECT_EQ(info_.PortInfo[1].wElectric, 0);
}

TEST_F(AutoMpSimBoard, AFaultedCommandFailsChangesNothingAndTheNextOneWorks) {
  FastClock fast;
  struct Case {
    SimPowerBoard::Fault fault;
    const char* trace;
  };
  const Case cases[] = {
      {SimPowerBoard::Fault::kExchangeFails, "######### - WriteFile fail!\n"},
      {SimPowerBoard::Fault::kNoReply, "######### - ReadFile fail!\n"},
      {SimPowerBoard::Fault::kWrongMagic, "Cmd frame error \r\nCmd value :186,2,"},
      {SimPowerBoard::Fault::kWrongEcho, "Cmd frame error \r\nCmd value :187,3,"},
  };
  board_->InsertSsd(1);
  for (const Case& c : cases) {
    // Clearing per case makes sure that the matched text comes from this command and not from an
    // earlier fault.
    trace_.Clear();
    board_->SetFault(2, c.fault);
    EXPECT_FALSE(Power_On_Single_Hid_Dev(info_, 1)) << c.trace;
    EXPECT_TRUE(trace_.Contains(c.trace)) << trace_.All();
    EXPECT_TRUE(Powered().empty()) << c.trace;
    // The record says power on although the command failed and no port has power, so ucPowerSts
    // alone is no proof of the board's state.
    EXPECT_EQ(info_.PortInfo[1].ucPowerSts, kAutoMpPowerOn);
    EXPECT_TRUE(Get_HidDev_SSD_status(info_)) << "other commands keep working";
  }
  // The same call on the same info_ succeeds once the fault is gone, so four failures in a row
  // leave nothing behind that blocks a later command.
  board_->SetFault(2, SimPowerBoard::Fault::kNone);
  EXPECT_TRUE(Power_On_Single_Hid_Dev(info_, 1));
  EXPECT_EQ(Powered(), (std::vector<int>{1}));
}

}  // namespace
