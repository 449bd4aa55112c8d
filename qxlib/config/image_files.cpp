/*
 * Locates the image and data files under the tool folder, checks the headers of the two code
 * images and copies their contents into the process-wide AP_ records. Both image checks read the
 * whole file and store its parts only after ReadCodeTable has accepted them. The other checks
 * store a path and at most look for the file, apart from a search for one entry inside ucode.bin
 * in SORT mode. Tool mode, clock and flash settings come from AP_INIState and AP_FlashSet, so
 * those must be filled first. A failed check tells the operator before it returns 0.
 */
#include "qxlib/config/image_files.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "qxlib/config/global_parameters.h"
#include "qxlib/config/image_io.h"
#include "qxlib/config/notifier.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/trace.h"

namespace qx {
namespace {

// Code-image header positions (all integers little-endian).
constexpr std::uint32_t kTagBytes = 16;
constexpr std::uint32_t kPartCountAt = 0x12;
// Entries are 16 bytes apart but only 12 bytes of each are used: entry 15 starts at 0x164 and its
// third field ends at 0x170, where the header table begins.
constexpr std::uint32_t kCodeTableAt = 0x74;
constexpr std::uint32_t kHeaderTableAt = 0x170;
constexpr std::uint32_t kSlotInfoAt = 0x270;
[[maybe_unused]] constexpr std::uint32_t kFwHeaderBytes = 0x270;
constexpr std::uint32_t kCertAt = 0x400;
constexpr std::uint32_t kCertBytes = 3072;
constexpr std::uint32_t kVersionAt = 0x11C0;
constexpr std::uint32_t kVersionBytes = 64;
constexpr std::uint32_t kParaMapAt = 0x2000;
constexpr std::uint32_t kParaMapBytes = 80;
constexpr std::uint32_t kGdpHeaderBytes = 240;
constexpr std::uint32_t kSignatureAt = 448;
constexpr int kUcodeEntryStep = 16384;
constexpr int kDownloadStep = 8;

const char kImageTag[] = "KVS77_FWTAG_V001";
const char kNotFound[] = "The \"%s\" file cann't be found!\n";

void ShowError(const std::string& text) { ShowMessage(text, "Error"); }

// The format must hold exactly one %s. The buffer has room for the whole format, the text and the
// final zero, so nothing is cut.
std::string Printf(const char* format, const std::string& a) {
  std::vector<char> text(a.size() + std::strlen(format) + 1);
  std::snprintf(text.data(), text.size(), format, a.c_str());
  return text.data();
}

void ReportMissing(const std::string& path) { ShowError(Printf(kNotFound, path)); }

// The version text at 0x11C0: up to 64 characters, cut at the first zero.
std::string VersionText(const std::vector<std::uint8_t>& file) {
  std::string text;
  for (std::uint32_t i = 0; i < kVersionBytes && kVersionAt + i < file.size(); ++i) {
    if (file[kVersionAt + i] == 0) break;
    text.push_back(static_cast<char>(file[kVersionAt + i]));
  }
  return text;
}

// One code-table entry as the image gives it.
struct CodeEntry {
  std::uint32_t length = 0;
  std::uint32_t address = 0;
  std::uint32_t bin_offset = 0;
};

// Reads the part count and entries, refusing a count above 16 and parts that do not lie inside
// the file. entries_seen limits the entries read from the header (the rest read as zero).
bool ReadCodeTable(const std::vector<std::uint8_t>& header, std::uint64_t file_size, int entries_seen,
                   std::uint32_t min_length, int& count, CodeEntry (&entries)[kImageMaxParts]) {
  count = GetLe16(header.data() + kPartCountAt);
  if (count > kImageMaxParts) {
    DebugPrint("######### - Code part count %d is over %d\n", count, kImageMaxParts);
    return false;
  }
  for (int j = 0; j < count; ++j) {
    entries[j] = CodeEntry{};
    if (j >= entries_seen) continue;
    const std::uint8_t* entry = header.data() + kCodeTableAt + 16 * j;
    entries[j].length = GetLe32(entry);
    entries[j].address = GetLe32(entry + 4);
    entries[j].bin_offset = GetLe32(entry + 8);
    // The sum is made in 64 bits because 32 bits could wrap: offset 0xFFFFFFF0 with length 0x20
    // would come to 0x10 and pass. A part may end exactly at the end of the file.
    if (entries[j].length < min_length ||
        std::uint64_t{entries[j].bin_offset} + entries[j].length > file_size) {
      DebugPrint("######### - Code %d (offset 0x%X, length 0x%X) lies outside the file\n", j,
                 entries[j].bin_offset, entries[j].length);
      return false;
    }
  }
  return true;
}

// The image at `path` is damaged or truncated; the message names it.
void RefuseImage(const std::string& path) {
  DebugPrint("######### - QX_CheckSumBinFile is fail!\n");
  ShowError(Printf("Bin CheckSum file \"%s\"!", path));
}

bool FileExists(const std::string& path) { return FileSize(path).has_value(); }

}  // namespace

std::string DecorateVersion(std::string_view version) {
  // Positions count from 1. The test comes before substr, which throws when its start lies past
  // the end. "ABCDEFG1" becomes "(G.1.....)": the dots stay although five pieces are empty.
  auto piece = [&](std::size_t position, std::size_t count) -> std::string {
    if (position - 1 >= version.size()) return {};
    return std::string(version.substr(position - 1, count));
  };
  return "(" + piece(7, 1) + "." + piece(8, 2) + "." + piece(10, 3) + "." + piece(13, 3) + "." + piece(16, 5) +
         "." + piece(21, 2) + "." + piece(23, 2) + ")";
}

std::string ToolFolder() { return AP_OtSet.sToolPath.str(); }

std::string ToolPath(std::string_view relative) { return ToolFolder() + std::string(relative); }

// A table rather than a doubling, because some rates are rounded: 266 gives 533 and 333 gives 667.
// CheckNandMemBin takes 0 to mean that no entry exists.
std::uint16_t DataRateOfClock(std::uint32_t clock_mhz) {
  switch (clock_mhz) {
    case 33: return 66;
    case 100: return 200;
    case 200: return 400;
    case 266: return 533;
    case 333: return 667;
    case 400: return 800;
    case 533: return 1066;
    case 600: return 1200;
    case 800: return 1600;
    default: return 0;
  }
}

// The path and status text are set before the checks, so they name the image even after a failure;
// the part records are written only when every part has passed.
int CheckGDPBin(ImageCheckReport& report) {
  const std::string path = ToolPath("GDP.bin");
  AP_GDPBins.sBinFile = path;
  report = ImageCheckReport{};
  report.show_status = true;
  report.status_text = "GDP.bin";

  const auto size = FileSize(path);
  if (!size) {
    ReportMissing(path);
    return 0;
  }
  std::vector<std::uint8_t> file;
  if (!ReadWholeFile(path, file) || file.size() < kVersionAt + kVersionBytes) {
    RefuseImage(path);
    return 0;
  }
  // Only the first 240 bytes of the header count: entries from 8 on read as zero.
  std::vector<std::uint8_t> header(4096, 0);
  // Entry 7 starts at 0x74 + 112 = 228 and its three fields end at byte 240, so the copy holds
  // eight usable entries, the number passed to ReadCodeTable.
  std::memcpy(header.data(), file.data(), kGdpHeaderBytes);
  int count = 0;
  CodeEntry entries[kImageMaxParts];
  bool sound = ReadCodeTable(header, file.size(), 8, 0, count, entries);
  for (int j = 0; sound && j < count; ++j) {
    // The signature is compared only in parts of at least 448 + 5 = 453 bytes, which keeps the
    // comparison inside the part. A part with "QXGDP" there must also reach 17572 bytes; one
    // without it may be shorter.
    if (entries[j].length > kGdpLoadSlotBytes) {
      DebugPrint("######### - GDP Code %d length 0x%X is over one load slot\n", j, entries[j].length);
      sound = false;
    } else if (entries[j].length >= kSignatureAt + 5 &&
               std::memcmp(file.data() + entries[j].bin_offset + kSignatureAt, "QXGDP", 5) == 0 &&
               entries[j].length < kGdpPatchedPartMinBytes) {
      DebugPrint("######### - GDP Code %d length 0x%X is too short for its parameters\n", j, entries[j].length);
      sound = false;
    }
  }
  if (!sound) {
    RefuseImage(path);
    return 0;
  }

  AP_GDPBins.ucCodeCnt = 1;
  AP_GDPBins.ucPartCnt[0] = static_cast<BYTE>(count);
  for (int j = 0; j < count; ++j) {
    AP_GDPBins.dwOffset[0][j] = entries[j].address;
    AP_GDPBins.dwLength[0][j] = entries[j].length;
    AP_GDPBins.dwBinOffset[0][j] = entries[j].bin_offset;
    DebugPrint("######### - GDP Code %d Offset 0x%X\n", j, entries[j].address);
    DebugPrint("######### - GDP Code %d Length 0x%X\n", j, entries[j].length);
    DebugPrint("######### - GDP Code %d Bin Offset 0x%X\n", j, entries[j].bin_offset);
  }
  report.version_read = true;
  report.version = VersionText(file);
  if (!report.version.empty()) report.status_text += DecorateVersion(report.version);
  return 1;
}

// In mode 1 the image is SORT/SORT.bin and image_name is not used. The paths in AP_Bins change
// even on failure, but the header fields and parts only after size, tag and part table have
// passed. For a refused image show_status stays false.
int CheckFWBinNamed(int report_missing, std::string_view image_name, ImageCheckReport& report) {
  report = ImageCheckReport{};
  const BYTE mode = AP_INIState.ToolMode;
  std::string path;
  std::string spi_path;
  if (mode == 1) {
    report.status_text = "SORT.bin";
    path = ToolPath("SORT/SORT.bin");
    spi_path = ToolPath("SORT/sort_spi.bin");
  } else {
    report.status_text = std::string(image_name);
    DebugPrint("######### - BinFileName is %s\n", report.status_text.c_str());
    path = ToolPath("SYS/") + std::string(image_name);
  }
  AP_Bins.sBinFile = path;
  AP_Bins.sSpiBinFile = spi_path;
  DebugPrint("######### - AP_Bins.sBinFile is %s\n", AP_Bins.sBinFile.c_str());

  if (!FileExists(path)) {
    // A missing image still shows its plain name in the panel. When the result is 1 without an
    // image, version_read stays false, which tells this case from a successful read.
    report.show_status = true;
    if (report_missing && AP_INIState.TestItemFlags[kDownloadStep] != 0) {
      DebugPrint("######### - AP_Bins.sBinFile is %s\n", AP_Bins.sBinFile.c_str());
      ReportMissing(path);
      return 0;
    }
    return 1;
  }

  if (AP_INIState.EnZuzIDCode == 1) {
    std::vector<std::uint8_t> id_code;
    // Cleared first, so that a missing file leaves zeros and not an earlier code. ReadFileRange
    // fails only when the file cannot be opened, and even then the image check goes on.
    std::memset(AP_INIState.IdCode, 0, sizeof AP_INIState.IdCode);
    if (ReadFileRange(ToolPath("ZUZ_ID_CODE.hex"), 0, sizeof AP_INIState.IdCode, id_code)) {
      std::memcpy(AP_INIState.IdCode, id_code.data(), sizeof AP_INIState.IdCode);
    } else {
      ShowError("No Zuz ID code file!");
    }
  }

  std::vector<std::uint8_t> file;
  // SORT mode reads to the end of the parameter map, 0x2000 + 80 = 8272 bytes; otherwise the
  // version text ends the fixed part at 4608. Size is tested before the tag, so the comparison has
  // its 16 bytes.
  const std::uint32_t needed = mode == 1 ? kParaMapAt + kParaMapBytes : kVersionAt + kVersionBytes;
  if (!ReadWholeFile(path, file) || file.size() < needed ||
      std::memcmp(file.data(), kImageTag, kTagBytes) != 0) {
    RefuseImage(path);
    return 0;
  }
  int count = 0;
  CodeEntry entries[kImageMaxParts];
  // The minimum length of 4 guarantees the four bytes at the end of each part that are read below.
  if (!ReadCodeTable(file, file.size(), kImageMaxParts, 4, count, entries)) {
    RefuseImage(path);
    return 0;
  }

  BinsRecord& bins = AP_Bins;
  // Mode 0 gives seven codes, and each gets the same part table from this one image; a mode other
  // than 0 and 1 gives none, so no part is stored.
  bins.ucCodeCnt = mode == 0 ? 7 : (mode == 1 ? 1 : 0);
  const std::uint8_t* h = file.data();
  bins.HeaderByteA = h[0x20];
  bins.HeaderByteB = h[0x21];
  bins.HeaderWordD = GetLe16(h + 0x24);
  bins.HeaderWordE = GetLe16(h + 0x26);
  bins.HeaderDwordF = GetLe32(h + 0x28);
  bins.HeaderByteG = h[0x2C];
  bins.HeaderByteH = h[0x2D];
  std::memcpy(bins.HeaderBlock30, h + 0x30, 32);
  std::memcpy(bins.HeaderBlock50, h + 0x50, 32);
  for (int i = 0; i < bins.ucCodeCnt; ++i) {
    bins.ucPartCnt[i] = static_cast<BYTE>(count);
    for (int j = 0; j < count; ++j) {
      const CodeEntry& e = entries[j];
      // The last four bytes of a part hold two 16-bit values: a part at 0x3000 with length 0x800
      // has its enable value at 0x37FC and its checksum at 0x37FE.
      const std::uint8_t* tail = h + e.bin_offset + e.length - 4;
      bins.dwOffset[i][j] = e.address;
      bins.dwLength[i][j] = e.length;
      bins.dwBinOffset[i][j] = e.bin_offset;
      bins.wEnable[i][j] = GetLe16(tail);
      bins.wCheckSum[i][j] = GetLe16(tail + 2);
      DebugPrint("######### - Code %d Offset is 0x%X\n", j, e.address);
      DebugPrint("######### - Code %d Length is 0x%X\n", j, e.length);
      DebugPrint("######### - Code %d Bin Offset is 0x%X\n", j, e.bin_offset);
      DebugPrint("######### - Code %d Enable is 0x%X\n", j, bins.wEnable[i][j]);
      DebugPrint("######### - Code %d CheckSum is 0x%X\n", j, bins.wCheckSum[i][j]);
    }
  }
  std::memcpy(bins.bHeaderTable, h + kHeaderTableAt, sizeof bins.bHeaderTable);
  if (mode == 1) {
    // Ten (offset, length) pairs; pair 6 is not used.
    DWORD* const fields[10][2] = {
        {&AP_RDT_PARA_MAP.dwDecodeLDPCOffset, &AP_RDT_PARA_MAP.dwDecodeLDPCLength},
        {&AP_RDT_PARA_MAP.dwEncodeLDPCOffset, &AP_RDT_PARA_MAP.dwEncodeLDPCLength},
        {&AP_RDT_PARA_MAP.dwCmdBinCOffset, &AP_RDT_PARA_MAP.dwCmdBinCLength},
        {&AP_RDT_PARA_MAP.dwCmdBinDOffset, &AP_RDT_PARA_MAP.dwCmdBinDLength},
        {&AP_RDT_PARA_MAP.dwCmdBinAOffset, &AP_RDT_PARA_MAP.dwCmdBinALength},
        {&AP_RDT_PARA_MAP.dwCmdBinBOffset, &AP_RDT_PARA_MAP.dwCmdBinBLength},
        {nullptr, nullptr},
        {&AP_RDT_PARA_MAP.dwDPDOffset, &AP_RDT_PARA_MAP.dwDPDLength},
        {&AP_RDT_PARA_MAP.dwRetryOffset, &AP_RDT_PARA_MAP.dwRetryLength},
        {&AP_RDT_PARA_MAP.dwTMCOffset, &AP_RDT_PARA_MAP.dwTMCLength},
    };
    // The row index fixes the place in the file, so the empty row 6 must stay in the table: pair 7
    // lies at 0x2000 + 56 = 0x2038.
    for (int pair = 0; pair < 10; ++pair) {
      if (!fields[pair][0]) continue;
      *fields[pair][0] = GetLe32(h + kParaMapAt + 8 * pair);
      *fields[pair][1] = GetLe32(h + kParaMapAt + 8 * pair + 4);
    }
  }
  bins.wCertLength = kCertBytes;
  std::memcpy(bins.bCertData, h + kCertAt, kCertBytes);
  std::memcpy(bins.bSlotInfo, h + kSlotInfoAt, sizeof bins.bSlotInfo);

  report.version_read = true;
  report.version = VersionText(file);
  if (!report.version.empty()) report.status_text += DecorateVersion(report.version);
  report.show_status = true;
  return 1;
}

int CheckFWBin(int report_missing, ImageCheckReport& report) {
  // Eight '#', ".bin" and the final zero make 13 bytes. The geometry must have been derived
  // before; a '#' that BuildFwBinName leaves stays in the name the image is looked for under.
  char name[13];
  std::memcpy(name, "########.bin", sizeof name);
  BuildFwBinName(name);
  return CheckFWBinNamed(report_missing, name, report);
}

int CheckLDPCBin() {
  const BYTE mode = AP_FlashSet.ucLdpcMode;
  const char rate = mode == 0 ? '0' : mode == 2 ? '2' : mode == 3 ? '3' : '1';
  struct Item {
    TextField<260>* field;
    std::string name;
    const char* trace;
  };
  const std::string rate_prefix = std::string("DAT/ldpc_rate") + rate;
  // The page number in a rate file is one higher than in its field: mode 2 puts
  // ldpc_rate2_page2.bin into sLdpcPage1Bin. The matrix0 files do not depend on the mode.
  const Item items[] = {
      {&AP_Param.sLdpcPage1Bin, rate_prefix + "_page2.bin", "######### - AP_Param.sLdpcPage1Bin is %s\n"},
      {&AP_Param.sLdpcPage2Bin, rate_prefix + "_page3.bin", "######### - AP_Param.sLdpcPage2Bin is %s\n"},
      {&AP_Param.sLdpcPage3Bin, rate_prefix + "_page4.bin", "######### - AP_Param.sLdpcPage3Bin is %s\n"},
      {&AP_Param.sLdpc0Page5Bin, "DAT/ldpc_matrix0_page5.bin", "######### - AP_Param.sLdpc0Page5Bin is %s\n"},
      {&AP_Param.sLdpc0Page6Bin, "DAT/ldpc_matrix0_page6.bin", "######### - AP_Param.sLdpc0Page6Bin is %s\n"},
      {&AP_Param.sLdpc0Page7Bin, "DAT/ldpc_matrix0_page7.bin", "######### - AP_Param.sLdpc0Page7Bin is %s\n"},
  };
  // Stops at the first missing file: its path is already stored, while the fields after it keep
  // their old text. The second loop therefore traces only a complete set.
  for (const Item& item : items) {
    *item.field = ToolPath(item.name);
    if (!FileExists(item.field->str())) {
      ReportMissing(item.field->str());
      return 0;
    }
  }
  for (const Item& item : items) DebugPrint(item.trace, item.field->c_str());
  return 1;
}

int CheckNandMemBin() {
  // A flash name shorter than four characters is used whole. Type ABCD, code 5 and clock 400 give
  // DAT/ABCD/005_400/nandmem_ABCD_page.bin.
  const std::string bin_type = AP_INIState.FlashUniName.str().substr(0, 4);
  DebugPrint("FlashBINType = %s    asBINType = %s \n", bin_type.c_str(), "");
  char relative[128];
  std::snprintf(relative, sizeof relative, "DAT/%s/%03d_%03d/nandmem_%s_page.bin", bin_type.c_str(),
                AP_FlashSet.ucNandMemCode, AP_INIState.Clock, bin_type.c_str());
  AP_Param.sNandMem = ToolPath(relative);
  if (!FileExists(AP_Param.sNandMem.str())) {
    ReportMissing(AP_Param.sNandMem.str());
    return 0;
  }
  DebugPrint("######### - AP_Param.sNandMem is %s\n", AP_Param.sNandMem.c_str());
  if (AP_INIState.ToolMode != 1) return 1;

  AP_Param.sUcodeBin = ToolPath("DAT/ucode.bin");
  const std::string ucode = AP_Param.sUcodeBin.str();
  const auto size = FileSize(ucode);
  if (!size) {
    ReportMissing(ucode);
    return 0;
  }
  std::vector<std::uint8_t> probe;
  if (!ReadFileRange(ucode, 0, 0, probe)) {
    ShowError(Printf("Open bin file \"%s\" fail!\n", ucode));
    return 0;
  }
  // Entry name: BIN type, memory code and data rate; a clock without a data rate has no entry.
  const std::uint16_t rate = AP_INIState.Clock == 33 ? 0 : DataRateOfClock(AP_INIState.Clock);
  char entry_name[64];
  std::snprintf(entry_name, sizeof entry_name, "%s_%03d_%03d", bin_type.c_str(), AP_FlashSet.ucNandMemCode, rate);
  // The key is the first 12 characters, padded with zeros if the name is shorter: ABCD_005_800
  // fits whole, while ABCD_005_1066 is compared as ABCD_005_106.
  char key[12] = {};
  std::memcpy(key, entry_name, std::min(sizeof key, std::strlen(entry_name)));
  // Clock 33 counts as having no rate here, though DataRateOfClock gives 66 for it; the search is
  // skipped and the message names an entry ending in _000.
  if (rate != 0) {
    // The last step may start at the very end of the file, where head stays zero; the key contains
    // '_' and cannot match that.
    for (std::uint64_t offset = 0; offset <= *size; offset += kUcodeEntryStep) {
      std::vector<std::uint8_t> head;
      ReadFileRange(ucode, offset, 16, head);
      if (std::memcmp(head.data(), key, sizeof key) == 0) {
        AP_INIState.dwUcodeEntryOffset = static_cast<DWORD>(offset);
        return 1;
      }
    }
  }
  char text[600];
  std::snprintf(text, sizeof text, "SORT Nandmem file \"%s\" can not find %s!\n", ucode.c_str(), entry_name);
  ShowError(text);
  return 0;
}

namespace {

// The path is stored before the file is looked for and remains after a failure. The check uses the
// text read back from the field, so it tests what the field really holds.
int CheckDataFile(TextField<260>& field, const char* name, const char* trace) {
  field = ToolPath(std::string("DAT/") + name);
  if (!FileExists(field.str())) {
    ReportMissing(field.str());
    return 0;
  }
  DebugPrint(trace, field.c_str());
  return 1;
}

}  // namespace

int CheckUEFIBin() {
  return CheckDataFile(AP_Param.sUEFIBin, "NvmExpressDxe.rom", "######### - AP_Param.sUEFIBin is %s\n");
}

int CheckOPALBin() {
  return CheckDataFile(AP_Param.sOPALBin, "opal.bin", "######### - AP_Param.sOPALBin is %s\n");
}

// Looks for no file; a missing SORT.bin shows up in CheckFWBinNamed.
int CheckSORTBin() {
  AP_SortBins.sBinFile = ToolPath("SORT/SORT.bin");
  return 1;
}

int CheckNandMenUpdateBin() { return 1; }

}  // namespace qx
