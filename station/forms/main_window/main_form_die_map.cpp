// The die-map group of the "Device Setting" page: a die box per channel and CE with four LUN boxes
// under it, the per-CE tick ("V") and untick ("X") buttons and the unbalance switch. The boxes are
// a view of the die status records (through the die-box grid of the die map).
#include <QCheckBox>
#include <QFrame>
#include <algorithm>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/config/image_files.h"
#include "station/core/settings/die_map.h"
#include "station/core/settings/fw_pages.h"
#include "station/core/tools/tool_windows.h"
#include "station/forms/device_panel.h"
#include "station/forms/tools/lun_select.h"
#include "station/forms/main_window/main_form.h"
#include "station/forms/tools/tool_windows.h"
#include "ui/dialogs.h"
#include "ui_main_form.h"

namespace {

constexpr int kCeColumns = 8;  // CE 4..7 exist, disabled and hidden: no flash of the family uses them
// Bound for every loop that reads or writes the boxes. The columns from here to kCeColumns are
// built, but their state never reaches die_boxes_ or gLunStatus.
constexpr int kShownCes = 4;

// These two colours are also data: LunSelectButtonClick reads a LUN as selected only if its
// shape's background equals kMoneyGreen.
constexpr std::uint32_t kMoneyGreen = 0xC0DCC0;
constexpr std::uint32_t kMaroon = 0x000080;

// Object names are the only link from a position to its box. Channel and CE must stay single
// digits, since DieMapCheckBoxOnClick takes them back from the last two characters.
QString DieName(int c, int e) { return QString("DieMapCheckBox%1%2").arg(c).arg(e); }
QString LunName(int c, int e, int l) { return QString("Lun_CB_%1%2%3").arg(c).arg(e).arg(l); }

}  // namespace

// Runs its body once, on first use. ShowDieBoxes, ReadDieBoxes and LunSelectButtonClick call it
// first because they use findChild results without a null check. A second pass would duplicate the
// object names and make the group taller again.
void TMainForm::BuildDieMapBoxes() {
  if (die_boxes_built_) return;
  die_boxes_built_ = true;
  QGroupBox* group = ui->DieMapGroupBox;
  auto* grid = new QGridLayout(group);
  grid->setContentsMargins(6, 4, 6, 4);
  grid->setHorizontalSpacing(6);
  grid->setVerticalSpacing(0);
  for (int e = 0; e < kCeColumns; ++e) {
    auto* header = new QWidget(group);
    auto* line = new QHBoxLayout(header);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(2);
    line->addWidget(new QLabel(QString("CE%1").arg(e), header));
    auto* tick = new QPushButton("V", header);
    tick->setObjectName(QString("AllCE%1_C").arg(e));
    // The CE number travels in this property, so one tick handler and one untick handler serve all
    // columns.
    tick->setProperty("Tag", e);
    tick->setFixedSize(20, 18);
    auto* untick = new QPushButton("X", header);
    untick->setObjectName(QString("AllCE%1_UC").arg(e));
    untick->setProperty("Tag", e);
    untick->setFixedSize(20, 18);
    line->addWidget(tick);
    line->addWidget(untick);
    connect(tick, &QPushButton::clicked, this, [this, tick] { AllCE0_CClick(tick); });
    connect(untick, &QPushButton::clicked, this, [this, untick] { AllCE0_UCClick(untick); });
    grid->addWidget(header, 0, e + 1);
    if (e >= kShownCes) {
      header->setEnabled(false);
      header->hide();
    }
  }
  for (int c = 0; c < kMaxChannels; ++c) {
    grid->addWidget(new QLabel(QString("CH%1").arg(c), group), c + 1, 0);
    for (int e = 0; e < kCeColumns; ++e) {
      auto* cell = new QWidget(group);
      auto* line = new QHBoxLayout(cell);
      line->setContentsMargins(0, 0, 0, 0);
      line->setSpacing(1);
      auto* die = new QCheckBox(cell);
      die->setObjectName(DieName(c, e));
      die->setToolTip(QString("Channel %1, CE %2").arg(c).arg(e));
      line->addWidget(die);
      // Connected to clicked, which setChecked does not emit. ShowDieBoxes and the V and X buttons
      // can therefore set a die box without its LUN boxes being overwritten to match.
      connect(die, &QCheckBox::clicked, this, [this, die] { DieMapCheckBoxOnClick(die); });
      for (int l = 0; l < kMaxLuns; ++l) {
        auto* lun = new QCheckBox(cell);
        lun->setObjectName(LunName(c, e, l));
        lun->setToolTip(QString("LUN %1").arg(l));
        line->addWidget(lun);
      }
      grid->addWidget(cell, c + 1, e + 1);
      if (e >= kShownCes) {
        cell->setEnabled(false);
        cell->hide();
      }
    }
  }
  // The LUN selection: its button and one shape per channel, CE and LUN (money green: selected).
  auto* select = new QPushButton("LUN Select", group);
  select->setObjectName("LunSelectButton");
  connect(select, &QPushButton::clicked, this, [this, select] { LunSelectButtonClick(select); });
  // Row 0 holds the CE headers and rows 1 to kMaxChannels the channels, so this is the first free
  // row.
  grid->addWidget(select, kMaxChannels + 1, 0, 1, 2);
  auto* shapes = new QWidget(group);
  auto* shape_grid = new QGridLayout(shapes);
  shape_grid->setContentsMargins(0, 2, 0, 0);
  shape_grid->setSpacing(1);
  for (int c = 0; c < kMaxChannels; ++c) {
    for (int e = 0; e < kShownCes; ++e) {
      for (int l = 0; l < kMaxLuns; ++l) {
        auto* shape = new QFrame(shapes);
        shape->setObjectName(QString("LunSelectShape%1%2%3").arg(c).arg(e).arg(l));
        shape->setFixedSize(7, 5);
        shape->setAutoFillBackground(true);
        SetBackground(shape, kMaroon);
        // Each CE takes kMaxLuns + 1 grid columns, the last one unused. With four LUNs, CE 2 LUN 1
        // lands in column 2 * 5 + 1 = 11.
        shape_grid->addWidget(shape, c, e * (kMaxLuns + 1) + l);
      }
    }
  }
  grid->addWidget(shapes, kMaxChannels + 1, 2, 1, kShownCes - 1);
  QRect at = group->geometry();
  at.setHeight(at.height() + 70);
  group->setGeometry(at);
}

