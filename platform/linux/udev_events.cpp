/*
 * Turns udev's netlink messages about whole USB devices into arrival and removal calls on a
 * listener. Subscribe builds the context and the monitor and hands both to a subscription, whose
 * own thread receives events until the subscription is destroyed. The listener therefore runs on
 * that thread, not on the subscriber's.
 */
#include <libudev.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/linux/usb_linux.h"

namespace platform::linux_backend {
namespace {

class UdevSubscription final : public DeviceEventSubscription {
 public:
  UdevSubscription(udev* context, udev_monitor* monitor, DeviceEventListener listener)
      : context_(context), monitor_(monitor), listener_(std::move(listener)) {
    // Started in the body, once the members Run reads are initialised.
    thread_ = std::thread([this] { Run(); });
  }

  ~UdevSubscription() override {
    // The thread is joined before the monitor and context are released, since Run still uses them.
    // Destroying the subscription from within the listener would make the thread join itself.
    stop_.store(true);
    thread_.join();
    udev_monitor_unref(monitor_);
    udev_unref(context_);
  }

 private:
  void Run() {
    const int fd = udev_monitor_get_fd(monitor_);
    while (!stop_.load()) {
      pollfd entry{fd, POLLIN, 0};
      // The 100 ms limit bounds how long the destructor waits for Run to see stop_.
      if (::poll(&entry, 1, 100) <= 0) continue;
      udev_device* device = udev_monitor_receive_device(monitor_);
      if (device == nullptr) continue;
      const char* action = udev_device_get_action(device);
      const char* name = udev_device_get_sysname(device);
      if (action != nullptr && name != nullptr) {
        if (std::strcmp(action, "add") == 0) {
          listener_(DeviceEvent{DeviceEventKind::kArrival, name});
        } else if (std::strcmp(action, "remove") == 0) {
          listener_(DeviceEvent{DeviceEventKind::kRemovalComplete, name});
        }
      }
      // action and name point into the device, so it is released only after the listener has
      // returned.
      udev_device_unref(device);
    }
  }

  udev* context_;
  udev_monitor* monitor_;
  DeviceEventListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

const char* UdevEventSource(const std::string& run_root) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::path(run_root) / "udev" / "control", error) ? "udev" : "kernel";
}

std::unique_ptr<DeviceEventSubscription> LinuxDeviceEvents::Subscribe(DeviceEventListener listener) {
  udev* context = udev_new();
  if (context == nullptr) return nullptr;
  udev_monitor* monitor = udev_monitor_new_from_netlink(context, UdevEventSource(run_root_));
  // The filter has to be in place before receiving is enabled. It lets whole devices ("2-1")
  // through and drops their interfaces ("2-1:1.0").
  if (monitor == nullptr || udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device") < 0 ||
      udev_monitor_enable_receiving(monitor) < 0) {
    if (monitor != nullptr) udev_monitor_unref(monitor);
    udev_unref(context);
    return nullptr;
  }
  return std::make_unique<UdevSubscription>(context, monitor, std::move(listener));
}

}  // namespace platform::linux_backend
