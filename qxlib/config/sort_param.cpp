/*
 * Assembles one parameter page for a port in a caller's buffer, placing each block at the offset
 * that AP_RDT_PARA_MAP gives. Write_SORT_FW_PARAM first checks the map against the page size,
 * since the block writers index the page without bounds checks of their own, and then runs them in
 * turn. GetRetry has to precede SetRDT for the same port, because it leaves the shift-read counts
 * in g_ShiftReadCnt that SetRDT copies out. Settings come from the shared AP_ records, while the
 * counts and the TMC page are kept per port.
 */
#include "qxlib/config/sort_param.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "qxlib/config/flash_description.h"
#include "qxlib/config/image_files.h"
#include "qxlib/config/image_io.h"
#include "qxlib/config/ldpc_tables.h"
#include "qxlib/config/notifier.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"

using qx::FieldWriter;

namespace qx {

// Filled by GetRetry and ReadRetryFile, and read by SetRDT for bytes 121 and 122 of the settings
// block.
ShiftReadCounts g_ShiftReadCnt[kPortCount];

// Limits the setting to the blocks in one plane of one die. With 4096 blocks, 4 dies and 2 planes
// the limit is 512, so 600 becomes 512 and 300 stays. A zero die or plane count returns the
// setting unchanged, which avoids a division by zero.
WORD CappedBlockUnitStageWR() {
  const WORD setting = AP_RDT_Param.BlockUnitStageWR;
  const FlashSetRecord& f = AP_FlashSet;
  if (f.ucDiePerCE == 0 || f.ucPlanes == 0) return setting;
  const unsigned per_die = f.wBlocks / f.ucDiePerCE / f.ucPlanes;
  return setting > per_die ? static_cast<WORD>(per_die) : setting;
}

// Stores the limited value in the record itself; SetRDT applies the same limit to its output
// without changing the record.
void CapBlockUnitStageWR() { AP_RDT_Param.BlockUnitStageWR = CappedBlockUnitStageWR(); }

}  // namespace qx

namespace {

std::mutex g_retry_path_mutex;  // the retry-file path is one record field for every worker

// Both operands are 64 bits wide so that 32-bit map values cannot wrap: 0xFFFFFFF0 + 0x20 gives
// 0x100000010, not 0x10.
bool Fits(std::uint64_t offset, std::uint64_t length, std::size_t size) { return offset + length <= size; }

// Checks every block the map places against the buffer.
bool MapFits(std::size_t size) {
  const RdtParaMapRecord& m = AP_RDT_PARA_MAP;
  const BYTE mode = AP_FlashSet.ucLdpcMode;
  // The LDPC lengths follow the LDPC mode, not a length in the map. The Retry entry reaches to the
  // end of the area GetMPTSet fills. A block added to the page needs a row here, or its write goes
  // unchecked.
  const struct {
    const char* name;
    std::uint64_t offset;
    std::uint64_t length;
  } blocks[] = {
      {"DPD", m.dwDPDOffset, qx::kFlashDescriptionBytes},
      {"CmdBinA", m.dwCmdBinAOffset, m.dwCmdBinALength},
      {"CmdBinB", m.dwCmdBinBOffset, m.dwCmdBinBLength},
      {"CmdBinC", m.dwCmdBinCOffset, m.dwCmdBinCLength},
      {"CmdBinD", m.dwCmdBinDOffset, m.dwCmdBinDLength},
      {"DecodeLDPC", m.dwDecodeLDPCOffset, qx::LdpcDecoderTableSize(mode)},
      {"EncodeLDPC", m.dwEncodeLDPCOffset, qx::LdpcEncoderTableSize(mode)},
      {"Retry", m.dwRetryOffset, kMptSettingAt + kMptSettingBytes},
      {"TMC", m.dwTMCOffset, kTmcPageBytes},
  };
  for (const auto& block : blocks) {
    if (!Fits(block.offset, block.length, size)) {
      DebugPrint("######### - AP_RDT_PARA_MAP %s (0x%llX + 0x%llX) passes the page of 0x%zX bytes\n", block.name,
                 static_cast<unsigned long long>(block.offset), static_cast<unsigned long long>(block.length), size);
      return false;
    }
  }
  return true;
}

}  // namespace

