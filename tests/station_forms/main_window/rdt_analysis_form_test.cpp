/*
 * Drives the main window's menu item that gathers a folder of die files into an analysis workbook,
 * and checks what the operator is asked, what is listed and what lands on disk. Each run scripts
 * the file chooser's answer, triggers the menu action and then inspects the list, the memo, the
 * messages and the folder. A fixed clock makes the workbook's name predictable, and a pump hook
 * lets queued events run while the action is still at work. Most cases write their own die files;
 * the last one takes them from a sorting run. Settings and parameter records are global, so they
 * are reset before a window is built.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "platform/thread_control.h"
#include "qxlib/config/flash_list.h"
#include "station/core/sorting/results/die_test_info.h"
#include "station/core/sorting/results/sort_result.h"
#include "station/core/settings/station_settings.h"
#include "station/forms/main_window/main_form.h"
#include "tests/station_core/sorting/sort_fixture.h"
#include "tests/support/fast_clock.h"
#include "tests/support/qt_app.h"
#include "tests/support/station_tool_folder.h"
#include "tests/support/workbook_readback.h"
#include "ui/dialogs.h"

namespace fs = std::filesystem;

namespace {

// Takes the month as 1 to 12, while tm_mon counts from 0 and tm_year from 1900, so 126 is 2026.
// At(3, 3, 14, 5, 9) therefore gives a workbook name starting with 0303_140509.
std::tm At(int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

class AnalysisWindow : public ::testing::Test {
 protected:
  // The resets come before the form is constructed, so that it starts from fresh records and not
  // from what an earlier test left. The folder path is joined without a separator because
  // tool.Folder() already ends in one.
  void SetUp() override {
    ResetSettingsRecords();
    ResetParameterRecords();
    ResetFlashList();
    station::ResetStationSettings();
    form = std::make_unique<TMainForm>(tool.Folder());
    analysis = tool.Folder() + "Sorting_Log/AnalysisData/";
    fs::create_directories(analysis);
    // DelayMs keeps the window's messages flowing, as in the program.
    platform::SetThreadPumpHook([] { QCoreApplication::processEvents(); });
  }
  // The hook is global and would outlive the test. It is cleared here, while the fixture's members
  // still exist.
  void TearDown() override { platform::SetThreadPumpHook({}); }

  // A die file as the per-drive sorting result names and writes it.
  void WriteDie(int channel, int bank, int lun, std::uint8_t result, const std::string& serial) {
    DieTestInfo info;
    info.channel = static_cast<std::uint8_t>(channel);
    info.bank = static_cast<std::uint8_t>(bank);
    info.lun = static_cast<std::uint8_t>(lun);
    // Gives neighbouring dies different counts: CH0 BK0 has 10, CH0 BK1 has 11, CH1 BK0 has 14 and
    // CH1 BK1 has 15.
    info.TotalBadNum = static_cast<std::uint16_t>(10 + channel * 4 + bank);
    info.Plane0Num = static_cast<std::uint16_t>(channel);
    info.Plane2Num = static_cast<std::uint16_t>(bank + 3);
    info.TestResult = result;
    info.tProg_SLC = 350;
    info.SetSerial(serial);
    char name[128];
    std::snprintf(name, sizeof name, "DieTestInfo_CH%01d_BK%01d(L%01d)_1212_140000_Port00_DeviceNum00_%s.bin", channel,
                  bank, lun, serial.c_str());
    // The path is relative to the tool folder and must name the same place as the member analysis,
    // where the tests look.
    tool.Write("Sorting_Log/AnalysisData/" + std::string(name), [&] {
      const auto bytes = WriteDieTestInfo(info);
      return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }());
  }

  // Runs the menu item with the chooser answered; records whether the window was busy while
  // the folder was listed.
  void RunMenu(std::optional<std::string> chosen) {
    // The answer has to be queued before the trigger, since the chooser is asked while trigger()
    // runs. An empty optional stands for a cancelled chooser.
    dialogs->AnswerFile(std::move(chosen));
    // A zero timer fires only when events are processed, which during trigger() happens through
    // the pump hook. The first menu is thus sampled in the middle of the run. With the form as
    // context, the timer is dropped if the form goes first.
    QTimer::singleShot(0, form.get(), [this] { busy_seen = !form->menuBar()->actions()[0]->isEnabled(); });
    form->findChild<QAction*>("CreateRDTAnalysisFile")->trigger();
  }

  // True when every menu and every settings page looked at is enabled again. The loop starts at 1,
  // so page 0 is not checked.
  bool Idle() const {
    for (QAction* item : form->menuBar()->actions())
      if (!item->isEnabled()) return false;
    auto* pages = form->findChild<QTabWidget*>("SettingPageControl");
    for (int page = 1; page < pages->count(); ++page) {
      if (page == 5) continue;  // SORT FW Setting stays disabled in MP tool mode
      if (!pages->widget(page)->isEnabled()) return false;
    }
    return true;
  }
  // Joins the number column and the path column with a space, so a row reads like "1 " followed by
  // the full path.
  std::vector<std::string> ListRows() const {
    auto* list = form->findChild<QTreeWidget*>("Analysis_ListView");
    std::vector<std::string> rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      rows.push_back(list->topLevelItem(i)->text(0).toStdString() + " " + list->topLevelItem(i)->text(1).toStdString());
    return rows;
  }
  std::string Memo() const { return form->findChild<QPlainTextEdit*>("RDTAnalysis_Memo")->toPlainText().toStdString(); }
  // Returns every entry that does not end in .bin, directories included, so a stray leftover would
  // show up in the comparison. Sorting is needed because directory_iterator gives no fixed order.
  std::vector<std::string> Workbooks() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(analysis))
      if (entry.path().extension() != ".bin") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members are destroyed in reverse order: the form goes first, while the scripted dialogs and
  // the tool folder it may use on closing are still there.
  FastClock fast_clock;
  StationToolFolder tool;
  qxui::ScopedScriptedDialogs dialogs;
  std::unique_ptr<TMainForm> form;
  std::string analysis;
  bool busy_seen = false;
};

}  // namespace

TEST_F(AnalysisWindow, MenuListsTheFolderAndWritesAWorkbookThatReadsBack) {
  WriteDie(0, 0, 0, 0, "QX2026A0001");
  // Two of the four dies carry a non-zero result, yet all four are expected in the list and in the
  // count of the message.
  WriteDie(0, 1, 0, 0x14, "QX2026A0001");
  WriteDie(1, 0, 0, 0, "QX2026A0001");
  WriteDie(1, 1, 1, 0x02, "QX2026A0001");
  form->SetAnalysisClock([] { return At(3, 3, 14, 5, 9); });
  form->findChild<QTabWidget*>("SettingPageControl")->setCurrentWidget(form->findChild<QWidget*>("AnalysisDataSheet"));
  form->show();

  // The choice is the third of four files, which shows that the run takes the whole folder and not
  // just the file picked.
  RunMenu(analysis + "DieTestInfo_CH1_BK0(L0)_1212_140000_Port00_DeviceNum00_QX2026A0001.bin");

  // The chooser: .bin files, opening where the die files are and saying what it is for; then the
  // message where the workbook went.
  ASSERT_EQ(dialogs->Log().size(), 2u);
  const qxui::FileRequest asked = dialogs->Log()[0].file;
  EXPECT_EQ(asked.filter, "BIN file(*.bin)|*.bin");
  EXPECT_EQ(asked.default_ext, ".bin");
  EXPECT_EQ(asked.folder, analysis);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(asked.caption.rfind("Create RDT Analysis File - choose a die file", 0), 0u) << asked.caption;
  EXPECT_EQ(ListRows(), (std::vector<std::string>{
                            "1 " + analysis + "DieTestInfo_CH0_BK0(L0)_1212_140000_Port00_DeviceNum00_QX2026A0001.bin",
                            "2 " + analysis + "DieTestInfo_CH0_BK1(L0)_1212_140000_Port00_DeviceNum00_QX2026A0001.bin",
                            "3 " + analysis + "DieTestInfo_CH1_BK0(L0)_1212_140000_Port00_DeviceNum00_QX2026A0001.bin",
                            "4 " + analysis + "DieTestInfo_CH1_BK1(L1)_1212_140000_Port00_DeviceNum00_QX2026A0001.bin"}));
  EXPECT_EQ(Workbooks(), std::vector<std::string>{"0303_140509_RDTAnalysis.xlsx"});
  EXPECT_EQ(ReadBack(analysis + "0303_140509_RDTAnalysis.xlsx"), "");
  EXPECT_EQ(dialogs->MessageTexts(),
            std::vector<std::string>{analysis + "0303_140509_RDTAnalysis.xlsx written with 4 file(s)."});
  EXPECT_TRUE(busy_seen);
  EXPECT_TRUE(Idle());
  qttest::SaveScreenshot(*form, "main-form-analysis-data");
}

TEST_F(AnalysisWindow, ASecondRunAddsToTheListButTheMemoAndWorkbookHoldOnlyIt) {
  WriteDie(0, 0, 0, 0, "FIRST");
  WriteDie(0, 1, 0, 0, "FIRST");
  form->SetAnalysisClock([] { return At(3, 3, 14, 5, 9); });
  // No x.bin exists: only the folder part of the chosen path matters to the run.
  RunMenu(analysis + "x.bin");
  // Emptying the folder removes the first run's die files and its workbook, so whatever is found
  // later comes from the second run.
  fs::remove_all(analysis);
  fs::create_directories(analysis);
  WriteDie(2, 0, 0, 0, "SECOND");
  form->SetAnalysisClock([] { return At(3, 3, 14, 6, 0); });

  RunMenu(analysis + "x.bin");

  const std::string second = analysis + "DieTestInfo_CH2_BK0(L0)_1212_140000_Port00_DeviceNum00_SECOND.bin";
  const auto rows = ListRows();
  // Two rows of the first run stay and one is added. Its number starts again at 1 instead of going
  // on to 3.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].substr(0, 2), "1 ");
  EXPECT_EQ(rows[1].substr(0, 2), "2 ");
  EXPECT_EQ(rows[2], "1 " + second);
  EXPECT_EQ(Memo(), second);
  EXPECT_EQ(Workbooks(), std::vector<std::string>{"0303_140600_RDTAnalysis.xlsx"});
  EXPECT_EQ(ReadBack(analysis + "0303_140600_RDTAnalysis.xlsx"), "");
  EXPECT_TRUE(Idle());
}

TEST_F(AnalysisWindow, FailuresAndACancelledChooserLeaveNoFileAndTheWindowIdle) {
  form->SetAnalysisClock([] { return At(3, 3, 14, 5, 9); });
  // Before the sorting line has made its folders the chooser opens in the tool folder, or in
  // Sorting_Log when only that exists.
  fs::remove_all(tool.Folder() + "Sorting_Log");
  RunMenu(std::nullopt);
  fs::create_directories(tool.Folder() + "Sorting_Log");
  RunMenu(std::nullopt);
  // Two entries for two runs means that each cancelled run logged its file request and no message.
  ASSERT_EQ(dialogs->Log().size(), 2u);
  EXPECT_EQ(dialogs->Log()[0].file.folder, tool.Folder());
  EXPECT_EQ(dialogs->Log()[1].file.folder, tool.Folder() + "Sorting_Log/");
  dialogs->Clear();
  fs::create_directories(analysis);
  // With a die file present, an empty list below is due to the cancel and not to an empty folder.
  WriteDie(0, 0, 0, 0, "SN");

  // Cancelled: nothing listed, nothing written, no message.
  RunMenu(std::nullopt);
  EXPECT_TRUE(ListRows().empty());
  EXPECT_TRUE(Workbooks().empty());
  EXPECT_TRUE(dialogs->MessageTexts().empty());
  EXPECT_TRUE(busy_seen);
  EXPECT_TRUE(Idle());

  // A directory in the way of the workbook's name.
  fs::create_directory(analysis + "0303_140509_RDTAnalysis.xlsx");
  RunMenu(analysis + "x.bin");
  ASSERT_EQ(dialogs->MessageTexts().size(), 1u);
  EXPECT_EQ(dialogs->MessageTexts()[0].rfind("Create RDT Analysis File failed: " + analysis +
                                                "0303_140509_RDTAnalysis.xlsx: cannot save the workbook as ",
                                            0),
            0u)
      << dialogs->MessageTexts()[0];
  EXPECT_TRUE(fs::is_directory(analysis + "0303_140509_RDTAnalysis.xlsx"));
  EXPECT_EQ(Workbooks(), std::vector<std::string>{"0303_140509_RDTAnalysis.xlsx"});  // the directory alone
  EXPECT_TRUE(Idle());

  // A folder that went away before it was listed, and one with entries left out.
  dialogs->Clear();
  RunMenu(tool.Folder() + "gone/x.bin");
  ASSERT_EQ(dialogs->MessageTexts().size(), 1u);
  EXPECT_EQ(dialogs->MessageTexts()[0].rfind("Create RDT Analysis File failed: cannot list " + tool.Folder() + "gone/", 0),
            0u);
  // Frees the workbook's name for the next run; fs::remove can do it because the directory is
  // empty.
  fs::remove(analysis + "0303_140509_RDTAnalysis.xlsx");
  // Has the extension of a die file but is a directory. It is counted as left out, and the
  // workbook is still written.
  fs::create_directory(analysis + "folder.bin");
  dialogs->Clear();
  RunMenu(analysis + "x.bin");
  ASSERT_EQ(dialogs->MessageTexts().size(), 1u);
  EXPECT_NE(dialogs->MessageTexts()[0].find("1 file(s) left out"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(analysis + "0303_140509_RDTAnalysis.xlsx"));
  EXPECT_TRUE(Idle());
}

namespace {

// A drive whose sorting firmware left its results; the station reads them and writes the die
// files that the workbook gathers.
class AnalysisOfASortingRun : public sort_test::SortTest {};

}  // namespace

TEST_F(AnalysisOfASortingRun, TheRunsDieFilesBecomeAWorkbookThroughTheMenu) {
  AP_RDT_Param.DumpRAWFile = 1;
  auto dies = AllDies();
  dies[1].die_result = 0x04;
  dies[1].program_fail = 5;
  dies[1].bad_units = {{3, 0x1}, {9, 0x3}};
  dies[1].times = {7, 8, 9, 10, 11, 12};
  Write(dies);
  ASSERT_EQ(GetDeviceSortResult(sort_test::kPort, 2), kSortVerdictPass);
  // Here the separator is added by hand, as path().string() does not end in one, unlike
  // tool.Folder().
  const std::string analysis = folder_.path().string() + "/Sorting_Log/AnalysisData/";
  std::vector<std::string> die_files;
  for (const auto& entry : fs::directory_iterator(analysis)) die_files.push_back(entry.path().string());
  ASSERT_EQ(die_files.size(), 4u);

  // The window opens on its own tool folder; the operator picks one of the run's die files.
  StationToolFolder tool;
  // These resets must follow the sorting run, which is set up through the global parameter record
  // above.
  ResetSettingsRecords();
  ResetParameterRecords();
  ResetFlashList();
  station::ResetStationSettings();
  qxui::ScopedScriptedDialogs dialogs;
  platform::SetThreadPumpHook([] { QCoreApplication::processEvents(); });
  {
    // The inner block closes the window while the hook, the dialogs and the tool folder are still
    // in place.
    TMainForm form(tool.Folder());
    form.SetAnalysisClock([] { return At(12, 12, 15, 0, 1); });
    // Directory order is unspecified, so this may be any of the four files; each leads to the same
    // folder.
    dialogs->AnswerFile(die_files[0]);
    form.findChild<QAction*>("CreateRDTAnalysisFile")->trigger();

    EXPECT_EQ(form.findChild<QTreeWidget*>("Analysis_ListView")->topLevelItemCount(), 4);
    for (QAction* item : form.menuBar()->actions()) EXPECT_TRUE(item->isEnabled());
  }
  platform::SetThreadPumpHook({});
  // Read after the window has closed, so a message raised on closing would fail this too. The
  // workbook belongs beside the chosen die file, not in the window's own tool folder.
  EXPECT_EQ(dialogs->MessageTexts(),
            std::vector<std::string>{analysis + "1212_150001_RDTAnalysis.xlsx written with 4 file(s)."});
  EXPECT_EQ(ReadBack(analysis + "1212_150001_RDTAnalysis.xlsx"), "");
}
