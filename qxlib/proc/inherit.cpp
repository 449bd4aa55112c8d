/*
 * Carries bad blocks already known for a drive over to the diagnostic firmware. VP_InheritLatterBB
 * takes them from the remap, virtual, defect and later tables in the loader block, VP_InheritRDT
 * from result blocks whose numbers VP_ScanResultBlock fetches. Both gather 32-bit entries in a
 * list that ends at a zero word, watch for it filling up and pass it to HandOverList, which
 * converts the bank fields and writes it to controller RAM. The optional log handle travels in the
 * _VectorInfo store, and the function that opened it closes it.
 */
#include "qxlib/proc/inherit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/thread_control.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/proc/loader_layout.h"
#include "qxlib/proc/page_access.h"
#include "qxlib/config/image_io.h"
#include "qxlib/tables/scan_records.h"
#include "qxlib/tables/table_logs.h"
#include "qxlib/tables/table_pages.h"
#include "qxlib/proc/table_read.h"
#include "qxlib/tables/table_parse.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"
#include "qxlib/transport/vendor_commands.h"

namespace {

constexpr int kScanTimeOutThreshold = 20;

// Polls the firmware's status until it is no longer busy, then reads the reply. wait_ms between
// busy polls; pump keeps the calling thread's messages running while it waits. procedure names the
// caller in the trace lines.
bool PollAndRead(BYTE port, BYTE* reply, BYTE& status, std::uint32_t wait_ms, bool pump, const char* procedure,
                 const char* fail_trace, int (*read)(BYTE, BYTE*, int)) {
  int busy = 0;
  for (;;) {
    const int result = VC_GDP_CmdGetReturn(port, &status, nullptr);
    // Results 2 and 3 abort the polling; after any other result the status byte decides. The
    // caller receives that byte by reference, also when the function fails.
    if (result == 2 || result == 3) {
      DebugPrint("FileName = %s, Function = %s, Line = %d, nRet = %d\r\n", "..\\QXLib\\V_Proc", procedure,
                 __LINE__, result);
      return false;
    }
    if (status != 0xAA) break;
    // The 21st busy answer gives up after 20 waits: about 20 s with the 1,000 ms of
    // VP_ScanResultBlock, about 4 s with the 200 ms of VP_ScanRDTStatus.
    if (++busy > kScanTimeOutThreshold) {
      DebugPrint("FileName = %s, Function = %s, Line = %d, nRet = %d   Counter > wTimeOutThreshold \r\n",
                 "..\\QXLib\\V_Proc", procedure, __LINE__, busy);
      return false;
    }
    if (pump) {
      DelayMs(wait_ms);
    } else {
      platform::SleepMs(wait_ms);
    }
    // Neither wait reports back to this loop, so a stop request is looked for after each of them.
    if (platform::StopRequested()) return false;
  }
  if (read(port, reply, 1) != 1) {
    DebugPrint(fail_trace, port);
    return false;
  }
  return true;
}

// Gives the status command the signature that PollAndRead expects of its read argument.
int ReadSortStatus(BYTE port, BYTE* reply, int sectors) { return VC_RDT_CmdGetSORTStatus(port, reply, sectors); }

// The tag fills all 16 bytes without a terminating zero, so it has to be compared by length and
// not as a string.
constexpr char kPartialGoodTag[16] = {'K', 'V', 'S', '7', '7', '0', 'X', '_', 'P', 'A', 'R', '_', 'V', '0', '0', '0'};

// The per-drive log of an inheritance, named as the table build names its log (the serial made
// safe for a file name), when DumpPftFile is on. ok is false when the file was wanted and could
// not be created; error then holds the reason.
std::FILE* OpenPftLog(BYTE port, bool& ok, int& error) {
  ok = true;
  error = 0;
  // Null with ok still true means that no log is wanted, which is why the callers test ok rather
  // than the handle.
  if (!AP_OtSet.DumpPftFile) return nullptr;
  std::FILE* file = std::fopen(qx::TableLogPath("PFT", port).c_str(), "w");
  if (file == nullptr) {
    // Saved at once, before another library call can change errno.
    error = errno;
    ok = false;
  }
  return file;
}

// Length of the inherited list; a list that reached its last record counts as overflowed
// (a record may have been refused).
bool ListOverflowed(const std::vector<DWORD>& list) {
  // The last word has to stay free for the ending zero, so a list of 100 words is flagged from 99
  // entries on.
  return qx::ScanListLength(list.data(), list.size()) + 1 >= list.size();
}

// Converts the list's banks and hands it to the diagnostic firmware in controller RAM.
bool HandOverList(BYTE port, std::vector<DWORD>& list) {
  // This changes the list in place, so a list may be handed over just once: with 4 banks a field
  // value of 5 becomes 9, and a second pass would turn it into 17.
  VP_ConvertBadEntryBanks(list.data(), list.size());
  std::vector<BYTE> bytes(kInheritListBytes);
  // Written byte by byte so that the entries are little-endian in controller RAM whatever the
  // host's byte order.
  for (std::size_t i = 0; i < list.size(); ++i) qx::PutLe32(bytes.data() + 4 * i, list[i]);
  if (VC_LDR_CmdWriteRam(port, bytes.data(), static_cast<int>(kInheritListBytes / 512), kInheritListAddress) != 1) {
    DebugPrint("######### - [%d]Write inherited list to RAM fail!\n", port);
    return false;
  }
  return true;
}

bool StartsWith(const BYTE* page, const BYTE* signature) { return std::memcmp(page, signature, 16) == 0; }

}  // namespace