// Clears the destination before reading, so a failed read leaves zeros there. The caller gets no
// result; failure shows only in the trace.
void ReadFileSegment(std::uint8_t* destination, const char* path, std::uint32_t size, std::uint32_t offset) {
  std::memset(destination, 0, size);
  const auto file_size = qx::FileSize(path);
  std::vector<std::uint8_t> bytes;
  if (!file_size || !qx::ReadFileRange(path, offset, size, bytes)) {
    DebugPrint("Read File fail \n");
    return;
  }
  // A segment that passes the end of the file is only logged, and the copy still goes ahead. The
  // sum is 64-bit so that a large offset cannot wrap.
  if (*file_size < std::uint64_t{offset} + size) {
    DebugPrint("######### Over Space - address : 0x%x  - pFileName is %s , size = %d , file size = %d \n", offset, path,
               static_cast<int>(size), static_cast<int>(*file_size));
  }
  // With a size of 0 the vector may hold a null pointer, which memcpy must not be given even for
  // zero bytes.
  if (size != 0) std::memcpy(destination, bytes.data(), size);
  // This wait follows each successful read, so the four reads of Write_Tamrik_GDP_FW_CMD_BIN spend
  // about 0.8 seconds here.
  platform::SleepMs(200);
}

bool Write_SORT_FW_DPD_Param(std::uint8_t port, std::uint8_t* page) {
  DebugPrint("######### - Write_Tamrik_GDP_FW_DPD_Param\n");
  DebugPrint("######### - AP_RDT_PARA_MAP.dwDPDOffset %x \n", AP_RDT_PARA_MAP.dwDPDOffset);
  std::uint8_t* at = page + AP_RDT_PARA_MAP.dwDPDOffset;
  // The description is built in a copy so that a failed build leaves the page as it was. The copy
  // starts from the page's current bytes, so any byte the builder does not write keeps its value.
  std::uint8_t staged[qx::kFlashDescriptionBytes];
  std::memcpy(staged, at, sizeof staged);
  FieldWriter out(staged, sizeof staged);
  const bool built = qx::WriteFlashDescription(port, out);
  qx::TraceLdpcSizes();
  if (!built) return false;
  std::memcpy(at, staged, sizeof staged);
  return true;
}

// Copies four segments of the ucode file, at fixed distances from the entry offset, with lengths
// from the map. With an entry of 0x1000 they start at 0x1100, 0x1200, 0x2000 and 0x3000. A segment
// that cannot be read is left as zeros and the others are still tried.
void Write_Tamrik_GDP_FW_CMD_BIN(std::uint8_t* page) {
  DebugPrint("######### - Write_Tamrik_GDP_FW_CMD_BIN\n");
  const RdtParaMapRecord& m = AP_RDT_PARA_MAP;
  const DWORD entry = AP_INIState.dwUcodeEntryOffset;
  const char* ucode = AP_Param.sUcodeBin.c_str();
  ReadFileSegment(page + m.dwCmdBinAOffset, ucode, m.dwCmdBinALength, entry + 256);
  ReadFileSegment(page + m.dwCmdBinBOffset, ucode, m.dwCmdBinBLength, entry + 512);
  ReadFileSegment(page + m.dwCmdBinCOffset, ucode, m.dwCmdBinCLength, entry + 4096);
  ReadFileSegment(page + m.dwCmdBinDOffset, ucode, m.dwCmdBinDLength, entry + 8192);
}

