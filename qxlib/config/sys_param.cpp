/*
 * Moves parameters between the program's records and a 4,096-byte page with fixed offsets. The
 * writers take values from the station-wide AP_ records and the port's AP_Instance entry and put
 * them into the caller's page. In the other direction, ParseInfoPageFlashSet checks a page's
 * geometry and fills the records it is handed, and ReadDriveParameterPage runs it on a local set
 * that becomes g_DriveParamSet[port]. The Drive... accessors then choose between that copy and the
 * station's record. Writer and parser share the same offsets, so a field moved in one must move in
 * the other.
 */
#include "qxlib/config/sys_param.h"

#include <cstring>
#include <string>

#include "qxlib/config/flash_description.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/trace.h"

using qx::FieldWriter;

namespace {

// The -1 also covers the terminating NUL, which is how HexBytes notices text that ends early.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// count bytes from the first 2 x count characters of text; false unless all are hex digits.
bool HexBytes(const char* text, std::size_t count, std::uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const int high = HexDigit(text[2 * i]);
    // The second character is looked at only when the first is a digit, so text ending at the
    // first one is not read past its terminator. "4F" gives 4 << 4 | 15 = 0x4F. On false, pairs
    // converted earlier are already in out.
    const int low = high < 0 ? -1 : HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

// Blanks go in over the full width first and the text is laid over them, so the order matters.
// Text longer than width is cut, no terminator is stored, and a null text leaves the field all
// blanks.
void BlankPadded(FieldWriter& out, std::size_t at, const char* text, std::size_t width) {
  const std::size_t length = text ? BoundedStrLen(text, width) : 0;
  out.Fill(at, 0x20, width);
  out.Bytes(at, text, length);
}

// Every non-zero value counts as on, so a switch holding 2 still sets just its own bit.
unsigned Bit(BYTE value, int bit) { return value != 0 ? 1u << bit : 0u; }

}  // namespace

bool Write_SYS_Identity(std::uint8_t /*port*/, std::uint8_t* page, const char* serial_number, const char* eui64) {
  const std::string oui = AP_OtSet.OUI.str();
  std::uint8_t oui_bytes[3];
  if (oui.size() != 6 || !HexBytes(oui.c_str(), 3, oui_bytes)) {
    DebugPrint("######### - Write_SYS_Identity - OUI '%s' is not 6 hex digits\n", oui.c_str());
    return false;
  }
  std::uint8_t eui_bytes[8];
  // The null test must come first, and the length test guarantees the 16 characters that HexBytes
  // is about to read.
  if (!eui64 || BoundedStrLen(eui64, 16) < 16 || !HexBytes(eui64, 8, eui_bytes)) {
    DebugPrint("######### - Write_SYS_Identity - EUI64 '%s' is not 16 hex digits\n", eui64 ? eui64 : "");
    return false;
  }
  const INIStateRecord& s = AP_INIState;
  FieldWriter out(page, kSysParamPageBytes);
  // The shift multiplies by 1,048,576: a DramSize of 512 is stored as 0x20000000.
  out.U32(96, s.DramSize << 20);
  out.U32(100, s.DramProfile);
  BlankPadded(out, 104, serial_number, 20);
  BlankPadded(out, 124, AP_OtSet.ModelNum.c_str(), 40);
  BlankPadded(out, 164, AP_OtSet.FirmwareVer.c_str(), 8);
  // An OUI of "A1B2C3" puts A1 at 174, B2 at 173 and C3 at 172. The EUI-64 bytes at 228 keep the
  // order of their text instead.
  out.U8(174, oui_bytes[0]);  // stored reversed
  out.U8(173, oui_bytes[1]);
  out.U8(172, oui_bytes[2]);
  out.U8(175, s.FWUpdate);
  out.U16(176, s.WarningTempThreshold);
  out.U16(178, s.CriticalTempThreshold);
  out.U16(180, s.MaxTimeFirmwareActivation);
  const std::uint32_t hmb = s.EnableHMB ? 4096 : 0;
  out.U32(184, hmb);
  out.U32(188, hmb);
  const WORD ids[6] = {s.VendorID, s.DeviceID, s.SubSysVendorID, s.SubSysID, s.NVMeVendorID, s.NVMeSubSysVendorID};
  for (int i = 0; i < 6; ++i) out.U16(208 + 2 * i, ids[i]);
  out.Fill(220, 0x20, 8);
  out.Bytes(228, eui_bytes, 8);
  // Unless the setting is exactly 1, the bytes from 236 on keep what the page already held.
  if (s.EnZuzIDCode == 1) out.Bytes(236, s.IdCode, sizeof s.IdCode);
  return true;
}

void Write_SYS_TMC_Param(std::uint8_t /*port*/, std::uint8_t* page) {
  FieldWriter out(page, kSysParamPageBytes);
  // Takes the record that ReadBestTMCIni fills, so the best timing has to be read before this part
  // is written.
  qx::WriteTimingPart(AP_FwSet.timing_setting_after_setfeature, out, kSysTimingAt, AP_INIState.EnMatrixOdt != 0);
}

void Write_SYS_Param(std::uint8_t port, std::uint8_t* page) {
  const INIStateRecord& s = AP_INIState;
  const InstanceRecord& instance = AP_Instance[port];
  // Offsets below count from the start of the block, not of the page: offset 28 here is page byte
  // 796.
  FieldWriter out(page + kSysParamBlockAt, 256);
  // A value of 256 or more does not fit the byte; the page's own value then stays instead of a
  // truncated one.
  if (s.IdleFlushTime < 256) out.U8(0, s.IdleFlushTime);
  out.U8(1, s.RefreshFreq);
  out.U8(2, s.EnE2E);
  out.U8(3, 1);
  out.U8(4, s.bDieNumCount);
  out.U8(5, AP_FlashSet.ucDiePerCE);
  out.U8(6, s.bVirCntPerDie);
  out.U8(7, s.bVirTblPerDie);
  out.U16(10, s.RmpPartialTHR);
  for (int i = 0; i < 4; ++i) out.U8(12 + i, s.MPFwBankSet[i]);
  for (int i = 0; i < 8; ++i) out.U8(20 + i, s.MPFwChannelSet[i]);

  // Loader blocks of every channel/CE with a die in the selected die map.
  out.Fill(28, 0, 64);
  // With several dies per CE the multi-LUN map decides, and only for CEs below MaxPhyBank;
  // otherwise the plain map does. 0xFF marks a position without a die, whose byte stays at the
  // zero just filled in.
  const bool multi_lun = AP_FlashSet.ucDiePerCE > 1;
  for (int ch = 0; ch < 8; ++ch)
    for (int ce = 0; ce < 4; ++ce) {
      const bool present = multi_lun ? (ce < s.MaxPhyBank && s.bOriDieMapMultiLun[ch][ce] != 0xFF)
                                     : s.bOriDieMap[ch][ce] != 0xFF;
      if (!present) continue;
      // Each loader block number becomes one bit: blocks 1 and 3 give 0x0A. Numbers of 8 and above
      // have no bit in the byte and are left out, and two equal numbers set a single bit.
      unsigned mask = 0;
      for (int copy = 0; copy < 2; ++copy) {
        const unsigned block = instance.aLoaderBlockNo[ch][ce][copy];
        DebugPrint("######### - AP_Instance[bInstance].aLoaderBlockNo[%d][%d][%d] is %d\n", ch, ce, copy, block);
        if (block < 8) mask |= 1u << block;
      }
      // Four CE bytes per channel: channel 2, CE 1 lands at 28 + 9 = 37.
      out.U8(28 + ch * 4 + ce, mask);
    }
  for (int i = 0; i < 64; ++i) DebugPrint("######### - pSYSParam->bLdrBlock[%d] is 0x%02X\n", i, page[kSysParamBlockAt + 28 + i]);

  out.U16(92, AP_FwSet.wResRatio);
  out.U16(96, s.CloseBlockRefreshThreshold);
  out.U16(98, s.HeaderBlockRefreshThreshold);
  out.U16(102, AP_FwSet.IdleHandleTime);
  const WORD ecnt[4] = {s.ecnt_thrshd0, s.ecnt_thrshd1, s.ecnt_thrshd2, s.ecnt_thrshd3};
  for (int i = 0; i < 4; ++i) out.U16(104 + 2 * i, ecnt[i]);
  const WORD read_empty[4] = {AP_FwSet.LDPCRate1ReadEmptyThreshold, AP_FwSet.LDPCRate2ReadEmptyThreshold,
                              AP_FwSet.LDPCRate3ReadEmptyThreshold, AP_FwSet.LDPCRate4ReadEmptyThreshold};
  const BYTE ldpc = AP_FlashSet.ucLdpcMode;
  // The page has room for one threshold, that of the current LDPC mode: mode 3 stores
  // read_empty[2]. Any mode outside 1-4 leaves bytes 112-113 as they were. ParseInfoPageFlashSet
  // picks its target by the same rule.
  if (ldpc >= 1 && ldpc <= 4) out.U16(112, read_empty[ldpc - 1]);
  out.U16(114, s.wHSPDCapacity);
  out.U16(116, instance.wHSPD_BLK_Qnty_Count);
  out.U16(118, s.GoodSuperBlockNum);
  out.U16(120, s.CodeBlockThreshold);
  // A total of 1000 with deductions of 20 and 8 stores 972. The total must be at least the sum of
  // the deductions, because the 16-bit field cannot hold a negative result.
  out.U16(122, static_cast<WORD>(instance.wTotalGoodBU - s.FixSLC_BU - s.FWBlkQnty));
  out.U16(124, s.SWLThreshold);
  out.U16(126, s.SwitchEcThreshold);
  out.U8(128, s.NVMeQNumShift);
  out.U16(130, s.NVMeQDepth);
  out.U32(132, AP_FlashSet.dwFlashAttr);
  out.U32(136, s.CapacitySectorLow);
  out.U32(140, s.CapacitySectorHigh);
  out.U32(144, s.Read_Disturb);
  out.U32(148, 0);

  const BYTE* sw = AP_FeatureSet.Switches;
  // One bit per switch, with two exceptions. Bit 5 is inverted: it is set when the UART output
  // switch is 0. ASPM_Mode fills the two bits 11 and 12, so mode 2 adds 0x1000.
  const unsigned word1 = Bit(sw[kFeaturePureSLC], 0) | Bit(sw[kFeatureEnPowerLossDetect], 1) |
                         Bit(sw[kFeatureEnPowerLossProtect], 2) | Bit(sw[kFeatureEnWriteProtectAbort], 3) |
                         Bit(sw[kFeatureEnQuickErase], 4) | (sw[kFeatureEnableUartOutput] == 0 ? 1u << 5 : 0u) |
                         Bit(sw[kFeatureEnPowerState0], 6) | Bit(sw[kFeatureEnPowerState1], 7) |
                         Bit(sw[kFeatureEnPowerState2], 8) | Bit(sw[kFeatureEnPowerState3], 9) |
                         Bit(sw[kFeatureEnPowerState4], 10) | ((sw[kFeatureASPM_Mode] & 3u) << 11) |
                         Bit(sw[kFeatureEnASPM_L1_1], 13) | Bit(sw[kFeatureEnASPM_L1_2], 14) |
                         Bit(sw[kFeatureEnWriteProtectGPIO], 15);
  const BYTE current = sw[kFeatureCurSecuritySetting];
  // Settings 0-2 are stored as 1-3, which leaves 0 to stand for any other value. A setting of 2
  // becomes 3 << 4 = 0x30 in the word.
  const unsigned security = current <= 2 ? current + 1u : 0u;
  const unsigned word2 = (sw[kFeatureSecurityMode] & 3u) | Bit(sw[kFeatureEnAES], 2) | Bit(sw[kFeatureEnIEEE], 3) |
                         (security << 4);
  out.U32(152, word1);
  out.U32(156, word2);
  out.U32(160, s.ManufactureID);
  out.U32(164, s.ProductionID);
  out.U32(176, s.Read_Disturb_Head);
  out.U16(180, instance.wScanBlockUnit);
  out.U16(182, instance.wScanBlockUnit2);
  out.U8(184, s.LimitNVMeSpeed);
  out.U8(185, s.CutType);
  out.U8(186, s.DisableLPS);
  const DWORD phy[6] = {s.G1_Emphasis, s.G1_Amplitude, s.G2_Emphasis, s.G2_Amplitude, s.G3_Emphasis, s.G3_Amplitude};
  for (int i = 0; i < 6; ++i) out.U32(188 + 4 * i, phy[i]);
  out.U8(220, AP_FwSet.ThermalSensorType);
  out.U8(221, s.MaxThermal);
  out.U8(222, s.MinThermal);
  out.U8(223, s.ThermalScale);
  out.U8(224, s.throttle_max_dies);
  out.U8(225, s.throttle_min_dies);
  out.U8(226, s.throttle_lv_high);
  out.U8(227, s.throttle_lv_mid);
  out.U16(228, instance.wInfoPageBlockUnit);
  out.U16(230, s.ThermalDegreeBase);
  out.U8(232, s.throttle_HYST);
  out.U8(233, s.TempDiff);
  out.U8(234, s.ThrottleLevel);
  out.U8(235, s.CusCurThermal);
  out.U32(236, s.dwDynamicCacheOnce);
  out.U8(240, s.NandTempSelect);
  out.U8(241, s.NandTempLow);
  out.U8(242, s.NandTempHigh);
  out.U8(243, s.NandTempBasic);
  out.U32(244, instance.dwEfuseThermal);
  out.U32(248, instance.dwEfuseThermal2);
  out.U8(252, s.PS3_WAIT_IDLEPRO_TIME);
  out.U8(253, s.PS4_WAIT_IDLEPRO_TIME);
}

bool Write_SYS_DieMap(std::uint8_t /*port*/, std::uint8_t* page) {
  std::uint8_t list[qx::kDieListEntries];
  std::uint8_t reverse[qx::kReverseDieMapBytes];
  int entries = 0;
  if (!qx::BuildDieList(list, reverse, entries)) return false;
  // An empty list has to be turned away here, since the number of copies is found by dividing by
  // entries.
  if (entries == 0) {
    DebugPrint("######### - Write_SYS_DieMap - no die in the die map\n");
    return false;
  }
  // Whole copies of the list fill its 64 entries.
  const int copies = static_cast<int>(qx::kDieListEntries) / entries;
  // Starts at 1 because the first copy is already in place. Four entries make 16 copies and fill
  // the list; five make 12, so this loop stops after entry 60. With more than 32 entries nothing
  // is repeated.
  for (int r = 1; r < copies; ++r) std::memcpy(list + r * entries, list, entries);
  std::memcpy(page + kSysDieListAt, list, sizeof list);
  std::memcpy(page + kSysReverseDieMapAt, reverse, sizeof reverse);
  return true;
}

void Write_SYS_FlashInfo(std::uint8_t /*port*/, std::uint8_t* page) {
  const FlashSetRecord& f = AP_FlashSet;
  FieldWriter out(page + kSysFlashInfoAt, 20);
  out.U8(0, f.ucFlashVendor);
  out.U8(1, f.ucFlashType);
  out.U16(2, f.wBlocks);
  out.U16(4, f.wPages);
  out.U16(6, f.wPageSize);
  out.U8(8, f.ucDiePerCE);
  out.U8(9, f.ucPlanes);
  out.U8(11, f.ucLdpcMode);
  out.U8(12, f.ucBlockAttribute);
  out.U8(13, f.ucChannel);
  out.U8(14, f.ucBankNum);
  out.U8(15, f.ucCE);
  // A non-zero manual percentage replaces the ratio from the firmware record. The parser reads
  // this field back into wDefRatio, whichever of the two was stored.
  out.U16(16, AP_INIState.ManualDefPercentage != 0 ? AP_INIState.ManualDefPercentage : AP_FwSet.wDefRatio);
  // Profiles 6-11 repeat the flags of 0-5, so 4 and 10 both give 3. The bound check below keeps
  // larger profiles from indexing past the table and stores 0 for them.
  static const std::uint8_t kDramFlags[12] = {0, 1, 2, 3, 3, 4, 0, 1, 2, 3, 3, 4};
  const BYTE profile = AP_INIState.DramProfile;
  out.U16(18, profile < 12 ? kDramFlags[profile] : 0);
}

// Reads back the byte Write_SYS_Param stores for channel 0, CE 0. A mask of 0x0A gives blocks 1
// and 3 and a count of 2. The result is in ascending order, whatever order the copies had when
// written. With a single bit set, the count is 1 and the second slot keeps its old number.
void SetLoaderBlockFromInfoPage(InstanceRecord* instance, const std::uint8_t* page) {
  const std::uint8_t mask = page[kSysParamBlockAt + 28];
  int found = 0;
  for (int bit = 0; bit < 4 && found < 2; ++bit) {
    if (!(mask & (1u << bit))) continue;
    instance->aLoaderBlockNo[0][0][found] = static_cast<WORD>(bit);
    ++found;
    instance->ucLoaderBlockNum = static_cast<BYTE>(found);
  }
}

int ParseInfoPageFlashSet(InstanceRecord* /*instance*/, FlashSetRecord& flash, FwSetRecord& fw,
                          FeatureSetRecord& feature, const std::uint8_t* page) {
  const std::uint8_t* info = page + kSysFlashInfoAt;
  const std::uint8_t* sys = page + kSysParamBlockAt;
  // Builds the value byte by byte, so it depends on neither the host's byte order nor alignment:
  // 0x34, 0x12 gives 0x1234.
  auto le16 = [](const std::uint8_t* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); };
  const WORD blocks = le16(info + 2);
  const WORD pages = le16(info + 4);
  const WORD page_size = le16(info + 6);
  const BYTE dies = info[8];
  const BYTE planes = info[9];
  const BYTE channels = info[13];
  const BYTE banks = info[14];
  // The counts sit in locals until this test passes, which is what keeps a refused page from
  // changing any record. Blocks, pages and page size only have to be non-zero; dies, planes,
  // channels and banks also have upper limits.
  if (blocks == 0 || pages == 0 || page_size == 0 || dies == 0 || dies > kMaxLuns || planes == 0 ||
      planes > kMaxPlanes || channels == 0 || channels > kMaxChannels || banks == 0 || banks > kMaxBanks) {
    DebugPrint("######### - ParseInfoPageFlashSet - geometry blocks %d pages %d size %d dies %d planes %d ch %d banks %d refused\n",
               blocks, pages, page_size, dies, planes, channels, banks);
    return kInfoPageBadGeometry;
  }
  flash.ucFlashVendor = info[0];
  flash.ucFlashType = info[1];
  flash.wBlocks = blocks;
  flash.wPages = pages;
  flash.wPageSize = page_size;
  flash.ucDiePerCE = dies;
  flash.ucPlanes = planes;
  flash.ucLdpcMode = info[11];
  flash.ucBlockAttribute = info[12];
  flash.ucChannel = channels;
  flash.ucBankNum = banks;
  flash.ucCE = info[15];
  fw.wDefRatio = le16(info + 16);

