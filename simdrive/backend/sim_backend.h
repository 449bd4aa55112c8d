// The simulated device backend: a registry of simulated drives by path. Opening a path gives a
// device that forwards every request to its drive. Paths match without regard to case, as the
// physical-drive paths of the system are spelled both ways. Safe from many threads: the
// registry is split into buckets with a lock each, and a request takes only its drive's lock.
#pragma once

#include <array>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "platform/device.h"
#include "simdrive/sim_drive.h"

namespace platform {

// The largest SCSI transfer the host takes for a drive behind a USB bridge: the kernel's
// usb-storage driver allows 2,048 sectors at SuperSpeed (120 KiB at high speed) and refuses a
// larger request without sending it.
inline constexpr std::size_t kMaxBridgedTransferBytes = 2048 * 512;

class SimDeviceBackend : public DeviceBackend {
 public:
  // Makes the drive reachable at path; a directly attached drive is also reachable at the
  // physical-drive path of its device number. Replaces what was there.
  void Add(const std::string& path, std::shared_ptr<simdrive::SimDrive> drive);
  void Remove(const std::string& path);
  void Clear();
  // The drive at path, or null (shared with the registry).
  std::shared_ptr<simdrive::SimDrive> Find(const std::string& path) const;

  // DeviceBackend: null with kErrorNoEntry for an unknown path, kErrorNoDevice while the drive
  // is off the bus.
  std::unique_ptr<Device> Open(const std::string& path, int* error) override;
  // "\\.\PhysicalDrive<n>"
  std::string PhysicalDrivePath(std::uint32_t number) override;

 private:
  static constexpr std::size_t kBuckets = 256;
  struct Bucket {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<simdrive::SimDrive>> drives;
  };
  Bucket& BucketFor(const std::string& key) const;
  void Put(const std::string& path, std::shared_ptr<simdrive::SimDrive> drive);

  mutable std::array<Bucket, kBuckets> buckets_;
};

// The process-wide simulated backend.
SimDeviceBackend& SimBackend();
// Chooses the simulated backend for the process.
void UseSimBackend();

}  // namespace platform