void Write_SORT_FW_LDPC_Table(std::uint8_t /*port*/, std::uint8_t* page) {
  DebugPrint("######### - Write_Tamrik_GDP_FW_LDPC_Table\n");
  const RdtParaMapRecord& m = AP_RDT_PARA_MAP;
  DebugPrint("AP_RDT_PARA_MAP.dwDecodeLDPCOffset = %x AP_RDT_PARA_MAP.dwDecodeLDPCLength = %x  "
             "AP_RDT_PARA_MAP.dwEncodeLDPCOffset = %x\n",
             m.dwDecodeLDPCOffset, m.dwDecodeLDPCLength, m.dwEncodeLDPCOffset);
  // The copies below take their length from the tables themselves; the map's decoder length is
  // only traced.
  const auto decoder = qx::PlaceholderLdpcDecoderTable(AP_FlashSet.ucLdpcMode);
  const auto encoder = qx::PlaceholderLdpcEncoderTable(AP_FlashSet.ucLdpcMode);
  std::memcpy(page + m.dwDecodeLDPCOffset, decoder.data(), decoder.size());
  std::memcpy(page + m.dwEncodeLDPCOffset, encoder.data(), encoder.size());
}

// Loads the retry file chosen by flash type, memory code, clock and retry type, and derives the
// port's TLC count from the position of the matching record. Returns 1 only when that record is
// found; otherwise the port's count is left alone. A missing file also leaves the table untouched,
// while a missing record does not.
int ReadRetryFile(std::uint8_t port, std::uint8_t* table, std::uint8_t retry_type) {
  const std::string bin_type = qx::FlashBinType();
  const std::string uni = AP_INIState.FlashUniName.str();
  // Used in the trace only; a name of four characters or fewer gives an empty text.
  const std::string flash_size = uni.size() > 4 ? uni.substr(4, 3) : std::string();
  const unsigned mem = AP_FlashSet.ucNandMemCode;
  const unsigned clock = AP_INIState.Clock;
  DebugPrint("FlashVendor = %d  FlashBINType = %s FlashSize = %s  Retrytype = %d  bNandMem = %03d  wClock = %d\n",
             AP_FlashSet.ucFlashVendor, bin_type.c_str(), flash_size.c_str(), retry_type, mem, clock);
  // The suffix applies to BIC3 alone, and IsETLC wins when both flags are set.
  const char* suffix = "";
  if (bin_type == "BIC3" && AP_INIState.IsETLC) {
    suffix = "_eTLC";
  } else if (bin_type == "BIC3" && AP_INIState.IsITLC) {
    suffix = "_iTLC";
  }
  char relative[160];
  // For BIC3, memory code 7, clock 400, retry type 1 and the eTLC suffix this gives
  // DAT/BIC3/007_400/BIC3_007_mem_1_eTLC.bin.
  std::snprintf(relative, sizeof relative, "DAT/%s/%03u_%u/%s_%03u_mem_%u%s.bin", bin_type.c_str(), mem, clock,
                bin_type.c_str(), mem, static_cast<unsigned>(retry_type), suffix);
  const std::string path = qx::ToolPath(relative);
  {
    // Only the assignment is guarded. The rest of the function uses the local path, so another
    // worker replacing the record's value does not disturb this load.
    std::lock_guard<std::mutex> lock(g_retry_path_mutex);
    AP_Param.sRetrytable = path;
  }
  if (!qx::FileSize(path)) {
    qx::ShowMessage("The \"" + path + "\" file cann't be found!\n", "Error");
    return 0;
  }
  DebugPrint("######### - AP_Param.sRetrytable is %s\n", path.c_str());
  // Seven zero bytes go in front of the file, making an empty record 0, so the file's own records
  // count from 1. A file shorter than the table leaves 0xAA behind its last byte.
  std::vector<std::uint8_t> buffer(kRetryTableBytes + 7, 0xAA);
  std::memset(buffer.data(), 0, 7);
  std::vector<std::uint8_t> file;
  const auto file_size = qx::FileSize(path);
  if (qx::ReadFileRange(path, 0, kRetryTableBytes, file)) {
    const std::size_t count = std::min<std::uint64_t>(*file_size, kRetryTableBytes);
    std::memcpy(buffer.data() + 7, file.data(), count);
  } else {
    DebugPrint("Read AP_Param.sRetrytable fail \n");
  }
  char record[16];
  // The search key is seven characters, a four-character type and a three-digit code, such as
  // BIC3007. The comparison below relies on that length.
  std::snprintf(record, sizeof record, "%s%03u", bin_type.c_str(), mem);
  int found = -1;
  // Looks only at multiples of seven. The last step is 292, which reads bytes 2044 to 2050, so the
  // buffer must hold at least 2051 bytes. A record at file byte 14 sits at buffer byte 21 and
  // gives 3.
  for (int step = 0; step * 7 < 2047; ++step) {
    if (std::memcmp(buffer.data() + step * 7, record, 7) == 0) {
      found = step;
      break;
    }
  }
  // The copy includes the seven leading zeros, so the last seven bytes of a full-length file do
  // not reach the table. It comes before the check on the search, so the caller has the data even
  // when 0 is returned.
  std::memcpy(table, buffer.data(), kRetryTableBytes);
  if (found < 0) {
    DebugPrint("######### - No retry record %s in %s\n", record, path.c_str());
    return 0;
  }
  qx::g_ShiftReadCnt[port].TLCShiftReadCnt = static_cast<BYTE>(found);
  return 1;
}

