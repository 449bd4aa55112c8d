#include "utility/core/device_buffers.h"

#include <cstring>

#include "utility/core/drive_list.h"

namespace ellisk {
namespace {

DeviceBuffers g_buffers[kMaxDrives];

template <typename T>
void ClearHead(const std::unique_ptr<T[]>& buffer) {
  if (buffer) std::memset(buffer.get(), 0, 4);
}

}  // namespace

void AllocDeviceBuffers() {
  for (DeviceBuffers& b : g_buffers) {
    if (!b.pDefectTableBuf) b.pDefectTableBuf = std::make_unique<BYTE[]>(kSystemTableBytes);
    if (!b.pEarlyTableBuf) b.pEarlyTableBuf = std::make_unique<BYTE[]>(kSystemTableBytes);
    if (!b.pRemapTableBuf) b.pRemapTableBuf = std::make_unique<BYTE[]>(kSystemTableBytes);
    if (!b.pVRemapTableBuf) b.pVRemapTableBuf = std::make_unique<BYTE[]>(kSystemTableBytes);
    if (!b.pBadBlockMap) b.pBadBlockMap = std::make_unique<WORD[]>(kBadBlockMapEntries);
  }
}

void ClearDriveBuffers(int index) {
  const DeviceBuffers& b = g_buffers[index];
  ClearHead(b.pDefectTableBuf);
  ClearHead(b.pEarlyTableBuf);
  ClearHead(b.pRemapTableBuf);
  ClearHead(b.pVRemapTableBuf);
  // The bad-block map keeps its marks (units 0 and 1 of CH0/CE0 among them): the erase-count
  // page brackets them, and a rebuilt list clears the map whole.
}

void ClearDeviceBuffers() {
  for (int index = 0; index < kMaxDrives; ++index) ClearDriveBuffers(index);
}

void FreeDeviceBuffers() {
  for (DeviceBuffers& b : g_buffers) b = DeviceBuffers{};
}

DeviceBuffers& DriveBuffers(int index) { return g_buffers[index]; }

}  // namespace ellisk
