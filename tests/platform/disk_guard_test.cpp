#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>

#include "platform/device.h"
#include "platform/linux/disk_guard.h"
#include "platform/linux/linux_device.h"
#include "platform/linux/usb_linux.h"
#include "platform/linux/volumes_linux.h"
#include "platform/named_lock.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/trace_capture.h"

namespace {

using platform::linux_backend::DiskGuard;

// A machine with six disks: five that hold something of the machine or are not bridged, and one
// clean drive behind a USB bridge. Only the clean disk has a /dev node, so an attempt to open any
// other would fail with ENOENT rather than the guard's EACCES.
class DiskGuardMachine : public ::testing::Test {
 protected:
  DiskGuardMachine() {
    const std::string root = sysfs_.AddRootHub(1, 6);
    // Root file system on a partition of a USB disk.
    const auto sdb = sysfs_.AddDisk(sysfs_.AddUsb(root, 1), "sdb", "8:16");
    sysfs_.AddPartition(sdb, "sdb1", "8:17", 1);
    // A USB disk mounted whole, with its SCSI generic node.
    sysfs_.AddGeneric(sysfs_.AddDisk(sysfs_.AddUsb(root, 2), "sdc", "8:32"), "sg3", "21:3");
    // Swap on the second partition of a USB disk.
    const auto sdd = sysfs_.AddDisk(sysfs_.AddUsb(root, 3), "sdd", "8:48");
    sysfs_.AddPartition(sdd, "sdd1", "8:49", 1);
    sysfs_.AddPartition(sdd, "sdd2", "8:50", 2);
    // A logical volume on a partition of a USB disk, mounted through device-mapper.
    const auto sde = sysfs_.AddDisk(sysfs_.AddUsb(root, 4), "sde", "8:64");
    sysfs_.AddPartition(sde, "sde1", "8:65", 1);
    sysfs_.AddHolder(sde / "sde1", "dm-0", "254:0");
    // A SATA disk, holding nothing.
    sysfs_.AddDisk("", "sda", "8:0", false);
    // The clean bridged drive.
    sysfs_.AddGeneric(sysfs_.AddDisk(sysfs_.AddUsb(root, 5), "sdf", "8:80"), "sg6", "21:6");
    FakeSysfs::Write(sysfs_.Dev() / "sdf", "");

    sysfs_.SetMountInfo(
        "22 1 8:17 / / rw,relatime shared:1 - ext4 /dev/sdb1 rw\n"
        "40 22 8:32 / /media/op/USB\\040STICK rw shared:2 - vfat /dev/sdc rw\n"
        "41 22 254:0 / /home rw shared:3 - xfs /dev/mapper/vg-home rw\n"
        "42 22 0:5 / /dev rw shared:4 - devtmpfs udev rw\n");
    sysfs_.SetSwaps(
        "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
        "/dev/sdd2                               partition\t8388604\t\t0\t\t-2\n");
  }

  DiskGuard Guard(bool usb_only = true) const {
    return DiskGuard(
        {sysfs_.Sys().string(), sysfs_.MountInfo().string(), sysfs_.Swaps().string(), sysfs_.Dev().string()}, usb_only);
  }
  std::string Dev(const std::string& name) const { return (sysfs_.Dev() / name).string(); }

