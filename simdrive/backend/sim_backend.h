// The simulated device backend: a registry of simulated drives by path. Opening a path gives a
// device that forwards every request to its drive. Paths match without regard to case, as the
// physical-drive paths of the system are spelled both ways. Safe from many threads: the
// registry is split into buckets with a lock each, and a request takes only its drive's lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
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
  // Ties path to what it leads to now, as discovery does when it lists a disk: from then on the
  // path opens only while it leads to that same arrival of that drive. Each Add is a new arrival
  // (as a disk that leaves and comes back is a new disk to the kernel), so a path that another
  // drive took, or that its drive left and came back to, is refused until it is tied again.
  void Tie(const std::string& path);

  // DeviceBackend: null with kErrorNoEntry for an unknown path, kErrorNoDevice while the drive
  // is off the bus or the path no longer leads to what it was tied to.
  std::unique_ptr<Device> Open(const std::string& path, int* error) override;
  // "\\.\PhysicalDrive<n>"
  std::string PhysicalDrivePath(std::uint32_t number) override;
  // A directly attached drive is counted under its physical-drive path, whichever of its two
  // paths opened it; a bridged drive under its path.
  std::string DriveKey(const std::string& path) override;

 private:
  static constexpr std::size_t kBuckets = 256;
  struct Entry {
    std::shared_ptr<simdrive::SimDrive> drive;
    std::uint64_t arrival = 0;
  };
  struct Bucket {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, Entry> drives;
    std::unordered_map<std::string, std::uint64_t> ties;  // path -> the arrival it is tied to
  };
  Bucket& BucketFor(const std::string& key) const;
  void Put(const std::string& path, std::shared_ptr<simdrive::SimDrive> drive);

  mutable std::array<Bucket, kBuckets> buckets_;
  std::atomic<std::uint64_t> arrivals_{0};
};

// The process-wide simulated backend.
SimDeviceBackend& SimBackend();
// Chooses the simulated backend for the process.
void UseSimBackend();

}  // namespace platform