  fw.wResRatio = le16(sys + 92);
  WORD* read_empty[4] = {&fw.LDPCRate1ReadEmptyThreshold, &fw.LDPCRate2ReadEmptyThreshold,
                         &fw.LDPCRate3ReadEmptyThreshold, &fw.LDPCRate4ReadEmptyThreshold};
  // Must follow the assignment of ucLdpcMode above, because the page's own mode selects the
  // member. The other thresholds keep the values the caller put in.
  if (flash.ucLdpcMode >= 1 && flash.ucLdpcMode <= 4) *read_empty[flash.ucLdpcMode - 1] = le16(sys + 112);
  // These are the bytes Write_SYS_Param stores from MPFwBankSet and MPFwChannelSet.
  std::memcpy(flash.DriveBankSet, sys + 12, sizeof flash.DriveBankSet);
  std::memcpy(flash.DriveChannelSet, sys + 20, sizeof flash.DriveChannelSet);
  std::memcpy(fw.abFwIdent, page + kSysFwIdentAt, sizeof fw.abFwIdent);

  const char* tag = reinterpret_cast<const char*>(page + kSysControllerTagAt);
  // Compares exactly six bytes, so the tag needs no terminator. By now the other records are
  // filled: a non-zero tag result means only that the stamps were not set.
  int result = std::memcmp(tag, "PINDLE", 6);
  if (result != 0) result = std::memcmp(tag, "KVR750", 6);
  if (result != 0) return result;
  feature.BlocksStamp = "LDBK BLOCKS V00";
  feature.ConfigStamp = "LDBK CONFIG V00";
  return 0;
}