  FakeSysfs sysfs_;
  TraceCapture trace_;
};

TEST_F(DiskGuardMachine, OnlyTheCleanBridgedDiskIsAllowed) {
  const DiskGuard guard = Guard();
  const std::map<std::string, std::string> expected = {
      {"sdb", "holds the root file system"},
      {"sdb1", "holds the root file system"},
      {"sdc", "holds a mounted file system (/dev/sdc on /media/op/USB STICK)"},
      {"sg3", "holds a mounted file system (/dev/sdc on /media/op/USB STICK)"},
      {"sdd", "holds active swap (/dev/sdd2)"},
      {"sde", "holds a mounted file system (/dev/mapper/vg-home on /home)"},
      {"sda", "is not behind a USB bridge"},
      {"sdz", "is not a disk known to sysfs"},
  };
  for (const auto& [name, reason] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(guard.Refusal(Dev(name)).value_or("allowed"), reason);
  }
  EXPECT_EQ(guard.Refusal(Dev("sdf")), std::nullopt);
  EXPECT_EQ(guard.Refusal(Dev("sg6")), std::nullopt);
  // Without the bridge requirement a plain SATA disk holding nothing may be opened.
  EXPECT_EQ(Guard(false).Refusal(Dev("sda")), std::nullopt);
}

TEST_F(DiskGuardMachine, DiscoveryCommandsAndLayoutNeverOpenARefusedDisk) {
  const DiskGuard guard = Guard();
  platform::linux_backend::LinuxUsb usb(sysfs_.Sys().string(), sysfs_.Dev().string());
  usb.SetGuard(&guard);
  const auto listed = usb.DiskInterfaces();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].device_path, Dev("sdf"));
  ASSERT_EQ(usb.DiskDrives().size(), 1u);
  EXPECT_TRUE(trace_.Contains("disk sda left out: it is not behind a USB bridge"));
  EXPECT_TRUE(trace_.Contains("disk sdd left out: it holds active swap (/dev/sdd2)"));

  platform::LinuxDeviceBackend devices(sysfs_.Sys().string());
  devices.SetGuard(&guard);
  platform::linux_backend::LinuxVolumes volumes(sysfs_.MountInfo().string(), sysfs_.Sys().string());
  volumes.SetGuard(&guard);
  for (const char* name : {"sda", "sdb", "sdb1", "sdc", "sg3", "sdd", "sde"}) {
    SCOPED_TRACE(name);
    int error = 0;
    EXPECT_EQ(devices.Open(Dev(name), &error), nullptr);
    EXPECT_EQ(error, EACCES);
    error = 0;
    EXPECT_EQ(volumes.OpenDiskLayout(Dev(name), error), nullptr);
    EXPECT_EQ(error, EACCES);
  }
  int error = 0;
  EXPECT_NE(devices.Open(Dev("sdf"), &error), nullptr);
  EXPECT_EQ(error, 0);
}

