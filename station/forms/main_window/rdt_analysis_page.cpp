// Tools > "Create RDT Analysis File": the operator picks any .bin file of a folder (usually
// "Sorting_Log/AnalysisData/"); every die file of that folder is listed on the "Analysis Data"
// page and in the memo of the "DebugMsg" page, and gathered into one workbook in the folder.
#include <QAction>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <filesystem>
#include <system_error>

#include "qxlib/base/settings_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/tables/table_logs.h"
#include "station/forms/main_window/main_form.h"
#include "ui/dialogs.h"
#include "ui_main_form.h"

namespace {

constexpr const char* kAnalysisCaption = "Create RDT Analysis File";
constexpr const char* kAnalysisChooserCaption =
    "Create RDT Analysis File - choose a die file: every .bin file of its folder goes into the workbook";

QString Q(const std::string& text) { return QString::fromLocal8Bit(text.data(), static_cast<int>(text.size())); }

}  // namespace

void TMainForm::BuildAnalysisPages() {
  analysis_clock_ = qx::LocalTimeNow;

  auto* analysis_page = new QWidget;
  analysis_page->setObjectName("AnalysisDataSheet");
  Analysis_ListView = new QTreeWidget(analysis_page);
  Analysis_ListView->setObjectName("Analysis_ListView");
  Analysis_ListView->setHeaderLabels({"NO.", "File Path"});
  Analysis_ListView->setRootIsDecorated(false);
  Analysis_ListView->setColumnWidth(0, 60);
  (new QVBoxLayout(analysis_page))->addWidget(Analysis_ListView);
  ui->SettingPageControl->addTab(analysis_page, "Analysis Data");

  auto* debug_page = new QWidget;
  debug_page->setObjectName("DebugMsgSheet");
  Main_debugMemo = new QPlainTextEdit(debug_page);
  Main_debugMemo->setObjectName("Main_debugMemo");
  RDTAnalysis_Memo = new QPlainTextEdit(debug_page);
  RDTAnalysis_Memo->setObjectName("RDTAnalysis_Memo");
  for (QPlainTextEdit* memo : {Main_debugMemo, RDTAnalysis_Memo}) {
    memo->setReadOnly(true);
    memo->setLineWrapMode(QPlainTextEdit::NoWrap);
  }
  auto* debug_layout = new QHBoxLayout(debug_page);
  debug_layout->addWidget(Main_debugMemo);
  debug_layout->addWidget(RDTAnalysis_Memo);
  ui->SettingPageControl->addTab(debug_page, "DebugMsg");

  CreateRDTAnalysisFile = ui->Tool->addAction(kAnalysisCaption);
  CreateRDTAnalysisFile->setObjectName("CreateRDTAnalysisFile");
  connect(CreateRDTAnalysisFile, &QAction::triggered, this, [this] { CreateRDTAnalysisFileClick(CreateRDTAnalysisFile); });
}

void TMainForm::CreateRDTAnalysisFileClick(QObject*) {
  const auto hold = EnterOrRefuse(station::Activity::kServiceCommand);
  if (!hold) return;
  LockUntilIdle();
  // The chooser opens where the sorting line writes the per-die files, as far down that way as
  // the folders exist.
  qxui::FileRequest request;
  request.caption = kAnalysisChooserCaption;
  request.folder = AP_OtSet.sToolPath.str();
  for (const char* below : {"Sorting_Log/", "AnalysisData/"}) {
    std::error_code error;
    if (!std::filesystem::is_directory(request.folder + below, error)) break;
    request.folder += below;
  }
  request.filter = "BIN file(*.bin)|*.bin";
  request.default_ext = ".bin";
  if (const std::optional<std::string> file = qxui::ChooseFile(this, request)) {
    DebugPrint("######### - asBinFileName is %s\n", file->c_str());
    const std::string folder = file->substr(0, file->rfind('/') + 1);
    DebugPrint("######### - asRawFilePath is %s\n", folder.c_str());
    LoadAnalysisFile(folder);
  }
  DelayMs(1000);
}

void TMainForm::LoadAnalysisFile(const std::string& folder) {
  Main_debugMemo->clear();
  RDTAnalysis_Memo->clear();
  analysis_paths_.clear();

  // Rows of earlier runs stay in the list; this run numbers its own from 1.
  const AnalysisListing listing = ListAnalysisFiles(folder);
  int number = 0;
  for (const std::string& path : listing.paths) {
    new QTreeWidgetItem(Analysis_ListView, {QString::number(++number), Q(path)});
    RDTAnalysis_Memo->appendPlainText(Q(path));
    analysis_paths_.push_back(path);
    QCoreApplication::processEvents();
  }
  const int count = static_cast<int>(listing.paths.size());
  DebugPrint("AnalysisFile Num = %d \n", count);
  DebugPrint("1.Analysis_ListView->Items(0) = %s \n", count > 0 ? listing.paths[0].c_str() : "");

  AnalysisWorkbook workbook;
  if (listing.error.empty()) workbook = ParsingAnalysisRawFile(count, folder);
  // The operator learns where the workbook went, or why there is none.
  const bool failed = !listing.error.empty() || !workbook.error.empty();
  const bool partial = listing.left_out != 0 || workbook.rows.zeroed != 0;
  qxui::MessageBox(this, RdtAnalysisMessage(listing, workbook), kAnalysisCaption,
                   failed ? qxui::Icon::Error : partial ? qxui::Icon::Warning : qxui::Icon::Information);
}

AnalysisWorkbook TMainForm::ParsingAnalysisRawFile(int count, const std::string& folder) {
  // The memo's lines are the listed files; their paths are kept as listed, so a name the memo
  // cannot show exactly still reaches its file.
  const std::size_t taken = std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), analysis_paths_.size());
  const std::vector<std::string> paths(analysis_paths_.begin(), analysis_paths_.begin() + static_cast<long>(taken));
  return BuildRdtAnalysisWorkbook(folder, paths, analysis_clock_);
}
