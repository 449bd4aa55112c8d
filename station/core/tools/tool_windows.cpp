/*
 * Does the work behind the station's tool windows and leaves the windows themselves to their
 * callers. One part talks to a single drive, given by port number, and returns plain results or
 * failure texts for page access, block erase, identity, flash IDs and controller memory. Another
 * part turns the port records, the stored error details and the detection tables into lines of
 * text, which ErrorLogText joins for display. The rest converts input and sizes: number edits, hex
 * grid, LUN window, barcodes and watermark settings. The page tools expect CheckFlashPrepare to
 * have put the drive into its diagnostic firmware first. The functions share the global settings
 * and port records and take no lock of their own.
 */
#include "station/core/tools/tool_windows.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "qxlib/base/instance.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/base/usb_records.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/config/profile_ini.h"
#include "qxlib/proc/gdp_load.h"
#include "qxlib/proc/mode_control.h"
#include "qxlib/proc/page_access.h"
#include "qxlib/proc/steps_checks.h"
#include "qxlib/transport/vendor_commands.h"
#include "station/core/settings/detect_candidates.h"
#include "station/core/run/discovery.h"
#include "station/core/error_codes.h"

namespace station {

namespace {

constexpr std::size_t kSector = 512;

// Holds at most 255 characters; a longer text is cut at that length. The arguments go to snprintf
// unchecked, so their types must match the format.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// Strips spaces and NUL bytes at both ends; tabs and line ends stay. A text of blanks alone gives
// an empty string.
std::string Trim(std::string text) {
  const auto blank = [](unsigned char c) { return c == ' ' || c == '\0'; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t first = 0;
  while (first < text.size() && blank(static_cast<unsigned char>(text[first]))) ++first;
  return text.substr(first);
}

}  // namespace

// ---- Number edits ------------------------------------------------------------------------------

std::optional<int> StrToInt(const std::string& text) {
  // Accepts leading spaces, then an optional sign, then an optional hex prefix ("$", "0x" or "x"),
  // then digits to the end of the text. Trailing spaces are refused like other foreign characters.
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  // The sign comes before the prefix, so "-$10" is -16 while "$-10" is refused.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16, ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16, i += 2;
  } else if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
    base = 16, ++i;
  }
  // Catches an empty text, a lone sign and a prefix with no digits after it.
  if (i >= text.size()) return std::nullopt;
  std::uint64_t value = 0;
  int digits = 0;
  for (; i < text.size(); ++i, ++digits) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    int digit;
    if (std::isdigit(c)) {
      digit = c - '0';
    } else if (base == 16 && std::isxdigit(c)) {
      digit = std::tolower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    // Tested after each digit, so the value stays below 2^32 before the next multiplication and
    // the 64-bit sum cannot wrap however long the text is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (base == 16) {
    // Counts written digits, not size: "$000000001" has nine and is refused although its value is
    // 1.
    if (digits > 8) return std::nullopt;
    const auto pattern = static_cast<std::uint32_t>(value);
    // Hex text is taken as a 32-bit pattern, so "$FFFFFFFF" gives -1 and "$80000000" the smallest
    // int. Negating in unsigned arithmetic avoids signed overflow: "-$1" also gives -1.
    return static_cast<std::int32_t>(negative ? 0u - pattern : pattern);
  }
  const std::int64_t signed_value = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
  // Decimal text must fit the signed range: "-2147483648" passes, "2147483648" does not.
  if (signed_value < INT32_MIN || signed_value > INT32_MAX) return std::nullopt;
  return static_cast<int>(signed_value);
}

std::string ConversionErrorText(const std::string& text) { return "'" + text + "' is not a valid integer value"; }

// ---- Hex grid ----------------------------------------------------------------------------------

HexGridRow HexGridHeader() {
  HexGridRow row;
  row[0] = "Offset (Hex)";
  // Columns 1-16 hold the hex bytes and 18-33 the characters; column 17 stays empty between them.
  // HexGridRows uses the same positions.
  for (int i = 0; i < 16; ++i) row[1 + i] = row[18 + i] = Format("%01X", i);
  return row;
}

// Rows count from 1 because row 0 is the header: row 3 gives 0x00000020.
std::string HexGridOffset(int row) { return Format("0x%08X", static_cast<unsigned>((row - 1) * 16)); }