// The system disk for the AutoMP format check: the disk under the root file system, through
// partitions and stacked devices; a root the guard cannot tie to a disk leaves it unknown.
TEST_F(DiskGuardMachine, TheSystemDiskIsTheDiskUnderTheRootFileSystem) {
  struct Case {
    const char* root_line;
    std::optional<std::vector<std::uint32_t>> disks;
  };
  const Case cases[] = {
      {"22 1 8:17 / / rw shared:1 - ext4 /dev/sdb1 rw\n", std::vector<std::uint32_t>{8u << 20 | 16}},
      {"22 1 254:0 / / rw shared:1 - xfs /dev/mapper/vg-root rw\n", std::vector<std::uint32_t>{8u << 20 | 64, 254u << 20}},
      {"22 1 0:31 / / rw shared:1 - overlay overlay rw\n", std::nullopt},
      {"42 22 0:5 / /dev rw shared:4 - devtmpfs udev rw\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root_line);
    sysfs_.SetMountInfo(c.root_line);
    platform::linux_backend::LinuxVolumes volumes(sysfs_.MountInfo().string(), sysfs_.Sys().string());
    int error = 0;
    EXPECT_EQ(volumes.SystemDiskNumbers(error), c.disks);
    EXPECT_EQ(error != 0, !c.disks.has_value());
  }
  // One of the disks under the root cannot be given as a number: the system disks are unknown,
  // not the others alone.
  sysfs_.SetMountInfo("22 1 254:0 / / rw shared:1 - xfs /dev/mapper/vg-root rw\n");
  const auto sde = std::filesystem::canonical(sysfs_.Sys() / "class/block/sde");
  for (const char* unreadable : {"", "8:64:0\n"}) {
    SCOPED_TRACE(unreadable);
    FakeSysfs::Write(sde / "dev", unreadable);
    platform::linux_backend::LinuxVolumes volumes(sysfs_.MountInfo().string(), sysfs_.Sys().string());
    int error = 0;
    EXPECT_EQ(volumes.SystemDiskNumbers(error), std::nullopt);
    EXPECT_NE(error, 0);
  }
}

// Mount and swap sources are tied to their disks through sysfs: a device-mapper name through
// dm/name, a link of /dev, every device of a btrfs file system (mounted under an anonymous
// number); a /dev source that sysfs cannot tie to any block device refuses every disk.
TEST_F(DiskGuardMachine, MountAndSwapSourcesAreTiedToTheirDisksThroughSysfs) {
  // A desktop-unlocked encrypted disk behind a bridge: btrfs in LUKS on its partition, the file
  // system spanning a second disk as well.
  const std::string hub = sysfs_.AddRootHub(3, 2);
  const auto sdh = sysfs_.AddDisk(sysfs_.AddUsb(hub, 1), "sdh", "8:112");
  sysfs_.AddPartition(sdh, "sdh1", "8:113", 1);
  const auto crypt = sysfs_.AddHolder(sdh / "sdh1", "dm-3", "254:3");
  std::filesystem::create_directories(crypt / "dm");
  FakeSysfs::Write(crypt / "dm/name", "luks-6c1f\n");
  const auto sdi = sysfs_.AddDisk(sysfs_.AddUsb(hub, 2), "sdi", "8:128");
  const auto btrfs = sysfs_.Sys() / "fs/btrfs/0b5e2b41-8d57-4c2e-9f3d-6f6e1d1c2a10/devices";
  std::filesystem::create_directories(btrfs);
  std::filesystem::create_directory_symlink(crypt, btrfs / "dm-3");
  std::filesystem::create_directory_symlink(sdi, btrfs / "sdi");
  std::filesystem::create_directories(sysfs_.Dev() / "disk/by-uuid");
  std::filesystem::create_symlink("../../sdh1", sysfs_.Dev() / "disk/by-uuid/77e2-1a0c");
  FakeSysfs::Write(sysfs_.Dev() / "sdh1", "");

  const std::string kSwapHeader = "Filename\tType\tSize\tUsed\tPriority\n";
  const struct {
    const char* mount;
    const char* swap;
    const char* refusal;
  } cases[] = {
      {"50 22 0:45 / /home/op/Safe rw - btrfs /dev/mapper/luks-6c1f rw", "",
       "holds a mounted file system (/dev/mapper/luks-6c1f on /home/op/Safe)"},
      {"50 1 0:45 / / rw - btrfs /dev/mapper/luks-6c1f rw", "", "holds the root file system"},
      {"50 22 0:46 / /data rw - btrfs /dev/sdi rw", "", "holds a mounted file system (/dev/sdi on /data)"},
      {"50 22 0:47 / /media/op/Disk rw - fuseblk /dev/disk/by-uuid/77e2-1a0c rw", "",
       "holds a mounted file system (/dev/disk/by-uuid/77e2-1a0c on /media/op/Disk)"},
      {"50 22 0:48 / /mnt rw - ext4 /dev/mapper/gone rw", "",
       "may hold a mounted file system that sysfs does not tie to a disk (/dev/mapper/gone on /mnt)"},
      {"50 22 0:49 / /run/user/1000 rw - tmpfs tmpfs rw", "", nullptr},
      {"50 22 0:50 / /run/user/1000/doc rw - fuse.portal /dev/fuse rw", "", nullptr},
      {"", "/dev/mapper/luks-6c1f partition 8388604 0 -2", "holds active swap (/dev/mapper/luks-6c1f)"},
      {"", "/dev/dm-3 partition 8388604 0 -2", "holds active swap (/dev/dm-3)"},
      {"", "/dev/zram7 partition 8388604 0 100", "may hold active swap that sysfs does not tie to a disk (/dev/zram7)"},
      {"", "/swapfile file 8388604 0 -2", nullptr},
  };
  // A disk whose kernel name holds a '!' ("cciss!c0d0", its nodes in /dev/cciss/).
  const auto cciss = sysfs_.AddDisk("", "cciss!c0d0", "104:0", false);
  sysfs_.AddPartition(cciss, "cciss!c0d0p1", "104:1", 1);
  std::filesystem::create_directories(sysfs_.Dev() / "cciss");
  FakeSysfs::Write(sysfs_.Dev() / "cciss/c0d0", "");
  FakeSysfs::Write(sysfs_.Dev() / "cciss/c0d0p1", "");
  sysfs_.SetMountInfo("50 22 0:52 / /srv rw - ext4 /dev/cciss/c0d0p1 rw\n");
  EXPECT_EQ(Guard(false).Refusal(Dev("cciss/c0d0")).value_or("allowed"),
            "holds a mounted file system (/dev/cciss/c0d0p1 on /srv)");

  const DiskGuard guard = Guard();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mount) + c.swap);
    sysfs_.SetMountInfo(std::string(c.mount) + "\n");
    sysfs_.SetSwaps(kSwapHeader + c.swap + "\n");
    // With nothing of it mounted or swapped, the drive is still refused for its open mapping;
    // the other disk of the file system has none.
    EXPECT_EQ(guard.Refusal(Dev("sdh")).value_or("allowed"), c.refusal ? c.refusal : "holds a device stacked on it (dm-3)");
    if (!c.refusal) {
      EXPECT_EQ(guard.Refusal(Dev("sdi")), std::nullopt);
    }
  }

  // A btrfs root in LUKS: the system disks are both disks of the file system (and the mapped
  // device it sits on).
  sysfs_.SetMountInfo("50 1 0:45 / / rw - btrfs /dev/mapper/luks-6c1f rw\n");
  platform::linux_backend::LinuxVolumes volumes(sysfs_.MountInfo().string(), sysfs_.Sys().string());
  int error = 0;
  EXPECT_EQ(volumes.SystemDiskNumbers(error), (std::vector<std::uint32_t>{8u << 20 | 112, 8u << 20 | 128, 254u << 20 | 3}));
}

