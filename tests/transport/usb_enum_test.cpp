/*
 * Tests how USB ports are numbered, how disks are matched to the USB devices behind them, and how
 * the HID board is found and spoken to. A simulated USB tree stands in for the system's hub,
 * storage and HID interfaces; tests plug devices into it, run the search and then read the global
 * records that the search filled. The hub walk writes one record per port, the disk search writes
 * paths with lower-cased instance identifiers, and that identifier joins the two. Incomplete
 * results are reported through a global flag, so the fixture resets the records around each test.
 */
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/named_lock.h"
#include "simdrive/backend/sim_backend.h"
#include "simdrive/backend/usb_sim.h"
#include "simdrive/power_board.h"
#include "simdrive/sim_drive.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/transport/usb_enum.h"
#include "tests/support/fast_clock.h"
#include "tests/support/trace_capture.h"

using platform::UsbConnectionStatus;
using platform::sim::SimHubRequest;
using platform::sim::SimUsb;
using platform::sim::SimUsbDevice;

namespace {

// Installs one simulated USB tree as hub topology, storage list and HID bus, and gives named locks
// a private folder. These are process-wide settings, so tests built on this fixture cannot run
// side by side in one process.
class UsbEnum : public ::testing::Test {
 protected:
  UsbEnum() {
    ResetSettingsRecords();
    ResetUsbRecords();
    platform::SetUsbTopology(&usb_);
    platform::SetStorageEnumeration(&usb_);
    platform::SetHidBus(&usb_);
    lock_folder_ = std::filesystem::temp_directory_path() / ("qx_locks_" + std::to_string(::getpid()));
    std::filesystem::create_directories(lock_folder_);
    platform::SetNamedLockFolder(lock_folder_.string());
  }
  ~UsbEnum() override {
    // The global pointers are cleared here, while usb_ still exists; members are destroyed after
    // this body.
    platform::SetUsbTopology(nullptr);
    platform::SetStorageEnumeration(nullptr);
    platform::SetHidBus(nullptr);
    platform::SetNamedLockFolder("");
    std::filesystem::remove_all(lock_folder_);
    ResetUsbRecords();
    ResetSettingsRecords();
  }

  static SimUsbDevice Device(const std::string& id) {
    SimUsbDevice device;
    device.instance_id = id;
    return device;
  }

  // Puts a device named "<tag>p<port>" on every free port of a hub.
  void FillHub(int hub, int ports, const std::string& tag) {
    for (int port = 1; port <= ports; ++port) usb_.Plug(hub, port, Device(tag + "p" + std::to_string(port)));
  }

  // deviceDesc of every present scratch record 1..count ("-" for a port without a device).
  static std::vector<std::string> PortTable(int count) {
    std::vector<std::string> table;
    // Port numbers start at 1, so record 0 is left out.
    for (int port = 1; port <= count; ++port) {
      const PortDevInfoRecord& record = HubPortDevInfo[port];
      table.push_back(record.dwDevicePresent == 1 ? std::string(record.deviceDesc) : "-");
    }
    return table;
  }

