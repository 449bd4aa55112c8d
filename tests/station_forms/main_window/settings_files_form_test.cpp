// The main window and its settings files: a load that fails changes nothing, values longer than
// an edit's typing limit survive the load and the save, a damaged file is named and kept, an exit
// with a bad number or a read-only file is told, a spin box shows a value beyond its range as it
// is, and the whole file survives file -> pages -> file, also with every number at its range ends.
#include "station/forms/main_window/main_form.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/config/ini_engine.h"
#include "qxlib/config/profile_ini.h"
#include "qxlib/config/settings_file.h"
#include "station/core/settings/fw_pages.h"
#include "station/core/settings/settings_model.h"
#include "station/forms/vcl_widgets.h"
#include "tests/support/qt_app.h"
#include "tests/support/main_form_fixture.h"
#include "tests/support/station_tool_folder.h"
#include "tests/support/replace_fault.h"
#include "ui/dialogs.h"

namespace fs = std::filesystem;

namespace {

class SettingsFiles : public MainFormFixture {
 public:
  using MainFormFixture::SetKeys;
  using MainFormFixture::tool;
  QAction* Menu(TMainForm& form, const char* name) {
    auto* action = form.findChild<QAction*>(name);
    EXPECT_NE(action, nullptr) << name;
    return action;
  }
};

}  // namespace

TEST_F(SettingsFiles, AFailedLoadIniChangesNothing) {
  const struct {
    const char* name;
    std::function<void(SettingsFiles&)> spoil;  // spoils "other.ini" or what it needs
    const char* message;                        // the start of the box's text
  } cases[] = {
      {"file not there", [](SettingsFiles& t) { fs::remove(t.tool.Path("other.ini")); }, "The "},
      {"flash list it names is not there",
       [](SettingsFiles& t) { t.SetKeys("other.ini", {{"FlashSetting", "ExtFlashFile", "Gone.ini"}}); },
       "Please make sure the flash file Gone.ini exist!"},
      {"malformed flash list",
       [](SettingsFiles& t) {
         t.SetKeys("other.ini", {{"FlashSetting", "ExtFlashFile", "Bad.ini"}});
         t.tool.Write("Bad.ini", std::string("[Vendor]\r\nName00=Quillon\r\n[Quillon]\r\nName000=B47 x\r\n"));
       },
       "Please make sure the flash file Bad.ini format correct!"},
      {"a timing-profile file missing",
       [](SettingsFiles& t) {
         fs::copy(t.tool.Path("TMC/Default"), t.tool.Path("TMC/Partial"));
         fs::remove(t.tool.Path("TMC/Partial/TMC_LGC.ini"));
         t.SetKeys("other.ini", {{"Setting", "TMCFolder", "Partial"}});
       },
       "Please make sure the file \"TMC\\Partial\\TMC_LGC.ini\" exist!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fs::remove_all(tool.path());
    fs::copy(QX_DEMO_TOOL_DIR, tool.path(), fs::copy_options::recursive);
    Open().reset();  // the file as a window without any load saves it
    const std::string saved = tool.Read("DORORU.ini");
    {
      auto form = Open();
      ASSERT_FALSE(form->StartupLoadFailed());
      // Another settings file that differs in what shows on the pages.
      fs::copy_file(tool.Path("DORORU.ini"), tool.Path("other.ini"));
      SetKeys("other.ini", {{"DeviceSetting", "ModelNum", "Other Model"},
                            {"DeviceSetting", "FirmwareVer", "OTHERFW1"},
                            {"FlashSetting", "FlashUniName", "N18A2N"},
                            {"Setting", "EnCustomizePortMap", "1"},
                            {"Setting", "DevicePortMap_1", "5"}});
      c.spoil(*this);
      const INIStateRecord state = AP_INIState;
      const std::string text = qx::GetIniText(IniText::Main);
      const std::string flash_type = form->findChild<QComboBox*>("FlashTypeComboBox")->currentText().toStdString();
      const std::string model = form->findChild<TLabeledEdit*>("ModelNumLabeledEdit")->text().toStdString();
      const std::string flash_list = form->Files().FlashIniPath;

      dialogs->Clear();
      dialogs->AnswerFile(tool.Path("other.ini"));
      Menu(*form, "LoadINI")->trigger();
      const auto texts = dialogs->MessageTexts();
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_EQ(texts[0].rfind(c.message, 0), 0u) << texts[0];
      EXPECT_EQ(std::memcmp(&AP_INIState, &state, sizeof state), 0);
      EXPECT_EQ(qx::GetIniText(IniText::Main), text);
      EXPECT_EQ(g_EnCustomizePortMap, 0);
      EXPECT_EQ(form->IniFile(), tool.Path("DORORU.ini"));
      EXPECT_EQ(form->Files().FlashIniPath, flash_list);
      EXPECT_EQ(form->findChild<QComboBox*>("FlashTypeComboBox")->currentText().toStdString(), flash_type);
      EXPECT_EQ(form->findChild<TLabeledEdit*>("ModelNumLabeledEdit")->text().toStdString(), model);
      EXPECT_EQ(form->findChild<TLabeledEdit*>("INIFileLabeledEdit")->text(), "DORORU.ini");
    }
    EXPECT_EQ(tool.Read("DORORU.ini"), saved);
    dialogs->Clear();
    auto again = Open();
    EXPECT_FALSE(again->StartupLoadFailed());
    EXPECT_TRUE(dialogs->MessageTexts().empty());
  }
}

TEST_F(SettingsFiles, ValuesLongerThanAnEditAreNeitherCutOnLoadNorOnSave) {
  // Each value is as long as its record field holds, beyond the edit's typing limit.
  const std::vector<std::array<std::string, 3>> keys = {
      {"TestItems", "FlashTestDQSLoop", "1000"},
      {"TestItems", "FlashTestDataPathLoop", "123456"},
      {"DeviceSetting", "FirmwareVer", "FW1234567"},
      {"DeviceSetting", "ModelNum", "Model name of exactly forty-one character"},
      {"DeviceSetting", "MaxSerialNum", "ZT2412A99999999999999"},
      {"DeviceSetting", "OUI", "ABCDEF1"},
      {"DeviceSetting", "EUI64", "ABCDEF00000000421"},
  };
  SetKeys("DORORU.ini", keys);
  {
    auto form = Open();
    ASSERT_FALSE(form->StartupLoadFailed());
    auto* model = form->findChild<TLabeledEdit*>("ModelNumLabeledEdit");
    EXPECT_EQ(model->text().toStdString(), keys[3][2]);
    EXPECT_EQ(model->maxLength(), 40);  // typing stays limited
    EXPECT_EQ(form->findChild<QLineEdit*>("MaxSNEdit")->text().toStdString(), keys[4][2]);
  }
  const qx::ProfileIni saved(tool.Path("DORORU.ini"));
  for (const auto& [section, key, value] : keys) EXPECT_EQ(saved.ReadString(section, key, ""), value) << key;
}

TEST_F(SettingsFiles, AtExitAFieldWithoutANumberKeepsItsValueAndTheOtherEditsAreSaved) {
  {
    auto form = Open();
    form->findChild<TLabeledEdit*>("ModelNumLabeledEdit")->setText("New Model");
    form->findChild<TLabeledEdit*>("DataPathLoopLabeledEdit")->setText("");
    form->findChild<TLabeledEdit*>("DQSTestLoopLabeledEdit")->setText("abc");
    // An edit that shares its caption with another: the refused one keeps its value.
    form->findChild<TLabeledEdit*>("Advance_BBDr_TH")->setText("abc");
    dialogs->Clear();
  }
  const auto texts = dialogs->MessageTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("\"Data Path Loop\""), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("\"DQS Test Loop\""), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("\"Bad Block / Drive\""), std::string::npos) << texts[0];
  const qx::ProfileIni saved(tool.Path("DORORU.ini"));
  EXPECT_EQ(saved.ReadString("DeviceSetting", "ModelNum", ""), "New Model");
  EXPECT_EQ(saved.ReadString("TestItems", "FlashTestDataPathLoop", ""), "1");
  EXPECT_EQ(saved.ReadString("TestItems", "FlashTestDQSLoop", ""), "1");
}

