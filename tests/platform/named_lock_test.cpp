#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <unistd.h>

#include "platform/named_lock.h"
#include "platform/trace_sink.h"

#include <string>
#include <string_view>
#include <vector>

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

// Without a folder set, the lock files lie where no other user can create the folder: /run for
// root, the user's runtime folder otherwise. A folder another user made, one open to others, or
// one inside a folder others may write to is not used, and that is said.
TEST(NamedLock, TheDefaultFolderIsOneNoOtherUserCanCreate) {
  EXPECT_EQ(platform::DefaultNamedLockFolder(0, "/run/user/0"), "/run/corvath");
  EXPECT_EQ(platform::DefaultNamedLockFolder(1000, "/run/user/1000"), "/run/user/1000/corvath");
  EXPECT_EQ(platform::DefaultNamedLockFolder(1000, ""), "") << "no runtime folder: no shared temporary one either";

  namespace fs = std::filesystem;
  const fs::path temp = fs::temp_directory_path() / ("qx_lock_run_" + std::to_string(::getpid()));
  fs::create_directories(temp);
  fs::permissions(temp, fs::perms::owner_all);
  const unsigned uid = ::geteuid();
  const fs::path own = temp / "corvath";
  EXPECT_TRUE(platform::PrepareNamedLockFolder(own.string(), uid));
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(platform::PrepareNamedLockFolder(own.string(), uid + 1)) << "someone else's folder";
  fs::permissions(own, fs::perms::all);
  EXPECT_FALSE(platform::PrepareNamedLockFolder(own.string(), uid)) << "open to others";
  fs::permissions(own, fs::perms::owner_all);
  fs::permissions(temp, fs::perms::all);
  EXPECT_FALSE(platform::PrepareNamedLockFolder(own.string(), uid)) << "others could have made it";
  fs::permissions(temp, fs::perms::owner_all);

  // The program's own default, with the runtime folder pointing there (as a user's would).
  const char* previous = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = previous ? previous : "";
  if (uid != 0) {
    ::setenv("XDG_RUNTIME_DIR", temp.c_str(), 1);
    platform::NamedLock lock("QXMPAcess");
    EXPECT_TRUE(lock.HoldsFileLock());
    EXPECT_EQ(platform::NamedLockFolder(), own.string());
  }
  std::vector<std::string> lines;
  platform::TraceSink sink = platform::SetTraceSink([&](std::string_view line) { lines.emplace_back(line); });
  if (uid != 0) {
    ::unsetenv("XDG_RUNTIME_DIR");
    platform::NamedLock lock("QXMPAcess");
    EXPECT_FALSE(lock.HoldsFileLock());
    EXPECT_EQ(lines.size(), 1u) << "the missing folder is said";
  }
  platform::SetTraceSink(sink);
  if (previous) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  fs::remove_all(temp);
}

}  // namespace
