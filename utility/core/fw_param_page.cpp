/*
 * Turns raw bytes read from a drive into labelled text lines. ShowFWParamInfo issues four reads in
 * turn into one caller-owned page and passes the page to the matching group function, which picks
 * fields at fixed offsets and formats them. The group functions send no commands and keep no
 * state. Since the reads share the page, each group must become strings before the next read
 * starts.
 */
#include "utility/core/fw_param_page.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qxlib/config/image_io.h"
#include "qxlib/transport/std_commands.h"
#include "qxlib/transport/vendor_commands.h"

namespace ellisk {
namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text past 511 characters is cut. The formats are literals from here; text from the drive is
// appended outside this function, so a percent sign in it is not taken as a conversion.
std::string Format(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return line;
}

unsigned U8(const BYTE* p, int at) { return p[at]; }
// Low byte first on any host: bytes 34 12 give 0x1234.
unsigned U16(const BYTE* p, int at) { return static_cast<unsigned>(p[at] | p[at + 1] << 8); }
unsigned U32(const BYTE* p, int at) { return qx::GetLe32(p + at); }

// One line of a table: format holds one integer conversion, offset counts from the pointer given
// to Read, and width is in bytes.
struct Value {
  const char* format;
  int offset;
  int width;
};

// A width other than 1 or 2 reads four bytes, so a mistyped width gives a wrong value and no
// error.
unsigned Read(const BYTE* p, const Value& v) { return v.width == 1 ? U8(p, v.offset) : v.width == 2 ? U16(p, v.offset) : U32(p, v.offset); }

const char* OnOff(unsigned word, int bit) { return (word >> bit & 1) ? "Enable" : "Disable"; }

}  // namespace

std::string HexDumpText(const BYTE* bytes, std::size_t length, std::size_t row_width) {
  std::string text;
  if (row_width == 0) return text;
  // The <= starts one more row after the full ones. For 10 bytes in rows of 8 it holds the last 2;
  // for 64 bytes it holds none, so the text ends in a bare "\r\n\t".
  for (std::size_t r = 0; r <= length / row_width; ++r) {
    text += "\r\n\t";
    for (std::size_t j = 0; j < row_width; ++j) {
      if (r * row_width + j >= length) return text;
      text += Format("%2.2x ", bytes[r * row_width + j]);
    }
  }
  return text;
}

std::vector<std::string> FactoryIdentifyLines(const BYTE* ram0) {
  std::vector<std::string> lines{"g_factory_identify:"};
  lines.push_back(Format("  DramSize : 0x%x", U32(ram0, 0x60)));
  lines.push_back(Format("  DramType : 0x%x", U32(ram0, 0x64)));
  // Zeroed and longer than the 64 bytes copied, so the text is terminated even when the drive
  // fills the whole field, which ends exactly at the end of the 512-byte sector.
  char version[80] = {};
  std::memcpy(version, ram0 + 0x1C0, 64);
  lines.push_back(std::string("  Bin_File_Version : ") + version);
  return lines;
}

// This group has no heading line, so in the combined list it follows straight after the factory
// lines, or comes first when those are absent.
std::vector<std::string> PciIdentityLines(const BYTE* log_c1) {
  return {Format("  PCI-VID : 0x%x", U16(log_c1, 0x80)),   Format("  PCI-DID : 0x%x", U16(log_c1, 0x82)),
          Format("  PCI-SSVID : 0x%x", U16(log_c1, 0x84)), Format("  PCI-SSID : 0x%x", U16(log_c1, 0x86)),
          Format("  NVMe-VID : 0x%x", U16(log_c1, 0x88)),  Format("  NVMe-SSVID : 0x%x", U16(log_c1, 0x8A))};
}

