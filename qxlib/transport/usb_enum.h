// Enumeration of the USB hub tree (port numbering), of the USB-storage and SCSI disks (each tied
// to the USB device behind it) and of the HID power-control board with its one-report exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/usb_topology.h"
#include "qxlib/base/usb_records.h"

// Running port number of the hub walk (from 1). Numbers stay at most kMaxUsbPortNumber.
extern int g_StartUSBPortIndex;
constexpr int kMaxUsbPortNumber = kPortCount - 1;
// Hub interfaces looked at by one walk.
constexpr int kMaxUsbHubInterfaces = 80;

// The power-control board.
constexpr std::uint16_t kPowerBoardVendorId = 0x0483;
constexpr std::uint16_t kPowerBoardProductId = 0x5750;
constexpr int kHidFrameLength = 64;
// Longest wait for the board's reply, in milliseconds of system time.
constexpr std::uint32_t kHidReplyWaitMs = 3000;

// Walks all root hubs, numbering their ports into HubPortDevInfo; returns the last port
// number given. Clears AP_OtSet.bUsbEnumFail first and sets it when a hub does not answer.
int SetupDi_DisplayUSB();
// Opens one root hub and walks its ports: 0, or the system error code.
int EnumerateRootHub(const std::string& hub_path);
// Numbers and records the ports of one open hub, recursing into child hubs.
void GetPortData(platform::UsbHub& hub, int number_of_ports, int depth);
// Driver key of the device on a hub port; none when the request fails or the device has none.
std::optional<std::string> GetDriverKeyName(platform::UsbHub& hub, int connection_index);
// Instance identifier of the device with that driver key (compared without regard to case).
std::optional<std::string> GetDeviceIdByDriverKey(const std::string& driver_key);

// Fills items (room for kUsbStorInstanceCount) from the present USB-storage and SCSI disk
// drives; count gets the number filled. Returns 1. More drives than room set
// AP_OtSet.bUsbEnumFail.
int EnumUsbStorInstances(UsbStorInstanceItem* items, int& count);
// Fills records (count in: capacity; out: records filled) with the USB-storage and SCSI disk
// interfaces, each joined to the instance identifier of its USB device. Serialised between
// callers and programs by the lock "DIZOVIvido". 1, or 0 when the interfaces cannot be listed.
// More storage disks than the capacity set AP_OtSet.bUsbEnumFail.
int EnumUsbStorDevices(UsbStorDevInfo* records, int& count);

// Finds the power-control board: 1 with its path, else 0.
int GetHidDevicePath(std::string& path);
// Writes one report of the 64 data bytes to the device and, with read, reads one back into
// data. Fails on a length other than 64 without opening anything.
bool HidWriteRead(const std::string& path, std::uint8_t* data, int length, bool read);
