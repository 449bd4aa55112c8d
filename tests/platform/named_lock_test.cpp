#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <unistd.h>

#include "platform/named_lock.h"

namespace {

TEST(NamedLock, HolderTakesItAgainAndOthersWaitForTheLastRelease) {
  const auto folder = std::filesystem::temp_directory_path() / ("qx_lock_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  platform::SetNamedLockFolder(folder.string());
  {
    auto outer = std::make_unique<platform::NamedLock>("QXMPAcess");
    auto inner = std::make_unique<platform::NamedLock>("QXMPAcess");  // would hang if not re-entrant
    EXPECT_TRUE(inner->HoldsFileLock());
    std::atomic<bool> taken{false};
    std::thread other([&] {
      platform::NamedLock lock("QXMPAcess");
      taken = true;
    });
    inner.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken.load());  // the outer hold still keeps it
    outer.reset();
    other.join();
    EXPECT_TRUE(taken.load());
  }
  platform::SetNamedLockFolder("");
  std::filesystem::remove_all(folder);
}

// Without a folder set, the lock files lie in a folder of this user's own, closed to others; one
// that another user could write to is not used.
TEST(NamedLock, TheDefaultFolderIsTheUsersOwn) {
  const auto temp = std::filesystem::temp_directory_path() / ("qx_lock_tmp_" + std::to_string(::getpid()));
  std::filesystem::create_directories(temp);
  const char* previous = std::getenv("TMPDIR");
  const std::string saved = previous ? previous : "";
  ::setenv("TMPDIR", temp.c_str(), 1);
  const auto own = temp / ("qx-locks-" + std::to_string(::getuid()));
  {
    platform::NamedLock lock("QXMPAcess");
    EXPECT_TRUE(lock.HoldsFileLock());
    EXPECT_EQ(platform::NamedLockFolder(), own.string());
    EXPECT_EQ(std::filesystem::status(own).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  }
  std::filesystem::permissions(own, std::filesystem::perms::all);
  {
    platform::NamedLock lock("QXMPAcess");
    EXPECT_FALSE(lock.HoldsFileLock()) << "a folder others may write to is not used";
  }
  if (previous) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  std::filesystem::remove_all(temp);
}

}  // namespace
