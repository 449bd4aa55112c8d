#include "platform/linux/format_runner_linux.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/child_programs.h"
#include "platform/clock.h"
#include "platform/linux/linux_device.h"
#include "platform/trace_sink.h"

namespace platform::linux_backend {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> FirstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::string ScriptName(const std::string& folder, std::uint32_t n) {
  return folder + "diskpart" + std::to_string(n) + ".txt";
}
std::string BatchName(const std::string& folder, std::uint32_t n) {
  return folder + "format" + std::to_string(n) + ".bat";
}

// The system's text for an error number; a failure that set none is still a failure.
std::string ErrorText(int error) {
  return error != 0 ? std::generic_category().message(error) : std::string("no reason given");
}

}  // namespace

int SpawnProgramRunner::Run(const std::vector<std::string>& argv) { return RunChildProgram(argv); }

LinuxFormatRunner::LinuxFormatRunner(LinuxFormatSetup setup)
    : setup_(std::move(setup)), guard_(setup_.files, true), programs_(setup_.programs) {
  if (programs_ == nullptr) {
    own_programs_ = std::make_unique<SpawnProgramRunner>();
    programs_ = own_programs_.get();
  }
  if (!setup_.is_root) setup_.is_root = [] { return ::geteuid() == 0; };
}

LinuxFormatRunner::~LinuxFormatRunner() {
  for (auto& run : runs_) run.request_stop();
  runs_.clear();
}

std::optional<std::string> LinuxFormatRunner::DiskNode(std::uint32_t n) const {
  const fs::path blocks = fs::path(setup_.files.sys_root) / "class" / "block";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(blocks, error)) {
    const fs::path device = fs::canonical(entry.path(), error);
    if (error) continue;
    if (fs::exists(device / "partition")) continue;
    const auto dev = FirstLine(device / "dev");
    if (!dev) continue;
    if (SysfsDeviceNode(*dev) == n) return (fs::path(setup_.dev_root) / entry.path().filename()).string();
  }
  return std::nullopt;
}

std::string LinuxFormatRunner::FirstPartition(const std::string& disk) {
  return disk + (!disk.empty() && std::isdigit(static_cast<unsigned char>(disk.back())) ? "p1" : "1");
}

std::optional<std::string> LinuxFormatRunner::Refusal(std::uint32_t n, const std::string& drive_path) {
  const auto disk = DiskNode(n);
  if (!disk) return std::string("is not a disk known to sysfs");
  if (setup_.ties != nullptr) {
    // The check is handed the disk discovery tied to the drive; its number must lead to it now.
    const auto tied = setup_.ties->Find(drive_path);
    if (!tied) return std::string("is not a disk discovery found for the drive");
    const auto now = DiskTieOf(*disk, setup_.files.sys_root);
    if (!now || !(*now == *tied)) return std::string("is not the disk discovery found for the drive (another disk took its number)");
    std::lock_guard<std::mutex> lock(mutex_);
    handed_[n] = *tied;
  }
  return guard_.Refusal(*disk);
}

bool LinuxFormatRunner::Start(const std::string& folder, std::uint32_t n, std::shared_ptr<void> job) {
  // Partitioning needs root; without it the start fails as a declined elevation would.
  if (!setup_.is_root()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  outcomes_[n].reset();
  ++under_way_;
  runs_.emplace_back(
      [this, folder, n, job = std::move(job)](std::stop_token stop) mutable { Run(stop, folder, n, std::move(job)); });
  return true;
}

std::string LinuxFormatRunner::WhyNotStarted(std::uint32_t n) {
  if (!setup_.is_root()) return "partitioning and formatting need root: start the station as root";
  return FormatRunner::WhyNotStarted(n);
}

std::optional<bool> LinuxFormatRunner::Outcome(std::uint32_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = outcomes_.find(n);
  return found == outcomes_.end() ? std::nullopt : found->second;
}

void LinuxFormatRunner::CancelRuns() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& run : runs_) run.request_stop();
}

void LinuxFormatRunner::ReleaseVolumes() {
  std::vector<std::string> mounts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mounts.swap(mounts_);
  }
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (programs_->Run({"umount", *it}) != 0) TraceOutput("format runner: umount " + *it + " failed\n");
    std::error_code error;
    fs::remove(*it, error);
  }
}

