/*
 * Plays a disk partitioning script on simulated sectors. Start records the run and gives it a
 * thread; Run waits out the duration, reads the script line by line, hands commands to Carry,
 * deletes both files and sets the result that Outcome reports, unless it is cancelled while
 * waiting. Carry writes GPT and NTFS structures to the sectors, from which the volume system reads
 * the layout back. mutex_ guards the maps shared by callers and runs and is not held while Carry
 * works.
 */
#include "station/sim/sim_format_runner.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/clock.h"
#include "station/core/automp/auto_mp_check_fw.h"

namespace station_sim {

namespace {

constexpr std::uint64_t kPartitionStart = 2048;
constexpr std::uint32_t kGptEntries = 128;
constexpr std::uint32_t kGptEntrySize = 128;

// Lowest byte first, as MBR, GPT and NTFS store numbers: 0x00010000 becomes 00 00 01 00.
void Put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void Put64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Protective MBR and an empty GPT (header and entry array).
void WriteEmptyGpt(platform::sim::SectorStore& store) {
  const std::uint64_t count = store.SectorCount();
  std::uint8_t sector[platform::sim::kSectorBytes] = {};
  std::uint8_t* entry = sector + 446;
  entry[4] = 0xEE;
  Put32(entry + 8, 1);
  Put32(entry + 12, static_cast<std::uint32_t>(std::min<std::uint64_t>(count - 1, 0xFFFFFFFFu)));
  sector[510] = 0x55;
  sector[511] = 0xAA;
  store.WriteSector(0, sector);

  std::memset(sector, 0, sizeof sector);
  std::memcpy(sector, "EFI PART", 8);
  Put32(sector + 8, 0x00010000);
  Put32(sector + 12, 92);
  Put64(sector + 24, 1);
  Put64(sector + 32, count - 1);
  // Sectors 34 to count - 34 are usable: the entry array ends at sector 33, and the last 33
  // sectors of the disk are set aside for the backup table.
  Put64(sector + 40, 34);
  Put64(sector + 48, count - 34);
  for (int i = 0; i < 16; ++i) sector[56 + i] = static_cast<std::uint8_t>(0x51 + i);
  Put64(sector + 72, 2);
  Put32(sector + 80, kGptEntries);
  Put32(sector + 84, kGptEntrySize);
  store.WriteSector(1, sector);

  std::memset(sector, 0, sizeof sector);
  // 128 entries of 128 bytes fill 32 sectors, 2 to 33. Writing zeros there also drops an entry
  // left by an earlier run.
  for (std::uint64_t lba = 2; lba < 2 + kGptEntries * kGptEntrySize / platform::sim::kSectorBytes; ++lba) {
    store.WriteSector(lba, sector);
  }
}

// One basic-data partition from sector 2048 to the last usable sector.
void WritePartitionEntry(platform::sim::SectorStore& store) {
  std::uint8_t sector[platform::sim::kSectorBytes] = {};
  static const std::uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                              0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  std::memcpy(sector, kBasicData, 16);
  for (int i = 0; i < 16; ++i) sector[16 + i] = static_cast<std::uint8_t>(0xA1 + i);
  Put64(sector + 32, kPartitionStart);
  Put64(sector + 40, store.SectorCount() - 35);
  store.WriteSector(2, sector);
}

void WriteNtfsBootSector(platform::sim::SectorStore& store) {
  std::uint8_t sector[platform::sim::kSectorBytes] = {};
  sector[0] = 0xEB;
  sector[1] = 0x52;
  sector[2] = 0x90;
  std::memcpy(sector + 3, "NTFS    ", 8);
  sector[11] = 0x00;  // 512 bytes per sector
  sector[12] = 0x02;
  sector[13] = 8;  // sectors per cluster
  sector[21] = 0xF8;
  // One less than the partition's length, since NTFS keeps the last sector for a copy of the boot
  // sector: on 100000 sectors the partition runs from 2048 to 99965, which is 97918 sectors, and
  // 97917 is stored. The disk must have at least 2083 sectors, or the unsigned difference wraps.
  Put64(sector + 40, store.SectorCount() - 35 - kPartitionStart);
  sector[510] = 0x55;
  sector[511] = 0xAA;
  store.WriteSector(kPartitionStart, sector);
}

}  // namespace

// The order matters: WriteEmptyGpt zeroes sector 2, which WritePartitionEntry then fills.
void WriteGptNtfs(platform::sim::SectorStore& store) {
  WriteEmptyGpt(store);
  WritePartitionEntry(store);
  WriteNtfsBootSector(store);
}

bool HoldsNtfsVolume(const platform::sim::SectorStore& store) {
  const auto partitions = platform::sim::ReadPartitionLayout(store);
  if (partitions.empty()) return false;
  std::uint8_t sector[platform::sim::kSectorBytes];
  store.ReadSector(partitions.front().first_lba, sector);
  return std::memcmp(sector + 3, "NTFS    ", 8) == 0 && sector[510] == 0x55 && sector[511] == 0xAA;
}

SimFormatRunner::SimFormatRunner(platform::sim::SimVolumes& volumes) : volumes_(volumes) {}

// All runs are told to stop before clear joins them one by one, so they wind down together. They
// are joined here because under_way_ is declared after runs_ and would be destroyed first, while a
// run still counts down on it. The lock is not held, as a finishing run may need it.
SimFormatRunner::~SimFormatRunner() {
  for (auto& run : runs_) run.request_stop();
  runs_.clear();
}

void SimFormatRunner::SetFault(std::uint32_t n, Fault fault, std::string command) {
  std::lock_guard<std::mutex> lock(mutex_);
  plans_[n] = {fault, std::move(command)};
}

std::vector<std::string> SimFormatRunner::Commands(std::uint32_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_[n];
}

int SimFormatRunner::Starts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return starts_;
}

