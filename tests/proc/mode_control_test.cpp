/*
 * Checks how a drive's running program is recognised and changed, on a simulated drive whose wire
 * log and trace lines show what was sent. The mode is read either from a signature in the drive's
 * RAM or from words in its Identify data. A jump is one vendor command, after which the drive
 * leaves the bus; the jumps to the system and sorting programs then poll with Identify, while the
 * jump to the loader returns without waiting. Tests attach the drive before preparing a boot page
 * or setting faults, because attaching installs a new drive and firmware.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/thread_control.h"
#include "qxlib/proc/mode_control.h"
#include "tests/proc/proc_fixture.h"
#include "tests/support/trace_capture.h"

using namespace proc_test;
using simdrive::Program;

namespace {

class ModeControl : public ProcTest {
 protected:
  // Counts Identify commands from the jump onwards, leaving out those sent before it. It relies on
  // Commands() keeping wire order, and IsCommandPhase() ensures that at least 16 data bytes exist
  // before byte 2 is read.
  int IdentifiesAfterJump() const {
    int count = 0;
    bool jumped = false;
    for (const Sent& s : Commands()) {
      if (s.IsCommandPhase() && s.data[2] == 0x83) jumped = true;
      if (jumped && s.opcode() == 0x06) ++count;
    }
    return count;
  }
  int JumpsSent() const {
    int count = 0;
    for (const auto& block : VendorBlocks(*drive_)) count += block[2] == 0x83 ? 1 : 0;
    return count;
  }
  std::array<BYTE, kIdentifyBytes> identify_{};
};

TEST_F(ModeControl, CurrentModeComesFromTheRamSignatureAtByte448) {
  Attach(Program::Loader);
  struct Case {
    std::size_t offset;
    const char* text;
    BYTE mode;
  } cases[] = {
      {448, "QXSSDxyz", kModeSystem}, {448, "QXGDP", kModeGDP}, {448, "QXRDT", kModeSorting},
      {449, "QXSSD", kModeLoader},    {448, "QXSS!", kModeLoader},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 1024> ram{};
    std::memcpy(ram.data() + c.offset, c.text, std::strlen(c.text));
    firmware_->Ram().Write(0, ram);
    EXPECT_EQ(VP_GetCurrentMode(kPort), c.mode) << c.text << " at " << c.offset;
  }
  {
    TraceCapture trace;
    std::array<std::uint8_t, 8> ram{};
    std::memcpy(ram.data(), "QXSSD", 5);
    firmware_->Ram().Write(448, ram);
    VP_GetCurrentMode(kPort);
    EXPECT_EQ(trace.All(), "######### - [3]VP_GetCurrentMode is SYS FW\n");
  }
  firmware_->Faults().phase_faults = {{0x86, simdrive::FirmwareFaults::Phase::Command, 0}};
  TraceCapture trace;
  EXPECT_EQ(VP_GetCurrentMode(kPort), kModeUnknown);
  EXPECT_TRUE(trace.Contains("VP_GetCurrentMode - VC_LDR_CmdReadRam fail!"));
}

TEST_F(ModeControl, ModeTextCountsOnlyInsideTheIdentifyWindow) {
  // The system firmware shows its model as configured: model bytes 24-63, revision 64-71; the
  // window is bytes 32-71.
  struct Case {
    const char* model;
    const char* revision;
    bool loader;
    bool gdp;
  } cases[] = {
      {"12345678Loader", "1.0", true, false},
      {"12345678GDP Loader", "1.0", true, true},
      {"GDPxxxxxLoade", "r", false, false},  // "GDP" before the window, "Loader" cut by a blank
      {"12345678", "GDP", false, true},
  };
  for (const Case& c : cases) {
    simdrive::DriveConfig config;
    config.controller.model = c.model;
    config.controller.firmware_revision = c.revision;
    Attach(Program::System, {}, simdrive::Attachment::ASMedia, config);
    TraceCapture trace;
    EXPECT_EQ(VP_IsLoaderMode(kPort), c.loader) << c.model;
    EXPECT_EQ(trace.Contains("######### - [3]VP_IsLoaderMode is true\n"), c.loader) << c.model;
    EXPECT_EQ(VP_IsGDPMode(kPort), c.gdp) << c.model;
  }
}

TEST_F(ModeControl, JumpToSortingSendsTheBootJumpAndReEnablesVendorMode) {
  Attach(Program::Diagnostic);
  PrepareBootPage("QXRDT");
  EXPECT_TRUE(CheckRDTFW(kPort, identify_));
  EXPECT_EQ(Running(), Program::Sorting);
  EXPECT_TRUE(VendorMode());
  EXPECT_NE(std::string(reinterpret_cast<const char*>(identify_.data()) + 32, 40).find("RDT"), std::string::npos);
  const auto blocks = VendorBlocks(*drive_);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], Hex("FF E5 83 00 00 00 00 00 00 00 00 00"));
}

TEST_F(ModeControl, AJumpsErrorCompletionIsExpectedOnEitherBridge) {
  for (simdrive::Attachment attachment : {simdrive::Attachment::JMicron, simdrive::Attachment::ASMedia}) {
    Attach(Program::System, {}, attachment);
    EXPECT_TRUE(VP_JumpToLoader(kPort, 1));
    // The bridge answered the transfer that carried the jump with CHECK CONDITION.
    const auto log = drive_->WireLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().scsi_status, 0x02);
    // When VP_JumpToLoader returns, the jump is still the last entry on the wire, so the wait is
    // left to the caller. Attach sets 500 ms off the bus, which 1000 ms outlasts.
    platform::SleepMs(1000);
    EXPECT_TRUE(VP_IsLoaderMode(kPort));
  }
}

TEST_F(ModeControl, JumpToSystemChecksTheRamSignatureAfterTheFirstAnswer) {
  Attach(Program::Loader);
  PrepareBootPage("QXSSD");
  EXPECT_TRUE(VP_JumpToSystem(kPort, identify_));
  EXPECT_EQ(VP_GetCurrentMode(kPort), kModeSystem);

  // A drive that comes back running something else fails at its first answer.
  Attach(Program::Loader);
  PrepareBootPage("QXRDT");
  TraceCapture trace;
  EXPECT_FALSE(VP_JumpToSystem(kPort, identify_));
  // One answered Identify settles it: the RAM signature is then found to be wrong, and the jump
  // gives up instead of polling on.
  EXPECT_EQ(IdentifiesAfterJump(), 1);
  EXPECT_TRUE(trace.Contains("VP_JumpToSystem fail!"));
}

TEST_F(ModeControl, JumpsLeaveADriveInNeitherLoaderNorDiagnosticModeAlone) {
  for (Program program : {Program::System, Program::Sorting}) {
    Attach(program);
    // True here means that no jump was made, not that the named program runs: a drive in the
    // sorting program also returns true for the jump to the system.
    EXPECT_TRUE(VP_JumpToSystem(kPort, identify_));
    EXPECT_TRUE(VP_JumpToSorting(kPort, identify_));
    EXPECT_EQ(JumpsSent(), 0);
    EXPECT_EQ(Running(), program);
  }
}

TEST_F(ModeControl, JumpToADriveThatNeverReturnsPollsElevenTimes) {
  for (bool to_system : {false, true}) {
    Attach(Program::Loader);
    PrepareBootPage(to_system ? "QXSSD" : "QXRDT");
    // Set after Attach, which would put the time back to 500 ms.
    drive_->WithController([](simdrive::NvmeController& c) { c.SetOffBusMs(24u * 3600 * 1000); });
    TraceCapture trace;
    const bool result = to_system ? VP_JumpToSystem(kPort, identify_) : VP_JumpToSorting(kPort, identify_);
    EXPECT_FALSE(result);
    EXPECT_EQ(JumpsSent(), 1);
    // An Identify the absent drive cannot answer never reaches the wire; its trace line counts it.
    int failed_identifies = 0;
    for (const auto& line : trace.Lines()) failed_identifies += line.find("IdentifyCmd fail[0]") != std::string::npos;
    EXPECT_EQ(failed_identifies, 11) << (to_system ? "system" : "sorting");
  }
}

TEST_F(ModeControl, StopRequestEndsTheWaitOfAJump) {
  Attach(Program::Loader);
  PrepareBootPage("QXRDT");
  drive_->WithController([](simdrive::NvmeController& c) { c.SetOffBusMs(24u * 3600 * 1000); });
  platform::StopSignal stop;
  platform::ScopedStopSignal scoped(stop);
  stop.Request();
  TraceCapture trace;
  EXPECT_FALSE(VP_JumpToSorting(kPort, identify_));
  // An Identify to the absent drive would have failed and left this trace line, so its absence
  // shows that the stop ended the wait before the first poll.
  EXPECT_FALSE(trace.Contains("IdentifyCmd fail"));
}

TEST_F(ModeControl, FailedJumpCommandFails) {
  Attach(Program::Loader);
  firmware_->Faults().phase_faults = {{0x83, simdrive::FirmwareFaults::Phase::Command, 0}};
  TraceCapture trace;
  // The refusal looks like the bus being left; the drive that never went shows it afterwards.
  EXPECT_FALSE(VP_JumpToSorting(kPort, identify_));
  // A jump whose command does not reach the drive fails at once.
  simdrive::FaultPlan plan;
  plan.phase_faults = {{1, 0, simdrive::FaultAction::TransportError, 0}};
  drive_->SetFaultPlan(plan);
  EXPECT_FALSE(VP_JumpToLoader(kPort, 1));
  EXPECT_TRUE(trace.Contains("[3]VP_JumpToLoader - Event 1\n"));
  EXPECT_TRUE(trace.Contains("[3]VP_JumpToLoader fail!\n"));
}

TEST_F(ModeControl, CapacityInMiBAndVendorModeSwitch) {
  simdrive::DriveConfig config;
  config.controller.namespace_sectors = 1'000'215'216ull;
  Attach(Program::System, {}, simdrive::Attachment::JMicron, config);
  // 1000215216 sectors of 512 bytes are 1000215216 / 2048 = 488386.3 MiB, and the fraction is
  // dropped. A drive that cannot answer gives 0, as the last check shows.
  EXPECT_EQ(VP_GetCapacityMB(kPort), 488'386u);
  EXPECT_TRUE(VP_GetLogPage(kPort, identify_, 2));

  TraceCapture trace;
  EXPECT_TRUE(VP_EnableVendorCmd(kPort, 0));
  EXPECT_FALSE(VendorMode());
  EXPECT_TRUE(VP_EnableVendorCmd(kPort, 1));
  EXPECT_TRUE(VendorMode());
  EXPECT_EQ(trace.All(), "######### - Disable Vendor Cmd\n######### - Enable Vendor Cmd\n");

  drive_->DropOffBus();
  EXPECT_EQ(VP_GetCapacityMB(kPort), 0u);
}

}  // namespace