// Selects the table contents and the two shift-read counts from the flash type and Retrytype.
// Unlisted combinations get zero counts and a table of 0xAA, which still counts as success; false
// comes only from a failed file load.
bool GetRetry(std::uint8_t port, std::uint8_t* table) {
  DebugPrint(" GetRetry \n");
  std::memset(table, 0xAA, kRetryTableBytes);
  const BYTE r = AP_RDT_Param.Retrytype;
  DebugPrint("Retry(%d),  \n", r);
  const std::string t = qx::FlashBinType();
  qx::ShiftReadCounts& counts = qx::g_ShiftReadCnt[port];
  bool ok = true;
  auto zero = [&] { counts.TLCShiftReadCnt = 0, counts.SLCShiftReadCnt = 0; };
  // Sets the SLC count directly, while the TLC count comes from the record search in
  // ReadRetryFile.
  auto from_file = [&](BYTE slc) {
    counts.SLCShiftReadCnt = slc;
    ok = ReadRetryFile(port, table, r) == 1;
  };
  static const std::uint8_t kN28A[30] = {0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0xF7, 0xFA, 0xFA, 0xF6, 0xF9,
                                         0xF9, 0xF8, 0xFA, 0xFD, 0xF5, 0xF9, 0xF9, 0x01, 0xF9, 0xFF};
  static const std::uint8_t kJGS2[14] = {0, 0, 0, 0, 0, 0, 0, 0x02, 0xFC, 0xFE, 0xFE, 0xFA, 0xFC, 0xF6};
  if (t == "BIC3") {
    if (r == 1) from_file(0);
    else if (r == 2) from_file(8);
    else zero();
  } else if (t == "BIC4") {
    if (r == 2) from_file(0);
    else zero();
  } else if (t == "B16A" || t == "B17A") {
    // For these types, retry type 2 sets a count of 16 but leaves the table at its 0xAA fill.
    if (r == 1) from_file(0);
    else if (r == 2) counts.SLCShiftReadCnt = 0, counts.TLCShiftReadCnt = 16;
    else zero();
  } else if (t == "N28A") {
    if (r == 1) {
      counts.SLCShiftReadCnt = 0, counts.TLCShiftReadCnt = 2;
      // Replaces just the first 30 bytes; the rest of the table keeps the 0xAA fill.
      std::memcpy(table, kN28A, sizeof kN28A);
    } else if (r == 2) {
      counts.SLCShiftReadCnt = 0, counts.TLCShiftReadCnt = 16;
    } else {
      zero();
    }
  } else if (t == "JGS2") {
    // This type uses its built-in bytes whatever Retrytype says.
    counts.SLCShiftReadCnt = 0, counts.TLCShiftReadCnt = 2;
    std::memcpy(table, kJGS2, sizeof kJGS2);
  } else if (t == "B37R" || t == "B47R" || t == "N38A" || t == "BIC5") {
    // These types take both counts from the settings and leave the table at 0xAA.
    counts.TLCShiftReadCnt = AP_RDT_Param.TLCShiftReadCnt;
    counts.SLCShiftReadCnt = AP_RDT_Param.SLCShiftReadCnt;
  } else {
    zero();
  }
  DebugPrint("bTLCShiftReadCnt = %d \n", counts.TLCShiftReadCnt);
  DebugPrint("bSLCShiftReadCnt = %d \n", counts.SLCShiftReadCnt);
  return ok;
}

