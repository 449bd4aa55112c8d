#include "tests/operator/second_station.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/hid.h"
#include "platform/named_lock.h"
#include "platform/trace_sink.h"
#include "simdrive/backend/sim_backend.h"
#include "simdrive/backend/usb_sim.h"
#include "simdrive/identity_log.h"
#include "simdrive/run_record.h"
#include "station/forms/main_window/main_form.h"
#include "station/sim/sim_usb_station.h"
#include "station/sim/station_sim.h"
#include "tests/operator/operator_life.h"
#include "ui/dialogs.h"

extern char** environ;

namespace rop {

namespace {

// The descriptor the second station reports on.
constexpr int kReportFd = 3;
// As in the life: station time at most a thousand times real time, stepped.
constexpr double kSpeed = 1000.0;
// Drives of the second station: two, in the ports the operator plugs direct drives into.
constexpr int kDrives = 2;
constexpr int kFirstHubPort = 8;
// Its operator waits this long for the drives to show before START, and for the run to end.
constexpr std::uint64_t kDiscoveryMs = 10'000;
constexpr std::uint64_t kRunBoundMs = 600'000;
// The last resort when its station time stands still.
constexpr auto kRealBound = std::chrono::seconds(240);

std::mutex g_report_mutex;

void Report(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_report_mutex);
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(kReportFd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
}

std::string Flat(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Runs the window's events until done() or until `station_ms` of station time have passed.
bool LoopFor(std::uint64_t station_ms, const std::function<bool()>& done) {
  const std::uint64_t deadline = platform::NowMs() + station_ms;
  const auto real_end = std::chrono::steady_clock::now() + kRealBound;
  while (!(done && done())) {
    if (platform::NowMs() >= deadline || std::chrono::steady_clock::now() >= real_end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    QTest::qWait(1);
  }
  return true;
}

}  // namespace

int SecondStationMain(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string folder = argv[2];
  const std::string name = argv[3];
  const long parent = std::strtol(argv[4], nullptr, 10);
  // The second station ends with the life that started it (a crash of the first station leaves
  // nothing of the second running into the next life).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) return 0;
  std::thread([] {
    std::this_thread::sleep_for(kRealBound);
    Report("FAILED the second station did not end within the real-time bound");
    ::_exit(1);
  }).detach();

  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int qt_argc = 1;
  static char qt_name[] = "random_operator";
  static char* qt_argv[] = {qt_name, nullptr};
  QApplication app(qt_argc, qt_argv);
  app.setQuitOnLastWindowClosed(false);
  qxui::LibraryMessageRoute message_route;
  platform::SetClockSpeed(kSpeed);
  platform::SetStepsWaitForThreads(true);
  static const bool echo = std::getenv("RANDOM_OPERATOR_TRACE") != nullptr;
  platform::SetTraceSink([](std::string_view line) {
    if (echo) {
      std::fprintf(stderr, "%llu [second station] %.*s", static_cast<unsigned long long>(platform::NowMs()),
                   static_cast<int>(line.size()), line.data());
    }
  });
  // The machine's devices as this station sees them: its own drives, the first station's named
  // locks (one machine), the shift's identity record.
  platform::sim::SimUsb usb;
  platform::UseSimBackend();
  platform::SetUsbTopology(&usb);
  platform::SetStorageEnumeration(&usb);
  platform::SetHidBus(&usb);
  platform::SetDeviceEvents(&usb);
  platform::SetNamedLockFolder(folder);
  simdrive::SetIdentityLogPath(folder + kIdentityLogName);
  simdrive::SetRunListener([](const std::string& key) { Report("RUN " + key); });
  const std::vector<station_sim::DrivePort> ports = station_sim::BuildHubTree(usb);

  // Every box takes its default answer, as an operator who presses Enter.
  qxui::ScopedScriptedDialogs dialogs;
  dialogs->SetShownFor(std::chrono::milliseconds(0));
  std::size_t said = 0;
  auto tell_boxes = [&] {
    const auto log = dialogs->Log();
    for (; said < log.size(); ++said) {
      if (log[said].kind == qxui::ScriptedDialogs::Asked::kMessage) Report("SAID " + Flat(log[said].text));
    }
  };
  // As the program starts: the window over the tool folder; a window that failed to start ends
  // the program before any drive is plugged.
  auto window = std::make_unique<TMainForm>(folder);
  tell_boxes();
  if (window->StartupLoadFailed()) {
    Report("REFUSED");
    window.reset();
    tell_boxes();
    Report("ENDED");
    ::_exit(0);
  }
  Report("UP");
  window->show();
  station_sim::UseWholeDieMap();
  std::vector<station_sim::StationDrive> drives;
  for (int i = 0; i < kDrives; ++i) {
    const int index = 2000 + i;
    drives.push_back(station_sim::MakeSlotDrive(index, StationOptions{}));
    Report("DRIVE " + name + static_cast<char>('a' + i) + " " + drives.back().firmware->DriveKey());
    const station_sim::DrivePort& port = ports[kFirstHubPort + i];
    usb.Plug(port.hub, port.port, station_sim::StationUsbDevice(index, drives.back().drive));
  }
  // The drives show, START, the run ends; then the operator closes the station.
  LoopFor(kDiscoveryMs, {});
  if (auto* start = window->findChild<QPushButton*>("ExecuteButton")) start->click();
  const bool back = LoopFor(kRunBoundMs, [&] { return window->State().Idle() && !window->Running(); });
  tell_boxes();
  if (!back) {
    Report("FAILED the second station did not come back to idle within " + std::to_string(kRunBoundMs / 1000) +
           " s of its station time");
    ::_exit(1);
  }
  window->close();
  window.reset();
  tell_boxes();
  Report("ENDED");
  ::_exit(0);
}

bool SecondStation::Start(const std::string& folder, const std::string& name, Hooks hooks, std::string& why) {
  // This very program, also when its file was replaced since it started (a build meanwhile).
  static const char kExe[] = "/proc/self/exe";
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    why = std::string("no pipe: ") + std::strerror(errno);
    return false;
  }
  const std::string parent = std::to_string(::getpid());
  std::vector<std::string> args = {"random_operator", kSecondStationFlag, folder, name, parent};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The report's write end is descriptor 3 of the station; nothing else of the life is passed on
  // (the life's own report would stay open in it).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kReportFd + 1);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, kExe, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    why = std::string("the program cannot be started: ") + std::strerror(spawned);
    return false;
  }
  auto state = std::make_shared<State>();
  state->hooks = std::move(hooks);
  state->pid = pid;
  state->fd = fds[0];
  state_ = state;
  std::thread([state] {
    std::string buffer;
    bool ended = false;
    bool failed = false;
    char chunk[4096];
    for (;;) {
      const ssize_t got = ::read(state->fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(got));
      for (std::size_t at; (at = buffer.find('\n')) != std::string::npos;) {
        const std::string line = buffer.substr(0, at);
        buffer.erase(0, at + 1);
        std::istringstream fields(line);
        std::string word;
        fields >> word;
        std::string rest;
        std::getline(fields, rest);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        if (word == "DRIVE") {
          std::istringstream parts(rest);
          std::string drive, key;
          parts >> drive >> key;
          if (state->hooks.drive) state->hooks.drive(drive, key);
        } else if (word == "RUN") {
          if (state->hooks.run) state->hooks.run(rest);
        } else if (word == "SAID") {
          if (state->hooks.said) state->hooks.said(rest);
        } else if (word == "FAILED") {
          failed = true;
          if (state->hooks.failed) state->hooks.failed(rest);
        } else if (word == "ENDED") {
          ended = true;
        }
      }
    }
    ::close(state->fd);
    int status = 0;
    while (::waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended && !failed && state->hooks.failed) {
      state->hooks.failed(WIFSIGNALED(status)
                              ? "the second station ended by signal " + std::to_string(WTERMSIG(status))
                              : "the second station ended with code " + std::to_string(WEXITSTATUS(status)) +
                                    " before its exit path");
    }
    state->ended = true;
  }).detach();
  return true;
}

}  // namespace rop
