/*
 * Writes a firmware download page by page into a drive's loader blocks and gathers the table pages
 * that go into it. VP_DownloadToLoaderBlock refuses inputs that cannot fit, writes the info page
 * first, and then runs the page writers in a fixed order. The info page step also fills
 * AP_Bins_Instance[port], the placement that the slot page is built from.
 * VP_WriteDataToLoaderBlock spreads one page over the blocks in aLoaderBlockNo, as far as
 * g_LoaderBlockCopies counts them. The response buffer serves both as page buffer and as failure
 * report, so its content changes with each step.
 */
#include "qxlib/proc/loader_download.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "qxlib/config/image_io.h"
#include "qxlib/proc/inherit.h"
#include "qxlib/proc/page_access.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"
#include "qxlib/transport/vendor_commands.h"

namespace {

constexpr int kPreFormatStep = 7;

// bPageSector counts 512-byte sectors, so 32 sectors make a page of 16384 bytes.
std::size_t PageBytes() { return std::size_t{AP_FlashSet.bPageSector} * 512; }

bool PreformatOn() { return AP_INIState.TestItemFlags[kPreFormatStep] != 0; }
bool RemapOn() { return AP_FeatureSet.Switches[kFeatureRemapEnable] != 0; }

// The loader-block map sent before interleaved writes: byte channel x 4 + bank holds one bit
// per copy of the die's loader blocks.
void SendLoaderBlockMap(BYTE port, BYTE* response, std::size_t response_bytes) {
  // Only the first 32 bytes (8 channels x 4 banks) can be set; the rest of the sector stays zero.
  BYTE map[512] = {};
  const InstanceRecord& instance = AP_Instance[port];
  for (unsigned channel = 0; channel < 8; ++channel) {
    for (unsigned bank = 0; bank < 4; ++bank) {
      if (!qx::DieExists(channel, bank)) continue;
      BYTE bits = 0;
      // Copies in blocks 0 and 2 give 0x05. A block number of 8 or more has no bit in the byte and
      // is left out.
      for (int copy = 0; copy < qx::g_LoaderBlockCopies[port][channel][bank]; ++copy) {
        const WORD block = instance.aLoaderBlockNo[channel][bank][copy];
        if (block < 8) bits |= static_cast<BYTE>(1u << block);
      }
      map[channel * 4 + bank] = bits;
    }
  }
  std::memcpy(response, map, std::min(response_bytes, sizeof map));
  DumpToRawFolder("LDR_BLK_W.raw", map, sizeof map);
  VC_GDP_CmdSetLoaderBlockMap(port, map, 1);
}

// What can be checked before the first page goes out: the layout fits and the data images fit
// their pages.
bool DownloadInputsFit(BYTE port, bool production) {
  std::vector<BYTE> scratch(kInfoPageBytes);
  // A successful BuildInfoPage overwrites the port's placement record, so this trial run saves it
  // and puts it back; only the real info page step may change it.
  const BinsRecord saved = AP_Bins_Instance[port];
  const bool layout_ok = qx::BuildInfoPage(port, scratch.data(), scratch.size(), production);
  AP_Bins_Instance[port] = saved;
  if (!layout_ok) return false;
  // The sorting download has no OPAL or UEFI pages, so its image files are not looked at.
  if (!production) return true;
  const std::uint32_t page_bytes = static_cast<std::uint32_t>(PageBytes());
  struct Image {
    const char* path;
    int pages;
    const char* name;
  };
  // First and last index are both inclusive, hence the + 1 in the page counts.
  const Image images[] = {{AP_Param.sOPALBin.c_str(), kLdrOpalLastIndex - kLdrOpalFirstIndex + 1, "OPAL"},
                          {AP_Param.sUEFIBin.c_str(), kLdrUefiLastIndex - kLdrUefiFirstIndex + 1, "UEFI"}};
  for (const Image& image : images) {
    const auto size = qx::FileSize(image.path);
    // A file whose size cannot be had is not refused here; only a known size that needs too many
    // pages is.
    if (size && qx::ImagePages(*size, page_bytes) > static_cast<std::uint32_t>(image.pages)) {
      DebugPrint("######### - [%d]VP_DownloadToLoaderBlock - %s image of %llu bytes exceeds its %d pages\n", port,
                 image.name, static_cast<unsigned long long>(*size), image.pages);
      return false;
    }
  }
  return true;
}

// Stops at the first page whose first 16 bytes differ. A mismatch on channel 3 of the early group
// is list page 8 + 3 = 11 and leaves 0xD1, 3 and then that page in the response, cut to the room
// left.
bool CheckTableSignatures(BYTE port, BYTE* response, std::size_t response_bytes, const BYTE* list) {
  const std::size_t page_bytes = PageBytes();
  struct Group {
    int first;  // list page of channel 0
    const BYTE* signature;
    BYTE code;
  };
  std::vector<Group> groups = {{0, kDefectSignature, 0xD0}, {8, kEarlySignature, 0xD1}};
  if (RemapOn()) groups.push_back({16, kRemapSignature, 0xD2});
  // The groups lie eight list pages apart, so a ninth channel would read into the next group.
  const int channels = std::min<int>(AP_FlashSet.ucChannel, 8);
  for (const Group& group : groups) {
    for (int channel = 0; channel < channels; ++channel) {
      const BYTE* page = list + (group.first + channel) * page_bytes;
      if (std::memcmp(page, group.signature, 16) == 0) continue;
      if (response_bytes >= 2) {
        response[0] = group.code;
        response[1] = static_cast<BYTE>(channel);
        std::memcpy(response + 2, page, std::min(page_bytes, response_bytes - 2));
      }
      DebugPrint("######### - [%d]VP_GetTables - table page %d of channel %d has no signature\n", port,
                 group.first + channel + kLdrTableFirstIndex, channel);
      return false;
    }
  }
  return true;
}

}  // namespace

