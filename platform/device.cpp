#include "platform/device.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/thread_control.h"

namespace platform {
namespace {

std::atomic<DeviceBackend*> g_backend{nullptr};

constexpr int kErrorCancelled = 125;

// The calling thread's open sequence: its depth, the devices opened within it, by path, and
// whether its command is counted open at the power gate.
struct Sequence {
  int depth = 0;
  std::map<std::string, std::shared_ptr<Device>> devices;
  bool counted = false;
};

Sequence& ThreadSequence() {
  thread_local Sequence sequence;
  return sequence;
}

// The power gate's count: commands open on the drives, and power changes asked for or under way.
struct Gate {
  std::mutex mutex;
  int open = 0;
  int changes_asked = 0;
  bool change_under_way = false;
};

Gate& TheGate() {
  static Gate gate;
  return gate;
}

// How often a command or a power change held at the gate looks again (system time).
constexpr std::uint32_t kGateStepMs = 5;

// Counts the calling thread's command open before its request goes to the drive. A request of a
// sequence whose command is already open goes on; a new command waits while a power change is
// asked for or under way. Returns kErrorNone, or why nothing may be sent.
int BeginCommand(std::uint32_t timeout_s) {
  Sequence& sequence = ThreadSequence();
  if (sequence.depth > 0 && sequence.counted) return kErrorNone;
  Gate& gate = TheGate();
  const std::uint64_t deadline = NowMs() + std::uint64_t{timeout_s} * 1000;
  std::unique_lock<std::mutex> lock(gate.mutex);
  while (gate.changes_asked > 0) {
    lock.unlock();
    if (StopRequested()) return kErrorCancelled;
    if (NowMs() >= deadline) return kErrorTimedOut;
    SleepMs(kGateStepMs);
    lock.lock();
  }
  ++gate.open;
  if (sequence.depth > 0) sequence.counted = true;
  return kErrorNone;
}

void EndOpenCommand() {
  Gate& gate = TheGate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  --gate.open;
}

// After a request: a command outside a sequence ends with it; within one, with the sequence.
void EndCommand() {
  if (ThreadSequence().depth > 0) return;
  EndOpenCommand();
}

// A device whose every request is refused, sending nothing, once the calling thread is asked
// to stop: a worker that was ended must not talk to its drive any more. Every request passes
// the power gate.
class StopAwareDevice : public Device {
 public:
  explicit StopAwareDevice(std::unique_ptr<Device> inner) : inner_(std::move(inner)) {}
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
  static R Gated(std::uint32_t timeout_s, F&& send) {
    if (StopRequested()) return Refused<R>(kErrorCancelled);
    const int refused = BeginCommand(timeout_s);
    if (refused != kErrorNone) return Refused<R>(refused);
    R result = send();
    EndCommand();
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
  if (sequence.counted) {
    sequence.counted = false;
    EndOpenCommand();
  }
}

PowerChange::PowerChange() {
  Gate& gate = TheGate();
  std::unique_lock<std::mutex> lock(gate.mutex);
  ++gate.changes_asked;
  while (gate.open > 0 || gate.change_under_way) {
    lock.unlock();
    const bool slept = SleepMs(kGateStepMs);
    lock.lock();
    if (!slept) {
      --gate.changes_asked;
      return;
    }
  }
  gate.change_under_way = true;
  held_ = true;
}

PowerChange::~PowerChange() {
  if (!held_) return;
  Gate& gate = TheGate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  gate.change_under_way = false;
  --gate.changes_asked;
}

int OpenDriveCommands() {
  Gate& gate = TheGate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  return gate.open;
}

bool PowerChangePending() {
  Gate& gate = TheGate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  return gate.changes_asked > 0;
}

void SetDeviceBackend(DeviceBackend* backend) { g_backend.store(backend, std::memory_order_release); }

DeviceBackend* CurrentDeviceBackend() { return g_backend.load(std::memory_order_acquire); }

std::unique_ptr<Device> OpenDevice(const std::string& path, int* error) {
  DeviceBackend* backend = CurrentDeviceBackend();
  // A thread that was asked to stop sends nothing more to any drive.
  if (backend == nullptr || StopRequested()) {
    if (error != nullptr) *error = backend == nullptr ? kErrorNoDevice : kErrorCancelled;
    return nullptr;
  }
  Sequence& sequence = ThreadSequence();
  if (sequence.depth > 0) {
    const auto held = sequence.devices.find(path);
    if (held != sequence.devices.end()) {
      if (error != nullptr) *error = kErrorNone;
      return std::make_unique<StopAwareDevice>(std::make_unique<SharedDevice>(held->second));
    }
  }
  int local_error = kErrorNone;
  auto device = backend->Open(path, &local_error);
  if (device == nullptr && local_error == kErrorNone) local_error = kErrorNoDevice;
  if (error != nullptr) *error = device ? kErrorNone : local_error;
  if (device == nullptr) return nullptr;
  if (sequence.depth > 0) {
    std::shared_ptr<Device> shared(std::move(device));
    sequence.devices[path] = shared;
    return std::make_unique<StopAwareDevice>(std::make_unique<SharedDevice>(std::move(shared)));
  }
  return std::make_unique<StopAwareDevice>(std::move(device));
}

DriveHold::DriveHold(const std::string& path) {
  DeviceBackend* backend = CurrentDeviceBackend();
  if (backend != nullptr && !StopRequested()) held_ = backend->Hold(path, &error_);
}

std::string PhysicalDrivePath(std::uint32_t number) {
  DeviceBackend* backend = CurrentDeviceBackend();
  return backend ? backend->PhysicalDrivePath(number) : std::string();
}

}  // namespace platform
