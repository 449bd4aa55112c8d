// The device layer's power gate: a power change waits for the command open on a drive (a
// sequence's phases counted as one command) and holds new commands back until it ends.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/device.h"
#include "platform/thread_control.h"
#include "qxlib/transport/usb_bridge.h"
#include "tests/support/fast_clock.h"
#include "tests/support/sim_ports.h"
#include "tests/support/wait_until.h"

namespace {

// Drives that only count the requests that reach them.
class CountingBackend : public platform::DeviceBackend {
 public:
  class Drive : public platform::Device {
   public:
    Drive(std::atomic<int>& count, std::atomic<int>* own) : count_(count), own_(own) {}
    platform::ScsiResult Scsi(const platform::ScsiRequest&) override {
      ++count_;
      if (own_ != nullptr) ++*own_;
      platform::ScsiResult result;
      result.ok = true;
      return result;
    }
    platform::NvmeResult Nvme(const platform::NvmeRequest&) override { return {}; }
    platform::StorageQueryResult QueryStorage(const platform::StorageQuery&) override { return {}; }
    platform::DeviceNumberResult DeviceNumber() override { return {}; }

   private:
    std::atomic<int>& count_;
    std::atomic<int>* own_;
  };
  std::unique_ptr<platform::Device> Open(const std::string& path, int* error) override {
    if (error != nullptr) *error = platform::kErrorNone;
    std::atomic<int>* own = path == "disk-a" ? &requests_on_a : path == "disk-b" ? &requests_on_b : nullptr;
    return std::make_unique<Drive>(requests, own);
  }
  std::string PhysicalDrivePath(std::uint32_t) override { return {}; }

