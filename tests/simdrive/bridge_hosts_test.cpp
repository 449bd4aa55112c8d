// The emulated bridges as hosts other than the station meet them: a disk tool's own tunnels
// (the JMicron reply phase, the ASMedia E6 pass-through), vital product data and mode pages;
// and another host's A1 CDB landing between the phases of a station's tunnelled command.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qxlib/transport/std_commands.h"
#include "simdrive/backend/sim_backend.h"
#include "simdrive/sim_drive.h"
#include "tests/support/sim_ports.h"

namespace {

using platform::DataDirection;
using simdrive::Attachment;
using Bytes = std::vector<std::uint8_t>;

platform::ScsiResult Send(simdrive::SimDrive& drive, const Bytes& cdb, DataDirection direction, Bytes& data) {
  platform::ScsiRequest request;
  std::copy(cdb.begin(), cdb.end(), request.cdb.begin());
  request.cdb_length = static_cast<std::uint8_t>(cdb.size());
  request.direction = direction;
  request.data = data;
  return drive.Scsi(request);
}

platform::ScsiResult Read(simdrive::SimDrive& drive, const Bytes& cdb, Bytes& data) {
  return Send(drive, cdb, DataDirection::FromDevice, data);
}

// ILLEGAL REQUEST with the given additional sense code.
bool Refused(const platform::ScsiResult& result, std::uint8_t asc = 0x24) {
  return result.ok && result.scsi_status == 0x02 && (result.sense[2] & 0x0F) == 0x05 && result.sense[12] == asc;
}

std::uint32_t Le32(const Bytes& data, std::size_t at) {
  return data[at] | data[at + 1] << 8 | data[at + 2] << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
}

std::string Text(const Bytes& data, std::size_t at, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data.data() + at), length);
}

simdrive::DriveConfig Config(Attachment attachment) {
  simdrive::DriveConfig config;
  config.attachment = attachment;
  config.controller.serial = "SN-HOSTS-0001";
  config.controller.namespace_sectors = 0x123456;
  return config;
}

// A JMicron admin command as a disk tool sends it: the payload, then the data-in phase.
platform::ScsiResult JMicronAdminIn(simdrive::SimDrive& drive, std::uint8_t opcode, std::uint32_t dword10, Bytes& data) {
  Bytes payload(512, 0);
  std::memcpy(payload.data(), "NVME", 4);
  payload[8] = opcode;
  for (int i = 0; i < 4; ++i) payload[8 + 40 + i] = static_cast<std::uint8_t>(dword10 >> (8 * i));
  const auto length = static_cast<std::uint32_t>(data.size());
  auto first = Send(drive, {0xA1, 0x80, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}, DataDirection::ToDevice, payload);
  if (!first.ok || first.scsi_status != 0) return first;
  return Read(drive,
              {0xA1, 0x82, 0, static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length), 0, 0, 0, 0, 0, 0},
              data);
}

// A command the bridge holds between its payload and its data phase is open on the drive, whoever
// sent it: cutting the drive's power there cuts it under a command. Its data phase closes it.
TEST(IndependentHosts, ATunnelledCommandIsOpenBetweenItsPhases) {
  simdrive::SimDrive drive(Config(Attachment::JMicron));
  EXPECT_EQ(drive.OpenCommands(), 0);
  Bytes payload(512, 0);
  std::memcpy(payload.data(), "NVME", 4);
  payload[8] = 0x06;   // Identify
  payload[48] = 0x01;  // CNS 1: the controller
  ASSERT_EQ(Send(drive, {0xA1, 0x80, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}, DataDirection::ToDevice, payload).scsi_status, 0);
  EXPECT_EQ(drive.OpenCommands(), 1);
  Bytes data(4096);
  EXPECT_EQ(Read(drive, {0xA1, 0x82, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0}, data).scsi_status, 0);
  EXPECT_EQ(Text(data, 4, 13), "SN-HOSTS-0001");
  EXPECT_EQ(drive.OpenCommands(), 0);
}

