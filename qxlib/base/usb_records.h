// Records that the USB enumeration fills: the enumerated disk interfaces of the USB-storage and
// SCSI buses and the global record that keeps their list.
#pragma once

#include <cstdint>
#include <string>

#include "qxlib/base/settings_records.h"
#include "qxlib/base/instance.h"

// Interface detail of one disk: DevicePath opens the disk.
struct DeviceInterfaceDetailData {
  std::string DevicePath;
};

// One enumerated USB-storage or SCSI disk interface.
struct UsbStorDevInfo {
  std::string deviceInstanceId;  // instance identifier of the USB device behind the disk, lower-case
  DeviceInterfaceDetailData deviceInterfaceDetailData;
  DWORD DevInst = 0;        // node of the disk
  DWORD ParentDevInst = 0;  // node of the USB device
  DWORD bUsed = 0;          // set by discovery when the record has been given to a port
};

// One item of the USB-storage instance work list.
struct UsbStorInstanceItem {
  std::string ParentId;  // instance identifier of the parent device, lower-case
  std::string Key;       // the disk's identifier from its ninth character on, lower-case, first '\' as '#'
  DWORD DevInst = 0;
  DWORD ParentDevInst = 0;
};

constexpr int kUsbStorDevInfoCount = 256;
constexpr int kUsbStorInstanceCount = 256;

// The main unit's global object: the disk-interface list, the image version texts and what the
// barcode box entered per port.
struct _AP_GOLBAL {
  UsbStorDevInfo DevInfo[kUsbStorDevInfoCount];
  std::string sGDPBinVer;  // version text of the diagnostic firmware image
  std::string sFWBinVer;   // version text of the firmware image
  char sBurnedSerialNum[kPortCount][40];  // serial number entered by barcode, per port
  char sPSID[kPortCount][34];             // PSID entered by barcode, per port
  BYTE bAutoTestReady = 0;  // set by discovery when it found the configured number of drives
};

extern _AP_GOLBAL gJMGlobal;

// The hub walk fills the hub-port scratch table HubPortDevInfo, indexed by port number (1..127):
// dwDevicePresent and deviceDesc of each port with a device.

// Empties the disk-interface list and the hub-port scratch table (as at process start).
void ResetUsbRecords();