// Writes the settings at fixed byte offsets in the block, which are the layout its reader depends
// on. Some bytes are skipped, such as 146 and unused pattern slots, and keep what the page held
// before. GetRetry must already have set this port's counts.
void SetRDT(std::uint8_t* block, std::uint8_t port, const char* text) {
  DebugPrint(" SetRDT \n");
  const RDTParamRecord& r = AP_RDT_Param;
  const INIStateRecord& s = AP_INIState;
  const bool debug = r.DebugMode != 0;
  const bool slc_flash = AP_FlashSet.ucFlashType == 0;
  const std::string bin_type = qx::FlashBinType();
  // Picks the MLC thresholds for bytes 14 and 142. L06B is the exception: it gets the TLC and SLC
  // ones even with flash type 1.
  const bool mlc_threshold = AP_FlashSet.ucFlashType == 1 && bin_type != "L06B";
  FieldWriter out(block, kRdtSettingBytes);
  out.Bytes(0, "SORT", 4);
  out.U8(4, 0);
  out.U8(5, 0);
  out.U16(6, 0);
  // Debug mode swaps in its own limits here and for the per-die, read, program and erase limits
  // further down.
  out.U16(8, debug ? r.DeBugBBPerPlane : r.SortMaxBadBlockPerPlane);
  out.U16(10, debug ? r.DeBugBBPerDie : r.SortMaxBadBlockPerDie);
  out.U8(12, r.EnRDTTask);
  out.U8(13, r.EnScanFactoryBad);
  out.U16(14, mlc_threshold ? r.LDPCMLCThreshold : r.LDPCTLCThreshold);
  out.U8(16, r.EnRDTSetRunTime ? 1 : 0);
  out.U16(17, r.EnRDTSetRunTime ? r.NANDTestTime : 0);
  // The text has 48 bytes, 19 to 66, and at most 47 are copied, so the last stays zero as
  // terminator. A null text leaves the whole field zero.
  out.Fill(19, 0, 48);
  out.Bytes(19, text, text ? BoundedStrLen(text, 47) : 0);
  out.U16(67, debug ? r.DeBugReadPerPlane : r.SortMaxReadFailBlock);
  out.U8(69, r.EnEraseAll);
  out.U8(70, r.EnNANDTestLoop);
  out.U8(71, r.DRAMTestTime > 0 ? 1 : 0);
  out.U8(72, r.LED_Feature);
  // SLC flash sends only the low 16 bits of its loop count, so 0x12345 becomes 0x2345.
  out.U32(73, slc_flash ? (r.NAND_SLCTestLoops & 0xFFFF) : r.NANDTotalTestLoops);
  out.U16(77, r.DRAMTestTime > 0 ? r.DRAMTestTime : 0);
  const WORD lights[6] = {r.RunLightOn_10MilliSec,  r.RunLightOff_10MilliSec,  r.PassLightOn_10MilliSec,
                          r.PassLightOff_10MilliSec, r.FailLightOn_10MilliSec, r.FailLightOff_10MilliSec};
  for (int i = 0; i < 6; ++i) out.U16(79 + 2 * i, lights[i]);
  out.U16(91, debug ? r.DeBugPgPerPlane : r.SortPgFailPerPlane);
  out.U16(93, debug ? r.DeBugErasePerPlane : r.SortEraseFailPerPlane);
  const WORD patterns[5] = {r.Test_Pattern_Value1, r.Test_Pattern_Value2, r.Test_Pattern_Value3,
                            r.Test_Pattern_Value4, r.Test_Pattern_Value5};
  // Enabled patterns are packed without gaps. A mask of 0x16 selects patterns 2, 3 and 5, which
  // land at 95, 97 and 99, while 101 and 103 are not written.
  int slot = 0;
  for (int b = 0; b < 5; ++b)
    if (r.bPattern_Index4UI & (1u << b)) out.U16(95 + 2 * slot++, patterns[b]);
  out.U16(105, r.wSpecialTestCase);
  out.U8(107, r.Pattern_Feature);
  out.U8(108, r.FastRDTSort);
  out.U16(109, r.RdtMaxFactoryBadBlockPerDie);
  out.U8(111, r.LED_OP);
  out.U16(112, slc_flash ? r.SLCReadLoop : r.NonSLCReadLoop);
  out.U16(114, r.NAND_SLCTestLoops & 0xFFFF);
  out.U8(116, r.SkipProgStatus);
  out.U8(117, r.SkipEraseStatus);
  out.U8(118, r.ShowNandStatus);
  out.U16(119, r.tProgThreshold);
  out.U8(121, qx::g_ShiftReadCnt[port].TLCShiftReadCnt);
  out.U8(122, qx::g_ShiftReadCnt[port].SLCShiftReadCnt);
  out.U16(123, r.TLCtProgThreshold);
  out.U16(125, r.LED_AddLoopThFail_LightOn);
  out.U16(127, r.LED_AddLoopThFail_LightOff);
  out.U16(129, r.LED_OnlyLoopThFail_LightOn);
  out.U16(131, r.LED_OnlyLoopThFail_LightOff);
  out.U8(133, r.LED_lastLoopCheck);
  out.U16(134, r.TLCtProgThAssigmPage);
  out.U16(136, r.TLCtProgPageStart);
  out.U16(138, r.TLCtProgPageEnd);
  out.U16(140, r.SLCReadLoop);
  out.U8(142, mlc_threshold ? r.LDPCSLC_MThreshold : r.LDPCSLCThreshold);
  out.U16(143, AP_Instance[port].wInfoPageBlockUnit);
  // A value above 2 is not written, so byte 145 then keeps the page's earlier content.
  if (r.Block_RW <= 2) out.U8(145, r.Block_RW);
  out.U8(147, r.EnDummyRead);
  out.U8(148, r.Retrytype);
  out.U8(149, r.EnPECycle);
  out.U16(150, r.PEBlockUStart);
  out.U16(152, r.PEBlockUEnd);
  out.U16(154, r.SLC_CustomPageLevel);
  out.U16(156, r.TLC_CustomPageLevel);
  out.U16(158, r.CustomFullBlockUStar);
  out.U16(160, r.CustomFullBlockUEnd);
  out.U8(162, r.FBB_Level);
  out.U8(163, r.PowerThrottle);
  out.U8(164, r.MarkCacheFailDie);
  out.U16(165, qx::CappedBlockUnitStageWR());
  out.U8(167, r.EnFastBlockCheck);
  out.U16(168, r.FastBlockCheckLoop);
  out.U8(170, r.FastBlock_CSBits);
  out.U8(171, r.StepTestCheck);
  out.U8(172, r.N18ReclaimCheck);
  out.U16(173, r.DelaySectoRun);
  out.U8(175, r.RecordLastLoop);
  out.U8(176, r.RecordMinErrBit);
  out.U8(177, r.EnableUartLog);
  out.U8(178, r.BadBlockOverstop);
  out.U16(179, r.tProgStartBU);
  out.U16(181, r.tProgEndBU);
  // The three per-drive limits go out as zero unless EnPartialTbl is set.
  const bool partial = s.EnPartialTbl != 0;
  out.U16(183, partial ? r.SortAllBadBlockPerDrive : 0);
  out.U16(185, partial ? r.SortEraseFailPerDrive : 0);
  out.U16(187, partial ? r.SortProgFailPerDrive : 0);
  out.U16(189, r.tReadThreshold);
  out.U16(191, r.TLCtReadThreshold);
  out.U16(193, r.tReadThresholdLower);
  out.U16(195, r.tProgThresholdLower);
  out.U16(197, r.TLCtReadThresholdLower);
  out.U16(199, r.TLCtProgThresholdLower);
  out.U8(201, s.CheckEraseAllBBNum);
  DebugPrint("Tprog SLC Upper %d, Lower %d\n", r.tProgThreshold, r.tProgThresholdLower);
  DebugPrint("Tprog NonSLC Upper %d, Lower %d\n", r.TLCtProgThreshold, r.TLCtProgThresholdLower);
  DebugPrint("Tread SLC Upper %d, Lower %d\n", r.tReadThreshold, r.tReadThresholdLower);
  DebugPrint("Tread NonSLC Upper %d, Lower %d\n", r.TLCtReadThreshold, r.TLCtReadThresholdLower);
}

