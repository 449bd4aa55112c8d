// The station on bridged drives, end to end and without a window: enumeration of the hubs, disks
// and the power board, discovery into slots, a whole production run of the demo tool folder on
// four drives (two behind each bridge type), the same run with one drive that stops answering,
// runs in which two drives take each other's names (after discovery, and between two commands of
// their workers), one AutoMP cycle through the board, and Ellisk's drive list.
//
// Inside the QEMU guest it runs through the Linux backend on the drives and the board that the
// gadget program emulates (board port k powers drive k; faults go through its control FIFO).
// With --sim it runs the same steps on the simulated station: the simulated USB host with the
// simulated power board and four station drives in its ports.
//
//   station_guest_check [--sim] [--tool DIR] [--control FIFO] [--speed X]
//
// --tool: the demo tool folder (default /tool in the guest, the build's demo-tool with --sim); it is copied
// into a scratch folder, where the run log and the yield file are written. --control: the
// gadget's control FIFO (default /tmp/qxgadget). --speed: system time runs X times faster
// (default 1 in the guest, 50 with --sim).
//
// Prints "ok  ..." or "FAIL ..." per check and "QXCHECK PASS" or "QXCHECK FAIL" last.
#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_programs.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/device_events.h"
#include "platform/linux/format_runner_linux.h"
#include "platform/linux/linux_device.h"
#include "platform/linux/usb_linux.h"
#include "platform/named_lock.h"
#include "simdrive/backend/sim_backend.h"
#include "simdrive/backend/usb_sim.h"
#include "simdrive/backend/volumes_sim.h"
#include "platform/thread_control.h"
#include "platform/trace_sink.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/usb_records.h"
#include "qxlib/transport/std_commands.h"
#include "qxlib/transport/usb_bridge.h"
#include "qxlib/transport/usb_enum.h"
#include "station/core/automp/auto_mp.h"
#include "station/core/automp/auto_mp_station.h"
#include "station/core/run/discovery.h"
#include "station/core/error_codes.h"
#include "station/core/run/run_engine.h"
#include "station/core/run/run_files.h"
#include "station/core/run/run_state.h"
#include "station/sim/power_board_rig.h"
#include "station/sim/sim_usb_station.h"
#include "station/sim/station_sim.h"
#include "tests/qemu/gadget_control.h"
#include "utility/core/drive_list.h"

namespace fs = std::filesystem;

namespace {

constexpr int kDrives = 4;
// The drive that stops answering in the second run (board port and drive index).
constexpr int kStalledDrive = 1;
// Once that drive hangs, its slot's watchdog is brought this close (system time): well inside
// the transport's 10 s time-out, so the watchdog, not the failed command, ends the drive.
constexpr std::uint32_t kStalledWatchdogMs = 4000;

// The steps that move most of a run's data (preformat, download, read/write test, table check):
// over the guest's emulated USB every bridged command costs milliseconds, so the whole flow runs
// once and the later runs keep to the flash checks before them.
constexpr int kBulkSteps[] = {7, 8, 10, 11};

int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// The station's trace, kept in memory with the thread that wrote each line: the lines of the
// worker of a drive that failed unexpectedly are printed.
std::mutex g_trace_mutex;
std::deque<std::pair<std::thread::id, std::string>> g_trace;

void KeepTrace(std::string_view line) {
  std::lock_guard lock(g_trace_mutex);
  g_trace.emplace_back(std::this_thread::get_id(), std::string(line));
  if (g_trace.size() > 200'000) g_trace.pop_front();
}

void PrintTraceOfPort(int port) {
  const std::string tag = "[" + std::to_string(port) + "]";
  std::vector<std::string> lines;
  {
    std::lock_guard lock(g_trace_mutex);
    // The thread of the port's last tagged line: its worker in the last run.
    std::thread::id worker;
    for (auto it = g_trace.rbegin(); it != g_trace.rend(); ++it) {
      if (it->second.find(tag) != std::string::npos) {
        worker = it->first;
        break;
      }
    }
    for (const auto& [thread, line] : g_trace) {
      if (thread == worker) lines.push_back(line);
    }
  }
  const std::size_t first = lines.size() > 60 ? lines.size() - 60 : 0;
  std::printf("---- last trace lines of the worker of port %d ----\n", port);
  for (std::size_t i = first; i < lines.size(); ++i) {
    std::printf("trace: %s%s", lines[i].c_str(), !lines[i].empty() && lines[i].back() == '\n' ? "" : "\n");
  }
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Options {
  bool sim = false;
  std::string tool;
  std::string control = qxgadget::kControlFifo;
  double speed = 0;  // 0: the mode's default
};

// ---- The drives' side: the board's supply is the station's, the faults are the test's --------

class Bench {
 public:
  virtual ~Bench() = default;
  // The drive of board port k stops answering every command; Clear makes it answer again.
  virtual bool Stall(int k) = 0;
  virtual bool Clear(int k) = 0;
  // VID:PID of a USB device as the hub walk names it ("" when unknown).
  virtual std::string VidPid(const std::string& device) = 0;
  // The command blocks the drive of board port k has been sent so far, from whichever process
  // (-1 where they are not counted).
  virtual long Commands(int /*k*/) { return -1; }
  // Returns once the host's own handling of device events has ended (udev's rules and probes).
  virtual void Settle() {}
  // Drives a and b leave and come back so that each takes the other's name (path_a and path_b:
  // the paths discovery handed out for them); true once each has the other's.
  virtual bool SwapNames(int a, int b, const std::string& path_a, const std::string& path_b) = 0;
  // The commands of the station's own kinds (tunnelled NVMe commands) drive k has been sent so
  // far, from whichever process; the host's own commands to a disk that arrives are not counted.
  virtual long StationCommands(int k) = 0;
};

class SimBench final : public Bench {
 public:
  explicit SimBench(double speed) {
    // Every thread of the simulated station is in this process: its time runs stepped, as in the
    // other test programs, so that a busy machine cannot make it run ahead of them.
    platform::SetClockMode(platform::ClockMode::kStepped);
    platform::SetClockSpeed(speed);
    platform::sim::UseSimUsbHost();
    platform::UseSimBackend();
    ports_ = station_sim::BuildHubTree(platform::sim::SimUsbHost());
  }
  ~SimBench() override { rig_.reset(); }

  // After the settings are loaded (the drives carry the configured flash): the board with a
  // drive in each of its first four ports, two behind each bridge type, all unpowered.
  void Build() {
    StationOptions drives;
    drives.drives = kDrives;
    drives.bridges = SimBridges::kMixed;
    rig_ = std::make_unique<station_sim::PowerBoardRig>(platform::sim::SimUsbHost(), ports_, drives);
    for (int p = 0; p < kDrives; ++p) rig_->InsertSsd(p);
  }
  bool Stall(int k) override {
    station_sim::StationDrive* drive = rig_->StationDriveAt(k);
    if (drive == nullptr) return false;
    drive->faults->StallFrom(drive->faults->Commands() + 1, platform::NowMs() + 24ull * 3600 * 1000);
    return true;
  }
  bool Clear(int k) override {
    station_sim::StationDrive* drive = rig_->StationDriveAt(k);
    if (drive == nullptr) return false;
    drive->faults->Clear();
    return true;
  }
  // The simulated names are the registry's paths: each path now leads to the other drive (a new
  // arrival of it), until PutNamesBack.
  bool SwapNames(int a, int b, const std::string& path_a, const std::string& path_b) override {
    auto& registry = platform::SimBackend();
    const auto drive_a = registry.Find(path_a);
    const auto drive_b = registry.Find(path_b);
    if (!drive_a || !drive_b || drive_a == drive_b) return false;
    swapped_ = {{path_a, drive_a}, {path_b, drive_b}};
    registry.Add(path_a, drive_b);
    registry.Add(path_b, drive_a);
    (void)a;
    (void)b;
    return registry.Find(path_a) == drive_b && registry.Find(path_b) == drive_a;
  }
  // Each drive back at its own path (as discovery would list it), so that the next discovery
  // ties each slot to its own drive again.
  void PutNamesBack() {
    for (const auto& [path, drive] : swapped_) platform::SimBackend().Add(path, drive);
    swapped_.clear();
  }
  // Nothing but the station sends the simulated drives commands.
  long StationCommands(int k) override {
    station_sim::StationDrive* drive = rig_->StationDriveAt(k);
    return drive != nullptr ? drive->faults->Commands() : -1;
  }
  std::string VidPid(const std::string& device) override {
    // "USB\VID_152D&PID_0583\..."
    const auto vid = device.find("VID_");
    const auto pid = device.find("PID_");
    if (vid == std::string::npos || pid == std::string::npos) return "";
    return device.substr(vid + 4, 4) + ":" + device.substr(pid + 4, 4);
  }

 private:
  std::vector<station_sim::DrivePort> ports_;
  std::unique_ptr<station_sim::PowerBoardRig> rig_;
  std::vector<std::pair<std::string, std::shared_ptr<simdrive::SimDrive>>> swapped_;
};

class GuestBench final : public Bench {
 public:
  GuestBench(double speed, std::string control) : control_(std::move(control)) {
    platform::SetClockSpeed(speed);
    platform::linux_backend::UseLinuxStation();
  }
  bool Stall(int k) override { return qxgadget::GadgetCommand("stall " + std::to_string(k), control_); }
  bool Clear(int k) override { return qxgadget::GadgetCommand("clear " + std::to_string(k), control_); }
  std::string VidPid(const std::string& device) override {
    std::string vendor, product;
    std::ifstream("/sys/bus/usb/devices/" + device + "/idVendor") >> vendor;
    std::ifstream("/sys/bus/usb/devices/" + device + "/idProduct") >> product;
    if (vendor.empty() || product.empty()) return "";
    for (char& c : vendor) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : product) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return vendor + ":" + product;
  }
  long Commands(int k) override { return LoggedCommands(k, false); }
  // A command's close reaches udev as an inotify event that becomes a "change" event only then:
  // the queue is settled, given time to take such an event, and settled again. Where no udev
  // daemon runs there is nothing to wait for.
  void Settle() override {
    if (::access("/run/udev/control", F_OK) != 0) return;
    if (std::system("udevadm settle --timeout=60") != 0) std::printf("udevadm settle failed\n");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (std::system("udevadm settle --timeout=60") != 0) std::printf("udevadm settle failed\n");
  }
  void SetGadgetLog(std::string path) { gadget_log_ = std::move(path); }

  long StationCommands(int k) override { return LoggedCommands(k, true); }

  // The kernel's disk node of drive k (its USB serial number is "QXSIM" and k + 1), once its disk
  // and generic nodes are both there; "" otherwise.
  static std::string DiskOf(int k) {
    char serial[24];
    std::snprintf(serial, sizeof serial, "QXSIM%04d", k + 1);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/bus/usb/devices", error)) {
      std::string text;
      std::ifstream(entry.path() / "serial") >> text;
      if (text != serial) continue;
      std::string disk, generic;
      std::error_code walk;
      for (fs::recursive_directory_iterator it(entry.path(), walk), end; !walk && it != end; it.increment(walk)) {
        const std::string parent = it->path().parent_path().filename().string();
        const std::string name = it->path().filename().string();
        if (parent == "block" && name.rfind("sd", 0) == 0) disk = "/dev/" + name;
        if (parent == "scsi_generic" && name.rfind("sg", 0) == 0) generic = "/dev/" + name;
      }
      if (!disk.empty() && !generic.empty() && fs::exists(disk) && fs::exists(generic)) return disk;
    }
    return "";
  }

  // The gadgets leave their controllers and come back one at a time: the kernel gives the lowest
  // free name, so the drive that had the other's name comes back first.
  bool SwapNames(int a, int b, const std::string&, const std::string&) override {
    const std::string disk_a = DiskOf(a), disk_b = DiskOf(b);
    if (disk_a.empty() || disk_b.empty()) return false;
    auto wait_for = [](const std::function<bool()>& done) {
      for (int waited = 0; waited < 60000; waited += 50) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return done();
    };
    const std::string unbind_a = "unbind " + std::to_string(a), unbind_b = "unbind " + std::to_string(b);
    if (!qxgadget::GadgetCommand(unbind_a, control_) || !qxgadget::GadgetCommand(unbind_b, control_)) return false;
    if (!wait_for([&] { return DiskOf(a).empty() && DiskOf(b).empty(); })) return false;
    const int first = platform::linux_backend::NaturalLess(disk_a, disk_b) ? b : a;
    for (const int k : {first, first == a ? b : a}) {
      if (!qxgadget::GadgetCommand("bind " + std::to_string(k), control_)) return false;
      if (!wait_for([&] { return !DiskOf(k).empty(); })) return false;
    }
    Settle();
    std::printf("drive %d: %s -> %s, drive %d: %s -> %s\n", a + 1, disk_a.c_str(), DiskOf(a).c_str(), b + 1,
                disk_b.c_str(), DiskOf(b).c_str());
    return DiskOf(a) == disk_b && DiskOf(b) == disk_a;
  }

 private:
  // The gadget's log has a line per command block it served ("qx_usb_gadget: drive <k> cdb a1 80
  // ..."); tunnelled ones only: JMicron's A1 phases, ASMedia's EA and EB.
  long LoggedCommands(int k, bool tunnelled_only) const {
    std::ifstream in(gadget_log_);
    if (!in) return -1;
    const std::string prefix = "qx_usb_gadget: drive " + std::to_string(k) + " cdb ";
    long count = 0;
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(prefix, 0) != 0) continue;
      const std::string opcode = line.substr(prefix.size(), 2);
      count += !tunnelled_only || opcode == "a1" || opcode == "ea" || opcode == "eb" ? 1 : 0;
    }
    return count;
  }

  std::string control_;
  std::string gadget_log_ = "/tmp/gadget.log";
};