// A controller's namespaces are found in sysfs, not by name: with the kernel's native multipath
// a second controller's namespace is named after the subsystem's first controller.
TEST(DiskGuard, AControllersNamespacesAreFoundInItsSubsystem) {
  FakeSysfs sys;
  const auto first = sys.AddNvmeController(0);
  const auto second = sys.AddNvmeController(1);
  sys.AddNvmeNamespace(sys.AddNvmeSubsystem(0, {first, second}), "nvme0n1", "259:0");
  sys.AddNvmeNamespace(sys.AddNvmeController(2), "nvme2n1", "259:1");
  FakeSysfs::Write(sys.Dev() / "nvme1", "");
  sys.SetMountInfo("50 1 259:0 / / rw - ext4 /dev/nvme0n1 rw\n");
  sys.SetSwaps("Filename\tType\tSize\tUsed\tPriority\n");
  const DiskGuard guard({sys.Sys().string(), sys.MountInfo().string(), sys.Swaps().string(), sys.Dev().string()}, false);
  for (const char* controller : {"nvme0", "nvme1"}) {
    EXPECT_EQ(guard.Refusal((sys.Dev() / controller).string()).value_or("allowed"), "holds the root file system")
        << controller;
  }
  EXPECT_EQ(guard.Refusal((sys.Dev() / "nvme2").string()), std::nullopt);
}

// What a clean bridged drive meets on a working machine: a pulled stick that is still mounted
// lies on no present disk and refuses nothing, while a mapping, an array or a pool on the drive
// refuses it whether or not anything of it is mounted.
TEST(DiskGuard, OnlyWhatMayLieOnADiskRefusesIt) {
  const struct {
    const char* name;
    const char* mount;
    std::function<void(FakeSysfs&, const std::filesystem::path&)> stack;
    const char* claimed;  // the node an exclusive open finds busy
    const char* refusal;
  } cases[] = {
      {"a pulled stick still mounted", "60 22 8:33 / /media/op/STICK rw - vfat /dev/sdz1 rw", nullptr, nullptr, nullptr},
      {"a pulled stick mounted by its label", "60 22 8:33 / /media/op/STICK rw - vfat /dev/disk/by-label/STICK rw",
       nullptr, nullptr, nullptr},
      {"a node that may still name a present disk", "60 22 8:113 / /mnt rw - ext4 /dev/sdy1 rw", nullptr, nullptr,
       "may hold a mounted file system that sysfs does not tie to a disk (/dev/sdy1 on /mnt)"},
      {"an open mapping, not mounted", "",
       [](FakeSysfs& s, const std::filesystem::path& disk) { s.AddHolder(disk, "dm-7", "254:7"); }, nullptr,
       "holds a device stacked on it (dm-7)"},
      {"an active array member", "",
       [](FakeSysfs& s, const std::filesystem::path& disk) {
         s.AddPartition(disk, "sdf1", "8:81", 1);
         s.AddHolder(disk / "sdf1", "md127", "9:127");
       },
       nullptr, "holds a device stacked on it (md127)"},
      {"an imported pool, its dataset mounted", "60 22 0:61 / /tank0/data rw - zfs tank0/data rw",
       [](FakeSysfs& s, const std::filesystem::path& disk) { s.AddPartition(disk, "sdf1", "8:81", 1); }, "sdf1",
       "is held by another user of the machine (sdf1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSysfs machine;
    const auto disk = machine.AddDisk(machine.AddUsb(machine.AddRootHub(1, 1), 1), "sdf", "8:80");
    if (c.stack) c.stack(machine, disk);
    machine.SetMountInfo(std::string(c.mount) + "\n");
    machine.SetSwaps("Filename\tType\tSize\tUsed\tPriority\n");
    FakeSysfs::Write(machine.Dev() / "sdy1", "");  // a node sysfs does not know (yet)
    platform::linux_backend::DiskGuardFiles files{machine.Sys().string(), machine.MountInfo().string(),
                                                  machine.Swaps().string(), machine.Dev().string()};
    const std::string busy = c.claimed ? (machine.Dev() / c.claimed).string() : std::string();
    DiskGuard guard(files);
    guard.SetClaimProbe([busy](const std::string& node) { return node == busy; });
    EXPECT_EQ(guard.Refusal((machine.Dev() / "sdf").string()).value_or("allowed"), c.refusal ? c.refusal : "allowed");
  }
  // The claim probe opens the disk's nodes: a disk the station does not reach is never probed.
  FakeSysfs machine;
  machine.AddDisk("", "sda", "8:0", false);
  machine.SetMountInfo("");
  machine.SetSwaps("Filename\tType\tSize\tUsed\tPriority\n");
  platform::linux_backend::DiskGuardFiles files{machine.Sys().string(), machine.MountInfo().string(),
                                                machine.Swaps().string(), machine.Dev().string()};
  int probes = 0;
  DiskGuard guard(files);
  guard.SetClaimProbe([&probes](const std::string&) { return ++probes > 0; });
  EXPECT_EQ(guard.Refusal((machine.Dev() / "sda").string()).value_or("allowed"), "is not behind a USB bridge");
  EXPECT_EQ(probes, 0);
}

}  // namespace

