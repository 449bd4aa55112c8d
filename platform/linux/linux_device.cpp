#include "platform/linux/linux_device.h"

#include "platform/linux/disk_guard.h"
#include "platform/clock.h"
#include "platform/trace_sink.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <tuple>
#include <vector>

namespace platform {
namespace {

constexpr std::uint32_t kMaxSense = 32;
// How often, and how long apart, a busy exclusive open that no other program explains is tried
// again: a fork's copy of a descriptor lives until the child starts its program.
constexpr int kBusyRetries = 50;
constexpr std::uint32_t kBusyRetryMs = 10;

// "nvme3" -> 3: the name of a controller, nothing else.
std::optional<std::uint32_t> NvmeController(const std::string& name) {
  if (name.rfind("nvme", 0) != 0 || name.size() == 4 || name.size() > 14) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 4; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The parent of a process as /proc/<pid>/stat gives it ("" when it cannot be read).
std::string ParentOf(const std::filesystem::path& process) {
  std::ifstream in(process / "stat");
  std::string stat;
  std::getline(in, stat);
  // "<pid> (<comm>) <state> <ppid> ...": the name may hold blanks and parentheses.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 1));
  std::string state, parent;
  rest >> state >> parent;
  return parent;
}

// "smartctl (pid 812)" for every other program's process that holds one of the nodes open (a
// device node by its device number, whatever file names it; any other file by itself); empty
// when none does (or /proc does not say). This process is the station itself, and so are the
// children it forked unless with_children: a child holds a copy of the station's descriptors
// until it starts its program. A child heard opening a node (or whose command reached the drive)
// is named as the station's child.
std::string OpenersOfNodes(const std::vector<std::string>& nodes, bool with_children = false) {
  namespace fs = std::filesystem;
  // (kind, number): 'b'/'c' with the device number, 'f' with the file's device and inode.
  std::vector<std::tuple<char, std::uint64_t, std::uint64_t>> keys;
  auto key_of = [](const struct stat& status) {
    if (S_ISBLK(status.st_mode)) return std::tuple<char, std::uint64_t, std::uint64_t>{'b', status.st_rdev, 0};
    if (S_ISCHR(status.st_mode)) return std::tuple<char, std::uint64_t, std::uint64_t>{'c', status.st_rdev, 0};
    return std::tuple<char, std::uint64_t, std::uint64_t>{'f', status.st_dev, status.st_ino};
  };
  for (const std::string& node : nodes) {
    struct stat status {};
    if (::stat(node.c_str(), &status) == 0) keys.push_back(key_of(status));
  }
  std::string names;
  if (keys.empty()) return names;
  const std::string own = std::to_string(::getpid());
  std::error_code ec;
  for (fs::directory_iterator process("/proc", ec), end; !ec && process != end; process.increment(ec)) {
    const std::string pid = process->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == own) continue;
    const bool child = ParentOf(process->path()) == own;
    if (child && !with_children) continue;
    std::error_code listed;
    for (fs::directory_iterator fd(process->path() / "fd", listed), last; !listed && fd != last; fd.increment(listed)) {
      struct stat status {};
      if (::stat(fd->path().c_str(), &status) != 0) continue;
      if (std::find(keys.begin(), keys.end(), key_of(status)) == keys.end()) continue;
      std::ifstream comm(process->path() / "comm");
      std::string name;
      std::getline(comm, name);
      names += (names.empty() ? "" : ", ") + name + " (pid " + pid + (child ? ", a child of the station" : "") + ")";
      break;
    }
  }
  return names;
}

// Opens of a held drive's nodes heard without a system call per request. The drive's inotify
// watch raises a real-time signal in the thread that sends the drive's commands (O_ASYNC,
// F_SETSIG, F_SETOWN_EX): the kernel queues it within the other program's open, before that
// program can send anything, and a queued signal's handler runs before its thread goes on after
// the system call it is in. So a flag the handler leaves clear after a request returned means no
// other program opened a node before the drive answered. The flag only says "read the watch":
// the watch's queue, which only the device reads, decides.
namespace heard {

constexpr int kSlots = 1024;          // watches by descriptor number; a higher one is read per request
std::atomic<bool> g_flag[kSlots];     // a signal came for the watch of that number
std::atomic<bool> g_all{false};       // a signal was lost (the kernel's queue of them was full)

int Signal() { return SIGRTMIN + 5; }

void OnSignal(int number, siginfo_t* info, void*) {
  // The kernel sends plain SIGIO, without the descriptor, when it cannot queue the signal: every
  // watch is read at its next request from then on.
  if (number == Signal() && info != nullptr && info->si_fd >= 0 && info->si_fd < kSlots) {
    g_flag[info->si_fd].store(true, std::memory_order_relaxed);
  } else {
    g_all.store(true, std::memory_order_relaxed);
  }
}

// Installs the handler for the signal and for SIGIO once; false when either has another handler
// (the process's own use of them is left alone, and watches are read per request).
bool Installed() {
  static const bool installed = [] {
    for (const int number : {Signal(), SIGIO}) {
      struct sigaction previous {};
      if (::sigaction(number, nullptr, &previous) != 0 || (previous.sa_flags & SA_SIGINFO) != 0 ||
          previous.sa_handler != SIG_DFL) {
        return false;
      }
    }
    struct sigaction action {};
    action.sa_sigaction = OnSignal;
    action.sa_flags = SA_SIGINFO;  // no SA_RESTART: an interrupted SG_IO is not sent again
    sigemptyset(&action.sa_mask);
    return ::sigaction(Signal(), &action, nullptr) == 0 && ::sigaction(SIGIO, &action, nullptr) == 0;
  }();
  return installed;
}

// The calling thread, by a number never reused (a thread id can be).
std::uint64_t ThreadToken() {
  static std::atomic<std::uint64_t> next{0};
  thread_local const std::uint64_t token = next.fetch_add(1) + 1;
  return token;
}

pid_t ThreadId() {
  thread_local const pid_t id = ::gettid();
  return id;
}

}  // namespace heard

// The count of commands the kernel has handed to a SCSI device so far, whoever sent them and by
// whatever node (its disk node, a partition's, its generic or bsg node, a node made elsewhere
// with its device number): the device's "iorequest_cnt", which sysfs writes in hex. Read from a
// descriptor kept open on it; none when it cannot be read. Only its low 32 bits are kept (the
// kernel counts in an int).
std::optional<std::uint32_t> ReadCommandCount(int fd) {
  char text[32];
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 16);
  if (errno != 0 || end == text || (*end != '\0' && *end != '\n')) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

class LinuxDevice : public Device {
 public:
  // watch: an inotify descriptor watching the drive's disk node for other programs' opens (-1
  // for none); owned.
  // watched: the nodes the watch listens on (the disk node first).
  // counter: a descriptor of the SCSI device's command count (-1 for none); owned. With it each
  // request's completion is proven to be the station's own by the count, and the watch only
  // names who opened the drive.
  LinuxDevice(int fd, std::string path, std::string sysfs_root, int watch = -1, std::vector<std::string> watched = {},
              int counter = -1)
      : fd_(fd), watch_(watch), counter_(counter), path_(std::move(path)), watched_(std::move(watched)),
        sysfs_root_(std::move(sysfs_root)) {
    if (counter_ < 0) return;
    if (const auto now = ReadCommandCount(counter_)) {
      counted_ = *now;
    } else {
      ::close(counter_);
      counter_ = -1;
    }
  }
  ~LinuxDevice() override {
    ::close(fd_);
    if (counter_ >= 0) ::close(counter_);
    if (watch_ < 0) return;
    if (signalled_) ::fcntl(watch_, F_SETFL, ::fcntl(watch_, F_GETFL) & ~O_ASYNC);
    ::close(watch_);
  }

