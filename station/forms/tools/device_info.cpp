/*
 * Shows what is read from one drive on three tab pages. The caller sets the port and device number
 * first; showing the window then returns to the first page and reads the identify data, while
 * choosing another page starts that page's own read. Each read goes through Work, which may hand
 * it to the RunDriveWork hook, and fills a local variable. The widgets are updated from that
 * variable after Work returns, so the drive work itself touches no widget. Each page also sets the
 * window size it needs.
 */
#include "station/forms/tools/device_info.h"

#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>

#include "qxlib/base/trace.h"
#include "station/core/tools/tool_windows.h"
#include "station/forms/tool_window_base.h"
#include "station/forms/vcl_widgets.h"

namespace {

// Going through c_str() ends the text at the first zero byte, even if the string is longer. Bytes
// are read in the local 8-bit encoding.
QString Q(const std::string& text) { return QString::fromLocal8Bit(text.c_str()); }

TLabeledEdit* ReadOnlyEdit(QWidget* parent, const char* name, const char* caption, int top) {
  auto* edit = new TLabeledEdit(parent);
  edit->setObjectName(name);
  edit->setCaption(caption);
  edit->setReadOnly(true);
  edit->setGeometry(12, top, 440, 38);
  return edit;
}

}  // namespace

TDeviceInfoForm::TDeviceInfoForm(QWidget* parent) : QDialog(parent) {
  setObjectName("DeviceInfoForm");
  setWindowTitle("DeviceInfoForm");
  setFont(VclFont("Arial", -11));

  DeviceInfoPageControl = new QTabWidget(this);
  DeviceInfoPageControl->setObjectName("DeviceInfoPageControl");
  TabSheet1 = new QWidget;
  TabSheet1->setObjectName("TabSheet1");
  TabSheet2 = new QWidget;
  TabSheet2->setObjectName("TabSheet2");
  TabSheet3 = new QWidget;
  TabSheet3->setObjectName("TabSheet3");
  DeviceInfoPageControl->addTab(TabSheet1, "Info");
  DeviceInfoPageControl->addTab(TabSheet2, "Flash ID");
  DeviceInfoPageControl->addTab(TabSheet3, "Read SRAM");

  IdentifyGroupBox = new QGroupBox("Identify", TabSheet1);
  IdentifyGroupBox->setObjectName("IdentifyGroupBox");
  IdentifyGroupBox->setGeometry(8, 4, 470, 178);
  ModelNumberLabeledEdit = ReadOnlyEdit(IdentifyGroupBox, "ModelNumberLabeledEdit", "Model Number", 18);
  FWVersionLabeledEdit = ReadOnlyEdit(IdentifyGroupBox, "FWVersionLabeledEdit", "FW Version", 58);
  SerialNumberLabeledEdit = ReadOnlyEdit(IdentifyGroupBox, "SerialNumberLabeledEdit", "Serial Number", 98);
  CapacityLabeledEdit = ReadOnlyEdit(IdentifyGroupBox, "CapacityLabeledEdit", "Capacity (MB)", 138);
  HWSettingGroupBox = new QGroupBox("HW Setting", TabSheet1);
  HWSettingGroupBox->setObjectName("HWSettingGroupBox");
  HWSettingGroupBox->setGeometry(8, 186, 470, 52);
  GPIOSettingLabel = new QLabel("GPIO(21,16,15,7,6): 00000", HWSettingGroupBox);
  GPIOSettingLabel->setObjectName("GPIOSettingLabel");
  GPIOSettingLabel->setGeometry(12, 22, 440, 18);

  FlashIDListView = new QTreeWidget(TabSheet2);
  FlashIDListView->setObjectName("FlashIDListView");
  FlashIDListView->setRootIsDecorated(false);
  FlashIDListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  FlashIDListView->setHeaderLabels({"NO.", "Status", "CH", "CE", "ID 1st", "ID 2nd", "ID 3rd", "ID 4th", "ID 5th",
                                    "ID 6th", "ID 7th"});
  const int widths[] = {35, 50, 40, 40, 42, 42, 42, 42, 42, 42, 42};
  for (int c = 0; c < 11; ++c) FlashIDListView->setColumnWidth(c, widths[c]);
  FlashIDListView->setGeometry(4, 4, 481, 238);

  ReadSRAMStringGrid = new QTableWidget(5, station::kHexGridColumns, TabSheet3);
  ReadSRAMStringGrid->setObjectName("ReadSRAMStringGrid");
  ReadSRAMStringGrid->horizontalHeader()->hide();
  ReadSRAMStringGrid->verticalHeader()->hide();
  ReadSRAMStringGrid->horizontalHeader()->setDefaultSectionSize(22);
  ReadSRAMStringGrid->verticalHeader()->setDefaultSectionSize(24);
  ReadSRAMStringGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ReadSRAMStringGrid->move(4, 4);

  // Connected after the pages are added, because adding the first tab already changes the current
  // index and would call the handler during construction.
  connect(DeviceInfoPageControl, &QTabWidget::currentChanged, this, [this] { DeviceInfoPageControlChange(); });
  SizeFor(500, 300, 497, 273);
}

