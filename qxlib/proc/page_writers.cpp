// The writers of the single loader-block page kinds, the SPI writer and the code upload.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "qxlib/config/image_io.h"
#include "qxlib/config/sort_param.h"
#include "qxlib/config/sys_param.h"
#include "qxlib/config/table_templates.h"
#include "qxlib/config/flash_description.h"
#include "qxlib/proc/loader_download.h"
#include "qxlib/proc/page_access.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"
#include "qxlib/transport/vendor_commands.h"

namespace {

constexpr int kPreFormatStep = 7;
constexpr std::size_t kVersionSmartBytes = 512;
constexpr std::size_t kVersionTemplateAt = 1024;
[[maybe_unused]] constexpr std::size_t kVersionTemplateBytes = 4096;
constexpr std::size_t kVersionSummaryAt = 5120;
// Byte offsets into the whole OPAL image, not into a page; the OPAL writer splits them into page
// and remainder by the flash page size.
constexpr DWORD kPsidAt = 65472;
constexpr DWORD kMsidAt = 8240;
constexpr DWORD kMsidSecondAt = 8384;
constexpr std::size_t kSpiHeaderAt = 0x30;
constexpr std::size_t kSortBinFileOffset = 4096;
constexpr std::size_t kSpiChunkBytes = 16384;
constexpr std::size_t kSortScratchBytes = 262144;

// The second and third pages of a port's sorting parameter block, filled together with the
// first one and written right after it.
std::vector<BYTE> g_SortParamPages[kPortCount];

// Taken from the shared AP_FlashSet, for example 32 sectors x 512 = 16,384 bytes. It is 0 while no
// flash record is loaded, which BufferHolds turns into a refusal.
std::uint32_t PageBytes() { return std::uint32_t{AP_FlashSet.bPageSector} * 512; }
BYTE PageSectors() { return AP_FlashSet.bPageSector; }
// The index is not checked here, so a caller with a computed index has to compare it with
// kPageNoTableSize first.
WORD PageNo(int index) { return AP_FlashSet.wPageNoTable[index]; }

// Writes one flash page of buffer at the page number of a layout index.
bool WriteIndex(BYTE port, int index, BYTE* buffer, std::size_t size, BYTE mode = AP_FlashSet.ucLdpcMode,
                int sectors = -1) {
  // A negative sectors value stands for a whole flash page. The default mode is read from
  // AP_FlashSet at each call, so it follows the flash record currently loaded.
  return VP_WriteDataToLoaderBlock(port, PageNo(index), mode, 1, buffer, size, sectors < 0 ? PageSectors() : sectors,
                                   0);
}

bool BufferHolds(std::size_t size, std::size_t bytes) { return bytes != 0 && size >= bytes; }

// Copies a bounded text into a fixed-size field (zero-padded).
void PutText(BYTE* at, const char* text, std::size_t field) {
  // Clearing the whole field first leaves it blank for a null text and removes leftovers of the
  // image behind a shorter one.
  std::memset(at, 0, field);
  if (text == nullptr) return;
  std::memcpy(at, text, BoundedStrLen(text, field));
}

// Writes a data image at first .. last: its pages, then repeats of the last page held in the
// buffer. patch lets the OPAL writer place its identity texts into each page.
template <typename Patch>
bool WriteImagePages(BYTE port, BYTE* buffer, std::size_t size, const char* path, int first, int last,
                     const char* name, const char* missing_trace, Patch patch) {
  const std::uint32_t page_bytes = PageBytes();
  if (!BufferHolds(size, page_bytes)) return false;
  // If the file is missing or empty, pages stays 0 and this zero page is what the second loop
  // writes to the whole range; a missing image therefore does not stop the download.
  std::memset(buffer, 0, page_bytes);
  std::vector<std::uint8_t> file;
  std::uint32_t pages = 0;
  if (qx::ReadWholeFile(path, file)) {
    // A started page counts as a full one: 40,000 bytes with 16,384-byte pages need 3 pages.
    pages = qx::ImagePages(file.size(), page_bytes);
  } else {
    DebugPrint("%s", missing_trace);
  }
  // Checked before the first write, so an oversized image leaves the block's pages in this range
  // untouched.
  if (pages > std::uint32_t(last - first + 1)) {
    DebugPrint("######### - %s image of %zu bytes exceeds its pages\n", name, file.size());
    return false;
  }
  for (std::uint32_t k = 0; k < pages; ++k) {
    // Clearing before each copy pads the last, shorter page with zeros instead of bytes from the
    // page before it.
    std::memset(buffer, 0, page_bytes);
    const std::size_t from = std::size_t{k} * page_bytes;
    std::memcpy(buffer, file.data() + from, std::min<std::size_t>(page_bytes, file.size() - from));
    // The patch sees only pages that come from the file, numbered from 0. The repeats below carry
    // whatever it put into the last one.
    patch(k, buffer, page_bytes);
    if (!WriteIndex(port, first + static_cast<int>(k), buffer, size)) {
      DebugPrint("######### -  VP DownloadToLoaderBlock Fail - %s %d\n", name, static_cast<int>(k));
      return false;
    }
  }
  // The buffer still holds the last page written. An OPAL image of 3 pages fills indexes 52-54,
  // and 55-67 then repeat the content of 54.
  for (int index = first + static_cast<int>(pages); index <= last; ++index) {
    if (!WriteIndex(port, index, buffer, size)) {
      DebugPrint("VP DownloadToLoaderBlock Fail - Write dummy page\n");
      return false;
    }
  }
  return true;
}

// One page of the code image file at file offset into buffer; bytes past the end are 0x11.
bool ReadCodeFilePage(std::FILE* file, BYTE* buffer, std::uint32_t page_bytes) {
  std::memset(buffer, 0x11, page_bytes);
  const std::size_t got = std::fread(buffer, 1, page_bytes, file);
  (void)got;
  // A short read at the end of the file is accepted with its 0x11 padding; only a real read error
  // fails. Each call moves the file position on, so repeated calls walk through a part page by
  // page.
  return !std::ferror(file);
}

// The length test comes first because the comparison reaches byte 452 of the page.
bool HasSignature(const BYTE* page, std::size_t page_bytes, const char* signature) {
  return page_bytes >= 448 + 5 && std::memcmp(page + 448, signature, 5) == 0;
}

// One code page read from the open image file and written at page_no; parameter pages
// (kind 253-255) are filled in first.
bool VP_WriteCodeToFlash(BYTE port, std::FILE* file, WORD page_no, BYTE kind, BYTE* buffer, std::size_t size,
                         const char* serial_number, const char* eui64) {
  DebugPrint("######### - [%d]VP_WriteCodeToFlash\n", port);
  const std::uint32_t page_bytes = PageBytes();
  if (!ReadCodeFilePage(file, buffer, page_bytes)) return false;
  // Later pages of a sorting parameter block are only ever taken from the block filled with
  // this download's first parameter page.
  if (kind == 255) g_SortParamPages[port].clear();
  // Kinds 255, 254 and 253 are the first three pages of an enabled part. Other pages, and all
  // pages when EnBinEraseBuild is set, go to flash as they are in the file.
  if (kind >= 253 && !AP_INIState.EnBinEraseBuild) {
    if (AP_INIState.ToolMode == 0) {
      // Each of the three candidate pages is tested, and only one that carries the signature is
      // filled in. The others pass through unchanged.
      if (HasSignature(buffer, page_bytes, "QXSSD")) {
        DebugPrint("######### - Find param code page!\n");
        // The parameter writers below address the full parameter page, so a smaller flash page is
        // refused before they run.
        if (page_bytes < kSysParamPageBytes) return false;
        if (!Write_SYS_Identity(port, buffer, serial_number, eui64)) return false;
        Write_SYS_TMC_Param(port, buffer);
        Write_SYS_Param(port, buffer);
        if (!Write_SYS_DieMap(port, buffer)) return false;
        Write_SYS_FlashInfo(port, buffer);
        DumpToRawFolder("param.raw", buffer, page_bytes);
      }
    } else if (kind == 255 && HasSignature(buffer, page_bytes, "QXRDT")) {
      // The first parameter page carries the signature; it fills the whole parameter block.
      if (page_bytes >= 16384) {
        // Three 16 KB pages make the block: fill it once in scratch, then hand out each third.
        // The first page is here; the other two follow in the file.
        auto scratch = std::make_unique<BYTE[]>(kSortScratchBytes);
        // Uses the same filler as ReadCodeFilePage, so a file that ends early looks the same in
        // the scratch block as on a page read singly.
        std::memset(scratch.get(), 0x11, kSortScratchBytes);
        std::memcpy(scratch.get(), buffer, page_bytes);
        const long at = std::ftell(file);
        const std::size_t more = std::fread(scratch.get() + page_bytes, 1, 2 * page_bytes, file);
        (void)more;
        // Going back lets the next call read the second page in its normal turn. Without this, the
        // two pages read ahead would be skipped and every later page would be taken from the wrong
        // place.
        std::fseek(file, at, SEEK_SET);
        if (!Write_SORT_FW_PARAM(port, serial_number, scratch.get(), kSortScratchBytes)) return false;
        std::memcpy(buffer, scratch.get(), page_bytes);
        DumpToRawFolder("RDTBinFlash0.raw", buffer, page_bytes);
        // Keeps the second and third pages for the next two calls. With 16,384-byte pages these
        // are scratch bytes 16,384 to 49,151.
        g_SortParamPages[port].assign(scratch.get() + page_bytes, scratch.get() + 3 * page_bytes);
      } else {
        if (!Write_SORT_FW_PARAM(port, serial_number, buffer, size)) return false;
        DumpToRawFolder("RDTBinFlash0.raw", buffer, page_bytes);
      }
    } else if ((kind == 254 || kind == 253) && g_SortParamPages[port].size() == 2u * page_bytes) {
      // Kind 254 takes the first half of the saved pages and 253 the second. The file page already
      // in the buffer is replaced completely.
      const std::size_t third = kind == 254 ? 0 : page_bytes;
      std::memcpy(buffer, g_SortParamPages[port].data() + third, page_bytes);
      DumpToRawFolder(kind == 254 ? "RDTBinFlash1.raw" : "RDTBinFlash2.raw", buffer, page_bytes);
      // The third page is the last user, so the saved block is dropped and cannot leak into a
      // later part.
      if (kind == 253) g_SortParamPages[port].clear();
    }
  }
  if (!VP_WriteDataToLoaderBlock(port, page_no, AP_FlashSet.ucLdpcMode, 1, buffer, size, PageSectors(), 0)) {
    DebugPrint("VP DownloadToLoaderBlock Fail - VP_WriteCodeToFlash 0x%04X\n", page_no);
    return false;
  }
  return true;
}

}  // namespace

