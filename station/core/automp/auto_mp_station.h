// The AutoMP station's control flow: START, STOP, the port buttons, the test button and closing
// the window, the cycle thread (find and wait for SSDs, power and link them port by port, run the
// tests, request the production run), the board reset thread, the watchdog (timer 131) and the
// run request (timer 132), and the main window's calls that hand drives and results back.
//
// No window: what the station needs of the main window, of its own window and of the timers comes
// through AutoMpHost, which the station window implements and tests fake. The buttons, the timer
// handler and the main window's calls run on the UI thread; the cycle and board threads are
// std::jthread. Where a thread would be terminated, it is asked to stop and notices at its next
// wait or board exchange. The UI thread never waits for either thread: STOP, closing and the
// buttons are requests, and what follows them (the board reset, giving the main window back,
// the next cycle) starts when the thread's end is signalled, at one place (Proceed) that also
// keeps every port powered while a command may be on its drive.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_control.h"
#include "station/core/automp/auto_mp.h"

namespace station {

inline constexpr int kAutoMpWatchdogTimer = 131;
inline constexpr int kAutoMpRunTimer = 132;
inline constexpr std::uint32_t kAutoMpWatchdogMs = 20000;
inline constexpr std::uint32_t kAutoMpLoopBackWatchdogMs = 400000;
inline constexpr std::uint32_t kAutoMpRunTimerMs = 200;
// Asks again for board work that waits until no command is on a board drive.
inline constexpr int kAutoMpSettleTimer = 133;
inline constexpr std::uint32_t kAutoMpSettleMs = 200;
// Tool type SORT's firmware check waits for a sorting result this many times the settings' run
// time-out (one drive's run), at least a minute's worth.
inline constexpr std::uint32_t kAutoMpSortingBoundRuns = 3;

// Step numbers of the cycle thread written into dwErrLine.
inline constexpr std::uint32_t kErrPolling = 2276;
inline constexpr std::uint32_t kErrBootLoader = 2286;
inline constexpr std::uint32_t kErrCleanLoaderBefore = 2295;
inline constexpr std::uint32_t kErrLinking = 2304;
inline constexpr std::uint32_t kErrCleanLoaderAfter = 2313;
inline constexpr std::uint32_t kErrElectric = 2326;
inline constexpr std::uint32_t kErrLoopBack = 2335;
inline constexpr std::uint32_t kErrCheckFwLoader = 2399;
inline constexpr std::uint32_t kErrCheckFwPowerOff = 2405;
inline constexpr std::uint32_t kErrCheckFwPolling = 2412;
inline constexpr std::uint32_t kErrCheckFwLinking = 2419;
inline constexpr std::uint32_t kErrCheckFw = 2427;

// Codes of the port display (TAutoMPShowDevSts).
enum AutoMpShowCode : int {
  kShowOffLine = 0,
  kShowLinkErr = 2,
  kShowMpFail = 3,
  kShowMpOk = 4,
  kShowOnLine = 6,
  kShowRunning = 7,
  kShowOnLineKeep = 8,
  kShowFwRun = 10,
  kShowFwFail = 11,
  kShowFwOk = 12,
  // The board did not confirm the port's power (it stopped answering): what is known is that it
  // is not known.
  kShowPowerUnknown = 13,
};

// What the station needs of its surroundings. Calls marked "any thread" come from the cycle or
// reset thread as well as from the UI thread and must not block (a window posts them to its UI
// thread); the others come from the UI thread only.
class AutoMpHost {
 public:
  virtual ~AutoMpHost() = default;

  // Runs f later on the UI thread, after what it does now (any thread; never runs f inline).
  virtual void Post(std::function<void()> f) = 0;

  // ---- The main window ----
  // True while a command may be on a drive of the board: the main window runs, discovers, scans
  // or reads the sorting status (a poll that only waits between its reads is no command). No
  // port's power changes meanwhile (UI thread).
  virtual bool DrivesBusy() { return false; }
  // STOP's share of the main window: the run the station started is stopped as its Stop does
  // (each drive recorded as stopped) and a discovery the station asked for ends; returns at once
  // (UI thread).
  virtual void StopStationWork() {}
  // Discovery (any thread; blocks until done). The window runs it on its UI thread under the
  // discovery lock and reports each placed drive through AutoMpStation::Get_Dev_port.
  virtual void EnumUSBDevice() = 0;
  // START of the main window: the whole production run, synchronous (UI thread).
  virtual void ExecuteButtonClick() = 0;
  // After ExecuteButtonClick: false when the main window refused the run (busy, or a check of
  // START's failed), so no drive was run.
  virtual bool RunTookPlace() { return true; }
  // The same run, whose end may come inside a box opened meanwhile: `then` runs once the run
  // has ended or was refused, wherever that is (UI thread). By default after the call above.
  virtual void ExecuteButtonClickThen(std::function<void()> then) {
    ExecuteButtonClick();
    then();
  }
  // The main window's share of the station lock (any thread).
  virtual void LockMainWindow(bool /*lock*/) {}
  // The settings' tool mode: 0 MP, 1 SORT.
  virtual int ToolMode() { return 0; }
  // Brings the parameters up to date for loading the diagnostic firmware (the loop-back test):
  // the pages into the records, the derived parameters and the NAND image (any thread). False
  // when a page refused a value: the test does not run on the old records.
  virtual bool PrepareParameters() { return true; }