TEST_F(SettingsFiles, ASaveAtExitThatFailsIsToldToTheOperator) {
  const std::string before = tool.Read("DORORU.ini");
  {
    auto form = Open();
    form->findChild<TLabeledEdit*>("ModelNumLabeledEdit")->setText("New Model");
    // The temporary file of the save cannot be created.
    const ReplaceFaultOf fault(tool.Path("DORORU.ini"));
    dialogs->Clear();
    form.reset();
  }
  const auto texts = dialogs->MessageTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "Cannot save the settings to " + tool.Path("DORORU.ini") + "!\n");
  EXPECT_EQ(tool.Read("DORORU.ini"), before);
}

TEST_F(SettingsFiles, ADamagedFileIsNamedKeptAndReplacedOnlyWithConsent) {
  for (const int answer : {qxui::IdNo, qxui::IdYes}) {
    SCOPED_TRACE(answer);
    SetUp();
    fs::remove_all(tool.path());
    fs::copy(QX_DEMO_TOOL_DIR, tool.path(), fs::copy_options::recursive);
    // Garbage lines in place of two keys of [DeviceSetting].
    std::string damaged = tool.Read("DORORU.ini");
    const std::size_t serial = damaged.find("SerialNum=");
    damaged.replace(serial, damaged.find('\r', serial) - serial, "#~~ garbage ~~");
    const std::size_t version = damaged.find("FirmwareVer=");
    damaged.replace(version, damaged.find('\r', version) - version, "FirmwareVer");
    tool.Write("DORORU.ini", damaged);

    dialogs->Clear();
    dialogs->AnswerMessage(answer);
    {
      auto form = Open();
      EXPECT_FALSE(form->StartupLoadFailed());
      const auto log = dialogs->Log();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].buttons, qxui::Buttons::YesNoCancel);
      EXPECT_EQ(log[0].default_answer, qxui::IdNo);  // Enter alone never replaces the file
      EXPECT_NE(log[0].text.find(tool.Path("DORORU.ini")), std::string::npos) << log[0].text;
      EXPECT_NE(log[0].text.find("[DeviceSetting] missing: SerialNum, FirmwareVer"), std::string::npos) << log[0].text;
      EXPECT_NE(log[0].text.find("DORORU.ini.damaged"), std::string::npos) << log[0].text;
    }
    EXPECT_EQ(tool.Read("DORORU.ini.damaged"), damaged);
    const std::string after = tool.Read("DORORU.ini");
    if (answer == qxui::IdNo) {
      EXPECT_EQ(after, damaged);
    } else {
      // The keys are back, with the settings shown; other lines stand as they were.
      const qx::ProfileIni ini(tool.Path("DORORU.ini"));
      EXPECT_NE(ini.ReadString("DeviceSetting", "SerialNum", "missing"), "missing");
      EXPECT_NE(ini.ReadString("DeviceSetting", "FirmwareVer", "missing"), "missing");
    }
  }
}