// Writes a 15-character tag, the flash name's length at byte 15, the name from 16 and four version
// texts from 48. The name therefore has 32 bytes of room, and bytes behind a shorter name are not
// cleared here.
void GetMPTSet(std::uint8_t* block) {
  DebugPrint(" GetMPTSet \n");
  FieldWriter out(block, kMptSettingBytes);
  out.Bytes(0, "AUTOGETNANDINFO", 15);
  const std::size_t length = AP_FlashSet.sFlashFullName.size();
  out.U8(15, static_cast<std::uint32_t>(length));
  out.Bytes(16, AP_FlashSet.sFlashFullName.c_str(), length);
  out.Bytes(48, AP_OtSet.sMPTVer.data, 16);
  out.Bytes(64, AP_OtSet.sGDPVer.data, 16);
  out.Bytes(80, AP_OtSet.sMPTime.data, 16);
  // The record's text has 20 bytes, of which the first 16 are sent.
  out.Bytes(96, AP_OtSet.sRDTVer.data, 16);
}

bool Write_SORT_FW_RetryTable(std::uint8_t port, const char* serial_number, std::uint8_t* page, std::size_t size) {
  const DWORD at = AP_RDT_PARA_MAP.dwRetryOffset;
  // Runs before SetRDT, which copies the counts set here. A failure does not stop the block: the
  // settings are still written and dumped, and the result is returned at the end.
  const bool retry_ok = GetRetry(port, page + at + kRetryTableAt);
  if (!retry_ok) DebugPrint("GetRetryTable fail!\n");
  SetRDT(page + at, port, serial_number);
  GetMPTSet(page + at + kMptSettingAt);
  // Limits the dump to what is left of the page. With 32 sectors, 16384 bytes are wanted, but an
  // offset of 0xE000 in a 0x10000-byte page leaves 8192. MapFits has already ensured that the
  // offset does not exceed the size.
  const std::size_t dump = std::min<std::size_t>(AP_FlashSet.bPageSector * 512u, size - at);
  DumpToRawFolder("06_Write_Pattern.raw", page + at, static_cast<std::uint32_t>(dump));
  return retry_ok;
}

