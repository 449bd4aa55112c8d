/*
 * Runs the production steps that change a drive or report on it: preformat, firmware download,
 * read/write test, table check, erase counts, serial number, block erases and the judging of
 * sorting results. Some work under the diagnostic firmware and read loader blocks through the
 * page-number table; others first jump to the system firmware and use its commands. Searches for a
 * loader block walk up to four blocks a die and go on to the next copy when one does not read.
 * Results go to the caller's buffer, a result code or the port's instance record, and a stop
 * request during a wait ends the step with false.
 */
#include "qxlib/proc/steps_results.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "platform/clock.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/proc/diag_programs.h"
#include "qxlib/proc/host_io.h"
#include "qxlib/proc/inherit.h"
#include "qxlib/proc/loader_download.h"
#include "qxlib/proc/loader_layout.h"
#include "qxlib/proc/mode_control.h"
#include "qxlib/proc/page_access.h"
#include "qxlib/proc/sort_pages.h"
#include "qxlib/proc/steps_checks.h"
#include "qxlib/proc/sys_reads.h"
#include "qxlib/tables/table_build.h"
#include "qxlib/tables/table_logs.h"
#include "qxlib/base/instance.h"
#include "qxlib/transport/std_commands.h"
#include "qxlib/base/trace.h"
#include "qxlib/transport/vendor_commands.h"