std::vector<std::string> ParamSysLines(const BYTE* ram512) {
  std::vector<std::string> lines{"g_flash_timing:"};
  static const Value kTiming[] = {{"  If Power On : 0x%x", 0, 1},        {"  If After Power On : 0x%x", 1, 1},
                                  {"  Freq Val : 0x%x", 2, 2},           {"  Timing Mode : 0x%x", 4, 1},
                                  {"  High Speed Set : 0x%x", 5, 1},     {"  Output Drive Strength : 0x%x", 6, 1},
                                  {"  Type Name : 0x%x", 0x10, 4}};
  for (const Value& v : kTiming) lines.push_back(Format(v.format, Read(ram512, v)));

  // Offsets from here on count from byte 256 of the sector. The highest field, four bytes at 0xEC,
  // still ends inside the 512 bytes.
  const BYTE* d = ram512 + 256;
  lines.push_back("g_dpd_param_sys:");
  // Sends a single field through the same Read as the tables. The order of the calls is the order
  // of the lines, not of the offsets: 0xB4 is shown between 0x01 and 0x03.
  auto add = [&](const char* format, int offset, int width) { lines.push_back(Format(format, Read(d, {format, offset, width}))); };
  add("  Idle Flush Time : 0x%x", 0x00, 1);
  add("  Refresh Freq : 0x%x", 0x01, 1);
  add("  Scan Block Unit : 0x%x", 0xB4, 2);
  add("  Encode Block Slc Mode : 0x%x", 0x03, 1);
  // The die quantity is printed in decimal after its "0x", as the firmware's tools always did.
  lines.push_back(Format("  DieQnty : 0x%d  LunQnty : 0x%x", d[0x04], d[0x05]));
  lines.push_back(Format("  VirCntPerDie : 0x%x  bVirTblPerDie : 0x%x", d[0x06], d[0x07]));
  add("  Ce Shift : 0x%x", 0x08, 1);
  add("  Ch Shift : 0x%x", 0x09, 1);
  add("  Scan Block Unit2 : 0x%x", 0xB6, 2);
  auto eight = [&](const char* label, int at) {
    std::string line = label;
    for (int i = 0; i < 8; ++i) line += Format(i ? " 0x%x" : "0x%x", d[at + i]);
    lines.push_back(line);
  };
  eight("  Bank Remap[8] : ", 0x0C);
  eight("  Ch Remap[8] : ", 0x14);
  // The dump runs up to 0x5B, just before the first field of kMiddle, and makes this one element
  // span several text lines.
  lines.push_back("  LDR Block[64] :" + HexDumpText(d + 0x1C, 64, 8));
  static const Value kMiddle[] = {
      {"  Rsvd Rate : 0x%x", 0x5C, 2},
      {"  Def Percentage : 0x%x", 0x5E, 2},
      {"  Close Blk Refresh Threshold : 0x%x", 0x60, 2},
      {"  Header Blk Refresh Threshold : 0x%x", 0x62, 2},
      {"  Ce Extend Block : 0x%x", 0x64, 2},
      {"  Idle Handle Time : 0x%x", 0x66, 2},
  };
  for (const Value& v : kMiddle) lines.push_back(Format(v.format, Read(d, v)));
  lines.push_back(Format("  Ecnt Thrshd 0~3 : 0x%x 0x%x 0x%x 0x%x", U16(d, 0x68), U16(d, 0x6A), U16(d, 0x6C), U16(d, 0x6E)));
  static const Value kRest[] = {
      {"  Ldpc Read Empty Threshold : 0x%x", 0x70, 2}, {"  Hspd Capacity : 0x%x", 0x72, 2},
      {"  Hspd Blk Qnty : 0x%x", 0x74, 2},             {"  Good Super Block Num : 0x%x", 0x76, 2},
      {"  Code Block Threshold : 0x%x", 0x78, 2},      {"  Normal Blk Qnty : 0x%x", 0x7A, 2},
      {"  SWL Threshold : 0x%x", 0x7C, 2},             {"  Switch Ec Limit : 0x%x", 0x7E, 2},
      {"  NVMe QNum Shift : 0x%x", 0x80, 1},           {"  NVMe QDepth : 0x%x", 0x82, 2},
      {"  Endurance : 0x%x", 0x84, 4},                 {"  Capacity Sector Low : 0x%x", 0x88, 4},
      {"  Capacity Sector High : %d", 0x8C, 4},        {"  Read Disturb : 0x%x", 0x90, 4},
      {"  Function Enable : 0x%x", 0x94, 4},           {"  Manufacture ID : 0x%x", 0xA0, 4},
      {"  Production ID : 0x%x", 0xA4, 4},             {"  Customer ID : 0x%x", 0xA8, 4},
      {"  Feature ID : 0x%x", 0xAC, 4},                {"  Read Disturb Head : 0x%x", 0xB0, 4},
      {"  Limit NVMe Speed : 0x%x", 0xB8, 1},          {"  Cut Type : 0x%x", 0xB9, 1},
      {"  LPS : 0x%x", 0xBA, 1},                       {"  G1Emphasis : 0x%x", 0xBC, 4},
      {"  G1Amplitude : 0x%x", 0xC0, 4},               {"  G2Emphasis : 0x%x", 0xC4, 4},
      {"  G2Amplitude : 0x%x", 0xC8, 4},               {"  G3Emphasis : 0x%x", 0xCC, 4},
      {"  G3Amplitude : 0x%x", 0xD0, 4},               {"  Thermal Sensor Type : 0x%x", 0xDC, 1},
      {"  Max Thermal : 0x%x", 0xDD, 1},               {"  Min Thermal : 0x%x", 0xDE, 1},
      {"  Throttle MaxDies : 0x%x", 0xE0, 1},          {"  Throttle MinDies : 0x%x", 0xE1, 1},
      {"  Throttle LvHigh : 0x%x", 0xE2, 1},           {"  Throttle LvMid : 0x%x", 0xE3, 1},
      {"  Thermal Reading Base : 0x%x", 0xE4, 2},      {"  Thermal Degree Base : 0x%x", 0xE6, 2},
      {"  Throttle HYST : 0x%x", 0xE8, 1},             {"  Temp Diff : 0x%x", 0xE9, 1},
      {"  Throttle Level : 0x%x", 0xEA, 1},            {" Cur Thermal : 0x%x", 0xEB, 1},
      {"  Dynamic Cache Once : 0x%x", 0xEC, 4},
  };
  // The row at 0x8C is recognised by its offset, so moving that field means changing both the
  // table and the test below.
  for (const Value& v : kRest) {
    const unsigned value = Read(d, v);
    // The high capacity word is shown in decimal.
    lines.push_back(v.offset == 0x8C ? Format("  Capacity Sector High : %d", static_cast<int>(value)) : Format(v.format, value));
  }

  const unsigned feature = U32(d, 0x98);
  lines.push_back("FW Feature Setting");
  lines.push_back(std::string("  Pure SLC : ") + OnOff(feature, 0));
  lines.push_back(std::string("  PLD : ") + OnOff(feature, 1));
  lines.push_back(std::string("  PLP : ") + OnOff(feature, 2));
  lines.push_back(std::string("  Write Protect Abort: ") + OnOff(feature, 3));
  lines.push_back(std::string("  Quick Erase : ") + OnOff(feature, 4));
  // The firmware sets bit 5 to switch its UART output off.
  lines.push_back(std::string("  Uart Output : ") + ((feature >> 5 & 1) ? "Disable" : "Enable"));
  lines.push_back(std::string("  Power State 0 : ") + OnOff(feature, 6));
  lines.push_back(std::string("  Power State 1  : ") + OnOff(feature, 7));
  lines.push_back(std::string("  Power State 2  : ") + OnOff(feature, 8));
  lines.push_back(std::string("  Power State 3  : ") + OnOff(feature, 9));
  lines.push_back(std::string("  Power State 4  : ") + OnOff(feature, 10));
  static const char* const kAspm[] = {"Disable", "L1", "L0s", "L0s & L1"};
  // The mask keeps the index within the four entries: 0x0800 gives 1, "L1", and 0x1800 gives 3,
  // "L0s & L1".
  lines.push_back(std::string("  ASPM Support : ") + kAspm[feature >> 11 & 3]);
  lines.push_back(std::string("  ASPM Support L1.1  : ") + OnOff(feature, 13));
  lines.push_back(std::string("  ASPM Support L1.2  : ") + OnOff(feature, 14));

  // Bits 0-1 are one number that picks a whole line, the next two are switches. For example, 0x34
  // shows security disabled, AES enabled, IEEE disabled and SM4 enabled.
  const unsigned security = U32(d, 0x9C);
  lines.push_back("Securty Setting");
  static const char* const kSecurity[] = {"  Disable Security Function", "  ATA Security Enable", "  TCG OPAL Enable",
                                          "  This Type Is Not Exsit"};
  lines.push_back(kSecurity[security & 3]);
  lines.push_back(std::string("  AES : ") + OnOff(security, 2));
  lines.push_back(std::string("  IEEE : ") + OnOff(security, 3));
  // Bits 4-5 hold the encryption type the station stored: 0 none, 1 AES-ECB, 2 AES-XTS, 3 SM4.
  // Bit 4 alone is also set for AES-ECB, so SM4 shows enabled only when both bits are.
  lines.push_back(std::string("  SM4 : ") + ((security >> 4 & 3) == 3 ? "Enable" : "Disable"));
  return lines;
}

