/*
 * Describes the controls of the two firmware setting pages and converts between what they show and
 * what the settings record stores. The control table ties each widget to a section and key, and
 * FieldOfKey resolves such a pair to a record field. Values with a packed or signed form go
 * through matching functions that must stay exact inverses for valid input, such as ParseTempDiff
 * with ShowTempDiff. ApplyStationFixedSettings and ApplySwitchRules instead change AP_INIState
 * directly, to force fixed values and to settle switches that exclude each other.
 */
#include "station/core/settings/fw_pages.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "qxlib/base/settings_records.h"
#include "station/core/error_codes.h"
#include "station/core/settings/settings_model.h"

namespace station {
namespace {

using K = FwKind;
constexpr FwPage S = FwPage::kSys;
constexpr FwPage R = FwPage::kSort;

// Both ends are included, so Numbers(0, 10) gives eleven items and, starting at 0, each item's
// index equals its number. A first above last gives an empty list.
std::vector<std::string> Numbers(int first, int last) {
  std::vector<std::string> items;
  for (int n = first; n <= last; ++n) items.push_back(std::to_string(n));
  return items;
}

// Strips only spaces and tabs. The result is a view into the caller's text, so it must not outlive
// that text.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

const std::vector<FwPageControl>& FirmwarePageControls() {
  // Built on the first call and constant afterwards, so the returned reference stays valid for
  // later callers. Both PCIe rows name LimitNVMeSpeed because generation and lanes share that
  // byte, and the order of their items is what StorePcieGeneration and StorePcieLanes count on.
  // TempDiff, MinThermal and the LED times are kSpecial and have their own parse and show
  // functions below.
  static const std::vector<FwPageControl> kControls = {
      // SYS FW Setting.
      // The fixed SLC, DMT and TBL quantities and the virtual-die RAID switch are derived from the
      // parameter INI at every derivation: shown, never typed.
      {"FixSlcQntyLabeledEdit", "Fix SLC Quantity", S, "SYS Block Setting", "FwSetting", "FixSLC_BU", K::kShownDec, {}},
      {"DMTQntyLabeledEdit", "DMT Quantity", S, "SYS Block Setting", "FwSetting", "DMT_Qnty", K::kShownDec, {}},
      {"QBTQntyLabeledEdit", "QBT Quantity", S, "SYS Block Setting", "FwSetting", "QBT_Qnty", K::kDec, {}},
      {"SysBlockQntyLabeledEdit", "SYS Block Quantity", S, "SYS Block Setting", "FwSetting", "FWBlkQnty", K::kShownDec, {}},
      {"TBLQntyLabeledEdit", "TBL Quantity", S, "SYS Block Setting", "FwSetting", "TBLBlkQnty", K::kShownDec, {}},
      {"CloseBlockRefreshThresholdLabeledEdit", "Close Block Refresh Threshold", S, "Other Setting", "FwSetting",
       "CloseBlockRefreshThreshold", K::kDec, {}},
      {"HeaderBlockRefreshThresholdLabeledEdit", "Header Block Refresh Threshold", S, "Other Setting", "FwSetting",
       "HeaderBlockRefreshThreshold", K::kDec, {}},
      {"CodeBlockThresholdLabeledEdit", "Code Block Threshold", S, "Other Setting", "FwSetting", "CodeBlockThreshold",
       K::kDec, {}},
      {"SWLThresholdLabeledEdit", "SWL Threshold", S, "Other Setting", "FwSetting", "SWLThreshold", K::kDec, {}},
      {"SwitchECThresholdLabeledEdit", "Switch EC Threshold", S, "Other Setting", "FwSetting", "SwitchEcThreshold",
       K::kDec, {}},
      {"DramTypeComboBox", "DRAM Type", S, "Other Setting", "DeviceSetting", "DramProfile", K::kSpecial, {}},
      {"LDPCRate1ReadEmptyLabeledEdit", "Rate 1", S, "LDPC Read Empty Threshold", "FwSetting",
       "LDPCRate1ReadEmptyThreshold", K::kDec, {}},
      {"LDPCRate2ReadEmptyLabeledEdit", "Rate 2", S, "LDPC Read Empty Threshold", "FwSetting",
       "LDPCRate2ReadEmptyThreshold", K::kDec, {}},
      {"LDPCRate3ReadEmptyLabeledEdit", "Rate 3", S, "LDPC Read Empty Threshold", "FwSetting",
       "LDPCRate3ReadEmptyThreshold", K::kDec, {}},
      {"LDPCRate4ReadEmptyLabeledEdit", "Rate 4", S, "LDPC Read Empty Threshold", "FwSetting",
       "LDPCRate4ReadEmptyThreshold", K::kDec, {}},
      {"KeepEraseCountCheckBox", "Keep Erase Count", S, "Feature Setting", "FwSetting", "EnKeepEraseCount", K::kCheck, {}},
      {"KeepSMARTCheckBox", "Keep SMART", S, "Feature Setting", "Setting", "EnKeepSmartInfo", K::kCheck, {}},
      {"PureSLCCheckBox", "Pure SLC", S, "Feature Setting", "FwSetting", "PureSLC", K::kCheck, {}},
      {"PureTLCCheckBox", "Pure TLC", S, "Feature Setting", "FwSetting", "PureTLC", K::kCheck, {}},
      {"PLDCheckBox", "Power Loss Detect", S, "Feature Setting", "FwSetting", "EnPowerLossDetect", K::kCheck, {}},
      {"PLPCheckBox", "Power Loss Protect", S, "Feature Setting", "FwSetting", "EnPowerLossProtect", K::kCheck, {}},
      {"WriteProtectAbortCheckBox", "Write Protect Abort", S, "Feature Setting", "FwSetting", "EnWriteProtectAbort",
       K::kCheck, {}},
      {"WriteProtectGPIOCheckBox", "Write Protect GPIO", S, "Feature Setting", "FwSetting", "EnWriteProtectGPIO",
       K::kCheck, {}},
      {"QuickEraseCheckBox", "Quick Erase", S, "Feature Setting", "FwSetting", "EnQuickErase", K::kCheck, {}},
      {"EnableUartOutputCheckBox", "UART Output", S, "Feature Setting", "FwSetting", "EnableUartOutput", K::kCheck, {}},
      {"UnbalanceCheckBox", "Unbalance", S, "Feature Setting", "FwSetting", "EnUnbalance", K::kCheck, {}},
      {"DRAMlessCheckBox", "DRAM-less", S, "Feature Setting", "FwSetting", "EnDRAMless", K::kCheck, {}},
      {"EnableRaidCheckBox", "Enable RAID", S, "Feature Setting", "FwSetting", "EnVD", K::kShownCheck, {}},
      {"EnableHMBCheckBox", "HMB", S, "Feature Setting", "FwSetting", "EnableHMB", K::kCheck, {}},
      {"FWBBBCheckBox", "FWBBB", S, "Feature Setting", "FwSetting", "EnPartialTbl", K::kCheck, {}},
      {"PCIeGenTypeComboBox", "Generation", S, "PCIe", "FwSetting", "LimitNVMeSpeed", K::kSpecial,
       {"Gen1", "Gen2", "Gen3", "Gen4"}},
      {"PCIeLaneTypeComboBox", "Lanes", S, "PCIe", "FwSetting", "LimitNVMeSpeed", K::kSpecial, {"X1", "X2", "X4"}},
      {"ASPMSupportComboBox", "ASPM", S, "ASPM", "FwSetting", "ASPM_Mode", K::kIndex, {"Disable", "L0s", "L1", "L0s & L1"}},
      {"ASPML1_1CheckBox", "L1.1", S, "ASPM", "FwSetting", "EnASPM_L1_1", K::kCheck, {}},
      {"ASPML1_2CheckBox", "L1.2", S, "ASPM", "FwSetting", "EnASPM_L1_2", K::kCheck, {}},
      {"TempDiffLabeledEdit", "Temperature Difference", S, "Device Thermal", "FwSetting", "TempDiff", K::kSpecial, {},
       true},
      {"ThermalDegreeBaseLabeledEdit", "Degree Base", S, "Device Thermal", "FwSetting", "ThermalDegreeBase", K::kDec, {}},
      {"ThermalSensorTypeComboBox", "Sensor", S, "Device Thermal", "FwSetting", "ThermalSensorType", K::kIndex,
       {"None", "Internal", "G781", "LM75B", "TMP102", "S5851", "GT34TS02", "GT34TS04A", "LM73"}},
      {"MaxThermalLabeledEdit", "Max", S, "Device Thermal", "FwSetting", "MaxThermal", K::kDec, {}},
      {"CurThermalLabeledEdit", "Cur", S, "Device Thermal", "FwSetting", "CusCurThermal", K::kDec, {}},
      {"MinThermalLabeledEdit", "Min", S, "Device Thermal", "FwSetting", "MinThermal", K::kSpecial, {}},
      {"ThermalScaleSpinEdit", "Scale", S, "Device Thermal", "FwSetting", "ThermalScale", K::kSpecial, {}},
      {"ThrottleLevelHighLabeledEdit", "Critical", S, "Device Thermal", "FwSetting", "throttle_lv_high", K::kDec, {}},
      {"ThrottleLevelMidLabeledEdit", "Warning", S, "Device Thermal", "FwSetting", "throttle_lv_mid", K::kDec, {}},
      {"NandTempSelectLabeledEdit", "Select Channel", S, "Device Thermal", "FwSetting", "NandTempSelect", K::kDec, {}},
      {"NandTempHighLabeledEdit", "NAND High", S, "Device Thermal", "FwSetting", "NandTempHigh", K::kDec, {}},
      {"NandTempLowLabeledEdit", "NAND Low", S, "Device Thermal", "FwSetting", "NandTempLow", K::kDec, {}},
      {"NandTempBasicLabeledEdit", "NAND Basic", S, "Device Thermal", "FwSetting", "NandTempBasic", K::kDec, {}, true},
      {"EnableTCGChk", "Enable TCG", S, "TCG Setting", "FwSetting", "SecurityMode", K::kCheck, {}},
      {"TCGTypeComboBox", "TCG Type", S, "TCG Setting", "FwSetting", "CurSecuritySetting", K::kSpecial,
       {"AES-ECB", "AES-XTS", "SM4"}},

      // SORT FW Setting.
      {"FastSORT_CB", "Fast Sorting", R, "Fast Sorting", "RDT", "FastRDTSort", K::kCheck, {}},
      {"FastSLCLevel_Comb", "SLC Level", R, "Fast Sorting", "RDT", "SLC_CustomPageLevel", K::kIndex, Numbers(0, 10)},
      {"FastNonSLCLevel_Comb", "Non-SLC Level", R, "Fast Sorting", "RDT", "TLC_CustomPageLevel", K::kIndex,
       Numbers(0, 10)},
      {"FastStartBU_LE", "Start BU", R, "Fast Sorting", "RDT", "CustomFullBlockUStar", K::kDec, {}},
      {"FastEndBU_LE", "End BU", R, "Fast Sorting", "RDT", "CustomFullBlockUEnd", K::kDec, {}},
      {"EeaseAll_CB", "Erase All", R, "Test", "RDT", "EnEraseAll", K::kCheck, {}},
      {"ScanFacBad_CB", "Scan Factory Bad", R, "Test", "RDT", "EnScanFactoryBad", K::kCheck, {}},
      {"SkipErase_CB", "Skip Erase Status", R, "Test", "RDT", "SkipEraseStatus", K::kCheck, {}},
      {"SkipProgram_CB", "Skip Program Status", R, "Test", "RDT", "SkipProgStatus", K::kCheck, {}},
      {"SetNandTestLoop_CB", "NAND Test Loop", R, "Test", "RDT", "EnNANDTestLoop", K::kCheck, {}},
      {"SLCTestLoop_LE", "SLC Test Loop", R, "Test", "RDT", "NAND_SLCTestLoops", K::kDec, {}},
      {"NonSLCTestLoop_LE", "Non-SLC Test Loop", R, "Test", "RDT", "NAND_NonSLCTestLoops", K::kDec, {}},
      {"SLCReadLoop_LE", "SLC Read Loop", R, "Test", "RDT", "SLCReadLoop", K::kDec, {}},
      {"NonSLCReadLoop_LE", "Non-SLC Read Loop", R, "Test", "RDT", "NonSLCReadLoop", K::kDec, {}},
      {"Block_RW_RG", "Block Read/Write", R, "Test", "RDT", "Block_RW", K::kIndex,
       {"Write All then Read", "One Block Write/Read", "All of the Above"}},
      {"Retry_CB", "Retry", R, "Test", "RDT", "Retrytype", K::kIndex, {"  Non Retry ", "  Easy Retry", "  Full Retry"}},
      {"FullincludeEasy_CB", "Full includes Easy", R, "Test", "RDT", "FRetryinERetry", K::kCheck, {}, true},
      {"TLC_LDPC_Th_LE", "TLC LDPC", R, "Thresholds", "RDT", "LDPCTLCThreshold", K::kDec, {}},
      {"SLC_LDPC_Th_LE", "SLC LDPC", R, "Thresholds", "RDT", "LDPCSLCThreshold", K::kDec, {}},
      {"MLC_LDPC_Th_LE", "MLC LDPC", R, "Thresholds", "RDT", "LDPCMLCThreshold", K::kDec, {}},
      {"MSLC_LDPC_Th_LE", "MSLC LDPC", R, "Thresholds", "RDT", "LDPCSLC_MThreshold", K::kDec, {}},
      {"RFP_Th_LE", "Read Fail / Plane", R, "Thresholds", "RDT", "SortMaxReadFailBlock", K::kDec, {}},
      {"PFP_Th_LE", "Program Fail / Plane", R, "Thresholds", "RDT", "SortPgFailPerPlane", K::kDec, {}},
      {"EFP_Th_LE", "Erase Fail / Plane", R, "Thresholds", "RDT", "SortEraseFailPerPlane", K::kDec, {}},
      {"BFP_Th_LE", "Bad Block / Plane", R, "Thresholds", "RDT", "SortMaxBadBlockPerPlane", K::kDec, {}},
      {"ABBFD_Th_LE", "Bad Block / Die", R, "Thresholds", "RDT", "SortMaxBadBlockPerDie", K::kDec, {}},
      {"ABBPD_Th_LE", "Bad Block / Drive", R, "Thresholds", "RDT", "SortAllBadBlockPerDrive", K::kDec, {}},
      {"EFPD_Th_LE", "Erase Fail / Drive", R, "Thresholds", "RDT", "SortEraseFailPerDrive", K::kDec, {}},
      {"PFPD_Th_LE", "Program Fail / Drive", R, "Thresholds", "RDT", "SortProgFailPerDrive", K::kDec, {}},
      {"DebugThre_CB", "Debug", R, "Thresholds", "RDT", "DebugMode", K::kCheck, {}, true},
      {"Read_DebugThre", "Debug Read", R, "Thresholds", "RDT", "DeBugReadPerPlane", K::kDec, {}, true},
      {"Prog_DebugThre", "Debug Program", R, "Thresholds", "RDT", "DeBugPgPerPlane", K::kDec, {}, true},
      {"Erase_DebugThre", "Debug Erase", R, "Thresholds", "RDT", "DeBugErasePerPlane", K::kDec, {}, true},
      {"BB_DebugThre", "Debug Bad Block", R, "Thresholds", "RDT", "DeBugBBPerPlane", K::kDec, {}, true},
      {"AllBBDie_DebugThre", "Debug Bad Block / Die", R, "Thresholds", "RDT", "DeBugBBPerDie", K::kDec, {}, true},
      {"EntproT_CB", "Program Time Check", R, "Times", "RDT", "EntProgTh", K::kCheck, {}},
      {"SLC_tproTThre_LE", "SLC tPROG", R, "Times", "RDT", "tProgThreshold", K::kDec, {}},
      {"NonSLC_tproTThre_LE", "Non-SLC tPROG", R, "Times", "RDT", "TLCtProgThreshold", K::kDec, {}},
      {"SLC_tReadTThre_LE", "SLC tREAD", R, "Times", "RDT", "tReadThreshold", K::kDec, {}},
      {"NonSLC_tReadTThre_LE", "Non-SLC tREAD", R, "Times", "RDT", "TLCtReadThreshold", K::kDec, {}},
      {"SLC_tproTThre_lower_LE", "SLC tPROG Lower", R, "Times", "RDT", "tProgThresholdLower", K::kDec, {}},
      {"NonSLC_tproTThre_lower_LE", "Non-SLC tPROG Lower", R, "Times", "RDT", "TLCtProgThresholdLower", K::kDec, {}},
      {"SLC_tReadTThre_lower_LE", "SLC tREAD Lower", R, "Times", "RDT", "tReadThresholdLower", K::kDec, {}},
      {"NonSLC_tReadTThre_lower_LE", "Non-SLC tREAD Lower", R, "Times", "RDT", "TLCtReadThresholdLower", K::kDec, {}},
      {"tproSBU_LE", "tPROG Start BU", R, "Times", "RDT", "tProgStartBU", K::kDec, {}},
      {"tproEBU_LE", "tPROG End BU", R, "Times", "RDT", "tProgEndBU", K::kDec, {}},
      {"SortMode_CB", "Sorting Mode", R, "Sorting Board", "RDT", "RunSortingMode", K::kIndex,
       {" Normal mode ", "PCIe  Link mode", "SPI mode"}},
      {"Running_Delay_LE", "Running Delay (Sec) ", R, "Sorting Board", "RDT", "DelaySectoRun", K::kDec, {}},
      {"En_LEDOP_CB", "Sorting Board LED OP", R, "Sorting Board", "RDT", "LED_OP", K::kCheck, {}},
      {"En_LEDSetting_CB", "LED Setting", R, "Sorting Board", "RDT", "LED_Feature", K::kSpecial, {}},
      {"Running_LightOn_LabE", "Running On (s)", R, "LED", "RDT", "RunLightOn_10MilliSec", K::kSpecial, {}},
      {"Running_LightOff_LabE", "Running Off (s)", R, "LED", "RDT", "RunLightOff_10MilliSec", K::kSpecial, {}},
      {"Pass_LightOn_LabE", "Pass On (s)", R, "LED", "RDT", "PassLightOn_10MilliSec", K::kSpecial, {}},
      {"Pass_LightOff_LabE", "Pass Off (s)", R, "LED", "RDT", "PassLightOff_10MilliSec", K::kSpecial, {}},
      {"Fail_LightOn_LabE", "Fail On (s)", R, "LED", "RDT", "FailLightOn_10MilliSec", K::kSpecial, {}},
      {"Fail_LightOff_LabE", "Fail Off (s)", R, "LED", "RDT", "FailLightOff_10MilliSec", K::kSpecial, {}},
      {"Advance_TH_CB", "Adjust Threshold at Easy Result", R, "Advance", "RDT", "Advance_TH", K::kCheck, {}},
      {"Advance_PG_TH", "Program Fail", R, "Advance", "RDT", "Advance_PF", K::kDecEmpty0, {}},
      {"Advance_ES_TH", "Erase Fail", R, "Advance", "RDT", "Advance_ES", K::kDecEmpty0, {}},
      {"Advance_ECC_TH", "ECC", R, "Advance", "RDT", "Advance_ECC", K::kDecEmpty0, {}},
      {"Advance_BBDr_TH", "Bad Block / Drive", R, "Advance", "RDT", "Advance_BBDr", K::kDecEmpty0, {}},
      {"Advance_Threm_TH", "Thermal", R, "Advance", "RDT", "Advance_Thremal", K::kDecEmpty0, {}},
  };
  return kControls;
}

// Section and key must both match exactly, including case. The search is linear and the first
// matching row wins; an unknown pair gives nullopt, which the caller has to test before using the
// field.
std::optional<qx::FieldRef> FieldOfKey(std::string_view section, std::string_view key) {
  for (const qx::SettingsKey& row : qx::SettingsKeyTable()) {
    if (section == row.section && key == row.key) return row.field;
  }
  return std::nullopt;
}

// The index in this list is the profile number that DramSizeOfProfile decodes by arithmetic.
// Inserting, removing or reordering an item therefore changes the size computed for the items
// after it unless that function is changed too.
const std::vector<std::string>& DramTypeItems() {
  static const std::vector<std::string> kItems = [] {
    std::vector<std::string> items{"None"};
    // The parts come in pairs, single then doubled, with the depth doubling from pair to pair;
    // DramSizeOfProfile derives depth and count from this order.
    static const char* const kParts[] = {"64M%d (%s)",   "64M%d*2  (%s)", "128M%d  (%s)", "128M%d*2 (%s)",
                                         "256M%d  (%s)", "256M%d*2 (%s)", "512M%d (%s)",  "512M%d*2 (%s)"};
    // Width is the outer loop, so items 1 to 24 are 16 bits wide and 25 to 48 are 32 bits wide.
    // Within a width, eight parts follow for each kind: item 9 is the first DDR4 part, 64M16.
    for (int width : {16, 32}) {
      for (const char* kind : {"DDR3", "DDR4", "LP"}) {
        for (const char* part : kParts) {
          char text[32];
          std::snprintf(text, sizeof text, part, width, kind);
          items.emplace_back(text);
        }
      }
    }
    // Takes index 49, after the 48 generated parts, and so lies outside the range
    // DramSizeOfProfile computes.
    items.emplace_back("FPGA_DEN4G");
    return items;
  }();
  return kItems;
}

// Overwrites whatever was loaded for these four switches. It belongs before ApplySwitchRules,
// which reads EnDRAMless to choose between clearing the DRAM settings and switching HMB off.
void ApplyStationFixedSettings() {
  INIStateRecord& s = AP_INIState;
  s.EnDRAMless = 1;
  s.EnCheckNandReset = 0;
  s.EnCheckDQS = 0;
  s.EnCheckNandTime = 0;
}

// Brings dependent switches into line and returns one reason for each field it really changed. A
// second call without edits in between returns an empty list, since each rule leaves its field at
// the value it asks for.
std::vector<std::string> ApplySwitchRules() {
  INIStateRecord& s = AP_INIState;
  std::vector<std::string> changed;
  auto set = [&changed](auto& field, auto value, const char* why) {
    // A field that already has the value adds no reason, so the list names real changes only.
    if (field == value) return;
    changed.push_back(why);
    field = value;
  };
  // One branch always applies: without DRAM the type, size and DRAM test are reset and HMB is left
  // as chosen, while with DRAM only HMB is cleared.
  if (s.EnDRAMless != 0) {
    set(s.DramProfile, BYTE{0}, "DRAM-less: DRAM type None");
    set(s.DramSize, static_cast<DWORD>(DramSizeOfProfile(0)), "DRAM-less: DRAM size of None");
    set(s.TestItemFlags[kCodeDramTest], 0u, "DRAM-less: no DRAM test");
  } else {
    set(s.EnableHMB, BYTE{0}, "HMB only with DRAM-less");
  }
  // Pure SLC wins when both are set; Pure TLC never clears Pure SLC.
  if (s.PureSLC != 0) set(s.PureTLC, BYTE{0}, "Pure SLC: Pure TLC off");
  // The TCG type list has three items, 0 to 2, so 3 lies past its end and stands for no type. It
  // becomes 0 once TCG is on; with TCG off the stored type is untouched.
  if (s.SecurityMode != 0) set(s.CurSecuritySetting, static_cast<BYTE>(s.CurSecuritySetting == 3 ? 0 : s.CurSecuritySetting),
                               "TCG on: type None becomes the first type");
  return changed;
}

// Item 0, the last list item 49 and any index outside the list all give the fixed 128. For the
// rest the size in megabytes is worked out from the position in DramTypeItems, and the kind has no
// influence on it.
std::uint32_t DramSizeOfProfile(int item) {
  if (item < 1 || item > 48) return 128;
  // Subtracting 1 skips the leading None, so items 1, 9 and 17 all give position 0.
  const int within = (item - 1) % 8;  // position among the eight parts of one kind
  const std::uint32_t width = item <= 24 ? 16 : 32;
  // Two neighbouring positions share a depth, and the odd one is the doubled part. Item 32 has
  // position 7 and width 32: depth 64 << 3 = 512, count 2, so 512 * 32 / 8 * 2 = 4096. Item 1
  // gives 64 * 16 / 8 = 128.
  const std::uint32_t depth = 64u << (within / 2);
  const std::uint32_t count = within % 2 == 1 ? 2 : 1;
  return depth * width / 8 * count;
}

// Adds in 64 bits and stops at the 32-bit maximum. A 32-bit addition would wrap, turning
// 0xFFFFFFFF + 1 into 0 loops.
std::uint32_t TestLoopTotal(std::uint32_t slc, std::uint32_t non_slc) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{slc} + non_slc, 0xFFFFFFFFu));
}

