// Corvath: the production station. Opens the main window over the program's folder; a settings
// load that fails at start-up ends the program once the window has been built.
#include <QApplication>

#include "station/forms/main_form.h"
#include "ui/dialogs.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  qxui::LibraryMessageRoute message_route;
  TMainForm window;
  if (window.StartupLoadFailed()) return 1;
  window.show();
  return app.exec();
}