namespace qx {

DriveParameterSet g_DriveParamSet[kPortCount];

int ReadDriveParameterPage(std::uint8_t port, const std::uint8_t* page) {
  DriveParameterSet& copy = g_DriveParamSet[port];
  // Parsing works on a local set, so a refused page leaves the port's earlier copy as it was.
  // Starting from the station's records gives sensible values to the fields the page does not
  // carry.
  DriveParameterSet fresh;
  fresh.FlashSet = AP_FlashSet;
  fresh.FwSet = AP_FwSet;
  fresh.FeatureSet = AP_FeatureSet;
  const int result = ParseInfoPageFlashSet(&AP_Instance[port], fresh.FlashSet, fresh.FwSet, fresh.FeatureSet, page);
  // Only bad geometry stops here. A page with another controller tag is still kept as the drive's
  // copy, and its non-zero result is passed on.
  if (result == kInfoPageBadGeometry) return result;
  fresh.bFromDrive = true;
  copy = fresh;
  return result;
}

// Returns a reference, not a snapshot: what it refers to changes when the port's page is read
// again or the sets are reset. Callers that need stable values must copy the record.
const FlashSetRecord& DriveFlashSet(std::uint8_t port) {
  return g_DriveParamSet[port].bFromDrive ? g_DriveParamSet[port].FlashSet : AP_FlashSet;
}
const FwSetRecord& DriveFwSet(std::uint8_t port) {
  return g_DriveParamSet[port].bFromDrive ? g_DriveParamSet[port].FwSet : AP_FwSet;
}
const FeatureSetRecord& DriveFeatureSet(std::uint8_t port) {
  return g_DriveParamSet[port].bFromDrive ? g_DriveParamSet[port].FeatureSet : AP_FeatureSet;
}

void ResetDriveParameterSets() {
  // A default-constructed set has bFromDrive false, which sends the three accessors back to the
  // station's records.
  for (auto& set : g_DriveParamSet) set = DriveParameterSet{};
}

}  // namespace qx
