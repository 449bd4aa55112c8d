/*
 * Shows the sorting result of one drive as a modal dialog and lets the operator inspect it and
 * save its log. Execute runs one showing: FormShow clears the controls, builds the die panels, has
 * the drive read into a fresh read-out and draws it, then the dialog runs, and FormClose stores
 * the edits and removes the panels. The handlers draw from readout_, so changing a LUN or a
 * threshold needs no new read. Thresholds and switches live in AP_RDT_Param and outlast the
 * window. m_ucPort and m_sSerialNum have to be set before Execute.
 */
#include "station/forms/sorting/sort_main_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextStream>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/proc/mode_control.h"
#include "station/core/sorting/sort_ecc.h"
#include "station/core/sorting/sort_logs.h"
#include "station/core/sorting/sort_scan.h"
#include "station/core/sorting/sort_window_rules.h"
#include "station/forms/device_panel.h"
#include "station/forms/tool_window_base.h"
#include "station/forms/vcl_widgets.h"
#include "ui/dialogs.h"

namespace {

// Reads the bytes as UTF-8, as QString::fromStdString does.
QString Q(const std::string& text) { return QString::fromStdString(text); }

// Gates the "[SORT]" trace lines only; the other DebugPrint calls of this window are written
// whatever the setting.
bool Quiet() { return AP_RDT_Param.DisDBG_SORT != 0; }

// The width is the larger of `w` plus 120 and the caption's own width plus 4, so a long caption is
// not cut: with `w` 35 the control is at least 155 pixels wide. Callers that need it narrower set
// the geometry again afterwards.
TLabeledEdit* Edit(QWidget* parent, const char* name, const char* caption, int x, int y, int w, bool read_only = true) {
  auto* edit = new TLabeledEdit(parent);
  edit->setObjectName(name);
  edit->setCaption(caption);
  edit->setGeometry(x, y, std::max(w + 120, edit->label()->fontMetrics().horizontalAdvance(caption) + 4), 40);
  edit->setReadOnly(read_only);
  return edit;
}

// A labelled edit whose caption stands on its left, as wide as its text: the edit is `w` wide and
// begins at `x`, or further right when the caption would reach left of `min_left`.
TLabeledEdit* LeftEdit(QWidget* parent, const char* name, const char* caption, int x, int y, int w, int min_left,
                       bool read_only = true) {
  auto* edit = new TLabeledEdit(parent);
  edit->setObjectName(name);
  edit->setCaption(caption);
  edit->setReadOnly(read_only);
  PutLabelOnLeft(edit);
  const int label_width = edit->label()->fontMetrics().horizontalAdvance(caption) + 2;
  edit->label()->setFixedWidth(label_width);
  edit->edit()->setFixedWidth(w);
  const int spacing = edit->layout()->spacing();
  // Example: x 150, min_left 63, a caption of 90 and a spacing of 6 give max(150, 159) = 159, so
  // the caption starts exactly at 63 and the edit moves 9 pixels right. With a caption of 70 the
  // edit stays at 150.
  const int edit_x = std::max(x, min_left + label_width + spacing);
  edit->setGeometry(edit_x - label_width - spacing, y, label_width + spacing + w, edit->sizeHint().height());
  return edit;
}

// The sections size themselves to their contents, so the geometry `r` bounds the list and not its
// columns.
QTreeWidget* List(QWidget* parent, const char* name, const QStringList& columns, const QRect& r) {
  auto* list = new QTreeWidget(parent);
  list->setObjectName(name);
  list->setGeometry(r);
  list->setRootIsDecorated(false);
  list->setHeaderLabels(columns);
  list->header()->setDefaultSectionSize(52);
  // Each column as wide as its caption and its longest text: nothing is cut (the list scrolls
  // sideways when the columns need more room than it has).
  list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  return list;
}

// The list owns the new item, so clearing the list in FormShow also frees it. The row needs its
// texts in column order.
void AddRow(QTreeWidget* list, const std::vector<std::string>& row) {
  QStringList texts;
  for (const auto& t : row) texts << Q(t);
  list->addTopLevelItem(new QTreeWidgetItem(texts));
}

// The lowest byte is red and the third is blue, the reverse of the order QColor takes: 0x0000FF
// becomes (255, 0, 0), pure red.
QColor Colour(std::uint32_t bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

// The integer of an edit's text, or nothing when it holds none.
std::optional<int> Number(const TLabeledEdit* edit) {
  // An empty edit fails the conversion too, so callers see a cleared field as "no number" and not
  // as 0.
  bool ok = false;
  const int value = edit->text().trimmed().toInt(&ok);
  return ok ? std::optional<int>(value) : std::nullopt;
}

}  // namespace

// Builds the lasting controls only; the die panels come and go with each showing. BuildPages has
// to run first, because the minimum size below is taken from the tab control it creates.
TSortMainForm::TSortMainForm(QWidget* parent) : QDialog(parent) {
  setObjectName("SortMainForm");
  setWindowTitle("Sorting Result ");
  BuildPages();
  // The pages keep their size and scroll inside a smaller window; the window's height stays
  // within the screen.
  SortPageControl->setMinimumSize(SortPageControl->size());
  auto* pages = new QScrollArea(this);
  pages->setObjectName("SortPageScrollBox");
  pages->setFrameShape(QFrame::NoFrame);
  pages->setWidgetResizable(true);
  // The scroll area takes the tab control over as its child. With the widget resizable, the pages
  // grow with the window but stop shrinking at their minimum size, where scrolling begins.
  pages->setWidget(SortPageControl);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(pages);
  QSize size(1008, 689);
  // Example: with 700 pixels available and a title bar of 30 the height becomes min(689, 670) =
  // 670; with 768 available it stays 689.
  if (const QScreen* screen = this->screen())
    size.setHeight(std::min(size.height(), screen->availableGeometry().height() -
                                               style()->pixelMetric(QStyle::PM_TitleBarHeight)));
  resize(size);
}

TSortMainForm::~TSortMainForm() = default;

// Creates the five pages once, with fixed positions. Controls are built from left to right or top
// to bottom where a later one is placed by the geometry of an earlier one, so the order of these
// statements matters.
void TSortMainForm::BuildPages() {
  SortPageControl = new QTabWidget(this);
  SortPageControl->setObjectName("SortPageControl");
  SortPageControl->setGeometry(0, 0, 1008, 689);
  // The page is made without a parent because addTab hands it to the tab control, which then owns
  // it.
  const auto page = [&](const char* name, const char* title) {
    auto* w = new QWidget;
    w->setObjectName(name);
    SortPageControl->addTab(w, title);
    return w;
  };
  QWidget* p1 = page("TabSheet1", "RDT Bad");
  QWidget* p2 = page("TabSheet2", "Bad Block Info");
  QWidget* p3 = page("TabSheet3", "Detail Result");
  QWidget* p4 = page("TabSheet4", "ECC Info");
  QWidget* p5 = page("TabSheet5", "Common Info");

  // RDT Bad.
  TotalResult_Panel = new QFrame(p1);
  TotalResult_Panel->setObjectName("TotalResult_Panel");
  TotalResult_Panel->setGeometry(3, 10, 54, 54);
  TotalResult_Panel->setFrameShape(QFrame::Panel);
  auto* total_caption = new QLabel("N.A.", TotalResult_Panel);
  total_caption->setObjectName("TotalResult_Caption");
  total_caption->setGeometry(0, 0, 54, 54);
  total_caption->setAlignment(Qt::AlignCenter);
  // Silver stands for "no verdict yet". SetResult2UI reads this background back as the state of
  // the verdict, so the colour is more than decoration.
  SetBackground(TotalResult_Panel, kClSilver);
  // The drive's row: each caption on the left of its edit, each pair clear of the one before.
  constexpr int kGap = 8;
  RDTBad_Result_LE = LeftEdit(p1, "RDTBad_Result_LE", "RDT Error Code: ", 150, 3, 121, 63);
  // The serial number whole: twenty capitals and digits, with the edit's frame and margins (the
  // row keeps room for Save Log at its right end).
  const int serial_width = QFontMetrics(p1->font()).horizontalAdvance(QString(20, QChar('D'))) + 12;
  // The right edge of the control before it, plus the gap, is the lower limit for this caption. A
  // wide font therefore pushes the whole row to the right instead of letting the pairs overlap.
  RDTBad_SN_LE =
      LeftEdit(p1, "RDTBad_SN_LE", "SN: ", 310, 3, serial_width, RDTBad_Result_LE->geometry().right() + kGap);
  RDTBad_Runtime_LE =
      LeftEdit(p1, "RDTBad_Runtime_LE", "RunTime(H:M:S): ", 535, 3, 74, RDTBad_SN_LE->geometry().right() + kGap);
  RDTBad_Temp_LE =
      LeftEdit(p1, "RDTBad_Temp_LE", "Max Temperature: ", 720, 3, 50, RDTBad_Runtime_LE->geometry().right() + kGap);
  SaveLog_Btn = new QPushButton("Save Log", p1);
  SaveLog_Btn->setObjectName("SaveLog_Btn");
  SaveLog_Btn->setGeometry(923, 0, 75, 25);
  connect(SaveLog_Btn, &QPushButton::clicked, this, [this] { SaveLog_BtnClick(); });
  auto* counts = new QGroupBox(" Error Type Count ", p1);
  counts->setObjectName("GroupBox4");
  // The counts in one row below the group's title.
  auto* count_row = new QHBoxLayout(counts);
  count_row->setContentsMargins(6, 2, 6, 4);
  count_row->setSpacing(kGap);
  // Position 0, 0 is only a placeholder: the row's layout places the edit. The widths LeftEdit
  // fixes for caption and edit still hold inside the layout.
  const auto count = [&](const char* name, const char* caption) {
    TLabeledEdit* edit = LeftEdit(counts, name, caption, 0, 0, 40, 0);
    count_row->addWidget(edit);
    return edit;
  };
  Total_Fail_View = count("Total_Fail_View", "# Total Fail Count: ");
  ECC_Fail_Thd_View = count("ECC_Fail_Thd_View", "ECC Fail (Threshold): ");
  ECC_Fail_View = count("ECC_Fail_View", "ECC Fail: ");
  Pg_Fail_View = count("Pg_Fail_View", "Program Fail : ");
  Erase_Fail_View = count("Erase_Fail_View", "Erase Fail : ");
  Empty_Page_Fail_View = count("Empty_Page_Fail_View", "Empty Page Fail : ");
  count_row->addStretch(1);
  // The group and the list below it are placed from the measured heights above them, and the
  // list's height of 449 minus its top keeps its lower edge in place, clear of the legend at 455.
  const int counts_top = RDTBad_Result_LE->geometry().bottom() + 6;
  counts->setGeometry(63, counts_top, 935, counts->sizeHint().height());
  const int list_top = counts->geometry().bottom() + 4;
  RDTBad_ListView = List(p1, "RDTBad_ListView",
                         {"No.", "CH", "BK", "Lun", "BLK Unit", "P0", "P1", "P2", "P3", "Page", "MaxECC", "ErrorType",
                          "Action", "Time", "Loop", "R-Loop", "Thermal"},
                         QRect(3, list_top, 995, 449 - list_top));
  auto* legend = new QGroupBox("Error Code", p1);
  legend->setObjectName("GroupBox3");
  legend->setGeometry(3, 455, 260, 172);
  const char* codes[] = {"R00: Pass", "R01: ECC Fail Over Threshold ", "R02: Bad Block Over Threshold",
                         "R03: Program Fail Over Threshold", "R04: Erase Fail Over Threshold", "R05: TProgramTime Over ",
                         "R06: Data Path Fail", "R07: Dram test Fail", "R08: Not Finish "};
  // The last of the nine lines starts at 18 + 16 * 8 = 146 and ends at 162, inside the box of 172.
  // A further code would need a taller box.
  for (int i = 0; i < 9; ++i) (new QLabel(codes[i], legend))->setGeometry(8, 18 + 16 * i, 248, 16);

  // Bad Block Info.
  (new QLabel("Factory Bad", p2))->setGeometry(3, 4, 300, 34);
  (new QLabel("All Bad Block", p2))->setGeometry(512, 4, 300, 34);
  const QStringList bb_columns = {"NO.", "CH", "BK", "Lun", "BLK Unit", "P0", "P1", "P2", "P3"};
  FactoryBad_ListView = List(p2, "FactoryBad_ListView", bb_columns, QRect(3, 42, 486, 600));
  AllBad_ListView = List(p2, "AllBad_ListView", bb_columns, QRect(512, 42, 486, 600));

  // Detail Result.
  (new QLabel("Total B.B. / Erase Fail / Program Fail / ECC Fail / Factory B.B.", p3))->setGeometry(3, 2, 360, 18);
  (new QLabel("Bad Block by Plane: Plane0 / Plane1 / Plane2 / Plane 3", p3))->setGeometry(3, 20, 360, 18);
  GroupBox2 = new QGroupBox(p3);
  GroupBox2->setObjectName("GroupBox2");
  GroupBox2->setGeometry(3, 48, 995, 465);
  auto* luns = new QGroupBox("Lun Select", p3);
  luns->setObjectName("LunSelect_GroupBox");
  auto* lun_row = new QHBoxLayout(luns);
  lun_row->setContentsMargins(8, 0, 8, 2);
  const char* lun_names[] = {"Lun0_RB", "Lun1_RB", "Lun2_RB", "Lun3_RB"};
  const char* lun_texts[] = {"Lun 0", "Lun1", "Lun2", "Lun3"};
  // The four buttons share one parent, so Qt keeps at most one checked. Their index is the LUN
  // number that CheckedLun returns.
  for (int i = 0; i < 4; ++i) {
    Lun_RB[i] = new QRadioButton(lun_texts[i], luns);
    Lun_RB[i]->setObjectName(lun_names[i]);
    lun_row->addWidget(Lun_RB[i]);
    // A radio checked from code runs the handler as a click would.
    connect(Lun_RB[i], &QRadioButton::toggled, this, [this](bool on) {
      // Changing the LUN toggles two buttons, one off and one on. Acting on the checked one alone
      // gives one redraw per change.
      if (on) Lun0_RBClick();
    });
  }
  lun_row->addStretch(1);
  // Below its title, the row of buttons as tall as they need.
  luns->setGeometry(370, 0, 305, std::max(41, luns->sizeHint().height()));

  auto* ssd = new QGroupBox("SSD Bad Block Count", p3);
  ssd->setObjectName("GroupBox5");
  ssd->setGeometry(681, 0, 249, 46);
  ssd->setTitle("");
  ssd->setToolTip("SSD Bad Block Count");
  SSD_Bad_LabE = LeftEdit(ssd, "SSD_Bad_LabE", "All Bad ", 0, 0, 40, 6);
  SSD_Factory_LabE =
      LeftEdit(ssd, "SSD_Factory_LabE", "All Factory Bad ", 0, 0, 40, SSD_Bad_LabE->geometry().right() + kGap);
  // Both edits are centred once their heights are known: an edit 24 high in the box of 46 moves to
  // y 11.
  for (TLabeledEdit* edit : {SSD_Bad_LabE, SSD_Factory_LabE})
    edit->move(edit->x(), (ssd->height() - edit->height()) / 2);
  auto* exit_info = new QPushButton("Exit Info", p3);
  exit_info->setObjectName("ExitDetailMemo_Btn");
  exit_info->setGeometry(936, 11, 62, 25);
  // A sibling of GroupBox2 created after it, so the memo lies over the right part of the die
  // panels while it is shown. "Exit Info" hides it and uncovers them.
  DetailMemo = new QPlainTextEdit(p3);
  DetailMemo->setObjectName("DetailMemo");
  DetailMemo->setGeometry(311, 53, 674, 453);
  DetailMemo->hide();
  connect(exit_info, &QPushButton::clicked, this, [this] { DetailMemo->hide(); });
  auto* lights = new QGroupBox("Refine Light by Total BB", p3);
  lights->setObjectName("GroupBox1");
  lights->setGeometry(3, 516, 302, 120);
  // The last argument makes this edit and the next one writable; LeftEdit is read-only by default.
  YellowUnder_LabE = LeftEdit(lights, "YellowUnder_LabE", "Under ", 0, 30, 60, 8, false);
  GreenUnder_LabE = LeftEdit(lights, "GreenUnder_LabE", "Under ", 0, 30, 60, 150, false);
  Enable_RefineLightCB = new QCheckBox("Enable ", lights);
  Enable_RefineLightCB->setObjectName("Enable_RefineLightCB");
  Enable_RefineLightCB->setGeometry(8, 70, 80, 20);
  auto* refresh = new QPushButton("Refresh", lights);
  refresh->setObjectName("RefineLight_Btn");
  refresh->setGeometry(200, 70, 75, 25);
  connect(refresh, &QPushButton::clicked, this, [this] { RefineLight_BtnClick(); });

  // ECC Info.
  const auto chooser = [&](const char* label, const char* name, int x) {
    // The caption ends just before its list, clear of the list on its left.
    auto* caption = new QLabel(label, p4);
    caption->setGeometry(x - 56, 19, 52, 16);
    caption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* c = new QComboBox(p4);
    c->setObjectName(name);
    c->setGeometry(x, 16, 44, 22);
    // Choosing another die disables the counting buttons until "Get ECC Info" loads it. Otherwise
    // a count of the die loaded before would be written to the memo under the newly chosen
    // channel, bank and LUN.
    connect(c, &QComboBox::currentIndexChanged, this, [this] {
      for (auto* b : Count_Btn) b->setEnabled(false);
    });
    return c;
  };
  ECC_CH_Select = chooser("Channel", "ECC_CH_Select", 66);
  ECC_BK_Select = chooser("Bank", "ECC_BK_Select", 160);
  ECC_Lun_Select = chooser("Lun", "ECC_Lun_Select", 250);
  auto* get = new QPushButton("Get ECC Info", p4);
  get->setObjectName("Get_ECCInfo_Btn");
  get->setGeometry(312, 14, 96, 25);
  connect(get, &QPushButton::clicked, this, [this] { Get_ECCInfo_BtnClick(); });
  ECC_Memo = new QPlainTextEdit(p4);
  ECC_Memo->setObjectName("ECC_Memo");
  ECC_Memo->setGeometry(3, 43, 449, 70);
  GreaterErrorBit_LabE = Edit(p4, "GreaterErrorBit_LabE", "Error Bit Greater then (>) ", 3, 112, 35, false);
  LessErrorBit_LabE = Edit(p4, "LessErrorBit_LabE", "Error Bit Less then (<) ", 230, 112, 35, false);
  EqualErrorBit_LabE = Edit(p4, "EqualErrorBit_LabE", "Error Bit Equal to  (=) ", 3, 150, 35, false);
  const char* count_names[] = {"Greater_Btn", "Less_Btn", "Equal_Btn"};
  const char* count_texts[] = {"Set(>)", "Set(<)", "Set(=)"};
  const QPoint count_at[] = {{177, 130}, {404, 130}, {177, 168}};
  // The index is passed on as the kind of count: 0 greater, 1 less, 2 equal. CountBtnClick relies
  // on the same order for its edits.
  for (int i = 0; i < 3; ++i) {
    Count_Btn[i] = new QPushButton(count_texts[i], p4);
    Count_Btn[i]->setObjectName(count_names[i]);
    Count_Btn[i]->setGeometry(count_at[i].x(), count_at[i].y(), 48, 21);
    connect(Count_Btn[i], &QPushButton::clicked, this, [this, i] { CountBtnClick(i); });
  }
  MaxErrorBit_LabE = Edit(p4, "MaxErrorBit_LabE", "Max Error Bit ", 3, 175, 35);
  MaxErrorBitCount_LabE = Edit(p4, "MaxErrorBitCount_LabE", "Max Error Bit Count ", 150, 175, 35);
  ErrorBitTh_LabE = Edit(p4, "ErrorBitTh_LabE", "Error Bit Th ", 300, 175, 49, false);
  // Replaces the sizes given by Edit, which are too wide for this row: the first would reach from
  // 3 to 158, over its neighbour at 150, and the third at least to 469, over the Reflash button at
  // 385.
  MaxErrorBit_LabE->setGeometry(3, 190, 140, 40);
  MaxErrorBitCount_LabE->setGeometry(150, 190, 140, 40);
  ErrorBitTh_LabE->setGeometry(300, 190, 80, 40);
  auto* reflash = new QPushButton("Reflash", p4);
  reflash->setObjectName("ECC_Reflash_btn");
  reflash->setGeometry(385, 208, 67, 21);
  connect(reflash, &QPushButton::clicked, this, [this] { ECC_Reflash_btnClick(); });
  // The 16 by 16 cells stand for 256 values, found by adding the row and column headings.
  TotalECC_Grid = new QTableWidget(16, 16, p4);
  TotalECC_Grid->setObjectName("TotalECC_Grid");
  TotalECC_Grid->setGeometry(3, 234, 449, 415);
  QFont small = TotalECC_Grid->font();
  small.setPixelSize(9);
  TotalECC_Grid->setFont(small);
  TotalECC_Grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  TotalECC_Grid->setStyleSheet("QTableWidget::item { padding: 0px; }");
  TotalECC_Grid->setTextElideMode(Qt::ElideNone);
  // Starts without rows; SetECCInfo2UI sets the number of rows from the die it shows.
  ECC_Grid = new QTableWidget(0, 16, p4);
  ECC_Grid->setObjectName("ECC_Grid");
  ECC_Grid->setGeometry(458, 3, 534, 646);
  QStringList hex;
  for (int c = 0; c < 16; ++c) hex << QString::number(c, 16).toUpper();
  for (QTableWidget* grid : {ECC_Grid, TotalECC_Grid}) {
    grid->setHorizontalHeaderLabels(hex);
    grid->horizontalHeader()->setDefaultSectionSize(grid == ECC_Grid ? 28 : 25);
    grid->verticalHeader()->setDefaultSectionSize(grid == ECC_Grid ? 18 : 24);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  }
  QStringList rows;
  // Two hexadecimal digits with a leading zero: row 0 is "00", row 10 is 160 and reads "A0".
  // Column 5 of that row is then the value A5.
  for (int r = 0; r < 16; ++r) rows << QString("%1").arg(r * 16, 2, 16, QChar('0')).toUpper();
  TotalECC_Grid->setVerticalHeaderLabels(rows);

  // Common Info.
  RDTSetting_ListView = List(p5, "RDTSetting_ListView", {"RDT Setting Item", "Setting Value"}, QRect(0, 3, 386, 310));
  Tprogram_ListView = List(p5, "Tprogram_ListView",
                           {"No.", "CH", "BK", "Lun", "Erase SLC", "Erase", "tProg SLC", "tProg", "Read SLC", "Read",
                            "Pass/Fail"},
                           QRect(392, 3, 606, 310));
}

// Makes a hidden panel for each of the 8 channels and 4 banks. The old pointers are overwritten
// without being deleted, so DestroyDiePanels has to run between two calls, as FormClose does.
void TSortMainForm::BuildDiePanels() {
  for (int c = 0; c < 8; ++c) {
    for (int b = 0; b < 4; ++b) {
      DiePanel& d = m_aDieControls[c][b];
      const QString at = QString("C%1B%2").arg(c).arg(b);
      d.panel = new QFrame(GroupBox2);
      d.panel->setObjectName("SR_Die_Panel_" + at);
      // Channel 7 starts at 3 + 124 * 7 = 871 and ends at 991, within the group's width of 995.
      d.panel->setGeometry(3 + 124 * c, 14 + 116 * b, 120, 115);
      d.panel->setFrameShape(QFrame::Panel);
      // Stays hidden until SetResult2UI draws a die here, so positions the drive does not use
      // remain empty.
      d.panel->hide();
      d.shape = new QFrame(d.panel);
      d.shape->setObjectName("SR_Die_Shape_" + at);
      d.shape->setGeometry(0, 3, 120, 16);
      SetBackground(d.shape, kClSilver);
      // The labels are created after the shape and so lie on top of it. Made before it, they would
      // be covered by the coloured bar.
      auto* ch = new QLabel(QString("CH:%1").arg(c), d.panel);
      ch->setObjectName("SR_Die_CH_Label_" + at);
      ch->setGeometry(5, 4, 32, 16);
      auto* ce = new QLabel(QString("CE:%1").arg(b), d.panel);
      ce->setObjectName("SR_Die_CE_Label_" + at);
      ce->setGeometry(45, 4, 31, 16);
      d.lun = new QLabel(d.panel);
      d.lun->setObjectName("SR_Die_Lun_Label_" + at);
      d.lun->setGeometry(83, 4, 22, 16);
      const char* kinds[] = {"TB", "EF", "PF", "ECCF", "FB", "P0", "P1", "P2", "P3"};
      const char* initial[] = {"TB:0", "EF:0", "PF:0", "EF:0", "FB:0", "P0:0", "P1:0", "P2:0", "P3:0"};
      const QRect places[] = {{5, 25, 52, 16},  {5, 40, 51, 16},  {5, 55, 51, 16},  {5, 70, 51, 16}, {5, 84, 51, 16},
                              {70, 25, 48, 16}, {70, 40, 48, 16}, {70, 55, 48, 16}, {70, 70, 48, 16}};
      // The order of kinds, initial texts and places is also the order of the labels SortDrawDie
      // returns; SetResult2UI pairs them by the index alone.
      for (int k = 0; k < 9; ++k) {
        d.values[k] = new QLabel(initial[k], d.panel);
        d.values[k]->setObjectName(QString("SR_Die_%1_Label_").arg(kinds[k]) + at);
        d.values[k]->setGeometry(places[k]);
      }
      d.info = new QPushButton("Info", d.panel);
      d.info->setObjectName("SR_Die_info_btn_" + at);
      d.info->setGeometry(70, 90, 49, 20);
      // Channel and bank are captured by value because the loop ends long before a click. The LUN
      // is not captured: ShowSortingDetail takes the one drawn last.
      connect(d.info, &QPushButton::clicked, this, [this, c, b] {
        DebugPrint("Button Name(%s) is existance \n", m_aDieControls[c][b].info->objectName().toStdString().c_str());
        ShowSortingDetail(c, b);
      });
    }
  }
}

// Resetting each entry after the delete leaves null pointers, which SetResult2UI and SetLight2UI
// test before drawing. Calling this with no panels built does nothing.
void TSortMainForm::DestroyDiePanels() {
  for (auto& row : m_aDieControls) {
    for (DiePanel& d : row) {
      delete d.panel;  // its children with it
      d = DiePanel{};
    }
  }
}

// The drive is read and drawn before the dialog appears, and the edits are stored after it has
// ended however it was closed. Callers use this instead of showing the dialog directly, which
// would skip both.
int TSortMainForm::Execute() {
  FormShow();
  const int result = qxui::ShowModal(this);
  FormClose();
  return result;
}

// The order matters: clear, build the panels, fill the choosers, read the drive, move the result
// into readout_, then draw. Each call needs a FormClose before the next one.
void TSortMainForm::FormShow() {
  if (!Quiet()) DebugPrint("[SORT]######## - Sort Result FormShow - %d(DeviceNum %d)\n", m_ucPort, 0);
  setWindowTitle(QString("Sort Result. Port %1").arg(m_ucPort));
  // This empties the threshold edits as well, which is why they are filled again from AP_RDT_Param
  // further down.
  for (auto* edit : findChildren<TLabeledEdit*>()) edit->setText("");
  for (auto* list : findChildren<QTreeWidget*>()) list->clear();
  for (auto* memo : findChildren<QPlainTextEdit*>()) memo->clear();
  const auto buttons = SortLunButtons(AP_FlashSet.ucDiePerCE);
  for (int i = 0; i < 4; ++i) Lun_RB[i]->setVisible(buttons[i]);
  BuildDiePanels();
  // The ECC choosers: channels, banks and LUNs of the flash.
  const auto fill = [](QComboBox* box, int n) {
    // Without the block, refilling would run the choosers' handler and disable the counting
    // buttons, although index 0 of each chooser matches the die that SetECCInfo2UI(0, 0) loads
    // below.
    QSignalBlocker block(box);
    box->clear();
    for (int i = 0; i < n; ++i) box->addItem(QString::number(i));
    // With a count of 0 the box stays empty and its index is -1; Get_ECCInfo_BtnClick turns that
    // into 0.
    box->setCurrentIndex(0);
  };
  fill(ECC_CH_Select, std::min<int>(AP_INIState.MaxPhyChannel, 8));
  fill(ECC_BK_Select, std::min<int>(AP_INIState.MaxPhyBank, 8));
  fill(ECC_Lun_Select, std::min<int>(AP_FlashSet.ucDiePerCE, 4));
  DetailMemo->hide();
  // Value 2 offers the button, value 3 saves in FormClose without being asked.
  SaveLog_Btn->setVisible(AP_RDT_Param.SaveResultLog == 2);
  ErrorBitTh_LabE->setText(QString::number(AP_RDT_Param.ErrorBit_TH));
  YellowUnder_LabE->setText(QString::number(AP_RDT_Param.YellowUnderValue));
  GreenUnder_LabE->setText(QString::number(AP_RDT_Param.GreenUnderValue));
  Enable_RefineLightCB->setChecked(AP_RDT_Param.EnchangeLight != 0);
  {
    // Blocked because the toggled handler would redraw from readout_, which still holds the drive
    // of the showing before.
    QSignalBlocker block(Lun_RB[0]);
    Lun_RB[0]->setChecked(true);
  }
  // Has to be reset before any die is drawn: SetResult2UI does not turn red back to green, so a
  // red left from another drive would mark this one as failed.
  SetBackground(TotalResult_Panel, kClSilver);
  // The drive is read off the window's thread into a read-out of its own; the dies it hands over
  // are drawn here, in the same order, once it has ended.
  struct DieList : SortReadOutSink {
    struct Die {
      int channel;
      BYTE tag_die;
      int lun;
      int bank;
    };
    std::vector<Die> dies;
    // May run on the thread that does the drive work, so it only records the numbers and touches
    // no widget.
    void DieRead(const SortReadOut&, int channel, BYTE tag_die, int lun, int bank) override {
      dies.push_back({channel, tag_die, lun, bank});
    }
  } read;
  SortReadOut fresh;
  const BYTE port = m_ucPort;
  const std::string serial = m_sSerialNum;
  // The lambda holds references to locals of this function, so RunDriveWork must not return before
  // the work has ended. It uses copies of the port and the serial number and fills `fresh`,
  // leaving readout_ to the window's thread.
  const auto work = [&] {
    VP_EnableVendorCmd(port, 1);
    ParseSortingResult(port, serial, fresh, &read);
  };
  // With no runner installed, the read happens right here and blocks the window until it is done.
  if (RunDriveWork) {
    RunDriveWork(work);
  } else {
    work();
  }
  // Must come before the replay, because DieRead draws through SetResult2UI, which reads readout_
  // and not the list of dies.
  readout_ = std::move(fresh);
  for (const DieList::Die& d : read.dies) DieRead(readout_, d.channel, d.tag_die, d.lun, d.bank);
  const SortReadOut& r = readout_;
  // The read-out's own verdict of the drive: a die that failed by its whole-info result makes the
  // overall panel red, whatever its die-info record drew.
  if (r.TotalResult_Panel == SortPanelColour::Red) {
    // Done after the replay, so it overrides a green that the dies gave. The redraw at the end of
    // this function cannot undo it, since a passing die leaves red alone.
    SetBackground(TotalResult_Panel, kClRed);
    TotalResult_Panel->findChild<QLabel*>("TotalResult_Caption")->setText("Fail");
  }
  RDTBad_SN_LE->setText(Q(r.RDTBad_SN_LE));
  RDTBad_Runtime_LE->setText(Q(r.RDTBad_Runtime_LE).trimmed());
  RDTBad_Temp_LE->setText(Q(r.RDTBad_Temp_LE));
  RDTBad_Result_LE->setText(Q(r.RDTBad_Result_LE));
  SSD_Bad_LabE->setText(Q(r.SSD_Bad_LabE));
  SSD_Factory_LabE->setText(Q(r.SSD_Factory_LabE));
  for (const auto& row : r.RDTBad_ListView) AddRow(RDTBad_ListView, row);
  for (const auto& row : r.FactoryBad_ListView) AddRow(FactoryBad_ListView, row);
  for (const auto& row : r.AllBad_ListView) AddRow(AllBad_ListView, row);
  Total_Fail_View->setText(Q(r.Total_Fail_View));
  ECC_Fail_Thd_View->setText(Q(r.ECC_Fail_Thd_View));
  ECC_Fail_View->setText(Q(r.ECC_Fail_View));
  Pg_Fail_View->setText(Q(r.Pg_Fail_View));
  Erase_Fail_View->setText(Q(r.Erase_Fail_View));
  Empty_Page_Fail_View->setText(Q(r.Empty_Page_Fail_View));
  {
    // The replay leaves the LUN of the last die checked. This goes back to LUN 0 quietly; the
    // explicit Lun0_RBClick at the end does the redraw once the rest is filled.
    QSignalBlocker block(Lun_RB[0]);
    Lun_RB[0]->setChecked(true);
  }
  SetECCInfo2UI(0, 0);
  SetRDTSetting2UI();
  if (AP_RDT_Param.EnchangeLight != 0) SetLight2UI();
  Lun0_RBClick();
}

// Draws one die and checks its LUN's button with signals blocked. Unblocked, each die would start
// a redraw of all panels in the middle of the replay.
void TSortMainForm::DieRead(const SortReadOut&, int channel, BYTE tag_die, int lun, int bank) {
  SetResult2UI(true, channel, tag_die, lun, bank);
  if (lun < 4) {
    QSignalBlocker block(Lun_RB[lun]);
    Lun_RB[lun]->setChecked(true);
  }
}

// Draws one die into the panel of its channel and bank. The LUNs of a bank share that panel, so
// the last one drawn is the one seen. A `number` of 255 means a redraw of a die already listed.
void TSortMainForm::SetResult2UI(bool show, int ch, int number, int lun, int bank) {
  if (ch < 0 || ch >= 8 || bank < 0 || bank >= 4 || lun < 0 || lun >= 4) return;  // outside the panel grid
  DiePanel& d = m_aDieControls[ch][bank];
  if (d.panel == nullptr) return;
  if (!show) {
    d.panel->hide();
    return;
  }
  // Remembered for the Info buttons, so that the detail they open belongs to the LUN the panels
  // show.
  g_CurrentLun = lun;
  // Only the first drawing after a read adds a timing row. Redraws pass 255; without this test
  // every change of LUN would list the same dies again.
  if (number != 255) {
    AddRow(Tprogram_ListView,
           SortTprogramRow(number, ch, bank, lun, readout_.m_aDieTestInfo[ch][bank][lun], readout_.m_aRdtSetting));
  }
  d.panel->show();
  const SortDieDraw draw = SortDrawDie(readout_, ch, bank, lun, number);
  d.lun->setText(Q(draw.lun_label));
  d.info->setVisible(draw.info_button);
  SetBackground(d.shape, draw.shape);
  for (int k = 0; k < 9; ++k) d.values[k]->setText(Q(draw.labels[k]));
  auto* caption = TotalResult_Panel->findChild<QLabel*>("TotalResult_Caption");
  if (draw.pass) {
    // One failed die decides for the drive: the sequence pass, fail, pass goes green, red and
    // stays red. It also stays red when a LUN without failures is chosen later.
    if (BackgroundOf(TotalResult_Panel) != kClRed) {
      SetBackground(TotalResult_Panel, kClGreen);
      caption->setText("Pass");
    }
  } else {
    SetBackground(TotalResult_Panel, kClRed);
    caption->setText("Fail");
  }
}

// Falls back to LUN 0 when no button is checked, so the result is always a valid index from 0 to
// 3.
int TSortMainForm::CheckedLun() const {
  for (int i = 0; i < 4; ++i) {
    if (Lun_RB[i]->isChecked()) return i;
  }
  return 0;
}

// Serves all four LUN buttons and redraws every selected die position for the checked LUN. The
// minimum of 1 for banks and dies keeps the modulo and the division below from dividing by zero.
void TSortMainForm::Lun0_RBClick() {
  const int lun = CheckedLun();
  const int banks = std::max<int>(1, AP_INIState.MaxPhyBank);
  const int dies = std::max<int>(1, AP_FlashSet.ucDiePerCE);
  for (int ch = 0; ch < std::min<int>(AP_INIState.MaxPhyChannel, 8); ++ch) {
    for (int j = 0; j < std::min(banks * dies, 8); ++j) {
      // `j` counts the banks of LUN 0 first, then those of LUN 1. With 4 banks and 2 dies, j 5 is
      // bank 1 of LUN 1. A selected position draws its bank's panel with the checked LUN, not with
      // the LUN of `j`.
      if (!qx::SortDieSelected(ch, j)) {
        if (dies < 2 && !Quiet()) DebugPrint("[SORT]######## - Skip Ch %d, Bank %d, lun %d\n", ch, j % banks, j / banks);
        continue;
      }
      SetResult2UI(true, ch, 255, lun, j % banks);
    }
  }
}

// Recolours only the bars of the panels, by the total bad count of the checked LUN against the two
// thresholds. Texts and the overall verdict stay as they are.
void TSortMainForm::SetLight2UI() {
  const int lun = CheckedLun();
  for (int ch = 0; ch < std::min<int>(AP_INIState.MaxPhyChannel, 8); ++ch) {
    for (int b = 0; b < std::min<int>(AP_INIState.MaxPhyBank, 4); ++b) {
      // Null while no panels are built, that is outside a showing.
      if (m_aDieControls[ch][b].shape == nullptr) continue;
      SetBackground(m_aDieControls[ch][b].shape,
                    SortLightColour(readout_.m_aDieTestInfo[ch][b][lun].TotalBadNum, AP_RDT_Param.YellowUnderValue,
                                    AP_RDT_Param.GreenUnderValue));
    }
  }
}

// The switch is stored first and stays stored when the thresholds are then refused. Switching off
// redraws the panels, which brings back the bar colours chosen by SortDrawDie.
void TSortMainForm::RefineLight_BtnClick() {
  AP_RDT_Param.EnchangeLight = Enable_RefineLightCB->isChecked() ? 1 : 0;
  if (!Enable_RefineLightCB->isChecked()) {
    Lun0_RBClick();
    return;
  }
  const auto yellow = Number(YellowUnder_LabE), green = Number(GreenUnder_LabE);
  // Out of range is refused like a non-number: the old value stays.
  if (!yellow || !green || *yellow < 0 || *yellow > 65535 || *green < 0 || *green > 65535) {
    qxui::MessageBox(this, "The light thresholds must be numbers from 0 to 65535.", "Error", qxui::Icon::Error);
    return;
  }
  // The range check above makes the cast lossless; 65536 would otherwise become 0. Both values are
  // stored together or neither is.
  AP_RDT_Param.YellowUnderValue = static_cast<WORD>(*yellow);
  AP_RDT_Param.GreenUnderValue = static_cast<WORD>(*green);
  SetLight2UI();
}

// Appends without clearing, so it relies on FormShow having emptied the list.
void TSortMainForm::SetRDTSetting2UI() {
  for (const auto& [item, value] : SortRdtSettingRows(readout_.m_aRdtSetting, readout_.m_aRdtVersion)) {
    AddRow(RDTSetting_ListView, {item, value});
  }
}

// Fills both grids and the maximum fields for one die. `fw_bank` counts through the banks of all
// LUNs. When EccDie finds no such die, everything stays as it was, including the index used for
// counting.
void TSortMainForm::SetECCInfo2UI(int ch, int fw_bank) {
  const EccDieView v = EccDie(readout_, ch, fw_bank);
  if (v.index < 0) return;
  // CountBtnClick counts on this die, so it changes only together with the grids.
  g_EccDieIndex = v.index;
  MaxErrorBit_LabE->setText(Q(v.MaxErrorBit_LabE));
  MaxErrorBitCount_LabE->setText(Q(v.MaxErrorBitCount_LabE));
  ECC_Grid->setRowCount(static_cast<int>(v.grid.size()));
  QStringList rows;
  for (int r = 0; r < static_cast<int>(v.grid.size()); ++r) {
    rows << Q(EccRowHeader(r));
    // The grid owns its items and deletes the one a cell held before, so loading die after die
    // does not pile them up.
    for (int c = 0; c < 16; ++c) ECC_Grid->setItem(r, c, new QTableWidgetItem(QString::number(v.grid[r][c])));
  }
  ECC_Grid->setVerticalHeaderLabels(rows);
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 16; ++c) {
      auto* item = new QTableWidgetItem(QString::number(v.totals[r][c]));
      const EccCellLook look = EccTotalCellLook(v.totals[r][c]);
      item->setForeground(Colour(look.font));
      if (look.brush) item->setBackground(Colour(*look.brush));
      TotalECC_Grid->setItem(r, c, item);
    }
  }
  // Comes last because the painting reads the numbers back from the cells' texts.
  PaintEccGrid();
}