bool VP_WriteDataToLoaderBlock(BYTE port, WORD page_no, BYTE mode, BYTE mode2, BYTE* buffer, std::size_t size,
                               int sectors, BYTE option) {
  DebugPrint("######### - [%d]VP_WriteDataToLoaderBlock - Page No 0x%04X\n", port, page_no);
  // Checked before the dump and the writes, which read sectors x 512 bytes from buffer.
  if (buffer == nullptr || sectors <= 0 || std::size_t(sectors) * 512 > size) return false;
  const std::uint32_t bytes = static_cast<std::uint32_t>(sectors) * 512;
  char name[64];
  std::snprintf(name, sizeof name, "W_CP_%04d.raw", page_no);
  DumpToRawFolder(name, buffer, bytes);
  const InstanceRecord& instance = AP_Instance[port];
  // The interleaved write takes its block numbers and the number of copies from channel 0, bank 0
  // alone.
  if (AP_INIState.EnWritePageToAllDie) {
    for (int copy = 0; copy < qx::g_LoaderBlockCopies[port][0][0]; ++copy) {
      if (!VP_WritePageInterleave(port, 0, 0, instance.aLoaderBlockNo[0][0][copy], page_no, mode, mode2, 0, buffer,
                                  sectors, size)) {
        return false;
      }
    }
    return true;
  }
  // Copy is the outer loop: the first copy on every die gets the page before any second copy does.
  // A failure during the second round therefore leaves the first copies with this page complete.
  for (int copy = 0; copy < 2; ++copy) {
    for (unsigned channel = 0; channel < std::min<unsigned>(AP_INIState.MaxPhyChannel, 8); ++channel) {
      for (unsigned bank = 0; bank < std::min<unsigned>(AP_INIState.MaxPhyBank, 4); ++bank) {
        const WORD block = instance.aLoaderBlockNo[channel][bank][copy];
        if (!qx::DieExists(channel, bank)) {
          DebugPrint("######### - Skip Ch %d, Bank %d, Block %d\n", channel, bank, block);
          continue;
        }
        // Only the copies found on this die are written.
        if (copy >= qx::g_LoaderBlockCopies[port][channel][bank]) continue;
        // Any result but 1 ends the whole call; blocks already written keep the new page.
        if (VP_WritePage(port, static_cast<BYTE>(channel), static_cast<BYTE>(bank), block, page_no, mode, mode2, 0,
                         buffer, sectors, option, size) != 1) {
          return false;
        }
        if (AP_OtSet.DumpDebugFile) {
          if (VP_ReadPage(port, static_cast<BYTE>(channel), static_cast<BYTE>(bank), block, page_no, mode, mode2, 0,
                          buffer, sectors, size) != 1) {
            return false;
          }
          std::snprintf(name, sizeof name, "[%d]R_CP_%d_%d_%d_%04d.raw", port, channel, bank, block, page_no);
          DumpToRawFolder(name, buffer, bytes);
        }
      }
    }
  }
  return true;
}

