// The AutoMP station window: eight board ports with their state panels, power buttons and bound
// drive numbers, the station's settings, the operator log, START, STOP and the test button. The
// control flow is station::AutoMpStation; this window reads its controls, shows what the station
// reports (calls from the station's threads are posted to the window's thread) and runs the
// station's two timers on system time.
#pragma once

#include <QDialog>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "station/core/automp/auto_mp_station.h"

class QCheckBox;
class QGroupBox;
class QPlainTextEdit;
class QPushButton;
class ClockTimer;
class TLabeledEdit;
class TRadioGroup;

// What the station window needs of the main window.
struct AutoMpMainWindow {
  std::function<void()> EnumUSBDevice;       // any thread; returns when discovery is done
  // The whole production run; `then` gets whether a run took place, once it has ended (inside a
  // box opened meanwhile, too) or was refused. Returns the same.
  std::function<bool(std::function<void(bool)> then)> ExecuteButtonClick;
  std::function<void(bool lock)> Lock;       // the main window's share of the station lock
  std::function<bool()> PrepareParameters;   // pages to records, derivation, NAND image; false when refused
  // True while the main window is busy with something that is not this station's cycle (its
  // run, its discovery and its poll are the cycle's); the message says with what.
  std::function<bool()> Busy;
  std::function<std::string()> BusyMessage;
  // True while a command may be on a drive (a run, a discovery, a scan, a sorting status read):
  // no port's power changes meanwhile.
  std::function<bool()> DrivesBusy;
  // Stops the run the station started (as the main window's Stop) and ends a discovery the
  // station asked for; returns at once.
  std::function<void()> StopStationWork;
  // True while the settings file in use is a damaged one the operator kept ("No" to its box): the
  // window's close writes into it only the settings changed here.
  std::function<bool()> SettingsFileKeptDamaged;
};

class TAutoMPForm : public QDialog {
  Q_OBJECT

 public:
  // settings_file: the settings file in use as it stands at each save of the window's settings
  // (loaded last into the INI engine's main text); empty when the station must not write it.
  TAutoMPForm(QWidget* parent, std::function<std::string()> settings_file, AutoMpMainWindow main_window = {});
  ~TAutoMPForm() override;

  station::AutoMpStation& Station() { return *station_; }
  station::Auto_MP_Info& Info() { return station_->Info(); }

  // Buttons.
  void STARTClick();
  void STOPClick();
  void AutoMPTestButtonClick();
  void Dev_BTClick(QObject* sender);
  // Displays of port p (0..7).
  void TAutoMPShowDevSts(int code, int p);
  void TAutoMPShowDevPort(int p, int dev_num, int show);
  void TAutoMPShowBTSts(int p, int on);
  // Settings in [Setting] of the settings file.
  void Read_AutoMP_Setting_From_Ini(const std::string& file);
  // Refused when the threshold is no number or does not fit the file (a box says so, nothing
  // written); Failed when the file could not be written (a box says so).
  enum class WriteResult { Written, Refused, Failed };
  WriteResult Write_AutoMP_Setting_To_Ini(const std::string& file);
  // The main window's calls.
  void Get_Dev_port(int port, int connect_num) { station_->Get_Dev_port(port, connect_num); }
  void Refresh_Dev_MP_Sts(int port, int result) { station_->Refresh_Dev_MP_Sts(port, result); }
  void Check_Dev_RDT_Rst(int port, int result) { station_->Check_Dev_RDT_Rst(port, result); }
  // The main window's Auto MP menu before it shows the window: log cleared, ports shown
  // off-line, START on, record reset.
  void PrepareFromMenu();
  // The main window closes: the station stops (every port off) and the window closes without
  // its question; `closed` runs once both are through (at once when the station is idle and
  // the window closed).
  void StopAndClose(std::function<void()> closed);
  // True while the station works or its board may have powered ports: a cycle, a STOP not yet
  // through, or the window open.
  bool Active() const;

  // The memo keeps this many lines; the trace keeps them all.
  static constexpr int kMemoLines = 5000;

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Escape closes the window the same way (the question and the board reset).
  void reject() override { close(); }

 private:
  class Host;
  void Build();
  void LockStation(bool lock);
  void Memo(const std::string& line);
  void ArmTimer(int id, std::uint32_t system_ms);
  void KillTimer(int id);
  station::AutoMpControls Controls() const;
  // Runs f on the window's thread: at once when called there, else posted.
  void OnUiThread(std::function<void()> f);
  // True, after saying why, when the main window is busy with something else.
  bool MainWindowBusy();
  // Runs f on the window's thread and returns when it has run (or the window is gone).
  void RunOnUiThreadAndWait(std::function<void()> f);

  std::function<std::string()> settings_file_;
  AutoMpMainWindow main_window_;
  bool run_waits_ = false;  // timer 132 found the main window busy and waits for it
  // The quantity the close writes back: the one START or the settings file gave last (the edit
  // is not read there).
  std::uint8_t file_quantity_ = 0;
  // The settings as the controls showed them at the last read of the file, or as last written.
  station::Auto_MP_Info shown_as_read_;
  station::Auto_MP_Info ShownSettings(float threshold) const;
  // The operator agreed to close: the window goes once the station is stopped.
  bool closing_ = false;
  bool closed_by_station_ = false;  // the station is stopped: the close goes through
  // What runs once the close is through (for a close the main window asked for).
  std::vector<std::function<void()>> after_close_;
  // Starts the station's close (as STOP) unless one is under way.
  void BeginClose();
  std::unique_ptr<Host> host_;
  std::unique_ptr<station::AutoMpStation> station_;

  QPushButton* START = nullptr;
  QPushButton* STOP = nullptr;
  QGroupBox* AutoMPInfoBox = nullptr;
  QPlainTextEdit* ReadStatusMemo = nullptr;
  QGroupBox* AutoMPDevListGroupBox = nullptr;
  QGroupBox* AutoMPSettingGroupBox = nullptr;
  TRadioGroup* AutoMPFunctionGroup = nullptr;
  TRadioGroup* AutoMPLoaderModeGroup = nullptr;
  QCheckBox* AutoMPElecDetectBox = nullptr;
  TLabeledEdit* ElectricValueThreshold = nullptr;
  QCheckBox* AutoMPPcieLoopBackBox = nullptr;
  QPushButton* AutoMPTestButton = nullptr;
  TRadioGroup* AutoMpModeGroup = nullptr;
  TLabeledEdit* AutoMPDeviceQuantity = nullptr;
  QCheckBox* CheckFWBox = nullptr;
  // The station's timers 131, 132 and 133, on system time.
  struct StationTimer {
    int id = 0;
    ClockTimer* timer = nullptr;
  };
  std::array<StationTimer, 3> timers_;
  StationTimer* TimerOf(int id);
};