// ---- What the station sends: the chosen device backend with every command block counted ----

class CountingDevice final : public platform::Device {
 public:
  CountingDevice(std::unique_ptr<platform::Device> device, std::atomic<long>& blocks)
      : device_(std::move(device)), blocks_(blocks) {}
  platform::ScsiResult Scsi(const platform::ScsiRequest& request) override {
    ++blocks_;
    return device_->Scsi(request);
  }
  platform::NvmeResult Nvme(const platform::NvmeRequest& request) override { return device_->Nvme(request); }
  platform::StorageQueryResult QueryStorage(const platform::StorageQuery& query) override {
    return device_->QueryStorage(query);
  }
  platform::DeviceNumberResult DeviceNumber() override { return device_->DeviceNumber(); }

 private:
  std::unique_ptr<platform::Device> device_;
  std::atomic<long>& blocks_;
};

// Stands in for the chosen backend while it lives and puts it back when it ends.
class CountingBackend final : public platform::DeviceBackend {
 public:
  CountingBackend() : inner_(platform::CurrentDeviceBackend()) { platform::SetDeviceBackend(this); }
  ~CountingBackend() override { platform::SetDeviceBackend(inner_); }
  std::unique_ptr<platform::Device> Open(const std::string& path, int* error) override {
    auto device = inner_->Open(path, error);
    if (!device) return nullptr;
    return std::make_unique<CountingDevice>(std::move(device), blocks);
  }
  std::string PhysicalDrivePath(std::uint32_t number) override { return inner_->PhysicalDrivePath(number); }

  std::atomic<long> blocks{0};

 private:
  platform::DeviceBackend* inner_;
};

// Stands in for the chosen backend while it lives: once armed, the next open of each of the
// given paths waits until Release, so that what happens meanwhile (two drives swapping names)
// falls between two of a running worker's commands.
class GateBackend final : public platform::DeviceBackend {
 public:
  GateBackend() : inner_(platform::CurrentDeviceBackend()) { platform::SetDeviceBackend(this); }
  ~GateBackend() override {
    Release();
    platform::SetDeviceBackend(inner_);
  }
  void Arm(std::set<std::string> paths) {
    std::lock_guard lock(mutex_);
    paths_ = std::move(paths);
    held_.clear();
    armed_ = true;
  }
  // True once an open of every armed path is held; false when real_limit passes first.
  bool WaitHeld(std::chrono::seconds real_limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, real_limit, [&] { return held_ == paths_; });
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      armed_ = false;
    }
    changed_.notify_all();
  }
  // Opens of path so far.
  long Opens(const std::string& path) {
    std::lock_guard lock(mutex_);
    return opens_[path];
  }
  std::unique_ptr<platform::Device> Open(const std::string& path, int* error) override {
    {
      std::unique_lock lock(mutex_);
      ++opens_[path];
      if (armed_ && paths_.count(path) != 0) {
        held_.insert(path);
        changed_.notify_all();
        changed_.wait(lock, [&] { return !armed_; });
      }
    }
    return inner_->Open(path, error);
  }
  std::string PhysicalDrivePath(std::uint32_t number) override { return inner_->PhysicalDrivePath(number); }

 private:
  platform::DeviceBackend* inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  std::set<std::string> paths_;
  std::set<std::string> held_;
  std::map<std::string, long> opens_;
};

// ---- The windows: the main window's run and discovery, the AutoMP window, the timers --------

// Stands in for the main window and the AutoMP window. The program's main thread is the window
// thread: it runs the buttons, the posted tasks, the timers (129: discovery after a device
// event) and the run's wait.
class WindowHost final : public station::AutoMpHost, public RunHost, public DiscoveryHost {
 public:
  WindowHost() : ui_thread_(std::this_thread::get_id()) {}
  void Attach(station::AutoMpStation* station) { station_.store(station); }

  void Post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  void Pump() {
    for (;;) {
      std::function<void()> task;
      int timer = 0;
      {
        std::lock_guard lock(mutex_);
        const std::uint64_t now = platform::NowMs();
        if (!tasks_.empty()) {
          task = std::move(tasks_.front());
          tasks_.pop_front();
        } else {
          for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->second <= now) {
              timer = it->first;
              timers_.erase(it);
              break;
            }
          }
        }
      }
      if (task) {
        task();
      } else if (timer == 129) {
        ::EnumUSBDevice(*this);
      } else if (timer != 0 && station_.load() != nullptr) {
        station_.load()->WMTimer(timer);
      } else {
        return;
      }
    }
  }
  // Pumps until done() or until real_limit has passed; false on the limit.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds real_limit) {
    const auto end = std::chrono::steady_clock::now() + real_limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // The main window's device-change handling (any thread).
  void OnDeviceEvent(platform::DeviceEventKind kind) {
    if (kind == platform::DeviceEventKind::kArrival) ++arrivals;
    if (kind == platform::DeviceEventKind::kRemovalComplete) ++removals;
    station::AutoMpStation* station = station_.load();
    const bool waits = station != nullptr && station->WaitsForLink();
    const DeviceChangeAction action = OnDeviceChange(kind, running_, waits);
    if (!action.act) return;
    std::lock_guard lock(mutex_);
    timers_.erase(129);
    if (action.link_arrived) {
      station->LinkArrived();
      return;
    }
    timers_[129] = platform::NowMs() + action.delay_ms;
  }
  bool DiscoveryPending() {
    std::lock_guard lock(mutex_);
    return timers_.count(129) != 0;
  }

  // ---- AutoMpHost ----
  void EnumUSBDevice() override {
    if (std::this_thread::get_id() == ui_thread_) {
      ::EnumUSBDevice(*this);
      return;
    }
    std::promise<void> done;
    Post([&] {
      ::EnumUSBDevice(*this);
      done.set_value();
    });
    done.get_future().wait();
  }
  void ExecuteButtonClick() override {
    ++automp_runs;
    ::ExecuteButtonClick(*this);
  }
  void Memo(const std::string& line) override {
    std::lock_guard lock(mutex_);
    memo_.push_back(line);
  }
  void MessageBox(const std::string& text) override {
    std::lock_guard lock(mutex_);
    boxes_.push_back(text);
  }
  void ArmTimer(int id, std::uint32_t system_ms) override {
    std::lock_guard lock(mutex_);
    timers_[id] = platform::NowMs() + system_ms;
  }
  void KillTimer(int id) override {
    std::lock_guard lock(mutex_);
    timers_.erase(id);
  }
  void LockMainWindow(bool lock) override { main_locked = lock; }

  // ---- RunHost ----
  std::vector<CheckItem> TestItems() override {
    std::vector<CheckItem> items;
    for (int code : {1, 3, 4, 5, 7, 8, 10, 11}) {
      items.push_back({ErrorCodeTable[code].sStepName, AP_INIState.TestItemFlags[code] != 0});
    }
    return items;
  }
  void Message(const std::string& text, bool) override { MessageBox(text); }
  void SetRunning(bool running) override { running_ = running; }
  // The run's wait, as the window's event loop runs it: in short slices, the run's observer
  // looking in on each (as a timer of the window would), the longest real gap between two
  // slices kept.
  void WaitForWake(std::chrono::microseconds limit) override {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (last_wait_.time_since_epoch().count() != 0) longest_wait_gap = std::max(longest_wait_gap, now - last_wait_);
      last_wait_ = now;
      if (on_wait) on_wait();
      std::unique_lock lock(wake_mutex_);
      if (wake_cv_.wait_until(lock, std::min(end, now + std::chrono::milliseconds(5)), [&] { return woken_; })) {
        woken_ = false;
        return;
      }
      if (std::chrono::steady_clock::now() >= end) return;
    }
  }
  void Wake() override {
    {
      std::lock_guard lock(wake_mutex_);
      woken_ = true;
    }
    wake_cv_.notify_all();
  }
  void BeginRunWatch(std::function<void()> observer) {
    on_wait = std::move(observer);
    last_wait_ = {};
    longest_wait_gap = {};
  }
  std::chrono::steady_clock::time_point LastWait() const { return last_wait_; }

  // ---- DiscoveryHost ----
  void ShowMessage(const std::string& text, bool) override { MessageBox(text); }
  void ReportDevicePort(int port, int ready) override {
    if (station::AutoMpStation* station = station_.load()) station->Get_Dev_port(port, ready);
  }

  std::vector<std::string> MemoLines() {
    std::lock_guard lock(mutex_);
    return memo_;
  }
  bool MemoHas(const std::string& line) {
    std::lock_guard lock(mutex_);
    return std::find(memo_.begin(), memo_.end(), line) != memo_.end();
  }
  std::vector<std::string> Boxes() {
    std::lock_guard lock(mutex_);
    return boxes_;
  }
  void ClearBoxes() {
    std::lock_guard lock(mutex_);
    boxes_.clear();
  }

  std::atomic<int> arrivals{0};
  std::atomic<int> removals{0};
  std::atomic<int> automp_runs{0};
  std::atomic<bool> main_locked{false};
  std::function<void()> on_wait;
  std::chrono::steady_clock::duration longest_wait_gap{};

 private:
  std::thread::id ui_thread_;
  std::atomic<station::AutoMpStation*> station_{nullptr};  // device events read it on their thread
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::map<int, std::uint64_t> timers_;
  std::vector<std::string> memo_;
  std::vector<std::string> boxes_;
  std::atomic<bool> running_{false};
  std::chrono::steady_clock::time_point last_wait_{};
  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool woken_ = false;
};

