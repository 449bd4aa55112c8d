/*
 * Runs page reads, page writes and block erases on the drive of port m_nPort and shows the outcome
 * as a hex grid or a status text. The constructor builds the tabs once; a show event prepares the
 * drive through FormShow, which also decides which channel tabs are visible. A button handler
 * reads its edits, passes the numbers to a station function inside Work and fills the widgets
 * after Work returns, so RunDriveWork must not return before the work is done. Reading and writing
 * share BuildPageTab and PageButtonClick, where a flag chooses the widgets.
 */
#include "station/forms/main_window/check_flash_tool.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <vector>

#include "qxlib/base/trace.h"
#include "qxlib/config/image_files.h"
#include "station/core/tools/tool_windows.h"
#include "station/forms/main_window/main_form.h"
#include "station/forms/tool_window_base.h"
#include "station/forms/vcl_widgets.h"
#include "ui/dialogs.h"

namespace {

// StringGrid_Clear and ShowData take these numbers; a value other than kReadGrid selects the write
// grid.
constexpr int kReadGrid = 1;
constexpr int kWriteGrid = 2;

// A max_length of 0 leaves the edit's own limit in place. The text is not checked for a number
// here; EditNumber does that when a button is pressed.
TLabeledEdit* NumberEdit(QWidget* parent, const QString& name, const char* caption, const char* text, int max_length,
                         int left, int top) {
  auto* edit = new TLabeledEdit(parent);
  edit->setObjectName(name);
  edit->setCaption(caption);
  edit->setText(text);
  if (max_length > 0) edit->setMaxLength(max_length);
  edit->setGeometry(left, top, 88, 38);
  return edit;
}

// The position of the chosen item is what the station functions receive, so the items must keep
// their order: "SLC" is 1 on the read and write tabs but 0 on the erase tab.
TRadioGroup* RadioGroup(QWidget* parent, const QString& name, const char* caption, const QStringList& items, int left,
                        int top, int height) {
  auto* group = new TRadioGroup(parent);
  group->setObjectName(name);
  group->setCaption(caption);
  group->setItems(items);
  group->SetItemIndex(0);
  group->setGeometry(left, top, 184, height);
  return group;
}

QPlainTextEdit* StatusMemo(QWidget* parent, const QString& name, const char* text, int top, int height) {
  auto* memo = new QPlainTextEdit(text, parent);
  memo->setObjectName(name);
  memo->setReadOnly(true);
  memo->setGeometry(8, top, 184, height);
  return memo;
}

// Qt's own headers are hidden because row 0 and column 0 hold the column titles and the offsets as
// ordinary cells. The five rows are a starting size; ShowData sets the count to fit its data.
QTableWidget* ChannelGrid(QWidget* parent, const QString& name) {
  auto* grid = new QTableWidget(5, station::kHexGridColumns, parent);
  grid->setObjectName(name);
  grid->horizontalHeader()->hide();
  grid->verticalHeader()->hide();
  grid->horizontalHeader()->setDefaultSectionSize(22);
  grid->verticalHeader()->setDefaultSectionSize(18);
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid->setGeometry(0, 0, 668, 536);
  return grid;
}

// setItem takes ownership of the new item and deletes the one it replaces. Latin-1 turns one byte
// into one character, so a byte from 0x80 up cannot join its neighbours as it could in UTF-8.
void SetCell(QTableWidget* grid, int row, int column, const std::string& text) {
  grid->setItem(row, column, new QTableWidgetItem(QString::fromLatin1(text.data(), static_cast<int>(text.size()))));
}

}  // namespace