namespace qx {

// Rounds up: 16,384 bytes make 1 page of that size, 16,385 make 2, and 0 bytes make none. A page
// size of 0 also gives 0 rather than a division by zero.
std::uint32_t ImagePages(std::uint64_t size, std::uint32_t page_bytes) {
  if (page_bytes == 0) return 0;
  return static_cast<std::uint32_t>((size + page_bytes - 1) / page_bytes);
}

// Builds the content at fixed offsets in a 16,384-byte work page and cuts it to the flash page at
// the end. This way the offsets stay valid when the flash page is smaller than the layout.
void BuildVersionPage(BYTE port, BYTE* page, std::size_t page_bytes) {
  std::vector<BYTE> full(16384, 0);
  const InstanceRecord& instance = AP_Instance[port];
  // Without kept data the first 512 bytes stay zero; the keep setting is overruled when results
  // are inherited.
  if (AP_INIState.EnKeepSmartInfo && !AP_INIState.EnInheritRDT && instance.pSmartLogBuf != nullptr) {
    std::memcpy(full.data(), instance.pSmartLogBuf, kVersionSmartBytes);
  }
  PutText(full.data() + 512, AP_OtSet.sMPTVer.c_str(), 16);
  PutText(full.data() + 528, AP_OtSet.sGDPVer.c_str(), 16);
  PutText(full.data() + 544, AP_OtSet.sMPTime.c_str(), 16);
  LoadDefaultTablePage(full.data() + kVersionTemplateAt, AP_FlashSet.ucTableType);
  if (!AP_INIState.EnPartialTbl && instance.pTableSummary != nullptr) {
    std::memcpy(full.data() + kVersionSummaryAt, instance.pTableSummary, kTableSummaryBytes);
  }
  std::memset(page, 0, page_bytes);
  // A smaller flash page loses the tail: at 4,096 bytes the summary at 5,120 is not included. A
  // larger one keeps the zeros set just before.
  std::memcpy(page, full.data(), std::min(page_bytes, full.size()));
}

// half is 0 or 1 and selects which part of the erase-count table goes into this page, one 32-bit
// counter per block unit. If no counts are kept, both pages are filled with ones instead.
void BuildEraseCountPage(BYTE port, int half, BYTE* page, std::size_t page_bytes) {
  const InstanceRecord& instance = AP_Instance[port];
  if (AP_INIState.EnKeepEraseCount && !AP_INIState.EnInheritRDT && instance.pEraseCountBuf != nullptr &&
      2 * page_bytes <= kPageBufBytes) {
    std::memcpy(page, instance.pEraseCountBuf + half * page_bytes, page_bytes);
    const unsigned dies = std::max<unsigned>(1, AP_FlashSet.ucDiePerCE);
    const unsigned planes = std::max<unsigned>(1, AP_FlashSet.ucPlanes);
    // Counters in use per die. For 2,000 blocks, 2 dies, 24 extended blocks and 4 planes: (2,000 /
    // 2 + 24) / 4 = 256. The minimum of 1 above protects both divisions from empty settings.
    const std::size_t units = (AP_FlashSet.wBlocks / dies + AP_FlashSet.wExtendBlockUnit) / planes;
    // Number of the first counter on this page: with 16,384-byte pages, half 1 starts at counter
    // 4,096.
    const std::size_t first = half * (page_bytes / 4);
    for (std::size_t i = 0; i < page_bytes / 4; ++i) {
      if (first + i >= units) break;
      // A counter of all ones, as erased flash reads, is set to 1 so that it does not count as a
      // huge wear value. Counters beyond the units in use keep what was saved.
      if (qx::GetLe32(page + 4 * i) == 0xFFFFFFFFu) qx::PutLe32(page + 4 * i, 1);
    }
    char name[32];
    std::snprintf(name, sizeof name, "EC_W_%2.2d_%2.2d.raw", kLdrEraseCountFirstIndex + half, 0);
    DumpToRawFolder(name, page, static_cast<std::uint32_t>(page_bytes));
    return;
  }
  for (std::size_t i = 0; i + 4 <= page_bytes; i += 4) qx::PutLe32(page + i, 1);
}

// Writes four little-endian words from 0x30: length and start of part 0, then length and start of
// part 1. Part 1 begins where part 0 ends, so a first length of 0x5000 puts it at 0x5700. The
// image must have at least 64 bytes.
void PatchSpiHeader(BYTE* image, DWORD part0_length, DWORD part1_length) {
  qx::PutLe32(image + kSpiHeaderAt, part0_length);
  qx::PutLe32(image + kSpiHeaderAt + 4, 0x700);
  qx::PutLe32(image + kSpiHeaderAt + 8, part1_length);
  qx::PutLe32(image + kSpiHeaderAt + 12, part0_length + 0x700);
}

}  // namespace qx

