// The Linux backend without hardware: the requests it builds, how it reads an answer, device
// numbers from a made-up sysfs tree, and a missing device file. No real device is opened.
#include "platform/linux/linux_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "tests/support/fake_sysfs.h"
#include "tests/support/trace_capture.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/device.h"
#include "platform/linux/disk_guard.h"
#include "platform/linux/usb_linux.h"
#include "platform/linux/volumes_linux.h"

namespace {

namespace fs = std::filesystem;
using platform::DataDirection;

TEST(LinuxDevice, SgIoHeaderCarriesTheRequest) {
  std::uint8_t data[40] = {};
  std::uint8_t sense[32] = {};
  platform::ScsiRequest read;
  read.cdb = {0x12, 0, 0, 0, 40};
  read.cdb_length = 12;
  read.direction = DataDirection::FromDevice;
  read.data = data;
  read.timeout_s = 10;
  const sg_io_hdr_t header = platform::BuildSgIo(read, sense);
  EXPECT_EQ(header.interface_id, 'S');
  EXPECT_EQ(header.cmd_len, 12);
  EXPECT_EQ(header.cmdp[0], 0x12);
  EXPECT_EQ(header.dxfer_direction, SG_DXFER_FROM_DEV);
  EXPECT_EQ(header.dxfer_len, 40u);
  EXPECT_EQ(header.dxferp, data);
  EXPECT_EQ(header.timeout, 10'000u);
  EXPECT_EQ(header.sbp, sense);
  EXPECT_EQ(header.mx_sb_len, 32);

  platform::ScsiRequest none;  // TEST UNIT READY as a write of nothing
  none.cdb_length = 12;
  none.direction = DataDirection::ToDevice;
  EXPECT_EQ(platform::BuildSgIo(none, sense).dxfer_direction, SG_DXFER_NONE);
  none.data = data;
  EXPECT_EQ(platform::BuildSgIo(none, sense).dxfer_direction, SG_DXFER_TO_DEV);
}

TEST(LinuxDevice, SgIoAnswers) {
  std::uint8_t sense[32] = {0x70, 0, 0x05};
  sg_io_hdr_t header{};
  header.dxfer_len = 512;
  header.resid = 504;
  header.status = 0x02;
  header.sb_len_wr = 18;
  header.driver_status = 0x08;  // sense data present
  platform::ScsiResult result = platform::SgIoResult(header, 0, 0, sense);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.scsi_status, 0x02);
  EXPECT_EQ(result.bytes_moved, 8u);
  EXPECT_EQ(result.sense_length, 18);
  EXPECT_EQ(result.sense[2], 0x05);

  header.host_status = 0x03;  // timed out in the host adapter
  result = platform::SgIoResult(header, 0, 0, sense);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, platform::kErrorTimedOut);

  result = platform::SgIoResult(sg_io_hdr_t{}, -1, 13, sense);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, 13);
}

TEST(LinuxDevice, ACancelledNvmeCommandIsItsTimeOut) {
  EXPECT_EQ(platform::NvmeIoctlError(EINTR), platform::kErrorTimedOut);
  EXPECT_EQ(platform::NvmeIoctlError(ENODEV), ENODEV);
  EXPECT_EQ(platform::NvmeIoctlError(0), platform::kErrorIo);
}

