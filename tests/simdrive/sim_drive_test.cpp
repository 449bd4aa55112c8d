#include "simdrive/sim_drive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/thread_control.h"
#include "simdrive/fault_layer.h"
#include "tests/support/fast_clock.h"
#include "tests/support/stand_in_firmware.h"

namespace {

using platform::DataDirection;
using simdrive::Attachment;

// A request together with the buffer it moves. The drive's answer lands in data, so the object has
// to outlive SendTo when a test wants to read it.
struct Nvme {
  platform::NvmeRequest request;
  std::vector<std::uint8_t> data;
  Nvme(std::uint8_t opcode, DataDirection direction, std::size_t bytes) : data(bytes) {
    request.command[0] = opcode;
    request.direction = direction;
  }
  // Dword n covers bytes 4n to 4n+3 of the command, so dword 10 starts at byte 40. The returned
  // reference allows chaining on a temporary, which lasts until the end of the full expression.
  Nvme& Dword(int n, std::uint32_t value) {
    platform::SetCommandDword(request.command, n, value);
    return *this;
  }
  // The request is tied to the buffer only here, because the object may have been copied out of a
  // builder or its data resized since it was constructed.
  platform::NvmeResult SendTo(simdrive::SimDrive& drive) {
    request.data = data;
    return drive.Nvme(request);
  }
};

// The word in dword 14 decides whether vendor mode goes on (0x5C1D7B92) or off (0x7E2A91C6). Dword
// 15 is a parameter so that a test can spoil it; with 0 even the right word is refused.
Nvme VendorSwitch(std::uint32_t word, std::uint32_t dword15 = 1) {
  Nvme n(0xC1, DataDirection::ToDevice, 4096);
  n.Dword(14, word).Dword(15, dword15);
  return n;
}

// Keeps three lengths in agreement: for 2 sectors the buffer has 1,024 bytes, dword 10 holds 256
// dwords and dword 15 holds 2. The sub-code is the low byte of dword 14, and the block itself
// starts with FF E5 and its opcode. Pass at least one sector, since those three bytes are written
// without a check.
Nvme VendorOut(std::uint8_t sub_code, std::uint32_t sectors, std::uint8_t block_opcode = 0x11) {
  Nvme n(0xC1, DataDirection::ToDevice, sectors * 512);
  n.Dword(10, sectors * 128).Dword(14, 0x00123400u | sub_code).Dword(15, sectors);
  n.data[0] = 0xFF;
  n.data[1] = 0xE5;
  n.data[2] = block_opcode;
  return n;
}

// Each test gets a new directly attached drive, so vendor mode, fault plans and logs do not carry
// over from one test to the next.
class SimDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simdrive::DriveConfig config;
    config.attachment = Attachment::Direct;
    config.controller.off_bus_ms = 3'000'000;  // long enough that no test sees it end unawares
    drive_ = std::make_shared<simdrive::SimDrive>(config);
    // The firmware is built on the drive's services, so the drive has to be created first and
    // given its firmware afterwards.
    firmware_ = std::make_shared<StandInFirmware>(&drive_->Services());
    drive_->SetFirmware(firmware_);
  }
  // Looks into the controller instead of sending a command, so the check does not count as a
  // command in a fault plan or appear in the wire log.
  bool VendorMode() { return drive_->WithController([](auto& c) { return c.VendorMode(); }); }
  // Takes bytes 32 to 71 of the Identify Controller data: the last 32 bytes of the model number
  // and the 8 bytes of firmware revision, where the running program shows its name. The string is
  // 40 characters long whatever the drive answered, so a failed command shows up through the
  // status check and not as an empty result.
  std::string IdentifyWindow() {
    Nvme identify(0x06, DataDirection::FromDevice, 4096);
    identify.Dword(10, 1);
    EXPECT_EQ(identify.SendTo(*drive_).status, 0);
    return std::string(reinterpret_cast<char*>(&identify.data[32]), 40);
  }
  std::shared_ptr<simdrive::SimDrive> drive_;
  std::shared_ptr<StandInFirmware> firmware_;
};

TEST_F(SimDriveTest, VendorCommandsNeedVendorModeAndMatchingLengths) {
  // The block is well formed, so the status has to be the sequence error and not the invalid field
  // that the malformed commands get.
  EXPECT_EQ(VendorOut(0xFF, 1).SendTo(*drive_).status, simdrive::kNvmeCommandSequenceError);
  EXPECT_EQ(VendorSwitch(0x5C1D7B92, 0).SendTo(*drive_).status, simdrive::kNvmeInvalidField);
  EXPECT_EQ(VendorSwitch(0x12345678).SendTo(*drive_).status, simdrive::kNvmeInvalidField);
  EXPECT_FALSE(VendorMode());
  ASSERT_EQ(VendorSwitch(0x5C1D7B92).SendTo(*drive_).status, 0);
  EXPECT_TRUE(VendorMode());

  // Two sectors are 256 dwords, so 255 is the count a zero-based reading would give, and it is
  // refused.
  auto wrong_dword10 = VendorOut(0x11, 2);
  wrong_dword10.Dword(10, 255);
  EXPECT_EQ(wrong_dword10.SendTo(*drive_).status, simdrive::kNvmeInvalidField);
  // Both dwords still announce two sectors while the buffer holds one.
  auto wrong_length = VendorOut(0x11, 2);
  wrong_length.data.resize(512);
  EXPECT_EQ(wrong_length.SendTo(*drive_).status, simdrive::kNvmeInvalidField);
  // The low two bits of an NVMe opcode give its data direction: 0xC1 is host to controller and
  // 0xC2 is controller to host, which contradicts the request's ToDevice.
  auto read_as_write = VendorOut(0x11, 1);
  read_as_write.request.command[0] = 0xC2;
  EXPECT_EQ(read_as_write.SendTo(*drive_).status, simdrive::kNvmeInvalidField);
  EXPECT_TRUE(firmware_->sub_codes.empty()) << "nothing malformed reaches the program";

  ASSERT_EQ(VendorOut(0x11, 2).SendTo(*drive_).status, 0);
  EXPECT_EQ(firmware_->sub_codes, std::vector<std::uint8_t>{0x11});
  EXPECT_EQ(firmware_->last_data.size(), 1024u);

  ASSERT_EQ(VendorSwitch(0x7E2A91C6).SendTo(*drive_).status, 0);
  EXPECT_FALSE(VendorMode());
}

