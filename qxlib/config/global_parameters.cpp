/*
 * Turns one flash list entry, the settings record and the parameter INI values into the global
 * records that describe the flash, and names the firmware file that fits them.
 * QX_UpdateGlobalParameter checks the entry before it changes a record, then works in a fixed
 * order: geometry, the shifts computed from it, the BIN-type values that replace some of them, and
 * finally the block quantities that add up earlier results. BuildFwBinName encodes those records
 * character by character, so it has to run after the derivation. ReadFileBytes stands apart and
 * reads a byte range of a file.
 */
#include "qxlib/config/global_parameters.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "qxlib/config/flash_list.h"
#include "qxlib/config/notifier.h"
#include "qxlib/base/trace.h"

namespace {

// Rounded-down base-2 logarithm: 12 goes to 6, 3, 1 and gives 3. Both 0 and 1 give 0.
BYTE HalvingCount(DWORD value) {
  BYTE count = 0;
  while (value > 1) {
    value >>= 1;
    ++count;
  }
  return count;
}

bool IsVendor(BYTE vendor, std::initializer_list<int> vendors) {
  for (int v : vendors)
    if (vendor == v) return true;
  return false;
}

// Step 3: the start serial number takes as many characters as the mask has '#'.
void NormaliseSerialNumber(INIStateRecord& s) {
  // Input modes above 2 keep the serial number as it is, whatever the mask holds.
  if (s.SNInputMode > 2) return;
  std::size_t digits = 0;
  for (char c : s.SerialNumString.view())
    if (c == '#') ++digits;
  const std::string serial = s.SerialNum.str();
  // With four '#' in the mask, "27" becomes "0027" and "123456" keeps its last four characters,
  // "3456". A mask without '#' leaves the serial number empty.
  if (serial.size() < digits) {
    s.SerialNum = std::string(digits - serial.size(), '0') + serial;
  } else {
    s.SerialNum = serial.substr(serial.size() - digits);
  }
}

// Step 14: the row of the BIN-type table, by the first four characters of FlashUniName.
struct BinTypeRow {
  const char* type;
  int qbt;  // -1 leaves the field as it was
  // The -1 rule holds for this and the following columns as well; BIC5, for one, leaves bStpuShift
  // alone.
  int lun;
  int page;
  int block;
  int stpu;
};

// BIC3 and N28A have no row because their values also depend on the fifth character of the name or
// on the die count; ApplyBinType handles them before it searches here.
constexpr BinTypeRow kBinTypes[] = {
    {"BIC2", 3, 2, -1, -1, -1}, {"B16A", 3, 1, 12, 9, 6},   {"B17A", 3, 2, 12, 9, 7},
    {"B27A", 2, 2, 13, 8, 7},   {"B27B", 2, 2, 12, 9, 7},   {"B0KB", -1, 1, 11, 9, 7},
    {"L06B", -1, 1, 10, 9, 7},  {"BIC4", 3, 2, 11, 11, 6},  {"N18A", 2, 3, 12, 10, 7},
    {"JGS2", 3, 3, 11, 10, 6},  {"B37R", 3, 1, 11, 10, 7},  {"SKV6", 3, 1, 11, 11, 7},
    {"B47R", 3, 1, 12, 10, 7},  {"N38A", 3, 1, 14, 9, 7},   {"SSV5", 3, 1, 11, 11, 7},
    {"SSV6", 3, 1, 12, 10, 6},  {"BIC5", 3, 1, 11, 13, -1},
};

// A type that is found nowhere leaves QBT_Qnty and the shifts at whatever they held before the
// call.
void ApplyBinType(INIStateRecord& s) {
  const std::string name = s.FlashUniName.str();
  const std::string type = name.substr(0, 4);
  DebugPrint("FlashBINType = %s \n", type.c_str());
  FlashSetRecord& f = AP_FlashSet;
  if (type == "BIC3") {
    // A name of just four characters counts as the other variant and gets 2 and 11.
    const bool one = name.size() > 4 && name[4] == '1';
    s.QBT_Qnty = 3;
    f.bRowLunShift = one ? 1 : 2;
    f.bPageShift = 10;
    f.bBlockShift = one ? 12 : 11;
    f.bStpuShift = 6;
    return;
  }
  if (type == "N28A") {
    s.QBT_Qnty = 2;
    f.bRowLunShift = CountTrailingZeros(f.ucDiePerCE);
    f.bPageShift = 13;
    f.bBlockShift = 9;
    f.bStpuShift = 7;
    return;
  }
  for (const BinTypeRow& row : kBinTypes) {
    if (type != row.type) continue;
    if (row.qbt >= 0) s.QBT_Qnty = BYTE(row.qbt);
    if (row.lun >= 0) f.bRowLunShift = BYTE(row.lun);
    if (row.page >= 0) f.bPageShift = BYTE(row.page);
    if (row.block >= 0) f.bBlockShift = BYTE(row.block);
    if (row.stpu >= 0) f.bStpuShift = BYTE(row.stpu);
    // Replaces the shift computed from the block count, so this function must run after that
    // computation.
    if (type == "JGS2") f.bRowBlockShift = 11;
    return;
  }
}

}  // namespace

