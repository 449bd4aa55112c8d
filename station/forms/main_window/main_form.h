// The station's main window: the settings pages (a view of the settings records), the bottom
// panel and the main menu. The records are the state: UpdateStruct2UI shows them, UpdateUI2Struct
// copies the pages back (all or nothing), ReadINI / WriteINI load and save "DORORU.ini".
#pragma once

#include <QMainWindow>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "station/core/sorting/rdt_analysis.h"
#include "station/core/run/run_engine.h"
#include "platform/device_events.h"
#include "platform/folder_lock.h"

#include "station/core/settings/die_map.h"
#include "station/core/settings/fw_pages.h"
#include "station/core/tools/service_commands.h"
#include "station/core/settings/settings_model.h"
#include "station/core/station_state.h"
#include "station/core/settings/station_settings.h"
#include "station/forms/clock_timer.h"
#include "station/forms/tools/tool_windows.h"

class QAction;
class QDialog;
class QPlainTextEdit;
class QRadioButton;
class QTreeWidget;
class QLabel;
class QPushButton;
class TAutoMPForm;
class TSortMainForm;
class TCGauge;
class TDevicePanel;
class TLabeledEdit;
class QLineEdit;

class QTextEdit;

namespace Ui {
class TMainForm;
}
namespace station {
struct CapacityState;
}

class TMainForm : public QMainWindow {
  Q_OBJECT

 public:
  // Builds the window over the tool folder `tool_folder` (the program's folder when empty) and
  // loads its "DORORU.ini".
  explicit TMainForm(const std::string& tool_folder = {}, QWidget* parent = nullptr);
  // Copies the pages into the records and saves "DORORU.ini" (unless the start-up load failed
  // after the file was found).
  ~TMainForm() override;

  // False when the settings load at start-up failed, or another station works on the tool folder;
  // the program then ends.
  bool StartupLoadFailed() const { return startup_load_failed_; }
  const station::StationFiles& Files() const { return files_; }
  const std::string& IniFile() const { return sIniFile; }
  QDialog* TmcFolderForm() const { return tmc_folder_form_; }

  // Settings file. A damaged file is named in a box; at start-up the box asks whether the file
  // may be replaced at exit (a copy of it is kept beside it first), a chosen file (`chosen`)
  // may also be refused, and its copy is made only when it is to be replaced.
  bool ReadINI(const std::string& path, bool chosen = false);
  bool WriteINI(const std::string& path);

  // Flash type.
  bool ChangeGlobalParameter();
  void FlashInfoChange(QObject* sender);
  void UpdateFlashList(QObject* sender);
  bool CheckBinBeforeExecute();

  // Pages and records. UpdateUI2Struct returns false, changing no record, when a numeric
  // control holds no number; the box then names its label (or, with quiet set, a trace line).
  bool UpdateUI2Struct(bool quiet = false);
  void UpdateStruct2UI();
  // At exit: the pages into the records, a field without a number keeping its saved value (shown
  // back in it). Returns the labels of the fields kept so.
  std::vector<std::string> PagesToRecordsAtExit();