bool VP_WriteCertPage(BYTE port, BYTE* buffer, std::size_t size) {
  const std::uint32_t page_bytes = PageBytes();
  // The larger of the two sizes is required because the dump and the write below use 4,096 bytes
  // even if the flash page is smaller.
  if (!BufferHolds(size, std::max<std::uint32_t>(page_bytes, 4096))) return false;
  std::memset(buffer, 0, std::max<std::uint32_t>(page_bytes, 4096));
  // Limited by the stored length, the size of the source array and the 4,096 bytes sent, whichever
  // is smallest.
  const std::size_t length = std::min<std::size_t>({AP_Bins.wCertLength, kCertDataSize, 4096});
  std::memcpy(buffer, AP_Bins.bCertData, length);
  DumpToRawFolder("CertPage.raw", buffer, 4096);
  // Sent with mode 0 and 8 sectors, 4,096 bytes, in place of the flash record's LDPC mode and full
  // page that most other pages use.
  if (!WriteIndex(port, kLdrCertPageIndex, buffer, size, 0, 8)) {
    DebugPrint("VP DownloadToLoaderBlock Fail - VP_WriteCertPage\n");
    return false;
  }
  return true;
}

bool VP_Tamrik_WriteLdpcPage(BYTE port, BYTE* buffer, std::size_t size) {
  if (!BufferHolds(size, 4096)) return false;
  // The order of this list decides the layout index: entry i goes to index 2 + i, so the fourth
  // file, LDPC0Page5, lands on index 5.
  const struct {
    const char* path;
    const char* dump;
  } files[] = {{AP_Param.sLdpcPage1Bin.c_str(), "LDPCPage1.raw"},   {AP_Param.sLdpcPage2Bin.c_str(), "LDPCPage2.raw"},
               {AP_Param.sLdpcPage3Bin.c_str(), "LDPCPage3.raw"},   {AP_Param.sLdpc0Page5Bin.c_str(), "LDPC0Page5.raw"},
               {AP_Param.sLdpc0Page6Bin.c_str(), "LDPC0Page6.raw"}, {AP_Param.sLdpc0Page7Bin.c_str(), "LDPC0Page7.raw"}};
  for (int i = 0; i < 6; ++i) {
    std::vector<std::uint8_t> bytes;
    // Cleared for each file, so one that cannot be read is written as a zero page and not as a
    // copy of its predecessor. A read failure is only traced.
    std::memset(buffer, 0, 4096);
    if (qx::ReadFileRange(files[i].path, 0, 4096, bytes)) {
      std::memcpy(buffer, bytes.data(), 4096);
    } else {
      DebugPrint("######### - Read LDPC page file '%s' fail\n", files[i].path);
    }
    DumpToRawFolder(files[i].dump, buffer, 4096);
    if (!WriteIndex(port, kLdrLdpcFirstIndex + i, buffer, size, 0, 8)) {
      DebugPrint("VP DownloadToLoaderBlock Fail - VP_Tamrik_WriteLdpcPage %d\n", i);
      return false;
    }
  }
  return true;
}

