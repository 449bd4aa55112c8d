// The station killed at any moment of its runs and started again on the same settings file never
// gives a serial number or an EUI-64 to two drives: the simulated drives record every identity
// written to them in a file outside the station's process, and that record is checked across
// twenty runs, most of them killed part-way.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "qxlib/config/profile_ini.h"
#include "simdrive/identity_log.h"
#include "station/core/run/serial_plan.h"
#include "station/core/settings/station_settings.h"
#include "tests/station_core/engine_fixture.h"
#include "tests/support/wait_until.h"

namespace engine_test {
namespace {

constexpr const char* kSettingsVariable = "QX_CRASH_TEST_SETTINGS";
constexpr int kDrives = 3;

// The station's side of the host: the counter comes from the settings file and is reserved in it
// and in the record of serial numbers given.
class SettingsFileHost : public FakeHost {
 public:
  explicit SettingsFileHost(std::string path) : path_(std::move(path)) {}
  bool ReserveSerialNumbers(const std::string& next, std::string& why) override {
    if (station::SaveSerialCounter(path_, next)) return true;
    why = "Cannot save the serial number counter to " + path_ + "!\n";
    return false;
  }
  std::string SerialCounterFile() override { return path_; }
  // The record of serial numbers given, beside the settings file.
  std::string SerialRecordPath() override {
    return station::SerialRecordPath(std::filesystem::path(path_).parent_path().string() + "/");
  }

 private:
  std::string path_;
};

// One start of the station and one run of three drives in mode 1 on the settings file the parent
// names; it does nothing when started by the test runner itself.
class StationChild : public EngineTest {};

TEST_F(StationChild, OneRun) {
  const char* settings = std::getenv(kSettingsVariable);
  if (settings == nullptr) GTEST_SKIP() << "run by SerialCrash only";
  AP_INIState.SNInputMode = 1;
  AP_INIState.SerialNumString.assign("#########");
  AP_INIState.SNLength = 20;
  AP_INIState.EnZezavaSNtoEUI64 = 1;
  AP_INIState.SerialNum.assign(qx::ProfileIni(settings).ReadString("DeviceSetting", "SerialNum", ""));
  for (int s = 0; s < kDrives; ++s) Attach(s, 40 + s);
  SettingsFileHost host(settings);
  host.items = host_.items;
  ASSERT_EQ(MultiExecuteDevice(host), 1);
}

std::size_t Lines(const std::string& path) { return simdrive::ReadIdentityLog(path).size(); }

TEST(SerialCrash, KilledRunsNeverGiveAnIdentityTwice) {
  TempToolFolder folder;
  const std::string settings = folder.Path("DORORU.ini");
  const std::string identities = folder.Path("identities.txt");
  std::ofstream(settings, std::ios::binary) << "[DeviceSetting]\r\nSerialNum=240000001\r\n";

  // Everything the child needs, made before the fork: only exec follows it there.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=StationChild.OneRun";
  const std::string settings_env = std::string(kSettingsVariable) + "=" + settings;
  const std::string log_env = std::string(simdrive::kIdentityLogVariable) + "=" + identities;
  // A killed child leaves its temporary folders inside this test's own.
  const std::string temp = folder.Path("tmp");
  std::filesystem::create_directories(temp);
  std::vector<std::string> env_text = {settings_env, log_env, "TMPDIR=" + temp};
  // Not the runner's sharding or report file: the child runs its one test whatever shard this is.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.rfind("GTEST_", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0) env_text.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};

  std::mt19937 random(52);
  int killed = 0;
  for (int run = 0; run < 20; ++run) {
    // Killed once the k-th drive of the run has its identity (k = 0: the run ends on its own).
    const int k = static_cast<int>(random() % (kDrives + 1));
    const std::size_t before = Lines(identities);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    int status = 0;
    if (k > 0) {
      const bool reached = WaitUntil([&] {
        return Lines(identities) >= before + k || waitpid(child, &status, WNOHANG) == child;
      });
      EXPECT_TRUE(reached) << "run " << run;
      if (::kill(child, SIGKILL) == 0) ++killed;
    }
    waitpid(child, &status, 0);
    if (k == 0) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run;
    }
  }

