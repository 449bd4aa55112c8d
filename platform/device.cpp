#include "platform/device.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<DeviceBackend*> g_backend{nullptr};

}  // namespace

void SetDeviceBackend(DeviceBackend* backend) { g_backend.store(backend, std::memory_order_release); }

DeviceBackend* CurrentDeviceBackend() { return g_backend.load(std::memory_order_acquire); }

std::unique_ptr<Device> OpenDevice(const std::string& path, int* error) {
  DeviceBackend* backend = CurrentDeviceBackend();
  if (backend == nullptr) {
    if (error != nullptr) *error = kErrorNoDevice;
    return nullptr;
  }
  int local_error = kErrorNone;
  auto device = backend->Open(path, &local_error);
  if (device == nullptr && local_error == kErrorNone) local_error = kErrorNoDevice;
  if (error != nullptr) *error = device ? kErrorNone : local_error;
  return device;
}

std::string PhysicalDrivePath(std::uint32_t number) {
  DeviceBackend* backend = CurrentDeviceBackend();
  return backend ? backend->PhysicalDrivePath(number) : std::string();
}

}  // namespace platform
