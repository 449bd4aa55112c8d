// Arrival and removal of USB devices. Listeners are called on a thread of the backend (the
// simulated backend calls them on the thread that plugs or unplugs); a windowed program posts
// what it hears to its UI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

enum class DeviceEventKind { kArrival, kRemovalComplete };

struct DeviceEvent {
  DeviceEventKind kind = DeviceEventKind::kArrival;
  std::string instance_id;  // the USB device's instance identifier, as the hub walk records it
};

using DeviceEventListener = std::function<void(const DeviceEvent&)>;

// Keeps a listener registered for its own life.
class DeviceEventSubscription {
 public:
  virtual ~DeviceEventSubscription() = default;
};

class DeviceEvents {
 public:
  virtual ~DeviceEvents() = default;
  // Registers a listener for USB device arrivals and removals; nullptr when the backend cannot
  // listen. The listener is never called after the subscription is destroyed.
  virtual std::unique_ptr<DeviceEventSubscription> Subscribe(DeviceEventListener listener) = 0;
};

// Installs the backend (not owned). nullptr restores the silent one; returns the previous one.
DeviceEvents* SetDeviceEvents(DeviceEvents* events);
DeviceEvents& CurrentDeviceEvents();

}  // namespace platform