  // ---- The station window (any thread) ----
  virtual void ShowDevSts(int /*code*/, int /*p*/) {}
  virtual void ShowDevPort(int /*p*/, int /*dev_num*/, int /*show*/) {}
  virtual void ShowBTSts(int /*p*/, int /*on*/) {}
  // The station window's share of the lock: the two group boxes, START and STOP (locking
  // disables them all and then enables STOP again).
  virtual void LockStation(bool /*lock*/) {}
  virtual void Memo(const std::string& /*line*/) {}
  virtual void MessageBox(const std::string& /*text*/) {}

  // ---- Timers (any thread): one-shot, in milliseconds of system time; their expiry calls
  // AutoMpStation::WMTimer on the UI thread. Arming an armed timer restarts it.
  virtual void ArmTimer(int id, std::uint32_t system_ms) = 0;
  virtual void KillTimer(int id) = 0;
};

// The window's settings as START and the test button read them.
struct AutoMpControls {
  int function = 0;      // AutoMPFunctionGroup item: 0 Auto MP, 1 Power Ctrl
  int boot_loader = 0;   // AutoMPLoaderModeGroup item: 0 NO, 1 YES
  int mode = 0;          // AutoMpModeGroup item: 0 Once, 1 Multiple
  std::string quantity;  // AutoMPDeviceQuantity text
  bool check_fw = false;
  bool elec_detect = false;
  bool loop_back = false;
  std::string threshold;  // ElectricValueThreshold text
};

class AutoMpStation {
 public:
  explicit AutoMpStation(AutoMpHost& host);
  // Stops both threads and waits for them.
  ~AutoMpStation();
  AutoMpStation(const AutoMpStation&) = delete;
  AutoMpStation& operator=(const AutoMpStation&) = delete;

  Auto_MP_Info& Info() { return info_; }

  // ---- UI thread ----
  // START: false when nothing started (no board, a setting that is no number, a quantity out of
  // range, a STOP or close not yet through), with the message shown. The board is reset and the
  // cycle follows on the cycle thread.
  bool STARTClick(const AutoMpControls& controls);
  // STOP: returns at once. The cycle, the station's run and a discovery the station asked for
  // are asked to stop; once the cycle's thread has ended and no command is on a board drive,
  // the board is reset, and when the reset is through the main window is given back.
  void STOPClick();
  // The test button: false when nothing started.
  bool AutoMPTestButtonClick(const AutoMpControls& controls);
  // A port button: manual power of port p on the board thread. `on` is the button's state (font
  // size 25: the board last confirmed the port powered); the state the board confirms reaches
  // the button through ShowBTSts. The main window is held from the click until the board has
  // answered. False when refused, with a memo line (the station's threads or the main window's
  // drive work are on the board).
  bool Dev_BTClick(int p, bool on, int boot_loader);
  // Closing answered Yes: as STOP (without its memo line); `closed` runs on the UI thread once
  // the board is reset and the main window given back.
  void CloseStation(std::function<void()> closed = {});
  // A timer's expiry (the host has already stopped it).
  void WMTimer(int id);
  // Resets the eight port displays (with_buttons: also the buttons' font size): no drive, and
  // the port's power as known (a powered port reads ON-LINE, one whose power the board did not
  // confirm UNKNOWN).
  void ResetPortDisplays(bool with_buttons);

  // ---- The main window's calls ----
  // Discovery placed a drive (any thread that runs discovery).
  void Get_Dev_port(int port, int connect_num);
  // The ports of the drives linked to the board's ports in this cycle (a skipped port binds none).
  std::vector<int> LinkedPorts();
  // The run's verdict for a drive: 8 pass, 9 fail.
  void Refresh_Dev_MP_Sts(int port, int result);
  // The sorting status poll: 14 running, 15 pass, 16 fail. A result counts only for the drive that
  // ran on the board port in this cycle's run (the same arrival and serial number).
  void Check_Dev_RDT_Rst(int port, int result);
  // A device arrived: true when the station waits for a link (the arrival is then the station's
  // and sets ucArrivalSts to 0x85).
  bool WaitsForLink();
  void LinkArrived();

