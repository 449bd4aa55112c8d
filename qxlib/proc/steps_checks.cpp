/*
 * Checks a drive's flash, loader blocks, controller RAM and DRAM through vendor commands, and
 * erases the code blocks ahead of a download. The public steps turn command replies into true or
 * false plus a record or code in the caller's buffer; settings come from AP_INIState and
 * AP_FlashSet, and the loader-block search leaves its findings in per-port data. The two DRAM
 * steps share one poll loop and differ in how they wait. The bus test repeats a write, read back
 * and compare cycle with a changing seed.
 */
#include "qxlib/proc/steps_checks.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/thread_control.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/proc/diag_programs.h"
#include "qxlib/proc/inherit.h"
#include "qxlib/proc/loader_layout.h"
#include "qxlib/proc/mode_control.h"
#include "qxlib/proc/page_access.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"
#include "qxlib/transport/vendor_commands.h"

namespace {

constexpr std::size_t kSector = 512;
constexpr BYTE kBusy = 0xAA;
constexpr int kStepPreFormat = 7;
constexpr int kStepDownload = 8;
constexpr std::size_t kInfoPageSectors = 8;
constexpr std::size_t kParamBlockAt = 768;
constexpr std::size_t kParamLoaderBlocksAt = 28;
constexpr int kLoaderBlockDies = 32;  // channel x 4 + bank positions the block can describe

WORD Le16(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }
DWORD Le32(const BYTE* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24;
}

std::size_t FlashPageBytes() { return static_cast<std::size_t>(AP_FlashSet.bPageSector) * kSector; }

// Adds one error entry to the flash check record; byte 0 counts the errors (1 + n). Entries
// that no longer fit the record are counted but not written.
BYTE* AddFlashError(BYTE* record, std::size_t size, BYTE code) {
  // Byte 0 starts at 1, so the index is its old value less one: the first error goes to byte 34,
  // the second to byte 66. A record that was not started with byte 0 at 1 would wrap the index.
  const std::size_t index = static_cast<std::size_t>(record[0] - 1);
  // The count holds at 255 instead of wrapping, so a long run of errors cannot come back to 1, the
  // value that means no error.
  if (record[0] < 0xFF) ++record[0];
  const std::size_t at = kFlashCheckEntryAt + index * kFlashCheckEntryBytes;
  // A 2048-byte record holds 62 entries: the last ends at byte 2018, one more would end at 2050.
  // Callers must test the returned pointer before adding details.
  if (at + kFlashCheckEntryBytes > size) return nullptr;
  BYTE* entry = record + at;
  std::memset(entry, 0, kFlashCheckEntryBytes);
  entry[0] = code;
  return entry;
}

// Inherit path of the loader-block search: the parameter block of the system firmware on the
// drive names the loader blocks of every die.
bool LoaderBlocksFromSystemFirmware(BYTE port, BYTE* page, std::size_t size) {
  InstanceRecord& instance = AP_Instance[port];
  // One parameter block describes the whole drive, so the search stops at the first block that
  // passes every check; a block that fails one is skipped for the next.
  for (BYTE channel = 0; channel < AP_INIState.MaxPhyChannel && channel < kMaxChannels; ++channel) {
    for (BYTE bank = 0; bank < AP_INIState.MaxPhyBank && bank < kMaxBanks; ++bank) {
      if (!qx::DieExists(channel, bank)) continue;
      for (WORD block = 0; block < 4; ++block) {
        if (!VP_IsValidLoaderBlock(port, page, size, channel, bank, block, true)) continue;
        std::memset(page, 0, size);
        if (VP_ReadPage(port, channel, bank, block, AP_FlashSet.wPageNoTable[kLdrInfoPageIndex], 0, 1, 0, page,
                        kInfoPageSectors, size) != 1) {
          continue;
        }
        const BYTE code_num = page[kInfoCodeNumAt];
        if (code_num < 1 || code_num > kMaxCodeEntries) {
          DebugPrint("######### - [%d]Code number %d of block %d is out of range!\n", port, code_num, block);
          continue;
        }
        // The last code map entry is used, so code_num 5 means entry 4. Its bytes 2 and 3 name a
        // page as an index into wPageNoTable, not as a page number.
        const BYTE* entry = page + kInfoCodeMapAt + (code_num - 1) * kCodeEntryBytes;
        const WORD last_index = Le16(entry + 2);
        if (last_index >= kPageNoTableSize) {
          DebugPrint("######### - [%d]Code page index %d of block %d is out of range!\n", port, last_index, block);
          continue;
        }
        std::memset(page, 0, size);
        // This read overwrites the info page, so last_index had to be taken out first. Unlike the
        // info page, a code page is read whole and in the flash's own LDPC mode.
        if (VP_ReadPage(port, channel, bank, block, AP_FlashSet.wPageNoTable[last_index], AP_FlashSet.ucLdpcMode, 1, 0,
                        page, AP_FlashSet.bPageSector, size) != 1) {
          continue;
        }
        // The signature is checked before any shared state is written, so a page of another kind
        // changes nothing.
        if (std::memcmp(page + kFwSignatureOffset, "QXSSD", 5) != 0) continue;
        const BYTE* param = page + kParamBlockAt;
        for (int n = 0; n < kLoaderBlockDies; ++n) {
          // Byte n stands for channel n / 4 and bank n % 4, so byte 13 is channel 3, bank 1. A
          // zero byte leaves the die as the caller's ClearLoaderBlocks set it.
          const BYTE bits = param[kParamLoaderBlocksAt + n];
          if (bits != 0) qx::SetDieLoaderBlocks(port, static_cast<BYTE>(n / 4), static_cast<BYTE>(n % 4), bits);
        }
        instance.wHSPD_BLK_Qnty_Count = Le16(param + 116);
        instance.wTotalGoodBU =
            static_cast<WORD>(Le16(param + 122) + AP_INIState.FixSLC_BU + AP_INIState.FWBlkQnty);
        instance.wScanBlockUnit = Le16(param + 180);
        instance.wScanBlockUnit2 = Le16(param + 182);
        instance.wInfoPageBlockUnit = Le16(param + 228);
        return true;
      }
    }
  }
  return false;
}

// Waits of the DRAM test's polls; false when a stop request ended the wait.
bool DramWait(std::uint32_t ms, bool pump) {
  if (!pump) return platform::SleepMs(ms);
  // The pumping delay does not report a stop request here, so it is asked for separately
  // afterwards.
  DelayMs(ms);
  return !platform::StopRequested();
}

// Common part of the two DRAM tests. reply receives the last status reply.
bool RunDramTest(BYTE port, BYTE& status, BYTE* reply, std::uint32_t wait_ms, DWORD wait_divisor, bool pump) {
  if (VC_GDP_CmdDramTest(port, AP_INIState.DramProfile, static_cast<WORD>(AP_INIState.DramSize & 0xFFFF)) != 1) {
    return false;
  }
  if (!DramWait(30, pump)) return false;
  const DWORD limit = qx::DramPollLimit(AP_INIState.DramSize);
  DWORD waits = 0;
  while (true) {
    std::memset(reply, 0, kSector);
    const int result = VC_GDP_CmdGetReturn(port, &status, reply);
    if (result == 2 || result == 3) {
      DebugPrint("######### - [%d]DRAM Test - VC_GDP_CmdGetReturn Fail!\n", port);
      return false;
    }
    if (status != kBusy) return true;
    // wait_divisor turns the caller's waits into units of 3 s. For 8,192 MB the limit is 273, so
    // polling gives up after 274 waits of 3 s or 822 waits of 1 s, the same time. The check
    // follows the poll, so a test that finished during the last wait still counts.
    if (waits / wait_divisor > limit) {
      DebugPrint("FileName = %s, Function = %s, Line = %d, nRet = %d, Counter > wTimeOutThreshold \r\n",
                 "..\\QXLib\\V_Proc", pump ? "VP_PROC_DramToolTest" : "VP_PROC_DramTest", __LINE__, result);
      return false;
    }
    if (!DramWait(wait_ms, pump)) return false;
    ++waits;
  }
}

}  // namespace

