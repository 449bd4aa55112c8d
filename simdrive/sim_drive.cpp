#include "simdrive/sim_drive.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "simdrive/firmware/firmware.h"

namespace simdrive {
namespace {

using platform::DataDirection;
using platform::ScsiRequest;
using platform::ScsiResult;

constexpr std::uint8_t kGood = 0x00;
constexpr std::uint8_t kCheckCondition = 0x02;

ScsiResult CheckCondition(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq = 0) {
  ScsiResult result;
  result.ok = true;
  result.scsi_status = kCheckCondition;
  result.sense[0] = 0x70;
  result.sense[2] = key;
  result.sense[7] = 10;
  result.sense[12] = asc;
  result.sense[13] = ascq;
  result.sense_length = 18;
  return result;
}

// Out of protocol: ILLEGAL REQUEST, INVALID FIELD IN CDB.
ScsiResult InvalidCdb() { return CheckCondition(0x05, 0x24); }

ScsiResult Good(std::uint32_t moved) {
  ScsiResult result;
  result.ok = true;
  result.scsi_status = kGood;
  result.bytes_moved = moved;
  return result;
}

ScsiResult HostError(int error) {
  ScsiResult result;
  result.ok = false;
  result.error = error;
  return result;
}

std::uint32_t LoadBe(const std::uint8_t* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | p[i];
  return value;
}

void PutText(std::uint8_t* out, std::size_t width, std::string_view text) {
  for (std::size_t i = 0; i < width; ++i) out[i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
}

bool AllZero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// The storage stack's own queries carry the driver's time-out.
constexpr std::uint32_t kStorageQueryTimeoutS = 10;

// A request the drive never answered: the host gives up once the request's time-out has passed
// on the system clock and reports the time-out. As in the kernel's pass-through, a stop request
// of the calling thread does not end the wait: the request is the kernel's until its time-out
// (and error handling) is over. The drive's lock is not held meanwhile, so other callers reach
// the drive, and get their own time-outs while it stays hung.
template <typename Result>
Result TimedOut(std::unique_lock<std::mutex>& lock, std::uint32_t timeout_s) {
  lock.unlock();
  // Asleep on the clock until the time-out: the clock wakes the thread then, not a poll.
  platform::SleepUntilMs(platform::NowMs() + timeout_s * 1000ull, /*stoppable=*/false);
  Result result;
  result.ok = false;
  result.error = platform::kErrorTimedOut;
  return result;
}

// Where a request stands in the drive's command count: 0 starts a command (a standard SCSI
// command or a tunnel's payload / command phase), 1 is a tunnelled command's data or completion
// phase, 2 is a JMicron A1 CDB outside any command's phases (the reply phase, another host's ATA
// pass-through): neither counted nor aimed at by a phase fault.
std::uint32_t PhaseOf(Attachment attachment, const ScsiRequest& request) {
  const auto& cdb = request.cdb;
  if (attachment == Attachment::JMicron && cdb[0] == 0xA1) {
    const std::uint8_t kind = cdb[1] & 0x7F;
    return kind == 0x00 ? 0 : kind <= 0x03 ? 1 : 2;
  }
  if (attachment == Attachment::ASMedia && (cdb[0] == 0xEA || cdb[0] == 0xEB) && cdb[1] == 0x5A) {
    return cdb[2] == 0x80 ? 0 : 1;
  }
  return 0;
}

}  // namespace

int SimDrive::OpenCommands() const {
  const int requests = requests_under_way_.load() + host_jobs_.load();
  if (requests > 0) return requests;
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.active ? 1 : 0;
}

SimDrive::SimDrive(DriveConfig config) : config_(std::move(config)), controller_(config_.controller) {
  // A drive runs the real firmware programs unless a test gives it others.
  controller_.SetFirmware(std::make_shared<Firmware>(controller_));
}

SimDrive::RequestUnderWay::RequestUnderWay(SimDrive& drive) : drive_(drive) {
  ++drive_.requests_under_way_;
  const std::uint32_t delay = drive_.answer_delay_ms_.load();
  if (delay == 0) return;
  const std::uint64_t now = platform::NowMs();
  if (now < drive_.answer_delay_until_ms_.load()) platform::SleepUntilMs(now + delay, /*stoppable=*/false);
}

bool SimDrive::Present() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return controller_.OnBus();
}

void SimDrive::SetFirmware(std::shared_ptr<VendorFirmware> firmware) {
  std::lock_guard<std::mutex> lock(mutex_);
  controller_.SetFirmware(std::move(firmware));
}

void SimDrive::SetFaultPlan(FaultPlan plan) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = std::move(plan);
  commands_ = 0;
}

