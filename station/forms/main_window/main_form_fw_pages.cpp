// The firmware setting pages ("SYS FW Setting", "SORT FW Setting"): their controls, built from the
// pages' table, and the copies between them and the records.
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>
#include <QHBoxLayout>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabWidget>
#include <algorithm>
#include <map>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/config/image_files.h"
#include "station/core/settings/fw_pages.h"
#include "station/forms/device_panel.h"
#include "station/forms/main_window/main_form.h"
#include "station/forms/vcl_widgets.h"
#include "ui_main_form.h"

using station::FieldWrites;
using station::FwKind;
using station::FwPage;
using station::FwPageControl;

namespace {

// Tab positions inside SettingPageControl. BuildFirmwarePages passes them to widget(), so they
// must follow the tab order of the .ui form: moving a tab there means changing the number here.
constexpr int kPageSysFw = 4;
constexpr int kPageSortFw = 5;
// Controls per row in a group box. A SYS group with more than eight visible controls uses three
// instead.
constexpr int kColumnsPerGroup = 2;
// The order matters in both arrays: the group index stands for running, pass and fail of
// LedChoice, and the state index is the number kept there. The texts also form the radio buttons'
// object names, so rewording one renames its buttons.
constexpr const char* kLedGroups[] = {"Running", "Pass", "Fail"};
constexpr const char* kLedStates[] = {"Light", "Dark", "Blinking"};

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

// Builds the object name shared by the page builder and both copies. Group 1 with state 2 gives
// "Pass_Blinking_RB".
QString LedButtonName(int group, int state) {
  return QString("%1_%2_RB").arg(kLedGroups[group], kLedStates[state]);
}

}  // namespace

