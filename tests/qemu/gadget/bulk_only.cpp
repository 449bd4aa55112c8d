#include "tests/qemu/gadget/bulk_only.h"

#include <algorithm>

namespace qxgadget {
namespace {

std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The drive gets this long to answer one command before the bridge gives up on it; the host's
// own time-out then runs out with no answer at all.
constexpr std::uint32_t kDriveTimeoutS = 1;

}  // namespace

std::optional<Cbw> ParseCbw(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kCbwBytes || Le32(bytes.data()) != kCbwSignature) return std::nullopt;
  Cbw cbw;
  cbw.tag = Le32(bytes.data() + 4);
  cbw.length = Le32(bytes.data() + 8);
  cbw.to_host = (bytes[12] & 0x80) != 0;
  cbw.lun = bytes[13] & 0x0F;
  cbw.cdb_length = bytes[14] & 0x1F;
  if (cbw.cdb_length == 0 || cbw.cdb_length > 16) return std::nullopt;
  std::copy_n(bytes.begin() + 15, cbw.cdb_length, cbw.cdb.begin());
  return cbw;
}

std::array<std::uint8_t, kCswBytes> BuildCsw(std::uint32_t tag, std::uint32_t residue, CswStatus status,
                                            bool bad_signature) {
  std::array<std::uint8_t, kCswBytes> csw{};
  PutLe32(csw.data(), bad_signature ? 0x58425355 : kCswSignature);
  PutLe32(csw.data() + 4, tag);
  PutLe32(csw.data() + 8, residue);
  csw[12] = static_cast<std::uint8_t>(status);
  return csw;
}

bool TunnelDataPhase(simdrive::Attachment attachment, const Cbw& cbw) {
  const auto& cdb = cbw.cdb;
  if (attachment == simdrive::Attachment::JMicron) {
    const std::uint8_t kind = cdb[1] & 0x7F;
    return cdb[0] == 0xA1 && kind >= 0x01 && kind <= 0x03;
  }
  if (attachment == simdrive::Attachment::ASMedia) return (cdb[0] == 0xEA || cdb[0] == 0xEB) && cdb[1] == 0x5A && cdb[2] == 0x81;
  return false;
}

BulkAnswer RunCommand(simdrive::SimDrive& drive, const Cbw& cbw, std::span<std::uint8_t> data_out,
                      WireFaults faults, std::size_t max_packet) {
  BulkAnswer answer;
  if (Oversized(cbw)) {
    answer.status = CswStatus::kPhaseError;
    (cbw.to_host ? answer.halt_in : answer.halt_out) = true;
    answer.csw = BuildCsw(cbw.tag, 0, answer.status);
    return answer;
  }
  if (!TunnelDataPhase(drive.GetAttachment(), cbw)) faults = {};
  if (faults.check) {
    // The drive's own fault on the phase under way (command 0 of a plan set now), so that its
    // sense is there for the host's REQUEST SENSE.
    simdrive::FaultPlan plan;
    plan.phase_faults.push_back({0, 1, simdrive::FaultAction::CheckCondition, 0});
    drive.SetFaultPlan(plan);
  }
  platform::ScsiRequest request;
  request.cdb = cbw.cdb;
  request.cdb_length = cbw.cdb_length;
  request.timeout_s = kDriveTimeoutS;
  std::vector<std::uint8_t> buffer;
  if (cbw.length == 0) {
    request.direction = platform::DataDirection::None;
  } else if (cbw.to_host) {
    request.direction = platform::DataDirection::FromDevice;
    buffer.assign(cbw.length, 0);
    request.data = buffer;
  } else {
    request.direction = platform::DataDirection::ToDevice;
    request.data = data_out.first(std::min<std::size_t>(data_out.size(), cbw.length));
  }

  std::uint32_t moved = 0;
  if (cbw.lun != 0) {
    answer.status = CswStatus::kFailed;  // only LUN 0 exists
  } else {
    platform::ScsiResult result = drive.Scsi(request);
    if (!result.ok && result.error == platform::kErrorTimedOut) {
      answer.answered = false;
      return answer;
    }
    if (!result.ok && cbw.cdb[0] == 0x03 && cbw.to_host) {
      // The bridge answers REQUEST SENSE itself when its drive is gone.
      static constexpr std::uint8_t kNoMedium[18] = {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3A};
      const std::size_t n = std::min<std::size_t>({buffer.size(), sizeof kNoMedium, cbw.cdb[4]});
      std::copy_n(kNoMedium, n, buffer.begin());
      result = {};
      result.ok = true;
      result.bytes_moved = static_cast<std::uint32_t>(n);
    }
    if (!result.ok) {
      answer.status = CswStatus::kPhaseError;
    } else {
      answer.status = result.scsi_status == 0 ? CswStatus::kPassed : CswStatus::kFailed;
      moved = std::min<std::uint32_t>(result.bytes_moved, cbw.length);
    }
  }
  if (cbw.to_host && cbw.length > 0) {
    if (faults.short_bytes) moved = std::min(moved, *faults.short_bytes);
    answer.data_in.assign(buffer.begin(), buffer.begin() + moved);
    answer.halt_in = moved < cbw.length && moved % max_packet == 0;
  }
  // Data to the drive is taken whole; the residue is what the drive did not use.
  answer.residue = cbw.length - moved;
  if (answer.status == CswStatus::kPhaseError) answer.residue = 0;
  answer.csw = BuildCsw(cbw.tag, answer.residue, answer.status, faults.bad_csw);
  return answer;
}

}  // namespace qxgadget
