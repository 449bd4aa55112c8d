// The per-port tables every drive operation addresses: the drive instance records, the port
// records (and the hub-port scratch table of the same layout), the failure-detail buffers, and
// the pool of work buffers each port owns while the main window lives.
#pragma once

#include <cstdint>

#include "qxlib/base/settings_records.h"  // BYTE, WORD, DWORD, kPortCount

inline constexpr int kStepCodeCount = 97;

inline constexpr DWORD kPageBufBytes = 262'144;          // defect, early and erase-count pages
inline constexpr DWORD kSmartLogBufBytes = 4'096;
inline constexpr DWORD kErrorDetailBytes = 2'048;
inline constexpr DWORD kTableImageBytes = 1'474'560;     // 0x168000
inline constexpr DWORD kTableImageProperBytes = 655'360; // 40 slots of 16 KiB at its start
inline constexpr DWORD kRatioBufBytes = 512;
inline constexpr DWORD kTableSummaryBytes = 2'048;

// How a drive is reached, what the procedures learned about it, and its work buffers.
struct InstanceRecord {
  char* pDevicePath;  // points at sDevicePath of the port's record
  BYTE bUsbBridge;
  BYTE bWinNVMe;
  BYTE ucBridgeType;  // 1 JMicron, 2 ASMedia, 0 none
  WORD aLoaderBlockNo[8][4][2];
  BYTE ucLoaderBlockNum;
  WORD wScanBlockUnit;
  WORD wScanBlockUnit2;
  BYTE* pDefectPageBuf;
  BYTE* pEarlyPageBuf;
  BYTE* pEraseCountBuf;
  BYTE* pSmartLogBuf;
  BYTE bRsltBlkFound;
  BYTE bEraseCountRead;
  BYTE bSerialNumRead;
  char sDriveSerialNum[40];
  BYTE* pTableImage;
  BYTE* pRatioBuf;
  BYTE* pTableSummary;
  WORD wRdtRsltBlk;
  char sSerialNum[22];
  BYTE bInheritSortActive;
  WORD wHSPD_BLK_Qnty_Count;
  WORD wTotalGoodBU;
  WORD wBadCount;
  WORD wExtraBlockUnit;
  WORD wInfoPageBlockUnit;
  BYTE bInherited;
  DWORD dwDiskNumber;
  DWORD dwEfuseThermal;
  DWORD dwEfuseThermal2;
  BYTE aTmcParamPage[16'384];
};

// What discovery found on a hub port and what the last run did to its drive.
struct PortDevInfoRecord {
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
  BYTE ucStepDetail;
  char sBurnedSerialNum[50];
  char sEUI64[43];
  char sPSID[34];
  std::int8_t cTemperature;
  std::int32_t aStepState[36];
  std::int32_t iStatus;
};

extern InstanceRecord AP_Instance[kPortCount];
// The port records, filled by discovery.
extern PortDevInfoRecord PortDevInfo[kPortCount];
// The hub-port scratch table, filled by the USB hub walk.
extern PortDevInfoRecord HubPortDevInfo[kPortCount];
extern BYTE* ErrorDetailBuf[kPortCount][kStepCodeCount];
extern BYTE* ErrorDetailBuf2[kPortCount][kStepCodeCount];

// Gives every port its work buffers (zero-filled) and every port and step code its two
// failure-detail buffers, all from one reservation: a buffer takes memory page by page as it is
// first written, so the ports that stay unused cost nothing; the workers of different ports use
// their own buffers at once. Returns false, with nothing allocated, when the address space
// cannot be had; a second call while the buffers exist keeps them.
bool AllocInstanceBuffers();
// Releases what AllocInstanceBuffers gave (memory and reservation); the pointers return to null.
void FreeInstanceBuffers();
// Zeroes the three tables (as at process start) after releasing the buffers. For tests.
void ResetInstanceTables();
