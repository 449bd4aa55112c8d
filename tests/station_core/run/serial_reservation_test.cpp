// The serial numbers of a run are reserved in the settings file before any drive is touched: the
// plan of a run, the refusals, and the run log row of each drive written when that drive ends.
#include <cstring>
#include <functional>

#include "station/core/run/discovery.h"
#include "station/core/run/serial_plan.h"
#include "tests/station_core/engine_fixture.h"
#include "tests/support/wait_until.h"

namespace engine_test {
namespace {

using station::PlanSerialNumbers;

INIStateRecord CountingSettings(int mode, const char* start) {
  INIStateRecord s;
  s.TestItemFlags[kCodeDownload] = 1;
  s.SNInputMode = static_cast<BYTE>(mode);
  s.SerialNum.assign(start);
  s.SerialNumString.assign("ZT######");
  s.SNLength = 8;
  return s;
}

TEST(SerialPlan, CountsPastEveryDriveOrRefusesWithTheReason) {
  struct Case {
    const char* name;
    std::function<void(INIStateRecord&)> arrange;
    int drives;
    const char* next;     // the counter reserved ("" none)
    const char* refusal;  // a piece of the refusal ("" none)
  } const cases[] = {
      {"decimal", [](INIStateRecord&) {}, 3, "000004", ""},
      {"hexadecimal", [](INIStateRecord& s) { s.SNInputMode = 2; s.SerialNum.assign("0000FE"); }, 3, "000101", ""},
      {"no download counts nothing", [](INIStateRecord& s) { s.TestItemFlags[kCodeDownload] = 0; }, 3, "", ""},
      {"barcodes count nothing", [](INIStateRecord& s) { s.SNInputMode = 3; }, 3, "", ""},
      {"end serial reached exactly", [](INIStateRecord& s) { s.EnMaxSN = 1; s.MaxSerialNum.assign("000003"); }, 3,
       "000004", ""},
      {"end serial equal to the start, two drives",
       [](INIStateRecord& s) { s.EnMaxSN = 1; s.MaxSerialNum.assign("000001"); }, 2, "",
       "this run needs 2 serial numbers, and 1 remain up to the end serial number 000001"},
      {"end serial typed in lower case",
       [](INIStateRecord& s) { s.SNInputMode = 2; s.SerialNum.assign("0000FE"); s.EnMaxSN = 1; s.MaxSerialNum.assign("0000ff"); },
       3, "", "2 remain up to the end serial number 0000ff"},
      {"a counter that wraps", [](INIStateRecord& s) { s.SerialNum.assign("999998"); }, 3, "",
       "cannot go on from 999999: it would start again at 000000"},
      {"a counter whose carry reaches a letter", [](INIStateRecord& s) { s.SerialNum.assign("A99999"); }, 1, "",
       "it would start again at 000000"},
      {"an unknown mode", [](INIStateRecord& s) { s.SNInputMode = 7; }, 1, "", "The serial number mode (7)"},
      {"inherited serial in the sorting tool", [](INIStateRecord& s) { s.SNInputMode = 4; s.ToolMode = 1; }, 1, "",
       "\"Inherit SN\" cannot give the drives a serial number in the SORT tool type"},
  };
  for (const Case& c : cases) {
    INIStateRecord s = CountingSettings(1, "000001");
    c.arrange(s);
    const station::SerialPlan plan = PlanSerialNumbers(s, c.drives);
    EXPECT_EQ(plan.next_counter, c.next) << c.name;
    if (c.refusal[0] == '\0') {
      EXPECT_EQ(plan.refusal, "") << c.name;
    } else {
      EXPECT_NE(plan.refusal.find(c.refusal), std::string::npos) << c.name << ": " << plan.refusal;
    }
    EXPECT_EQ(plan.shared_serial, "") << c.name;
  }
}

TEST(SerialPlan, OneBarcodeForTwoDrivesIsRefused) {
  INIStateRecord s = CountingSettings(3, "000001");
  EXPECT_EQ(PlanSerialNumbers(s, 3, {"SN-A", "", "SN-B"}).refusal, "");
  EXPECT_EQ(PlanSerialNumbers(s, 3, {"", "", ""}).refusal, "") << "drives without a barcode fail on their own";
  EXPECT_EQ(PlanSerialNumbers(s, 3, {"SN-A", "SN-B", "SN-A"}).refusal,
            "The barcode serial number SN-A was entered for two drives of this run!\n");
}

TEST(SerialPlan, OneSerialForSeveralDrivesIsNamed) {
  INIStateRecord s = CountingSettings(0, "000001");
  EXPECT_EQ(PlanSerialNumbers(s, 2).shared_serial, "ZT000001");
  EXPECT_EQ(PlanSerialNumbers(s, 1).shared_serial, "") << "one drive shares nothing";
  EXPECT_EQ(PlanSerialNumbers(s, 2).next_counter, "");
}

// The host of these runs: the reservation and the operator's answer as the test sets them.
class ReservingHost : public FakeHost {
 public:
  std::function<bool(const std::string&, std::string&)> reserve = [](const std::string&, std::string&) { return true; };
  bool answer = true;
  std::vector<std::string> questions;
  bool ReserveSerialNumbers(const std::string& next, std::string& why) override { return reserve(next, why); }
  bool Confirm(const std::string& text) override {
    questions.push_back(text);
    return answer;
  }
};

class Reservation : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    AP_INIState.SNInputMode = 1;
    AP_INIState.SerialNumString.assign("#########");
    AP_INIState.SerialNum.assign("240000001");
    AP_INIState.SNLength = 20;
    host.items = host_.items;
    for (int s = 0; s < 2; ++s) Attach(s, 40 + s);
  }
  int Commands() const {
    int total = 0;
    for (const Drive& d : drives_) total += d.sim.faults->Commands();
    return total;
  }