namespace {

constexpr std::size_t kSector = 512;
constexpr std::size_t kInfoPageSectors = 8;
constexpr std::size_t kLogPageDwords = 1024;
// The NVMe sanitize status log; its first two bytes are the progress value that Sanitized polls.
constexpr BYTE kSanitizeStatusLog = 0x81;
constexpr BYTE kSanitizeBlockErase = 2;
// Bit 2 of the NVMe Dataset Management attributes, which asks the drive to deallocate the listed
// ranges.
constexpr DWORD kDeallocate = 4;
constexpr std::size_t kSerialBytes = 20;
constexpr std::size_t kSysSerialAt = 104;     // identity block of the system parameter page
constexpr std::size_t kSortSerialAt = 19;     // pattern page of the sorting firmware
constexpr int kSortPatternPageIndex = 8;
constexpr std::size_t kIdentifySerialAt = 4;

WORD Le16(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }

std::size_t FlashPageBytes() { return static_cast<std::size_t>(AP_FlashSet.bPageSector) * kSector; }

BYTE Planes() { return AP_FlashSet.ucPlanes == 0 ? 1 : AP_FlashSet.ucPlanes; }

// One page of a loader block read through the page-number table while the diagnostic firmware
// runs (LDPC mode of the flash, one flash page).
bool ReadLoaderPage(BYTE port, BYTE channel, BYTE bank, WORD block, int index, BYTE* page, std::size_t size) {
  // An index can come out of a page in flash, so one outside the table counts as an unreadable
  // page.
  if (index < 0 || index >= kPageNoTableSize) return false;
  std::memset(page, 0, std::min(size, FlashPageBytes()));
  return VP_ReadPage(port, channel, bank, block, AP_FlashSet.wPageNoTable[index], AP_FlashSet.ucLdpcMode, 1, 0, page,
                     AP_FlashSet.bPageSector, size) == 1;
}

// The info page of a loader block (page-number table entry 0, LDPC mode 0, eight sectors).
bool ReadInfoPage(BYTE port, BYTE channel, BYTE bank, WORD block, BYTE* page, std::size_t size) {
  std::memset(page, 0, std::min(size, kInfoPageSectors * kSector));
  return VP_ReadPage(port, channel, bank, block, AP_FlashSet.wPageNoTable[kLdrInfoPageIndex], 0, 1, 0, page,
                     kInfoPageSectors, size) == 1;
}

// Index of a code page named by the info page: the first (or last) page of code map entry
// bCodeNum - back. False when the number or the index lies outside the map or the page table.
bool CodePageIndex(const BYTE* info, int back, bool last, int& index) {
  const int code_num = info[kInfoCodeNumAt];
  // back = 1 names the last entry in use and back = 2 the one before it: with 5 entries, back = 2
  // gives entry 3. With a single entry, back = 2 goes negative and is refused.
  const int entry = code_num - back;
  if (code_num < 1 || code_num > kMaxCodeEntries || entry < 0) return false;
  // index is written even when the function then returns false, so a caller must test the result
  // before using it.
  index = Le16(info + kInfoCodeMapAt + static_cast<std::size_t>(entry) * kCodeEntryBytes + (last ? 2 : 0));
  return index < kPageNoTableSize;
}

// Stores the address most significant byte first: 0x200000 becomes 00 00 00 00 00 20 00 00.
void StoreLba(BYTE* descriptor, std::uint64_t lba) {
  for (int i = 0; i < 8; ++i) descriptor[i] = static_cast<BYTE>(lba >> (8 * (7 - i)));
}

// Reads back every tested place and looks for the test pattern: a place that still carries it
// (or cannot be read) was neither trimmed nor sanitized.
bool PatternGone(BYTE port, BYTE* work, const std::vector<std::uint64_t>& places) {
  for (const std::uint64_t lba : places) {
    std::memset(work, 0, kRwTestSectors * kSector);
    if (VC_STD_Read(port, work, kRwTestSectors, static_cast<DWORD>(lba), static_cast<DWORD>(lba >> 32)) != 1) {
      return false;
    }
    // The pattern numbers the drive's 16-bit words, 256 to a sector, and keeps the low 16 bits:
    // sector 3 starts with 768.
    const WORD base = static_cast<WORD>(lba * 256);
    // With base 0 the first word of the pattern is 0 as well, the same as in a zeroed sector, so
    // it is left out. A single match among the other words is enough to fail.
    for (std::size_t n = base == 0 ? 1 : 0; n < kRwTestSectors * kSector / 2; ++n) {
      if (Le16(work + 2 * n) == static_cast<WORD>(base + n)) return false;
    }
  }
  return true;
}

// Starts a block erase sanitize and polls the status log once a second, at most
// kSanitizeStatusReads times. False stands alike for a refused command, an unreadable log, a
// timeout and a stop request.
bool Sanitized(BYTE port, BYTE* work) {
  DebugPrint("######### - Sanitize erase\n");
  if (!VP_Sanitize(port, kSanitizeBlockErase)) {
    DebugPrint("######### - Sanitize erase Fail\n");
    return false;
  }
  if (!platform::SleepMs(1000)) return false;
  for (int read = 1; read <= kSanitizeStatusReads; ++read) {
    std::memset(work, 0, kLogPageDwords * 4);
    if (VC_STD_GetLogPage(port, work, kSanitizeStatusLog, static_cast<int>(kLogPageDwords)) != 1) {
      DebugPrint("######### - Sanitize erase status Fail\n");
      return false;
    }
    // NVMe shows a progress of 0xFFFF when no sanitize is running, which is taken here as the end
    // of the one just started.
    if (work[0] == 0xFF && work[1] == 0xFF) {
      DebugPrint("######### - Sanitize erase Pass\n");
      return true;
    }
    // Leaves the loop before a wait that no further read would follow.
    if (read == kSanitizeStatusReads) break;
    if (!platform::SleepMs(1000)) return false;
  }
  DebugPrint("######### - Sanitize erase Over Time!\n");
  return false;
}

bool StartsWith(const BYTE* page, const void* text, std::size_t length) { return std::memcmp(page, text, length) == 0; }

// The first loader block (block-major search) whose page 0 reads as an info page in system
// firmware, after the given one when from is set.
struct LoaderBlockAt {
  BYTE channel = 0;
  BYTE bank = 0;
  WORD block = 0;
};

bool FindSysLoaderBlock(BYTE port, BYTE* page, std::size_t size, const LoaderBlockAt* after, LoaderBlockAt& found) {
  // Without a start block every existing position is a candidate. With one, positions are passed
  // over up to and including it, and the search does not wrap round to the blocks before it.
  bool passed_after = after == nullptr;
  for (WORD block = 0; block < 4; ++block) {
    for (BYTE channel = 0; channel < AP_INIState.MaxPhyChannel && channel < kMaxChannels; ++channel) {
      for (BYTE bank = 0; bank < AP_INIState.MaxPhyBank && bank < kMaxCEs; ++bank) {
        if (!qx::DieExists(channel, bank)) continue;
        if (!passed_after) {
          passed_after = block == after->block && channel == after->channel && bank == after->bank;
          continue;
        }
        // The command takes the unit and the block: with 2 planes, block 3 lies in unit 1. Each
        // probe reads into page, so the caller's earlier content is lost whether or not a block is
        // found.
        if (VA_SysReadPage(port, channel, bank, static_cast<WORD>(block / Planes()), block, 0, 0, 1, page, size,
                           kInfoPageSectors) == 1 &&
            StartsWith(page, kInfoPageStamp, 15)) {
          found = {channel, bank, block};
          return true;
        }
      }
    }
  }
  return false;
}

bool ReadSysTablePage(BYTE port, const LoaderBlockAt& at, WORD page_no, bool table, BYTE* page, std::size_t size) {
  // page_no goes to the command as it is, not through wPageNoTable as in ReadLoaderPage. Table
  // pages are read whole in the flash's LDPC mode, the others as eight sectors in mode 0.
  return VA_SysReadPage(port, at.channel, at.bank, static_cast<WORD>(at.block / Planes()), at.block, page_no,
                        table ? AP_FlashSet.ucLdpcMode : 0, 1, page, size,
                        table ? AP_FlashSet.bPageSector : static_cast<int>(kInfoPageSectors)) == 1;
}

}  // namespace

