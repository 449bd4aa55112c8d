/*
 * Keeps simulated drives in a registry keyed by lower-cased path and opens them as SimDevice
 * objects that forward requests to the shared drive. Put stamps each entry with a new arrival
 * number, Tie records the number a path has now, and Open refuses a tied path whose number has
 * changed. Devices and registry share ownership, so an open device keeps its drive alive after
 * Remove or Clear. UseSimBackend makes this registry the process's device backend.
 */
#include "simdrive/backend/sim_backend.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>

namespace platform {
namespace {

std::string KeyOf(const std::string& path) {
  std::string key = path;
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key;
}

// Only Scsi checks the transfer size and looks for another opener; the other requests go straight
// to the drive.
class SimDevice : public Device {
 public:
  // opened_ is read through drive_, as the parameter has been moved from by then. This relies on
  // drive_ being declared before opened_.
  explicit SimDevice(std::shared_ptr<simdrive::SimDrive> drive) : drive_(std::move(drive)), opened_(drive_->OpenedOnce()) {}
  ScsiResult Scsi(const ScsiRequest& request) override {
    // As the kernel's USB-storage host does: a transfer above the device's largest never leaves
    // the host.
    if (request.data.size() > kMaxBridgedTransferBytes) {
      // Reached only above the limit: a transfer of exactly 1,048,576 bytes still goes through.
      ScsiResult refused;
      refused.error = kErrorInvalid;
      return refused;
    }
    // As the Linux backend does: once another opener came to the drive while this device was
    // open, its commands may cross this one's phases; nothing more is sent and the request under
    // way fails.
    if (drive_->Opens() != opened_) return Crossed();
    const ScsiResult result = drive_->Scsi(request);
    // Checked again because an opener may have come while the request ran; the drive's result is
    // then discarded and busy returned.
    if (drive_->Opens() != opened_) return Crossed();
    return result;
  }
  NvmeResult Nvme(const NvmeRequest& request) override { return drive_->Nvme(request); }
  StorageQueryResult QueryStorage(const StorageQuery& query) override { return drive_->QueryStorage(query); }
  DeviceNumberResult DeviceNumber() override { return drive_->DeviceNumber(); }

