// The per-drive production worker: serial number and EUI-64, vendor mode, the diagnostic
// firmware, then the enabled steps in their fixed order with the checks between them. Every
// write to the shared records goes through the slot's lock and is dropped once Stop or the
// time-out has marked the slot.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/device.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/base/usb_records.h"
#include "qxlib/proc/diag_programs.h"
#include "qxlib/proc/gdp_load.h"
#include "qxlib/proc/mode_control.h"
#include "qxlib/proc/steps_checks.h"
#include "qxlib/proc/steps_results.h"
#include "qxlib/proc/sys_reads.h"
#include "qxlib/tables/scan_records.h"
#include "qxlib/transport/vendor_commands.h"
#include "station/core/settings/auto_detect.h"
#include "station/core/error_codes.h"
#include "station/core/run/run_engine.h"

namespace {

// One size serves both the worker's response buffer and the page buffer of the sorting result
// check, so the read procedures get the same capacity from either.
constexpr std::size_t kResponseBytes = 256 * 1024;
constexpr int kMaxDiePositions = 8;  // bank positions of the 8 x 8 tables

// An empty text gives false, so MakeEui64 can hand an accepted text to std::stoull without it
// throwing for lack of a number.
bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One object carries one drive through one run. Run holds the drive and calls Flow, which may
// return at any point; End then turns what is left in failed_, the stop request and the slot's
// mark into the final result. The steps talk to each other through failed_ and the shared response
// buffer res_, and to the rest of the program through Put.
class Worker {
 public:
  // The references to the slot and port records are bound here by index, so slot and port must be
  // in range before a Worker is built; ExecuteDeviceThread checks that.
  explicit Worker(threadParam param)
      : p_(std::move(param)),
        port_(static_cast<BYTE>(p_.port)),
        slot_(p_.slot),
        run_(g_SlotRun[p_.slot]),
        rec_(PortDevInfo[p_.port]),
        res_(kResponseBytes, 0) {}

  // The inner braces end the hold's lifetime before End publishes the result, so the drive is no
  // longer held here when the slot shows pass or fail.
  int Run() {
    {
      // The drive is held for the whole run: opened once, kept exclusively, every command on it.
      platform::DriveHold hold(rec_.sDevicePath);
      // Only a busy drive is singled out. It is remembered rather than acted on, because Flow must
      // first reset the records of the previous run. With another open error the run goes on to
      // its first command.
      if (hold.Error() == platform::kErrorBusy) {
        held_by_ = hold.Refusal().empty() ? std::string("another program") : hold.Refusal();
      }
      Flow();
    }
    return End();
  }

 private:
  // Writes to shared records under the slot's lock; dropped once the slot is marked.
  template <typename F>
  void Put(F&& f) {
    {
      // The lock is let go before NotifySlotChanged is called, and a dropped write notifies
      // nobody. The function passed in runs with the lock held, so it must write the records
      // directly and not call Put, SetState or Status, which would take the same mutex again.
      std::lock_guard lock(run_.mutex);
      if (run_.marked) return;
      f();
    }
    NotifySlotChanged(slot_);
  }
  bool Stopped() const { return platform::StopRequested(); }
  void Status(const std::string& text) {
    Put([&] { g_DeviceStatusText[slot_].Set(text); });
  }
  // The share is a whole number: with p_.N at 3 each call adds 33, so three calls reach 99 and End
  // sets the final 100. A zero p_.N adds nothing instead of dividing by zero.
  void Progress() {
    const int share = p_.N > 0 ? 100 / p_.N : 0;
    Put([&] { g_DevicePercent[slot_] += share; });
  }
  // The states used here are 0 for a step not in this run, 2 for running, 1 for passed and -1 for
  // failed. The sorting line step also uses 3 once the drive is on the line.
  void SetState(int code, int state) {
    Put([&] { rec_.aStepState[code] = state; });
  }
  // failed_ is never cleared again, so each later Begin refuses its step. The codes are
  // overwritten by a second call, so the last failure reported is the one shown. The flag belongs
  // to the worker and is set even if the slot is marked and the write is dropped.
  void Fail(int code) {
    failed_ = true;
    Put([&] {
      rec_.dwErrorCode = code;
      rec_.dwFailCode = code;
    });
  }
  // The drive did not answer while it was prepared for its steps: it fails in the step it was to
  // take next, with that step's code and the step marked failed, and the error log says why.
  void FailBeforeStep(const char* reason, bool flash_module_done = false) {
    // The code is worked out first because it names both the failure and the step to mark. The
    // reason is kept as a pointer, so callers must pass text that outlives the run, such as a
    // literal. End takes a non-null reason as the sign to show the no-answer text.
    const int code = NextStep(flash_module_done);
    Put([&] { g_PortPrepareFailure[port_].store(reason); });  // not for a slot Stop or time-out ended
    Fail(code);
    SetState(code, -1);
    Progress();
  }
  // The first step of this run's flow that is enabled, from the flash module check on (or after
  // it); the flash module check when none is.
  int NextStep(bool flash_module_done) const {
    if (!flash_module_done && On(kCodeFlashModule)) return kCodeFlashModule;
    // This list must keep the order and the tool type conditions of Flow, or a failed preparation
    // would be blamed on the wrong step. For example, in the sorting type with only the download
    // and the RDT firmware check enabled, the preformat entry is gated off and the result is
    // kCodeDownload.
    const std::pair<int, bool> flow[] = {
        {kCodeBusInterface, true},   {kCodeFlashInterface, true}, {kCodeDramTest, true},
        {kCodePreformat, Mp()},      {kCodeEraseBlocks, !Mp()},   {kCodeDownload, true},
        {kCodeRwTest, Mp()},         {kCodeCheckTables, Mp()},    {kCodeCheckRdtFw, !Mp()},
        {kCodeSortingLine, !Mp()}};
    for (const auto& [code, gate] : flow) {
      if (gate && On(code)) return code;
    }
    return kCodeFlashModule;
  }
  // The details are the first kErrorDetailBytes of res_, so this has to run before the buffer is
  // cleared or used again. A code outside the table or a port without a buffer is passed over.
  void CopyDetail(int code) {
    if (code < 0 || code >= kStepCodeCount) return;
    Put([&] {
      if (ErrorDetailBuf[port_][code] != nullptr) std::memcpy(ErrorDetailBuf[port_][code], res_.data(), kErrorDetailBytes);
    });
  }
  // The start of Flow clears the first detail buffer only. This second one is blanked when the
  // preformat or the RDT firmware check fails, just before the failure is recorded.
  void ClearDetail2(int code) {
    Put([&] {
      if (ErrorDetailBuf2[port_][code] != nullptr) std::memset(ErrorDetailBuf2[port_][code], 0, kErrorDetailBytes);
    });
  }
  void ClearResponse() { std::fill(res_.begin(), res_.end(), BYTE{0}); }
  // This is a window on the start of res_ and not a buffer of its own: a jump command given this
  // span may overwrite response data, so anything still needed from res_ must be used first.
  std::span<BYTE, kIdentifyBytes> Identify() { return std::span<BYTE, kIdentifyBytes>(res_.data(), kIdentifyBytes); }
  bool On(int code) const { return AP_INIState.TestItemFlags[code] != 0; }
  // ToolMode 0 selects the branch with preformat, read/write test and table check. Any other value
  // selects the sorting branch with erase blocks, the RDT firmware check and the sorting line.
  bool Mp() const { return AP_INIState.ToolMode == 0; }
  // Zero counts as one die, since the value is used both as a factor in Positions and as a divisor
  // in BadBlockLimits.
  int DiesPerCe() const { return AP_FlashSet.ucDiePerCE == 0 ? 1 : AP_FlashSet.ucDiePerCE; }
  // Four banks with two dies each give 8 positions. Eight banks with two dies would give 16 and
  // are cut to 8, the bank size of the counters in BadBlockLimits.
  int Positions() const { return std::min(AP_INIState.MaxPhyBank * DiesPerCE(), kMaxDiePositions); }
  int DiesPerCE() const { return DiesPerCe(); }
  int Channels() const { return std::min<int>(AP_INIState.MaxPhyChannel, kMaxChannels); }
  // A map entry of 0xFF means no die. With several dies per CE the map has an entry for each
  // position; with one, the smaller map is used, and the bank is compared with kMaxCEs first so
  // that the map is not read past its end.
  bool DieAbsent(int channel, int bank) const {
    if (DiesPerCe() > 1) return AP_INIState.bOriDieMapMultiLun[channel][bank] == 0xFF;
    return bank >= kMaxCEs || AP_INIState.bOriDieMap[channel][bank] == 0xFF;
  }

