/*
 * Keeps hubs, ports and plugged devices in memory and answers hub requests, disk lists, HID opens
 * and device events from that one table. Plug and Unplug change the table under mutex_, release
 * it, and then call the listeners under dispatch_mutex_, so a listener can query the host again.
 * The plug order given to a device at Plug ties the views together: its driver key, HID path and
 * disk numbers are all derived from it. Hub handles and subscriptions keep a reference to the
 * host, which must outlive them.
 */
#include "simdrive/backend/usb_sim.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/clock.h"
#include "simdrive/backend/sim_backend.h"
#include "simdrive/backend/volumes_sim.h"
#include "simdrive/power_board.h"

namespace platform::sim {
namespace {

constexpr int kErrorNotFound = ENOENT;

// The cast to unsigned char matters because std::tower-style character functions such as
// std::tolower are undefined for negative char values.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Plug order 3 gives "{sim-usb-device}\3". A device plugged in again gets a new order, so its
// earlier key no longer matches anything.
std::string DriverKeyOf(std::uint32_t plug_order) { return "{sim-usb-device}\\" + std::to_string(plug_order); }
std::string HidPathOf(std::uint32_t plug_order) { return "sim/hid/" + std::to_string(plug_order); }

}  // namespace

// ---- Hub handle ---------------------------------------------------------------------------

class SimHubHandle final : public UsbHub {
 public:
  // Keeps the hub's index rather than a pointer, because hubs_ can reallocate when another hub is
  // added.
  SimHubHandle(SimUsb& usb, int hub, int handle) : usb_(usb), hub_(hub), handle_(handle) {}

  int Handle() const override { return handle_; }

  std::optional<int> NumberOfPorts() override {
    std::lock_guard<std::mutex> lock(usb_.mutex_);
    // Failing also counts the request, so it runs before any lookup; port 0 stands for a request
    // about the hub as a whole.
    if (usb_.Failing(hub_, SimHubRequest::kNodeInformation, 0)) return std::nullopt;
    return static_cast<int>(usb_.hubs_[hub_].ports.size());
  }

  std::optional<UsbConnectionInfo> ConnectionInformation(int index) override {
    std::lock_guard<std::mutex> lock(usb_.mutex_);
    if (usb_.Failing(hub_, SimHubRequest::kConnectionInformation, index)) return std::nullopt;
    const SimUsb::Port* port = usb_.PortAt(hub_, index);
    if (port == nullptr) return std::nullopt;
    // An empty port still gets an answer, with the default values of info. No answer means a
    // failed request or an index outside 1 to the number of ports.
    UsbConnectionInfo info;
    if (port->child_hub >= 0) {
      info.status = UsbConnectionStatus::kDeviceConnected;
      info.device_is_hub = true;
    } else if (port->device) {
      info.status = port->device->status;
    }
    return info;
  }

  std::optional<std::string> ConnectionName(int index) override {
    std::lock_guard<std::mutex> lock(usb_.mutex_);
    if (usb_.Failing(hub_, SimHubRequest::kConnectionName, index)) return std::nullopt;
    const SimUsb::Port* port = usb_.PortAt(hub_, index);
    if (port == nullptr) return std::nullopt;
    // Same form as HubPath, so a hub walk can hand this name to OpenHub and go one level down.
    if (port->child_hub >= 0) return "sim/usb/hub" + std::to_string(port->child_hub);
    if (!port->device) return std::nullopt;
    // The "/port" ending keeps OpenHub from taking a device's name for a hub: it accepts only
    // digits after the prefix.
    return "sim/usb/hub" + std::to_string(hub_) + "/port" + std::to_string(index);
  }

  // Does not go through Failing, so these requests are neither counted nor made to fail by a
  // fault.
  std::optional<std::string> DriverKeyName(int index) override {
    std::lock_guard<std::mutex> lock(usb_.mutex_);
    const SimUsb::Port* port = usb_.PortAt(hub_, index);
    if (port == nullptr || !port->device) return std::nullopt;
    // An empty string says a device is present but has no driver key, unlike nullopt, which says
    // there is no device on the port.
    if (port->device->instance_id.empty()) return std::string();
    return DriverKeyOf(port->plug_order);
  }