namespace {

// The utility's disk list on the same machine: every kind of disk it reaches, named as the
// system names it, and still none that holds something of the machine.
TEST_F(DiskGuardMachine, UtilityListsNamespacesAndUasDisksAsScsiInterfaces) {
  const std::string root = sysfs_.AddRootHub(2, 2);
  const auto uas = sysfs_.AddDisk(sysfs_.AddUsb(root, 1), "sdg", "8:96");
  const auto interface = uas.parent_path().parent_path().parent_path().parent_path().parent_path();
  std::filesystem::create_directories(sysfs_.Sys() / "bus/usb/drivers/uas");
  std::filesystem::create_directory_symlink(sysfs_.Sys() / "bus/usb/drivers/uas", interface / "driver");
  sysfs_.AddOtherBlock("nvme0n1", "259:0");
  sysfs_.AddOtherBlock("nvme0c0n1", "259:1");  // a hidden path node of native multipath

  const DiskGuard guard = Guard(false);
  platform::linux_backend::LinuxUsb usb(sysfs_.Sys().string(), sysfs_.Dev().string());
  usb.SetGuard(&guard);
  usb.SetAllDiskKinds(true);
  const auto listed = usb.DiskInterfaces();
  ASSERT_TRUE(listed.has_value());
  std::map<std::string, std::string> names;
  for (const auto& disk : *listed) names[disk.device_path] = disk.interface_name;
  const std::map<std::string, std::string> expected = {
      {Dev("sda"), "scsi#disk#sda&0#"},
      {Dev("sdf"), "usbstor#disk#sdf&0#"},
      {Dev("sdg"), "scsi#disk#sdg&0#"},
      {Dev("nvme0n1"), "scsi#disk&ven_nvme#nvme0n1&0#"},
  };
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(trace_.Contains("disk sdb left out: it holds the root file system"));

  // The station's list is unchanged: no namespaces, every USB disk a "usbstor" interface.
  platform::linux_backend::LinuxUsb station(sysfs_.Sys().string(), sysfs_.Dev().string());
  station.SetGuard(&guard);
  names.clear();
  const auto station_list = station.DiskInterfaces();
  ASSERT_TRUE(station_list.has_value());
  for (const auto& disk : *station_list) names[disk.device_path] = disk.interface_name;
  EXPECT_EQ(names.count(Dev("nvme0n1")), 0u);
  EXPECT_EQ(names[Dev("sdg")], "usbstor#disk#sdg&0#");
}

}  // namespace