  // Steps 1 and 2 of the common step pattern; true when the step's procedure is to run.
  bool Begin(int code, bool gate) {
    // A step that is not part of this run gets state 0 and no progress. After an earlier failure
    // the step is marked -1 without running, yet still adds its progress share. When this returns
    // true the step stays at 2 until its caller settles it, usually through Finish.
    if (!gate) {
      SetState(code, 0);
      return false;
    }
    SetState(code, 2);
    if (failed_) {
      SetState(code, -1);
      Progress();
      return false;
    }
    Status(ErrorCodeTable[code].sStepName);
    return true;
  }
  // On failure the code and details are written before the state, so whoever sees -1 finds the
  // explanation already in place. The flow is not ended here: later steps go through Begin, which
  // marks them failed.
  void Finish(int code, bool ok) {
    if (ok) {
      SetState(code, 1);
    } else {
      Fail(code);
      CopyDetail(code);
      SetState(code, -1);
    }
    Progress();
  }

  // The serial comes from one of three sources: modes up to 2 build it from the mask, 3 takes the
  // barcode and 4 waits for the drive. In any other mode, or with an empty barcode, the text
  // already in the record is kept.
  void SerialAndEui() {
    const INIStateRecord& own = p_.AP_INIState_Thread;
    DebugPrint("######### - [%d]AP_INIState_Thread.SerialNum is %s\n", p_.port, own.SerialNum.c_str());
    const int mode = AP_INIState.SNInputMode;
    std::string serial = rec_.sBurnedSerialNum;
    if (mode <= 2) {
      DebugPrint("######### - SerialNum Mask = %s \n", own.SerialNumString.c_str());
      serial = BuildSerialNumber(own.SerialNumString.str(), own.SerialNum.str(), own.SNTimeString.str(), own.SNLength);
      DebugPrint("######### - SN_temp = %s \n", serial.c_str());
      DebugPrint("######### - load SN = %s\n", serial.c_str());
    } else if (mode == 3) {
      const char* barcode = gJMGlobal.sBurnedSerialNum[p_.port];
      if (barcode[0] != '\0') {
        // The length is bounded by the size of one entry, so a barcode that fills its array
        // without a terminating zero is still read correctly.
        serial.assign(barcode, strnlen(barcode, sizeof gJMGlobal.sBurnedSerialNum[0]));
        DebugPrint("######### - gJMGlobal.sBurnedSerialNum[%d] is %s\n", p_.port, serial.c_str());
      }
    } else if (mode == 4) {
      // The drive's own serial number is read from it later in the run; until then the record
      // holds none, and nothing of the drive that was on this port before.
      serial.clear();
    }
    // The text the drive will keep, as the run's plan judged it (the EUI-64 is built from it too).
    serial = DriveSerialText(serial);
    Put([&] { std::snprintf(rec_.sBurnedSerialNum, sizeof rec_.sBurnedSerialNum, "%s", serial.c_str()); });
    if (mode == 4) {
      Put([&] { std::memset(rec_.sEUI64, 0, sizeof rec_.sEUI64); });  // made once the serial is read
    } else {
      // The result is not tested here because a failure also sets eui_failed_. Flow looks at that
      // flag after it has shown the start of the run, and ends the drive before any command.
      MakeEuiText();
    }
  }

  // False (code 23) when the serial cannot be turned into an EUI-64.
  bool MakeEuiText() {
    // The serial is read from the record, not passed in, so it must have been stored there first.
    // With EnZezavaSNtoEUI64 set the EUI-64 is derived from it; otherwise the configured text is
    // taken as it is and this cannot fail.
    std::string eui;
    if (AP_INIState.EnZezavaSNtoEUI64 != 0) {
      eui = MakeEui64(AP_OtSet.OUI.str(), rec_.sBurnedSerialNum);
      if (eui.empty()) {
        DebugPrint("######### - [%d]Serial number %s gives no EUI64\n", p_.port, rec_.sBurnedSerialNum);
        eui_failed_ = true;
        return false;
      }
      DebugPrint("######### - Zezava EUI64 is %s\n", eui.c_str());
    } else {
      eui = AP_INIState.EUI64.str();
      DebugPrint("######### - EUI64 is %s\n", eui.c_str());
    }
    Put([&] { std::snprintf(rec_.sEUI64, sizeof rec_.sEUI64, "%s", eui.c_str()); });
    return true;
  }

