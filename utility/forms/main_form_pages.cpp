// The information pages a refresh draws (SMART at step 13; SSD, flash, erase count and firmware
// parameters at step 15) and the worker's bad-block step. The page builders of utility/core read
// the drive and return lines or cells; these handlers copy them into the controls and, in save
// mode, append the sections to the drive's report.
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <cstring>
#include <optional>

#include "qxlib/base/trace.h"
#include "qxlib/config/sys_param.h"
#include "qxlib/proc/mode_control.h"
#include "qxlib/proc/sys_reads.h"
#include "qxlib/transport/vendor_commands.h"
#include "utility/core/bad_block_pages.h"
#include "utility/core/device_buffers.h"
#include "utility/core/device_info.h"
#include "utility/core/fw_param_page.h"
#include "utility/core/smart_pages.h"
#include "utility/core/ssd_pages.h"
#include "utility/forms/main_form.h"

namespace {

// 256 KiB, or 512 sectors of 512 bytes. The handlers below clear, dump and check reads against
// this size, so the page passed to ShowSSDInfo and ShowEraseCount must hold at least this many
// bytes.
constexpr std::size_t kPageBytes = 262'144;

// The length is passed on its own, so a zero byte inside a drive's text does not end it, and each
// byte becomes one character whatever the locale.
QString Latin1(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Appends without clearing, so a caller that redraws must clear the memo first. The cursor returns
// to the start so that a long page opens at its top.
void Show(QPlainTextEdit* memo, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) memo->appendPlainText(Latin1(line));
  memo->moveCursor(QTextCursor::Start);
}

// An empty text leaves the grid as it was, earlier cells included. widths may be shorter than the
// column count; the remaining columns keep their width. The grid owns the new items, and setItem
// deletes the ones they replace.
void Fill(QTableWidget* grid, const ellisk::GridText& text) {
  if (text.columns <= 0 || text.rows <= 0) return;
  grid->setColumnCount(text.columns);
  grid->setRowCount(text.rows);
  for (int c = 0; c < text.columns && c < static_cast<int>(text.widths.size()); ++c) {
    grid->setColumnWidth(c, text.widths[static_cast<std::size_t>(c)]);
  }
  for (int r = 0; r < text.rows; ++r) {
    for (int c = 0; c < text.columns; ++c) grid->setItem(r, c, new QTableWidgetItem(Latin1(text.Cell(c, r))));
  }
}

}  // namespace

// The two pages succeed or fail separately. A failed read leaves its grid unchanged and adds no
// section to the report.
void TMainForm::ShowSMARTInfo(const ellisk::DriveContext& context, BYTE* work) {
  const ellisk::SmartPages pages = ellisk::ShowSMARTInfo(context.drive, work);
  if (pages.health_read) {
    Fill(StandardSmartInfoStringGrid, pages.health);
    context.Section("SMART / Health Information", pages.HealthSection());
  }
  if (pages.vendor_read) {
    Fill(SmartStringGrid, pages.vendor);
    context.Section("Vendor SMART Information", pages.VendorSection());
  }
}