TEST(LinuxDevice, NvmePassthruTakesTheSubmissionEntry) {
  std::uint8_t data[1024];
  platform::NvmeRequest request;
  request.command[0] = 0xC2;
  platform::SetCommandDword(request.command, 1, 0);
  platform::SetCommandDword(request.command, 10, 2 * 128);
  platform::SetCommandDword(request.command, 14, 0x00123486);
  platform::SetCommandDword(request.command, 15, 2);
  platform::SetCommandDword(request.command, 6, 0xDEADBEEF);  // a data pointer is never taken from the entry
  request.direction = DataDirection::FromDevice;
  request.data = data;
  const nvme_passthru_cmd command = platform::BuildNvmePassthru(request);
  EXPECT_EQ(command.opcode, 0xC2);
  EXPECT_EQ(command.cdw10, 256u);
  EXPECT_EQ(command.cdw14, 0x00123486u);
  EXPECT_EQ(command.cdw15, 2u);
  EXPECT_EQ(command.addr, reinterpret_cast<std::uintptr_t>(data));
  EXPECT_EQ(command.data_len, 1024u);
  EXPECT_EQ(command.timeout_ms, 10'000u);
}

TEST(LinuxDevice, QueriesUseTheStandardZeroBasedCount) {
  std::uint8_t data[4096];
  platform::StorageQuery log;
  log.kind = platform::StorageQueryKind::LogPage;
  log.request_value = 0x81;
  log.data = data;
  nvme_passthru_cmd command = platform::BuildQueryPassthru(log);
  EXPECT_EQ(command.opcode, 0x02);
  EXPECT_EQ(command.cdw10, 0x03FF0081u);
  EXPECT_EQ(command.data_len, 4096u);

  platform::StorageQuery identify;
  identify.request_value = 0;
  identify.request_sub_value = 1;
  identify.data = data;
  command = platform::BuildQueryPassthru(identify);
  EXPECT_EQ(command.opcode, 0x06);
  EXPECT_EQ(command.nsid, 1u);
  EXPECT_EQ(command.cdw10, 0u);
}

class LinuxFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qx_linux_device_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST(LinuxSysfs, DeviceNumbersOnlyForNvmeControllersAndTheirNamespaces) {
  // A SATA disk with a partition beside two controllers: nvme2 with namespace nvme2n1 and its
  // partition, and nvme0/nvme1 behind one multipath subsystem whose namespace is nvme0n1.
  FakeSysfs sys;
  const auto sda = sys.AddDisk("", "sda", "8:0", false);
  sys.AddPartition(sda, "sda1", "8:1", 1);
  const auto nvme2 = sys.AddNvmeController(2);
  const auto nvme2n1 = sys.AddNvmeNamespace(nvme2, "nvme2n1", "259:0");
  sys.AddPartition(nvme2n1, "nvme2n1p1", "259:1", 1);
  const auto nvme1 = sys.AddNvmeController(1);
  const auto nvme0 = sys.AddNvmeController(0);
  const auto subsys = sys.AddNvmeSubsystem(0, {nvme1, nvme0});
  sys.AddNvmeNamespace(subsys, "nvme0n1", "259:2");
  const std::string root = sys.Sys().string();
  const struct {
    const char* path;
    std::optional<std::uint32_t> number;
  } cases[] = {
      {"/dev/nvme2", 2u},          {"/dev/nvme2n1", 2u}, {"/dev/nvme2n1p1", 2u}, {"/dev/nvme0n1", 0u},
      {"/dev/nvme1", 1u},          {"/dev/sda", std::nullopt},  {"/dev/sda1", std::nullopt},
      {"/dev/nvme9", std::nullopt}, {"/dev/nvme9n1", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::DeviceNumberFromSysfs(c.path, root), c.number) << c.path;
}

// A bridge's disk at high speed takes 120 KiB per command, through the disk, a partition of it or
// its sg node; a larger transfer is refused before it reaches the kernel.
TEST(LinuxSysfs, TransfersAboveTheHostsLimitAreRefused) {
  FakeSysfs sys;
  sys.AddRootHub(2, 4);
  const auto sdb = sys.AddDisk(sys.AddUsb("usb2", 1), "sdb", "8:16", false);
  sys.AddPartition(sdb, "sdb1", "8:17", 1);
  fs::create_directories(sdb / "queue");
  FakeSysfs::Write(sdb / "queue" / "max_hw_sectors_kb", "120\n");
  const auto sg = sys.Sys() / "class" / "scsi_generic" / "sg1";
  fs::create_directories(sg);
  fs::create_directory_symlink(sdb.parent_path().parent_path(), sg / "device");
  const auto sda = sys.AddDisk("", "sda", "8:0", false);  // no queue folder: no limit known
  const std::string root = sys.Sys().string();
  for (const char* node : {"/dev/sdb", "/dev/sdb1", "/dev/sg1"}) {
    EXPECT_EQ(platform::MaxTransferBytesFromSysfs(node, root), std::optional<std::uint64_t>(122880)) << node;
  }
  EXPECT_EQ(platform::MaxTransferBytesFromSysfs("/dev/sda", root), std::nullopt);
  EXPECT_EQ(platform::MaxTransferBytesFromSysfs("/dev/sg7", root), std::nullopt);

  // The device file here is a plain file: a request that reached the kernel would fail with
  // ENOTTY, a refused one with the backend's own error.
  FakeSysfs::Write(sys.Dev() / "sdb", "");
  platform::LinuxDeviceBackend backend(root);
  int error = 0;
  auto device = backend.Open((sys.Dev() / "sdb").string(), &error);
  ASSERT_NE(device, nullptr);
  for (std::size_t bytes : {std::size_t{122880}, std::size_t{130560}}) {
    std::vector<std::uint8_t> data(bytes);
    platform::ScsiRequest request;
    request.cdb[0] = 0x28;
    request.cdb_length = 10;
    request.direction = platform::DataDirection::FromDevice;
    request.data = data;
    const platform::ScsiResult result = device->Scsi(request);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, bytes > 122880 ? platform::kErrorInvalid : ENOTTY) << bytes;
  }

  // Where the disk's driver lets the limit be raised (usb-storage's device/max_sectors), the
  // backend asks for room for the transfer; the transfer goes out only when the queue's limit
  // followed (here the fake kernel follows for the second device).
  fs::create_directory_symlink(sdb.parent_path().parent_path(), sdb / "device");
  FakeSysfs::Write(sdb / "device" / "max_sectors", "240\n");
  std::vector<std::uint8_t> data(130560);
  platform::ScsiRequest request;
  request.cdb[0] = 0x28;
  request.cdb_length = 10;
  request.direction = platform::DataDirection::FromDevice;
  request.data = data;
  EXPECT_EQ(device->Scsi(request).error, platform::kErrorInvalid) << "the limit did not follow";
  std::ifstream written(sdb / "device" / "max_sectors");
  std::string sectors;
  std::getline(written, sectors);
  EXPECT_EQ(sectors, "256") << "whole pages";
  FakeSysfs::Write(sdb / "queue" / "max_hw_sectors_kb", "128\n");
  auto raised = backend.Open((sys.Dev() / "sdb").string(), &error);
  ASSERT_NE(raised, nullptr);
  EXPECT_EQ(raised->Scsi(request).error, ENOTTY) << "sent to the kernel once the limit takes it";
  std::vector<std::uint8_t> beyond(2049 * 512);
  request.data = beyond;
  EXPECT_EQ(raised->Scsi(request).error, platform::kErrorInvalid) << "never raised beyond 1 MiB";
}

// A sysfs number is whole or nothing: a value with a unit, a sign or junk, or a limit whose bytes
// would not fit 64 bits, leaves the value unknown rather than misread.
TEST(LinuxSysfs, NumbersAreReadWholeOrNotAtAll) {
  FakeSysfs sys;
  const auto sdb = sys.AddDisk("", "sdb", "8:16", false);
  fs::create_directories(sdb / "queue");
  const struct {
    const char* text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"120\n", 122880u},
      {"1024", 1048576u},
      {"18014398509481983\n", 18014398509481983ull * 1024},
      {"120 KiB\n", std::nullopt},
      {"120\n\n", std::nullopt},
      {" 120\n", std::nullopt},
      {"-1\n", std::nullopt},
      {"0\n", std::nullopt},
      {"\n", std::nullopt},
      {"18014398509481984\n", std::nullopt},
      {"99999999999999999999999\n", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeSysfs::Write(sdb / "queue" / "max_hw_sectors_kb", c.text);
    EXPECT_EQ(platform::MaxTransferBytesFromSysfs("/dev/sdb", sys.Sys().string()), c.bytes) << c.text;
  }
  // Device numbers the same way: both halves whole and within the kernel's 12 and 20 bits.
  const struct {
    const char* text;
    std::optional<std::uint32_t> node;
  } nodes[] = {
      {"8:16", 8u << 20 | 16},   {"8:16\n", 8u << 20 | 16}, {"4095:1048575", 0xFFFFFFFFu},
      {"8:16x", std::nullopt},   {"8\n:16", std::nullopt},  {"-8:16", std::nullopt},
      {"4096:0", std::nullopt}, {"8:1048576", std::nullopt}, {"8", std::nullopt},
      {":16", std::nullopt},
  };
  for (const auto& c : nodes) EXPECT_EQ(platform::SysfsDeviceNode(c.text), c.node) << c.text;
}

// What inotify reports on the fake /dev: "open <node>", "close <node>" and "close-write <node>"
// (the close of a node opened for writing: what udev's watch of a disk turns into a change event,
// a partition re-read and probes of its own).
class NodeEvents {
 public:
  explicit NodeEvents(const fs::path& dev) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, dev.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
  }
  ~NodeEvents() { ::close(fd_); }
  std::vector<std::string> Take() {
    std::vector<std::string> events;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        const std::string name = event->len > 0 ? event->name : "";
        if (event->mask & IN_OPEN) events.push_back("open " + name);
        if (event->mask & IN_CLOSE_WRITE) events.push_back("close-write " + name);
        if (event->mask & IN_CLOSE_NOWRITE) events.push_back("close " + name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    return events;
  }

 private:
  int fd_;
};

// A bridged disk (and a partition or link of it) is reached through its SCSI generic node, which
// udev does not watch; a disk without one is opened read-only. Within a sequence every open of
// the path hands back the one open node.
TEST(LinuxSysfs, DisksAreReachedThroughTheirGenericNodeOncePerSequence) {
  FakeSysfs sys;
  sys.AddRootHub(2, 4);
  const auto sdb = sys.AddDisk(sys.AddUsb("usb2", 1), "sdb", "8:16", false);
  sys.AddPartition(sdb, "sdb1", "8:17", 1);
  sys.AddGeneric(sdb, "sg2", "21:2");
  sys.AddDisk(sys.AddUsb("usb2", 2), "sdc", "8:32", false);  // no generic node (sg not loaded)
  // A disk whose kernel name holds a '!': its node lies in a folder of /dev.
  sys.AddGeneric(sys.AddDisk("", "cciss!c0d0", "104:0", false), "sg7", "21:7");
  fs::create_directories(sys.Dev() / "cciss");
  for (const char* node : {"sdb", "sdb1", "sdc", "cciss/c0d0"}) FakeSysfs::Write(sys.Dev() / node, "");
  fs::create_directories(sys.Dev() / "disk/by-id");
  fs::create_symlink("../../sdb", sys.Dev() / "disk/by-id/usb-JMicron_Tech_0583");
  const fs::path dev = fs::canonical(sys.Dev());
  const std::string root = sys.Sys().string();
  const struct {
    fs::path path;
    fs::path node;
    bool writable;
  } cases[] = {
      {dev / "sdb", dev / "sg2", true},
      {dev / "sdb1", dev / "sg2", true},
      {sys.Dev() / "disk/by-id/usb-JMicron_Tech_0583", dev / "sg2", true},
      {dev / "sg2", dev / "sg2", true},
      {dev / "sdc", dev / "sdc", false},
      {dev / "cciss/c0d0", dev / "sg7", true},
      {"/dev/nvme0", "/dev/nvme0", true},
  };
  for (const auto& c : cases) {
    const platform::PassThroughNode node = platform::PassThroughNodeOf(c.path.string(), root);
    EXPECT_EQ(node.path, c.node.string()) << c.path;
    EXPECT_EQ(node.writable, c.writable) << c.path;
  }

  platform::LinuxDeviceBackend backend(root);
  platform::DeviceBackend* const previous = platform::CurrentDeviceBackend();
  platform::SetDeviceBackend(&backend);
  NodeEvents events(sys.Dev());
  std::uint8_t data[512];
  platform::ScsiRequest request;  // reaches the kernel, which refuses SG_IO on a plain file
  request.cdb = {0xA1, 0x80};
  request.cdb_length = 12;
  request.direction = platform::DataDirection::ToDevice;
  request.data = data;
  auto phase = [&](const fs::path& path) {
    int error = -1;
    auto device = platform::OpenDevice(path.string(), &error);
    EXPECT_EQ(error, 0) << path;
    if (device) {
      EXPECT_EQ(device->Scsi(request).error, ENOTTY);
    }
  };
  {
    platform::DeviceSequence sequence;
    phase(dev / "sdb");
    {
      platform::DeviceSequence nested;
      phase(dev / "sdb");
    }
    phase(dev / "sdb");
    EXPECT_EQ(events.Take(), std::vector<std::string>{"open sg2"}) << "held until the sequence ends";
  }
  EXPECT_EQ(events.Take(), std::vector<std::string>{"close-write sg2"});
  phase(dev / "sdb");
  phase(dev / "sdb");
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"open sg2", "close-write sg2", "open sg2", "close-write sg2"}))
      << "without a sequence each request opens anew";
  phase(dev / "sdc");
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"open sdc", "close sdc"})) << "never closed after writing";
  platform::SetDeviceBackend(previous);
}