// Shows whole rows of 16 bytes; a shorter rest is left out, so 40 bytes give the header and two
// rows. `data` must hold at least `bytes` bytes.
std::vector<HexGridRow> HexGridRows(const BYTE* data, std::size_t bytes) {
  std::vector<HexGridRow> rows;
  rows.reserve(bytes / 16 + 1);
  rows.push_back(HexGridHeader());
  for (std::size_t r = 0; r < bytes / 16; ++r) {
    HexGridRow row;
    row[0] = HexGridOffset(static_cast<int>(r + 1));
    for (int i = 0; i < 16; ++i) {
      const BYTE b = data[r * 16 + i];
      row[1 + i] = Format("%02X", b);
      // Built with a length of one, so a zero byte becomes a one-character string and not an empty
      // one; control characters go in as they are.
      row[18 + i] = std::string(1, static_cast<char>(b));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- Check-flash tool --------------------------------------------------------------------------

std::vector<std::string> CheckFlashPrepare(int port) {
  // All three steps run even when an earlier one fails, so up to three texts come back; an empty
  // list means that the drive took them all.
  std::vector<std::string> boxes;
  const BYTE p = static_cast<BYTE>(port);
  if (VP_LoadGDP(p, 1, 1) != 1) {
    DebugPrint("######### - [%d]Load GDP fail!\n", port);
    boxes.push_back(Format("[%d]Load GDP fail!", port));
  }
  VP_EnableVendorCmd(p, 1);
  std::array<BYTE, kInitBlockBytes> init{};
  if (!VP_InitGDP(p, init)) {
    DebugPrint("######### - [%d]Initial GDP fail!\n", port);
    boxes.push_back(Format("[%d]Initial GDP fail!", port));
  }
  // Answer 2 is the failure value of this request, as in the other diagnostic preparations.
  if (VC_GDP_CmdSwitchToLegacy(p) == 2) boxes.push_back(Format("[%d]SwitchToLegacy GDP fail!", port));
  return boxes;
}

namespace {

// The raw values of a page request as the drive takes them, derived from the window's list
// positions by ModesOf.
struct PageModes {
  BYTE rate;
  int sectors;
  BYTE block_type;
  BYTE scramble;
};

// Item 1 takes the code rate and the page length from the current flash settings, so those must be
// loaded first. Other items mean rate 0 with 8 sectors, which is 4,096 bytes.
PageModes ModesOf(const PageRequest& request) {
  PageModes modes{};
  if (request.ldpc_item == 1) {
    modes.rate = AP_FlashSet.ucLdpcMode;
    modes.sectors = AP_FlashSet.bPageSector;
  } else {
    modes.rate = 0;
    modes.sectors = 8;
  }
  // Items 0 and 2 map to themselves; the rest become 1, including -1 for a list with nothing
  // chosen.
  modes.block_type = request.block_type_item == 0 ? 0 : request.block_type_item == 2 ? 2 : 1;
  modes.scramble = request.scramble ? 1 : 0;
  return modes;
}

void TracePageRequest(const PageRequest& r, const PageModes& m) {
  DebugPrint("######### - ucChNo is %d\n", r.channel);
  DebugPrint("######### - ucBankNo is %d\n", r.bank);
  DebugPrint("######### - wBlockNo is %d\n", r.block);
  DebugPrint("######### - wPageNo is %d\n", r.page);
  DebugPrint("######### - ucLdpcRate is %d\n", m.rate);
  DebugPrint("######### - ucScrambleMode is %d\n", m.scramble);
  DebugPrint("######### - ucBlockType is %d\n", m.block_type);
  DebugPrint("######### - dwSectorCnt is %d\n", m.sectors);
}

// The page buffer: 64 KiB, or the whole page when that is longer.
std::vector<BYTE> PageBuffer(int sectors) {
  // With 8 sectors the page needs 4,096 bytes and the fixed size wins; 136 sectors need 69,632
  // bytes and the buffer grows. The fixed minimum also guarantees the status bytes that are read
  // after a failure.
  return std::vector<BYTE>(std::max(kCheckFlashBufferBytes, static_cast<std::size_t>(sectors) * kSector), 0);
}

std::string PageFailText(const char* what, const PageRequest& r, BYTE rate, BYTE status) {
  return Format("%s Page Fail!\r\nChannel = %d, Bank = %d, Block = %d, Page = %d, \r\nLDPC Rate = %d, Error Code = %d",
                what, r.channel, r.bank, r.block, r.page, rate, status);
}

}  // namespace

// The buffer comes back in both cases: page data when `ok` is set, otherwise status bytes at its
// start, from which the memo is made.
PageResult CheckFlashReadPage(int port, const PageRequest& request) {
  const PageModes m = ModesOf(request);
  PageResult result;
  result.sectors = m.sectors;
  result.buffer = PageBuffer(m.sectors);
  TracePageRequest(request, m);
  result.ok = VP_ReadPage(static_cast<BYTE>(port), request.channel, request.bank, request.block, request.page, m.rate,
                          m.scramble, m.block_type, result.buffer.data(), m.sectors, result.buffer.size()) == 1;
  if (!result.ok) {
    // Byte 1 is the drive's error code for the refused read. It is meaningful on failure only,
    // since after a good read it is page data.
    const BYTE status = result.buffer[1];
    result.memo = PageFailText("Read", request, m.rate, status);
    if (status == 28) result.memo += "\r\nRead Empty!";
    if (status == 29) result.memo += "\r\nRead UNC!";
  }
  return result;
}

// The low byte of `pattern` alone is written, so 0x1A5 fills with 0xA5. The fill covers the page's
// sectors; the rest of the buffer stays zero.
PageResult CheckFlashWritePage(int port, const PageRequest& request, int pattern) {
  const PageModes m = ModesOf(request);
  PageResult result;
  result.sectors = m.sectors;
  result.buffer = PageBuffer(m.sectors);
  std::fill_n(result.buffer.begin(), static_cast<std::size_t>(m.sectors) * kSector, static_cast<BYTE>(pattern));
  TracePageRequest(request, m);
  DebugPrint("######### - ucPattern is 0x%02X\n", static_cast<BYTE>(pattern));
  result.ok = VP_WritePage(static_cast<BYTE>(port), request.channel, request.bank, request.block, request.page, m.rate,
                           m.scramble, m.block_type, result.buffer.data(), m.sectors, 0, result.buffer.size()) == 1;
  if (!result.ok) {
    // A refused write leaves the status bytes at the buffer's start.
    result.memo = PageFailText("Write", request, m.rate, result.buffer[1]);
  }
  return result;
}

// Returns an empty text for success, so callers test for emptiness and not for a flag.
std::string CheckFlashEraseBlock(int port, BYTE channel, BYTE bank, WORD block, int block_type_item,
                                 int plane_type_item) {
  // Item 1 clears the flag and other items set it, so a list with nothing chosen counts as SLC.
  // The plane choice below follows the same rule and falls back to single plane.
  const BYTE slc = block_type_item == 1 ? 0 : 1;
  const BYTE single_plane = plane_type_item == 1 ? 0 : 1;
  DebugPrint("######### - ucChNo is %d\n", channel);
  DebugPrint("######### - ucBankNo is %d\n", bank);
  DebugPrint("######### - wBlockNo is %d\n", block);
  DebugPrint("######### - bIsSLC is %d\n", slc);
  DebugPrint("######### - bIsSinglePlane is %d\n", single_plane);
  std::vector<BYTE> buffer(kCheckFlashBufferBytes, 0);
  if (VP_EraseBlock(static_cast<BYTE>(port), channel, bank, block, slc, single_plane, buffer.data(), buffer.size()))
    return {};
  return Format("Erase Block Fail!\r\nChannel = %d, Bank = %d, Block = %d\r\n", channel, bank, block);
}

// ---- Device information ------------------------------------------------------------------------

DeviceIdentity ReadDeviceIdentity(int port) {
  const BYTE p = static_cast<BYTE>(port);
  DeviceIdentity identity;
  std::array<BYTE, kIdentifyBytes> data{};
  // When identify fails the texts keep their defaults and `identified` stays unset, but capacity
  // and GPIO are still asked for.
  if (VP_Identify(p, data, 1)) {
    identity.identified = true;
    const auto text = [&](std::size_t from, std::size_t to) {
      // `to` is inclusive: 24 to 63 is a field of 40 bytes. Going through c_str ends the text at
      // the first NUL inside the field, and Trim then takes off the padding spaces.
      return Trim(std::string(reinterpret_cast<const char*>(data.data() + from), to - from + 1).c_str());
    };
    identity.model = text(24, 63);
    identity.serial = text(4, 23);
    identity.firmware = text(64, 71);
  }
  identity.capacity_mb = VP_GetCapacityMB(p);
  std::array<BYTE, 16> gpio{};
  if (!VP_GetGPIOValue(p, gpio)) gpio.fill(0);
  // GPIO n is bit n % 8 of byte n / 8, so 16 is bit 0 of byte 2, and 7 and 6 are the top bits of
  // byte 0. A byte 0 of 0x80 with byte 2 at 0x01 prints "1,1,0". A failed read prints zeros.
  identity.gpio = Format("GPIO(16,7,6): %d,%d,%d", gpio[2] & 1, (gpio[0] >> 7) & 1, (gpio[0] >> 6) & 1);
  return identity;
}

// Builds one row per die enabled in the die maps, in channel order. Three tables are combined: the
// maps say which rows exist, the module read says which failed, and the ID reads fill in the
// bytes. A die whose ID could not be read keeps its row with zero bytes.
std::vector<FlashIdRow> ReadFlashIdList(int port) {
  constexpr int kDies = 8;
  constexpr std::size_t kIdBufferBytes = 131'072;
  const BYTE p = static_cast<BYTE>(port);
  const int channels = std::min<int>(AP_INIState.MaxPhyChannel, kMaxChannels);
  const int banks = AP_INIState.MaxPhyBank;
  const bool multi_lun = AP_FlashSet.ucDiePerCE >= 2;
  // Dies are counted over all CEs and capped at the table size: 4 banks with 2 dies each give 8,
  // and 8 banks with 2 dies are also held to 8. Zero banks give zero dies, which also keeps the
  // divisions by `banks` below from being reached.
  const int dies = banks == 0 ? 0 : std::min(kDies, banks * std::max<int>(1, AP_FlashSet.ucDiePerCE));
  BYTE ids[kMaxChannels][kDies][6] = {};
  BYTE failed[kMaxChannels][kDies] = {};
  // With one die per CE the index is the CE itself; with more, the second map is indexed by the
  // running die number. 0xFF marks a place without a die in both.
  const auto enabled = [&](int c, int d) {
    if (!multi_lun) return d < kMaxCEs && AP_INIState.bOriDieMap[c][d] != 0xFF;
    return AP_INIState.bOriDieMapMultiLun[c][d] != 0xFF;
  };

  std::vector<BYTE> buffer(kIdBufferBytes);
  const BYTE mode = VP_GetCurrentMode(p);
  if (mode == kModeLoader) {
    VP_EnableVendorCmd(p, 1);
    // A failed load is traced and the reads go on; the requests that fail then leave their tables
    // at zero.
    if (VP_LoadGDP(p, 0, 0) != 1) DebugPrint("######### - Load GDP fail!\n");
    DelayMs(1500);
    VP_EnableVendorCmd(p, 1);
  } else if (mode == kModeGDP) {
    VP_EnableVendorCmd(p, 1);
  }
  if (mode == kModeLoader || mode == kModeGDP) {
    std::fill(buffer.begin(), buffer.end(), BYTE{0});
    if (VP_PROC_ReadFlashModule(p, buffer.data(), buffer.size())) {
      for (int e = 0; e < 32; ++e) {
        // Entries are pairs of CE and channel from byte 67: entry 0 at 67 and 68, entry 31 at 129
        // and 130. A channel of 0xFF marks an unused entry.
        const BYTE ce = buffer[67 + 2 * e];
        const BYTE channel = buffer[68 + 2 * e];
        if (channel == 0xFF) continue;
        if (channel < kMaxChannels && ce < kDies) failed[channel][ce] = 1;  // entries beyond the tables are skipped
      }
    }
  }
  if (mode != kModeUnknown && banks != 0) {
    for (int c = 0; c < channels; ++c) {
      for (int d = 0; d < dies; ++d) {
        if (!enabled(c, d)) continue;
        std::fill(buffer.begin(), buffer.end(), BYTE{0});
        int answer;
        // The running system firmware takes the die number as it is; the diagnostic firmware needs
        // the coded form below.
        if (mode == kModeSystem) {
          answer = VC_SYS_GetFlashID(p, buffer.data(), 1, static_cast<BYTE>(c), static_cast<BYTE>(d));
        } else {
          // The CE goes in the low part and the die on that CE in steps of 16. With 4 banks, die 5
          // is CE 1, second die: 1 + 16 * 1 = 17.
          const int bank_code = d < banks ? d : (d % banks) + 16 * (d / banks);
          answer = VC_GDP_CmdReadFlashID(p, static_cast<BYTE>(c), static_cast<BYTE>(bank_code), buffer.data(), 1);
        }
        if (answer == 1) std::copy_n(buffer.begin(), 6, ids[c][d]);
      }
    }
  }

  std::vector<FlashIdRow> rows;
  if (banks == 0) return rows;
  int number = 0;
  for (int c = 0; c < channels; ++c) {
    for (int d = 0; d < dies; ++d) {
      if (!enabled(c, d)) continue;
      FlashIdRow row;
      row.number = std::to_string(++number);
      // The module read reports by CE, so dies on the same CE share its status: with 4 banks, dies
      // 1 and 5 both look at entry 1. In the system mode no module read is made and the rows say
      // "Pass".
      row.status = failed[c][multi_lun ? d % banks : d] == 1 ? "Fail" : "Pass";
      row.channel = std::to_string(c);
      // Die 5 of 4 banks is shown as "1(1)": the CE, then the die on it.
      row.ce = multi_lun ? Format("%d(%d)", d % banks, d / banks) : std::to_string(d);
      for (int i = 0; i < 6; ++i) row.id[i] = Format("0x%02X", ids[c][d][i]);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Asks for 8 sectors, which is exactly the 4,096 bytes of the buffer; nullopt separates a refused
// read from memory that really holds zeros.
std::optional<std::vector<BYTE>> ReadControllerSram(int port) {
  std::vector<BYTE> data(4096, 0);
  if (VC_LDR_CmdReadRam(static_cast<BYTE>(port), data.data(), 8, 0) != 1) return std::nullopt;
  return data;
}

// ---- Error log ---------------------------------------------------------------------------------

namespace {

// The port's detail buffer of a code, read within its 2,048 bytes; zeros when there is none.
class Detail {
 public:
  // A port or code outside the tables leaves the pointer null, and the readers below then give
  // zeros, so the line builders need no check of their own.
  Detail(int port, int code) {
    if (port >= 0 && port < kPortCount && code >= 0 && code < kStepCodeCount) data_ = ErrorDetailBuf[port][code];
  }
  BYTE At(std::size_t i) const { return data_ != nullptr && i < kErrorDetailBytes ? data_[i] : 0; }
  // Low byte first: bytes 34 12 read as 0x1234. Be32 below reads high byte first, as one preformat
  // field needs; mixing them up gives plausible but wrong numbers.
  WORD Le16(std::size_t i) const { return static_cast<WORD>(At(i) | At(i + 1) << 8); }
  DWORD Le32(std::size_t i) const { return Le16(i) | static_cast<DWORD>(Le16(i + 2)) << 16; }
  DWORD Be32(std::size_t i) const {
    return static_cast<DWORD>(At(i)) << 24 | static_cast<DWORD>(At(i + 1)) << 16 | At(i + 2) << 8 | At(i + 3);
  }
  const BYTE* Data() const { return data_; }

 private:
  const BYTE* data_ = nullptr;
};

// Records of `stride` bytes from `first` that lie wholly inside the buffer.
bool RecordFits(std::size_t first, std::size_t stride, std::size_t index) {
  // With records of 32 bytes from byte 2, index 62 ends at 2,018 and fits, while index 63 would
  // end at 2,050 and does not. This bounds loops whose count comes from the drive.
  return first + stride * (index + 1) <= kErrorDetailBytes;
}

void FlashModuleLines(const Detail& d, std::vector<std::string>& out) {
  out.push_back("Flash Module Test fail\r\n");
  out.push_back(Format("Target Module: %d Ch, %d Bank", AP_FlashSet.ucChannel, AP_FlashSet.ucBankNum));
  const BYTE* id = AP_FlashSet.abFlashId;
  out.push_back(Format("Target Flash ID: %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X\r\n", id[0], id[1], id[2], id[3], id[4],
                       id[5]));
  const int count = d.At(0);
  // The count in byte 0 includes record 0, which is passed over: a count of 3 shows records 1 and
  // 2, at bytes 34 and 66.
  for (int k = 1; k < count && RecordFits(2, 32, static_cast<std::size_t>(k)); ++k) {
    const std::size_t r = 2 + 32 * static_cast<std::size_t>(k);
    const BYTE kind = d.At(r), ch = d.At(r + 1), bank = d.At(r + 2);
    // Kind 0x83 carries the ID that was found, in bytes 8 to 13 of the record; 0x81 carries a
    // mismatch between set and found modules. Other kinds add no line.
    if (kind == 0x83) {
      out.push_back("Flash ID Result fail");
      out.push_back(Format("Scan Result -  ID: %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X (Ch#%2.2X, Bank#%2.2X)\r\n",
                           d.At(r + 8), d.At(r + 9), d.At(r + 10), d.At(r + 11), d.At(r + 12), d.At(r + 13), ch, bank));
    } else if (kind == 0x81) {
      out.push_back("Flash Module Setting fail");
      if (d.At(r + 8) == 1) {
        out.push_back(Format(d.At(r + 9) == 1 ? "Scan Result -  Ch:%2.2X, Bank:%2.2X, Setting(X), Target(O)\r\n"
                                              : "Scan Result -  Ch:%2.2X, Bank:%2.2X, Setting(O), Target(X)\r\n",
                             ch, bank));
      } else {
        out.push_back(Format("Scan Result -  Ch:%2.2X, Bank:%2.2X\r\n", ch, bank));
      }
    }
  }
}

// Traces the whole table, then judges it by one of two limits: per plane when EnPartialTbl is 0,
// otherwise by the sum over the drive. The channel, bank and plane counts are capped at the
// table's dimensions, as the settings could name more. `port` must be a valid index, which
// ErrorLogLines ensures.
void EraseBlocksLines(int port, std::vector<std::string>& out) {
  out.push_back("#Erase All Check Bad fail");
  const int channels = std::min<int>(AP_INIState.MaxPhyChannel, kMaxChannels);
  const int banks = std::min<int>(AP_INIState.MaxPhyBank * AP_FlashSet.ucDiePerCE, kMaxBanks);
  const int planes = std::min<int>(AP_FlashSet.ucPlanes, kMaxPlanes);
  const auto& bad = AP_INIState.BadInfo[port];
  for (int c = 0; c < channels; ++c)
    for (int b = 0; b < banks; ++b)
      for (int p = 0; p < planes; ++p) DebugPrint("BadInfo[%d][%d][%d][%d] = %d \n", port, c, b, p, bad[c][b][p]);
  if (AP_INIState.EnPartialTbl == 0) {
    const WORD limit = AP_RDT_Param.SortMaxBadBlockPerPlane;
    DebugPrint("AP_RDT_Param.wRdtMaxBadBlockPerPlane =%d\n", limit);
    for (int c = 0; c < channels; ++c) {
      for (int b = 0; b < banks; ++b) {
        for (int p = 0; p < planes; ++p) {
          DebugPrint("BadInfo[%d][%d][%d] = %d \n", c, b, p, bad[c][b][p]);
          // Reaching the limit already counts: with a limit of 20, a plane with 20 bad blocks is
          // listed and one with 19 is not.
          if (bad[c][b][p] >= limit) {
            out.push_back(Format("#AP_INIState.BadInfo[%d][%d][%d][%d](%d) >= PerPlaneBad (%d)", port, c, b, p,
                                 bad[c][b][p], limit));
          }
        }
      }
    }
    return;
  }
  // A 32-bit sum: a 16-bit one wraps and can hide a drive over its limit.
  std::uint32_t total = 0;
  for (int c = 0; c < channels; ++c) {
    for (int b = 0; b < banks; ++b) {
      for (int p = 0; p < planes; ++p) {
        DebugPrint("BadInfo[%d][%d][%d] = %d \n", c, b, p, bad[c][b][p]);
        total += bad[c][b][p];
      }
    }
  }
  const WORD limit = AP_RDT_Param.SortAllBadBlockPerDrive;
  DebugPrint("wtotalbad =%u\n", total);
  DebugPrint("AP_RDT_Param.wAllBadBlockPerDrive =%d\n", limit);
  if (total >= limit) out.push_back(Format("totalbad(%u) >= RDTBadperDrive(%d)", total, limit));
}

// The first 512 bytes after the count are dumped whatever they say; lines are added only when byte
// 1 is 3.
void PreformatLines(const Detail& d, std::vector<std::string>& out) {
  std::array<BYTE, 512> dump{};
  for (std::size_t i = 0; i < dump.size(); ++i) dump[i] = d.At(1 + i);
  DumpToRawFolder("PF_ERR.raw", dump.data(), static_cast<std::uint32_t>(dump.size()));
  if (d.At(1) != 3) return;
  out.push_back("Preformat fail\r\n");
  if (AP_INIState.EnPartialTbl != 0) {
    const auto required = static_cast<std::int32_t>(d.Be32(1 + 8));
    // Two little-endian words, the high one first: words 1 and 2 make 65,538. The required count
    // before it is one big-endian value.
    const auto usable = static_cast<std::int32_t>(static_cast<std::uint32_t>(d.Le16(1 + 4)) * 65536u + d.Le16(1 + 6));
    out.push_back(Format("Minimun require good block: %d", required));
    // The second number is required minus usable, taken in unsigned arithmetic so that odd input
    // cannot overflow: 1,000 required and 900 usable print "900(-100)".
    out.push_back(Format("Usable good block: %d(-%d)", usable,
                         static_cast<std::int32_t>(static_cast<std::uint32_t>(required) - static_cast<std::uint32_t>(usable))));
    return;
  }
  const int count = d.At(0);
  for (int i = 0; i < count && RecordFits(1, 32, static_cast<std::size_t>(i)); ++i) {
    const std::size_t s = 1 + 32 * static_cast<std::size_t>(i);
    // Record 0 holds the totals of the drive; the following ones each name a channel, a band and
    // its bad blocks.
    if (i == 0) {
      out.push_back(Format("Over Defect Ratio! Total Bad Block Unit = %d  Max Bad Block Unit = %d", d.Le16(s + 4),
                           d.Le16(s + 6)));
      continue;
    }
    int channel = d.At(s + 1);
    // On drives without DRAM the reported channels 3, 6 and 7 are shown as 1, 2 and 3; other
    // numbers stay as they are.
    if (AP_INIState.EnDRAMless != 0) channel = channel == 3 ? 1 : channel == 6 ? 2 : channel == 7 ? 3 : channel;
    out.push_back(Format("ch:%d  band:%d bad block = %d", channel, d.At(s + 2), d.Le16(s + 4)));
  }
}

// Byte 0 selects the kind of failure and byte 1 qualifies it, as a channel or as the step of the
// loader block. The page dump follows for unknown kinds too.
void DownloadLines(const Detail& d, std::vector<std::string>& out) {
  out.push_back("Download fail\r\n");
  const BYTE sub = d.At(0), arg = d.At(1);
  switch (sub) {
    case 0xD0:
      out.push_back(Format("ch %d defect table compare fail\r\n", arg));
      break;
    case 0xD1:
      out.push_back(Format("ch %d early table compare fail\r\n", arg));
      break;
    case 0xD2:
      out.push_back(Format("ch %d remap table compare fail\r\n", arg));
      break;
    case 0xD9: {
      out.push_back("Download To Loader Block fail\r\n");
      static const char* const kSteps[] = {"Write Info Page fail",     "Write LDPC Page fail", "Write Tables Page fail",
                                           "Write OPAL Page fail",     "Write NAND MEM Page fail",
                                           "Write UEFI Page fail",     "Write Code Page fail"};
      // The range test guards the seven names: 0xA3 picks the fourth, "Write OPAL Page fail";
      // values outside add nothing.
      if (arg >= 0xA0 && arg <= 0xA6) out.push_back(kSteps[arg - 0xA0]);
      break;
    }
    default:
      break;
  }
  // One flash page from byte 2, as far as the buffer holds whole lines of it.
  const std::size_t page_bytes = static_cast<std::size_t>(AP_FlashSet.bPageSector) * kSector;
  // The buffer usually ends the dump before the page does: with 8 sectors the last whole line
  // starts at offset 2,016, giving 127 lines. With 2 sectors the page ends it after 64.
  for (std::size_t off = 0; off < page_bytes && 2 + off + 16 <= kErrorDetailBytes; off += 16) {
    const std::size_t b = 2 + off;
    out.push_back(Format("%04X : %02X, %02X, %02X, %02X, %02X, %02X, %02X, %02X, %02X, %02X, %02X, %02X, %02X, %02X, "
                         "%02X, %02X\n",
                         static_cast<unsigned>(off), d.At(b), d.At(b + 1), d.At(b + 2), d.At(b + 3), d.At(b + 4),
                         d.At(b + 5), d.At(b + 6), d.At(b + 7), d.At(b + 8), d.At(b + 9), d.At(b + 10), d.At(b + 11),
                         d.At(b + 12), d.At(b + 13), d.At(b + 14), d.At(b + 15)));
  }
}

}  // namespace

// Turns the port's last error code and step detail into lines. A preparation failure comes first
// and returns early, because the detail buffer would then not belong to this step. Codes without a
// case give an empty list.
std::vector<std::string> ErrorLogLines(int port) {
  std::vector<std::string> out;
  if (port < 0 || port >= kPortCount) return out;
  const int code = PortDevInfo[port].dwErrorCode;
  const int sub = PortDevInfo[port].dwStepDetail;
  // The pointer is loaded once, so the test and the text use the same reason even if another
  // thread changes it. The code range is checked before ErrorCodeTable is indexed.
  if (const char* reason = g_PortPrepareFailure[port].load(); reason != nullptr && code > 0 && code < kErrorCodeRows) {
    // The step never began: no detail of it exists, only why the drive could not be prepared.
    if (const std::string holder = PortHeldBy(port); !holder.empty()) {
      out.push_back(Format("%s - %s: %s had the drive as the run began; nothing was sent to it",
                           ErrorCodeTable[code].sStepName, reason, holder.c_str()));
      return out;
    }
    out.push_back(Format("%s - %s (the drive did not answer before the step)", ErrorCodeTable[code].sStepName, reason));
    return out;
  }
  const Detail d(port, code);
  switch (code) {
    case 1:
      FlashModuleLines(d, out);
      break;
    case 3:
      out.push_back("Bus Interface Test fail\r\n");
      break;
    case 4: {
      static const char* const kFlashInterface[] = {
          "Flash Interface Test - Check control SRAM fail",  "Flash Interface Test - Check NAND reset fail",
          "Flash Interface Test - Check block ECC(LDPC) fail", "Flash Interface Test - Check data path fail",
          "Flash Interface Test - Check NAND time fail",     "Flash Interface Test - Check NAND time fail\nOver threshold",
          "Flash Interface Test - Nand Sweep failOver range"};
      // Details 64 to 70 pick the seven texts in order; others add no line.
      if (sub >= 64 && sub <= 70) out.push_back(kFlashInterface[sub - 64]);
      break;
    }
    case 6:
      EraseBlocksLines(port, out);
      break;
    case 7:
      PreformatLines(d, out);
      break;
    case 8:
      DownloadLines(d, out);
      break;
    case 10:
      // The detail decides the layout: 1, 2 and 3 carry the address words at bytes 4 and 8, and a
      // compare failure (3) adds expected, received and offset at 12, 16 and 20.
      if (sub == 4) {
        out.push_back("RW Test - Jump to system fail");
      } else if (sub == 1 || sub == 2) {
        out.push_back(sub == 1 ? "RW Test - Write data fail\n" : "RW Test - Read data fail\n");
        out.push_back(Format("LBA low: 0x%08X", d.Le32(4)));
        out.push_back(Format("LBA high: 0x%08X", d.Le32(8)));
      } else if (sub == 3) {
        out.push_back("RW Test - Data compare fail\n");
        out.push_back(Format("LBA low: 0x%08X", d.Le32(4)));
        out.push_back(Format("LBA high: 0x%08X", d.Le32(8)));
        out.push_back(Format("LBA offset: 0x%08X", d.Le32(20)));
        out.push_back(Format("Expected Value: 0x%08X", d.Le32(12)));
        out.push_back(Format("Received Value: 0x%08X", d.Le32(16)));
      } else if (sub == 5) {
        out.push_back("RW Test - Flush fail\n");
      }
      break;
    case 11:
      if (sub == 4) {
        out.push_back("Check Tables - Jump to system fail");
      } else if (sub == 1) {
        out.push_back("Check Tables - Check tables fail\n");
        out.push_back(Format("Page 0x%02X is incorrect!\n", d.At(0)));
      }
      break;
    case 89:
      out.push_back("Check Sorting result fail\r\n");
      // 0xE0 means that a result was found but failed, with channel and bank behind it; other
      // values are shown as no result.
      if (d.At(0) == 0xE0) {
        out.push_back(Format("Ch %d, Bank %d Check sorting result fail!\n", d.At(1), d.At(2)));
      } else {
        out.push_back("Can't find sorting result!\n");
      }
      break;
    default:
      break;
  }
  return out;
}

// Each entry is copied because its end may be cut off. "Write data fail\n" becomes one line, while
// "Preformat fail\r\n" becomes that line and an empty one.
std::string ErrorLogText(const std::vector<std::string>& entries) {
  std::string text;
  for (std::string entry : entries) {
    // A line feed alone at the end breaks no line; "\r\n" there leaves an empty line.
    if (!entry.empty() && entry.back() == '\n' && (entry.size() < 2 || entry[entry.size() - 2] != '\r')) entry.pop_back();
    for (std::size_t i = 0; i < entry.size(); ++i) {
      // The "\r" of a pair is dropped and its "\n" kept; a lone "\r" becomes "\n", so the result
      // has one kind of line end.
      if (entry[i] == '\r' && i + 1 < entry.size() && entry[i + 1] == '\n') continue;
      text += entry[i] == '\r' ? '\n' : entry[i];
    }
    text += '\n';
  }
  return text;
}

// ---- Flash detection result --------------------------------------------------------------------

std::string InterfaceTypeName(int type) {
  static const char* const kNames[] = {"Legacy",     "Toggle 2.0",           "ONFI 2.X",
                                       "Legacy to Toggle 1.0", "Legacy (Dual)",
                                       "Legacy to Toggle 1.0 (Dual)", "Toggle 2.0 (Dual)",
                                       "Toggle 1.0", "ONFI 3.0", "Legacy to Toggle 2.0", "ONFI 4.0"};
  // The bound must follow the table: eleven names, types 0 to 10.
  return type >= 0 && type <= 10 ? kNames[type] : "Unknown";
}

// A candidate that points outside the tables gives an empty line and is not left out, so line i
// still belongs to candidate i.
std::vector<std::string> DetectCandidateLines() {
  std::vector<std::string> lines;
  const int count = std::clamp(DetectCandidateCount, 0, kMaxDetectCandidates);
  for (int i = 0; i < count; ++i) {
    const int vendor = DetectCandidateVendor[i];
    // The type counts within its vendor, so the vendor's start is added: start 40 and type 3 give
    // entry 43.
    const int entry = vendor >= 0 && vendor < kMaxFlashVendors ? VendorBounds[vendor] + DetectCandidateType[i] : -1;
    if (entry < 0 || entry >= kMaxFlashEntries) {
      lines.emplace_back();
      continue;
    }
    const FlashListEntry& e = FlashList[entry];
    lines.push_back(std::string(e.FlashUniName.c_str()) + "  /  " + e.sFlashFullName.c_str() + " (" +
                    InterfaceTypeName(e.ucInterfaceType) + ")" + " (" + std::to_string(e.ucPlanes) + " Plane)");
  }
  return lines;
}

// ---- LUN selection -----------------------------------------------------------------------------

LunStatusRecord gLunStatus;

// Limited while still unsigned, so a huge count from the drive becomes the maximum and not a
// negative int.
LunBounds ClampedLunBounds(const LunStatusRecord& status) {
  return {static_cast<int>(std::min<DWORD>(status.ChNum, kMaxChannels)),
          static_cast<int>(std::min<DWORD>(status.CeNum, kMaxCEs)),
          static_cast<int>(std::min<DWORD>(status.DiePerCe, kMaxLuns))};
}

// 120 by 60 per channel and CE plus a fixed margin: 2 channels and 2 CEs give 260 by 180. The die
// count does not change the size.
std::pair<int, int> LunWindowSize(const LunStatusRecord& status) {
  const LunBounds b = ClampedLunBounds(status);
  return {b.channels * 120 + 20, b.ces * 60 + 60};
}

// ---- Barcode input box -------------------------------------------------------------------------

int BarcodeLengthLimit(int mode, int sn_length) {
  // A PSID has 32 characters whatever the serial length is set to. Other modes take the set length
  // from 1 to 39, and 39 when it is outside that range.
  if (mode == kBarcodePsid) return 32;
  return sn_length >= 1 && sn_length <= 39 ? sn_length : 39;
}

void StoreBarcode(int mode, int port, const std::string& text) {
  if (port < 0 || port >= kPortCount) return;
  // Clears the whole field and then copies at most size - 1 bytes, so a shorter text leaves
  // nothing of an earlier one and the field stays terminated. Longer text is cut without notice.
  const auto copy = [&](char* field, std::size_t size, std::size_t limit) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min({text.size(), size - 1, limit}));
  };
  // The text is stored in both the global record and the port's record, with different limits for
  // a serial number (39 and 49), so a text over 39 characters would differ between them. Modes
  // other than the two store nothing.
  if (mode == kBarcodeSerialNumber) {
    copy(gJMGlobal.sBurnedSerialNum[port], sizeof gJMGlobal.sBurnedSerialNum[port], 39);
    DebugPrint("######### - Port %d SN is %s\n", port, text.c_str());
    copy(PortDevInfo[port].sBurnedSerialNum, sizeof PortDevInfo[port].sBurnedSerialNum, 49);
  } else if (mode == kBarcodePsid) {
    copy(gJMGlobal.sPSID[port], sizeof gJMGlobal.sPSID[port], 32);
    DebugPrint("######### - Port %d PSID is %s\n", port, text.c_str());
    copy(PortDevInfo[port].sPSID, sizeof PortDevInfo[port].sPSID, 32);
  }
}

// ---- God Mode ----------------------------------------------------------------------------------

BYTE g_bGodMode = 0;

GodModeLayout GodModeLayoutFor(bool on) { return on ? GodModeLayout{true, 254, 177, 199} : GodModeLayout{false, 82, 22, 44}; }

// ---- Watermark ---------------------------------------------------------------------------------

WatermarkSettings ReadWatermarkSettings(const std::string& ini_path) {
  // The last argument of each read is its default: disabled, a sample text and location 0. Any
  // nonzero EnWatermark counts as enabled.
  const qx::ProfileIni ini(ini_path);
  WatermarkSettings settings;
  settings.enabled = ini.ReadInteger("Setting", "EnWatermark", 0) != 0;
  settings.text = ini.ReadString("Setting", "WatermarkString", "Watermark String");
  settings.location = ini.ReadInteger("Setting", "WatermarkLocation", 0);
  return settings;
}

}  // namespace station