// Copies die_boxes_ to the widgets. A LUN box shows its own entry, even where that differs from
// its die box.
void TMainForm::ShowDieBoxes() {
  BuildDieMapBoxes();
  for (int c = 0; c < kMaxChannels; ++c) {
    for (int e = 0; e < kShownCes; ++e) {
      auto* die = findChild<QCheckBox*>(DieName(c, e));
      die->setChecked(die_boxes_.die[c][e].checked);
      die->setEnabled(die_boxes_.die[c][e].enabled);
      for (int l = 0; l < kMaxLuns; ++l) {
        auto* lun = findChild<QCheckBox*>(LunName(c, e, l));
        lun->setChecked(die_boxes_.lun[c][e][l].checked);
        lun->setEnabled(die_boxes_.lun[c][e][l].enabled);
      }
    }
  }
  // A disabled group disables its children, but Qt keeps the state set on each box above and
  // restores it when the group is enabled again.
  ui->DieMapGroupBox->setEnabled(die_boxes_.group_enabled);
}

// The reverse of ShowDieBoxes, except that group_enabled is not read back. isEnabled is also false
// under a disabled group, so every box is then stored as disabled.
void TMainForm::ReadDieBoxes() {
  BuildDieMapBoxes();
  for (int c = 0; c < kMaxChannels; ++c) {
    for (int e = 0; e < kShownCes; ++e) {
      auto* die = findChild<QCheckBox*>(DieName(c, e));
      die_boxes_.die[c][e] = {die->isChecked(), die->isEnabled()};
      for (int l = 0; l < kMaxLuns; ++l) {
        auto* lun = findChild<QCheckBox*>(LunName(c, e, l));
        die_boxes_.lun[c][e][l] = {lun->isChecked(), lun->isEnabled()};
      }
    }
  }
}

// Makes the LUN boxes in use follow their die box. With ucDiePerCE = 2, LUN 0 and 1 change while 2
// and 3 keep their ticks; with 0 nothing changes.
void TMainForm::DieMapCheckBoxOnClick(QObject* sender) {
  auto* die = qobject_cast<QCheckBox*>(sender);
  if (die == nullptr) return;
  const QString name = die->objectName();
  // "DieMapCheckBox13" gives channel 1 and CE 3. digitValue returns -1 for a character that is no
  // digit, which the check below rejects.
  const int c = name.at(name.size() - 2).digitValue();
  const int e = name.at(name.size() - 1).digitValue();
  if (c < 0 || e < 0 || AP_FlashSet.ucDiePerCE == 0) return;
  for (int l = 0; l < AP_FlashSet.ucDiePerCE && l < kMaxLuns; ++l) {
    if (auto* lun = findChild<QCheckBox*>(LunName(c, e, l))) lun->setChecked(die->isChecked());
  }
}

// Clears all kMaxLuns LUN boxes, not just the first ucDiePerCE, so no tick is left over from a
// flash with more dies per CE.
void TMainForm::AllCE0_UCClick(QObject* sender) {
  // No sender means CE 0. The mask turns a negative tag into a large number, -1 into 255, which
  // the range check then rejects.
  const int n = sender != nullptr ? sender->property("Tag").toInt() & 0xFF : 0;
  if (n >= kShownCes) return;
  for (int c = 0; c < kMaxChannels; ++c) {
    findChild<QCheckBox*>(DieName(c, n))->setChecked(false);
    for (int l = 0; l < kMaxLuns; ++l) findChild<QCheckBox*>(LunName(c, n, l))->setChecked(false);
  }
}

