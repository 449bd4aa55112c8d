// Host CPU of one drive command through the Linux backend, without the drive: a bridged disk of a
// made-up sysfs tree whose generic node is a plain file, so each request goes through every layer
// of the station (the open, the held node, the read of the drive's command count, the bounce
// buffer) down to the SG_IO call, which the kernel refuses at once. BM_BareRequest is that call
// alone: the exchange's own floor. Counters, counted by the backend over the benchmark's own
// commands (the hold's open included): node opens per command, and per run of 9,666 requests
// (a production run's count), for a held drive and for one opened per command.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/device.h"
#include "platform/linux/linux_device.h"
#include "platform/linux/usb_linux.h"
#include "tests/support/fake_sysfs.h"

namespace {

constexpr int kRequestsPerRun = 9'666;

// One bridged disk (sdb behind 1-1, generic node sg1), discovered and tied.
struct BridgedDisk {
  FakeSysfs sys;
  platform::DiskTies ties;
  platform::linux_backend::LinuxUsb usb{sys.Sys().string(), sys.Dev().string()};
  platform::LinuxDeviceBackend backend{sys.Sys().string()};
  std::string path;
  std::uint8_t data[512] = {};
  platform::ScsiRequest request;

  BridgedDisk() {
    sys.AddRootHub(1, 4);
    const auto disk = sys.AddDisk(sys.AddUsb("usb1", 1), "sdb", "8:16", false);
    sys.AddGeneric(disk, "sg1", "21:1");
    FakeSysfs::Write(disk / "diskseq", "40\n");
    FakeSysfs::Write(sys.Dev() / "sdb", "");
    FakeSysfs::Write(disk.parent_path().parent_path() / "iorequest_cnt", "0x2a\n");
    usb.SetTies(&ties);
    backend.SetTies(&ties);
    path = (sys.Dev() / "sdb").string();
    usb.DiskInterfaces();
    platform::SetDeviceBackend(&backend);
    request.cdb = {0xA1, 0x80};
    request.cdb_length = 12;
    request.direction = platform::DataDirection::FromDevice;
    request.data = data;
  }
  ~BridgedDisk() { platform::SetDeviceBackend(nullptr); }
  void Command() {
    int error = 0;
    auto device = platform::OpenDevice(path, &error);
    if (device) benchmark::DoNotOptimize(device->Scsi(request));
  }
};

// The node opens counted: those of the hold (before the commands) and those of the commands,
// per command and per run (the hold's and the run's requests' at the rate measured).
void CountOpens(benchmark::State& state, std::uint64_t hold_opens, std::uint64_t command_opens) {
  const double per_command =
      static_cast<double>(command_opens) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["opens_per_command"] = per_command;
  state.counters["opens_per_run"] = static_cast<double>(hold_opens) + per_command * kRequestsPerRun;
}

void BM_HeldDriveCommand(benchmark::State& state) {
  BridgedDisk drive;
  const std::uint64_t before = drive.backend.NodeOpens();
  platform::DriveHold hold(drive.path);
  if (!hold.Held()) state.SkipWithError("the drive was not held");
  const std::uint64_t held = drive.backend.NodeOpens();
  for (auto _ : state) drive.Command();
  CountOpens(state, held - before, drive.backend.NodeOpens() - held);
}
BENCHMARK(BM_HeldDriveCommand);

void BM_DriveCommandOpenedEachTime(benchmark::State& state) {
  BridgedDisk drive;
  const std::uint64_t before = drive.backend.NodeOpens();
  for (auto _ : state) drive.Command();
  CountOpens(state, 0, drive.backend.NodeOpens() - before);
}
BENCHMARK(BM_DriveCommandOpenedEachTime);

void BM_BareRequest(benchmark::State& state) {
  BridgedDisk drive;
  const int fd = ::open((drive.sys.Dev() / "sg1").c_str(), O_RDWR | O_CLOEXEC);
  std::uint8_t sense[32] = {};
  for (auto _ : state) {
    sg_io_hdr_t header = platform::BuildSgIo(drive.request, sense);
    benchmark::DoNotOptimize(::ioctl(fd, SG_IO, &header));
  }
  ::close(fd);
}
BENCHMARK(BM_BareRequest);

}  // namespace