void SimDrive::SetForeignA1(ForeignA1 setting) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.foreign_a1 = setting;
}

void SimDrive::BetweenPhasesOnce(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  between_phases_ = std::move(hook);
}

void SimDrive::DropOffBus() {
  std::lock_guard<std::mutex> lock(mutex_);
  controller_.DropOffBus();
  pending_.active = false;
}

void SimDrive::Rejoin() {
  std::lock_guard<std::mutex> lock(mutex_);
  controller_.Rejoin();
}

std::vector<WireEntry> SimDrive::WireLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {wire_log_.begin(), wire_log_.end()};
}

void SimDrive::ClearWireLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  wire_log_.clear();
}

void SimDrive::SetWireLogEnabled(bool enabled, std::size_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  wire_log_enabled_ = enabled;
  wire_log_capacity_ = std::max<std::size_t>(capacity, 1);
  while (wire_log_.size() > wire_log_capacity_) wire_log_.pop_front();
}

std::uint32_t SimDrive::CommandCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

void SimDrive::Log(WireEntry entry) {
  if (!wire_log_enabled_) return;
  if (wire_log_.size() >= wire_log_capacity_) wire_log_.pop_front();
  wire_log_.push_back(std::move(entry));
}

const PhaseFault* SimDrive::FaultFor(std::uint32_t command, std::uint32_t phase) const {
  for (const auto& fault : faults_.phase_faults) {
    if (fault.command == command && fault.phase == phase) return &fault;
  }
  return nullptr;
}

bool SimDrive::BeginCommand() {
  ++commands_;
  if (faults_.drop_off_bus_after != 0 && commands_ > faults_.drop_off_bus_after) {
    controller_.DropOffBus();
    pending_.active = false;
    return false;
  }
  return true;
}

ScsiResult SimDrive::Scsi(const ScsiRequest& request) {
  const RequestUnderWay under_way(*this);
  std::unique_lock<std::mutex> lock(mutex_);
  WireEntry entry;
  entry.kind = WireEntry::Kind::Scsi;
  const std::size_t cdb_length = std::min<std::size_t>(request.cdb_length, request.cdb.size());
  if (wire_log_enabled_) entry.cdb.assign(request.cdb.begin(), request.cdb.begin() + static_cast<std::ptrdiff_t>(cdb_length));
  entry.direction = request.direction;
  if (wire_log_enabled_ && request.direction == DataDirection::ToDevice) entry.data.assign(request.data.begin(), request.data.end());

  if (!controller_.OnBus()) {
    Log(std::move(entry));
    return HostError(platform::kErrorNoDevice);
  }
  if (config_.attachment == Attachment::Direct) {
    Log(std::move(entry));
    return HostError(platform::kErrorNotSupported);
  }
  std::uint32_t phase = PhaseOf(config_.attachment, request);
  if (phase == 0 && !BeginCommand()) {
    Log(std::move(entry));
    return HostError(platform::kErrorNoDevice);
  }

  ScsiResult result;
  const PhaseFault* fault = FaultFor(commands_, phase);
  if (fault != nullptr && fault->action != FaultAction::ShortTransfer) {
    pending_.active = false;
    if (fault->action == FaultAction::CheckCondition) {
      // ABORTED COMMAND, INTERNAL TARGET FAILURE. Not HARDWARE ERROR: a USB-storage host
      // sends a command answered with HARDWARE ERROR again on its own until its time-out
      // ends, so a one-off failure would never reach the caller.
      result = CheckCondition(0x0B, 0x44);
    } else {
      Log(std::move(entry));
      if (fault->action == FaultAction::NoAnswer) return TimedOut<ScsiResult>(lock, request.timeout_s);
      return HostError(platform::kErrorIo);
    }
  } else if (fault != nullptr) {
    // The bridge moves fewer bytes than announced.
    const std::size_t short_bytes = std::min<std::size_t>(fault->short_bytes, request.data.size());
    ScsiRequest cut = request;
    std::vector<std::uint8_t> scratch;
    if (request.direction == DataDirection::FromDevice) {
      scratch.assign(request.data.size(), 0);
      cut.data = scratch;
    } else {
      cut.data = request.data.first(short_bytes);
    }
    std::uint32_t ignored = 0;
    result = ScsiLocked(cut, entry, ignored);
    if (request.direction == DataDirection::FromDevice) {
      const std::size_t moved = std::min<std::size_t>(short_bytes, result.bytes_moved);
      std::copy_n(scratch.begin(), moved, request.data.begin());
      result.bytes_moved = static_cast<std::uint32_t>(moved);
    }
  } else {
    result = ScsiLocked(request, entry, phase);
  }
  if (no_answer_) {
    no_answer_ = false;
    Log(std::move(entry));
    return TimedOut<ScsiResult>(lock, request.timeout_s);
  }
  KeepSense(request, result);
  entry.answered = result.ok;
  entry.scsi_status = result.scsi_status;
  if (wire_log_enabled_ && request.direction == DataDirection::FromDevice) {
    entry.data.assign(request.data.begin(), request.data.begin() + std::min<std::size_t>(result.bytes_moved, request.data.size()));
  }
  Log(std::move(entry));
  if (between_phases_ && pending_.active && phase == 0) {
    const std::function<void()> hook = std::exchange(between_phases_, nullptr);
    lock.unlock();
    hook();
  }
  return result;
}

