// A fresh temporary folder per test, and the demo tool folder of the source tree (test helper).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

class ConfigTestFolder {
 public:
  explicit ConfigTestFolder(const std::string& prefix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    root_ = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~ConfigTestFolder() { std::filesystem::remove_all(root_); }

  // The folder with a trailing '/', as the tool path is kept.
  std::string Folder() const { return root_.string() + "/"; }
  std::string Path(const std::string& relative) const { return (root_ / relative).string(); }
  std::string Write(const std::string& relative, const std::string& content) const {
    const std::string path = Path(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::string DemoFolder() {
    const std::filesystem::path root = std::filesystem::path(QX_TEST_DATA_DIR).parent_path().parent_path().parent_path();
    return (root / "tools" / "demo").string() + "/";
  }

 private:
  std::filesystem::path root_;
};