TEST_F(SettingsFiles, ASavedCapacityIsKeptAtTheNextStart) {
  SetKeys("DORORU.ini", {{"FwSetting", "IDEMACapacity", "2000"}});
  {
    auto form = Open();
    EXPECT_EQ(AP_INIState.fIDEMACapacity, 200);
    EXPECT_EQ(form->findChild<TLabeledEdit*>("IDEMACapacityLabeledEdit")->text(), "200");
  }
  EXPECT_EQ(qx::ProfileIni(tool.Path("DORORU.ini")).ReadString("FwSetting", "IDEMACapacity", ""), "2000");
}

namespace {

// The value of every written key of the settings file, by "section/key", as the file holds it.
std::map<std::string, std::string> FileValues(const std::string& path) {
  const qx::ProfileIni ini(path);
  std::map<std::string, std::string> values;
  for (const qx::SettingsKey& key : qx::SettingsKeyTable())
    if (key.write_rank > 0) values[std::string(key.section) + "/" + key.key] = ini.ReadString(key.section, key.key, "(none)");
  return values;
}

std::vector<std::string> Differences(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& after) {
  std::vector<std::string> changed;
  for (const auto& [key, value] : before)
    if (after.at(key) != value) changed.push_back(key + ": " + value + " -> " + after.at(key));
  return changed;
}

}  // namespace

// Keys the pages derive from the flash type, its parameter INI and timing profiles (and the
// sorting limits from the die count) rather than keep: a round trip may change them.
const std::set<std::string> kDerivedKeys = {
    "Setting/FWOneBinName",       "FlashSetting/DefaultTiming", "FlashSetting/BestTiming",
    "FwSetting/CHK_PTR",          "FwSetting/CapacitySectorLow", "FwSetting/DMT_Qnty",
    "FwSetting/DefPercentage",    "FwSetting/ResPercentage",    "FwSetting/DramSize",
    "FwSetting/EnVD",             "FwSetting/FWBlkQnty",        "FwSetting/FixSLC_BU",
    "FwSetting/LastBadRation",    "FwSetting/MergeBUNUM",       "FwSetting/Read_Disturb",
    "FwSetting/RmpPartialTHR",    "FwSetting/TBLBlkQnty",       "FwSetting/throttle_max_dies",
    "FwSetting/MPFwBankSet1",     "FwSetting/MPFwBankSet2",     "FwSetting/MPFwBankSet3",
    "FwSetting/MPFwChannelSet4",  "FwSetting/MPFwChannelSet5",  "FwSetting/MPFwChannelSet6",
    "FwSetting/MPFwChannelSet7",  "RDT/DeBugBBPerDie",          "RDT/DeBugBBPerPlane",
    "RDT/DeBugErasePerPlane",     "RDT/DeBugPgPerPlane",        "RDT/DeBugReadPerPlane",
    "RDT/SortAllBadBlockPerDrive", "RDT/SortEraseFailPerDrive", "RDT/SortEraseFailPerPlane",
    "RDT/SortMaxBadBlockPerDie",  "RDT/SortMaxBadBlockPerPlane", "RDT/SortMaxReadFailBlock",
    "RDT/SortPgFailPerPlane",     "RDT/SortProgFailPerDrive",
    // Built by the serial-number check when the window opens, and the station's fixed checks.
    "DeviceSetting/TargetSerialNum", "TestItems/EnCheckDQS",    "TestItems/EnCheckNandReset",
    "TestItems/EnCheckNandTime",  "FwSetting/EnDRAMless",
    // DRAM-less, fixed on, leaves no DRAM type and no DRAM test.
    "DeviceSetting/DramProfile", "TestItems/EnDramTest",
    // Set from the parameter INI with the flash type.
    "FwSetting/QBT_Qnty", "FwSetting/EnPageRaid", "FwSetting/PageRaidRate", "FwSetting/EnPlaneRaid",
    // Rewritten from the die map as the pages show it.
    "FwSetting/MPChannel", "FwSetting/MPBank", "FwSetting/MPFwBankSet0", "FwSetting/MPFwChannelSet0",
    "FwSetting/MPFwChannelSet1", "FwSetting/MPFwChannelSet2", "FwSetting/MPFwChannelSet3",
    // The capacity in sectors follows the capacity; the total loops are the two loop counts added;
    // in SORT mode the sorting mode sets the two test items it decides.
    "FwSetting/CapacitySectorHigh", "RDT/NANDTotalTestLoops", "TestItems/EnCheckRDTFW", "TestItems/EnSortingLine",
};

std::vector<std::string> NotDerived(const std::vector<std::string>& changes) {
  std::vector<std::string> kept;
  for (const std::string& change : changes)
    if (!kDerivedKeys.contains(change.substr(0, change.find(':')))) kept.push_back(change);
  return kept;
}