ScsiResult SimDrive::ScsiLocked(const ScsiRequest& request, WireEntry& /*entry*/, std::uint32_t& phase) {
  const std::uint8_t opcode = request.cdb[0];
  if (config_.attachment == Attachment::JMicron && opcode == 0xA1) return JMicronTunnel(request, phase);
  if (config_.attachment == Attachment::ASMedia && (opcode == 0xEA || opcode == 0xEB) && request.cdb[1] == 0x5A) {
    return AsmediaTunnel(request, phase);
  }
  if (config_.attachment == Attachment::ASMedia && opcode == 0xE6) return AsmediaPassThrough(request);
  return StandardScsi(request);
}

ScsiResult SimDrive::StandardScsi(const ScsiRequest& request) {
  const auto& cdb = request.cdb;
  switch (cdb[0]) {
    case 0x00:  // TEST UNIT READY
      if (!request.data.empty()) return InvalidCdb();
      return Good(0);
    case 0x12:  // INQUIRY
      return Inquiry(request);
    case 0x25: {  // READ CAPACITY (10)
      if (request.direction != DataDirection::FromDevice || request.data.size() < 8) return InvalidCdb();
      const std::uint64_t sectors = controller_.Config().namespace_sectors;
      const std::uint32_t last = sectors == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors - 1, 0xFFFFFFFFu));
      const std::uint32_t block = faults_.read_capacity_no_block_length ? 0 : 512;
      for (int i = 0; i < 4; ++i) {
        request.data[i] = static_cast<std::uint8_t>(last >> (24 - 8 * i));
        request.data[4 + i] = static_cast<std::uint8_t>(block >> (24 - 8 * i));
      }
      return Good(8);
    }
    case 0x03: {  // REQUEST SENSE: the sense of the last failed command, once
      if (request.direction != DataDirection::FromDevice || request.data.empty()) return InvalidCdb();
      std::array<std::uint8_t, 18> answer{};
      if (sense_pending_) {
        answer = pending_sense_;
      } else {
        answer[0] = 0x70;  // NO SENSE
        answer[7] = 10;
      }
      sense_pending_ = false;
      const std::size_t moved = std::min<std::size_t>({request.data.size(), cdb[4], answer.size()});
      std::copy_n(answer.begin(), moved, request.data.begin());
      return Good(static_cast<std::uint32_t>(moved));
    }
    case 0x1A:  // MODE SENSE (6)
    case 0x5A:  // MODE SENSE (10)
      return ModeSense(request);
    case 0x9E: {  // SERVICE ACTION IN (16): READ CAPACITY (16)
      if ((cdb[1] & 0x1F) != 0x10) return InvalidCdb();
      if (request.direction != DataDirection::FromDevice || request.data.empty()) return InvalidCdb();
      std::array<std::uint8_t, 32> answer{};
      const std::uint64_t sectors = controller_.Config().namespace_sectors;
      const std::uint64_t last = sectors == 0 ? 0 : sectors - 1;
      for (int i = 0; i < 8; ++i) answer[i] = static_cast<std::uint8_t>(last >> (56 - 8 * i));
      answer[10] = faults_.read_capacity_no_block_length ? 0 : 0x02;  // 512-byte blocks
      const std::size_t moved = std::min<std::size_t>({request.data.size(), LoadBe(&cdb[10], 4), answer.size()});
      std::copy_n(answer.begin(), moved, request.data.begin());
      return Good(static_cast<std::uint32_t>(moved));
    }
    case 0x28:  // READ (10)
    case 0x2A:  // WRITE (10)
      return TransferBlocks(cdb[0] == 0x2A, LoadBe(&cdb[2], 4), LoadBe(&cdb[7], 2), request);
    case 0x88:  // READ (16)
    case 0x8A:  // WRITE (16)
      return TransferBlocks(cdb[0] == 0x8A, static_cast<std::uint64_t>(LoadBe(&cdb[2], 4)) << 32 | LoadBe(&cdb[6], 4),
                            LoadBe(&cdb[10], 4), request);
    case 0x35:  // SYNCHRONIZE CACHE (10): nothing is cached
      if (!request.data.empty()) return InvalidCdb();
      return Good(0);
    default:
      return CheckCondition(0x05, 0x20);  // ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE
  }
}