bool VP_WriteSlotPage(BYTE port, BYTE* buffer, std::size_t size) {
  // BuildSlotPage fills 16,384 bytes whatever the flash page size. It works from the port's image
  // placement, so BuildInfoPage has to run before this.
  if (!BufferHolds(size, std::max<std::size_t>(kSlotPageBytes, PageBytes()))) return false;
  qx::BuildSlotPage(port, buffer);
  if (!WriteIndex(port, kLdrSlotPageIndex, buffer, size)) {
    DebugPrint("VP DownloadToLoaderBlock Fail - VP_WriteSlotPage\n");
    return false;
  }
  return true;
}

bool VP_WriteTablePage(BYTE port, BYTE* buffer, std::size_t size, const BYTE* page_list, std::size_t list_bytes) {
  const std::uint32_t page_bytes = PageBytes();
  // The list starts at index 9 and must reach to index 67, 59 pages in all, although this function
  // stops at 51.
  if (!BufferHolds(size, page_bytes) || page_list == nullptr || list_bytes < kLdrTableListPages * page_bytes) {
    return false;
  }
  const bool preformat = AP_INIState.TestItemFlags[kPreFormatStep] != 0;
  for (int i = kLdrTableFirstIndex; i <= kLdrTableLastIndex; ++i) {
    // The version and erase-count pages are built fresh here, so whatever the list holds in their
    // places is ignored.
    if (i == kLdrVersionPageIndex) {
      qx::BuildVersionPage(port, buffer, page_bytes);
    } else if (i == kLdrEraseCountFirstIndex || i == kLdrEraseCountFirstIndex + 1) {
      qx::BuildEraseCountPage(port, i - kLdrEraseCountFirstIndex, buffer, page_bytes);
    } else if (i >= kLdrLaterBadFirstIndex && preformat) {
      std::memset(buffer, 0, page_bytes);
      std::memcpy(buffer, kLaterSignature, sizeof kLaterSignature);
    } else {
      // List position is the index minus 9, so the first early-table page, index 17, is read from
      // 8 pages into the list.
      std::memcpy(buffer, page_list + std::size_t(i - kLdrTableFirstIndex) * page_bytes, page_bytes);
    }
    if (!WriteIndex(port, i, buffer, size)) {
      DebugPrint("VP DownloadToLoaderBlock Fail - VP_WriteTablePage %d\n", i);
      return false;
    }
  }
  return true;
}

