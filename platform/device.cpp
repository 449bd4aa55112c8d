#include "platform/device.h"

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/clock.h"
#include "platform/thread_control.h"

namespace platform {
namespace {

std::atomic<DeviceBackend*> g_backend{nullptr};

constexpr int kErrorCancelled = 125;

// The calling thread's open sequence: its depth, the devices opened within it, by path, and the
// drives its command is counted open on at the power gate.
struct Sequence {
  int depth = 0;
  std::map<std::string, std::shared_ptr<Device>> devices;
  std::set<std::string> counted;
};

Sequence& ThreadSequence() {
  thread_local Sequence sequence;
  return sequence;
}

}  // namespace

// A power change asked for or under way: the drives it changes (all of them when `all`).
struct PowerChange::Asked {
  bool all = false;
  std::set<std::string> drives;
  bool under_way = false;
  bool Covers(const std::string& drive) const { return all || drives.count(drive) != 0; }
};

namespace {

// The power gate's count: commands open per drive, and power changes asked for or under way.
// A drive's entry stays when its count falls to zero, so a drive's commands neither make nor
// free an entry each (the drives a station sees are few).
struct Gate {
  std::mutex mutex;
  int open = 0;
  std::map<std::string, int> open_on;
  std::list<const PowerChange::Asked*> changes;
  bool change_under_way = false;
};

Gate& TheGate() {
  static Gate gate;
  return gate;
}

std::string DriveKeyOf(const std::string& path) {
  DeviceBackend* backend = CurrentDeviceBackend();
  return backend != nullptr ? backend->DriveKey(path) : path;
}

// How often a command or a power change held at the gate looks again (system time).
constexpr std::uint32_t kGateStepMs = 5;

// True while a change keeps a new command on `drive` back. A change still waiting for a drive
// the calling thread's own command is open on cannot begin before that command ends: the
// command's further requests go on rather than wait for it.
bool HeldBack(const Gate& gate, const std::string& drive, const Sequence& sequence) {
  for (const PowerChange::Asked* change : gate.changes) {
    if (!change->Covers(drive)) continue;
    if (change->under_way) return true;
    bool waits_for_us = false;
    for (const std::string& mine : sequence.counted) waits_for_us = waits_for_us || change->Covers(mine);
    if (!waits_for_us) return true;
  }
  return false;
}

// True when the calling thread's open sequence has already sent a request of its command to
// `drive`: the command is under way there (a bridge holds a tunnelled command between its phases).
bool CommandUnderWayHere(const Sequence& sequence, const std::string& drive) {
  return sequence.depth > 0 && sequence.counted.count(drive) != 0;
}

// Counts the calling thread's command open on `drive` before its request goes to it. A request
// of a sequence whose command is already open on the drive goes on; a new command waits while a
// power change of its drive is asked for or under way. Returns kErrorNone, or why nothing may be
// sent. counter receives the drive's count at the gate (its entry stays for the gate's life), so
// the command's end need not look the drive up again.
int BeginCommand(const std::string& drive, std::uint32_t timeout_s, int** counter = nullptr) {
  Sequence& sequence = ThreadSequence();
  if (CommandUnderWayHere(sequence, drive)) return kErrorNone;
  Gate& gate = TheGate();
  // The clock is read only once a change holds the command back.
  std::optional<std::uint64_t> deadline;
  std::unique_lock<std::mutex> lock(gate.mutex);
  while (HeldBack(gate, drive, sequence)) {
    lock.unlock();
    if (!deadline) deadline = NowMs() + std::uint64_t{timeout_s} * 1000;
    if (StopRequested()) return kErrorCancelled;
    if (NowMs() >= *deadline) return kErrorTimedOut;
    SleepMs(kGateStepMs);
    lock.lock();
  }
  ++gate.open;
  int& on = gate.open_on[drive];
  ++on;
  if (counter != nullptr) *counter = &on;
  if (sequence.depth > 0) sequence.counted.insert(drive);
  return kErrorNone;
}

void EndOpenCommand(const std::string& drive) {
  Gate& gate = TheGate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  --gate.open;
  const auto on = gate.open_on.find(drive);
  if (on != gate.open_on.end() && on->second > 0) --on->second;
}

// After a request: a command outside a sequence ends with it; within one, with the sequence.
void EndCommand(const std::string& drive, int* counter) {
  if (ThreadSequence().depth > 0) return;
  if (counter == nullptr) return EndOpenCommand(drive);
  Gate& gate = TheGate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  --gate.open;
  if (*counter > 0) --*counter;
}

// True while a command is open on a drive the change names.
bool OpenUnder(const Gate& gate, const PowerChange::Asked& change) {
  if (change.all) return gate.open > 0;
  for (const std::string& drive : change.drives) {
    const auto on = gate.open_on.find(drive);
    if (on != gate.open_on.end() && on->second > 0) return true;
  }
  return false;
}

// A device whose requests are refused, sending nothing, once the calling thread is asked to stop:
// a worker that was ended must not talk to its drive any more. The rest of a command already
// under way on the drive still goes: a bridge keeps a tunnelled command whose next phase never
// comes waiting, the drive counts it open, and the power gate, which counts the command ended
// with its sequence, would let a power change cut it. Every request passes the power gate.
class StopAwareDevice : public Device {
 public:
  StopAwareDevice(std::unique_ptr<Device> inner, std::string drive)
      : inner_(std::move(inner)), drive_(std::move(drive)) {}
  ScsiResult Scsi(const ScsiRequest& request) override {
    return Gated<ScsiResult>(request.timeout_s, [&] { return inner_->Scsi(request); });
  }
  NvmeResult Nvme(const NvmeRequest& request) override {
    return Gated<NvmeResult>(request.timeout_s, [&] { return inner_->Nvme(request); });
  }
  StorageQueryResult QueryStorage(const StorageQuery& query) override {
    return Gated<StorageQueryResult>(kQueryTimeoutS, [&] { return inner_->QueryStorage(query); });
  }
  DeviceNumberResult DeviceNumber() override {
    return Gated<DeviceNumberResult>(kQueryTimeoutS, [&] { return inner_->DeviceNumber(); });
  }