  // Both callers come here right after VP_PROC_GetSerialNumber has succeeded, and call MakeEuiText
  // next, which needs the serial written to the record here. The slot's serial text changes only
  // when the download step is enabled.
  void TakeDriveSerial() {
    const std::string serial = AP_Instance[port_].sDriveSerialNum;
    Put([&] { std::snprintf(rec_.sBurnedSerialNum, sizeof rec_.sBurnedSerialNum, "%s", serial.c_str()); });
    if (AP_INIState.TestItemFlags[kCodeDownload] != 0) Put([&] { g_DeviceSerialText[slot_].Set(serial); });
  }

  // An early return needs no cleanup, since End settles the result: a return after Fail ends as
  // failed, one after a stop request as stopped. Only a run that returns with neither passes.
  void Flow() {
    // The reset is one locked write, so no reader sees the new running status next to the old
    // error code.
    Put([&] {
      // The drive is on the sorting line only once this run's worker puts it there.
      g_PortRdtState[port_] = 0;
      rec_.iStatus = 2;
      rec_.iResult = 0;
      rec_.dwErrorCode = 0;
      rec_.dwFailCode = 0;  // no failure of an earlier run shows in this one
      // Nor may an earlier run's failure details explain this run's failure (a failure that
      // leaves no record then reads as none).
      for (int c = 0; c < kStepCodeCount; ++c) {
        if (ErrorDetailBuf[port_][c] != nullptr) std::memset(ErrorDetailBuf[port_][c], 0, kErrorDetailBytes);
      }
    });
    // A reason left from an earlier run would make End show the no-answer text for an ordinary
    // step failure.
    g_PortPrepareFailure[port_].store(nullptr);
    SetPortHeldBy(port_, held_by_);
    // The slot's views belong to this drive now, in either tool type.
    ClearSlotViews(slot_);
    // This comes before the next block, which shows the serial number from the record.
    SerialAndEui();
    Put([&] {
      g_DeviceStatusText[slot_].Set("Start");
      g_DevicePanelColor[slot_] = kColorRunning;
      g_DevicePercent[slot_] = 0;
      if (On(kCodeDownload)) g_DeviceSerialText[slot_].Set(rec_.sBurnedSerialNum);
    });
    // The watchdog is armed before the first command to the drive, so a drive that hangs in vendor
    // mode or in the firmware load is already covered.
    ArmWatchdog();
    // A drive that is to get a serial entered by barcode and has none (the box was dismissed)
    // fails before any command.
    // The same holds for an inherited serial number that the flow does not read (the sorting
    // tool type reads none).
    const bool no_serial = On(kCodeDownload) && ((AP_INIState.SNInputMode == 3 && rec_.sBurnedSerialNum[0] == '\0') ||
                                                 (AP_INIState.SNInputMode == 4 && !Mp()));
    if (no_serial) DebugPrint("######### - [%d]No serial number for the download\n", p_.port);
    // Fail is used and not FailBeforeStep, because the number is at fault and not the drive: no
    // step is marked and no preparation failure is stored.
    if (eui_failed_ || no_serial) {
      Fail(kCodeSerialNumber);
      return;
    }

    // A drive another program had as the run began is sent nothing: it fails before its first
    // step, naming the program.
    if (!held_by_.empty()) {
      DebugPrint("######### - [%d]Held by %s: not run\n", p_.port, held_by_.c_str());
      return FailBeforeStep(kHeldByAnotherProgram);
    }
    if (!VP_EnableVendorCmd(port_, 1)) {
      DebugPrint("######### - 1 - [%d]Enable Vendor Cmd fail!\n", p_.port);
      return FailBeforeStep("Enable Vendor Cmd fail");
    }
    Status("Initial");
    // This has to come before VP_LoadGDP, as the data is asked of the system firmware. The
    // function has already recorded its failure when it returns false.
    if (On(kCodeDownload) && Mp() && !SystemFirmwareData()) return;

    std::array<BYTE, kInitBlockBytes> init{};
    if (VP_LoadGDP(port_, 1, 1) != 1) {
      DebugPrint("######### - [%d]Load GDP fail!\n", p_.port);
      return FailBeforeStep("Load GDP fail");
    }
    // Vendor mode is enabled a second time because the load has put other firmware in charge. The
    // same call follows the jump to the system firmware elsewhere in this class.
    if (!VP_EnableVendorCmd(port_, 1)) {
      DebugPrint("######### - 2 - [%d]Enable Vendor Cmd fail!\n", p_.port);
      return FailBeforeStep("Enable Vendor Cmd fail");
    }
    if (!VP_InitGDP(port_, init)) {
      DebugPrint("######### - [%d]Initial GDP fail!\n", p_.port);
      return FailBeforeStep("Initial GDP fail");
    }

    if (Begin(kCodeFlashModule, On(kCodeFlashModule))) {
      ClearResponse();
      if (!VP_PROC_CheckFlashModule(port_, res_.data(), res_.size())) {
        // Unlike the later steps, a failure here ends the flow at once, so neither the GPIO check
        // nor any further step touches a drive whose flash module was refused.
        Fail(kCodeFlashModule);
        CopyDetail(kCodeFlashModule);
        SetState(kCodeFlashModule, -1);
        return;
      }
      SetState(kCodeFlashModule, 1);
      Progress();
    }
    // Only the value 2 is treated as failure. The flash module check is behind us by now, so the
    // flag makes NextStep start at the bus interface test.
    if (VC_GDP_CmdSwitchToLegacy(port_) == 2) return FailBeforeStep("SwitchToLegacy GDP fail", true);
    DelayMs(1500);
    // The stop request is looked at here and between later groups of steps, not inside a step, so
    // a running procedure finishes before the worker leaves.
    if (Stopped()) return;

    if (!GpioCheck()) return;
    // This fetches through the diagnostic firmware what SystemFirmwareData could not get, and so
    // must follow the load.
    if (On(kCodeDownload) && Mp() && !GdpReads()) return;
    if (On(kCodePreformat) && Mp() && !InheritanceChecks()) return;
    if (Stopped()) return;

    if (Begin(kCodeBusInterface, On(kCodeBusInterface))) {
      // The step details are cleared before the test so that a number left by an earlier step is
      // not read as belonging to this one.
      Put([&] { rec_.dwStepDetail = 0, rec_.ucStepDetail = 0; });
      ClearResponse();
      Finish(kCodeBusInterface, VP_PROC_BusInterfaceTest(port_, res_.data(), res_.size()));
    }
    if (Begin(kCodeFlashInterface, On(kCodeFlashInterface))) {
      Put([&] { rec_.dwStepDetail = 0, rec_.ucStepDetail = 0; });
      ClearResponse();
      BYTE detail = 0;
      const bool ok = VP_PROC_FlashInterfaceTest(port_, res_.data(), res_.size(), detail);
      // The detail is stored before Finish, so it is in the record by the time the step shows as
      // failed.
      Put([&] { rec_.dwStepDetail = detail, rec_.ucStepDetail = detail; });
      Finish(kCodeFlashInterface, ok);
    }
    // Calibration has no step state or progress share of its own. If it fails, an enabled DRAM
    // test is marked failed by Begin without running.
    if (AP_INIState.EnCalibration != 0 && !VP_Calibration(port_)) Fail(kCodeCalibration);
    if (Begin(kCodeDramTest, On(kCodeDramTest))) {
      Put([&] { rec_.dwStepDetail = 0, rec_.ucStepDetail = 0; });
      ClearResponse();
      BYTE detail = 0;
      const bool ok = VP_PROC_DramTest(port_, res_.data(), res_.size(), detail);
      Put([&] { rec_.dwStepDetail = detail, rec_.ucStepDetail = detail; });
      Finish(kCodeDramTest, ok);
    }
    if (Stopped()) return;

    // The search is made only if a later step calls for it. In the sorting type with only the
    // erase step enabled, RunSortingMode 1 needs it and RunSortingMode 2 does not.
    const bool loader_blocks = (On(kCodePreformat) && Mp()) || On(kCodeDownload) || On(9) ||
                               (On(kCodeEraseBlocks) && !Mp() && AP_RDT_Param.RunSortingMode != 2);
    if (loader_blocks) {
      Status("Get Loader Block");
      if (!failed_) {
        ClearResponse();
        if (!VP_PROC_GetLoaderBlock(port_, res_.data(), res_.size(), 0)) {
          Fail(kCodeLoaderBlock);
          CopyDetail(kCodeLoaderBlock);
        }
      }
      // This covers failures of earlier steps as well as of the search itself, so a drive that has
      // already failed is neither preformatted, erased nor downloaded to when loader blocks are
      // needed.
      if (failed_) return;
    }

    if (Begin(kCodePreformat, On(kCodePreformat) && Mp())) {
      const std::string serial = rec_.sBurnedSerialNum;
      Put([&] {
        std::memset(AP_Instance[port_].sSerialNum, 0, sizeof AP_Instance[port_].sSerialNum);
        // At most 20 characters are taken, and the memset before leaves the rest of the field
        // zero.
        std::snprintf(AP_Instance[port_].sSerialNum, sizeof AP_Instance[port_].sSerialNum, "%.20s", serial.c_str());
        rec_.dwStepDetail = 0;
      });
      // The options are tried in order and the first one set wins: with both EnFactoryBad and
      // EnInheritRDT set, the mode is kPreformatFactoryBad. With none set it is 0.
      const BYTE mode = AP_INIState.EnEraseSearch  ? kPreformatEraseSearch
                        : AP_INIState.EnFactoryBad ? kPreformatFactoryBad
                        : AP_INIState.EnInheritFW  ? kPreformatInheritLater
                        : AP_INIState.EnInheritRDT ? kPreformatInheritRdt
                                                   : 0;
      ClearResponse();
      const bool ok = VP_PROC_Preformat(port_, res_.data(), res_.size(), mode);
      if (!ok) ClearDetail2(kCodePreformat);
      Finish(kCodePreformat, ok);
    }
    if (Begin(kCodeEraseBlocks, !Mp() && On(kCodeEraseBlocks))) {
      ClearResponse();
      // On false, EraseBlocks has already recorded the code and the step's state, so nothing is
      // left to do here.
      if (!EraseBlocks()) return;
    }
    if (Stopped()) return;
    if (Begin(kCodeDownload, On(kCodeDownload))) {
      DebugPrint("######### - VP_PROC_DownloadProgram - pPortDevInfo->sBurnedSerialNum is %s\n", rec_.sBurnedSerialNum);
      DebugPrint("######### - VP_PROC_DownloadProgram - pPortDevInfo->sPSID is %s\n", rec_.sPSID);
      // A failed temperature check marks the download step but keeps its own code. Finish would
      // report the download's code instead, so the three calls are made separately.
      if (Mp() && VP_check_efuse_temperature(port_) != 1) {
        Fail(kCodeThermal);
        SetState(kCodeDownload, -1);
        Progress();
      } else {
        ClearResponse();
        Finish(kCodeDownload, VP_PROC_DownloadProgram(port_, res_.data(), res_.size(), rec_.sBurnedSerialNum,
                                                      rec_.sEUI64, rec_.sPSID));
      }
    }
    if (Begin(kCodeRwTest, On(kCodeRwTest) && Mp())) {
      ClearResponse();
      BYTE detail = 0;
      const bool ok = VP_PROC_RWTest(port_, res_.data(), res_.size(), detail);
      Put([&] { rec_.dwStepDetail = detail; });
      Finish(kCodeRwTest, ok);
    }
    if (Begin(kCodeCheckTables, On(kCodeCheckTables) && Mp())) {
      ClearResponse();
      BYTE detail = 0;
      const bool ok = VP_PROC_CheckTables(port_, res_.data(), res_.size(), detail);
      Put([&] { rec_.dwStepDetail = detail; });
      Finish(kCodeCheckTables, ok);
    }
    if (Stopped()) return;
    // The count is for display and cannot change the drive's result, so it is read even after a
    // failed step.
    if (Mp() && p_.EnHMUI == 1) HmBadUnits();
    if (Mp()) return;
    // Both functions are called for a failed drive too: they mark their own enabled steps as
    // failed without sending a command.
    CheckRdtFw();
    SortConnection();
  }