 private:
  SimUsb& usb_;
  int hub_;
  int handle_;
};

// ---- Subscription -------------------------------------------------------------------------

class SimUsb::Subscription final : public DeviceEventSubscription {
 public:
  Subscription(SimUsb& usb, std::uint64_t id) : usb_(usb), id_(id) {}
  // Unsubscribe waits for a dispatch running on another thread, so once this returns the listener
  // is no longer being called there. Within a callback on the same thread it passes straight
  // through, as the dispatch mutex is recursive.
  ~Subscription() override { usb_.Unsubscribe(id_); }

 private:
  SimUsb& usb_;
  std::uint64_t id_;
};

// ---- Topology -----------------------------------------------------------------------------

SimUsb::~SimUsb() {
  for (const Hub& hub : hubs_) {
    for (const Port& port : hub.ports) {
      // The same condition as in Plug, so just the paths that were registered there are taken out.
      if (port.device && port.device->drive && !port.device->disk_path.empty()) {
        platform::SimBackend().Remove(port.device->disk_path);
      }
    }
  }
}

int SimUsb::AddRootHub(int ports) {
  std::lock_guard<std::mutex> lock(mutex_);
  Hub hub;
  hub.root = true;
  // A negative port count gives a hub without ports instead of a huge size after the cast.
  hub.ports.resize(static_cast<std::size_t>(std::max(ports, 0)));
  hubs_.push_back(std::move(hub));
  return static_cast<int>(hubs_.size()) - 1;
}

// The new hub becomes one more entry in hubs_, linked from the parent's port by its index. No
// arrival is raised for it.
int SimUsb::AddHub(int parent_hub, int port, int ports) {
  std::lock_guard<std::mutex> lock(mutex_);
  Port* slot = const_cast<Port*>(PortAt(parent_hub, port));
  // A port holds either a child hub or a device, never both; Plug makes the same check.
  if (slot == nullptr || slot->child_hub >= 0 || slot->device) throw std::invalid_argument("port not free");
  Hub hub;
  hub.ports.resize(static_cast<std::size_t>(std::max(ports, 0)));
  hubs_.push_back(std::move(hub));
  const int id = static_cast<int>(hubs_.size()) - 1;
  // PortAt's pointer may have moved with the vector.
  hubs_[parent_hub].ports[port - 1].child_hub = id;
  return id;
}

void SimUsb::Plug(int hub, int port, SimUsbDevice device) {
  // The identifier is copied here because the device is moved into the port before the event is
  // raised.
  DeviceEvent event{DeviceEventKind::kArrival, device.instance_id};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Port* slot = const_cast<Port*>(PortAt(hub, port));
    if (slot == nullptr || slot->child_hub >= 0 || slot->device) throw std::invalid_argument("port not free");
    // Registered before the port is filled, so if Add throws, the port is still free.
    if (device.drive && !device.disk_path.empty()) platform::SimBackend().Add(device.disk_path, device.drive);
    slot->device = std::move(device);
    // Each plugging takes a fresh number, which fixes the device's place in the lists and its
    // derived names.
    slot->plug_order = next_plug_order_++;
  }
  // Raised after mutex_ is released: it is not recursive, so a listener that asks for the disk
  // list would otherwise deadlock.
  Raise(event);
}

void SimUsb::Unplug(int hub, int port) {
  DeviceEvent event{DeviceEventKind::kRemovalComplete, {}};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Port* slot = const_cast<Port*>(PortAt(hub, port));
    // A missing port, an empty one or one holding a hub is ignored without an event, whereas Plug
    // throws for a port it cannot use.
    if (slot == nullptr || !slot->device) return;
    // Must be copied before the reset below destroys the device.
    event.instance_id = slot->device->instance_id;
    if (slot->device->drive && !slot->device->disk_path.empty()) platform::SimBackend().Remove(slot->device->disk_path);
    slot->device.reset();
    slot->plug_order = 0;
  }
  Raise(event);
}