ScsiResult SimDrive::Inquiry(const ScsiRequest& request) {
  const auto& cdb = request.cdb;
  if (request.direction != DataDirection::FromDevice || request.data.empty()) return InvalidCdb();
  const bool evpd = (cdb[1] & 0x01) != 0;
  const std::uint8_t page = cdb[2];
  // A page code without EVPD, or the obsolete CmdDt bit, is an invalid field.
  if ((!evpd && page != 0) || (cdb[1] & 0x02) != 0) return InvalidCdb();
  const bool jmicron = config_.attachment == Attachment::JMicron;
  const std::string vendor = faults_.inquiry_vendor.value_or(jmicron ? "JMicron" : "ASMedia");
  const std::string chip = faults_.inquiry_chip.value_or(jmicron ? config_.jmicron_chip : config_.asmedia_chip);
  std::vector<std::uint8_t> answer;
  if (!evpd) {
    answer.assign(96, 0);
    answer[0] = 0x00;  // direct-access block device
    answer[2] = 0x06;
    answer[3] = 0x02;
    answer[4] = static_cast<std::uint8_t>(answer.size() - 5);
    PutText(&answer[8], 8, vendor);
    if (jmicron) {
      PutText(&answer[16], 16, "USB NVMe Bridge");
      PutText(&answer[32], 4, "0100");
      PutText(&answer[36], 4, chip);
    } else {
      PutText(&answer[16], 3, "USB");
      PutText(&answer[19], 4, chip);
      PutText(&answer[23], 9, " Bridge");
      PutText(&answer[32], 4, "0100");
    }
  } else {
    // The drive's serial number, without the padding of its Identify field.
    std::string serial = controller_.Config().serial.substr(0, 20);
    while (!serial.empty() && serial.back() == ' ') serial.pop_back();
    answer.assign(4, 0);
    answer[1] = page;
    switch (page) {
      case 0x00:  // supported pages
        answer.insert(answer.end(), {0x00, 0x80, 0x83});
        break;
      case 0x80:  // unit serial number
        answer.insert(answer.end(), serial.begin(), serial.end());
        break;
      case 0x83: {  // device identification: one T10 vendor ID designator of the logical unit
        std::vector<std::uint8_t> id(8 + 16, ' ');
        PutText(&id[0], 8, vendor);
        PutText(&id[8], 16, "USB NVMe Bridge");
        id.insert(id.end(), serial.begin(), serial.end());
        answer.insert(answer.end(), {0x02, 0x01, 0x00, static_cast<std::uint8_t>(id.size())});  // ASCII, T10 vendor ID
        answer.insert(answer.end(), id.begin(), id.end());
        break;
      }
      default:
        return InvalidCdb();
    }
    const std::size_t length = answer.size() - 4;
    answer[2] = static_cast<std::uint8_t>(length >> 8);
    answer[3] = static_cast<std::uint8_t>(length);
  }
  const std::size_t moved = std::min<std::size_t>({request.data.size(), LoadBe(&cdb[3], 2), answer.size()});
  std::copy_n(answer.begin(), moved, request.data.begin());
  return Good(static_cast<std::uint32_t>(moved));
}