bool VP_WriteOpalPage(BYTE port, BYTE* buffer, std::size_t size, const char* psid) {
  const std::uint32_t page_bytes = PageBytes();
  // Turns each image offset into a page number and a remainder. With 16,384-byte pages the PSID
  // offset 65,472 falls on page 3 at byte 16,320, and both MSID copies fall on page 0. With
  // 4,096-byte pages the MSID copies sit on page 2 at bytes 48 and 192.
  auto patch = [&](std::uint32_t k, BYTE* page, std::uint32_t bytes) {
    if (AP_INIState.EnPSID && k == kPsidAt / bytes) PutText(page + kPsidAt % bytes, psid, 32);
    if (k == kMsidAt / bytes) {
      PutText(page + kMsidAt % bytes, AP_OtSet.MSID.c_str(), 32);
      // Written only if all 32 bytes lie within the same page, so the text cannot run past the end
      // of the page.
      if ((kMsidSecondAt % bytes) + 32 <= bytes) PutText(page + kMsidSecondAt % bytes, AP_OtSet.MSID.c_str(), 32);
    }
  };
  if (page_bytes == 0) return false;
  return WriteImagePages(port, buffer, size, AP_Param.sOPALBin.c_str(), kLdrOpalFirstIndex, kLdrOpalLastIndex,
                         "VP_WriteOpalPage", "######### - Read AP_Param.sOPALBin fail\n", patch);
}

bool VP_WriteNandMemPage(BYTE port, BYTE* buffer, std::size_t size) {
  const std::uint32_t page_bytes = PageBytes();
  if (!BufferHolds(size, page_bytes)) return false;
  // This zero page is what gets written if the file cannot be read; only a failed flash write
  // makes the function fail.
  std::memset(buffer, 0, page_bytes);
  std::vector<std::uint8_t> bytes;
  if (qx::ReadFileRange(AP_Param.sNandMem.c_str(), 0, page_bytes, bytes)) {
    std::memcpy(buffer, bytes.data(), page_bytes);
  } else {
    DebugPrint("######### - Read AP_Param.sNandMem fail\n");
  }
  if (!WriteIndex(port, kLdrNandMemIndex, buffer, size)) {
    DebugPrint("VP DownloadToLoaderBlock Fail - VP_WriteNandMemPage\n");
    return false;
  }
  return true;
}

