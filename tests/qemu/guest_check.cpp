// Runs inside a QEMU guest with an emulated NVMe controller (another maker's: it knows no vendor
// command) and, in the second boot, a scsi_debug disk beside it. Checks what the Linux backend
// reads from them and that Ellisk's drive list leaves both out without writing to either; then
// that the disk guard refuses the SCSI disk while it holds active swap, a mounted file system and
// the root file system of a process chrooted into it (`--root-disk`, run there).
// Expected values come from the kernel command line: qxserial=<serial> qxsectors=<namespace
// sectors> qxscsi=<0|1>. Prints "QXCHECK PASS" or "QXCHECK FAIL" as its last line.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "platform/device.h"
#include "platform/linux/usb_linux.h"
#include "platform/trace_sink.h"
#include "qxlib/base/instance.h"
#include "qxlib/proc/mode_control.h"
#include "qxlib/transport/nvme_direct.h"
#include "utility/core/drive_list.h"

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

std::map<std::string, std::string> CommandLine() {
  std::ifstream in("/proc/cmdline");
  std::map<std::string, std::string> values;
  std::string word;
  while (in >> word) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) values[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return values;
}

// Writes completed on a block device (field 5 of its stat file).
long Writes(const std::string& block) {
  std::ifstream in("/sys/block/" + block + "/stat");
  long fields[5] = {};
  for (long& f : fields) in >> f;
  return fields[4];
}

std::string Text(const BYTE* data, std::size_t length) {
  std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), length));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