// Takes no lock because it reads no shared state; HubInterfaces calls it while already holding
// mutex_.
std::string SimUsb::HubPath(int hub) const { return "sim/usb/hub" + std::to_string(hub); }

void SimUsb::FailRequests(int hub, SimHubRequest request, int times, int port) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (hub < 0 || hub >= static_cast<int>(hubs_.size())) return;
  // Faults are tried in the order they were added, so an earlier match is used up before a later
  // one takes effect.
  hubs_[hub].faults.push_back(Fault{request, port, times});
}

// The count includes requests that failed. An OpenHub call whose path names no existing hub is not
// counted.
int SimUsb::RequestCount(int hub, SimHubRequest request) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (hub < 0 || hub >= static_cast<int>(hubs_.size())) return 0;
  const auto found = hubs_[hub].counts.find(request);
  return found == hubs_[hub].counts.end() ? 0 : found->second;
}

void SimUsb::SetDiskInterfacesUnlistable(bool unlistable) {
  std::lock_guard<std::mutex> lock(mutex_);
  disks_unlistable_ = unlistable;
}

void SimUsb::SetUnreadableDiskDetail(std::optional<std::size_t> index) {
  std::lock_guard<std::mutex> lock(mutex_);
  unreadable_detail_ = index;
}

void SimUsb::SetHidUnlistable(bool unlistable) {
  std::lock_guard<std::mutex> lock(mutex_);
  hid_unlistable_ = unlistable;
}

void SimUsb::AddLooseDisk(DiskDriveDevice drive, DiskInterface disk_interface) {
  std::lock_guard<std::mutex> lock(mutex_);
  loose_disks_.emplace_back(std::move(drive), std::move(disk_interface));
}

// The hub index is not checked here: callers pass one that OpenHub has validated, and hubs are
// never removed.
bool SimUsb::Failing(int hub, SimHubRequest request, int port) {
  Hub& record = hubs_[hub];
  ++record.counts[request];
  for (Fault& fault : record.faults) {
    if (fault.request != request || fault.remaining == 0) continue;
    // A fault for port 0 matches every port. One set for port 3 on kOpen never matches, since that
    // request passes port 0.
    if (fault.port != 0 && fault.port != port) continue;
    // With times 2, remaining goes 2, 1, 0 and the third request passes. kAlways is negative, so
    // it is never counted down. One request uses up at most one fault.
    if (fault.remaining > 0) --fault.remaining;
    return true;
  }
  return false;
}

// Hubs count from 0 but ports from 1, so port 4 is ports[3]. The pointer is good only until hubs_
// grows, and the caller must hold mutex_.
const SimUsb::Port* SimUsb::PortAt(int hub, int port) const {
  if (hub < 0 || hub >= static_cast<int>(hubs_.size())) return nullptr;
  const auto& ports = hubs_[hub].ports;
  if (port < 1 || port > static_cast<int>(ports.size())) return nullptr;
  return &ports[port - 1];
}

std::vector<SimUsb::Placed> SimUsb::PlacedDevices() const {
  std::vector<std::pair<std::uint32_t, Placed>> found;
  for (int hub = 0; hub < static_cast<int>(hubs_.size()); ++hub) {
    for (int port = 1; port <= static_cast<int>(hubs_[hub].ports.size()); ++port) {
      const Port& slot = hubs_[hub].ports[port - 1];
      // Points into hubs_, so the result must not be used after mutex_ is released.
      if (slot.device) found.push_back({slot.plug_order, Placed{hub, port, &*slot.device}});
    }
  }
  // Sorting by plug order makes the lists follow the sequence of plugging, not the position of the
  // ports.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Placed> placed;
  for (const auto& entry : found) placed.push_back(entry.second);
  return placed;
}

std::vector<UsbHubInterface> SimUsb::HubInterfaces() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<UsbHubInterface> list;
  // Child hubs are listed too; the root flag tells them apart.
  for (int hub = 0; hub < static_cast<int>(hubs_.size()); ++hub) list.push_back({HubPath(hub), hubs_[hub].root});
  return list;
}