TEST_F(SimDriveTest, WireLogIsOffUntilAskedForAndThenKeepsTheNewestRequests) {
  // The status is not looked at, as this test is about what the log keeps and not about how each
  // cns value is answered.
  auto identify = [&](std::uint32_t cns) {
    Nvme n(0x06, DataDirection::FromDevice, 4096);
    n.Dword(10, cns).SendTo(*drive_);
  };
  identify(1);
  drive_->SetWireLogEnabled(true);
  EXPECT_TRUE(drive_->WireLog().empty()) << "nothing was kept while the log was off";

  // Five requests go through a ring of three, which leaves those with cns 2, 3 and 4; entry k
  // therefore holds k + 2.
  drive_->SetWireLogEnabled(true, 3);
  for (std::uint32_t cns : {0u, 1u, 2u, 3u, 4u}) identify(cns);
  const auto log = drive_->WireLog();
  ASSERT_EQ(log.size(), 3u);
  for (std::size_t k = 0; k < log.size(); ++k) {
    EXPECT_EQ(platform::CommandDword(log[k].command, 10), k + 2) << "oldest first, the newest three";
    EXPECT_EQ(log[k].data.size(), 4096u);
  }
  // Shrinking an enabled log trims what it already holds, here from the entries 2, 3 and 4 to the
  // last one.
  drive_->SetWireLogEnabled(true, 1);
  ASSERT_EQ(drive_->WireLog().size(), 1u);
  EXPECT_EQ(platform::CommandDword(drive_->WireLog()[0].command, 10), 4u) << "a smaller ring keeps the newest";
}

TEST_F(SimDriveTest, ProgramChangeTakesTheDriveOffTheBusAndClearsVendorMode) {
  FastClock fast(10'000.0);
  firmware_->jump_to = simdrive::Program::Sorting;
  EXPECT_NE(IdentifyWindow().find("Loader"), std::string::npos);
  ASSERT_EQ(VendorSwitch(0x5C1D7B92).SendTo(*drive_).status, 0);
  ASSERT_EQ(VendorOut(0xFF, 1, 0x83).SendTo(*drive_).status, 0) << "the jump itself completes";
  EXPECT_EQ(firmware_->changes, std::vector<simdrive::Program>{simdrive::Program::Sorting});
  EXPECT_FALSE(drive_->Present());
  const auto gone = Nvme(0x06, DataDirection::FromDevice, 4096).SendTo(*drive_);
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.error, platform::kErrorNoDevice);
  // This is the off_bus_ms value from SetUp, so the two have to change together. At 10,000 times
  // normal speed the wait costs about 300 ms of real time.
  platform::SleepMs(3'000'000);
  EXPECT_TRUE(drive_->Present());
  EXPECT_FALSE(VendorMode());
  EXPECT_NE(IdentifyWindow().find("RDT"), std::string::npos);
}

// The diagnostic firmware starts from RAM without a reset: the drive stays on the bus, but vendor
// mode must be enabled again.
TEST_F(SimDriveTest, StartingTheDiagnosticFirmwareKeepsTheDriveOnTheBus) {
  // jump_to keeps its default here, which the GDP name read at the end shows to be the diagnostic
  // firmware.
  ASSERT_EQ(VendorSwitch(0x5C1D7B92).SendTo(*drive_).status, 0);
  ASSERT_EQ(VendorOut(0xFF, 1, 0x83).SendTo(*drive_).status, 0);
  EXPECT_TRUE(drive_->Present());
  EXPECT_FALSE(VendorMode());
  EXPECT_NE(IdentifyWindow().find("GDP"), std::string::npos);
}

TEST_F(SimDriveTest, SanitizeReportsProgressUntilDone) {
  // One hour is long enough that the first status read cannot find the sanitize finished, though
  // this test runs on the ordinary clock.
  drive_->WithController([](auto& c) { c.SetSanitizeMs(3'600'000); });
  Nvme sanitize(0x84, DataDirection::None, 0);
  // Sanitize action 2 is a block erase.
  sanitize.Dword(10, 2);
  ASSERT_EQ(sanitize.SendTo(*drive_).status, 0);
  auto status = [&] {
    Nvme log(0x02, DataDirection::FromDevice, 4096);
    // Dword 10 of Get Log Page has the page in its low byte (0x81, sanitize status) and a
    // zero-based dword count from bit 16 up: 1,023 means 1,024 dwords, the 4,096 bytes of the
    // buffer.
    log.Dword(10, 0x81 | 1023u << 16);
    EXPECT_EQ(log.SendTo(*drive_).status, 0);
    // The first two bytes are the progress, low byte first. It is a fraction of 65,536, and 0xFFFF
    // is what the log shows when no sanitize is running.
    return log.data[0] | log.data[1] << 8;
  };
  EXPECT_NE(status(), 0xFFFF);
  // The hour has passed.
  drive_->WithController([](auto& c) { c.SetSanitizeMs(0); });
  // A changed duration acts on the sanitize already under way, so no time has to pass before it
  // counts as done.
  EXPECT_EQ(status(), 0xFFFF);
}