  ReservingHost host;
};

TEST_F(Reservation, TheCounterPastTheRunIsReservedBeforeAnyDriveHearsACommand) {
  std::vector<std::string> reserved;
  int commands_then = 99;
  host.reserve = [&](const std::string& next, std::string&) {
    reserved.push_back(next);
    commands_then = Commands();
    return true;
  };
  ASSERT_EQ(MultiExecuteDevice(host), 1);
  EXPECT_EQ(reserved, std::vector<std::string>{"240000003"});
  EXPECT_EQ(commands_then, 0);
  EXPECT_STREQ(PortDevInfo[40].sBurnedSerialNum, "240000001");
  EXPECT_STREQ(PortDevInfo[41].sBurnedSerialNum, "240000002");
  EXPECT_STREQ(AP_INIState.SerialNum.c_str(), "240000003");
}

TEST_F(Reservation, ARunWhoseSerialsCannotBeReservedOrAreNotAllowedTouchesNoDrive) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* message;
  } const cases[] = {
      {"the settings file cannot be replaced",
       [this] {
         host.reserve = [](const std::string&, std::string& why) {
           why = "Cannot save the serial number counter to DORORU.ini!\n";
           return false;
         };
       },
       "Cannot save the serial number counter to DORORU.ini!\nThe serial numbers of this run could not be reserved"},
      {"the end serial number leaves one of two",
       [] {
         AP_INIState.EnMaxSN = 1;
         AP_INIState.MaxSerialNum.assign("240000001");
       },
       "Check Max SN: this run needs 2 serial numbers, and 1 remain up to the end serial number 240000001"},
      {"one serial for both drives, and the operator says No",
       [this] {
         AP_INIState.SNInputMode = 0;
         host.answer = false;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.reserve = [](const std::string&, std::string&) { return true; };
    host.answer = true;
    host.messages.clear();
    AP_INIState.SNInputMode = 1;
    AP_INIState.EnMaxSN = 0;
    c.arrange();
    EXPECT_EQ(MultiExecuteDevice(host), 0);
    EXPECT_EQ(Commands(), 0);
    EXPECT_STREQ(AP_INIState.SerialNum.c_str(), "240000001");
    EXPECT_STREQ(PortDevInfo[40].sBurnedSerialNum, "");
    EXPECT_EQ(AP_INIState.TotalTestCount, 0u);
    if (c.message != nullptr) {
      ASSERT_EQ(host.messages.size(), 1u);
      EXPECT_NE(host.messages[0].find(c.message), std::string::npos) << host.messages[0];
    } else {
      ASSERT_EQ(host.questions.size(), 1u);
      EXPECT_NE(host.questions[0].find("the serial number 240000001"), std::string::npos) << host.questions[0];
    }
  }
}

TEST_F(Reservation, ThroughStartARefusedReservationIsARefusedRun) {
  host.reserve = [](const std::string&, std::string& why) {
    why = "no room\n";
    return false;
  };
  bool reported = true;
  EXPECT_FALSE(ExecuteButtonClick(host, [&](bool ran) { reported = ran; }));
  EXPECT_FALSE(reported);
  ASSERT_FALSE(host.messages.empty());
  EXPECT_EQ(host.messages.back().rfind("no room\n", 0), 0u) << host.messages.back();
  // START's checks may ask the drives for their mode; no worker ran.
  EXPECT_EQ(AP_INIState.TotalTestCount, 0u);
  EXPECT_STREQ(PortDevInfo[40].sBurnedSerialNum, "");
  EXPECT_STREQ(AP_INIState.SerialNum.c_str(), "240000001");
}

TEST_F(Reservation, ADriveTakenOutSinceTheDiscoveryIsNotRun) {
  std::snprintf(PortDevInfo[41].deviceDesc, sizeof PortDevInfo[41].deviceDesc, "usb\\vid_152d&pid_0583\\41");
  RememberRemoval("USB\\VID_152D&PID_0583\\41");
  ASSERT_EQ(MultiExecuteDevice(host), 1);
  ResetDiscoveryState();
  EXPECT_EQ(drives_[1].sim.faults->Commands(), 0);
  EXPECT_EQ(PortDevInfo[40].iStatus, 1);
  EXPECT_STREQ(PortDevInfo[41].sBurnedSerialNum, "");
  EXPECT_EQ(AP_INIState.TotalTestCount, 1u);
}

TEST_F(Reservation, AnEndedDrivesRowIsInTheRunLogWhileAnotherStillRuns) {
  drives_[1].sim.faults->NeverFinish(simdrive::Opcode(0x02));
  beside = std::jthread([this] {
    // The first drive's row, then Stop for the drive that never finishes.
    const bool logged = WaitUntil([&] { return ReadLog().find("\t000040\t") != std::string::npos; });
    EXPECT_TRUE(logged);
    EXPECT_EQ(ReadLog().find("\t000041\t"), std::string::npos);
    StopSpeedButtonClick(host);
  });
  ASSERT_EQ(MultiExecuteDevice(host), 1);
  beside.join();
  const std::string log = ReadLog();
  EXPECT_NE(log.find("000001\t000040\t"), std::string::npos) << log;
  EXPECT_NE(log.find("000002\t000041\t"), std::string::npos) << log;
}

}  // namespace
}  // namespace engine_test
