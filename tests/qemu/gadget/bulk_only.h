// The Bulk-Only mass-storage protocol of a bridge, without the USB device around it: a command
// block wrapper (CBW) is read, its CDB and data phase go to the simulated drive behind the bridge,
// and the answer is the data the bridge sends back, whether it stalls its bulk-in pipe, and the
// command status wrapper (CSW). Wire faults the bridge itself can make are applied here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "simdrive/sim_drive.h"

namespace qxgadget {

inline constexpr std::size_t kCbwBytes = 31;
inline constexpr std::size_t kCswBytes = 13;
inline constexpr std::uint32_t kCbwSignature = 0x43425355;  // "USBC"
inline constexpr std::uint32_t kCswSignature = 0x53425355;  // "USBS"
// The largest data phase the bridge takes: what the host moves in one command at most (2,048
// sectors at SuperSpeed). A command block that names more is refused without a byte of it being
// taken or the drive seeing it.
inline constexpr std::uint32_t kMaxDataPhase = 2048 * 512;

struct Cbw {
  std::uint32_t tag = 0;
  std::uint32_t length = 0;  // bytes of the data phase
  bool to_host = false;      // direction bit 7 of the flags
  std::uint8_t lun = 0;
  std::array<std::uint8_t, 16> cdb{};
  std::uint8_t cdb_length = 0;
};

// A valid and meaningful CBW (31 bytes, signature, CDB length 1 to 16), else none.
std::optional<Cbw> ParseCbw(std::span<const std::uint8_t> bytes);

enum class CswStatus : std::uint8_t { kPassed = 0, kFailed = 1, kPhaseError = 2 };

// Faults of the bridge aimed at the drive's next tunnel data phase (a JMicron A1 data or
// completion CDB, an ASMedia EA/EB 5A 81 CDB), not at whatever command comes next: other
// programs of the host (udev's probes, a partition read) send their own commands in between.
// Each is used once.
struct WireFaults {
  std::optional<std::uint32_t> short_bytes;  // a data phase to the host sends at most this many
  bool bad_csw = false;                      // the status wrapper carries a wrong signature
  bool check = false;                        // CHECK CONDITION (ABORTED COMMAND), nothing run
};

// Whether the command block is a tunnel's data (or completion) phase on the drive's bridge.
bool TunnelDataPhase(simdrive::Attachment attachment, const Cbw& cbw);

// Whether the command block names a data phase above what the bridge takes.
inline bool Oversized(const Cbw& cbw) { return cbw.length > kMaxDataPhase; }

struct BulkAnswer {
  bool answered = true;               // false: the bridge never answers (the host times out)
  std::vector<std::uint8_t> data_in;  // the data sent to the host (data-in commands)
  bool halt_in = false;               // stall the bulk-in pipe before the status: the data ended
                                      // short on a packet boundary, or none was sent
  bool halt_out = false;              // stall the bulk-out pipe instead of taking the data
  std::array<std::uint8_t, kCswBytes> csw{};
  CswStatus status = CswStatus::kPassed;
  std::uint32_t residue = 0;
};

// Runs one command on the drive. data_out holds the data the host sent (data-out commands).
// A request the drive leaves unanswered leaves the bridge silent too; any other host error of
// the drive (it left the bus, the transfer broke) is a phase error, which makes the host reset
// the bridge. REQUEST SENSE while the drive is gone is answered by the bridge: NOT READY,
// MEDIUM NOT PRESENT. max_packet is the bulk-in packet size. The faults apply only when the
// command is a tunnel data phase. A data phase above kMaxDataPhase is a
// phase error, as Bulk-Only allows: the bridge stalls the pipe of the data phase and the drive
// sees nothing; data_out is not looked at.
BulkAnswer RunCommand(simdrive::SimDrive& drive, const Cbw& cbw, std::span<std::uint8_t> data_out,
                      WireFaults faults, std::size_t max_packet = 512);

std::array<std::uint8_t, kCswBytes> BuildCsw(std::uint32_t tag, std::uint32_t residue, CswStatus status,
                                            bool bad_signature = false);

}  // namespace qxgadget
