/*
 * Opens simulated drives by path through platform::OpenDevice and checks which drive, if any, a
 * command reaches. SimPorts attaches drives to numbered ports, while SimUsbStation plugs and
 * unplugs bridges on a hub, where a disk path works only after discovery has run. Two of the tests
 * compare a drive's command count before and after a request, which shows whether a refused
 * command still got to the drive. The last one runs writes and reads on sixteen ports at once.
 */
#include "simdrive/backend/sim_backend.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "qxlib/transport/std_commands.h"
#include "tests/support/sim_ports.h"
#include "tests/support/sim_usb_station.h"

namespace {

using simdrive::Attachment;

// One drive answers to two paths, both given here in upper case. The error code tells a port that
// never had a drive (61) from one whose drive has left the bus (60).
TEST(SimBackend, PathsMatchWithoutCaseAndUnknownPathsFail) {
  SimPorts ports;
  auto drive = ports.Attach(60, Attachment::Direct);
  int error = -1;
  EXPECT_NE(platform::OpenDevice("\\\\.\\PHYSICALDRIVE160", &error), nullptr);
  EXPECT_NE(platform::OpenDevice("/SIM/PORT60/DISK", &error), nullptr);
  EXPECT_EQ(platform::OpenDevice("/sim/port61/disk", &error), nullptr);
  EXPECT_EQ(error, platform::kErrorNoEntry);
  drive->DropOffBus();
  EXPECT_EQ(platform::OpenDevice("/sim/port60/disk", &error), nullptr);
  EXPECT_EQ(error, platform::kErrorNoDevice);
}

// Discovery ties a listed disk's path to the drive it found. When that drive's bridge leaves and
// another bridge's disk takes the name, or the drive leaves and comes back, the path reaches
// nothing until the next discovery lists it again.
TEST(SimBackend, ADiscoveredPathNeverReachesAnotherDrive) {
  SimUsbStation station(4);
  auto a = std::make_shared<simdrive::SimDrive>();
  auto b = std::make_shared<simdrive::SimDrive>();
  auto bridge = [&](const std::string& tag, std::shared_ptr<simdrive::SimDrive> drive) {
    auto device = SimUsbStation::Bridge(tag, std::move(drive));
    device.disk_path = "/dev/sdb";  // the kernel's name, given to whichever disk comes first
    return device;
  };
  // Opens the path afresh on each call, so every result shows where the name leads at that moment.
  // False means either a failed open, with the reason in error, or a failed command.
  auto inquiry = [](int& error) {
    auto device = platform::OpenDevice("/dev/sdb", &error);
    if (!device) return false;
    std::uint8_t data[36] = {};
    platform::ScsiRequest request;
    request.cdb = {0x12, 0, 0, 0, 36};
    request.cdb_length = 6;
    request.direction = platform::DataDirection::FromDevice;
    request.data = data;
    return device->Scsi(request).ok;
  };
  station.Usb().Plug(station.Root(), 1, bridge("A", a));
  // DiskInterfaces is the discovery step: it ties /dev/sdb to drive a.
  ASSERT_TRUE(station.Usb().DiskInterfaces());
  int error = -1;
  EXPECT_TRUE(inquiry(error));

  station.Usb().Unplug(station.Root(), 1);
  // Discovery is deliberately not run after this plug, so the path is still tied to a although b
  // now holds the name.
  station.Usb().Plug(station.Root(), 2, bridge("B", b));
  EXPECT_FALSE(inquiry(error));
  EXPECT_EQ(error, platform::kErrorNoDevice);
  EXPECT_EQ(b->CommandCount(), 0u) << "the newcomer heard nothing meant for the drive that left";

  station.Usb().Unplug(station.Root(), 2);
  station.Usb().Plug(station.Root(), 1, bridge("A", a));
  // Taken after the replug, so that only commands sent by the refused inquiry could change it.
  const std::uint32_t before = a->CommandCount();
  EXPECT_FALSE(inquiry(error)) << "the same drive back is a new disk until discovery asks again";
  EXPECT_EQ(a->CommandCount(), before);

  ASSERT_TRUE(station.Usb().DiskInterfaces());
  EXPECT_TRUE(inquiry(error));
}

// Like the kernel's USB-storage host: READ(10) of 2,048 sectors reaches the drive behind the
// bridge, one of 2,049 is refused before it is sent.
TEST(SimBackend, BridgedTransfersAboveTheHostsLimitNeverLeaveTheHost) {
  SimPorts ports;
  auto drive = ports.Attach(3, Attachment::JMicron);
  int error = -1;
  auto device = platform::OpenDevice("/sim/port3/disk", &error);
  ASSERT_NE(device, nullptr);
  for (std::uint32_t sectors : {2048u, 2049u}) {
    std::vector<std::uint8_t> data(sectors * 512ull);
    platform::ScsiRequest request;
    // Bytes 7 and 8 carry the sector count, high byte first: 2,048 is 8, 0 and 2,049 is 8, 1.
    request.cdb = {0x28, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(sectors >> 8), static_cast<std::uint8_t>(sectors)};
    request.cdb_length = 10;
    request.direction = platform::DataDirection::FromDevice;
    request.data = data;
    const std::uint32_t before = drive->CommandCount();
    const platform::ScsiResult result = device->Scsi(request);
    EXPECT_EQ(result.ok, sectors == 2048) << sectors;
    EXPECT_EQ(result.bytes_moved, sectors == 2048 ? data.size() : 0u);
    EXPECT_EQ(drive->CommandCount() - before, sectors == 2048 ? 1u : 0u);
  }
}

TEST(SimBackend, SixteenDrivesFromSixteenThreads) {
  SimPorts ports;
  for (int port = 0; port < 16; ++port) ports.Attach(port, port % 2 ? Attachment::ASMedia : Attachment::JMicron);
  // Each thread writes only its own element, so no lock is needed, and the main thread reads them
  // after the joins.
  std::vector<int> failures(16, 0);
  std::vector<std::thread> workers;
  for (int port = 0; port < 16; ++port) {
    workers.emplace_back([port, &failures] {
      std::vector<BYTE> out(8 * 512), back(8 * 512);
      for (std::uint32_t round = 0; round < 50; ++round) {
        // The pattern differs between ports in the same round and between rounds on one port, so
        // data from another drive or an earlier round fails the comparison. Port 2 in round 3
        // starts at 62 + 21 = 83.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<BYTE>(port * 31 + round * 7 + i);
        // Rounds use adjacent ranges of 8 sectors, the last being 392 to 399. A failed write skips
        // the read and counts as one failure.
        if (VC_STD_Write(static_cast<BYTE>(port), out.data(), 8, round * 8, 0) != 1 ||
            VC_STD_Read(static_cast<BYTE>(port), back.data(), 8, round * 8, 0) != 1 || back != out) {
          ++failures[port];
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  for (int port = 0; port < 16; ++port) EXPECT_EQ(failures[port], 0) << port;
}

}  // namespace