void LinuxFormatRunner::Run(std::stop_token stop, std::string folder, std::uint32_t n, std::shared_ptr<void> job) {
  std::ifstream script(ScriptName(folder, n), std::ios::binary);
  bool ok = static_cast<bool>(script);
  Selected disk;
  bool cancelled = false;
  for (std::string line; ok && std::getline(script, line);) {
    if (stop.stop_requested()) {
      cancelled = true;
      break;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
    if (line.empty()) continue;
    ok = Carry(line, n, disk);
    if (!ok) TraceOutput("format runner: disk" + std::to_string(n) + ": \"" + line + "\" failed\n");
    if (line == "exit") break;
  }
  script.close();
  if (!cancelled) {
    // The files go before the outcome is told: a caller that sees the outcome may write the
    // port's next script at once, which a later removal would take away.
    std::error_code error;
    fs::remove(ScriptName(folder, n), error);
    fs::remove(BatchName(folder, n), error);
    std::lock_guard<std::mutex> lock(mutex_);
    outcomes_[n] = ok;
  }
  // The drive may lose its supply from here on.
  job.reset();
  --under_way_;
}

namespace {

constexpr std::uint32_t kLinkPollMs = 100;

// True once link leads to node (both followed to the end), within wait_ms: udev makes a
// by-diskseq link once it has run its rules for the disk (or for the partition just made).
bool WaitForLink(const fs::path& link, const fs::path& node, std::uint32_t wait_ms) {
  for (std::uint32_t waited = 0;; waited += kLinkPollMs) {
    std::error_code error;
    const fs::path to = fs::canonical(link, error);
    if (!error && to == fs::weakly_canonical(node, error)) return true;
    if (waited >= wait_ms || !SleepMs(kLinkPollMs)) return false;
  }
}

}  // namespace

bool LinuxFormatRunner::StillTied(const Selected& disk) const {
  const auto now = DiskTieOf(disk.node, setup_.files.sys_root);
  if (!now || !(*now == disk.tie)) return false;
  std::error_code error;
  return fs::canonical(disk.link, error) == fs::weakly_canonical(disk.node, error) && !error;
}

bool LinuxFormatRunner::OnDisk(const Selected& disk, std::uint32_t n, const std::vector<std::string>& argv) {
  // The program gets the disk's by-diskseq link, which never leads to another disk; the tie is
  // checked on both sides of it all the same, so a drive that left fails its port.
  if (!StillTied(disk)) {
    TraceOutput("format runner: disk" + std::to_string(n) + ": the drive left before " + argv.front() + "; nothing is run\n");
    return false;
  }
  const bool ran = programs_->Run(argv) == 0;
  if (!StillTied(disk)) {
    TraceOutput("format runner: disk" + std::to_string(n) + ": the drive left during " + argv.front() + "\n");
    return false;
  }
  return ran;
}

bool LinuxFormatRunner::Carry(const std::string& command, std::uint32_t n, Selected& disk) {
  const std::string select = "select disk ";
  const std::string about = "format runner: disk" + std::to_string(n) + ": ";
  if (command.rfind(select, 0) == 0) {
    if (command.substr(select.size()) != std::to_string(n)) return false;
    const auto node = DiskNode(n);
    if (!node) {
      TraceOutput(about + "no disk of that number is known to sysfs\n");
      return false;
    }
    // The guard is asked again right before the disk is touched.
    if (const auto refusal = guard_.Refusal(*node)) {
      TraceOutput(about + *node + " is not touched: it " + *refusal + "\n");
      return false;
    }
    const auto tie = DiskTieOf(*node, setup_.files.sys_root);
    if (setup_.ties != nullptr) {
      std::optional<DiskTie> handed;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const auto it = handed_.find(n); it != handed_.end()) handed = it->second;
      }
      if (!handed || !tie || !(*tie == *handed)) {
        TraceOutput(about + *node + " is not touched: " +
                    (handed ? "it is not the disk discovery found for the drive (another disk took its number)"
                            : "no drive's disk was handed to the check for this number") +
                    "\n");
        return false;
      }
    }
    if (!tie || tie->sequence.empty()) {
      TraceOutput("format runner: disk" + std::to_string(n) + ": " + *node + " has no disk sequence number\n");
      return false;
    }
    const fs::path link = fs::path(setup_.dev_root) / "disk" / "by-diskseq" / tie->sequence;
    if (!WaitForLink(link, *node, setup_.link_wait_ms)) {
      TraceOutput("format runner: disk" + std::to_string(n) + ": udev made no link " + link.string() + " for " + *node +
                  " (the udev daemon and the station's rules are needed)\n");
      return false;
    }
    disk = Selected{*node, *tie, link.string()};
    return true;
  }
  if (command == "exit") return true;
  if (disk.node.empty()) return false;
  const std::string partition = disk.link + "-part1";
  if (command == "clean") {
    // Every way this step fails is said with its reason: the step ends the drive's check.
    const auto left = [&] {
      TraceOutput(about + "the drive left before its layout was wiped; nothing is written\n");
      return false;
    };
    if (!StillTied(disk)) return left();
    VolumeSystem& volumes = setup_.volumes != nullptr ? *setup_.volumes : CurrentVolumeSystem();
    int error = 0;
    auto layout = volumes.OpenDiskLayout(disk.node, error);
    if (!layout) {
      TraceOutput(about + disk.node + " could not be opened for its layout: " + ErrorText(error) + "\n");
      return false;
    }
    if (!StillTied(disk)) return left();
    if (!layout->DeleteLayout(error)) {
      TraceOutput(about + "the layout of " + disk.node + " could not be wiped: " + ErrorText(error) + "\n");
      return false;
    }
    // The kernel reads the new table when sgdisk writes it; a refused re-read is not fatal here.
    if (!layout->UpdateProperties(error)) {
      TraceOutput(about + "the kernel did not read the wiped layout of " + disk.node + " again (" + ErrorText(error) +
                  "); sgdisk's table is read when it is written\n");
    }
    return true;
  }
  if (command == "convert gpt") return OnDisk(disk, n, {"sgdisk", "--clear", disk.link});
  if (command == "create partition primary") {
    if (!OnDisk(disk, n, {"sgdisk", "--new=1:0:0", "--typecode=1:0700", disk.link})) return false;
    // The partition's own link, once udev has made it for the new partition of this disk.
    if (WaitForLink(partition, FirstPartition(disk.node), setup_.link_wait_ms)) return true;
    TraceOutput("format runner: disk" + std::to_string(n) + ": udev made no link " + partition + " for the new partition\n");
    return false;
  }
  if (command == "format fs=ntfs quick") return OnDisk(disk, n, {"mkfs.ntfs", "--quick", partition});
  if (command == "assign") {
    const std::string folder = setup_.mount_root + "/disk" + std::to_string(n);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !OnDisk(disk, n, {"mount", partition, folder})) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    mounts_.push_back(folder);
    return true;
  }
  return false;
}

}  // namespace platform::linux_backend
