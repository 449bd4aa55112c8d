// A main window over a private copy of the demo tool folder, with scripted dialogs and the
// settings records reset before each test (test helper for the settings pages' window tests).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/config/flash_list.h"
#include "qxlib/config/profile_ini.h"
#include "qxlib/config/settings_file.h"
#include "station/core/settings/station_settings.h"
#include "station/forms/main_window/main_form.h"
#include "tests/support/station_tool_folder.h"
#include "ui/dialogs.h"

class MainFormFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetFlashList();
    station::ResetStationSettings();
  }
  std::unique_ptr<TMainForm> Open() { return std::make_unique<TMainForm>(tool.Folder()); }
  // Writes (section, key, value) rows into a file of the tool folder.
  void SetKeys(const std::string& file, const std::vector<std::array<std::string, 3>>& keys) {
    qx::ProfileIni ini(tool.Path(file));
    for (const auto& [section, key, value] : keys) ASSERT_TRUE(ini.WriteString(section, key, value)) << key;
  }
  void SetKeys(const std::vector<std::array<std::string, 3>>& keys) { SetKeys("DORORU.ini", keys); }
  template <typename T>
  static T* Find(TMainForm& form, const char* name) {
    T* control = form.findChild<T*>(name);
    EXPECT_NE(control, nullptr) << name;
    return control;
  }

  StationToolFolder tool;
  qxui::ScopedScriptedDialogs dialogs;
};

// Every settings-file field as text, by section and key.
inline std::map<std::string, std::string> SettingsSnapshot() {
  std::map<std::string, std::string> values;
  for (const qx::SettingsKey& key : qx::SettingsKeyTable()) {
    if (key.field.type() == qx::FieldRef::Type::None) continue;
    values[std::string(key.section) + "/" + key.key] =
        key.field.is_text() ? key.field.GetText() : std::to_string(key.field.Get());
  }
  return values;
}
