// The sorting result of each device slot: the drive's verdict, its summary, one DieTestInfo per
// die, its error records and copies of the blocks of the whole-info page, read from the result
// blocks the sorting firmware left on the drive. GetDeviceSortResult fills one slot and, when
// raw dumps are on, writes each die's record as a file into Sorting_Log/AnalysisData/.
#pragma once

#include <array>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "qxlib/base/settings_records.h"
#include "qxlib/proc/sort_pages.h"
#include "station/core/sorting/results/die_test_info.h"

// Verdicts of GetDeviceSortResult (also what SortStatus keeps per slot).
inline constexpr BYTE kSortVerdictNone = 0;
inline constexpr BYTE kSortVerdictPass = 1;
inline constexpr BYTE kSortVerdictLost = 2;
inline constexpr BYTE kSortVerdictFail = 3;
inline constexpr BYTE kSortVerdictCommandFail = 4;
inline constexpr BYTE kSortVerdictWarning = 5;

inline constexpr int kSortStoreBanks = 4;
inline constexpr int kSortStoreLuns = 4;  // flashes with up to four LUNs per CE
inline constexpr int kSortErrorEntries = 200;

struct SortSummary {
  WORD wTotalBad = 0;
  WORD wEccFail = 0;
  WORD wProgramFail = 0;
  WORD wEraseFail = 0;
  WORD wFactoryBad = 0;
  WORD wSlcLoop = 0;
  WORD wNonSlcLoop = 0;
  BYTE bSlcErrBitTh = 0;
  BYTE bNonSlcErrBitTh = 0;
  WORD wMaxTemp = 0;
};

struct SortErrorEntry {
  DWORD dwUsed = 0;       // 0xFF when the entry holds a record of this drive
  BYTE ucFwBank = 0;      // the record's FW bank
  BYTE ucBank = 0;        // bank within the CE of the die the record belongs to
  BYTE ucChannel = 0;
  BYTE ucLun = 0;         // LUN of the die the record belongs to
  WORD wBlockUnit = 0;
  BYTE ucPlaneMask = 0;
  WORD wPlaneBlock[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  BYTE ucErrorType = 0;
  WORD wPage = 0;
  char sTime[100] = {};   // " hh:mm:ss"
  BYTE ucAction = 0;
  BYTE ucMaxErrBits = 0;
  WORD wFailLoop = 0;
  BYTE ucReadLoop = 0;
  WORD wTsad = 0;
};

// The marks of a die in SortResultStore::m_aDevDieUnread.
inline constexpr BYTE kDieRead = 0;
inline constexpr BYTE kDieUnread = 1;
inline constexpr BYTE kDieNoRecord = 2;

// The main window's per-slot sorting results.
struct SortResultStore {
  DieTestInfo m_aDevDieTestInfo[kSlotCount][kMaxChannels][kSortStoreBanks][kSortStoreLuns];
  // kDieUnread for a selected die whose result could not be read (no result block, or a failed or
  // empty mark, whole-info or die-info page), kDieNoRecord for one whose die-info record the
  // firmware marked invalid: in both its record is not a result. Kept apart from TestResult, whose
  // every value is a result code of the drive.
  BYTE m_aDevDieUnread[kSlotCount][kMaxChannels][kSortStoreBanks][kSortStoreLuns] = {};
  SortSummary m_aSortSummary[kSlotCount];
  // 1 once a page of the slot's drive's result was read (its summary and rows hold data of it).
  BYTE m_aDevResultRead[kSlotCount] = {};
  SortErrorEntry m_aSortErrList[kSlotCount][kSortErrorEntries];
  std::array<BYTE, 1020> m_aDevRdtSetting[kSlotCount] = {};
  std::array<BYTE, 1054> m_aDevWholeInfo[kSlotCount] = {};
  std::array<BYTE, 112> m_aDevRdtVersion[kSlotCount] = {};
};
extern SortResultStore g_SortResults;

// The counters, times and verdict of a die's sorting record into its DieTestInfo (its place and
// serial number stay).
void CopyDieCounters(DieTestInfo& out, const qx::SortDieInfo& d);

// Clears the die records, unread marks, summaries, error entries and the sort's settings and
// versions of every slot (what a new scan does first).
void ClearSortResults();
// The same for one slot: a drive's read starts from nothing of the slot's earlier drive.
void ClearSortResultsOf(int slot);
// Everything back to zero (tests).
void ResetSortResultStore();

// The clock that stamps the die files (default: local time now).
using SortClock = std::function<std::tm()>;
void SetSortClock(SortClock clock);
std::tm SortClockNow();

// Reads the drive on `port` into slot `slot`, whose results it clears first, and returns its
// verdict. The drive must run the diagnostic or the sorting firmware. Several calls may run at
// once for different slots: a call writes only its slot's entries and its port's RsltBlk row.
BYTE GetDeviceSortResult(BYTE port, BYTE slot);

// The settings the sorting firmware ran with, as the lines of the slot's settings memo.
std::vector<std::string> UpdaterRDTSetting(BYTE slot);

// The name of a die file (without folder).
std::string DieTestInfoFileName(const DieTestInfo& info, const std::tm& when, BYTE port, BYTE slot);