// Works from the texts already in the grid, so a new threshold needs only this call and no reload
// of the die.
void TSortMainForm::PaintEccGrid() {
  for (int r = 0; r < ECC_Grid->rowCount(); ++r) {
    for (int c = 0; c < 16; ++c) {
      QTableWidgetItem* item = ECC_Grid->item(r, c);
      if (item == nullptr) continue;
      const EccCellLook look = EccGridCellLook(static_cast<BYTE>(item->text().toInt()), AP_RDT_Param.ErrorBit_TH);
      item->setForeground(Colour(look.font));
      // An empty brush clears the background, so a cell marked under an earlier threshold loses
      // its mark.
      item->setBackground(look.brush ? QBrush(Colour(*look.brush)) : QBrush());
    }
  }
}

void TSortMainForm::Get_ECCInfo_BtnClick() {
  const int ch = ECC_CH_Select->currentIndex(), bank = ECC_BK_Select->currentIndex(), lun = ECC_Lun_Select->currentIndex();
  DebugPrint("Get_ECCInfo_BtnClick  ChNo %d ,BankNo %d, lun %d \n", ch, bank, lun);
  // Bank and LUN become one running number: with 4 banks, LUN 1 and bank 2 give 1 * 4 + 2 = 6. An
  // empty chooser reports -1 and counts as 0.
  SetECCInfo2UI(std::max(ch, 0), std::max(lun, 0) * std::max<int>(1, AP_INIState.MaxPhyBank) + std::max(bank, 0));
  for (auto* b : Count_Btn) b->setEnabled(true);
}