TEST_F(SettingsFiles, FilePagesFileKeepsEveryKeyButTheDerivedOnes) {
  // The demo settings.
  const auto demo = FileValues(tool.Path("DORORU.ini"));
  Open().reset();
  EXPECT_EQ(NotDerived(Differences(demo, FileValues(tool.Path("DORORU.ini")))), std::vector<std::string>{});

  // Every text at its longest, but the names of the flash list, flash type, profile folder and
  // parameter INI, which must name what exists.
  std::vector<std::array<std::string, 3>> keys;
  for (const qx::SettingsKey& key : qx::SettingsKeyTable()) {
    if (key.write_rank == 0 || !key.read || !key.field.is_text()) continue;
    const std::string name = key.key;
    if (name == "ExtFlashFile" || name == "FlashUniName" || name == "TMCFolder" || name == "ExtParaFile") continue;
    std::string value;
    for (std::size_t i = 0; i + 1 < key.field.text_size(); ++i) value += static_cast<char>('0' + i % 10);
    // The start serial number takes the length of the mask: a mask of digits places only.
    // The serial check at opening wants it as long as the serial number (at most 20).
    if (name == "SerialNumString") value.assign(std::min<std::size_t>(value.size(), 20), '#');
    if (name == "SerialNum") value.resize(std::min<std::size_t>(value.size(), 20));
    keys.push_back({key.section, key.key, value});
  }
  ASSERT_GE(keys.size(), 10u);
  SetKeys("DORORU.ini", keys);
  const auto longest = FileValues(tool.Path("DORORU.ini"));
  dialogs->Clear();
  Open().reset();
  EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{});
  EXPECT_EQ(NotDerived(Differences(longest, FileValues(tool.Path("DORORU.ini")))), std::vector<std::string>{});
}

namespace {

// A number as the settings file's writer formats it for `key`.
std::string FileNumber(const qx::SettingsKey& key, std::uint32_t value) {
  char text[16];
  switch (key.format) {
    case qx::IniFormat::Hex04:
      std::snprintf(text, sizeof text, "0x%04X", value);
      return text;
    case qx::IniFormat::Hex08:
      std::snprintf(text, sizeof text, "0x%08X", value);
      return text;
    default:
      return std::to_string(static_cast<int>(value));
  }
}

// Whether two references name the same record field.
bool SameField(const qx::FieldRef& a, const qx::FieldRef& b) {
  if (a.type() != b.type() || a.is_text()) return false;
  const std::uint32_t old_a = a.Get(), old_b = b.Get();
  a.Set(0);
  b.Set(1);
  const bool same = a.Get() == 1;
  b.Set(old_b);
  a.Set(old_a);
  return same;
}

struct Ends {
  std::uint32_t lower = 0;
  std::uint32_t upper = 0;
};

// The lowest and highest value the pages take for every numeric key, in the file's terms: the
// field's width for an edit, 0 and 1 for a switch, the first and last item of a list.
std::map<std::string, Ends> PageRanges(TMainForm& form) {
  std::map<std::string, Ends> ranges;
  for (const qx::SettingsKey& key : qx::SettingsKeyTable()) {
    if (key.write_rank == 0 || !key.read || key.field.is_text() || key.rule == qx::IniRule::DieReMap) continue;
    const station::NumberRange width = station::RangeOfField(key.field);
    Ends ends{0, static_cast<std::uint32_t>(width.max)};
    for (const station::ControlFieldRow& row : station::SettingsControlTable()) {
      if (!SameField(row.field, key.field)) continue;
      if (row.conversion == station::Conversion::Check) ends = {0, 1};
      if (auto* combo = form.findChild<QComboBox*>(row.name)) ends = {0, static_cast<std::uint32_t>(combo->count() - 1)};
      if (auto* radio = form.findChild<TRadioGroup*>(row.name))
        ends = {0, static_cast<std::uint32_t>(radio->items().size() - 1)};
      if (auto* spin = form.findChild<QSpinBox*>(row.name))
        ends = {static_cast<std::uint32_t>(spin->minimum()), static_cast<std::uint32_t>(spin->maximum())};
    }
    for (const station::FwPageControl& c : station::FirmwarePageControls()) {
      if (std::string_view(c.section) != key.section || std::string_view(c.key) != key.key) continue;
      if (c.kind == station::FwKind::kCheck) ends = {0, 1};
      if (c.kind == station::FwKind::kIndex) ends = {0, static_cast<std::uint32_t>(c.items.size() - 1)};
    }
    ranges[std::string(key.section) + "/" + key.key] = ends;
  }
  const auto set = [&](const std::string& key, Ends ends) {
    ASSERT_TRUE(ranges.contains(key)) << key;
    ranges[key] = ends;
  };
  set("Setting/ToolMode", {0, 1});  // MP or SORT from the menu
  set("FlashSetting/Clock", {station::kClockTable[0], station::kClockTable[station::kClockItems - 1]});
  set("FwSetting/IDEMACapacity", {10, 320});  // whole units the demo flash holds with every key at its ends
  set("FwSetting/LimitNVMeSpeed", {station::StorePcieLanes(station::StorePcieGeneration(0, 0), 0),
                                   station::StorePcieLanes(station::StorePcieGeneration(0, 3), 2)});
  set("FwSetting/TempDiff", {0xFF, 0x7F});    // -127 and 127, sign and magnitude
  set("FwSetting/MinThermal", {0x80, 0x7F});  // -128 and 127
  set("FwSetting/ThermalScale", {0, static_cast<std::uint32_t>(form.findChild<QSpinBox*>("ThermalScaleSpinEdit")->maximum())});
  set("FwSetting/CurSecuritySetting", {0, 2});  // "None" is no type while TCG is on
  set("DeviceSetting/DramProfile", {0, static_cast<std::uint32_t>(station::DramTypeItems().size() - 1)});
  set("RDT/LED_Feature", {station::BuildLedFeature({0, 0, 0, false}), station::BuildLedFeature({2, 2, 2, true})});
  // One item of the Preformat group: the first for the lower ends, the last for the upper ones.
  for (const char* flag : {"EnFactoryBad", "EnInheritFW", "EnEraseSearch", "EnInheritRDT", "EnAutoInherit"})
    set(std::string("FwSetting/") + flag, {0, 0});
  set("FwSetting/EnFactoryBad", {1, 0});
  set("FwSetting/EnAutoInherit", {0, 1});
  // 0 keeps the five switches as the file has them; 1..5 turn one of them on.
  set("Setting/EnKeepPFormatSetting", {0, 5});
  // Pure SLC excludes Pure TLC: Pure TLC is on with the lower ends. The two loop counts add up to
  // the total: the Non-SLC loops are at their highest with the lower ends.
  set("FwSetting/PureTLC", {1, 0});
  set("RDT/NAND_NonSLCTestLoops", {0xFFFFFFFF, 0});
  return ranges;
}

}  // namespace