  // A TimeOut of 0 is raised to 1, so the deadline lies after the current moment. End sets the
  // deadline back to 0.
  void ArmWatchdog() { ArmSlotWatchdog(slot_, platform::NowMs() + std::max<DWORD>(AP_INIState.TimeOut, 1)); }

  // Data kept from the system firmware before the diagnostic firmware is loaded.
  bool SystemFirmwareData() {
    // A drive in diagnostic mode is first brought to the system firmware and vendor mode is
    // enabled there; one already in system mode is read directly, and any other mode is a failure.
    // The SMART data has no second attempt later, so its failure ends the run.
    if (AP_INIState.EnKeepSmartInfo != 0 && AP_INIState.EnInheritRDT == 0) {
      BYTE mode = VP_GetCurrentMode(port_);
      bool ok = true;
      if (mode == kModeGDP) {
        if (!VP_JumpToSystem(port_, Identify())) {
          DebugPrint("######### - Get SMART info failed! Port %d VP_JumpToSystem error\n", p_.port);
          ok = false;
        } else if (!VP_EnableVendorCmd(port_, 1)) {
          DebugPrint("######### - Get SMART info failed! Port %d Enable Vendor Cmd fail\n", p_.port);
          ok = false;
        } else {
          mode = kModeSystem;
        }
      } else if (mode != kModeSystem) {
        DebugPrint("######### - Get SMART info failed! Port %d is not in system mode.\n", p_.port);
        ok = false;
      }
      if (ok) {
        std::array<BYTE, kIdentifyBytes> log{};
        ok = VP_GetLogPage(port_, log, 2);
        Put([&] {
          BYTE* smart = AP_Instance[port_].pSmartLogBuf;
          // The copy takes kSmartLogBufBytes from a local block of kIdentifyBytes, so the first
          // constant must not be larger than the second.
          if (smart != nullptr) std::memcpy(smart, log.data(), kSmartLogBufBytes);
        });
        DumpToRawFolder("SMART.raw", log.data(), 512);
      }
      if (!ok) {
        Fail(kCodeSmartInfo);
        return false;
      }
    }
    if (AP_INIState.EnKeepEraseCount != 0 && AP_INIState.EnInheritRDT == 0) {
      // Zero means not read yet. If it is still zero when the diagnostic firmware runs, GdpReads
      // tries again, which is why a failed read here does not fail the drive.
      Put([&] { AP_Instance[port_].bEraseCountRead = 0; });
      const BYTE mode = VP_GetCurrentMode(port_);
      // The jump is attempted only from diagnostic mode, because && and || stop as soon as the
      // answer is known. A drive already in system mode gets no jump command.
      if (mode == kModeSystem || (mode == kModeGDP && VP_JumpToSystem(port_, Identify()))) {
        ClearResponse();
        const int read = VP_PROC_GetEraseCount(port_, res_.data(), res_.size(), true);
        Put([&] { AP_Instance[port_].bEraseCountRead = static_cast<BYTE>(read); });
      } else {
        DebugPrint("######### - Get erase count failed! Port %d is not in system mode.\n", p_.port);
        DebugPrint("######### - Try Get erase count in GDP mode next.\n");
      }
    }
    if (AP_INIState.SNInputMode == 4) {
      Put([&] { AP_Instance[port_].bSerialNumRead = 0; });
      // No jump is made for the serial number alone: it is read here if the drive is in system
      // mode by now, perhaps through a jump made above. Otherwise bSerialNumRead stays 0 and
      // GdpReads does the work.
      if (VP_GetCurrentMode(port_) == kModeSystem) {
        ClearResponse();
        const bool read = VP_PROC_GetSerialNumber(port_, res_.data(), res_.size(), true);
        Put([&] { AP_Instance[port_].bSerialNumRead = read ? 1 : 0; });
        if (read) {
          TakeDriveSerial();
          if (!MakeEuiText()) {
            Fail(kCodeSerialNumber);
            return false;
          }
        }
      } else {
        DebugPrint("######### - Get Serial Number failed! Port %d is not in system mode.\n", p_.port);
        DebugPrint("######### - Try Get Serial Number in GDP mode next.\n");
      }
    }
    return true;
  }

