/*
 * Prepares drives for reading sorting results, watches drives that are still sorting, and turns
 * the stored results into text for the views. The timer poll reads each mapped drive's status
 * page, maps its state byte to screen and state changes, and on a pass may fetch the results
 * through GetRDTResult. The scan runs one worker thread per chosen slot; each prepares its drive,
 * stores a verdict and exit code in the slot's shared record, and wakes the waiting caller. The
 * view functions send no drive commands: they format their arguments or what is already in
 * g_SortResults, so results must be read first.
 */
#include "station/core/sorting/sort_scan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/device.h"
#include "platform/thread_control.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/config/image_files.h"
#include "qxlib/proc/gdp_load.h"
#include "qxlib/proc/mode_control.h"
#include "qxlib/proc/sort_pages.h"
#include "qxlib/proc/steps_results.h"
#include "qxlib/transport/vendor_commands.h"
#include "station/core/error_codes.h"
#include "station/core/run/run_state.h"

namespace {

// Callers may use `port` only when this returns true: a slot with no valid mapping leaves it
// untouched, while a mapped drive that is not ready still sets it.
bool SlotConnected(int slot, int& port) {
  const WORD mapped = g_DeviceToPortMap[slot];
  if (mapped == kUnmappedSlot || mapped >= kPortCount) return false;
  port = mapped;
  return PortDevInfo[port].dwDeviceReady != 0;
}

// Steps 3 to 5 of a drive's preparation: vendor commands, then the diagnostic firmware (or the
// running sorting firmware when GDPGetResult is 0). True when the result pages can be read.
bool PrepareDrive(BYTE port, const char* load_fail_trace) {
  // A failure here is only traced. The same command is repeated after the firmware step, and that
  // second outcome is the one that counts.
  if (!VP_EnableVendorCmd(port, 1)) DebugPrint("######### - 1 - [%d]Enable Vendor Cmd fail!\n", port);
  bool ready = false;
  // A non-zero GDPGetResult loads the diagnostic firmware whatever the drive is running. With 0, a
  // drive already in sorting mode keeps its firmware, and the load is only the fallback.
  if (AP_RDT_Param.GDPGetResult != 0) {
    if (VP_LoadGDP(port, 1, 1) == 1) {
      ready = true;
      DebugPrint("GDP mode Get Sort result , Port(%d)\n", port);
    } else {
      // The caller's text is used as a format string with the port as its one argument, so it may
      // hold at most one integer conversion.
      DebugPrint(load_fail_trace, port);
    }
  } else if (VP_GetCurrentMode(port) == kModeSorting) {
    ready = true;
    DebugPrint("RDT mode Get Sort result , Port(%d)\n", port);
  } else if (VP_LoadGDP(port, 1, 1) == 1) {
    // On the fallback path a successful load is not enough; the drive must also report that it is
    // in GDP mode.
    ready = VP_IsGDPMode(port);
    DebugPrint("GDP mode Get Sort result , Port(%d)\n", port);
  } else {
    DebugPrint(load_fail_trace, port);
  }
  // Vendor commands are enabled again because the firmware may just have been replaced. Failure
  // here overrides a successful load, since the result pages are read with these commands.
  if (!VP_EnableVendorCmd(port, 1)) {
    DebugPrint("######### - 1 - [%d]Enable Vendor Cmd fail!\n", port);
    ready = false;
  }
  return ready;
}

}  // namespace