  // Handlers that other parts of the window complete.
  void fn_ProcessDieRemapUI2Struct();
  void fn_ProcessDieRemapStruct2UI();
  void fn_ProcessDieRemap();
  void fn_ProcessMultiLunDieRemap();
  void LockUI(int lock);
  void TMCComboBoxChange(QObject* sender);
  void ClockComboBoxChange(QObject* sender);
  void FunCheckListBoxClickCheck(QObject* sender);
  void ToolTypeRadioGroupClick(QObject* sender);
  void SNInputComboBoxChange(QObject* sender);
  // Serial-number settings (main_form_settings.cpp): the length, the check of mask, start and
  // end serial numbers with the target it builds (g_SNCheckFail set when it fails), Refresh SN.
  void SNLengthSpinEditChange(QObject* sender);
  void SerialNum_StringEditChange(QObject* sender);
  void RefreshSNButtonClick(QObject* sender);
  // The Target SN box (and the Main Detail page's serial) from the serial-number records.
  void ShowTargetSerialNumber();
  // Settings lock: the button toggles it (unlocking asks for the password); LockUI(1) disables
  // the menus, the pages and Auto Detect, any other value enables them again.
  void LockSpeedButtonClick(QObject* sender);
  // The bottom panel's "Load INI": the chosen settings file, then always locked, and the test
  // items follow the rebuilt list.
  void LoadINIButtonClick(QObject* sender);
  // The option group of the selected test item is highlighted.
  void FunCheckListBoxClick(QObject* sender);
  // Another DRAM type: the pages into the records, the derivation, the ratios.
  void DramTypeComboBoxChange(QObject* sender);
  // "FWBBB" colours the bad-block threshold group it selects.
  void FWBBBCheckBoxClick(QObject* sender);
  // Asked for the R/W test's progress; answers 1.
  int RWTestPercentageWithProgress();
  // "Select TMC folder": the chooser shows the folders named for the flash type.
  void SelectTMCfolderClick(QObject* sender);
  // "Erase Blocks": the bad-block count check applies to "Erase All Blocks" only.
  void EraseAllRadioGroupClick(QObject* sender);
  // The parameter INI chosen among PARA/'s files named for the flash type.
  void LoadParaIniButtonClick(QObject* sender);
  void CalcIDEMAtoRatioButtonClick(QObject* sender);
  void RestoreDefaultRatioButtonClick(QObject* sender);
  // Auto Detect: the flash configuration from the first connected drive (main_form_detect.cpp).
  void AutoDetectButtonClick(QObject* sender);
  // The die-map boxes as the window holds them.
  const station::DieBoxGrid& DieBoxes() const { return die_boxes_; }
  // Enter (13) in the capacity edit runs "Set"; other keys are the edit's.
  void IDEMACapacityLabeledEditKeyPress(QObject* sender, int key);
  void ListLayoutClick(QObject* sender);
  void BlockLayoutClick(QObject* sender);
  void FullClick(QObject* sender);
  void PartialClick(QObject* sender);
  void SaveINIClick(QObject* sender);
  void MPTClick(QObject* sender);
  void SORTClick(QObject* sender);
  void TMCFolderRadioButtonClick(QObject* sender);
  void GeneralFormShow(QObject* sender);

  // ---- Menus, service commands and window commands (main_form_menu.cpp) ----
  // File.
  void OpenDORORUiniClick(QObject* sender);
  void LoadINIClick(QObject* sender);
  // Asks for a settings file and reads it; true when it was read (the settings path then follows
  // it). A file that fails leaves everything as it was.
  bool LoadChosenIni();
  void OpenFlashiniClick(QObject* sender);
  void LoadFlashiniClick(QObject* sender);
  void OpenFolderClick(QObject* sender);
  void ClearLogFilesClick(QObject* sender);
  void ExitClick(QObject* sender);
  // Tools: commands on the connected drives.
  void JumpToLoaderClick(QObject* sender);
  void JumpToSystemClick(QObject* sender);
  void EraseCodeBlockClick(QObject* sender);
  void ProgramSPIClick(QObject* sender);
  void DramTool1Click(QObject* sender);
  void DelPartitionClick(QObject* sender);
  void ReadChipIDButtonClick(QObject* sender);
  void CalibrationButtonClick(QObject* sender);
  void Test1SpeedButtonClick(QObject* sender);
  void Test2SpeedButtonClick(QObject* sender);
  void KeepEraseCountCheckBoxClick(QObject* sender);
  void AutoMP1Click(QObject* sender);
  void AboutClick(QObject* sender);
  void LoadDPDFileButtonClick(QObject* sender);
  // The die-map group.
  void DieMapCheckBoxOnClick(QObject* sender);
  void AllCE0_CClick(QObject* sender);
  void AllCE0_UCClick(QObject* sender);
  void UnbalanceCheckBoxClick(QObject* sender);
  void LunSelectButtonClick(QObject* sender);
  // The firmware pages' switches.
  void PureSLCCheckBoxClick(QObject* sender);
  void PureTLCCheckBoxClick(QObject* sender);
  void DRAMlessCheckBoxClick(QObject* sender);
  void EnableRaidCheckBoxClick(QObject* sender);
  void EnableTCGChkClick(QObject* sender);
  void ASPMSupportComboBoxChange(QObject* sender);
  // The windows that the AutoMP station and the About box bring; each does nothing until set.
  std::function<void()> PrepareAutoMP;  // clears the station window's ports and memo
  std::function<void()> ShowAutoMP;     // shows the station window without waiting
  std::function<void()> ShowAboutBox;   // shows the About box modally