namespace qx {

// The spacing keeps the test to at most 16 places: 512 GiB gives 33, so the places are 0, 33 and
// so on up to 495. The added 1 keeps the result above 0, as the caller divides by it.
WORD RwTestInterval(WORD capacity_gib) { return static_cast<WORD>(capacity_gib / 16 + 1); }

}  // namespace qx

// Runs the inherit calls that the mode or the settings ask for, has the diagnostic firmware scan
// for defects, then fetches the list and builds the remap tables from it. The inherit stage comes
// first because it settles the mode that the scan program receives.
bool VP_PROC_Preformat(BYTE port, BYTE* work, std::size_t size, BYTE mode) {
  DebugPrint("######### - [%d]VP_PROC_Preformat - Mode %d\n", port, mode);
  if (work == nullptr || size < kPreformatWorkBytes) return false;
  if ((mode & kPreformatInheritLater) != 0 && !VP_InheritLatterBB(port)) {
    DebugPrint("######### - VP_InheritLatterBB fail!\n");
    return false;
  }
  if ((mode & kPreformatInheritRdt) != 0 && !VP_InheritRDT(port)) {
    DebugPrint("######### - VP_InheritRDT fail!\n");
    return false;
  }
  if (AP_INIState.EnAutoInherit != 0) {
    // Auto inherit replaces the caller's mode altogether. mode ends up naming the source that
    // worked, as the scan and the list dump below both depend on it; the step fails when neither
    // source does.
    mode = kPreformatInheritLater;
    if (!VP_InheritLatterBB(port)) {
      DebugPrint("######### - Auto Inherit - VP_InheritLatterBB fail!\n");
      mode = kPreformatInheritRdt;
      if (!VP_InheritRDT(port)) {
        DebugPrint("######### - Auto Inherit - VP_InheritRDT fail!\n");
        return false;
      }
    }
  }
  BYTE status = 0;
  if (!VP_GDP_ExecProg(port, kProgDefectScan, mode, &status, 1)) {
    DebugPrint("######### - GDP_PROG_GATHER fail!\n");
    return false;
  }
  // The scan list and the build's failure records live in a word-aligned copy of the buffer.
  std::vector<DWORD> list(kPreformatWorkBytes / sizeof(DWORD), 0);
  if (VC_GDP_CmdGetDefectBadTab(port, reinterpret_cast<BYTE*>(list.data()), kDefectListSectors) == 2) return false;
  DumpToRawFolder("DefBad.raw", list.data(), kDefectListSectors * kSector);
  const InstanceRecord& instance = AP_Instance[port];
  // The build is handed these three port buffers, so they must be allocated before the step runs.
  // Up to here work has not been touched.
  if (instance.pTableImage == nullptr || instance.pRatioBuf == nullptr || instance.pTableSummary == nullptr) {
    return false;
  }
  DumpGdpList(port, list.data(), mode);
  const bool built = bRM_NewRemap(port, list.data(), {instance.pTableImage, instance.pRatioBuf, instance.pTableSummary});
  // The copy is made after a failed build too, since the failure records are in list and the
  // caller sees only work.
  std::memcpy(work, list.data(), kPreformatWorkBytes);
  if (!built) DebugPrint("######### - bRM_NewRemap fail!\n");
  return built;
}

