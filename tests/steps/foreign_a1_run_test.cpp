// A whole production run on a drive behind a JMicron bridge while another host's A1 CDB (udev's
// ATA pass-through of IDENTIFY) lands between the payload and the data phase of one of the
// station's tunnelled commands. A bridge that keeps the waiting command lets the run pass; one
// that drops it makes the run fail with a step's code, never pass on a command that did not run.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fast_clock.h"
#include "tests/support/mp_run.h"
#include "tests/support/sim_ports.h"

namespace {

constexpr BYTE kForeignPort = 11;

class ForeignA1Run : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mp_run::LoadDemoStation()); }
  void TearDown() override {
    InstanceRecord& record = AP_Instance[kForeignPort];
    record.pEarlyPageBuf = record.pDefectPageBuf = record.pEraseCountBuf = record.pSmartLogBuf = nullptr;
    record.pTableImage = record.pRatioBuf = record.pTableSummary = nullptr;
    ResetSettingsRecords();
    ResetParameterRecords();
    qx::ResetDriveParameterSets();
  }
  // Runs the sequence with the foreign CDB sent after the nth payload the drive takes; the
  // drive's code, and in *injected whether the run got that far.
  mp_run::Result RunWithForeignAfter(simdrive::ForeignA1 setting, int nth, bool* injected) {
    simdrive::DriveConfig config;
    config.attachment = simdrive::Attachment::JMicron;
    config.foreign_a1 = setting;
    station_ = mp_run::MakeStationDrive(config);
    ports_.Attach(kForeignPort, config.attachment, config);
    platform::SimBackend().Add(PortDevInfo[kForeignPort].sDevicePath, station_.drive);
    buffers_.Give(kForeignPort);
    simdrive::SimDrive* drive = station_.drive.get();
    auto payloads = std::make_shared<int>(0);
    *injected = false;
    // Re-armed after each payload until the nth.
    auto hook = std::make_shared<std::function<void()>>();
    *hook = [drive, payloads, nth, injected, hook] {
      if (++*payloads < nth) {
        drive->BetweenPhasesOnce(*hook);
        return;
      }
      std::vector<std::uint8_t> identify(512);
      platform::ScsiRequest request;
      request.cdb = {0xA1, 0x08, 0x0E, 0, 0x01, 0, 0, 0, 0, 0xEC, 0, 0};
      request.cdb_length = 12;
      request.direction = platform::DataDirection::FromDevice;
      request.data = identify;
      drive->Scsi(request);
      *injected = true;
    };
    drive->BetweenPhasesOnce(*hook);
    const mp_run::Result result = mp_run::RunMpSequence(kForeignPort, "ZT2412A000002", "0C1A2B0000000002", "PSID0123456789");
    drive->BetweenPhasesOnce(nullptr);
    *hook = nullptr;  // the hook holds itself
    return result;
  }

  mp_run::PortBuffers buffers_;
  FastClock clock_{1000};
  SimPorts ports_;
  mp_run::StationDrive station_;
};

TEST_F(ForeignA1Run, AKeptCommandPassesADroppedOneFailsTheRun) {
  const struct {
    int nth;
    // The dropped command is the station's mode detection (an Identify it reads again when it
    // fails), so the run may still pass; later ones fail the step they belong to.
    bool dropped_may_pass;
  } cases[] = {{3, true}, {40, false}, {400, false}};
  for (const auto& c : cases) {
    for (auto setting : {simdrive::ForeignA1::Keep, simdrive::ForeignA1::Drop}) {
      const bool keep = setting == simdrive::ForeignA1::Keep;
      SCOPED_TRACE("after payload " + std::to_string(c.nth) + (keep ? ", kept" : ", dropped"));
      bool injected = false;
      const mp_run::Result r = RunWithForeignAfter(setting, c.nth, &injected);
      ASSERT_TRUE(injected) << "the run sends at least " << c.nth << " commands";
      if (r.code == mp_run::kPass) {
        EXPECT_TRUE(keep || c.dropped_may_pass);
        // A pass is true to the drive: it runs the system firmware the run put on it.
        EXPECT_EQ(station_.drive->WithController([](simdrive::NvmeController& n) { return n.RunningProgram(); }),
                  simdrive::Program::System);
      } else {
        EXPECT_FALSE(keep);
        EXPECT_GT(r.code, 0) << "a failure with its step's code";
      }
    }
  }
}

}  // namespace