  // The pins must give the same code as the flash settings' wTimingClass, or the drive fails
  // before its first test step after the firmware switch. The second trace line shows bits 6 and 7
  // of byte 0 and bit 0 of byte 2: bytes 0x40, 0, 1 print as 101.
  bool GpioCheck() {
    std::array<BYTE, 16> gpio{};
    VP_GetGPIOValue(port_, gpio);
    DebugPrint("######### - GPIO is %x%x%x%x\n", gpio[0], gpio[1], gpio[2], gpio[3]);
    DebugPrint("######### - GPIO is %d%d%d\n", (gpio[0] >> 6) & 1, (gpio[0] >> 7) & 1, gpio[2] & 1);
    if (station::GpioCode(gpio) != AP_FlashSet.wTimingClass) {
      Fail(kCodeGpio);
      return false;
    }
    return true;
  }

  // Erase count and serial number read through the diagnostic firmware when the system
  // firmware could not give them.
  bool GdpReads() {
    // Only what is still marked as unread is fetched, so a value obtained from the system firmware
    // is not read twice. This is the last attempt, and a failure here ends the run.
    if (AP_INIState.EnKeepEraseCount != 0 && AP_INIState.EnInheritRDT == 0 && AP_Instance[port_].bEraseCountRead == 0) {
      ClearResponse();
      const int read = VP_PROC_GetEraseCount(port_, res_.data(), res_.size(), false);
      Put([&] { AP_Instance[port_].bEraseCountRead = static_cast<BYTE>(read); });
      if (read == 0) {
        Fail(kCodeEraseCount);
        return false;
      }
    }
    if (AP_INIState.SNInputMode == 4 && AP_Instance[port_].bSerialNumRead == 0) {
      ClearResponse();
      const bool read = VP_PROC_GetSerialNumber(port_, res_.data(), res_.size(), false);
      Put([&] { AP_Instance[port_].bSerialNumRead = read ? 1 : 0; });
      if (!read) {
        Fail(kCodeInheritSn);
        return false;
      }
      TakeDriveSerial();
      if (!MakeEuiText()) {
        Fail(kCodeSerialNumber);
        return false;
      }
    }
    return true;
  }

  // The record is three bytes followed by zeros: a missing block on channel 2, bank 5 gives E0 02
  // 05. It is built in res_, so the response held there is lost.
  void DetailMarker(BYTE marker, int channel, int bank) {
    ClearResponse();
    res_[0] = marker;
    res_[1] = static_cast<BYTE>(channel);
    res_[2] = static_cast<BYTE>(bank);
    CopyDetail(kCodeSortingResult);
  }

