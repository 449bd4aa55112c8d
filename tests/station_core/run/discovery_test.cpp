#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "qxlib/base/instance.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/usb_records.h"
#include "qxlib/transport/scsi_pass_through.h"
#include "station/core/run/discovery.h"
#include "station/core/run/run_state.h"
#include "station/core/sorting/results/sort_result.h"
#include "tests/support/fast_clock.h"
#include "tests/support/sim_ports.h"
#include "tests/support/sim_usb_station.h"
#include "tests/support/trace_capture.h"

namespace {

// What discovery asked of the window.
class RecordingHost : public DiscoveryHost {
 public:
  void ShowMessage(const std::string& text, bool) override { messages.push_back(text); }
  void DisableStart() override { ++start_disabled; }
  void EnableAfterDiscovery() override { ++enabled; }
  void ShowBarcodeBox(int port, int slot_number) override {
    barcodes.push_back({port, slot_number, g_BarcodeBoxMode});
  }
  void ReportDevicePort(int port, int) override { reported.push_back(port); }
  void SetAutoMappingPrompt(const std::string& text) override { prompt = text; }
  void RedrawPanels() override { ++redraws; }
  void ArmAutoTest() override { ++armed; }

  struct Barcode {
    int port, slot, mode;
    bool operator==(const Barcode&) const = default;
  };
  std::vector<std::string> messages;
  std::vector<Barcode> barcodes;
  std::vector<int> reported;
  std::string prompt;
  int start_disabled = 0, enabled = 0, redraws = 0, armed = 0;
};

std::vector<int> SlotMap() {
  std::vector<int> map;
  for (const auto& entry : g_DeviceToPortMap) {
    const WORD port = entry;
    map.push_back(port == kUnmappedSlot ? -1 : port);
  }
  while (!map.empty() && map.back() == -1) map.pop_back();
  return map;
}

bool SortErrorRowsEmpty(int slot) {
  for (const SortErrorEntry& e : g_SortResults.m_aSortErrList[slot]) {
    if (e.dwUsed != 0) return false;
  }
  return true;
}

class Discovery : public ::testing::Test {
 protected:
  Discovery() { Reset(); }
  ~Discovery() override { Reset(); }
  static void Reset() {
    ResetInstanceTables();
    ResetUsbRecords();
    ResetSettingsRecords();
    ResetRunState();
    ResetDiscoveryState();
    ResetSortResultStore();
  }
  // Number of commands the bridge recognition sends to a fresh drive.
  static std::uint32_t BridgeCommands() {
    SimPorts ports;
    auto drive = ports.Attach(1, simdrive::Attachment::JMicron);
    GetBridgeTransferSize(1);
    return drive->CommandCount();
  }
  void Discover() {
    host_ = RecordingHost{};
    EnumUSBDevice(host_);
  }