 private:
  // The storage stack's own requests carry the driver's time-out.
  static constexpr std::uint32_t kQueryTimeoutS = 10;
  template <typename R, typename F>
  R Gated(std::uint32_t timeout_s, F&& send) {
    if (StopRequested() && !CommandUnderWayHere(ThreadSequence(), drive_)) return Refused<R>(kErrorCancelled);
    int* counter = nullptr;
    const int refused = BeginCommand(drive_, timeout_s, &counter);
    if (refused != kErrorNone) return Refused<R>(refused);
    R result = send();
    EndCommand(drive_, counter);
    return result;
  }
  template <typename R>
  static R Refused(int error) {
    R r;
    r.ok = false;
    r.error = error;
    return r;
  }
  std::unique_ptr<Device> inner_;
  std::string drive_;  // the drive's key at the power gate
};

// A device opened within a sequence, handed out to each OpenDevice of its path; the sequence
// keeps it open.
class SharedDevice : public Device {
 public:
  explicit SharedDevice(std::shared_ptr<Device> inner) : inner_(std::move(inner)) {}
  ScsiResult Scsi(const ScsiRequest& request) override { return inner_->Scsi(request); }
  NvmeResult Nvme(const NvmeRequest& request) override { return inner_->Nvme(request); }
  StorageQueryResult QueryStorage(const StorageQuery& query) override { return inner_->QueryStorage(query); }
  DeviceNumberResult DeviceNumber() override { return inner_->DeviceNumber(); }

