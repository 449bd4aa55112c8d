// Partitioning and formatting a disk for the AutoMP firmware check: the station writes a disk's
// partitioning script ("diskpart<n>.txt", lines "select disk <n>", "clean", "convert gpt",
// "create partition primary", "format fs=ntfs quick", "assign", "exit") and its batch
// ("format<n>.bat") into the tool folder; a runner carries the script out for that disk, then
// deletes both files and keeps the outcome. The simulated runner works on the simulated volume
// system, the Linux runner on real disks through argv programs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class FormatRunner {
 public:
  virtual ~FormatRunner() = default;
  // Why disk n (its device number; drive_path is the drive's own path) must not be formatted;
  // std::nullopt when it may be.
  virtual std::optional<std::string> Refusal(std::uint32_t /*n*/, const std::string& /*drive_path*/) {
    return std::nullopt;
  }
  // Starts the script folder + "diskpart<n>.txt" for disk n (folder ends with '/') and returns;
  // false when it cannot start (as a declined elevation). Runs for several disks at once. `job`
  // (the caller's DriveJob on the disk's drive, or null) is kept by the run until it has ended,
  // so that the drive keeps its supply meanwhile; a run that does not start lets it go at once.
  virtual bool Start(const std::string& folder, std::uint32_t n, std::shared_ptr<void> job = nullptr) = 0;
  // Why Start failed for disk n, in words for the operator.
  virtual std::string WhyNotStarted(std::uint32_t /*n*/) { return "the format could not be started"; }
  // The outcome of the last run for disk n: true when every command succeeded; none while it
  // runs or when none ran.
  virtual std::optional<bool> Outcome(std::uint32_t n) = 0;
  // True while a run started here has not ended: its commands may be on its disk, which must keep
  // its power until then. A run records its outcome before it deletes its files, so a watcher that
  // saw the batch go finds the outcome.
  virtual bool RunsUnderWay() const { return false; }
  // Asks the runs under way to end after the command each is in (STOP, or a check that gave up
  // waiting); a run ended so keeps its files and records no outcome.
  virtual void CancelRuns() {}
  // Gives up what the runs left in use (the Linux runner's own mounts) before the disks lose
  // their power.
  virtual void ReleaseVolumes() {}
};

// Installs the runner (not owned); nullptr: none (every start fails). Returns the previous one.
FormatRunner* SetFormatRunner(FormatRunner* runner);
FormatRunner* CurrentFormatRunner();

}  // namespace platform