  // The station's one state: what it is busy with. Every entry point of the window asks it;
  // the controls follow it (ApplyState).
  station::StationState& State() { return station_state_; }
  // Holds `activity` for the window; when the station is busy, shows why (unless quiet) and
  // returns an empty hold.
  station::StationState::Hold EnterOrRefuse(station::Activity activity, bool quiet = false);
  // The command now locks the window as the settings-busy pair does: when the station is idle
  // again, START is enabled with the rest (unless a device event waits for its discovery).
  // Refusals before this point leave START as it was.
  void LockUntilIdle() { unlock_on_idle_ = true; }
  // Enables the controls from the state: busy disables, idle enables again, the menus, the
  // settings pages but the first, the flash choice, the style box, the bottom panel and Auto
  // Detect (only while the settings are not locked; idle keeps the other tool type's firmware
  // page disabled), and always START (idle and drives found), Refresh, Device Mapping, Save Port,
  // Reset, Scan Device and the two probes.
  void ApplyState();

  // Tools > "Create RDT Analysis File": the die files of a chosen folder listed on the "Analysis
  // Data" page and gathered into one workbook in that folder.
  void CreateRDTAnalysisFileClick(QObject* sender);
  void LoadAnalysisFile(const std::string& folder);
  AnalysisWorkbook ParsingAnalysisRawFile(int count, const std::string& folder);
  // The local time that names the workbook (tests set a fixed one).
  void SetAnalysisClock(LocalClock clock) { analysis_clock_ = std::move(clock); }
  // ---- The station: device panels, discovery, the run (main_form_station.cpp) ----
  // Panels.
  void UpdateDrawPanel(QObject* sender = nullptr);
  // Copies what changed of the run status arrays into the panels of the run's slots.
  void RefreshDevicePanels();
  // The refresh's next tick, 10 ms on, unless one is due already (only while a run refreshes).
  void WakeRefresh();
  // The panels were drawn by other means: the next refresh compares each slot with its widgets.
  void ForgetShownPanels();
  ClockTimer* RefreshTimer() const { return refresh_timer_; }
  // A worker's progress step on its slot's gauge (posted from the worker's thread).
  Q_INVOKABLE void ShowSlotProgress(int slot, int percent);
  void ShowYieldCount();
  void UpdateElapsedTime();
  void DevicePanelDblClick(int slot);
  // Discovery. EnumUSBDevice is the AutoMP station's linking (nested in its cycle); it may be
  // called from any thread and runs on the window's. While the station is busy otherwise,
  // discovery waits and runs once the station is idle again.
  void EnumUSBDevice();
  void WMDeviceChange(const platform::DeviceEvent& event);
  void RefreshButtonClick(QObject* sender);
  void SequenceSpeedButtonClick(QObject* sender);
  void SavePortButtonClick(QObject* sender);
  void AutoClick(QObject* sender);
  void ManualClick(QObject* sender);
  void AutoPortMappingCloseButtonClick(QObject* sender);
  // The run.
  void ExecuteButtonClick(QObject* sender);
  void StopSpeedButtonClick(QObject* sender);
  void ResetYieldButtonClick(QObject* sender);
  void AutoTestTimerTimer(QObject* sender);
  bool Running() const { return station_state_.Holds(station::Activity::kRunning); }
  QDialog* AutoPortMappingForm() const { return auto_port_mapping_form_; }
  ClockTimer* ScanTimer() const { return scan_timer_; }
  // Asked by a device arrival: true while the power-control station waits for a drive to link.
  std::function<bool()> AutoMpWaitsForLink;
  std::function<void()> AutoMpLinkArrived;
  // The AutoMP station window (main_form_auto_mp.cpp), opened by Tools > "Auto MP".
  TAutoMPForm* AutoMPForm() const { return auto_mp_form_; }

