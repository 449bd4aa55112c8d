// Standard NVMe commands by port: the transport is picked from the port's instance record
// (bridged first, then direct). All return 1 on success and 2 on failure.
#pragma once

#include <cstdint>

#include "qxlib/base/instance.h"

int VC_STD_Identify(BYTE port, BYTE* buffer, int cns);
int VC_STD_Win10_NVMe_Identify(BYTE port, BYTE* buffer, int cns);
int VC_STD_GetLogPage(BYTE port, BYTE* buffer, BYTE log_id, int dword_count);
// 4,096 bytes: the direct path first, else the bridge with 1,024 dwords.
int VC_STD_GetLogPage4K(BYTE port, BYTE* buffer, BYTE log_id);
// The data commands exist through a bridge only.
int VC_STD_Flush(BYTE port);
int VC_STD_Write(BYTE port, BYTE* data, int count, DWORD lba_low, DWORD lba_high);
int VC_STD_Read(BYTE port, BYTE* buffer, int count, DWORD lba_low, DWORD lba_high);
int VC_STD_Sanitize(BYTE port, BYTE action);
int VC_STD_DataSet_Management(BYTE port, BYTE* range_list, DWORD attribute, int range_count);