// Checks only the sum of the two loop counts. The message is attached to the non-SLC field, and
// nullopt means no objection to the sum, not that both texts are valid numbers.
std::optional<std::string> TestLoopTotalRefusal(std::string_view slc_text, std::string_view non_slc_label,
                                                std::string_view non_slc_text) {
  const NumberRange loops{0, 0xFFFFFFFFLL};
  const auto slc = ParseNumberIn(slc_text, loops);
  const auto non_slc = ParseNumberIn(non_slc_text, loops);
  // A text that does not parse has no sum to judge, so it passes here and must be refused by a
  // check of the single field. The sum is taken in 64 bits, where two 32-bit maxima cannot
  // overflow.
  if (!slc || !non_slc || std::int64_t{*slc} + *non_slc <= loops.max) return std::nullopt;
  // The range offered is what the SLC count leaves over: with 4294967290 SLC loops the non-SLC
  // field may hold 0 to 5.
  return NumberRefusal(non_slc_label, non_slc_text, {0, loops.max - std::int64_t{*slc}});
}

// Replaces the high nibble and keeps the lane count in the low one: 0x34 with item 3 becomes 0x44.
std::uint8_t StorePcieGeneration(std::uint8_t packed, int item) {
  // An index outside the four items, such as -1 for no selection, is stored as generation 3.
  const int generation = item >= 0 && item <= 3 ? item + 1 : 3;
  return static_cast<std::uint8_t>((generation << 4) | (packed & 0x0F));
}

