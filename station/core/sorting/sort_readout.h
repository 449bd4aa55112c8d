// The sorting result window's read-out without the window: every result page of every fitted die
// of one port, decoded into the window's buffers, the rows of its three lists, its counters and
// texts, and (with [RDT] SaveResultLog 1) the sorting logs of a new run folder. Each die whose
// results are complete goes, in read order, to a sink: the window draws its panel there, a test
// records it.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "qxlib/base/settings_records.h"
#include "qxlib/proc/sort_pages.h"
#include "station/core/sorting/results/die_test_info.h"

inline constexpr int kReadOutBanks = 4;
inline constexpr int kReadOutLuns = 4;
inline constexpr int kEccRows = 64;
inline constexpr int kEccValues = 256;
inline constexpr int kRawPageSlots = 12;
inline constexpr std::size_t kRawPagesBytes = 245760;  // twelve slots of pages up to 20 KB

// Raw page slots of a die: BB, mark, whole-info, die-info, four factory and four error pages.
inline constexpr int kRawSlotBb = 0;
inline constexpr int kRawSlotMark = 1;
inline constexpr int kRawSlotWhole = 2;
inline constexpr int kRawSlotDieInfo = 3;
inline constexpr int kRawSlotFactory = 4;
inline constexpr int kRawSlotError = 8;

// One row of a list: the caption first, then the columns.
using SortListRow = std::vector<std::string>;

enum class SortPanelColour { None, Green, Red };

// Counters of error blocks by error type 0-4.
enum SortFailCounter { kCountEccOverThreshold, kCountEccFail, kCountProgramFail, kCountEraseFail, kCountEmptyPage };

struct SortReadOut {
  BYTE m_ucPort = 0;
  std::string m_sSerialNum;

  DieTestInfo m_aDieTestInfo[kMaxChannels][kReadOutBanks][kReadOutLuns];
  // True for a selected die whose own die-info record was not read (no result block, a failed
  // page or an invalid record): it is drawn unread whatever its record holds.
  bool m_aDieUnread[kMaxChannels][kReadOutBanks][kReadOutLuns] = {};
  std::vector<BYTE> m_aECCMaxErrBit = std::vector<BYTE>(std::size_t{kEccRows} * kSortEccMaxBlocks);
  std::vector<WORD> m_aECCHistogram = std::vector<WORD>(std::size_t{kEccRows} * kEccValues);
  std::array<BYTE, kRdtSettingBytes> m_aRdtSetting{};
  std::array<BYTE, kRdtVersionBytes> m_aRdtVersion{};
  std::array<qx::SortDieInfoRaw, kSortDieInfoRecords> m_aDieInfoRec{};
  // Slot x lies at x times the page size; pages over 20 KB make the buffer larger.
  std::vector<BYTE> m_aRawPages = std::vector<BYTE>(kRawPagesBytes);
  std::size_t raw_slot_bytes = 0;
  std::string ansiSortingMemoLogPath;

  std::vector<SortListRow> AllBad_ListView;
  std::vector<SortListRow> FactoryBad_ListView;
  std::vector<SortListRow> RDTBad_ListView;

  std::string SSD_Bad_LabE, SSD_Factory_LabE;
  std::string RDTBad_SN_LE, RDTBad_Runtime_LE, RDTBad_Temp_LE, RDTBad_Result_LE;
  std::string result_text;  // the result codes of every failing die, in die order
  SortPanelColour TotalResult_Panel = SortPanelColour::None;
  int selected_lun = 0;     // the LUN radio button last selected

  WORD counters[5] = {};
  std::string Total_Fail_View, ECC_Fail_Thd_View, ECC_Fail_View, Pg_Fail_View, Erase_Fail_View,
      Empty_Page_Fail_View;

  // False when a sorting log could not be written (reported once).
  bool logs_complete = true;

  BYTE EccMaxErrBit(int row, int block) const {
    return m_aECCMaxErrBit[static_cast<std::size_t>(row) * kSortEccMaxBlocks + static_cast<std::size_t>(block)];
  }
  WORD EccHistogram(int row, int value) const {
    return m_aECCHistogram[static_cast<std::size_t>(row) * kEccValues + static_cast<std::size_t>(value)];
  }
  // The bytes of raw slot `slot` (raw_slot_bytes long).
  const BYTE* RawSlot(int slot) const { return m_aRawPages.data() + static_cast<std::size_t>(slot) * raw_slot_bytes; }
};

// Receives each die whose results are complete (the window's SetResult2UI(1, channel, ucTagDie,
// LUN, bank), then the die's LUN radio button).
class SortReadOutSink {
 public:
  virtual ~SortReadOutSink() = default;
  virtual void DieRead(const SortReadOut& readout, int channel, BYTE tag_die, int lun, int bank) = 0;
};

// Reads the sorting results of `port` (whose drive runs the diagnostic or sorting firmware, with
// vendor commands on) from the result blocks in AP_RDT_Param.RsltBlk[port]. `serial` names the
// run folder of the logs. A failed page read shows its message and the read-out goes on with the
// next die (factory and error pages: the next page). sink may be null.
void ParseSortingResult(BYTE port, const std::string& serial, SortReadOut& out, SortReadOutSink* sink);