ScsiResult SimDrive::ModeSense(const ScsiRequest& request) {
  const auto& cdb = request.cdb;
  if (request.direction != DataDirection::FromDevice || request.data.empty()) return InvalidCdb();
  const bool ten = cdb[0] == 0x5A;
  const std::uint8_t control = cdb[2] >> 6;  // current, changeable, default, saved
  const std::uint8_t page = cdb[2] & 0x3F;
  const std::uint8_t subpage = cdb[3];
  // Saved values are not kept.
  if (control == 3) return CheckCondition(0x05, 0x39);  // SAVING PARAMETERS NOT SUPPORTED
  if (subpage != 0 && !(page == 0x3F && subpage == 0xFF)) return InvalidCdb();
  // The caching page: the write cache off (the host never needs to flush it), read cache on;
  // the control page with every field at its default. No field can be changed; as every field
  // of both pages is zero, the changeable values (all zero) read the same.
  std::vector<std::uint8_t> caching(20, 0);
  caching[0] = 0x08;
  caching[1] = 0x12;
  std::vector<std::uint8_t> controlling(12, 0);
  controlling[0] = 0x0A;
  controlling[1] = 0x0A;
  // The header: no block descriptors, not write-protected.
  std::vector<std::uint8_t> answer(ten ? 8 : 4, 0);
  if (page == 0x08 || page == 0x3F) answer.insert(answer.end(), caching.begin(), caching.end());
  if (page == 0x0A || page == 0x3F) answer.insert(answer.end(), controlling.begin(), controlling.end());
  if (page != 0x08 && page != 0x0A && page != 0x3F) return InvalidCdb();
  if (ten) {
    answer[0] = static_cast<std::uint8_t>((answer.size() - 2) >> 8);
    answer[1] = static_cast<std::uint8_t>(answer.size() - 2);
  } else {
    answer[0] = static_cast<std::uint8_t>(answer.size() - 1);
  }
  const std::size_t allocation = ten ? LoadBe(&cdb[7], 2) : cdb[4];
  const std::size_t moved = std::min<std::size_t>({request.data.size(), allocation, answer.size()});
  std::copy_n(answer.begin(), moved, request.data.begin());
  return Good(static_cast<std::uint32_t>(moved));
}

ScsiResult SimDrive::TransferBlocks(bool write, std::uint64_t lba, std::uint32_t blocks, const ScsiRequest& request) {
  // The bridge reads and writes the namespace with NVMe Read and Write commands of at most 65,536
  // blocks.
  const DataDirection direction = write ? DataDirection::ToDevice : DataDirection::FromDevice;
  if (request.direction != direction && blocks != 0) return InvalidCdb();
  if (static_cast<std::uint64_t>(blocks) * 512 != request.data.size()) return InvalidCdb();
  for (std::uint32_t done = 0; done < blocks;) {
    const std::uint32_t count = std::min<std::uint32_t>(blocks - done, 0x10000);
    std::array<std::uint8_t, 64> command{};
    command[0] = write ? 0x01 : 0x02;
    platform::SetCommandDword(command, 1, 1);
    platform::SetCommandDword(command, 10, static_cast<std::uint32_t>(lba + done));
    platform::SetCommandDword(command, 11, static_cast<std::uint32_t>((lba + done) >> 32));
    platform::SetCommandDword(command, 12, count - 1);
    const Completion completion = controller_.Execute(platform::NvmeQueue::Io, command, direction,
                                                      request.data.subspan(done * 512ull, count * 512ull));
    if (completion.status == kNvmeLbaOutOfRange) return CheckCondition(0x05, 0x21);  // LBA OUT OF RANGE
    if (completion.status != kNvmeSuccess) {
      // MEDIUM ERROR: UNRECOVERED READ ERROR, or WRITE ERROR
      ScsiResult result = write ? CheckCondition(0x03, 0x0C) : CheckCondition(0x03, 0x11);
      result.bytes_moved = done * 512;
      return result;
    }
    done += count;
  }
  return Good(static_cast<std::uint32_t>(request.data.size()));
}

void SimDrive::KeepSense(const ScsiRequest& request, const ScsiResult& result) {
  if (request.cdb[0] == 0x03) return;
  sense_pending_ = result.ok && result.scsi_status == kCheckCondition;
  if (sense_pending_) std::copy_n(result.sense.begin(), pending_sense_.size(), pending_sense_.begin());
}

ScsiResult SimDrive::RunPending(DataDirection direction, std::span<std::uint8_t> data) {
  const Pending command = pending_;
  pending_.active = false;
  const std::uint64_t resets = controller_.Resets();
  // The station's tunnelled commands carry plain counts; other hosts' tools send the standard's
  // zero-based count through the JMicron tunnel.
  const Counts counts = config_.attachment == Attachment::JMicron ? Counts::Either : Counts::Plain;
  const Completion completion = controller_.Execute(command.admin ? platform::NvmeQueue::Admin : platform::NvmeQueue::Io,
                                                    command.command, direction, data, counts);
  if (completion.status == kNoAnswer) {
    // The drive never completes the command; the bridge has nothing to give back.
    no_answer_ = true;
    return HostError(platform::kErrorTimedOut);
  }
  last_completion_ = completion;
  if (controller_.Resets() != resets) {
    // The command reset the controller (a jump into another program): the drive left the bus
    // before its completion, and the bridge reports that: UNIT ATTENTION, POWER ON, RESET, OR
    // BUS DEVICE RESET OCCURRED.
    return CheckCondition(0x06, 0x29);
  }
  return Answer(completion, data.size());
}