// Replaces the low nibble and keeps the generation: 0x34 with item 1 becomes 0x32. Every index
// other than 0 and 1 is stored as four lanes, including -1.
std::uint8_t StorePcieLanes(std::uint8_t packed, int item) {
  const int lanes = item == 0 ? 1 : item == 1 ? 2 : 4;
  return static_cast<std::uint8_t>((packed & 0xF0) | lanes);
}

// Undoes StorePcieGeneration: 0x34 gives item 2, Gen3. A high nibble of 0 gives -1, which is no
// item of the list.
int PcieGenerationItem(std::uint8_t packed) { return (packed >> 4) - 1; }
// Halving maps the lane counts 1, 2 and 4 to the items 0, 1 and 2, because 1 / 2 is 0 in integers;
// a nibble of 0 also gives item 0.
int PcieLaneItem(std::uint8_t packed) { return (packed & 0x0F) / 2; }

// Stores sign and magnitude: bit 7 is the sign and the low seven bits the amount, so "-5" becomes
// 0x85 and "5" becomes 0x05. This differs from ParseMinThermal, and the two bytes must not be
// exchanged: ShowMinThermal would show 0x85 as -123.
std::optional<std::uint8_t> ParseTempDiff(std::string_view text) {
  text = Trimmed(text);
  const bool negative = !text.empty() && text.front() == '-';
  const auto value = ParseDecimal(negative ? text.substr(1) : text);
  // The minus was cut off before parsing, so a value still negative here had a second sign and is
  // refused. The limit applies to the amount, the same for both signs.
  if (!value || *value < 0 || *value > kTempDiffMax) return std::nullopt;
  return static_cast<std::uint8_t>(negative ? 0x80 + *value : *value);
}