// ---- Helpers over the station's records ---------------------------------------------------

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Bridged disks the backend lists now.
int BridgedDisks() {
  const auto disks = platform::CurrentStorageEnumeration().DiskInterfaces();
  if (!disks) return 0;
  int count = 0;
  for (const auto& disk : *disks) count += disk.interface_name.find("usbstor") != std::string::npos ? 1 : 0;
  return count;
}

struct SlotView {
  int slot;
  int port;
};

std::vector<SlotView> MappedSlots() {
  std::vector<SlotView> slots;
  for (int s = 0; s < kSlotCount; ++s) {
    if (g_DeviceToPortMap[s] != kUnmappedSlot) slots.push_back({s, g_DeviceToPortMap[s]});
  }
  return slots;
}

// Discovery as the window runs it, with what it found checked: four ready drives in slots 1-4,
// two behind each bridge type, each bridge type the one its USB device's VID:PID names.
void Discover(WindowHost& host, Bench& bench, const std::string& when) {
  // After arrivals the window's discovery timer runs it (a drive that has just arrived is given
  // its settling time); otherwise it runs as the Refresh button runs it.
  if (host.DiscoveryPending()) {
    host.PumpUntil([&] { return !host.DiscoveryPending(); }, std::chrono::seconds(60));
  } else {
    ::EnumUSBDevice(host);
  }
  const auto slots = MappedSlots();
  Check(g_nPortConnectedNum == kDrives && slots.size() == kDrives,
        when + ": discovery made " + std::to_string(g_nPortConnectedNum.load()) + " drives ready in " +
            std::to_string(slots.size()) + " slots");
  int types[3] = {};
  bool consistent = true;
  std::set<int> ports;
  for (const auto& view : slots) {
    const PortDevInfoRecord& rec = PortDevInfo[view.port];
    const std::string vid_pid = bench.VidPid(rec.deviceDesc);
    const int expected = vid_pid == "152D:0583" ? 1 : vid_pid == "174C:2362" ? 2 : 0;
    if (rec.dwBridgeType >= 1 && rec.dwBridgeType <= 2) ++types[rec.dwBridgeType];
    consistent = consistent && rec.dwDeviceReady == 1 && expected == rec.dwBridgeType &&
                 AP_Instance[view.port].ucBridgeType == rec.dwBridgeType && rec.dwCapacityMB > 0;
    ports.insert(view.port);
    std::printf("slot %d: port %d %s (%s) bridge type %d, %s, %d MB\n", view.slot + 1, view.port, rec.deviceDesc,
                vid_pid.c_str(), rec.dwBridgeType, rec.sDevicePath, rec.dwCapacityMB);
  }
  Check(consistent && ports.size() == slots.size(),
        when + ": each slot a distinct ready port whose bridge type matches its VID:PID");
  // Without a customized map the slots fill in the order of the hub walk's port numbers.
  bool in_port_order = true;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    in_port_order = in_port_order && slots[i].slot == static_cast<int>(i) && (i == 0 || slots[i - 1].port < slots[i].port);
  }
  Check(in_port_order, when + ": slots 1-4 in port order");
  Check(types[1] == 2 && types[2] == 2, when + ": two JMicron and two ASMedia bridges");
  Check(host.Boxes().empty(), when + ": no message during discovery");
  host.ClearBoxes();
}

// The slot discovery gave the drive of board port k.
int SlotOfBoardPort(int k, const std::vector<std::string>& board_devices) {
  for (const auto& view : MappedSlots()) {
    if (static_cast<std::size_t>(k) < board_devices.size() && board_devices[k] == PortDevInfo[view.port].deviceDesc) {
      return view.slot;
    }
  }
  return -1;
}

struct RunCounts {
  DWORD total = 0;
  DWORD pass = 0;
  std::size_t log_lines = 0;
};

RunCounts Counts() {
  return {AP_INIState.TotalTestCount, AP_INIState.NumberOfPass, Lines(ReadFile(g_RunLog.sLogFileName)).size()};
}

// The log rows the last run appended, by port.
std::map<int, std::string> NewLogRows(const RunCounts& before) {
  const auto lines = Lines(ReadFile(g_RunLog.sLogFileName));
  std::map<int, std::string> rows;
  // A fresh log starts with its header line.
  for (std::size_t i = std::max<std::size_t>(before.log_lines, 1); i < lines.size(); ++i) {
    int number = 0, port = 0;
    if (std::sscanf(lines[i].c_str(), "%d\t%d\t", &number, &port) == 2) rows[port] = lines[i];
  }
  return rows;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// ---- An independent tool on the same drives: smartmontools' smartctl through each bridge ----

// What a shell command prints (its standard output); status receives its exit status.
std::string Output(const std::string& command, int& status) {
  std::string output;
  status = -1;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    status = ::pclose(pipe);
  }
  return output;
}

// "Label:   value" of smartctl's output, the value trimmed ("" when the label is missing).
std::string SmartctlField(const std::string& output, const std::string& label) {
  for (const std::string& line : Lines(output)) {
    if (line.rfind(label + ":", 0) != 0) continue;
    const std::string value = line.substr(label.size() + 1);
    const auto first = value.find_first_not_of(' ');
    const auto last = value.find_last_not_of(" \r");
    return first == std::string::npos ? "" : value.substr(first, last - first + 1);
  }
  return "";
}

// The namespace's size in bytes ("1,234,567,680 [1.23 GB]") in the drive list's capacity cell.
std::string SmartctlCapacityCell(const std::string& size) {
  std::uint64_t bytes = 0;
  bool digits = false;
  for (const char c : size) {
    if (c == '[') break;
    if (c >= '0' && c <= '9') {
      bytes = bytes * 10 + static_cast<std::uint64_t>(c - '0');
      digits = true;
    }
  }
  if (!digits) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / 1024 / 1024 / 1024);
  return text;
}

// smartctl picks the tunnel of each bridge itself (-d sntjmicron / -d sntasmedia): its model,
// serial number, firmware and namespace size of every slot's drive equal Ellisk's row of it.
void SmartctlReadsWhatTheStationReads(const std::vector<ellisk::DeviceListRow>& rows) {
  if (::access("/usr/sbin/smartctl", X_OK) != 0) {
    Check(false, "smartctl is in the guest");
    return;
  }
  for (const auto& view : MappedSlots()) {
    const PortDevInfoRecord& rec = PortDevInfo[view.port];
    const std::string type = rec.dwBridgeType == 1 ? "sntjmicron" : "sntasmedia";
    const std::string command = "/usr/sbin/smartctl -d " + type + " -i " + rec.sDevicePath + " 2>&1";
    // A bridge serves one host's tunnel at a time, as a real one does: a command of another
    // program landing between smartctl's phases fails that attempt, so a failed attempt is shown
    // and tried again; what must hold is that the tool reads the drive as the station does.
    bool same = false;
    int attempts = 0;
    while (!same && attempts < 3) {
      ++attempts;
      int status = -1;
      const std::string output = Output(command, status);
      const std::string serial = SmartctlField(output, "Serial Number");
      std::string size = SmartctlField(output, "Namespace 1 Size/Capacity");
      if (size.empty()) size = SmartctlField(output, "Namespace 1 Size");
      const ellisk::DeviceListRow* row = nullptr;
      for (const auto& r : rows) {
        if (!serial.empty() && ellisk::TrimmedText(r.serial) == serial) row = &r;
      }
      same = row != nullptr && SmartctlField(output, "Model Number") == ellisk::TrimmedText(row->model) &&
             SmartctlField(output, "Firmware Version") == ellisk::TrimmedText(row->firmware) &&
             SmartctlCapacityCell(size) == row->capacity;
      if (!same) {
        std::printf("smartctl attempt %d on %s (exit status %d):\n%s\n", attempts, rec.sDevicePath, status,
                    output.c_str());
        std::fflush(stdout);
      }
    }
    Check(same, "smartctl -d " + type + " -i " + rec.sDevicePath + " (slot " + std::to_string(view.slot + 1) +
                    "): model, serial, firmware and capacity as the station read them (attempts: " +
                    std::to_string(attempts) + ")");
  }
}