// Maps the state byte of a "SORT" status page to what the poll has to do. States 1 and 0 store
// device status 3, the value the poll later looks for to keep itself running; the other states end
// the watch for their drive. Only state 4 asks for the results to be read.
SortStatusAction SortStatusRow(BYTE state) {
  using T = SortTimerAction;
  using W = SortWindowState;
  switch (state) {
    case 1:
      return {14, nullptr, 3, 1, T::kUnchanged, W::kBusy, "(RDT-Running)", kClYellow, false};
    case 4:
      return {15, "SORT_RESULT_PASS \n", 1, 4, T::kDisable, W::kIdle, "(RDT-Done)", kClLime, true};
    case 2:
      return {16, "SORT_RESULT_FAIL \n", 1, 2, T::kDisable, W::kIdle, "(RDT-Fail)", kClRed, false};
    case 0:
      return {14, "PROC_SORT_STATUS SORT FW In Preparation \n", 3, 1, T::kUnchanged, W::kUnchanged,
              "(RDT-In Preparation)", kClYellow, false};
    // Any state byte not listed above, 7 for example, is handled as a failed sort.
    default:
      return {16, "PROC_SORT_STATUS  not SORT ongoing string \n", 1, 2, T::kDisable, W::kIdle, "(RDT-Fail)", kClRed,
              false};
  }
}

namespace {
constexpr std::size_t kStatusPageBytes = 512;
std::atomic<bool> g_polling{false};

// Needs a buffer of at least 16 bytes; it does not check the size itself.
void TraceFirstBytes(const std::vector<BYTE>& r) {
  DebugPrint("%08X - %02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X \n", 0, r[0], r[1],
             r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14], r[15]);
}

// Reads a drive's status page: false when the read fails.
bool ReadStatusPage(BYTE port, std::vector<BYTE>& reply) {
  VP_EnableVendorCmd(port, 1);
  // The callers reuse one buffer for all slots. Clearing it keeps the "SORT" mark and state byte
  // of the previous drive from being taken for this one's.
  std::fill(reply.begin(), reply.end(), BYTE{0});
  return VP_PROC_GetRDTStatus(port, reply.data(), reply.size());
}
}  // namespace

// Returns false only when another poll is in progress, otherwise true, whatever the drives
// answered. The first pass applies each drive's state on its own; the second decides from all
// drives together whether polling continues.
bool SortStatusPoll(SortPollHost& host) {
  // The status reads pump messages; a tick that lands inside them must not start a second poll
  // that would interleave its exchanges with the same drives.
  bool expected = false;
  if (!g_polling.compare_exchange_strong(expected, true)) return false;
  host.SetBusy(true);
  std::vector<BYTE> reply(kStatusPageBytes, 0);
  for (int slot = 0; slot < kSlotCount; ++slot) {
    const WORD port = g_DeviceToPortMap[slot];
    if (port == kUnmappedSlot || port >= kPortCount) continue;
    DebugPrint("######### - g_DeviceToPortMap[%d] is %d\n", slot, port);
    bool read = false;
    // The work captures locals by reference and `read` is tested on the next line, so RunDriveWork
    // has to finish the work before it returns.
    host.RunDriveWork([&] { read = ReadStatusPage(static_cast<BYTE>(port), reply); });
    if (!read) continue;
    TraceFirstBytes(reply);
    // A drive that fails the read or lacks the mark keeps its earlier iStatus. If that was 3, the
    // second pass still counts it as sorting and the poll goes on.
    if (std::memcmp(reply.data(), "SORT", 4) != 0) {
      DebugPrint("VP PROC_SORT_STATUS return no log \n");
      continue;
    }
    const SortStatusAction a = SortStatusRow(reply[4]);
    host.ReportRdtState(port, a.report_code);
    if (a.trace != nullptr) DebugPrint("%s", a.trace);
    PortDevInfo[port].iStatus = a.dev_status;
    // RdtState, the timer and the busy state are shared by all drives, so here the last slot wins.
    // Example: slot 0 is running and slot 1 has passed; slot 1 switches the timer off, then the
    // second pass finds slot 0 at status 3 and switches it on again.
    AP_RDT_Param.RdtState = a.rdt_state;
    if (a.timer == SortTimerAction::kDisable) host.EnableTimer(false);
    if (a.window != SortWindowState::kUnchanged) host.SetBusy(a.window == SortWindowState::kBusy);
    host.ShowSlot(slot, a.label, a.colour);
    if (a.read_result && host.HmViewOn()) {
      std::vector<std::string> lines;
      // The result pages are many drive commands: off the window's thread like the status read.
      bool result = false;
      host.RunDriveWork([&] { result = GetRDTResult(static_cast<BYTE>(port), static_cast<BYTE>(slot), &lines); });
      if (result) host.ShowRdtSetting(lines);
      // Shown even when the read failed; only the setting lines depend on `result`.
      host.ShowHmResult(port, slot);
      host.ShowMainDetailPage();
    }
    host.PumpMessages();
  }
  bool sorting = false;
  // This pass must come after all slots have been handled, because it corrects what a finished
  // drive did to the shared state while another is still sorting.
  for (int slot = 0; slot < kSlotCount; ++slot) {
    const WORD port = g_DeviceToPortMap[slot];
    if (port == kUnmappedSlot || port >= kPortCount || PortDevInfo[port].iStatus != 3) continue;
    sorting = true;
    AP_RDT_Param.RdtState = 1;
    host.EnableTimer(true);
    host.SetBusy(true);
  }
  // No mapped drive is left sorting (its verdict came earlier, it left the station, or no drive
  // of the run reached the sorting line): nothing can end the poll later, so it ends here.
  if (!sorting) {
    host.EnableTimer(false);
    host.SetBusy(false);
  }
  // Every way out after the flag was taken has to clear it; an early return added above would turn
  // away all later polls.
  g_polling = false;
  return true;
}

