// Ellisk: the drive information utility. Picks the backend once (simulated drives by default,
// the machine's drives with --backend linux), opens the main window and runs. An exception that
// escapes the window is shown as a message and the program ends with 0.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/linux/usb_linux.h"
#include "simdrive/backend/sim_backend.h"
#include "simdrive/backend/usb_sim.h"
#include "ui/dialogs.h"
#include "utility/core/guarded_run.h"
#include "utility/forms/main_form.h"
#include "utility/sim/ellisk_sim.h"

namespace {

constexpr char kUsage[] =
    "usage: ellisk [--backend sim|linux] [--speed X]\n"
    "  --backend sim    simulated drives (default)\n"
    "  --backend linux  the drives of this machine\n"
    "  --speed X        simulated time runs X times faster (sim only, X >= 1)\n";

// The application object: an exception that escapes an event handler ends the message loop and
// is handed on to the entry point's guard, which shows it; the loop never runs on past it.
class ElliskApplication : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (...) {
      if (!escaped_) escaped_ = std::current_exception();
      exit(0);
      return false;
    }
  }
  void RethrowEscaped() {
    if (escaped_) std::rethrow_exception(std::exchange(escaped_, nullptr));
  }

 private:
  std::exception_ptr escaped_;
};

}  // namespace

int main(int argc, char* argv[]) {
  bool linux_backend = false;
  double speed = 1.0;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--backend" && i + 1 < arguments.size() && (arguments[i + 1] == "sim" || arguments[i + 1] == "linux")) {
      linux_backend = arguments[++i] == "linux";
      continue;
    }
    if (a == "--speed" && i + 1 < arguments.size()) {
      char* end = nullptr;
      speed = std::strtod(arguments[++i].c_str(), &end);
      if (end != nullptr && *end == '\0' && speed >= 1.0) continue;
    }
    std::fprintf(stderr, "ellisk: unknown or incomplete option '%s'\n", a.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }

  ellisk_sim::DemoLayout layout;
  if (linux_backend) {
    platform::linux_backend::UseLinuxUtility();
  } else {
    platform::SetClockSpeed(speed);
    platform::sim::UseSimUsbHost();
    platform::UseSimBackend();
    layout = ellisk_sim::BuildDemoLayout(platform::sim::SimUsbHost(), platform::SimBackend());
  }

  ElliskApplication app(argc, argv);
  qxui::LibraryMessageRoute message_route;
  return ellisk::RunGuarded(
      [&app] {
        auto window = std::make_unique<TMainForm>();
        window->show();
        const int result = app.exec();
        // The window goes (its workers stopped) before an exception of a handler is shown.
        window.reset();
        app.RethrowEscaped();
        return result;
      },
      [](const std::string& text) { qxui::MessageBox(nullptr, text, "Error", qxui::Icon::Error); });
}
