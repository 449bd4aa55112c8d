// The production run: one worker per drive (ExecuteDeviceThread), the run that starts and waits
// for them (MultiExecuteDevice), Stop and the per-slot time-out, the yield and the run log.
// No window: what a run needs of the window comes through RunHost, which the main window
// implements and tests fake.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_control.h"
#include "qxlib/base/settings_records.h"
#include "station/core/run/run_state.h"
#include "station/core/run/serial_plan.h"

// One entry of the test-item check list and its tick.
struct CheckItem {
  std::string text;
  bool checked = false;
};

// What a worker is handed: its drive, its slot and everything it would otherwise read from the
// window. The worker copies it and never writes it back.
struct threadParam {
  int port = 0;
  int slot = 0;
  INIStateRecord AP_INIState_Thread;  // the settings as they stood when the worker was started
  std::vector<CheckItem> items;       // the test-item check list
  int N = 0;                          // checked entries of the list
  int EnHMUI = 0;
};

// Exit codes of a worker.
inline constexpr int kThreadStillActive = 259;
inline constexpr int kWorkerEnded = 729;       // the flow ran to its end, pass or fail
inline constexpr int kWorkerTerminated = 777;  // ended by Stop or its time-out

// Runs the production flow on one drive; returns its exit code. Runs on its own thread during a
// run; a test may call it directly.
int ExecuteDeviceThread(threadParam param);

// The serial number a mask gives: each '#' takes the next character of serial, each '%' the next
// of time_text; a '#' or '%' with nothing left ends the text. Cut to length characters.
std::string BuildSerialNumber(const std::string& mask, const std::string& serial, const std::string& time_text,
                              int length);
// The EUI-64 text of a serial number: OUI followed by the serial read as a decimal number, in at
// least ten upper-case hexadecimal digits. Empty when the serial is not all decimal digits or
// is 2^40 or more (it would not fit the 64 bits with the OUI).
std::string MakeEui64(const std::string& oui, const std::string& serial);
// The serial number as the drive keeps it: its field holds 20 characters padded with blanks, so a
// longer text is cut there and trailing blanks are no part of it. Serial numbers are planned,
// compared, recorded and given in this form.
inline constexpr std::size_t kDriveSerialWidth = 20;
std::string DriveSerialText(const std::string& serial);

// Per-slot control of the current run: the slot's lock, its mark (Stop or time-out), the stop
// request its worker's commands honour, its watchdog deadline and its exit code.
struct SlotRun {
  std::mutex mutex;
  bool marked = false;
  int mark_code = 0;  // the code of the mark (97 Stop, 38 time-out)
  platform::StopSignal stop;
  std::uint64_t deadline_ms = 0;  // system time; 0 = watchdog not armed
  std::atomic<int> exit_code{kWorkerEnded};
  // A production worker's drive counts in the yield; a sorting-result scan's does not.
  bool production = false;
  // True from a run's start of the worker until its thread has returned. A marked worker may
  // still be inside a drive command that only the transport's time-out ends; the run's wait
  // goes on (and the window with it) until then.
  std::atomic<bool> worker_alive{false};
  std::jthread thread;
};
extern SlotRun g_SlotRun[kSlotCount];

// Arms the slot's watchdog for deadline_ms of system time (0 disarms it), unless the slot is
// already marked. The watchdog runs on a thread of its own: it marks the slot with the time-out
// (code 38) when the deadline passes, whatever loop or modal window the window's thread is in.
void ArmSlotWatchdog(int slot, std::uint64_t deadline_ms);

// Stop or time-out for one slot whose worker still runs: marks the drive (codes 97 or 38) and asks
// the worker to stop; nothing from the worker reaches the records afterwards. A worker that ended
// first is left alone. Only a production worker's drive is marked failed for the yield.
// Returns true when the slot was marked.
bool MarkSlot(int slot, int code);