namespace qx {

// Set when VP_IsValidLoaderBlock succeeds; a failed check leaves the port's former value, so read
// it only after a success.
BYTE g_FoundFirmwareKind[kPortCount] = {};

// Bits 24 to 28 come in as die x max_phy_bank + bank and go out as the die in bits 27 and 28 and
// the bank in bits 24 to 26; the other bits are kept. With 4 banks, 0x05001234 holds 5, which is
// die 1, bank 1, and becomes 0x09001234.
DWORD ConvertBadEntryBank(DWORD entry, BYTE max_phy_bank) {
  // A bank count of 0 would divide by zero, so the entry is returned unchanged.
  if (max_phy_bank == 0) return entry;
  const DWORD combined = (entry >> 24) & 0x1F;
  const DWORD die = combined / max_phy_bank;
  const DWORD bank = combined % max_phy_bank;
  return (entry & 0xE0FFFFFFu) | ((die & 0x03) << 27) | ((bank & 0x07) << 24);
}

}  // namespace qx

void VP_ConvertBadEntryBanks(DWORD* list, std::size_t words) {
  if (list == nullptr) return;
  // The first zero word ends the list, so words behind it are not converted.
  for (std::size_t i = 0; i < words && list[i] != 0; ++i) {
    DebugPrint("%08X --> ", list[i]);
    list[i] = qx::ConvertBadEntryBank(list[i], AP_INIState.MaxPhyBank);
    DebugPrint("%08X\n", list[i]);
  }
}

bool VP_IsValidLoaderBlock(BYTE port, BYTE* page, std::size_t size, BYTE channel, BYTE bank, WORD block,
                           bool only_system_firmware) {
  DebugPrint("######### - [%d]VP_IsValidLoaderBlock - bIsOnlySysFW is %d\n", port, only_system_firmware ? 1 : 0);
  const std::size_t page_bytes = std::size_t{AP_FlashSet.bPageSector} * 512;
  // The order matters: VP_ReadPage is reached only when the buffer holds a whole page and the page
  // is long enough for the five characters compared at byte 448.
  const bool read = page != nullptr && page_bytes >= 448 + 5 && size >= page_bytes &&
                    VP_ReadPage(port, channel, bank, block, AP_FlashSet.wPageNoTable[kLdrCodeFirstIndex],
                                AP_FlashSet.ucLdpcMode, 1, 0, page, AP_FlashSet.bPageSector, size) == 1;
  if (read && std::memcmp(page + 448, "QXSSD", 5) == 0) {
    qx::g_FoundFirmwareKind[port] = kFoundSystemFirmware;
    return true;
  }
  // The sorting firmware counts as valid only for callers that did not ask for system firmware
  // alone.
  if (read && !only_system_firmware && std::memcmp(page + 448, "QXRDT", 5) == 0) {
    qx::g_FoundFirmwareKind[port] = kFoundSortingFirmware;
    return true;
  }
  DebugPrint("######### - [%d]Ch %d, Bank %d, Block %d is not a valid code block!\n", port, channel, bank, block);
  return false;
}