TCheckFlashToolForm::TCheckFlashToolForm(TMainForm* main_form, QWidget* parent) : QDialog(parent), main_form_(main_form) {
  setObjectName("CheckFlashToolForm");
  setWindowTitle("Check Flash Tool");
  setFont(VclFont("Arial", -11));
  setFixedSize(894, 621);
  setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint);

  CFTPageControl = new QTabWidget(this);
  CFTPageControl->setObjectName("CFTPageControl");
  CFTPageControl->setGeometry(0, 0, 894, 621);
  // The pages have no parent yet; addTab below hands them to the tab widget, which then owns them.
  TabSheet1 = new QWidget;
  TabSheet1->setObjectName("TabSheet1");
  TabSheet2 = new QWidget;
  TabSheet2->setObjectName("TabSheet2");
  TabSheet3 = new QWidget;
  TabSheet3->setObjectName("TabSheet3");
  CFTPageControl->addTab(TabSheet1, "Read Page");
  CFTPageControl->addTab(TabSheet2, "Write Page");
  CFTPageControl->addTab(TabSheet3, "Erase Block");
  BuildPageTab(TabSheet1, "Read", false);
  BuildPageTab(TabSheet2, "Write", true);

  EraseChannelLabeledEdit = NumberEdit(TabSheet3, "EraseChannelLabeledEdit", "Channel", "0", 1, 8, 8);
  EraseBankLabeledEdit = NumberEdit(TabSheet3, "EraseBankLabeledEdit", "Bank", "0", 2, 104, 8);
  EraseBlockLabeledEdit = NumberEdit(TabSheet3, "EraseBlockLabeledEdit", "Block", "0", 0, 8, 56);
  EraseBlockTypeRadioGroup = RadioGroup(TabSheet3, "EraseBlockTypeRadioGroup", "Block Type", {"SLC", "Non-SLC"}, 8, 104, 70);
  ErasePlaneTypeRadioGroup = RadioGroup(TabSheet3, "ErasePlaneTypeRadioGroup", "Plane Type",
                                        {"Single Plane", "Non-Single Plane"}, 8, 180, 70);
  EraseBlockButton = new QPushButton("Erase Block", TabSheet3);
  EraseBlockButton->setObjectName("EraseBlockButton");
  EraseBlockButton->setGeometry(8, 258, 184, 28);
  EraseStatusMemo = StatusMemo(TabSheet3, "EraseStatusMemo", "Erase Status Memo", 294, 280);

  // The read and write buttons are created by BuildPageTab, so the connections have to follow it.
  connect(ReadPageButton, &QPushButton::clicked, this, [this] { ReadPageButtonClick(); });
  connect(WritePageButton, &QPushButton::clicked, this, [this] { WritePageButtonClick(); });
  connect(EraseBlockButton, &QPushButton::clicked, this, [this] { EraseBlockButtonClick(); });
  CentreOnScreen(this);
  StringGrid_Init();
}