// A failed identify or PSID read does not stop the page: the capacity stays empty, the PSID stays
// unset, and SSDSettingLines receives them in that state. page is scratch space for the flash ID
// reads.
void TMainForm::ShowSSDInfo(const ellisk::DriveContext& context, BYTE* page) {
  const BYTE k = context.drive;
  const FlashSetRecord& flash = qx::DriveFlashSet(k);
  std::array<BYTE, kIdentifyBytes> identify{};
  std::string capacity;
  // NSZE is little-endian: the bytes B0 12 9E 3B give 0x3B9E12B0, or 1,000,215,216 sectors. The
  // trace prints the low four bytes, while CapacityText receives the whole buffer.
  if (VP_Identify(k, identify, 0)) {
    DebugPrint("######### - pNVMeIdentify->NSZE is %d\n", static_cast<int>(identify[0] | identify[1] << 8 |
                                                                            identify[2] << 16 | identify[3] << 24));
    capacity = ellisk::CapacityText(identify.data());
  }
  BYTE psid_reply[512] = {};
  std::optional<std::string> psid;
  if (VC_SYS_GetPSID(k, psid_reply) == 1) {
    DumpToRawFolder("PSID.raw", psid_reply, sizeof psid_reply);
    psid = ellisk::PsidText(psid_reply);
  } else {
    DebugPrint("FAIL!!! Can't get PSID.");
  }
  const auto settings = ellisk::SSDSettingLines(flash, qx::DriveFwSet(k), qx::g_DriveVariable[k], capacity, psid);
  SSDSettingMemo->clear();
  Show(SSDSettingMemo, settings);
  context.Section("SSD Info", ellisk::MemoText(settings));

  const auto flash_lines = ellisk::FlashInfoLines(flash);
  FlashInfoMemo->clear();
  Show(FlashInfoMemo, flash_lines);
  context.Section("Flash Info", ellisk::MemoText(flash_lines));

  // The flash ID lines are also kept in a member because ShowFWParamInfo puts them above its own.
  // This must run first in a refresh, or that page would repeat the lines of the previous one.
  FwInfoMemo->clear();
  fw_info_lines_.clear();
  for (int c = 0; c < flash.ucChannel; ++c) {
    for (int b = 0; b < flash.ucBankNum; ++b) {
      // Cleared before each read so that no bytes of the previous bank's reply can show up in this
      // one's line. A bank that fails to answer is skipped without a line.
      std::memset(page, 0, kPageBytes);
      if (VC_SYS_GetFlashID(k, page, 1, static_cast<BYTE>(c), static_cast<BYTE>(b)) != 1) continue;
      fw_info_lines_.push_back(ellisk::FlashIdLine(page));
      DebugPrint("####-%s\n", fw_info_lines_.back().c_str());
    }
  }
  Show(FwInfoMemo, fw_info_lines_);
}

void TMainForm::ShowEraseCount(const ellisk::DriveContext& context, BYTE* page) {
  const BYTE k = context.drive;
  const FlashSetRecord& flash = qx::DriveFlashSet(k);
  EraseCountMemo->clear();
  const int sectors = 2 * flash.bPageSector;
  // Rejects a zero page size and a read that would overrun the page. A bPageSector of 32 asks for
  // 64 sectors, 32,768 bytes. The memo is already cleared, so every early return leaves it empty.
  if (sectors <= 0 || std::size_t(sectors) * 512 > kPageBytes) return;
  if (VC_SYS_GetEraseCount(k, page, sectors, 0, 0) != 1) return;
  DumpToRawFolder("EC_00_00.raw", page, kPageBytes);
  const auto lines = ellisk::EraseCountLines(flash, page, kPageBytes, ellisk::DriveBuffers(k).pBadBlockMap.get());
  Show(EraseCountMemo, lines);
  context.Section("EraseCount", ellisk::MemoText(lines));
}

// Redraws the whole memo from the stored flash ID lines followed by the parameter lines. The flash
// IDs reach the report only here, inside this section.
void TMainForm::ShowFWParamInfo(const ellisk::DriveContext& context, BYTE* page) {
  const auto lines = ellisk::ShowFWParamInfo(context.drive, page);
  FwInfoMemo->clear();
  std::vector<std::string> all = fw_info_lines_;
  all.insert(all.end(), lines.begin(), lines.end());
  Show(FwInfoMemo, all);
  context.Section("FW Param Info", ellisk::MemoText(all));
}

// Only the address of the bad-block map is passed; the drive's buffers keep ownership of it.
ellisk::BadBlockStep TMainForm::BadBlockStepFor(const ellisk::DriveContext& context) {
  const ellisk::DeviceBuffers& buffers = ellisk::DriveBuffers(context.drive);
  return ellisk::MakeBadBlockStep(buffers.Tables(), buffers.pBadBlockMap.get());
}