  // From now on the watch is heard by signal (a held drive): no read of it per request. False
  // where that cannot be set up; the watch is then read after each request.
  bool HearBySignal() {
    // A counted drive needs no signal: the count proves each completion, and a signal that came
    // while the thread waits in SG_IO would end the request under way (the generic node's wait
    // is interruptible), so a look that sends nothing would cost a command.
    if (counter_ >= 0) return false;
    if (watch_ < 0 || watch_ >= heard::kSlots || !heard::Installed()) return false;
    const int flags = ::fcntl(watch_, F_GETFL);
    if (flags < 0 || ::fcntl(watch_, F_SETSIG, heard::Signal()) != 0) return false;
    signalled_ = true;
    owner_ = 0;
    SendFrom();
    if (signalled_ && ::fcntl(watch_, F_SETFL, flags | O_ASYNC) != 0) signalled_ = false;
    return signalled_;
  }

  // The calling thread sends the next requests: the watch's signal goes to it. An open heard
  // before (its signal sent to the thread that sent the last ones) is found by a read of the
  // watch at the next request.
  void SendFrom() {
    if (!signalled_ || owner_ == heard::ThreadToken()) return;
    f_owner_ex owner{F_OWNER_TID, heard::ThreadId()};
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, heard::Signal());
    sigaddset(&signals, SIGIO);
    heard::g_flag[watch_].store(true, std::memory_order_relaxed);
    if (::fcntl(watch_, F_SETOWN_EX, &owner) != 0 || ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr) != 0) {
      signalled_ = false;
      return;
    }
    owner_ = heard::ThreadToken();
  }

  ScsiResult Scsi(const ScsiRequest& request) override {
    if (counter_ >= 0) return CountedScsi(request);
    // A bridge keeps one command waiting between a tunnelled command's phases: a command of
    // another program that opened the disk meanwhile may have taken its place. Nothing more is
    // sent once that happened, and the request under way fails rather than hand back what may
    // be the other command's data.
    // The watch is looked at before a request and after it: an open heard there fails that
    // request and every later one, so a request sent after another program's open never
    // completes. Heard by signal, looking is a load of the handler's flag; otherwise the watch is
    // read after each request.
    if (Heard(false)) return Crossed();
    ScsiResult out = SendScsi(request);
    if (Heard(true)) return Crossed();
    return out;
  }

  NvmeResult Nvme(const NvmeRequest& request) override {
    nvme_passthru_cmd command = BuildNvmePassthru(request);
    const unsigned long code = request.queue == NvmeQueue::Admin ? NVME_IOCTL_ADMIN_CMD : NVME_IOCTL_IO_CMD;
    const int result = ::ioctl(fd_, code, &command);
    NvmeResult out;
    if (result < 0) {
      out.error = NvmeIoctlError(errno);
      return out;
    }
    out.ok = true;
    out.status = static_cast<std::uint16_t>(result & 0x7FF);
    out.dword0 = command.result;
    return out;
  }

  StorageQueryResult QueryStorage(const StorageQuery& query) override {
    nvme_passthru_cmd command = BuildQueryPassthru(query);
    const int result = ::ioctl(fd_, NVME_IOCTL_ADMIN_CMD, &command);
    StorageQueryResult out;
    if (result < 0) {
      out.error = NvmeIoctlError(errno);
      return out;
    }
    // Unlike the driver's own query, a completion with an error status is a failure here.
    out.status = static_cast<std::uint16_t>(result & 0x7FF);
    out.ok = result == 0;
    out.error = out.ok ? kErrorNone : kErrorIo;
    // The length of what the drive sent: the page's own size for a page of known size.
    out.data_length = out.ok ? command.data_len : 0;
    return out;
  }

  int Fd() const { return fd_; }
  // True when the drive's command count proves each completion.
  bool Counted() const { return counter_ >= 0; }

  DeviceNumberResult DeviceNumber() override {
    DeviceNumberResult out;
    const auto number = DeviceNumberFromSysfs(path_, sysfs_root_);
    if (!number) {
      out.error = kErrorNoDevice;
      return out;
    }
    out.ok = true;
    out.number = *number;
    return out;
  }