  FastClock clock_;
  TraceCapture trace_;
  SimUsbStation station_;
  RecordingHost host_;
};

TEST_F(Discovery, ReadyDrivesFillTheSlotsInPortOrder) {
  const std::uint32_t bridge_commands = BridgeCommands();
  simdrive::DriveConfig asmedia;
  asmedia.attachment = simdrive::Attachment::ASMedia;
  station_.Plug(2, "B", std::make_shared<simdrive::SimDrive>(asmedia));
  station_.Plug(5, "E");
  station_.Plug(9, "I");
  // Out of the slots: a bridge that is not recognised, a drive that refuses vendor mode, a USB
  // device without a disk.
  simdrive::FaultPlan foreign;
  foreign.inquiry_chip = "9999";
  station_.Plug(3, "C")->SetFaultPlan(foreign);
  simdrive::FaultPlan refusing;
  refusing.drop_off_bus_after = bridge_commands;
  station_.Plug(7, "G")->SetFaultPlan(refusing);
  platform::sim::SimUsbDevice mouse;
  mouse.instance_id = "USB\\VID_046D&PID_C077\\5";
  station_.Usb().Plug(station_.Root(), 11, mouse);

  Discover();
  EXPECT_EQ(g_PortCount, 16);
  EXPECT_EQ(g_nPortConnectedNum, 3);
  EXPECT_EQ(SlotMap(), (std::vector<int>{2, 5, 9}));
  EXPECT_EQ(host_.reported, (std::vector<int>{2, 5, 9}));
  EXPECT_EQ(PortDevInfo[2].dwDeviceReady, 1);
  EXPECT_EQ(PortDevInfo[2].dwCapacityMB, 65536);
  EXPECT_EQ(AP_Instance[2].ucBridgeType, 2);
  EXPECT_EQ(AP_Instance[5].ucBridgeType, 1);
  EXPECT_EQ(PortDevInfo[3].dwDevicePresent, 0);
  EXPECT_EQ(PortDevInfo[7].dwDevicePresent, 0);
  EXPECT_TRUE(trace_.Contains("######### - [7]VP_EnableVendorCmd fail!\n"));
  EXPECT_EQ(host_.enabled, 1);
  EXPECT_EQ(host_.redraws, 1);
  EXPECT_TRUE(host_.messages.empty());
}

TEST_F(Discovery, NoDriveTurnsStartOffAndSilentHubsTakeNone) {
  Discover();
  EXPECT_EQ(host_.start_disabled, 1);
  EXPECT_EQ(host_.redraws, 1);
  EXPECT_EQ(SlotMap(), std::vector<int>{});

  station_.Plug(1, "A");
  station_.Usb().FailRequests(station_.Root(), platform::sim::SimHubRequest::kConnectionInformation,
                              platform::sim::SimUsb::kAlways);
  Discover();
  EXPECT_EQ(host_.messages, std::vector<std::string>{"Please Check PC Device I/O Control"});
  EXPECT_EQ(g_PortCount, 100);
  EXPECT_EQ(g_nPortConnectedNum, 0);
  EXPECT_EQ(SlotMap(), std::vector<int>{});
}

TEST_F(Discovery, ADriveMovedToAnotherPortIsFoundThereNotOnItsOldPort) {
  auto drive = station_.Plug(2, "M");
  Discover();
  ASSERT_EQ(SlotMap(), std::vector<int>{2});
  station_.Unplug(2);
  station_.Plug(4, "M", drive);
  Discover();
  EXPECT_EQ(SlotMap(), std::vector<int>{4});
  EXPECT_EQ(PortDevInfo[2].dwDevicePresent, 0);
  EXPECT_EQ(PortDevInfo[2].deviceDesc[0], '\0');
}

TEST_F(Discovery, CustomizedMapPlacesNamedPortsThenExtrasAndReportsAClash) {
  struct Case {
    const char* name;
    BYTE enabled;
    std::vector<int> customized;  // port of slot 0, 1, ... (-1 none)
    std::vector<int> slots;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"map off: port order", 0, {9, 3}, {3, 5, 9}, {}},
      {"named ports in their slots", 1, {-1, 9, 3, 5}, {-1, 9, 3, 5}, {}},
      {"extras fill the first free slots", 1, {-1, -1, 9}, {3, 5, 9}, {}},
      {"an extra after the named ones", 1, {9, -1, 3}, {9, 5, 3}, {}},
      {"a port named twice", 1, {5, 5, 3}, {5, 9, 3}, {"Customized port mapping error!\nPlease check setting."}},
  };
  station_.Plug(3, "C");
  station_.Plug(5, "E");
  station_.Plug(9, "I");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_EnCustomizePortMap = c.enabled;
    for (int slot = 0; slot < kSlotCount; ++slot) {
      const int port = slot < static_cast<int>(c.customized.size()) ? c.customized[slot] : -1;
      g_CustomizePortMap[slot] = port < 0 ? kUnmappedSlot : static_cast<WORD>(port);
    }
    Discover();
    EXPECT_EQ(SlotMap(), c.slots);
    EXPECT_EQ(host_.messages, c.messages);
  }
}