namespace qx {

// The firmware needs about 30 MB a poll of 3 s. Larger DRAM gets a longer limit; the count is
// not cut to 8 bits, which would give 8,192 MB a limit of 17 polls.
DWORD DramPollLimit(DWORD dram_size_mb) { return dram_size_mb / 30; }

}  // namespace qx

bool VP_PROC_ReadFlashModule(BYTE port, BYTE* buffer, std::size_t size) {
  if (buffer == nullptr || size < kSector) return false;
  return VC_GDP_CmdAutoDetect(port, buffer, 1) != 2;
}

bool VP_PROC_ClearCodeBlock(BYTE port, BYTE* status, std::size_t status_bytes) {
  // A plane count of 0 is taken as 1 to avoid dividing by zero. With 2 planes the loop erases
  // numbers 0 and 1.
  const int planes = AP_FlashSet.ucPlanes == 0 ? 1 : AP_FlashSet.ucPlanes;
  for (int block = 0; block < 4 / planes; ++block) {
    // 255 for channel and bank addresses every die. The first failed erase ends the loop and
    // leaves the later blocks as they were.
    if (!VP_EraseBlock(port, 255, 255, static_cast<WORD>(block), 0, 0, status, status_bytes)) return false;
  }
  return true;
}

bool VP_PROC_GetLoaderBlock(BYTE port, BYTE* page, std::size_t size, BYTE mode) {
  DebugPrint("######### - [%d]VP_PROC_GetLoaderBlock, mode %d\n", port, mode);
  if (page == nullptr || size < FlashPageBytes() || size < kInfoPageSectors * kSector || size < kSector) return false;
  qx::ClearLoaderBlocks(port);
  // Inheriting applies in tool mode 0 alone and is asked for by its own setting, by a download
  // without a preformat, or by auto inherit.
  const bool inherit = AP_INIState.ToolMode == 0 &&
                       (AP_INIState.EnInheritFW != 0 ||
                        (AP_INIState.TestItemFlags[kStepDownload] != 0 && AP_INIState.TestItemFlags[kStepPreFormat] == 0) ||
                        AP_INIState.EnAutoInherit != 0);
  if (inherit) {
    if (LoaderBlocksFromSystemFirmware(port, page, size)) return true;
    // Auto inherit is the one setting that allows the fallback to the diagnostic search; without
    // it a failed inherit fails the step.
    if (AP_INIState.EnAutoInherit == 0) return false;
    qx::ClearLoaderBlocks(port);
  }

  DebugPrint("######### Try to find code block by GDP\n");
  BYTE status = 0;
  if (!VP_GDP_ExecProg(port, kProgPreCheckCode, mode, &status, 1)) {
    DebugPrint("######### - VC_GDP_CmdPreCheckCodeBlock fail!\n");
    return false;
  }
  std::memset(page, 0, kSector);
  if (VC_GDP_CmdGetCodeBlock(port, page, 1) != 1) {
    DebugPrint("######### - VC_GDP_CmdGetCodeBlock fail!\n");
    return false;
  }
  DumpToRawFolder("LDR_BLK.raw", page, kSector);

  const WORD threshold = AP_INIState.MPTCodeBlkThreshold;
  int valid_dies = 0;
  for (BYTE channel = 0; channel < AP_INIState.MaxPhyChannel && channel < kMaxChannels; ++channel) {
    for (BYTE bank = 0; bank < AP_INIState.MaxPhyBank && bank < kMaxCEs; ++bank) {
      if (!qx::DieExists(channel, bank)) continue;
      // The reply holds one byte a die at channel x 4 + bank, so channel 2, bank 3 is byte 11; its
      // low four bits are handed on.
      const BYTE copies = qx::SetDieLoaderBlocks(port, channel, bank, page[channel * 4 + bank] & 0x0F);
      // A die is valid with exactly two copies. With threshold 0 the first existing die without
      // them fails the step; with threshold 6, dies short of copies are passed over as long as six
      // valid ones are found.
      if (copies == 2) {
        ++valid_dies;
      } else if (threshold == 0) {
        DebugPrint("######### - [%d]CH %d, BK %d has %d code block(s)!\n", port, channel, bank, copies);
        return false;
      }
    }
  }
  if (threshold == 0 || valid_dies >= threshold) return true;
  DebugPrint("######### - Valid Code Block Die count(%d) is under Code Block Die Threshold(%d)!\n", valid_dies,
             threshold);
  return false;
}

