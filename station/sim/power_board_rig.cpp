/*
 * Turns the board's supply changes into drives that come and go on the simulated USB host. The
 * board calls OnSupply, which queues timed events; one thread in Run takes the earliest due event,
 * and Handle plugs, unplugs or swaps the drive. Both sides share the queue and the per-port state
 * under mutex_, which is not recursive, so the rig calls the board without holding it. A
 * generation number per port lets a queued event notice that the supply has changed since.
 */
#include "station/sim/power_board_rig.h"

#include <algorithm>
#include <chrono>
#include <stop_token>

#include "platform/clock.h"
#include "simdrive/nvme_controller.h"

namespace station_sim {

PowerBoardRig::PowerBoardRig(platform::sim::SimUsb& usb, std::vector<DrivePort> hub_ports, StationOptions drives,
                             PowerBoardOptions options)
    : usb_(usb),
      hub_ports_(std::move(hub_ports)),
      drive_options_(std::move(drives)),
      options_(options),
      board_(simdrive::MakeSimPowerBoard()) {
  // The listener is in place before the board is plugged in, so that no supply change made by a
  // host command goes unseen.
  board_->SetSupplyListener([this](int p, bool live, bool loader) { OnSupply(p, live, loader); });
  board_hub_ = usb_.AddRootHub(1);
  platform::sim::SimUsbDevice device;
  device.instance_id = "USB\\VID_0483&PID_5750\\QXPOWERBOARD";
  device.hid = board_;
  usb_.Plug(board_hub_, 1, device);
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

PowerBoardRig::~PowerBoardRig() {
  // The listener goes first, so that no new event is queued; after the join the rig's thread no
  // longer touches plugged_ and disk_paths_, and they are read here without the lock.
  board_->SetSupplyListener(nullptr);
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  for (int p = 0; p < kPorts; ++p) {
    if (plugged_[p]) usb_.Unplug(hub_ports_[HubIndexOf(p)].hub, hub_ports_[HubIndexOf(p)].port);
    if (options_.volumes != nullptr && !disk_paths_[p].empty()) options_.volumes->RemoveDisk(disk_paths_[p]);
  }
  if (unrelated_) usb_.Unplug(hub_ports_[kUnrelatedHubIndex].hub, hub_ports_[kUnrelatedHubIndex].port);
  usb_.Unplug(board_hub_, 1);
}

void PowerBoardRig::UnplugBoard() { usb_.Unplug(board_hub_, 1); }

StationDrive PowerBoardRig::NewDrive(int p) {
  // The first SSD of a port carries the faults asked for its slot; later ones are sound.
  StationOptions options = drive_options_;
  // The first SSD of port 3 gets index 3; next_serial_ starts at kPorts, so later drives never
  // take a port's own index.
  int index = p;
  if (used_[p]) {
    options.faults.clear();
    index = next_serial_++;
  }
  used_[p] = true;
  return MakeSlotDrive(index, options);
}

void PowerBoardRig::InsertSsd(int p) {
  if (p < 0 || p >= kPorts) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (drives_[p]) return;
    // Drive and mark are set before the board is told, because a supply report caused by the
    // insertion makes OnSupply look at drives_[p] and set finished_[p].
    drives_[p] = NewDrive(p);
    finished_[p] = false;
  }
  board_->InsertSsd(p);
}

void PowerBoardRig::RemoveSsd(int p) {
  if (p < 0 || p >= kPorts) return;
  board_->RemoveSsd(p);
  std::lock_guard<std::mutex> lock(mutex_);
  // The drive goes once the unplug (queued by the supply change) has been handled.
  events_.push_back({platform::NowMs(), p, Event::kReplace, ~0ull, false});
  wake_.Request();
}

void PowerBoardRig::ReplaceSsd(int p) {
  if (p < 0 || p >= kPorts) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    drives_[p] = NewDrive(p);
    finished_[p] = false;
    ++replacements_;
  }
  board_->ReplaceSsd(p);
}

std::shared_ptr<simdrive::SimDrive> PowerBoardRig::DriveAt(int p) {
  std::lock_guard<std::mutex> lock(mutex_);
  return p >= 0 && p < kPorts && drives_[p] ? drives_[p]->drive : nullptr;
}

// The pointer leads into the rig's own slot, so it holds only while that SSD stays in the port;
// DriveAt gives shared ownership instead.
StationDrive* PowerBoardRig::StationDriveAt(int p) {
  std::lock_guard<std::mutex> lock(mutex_);
  return p >= 0 && p < kPorts && drives_[p] ? &*drives_[p] : nullptr;
}

