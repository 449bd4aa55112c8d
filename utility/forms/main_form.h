// Ellisk's one window: the drive list on top, six tab pages of what was read from the selected
// drive, the progress gauge and the ScanDisk and Save buttons. Selecting a drive refreshes its
// pages and starts its worker; Save refreshes every listed drive into report folders.
#pragma once

#include <QMainWindow>
#include <QProgressBar>
#include <QString>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "utility/core/busy_state.h"
#include "utility/core/drive_list.h"
#include "utility/core/refresh.h"

class QAction;
class QGroupBox;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QTreeWidget;
class TMyThread;

inline constexpr std::uint32_t kGaugeYellow = 0x0000FFFF;  // class-library colours, 0x00BBGGRR
inline constexpr std::uint32_t kGaugeLime = 0x0000FF00;

// The progress gauge: 0 to 100 with a fore colour.
class TCGauge : public QProgressBar {
  Q_OBJECT

 public:
  explicit TCGauge(QWidget* parent);
  void SetProgress(int percent);
  int Progress() const { return value(); }
  void SetForeColor(std::uint32_t color);
  std::uint32_t ForeColor() const { return fore_color_; }

 private:
  std::uint32_t fore_color_ = kGaugeYellow;
};

class TMainForm : public QMainWindow {
  Q_OBJECT

 public:
  explicit TMainForm(QWidget* parent = nullptr);
  ~TMainForm() override;

  // Handlers, by the system's names.
  void FormShow();
  void GetQXDevice();
  void DeviceListViewSelectItem(int row, bool selected);
  void Button1Click();
  void ScanDisk1Click() { Button1Click(); }
  void UpdateInfo(bool selected, const std::string& save_folder);
  void SaveUartLogButtonClick();
  void Save1Click() { SaveUartLogButtonClick(); }

  // What the window is doing; commands run only while it is idle.
  ellisk::Activity Busy() const { return busy_.Current(); }
  // The worker of a drive index, or null.
  TMyThread* Worker(int index) const { return m_aThreads[static_cast<std::size_t>(index)].get(); }
  // The wait a directly attached drive takes after its identify while listing (ms).
  void SetListingWait(std::uint32_t ms) { listing_wait_ms_ = ms; }

  // Controls, by the system's names.
  QWidget* TopPanel;
  QTreeWidget* DeviceListView;
  QWidget* BottomPanel;
  TCGauge* CGauge1;
  QTabWidget* PageControl1;
  QWidget* TabSheet1;
  QWidget* TabSheet2;
  QWidget* TabSheet3;
  QWidget* TabSheet4;
  QWidget* TabSheet5;
  QWidget* TabSheet6;
  QGroupBox* SSDSettingGroupBox;
  QPlainTextEdit* SSDSettingMemo;
  QGroupBox* FlashInfoGroupBox;
  QPlainTextEdit* FlashInfoMemo;
  QGroupBox* FwInfoGroupBox;
  QPlainTextEdit* FwInfoMemo;
  QGroupBox* EraseCountListGroupBox;
  QPlainTextEdit* EraseCountMemo;
  QGroupBox* BadBlockSummaryGroupBox;
  QPlainTextEdit* BadBlockSummaryMemo;
  QGroupBox* DetailedBadBlockInfoGroupBox;
  QPlainTextEdit* DetailedBadBlockInfoMemo;
  QGroupBox* SmartInfoGroupbox;
  QTableWidget* StandardSmartInfoStringGrid;
  QGroupBox* VendorSMARTInfo;
  QTableWidget* SmartStringGrid;
  QGroupBox* DeviceInfoGroupBox;
  QPlainTextEdit* DeviceInfoMemo;
  QGroupBox* UARTLogGroupBox;
  QPlainTextEdit* UartLogMemo;
  QPushButton* Button2;
  QPushButton* Button3;
  QMenu* File;
  QAction* ScanDisk1;
  QAction* Save1;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // The pages a refresh draws at its steps 13 and 15 and the worker's first step
  // (main_form_pages.cpp).
  void ShowSMARTInfo(const ellisk::DriveContext& context, BYTE* work);
  void ShowSSDInfo(const ellisk::DriveContext& context, BYTE* page);
  void ShowEraseCount(const ellisk::DriveContext& context, BYTE* page);
  void ShowFWParamInfo(const ellisk::DriveContext& context, BYTE* page);
  ellisk::BadBlockStep BadBlockStepFor(const ellisk::DriveContext& context);

  bool GetSSDInfo(BYTE k, BYTE* page);
  void ListDrives();
  void FreeWorkers();
  void ClearPages();
  void UpdateCommands();
  void RunRememberedSelection();
  void Step(const ellisk::DriveContext& context, int step);
  void ProcessMessages();
  void StartWorker(const ellisk::DriveContext& context, quint64 refresh);
  bool Current(int drive, quint64 refresh) const;
  void WorkerFinished(int drive, quint64 refresh);
  void NotRead(const ellisk::DriveContext& context, const std::string& reason);
  void DriveChanged(int drive, bool shown);
  void ShowChosenDrive();
  void SaveNext();
  void EndSave();

  ellisk::BusyState busy_;
  std::array<std::unique_ptr<TMyThread>, ellisk::kMaxDrives> m_aThreads;
  std::array<quint64, ellisk::kMaxDrives> refresh_of_{};  // refresh whose worker may report
  quint64 next_refresh_ = 1;
  quint64 shown_refresh_ = 0;  // the refresh whose drive the pages show: only its worker writes them
  std::unique_ptr<ellisk::DevicePathStore> paths_;
  std::uint32_t listing_wait_ms_ = 1000;
  bool shown_ = false;
  std::vector<std::string> fw_info_lines_;  // the flash-ID lines that open the FW Info memo
  // A Save run: the drives in list order, one refresh each; a USB-bridged drive's refresh waits
  // (without holding the window) for the worker of the drive before it. The run ends, with its
  // message, once the last refresh is done and every worker it started has ended.
  struct SaveDrive {
    ellisk::DriveContext context;
    std::string not_read;
    std::vector<std::string> notes;
  };
  struct SaveRun {
    bool active = false;
    std::string folder;
    int next = 0;
    int waiting_for = -1;  // the drive whose worker the next refresh waits for
    bool loop_done = false;
    int workers_running = 0;
    std::vector<SaveDrive> drives;
  } save_run_;
};
