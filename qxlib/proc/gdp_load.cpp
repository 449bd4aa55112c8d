/*
 * Brings the diagnostic firmware into controller RAM and starts it, either straight from the image
 * file or from slots filled beforehand, and calibrates the NAND interface. Both load paths check
 * the image table, enter the ROM loader, send the parts in pieces, follow each image with
 * signature data and end with a jump that carries the image count. VP_ReadGDPtoBuffer has to fill
 * the shared buffers before VP_LoadGDPFromBuffer sends them. The calibration chains its steps: the
 * centres of the first delay-line scan are the settings of the second, and the finished page lands
 * in the port's AP_Instance entry.
 */
#include "qxlib/config/image_io.h"
#include "qxlib/proc/gdp_load.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "qxlib/config/gdp_param.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/config/sys_param.h"
#include "qxlib/proc/mode_control.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"
#include "qxlib/transport/vendor_commands.h"

BYTE g_GdpImageBuf[kGdpSlots][kGdpSlotBytes];
BYTE g_GdpCertBuf[kGdpCertBytes];

namespace {

using qx::PutLe32;

constexpr std::size_t kSector = 512;
// A whole number of sectors, so only the last piece of a transfer can be shorter or need rounding
// up.
constexpr std::size_t kChunkBytes = 65'536;  // 128 sectors, the loader's largest RAM write
constexpr BYTE kRsaKind = 10;
constexpr DWORD kRsaValueFromFile = 1024;
constexpr DWORD kRsaValueFromBuffer = 16;
constexpr std::size_t kBufferedCertBytes = 336;
constexpr std::uint32_t kLoaderSettleMs = 1000;
constexpr std::uint32_t kScanStartMs = 30;
constexpr std::uint32_t kScanPollGapMs = 1000;
constexpr int kScanPolls = 80;
constexpr BYTE kBusy = 0xAA;
constexpr WORD kNoValue = 0xFFFF;
// Fifteen characters and the terminating zero fill the 16 bytes of the page that lie before
// kTmcWindowsAt.
constexpr char kTmcMark[16] = "LDBK FWTMC MARK";
constexpr BYTE kOpBinHead[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// The format has to take exactly one integer argument; snprintf cuts a result longer than 63
// characters.
std::string Format(const char* format, unsigned value) {
  char name[64];
  std::snprintf(name, sizeof name, format, value);
  return name;
}

// The size is tested first, so a part too short to hold the five characters is not read past its
// end and counts as not carrying them.
bool CarriesGdpSignature(const BYTE* part, std::size_t size) {
  return size >= kFwSignatureOffset + 5 && std::memcmp(part + kFwSignatureOffset, "QXGDP", 5) == 0;
}

// The image table of "GDP.bin" names at most 7 images of at most 16 parts, each fitting one
// load slot; anything else is refused before a byte is copied or sent.
bool GdpTableUsable() {
  // Both counts are checked before they serve as loop bounds, because they index the arrays of the
  // table.
  if (AP_GDPBins.ucCodeCnt > kBinRows) {
    DebugPrint("######### - GDP image count %d beyond %d\n", AP_GDPBins.ucCodeCnt, kBinRows);
    return false;
  }
  for (int i = 0; i < AP_GDPBins.ucCodeCnt; ++i) {
    if (AP_GDPBins.ucPartCnt[i] > kGdpSlots) {
      DebugPrint("######### - GDP image %d has %d parts, more than %d\n", i, AP_GDPBins.ucPartCnt[i], kGdpSlots);
      return false;
    }
    for (int j = 0; j < AP_GDPBins.ucPartCnt[i]; ++j) {
      if (AP_GDPBins.dwLength[i][j] > kGdpSlotBytes) {
        DebugPrint("######### - GDP part %d of %u bytes is larger than a load slot\n", j,
                   static_cast<unsigned>(AP_GDPBins.dwLength[i][j]));
        return false;
      }
    }
  }
  return true;
}

// The caller owns the returned handle and has to close it on each of its paths.
std::FILE* OpenGdpImage() {
  std::FILE* file = std::fopen(AP_GDPBins.sBinFile.c_str(), "rb");
  if (file == nullptr) DebugPrint("######### - Open GDP bin file '%s' fail", AP_GDPBins.sBinFile.c_str());
  return file;
}

// A short read counts as failure, and out may then already be partly overwritten.
bool ReadAt(std::FILE* file, long offset, BYTE* out, std::size_t bytes) {
  return std::fseek(file, offset, SEEK_SET) == 0 && std::fread(out, 1, bytes, file) == bytes;
}

// Rounds up: 512 bytes take 1 sector, 513 take 2, and 0 take none.
std::size_t SectorsOf(std::size_t bytes) { return (bytes + kSector - 1) / kSector; }

// Sends data (whole sectors) to RAM at address, or as signature data, 128 sectors at a time.
bool SendInPieces(BYTE port, const BYTE* data, std::size_t bytes, DWORD address, bool rsa, BYTE rsa_kind) {
  for (std::size_t at = 0; at < bytes; at += kChunkBytes) {
    const std::size_t piece = std::min(kChunkBytes, bytes - at);
    // The commands count in sectors, so a length that is not whole would make them read beyond
    // data. Both callers round their buffers up to whole sectors first.
    const int sectors = static_cast<int>(SectorsOf(piece));
    // RAM pieces advance the address: 150,016 bytes for address A go out as 128 sectors at A, 128
    // at A + 65,536 and 37 at A + 131,072. Signature pieces repeat the same kind and value
    // instead.
    const int result = rsa ? VC_LDR_CmdWriteRamRsa(port, data + at, sectors, rsa_kind, address)
                           : VC_LDR_CmdWriteRam(port, data + at, sectors, address + static_cast<DWORD>(at));
    if (result != 1) return false;
  }
  return true;
}

// The drive in its ROM loader with vendor commands on.
bool EnterLoader(BYTE port) {
  // A drive already in the loader skips the jump and the one-second settling time; vendor commands
  // are switched on in either case.
  if (!VP_IsLoaderMode(port)) {
    if (!VP_JumpToLoader(port, 1)) return false;
    if (!platform::SleepMs(kLoaderSettleMs)) return false;
  }
  return VP_EnableVendorCmd(port, 1);
}

bool ChannelHasDie(int channel) {
  // With more than one die per CE the eight entries of the multi-LUN map are searched, else the
  // plain map. 0xFF marks a position without a die, and one die anywhere is enough.
  const BYTE* first = AP_FlashSet.ucDiePerCE > 1 ? AP_INIState.bOriDieMapMultiLun[channel]
                                                   : AP_INIState.bOriDieMap[channel];
  const std::size_t count = AP_FlashSet.ucDiePerCE > 1 ? 8 : kMaxCEs;
  return std::any_of(first, first + count, [](BYTE b) { return b != 0xFF; });
}

}  // namespace

bool VP_ReadGDPtoBuffer() {
  if (!GdpTableUsable()) return false;
  std::FILE* file = OpenGdpImage();
  if (file == nullptr) return false;
  // This flag is also part of both loop conditions, so the first failure stops the reading yet
  // still reaches fclose. Slots filled before the failure keep their new content.
  bool read = true;
  for (int i = 0; read && i < AP_GDPBins.ucCodeCnt; ++i) {
    for (int j = 0; read && j < AP_GDPBins.ucPartCnt[i]; ++j) {
      const DWORD length = AP_GDPBins.dwLength[i][j];
      read = ReadAt(file, static_cast<long>(AP_GDPBins.dwBinOffset[i][j]), g_GdpImageBuf[j], length);
      // The load sends whole sectors: the rest of the last one must not carry an earlier part.
      if (read) std::memset(g_GdpImageBuf[j] + length, 0, SectorsOf(length) * kSector - length);
      if (read) DumpToRawFolder(Format("GDP_Buf_%04d.raw", static_cast<unsigned>(j)), g_GdpImageBuf[j], length);
    }
    read = read && ReadAt(file, kGdpCertFileOffset, g_GdpCertBuf, kGdpCertBytes);
    if (read) DumpToRawFolder("GDP_CertPage.raw", g_GdpCertBuf, kGdpCertBytes);
  }
  std::fclose(file);
  if (!read) DebugPrint("######### - Read GDP bin file '%s' fail\n", AP_GDPBins.sBinFile.c_str());
  return read;
}

bool VP_LoadGDPFromBuffer(BYTE port) {
  if (!GdpTableUsable()) return false;
  if (!EnterLoader(port)) return false;
  int images = 0;
  for (int i = 0; i < AP_GDPBins.ucCodeCnt; ++i) {
    for (int j = 0; j < AP_GDPBins.ucPartCnt[i]; ++j) {
      BYTE* slot = g_GdpImageBuf[j];
      // These calls stand before SendInPieces, so whatever they change in the slot goes out with
      // it.
      if (CarriesGdpSignature(slot, kGdpSlotBytes)) {
        Write_Pindle_GDP_FW_DPD_Param();
        Write_Pindle_GDP_FW_TMC_Param();
        Write_Pindle_GDP_FW_CMD_BIN();
        Write_Pindle_GDP_FW_LDPC_Table();
      }
      if (std::memcmp(slot, kOpBinHead, sizeof kOpBinHead) == 0) Write_Pindle_GDP_FW_OP_BIN();
      // A slot is a whole number of sectors, so the padded tail stays inside it.
      const std::size_t bytes = SectorsOf(AP_GDPBins.dwLength[i][j]) * kSector;
      if (!SendInPieces(port, slot, bytes, AP_GDPBins.dwOffset[i][j], false, 0)) return false;
    }
    BYTE cert[kSector] = {};
    // Just the first 336 certificate bytes go out here, zero-padded to one sector, whereas
    // VP_LoadGDP sends all 3,072 with a different value word.
    std::memcpy(cert, g_GdpCertBuf, kBufferedCertBytes);
    if (VC_LDR_CmdWriteRamRsa(port, cert, 1, kRsaKind, kRsaValueFromBuffer) != 1) return false;
    ++images;
  }
  // The jump is judged differently from the writes: a write has to return 1, while here 2 alone
  // means failure. The count equals ucCodeCnt, because a failing image returns before it is
  // counted.
  return VC_LDR_CmdJumpToPRAM(port, static_cast<BYTE>(images)) != 2;
}

int VP_LoadGDP(BYTE port, BYTE force, BYTE parameters) {
  // The mode is asked first, forced or not.
  const bool gdp_mode = VP_IsGDPMode(port);
  if (force == 0 && gdp_mode) {
    DebugPrint("######### - GDP mode, no need to load GDP!\n");
    return 1;
  }
  if (!GdpTableUsable()) return 0;
  // The loader is entered before the file is opened, so when the open fails the drive has already
  // left its former mode.
  if (!EnterLoader(port)) return 0;
  std::FILE* file = OpenGdpImage();
  if (file == nullptr) return 0;
  int images = 0;
  for (int i = 0; i < AP_GDPBins.ucCodeCnt; ++i) {
    for (int j = 0; j < AP_GDPBins.ucPartCnt[i]; ++j) {
      // VP_WriteCodeToMemNew2 reads from the current file position, so each call needs its own
      // seek. The file is closed on each failing path because the callee leaves it open.
      if (std::fseek(file, static_cast<long>(AP_GDPBins.dwBinOffset[i][j]), SEEK_SET) != 0 ||
          !VP_WriteCodeToMemNew2(port, file, AP_GDPBins.dwOffset[i][j], AP_GDPBins.dwLength[i][j], 0, 0,
                                 parameters)) {
        std::fclose(file);
        return 0;
      }
    }
    // For signature data the address argument carries the value word, here 1024, and not a RAM
    // address.
    if (std::fseek(file, kGdpCertFileOffset, SEEK_SET) != 0 ||
        !VP_WriteCodeToMemNew2(port, file, kRsaValueFromFile, kGdpCertBytes, 1, kRsaKind, parameters)) {
      std::fclose(file);
      return 0;
    }
    ++images;
  }
  std::fclose(file);
  return VC_LDR_CmdJumpToPRAM(port, static_cast<BYTE>(images)) == 2 ? 0 : 1;
}

// The part is patched in a memory copy and then sent, so the image file itself is not changed. The
// copy lives for this call alone.
bool VP_WriteCodeToMemNew2(BYTE port, std::FILE* file, DWORD address, DWORD length, BYTE rsa, BYTE rsa_kind,
                           BYTE parameters) {
  if (file == nullptr) return false;
  std::vector<BYTE> part;
  try {
    // Zero-filled to whole sectors, which supplies the padding of the last one: 3,000 bytes would
    // get 72 zeros, 3,072 get none.
    part.assign(SectorsOf(length) * kSector, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (std::fread(part.data(), 1, length, file) != length) {
    DebugPrint("######### - [%d]VP_WriteCodeToMemNew2 - %u bytes could not be read\n", port,
               static_cast<unsigned>(length));
    return false;
  }
  DumpToRawFolder(Format("GDP_Ori_%08X.raw", address), part.data(), length);
  // Patching needs the flag, a RAM transfer and the signature within the bytes read; a part that
  // misses one of these goes out as it is in the file. A patch that fails stops the load before
  // this part is sent.
  if (parameters != 0 && rsa == 0 && CarriesGdpSignature(part.data(), length)) {
    if (!Write_Tamrik_GDP_FW_DPD_Param(port, part.data(), length) ||
        !Write_Tamrik_GDP_FW_TMC_Param(port, part.data(), length) ||
        !Write_Tamrik_GDP_FW_LDPC_Table(port, part.data(), length)) {
      return false;
    }
    DumpToRawFolder("GDP_Para.raw", part.data(), length);
  }
  if (!SendInPieces(port, part.data(), part.size(), address, rsa != 0, rsa_kind)) return false;
  if (AP_OtSet.DumpDebugFile != 0) {
    // The atomic increment gives concurrent callers different numbers. The counter is a byte, so
    // after 255 it returns to 0 and the file names repeat.
    const unsigned sequence = std::atomic_ref<BYTE>(AP_OtSet.bDumpSequence).fetch_add(1);
    DumpToRawFolder(Format("11_WCM_%2.2d.raw", sequence), part.data(), length);
  }
  return true;
}

bool VP_InitGDP(BYTE port, std::span<BYTE, kInitBlockBytes> init_block) {
  DebugPrint("######### - [%d]VP_InitGDP\n", port);
  if (!Write_GDP_Init_Param(port, init_block.data())) {
    DebugPrint("######### - [%d]VP_InitGDP - init block not built\n", port);
    return false;
  }
  // The argument 2 is a sector count, while the 2 in the comparison is the command's failure code.
  return VC_GDP_CmdInitGDP(port, init_block.data(), 2) != 2;
}

bool VP_GetGPIOValue(BYTE port, std::span<BYTE, 16> value) {
  if (VC_LDR_CmdGetReg(port, kGpioRegister, value.data()) == 2) {
    DebugPrint("######### - VP_GetGPIOValue fail \n");
    return false;
  }
  DebugPrint("######### - VP_GetGPIOValue pass \n");
  return true;
}

bool VP_GetLcdlResult(BYTE port, std::span<BYTE, kTmcPageBytes> data, BYTE scan, DWORD valid_range,
                      DWORD loop_count) {
  if (VC_GDP_LCDL_Test(port, 0, scan, valid_range, loop_count, data.data()) == 1) {
    if (!platform::SleepMs(kScanStartMs)) return false;
    for (int poll = 1;; ++poll) {
      BYTE status = 0;
      if (VC_GDP_CmdGetReturn(port, &status, nullptr) != 1) return false;
      if (status != kBusy) break;
      // The 80th busy answer gives up without another sleep, so a scan gets 79 gaps of one second,
      // about 79 s in total.
      if (poll >= kScanPolls) {
        DebugPrint("######### - [%d]delay-line scan %d still busy after %d polls\n", port, scan, kScanPolls);
        return false;
      }
      if (!platform::SleepMs(kScanPollGapMs)) return false;
    }
  }
  return VC_GDP_CmdGetLcdl(port, scan, data.data()) == 1;
}

bool lcdl_rslt_analysis(std::span<const BYTE> result, std::span<BYTE> output, std::span<const BYTE> first_centres,
                        BYTE scan) {
  const std::size_t record = scan == 0 ? 2 : 16;
  // The sizes are checked once here so that the loops can index freely: index 127 reads result
  // bytes 508 to 511 and, for scan 1, writes output bytes 2,032 to 2,047.
  if (result.size() < 4 * kLcdlDieIndexes || output.size() < record * kLcdlDieIndexes ||
      (scan != 0 && first_centres.size() < 2 * kLcdlDieIndexes) || AP_INIState.MaxPhyChannel > kMaxChannels) {
    DebugPrint("######### - lcdl_rslt_analysis - buffers or channel count (%d) out of range\n",
               AP_INIState.MaxPhyChannel);
    return false;
  }
  for (int channel = 0; channel < AP_INIState.MaxPhyChannel; ++channel) {
    // The output of a channel without a die is not touched; VP_Calibration passes zero-filled
    // buffers, so those places stay zero.
    if (!ChannelHasDie(channel)) continue;
    for (int n = 0; n < 16; ++n) {
      const std::size_t die = static_cast<std::size_t>(channel) * 16 + n;
      const WORD start = static_cast<WORD>(result[4 * die] | result[4 * die + 1] << 8);
      const WORD end = static_cast<WORD>(result[4 * die + 2] | result[4 * die + 3] << 8);
      // Both ends have to be 0xFFFF for an absent window; a start of 0xFFFF with a smaller end is
      // caught by the next test as reversed.
      if (start == kNoValue && end == kNoValue) {
        DebugPrint("######### - no dly value DieCount : %zu\tStartValue : 0x%X  EndValue : 0x%X\n", die, start, end);
        return false;
      }
      if (end < start) {
        DebugPrint("######### - dly value error DieCount : %zu\tStartValue : %d  EndValue : %d\n", die, start, end);
        return false;
      }
      // The sum is formed as an int and so cannot wrap at 16 bits. The halving rounds down: a
      // window from 32 to 49 gives 40.
      const WORD centre = static_cast<WORD>((start + end) >> 1);
      if (scan == 0) {
        output[2 * die] = static_cast<BYTE>(centre);
        output[2 * die + 1] = static_cast<BYTE>(centre >> 8);
      } else {
        BYTE* out = output.data() + 16 * die;
        PutLe32(out, centre);
        PutLe32(out + 4, static_cast<DWORD>(first_centres[2 * die] | first_centres[2 * die + 1] << 8));
        std::memset(out + 8, 0, 8);
      }
    }
  }
  return true;
}

bool VP_Calibration(BYTE port) {
  std::vector<BYTE> data(kTmcPageBytes, 0);
  std::vector<BYTE> first(kTmcPageBytes, 0);
  // The new page is built here and copied to the port's entry at the very end, so a step that
  // fails leaves the port's former timing page in place.
  std::vector<BYTE> page(kTmcPageBytes, 0);
  const std::span<BYTE, kTmcPageBytes> data_span(data.data(), kTmcPageBytes);

  // The command's own result is not judged: a reply with any non-zero byte is a calibration.
  VC_GDP_ZQ_Calibration(port, 0, data.data());
  if (std::all_of(data.begin(), data.begin() + 32, [](BYTE b) { return b == 0; })) {
    DebugPrint("######### - VC_GDP_Cmd_ZQ_Calibration_Test fail!\n");
    return false;
  }
  std::memcpy(page.data() + kTmcZqAt, data.data(), 32);

  // The buffer is also the settings input of the scan, so the ZQ reply is wiped and the first scan
  // starts from all-zero settings.
  std::fill(data.begin(), data.end(), BYTE{0});
  const DWORD range = AP_INIState.FlashTestDQSValidRange;
  const DWORD loops = AP_INIState.FlashTestDQSLoop;
  if (!VP_GetLcdlResult(port, data_span, 0, range, loops)) {
    DebugPrint("######### - Get lcdl0 fail\n");
    return false;
  }
  if (!lcdl_rslt_analysis(std::span(data).first(kSector), first, {}, 0)) {
    DebugPrint("######### - 1 lcdl_rslt_analysis fail\n");
    return false;
  }
  // The first scan's centres are the settings of the second.
  std::copy(first.begin(), first.end(), data.begin());
  if (!VP_GetLcdlResult(port, data_span, 1, range, loops)) {
    DebugPrint("######### - Get lcdl1 fail\n");
    return false;
  }
  // The second scan's 128 records fill page bytes 16 to 2,063, between the mark and the ZQ data.
  if (!lcdl_rslt_analysis(std::span(data).first(kSector), std::span(page).subspan(kTmcWindowsAt, 16 * kLcdlDieIndexes),
                          first, 1)) {
    DebugPrint("######### - 2 lcdl_rslt_analysis fail\n");
    return false;
  }
  std::memcpy(page.data(), kTmcMark, sizeof kTmcMark);
  std::memcpy(AP_Instance[port].aTmcParamPage, page.data(), kTmcPageBytes);
  // The dump covers one flash page but no more than the timing page holds: 16 sectors give 8,192
  // bytes, 32 or more give 16,384.
  const std::size_t dump = std::min<std::size_t>(qx::DriveFlashSet(port).bPageSector * kSector, kTmcPageBytes);
  DumpToDatFolder("tmc_para.bin", page.data(), static_cast<std::uint32_t>(dump));
  return true;
}