TEST_F(SimDriveTest, NoAnswerLastsTheRequestsTimeOutOnTheSystemClock) {
  FastClock fast(1000.0);
  simdrive::FaultPlan plan;
  // The 2 picks the second command sent after the plan is set, so the Identify before it and the
  // one after it are both answered.
  plan.phase_faults.push_back({2, 0, simdrive::FaultAction::NoAnswer});
  drive_->SetFaultPlan(plan);
  EXPECT_TRUE(Nvme(0x06, DataDirection::FromDevice, 4096).Dword(10, 1).SendTo(*drive_).ok);
  const std::uint64_t start = platform::NowMs();
  const auto result = Nvme(0x06, DataDirection::FromDevice, 4096).Dword(10, 1).SendTo(*drive_);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, platform::kErrorTimedOut);
  // The request leaves timeout_s at its default, which must be at least 10 seconds for this to
  // hold. At 1,000 times speed that is about 10 ms of real time.
  EXPECT_GE(platform::NowMs() - start, 10'000u);
  EXPECT_TRUE(Nvme(0x06, DataDirection::FromDevice, 4096).Dword(10, 1).SendTo(*drive_).ok);
}

// A slow link answers each request late until it recovers; a request that comes after that is
// answered at once.
TEST_F(SimDriveTest, ASlowDriveAnswersLateUntilItsDelayEnds) {
  FastClock fast(1000.0);
  const std::uint64_t recovers = platform::NowMs() + 1'000;
  drive_->SetAnswerDelayMs(400, recovers);
  auto took = [&] {
    const std::uint64_t start = platform::NowMs();
    EXPECT_TRUE(Nvme(0x06, DataDirection::FromDevice, 4096).Dword(10, 1).SendTo(*drive_).ok);
    return platform::NowMs() - start;
  };
  // A request that begins before the recovery time pays the full delay even if it ends after it.
  // With no other cost, requests would begin at 0, 400 and 800 ms, and the last would end at
  // 1,200.
  EXPECT_GE(took(), 400u);
  while (platform::NowMs() < recovers) EXPECT_GE(took(), 400u);
  // The loop ends only once the clock has reached the recovery time, so this request begins after
  // the delay is over.
  EXPECT_LT(took(), 400u);
}