// The build stores the placement in AP_Bins_Instance[port] before the write, so the record is
// already changed when the write fails. Eight sectors, 4096 bytes, go out at page 0.
bool VP_Tamrik_FillInfoPage(BYTE port, BYTE* page, std::size_t size) {
  DebugPrint("######### - [%d]VP_Tamrik_FillInfoPage\n", port);
  if (!qx::BuildInfoPage(port, page, size, AP_INIState.ToolMode == 0)) return false;
  DebugPrint("######### - [%d]LDPC mode %d\n", port, page[0x54]);
  DumpToRawFolder("InfoPage.raw", page, kInfoPageBytes);
  return VP_WriteDataToLoaderBlock(port, 0, 0, 1, page, size, 8, 0);
}

bool VP_GetTables(BYTE port, BYTE* response, std::size_t response_bytes, BYTE* page_list, std::size_t list_bytes) {
  DebugPrint("######### - [%d]VP_GetTables\n", port);
  const std::size_t page_bytes = PageBytes();
  if (page_list == nullptr || page_bytes == 0 || list_bytes < kLdrTableListPages * page_bytes) return false;
  // After a preformat the tables come from memory, not from the drive.
  if (PreformatOn()) {
    DebugPrint("######### - Preformat + Download\n");
    const BYTE* image = AP_Instance[port].pTableImage;
    for (int i = kLdrTableFirstIndex; i <= kLdrOpalLastIndex; ++i) {
      BYTE* page = page_list + (i - kLdrTableFirstIndex) * page_bytes;
      // Without remapping, the remap pages still take their places in the list and get a filler
      // pattern, so the indexes of the pages behind them do not shift.
      if (i >= kLdrRemapFirstIndex && i < kLdrVirtualFirstIndex && !RemapOn()) {
        std::memset(page, 0x5A, page_bytes);
      } else if (i == kLdrVersionPageIndex) {
        // The version page is not taken from the table image; it stays at 0xFF in the list.
        std::memset(page, 0xFF, page_bytes);
      } else {
        // The image keeps 16384 bytes per index whatever the flash page size: index 17 is read
        // from 8 x 16384 = 131072. A smaller flash page takes only the start of its piece.
        const std::size_t at = std::size_t(i - kLdrTableFirstIndex) * 16384;
        // Zeroed first because the copy may be shorter than the page, or not happen when there is
        // no image or it ends before this offset.
        std::memset(page, 0, page_bytes);
        if (image != nullptr && at < kTableImageBytes) {
          std::memcpy(page, image + at, std::min<std::size_t>({page_bytes, 16384, kTableImageBytes - at}));
        }
        char name[32];
        std::snprintf(name, sizeof name, "10_TP%2.2d.raw", AP_FlashSet.wPageNoTable[i]);
        DumpToRawFolder(name, page, static_cast<std::uint32_t>(page_bytes));
      }
    }
    if (AP_OtSet.NoCheckTablesBeforeDownloadCode) return true;
    DumpToRawFolder("01_CP_all.raw", page_list, static_cast<std::uint32_t>(kLdrTableListPages * page_bytes));
    platform::SleepMs(300);
    return CheckTableSignatures(port, response, response_bytes, page_list);
  }

  DebugPrint("######### - Download only\n");
  std::vector<BYTE> check(page_bytes);
  // Looks for the first loader block with system firmware, trying first copies on all dies before
  // second ones.
  for (int copy = 0; copy < 2; ++copy) {
    for (unsigned channel = 0; channel < std::min<unsigned>(AP_INIState.MaxPhyChannel, 8); ++channel) {
      for (unsigned bank = 0; bank < std::min<unsigned>(AP_INIState.MaxPhyBank, 4); ++bank) {
        if (!qx::DieExists(channel, bank) || copy >= qx::g_LoaderBlockCopies[port][channel][bank]) continue;
        const WORD block = AP_Instance[port].aLoaderBlockNo[channel][bank][copy];
        // The last argument restricts the match to system firmware, so a block with sorting
        // firmware is passed over. A block that does not qualify is no error; the search goes on.
        if (!VP_IsValidLoaderBlock(port, check.data(), check.size(), static_cast<BYTE>(channel),
                                   static_cast<BYTE>(bank), block, true)) {
          continue;
        }
        for (int i = kLdrTableFirstIndex; i <= kLdrOpalLastIndex; ++i) {
          BYTE* page = page_list + (i - kLdrTableFirstIndex) * page_bytes;
          // Once a block has been accepted, all 59 pages must come from it: one failed read ends
          // the call and no other copy is tried.
          if (VP_ReadPage(port, static_cast<BYTE>(channel), static_cast<BYTE>(bank), block, static_cast<WORD>(i),
                          AP_FlashSet.ucLdpcMode, 1, 0, page, AP_FlashSet.bPageSector, page_bytes) != 1) {
            DebugPrint("######### - Download only - Get Tables fail!\n");
            return false;
          }
        }
        return true;
      }
    }
  }
  // Reached when no counted copy on an existing die was accepted.
  DebugPrint("######### - Download only - Get Tables fail!\n");
  return false;
}