TEST_F(SettingsFiles, ASpinBoxShowsAValueBeyondItsRangeAsItIs) {
  SetKeys("DORORU.ini", {{"DeviceSetting", "SNLength", "5"},
                         {"DeviceSetting", "SerialNumString", "#####"},
                         {"DeviceSetting", "SerialNum", "01234"},
                         {"FwSetting", "ThermalScale", "12"}});
  const std::string before = tool.Read("DORORU.ini");
  dialogs->Clear();
  {
    auto form = Open();
    auto* length = form->findChild<QSpinBox*>("SNLengthSpinEdit");
    auto* scale = form->findChild<QSpinBox*>("ThermalScaleSpinEdit");
    EXPECT_EQ(length->value(), 5);
    EXPECT_EQ(scale->value(), 12);
    EXPECT_EQ(AP_INIState.SNLength, 5);
    // The range widens only as far as the value: the spin boxes still end where they did.
    EXPECT_EQ(length->minimum(), 5);
    EXPECT_EQ(length->maximum(), 20);
    EXPECT_EQ(scale->maximum(), 12);
  }
  EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{});
  const qx::ProfileIni saved(tool.Path("DORORU.ini"));
  EXPECT_EQ(saved.ReadString("DeviceSetting", "SNLength", ""), "5");
  EXPECT_EQ(saved.ReadString("FwSetting", "ThermalScale", ""), "12");
}

TEST_F(SettingsFiles, TestLoopsWhoseTotalAWordCannotHoldAreRefusedNotWrapped) {
  SetKeys("DORORU.ini", {{"RDT", "NAND_SLCTestLoops", "-1"}, {"RDT", "NAND_NonSLCTestLoops", "1"}});
  dialogs->Clear();
  Open().reset();
  // Told when the pages are first copied; at exit the counts stay as set and the total does not
  // wrap to 0.
  EXPECT_EQ(dialogs->MessageTexts(),
            std::vector<std::string>{"Please enter a number from 0 to 0 for \"Non-SLC Test Loop\"!"});
  const qx::ProfileIni saved(tool.Path("DORORU.ini"));
  EXPECT_EQ(saved.ReadString("RDT", "NAND_SLCTestLoops", ""), "-1");
  EXPECT_EQ(saved.ReadString("RDT", "NAND_NonSLCTestLoops", ""), "1");
  EXPECT_EQ(saved.ReadString("RDT", "NANDTotalTestLoops", ""), "-1");
}

TEST_F(SettingsFiles, FilePagesFileKeepsEveryNumberAtItsRangeEnds) {
  std::map<std::string, Ends> ranges;
  {
    auto form = Open();
    ranges = PageRanges(*form);
  }
  for (const bool upper : {false, true}) {
    SCOPED_TRACE(upper ? "upper ends" : "lower ends");
    SetUp();
    fs::remove_all(tool.path());
    fs::copy(QX_DEMO_TOOL_DIR, tool.path(), fs::copy_options::recursive);
    std::vector<std::array<std::string, 3>> keys;
    for (const qx::SettingsKey& key : qx::SettingsKeyTable()) {
      const auto range = ranges.find(std::string(key.section) + "/" + key.key);
      if (range == ranges.end()) continue;
      keys.push_back({key.section, key.key, FileNumber(key, upper ? range->second.upper : range->second.lower)});
    }
    // The serial-number mask and start number are as long as the serial number.
    const std::size_t sn_length = upper ? ranges.at("DeviceSetting/SNLength").upper : ranges.at("DeviceSetting/SNLength").lower;
    keys.push_back({"DeviceSetting", "SerialNumString", std::string(sn_length, '#')});
    keys.push_back({"DeviceSetting", "SerialNum", std::string("01234567890123456789").substr(0, sn_length)});
    SetKeys("DORORU.ini", keys);
    const auto ends = FileValues(tool.Path("DORORU.ini"));
    dialogs->Clear();
    Open().reset();
    EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{});
    EXPECT_EQ(NotDerived(Differences(ends, FileValues(tool.Path("DORORU.ini")))), std::vector<std::string>{});
  }
}

