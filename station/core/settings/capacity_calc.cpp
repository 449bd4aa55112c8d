/*
 * Turns a drive capacity in GB into an LBA count, a reserved ratio, a block-unit budget per die
 * and the bad-block limits that follow from it. CapacitySet starts from the operator's text and
 * CapacityRestore from the flash geometry; both then go through StoreSectors and ComputeBudget.
 * They work on a CapacityInput and a CapacityState rather than on the global records, which the
 * last three functions read and write. An empty string means success and anything else is the
 * message to show, but a failure can come after part of the state has been changed.
 */
#include "station/core/settings/capacity_calc.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "qxlib/base/trace.h"
#include "qxlib/config/flash_list.h"

namespace station {
namespace {

// The over-provisioning factor of the block-unit budget, kept as the 32-bit float it has always
// been (0.93199998), so budgets computed here match the ones already in the field.
constexpr float kDataFactor = 0.932f;

// ceil and floor take their argument as a 32-bit float: the value is computed in double, rounded
// to float, then taken to the next integer; the result is kept in 16 bits.
WORD CeilWord(double value) {
  // Rounding to float first absorbs tiny excesses: 100.000001 becomes 100, not 101. The step
  // through long long makes an oversized result keep its low 16 bits, so 65537 ends as 1.
  return static_cast<WORD>(static_cast<long long>(std::ceil(static_cast<float>(value))));
}
WORD FloorWord(double value) {
  // The float step can also lift a value to the next integer before the floor: 9.9999999 gives 10.
  return static_cast<WORD>(static_cast<long long>(std::floor(static_cast<float>(value))));
}

// A zero divisor stops the calculation with a message naming it.
std::string ZeroCheck(std::initializer_list<std::pair<const char*, long long>> divisors) {
  // The first zero in list order is the one reported. The caller evaluates the whole list
  // beforehand, so a value that itself contains a division needs its divisor checked in an earlier
  // call.
  for (const auto& [name, value] : divisors)
    if (value == 0) return FormatText("Please Check %s(%lld) \n", name, value);
  return "";
}

// Pages per block counted for the raw size (P1) and for the block-unit budget (P2).
int PureSlcDivisor(const CapacityInput& in) {
  // With PureSLC off the flash type does not matter. With it on, 1152 pages of type 2 count as
  // 1152 / 3 = 384.
  if (in.PureSLC == 0) return 1;
  switch (in.ucFlashType) {
    case 1: return 2;
    case 2: return 3;
    case 3: return 4;
    default: return 1;
  }
}
int RawPages(const CapacityInput& in) {
  // These two customer numbers halve the pages whatever PureSLC says. This affects the size limit
  // and the reserved ratio in CapacitySet; the block-unit budget goes by BudgetPages.
  if (in.CustomerID == 2 || in.CustomerID == 3) return in.wPages / 2;
  return in.wPages / PureSlcDivisor(in);
}
int BudgetPages(const CapacityInput& in) { return in.wPages / PureSlcDivisor(in); }

void StoreSectors(long long capacity, CapacityState& state) {
  // The IDEMA LBA count for 512-byte sectors: 480 GB gives 480 * 1953504 + 21168 = 937703088. The
  // sum must be 64 bits wide, since from 2199 GB on it no longer fits the low half.
  const std::uint64_t sectors = static_cast<std::uint64_t>(capacity) * 1953504u + 21168u;
  state.CapacitySectorLow = static_cast<DWORD>(sectors & 0xFFFFFFFFu);
  state.CapacitySectorHigh = static_cast<DWORD>(sectors >> 32);
  DebugPrint("AP_INIState.IDEMACapacity = %lld(10),%3.2f(f)\n", capacity, static_cast<double>(capacity));
  DebugPrint("dwCapacitySector = %llu(10)  %llx(16)\n", static_cast<unsigned long long>(sectors),
             static_cast<unsigned long long>(sectors));
  DebugPrint("High = %08x(16)  , LOW = %08x(16)\n", state.CapacitySectorHigh, state.CapacitySectorLow);
}

// Counts are block units per die, one block unit being a block on each plane. The total includes
// the system and fixed SLC units, and the ratio is in thousandths of the die.
struct Budget {
  WORD wBadBlock = 0;
  WORD wDefectRation = 0;
  DWORD dwTotalGoodBU = 0;
};

// The block-unit budget per die for `capacity` GB, from the data block units `data_bu` on. Returns
// "" or the message of the first failure.
std::string ComputeBudget(const CapacityInput& in, WORD data_bu, double raid_base, Budget& out) {
  const int planes = in.ucPlanes;
  const int dies = in.bDieNumCount;
  // wBlocks counts a whole CE, so 4096 blocks with 4 planes and 2 dies per CE are 512 block units.
  // Callers must have ruled out zero planes, dies per CE and dies.
  const int block_units = (in.wBlocks / planes) / in.ucDiePerCE;
  // Just the low byte of each setting counts. CapacitySet applies the same mask when it takes
  // these units out of the total again.
  const int sys_bu = in.FWBlkQnty & 0xFF;
  const int fix_slc_bu = in.FixSLC_BU & 0xFF;
  const int vd_num = in.VDieRaidNum;
  DebugPrint("wDataBU = %d\n", data_bu);
  DebugPrint("AP_INIState.bEnVirtualDieRaid = %d  AP_INIState.bEnPageRaid = %d\n", in.EnVD, in.EnPageRaid);

  // Both schemes would add their own parity to the same data units, so the budget handles one at a
  // time.
  if (in.EnVD != 0 && in.EnPageRaid != 0)
    return FormatText(
        "Please Check Param/%s \nEN_VD(%d) EN_PAGE_RAID(%d)\nTwo Function cannot be turned on at the same time\n",
        in.ParaIniName.c_str(), in.EnVD, in.EnPageRaid);
  if (in.EnPageRaid != 0) {
    if (in.PageRaidRate == 0) return FormatText("Please Check PageRaidRate(%d) \n", in.PageRaidRate);
    // Starts again from the unrounded base to avoid rounding up twice: 300.2 at rate 15 is 320.2,
    // so 321, whereas the rounded 301 would lead to 322.
    data_bu = CeilWord(raid_base * (1.0 / in.PageRaidRate + 1));
    DebugPrint("wDataBU = %d\n", data_bu);
  }
  WORD parity_bu = 0;
  WORD super_bu = data_bu;
  if (in.EnVD != 0) {
    if (vd_num == 0) return FormatText("Please Check VD NUM(%d) \n", vd_num);
    // 300 data units over 15 virtual dies need 20 parity units, or 5 when plane RAID spreads them
    // over 4 planes as well.
    parity_bu = in.EnPlaneRaid != 0 ? CeilWord(static_cast<double>(data_bu) / vd_num / planes)
                                    : CeilWord(static_cast<double>(data_bu) / vd_num);
    // From here the count is per virtual die: (300 + 20) units on 8 dies make 2560, and over 15
    // virtual dies that is 171 after rounding up.
    super_bu = CeilWord(static_cast<double>((data_bu + parity_bu) * dies) / vd_num);
  }
  DebugPrint("wVDParitBU = %d\n", parity_bu);
  DebugPrint("wVDSuperBU = %d\n", super_bu);

  // Both rates are in thousandths, so 20 and 10 on 300 units reserve 9 more.
  const WORD roll_rate_bu = CeilWord((in.RollRate / 1000.0 + in.LastBadRation / 1000.0) * super_bu);
  DebugPrint("wRollRateBU = %d\n", roll_rate_bu);

  // More block units needed than a die has would wrap the tolerated bad count: refuse instead.
  const long long spread = static_cast<long long>(super_bu + in.MergeBUNUM + roll_rate_bu);
  if (in.EnVD != 0) {
    // Converts from virtual to physical dies: a spread of 180 with 15 virtual dies on 8 dies is
    // 337.5 units. With 512 units per die and 12 for system and SLC, 162.5 remain, giving 163 bad
    // and a total of 350, each rounded up by itself.
    const double per_die = static_cast<double>(spread * vd_num) / dies;
    const float bad = std::ceil(static_cast<float>((block_units - sys_bu - fix_slc_bu) - per_die));
    if (bad < 0)
      return FormatText("Please input a smaller IDEMA capacity(%.2f block units needed per die, %d available)\n",
                    per_die + sys_bu + fix_slc_bu, block_units);
    out.wBadBlock = static_cast<WORD>(bad);
    out.dwTotalGoodBU = static_cast<DWORD>(std::ceil(static_cast<float>(per_die + (sys_bu + fix_slc_bu))));
  } else {
    // All terms are whole numbers here, so good and bad units add up to block_units exactly. A
    // need equal to the die size is accepted and leaves no bad block allowance.
    const long long needed = sys_bu + fix_slc_bu + spread;
    if (needed > block_units)
      return FormatText("Please input a smaller IDEMA capacity(%lld block units needed per die, %d available)\n",
                    needed, block_units);
    out.wBadBlock = static_cast<WORD>(block_units - needed);
    out.dwTotalGoodBU = static_cast<DWORD>(needed);
  }
  DebugPrint("wBadBlock = %d\n", out.wBadBlock);
  DebugPrint("dwTotalGoodBU = %u, Total Good Block = %llu\n", out.dwTotalGoodBU,
             static_cast<unsigned long long>(out.dwTotalGoodBU) * dies * planes);

  // Integer division makes block_units 0 when a CE has fewer blocks than planes times dies per CE,
  // and the ratio below divides by it.
  if (std::string stop = ZeroCheck({{"wBlockUnitNum", block_units}}); !stop.empty()) return stop;
  // 163 bad units out of 512 are 318.4 thousandths, kept as 318.
  out.wDefectRation = FloorWord(out.wBadBlock * 1000.0 / block_units);
  DebugPrint("wDefectRation = %d\n", out.wDefectRation);
  return "";
}

}  // namespace

// Refusals up to the two upper bounds leave the state untouched. Later ones return with the new
// capacity, its texts and the sector count already stored, so a caller must look at the result
// before applying the state.
std::string CapacitySet(const CapacityInput& in, const std::string& capacity_text, CapacityState& state) {
  if (in.ucChannel == 0 || in.ucBankNum == 0) return "Please Check CH/CE number";

  if (capacity_text.empty()) return "Please input a IDEMA capacity";
  // The edit takes digits only; a number too long to hold is beyond any bound below.
  long long capacity = 0;
  for (char c : capacity_text) {
    if (c < '0' || c > '9') return "Please input a IDEMA capacity";
    // Capping at each digit keeps the multiplication from overflowing however long the text is.
    // Once reached, the cap of 2^40 holds for the remaining digits.
    capacity = std::min(capacity * 10 + (c - '0'), 1LL << 40);
  }
  DebugPrint("IDEMACapacityLabeledEdit->Text = %lld\n", capacity);
  if (capacity == 0) return "Please input a correct IDEMA capacity(not equal to 0)";

  const int dies = in.bDieNumCount;
  const int raw_pages = RawPages(in);
  // The blocks of a die (wBlocks counts a CE's); the bound is kept in 32 bits, as large flash
  // passes 65,535 GiB. Dies per CE of 0 is refused below, once the LBA count is stored.
  const int die_blocks = in.ucDiePerCE == 0 ? in.wBlocks : in.wBlocks / in.ucDiePerCE;
  const float blocks_k = static_cast<float>(dies * die_blocks / 1024.0);
  // Sectors per block over 2048 are MiB per block, and times blocks in units of 1024 that is GiB.
  // 1152 pages of 32 sectors make 18 MiB; 8 dies of 1024 blocks then give 144 GiB.
  const float total_size = static_cast<float>(raw_pages * in.bPageSector / 2048.0 * blocks_k);
  const DWORD capacity_g = static_cast<DWORD>(total_size);
  DebugPrint("\nfTotalSize=%f, CapacityG=%u\n", total_size, static_cast<unsigned>(capacity_g));

  // The capacity already in the state is the ceiling, and success replaces it with the new one. A
  // second call on the same state can therefore keep or lower the capacity but not raise it;
  // CapacityRestore sets the ceiling afresh.
  if (capacity > state.fIDEMACapacity)
    return FormatText("Please input a correct IDEMA capacity(less than or equal to %f)",
                  static_cast<double>(state.fIDEMACapacity));
  if (capacity > capacity_g)
    return FormatText("Please input a correct IDEMA capacity(less than or equal to %d\n)", static_cast<int>(capacity_g));

  // The narrowing cannot overflow, because the value is no larger than the one this field held.
  state.fIDEMACapacity = static_cast<std::int32_t>(capacity);
  state.Capacity1024Text = FormatText("%lld", capacity);
  // Converts binary to decimal gigabytes: 480 is shown as 515.40.
  state.Capacity1000Text =
      FormatText("%4.2f", static_cast<double>(static_cast<float>(capacity * 1073741824.0 / 512 / 1000000000 * 512)));
  StoreSectors(capacity, state);

  // Reserved ratio: the part of the raw sectors the LBA count leaves unused.
  if (std::string stop = ZeroCheck({{"ucDiePerCE", in.ucDiePerCE}}); !stop.empty()) return stop;
  const long long raw_sectors =
      static_cast<long long>(dies) * raw_pages * in.bPageSector * (in.wBlocks / in.ucDiePerCE);
  if (std::string stop = ZeroCheck({{"bDieNumCount", dies},
                                    {"wPages", raw_pages},
                                    {"bPageSector", in.bPageSector},
                                    {"wBlocks", in.wBlocks / in.ucDiePerCE}});
      !stop.empty())
    return stop;
  const std::uint64_t sectors = (static_cast<std::uint64_t>(state.CapacitySectorHigh) << 32) | state.CapacitySectorLow;
  // With 937703088 sectors used out of 1000000000 raw, 6.23 percent is left over. The product is
  // formed in 64 bits, then divided in double.
  const float res_ratio = static_cast<float>(100 - static_cast<double>(100 * sectors) / raw_sectors);
  DebugPrint("================ fResRatio=%f,\n", res_ratio);
  if (res_ratio < 0) return FormatText("Please Check Reserved Ratio(%f) \n", static_cast<double>(res_ratio));
  // Kept in tenths of a percent with the rest cut off, so 6.23 becomes 62.
  const WORD ratio = static_cast<WORD>(res_ratio * 10);
  DebugPrint("================ iRatio=%d,\n", ratio);
  state.ReservedRatioText = FormatText("%d", ratio);
  state.ResPercentage = ratio;
  state.wResRatio = ratio;

  // Block-unit budget per die.
  const int budget_pages = BudgetPages(in);
  // budget_pages is itself a quotient and can be 0 for a nonzero page count, so the quotient is
  // what gets tested.
  if (std::string stop = ZeroCheck({{"ucPlanes", in.ucPlanes}, {"wPages", budget_pages}, {"wPageSize", in.wPageSize}});
      !stop.empty())
    return stop;
  // Capacity in KiB divided down to block units per die, with wPageSize in KiB. 480 GB on 1152
  // pages of 16 KiB, 8 dies and 4 planes gives 853.33; the factor makes it 795.3, and 796 data
  // units go into the budget.
  const double base = static_cast<double>(capacity) * 1024 * 1024 / budget_pages / in.wPageSize / dies / in.ucPlanes;
  const double raid_base = base * kDataFactor;
  Budget budget;
  if (std::string stop = ComputeBudget(in, CeilWord(raid_base), raid_base, budget); !stop.empty()) return stop;

  const int sys_bu = in.FWBlkQnty & 0xFF;
  const int fix_slc_bu = in.FixSLC_BU & 0xFF;
  state.wFwNeedBU = static_cast<WORD>(sys_bu + fix_slc_bu);
  // The total contains the firmware units, so taking them off leaves data plus parity, merge and
  // roll-rate units.
  state.dwNeedDataBU = budget.dwTotalGoodBU - state.wFwNeedBU;
  state.DefPercentage = budget.wDefectRation;

  const WORD bad = budget.wBadBlock;
  // A bad block unit costs one block on each plane: 163 units on 4 planes are 652 blocks per die.
  const WORD bad_per_die = static_cast<WORD>(bad * in.ucPlanes);
  state.SortMaxReadFailBlock = bad;
  state.SortPgFailPerPlane = bad;
  state.SortEraseFailPerPlane = bad;
  state.SortMaxBadBlockPerPlane = bad;
  state.SortMaxBadBlockPerDie = bad_per_die;
  // Signed 64-bit terms let a negative remainder reach the clamp and become 0 instead of wrapping.
  // With 512 units, 12 for firmware and 338 for data, 162 * 8 dies * 4 planes gives 5184.
  const long long all_bad = (static_cast<long long>((in.wBlocks / in.ucDiePerCE) / in.ucPlanes) - state.wFwNeedBU -
                             static_cast<long long>(state.dwNeedDataBU)) *
                            dies * in.ucPlanes;
  state.SortAllBadBlockPerDrive = static_cast<WORD>(std::clamp(all_bad, 0LL, 65535LL));
  // The erase and program limits per drive take the figure for one die; only
  // SortAllBadBlockPerDrive above is scaled by the die count.
  state.SortEraseFailPerDrive = bad_per_die;
  state.SortProgFailPerDrive = bad_per_die;
  state.DeBugBBPerPlane = bad;
  state.DeBugBBPerDie = bad_per_die;
  state.DeBugReadPerPlane = bad;
  state.DeBugPgPerPlane = bad;
  state.DeBugErasePerPlane = bad;
  state.DefectRatioText = FormatText("%d", state.DefPercentage);
  return "";
}

std::string CapacityRestore(const CapacityInput& in, CapacityState& state) {
  if (in.ucChannel == 0 || in.ucBankNum == 0) return "Please Check CH/CE number";
  if (std::string stop = ZeroCheck({{"ucDiePerCE", in.ucDiePerCE}}); !stop.empty()) return stop;

  // Computed in 64 bits: the product overflows 32 bits on large flash.
  const int divisor = PureSlcDivisor(in);
  // The product is the size of one die in KiB, so dividing by 1048576 gives GiB. Pages follow
  // PureSLC alone here, without the customer halving in RawPages.
  const long long die_bytes_k =
      static_cast<long long>(in.wBlocks / in.ucDiePerCE) * (in.wPages / divisor) * in.wPageSize;
  const long long raw_capacity = die_bytes_k * in.bDieNumCount / 1048576;
  const long long per_die = die_bytes_k / 1048576;
  DebugPrint("######### - Capacity per die is %.2f\n", static_cast<double>(per_die));
  // The rounding is done per die and the die count multiplied in afterwards: 170 GB per die on 6
  // dies becomes 128 * 6 = 768. The cap keeps the argument within an int.
  const long long per_die_power = FloorPowerOfTwo(static_cast<int>(std::min<long long>(per_die, 1 << 30)));
  DebugPrint("######### - fn_GetMaxPower - Capacity per die is %lld\n", per_die_power);
  DebugPrint("######### - AP_INIState.fIDEMACapacity is %.2f\n", static_cast<double>(raw_capacity));

  const long long capacity = per_die_power * in.bDieNumCount;
  state.IDEMACapacity = static_cast<WORD>(capacity);  // the low 16 bits; the key is written from fIDEMACapacity
  state.CapacityText = FormatText("%lld", capacity);
  // The 32-bit field is capped while CapacityText shows the full number. The sector count and the
  // budget below use the capped value.
  state.fIDEMACapacity = static_cast<std::int32_t>(std::min<long long>(capacity, std::numeric_limits<std::int32_t>::max()));
  StoreSectors(state.fIDEMACapacity, state);
  // A fixed reserve in the same tenths of a percent that CapacitySet computes. wResRatio is not
  // set here and keeps its former value.
  state.ResPercentage = 68;
  state.DiffRatioRange = 38;

  const int budget_pages = BudgetPages(in);
  // By now the capacity and sector fields have been replaced, so a refusal here still leaves the
  // state changed.
  if (std::string stop = ZeroCheck({{"ucPlanes", in.ucPlanes},
                                    {"wPages", budget_pages},
                                    {"wPageSize", in.wPageSize},
                                    {"bDieNumCount", in.bDieNumCount}});
      !stop.empty())
    return stop;
  // The same quantity as raid_base in CapacitySet, with the factor multiplied in before the
  // divisions.
  const double raid_base = static_cast<double>(state.fIDEMACapacity) * 1024 * 1024 * kDataFactor / budget_pages /
                           in.wPageSize / in.bDieNumCount / in.ucPlanes;
  DebugPrint(
      "IDEMACapacity = %3.2f ,wBlocksNum = %d ,wPagesNum = %d ,wPageSizeNum = %d ,ucDiePerCENum = %d ,ucPlanesNum = "
      "%d ,wBlockUnitNum = %d ,ucChannelNum = %d ,ucBankNum = %d ,ucSYSBlockUnitNum = %d ,ucFixSLCBlockUnitNum = %d "
      ",bDieNumCount = %d\n",
      static_cast<double>(state.fIDEMACapacity), in.wBlocks, budget_pages, in.wPageSize, in.ucDiePerCE, in.ucPlanes,
      (in.wBlocks / in.ucPlanes) / in.ucDiePerCE, in.ucChannel, in.ucBankNum, in.FWBlkQnty & 0xFF,
      in.FixSLC_BU & 0xFF, in.bDieNumCount);
  Budget budget;
  if (std::string stop = ComputeBudget(in, CeilWord(raid_base), raid_base, budget); !stop.empty()) return stop;

  // The defect ratio is all that is kept of the budget. The bad-block limits, wFwNeedBU and
  // dwNeedDataBU stay as they were until CapacitySet succeeds.
  state.DefPercentage = budget.wDefectRation;
  state.ReservedRatioText = FormatText("%d", state.ResPercentage);
  state.DefectRatioText = FormatText("%d", state.DefPercentage);
  return "";
}

// A snapshot of the global records, so it has to be taken after auto detection has written the
// channel, CE and dies per CE values; later changes do not reach it.
CapacityInput CapacityInputFromRecords(const std::string& para_ini_name) {
  CapacityInput in;
  in.ucFlashType = AP_FlashSet.ucFlashType;
  in.wBlocks = AP_FlashSet.wBlocks;
  in.wPages = AP_FlashSet.wPages;
  in.wPageSize = AP_FlashSet.wPageSize;
  in.bPageSector = AP_FlashSet.bPageSector;
  in.ucDiePerCE = AP_FlashSet.ucDiePerCE;
  in.ucPlanes = AP_FlashSet.ucPlanes;
  in.ucChannel = AP_FlashSet.ucChannel;
  in.ucBankNum = AP_FlashSet.ucBankNum;
  in.bDieNumCount = AP_INIState.bDieNumCount;
  in.PureSLC = AP_INIState.PureSLC;
  in.FWBlkQnty = AP_INIState.FWBlkQnty;
  in.FixSLC_BU = AP_INIState.FixSLC_BU;
  in.MergeBUNUM = AP_INIState.MergeBUNUM;
  in.LastBadRation = AP_INIState.LastBadRation;
  in.EnVD = AP_INIState.EnVD;
  in.VDieRaidNum = AP_INIState.VDieRaidNum;
  in.EnPageRaid = AP_INIState.EnPageRaid;
  in.PageRaidRate = AP_INIState.PageRaidRate;
  in.EnPlaneRaid = AP_INIState.EnPlaneRaid;
  in.RollRate = AP_INIState.RollRate;
  in.CustomerID = AP_FwSet.CustomerID;
  in.ParaIniName = para_ini_name;
  return in;
}

// Loading first matters because CapacitySet reads the old capacity as its ceiling, and because
// fields a calculation leaves alone must return to the records unchanged. The display texts have
// no record and start out at their defaults.
CapacityState CapacityStateFromRecords() {
  CapacityState s;
  s.fIDEMACapacity = AP_INIState.fIDEMACapacity;
  s.IDEMACapacity = AP_INIState.IDEMACapacity;
  s.CapacitySectorLow = AP_INIState.CapacitySectorLow;
  s.CapacitySectorHigh = AP_INIState.CapacitySectorHigh;
  s.ResPercentage = AP_INIState.ResPercentage;
  s.wResRatio = AP_FwSet.wResRatio;
  s.DefPercentage = AP_INIState.DefPercentage;
  s.DiffRatioRange = AP_INIState.DiffRatioRange;
  s.wFwNeedBU = AP_OtSet.wFwNeedBU;
  s.dwNeedDataBU = AP_OtSet.dwNeedDataBU;
  const RDTParamRecord& r = AP_RDT_Param;
  s.SortMaxReadFailBlock = r.SortMaxReadFailBlock;
  s.SortPgFailPerPlane = r.SortPgFailPerPlane;
  s.SortEraseFailPerPlane = r.SortEraseFailPerPlane;
  s.SortMaxBadBlockPerPlane = r.SortMaxBadBlockPerPlane;
  s.SortMaxBadBlockPerDie = r.SortMaxBadBlockPerDie;
  s.SortAllBadBlockPerDrive = r.SortAllBadBlockPerDrive;
  s.SortEraseFailPerDrive = r.SortEraseFailPerDrive;
  s.SortProgFailPerDrive = r.SortProgFailPerDrive;
  s.DeBugBBPerPlane = r.DeBugBBPerPlane;
  s.DeBugBBPerDie = r.DeBugBBPerDie;
  s.DeBugReadPerPlane = r.DeBugReadPerPlane;
  s.DeBugPgPerPlane = r.DeBugPgPerPlane;
  s.DeBugErasePerPlane = r.DeBugErasePerPlane;
  return s;
}

// The mirror of CapacityStateFromRecords: a field handled in just one of the two would be lost or
// reset on the way through. IDEMACapacity goes back as loaded after CapacitySet, which does not
// set it, and the texts are left for the caller to show.
void ApplyCapacityState(const CapacityState& s) {
  AP_INIState.fIDEMACapacity = s.fIDEMACapacity;
  AP_INIState.IDEMACapacity = s.IDEMACapacity;
  AP_INIState.CapacitySectorLow = s.CapacitySectorLow;
  AP_INIState.CapacitySectorHigh = s.CapacitySectorHigh;
  AP_INIState.ResPercentage = s.ResPercentage;
  AP_FwSet.wResRatio = s.wResRatio;
  AP_INIState.DefPercentage = s.DefPercentage;
  AP_INIState.DiffRatioRange = s.DiffRatioRange;
  AP_OtSet.wFwNeedBU = s.wFwNeedBU;
  AP_OtSet.dwNeedDataBU = s.dwNeedDataBU;
  RDTParamRecord& r = AP_RDT_Param;
  r.SortMaxReadFailBlock = s.SortMaxReadFailBlock;
  r.SortPgFailPerPlane = s.SortPgFailPerPlane;
  r.SortEraseFailPerPlane = s.SortEraseFailPerPlane;
  r.SortMaxBadBlockPerPlane = s.SortMaxBadBlockPerPlane;
  r.SortMaxBadBlockPerDie = s.SortMaxBadBlockPerDie;
  r.SortAllBadBlockPerDrive = s.SortAllBadBlockPerDrive;
  r.SortEraseFailPerDrive = s.SortEraseFailPerDrive;
  r.SortProgFailPerDrive = s.SortProgFailPerDrive;
  r.DeBugBBPerPlane = s.DeBugBBPerPlane;
  r.DeBugBBPerDie = s.DeBugBBPerDie;
  r.DeBugReadPerPlane = s.DeBugReadPerPlane;
  r.DeBugPgPerPlane = s.DeBugPgPerPlane;
  r.DeBugErasePerPlane = s.DeBugErasePerPlane;
}

}  // namespace station