// Both checks write into one record, and the result is whether byte 0 still reads 1. ID errors are
// gathered over all dies, and the module check runs only when there were none.
bool VP_PROC_CheckFlashModule(BYTE port, BYTE* record, std::size_t size) {
  DebugPrint("######### - [%d]VP_PROC_CheckFlashModule\n", port);
  if (record == nullptr || size < kFlashCheckEntryAt + kFlashCheckEntryBytes) return false;
  // This clears the 34-byte head alone. AddFlashError clears each entry it adds, so bytes past the
  // last entry may be stale.
  std::memset(record, 0, kFlashCheckEntryAt);
  record[0] = 1;
  BYTE reply[kSector];

  if (AP_INIState.EnCheckFlashID != 0) {
    record[1] = kFlashCheckId;
    for (BYTE bank = 0; bank < 4; ++bank) {
      for (BYTE channel = 0; channel < 8; ++channel) {
        if (!qx::DieExists(channel, bank)) continue;
        std::memset(reply, 0, sizeof reply);
        if (VC_GDP_CmdReadFlashID(port, channel, bank, reply, 1) != 1) {
          AddFlashError(record, size, kFlashCheckIdReadFailed);
          continue;
        }
        DebugPrint("[%d] Check Flash ID - CH %d, BK %d, 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X\n", port, channel,
                   bank, reply[0], reply[1], reply[2], reply[3], reply[4], reply[5]);
        bool differs = false;
        for (int i = 0; i < 6; ++i) {
          // Bit i of CheckFlashMask selects ID byte i: a mask of 0x07 compares bytes 0 to 2 and
          // ignores 3 to 5.
          if ((AP_INIState.CheckFlashMask >> i & 1) != 0 && reply[i] != AP_FlashSet.abFlashId[i]) differs = true;
        }
        if (!differs) continue;
        if (BYTE* entry = AddFlashError(record, size, kFlashCheckId)) {
          entry[1] = channel;
          entry[2] = bank;
          std::memcpy(entry + 8, reply, 6);
        }
      }
    }
    // A stop during this pause returns false even when byte 0 is still 1, so a false result need
    // not come with an error entry.
    if (!platform::SleepMs(1000)) return false;
  }

  if (AP_INIState.EnCheckModuleCHCE != 0 && record[0] == 1) {
    record[1] = kFlashCheckModule;
    std::memset(reply, 0, sizeof reply);
    if (VC_GDP_CmdGetFlashModule(port, reply, 1) != 1) {
      AddFlashError(record, size, kFlashCheckModule);
      return false;
    }
    const BYTE channels = reply[kModuleChannelsAt];
    const BYTE banks = reply[kModuleBanksAt];
    DebugPrint("[%d] Check Flash Module - CH %d, BK %d\n", port, channels, banks);
    if (AP_INIState.EnUnbalance == 0 && (channels != AP_INIState.MPChannel || banks != AP_INIState.MPBank)) {
      if (BYTE* entry = AddFlashError(record, size, kFlashCheckModuleMismatch)) {
        entry[1] = channels;
        entry[2] = banks;
      }
      return false;
    }
    const BYTE bank_limit = AP_FlashSet.ucDiePerCE >= 2 ? std::min<BYTE>(AP_INIState.MaxPhyBank, 4) : 4;
    for (BYTE channel = 0; channel < 8; ++channel) {
      for (BYTE bank = 0; bank < bank_limit; ++bank) {
        const BYTE flag = reply[kModuleDieFlagsAt + channel * 4 + bank];
        const bool present = qx::DieExists(channel, bank);
        // A present die with flag 0 and an absent die with flag 1 are the two errors; other
        // combinations pass.
        if (present ? flag != 0 : flag != 1) continue;
        DebugPrint("[Fail] EID_FLASH_MODULE_SCAN_RESULT - 2\n");
        if (BYTE* entry = AddFlashError(record, size, kFlashCheckModuleMismatch)) {
          entry[1] = channel;
          entry[2] = bank;
          // Byte 8 tells a mismatch of one die from the count mismatch above, which uses the same
          // code but leaves this byte 0.
          entry[8] = 1;
          entry[9] = flag;
        }
      }
    }
  }
  return record[0] == 1;
}