  // There are two depths of checking. EnInheritRDT without EnInheritSorting, or EnAutoInherit,
  // needs a result block on each die present and a pass from its contents. EnInheritRDT with
  // EnInheritSorting, and no EnAutoInherit, needs only the blocks to exist. With none of these
  // set, no result block is looked for and the answer is true.
  bool InheritanceChecks() {
    if (p_.EnHMUI == 1 && Hooks().GetDeviceSortResult) Hooks().GetDeviceSortResult(port_, static_cast<BYTE>(slot_));
    const bool check = (AP_INIState.EnInheritRDT != 0 && AP_INIState.EnInheritSorting == 0) || AP_INIState.EnAutoInherit != 0;
    const bool sorting = AP_INIState.EnInheritRDT != 0 && AP_INIState.EnInheritSorting != 0;
    if (!check && !sorting) return true;
    if (check) {
      DebugPrint("InheritRDT(%d-%d) or AutoInherit(%d)\n", AP_INIState.EnInheritRDT, AP_INIState.EnInheritSorting,
                 AP_INIState.EnAutoInherit);
      // The flags are set ahead of the per-die checks; a die without a block or with a refused
      // result sets them back to 0.
      Put([&] { AP_Instance[port_].bRsltBlkFound = 1, AP_Instance[port_].bInheritSortActive = 1; });
    } else {
      DebugPrint("InheritSorting(%d-%d)\n", AP_INIState.EnInheritRDT, AP_INIState.EnInheritSorting);
    }
    WORD blocks[kMaxChannels][kMaxBanks] = {};
    if (!VP_PROC_GetSortingResultBlock(port_, blocks)) {
      DebugPrint("[%d] - 1 - Check sorting result fail!\n", p_.port);
      Fail(kCodeSortingResult);
      return false;
    }
    for (int c = 0; c < kMaxChannels; ++c) {
      for (int b = 0; b < kMaxBanks; ++b) DebugPrint("wRsltBlk[%d][%d] = 0x %x\n", c, b, blocks[c][b]);
    }
    std::vector<BYTE> pages(kResponseBytes, 0);
    for (int c = 0; c < Channels(); ++c) {
      for (int b = 0; b < Positions(); ++b) {
        // A position without a die must be skipped before its block is looked at, as block 0
        // counts as a failure.
        if (DieAbsent(c, b)) continue;
        const WORD block = blocks[c][b];
        if (block == 0) {
          DebugPrint("[%d] - 2 - CH %d, Bank %d, Check sorting result fail!\n", p_.port, c, b);
          Put([&] { AP_Instance[port_].bRsltBlkFound = 0, AP_Instance[port_].bInheritSortActive = 0; });
          Fail(kCodeSortingResult);
          DetailMarker(0xE0, c, b);
          return false;
        }
        DebugPrint("Found BB C:%d,B:%d, BLK:0x%04X\n", c, b, block);
        if (!check) continue;
        // The buffer is cleared for each die so that the pages of the previous one cannot be taken
        // for this one's result.
        std::fill(pages.begin(), pages.end(), BYTE{0});
        const int result = VP_PROC_CheckSortingResult(port_, pages.data(), pages.size(), static_cast<BYTE>(c),
                                                      static_cast<BYTE>(b), block);
        if (result == kSortResultPass) continue;
        // With EnPartialTbl set these five results are accepted and the next die is checked.
        // Without it, a result of 70, for example, fails the drive with 70 as its error code.
        if (AP_INIState.EnPartialTbl != 0 &&
            (result == 69 || result == 70 || result == 83 || result == 84 || result == 90)) {
          DebugPrint("Skip Sort/RDT result fail!\n");
          continue;
        }
        Put([&] { AP_Instance[port_].bRsltBlkFound = 0, AP_Instance[port_].bInheritSortActive = 0; });
        Fail(result);
        DetailMarker(0xE1, c, b);
        return false;
      }
    }
    return true;
  }

  // The Erase Blocks step after its common start; false when the worker ends at once.
  bool EraseBlocks() {
    // A failed SPI erase does not stop the block erase that follows. It only sets failed_, which
    // keeps the later steps from running.
    if (AP_RDT_Param.RunSortingMode == 2 && VC_GDP_CmdEraseSPI(port_) != 1) {
      DebugPrint("######### - Error - Erase SPI!\n");
      Fail(kCodeEraseBlocks);
      CopyDetail(kCodeEraseBlocks);
      SetState(kCodeEraseBlocks, -1);
    }
    bool ok = false;
    if (AP_INIState.EraseAllType != 0) {
      WORD blocks[kMaxChannels][kMaxBanks] = {};
      if (!VP_PROC_GetSortingResultBlock(port_, blocks)) {
        DebugPrint("[%d] - 1 - Get sorting result fail!\n", p_.port);
        Fail(kCodeSortingResult);
        SetState(kCodeEraseBlocks, -1);
        return false;
      }
      // The block table is stored before the erase procedure is called, as that procedure is given
      // nothing but the port.
      Put([&] { std::memcpy(AP_RDT_Param.RsltBlk[port_], blocks, sizeof blocks); });
      if (AP_RDT_Param.DisDBG_SORT == 0) {
        for (int c = 0; c < kMaxChannels; ++c) {
          for (int b = 0; b < kMaxBanks; ++b) DebugPrint("Parse SortingResult RsltBlk[%d][%d] = 0x%X\n", c, b, blocks[c][b]);
        }
      }
      ok = VP_PROC_EraseAllBlock(port_);
    } else {
      BYTE status = 0;
      ok = VP_GDP_ExecProg(port_, 1, 1, &status, 1);
      // The limits are checked even when the erase program failed, which also brings BadInfo up to
      // date. The check can turn a pass into a failure but not the reverse.
      if (AP_INIState.CheckEraseAllBBNum != 0 && !BadBlockLimits()) ok = false;
    }
    if (ok) {
      DebugPrint("Erase all pass \n");
      // A failed SPI erase keeps the drive failed with its code; the step's own state shows the erase.
      SetState(kCodeEraseBlocks, 1);
      Progress();
    } else {
      Finish(kCodeEraseBlocks, false);
    }
    return true;
  }

