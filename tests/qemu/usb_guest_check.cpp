// Runs inside the QEMU guest of the bridged boot, where qx_usb_gadget serves four drives behind
// USB bridges (JMicron, JMicron, ASMedia, ASMedia; drive k has USB serial QXSIM000<k+1>) and the
// power board. Through the Linux backend, as a station does: finds the board, powers the drives'
// ports on and hears them arrive, walks the hubs, lists the disks, detects each bridge, reads
// each drive's Identify through its tunnel; then the bad input of a bridge (a short transfer, a
// wrong status wrapper, CHECK CONDITION, no answer at all) must each fail the command while the
// other drives go on; a port powered off removes its drive and powered on brings it back. Leaves
// the board as it found it (every port off). Prints "QXCHECK PASS" or "QXCHECK FAIL" last.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/device.h"
#include "platform/device_events.h"
#include "platform/linux/usb_linux.h"
#include "platform/trace_sink.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/usb_records.h"
#include "qxlib/transport/scsi_pass_through.h"
#include "qxlib/transport/usb_bridge.h"
#include "qxlib/transport/usb_enum.h"
#include "tests/qemu/gadget_control.h"

namespace fs = std::filesystem;

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

std::string ReadLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

template <typename Predicate>
bool WaitFor(Predicate done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

constexpr int kDrives = 4;

struct Drive {
  std::string usb;  // sysfs name of the USB device ("3-1")
  std::string vid_pid;
  std::string disk;  // "/dev/sdX"
  std::string sg;    // "/dev/sgN"
};

// The bridged drives as sysfs shows them, by drive index (from the USB serial).
std::map<int, Drive> FindDrives() {
  std::map<int, Drive> drives;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/sys/bus/usb/devices", error)) {
    const std::string serial = ReadLine(entry.path() / "serial");
    if (serial.rfind("QXSIM", 0) != 0) continue;
    const int index = std::atoi(serial.c_str() + 5) - 1;
    Drive drive;
    drive.usb = entry.path().filename().string();
    drive.vid_pid = ReadLine(entry.path() / "idVendor") + ":" + ReadLine(entry.path() / "idProduct");
    for (fs::recursive_directory_iterator it(entry.path(), error), end; !error && it != end; it.increment(error)) {
      const std::string parent = it->path().parent_path().filename().string();
      const std::string name = it->path().filename().string();
      if (parent == "block" && name.rfind("sd", 0) == 0) drive.disk = "/dev/" + name;
      if (parent == "scsi_generic" && name.rfind("sg", 0) == 0) drive.sg = "/dev/" + name;
    }
    error.clear();
    if (!drive.disk.empty() && !drive.sg.empty() && fs::exists(drive.disk) && fs::exists(drive.sg)) {
      drives[index] = drive;
    }
  }
  return drives;
}

// One board command (65-byte report exchange); the reply is left in frame.
bool Board(const std::string& path, int command, std::array<std::uint8_t, 8> ports, std::array<std::uint8_t, 64>& frame) {
  frame.fill(0);
  frame[0] = 0xAA;
  frame[1] = static_cast<std::uint8_t>(command);
  std::copy(ports.begin(), ports.end(), frame.begin() + 2);
  return HidWriteRead(path, frame.data(), 64, true) && frame[0] == 0xBB && frame[1] == command;
}

bool PowerPorts(const std::string& path, bool on, const std::set<int>& ports) {
  std::array<std::uint8_t, 8> bytes{};
  for (int p = 0; p < 8; ++p) {
    const bool chosen = ports.count(p) != 0;
    bytes[static_cast<std::size_t>(p)] = on ? (chosen ? 1 : 0) : (chosen ? 0 : 1);
  }
  std::array<std::uint8_t, 64> frame{};
  return Board(path, on ? 2 : 3, bytes, frame);
}

// Station port k reaches drive k through its disk (or, for odd k, its sg node).
void Route(int port, const Drive& drive, int bridge_answer) {
  std::snprintf(PortDevInfo[port].sDevicePath, sizeof PortDevInfo[port].sDevicePath, "%s",
                (port % 2 == 0 ? drive.disk : drive.sg).c_str());
  AP_Instance[port].pDevicePath = PortDevInfo[port].sDevicePath;
  AP_Instance[port].bUsbBridge = 1;
  AP_Instance[port].bWinNVMe = 0;
  AP_Instance[port].ucBridgeType = static_cast<BYTE>(bridge_answer >> 12);
}