TEST(IndependentHosts, JMicronReplyPhaseReturnsTheLastCompletion) {
  simdrive::SimDrive drive(Config(Attachment::JMicron));
  Bytes data(4096);
  Bytes reply(512, 0xEE);
  const Bytes admin_reply = {0xA1, 0x8F, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
  const Bytes io_reply = {0xA1, 0x0F, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};

  ASSERT_EQ(JMicronAdminIn(drive, 0x06, 1, data).scsi_status, 0);  // Identify Controller
  EXPECT_EQ(Text(data, 4, 13), "SN-HOSTS-0001");
  ASSERT_EQ(Read(drive, admin_reply, reply).scsi_status, 0);
  EXPECT_EQ(Text(reply, 0, 4), "NVME");
  EXPECT_EQ(Le32(reply, 8), 0u);
  EXPECT_EQ(Le32(reply, 20), 0u);
  EXPECT_TRUE(std::all_of(reply.begin() + 24, reply.end(), [](std::uint8_t b) { return b == 0; }));

  // A log page the drive does not have: the data phase fails, the reply carries the status
  // (command specific, Invalid Log Page) in bits 17-31, for either reply CDB.
  EXPECT_EQ(JMicronAdminIn(drive, 0x02, 0x55 | 1024u << 16, data).scsi_status, 2);
  for (const Bytes& cdb : {admin_reply, io_reply}) {
    reply.assign(512, 0xEE);
    ASSERT_EQ(Read(drive, cdb, reply).scsi_status, 0);
    EXPECT_EQ(Text(reply, 0, 4), "NVME");
    EXPECT_EQ(Le32(reply, 20) >> 17, simdrive::kNvmeInvalidLogPage);
    EXPECT_EQ(Le32(reply, 20) & 0x1FFFFu, 0u);
  }

  reply.assign(256, 0);  // the reply is 512 bytes or nothing
  EXPECT_TRUE(Refused(Read(drive, {0xA1, 0x8F, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0}, reply)));
}

// A disk tool gives Get Log Page the standard's zero-based dword count; the station gives the
// plain count. The JMicron tunnel takes both (the data phase's length tells which), and no other.
TEST(IndependentHosts, JMicronLogPagesTakeEitherCount) {
  simdrive::SimDrive drive(Config(Attachment::JMicron));
  const struct {
    std::uint32_t count_field;
    bool taken;
  } cases[] = {{127, true}, {128, true}, {126, false}, {129, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count_field);
    Bytes data(512, 0xEE);
    const auto result = JMicronAdminIn(drive, 0x02, 0x02 | c.count_field << 16, data);  // SMART / health
    EXPECT_EQ(result.scsi_status, c.taken ? 0 : 2);
    if (c.taken) {
      EXPECT_EQ(data[3], 100) << "the available spare";
    }
  }
}

TEST(IndependentHosts, AsmediaE6PassThroughOfIdentifyAndLogPages) {
  simdrive::SimDrive drive(Config(Attachment::ASMedia));
  auto e6 = [](std::uint8_t opcode, std::uint8_t byte3, std::uint8_t byte7) {
    Bytes cdb(16, 0);
    cdb[0] = 0xE6;
    cdb[1] = opcode;
    cdb[3] = byte3;
    cdb[7] = byte7;
    return cdb;
  };
  Bytes data(4096, 0xEE);
  ASSERT_EQ(Read(drive, e6(0x06, 1, 0), data).scsi_status, 0);  // Identify Controller
  EXPECT_EQ(Text(data, 4, 20), "SN-HOSTS-0001       ");
  data.assign(4096, 0xEE);
  ASSERT_EQ(Read(drive, e6(0x06, 0, 0), data).scsi_status, 0);  // Identify Namespace (1)
  EXPECT_EQ(Le32(data, 0), 0x123456u);

  // SMART / health log: 512 bytes are 128 dwords, sent as the standard's 127.
  data.assign(512, 0xEE);
  ASSERT_EQ(Read(drive, e6(0x02, 0x02, 127), data).scsi_status, 0);
  EXPECT_EQ(data[1] | data[2] << 8, 313);  // composite temperature in kelvin
  EXPECT_EQ(data[3], 100);                 // available spare
  data.assign(512, 0xEE);
  const auto plain = Read(drive, e6(0x02, 0x02, 128), data);
  EXPECT_EQ(plain.scsi_status, 2) << "a dword count that does not match the transfer";

  EXPECT_TRUE(Refused(Read(drive, e6(0x09, 0, 0), data)));  // not an E6 command
  simdrive::SimDrive jmicron(Config(Attachment::JMicron));
  EXPECT_TRUE(Refused(Read(jmicron, e6(0x06, 1, 0), data), 0x20));  // another bridge's CDB
}

TEST(IndependentHosts, InquiryVitalProductDataPages) {
  for (Attachment attachment : {Attachment::JMicron, Attachment::ASMedia}) {
    SCOPED_TRACE(attachment == Attachment::JMicron ? "JMicron" : "ASMedia");
    simdrive::SimDrive drive(Config(attachment));
    Bytes data(255, 0xEE);
    auto inquiry = [&](std::uint8_t evpd, std::uint8_t page, std::uint8_t allocation = 255) {
      data.assign(255, 0xEE);
      return Read(drive, {0x12, evpd, page, 0, allocation, 0}, data);
    };
    auto result = inquiry(1, 0x00);
    ASSERT_EQ(result.scsi_status, 0);
    EXPECT_EQ(result.bytes_moved, 7u);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 7), (Bytes{0, 0x00, 0, 3, 0x00, 0x80, 0x83}));

    result = inquiry(1, 0x80);
    ASSERT_EQ(result.scsi_status, 0);
    EXPECT_EQ(data[1], 0x80);
    EXPECT_EQ(data[3], 13);
    EXPECT_EQ(Text(data, 4, 13), "SN-HOSTS-0001");
    result = inquiry(1, 0x80, 6);  // cut at the allocation length, the page length unchanged
    EXPECT_EQ(result.bytes_moved, 6u);
    EXPECT_EQ(data[3], 13);
    EXPECT_EQ(data[6], 0xEE);

    result = inquiry(1, 0x83);
    ASSERT_EQ(result.scsi_status, 0);
    const std::size_t page_length = data[2] << 8 | data[3];
    ASSERT_EQ(result.bytes_moved, 4 + page_length);
    EXPECT_EQ(data[4] & 0x0F, 2);  // ASCII
    EXPECT_EQ(data[5] & 0x0F, 1);  // T10 vendor ID
    EXPECT_EQ(data[7], page_length - 4);
    EXPECT_EQ(Text(data, 8, 7), attachment == Attachment::JMicron ? "JMicron" : "ASMedia");
    EXPECT_NE(Text(data, 8, data[7]).find("SN-HOSTS-0001"), std::string::npos);

    EXPECT_TRUE(Refused(inquiry(1, 0xB0)));  // a page the bridge does not have
    EXPECT_TRUE(Refused(inquiry(0, 0x80)));  // a page code without EVPD
    result = inquiry(0, 0x00, 36);  // standard data stays as it was
    EXPECT_EQ(result.bytes_moved, 36u);
    EXPECT_EQ(Text(data, 8, 7), attachment == Attachment::JMicron ? "JMicron" : "ASMedia");
  }
}