// Builds both pages once, on first need. Both copy methods call it before looking up a control, so
// the flag makes later calls return at once and no control is created twice.
void TMainForm::BuildFirmwarePages() {
  if (fw_pages_built_) return;
  fw_pages_built_ = true;
  for (const FwPage page : {FwPage::kSys, FwPage::kSort}) {
    QWidget* page_widget = ui->SettingPageControl->widget(page == FwPage::kSys ? kPageSysFw : kPageSortFw);
    // The groups keep the height their rows need: a window too small for the page scrolls it
    // rather than pressing captions into their edits.
    auto* scroll = new QScrollArea(page_widget);
    scroll->setObjectName(page_widget->objectName() + "ScrollBox");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // Created without a parent because setWidget() hands the sheet to the scroll area, which then
    // owns it and everything placed on it.
    auto* sheet = new QWidget;
    scroll->setWidget(sheet);
    auto* page_frame = new QVBoxLayout(page_widget);
    page_frame->setContentsMargins(0, 0, 0, 0);
    page_frame->addWidget(scroll);
    auto* page_layout = new QGridLayout(sheet);
    page_layout->setContentsMargins(4, 6, 4, 6);
    page_layout->setSpacing(6);
    // The groups stand in columns, each column as tall as its groups: on SYS FW the wide groups on
    // the left and the small ones beside them, on SORT FW three columns.
    std::map<std::string, int> column_of =
        page == FwPage::kSys ? std::map<std::string, int>{{"SYS Block Setting", 0}, {"Feature Setting", 0},
                                                          {"Device Thermal", 0}}
                             : std::map<std::string, int>{{"Fast Sorting", 0}, {"Times", 0},   {"Sorting Board", 0},
                                                          {"Test", 1},         {"Advance", 1}, {"Thresholds", 2},
                                                          {"LED", 2}};
    const int column_count = page == FwPage::kSys ? 2 : 3;
    // A group the map does not name goes to the last column: column 1 on SYS FW, column 2 on SORT
    // FW. A new group in the table therefore shows up without a change here.
    const int other_column = column_count - 1;
    // A column layout is made when its first group arrives. Entries still null at the end had no
    // group and are skipped when the stretch is added.
    QVBoxLayout* columns[3] = {};
    // Both maps are keyed by the group's caption and start afresh for each page, so groups of the
    // same name on the two pages stay apart.
    std::map<std::string, QGridLayout*> groups;
    std::map<std::string, int> counts;
    for (const FwPageControl& c : station::FirmwarePageControls()) {
      if (c.page != page) continue;
      // A reference into the map: the first control of a group finds a null entry here, and
      // assigning grid below records the new layout for the controls that follow.
      QGridLayout*& grid = groups[c.group];
      if (grid == nullptr) {
        auto* box = new QGroupBox(c.group, sheet);
        // Spaces are dropped from the caption, so "SYS Block Setting" becomes
        // "SYSBlockSettingGroupBox".
        box->setObjectName(QString(c.group).remove(' ') + "GroupBox");
        grid = new QGridLayout(box);
        grid->setContentsMargins(6, 4, 6, 6);
        grid->setHorizontalSpacing(6);
        grid->setVerticalSpacing(2);
        const int column = column_of.count(c.group) != 0 ? column_of[c.group] : other_column;
        if (columns[column] == nullptr) {
          columns[column] = new QVBoxLayout;
          columns[column]->setSpacing(8);
          page_layout->addLayout(columns[column], 0, column);
        }
        columns[column]->addWidget(box);
      }
      QWidget* control = nullptr;
      const QString name = c.name;
      // Names are tested along with kinds, because the special rows share one kind while needing
      // different controls. The class chosen here must be the one the copies ask findChild for, or
      // they will not find the control.
      if (name == "ThermalScaleSpinEdit") {
        auto* spin = new QSpinBox(sheet);
        spin->setRange(0, 10);
        // The operator cannot change this value, but FirmwarePageToRecords still reads the spin
        // box and stores what it holds.
        spin->setEnabled(false);
        spin->setToolTip(c.caption);
        control = spin;
      } else if (c.kind == FwKind::kCheck || c.kind == FwKind::kShownCheck || name == "En_LEDSetting_CB") {
        // En_LEDSetting_CB is a special row in the copies, yet on the page it is an ordinary check
        // box. Rows that are only shown are disabled.
        control = new QCheckBox(c.caption, sheet);
        control->setEnabled(c.kind != FwKind::kShownCheck);
      } else if (c.kind == FwKind::kIndex || !c.items.empty() || name == "DramTypeComboBox") {
        // Block_RW_RG is the one list drawn as a radio group. The copies cope with this by looking
        // for a combo box of the row's name first and a TRadioGroup second.
        if (name == "Block_RW_RG") {
          auto* radio = new TRadioGroup(sheet);
          radio->setCaption(c.caption);
          QStringList items;
          for (const std::string& item : c.items) items << Q(item);
          radio->setItems(items);
          control = radio;
        } else {
          auto* combo = new QComboBox(sheet);
          // The DRAM types come from DramTypeItems() rather than from the row's own items. The
          // position in the list is the value stored, so the order must not change.
          for (const std::string& item : name == "DramTypeComboBox" ? station::DramTypeItems() : c.items)
            combo->addItem(Q(item));
          combo->setToolTip(c.caption);
          control = combo;
        }
      } else {
        auto* edit = new TLabeledEdit(sheet);
        edit->setCaption(c.caption);
        edit->setReadOnly(c.kind == FwKind::kShownDec);
        // A value the station derives looks like one that cannot be typed into.
        if (c.kind == FwKind::kShownDec) SetBackground(edit->edit(), clBtnFace);
        control = edit;
      }
      // The object name is the only link between a table row and its control. The copies, the
      // click handlers and the connections below all find controls by it.
      control->setObjectName(name);
      // The large thermal group takes three columns so that the page holds it at its natural height.
      int visible_in_group = 0;
      // Counted again for each control, but the result is the same throughout a group, so all its
      // controls use the same number of columns. Hidden controls do not count towards the width.
      for (const FwPageControl& other : station::FirmwarePageControls())
        visible_in_group += other.page == page && std::string(other.group) == c.group && !other.hidden ? 1 : 0;
      const int columns = page == FwPage::kSys && visible_in_group > 8 ? 3 : kColumnsPerGroup;
      // Running number of the control in its group, from 0. Number 7 in a three-column group lands
      // in row 2, column 1. Hidden controls use up a number too, so they leave their cell free.
      const int at = counts[c.group]++;
      if (qobject_cast<QComboBox*>(control) != nullptr || qobject_cast<QSpinBox*>(control) != nullptr) {
        // Lists carry their caption in a label above them.
        auto* pair = new QWidget(sheet);
        auto* column = new QVBoxLayout(pair);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(1);
        auto* label = new QLabel(c.caption, pair);
        if (name.endsWith("ComboBox")) label->setObjectName(name.chopped(8) + "Label");  // DramTypeLabel ...
        column->addWidget(label);
        control->setParent(pair);
        column->addWidget(control);
        grid->addWidget(pair, at / columns, at % columns);
        // Hiding the pair rather than the control takes the caption label away with it.
        if (c.hidden) pair->hide();
      } else {
        grid->addWidget(control, at / columns, at % columns);
        if (qobject_cast<TRadioGroup*>(control) != nullptr) control->setMinimumHeight(96);
        if (c.hidden) control->hide();
      }
    }
    if (page == FwPage::kSort) {
      // The LED pattern: one exclusive choice per state of the board.
      QGridLayout* grid = groups["LED"];
      // The rows start below the LED controls that came from the table. The table must have at
      // least one row of group "LED" on this page, since that is what creates the grid.
      const int first_row = grid->rowCount();
      for (int g = 0; g < 3; ++g) {
        // A QButtonGroup is exclusive by default, so with one per row a choice for "Pass" leaves
        // "Running" and "Fail" alone.
        auto* buttons = new QButtonGroup(sheet);
        grid->addWidget(new QLabel(kLedGroups[g], sheet), first_row + g, 0);
        auto* row = new QWidget(sheet);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        for (int st = 0; st < 3; ++st) {
          auto* radio = new QRadioButton(kLedStates[st], row);
          radio->setObjectName(LedButtonName(g, st));
          buttons->addButton(radio);
          line->addWidget(radio);
        }
        grid->addWidget(row, first_row + g, 1);
      }
    }
    // The stretch at the bottom takes the spare height, which keeps the groups at the top of their
    // column at natural height.
    for (QVBoxLayout* column : columns)
      if (column != nullptr) column->addStretch(1);
    // SORT FW shares the width equally between its three columns, while on SYS FW the widths
    // follow the contents.
    if (page == FwPage::kSort)
      for (int column = 0; column < column_count; ++column) page_layout->setColumnStretch(column, 1);
  }
  // The operator's clicks (changes made by code raise none, so the copies never nest).
  auto on_click = [this](const char* name, void (TMainForm::*handler)(QObject*)) {
    // A name without a check box is passed over. The box is handed on as the sender, and the
    // handlers cast it back to read its new state.
    if (auto* box = findChild<QCheckBox*>(name)) connect(box, &QCheckBox::clicked, this, [this, box, handler] { (this->*handler)(box); });
  };
  on_click("PureSLCCheckBox", &TMainForm::PureSLCCheckBoxClick);
  on_click("PureTLCCheckBox", &TMainForm::PureTLCCheckBoxClick);
  on_click("DRAMlessCheckBox", &TMainForm::DRAMlessCheckBoxClick);
  on_click("EnableRaidCheckBox", &TMainForm::EnableRaidCheckBoxClick);
  on_click("EnableTCGChk", &TMainForm::EnableTCGChkClick);
  on_click("UnbalanceCheckBox", &TMainForm::UnbalanceCheckBoxClick);
  on_click("FWBBBCheckBox", &TMainForm::FWBBBCheckBoxClick);
  if (auto* dram_type = findChild<QComboBox*>("DramTypeComboBox")) {
    // activated() is raised by the operator's choice, even of the same item, and not by
    // setCurrentIndex(), so showing records does not run the handler.
    connect(dram_type, &QComboBox::activated, this, [this, dram_type] { DramTypeComboBoxChange(dram_type); });
  }
  if (auto* aspm = findChild<QComboBox*>("ASPMSupportComboBox")) {
    connect(aspm, &QComboBox::activated, this, [this, aspm] { ASPMSupportComboBoxChange(aspm); });
  }
}

