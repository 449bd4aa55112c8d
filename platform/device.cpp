#include "platform/device.h"

#include <atomic>
#include <map>
#include <memory>

#include "platform/thread_control.h"

namespace platform {
namespace {

std::atomic<DeviceBackend*> g_backend{nullptr};

constexpr int kErrorCancelled = 125;

// A device whose every request is refused, sending nothing, once the calling thread is asked
// to stop: a worker that was ended must not talk to its drive any more.
class StopAwareDevice : public Device {
 public:
  explicit StopAwareDevice(std::unique_ptr<Device> inner) : inner_(std::move(inner)) {}
  ScsiResult Scsi(const ScsiRequest& request) override {
    if (StopRequested()) return Refused<ScsiResult>();
    return inner_->Scsi(request);
  }
  NvmeResult Nvme(const NvmeRequest& request) override {
    if (StopRequested()) return Refused<NvmeResult>();
    return inner_->Nvme(request);
  }
  StorageQueryResult QueryStorage(const StorageQuery& query) override {
    if (StopRequested()) return Refused<StorageQueryResult>();
    return inner_->QueryStorage(query);
  }
  DeviceNumberResult DeviceNumber() override {
    if (StopRequested()) return Refused<DeviceNumberResult>();
    return inner_->DeviceNumber();
  }

 private:
  template <typename R>
  static R Refused() {
    R r;
    r.ok = false;
    r.error = kErrorCancelled;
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

// The calling thread's open sequence: its depth and the devices opened within it, by path.
struct Sequence {
  int depth = 0;
  std::map<std::string, std::shared_ptr<Device>> devices;
};

Sequence& ThreadSequence() {
  thread_local Sequence sequence;
  return sequence;
}

}  // namespace

DeviceSequence::DeviceSequence() { ++ThreadSequence().depth; }

DeviceSequence::~DeviceSequence() {
  Sequence& sequence = ThreadSequence();
  if (--sequence.depth == 0) sequence.devices.clear();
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
