// The format runner on the simulated volume system: it reads a disk's partitioning script and
// carries its commands out on the disk's own sectors. "clean" deletes the layout, "convert gpt"
// and "create partition primary" write a GPT with one partition, "format fs=ntfs quick" writes an
// NTFS boot sector at the partition's start, "assign" makes the system read the layout again and
// gives the volume the next free letter. Each run takes a settable time of system time and ends by
// deleting the script and the batch, as the batch does.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "simdrive/backend/volumes_sim.h"
#include "platform/format_runner.h"

namespace station_sim {

class SimFormatRunner final : public platform::FormatRunner {
 public:
  enum class Fault {
    kNone,
    kFailAt,       // the command named with the fault fails; the rest are not carried out
    kNeverFinish,  // the run never ends (its files stay)
    kRefuseStart,  // the start is refused, as a declined elevation
    kNoLetter,     // "assign" gives no letter
  };

  explicit SimFormatRunner(platform::sim::SimVolumes& volumes);
  // Ends the runs still going.
  ~SimFormatRunner() override;

  void SetDuration(std::uint32_t system_ms) { duration_ms_ = system_ms; }
  // A fault for the runs of disk n.
  void SetFault(std::uint32_t n, Fault fault, std::string command = {});
  // The commands carried out for disk n, in order (its last run).
  std::vector<std::string> Commands(std::uint32_t n);
  int Starts() const;

  bool Start(const std::string& folder, std::uint32_t n, std::shared_ptr<void> job = nullptr) override;
  std::string WhyNotStarted(std::uint32_t) override { return "the start was refused"; }
  std::optional<bool> Outcome(std::uint32_t n) override;
  bool RunsUnderWay() const override { return under_way_.load() > 0; }
  void CancelRuns() override;

 private:
  struct Plan {
    Fault fault = Fault::kNone;
    std::string command;
  };
  void Run(std::stop_token stop, std::string folder, std::uint32_t n, Plan plan,
           std::shared_ptr<platform::sim::SectorStore> job, std::shared_ptr<void> gate_job);
  bool Carry(const std::string& command, std::uint32_t n, std::string& disk);

  platform::sim::SimVolumes& volumes_;
  std::uint32_t duration_ms_ = 3000;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Plan> plans_;
  std::map<std::uint32_t, std::vector<std::string>> commands_;
  std::map<std::uint32_t, std::optional<bool>> outcomes_;
  std::vector<std::jthread> runs_;
  int starts_ = 0;
  std::atomic<int> under_way_{0};
};

// The sectors of a GPT disk with one partition and an NTFS file system in it, as the runner
// writes them (for tests that need a disk that already holds a volume).
void WriteGptNtfs(platform::sim::SectorStore& store);
// True when the first partition of the layout begins with an NTFS boot sector.
bool HoldsNtfsVolume(const platform::sim::SectorStore& store);

}  // namespace station_sim