// Stores the threshold and repaints the block grid; the totals grid does not depend on it.
// FormClose does not take this edit over, so a number typed without pressing the button is
// dropped.
void TSortMainForm::ECC_Reflash_btnClick() {
  const auto value = Number(ErrorBitTh_LabE);
  if (!value || *value < 0 || *value > 255) {
    qxui::MessageBox(this, "The error bit threshold must be a number from 0 to 255.", "Error", qxui::Icon::Error);
    return;
  }
  AP_RDT_Param.ErrorBit_TH = static_cast<BYTE>(*value);
  PaintEccGrid();
}

// `kind` picks the edit and, by the cast below, the comparison. The buttons, this array and
// EccCountKind therefore have to keep the same order.
void TSortMainForm::CountBtnClick(int kind) {
  TLabeledEdit* edits[] = {GreaterErrorBit_LabE, LessErrorBit_LabE, EqualErrorBit_LabE};
  const auto t = Number(edits[kind]);
  if (!t || *t < 0 || *t > 255) {
    qxui::MessageBox(this, "The error bit must be a number from 0 to 255.", "Error", qxui::Icon::Error);
    return;
  }
  const auto k = static_cast<EccCountKind>(kind);
  // The count runs on the die loaded last, while the line names the choosers' positions. The two
  // agree because the choosers disable these buttons when they change.
  const WORD count = EccCount(readout_, g_EccDieIndex, k, static_cast<BYTE>(*t));
  const std::string line = EccCountLine(k, ECC_CH_Select->currentIndex(), ECC_BK_Select->currentIndex(),
                                        ECC_Lun_Select->currentIndex(), static_cast<BYTE>(*t), count, EccBlocksPerDie());
  // The operator may have placed the cursor anywhere in the memo; moving it to the end first keeps
  // the results in the order they were asked for.
  ECC_Memo->moveCursor(QTextCursor::End);
  ECC_Memo->insertPlainText(Q(line));
}

