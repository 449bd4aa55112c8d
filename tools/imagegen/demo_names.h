// What the demo settings select: the name the derivation gives the system image of the demo
// flash, and the NAND kind (BIN type, memory code, clock) whose data files the checks look for.
#pragma once

#include <string>

struct DemoSelection {
  std::string sys_name;  // eight letters, without ".bin"
  std::string bin_type;
  int mem_code = 0;
  int clock = 0;
};

// Reads "DORORU.ini" and the flash list under settings_dir and derives the records for the
// flash the settings choose. False, with a message on stderr, when that fails.
bool DeriveDemoSelection(const std::string& settings_dir, DemoSelection& selection);
