// The Linux format runner on a fake sysfs tree with a fake program runner: the disks it refuses,
// the argv programs it runs for an allowed disk, its own mounts, and its refusal without root.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/format_runner_linux.h"
#include "platform/linux/volumes_linux.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/trace_capture.h"
#include "tests/support/wait_until.h"

namespace {

using platform::linux_backend::LinuxFormatRunner;
using platform::linux_backend::LinuxFormatSetup;

class RecordingPrograms : public platform::linux_backend::ProgramRunner {
 public:
  int Run(const std::vector<std::string>& argv) override {
    std::lock_guard<std::mutex> lock(mutex_);
    runs.push_back(argv);
    return 0;
  }
  std::vector<std::vector<std::string>> Runs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs;
  }
  std::vector<std::vector<std::string>> runs;

 private:
  std::mutex mutex_;
};

constexpr std::uint32_t Number(std::uint32_t major, std::uint32_t minor) { return major << 20 | minor; }

class LinuxFormat : public ::testing::Test {
 protected:
  LinuxFormat() {
    const std::string root = sysfs_.AddRootHub(1, 4);
    // Root file system on a partition of a USB disk.
    const auto sdb = sysfs_.AddDisk(sysfs_.AddUsb(root, 1), "sdb", "8:16");
    sysfs_.AddPartition(sdb, "sdb1", "8:17", 1);
    // A USB disk with a mounted partition.
    const auto sdc = sysfs_.AddDisk(sysfs_.AddUsb(root, 2), "sdc", "8:32");
    sysfs_.AddPartition(sdc, "sdc1", "8:33", 1);
    // The clean bridged drive, with a node of 1 MiB and udev's by-diskseq links of it and of the
    // partition the check makes.
    sdf_ = sysfs_.AddDisk(sysfs_.AddUsb(root, 3), "sdf", "8:80");
    FakeSysfs::Write(sdf_ / "diskseq", "23\n");
    std::ofstream(sysfs_.Dev() / "sdf", std::ios::binary) << std::string(1 << 20, '\x5A');
    std::ofstream(sysfs_.Dev() / "sdf1", std::ios::binary) << "";
    std::filesystem::create_directories(sysfs_.Dev() / "disk/by-diskseq");
    std::filesystem::create_symlink("../../sdf", sysfs_.Dev() / "disk/by-diskseq/23");
    std::filesystem::create_symlink("../../sdf1", sysfs_.Dev() / "disk/by-diskseq/23-part1");
    sysfs_.SetMountInfo(
        "22 1 8:17 / / rw,relatime shared:1 - ext4 /dev/sdb1 rw\n"
        "40 22 8:33 / /media/op/DATA rw shared:2 - vfat /dev/sdc1 rw\n");
    sysfs_.SetSwaps("Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
    folder_ = (std::filesystem::temp_directory_path() / ("qx_format_" + std::to_string(::getpid()))).string() + "/";
    std::filesystem::create_directories(folder_);
  }
  ~LinuxFormat() override { std::filesystem::remove_all(folder_); }

  LinuxFormatSetup MakeSetup(bool root) {
    LinuxFormatSetup setup;
    setup.files = {sysfs_.Sys().string(), sysfs_.MountInfo().string(), sysfs_.Swaps().string()};
    setup.dev_root = sysfs_.Dev().string();
    setup.mount_root = folder_ + "mnt";
    setup.programs = &programs_;
    setup.volumes = &volumes_;
    setup.is_root = [root] { return root; };
    setup.link_wait_ms = 0;  // the links are made (or not) before the runs start
    return setup;
  }
  void WriteFiles(std::uint32_t n) {
    const std::string number = std::to_string(n);
    std::ofstream(folder_ + "diskpart" + number + ".txt", std::ios::binary)
        << "select disk " << number
        << "\r\nclean\r\nconvert gpt\r\ncreate partition primary\r\nformat fs=ntfs quick\r\nassign\r\nexit\r\n";
    std::ofstream(folder_ + "format" + number + ".bat", std::ios::binary) << "@echo off\r\n";
  }
  bool WaitOutcome(LinuxFormatRunner& runner, std::uint32_t n) {
    WaitUntilSystem([&] { return runner.Outcome(n).has_value(); }, 600'000);
    return runner.Outcome(n).value_or(false);
  }
  std::string Dev(const std::string& name) const { return (sysfs_.Dev() / name).string(); }

  FakeSysfs sysfs_;
  std::filesystem::path sdf_;
  TraceCapture trace_;
  RecordingPrograms programs_;
  platform::linux_backend::LinuxVolumes volumes_{sysfs_.MountInfo().string(), sysfs_.Sys().string()};
  std::string folder_;
};

TEST_F(LinuxFormat, SystemAndMountedDisksAreRefusedAndAnAllowedDiskGetsTheArgvPrograms) {
  LinuxFormatRunner runner(MakeSetup(true));
  EXPECT_EQ(runner.Refusal(Number(8, 16), Dev("sdb")).value_or("allowed"), "holds the root file system");
  EXPECT_EQ(runner.Refusal(Number(8, 32), Dev("sdc")).value_or("allowed"),
            "holds a mounted file system (/dev/sdc1 on /media/op/DATA)");
  EXPECT_EQ(runner.Refusal(Number(9, 9), Dev("sdq")).value_or("allowed"), "is not a disk known to sysfs");
  EXPECT_EQ(runner.Refusal(Number(8, 80), Dev("sdf")), std::nullopt);
  EXPECT_EQ(runner.DiskNode(Number(8, 80)), Dev("sdf"));
  EXPECT_EQ(LinuxFormatRunner::FirstPartition("/dev/nvme0n1"), "/dev/nvme0n1p1");

  // A script naming a refused disk touches nothing.
  WriteFiles(Number(8, 16));
  ASSERT_TRUE(runner.Start(folder_, Number(8, 16)));
  EXPECT_FALSE(WaitOutcome(runner, Number(8, 16)));
  EXPECT_TRUE(programs_.Runs().empty());

  const std::uint32_t n = Number(8, 80);
  WriteFiles(n);
  ASSERT_TRUE(runner.Start(folder_, n));
  ASSERT_TRUE(WaitOutcome(runner, n));
  const std::string sdf = Dev("sdf");
  const std::string link = Dev("disk/by-diskseq/23");
  const std::string mount = folder_ + "mnt/disk" + std::to_string(n);
  EXPECT_EQ(programs_.Runs(), (std::vector<std::vector<std::string>>{
                                  {"sgdisk", "--clear", link},
                                  {"sgdisk", "--new=1:0:0", "--typecode=1:0700", link},
                                  {"mkfs.ntfs", "--quick", link + "-part1"},
                                  {"mount", link + "-part1", mount},
                              }));
  // "clean" cleared the boot record in the disk's own node.
  std::ifstream node(sdf, std::ios::binary);
  char first = 0;
  node.get(first);
  EXPECT_EQ(first, 0);
  EXPECT_FALSE(std::filesystem::exists(folder_ + "diskpart" + std::to_string(n) + ".txt"));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "format" + std::to_string(n) + ".bat"));

