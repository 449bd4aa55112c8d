/*
 * Runs the Linux USB, hidraw, volume and udev code against a temporary folder tree that stands in
 * for sysfs, the device folder and the mount table, so no test needs real hardware. Most tests
 * build a tree, install a backend through a process-wide pointer, call a portable function such as
 * SetupDi_DisplayUSB, then read the global tables it filled and the captured trace text. Because
 * tables and pointers are shared by the whole process, they are reset before a walk and cleared
 * after each fixture test. Port shapes written as text let one description build both a simulated
 * topology and a fake sysfs tree for comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/usb_linux.h"
#include "platform/named_lock.h"
#include "platform/linux/volumes_linux.h"
#include "simdrive/backend/usb_sim.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/transport/usb_enum.h"
#include "qxlib/transport/volume_removal.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/fast_clock.h"
#include "tests/support/trace_capture.h"

namespace fs = std::filesystem;
using platform::linux_backend::LinuxHidBus;
using platform::linux_backend::LinuxUsb;
using platform::linux_backend::LinuxVolumes;

namespace {

// A hub's ports as text: 'd' a device, '.' nothing, '[...]' a hub with those ports.
std::vector<std::string> SplitPorts(const std::string& shape) {
  // Splits only the outermost level and keeps a nested hub as one element with its brackets:
  // "d[d.]." gives "d", "[d.]" and ".". The number of elements is therefore the hub's port count.
  // Brackets must balance, since callers strip the first and last character of a hub element.
  std::vector<std::string> ports;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] != '[') {
      ports.push_back(std::string(1, shape[i]));
      continue;
    }
    int depth = 0;
    std::size_t j = i;
    for (; j < shape.size(); ++j) {
      // Depth returns to zero at the bracket matching the one at i, so inner hubs are skipped
      // over: in "[d[dd]d]" it goes 1, 2, 1, 0 and the scan stops at the last character.
      depth += shape[j] == '[' ? 1 : shape[j] == ']' ? -1 : 0;
      if (depth == 0) break;
    }
    ports.push_back(shape.substr(i, j - i + 1));
    // Leaves i on the closing bracket; the loop's increment then moves to the next port.
    i = j;
  }
  return ports;
}

// Ports are numbered from 1, and a '.' still uses up its number although nothing is plugged there.
// A nested hub is created first with the port count of its inner shape, and the handle AddHub
// returns is the parent for the recursion.
void BuildSim(platform::sim::SimUsb& usb, int hub, const std::string& shape) {
  const auto ports = SplitPorts(shape);
  for (int port = 1; port <= static_cast<int>(ports.size()); ++port) {
    const std::string& port_shape = ports[port - 1];
    if (port_shape == "d") {
      platform::sim::SimUsbDevice device;
      device.instance_id = "h" + std::to_string(hub) + "p" + std::to_string(port);
      usb.Plug(hub, port, device);
    } else if (port_shape[0] == '[') {
      const std::string inner = port_shape.substr(1, port_shape.size() - 2);
      BuildSim(usb, usb.AddHub(hub, port, static_cast<int>(SplitPorts(inner).size())), inner);
    }
  }
}

// Mirrors BuildSim step for step so that one shape yields the same tree in both. Here a hub is
// identified by the sysfs name AddUsb returns, such as "2-1", and passing a port count is what
// makes the new entry a hub.
void BuildFake(FakeSysfs& sysfs, const std::string& hub, const std::string& shape) {
  const auto ports = SplitPorts(shape);
  for (int port = 1; port <= static_cast<int>(ports.size()); ++port) {
    const std::string& port_shape = ports[port - 1];
    if (port_shape == "d") {
      sysfs.AddUsb(hub, port);
    } else if (port_shape[0] == '[') {
      const std::string inner = port_shape.substr(1, port_shape.size() - 2);
      BuildFake(sysfs, sysfs.AddUsb(hub, port, static_cast<int>(SplitPorts(inner).size())), inner);
    }
  }
}

// deviceDesc of ports 1..count, "-" where nothing is present.
std::vector<std::string> PortTable(int count) {
  std::vector<std::string> table;
  for (int port = 1; port <= count; ++port) {
    // The global table is read from index 1, matching the count the walk returns.
    table.push_back(HubPortDevInfo[port].dwDevicePresent == 1 ? HubPortDevInfo[port].deviceDesc : "-");
  }
  return table;
}

// Drops the names, because the simulated devices are called "h1p2" while sysfs devices are called
// "1-2"; only which entries are occupied can be compared.
std::vector<bool> Presence(const std::vector<std::string>& table) {
  std::vector<bool> present;
  for (const auto& entry : table) present.push_back(entry != "-");
  return present;
}

class LinuxBackend : public ::testing::Test {
 protected:
  // The records are cleared before each test as well as after, so leftovers from tests outside
  // this fixture cannot show up in a table. Named locks are redirected into the temporary device
  // folder.
  LinuxBackend() : usb_(sysfs_.Sys().string(), sysfs_.Dev().string()) {
    ResetSettingsRecords();
    ResetUsbRecords();
    platform::SetNamedLockFolder(sysfs_.Dev().string());
  }
  ~LinuxBackend() override {
    // The destructor body runs before the members are destroyed, so the global pointers are
    // dropped while usb_ still exists and cannot dangle into the next test.
    platform::SetUsbTopology(nullptr);
    platform::SetStorageEnumeration(nullptr);
    platform::SetHidBus(nullptr);
    platform::SetVolumeSystem(nullptr);
    platform::SetNamedLockFolder("");
    ResetUsbRecords();
  }
  // One object serves both port topology and disk enumeration, which lets a disk's parent name be
  // matched with a port's name.
  void UseLinuxUsb() {
    platform::SetUsbTopology(&usb_);
    platform::SetStorageEnumeration(&usb_);
  }

  FastClock clock_;
  TraceCapture trace_;
  // Must stay declared before usb_, whose constructor takes its paths from this member.
  FakeSysfs sysfs_;
  LinuxUsb usb_;
};

// The simulated walk supplies the expected result. A hub adds the entries of its own ports in
// place of the port it sits on, so "d[dddd]dd" gives seven entries, not eight. The shapes also
// cover hubs inside hubs, a root hub with no ports and several buses.
TEST_F(LinuxBackend, WalkNumbersPortsAsTheSimulatedTopologyOfTheSameShape) {
  const std::vector<std::vector<std::string>> machines = {
      {"d[dddd]dd"},
      {"d[d[dd]d]d", ".d"},
      {"[..d.]", "", "d[[d]]."},
  };
  for (const auto& roots : machines) {
    SCOPED_TRACE(roots[0]);
    platform::sim::SimUsb sim;
    FakeSysfs sysfs;
    LinuxUsb linux_usb(sysfs.Sys().string(), sysfs.Dev().string());
    for (std::size_t bus = 0; bus < roots.size(); ++bus) {
      const int ports = static_cast<int>(SplitPorts(roots[bus]).size());
      BuildSim(sim, sim.AddRootHub(ports), roots[bus]);
      // Buses are numbered from 1 in the order the simulated root hubs are added, so both walks
      // meet them in the same sequence.
      BuildFake(sysfs, sysfs.AddRootHub(static_cast<int>(bus) + 1, ports), roots[bus]);
    }
    platform::SetUsbTopology(&sim);
    ResetUsbRecords();
    const int sim_count = SetupDi_DisplayUSB();
    const auto sim_table = PortTable(sim_count);

    platform::SetUsbTopology(&linux_usb);
    // Without this second reset, entries left by the simulated walk could make the sysfs
    // comparison pass by accident.
    ResetUsbRecords();
    const int linux_count = SetupDi_DisplayUSB();
    EXPECT_EQ(linux_count, sim_count);
    EXPECT_EQ(Presence(PortTable(linux_count)), Presence(sim_table));
    EXPECT_EQ(AP_OtSet.bUsbEnumFail, 0);
  }
  platform::SetUsbTopology(nullptr);
}

TEST_F(LinuxBackend, InstanceIdentifiersAreSysfsNames) {
  BuildFake(sysfs_, sysfs_.AddRootHub(2, 4), "d[d.d]..");
  // Buses are walked in number order, whatever order the folder lists them in.
  BuildFake(sysfs_, sysfs_.AddRootHub(10, 1), "d");
  BuildFake(sysfs_, sysfs_.AddRootHub(3, 1), "d");
  UseLinuxUsb();
  // Bus 2 gives six entries: port 1, the three ports of the hub on port 2, then empty ports 3 and
  // 4. Buses 3 and 10 add one each, making eight.
  ASSERT_EQ(SetupDi_DisplayUSB(), 8);
  EXPECT_EQ(PortTable(8), (std::vector<std::string>{"2-1", "2-2.1", "-", "2-2.3", "-", "-", "3-1", "10-1"}));
}

TEST_F(LinuxBackend, HubWithoutPortCountSetsTheFlag) {
  const std::string root = sysfs_.AddRootHub(1, 3);
  sysfs_.AddUsb(root, 1);
  const std::string hub = sysfs_.AddUsb(root, 2, 2);
  // The folder of the hub stays in place, so the walk still meets the device but cannot learn how
  // many ports it has. The failure must raise the flag and leave a trace line without losing the
  // port already recorded before it.
  fs::remove(sysfs_.Sys() / "bus/usb/devices" / hub / "maxchild");
  sysfs_.AddUsb(root, 3);
  UseLinuxUsb();
  SetupDi_DisplayUSB();
  EXPECT_EQ(AP_OtSet.bUsbEnumFail, 1);
  EXPECT_STREQ(HubPortDevInfo[1].deviceDesc, "1-1");
  EXPECT_TRUE(trace_.Contains(" *** ERROR *** Node information not returned\n"));
}

TEST_F(LinuxBackend, DisksAreJoinedToTheUsbDeviceAbove) {
  const std::string root = sysfs_.AddRootHub(2, 2);
  const std::string hub = sysfs_.AddUsb(root, 1, 4);
  const std::string bridge = sysfs_.AddUsb(hub, 3);
  const std::string other = sysfs_.AddUsb(root, 2);
  // An empty parent places the disk outside the USB tree.
  sysfs_.AddDisk("", "sda", "8:0", false);  // a SATA disk
  const fs::path sdb = sysfs_.AddDisk(bridge, "sdb", "8:16");
  sysfs_.AddPartition(sdb, "sdb1", "8:17", 1);
  sysfs_.AddDisk(other, "sdaa", "65:160");
  // This block device must not appear in the list, which is why three disks are expected below and
  // not four.
  sysfs_.AddOtherBlock("nvme0n1", "259:0");
  UseLinuxUsb();

  const int ports = SetupDi_DisplayUSB();
  // Carries the table's capacity in and the number of disks found out.
  int count = kUsbStorDevInfoCount;
  ASSERT_EQ(EnumUsbStorDevices(gJMGlobal.DevInfo, count), 1);
  ASSERT_EQ(count, 3);
  const std::string dev = sysfs_.Dev().string();
  EXPECT_EQ(gJMGlobal.DevInfo[0].deviceInterfaceDetailData.DevicePath, dev + "/sda");
  EXPECT_EQ(gJMGlobal.DevInfo[1].deviceInterfaceDetailData.DevicePath, dev + "/sdb");
  // "sdaa" comes after "sdb" because names are ordered by length as well as by letters; plain text
  // order would put it second.
  EXPECT_EQ(gJMGlobal.DevInfo[2].deviceInterfaceDetailData.DevicePath, dev + "/sdaa");
  EXPECT_EQ(gJMGlobal.DevInfo[1].deviceInstanceId, "2-1.3");
  EXPECT_EQ(gJMGlobal.DevInfo[2].deviceInstanceId, "2-2");
  // The SATA disk's parent is no USB device on any port.
  for (int port = 1; port <= ports; ++port) {
    EXPECT_NE(std::string(HubPortDevInfo[port].deviceDesc), gJMGlobal.DevInfo[0].deviceInstanceId);
  }
  // Port 1 of the root holds a four-port hub, so entries 1 to 4 are that hub's ports and the
  // bridge on its port 3 is entry 3.
  EXPECT_STREQ(HubPortDevInfo[3].deviceDesc, "2-1.3");
}

// Both vendor and product must match: hidraw1 shares only the vendor. Two nodes do match, and
// hidraw2 must win over hidraw10 although text order would put hidraw10 first.
TEST_F(LinuxBackend, HidrawSearchFindsTheBoard) {
  sysfs_.AddHidraw("hidraw0", 0x046D, 0xC52B);
  sysfs_.AddHidraw("hidraw1", 0x0483, 0x5740);
  sysfs_.AddHidraw("hidraw10", 0x0483, 0x5750);
  sysfs_.AddHidraw("hidraw2", 0x0483, 0x5750);
  LinuxHidBus hid(sysfs_.Sys().string(), sysfs_.Dev().string());
  platform::SetHidBus(&hid);
  std::string path;
  ASSERT_EQ(GetHidDevicePath(path), 1);
  EXPECT_EQ(path, (sysfs_.Dev() / "hidraw2").string());

  std::uint8_t frame[64] = {};
  // No hidraw9 was created, so opening it fails and the exchange must report that instead of
  // touching a device.
  EXPECT_FALSE(HidWriteRead((sysfs_.Dev() / "hidraw9").string(), frame, 64, true));
  EXPECT_TRUE(trace_.Contains("######### - INVALID_HANDLE_VALUE!\n"));
}

TEST_F(LinuxBackend, VolumesComeFromTheMountTable) {
  const fs::path sda = sysfs_.AddDisk("", "sda", "8:0", false);
  sysfs_.AddPartition(sda, "sda2", "8:2", 2);
  const std::string root = sysfs_.AddRootHub(1, 1);
  const fs::path sdb = sysfs_.AddDisk(sysfs_.AddUsb(root, 1), "sdb", "8:16");
  sysfs_.AddPartition(sdb, "sdb1", "8:17", 1);
  sysfs_.AddPartition(sdb, "sdb2", "8:18", 2);
  // Six mounts become four volumes: proc is left out, and the two mounts of 8:17 are merged into
  // one volume with two mount points. Volumes keep the order of their first appearance. The
  // doubled backslash puts \040 in the file, the mount table's octal escape for a space.
  sysfs_.SetMountInfo(
      "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
      "23 22 0:21 / /proc rw - proc proc rw\n"
      "40 22 0:50 / /mnt/share rw - nfs4 server:/export rw\n"
      "41 22 8:18 / /media/op/DATA\\040TWO rw - vfat /dev/sdb2 rw\n"
      "42 22 8:17 / /media/op/ONE rw - vfat /dev/sdb1 rw\n"
      "43 22 8:17 / /srv/again rw - vfat /dev/sdb1 rw\n");
  LinuxVolumes volumes(sysfs_.MountInfo().string(), sysfs_.Sys().string());
  platform::SetVolumeSystem(&volumes);

  const auto list = volumes.Volumes();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2].mount_points, (std::vector<std::string>{"/media/op/DATA TWO"}));
  EXPECT_EQ(list[3].mount_points, (std::vector<std::string>{"/media/op/ONE", "/srv/again"}));
  // Bit 0 stands for A, so four volumes starting at C set bits 2 to 5, for C, D, E and F.
  EXPECT_EQ(volumes.LogicalDriveMask(), 0b1111u << 2);

  char letter = 0;
  ASSERT_EQ(GetDriveLetterOfDisk((sysfs_.Dev() / "sdb").string(), letter), 1);
  EXPECT_EQ(letter, 'E');  // sdb2 is named first
  ASSERT_EQ(GetDriveLetterOfDisk((sysfs_.Dev() / "sda").string(), letter), 1);
  EXPECT_EQ(letter, 'C');
  EXPECT_EQ(volumes.DriveType('C'), platform::VolumeDriveType::kFixed);
  EXPECT_EQ(volumes.DriveType('E'), platform::VolumeDriveType::kRemovable);
  EXPECT_TRUE(OpenVolume('D').unsupported_type);  // the network mount

  platform::StorageDeviceNumber number;
  ASSERT_TRUE(GetDeviceNumberOf("\\\\.\\F:", number));
  // The number packs the major above 20 bits of minor and names the whole disk, not the partition:
  // F is 8:17, yet the result is built from 8:16, with the partition given separately as 1.
  EXPECT_EQ(number.device_number, (8u << 20) | 16u);
  EXPECT_EQ(number.partition_number, 1u);
}

// The image is filled with a non-zero pattern so that cleared sectors stand out. Of 64 sectors, 0
// (boot record), 1 (first GPT header) and 63 (backup header, in the last sector) must become zero,
// while their neighbours 2 and 62 prove that clearing does not run over.
TEST_F(LinuxBackend, LayoutDeletionClearsBootRecordAndBothGptHeaders) {
  const fs::path image = sysfs_.Dev() / "disk.img";
  constexpr std::size_t kSectors = 64;
  {
    // The enclosing block closes the stream, so all 32768 bytes are written out before the layout
    // is deleted.
    std::ofstream out(image, std::ios::binary);
    const std::string sector(512, '\x5A');
    for (std::size_t i = 0; i < kSectors; ++i) out << sector;
  }
  LinuxVolumes volumes(sysfs_.MountInfo().string(), sysfs_.Sys().string());
  platform::SetVolumeSystem(&volumes);

  // A plain file cannot have its table re-read by the kernel: the clearing happens, the re-read fails.
  EXPECT_FALSE(DeleteDriveLayout(image.string()));
  EXPECT_EQ(trace_.All(), "IOCTL_DISK_UPDATE_PROPERTIES Error: " + std::to_string(ENOTTY) + "\n");
  std::ifstream in(image, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(data.size(), kSectors * 512);
  auto sector_is = [&](std::size_t lba, char value) { return data.substr(lba * 512, 512) == std::string(512, value); };
  EXPECT_TRUE(sector_is(0, '\0'));
  EXPECT_TRUE(sector_is(1, '\0'));
  EXPECT_TRUE(sector_is(2, '\x5A'));
  EXPECT_TRUE(sector_is(kSectors - 2, '\x5A'));
  EXPECT_TRUE(sector_is(kSectors - 1, '\0'));

  // The next check compares the whole trace, so the earlier error line has to go first.
  trace_.Clear();
  EXPECT_FALSE(DeleteDriveLayout((sysfs_.Dev() / "missing").string()));
  EXPECT_EQ(trace_.All(), "CreateFile Error: " + std::to_string(ENOENT) + "\n");
}

TEST(NaturalOrder, KernelNamesSortByNumberAndLength) {
  const std::vector<std::vector<std::string>> families = {
      {"sda", "sdb", "sdz", "sdaa", "sdab"},
      {"hidraw2", "hidraw10", "hidraw11"},
      {"2-1", "2-1.9", "2-1.10", "2-2"},
  };
  for (const auto& sorted : families) {
    // Starting from the reverse of the expected order makes the sort do real work. Plain text
    // comparison would fail here, for instance by putting "2-1.10" before "2-1.9".
    std::vector<std::string> names(sorted.rbegin(), sorted.rend());
    std::sort(names.begin(), names.end(), platform::linux_backend::NaturalLess);
    EXPECT_EQ(names, sorted);
  }
}

TEST(LinuxDeviceEvents, SubscriptionEndsCleanly) {
  platform::linux_backend::LinuxDeviceEvents events;
  auto subscription = events.Subscribe([](const platform::DeviceEvent&) {});
  subscription.reset();  // joins the listening thread (or nothing could listen here)
  // Reaching this point is the check: a listening thread that never stopped would block the reset
  // above.
  SUCCEED();
}

// Without the udev daemon (no control socket) the monitor hears the kernel's own events; with it,
// the daemon's (which come after its rules ran).
TEST(LinuxDeviceEvents, ListensToTheKernelWhereNoUdevDaemonRuns) {
  const std::filesystem::path run = std::filesystem::path(::testing::TempDir()) / "qx_run_udev";
  // A control file left by an earlier run would make the first expectation fail.
  std::filesystem::remove_all(run);
  std::filesystem::create_directories(run);
  EXPECT_STREQ(platform::linux_backend::UdevEventSource(run.string()), "kernel");
  std::filesystem::create_directories(run / "udev");
  // The folder alone is not enough; the answer changes only once the control entry exists, for
  // which an ordinary file suffices here.
  EXPECT_STREQ(platform::linux_backend::UdevEventSource(run.string()), "kernel");
  std::ofstream(run / "udev" / "control") << "";
  EXPECT_STREQ(platform::linux_backend::UdevEventSource(run.string()), "udev");
  std::filesystem::remove_all(run);
}

}  // namespace

// The comm file ends in a newline that must not count as part of the name, and the whole name has
// to match, so "smart" does not find "smartd". A process folder that does not exist gives false.
TEST(LinuxUsb, ARunningProgramIsFoundByItsProcessName) {
  FakeSysfs sys;  // only for its temporary folder
  const fs::path proc = sys.Sys().parent_path() / "proc";
  for (const auto& [pid, name] : {std::pair{"1", "systemd"}, {"812", "smartd"}, {"self", "smartd-like"}}) {
    fs::create_directories(proc / pid);
    FakeSysfs::Write(proc / pid / "comm", std::string(name) + "\n");
  }
  EXPECT_TRUE(platform::linux_backend::ProgramRuns(proc.string(), "smartd"));
  EXPECT_FALSE(platform::linux_backend::ProgramRuns(proc.string(), "smart"));
  EXPECT_FALSE(platform::linux_backend::ProgramRuns(proc.string(), "smartd-like")) << "only numbered folders are processes";
  EXPECT_FALSE(platform::linux_backend::ProgramRuns((proc / "none").string(), "smartd"));
}

// Discovery reads each bridged disk's udev record for the marks the station's rules set, and the
// daemon's watch folder for the watch they take off; a disk udev has not recorded yet is judged
// later. Missing marks are said once, and again when they go missing after they were back; with
// no udev daemon nothing probes and nothing is said.
TEST(LinuxUsb, MissingRuleMarksAreNamedWhenTheyGoMissing) {
  FakeSysfs sys;
  sys.AddRootHub(1, 4);
  // Plugs a device into the given port, writes its vendor and product identifiers and hangs a disk
  // below it. The dev argument, such as "8:16", also names the disk's udev record and watch entry,
  // here "b8:16".
  const auto bridged = [&](int port, const char* disk, const char* dev, const char* product) {
    const std::string usb = sys.AddUsb("usb1", port);
    FakeSysfs::Write(sys.Sys() / "bus/usb/devices" / usb / "idVendor", "152d\n");
    FakeSysfs::Write(sys.Sys() / "bus/usb/devices" / usb / "idProduct", std::string(product) + "\n");
    sys.AddDisk(usb, disk, dev, false);
  };
  bridged(1, "sdb", "8:16", "0583");
  bridged(2, "sdc", "8:32", "0583");
  bridged(3, "sdd", "8:48", "0578");  // another product: not the station's bridge
  bridged(4, "sde", "8:64", "0583");  // udev has not recorded it yet
  const fs::path run = sys.Sys().parent_path() / "run";
  fs::create_directories(run / "udev/data");
  fs::create_directories(run / "udev/watch");
  const std::string marked = "E:ID_BUS=usb\nE:UDEV_DISABLE_PERSISTENT_STORAGE_RULES_FLAG=1\n";
  FakeSysfs::Write(run / "udev/data/b8:16", marked);
  FakeSysfs::Write(run / "udev/data/b8:32", marked);
  FakeSysfs::Write(run / "udev/data/b8:48", "E:ID_BUS=usb\n");

  // Counts how often the warning occurs in the whole trace so far, so the expected numbers below
  // are running totals.
  const auto said = [](const TraceCapture& trace) {
    const std::string all = trace.All();
    int count = 0;
    for (std::size_t at = all.find("udev rules are not in force"); at != std::string::npos;
         at = all.find("udev rules are not in force", at + 1)) {
      ++count;
    }
    return count;
  };
  {
    TraceCapture trace;
    LinuxUsb usb(sys.Sys().string(), sys.Dev().string());
    usb.CheckRuleMarks(run.string());
    // Written after CheckRuleMarks, so the warnings expected below depend on the daemon being
    // looked for at discovery time, not when the folder was set.
    FakeSysfs::Write(run / "udev/control", "");
    ASSERT_EQ(usb.DiskInterfaces()->size(), 4u);
    EXPECT_EQ(said(trace), 0) << "a disk without a record yet is not judged: " << trace.All();

    // The link's target does not exist, so the watch has to be recognised by the link itself,
    // without following it.
    fs::create_symlink("7", run / "udev/watch/b8:32");  // the watch the rules take off is on
    // Two discoveries with the same fault must produce one warning.
    for (int discovery = 0; discovery < 2; ++discovery) ASSERT_EQ(usb.DiskInterfaces()->size(), 4u);
    EXPECT_EQ(said(trace), 1) << trace.All();
    EXPECT_TRUE(trace.Contains("not in force for sdc (bridge 152d:0583: its node is watched)")) << trace.All();

    fs::remove(run / "udev/watch/b8:32");
    FakeSysfs::Write(run / "udev/data/b8:64", marked);
    // This discovery finds every judged disk in order, sde now included, which arms the warning
    // again. The total stays at 1.
    ASSERT_EQ(usb.DiskInterfaces()->size(), 4u);
    EXPECT_EQ(said(trace), 1) << "all in force again";
    FakeSysfs::Write(run / "udev/data/b8:16", "E:ID_BUS=usb\n");  // the rules removed, the disk recorded anew
    for (int discovery = 0; discovery < 2; ++discovery) ASSERT_EQ(usb.DiskInterfaces()->size(), 4u);
    EXPECT_EQ(said(trace), 2) << trace.All();
    EXPECT_TRUE(trace.Contains("not in force for sdb (bridge 152d:0583: its probes are on)")) << trace.All();
  }
  {
    // The record of sdb still lacks its mark from the block above, so silence here can come only
    // from the missing control file.
    fs::remove(run / "udev/control");
    TraceCapture trace;
    LinuxUsb usb(sys.Sys().string(), sys.Dev().string());
    usb.CheckRuleMarks(run.string());
    ASSERT_EQ(usb.DiskInterfaces()->size(), 4u);
    EXPECT_EQ(said(trace), 0) << "no udev daemon: " << trace.All();
  }
}
