#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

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

}  // namespace
