// The format runner on Linux: a disk's partitioning script carried out by argv programs, never
// through a shell. "select disk <n>" finds the disk whose device number (major << 20 | minor) is n
// and ties the run to it (its sysfs folder, USB address and disk sequence number); each program
// then gets udev's by-diskseq link of that disk (<dev>/disk/by-diskseq/<seq>, and "-part1" for
// its partition), a name the kernel never gives another disk, and the tie is checked before and
// after each program: a drive that left fails its run. "clean" deletes its layout
// (DiskLayout::DeleteLayout); "convert gpt" and "create partition primary" are sgdisk runs for one
// GPT partition; "format fs=ntfs quick" is mkfs.ntfs --quick on that partition; "assign" mounts it
// under a folder the station owns, so the new volume gets a letter. It starts only as root
// (otherwise as a declined elevation) and only on a disk the disk guard allows (a USB-bridged disk
// or a direct NVMe controller's namespace, holding no root file system, mounted file system or
// swap). ReleaseVolumes unmounts the runner's own mounts, and only those.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/format_runner.h"
#include "platform/linux/disk_guard.h"
#include "platform/linux/linux_device.h"
#include "platform/volumes.h"

namespace platform::linux_backend {

// Runs one program with its arguments (argv[0] is looked up in PATH), waits for it and returns its
// exit status; -1 when it could not be started or did not exit normally.
class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  virtual int Run(const std::vector<std::string>& argv) = 0;
};

// Through the program's spawner (child_programs.h) where it runs, so no child holds a drive.
class SpawnProgramRunner final : public ProgramRunner {
 public:
  int Run(const std::vector<std::string>& argv) override;
};

struct LinuxFormatSetup {
  DiskGuardFiles files;                               // sysfs, mount table and swap list
  std::string dev_root = "/dev";                      // where the disks' nodes are
  std::string mount_root = "/run/corvath/volumes";    // the station's own mount folders
  ProgramRunner* programs = nullptr;                  // none: a SpawnProgramRunner
  VolumeSystem* volumes = nullptr;                    // for the layout deletion; none: the current one
  std::function<bool()> is_root;                      // none: the effective user id is 0
  std::uint32_t link_wait_ms = 10'000;                 // how long udev may take to make a disk's link
  // The disks discovery tied (not owned). With them a check formats only the disk discovery tied
  // to the drive it was asked about (Refusal's drive path): "select disk <n>" refuses any other
  // disk of that number, a newcomer that took the freed number included.
  const DiskTies* ties = nullptr;
};

class LinuxFormatRunner final : public FormatRunner {
 public:
  explicit LinuxFormatRunner(LinuxFormatSetup setup = {});
  ~LinuxFormatRunner() override;

  std::optional<std::string> Refusal(std::uint32_t n, const std::string& drive_path) override;
  bool Start(const std::string& folder, std::uint32_t n, std::shared_ptr<void> job = nullptr) override;
  std::string WhyNotStarted(std::uint32_t n) override;
  std::optional<bool> Outcome(std::uint32_t n) override;
  void ReleaseVolumes() override;
  bool RunsUnderWay() const override { return under_way_.load() > 0; }
  void CancelRuns() override;

  // The /dev node of the disk with device number n, if sysfs knows one.
  std::optional<std::string> DiskNode(std::uint32_t n) const;
  // The partition node of a disk node ("/dev/sdb" -> "/dev/sdb1", "/dev/nvme0n1" -> "/dev/nvme0n1p1").
  static std::string FirstPartition(const std::string& disk);

 private:
  // The disk a script selected: its kernel node, its tie, and its by-diskseq link.
  struct Selected {
    std::string node;
    DiskTie tie;
    std::string link;
  };
  void Run(std::stop_token stop, std::string folder, std::uint32_t n, std::shared_ptr<void> job);
  bool Carry(const std::string& command, std::uint32_t n, Selected& disk);
  // Whether the selected node still is the disk selected, and its link still leads to it.
  bool StillTied(const Selected& disk) const;
  // Runs a program on the selected disk with the tie checked before and after; true when it
  // succeeded and the disk is still the one selected.
  bool OnDisk(const Selected& disk, std::uint32_t n, const std::vector<std::string>& argv);

  LinuxFormatSetup setup_;
  DiskGuard guard_;
  std::unique_ptr<ProgramRunner> own_programs_;
  ProgramRunner* programs_;
  std::mutex mutex_;
  std::map<std::uint32_t, std::optional<bool>> outcomes_;
  std::map<std::uint32_t, DiskTie> handed_;  // by disk number: the disk discovery tied to the drive
  std::vector<std::string> mounts_;  // the folders this runner mounted, in order
  std::vector<std::jthread> runs_;
  std::atomic<int> under_way_{0};
};

}  // namespace platform::linux_backend