void TCheckFlashToolForm::BuildPageTab(QWidget* page, const QString& prefix, bool write) {
  const int shift = write ? 48 : 0;  // the write tab has the pattern edit above the options
  auto* channel = NumberEdit(page, prefix + "ChannelLabeledEdit", "Channel", "0", 1, 8, 8);
  auto* bank = NumberEdit(page, prefix + "BankLabeledEdit", "Bank", "0", 2, 104, 8);
  auto* block = NumberEdit(page, prefix + "BlockLabeledEdit", "Block", "0", 0, 8, 56);
  auto* number = NumberEdit(page, prefix + "PageLabeledEdit", "Page", "0", 0, 104, 56);
  auto* all = new QCheckBox("All", page);
  all->setObjectName(prefix + "AllCHCheckBox");
  all->setGeometry(8, 100 + shift, 184, 20);
  auto* ldpc = RadioGroup(page, prefix + "LDPCModeRadioGroup", "LDPC Mode", {"Loader", "Normal"}, 8, 122 + shift, 70);
  auto* type = RadioGroup(page, prefix + "BlockTypeRadioGroup", "Block Type", {"Loader", "SLC", "TLC"}, 8, 196 + shift, 92);
  auto* scramble = new QCheckBox("Enable Scramble", page);
  scramble->setObjectName(prefix + "EnableScrambleCheckBox");
  scramble->setChecked(true);
  scramble->setGeometry(8, 292 + shift, 184, 20);
  auto* button = new QPushButton(write ? "Write Page" : "Read Page", page);
  button->setObjectName(prefix + "PageButton");
  if (!write) button->setFont(VclFont("Arial", -11, true));
  button->setGeometry(8, 316 + shift, 184, 28);
  // The shift moves the top down and takes the same from the height, so both memos end at 592: 352
  // + 240 on the read tab, 400 + 192 on the write tab.
  auto* memo = StatusMemo(page, prefix + "StatusMemo", write ? "Write Status Memo" : "Read Status Memo", 352 + shift,
                          240 - shift);
  auto* channels = new QTabWidget(page);
  channels->setObjectName(prefix + "ChannelPageControl");
  channels->setGeometry(200, 4, 680, 586);
  // References to the member arrays, so the loop below fills the set of the tab being built.
  auto& sheets = write ? WriteCHTabSheet : ReadCHTabSheet;
  auto& grids = write ? WriteCHStringGrid : ReadCHStringGrid;
  // Tabs are added in channel order, which makes a tab's index its channel number; FormShow and
  // PageButtonClick rely on that.
  for (int c = 0; c < station::kCheckFlashChannels; ++c) {
    sheets[c] = new QWidget;
    sheets[c]->setObjectName(QString("%1CHTabSheet%2").arg(prefix).arg(c));
    channels->addTab(sheets[c], QString("CH %1").arg(c));
    grids[c] = ChannelGrid(sheets[c], QString("%1CHStringGrid%2").arg(prefix).arg(c));
  }
  // The widgets have local names up to here. The handlers find them through these members, so a
  // widget added for both tabs needs its assignment in both branches.
  if (write) {
    WritePatternLabeledEdit = NumberEdit(page, "WritePatternLabeledEdit", "Pattern", "0x55", 0, 8, 104);
    all->move(8, 148);
    WriteChannelLabeledEdit = channel, WriteBankLabeledEdit = bank, WriteBlockLabeledEdit = block;
    WritePageLabeledEdit = number, WriteAllCHCheckBox = all, WriteLDPCModeRadioGroup = ldpc;
    WriteBlockTypeRadioGroup = type, WriteEnableScrambleCheckBox = scramble, WritePageButton = button;
    WriteStatusMemo = memo, WriteChannelPageControl = channels;
  } else {
    ReadChannelLabeledEdit = channel, ReadBankLabeledEdit = bank, ReadBlockLabeledEdit = block;
    ReadPageLabeledEdit = number, ReadAllCHCheckBox = all, ReadLDPCModeRadioGroup = ldpc;
    ReadBlockTypeRadioGroup = type, ReadEnableScrambleCheckBox = scramble, ReadPageButton = button;
    ReadStatusMemo = memo, ReadChannelPageControl = channels;
  }
}

void TCheckFlashToolForm::StringGrid_Init() {
  const station::HexGridRow header = station::HexGridHeader();
  for (auto* grids : {&ReadCHStringGrid, &WriteCHStringGrid}) {
    for (QTableWidget* grid : *grids) {
      grid->setColumnWidth(0, 80);
      SetCell(grid, 0, 0, header[0]);
      for (int r = 1; r < grid->rowCount(); ++r) SetCell(grid, r, 0, station::HexGridOffset(r));
      for (int c = 1; c < station::kHexGridColumns; ++c) SetCell(grid, 0, c, header[c]);
    }
  }
}

// Row 0 and column 0 keep their titles and offsets, and the row count stays as it is. A channel
// out of range is ignored, which matters because PageButtonClick calls this before its own range
// check.
void TCheckFlashToolForm::StringGrid_Clear(int channel, int grid) {
  if (channel < 0 || channel >= station::kCheckFlashChannels) return;
  QTableWidget* table = grid == kReadGrid ? ReadCHStringGrid[channel] : WriteCHStringGrid[channel];
  for (int r = 1; r < table->rowCount(); ++r) {
    for (int c = 1; c < table->columnCount(); ++c) SetCell(table, r, c, {});
  }
}

void TCheckFlashToolForm::ShowData(const BYTE* data, int bytes, int grid, int channel) {
  // A negative count has to stop here, as the cast to size_t below would make it a huge one.
  if (channel < 0 || channel >= station::kCheckFlashChannels || bytes < 0) return;
  QTableWidget* table = grid == kReadGrid ? ReadCHStringGrid[channel] : WriteCHStringGrid[channel];
  const auto rows = station::HexGridRows(data, static_cast<std::size_t>(bytes));
  // Painting is held back so the table is drawn once, after the last cell is set.
  table->setUpdatesEnabled(false);
  table->setRowCount(static_cast<int>(rows.size()));
  // Row 0 and column 0 are written as well, so the rows must bring their own titles and offsets.
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    for (int c = 0; c < station::kHexGridColumns; ++c) SetCell(table, r, c, rows[r][c]);
  }
  table->setUpdatesEnabled(true);
}