// Acts only in tool mode 1. The poll's return value is ignored, so a tick that meets a running
// poll is dropped.
void SortStatusTick(SortPollHost& host) {
  if (AP_INIState.ToolMode != 1) return;
  DebugPrint("[____________________________________________]   SortStatusTimer Timer  work \n");
  SortStatusPoll(host);
}

// Checks once whether the connected drives answer with a sorting status. The outcome per drive
// goes only to the trace: true means at least one port was connected, not that a pattern loaded.
bool PollingRDT(SortPollHost& host) {
  if (g_nPortConnectedNum == 0) return false;
  host.SetBusy(true);
  std::vector<BYTE> reply(kStatusPageBytes, 0);
  for (int slot = 0; slot < kSlotCount; ++slot) {
    int port = 0;
    if (!SlotConnected(slot, port)) continue;
    bool read = false;
    host.RunDriveWork([&] {
      VP_EnableVendorCmd(static_cast<BYTE>(port), 1);
      DebugPrint("CheckRDTFW pass \n");
      read = ReadStatusPage(static_cast<BYTE>(port), reply);
    });
    if (!read) continue;
    TraceFirstBytes(reply);
    // The mark is tested before the state byte, which means nothing without it. State 7 is the one
    // value reported as a failed load.
    if (std::memcmp(reply.data(), "SORT", 4) != 0) {
      DebugPrint("VP PROC_SORT_STATUS return no log \n");
    } else if (reply[4] == 7) {
      DebugPrint("Load pattern Fail!\n");
    } else {
      DebugPrint("Load pattern Pass!\n");
    }
  }
  // Keeps the busy state on for at least a second, even when no slot was connected or answered.
  DelayMs(1000);
  host.SetBusy(false);
  return true;
}

// Turns a stored verdict into the look of a slot's panel. `read` matters only for a command
// failure, and an unknown verdict, such as that of a worker still running, yields a view with
// `finished` false.
SortVerdictView SortVerdictDisplay(int verdict, int port, bool read) {
  SortVerdictView v;
  // A verdict the drive's result gave: panel, caption, box and memo in its colour.
  const auto shown = [&](bool usable, std::uint32_t colour, const char* word) {
    v.panel_enabled = usable;
    v.panel_colour = colour;
    v.caption = FormatText("Port:%d - %s", port, word);
    v.group_enabled = usable;
    v.memo_colour = colour;
    v.summary_lines = usable;
    v.detail_enabled = usable;
  };
  switch (verdict) {
    case kSortVerdictNone:
      v.caption = FormatText("Port:%d - %s", port, "No Sorting Result");
      v.group_enabled = true;
      v.summary_lines = false;
      v.note = kNoSortResultNote;
      break;
    case kSortVerdictPass:
      shown(true, kClGreen, "Pass!");
      break;
    case kSortVerdictLost:
      shown(true, kClRed, "Lost!");
      break;
    case kSortVerdictFail:
      shown(true, kClRed, "Fail!");
      break;
    case kSortVerdictCommandFail:
      // Without a successful read the caption and red colour are still set, but the panel, group,
      // summary and details are disabled.
      shown(read, kClRed, "CMD Fail!");
      break;
    case kSortVerdictWarning:
      shown(true, kClYellow, "Warning");
      break;
    default:  // the worker did not finish
      v.finished = false;
      break;
  }
  return v;
}

