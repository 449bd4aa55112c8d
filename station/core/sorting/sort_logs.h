// The sorting logs of a port under <tool folder>/Sorting_Log/: one run folder per read-out or
// saved-log run with its All_BadBlock, Factory_BadBlock and RDT_BadBlock logs (text, CR LF),
// the raw page dumps, and the texts of each log.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "qxlib/base/settings_records.h"
#include "qxlib/proc/sort_pages.h"
#include "station/core/sorting/results/die_test_info.h"

// The folders of one run. A folder that could not be made is an empty text, so files meant for
// it are not written.
struct SortLogFolders {
  std::string base;       // Sorting_Log/
  std::string run;        // the run folder
  std::string all_bad;    // All_BadBlock/
  std::string factory;    // Factory_BadBlock/
  std::string rdt_bad;    // RDT_BadBlock/
  std::string raw;        // RawData/ (read-out with debug dumps on)
  std::string analysis;   // AnalysisData/ (read-out)
  std::string die;        // Die/ (read-out)
  std::string ecc;        // ECC_INFO/ (read-out)
  bool complete = true;   // every folder asked for exists
};

// Makes the folders of a run stamped `when` for `port`: the read-out's run folder carries the
// serial number (read_out true), the saved-log run's does not. Each failure shows its message
// and traces its line; the run goes on.
SortLogFolders MakeSortLogFolders(BYTE port, const std::tm& when, bool read_out, const std::string& serial);

// One line per BB-page entry under the die's heading.
std::string SortAllBbText(int channel, int bank, int lun, const std::vector<qx::SortBbEntry>& entries, BYTE planes);
// One line per factory record of the die.
std::string SortFactoryBbText(int channel, int bank, int lun, const std::vector<qx::SortFactoryRecord>& records,
                              BYTE planes);
// The saved-log run's RDTBad text: heading and the die's error records (bank and LUN those of
// the die).
std::string SortSavedRdtBadText(int channel, int bank, int lun, const std::vector<qx::SortErrorRecord>& records,
                                BYTE planes);
// One error-record line of the read-out's RDTBad log.
std::string SortReadOutRdtBadLine(int bank, int lun, const qx::SortErrorRecord& record, BYTE planes);
// The read-out's RDTBad text up to (and including) the "RDT Bad" heading. record_read false: the
// die had no valid die-info record, so no result codes are listed.
std::string SortReadOutRdtBadHeader(int channel, int bank, int lun, const qx::SortWholeInfo& whole,
                                    const DieTestInfo& info, const std::string& run_time_text, bool record_read = true);
// "hh:mm:ss\r\n" of a run time in seconds, the hours kept in 8 bits.
std::string SortRunTimeText(DWORD seconds);

// Saves the sorting logs of every fitted die of the port into a new run folder. False when a
// folder or a log could not be written or a page could not be read (the run still does all it can).
bool SaveSortingResult(BYTE port);
