#include "utility/core/refresh.h"

#include <optional>

#include "platform/device.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"
#include "qxlib/config/sys_param.h"
#include "qxlib/proc/mode_control.h"
#include "utility/core/drive_list.h"
#include "utility/core/report.h"
#include "utility/core/uart_log.h"

namespace ellisk {

std::string g_SystemInfoPath;
std::string g_UartLogPath;

void DriveContext::Section(const std::string& title, const std::string& body) const {
  if (!save_mode) return;
  if (!AppendSection(system_info_path, title, body)) write_failed->store(true);
}

int GaugeStep(int step, bool save_mode, int device_count) {
  if (!save_mode) return step;
  return device_count > 0 ? step / device_count : step;
}

DriveContext MakeDriveContext(BYTE k, bool save_mode, int device_count, const std::string& save_folder,
                              const std::tm& now) {
  DriveContext context;
  context.drive = k;
  context.save_mode = save_mode;
  context.device_count = device_count;
  if (!save_mode) return context;
  const ReportPaths paths =
      CreateReportFiles(save_folder, AP_Instance[k].dwDiskNumber, g_DeviceListInfo[k].sSerialNum, now);
  context.folder = paths.folder;
  context.system_info_path = paths.system_info;
  context.uart_log_path = paths.uart_log;
  if (!paths.created) context.write_failed->store(true);
  DebugPrint("UARTlogfilepath = %s", paths.uart_log.c_str());
  return context;
}

void RecordUnreadDrive(const DriveContext& context, const std::string& reason) {
  if (!context.save_mode) return;
  if (!AppendText(context.system_info_path, reason + "\n")) context.write_failed->store(true);
  std::error_code ignored;
  std::filesystem::remove(context.uart_log_path, ignored);
}

void DiscardReport(DriveContext& context) {
  if (!context.save_mode || context.folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(context.system_info_path, ignored);
  std::filesystem::remove(context.uart_log_path, ignored);
  std::filesystem::remove(context.folder, ignored);  // only when empty: nothing of others goes with it
  context.folder.clear();
}

std::string SaveEndText(const std::vector<SaveOutcome>& outcomes) {
  std::string saved;
  std::string unread;
  std::string unwritten;
  for (const SaveOutcome& o : outcomes) {
    const std::string name = std::to_string(o.disk_number) + " " + o.serial;
    if (o.write_failed) unwritten += "\n" + name;
    if (!o.not_read.empty()) {
      unread += "\n" + name + ": " + o.not_read;
      if (!o.write_failed && !o.folder.empty()) unread += " (said in " + o.folder + ")";
      continue;
    }
    if (o.write_failed) continue;
    saved += "\n" + name + ": " + o.folder;
    for (const std::string& note : o.notes) saved += "\n    " + note;
    if (o.no_uart_log) saved += "\n    No UART log: the drive's log was empty.";
  }
  std::string text = "Save is finished.";
  if (!saved.empty()) text += "\n\nSaved:" + saved;
  if (!unread.empty()) text += "\n\nNot read:" + unread;
  if (!unwritten.empty()) text += "\n\nThe report folder or files of these drives could not be written:" + unwritten;
  return text;
}

BadBlockStep MakeBadBlockStep(const SystemTableBuffers& tables, WORD* map) {
  if (map == nullptr) return {};
  return [tables, map](const DriveContext& context) {
    const BadBlockReport report = ParseBadBlockInfo(context.drive, tables, map);
    if (report.walked) context.Section("Bad Block Info", report.Section());
    return BadBlockTexts{report.summary, report.detail};
  };
}

namespace {

// True when another drive answers at the listed position (the listed one was there when the
// refresh began). A drive that does not answer is no proof of another drive: what it gave stays.
bool AnotherDriveAnswers(BYTE drive, const WorkerSinks& sinks) {
  std::array<BYTE, kIdentifyBytes> identify{};
  if (CheckListedDrive(drive, identify.data()) != ListedDrive::kChanged) return false;
  if (sinks.drive_changed) sinks.drive_changed(kDriveChangedText);
  return true;
}

}  // namespace

void RunWorker(const DriveContext& context, const BadBlockStep& bad_blocks, const std::function<bool()>& stop,
               const WorkerSinks& sinks) {
  // The drive is held for the worker's reads, as for the refresh that started it: opened once,
  // its disk locked, so its commands cost no open each and nothing of another program crosses them.
  std::optional<platform::DriveHold> hold;
  if (context.drive < kMaxDrives && AP_Instance[context.drive].pDevicePath != nullptr) {
    hold.emplace(AP_Instance[context.drive].pDevicePath);
  }
  BadBlockTexts texts;
  if (bad_blocks) {
    texts = bad_blocks(context);
    if (AnotherDriveAnswers(context.drive, sinks)) return;
  } else {
    texts.detail = kNoBadBlockInfoText;  // no buffers to walk the tables in
  }
  if (sinks.bad_block_summary) sinks.bad_block_summary(texts.summary);
  if (sinks.detailed_bad_block_info) sinks.detailed_bad_block_info(texts.detail);

  UartLogHooks hooks;
  hooks.stop = stop;
  // What the log read has to say comes once the drive it was read from is known to be the listed one.
  std::vector<std::string> messages;
  hooks.message = [&messages](const std::string& text) { messages.push_back(text); };
  if (context.save_mode) {
    hooks.chunk = [&context](const std::string& text) {
      BYTE* buffer = g_DeviceListInfo[context.drive].aUartLogBuf;
      std::memset(buffer, 0, kUartLogBufBytes);
      std::memcpy(buffer, text.data(), std::min(text.size(), kUartLogBufBytes - 1));
      if (!AppendText(context.uart_log_path, text)) context.write_failed->store(true);
    };
  }
  const std::string log =
      ParseUartLogInfo(context.drive, UartChunkSectors(qx::DriveFlashSet(context.drive)), hooks);
  if (AnotherDriveAnswers(context.drive, sinks)) return;
  for (const std::string& text : messages) {
    if (sinks.message) sinks.message(text);
  }
  if (sinks.uart_log) sinks.uart_log(log);
}

}  // namespace ellisk