TEST_F(Discovery, AutoPortMappingTakesEachNewDriveOnce) {
  BeginAutoPortMapping();
  auto first = station_.Plug(6, "F");
  Discover();
  EXPECT_EQ(host_.prompt, "Please insert the 2nd device!");
  station_.Plug(2, "B");
  Discover();
  EXPECT_EQ(host_.prompt, "Please insert the 3rd device!");
  station_.Plug(11, "K");
  Discover();
  EXPECT_EQ(host_.prompt, "Please insert the 4th device!");
  EXPECT_EQ(std::vector<int>(g_CustomizePortMap, g_CustomizePortMap + 4), (std::vector<int>{6, 2, 11, kUnmappedSlot}));
  EXPECT_EQ(SlotMap(), (std::vector<int>{6, 2, 11}));

  station_.Unplug(6);
  Discover();
  station_.Plug(6, "F", first);
  Discover();
  EXPECT_EQ(host_.prompt, "");
  EXPECT_EQ(std::vector<int>(g_CustomizePortMap, g_CustomizePortMap + 4), (std::vector<int>{6, 2, 11, kUnmappedSlot}));
  EXPECT_EQ(SlotMap(), (std::vector<int>{6, 2, 11}));

  EndAutoPortMapping();
  EXPECT_EQ(b_AutoPortMapping, 0);
  EXPECT_EQ(g_EnCustomizePortMap, 1);
  EXPECT_EQ(AutoMappingPrompt(0), "Please insert the 1st device!");
}

TEST_F(Discovery, AutoTestIsArmedOnlyWithTheConfiguredNumberOfDrives) {
  AP_INIState.ConnectDevNum = 4;
  for (int port = 1; port <= 3; ++port) station_.Plug(port, std::to_string(port));
  Discover();
  EXPECT_EQ(host_.armed, 0);
  EXPECT_EQ(gJMGlobal.bAutoTestReady, 0);
  station_.Plug(4, "4");
  Discover();
  EXPECT_EQ(host_.armed, 1);
  EXPECT_EQ(gJMGlobal.bAutoTestReady, 1);
  station_.Plug(5, "5");
  Discover();
  EXPECT_EQ(host_.armed, 0);
  EXPECT_EQ(gJMGlobal.bAutoTestReady, 0);
}

TEST_F(Discovery, AutoTestIsNotArmedAgainOnDrivesRunSinceTheyArrived) {
  AP_INIState.ConnectDevNum = 2;
  station_.Plug(1, "1");
  station_.Plug(2, "2");
  Discover();
  ASSERT_EQ(host_.armed, 1);
  MarkDriveRun(1);  // the run's workers started on both
  MarkDriveRun(2);
  Discover();  // after a device event during the run
  EXPECT_EQ(host_.armed, 0);
  EXPECT_EQ(gJMGlobal.bAutoTestReady, 0);

  // Whatever rewrites the port records leaves the drives run: a START on one slot clears every
  // ready drive's status, Save Port empties the records before its rediscovery, a drive that did
  // not answer at one discovery had its record emptied.
  for (int port : {1, 2}) PortDevInfo[port].iStatus = 0;
  Discover();
  EXPECT_EQ(host_.armed, 0);
  ClearPortRecords();
  Discover();
  EXPECT_EQ(host_.armed, 0);
  PortDevInfo[2] = PortDevInfoRecord{};
  Discover();
  EXPECT_EQ(host_.armed, 0);
  EXPECT_TRUE(DriveRanSinceArrival(1));
  EXPECT_TRUE(DriveRanSinceArrival(2));

  station_.Unplug(1);  // the operator replaces one drive: the other was run
  station_.Plug(1, "3");
  Discover();
  EXPECT_EQ(host_.armed, 0);
  EXPECT_FALSE(DriveRanSinceArrival(1));
  // The other is taken out and put back before a discovery saw its port empty: a new arrival.
  const std::string bridge = PortDevInfo[2].deviceDesc;
  station_.Unplug(2);
  station_.Plug(2, "2");
  RememberRemoval(bridge);
  Discover();
  EXPECT_EQ(host_.armed, 1);
  EXPECT_EQ(gJMGlobal.bAutoTestReady, 1);
  EXPECT_FALSE(DriveRanSinceArrival(2));
}

