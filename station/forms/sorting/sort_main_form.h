// The sorting result window of one drive: the overall result and error-type counts with the RDT
// bad-block list, the factory and all-bad lists, one panel per die with LUN choice and lights,
// the ECC views and the settings and times the sort ran with. Its show reads the drive through
// the read-out (station/core/sorting/sort_readout) and draws each die the read-out hands over.
#pragma once

#include <QDialog>
#include <array>
#include <functional>
#include <string>

#include "qxlib/base/settings_records.h"
#include "station/core/sorting/sort_readout.h"

class QComboBox;
class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTableWidget;
class QTabWidget;
class QTreeWidget;
class QFrame;
class QGroupBox;
class TLabeledEdit;

class TSortMainForm : public QDialog, private SortReadOutSink {
  Q_OBJECT

 public:
  explicit TSortMainForm(QWidget* parent = nullptr);
  ~TSortMainForm() override;

  BYTE m_ucPort = 0;
  std::string m_sSerialNum;

  // Shows the window for m_ucPort modally (through the dialog layer).
  int Execute();

  void FormShow();
  void FormClose();
  void SaveLog_BtnClick();
  void SetResult2UI(bool show, int ch, int number, int lun, int bank);
  void Lun0_RBClick();
  void SetLight2UI();
  void RefineLight_BtnClick();
  void SetRDTSetting2UI();
  void SetECCInfo2UI(int ch, int fw_bank);
  void Get_ECCInfo_BtnClick();
  void ECC_Reflash_btnClick();
  void CountBtnClick(int kind);
  void ShowSortingDetail(int ch, int bank);
  const SortReadOut& ReadOut() const { return readout_; }

  // Runs the window's drive work: the main window sets it to run the work on a thread of its own
  // while this window keeps running its event loop (Stop honoured). Unset, the work runs here.
  std::function<void(const std::function<void()>&)> RunDriveWork;

 private:
  void DieRead(const SortReadOut& readout, int channel, BYTE tag_die, int lun, int bank) override;
  void BuildPages();
  void BuildDiePanels();
  void DestroyDiePanels();
  int CheckedLun() const;
  void PaintEccGrid();

  SortReadOut readout_;
  int g_CurrentLun = 0;
  int g_EccDieIndex = 0;
  bool closing_ = false;

  QTabWidget* SortPageControl = nullptr;
  QFrame* TotalResult_Panel = nullptr;
  TLabeledEdit *RDTBad_Result_LE = nullptr, *RDTBad_SN_LE = nullptr, *RDTBad_Runtime_LE = nullptr,
               *RDTBad_Temp_LE = nullptr;
  TLabeledEdit *Total_Fail_View = nullptr, *ECC_Fail_Thd_View = nullptr, *ECC_Fail_View = nullptr,
               *Pg_Fail_View = nullptr, *Erase_Fail_View = nullptr, *Empty_Page_Fail_View = nullptr;
  QPushButton* SaveLog_Btn = nullptr;
  QTreeWidget *RDTBad_ListView = nullptr, *FactoryBad_ListView = nullptr, *AllBad_ListView = nullptr;
  QTreeWidget *RDTSetting_ListView = nullptr, *Tprogram_ListView = nullptr;
  QGroupBox* GroupBox2 = nullptr;
  std::array<QRadioButton*, 4> Lun_RB{};
  TLabeledEdit *SSD_Bad_LabE = nullptr, *SSD_Factory_LabE = nullptr;
  QPlainTextEdit* DetailMemo = nullptr;
  TLabeledEdit *YellowUnder_LabE = nullptr, *GreenUnder_LabE = nullptr;
  QCheckBox* Enable_RefineLightCB = nullptr;
  QComboBox *ECC_CH_Select = nullptr, *ECC_BK_Select = nullptr, *ECC_Lun_Select = nullptr;
  QPlainTextEdit* ECC_Memo = nullptr;
  TLabeledEdit *GreaterErrorBit_LabE = nullptr, *LessErrorBit_LabE = nullptr, *EqualErrorBit_LabE = nullptr;
  std::array<QPushButton*, 3> Count_Btn{};
  TLabeledEdit *MaxErrorBit_LabE = nullptr, *MaxErrorBitCount_LabE = nullptr, *ErrorBitTh_LabE = nullptr;
  QTableWidget *ECC_Grid = nullptr, *TotalECC_Grid = nullptr;
  // Die panels [channel][bank]: the panel, its colour bar and its labels.
  struct DiePanel {
    QFrame* panel = nullptr;
    QFrame* shape = nullptr;
    QLabel* lun = nullptr;
    std::array<QLabel*, 9> values{};
    QPushButton* info = nullptr;
  };
  std::array<std::array<DiePanel, 4>, 8> m_aDieControls{};
};
