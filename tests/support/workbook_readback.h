// Reads an RDT analysis workbook back with openpyxl (tests/rdt_readback/check_workbook.py) and
// checks it against the die files beside it (test helper). Needs QX_TEST_DATA_DIR.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

// Empty when the workbook holds one correct row per die file of its folder; else the checker's
// report.
inline std::string ReadBack(const std::string& workbook) {
  // The test folder's data path is absolute; __FILE__ may be relative to the build folder.
  const std::filesystem::path script =
      std::filesystem::path(QX_TEST_DATA_DIR).parent_path().parent_path() / "rdt_readback" / "check_workbook.py";
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string command = python + " '" + script.string() + "' --workbook '" + workbook + "' 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "cannot run " + command;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  return pclose(pipe) == 0 ? "" : output;
}