// The three tables lie back to back, at 0x00-0x3F, 0x40-0xBF and 0xC0-0xDF.
std::vector<std::string> ParamTabLines(const BYTE* ram1024) {
  return {"param_tab:", "  Die_2_CeCh Table:" + HexDumpText(ram1024, 64, 8),
          "  CeCh_2_Die Table:" + HexDumpText(ram1024 + 0x40, 128, 8),
          "  g_dpd_param_com Table:" + HexDumpText(ram1024 + 0xC0, 32, 8)};
}

// A group is added only when its call returns 1. A failed read leaves out that group, heading
// included, and the later reads still run; if all fail, the list is empty.
std::vector<std::string> ShowFWParamInfo(BYTE port, BYTE* page) {
  std::vector<std::string> lines;
  auto append = [&](const std::vector<std::string>& group) { lines.insert(lines.end(), group.begin(), group.end()); };
  if (VC_LDR_CmdReadRam(port, page, 1, 0) == 1) append(FactoryIdentifyLines(page));
  // Clears the factory sector, so none of its bytes can pass for log data if the command fills
  // less of the page. This is why page must hold 4,096 bytes although the groups read far less.
  std::memset(page, 0, 4096);
  if (VC_STD_GetLogPage(port, page, 0xC1, 1024) == 1) append(PciIdentityLines(page));
  if (VC_LDR_CmdReadRam(port, page, 1, 512) == 1) append(ParamSysLines(page));
  if (VC_LDR_CmdReadRam(port, page, 1, 1024) == 1) append(ParamTabLines(page));
  return lines;
}

}  // namespace ellisk