// ---- Click handlers of the firmware pages ----

namespace {

// Writes to the record at once instead of going through FieldWrites, because the handlers refresh
// the page from the records right afterwards. A key that FieldOfKey does not know is ignored.
void SetKey(const char* section, const char* key, std::uint32_t value) {
  if (const auto field = station::FieldOfKey(section, key)) field->Set(value);
}

}  // namespace

// Pure SLC and Pure TLC exclude each other. Ticking this one clears the other in both the record
// and its box.
void TMainForm::PureSLCCheckBoxClick(QObject* sender) {
  auto* box = qobject_cast<QCheckBox*>(sender);
  if (box == nullptr) return;
  if (box->isChecked()) {
    SetKey("FwSetting", "PureTLC", 0);
    findChild<QCheckBox*>("PureTLCCheckBox")->setChecked(false);
    // Must be set before UpdateStruct2UI, which shows the records on the page: with the old value
    // still there, the operator's tick would be taken away again.
    SetKey("FwSetting", "PureSLC", 1);
    UpdateStruct2UI();
  } else {
    SetKey("FwSetting", "PureSLC", 0);
  }
  UpdateUI2Struct();
}

// The counterpart of PureSLCCheckBoxClick. Ticking it also zeroes the fixed SLC quantity and locks
// its edit, since that value is then not the operator's to choose; unticking gives the edit back.
void TMainForm::PureTLCCheckBoxClick(QObject* sender) {
  auto* box = qobject_cast<QCheckBox*>(sender);
  if (box == nullptr) return;
  auto* fix_slc = findChild<QWidget*>("FixSlcQntyLabeledEdit");
  if (box->isChecked()) {
    SetKey("FwSetting", "PureTLC", 1);
    findChild<QCheckBox*>("PureSLCCheckBox")->setChecked(false);
    SetKey("FwSetting", "PureSLC", 0);
    SetKey("FwSetting", "FixSLC_BU", 0);
    UpdateStruct2UI();
    if (fix_slc != nullptr) fix_slc->setEnabled(false);
  } else {
    SetKey("FwSetting", "PureTLC", 0);
    if (fix_slc != nullptr) fix_slc->setEnabled(true);
  }
  // The derivation gives the fixed SLC quantity of the parameter INI: the edit shows that value.
  if (UpdateUI2Struct()) FirmwarePageToControls(FwPage::kSys, {"SYS Block Setting"});
}