TEST_F(SimDriveTest, AHungProgramTimesOutEachCommandWithoutHoldingTheDrive) {
  FastClock fast(1000.0);
  auto faults = std::make_shared<simdrive::FaultLayer>(firmware_);
  drive_->SetFirmware(faults);
  ASSERT_EQ(VendorSwitch(0x5C1D7B92).SendTo(*drive_).status, 0);
  // An hour outlasts both waits below, 10 seconds and 10 minutes, so the program is still hung
  // during each of them. Waiting for its end costs about 3.6 seconds of real time at this speed.
  const std::uint64_t hung_until = platform::NowMs() + 3'600'000;
  faults->StallOn(simdrive::Opcode(0x11), hung_until);

  // A command the program never answers takes the request's time-out, then fails as timed out.
  const std::uint64_t start = platform::NowMs();
  auto first = VendorOut(0xFF, 1).SendTo(*drive_);
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.error, platform::kErrorTimedOut);
  EXPECT_GE(platform::NowMs() - start, 10'000u);

  // While one caller waits for its time-out, another reaches the drive. A stop request of the
  // waiting thread does not end the wait: as with the kernel's pass-through, the request is over
  // only when its time-out is. Every command phase of the hung program goes unanswered, whatever
  // its opcode.
  platform::StopSignal stop;
  // Read while the caller is still running, hence atomic. The plain variables waited and waited_ms
  // are read only after join, which orders them.
  std::atomic<bool> returned{false};
  platform::NvmeResult waited;
  std::uint64_t waited_ms = 0;
  std::thread caller([&] {
    platform::ScopedStopSignal bind(stop);
    // Opcode 0x00 differs from the 0x11 that started the stall, which shows that the hang covers
    // the whole program and not one opcode.
    auto status_read = VendorOut(0xFF, 1, 0x00);
    status_read.request.timeout_s = 600;  // ten minutes of system time: a fraction of a second
    const std::uint64_t began = platform::NowMs();
    waited = status_read.SendTo(*drive_);
    waited_ms = platform::NowMs() - began;
    returned = true;
  });
  while (faults->Commands() < 2) std::this_thread::yield();
  // The loop above ends once the layer has counted the second command, the one the other thread is
  // waiting on. The identify then has about 0.6 seconds of real time to come back before that wait
  // runs out.
  EXPECT_FALSE(IdentifyWindow().empty());
  EXPECT_FALSE(returned) << "the identify came back while the hung command still waited";
  // Requested while the caller is still waiting; the elapsed time checked after join shows whether
  // the wait was cut short.
  stop.Request();
  caller.join();
  EXPECT_FALSE(waited.ok);
  EXPECT_EQ(waited.error, platform::kErrorTimedOut);
  EXPECT_GE(waited_ms, 600'000u) << "the stop request cut the request's time-out short";

  // Once the hang is over the program answers again.
  while (platform::NowMs() < hung_until) platform::SleepMs(static_cast<std::uint32_t>(hung_until - platform::NowMs()));
  EXPECT_TRUE(VendorOut(0xFF, 1).SendTo(*drive_).ok);
}

TEST_F(SimDriveTest, DropOffTheBusAfterCommands) {
  simdrive::FaultPlan plan;
  plan.drop_off_bus_after = 2;
  drive_->SetFaultPlan(plan);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(Nvme(0x06, DataDirection::FromDevice, 4096).Dword(10, 1).SendTo(*drive_).ok);
  EXPECT_FALSE(Nvme(0x06, DataDirection::FromDevice, 4096).Dword(10, 1).SendTo(*drive_).ok);
  EXPECT_FALSE(drive_->Present());
  // Brings the drive back at once, without waiting for the long off-bus time set in SetUp.
  drive_->Rejoin();
  EXPECT_TRUE(drive_->Present());
}

TEST_F(SimDriveTest, ReadsAndWritesOutsideTheNamespaceAreRefused) {
  const std::uint64_t last = drive_->WithController([](auto& c) { return c.Config().namespace_sectors - 1; });
  // The host's own driver counts blocks from 0: 1 is two sectors.
  Nvme write(0x01, DataDirection::ToDevice, 1024);
  // The write starts on the last sector, which is valid, and its second sector falls just past the
  // end. The address is split with its low half in dword 10 and its high half in dword 11.
  write.Dword(1, 1).Dword(10, static_cast<std::uint32_t>(last)).Dword(11, static_cast<std::uint32_t>(last >> 32)).Dword(12, 1);
  write.request.queue = platform::NvmeQueue::Io;
  EXPECT_EQ(write.SendTo(*drive_).status, simdrive::kNvmeLbaOutOfRange);
  Nvme mismatched(0x02, DataDirection::FromDevice, 1024);
  mismatched.Dword(1, 1).Dword(12, 5);  // five sectors announced, two moved
  mismatched.request.queue = platform::NvmeQueue::Io;
  EXPECT_EQ(mismatched.SendTo(*drive_).status, simdrive::kNvmeInvalidField);
  // A refused write is refused whole: the one sector that would have fit is not written either.
  EXPECT_EQ(drive_->WithController([](auto& c) { return c.WrittenSectorCount(); }), 0u);
}

// Bridges answer anything out of their protocol with CHECK CONDITION and run nothing.
TEST(SimBridge, OutOfProtocolBlocksGetCheckCondition) {
  // One exchange with a bridge. The vectors cdbs, directions and lengths are parallel: entry i of
  // each describes the same SCSI command, so they must have the same size.
  struct Case {
    const char* name;
    Attachment attachment;
    std::vector<std::vector<std::uint8_t>> cdbs;  // sent in order; the last one is judged
    std::vector<DataDirection> directions;
    std::vector<std::size_t> lengths;
    bool corrupt_signature = false;
  };
  // Byte 1 combines the admin bit 0x80 with phase 0, the command phase. Bytes 3 to 5 are the
  // length with the high byte first: 00 02 00 is 512.
  const std::vector<std::uint8_t> jm_payload = {0xA1, 0x80, 0, 0, 0x02, 0};
  // Byte 13 is the low byte of the length, 64 bytes, the size of one NVMe submission entry.
  const std::vector<std::uint8_t> asm_command = {0xEA, 0x5A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0};
  const std::vector<Case> cases = {
      {"jm data phase without payload", Attachment::JMicron, {{0xA1, 0x81, 0, 0, 0, 0}}, {DataDirection::FromDevice}, {0}},
      {"jm wrong signature", Attachment::JMicron, {jm_payload}, {DataDirection::ToDevice}, {512}, true},
      {"jm length not matching the buffer", Attachment::JMicron, {{0xA1, 0x80, 0, 0, 0x02, 0}}, {DataDirection::ToDevice}, {256}},
      {"jm direction mismatch",
       Attachment::JMicron,
       {jm_payload, {0xA1, 0x82, 0, 0, 0x02, 0}},
       {DataDirection::ToDevice, DataDirection::ToDevice},
       {512, 512}},
      {"asm data phase without command",
       Attachment::ASMedia,
       {{0xEB, 0x5A, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
       {DataDirection::FromDevice},
       {0}},
      {"asm direction byte differs from the command's",
       Attachment::ASMedia,
       {asm_command, {0xEB, 0x5A, 0x81, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0}},
       {DataDirection::ToDevice, DataDirection::FromDevice},
       {64, 512}},
      {"unknown operation code", Attachment::JMicron, {{0x4D}}, {DataDirection::FromDevice}, {512}},
  };
  for (const Case& c : cases) {
    simdrive::DriveConfig config;
    config.attachment = c.attachment;
    simdrive::SimDrive drive(config);
    platform::ScsiResult result;
    for (std::size_t i = 0; i < c.cdbs.size(); ++i) {
      std::vector<std::uint8_t> data(c.lengths[i], 0);
      // Only a JMicron command phase gets a usable payload. With corrupt_signature the block stays
      // zero, so the missing NVME mark is what the bridge finds.
      if (c.cdbs[i][0] == 0xA1 && c.cdbs[i][1] == 0x80 && data.size() >= 4 && !c.corrupt_signature) {
        std::copy_n("NVME", 4, data.begin());
        data[8] = 0x06;  // Identify
        // The NVMe entry starts at byte 8 of the payload and its dword 10 at byte 40 of the entry,
        // so 8 + 40 = 48 is the cns field; 1 asks for the controller data.
        data[48] = 1;
      }
      platform::ScsiRequest request;
      std::copy(c.cdbs[i].begin(), c.cdbs[i].end(), request.cdb.begin());
      request.cdb_length = c.attachment == Attachment::JMicron ? 12 : 16;
      request.direction = c.directions[i];
      request.data = data;
      result = drive.Scsi(request);
    }
    // ok tells that the bridge answered at all. The refusal is carried by the SCSI status, where
    // 0x02 is CHECK CONDITION.
    EXPECT_TRUE(result.ok) << c.name;
    EXPECT_EQ(result.scsi_status, 0x02) << c.name;
    EXPECT_EQ(drive.WithController([](auto& ctl) { return ctl.VendorMode(); }), false) << c.name;
  }
}

}  // namespace

namespace {

// One command tunnelled as the station sends it (payload or entry, then the data phase), with
// every byte open to spoiling before it goes.
struct Tunnelled {
  Attachment attachment = Attachment::JMicron;
  bool admin = true;
  DataDirection direction = DataDirection::None;
  std::array<std::uint8_t, 64> entry{};
  std::vector<std::uint8_t> data;
  // Build fills all three and overwrites earlier changes to them. Spoil entry before Build, and
  // these byte blocks after it.
  std::vector<std::uint8_t> command_cdb, payload, data_cdb;

  Tunnelled(Attachment a, std::uint8_t opcode, bool admin_queue, DataDirection d, std::size_t bytes)
      : attachment(a), admin(admin_queue), direction(d), data(bytes) {
    entry[0] = opcode;
  }
  Tunnelled& Dword(int n, std::uint32_t value) {
    platform::SetCommandDword(entry, n, value);
    return *this;
  }
  // Writes a count high byte first, as SCSI fields are: 512 in three bytes at offset 3 becomes 00
  // 02 00 in bytes 3, 4 and 5. The caller makes sure that the block is long enough.
  static void PutBe(std::vector<std::uint8_t>& cdb, std::size_t at, int bytes, std::uint32_t value) {
    for (int i = 0; i < bytes; ++i) cdb[at + i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
  }
  // Lays out the two phases; spoil them afterwards.
  Tunnelled& Build() {
    const auto length = static_cast<std::uint32_t>(data.size());
    if (attachment == Attachment::JMicron) {
      command_cdb.assign(12, 0);
      command_cdb[0] = 0xA1;
      command_cdb[1] = admin ? 0x80 : 0x00;
      PutBe(command_cdb, 3, 3, 512);
      payload.assign(512, 0);
      std::copy_n("NVME", 4, payload.begin());
      // With the mark in bytes 0 to 3 and the entry in bytes 8 to 71, bytes 4 to 7 and 72 to 511
      // stay zero, as the bridge demands.
      std::copy(entry.begin(), entry.end(), payload.begin() + 8);
      data_cdb.assign(12, 0);
      data_cdb[0] = 0xA1;
      // The low bits name the phase: 1 for no data, 2 for data in, 3 for data out. An admin read
      // thus becomes 0x82 and an I/O write 0x03.
      const std::uint8_t kind = direction == DataDirection::ToDevice ? 3 : direction == DataDirection::FromDevice ? 2 : 1;
      data_cdb[1] = static_cast<std::uint8_t>((admin ? 0x80 : 0x00) | kind);
      PutBe(data_cdb, 3, 3, length);
    } else {
      const std::uint8_t nvme_direction =
          direction == DataDirection::FromDevice ? 1 : direction == DataDirection::ToDevice ? 2 : 0;
      // Byte 3 picks the queue, 0 for admin and 1 for I/O, and byte 4 the direction of the data
      // phase to come. Byte 13 is the entry's 64 bytes.
      command_cdb = {0xEA, 0x5A, 0x80, static_cast<std::uint8_t>(admin ? 0 : 1), nvme_direction, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0};
      payload.assign(entry.begin(), entry.end());
      // Bytes 3 and 4 repeat those of the command phase, since the two have to agree. A command
      // without data takes 0xEB, the inbound form.
      data_cdb = {static_cast<std::uint8_t>(direction == DataDirection::ToDevice ? 0xEA : 0xEB), 0x5A, 0x81,
                  static_cast<std::uint8_t>(admin ? 0 : 1), nvme_direction, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      // The length fills bytes 10 to 13, so 4,096 is written as 00 00 10 00.
      PutBe(data_cdb, 10, 4, length);
    }
    return *this;
  }
  // The answer of the first phase that was not GOOD, else of the data phase.
  platform::ScsiResult Send(simdrive::SimDrive& drive) {
    platform::ScsiRequest command;
    std::copy(command_cdb.begin(), command_cdb.end(), command.cdb.begin());
    command.cdb_length = static_cast<std::uint8_t>(command_cdb.size());
    // The first phase carries the NVMe entry to the bridge, so it goes out even when the command
    // itself reads data.
    command.direction = DataDirection::ToDevice;
    command.data = payload;
    const platform::ScsiResult first = drive.Scsi(command);
    // A refused command phase ends the exchange here, and the data phase is never sent.
    if (!first.ok || first.scsi_status != 0) return first;
    platform::ScsiRequest phase;
    std::copy(data_cdb.begin(), data_cdb.end(), phase.cdb.begin());
    phase.cdb_length = static_cast<std::uint8_t>(data_cdb.size());
    // The second phase is sent even for a command without data; it then goes as an inbound
    // transfer with an empty buffer.
    phase.direction = direction == DataDirection::None ? DataDirection::FromDevice : direction;
    phase.data = data;
    return drive.Scsi(phase);
  }
};

// The accepted write that the cases spoil: sectors 64 to 71 of namespace 1. Dword 12 holds 8, the
// plain count, where NVMe itself would have 7.
Tunnelled EightSectorWrite(Attachment a) {
  Tunnelled t(a, 0x01, false, DataDirection::ToDevice, 8 * 512);
  t.Dword(1, 1).Dword(10, 64).Dword(12, 8);
  std::fill(t.data.begin(), t.data.end(), 0x5A);
  return t;
}

// The tunnelled form of the switch moves no data, unlike VendorSwitch, which sends a 4,096-byte
// buffer straight to the drive.
Tunnelled VendorModeOn(Attachment a) {
  Tunnelled t(a, 0xC1, true, DataDirection::None, 0);
  t.Dword(14, simdrive::kVendorModeOnWord).Dword(15, 1);
  return t;
}

// The station's protocol and nothing else: plain counts, zero reserved bytes, zero padding and
// zero unused fields; anything else gets CHECK CONDITION and runs nothing.
TEST(SimBridge, OnlyTheStationsOwnProtocolRuns) {
  // make builds an accepted command and spoil changes it before Build lays it out. The functions
  // are plain pointers, so the lambdas in the table cannot capture anything.
  struct Case {
    const char* name;
    Tunnelled (*make)(Attachment);
    void (*spoil)(Tunnelled&);
    bool runs;
    bool jmicron_only = false;
  };
  // The two rows with an empty spoil show that the unspoiled commands run, so a refusal in the
  // other rows comes from the one field they change.
  const Case cases[] = {
      {"write, plain count", EightSectorWrite, [](Tunnelled&) {}, true},
      {"write, count minus one", EightSectorWrite, [](Tunnelled& t) { t.Dword(12, 7); }, false},
      {"write, unused dword 13", EightSectorWrite, [](Tunnelled& t) { t.Dword(13, 1); }, false},
      {"write, a data pointer", EightSectorWrite, [](Tunnelled& t) { t.Dword(6, 0x1000); }, false},
      {"write, a command identifier", EightSectorWrite, [](Tunnelled& t) { t.entry[2] = 1; }, false},
      {"write, dword 14", EightSectorWrite, [](Tunnelled& t) { t.Dword(14, 1); }, false},
      {"write, high bits of the count", EightSectorWrite, [](Tunnelled& t) { t.Dword(12, 8 | 1u << 30); }, false},
      {"vendor mode on", VendorModeOn, [](Tunnelled&) {}, true},
      {"vendor mode on, dword 11", VendorModeOn, [](Tunnelled& t) { t.Dword(11, 5); }, false},
      {"vendor mode on, a namespace", VendorModeOn, [](Tunnelled& t) { t.Dword(1, 1); }, false},
      {"vendor mode on, dword 15 is 2", VendorModeOn, [](Tunnelled& t) { t.Dword(15, 2); }, false},
  };
  // Reserved bytes of the CDBs and the JMicron payload's padding, spoiled after the build.
  const struct {
    const char* name;
    Attachment attachment;
    void (*spoil)(Tunnelled&);
  } raw[] = {
      {"jm command byte 2", Attachment::JMicron, [](Tunnelled& t) { t.command_cdb[2] = 1; }},
      {"jm data byte 9", Attachment::JMicron, [](Tunnelled& t) { t.data_cdb[9] = 1; }},
      {"jm payload byte 5", Attachment::JMicron, [](Tunnelled& t) { t.payload[5] = 1; }},
      {"jm payload byte 300", Attachment::JMicron, [](Tunnelled& t) { t.payload[300] = 1; }},
      {"asm command byte 7", Attachment::ASMedia, [](Tunnelled& t) { t.command_cdb[7] = 1; }},
      {"asm data byte 15", Attachment::ASMedia, [](Tunnelled& t) { t.data_cdb[15] = 1; }},
  };
  auto written = [](simdrive::SimDrive& d) { return d.WithController([](auto& c) { return c.WrittenSectorCount(); }); };
  auto vendor = [](simdrive::SimDrive& d) { return d.WithController([](auto& c) { return c.VendorMode(); }); };
  for (Attachment attachment : {Attachment::JMicron, Attachment::ASMedia}) {
    // Each case has a drive of its own; otherwise sectors written or vendor mode switched on by an
    // accepted case would still be seen by the next.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (attachment == Attachment::JMicron ? " (JMicron)" : " (ASMedia)"));
      simdrive::DriveConfig config;
      config.attachment = attachment;
      simdrive::SimDrive drive(config);
      Tunnelled t = c.make(attachment);
      c.spoil(t);
      const platform::ScsiResult result = t.Build().Send(drive);
      EXPECT_TRUE(result.ok);
      EXPECT_EQ(result.scsi_status, c.runs ? 0x00 : 0x02);
      // The write leaves written sectors behind and the switch leaves vendor mode on. Testing for
      // either covers both commands, and shows that an accepted one took effect as well as that a
      // refused one did not.
      EXPECT_EQ(written(drive) != 0 || vendor(drive), c.runs) << "nothing runs out of protocol";
    }
  }
  for (const auto& r : raw) {
    SCOPED_TRACE(r.name);
    simdrive::DriveConfig config;
    config.attachment = r.attachment;
    simdrive::SimDrive drive(config);
    Tunnelled t = EightSectorWrite(r.attachment);
    t.Build();
    // Runs after Build, which would write the spoiled bytes anew, and before Send, which copies
    // them into the requests.
    r.spoil(t);
    const platform::ScsiResult result = t.Send(drive);
    EXPECT_EQ(result.scsi_status, 0x02);
    EXPECT_EQ(written(drive), 0u);
  }
  // A log page of 1,024 dwords is read as 1,024, not 1,023 (the JMicron tunnel also takes a
  // disk tool's zero-based 1,023, and nothing further off).
  for (Attachment attachment : {Attachment::JMicron, Attachment::ASMedia}) {
    for (std::uint32_t dwords : {1024u, 1023u, 1022u}) {
      simdrive::DriveConfig config;
      config.attachment = attachment;
      simdrive::SimDrive drive(config);
      Tunnelled t(attachment, 0x02, true, DataDirection::FromDevice, 4096);
      // The buffer has 4,096 bytes, which is 1,024 dwords. The count sits from bit 16 up, above
      // the page identifier 0x02.
      t.Dword(10, 0x02 | dwords << 16);
      // 1,024 is taken by both bridges and the zero-based 1,023 by JMicron alone. 1,022 fits
      // neither reading of the buffer's length.
      const bool taken = dwords == 1024 || (dwords == 1023 && attachment == Attachment::JMicron);
      EXPECT_EQ(t.Build().Send(drive).scsi_status, taken ? 0x00 : 0x02) << dwords;
    }
  }
}

// A jump that resets the controller takes the drive off the bus before its completion, and
// the bridge answers that completion with an error.
TEST(SimBridge, AJumpsCompletionIsAnErrorWhenTheDriveLeavesTheBus) {
  for (Attachment attachment : {Attachment::JMicron, Attachment::ASMedia}) {
    FastClock clock(1000);
    simdrive::DriveConfig config;
    config.attachment = attachment;
    simdrive::SimDrive drive(config);
    ASSERT_EQ(VendorModeOn(attachment).Build().Send(drive).scsi_status, 0x00);
    Tunnelled jump(attachment, 0xC1, true, DataDirection::ToDevice, 512);
    // The same fields that VendorOut(0xFF, 1) sets: 512 bytes are 128 dwords, and the low byte of
    // dword 14 is the sub-code 0xFF.
    jump.Dword(10, 128).Dword(14, 0x001234FF).Dword(15, 1);
    jump.data[0] = 0xFF;
    jump.data[1] = 0xE5;
    jump.data[2] = 0x83;
    jump.data[3] = 1;
    const platform::ScsiResult result = jump.Build().Send(drive);
    // The bridge is still there to answer although the drive behind it has gone, so the transfer
    // succeeds and the loss shows in the status and the sense key.
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.scsi_status, 0x02);
    EXPECT_EQ(result.sense[2] & 0x0F, 0x06);  // UNIT ATTENTION
    EXPECT_FALSE(drive.Present());
  }
}

}  // namespace

namespace {

// Sends one plain SCSI command that reads, or that moves nothing when data is empty. The answer is
// written into the caller's buffer, whose size should match the length given in the CDB.
platform::ScsiResult Standard(simdrive::SimDrive& drive, std::vector<std::uint8_t> cdb, std::vector<std::uint8_t>& data) {
  platform::ScsiRequest request;
  std::copy(cdb.begin(), cdb.end(), request.cdb.begin());
  request.cdb_length = static_cast<std::uint8_t>(cdb.size());
  request.direction = data.empty() ? DataDirection::None : DataDirection::FromDevice;
  request.data = data;
  return drive.Scsi(request);
}

// The counterpart for writes. The direction is fixed, and data must hold as many 512-byte blocks
// as the CDB announces.
platform::ScsiResult StandardOut(simdrive::SimDrive& drive, std::vector<std::uint8_t> cdb, std::vector<std::uint8_t>& data) {
  platform::ScsiRequest request;
  std::copy(cdb.begin(), cdb.end(), request.cdb.begin());
  request.cdb_length = static_cast<std::uint8_t>(cdb.size());
  request.direction = DataDirection::ToDevice;
  request.data = data;
  return drive.Scsi(request);
}

// What a USB-storage host sends a bridge when it attaches the disk and after a failed command
// (it asks for the sense itself): answered as a bridge with the drive behind it does.
TEST(SimBridge, AnswersWhatTheHostsStorageDriverSends) {
  simdrive::DriveConfig config;
  config.attachment = Attachment::ASMedia;
  // The last address is then 2^32, which needs 33 bits, one more than the 10-byte commands can
  // carry.
  config.controller.namespace_sectors = 0x1'0000'0001ull;  // past what READ CAPACITY (10) holds
  simdrive::SimDrive drive(config);
  // Writes sector 5 through the controller, past the bridge, so the reads below have known content
  // that no SCSI write put there. Dword 12 stays 0, which counts from zero on this path and means
  // one sector.
  drive.WithController([](simdrive::NvmeController& c) {
    std::array<std::uint8_t, 64> write{};
    write[0] = 0x01;
    platform::SetCommandDword(write, 1, 1);
    platform::SetCommandDword(write, 10, 5);
    std::vector<std::uint8_t> sector(512, 0x5A);
    return c.Execute(platform::NvmeQueue::Io, write, DataDirection::ToDevice, sector).status;
  });

  std::vector<std::uint8_t> data(32);
  auto result = Standard(drive, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, data);
  EXPECT_EQ(result.scsi_status, 0);
  // The address fills bytes 0 to 7 with the high byte first, so 2^32 sets byte 3 alone.
  EXPECT_EQ(data[3], 0x01);  // last LBA 2^32: 00 00 00 01 00 00 00 00
  EXPECT_EQ(data[7], 0x00);
  // Bytes 8 to 11 hold the block length: 00 00 02 00 is 512.
  EXPECT_EQ(data[10], 0x02);  // 512-byte blocks

  // The buffer starts as 0xEE, which is neither the written pattern nor the zero of an unwritten
  // sector, so bytes the bridge left alone would show.
  data.assign(1024, 0xEE);
  result = Standard(drive, {0x28, 0, 0, 0, 0, 4, 0, 0, 2, 0}, data);  // READ (10) of LBAs 4 and 5
  EXPECT_EQ(result.bytes_moved, 1024u);
  EXPECT_EQ(data[0], 0x00);
  EXPECT_EQ(data[512], 0x5A);

  // WRITE (10) and (16) reach the namespace, as a partition tool's writes do through a bridge;
  // one past its end is refused.
  data.assign(512, 0x11);
  EXPECT_EQ(StandardOut(drive, {0x2A, 0, 0, 0, 0, 4, 0, 0, 1, 0}, data).scsi_status, 0);
  data.assign(512, 0x22);
  // The address fills bytes 2 to 9 of the 16-byte commands, so a 1 in byte 5 is 2^32, the last
  // sector. The next write adds a 1 in byte 9 and falls just outside.
  EXPECT_EQ(StandardOut(drive, {0x8A, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, data).scsi_status, 0);  // LBA 2^32
  data.assign(512, 0x33);
  result = StandardOut(drive, {0x8A, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}, data);  // LBA 2^32 + 1
  EXPECT_EQ(result.scsi_status, 2);
  EXPECT_EQ(result.sense[12], 0x21);  // LOGICAL BLOCK ADDRESS OUT OF RANGE
  data.assign(1024, 0xEE);
  EXPECT_EQ(Standard(drive, {0x28, 0, 0, 0, 0, 4, 0, 0, 2, 0}, data).scsi_status, 0);
  EXPECT_EQ(data[0], 0x11);
  // Sector 5 keeps its first content, so the one-block write to sector 4 did not run over into it.
  EXPECT_EQ(data[512], 0x5A);
  data.assign(512, 0xEE);
  EXPECT_EQ(Standard(drive, {0x88, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, data).scsi_status, 0);
  EXPECT_EQ(data[0], 0x22);

  // The buffers hold just the mode header, 4 or 8 bytes. Its device-specific byte is byte 2 in the
  // short form and byte 3 in the long one, and bit 7 there is write protection.
  for (std::uint8_t opcode : {0x1A, 0x5A}) {  // MODE SENSE (6) and (10): not write-protected
    data.assign(opcode == 0x1A ? 4 : 8, 0xEE);
    result = Standard(drive, opcode == 0x1A ? std::vector<std::uint8_t>{0x1A, 0, 0x3F, 0, 4, 0}
                                            : std::vector<std::uint8_t>{0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 8, 0},
                      data);
    EXPECT_EQ(result.scsi_status, 0) << int(opcode);
    EXPECT_EQ(data[opcode == 0x1A ? 2 : 3] & 0x80, 0) << int(opcode);
  }

  // A failed command's sense is given once by REQUEST SENSE, then NO SENSE.
  data.assign(512, 0);
  result = Standard(drive, {0x4D, 0, 0, 0, 0, 0, 0, 2, 0, 0}, data);
  EXPECT_EQ(result.scsi_status, 2);
  // 0x05 is ILLEGAL REQUEST, left by the unknown command above. Reading the sense clears it, so
  // the second pass finds 0x00.
  for (int key : {0x05, 0x00}) {
    data.assign(18, 0xEE);
    result = Standard(drive, {0x03, 0, 0, 0, 18, 0}, data);
    EXPECT_EQ(result.scsi_status, 0);
    EXPECT_EQ(data[2] & 0x0F, key);
  }

  // The fault plan's CHECK CONDITION is not a HARDWARE ERROR, which the host would send again.
  simdrive::FaultPlan plan;
  // The 1 picks the next command sent after the plan is set, here the TEST UNIT READY below.
  plan.phase_faults.push_back({1, 0, simdrive::FaultAction::CheckCondition, 0});
  drive.SetFaultPlan(plan);
  // Standard takes its buffer by reference, and an empty one makes it send the command without a
  // data phase.
  std::vector<std::uint8_t> none;
  result = Standard(drive, {0x00, 0, 0, 0, 0, 0}, none);
  EXPECT_EQ(result.scsi_status, 2);
  EXPECT_EQ(result.sense[2] & 0x0F, 0x0B);  // ABORTED COMMAND
}

}  // namespace