// Replaces the firmware in the loader blocks. Once the code blocks are being erased, a failure or
// a stop request can leave the drive without loadable code, so any new check that may fail belongs
// ahead of the erase.
bool VP_PROC_DownloadProgram(BYTE port, BYTE* response, std::size_t size, const char* serial_number,
                             const char* eui64, const char* psid) {
  DebugPrint("######### - [%d]VP_PROC_DownloadProgram\n", port);
  if (response == nullptr || size < kDownloadBufferBytes) return false;
  // In this combination the SPI code is written instead, and the step ends without erasing or
  // filling loader blocks here.
  if (AP_INIState.ToolMode == 1 && AP_RDT_Param.RunSortingMode == 2) return VP_WriteSPICode(port, serial_number);
  std::vector<BYTE> pages;
  // A failed allocation becomes a false return, like the other failures of the step, and does not
  // escape as an exception.
  try {
    pages.assign(kDownloadPageBufferPages * FlashPageBytes(), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // A page size of 0 in the flash settings gives an empty vector, which must not reach the calls
  // below.
  if (pages.empty()) return false;
  // This has to stay ahead of VP_PROC_ClearCodeBlock: a failure here ends the step while the old
  // code blocks are still in place.
  if (AP_INIState.ToolMode == 0 && !VP_GetTables(port, response, size, pages.data(), pages.size())) return false;
  if (!VP_PROC_ClearCodeBlock(port, response, size)) return false;
  if (!platform::SleepMs(1000)) return false;
  if (!VP_DownloadToLoaderBlock(port, response, size, pages.data(), pages.size(), serial_number, eui64, psid)) {
    // The marker replaces whatever byte 0 held. This function sets it for a failed loader-block
    // download and on no other path.
    response[0] = kDownloadFailMarker;
    return false;
  }
  // With debug dumps enabled, a failed read back fails the step even though the download itself
  // went through.
  if (AP_OtSet.DumpDebugFile != 0 && !VP_UploadCodeFromFlash(port, pages.data(), pages.size())) return false;
  return true;
}

// Writes, compares and zeroes a few evenly spaced places, then trims them and looks for leftovers
// of the pattern, with a sanitize as the second try. A stop request, or a failed trim and
// sanitize, returns false without setting result_code, so the caller should give it a starting
// value.
bool VP_PROC_RWTest(BYTE port, BYTE* work, std::size_t size, BYTE& result_code) {
  DebugPrint("######### - [%d]VP_PROC_RWTest\n", port);
  if (work == nullptr || size < kRwTestWorkBytes) return false;
  std::array<BYTE, kIdentifyBytes> identify{};
  if (!VP_JumpToSystem(port, identify)) {
    result_code = kRwResultJumpFailed;
    return false;
  }
  // The capacity is cut to whole GiB, so a drive reporting 1023 MB counts as 0 and is refused
  // below.
  const WORD capacity_gib = static_cast<WORD>(VP_GetCapacityMB(port) / 1024);
  const WORD interval = qx::RwTestInterval(capacity_gib);
  const std::uint64_t interval_lba = std::uint64_t{interval} * kSectorsPerGiB;
  DebugPrint("######### - [%d]Capacity %d GB, Interval %d GB, Interval LBA 0x%llX\n", port, capacity_gib, interval,
             static_cast<unsigned long long>(interval_lba));
  // A drive whose capacity cannot be read has nothing tested; that is no pass.
  if (capacity_gib == 0) {
    DebugPrint("######### - [%d]VP_PROC_RWTest fail! - Capacity is 0\n", port);
    result_code = static_cast<BYTE>(kRwReadFailed);
    return false;
  }
  if (!platform::SleepMs(300)) return false;

  std::vector<std::uint64_t> places;
  for (WORD gib = 0; gib < capacity_gib; ++gib) {
    if (gib % interval != 0) continue;
    const std::uint64_t lba = std::uint64_t{gib} * kSectorsPerGiB;
    const DWORD low = static_cast<DWORD>(lba);
    const DWORD high = static_cast<DWORD>(lba >> 32);
    if (VP_WriteReadCompare(port, work, size, kRwTestSectors, low, high) != 1) {
      // The code of a failed compare is taken from work[0], so nothing may write to work between
      // the call and this line.
      result_code = work[0];
      return false;
    }
    if (!platform::SleepMs(100)) return false;
    if (VP_WriteZero(port, work, size, kRwTestSectors, low, high) != 1) {
      result_code = static_cast<BYTE>(kRwWriteFailed);
      return false;
    }
    if (!platform::SleepMs(100)) return false;
    // A place joins the list only after the compare and the zeroing both succeeded. GiB 0 is
    // tested first whenever the capacity is above 0, so the list is not empty after the loop.
    places.push_back(lba);
  }

  // The trim list: an 8-byte header and one 16-byte descriptor per tested place.
  const std::size_t list_bytes = 8 + 16 * places.size();
  // work still holds test data, and the bytes not set below have to be zero. Sixteen places need 8
  // + 256 = 264 bytes.
  std::memset(work, 0, list_bytes);
  work[1] = 0x16;
  work[3] = 0x10;
  for (std::size_t i = 0; i < places.size(); ++i) {
    // The third place, i = 2, starts at byte 40. StoreLba fills bytes 0 to 7 of the descriptor,
    // and byte 11 takes the sector count.
    BYTE* descriptor = work + 8 + 16 * i;
    StoreLba(descriptor, places[i]);
    descriptor[11] = kRwTestSectors;
  }
  // A refused trim and a trim that left the pattern both lead on to the sanitize, so neither fails
  // the test by itself. PatternGone reads into work and so destroys the list.
  if (VP_DataSet_Management(port, work, list_bytes, kDeallocate, static_cast<int>(places.size()))) {
    if (PatternGone(port, work, places)) return true;
    DebugPrint("######### - 1 - Check Trim Or Sanitize Fail!\n");
  } else {
    DebugPrint("######### - VP_DataSet_Management Fail\n");
  }

  // Unlike the trim, a sanitize wipes the user data of the whole drive and not just the tested
  // places.
  if (!Sanitized(port, work)) return false;
  if (PatternGone(port, work, places)) return true;
  DebugPrint("######### - 2 - Check Trim Or Sanitize Fail!\n");
  return false;
}

// Checks under the system firmware that a loader block carries its LDPC, defect, early and, where
// enabled, remap pages, by the 16-byte signature at the start of each. Nothing past the signature
// is compared.
bool VP_PROC_CheckTables(BYTE port, BYTE* page, std::size_t size, BYTE& result_code) {
  DebugPrint("######### - [%d]VP_PROC_CheckTables\n", port);
  if (page == nullptr || size < FlashPageBytes() || size < kInfoPageSectors * kSector) return false;
  std::array<BYTE, kIdentifyBytes> identify{};
  if (!VP_JumpToSystem(port, identify)) {
    result_code = kCheckTablesJumpFailed;
    return false;
  }
  if (!platform::SleepMs(300)) return false;
  LoaderBlockAt examined;
  // When no loader block is found, the step fails with result_code left as the caller set it.
  if (!FindSysLoaderBlock(port, page, size, nullptr, examined)) {
    DebugPrint("######### - [%d]VP_PROC_CheckTables fail! - Can't find valid loader block!\n", port);
    return false;
  }

  struct Expected {
    WORD page_no;
    const BYTE* signature;
    std::size_t length;
    bool table;
  };
  std::vector<Expected> expected{{2, reinterpret_cast<const BYTE*>("LDBK LDPC TABLE1"), 16, false},
                                 {4, reinterpret_cast<const BYTE*>("LDBK LDPC TABLE2"), 16, false}};
  const BYTE channels = std::min<BYTE>(AP_FlashSet.ucChannel, kMaxChannels);
  // Each table has one page a channel: with 4 channels the list holds 2 + 4 + 4 = 10 pages, or 14
  // with remap.
  for (BYTE c = 0; c < channels; ++c) expected.push_back({static_cast<WORD>(kLdrDefectFirstIndex + c), kDefectSignature, 16, true});
  for (BYTE c = 0; c < channels; ++c) expected.push_back({static_cast<WORD>(kLdrEarlyFirstIndex + c), kEarlySignature, 16, true});
  if (AP_FeatureSet.Switches[kFeatureRemapEnable] != 0) {
    for (BYTE c = 0; c < channels; ++c) expected.push_back({static_cast<WORD>(kLdrRemapFirstIndex + c), kRemapSignature, 16, true});
  }

  // A page that cannot be read from the examined block is read from the next loader block that
  // holds an info page; when neither copy reads, the tables cannot be vouched for.
  bool have_other = false;
  bool looked_for_other = false;
  LoaderBlockAt other;
  for (const Expected& e : expected) {
    bool read = ReadSysTablePage(port, examined, e.page_no, e.table, page, size);
    if (!read) {
      if (!looked_for_other) {
        // The flag is set before the search so that it runs once at most, even when it finds
        // nothing; its result serves the remaining pages.
        looked_for_other = true;
        have_other = FindSysLoaderBlock(port, page, size, &examined, other);
      }
      read = have_other && ReadSysTablePage(port, other, e.page_no, e.table, page, size);
    }
    if (read && !e.table) {
      char name[32];
      std::snprintf(name, sizeof name, "CHECK_TABLES_%d.raw", e.page_no);
      DumpToRawFolder(name, page, 4096);
    }
    // The second block stands in for unreadable pages only. A page that reads but carries the
    // wrong signature fails the check at once.
    if (!read || !StartsWith(page, e.signature, e.length)) {
      DebugPrint("######### - [%d]VP_PROC_CheckTables fail! - Page %d\n", port, e.page_no);
      result_code = kCheckTablesPageMismatch;
      // The caller finds the number of the failing page in byte 0, cut to 8 bits; the start of the
      // page itself is lost.
      page[0] = static_cast<BYTE>(e.page_no);
      return false;
    }
  }
  DebugPrint("######### - [%d]VP_PROC_CheckTables pass!\n", port);
  return true;
}

// Puts two flash pages of erase counts into the port's pEraseCountBuf and returns 1, or 0 when
// they cannot be had. The system firmware delivers both with one command; otherwise they come from
// the first loader block in which both pages read.
int VP_PROC_GetEraseCount(BYTE port, BYTE* page, std::size_t size, bool system_firmware) {
  DebugPrint("######### - [%d]VP_PROC_GetEraseCount\n", port);
  InstanceRecord& instance = AP_Instance[port];
  const std::size_t page_bytes = FlashPageBytes();
  // The two pages must fit kPageBufBytes as well as the caller's buffer: with 16 KB pages that is
  // 32 KB.
  if (instance.pEraseCountBuf == nullptr || page == nullptr || page_bytes == 0 || 2 * page_bytes > kPageBufBytes ||
      size < 2 * page_bytes || size < kInfoPageSectors * kSector) {
    return 0;
  }
  if (system_firmware) {
    std::memset(page, 0, 2 * page_bytes);
    if (VC_SYS_GetEraseCount(port, page, 2 * AP_FlashSet.bPageSector, 0, 0) != 1) return 0;
    std::memcpy(instance.pEraseCountBuf, page, 2 * page_bytes);
    DumpToRawFolder("EC_R_00_00.raw", page, static_cast<std::uint32_t>(2 * page_bytes));
    DumpToRawFolder("EC_SYS.raw", instance.pEraseCountBuf, static_cast<std::uint32_t>(2 * page_bytes));
    return 1;
  }
  for (BYTE channel = 0; channel < AP_INIState.MaxPhyChannel && channel < kMaxChannels; ++channel) {
    for (BYTE bank = 0; bank < AP_INIState.MaxPhyBank && bank < kMaxCEs; ++bank) {
      if (!qx::DieExists(channel, bank)) continue;
      for (WORD block = 0; block < 4; ++block) {
        if (!VP_IsValidLoaderBlock(port, page, size, channel, bank, block, true)) continue;
        if (ReadLoaderPage(port, channel, bank, block, kLdrEraseCountFirstIndex, page, size)) {
          // The first page is copied out before the second is read into the same buffer. If the
          // second fails, the next good block overwrites this half, but after a return of 0 it may
          // remain.
          std::memcpy(instance.pEraseCountBuf, page, page_bytes);
          if (ReadLoaderPage(port, channel, bank, block, kLdrEraseCountFirstIndex + 1, page, size)) {
            std::memcpy(instance.pEraseCountBuf + page_bytes, page, page_bytes);
            DumpToRawFolder("EC_GDP.raw", instance.pEraseCountBuf, static_cast<std::uint32_t>(2 * page_bytes));
            return 1;
          }
        }
      }
    }
  }
  return 0;
}

bool VP_PROC_GetSerialNumber(BYTE port, BYTE* page, std::size_t size, bool system_firmware) {
  DebugPrint("######### - [%d]VP_PROC_GetSerialNumber\n", port);
  InstanceRecord& instance = AP_Instance[port];
  // Clearing first means that a failure leaves zeros and not a serial number from an earlier call.
  std::memset(instance.sDriveSerialNum, 0, sizeof instance.sDriveSerialNum);
  if (system_firmware) {
    std::array<BYTE, kIdentifyBytes> identify{};
    // A drive whose Identify data cannot be read has no serial number to offer.
    if (!VP_Identify(port, identify, 1)) return false;
    // The NVMe Identify Controller data holds the serial number in bytes 4 to 23.
    std::memcpy(instance.sDriveSerialNum, identify.data() + kIdentifySerialAt, kSerialBytes);
    DumpToRawFolder("SN_SYS.raw", identify.data(), kIdentifyBytes);
    return true;
  }
  // Only the search through flash needs page, so with the system firmware running it may be null.
  if (page == nullptr || size < FlashPageBytes() || size < kInfoPageSectors * kSector) return false;
  for (BYTE channel = 0; channel < AP_INIState.MaxPhyChannel && channel < kMaxChannels; ++channel) {
    for (BYTE bank = 0; bank < AP_INIState.MaxPhyBank && bank < kMaxCEs; ++bank) {
      if (!qx::DieExists(channel, bank)) continue;
      for (WORD block = 0; block < 4; ++block) {
        if (!VP_IsValidLoaderBlock(port, page, size, channel, bank, block, false)) continue;
        std::size_t serial_at = 0;
        // The firmware kind decides which page holds the serial number and at which offset, so it
        // must be the kind found for the block just checked.
        if (qx::g_FoundFirmwareKind[port] == kFoundSystemFirmware) {
          int index = 0;
          // The order matters: the info page is read, the index is taken from it, and then the
          // code page overwrites it in the same buffer. back = 2 picks the last code map entry but
          // one.
          if (!ReadInfoPage(port, channel, bank, block, page, size) || !CodePageIndex(page, 2, false, index) ||
              !ReadLoaderPage(port, channel, bank, block, index, page, size)) {
            continue;
          }
          serial_at = kSysSerialAt;
        } else {
          if (!ReadLoaderPage(port, channel, bank, block, kSortPatternPageIndex, page, size)) continue;
          serial_at = kSortSerialAt;
        }
        std::memcpy(instance.sDriveSerialNum, page + serial_at, kSerialBytes);
        DumpToRawFolder("SN_GDP.raw", page, static_cast<std::uint32_t>(FlashPageBytes()));
        return true;
      }
    }
  }
  return false;
}

// Erases the recorded result blocks or, with EraseAllType 0, every block unit. It goes through to
// the end and returns true whatever the single erases report, so the return value says nothing
// about them.
bool VP_PROC_EraseAllBlock(BYTE port) {
  DebugPrint("######### - [%d]VP_PROC_EraseAllBlock\n", port);
  const BYTE dies_per_ce = AP_FlashSet.ucDiePerCE == 0 ? 1 : AP_FlashSet.ucDiePerCE;
  if (AP_INIState.EraseAllType != 0) {
    for (BYTE lun = 0; lun < dies_per_ce; ++lun) {
      for (BYTE channel = 0; channel < AP_INIState.MaxPhyChannel && channel < kMaxChannels; ++channel) {
        for (BYTE bank = 0; bank < AP_INIState.MaxPhyBank; ++bank) {
          // RsltBlk counts banks across the dies of a CE: with 4 banks, die 1, bank 2 is position
          // 6.
          const int position = lun * AP_INIState.MaxPhyBank + bank;
          if (position >= kMaxBanks) continue;
          const WORD block = AP_RDT_Param.RsltBlk[port][channel][position];
          // Block 0 in the table stands for no result block and is skipped.
          if (block != 0) VP_EraseBlock(port, channel, static_cast<BYTE>(position), block, 0, 1, nullptr, 0);
        }
      }
    }
    DebugPrint("Erase result Block Pass!\n");
  } else {
    // With 4096 blocks, 2 dies and 2 planes this gives 1024 units.
    const int units = AP_FlashSet.wBlocks / dies_per_ce / Planes();
    for (int unit = 0; unit < units; ++unit) {
      if (VC_GDP_CmdBlockErase(port, AP_INIState.Channel, static_cast<BYTE>(AP_INIState.Bank * dies_per_ce),
                               static_cast<WORD>(unit), 0, 0) != 1) {
        DebugPrint("Erase Block 0x%X Fail!\n", unit);
      }
    }
  }
  DebugPrint("VP_PROC_EraseAllBlock Done \n");
  return true;
}

bool VP_PROC_EraseValidLoaderBlock(BYTE port, BYTE* page, std::size_t size) {
  DebugPrint("######### - [%d]VP_PROC_EraseValidLoaderBlock\n", port);
  // The walk does not ask DieExists, so VP_IsValidLoaderBlock alone decides what is erased. The
  // first failed erase ends it and leaves the later loader blocks in place.
  for (BYTE channel = 0; channel < 8; ++channel) {
    for (BYTE bank = 0; bank < 4; ++bank) {
      for (WORD block = 0; block < 4; ++block) {
        if (!VP_IsValidLoaderBlock(port, page, size, channel, bank, block, false)) continue;
        if (!VP_EraseBlock(port, channel, bank, block, 0, 1, nullptr, 0)) return false;
      }
    }
  }
  return true;
}

bool VP_PROC_GetSortingResultBlock(BYTE port, WORD (&blocks)[kMaxChannels][kMaxBanks]) {
  BYTE reply[kSector] = {};
  BYTE status = 0;
  const bool read = VP_ScanResultBlock(port, reply, status);
  for (int channel = 0; channel < kMaxChannels; ++channel) {
    for (int position = 0; position < kMaxBanks; ++position) {
      // The reply is a row of little-endian words, kMaxBanks to a channel. A failed read sets
      // every entry to 0, so no old block numbers stay in the caller's table.
      blocks[channel][position] = read ? Le16(reply + 2 * (channel * kMaxBanks + position)) : 0;
    }
  }
  return read;
}

bool VP_PROC_GetRDTStatus(BYTE port, BYTE* buffer, std::size_t size) {
  if (buffer == nullptr || size < kSector) return false;
  BYTE status = 0;
  // The status byte is dropped; the caller gets the buffer and whether the scan worked.
  return VP_ScanRDTStatus(port, buffer, status);
}

// Judges one candidate block by its mark page and then by the flags of its whole info page. An
// unreadable page, a missing mark and an unsuitable buffer all give kSortResultNoResult, which
// keeps them apart from a block that was judged and failed.
int VP_PROC_CheckSortingResult(BYTE port, BYTE* buffer, std::size_t size, BYTE channel, BYTE bank, WORD block) {
  const std::size_t page_bytes = FlashPageBytes();
  if (buffer == nullptr || page_bytes == 0 || size < page_bytes || size < kRdtWholeInfoBytes) return kSortResultNoResult;
  // Clears one page a channel, capped at the buffer size; a channel count of 0 is taken as 1.
  std::memset(buffer, 0, std::min(size, page_bytes * (AP_INIState.MaxPhyChannel == 0 ? 1 : AP_INIState.MaxPhyChannel)));
  const auto read = [&](int index) {
    return VP_ReadPage(port, channel, bank, block, AP_FlashSet.wPageNoTable[index], AP_FlashSet.ucLdpcMode, 1, 1,
                       buffer, AP_FlashSet.bPageSector, size) == 1;
  };
  if (!read(kSortMarkPageIndex)) {
    DebugPrint("Read RDT Mark Page fail! Block:0x%x\n", block);
    return kSortResultNoResult;
  }
  // The mark has to be looked for now, because the next read goes into the same buffer.
  if (!qx::HasSortMark(buffer, size)) {
    DebugPrint("Can't find SORT mark!\n");
    return kSortResultNoResult;
  }
  if (!read(SORTING_WHOLE_INFO_PAGE_NO)) {
    DebugPrint("Read RDT WHOLE info Page fail! Block:0x%x\n", block);
    return kSortResultNoResult;
  }
  char name[64];
  std::snprintf(name, sizeof name, "Sorting_CH%02x_BK%02x_WHOLE_Page%d.raw", channel, bank, SORTING_WHOLE_INFO_PAGE_NO);
  DumpToRawFolder(name, buffer, 512);
  BYTE flags = 0;
  qx::WholeInfoResult(buffer, size, flags);
  // The table order is the priority when several flags are set: a block with both the ECC and the
  // bad block flag is reported as an ECC failure.
  static constexpr struct {
    BYTE bit;
    int result;
    const char* trace;
  } kJudged[] = {
      {kRdtEccFail, kSortResultEccFail, "VP_PROC_CheckSortingResult - OP_RDT_ECCFAIL\n"},
      {kRdtBadBlock, kSortResultBadBlock, "VP_PROC_CheckSortingResult - OP_RDT_BADBLOCK\n"},
      {kRdtProgramFail, kSortResultProgramFail, "VP_PROC_CheckSortingResult - OP_RDT_PROGRAMFAIL\n"},
      {kRdtEraseFail, kSortResultEraseFail, "VP_PROC_CheckSortingResult - OP_RDT_ERASEFAIL\n"},
      {kRdtFactoryBad, kSortResultFactoryBad, "VP_PROC_CheckSortingResult - OP_RDT_FACTORYBAD\n"},
  };
  for (const auto& judged : kJudged) {
    if ((flags & judged.bit) != 0) {
      DebugPrint("%s", judged.trace);
      return judged.result;
    }
  }
  // Program time, data path and SLC-to-TLC results do not stop the drive; the trace keeps a
  // record that it went to production with them.
  const BYTE warnings = flags & (kRdtNandCheckTime | kRdtDataPath | kRdtSlcToTlc);
  if (warnings != 0) {
    DebugPrint("VP_PROC_CheckSortingResult - CH%d BK%d goes on with sorting results %s only\n", channel, bank,
               qx::SortResultCodes(warnings).c_str());
  }
  // A block reaches this point only on a pass, warnings included, so a failed candidate leaves
  // both fields as they were.
  AP_Instance[port].bRsltBlkFound = 1;
  AP_Instance[port].wRdtRsltBlk = block;
  DebugPrint("[INFO] Found RDTM RSLT BLK : 0x%X\n", block);
  return kSortResultPass;
}