// Keeps three settings in step: a drive without DRAM has DRAM type item 0 with the list locked,
// and HMB can be chosen only on such a drive.
void TMainForm::DRAMlessCheckBoxClick(QObject* sender) {
  DebugPrint("######### - DRAMlessCheckBoxClick\n");
  auto* box = qobject_cast<QCheckBox*>(sender);
  if (box == nullptr) return;
  auto* dram_type = findChild<QComboBox*>("DramTypeComboBox");
  auto* hmb = findChild<QCheckBox*>("EnableHMBCheckBox");
  if (box->isChecked()) {
    SetKey("FwSetting", "EnDRAMless", 1);
    dram_type->setCurrentIndex(0);
    // setCurrentIndex() does not run the list's handler, so the record behind it is set by hand.
    // Otherwise UpdateStruct2UI below would bring the old type back.
    SetKey("DeviceSetting", "DramProfile", 0);
    dram_type->setEnabled(false);
    hmb->setEnabled(true);
    AP_INIState.TestItemFlags[5] = 0;  // the DRAM test
    ChangeGlobalParameter();
    UpdateStruct2UI();
  } else {
    SetKey("FwSetting", "EnDRAMless", 0);
    dram_type->setEnabled(true);
    // HMB is cleared in the record and in the box. Disabling alone would not do, as
    // FirmwarePageToRecords stores the tick of a disabled box as well.
    SetKey("FwSetting", "EnableHMB", 0);
    hmb->setChecked(false);
    hmb->setEnabled(false);
  }
}

void TMainForm::EnableRaidCheckBoxClick(QObject* sender) {
  DebugPrint("######### - EnableRaidCheckBoxClick\n");
  auto* box = qobject_cast<QCheckBox*>(sender);
  if (box == nullptr) return;
  // The record takes the new choice before the steps below run, so that whatever they derive or
  // check starts from it.
  SetKey("FwSetting", "EnVD", box->isChecked() ? 1 : 0);
  ChangeGlobalParameter();
  CalcIDEMAtoRatioButtonClick(sender);
  qx::ImageCheckReport report;
  qx::CheckFWBin(0, report);
  ShowImageStatus(1, report);
}

void TMainForm::EnableTCGChkClick(QObject* sender) {
  auto* box = qobject_cast<QCheckBox*>(sender);
  auto* types = findChild<QComboBox*>("TCGTypeComboBox");
  if (box == nullptr || types == nullptr) return;
  if (box->isChecked()) {
    // "None" is item 3. When it is the chosen one, the choice moves to item 0 before the item is
    // removed, rather than leaving Qt to pick a new current item. The count tests stop "None" from
    // being removed or added twice.
    if (types->currentIndex() == 3) types->setCurrentIndex(0);
    if (types->count() == 4) types->removeItem(3);
  } else if (types->count() == 3) {
    types->addItem("None");  // "None" only while TCG is off; the chosen type stays
  }
}