bool VP_WriteUefiPage(BYTE port, BYTE* buffer, std::size_t size) {
  // Indexes 69-90 hold 22 pages, so with 16,384-byte pages an image of more than 360,448 bytes is
  // refused. The patch does nothing, because this image carries no per-drive text.
  return WriteImagePages(port, buffer, size, AP_Param.sUEFIBin.c_str(), kLdrUefiFirstIndex, kLdrUefiLastIndex,
                         "VP_WriteUefiPage", "######### - Read AP_Param.sUEFIBin fail\n",
                         [](std::uint32_t, BYTE*, std::uint32_t) {});
}

bool VP_WriteTMCTablePage(BYTE port, BYTE* buffer, std::size_t size) {
  if (!BufferHolds(size, kTmcPageBytes)) return false;
  // Points into the port's own record, so the matrix ODT values added below stay there after the
  // write.
  BYTE* page = AP_Instance[port].aTmcParamPage;
  if (AP_ParaSet.EN_MATRIX_ODT) {
    // The two settings must agree; a mismatch fails before the record or the flash is changed.
    if (!AP_FwSet.timing_setting_after_setfeature.Matrix_Odt_En) {
      DebugPrint("######### - [%d]VP_WriteTMCTablePage - matrix ODT is on but the timing profile has it off\n", port);
      return false;
    }
    qx::FieldWriter out(page, kTmcPageBytes);
    qx::WriteMatrixOdtArea(out, kTmcMatrixOdtAt);
  }
  // Copied after the matrix ODT area has been added, so that the dump and the flash both show the
  // final values.
  std::memcpy(buffer, page, kTmcPageBytes);
  DumpToRawFolder("tmc_table0.raw", buffer, kTmcPageBytes);
  if (!WriteIndex(port, kLdrTmcPageIndex, buffer, size, AP_FlashSet.ucLdpcMode, 32)) {
    DebugPrint("VP DownloadToLoaderBlock Fail - VP_WriteTMCTablePage\n");
    return false;
  }
  return true;
}

bool VP_WritePatternPage(BYTE port, BYTE* buffer, std::size_t size, const char* serial_number) {
  const std::uint32_t page_bytes = PageBytes();
  if (!BufferHolds(size, std::max<std::uint32_t>(page_bytes, 4096))) return false;
  // 0xAA is the background for bytes the three fill steps below leave alone. They must run after
  // it, or their data would be wiped.
  std::memset(buffer, 0xAA, std::max<std::uint32_t>(page_bytes, 4096));
  // A missing retry table ends the function before the first page is written.
  if (!GetRetry(port, buffer + kRetryTableAt)) return false;
  SetRDT(buffer, port, serial_number);
  GetMPTSet(buffer + kMptSettingAt);
  DumpToRawFolder("05_Write_Pattern.raw", buffer, page_bytes);
  // The same page goes to indexes 8-12, five copies, starting at the index that holds the slot
  // page in a production layout.
  for (int index = kLdrSlotPageIndex; index <= kLdrPatternLastIndex; ++index) {
    if (!WriteIndex(port, index, buffer, size)) {
      DebugPrint("VP DownloadToLoaderBlock Fail - VP_WritePatternPage %d\n", index);
      return false;
    }
  }
  DebugPrint("[SORT] =================================================[write dummy page][S] Pattern page dummy  "
             "0x5A page  %d -> %d\n",
             kLdrPatternLastIndex + 1, kLdrUefiLastIndex);
  std::memset(buffer, 0x5A, page_bytes);
  // Fills indexes 13-90, 78 pages, so that no page between the pattern copies and the TMC page is
  // left unwritten.
  for (int index = kLdrPatternLastIndex + 1; index <= kLdrUefiLastIndex; ++index) {
    if (!WriteIndex(port, index, buffer, size)) {
      DebugPrint("VP DownloadToLoaderBlock Fail - VP_WritePatternPage %d\n", index);
      return false;
    }
  }
  return true;
}