std::unique_ptr<UsbHub> SimUsb::OpenHub(const std::string& path, int& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string prefix = "sim/usb/hub";
  int hub = -1;
  // Digits only, and at most eight of them, so std::stoi can neither throw nor overflow.
  // "sim/usb/hub2" gives hub 2, while "sim/usb/hub2/port1" is refused.
  if (path.rfind(prefix, 0) == 0 && path.size() > prefix.size() &&
      path.find_first_not_of("0123456789", prefix.size()) == std::string::npos && path.size() - prefix.size() < 9) {
    hub = std::stoi(path.substr(prefix.size()));
  }
  if (hub < 0 || hub >= static_cast<int>(hubs_.size())) {
    error = kErrorNotFound;
    return nullptr;
  }
  if (Failing(hub, SimHubRequest::kOpen, 0)) {
    error = EIO;
    return nullptr;
  }
  return std::make_unique<SimHubHandle>(*this, hub, next_handle_++);
}

std::optional<std::string> SimUsb::DeviceIdByDriverKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Both sides are lowered, so the key matches whatever its letter case.
  const std::string wanted = Lower(key);
  for (const Placed& placed : PlacedDevices()) {
    const Port& slot = hubs_[placed.hub].ports[placed.port - 1];
    // Such a device reports an empty driver key, so no key may lead to it.
    if (placed.device->instance_id.empty()) continue;
    if (Lower(DriverKeyOf(slot.plug_order)) == wanted) return placed.device->instance_id;
  }
  return std::nullopt;
}

std::vector<DiskDriveDevice> SimUsb::DiskDrives() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<DiskDriveDevice> drives;
  for (const Placed& placed : PlacedDevices()) {
    if (placed.device->disk_device_id.empty()) continue;
    const std::uint32_t order = hubs_[placed.hub].ports[placed.port - 1].plug_order;
    // Plug order 3 gives the numbers 1003 and 2003. DiskInterfaces uses the same 1000 + order,
    // which lets the two lists be matched.
    drives.push_back({placed.device->disk_device_id, 1000 + order, placed.device->instance_id, 2000 + order});
  }
  for (const auto& loose : loose_disks_) drives.push_back(loose.first);
  return drives;
}

std::optional<std::vector<DiskInterface>> SimUsb::DiskInterfaces() {
  std::lock_guard<std::mutex> lock(mutex_);
  // No list at all, which differs from an empty list when no disk is plugged in.
  if (disks_unlistable_) return std::nullopt;
  std::vector<DiskInterface> list;
  for (const Placed& placed : PlacedDevices()) {
    if (placed.device->disk_path.empty()) continue;
    const std::uint32_t order = hubs_[placed.hub].ports[placed.port - 1].plug_order;
    list.push_back({true, placed.device->disk_path, placed.device->disk_path, 1000 + order});
    // As the Linux station ties a listed disk: the path leads to this drive until it is listed again.
    platform::SimBackend().Tie(placed.device->disk_path);
  }
  for (const auto& loose : loose_disks_) list.push_back(loose.second);
  // The index runs over the finished list, plugged disks first and loose ones after. The entry
  // stays listed, and an index past the end changes nothing.
  if (unreadable_detail_ && *unreadable_detail_ < list.size()) list[*unreadable_detail_].detail_readable = false;
  return list;
}

std::optional<std::vector<std::string>> SimUsb::DevicePaths() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (hid_unlistable_) return std::nullopt;
  std::vector<std::string> paths;
  for (const Placed& placed : PlacedDevices()) {
    if (placed.device->hid) paths.push_back(HidPathOf(hubs_[placed.hub].ports[placed.port - 1].plug_order));
  }
  return paths;
}