void TMainForm::ASPMSupportComboBoxChange(QObject* sender) {
  auto* aspm = qobject_cast<QComboBox*>(sender);
  if (aspm == nullptr) return;
  // Items 0 and 1 do not include L1, so the two L1 substate boxes are cleared and locked; from
  // item 2 on they can be ticked. They are cleared because a disabled box is still stored.
  const bool l1 = aspm->currentIndex() > 1;
  for (const char* name : {"ASPML1_1CheckBox", "ASPML1_2CheckBox"}) {
    auto* box = findChild<QCheckBox*>(name);
    if (box == nullptr) continue;
    if (!l1) box->setChecked(false);
    box->setEnabled(l1);
  }
}

namespace {

// Decimal text of a TLabeledEdit into the field of its key; false (with the caption) when the text
// is no number.
bool StoreDec(TMainForm& form, const FwPageControl& c, FieldWrites& writes, std::string& bad) {
  auto* edit = form.findChild<TLabeledEdit*>(c.name);
  const auto field = station::FieldOfKey(c.section, c.key);
  // A missing control or an unknown key is not a refusal: there is nothing to store, and the rows
  // after it go on.
  if (edit == nullptr || !field) return true;
  const std::string text = S(edit->text());
  // Only kDecEmpty0 takes a blank edit as 0. A blank kDec edit goes on to the number parser like
  // any other text.
  if (c.kind == FwKind::kDecEmpty0 && text.find_first_not_of(" \t") == std::string::npos) {
    writes.Set(*field, 0);
    return true;
  }
  const station::NumberRange range = station::RangeOfField(*field);
  const auto value = station::ParseNumberIn(text, range);
  if (!value) {
    bad = station::NumberRefusal(S(edit->caption()), text, range);
    return false;
  }
  writes.Set(*field, *value);
  return true;
}

}  // namespace