bool VP_ScanResultBlock(BYTE port, BYTE* reply, BYTE& status) {
  DebugPrint("######## - [%d]VP_ScanResultBlock\n", port);
  if (reply == nullptr || VC_GDP_CmdScanResultBlk(port) != 1) return false;
  // Gives the scan a moment before the first poll; the later polls are a second apart.
  platform::SleepMs(100);
  return PollAndRead(port, reply, status, 1000, false, "VP_ScanResultBlock",
                     "######## - [%d]VP_ScanResultBlock fail!\n", VC_GDP_CmdGetResultBlk);
}

bool VP_ScanRDTStatus(BYTE port, BYTE* reply, BYTE& status) {
  DebugPrint("######## - [%d]VP ScanRDTStatus\n", port);
  if (reply == nullptr) return false;
  // No command is started here, unlike in VP_ScanResultBlock: the polling concerns whatever the
  // firmware is already doing.
  return PollAndRead(port, reply, status, 200, true, "VP_ScanRDTStatus", "######## - [%d]VP ScanRDTStatus fail!\n",
                     ReadSortStatus);
}

bool VP_InheritLatterBB(BYTE port) {
  DebugPrint("######### - [%d]VP_InheritLatterBB\n", port);
  const qx::TableGeometry geometry = qx::CurrentTableGeometry();
  const std::size_t page_bytes = geometry.page_length;
  // StartsWith compares 16 bytes, so a shorter page could not be checked.
  if (!geometry.usable || page_bytes < 16) return false;
  auto store = std::make_unique<_VectorInfo>();
  // Room for one page per channel, by the larger of the two channel counts. The four tables share
  // this buffer, so each has to be parsed before the next one is read.
  std::vector<BYTE> pages(std::max<std::size_t>(AP_INIState.MaxPhyChannel, geometry.channels) * page_bytes, 0);
  std::vector<DWORD> list(kInheritListWords, 0);
  bool log_ok = true;
  int log_error = 0;
  store->pLog = OpenPftLog(port, log_ok, log_error);
  if (!log_ok) {
    DebugPrint("4. Create File Fail. errno=%d\n", log_error);
    return false;
  }
  DebugPrintToLog(store->pLog, "[INFO] Inherit Previous Early & Later BB\n");
  const bool super_die = IsSuperDieMode();
  // Becomes true in the innermost branch alone, so all four tables have to be read and recognised.
  // A failure at any level still runs through the log close and the clean-up below.
  bool result = false;
  BYTE virtual_signature[16] = {};
  // This signature is built at run time, unlike the constants used for the other tables; the
  // virtual table may carry kPartialGoodTag instead.
  qx::WriteTableSignature(virtual_signature, kTableKindVirtual, false);
  if (ReadTablePageFromLoaderBlock(port, kLdrRemapFirstIndex, pages.data()) &&
      StartsWith(pages.data(), kRemapSignature)) {
    DebugPrintToLog(store->pLog, "[INFO] Load Remap Table Success.\n");
    if (super_die) {
      ParseExistRemapTableSuperDie(port, pages.data(), *store);
    } else {
      ParseExistRemapTable(port, pages.data(), *store);
    }
    if (ReadTablePageFromLoaderBlock(port, kLdrVirtualFirstIndex, pages.data()) &&
        (StartsWith(pages.data(), virtual_signature) ||
         std::memcmp(pages.data(), kPartialGoodTag, sizeof kPartialGoodTag) == 0)) {
      DebugPrintToLog(store->pLog, "[INFO] Load Virtual Table Success.\n");
      if (super_die) {
        ParseExistVirtRemapTableSuperDie(port, pages.data(), *store);
      } else {
        ParseExistVirtRemapTable(port, pages.data(), *store);
      }
      if (ReadTablePageFromLoaderBlock(port, kLdrDefectFirstIndex, pages.data()) &&
          StartsWith(pages.data(), kDefectSignature)) {
        DebugPrintToLog(store->pLog, "[INFO] Load Defect Table Success.\n");
        const WORD early = super_die ? ParseEarlyBadTableSuperDie(port, pages.data(), list.data(), *store, list.size())
                                     : ParseEarlyBadTable(port, pages.data(), list.data(), *store, list.size());
        // Ends the list behind the early entries. The clamp keeps the zero inside the list when
        // the count reaches its size.
        list[std::min<std::size_t>(early, list.size() - 1)] = 0;
        DebugPrintToLog(store->pLog, "[INFO] Inherit %d Early Bad Block\n", early);
        const WORD remap = MergeLaterBadInRemapTable(port, *store, list.data(), list.size());
        DebugPrintToLog(store->pLog, "[INFO] Inherit %d Remap Bad Block\n", remap);
        // Clears the defect table so that none of its bytes can pass for content of the later
        // table.
        std::fill(pages.begin(), pages.end(), BYTE{0});
        if (ReadTablePageFromLoaderBlock(port, kLdrLaterBadFirstIndex, pages.data()) &&
            StartsWith(pages.data(), kLaterSignature)) {
          DebugPrintToLog(store->pLog, "[INFO] Load Later Table Success.\n");
          const WORD later = super_die ? ParseLaterBadTableSuperDie(port, pages.data(), list.data(), *store, list.size())
                                       : ParseLaterBadTable(port, pages.data(), list.data(), *store, list.size());
          DebugPrintToLog(store->pLog, "[INFO] Inherit %d Later Bad Block\n", later);
          result = true;
        }
      }
    }
  }
  if (store->pLog != nullptr) std::fclose(store->pLog);
  // Cleared after the close so that nothing working on the store can write to a closed file.
  store->pLog = nullptr;
  // An overflowed list is not sent at all, because entries may be missing from it.
  if (result && ListOverflowed(list)) {
    DebugPrint("######### - [%d]VP_InheritLatterBB - more bad blocks than the list holds\n", port);
    result = false;
  }
  if (result) result = HandOverList(port, list);
  platform::SleepMs(10);
  ClearVectorInfo(*store);
  return result;
}

