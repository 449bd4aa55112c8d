#include "platform/child_programs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/trace_sink.h"

extern char** environ;

namespace platform {
namespace {

// A request is one datagram on the spawner's socket: a mode byte ('w' run and wait, 'd' start
// detached), the folder and each argument, each ended by a NUL; it carries the descriptor the
// answer (an int) is written to.
constexpr std::size_t kMaxRequest = 64 * 1024;
constexpr int kMaxArguments = 1024;

std::mutex g_start_mutex;
std::atomic<int> g_control{-1};

// Spawns argv with default signal handling, an empty signal mask, in folder; detached ones in a
// session of their own. Returns the child's pid or -1.
pid_t Spawn(char* const* argv, const char* folder, bool detached) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  if (folder != nullptr && folder[0] != '\0') posix_spawn_file_actions_addchdir_np(&actions, folder);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (detached) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[0], &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The spawner's handler of one request (a process of its own, so that requests run side by side).
[[noreturn]] void Handle(char* request, std::size_t size, int reply) {
  static char* argv[kMaxArguments + 1];
  const bool detached = request[0] == 'd';
  const char* folder = request + 1;
  std::size_t at = std::strlen(folder) + 2;
  int count = 0;
  while (at < size && count < kMaxArguments) {
    argv[count++] = request + at;
    at += std::strlen(request + at) + 1;
  }
  argv[count] = nullptr;
  int answer = -1;
  if (count > 0) {
    const pid_t pid = Spawn(argv, folder, detached);
    answer = pid < 0 ? -1 : detached ? 0 : WaitFor(pid);
  }
  while (::write(reply, &answer, sizeof answer) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

// The spawner: it holds only what the station had open when it was started (it closes the rest
// of that too), and serves requests until the station's end of its socket closes.
[[noreturn]] void Serve(int control) {
  if (control > 3) ::close_range(3, static_cast<unsigned>(control) - 1, 0);
  ::close_range(static_cast<unsigned>(control) + 1, ~0u, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGCHLD, SIG_IGN);  // the handlers are reaped by the kernel
  static char request[kMaxRequest + 1];
  for (;;) {
    alignas(cmsghdr) char control_buffer[CMSG_SPACE(sizeof(int))];
    iovec part{request, kMaxRequest};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control_buffer;
    message.msg_controllen = sizeof control_buffer;
    const ssize_t got = ::recvmsg(control, &message, MSG_CMSG_CLOEXEC);
    if (got == 0) ::_exit(0);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::_exit(1);
    }
    int reply = -1;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) std::memcpy(&reply, CMSG_DATA(header), sizeof reply);
    }
    if (reply < 0) continue;
    request[got] = '\0';
    if (got >= 2 && ::fork() == 0) {
      ::close(control);
      ::signal(SIGCHLD, SIG_DFL);
      Handle(request, static_cast<std::size_t>(got), reply);
    }
    ::close(reply);
  }
}

// argv as plain pointers for a spawn from this process.
std::vector<char*> Pointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Starts argv from this process itself (no spawner).
int SpawnHere(const std::vector<std::string>& argv, const std::string& folder, bool detached) {
  const pid_t pid = Spawn(Pointers(argv).data(), folder.c_str(), detached);
  if (pid < 0) return -1;
  if (!detached) return WaitFor(pid);
  std::thread([pid] { WaitFor(pid); }).detach();
  return 0;
}

// Asks the spawner; none when it cannot be asked (it is not started or has gone).
std::optional<int> AskSpawner(const std::vector<std::string>& argv, const std::string& folder, bool detached) {
  const int control = g_control.load();
  if (control < 0) return std::nullopt;
  std::string request(1, detached ? 'd' : 'w');
  request += folder;
  request += '\0';
  for (const std::string& arg : argv) {
    request += arg;
    request += '\0';
  }
  if (request.size() > kMaxRequest) return -1;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  alignas(cmsghdr) char control_buffer[CMSG_SPACE(sizeof(int))] = {};
  iovec part{request.data(), request.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control_buffer;
  message.msg_controllen = sizeof control_buffer;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &pair[1], sizeof(int));
  ssize_t sent;
  do {
    sent = ::sendmsg(control, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  ::close(pair[1]);
  if (sent < 0) {
    ::close(pair[0]);
    TraceOutput("child programs: the spawner does not answer; " + argv.front() + " is started by the station itself\n");
    return std::nullopt;
  }
  int answer = -1;
  ssize_t got;
  do {
    got = ::read(pair[0], &answer, sizeof answer);
  } while (got < 0 && errno == EINTR);
  ::close(pair[0]);
  return got == static_cast<ssize_t>(sizeof answer) ? answer : -1;
}

}  // namespace

bool StartChildSpawner() {
  std::lock_guard<std::mutex> lock(g_start_mutex);
  if (g_control.load() >= 0) return true;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return false;
  }
  if (pid == 0) {
    ::close(pair[0]);
    Serve(pair[1]);
  }
  ::close(pair[1]);
  g_control.store(pair[0]);
  return true;
}

bool ChildSpawnerRuns() { return g_control.load() >= 0; }

int RunChildProgram(const std::vector<std::string>& argv, const std::string& folder) {
  if (argv.empty()) return -1;
  if (const auto answer = AskSpawner(argv, folder, false)) return *answer;
  return SpawnHere(argv, folder, false);
}

bool StartChildProgram(const std::vector<std::string>& argv, const std::string& folder) {
  if (argv.empty()) return false;
  if (const auto answer = AskSpawner(argv, folder, true)) return *answer == 0;
  return SpawnHere(argv, folder, true) == 0;
}

}  // namespace platform