void Write_Tamrik_GDP_FW_TMC_Table_Param(std::uint8_t port, std::uint8_t* page) {
  DebugPrint("######### - Write_Tamrik_GDP_FW_TMC_Table_Param\n");
  std::uint8_t* at = page + AP_RDT_PARA_MAP.dwTMCOffset;
  std::memcpy(at, AP_Instance[port].aTmcParamPage, kTmcPageBytes);
  // Both switches must be on. The area is written over the fresh copy in the page, so it has to
  // follow the memcpy, and the port's stored TMC page stays unchanged.
  if (AP_INIState.EnMatrixOdt && AP_FwSet.timing_setting_after_setfeature.Matrix_Odt_En) {
    FieldWriter out(at, kTmcPageBytes);
    qx::WriteMatrixOdtArea(out, kTmcMatrixOdtAt);
  }
}

// Returns false before any write when the map does not fit, and stops when the flash description
// cannot be built. A retry failure also gives false, but only after the remaining blocks are
// written. Unreadable command segments do not affect the result.
bool Write_SORT_FW_PARAM(std::uint8_t port, const char* serial_number, std::uint8_t* page, std::size_t size) {
  DebugPrint("######### - Write_SORT_FW_PARAM\n");
  if (!MapFits(size)) return false;
  if (!Write_SORT_FW_DPD_Param(port, page)) return false;
  Write_Tamrik_GDP_FW_CMD_BIN(page);
  Write_SORT_FW_LDPC_Table(port, page);
  const bool retry_ok = Write_SORT_FW_RetryTable(port, serial_number, page, size);
  Write_Tamrik_GDP_FW_TMC_Table_Param(port, page);
  return retry_ok;
}
