#include "tests/qemu/gadget/bulk_only.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "simdrive/sim_drive.h"

namespace {

using qxgadget::BulkAnswer;
using qxgadget::Cbw;
using qxgadget::CswStatus;

std::uint32_t Le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }

Cbw Command(std::vector<std::uint8_t> cdb, std::uint32_t length, bool to_host, std::uint32_t tag = 7) {
  Cbw cbw;
  cbw.tag = tag;
  cbw.length = length;
  cbw.to_host = to_host;
  cbw.cdb_length = static_cast<std::uint8_t>(cdb.size());
  std::copy(cdb.begin(), cdb.end(), cbw.cdb.begin());
  return cbw;
}

// The JMicron payload sector of an Identify Controller.
std::vector<std::uint8_t> IdentifyPayload() {
  std::vector<std::uint8_t> payload(512);
  std::memcpy(payload.data(), "NVME", 4);
  payload[8] = 0x06;
  payload[8 + 40] = 1;  // CNS 1
  return payload;
}

// Runs a tunnelled Identify Controller as the host sends it: payload, then 4,096 bytes in.
std::pair<BulkAnswer, BulkAnswer> Identify(simdrive::SimDrive& drive, qxgadget::WireFaults faults = {}) {
  auto payload = IdentifyPayload();
  const BulkAnswer first = qxgadget::RunCommand(drive, Command({0xA1, 0x80, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}, 512, false),
                                                payload, {});
  const BulkAnswer second =
      qxgadget::RunCommand(drive, Command({0xA1, 0x82, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0}, 4096, true), {}, faults);
  return {first, second};
}

TEST(BulkOnly, CommandBlockWrappersAreCheckedWhole) {
  std::array<std::uint8_t, 31> block{0x55, 0x53, 0x42, 0x43, 9, 0, 0, 0, 0x24, 0, 0, 0, 0x80, 0, 6, 0x12};
  const auto cbw = qxgadget::ParseCbw(block);
  ASSERT_TRUE(cbw);
  EXPECT_EQ(cbw->tag, 9u);
  EXPECT_EQ(cbw->length, 36u);
  EXPECT_TRUE(cbw->to_host);
  EXPECT_EQ(cbw->cdb_length, 6);
  EXPECT_EQ(cbw->cdb[0], 0x12);
  auto bad_signature = block;
  bad_signature[3] = 0x44;
  auto no_cdb = block;
  no_cdb[14] = 0;
  auto long_cdb = block;
  long_cdb[14] = 17;
  EXPECT_FALSE(qxgadget::ParseCbw(bad_signature));
  EXPECT_FALSE(qxgadget::ParseCbw(no_cdb));
  EXPECT_FALSE(qxgadget::ParseCbw(long_cdb));
  EXPECT_FALSE(qxgadget::ParseCbw(std::span<const std::uint8_t>(block.data(), 30)));
}

TEST(BulkOnly, ATunnelledCommandRunsOnTheDriveAndPasses) {
  simdrive::SimDrive drive;
  const auto [payload, data] = Identify(drive);
  EXPECT_EQ(payload.status, CswStatus::kPassed);
  EXPECT_EQ(payload.residue, 0u);
  EXPECT_EQ(data.status, CswStatus::kPassed);
  EXPECT_EQ(data.data_in.size(), 4096u);
  EXPECT_FALSE(data.halt_in);
  EXPECT_EQ(Le32(data.csw.data()), qxgadget::kCswSignature);
  EXPECT_EQ(Le32(data.csw.data() + 4), 7u);
  EXPECT_EQ(data.csw[12], 0);
}