  const auto records = simdrive::ReadIdentityLog(identities);
  EXPECT_GE(records.size(), 20u);
  EXPECT_GT(killed, 10);
  for (const simdrive::SharedIdentity& shared : simdrive::SharedIdentities(records)) {
    ADD_FAILURE() << (shared.kind == simdrive::SharedIdentity::Kind::Serial ? "serial " : "EUI-64 ") << shared.value
                  << " reached " << shared.drives.size() << " drives";
  }
}

// Stations on tool folders of their own that share one settings file (a line's file on a shared
// folder): each keeps its own counter and record of what it gave, and reserves from the higher of
// its counter and the file's under the file's lock.
constexpr const char* kRecordVariable = "QX_SHARING_TEST_RECORD";
constexpr int kSharingRuns = 5;

class SharingHost : public SettingsFileHost {
 public:
  SharingHost(std::string path, std::string record) : SettingsFileHost(path), path_(std::move(path)), record_(std::move(record)) {}
  std::string SerialRecordPath() override { return station::SerialRecordPath(record_); }
  bool SaveRunCounters() override { return station::SaveRunCounters(path_); }

 private:
  std::string path_;
  std::string record_;
};

class SharingStationChild : public EngineTest {};

TEST_F(SharingStationChild, Runs) {
  const char* settings = std::getenv(kSettingsVariable);
  const char* record = std::getenv(kRecordVariable);
  if (settings == nullptr || record == nullptr) GTEST_SKIP() << "run by SerialSharing only";
  AP_INIState.SNInputMode = 1;
  AP_INIState.SerialNumString.assign("#########");
  AP_INIState.SNLength = 20;
  AP_INIState.EnZezavaSNtoEUI64 = 1;
  // Loaded once, as a station loads its settings file at its start.
  AP_INIState.SerialNum.assign(qx::ProfileIni(settings).ReadString("DeviceSetting", "SerialNum", ""));
  for (int s = 0; s < kDrives; ++s) Attach(s, 40 + s);
  SharingHost host(settings, record);
  host.items = host_.items;
  for (int run = 0; run < kSharingRuns; ++run) ASSERT_EQ(MultiExecuteDevice(host), 1) << "run " << run;
}

TEST(SerialSharing, TwoStationsOnOneSettingsFileNeverGiveANumberTwice) {
  TempToolFolder folder;
  const std::string settings = folder.Path("shared/DORORU.ini");
  std::filesystem::create_directories(folder.Path("shared"));
  const std::string identities = folder.Path("identities.txt");
  std::ofstream(settings, std::ios::binary) << "[DeviceSetting]\r\nSerialNum=240000001\r\n";

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=SharingStationChild.Runs";
  std::vector<pid_t> children;
  for (int station = 0; station < 2; ++station) {
    const std::string tool = folder.Path("tool" + std::to_string(station) + "/");
    std::filesystem::create_directories(tool + "tmp");
    std::vector<std::string> env_text = {std::string(kSettingsVariable) + "=" + settings,
                                         std::string(kRecordVariable) + "=" + tool,
                                         std::string(simdrive::kIdentityLogVariable) + "=" + identities,
                                         "TMPDIR=" + tool + "tmp"};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.rfind("GTEST_", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0) env_text.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The drives are the witnesses: every run of both stations gave its three drives their
  // identities, none of them twice.
  const auto records = simdrive::ReadIdentityLog(identities);
  EXPECT_EQ(records.size(), static_cast<std::size_t>(2 * kSharingRuns * kDrives));
  for (const simdrive::SharedIdentity& shared : simdrive::SharedIdentities(records)) {
    ADD_FAILURE() << (shared.kind == simdrive::SharedIdentity::Kind::Serial ? "serial " : "EUI-64 ") << shared.value
                  << " reached " << shared.drives.size() << " drives";
  }
}

}  // namespace
}  // namespace engine_test