bool VP_FillBuffer(BYTE port, BYTE* buffer, WORD seed) {
  for (std::size_t i = 0; i < kBusTestBytes / 2; ++i) {
    // Words are stored low byte first, as Le16 reads them back. The highest seed VP_BufferTest
    // uses is 4195, so the largest word is 12386 and the sum does not wrap.
    const WORD value = static_cast<WORD>(seed + i);
    buffer[2 * i] = static_cast<BYTE>(value);
    buffer[2 * i + 1] = static_cast<BYTE>(value >> 8);
  }
  return VC_LDR_CmdWriteRam(port, buffer, kBusTestSectors, kBusTestAddress) == 1;
}

bool VP_CompareBuffer(BYTE port, BYTE* buffer, WORD seed) {
  // The buffer still holds the pattern just written, so without the clear a read that delivered
  // nothing would compare as equal.
  std::memset(buffer, 0, kBusTestBytes);
  if (VC_LDR_CmdReadRam(port, buffer, kBusTestSectors, kBusTestAddress) != 1) return false;
  for (std::size_t i = 0; i < kBusTestBytes / 2; ++i) {
    const WORD expected = static_cast<WORD>(seed + i);
    const WORD read = Le16(buffer + 2 * i);
    if (read != expected) {
      DebugPrint("######### - [%d]VP_CompareBuffer fail! - Index:%d, %d, %d\n", port, static_cast<int>(i), read,
                 expected);
      return false;
    }
  }
  return true;
}