  // The drive's defect list is turned into a count per channel, bank and plane. The counts are
  // stored in BadInfo and compared with a limit; a list that cannot be read counts as over the
  // limit.
  bool BadBlockLimits() {
    ClearResponse();
    if (VC_GDP_CmdGetDefectBadTab(port_, res_.data(), 32) != 1) return false;
    std::vector<DWORD> list(kScanListWords, 0);
    // The 32 sectors hold 16384 bytes, or 4096 words, so kScanListWords must be at least 4096.
    std::memcpy(list.data(), res_.data(), 32 * 512);
    MergeScanRecords(list.data());
    WORD counters[kMaxChannels][kMaxDiePositions][kMaxPlanes] = {};
    const int planes = std::min<int>(AP_FlashSet.ucPlanes, kMaxPlanes);
    // With 2048 blocks, two dies and four planes there are 2048 / 2 / 4 = 256 units. Zero planes
    // give zero units instead of a division by zero.
    const int units = planes == 0 ? 0 : AP_FlashSet.wBlocks / DiesPerCe() / planes;
    for (int u = 0; u < units; ++u) {
      for (int c = 0; c < Channels(); ++c) {
        for (int b = 0; b < Positions(); ++b) {
          if (DieAbsent(c, b)) continue;
          // The list ends at its first zero word. It is searched again for each unit and die, so
          // records of absent dies or of units past the range are never counted.
          for (std::size_t i = 0; i < list.size() && list[i] != 0; ++i) {
            const DWORD r = list[i];
            // A record packs the unit in bits 0 to 15, a plane mask in 16 to 19, the bank in 24 to
            // 26 and the channel in 29 to 31. 0x450E0012 is channel 2, bank 5, unit 0x12, mask
            // 0xE.
            if ((r & 0xFFFF) != static_cast<DWORD>(u) || static_cast<int>(r >> 29) != c ||
                static_cast<int>((r >> 24) & 7) != b) {
              continue;
            }
            const DWORD mask = (r >> 16) & 0xF;
            DebugPrint("%08X\n", r);
            DebugPrint("Ch %x , Bank %x, State 0x%x, CurBU 0x%x \n", c, b, mask, u);
            for (int pl = 0; pl < planes; ++pl) {
              // A clear bit is what counts as bad: mask 0xE has only bit 0 clear, so one is added
              // to plane 0. Bits above the plane count are ignored.
              if ((mask & (1u << pl)) == 0) ++counters[c][b][pl];
            }
            ++records_counted_;
          }
        }
      }
    }
    DebugPrint("COUNT=%d\n", records_counted_);
    // The whole table is written under one lock, so a reader does not see the counts of two runs
    // mixed.
    Put([&] {
      for (int c = 0; c < Channels(); ++c) {
        for (int b = 0; b < Positions(); ++b) {
          for (int pl = 0; pl < planes; ++pl) {
            DebugPrint("BadInfo[%d][%d][%d] = %d \n", c, b, pl, counters[c][b][pl]);
            AP_INIState.BadInfo[port_][c][b][pl] = counters[c][b][pl];
            DebugPrint("BadInfo[%d][%d][%d][%d] = %d \n", p_.port, c, b, pl, counters[c][b][pl]);
          }
        }
      }
    });
    if (AP_INIState.EnPartialTbl == 0) {
      DebugPrint("AP_RDT_Param.wRdtMaxBadBlockPerPlane =%d\n", AP_RDT_Param.SortMaxBadBlockPerPlane);
      for (int c = 0; c < Channels(); ++c) {
        for (int b = 0; b < Positions(); ++b) {
          for (int pl = 0; pl < planes; ++pl) {
            DebugPrint("BadInfo[%d][%d][%d] = %d \n", c, b, pl, counters[c][b][pl]);
            // Reaching the limit is already too many: with a limit of 40, a plane with 39 bad
            // blocks passes and one with 40 fails.
            if (counters[c][b][pl] >= AP_RDT_Param.SortMaxBadBlockPerPlane) return false;
          }
        }
      }
      return true;
    }
    DWORD total = 0;  // 32 bits: a 16-bit sum could wrap below the limit
    for (int c = 0; c < Channels(); ++c) {
      for (int b = 0; b < Positions(); ++b) {
        for (int pl = 0; pl < planes; ++pl) {
          DebugPrint("BadInfo[%d][%d][%d] = %d \n", c, b, pl, counters[c][b][pl]);
          total += counters[c][b][pl];
        }
      }
    }
    DebugPrint("wtotalbad =%u\n", total);
    DebugPrint("AP_RDT_Param.wAllBadBlockPerDrive =%d\n", AP_RDT_Param.SortAllBadBlockPerDrive);
    // With EnPartialTbl set the planes are not judged one by one; only the drive's sum counts, and
    // it too must stay below its limit.
    return total < AP_RDT_Param.SortAllBadBlockPerDrive;
  }

  // Any command that fails before the count leaves the displayed number as it was and does not
  // fail the drive.
  void HmBadUnits() {
    if (!VP_JumpToSystem(port_, Identify()) || !VP_EnableVendorCmd(port_, 1)) return;
    ClearResponse();
    if (!VP_ReadInfoPage(port_, res_.data(), res_.size())) return;
    BadUnitCounters counters = {};
    DWORD totals[kBadUnitKinds] = {};
    ClearResponse();
    VP_GetSysBadUnits(port_, res_.data(), res_.size(), counters, totals);
    // totals[0] is left out of the sum: totals of 9, 1, 2, 3 and 4 give 10.
    const auto sum = static_cast<std::uint16_t>(totals[1] + totals[2] + totals[3] + totals[4]);
    Put([&] { g_DeviceSysBadCount[slot_] = sum; });
  }

  void CheckRdtFw() {
    if (!Begin(kCodeCheckRdtFw, On(kCodeCheckRdtFw))) return;
    ClearResponse();
    if (!CheckRDTFW(port_, Identify())) {
      ClearDetail2(kCodeCheckRdtFw);
      Finish(kCodeCheckRdtFw, false);
      return;
    }
    // The drive gets four seconds after the firmware check before vendor mode is enabled again and
    // the status is asked for.
    platform::SleepMs(4000);
    VP_EnableVendorCmd(port_, 1);
    // CheckRDTFW was given the start of this same buffer, so its bytes are wiped before the status
    // is read and cannot pass for a status record.
    std::fill_n(res_.begin(), 512, BYTE{0});
    int state = 1;
    if (VP_PROC_GetRDTStatus(port_, res_.data(), res_.size())) {
      DebugPrint("%08X - %02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X \n", 0, res_[0],
                 res_[1], res_[2], res_[3], res_[4], res_[5], res_[6], res_[7], res_[8], res_[9], res_[10], res_[11],
                 res_[12], res_[13], res_[14], res_[15]);
      // The answer counts as a log only if it begins with the letters SORT. Then byte 4 decides: 7
      // marks the step failed, any other value leaves it passed.
      if (std::memcmp(res_.data(), "SORT", 4) == 0) {
        if (res_[4] == 7) {
          DebugPrint("Load pattern Fail!\n");
          state = -1;
        } else {
          DebugPrint("Load pattern Pass!\n");
        }
      } else {
        DebugPrint("VP PROC_SORT_STATUS return no log \n");
        state = -1;
      }
    }
    SetState(kCodeCheckRdtFw, state);
    Progress();
  }