  std::atomic<int> requests{0};
  std::atomic<int> requests_on_a{0};
  std::atomic<int> requests_on_b{0};
};

TEST(PowerGate, AChangeWaitsForTheOpenCommandAndHoldsNewCommandsBackUntilItEnds) {
  FastClock fast(100.0);
  CountingBackend backend;
  platform::DeviceBackend* previous = platform::CurrentDeviceBackend();
  platform::SetDeviceBackend(&backend);

  // A tunnelled command: its first phase sent, its second still to come.
  std::promise<void> second_phase;
  std::thread worker([&, next = second_phase.get_future()] {
    platform::DeviceSequence sequence;
    auto device = platform::OpenDevice("disk-a", nullptr);
    device->Scsi(platform::ScsiRequest{});
    next.wait();
    device->Scsi(platform::ScsiRequest{});
  });
  ASSERT_TRUE(WaitUntilSystem([&] { return backend.requests.load() == 1; }, 600'000));
  EXPECT_EQ(platform::OpenDriveCommands(), 1) << "open between its phases";

  std::atomic<bool> changing{false};
  std::atomic<int> requests_at_change{-1};
  std::promise<void> end_change;
  std::thread changer([&, end = end_change.get_future()] {
    platform::PowerChange change;
    requests_at_change = backend.requests.load();
    changing = static_cast<bool>(change);
    end.wait();
  });
  ASSERT_TRUE(WaitUntilSystem([] { return platform::PowerChangePending(); }, 600'000));
  // A new command asked for while the change waits, on another drive.
  std::thread newcomer([] {
    auto device = platform::OpenDevice("disk-b", nullptr);
    platform::ScsiRequest request;
    request.timeout_s = 3600;  // it waits at the gate longer than the test takes
    device->Scsi(request);
  });
  second_phase.set_value();  // the open command goes on to its end
  ASSERT_TRUE(WaitUntilSystem([&] { return changing.load(); }, 600'000));
  EXPECT_EQ(requests_at_change.load(), 2) << "the change came only after the command's last phase";
  EXPECT_EQ(platform::OpenDriveCommands(), 0);
  EXPECT_EQ(backend.requests.load(), 2) << "no new command during the change";
  end_change.set_value();
  newcomer.join();
  EXPECT_EQ(backend.requests.load(), 3) << "the new command went on after the change";
  worker.join();
  changer.join();
  EXPECT_FALSE(platform::PowerChangePending());
  platform::SetDeviceBackend(previous);
}

// A change names the drive it changes: a command open on another drive does not hold it, and
// only its own drive's new commands wait for it.
TEST(PowerGate, AChangeOfOneDriveNeitherWaitsForNorHoldsBackAnotherDrive) {
  FastClock fast(100.0);
  CountingBackend backend;
  platform::DeviceBackend* previous = platform::CurrentDeviceBackend();
  platform::SetDeviceBackend(&backend);

  // A tunnelled command on drive B, open between its phases for as long as the test needs.
  std::promise<void> second_phase;
  std::thread on_b([&, next = second_phase.get_future()] {
    platform::DeviceSequence sequence;
    auto device = platform::OpenDevice("disk-b", nullptr);
    device->Scsi(platform::ScsiRequest{});
    next.wait();
    device->Scsi(platform::ScsiRequest{});
  });
  ASSERT_TRUE(WaitUntilSystem([&] { return backend.requests_on_b.load() == 1; }, 600'000));
  EXPECT_EQ(platform::OpenDriveCommands("disk-b"), 1);
  EXPECT_EQ(platform::OpenDriveCommands("disk-a"), 0);

  std::atomic<bool> changing{false};
  std::promise<void> end_change;
  std::thread changer([&, end = end_change.get_future()] {
    platform::PowerChange change({"disk-a"});
    changing = static_cast<bool>(change);
    end.wait();
  });
  ASSERT_TRUE(WaitUntilSystem([&] { return changing.load(); }, 600'000)) << "the change of A went ahead beside B's open command";
  EXPECT_TRUE(platform::PowerChangePending("disk-a"));
  EXPECT_FALSE(platform::PowerChangePending("disk-b"));

  // During A's change: a new command on B goes through, one on A waits for the change's end.
  std::thread newcomer_a([] {
    auto device = platform::OpenDevice("disk-a", nullptr);
    platform::ScsiRequest request;
    request.timeout_s = 3600;
    device->Scsi(request);
  });
  {
    auto device = platform::OpenDevice("disk-b", nullptr);
    EXPECT_TRUE(device->Scsi(platform::ScsiRequest{}).ok);
  }
  platform::SleepMs(500);  // time for A's newcomer to reach the gate
  EXPECT_EQ(backend.requests_on_b.load(), 2);
  EXPECT_EQ(backend.requests_on_a.load(), 0) << "no new command on the changing drive";
  end_change.set_value();
  changer.join();
  newcomer_a.join();
  EXPECT_EQ(backend.requests_on_a.load(), 1) << "A's command went on after the change";
  second_phase.set_value();
  on_b.join();
  EXPECT_EQ(platform::OpenDriveCommands(), 0);
  platform::SetDeviceBackend(previous);
}

// A worker asked to stop between a tunnelled command's phases: the command goes on to its end on
// the drive, so that no bridge is left holding it while the gate counts it ended (a power change
// would cut it); the worker's next command is refused, sending nothing.
// A job on a drive (a program working on its disk, from any thread) is open at the gate for its
// whole life: a change of its drive waits for its end, a change of another drive does not, and a
// job does not begin while a change of its drive is under way.
TEST(PowerGate, AJobOnADriveHoldsOnlyThatDrivesChange) {
  FastClock fast(100.0);
  CountingBackend backend;
  platform::DeviceBackend* previous = platform::CurrentDeviceBackend();
  platform::SetDeviceBackend(&backend);

  auto job = std::make_unique<platform::DriveJob>("disk-a");
  ASSERT_TRUE(*job);
  EXPECT_EQ(platform::OpenDriveCommands("disk-a"), 1);
  {
    platform::PowerChange other({"disk-b"});
    EXPECT_TRUE(other) << "another drive's change goes ahead";
  }
  std::atomic<bool> changing{false};
  std::promise<void> end_change;
  std::thread changer([&, end = end_change.get_future()] {
    platform::PowerChange change({"disk-a"});
    changing = static_cast<bool>(change);
    end.wait();
  });
  ASSERT_TRUE(WaitUntilSystem([] { return platform::PowerChangeWaitsForCommands(); }, 600'000));
  EXPECT_FALSE(WaitUntilSystem([&] { return changing.load(); }, 5000)) << "the change waits for the job";
  job.reset();
  ASSERT_TRUE(WaitUntilSystem([&] { return changing.load(); }, 600'000));
  EXPECT_FALSE(platform::DriveJob("disk-a", 1)) << "no job begins under a change of its drive";
  EXPECT_TRUE(platform::DriveJob("disk-b", 1));
  end_change.set_value();
  changer.join();
  EXPECT_EQ(platform::OpenDriveCommands(), 0);
  platform::SetDeviceBackend(previous);
}

TEST(PowerGate, AStopBetweenATunnelledCommandsPhasesLetsTheCommandEndOnTheDrive) {
  for (const simdrive::Attachment bridge : {simdrive::Attachment::JMicron, simdrive::Attachment::ASMedia}) {
    SCOPED_TRACE(bridge == simdrive::Attachment::JMicron ? "JMicron" : "ASMedia");
    SimPorts ports;
    auto drive = ports.Attach(2, bridge);
    drive->SetWireLogEnabled(true);
    platform::StopSignal stop;
    platform::ScopedStopSignal bind(stop);
    drive->BetweenPhasesOnce([&] { stop.Request(); });
    std::array<std::uint8_t, 4096> identify{};
    EXPECT_EQ(VC_Bridge_IdentifyCmd(2, identify.data(), 1), 1) << "the command's data phase went";
    EXPECT_EQ(drive->OpenCommands(), 0) << "the bridge holds no command";
    EXPECT_EQ(platform::OpenDriveCommands(), 0);
    const std::size_t sent = drive->WireLog().size();
    EXPECT_EQ(sent, 2u);
    EXPECT_EQ(VC_Bridge_IdentifyCmd(2, identify.data(), 1), 2) << "nothing new after the stop";
    EXPECT_EQ(drive->WireLog().size(), sent);
    EXPECT_EQ(drive->OpenCommands(), 0);
  }
}

}  // namespace