std::string Serial(const std::array<BYTE, 4096>& identify) {
  std::string text(reinterpret_cast<const char*>(identify.data() + 4), 20);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

bool Identify(int port, std::string* serial = nullptr) {
  std::array<BYTE, 4096> buffer{};
  const bool ok = VC_Bridge_IdentifyCmd(static_cast<BYTE>(port), buffer.data(), 1) == 1;
  if (serial != nullptr) *serial = ok ? Serial(buffer) : "";
  return ok;
}

// The serial number each drive was made with.
std::string MadeSerial(int k) {
  char text[24];
  std::snprintf(text, sizeof text, "SIMQX%015d", k + 1);
  return text;
}

// The serial number drive k answers with: the one it was made with, or the one a production run of
// the station gave it when the program runs after the station (learnt at the first Identify).
std::array<std::string, 4> g_given_serials;
std::string ExpectedSerial(int k) { return g_given_serials[k].empty() ? MadeSerial(k) : g_given_serials[k]; }

// True when `serial`, read through drive k's bridge at the first Identify, is drive k's own: the
// serial it was made with, or one a run gave it that no other drive holds. Learns the latter.
bool FirstSerialIsOwn(int k, const std::string& serial) {
  if (serial == MadeSerial(k)) return true;
  if (serial.empty()) return false;
  for (int other = 0; other < static_cast<int>(g_given_serials.size()); ++other) {
    if (other != k && (serial == MadeSerial(other) || serial == g_given_serials[other])) return false;
  }
  g_given_serials[k] = serial;
  return true;
}

}  // namespace

