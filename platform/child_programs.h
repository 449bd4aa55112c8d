// The station's child programs (partitioning and formatting tools, the desktop's handlers). A
// process forked from the station holds a copy of every descriptor the station has open at that
// moment until it starts its program; a drive's exclusively held node copied so stays busy after
// the station closes it, and the station's next exclusive open of it fails. Once the spawner is
// started (before any drive is opened), every child comes from that small process instead: its
// descriptors are those it had when it was started, so no child ever holds a drive.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Starts the spawner process; true when it runs (at once when it already does). Call it before
// any drive is opened, ideally before threads are started. Without it, children are started
// from this process directly.
bool StartChildSpawner();
// True while the spawner serves this process.
bool ChildSpawnerRuns();

// Runs argv (argv[0] looked up in PATH) in folder (empty: the current one), waits for it and
// returns its exit status; -1 when it could not be started or did not exit normally.
int RunChildProgram(const std::vector<std::string>& argv, const std::string& folder = {});
// Starts argv in folder and does not wait for it; false when it could not be started.
bool StartChildProgram(const std::vector<std::string>& argv, const std::string& folder = {});

}  // namespace platform
