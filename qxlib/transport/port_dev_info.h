// Per-port device and result record.
#pragma once

#include <cstdint>

#include "qxlib/config/settings_records.h"

// Holds one port's device description, progress and results as plain data. No field has an
// initialiser, so a local record must be zeroed before it is read, and text must fit its array
// including the terminator.
struct PortDevInfo {
  std::int32_t dwDevicePresent;
  std::int32_t dwDeviceReady;
  std::int32_t dwBridgeType;
  std::int32_t dwBridgeInfo;
  char deviceDesc[80];
  char sDevicePath[260];
  std::int32_t dwCapacityMB;
  std::int32_t dwErrorCode;
  std::int32_t dwStepDetail;
  std::int32_t iResult;
  std::int32_t dwFailCode;
  std::int32_t dwFailIndex;
  std::int32_t dwFailCount;
  std::uint8_t ucStepDetail;
  char sBurnedSerialNum[50];
  char sEUI64[43];
  char sPSID[34];
  std::int8_t cTemperature;
  std::int32_t aStepState[36];
  std::int32_t iStatus;
};