void PowerBoardRig::SetSupplyObserver(SupplyObserver observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

void PowerBoardRig::OnSupply(int p, bool live, bool loader) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool under_command = drives_[p] && drives_[p]->drive->CommandUnderWay();
  if (observer_) observer_(p, live, under_command);
  if (!live && under_command) {
    ++cuts_under_command_;
    last_cut_under_command_.store(p);
  }
  const std::uint64_t now = platform::NowMs();
  // Each change takes a new number, which outdates a plug or swap queued before. With the default
  // delay, power on at 1000 ms queues a plug for 2500; power off at 2000 raises the number, and
  // the plug is dropped when it comes due.
  const std::uint64_t generation = ++generation_[p];
  if (live) {
    finished_[p] = true;
    events_.push_back({now + options_.arrival_delay_ms, p, Event::kPlug, generation, loader});
  } else {
    events_.push_back({now, p, Event::kUnplug, generation, loader});
    // Only an SSD that has had power counts as finished, so an off report for a freshly inserted
    // one starts no swap. A delay of 2.5 seconds becomes 2500 ms.
    if (options_.operator_delay_s && finished_[p]) {
      const auto delay = static_cast<std::uint64_t>(*options_.operator_delay_s * 1000.0);
      events_.push_back({now + delay, p, Event::kReplace, generation, loader});
    }
  }
  wake_.Request();
}

void PowerBoardRig::Handle(const Event& event) {
  const int p = event.port;
  const DrivePort& hub_port = hub_ports_[HubIndexOf(p)];
  switch (event.kind) {
    case Event::kPlug: {
      std::shared_ptr<simdrive::SimDrive> drive;
      int index = 0;
      bool unrelated = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (event.generation != generation_[p] || plugged_[p] || !drives_[p]) return;
        // Returning before plugged_ is set makes the later unplug do nothing, while finished_ is
        // already set, so the operator still swaps this SSD.
        if (p == options_.never_arrives) return;
        drive = drives_[p]->drive;
        index = next_serial_++;
        plugged_[p] = true;
        if (p == options_.unrelated_with && !unrelated_done_) {
          unrelated_done_ = true;
          unrelated = true;
          unrelated_ = MakeSlotDrive(next_serial_++, [&] {
            StationOptions sound = drive_options_;
            sound.faults.clear();
            return sound;
          }());
        }
      }
      // Power-on resets the controller: the ROM loader while the pin is set, else the firmware.
      drive->WithController([&](simdrive::NvmeController& controller) {
        // Done before the host sees the device, so that its first request already meets the right
        // program.
        controller.SwitchProgram(event.loader ? simdrive::Program::Loader : simdrive::Program::System);
        return 0;
      });
      platform::sim::SimUsbDevice device = StationUsbDevice(index, drive);
      if (options_.volumes != nullptr) {
        // The disk joins the volume system before the USB arrival is raised, so that whoever
        // reacts to the arrival finds it. Board port 3 becomes disk 2 + 3 = 5.
        options_.volumes->AddDisk(device.disk_path, platform::sim::DriveSectorStore(drive),
                                  {kFirstDiskNumber + static_cast<std::uint32_t>(p),
                                   platform::VolumeDriveType::kRemovable, ""});
        options_.volumes->AssignNextLetter(device.disk_path);
        std::lock_guard<std::mutex> lock(mutex_);
        disk_paths_[p] = device.disk_path;
      }
      usb_.Plug(hub_port.hub, hub_port.port, std::move(device));
      if (unrelated) {
        const DrivePort& other = hub_ports_[kUnrelatedHubIndex];
        usb_.Plug(other.hub, other.port, StationUsbDevice(index + 1, unrelated_->drive));
      }
      break;
    }
    case Event::kUnplug: {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The generation is not compared here: a plugged drive must leave even if power has come
        // back meanwhile, and one that never arrived has nothing to unplug.
        if (!plugged_[p]) return;
        plugged_[p] = false;
      }
      usb_.Unplug(hub_port.hub, hub_port.port);
      if (options_.volumes != nullptr) {
        std::string path;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          path.swap(disk_paths_[p]);
        }
        if (!path.empty()) options_.volumes->RemoveDisk(path);
      }
      break;
    }
    case Event::kReplace: {
      // All bits set marks a removal; the generations of supply changes count up from 1.
      if (event.generation == ~0ull) {
        // A removal: the drive leaves with its SSD.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!plugged_[p]) drives_[p].reset();
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Still off since the SSD finished, and still there: the operator swaps it.
        if (event.generation != generation_[p] || plugged_[p] || !drives_[p]) return;
      }
      ReplaceSsd(p);
      break;
    }
  }
}

// Sleeps on the clock until the next event is due (or a new one comes), so that an event is
// handled at its time before system time goes further, and nothing polls meanwhile.
void PowerBoardRig::Run(std::stop_token stop) {
  platform::ScopedStopSignal bind(wake_);
  std::stop_callback on_stop(stop, [this] { wake_.Request(); });
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Cleared under the lock: an event queued after this look requests the signal again.
    wake_.Reset();
    if (stop.stop_requested()) return;
    const std::uint64_t now = platform::NowMs();
    auto due = events_.end();
    std::uint64_t next = UINT64_MAX;
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      // Only a strictly earlier event displaces the choice, so of two due at the same time the one
      // queued first is handled first. RemoveSsd relies on this to have the unplug done before the
      // removal.
      if (it->due_ms <= now && (due == events_.end() || it->due_ms < due->due_ms)) due = it;
      next = std::min(next, it->due_ms);
    }
    if (due == events_.end()) {
      lock.unlock();
      platform::SleepUntilMs(next);
      lock.lock();
      continue;
    }
    const Event event = *due;
    events_.erase(due);
    lock.unlock();
    Handle(event);
    lock.lock();
  }
}

}  // namespace station_sim