// Answers that end the data early report the residue, and a data phase that stops on a packet
// boundary stalls the bulk-in pipe so the host does not take the status for data.
TEST(BulkOnly, ShortDataCarriesItsResidue) {
  struct Case {
    std::uint32_t short_bytes;
    std::size_t sent;
    bool halt;
  };
  for (const Case& c : {Case{100, 100, false}, Case{1024, 1024, true}, Case{0, 0, true}}) {
    simdrive::SimDrive drive;
    qxgadget::WireFaults faults;
    faults.short_bytes = c.short_bytes;
    const BulkAnswer data = Identify(drive, faults).second;
    EXPECT_EQ(data.data_in.size(), c.sent) << c.short_bytes;
    EXPECT_EQ(data.halt_in, c.halt) << c.short_bytes;
    EXPECT_EQ(data.residue, 4096 - c.sent);
    EXPECT_EQ(Le32(data.csw.data() + 8), 4096 - c.sent);
  }
  // INQUIRY of 36 bytes into a larger buffer: the drive's own short answer.
  simdrive::SimDrive drive;
  const BulkAnswer inquiry = qxgadget::RunCommand(drive, Command({0x12, 0, 0, 0, 36, 0}, 512, true), {}, {});
  EXPECT_EQ(inquiry.status, CswStatus::kPassed);
  EXPECT_EQ(inquiry.data_in.size(), 36u);
  EXPECT_FALSE(inquiry.halt_in);
  EXPECT_EQ(inquiry.residue, 512u - 36u);
}

TEST(BulkOnly, FailuresReachTheHostAsStatus) {
  simdrive::SimDrive drive;
  // CHECK CONDITION from the drive's fault plan: status failed, then REQUEST SENSE tells why.
  simdrive::FaultPlan plan;
  plan.phase_faults.push_back({1, 0, simdrive::FaultAction::CheckCondition, 0});
  drive.SetFaultPlan(plan);
  const auto [payload, data] = Identify(drive);
  EXPECT_EQ(payload.status, CswStatus::kFailed);
  EXPECT_EQ(data.status, CswStatus::kFailed);
  EXPECT_TRUE(data.halt_in);
  EXPECT_EQ(data.residue, 4096u);
  const BulkAnswer sense = qxgadget::RunCommand(drive, Command({0x03, 0, 0, 0, 18, 0}, 18, true), {}, {});
  ASSERT_EQ(sense.data_in.size(), 18u);
  EXPECT_EQ(sense.data_in[2], 0x05);  // the data phase without its command: ILLEGAL REQUEST

  // A wrong status wrapper.
  qxgadget::WireFaults bad;
  bad.bad_csw = true;
  const BulkAnswer wrapped = qxgadget::RunCommand(drive, Command({0x00, 0, 0, 0, 0, 0}, 0, false), {}, bad);
  EXPECT_NE(Le32(wrapped.csw.data()), qxgadget::kCswSignature);

  // A drive that never answers leaves the bridge silent; one gone from the bus is a phase error,
  // and the bridge itself says why.
  simdrive::FaultPlan silent;
  silent.phase_faults.push_back({1, 0, simdrive::FaultAction::NoAnswer, 0});
  drive.SetFaultPlan(silent);
  EXPECT_FALSE(qxgadget::RunCommand(drive, Command({0x00, 0, 0, 0, 0, 0}, 0, false), {}, {}).answered);
  drive.SetFaultPlan({});
  drive.DropOffBus();
  const BulkAnswer gone = qxgadget::RunCommand(drive, Command({0x12, 0, 0, 0, 36, 0}, 36, true), {}, {});
  EXPECT_EQ(gone.status, CswStatus::kPhaseError);
  EXPECT_TRUE(gone.halt_in);
  const BulkAnswer why = qxgadget::RunCommand(drive, Command({0x03, 0, 0, 0, 18, 0}, 18, true), {}, {});
  EXPECT_EQ(why.status, CswStatus::kPassed);
  ASSERT_EQ(why.data_in.size(), 18u);
  EXPECT_EQ(why.data_in[2], 0x02);   // NOT READY
  EXPECT_EQ(why.data_in[12], 0x3A);  // MEDIUM NOT PRESENT
}

}  // namespace
