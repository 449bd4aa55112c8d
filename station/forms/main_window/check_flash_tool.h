// The check-flash tool: raw access to one drive's NAND through the diagnostic firmware. Read a
// page, write a page of one byte pattern, or erase a block at the typed channel, bank, block and
// page, and look at the page as a hex and character grid per channel.
#pragma once

#include <QDialog>
#include <array>
#include <functional>

#include "qxlib/base/settings_records.h"

class QCheckBox;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;
class TLabeledEdit;
class TMainForm;
class TRadioGroup;

class TCheckFlashToolForm : public QDialog {
  Q_OBJECT

 public:
  // main_form brings the settings into the records when the window is shown (may be null).
  explicit TCheckFlashToolForm(TMainForm* main_form = nullptr, QWidget* parent = nullptr);

  void FormShow();
  void StringGrid_Init();
  // grid 1: the read grid of the channel, any other: the write grid.
  void StringGrid_Clear(int channel, int grid);
  void ShowData(const BYTE* data, int bytes, int grid, int channel);
  void ReadPageButtonClick();
  void WritePageButtonClick();
  void EraseBlockButtonClick();

  // Runs the window's drive work: the main window sets it to run the work on a thread of its own
  // while this window keeps running its event loop (Stop honoured). Unset, the work runs here.
  std::function<void(const std::function<void()>&)> RunDriveWork;

  int m_nPort = 0;
  BYTE m_ucMPChannel = 0;
  BYTE m_ucMPBank = 0;
  BYTE m_ucChSet[8] = {};
  BYTE m_ucBankSet[4] = {};

  QTabWidget* CFTPageControl;
  QWidget* TabSheet1;
  QWidget* TabSheet2;
  QWidget* TabSheet3;
  TLabeledEdit *ReadChannelLabeledEdit, *ReadBankLabeledEdit, *ReadBlockLabeledEdit, *ReadPageLabeledEdit;
  QCheckBox* ReadAllCHCheckBox;
  TRadioGroup *ReadLDPCModeRadioGroup, *ReadBlockTypeRadioGroup;
  QCheckBox* ReadEnableScrambleCheckBox;
  QPushButton* ReadPageButton;
  QPlainTextEdit* ReadStatusMemo;
  QTabWidget* ReadChannelPageControl;
  std::array<QWidget*, 8> ReadCHTabSheet{};
  std::array<QTableWidget*, 8> ReadCHStringGrid{};
  TLabeledEdit *WriteChannelLabeledEdit, *WriteBankLabeledEdit, *WriteBlockLabeledEdit, *WritePageLabeledEdit,
      *WritePatternLabeledEdit;
  QCheckBox* WriteAllCHCheckBox;
  TRadioGroup *WriteLDPCModeRadioGroup, *WriteBlockTypeRadioGroup;
  QCheckBox* WriteEnableScrambleCheckBox;
  QPushButton* WritePageButton;
  QPlainTextEdit* WriteStatusMemo;
  QTabWidget* WriteChannelPageControl;
  std::array<QWidget*, 8> WriteCHTabSheet{};
  std::array<QTableWidget*, 8> WriteCHStringGrid{};
  TLabeledEdit *EraseChannelLabeledEdit, *EraseBankLabeledEdit, *EraseBlockLabeledEdit;
  TRadioGroup *EraseBlockTypeRadioGroup, *ErasePlaneTypeRadioGroup;
  QPushButton* EraseBlockButton;
  QPlainTextEdit* EraseStatusMemo;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Work(const std::function<void()>& work);
  // What the status memos say while a command waits for the drive.
  QString WaitingText() const;
  void BuildPageTab(QWidget* page, const QString& prefix, bool write);
  // The integer of an edit; shows the conversion error and gives false when it holds none.
  bool EditNumber(TLabeledEdit* edit, int& value);
  void PageButtonClick(bool write);

  TMainForm* main_form_;
};
