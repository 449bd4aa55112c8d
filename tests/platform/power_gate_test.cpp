// The device layer's power gate: a power change waits for the command open on a drive (a
// sequence's phases counted as one command) and holds new commands back until it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/device.h"
#include "tests/support/fast_clock.h"
#include "tests/support/wait_until.h"

namespace {

// Drives that only count the requests that reach them.
class CountingBackend : public platform::DeviceBackend {
 public:
  class Drive : public platform::Device {
   public:
    explicit Drive(std::atomic<int>& count) : count_(count) {}
    platform::ScsiResult Scsi(const platform::ScsiRequest&) override {
      ++count_;
      platform::ScsiResult result;
      result.ok = true;
      return result;
    }
    platform::NvmeResult Nvme(const platform::NvmeRequest&) override { return {}; }
    platform::StorageQueryResult QueryStorage(const platform::StorageQuery&) override { return {}; }
    platform::DeviceNumberResult DeviceNumber() override { return {}; }

   private:
    std::atomic<int>& count_;
  };
  std::unique_ptr<platform::Device> Open(const std::string&, int* error) override {
    if (error != nullptr) *error = platform::kErrorNone;
    return std::make_unique<Drive>(requests);
  }
  std::string PhysicalDrivePath(std::uint32_t) override { return {}; }

  std::atomic<int> requests{0};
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

}  // namespace