// Hooks into neighbouring windows; each does nothing until its owner installs it.
struct RunHooks {
  // Reads the drive's sorting results for the result display (called on the worker's thread).
  std::function<int(BYTE port, BYTE slot)> GetDeviceSortResult;
  // Reports a counted drive to the power-control station: 8 pass, 9 fail.
  std::function<void(BYTE port, int result)> Refresh_Dev_MP_Sts;
  // Polls the sorting status of every ready drive, then starts the repeated poll.
  std::function<void()> SORTStatusClick;
  std::function<void()> StartSortStatusTimer;
  // Shows the barcode box modally for a port and device number (1..16).
  std::function<void(int port, int device)> ShowBarcodeBox;
};
RunHooks& Hooks();

// What a run needs of the window.
class RunHost {
 public:
  virtual ~RunHost() = default;

  // The test-item check list with its ticks.
  virtual std::vector<CheckItem> TestItems() = 0;
  virtual int EnHMUI() { return 0; }
  // Shows a message (error: caption "Error" with the error icon).
  virtual void Message(const std::string& /*text*/, bool /*error*/) {}
  // Asks the operator a question of START, No being the default answer; true for Yes. A host
  // without an operator answers No.
  virtual bool Confirm(const std::string& /*text*/) { return false; }

  // START's checks and preparations that read or write the window.
  virtual void SetRunning(bool /*running*/) {}  // disable / enable the controls of a run
  // The checks passed and the first worker is about to start: the panels' refresh begins here,
  // so a refused START never paints the arrays of an earlier run.
  virtual void RunStarted() {}
  virtual bool CheckEmptyFields() { return true; }
  virtual bool CheckDeviceNumbering() { return true; }
  virtual bool CheckSerialNumberSetting() { return true; }
  // The pages into the records; false when a page refused a value (it said so), and the run
  // does not start.
  virtual bool UpdateUI2Struct() { return true; }
  virtual bool ChangeGlobalParameter() { return true; }
  virtual bool CheckBinBeforeExecute() { return true; }
  virtual void ShowSettingPage(int /*page*/) {}

  // Displays.
  virtual void ShowSerialNum() {}
  virtual void ShowYieldCount() {}
  // After the yield is saved: the serial-number counter (and the port map) into the settings file;
  // false when they could not be saved. The run then writes its log and calls
  // ReportUnsavedRunCounters, which tells the operator.
  virtual bool SaveRunCounters() { return true; }
  virtual void ReportUnsavedRunCounters() {}
  // START's first check: false (the window said why) while the counter of a mode that burns
  // serial numbers from it waits to be saved and cannot be saved now either.
  virtual bool RunCountersSaved() { return true; }
  // Reserves the serial numbers of the run about to start: writes `next_counter` (the counter
  // advanced past every serial number the run may hand out) as SerialNum into the settings file
  // in use, in one replacement flushed to the disk. False, with the reason in `why`, when it is
  // not there afterwards; the run then does not start.
  virtual bool ReserveSerialNumbers(const std::string& /*next_counter*/, std::string& /*why*/) { return true; }
  // The settings file ReserveSerialNumbers keeps the counter in; empty when it keeps it nowhere
  // another station could share. The run reserves under the lock of its counter
  // (station::LockSerialCounter), from the higher of the file's counter and the station's.
  virtual std::string SerialCounterFile() { return {}; }
  // Whether ReserveSerialNumbers can keep a counter in the settings file at all (it loaded, and
  // it and its folder may be written), asked while START plans, before any drive is touched.
  // False, with the reason in `why`, when it cannot.
  virtual bool CanReserveSerialNumbers(std::string& /*why*/) { return true; }
  // The file of the station's record of serial numbers given (SerialRecord): the run reads it
  // before it plans its serial numbers and writes it once the settings' counter is reserved,
  // before the first worker starts. Empty: the host keeps none.
  virtual std::string SerialRecordPath() { return {}; }
  virtual void UpdateElapsedTime(std::chrono::system_clock::time_point /*start*/) {}
  virtual void UpdateDrawPanel() {}
  // The run's workers have all ended: the refresh of the panels stops after a last copy.
  virtual void EndRefresh() {}