TEST(LinuxSysfs, LogPageQueriesAskForThePagesOwnLength) {
  std::uint8_t data[4096];
  platform::StorageQuery health;
  health.kind = platform::StorageQueryKind::LogPage;
  health.request_value = 0x02;
  health.data = data;
  EXPECT_EQ(platform::QueryLogPageBytes(0x02, sizeof data), 512u);
  const nvme_passthru_cmd command = platform::BuildQueryPassthru(health);
  EXPECT_EQ(command.data_len, 512u);
  EXPECT_EQ(command.cdw10, 0x007F0002u);
  health.request_value = 0xC1;  // a page of unknown length: the whole buffer
  EXPECT_EQ(platform::BuildQueryPassthru(health).data_len, 4096u);
}

TEST_F(LinuxFiles, MissingDeviceFileFailsToOpen) {
  platform::LinuxDeviceBackend backend(root_.string());
  int error = 0;
  EXPECT_EQ(backend.Open((root_ / "dev" / "nvme0").string(), &error), nullptr);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(backend.PhysicalDrivePath(4), "/dev/nvme4");
}

}  // namespace

namespace {

// Bridge 1-1 with disk sdb (generic node sg1), listed by discovery with ties kept.
struct TiedDisk {
  FakeSysfs sys;
  platform::DiskTies ties;
  platform::linux_backend::LinuxUsb usb;
  platform::LinuxDeviceBackend backend;
  fs::path disk;
  std::string path;