// Reads the sign bit and the amount separately, so 0x85 is shown as "-5".
std::string ShowTempDiff(std::uint8_t value) {
  return (value & 0x80) != 0 ? "-" + std::to_string(value & 0x7F) : std::to_string(value);
}

// Stores negative temperatures in two's complement: "-5" becomes 256 - 5 = 251, or 0xFB. An empty
// or unreadable text, or one out of range, gives nullopt and no default.
std::optional<std::uint8_t> ParseMinThermal(std::string_view text) {
  text = Trimmed(text);
  const bool negative = !text.empty() && text.front() == '-';
  const auto value = ParseDecimal(negative ? text.substr(1) : text);
  // The text is compared without its sign, so the lower limit is negated for a negative entry; the
  // two limits need not be symmetric.
  if (!value || *value < 0 || *value > (negative ? -kMinThermalMin : kMinThermalMax)) return std::nullopt;
  // The modulo matters for "-0" alone, where 256 - 0 would otherwise not fit the byte; it becomes
  // 0.
  return static_cast<std::uint8_t>(negative ? (256 - *value) % 256 : *value);
}

// Values from 0x80 up are negative: 0xFB is shown as "-5" and 0x80 as "-128".
std::string ShowMinThermal(std::uint8_t value) {
  return value >= 0x80 ? "-" + std::to_string(256 - value) : std::to_string(value);
}

