// The operator starts a second station on the shift's tool folder while the first one (the life)
// runs or is idle: a process of its own, started from this program as the station program is
// started, with simulated drives of its own in its ports and the shift's identity record as their
// witness. The station's promise is that only one station works on a tool folder: the second is
// refused at start and runs nothing. Should it come up anyway, its operator does what an operator
// does with a station: waits for its drives to show, presses START, waits for the run and closes it.
//
// The second station reports to the life, one line each, on the descriptor it is given:
//   DRIVE <drive> <key>     a drive plugged into it, with its simulation key
//   SAID <text>             a box it showed (line breaks as blanks)
//   REFUSED / UP            its window refused to start on the folder, or came up
//   RUN <key>               a production run reached one of its drives
//   FAILED <text>           it did not come back within its bound
//   ENDED                   it ended by its exit path
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace rop {

// The program's first argument that makes it a second station (see SecondStationMain).
inline constexpr const char* kSecondStationFlag = "--second-station";

// The second station's program: `random_operator --second-station FOLDER NAME PARENT`, reporting
// on descriptor 3. NAME prefixes its drives' names; PARENT is the life's process id (it ends with
// the life). Returns the exit code.
int SecondStationMain(int argc, char** argv);

// The life's side: one second station started, its report read by a thread of its own.
class SecondStation {
 public:
  struct Hooks {
    std::function<void(const std::string& drive, const std::string& key)> drive;
    std::function<void(const std::string& key)> run;
    std::function<void(const std::string& text)> said;
    std::function<void(const std::string& text)> failed;  // ended without its exit path, or late
  };
  // Starts the station on `folder` (ending in '/'), its drives named from `name`. False (with
  // `why`) when the process cannot be started.
  bool Start(const std::string& folder, const std::string& name, Hooks hooks, std::string& why);
  // Started and not yet ended (its report closed and the process reaped).
  bool Open() const { return state_ && !state_->ended.load(); }

 private:
  struct State {
    Hooks hooks;
    pid_t pid = -1;
    int fd = -1;
    std::atomic<bool> ended{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace rop
