// The per-drive buffers of the drive indices 0-15: the four system-table page buffers and the
// bad-block map, allocated once for the life of the window.
#pragma once

#include <memory>

#include "utility/core/bad_block_pages.h"

namespace ellisk {

struct DeviceBuffers {
  std::unique_ptr<BYTE[]> pDefectTableBuf;
  std::unique_ptr<BYTE[]> pEarlyTableBuf;
  std::unique_ptr<BYTE[]> pRemapTableBuf;
  std::unique_ptr<BYTE[]> pVRemapTableBuf;
  std::unique_ptr<WORD[]> pBadBlockMap;  // kBadBlockMapEntries, all unmarked when allocated

  SystemTableBuffers Tables() const {
    return {pDefectTableBuf.get(), pEarlyTableBuf.get(), pRemapTableBuf.get(), pVRemapTableBuf.get()};
  }
};

// Allocates the five buffers of every drive index (a second call keeps them).
void AllocDeviceBuffers();
// Zeroes the first four bytes of each table buffer; the bad-block map keeps all its marks.
void ClearDeviceBuffers();
// The same for one drive index: a refresh clears only its own drive's buffers, as a worker of
// another drive may still be using its own.
void ClearDriveBuffers(int index);
void FreeDeviceBuffers();
// The buffers of a drive index (0-15); null pointers before AllocDeviceBuffers.
DeviceBuffers& DriveBuffers(int index);

}  // namespace ellisk