  // Blocks until Wake() or until the real-time limit passes; a window runs its event loop
  // meanwhile. Wake() may be called from any thread.
  virtual void WaitForWake(std::chrono::microseconds limit);
  virtual void Wake();
  // A window whose event loop may be nested under the run's wait (a message box, a modal
  // window) calls `check` on its own thread after each Wake(), from whichever loop is running:
  // the run then ends when its last drive ends, not when the box closes. nullptr clears it.
  virtual void SetWakeCheck(std::function<void()> /*check*/) {}

 private:
  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool woken_ = false;
};

// The serial numbers and EUI-64s of the run START is about to make, decided before it touches a
// drive: the drives it would run, the record of what was given as read, the plan, and the
// operator's answers to its questions.
struct DecidedSerials {
  int drives = 0;
  std::string record_path;
  station::SerialRecord given;
  station::SerialPlan plan;
  // The barcode each slot's drive was planned with (empty for a slot not chosen): the operator's
  // answers cover these, so the run starts only while each drive still has its own.
  std::vector<std::string> barcodes;
};

// The drives a run would start now, one flag per slot (selected, mapped, ready, within the
// request's ports, not taken out since the discovery); returns their count. The one place a
// run's drives are chosen.
int ChooseDrives(bool chosen[kSlotCount]);

// Decides the serial plan of the drives a run would start now (selected, mapped, ready, not
// taken out since the discovery): reads the record of what was given, plans, shows a refusal or
// asks the plan's questions (No being the default). False when the run may not start (the reason
// shown); no drive is asked anything.
bool DecideSerialPlan(RunHost& host, DecidedSerials& decided);

// Starts one worker per selected, mapped and ready slot, waits for them, counts the yield,
// reports each drive and appends the run log, then runs `after` (the run's end may come inside a
// box opened meanwhile: see SetWakeCheck). Before the first worker starts, the serial numbers
// the run may hand out are reserved in the settings file (RunHost::ReserveSerialNumbers) and in
// the station's record of serial numbers given (RunHost::SerialRecordPath), as `decided` planned
// them (START decides before its first drive command; without it the plan is decided here): this
// is the one place every run passes. A drive's run-log row is written as soon as its worker has
// ended. Returns 1; 0 when the run was refused before any worker started (the reason shown,
// `after` not run).
int MultiExecuteDevice(RunHost& host, const std::function<void()>& after = {}, const DecidedSerials* decided = nullptr);

// START: the checks, partition removal, barcodes, the derivation and the image checks, then the
// run. Returns true when a run took place; `then` gets the same once the run has ended (inside a
// box opened meanwhile, too) or was refused.
bool ExecuteButtonClick(RunHost& host, const std::function<void(bool)>& then = {});

// Runs `work` (drive commands of START's checks or of a service command) on a thread of its own
// while the caller waits through host.WaitForWake, so that a window keeps running its event loop
// however long the drives take. Stop asks the thread to stop: its further drive commands are
// refused. Returns after `work` has returned: false when Stop came meanwhile.
bool RunOffWindow(RunHost& host, const std::function<void()>& work);

// Asks the drive work now off the window (RunOffWindow) to stop: its further drive commands are
// refused.
void StopOffWindowWork();

// Stop: marks every running worker of a mapped, ready slot (code 97) and stops the drive work of
// a check or service command in progress. With no connected drive
// shows "No connected device!!" and does nothing else.
void StopSpeedButtonClick(RunHost& host);

// Per-port state of the sorting line connection: 1 once the worker connected the drive.
extern std::atomic<BYTE> g_PortRdtState[kPortCount];

// Ends every worker of an earlier run (waiting for it) and clears the slot controls. For tests
// and the window's end.
void JoinAllWorkers();

// Local time as the run stamps it; tests may replace the source (nullptr restores the clock).
std::tm RunLocalTime();
void SetRunLocalTimeSource(std::function<std::tm()> source);
