// Test helper: simulated drives attached to ports of the instance table, reached through the
// simulated device backend. Everything is undone when the object goes away.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/device.h"
#include "simdrive/backend/sim_backend.h"
#include "qxlib/base/instance.h"
#include "simdrive/sim_drive.h"

class SimPorts {
 public:
  SimPorts() : previous_(platform::CurrentDeviceBackend()) {
    ResetInstanceTables();
    platform::UseSimBackend();
  }
  ~SimPorts() {
    for (const auto& path : paths_) platform::SimBackend().Remove(path);
    ResetInstanceTables();
    platform::SetDeviceBackend(previous_);
  }
  SimPorts(const SimPorts&) = delete;
  SimPorts& operator=(const SimPorts&) = delete;

  // A drive on port: bridged (bUsbBridge, ucBridgeType 1 or 2) or direct (bWinNVMe), its
  // device path in the port record.
  std::shared_ptr<simdrive::SimDrive> Attach(int port, simdrive::Attachment attachment,
                                             simdrive::DriveConfig config = {}) {
    config.attachment = attachment;
    if (attachment == simdrive::Attachment::Direct && config.device_number == 0) config.device_number = 100 + port;
    auto drive = std::make_shared<simdrive::SimDrive>(config);
    char path[64];
    std::snprintf(path, sizeof path, "/sim/port%d/disk", port);
    platform::SimBackend().Add(path, drive);
    paths_.push_back(path);
    std::snprintf(PortDevInfo[port].sDevicePath, sizeof PortDevInfo[port].sDevicePath, "%s", path);
    InstanceRecord& record = AP_Instance[port];
    record.pDevicePath = PortDevInfo[port].sDevicePath;
    record.bUsbBridge = attachment == simdrive::Attachment::Direct ? 0 : 1;
    record.bWinNVMe = attachment == simdrive::Attachment::Direct ? 1 : 0;
    record.ucBridgeType = attachment == simdrive::Attachment::JMicron ? 1 : attachment == simdrive::Attachment::ASMedia ? 2 : 0;
    return drive;
  }

 private:
  platform::DeviceBackend* previous_;
  std::vector<std::string> paths_;
};