// Run chrooted into a file system mounted from /dev/sda: that disk now holds this process's root
// file system, and the guard must refuse it.
int RootDiskCheck() {
  std::string traced;
  platform::SetTraceSink([&traced](std::string_view line) { traced.append(line); });
  platform::linux_backend::UseLinuxUtility();
  int error = 0;
  const bool opened = platform::OpenDevice("/dev/sda", &error) != nullptr;
  const bool refused = !opened && error == EACCES && traced.find("holds the root file system") != std::string::npos;
  std::printf("%s the SCSI disk that holds the root file system is refused: %s", refused ? "ok  " : "FAIL",
              traced.empty() ? "opened\n" : traced.c_str());
  return refused ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--root-disk") == 0) return RootDiskCheck();
  const auto args = CommandLine();
  const std::string serial = args.count("qxserial") ? args.at("qxserial") : "";
  const unsigned long long sectors = args.count("qxsectors") ? std::stoull(args.at("qxsectors")) : 0;
  const bool scsi = args.count("qxscsi") && args.at("qxscsi") == "1";
  platform::SetTraceSink([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stdout); });
  platform::linux_backend::UseLinuxUtility();

  // The namespace node: nvme0n1 alone; with native multipath the subsystem's node.
  std::string block;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("nvme", 0) == 0 && name.find('c', 4) == std::string::npos) block = name;
  }
  Check(!block.empty(), "namespace node " + block);
  const long nvme_writes = Writes(block);
  const long scsi_writes = scsi ? Writes("sda") : 0;

  // The controller through the namespace path, the way a listed direct drive is reached.
  static char path[64];
  std::snprintf(path, sizeof path, "/dev/%s", block.c_str());
  AP_Instance[0].pDevicePath = path;
  AP_Instance[0].bWinNVMe = 1;
  AP_Instance[0].bUsbBridge = 0;
  // The device number names a controller of the namespace (with multipath the head node's
  // number is the subsystem's, not a controller's).
  const int number = GetDiskNumber(path);
  std::string controller_serial;
  std::ifstream(("/sys/class/nvme/nvme" + std::to_string(number) + "/serial").c_str()) >> controller_serial;
  Check(number >= 0 && controller_serial == serial,
        "device number " + std::to_string(number) + " of " + path + " from sysfs: controller serial " +
            controller_serial);
  std::array<BYTE, kIdentifyBytes> buffer{};
  const bool controller = VP_Identify(0, buffer, 1);
  Check(controller, "Identify Controller read");
  Check(Text(buffer.data() + 24, 40) == "QEMU NVMe Ctrl", "model '" + Text(buffer.data() + 24, 40) + "'");
  Check(Text(buffer.data() + 4, 20) == serial, "serial '" + Text(buffer.data() + 4, 20) + "'");
  buffer.fill(0);
  Check(VP_Identify(0, buffer, 0), "Identify Namespace read");
  unsigned long long nsze = 0;
  for (int i = 7; i >= 0; --i) nsze = nsze << 8 | buffer[static_cast<std::size_t>(i)];
  Check(nsze == sectors, "NSZE " + std::to_string(nsze) + " of " + std::to_string(sectors));
  buffer.fill(0);
  Check(VP_GetLogPage(0, buffer, 0x02), "health log 02h read");

  // The drive list: the foreign controller and the SCSI disk get no row.
  auto paths = std::make_unique<ellisk::DevicePathStore>();
  const auto rows = ellisk::GetQXDevice(*paths, 0);
  int listed_paths = 0;
  for (const auto& entry : *paths) {
    if (entry.path[0] == '\0') continue;
    ++listed_paths;
    std::printf("disk interface %s (%s)\n", entry.path, entry.name);
  }
  Check(listed_paths == (scsi ? 2 : 1), "disk interfaces: " + std::to_string(listed_paths));
  Check(rows.empty(), "drive list rows: " + std::to_string(rows.size()));
  Check(Writes(block) == nvme_writes, "no write reached the NVMe namespace");
  if (scsi) Check(Writes("sda") == scsi_writes, "no write reached the SCSI disk");

  // The disk guard on the kernel's own swap list and mount table: the SCSI disk opens while it is
  // free and is refused while it holds active swap and while it holds a mounted file system.
  if (scsi) {
    auto opens = [](std::string* refusal) {
      int error = 0;
      std::string traced;
      platform::SetTraceSink([&traced](std::string_view line) { traced.append(line); });
      const bool opened = platform::OpenDevice("/dev/sda", &error) != nullptr;
      platform::SetTraceSink([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stdout); });
      if (!opened && error == EACCES) *refusal = traced;
      return opened;
    };
    std::string refusal;
    Check(opens(&refusal), "the free SCSI disk opens");
    const bool swap = std::system("mkswap /dev/sda >/dev/null 2>&1 && swapon /dev/sda") == 0;
    refusal.clear();
    const bool swap_refused = swap && !opens(&refusal) && refusal.find("holds active swap") != std::string::npos;
    Check(swap_refused, "the SCSI disk with active swap is refused: " + refusal);
    std::system("swapoff /dev/sda");
    const bool mounted =
        std::system("mke2fs -q /dev/sda >/dev/null 2>&1 && mkdir -p /mnt/sda && mount -t ext2 /dev/sda /mnt/sda") == 0;
    refusal.clear();
    const bool mount_refused =
        mounted && !opens(&refusal) && refusal.find("holds a mounted file system") != std::string::npos;
    Check(mount_refused, "the SCSI disk with a mounted file system is refused: " + refusal);
    // The same disk as the root file system of a process chrooted into it.
    const int root_check = std::system(
        "mkdir -p /mnt/sda/bin /mnt/sda/proc /mnt/sda/sys /mnt/sda/dev && cp -a /lib /lib64 /mnt/sda/ && "
        "cp /bin/busybox /bin/guest_check /mnt/sda/bin/ && mount -t proc proc /mnt/sda/proc && "
        "mount -t sysfs sysfs /mnt/sda/sys && mount -t devtmpfs devtmpfs /mnt/sda/dev && "
        "chroot /mnt/sda /bin/guest_check --root-disk");
    if (root_check != 0) ++failures;
    std::system("umount /mnt/sda/dev; umount /mnt/sda/sys; umount /mnt/sda/proc; umount /mnt/sda");
    Check(opens(&refusal), "the SCSI disk opens again once unmounted");
  }

  std::printf("QXCHECK %s\n", failures == 0 ? "PASS" : "FAIL");
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}