TEST(IndependentHosts, ModeSenseAnswersTheCachingAndControlPages) {
  struct Case {
    std::uint8_t page_byte;  // page control and code
    std::uint8_t subpage;
    Bytes pages;             // the pages answered, in order; empty: refused
    std::uint8_t asc = 0x24;
  };
  const Case cases[] = {
      {0x08, 0, {0x08}},
      {0x0A, 0, {0x0A}},
      {0x3F, 0, {0x08, 0x0A}},
      {0x3F, 0xFF, {0x08, 0x0A}},
      {0x48, 0, {0x08}},  // changeable values
      {0x8A, 0, {0x0A}},  // default values
      {0x1C, 0, {}},      // informational exceptions: not kept
      {0x01, 0, {}},      // read-write error recovery: not kept
      {0x08, 0x01, {}},   // a subpage
      {0xC8, 0, {}, 0x39},  // saved values: SAVING PARAMETERS NOT SUPPORTED
  };
  simdrive::SimDrive drive(Config(Attachment::ASMedia));
  for (const Case& c : cases) {
    for (bool ten : {false, true}) {
      SCOPED_TRACE(std::to_string(c.page_byte) + "/" + std::to_string(c.subpage) + (ten ? " (10)" : " (6)"));
      Bytes data(255, 0xEE);
      const Bytes cdb = ten ? Bytes{0x5A, 0x08, c.page_byte, c.subpage, 0, 0, 0, 0, 255, 0}
                            : Bytes{0x1A, 0x08, c.page_byte, c.subpage, 255, 0};
      const auto result = Read(drive, cdb, data);
      if (c.pages.empty()) {
        EXPECT_TRUE(Refused(result, c.asc));
        continue;
      }
      ASSERT_EQ(result.scsi_status, 0);
      const std::size_t header = ten ? 8 : 4;
      const std::size_t length = ten ? (data[0] << 8 | data[1]) + 2u : data[0] + 1u;
      EXPECT_EQ(length, result.bytes_moved);
      EXPECT_EQ(data[ten ? 3 : 2] & 0x80, 0) << "not write-protected";
      EXPECT_EQ(ten ? data[6] << 8 | data[7] : data[3], 0) << "no block descriptors";
      Bytes seen;
      for (std::size_t at = header; at + 2 <= length; at += 2u + data[at + 1]) {
        seen.push_back(data[at] & 0x3F);
        EXPECT_EQ(data[at + 1], data[at] == 0x08 ? 0x12 : 0x0A);
        if (data[at] == 0x08) {
          EXPECT_EQ(data[at + 2] & 0x04, 0) << "write cache off";
        }
      }
      EXPECT_EQ(seen, c.pages);
    }
  }
  // The allocation length cuts the answer.
  Bytes data(255, 0xEE);
  EXPECT_EQ(Read(drive, {0x1A, 0x08, 0x3F, 0, 10, 0}, data).bytes_moved, 10u);
  EXPECT_EQ(data[10], 0xEE);
}