  TiedDisk() : usb(sys.Sys().string(), sys.Dev().string()), backend(sys.Sys().string()) {
    sys.AddRootHub(1, 4);
    disk = sys.AddDisk(sys.AddUsb("usb1", 1), "sdb", "8:16", false);
    sys.AddGeneric(disk, "sg1", "21:1");
    FakeSysfs::Write(sys.Dev() / "sdb", "");
    usb.SetTies(&ties);
    backend.SetTies(&ties);
    path = (sys.Dev() / "sdb").string();
  }
  void Discover() {
    const auto listed = usb.DiskInterfaces();
    ASSERT_TRUE(listed && listed->size() == 1 && listed->front().device_path == path);
  }
  // The disk and its generic node leave sysfs (its bridge is still on the bus unless removed).
  void DiskLeaves() {
    fs::remove(sys.Sys() / "class/block/sdb");
    fs::remove(sys.Sys() / "class/scsi_generic/sg1");
    fs::remove_all(disk.parent_path().parent_path().parent_path().parent_path());  // host folder
  }
};

}  // namespace

TEST(LinuxSysfs, ADiscoveredPathOpensOnlyTheDiskDiscoveryFound) {
  const struct {
    const char* what;
    std::function<void(TiedDisk&)> change;
  } cases[] = {
      {"another bridge's disk takes the name",
       [](TiedDisk& t) {
         t.DiskLeaves();
         t.sys.AddGeneric(t.sys.AddDisk(t.sys.AddUsb("usb1", 2), "sdb", "8:16", false), "sg1", "21:1");
       }},
      {"the same bridge comes back at a new address",
       [](TiedDisk& t) { FakeSysfs::Write(t.sys.Sys() / "bus/usb/devices/1-1/devnum", "9\n"); }},
      {"the disk comes back under the same bridge with a new sequence number",
       [](TiedDisk& t) { FakeSysfs::Write(t.disk / "diskseq", "41\n"); }},
      {"the disk left", [](TiedDisk& t) { t.DiskLeaves(); }},
  };
  for (const auto& c : cases) {
    TiedDisk t;
    // The layout wipe opens the disk by the same path.
    platform::linux_backend::LinuxVolumes volumes(t.sys.MountInfo().string(), t.sys.Sys().string());
    volumes.SetTies(&t.ties);
    FakeSysfs::Write(t.disk / "diskseq", "40\n");
    t.Discover();
    int error = -1;
    EXPECT_NE(t.backend.Open(t.path, &error), nullptr) << c.what;
    EXPECT_NE(volumes.OpenDiskLayout(t.path, error), nullptr) << c.what;
    c.change(t);
    error = 0;
    EXPECT_EQ(t.backend.Open(t.path, &error), nullptr) << c.what;
    EXPECT_EQ(error, platform::kErrorNoDevice) << c.what;
    error = 0;
    EXPECT_EQ(volumes.OpenDiskLayout(t.path, error), nullptr) << c.what;
    EXPECT_EQ(error, ENODEV) << c.what;
    // The next discovery asks again and ties the path to what it finds now.
    if (fs::exists(t.sys.Sys() / "class/block/sdb")) {
      t.Discover();
      EXPECT_NE(t.backend.Open(t.path, &error), nullptr) << c.what;
    }
  }
}

