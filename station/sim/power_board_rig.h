// The simulated AutoMP line: the eight-port power board on the simulated USB host with a station
// drive in each port that holds an SSD. Powering a port plugs that drive's bridge into its hub
// port after a delay of system time (raising the arrival); the drive then boots in its ROM
// loader while the board's loader pin is set, else in its system firmware. Cutting the supply
// unplugs it. Board port p sits on hub drive port HubIndexOf(p), which is not p.
//
// A simulated operator may replace each finished SSD (powered since it was inserted, now off) a
// set time after its supply went off. Test options: a port whose drive never arrives, and an
// unrelated drive that arrives together with a port's first power-on.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "simdrive/backend/usb_sim.h"
#include "platform/thread_control.h"
#include "simdrive/backend/volumes_sim.h"
#include "simdrive/power_board.h"
#include "station/core/command_line.h"
#include "station/sim/sim_usb_station.h"

namespace station_sim {

struct PowerBoardOptions {
  std::uint32_t arrival_delay_ms = 1500;   // from power-on to the drive's arrival
  std::optional<double> operator_delay_s;  // none: no operator
  int never_arrives = -1;                  // board port whose drive never shows up
  int unrelated_with = -1;                 // board port whose first power-on brings an unrelated drive
  // While plugged in, each drive is a disk of this volume system with device number
  // kFirstDiskNumber + its board port; a disk that holds a volume gets a letter, as the system
  // mounts it. None: the drives are no disks of a volume system.
  platform::sim::SimVolumes* volumes = nullptr;
};
inline constexpr std::uint32_t kFirstDiskNumber = 2;

class PowerBoardRig {
 public:
  static constexpr int kPorts = simdrive::SimPowerBoard::kPorts;
  // Hub drive port (index into the hub tree's drive ports) of each board port.
  static constexpr std::array<int, kPorts> kHubIndex = {5, 2, 7, 0, 3, 6, 1, 4};
  // Hub drive port of the unrelated drive (not on the board).
  static constexpr int kUnrelatedHubIndex = 12;

  // Plugs the board into a root hub of its own. `drives` faults apply to the first SSD of board
  // port slot - 1. The station's settings must be loaded (drives carry the configured flash).
  PowerBoardRig(platform::sim::SimUsb& usb, std::vector<DrivePort> hub_ports, StationOptions drives,
                PowerBoardOptions options = {});
  ~PowerBoardRig();
  PowerBoardRig(const PowerBoardRig&) = delete;
  PowerBoardRig& operator=(const PowerBoardRig&) = delete;

  simdrive::SimPowerBoard& Board() { return *board_; }
  static int HubIndexOf(int board_port) { return kHubIndex[board_port]; }

  // The operator's hands: a new SSD (a fresh drive) into an empty port, out, or swapped.
  void InsertSsd(int p);
  void RemoveSsd(int p);
  void ReplaceSsd(int p);
  // The drive of the SSD in port p (null when empty).
  std::shared_ptr<simdrive::SimDrive> DriveAt(int p);
  StationDrive* StationDriveAt(int p);
  // The board's own USB cable: pulled, the board is gone from the host.
  void UnplugBoard();
  // SSDs the operator replaced so far.
  int Replacements() const { return replacements_.load(); }
  // Told of every supply change of a board port as the board makes it (live: powered with an
  // SSD in it), before the drive leaves or arrives; on the thread that sent the board its
  // command, with the rig's lock held: it must not call the rig or the board. command_open: the
  // port's drive counts a command open on it, whoever sent it (a request under way, a tunnelled
  // command between its phases, a host program's job such as a format run).
  using SupplyObserver = std::function<void(int port, bool live, bool command_open)>;
  void SetSupplyObserver(SupplyObserver observer);
  // Supplies cut so far while the port's drive counted a command open on it (a request of the
  // host, a tunnelled command between its phases, a host program's job: the drive itself tells),
  // and the board port of the last such cut (-1: none).
  int CutsUnderCommand() const { return cuts_under_command_.load(); }
  int LastCutUnderCommand() const { return last_cut_under_command_.load(); }

 private:
  struct Event {
    std::uint64_t due_ms;
    int port;
    enum Kind { kPlug, kUnplug, kReplace } kind;
    std::uint64_t generation;
    bool loader;
  };
  void OnSupply(int p, bool live, bool loader);
  void Run(std::stop_token stop);
  void Handle(const Event& event);
  StationDrive NewDrive(int p);

  platform::sim::SimUsb& usb_;
  std::vector<DrivePort> hub_ports_;
  StationOptions drive_options_;
  PowerBoardOptions options_;
  std::shared_ptr<simdrive::SimPowerBoard> board_;
  int board_hub_ = -1;

  std::mutex mutex_;
  platform::StopSignal wake_;  // a new event, or the end: the thread looks at the queue again
  std::deque<Event> events_;
  std::array<std::optional<StationDrive>, kPorts> drives_;
  std::array<std::uint64_t, kPorts> generation_{};
  std::array<bool, kPorts> plugged_{};
  std::array<std::string, kPorts> disk_paths_;  // of the plugged drives
  std::array<bool, kPorts> finished_{};
  std::array<bool, kPorts> used_{};  // a first SSD went in  // powered since the SSD went in
  bool unrelated_done_ = false;
  std::optional<StationDrive> unrelated_;
  int next_serial_ = kPorts;
  std::atomic<int> replacements_{0};
  std::atomic<int> cuts_under_command_{0};
  std::atomic<int> last_cut_under_command_{-1};
  SupplyObserver observer_;
  std::jthread thread_;
};

}  // namespace station_sim