void TCheckFlashToolForm::Work(const std::function<void()>& work) {
  // Without RunDriveWork the work runs on the calling thread, and the window stands still until it
  // ends. Either way the callers pass lambdas that hold references to their locals, and they read
  // the results straight afterwards.
  if (RunDriveWork) {
    RunDriveWork(work);
  } else {
    work();
  }
}

QString TCheckFlashToolForm::WaitingText() const {
  return QString("Waiting for the drive on port %1 ...").arg(m_nPort);
}

void TCheckFlashToolForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormShow();
}

void TCheckFlashToolForm::FormShow() {
  DebugPrint("######### - CheckFlashTool - FormShow - Port %d\n", m_nPort);
  setWindowTitle(QString("Check Flash Tool Port %1").arg(m_nPort));
  if (main_form_ != nullptr) {
    main_form_->UpdateUI2Struct();
    main_form_->ChangeGlobalParameter();
    qx::CheckNandMemBin();
  }
  // The preparation waits for the drive (a silent one costs every command's time-out): the
  // operator sees what the window waits for.
  QPlainTextEdit* const memos[] = {ReadStatusMemo, WriteStatusMemo, EraseStatusMemo};
  // The texts of earlier operations are put aside and come back once the preparation has ended.
  QString shown[3];
  for (int i = 0; i < 3; ++i) {
    shown[i] = memos[i]->toPlainText();
    memos[i]->setPlainText(WaitingText());
  }
  std::vector<std::string> texts;
  Work([&] { texts = station::CheckFlashPrepare(m_nPort); });
  for (int i = 0; i < 3; ++i) memos[i]->setPlainText(shown[i]);
  // The preparation hands back its messages as texts; the boxes open one after another once Work
  // has returned.
  for (const std::string& text : texts) qxui::MessageBox(this, text, "");
  DebugPrint("######### - MP Channel is %d\n", m_ucMPChannel);
  DebugPrint("######### - MP Bank is %d\n", m_ucMPBank);
  // Hiding every tab first drops channels left from an earlier show. With 0 and 2 in m_ucChSet and
  // 0xFF in its other entries, CH 0 and CH 2 end up visible.
  for (int c = 0; c < station::kCheckFlashChannels; ++c) {
    ReadChannelPageControl->setTabVisible(c, false);
    WriteChannelPageControl->setTabVisible(c, false);
  }
  for (int i = 0; i < 8; ++i) {
    DebugPrint("######### - CheckFlashToolForm->m_ucChSet[%d] is %d\n", i, m_ucChSet[i]);
    if (m_ucChSet[i] != 0xFF && m_ucChSet[i] < station::kCheckFlashChannels) {
      ReadChannelPageControl->setTabVisible(m_ucChSet[i], true);
      WriteChannelPageControl->setTabVisible(m_ucChSet[i], true);
    }
  }
  for (int i = 0; i < 4; ++i) DebugPrint("######### - CheckFlashToolForm->m_ucBankSet[%d] is %d\n", i, m_ucBankSet[i]);
}

// The value changes only when the text converts. On failure the box has already told the operator,
// so the caller simply returns.
bool TCheckFlashToolForm::EditNumber(TLabeledEdit* edit, int& value) {
  const std::string text = edit->text().toLocal8Bit().toStdString();
  const std::optional<int> number = station::StrToInt(text);
  if (!number) {
    qxui::MessageBox(this, station::ConversionErrorText(text), "Error", qxui::Icon::Error);
    return false;
  }
  value = *number;
  return true;
}