  // Only its own mount is given up.
  programs_.runs.clear();
  runner.ReleaseVolumes();
  EXPECT_EQ(programs_.Runs(), (std::vector<std::vector<std::string>>{{"umount", mount}}));
  programs_.runs.clear();
  runner.ReleaseVolumes();
  EXPECT_TRUE(programs_.Runs().empty());
}

// The first program blocks until the test lets it go.
class GatedPrograms : public platform::linux_backend::ProgramRunner {
 public:
  int Run(const std::vector<std::string>& argv) override {
    std::unique_lock<std::mutex> lock(mutex_);
    runs.push_back(argv);
    entered_.notify_all();
    released_.wait(lock, [this] { return open_; });
    return 0;
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return entered_.wait_for(lock, std::chrono::seconds(30), [this] { return !runs.empty(); });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    released_.notify_all();
  }
  std::vector<std::vector<std::string>> runs;

 private:
  std::mutex mutex_;
  std::condition_variable entered_;
  std::condition_variable released_;
  bool open_ = false;
};

// A run is under way until its last program has returned; cancelled, it ends after the program
// it is in, keeps its files and records no outcome.
TEST_F(LinuxFormat, ACancelledRunEndsAfterItsCurrentProgramAndRecordsNoOutcome) {
  GatedPrograms gated;
  LinuxFormatSetup setup = MakeSetup(true);
  setup.programs = &gated;
  LinuxFormatRunner runner(setup);
  const std::uint32_t n = Number(8, 80);
  WriteFiles(n);
  EXPECT_FALSE(runner.RunsUnderWay());
  ASSERT_TRUE(runner.Start(folder_, n));
  EXPECT_TRUE(runner.RunsUnderWay());
  ASSERT_TRUE(gated.WaitEntered());
  runner.CancelRuns();
  EXPECT_TRUE(runner.RunsUnderWay()) << "the program it is in still runs";
  gated.Release();
  WaitUntilSystem([&] { return !runner.RunsUnderWay(); }, 600'000);
  EXPECT_FALSE(runner.RunsUnderWay());
  EXPECT_EQ(gated.runs.size(), 1u);
  EXPECT_EQ(runner.Outcome(n), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(folder_ + "diskpart" + std::to_string(n) + ".txt"));
  EXPECT_TRUE(std::filesystem::exists(folder_ + "format" + std::to_string(n) + ".bat"));
}

// Each program gets a link that leads only to the disk the script selected, and the tie is
// checked around it: a drive that leaves during its check, and a newcomer that takes its kernel
// name, get no further program (the newcomer none at all), and the run fails. Without the link
// (no udev daemon) nothing is run.
TEST_F(LinuxFormat, ADriveThatLeftFailsItsCheckAndANewcomerOnItsNameIsUntouched) {
  class SwappingPrograms : public platform::linux_backend::ProgramRunner {
   public:
    explicit SwappingPrograms(std::function<void()> swap) : swap_(std::move(swap)) {}
    int Run(const std::vector<std::string>& argv) override {
      runs.push_back(argv);
      if (runs.size() == at) swap_();
      return 0;
    }
    std::size_t at = 1;
    std::vector<std::vector<std::string>> runs;

   private:
    std::function<void()> swap_;
  };
  const std::uint32_t n = Number(8, 80);
  const struct {
    const char* what;
    std::size_t at;
    bool newcomer;
  } cases[] = {
      {"the drive leaves during the first program", 1, false},
      {"a newcomer takes the name during the partitioning", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TraceCapture trace;
    // The drive leaves: its sysfs folder, its node and its links go; a newcomer gets the same
    // kernel name and number but a new sequence number (and its own link).
    SwappingPrograms programs([&] {
      std::filesystem::remove_all(sdf_.parent_path().parent_path().parent_path().parent_path());
      std::filesystem::remove(sysfs_.Sys() / "class/block/sdf");
      std::filesystem::remove(sysfs_.Dev() / "disk/by-diskseq/23");
      std::filesystem::remove(sysfs_.Dev() / "disk/by-diskseq/23-part1");
      if (c.newcomer) {
        sdf_ = sysfs_.AddDisk(sysfs_.AddUsb("1-4", 1), "sdf", "8:80");
        FakeSysfs::Write(sdf_ / "diskseq", "24\n");
        std::filesystem::create_symlink("../../sdf", sysfs_.Dev() / "disk/by-diskseq/24");
      }
    });
    programs.at = c.at;
    LinuxFormatSetup setup = MakeSetup(true);
    setup.programs = &programs;
    LinuxFormatRunner runner(setup);
    WriteFiles(n);
    ASSERT_TRUE(runner.Start(folder_, n));
    EXPECT_FALSE(WaitOutcome(runner, n));
    ASSERT_EQ(programs.runs.size(), c.at) << "nothing after the program the drive left in";
    for (const auto& argv : programs.runs) EXPECT_EQ(argv.back(), Dev("disk/by-diskseq/23"));
    EXPECT_TRUE(trace.Contains("the drive left during sgdisk")) << trace.All();
    if (c.newcomer) break;
    // Put the drive back for the next case.
    sdf_ = sysfs_.AddDisk(sysfs_.AddUsb("usb1", 4, 1), "sdf", "8:80");
    FakeSysfs::Write(sdf_ / "diskseq", "23\n");
    std::filesystem::create_symlink("../../sdf", sysfs_.Dev() / "disk/by-diskseq/23");
    std::filesystem::create_symlink("../../sdf1", sysfs_.Dev() / "disk/by-diskseq/23-part1");
  }

  // No link: udev has not made it (or no udev daemon runs).
  std::filesystem::remove_all(sysfs_.Dev() / "disk/by-diskseq");
  LinuxFormatRunner runner(MakeSetup(true));
  programs_.runs.clear();
  WriteFiles(n);
  ASSERT_TRUE(runner.Start(folder_, n));
  EXPECT_FALSE(WaitOutcome(runner, n));
  EXPECT_TRUE(programs_.Runs().empty());
  EXPECT_TRUE(trace_.Contains("udev made no link")) << trace_.All();
}

// A layout wipe that fails ends the check with its reason in the trace, and no program runs; a
// disk that shows no sector has nothing wiped, which is no success either.
TEST_F(LinuxFormat, AFailedLayoutWipeFailsTheCheckWithItsReason) {
  const std::uint32_t n = Number(8, 80);
  const struct {
    const char* what;
    std::function<void(const std::filesystem::path&)> make_node;
    const char* reason;
  } cases[] = {
      {"a disk that shows no sector", [](const std::filesystem::path& node) { std::ofstream(node, std::ios::trunc); },
       "could not be wiped: No space left on device"},
      {"a node that refuses writing", [](const std::filesystem::path& node) {
         std::filesystem::remove(node);
         std::filesystem::create_directory(node);
       },
       "could not be wiped: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make_node(sysfs_.Dev() / "sdf");
    TraceCapture trace;
    programs_.runs.clear();
    LinuxFormatRunner runner(MakeSetup(true));
    WriteFiles(n);
    ASSERT_TRUE(runner.Start(folder_, n));
    EXPECT_FALSE(WaitOutcome(runner, n));
    EXPECT_TRUE(programs_.Runs().empty());
    EXPECT_TRUE(trace.Contains("disk" + std::to_string(n) + ": the layout of " + Dev("sdf") + " " + c.reason)) << trace.All();
  }
}

TEST_F(LinuxFormat, WithoutRootTheStartIsRefused) {
  LinuxFormatRunner runner(MakeSetup(false));
  WriteFiles(Number(8, 80));
  EXPECT_FALSE(runner.Start(folder_, Number(8, 80)));
  EXPECT_EQ(runner.WhyNotStarted(Number(8, 80)), "partitioning and formatting need root: start the station as root");
  EXPECT_TRUE(programs_.Runs().empty());
  EXPECT_EQ(runner.Outcome(Number(8, 80)), std::nullopt);
}

}  // namespace

// With discovery's ties the check formats only the disk discovery tied to the drive it names: a
// newcomer that took the drive's freed number, before the check's look or between the look and
// "select disk", is refused and sent nothing, and so is a number no drive's disk was handed for.
TEST_F(LinuxFormat, OnlyTheDiskDiscoveryTiedToTheDriveIsFormatted) {
  const std::uint32_t n = Number(8, 80);
  const std::string drive = "/dev/disk-of-the-drive";
  int port = 4;
  // A disk "sdf" of number 8:80 arrives behind a bridge of its own, with its sequence number and
  // udev's links; the one before it left.
  auto arrive = [&](int sequence) {
    std::filesystem::remove_all(sdf_.parent_path().parent_path().parent_path().parent_path());
    std::filesystem::remove(sysfs_.Sys() / "class/block/sdf");
    sdf_ = sysfs_.AddDisk(sysfs_.AddUsb("usb1", port++), "sdf", "8:80");
    FakeSysfs::Write(sdf_ / "diskseq", std::to_string(sequence) + "\n");
    const std::filesystem::path links = sysfs_.Dev() / "disk/by-diskseq";
    std::filesystem::create_symlink("../../sdf", links / std::to_string(sequence));
    std::filesystem::create_symlink("../../sdf1", links / (std::to_string(sequence) + "-part1"));
  };
  const struct {
    const char* what;
    bool looked;
    bool newcomer_before_look;
    bool newcomer_before_select;
    const char* said;
  } cases[] = {
      {"the drive's own disk", true, false, false, nullptr},
      {"a newcomer before the check's look", true, true, false, "another disk took its number"},
      {"a newcomer between the look and the selection", true, false, true, "another disk took its number"},
      {"a number no drive's disk was handed for", false, false, false, "no drive's disk was handed"},
  };
  int sequence = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TraceCapture trace;
    arrive(++sequence);
    const int own = sequence;
    platform::DiskTies ties;
    ties.Tie(drive, *platform::DiskTieOf(Dev("sdf"), sysfs_.Sys().string()));
    RecordingPrograms programs;
    LinuxFormatSetup setup = MakeSetup(true);
    setup.programs = &programs;
    setup.ties = &ties;
    LinuxFormatRunner runner(setup);
    if (c.newcomer_before_look) arrive(++sequence);
    std::string said;  // what the look and the run said
    if (c.looked) {
      const auto refusal = runner.Refusal(n, drive);
      EXPECT_EQ(refusal.has_value(), c.newcomer_before_look) << refusal.value_or("");
      said = refusal.value_or("");
    }
    if (c.newcomer_before_select) arrive(++sequence);
    WriteFiles(n);
    ASSERT_TRUE(runner.Start(folder_, n));
    EXPECT_EQ(WaitOutcome(runner, n), c.said == nullptr);
    if (c.said == nullptr) {
      ASSERT_FALSE(programs.Runs().empty());
      EXPECT_EQ(programs.Runs().front().back(), Dev("disk/by-diskseq/" + std::to_string(own)));
    } else {
      EXPECT_TRUE(programs.Runs().empty()) << "nothing is sent to another disk";
      EXPECT_TRUE(trace.Contains("is not touched")) << trace.All();
      said += trace.All();
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
  }
}