  // ---- The sorting line (main_form_sorting.cpp) ----
  // The status poll of every mapped drive, its 5 s timer (SORT tool mode only) and Tools >
  // "Polling RDT".
  void SORTStatusClick(QObject* sender = nullptr);
  void SortStatusTimerTimer(QObject* sender = nullptr);
  void PollingRDTClick(QObject* sender = nullptr);
  void SortMode_CBChange(QObject* sender = nullptr);
  // "Scan Device": every selected, connected drive read on its own worker into the result boxes.
  void ScanSortResult_btnClick(QObject* sender = nullptr);
  // The die and error lists of a slot.
  void ResultPanel1Click(int slot);
  void Updater_HMUIResultInfo(BYTE port, BYTE slot);
  // "Detail": the sorting result window of the slot's drive, modally.
  void EasyResult_btn_00Click(int slot);
  ClockTimer* SortTimer() const { return SortStatusTimer; }
  TSortMainForm* SortMainForm() const { return sort_main_form_; }

  // ---- The tool windows (main_form_tools.cpp) ----
  const StationToolWindows& ToolWindows() const { return *tool_windows_; }
  void CFTButtonClick(QObject* sender);
  void DeviceInfoBitBtnClick(QObject* sender);
  // The barcode box for one drive, asking for what g_BarcodeBoxMode says.
  void ShowBarcodeBox(int port, int device);

 signals:
  // The window moved to this top-left corner (the watermark follows it).
  void WMMoving(QPoint top_left);

 protected:
  void moveEvent(QMoveEvent* event) override;

 protected:
  Ui::TMainForm* ui;
  std::string sIniFile;
  station::StationFiles files_;

 private:
  // The die-map boxes; until they are placed on the page they follow the records.
  station::DieBoxGrid die_boxes_;
  void ConnectEvents();
  // The station's fixed settings and the controls it hides (window creation).
  void ApplyStationLayout();
  void BuildTmcFolderForm();
  void ShowError(const std::string& text);
  void ShowImageStatus(int panel, const qx::ImageCheckReport& report);

  // One-field controls of the model table.
  bool CollectRows(station::RowGroup group, station::FieldWrites& writes, std::string& bad_label);
  void ShowRows(station::RowGroup group);
  void RefreshMainDetail();
  void FillTestItemList();
  void FillFlashChoice();
  void FillTmcProfiles();
  // The item of the timing-profile list whose section has this profile number; -1 for none.
  int TmcItemOfProfile(int profile) const;

  // Settings of the firmware pages, filled in by those pages.
  void DramSettingsToRecords(station::FieldWrites& writes);
  void SysFwFeaturesToRecords(station::FieldWrites& writes);
  void SysFwLimitsAndSortPageToRecords(station::FieldWrites& writes);
  void SysFwThermalToRecords(station::FieldWrites& writes);
  void DramSettingsToPage();
  void SysFwSettingsToPage();
  void SortPageToControls();
  void SysFwThermalToPage();
  void NandTempBasicToPage();

  void SetSettingsControlsEnabled(bool enabled);
  // The firmware setting pages: built once, copied by page and groups of controls.
  void BuildFirmwarePages();
  bool FirmwarePageToRecords(station::FwPage page, const std::vector<std::string>& groups, station::FieldWrites& writes);
  void FirmwarePageToControls(station::FwPage page, const std::vector<std::string>& groups);
  bool fw_pages_built_ = false;
  // The die-map group's boxes, a view of die_boxes_.
  void BuildDieMapBoxes();
  void ShowDieBoxes();
  void ReadDieBoxes();
  bool die_boxes_built_ = false;
  std::string fw_bad_label_;  // the refusal of a firmware-page edit that held no number it takes
  std::string bad_control_;   // the object name of the control the last refusal is about
  void BuildMainMenu();
  void BuildServiceControls();
  void ApplyPanelLayout();
  void ApplyWindowSize();
  // The window's size, its height no more than the screen has room for.
  void ResizeWithinScreen(int width, int height);
  // The panel area fills the main page whatever its size; the pages ask the room the page shown
  // needs (the window's pages scroll when it has less).
  void FollowPageSizes();
  void FitPagesToCurrentPage();
  bool NoConnectedDevice();
  // A port number typed in an input box (0 for all); nullopt when cancelled, -1 when no number.
  std::optional<int> AskPortNumber(const std::string& caption, const std::string& prompt);
  void ShowServiceMessages(const std::vector<station::ServiceMessage>& messages);
  void ShowCapacityTexts(const station::CapacityState& state);
  void BuildAnalysisPages();
  class SortPoll;
  void BuildSortingLine();
  RunHost& StationRunHost();
  QPushButton* ScanSortResult_btn = nullptr;
  QTreeWidget* Main_BB_ListView = nullptr;
  QTreeWidget* Main_RDTBad_ListView = nullptr;
  QPlainTextEdit* Main_RDTSettingMemo = nullptr;
  TSortMainForm* sort_main_form_ = nullptr;

