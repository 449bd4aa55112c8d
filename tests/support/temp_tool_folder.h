// A fresh tool folder under the system's temporary folder for the life of the object; it is set
// as the station's tool path and removed at the end (test helper).
#pragma once

#include <atomic>
#include <random>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qxlib/base/settings_records.h"

class TempToolFolder {
 public:
  TempToolFolder() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("qx_tool_" + std::to_string(std::random_device{}()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    AP_OtSet.sToolPath = path_.string() + "/";
  }
  ~TempToolFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string Path(const std::string& relative) const { return (path_ / relative).string(); }

  void Write(const std::string& relative, const std::vector<std::uint8_t>& bytes) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void Write(const std::string& relative, const std::string& text) const {
    Write(relative, std::vector<std::uint8_t>(text.begin(), text.end()));
  }

 private:
  std::filesystem::path path_;
};