// Another program opening the disk node while a station's command sequence holds the drive may
// send commands between the sequence's phases: from then on the sequence's requests fail as busy
// without being sent. A program that opened the node before, and closed it, does not.
TEST(LinuxSysfs, AnotherOpenerOfTheDiskFailsTheStationsSequence) {
  TiedDisk t;
  t.Discover();
  { std::ifstream earlier(t.sys.Dev() / "sdb"); }
  int error = -1;
  auto device = t.backend.Open(t.path, &error);
  ASSERT_NE(device, nullptr);
  std::uint8_t data[36] = {};
  platform::ScsiRequest inquiry;
  inquiry.cdb = {0x12, 0, 0, 0, 36};
  inquiry.cdb_length = 6;
  inquiry.direction = DataDirection::FromDevice;
  inquiry.data = data;
  // The fake generic node is a plain file: the request itself fails, but not as busy.
  EXPECT_NE(device->Scsi(inquiry).error, platform::kErrorBusy);
  { std::ifstream other(t.sys.Dev() / "sdb"); }
  EXPECT_EQ(device->Scsi(inquiry).error, platform::kErrorBusy);
  EXPECT_EQ(device->Scsi(inquiry).error, platform::kErrorBusy) << "the sequence stays failed";
  device.reset();
  EXPECT_NE(t.backend.Open(t.path, &error)->Scsi(inquiry).error, platform::kErrorBusy) << "the next sequence goes on";
}

// The partition re-read opens the disk read-only (a node closed after a write open makes udev
// probe the disk); only the wipe writes, and only to the node first opened.
TEST(LinuxSysfs, OnlyTheLayoutWipeOpensADiskForWriting) {
  FakeSysfs sys;
  sys.SetMountInfo("");
  const fs::path node = sys.Dev() / "sdc";
  FakeSysfs::Write(node, std::string(3 * 512, '\xFF'));
  platform::linux_backend::LinuxVolumes volumes(sys.MountInfo().string(), sys.Sys().string());
  NodeEvents events(sys.Dev());
  int error = 0;
  auto layout = volumes.OpenDiskLayout(node.string(), error);
  ASSERT_NE(layout, nullptr);
  layout->UpdateProperties(error);  // a plain file has no partitions to re-read
  layout.reset();
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"open sdc", "close sdc"}));

  layout = volumes.OpenDiskLayout(node.string(), error);
  ASSERT_TRUE(layout->DeleteLayout(error));
  layout.reset();
  const auto seen = events.Take();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "close-write sdc"), seen.end());
  std::ifstream in(node, std::ios::binary);
  const std::string wiped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(wiped, std::string(3 * 512, '\0'));

  // The name now leads to another node: the wipe writes nothing.
  layout = volumes.OpenDiskLayout(node.string(), error);
  fs::remove(node);
  FakeSysfs::Write(node, std::string(512, '\xFF'));
  EXPECT_FALSE(layout->DeleteLayout(error));
  EXPECT_EQ(error, ENODEV);
  EXPECT_EQ(fs::file_size(node), 512u);
  std::ifstream again(node, std::ios::binary);
  EXPECT_EQ(again.get(), 0xFF);
}