  QDialog* tmc_folder_form_ = nullptr;
  QAction* CreateRDTAnalysisFile = nullptr;
  QTreeWidget* Analysis_ListView = nullptr;
  QPlainTextEdit* RDTAnalysis_Memo = nullptr;
  QPlainTextEdit* Main_debugMemo = nullptr;
  std::vector<std::string> analysis_paths_;  // the files of RDTAnalysis_Memo's lines, as listed
  LocalClock analysis_clock_;
  bool ShowRecordValueOf(const std::string& label);
  // The saved value of the control of that object name, whatever its kind; false when none.
  bool ShowRecordValueOfControl(const std::string& name);
  station::DamagedFileAnswer AskAboutDamagedFile(const std::string& path, const std::vector<std::string>& damage,
                                                 const std::vector<std::string>& unshowable, bool chosen);
  int ItemCountOf(const char* name) const;  // items of a combo box or radio group; -1 for none
  bool keep_loaded_file_ = false;  // the operator keeps the damaged file that was loaded last
  std::string last_bad_label_;  // the field the last UpdateUI2Struct refused
  bool startup_load_failed_ = false;
  bool save_at_exit_ = false;
  // One station per tool folder: held for the window's life. Without it (another station holds
  // the folder) the window reads and writes none of the folder's files.
  std::shared_ptr<platform::FolderLock> folder_lock_;
  bool folder_refused_ = false;
  // The settings file in use when the station may write its own lines into it (it loaded, or the
  // operator keeps it as loaded damaged, or it is to be made at exit); empty when it did not load
  // and stays as it is.
  std::string WritableSettingsFile() const;
  // The serial-number counter after a run: saved into the settings file the records came from
  // (also a damaged one the operator keeps); false when it could not be saved.
  bool SaveRunCounters();
  // START's check: true unless a counter that could not be saved still cannot be saved in a
  // mode that burns serial numbers from it (the box says so).
  bool RunCountersSaved();
  std::string UnsavedCounterText() const;
  // Before a run's first drive: the counter advanced past the run's serial numbers, into the
  // settings file in use (the whole settings when there is none yet). False, with the reason.
  bool ReserveSerialNumbers(const std::string& next_counter, std::string& why);
  bool CanReserveSerialNumbers(std::string& why) const;
  // The settings file in use from now on, noted for the next start of the program.
  void UseSettingsFile(const std::string& path);
  bool counters_unsaved_ = false;  // the last save of the counter failed

