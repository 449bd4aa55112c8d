// The simulated drive's NVMe controller front end: admin and I/O commands, vendor-command mode,
// leaving and rejoining the bus when the running program changes, Identify, log pages and a
// sparse namespace. The vendor exchange itself is answered by the running program, plugged in
// as a VendorFirmware. Not thread-safe by itself: the drive that owns it serialises access.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/device.h"
#include "simdrive/vendor_interface.h"

namespace simdrive {

inline constexpr std::uint32_t kVendorModeOnWord = 0x5C1D7B92;
inline constexpr std::uint32_t kVendorModeOffWord = 0x7E2A91C6;
inline constexpr std::uint32_t kVendorSubCodeBase = 0x00123400;

// Further completion status values the front end answers with.
inline constexpr std::uint16_t kNvmeInvalidOpcode = 0x0001;
inline constexpr std::uint16_t kNvmeDataTransferError = 0x0004;
inline constexpr std::uint16_t kNvmeInvalidNamespace = 0x000B;
inline constexpr std::uint16_t kNvmeLbaOutOfRange = 0x0080;
inline constexpr std::uint16_t kNvmeInvalidLogPage = 0x0109;  // command specific, code 09h

struct ControllerConfig {
  std::string model = "QX NVMe SSD";
  std::string serial = "SIM00000000000000001";
  std::string firmware_revision = "SIM1.0";
  std::uint16_t vendor_id = 0x1E4B;
  std::uint16_t device_id = 0x1202;
  std::uint16_t subsystem_vendor_id = 0x1E4B;
  std::uint16_t subsystem_id = 0x1202;
  std::uint16_t composite_temperature_k = 313;
  std::uint64_t namespace_sectors = 2'097'152ull * 64;  // 64 GiB of 512-byte sectors
  // Time off the bus after a controller reset (every program start but the diagnostic firmware's);
  // shorter than the 1,000 ms the station waits after sending a drive into its loader.
  std::uint32_t off_bus_ms = 800;
  std::uint32_t sanitize_ms = 0;        // time a sanitize takes
  Program program = Program::Loader;    // the program running at power-on
  // Host data-path faults for tests: reads covering this LBA return its first byte inverted;
  // Dataset Management is answered with an internal error.
  std::optional<std::uint64_t> corrupt_read_lba;
  bool refuse_dataset_management = false;
  // false: a controller of another maker, which answers the vendor admin commands (C1h, C2h)
  // with Invalid Opcode.
  bool vendor_commands = true;
};

// How the counts of Get Log Page, Read and Write are given: the standard's count minus one (the
// host's own NVMe driver and storage stack), or the plain count that the station puts into the
// commands it tunnels through a bridge. Either: a bridge's tunnel that takes both for Get Log
// Page, as the station and other hosts' disk tools read logs through it (the two differ by one,
// and the transfer's length tells which); Read and Write keep the plain count.
enum class Counts : std::uint8_t { ZeroBased, Plain, Either };

struct Completion {
  std::uint16_t status = kNvmeSuccess;
  std::uint32_t dword0 = 0;
};

class NvmeController : public ControllerServices {
 public:
  explicit NvmeController(ControllerConfig config = {});

  // Plugs in the running program's side of the vendor exchange (shared with the caller).
  void SetFirmware(std::shared_ptr<VendorFirmware> firmware);

  // Executes one command. data is the transfer the transport carried: for data to the drive
  // its bytes, for data from the drive the buffer to fill (its size is what the transport
  // moves). counts tells how the command's counts are given. A field the command does not use
  // that is not zero is refused with an invalid-field status and nothing runs. The caller has
  // checked that the controller is on the bus.
  Completion Execute(platform::NvmeQueue queue, const std::array<std::uint8_t, 64>& command,
                     platform::DataDirection direction, std::span<std::uint8_t> data,
                     Counts counts = Counts::ZeroBased);
  // Controller resets so far (each start of a program but the diagnostic firmware's is one): a
  // command during which it grew made the drive leave the bus.
  std::uint64_t Resets() const { return power_cycles_; }

  // True while the controller answers (not in the off-bus time of a program change and not
  // dropped).
  bool OnBus() const;
  // Leaves the bus for good (until Rejoin), as a drive pulled from its slot.
  void DropOffBus() { dropped_ = true; }
  void Rejoin() {
    dropped_ = false;
    off_bus_until_ms_ = 0;
  }

