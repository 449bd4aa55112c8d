#include "qxlib/config/safe_file.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "qxlib/base/trace.h"

namespace qx {

bool ReplaceFileContent(const std::string& path, std::string_view content) {
  if (path.empty()) return false;
  const std::string temp = path + ".saving";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    if (!file) {
      DebugPrint("######### - File \"%s\" cannot be created\n", temp.c_str());
      return false;
    }
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    file.flush();
    if (!file) {
      file.close();
      std::error_code ec;
      std::filesystem::remove(temp, ec);
      DebugPrint("######### - File \"%s\" cannot be written\n", temp.c_str());
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    DebugPrint("######### - File \"%s\" cannot be replaced\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace qx
