/*
 * Reads a drive's own records through vendor commands and keeps what later steps need in per-port
 * state. VP_ReadInfoPage comes first: it fills the port's flash record, loader block numbers and
 * version strings. VP_ReadDefectEarlyTables uses those block and page numbers to fetch the defect
 * and early tables, and VP_GetSysBadUnits calls it before it walks the bad-unit lists into
 * counters. The caller's buffer is scratch space that successive reads overwrite, so its contents
 * must be used before the next read. The NTFS search stands apart and uses ordinary host reads.
 */
#include "qxlib/proc/sys_reads.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "qxlib/config/image_io.h"
#include "qxlib/config/sys_param.h"
#include "qxlib/proc/loader_layout.h"
#include "qxlib/base/instance.h"
#include "qxlib/transport/std_commands.h"
#include "qxlib/base/trace.h"
#include "qxlib/transport/vendor_commands.h"

namespace {

constexpr int kMaxBlockUnits = 4096;
// A list starts with a 16-bit entry count; entries begin at byte 4. Each holds the block unit in
// bytes 0-1, the type in byte 2 and a 32-bit die mask in bytes 4-7.
constexpr std::size_t kBadUnitEntryAt = 4;
constexpr std::size_t kBadUnitEntryBytes = 8;
// Kept in the byte order a GPT entry uses on disk, so it can be compared directly with the entry's
// first 16 bytes.
constexpr BYTE kBasicDataGuid[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                     0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

// Guards AP_Variable, which all ports share; the per-port copy in g_DriveVariable is written
// outside the lock.
std::mutex g_variable_mutex;

FlashSetRecord& DriveFlash(BYTE port) { return qx::g_DriveParamSet[port].FlashSet; }
std::size_t DrivePageBytes(BYTE port) { return std::size_t{qx::DriveFlashSet(port).bPageSector} * 512; }

// Page 0 of a die's loader block through the system firmware; true when it is an info page.
bool ReadInfoPageOf(BYTE port, BYTE channel_map, BYTE bank, WORD block, BYTE* buffer, std::size_t size) {
  const FlashSetRecord& flash = qx::DriveFlashSet(port);
  // The block unit below is block / planes, so zero planes would divide by zero. With 4 planes,
  // block 9 lies in unit 2.
  if (flash.ucPlanes == 0) return false;
  if (VA_SysReadPage(port, channel_map, bank, static_cast<WORD>(block / flash.ucPlanes), block, 0, 0, 1, buffer, size,
                     8) != 1) {
    return false;
  }
  // Dumped before the stamp is tested, so a page that is rejected can still be inspected.
  DumpToRawFolder("InfoPage.raw", buffer, 4096);
  return VP_IsInfoPage(buffer, size);
}

}  // namespace

namespace qx {

VariableRecord g_DriveVariable[kPortCount];

// Maps a list entry's type to the counter column it is counted in; 0 means the type has no column
// of its own.
int BadUnitKind(BYTE type) {
  switch (type) {
    case 7:
      return 1;
    case 6:
      return 2;
    case 5:
      return 3;
    case 3:
      return 4;
    default:
      return 0;
  }
}

}  // namespace qx

bool VP_IsInfoPage(const BYTE* page, std::size_t size) {
  return page != nullptr && size >= sizeof kInfoPageStamp && std::memcmp(page, kInfoPageStamp, sizeof kInfoPageStamp) == 0;
}

void VP_CopyInfoPageFields(FlashSetRecord& flash, const BYTE* page, std::size_t size) {
  // The page must reach past the last 16-bit number of the table; a shorter one leaves the flash
  // record untouched.
  if (page == nullptr || size < kInfoPageNoTableAt + 2 * kPageNoTableSize) return;
  char name[32];
  std::memcpy(name, page + kInfoFlashNameAt, sizeof name);
  // The stored name may fill all 32 bytes, so the last one is forced to zero and at most 31
  // characters survive.
  name[sizeof name - 1] = '\0';
  flash.sFlashFullName = name;
  for (int i = 0; i < kPageNoTableSize; ++i) flash.wPageNoTable[i] = qx::GetLe16(page + kInfoPageNoTableAt + 2 * i);
}

// Reads the start of one flash page from one channel, or from every channel when channel_map
// equals MaxPhyChannel. Channel c then lands at c times the full page size, even if fewer sectors
// are read. The drive is addressed by block_unit; block is only logged.
int VA_SysReadPage(BYTE port, BYTE channel_map, BYTE bank, WORD block_unit, WORD block, WORD page, BYTE ldpc_mode,
                   BYTE scramble, BYTE* buffer, std::size_t size, int sectors) {
  DebugPrint("######### - VA_SysReadPage - ucChMap = %d, ucBank = %d, wBlockUnit = 0x%X, wBlock = 0x%X, wPageNo = 0x%X, "
             "bLDPCmode = %d, bScramble = %d \n",
             channel_map, bank, block_unit, block, page, ldpc_mode, scramble);
  if (buffer == nullptr || sectors <= 0) return 0;
  const std::size_t bytes = std::size_t(sectors) * 512;
  const bool all = channel_map == AP_INIState.MaxPhyChannel;
  const int channels = all ? std::min<int>(qx::DriveFlashSet(port).ucChannel, kMaxChannels) : 1;
  const std::size_t stride = DrivePageBytes(port);
  // Reads longer than the stride would overlap the next channel. The last channel needs only its
  // own bytes: 4 channels, 16,384-byte pages and 8 sectors need 3 x 16,384 + 4,096 = 53,248 bytes.
  if (channels == 0 || (channels > 1 && stride < bytes) || std::size_t(channels - 1) * stride + bytes > size) {
    DebugPrint("######### - VA_SysReadPage - %d channel(s) of %zu bytes do not fit %zu bytes\n", channels, bytes, size);
    return 0;
  }
  std::memset(buffer, 0, std::min<std::size_t>(size, kPageBufBytes));
  for (int c = 0; c < channels; ++c) {
    const BYTE channel = all ? static_cast<BYTE>(c) : channel_map;
    // The first failing channel ends the call with 0, though data of earlier channels is already
    // in the buffer.
    if (VC_SYS_ReadPage(port, channel, bank, block_unit, page, ldpc_mode, scramble, 0, buffer + c * stride, sectors) !=
        1) {
      return 0;
    }
  }
  return 1;
}

// Takes versions, loader blocks and drive parameters from the RAM image, then reuses the same
// buffer for the info page in flash. The RAM image must therefore be fully parsed before the copy
// loop. A false return can come after the versions and loader blocks were already replaced.
bool VP_ReadInfoPage(BYTE port, BYTE* buffer, std::size_t size) {
  if (buffer == nullptr || size < kInfoPageBytes) return false;
  std::memset(buffer, 0, kInfoPageBytes);
  if (VC_LDR_CmdReadRam(port, buffer, 8, 0) != 1) return false;
  DumpToRawFolder("ReadRam.raw", buffer, kInfoPageBytes);

  VariableRecord versions;
  char text[8];
  // The mask limits the text to four digits, so it fits with its terminator; 0x1A2 becomes "01A2".
  std::snprintf(text, sizeof text, "%04X", qx::GetLe32(buffer + 0x3A8) & 0xFFFF);
  versions.SyS_FM_CUSTOMIZE_Ver = text;
  std::snprintf(text, sizeof text, "%04X", qx::GetLe32(buffer + 0x3AC) & 0xFFFF);
  versions.SyS_FM_CUSTOMIZE_FEATURE_Ver = text;
  qx::g_DriveVariable[port] = versions;
  {
    std::lock_guard<std::mutex> lock(g_variable_mutex);
    AP_Variable = versions;
  }

  // Loader blocks of an earlier drive on this port must never pick blocks of this one.
  qx::ClearLoaderBlocks(port);
  SetLoaderBlockFromInfoPage(&AP_Instance[port], buffer);
  qx::g_LoaderBlockCopies[port][0][0] = AP_Instance[port].ucLoaderBlockNum;
  if (qx::ReadDriveParameterPage(port, buffer) == kInfoPageBadGeometry) return false;
  FlashSetRecord& flash = DriveFlash(port);
  // Two 512-byte sectors per unit of wPageSize: 16 gives 32 sectors, or 16,384 bytes. This must be
  // set before the page reads below, which take their stride from the sector count.
  flash.bPageSector = static_cast<BYTE>(2 * (flash.wPageSize & 0xFF));
  DebugPrint("######### - AP_FlashSet.ucFlashVendor is %d\n", flash.ucFlashVendor);
  DebugPrint("######### - AP_FlashSet.ucFlashType is %d\n", flash.ucFlashType);
  DebugPrint("######### - AP_FlashSet.wBlocks is %d\n", flash.wBlocks);
  DebugPrint("######### - AP_FlashSet.wPages is %d\n", flash.wPages);
  DebugPrint("######### - AP_FlashSet.wPageSize is %d\n", flash.wPageSize);
  DebugPrint("######### - AP_FlashSet.ucDiePerCE is %d\n", flash.ucDiePerCE);
  DebugPrint("######### - AP_FlashSet.ucPlanes is %d\n", flash.ucPlanes);
  DebugPrint("######### - AP_FlashSet.ucChannel is %d\n", flash.ucChannel);
  DebugPrint("######### - AP_FlashSet.ucBankNum is %d\n", flash.ucBankNum);

  for (int copy = 0; copy < 2; ++copy) {
    if (flash.ucPlanes == 0) {
      DebugPrint("######### - ucPlanes Fail!!!  AP_FlashSet.ucPlanes is %d\n", flash.ucPlanes);
      return false;
    }
    // Stops at the number of copies the drive reported, so an unset block number is not read. If
    // no copy yields an info page, the call still succeeds, but the name and page-number table are
    // not refreshed from flash.
    if (copy >= qx::g_LoaderBlockCopies[port][0][0]) break;
    const WORD block = AP_Instance[port].aLoaderBlockNo[0][0][copy];
    if (ReadInfoPageOf(port, flash.ucChannel, 0, block, buffer, size)) {
      VP_CopyInfoPageFields(flash, buffer, size);
      break;
    }
  }
  return true;
}

// Looks for the first loader block whose page 0 is an info page and takes the tables of all
// channels from that one block. True means such a block was found, not that every table was read.
bool VP_ReadDefectEarlyTables(BYTE port, BYTE* buffer, std::size_t size) {
  const FlashSetRecord& flash = qx::DriveFlashSet(port);
  InstanceRecord& instance = AP_Instance[port];
  const std::size_t page_bytes = DrivePageBytes(port);
  const int channels = std::min<int>(flash.ucChannel, kMaxChannels);
  // Table k is stored at k x page_bytes, so this bound keeps all slots within kPageBufBytes.
  if (page_bytes == 0 || size < page_bytes || std::size_t(channels) * page_bytes > kPageBufBytes) return false;
  for (int channel = 0; channel < channels; ++channel) {
    for (int bank = 0; bank < std::min<int>(flash.ucBankNum, kMaxCEs); ++bank) {
      // Copies 0 and 1 of every die: a die whose first block does not read leaves the others.
      // A copy the drive did not report repeats the first and is not read twice.
      for (int copy = 0; copy < 2; ++copy) {
        const WORD block = instance.aLoaderBlockNo[channel][bank][copy];
        if (copy == 1 && qx::g_LoaderBlockCopies[port][channel][bank] < 2 &&
            block == instance.aLoaderBlockNo[channel][bank][0]) {
          continue;
        }
        if (!ReadInfoPageOf(port, static_cast<BYTE>(channel), static_cast<BYTE>(bank), block, buffer, size)) continue;
        for (int k = 0; k < channels; ++k) {
          const struct {
            int index;
            BYTE* target;
            const char* dump;
          } tables[] = {{kLdrDefectFirstIndex + k, instance.pDefectPageBuf, "DefectTable_%2.2d.raw"},
                        {kLdrEarlyFirstIndex + k, instance.pEarlyPageBuf, "EarlyTable_%2.2d.raw"}};
          for (const auto& table : tables) {
            // This overwrites the info page just read; the page numbers come from wPageNoTable, so
            // that table must be filled beforehand.
            if (VA_SysReadPage(port, static_cast<BYTE>(channel), static_cast<BYTE>(bank),
                               static_cast<WORD>(block / flash.ucPlanes), block, flash.wPageNoTable[table.index],
                               flash.ucLdpcMode, 1, buffer, size, flash.bPageSector) != 1) {
              // A table that does not read is skipped, and its slot in the target keeps its
              // earlier contents.
              continue;
            }
            char name[32];
            std::snprintf(name, sizeof name, table.dump, k);
            DumpToRawFolder(name, buffer, static_cast<std::uint32_t>(page_bytes));
            if (table.target != nullptr) std::memcpy(table.target + k * page_bytes, buffer, page_bytes);
          }
        }
        return true;
      }
    }
  }
  return false;
}

namespace qx {

int BadUnitPositions(BYTE port) {
  const FlashSetRecord& flash = DriveFlashSet(port);
  int positions = flash.ucBankNum;
  // Without super dies each die counts as its own position: 4 banks with 2 dies give 8. A die
  // count of 0 is taken as 1.
  if (!AP_INIState.EnSuperDie) positions *= std::max<int>(1, flash.ucDiePerCE);
  if (positions > kMaxBanks) {
    DebugPrint("######### - [%d]bad-unit lists - %d bank positions, walked %d\n", port, positions, kMaxBanks);
    // Callers use the position as an index into arrays of kMaxBanks, hence the cap.
    positions = kMaxBanks;
  }
  return positions;
}

bool KeepsBadUnitLists(const FwSetRecord& fw) {
  const char* tag = reinterpret_cast<const char*>(fw.abFwIdent + 46);
  return std::memcmp(tag, "PINDLE", 6) == 0 || std::memcmp(tag, "KVR750", 6) == 0;
}

// Calls hook for each entry whose unit is below kMaxBlockUnits. The return value also counts the
// entries skipped for a unit out of range.
std::size_t ForEachBadUnitEntry(const BYTE* list, std::size_t size, int position, const BadUnitHook& hook) {
  if (list == nullptr || size < kBadUnitEntryAt) return 0;
  const std::size_t room = (size - kBadUnitEntryAt) / kBadUnitEntryBytes;
  const std::size_t claimed = GetLe16(list);
  // The count comes from the drive, so it is capped by what the list can hold; 4,096 bytes have
  // room for (4,096 - 4) / 8 = 511 entries.
  const std::size_t count = std::min(claimed, room);
  DebugPrint("CurBnk is %d, cnt is %zu\n", position, count);
  if (claimed > room) DebugPrint("######### - bad-unit list %d claims %zu entries, holds %zu\n", position, claimed, room);
  for (std::size_t e = 0; e < count; ++e) {
    const BYTE* entry = list + kBadUnitEntryAt + e * kBadUnitEntryBytes;
    const WORD unit = GetLe16(entry);
    DebugPrint("######### - wBlockUnit is 0x%X\n", unit);
    if (unit >= kMaxBlockUnits) {
      DebugPrint("######### - bad-unit list %d: block unit 0x%X beyond the table, skipped\n", position, unit);
      continue;
    }
    hook(position, unit, entry[2], GetLe32(entry + 4));
  }
  return count;
}

// Reads and parses one list per position in the same buffer. When a read fails, the hook has
// already run for the earlier positions, so the caller's results may be partial.
bool WalkBadUnitLists(BYTE port, BYTE* buffer, std::size_t size, int positions, const BadUnitHook& hook) {
  if (buffer == nullptr || size < kBadUnitListBytes) return false;
  for (int b = 0; b < positions; ++b) {
    std::memset(buffer, 0, std::min<std::size_t>(size, kPageBufBytes));
    if (VC_SYS_GetBadUnit(port, buffer, kBadUnitListSectors, 0, static_cast<BYTE>(b)) != 1) return false;
    char name[32];
    std::snprintf(name, sizeof name, "SB_%2.2d.raw", b);
    DumpToRawFolder(name, buffer, kBadUnitListBytes);
    ForEachBadUnitEntry(buffer, kBadUnitListBytes, b, hook);
  }
  return true;
}

}  // namespace qx

bool VP_GetSysBadUnits(BYTE port, BYTE* buffer, std::size_t size, BadUnitCounters& counters,
                       DWORD (&totals)[kBadUnitKinds]) {
  // Cleared before any check, so early failures leave zeros rather than an earlier drive's counts.
  std::memset(counters, 0, sizeof counters);
  std::memset(totals, 0, sizeof totals);
  if (buffer == nullptr || size < kBadUnitListBytes) return false;
  if (!VP_ReadDefectEarlyTables(port, buffer, size)) return false;
  const FlashSetRecord& flash = qx::DriveFlashSet(port);
  const int positions = qx::BadUnitPositions(port);
  // Firmware without these lists is a success with all counters at zero.
  if (!qx::KeepsBadUnitLists(qx::DriveFwSet(port))) return true;

  const int channels = std::min<int>(flash.ucChannel, kMaxChannels);
  std::vector<BYTE> marks(kMaxBlockUnits, 0);
  const bool read = qx::WalkBadUnitLists(port, buffer, size, positions, [&](int b, WORD unit, BYTE type, DWORD mask) {
    const int kind = qx::BadUnitKind(type);
    // One mark per unit, so a unit listed at several positions counts once and its last entry
    // decides the kind. An unmapped type sets the mark back to 0.
    marks[unit] = static_cast<BYTE>(kind);
    if (kind == 0) return;
    for (int c = 0; c < channels; ++c) {
      // The mask has one bit per die, channels first: with 4 channels, channel 1 at position 2 is
      // bit 1 + 4 x 2 = 9. Dies past bit 31 have no bit, and shifting that far would be undefined.
      const unsigned bit = static_cast<unsigned>(c + flash.ucChannel * b);
      if (bit < 32 && (mask & (1u << bit))) ++counters[c][b][6];
    }
  });
  if (!read) return false;
  DWORD marked[5] = {};
  for (BYTE mark : marks) {
    // Column 0 collects the unmarked units of the whole 4,096-unit table, not of the drive's real
    // size; 3 marked units leave 4,093.
    if (mark < 5) ++marked[mark];
  }
  for (int c = 0; c < channels; ++c) {
    for (int b = 0; b < positions; ++b) {
      // Marks are not kept per die, so every die gets the same drive-wide numbers. The totals of
      // columns 0 to 4 are thus multiplied by the die count: 3 units over 4 channels and 2
      // positions add up to 24.
      for (int k = 0; k < 5; ++k) counters[c][b][k] = marked[k];
    }
  }
  for (int k = 0; k < kBadUnitKinds; ++k) {
    for (int c = 0; c < kMaxChannels; ++c) {
      for (int b = 0; b < kMaxBanks; ++b) totals[k] += counters[c][b][k];
    }
    DebugPrint("total[%d]=%d\n", k, totals[k]);
  }
  return true;
}

// Returns 1 when an MBR or GPT entry points to NTFS. A failed read of the partition tables also
// gives 0, so 0 does not prove the partition is absent.
int VP_FindNtfsPartition(BYTE port) {
  BYTE sector[512] = {};
  if (VC_STD_Read(port, sector, 1, 0, 0) != 1) return 0;
  if (sector[510] == 0x55 && sector[511] == 0xAA) {
    for (int entry = 0; entry < 4; ++entry) {
      // The type bytes of the four MBR entries lie at 450, 466, 482 and 498. Type 7 is accepted
      // without reading the partition's boot sector.
      if (sector[450 + 16 * entry] == 7) return 1;
    }
  }
  if (VC_STD_Read(port, sector, 1, 1, 0) != 1 || std::memcmp(sector, "EFI PART", 8) != 0) return 0;
  DebugPrint("######### - Find GUID Partition Table!\n");
  BYTE entries[512] = {};
  if (VC_STD_Read(port, entries, 1, 2, 0) != 1) return 0;
  // Entries are 128 bytes, and the first three in this sector are examined.
  for (int e = 0; e < 3; ++e) {
    const BYTE* entry = entries + 128 * e;
    if (std::memcmp(entry, kBasicDataGuid, sizeof kBasicDataGuid) != 0) continue;
    // The first LBA is 64 bits, little-endian, at byte 32; it is joined here and split again into
    // low and high halves for the read.
    const std::uint64_t first = std::uint64_t{qx::GetLe32(entry + 32)} | std::uint64_t{qx::GetLe32(entry + 36)} << 32;
    if (VC_STD_Read(port, sector, 1, static_cast<DWORD>(first), static_cast<DWORD>(first >> 32)) != 1) continue;
    // The basic data type is shared by several file systems, so the name at byte 3 of the boot
    // sector decides.
    if (std::memcmp(sector + 3, "NTFS", 4) == 0) return 1;
  }
  return 0;
}