// A power of two is its own answer, anything else needs one more bit: 1024 gives 10, and 1000
// gives 9 halvings plus 1, also 10. For 0 the unsigned wrap in the test leads to 0.
BYTE CeilLog2(DWORD value) {
  const BYTE halvings = HalvingCount(value);
  return (value & (value - 1)) == 0 ? halvings : BYTE(halvings + 1);
}

bool QX_UpdateGlobalParameter(WORD flash_index, INIStateRecord* state) {
  DebugPrint("######### - QX_UpdateGlobalParameter dwFlashIdx is %d\n", int(flash_index));
  if (flash_index >= kMaxFlashEntries) {
    qx::ShowMessage("The flash type index is outside the flash list.", "Error");
    return false;
  }
  const FlashListEntry& e = FlashList[flash_index];
  // An unused slot of the list has zero planes and is refused here, so the divisions below never
  // meet a zero. No record has been changed up to this point.
  const std::string problem = FlashEntryProblem(e);
  if (!problem.empty()) {
    const std::string text = "The flash type \"" + e.FlashUniName.str() + "\" cannot be used: " + problem + ".";
    DebugPrint("%s\n", text.c_str());
    qx::ShowMessage(text, "Error");
    return false;
  }
  INIStateRecord& s = *state;
  FlashSetRecord& f = AP_FlashSet;

  // Identity texts and the start serial number.
  AP_OtSet.FirmwareVer = s.FirmwareVer.view();
  AP_OtSet.ModelNum = s.ModelNum.view();
  AP_OtSet.OUI = s.OUI.view();
  AP_OtSet.MSID = s.MSID.view();
  NormaliseSerialNumber(s);
  // ApplyBinType picks its values by this field, so it has to be set before that call.
  s.FlashUniName = e.FlashUniName.view();

  // Geometry.
  f.ucFlashVendor = e.ucFlashVendor;
  f.ucFlashType = e.ucFlashType;
  f.wBlocks = e.wBlocks;
  f.wPages = e.wPages;
  f.wPageSize = e.wPageSize;
  f.ucDiePerCE = e.ucDiePerCE;
  f.ucCE = BYTE(e.ucCE);
  f.ucPlanes = e.ucPlanes;
  f.ucLdpcMode = e.ucLdpcMode;
  std::memcpy(f.abFlashId, e.abFlashId, sizeof f.abFlashId);
  f.ucInterfaceType = e.ucInterfaceType;
  f.ucNandMemCode = e.ucNandMemCode;
  f.dwFlashAttr = e.dwFlashAttr;
  f.sFlashFullName = e.sFlashFullName.view();
  f.wSpareByte = e.wSpareByte;
  f.ucTableType = e.ucTableType;
  f.wTimingClass = e.wTimingClass;
  f.wBlockUnitBase = e.wBlockUnitBase;
  f.wExtendBlockUnit = s.EnExtendBlock == 0 ? 0 : e.wExtendBlockUnit;
  // Two sectors per unit of page size: 16 gives 32. The byte holds the result up to a page size of
  // 127.
  f.bPageSector = BYTE(2 * f.wPageSize);
  // 4096 blocks with 4 planes and 2 dies per CE give 512. Each division rounds down, so a
  // remainder of blocks is not counted.
  f.wDieUnit = WORD(f.wBlocks / f.ucPlanes / f.ucDiePerCE);
  f.ucChannel = s.MPChannel;
  f.ucBankNum = s.MPBank;

  // eTLC or iTLC by the last letter of the full name.
  const std::string_view full_name = f.sFlashFullName.view();
  // Only a lower-case letter at the very end counts, and an empty name sets neither flag.
  const char last = full_name.empty() ? '\0' : full_name.back();
  s.IsETLC = last == 'e' ? 1 : 0;
  s.IsITLC = last == 'i' ? 1 : 0;
  if (last == 'e') DebugPrint("Is - eTLC\n ");
  if (last == 'i') DebugPrint("Is - iTLC\n ");

  // Row-address shifts.
  f.bRowPlaneShift = HalvingCount(f.ucPlanes);
  // The bits for the blocks of one die, less those the plane number takes: 4096 blocks on 2 dies
  // need 11 bits, 4 planes take 2, and 9 remain.
  f.bRowBlockShift = BYTE(CeilLog2(DWORD(f.wBlocks / f.ucDiePerCE)) - f.bRowPlaneShift);
  const bool whole_pages = IsVendor(f.ucFlashVendor, {0, 1, 4, 6});
  const bool divided_pages = IsVendor(f.ucFlashVendor, {2, 3, 5});
  if (f.ucFlashType == 2 || f.ucFlashType == 3) {
    // 2304 pages of type 2 give 768 and a shift of 10 for a divided vendor, but 12 for a
    // whole-page vendor. Other flash types and vendors in neither list keep the shift held before.
    const WORD divisor = f.ucFlashType == 2 ? 3 : 4;
    if (whole_pages) f.bRowPageShift = CeilLog2(f.wPages);
    if (divided_pages) f.bRowPageShift = CeilLog2(DWORD(f.wPages / divisor));
  }

  // Default and best timing profile numbers by interface type.
  static const int kTimingByInterface[11][2] = {{0, 0}, {3, 3}, {-1, -1}, {0, 1}, {0, 0}, {0, 1},
                                                {3, 3}, {1, 1}, {0, 2},   {0, 3}, {2, 2}};
  if (f.ucInterfaceType > 10) {
    s.DefaultTiming = 0;
    s.BestTiming = 0;
  } else if (kTimingByInterface[f.ucInterfaceType][0] >= 0) {
    s.DefaultTiming = BYTE(kTimingByInterface[f.ucInterfaceType][0]);
    s.BestTiming = BYTE(kTimingByInterface[f.ucInterfaceType][1]);
  }
  // Overrides the bank number copied from MPBank, which itself stays in the state record.
  if (s.TestMode != 0) f.ucBankNum = 1;

  DebugPrint("######### - AP_INIState.FlashUniName is %s\n", s.FlashUniName.c_str());
  DebugPrint("######### - AP_FlashSet.ucFlashVendor is %d\n", int(f.ucFlashVendor));
  DebugPrint("######### - AP_FlashSet.ucFlashType is %d\n", int(f.ucFlashType));
  DebugPrint("######### - AP_FlashSet.wBlocks is %d\n", int(f.wBlocks));
  DebugPrint("######### - AP_FlashSet.wPages is %d\n", int(f.wPages));
  DebugPrint("######### - AP_FlashSet.wPageSize is %d\n", int(f.wPageSize));
  DebugPrint("######### - AP_FlashSet.bPageSector is %d\n", int(f.bPageSector));
  DebugPrint("######### - AP_FlashSet.wSpareByte is %d\n", int(f.wSpareByte));
  DebugPrint("######### - AP_FlashSet.ucDiePerCE is %d\n", int(f.ucDiePerCE));
  DebugPrint("######### - AP_FlashSet.ucCE is %d\n", int(f.ucCE));
  DebugPrint("######### - AP_FlashSet.ucPlanes is %d\n", int(f.ucPlanes));
  DebugPrint("######### - AP_FlashSet.wDieUnit is %d\n", int(f.wDieUnit));
  DebugPrint("######### - AP_FlashSet.ucLdpcMode is %d\n", int(f.ucLdpcMode));
  DebugPrint("######### - AP_FlashSet.ucChannel is %d\n", int(f.ucChannel));
  DebugPrint("######### - AP_FlashSet.ucBankNum is %d\n", int(f.ucBankNum));
  DebugPrint("######### - AP_FlashSet.sFlashFullName is %s\n", f.sFlashFullName.c_str());
  DebugPrint("######### - AP_FlashSet.bRowBlockShift is %d\n", int(f.bRowBlockShift));
  DebugPrint("######### - AP_FlashSet.bRowPageShift is %d\n", int(f.bRowPageShift));
  DebugPrint("######### - AP_FlashSet.bRowPlaneShift is %d\n", int(f.bRowPlaneShift));

  // Fills the table as an identity map.
  for (int i = 0; i < kPageNoTableSize; ++i) f.wPageNoTable[i] = WORD(i);

  AP_FwSet.wDefRatio = s.DefPercentage;
  AP_FwSet.wResRatio = s.ResPercentage;

  // The order here fixes the index of each switch in AP_FeatureSet.Switches, so it may change only
  // together with the readers of that array. If the count grows without a new value here, the
  // compiler fills the rest with zeros and does not complain.
  const BYTE switches[kFeatureSwitchCount] = {
      s.RemapEnable,   s.PureSLC,       s.EnPowerLossDetect, s.EnPowerLossProtect, s.EnWriteProtectAbort,
      s.EnWriteProtectGPIO, s.EnQuickErase, s.EnableUartOutput, s.EnPowerState0, s.EnPowerState1,
      s.EnPowerState2, s.EnPowerState3, s.EnPowerState4,     s.ASPM_Mode,          s.EnASPM_L1_1,
      s.EnASPM_L1_2,   s.SecurityMode,  s.CurSecuritySetting, s.EnAES,             s.EnIEEE};
  std::memcpy(AP_FeatureSet.Switches, switches, sizeof switches);

  ApplyBinType(s);
  if (s.EnDRAMless != 0) s.VirtRemapThreshold = 8192;
  // For 1, 2 and 4 planes this replaces the BIN-type value, so it must follow ApplyBinType: BIC4
  // sets 6, and with 4 planes it ends at 7. Other plane counts keep the table's value.
  if (f.ucPlanes == 1) f.bStpuShift = 5;
  if (f.ucPlanes == 2) f.bStpuShift = 6;
  if (f.ucPlanes == 4) f.bStpuShift = 7;
  DebugPrint("######### - AP_FlashSet.bRowLunShift is %d\n", int(f.bRowLunShift));
  DebugPrint("######### - AP_FlashSet.bPageShift is %d\n", int(f.bPageShift));
  DebugPrint("######### - AP_FlashSet.bBlockShift is %d\n", int(f.bBlockShift));
  DebugPrint("######### - AP_FlashSet.bStpuShift is %d\n", int(f.bStpuShift));

  // Parameter INI values.
  const ParaSetRecord& p = AP_ParaSet;
  // These values overwrite the ones in the state record, so AP_ParaSet must be filled before the
  // derivation runs.
  s.wHSPDCapacity = p.HSPD_CAPACITY;
  s.dwDynamicCacheOnce = p.DCO;
  s.DMT_Qnty = BYTE(p.DMT_BU);
  s.TBLBlkQnty = BYTE(p.TABLE_BU);
  s.FixSLC_BU = p.FIX_SLC_BU;
  s.EnVD = p.EN_VD;
  s.VDieRaidNum = p.VD_NUM;
  s.MergeBUNUM = p.MERGE_BU;
  s.RollRate = p.ROLL_RATE;
  s.LastBadRation = p.LAST_BAD_RATION;
  s.Read_Disturb = p.READ_DISTURB;
  s.Read_Disturb_Head = p.READ_DISTURB_HEAD;
  s.throttle_max_dies = BYTE(p.THROTTLE_MAX);
  s.throttle_min_dies = BYTE(p.THROTTLE_MIN);
  // The parameter INI's capacity is copied when the parameter section changes (another flash
  // type or die count) or no capacity is held; a capacity read from the settings file counts as
  // applied for the section it is first derived with, and one accepted by the capacity
  // calculation stands through every later derivation of the same section.
  const std::string section = e.FlashUniName.str() + "/PARA_" + std::to_string(int(s.bDieNumCount));
  // Until the die map has given a die count the section is not known yet.
  const bool file_capacity = s.ParaCapacitySection.view() == kCapacityFromSettingsFile;
  // While the die count is 0, the marker of a capacity from the settings file is left in place, so
  // that a later call with a known count can still recognise it.
  if (!(file_capacity && s.bDieNumCount == 0)) {
    // Taking on the current section makes the comparison below find no change, which keeps the
    // file's capacity unless it is 0.
    if (file_capacity) s.ParaCapacitySection = section;
    // A capacity of 0 in the parameter INI never replaces the one held. A die count going from 4
    // to 8 changes the section text and so lets the INI value in again.
    if (p.CAPACITY != 0 && (s.ParaCapacitySection.view() != section || s.fIDEMACapacity == 0)) {
      DebugPrint("######### - the capacity of %s is %d\n", section.c_str(), int(p.CAPACITY));
      s.fIDEMACapacity = p.CAPACITY;
    }
    // Recorded even when nothing was copied, so the next call for the same section leaves a
    // nonzero capacity alone.
    s.ParaCapacitySection = section;
  }
  s.EnPageRaid = p.EN_PAGE_RAID;
  s.PageRaidRate = p.PAGE_RAID_RATE;
  s.EnPlaneRaid = p.EN_PLANE_RAID;
  s.CHK_PTR = BYTE(p.CHKPTR);
  s.EnMatrixOdt = p.EN_MATRIX_ODT;

  // The threshold is a percentage of dies times planes: 50 with 8 dies and 4 planes gives 16.
  // Multiplying before dividing keeps small percentages from rounding to 0; a die count of 0 gives
  // 0.
  s.RmpPartialTHR = WORD(DWORD(p.RMP_PARTIAL_THR) * s.bDieNumCount * f.ucPlanes / 100);
  DebugPrint("######## - AP_INIState.RmpPartialTHR is %d\n", int(s.RmpPartialTHR));
  DebugPrint("######## - AP_INIState.wHSPDCapacity is %d\n", int(s.wHSPDCapacity));
  DebugPrint("######## - AP_INIState.dwDynamicCacheOnce is %d\n", int(s.dwDynamicCacheOnce));
  // QBT_Qnty comes from ApplyBinType and the other quantities from the parameter values above, so
  // the sum has to stay behind both. With 4 planes and quantities of 4, 3, 6 and 1 it is 1 + 4 + 3
  // + 6 + 1 + 2 = 17. More than 4 planes make the first term 0.
  s.FWBlkQnty = WORD(4 / f.ucPlanes + s.DMT_Qnty + s.QBT_Qnty + s.TBLBlkQnty + s.CHK_PTR + 2);
  DebugPrint("######### - AP_INIState.wFW_BLKQnty is %d\n", int(s.FWBlkQnty));

  AP_FwSet.ucInterfaceType = f.ucInterfaceType;
  return true;
}