// Packs three two-bit choices and the switch into one byte: running in bits 0 and 1, pass in bits
// 2 and 3, fail in bits 4 and 5, enabled in bit 7. The choices are stored even when the switch is
// off, so they survive turning it off and on.
std::uint8_t BuildLedFeature(const LedChoice& choice) {
  // Items are stored one higher, which leaves 0 to mean that nothing is chosen; an index outside 0
  // to 2 becomes that 0.
  auto pair = [](int item) { return item >= 0 && item <= 2 ? item + 1 : 0; };
  // Running 0, pass 1 and fail 2 give 1 | 2 << 2 | 3 << 4 = 0x39, and 0xB9 once enabled. The
  // shifts bind tighter than the bitwise or.
  int value = pair(choice.running) | pair(choice.pass) << 2 | pair(choice.fail) << 4;
  if (choice.enabled) value |= 0x80;
  return static_cast<std::uint8_t>(value);
}

// Takes the byte apart at the positions BuildLedFeature uses, so a change of layout has to be made
// in both. 0xB9 gives running 0, pass 1, fail 2 and enabled; bit 6 is ignored.
LedChoice ShowLedFeature(std::uint8_t value) {
  // A stored 0 comes back as -1, no selection, and not as the first item.
  auto item = [](int bits) { return bits == 3 ? 2 : bits == 2 ? 1 : bits == 1 ? 0 : -1; };
  return {item(value & 3), item((value >> 2) & 3), item((value >> 4) & 3), (value & 0x80) != 0};
}