 private:
  static ScsiResult Crossed() {
    ScsiResult refused;
    refused.error = kErrorBusy;
    return refused;
  }
  std::shared_ptr<simdrive::SimDrive> drive_;
  std::uint64_t opened_;
};

}  // namespace

SimDeviceBackend::Bucket& SimDeviceBackend::BucketFor(const std::string& key) const {
  // The key must come from KeyOf, or two spellings of one path could land in different buckets.
  return buckets_[std::hash<std::string>{}(key) % kBuckets];
}

void SimDeviceBackend::Put(const std::string& path, std::shared_ptr<simdrive::SimDrive> drive) {
  const std::string key = KeyOf(path);
  Bucket& bucket = BucketFor(key);
  std::unique_lock<std::shared_mutex> lock(bucket.mutex);
  // The counter is atomic because Puts to different buckets hold different locks. An existing tie
  // is left alone: it still holds the older number, which is what makes Open refuse the new
  // arrival.
  bucket.drives[key] = Entry{std::move(drive), ++arrivals_};
}

void SimDeviceBackend::Add(const std::string& path, std::shared_ptr<simdrive::SimDrive> drive) {
  // Goes first because the next Put moves the pointer away. The two paths get separate arrival
  // numbers, such as 7 and 8, so each path is tied on its own.
  if (drive && drive->GetAttachment() == simdrive::Attachment::Direct) Put(PhysicalDrivePath(drive->Number()), drive);
  Put(path, std::move(drive));
}

void SimDeviceBackend::Remove(const std::string& path) {
  // Looked up before the erase, since the drive's number is needed for its second path.
  auto drive = Find(path);
  const std::string key = KeyOf(path);
  {
    // This scope releases the lock before the second one is taken: both keys may fall in the same
    // bucket, and a thread must not lock a std::shared_mutex it already holds.
    Bucket& bucket = BucketFor(key);
    std::unique_lock<std::shared_mutex> lock(bucket.mutex);
    bucket.drives.erase(key);
  }
  if (drive && drive->GetAttachment() == simdrive::Attachment::Direct) {
    const std::string physical = KeyOf(PhysicalDrivePath(drive->Number()));
    Bucket& bucket = BucketFor(physical);
    std::unique_lock<std::shared_mutex> lock(bucket.mutex);
    auto it = bucket.drives.find(physical);
    // Erased only if it still leads to this drive; another drive with the same number may have
    // taken the path.
    if (it != bucket.drives.end() && it->second.drive == drive) bucket.drives.erase(it);
  }
}

void SimDeviceBackend::Clear() {
  for (auto& bucket : buckets_) {
    std::unique_lock<std::shared_mutex> lock(bucket.mutex);
    bucket.drives.clear();
    bucket.ties.clear();
  }
}

std::shared_ptr<simdrive::SimDrive> SimDeviceBackend::Find(const std::string& path) const {
  const std::string key = KeyOf(path);
  Bucket& bucket = BucketFor(key);
  std::shared_lock<std::shared_mutex> lock(bucket.mutex);
  auto it = bucket.drives.find(key);
  return it == bucket.drives.end() ? nullptr : it->second.drive;
}

void SimDeviceBackend::Tie(const std::string& path) {
  const std::string key = KeyOf(path);
  Bucket& bucket = BucketFor(key);
  std::unique_lock<std::shared_mutex> lock(bucket.mutex);
  auto it = bucket.drives.find(key);
  if (it == bucket.drives.end()) {
    // Tying a path that leads nowhere removes its tie, so it will open whatever drive is added
    // there later.
    bucket.ties.erase(key);
  } else {
    bucket.ties[key] = it->second.arrival;
  }
}

std::unique_ptr<Device> SimDeviceBackend::Open(const std::string& path, int* error) {
  std::shared_ptr<simdrive::SimDrive> drive;
  bool moved = false;
  {
    const std::string key = KeyOf(path);
    Bucket& bucket = BucketFor(key);
    std::shared_lock<std::shared_mutex> lock(bucket.mutex);
    auto it = bucket.drives.find(key);
    if (it != bucket.drives.end()) drive = it->second.drive;
    auto tie = bucket.ties.find(key);
    // The drive test comes first because the iterator may be the end of the map. A path without a
    // tie is never refused here; one tied to arrival 3 whose entry is now 5 is.
    moved = drive && tie != bucket.ties.end() && tie->second != it->second.arrival;
  }
  if (!drive) {
    if (error != nullptr) *error = kErrorNoEntry;
    return nullptr;
  }
  if (moved) {
    if (error != nullptr) *error = kErrorNoDevice;
    return nullptr;
  }
  if (!drive->Present()) {
    if (error != nullptr) *error = kErrorNoDevice;
    return nullptr;
  }
  if (error != nullptr) *error = kErrorNone;
  return std::make_unique<SimDevice>(std::move(drive));
}

std::string SimDeviceBackend::DriveKey(const std::string& path) {
  const auto drive = Find(path);
  // A direct drive with number 2 gives \\.\physicaldrive2 for either of its paths; an unknown path
  // falls through to its own lower-cased form.
  if (drive && drive->GetAttachment() == simdrive::Attachment::Direct) return KeyOf(PhysicalDrivePath(drive->Number()));
  return KeyOf(path);
}

std::string SimDeviceBackend::PhysicalDrivePath(std::uint32_t number) {
  return "\\\\.\\PhysicalDrive" + std::to_string(number);
}

SimDeviceBackend& SimBackend() {
  // Built on the first call and kept until the program ends, so the pointer given to
  // SetDeviceBackend stays valid.
  static SimDeviceBackend backend;
  return backend;
}

void UseSimBackend() { SetDeviceBackend(&SimBackend()); }

}  // namespace platform