bool VP_BufferTest(BYTE port, BYTE* buffer, std::size_t size) {
  if (buffer == nullptr || size < kBusTestBytes) return false;
  bool passed = true;
  for (int pass = 0; pass < kBusTestPasses; ++pass) {
    // Seeds run 4096, 4107 and so on up to 4195. Each pass changes every word, so data left over
    // from the pass before fails the compare.
    const WORD seed = static_cast<WORD>(4096 + 11 * pass);
    if (!VP_FillBuffer(port, buffer, seed) || !VP_CompareBuffer(port, buffer, seed)) {
      passed = false;
      break;
    }
  }
  // The test buffer is left cleared whatever happened.
  std::memset(buffer, 0, kBusTestBytes);
  if (VC_LDR_CmdWriteRam(port, buffer, kBusTestSectors, kBusTestAddress) != 1) passed = false;
  return passed;
}

bool VP_PROC_BusInterfaceTest(BYTE port, BYTE* buffer, std::size_t size) {
  if (VP_BufferTest(port, buffer, size)) return true;
  DebugPrint("######### - [%d]VP_PROC_BusInterfaceTest fail!\n", port);
  return false;
}

bool VP_PROC_FlashInterfaceTest(BYTE port, BYTE* nand_time, std::size_t size, BYTE& result_code) {
  // A false return with code 0 means that no check failed: the buffer was missing or too small, or
  // a stop ended a wait.
  result_code = 0;
  if (nand_time == nullptr || size < kSector) return false;
  const auto diagnostic = [&](BYTE item, BYTE value, BYTE code) {
    if (VC_GDP_CmdFlashDiagnostic(port, item, value, nullptr) == 1) return true;
    result_code = code;
    return false;
  };
  if (AP_INIState.EnCheckSRAM != 0 && !diagnostic(0, 0, kFlashTestSram)) return false;
  if (AP_INIState.EnCheckNandReset != 0 && !diagnostic(1, 0, kFlashTestNandReset)) return false;
  BYTE value = 0;
  if (AP_INIState.EnCheckDataPath != 0) {
    // value outlives this block: the LDPC diagnostic below receives this threshold when the data
    // path check is enabled and 0 otherwise, so the two must keep their order.
    value = AP_INIState.FlashTestDataPathThreshold;
    for (DWORD loop = 0; loop < AP_INIState.FlashTestDataPathLoop; ++loop) {
      if (!diagnostic(3, value, kFlashTestDataPath)) return false;
      if (!platform::SleepMs(50)) return false;
    }
  }
  if (AP_INIState.EnCheckLDPC != 0 && !diagnostic(2, value, kFlashTestLdpc)) return false;

  if (AP_INIState.EnCheckNandTime != 0 && AP_INIState.ToolMode == 1) {
    DebugPrint("######### - Check NAND Time\n");
    const BYTE banks = AP_INIState.MaxPhyBank;
    // i counts banks and dies together: with 4 banks and 2 dies per CE, i = 5 is bank 1, die 1. A
    // bank count of 0 gives no positions, so the divisions by banks below are not reached.
    const int positions = banks * (AP_FlashSet.ucDiePerCE == 0 ? 1 : AP_FlashSet.ucDiePerCE);
    for (int i = 0; i < positions; ++i) {
      for (BYTE channel = 0; channel < AP_INIState.MaxPhyChannel && channel < kMaxChannels; ++channel) {
        if (AP_FlashSet.ucDiePerCE < 2 && (i >= kMaxCEs || AP_INIState.bOriDieMap[channel][i] == 0xFF)) continue;
        std::memset(nand_time, 0, kSector);
        if (VC_GDP_CmdCheckNandTime(port, channel, static_cast<BYTE>(i % banks), static_cast<BYTE>(i / banks), 0,
                                    nand_time) != 1) {
          result_code = kFlashTestNandTimeRead;
          return false;
        }
        // A time equal to the threshold passes. On failure nand_time still holds the record of the
        // die that was too slow.
        if (Le32(nand_time) > AP_RDT_Param.tProgThreshold) {
          DebugPrint("######### - [%d]Program time over threshold!\n", port);
          result_code = kFlashTestProgramTime;
          return false;
        }
        if (!platform::SleepMs(10)) return false;
      }
    }
  }
  return true;
}