// Another host's A1 CDB (udev's ATA pass-through of IDENTIFY, or a disk tool's reply phase)
// arrives between the payload and the data phase of a station's write. With the bridge keeping
// the waiting command, the write completes; with the bridge dropping it, the write fails with
// its code and writes nothing. The bridge and the other drive go on either way.
TEST(ForeignA1, BetweenPhasesTheStationsCommandCompletesOrFails) {
  const struct {
    const char* name;
    Bytes cdb;
    std::size_t bytes;
    std::uint8_t status;  // what the other host gets
  } foreign[] = {
      {"ATA pass-through", {0xA1, 0x08, 0x0E, 0, 0x01, 0, 0, 0, 0, 0xEC, 0, 0}, 512, 0x02},
      {"reply phase", {0xA1, 0x8F, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}, 512, 0x00},
  };
  for (auto setting : {simdrive::ForeignA1::Keep, simdrive::ForeignA1::Drop}) {
    const bool keep = setting == simdrive::ForeignA1::Keep;
    for (const auto& f : foreign) {
      SCOPED_TRACE(std::string(f.name) + (keep ? ", kept" : ", dropped"));
      SimPorts ports;
      simdrive::DriveConfig config;
      config.foreign_a1 = setting;
      auto drive = ports.Attach(0, Attachment::JMicron, config);
      auto other = ports.Attach(1, Attachment::JMicron, config);
      drive->SetWireLogEnabled(true);
      platform::ScsiResult heard;
      drive->BetweenPhasesOnce([&] {
        Bytes data(f.bytes, 0xEE);
        heard = Read(*drive, f.cdb, data);
      });
      Bytes sectors(8 * 512, 0x5A);
      const int written = VC_STD_Write(0, sectors.data(), 8, 100, 0);
      EXPECT_EQ(heard.scsi_status, f.status);
      EXPECT_EQ(written, keep ? 1 : 2);
      auto sector = [](simdrive::SimDrive& d, std::uint64_t lba) {
        return d.WithController([&](simdrive::NvmeController& c) { return c.SectorAt(lba)[0]; });
      };
      EXPECT_EQ(sector(*drive, 100), keep ? 0x5A : 0x00);
      // The refused data phase is the last thing the drive saw of the write.
      const auto log = drive->WireLog();
      ASSERT_EQ(log.size(), 3u);
      EXPECT_EQ(log[1].cdb, f.cdb);
      EXPECT_EQ(log[2].scsi_status, keep ? 0x00 : 0x02);

      EXPECT_EQ(VC_STD_Write(0, sectors.data(), 8, 200, 0), 1) << "the bridge goes on";
      EXPECT_EQ(sector(*drive, 200), 0x5A);
      EXPECT_EQ(VC_STD_Write(1, sectors.data(), 8, 100, 0), 1) << "the other drive goes on";
      EXPECT_EQ(sector(*other, 100), 0x5A);
    }
  }
}