namespace {

// An open HID device: WriteReport passes a report to the device and queues its reply, and
// ReadReport hands the replies out oldest first.
class SimHidHandle final : public HidDevice {
 public:
  explicit SimHidHandle(std::shared_ptr<simdrive::SimHidDevice> device) : device_(std::move(device)) {}
  std::optional<HidAttributes> Attributes() override { return device_->Attributes(); }
  bool WriteReport(const std::uint8_t* report, std::size_t length) override {
    std::vector<std::uint8_t> reply;
    if (!device_->Write(report, length, reply)) return false;
    if (!reply.empty()) replies_.push_back(std::move(reply));
    return true;
  }
  bool ReadReport(std::uint8_t* report, std::size_t length, std::uint32_t wait_ms) override {
    if (report == nullptr || length != simdrive::kHidReportLength) return false;
    if (replies_.empty()) {
      // Replies arrive only through WriteReport on this handle, so an empty queue waits out the
      // whole time and then fails like a timed-out read.
      platform::SleepMs(wait_ms);  // nothing comes
      return false;
    }
    std::memcpy(report, replies_.front().data(), simdrive::kHidReportLength);
    replies_.erase(replies_.begin());
    return true;
  }

 private:
  // Shared ownership keeps the device alive for this handle even after it is unplugged.
  std::shared_ptr<simdrive::SimHidDevice> device_;
  // Belongs to this handle, so another handle on the same device does not see these replies.
  std::vector<std::vector<std::uint8_t>> replies_;
};

}  // namespace

std::unique_ptr<HidDevice> SimUsb::Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Placed& placed : PlacedDevices()) {
    if (!placed.device->hid) continue;
    // The path carries the plug order, so one listed before the device was replugged opens
    // nothing.
    if (HidPathOf(hubs_[placed.hub].ports[placed.port - 1].plug_order) == path) {
      return std::make_unique<SimHidHandle>(placed.device->hid);
    }
  }
  return nullptr;
}

// ---- Events -------------------------------------------------------------------------------

std::unique_ptr<DeviceEventSubscription> SimUsb::Subscribe(DeviceEventListener listener) {
  // From another thread this waits for a running dispatch. A listener added from within a callback
  // joins the list but does not get the event being dispatched.
  std::lock_guard<std::recursive_mutex> lock(dispatch_mutex_);
  const std::uint64_t id = next_listener_++;
  listeners_.push_back({id, std::move(listener)});
  return std::make_unique<Subscription>(*this, id);
}

void SimUsb::Unsubscribe(std::uint64_t id) {
  std::lock_guard<std::recursive_mutex> lock(dispatch_mutex_);
  for (auto& listener : listeners_) {
    // Emptying the call marks the entry for the erase below, which removes every entry without a
    // call.
    if (listener.id == id) listener.call = nullptr;
  }
  listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(), [](const Listener& l) { return !l.call; }),
                   listeners_.end());
}

void SimUsb::Raise(const DeviceEvent& event) {
  std::lock_guard<std::recursive_mutex> lock(dispatch_mutex_);
  // Listeners may unsubscribe while being called; walk by id.
  std::vector<std::uint64_t> ids;
  // This snapshot decides who gets the event; an id that is removed before its turn is simply not
  // found below.
  for (const auto& listener : listeners_) ids.push_back(listener.id);
  for (std::uint64_t id : ids) {
    for (auto& listener : listeners_) {
      if (listener.id != id || !listener.call) continue;
      // A copy, because the listener may unsubscribe itself and so destroy the stored function
      // while it runs.
      DeviceEventListener call = listener.call;
      call(event);
      // The call may have changed listeners_, so this inner loop must not go on with its
      // iterators.
      break;
    }
  }
}

// ---- Process-wide host ----------------------------------------------------------------------

SimUsb& SimUsbHost() {
  static SimUsb host;
  return host;
}

// The backends receive plain pointers, which stay good because both hosts are static objects.
void UseSimUsbHost() {
  SimUsb& host = SimUsbHost();
  SetUsbTopology(&host);
  SetStorageEnumeration(&host);
  SetHidBus(&host);
  SetDeviceEvents(&host);
  SetVolumeSystem(&SimVolumeHost());
}

}  // namespace platform::sim