ScsiResult SimDrive::Answer(const Completion& completion, std::size_t bytes) {
  if (completion.status != kNvmeSuccess) {
    // The bridge reports a failed NVMe command as CHECK CONDITION, ABORTED COMMAND.
    ScsiResult result = CheckCondition(0x0B, 0x00);
    result.sense[8] = static_cast<std::uint8_t>(completion.status >> 8);
    result.sense[9] = static_cast<std::uint8_t>(completion.status);
    return result;
  }
  return Good(static_cast<std::uint32_t>(bytes));
}

ScsiResult SimDrive::JMicronTunnel(const ScsiRequest& request, std::uint32_t& /*phase*/) {
  const auto& cdb = request.cdb;
  const bool admin = (cdb[1] & 0x80) != 0;
  const std::uint8_t kind = cdb[1] & 0x7F;
  const bool next_phase = pending_.active && pending_.admin == admin && kind >= 0x01 && kind <= 0x03;
  if (pending_.active && kind != 0x00 && !next_phase) {
    // Another A1 between a command's payload and its data phase.
    if (config_.foreign_a1 == ForeignA1::Drop) {
      pending_.active = false;
      return JMicronOwn(request);
    }
    const Pending waiting = pending_;
    pending_.active = false;
    const ScsiResult result = JMicronOwn(request);
    pending_ = waiting;
    return result;
  }
  return JMicronOwn(request);
}

// One A1 CDB as the bridge answers it, with pending_ the command waiting for its data phase.
ScsiResult SimDrive::JMicronOwn(const ScsiRequest& request) {
  const auto& cdb = request.cdb;
  const std::uint32_t length = LoadBe(&cdb[3], 3);
  // Byte 2 and bytes 6-11 are reserved.
  if (length != request.data.size() || request.cdb_length < 12 || cdb[2] != 0 || !AllZero(&cdb[6], 6)) {
    pending_.active = false;
    return InvalidCdb();
  }
  const bool admin = (cdb[1] & 0x80) != 0;
  const std::uint8_t kind = cdb[1] & 0x7F;
  if (kind == 0x00) {  // payload: "NVME", 4 zero bytes, the submission entry
    pending_.active = false;
    if (request.direction != DataDirection::ToDevice || length != 512) return InvalidCdb();
    // "NVME", then zeros around the entry.
    if (std::memcmp(request.data.data(), "NVME", 4) != 0 || !AllZero(request.data.data() + 4, 4) ||
        !AllZero(request.data.data() + 72, 512 - 72)) {
      return InvalidCdb();
    }
    pending_.active = true;
    pending_.admin = admin;
    std::copy_n(request.data.begin() + 8, 64, pending_.command.begin());
    return Good(512);
  }
  if (kind == 0x0F) {
    // Reply phase (Return Response Information): the completion of the last command, "NVME",
    // its dword 0 at bytes 8-11 and its status field in bits 17-31 of bytes 20-23, little-endian
    // as the completion entry has them.
    if (request.direction != DataDirection::FromDevice || length != 512) return InvalidCdb();
    std::fill(request.data.begin(), request.data.end(), 0);
    std::copy_n("NVME", 4, request.data.begin());
    const std::uint32_t status = static_cast<std::uint32_t>(last_completion_.status) << 17;
    for (int i = 0; i < 4; ++i) {
      request.data[8 + i] = static_cast<std::uint8_t>(last_completion_.dword0 >> (8 * i));
      request.data[20 + i] = static_cast<std::uint8_t>(status >> (8 * i));
    }
    return Good(512);
  }
  if (!pending_.active || pending_.admin != admin) {
    pending_.active = false;
    return InvalidCdb();
  }
  switch (kind) {
    case 0x03:  // data to the drive
      if (request.direction != DataDirection::ToDevice || length == 0) break;
      return RunPending(DataDirection::ToDevice, request.data);
    case 0x02:  // data from the drive
      if (request.direction != DataDirection::FromDevice || length == 0) break;
      return RunPending(DataDirection::FromDevice, request.data);
    case 0x01:  // completion without data
      if (length != 0) break;
      return RunPending(DataDirection::None, {});
    default:
      break;
  }
  pending_.active = false;
  return InvalidCdb();
}