// Hands the values of the named groups to writes, in table order, and stops at the first text it
// cannot accept. It then returns false with the message in fw_bad_label_ and the control's name in
// bad_control_; rows before the refused one are already in writes.
bool TMainForm::FirmwarePageToRecords(FwPage page, const std::vector<std::string>& groups, FieldWrites& writes) {
  BuildFirmwarePages();
  for (const FwPageControl& c : station::FirmwarePageControls()) {
    if (c.page != page || std::find(groups.begin(), groups.end(), c.group) == groups.end()) continue;
    const auto field = station::FieldOfKey(c.section, c.key);
    if (!field) continue;
    switch (c.kind) {
      case FwKind::kDec:
      case FwKind::kDecEmpty0:
        if (!StoreDec(*this, c, writes, fw_bad_label_)) {
          if (bad_control_.empty()) bad_control_ = c.name;  // a row refused first names its own
          return false;
        }
        break;
      case FwKind::kCheck:
        if (auto* box = findChild<QCheckBox*>(c.name)) writes.Set(*field, box->isChecked() ? 1 : 0);
        break;
      case FwKind::kIndex:
        if (auto* combo = findChild<QComboBox*>(c.name)) {
          // Index -1 means nothing is chosen, and the field is then left alone.
          // FirmwarePageToControls shows a value beyond the list as -1, so a stored 7 in a list of
          // four items survives a load and a save.
          if (combo->currentIndex() >= 0) writes.Set(*field, static_cast<std::uint32_t>(combo->currentIndex()));
        } else if (auto* radio = findChild<TRadioGroup*>(c.name)) {
          if (radio->ItemIndex() >= 0) writes.Set(*field, static_cast<std::uint32_t>(radio->ItemIndex()));
        }
        break;
      // Values that are only shown are never read back from the page.
      case FwKind::kShownDec:
      case FwKind::kShownCheck:
        break;
      case FwKind::kSpecial: {
        const QString name = c.name;
        if (name == "TempDiffLabeledEdit" || name == "MinThermalLabeledEdit") {
          auto* edit = findChild<TLabeledEdit*>(c.name);
          const auto value = name == "TempDiffLabeledEdit" ? station::ParseTempDiff(S(edit->text()))
                                                           : station::ParseMinThermal(S(edit->text()));
          if (!value) {
            const station::NumberRange range =
                name == "TempDiffLabeledEdit" ? station::NumberRange{station::kTempDiffMin, station::kTempDiffMax}
                                              : station::NumberRange{station::kMinThermalMin, station::kMinThermalMax};
            fw_bad_label_ = station::NumberRefusal(S(edit->caption()), S(edit->text()), range);
            if (bad_control_.empty()) bad_control_ = c.name;  // a row refused first names its own
            return false;
          }
          writes.Set(*field, *value);
        } else if (name == "ThermalScaleSpinEdit") {
          writes.Set(*field, static_cast<std::uint32_t>(findChild<QSpinBox*>(c.name)->value()));
        } else if (name == "TCGTypeComboBox") {
          const int item = findChild<QComboBox*>(c.name)->currentIndex();
          if (item >= 0) writes.Set(*field, static_cast<std::uint32_t>(item));
        } else if (name == "PCIeGenTypeComboBox" || name == "PCIeLaneTypeComboBox") {
          // Generation and lane count share one packed byte, so neither row may write it alone.
          // The generation row does nothing, and the lane row stores both.
          const int gen = findChild<QComboBox*>("PCIeGenTypeComboBox")->currentIndex();
          const int lanes = findChild<QComboBox*>("PCIeLaneTypeComboBox")->currentIndex();
          if (name == "PCIeLaneTypeComboBox") {
            writes.Then([field = *field, gen, lanes] {
              // The byte is read when this step runs, not when it is queued, so both parts are
              // packed into the field's value at that time. The combo indexes are captured by
              // value beforehand.
              const auto packed = static_cast<std::uint8_t>(field.Get());
              field.Set(station::StorePcieLanes(station::StorePcieGeneration(packed, gen), lanes));
            });
          }
        } else if (name == "DramTypeComboBox") {
          const int item = findChild<QComboBox*>(c.name)->currentIndex();
          if (item >= 0) {
            writes.Set(*field, static_cast<std::uint32_t>(item));
            // The DRAM size follows from the chosen type, so the two fields are written together
            // and cannot disagree.
            if (const auto size = station::FieldOfKey("FwSetting", "DramSize")) writes.Set(*size, station::DramSizeOfProfile(item));
          }
        } else if (name == "En_LEDSetting_CB") {
          station::LedChoice choice;
          int* items[] = {&choice.running, &choice.pass, &choice.fail};
          for (int g = 0; g < 3; ++g) {
            // The search for a group ends at the first checked button, which relies on LedChoice
            // starting with negative values. A group with no button checked keeps its negative
            // value.
            for (int st = 0; st < 3 && *items[g] < 0; ++st) {
              if (auto* radio = findChild<QRadioButton*>(LedButtonName(g, st)); radio != nullptr && radio->isChecked())
                *items[g] = st;
            }
          }
          choice.enabled = findChild<QCheckBox*>(c.name)->isChecked();
          // The enable tick and the three patterns go into one field, so this single row stores
          // the whole LED choice.
          writes.Set(*field, station::BuildLedFeature(choice));
        } else if (name.endsWith("_LabE")) {
          auto* edit = findChild<TLabeledEdit*>(c.name);
          const auto value = station::ParseLightTime(S(edit->text()));
          if (!value) {
            bool number = false;
            // Used only to word the refusal: a text that reads as a number, such as "700", gets
            // the range message, while "abc" is told that a number is needed.
            edit->text().trimmed().toDouble(&number);
            if (bad_control_.empty()) bad_control_ = c.name;  // a row refused first names its own
            fw_bad_label_ = number ? "Please enter a number from 0 to 655.35 for \"" + S(edit->caption()) + "\"!"
                                   : "Please enter a number for \"" + S(edit->caption()) + "\"!";
            return false;
          }
          writes.Set(*field, *value);
        }
        break;
      }
    }
  }
  return true;
}

