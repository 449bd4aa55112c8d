/*
 * Checks how argument strings become station options. A result carries either options or, for a
 * refused line, an error text, so each test looks at options first and prints the error when a
 * good line fails.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "station/core/command_line.h"

namespace {

TEST(StationCommandLine, GoodLines) {
  // An empty line is valid and yields the defaults, among them four drives, which decides below
  // which fault slots exist.
  const auto plain = ParseStationCommandLine({});
  ASSERT_TRUE(plain.options);
  EXPECT_EQ(plain.options->backend, StationBackend::kSim);
  EXPECT_EQ(plain.options->drives, 4);
  EXPECT_EQ(plain.options->speed, 1.0);
  EXPECT_EQ(plain.options->bridges, SimBridges::kJMicron);
  EXPECT_EQ(plain.options->tool_folder, "");

  // The tool folder must exist to be accepted, hence a real directory here.
  const std::string folder = std::filesystem::temp_directory_path().string();
  const auto full = ParseStationCommandLine({"--drives", "16", "--speed", "20", "--bridges", "mixed", "--tool-folder",
                                             folder, "--sim-fault", "3:flash", "--sim-fault", "16:stall",
                                             "--backend", "linux"});
  ASSERT_TRUE(full.options) << full.error;
  EXPECT_EQ(full.options->backend, StationBackend::kLinux);
  EXPECT_EQ(full.options->drives, 16);
  EXPECT_EQ(full.options->speed, 20.0);
  EXPECT_EQ(full.options->bridges, SimBridges::kMixed);
  EXPECT_EQ(full.options->tool_folder, folder);
  // A repeated --sim-fault adds an entry instead of replacing the last one, in the order given.
  // Slots count from 1, so 16 is still valid with 16 drives.
  ASSERT_EQ(full.options->faults.size(), 2u);
  EXPECT_EQ(full.options->faults[0].slot, 3);
  EXPECT_EQ(full.options->faults[0].kind, SimFaultKind::kFlashInterface);
  EXPECT_EQ(full.options->faults[1].kind, SimFaultKind::kStall);
  EXPECT_FALSE(full.options->power_board);

  const auto board = ParseStationCommandLine({"--power-board", "--drives", "8", "--operator-delay", "2.5"});
  ASSERT_TRUE(board.options) << board.error;
  EXPECT_TRUE(board.options->power_board);
  EXPECT_EQ(board.options->drives, 8);
  EXPECT_EQ(board.options->operator_delay_s, 2.5);
}

TEST(StationCommandLine, BadLinesAreRefusedWithAReason) {
  // Some values are refused only in context: 5:gpio names a slot beyond the default four drives,
  // --operator-delay needs --power-board, and the board takes 8 drives but not 9.
  const std::vector<std::vector<std::string>> lines = {
      {"--drives", "17"},       {"--drives", "-1"},          {"--drives", "four"},
      {"--backend", "windows"}, {"--speed", "0.5"},          {"--speed", "fast"},
      {"--bridges", "via"},     {"--tool-folder", "/nonexistent/qx"},
      {"--sim-fault", "0:gpio"}, {"--sim-fault", "2:melt"},   {"--sim-fault", "5:gpio"},
      {"--drives"},             {"extra"},
      {"--operator-delay", "5"}, {"--power-board", "--operator-delay", "-1"},
      {"--power-board", "--drives", "9"},
  };
  for (const auto& line : lines) {
    const auto parsed = ParseStationCommandLine(line);
    // Lines such as a lone --drives have no second word, so the size is checked before line[1] is
    // printed.
    EXPECT_FALSE(parsed.options) << line[0] << " " << (line.size() > 1 ? line[1] : "");
    EXPECT_FALSE(parsed.error.empty());
  }
  // Help also comes back without options, so a caller cannot take missing options alone for a
  // mistyped line.
  EXPECT_FALSE(ParseStationCommandLine({"--help"}).options);
  EXPECT_NE(StationUsage().find("usage: corvath [--backend sim|linux] [--drives N]"), std::string::npos);
}

}  // namespace