// The bridge's own pass-through of a few admin commands in one 16-byte CDB: E6h, the opcode in
// byte 1, bits 7:0 of dword 10 in byte 3 and bits 23:16 in byte 7; data from the drive only.
// Counts are the standard's (a host's own tools send these).
ScsiResult SimDrive::AsmediaPassThrough(const ScsiRequest& request) {
  const auto& cdb = request.cdb;
  if (request.cdb_length < 16 || request.direction != DataDirection::FromDevice || request.data.empty()) {
    return InvalidCdb();
  }
  std::array<std::uint8_t, 64> command{};
  command[0] = cdb[1];
  switch (cdb[1]) {
    case 0x06:  // Identify: the namespace (CNS 0) is namespace 1
      platform::SetCommandDword(command, 1, cdb[3] == 0 ? 1 : 0);
      break;
    case 0x02:  // Get Log Page: the controller's logs
      platform::SetCommandDword(command, 1, 0xFFFFFFFFu);
      break;
    default:
      return InvalidCdb();
  }
  platform::SetCommandDword(command, 10, cdb[3] | static_cast<std::uint32_t>(cdb[7]) << 16);
  const Completion completion =
      controller_.Execute(platform::NvmeQueue::Admin, command, DataDirection::FromDevice, request.data, Counts::ZeroBased);
  if (completion.status == kNoAnswer) {
    no_answer_ = true;
    return HostError(platform::kErrorTimedOut);
  }
  return Answer(completion, request.data.size());
}

ScsiResult SimDrive::AsmediaTunnel(const ScsiRequest& request, std::uint32_t& /*phase*/) {
  const auto& cdb = request.cdb;
  const std::uint32_t length = LoadBe(&cdb[10], 4);
  const bool to_drive = cdb[0] == 0xEA;
  const std::uint8_t nvme_direction = cdb[4];
  // Bytes 5-9 and 14-15 are reserved.
  if (length != request.data.size() || request.cdb_length < 16 || cdb[3] > 1 || nvme_direction > 2 ||
      !AllZero(&cdb[5], 5) || !AllZero(&cdb[14], 2)) {
    pending_.active = false;
    return InvalidCdb();
  }
  const bool admin = cdb[3] == 0;
  if (cdb[2] == 0x80) {  // command phase: the submission entry
    pending_.active = false;
    if (!to_drive || request.direction != DataDirection::ToDevice || length != 64) return InvalidCdb();
    pending_.active = true;
    pending_.admin = admin;
    pending_.nvme_direction = nvme_direction;
    std::copy_n(request.data.begin(), 64, pending_.command.begin());
    return Good(64);
  }
  if (cdb[2] != 0x81 || !pending_.active || pending_.admin != admin || pending_.nvme_direction != nvme_direction) {
    pending_.active = false;
    return InvalidCdb();
  }
  if (to_drive) {
    if (nvme_direction == 2 && request.direction == DataDirection::ToDevice && length != 0) {
      return RunPending(DataDirection::ToDevice, request.data);
    }
  } else if (nvme_direction == 1) {
    if (request.direction == DataDirection::FromDevice && length != 0) {
      return RunPending(DataDirection::FromDevice, request.data);
    }
  } else if (nvme_direction == 0 && length == 0) {
    return RunPending(DataDirection::None, {});
  }
  pending_.active = false;
  return InvalidCdb();
}

platform::NvmeResult SimDrive::Nvme(const platform::NvmeRequest& request) {
  const RequestUnderWay under_way(*this);
  std::unique_lock<std::mutex> lock(mutex_);
  WireEntry entry;
  entry.kind = WireEntry::Kind::Nvme;
  entry.command = request.command;
  entry.queue = request.queue;
  entry.direction = request.direction;
  if (wire_log_enabled_ && request.direction == DataDirection::ToDevice) entry.data.assign(request.data.begin(), request.data.end());
  platform::NvmeResult result;
  if (!controller_.OnBus() || config_.attachment != Attachment::Direct) {
    result.error = controller_.OnBus() ? platform::kErrorNotSupported : platform::kErrorNoDevice;
    Log(std::move(entry));
    return result;
  }
  if (!BeginCommand()) {
    result.error = platform::kErrorNoDevice;
    Log(std::move(entry));
    return result;
  }
  const PhaseFault* fault = FaultFor(commands_, 0);
  std::span<std::uint8_t> data = request.data;
  std::vector<std::uint8_t> scratch;
  if (fault != nullptr) {
    switch (fault->action) {
      case FaultAction::TransportError:
        result.error = platform::kErrorIo;
        Log(std::move(entry));
        return result;
      case FaultAction::NoAnswer:
        Log(std::move(entry));
        return TimedOut<platform::NvmeResult>(lock, request.timeout_s);
      case FaultAction::CheckCondition:
        result.ok = true;
        result.status = kNvmeInternalError;
        entry.answered = true;
        entry.nvme_status = result.status;
        Log(std::move(entry));
        return result;
      case FaultAction::ShortTransfer:
        if (request.direction == DataDirection::FromDevice) {
          scratch.assign(request.data.size(), 0);
          data = scratch;
        } else {
          data = request.data.first(std::min<std::size_t>(fault->short_bytes, request.data.size()));
        }
        break;
    }
  }
  const Completion completion = controller_.Execute(request.queue, request.command, request.direction, data);
  if (completion.status == kNoAnswer) {
    Log(std::move(entry));
    return TimedOut<platform::NvmeResult>(lock, request.timeout_s);
  }
  if (!scratch.empty()) {
    std::copy_n(scratch.begin(), std::min<std::size_t>(fault->short_bytes, scratch.size()), request.data.begin());
  }
  result.ok = true;
  result.status = completion.status;
  result.dword0 = completion.dword0;
  entry.answered = true;
  entry.nvme_status = completion.status;
  if (wire_log_enabled_ && request.direction == DataDirection::FromDevice) entry.data.assign(request.data.begin(), request.data.end());
  Log(std::move(entry));
  return result;
}

