// The settings pages give the drive what they show: numbers the field cannot hold are refused by
// name, the timing profile is the chosen section's number, the switch rules hold after a load,
// and the station's fixed settings and the panels' commands behave as the window promises.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/config/profile_ini.h"
#include "qxlib/config/settings_file.h"
#include "station/core/station_settings.h"
#include "station/forms/main_form.h"
#include "station/forms/vcl_widgets.h"
#include "tests/support/qt_app.h"
#include "tests/support/station_tool_folder.h"
#include "ui/dialogs.h"

namespace fs = std::filesystem;

namespace {

// Every settings-file field as text, by section and key.
std::map<std::string, std::string> SettingsSnapshot() {
  std::map<std::string, std::string> values;
  for (const qx::SettingsKey& key : qx::SettingsKeyTable()) {
    if (key.field.type() == qx::FieldRef::Type::None) continue;
    values[std::string(key.section) + "/" + key.key] =
        key.field.is_text() ? key.field.GetText() : std::to_string(key.field.Get());
  }
  return values;
}

class SettingsPages : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetFlashList();
    station::ResetStationSettings();
  }
  std::unique_ptr<TMainForm> Open() { return std::make_unique<TMainForm>(tool.Folder()); }
  void SetKeys(const std::vector<std::array<std::string, 3>>& keys) {
    qx::ProfileIni ini(tool.Path("DORORU.ini"));
    for (const auto& [section, key, value] : keys) ASSERT_TRUE(ini.WriteString(section, key, value)) << key;
  }
  template <typename T>
  static T* Find(TMainForm& form, const char* name) {
    T* control = form.findChild<T*>(name);
    EXPECT_NE(control, nullptr) << name;
    return control;
  }

  StationToolFolder tool;
  qxui::ScopedScriptedDialogs dialogs;
};

}  // namespace

TEST_F(SettingsPages, ANumberTheFieldCannotHoldIsRefusedByName) {
  auto form = Open();
  ASSERT_FALSE(form->StartupLoadFailed());
  struct Case {
    const char* edit;
    const char* text;
    bool refused;
    const char* range;  // the range the refusal names; nullptr: it asks for a number
  };
  const Case cases[] = {
      {"DataPathLoopLabeledEdit", "abc", true, nullptr},
      {"DataPathLoopLabeledEdit", "", true, nullptr},
      {"DQSValidRangeLabeledEdit", "300", true, "0 to 255"},
      {"DQSValidRangeLabeledEdit", "255", false, nullptr},
      {"DQSValidRangeLabeledEdit", "-1", true, "0 to 255"},
      {"TempDiffLabeledEdit", "200", true, "-127 to 127"},
      {"TempDiffLabeledEdit", "-127", false, nullptr},
      {"MinThermalLabeledEdit", "-130", true, "-128 to 127"},
      {"MinThermalLabeledEdit", "-128", false, nullptr},
      {"MaxThermalLabeledEdit", "300", true, "0 to 255"},
      {"MaxThermalLabeledEdit", " 255 ", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.edit) + " = \"" + c.text + "\"");
    form->UpdateStruct2UI();
    dialogs->Clear();
    const auto before = SettingsSnapshot();
    auto* edit = Find<TLabeledEdit>(*form, c.edit);
    edit->setText(c.text);
    EXPECT_EQ(form->UpdateUI2Struct(), !c.refused);
    if (!c.refused) {
      EXPECT_TRUE(dialogs->Log().empty());
      // What the drive gets reads back as what was typed.
      form->UpdateStruct2UI();
      EXPECT_EQ(edit->text().toStdString(), QString(c.text).trimmed().toStdString());
      continue;
    }
    EXPECT_TRUE(before == SettingsSnapshot()) << "no record changed";
    const std::vector<std::string> texts = dialogs->MessageTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("\"" + edit->caption().toStdString() + "\""), std::string::npos) << texts[0];
    if (c.range != nullptr) {
      EXPECT_NE(texts[0].find(c.range), std::string::npos) << texts[0];
    }
  }
}