  // The cases are those of Begin, written out because the status text must show the firmware load
  // first and the step's name only after the jump has succeeded.
  void SortConnection() {
    if (!On(kCodeSortingLine)) {
      SetState(kCodeSortingLine, 0);
      return;
    }
    if (failed_) {
      SetState(kCodeSortingLine, -1);
      Progress();
      return;
    }
    Status("Loading Sorting FW...");
    ClearResponse();
    if (!VP_JumpToSorting(port_, Identify())) {
      DebugPrint("######### - VP_JumpToSorting!\n");
      SetState(kCodeSortingLine, -1);
      Progress();
      return;
    }
    DebugPrint("GO SortingSATALine \n");
    SetState(kCodeSortingLine, 2);
    Put([&] { g_PortRdtState[port_] = 1; });
    Status(ErrorCodeTable[kCodeSortingLine].sStepName);
    // Flow set this to 0 at the start, so reading 1 proves that the write above was not dropped.
    // If Stop or the time-out marked the slot in between, it is still 0 and the step is not shown
    // as connected.
    if (g_PortRdtState[port_] == 1) {
      Put([&] {
        rec_.aStepState[kCodeSortingLine] = 3;
        rec_.iStatus = 3;
      });
    } else {
      Fail(kCodeSortingLine);
      SetState(kCodeSortingLine, -1);
    }
    Progress();
  }

  // The mark is tested and the result written under one lock, so Stop or the time-out cannot come
  // in between. If the slot was marked first, the records are left as they are and the worker
  // reports itself terminated. Put is not used because the lock is already held.
  int End() {
    bool ended = false;
    {
      std::lock_guard lock(run_.mutex);
      run_.deadline_ms = 0;
      if (!run_.marked) {
        ended = true;
        // Asked to stop without a mark (the workers joined as the station closes): the flow left
        // its steps undone, so the drive ends stopped, never passed.
        if (!failed_ && Stopped()) {
          failed_ = true;
          rec_.dwErrorCode = kCodeStop;
          rec_.dwFailCode = kCodeStop;
        }
        if (failed_) {
          rec_.iStatus = -1;
          rec_.iResult = -1;
          const bool no_answer = g_PortPrepareFailure[port_].load() != nullptr;
          // The holder is tested first, because a held drive also has a preparation failure stored
          // and would otherwise show the no-answer text.
          g_DeviceStatusText[slot_].Set(!held_by_.empty() ? HeldDisplayText(rec_.dwFailCode, held_by_)
                                        : no_answer       ? NoAnswerDisplayText(rec_.dwFailCode)
                                                          : ErrorDisplayText(rec_.dwFailCode));
          g_DevicePanelColor[slot_] = kColorFail;
        } else {
          rec_.iStatus = 1;
          rec_.iResult = 1;
          g_DeviceStatusText[slot_].Set("Pass");
          g_DevicePanelColor[slot_] = kColorPass;
        }
        g_DevicePercent[slot_] = 100;
        run_.exit_code = kWorkerEnded;
      }
    }
    if (!ended) return kWorkerTerminated;
    NotifySlotChanged(slot_);
    return kWorkerEnded;
  }

  // Members are initialised in the order they are declared, and port_, slot_, run_ and rec_ are
  // all read from p_, so it must stay first.
  threadParam p_;
  BYTE port_;
  int slot_;
  SlotRun& run_;
  PortDevInfoRecord& rec_;
  // Nearly all procedures share this buffer. A step clears it before its procedure runs, so that
  // CopyDetail cannot store a previous step's bytes as this step's details.
  std::vector<BYTE> res_;
  bool failed_ = false;
  std::string held_by_;  // the program that had the drive as the run began
  bool eui_failed_ = false;
  int records_counted_ = 0;
};

}  // namespace

// Each # takes the next serial character, each % the next time character, and others are copied:
// mask AB%%#### with time 25 and serial 0042 gives AB250042. When a source runs out the text ends
// there, later fixed characters included: A##B with serial 1 gives A1.
std::string BuildSerialNumber(const std::string& mask, const std::string& serial, const std::string& time_text,
                              int length) {
  std::string out;
  std::size_t next_serial = 0;
  std::size_t next_time = 0;
  for (char c : mask) {
    if (c == '#') {
      if (next_serial >= serial.size()) break;
      out += serial[next_serial++];
    } else if (c == '%') {
      if (next_time >= time_text.size()) break;
      out += time_text[next_time++];
    } else {
      out += c;
    }
  }
  // A longer text is cut at its end, so the last serial characters are what is lost. A negative
  // length means no limit.
  if (length >= 0 && out.size() > static_cast<std::size_t>(length)) out.resize(length);
  return out;
}

std::string DriveSerialText(const std::string& serial) {
  // The cut comes before the spaces are removed, since it can leave a space at the end that was
  // inside the longer text. Leading spaces are kept.
  std::string text = serial.substr(0, std::min(serial.size(), kDriveSerialWidth));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The number becomes ten upper-case hex digits after the OUI: serial 255 adds 00000000FF. Ten
// digits hold 40 bits, so 1099511627775 is the largest serial accepted. The limit of 13 characters
// keeps std::stoull from overflowing. An empty result means that no EUI-64 can be made.
std::string MakeEui64(const std::string& oui, const std::string& serial) {
  if (!AllDigits(serial) || serial.size() > 13) return {};
  const unsigned long long value = std::stoull(serial);
  if (value >= (1ull << 40)) return {};
  char text[40];
  std::snprintf(text, sizeof text, "%s%010llX", oui.c_str(), value);
  return text;
}

// The indexes are checked before the Worker is built, since its constructor already uses them on
// the slot and port tables. A bad index touches no record and returns kWorkerEnded.
int ExecuteDeviceThread(threadParam param) {
  if (param.slot < 0 || param.slot >= kSlotCount || param.port < 0 || param.port >= kPortCount) return kWorkerEnded;
  Worker worker(std::move(param));
  return worker.Run();
}