// Walks the slots and parts as BuildInfoPage placed them in the port's record, so that has to run
// first. Each part is read from its own file offset and written page by page; in tool mode 0 the
// last page group is then filled up.
bool VP_WriteCodePage(BYTE port, BYTE* buffer, std::size_t size, const char* serial_number, const char* eui64) {
  const std::uint32_t page_bytes = PageBytes();
  if (!BufferHolds(size, page_bytes)) return false;
  const BinsRecord& bins = AP_Bins_Instance[port];
  int last_index = -1;
  for (int s = 0; s < std::min<int>(bins.ucCodeCnt, kBinRows); ++s) {
    for (int p = 0; p < std::min<int>(bins.ucPartCnt[s], kBinParts); ++p) {
      std::FILE* file = std::fopen(AP_Bins.sBinFile.c_str(), "rb");
      if (file == nullptr) {
        DebugPrint("######### - Open bin file '%s' fail", AP_Bins.sBinFile.c_str());
        return false;
      }
      bool ok = std::fseek(file, static_cast<long>(bins.dwBinOffset[s][p]), SEEK_SET) == 0;
      const WORD pages = bins.wPageLength[s][p];
      for (WORD k = 0; ok && k < pages; ++k) {
        const int index = bins.wStartPageNo[s][p] + k;
        // A computed index is checked before PageNo looks it up, since the table itself has no
        // bounds check.
        if (index >= kPageNoTableSize) {
          ok = false;
          break;
        }
        BYTE kind = 0;
        // Numbers the pages of an enabled part downwards: 255, 254, 253 for the first three, which
        // VP_WriteCodeToFlash may fill in, then 252 and below, which it leaves alone. Parts that
        // are not enabled have kind 0 throughout.
        if (bins.wEnable[s][p] == 1) kind = static_cast<BYTE>(255 - k);
        ok = VP_WriteCodeToFlash(port, file, PageNo(index), kind, buffer, size, serial_number, eui64);
        // Takes the highest index over all parts, because the placement need not rise from one
        // part to the next.
        last_index = std::max(last_index, index);
      }
      // Closed before the result is tested, so a failed page does not leave the file open.
      std::fclose(file);
      if (!ok) return false;
    }
  }
  if (AP_INIState.ToolMode != 0 || last_index < 0) return true;
  std::memset(buffer, 0xAA, page_bytes);
  // The group ends at the next index of the form 16n + 15: a last code page at 100 gives 111 and
  // 11 dummy pages, while one at 111 needs none.
  const int end = qx::GroupEndIndex(static_cast<std::uint16_t>(last_index));
  for (int index = last_index + 1; index <= end; ++index) {
    if (!VP_WriteDataToLoaderBlock(port, static_cast<WORD>(index), AP_FlashSet.ucLdpcMode, 1, buffer, size,
                                   PageSectors(), 0)) {
      DebugPrint("######### - [%d]Write dummy page %d fail!\n", port, index);
      return false;
    }
  }
  return true;
}

bool VP_LoadSortBin(BYTE port, BYTE* buffer, std::size_t capacity, const char* serial_number, std::size_t& length) {
  // Set first, so that every failure path reports a length of 0.
  length = 0;
  std::vector<std::uint8_t> file;
  // The first 4,096 bytes of the file are left out of the SPI image, so a file no longer than that
  // has nothing to load.
  if (!qx::ReadWholeFile(AP_Bins.sBinFile.c_str(), file) || file.size() <= kSortBinFileOffset) {
    DebugPrint("######### - Get sort bin file '%s' fail", AP_Bins.sBinFile.c_str());
    return false;
  }
  const std::size_t bytes = file.size() - kSortBinFileOffset;
  // The capacity is what remains behind the SPI code in the caller's buffer; an oversized image is
  // refused before anything is copied.
  if (bytes > capacity) {
    DebugPrint("######### - Sort bin file '%s' of %zu bytes exceeds the SPI buffer\n", AP_Bins.sBinFile.c_str(),
               bytes);
    return false;
  }
  std::memcpy(buffer, file.data() + kSortBinFileOffset, bytes);
  // The parameters go into the copy in memory, with the drive's serial number; the file on disk
  // stays as it is.
  if (!Write_SORT_FW_PARAM(port, serial_number, buffer, bytes)) return false;
  length = bytes;
  return true;
}