// Sets the outer size and the tab control's size together, then centres again, since a window that
// grows from 500 to 897 pixels would otherwise be off centre.
void TDeviceInfoForm::SizeFor(int width, int height, int page_width, int page_height) {
  setFixedSize(width, height);
  DeviceInfoPageControl->setGeometry(0, 0, page_width, page_height);
  CentreOnScreen(this);
}

// Must not return before the work is finished. The callers pass lambdas that capture their locals
// by reference and read those locals right afterwards, so a hook that returned early would leave
// the work writing to variables that are gone.
void TDeviceInfoForm::Work(const std::function<void()>& work) {
  if (RunDriveWork) {
    RunDriveWork(work);
  } else {
    work();
  }
}

void TDeviceInfoForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormShow();
}

void TDeviceInfoForm::FormShow() {
  DebugPrint("######### - DeviceInfo - FormShow - Port %d\n", m_nPort);
  SizeFor(500, 300, 497, 273);
  {
    const QSignalBlocker quiet(DeviceInfoPageControl);  // choosing the Info page reads nothing
    DeviceInfoPageControl->setCurrentIndex(0);
  }
  setWindowTitle(QString("Device Info. Device %1, Port %2").arg(m_nDeviceNum).arg(m_nPort));
  station::DeviceIdentity identity;
  // The result is collected in a local because the hook may run this lambda on another thread,
  // where widgets must not be touched.
  Work([&] { identity = station::ReadDeviceIdentity(m_nPort); });
  if (identity.identified) {
    ModelNumberLabeledEdit->setText(Q(identity.model));
    SerialNumberLabeledEdit->setText(Q(identity.serial));
    FWVersionLabeledEdit->setText(Q(identity.firmware));
  }
  // Capacity and GPIO text are written whether or not the identify data was obtained.
  CapacityLabeledEdit->setText(QString::number(identity.capacity_mb));
  GPIOSettingLabel->setText(Q(identity.gpio));
}

// Nothing is cached between pages: each switch to the flash ID or SRAM page reads the drive again.
void TDeviceInfoForm::DeviceInfoPageControlChange() {
  const int page = DeviceInfoPageControl->currentIndex();
  if (page == 0) {
    SizeFor(500, 300, 497, 273);
    return;
  }
  if (page == 2) {
    SizeFor(897, 500, 889, 473);
    ReadSRAMStringGrid->resize(873, 438);
    // decltype does not evaluate the call, so no read happens here. It only gives the variable the
    // reader's return type, and the read itself is inside Work.
    decltype(station::ReadControllerSram(m_nPort)) data;
    Work([&] { data = station::ReadControllerSram(m_nPort); });
    if (!data) return;
    const auto rows = station::HexGridRows(data->data(), data->size());
    ReadSRAMStringGrid->setRowCount(static_cast<int>(rows.size()));
    ReadSRAMStringGrid->setColumnWidth(0, 80);
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
      for (int c = 0; c < station::kHexGridColumns; ++c) {
        const std::string& cell = rows[r][c];
        // The explicit length keeps zero bytes that Q would stop at, and Latin-1 maps each byte to
        // exactly one character. The table takes ownership of the item and deletes the one it
        // replaces.
        ReadSRAMStringGrid->setItem(r, c, new QTableWidgetItem(QString::fromLatin1(cell.data(), static_cast<int>(cell.size()))));
      }
    }
    return;
  }
  SizeFor(500, 300, 497, 273);
  // Emptied before the read, so rows of an earlier read are not on view while the new one runs.
  FlashIDListView->clear();
  std::vector<station::FlashIdRow> rows;
  Work([&] { rows = station::ReadFlashIdList(m_nPort); });
  for (const station::FlashIdRow& row : rows) {
    QStringList cells{Q(row.number), Q(row.status), Q(row.channel), Q(row.ce)};
    for (const std::string& id : row.id) cells << Q(id);
    // One blank cell follows the last ID byte of the row.
    cells << QString();
    FlashIDListView->addTopLevelItem(new QTreeWidgetItem(cells));
  }
}