 private:
  std::shared_ptr<Device> inner_;
};

}  // namespace

DeviceSequence::DeviceSequence() { ++ThreadSequence().depth; }

DeviceSequence::~DeviceSequence() {
  Sequence& sequence = ThreadSequence();
  if (--sequence.depth != 0) return;
  sequence.devices.clear();
  for (const std::string& drive : std::exchange(sequence.counted, {})) EndOpenCommand(drive);
}

PowerChange::PowerChange(const std::vector<std::string>& drive_paths) : asked_(std::make_unique<Asked>()) {
  asked_->all = drive_paths.empty();
  for (const std::string& path : drive_paths) asked_->drives.insert(DriveKeyOf(path));
  Gate& gate = TheGate();
  std::unique_lock<std::mutex> lock(gate.mutex);
  gate.changes.push_back(asked_.get());
  // One change at a time is under way (a board makes one command at a time).
  while (OpenUnder(gate, *asked_) || gate.change_under_way) {
    lock.unlock();
    const bool slept = SleepMs(kGateStepMs);
    lock.lock();
    if (!slept) {
      gate.changes.remove(asked_.get());
      return;
    }
  }
  gate.change_under_way = true;
  asked_->under_way = true;
  held_ = true;
}

PowerChange::~PowerChange() {
  if (!held_) return;
  Gate& gate = TheGate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  gate.change_under_way = false;
  gate.changes.remove(asked_.get());
}

DriveJob::DriveJob(const std::string& path, std::uint32_t timeout_s) : drive_(DriveKeyOf(path)) {
  Gate& gate = TheGate();
  // A job belongs to no thread's sequence: every change of its drive keeps it back.
  const Sequence none;
  std::optional<std::uint64_t> deadline;
  std::unique_lock<std::mutex> lock(gate.mutex);
  while (HeldBack(gate, drive_, none)) {
    lock.unlock();
    if (!deadline) deadline = NowMs() + std::uint64_t{timeout_s} * 1000;
    if (StopRequested() || NowMs() >= *deadline) return;
    SleepMs(kGateStepMs);
    lock.lock();
  }
  ++gate.open;
  ++gate.open_on[drive_];
  begun_ = true;
}

DriveJob::~DriveJob() {
  if (begun_) EndOpenCommand(drive_);
}

int OpenDriveCommands() {
  Gate& gate = TheGate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  return gate.open;
}

int OpenDriveCommands(const std::string& path) {
  const std::string drive = DriveKeyOf(path);
  Gate& gate = TheGate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  const auto on = gate.open_on.find(drive);
  return on == gate.open_on.end() ? 0 : on->second;
}

bool PowerChangeWaitsForCommands() {
  Gate& gate = TheGate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  for (const PowerChange::Asked* change : gate.changes) {
    if (!change->under_way && OpenUnder(gate, *change)) return true;
  }
  return false;
}

bool PowerChangePending() {
  Gate& gate = TheGate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  return !gate.changes.empty();
}

bool PowerChangePending(const std::string& path) {
  const std::string drive = DriveKeyOf(path);
  Gate& gate = TheGate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  for (const PowerChange::Asked* change : gate.changes) {
    if (change->Covers(drive)) return true;
  }
  return false;
}

void SetDeviceBackend(DeviceBackend* backend) { g_backend.store(backend, std::memory_order_release); }

DeviceBackend* CurrentDeviceBackend() { return g_backend.load(std::memory_order_acquire); }

std::unique_ptr<Device> OpenDevice(const std::string& path, int* error) {
  DeviceBackend* backend = CurrentDeviceBackend();
  if (backend == nullptr) {
    if (error != nullptr) *error = kErrorNoDevice;
    return nullptr;
  }
  Sequence& sequence = ThreadSequence();
  std::string drive = backend->DriveKey(path);
  // A thread that was asked to stop sends nothing more to any drive, but for the rest of the
  // command its open sequence has under way there (on the device the sequence opened).
  const bool stopped = StopRequested();
  if (sequence.depth > 0) {
    const auto held = sequence.devices.find(path);
    if (held != sequence.devices.end() && (!stopped || CommandUnderWayHere(sequence, drive))) {
      if (error != nullptr) *error = kErrorNone;
      return std::make_unique<StopAwareDevice>(std::make_unique<SharedDevice>(held->second), std::move(drive));
    }
  }
  if (stopped) {
    if (error != nullptr) *error = kErrorCancelled;
    return nullptr;
  }
  int local_error = kErrorNone;
  auto device = backend->Open(path, &local_error);
  if (device == nullptr && local_error == kErrorNone) local_error = kErrorNoDevice;
  if (error != nullptr) *error = device ? kErrorNone : local_error;
  if (device == nullptr) return nullptr;
  if (sequence.depth > 0) {
    std::shared_ptr<Device> shared(std::move(device));
    sequence.devices[path] = shared;
    return std::make_unique<StopAwareDevice>(std::make_unique<SharedDevice>(std::move(shared)), std::move(drive));
  }
  return std::make_unique<StopAwareDevice>(std::move(device), std::move(drive));
}

DriveHold::DriveHold(const std::string& path) {
  DeviceBackend* backend = CurrentDeviceBackend();
  if (backend == nullptr || StopRequested()) return;
  held_ = backend->Hold(path, &error_);
  if (error_ == kErrorBusy) refusal_ = backend->HoldRefusal(path);
}

std::string PhysicalDrivePath(std::uint32_t number) {
  DeviceBackend* backend = CurrentDeviceBackend();
  return backend ? backend->PhysicalDrivePath(number) : std::string();
}

}  // namespace platform