// The guard's verdict on a tied drive is kept between opens, and given anew as soon as the mount
// table, the swap list or what is stacked on the drive changes; a claim, which changes none of
// these, is probed at every open. A drive discovery refuses loses its tie and gets the guard's
// whole look.
TEST(LinuxSysfs, ATiedDrivesVerdictFollowsTheMachine) {
  TiedDisk t;
  t.sys.SetMountInfo("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  t.sys.SetSwaps("Filename\tType\tSize\tUsed\tPriority\n");
  platform::linux_backend::DiskGuard guard(
      {t.sys.Sys().string(), t.sys.MountInfo().string(), t.sys.Swaps().string(), t.sys.Dev().string()});
  bool claimed = false;
  guard.SetClaimProbe([&](const std::string&) { return claimed; });
  t.usb.SetGuard(&guard);
  t.backend.SetGuard(&guard);
  t.Discover();
  int error = 0;
  auto opens = [&] { return t.backend.Open(t.path, &error) != nullptr; };
  EXPECT_TRUE(opens());
  EXPECT_TRUE(opens());
  t.sys.SetMountInfo("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 22 8:16 / /mnt rw - vfat /dev/sdb rw\n");
  EXPECT_FALSE(opens()) << "mounted";
  t.sys.SetMountInfo("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  EXPECT_TRUE(opens());
  t.sys.SetSwaps("Filename\tType\tSize\tUsed\tPriority\n/dev/sdb partition 1024 0 -2\n");
  EXPECT_FALSE(opens()) << "swap";
  t.sys.SetSwaps("Filename\tType\tSize\tUsed\tPriority\n");
  t.sys.AddHolder(t.disk, "dm-4", "254:4");
  EXPECT_FALSE(opens()) << "a mapping";
  fs::remove(t.disk / "holders" / "dm-4");
  EXPECT_TRUE(opens());
  // Something of the machine claims the drive after discovery (a pool imported on it, say): the
  // worker's next open is refused, and opens again once the claim is gone.
  std::vector<std::string> probed;
  guard.SetClaimProbe([&](const std::string& node) {
    probed.push_back(fs::path(node).filename().string());
    return claimed;
  });
  claimed = true;
  EXPECT_FALSE(opens()) << "claimed between discoveries";
  EXPECT_EQ(error, EACCES);
  EXPECT_EQ(probed, std::vector<std::string>{"sdb"});
  claimed = false;
  EXPECT_TRUE(opens());
  claimed = true;
  EXPECT_TRUE(t.usb.DiskInterfaces()->empty()) << "discovery probes it and leaves the drive out";
  EXPECT_FALSE(opens()) << "and its path gets the whole look again";
}

// A tied disk of removable media is not probed for claims at its opens (the open of its node
// would make the kernel check its media with a command of its own): discovery probes it.
TEST(LinuxSysfs, ARemovableTiedDiskIsProbedForClaimsByDiscoveryOnly) {
  TiedDisk t;
  FakeSysfs::Write(t.disk / "removable", "1");
  t.sys.SetMountInfo("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  t.sys.SetSwaps("Filename\tType\tSize\tUsed\tPriority\n");
  platform::linux_backend::DiskGuard guard(
      {t.sys.Sys().string(), t.sys.MountInfo().string(), t.sys.Swaps().string(), t.sys.Dev().string()});
  int probes = 0;
  guard.SetClaimProbe([&](const std::string&) { return ++probes, false; });
  t.usb.SetGuard(&guard);
  t.backend.SetGuard(&guard);
  t.Discover();
  const int at_discovery = probes;
  EXPECT_GT(at_discovery, 0);
  int error = 0;
  EXPECT_NE(t.backend.Open(t.path, &error), nullptr);
  EXPECT_EQ(probes, at_discovery);
}

// A drive held for its run is opened once: every open of its path, on any thread, hands back the
// held node without a look at sysfs; its tie is looked at again only when the machine's devices
// changed, and a drive that left is refused for the rest of the hold. Another program that opens
// the disk node at any time during the run fails the run's later commands, not only those of one
// sequence.
TEST(LinuxSysfs, AHeldDriveIsOpenedOnceForItsRun) {
  TiedDisk t;
  FakeSysfs::Write(t.disk / "diskseq", "40\n");
  t.Discover();
  platform::DeviceBackend* const previous = platform::CurrentDeviceBackend();
  platform::SetDeviceBackend(&t.backend);
  std::uint8_t data[36] = {};
  platform::ScsiRequest inquiry;
  inquiry.cdb = {0x12, 0, 0, 0, 36};
  inquiry.cdb_length = 6;
  inquiry.direction = DataDirection::FromDevice;
  inquiry.data = data;
  auto command = [&] {
    int error = -1;
    auto device = platform::OpenDevice(t.path, &error);
    return device ? device->Scsi(inquiry).error : error;
  };
  {
    NodeEvents events(t.sys.Dev());
    platform::DriveHold hold(t.path);
    ASSERT_TRUE(hold.Held());
    const std::uint64_t opens = t.backend.NodeOpens();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(command(), ENOTTY);  // the fake node is a plain file
    std::thread other([&] { EXPECT_EQ(command(), ENOTTY); });
    other.join();
    EXPECT_EQ(t.backend.NodeOpens(), opens) << "no open after the hold's";
    // The disk node is opened once for its lock, the generic node once for the commands.
    EXPECT_EQ(events.Take(), (std::vector<std::string>{"open sdb", "open sg1"}));

    // The drive comes back with a new sequence number: refused once a device change is heard.
    FakeSysfs::Write(t.disk / "diskseq", "41\n");
    EXPECT_EQ(command(), ENOTTY) << "nothing heard yet: the held node is still the drive's";
    t.backend.DevicesChanged();
    EXPECT_EQ(command(), platform::kErrorNoDevice);
    FakeSysfs::Write(t.disk / "diskseq", "40\n");
    t.backend.DevicesChanged();
    EXPECT_EQ(command(), platform::kErrorNoDevice) << "a drive that left stays refused for the hold";
  }
  EXPECT_EQ(command(), ENOTTY) << "the hold ended: opened per command again";

  {
    platform::DriveHold hold(t.path);
    ASSERT_TRUE(hold.Held());
    EXPECT_EQ(command(), ENOTTY);
    { std::ifstream other(t.sys.Dev() / "sdb"); }  // another program between the run's sequences
    EXPECT_EQ(command(), platform::kErrorBusy);
    EXPECT_EQ(command(), platform::kErrorBusy) << "the run's later commands fail too";
  }
  platform::SetDeviceBackend(previous);
}

// The read system calls the calling thread made so far (none known: -1).
long ThreadReads() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  long value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  return -1;
}

// A held drive's command costs its request alone: other programs' opens are heard without a read
// of the watch per command, also when the commands move to another thread, and an open heard
// while another thread sent the drive's commands still fails the next command of any thread.
TEST(LinuxSysfs, AHeldDrivesCommandsReadNoWatch) {
  TiedDisk t;
  t.Discover();
  platform::DeviceBackend* const previous = platform::CurrentDeviceBackend();
  platform::SetDeviceBackend(&t.backend);
  std::uint8_t data[36] = {};
  platform::ScsiRequest inquiry;
  inquiry.cdb = {0x12, 0, 0, 0, 36};
  inquiry.cdb_length = 6;
  inquiry.direction = DataDirection::FromDevice;
  inquiry.data = data;
  auto command = [&] {
    int error = -1;
    auto device = platform::OpenDevice(t.path, &error);
    return device ? device->Scsi(inquiry).error : error;
  };
  {
    platform::DriveHold hold(t.path);
    ASSERT_TRUE(hold.Held());
    EXPECT_EQ(command(), ENOTTY);
    for (int thread = 0; thread < 2; ++thread) {
      std::thread([&] {
        EXPECT_EQ(command(), ENOTTY);  // the first command of a thread may look at the watch once
        const long before = ThreadReads();
        if (before < 0) return;
        for (int i = 0; i < 100; ++i) EXPECT_EQ(command(), ENOTTY);
        EXPECT_LT(ThreadReads() - before, 10) << "reads for 100 commands";
      }).join();
    }
    EXPECT_EQ(command(), ENOTTY);
    std::thread([&] { std::ifstream other(t.sys.Dev() / "sdb"); }).join();  // heard by this thread
    std::thread([&] { EXPECT_EQ(command(), platform::kErrorBusy); }).join();
    EXPECT_EQ(command(), platform::kErrorBusy);
  }
  {
    platform::DriveHold hold(t.path);
    ASSERT_TRUE(hold.Held());
    EXPECT_EQ(command(), ENOTTY);
    std::thread([&] { EXPECT_EQ(command(), ENOTTY); }).join();  // the commands' thread is that one
    { std::ifstream other(t.sys.Dev() / "sdb"); }                // while this one opens the node
    EXPECT_EQ(command(), platform::kErrorBusy);
  }
  platform::SetDeviceBackend(previous);
}

// A program that has the drive open from before its run (here on its disk node, from a process
// that is no child of the station) gets the drive refused for the run, named; once it let go, the
// run holds the drive, and an open of a partition's node during the run is heard as one of the
// disk node is.
TEST(LinuxSysfs, ADriveAnotherProgramHasOpenIsRefusedForTheRun) {
  TiedDisk t;
  t.sys.AddPartition(t.disk, "sdb1", "8:17", 1);
  FakeSysfs::Write(t.sys.Dev() / "sdb1", "");
  t.Discover();
  platform::DeviceBackend* const previous = platform::CurrentDeviceBackend();
  platform::SetDeviceBackend(&t.backend);
  std::uint8_t data[36] = {};
  platform::ScsiRequest inquiry;
  inquiry.cdb = {0x12, 0, 0, 0, 36};
  inquiry.cdb_length = 6;
  inquiry.direction = DataDirection::FromDevice;
  inquiry.data = data;
  auto command = [&] {
    int error = -1;
    auto device = platform::OpenDevice(t.path, &error);
    return device ? device->Scsi(inquiry).error : error;
  };

  // The other program: a grandchild (its parent ends at once) holding the disk node until the
  // pipe closes.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::fork() == 0) {
      const int held = ::open((t.sys.Dev() / "sdb").c_str(), O_RDONLY);
      char byte = held >= 0 ? 1 : 0;
      (void)!::write(ready[1], &byte, 1);
      ::close(release[1]);
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::waitpid(child, nullptr, 0);
  char opened = 0;
  ASSERT_EQ(::read(ready[0], &opened, 1), 1);
  ASSERT_EQ(opened, 1);
  {
    TraceCapture trace;
    platform::DriveHold hold(t.path);
    EXPECT_EQ(hold.Error(), platform::kErrorBusy);
    EXPECT_EQ(command(), platform::kErrorBusy) << "no command of the run reaches the drive";
    EXPECT_TRUE(trace.Contains("not held for the run: another program has the drive open (")) << trace.All();
  }
  ::close(release[1]);  // the other program ends
  char end = 0;
  EXPECT_EQ(::read(ready[0], &end, 1), 0);  // its end of the pipe closed with it
  ::close(ready[0]);
  ::close(release[0]);
  {
    platform::DriveHold hold(t.path);
    EXPECT_EQ(hold.Error(), platform::kErrorNone);
    EXPECT_EQ(command(), ENOTTY);
    { std::ifstream other(t.sys.Dev() / "sdb1"); }
    EXPECT_EQ(command(), platform::kErrorBusy);
  }
  platform::SetDeviceBackend(previous);
}

// A held drive's completions are proven to be the station's own by its SCSI device's command
// count: a program that opens a node of the drive and sends nothing (udev's daemon handling an
// event, a disk guard's probe, the utility listing drives) fails nothing, and a command of another
// program that reached the drive fails the station's command and the rest of the hold, whatever
// node it came by, with a trace line that says how it came.
TEST(LinuxSysfs, AHeldDrivesCompletionsAreProvenByItsCommandCount) {
  const struct {
    const char* what;
    const char* opened;  // the node the other program opens, or none
    int commands;        // the commands it sends
    const char* said;    // how the trace names it
  } cases[] = {
      {"a look at the disk node", "sdb", 0, nullptr},
      {"a look at a partition's node", "sdb1", 0, nullptr},
      {"a command through the disk node", "sdb", 1, "a program that has closed the drive's node again"},
      {"a command through a partition's node", "sdb1", 1, "a program that has closed the drive's node again"},
      {"a command through another node of the device", nullptr, 1, "another node with the drive's device number"},
  };
  for (const auto& c : cases) {
    TiedDisk t;
    t.sys.AddPartition(t.disk, "sdb1", "8:17", 1);
    FakeSysfs::Write(t.sys.Dev() / "sdb1", "");
    const fs::path count = t.disk.parent_path().parent_path() / "iorequest_cnt";
    FakeSysfs::Write(count, "0xfffffffe\n");  // the kernel's count wraps
    t.Discover();
    platform::DeviceBackend* const previous = platform::CurrentDeviceBackend();
    platform::SetDeviceBackend(&t.backend);
    std::uint8_t data[36] = {};
    platform::ScsiRequest inquiry;
    inquiry.cdb = {0x12, 0, 0, 0, 36};
    inquiry.cdb_length = 6;
    inquiry.direction = DataDirection::FromDevice;
    inquiry.data = data;
    auto command = [&] {
      int error = -1;
      auto device = platform::OpenDevice(t.path, &error);
      return device ? device->Scsi(inquiry).error : error;
    };
    {
      TraceCapture trace;
      platform::DriveHold hold(t.path);
      ASSERT_TRUE(hold.Held()) << c.what;
      EXPECT_EQ(command(), ENOTTY) << c.what;  // the fake node is a plain file: nothing is sent
      if (c.opened != nullptr) std::ifstream other(t.sys.Dev() / c.opened);
      if (c.commands > 0) FakeSysfs::Write(count, "0x" + std::to_string(c.commands - 1) + "\n");
      const int expected = c.commands > 0 ? platform::kErrorBusy : ENOTTY;
      EXPECT_EQ(command(), expected) << c.what;
      EXPECT_EQ(command(), expected) << c.what << ": the rest of the hold";
      if (c.said != nullptr) {
        EXPECT_TRUE(trace.Contains("another program's command reached the drive during the station's command")) << trace.All();
        EXPECT_TRUE(trace.Contains(c.said)) << c.what << "\n" << trace.All();
      }
    }
    platform::SetDeviceBackend(previous);
  }
}

namespace {

// Another program that takes a BSD lock on a file (Locked: whether it got it) and keeps it until
// it is let go.
class LockingProgram {
 public:
  LockingProgram(const fs::path& file, int operation) {
    if (::pipe(ready_) != 0 || ::pipe(release_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(release_[1]);
      const int fd = ::open(file.c_str(), O_RDONLY);
      char locked = fd >= 0 && ::flock(fd, operation) == 0 ? 1 : 0;
      (void)!::write(ready_[1], &locked, 1);
      (void)!::read(release_[0], &locked, 1);
      ::_exit(0);
    }
    ::close(ready_[1]);
    ::close(release_[0]);
    if (::read(ready_[0], &locked_, 1) != 1) locked_ = 0;
  }
  ~LockingProgram() {
    ::close(release_[1]);
    ::close(ready_[0]);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool Locked() const { return locked_ != 0; }
  pid_t Pid() const { return pid_; }

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  char locked_ = 0;
};

}  // namespace

// A hold locks the whole disk's node exclusively, so a program that follows the block-device
// locking convention (udev's daemon, another station, the utility) leaves the drive alone; a
// drive whose disk another program has locked is refused, naming it, without a node of it
// opened. A command sent outside any hold holds the drive for itself the same way.
TEST(LinuxSysfs, AHoldLocksTheDiskAndALockedDiskIsNotTouched) {
  TiedDisk t;
  t.Discover();
  platform::DeviceBackend* const previous = platform::CurrentDeviceBackend();
  platform::SetDeviceBackend(&t.backend);
  std::uint8_t data[36] = {};
  platform::ScsiRequest inquiry;
  inquiry.cdb = {0x12, 0, 0, 0, 36};
  inquiry.cdb_length = 6;
  inquiry.direction = DataDirection::FromDevice;
  inquiry.data = data;
  const fs::path disk_node = t.sys.Dev() / "sdb";
  {
    platform::DriveHold hold(t.path);
    ASSERT_TRUE(hold.Held());
    EXPECT_FALSE(LockingProgram(disk_node, LOCK_SH | LOCK_NB).Locked()) << "udev's daemon finds the disk locked";
  }
  EXPECT_TRUE(LockingProgram(disk_node, LOCK_SH | LOCK_NB).Locked()) << "the lock ends with the hold";
  {
    int error = -1;
    auto device = platform::OpenDevice(t.path, &error);
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(LockingProgram(disk_node, LOCK_SH | LOCK_NB).Locked()) << "a command outside a hold is held";
  }
  EXPECT_TRUE(LockingProgram(disk_node, LOCK_SH | LOCK_NB).Locked());

  LockingProgram station(disk_node, LOCK_EX);
  ASSERT_TRUE(station.Locked());
  NodeEvents events(t.sys.Dev());
  {
    platform::DriveHold hold(t.path);
    EXPECT_EQ(hold.Error(), platform::kErrorBusy);
    EXPECT_NE(hold.Refusal().find("(pid " + std::to_string(station.Pid()) + ")"), std::string::npos) << hold.Refusal();
    int error = -1;
    EXPECT_EQ(platform::OpenDevice(t.path, &error), nullptr);
    EXPECT_EQ(error, platform::kErrorBusy);
  }
  int error = -1;
  EXPECT_EQ(platform::OpenDevice(t.path, &error), nullptr) << "a command outside a hold is refused alike";
  EXPECT_EQ(error, platform::kErrorBusy);
  EXPECT_EQ(events.Take(), std::vector<std::string>{}) << "no node of the drive was opened";
  platform::SetDeviceBackend(previous);
}

// Every program heard is named, a child the station forked itself included: its command that
// reached a held drive fails the station's, and the trace names it as the station's child.
TEST(LinuxSysfs, AChildOfTheStationWhoseCommandReachedAHeldDriveIsNamed) {
  TiedDisk t;
  const fs::path count = t.disk.parent_path().parent_path() / "iorequest_cnt";
  FakeSysfs::Write(count, "0x10\n");
  t.Discover();
  platform::DeviceBackend* const previous = platform::CurrentDeviceBackend();
  platform::SetDeviceBackend(&t.backend);
  std::uint8_t data[36] = {};
  platform::ScsiRequest inquiry;
  inquiry.cdb = {0x12, 0, 0, 0, 36};
  inquiry.cdb_length = 6;
  inquiry.direction = DataDirection::FromDevice;
  inquiry.data = data;
  {
    TraceCapture trace;
    platform::DriveHold hold(t.path);
    ASSERT_TRUE(hold.Held());
    int error = -1;
    auto device = platform::OpenDevice(t.path, &error);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->Scsi(inquiry).error, ENOTTY);
    LockingProgram child(t.sys.Dev() / "sdb", 0);  // keeps the disk node open, takes no lock
    FakeSysfs::Write(count, "0x11\n");              // and its command reached the drive
    EXPECT_EQ(device->Scsi(inquiry).error, platform::kErrorBusy);
    EXPECT_TRUE(trace.Contains("(pid " + std::to_string(child.Pid()) + ", a child of the station)")) << trace.All();
  }
  platform::SetDeviceBackend(previous);
}