bool VP_DownloadToLoaderBlock(BYTE port, BYTE* response, std::size_t response_bytes, BYTE* page_list,
                              std::size_t list_bytes, const char* serial_number, const char* eui64, const char* psid) {
  DebugPrint("######### - [%d]VP_DownloadToLoaderBlock\n", port);
  const bool production = AP_INIState.ToolMode == 0;
  const std::size_t page_bytes = PageBytes();
  // The buffer must hold the larger of a flash page and 16384 bytes, plus two bytes for the
  // report: 16386 for 16 KB pages.
  if (response == nullptr || page_bytes == 0 || response_bytes < std::max<std::size_t>(page_bytes, 16384) + 2) {
    DebugPrint("######### - [%d]VP_DownloadToLoaderBlock - response buffer of %zu bytes too small\n", port,
               response_bytes);
    return false;
  }
  // Only the production download writes table pages; sorting may pass a null list. For production
  // the list has to be filled, as VP_GetTables does, before this call.
  if (production && (page_list == nullptr || list_bytes < kLdrTableListPages * page_bytes)) return false;
  if (!DownloadInputsFit(port, production)) return false;

  const std::size_t size = response_bytes - 2;  // room to move a failed page up by two bytes
  if (AP_INIState.EnWritePageToAllDie) {
    std::memset(response, 0, std::min<std::size_t>(response_bytes, 512));
    SendLoaderBlockMap(port, response, response_bytes);
  }
  // memmove is needed because source and target overlap. size is two less than the buffer, so the
  // shifted page ends exactly at its end; byte 0 keeps the value it had.
  auto failed = [&](BYTE code) {
    std::memmove(response + 2, response, size);
    response[1] = code;
    return false;
  };
  // Also wipes the block map that SendLoaderBlockMap copied into the response.
  std::memset(response, 0, size);
  if (!VP_Tamrik_FillInfoPage(port, response, size)) return failed(kDownloadStepInfoPage);
  // The certificate, pattern and slot steps return without failed(), so the response then holds
  // what the writer left, with no step code in byte 1.
  if (!VP_WriteCertPage(port, response, size)) return false;
  if (!VP_Tamrik_WriteLdpcPage(port, response, size)) return failed(kDownloadStepLdpc);
  if (!production) {
    if (!VP_WritePatternPage(port, response, size, serial_number)) return false;
    if (!VP_WriteCodePage(port, response, size, serial_number, eui64)) return failed(kDownloadStepCode);
    return true;
  }
  // Must follow the info page step, since the slot page describes the placement stored there.
  if (!VP_WriteSlotPage(port, response, size)) return false;
  if (!VP_WriteTablePage(port, response, size, page_list, list_bytes)) return failed(kDownloadStepTables);
  if (!VP_WriteOpalPage(port, response, size, psid)) return failed(kDownloadStepOpal);
  if (!VP_WriteNandMemPage(port, response, size)) return failed(kDownloadStepNandMem);
  if (!VP_WriteUefiPage(port, response, size)) return failed(kDownloadStepUefi);
  // Shares its step code with the code pages, so byte 1 alone does not tell these two failures
  // apart.
  if (!VP_WriteTMCTablePage(port, response, size)) return failed(kDownloadStepCode);
  // Code pages go last: a failure in an earlier step ends the download before any of them is
  // written.
  if (!VP_WriteCodePage(port, response, size, serial_number, eui64)) return failed(kDownloadStepCode);
  return true;
}
