#include "station/forms/shell.h"

#include "platform/child_programs.h"

namespace station_shell {
namespace {

class DesktopShell final : public Shell {
 public:
  bool Open(const std::string& path) override {
    // The desktop's handler is started by the station's spawner (where it runs), so it never
    // holds a drive the station has open.
    return platform::StartChildProgram({"xdg-open", path});
  }
  bool Start(const std::string& program, const std::string& folder) override {
    return platform::StartChildProgram({program}, folder);
  }
};

DesktopShell g_desktop;
Shell* g_shell = &g_desktop;

}  // namespace

Shell& CurrentShell() { return *g_shell; }

Shell* SetShell(Shell* shell) {
  Shell* previous = g_shell;
  g_shell = shell != nullptr ? shell : &g_desktop;
  return previous;
}

}  // namespace station_shell
