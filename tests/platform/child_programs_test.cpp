// The station's child programs come from its spawner: they hold none of the descriptors the
// station opened after the spawner started, also those a fork would copy.
#include "platform/child_programs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ChildPrograms : ::testing::Test {
  fs::path folder = fs::temp_directory_path() / ("qx_children_" + std::to_string(::getpid()));
  void SetUp() override {
    fs::create_directories(folder);
    ASSERT_TRUE(platform::StartChildSpawner());
  }
  void TearDown() override { fs::remove_all(folder); }
};

TEST_F(ChildPrograms, AChildHoldsNoneOfTheDescriptorsTheStationOpenedSince) {
  // A drive's node as the station holds it; left inheritable, as a fork copies every descriptor.
  const fs::path drive = folder / "sg4";
  std::ofstream(drive).put('x');
  const int held = ::open(drive.c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  EXPECT_EQ(platform::RunChildProgram({"sh", "-c", "ls -l /proc/$$/fd > fds"}, folder.string()), 0);
  const std::string fds = Read(folder / "fds");
  EXPECT_NE(fds, "");
  EXPECT_EQ(fds.find("sg4"), std::string::npos) << fds;
  ::close(held);
}

TEST_F(ChildPrograms, RunsWaitForTheExitStatusAndDetachedStartsReturnAtOnce) {
  EXPECT_EQ(platform::RunChildProgram({"sh", "-c", "pwd > where; exit 3"}, folder.string()), 3);
  EXPECT_EQ(Read(folder / "where"), fs::canonical(folder).string() + "\n");
  EXPECT_EQ(platform::RunChildProgram({"qx-no-such-program"}), -1);
  EXPECT_FALSE(platform::StartChildProgram({"qx-no-such-program"}));

  // The detached program waits until the test has heard from it; the start returns before.
  const fs::path fifo = folder / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(platform::StartChildProgram({"sh", "-c", "echo started > fifo"}, folder.string()));
  EXPECT_EQ(Read(fifo), "started\n");
}

}  // namespace