void TCheckFlashToolForm::PageButtonClick(bool write) {
  TLabeledEdit* const edits[] = {write ? WriteChannelLabeledEdit : ReadChannelLabeledEdit,
                                 write ? WriteBankLabeledEdit : ReadBankLabeledEdit,
                                 write ? WriteBlockLabeledEdit : ReadBlockLabeledEdit,
                                 write ? WritePageLabeledEdit : ReadPageLabeledEdit};
  int values[4] = {};
  // The first edit that fails ends the click with one message, while the old memo and grid are
  // still in place.
  for (int i = 0; i < 4; ++i) {
    if (!EditNumber(edits[i], values[i])) return;
  }
  int pattern = 0;
  if (write && !EditNumber(WritePatternLabeledEdit, pattern)) return;
  // The request is filled from the widgets before the work starts, so the lambda given to Work
  // touches no widget.
  station::PageRequest request;
  request.channel = static_cast<BYTE>(values[0]);
  request.bank = static_cast<BYTE>(values[1]);
  request.block = static_cast<WORD>(values[2]);
  request.page = static_cast<WORD>(values[3]);
  request.ldpc_item = (write ? WriteLDPCModeRadioGroup : ReadLDPCModeRadioGroup)->ItemIndex();
  request.block_type_item = (write ? WriteBlockTypeRadioGroup : ReadBlockTypeRadioGroup)->ItemIndex();
  request.scramble = (write ? WriteEnableScrambleCheckBox : ReadEnableScrambleCheckBox)->isChecked();

  QPlainTextEdit* memo = write ? WriteStatusMemo : ReadStatusMemo;
  const int grid = write ? kWriteGrid : kReadGrid;
  memo->clear();
  StringGrid_Clear(request.channel, grid);
  if ((write ? WriteAllCHCheckBox : ReadAllCHCheckBox)->isChecked()) return;
  // Only channels 0-7 have a grid and a tab.
  if (request.channel >= station::kCheckFlashChannels) {
    memo->appendPlainText(QString("Channel %1 is out of range (0 - 7)!").arg(request.channel));
    return;
  }
  (write ? WriteChannelPageControl : ReadChannelPageControl)->setCurrentIndex(request.channel);
  station::PageResult result;
  memo->setPlainText(WaitingText());
  Work([&] {
    result = write ? station::CheckFlashWritePage(m_nPort, request, pattern) : station::CheckFlashReadPage(m_nPort, request);
  });
  memo->clear();
  if (result.ok) {
    // The grid shows whole sectors of 512 bytes: 4 sectors give 2048 bytes. The buffer must hold
    // at least that many.
    ShowData(result.buffer.data(), result.sectors * 512, grid, request.channel);
  } else {
    // The text is taken as local 8-bit, and its CR LF pairs become the single LF that Qt uses
    // between lines.
    memo->appendPlainText(QString::fromLocal8Bit(result.memo.c_str()).replace("\r\n", "\n"));
  }
}

void TCheckFlashToolForm::ReadPageButtonClick() { PageButtonClick(false); }

void TCheckFlashToolForm::WritePageButtonClick() { PageButtonClick(true); }

void TCheckFlashToolForm::EraseBlockButtonClick() {
  int channel = 0, bank = 0, block = 0;
  // The chain stops at the first edit that fails, so one bad number gives one message and nothing
  // is erased.
  if (!EditNumber(EraseChannelLabeledEdit, channel) || !EditNumber(EraseBankLabeledEdit, bank) ||
      !EditNumber(EraseBlockLabeledEdit, block))
    return;
  EraseStatusMemo->clear();
  const int block_type = EraseBlockTypeRadioGroup->ItemIndex();
  const int plane_type = ErasePlaneTypeRadioGroup->ItemIndex();
  std::string memo;
  EraseStatusMemo->setPlainText(WaitingText());
  Work([&] {
    memo = station::CheckFlashEraseBlock(m_nPort, static_cast<BYTE>(channel), static_cast<BYTE>(bank),
                                         static_cast<WORD>(block), block_type, plane_type);
  });
  EraseStatusMemo->clear();
  // An empty text leaves the memo empty, without the waiting line.
  if (!memo.empty()) EraseStatusMemo->appendPlainText(QString::fromLocal8Bit(memo.c_str()).replace("\r\n", "\n"));
}
