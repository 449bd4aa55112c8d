// One simulated drive as the host sees it: an NVMe controller reached through a JMicron or an
// ASMedia USB bridge (SCSI command blocks tunnelling NVMe commands) or directly (NVMe commands
// and the storage stack's Identify / log queries). A test can have the drive keep the newest
// requests on its wire log, and a fault plan makes chosen requests fail. Safe to use from
// several threads: each drive has its own lock; drives share nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/device.h"
#include "simdrive/nvme_controller.h"

namespace simdrive {

enum class Attachment : std::uint8_t { JMicron, ASMedia, Direct };

// What goes wrong on purpose. Commands are counted from 1 in the order the drive sees them (a
// standard SCSI command, a tunnelled NVMe command with its phases, or a direct NVMe command or
// query) since the plan was set; command 0 is the tunnelled command under way when it was set.
// Phase 0 is the command (or payload) phase, phase 1 the data or completion phase.
enum class FaultAction : std::uint8_t {
  TransportError,  // the request does not come back (host error, nothing executed)
  CheckCondition,  // the bridge answers CHECK CONDITION (ABORTED COMMAND), nothing executed
  NoAnswer,        // nothing answers until the request's time-out passes on the system clock
  ShortTransfer,   // the data phase moves only short_bytes
};

struct PhaseFault {
  std::uint32_t command = 1;
  std::uint32_t phase = 0;
  FaultAction action = FaultAction::TransportError;
  std::uint32_t short_bytes = 0;
};

struct FaultPlan {
  std::vector<PhaseFault> phase_faults;
  std::uint32_t drop_off_bus_after = 0;        // leave the bus once this many commands ran (0: never)
  std::optional<std::string> inquiry_vendor;   // INQUIRY bytes 8..15 instead of the bridge's own
  std::optional<std::string> inquiry_chip;     // the chip text instead of the bridge's own
  bool read_capacity_no_block_length = false;  // READ CAPACITY answers block length 0 (byte 6 = 0)
};

// One request as it crossed the wire.
struct WireEntry {
  enum class Kind : std::uint8_t { Scsi, Nvme, Query };
  Kind kind = Kind::Scsi;
  std::vector<std::uint8_t> cdb;            // Scsi: the command block as sent (its length)
  std::array<std::uint8_t, 64> command{};   // Nvme / Query: the submission entry
  platform::NvmeQueue queue = platform::NvmeQueue::Admin;
  platform::DataDirection direction = platform::DataDirection::None;
  std::vector<std::uint8_t> data;           // data to the drive as sent, or from it as returned
  bool answered = false;                    // the request came back to the host
  std::uint8_t scsi_status = 0;
  std::uint16_t nvme_status = 0;
};

// What the JMicron bridge does with the command waiting for its data phase when another A1 CDB
// (one that is not that command's next phase: another host's ATA pass-through, a reply phase)
// arrives in between. The other CDB is answered on its own either way; a new payload always
// replaces the waiting command.
enum class ForeignA1 : std::uint8_t {
  Keep,  // the waiting command still runs with its data phase
  Drop,  // the waiting command is forgotten; its data phase is refused (INVALID FIELD IN CDB)
};

struct DriveConfig {
  Attachment attachment = Attachment::JMicron;
  ForeignA1 foreign_a1 = ForeignA1::Keep;
  std::string jmicron_chip = "0583";
  std::string asmedia_chip = "2362";
  std::uint32_t device_number = 0;
  ControllerConfig controller;
};

class SimDrive {
 public:
  explicit SimDrive(DriveConfig config = {});

  Attachment GetAttachment() const { return config_.attachment; }

  // Host side (called by the simulated device backend).
  bool Present() const;
  platform::ScsiResult Scsi(const platform::ScsiRequest& request);
  platform::NvmeResult Nvme(const platform::NvmeRequest& request);
  platform::StorageQueryResult QueryStorage(const platform::StorageQuery& query);
  platform::DeviceNumberResult DeviceNumber();
  std::uint32_t Number() const { return config_.device_number; }
  // Opens of the drive by any program, as the host counts them: OpenedOnce counts one more and
  // returns the new count.
  std::uint64_t OpenedOnce() { return ++opens_; }
  std::uint64_t Opens() const { return opens_.load(); }
  // A host program's job of several commands on the drive (a partitioning and format run): the
  // drive counts it as a command under way from its first command to its end, not only while one
  // of its writes executes. A power cut meanwhile is a cut under a command.
  void BeginHostJob() { ++host_jobs_; }
  void EndHostJob() { --host_jobs_; }
  bool HostJobUnderWay() const { return host_jobs_.load() > 0; }
  // True while the drive counts a command open on it (OpenCommands below): what a power cut would
  // break.
  bool CommandUnderWay() const { return OpenCommands() > 0; }
  // A slow drive: each later request is answered only after this many milliseconds of system
  // time (0: at once); a request that comes at or after the system time until_ms is answered at
  // once again (a link that recovers).
  void SetAnswerDelayMs(std::uint32_t ms, std::uint64_t until_ms = UINT64_MAX) {
    answer_delay_until_ms_.store(until_ms);
    answer_delay_ms_.store(ms);
  }
  // Commands open on the drive as the drive and its bridge count them, whoever sent them: each
  // request a host has sent and not yet had back (one the drive never answers stays open until
  // the host's time-out), a tunnelled command whose data or completion phase the bridge waits
  // for, and each host program's job. Cutting the drive's power while any is open cuts it under
  // a command.
  int OpenCommands() const;