// A drive in a port of the power board leaves the bus when the station cuts the port's power and
// comes back as another device when the power returns: still the drive that was run, until the
// board tells that its SSD was taken out.
TEST_F(Discovery, ADriveRunInTheBoardStaysRunThroughThePowerTheStationCuts) {
  AP_INIState.ConnectDevNum = 1;
  constexpr int kBoardPort = 6;
  station_.Plug(4, "A");
  Discover();
  ASSERT_EQ(host_.armed, 1);
  MarkDriveRun(4);
  ForgetBoardPortDrive(kBoardPort);  // flags the board read while the port had power tell nothing
  EXPECT_TRUE(DriveRanSinceArrival(4));

  // The port's power button: the station does not know which drive loses its power; the run
  // drive the next discovery finds gone is the one.
  HoldDriveRunThroughPowerCut(0, kBoardPort);
  station_.Unplug(4);
  Discover();
  station_.Plug(4, "A2");  // power back: the same SSD behind a new device
  Discover();
  EXPECT_EQ(host_.armed, 0);
  EXPECT_TRUE(DriveRanSinceArrival(4));

  // Cut again (the drive's board port is known now); the board then finds the SSD taken out
  // and another put in: that one is new.
  HoldDriveRunThroughPowerCut(0, kBoardPort);
  station_.Unplug(4);
  Discover();
  ForgetBoardPortDrive(kBoardPort);
  station_.Plug(4, "B");
  Discover();
  EXPECT_EQ(host_.armed, 1);
  EXPECT_FALSE(DriveRanSinceArrival(4));

  // A cut under a port whose drive was not run holds nothing beyond the discovery after it.
  MarkDriveRun(4);
  HoldDriveRunThroughPowerCut(4, kBoardPort);  // the station links: it knows the port
  HoldDriveRunThroughPowerCut(0, kBoardPort + 1);
  Discover();
  station_.Unplug(4);  // power comes back for the drive in the board: a new device on port 4
  station_.Plug(4, "B2");
  Discover();
  EXPECT_TRUE(DriveRanSinceArrival(4));
  station_.Unplug(4);  // taken out while powered
  station_.Plug(4, "C");
  Discover();
  EXPECT_FALSE(DriveRanSinceArrival(4));
}

TEST_F(Discovery, BarcodesAreAskedPerDriveOrForAllAtOnce) {
  station_.Plug(3, "C");
  station_.Plug(5, "E");
  AP_INIState.SNInputMode = 3;
  AP_INIState.EnPSID = 1;
  Discover();
  using B = RecordingHost::Barcode;
  EXPECT_EQ(host_.barcodes, (std::vector<B>{{3, 255, 1}, {3, 255, 4}, {5, 255, 1}, {5, 255, 4}}));

  AP_INIState.EnPSID = 0;
  AP_INIState.BarCodeInputMode = 1;
  AP_INIState.BarCodeInputMaxCnt = 2;
  Discover();
  EXPECT_EQ(host_.barcodes, (std::vector<B>{{3, 1, 1}, {5, 2, 1}}));
}

TEST_F(Discovery, ABarcodeSerialGoesWhenItsDriveLeavesThePort) {
  auto first = station_.Plug(3, "C");
  station_.Plug(5, "E");
  Discover();
  std::strcpy(gJMGlobal.sBurnedSerialNum[3], "SN-OF-C");
  std::strcpy(gJMGlobal.sBurnedSerialNum[5], "SN-OF-E");
  Discover();  // the same drives: the serials stay
  EXPECT_STREQ(gJMGlobal.sBurnedSerialNum[3], "SN-OF-C");
  EXPECT_STREQ(gJMGlobal.sBurnedSerialNum[5], "SN-OF-E");

  station_.Unplug(3);  // port 3 empty
  station_.Unplug(5);
  station_.Plug(5, "F");  // another drive on port 5
  Discover();
  EXPECT_STREQ(gJMGlobal.sBurnedSerialNum[3], "");
  EXPECT_STREQ(gJMGlobal.sBurnedSerialNum[5], "");
  EXPECT_EQ(SlotMap(), std::vector<int>{5});
}

