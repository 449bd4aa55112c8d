// A private copy of the built demo tool folder (settings, flash list, profiles, images) for the
// life of the object, set as the station's tool path (test helper). Tests change the copy freely.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_tool_folder.h"

class StationToolFolder : public TempToolFolder {
 public:
  StationToolFolder() {
    std::filesystem::copy(QX_DEMO_TOOL_DIR, path(), std::filesystem::copy_options::recursive);
  }
  // The tool path with its trailing '/'.
  std::string Folder() const { return path().string() + "/"; }
  std::string Read(const std::string& relative) const {
    std::ifstream in(Path(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};