 private:
  // True once another program opened a node of the drive since this device was opened; a watch
  // not heard by signal is read only after a request (after).
  bool Heard(bool after) {
    if (crossed_) return true;
    if (watch_ < 0) return false;
    if (!signalled_) return after && OtherOpener();
    if (!heard::g_flag[watch_].exchange(false, std::memory_order_relaxed) &&
        !heard::g_all.load(std::memory_order_relaxed)) {
      return false;
    }
    return OtherOpener();
  }
  // Reads the watch: true once another program opened a node of the drive.
  bool OtherOpener() {
    if (crossed_) return true;
    if (watch_ < 0) return false;
    alignas(inotify_event) char events[512];
    const ssize_t got = ::read(watch_, events, sizeof events);
    if (got <= 0) return false;
    crossed_ = true;
    const std::string who = OpenersOfNodes(watched_, true);
    TraceOutput("######### - " + (watched_.empty() ? path_ : watched_.front()) +
                ": another program opened the drive during the station's command" +
                (who.empty() ? std::string() : " (" + who + ")") + "; the command fails\n");
    return true;
  }
  // A request of a drive whose command count is read: the kernel counts every command it hands
  // to the SCSI device, from any program and through any node. The station's request came back
  // as its own only when the count moved by exactly that request: by one when it came back
  // answered, by at most one when it failed (the kernel may have taken it before it failed), not
  // at all when it was never sent. A program that opens a node of the drive and sends nothing (udev's daemon
  // handling an event, a disk guard's probe, a second station or the utility listing drives)
  // moves nothing and fails nothing; one whose command reached the drive during the station's
  // fails the station's request and every later one of the device, whatever node it used.
  ScsiResult CountedScsi(const ScsiRequest& request) {
    if (crossed_) return Crossed();
    bool sent = false;
    ScsiResult out = SendScsi(request, &sent);
    const auto now = ReadCommandCount(counter_);
    const std::uint32_t moved = now ? *now - counted_ : 0;
    if (now) counted_ = *now;
    if (now && (out.ok ? moved == 1 : moved <= (sent ? 1u : 0u))) return out;
    crossed_ = true;
    if (!now) {
      TraceOutput("######### - " + path_ + ": the drive's command count cannot be read (it left?); the command fails\n");
      ScsiResult failed;
      failed.error = kErrorNoDevice;
      return failed;
    }
    // The watch says whether a node this station watches was opened meanwhile; /proc names who
    // still has one open.
    bool opened = false;
    if (watch_ >= 0) {
      alignas(inotify_event) char events[512];
      while (::read(watch_, events, sizeof events) > 0) opened = true;
    }
    const std::string who = OpenersOfNodes(watched_, true);
    const std::uint32_t others = (out.ok || sent) && moved > 0 ? moved - 1 : moved;
    TraceOutput("######### - " + (watched_.empty() ? path_ : watched_.front()) +
                ": another program's command reached the drive during the station's command (" +
                (!who.empty() ? who
                 : opened   ? std::string("a program that has closed the drive's node again")
                            : std::string("through a node this station does not watch: another node with the "
                                          "drive's device number, in a container or made with mknod")) +
                "; " + std::to_string(others) + " not the station's); the command fails\n");
    return Crossed();
  }
  static ScsiResult Crossed() {
    ScsiResult refused;
    refused.error = kErrorBusy;
    return refused;
  }
  // sent: set once the request goes to the kernel.
  ScsiResult SendScsi(const ScsiRequest& request, bool* sent = nullptr) {
    // The kernel refuses a transfer above the device's limit before sending anything (sd with
    // EIO, sg with EINVAL); say so, and refuse it the same way for both nodes.
    if (!limit_known_) {
      limit_ = MaxTransferBytesFromSysfs(path_, sysfs_root_);
      limit_known_ = true;
    }
    if (limit_ && request.data.size() > *limit_ && RaiseMaxTransferInSysfs(path_, sysfs_root_, request.data.size())) {
      // A USB-storage disk at high speed starts at 120 KiB per command, below what the vendor
      // commands move; its driver lets the limit be raised (as root).
      TraceOutput("######### - " + path_ + ": the host's limit raised from " + std::to_string(*limit_) +
                  " bytes for a transfer of " + std::to_string(request.data.size()) + " bytes\n");
      limit_ = MaxTransferBytesFromSysfs(path_, sysfs_root_);
    }
    if (limit_ && request.data.size() > *limit_) {
      TraceOutput("######### - " + path_ + ": a transfer of " + std::to_string(request.data.size()) +
                  " bytes is above the host's limit of " + std::to_string(*limit_) + " bytes for this device\n");
      ScsiResult refused;
      refused.error = kErrorInvalid;
      return refused;
    }
    // The data moves through a page-aligned buffer of the backend's own: the block layer maps a
    // caller's buffer as it lies, and a buffer that crosses a page at an offset that is not a
    // whole number of USB packets makes a scatter list that some host controllers refuse (the
    // transfer then fails as a host error and the kernel resets the bridge).
    // The buffer is kept for the device's later requests (a held drive's whole run).
    ScsiRequest aligned = request;
    if (!request.data.empty()) {
      const std::size_t size = (request.data.size() + 4095) / 4096 * 4096;
      if (size > bounce_size_) {
        bounce_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(4096, size)));
        bounce_size_ = bounce_ ? size : 0;
      }
      if (!bounce_) {
        ScsiResult failed;
        failed.error = kErrorNoMemory;
        return failed;
      }
      if (request.direction == DataDirection::ToDevice) std::memcpy(bounce_.get(), request.data.data(), request.data.size());
      aligned.data = std::span<std::uint8_t>(bounce_.get(), request.data.size());
    }
    std::uint8_t sense[kMaxSense] = {};
    sg_io_hdr_t header = BuildSgIo(aligned, sense);
    const int result = ::ioctl(fd_, SG_IO, &header);
    const int failed = result < 0 ? errno : 0;
    // The kernel refuses a request it cannot take before it sends anything; any other failure
    // (an interrupted wait, a device that left) may come after the command went out.
    if (sent != nullptr) {
      *sent = result >= 0 || !(failed == ENOTTY || failed == EINVAL || failed == EFAULT || failed == ENOMEM ||
                               failed == EPERM || failed == EACCES || failed == EBADF);
    }
    ScsiResult out = SgIoResult(header, result, failed, sense);
    if (out.ok && request.direction == DataDirection::FromDevice && !request.data.empty()) {
      std::memcpy(request.data.data(), bounce_.get(), std::min<std::size_t>(out.bytes_moved, request.data.size()));
    }
    return out;
  }

  int fd_;
  int watch_ = -1;
  int counter_ = -1;
  std::uint32_t counted_ = 0;  // the command count after the last request
  std::string path_;
  std::vector<std::string> watched_;
  std::string sysfs_root_;
  bool crossed_ = false;
  bool signalled_ = false;   // the watch is heard by signal
  std::uint64_t owner_ = 0;  // the thread its signal goes to (heard::ThreadToken)
  std::unique_ptr<std::uint8_t, decltype(&std::free)> bounce_{nullptr, &std::free};
  std::size_t bounce_size_ = 0;
  bool limit_known_ = false;
  std::optional<std::uint64_t> limit_;
};

}  // namespace

sg_io_hdr_t BuildSgIo(const ScsiRequest& request, std::uint8_t* sense) {
  sg_io_hdr_t header;
  std::memset(&header, 0, sizeof header);
  header.interface_id = 'S';
  header.cmd_len = std::min<std::uint8_t>(request.cdb_length, 16);
  header.cmdp = const_cast<unsigned char*>(request.cdb.data());
  header.mx_sb_len = kMaxSense;
  header.sbp = sense;
  header.timeout = request.timeout_s * 1000;
  header.dxfer_len = static_cast<unsigned int>(request.data.size());
  header.dxferp = request.data.empty() ? nullptr : request.data.data();
  if (request.data.empty() || request.direction == DataDirection::None) {
    header.dxfer_direction = SG_DXFER_NONE;
    header.dxfer_len = 0;
    header.dxferp = nullptr;
  } else {
    header.dxfer_direction = request.direction == DataDirection::ToDevice ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
  }
  return header;
}