  // ---- The station ----
  class StationHost;
  friend class StationHost;
  void BuildStation();
  void BuildAutoMP();
  void DestroyAutoMP();
  TAutoMPForm* auto_mp_form_ = nullptr;
  bool automp_discovering_ = false;        // the AutoMP station's linking discovery runs
  bool automp_discovery_stopped_ = false;  // its STOP came: no more drive work in it
  bool automp_closing_ = false;            // closing stops and closes the station window first
  void BuildDevicePanels();
  void BuildAutoPortMappingForm();
  void FormCreate();
  void FormDestroy();
  void SetRunControls(bool running);
  // START for the window (timer, button, panel) or for the AutoMP station; false when no run
  // took place (the station busy, or a check refused it).
  bool StartRun(station::Holder who, std::function<void(bool ran)> then = {});
  // Discovery under a hold the caller already has.
  void Discover();
  void EndDiscovery(station::StationState::Hold& hold);
  // Discovery for `who`; a busy station remembers it for later.
  bool DiscoverAs(station::Holder who);
  void OnStateChanged();
  void EndSortPoll();
  // The window's own sorting poll holds the station between two ticks (no poll under way).
  bool PollOnlyWaits() const;
  // A tick of the sorting poll's timer (or its first poll) may poll now.
  bool SortPollMayRun() const;
  // After a pass of the sorting status poll (SORTStatusClick, a tick): gives the station back
  // when nothing is left to wait for, else hands device events that came during the pass to
  // discovery, as if they had come while the poll waits for its next tick.
  void EndSortPollPass();
  // The edit's own enable switch (its panel may be disabled during a run).
  bool DeviceNumberEditEnabled(int slot) const;
  void closeEvent(QCloseEvent* event) override;
  bool CheckEmptyFields();
  void ArmScanTimer(std::uint32_t system_ms);
  std::array<TDevicePanel*, 16> DevicePanel{};
  std::array<QLabel*, 16> DeviceLabel{};
  std::array<TCGauge*, 16> DeviceCGauge{};
  std::array<TLabeledEdit*, 16> SNLabeledEdit{};
  std::array<QPushButton*, 16> DeviceInfoBitBtn{};
  std::array<QPushButton*, 16> CFTButton{};
  std::array<QLineEdit*, 16> DeviceSequenceEdit{};
  std::array<QTextEdit*, 16> HM_DeviceRichEdit{};
  std::array<QPushButton*, 16> HM_DeviceButton{};
  std::array<QWidget*, 16> ResultPanel{};
  QPushButton* ExecuteButton = nullptr;
  QPushButton* RefreshButton = nullptr;
  QPushButton* StopSpeedButton = nullptr;
  QPushButton* SequenceSpeedButton = nullptr;
  QPushButton* SavePortButton = nullptr;
  QPushButton* ResetYieldButton = nullptr;
  TLabeledEdit* YieldLabeledEdit = nullptr;
  TLabeledEdit* ElapsedTimeLabeledEdit = nullptr;
  // The window's timers run on system time (station/forms/clock_timer.h).
  ClockTimer* scan_timer_ = nullptr;     // window timer 129: discovery after device events
  ClockTimer* refresh_timer_ = nullptr;  // copies the run status into the panels during a run
  bool refreshing_ = false;          // from the first worker of a run to its last copy
  // What the refresh last copied into each slot's panel.
  struct ShownPanel {
    bool known = false;  // false: compare with the widgets themselves
    std::string text;
    std::uint32_t color = 0;
    std::string serial;
  };
  std::array<ShownPanel, 16> shown_panels_{};
  // The view generation of each slot (SlotViewGeneration) that its HM view, result box and the
  // lists were drawn for; a slot whose generation moved on shows nothing of them any more.
  std::array<std::uint32_t, 16> drawn_view_generation_{};
  int listed_slot_ = -1;  // the slot Main_BB_ListView and Main_RDTBad_ListView show (-1: none)
  void DropStaleSlotViews();
  ClockTimer* AutoTestTimer = nullptr;
  ClockTimer* SortStatusTimer = nullptr;
  QDialog* auto_port_mapping_form_ = nullptr;
  QLabel* auto_port_mapping_label_ = nullptr;
  StationHost* station_host_ = nullptr;  // owned; deleted by FormDestroy
  std::unique_ptr<platform::DeviceEventSubscription> device_events_;
  station::StationState station_state_;
  station::StationState::Hold run_hold_;     // START, from its checks to the end of its run
  station::StationState::Hold poll_hold_;    // the sorting poll while drives sort
  station::StationState::Hold automp_hold_;  // the AutoMP station's cycle
  bool automp_hold_wanted_ = false;          // asked for while busy: taken once idle
  bool start_ready_ = true;                  // the last discovery found drives and no event came since
  int poll_depth_ = 0;                       // sorting status polls under way (nested ticks count)
  bool poll_release_due_ = false;            // the poll gave its hold back during a pass: it goes after
  bool was_idle_ = true;                     // the state as the controls last followed it
  bool event_while_busy_ = false;            // a device event waits for the next discovery
  bool discovery_start_ = true;              // the last discovery found drives
  bool unlock_on_idle_ = false;              // the idle state gives START back
  bool close_after_run_ = false;             // closing asked during a run: close once it ends
  std::uint64_t run_start_ms_ = 0;
  bool buffers_allocated_ = false;

  // ---- The tool windows ----
  void BuildToolWindows();
  void DestroyToolWindows();
  std::unique_ptr<StationToolWindows> tool_windows_;
};