namespace {

// The interface type selects the letter, for types 1, 6, 8, 9 and 10 together with the clock. A
// letter does not always lead back to one type: 'G' stands for a clock of 266 under both 8 and 10.
char FirstLetter(BYTE interface_type, int clock) {
  switch (interface_type) {
    case 0:
    case 4:
      return 'A';
    case 2:
      return 'C';
    case 8:
      return clock == 100 ? 'E' : clock == 266 ? 'G' : clock == 200 ? 'D' : '#';
    case 3:
    case 5:
      return 'N';
    case 7:
      return 'O';
    case 1:
    case 6:
      switch (clock) {
        case 200: return 'P';
        case 266: return 'R';
        case 333: return 'S';
        case 400: return 'T';
        case 600: return 'U';
        default: return '#';
      }
    case 9:
      switch (clock) {
        case 200: return 'Q';
        case 266: return 'V';
        case 333: return 'W';
        case 400: return 'X';
        case 600: return 'Y';
        default: return '#';
      }
    case 10:
      switch (clock) {
        case 266: return 'G';
        case 333: return 'I';
        case 400: return 'J';
        case 600: return 'K';
        case 533: return 'L';
        case 800: return 'M';
        // Unlike the other types that depend on the clock, type 10 answers an unlisted one with a
        // letter instead of '#'.
        default: return 'D';
      }
    default:
      return '#';
  }
}

// Each vendor group owns three letters, for 1, 2 and 4 planes: vendor 3 with 4 planes gives 'I'.
// Vendors 0 and 4 share theirs.
char SecondLetter(BYTE vendor, BYTE planes) {
  const char* letters = nullptr;
  switch (vendor) {
    case 0:
    case 4: letters = "ABC"; break;
    case 2: letters = "DEF"; break;
    case 3: letters = "GHI"; break;
    case 1: letters = "JKL"; break;
    case 5: letters = "MNO"; break;
    case 6: letters = "PQR"; break;
    default: return '#';
  }
  switch (planes) {
    case 1: return letters[0];
    case 2: return letters[1];
    case 4: return letters[2];
    default: return '#';
  }
}

struct Code {
  int value;
  char letter;
};

// The match is exact, on the block count of one die after a division that rounds down. Two counts,
// 4276 and 2132, share the letter 'Q'.
constexpr Code kBlocksPerDie[] = {
    {1024, 'A'}, {2048, 'B'}, {4096, 'C'}, {8192, 'D'}, {16384, 'E'}, {1008, 'F'}, {3912, 'G'}, {3944, 'H'},
    {2956, 'I'}, {2016, 'J'}, {5916, 'K'}, {2540, 'L'}, {2192, 'M'},  {1516, 'N'}, {944, 'O'},  {2944, 'P'},
    {4276, 'Q'}, {2132, 'Q'}, {1980, 'R'}, {2148, 'S'}, {1352, 'T'},  {3916, 'U'}, {3816, 'V'}, {5752, 'W'},
    {1968, 'X'}, {2012, 'Y'}, {2960, 'Z'}, {1032, '1'}, {2208, '2'},  {1458, '3'}, {738, '4'},  {6444, '5'},
};

constexpr Code kPagesPerBlock[] = {
    {64, 'A'},   {128, 'B'},  {256, 'C'},  {512, 'D'},  {1024, 'E'}, {1536, 'F'}, {2048, 'G'},
    {2304, 'H'}, {576, 'I'},  {768, 'J'},  {1728, 'K'}, {5184, 'L'}, {3072, 'M'}, {3456, 'N'},
    {1152, 'O'}, {1536, 'P'}, {4608, 'Q'}, {2112, 'R'}, {3096, 'S'}, {1344, 'T'},
};

// The last matching row wins (1536 pages appear twice).
template <std::size_t N>
char Lookup(const Code (&table)[N], int value) {
  // A value without a row yields '#', the same character the name template holds for an undecided
  // position.
  char letter = '#';
  for (const Code& code : table)
    if (code.value == value) letter = code.letter;
  return letter;
}

}  // namespace