// A drive taken out and another put in behind the same bridge before a discovery saw the port
// empty (the station was busy): the removal's event makes it another drive all the same, and
// its slot's views (HM counters, sorting results) show nothing of the drive before.
TEST_F(Discovery, ADriveRemovedBeforeTheDiscoveryIsAnotherDriveBehindTheSameBridge) {
  station_.Plug(3, "C");
  station_.Plug(5, "E");
  Discover();
  for (int port : {3, 5}) {
    std::snprintf(gJMGlobal.sBurnedSerialNum[port], sizeof gJMGlobal.sBurnedSerialNum[port], "SN-%d", port);
    std::snprintf(PortDevInfo[port].sBurnedSerialNum, sizeof PortDevInfo[port].sBurnedSerialNum, "SN-%d", port);
    std::snprintf(PortDevInfo[port].sEUI64, sizeof PortDevInfo[port].sEUI64, "EUI-%d", port);
    PortDevInfo[port].iStatus = 1;
  }
  std::uint32_t generation[2];
  for (int slot : {0, 1}) {
    g_DeviceSysBadCount[slot] = 7;
    g_SortResults.m_aSortSummary[slot].wTotalBad = 5;
    g_SortResults.m_aSortErrList[slot][0].dwUsed = 0xFF;
    generation[slot] = SlotViewGeneration(slot);
  }
  const std::string bridge = PortDevInfo[3].deviceDesc;
  station_.Unplug(3);
  station_.Plug(3, "C");
  RememberRemoval(bridge);
  RememberRemoval("USB\\VID_046D&PID_C077\\7");  // a mouse: no drive's port
  Discover();
  EXPECT_STREQ(gJMGlobal.sBurnedSerialNum[3], "");
  EXPECT_STREQ(PortDevInfo[3].sBurnedSerialNum, "");
  EXPECT_STREQ(PortDevInfo[3].sEUI64, "");
  EXPECT_EQ(PortDevInfo[3].iStatus, 0);
  EXPECT_EQ(PortDevInfo[3].dwDeviceReady, 1);
  EXPECT_STREQ(gJMGlobal.sBurnedSerialNum[5], "SN-5");
  EXPECT_STREQ(PortDevInfo[5].sBurnedSerialNum, "SN-5");
  EXPECT_EQ(PortDevInfo[5].iStatus, 1);
  ASSERT_EQ(SlotMap(), (std::vector<int>{3, 5}));
  EXPECT_EQ(g_DeviceSysBadCount[0], 0);
  EXPECT_EQ(g_SortResults.m_aSortSummary[0].wTotalBad, 0);
  EXPECT_TRUE(SortErrorRowsEmpty(0));
  EXPECT_NE(SlotViewGeneration(0), generation[0]);
  // The drive that stayed keeps what its slot shows.
  EXPECT_EQ(g_DeviceSysBadCount[1], 7);
  EXPECT_EQ(g_SortResults.m_aSortSummary[1].wTotalBad, 5);
  EXPECT_EQ(SlotViewGeneration(1), generation[1]);

  std::strcpy(gJMGlobal.sBurnedSerialNum[3], "SN-NEW");
  Discover();  // a removal counts for one discovery
  EXPECT_STREQ(gJMGlobal.sBurnedSerialNum[3], "SN-NEW");
}

