// How the station reaches the desktop: a file or folder opened with its default handler, a
// program started detached in a folder. Paths travel as one argument each, never through a
// command line. Tests install a recorder in place of the desktop.
#pragma once

#include <string>

namespace station_shell {

class Shell {
 public:
  virtual ~Shell() = default;
  // Opens a file or folder with the desktop's default handler; false when none took it.
  virtual bool Open(const std::string& path) = 0;
  // Starts `program` without arguments in `folder` and does not wait for it.
  virtual bool Start(const std::string& program, const std::string& folder) = 0;
};

Shell& CurrentShell();
// Replaces the desktop shell (nullptr puts the desktop back); returns the one replaced.
Shell* SetShell(Shell* shell);

}  // namespace station_shell