  // Lets waits measured on the platform clock, such as the pause before a repeated hub request,
  // pass faster than real time.
  FastClock clock_;
  TraceCapture trace_;
  SimUsb usb_;
  std::filesystem::path lock_folder_;
};

// ---- Hub walk -------------------------------------------------------------------------------

TEST_F(UsbEnum, ChildHubTakesItsPortNumberAndTheParentContinuesAfterIt) {
  // A hub gets no number of its own: its ports take over from the number of the port it sits on.
  // Here r1 is 1, the four child ports are 2 to 5, and r3 and r4 move on to 6 and 7.
  const int root = usb_.AddRootHub(4);
  const int child = usb_.AddHub(root, 2, 4);
  usb_.Plug(root, 1, Device("r1"));
  FillHub(child, 4, "c");
  usb_.Plug(root, 3, Device("r3"));
  usb_.Plug(root, 4, Device("r4"));

  EXPECT_EQ(SetupDi_DisplayUSB(), 7);
  EXPECT_EQ(PortTable(7), (std::vector<std::string>{"r1", "cp1", "cp2", "cp3", "cp4", "r3", "r4"}));
  EXPECT_EQ(AP_OtSet.bUsbEnumFail, 0);
  EXPECT_TRUE(trace_.Contains("*******************************  Port(6) Connect is True  *******************************\n"));
}

TEST_F(UsbEnum, TwoLevelChildHubsNumberDepthFirst) {
  // The same rule applied twice: r1 is 1, c1 is 2, the grandchild ports are 3 and 4, then c3 is 5
  // and r3 is 6. A second root hub goes on from there with 7.
  const int root = usb_.AddRootHub(3);
  const int child = usb_.AddHub(root, 2, 3);
  const int grandchild = usb_.AddHub(child, 2, 2);
  usb_.Plug(root, 1, Device("r1"));
  usb_.Plug(child, 1, Device("c1"));
  FillHub(grandchild, 2, "g");
  usb_.Plug(child, 3, Device("c3"));
  usb_.Plug(root, 3, Device("r3"));
  const int second_root = usb_.AddRootHub(1);
  usb_.Plug(second_root, 1, Device("s1"));

  EXPECT_EQ(SetupDi_DisplayUSB(), 7);
  EXPECT_EQ(PortTable(7), (std::vector<std::string>{"r1", "c1", "gp1", "gp2", "c3", "r3", "s1"}));
}

TEST_F(UsbEnum, EmptyPortsAndDevicesWithoutIdentifierAreCounted) {
  const int root = usb_.AddRootHub(4);
  usb_.Plug(root, 1, Device(""));  // no driver key
  // A device is attached, but its status is not a plain connection, so the port counts in the
  // total while its record says that no device is present.
  SimUsbDevice overcurrent = Device("oc");
  overcurrent.status = UsbConnectionStatus::kDeviceCausedOvercurrent;
  usb_.Plug(root, 3, overcurrent);
  usb_.Plug(root, 4, Device("USB\\VID_152D&PID_0583\\ABC"));

  EXPECT_EQ(SetupDi_DisplayUSB(), 4);
  EXPECT_EQ(HubPortDevInfo[1].dwDevicePresent, 1);
  // A device without an identifier still counts as present. Code that joins by identifier must
  // therefore not treat two empty strings as a match.
  EXPECT_STREQ(HubPortDevInfo[1].deviceDesc, "");
  EXPECT_EQ(HubPortDevInfo[2].dwDevicePresent, 0);
  EXPECT_EQ(HubPortDevInfo[3].dwDevicePresent, 0);
  EXPECT_STREQ(HubPortDevInfo[4].deviceDesc, "USB\\VID_152D&PID_0583\\ABC");
  EXPECT_TRUE(trace_.Contains("Port 2 : No device connected\n"));
  EXPECT_TRUE(trace_.Contains("Port 3 : Device caused overcurrent\n"));
}

TEST_F(UsbEnum, HubRequestFailingOnceIsRepeatedAfter500Ms) {
  const int root = usb_.AddRootHub(2);
  FillHub(root, 2, "r");
  // One failure, for port 2 of the root hub.
  usb_.FailRequests(root, SimHubRequest::kConnectionInformation, 1, 2);
  const std::uint64_t start = platform::NowMs();

  EXPECT_EQ(SetupDi_DisplayUSB(), 2);
  EXPECT_GE(platform::NowMs() - start, 500u);
  // One request for port 1 and two for port 2, the failed one and its repeat. The flag stays 0
  // because the repeat succeeded.
  EXPECT_EQ(usb_.RequestCount(root, SimHubRequest::kConnectionInformation), 3);
  EXPECT_EQ(PortTable(2), (std::vector<std::string>{"rp1", "rp2"}));
  EXPECT_EQ(AP_OtSet.bUsbEnumFail, 0);
}

// Two failures in a row use up the repeat, so the walk gives up and sets the flag. The four cases
// stop it at different requests, but each after ports 1 and 2, whose records must therefore
// survive.
TEST_F(UsbEnum, HubFailingTwiceSetsTheFlagAndKeepsThePortsBefore) {
  struct Case {
    const char* name;
    SimHubRequest request;
    int port;  // port whose request fails (on the child hub for node information)
    const char* trace;
  };
  const Case cases[] = {
      {"connection information", SimHubRequest::kConnectionInformation, 3,
       " *** ERROR *** Node connection information not returned\n"},
      {"device connection name", SimHubRequest::kConnectionName, 3, "*** ERROR *** Node connection name not returned\n"},
      {"hub connection name", SimHubRequest::kConnectionName, 4, " :  Node connection name not returned\n"},
      {"child node information", SimHubRequest::kNodeInformation, 0, " *** ERROR *** Node information not returned\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new tree, so failures and request counts from the case before do not
    // matter.
    SimUsb usb;
    platform::SetUsbTopology(&usb);
    ResetUsbRecords();
    trace_.Clear();
    const int root = usb.AddRootHub(5);
    for (int port : {1, 2, 3}) usb.Plug(root, port, Device("r" + std::to_string(port)));
    const int child = usb.AddHub(root, 4, 2);
    usb.Plug(child, 1, Device("c1"));
    usb.Plug(root, 5, Device("r5"));
    // Node information is asked of the hub itself, so that case fails on the child; the other
    // requests go to the root hub, which owns the ports.
    const int failing = c.request == SimHubRequest::kNodeInformation ? child : root;
    usb.FailRequests(failing, c.request, 2, c.port);

    SetupDi_DisplayUSB();
    EXPECT_EQ(AP_OtSet.bUsbEnumFail, 1);
    EXPECT_TRUE(trace_.Contains(c.trace)) << trace_.All();
    EXPECT_EQ(std::string(HubPortDevInfo[1].deviceDesc), "r1");
    EXPECT_EQ(std::string(HubPortDevInfo[2].deviceDesc), "r2");
    EXPECT_EQ(HubPortDevInfo[5].dwDevicePresent, 0);  // the failing hub's walk ended
    // The local tree is destroyed at the end of this pass, so the topology must point at the
    // fixture's tree again.
    platform::SetUsbTopology(&usb_);
  }
}

TEST_F(UsbEnum, WalkClearsTheFlagOfThePreviousWalk) {
  FillHub(usb_.AddRootHub(1), 1, "r");
  // Stands for a failure left over from an earlier walk.
  AP_OtSet.bUsbEnumFail = 1;
  SetupDi_DisplayUSB();
  EXPECT_EQ(AP_OtSet.bUsbEnumFail, 0);
}

TEST_F(UsbEnum, RootHubThatCannotBeOpenedSetsTheFlag) {
  const int first = usb_.AddRootHub(2);
  const int second = usb_.AddRootHub(2);
  FillHub(second, 2, "s");
  // Each open fails, however often it is repeated.
  usb_.FailRequests(first, SimHubRequest::kOpen, SimUsb::kAlways);
  SetupDi_DisplayUSB();
  EXPECT_EQ(AP_OtSet.bUsbEnumFail, 1);
}

TEST_F(UsbEnum, PortNumbersStopAt127) {
  const int root = usb_.AddRootHub(100);
  const int child = usb_.AddHub(root, 100, 60);
  // The root's ports 1 to 99 keep their numbers and the child hub starts at 100, so its port p
  // gets 99 + p. Port 28 becomes 127, the last number, and port 29 would be 128 and is left out.
  usb_.Plug(child, 28, Device("last"));
  usb_.Plug(child, 29, Device("beyond"));

  EXPECT_EQ(SetupDi_DisplayUSB(), 127);
  EXPECT_STREQ(HubPortDevInfo[127].deviceDesc, "last");
  EXPECT_EQ(AP_OtSet.bUsbEnumFail, 1);
  EXPECT_TRUE(trace_.Contains("USB port numbers exhausted"));
}

TEST_F(UsbEnum, AtMost80HubInterfacesAreWalked) {
  // With one port on each hub the port count equals the number of hubs walked: 80 of the 81, and
  // the flag tells that one is missing.
  for (int hub = 0; hub < 81; ++hub) FillHub(usb_.AddRootHub(1), 1, "h" + std::to_string(hub));
  EXPECT_EQ(SetupDi_DisplayUSB(), 80);
  EXPECT_EQ(AP_OtSet.bUsbEnumFail, 1);
}

// ---- Disks and their USB devices ------------------------------------------------------------

constexpr const char* kDiskClass = "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

// Describes a USB bridge with a disk behind it. The three strings must fit together: the disk
// identifier, lower-cased and with "#" for the backslash, has to occur in the path, or the search
// cannot lead from the disk to the USB instance.
SimUsbDevice Bridge(const std::string& instance, const std::string& disk_id, const std::string& path) {
  SimUsbDevice device;
  device.instance_id = instance;
  device.disk_device_id = disk_id;
  device.disk_path = path;
  return device;
}

TEST_F(UsbEnum, DiskIsJoinedToTheUsbDeviceOnItsPort) {
  const int root = usb_.AddRootHub(3);
  const std::string path_a = std::string("\\\\?\\usbstor#disk&ven_x&prod_y#0123&0") + kDiskClass;
  const std::string path_b = std::string("\\\\?\\usbstor#disk&ven_x&prod_y#0456&0") + kDiskClass;
  usb_.Plug(root, 1, Bridge("USB\\VID_152D&PID_0583\\0123", "USBSTOR\\DISK&VEN_X&PROD_Y\\0123&0", path_a));
  usb_.Plug(root, 3, Bridge("USB\\VID_174C&PID_2362\\0456", "USBSTOR\\DISK&VEN_X&PROD_Y\\0456&0", path_b));
  // A disk whose interface matches no instance, and one of another bus.
  usb_.AddLooseDisk({"IDE\\DISKSATA\\1", 7, "PCI\\X", 8}, {true, "\\\\?\\ide#disksata#1", "\\\\?\\ide#disksata#1", 7});
  usb_.AddLooseDisk({}, {true, "\\\\?\\scsi#disk&ven_q#orphan", "\\\\?\\scsi#disk&ven_q#orphan", 9});

  ASSERT_EQ(SetupDi_DisplayUSB(), 3);
  // The count goes in as the capacity of the array and comes back as the number of disks found, so
  // it is set again before each call.
  int count = kUsbStorDevInfoCount;
  ASSERT_EQ(EnumUsbStorDevices(gJMGlobal.DevInfo, count), 1);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(gJMGlobal.DevInfo[0].deviceInterfaceDetailData.DevicePath, path_a);
  // The identifier is lower-cased while the path above keeps its form.
  EXPECT_EQ(gJMGlobal.DevInfo[0].deviceInstanceId, "usb\\vid_152d&pid_0583\\0123");
  EXPECT_NE(gJMGlobal.DevInfo[0].DevInst, 0u);
  EXPECT_NE(gJMGlobal.DevInfo[0].ParentDevInst, 0u);
  EXPECT_EQ(gJMGlobal.DevInfo[1].deviceInstanceId, "usb\\vid_174c&pid_2362\\0456");
  // The orphan disk is listed, but with an empty identifier because no instance matches it. The
  // IDE disk is not listed at all, which makes three found disks and two USB ones.
  EXPECT_EQ(gJMGlobal.DevInfo[2].deviceInterfaceDetailData.DevicePath, "\\\\?\\scsi#disk&ven_q#orphan");
  EXPECT_EQ(gJMGlobal.DevInfo[2].deviceInstanceId, "");
  EXPECT_TRUE(trace_.Contains("######### - findCount is 3\n"));
  EXPECT_TRUE(trace_.Contains("######### - usbCount is 2\n"));

  // Discovery joins by the lower-cased identifier of the port's device.
  auto port_of = [](const std::string& instance) {
    // Returns 0 for no match, which is free because ports start at 1. The port record keeps the
    // original letter case, so it is lower-cased before the comparison, and an empty identifier is
    // excluded so that it cannot match a device without one.
    for (int port = 1; port < kPortCount; ++port) {
      std::string desc = HubPortDevInfo[port].deviceDesc;
      for (char& ch : desc) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (HubPortDevInfo[port].dwDevicePresent == 1 && !instance.empty() && desc == instance) return port;
    }
    return 0;
  };
  EXPECT_EQ(port_of(gJMGlobal.DevInfo[0].deviceInstanceId), 1);
  EXPECT_EQ(port_of(gJMGlobal.DevInfo[1].deviceInstanceId), 3);
  EXPECT_EQ(port_of(gJMGlobal.DevInfo[2].deviceInstanceId), 0);
}

TEST_F(UsbEnum, PluggedBridgeIsReachableByItsDiskPath) {
  const int root = usb_.AddRootHub(1);
  auto drive = std::make_shared<simdrive::SimDrive>();
  SimUsbDevice bridge = Bridge("USB\\VID_152D&PID_0583\\9", "USBSTOR\\DISK&VEN_JM\\9&0", "usbstor#disk&ven_jm#9&0#");
  bridge.drive = drive;
  usb_.Plug(root, 1, bridge);
  // Plugging in the bridge registers its drive with the simulated backend under the disk path,
  // which is what makes the open below succeed.
  EXPECT_EQ(platform::SimBackend().Find("usbstor#disk&ven_jm#9&0#"), drive);
  int count = kUsbStorDevInfoCount;
  EnumUsbStorDevices(gJMGlobal.DevInfo, count);
  ASSERT_EQ(count, 1);
  // The current backend is remembered and put back, since the choice is global.
  platform::DeviceBackend* previous = platform::CurrentDeviceBackend();
  platform::UseSimBackend();
  int error = 0;
  EXPECT_NE(platform::CurrentDeviceBackend()->Open(gJMGlobal.DevInfo[0].deviceInterfaceDetailData.DevicePath, &error),
            nullptr);
  platform::SetDeviceBackend(previous);
  usb_.Unplug(root, 1);
  // The test still holds the drive, so a null result means that the path was unregistered, not
  // that the drive is gone.
  EXPECT_EQ(platform::SimBackend().Find("usbstor#disk&ven_jm#9&0#"), nullptr);
}

TEST_F(UsbEnum, LongDiskPathsAndIdentifiersAreKeptWhole) {
  // The identifier alone has over 600 characters and the path over 1,500, so a fixed buffer of the
  // usual 260 would cut both. The match also has to work across the whole serial.
  const std::string serial(600, '7');
  const std::string path = "\\\\?\\usbstor#disk&ven_x#" + serial + "&0#" + std::string(900, 'c');
  usb_.Plug(usb_.AddRootHub(1), 1, Bridge("USB\\LONG\\" + serial, "USBSTOR\\DISK&VEN_X\\" + serial + "&0", path));
  int count = kUsbStorDevInfoCount;
  ASSERT_EQ(EnumUsbStorDevices(gJMGlobal.DevInfo, count), 1);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(gJMGlobal.DevInfo[0].deviceInterfaceDetailData.DevicePath, path);
  EXPECT_EQ(gJMGlobal.DevInfo[0].deviceInstanceId, "usb\\long\\" + serial);
}

TEST_F(UsbEnum, InstanceKeysFollowTheDiskIdentifier) {
  usb_.AddLooseDisk({"USBSTOR\\DISK&VEN_X&PROD_Y\\0123&0", 1, "USB\\P1", 2}, {});
  // The key drops the first eight characters, the length of "USBSTOR\", whatever the bus is. From
  // "SCSI\DISK&VEN_NVME" that leaves "k&ven_nvme"; backslashes become "#" and a slash stays.
  usb_.AddLooseDisk({"SCSI\\DISK&VEN_NVME\\5&1A/2&0", 3, "USB\\P2", 4}, {});
  usb_.AddLooseDisk({"SCSI\\X", 5, "USB\\P3", 6}, {});        // too short to carry a key
  usb_.AddLooseDisk({"HID\\DISK\\123456", 7, "USB\\P4", 8}, {});  // another bus
  std::vector<UsbStorInstanceItem> items(kUsbStorInstanceCount);
  // Here the count is output only: it starts at 0 and two items are still returned. The array must
  // have room for kUsbStorInstanceCount items.
  int count = 0;
  EXPECT_EQ(EnumUsbStorInstances(items.data(), count), 1);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(items[0].Key, "disk&ven_x&prod_y#0123&0");
  EXPECT_EQ(items[0].ParentId, "usb\\p1");
  EXPECT_EQ(items[0].DevInst, 1u);
  EXPECT_EQ(items[0].ParentDevInst, 2u);
  EXPECT_EQ(items[1].Key, "k&ven_nvme#5&1a/2&0");
}

TEST_F(UsbEnum, DiskListEndsAtUnreadableDetailAndFailsWhenUnlistable) {
  const int root = usb_.AddRootHub(3);
  for (int port = 1; port <= 3; ++port) {
    const std::string n = std::to_string(port);
    usb_.Plug(root, port, Bridge("USB\\D" + n, "USBSTOR\\DISK&VEN_A\\" + n + "&0", "usbstor#disk&ven_a#" + n + "&0#"));
  }
  // Index 1 is the second disk. The list ends there instead of skipping it, so the third disk is
  // not reported either and the count is 1, while the call still succeeds.
  usb_.SetUnreadableDiskDetail(1);
  int count = kUsbStorDevInfoCount;
  EXPECT_EQ(EnumUsbStorDevices(gJMGlobal.DevInfo, count), 1);
  EXPECT_EQ(count, 1);

  usb_.SetUnreadableDiskDetail(std::nullopt);
  count = 2;  // capacity
  EXPECT_EQ(EnumUsbStorDevices(gJMGlobal.DevInfo, count), 1);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(gJMGlobal.DevInfo[1].deviceInstanceId, "usb\\d2");
  // The third entry lies beyond the capacity of 2 and must stay empty.
  EXPECT_EQ(gJMGlobal.DevInfo[2].deviceInterfaceDetailData.DevicePath, "");

  usb_.SetDiskInterfacesUnlistable(true);
  count = kUsbStorDevInfoCount;
  // When the disks cannot be listed at all, the call returns 0, sets the count to 0 and clears
  // entries left by the call before.
  EXPECT_EQ(EnumUsbStorDevices(gJMGlobal.DevInfo, count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(gJMGlobal.DevInfo[0].deviceInterfaceDetailData.DevicePath, "");  // zeroed
}

TEST_F(UsbEnum, MoreStorageDisksThanRoomSetTheFlag) {
  const int root = usb_.AddRootHub(2);
  for (int port = 1; port <= 2; ++port) {
    const std::string n = std::to_string(port);
    usb_.Plug(root, port, Bridge("USB\\D" + n, "USBSTOR\\DISK&VEN_A\\" + n + "&0", "usbstor#disk&ven_a#" + n + "&0#"));
  }
  // A disk on another bus, which must not use up any of the room.
  usb_.AddLooseDisk({"IDE\\DISKSATA\\1", 7, "PCI\\X", 8}, {true, "ide#disksata#1", "ide#disksata#1", 7});

  int count = 2;  // exactly room for the storage disks: the other disk is no overflow
  EXPECT_EQ(EnumUsbStorDevices(gJMGlobal.DevInfo, count), 1);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(AP_OtSet.bUsbEnumFail, 0);

  // Room for one of the two disks: the call still succeeds with what fits, and the flag and the
  // trace line are the signs that the list is incomplete.
  count = 1;
  EXPECT_EQ(EnumUsbStorDevices(gJMGlobal.DevInfo, count), 1);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(AP_OtSet.bUsbEnumFail, 1);
  EXPECT_TRUE(trace_.Contains("######### - more than 1 disk interfaces, the rest are left out\n"));

  AP_OtSet.bUsbEnumFail = 0;
  for (int n = 0; n < kUsbStorInstanceCount; ++n) {
    // These have an instance but no disk interface. Together with the two bridges there are two
    // more than the instance list can hold.
    usb_.AddLooseDisk({"USBSTOR\\DISK&VEN_L\\" + std::to_string(n) + "&0", 1, "USB\\L", 2}, {});
  }
  std::vector<UsbStorInstanceItem> items(kUsbStorInstanceCount);
  // The count goes in as 1 and comes back as the full kUsbStorInstanceCount, so it does not limit
  // this call.
  EXPECT_EQ(EnumUsbStorInstances(items.data(), count), 1);
  EXPECT_EQ(count, kUsbStorInstanceCount);
  EXPECT_EQ(AP_OtSet.bUsbEnumFail, 1);
}

TEST_F(UsbEnum, StorageLockKeepsOtherProgramsOut) {
  platform::NamedLock held("DIZOVIvido");
  ASSERT_TRUE(held.HoldsFileLock());
  const std::string file = (lock_folder_ / "DIZOVIvido.lock").string();
  const pid_t child = ::fork();
  if (child == 0) {
    // The child opens the file itself, because a flock lock belongs to the open file: a descriptor
    // inherited over fork would share the parent's lock and not conflict with it.
    const int fd = ::open(file.c_str(), O_RDWR);
    // LOCK_NB makes the attempt return at once; without it the child would wait for a lock that
    // the parent holds while it waits for the child.
    const bool taken = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::_exit(taken ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit code 0 means that the child did not get the lock.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- HID board --------------------------------------------------------------------------------

TEST_F(UsbEnum, HidSearchSkipsOtherProductsAndFindsTheBoard) {
  const int root = usb_.AddRootHub(3);
  SimUsbDevice other = Device("USB\\OTHER");
  // Same vendor number as the board but another product number, so a search that looked at the
  // vendor alone would stop here.
  other.hid = std::make_shared<simdrive::SimHidDevice>(platform::HidAttributes{0x0483, 0x5740});
  usb_.Plug(root, 1, other);
  std::string path;
  EXPECT_EQ(GetHidDevicePath(path), 0);

  SimUsbDevice board = Device("USB\\BOARD");
  board.hid = simdrive::MakeSimPowerBoard();
  usb_.Plug(root, 2, board);
  EXPECT_EQ(GetHidDevicePath(path), 1);
  // Index 1, because the other HID device was plugged in first and takes index 0.
  EXPECT_EQ(path, usb_.DevicePaths()->at(1));
  EXPECT_TRUE(trace_.Contains("The VID: 0x 483   PID: 0x5750\r\n"));
  EXPECT_TRUE(trace_.Contains("HID DEVICE PATH IS " + path + "\r\n"));

  usb_.SetHidUnlistable(true);
  EXPECT_EQ(GetHidDevicePath(path), 0);
  EXPECT_TRUE(trace_.Contains("SetupDiGetClassDevs fail\r\n"));
}

// Adds a plugged-in board, its path and a frame holding 1, 2, 3 and so on. The board is created by
// its member initialiser, so it exists before the constructor body plugs it in.
class HidExchange : public UsbEnum {
 protected:
  HidExchange() {
    SimUsbDevice device = Device("USB\\BOARD");
    device.hid = board_;
    usb_.Plug(usb_.AddRootHub(1), 1, device);
    EXPECT_EQ(GetHidDevicePath(path_), 1);
    for (int i = 0; i < kHidFrameLength; ++i) frame_[i] = static_cast<std::uint8_t>(i + 1);
  }
  std::shared_ptr<simdrive::SimHidDevice> board_ = simdrive::MakeSimPowerBoard();
  std::string path_;
  std::array<std::uint8_t, kHidFrameLength> frame_{};
};

TEST_F(HidExchange, WritesReportZeroAndCopiesTheReplyData) {
  board_->SetResponder([](const std::uint8_t* request, std::uint8_t* reply) {
    // The reply is the request with 0x80 added to each byte, report number included, so each reply
    // byte can be traced back to its place in the request.
    for (int i = 0; i < 65; ++i) reply[i] = static_cast<std::uint8_t>(request[i] + 0x80);
  });
  ASSERT_TRUE(HidWriteRead(path_, frame_.data(), kHidFrameLength, true));
  const auto written = board_->WrittenReports();
  ASSERT_EQ(written.size(), 1u);
  // A report is 65 bytes: the report number 0 and then the frame. In the reply the first byte is
  // skipped again, so frame_[0] goes from 1 to 0x81.
  ASSERT_EQ(written[0].size(), 65u);
  EXPECT_EQ(written[0][0], 0);
  for (int i = 0; i < kHidFrameLength; ++i) {
    EXPECT_EQ(written[0][i + 1], i + 1);
    EXPECT_EQ(frame_[i], i + 1 + 0x80);
  }
  EXPECT_TRUE(trace_.Contains("######### - read cmd!\n"));
}

TEST_F(HidExchange, FailuresAreReportedWithoutHanging) {
  // One byte short is refused before the device is opened for traffic, as the empty report list
  // shows.
  EXPECT_FALSE(HidWriteRead(path_, frame_.data(), 63, true));
  EXPECT_TRUE(trace_.Contains("######### - buff size err!\n"));
  EXPECT_TRUE(board_->WrittenReports().empty());

  EXPECT_FALSE(HidWriteRead("sim/hid/none", frame_.data(), kHidFrameLength, true));
  EXPECT_TRUE(trace_.Contains("######### - INVALID_HANDLE_VALUE!\n"));

  const auto before = frame_;
  // Without the read flag the call succeeds once the write is done and leaves the frame alone.
  EXPECT_TRUE(HidWriteRead(path_, frame_.data(), kHidFrameLength, false));
  EXPECT_EQ(frame_, before);

  board_->SetNeverAnswers(true);
  const std::uint64_t start = platform::NowMs();
  EXPECT_FALSE(HidWriteRead(path_, frame_.data(), kHidFrameLength, true));
  // A silent board costs the full reply wait on the platform clock and then gives false, and the
  // frame keeps the request so the caller can send it again.
  EXPECT_GE(platform::NowMs() - start, kHidReplyWaitMs);
  EXPECT_TRUE(trace_.Contains("######### - ReadFile fail!\n"));
  EXPECT_EQ(frame_, before);
}

// ---- Arrival and removal ----------------------------------------------------------------------

TEST_F(UsbEnum, PlugAndUnplugRaiseEventsWhileSubscribed) {
  const int root = usb_.AddRootHub(2);
  std::vector<std::string> heard;
  // The callback refers to the list, which is declared first and so outlives the subscription.
  auto subscription = usb_.Subscribe([&](const platform::DeviceEvent& event) {
    heard.push_back((event.kind == platform::DeviceEventKind::kArrival ? "+" : "-") + event.instance_id);
  });
  ASSERT_NE(subscription, nullptr);
  usb_.Plug(root, 1, Device("A"));
  usb_.Plug(root, 2, Device("B"));
  usb_.Unplug(root, 1);
  // Dropping the handle ends the subscription, so the removal of B on the next line is not heard.
  subscription.reset();
  usb_.Unplug(root, 2);
  EXPECT_EQ(heard, (std::vector<std::string>{"+A", "+B", "-A"}));
}

}  // namespace