ScsiResult SgIoResult(const sg_io_hdr_t& header, int ioctl_result, int errno_value, const std::uint8_t* sense) {
  ScsiResult out;
  if (ioctl_result < 0) {
    out.error = errno_value != 0 ? errno_value : kErrorIo;
    return out;
  }
  // The host adapter or its driver failing the transfer is a failed request; a device status
  // (CHECK CONDITION and the like) is a completed one that the caller judges.
  constexpr unsigned kDriverSense = 0x08;
  if (header.host_status != 0 || (header.driver_status & ~kDriverSense) != 0) {
    out.error = header.host_status == 0x03 ? kErrorTimedOut : kErrorIo;  // DID_TIME_OUT
    return out;
  }
  out.ok = true;
  out.scsi_status = header.status;
  out.sense_length = std::min<std::uint8_t>(header.sb_len_wr, kMaxSense);
  if (sense != nullptr) std::memcpy(out.sense.data(), sense, out.sense_length);
  const int resid = std::clamp<int>(header.resid, 0, static_cast<int>(header.dxfer_len));
  out.bytes_moved = header.dxfer_len - static_cast<unsigned>(resid);
  return out;
}

int NvmeIoctlError(int errno_value) {
  if (errno_value == EINTR) return kErrorTimedOut;
  return errno_value != 0 ? errno_value : kErrorIo;
}

nvme_passthru_cmd BuildNvmePassthru(const NvmeRequest& request) {
  nvme_passthru_cmd command;
  std::memset(&command, 0, sizeof command);
  const std::uint32_t dword0 = CommandDword(request.command, 0);
  command.opcode = static_cast<std::uint8_t>(dword0);
  command.flags = static_cast<std::uint8_t>(dword0 >> 8);
  command.nsid = CommandDword(request.command, 1);
  command.cdw2 = CommandDword(request.command, 2);
  command.cdw3 = CommandDword(request.command, 3);
  command.addr = reinterpret_cast<std::uintptr_t>(request.data.empty() ? nullptr : request.data.data());
  command.data_len = static_cast<std::uint32_t>(request.data.size());
  command.cdw10 = CommandDword(request.command, 10);
  command.cdw11 = CommandDword(request.command, 11);
  command.cdw12 = CommandDword(request.command, 12);
  command.cdw13 = CommandDword(request.command, 13);
  command.cdw14 = CommandDword(request.command, 14);
  command.cdw15 = CommandDword(request.command, 15);
  command.timeout_ms = request.timeout_s * 1000;
  return command;
}

nvme_passthru_cmd BuildQueryPassthru(const StorageQuery& query) {
  nvme_passthru_cmd command;
  std::memset(&command, 0, sizeof command);
  command.addr = reinterpret_cast<std::uintptr_t>(query.data.data());
  command.data_len = static_cast<std::uint32_t>(query.data.size());
  command.timeout_ms = 10'000;
  if (query.kind == StorageQueryKind::Identify) {
    command.opcode = 0x06;
    command.nsid = query.request_sub_value;
    command.cdw10 = query.request_value & 0xFF;
  } else {
    const std::uint32_t bytes = QueryLogPageBytes(query.request_value & 0xFF, query.data.size());
    command.data_len = bytes;
    const std::uint32_t dwords_minus_one = bytes / 4 - 1;
    command.opcode = 0x02;
    command.nsid = 0xFFFFFFFFu;
    command.cdw10 = (query.request_value & 0xFF) | (dwords_minus_one & 0xFFFF) << 16;
    command.cdw11 = dwords_minus_one >> 16;
  }
  return command;
}

std::string SysfsBlockName(const std::string& device_path, const std::string& sysfs_root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path block = fs::path(sysfs_root) / "class" / "block";
  struct stat status {};
  if (::stat(device_path.c_str(), &status) == 0 && S_ISBLK(status.st_mode)) {
    const std::string number = std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev));
    const fs::path folder = fs::canonical(fs::path(sysfs_root) / "dev" / "block" / number, ec);
    if (ec) return {};
    const std::string name = folder.filename().string();
    return fs::exists(block / name, ec) ? name : std::string();
  }
  fs::path resolved = fs::weakly_canonical(device_path, ec);
  if (ec) resolved = device_path;
  const std::string name = resolved.filename().string();
  if (name.empty() || name == "." || name == "..") return {};
  if (fs::exists(block / name, ec)) return name;
  // A node in a folder of /dev: "<folder>!<name>".
  const std::string nested = resolved.parent_path().filename().string() + "!" + name;
  if (resolved.parent_path().parent_path().filename() == "dev" && fs::exists(block / nested, ec)) return nested;
  return {};
}

std::optional<std::uint32_t> DeviceNumberFromSysfs(const std::string& device_path, const std::string& sysfs_root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(device_path, ec);
  if (ec) resolved = device_path;
  const fs::path root(sysfs_root);
  // A controller's character device.
  const std::string controller = resolved.filename().string();
  if (!controller.empty() && fs::exists(root / "class" / "nvme" / controller, ec)) return NvmeController(controller);
  const std::string name = SysfsBlockName(device_path, sysfs_root);
  if (name.empty()) return std::nullopt;
  fs::path disk = fs::canonical(root / "class" / "block" / name, ec);
  if (ec) return std::nullopt;
  // A partition sits inside the folder of its disk.
  if (fs::exists(disk / "partition", ec)) disk = disk.parent_path();
  // A namespace's "device" leads to its controller (nvme<N>), or with the kernel's native
  // multipath to its subsystem (nvme-subsys<K>), whose folder lists the controllers.
  const std::string device = fs::read_symlink(disk / "device", ec).filename().string();
  if (ec) return std::nullopt;
  if (auto number = NvmeController(device)) return number;
  if (device.rfind("nvme-subsys", 0) != 0) return std::nullopt;
  std::optional<std::uint32_t> first;
  for (const auto& entry : fs::directory_iterator(root / "class" / "nvme-subsystem" / device, ec)) {
    const auto number = NvmeController(entry.path().filename().string());
    if (number && (!first || *number < *first)) first = number;
  }
  return first;
}