// Lines after the heading pair the SLC value with the non-SLC one: loops of 3 and 5 give "Test
// Loop: 3 / 5".
std::vector<std::string> SortSummaryLines(const SortSummary& s) {
  return {FormatText("TBB: %d", s.wTotalBad),
          FormatText("FBB: %d", s.wFactoryBad),
          FormatText("PF: %d", s.wProgramFail),
          FormatText("EF: %d", s.wEraseFail),
          FormatText("ECC: %d", s.wEccFail),
          FormatText("MaxTemp: %d 'C", s.wMaxTemp),
          "==SLC / N-SLC==",
          FormatText("Test Loop: %d / %d", s.wSlcLoop, s.wNonSlcLoop),
          FormatText("ErrBit Th.: %d / %d", s.bSlcErrBitTh, s.bNonSlcErrBitTh)};
}

// Two separate signals are produced: `highlight` for the whole view, driven by the thresholds, and
// a flag per line that is set as soon as its count is not zero.
HmResultView HmResultInfo(WORD later_bad, const SortSummary& s) {
  HmResultView v;
  const INIStateRecord& r = AP_INIState;
  const struct {
    unsigned value;
    WORD threshold;
  } pairs[] = {{later_bad, r.HM_LBBTh}, {s.wProgramFail, r.HM_PFTh}, {s.wEraseFail, r.HM_EFTh}, {s.wEccFail, r.HM_ECCTh}};
  for (const auto& p : pairs) {
    // A threshold of 0 switches its check off, and reaching the threshold is enough. With HM_PFTh
    // at 5, 5 program failures highlight and 4 do not.
    if (p.threshold != 0 && p.value >= p.threshold) v.highlight = true;
  }
  v.lines = {{FormatText("[FW]LBB:%d", later_bad), later_bad != 0},
             {"[RDT]", false},
             {FormatText("TBB: %d", s.wTotalBad), false},
             {FormatText("PF: %d", s.wProgramFail), s.wProgramFail != 0},
             {FormatText("EF: %d", s.wEraseFail), s.wEraseFail != 0},
             {FormatText("ECC: %d", s.wEccFail), s.wEccFail != 0},
             {FormatText("HT: %d 'C", s.wMaxTemp), false}};
  return v;
}