// The reverse copy: shows the records in the controls of the named groups. Setting controls from
// code raises neither clicked() nor activated(), so no handler runs, and the callers must set
// dependent enabling themselves.
void TMainForm::FirmwarePageToControls(FwPage page, const std::vector<std::string>& groups) {
  BuildFirmwarePages();
  const bool led_times = page == FwPage::kSort &&
                         std::find(groups.begin(), groups.end(), std::string("LED")) != groups.end();
  if (led_times) {
    // The light times are blanked first because the loop below passes over rows whose key has no
    // field. Their edits then stay empty instead of keeping an earlier text.
    for (const FwPageControl& c : station::FirmwarePageControls())
      if (QString(c.name).endsWith("_LabE")) findChild<TLabeledEdit*>(c.name)->setText("");
  }
  for (const FwPageControl& c : station::FirmwarePageControls()) {
    if (c.page != page || std::find(groups.begin(), groups.end(), c.group) == groups.end()) continue;
    const auto field = station::FieldOfKey(c.section, c.key);
    if (!field) continue;
    const std::uint32_t value = field->Get();
    const QString name = c.name;
    switch (c.kind) {
      case FwKind::kDec:
      case FwKind::kDecEmpty0:
      case FwKind::kShownDec:
        if (auto* edit = findChild<TLabeledEdit*>(c.name)) edit->setText(QString::number(value));
        break;
      case FwKind::kCheck:
      case FwKind::kShownCheck:
        if (auto* box = findChild<QCheckBox*>(c.name)) box->setChecked(value != 0);
        break;
      case FwKind::kIndex:
        if (auto* combo = findChild<QComboBox*>(c.name)) {
          // A value beyond the list shows no choice instead of a wrong one, and
          // FirmwarePageToRecords then leaves the field untouched.
          combo->setCurrentIndex(static_cast<int>(value) < combo->count() ? static_cast<int>(value) : -1);
        } else if (auto* radio = findChild<TRadioGroup*>(c.name)) {
          radio->SetItemIndex(static_cast<int>(value));
        }
        break;
      case FwKind::kSpecial:
        if (name == "TempDiffLabeledEdit") {
          findChild<TLabeledEdit*>(c.name)->setText(Q(station::ShowTempDiff(static_cast<std::uint8_t>(value))));
        } else if (name == "MinThermalLabeledEdit") {
          findChild<TLabeledEdit*>(c.name)->setText(Q(station::ShowMinThermal(static_cast<std::uint8_t>(value))));
        } else if (name == "ThermalScaleSpinEdit") {
          ShowWholeValue(findChild<QSpinBox*>(c.name), static_cast<int>(value));
        } else if (name == "PCIeGenTypeComboBox") {
          findChild<QComboBox*>(c.name)->setCurrentIndex(station::PcieGenerationItem(static_cast<std::uint8_t>(value)));
        } else if (name == "PCIeLaneTypeComboBox") {
          findChild<QComboBox*>(c.name)->setCurrentIndex(station::PcieLaneItem(static_cast<std::uint8_t>(value)));
        } else if (name == "DramTypeComboBox") {
          auto* combo = findChild<QComboBox*>(c.name);
          combo->setCurrentIndex(static_cast<int>(value) < combo->count() ? static_cast<int>(value) : -1);
        } else if (name == "TCGTypeComboBox") {
          auto* combo = findChild<QComboBox*>(c.name);
          auto* tcg = findChild<QCheckBox*>("EnableTCGChk");
          // "None" must be back in the list before the index is set, or a stored 3 could not be
          // shown. The test reads the TCG box as it stands now, so the box has to be loaded ahead
          // of this row.
          if (tcg != nullptr && !tcg->isChecked() && combo->count() == 3) combo->addItem("None");
          combo->setCurrentIndex(static_cast<int>(value) < combo->count() ? static_cast<int>(value) : -1);
        } else if (name == "En_LEDSetting_CB") {
          const station::LedChoice choice = station::ShowLedFeature(static_cast<std::uint8_t>(value));
          const int items[] = {choice.running, choice.pass, choice.fail};
          for (int g = 0; g < 3; ++g) {
            if (items[g] < 0) continue;  // left as it is
            // Checking one button unchecks the others of its row through their exclusive group.
            if (auto* radio = findChild<QRadioButton*>(LedButtonName(g, items[g]))) radio->setChecked(true);
          }
          findChild<QCheckBox*>(c.name)->setChecked(choice.enabled);
        } else if (name.endsWith("_LabE")) {
          findChild<TLabeledEdit*>(c.name)->setText(Q(station::ShowLightTime(static_cast<std::uint16_t>(value))));
        }
        break;
    }
  }
}

// ---- The page steps of UpdateUI2Struct and UpdateStruct2UI ----

void TMainForm::DramSettingsToRecords(FieldWrites& writes) {
  // The result is not passed on; a refused text is known to the caller through fw_bad_label_ and
  // bad_control_. The same holds for the other page steps that store.
  FirmwarePageToRecords(FwPage::kSys, {"Other Setting"}, writes);
}

void TMainForm::SysFwFeaturesToRecords(FieldWrites& writes) {
  FirmwarePageToRecords(FwPage::kSys, {"Feature Setting"}, writes);
}