namespace {

// The sysfs folder of the disk a disk, a partition of it or an sg node belongs to; empty when
// sysfs does not know it.
std::filesystem::path DiskFolder(const std::string& device_path, const std::string& sysfs_root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(device_path, ec);
  if (ec) resolved = device_path;
  const std::string name = resolved.filename().string();
  if (name.empty()) return {};
  const fs::path root(sysfs_root);
  fs::path disk;
  if (const std::string block = SysfsBlockName(device_path, sysfs_root); !block.empty()) {
    disk = fs::canonical(root / "class" / "block" / block, ec);
    if (!ec && fs::exists(disk / "partition", ec)) disk = disk.parent_path();
  } else if (fs::exists(root / "class" / "scsi_generic" / name / "device" / "block", ec)) {
    // An sg node: the disk of the same SCSI device.
    for (const auto& entry : fs::directory_iterator(root / "class" / "scsi_generic" / name / "device" / "block", ec)) {
      disk = entry.path();
    }
  }
  return disk;
}

std::string ReadSysfsLine(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (in) std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

// True when the node fd holds is the tied disk, a partition of it or the generic node of its
// SCSI device, found by the node's device number (/sys/dev/<kind>/<major>:<minor>). A file that
// is no device node is left to the path's checks.
bool NodeBelongsTo(int fd, const DiskTie& tie, const std::string& sysfs_root) {
  namespace fs = std::filesystem;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  const bool block = S_ISBLK(status.st_mode);
  if (!block && !S_ISCHR(status.st_mode)) return true;
  const std::string number = std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev));
  std::error_code ec;
  const fs::path folder = fs::canonical(fs::path(sysfs_root) / "dev" / (block ? "block" : "char") / number, ec);
  if (ec) return false;
  const fs::path disk(tie.disk);
  if (block) return folder == disk || folder.parent_path() == disk;
  // <SCSI device>/scsi_generic/sgN beside <SCSI device>/block/sdX.
  return folder.parent_path().filename() == "scsi_generic" &&
         folder.parent_path().parent_path() == disk.parent_path().parent_path();
}

}  // namespace