bool VP_PROC_DramTest(BYTE port, BYTE* result, std::size_t result_bytes, BYTE& status) {
  DebugPrint("######### - [%d]VP_PROC_DramTest\n", port);
  if (result == nullptr || result_bytes < 2) return false;
  BYTE reply[kSector] = {};
  if (!RunDramTest(port, status, reply, 3000, 1, false)) return false;
  // RunDramTest returning true says only that the test ended; reply byte 1 holds the verdict.
  // After a command error or a timeout, result keeps its old content.
  if (reply[1] == 1) {
    DebugPrint("######### - [%d]DRAM Test Success!\n", port);
    return true;
  }
  result[0] = reply[0];
  result[1] = reply[1];
  DebugPrint("######### - [%d]DRAM Test Fail! - (%d)\n", port, reply[1]);
  return false;
}

bool VP_PROC_DramToolTest(BYTE port, BYTE* buffer, std::size_t size, BYTE& status) {
  DebugPrint("######### - [%d]VP_PROC_DramToolTest\n", port);
  if (buffer == nullptr || size < kDramToolResultBytes) return false;
  BYTE reply[kSector] = {};
  if (!RunDramTest(port, status, reply, 1000, 3, true)) return false;
  if (reply[1] != 1) {
    buffer[0] = reply[0];
    buffer[1] = reply[1];
    DebugPrint("######### - [%d]DRAM Test Fail! - (%d)\n", port, reply[1]);
    return false;
  }
  DebugPrint("######### - [%d]DRAM Test Success!\n", port);
  // The result sectors are fetched after a pass alone, and a failed read fails the step although
  // the DRAM itself passed.
  if (VC_LDR_CmdReadRam(port, buffer, static_cast<int>(kDramToolResultBytes / kSector), kDramToolResultAddress) != 1) {
    DebugPrint("######### - [%d]DRAM Tool Test VC_LDR_CmdReadRam Fail!\n", port);
    return false;
  }
  return true;
}
