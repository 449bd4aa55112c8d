#include "station/forms/shell.h"

#include <QDesktopServices>
#include <QProcess>
#include <QString>
#include <QUrl>

namespace station_shell {
namespace {

class DesktopShell final : public Shell {
 public:
  bool Open(const std::string& path) override {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
  }
  bool Start(const std::string& program, const std::string& folder) override {
    return QProcess::startDetached(QString::fromStdString(program), {}, QString::fromStdString(folder));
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