bool VP_WriteSPICode(BYTE port, const char* serial_number) {
  std::vector<std::uint8_t> spi;
  if (!qx::ReadWholeFile(AP_Bins.sSpiBinFile.c_str(), spi)) {
    DebugPrint("######### - Open SPI bin file '%s' fail\n", AP_Bins.sSpiBinFile.c_str());
    return false;
  }
  // The lower limit of 64 bytes keeps the four header words at 0x30 inside the image that was
  // read.
  if (spi.size() < kSpiHeaderAt + 16 || spi.size() > kSpiImageMaxBytes) {
    DebugPrint("######### - SPI bin file '%s' of %zu bytes refused\n", AP_Bins.sSpiBinFile.c_str(), spi.size());
    return false;
  }
  // Whole sectors, so that the last chunk never reads past the buffer.
  std::vector<BYTE> image(kSpiImageMaxBytes + 512, 0);
  std::memcpy(image.data(), spi.data(), spi.size());
  // The lengths come from slot 0 of the shared AP_Bins record, not from the port's copy.
  qx::PatchSpiHeader(image.data(), AP_Bins.dwLength[0][0], AP_Bins.dwLength[0][1]);
  std::size_t sort_bytes = 0;
  // The sorting image follows the SPI code directly, with no gap or alignment, and may use only
  // the space left up to kSpiImageMaxBytes.
  if (!VP_LoadSortBin(port, image.data() + spi.size(), kSpiImageMaxBytes - spi.size(), serial_number, sort_bytes)) {
    return false;
  }
  const std::size_t total = spi.size() + sort_bytes;
  DumpToRawFolder("SPIRDTCODE1.raw", image.data(), static_cast<std::uint32_t>(total));
  for (std::size_t at = 0; at < total; at += kSpiChunkBytes) {
    const std::size_t chunk = std::min(kSpiChunkBytes, total - at);
    // Rounds the last chunk up to whole sectors. A total of 40,000 bytes gives chunks of 16,384,
    // 16,384 and 7,232; the last is sent as 15 sectors, 7,680 bytes, with zeros from the spare
    // space at its end.
    const DWORD sectors = static_cast<DWORD>((chunk + 511) / 512);
    if (VC_GDP_CmdWriteSPI(port, static_cast<DWORD>(at), sectors * 512, image.data() + at) != 1) {
      DebugPrint("######### - [%d]VP_WriteSPICode - write at 0x%zX fail\n", port, at);
      return false;
    }
  }
  return true;
}

bool VP_UploadCodeFromFlash(BYTE port, BYTE* buffer, std::size_t size) {
  DebugPrint("######### - [%d]VP_UploadCodeFromFlash\n", port);
  // Reading back is a debugging aid, so with dumps switched off it counts as done without touching
  // the drive.
  if (!AP_OtSet.DumpDebugFile) return true;
  const std::uint32_t page_bytes = PageBytes();
  if (!BufferHolds(size, page_bytes)) return false;
  const InstanceRecord& instance = AP_Instance[port];
  const BinsRecord& bins = AP_Bins_Instance[port];
  for (int copy = 0; copy < 2; ++copy) {
    // The limits 8 and 4 match the dimensions of g_LoaderBlockCopies and keep the lookup below
    // inside it.
    for (unsigned channel = 0; channel < std::min<unsigned>(AP_INIState.MaxPhyChannel, 8); ++channel) {
      for (unsigned bank = 0; bank < std::min<unsigned>(AP_INIState.MaxPhyBank, 4); ++bank) {
        // Passes over dies that do not exist and dies with fewer copies: one with a single copy is
        // read in round 0 and skipped in round 1.
        if (!qx::DieExists(channel, bank) || copy >= qx::g_LoaderBlockCopies[port][channel][bank]) continue;
        const WORD block = instance.aLoaderBlockNo[channel][bank][copy];
        for (int s = 0; s < std::min<int>(bins.ucCodeCnt, kBinRows); ++s) {
          for (int p = 0; p < std::min<int>(bins.ucPartCnt[s], kBinParts); ++p) {
            char name[96];
            std::snprintf(name, sizeof name, "raw/[%d]UP_%d_%d_%d_%d_%d.raw", port, channel, bank, block, s, p);
            std::FILE* file = std::fopen((AP_OtSet.sToolPath.str() + name).c_str(), "wb");
            if (file == nullptr) return false;
            bool ok = true;
            for (WORD k = 0; ok && k < bins.wPageLength[s][p]; ++k) {
              const int index = bins.wStartPageNo[s][p] + k;
              // The order matters: the index is checked before the table lookup, and a page goes
              // to the file only after it was read successfully. The first failure ends the whole
              // upload and leaves a partly written dump file.
              ok = index < kPageNoTableSize &&
                   VP_ReadPage(port, static_cast<BYTE>(channel), static_cast<BYTE>(bank), block, PageNo(index),
                               AP_FlashSet.ucLdpcMode, 1, 0, buffer, PageSectors(), size) == 1 &&
                   std::fwrite(buffer, 1, page_bytes, file) == page_bytes;
            }
            std::fclose(file);
            if (!ok) return false;
          }
        }
      }
    }
  }
  return true;
}