// Writes within positions 0 to 7 and adds no terminator. Positions 2 and 4 to 7 are skipped when
// their values are out of range and keep what the caller put there, so the buffer must be filled
// beforehand.
void BuildFwBinName(char* name) {
  const FlashSetRecord& f = AP_FlashSet;
  // The flags come from the global record, so a derivation made on another INIStateRecord does not
  // show in the name.
  const INIStateRecord& s = AP_INIState;

  name[0] = FirstLetter(f.ucInterfaceType, s.Clock);
  name[1] = SecondLetter(f.ucFlashVendor, f.ucPlanes);
  if (f.ucDiePerCE != 0) name[2] = Lookup(kBlocksPerDie, f.wBlocks / f.ucDiePerCE);
  name[3] = Lookup(kPagesPerBlock, f.wPages);
  switch (f.wPageSize) {
    case 4: name[4] = 'A'; break;
    case 8: name[4] = 'B'; break;
    case 16: name[4] = 'C'; break;
    case 32: name[4] = 'D'; break;
    default: break;
  }

  // LUN counts of 1, 2 and 4 become 0, 1 and 2, counted from 'A' without EnVD and from 'D' with
  // it: 2 LUNs with EnVD at 1 give 'E'.
  const int lun_index = s.bLunCount == 1 ? 0 : s.bLunCount == 2 ? 1 : s.bLunCount == 4 ? 2 : -1;
  if (lun_index >= 0 && s.EnVD <= 1) {
    name[5] = s.EnUnbalance != 0 ? '_' : char((s.EnVD == 0 ? 'A' : 'D') + lun_index);
  }

  const int channels = f.ucChannel;
  const int banks = f.ucBankNum;
  if (channels >= 1 && channels <= 8 && banks >= 1 && banks <= 4) {
    char letter;
    if (banks < 4) {
      // Each bank count owns eight letters, one per channel count: 2 banks and 4 channels give 'A'
      // + 8 + 3, which is 'L'. Three banks end at 'X', so four banks go on with 'Y' and 'Z' and
      // then '1' to '6' for 3 to 8 channels.
      letter = char('A' + (banks - 1) * 8 + (channels - 1));
    } else {
      letter = channels <= 2 ? char('Y' + channels - 1) : char('1' + channels - 3);
    }
    name[6] = s.EnUnbalance != 0 ? '_' : letter;
  }

  static const char kTypeLetters[] = {'A', 'B', 'C', 'H', 'I', 'J'};
  if (f.ucFlashType < sizeof kTypeLetters) {
    char letter = kTypeLetters[f.ucFlashType];
    // The first condition that holds wins, so the order is part of the naming: an eTLC flash with
    // NoOpCode set gets 'G', not 'I'. The letter of the flash type stays only when none holds.
    if (s.EnSuperDie == 1 && s.PureSLC != 0) {
      letter = 'F';
    } else if (s.EnSuperDie == 1) {
      letter = 'D';
    } else if (s.PureSLC != 0) {
      letter = 'E';
    } else if (s.NoOpCode != 0) {
      letter = 'G';
    } else if (s.IsETLC != 0) {
      letter = 'I';
    } else if (s.IsITLC != 0) {
      letter = 'J';
    }
    name[7] = letter;
  }
}

std::string BuildFwBinName() {
  // Eight positions, the extension and the terminator fill the 13 bytes.
  char name[13] = "########.bin";
  BuildFwBinName(name);
  return name;
}

bool ReadFileBytes(const std::string& path, int offset, int count, BYTE* buffer) {
  if (count < 0 || offset < 0) return false;
  // One byte more than count is cleared, so the buffer needs count + 1 bytes; the extra zero ends
  // the data when it is used as text. A file that cannot be opened leaves the buffer all zero.
  std::memset(buffer, 0, std::size_t(count) + 1);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  bool ok = std::fseek(file, offset, SEEK_SET) == 0;
  // A file that ends before offset + count gives false, though the bytes read up to its end stay
  // in the buffer.
  if (ok) ok = std::fread(buffer, 1, std::size_t(count), file) == std::size_t(count);
  std::fclose(file);
  return ok;
}