bool VP_InheritRDT(BYTE port) {
  DebugPrint("######### - [%d]VP_InheritRDT\n", port);
  const qx::TableGeometry geometry = qx::CurrentTableGeometry();
  const std::size_t page_bytes = std::size_t{AP_FlashSet.bPageSector} * 512;
  if (!geometry.usable || page_bytes == 0) return false;
  auto store = std::make_unique<_VectorInfo>();
  std::vector<DWORD> list(kInheritListWords, 0);
  platform::SleepMs(100);
  bool log_ok = true;
  int log_error = 0;
  store->pLog = OpenPftLog(port, log_ok, log_error);
  if (!log_ok) {
    DebugPrint("3. Create File Fail. errno=%d\n", log_error);
    return false;
  }
  DebugPrintToLog(store->pLog, "[INFO] Inherit RDT BB\n");
  if (store->pLog != nullptr) DebugPrint("[INFO] Inherit RDT BB\n");
  BYTE reply[512] = {};
  BYTE status = 0;
  // The return value is not used: a scan that fails without filling the zeroed reply leaves block
  // numbers of 0, which the check below reports as missing for the dies that exist.
  VP_ScanResultBlock(port, reply, status);
  WORD blocks[8][8] = {};
  for (int c = 0; c < 8; ++c) {
    for (int d = 0; d < 8; ++d) {
      // The reply holds 64 little-endian words, channel by channel: channel 2, position 3 is word
      // 19, at byte 38.
      blocks[c][d] = qx::GetLe16(reply + 2 * (c * 8 + d));
      DebugPrint("wRsltBlk[%d][%d] = 0x %x\n", c, d, blocks[c][d]);
    }
  }
  platform::SleepMs(100);

  // Both limits are capped at 8, the size of the blocks array and of the reply's layout.
  const int channels = std::min<int>(AP_INIState.MaxPhyChannel, 8);
  const int positions = std::min<int>(AP_INIState.MaxPhyBank * std::max<int>(1, AP_FlashSet.ucDiePerCE), 8);
  // With a single die per CE the plain map is consulted for the first four positions and later
  // ones count as absent; otherwise the multi-LUN map decides.
  auto exists = [](int c, int d) {
    if (AP_FlashSet.ucDiePerCE < 2) return d < 4 && AP_INIState.bOriDieMap[c][d] != 0xFF;
    return AP_INIState.bOriDieMapMultiLun[c][d] != 0xFF;
  };
  bool result = true;
  for (int c = 0; c < channels; ++c) {
    for (int d = 0; d < positions; ++d) {
      // A die without a result block makes the call fail, but the blocks that were found are still
      // read and handed over.
      if (exists(c, d) && blocks[c][d] == 0) {
        DebugPrintToLog(store->pLog, "C:%d B:%d cannot found RDT BB\n", c, d);
        if (store->pLog != nullptr) DebugPrint("C:%d B:%d cannot found RDT BB\n", c, d);
        result = false;
      }
    }
  }
  std::vector<BYTE> page(page_bytes);
  std::size_t length = 0;
  bool full = false;
  for (int c = 0; c < channels && !full; ++c) {
    for (int d = 0; d < positions && !full; ++d) {
      if (!exists(c, d) || blocks[c][d] == 0) continue;
      DebugPrintToLog(store->pLog, "Read RDT BB Page0, C:%d B:%d BLK:0x%x\n", c, d, blocks[c][d]);
      if (store->pLog != nullptr) DebugPrint("Read RDT BB Page0, C:%d B:%d BLK:0x%x\n", c, d, blocks[c][d]);
      std::fill(page.begin(), page.end(), BYTE{0});
      platform::SleepMs(100);
      // Set just for the read and parse of this block and cleared at the end of the same pass,
      // whatever the outcome.
      AP_Instance[port].bInherited = 1;
      BYTE read_status = 0;
      // The page is parsed only if the read succeeds, the status can be fetched and that status is
      // not 0.
      if (VP_ReadPage(port, static_cast<BYTE>(c), static_cast<BYTE>(d), blocks[c][d], AP_FlashSet.wPageNoTable[0],
                      AP_FlashSet.ucLdpcMode, 1, 1, page.data(), AP_FlashSet.bPageSector, page.size()) == 1 &&
          VC_GDP_CmdGetReturn(port, &read_status, nullptr) == 1 && read_status != 0) {
        WORD count = 0;
        // The parser appends behind the entries of earlier blocks and is told how much room is
        // left.
        ParseRdtBadBlockPage(port, static_cast<BYTE>(c), static_cast<BYTE>(d), blocks[c][d], page.data(),
                             list.data() + length, count, *store, list.size() - length);
        length += count;
        // The ending zero moves behind the newest entry. Once the last word alone is free, full
        // stops both loops, as a further entry would leave no room for that zero.
        list[std::min(length, list.size() - 1)] = 0;
        full = length + 1 >= list.size();
      }
      AP_Instance[port].bInherited = 0;
    }
  }
  if (full) {
    DebugPrint("######### - [%d]VP_InheritRDT - more bad blocks than the list holds\n", port);
    result = false;
  }
  // The list is sent even after a missing block or an overflow; the result can only turn to false
  // here, so an earlier failure is still reported.
  if (!HandOverList(port, list)) result = false;
  if (store->pLog != nullptr) std::fclose(store->pLog);
  store->pLog = nullptr;
  ClearVectorInfo(*store);
  return result;
}