namespace {

// The names of the files in a folder.
std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

// Load INI of a damaged file: Cancel keeps the settings in use, No uses the file as it is, Yes
// uses it and keeps a copy for its replacement; nothing is written before the answer.
TEST_F(SettingsFiles, LoadIniOfADamagedFileCanBeRefused) {
  for (const int answer : {qxui::IdCancel, qxui::IdNo, qxui::IdYes}) {
    SCOPED_TRACE(answer);
    SetUp();
    fs::remove_all(tool.path());
    fs::copy(QX_DEMO_TOOL_DIR, tool.path(), fs::copy_options::recursive);
    auto form = Open();
    ASSERT_FALSE(form->StartupLoadFailed());
    // A copy of the settings file cut in the middle of [FwSetting], in a folder of its own.
    const std::string demo = tool.Read("DORORU.ini");
    const std::string picked = tool.Path("picked");
    fs::create_directories(picked);
    std::string cut = demo.substr(0, demo.find("MaxThermal="));
    const std::size_t model = cut.find("ModelNum=");
    cut.replace(model, cut.find('\r', model) - model, "ModelNum=Picked Model");
    tool.Write("picked/cut.ini", cut);
    const INIStateRecord state = AP_INIState;
    const std::string text = qx::GetIniText(IniText::Main);

    dialogs->Clear();
    dialogs->AnswerFile(picked + "/cut.ini");
    dialogs->WhileEveryShown([&](const qxui::ScriptedDialogs::Asked&) {
      EXPECT_EQ(FilesIn(picked), std::set<std::string>{"cut.ini"});
    });
    dialogs->AnswerMessage(answer);
    Menu(*form, "LoadINI")->trigger();
    dialogs->WhileEveryShown(nullptr);
    const auto log = dialogs->Log();
    ASSERT_EQ(log.size(), 2u);  // the file request, then the box
    EXPECT_EQ(log[1].buttons, qxui::Buttons::YesNoCancel);
    EXPECT_EQ(log[1].default_answer, qxui::IdNo);
    EXPECT_NE(log[1].text.find("section [RDT] is missing"), std::string::npos) << log[1].text;
    const auto model_shown = form->findChild<TLabeledEdit*>("ModelNumLabeledEdit")->text().toStdString();
    if (answer == qxui::IdCancel) {
      EXPECT_EQ(std::memcmp(&AP_INIState, &state, sizeof state), 0);
      EXPECT_EQ(qx::GetIniText(IniText::Main), text);
      EXPECT_EQ(form->IniFile(), tool.Path("DORORU.ini"));
      EXPECT_NE(model_shown, "Picked Model");
      EXPECT_EQ(FilesIn(picked), std::set<std::string>{"cut.ini"});
    } else {
      EXPECT_EQ(form->IniFile(), picked + "/cut.ini");
      EXPECT_EQ(model_shown, "Picked Model");
      // "Yes" writes the defaults into the file (under the lock of its serial number counter, whose
      // file stays beside it); a note beside it keeps them unconfirmed.
      const std::set<std::string> expected =
          answer == qxui::IdYes ? std::set<std::string>{"cut.ini", "cut.ini.damaged", "cut.ini.lock", "cut.ini.unconfirmed"}
                                : std::set<std::string>{"cut.ini"};
      EXPECT_EQ(FilesIn(picked), expected);
    }
    if (answer == qxui::IdYes) {
      // Written repaired at once, the copy holding what the file held.
      EXPECT_EQ(tool.Read("picked/cut.ini.damaged"), cut);
      EXPECT_NE(tool.Read("picked/cut.ini").find("\r\n[RDT]\r\n"), std::string::npos);
      // Saved into another file, the settings shown are the operator's; the file loaded still
      // holds its defaults unconfirmed, and keeps its note.
      const std::string note = tool.Read("picked/cut.ini.unconfirmed");
      dialogs->AnswerFile(picked + "/saved.ini");
      Menu(*form, "SaveINI")->trigger();
      EXPECT_EQ(form->IniFile(), picked + "/saved.ini");
      EXPECT_EQ(tool.Read("picked/cut.ini.unconfirmed"), note);
      EXPECT_FALSE(fs::exists(picked + "/saved.ini.unconfirmed"));
    } else {
      EXPECT_EQ(tool.Read("picked/cut.ini"), cut);
    }
  }
}

// Comments, blank lines and lines of blanks are no damage; a file repaired with "Yes" holds only
// what the station reads (the copy keeps the rest) and is not questioned at the next start.
TEST_F(SettingsFiles, AWholeOrRepairedFileIsNotQuestioned) {
  std::string text = tool.Read("DORORU.ini");
  text.insert(text.find("[TestItems]"), "; kept by hand\r\n# another note\r\n   \r\n\r\n");
  tool.Write("DORORU.ini", text);
  dialogs->Clear();
  Open().reset();
  EXPECT_EQ(dialogs->Log().size(), 0u) << dialogs->MessageTexts()[0];

  text = tool.Read("DORORU.ini");
  text.insert(text.find("EnBusTest="), "stray words\r\n");
  const std::size_t at = text.find("[RDSetting]");
  text.replace(at, 11, "[RDSetting] ");
  tool.Write("DORORU.ini", text);
  dialogs->Clear();
  dialogs->AnswerMessage(qxui::IdYes);
  Open().reset();
  ASSERT_EQ(dialogs->Log().size(), 1u) << ::testing::PrintToString(dialogs->MessageTexts());
  EXPECT_EQ(tool.Read("DORORU.ini.damaged"), text);
  const std::string repaired = tool.Read("DORORU.ini");
  EXPECT_EQ(repaired.find("stray words"), std::string::npos);
  EXPECT_EQ(repaired.find("[RDSetting] "), std::string::npos);
  EXPECT_NE(repaired.find("[RDSetting]\r\n"), std::string::npos);
  EXPECT_NE(repaired.find("; kept by hand\r\n"), std::string::npos);

  dialogs->Clear();
  Open().reset();
  EXPECT_EQ(dialogs->Log().size(), 0u) << dialogs->MessageTexts()[0];
  EXPECT_FALSE(fs::exists(tool.Path("DORORU.ini.damaged2")));
}

// "Yes" ends the question for good: the repaired file is written at once (a crash before the exit
// changes nothing), a value out of range takes its default, and the next start finds nothing.
TEST_F(SettingsFiles, AValueOutOfRangeRepairedWithYesIsNotAskedAgain) {
  SetKeys({{"FwSetting", "IDEMACapacity", "-10"}});
  dialogs->Clear();
  dialogs->AnswerMessage(qxui::IdYes);
  {
    auto form = Open();
    ASSERT_EQ(dialogs->Log().size(), 1u);
    EXPECT_NE(dialogs->Log()[0].text.find("IDEMACapacity=\"-10\": out of range; read as -10, default 32"),
              std::string::npos)
        << dialogs->Log()[0].text;
    EXPECT_EQ(qx::ProfileIni(tool.Path("DORORU.ini")).ReadString("FwSetting", "IDEMACapacity", ""), "30");
  }
  dialogs->Clear();
  Open().reset();
  EXPECT_EQ(dialogs->Log().size(), 0u) << dialogs->MessageTexts()[0];
  EXPECT_TRUE(fs::exists(tool.Path("DORORU.ini.damaged")));
  EXPECT_FALSE(fs::exists(tool.Path("DORORU.ini.damaged2")));
}

// A damaged file kept with "No" is copied once, not at every start; the box says the values the
// station uses.
TEST_F(SettingsFiles, ADamagedFileKeptTwiceIsCopiedOnce) {
  SetKeys({{"TestItems", "CheckFlashMask", "0x3F"}, {"DeviceSetting", "FirmwareVer", "ZV10R01A2B"}});
  const std::string damaged = tool.Read("DORORU.ini");
  for (int start = 0; start < 2; ++start) {
    dialogs->Clear();
    dialogs->AnswerMessage(qxui::IdNo);
    Open().reset();
    ASSERT_EQ(dialogs->Log().size(), 1u);
    const std::string text = dialogs->Log()[0].text;
    EXPECT_NE(text.find("kept as " + tool.Path("DORORU.ini.damaged") + "."), std::string::npos);
    EXPECT_NE(text.find("CheckFlashMask=\"0x3F\": no number; read as 0, default 63"), std::string::npos) << text;
    EXPECT_NE(text.find("FirmwareVer=\"ZV10R01A2B\": longer than 9 characters; read as \"ZV10R01A2\""),
              std::string::npos)
        << text;
  }
  EXPECT_EQ(tool.Read("DORORU.ini"), damaged);
  EXPECT_EQ(tool.Read("DORORU.ini.damaged"), damaged);
  EXPECT_FALSE(fs::exists(tool.Path("DORORU.ini.damaged2")));
}

// Cancel at start-up quits: the load fails and the file stays as it is.
TEST_F(SettingsFiles, CancelOnADamagedFileAtStartQuits) {
  SetKeys({{"Setting", "DevicePortMap_1", "3O"}});
  const std::string damaged = tool.Read("DORORU.ini");
  dialogs->Clear();
  dialogs->AnswerMessage(qxui::IdCancel);
  auto form = Open();
  EXPECT_TRUE(form->StartupLoadFailed());
  ASSERT_EQ(dialogs->Log().size(), 1u);
  EXPECT_NE(dialogs->Log()[0].text.find("DevicePortMap_1=\"3O\": no number; read as 3, default 65535"),
            std::string::npos)
      << dialogs->Log()[0].text;
  form.reset();
  EXPECT_EQ(tool.Read("DORORU.ini"), damaged);
}

// A loaded index beyond its list is named once and saved back as loaded; the pages' own edge
// values are named in the same list.
TEST_F(SettingsFiles, AValueThePagesCannotShowIsNamedAndKept) {
  SetKeys({{"FwSetting", "ThermalSensorType", "12"},
           {"FwSetting", "ASPM_Mode", "7"},
           {"DeviceSetting", "SNInputMode", "9"},
           {"FlashSetting", "Clock", "57"},
           {"Setting", "ToolMode", "3"}});
  dialogs->Clear();
  {
    auto form = Open();
    ASSERT_FALSE(form->StartupLoadFailed());
    const auto texts = dialogs->MessageTexts();
    ASSERT_EQ(texts.size(), 1u);
    for (const char* named : {"[FwSetting] ThermalSensorType 12 is beyond its list; it is kept as loaded",
                              "[FwSetting] ASPM_Mode 7 is beyond its list", "[DeviceSetting] SNInputMode 9 is beyond",
                              "[FlashSetting] Clock 57 is not in the clock list; 33 is used",
                              "[Setting] ToolMode 3 is neither MP (0) nor SORT (1)"}) {
      const std::size_t first = texts[0].find(named);
      EXPECT_NE(first, std::string::npos) << named << "\n" << texts[0];
      EXPECT_EQ(texts[0].find(named, first + 1), std::string::npos) << named;
    }
    ASSERT_TRUE(form->UpdateUI2Struct());
    EXPECT_EQ(AP_FwSet.ThermalSensorType, 12);
    EXPECT_EQ(AP_INIState.ToolMode, 0);
  }
  const qx::ProfileIni ini(tool.Path("DORORU.ini"));
  EXPECT_EQ(ini.ReadString("FwSetting", "ThermalSensorType", ""), "12");
  EXPECT_EQ(ini.ReadString("FwSetting", "ASPM_Mode", ""), "7");
  EXPECT_EQ(ini.ReadString("DeviceSetting", "SNInputMode", ""), "9");
}

// A sorting-mode change rebuilds the pages from the records: what was typed there is kept, and a
// page the records cannot take refuses the change with its message.
TEST_F(SettingsFiles, ASortModeChangeKeepsWhatWasTyped) {
  auto form = Open();
  auto* mode = Find<QComboBox>(*form, "SortMode_CB");
  auto* loops = Find<TLabeledEdit>(*form, "SLCReadLoop_LE");
  const int before = AP_RDT_Param.RunSortingMode;
  const int other = before == 1 ? 2 : 1;
  loops->setText("abc");
  dialogs->Clear();
  mode->setCurrentIndex(other);
  emit mode->activated(other);
  EXPECT_EQ(dialogs->MessageTexts().size(), 1u);
  EXPECT_EQ(AP_RDT_Param.RunSortingMode, before);
  EXPECT_EQ(mode->currentIndex(), before);

  loops->setText("37");
  mode->setCurrentIndex(other);
  emit mode->activated(other);
  EXPECT_EQ(AP_RDT_Param.RunSortingMode, other);
  EXPECT_EQ(loops->text(), "37");
  EXPECT_EQ(AP_RDT_Param.SLCReadLoop, 37);
}

// Clear Log Files with the log folder in the tool folder: the station's own notes stay, so the
// next start reads the settings file in use, not DORORU.ini.
TEST_F(SettingsFiles, ClearLogFilesInTheToolFolderKeepsTheFileInUse) {
  SetKeys({{"Setting", "LogPath", tool.Folder()}});
  {
    auto form = Open();
    dialogs->Clear();
    dialogs->AnswerFile(tool.Path("line.ini"));
    Menu(*form, "SaveINI")->trigger();
    ASSERT_EQ(form->IniFile(), tool.Path("line.ini"));
    tool.Write("20261212_000.txt", "a run log\r\n");
    dialogs->Clear();
    dialogs->AnswerMessage(qxui::IdYes);
    Menu(*form, "ClearLogFiles")->trigger();
    EXPECT_FALSE(fs::exists(tool.Path("20261212_000.txt")));
  }
  dialogs->Clear();
  auto form = Open();
  EXPECT_EQ(form->IniFile(), tool.Path("line.ini"));
  EXPECT_TRUE(dialogs->MessageTexts().empty()) << dialogs->MessageTexts()[0];
}

// A settings file noted as in use that is gone at start is named: Yes reads DORORU.ini, No quits.
TEST_F(SettingsFiles, AMissingFileInUseIsNamedAtStart) {
  {
    auto form = Open();
    dialogs->AnswerFile(tool.Path("line.ini"));
    Menu(*form, "SaveINI")->trigger();
  }
  fs::remove(tool.Path("line.ini"));
  const std::string before = tool.Read("DORORU.ini");
  for (const int answer : {qxui::IdNo, qxui::IdYes}) {
    dialogs->Clear();
    dialogs->AnswerMessage(answer);
    auto form = Open();
    ASSERT_EQ(dialogs->Log().size(), 1u);
    EXPECT_EQ(dialogs->Log()[0].default_answer, qxui::IdNo);
    EXPECT_NE(dialogs->Log()[0].text.find(tool.Path("line.ini") + ", cannot be found"), std::string::npos);
    EXPECT_EQ(form->StartupLoadFailed(), answer == qxui::IdNo);
    if (answer == qxui::IdYes) {
      EXPECT_EQ(form->IniFile(), tool.Path("DORORU.ini"));
    }
    form.reset();
    if (answer == qxui::IdNo) {
      EXPECT_EQ(tool.Read("DORORU.ini"), before) << "nothing is written when the program quits";
    }
  }
}

// A second station on a tool folder another station holds is refused at start with a text that
// names the holder, and writes none of the folder's files.
TEST_F(SettingsFiles, ASecondStationOnTheToolFolderIsRefused) {
  const std::string lock = station::ToolFolderLockPath(tool.Folder());
  tool.Write("station.lock", "user shift2, process 4242 on line-7\n");
  // The other station: a process that holds the lock until it is killed.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    const int fd = ::open(lock.c_str(), O_RDONLY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
    [[maybe_unused]] const ssize_t told = ::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // Every file of the folder with its content, to see that the refused station wrote nothing.
  const auto files = [this] {
    std::map<std::string, std::string> all;
    for (const auto& entry : fs::recursive_directory_iterator(tool.path()))
      if (entry.is_regular_file()) all[entry.path().string()] = tool.Read(fs::relative(entry.path(), tool.path()).string());
    return all;
  };
  const auto before = files();
  dialogs->Clear();
  {
    auto form = Open();
    EXPECT_TRUE(form->StartupLoadFailed());
    ASSERT_EQ(dialogs->MessageTexts().size(), 1u);
    EXPECT_EQ(dialogs->MessageTexts()[0], "Another station works on the tool folder " + tool.Folder() +
                                              ": user shift2, process 4242 on line-7.\nOnly one station may work "
                                              "on a tool folder at a time. The program ends.\n");
  }
  EXPECT_EQ(dialogs->MessageTexts().size(), 1u) << "the refused station asked about its empty pages as it closed";
  EXPECT_TRUE(files() == before) << "the refused station wrote into the tool folder";
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Once the other station has ended, this one starts and names itself as the holder.
  dialogs->Clear();
  auto form = Open();
  EXPECT_FALSE(form->StartupLoadFailed());
  EXPECT_NE(tool.Read("station.lock").find("process " + std::to_string(::getpid())), std::string::npos);
}