platform::StorageQueryResult SimDrive::QueryStorage(const platform::StorageQuery& query) {
  const RequestUnderWay under_way(*this);
  std::unique_lock<std::mutex> lock(mutex_);
  platform::StorageQueryResult result;
  // The storage stack builds the admin command itself (with the standard's 0-based counts).
  WireEntry entry;
  entry.kind = WireEntry::Kind::Query;
  entry.queue = platform::NvmeQueue::Admin;
  entry.direction = DataDirection::FromDevice;
  if (query.kind == platform::StorageQueryKind::Identify) {
    entry.command[0] = 0x06;
    platform::SetCommandDword(entry.command, 1, query.request_sub_value);
    platform::SetCommandDword(entry.command, 10, query.request_value & 0xFF);
  } else {
    entry.command[0] = 0x02;
    platform::SetCommandDword(entry.command, 1, 0xFFFFFFFFu);
    const auto dwords = static_cast<std::uint32_t>(query.data.size() / 4);
    platform::SetCommandDword(entry.command, 10, (query.request_value & 0xFF) | ((dwords - 1) & 0xFFF) << 16);
  }
  if (!controller_.OnBus() || config_.attachment != Attachment::Direct) {
    result.error = controller_.OnBus() ? platform::kErrorNotSupported : platform::kErrorNoDevice;
    Log(std::move(entry));
    return result;
  }
  if (!BeginCommand()) {
    result.error = platform::kErrorNoDevice;
    Log(std::move(entry));
    return result;
  }
  const PhaseFault* fault = FaultFor(commands_, 0);
  if (fault != nullptr && fault->action != FaultAction::ShortTransfer) {
    Log(std::move(entry));
    if (fault->action == FaultAction::NoAnswer) {
      return TimedOut<platform::StorageQueryResult>(lock, kStorageQueryTimeoutS);
    } else {
      result.error = platform::kErrorIo;
    }
    return result;
  }
  std::vector<std::uint8_t> scratch(query.data.size(), 0);
  const Completion completion = controller_.Execute(platform::NvmeQueue::Admin, entry.command, DataDirection::FromDevice, scratch);
  result.status = completion.status;
  result.ok = completion.status == kNvmeSuccess;
  if (!result.ok) {
    result.error = platform::kErrorIo;
  } else {
    const std::size_t moved = fault != nullptr ? std::min<std::size_t>(fault->short_bytes, scratch.size()) : scratch.size();
    std::copy_n(scratch.begin(), moved, query.data.begin());
    // The stack reports the length of the data the page has.
    std::size_t length = moved;
    if (query.kind == platform::StorageQueryKind::LogPage) {
      length = std::min<std::size_t>(moved, platform::QueryLogPageBytes(query.request_value & 0xFF, scratch.size()));
    }
    result.data_length = static_cast<std::uint32_t>(length);
  }
  entry.answered = true;
  entry.nvme_status = completion.status;
  if (wire_log_enabled_) entry.data.assign(query.data.begin(), query.data.end());
  Log(std::move(entry));
  return result;
}

platform::DeviceNumberResult SimDrive::DeviceNumber() {
  std::lock_guard<std::mutex> lock(mutex_);
  platform::DeviceNumberResult result;
  if (!controller_.OnBus()) {
    result.error = platform::kErrorNoDevice;
    return result;
  }
  result.ok = true;
  result.number = config_.device_number;
  return result;
}

}  // namespace simdrive