// Turns seconds into hundredths of a second, so "1.5" becomes 150. Digits beyond the second
// decimal are dropped: "0.005" is stored as 0.
std::optional<std::uint16_t> ParseLightTime(std::string_view text) {
  text = Trimmed(text);
  // An empty field counts as zero time, unlike a text that is not a number, which is refused.
  if (text.empty()) return std::uint16_t{0};
  // A string_view need not end in a null character, which strtod relies on to find the end of the
  // text.
  const std::string copy(text);
  char* end = nullptr;
  const double seconds = std::strtod(copy.c_str(), &end);
  // The whole text must be consumed, so "1.5s" is refused. strtod also accepts words such as "inf"
  // and "nan", hence the finite test, and the upper bound keeps the later cast within 16 bits.
  if (end == copy.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds * 100 > 65535)
    return std::nullopt;
  // Truncated toward zero, with a margin for values such as 0.29 that are a hair under in binary.
  return static_cast<std::uint16_t>(std::trunc(seconds * 100 + 1e-9));
}

// %g drops trailing zeros, so 150 is shown as "1.5" and 100 as "1". Its six significant digits are
// enough for the largest value, 655.35, so no stored hundredth is lost.
std::string ShowLightTime(std::uint16_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value / 100.0);
  return text;
}

// Combines two flags into a case number from 0 to 3, with ent_prog as bit 0 and page_prog as bit
// 1: 0 and 1 give 2, 1 and 1 give 3.
std::uint16_t SpecialTestCase(std::uint8_t ent_prog, std::uint8_t page_prog, std::uint16_t current) {
  // A flag above 1 would spill into other bits, so in that case the current number is handed back
  // unchanged.
  if (ent_prog > 1 || page_prog > 1) return current;
  return static_cast<std::uint16_t>(ent_prog | page_prog << 1);
}

}  // namespace station
