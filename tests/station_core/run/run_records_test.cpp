// A run's records tell one story: a drive Stop ended reads S00 in the run log, as on its panel,
// and the run log and the yield count the same drives also when the station is killed in mid-run.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "tests/station_core/engine_fixture.h"
#include "tests/support/wait_until.h"

namespace engine_test {
namespace {

using simdrive::Opcode;

// The rows of every run-log file of a folder: number -> result column.
struct LogRows {
  std::vector<std::pair<int, std::string>> rows;
  int passed = 0;
};
LogRows ReadRows(const std::string& folder) {
  LogRows out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".txt") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\t')) line.pop_back();
      const std::string result = line.substr(line.rfind('\t') + 1);
      out.rows.emplace_back(std::atoi(line.c_str()), result);
      if (result == "Pass") ++out.passed;
    }
  }
  return out;
}

TEST_F(EngineTest, StopInMidRunRecordsEveryStoppedDriveS00) {
  // Three drives hang in the preformat's defect scan; one passes before Stop comes.
  for (int s = 0; s < 4; ++s) {
    Drive& d = Attach(s, 20 + s);
    if (s != 2) d.sim.faults->NeverFinish(Opcode(0x02));
  }
  beside = std::jthread([this] {
    const bool hung = WaitUntilSystem([this] {
      for (const Drive& d : drives_)
        if (d.slot != 2 && d.sim.faults->Matches(Opcode(0x02)) == 0) return false;
      return g_SlotRun[2].exit_code != kThreadStillActive;
    }, 600'000);
    EXPECT_TRUE(hung);
    StopSpeedButtonClick(host_);
  });
  ASSERT_EQ(MultiExecuteDevice(host_), 1);
  beside.join();

  const std::string log = ReadLog();
  std::map<std::string, std::string> result_of_port;
  for (std::size_t at = log.find("\r\n") + 2; at < log.size(); at = log.find("\r\n", at) + 2) {
    std::string line = log.substr(at, log.find("\r\n", at) - at);
    line.pop_back();  // the tab after the result
    result_of_port[line.substr(7, 6)] = line.substr(line.rfind('\t') + 1);
  }
  EXPECT_EQ(result_of_port, (std::map<std::string, std::string>{
                                {"000020", "S00"}, {"000021", "S00"}, {"000022", "Pass"}, {"000023", "S00"}}));
  for (int s : {0, 1, 3}) {
    EXPECT_EQ(g_DeviceStatusText[s].Get(), "(S00) Stop");
    EXPECT_EQ(PortDevInfo[20 + s].dwFailCode, static_cast<DWORD>(kCodeStop));
  }
  // Stopped drives count as failed.
  EXPECT_EQ(AP_INIState.TotalTestCount, 4u);
  EXPECT_EQ(AP_INIState.NumberOfPass, 1u);
}

constexpr const char* kLogVariable = "QX_RECORDS_TEST_LOG";

// One start of the station on the log folder the parent names and one run of four drives, two
// of which fail early; it does nothing when started by the test runner itself.
class RecordsChild : public EngineTest {};

TEST_F(RecordsChild, OneRun) {
  const char* folder = std::getenv(kLogVariable);
  if (folder == nullptr) GTEST_SKIP() << "run by KilledRunsLeaveRowsAndYieldAgreeing only";
  InitRunLogName(folder, Today());
  ReadYield();
  for (int s = 0; s < 4; ++s) {
    Drive& d = Attach(s, 40 + s);
    if (s % 2 == 1) station_sim::SetGpioCode(*d.sim.firmware, 101);
  }
  ASSERT_EQ(MultiExecuteDevice(host_), 1);
}

TEST_F(EngineTest, KilledRunsLeaveRowsAndYieldAgreeing) {
  const std::string folder = log_dir_;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=RecordsChild.OneRun";
  const std::string temp = folder_.Path("tmp");
  std::filesystem::create_directories(temp);
  std::vector<std::string> env_text = {std::string(kLogVariable) + "=" + folder, "TMPDIR=" + temp};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.rfind("GTEST_", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0) env_text.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};

  int killed = 0;
  for (int round = 0; round < 6; ++round) {
    // Killed once the round's k-th row is written (k = 4: the run ends on its own).
    const std::size_t k = 1 + round % 4;
    const std::size_t before = ReadRows(folder).rows.size();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    int status = 0;
    bool ended = false;
    if (k < 4) {
      EXPECT_TRUE(WaitUntil([&] {
        ended = waitpid(child, &status, WNOHANG) == child;
        return ended || ReadRows(folder).rows.size() >= before + k;
      })) << "round " << round;
      if (!ended && ::kill(child, SIGKILL) == 0) ++killed;
    }
    if (!ended) waitpid(child, &status, 0);

    // The next start of the station reads what the files hold.
    InitRunLogName(folder, Today());
    ReadYield();
    const LogRows log = ReadRows(folder);
    std::set<int> numbers;
    for (const auto& row : log.rows) numbers.insert(row.first);
    EXPECT_EQ(numbers.size(), log.rows.size()) << "a row number came twice, round " << round;
    EXPECT_EQ(AP_INIState.TotalTestCount, log.rows.size()) << "round " << round;
    EXPECT_EQ(AP_INIState.NumberOfPass, static_cast<DWORD>(log.passed)) << "round " << round;
  }
  EXPECT_GE(killed, 3);
}

}  // namespace
}  // namespace engine_test