// Shows the log file of one die over the panels, using the LUN they were last drawn with. The memo
// is opened before the file, so after a failure it stays visible with the heading alone.
void TSortMainForm::ShowSortingDetail(int ch, int bank) {
  const int lun = g_CurrentLun;
  DebugPrint("ShowSortingDetail  Detail = CH%dBK%dLun%d \n", ch, bank, lun);
  DetailMemo->show();
  DetailMemo->clear();
  char header[64];
  std::snprintf(header, sizeof header, "=== CH:%02d / BK:%02d / Lun:%02d ===", ch, bank, lun);
  DetailMemo->appendPlainText(header);
  const std::string path = SortDetailFile(readout_.ansiSortingMemoLogPath, ch, bank, lun);
  DebugPrint("ansiSortingMemoLogPath %s \n", readout_.ansiSortingMemoLogPath.c_str());
  DebugPrint("strTemp %s \n", path.c_str());
  QFile file(Q(path));
  // An empty log path counts as failure before an open is tried, so no file is looked up under a
  // name built from nothing.
  if (readout_.ansiSortingMemoLogPath.empty() || !file.open(QIODevice::ReadOnly)) {
    qxui::MessageBox(this, "Cannot open file \"" + path + "\".", "Error", qxui::Icon::Error);
    return;
  }
  // This replaces the heading written above. Latin-1 gives every byte a character, so no byte of
  // the log makes the decoding fail, and the line ends become single line feeds.
  DetailMemo->setPlainText(QString::fromLatin1(file.readAll()).replace("\r\n", "\n"));
}

