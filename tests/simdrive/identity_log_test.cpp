// The record of identities written to simulated drives, kept in a file outside the process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "simdrive/identity_log.h"
#include "tests/support/temp_tool_folder.h"

using simdrive::IdentityRecord;
using simdrive::SharedIdentity;

namespace {

class IdentityLog : public ::testing::Test {
 protected:
  void SetUp() override { simdrive::SetIdentityLogPath(path_); }
  void TearDown() override { simdrive::SetIdentityLogPath(""); }

  TempToolFolder folder_;
  std::string path_ = folder_.Path("identities.txt");
};

TEST_F(IdentityLog, LinesOfSeveralProcessesReadBackWholeAndATornLastLineIsSkipped) {
  ASSERT_TRUE(simdrive::RecordIdentity("a", "SN 1", "00A0B10000000001"));
  // A child process appends to the same file under keys of its own.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool ok = simdrive::RecordIdentity(simdrive::NewDriveKey(), "SN2", "00A0B10000000002");
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Separators inside a field cannot split a line into more fields.
  ASSERT_TRUE(simdrive::RecordIdentity("b", "SN\t3", "00A0B10000000003"));
  std::ofstream(path_, std::ios::app) << "c\tSN4\t00A0";  // killed in mid-write

  const auto records = simdrive::ReadIdentityLog(path_);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (IdentityRecord{"a", "SN 1", "00A0B10000000001"}));
  EXPECT_NE(records[1].drive.find(std::to_string(child)), std::string::npos) << records[1].drive;
  EXPECT_EQ(records[1].serial, "SN2");
  EXPECT_EQ(records[2], (IdentityRecord{"b", "SN 3", "00A0B10000000003"}));
  EXPECT_TRUE(simdrive::ReadIdentityLog(folder_.Path("none.txt")).empty());
}

// A process killed in mid-append leaves a line cut anywhere; the next process appends after it.
// Each line reads back whole or not at all, and the line after the cut is never lost or merged.
TEST_F(IdentityLog, ALineCutAnywhereByAKillIsAbsentAndTheNextLineReadsWhole) {
  ASSERT_TRUE(simdrive::RecordIdentity("cut", "SN7", "00A0B10000000007"));
  std::string whole;
  std::getline(std::ifstream(path_, std::ios::binary), whole, '\0');
  ASSERT_FALSE(whole.empty());
  for (std::size_t length = 1; length < whole.size(); ++length) {
    std::filesystem::remove(path_);
    ASSERT_TRUE(simdrive::RecordIdentity("a", "SN1", "00A0B10000000001"));
    std::ofstream(path_, std::ios::binary | std::ios::app) << whole.substr(0, length);
    ASSERT_TRUE(simdrive::RecordIdentity("b", "SN2", ""));
    const auto records = simdrive::ReadIdentityLog(path_);
    std::vector<IdentityRecord> expected = {{"a", "SN1", "00A0B10000000001"}, {"b", "SN2", ""}};
    // Cut only in what follows its last field: the line is whole.
    if (records.size() == 3) expected.insert(expected.begin() + 1, {"cut", "SN7", "00A0B10000000007"});
    EXPECT_EQ(records, expected) << "cut after " << length << " of " << whole.size() << " bytes";
  }
}

// A process that ends itself when it is told (a station crashed right after a drive took its
// identity) leaves that identity in the record.
TEST_F(IdentityLog, TheListenerIsToldOnceTheLineIsWritten) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    simdrive::SetIdentityListener([](std::string_view key) { _exit(key == "k" ? 3 : 1); });
    simdrive::RecordIdentity("k", "SN1", "00A0B10000000001");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(simdrive::ReadIdentityLog(path_), (std::vector<IdentityRecord>{{"k", "SN1", "00A0B10000000001"}}));
}

TEST_F(IdentityLog, NothingIsWrittenWithoutAFileAndTheEnvironmentNamesOne) {
  simdrive::SetIdentityLogPath("");
  unsetenv(simdrive::kIdentityLogVariable);
  EXPECT_EQ(simdrive::IdentityLogPath(), "");
  EXPECT_TRUE(simdrive::RecordIdentity("a", "SN1", "0000000000000001"));
  setenv(simdrive::kIdentityLogVariable, path_.c_str(), 1);
  EXPECT_EQ(simdrive::IdentityLogPath(), path_);
  EXPECT_TRUE(simdrive::RecordIdentity("a", "SN1", "0000000000000001"));
  unsetenv(simdrive::kIdentityLogVariable);
  EXPECT_EQ(simdrive::ReadIdentityLog(path_).size(), 1u);
  // A file that cannot be written is reported.
  simdrive::SetIdentityLogPath(folder_.Path("missing/identities.txt"));
  EXPECT_FALSE(simdrive::RecordIdentity("a", "SN1", "0000000000000001"));
}

TEST(DriveKeys, AreDistinctWithinAProcess) {
  std::set<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.insert(simdrive::NewDriveKey());
  EXPECT_EQ(keys.size(), 1000u);
}

TEST(SharedIdentities, NameEachSerialOrEui64ThatReachedTwoDrives) {
  const std::vector<IdentityRecord> records = {
      {"d1", "SN1", "00000000000000A1"},
      {"d1", "SN1", "00000000000000A1"},  // the same drive written again
      {"d2", "SN2", "00000000000000A1"},  // a second drive, the EUI-64 of the first
      {"d3", "SN1", "00000000000000A3"},  // a third drive, the serial of the first
      {"d4", "", "00000000000000A4"},     // no serial
      {"d5", "", "00000000000000A5"},
  };
  const auto shared = simdrive::SharedIdentities(records);
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_EQ(shared[0].kind, SharedIdentity::Kind::Serial);
  EXPECT_EQ(shared[0].value, "SN1");
  EXPECT_EQ(shared[0].drives, (std::vector<std::string>{"d1", "d3"}));
  EXPECT_EQ(shared[1].kind, SharedIdentity::Kind::Eui64);
  EXPECT_EQ(shared[1].value, "00000000000000A1");
  EXPECT_EQ(shared[1].drives, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_TRUE(simdrive::SharedIdentities({records[0], records[1]}).empty());
}

}  // namespace