void TMainForm::AllCE0_CClick(QObject* sender) {
  const int n = sender != nullptr ? sender->property("Tag").toInt() & 0xFF : 0;
  if (n >= kShownCes) return;
  // Selects the map that tells which dies exist; 0xFF marks an absent one in both. For several
  // dies per CE the MaxPhyBank test comes first, so the map is not read at or beyond that bank:
  // with MaxPhyBank = 2, the CE 2 button skips every channel.
  const bool multi = AP_FlashSet.ucDiePerCE >= 2;
  for (int c = 0; c < kMaxChannels; ++c) {
    // Only dies present in the map of the last remap come back.
    const bool absent = multi ? n >= AP_INIState.MaxPhyBank || AP_INIState.bOriDieMapMultiLun[c][n] == 0xFF
                              : AP_INIState.bOriDieMap[c][n] == 0xFF;
    // A skipped die keeps its current tick; it is not cleared.
    if (absent) {
      DebugPrint("######### - Skip Ch %d, Bank %d\n", c, n);
      continue;
    }
    findChild<QCheckBox*>(DieName(c, n))->setChecked(true);
    for (int l = 0; l < AP_FlashSet.ucDiePerCE && l < kMaxLuns; ++l)
      findChild<QCheckBox*>(LunName(c, n, l))->setChecked(true);
  }
}

void TMainForm::UnbalanceCheckBoxClick(QObject* sender) {
  auto* box = qobject_cast<QCheckBox*>(sender);
  if (box == nullptr) return;
  // The setting is stored before ChangeGlobalParameter and the image check, so both run with the
  // new value. If the key has no field, the remaining steps still run.
  if (const auto field = station::FieldOfKey("FwSetting", "EnUnbalance")) field->Set(box->isChecked() ? 1 : 0);
  ui->DieMapGroupBox->setEnabled(box->isChecked());
  ChangeGlobalParameter();
  qx::ImageCheckReport report;
  qx::CheckFWBin(0, report);
  ShowImageStatus(1, report);
}

// Passes the ticked dies and the coloured shapes to the LUN window through gLunStatus, then paints
// the result back. The selection lives in the shapes' colours between openings.
void TMainForm::LunSelectButtonClick(QObject*) {
  using station::gLunStatus;
  BuildDieMapBoxes();
  gLunStatus.ChNum = 0;
  gLunStatus.CeNum = 0;
  gLunStatus.DiePerCe = AP_FlashSet.ucDiePerCE;
  for (int c = 0; c < kMaxChannels; ++c) {
    for (int e = 0; e < kShownCes; ++e) {
      auto* die = findChild<QCheckBox*>(DieName(c, e));
      // A disabled die does not count towards ChNum and CeNum either.
      if (!die->isEnabled()) continue;  // its entry stays
      if (die->isChecked()) {
        gLunStatus.ChCeSelect[c][e] = 1;
        DebugPrint("######### - AP_INIState.bDieStatus[%d][%d] is true\n", c, e);
        // Highest ticked index plus one, not a count: ticks on channels 0 and 2 alone give ChNum =
        // 3. With nothing ticked both numbers stay 0.
        gLunStatus.ChNum = std::max<DWORD>(gLunStatus.ChNum, c + 1);
        gLunStatus.CeNum = std::max<DWORD>(gLunStatus.CeNum, e + 1);
      } else {
        gLunStatus.ChCeSelect[c][e] = 0;
        DebugPrint("######### - AP_INIState.bDieStatus[%d][%d] is false\n", c, e);
      }
    }
  }
  auto shape = [this](int c, int e, int l) {
    return findChild<QFrame*>(QString("LunSelectShape%1%2%3").arg(c).arg(e).arg(l));
  };
  // Only the first ucDiePerCE LUNs are exchanged, here and after the window; the shapes and
  // entries of higher LUNs stay as they were.
  for (int c = 0; c < kMaxChannels; ++c)
    for (int e = 0; e < kShownCes; ++e)
      for (int l = 0; l < AP_FlashSet.ucDiePerCE && l < kMaxLuns; ++l)
        gLunStatus.LunSelect[c][e][l] = BackgroundOf(shape(c, e, l)) == kMoneyGreen ? 1 : 0;
  // Must stand between the two loops: the first supplies the window's starting selection, the
  // second paints whatever LunSelect holds once this returns.
  qxui::ShowModal(tool_windows_->LunSelectForm);
  for (int c = 0; c < kMaxChannels; ++c)
    for (int e = 0; e < kShownCes; ++e)
      for (int l = 0; l < AP_FlashSet.ucDiePerCE && l < kMaxLuns; ++l)
        SetBackground(shape(c, e, l), gLunStatus.LunSelect[c][e][l] != 0 ? kMoneyGreen : kMaroon);
}