  // Test and set-up side.
  void SetFirmware(std::shared_ptr<VendorFirmware> firmware);
  void SetFaultPlan(FaultPlan plan);
  void SetForeignA1(ForeignA1 setting);
  // Runs hook once, right after the next tunnelled command's payload (command phase) has been
  // taken and before the host hears of it, outside the drive's lock: a test's second host sends
  // its own CDB there, between the command's phases.
  void BetweenPhasesOnce(std::function<void()> hook);
  void DropOffBus();
  void Rejoin();
  // The wire log: off unless asked for, as a drive of a station runs for a whole shift. When on,
  // it keeps the newest `capacity` requests (oldest first), each with its data.
  static constexpr std::size_t kWireLogCapacity = 65'536;
  std::vector<WireEntry> WireLog() const;
  void ClearWireLog();
  void SetWireLogEnabled(bool enabled, std::size_t capacity = kWireLogCapacity);
  std::uint32_t CommandCount() const;
  // The controller as its running program sees it. A program calls it only from inside its own
  // vendor commands, which run under the drive's lock.
  ControllerServices& Services() { return controller_; }
  // Runs f on the controller under the drive's lock (set-up and inspection).
  template <typename F>
  auto WithController(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(controller_);
  }

 private:
  struct Pending {
    bool active = false;
    bool admin = true;
    std::uint8_t nvme_direction = 0;  // ASMedia: 0 none, 1 from the drive, 2 to the drive
    std::array<std::uint8_t, 64> command{};
  };
  struct Step {
    const PhaseFault* fault = nullptr;
  };

  const PhaseFault* FaultFor(std::uint32_t command, std::uint32_t phase) const;
  // Counts a new command; false when the drive leaves the bus instead of taking it.
  bool BeginCommand();
  platform::ScsiResult ScsiLocked(const platform::ScsiRequest& request, WireEntry& entry, std::uint32_t& phase);
  platform::ScsiResult StandardScsi(const platform::ScsiRequest& request);
  platform::ScsiResult TransferBlocks(bool write, std::uint64_t lba, std::uint32_t blocks,
                                      const platform::ScsiRequest& request);
  void KeepSense(const platform::ScsiRequest& request, const platform::ScsiResult& result);
  platform::ScsiResult JMicronTunnel(const platform::ScsiRequest& request, std::uint32_t& phase);
  platform::ScsiResult AsmediaTunnel(const platform::ScsiRequest& request, std::uint32_t& phase);
  platform::ScsiResult JMicronOwn(const platform::ScsiRequest& request);
  platform::ScsiResult AsmediaPassThrough(const platform::ScsiRequest& request);
  platform::ScsiResult Inquiry(const platform::ScsiRequest& request);
  platform::ScsiResult ModeSense(const platform::ScsiRequest& request);
  platform::ScsiResult RunPending(platform::DataDirection direction, std::span<std::uint8_t> data);
  platform::ScsiResult Answer(const Completion& completion, std::size_t bytes);
  platform::ScsiResult ApplyFault(const PhaseFault& fault, const platform::ScsiRequest& request,
                                  std::unique_lock<std::mutex>& lock);
  void Log(WireEntry entry);

  DriveConfig config_;
  std::atomic<std::uint64_t> opens_{0};
  std::atomic<int> host_jobs_{0};
  std::atomic<int> requests_under_way_{0};
  std::atomic<std::uint32_t> answer_delay_ms_{0};
  std::atomic<std::uint64_t> answer_delay_until_ms_{UINT64_MAX};
  // Counts a request under way for its whole life; the answer delay passes first.
  class RequestUnderWay {
   public:
    explicit RequestUnderWay(SimDrive& drive);
    ~RequestUnderWay() { --drive_.requests_under_way_; }
    RequestUnderWay(const RequestUnderWay&) = delete;
    RequestUnderWay& operator=(const RequestUnderWay&) = delete;

   private:
    SimDrive& drive_;
  };
  mutable std::mutex mutex_;
  NvmeController controller_;
  Pending pending_;
  std::function<void()> between_phases_;
  Completion last_completion_;  // of the last tunnelled command, for the JMicron reply phase
  bool no_answer_ = false;  // the running program did not answer the command just run
  // The sense data of the last command that ended in CHECK CONDITION, kept for REQUEST SENSE
  // (a host without automatic sense asks for it with the next command).
  std::array<std::uint8_t, 18> pending_sense_{};
  bool sense_pending_ = false;
  FaultPlan faults_;
  std::uint32_t commands_ = 0;
  bool wire_log_enabled_ = false;
  std::size_t wire_log_capacity_ = kWireLogCapacity;
  std::deque<WireEntry> wire_log_;
};

}  // namespace simdrive