// Runs for the button and, when SaveResultLog is 3, from FormClose; both ways the operator sees a
// message with the outcome.
void TSortMainForm::SaveLog_BtnClick() {
  if (!Quiet()) DebugPrint("[SORT]######## - Sort Port(%d) Log\n", m_ucPort);
  const bool saved = SaveSortingResult(m_ucPort);
  qxui::MessageBox(this, saved ? "Save SortResult Done!" : "Save SortResult Fail!", "");
}

void TSortMainForm::FormClose() {
  if (!Quiet()) DebugPrint("[SORT]######## - Sort Result FormClose - %d\n", m_ucPort);
  const auto yellow = Number(YellowUnder_LabE), green = Number(GreenUnder_LabE);
  // Both thresholds have to be valid for either to be taken, so an old value is never paired with
  // a new one.
  if (yellow && green && *yellow >= 0 && *yellow <= 65535 && *green >= 0 && *green <= 65535) {
    AP_RDT_Param.YellowUnderValue = static_cast<WORD>(*yellow);
    AP_RDT_Param.GreenUnderValue = static_cast<WORD>(*green);
  } else {
    // The window closes all the same; the operator learns that the edits were not taken.
    qxui::MessageBox(this, "The light thresholds must be numbers from 0 to 65535; the old values are kept.", "Error",
                     qxui::Icon::Error);
  }
  AP_RDT_Param.EnchangeLight = Enable_RefineLightCB->isChecked() ? 1 : 0;
  if (AP_RDT_Param.SaveResultLog == 3) SaveLog_BtnClick();
  // Last, once the dialog has ended and nothing draws into the panels any more. The next FormShow
  // builds new ones.
  DestroyDiePanels();
}