// A USB stick's stand-in: a scsi_debug disk with an ext2 file system, mounted on /mnt/stick and
// then deleted from the kernel as a pulled stick is, its mount left behind (the kernel keeps it
// until someone unmounts it). Returns the disk's name, "" when it could not be made.
std::string MountAndPullStick() {
  auto disks = [] {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/block", error)) names.insert(entry.path().filename().string());
    return names;
  };
  const auto before = disks();
  std::string module;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/modules/scsi", error)) {
    if (entry.path().filename().string().find("scsi_debug") != std::string::npos) module = entry.path().string();
  }
  if (module.empty() || std::system(("insmod " + module + " dev_size_mb=8").c_str()) != 0) return "";
  std::string name;
  for (int i = 0; i < 300 && name.empty(); ++i) {
    for (const auto& disk : disks()) {
      if (before.count(disk) == 0 && disk.rfind("sd", 0) == 0 && fs::exists("/dev/" + disk)) name = disk;
    }
    if (name.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (name.empty()) return "";
  fs::create_directories("/mnt/stick");
  if (std::system(("mke2fs -F /dev/" + name + " >/dev/null && mount -t ext2 /dev/" + name + " /mnt/stick").c_str()) != 0) {
    return "";
  }
  std::ofstream("/sys/block/" + name + "/device/delete") << "1\n";
  for (int i = 0; i < 300 && fs::exists("/sys/block/" + name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool left = !fs::exists("/sys/block/" + name) && ReadFile("/proc/self/mountinfo").find(" /mnt/stick ") != std::string::npos;
  return left ? name : "";
}

// A whole number at the start of smartctl's value ("1,234 [631 MB]", "100%"); -1 for none.
long long SmartctlNumber(const std::string& value) {
  long long number = -1;
  for (const char c : value) {
    if (c == ',') continue;
    if (c < '0' || c > '9') break;
    number = (number < 0 ? 0 : number * 10) + (c - '0');
  }
  return number;
}

// smartctl's SMART / health page (-A) of every slot's drive, read through the bridge's tunnel
// with the standard's zero-based count, holds the values the station reads of the same page.
void SmartctlReadsTheLogsTheStationReads() {
  for (const auto& view : MappedSlots()) {
    const PortDevInfoRecord& rec = PortDevInfo[view.port];
    const std::string type = rec.dwBridgeType == 1 ? "sntjmicron" : "sntasmedia";
    const std::string command = "/usr/sbin/smartctl -d " + type + " -A " + rec.sDevicePath + " 2>&1";
    bool same = false;
    int attempts = 0;
    while (!same && attempts < 3) {
      ++attempts;
      std::vector<BYTE> page(512);
      const int read = VC_STD_GetLogPage(static_cast<BYTE>(view.port), page.data(), 0x02, 128);
      auto le = [&](std::size_t at, int bytes) {
        long long value = 0;
        for (int i = bytes - 1; i >= 0; --i) value = value << 8 | page[at + i];
        return value;
      };
      int status = -1;
      const std::string output = Output(command, status);
      same = read == 1 && status == 0 && SmartctlNumber(SmartctlField(output, "Available Spare")) == page[3] &&
             SmartctlNumber(SmartctlField(output, "Available Spare Threshold")) == page[4] &&
             SmartctlNumber(SmartctlField(output, "Data Units Written")) == le(48, 8) &&
             SmartctlNumber(SmartctlField(output, "Power Cycles")) == le(112, 8);
      if (!same) {
        std::printf("smartctl -A attempt %d on %s (exit status %d, station's read %d):\n%s\n", attempts,
                    rec.sDevicePath, status, read, output.c_str());
        std::fflush(stdout);
      }
    }
    Check(same, "smartctl -d " + type + " -A " + rec.sDevicePath + " (slot " + std::to_string(view.slot + 1) +
                    "): the health page's values as the station read them (attempts: " + std::to_string(attempts) + ")");
  }
}

// ---- Another program on a drive, as smartctl, a daemon or a script is ----------------------

// Stands in for the chosen backend while it lives (holds included) and counts the requests to
// each path that came back answered.
class AnsweredBackend final : public platform::DeviceBackend {
 public:
  AnsweredBackend() : inner_(platform::CurrentDeviceBackend()) { platform::SetDeviceBackend(this); }
  ~AnsweredBackend() override { platform::SetDeviceBackend(inner_); }
  std::unique_ptr<platform::Device> Open(const std::string& path, int* error) override {
    auto device = inner_->Open(path, error);
    if (!device) return nullptr;
    return std::make_unique<Device>(std::move(device), *this, path);
  }
  std::string PhysicalDrivePath(std::uint32_t number) override { return inner_->PhysicalDrivePath(number); }
  std::shared_ptr<void> Hold(const std::string& path, int* error) override { return inner_->Hold(path, error); }
  std::string HoldRefusal(const std::string& path) override { return inner_->HoldRefusal(path); }
  long Answered(const std::string& path) {
    std::lock_guard lock(mutex_);
    return answered_[path];
  }

 private:
  class Device final : public platform::Device {
   public:
    Device(std::unique_ptr<platform::Device> device, AnsweredBackend& backend, std::string path)
        : device_(std::move(device)), backend_(backend), path_(std::move(path)) {}
    platform::ScsiResult Scsi(const platform::ScsiRequest& request) override {
      const platform::ScsiResult result = device_->Scsi(request);
      if (result.ok) {
        std::lock_guard lock(backend_.mutex_);
        ++backend_.answered_[path_];
      }
      return result;
    }
    platform::NvmeResult Nvme(const platform::NvmeRequest& request) override { return device_->Nvme(request); }
    platform::StorageQueryResult QueryStorage(const platform::StorageQuery& query) override {
      return device_->QueryStorage(query);
    }
    platform::DeviceNumberResult DeviceNumber() override { return device_->DeviceNumber(); }

   private:
    std::unique_ptr<platform::Device> device_;
    AnsweredBackend& backend_;
    std::string path_;
  };
  platform::DeviceBackend* inner_;
  std::mutex mutex_;
  std::map<std::string, long> answered_;
};

// The other program's device: SG_IO on the one descriptor of the disk node it opened.
class OneDescriptorDevice final : public platform::Device {
 public:
  explicit OneDescriptorDevice(int fd) : fd_(fd) {}
  platform::ScsiResult Scsi(const platform::ScsiRequest& request) override {
    std::uint8_t sense[32] = {};
    sg_io_hdr_t header = platform::BuildSgIo(request, sense);
    const int result = ::ioctl(fd_, SG_IO, &header);
    return platform::SgIoResult(header, result, errno, sense);
  }
  platform::NvmeResult Nvme(const platform::NvmeRequest&) override { return {}; }
  platform::StorageQueryResult QueryStorage(const platform::StorageQuery&) override { return {}; }
  platform::DeviceNumberResult DeviceNumber() override { return {}; }

 private:
  int fd_;
};

class OneDescriptorBackend final : public platform::DeviceBackend {
 public:
  explicit OneDescriptorBackend(int fd) : fd_(fd) {}
  std::unique_ptr<platform::Device> Open(const std::string&, int* error) override {
    if (error != nullptr) *error = platform::kErrorNone;
    return std::make_unique<OneDescriptorDevice>(fd_);
  }
  std::string PhysicalDrivePath(std::uint32_t) override { return {}; }

 private:
  int fd_;
};

// station_guest_check --cross DISK BRIDGE: the other program. Opens the disk node once, says
// "open", then sends Identify through the bridge's tunnel (1 JMicron, 2 ASMedia) on that
// descriptor every 20 ms until it is ended, with a line "identify" for each one answered.
int Cross(const std::string& disk, int bridge) {
  const int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  OneDescriptorBackend backend(fd);
  platform::SetDeviceBackend(&backend);
  static char path[260];
  std::snprintf(path, sizeof path, "%s", disk.c_str());
  AP_Instance[0].pDevicePath = path;
  AP_Instance[0].bUsbBridge = 1;
  AP_Instance[0].ucBridgeType = static_cast<BYTE>(bridge);
  std::printf("open\n");
  std::fflush(stdout);
  std::vector<BYTE> identify(4096);
  for (;;) {
    if (VC_Bridge_IdentifyCmd(0, identify.data(), 1) == 1) {
      std::printf("identify\n");
      std::fflush(stdout);
    }
    ::usleep(20'000);
  }
}

int main(int argc, char* argv[]) {
  if (argc == 4 && std::string(argv[1]) == "--cross") return Cross(argv[2], std::atoi(argv[3]));
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sim") {
      options.sim = true;
    } else if (arg == "--tool" && i + 1 < argc) {
      options.tool = argv[++i];
    } else if (arg == "--control" && i + 1 < argc) {
      options.control = argv[++i];
    } else if (arg == "--speed" && i + 1 < argc) {
      options.speed = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: station_guest_check [--sim] [--tool DIR] [--control FIFO] [--speed X]\n");
      return 2;
    }
  }
  if (options.speed <= 0) options.speed = options.sim ? 50.0 : 1.0;
  if (options.tool.empty()) {
    // The guest carries the demo tool folder at /tool; the build lays it out at build/demo-tool.
    options.tool = options.sim
                       ? (fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path() / "demo-tool").string()
                       : "/tool";
  }
  if (std::getenv("QX_GUEST_TRACE") != nullptr) {
    platform::SetTraceSink([](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      KeepTrace(line);
    });
  } else {
    platform::SetTraceSink(KeepTrace);
  }

  // A scratch copy of the tool folder: the run log and the yield file are written there.
  char scratch_template[] = "/tmp/qx_station_check_XXXXXX";
  const char* made = ::mkdtemp(scratch_template);
  if (made == nullptr) {
    std::printf("FAIL no scratch folder\nQXCHECK FAIL\n");
    return 1;
  }
  const fs::path scratch(made);
  std::error_code copy_error;
  fs::copy(options.tool, scratch / "tool", fs::copy_options::recursive, copy_error);
  const std::string tool = (scratch / "tool").string() + "/";
  platform::SetNamedLockFolder(scratch.string());

  std::unique_ptr<Bench> bench;
  SimBench* sim = nullptr;
  if (options.sim) {
    auto made_bench = std::make_unique<SimBench>(options.speed);
    sim = made_bench.get();
    bench = std::move(made_bench);
  } else {
    bench = std::make_unique<GuestBench>(options.speed, options.control);
  }
  const auto started = std::chrono::steady_clock::now();

  Check(!copy_error && station_sim::LoadDemoStation(tool), "demo tool folder loaded from " + options.tool);
  ResetInstanceTables();
  ResetUsbRecords();
  ResetRunState();
  ResetDiscoveryState();
  Check(AllocInstanceBuffers(), "instance buffers");
  fs::create_directories(tool + "log");
  InitRunLogName(tool + "log/", RunLocalTime());
  AP_INIState.TotalTestCount = 0;
  AP_INIState.NumberOfPass = 0;
  if (sim != nullptr) sim->Build();

  WindowHost host;
  platform::SetThreadPumpHook([&host] { host.Pump(); });
  auto events = platform::CurrentDeviceEvents().Subscribe(
      [&host](const platform::DeviceEvent& event) {
        // As the main window: a removed device is remembered for the next discovery.
        if (event.kind != platform::DeviceEventKind::kArrival) RememberRemoval(event.instance_id);
        host.OnDeviceEvent(event.kind);
      });
  Check(events != nullptr, "device events subscribed");

  // ---- The board: found by its VID:PID, its SSDs reported, the four drives powered ----
  std::string hid_path;
  const bool board_found = GetHidDevicePath(hid_path) == 1;
  Check(board_found, "power board found at " + hid_path);
  station::Auto_MP_Info board;
  board.sHidPath = hid_path;
  const bool status = station::Get_HidDev_SSD_status(board);
  int ssds = 0;
  for (int p = 0; p < kDrives; ++p) ssds += board.PortInfo[p].ucSsdSts == 1 ? 1 : 0;
  Check(status && ssds == kDrives, "board reports an SSD in ports 1-4 (" + std::to_string(ssds) + ")");
  // The board's ports one at a time, so the hub walk after each arrival names each port's drive.
  std::vector<std::string> board_devices(kDrives);
  bool powered = true;
  for (int k = 0; k < kDrives && powered; ++k) {
    station::AutoMpPortBytes ports{};
    ports[static_cast<std::size_t>(k)] = 1;
    powered = station::Power_On_HidDev(board, ports) &&
              host.PumpUntil([&] { return BridgedDisks() >= k + 1; }, std::chrono::seconds(60));
    const int walked = SetupDi_DisplayUSB();
    std::set<std::string> known(board_devices.begin(), board_devices.end());
    for (int i = 1; i <= walked; ++i) {
      const std::string desc = HubPortDevInfo[i].deviceDesc;
      if (HubPortDevInfo[i].dwDevicePresent != 0 && !desc.empty() && known.count(desc) == 0 &&
          !bench->VidPid(desc).empty() && bench->VidPid(desc) != "0483:5750") {
        board_devices[static_cast<std::size_t>(k)] = desc;
      }
    }
  }
  for (int k = 0; k < kDrives; ++k) std::printf("board port %d: %s\n", k + 1, board_devices[static_cast<std::size_t>(k)].c_str());
  Check(powered, "board powered ports 1-4 and their four bridged disks appeared");
  Check(host.arrivals >= kDrives, "arrivals heard: " + std::to_string(host.arrivals.load()));

  // ---- Enumeration as the station does it (hub walk, USB-storage disks) ----
  const int port_count = SetupDi_DisplayUSB();
  int present = 0;
  std::map<std::string, int> by_vid_pid;
  for (int i = 1; i <= port_count; ++i) {
    if (HubPortDevInfo[i].dwDevicePresent == 0) continue;
    ++present;
    ++by_vid_pid[bench->VidPid(HubPortDevInfo[i].deviceDesc)];
    std::printf("hub port %d: %s (%s)\n", i, HubPortDevInfo[i].deviceDesc,
                bench->VidPid(HubPortDevInfo[i].deviceDesc).c_str());
  }
  Check(AP_OtSet.bUsbEnumFail == 0 && by_vid_pid["152D:0583"] == 2 && by_vid_pid["174C:2362"] == 2,
        "hub walk: " + std::to_string(port_count) + " ports, " + std::to_string(present) +
            " devices, two of each bridge VID:PID");
  int disk_count = kUsbStorDevInfoCount;
  const int listed = EnumUsbStorDevices(gJMGlobal.DevInfo, disk_count);
  for (int i = 0; i < disk_count && listed == 1; ++i) {
    std::printf("disk %s of %s\n", gJMGlobal.DevInfo[i].deviceInterfaceDetailData.DevicePath.c_str(),
                gJMGlobal.DevInfo[i].deviceInstanceId.c_str());
  }
  Check(listed == 1 && disk_count == kDrives, "USB-storage disks: " + std::to_string(disk_count));

  Discover(host, *bench, "start");

  // ---- The drive sees no command the station did not send (in the guest) ----
  // One Identify through each drive's tunnel, with the host's handling of what it set off (udev's
  // events and probes) allowed to end: the drive has seen exactly the command blocks the station
  // sent, not a partition read or a probe more.
  if (!options.sim) {
    bool exact = true;
    for (int k = 0; k < kDrives; ++k) {
      const int slot = SlotOfBoardPort(k, board_devices);
      if (slot < 0) {
        exact = false;
        continue;
      }
      const int port = g_DeviceToPortMap[slot];
      bench->Settle();
      const long before = bench->Commands(k);
      long sent = 0;
      int result = 0;
      {
        CountingBackend counting;
        std::vector<BYTE> identify(4096);
        result = VC_Bridge_IdentifyCmd(static_cast<BYTE>(port), identify.data(), 1);
        sent = counting.blocks.load();
      }
      bench->Settle();
      const long seen = bench->Commands(k) - before;
      std::printf("drive %d: the station sent %ld command blocks, the drive saw %ld\n", k + 1, sent, seen);
      exact = exact && result == 1 && sent > 0 && before >= 0 && seen == sent;
    }
    Check(exact, "each drive saw exactly the command blocks of the station's Identify");

    // Another user claims a drive after discovery (an exclusive open, as a file system, an array or
    // a pool takes a disk): the station's next command is refused at its open and reaches nothing;
    // once the claim is gone the drive answers again.
    const int slot = SlotOfBoardPort(0, board_devices);
    if (slot >= 0) {
      const BYTE port = static_cast<BYTE>(g_DeviceToPortMap[slot]);
      const std::string disk = PortDevInfo[port].sDevicePath;
      std::vector<BYTE> identify(4096);
      const int claim = ::open(disk.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
      const long before = bench->StationCommands(0);
      const int claimed_result = VC_Bridge_IdentifyCmd(port, identify.data(), 1);
      const long sent = bench->StationCommands(0) - before;
      if (claim >= 0) ::close(claim);
      const int released_result = VC_Bridge_IdentifyCmd(port, identify.data(), 1);
      Check(claim >= 0 && claimed_result != 1 && sent == 0 && released_result == 1,
            "a drive claimed after discovery (" + disk + " opened exclusively) is refused and sent nothing (" +
                std::to_string(sent) + " commands); released, it answers");
    }
  }

  // ---- Run 1: the whole production run on four drives ----
  // Beside it the station starts children all along: through its spawner, and forked from the
  // station itself (as a library would), which copies the held drives' descriptors until exec.
  // Looks that send the drives nothing go on all along as well and fail none of them: udev's
  // daemon handling "change" events of every disk (udevadm trigger, as a package install runs
  // it), and another program opening each drive's disk node and closing it again (a probe).
  {
    std::vector<std::string> disks;
    for (const auto& view : MappedSlots()) disks.push_back(PortDevInfo[view.port].sDevicePath);
    const bool udev_runs = !options.sim && fs::exists("/run/udev/control");
    int triggers = 0;
    int probes = 0;
    const RunCounts before = Counts();
    auto* linux_devices = dynamic_cast<platform::LinuxDeviceBackend*>(platform::CurrentDeviceBackend());
    const std::uint64_t opens_before = linux_devices != nullptr ? linux_devices->NodeOpens() : 0;
    std::atomic<bool> spawning{!options.sim};
    int spawned = 0;
    std::thread spawner([&] {
      int rounds = 0;
      while (spawning.load()) {
        if (platform::RunChildProgram({"true"}) == 0) ++spawned;
        char arg0[] = "true";
        char* argv[] = {arg0, nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) == 0 && ::waitpid(pid, nullptr, 0) == pid) {
          ++spawned;
        }
        if (++rounds % 100 == 0) {  // about every two seconds
          if (udev_runs &&
              platform::RunChildProgram({"udevadm", "trigger", "--action=change", "--subsystem-match=block"}) == 0) {
            ++triggers;
          }
          for (const std::string& disk : disks) {
            const int probe = ::open(disk.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (probe >= 0) ++probes, ::close(probe);
          }
        }
        platform::SleepMs(20);
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    host.BeginRunWatch(nullptr);
    const bool ran = ::ExecuteButtonClick(host);
    spawning = false;
    spawner.join();
    std::printf("looks beside the run: %d udevadm triggers, %d opens of the disk nodes\n", triggers, probes);
    if (!options.sim) Check(probes > 0 && (triggers > 0 || !udev_runs), "looks that send nothing went on beside the run");
    std::printf("run of four drives: %.1f s; node opens %llu (per drive %.1f); %d children started beside it\n",
                Seconds(std::chrono::steady_clock::now() - t0),
                static_cast<unsigned long long>(linux_devices != nullptr ? linux_devices->NodeOpens() - opens_before : 0),
                linux_devices != nullptr ? static_cast<double>(linux_devices->NodeOpens() - opens_before) / kDrives : 0.0,
                spawned);
    Check(ran, "production run started and ended");
    bool all_pass = true;
    for (const auto& view : MappedSlots()) {
      const PortDevInfoRecord& rec = PortDevInfo[view.port];
      const std::string text = g_DeviceStatusText[view.slot].Get();
      std::printf("slot %d: %s (error %d)\n", view.slot + 1, text.c_str(), rec.dwErrorCode);
      if (rec.iStatus != 1) PrintTraceOfPort(view.port);
      all_pass = all_pass && rec.iStatus == 1 && text == "Pass";
    }
    Check(all_pass, "every drive passed");
    const RunCounts after = Counts();
    Check(after.total == before.total + kDrives && after.pass == before.pass + kDrives,
          "yield " + std::to_string(after.pass) + "/" + std::to_string(after.total));
    const auto rows = NewLogRows(before);
    bool rows_pass = rows.size() == kDrives;
    for (const auto& [port, row] : rows) rows_pass = rows_pass && EndsWith(row, "Pass\t");
    Check(rows_pass, "run log: " + std::to_string(rows.size()) + " rows, each Pass");
    Check(host.Boxes().empty(), "no message during the run");
    host.ClearBoxes();
  }

  // ---- Ellisk's drive list of the same four drives ----
  {
    if (!options.sim) platform::linux_backend::UseLinuxUtility();
    auto paths = std::make_unique<ellisk::DevicePathStore>();
    const auto rows = ellisk::GetQXDevice(*paths, 0);
    bool usb_rows = rows.size() == kDrives;
    for (const auto& row : rows) {
      std::printf("drive list: %s | %s | %s | %s | %s\n", row.model.c_str(), row.serial.c_str(), row.firmware.c_str(),
                  row.capacity.c_str(), row.interface_text.c_str());
      usb_rows = usb_rows && row.interface_text == " USB " && !ellisk::TrimmedText(row.serial).empty();
    }
    Check(usb_rows, "Ellisk lists the four bridged drives (" + std::to_string(rows.size()) + " rows)");
    if (!options.sim) SmartctlReadsWhatTheStationReads(rows);
    if (!options.sim) platform::linux_backend::UseLinuxStation();
  }
  // The list reused the instance records: discovery gives the station's back.
  Discover(host, *bench, "after the drive list");
  if (!options.sim) SmartctlReadsTheLogsTheStationReads();

  // The later runs: the flash checks of the flow without its bulk steps.
  std::vector<DWORD> whole_flow(std::begin(AP_INIState.TestItemFlags), std::end(AP_INIState.TestItemFlags));
  for (int code : kBulkSteps) AP_INIState.TestItemFlags[code] = 0;

  // ---- Run 2: one drive stops answering; its watchdog ends it, the others pass ----
  {
    const int stalled_slot = SlotOfBoardPort(kStalledDrive, board_devices);
    Check(stalled_slot >= 0, "slot of board port " + std::to_string(kStalledDrive + 1) + ": " +
                                 std::to_string(stalled_slot + 1));
    const RunCounts before = Counts();
    const std::string last_text = stalled_slot >= 0 ? g_DeviceStatusText[stalled_slot].Get() : "";
    bool stalled = false;
    std::atomic<bool> stall_sent{false};
    std::jthread staller;
    std::chrono::steady_clock::time_point marked_at{};
    host.BeginRunWatch([&] {
      if (stalled_slot < 0) return;
      SlotRun& run = g_SlotRun[stalled_slot];
      // Once the worker has begun (its panel no longer shows the last run's result), the drive
      // stops answering. The command goes from a thread of its own: the window's loop goes on.
      if (!stalled && g_DeviceStatusText[stalled_slot].Get() != last_text && run.exit_code == kThreadStillActive) {
        stalled = true;
        staller = std::jthread([&, stalled_slot] {
          stall_sent = bench->Stall(kStalledDrive);
          // The operator's time-out for this one slot: it ends while the drive hangs.
          if (stall_sent) ArmSlotWatchdog(stalled_slot, platform::NowMs() + kStalledWatchdogMs);
        });
      }
      if (stalled && marked_at.time_since_epoch().count() == 0 && run.exit_code == kWorkerTerminated) {
        marked_at = std::chrono::steady_clock::now();
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    const bool ran = ::ExecuteButtonClick(host);
    const auto t1 = std::chrono::steady_clock::now();
    if (staller.joinable()) staller.join();
    const double held = Seconds(t1 - host.LastWait());
    std::printf(
        "run with a stalled drive: %.1f s; longest pass of the wait %.2f s; from the mark to the end %.1f s; "
        "after the wait %.1f s\n",
        Seconds(t1 - t0), Seconds(host.longest_wait_gap),
        marked_at.time_since_epoch().count() != 0 ? Seconds(t1 - marked_at) : -1.0, held);
    host.BeginRunWatch(nullptr);
    Check(ran && stalled && stall_sent, "run with drive " + std::to_string(kStalledDrive + 1) + " stalled");
    Check(host.longest_wait_gap < std::chrono::seconds(1), "the run's wait kept the window's loop going");
    // The hung command is the kernel's until its time-out: the window waited for it in its loop,
    // not after it.
    Check(held < 2.0, "the window was not held after the run's wait");
    bool others_pass = true;
    for (const auto& view : MappedSlots()) {
      const PortDevInfoRecord& rec = PortDevInfo[view.port];
      const std::string text = g_DeviceStatusText[view.slot].Get();
      std::printf("slot %d: %s (error %d)\n", view.slot + 1, text.c_str(), rec.dwErrorCode);
      if (view.slot == stalled_slot) {
        Check(rec.dwErrorCode == kCodeTimeout && rec.iStatus == -1 && text == ErrorDisplayText(kCodeTimeout),
              "stalled drive ended by its watchdog: " + text);
      } else {
        if (rec.iStatus != 1) PrintTraceOfPort(view.port);
        others_pass = others_pass && rec.iStatus == 1 && text == "Pass";
      }
    }
    Check(others_pass, "the other three drives passed");
    Check(marked_at.time_since_epoch().count() != 0, "the run's wait saw the time-out while it pumped");
    const RunCounts after = Counts();
    // A drive its watchdog ended was tested and failed: it counts in the yield (its run log row
    // reads T00), as a failure.
    Check(after.total == before.total + kDrives && after.pass == before.pass + kDrives - 1,
          "yield " + std::to_string(after.pass) + "/" + std::to_string(after.total));
    const auto rows = NewLogRows(before);
    int passes = 0;
    bool stalled_row_fails = false;
    for (const auto& [port, row] : rows) {
      passes += EndsWith(row, "Pass\t") ? 1 : 0;
      if (stalled_slot >= 0 && port == g_DeviceToPortMap[stalled_slot]) stalled_row_fails = !EndsWith(row, "Pass\t");
    }
    Check(rows.size() == kDrives && passes == kDrives - 1 && stalled_row_fails,
          "run log: " + std::to_string(rows.size()) + " rows, " + std::to_string(passes) + " Pass, the stalled one failed");
    RunCounts saved = after;
    ReadYield();
    Check(AP_INIState.TotalTestCount == saved.total && AP_INIState.NumberOfPass == saved.pass,
          "yield file holds the counters");
    Check(bench->Clear(kStalledDrive), "stalled drive answers again");
  }

  // ---- Run 2b: another program has a drive's disk node open from before the run ----
  // It opened the node before the run and sends tunnelled Identify through that descriptor all
  // through the run (as smartctl, a daemon or a script looping sg_raw would). The drive is
  // refused for the run: it fails with a code, not one command of the station's comes back
  // answered (so none can hand back the other program's data), a trace line names the program,
  // and the other three pass. The program is no child of the station's.
  if (!options.sim) {
    const int slot = MappedSlots().empty() ? -1 : MappedSlots().front().slot;
    const int port = slot >= 0 ? static_cast<int>(g_DeviceToPortMap[slot]) : -1;
    const std::string disk = port >= 0 ? PortDevInfo[port].sDevicePath : "";
    const int bridge = port >= 0 ? AP_Instance[port].ucBridgeType : 0;
    // Its own name in the process list: this program under another file name.
    std::error_code link_error;
    fs::remove("/tmp/qx_crosser", link_error);
    fs::create_symlink(fs::read_symlink("/proc/self/exe", link_error), "/tmp/qx_crosser", link_error);
    const int started = std::system(("setsid /tmp/qx_crosser --cross " + disk + " " + std::to_string(bridge) +
                                     " </dev/null >/tmp/crosser.log 2>&1 & echo $! >/tmp/holder.pid")
                                        .c_str());
    auto crossed = [] {
      std::ifstream log("/tmp/crosser.log");
      int answered = 0;
      for (std::string line; std::getline(log, line);) answered += line == "identify" ? 1 : 0;
      return answered;
    };
    bool open = false;
    for (int i = 0; i < 100 && !open; ++i) {
      platform::SleepMs(100);
      std::ifstream log("/tmp/crosser.log");
      std::string first;
      open = std::getline(log, first) && first == "open";
    }
    Check(started == 0 && open, "another program opened " + disk + " and sends Identify through it");
    {
      std::lock_guard lock(g_trace_mutex);
      g_trace.clear();
    }
    const int crossed_before = crossed();
    bool ran = false;
    long answered = -1;
    {
      AnsweredBackend answers;
      ran = open && ::ExecuteButtonClick(host);
      answered = answers.Answered(disk);
    }
    const int crossed_during = crossed() - crossed_before;
    std::ifstream holder("/tmp/holder.pid");
    long holder_pid = 0;
    holder >> holder_pid;
    if (holder_pid > 0) ::kill(static_cast<pid_t>(holder_pid), SIGTERM);
    Check(ran, "run with " + disk + " held open by another program");
    std::printf("the other program's Identify answered during the run: %d\n", crossed_during);
    Check(crossed_during > 0, "the other program's tunnelled commands went on during the run");
    Check(answered == 0, "no command of the station's to " + disk + " came back answered (" +
                             std::to_string(answered) + ")");
    bool named = false;
    {
      std::lock_guard lock(g_trace_mutex);
      for (const auto& [thread, line] : g_trace) {
        named = named || (line.find(disk + " not held for the run: another program has the drive open (qx_crosser (pid") !=
                          std::string::npos);
      }
    }
    Check(named, "the program holding " + disk + " is named in the trace");
    bool others_pass = true;
    for (const auto& view : MappedSlots()) {
      const PortDevInfoRecord& rec = PortDevInfo[view.port];
      const std::string text = g_DeviceStatusText[view.slot].Get();
      std::printf("slot %d: %s (error %d)\n", view.slot + 1, text.c_str(), rec.dwErrorCode);
      if (view.slot == slot) {
        Check(rec.iStatus == -1 && text != "Pass" && rec.dwErrorCode != 0, "the held drive failed with a code: " + text);
        Check(text.find("Held by qx_crosser (pid") != std::string::npos, "its panel names the program: " + text);
      } else {
        if (rec.iStatus != 1) PrintTraceOfPort(view.port);
        others_pass = others_pass && rec.iStatus == 1 && text == "Pass";
      }
    }
    Check(others_pass, "the other three drives passed beside the held one");
    host.ClearBoxes();
  }

  // ---- Run 2c: another node of a drive's disk, made with mknod, opened during the run ----
  // A node the station does not watch (as in a container's /dev): the other program starts
  // sending tunnelled Identify through it once the run is under way. The drive's command count
  // shows its commands: that drive fails with a code, the trace says a command of another program
  // reached it, and the other three pass.
  if (!options.sim) {
    const int slot = MappedSlots().size() > 1 ? MappedSlots()[1].slot : -1;
    const int port = slot >= 0 ? static_cast<int>(g_DeviceToPortMap[slot]) : -1;
    const std::string disk = port >= 0 ? PortDevInfo[port].sDevicePath : "";
    const int bridge = port >= 0 ? AP_Instance[port].ucBridgeType : 0;
    struct stat status {};
    const std::string other_node = "/tmp/qx_other_node";
    ::unlink(other_node.c_str());
    const bool made = !disk.empty() && ::stat(disk.c_str(), &status) == 0 &&
                      ::mknod(other_node.c_str(), S_IFBLK | 0600, status.st_rdev) == 0;
    Check(made, "another node of " + disk + " made with mknod at " + other_node);
    {
      std::lock_guard lock(g_trace_mutex);
      g_trace.clear();
    }
    std::atomic<bool> running{true};
    std::thread crosser([&] {
      // Once the run is under way (its drives held), the other program starts.
      for (int i = 0; i < 30 && running.load(); ++i) platform::SleepMs(100);
      if (running.load() && made) {
        (void)!std::system(("setsid /tmp/qx_crosser --cross " + other_node + " " + std::to_string(bridge) +
                            " </dev/null >/tmp/crosser2.log 2>&1 & echo $! >/tmp/holder2.pid")
                               .c_str());
      }
    });
    const bool ran = made && ::ExecuteButtonClick(host);
    running = false;
    crosser.join();
    std::ifstream holder("/tmp/holder2.pid");
    long holder_pid = 0;
    holder >> holder_pid;
    if (holder_pid > 0) ::kill(static_cast<pid_t>(holder_pid), SIGTERM);
    int answered_other = 0;
    {
      std::ifstream log("/tmp/crosser2.log");
      for (std::string line; std::getline(log, line);) answered_other += line == "identify" ? 1 : 0;
    }
    std::printf("the other program's Identify through %s answered during the run: %d\n", other_node.c_str(),
                answered_other);
    Check(ran, "run with " + disk + " opened by another node during the run");
    bool heard = false;
    {
      std::lock_guard lock(g_trace_mutex);
      for (const auto& [thread, line] : g_trace) {
        heard = heard || line.find("another program's command reached the drive during the station's command") !=
                             std::string::npos;
      }
    }
    bool others_pass = true;
    for (const auto& view : MappedSlots()) {
      const PortDevInfoRecord& rec = PortDevInfo[view.port];
      const std::string text = g_DeviceStatusText[view.slot].Get();
      std::printf("slot %d: %s (error %d)\n", view.slot + 1, text.c_str(), rec.dwErrorCode);
      if (view.slot == slot) {
        // The other program may have begun only after the drive's last command: then it passed.
        Check(answered_other == 0 || (rec.iStatus == -1 && heard),
              "the drive failed with a code, its crossing heard: " + text);
      } else {
        if (rec.iStatus != 1) PrintTraceOfPort(view.port);
        others_pass = others_pass && rec.iStatus == 1 && text == "Pass";
      }
    }
    Check(others_pass, "the other three drives passed beside it");
    ::unlink(other_node.c_str());
    host.ClearBoxes();
  }

  // ---- Ellisk lists while another program sends Identify through a drive's disk node ----
  // The drive is listed as held by that program, or with its own identity; nothing of the other
  // program's exchange shows in the list.
  if (!options.sim) {
    const int slot = MappedSlots().empty() ? -1 : MappedSlots().front().slot;
    const int port = slot >= 0 ? static_cast<int>(g_DeviceToPortMap[slot]) : -1;
    const std::string disk = port >= 0 ? PortDevInfo[port].sDevicePath : "";
    const int bridge = port >= 0 ? AP_Instance[port].ucBridgeType : 0;
    const int started = std::system(("setsid /tmp/qx_crosser --cross " + disk + " " + std::to_string(bridge) +
                                     " </dev/null >/tmp/crosser3.log 2>&1 & echo $! >/tmp/holder3.pid")
                                        .c_str());
    bool open = false;
    for (int i = 0; i < 100 && !open; ++i) {
      platform::SleepMs(100);
      std::ifstream log("/tmp/crosser3.log");
      std::string first;
      open = std::getline(log, first) && first == "open";
    }
    Check(started == 0 && open, "another program opened " + disk + " and sends Identify through it");
    platform::linux_backend::UseLinuxUtility();
    auto paths = std::make_unique<ellisk::DevicePathStore>();
    const auto rows = ellisk::GetQXDevice(*paths, 0);
    std::ifstream holder("/tmp/holder3.pid");
    long holder_pid = 0;
    holder >> holder_pid;
    if (holder_pid > 0) ::kill(static_cast<pid_t>(holder_pid), SIGTERM);
    int held_rows = 0;
    bool own = rows.size() == kDrives;
    for (const auto& row : rows) {
      std::printf("drive list beside the other program: %s | %s | %s | %s\n", row.model.c_str(), row.serial.c_str(),
                  row.firmware.c_str(), row.capacity.c_str());
      if (row.model.find("(held by qx_crosser (pid") == 0) {
        ++held_rows;
      } else {
        // The drives report the model number a production run wrote to them: any whole identity
        // of their own, with their capacity, not the other program's exchange.
        own = own && !ellisk::TrimmedText(row.model).empty() && !ellisk::TrimmedText(row.serial).empty() &&
              row.capacity == "64.00";
      }
    }
    Check(own && held_rows == 1, "Ellisk lists the drive as held by the other program and the others with their own data");
    platform::linux_backend::UseLinuxStation();
    platform::SleepMs(500);  // the other program ends
    Discover(host, *bench, "after the list beside another program");
  }

  // ---- Runs 3 and 4: two drives take each other's names, after discovery and in mid-run ----
  // Each of the two fails with its code (or, taken off the bus by the kernel before START, is left
  // alone), and from the swap on neither is sent a command of the station's (its own worker's or
  // the other's); the other two drives pass.
  auto swap_run = [&](const std::string& what, int a, int b, bool mid_run) {
    const int slot_a = SlotOfBoardPort(a, board_devices);
    const int slot_b = SlotOfBoardPort(b, board_devices);
    Check(slot_a >= 0 && slot_b >= 0, what + ": drives " + std::to_string(a + 1) + " and " + std::to_string(b + 1) +
                                          " in slots " + std::to_string(slot_a + 1) + " and " + std::to_string(slot_b + 1));
    if (slot_a < 0 || slot_b < 0) return;
    const std::string path_a = PortDevInfo[g_DeviceToPortMap[slot_a]].sDevicePath;
    const std::string path_b = PortDevInfo[g_DeviceToPortMap[slot_b]].sDevicePath;
    const RunCounts before = Counts();
    std::atomic<bool> swapped{false};
    std::atomic<long> sent_a{-1}, sent_b{-1};  // the station's commands each had been sent at the swap
    auto swap = [&] {
      swapped = bench->SwapNames(a, b, path_a, path_b);
      sent_a = bench->StationCommands(a);
      sent_b = bench->StationCommands(b);
    };
    std::unique_ptr<GateBackend> gate;
    std::jthread swapper;
    // What the run's watch looks at lives as long as the run it watches.
    const std::string last_a = g_DeviceStatusText[slot_a].Get(), last_b = g_DeviceStatusText[slot_b].Get();
    long opens_at_start_a = -1, opens_at_start_b = -1;
    bool armed = false;
    if (!mid_run) {
      swap();
      // START is pressed within the arrivals' settling time: the discovery they set off has not
      // run (their events reach the window within a moment of udev's handling).
      std::this_thread::sleep_for(std::chrono::seconds(1));
      host.KillTimer(129);
      host.BeginRunWatch(nullptr);
    } else {
      // Once both workers have sent a few commands, the next open of each waits while the two
      // drives swap names: the swap falls between two commands of each worker.
      gate = std::make_unique<GateBackend>();
      host.BeginRunWatch([&] {
        if (armed) return;
        const bool working = g_DeviceStatusText[slot_a].Get() != last_a && g_DeviceStatusText[slot_b].Get() != last_b &&
                             g_SlotRun[slot_a].exit_code == kThreadStillActive &&
                             g_SlotRun[slot_b].exit_code == kThreadStillActive;
        if (!working) return;
        if (opens_at_start_a < 0) {
          opens_at_start_a = gate->Opens(path_a);
          opens_at_start_b = gate->Opens(path_b);
        }
        if (gate->Opens(path_a) < opens_at_start_a + 10 || gate->Opens(path_b) < opens_at_start_b + 10) return;
        armed = true;
        gate->Arm({path_a, path_b});
        swapper = std::jthread([&] {
          if (gate->WaitHeld(std::chrono::seconds(120))) swap();
          gate->Release();
        });
      });
    }
    const bool ran = ::ExecuteButtonClick(host);
    if (swapper.joinable()) swapper.join();
    host.BeginRunWatch(nullptr);
    gate.reset();
    Check(ran && swapped, what + ": drives " + std::to_string(a + 1) + " and " + std::to_string(b + 1) +
                              " took each other's names and the run ended");
    // On a kernel the swap takes both drives off the bus and back: the removals, remembered as
    // the window remembers them, make START leave both drives alone (their slots keep what they
    // showed). Otherwise (the simulated names, or in mid-run) each fails at the path that no
    // longer leads to it.
    bool others_pass = true, swapped_fail = true;
    int not_run = 0;
    for (const auto& view : MappedSlots()) {
      const PortDevInfoRecord& rec = PortDevInfo[view.port];
      const std::string text = g_DeviceStatusText[view.slot].Get();
      std::printf("slot %d: %s (error %d)\n", view.slot + 1, text.c_str(), rec.dwErrorCode);
      if (view.slot == slot_a || view.slot == slot_b) {
        const bool left_alone = !mid_run && PortRemovedSinceDiscovery(view.port) &&
                                text == (view.slot == slot_a ? last_a : last_b);
        not_run += left_alone ? 1 : 0;
        swapped_fail = swapped_fail && (left_alone || (rec.iStatus == -1 && rec.dwErrorCode != 0 && text != "Pass"));
      } else {
        if (rec.iStatus != 1) PrintTraceOfPort(view.port);
        others_pass = others_pass && rec.iStatus == 1 && text == "Pass";
      }
    }
    Check(swapped_fail, what + ": the two drives failed with their codes" +
                            (not_run > 0 ? " or were left alone as removed (" + std::to_string(not_run) + ")" : std::string()));
    Check(others_pass, what + ": the other two drives passed");
    const long after_a = bench->StationCommands(a), after_b = bench->StationCommands(b);
    Check(sent_a >= 0 && sent_b >= 0 && after_a == sent_a && after_b == sent_b,
          what + ": no command of the station's reached either drive after the swap (" + std::to_string(after_a - sent_a) +
              " and " + std::to_string(after_b - sent_b) + ")");
    const RunCounts after = Counts();
    Check(after.total == before.total + kDrives - not_run && after.pass == before.pass + kDrives - 2,
          what + ": yield " + std::to_string(after.pass) + "/" + std::to_string(after.total));
    host.ClearBoxes();
    if (sim != nullptr) sim->PutNamesBack();
    Discover(host, *bench, what + ", discovered again");
  };
  // The two drives of a swap sit behind the same bridge type (a drive behind the other type would
  // refuse the other's tunnel and hide a crossing): the JMicron pair, then the ASMedia pair.
  std::map<DWORD, std::vector<int>> by_bridge;
  for (int k = 0; k < kDrives; ++k) {
    const int slot = SlotOfBoardPort(k, board_devices);
    if (slot >= 0) by_bridge[PortDevInfo[g_DeviceToPortMap[slot]].dwBridgeType].push_back(k);
  }
  Check(by_bridge[1].size() == 2 && by_bridge[2].size() == 2, "two drives behind each bridge type");
  if (by_bridge[1].size() == 2) swap_run("names swapped between discovery and START", by_bridge[1][0], by_bridge[1][1], false);
  if (by_bridge[2].size() == 2) swap_run("names swapped in mid-run", by_bridge[2][0], by_bridge[2][1], true);

  // The firmware check's script for disk n carried out by a Linux format runner (the programs
  // given, or the real ones through the spawner); its outcome, with the runner's trace lines and
  // those naming the disk printed.
  auto run_check_script = [&](std::uint32_t n, const std::string& path, const std::string& commands,
                              platform::linux_backend::ProgramRunner* programs) {
    const fs::path folder = scratch / "fwcheck";
    fs::create_directories(folder);
    std::ofstream(folder / ("diskpart" + std::to_string(n) + ".txt")) << "select disk " << n << "\r\n" << commands << "exit\r\n";
    {
      std::lock_guard lock(g_trace_mutex);
      g_trace.clear();
    }
    std::optional<bool> outcome;
    {
      platform::linux_backend::LinuxFormatSetup setup;
      setup.programs = programs;
      platform::linux_backend::LinuxFormatRunner runner(setup);
      const bool started = runner.Start(folder.string() + "/", n);
      for (int waited = 0; started && runner.RunsUnderWay() && waited < 1200; ++waited) platform::SleepMs(100);
      outcome = runner.Outcome(n);
      runner.ReleaseVolumes();
    }
    std::lock_guard lock(g_trace_mutex);
    for (const auto& [thread, line] : g_trace) {
      if (line.find("format runner") != std::string::npos || line.find(path) != std::string::npos) {
        std::printf("trace: %s", line.c_str());
      }
    }
    return outcome;
  };
  // The disk's own sectors (not the kernel's cache of them): count sectors of 512 bytes from lba.
  auto read_sectors = [](const std::string& node, std::uint64_t lba, std::size_t count) {
    std::string bytes;
    const int fd = ::open(node.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) return bytes;
    const std::size_t size = (count * 512 + 4095) / 4096 * 4096;
    void* buffer = std::aligned_alloc(4096, size);
    const off_t at = static_cast<off_t>(lba * 512 / 4096 * 4096);
    const ssize_t got = buffer != nullptr ? ::pread(fd, buffer, size, at) : -1;
    const std::size_t skip = static_cast<std::size_t>(lba * 512 - static_cast<std::uint64_t>(at));
    if (got >= static_cast<ssize_t>(skip + count * 512)) bytes.assign(static_cast<char*>(buffer) + skip, count * 512);
    std::free(buffer);
    ::close(fd);
    return bytes;
  };
  auto disk_number = [](const std::string& path) -> std::optional<std::uint32_t> {
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) return std::nullopt;
    return major(status.st_rdev) << 20 | minor(status.st_rdev);
  };

  // ---- The firmware check's layout wipe and partitioning on a bridged drive ----
  // "clean" clears the layout through the bridge's writes, the real sgdisk writes a GPT with one
  // partition through the disk's by-diskseq link, and a second script's "clean" clears it again:
  // the boot record, the GPT header and its backup read back as zeros from the drive itself.
  if (!options.sim && fs::exists("/run/udev/control") && by_bridge[2].size() == 2) {
    const int slot = SlotOfBoardPort(by_bridge[2][0], board_devices);
    const std::string path = slot >= 0 ? PortDevInfo[g_DeviceToPortMap[slot]].sDevicePath : "";
    const auto n = disk_number(path);
    std::uint64_t bytes = 0;
    if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) bytes = 0;
      ::close(fd);
    }
    const std::uint64_t last = bytes / 512 - (bytes >= 512 ? 1 : 0);
    Check(n.has_value() && bytes >= 1024 * 1024, "the firmware check's drive " + path + " (" + std::to_string(bytes) + " bytes)");
    if (n && bytes >= 1024 * 1024) {
      const auto made = run_check_script(*n, path, "clean\r\nconvert gpt\r\ncreate partition primary\r\n", nullptr);
      const std::string header = read_sectors(path, 1, 1);
      const std::string partition = fs::path(path).filename().string() + "1";
      Check(made == true && header.rfind("EFI PART", 0) == 0 &&
                fs::exists(fs::path("/sys/class/block") / fs::path(path).filename() / partition),
            "the firmware check wiped " + path + " and sgdisk gave it a GPT and its partition " + partition);
      const auto cleaned = run_check_script(*n, path, "clean\r\n", nullptr);
      const std::string zeros(1024, '\0');
      Check(cleaned == true && read_sectors(path, 0, 2) == zeros && read_sectors(path, last, 1) == zeros.substr(0, 512),
            "the firmware check's clean cleared the boot record and both GPT headers of " + path);
    }
    host.ClearBoxes();
    Discover(host, *bench, "after the firmware check's partitioning");
  }

  // ---- The firmware check on a drive that leaves while its program runs ----
  // The AutoMP firmware check gives each program udev's by-diskseq link of the disk it selected.
  // Here the drive leaves while the first program (the real sgdisk) starts and another drive takes
  // its kernel name: the link leads to no disk, sgdisk finds none, the check fails the drive that
  // left, no later program runs, and the newcomer is neither written nor mounted. Needs udev (it
  // makes the links).
  if (!options.sim && fs::exists("/run/udev/control") && by_bridge[1].size() == 2) {
    const int a = by_bridge[1][0], b = by_bridge[1][1];
    const int slot_a = SlotOfBoardPort(a, board_devices), slot_b = SlotOfBoardPort(b, board_devices);
    const std::string path_a = slot_a >= 0 ? PortDevInfo[g_DeviceToPortMap[slot_a]].sDevicePath : "";
    const std::string path_b = slot_b >= 0 ? PortDevInfo[g_DeviceToPortMap[slot_b]].sDevicePath : "";
    struct PullingPrograms final : platform::linux_backend::ProgramRunner {
      std::function<bool()> pull;
      bool pulled = false;
      std::vector<std::string> run;
      std::vector<int> status;
      int Run(const std::vector<std::string>& argv) override {
        run.push_back(argv.front());
        if (run.size() == 1) pulled = pull();
        status.push_back(platform::RunChildProgram(argv));
        return status.back();
      }
    } programs;
    programs.pull = [&] {
      const bool swapped = bench->SwapNames(a, b, path_a, path_b);
      bench->Settle();
      return swapped;
    };
    const auto n = disk_number(path_a);
    const std::string before_b = path_b.empty() ? "" : read_sectors(path_b, 0, 8);
    // The script without its "clean": the programs are what this case is about.
    const auto outcome = n ? run_check_script(*n, path_a, "convert gpt\r\ncreate partition primary\r\nformat fs=ntfs quick\r\nassign\r\n",
                                              &programs)
                           : std::nullopt;
    const std::string now_at_a = read_sectors(path_a, 0, 8);
    const std::string mounts = ReadFile("/proc/mounts");
    std::printf("firmware check with its drive pulled: programs run");
    for (std::size_t i = 0; i < programs.run.size(); ++i) std::printf(" %s (exit %d)", programs.run[i].c_str(), programs.status[i]);
    std::printf("\n");
    Check(n && programs.pulled, "firmware check of " + path_a + ": its drive left as " +
                                    (programs.run.empty() ? std::string("nothing") : programs.run.front()) +
                                    " started and another drive took its name");
    Check(outcome.has_value() && !*outcome, "the firmware check failed the drive that left");
    Check(programs.run.size() == 1 && programs.status[0] != 0,
          "sgdisk found no disk behind the link and no later program ran");
    Check(!before_b.empty() && now_at_a == before_b && mounts.find("/run/corvath/volumes") == std::string::npos,
          "the newcomer on " + path_a + " is untouched and nothing is mounted");
    host.ClearBoxes();
    Discover(host, *bench, "after the firmware check");
  }

  // ---- Run 5: a pulled stick still mounted lies on no drive: discovery and the run go on ----
  if (!options.sim) {
    const std::string stick = MountAndPullStick();
    Check(!stick.empty(), "a stick (" + stick + ") mounted on /mnt/stick and pulled, its mount left behind");
    Discover(host, *bench, "with the pulled stick's mount");
    const RunCounts before = Counts();
    host.BeginRunWatch(nullptr);
    const bool ran = ::ExecuteButtonClick(host);
    bool all_pass = ran;
    for (const auto& view : MappedSlots()) {
      const PortDevInfoRecord& rec = PortDevInfo[view.port];
      const std::string text = g_DeviceStatusText[view.slot].Get();
      std::printf("slot %d: %s (error %d)\n", view.slot + 1, text.c_str(), rec.dwErrorCode);
      if (rec.iStatus != 1) PrintTraceOfPort(view.port);
      all_pass = all_pass && rec.iStatus == 1 && text == "Pass";
    }
    const RunCounts after = Counts();
    Check(all_pass && after.pass == before.pass + kDrives, "with the pulled stick's mount every drive passed");
    host.ClearBoxes();
    std::system("umount -l /mnt/stick");
  }

  // ---- One AutoMP cycle: power, link, run, verdict, power off ----
  {
    station::AutoMpStation station(host);
    host.Attach(&station);
    std::vector<std::pair<int, int>> verdicts;
    // Board port 1's record as the verdict left it (the next cycle clears it).
    station::Auto_MP_PortInfo linked;
    Hooks().Refresh_Dev_MP_Sts = [&](BYTE port, int result) {
      verdicts.emplace_back(port, result);
      station.Refresh_Dev_MP_Sts(port, result);
      linked = station.Info().PortInfo[0];
    };
    station::AutoMpControls controls;
    controls.function = 0;  // Auto MP
    controls.mode = 1;      // Multiple: the cycle links as many SSDs as the quantity
    controls.quantity = "1";
    controls.threshold = "0";
    const auto t0 = std::chrono::steady_clock::now();
    const bool started_cycle = station.STARTClick(controls);
    Check(started_cycle, "AutoMP START");
    const bool cycled = started_cycle && host.PumpUntil([&] { return host.MemoHas("Please replace SSD..."); },
                                                        std::chrono::seconds(options.sim ? 120 : 150));
    std::printf("AutoMP cycle: %.1f s\n", Seconds(std::chrono::steady_clock::now() - t0));
    Check(cycled, "AutoMP cycle ran to the next SSD request");
    for (const auto& line : host.MemoLines()) std::printf("AutoMP: %s\n", line.c_str());
    Check(host.MemoHas("*****1 Dev Link OK*****") && linked.ucLinkSts == station::kAutoMpLinked &&
              linked.ucDevNum != station::kAutoMpNoDevice,
          "board port 1 linked to drive port " + std::to_string(linked.ucDevNum));
    Check(host.automp_runs == 1 && verdicts.size() == 1 && verdicts[0].first == linked.ucDevNum && verdicts[0].second == 8,
          "one production run, its verdict MP-OK for that drive");
    Check(linked.ucMpSts == station::kAutoMpMpOk &&
              host.MemoHas("SSD 1 (port " + std::to_string(linked.ucDevNum) + "): MP-OK"),
          "verdict recorded on board port 1");
    // The next cycle powered every port off: the drives leave the bus.
    Check(host.PumpUntil([] { return BridgedDisks() == 0; }, std::chrono::seconds(30)),
          "every port powered off, no bridged disk left");
    station.STOPClick();
    station.WaitForThreads();
    Check(!host.main_locked, "STOP gave the main window back");
    Hooks() = RunHooks{};
    host.Attach(nullptr);
  }

  std::copy(whole_flow.begin(), whole_flow.end(), std::begin(AP_INIState.TestItemFlags));
  events.reset();
  platform::SetThreadPumpHook({});
  JoinAllWorkers();
  FreeInstanceBuffers();
  bench.reset();
  std::error_code remove_error;
  fs::remove_all(scratch, remove_error);
  std::printf("station check: %.1f s\n", Seconds(std::chrono::steady_clock::now() - started));
  std::printf("QXCHECK %s\n", failures == 0 ? "PASS" : "FAIL");
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}