// A drive that left while the discovery switched it to vendor mode, alone at the station: the
// next drive on that port shows nothing of the one before (its failed run painted the slot red).
TEST_F(Discovery, ADriveLostInTheWalkLeavesNothingToTheNextDriveOnItsPort) {
  const std::uint32_t bridge_commands = BridgeCommands();
  station_.Plug(3, "C");
  Discover();
  ASSERT_EQ(SlotMap(), (std::vector<int>{3}));
  PortDevInfo[3].iStatus = -1;
  std::snprintf(PortDevInfo[3].sBurnedSerialNum, sizeof PortDevInfo[3].sBurnedSerialNum, "SN-C");
  station_.Unplug(3);
  simdrive::FaultPlan leaving;
  leaving.drop_off_bus_after = bridge_commands;
  station_.Plug(3, "C")->SetFaultPlan(leaving);
  Discover();
  EXPECT_EQ(g_nPortConnectedNum, 0);
  EXPECT_TRUE(trace_.Contains("######### - [3]VP_EnableVendorCmd fail!\n"));
  station_.Unplug(3);
  station_.Plug(3, "D");
  Discover();
  ASSERT_EQ(SlotMap(), (std::vector<int>{3}));
  EXPECT_EQ(PortDevInfo[3].iStatus, 0);
  EXPECT_STREQ(PortDevInfo[3].sBurnedSerialNum, "");
}

TEST_F(Discovery, SavePortChecksTheNumbersAndStoresTheMap) {
  station_.Plug(3, "C");
  station_.Plug(5, "E");
  Discover();
  g_EnCustomizePortMap = 1;
  struct Case {
    const char* name;
    std::vector<std::pair<bool, std::string>> edits;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty enabled edit", {{true, "2"}, {true, ""}}, "Device number can't be empty!"},
      {"beyond sixteen", {{true, "17"}, {true, "1"}}, "Device number must be 1 to 16!"},
      {"zero", {{true, "0"}, {true, "1"}}, "Device number must be 1 to 16!"},
      {"duplicated", {{true, "4"}, {true, "4"}}, "Device number is duplicated!"},
      {"valid", {{true, "4"}, {true, "1"}, {false, ""}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (WORD& port : g_CustomizePortMap) port = kUnmappedSlot;
    DeviceNumberEdits edits;
    for (std::size_t slot = 0; slot < c.edits.size(); ++slot) edits[slot] = {c.edits[slot].first, c.edits[slot].second};
    RecordingHost host;
    const bool stored = SaveCustomizedPortMap(edits, host);
    EXPECT_EQ(stored, c.message.empty());
    EXPECT_EQ(host.messages, c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
    const std::vector<int> expected =
        stored ? std::vector<int>{5, kUnmappedSlot, kUnmappedSlot, 3} : std::vector<int>(4, kUnmappedSlot);
    EXPECT_EQ(std::vector<int>(g_CustomizePortMap, g_CustomizePortMap + 4), expected);
  }
  EXPECT_EQ(CustomizedSlotNumberOf(3), 4);
  EXPECT_EQ(DeviceNumberEditText(0, 3), "4");
  EXPECT_EQ(DeviceNumberEditText(6, 9), "7");  // a port the map does not name keeps the slot's number
}

TEST(DeviceChange, ArrivalsWaitLongerThanRemovalsAndARunIgnoresBoth) {
  using K = platform::DeviceEventKind;
  const auto arrival = OnDeviceChange(K::kArrival, false, false);
  EXPECT_TRUE(arrival.act);
  EXPECT_EQ(arrival.delay_ms, 3000u);
  EXPECT_EQ(OnDeviceChange(K::kRemovalComplete, false, false).delay_ms, 200u);
  EXPECT_FALSE(OnDeviceChange(K::kRemovalComplete, true, false).act);
  EXPECT_FALSE(OnDeviceChange(K::kArrival, true, true).act);
  const auto link = OnDeviceChange(K::kArrival, false, true);
  EXPECT_TRUE(link.act && link.link_arrived);
  EXPECT_TRUE(OnDeviceChange(K::kRemovalComplete, false, true).delay_ms == 200u);
}

}  // namespace