  bool VendorMode() const { return vendor_mode_; }
  const ControllerConfig& Config() const { return config_; }
  void SetModel(const std::string& model) { config_.model = model; }
  void SetSerial(const std::string& serial) { config_.serial = serial; }
  void SetOffBusMs(std::uint32_t ms) { config_.off_bus_ms = ms; }
  void SetSanitizeMs(std::uint32_t ms) { config_.sanitize_ms = ms; }
  // Contents of a log page (up to 4,096 bytes; the rest reads as zeros).
  void SetLogPage(std::uint8_t id, std::vector<std::uint8_t> contents);
  // Bytes of the Identify Controller data replaced from offset on (the identity fields, OUI,
  // EUI-64, limits and capacities a host shows).
  void SetIdentifyBytes(std::size_t offset, std::vector<std::uint8_t> bytes);
  void SetNamespaceSectors(std::uint64_t sectors) { config_.namespace_sectors = sectors; }
  // The next `times` Identify commands of that CNS (1 controller, 0 namespace) fail with an
  // internal error; -1: every one.
  void FailIdentify(std::uint32_t cns, int times) { identify_failures_[cns] = times; }

  // The namespace, for tests: one 512-byte sector; unwritten sectors read as zeros.
  std::array<std::uint8_t, 512> SectorAt(std::uint64_t lba) const;
  std::size_t WrittenSectorCount() const { return sectors_.size(); }

  // ControllerServices
  Program RunningProgram() const override { return program_; }
  void SwitchProgram(Program next) override;
  void ReportSerial(std::string_view serial) override { config_.serial = std::string(serial); }
  void ReportModel(std::string_view model) override { config_.model = std::string(model); }
  void ReportBootFailure(bool failed) override { boot_failed_ = failed; }
  bool BootFailed() const { return boot_failed_; }

 private:
  Completion Admin(const std::array<std::uint8_t, 64>& command, platform::DataDirection direction,
                   std::span<std::uint8_t> data, Counts counts);
  Completion Io(const std::array<std::uint8_t, 64>& command, platform::DataDirection direction,
                std::span<std::uint8_t> data, Counts counts);
  Completion VendorCommand(std::uint8_t opcode, const std::array<std::uint8_t, 64>& command,
                           platform::DataDirection direction, std::span<std::uint8_t> data);
  Completion Identify(const std::array<std::uint8_t, 64>& command, platform::DataDirection direction,
                      std::span<std::uint8_t> data);
  Completion GetLogPage(const std::array<std::uint8_t, 64>& command, platform::DataDirection direction,
                        std::span<std::uint8_t> data, Counts counts);
  Completion ReadWrite(bool write, const std::array<std::uint8_t, 64>& command,
                       platform::DataDirection direction, std::span<std::uint8_t> data, Counts counts);
  Completion DatasetManagement(const std::array<std::uint8_t, 64>& command, platform::DataDirection direction,
                               std::span<std::uint8_t> data);
  Completion Sanitize(const std::array<std::uint8_t, 64>& command);
  void FillSanitizeLog(std::span<std::uint8_t> page) const;
  void FillHealthLog(std::span<std::uint8_t> page) const;
  void FillPciIdentityLog(std::span<std::uint8_t> page) const;
  void NotifyProgramChanged();

  ControllerConfig config_;
  Program program_;
  bool vendor_mode_ = false;
  bool dropped_ = false;
  std::uint64_t off_bus_until_ms_ = 0;
  std::shared_ptr<VendorFirmware> firmware_;
  bool in_firmware_call_ = false;
  bool program_change_pending_ = false;
  std::map<std::uint8_t, std::vector<std::uint8_t>> log_pages_;
  std::map<std::size_t, std::vector<std::uint8_t>> identify_patches_;
  std::map<std::uint32_t, int> identify_failures_;
  std::unordered_map<std::uint64_t, std::array<std::uint8_t, 512>> sectors_;
  bool sanitize_ever_ = false;
  bool boot_failed_ = false;  // the loader refused the image in the loader blocks
  // Health counters: controller resets, and 512-byte sectors moved by the host.
  std::uint64_t power_cycles_ = 1;
  std::uint64_t sectors_read_ = 0;
  std::uint64_t sectors_written_ = 0;
  std::uint64_t read_commands_ = 0;
  std::uint64_t write_commands_ = 0;
  std::uint64_t powered_since_ms_ = 0;
  std::uint64_t sanitize_started_ms_ = 0;
};

}  // namespace simdrive
