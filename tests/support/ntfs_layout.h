// Test helper: lays out an NTFS data partition on a simulated drive's namespace, as an MBR entry
// of type 7 or as a GPT basic-data entry whose first sector carries the NTFS boot signature.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "simdrive/backend/volumes_sim.h"
#include "simdrive/sim_drive.h"

namespace qx_test {

enum class NtfsLayout { Mbr, Gpt };

// Returns the drive's sector store (for a volume system that removes the partition later).
inline std::shared_ptr<platform::sim::SectorStore> LayOutNtfsPartition(std::shared_ptr<simdrive::SimDrive> drive,
                                                                        NtfsLayout layout = NtfsLayout::Mbr) {
  auto store = platform::sim::DriveSectorStore(std::move(drive));
  std::uint8_t mbr[512] = {};
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  if (layout == NtfsLayout::Mbr) {
    mbr[450] = 7;  // type of the first entry
    store->WriteSector(0, mbr);
    return store;
  }
  mbr[450] = 0xEE;  // protective entry
  store->WriteSector(0, mbr);
  std::uint8_t header[512] = {};
  std::memcpy(header, "EFI PART", 8);
  store->WriteSector(1, header);
  static const std::uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                              0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  std::uint8_t entries[512] = {};
  std::memcpy(entries, kBasicData, 16);
  entries[32] = 0x00;  // first sector 2048, little-endian
  entries[33] = 0x08;
  store->WriteSector(2, entries);
  std::uint8_t boot[512] = {};
  std::memcpy(boot + 3, "NTFS    ", 8);
  store->WriteSector(2048, boot);
  return store;
}

}  // namespace qx_test