bool SimFormatRunner::Start(const std::string& folder, std::uint32_t n, std::shared_ptr<void> gate_job) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Plan plan = plans_[n];
  if (plan.fault == Fault::kRefuseStart) return false;
  ++starts_;
  commands_[n].clear();
  // Without this the result of the disk's previous run would be taken for this one's.
  outcomes_[n].reset();
  // The run is a job on the drive behind disk n from its start to its end.
  std::shared_ptr<platform::sim::SectorStore> disk;
  // An unknown disk does not refuse the start; the script's select line fails instead.
  if (const auto path = volumes_.DiskPathOf(n)) disk = volumes_.StoreOf(*path);
  if (disk) disk->BeginJob();
  ++under_way_;
  runs_.emplace_back([this, folder, n, plan, disk, gate_job = std::move(gate_job)](std::stop_token stop) mutable {
    Run(stop, folder, n, plan, disk, std::move(gate_job));
  });
  return true;
}

// This only asks and does not wait: a run still in its waiting time leaves its files and sets no
// outcome, while one already past it goes on to its end.
void SimFormatRunner::CancelRuns() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& run : runs_) run.request_stop();
}

std::optional<bool> SimFormatRunner::Outcome(std::uint32_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = outcomes_.find(n);
  return found == outcomes_.end() ? std::nullopt : found->second;
}

void SimFormatRunner::Run(std::stop_token stop, std::string folder, std::uint32_t n, Plan plan,
                          std::shared_ptr<platform::sim::SectorStore> job, std::shared_ptr<void> gate_job) {
  // Ends the run on every return path. As the first local it is destroyed last, so the job and the
  // count end only after the outcome is set and the lock is free.
  struct EndRun {
    SimFormatRunner& runner;
    platform::sim::SectorStore* disk;
    std::shared_ptr<void> gate_job;
    ~EndRun() {
      if (disk != nullptr) disk->EndJob();
      gate_job.reset();
      --runner.under_way_;
    }
  } end_run{*this, job.get(), std::move(gate_job)};
  const std::uint64_t end = platform::NowMs() + duration_ms_;
  while (!stop.stop_requested() && (plan.fault == Fault::kNeverFinish || platform::NowMs() < end)) {
    platform::SleepMs(20);
  }
  if (stop.stop_requested()) return;

  std::ifstream script(station::DiskPartFileName(folder, n), std::ios::binary);
  bool ok = static_cast<bool>(script);
  std::string disk;
  for (std::string line; ok && std::getline(script, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
    if (line.empty()) continue;
    if (plan.fault == Fault::kFailAt && line == plan.command) {
      ok = false;
      break;
    }
    if (plan.fault == Fault::kNoLetter && line == "assign") {
      // Recorded as if it had worked, so the run can still succeed while the volume stays without
      // a letter.
      std::lock_guard<std::mutex> lock(mutex_);
      commands_[n].push_back(line);
      continue;
    }
    // The first command that fails is not recorded and ends the loop through ok.
    ok = Carry(line, n, disk);
    std::lock_guard<std::mutex> lock(mutex_);
    if (ok) commands_[n].push_back(line);
    if (line == "exit") break;
  }
  script.close();
  // The batch's last lines: the script, then the batch itself; its end is the outcome, so that a
  // caller that writes the port's next script at once keeps it.
  std::error_code error;
  std::filesystem::remove(station::DiskPartFileName(folder, n), error);
  std::filesystem::remove(station::FormatBatFileName(folder, n), error);
  std::lock_guard<std::mutex> lock(mutex_);
  outcomes_[n] = ok;
}

bool SimFormatRunner::Carry(const std::string& command, std::uint32_t n, std::string& disk) {
  const std::string select = "select disk ";
  if (command.rfind(select, 0) == 0) {
    // A script for another disk is refused: for n = 3, "select disk 4" fails.
    if (command.substr(select.size()) != std::to_string(n)) return false;
    const auto path = volumes_.DiskPathOf(n);
    if (!path) return false;
    disk = *path;
    return true;
  }
  if (command == "exit") return true;
  if (disk.empty()) return false;
  std::shared_ptr<platform::sim::SectorStore> store = volumes_.StoreOf(disk);
  if (!store) return false;
  int error = 0;
  if (command == "clean") {
    auto layout = volumes_.OpenDiskLayout(disk, error);
    return layout && layout->DeleteLayout(error) && layout->UpdateProperties(error);
  }
  if (command == "convert gpt") {
    WriteEmptyGpt(*store);
    return true;
  }
  if (command == "create partition primary") {
    WritePartitionEntry(*store);
    return true;
  }
  if (command == "format fs=ntfs quick") {
    WriteNtfsBootSector(*store);
    return true;
  }
  if (command == "assign") {
    auto layout = volumes_.OpenDiskLayout(disk, error);
    // The layout is read again first, so that the new volume is known when the letter is given; a
    // result of 0 counts as failure.
    return layout && layout->UpdateProperties(error) && volumes_.AssignNextLetter(disk) != 0;
  }
  return false;
}

}  // namespace station_sim
