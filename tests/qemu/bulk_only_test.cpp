#include "tests/qemu/gadget/bulk_only.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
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
  drive.SetFaultPlan({});
  qxgadget::WireFaults bad;
  bad.bad_csw = true;
  const BulkAnswer wrapped = Identify(drive, bad).second;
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

// The bridge's one-shot faults hit the drive's next tunnel data phase and nothing before it:
// the commands other programs of the host send in between (a partition read, udev's INQUIRY,
// TEST UNIT READY, the tunnel's own payload) pass untouched.
TEST(BulkOnly, FaultsAimAtTheNextTunnelDataPhase) {
  const struct {
    const char* name;
    qxgadget::WireFaults faults;
  } kinds[] = {
      {"short", {100, false, false}},
      {"badcsw", {std::nullopt, true, false}},
      {"check", {std::nullopt, false, true}},
  };
  for (simdrive::Attachment attachment : {simdrive::Attachment::JMicron, simdrive::Attachment::ASMedia}) {
    const bool jmicron = attachment == simdrive::Attachment::JMicron;
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(kind.name) + (jmicron ? " (JMicron)" : " (ASMedia)"));
      simdrive::DriveConfig config;
      config.attachment = attachment;
      simdrive::SimDrive drive(config);
      auto untouched = [](const BulkAnswer& a, std::size_t bytes) {
        return a.status == CswStatus::kPassed && a.data_in.size() == bytes && Le32(a.csw.data()) == qxgadget::kCswSignature;
      };
      std::vector<std::uint8_t> none;
      EXPECT_TRUE(untouched(qxgadget::RunCommand(drive, Command({0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 4096, true), {}, kind.faults), 4096));
      EXPECT_TRUE(untouched(qxgadget::RunCommand(drive, Command({0x12, 0, 0, 0, 36, 0}, 36, true), {}, kind.faults), 36));
      EXPECT_TRUE(untouched(qxgadget::RunCommand(drive, Command({0x00, 0, 0, 0, 0, 0}, 0, false), {}, kind.faults), 0));

      // An Identify Controller through the drive's tunnel; the command phase passes untouched.
      auto identify = [&](const qxgadget::WireFaults& faults) {
        std::vector<std::uint8_t> entry(jmicron ? IdentifyPayload() : std::vector<std::uint8_t>(64));
        std::vector<std::uint8_t> command_cdb = {0xA1, 0x80, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
        std::vector<std::uint8_t> data_cdb = {0xA1, 0x82, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0};
        if (!jmicron) {
          entry[0] = 0x06;
          entry[40] = 1;
          command_cdb = {0xEA, 0x5A, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0};
          data_cdb = {0xEB, 0x5A, 0x81, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0};
        }
        const auto length = static_cast<std::uint32_t>(entry.size());
        EXPECT_TRUE(untouched(qxgadget::RunCommand(drive, Command(command_cdb, length, false), entry, faults), 0));
        return qxgadget::RunCommand(drive, Command(data_cdb, 4096, true), {}, faults);
      };
      const BulkAnswer data = identify(kind.faults);
      EXPECT_FALSE(untouched(data, 4096));
      if (kind.faults.short_bytes) {
        EXPECT_EQ(data.data_in.size(), 100u);
        EXPECT_EQ(data.residue, 4096u - 100u);
      }
      if (kind.faults.bad_csw) {
        EXPECT_NE(Le32(data.csw.data()), qxgadget::kCswSignature);
      }
      if (kind.faults.check) {
        EXPECT_EQ(data.status, CswStatus::kFailed);
        const BulkAnswer sense = qxgadget::RunCommand(drive, Command({0x03, 0, 0, 0, 18, 0}, 18, true), {}, {});
        ASSERT_EQ(sense.data_in.size(), 18u);
        EXPECT_EQ(sense.data_in[2], 0x0B);   // ABORTED COMMAND
        EXPECT_EQ(sense.data_in[12], 0x44);  // INTERNAL TARGET FAILURE
      }
      // Nothing of the fault stays with the drive: the next command passes.
      EXPECT_TRUE(untouched(identify({}), 4096));
    }
  }
}

// A command block naming a data phase above the bridge's limit is a phase error: the pipe of the
// data phase stalls, nothing of it is taken and the drive never sees the command.
TEST(BulkOnly, ADataPhaseAboveTheLimitIsAPhaseError) {
  for (bool to_host : {true, false}) {
    for (std::uint32_t length : {qxgadget::kMaxDataPhase + 512, 0xFFFFFFFFu}) {
      SCOPED_TRACE(std::to_string(length) + (to_host ? " in" : " out"));
      simdrive::SimDrive drive;
      const std::uint32_t sectors = length / 512;
      const std::vector<std::uint8_t> cdb = {to_host ? std::uint8_t{0x28} : std::uint8_t{0x2A}, 0, 0, 0, 0, 0, 0,
                                             static_cast<std::uint8_t>(sectors >> 8), static_cast<std::uint8_t>(sectors), 0};
      const BulkAnswer answer = qxgadget::RunCommand(drive, Command(cdb, length, to_host), {}, {});
      EXPECT_EQ(answer.status, CswStatus::kPhaseError);
      EXPECT_EQ(answer.csw[12], 2);
      EXPECT_EQ(answer.halt_in, to_host);
      EXPECT_EQ(answer.halt_out, !to_host);
      EXPECT_TRUE(answer.data_in.empty());
      EXPECT_EQ(drive.CommandCount(), 0u);
    }
  }
  // The limit itself is taken: a read of 2,048 sectors.
  simdrive::SimDrive drive;
  const BulkAnswer whole =
      qxgadget::RunCommand(drive, Command({0x28, 0, 0, 0, 0, 0, 0, 0x08, 0x00, 0}, qxgadget::kMaxDataPhase, true), {}, {});
  EXPECT_EQ(whole.status, CswStatus::kPassed);
  EXPECT_EQ(whole.data_in.size(), qxgadget::kMaxDataPhase);
}

}  // namespace
