// Durable replacement of a file by several writers: each writes through a temporary file of its
// own, so none installs another's half-written file or takes another's temporary away.
#include "qxlib/config/safe_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/replace_fault.h"

namespace fs = std::filesystem;

namespace {

class SafeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qx_safe_file_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    path_ = (root_ / "yield.txt").string();
  }
  void TearDown() override { fs::remove_all(root_); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path root_;
  std::string path_;
};

// Another writer is in the middle of its replacement of the file, its temporary file open (under
// the name every writer once shared): a replacement meanwhile neither takes that file over nor
// lets the other writer's later bytes reach the file it installed.
TEST_F(SafeFileTest, AnotherWritersTemporaryIsNeitherTakenNorWrittenInto) {
  ASSERT_TRUE(qx::ReplaceFileContent(path_, "old\r\n"));
  const std::string theirs = path_ + ".saving";
  const int other = ::open(theirs.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::write(other, "half", 4), 4);

  ASSERT_TRUE(qx::ReplaceFileContent(path_, "ours\r\n"));
  ASSERT_EQ(::write(other, " of theirs", 10), 10);
  ::close(other);

  EXPECT_EQ(Read(path_), "ours\r\n");
  EXPECT_EQ(Read(theirs), "half of theirs") << "the other writer's temporary file is its own";
  fs::remove(theirs);
  EXPECT_EQ(TemporariesBeside(path_), std::vector<std::string>{});
}

// Writers on several threads replace one file at once: every replacement succeeds and the file is
// always one writer's content whole.
TEST_F(SafeFileTest, WritersAtOnceEachReplaceTheFileWhole) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 25;
  std::vector<std::string> contents;
  for (int w = 0; w < kWriters; ++w) contents.push_back(std::string(4000 + 1000 * w, static_cast<char>('a' + w)));
  std::vector<int> failed(kWriters, 0);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) failed[w] += qx::ReplaceFileContent(path_, contents[w]) ? 0 : 1;
    });
  }
  std::set<std::string> seen;
  for (int r = 0; r < 200; ++r) seen.insert(Read(path_));
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failed, std::vector<int>(kWriters, 0));
  seen.insert(Read(path_));
  seen.erase("");  // not there yet at the first reads
  for (const std::string& content : seen) {
    EXPECT_NE(std::find(contents.begin(), contents.end(), content), contents.end())
        << "a file of " << content.size() << " bytes, not one writer's whole content";
  }
  EXPECT_EQ(TemporariesBeside(path_), std::vector<std::string>{});
}

// The fault point fails a replacement at the step asked for, and only of the file named: the
// file keeps its content and no temporary file is left.
TEST_F(SafeFileTest, TheFaultPointFailsTheNamedFileAtItsStep) {
  ASSERT_TRUE(qx::ReplaceFileContent(path_, "old"));
  const std::string other = (root_ / "other.txt").string();
  for (const auto step : {platform::ReplaceResult::CannotCreate, platform::ReplaceResult::CannotWrite,
                          platform::ReplaceResult::CannotReplace}) {
    SCOPED_TRACE(static_cast<int>(step));
    const ReplaceFaultOf fault(root_.string() + "/./yield.txt", step);
    std::string temp;
    EXPECT_EQ(platform::ReplaceFileDurably(path_, "new", &temp), step);
    EXPECT_EQ(temp.empty(), step == platform::ReplaceResult::CannotCreate);
    EXPECT_EQ(Read(path_), "old");
    EXPECT_EQ(TemporariesBeside(path_), std::vector<std::string>{});
    EXPECT_TRUE(qx::ReplaceFileContent(other, "other"));
  }
  EXPECT_TRUE(qx::ReplaceFileContent(path_, "new"));
  EXPECT_EQ(Read(path_), "new");
}

}  // namespace