int main() {
  bool verbose = false;
  platform::SetTraceSink([&verbose](std::string_view line) {
    if (verbose) std::fwrite(line.data(), 1, line.size(), stdout);
  });
  platform::linux_backend::UseLinuxStation();

  // Arrivals and removals as the station hears them (no udev daemon runs here).
  std::mutex events_mutex;
  std::vector<platform::DeviceEvent> events;
  auto subscription = platform::CurrentDeviceEvents().Subscribe([&](const platform::DeviceEvent& event) {
    std::lock_guard<std::mutex> lock(events_mutex);
    events.push_back(event);
  });
  Check(subscription != nullptr, "device events subscribed");
  auto heard = [&](platform::DeviceEventKind kind, const std::string& name) {
    std::lock_guard<std::mutex> lock(events_mutex);
    for (const auto& event : events) {
      if (event.kind == kind && event.instance_id == name) return true;
    }
    return false;
  };

  // The board, found as the station finds it; every drive port holds an SSD and is off.
  std::string board;
  const bool board_found = WaitFor([&] { return GetHidDevicePath(board) == 1; }, 20);
  Check(board_found, "power board found at " + board);
  std::array<std::uint8_t, 64> frame{};
  Check(Board(board, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, frame) && frame[2] == 1 && frame[3] == 1 &&
            frame[4] == 1 && frame[5] == 1 && frame[6] == 0,
        "board reports SSDs in ports 0-3");
  Check(FindDrives().empty(), "no drive before its port is powered");

  Check(PowerPorts(board, true, {0, 1, 2, 3}), "ports 0-3 powered on");
  std::map<int, Drive> drives;
  const bool all_arrived = WaitFor([&] { return (drives = FindDrives()).size() == kDrives; }, 60);
  Check(all_arrived, "four bridged disks with sg nodes: " + std::to_string(drives.size()));
  for (const auto& entry : drives) {
    const int k = entry.first;
    const Drive& drive = entry.second;  // a name of its own: the lambda below captures it
    const std::string expected = k < 2 ? "152d:0583" : "174c:2362";
    Check(drive.vid_pid == expected, "drive " + std::to_string(k) + " on USB " + drive.usb + " is " + drive.vid_pid +
                                         ", disk " + drive.disk + ", " + drive.sg);
    Check(WaitFor([&] { return heard(platform::DeviceEventKind::kArrival, drive.usb); }, 10),
          "arrival of " + drive.usb + " heard");
  }

  // The hub walk numbers a port per drive and the board; the disk list ties each disk to it.
  const int ports = SetupDi_DisplayUSB();
  std::map<std::string, int> port_of;
  for (int p = 1; p <= ports && p < kPortCount; ++p) {
    if (PortDevInfo[p].dwDevicePresent) port_of[HubPortDevInfo[p].deviceDesc] = p;
  }
  std::vector<UsbStorDevInfo> records(32);
  int count = static_cast<int>(records.size());
  Check(EnumUsbStorDevices(records.data(), count) == 1 && count == kDrives,
        "disk list holds the four bridged disks: " + std::to_string(count));
  for (const auto& [k, drive] : drives) {
    bool listed = false;
    for (int i = 0; i < count; ++i) {
      listed = listed || (records[static_cast<std::size_t>(i)].deviceInstanceId == drive.usb &&
                          records[static_cast<std::size_t>(i)].deviceInterfaceDetailData.DevicePath == drive.disk);
    }
    Check(listed, "disk " + drive.disk + " tied to USB device " + drive.usb);
  }
  Check(ports >= kDrives + 1, "hub walk numbered " + std::to_string(ports) + " ports");

  // Bridge detection and a tunnelled Identify on every drive.
  for (const auto& [k, drive] : drives) {
    const int port = k + 1;
    Route(port, drive, 0);
    const int answer = GetBridgeTransferSize(static_cast<BYTE>(port));
    Check(answer == (k < 2 ? 4096 : 8192), "bridge of drive " + std::to_string(k) + " answers " + std::to_string(answer));
    Route(port, drive, answer);
    std::string serial;
    const bool read = Identify(port, &serial);
    Check(read && FirstSerialIsOwn(k, serial), "Identify through drive " + std::to_string(k) + "'s bridge: serial " + serial);
  }
  // The host's limit at SuperSpeed: 2,048 sectors reach the drive, more are refused by the
  // kernel itself (never a success), through the disk and through its sg node.
  for (const auto& node : {drives[0].disk, drives[0].sg}) {
    for (std::uint32_t sectors : {2048u, 2049u}) {
      int error = 0;
      auto device = platform::OpenDevice(node, &error);
      std::vector<std::uint8_t> data(sectors * 512ull);
      platform::ScsiRequest request;
      request.cdb = {0x28, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(sectors >> 8), static_cast<std::uint8_t>(sectors)};
      request.cdb_length = 10;
      request.direction = platform::DataDirection::FromDevice;
      request.data = data;
      const auto result = device ? device->Scsi(request) : platform::ScsiResult{};
      const bool fits = sectors <= 2048;
      Check(fits ? result.ok && result.scsi_status == 0 && result.bytes_moved == data.size() : !result.ok,
            "READ(10) of " + std::to_string(sectors) + " sectors on " + node + (fits ? " passes" : " is refused") +
                " (error " + std::to_string(result.error) + ")");
    }
  }
  // A caller's buffer that crosses a page half a SuperSpeed packet in: READ(10) of 8 sectors
  // through the disk node reads back what the drive holds (zeros), with nothing left over.
  {
    int error = 0;
    auto device = platform::OpenDevice(drives[1].disk, &error);
    auto* page = static_cast<std::uint8_t*>(std::aligned_alloc(4096, 3 * 4096));
    std::memset(page, 0xEE, 3 * 4096);
    platform::ScsiRequest request;
    request.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0};
    request.cdb_length = 10;
    request.direction = platform::DataDirection::FromDevice;
    request.data = std::span<std::uint8_t>(page + 4096 - 512, 4096);
    const auto result = device ? device->Scsi(request) : platform::ScsiResult{};
    const bool zeros = std::all_of(request.data.begin(), request.data.end(), [](std::uint8_t b) { return b == 0; });
    Check(result.ok && result.scsi_status == 0 && result.bytes_moved == 4096 && zeros,
          "a buffer across a page at 512 bytes reads whole (error " + std::to_string(result.error) + ")");
    std::free(page);
  }
  // One command straight through the backend on drive k's disk, as the kernel gives it back.
  auto direct = [&](int k, std::uint8_t opcode, std::uint32_t length, std::uint32_t timeout_s = 10) {
    int error = 0;
    auto device = platform::OpenDevice(drives[k].disk, &error);
    std::vector<std::uint8_t> data(length);
    platform::ScsiRequest request;
    request.cdb = {opcode, 0, 0, 0, static_cast<std::uint8_t>(length), 0};
    request.cdb_length = 6;
    request.direction = length == 0 ? platform::DataDirection::None : platform::DataDirection::FromDevice;
    request.data = data;
    request.timeout_s = timeout_s;
    return device ? device->Scsi(request) : platform::ScsiResult{};
  };
  // An Identify Controller tunnelled straight through the backend to drive k (a JMicron drive)
  // on one descriptor: the payload, then the data phase, whose answer is given back.
  auto tunnel_identify = [&](int k) {
    int error = 0;
    auto device = platform::OpenDevice(drives[k].disk, &error);
    if (!device) return platform::ScsiResult{};
    std::vector<std::uint8_t> payload(512, 0);
    std::memcpy(payload.data(), "NVME", 4);
    payload[8] = 0x06;       // Identify
    payload[8 + 40] = 0x01;  // CNS 1: the controller
    platform::ScsiRequest request;
    request.cdb = {0xA1, 0x80, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
    request.cdb_length = 12;
    request.direction = platform::DataDirection::ToDevice;
    request.data = payload;
    const auto first = device->Scsi(request);
    if (!first.ok || first.scsi_status != 0) return first;
    std::vector<std::uint8_t> data(4096);
    request.cdb = {0xA1, 0x82, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0};
    request.direction = platform::DataDirection::FromDevice;
    request.data = data;
    return device->Scsi(request);
  };
  auto others_work = [&](int faulted) {
    bool all = true;
    for (const auto& [k, drive] : drives) {
      if (k != faulted) all = all && Identify(k + 1);
    }
    return all;
  };

  // Bad input: each fault fails the command, never passes it, and the other drives go on.
  struct BadInput {
    int drive;
    std::string command;
    std::string what;
  };
  const std::vector<BadInput> bad = {
      {0, "short 0 100", "a short data transfer (JMicron)"},
      {2, "short 2 0", "no data at all (ASMedia)"},
      {1, "badcsw 1", "a wrong status wrapper (JMicron)"},
      {3, "badcsw 3", "a wrong status wrapper (ASMedia)"},
      {0, "check 0", "CHECK CONDITION (JMicron)"},
      {3, "check 3", "CHECK CONDITION (ASMedia)"},
  };
  for (const BadInput& input : bad) {
    Check(qxgadget::GadgetCommand(input.command), input.command);
    Check(!Identify(input.drive + 1), input.what + " fails the command");
    Check(others_work(input.drive), "the other drives answer after " + input.what);
    Check(Identify(input.drive + 1), "drive " + std::to_string(input.drive) + " answers again after " + input.what);
  }
  // What the backend reads from the kernel for each: the residue of a short transfer, the sense
  // of a CHECK CONDITION (the kernel asks for it), a host error for a wrong wrapper, the
  // time-out for no answer. The one-shot faults hit the drive's next tunnel data phase; a
  // command of another kind before it (here an INQUIRY) passes untouched.
  {
    Check(qxgadget::GadgetCommand("short 0 10"), "short 0 10");
    auto result = direct(0, 0x12, 96);
    Check(result.ok && result.scsi_status == 0 && result.bytes_moved == 96,
          "an INQUIRY before the data phase moved " + std::to_string(result.bytes_moved) + " bytes");
    result = tunnel_identify(0);
    Check(result.ok && result.scsi_status == 0 && result.bytes_moved == 10,
          "a short data phase moved " + std::to_string(result.bytes_moved) + " bytes");
    Check(qxgadget::GadgetCommand("check 0"), "check 0");
    result = tunnel_identify(0);
    Check(result.ok && result.scsi_status == 2 && (result.sense[2] & 0x0F) == 0x0B && result.sense[12] == 0x44,
          "CHECK CONDITION comes back with its sense: key " + std::to_string(result.sense[2] & 0x0F));
    Check(qxgadget::GadgetCommand("badcsw 0"), "badcsw 0");
    result = tunnel_identify(0);
    Check(!result.ok && result.error == platform::kErrorIo, "a wrong wrapper is a host error " + std::to_string(result.error));
    Check(qxgadget::GadgetCommand("stall 0"), "stall 0");
    result = direct(0, 0x00, 0, 3);
    Check(!result.ok && result.error == platform::kErrorTimedOut, "no answer is a time-out " + std::to_string(result.error));
    Check(qxgadget::GadgetCommand("clear 0"), "clear 0");
    Check(WaitFor([&] { return Identify(1); }, 60), "drive 0 answers again");
  }
  // No answer: the host's time-out, then the kernel's abort and reset.
  {
    Check(qxgadget::GadgetCommand("stall 1"), "stall 1");
    const auto start = std::chrono::steady_clock::now();
    Check(!Identify(2), "a drive that never answers fails the command");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    std::printf("     (after %lld s)\n", static_cast<long long>(seconds.count()));
    Check(others_work(1), "the other drives answer while drive 1 is stalled");
    Check(qxgadget::GadgetCommand("clear 1"), "clear 1");
    Check(WaitFor([&] { return Identify(2); }, 60), "drive 1 answers once it is cleared");
  }

  // Port 3 off: drive 3 leaves (a removal the listener hears); on: it comes back.
  const std::string usb3 = drives[3].usb;
  Check(PowerPorts(board, false, {3}), "port 3 powered off");
  Check(WaitFor([&] { return heard(platform::DeviceEventKind::kRemovalComplete, usb3); }, 20),
        "removal of " + usb3 + " heard");
  Check(WaitFor([&] { return FindDrives().count(3) == 0; }, 20), "drive 3's disk is gone");
  Check(others_work(3), "the other drives answer after drive 3 left");
  {
    std::lock_guard<std::mutex> lock(events_mutex);
    events.clear();
  }
  Check(PowerPorts(board, true, {3}), "port 3 powered on");
  std::map<int, Drive> again;
  const bool back = WaitFor([&] { return (again = FindDrives()).count(3) == 1; }, 60);
  Check(back, "drive 3 is back");
  Check(WaitFor([&] { return heard(platform::DeviceEventKind::kArrival, again[3].usb); }, 20),
        "arrival of " + again[3].usb + " heard");
  if (again.count(3) == 1) {
    Route(4, again[3], 8192);
    // Its path leads to a new disk of the kernel: refused until discovery lists it again.
    if (again[3].disk == drives[3].disk) Check(!Identify(4), "the returned drive is refused until discovery lists it again");
    std::vector<UsbStorDevInfo> relisted(32);
    int relisted_count = static_cast<int>(relisted.size());
    Check(EnumUsbStorDevices(relisted.data(), relisted_count) == 1 && relisted_count == kDrives,
          "discovery lists the returned drive");
    std::string serial;
    const bool read = Identify(4, &serial);
    Check(read && serial == ExpectedSerial(3), "Identify through the returned drive: serial " + serial);
  }

  // Drives 0 and 1 leave and come back in the other order, so that each takes the other's disk
  // name: a path discovery handed out for one of them never reaches the other.
  {
    const auto before = FindDrives();
    std::vector<UsbStorDevInfo> listed(32);
    int listed_count = static_cast<int>(listed.size());
    Check(before.count(0) == 1 && before.count(1) == 1 && EnumUsbStorDevices(listed.data(), listed_count) == 1,
          "drives 0 and 1 listed");
    if (before.count(0) == 1 && before.count(1) == 1) {
      Route(6, before.at(0), 4096);
      Route(8, before.at(1), 4096);
      std::string first, second;
      Check(Identify(6, &first) && first == ExpectedSerial(0) && Identify(8, &second) && second == ExpectedSerial(1),
            "ports 6 and 8 reach drives 0 and 1 through " + before.at(0).disk + " and " + before.at(1).disk);
      Check(PowerPorts(board, false, {0, 1}), "ports 0 and 1 powered off");
      Check(WaitFor([&] { const auto now = FindDrives(); return now.count(0) == 0 && now.count(1) == 0; }, 20),
            "drives 0 and 1 are gone");
      // The kernel gives the lowest free name: the drive that had the other name comes back first.
      const int first_back = platform::linux_backend::NaturalLess(before.at(0).disk, before.at(1).disk) ? 1 : 0;
      for (const int k : {first_back, 1 - first_back}) {
        Check(PowerPorts(board, true, {k}) && WaitFor([&] { return FindDrives().count(k) == 1; }, 60),
              "drive " + std::to_string(k) + " is back");
      }
      const auto after = FindDrives();
      if (after.count(0) == 1 && after.count(1) == 1) {
        Check(after.at(0).disk == before.at(1).disk && after.at(1).disk == before.at(0).disk,
              "each took the other's name: drive 0 " + before.at(0).disk + " -> " + after.at(0).disk + ", drive 1 " +
                  before.at(1).disk + " -> " + after.at(1).disk);
        first.clear();
        second.clear();
        const bool reached_first = Identify(6, &first);
        const bool reached_second = Identify(8, &second);
        Check(!reached_first && !reached_second, "the paths handed out before are refused, not followed (serials '" +
                                                      first + "', '" + second + "')");
        listed_count = static_cast<int>(listed.size());
        Check(EnumUsbStorDevices(listed.data(), listed_count) == 1 && listed_count == kDrives, "discovery lists them again");
        Route(6, after.at(0), 4096);
        Route(8, after.at(1), 4096);
        Check(Identify(6, &first) && first == ExpectedSerial(0) && Identify(8, &second) && second == ExpectedSerial(1),
              "after discovery each path reaches its own drive");
      }
    }
  }

  // The board's start state again: every port off, no drive left.
  Check(PowerPorts(board, false, {0, 1, 2, 3}), "ports 0-3 powered off");
  Check(WaitFor([&] { return FindDrives().empty(); }, 30), "every drive has left");
  subscription.reset();
  (void)verbose;

  std::printf("QXCHECK %s\n", failures == 0 ? "PASS" : "FAIL");
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}