  // True while a cycle thread runs or one is due (UI thread).
  bool CycleRunning() const { return cycle_alive_.load() || cycle_due_; }
  // True while a board thread runs or board work or its follow-up is due (UI thread).
  bool ResetRunning() const { return board_alive_.load() || (next_ && !cycle_due_) || board_then_ != nullptr; }
  // True while anything of the station runs or is due: its threads, a STOP or close not yet
  // through (UI thread).
  bool Busy() const { return CycleRunning() || ResetRunning() || stopping_; }
  // Waits (pumping the caller's messages) until nothing of the station runs or is due (tests and
  // programs without a window).
  void WaitForThreads();

  // ---- Cycle steps (the cycle thread; public for tests) ----
  bool Refresh_Dev_Hid_Info();
  bool AutoMP_Check_Dev_Status();
  bool AutoMP_Polling_Dev();
  int Refresh_OneByone_Online_Dev(int p);
  bool AutoMP_Running_Dev();
  bool Check_Electric_Detect();
  bool Check_Pcie_Loop_Back();
  // The firmware check by formatting (the check thread).
  bool AutoMP_Check_FW_Test();
  bool AutoMP_Get_Dev_Drive_Info(bool letters);
  bool Format_Ssd_Device(const std::string& folder);
  // Fills the record's table of volumes (DiskTbl, ucDiskCnt) from the platform's volumes, one
  // entry per letter: its disk's device type and number, or 255 and 255 when the volume cannot
  // be asked. full: the table is emptied first; otherwise letters already listed are skipped.
  // (On Linux the mounted volumes carry the letters.)
  void Get_ALL_Disk_Number_Info(bool full);
  // Counts a cycle into five counters (cycles, -, -, link failures, production failures).
  void Statist_Dev_Err_Info(std::uint32_t statistics[5]);

 private:
  struct Worker {
    std::jthread thread;
    platform::StopSignal stop;
  };

  void Lock();
  void Unlock();
  // The main window's share of the lock alone, remembered in main_window_held_.
  void HoldMainWindow(bool hold);
  // The one place where board work starts (a cycle, the board reset, a port's power, the loader
  // clear before a run): only when neither thread runs and no command is on a board drive. Until
  // then it is left for the thread's end (which calls here) or the settle timer. A board thread
  // that ended first has its follow-up run here.
  void Proceed();
  // True while a command may be on a drive of the board: the main window's drive work. (A format
  // run of the firmware check is held at the power gate, for its own drive only.)
  bool CommandsOnBoardDrives();
  // Leaves `work` for Proceed and asks it at once.
  void ProceedWith(std::function<void()> work, bool cycle);
  // Asks the cycle, the board thread and the main window's work of the station to stop, drops
  // what they would have gone on with and leaves the reset for Proceed; `closed` runs after.
  void RequestStop(std::function<void()> closed);
  // START and the test button: the board reset, then the cycle.
  void ResetThenCycle();
  // The board reset on the board thread; `then` follows on the UI thread.
  void StartResetThread(std::function<void()> then);
  void StartBoardThread(std::function<void()> job, std::function<void()> then);
  // After timer 132's request: the next cycle, or the board's reset.
  void NextCycle();
  void StartCycleThread(bool check_fw);
  void StopCycleThread();
  void JoinPumping(Worker& worker, std::atomic<bool>& alive);
  // Posts Proceed to the UI thread (from a thread that ends).
  void SignalEnd();
  void AutoMP_Thread();
  void AutoMP_Reset_Thread();
  void AutoMP_CheckFW_Thread();
  // Tool type SORT: the check thread watches the SSDs that wait for a sorting result, once a
  // second, until every one has its verdict: the board's report of which ports are empty goes to
  // SettleSortingWaits on the UI thread.
  void AwaitSortingVerdicts();
  // UI thread: a port whose SSD the board reports empty is not checked; one whose drive left the
  // station (removed, replaced, no longer ready) or that has no result once the bound has passed
  // is FW-FAIL; each with a memo line. The cycle goes on once no port waits.
  void SettleSortingWaits(const std::array<bool, kAutoMpPortCount>& empty);
  // With the record held: when no port waits for a sorting result any more, the check ends and
  // the cycle goes on (the record is let go first).
  void EndSortingCheckWhenJudged(std::unique_lock<std::mutex>& record);
  // The drive bound to board port p is the one that ran there in this cycle's run.
  bool SameDriveAsRan(int p) const;
  // How long the sorting check waits for a result: a few of the settings' run time-outs.
  static std::uint64_t SortingVerdictBoundMs();
  void Memo(const std::string& line);
  void Show(int code, int p) {
    shown_[p].store(code);
    host_.ShowDevSts(code, p);
  }
  // The board's power commands as the station sends them: what the board confirms becomes the
  // port's known power (and its button's), a command it did not confirm leaves the power of
  // each port it may have changed unknown.
  bool PowerOn(int p);
  bool PowerOff(int p);
  bool PowerOffAll();
  void PowerAsked(int p, std::uint8_t asked);
  // The board answered (or did not) the command asked for.
  void PowerAnswered();
  void PowerConfirmed(int p, std::uint8_t power);
  // The tile of port p by the port's power as known now: ON-LINE, OFF-LINE or UNKNOWN.
  void ShowPower(int p);
  // Tiles still RUNNING (a link whose cycle or run has ended) show the port's power instead.
  void EndRunningTiles();
  // The watchdog ended the station's work: each tile shows what is known of its port. Returns
  // the board ports (1 to 8) whose power is not known, listed for the operator ("" for none).
  std::string ShowWhatIsKnown();
  // The drives a command is open on now, each as "SSD k (port n)" (its board port and station
  // port) or "port n" when it sits on no board port ("" when none).
  std::string DrivesHeldNames();
  // START, the test button and a port button while the station is busy: said, not dropped.
  void SayBusy(const std::string& what);
  // Waits in the cycle thread; false when a stop was requested.
  bool Wait(std::uint32_t ms);
  // The main window's discovery, asked from the cycle thread.
  void EnumerateDrives();
  bool ReadSettings(const AutoMpControls& controls, bool test);