// The SYS groups go first and the SORT page follows only if they were accepted, so the message
// names the first refused text. After a refusal the derived values are not queued either.
void TMainForm::SysFwLimitsAndSortPageToRecords(FieldWrites& writes) {
  if (!FirmwarePageToRecords(FwPage::kSys, {"SYS Block Setting", "LDPC Read Empty Threshold", "PCIe", "ASPM", "TCG Setting"},
                             writes))
    return;
  if (!FirmwarePageToRecords(FwPage::kSort,
                             {"Fast Sorting", "Test", "Thresholds", "Times", "Sorting Board", "LED", "Advance"}, writes))
    return;
  // Derived from the page's values once they are in the records.
  writes.Then([] {
    AP_RDT_Param.NANDTotalTestLoops =
        station::TestLoopTotal(AP_RDT_Param.NAND_SLCTestLoops, AP_RDT_Param.NAND_NonSLCTestLoops);
    // The special test case is worked out from the two threshold switches and its own earlier
    // value, so it is both input and result here.
    AP_RDT_Param.wSpecialTestCase =
        station::SpecialTestCase(AP_RDT_Param.EntProgTh, AP_RDT_Param.EnPagetProgTh, AP_RDT_Param.wSpecialTestCase);
  });
}

void TMainForm::SysFwThermalToRecords(FieldWrites& writes) {
  FirmwarePageToRecords(FwPage::kSys, {"Device Thermal"}, writes);
}

void TMainForm::DramSettingsToPage() {
  FirmwarePageToControls(FwPage::kSys, {"Other Setting"});
  // A DRAM-less drive has no DRAM type to choose.
  if (auto* dram_type = findChild<QComboBox*>("DramTypeComboBox")) dram_type->setEnabled(AP_INIState.EnDRAMless == 0);
}

void TMainForm::SysFwSettingsToPage() {
  FirmwarePageToControls(FwPage::kSys,
                         {"SYS Block Setting", "LDPC Read Empty Threshold", "Feature Setting", "PCIe", "ASPM", "TCG Setting"});
  // Dependent enabling.
  if (auto* hmb = findChild<QCheckBox*>("EnableHMBCheckBox"))
    hmb->setEnabled(findChild<QCheckBox*>("DRAMlessCheckBox")->isChecked());
  // Repeats the rule of ASPMSupportComboBoxChange, which does not run when the list is set from
  // code. It reads the record rather than the list, and it leaves the ticks as loaded.
  const auto aspm = station::FieldOfKey("FwSetting", "ASPM_Mode");
  const bool l1 = aspm && aspm->Get() > 1;
  for (const char* name : {"ASPML1_1CheckBox", "ASPML1_2CheckBox"})
    if (auto* box = findChild<QCheckBox*>(name)) box->setEnabled(l1);
  // Loading the box raises no click, so its handler is called by hand, with the form as the sender
  // instead of the box.
  FWBBBCheckBoxClick(this);
  // With Pure TLC the fixed SLC quantity is not the operator's: the edit shows what the drive gets.
  if (auto* fix_slc = findChild<QWidget*>("FixSlcQntyLabeledEdit")) fix_slc->setEnabled(AP_INIState.PureTLC == 0);
}

void TMainForm::SortPageToControls() {
  FirmwarePageToControls(FwPage::kSort, {"Fast Sorting", "Test", "Thresholds", "Times", "Sorting Board", "LED", "Advance"});
  // Showing the page also changes a record: the special test case is derived again, so that it
  // agrees with the thresholds just loaded even if the operator saves nothing.
  AP_RDT_Param.wSpecialTestCase =
      station::SpecialTestCase(AP_RDT_Param.EntProgTh, AP_RDT_Param.EnPagetProgTh, AP_RDT_Param.wSpecialTestCase);
}

void TMainForm::SysFwThermalToPage() { FirmwarePageToControls(FwPage::kSys, {"Device Thermal"}); }

// Refreshes this one edit without reloading the rest of its group, which keeps what the operator
// has typed elsewhere. It does not build the pages; before they exist the edit is not found and
// nothing happens.
void TMainForm::NandTempBasicToPage() {
  const auto field = station::FieldOfKey("FwSetting", "NandTempBasic");
  if (auto* edit = findChild<TLabeledEdit*>("NandTempBasicLabeledEdit"); edit != nullptr && field)
    edit->setText(QString::number(field->Get()));
}