std::optional<DiskTie> DiskTieOf(const std::string& device_path, const std::string& sysfs_root) {
  namespace fs = std::filesystem;
  const fs::path found = DiskFolder(device_path, sysfs_root);
  if (found.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path disk = fs::canonical(found, ec);
  if (ec) return std::nullopt;
  DiskTie tie;
  tie.disk = disk.string();
  tie.number = ReadSysfsLine(disk / "dev");
  if (tie.number.empty()) return std::nullopt;
  tie.sequence = ReadSysfsLine(disk / "diskseq");
  const fs::path root = fs::weakly_canonical(sysfs_root, ec);
  for (fs::path at = disk.parent_path(); at.has_relative_path() && at != root; at = at.parent_path()) {
    const std::string name = at.filename().string();
    if (name.find(':') != std::string::npos || !fs::exists(at / "busnum", ec) || !fs::exists(at / "devnum", ec)) continue;
    tie.usb = at.string();
    tie.usb_address = ReadSysfsLine(at / "busnum") + ":" + ReadSysfsLine(at / "devnum");
    break;
  }
  // Read once more: a disk that left while it was read has no folder now.
  if (!fs::exists(disk / "dev", ec)) return std::nullopt;
  return tie;
}

namespace {

bool StillTied(const DiskTie& tie, const std::string& path, const std::string& sysfs_root, int fd) {
  const auto now = DiskTieOf(path, sysfs_root);
  if (!now || !(*now == tie)) return false;
  return fd < 0 || NodeBelongsTo(fd, tie, sysfs_root);
}

}  // namespace

bool LeadsToTiedDisk(const DiskTies* ties, const std::string& path, const std::string& sysfs_root, int fd) {
  const auto tie = ties != nullptr ? ties->Find(path) : std::nullopt;
  return !tie || StillTied(*tie, path, sysfs_root, fd);
}

void DiskTies::Tie(const std::string& device_path, DiskTie tie) {
  std::lock_guard<std::mutex> lock(mutex_);
  ties_[device_path] = std::move(tie);
}

void DiskTies::Untie(const std::string& device_path) {
  std::lock_guard<std::mutex> lock(mutex_);
  ties_.erase(device_path);
}

std::optional<DiskTie> DiskTies::Find(const std::string& device_path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = ties_.find(device_path);
  if (it == ties_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> SysfsNumber(const std::string& text) {
  // sysfs ends a value with one newline; anything else around or inside the digits (a unit, a
  // sign, a second value) makes it something other than the number.
  const std::size_t end = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
  if (end == 0 || end > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint32_t> SysfsDeviceNode(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto major = SysfsNumber(text.substr(0, colon));
  const auto minor = SysfsNumber(text.substr(colon + 1));
  if (text.substr(0, colon).find('\n') != std::string::npos || !major || !minor || *major > 0xFFF || *minor > 0xFFFFF) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*major << 20 | *minor);
}

std::optional<std::uint64_t> MaxTransferBytesFromSysfs(const std::string& device_path, const std::string& sysfs_root) {
  const std::filesystem::path disk = DiskFolder(device_path, sysfs_root);
  if (disk.empty()) return std::nullopt;
  std::ifstream in(disk / "queue" / "max_hw_sectors_kb", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(64, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  const auto kib = SysfsNumber(text);
  if (!kib || *kib == 0 || *kib > UINT64_MAX / 1024) return std::nullopt;
  return *kib * 1024;
}

PassThroughNode PassThroughNodeOf(const std::string& device_path, const std::string& sysfs_root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(device_path, ec);
  if (ec) resolved = device_path;
  const std::string name = SysfsBlockName(device_path, sysfs_root);
  if (name.empty()) {
    // A block device sysfs does not tie is still never opened for writing.
    struct stat status {};
    const bool block_node = ::stat(device_path.c_str(), &status) == 0 && S_ISBLK(status.st_mode);
    return {device_path, !block_node};
  }
  fs::path disk = fs::canonical(fs::path(sysfs_root) / "class" / "block" / name, ec);
  if (ec) return {device_path, false};
  if (fs::exists(disk / "partition", ec)) disk = disk.parent_path();
  // The SCSI device's generic node, beside the disk's node in /dev.
  std::vector<std::string> generic;
  for (fs::directory_iterator it(disk / "device" / "scsi_generic", ec), end; !ec && it != end; it.increment(ec)) {
    generic.push_back(it->path().filename().string());
  }
  if (generic.size() == 1) {
    // Generic nodes lie in /dev itself, also for a disk whose node lies in a folder of it.
    fs::path dev = resolved.parent_path();
    if (name.find('!') != std::string::npos) dev = dev.parent_path();
    const fs::path node = dev / generic.front();
    if (fs::exists(node, ec)) return {node.string(), true};
  }
  return {device_path, false};
}

bool RaiseMaxTransferInSysfs(const std::string& device_path, const std::string& sysfs_root, std::uint64_t bytes) {
  const std::filesystem::path disk = DiskFolder(device_path, sysfs_root);
  if (disk.empty() || bytes == 0) return false;
  // Never beyond 1 MiB, the most usb-storage itself gives a disk (at SuperSpeed): a larger
  // transfer is refused as before.
  // Whole pages: sysfs reports the limit in KiB, and the block layer maps pages.
  const std::uint64_t sectors = (bytes + 4095) / 4096 * 8;
  if (sectors > 2048) return false;
  std::error_code ec;
  const std::filesystem::path attribute = disk / "device" / "max_sectors";
  if (!std::filesystem::exists(attribute, ec)) return false;
  {
    std::ofstream out(attribute);
    if (!out) return false;
    out << sectors << "\n";
    out.flush();
    if (!out) return false;
  }
  const auto now = MaxTransferBytesFromSysfs(device_path, sysfs_root);
  return now && *now >= bytes;
}

namespace {

std::string WholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The disk's partitions and what is stacked on the disk and on each of them, by name.
std::string StackNames(const std::filesystem::path& disk) {
  namespace fs = std::filesystem;
  std::string names;
  auto holders = [&](const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir / "holders", ec), end; !ec && it != end; it.increment(ec)) {
      names += " " + it->path().filename().string();
    }
  };
  holders(disk);
  std::error_code ec;
  for (fs::directory_iterator it(disk, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (!fs::exists(it->path() / "partition", ignored)) continue;
    names += "\n" + it->path().filename().string() + ":";
    holders(it->path());
  }
  return names;
}

}  // namespace

std::optional<std::string> LinuxDeviceBackend::Refusal(const std::string& path, const std::string& node,
                                                       const DiskTie* tie) {
  // An untied disk gets the whole look, the claim probe included.
  if (tie == nullptr) return guard_->Refusal(node, true);
  const std::string grounds = node + '\0' + WholeFile(guard_->Files().mountinfo) + '\0' +
                              WholeFile(guard_->Files().swaps) + '\0' + StackNames(tie->disk);
  std::optional<std::optional<std::string>> kept;
  {
    std::lock_guard<std::mutex> lock(verdicts_mutex_);
    const auto it = verdicts_.find(path);
    if (it != verdicts_.end() && it->second.grounds == grounds) kept = it->second.refusal;
  }
  if (!kept) {
    kept = guard_->Refusal(node, false);
    std::lock_guard<std::mutex> lock(verdicts_mutex_);
    verdicts_[path] = Verdict{grounds, *kept};
  }
  if (*kept) return *kept;
  // A claim (a pool imported, a file system or an array taking the disk) leaves no trace in the
  // grounds above, so it is probed at every open: an exclusive open of the disk's nodes, which
  // fails before the disk's driver is called when something holds it, and otherwise sends a disk
  // of fixed media nothing. A disk of removable media would be sent a media check; its claims
  // are probed by discovery only.
  if (ReadSysfsLine(std::filesystem::path(tie->disk) / "removable") == "1") return std::nullopt;
  return guard_->ClaimRefusal(tie->disk);
}

namespace {

// The nodes besides its generic node through which programs reach a tied drive: its disk node
// (the path, its links followed), its partitions' nodes beside it and its SCSI device's bsg node
// (<dev>/bsg/<H:C:T:L>).
std::vector<std::string> DriveNodes(const std::string& path, const DiskTie& tie) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path disk_node = fs::weakly_canonical(path, ec);
  if (ec) disk_node = path;
  std::vector<std::string> nodes = {disk_node.string()};
  const fs::path disk(tie.disk);
  for (fs::directory_iterator it(disk, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (fs::exists(it->path() / "partition", ignored)) {
      nodes.push_back((disk_node.parent_path() / it->path().filename()).string());
    }
  }
  std::error_code listed;
  for (fs::directory_iterator it(disk.parent_path().parent_path() / "bsg", listed), end; !listed && it != end;
       it.increment(listed)) {
    nodes.push_back((disk_node.parent_path() / "bsg" / it->path().filename()).string());
  }
  return nodes;
}

}  // namespace

std::unique_ptr<Device> LinuxDeviceBackend::OpenNode(const std::string& path, int* error,
                                                     std::optional<DiskTie>* tie_out) {
  // A path discovery handed out leads only to the disk it found: a disk that took its name since
  // (or the same drive back after it left the bus) is refused before anything is opened.
  const std::optional<DiskTie> tie = ties_ != nullptr ? ties_->Find(path) : std::nullopt;
  if (tie_out != nullptr) *tie_out = tie;
  auto refuse_moved = [&] {
    TraceOutput("######### - " + path + " not opened: it no longer leads to the disk discovery found\n");
    if (error != nullptr) *error = kErrorNoDevice;
    return nullptr;
  };
  if (tie && !StillTied(*tie, path, sysfs_root_, -1)) return refuse_moved();
  const PassThroughNode node = PassThroughNodeOf(path, sysfs_root_);
  if (guard_ != nullptr) {
    // The guard judges the node that is opened; a generic node is tied to the disk of its SCSI
    // device, the disk the path names.
    if (const auto refusal = Refusal(path, node.path, tie ? &*tie : nullptr)) {
      TraceOutput("######### - " + path + (node.path != path ? " (" + node.path + ")" : std::string()) +
                  " not opened: it " + *refusal + "\n");
      if (error != nullptr) *error = EACCES;
      return nullptr;
    }
  }
  // A discovered drive's generic node is held exclusively for the command sequence: the kernel
  // refuses it to every other program meanwhile, and refuses it to the station while another
  // program holds it (SG_IO itself still waits for its command).
  const bool exclusive = tie && node.path != path && node.writable;
  const int flags = (node.writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | (exclusive ? O_EXCL | O_NONBLOCK : 0);
  int fd = ::open(node.path.c_str(), flags);
  // The node is busy while any descriptor of an earlier open lives on: a child of the station
  // forked by a library keeps a copy of one until it starts its program, and the station's own
  // other threads may hold it for a moment. That is no other program: the open is tried again
  // until only another program's hold (named) or a hold that stays keeps it busy.
  std::string who;
  for (int attempt = 0; fd < 0 && errno == EBUSY && exclusive; ++attempt) {
    who = OpenersOfNodes({node.path});
    if (!who.empty() || attempt == kBusyRetries) {
      errno = EBUSY;
      break;
    }
    SleepMs(kBusyRetryMs);
    fd = ::open(node.path.c_str(), flags);
  }
  if (fd < 0) {
    const int failed = errno;
    if (failed == EBUSY) {
      TraceOutput("######### - " + node.path + " not opened: " +
                  (who.empty() ? std::string("it stays held exclusively, by no other program this station can see "
                                             "(another user's, or the station's own)")
                               : "another program holds it (" + who + ")") +
                  "\n");
    } else if (failed == EACCES || failed == EPERM) {
      TraceOutput("######### - " + node.path + " not opened: no permission (a station needs root, or the disk group for the generic nodes)\n");
    }
    if (error != nullptr) *error = failed;
    return nullptr;
  }
  node_opens_.fetch_add(1);
  // The descriptor stays with the device it was opened on (it fails once that device leaves), so
  // a node that is the tied disk's, opened while the path still led to it, is the right one.
  if (tie && !StillTied(*tie, path, sysfs_root_, fd)) {
    ::close(fd);
    return refuse_moved();
  }
  // Other programs reach the drive through its disk node too (SG_IO on /dev/sdX): each open of
  // it from now on is heard, and fails the sequence's commands.
  // Its partitions' nodes and its SCSI device's bsg node reach it too.
  int watch = -1;
  std::vector<std::string> watched;
  if (tie) {
    watched = DriveNodes(path, *tie);
    watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch >= 0 && ::inotify_add_watch(watch, watched.front().c_str(), IN_OPEN) < 0) {
      ::close(watch);
      watch = -1;
    }
    for (std::size_t i = 1; watch >= 0 && i < watched.size(); ++i) ::inotify_add_watch(watch, watched[i].c_str(), IN_OPEN);
  }
  // The SCSI device's command count (<SCSI device>/iorequest_cnt beside its block folder), read
  // from here on: a drive that is no SCSI device (an NVMe namespace) has none.
  int counter = -1;
  if (tie) {
    const std::filesystem::path count = std::filesystem::path(tie->disk).parent_path().parent_path() / "iorequest_cnt";
    counter = ::open(count.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (error != nullptr) *error = kErrorNone;
  return std::make_unique<LinuxDevice>(fd, node.path, sysfs_root_, watch, std::move(watched), counter);
}

// A drive held for a run: its node, opened once, and the tie it was opened on.
struct LinuxDeviceBackend::HeldNode {
  ~HeldNode() {
    device.reset();
    if (lock >= 0) ::close(lock);  // the disk's lock goes last, once nothing of the hold is open
  }
  std::string path;
  DiskTie tie;
  std::unique_ptr<LinuxDevice> device;
  int lock = -1;                          // the whole disk's node, locked exclusively
  std::atomic<std::uint64_t> checked{0};  // the device changes its tie was last checked at
  std::atomic<bool> gone{false};          // its disk left: every open of the path fails
  bool refused = false;                   // another program had it: every open fails as busy
  std::string refusal;                    // the program that has it ("smartctl (pid 812)")
  std::recursive_mutex in_use;            // held by the thread whose device is open on it
};

namespace {

// "corvath (pid 812)" for each other process that holds a BSD lock on the file at path, as
// /proc/locks lists it (by the file's device and inode); empty when none does.
std::string LockHoldersOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {};
  char key[64];
  std::snprintf(key, sizeof key, "%02x:%02x:%llu", major(status.st_dev), minor(status.st_dev),
                static_cast<unsigned long long>(status.st_ino));
  const std::string own = std::to_string(::getpid());
  std::ifstream locks("/proc/locks");
  std::string line, names;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 812 00:05:1234 0 EOF"; a waiter's line has "->" after the number.
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    fields >> number >> kind;
    if (kind == "->") continue;
    fields >> mode >> access >> pid >> where;
    if (where != key || pid == own || pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    const std::string entry = (name.empty() ? std::string("a program") : name) + " (pid " + pid + ")";
    if (names.find(entry) == std::string::npos) names += (names.empty() ? "" : ", ") + entry;
  }
  return names;
}

// True for udev's daemon or one of its workers: it locks a disk only while it handles one of
// its events, and leaves a disk someone else locked alone.
bool UdevOnly(const std::string& holders) {
  return !holders.empty() && holders.find("udev") != std::string::npos && holders.find(", ") == std::string::npos;
}

// How often, and how long apart, the disk's lock is tried again while udev handles an event of it.
constexpr int kLockRetries = 200;

}  // namespace

namespace {

// One open of a held drive: the held node, kept for this thread until the device is closed (a
// command sequence of another thread waits for it). A request that finds the device gone marks
// the drive gone.
class HeldDevice : public Device {
 public:
  HeldDevice(std::shared_ptr<void> keep, LinuxDevice& device, std::recursive_mutex& in_use, std::atomic<bool>& gone)
      : keep_(std::move(keep)), device_(device), in_use_(in_use), gone_(gone) {
    in_use_.lock();
    device_.SendFrom();
  }
  ~HeldDevice() override { in_use_.unlock(); }
  ScsiResult Scsi(const ScsiRequest& request) override { return Watch(device_.Scsi(request)); }
  NvmeResult Nvme(const NvmeRequest& request) override { return Watch(device_.Nvme(request)); }
  StorageQueryResult QueryStorage(const StorageQuery& query) override { return Watch(device_.QueryStorage(query)); }
  DeviceNumberResult DeviceNumber() override { return device_.DeviceNumber(); }

 private:
  template <typename R>
  R Watch(R result) {
    if (!result.ok && (result.error == ENODEV || result.error == ENXIO)) gone_.store(true);
    return result;
  }
  std::shared_ptr<void> keep_;
  LinuxDevice& device_;
  std::recursive_mutex& in_use_;
  std::atomic<bool>& gone_;
};

}  // namespace

LinuxDeviceBackend::~LinuxDeviceBackend() {
  hearing_stop_.store(true);
  if (hearing_.joinable()) hearing_.join();
}

std::shared_ptr<LinuxDeviceBackend::HeldNode> LinuxDeviceBackend::FindHeld(const std::string& path) {
  std::lock_guard<std::mutex> lock(holds_mutex_);
  const auto it = holds_.find(path);
  if (it == holds_.end()) return nullptr;
  auto held = it->second.lock();
  if (!held) holds_.erase(it);
  return held;
}

std::shared_ptr<void> LinuxDeviceBackend::Hold(const std::string& path, int* error) {
  if (error != nullptr) *error = kErrorNone;
  if (auto held = FindHeld(path)) return held;
  const std::optional<DiskTie> tied = ties_ != nullptr ? ties_->Find(path) : std::nullopt;
  if (!tied) return nullptr;
  HearDeviceChanges();
  const std::uint64_t generation = generation_.load();
  auto held = std::make_shared<HeldNode>();
  held->path = path;
  held->tie = *tied;
  held->checked.store(generation);
  auto refuse = [&](const std::string& holder, const std::string& why) {
    TraceOutput("######### - " + path + " not held for the run: " + why + "\n");
    held->refused = true;
    held->refusal = holder;
    if (error != nullptr) *error = kErrorBusy;
  };
  // The whole disk's node is locked exclusively for the hold, as the block-device convention has
  // it: udev's daemon leaves a locked disk alone (it handles the disk's events once the lock is
  // gone), and another station or the utility finds the drive held, and by whom, in the kernel's
  // list of locks without opening anything of it. The lock is looked for before the node is
  // opened; udev's daemon, which locks a disk only while it handles an event, is waited for.
  std::error_code ec;
  std::filesystem::path disk_node = std::filesystem::weakly_canonical(path, ec);
  if (ec) disk_node = path;
  for (int attempt = 0;; ++attempt) {
    const std::string holders = LockHoldersOf(disk_node.string());
    if (!holders.empty() && (!UdevOnly(holders) || attempt >= kLockRetries)) {
      refuse(holders, holders + " holds the drive");
      break;
    }
    if (holders.empty()) {
      const int lock = ::open(disk_node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (lock < 0) break;  // a node the station may not read stays unlocked; the count still proves its commands
      if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
        held->lock = lock;
        break;
      }
      ::close(lock);
      if (attempt >= kLockRetries) {
        refuse("a program this station cannot see (another user's)",
               "a program this station cannot see (another user's) holds the drive");
        break;
      }
    }
    SleepMs(kBusyRetryMs);
  }
  if (!held->refused) {
    std::optional<DiskTie> tie;
    std::unique_ptr<Device> device = OpenNode(path, error, &tie);
    if (!device) return nullptr;
    if (!tie) return nullptr;  // untied meanwhile: opened per request as before
    held->tie = *tie;
    // A program that has the drive open from before the run (a tool, a daemon, a script on its
    // disk, partition or bsg node) could send commands between the run's phases unheard: the
    // drive is refused for the run, naming it.
    if (const std::string who = OpenersOfNodes(DriveNodes(path, *tie)); !who.empty()) {
      refuse(who, "another program has the drive open (" + who + "); its commands would cross the station's");
    } else {
      held->device.reset(static_cast<LinuxDevice*>(device.release()));
      held->device->HearBySignal();
      // A bridged drive without the kernel's command count is heard through the nodes the
      // station watches alone: the risk is named.
      std::error_code scsi;
      if (!held->device->Counted() &&
          std::filesystem::exists(std::filesystem::path(held->tie.disk).parent_path().parent_path() / "scsi_generic", scsi)) {
        TraceOutput("######### - " + path + ": the kernel shows no command count for the drive: a program that "
                    "opens it by another node of its device number (in a container, made with mknod) is not "
                    "heard\n");
      }
    }
  }
  std::lock_guard<std::mutex> lock(holds_mutex_);
  auto& slot = holds_[path];
  if (auto other = slot.lock()) return other;  // another thread held it meanwhile
  slot = held;
  return held;
}

std::string LinuxDeviceBackend::HoldRefusal(const std::string& path) {
  const std::shared_ptr<HeldNode> held = FindHeld(path);
  return held && held->refused ? held->refusal : std::string();
}

std::unique_ptr<Device> LinuxDeviceBackend::Open(const std::string& path, int* error) {
  std::shared_ptr<HeldNode> held = FindHeld(path);
  if (!held) {
    // No command to a drive discovery tied goes out unheld: outside a hold of its own the drive
    // is held for the life of the device opened here (a command sequence's, or one request's).
    std::shared_ptr<void> kept = Hold(path, error);
    if (!kept) {
      if (error != nullptr && *error != kErrorNone) return nullptr;
      return OpenNode(path, error, nullptr);  // a path discovery did not tie
    }
    held = std::static_pointer_cast<HeldNode>(kept);
  }
  if (held->refused) {
    if (error != nullptr) *error = kErrorBusy;
    return nullptr;
  }
  // A held drive: its node stays with the disk it was opened on, so the tie is looked at again
  // only when the machine's devices changed since it was last checked.
  const std::uint64_t generation = generation_.load();
  if (!held->gone.load() && held->checked.load() != generation) {
    std::lock_guard<std::recursive_mutex> in_use(held->in_use);
    if (StillTied(held->tie, path, sysfs_root_, held->device->Fd())) {
      held->checked.store(generation);
    } else {
      held->gone.store(true);
    }
  }
  if (held->gone.load()) {
    TraceOutput("######### - " + path + " not opened: the drive held for the run left, or the name leads to another disk now\n");
    if (error != nullptr) *error = kErrorNoDevice;
    return nullptr;
  }
  if (error != nullptr) *error = kErrorNone;
  LinuxDevice& device = *held->device;
  return std::make_unique<HeldDevice>(held, device, held->in_use, held->gone);
}

void LinuxDeviceBackend::HearDeviceChanges() {
  if (sysfs_root_ != "/sys") return;  // a made-up tree: the caller reports changes itself
  std::lock_guard<std::mutex> lock(holds_mutex_);
  if (hearing_.joinable()) return;
  udev* context = udev_new();
  if (context == nullptr) return;
  udev_monitor* monitor =
      udev_monitor_new_from_netlink(context, std::filesystem::exists("/run/udev/control") ? "udev" : "kernel");
  if (monitor == nullptr || udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", nullptr) < 0 ||
      udev_monitor_filter_add_match_subsystem_devtype(monitor, "scsi_generic", nullptr) < 0 ||
      udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device") < 0 ||
      udev_monitor_enable_receiving(monitor) < 0) {
    if (monitor != nullptr) udev_monitor_unref(monitor);
    udev_unref(context);
    return;
  }
  hearing_ = std::thread([this, context, monitor] {
    const int fd = udev_monitor_get_fd(monitor);
    while (!hearing_stop_.load()) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      if (udev_device* device = udev_monitor_receive_device(monitor)) {
        DevicesChanged();
        udev_device_unref(device);
      }
    }
    udev_monitor_unref(monitor);
    udev_unref(context);
  });
}

std::string LinuxDeviceBackend::PhysicalDrivePath(std::uint32_t number) { return "/dev/nvme" + std::to_string(number); }

LinuxDeviceBackend& LinuxBackend() {
  static LinuxDeviceBackend backend;
  return backend;
}

void UseLinuxDeviceBackend() { SetDeviceBackend(&LinuxBackend()); }

}  // namespace platform