  AutoMpHost& host_;
  Auto_MP_Info info_;
  Worker cycle_;
  Worker board_;
  std::atomic<bool> cycle_alive_{false};
  std::atomic<bool> board_alive_{false};
  // UI thread: the board work Proceed starts next (cycle_due_: it is a cycle), what follows the
  // board thread's job, a STOP or close not yet through, and what runs once it is.
  std::function<void()> next_;
  bool cycle_due_ = false;
  std::function<void()> board_then_;
  bool stopping_ = false;
  // The station holds the main window (set by the thread that asks for or gives back the hold).
  std::atomic<bool> main_window_held_{false};
  // The cycle waits for a discovery (its commands on the drives): the watchdog then names the drives.
  std::atomic<bool> discovering_{false};
  std::vector<std::function<void()>> closed_;
  // What a close the watchdog ended runs once the threads it stopped have ended (UI thread).
  std::vector<std::function<void()>> closed_after_watchdog_;
  void RunClosedAfterWatchdog();
  bool loader_clean_ = false;
  bool checking_fw_ = false;  // the cycle thread links for the firmware check  // the loader clear before a run (board thread, then UI thread)
  // Posted calls check it: a call that comes after the station has gone does nothing.
  std::shared_ptr<AutoMpStation*> self_ = std::make_shared<AutoMpStation*>(this);
  // Guards the record between the station's threads and the main window's calls (discovery's
  // Get_Dev_port, the run's verdicts, the sorting poll's results).
  std::mutex record_mutex_;
  // STOP and closing count here (UI thread), so that a handler that waited through one of them
  // knows the station's work has ended.
  unsigned stops_ = 0;
  // Per board port: its power as known now (kAutoMpPowerOn, kAutoMpPowerOff, or 0 while a change
  // is not confirmed), the power the board last confirmed (what its button shows), and the code
  // its tile shows.
  std::array<std::atomic<std::uint8_t>, kAutoMpPortCount> power_{};
  std::array<std::atomic<std::uint8_t>, kAutoMpPortCount> confirmed_{};
  std::array<std::atomic<int>, kAutoMpPortCount> shown_{};
  // The ports a power command under way was asked to change, and the power each had before.
  std::atomic<std::uint8_t> asking_{0};
  std::array<std::atomic<std::uint8_t>, kAutoMpPortCount> before_ask_{};
  // Per board port: the station port of the drive last linked there (-1: none), and the board
  // port being linked now (-1: none), for naming a drive the watchdog waited for.
  std::array<std::atomic<int>, kAutoMpPortCount> linked_drive_{};
  std::atomic<int> linking_{-1};
  // Per board port, under the record's lock: the drive the cycle's run judged there, as the main
  // window's records know it (its station port, the count of arrivals on that port, the serial
  // number the run gave it).
  struct RanDrive {
    bool valid = false;
    int port = -1;
    std::uint64_t arrivals = 0;
    std::string serial;
  };
  std::array<RanDrive, kAutoMpPortCount> ran_{};
  // UI thread: when the sorting check gives up waiting for results (system time).
  std::uint64_t sorting_deadline_ms_ = 0;
};

// Fields the UI thread and the cycle thread share, read and written whole.
inline std::uint8_t LoadFlag(std::uint8_t& field) {
  return std::atomic_ref<std::uint8_t>(field).load();
}
inline void StoreFlag(std::uint8_t& field, std::uint8_t value) {
  std::atomic_ref<std::uint8_t>(field).store(value);
}

}  // namespace station