// Builds one row per selected die from the stored results; a slot out of range gives an empty
// list.
std::vector<std::vector<std::string>> SortDieRows(int slot) {
  std::vector<std::vector<std::string>> rows;
  if (slot < 0 || slot >= kSlotCount) return rows;
  DebugPrint("ResultPanel1Click(%d)\n", slot);
  const bool quiet = AP_RDT_Param.DisDBG_SORT != 0;
  // At least 1, because it divides the firmware bank number below.
  const int max_bank = std::max<int>(1, AP_INIState.MaxPhyBank);
  const int dies_per_ce = std::max<int>(1, AP_FlashSet.ucDiePerCE);
  const int channels = std::min<int>(AP_INIState.MaxPhyChannel, kMaxChannels);
  // Uses the configured bank count rather than the raised one, so a setting of 0 gives no rows at
  // all.
  const int fw_banks = std::min(AP_INIState.MaxPhyBank * dies_per_ce, kMaxBanks);
  for (int channel = 0; channel < channels; ++channel) {
    for (int fw_bank = 0; fw_bank < fw_banks; ++fw_bank) {
      // Firmware banks run through all banks of one LUN before the next. With 4 banks, firmware
      // bank 6 is bank 2 of LUN 1.
      const int bank = fw_bank % max_bank;
      const int lun = fw_bank / max_bank;
      if (!qx::SortDieSelected(channel, fw_bank)) {
        if (!quiet && dies_per_ce < 2) {
          DebugPrint("[SORT]######## - Skip Ch %d, Bank %d, lun %d\n", channel, bank, lun);
        } else if (!quiet) {
          DebugPrint("[SORT]######## ucDiePerCE(%d) - Skip Ch %d, Bank %d, lun %d\n", dies_per_ce, channel, bank, lun);
        }
        continue;
      }
      // The store holds four banks and four LUNs; dies beyond it have no record to show.
      if (bank >= kSortStoreBanks || lun >= kSortStoreLuns) continue;
      const DieTestInfo& d = g_SortResults.m_aDevDieTestInfo[slot][channel][bank][lun];
      const BYTE mark = g_SortResults.m_aDevDieUnread[slot][channel][bank][lun];
      // The row names the die by its place, also when no record of it was read.
      std::vector<std::string> row = {std::to_string(rows.size() + 1), std::to_string(channel), std::to_string(bank),
                                      std::to_string(lun)};
      // The order of these values fixes the columns after the four place columns. Moving or
      // inserting one requires kSortDieRowResultColumn and the list's captions to follow.
      for (unsigned value :
           {unsigned{d.Plane0Num}, unsigned{d.Plane1Num}, unsigned{d.Plane2Num}, unsigned{d.Plane3Num},
            unsigned{d.TotalBadNum}, unsigned{d.FactoryBadNum}, unsigned{d.EraseFailNum}, unsigned{d.ProgramFailNum},
            unsigned{d.ECCFailNum}, unsigned{d.TestResult}, unsigned{d.tErase_SLC}, unsigned{d.tErase},
            unsigned{d.tProg_SLC}, unsigned{d.tProg}, unsigned{d.tRead_SLC}, unsigned{d.tRead}}) {
        row.push_back(std::to_string(value));
      }
      // A mark replaces only the result cell; the other cells still show what the record holds.
      if (mark == kDieUnread) row[kSortDieRowResultColumn] = "Unread";
      if (mark == kDieNoRecord) row[kSortDieRowResultColumn] = "No record";
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Lists the used error entries of a slot, numbered without gaps because the number comes from the
// rows already built.
std::vector<std::vector<std::string>> SortErrorRows(int slot) {
  std::vector<std::vector<std::string>> rows;
  if (slot < 0 || slot >= kSlotCount) return rows;
  for (const SortErrorEntry& e : g_SortResults.m_aSortErrList[slot]) {
    if (e.dwUsed != 0xFF) continue;
    std::vector<std::string> row = {std::to_string(rows.size() + 1), std::to_string(e.ucChannel),
                                    std::to_string(e.ucFwBank), std::to_string(e.ucLun), FormatText("0x%X", e.wBlockUnit)};
    // A plane without a block holds 0xFFFF. It gets an empty cell instead of none, so the later
    // columns stay in place.
    for (WORD block : e.wPlaneBlock) row.push_back(block == 0xFFFF ? "" : FormatText("0x%X", block));
    row.push_back(std::to_string(e.wPage));
    row.push_back(std::to_string(e.ucMaxErrBits));
    row.push_back(std::to_string(e.ucErrorType));
    row.push_back(std::to_string(e.ucAction));
    row.push_back(e.sTime);
    row.push_back(std::to_string(e.wFailLoop));
    row.push_back(std::to_string(e.ucReadLoop));
    row.push_back(std::to_string(e.wTsad));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Body of a scan worker. The return value says only whether the worker ended by itself or was
// marked meanwhile; whether the drive was good is told by SortStatus, which a marked worker leaves
// alone.
int GetSORTResultThread(BYTE port, BYTE slot) {
  if (port >= kPortCount || slot >= kSlotCount) return kWorkerEnded;
  SlotRun& run = g_SlotRun[slot];
  // Armed before the first drive command, so that preparation counts towards the time-out too. A
  // setting of 0 becomes 1 ms.
  ArmSlotWatchdog(slot, platform::NowMs() + std::max<DWORD>(AP_INIState.TimeOut, 1));
  AP_RDT_Param.SortStatus[slot] = kSortStatusRunning;
  bool ready = PrepareDrive(port, "######### - [%d]Load GDP fail!\n");
  std::array<BYTE, kInitBlockBytes> init{};
  // Run even after a failed preparation. From here on `ready` can only turn false, so a later
  // success does not hide an earlier failure.
  if (!VP_InitGDP(port, init)) {
    DebugPrint("######### - [%d]Initial GDP fail!\n", port);
    ready = false;
  }
  if (VC_GDP_CmdSwitchToLegacy(port) == 2) ready = false;
  // Stays the verdict when any preparation step failed and no results were read.
  BYTE verdict = kSortVerdictCommandFail;
  if (ready) {
    verdict = GetDeviceSortResult(port, slot);
    UpdaterRDTSetting(slot);
  }
  {
    // A worker ended by Stop or its time-out leaves the slot as they left it.
    std::lock_guard lock(run.mutex);
    // Clearing the deadline, testing the mark and storing the verdict share one lock, so a
    // time-out or Stop falls either wholly before them, and wins, or after them.
    run.deadline_ms = 0;
    if (run.marked) return kWorkerTerminated;
    AP_RDT_Param.SortStatus[slot] = verdict;
    switch (verdict) {
      case kSortVerdictNone:
        g_DevicePanelColor[slot] = kClSilver;
        break;
      case kSortVerdictPass:
        g_DevicePanelColor[slot] = kClYellow;
        g_DeviceStatusText[slot].Set("GDP");
        break;
      // A warning keeps the slot's present colour and text.
      case kSortVerdictWarning:
        break;
      default:
        g_DevicePanelColor[slot] = kClRed;
        g_DeviceStatusText[slot].Set("Fail");
        break;
    }
  }
  NotifySlotChanged(slot);
  return kWorkerEnded;
}

// Scans the selected, connected slots in parallel and returns when all started workers are done.
// It returns 1 in every case; failures show in messages, SortStatus and the trace.
int MultiGetSORTResult(RunHost& host) {
  ClearSortResults();
  for (auto& status : AP_RDT_Param.SortStatus) status = kSortStatusRunning;
  const int connected = g_nPortConnectedNum;
  host.UpdateUI2Struct();
  host.ChangeGlobalParameter();
  if (qx::CheckNandMemBin() != 1) DebugPrint("######### - ScanSortResult! - CheckNandMemBin\n");
  if (!VP_ReadGDPtoBuffer()) {
    host.Message("Read GDP to buffer fail!", true);
    DebugPrint("######### - Read GDP to buffer fail!\n");
  }

  bool chosen[kSlotCount] = {};
  bool started[kSlotCount] = {};
  int started_count = 0;
  // The loop ends once as many workers have started as ports are connected. A slot whose thread
  // could not be created does not count towards that.
  for (int s = 0; s < kSlotCount && started_count < connected; ++s) {
    DebugPrint("######### - 1 - [%d]g_SelectedDevice is 0x%02X\n", s, g_SelectedDevice.load());
    int port = 0;
    if (!SlotSelected(s) || g_DeviceToPortMap[s] == kUnmappedSlot) continue;
    DebugPrint("######### - g_DeviceToPortMap[%d] is %d\n", s, g_DeviceToPortMap[s].load());
    if (!SlotConnected(s, port)) continue;
    chosen[s] = true;
    SlotRun& run = g_SlotRun[s];
    // A worker of an earlier run or scan is done before its port is used again.
    if (run.thread.joinable()) run.thread.join();
    {
      std::lock_guard lock(run.mutex);
      run.marked = false;
      run.mark_code = 0;
      run.deadline_ms = 0;
      run.stop.Reset();
      // Has to be set before the thread starts: the wait loop takes any other value, such as one
      // left from an earlier scan, for a finished worker.
      run.exit_code = kThreadStillActive;
      run.production = false;
    }
    try {
      // The worker refers to `host` by reference, which holds because this function joins each
      // started worker before it returns.
      run.thread = std::jthread([&host, &run, port, s] {
        platform::ScopedStopSignal bind(run.stop);
        int code = 0;
        {
          // The drive is held for its scan: opened once, kept exclusively.
          platform::DriveHold hold(PortDevInfo[port].sDevicePath);
          code = GetSORTResultThread(static_cast<BYTE>(port), static_cast<BYTE>(s));
        }
        {
          std::lock_guard lock(run.mutex);
          // A marked slot keeps its exit code; the worker's late result must not replace it.
          if (!run.marked) run.exit_code = code;
        }
        host.Wake();
      });
      started[s] = true;
      ++started_count;
    } catch (const std::system_error&) {
      // `started` stays false, so this slot is neither waited for nor counted below.
      run.exit_code = kWorkerEnded;
      host.Message(FormatText("Create thread fail[%d]", s), false);
    }
  }

  // Wait for the started workers; each slot's watchdog marks it from its own thread, and the
  // panels are redrawn here once for each slot that timed out.
  bool timeout_drawn[kSlotCount] = {};
  for (;;) {
    bool running = false;
    for (int s = 0; s < kSlotCount; ++s) {
      if (!started[s]) continue;
      int mark = 0;
      {
        std::lock_guard lock(g_SlotRun[s].mutex);
        mark = g_SlotRun[s].mark_code;
      }
      // Tested before the exit code, so a slot that timed out and has already ended still gets its
      // redraw.
      if (mark == kCodeTimeout && !timeout_drawn[s]) {
        timeout_drawn[s] = true;
        host.UpdateDrawPanel();
      }
      if (g_SlotRun[s].exit_code != kThreadStillActive) continue;
      running = true;
    }
    if (!running) break;
    // A finishing worker wakes the loop at once; the 10 ms limit lets it notice marks set by
    // others.
    host.WaitForWake(std::chrono::milliseconds(10));
  }
  int ended = 0, stopped = 0;
  for (int s = 0; s < kSlotCount; ++s) {
    if (!started[s]) continue;
    // An exit code is published shortly before its thread returns, so the join is still needed.
    if (g_SlotRun[s].thread.joinable()) g_SlotRun[s].thread.join();
    if (g_SlotRun[s].exit_code == kWorkerEnded) ++ended;
    if (g_SlotRun[s].exit_code == kWorkerTerminated) ++stopped;
  }
  const char* pass = ended + stopped == connected ? "1" : "2";
  DebugPrint("######### - %s - nExitThread is %d\n", pass, ended);
  DebugPrint("######### - %s - nStopThread is %d\n", pass, stopped);
  for (int s = 0; s < kSlotCount; ++s) {
    if (chosen[s]) DebugPrint("######### - Close thread %d\n", s);
  }
  host.UpdateDrawPanel();
  return 1;
}

// Reads one drive's results on the calling thread, without the watchdog or a SortStatus verdict.
// True means the drive was prepared and the read attempted, since the verdict is not looked at. On
// false `setting_lines` is left unchanged; it may be null.
bool GetRDTResult(BYTE port, BYTE slot, std::vector<std::string>* setting_lines) {
  if (port >= kPortCount || slot >= kSlotCount) return false;
  if (!PrepareDrive(port, "Load GDP fail! \n")) return false;
  GetDeviceSortResult(port, slot);
  std::vector<std::string> lines = UpdaterRDTSetting(slot);
  if (setting_lines != nullptr) *setting_lines = std::move(lines);
  return true;
}