// Another program opens the JMicron drive and sends its own payload (Identify Controller) between
// the payload and the data phase of a station's read. The bridge's one payload buffer takes the
// other command in place of the station's, so the station's data phase would hand back the
// other command's data: the station's command fails instead, whatever the bridge does with a
// foreign A1, and the other program's own command is answered.
TEST(ForeignA1, AnotherProgramsPayloadNeverCompletesAStationCommand) {
  Bytes payload(512, 0);
  std::copy_n("NVME", 4, payload.begin());
  payload[8] = 0x06;   // Identify
  payload[48] = 0x01;  // CNS 1: the controller
  const Bytes foreign_cdb = {0xA1, 0x80, 0, 0x00, 0x02, 0x00, 0, 0, 0, 0, 0, 0};
  const struct {
    const char* name;
    std::function<int(Bytes&)> command;
  } commands[] = {
      {"Identify Namespace", [](Bytes& data) { return VC_STD_Identify(0, data.data(), 0); }},
      {"SMART page", [](Bytes& data) { return VC_STD_GetLogPage(0, data.data(), 0x02, 128); }},
  };
  for (auto setting : {simdrive::ForeignA1::Keep, simdrive::ForeignA1::Drop}) {
    for (const auto& c : commands) {
      SCOPED_TRACE(std::string(c.name) + (setting == simdrive::ForeignA1::Keep ? ", kept" : ", dropped"));
      SimPorts ports;
      simdrive::DriveConfig config;
      config.foreign_a1 = setting;
      auto drive = ports.Attach(0, Attachment::JMicron, config);
      platform::ScsiResult heard;
      drive->BetweenPhasesOnce([&] {
        int error = 0;
        auto other = platform::SimBackend().Open("/sim/port0/disk", &error);
        ASSERT_NE(other, nullptr);
        platform::ScsiRequest request;
        std::copy(foreign_cdb.begin(), foreign_cdb.end(), request.cdb.begin());
        request.cdb_length = 12;
        request.direction = DataDirection::ToDevice;
        request.data = payload;
        heard = other->Scsi(request);
      });
      Bytes data(4096, 0);
      EXPECT_NE(c.command(data), 1) << "no success with another command's data";
      EXPECT_TRUE(heard.ok && heard.scsi_status == 0) << "the other program's payload was taken";
      Bytes again(4096, 0);
      EXPECT_EQ(c.command(again), 1) << "the next command goes on";
    }
  }
}

}  // namespace
