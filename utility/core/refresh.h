// What one refresh of a drive and its worker share: the drive index, save mode, the report and
// UART-log files, and the gauge arithmetic. Each refresh owns its context, so a worker of a Save
// run keeps its own drive's save mode and files while the next drive is refreshed.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qxlib/base/settings_records.h"
#include "utility/core/bad_block_pages.h"

namespace ellisk {

// Report and UART-log files of the latest refresh (empty outside save mode); the refresh and its
// worker write through their own DriveContext.
extern std::string g_SystemInfoPath;
extern std::string g_UartLogPath;

struct DriveContext {
  BYTE drive = 0;
  bool save_mode = false;
  int device_count = 1;          // listed drives when the refresh began
  std::string folder;            // the drive's report folder; empty outside save mode
  std::string system_info_path;  // empty outside save mode
  std::string uart_log_path;
  // Set when a section or a chunk could not be written (read by Save's final message).
  std::shared_ptr<std::atomic<bool>> write_failed = std::make_shared<std::atomic<bool>>(false);

  // Appends a section to the report in save mode; a failure is remembered.
  void Section(const std::string& title, const std::string& body) const;
};

// One gauge step: step outside save mode, step / device_count (integer division) in it.
int GaugeStep(int step, bool save_mode, int device_count);

// The context of a refresh of drive k. In save mode the report folder and its report file are
// made under save_folder (local time now; the UART-log file comes with the log's first chunk);
// failing that, the paths still name them and write_failed
// is set.
DriveContext MakeDriveContext(BYTE k, bool save_mode, int device_count, const std::string& save_folder,
                              const std::tm& now);

// In save mode, a drive whose pages cannot be read leaves no empty file: its report says why and
// the UART-log file, which no worker will fill, is removed.
void RecordUnreadDrive(const DriveContext& context, const std::string& reason);

// In save mode, the report of a drive that turned out to be another drive goes: its report and
// UART-log files, and the folder named after the listed drive when nothing else is in it. The
// context then names no folder.
void DiscardReport(DriveContext& context);

// What one drive of a Save run came to, for the message at its end.
struct SaveOutcome {
  DWORD disk_number = 0;
  std::string serial;       // trimmed
  std::string folder;       // report folder (empty: none was made for it)
  std::string not_read;     // why the drive's pages could not be read; empty when they were
  std::vector<std::string> notes;  // messages of its worker (UART log)
  bool write_failed = false;
  bool no_uart_log = false;  // the drive's UART log was empty: no UART-log file was saved
};
// The end message of a Save run: where each drive was saved, which could not be read and why,
// and (with the words of a write failure) which folders or files could not be written.
std::string SaveEndText(const std::vector<SaveOutcome>& outcomes);

// The worker's reports to the window.
struct WorkerSinks {
  std::function<void(const std::string&)> bad_block_summary;
  std::function<void(const std::string&)> detailed_bad_block_info;
  std::function<void(const std::string&)> uart_log;
  std::function<void(const std::string&)> message;
  // Another drive answered at the listed position after a read (the text says so): what the
  // worker read is neither shown nor saved, and nothing more is read.
  std::function<void(const std::string&)> drive_changed;
};

// The worker's first step: the bad-block summary and detail texts of the drive (it appends its
// own "Bad Block Info" section in save mode). Empty texts until the bad-block pages plug in.
struct BadBlockTexts {
  std::string summary;
  std::string detail;
};
using BadBlockStep = std::function<BadBlockTexts(const DriveContext&)>;

// The bad-block step over a drive index's table buffers and map: the walk, and in save mode the
// "Bad Block Info" section, written only when the walk succeeded.
BadBlockStep MakeBadBlockStep(const SystemTableBuffers& tables, WORD* map);

// The worker's sequence: the bad-block step, its two reports, the UART log (each chunk's text
// into aUartLogBuf of the drive and the UART-log file in save mode), and the log report. stop
// is polled between chunks. After each of the two reads the drive at the listed position must
// still report the listed serial number; when another drive answers, the worker reports
// drive_changed instead of what it read (messages of the log read included) and ends.
void RunWorker(const DriveContext& context, const BadBlockStep& bad_blocks, const std::function<bool()>& stop,
               const WorkerSinks& sinks);

}  // namespace ellisk
