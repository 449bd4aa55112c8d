// The yield file and the day's run log: names, roll-over, numbering, failures, and files that
// stay whole when the program is killed while it writes them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>

#include "qxlib/config/safe_file.h"
#include "tests/station_core/engine_fixture.h"

namespace engine_test {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class RunFiles : public EngineTest {};

TEST_F(RunFiles, DayNameFindsTheLastFileAndRollsOverWhenItIsFull) {
  const std::string prefix = log_dir_ + "20261212";
  InitRunLogName(log_dir_, Today());
  EXPECT_EQ(g_RunLog.sLogFileName, prefix + "_000.txt") << "no file of the day yet";

  WriteFile(prefix + "_000.txt", std::string(90'000, 'x'));
  WriteFile(prefix + "_001.txt", "short");
  InitRunLogName(log_dir_, Today());
  EXPECT_EQ(g_RunLog.sLogFileName, prefix + "_001.txt");

  WriteFile(prefix + "_001.txt", std::string(83'000, 'x'));
  InitRunLogName(log_dir_, Today());
  EXPECT_EQ(g_RunLog.sLogFileName, prefix + "_002.txt") << "a full last file starts the next";
  EXPECT_EQ(g_RunLog.dwLogIndex, 2u);

  std::tm other = Today();
  other.tm_mday = 13;
  InitRunLogName(log_dir_, other);
  EXPECT_EQ(g_RunLog.sLogFileName, log_dir_ + "20261213_000.txt");
}

TEST_F(RunFiles, AppendingBeginsANewFileWithItsHeaderAtTheLimit) {
  InitRunLogName(log_dir_, Today());
  const std::string first = g_RunLog.sLogFileName;
  WriteFile(first, std::string(82'999, 'x'));
  Attach(0, 3);
  PortDevInfo[3].iStatus = 1;
  ASSERT_TRUE(AppendRunLog(host_, host_.items, {{3, true}}, 0, "s\t", "e\t"));
  EXPECT_NE(Slurp(first).find("000001\t000003\ts\te\t", 82'999), std::string::npos);
  EXPECT_EQ(g_RunLog.dwLogIndex, 0u) << "below the limit the rows go to the same file";
  ASSERT_TRUE(AppendRunLog(host_, host_.items, {{3, true}}, 1, "s\t", "e\t"));
  EXPECT_EQ(g_RunLog.dwLogIndex, 1u);
  const std::string second = Slurp(g_RunLog.sLogFileName);
  EXPECT_EQ(second.rfind(RunLogHeader(host_.items), 0), 0u);
  EXPECT_NE(second.find("000002\t000003\t"), std::string::npos);
}

TEST_F(RunFiles, ARollOverNeverWritesOverAFileOfTheDay) {
  // The name was chosen while only the first file was there (the program runs since before the
  // others were written, or another station sharing the folder wrote them): rows go to the last
  // file of the day, after what it holds, and each roll-over takes the next free index.
  InitRunLogName(log_dir_, Today());
  const std::string prefix = log_dir_ + "20261212";
  WriteFile(prefix + "_000.txt", std::string(83'000, 'x'));
  WriteFile(prefix + "_001.txt", "kept 1");
  Attach(0, 3);
  PortDevInfo[3].iStatus = 1;
  ASSERT_TRUE(AppendRunLog(host_, host_.items, {{3, true}}, 0, "s\t", "e\t"));
  EXPECT_EQ(g_RunLog.sLogFileName, prefix + "_001.txt");
  EXPECT_EQ(Slurp(prefix + "_001.txt").rfind("kept 1\r\n000001\t000003\t", 0), 0u) << "a row starts a line of its own";
  WriteFile(prefix + "_001.txt", Slurp(prefix + "_001.txt") + std::string(83'000, 'x'));
  WriteFile(prefix + "_003.txt", "kept 3");
  ASSERT_TRUE(AppendRunLog(host_, host_.items, {{3, true}}, 1, "s\t", "e\t"));
  EXPECT_EQ(g_RunLog.sLogFileName, prefix + "_002.txt");
  EXPECT_EQ(Slurp(prefix + "_003.txt"), "kept 3");
  EXPECT_EQ(Slurp(prefix + "_000.txt"), std::string(83'000, 'x'));
  EXPECT_NE(Slurp(prefix + "_002.txt").find("000002\t000003\t"), std::string::npos);
}

TEST_F(RunFiles, RowsContinueTheYieldCountAndEndInCrLf) {
  AP_INIState.TotalTestCount = 40;
  AP_INIState.NumberOfPass = 38;
  for (int s = 0; s < 4; ++s) {
    Drive& d = Attach(s, 20 + s);
    station_sim::SetGpioCode(*d.sim.firmware, 101);  // each ends quickly, failed
  }
  MultiExecuteDevice(host_);
  const std::string log = ReadLog();
  // Numbered on from the yield in the order the drives ended: each number and each port once.
  std::set<std::string> numbers, ports;
  for (std::size_t at = log.find("\r\n") + 2; at < log.size(); at = log.find("\r\n", at) + 2) {
    numbers.insert(log.substr(at, 6));
    ports.insert(log.substr(at + 7, 6));
  }
  EXPECT_EQ(numbers, (std::set<std::string>{"000041", "000042", "000043", "000044"}));
  EXPECT_EQ(ports, (std::set<std::string>{"000020", "000021", "000022", "000023"}));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), std::count(log.begin(), log.end(), '\r'));
  EXPECT_EQ(AP_INIState.TotalTestCount, 44u);
  ReadYield();
  EXPECT_EQ(AP_INIState.TotalTestCount, 44u) << "the yield is saved after the run";
  EXPECT_EQ(AP_INIState.NumberOfPass, 38u);
}

TEST_F(RunFiles, AnUnwritableLogFolderStillCountsTheYield) {
  Drive& d = Attach(0, 3);
  station_sim::SetGpioCode(*d.sim.firmware, 101);
  InitRunLogName(folder_.path().string() + "/missing/", Today());
  MultiExecuteDevice(host_);
  EXPECT_EQ(AP_INIState.TotalTestCount, 1u);
  // Both failures are said, once the run log was tried.
  EXPECT_EQ(host_.messages, (std::vector<std::string>{"[0]Fail to open/create log file!",
                                                       "Cannot save the yield counters to " + YieldFileName() + "!\n"}));
}

TEST_F(RunFiles, MissingOrMalformedYieldReadsZero) {
  AP_INIState.TotalTestCount = 7;
  ReadYield();
  EXPECT_EQ(AP_INIState.TotalTestCount, 0u);
  WriteFile(YieldFileName(), "[TestRecord]\r\nTotalTestCount=abc\r\nNumberOfPass=\r\n");
  AP_INIState.NumberOfPass = 3;
  ReadYield();
  EXPECT_EQ(AP_INIState.TotalTestCount, 0u);
  EXPECT_EQ(AP_INIState.NumberOfPass, 0u);
  AP_INIState.TotalTestCount = 12;
  AP_INIState.NumberOfPass = 9;
  ResetYieldButtonClick(host_);
  ReadYield();
  EXPECT_EQ(AP_INIState.TotalTestCount, 0u);
}

// Rows written after the yield's last count (the program ended in between) are counted at the next
// start by their result: a time-out is a failure, a drive that never started nothing.
TEST_F(RunFiles, RowsLeftUncountedAreCountedByTheirResult) {
  InitRunLogName(log_dir_, Today());
  ASSERT_TRUE(SaveYield());
  Attach(0, 3);
  const struct {
    int status;
    int fail;
    bool started;
  } rows[] = {{1, 0, true}, {-1, kCodeTimeout, true}, {-1, kCodeStop, true}, {-1, 7, true}, {0, 0, false}};
  int number = 0;
  for (const auto& r : rows) {
    PortDevInfo[3].iStatus = r.status;
    PortDevInfo[3].dwFailCode = static_cast<DWORD>(r.fail);
    ASSERT_EQ(WriteRunLog(host_.items, {{3, r.started}}, number++, "s\t", "e\t"), "");
  }
  InitRunLogName(log_dir_, Today());
  ReadYield();
  EXPECT_EQ(AP_INIState.TotalTestCount, 4u);
  EXPECT_EQ(AP_INIState.NumberOfPass, 1u);
}

// Two stations whose log folder is one folder: each drive's row is appended and numbered from the
// files under the folder's lock, and counted into the shared yield, so no row and no count is lost
// and no number comes twice.
TEST_F(RunFiles, TwoStationsSharingALogFolderKeepEveryRow) {
  InitRunLogName(log_dir_, Today());
  ASSERT_TRUE(SaveYield());
  Attach(0, 3);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  constexpr int kRows = 150;
  std::vector<pid_t> children;
  for (int station = 0; station < 2; ++station) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(go[1]);
      char byte = 0;
      if (read(go[0], &byte, 1) < 0) _exit(2);
      for (int k = 0; k < kRows; ++k) {
        PortDevInfo[3].iStatus = PortDevInfo[3].iResult = k % 3 == 0 ? 1 : -1;
        PortDevInfo[3].dwFailCode = 7;
        std::string failure;
        int verdict = 0;
        if (!RecordEndedDrive(host_.items, {3, true}, "s\t", "e\t", failure, verdict) || !failure.empty()) _exit(1);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  close(go[0]);
  close(go[1]);  // both start at once
  for (const pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<int> numbers;
  int rows = 0;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir_)) {
    if (entry.path().extension() != ".txt") continue;
    std::istringstream lines(Slurp(entry.path().string()));
    for (std::string line; std::getline(lines, line);) {
      if (line.size() < 7 || line[6] != '\t' || std::atoi(line.c_str()) == 0) continue;  // the header
      ++rows;
      numbers.insert(std::atoi(line.c_str()));
    }
  }
  EXPECT_EQ(rows, 2 * kRows);
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(2 * kRows));
  EXPECT_EQ(*numbers.rbegin(), 2 * kRows);
  ReadYield();
  EXPECT_EQ(AP_INIState.TotalTestCount, static_cast<DWORD>(2 * kRows));
  EXPECT_EQ(AP_INIState.NumberOfPass, static_cast<DWORD>(2 * (kRows / 3)));
}

TEST_F(RunFiles, KilledWhileWritingLeavesEveryFileWhole) {
  PortDevInfo[3].iStatus = -1;
  PortDevInfo[3].dwFailCode = 7;
  // The files exist before the first kill; every child then rewrites them.
  const unsigned long replaced = qx::FileReplacementCount();
  ASSERT_TRUE(SaveYield());
  EXPECT_EQ(qx::FileReplacementCount() - replaced, 1u);
  // A drive ends: its row, then its count (a failure, as every odd one below).
  const auto record_drive = [this] {
    const bool pass = (AP_INIState.TotalTestCount + 1) % 2 == 0;
    PortDevInfo[3].iStatus = PortDevInfo[3].iResult = pass ? 1 : -1;
    std::string failure;
    int verdict = 0;
    return RecordEndedDrive(host_.items, {3, true}, "s\t", "e\t", failure, verdict) && failure.empty();
  };
  ASSERT_TRUE(record_drive());
  ASSERT_EQ(AP_INIState.TotalTestCount, 1u);
  std::mt19937 random(12345);
  for (int round = 0; round < 200; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Runs as fast as it can: a drive's row, then its count in the yield.
      for (;;) record_drive();
    }
    usleep(500 + random() % 15'000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // The next child continues from what the files hold: a row the kill left uncounted is
    // counted now.
    InitRunLogName(log_dir_, Today());
    ReadYield();
    // Every save writes a pass for every second test: a pair of two saves breaks that.
    ASSERT_EQ(AP_INIState.NumberOfPass, AP_INIState.TotalTestCount / 2) << "round " << round;
    // The yield counts every row of the run log, and no row number comes twice.
    std::set<int> numbers;
    int rows = 0;
    for (const auto& entry : std::filesystem::directory_iterator(log_dir_)) {
      if (entry.path().extension() != ".txt") continue;
      const std::string text = Slurp(entry.path().string());
      for (std::size_t at = text.find("\r\n") + 2; at < text.size(); at = text.find("\r\n", at) + 2) {
        ++rows;
        numbers.insert(std::atoi(text.c_str() + at));
      }
    }
    ASSERT_EQ(static_cast<std::size_t>(rows), numbers.size()) << "round " << round;
    ASSERT_EQ(static_cast<DWORD>(rows), AP_INIState.TotalTestCount) << "round " << round;
  }
  const std::string yield = Slurp(YieldFileName());
  EXPECT_NE(yield.find("TotalTestCount="), std::string::npos);
  EXPECT_NE(yield.find("NumberOfPass="), std::string::npos);
  ReadYield();
  EXPECT_LE(AP_INIState.NumberOfPass, AP_INIState.TotalTestCount);
  EXPECT_GT(AP_INIState.TotalTestCount, 0u);

  const std::string header = RunLogHeader(host_.items);
  // The header pads its two time headings with a tab before each ("\t  StartTime\t"): a row has
  // two tabs fewer than the header.
  const auto columns = std::count(header.begin(), header.end(), '\t') - 2;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir_)) {
    if (entry.path().extension() != ".txt") continue;
    ++files;
    const std::string text = Slurp(entry.path().string());
    ASSERT_EQ(text.rfind(header, 0), 0u) << entry.path();
    std::size_t at = header.size();
    while (at < text.size()) {
      const std::size_t end = text.find("\r\n", at);
      ASSERT_NE(end, std::string::npos) << "a torn last line in " << entry.path();
      const std::string line = text.substr(at, end - at);
      EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), columns) << line;
      at = end + 2;
    }
  }
  EXPECT_GE(files, 1);
}

}  // namespace
}  // namespace engine_test
